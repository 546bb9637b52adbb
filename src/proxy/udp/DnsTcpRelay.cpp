/*
 * Answers DNS queries that arrive over TCP by passing them to the DNS server over a second TCP
 * connection. DnsTcpRelay accepts the clients and keeps a DnsTcpConnection for each, which in turn
 * uses one live DnsTcpUpstream at a time. Client bytes pass through a framer to Next, which checks
 * and admits a query, sends it and marks the connection busy. The server's bytes reach
 * UpstreamData, which matches the reply, answers the client and calls Next for the query behind
 * it. Handlers close a connection but leave it in the list; Sweep destroys it later.
 */
#include "proxy/udp/DnsTcpRelay.h"

#include "engine/ClientRights.h"
#include "engine/EngineDoc.h"
#include "proxy/udp/DnsRelay.h"
#include "proxy/udp/UdpSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace vs {

namespace {
// Room for two messages of the largest size a two-byte length can state, each with its prefix: 2 *
// 65537 = 131074 bytes. Queries sent ahead while one is busy collect up to this; beyond it the
// connection is closed.
constexpr size_t kMaxBuffered = 2 * (65535 + 2);
} // namespace

class DnsTcpConnection;

// The connection to the DNS server for one client connection.
class DnsTcpUpstream : public AsyncSocket {
public:
    DnsTcpUpstream(Reactor& r, DnsTcpConnection& owner) : AsyncSocket(r), m_owner(owner) {}
    // Framed queries the socket has not taken yet; filled before the connection is up and flushed
    // once it is.
    std::string out;
    dns::TcpFramer in;
    std::string host;
    int port = 0;
    bool connected = false;
    bool Flush();

protected:
    void OnConnect(int err) override;
    void OnReceive(int err) override;
    void OnSend(int err) override;
    void OnClose(int err) override;

private:
    // The owner holds this object in m_upstream or m_dead, so the reference outlives it.
    DnsTcpConnection& m_owner;
};

class DnsTcpConnection : public AsyncSocket {
public:
    DnsTcpConnection(DnsRelay& owner, const NetAddress& addr)
        : AsyncSocket(owner.Doc().GetReactor())
        , m_owner(owner)
        , m_clientAddr(addr)
        , m_lastUsed(owner.Doc().GetClock().Now())
    {
    }
    bool Done() const { return !IsOpen(); }
    SteadyTime LastUsed() const { return m_lastUsed; }
    void Finish()
    {
        DropUpstream();
        Close();
    }
    // Closes the server connection; the object goes at the next client
    // notification (never inside its own).
    void DropUpstream()
    {
        if (!m_upstream)
            return;
        m_upstream->Close();
        // Parked, not destroyed: the call can come from this object's own OnConnect or OnClose,
        // which still has to return.
        m_dead.push_back(std::move(m_upstream));
    }
    void Next();
    void UpstreamConnected(bool ok);
    void UpstreamData();
    void UpstreamGone() { Finish(); }

protected:
    void OnReceive(int) override
    {
        m_dead.clear();
        char buf[4096];
        int n = Receive(buf, sizeof buf);
        if (n <= 0)
            return; // the close notification follows
        m_lastUsed = m_owner.Doc().GetClock().Now();
        m_in.Feed(std::string_view(buf, size_t(n)));
        if (m_in.Buffered() > kMaxBuffered) {
            Finish();
            return;
        }
        Next();
    }
    void OnSend(int) override { FlushClient(); }
    void OnClose(int) override
    {
        // A client that stopped sending still gets the answer it waits for.
        if (!m_busy || m_out.empty())
            Finish();
    }

private:
    void Answer(const std::string& msg)
    {
        m_out += dns::TcpFramer::Frame(msg);
        FlushClient();
    }
    void FlushClient()
    {
        // Send may take only part; the rest stays in m_out until OnSend. A hard error closes the
        // whole connection, so code after Answer must expect it closed.
        while (!m_out.empty()) {
            int n = Send(m_out.data(), int(m_out.size()));
            if (n < 0) {
                if (GetLastError() != kSockWouldBlock)
                    Finish();
                return;
            }
            m_out.erase(0, size_t(n));
        }
    }

