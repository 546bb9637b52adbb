/*
 * Brings a mail server module up and down, admits or refuses its clients, and writes audit records
 * for command lines. Init opens the trace and creates the table mutex, whose presence then marks
 * the server as running. Accept sweeps finished sessions, applies the limits and links a new
 * session into the table under that mutex. Terminate detaches the table, stops the sessions and
 * waits for their threads before it closes the mutex and the trace they use.
 */
#include "mail/server/SoServer.h"

#include "engine/Configuration.h"
#include "engine/EngineDoc.h"
#include "mail/store/MailStore.h"
#include "platform/net/Resolver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string LocalName()
{
    std::string name = MBXSHostName();
    return name.empty() ? vs::LocalHostName() : name;
}

// A refused client is told why before the close, so it retries later instead
// of taking the silence for a broken server. Never waits: the engine thread
// runs the accept, and a fresh socket's send buffer takes one line.
void Refuse(SoServer& srv, int fd)
{
    char line[320];
    const std::string host = srv.hostName.empty() ? LocalName() : srv.hostName;
    const int n = srv.svc->busyReply ? std::snprintf(line, sizeof line, srv.svc->busyReply, host.c_str()) : 0;
    // A reply that does not fit the buffer is not sent at all, since a cut one would lack its line
    // end. The send result is ignored because the socket is closed either way.
    if (n > 0 && size_t(n) < sizeof line)
        (void)!::send(fd, line, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    close(fd);
}

} // namespace

bool SoServerInit(SoServer& srv)
{
    if (srv.tableMutex)
        return false; // already running: keep its sessions
    srv.trace = nullptr;
    srv.tableMutex = nullptr;
    srv.count = 0;
    srv.limit = 4;
    srv.table = nullptr;

    // The trace comes first because a failure to create the mutex is reported through it. That
    // failure closes the trace again, so a later Init starts afresh.
    srv.trace = TraceOpen(kTraceConfigFile, srv.module);
    if (!srv.trace) {
        std::printf("%s: Error initializing traces.\n", srv.initName);
        std::fflush(stdout);
        return false;
    }
    TraceWrite(srv.trace, 1, "%s: ----------------------------------------------------------------", srv.initName);
    srv.hostName = LocalName();

    auto* m = new SyncMutex(srv.mutexName);
    if (!m->Create()) {
        delete m;
        TraceWrite(srv.trace, 1, "%s: Error initializing session semaphore.", srv.initName);
        TraceClose(srv.trace);
        srv.trace = nullptr;
        return false;
    }
    // Set only once the mutex really exists: Accept, Terminate and the session count take a
    // non-null pointer to mean it can be waited on.
    srv.tableMutex = m;
    return true;
}

bool SoServerTerminate(SoServer& srv)
{
    const char* name = srv.terminateName;
    TraceWrite(srv.trace, 1, "%s: Closing command server.", name);
    TraceWrite(srv.trace, 1, "%s: Closing sessions.", name);
    SoSession* list = nullptr;
    if (srv.tableMutex) {
        srv.tableMutex->Wait();
        srv.count = 0;
        // All sessions are told to stop before any is awaited, so they wind down side by side and
        // the loop below does not pay for each in turn.
        for (SoSession* s = srv.table; s; s = s->next)
            SessionStop(s);
        list = srv.table;
        srv.table = nullptr;
        // Released before the threads are awaited: a POP3 session in PASS may
        // be waiting for this mutex on its way out.
        srv.tableMutex->Release();
    }
    while (list) {
        // Read before SessionDelete, which joins the session's threads and frees it.
        SoSession* next = list->next;
        SessionDelete(list);
        list = next;
    }
    if (srv.tableMutex) {
        TraceWrite(srv.trace, 1, "%s: Closing session semaphore.", name);
        srv.tableMutex->Close();
        delete srv.tableMutex;
        srv.tableMutex = nullptr;
    }
    TraceWrite(srv.trace, 1, "%s: closing trace manager.", name);
    // Closed last: each session holds this same pointer and writes to it until its SessionDelete
    // returns.
    if (srv.trace) {
        TraceClose(srv.trace);
        srv.trace = nullptr;
    }
    return true;
}

