#include "proxy/steps/HttpStep.h"

#include "http/HttpHead.h"

#include "engine/EngineDoc.h"
#include "platform/StringTable.h"
#include "platform/net/Resolver.h"
#include "proxy/TargetRule.h"
#include "proxy/ProxyEngine.h"
#include "proxy/RequestSocket.h"
#include "proxy/ServerSocket.h"
#include "proxy/VectorPool.h"
#include "usage/ProxyAutoConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vs {

namespace {

using http::Piece;

constexpr size_t kMaxWaitingPages = 32;
// A client waits for the answer to its upgrade request before it speaks the
// new protocol; one that piles up more than this behind it is not waited for.
constexpr size_t kMaxUpgradeHeld = 64 * 1024;
// How long a reset waits for the client to take what was sent before it.
constexpr Millis kResetWaitLimit{60000};
constexpr Millis kResetPoll{20};

std::string ErrorAnswer(int status)
{
    const char* text = status == 431 ? "431 Request Header Fields Too Large"
        : status == 403              ? "403 Forbidden"
                                     : "400 Bad Request";
    return std::string("HTTP/1.1 ") + text + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Ends the session after the current notification: the step may be deep
// inside a server connection's read when it decides.
void CloseLater(RequestSocket& session)
{
    ProxyEngine* engine = &session.Engine();
    engine->Defer([engine, id = session.Id()] {
        if (RequestSocket* s = engine->FindSession(id))
            s->CloseSession();
    });
}

} // namespace

// Clients speaking to a proxy may say it in Proxy-Connection.
bool HttpRequestAsksClose(const http::RequestHead& head)
{
    if (!head.Valid() || head.MethodIs("CONNECT"))
        return false;
    const bool close = head.HasToken("Connection", "close") || head.HasToken("Proxy-Connection", "close");
    const bool keepAlive = head.HasToken("Connection", "keep-alive") || head.HasToken("Proxy-Connection", "keep-alive");
    // 1.1 and later keep the connection unless told otherwise.
    return close || (head.OldVersion() && !keepAlive);
}

bool HttpRequestAsksClose(std::string_view head)
{
    http::RequestHead parsed;
    parsed.Parse(std::string(head));
    return HttpRequestAsksClose(parsed);
}

namespace {

// What a request says about the framing of its answer.
http::Method AnswerFraming(const http::RequestHead& head)
{
    if (head.AsksUpgrade())
        return http::Method::Upgrade;
    if (head.MethodIs("HEAD"))
        return http::Method::Head;
    if (head.MethodIs("CONNECT"))
        return http::Method::Connect;
    return http::Method::Other;
}

} // namespace

// A second descriptor of a client connection whose end must be a reset: the
// session closes its own without a FIN, and this one goes (SO_LINGER 0 is
// set) once the session is gone and the kernel has sent everything.
struct HttpStep::ResetWaiter {
    int fd = -1;
    std::weak_ptr<RequestSocket*> session;
    SteadyTime deadline;
    ~ResetWaiter()
    {
        if (fd >= 0)
            close(fd);
    }
};

void HttpStep::PollReset(Reactor& reactor, std::shared_ptr<ResetWaiter> w)
{
    reactor.AddTimer(kResetPoll, Millis(0), [&reactor, w] {
        std::shared_ptr<RequestSocket*> s = w->session.lock();
        if (w->fd < 0)
            return;
        if (!s || (*s)->State() == SessionState::Closed) {
            int unsent = 0;
            if (ioctl(w->fd, SIOCOUTQ, &unsent) != 0 || unsent == 0 || reactor.GetClock().Now() >= w->deadline)
                return; // the last copy goes with this call: the reset
        }
        PollReset(reactor, w);
    });
}

HttpStep::HttpStep() = default;

HttpStep::~HttpStep()
{
    // The session has closed its descriptor: when the client has everything,
    // the reset goes now rather than at the next poll.
    if (std::shared_ptr<ResetWaiter> w = m_reset.lock()) {
        int unsent = 0;
        if (ioctl(w->fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) {
            close(w->fd);
            w->fd = -1;
        }
    }
}

HttpStep::Upstream* HttpStep::Find(const ServerSocket* s)
{
    for (auto& u : m_upstreams)
        if (u->server == s)
            return u.get();
    return nullptr;
}

bool HttpStep::Owes(const ServerSocket* s) const
{
    return std::any_of(m_slots.begin(), m_slots.end(), [s](const Slot& slot) { return slot.server == s; });
}

void HttpStep::DropStray(RequestSocket& session, const ServerSocket* s, Upstream& u)
{
    if (u.stray)
        return;
    u.stray = true;
    if (u.cache)
        u.cache->StopStoring();
    // Deferred: this may run inside that connection's own read.
    ProxyEngine* engine = &session.Engine();
    HttpStep* step = this; // lives as long as its session
    engine->Defer([engine, self = session.Id(), step, server = s->Id()] {
        RequestSocket* session = engine->FindSession(self);
        if (!session)
            return;
        session->DropServer(server);
        // Gone already: a new connection may sit at its address, and its entry is not this one's.
        const ServerSocket* s = engine->FindServer(server);
        if (!s)
            return;
        step->m_upstreams.erase(std::remove_if(step->m_upstreams.begin(), step->m_upstreams.end(),
                                               [s](const auto& u) { return u->server == s; }),
                                step->m_upstreams.end());
    });
}

bool HttpStep::AnswerBadGateway(const ServerSocket* s, const Upstream& u)
{
    if (u.answering)
        return false;
    for (const Held& h : m_held)
        if (h.server == s && h.kind == Piece::Kind::Head && http::ParseStatusLine(h.bytes) / 100 != 1)
            return false; // its head waits behind a cached page: the client will have part of it
    auto owed = std::find_if(m_slots.begin(), m_slots.end(), [s](const Slot& slot) { return slot.server == s; });
    if (owed == m_slots.end())
        return false;
    // Answers it owes after this one never come: the 502 closes the connection.
    m_slots.erase(std::remove_if(std::next(owed), m_slots.end(), [s](const Slot& slot) { return slot.server == s; }),
                  m_slots.end());
    owed->server = nullptr;
    owed->answer = HttpTextAnswer("502 Bad Gateway", "The server's answer is not valid HTTP.\n");
    owed->closeAfter = true;
    owed->upgrade = false;
    owed->connect = false;
    return true;
}

void HttpStep::SplitClientData(RequestSocket& session, std::string data, std::vector<ClientPiece>& out)
{
    if (Tunnel().Relaying() || m_upgraded) {
        if (Tunnel().WatchingHello())
            m_connect->ClientBytes(session, data); // watching: made by its CONNECT
        out.push_back(ClientPiece{std::move(data), true}); // tunnelled: raw bytes
        return;
    }
    if (m_requests.Failed() || m_lastRequestRead) {
        if (!data.empty())
            m_clientDone = false; // more than it asked for: the close must not reset it
        return;
    }
    if (m_requests.Switching()) {
        HoldForUpgrade(session, data);
        return;
    }
    PooledVector<Piece> pooled; // no allocation per request for the list
    std::vector<Piece>& pieces = *pooled;
    m_requests.Feed(data, pieces);
    if (!m_requests.InHead())
        m_headSince.reset();
    else if (!m_headSince)
        m_headSince = session.Doc().GetReactor().GetClock().Now();
    bool commands = false;
    for (Piece& p : pieces) {
        if (p.kind == Piece::Kind::Head) {
            http::RequestHead head(std::move(p.head), std::move(p.index));
            m_lastRequest = HttpRequestAsksClose(head);
            if (std::optional<std::string> pac = AutoConfigAnswer(session, head)) {
                // Answered here in its turn: not proxied, cached or audited.
                Slot s;
                s.answer = std::move(*pac);
                s.closeAfter = m_lastRequest;
                m_slots.push_back(std::move(s));
                if (!commands) {
                    Deliver(session);
                    session.FlushToClient();
                }
                continue;
            }
            const size_t size = head.Bytes().size();
            m_heads.push_back(Pending{http::RequestHead(std::string(), head.ReleaseIndex()), size});
            out.push_back(ClientPiece{head.ReleaseBytes(), false});
            commands = true;
        } else if (p.kind == Piece::Kind::Body) {
            // An upload's read is usually all body: it goes on without a copy.
            const bool whole = p.offset == 0 && p.length == data.size();
            out.push_back(ClientPiece{whole ? std::move(data) : data.substr(p.offset, p.length), true});
        } else if (p.kind == Piece::Kind::Raw) {
            HoldForUpgrade(session, std::string_view(data).substr(p.offset, p.length));
        } else if (m_lastRequest) {
            // The client closes after this one: nothing after it is a request.
            m_lastRequestRead = true;
            m_clientDone = &p == &pieces.back() && !m_requests.InHead();
            return;
        }
    }
    if (m_requests.Failed() && !m_errorQueued) {
        // Answered in its turn, after the requests before it; nothing after
        // it is read as a request.
        m_errorQueued = true;
        const ProtocolRecord* rec = session.Record();
        const int status = m_requests.Status();
        session.Doc().WriteAuditRecord(
            true, AuditFields{"Stop", session.DisplayName(), session.LocalPort(), rec ? rec->name : "http", {},
                              status == 431 ? "SECURITY: Request refused: header fields too large (431)"
                                            : "SECURITY: Request refused: malformed request (400)"});
        Slot s;
        s.answer = ErrorAnswer(m_requests.Status());
        s.closeAfter = true;
        m_slots.push_back(std::move(s));
        if (!commands) {
            Deliver(session);
            session.FlushToClient();
        }
    }
}

std::optional<std::string> HttpStep::AutoConfigAnswer(RequestSocket& session, const http::RequestHead& head) const
{
    const bool get = head.Method() == "GET";
    const bool onlyHead = head.Method() == "HEAD";
    if (!get && !onlyHead)
        return std::nullopt;
    std::string_view target = head.Target();
    target = target.substr(0, target.find('?'));
    if (target != "/proxy.pac" && target != "/wpad.dat")
        return std::nullopt;
    const Configuration& cfg = session.Doc().Config();
    PacSettings s;
    const NetAddress& gateway = session.LocalAddress();
    s.gateway = gateway.IsV4() ? gateway.ToString() : "[" + gateway.ToString() + "]";
    s.httpPort = session.LocalPort();
    for (const ProtocolRecord& r : cfg.protocols)
        if (r.listenPort != 0 && (r.type & kProtoAll) == kProtoSocks && (r.type & kProtoTcp)) {
            s.socksPort = int(r.listenPort);
            break;
        }
    s.connectTls = connect::ParsePortList(cfg.connectPorts).count(443) != 0;
    s.intranetFirst = cfg.intranetFirst;
    s.intranetLast = cfg.intranetLast;
    std::string body = ProxyAutoConfig(s);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: ";
    answer += kPacContentType;
    answer += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-cache\r\n";
    if (HttpRequestAsksClose(head))
        answer += "Connection: close\r\n";
    answer += "\r\n";
    if (get)
        answer += body;
    return answer;
}

void HttpStep::HoldForUpgrade(RequestSocket& session, std::string_view bytes)
{
    if (m_upgradeHeld.size() + bytes.size() > kMaxUpgradeHeld) {
        m_upgradeHeld.clear();
        m_lastRequestRead = true;
        CloseLater(session);
        return;
    }
    m_upgradeHeld.append(bytes);
}

void HttpStep::SwitchProtocols(RequestSocket& session, ServerSocket& server)
{
    m_upgraded = true;
    ReleaseHeld(session, server);
    session.RelayClientData(false); // the new protocol's bytes are payload: never audited
}

void HttpStep::ReleaseHeld(RequestSocket& session, ServerSocket& server)
{
    if (!m_upgradeHeld.empty()) {
        // Ahead of anything the relay reads from now on.
        session.PayloadToServer(server, std::move(m_upgradeHeld));
        m_upgradeHeld.clear();
        ProxyEngine* engine = &session.Engine();
        engine->Defer([engine, self = session.Id(), target = server.Id()] {
            RequestSocket* session = engine->FindSession(self);
            ServerSocket* to = engine->FindServer(target);
            if (session && to && to->Session() == session)
                to->FlushToServer();
        });
    }
}

void HttpStep::UpgradeDeclined(RequestSocket& session)
{
    if (m_upgradeHeld.empty()) {
        m_requests.Resume();
        return;
    }
    // What the client sent behind it was meant for the new protocol, or is
    // a request nobody framed: the connection cannot go on.
    m_upgradeHeld.clear();
    m_lastRequestRead = true;
    m_cutOff = true;
    CloseLater(session);
}

void HttpStep::ResetClient(RequestSocket& session)
{
    if (!session.IsOpen() || session.State() == SessionState::Closed || !m_reset.expired())
        return;
    int fd = fcntl(session.Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return;
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    session.DescriptorShared();
    session.ResetAtClose();
    if (!m_self)
        m_self = std::make_shared<RequestSocket*>(&session);
    Reactor& reactor = session.Doc().GetReactor();
    auto w = std::make_shared<ResetWaiter>();
    w->fd = fd;
    w->session = m_self;
    w->deadline = reactor.GetClock().Now() + kResetWaitLimit;
    m_reset = w;
    PollReset(reactor, std::move(w));
}

void HttpStep::AddSlot(Slot slot)
{
    // A framing error's answer stays last.
    auto at = m_slots.end();
    if (!m_slots.empty() && m_slots.back().closeAfter)
        --at;
    m_slots.insert(at, std::move(slot));
}

void HttpStep::Refuse(RequestSocket& session, const std::string& host, int port)
{
    const ProtocolRecord* rec = session.Record();
    session.Doc().WriteAuditRecord(true, FormatString(1252, host.c_str(), port, rec ? rec->name : ""));
    session.QueueToClient(HttpFailureAnswer(SessionFailure::Loop));
}

HttpTarget HttpStep::HttpRequestTarget(RequestSocket&, std::string& block, std::string& host, int& port,
                                       int defaultPort)
{
    if (std::exchange(m_deferred, false))
        m_heads.pop_front(); // a PrepareCommand that never came
    if (!m_heads.empty() && m_heads.front().size == block.size() && !Current().Bytes().size()) {
        Current() = http::RequestHead(std::move(block), Current().ReleaseIndex());
    } else {
        m_heads.clear(); // not a framed head: nothing queued can pair with a later block
        m_heads.emplace_front();
        Current().Parse(std::move(block));
    }
    m_method = AnswerFraming(Current());
    HttpTarget t = ExtractHttpTarget(Current(), host, port, defaultPort, HttpKeepsPort());
    if (t == HttpTarget::Found && !host.empty()) {
        m_deferred = true; // the page cache may edit it further: written out once, by PrepareCommand
        return t;
    }
    block = Current().Take();
    m_heads.pop_front();
    return t;
}

int HttpStep::PrepareCommand(RequestSocket& session, std::string& block, const std::string& host, int port)
{
    m_ticket.Reset();
    if (!std::exchange(m_deferred, false)) {
        // Not a head whose target was read here (a CONNECT's tail).
        m_heads.emplace_front();
        Current().Parse(std::move(block));
    }
    const int mode = Prepare(session, host, port);
    block = Current().Take();
    m_heads.pop_front();
    return mode;
}

int HttpStep::Prepare(RequestSocket& session, const std::string& host, int port)
{
    // Refused before the page cache may answer with a page of the proxy
    // host's own; a name that only resolves there meets the server
    // connection's target rule.
    if (!IsLoopback(session.ClientAddress()) && NamesLoopback(host)) {
        Refuse(session, host, port);
        return -1;
    }
    // A switch of protocols is no page.
    PageCache* cache = Tunnel().Taken() || Current().AsksUpgrade() ? nullptr : session.Engine().Cache();
    if (!cache)
        return int(FetchMode::Web);
    CacheDecision d = cache->HandleRequest(Current(), host, port);
    ProxyEngine::Counters& counts = session.Engine().Count();
    (d.mode == FetchMode::Disk ? counts.cacheHits
                               : d.mode == FetchMode::Update ? counts.cacheRevalidations : counts.cacheMisses)++;
    // Each waiting page holds its file open: a client that piles up
    // requests gets the rest from the server.
    if (d.mode == FetchMode::Disk && d.reader && m_slots.size() >= kMaxWaitingPages)
        return int(FetchMode::Web);
    if (d.mode == FetchMode::Disk) {
        Slot s;
        s.answer = std::move(d.answer);
        s.reader = std::move(d.reader);
        if (HttpRequestAsksClose(Current())) {
            // Answered here, so closed here: the client may wait for the end.
            if (!s.answer.empty())
                AnnounceClose(s.answer);
            if (s.reader)
                s.reader->AnnounceClose();
            s.closeAfter = true;
        }
        AddSlot(std::move(s));
        Deliver(session);
        return int(FetchMode::Disk);
    }
    m_ticket = std::move(d.ticket);
    return int(d.mode);
}

void HttpStep::CommandForwarded(RequestSocket&, ServerSocket& server, std::string_view block)
{
    if (Tunnel().Taken())
        return; // the tunnel answers for itself
    Upstream* u = Find(&server);
    if (!u) {
        m_upstreams.push_back(std::make_unique<Upstream>());
        u = m_upstreams.back().get();
        u->server = &server;
    }
    http::Method method;
    if (m_method) {
        method = *m_method;
        m_method.reset();
    } else {
        http::RequestHead head;
        head.Parse(std::string(block));
        method = AnswerFraming(head);
    }
    const bool upgrade = method == http::Method::Upgrade;
    u->framer.ExpectResponse(method);
    if (u->cache)
        u->cache->QueueRequest(std::move(m_ticket));
    m_ticket.Reset();
    Slot s;
    s.server = &server;
    // A CONNECT passed on to another proxy: its 2xx turns the connection into the tunnel.
    s.connect = method == http::Method::Connect;
    s.upgrade = upgrade || s.connect;
    AddSlot(std::move(s));
}

void HttpStep::ServerCreated(RequestSocket& session, ServerSocket& server)
{
    // A new connection may reuse the address of one long gone.
    m_upstreams.erase(std::remove_if(m_upstreams.begin(), m_upstreams.end(),
                                     [&](const auto& u) { return u->server == &server; }),
                      m_upstreams.end());
    if (Tunnel().Taken())
        return; // a tunnel: not framed, never cached
    auto u = std::make_unique<Upstream>();
    u->server = &server;
    if (PageCache* cache = session.Engine().Cache())
        u->cache = std::make_unique<CacheTransfer>(*cache);
    m_upstreams.push_back(std::move(u));
}

void HttpStep::ServerConnected(RequestSocket& session, ServerSocket& server, bool ok)
{
    TunnelConnected(session, server, ok);
}

void HttpStep::TunnelConnected(RequestSocket& session, ServerSocket& server, bool ok)
{
    if (m_connect)
        m_connect->ServerConnected(session, ok);
    if (Tunnel().Relaying()) {
        if (Tunnel().WatchingHello() && !m_upgradeHeld.empty())
            m_connect->ClientBytes(session, m_upgradeHeld); // the hello may be among them
        ReleaseHeld(session, server); // what the client sent behind its CONNECT
    }
    if (!ok)
        m_upgradeHeld.clear(); // refused: the session ends, the bytes never go
}

bool HttpStep::ServerData(RequestSocket& session, ServerSocket& server, std::string& block)
{
    if (Tunnel().Taken())
        return true;
    if (m_cutOff)
        return false;
    Upstream* u = Find(&server);
    if (!u)
        return true;
    if (u->stray)
        return false;
    if (u->framer.Idle() && !Owes(&server)) {
        DropStray(session, &server, *u);
        return false;
    }
    PooledVector<Piece> pooled;
    std::vector<Piece>& pieces = *pooled;
    const bool wasFailed = u->framer.Failed();
    u->framer.Feed(block, pieces);
    const bool failedNow = !wasFailed && u->framer.Failed();
    if (failedNow && u->cache)
        u->cache->StopStoring(); // no telling where its answers end: nothing more of it is trusted
    // The common case: a block of body for the response being sent.
    if (!Blocked() && pieces.size() == 1 && pieces[0].kind == Piece::Kind::Body && pieces[0].length == block.size()
        && !u->swallowing) {
        if (u->cache)
            u->cache->OnResponseBody(block);
        return true;
    }
    // What goes to the client is gathered: a block that passes as it came
    // (whole answers, pipelined or not) goes on as one block, uncopied.
    Collect collect;
    collect.block = block;
    m_collect = &collect;
    for (const Piece& p : pieces) {
        std::string_view bytes = std::string_view(block).substr(p.offset, p.length);
        size_t at = p.offset;
        if (p.kind == Piece::Kind::Head && p.length != p.head.size()) {
            bytes = p.head; // begun in an earlier block: only the copy is whole
            at = std::string::npos;
        }
        Take(session, &server, p.kind, bytes, at);
    }
    if (failedNow) {
        // The answers framed before the fault go first (gathered with them);
        // a 502 closes the session in its turn.
        if (AnswerBadGateway(&server, *u))
            Deliver(session);
        else
            CloseLater(session);
    }
    m_collect = nullptr;
    if (failedNow && u->answering)
        ResetClient(session); // the answer under way is broken off
    if (collect.raw)
        block.resize(collect.rawEnd);
    else
        block = std::move(collect.out);
    return !block.empty();
}

void HttpStep::Emit(RequestSocket& session, std::string_view bytes, size_t at)
{
    if (!m_collect) {
        session.QueueToClient(std::string(bytes));
        return;
    }
    Collect& c = *m_collect;
    if (c.raw && at == c.rawEnd) {
        c.rawEnd += bytes.size();
        return;
    }
    if (c.raw) {
        c.out.assign(c.block.substr(0, c.rawEnd));
        c.raw = false;
    }
    c.out.append(bytes);
}

void HttpStep::StartFile(RequestSocket& session, std::unique_ptr<CachedReader> reader)
{
    // What was gathered goes before the page.
    if (m_collect) {
        Collect& c = *m_collect;
        std::string before = c.raw ? std::string(c.block.substr(0, c.rawEnd)) : std::move(c.out);
        c.raw = false;
        c.out.clear();
        if (!before.empty())
            session.QueueToClient(std::move(before));
    }
    m_sendingFile = true;
    session.StartReader(std::move(reader));
}

uint64_t HttpStep::UnwatchedServerBytes(RequestSocket&, ServerSocket& server)
{
    Upstream* u = Find(&server);
    // The page cache must see what it stores; held answers must go first.
    if (!u || m_cutOff || Blocked() || u->swallowing || (u->cache && u->cache->State() == CacheTransfer::kStore))
        return 0;
    return u->framer.PlainBodyLeft();
}

void HttpStep::ServerDataSkipped(RequestSocket& session, ServerSocket& server, uint64_t bytes)
{
    Upstream* u = Find(&server);
    if (!u)
        return;
    std::vector<Piece> pieces;
    u->framer.SkipBody(bytes, pieces);
    for (const Piece& p : pieces)
        Take(session, &server, p.kind, {}, std::string::npos);
}

void HttpStep::Take(RequestSocket& session, const ServerSocket* from, Piece::Kind kind, std::string_view bytes,
                    size_t at)
{
    Upstream* u = Find(from);
    if (u && u->stray)
        return;
    if (Blocked()) {
        m_held.push_back(Held{from, kind, std::string(bytes)});
        return;
    }
    const bool paired = !m_slots.empty() && m_slots.front().server == from;
    switch (kind) {
    case Piece::Kind::Head: {
        if (!paired && u && !Owes(from)) {
            // Behind a complete answer, with no request waiting: never an answer.
            DropStray(session, from, *u);
            return;
        }
        int status = http::ParseStatusLine(bytes);
        if (status / 100 == 1 && status != 101) {
            if (u)
                u->interim = true;
            Emit(session, bytes, at); // an interim answer
            return;
        }
        ServerSocket* current = session.Server();
        const bool tunnelUp = paired && m_slots.front().connect && status / 100 == 2 && current == from
            && !m_upgraded;
        if (status == 101 && (!paired || !m_slots.front().upgrade || current != from || m_upgraded)) {
            // Only the answer to the upgrade request in its turn may switch.
            if (u && u->cache)
                u->cache->StopStoring();
            m_cutOff = true;
            m_lastRequestRead = true;
            CloseLater(session);
            return;
        }
        if (!paired) {
            // A response out of turn: stored pages could no longer be
            // trusted to answer their own requests.
            if (u && u->cache)
                u->cache->StopStoring();
        } else if (u && u->cache && tunnelUp) {
            u->cache->StopStoring();
        } else if (u && u->cache) {
            CacheBlockResult r = u->cache->OnResponseHead(bytes);
            if (!r.pass) {
                u->swallowing = true;
                if (r.reader)
                    StartFile(session, std::move(r.reader));
                return;
            }
        }
        if (u)
            u->answering = true;
        Emit(session, bytes, at);
        if (status == 101 || tunnelUp)
            SwitchProtocols(session, *current);
        return;
    }
    case Piece::Kind::Body:
        if (u && u->swallowing)
            return;
        if (u && u->cache)
            u->cache->OnResponseBody(bytes);
        Emit(session, bytes, at);
        return;
    case Piece::Kind::End:
        if (u && u->interim) {
            u->interim = false; // the final answer to that request follows
            return;
        }
        if (u) {
            if (u->cache)
                u->cache->OnResponseEnd();
            u->swallowing = false;
            u->answering = false;
        }
        if (paired) {
            const bool declined = m_slots.front().upgrade && !m_upgraded;
            m_slots.pop_front();
            if (declined)
                UpgradeDeclined(session);
        }
        Deliver(session);
        // The answer to the last request the client asked to close after:
        // the server's own end is not waited for.
        if (paired && m_lastRequest && m_lastRequestRead && m_slots.empty() && !m_upgraded && !m_cutOff) {
            // The answer's last bytes leave with the FIN of that close.
            session.HoldForEnd();
            ProxyEngine* engine = &session.Engine();
            engine->Defer([engine, id = session.Id()] {
                if (RequestSocket* s = engine->FindSession(id))
                    s->CloseAnswered();
            });
        }
        return;
    case Piece::Kind::Raw:
        return; // request side only
    }
}

void HttpStep::ServerFinished(RequestSocket& session, ServerSocket& server)
{
    // A tunnel's server reset reaches the client as a reset, not as an end.
    if (Tunnel().Relaying() && !server.ReadEnded()) {
        ResetClient(session);
        return;
    }
    auto it = std::find_if(m_upstreams.begin(), m_upstreams.end(), [&](const auto& u) { return u->server == &server; });
    if (it == m_upstreams.end())
        return;
    if ((*it)->stray) {
        m_upstreams.erase(it); // it owed nothing: its end cuts no answer
        return;
    }
    std::vector<Piece> pieces;
    // A reset may have cut a body that runs until close: only a close ends it.
    if (server.ReadEnded())
        (*it)->framer.FeedEof(pieces);
    // The client can tell where an answer read until close ends only by the
    // close, so nothing may follow it; and answers this connection still owes
    // never come, so later ones would be taken for them.
    const bool endedByClose = !pieces.empty();
    // Part of an answer reached the client, or waits behind a cached page, and its end never came.
    bool cut = !endedByClose && (*it)->answering;
    for (const Held& h : m_held)
        if (h.server == &server && !endedByClose)
            cut = h.kind == Piece::Kind::Head ? http::ParseStatusLine(h.bytes) / 100 != 1
                : h.kind == Piece::Kind::End  ? false
                                              : cut;
    if (cut)
        ResetClient(session);
    auto owed = std::find_if(m_slots.begin(), m_slots.end(), [&](const Slot& s) { return s.server == &server; });
    if (endedByClose || owed != m_slots.end()) {
        if (endedByClose)
            owed = owed == m_slots.end() ? m_slots.begin() : std::next(owed); // the answer ending now stays
        m_slots.erase(owed, m_slots.end());
        m_cutOff = true;
        m_lastRequestRead = true;
        CloseLater(session);
    }
    for (const Piece& p : pieces)
        Take(session, &server, p.kind, {}, std::string::npos);
    // Released now, not with the session: a page it filled is complete or never will be.
    m_upstreams.erase(it);
}

void HttpStep::Deliver(RequestSocket& session)
{
    while (!Blocked() && !m_slots.empty() && m_slots.front().server == nullptr) {
        Slot s = std::move(m_slots.front());
        m_slots.pop_front();
        if (!s.answer.empty())
            Emit(session, s.answer, std::string::npos);
        if (s.reader)
            StartFile(session, std::move(s.reader));
        if (s.closeAfter) {
            // A closing session still sends the page being read out.
            m_slots.clear();
            CloseLater(session);
            return;
        }
    }
}

void HttpStep::FileSent(RequestSocket& session)
{
    m_sendingFile = false;
    // What waited behind the page, in its order, until another page starts.
    while (!m_held.empty() && !m_sendingFile) {
        Held h = std::move(m_held.front());
        m_held.pop_front();
        std::list<Held> rest;
        rest.swap(m_held); // Take must not hold it again
        Take(session, h.server, h.kind, h.bytes, std::string::npos);
        // Anything Take held (a page started) goes before the rest.
        for (auto& r : rest)
            m_held.push_back(std::move(r));
    }
    Deliver(session);
}

} // namespace vs
