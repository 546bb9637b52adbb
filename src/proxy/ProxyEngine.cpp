/*
 * Keeps client sessions and server connections in two maps, under ids from one counter, and runs
 * the listeners, limits, time-outs, usage counts and metrics page around them. Deletions and
 * gathered sends go through Defer: they are stored by id, and the id is looked up again when the
 * reactor calls back, so a socket that has gone meanwhile is skipped. A one-second timer drives
 * SweepIdle, which collects usage, follows the metrics settings and times out idle connections. At
 * the end the timer, the metrics server and the listeners must go before the connections.
 */
#include "proxy/ProxyEngine.h"

#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Notifier.h"
#include "platform/StringTable.h"
#include "cache/PageCache.h"
#include "proxy/ListenSocket.h"
#include "proxy/RequestSocket.h"
#include "proxy/ServerSocket.h"
#include "proxy/udp/UdpService.h"
#include "mail/exchange/SMTPReq.h"
#include "mail/store/MailStore.h"
#include "proxy/MetricsServer.h"
#include "usage/MetricsText.h"
#include "usage/UsageTable.h"

#include <dirent.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

namespace vs {

ProxyEngine::ProxyEngine(EngineDoc& doc)
    : m_doc(doc)
    , m_readBuffer(size_t(kServerBlock))
    , m_usage(std::make_unique<UsageMeter>(doc.Home().empty() ? std::string() : doc.Home() + "/usage",
                                           doc.GetReactor().GetClock()))
{
    // splice() to a client that has gone raises SIGPIPE (it has no
    // MSG_NOSIGNAL); a relay must see EPIPE instead, whoever runs it.
    signal(SIGPIPE, SIG_IGN);
    // Needed before the first sweep, which comes a second later and refreshes it from then on.
    m_derivedLimit = DeriveSessionLimit();
    // The timer gets a weak reference instead of a bare this: a call that comes after the
    // destructor has reset m_self fails to lock it and does nothing.
    std::weak_ptr<ProxyEngine*> self = m_self;
    m_sweepTimer = m_doc.GetReactor().AddTimer(Millis(1000), Millis(1000), [self] {
        if (auto p = self.lock())
            (*p)->SweepIdle();
    });
}

ProxyEngine::~ProxyEngine()
{
    m_doc.GetReactor().CancelTimer(m_sweepTimer);
    // Its page callback holds a bare this and walks m_sessions, so the metrics server goes while
    // both are still whole.
    m_metrics.reset();
    for (int i = 0; i < kProtocolCount; ++i)
        StopListener(i);
    DeleteServerConnections();
    for (auto& [id, s] : m_sessions)
        s->HarvestUsage();
    std::string error;
    if (!m_usage->Flush(&error))
        std::fprintf(stderr, "velmar-share: %s\n", error.c_str());
    // From here on, callbacks still queued in the reactor fail to lock their weak reference and
    // leave the engine alone.
    m_self.reset();
}

PageCache* ProxyEngine::Cache()
{
    return PageCache::Of(m_doc);
}

// True when the listener is open. Port 0 gives false without a message, as such a record is not in
// use; a failed open removes the listener again and shows a message with the port.
bool ProxyEngine::StartListener(int index)
{
    if (index < 0 || index >= kProtocolCount)
        return false;
    // Gives up the port this record may already hold, so that a restart can bind it again.
    StopListener(index);
    const ProtocolRecord& rec = m_doc.Config().protocols[index];
    FollowMetricsSettings(); // opened with the ports at start, then followed every second
    if (rec.listenPort == 0)
        return false;
    bool ok;
    int err = 0;
    if (rec.type & kProtoTcp) {
        // The flag that chose the transport is masked out, here and for UDP below; the listener
        // gets only the rest of the type.
        auto ls = std::make_unique<ListenSocket>(*this, index, uint16_t(rec.type & ~kProtoTcp));
        ok = ls->Open(uint16_t(rec.listenPort));
        err = ls->GetLastError();
        m_tcp[size_t(index)] = std::move(ls);
        if (ok)
            m_listening[size_t(index)] = uint16_t(rec.listenPort);
    } else {
        std::unique_ptr<UdpService> us = MakeUdpService(*this, index, uint16_t(rec.type & ~kProtoUdp));
        ok = us->Open(uint16_t(rec.listenPort));
        err = us->LastError();
        m_udp[size_t(index)] = std::move(us);
    }
    if (ok)
        return true;
    // An address already in use has a message of its own. The error was saved above because
    // StopListener destroys the socket it came from.
    std::string text = FormatString(err == kSockAddrInUse ? 1108 : 1107, int(rec.listenPort));
    StopListener(index);
    GetNotifier().Show(text, MsgKind::Error);
    return false;
}

void ProxyEngine::StopListener(int index)
{
    if (index < 0 || index >= kProtocolCount)
        return;
    m_tcp[size_t(index)].reset();
    m_udp[size_t(index)].reset();
    m_listening[size_t(index)] = 0;
}

// The argument is the old table, kProtocolCount records in the order of the current one. Only
// records that differ are closed and reopened; the others keep listening without a break. A new
// description is enough for a restart, but leftover bytes after a text's terminator are not, since
// strcmp stops there. A record whose new port is 0 stays closed.
void ProxyEngine::ProtocolTableChanged(const ProtocolRecord* before)
{
    const ProtocolRecord* now = m_doc.Config().protocols;
    auto same = [](const ProtocolRecord& a, const ProtocolRecord& b) {
        return a.listenPort == b.listenPort && a.serverPort == b.serverPort && a.type == b.type &&
               a.options == b.options && std::strcmp(a.serverName, b.serverName) == 0 &&
               std::strcmp(a.name, b.name) == 0 && std::strcmp(a.description, b.description) == 0;
    };
    bool changed[kProtocolCount];
    // All closed first: a port that moved to another record is free again
    // before that record binds it.
    for (int i = 0; i < kProtocolCount; ++i) {
        changed[i] = !same(before[i], now[i]);
        if (changed[i])
            StopListener(i);
    }
    for (int i = 0; i < kProtocolCount; ++i)
        if (changed[i] && now[i].listenPort != 0)
            StartListener(i);
}

// For TCP the port is read from the socket's local endpoint, not from the configuration. 0 means
// an index out of range or no listener there.
uint16_t ProxyEngine::ListenerPort(int index) const
{
    if (index < 0 || index >= kProtocolCount)
        return 0;
    if (m_tcp[size_t(index)])
        if (std::optional<NetEndpoint> end = m_tcp[size_t(index)]->LocalEndpoint())
            return end->port;
    if (m_udp[size_t(index)])
        return m_udp[size_t(index)]->Port();
    return 0;
}

size_t ProxyEngine::AddressHash::operator()(const NetAddress& a) const
{
    // FNV-1a over the 16 bytes.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : a.Raw())
        h = (h ^ b) * 1099511628211ull;
    return size_t(h);
}

bool ProxyEngine::AddClient(const NetAddress& addr)
{
    // A new address starts from zero, so its first session makes the count 1. Each call needs its
    // own RemoveClient, or the address stays listed.
    ++m_clients[addr];
    return true;
}

void ProxyEngine::NoteClient(const NetAddress& addr)
{
    // Lists the address without counting a session; try_emplace leaves an existing count as it is.
    m_clients.try_emplace(addr, 0);
}

void ProxyEngine::RemoveClient(const NetAddress& addr)
{
    auto it = m_clients.find(addr);
    // The entry goes with the last session: a count of 2 becomes 1 and stays, a count of 1 becomes
    // 0 and is erased. An unknown address is ignored.
    if (it != m_clients.end() && --it->second <= 0)
        m_clients.erase(it);
}

int ProxyEngine::ClientSessions(const NetAddress& addr) const
{
    auto it = m_clients.find(addr);
    return it == m_clients.end() ? 0 : it->second;
}

size_t ProxyEngine::SessionLimit() const
{
    // A configured limit wins; zero means the one derived from the descriptor limit.
    if (m_doc.Config().sessionLimit != 0)
        return m_doc.Config().sessionLimit;
    return m_derivedLimit;
}

size_t ProxyEngine::DeriveSessionLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 100000;
    // Some descriptors stay for listeners, the cache, the audit file and the mail service.
    size_t soft = size_t(rl.rlim_cur);
    // With a soft limit of 1024, 64 are kept back and the result is (1024 - 64) / 4 = 240
    // sessions. With 100, only a quarter is kept back, 25, which gives 18. With 16 the sum would
    // give 3 and is raised to 4.
    size_t reserve = std::min<size_t>(64, soft / 4);
    return std::max<size_t>(4, (soft - reserve) / 4);
}