    DnsRelay& m_owner;
    NetAddress m_clientAddr;
    SteadyTime m_lastUsed;
    dns::TcpFramer m_in;
    std::string m_out;
    bool m_busy = false; // a query is with the server
    // Kept until the reply: its ID checks the reply, and a failure answer is built from it.
    std::string m_query;
    dns::Question m_question;
    std::string m_displayName;
    bool m_audit = false, m_show = false;
    std::unique_ptr<DnsTcpUpstream> m_upstream;
    std::vector<std::unique_ptr<DnsTcpUpstream>> m_dead;
    std::shared_ptr<void> m_treeWait;
};

// False means a hard error only. A full socket buffer returns true with the remainder left in out
// for the next OnSend.
bool DnsTcpUpstream::Flush()
{
    while (!out.empty()) {
        int n = Send(out.data(), int(out.size()));
        if (n < 0)
            return GetLastError() == kSockWouldBlock;
        out.erase(0, size_t(n));
    }
    return true;
}

void DnsTcpUpstream::OnConnect(int err)
{
    connected = err == 0;
    m_owner.UpstreamConnected(connected);
}

void DnsTcpUpstream::OnReceive(int)
{
    char buf[4096];
    int n = Receive(buf, sizeof buf);
    if (n <= 0)
        return;
    in.Feed(std::string_view(buf, size_t(n)));
    m_owner.UpstreamData();
}

void DnsTcpUpstream::OnSend(int)
{
    if (!Flush())
        m_owner.UpstreamGone();
}

void DnsTcpUpstream::OnClose(int)
{
    m_owner.UpstreamGone();
}

// Does nothing while a query is busy, so it may be called after any event. Queries that are
// dropped or answered here keep the loop going; a relayed one leaves it.
void DnsTcpConnection::Next()
{
    while (!m_busy && IsOpen()) {
        if (m_owner.Doc().AccessTreeHeld()) {
            // Its queries are admitted through the access tree: they wait, in order.
            m_treeWait = m_owner.Doc().WhenAccessTreeFree([this] {
                // Cleared before Next, which may store a new wait if the tree is held again;
                // clearing afterwards would discard that one.
                m_treeWait.reset();
                Next();
            });
            return;
        }
        std::string query;
        dns::TcpFramer::Result r = m_in.Next(query);
        if (r == dns::TcpFramer::Result::NeedMore)
            return;
        // Only the length prefixes separate messages, so after a bad one the start of the next
        // cannot be found.
        if (r == dns::TcpFramer::Result::Bad) {
            Finish();
            return;
        }
        std::optional<dns::Question> q = dns::ParseQuestion(query);
        // Only the low byte of the class is compared: 0x8001 passes as Internet (1), 0x0003 does
        // not.
        if (!q || (q->qclass & 0xFF) != dns::kClassInternet)
            continue; // dropped, as over UDP
        EngineDoc& doc = m_owner.Doc();
        if (!doc.IsConnected() && (doc.Config().flags & kFlagDnsWhileOffline) == 0)
            continue;
        ClientRights rights;
        // Asked again for each query, so a change of rights also reaches a connection that is
        // already open.
        if (!m_owner.Admit(m_clientAddr, rights)) {
            Finish();
            return;
        }
        std::string host;
        int port = 0;
        m_owner.DnsTarget(m_clientAddr, host, port);
        if (host.empty() || port <= 0 || port > 65535) {
            m_owner.AuditNoTarget(rights, m_clientAddr, q->name);
            Answer(dns::ServerFailureAnswer(query));
            continue;
        }
        // The rights are local to this pass, so what the audit record needs is copied for when the
        // reply arrives.
        m_displayName = rights.DisplayName();
        if (m_displayName.empty())
            m_displayName = m_clientAddr.ToString();
        m_audit = (rights.AuditMask() & kProtoDns) != 0;
        m_show = (rights.ShowFlags() & 1) != 0;
        m_question = std::move(*q);
        m_query = std::move(query);
        m_busy = true;
        // The target is worked out per query; a connection to a server that no longer matches it
        // cannot be reused.
        if (m_upstream && (!m_upstream->IsOpen() || m_upstream->host != host || m_upstream->port != port))
            DropUpstream();
        if (m_upstream && m_upstream->connected) {
            m_upstream->out += dns::TcpFramer::Frame(m_query);
            if (!m_upstream->Flush())
                Finish();
            return;
        }
        m_upstream = std::make_unique<DnsTcpUpstream>(doc.GetReactor(), *this);
        m_upstream->host = host;
        m_upstream->port = port;
        m_upstream->out = dns::TcpFramer::Frame(m_query);
        if (!m_upstream->Create(0, Kind::Stream, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE)) {
            Finish();
            return;
        }
        // A host name is looked up off the engine thread by Connect; an IPv6
        // server (bare or in brackets) gets a socket of its family.
        std::optional<NetAddress> numeric = UdpTargetNames::Numeric(host);
        // True means connected at once, kSockWouldBlock that OnConnect will report later, and any
        // other error that the attempt failed.
        if (numeric ? m_upstream->ConnectAddress(*numeric, uint16_t(port)) : m_upstream->Connect(host, uint16_t(port))) {
            UpstreamConnected(true);
        } else if (m_upstream->GetLastError() != kSockWouldBlock) {
            // Handled here so that the loop goes on; UpstreamConnected(false) would call Next from
            // within Next.
            Answer(dns::ServerFailureAnswer(m_query));
            m_busy = false;
            DropUpstream();
            continue;
        }
        return;
    }
}