// Takes over fd on every path: it is closed here, closed by Refuse, or handed to a session that
// closes it in SessionDelete. The result is 1 in all cases, so it does not tell the caller whether
// the client was admitted.
int SoServerAccept(SoServer& srv, int fd, const vs::NetEndpoint& client, vs::EngineDoc* doc,
                   const vs::ClientRights& rights, int protocolIndex)
{
    TraceWrite(srv.trace, 1, "IP: Connection from address %s, port %x, socket %d.",
               client.address.ToString().c_str(), unsigned(client.port), fd);

    if (!srv.tableMutex) {
        // Not initialised: the server cannot take the client.
        close(fd);
        return 1;
    }
    int limit = kSoDefaultSessionLimit;
    uint64_t maxMessage = kSoDefaultMaxMessageBytes;
    if (doc) {
        const auto snapshot = doc->ConfigSnapshot();
        const vs::Configuration& cfg = *snapshot;
        if (cfg.mailSessionLimit > 0)
            limit = cfg.mailSessionLimit;
        if (cfg.mailMaxMessageKb > 0)
            maxMessage = uint64_t(cfg.mailMaxMessageKb) * 1024;
    }
    srv.limit = limit;
    // Integer half, but at least one: a limit of 5 gives 2 per client, and a limit of 1 gives 1
    // where the plain half would be 0 and refuse everybody.
    const int perClient = limit / 2 > 0 ? limit / 2 : 1;

    srv.tableMutex->Wait();
    // Sweep: a closed session whose threads are still finishing is kept for
    // the next sweep instead of being waited for here.
    int live = 0;
    int fromClient = 0;
    // p points at the link that leads to s, so the head and the inner entries are unlinked the
    // same way. After a removal p stays put, as *p already names the next session.
    for (SoSession** p = &srv.table; *p;) {
        SoSession* s = *p;
        // Both tests are needed: closed is set by the first thread to finish, while SessionEnded
        // is true only when both threads have signalled their end, so the join in SessionDelete is
        // brief.
        if (s->closed.load() && SessionEnded(s)) {
            *p = s->next;
            SessionDelete(s);
            continue;
        }
        if (!s->closed.load()) {
            ++live;
            if (s->clientAddress.address == client.address)
                ++fromClient;
        }
        p = &s->next;
    }
    srv.count = live;

    // With a limit of 4, an address that already has 2 live sessions is refused here while another
    // address still gets in. Once 4 are live, the last branch refuses everyone.
    if (srv.count < srv.limit && fromClient >= perClient) {
        TraceWrite(srv.trace, 1, "IP: Connection refused due to session limit of the client.");
        Refuse(srv, fd);
    } else if (srv.count < srv.limit) {
        SoSessionParams params;
        // The session keeps its own copy of these values, so a later change to the server's
        // settings reaches new sessions only.
        params.commandWaitMs = srv.commandWaitMs.load();
        params.clock = srv.clock.load();
        params.maxMessageBytes = maxMessage;
        params.loginFailDelayMs = srv.loginFailDelayMs.load();
        params.hostName = srv.hostName.empty() ? LocalName() : srv.hostName;
        if (doc && protocolIndex >= 0 && protocolIndex < vs::kProtocolCount) {
            auto cfg = doc->ConfigSnapshot();
            const vs::ProtocolRecord& rec = cfg->protocols[protocolIndex];
            params.listenPort = rec.listenPort;
            // The length is bounded by the field, because a name that fills it has no terminating
            // NUL.
            params.protocolName = std::string(rec.name, strnlen(rec.name, sizeof rec.name));
        }
        // Null means no session took the socket, so it is closed below. If a thread cannot be
        // started, a session still comes back, already stopped; it is linked like the others and
        // removed by a later sweep.
        SoSession* s = SessionCreate(srv.svc, fd, client, srv.trace, doc, rights, protocolIndex, params);
        if (s) {
            // The session's threads may already be running here; one that wants the table mutex
            // waits until this accept releases it.
            s->next = srv.table;
            srv.table = s;
            ++srv.count;
        } else {
            close(fd);
        }
    } else {
        TraceWrite(srv.trace, 1, "IP: Connection refused due to session limit.");
        Refuse(srv, fd);
    }
    srv.tableMutex->Release();
    return 1;
}

int SoServerSessionCount(SoServer& srv)
{
    if (!srv.tableMutex)
        return 0;
    srv.tableMutex->Wait();
    int n = 0;
    // Counted afresh, because srv.count dates from the last accept and sessions close on their own
    // threads in between.
    for (SoSession* s = srv.table; s; s = s->next)
        if (!s->closed.load())
            ++n;
    srv.tableMutex->Release();
    return n;
}

void SoAuditLine(SoSession* s, std::string_view line)
{
    if (!s->doc)
        return;
    // Cut at CR as the record wants, and at a bare LF too, so a client cannot
    // start a line of its own in the audit file.
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string_view::npos)
        line = line.substr(0, cut);
    std::string text(line.substr(0, line.find('\0')));
    std::string name = s->rights.DisplayName();
    // The 64 spare bytes cover the fixed text: "Mail" and five commas take 9, a 32-bit port number
    // at most 10 and the NUL 1, so the record is not cut.
    std::vector<char> buf(name.size() + s->params.protocolName.size() + s->params.hostName.size() + text.size() + 64);
    std::snprintf(buf.data(), buf.size(), "Mail,%s,%u,%s,%s,%s", name.c_str(), s->params.listenPort,
                  s->params.protocolName.c_str(), s->params.hostName.c_str(), text.c_str());
    s->doc->WriteAuditRecord((s->rights.ShowFlags() & 1) != 0, buf.data());
}