void ProxyEngine::NoteSessionRefused(const std::string& clientText, int port, const std::string& protocol)
{
    // Every refusal is counted, but the audit file gets at most one record a minute. The minute
    // runs from the last record written, not from the last refusal: of refusals at 0, 30 and 61 s,
    // those at 0 and 61 s are recorded.
    CountRefusal("session_cap");
    SteadyTime now = m_doc.GetReactor().GetClock().Now();
    // m_refusalNoted lets the first refusal through, when there is no earlier record to measure
    // from.
    if (m_refusalNoted && now - m_lastRefusalRecord < std::chrono::minutes(1))
        return;
    m_refusalNoted = true;
    m_lastRefusalRecord = now;
    m_doc.WriteAuditRecord(true, "Sys," + clientText + "," + std::to_string(port) + "," + protocol +
                                     ", ,SYSTEM: Too many sessions (" + std::to_string(SessionLimit()) + ")");
}

size_t ProxyEngine::PerClientLimit() const
{
    if (m_doc.Config().maxPerClient != 0)
        return m_doc.Config().maxPerClient;
    // Without a configured value one client gets a quarter of all sessions, but at least 16: a
    // limit of 240 gives 60, one of 40 gives 16.
    return std::max<size_t>(16, SessionLimit() / 4);
}