void DnsTcpConnection::UpstreamConnected(bool ok)
{
    if (!ok) {
        Answer(dns::ServerFailureAnswer(m_query));
        m_busy = false;
        DropUpstream();
        Next();
        return;
    }
    // Set here as well because a connection made at once arrives from Next without passing through
    // OnConnect.
    m_upstream->connected = true;
    m_upstream->SetNoDelay(true);
    if (!m_upstream->Flush())
        Finish();
}

void DnsTcpConnection::UpstreamData()
{
    std::string reply;
    dns::TcpFramer::Result r = m_upstream->in.Next(reply);
    if (r == dns::TcpFramer::Result::NeedMore) {
        if (m_upstream->in.Buffered() > kMaxBuffered)
            Finish();
        return;
    }
    std::optional<dns::Question> q;
    if (r == dns::TcpFramer::Result::Message)
        q = dns::ParseQuestion(reply);
    // The client's ID went out unchanged, and one query is out at a time, so a single comparison
    // of ID and question replaces a query table.
    if (!m_busy || !q || !dns::IsResponse(reply) || dns::MessageId(reply) != dns::MessageId(m_query) ||
        q->key != m_question.key) {
        Finish(); // a server that answers something else is not trusted further
        return;
    }
    // Must be cleared before Next, or queries already buffered in m_in would stay there.
    m_busy = false;
    m_lastUsed = m_owner.Doc().GetClock().Now();
    m_owner.Doc().RestartIdleTimer();
    if (m_audit)
        m_owner.AuditReply(m_displayName, m_show, m_question.name, reply);
    Answer(reply);
    Next();
}

DnsTcpRelay::DnsTcpRelay(DnsRelay& owner)
    : AsyncSocket(owner.Doc().GetReactor())
    , m_owner(owner)
{
}

// Defined here because destroying the list needs the complete DnsTcpConnection, which the header
// only declares.
DnsTcpRelay::~DnsTcpRelay() = default;

bool DnsTcpRelay::Open(uint16_t port)
{
    return CreateBothFamilies(port, Kind::Stream, FD_ACCEPT) && Listen(16);
}

void DnsTcpRelay::OnAccept(int)
{
    for (int i = 0; i < 16; ++i) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(Fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Closed connections count until Sweep erases them: with 64 entries, 10 of them finished,
        // a new client is still turned away.
        if (m_connections.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        std::optional<NetEndpoint> from = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), len);
        if (!from) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<DnsTcpConnection>(m_owner, from->address);
        // The descriptor belongs to this function until Attach succeeds, so a failure closes it
        // here.
        if (!c->Attach(fd, FD_READ | FD_WRITE | FD_CLOSE)) {
            ::close(fd);
            continue;
        }
        c->SetNoDelay(true);
        m_connections.push_back(std::move(c));
    }
}

void DnsTcpRelay::Sweep(SteadyTime now)
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        // Time runs from the client's last bytes or the last matched reply, whether or not a query
        // is busy: a server silent for 10 seconds also ends the connection.
        if (!(*it)->Done() && now - (*it)->LastUsed() >= kIdle)
            (*it)->Finish();
        if ((*it)->Done())
            it = m_connections.erase(it);
        else
            ++it;
    }
}

} // namespace vs