void ProxyEngine::NoteClientRefused(const NetAddress& addr, const std::string& clientText, int port,
                                    const std::string& protocol)
{
    CountRefusal("per_client");
    SteadyTime now = m_doc.GetReactor().GetClock().Now();
    // The minute is kept per address here, so one client's refusals do not hide another's.
    // try_emplace leaves an existing time alone; a fresh entry is recorded at once, though its
    // time equals now.
    auto [it, fresh] = m_clientRefusals.try_emplace(addr, now);
    if (!fresh && now - it->second < std::chrono::minutes(1))
        return;
    it->second = now;
    m_doc.WriteAuditRecord(true, "Sys," + clientText + "," + std::to_string(port) + "," + protocol +
                                     ", ,SYSTEM: Too many sessions from this client (" +
                                     std::to_string(PerClientLimit()) + ")");
}

// Keeps a map node taken out by extract, for the next Insert. An empty node, which extract gives
// for an unknown id, is ignored; beyond kMax the node is freed when the parameter goes out of
// scope.
template <class Map> void ProxyEngine::SpareNodes<Map>::Keep(typename Map::node_type node)
{
    if (node.empty() || nodes.size() >= kMax)
        return;
    if (nodes.capacity() == 0)
        nodes.reserve(kMax);
    nodes.push_back(std::move(node));
}

// Puts the entry into a kept node when there is one, so that steady opening and closing of
// connections does not allocate a map node each time.
template <class Map> void ProxyEngine::SpareNodes<Map>::Insert(Map& map, ConnId id, typename Map::mapped_type value)
{
    if (nodes.empty()) {
        map.emplace(id, value);
        return;
    }
    typename Map::node_type node = std::move(nodes.back());
    nodes.pop_back();
    // The key of a node can be changed only while it is outside the map. The caller passes a fresh
    // id, so the insert meets no entry with the same key.
    node.key() = id;
    node.mapped() = value;
    map.insert(std::move(node));
}

ConnId ProxyEngine::AddSession(RequestSocket* s)
{
    // Servers draw from the same counter, so a session and a server do not share an id.
    const ConnId id = m_nextId++;
    m_spareSessionNodes.Insert(m_sessions, id, s);
    return id;
}

void ProxyEngine::ForgetSession(ConnId id)
{
    // Takes out the map entry only; the socket itself is not deleted here. A second call for the
    // same id does nothing.
    m_spareSessionNodes.Keep(m_sessions.extract(id));
}

RequestSocket* ProxyEngine::FindSession(ConnId id) const
{
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}

ServerSocket* ProxyEngine::FindServer(ConnId id) const
{
    auto it = m_servers.find(id);
    return it == m_servers.end() ? nullptr : it->second;
}

// Checks the socket later, outside the call now running on it. The callback keeps the id, not the
// pointer, because the socket may be deleted before the work runs; DeleteIfClosed then decides on
// the state at that time.
void ProxyEngine::DisposeLater(RequestSocket* s)
{
    Defer([this, id = s->Id()] {
        if (RequestSocket* live = FindSession(id))
            live->DeleteIfClosed();
    });
}

void ProxyEngine::DisposeLater(ServerSocket* s)
{
    Defer([this, id = s->Id()] {
        if (ServerSocket* live = FindServer(id))
            live->DeleteIfClosed();
    });
}

void ProxyEngine::SweepIdle()
{
    SteadyTime now = m_doc.GetReactor().GetClock().Now();
    // A pipe given back between two sweeps is marked old by the first and closed by the second,
    // unless it is taken in between.
    PipePool::Trim();
    for (auto& [id, s] : m_sessions)
        s->HarvestUsage();
    // The sessions have just handed over their counts, so Tick works on current figures.
    m_usage->Tick();
    FollowMetricsSettings();
    std::vector<ConnId> idleSessions;
    // A limit of zero: no time-out.
    auto expired = [now](SteadyTime last, Millis limit) { return limit.count() > 0 && now - last >= limit; };
    // Only ids are gathered in these loops. A time-out may take entries out of the maps, which
    // would break the iteration, and may remove a connection further down the list; the second
    // lookup skips that one.
    for (auto& [id, s] : m_sessions)
        if (s->TimedOut(now))
            idleSessions.push_back(id);
    std::vector<ConnId> idleServers;
    // A server connection with a session is left out: only those without one are timed out here,
    // by their own idle limit.
    for (auto& [id, s] : m_servers)
        if (!s->Session() && s->State() != ServerState::Closed && expired(s->LastActivity(), s->IdleLimit()))
            idleServers.push_back(id);
    for (ConnId id : idleSessions)
        if (RequestSocket* s = FindSession(id))
            s->IdleTimedOut();
    // The descriptor limit may be changed from outside (prlimit).
    m_derivedLimit = DeriveSessionLimit();
    // Refusals older than a minute would be recorded again anyway.
    std::erase_if(m_clientRefusals, [now](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
    for (ConnId id : idleServers)
        if (ServerSocket* s = FindServer(id))
            s->IdleTimedOut();
}

// The pane's present text is compared too, not just the number: if something else has been written
// there, the count is put back even though it has not changed.
void ProxyEngine::ShowClientCount()
{
    EngineFrame* frame = m_doc.Frame();
    if (!frame)
        return;
    int n = ClientCount();
    // Called at every accept and close, while the count mostly stays put
    // (one address opens many connections): the text is made only when it changes.
    if (n == m_shownClients && frame->Panes().Text(1) == m_shownClientsText)
        return;
    m_shownClients = n;
    m_shownClientsText = n == 0 ? std::string(LoadString(1131)) : FormatString(1132, n);
    frame->Panes().SetText(1, m_shownClientsText);
}

// Registers a server connection and puts it on the ageing list. The two steps are checked apart: a
// connection that already has an id keeps it and only joins the list again, and one already listed
// is not added twice.
void ProxyEngine::AddServer(ServerSocket* s)
{
    if (s->m_id == 0) {
        s->m_id = m_nextId++;
        m_spareServerNodes.Insert(m_servers, s->m_id, s);
    }
    if (!s->m_ageingListed) {
        // Appends at the tail. With A and B listed, C gets B as its predecessor and B gets C as
        // its successor; on an empty list C becomes the head as well.
        s->m_agePrev = m_ageTail;
        s->m_ageNext = nullptr;
        (m_ageTail ? m_ageTail->m_ageNext : m_ageHead) = s;
        m_ageTail = s;
        ++m_ageingCount;
        s->m_ageingListed = true;
    }
}

void ProxyEngine::ForgetServer(ServerSocket* s)
{
    // Both the map and the ageing list hold the bare pointer, so both must let go before the
    // object is freed.
    m_spareServerNodes.Keep(m_servers.extract(s->m_id));
    StopAgeing(s);
}

// Unlinks the connection in constant time. Taking B out of A, B, C joins A to C; at either end the
// head or the tail moves instead. Calling it for a connection not on the list is harmless.
void ProxyEngine::StopAgeing(ServerSocket* s)
{
    if (!s->m_ageingListed)
        return;
    (s->m_agePrev ? s->m_agePrev->m_ageNext : m_ageHead) = s->m_ageNext;
    (s->m_ageNext ? s->m_ageNext->m_agePrev : m_ageTail) = s->m_agePrev;
    s->m_agePrev = s->m_ageNext = nullptr;
    --m_ageingCount;
    s->m_ageingListed = false;
}

void ProxyEngine::AgeServerConnections()
{
    // Close handlers may take connections off the list: walk a copy.
    std::vector<ConnId> pass;
    // m_ageingCount is the length of the list, so the copy is made with one allocation.
    pass.reserve(m_ageingCount);
    for (ServerSocket* s = m_ageHead; s; s = s->m_ageNext)
        pass.push_back(s->m_id);
    for (ConnId id : pass) {
        ServerSocket* s = FindServer(id);
        if (!s || !s->m_ageingListed)
            continue; // gone, or taken off the list earlier in this pass
        // A counter of exactly 10 takes the connection off the list without a time-out. It is
        // tested before the countdown, which would otherwise change the value.
        if (s->ageing == 10) {
            StopAgeing(s);
            continue;
        }
        // Ageing counts from the connect itself: a slow name lookup has its own limit.
        if (s->IsResolving())
            continue;
        // A counter of 2 goes to 1, 0 and -1, so the time-out comes in the third pass.
        if (--s->ageing < 0) {
            // Off the list first, as ConnectTimedOut may close the connection; nothing touches the
            // pointer after that call.
            StopAgeing(s);
            s->ConnectTimedOut();
        }
    }
}

// Each round starts again from the first entry, because one deletion may take other connections
// with it and a stored iterator could be left dangling. The loops end only because the destructors
// take their entries out of the maps.
void ProxyEngine::DeleteServerConnections()
{
    // Shut-down: every connection goes, with its partner, before the cache does.
    while (!m_sessions.empty()) {
        RequestSocket* s = m_sessions.begin()->second;
        delete s; // its destructor forgets it
    }
    while (!m_servers.empty()) {
        ServerSocket* s = m_servers.begin()->second;
        delete s;
    }
    Reap();
}

// Marks the session for deletion by the next Reap, so that it can be called from within the
// session's own handlers. The session must stay registered until then: Reap finds it by id and
// deletes nothing for an id it cannot find.
void ProxyEngine::Bury(RequestSocket* s)
{
    m_deadSessions.push_back(s->Id());
    ScheduleReap();
}

void ProxyEngine::Bury(ServerSocket* s)
{
    m_deadServers.push_back(s->Id());
    ScheduleReap();
}

void ProxyEngine::ScheduleReap()
{
    // One Reap serves all that is buried before it runs.
    if (m_reapScheduled)
        return;
    m_reapScheduled = true;
    Defer([this] { Reap(); });
}

namespace {

// Lists a connection for the flush at the end of the iteration; false
// outside an iteration, where the caller sends at once.
template <class Socket>
bool ListForFlush(Reactor& reactor, Socket* s, std::vector<ConnId>& list)
{
    if (!reactor.InIteration())
        return false;
    // The flag keeps a connection on the list once, however often it asks in one iteration. The
    // answer is true for a repeated request too, as the flush already planned covers it.
    if (!s->flushQueued) {
        s->flushQueued = true;
        list.push_back(s->Id());
    }
    return true;
}

} // namespace

// Gathers several writes of one reactor iteration into a single flush. Outside an iteration the
// data goes out at once.
void ProxyEngine::FlushSoon(RequestSocket* s)
{
    if (ListForFlush(m_doc.GetReactor(), s, m_flushSessions))
        ScheduleFlush();
    else
        s->FlushToClient();
}

void ProxyEngine::FlushSoon(ServerSocket* s)
{
    if (ListForFlush(m_doc.GetReactor(), s, m_flushServers))
        ScheduleFlush();
    else
        s->FlushToServer();
}

void ProxyEngine::ScheduleFlush()
{
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    Defer([this] { FlushQueued(); });
}

void ProxyEngine::FlushQueued()
{
    // Cleared first, so that a flush asked for by the handlers below schedules a pass of its own.
    m_flushScheduled = false;
    std::vector<ConnId> ids;
    ids.swap(m_flushServers);
    for (ConnId id : ids)
        if (ServerSocket* s = FindServer(id)) {
            // Cleared before the send: if FlushToServer asks for another flush, the connection can
            // be listed again.
            s->flushQueued = false;
            s->FlushToServer();
        }
    ids.clear();
    if (m_flushServers.empty())
        m_flushServers.swap(ids); // keeps the storage
    // Taken only after the servers are done, so sessions listed by their flushes still go out in
    // this pass.
    ids.swap(m_flushSessions);
    for (ConnId id : ids)
        if (RequestSocket* s = FindSession(id)) {
            s->flushQueued = false;
            s->FlushToClient();
        }
    ids.clear();
    if (m_flushSessions.empty())
        m_flushSessions.swap(ids);
}

void ProxyEngine::Defer(std::function<void()> cb)
{
    // One reactor entry per batch: the work itself waits here, in a list
    // whose storage is reused, so a deferred call costs no allocation of its
    // own (the small callbacks here fit in std::function).
    m_work.push_back(std::move(cb));
    if (m_workScheduled)
        return;
    m_workScheduled = true;
    std::weak_ptr<ProxyEngine*> self = m_self;
    m_doc.GetReactor().QueueAfter([self] {
        if (auto p = self.lock())
            (*p)->RunWork();
    });
}

void ProxyEngine::RunWork()
{
    // Cleared before the callbacks run. Otherwise a Defer made by one of them would find the flag
    // set, queue no reactor entry and leave its work waiting.
    m_workScheduled = false;
    std::weak_ptr<ProxyEngine*> self = m_self;
    std::vector<std::function<void()>> run = std::move(m_workSpare);
    // Two vectors take turns: the waiting work moves to the local one, and m_work goes on with the
    // emptied spare storage.
    run.swap(m_work);
    // Work deferred by this work lands in m_work and gets a reactor entry of
    // its own, after this one, as before.
    for (auto& cb : run) {
        cb();
        if (self.expired())
            return; // the engine went: the rest of its work with it
    }
    run.clear();
    if (m_workSpare.capacity() == 0)
        m_workSpare = std::move(run);
}

void ProxyEngine::Reap()
{
    // Cleared before the deletions, so that a destructor that buries another connection schedules
    // the next pass.
    m_reapScheduled = false;
    // Destructors may bury more: those wait for the next pass. The lists'
    // storage is handed back afterwards, so burying allocates nothing.
    std::vector<ConnId> sessions = std::move(m_spareSessions);
    std::vector<ConnId> servers = std::move(m_spareServers);
    sessions.swap(m_deadSessions);
    servers.swap(m_deadServers);
    // An id buried twice, or whose session has gone already, gives a null pointer, and deleting
    // that does nothing.
    for (ConnId id : sessions)
        delete FindSession(id);
    for (ConnId id : servers)
        delete FindServer(id);
    sessions.clear();
    servers.clear();
    if (m_spareSessions.capacity() == 0)
        m_spareSessions = std::move(sessions);
    if (m_spareServers.capacity() == 0)
        m_spareServers = std::move(servers);
}

// Gives the usage key for a protocol and a client, made from the protocol, the user and the group.
// m_usageKeys remembers the result per protocol and address for one second; after that the names
// are looked up again and the entry is replaced.
uint32_t ProxyEngine::UsageKeyFor(const std::optional<NetAddress>& matched, const ClientRights& rights,
                                  const std::string& protocol)
{
    // A busy client is looked up once a second, not per connection or
    // datagram batch: an edit of the tree reaches its counts that late.
    const SteadyTime now = m_doc.GetReactor().GetClock().Now();
    const NetAddress::Bytes raw = matched.value_or(NetAddress::FromV4(0)).Raw();
    // The key is put together on the stack: a hit (nearly every connection)
    // allocates nothing.
    char buf[128];
    std::string longId;
    std::string_view id;
    // The address part has a fixed 16 bytes, so protocol and address cannot run into each other in
    // an ambiguous way. A protocol name of up to 112 characters fits the buffer; a longer one
    // takes the string.
    if (protocol.size() + raw.size() <= sizeof buf) {
        std::memcpy(buf, protocol.data(), protocol.size());
        std::memcpy(buf + protocol.size(), raw.data(), raw.size());
        id = std::string_view(buf, protocol.size() + raw.size());
    } else {
        longId = protocol;
        longId.append(reinterpret_cast<const char*>(raw.data()), raw.size());
        id = longId;
    }
    auto it = m_usageKeys.find(id);
    if (it != m_usageKeys.end() && now - it->second.at < std::chrono::seconds(1))
        return it->second.key;
    std::string user, group;
    if (!m_doc.FindClientNames(matched.value_or(NetAddress::FromV4(0)), user, group))
        group = rights.DisplayName(); // no tree: the name the admission gave
    const uint32_t key = m_usage->Key(protocol, user, group);
    // Bounds the map. Dropping all entries costs only new lookups, and the id stays valid because
    // it points into the local buffers, not into the map.
    if (m_usageKeys.size() >= 4096)
        m_usageKeys.clear();
    m_usageKeys.insert_or_assign(std::string(id), UsageKeyEntry{key, now});
    return key;
}

// Brings the metrics server in line with the settings. While port and address stay the same it
// only sweeps the server's connections; a change closes the server and opens a new one, or none
// for port 0.
void ProxyEngine::FollowMetricsSettings()
{
    const Configuration& cfg = std::as_const(m_doc).Config();
    // strnlen stops at the end of the field, so a text that fills it without a terminator is not
    // read past.
    std::string address(cfg.metricsAddress, strnlen(cfg.metricsAddress, sizeof cfg.metricsAddress));
    if (address.empty())
        address = "127.0.0.1";
    if (cfg.metricsPort == m_metricsPort && address == m_metricsAddress) {
        if (m_metrics)
            m_metrics->Sweep();
        return;
    }
    // The old server goes before the new one opens: both may use the same port when only the
    // address has changed.
    m_metrics.reset();
    // Remembered before the open is tried. A port that cannot be opened is thus reported once and
    // tried again only when a setting changes, not every second.
    m_metricsPort = cfg.metricsPort;
    m_metricsAddress = address;
    // The port is cut to 16 bits below, where 65536 would become 0.
    if (m_metricsPort == 0 || m_metricsPort > 65535)
        return;
    auto server = std::make_unique<MetricsServer>(m_doc.GetReactor(), m_doc.GetReactor().GetClock(),
                                                  [this] { return MetricsPage(); });
    if (!server->Open(address, uint16_t(m_metricsPort))) {
        std::fprintf(stderr, "velmar-share: the metrics port %s:%u cannot be opened: %s\n", address.c_str(),
                     unsigned(m_metricsPort), SocketErrorText(server->GetLastError()));
        return;
    }
    m_metrics = std::move(server);
}

// Builds the page anew for each request. The sessions hand over their counts first, so that the
// totals include the traffic of those still open.
std::string ProxyEngine::MetricsPage()
{
    for (auto& [id, s] : m_sessions)
        s->HarvestUsage();
    MetricsText m;
    std::map<std::string, uint64_t> open;
    // Reversed sessions and those without a protocol record are left out. A protocol with no open
    // session gets no sample.
    for (auto& [id, s] : m_sessions)
        if (!s->IsReversed() && s->Record())
            open[s->Record()->name]++;
    m.Family("velmar_sessions_open", "gauge", "Client sessions open now, by the protocol of their port.");
    for (const auto& [p, n] : open)
        m.Sample("velmar_sessions_open", {{"protocol", p}}, n);
    std::map<std::string, UsageCounts> totals = m_usage->ProcessTotals();
    m.Family("velmar_sessions_total", "counter", "Client sessions accepted (DNS: queries), by protocol.");
    for (const auto& [p, c] : totals)
        m.Sample("velmar_sessions_total", {{"protocol", p}}, c.sessions);
    m.Family("velmar_client_bytes_total", "counter", "Bytes on the clients' connections, by protocol and direction.");
    for (const auto& [p, c] : totals) {
        m.Sample("velmar_client_bytes_total", {{"protocol", p}, {"direction", "from_client"}}, c.fromClient);
        m.Sample("velmar_client_bytes_total", {{"protocol", p}, {"direction", "to_client"}}, c.toClient);
    }
    m.Family("velmar_refusals_total", "counter", "Client sessions refused, by reason.");
    for (const auto& [reason, n] : m_counters.refusals)
        m.Sample("velmar_refusals_total", {{"reason", reason}}, n);
    m.Family("velmar_cache_requests_total", "counter", "Requests the page cache decided, by result.");
    m.Sample("velmar_cache_requests_total", {{"result", "hit"}}, m_counters.cacheHits);
    m.Sample("velmar_cache_requests_total", {{"result", "miss"}}, m_counters.cacheMisses);
    m.Sample("velmar_cache_requests_total", {{"result", "revalidate"}}, m_counters.cacheRevalidations);
    m.Family("velmar_cache_stored_bytes", "gauge", "Bytes of the pages in the cache.");
    PageCache* cache = Cache();
    // Without a cache, or with a total below zero, the page shows 0; a negative number would turn
    // into a huge one as uint64_t.
    m.Sample("velmar_cache_stored_bytes", {}, uint64_t(cache && cache->TotalBytes() > 0 ? cache->TotalBytes() : 0));
    m.Family("velmar_dns_queries_total", "counter", "DNS queries relayed or answered.");
    m.Sample("velmar_dns_queries_total", {}, m_counters.dnsQueries);
    m.Family("velmar_dns_failures_total", "counter", "DNS queries answered with an error.");
    m.Sample("velmar_dns_failures_total", {}, m_counters.dnsFailures);
    uint64_t queued = 0;
    const std::string queueDir = m_doc.Home() + "/MailBox/FFFFFFF0";
    const std::string suffix = "." + std::to_string(kMbxKindQueued);
    // Without a home directory nothing is opened, as the path would then start at the root. A
    // directory that cannot be opened counts as an empty queue.
    if (DIR* d = m_doc.Home().empty() ? nullptr : opendir(queueDir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string_view n = e->d_name;
            // Adds 1 for a name that ends in the suffix, has something before it and does not
            // start with a dot.
            queued += n.size() > suffix.size() && n[0] != '.' && n.substr(n.size() - suffix.size()) == suffix;
        }
        closedir(d);
    }
    m.Family("velmar_mail_queue_messages", "gauge", "Outgoing messages waiting in the queue.");
    m.Sample("velmar_mail_queue_messages", {}, queued);
    SMTPDeliveryCounts mail = SMTPDeliveryTotals();
    m.Family("velmar_mail_deliveries_total", "counter", "Queued messages handed to the provider, by result.");
    m.Sample("velmar_mail_deliveries_total", {{"result", "delivered"}}, mail.delivered);
    m.Sample("velmar_mail_deliveries_total", {{"result", "refused"}}, mail.refused);
    m.Sample("velmar_mail_deliveries_total", {{"result", "deferred"}}, mail.deferred);
    m.Family("velmar_line_up", "gauge", "1 while the Internet connection is up (or goes through the LAN).");
    m.Sample("velmar_line_up", {}, uint64_t(m_doc.IsConnected() ? 1 : 0));
    m.Family("velmar_audit_queued_lines", "gauge", "Audit lines waiting for their write to the audit file.");
    m.Sample("velmar_audit_queued_lines", {}, uint64_t(m_doc.Audit().QueuedLines()));
    return m.Text();
}

void ProxyEngine::FlushUsage()
{
    // Counts still held by open sessions must reach the meter first, or the flush would leave them
    // out.
    for (auto& [id, s] : m_sessions)
        s->HarvestUsage();
    m_usage->Flush();
}

} // namespace vs
