#include "proxy/udp/ListenSocketUDP.h"

#include "usage/UsageTable.h"

#include "dns/DnsMessage.h"
#include "engine/EngineDoc.h"
#include "platform/StringTable.h"
#include "platform/net/Resolver.h"
#include "proxy/ProxyEngine.h"
#include "proxy/udp/DnsTcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <vector>

namespace vs {

namespace {

// Datagrams read per notification, so one busy port cannot starve the others.
constexpr int kReceiveBurst = 64;
// Datagrams are read whole: the largest a UDP datagram can be.
constexpr int kMaxDatagram = 65535;
// Held while a forwarded target's name resolves, per client.
constexpr size_t kMaxHeld = 8;
constexpr Millis kHostKeep{300000};
constexpr Millis kHostFailKeep{5000};
constexpr Millis kSweepPeriod{1000};

// A datagram socket created on port 0 is bound only by its first send; a
// relay needs its port at once (to announce it), so it binds now.
bool BindAnyPort(AsyncSocket& s)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    return ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Datagrams read with one system call: a busy relay otherwise spends a call
// per datagram and one more to learn that nothing is left.
class DatagramBatch {
public:
    static constexpr int kSlots = 16;
    DatagramBatch()
        : m_buf(size_t(kSlots) * kMaxDatagram)
    {
    }
    // How many were read (0 when none was waiting, or on an error).
    int Receive(int fd)
    {
        for (int i = 0; i < kSlots; ++i) {
            m_iov[i] = iovec{m_buf.data() + size_t(i) * kMaxDatagram, size_t(kMaxDatagram)};
            m_msgs[i] = mmsghdr{};
            m_msgs[i].msg_hdr.msg_name = &m_from[i];
            m_msgs[i].msg_hdr.msg_namelen = sizeof m_from[i];
            m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
            m_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, m_msgs, kSlots, MSG_DONTWAIT, nullptr);
        return n < 0 ? 0 : n;
    }
    std::string_view Data(int i) const
    {
        return std::string_view(m_buf.data() + size_t(i) * kMaxDatagram, m_msgs[i].msg_len);
    }
    uint32_t Addr(int i) const { return ntohl(m_from[i].sin_addr.s_addr); }
    uint16_t Port(int i) const { return ntohs(m_from[i].sin_port); }

private:
    std::vector<char> m_buf;
    mmsghdr m_msgs[kSlots];
    iovec m_iov[kSlots];
    sockaddr_in m_from[kSlots];
};

} // namespace

// Datagrams to send, gathered while received ones are handled and then sent
// with one system call per socket: on the engine loop at the end of its
// iteration, so the replies that came in on every upstream socket go to the
// clients together; otherwise when the batch is flushed. The bytes are kept in
// one reused buffer, so a relayed datagram costs no allocation here.
class SendBatch {
public:
    void Begin() { m_active = true; }
    // data with its first two bytes (the message ID) replaced by id.
    void Send(AsyncSocket& s, std::string_view data, uint16_t id, uint32_t addr, uint16_t port)
    {
        const size_t at = m_bytes.size();
        m_bytes.insert(m_bytes.end(), data.begin(), data.end());
        if (data.size() >= 2) {
            m_bytes[at] = char(id >> 8);
            m_bytes[at + 1] = char(id & 0xFF);
        }
        m_items.push_back(Item{s.Fd(), addr, port, at, data.size()});
        if (!m_active)
            Flush();
    }
    void Flush()
    {
        m_active = false;
        if (m_items.empty())
            return;
        // Grouped by socket in the order they were queued: a batch spans only
        // a few sockets, so a pass per socket costs less than a sort.
        constexpr size_t kMax = 64;
        mmsghdr msgs[kMax];
        iovec iov[kMax];
        sockaddr_in to[kMax];
        m_sent.assign(m_items.size(), false);
        for (size_t first = 0; first < m_items.size(); ++first) {
            if (m_sent[first])
                continue;
            const int fd = m_items[first].fd;
            for (size_t j = first; j < m_items.size();) {
                size_t n = 0;
                for (; j < m_items.size() && n < kMax; ++j) {
                    if (m_sent[j] || m_items[j].fd != fd)
                        continue;
                    m_sent[j] = true;
                    const Item& it = m_items[j];
                    to[n] = sockaddr_in{};
                    to[n].sin_family = AF_INET;
                    to[n].sin_addr.s_addr = htonl(it.addr);
                    to[n].sin_port = htons(it.port);
                    iov[n] = iovec{m_bytes.data() + it.offset, it.size};
                    msgs[n] = mmsghdr{};
                    msgs[n].msg_hdr.msg_name = &to[n];
                    msgs[n].msg_hdr.msg_namelen = sizeof to[n];
                    msgs[n].msg_hdr.msg_iov = &iov[n];
                    msgs[n].msg_hdr.msg_iovlen = 1;
                    ++n;
                }
                for (size_t sent = 0; sent < n;) {
                    int k = sendmmsg(fd, msgs + sent, unsigned(n - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (k <= 0)
                        break; // lost like any datagram; the client asks again
                    sent += size_t(k);
                }
            }
        }
        m_items.clear();
        m_bytes.clear();
        if (m_bytes.capacity() > kKeepBytes)
            std::vector<char>().swap(m_bytes); // a burst of large replies is not kept
    }

private:
    static constexpr size_t kKeepBytes = size_t(1) << 20;
    struct Item {
        int fd;
        uint32_t addr;
        uint16_t port;
        size_t offset;
        size_t size;
    };
    std::vector<Item> m_items;
    std::vector<char> m_bytes;
    std::vector<bool> m_sent;
    bool m_active = false;
};

namespace {

// One per engine thread; the handlers that use it never nest.
DatagramBatch& Batch()
{
    thread_local DatagramBatch batch;
    return batch;
}

} // namespace

UpstreamSocket::UpstreamSocket(Reactor& reactor, Handler onReadable)
    : AsyncSocket(reactor)
    , m_onReadable(std::move(onReadable))
{
}

bool UpstreamSocket::Open()
{
    // The kernel picks a random free ephemeral port.
    return Create(0, Kind::Datagram, FD_READ) && BindAnyPort(*this);
}

uint16_t UpstreamSocket::LocalPort() const
{
    uint32_t addr;
    uint16_t port = 0;
    GetSockName(&addr, &port);
    return port;
}

void UpstreamSocket::OnReceive(int)
{
    m_onReadable(*this);
}

ListenSocketUDP::ListenSocketUDP(ProxyEngine& engine, int protocolIndex, uint16_t type)
    : AsyncSocket(engine.Doc().GetReactor())
    , m_engine(engine)
    , m_doc(engine.Doc())
    , m_config(engine.Doc().Config())
    , m_protocolIndex(protocolIndex)
    , m_type(type)
    , m_out(std::make_unique<SendBatch>())
{
}

ListenSocketUDP::ListenSocketUDP(ProxyEngine& engine, uint16_t type, std::string targetHost, int targetPort)
    : AsyncSocket(engine.Doc().GetReactor())
    , m_engine(engine)
    , m_doc(engine.Doc())
    , m_config(engine.Doc().Config())
    , m_protocolIndex(255)
    , m_type(type)
    , m_fixedTargetHost(std::move(targetHost))
    , m_fixedTargetPort(targetPort)
    , m_out(std::make_unique<SendBatch>())
{
}

ListenSocketUDP::~ListenSocketUDP()
{
    *m_alive = false;
    if (m_iterationHook)
        m_doc.GetReactor().RemoveIterationEnd(m_iterationHook);
    if (m_sweepTimer)
        m_doc.GetReactor().CancelTimer(m_sweepTimer);
}

bool ListenSocketUDP::Open(uint16_t port)
{
    if (!Create(port, Kind::Datagram, FD_READ) || (port == 0 && !BindAnyPort(*this)))
        return false;
    GetSockName(&m_localAddr, nullptr);
    if (IsMedia()) {
        m_media = std::make_unique<UpstreamSocket>(m_doc.GetReactor(), [this](UpstreamSocket& s) { OnMediaReply(s); });
        if (!m_media->Open())
            return false;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_sweepTimer = m_doc.GetReactor().AddTimer(kSweepPeriod, kSweepPeriod, [this, alive] {
        if (auto a = alive.lock(); a && *a)
            Sweep();
    });
    if (IsDns())
        m_iterationHook = m_doc.GetReactor().AddIterationEnd([this] { EndOfIteration(); });
    if (IsDns() && port != 0) {
        // Clients retry over TCP after a truncated answer; without the TCP
        // port the UDP relay still runs.
        auto tcp = std::make_unique<DnsTcpRelay>(*this);
        if (tcp->Open(Port()))
            m_tcp = std::move(tcp);
    }
    return true;
}

void ListenSocketUDP::SetFixedTarget(std::string host, int port)
{
    m_fixedTargetHost = std::move(host);
    m_fixedTargetPort = port;
}

uint16_t ListenSocketUDP::Port() const
{
    uint32_t addr;
    uint16_t port = 0;
    GetSockName(&addr, &port);
    return port;
}

uint16_t ListenSocketUDP::UpstreamPort() const
{
    return m_media ? m_media->LocalPort() : 0;
}

const ProtocolRecord* ListenSocketUDP::Record() const
{
    if (m_protocolIndex < 0 || m_protocolIndex >= kProtocolCount)
        return nullptr;
    return &m_config.protocols[m_protocolIndex];
}

std::string ListenSocketUDP::ClientText(uint32_t addr) const
{
    return AddressToText(addr);
}

void ListenSocketUDP::OnReceive(int)
{
    // Client datagrams are admitted through the access tree: while a question
    // about it is on screen they wait in the socket, in order. Replies to the
    // queries already sent come on the upstream sockets and go on.
    if (!IsMedia() && m_doc.AccessTreeHeld()) {
        AsyncSelect(SelectedEvents() & ~FD_READ);
        m_treeWait = m_doc.WhenAccessTreeFree([this] {
            m_treeWait.reset();
            if (IsOpen())
                AsyncSelect(SelectedEvents() | FD_READ);
        });
        return;
    }
    DatagramBatch& batch = Batch();
    for (int round = 0; round < kReceiveBurst / DatagramBatch::kSlots && IsOpen(); ++round) {
        int n = batch.Receive(Fd());
        m_out->Begin();
        m_admitted.valid = false; // admission is looked up afresh for every batch
        for (int i = 0; i < n && IsOpen(); ++i)
            if (!batch.Data(i).empty()) // an empty datagram carries nothing to relay
                HandleDatagram(batch.Data(i), batch.Addr(i), batch.Port(i));
        EndBatch();
        if (n < DatagramBatch::kSlots)
            return; // nothing more was waiting
    }
}

bool ListenSocketUDP::Admit(uint32_t clientAddr, ClientRights& rights, uint32_t* matched)
{
    const bool inIntranet = AddressInRange(clientAddr, m_config.intranetFirst, m_config.intranetLast);
    int found = m_doc.FindClientByAddress(clientAddr, rights);
    if (matched)
        *matched = clientAddr;
    if (found <= 0) {
        if (inIntranet)
            return false;
        found = m_doc.FindClientByAddress(0, rights); // the entry for everyone else, 0.0.0.0
        if (found <= 0)
            return false;
        if (matched)
            *matched = 0;
    }
    if ((rights.AllowedMask() & (m_type & kProtoAll)) == 0)
        return false;
    return m_doc.ConnectProvider(false, false);
}

void ListenSocketUDP::DnsTarget(uint32_t clientAddr, std::string& host, int& port) const
{
    const ProtocolRecord* rec = Record();
    host = m_config.dnsServer;
    port = rec ? int(rec->serverPort) : 53;
    if (!rec)
        return;
    const bool inIntranet = AddressInRange(clientAddr, m_config.intranetFirst, m_config.intranetLast);
    ForwardingRecord fwd{};
    if (FindForwarding(clientAddr, m_localAddr, kProtoUdp, uint8_t(inIntranet ? 1 : 0), rec->listenPort,
                       m_config.forwarding, &fwd)) {
        host = fwd.targetHost;
        port = int(fwd.targetPort);
    }
}

void ListenSocketUDP::HandleDatagram(std::string_view data, uint32_t addr, uint16_t port)
{
    if (IsMedia()) {
        // Media datagrams go on without identification.
        if (!m_doc.ConnectProvider(false, false))
            return;
        RelayMedia(data, addr, port);
        return;
    }
    std::optional<dns::Question> q;
    if (IsDns()) {
        q = dns::ParseQuestion(data);
        if (!q || (q->qclass & 0xFF) != dns::kClassInternet)
            return;
        if (!m_doc.IsConnected() && (m_config.flags & kFlagDnsWhileOffline) == 0)
            return;
    }
    // Datagrams of one batch arrived together: a client's admission is
    // looked up once for all of its datagrams in it.
    if (!m_admitted.valid || m_admitted.addr != addr) {
        m_admitted.valid = true;
        m_admitted.addr = addr;
        uint32_t matched = addr;
        m_admitted.ok = Admit(addr, m_admitted.rights, &matched);
        if (m_admitted.ok && IsDns())
            DnsTarget(addr, m_admitted.dnsHost, m_admitted.dnsPort);
        if (m_admitted.ok && IsDns())
            m_admitted.usageKey = m_engine.UsageKeyFor(matched, m_admitted.rights, "dns");
    }
    if (!m_admitted.ok)
        return;
    const ClientRights& rights = m_admitted.rights;
    if (IsDns()) {
        UsageMeter& usage = m_engine.Usage();
        m_engine.Count().dnsQueries++;
        usage.Session(m_admitted.usageKey); // a query is a session
        usage.FromClient(m_admitted.usageKey, data.size());
        RelayDns(data, std::move(*q), addr, port, rights, m_admitted.dnsHost, m_admitted.dnsPort);
        return;
    }
    const ProtocolRecord* rec = Record();
    if (!rec)
        return;
    const bool inIntranet = AddressInRange(addr, m_config.intranetFirst, m_config.intranetLast);
    ForwardingRecord fwd{};
    if (!FindForwarding(addr, m_localAddr, kProtoUdp, uint8_t(inIntranet ? 1 : 0), rec->listenPort,
                        m_config.forwarding, &fwd))
        return; // a forwarded port without a record for this client has nowhere to go
    RelayForwarded(data, addr, port, fwd.targetHost, int(fwd.targetPort));
}

void ListenSocketUDP::AuditNoTarget(const ClientRights& rights, uint32_t clientAddr, const std::string& name)
{
    std::string display = rights.DisplayName();
    if (display.empty())
        display = ClientText(clientAddr);
    m_doc.WriteAuditRecord((rights.ShowFlags() & 1) != 0,
                           FormatString(1251, display.c_str(), 53, "dns", name.c_str()));
}

void ListenSocketUDP::AuditReply(const std::string& displayName, bool show, const std::string& name,
                                 std::string_view reply)
{
    const int rcode = dns::ResponseCode(reply);
    const std::string answer = dns::AnswerText(reply);
    m_doc.WriteAuditRecord(show, AuditFields{rcode == 0 ? "Web" : "Sys", displayName, 53, "dns", name, answer});
}

bool ListenSocketUDP::AnswerWpad(std::string_view data, const dns::Question& q, uint32_t addr, uint16_t port,
                                 const ClientRights& rights)
{
    const std::string domain = m_config.wpadDomain;
    if (domain.empty() || (q.type != dns::kTypeA && q.type != dns::kTypeAAAA) ||
        !AddressInRange(addr, m_config.intranetFirst, m_config.intranetLast))
        return false;
    const std::string want = "wpad." + domain;
    if (q.name.size() != want.size() || strncasecmp(q.name.c_str(), want.c_str(), want.size()) != 0)
        return false;
    // The address the client reaches us by: the source the kernel picks
    // towards it (a connected datagram socket sends nothing).
    uint32_t local = 0;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(addr);
        to.sin_port = htons(port ? port : 53);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0)
            local = ntohl(me.sin_addr.s_addr);
        ::close(fd);
    }
    if (local == 0)
        return false; // no route back: the ordinary relay answers
    std::string rdata;
    if (q.type == dns::kTypeA)
        rdata = {char(local >> 24), char(local >> 16), char(local >> 8), char(local)};
    std::string answer = dns::LocalAnswer(data, q, rdata, 300);
    if (rights.AuditMask() & kProtoDns) {
        std::string display = rights.DisplayName();
        AuditReply(display.empty() ? ClientText(addr) : display, (rights.ShowFlags() & 1) != 0, q.name, answer);
    }
    m_engine.Usage().ToClient(m_admitted.usageKey, answer.size());
    SendToAddress(answer.data(), int(answer.size()), addr, port);
    return true;
}

void ListenSocketUDP::RelayDns(std::string_view data, dns::Question question, uint32_t addr, uint16_t port,
                               const ClientRights& rights, const std::string& host, int targetPort)
{
    dns::Question* q = &question;
    if (AnswerWpad(data, *q, addr, port, rights))
        return;
    if (host.empty() || targetPort <= 0 || targetPort > 65535) {
        AuditNoTarget(rights, addr, q->name);
        m_engine.Count().dnsFailures++;
        std::string answer = dns::ServerFailureAnswer(data);
        SendToAddress(answer.data(), int(answer.size()), addr, port);
        return;
    }
    DnsQuery query;
    query.upstreamId = m_queries.FreshId();
    query.clientId = dns::MessageId(data);
    query.questionKey = std::move(q->key);
    query.questionName = std::move(q->name);
    query.clientAddr = addr;
    query.clientPort = port;
    query.serverHost = host;
    query.serverPort = uint16_t(targetPort);
    query.displayName = rights.DisplayName();
    if (query.displayName.empty())
        query.displayName = ClientText(addr);
    query.audit = (rights.AuditMask() & kProtoDns) != 0;
    query.show = (rights.ShowFlags() & 1) != 0;
    query.usageKey = m_admitted.usageKey;

    uint32_t serverAddr = 0;
    Lookup lookup = TargetAddress(host, &serverAddr, [this, host](bool ok, uint32_t a) {
        for (DnsQuery& w : m_queries.TakeWaiting(host)) {
            std::string d = std::move(w.datagram);
            w.waiting = false;
            if (ok) {
                SendQuery(std::move(w), d, a);
            } else {
                dns::SetMessageId(d, w.clientId);
                m_engine.Count().dnsFailures++;
                std::string answer = dns::ServerFailureAnswer(d);
                SendToAddress(answer.data(), int(answer.size()), w.clientAddr, w.clientPort);
            }
        }
    });
    if (lookup == Lookup::Known) {
        SendQuery(std::move(query), data, serverAddr);
        return;
    }
    if (lookup == Lookup::Failed) {
        // The server's name does not resolve: the client hears so at once.
        m_engine.Count().dnsFailures++;
        std::string answer = dns::ServerFailureAnswer(data);
        SendToAddress(answer.data(), int(answer.size()), addr, port);
        return;
    }
    query.waiting = true;
    query.datagram.assign(data);
    dns::SetMessageId(query.datagram, query.upstreamId);
    Release(m_queries.Add(std::move(query), m_doc.GetClock().Now()));
}

UpstreamSocket* ListenSocketUDP::PoolSocket()
{
    if (m_pool.size() < kPoolSize) {
        auto s = std::make_unique<UpstreamSocket>(m_doc.GetReactor(), [this](UpstreamSocket& u) { OnDnsReply(u); });
        if (s->Open())
            m_pool.push_back(std::move(s));
        if (m_pool.empty())
            return nullptr;
    }
    size_t i = m_pool.size() == 1 ? 0 : size_t(RandomId16()) % m_pool.size();
    UpstreamSocket* s = m_pool[i].get();
    if (++s->uses >= kQueriesPerSocket) {
        // Replies to what it carried still come in on it until they are all
        // in or expire; then it is closed (ReapRetired, Sweep).
        s->retired = true;
        s->retiredAt = m_doc.GetClock().Now();
        m_retired.push_back(std::move(m_pool[i]));
        m_pool.erase(m_pool.begin() + long(i));
    }
    return s;
}

void ListenSocketUDP::SendQuery(DnsQuery q, std::string_view datagram, uint32_t serverAddr)
{
    UpstreamSocket* s = PoolSocket();
    if (!s)
        return;
    q.socket = s;
    q.serverAddr = serverAddr;
    ++s->outstanding;
    m_out->Send(*s, datagram, q.upstreamId, serverAddr, q.serverPort);
    Release(m_queries.Add(std::move(q), m_doc.GetClock().Now()));
}

void ListenSocketUDP::Release(const std::optional<DnsQuery>& q)
{
    if (!q || !q->socket)
        return;
    // The table holds entries only of sockets in m_pool or m_retired.
    auto* s = static_cast<UpstreamSocket*>(const_cast<void*>(q->socket));
    if (s->outstanding > 0 && --s->outstanding == 0 && s->retired)
        m_drained = true;
}

void ListenSocketUDP::EndBatch()
{
    // Within a loop iteration the end-of-iteration hook sends the batch.
    if (!m_iterationHook || !m_doc.GetReactor().InIteration())
        m_out->Flush();
}

void ListenSocketUDP::EndOfIteration()
{
    m_out->Flush();
    ReapRetired();
}

void ListenSocketUDP::ReapRetired()
{
    if (!m_drained)
        return;
    m_drained = false;
    // A retired socket whose queries are all answered can receive nothing we
    // would take: its port closes now rather than when its queries would expire.
    m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                   [](const std::unique_ptr<UpstreamSocket>& s) { return s->outstanding == 0; }),
                    m_retired.end());
}

void ListenSocketUDP::OnDnsReply(UpstreamSocket& s)
{
    DatagramBatch& batch = Batch();
    for (int round = 0; round < kReceiveBurst / DatagramBatch::kSlots && s.IsOpen(); ++round) {
        int n = batch.Receive(s.Fd());
        m_out->Begin();
        for (int i = 0; i < n; ++i)
            DnsReply(s, batch.Data(i), batch.Addr(i), batch.Port(i));
        EndBatch();
        if (n < DatagramBatch::kSlots)
            return;
    }
}

void ListenSocketUDP::DnsReply(UpstreamSocket& s, std::string_view reply, uint32_t from, uint16_t fromPort)
{
    if (reply.size() < dns::kHeaderSize || !dns::IsResponse(reply))
        return;
    std::optional<DnsQuery> query = m_queries.TakeReply(reply, &s, from, fromPort);
    if (!query)
        return; // not an answer to anything we asked: forged, late or stray
    Release(query);
    if (query->audit)
        AuditReply(query->displayName, query->show, query->questionName, reply);
    if (query->usageKey != UsageMeter::kNoKey)
        m_engine.Usage().ToClient(query->usageKey, reply.size());
    if (dns::ResponseCode(reply) != 0)
        m_engine.Count().dnsFailures++;
    m_out->Send(*this, reply, query->clientId, query->clientAddr, query->clientPort);
}

void ListenSocketUDP::RelayForwarded(std::string_view data, uint32_t addr, uint16_t port, const std::string& host,
                                     int targetPort)
{
    if (host.empty() || targetPort <= 0 || targetPort > 65535)
        return;
    const SteadyTime now = m_doc.GetClock().Now();
    std::unique_ptr<UpstreamSocket>* found = m_clients.Find(addr, port, now);
    UpstreamSocket* s = found ? found->get() : nullptr;
    if (s && (s->targetHost != host || s->targetPort != targetPort))
        s = nullptr; // the forwarding changed: a new mapping below replaces it
    if (!s) {
        auto fresh = std::make_unique<UpstreamSocket>(m_doc.GetReactor(),
                                                       [this](UpstreamSocket& u) { OnForwardedReply(u); });
        if (!fresh->Open())
            return;
        fresh->clientAddr = addr;
        fresh->clientPort = port;
        fresh->targetHost = host;
        fresh->targetPort = uint16_t(targetPort);
        s = fresh.get();
        if (found) {
            *found = std::move(fresh);
        } else {
            m_clients.Add(addr, port, std::move(fresh), now, nullptr);
        }
        uint32_t a = 0;
        if (TargetAddress(host, &a, [this, addr, port, host](bool ok, uint32_t resolved) {
                std::unique_ptr<UpstreamSocket>* m = m_clients.Find(addr, port, m_doc.GetClock().Now());
                if (!m || (*m)->targetHost != host || (*m)->targetKnown)
                    return;
                UpstreamSocket& u = **m;
                std::vector<std::string> held;
                held.swap(u.held);
                if (!ok)
                    return;
                u.targetAddr = resolved;
                u.targetKnown = true;
                for (const std::string& d : held)
                    u.SendToAddress(d.data(), int(d.size()), u.targetAddr, u.targetPort);
            }) == Lookup::Known) {
            s->targetAddr = a;
            s->targetKnown = true;
        }
    }
    if (!s->targetKnown) {
        if (s->held.size() < kMaxHeld)
            s->held.emplace_back(data);
        return;
    }
    s->SendToAddress(data.data(), int(data.size()), s->targetAddr, s->targetPort);
}

void ListenSocketUDP::OnForwardedReply(UpstreamSocket& s)
{
    char* buf = m_engine.ReadBuffer();
    for (int i = 0; i < kReceiveBurst && s.IsOpen(); ++i) {
        uint32_t from = 0;
        uint16_t fromPort = 0;
        int n = s.ReceiveFrom(buf, kMaxDatagram, &from, &fromPort);
        if (n < 0)
            return;
        if (!s.targetKnown || from != s.targetAddr || fromPort != s.targetPort)
            continue;
        m_clients.Find(s.clientAddr, s.clientPort, m_doc.GetClock().Now()); // keeps the mapping alive
        m_doc.RestartIdleTimer();
        SendToAddress(buf, n, s.clientAddr, s.clientPort);
    }
}

void ListenSocketUDP::RelayMedia(std::string_view data, uint32_t addr, uint16_t port)
{
    if (!m_media || m_fixedTargetHost.empty() || m_fixedTargetPort <= 0 || m_fixedTargetPort > 65535)
        return;
    if (m_mediaRestricted && (m_mediaOnlyFrom == 0 || addr != m_mediaOnlyFrom))
        return; // not the peer the relay was opened for
    m_mediaClientAddr = addr;
    m_mediaClientPort = port;
    m_mediaHasClient = true;
    uint32_t a = 0;
    if (TargetAddress(m_fixedTargetHost, &a, [](bool, uint32_t) {}) != Lookup::Known)
        return; // dropped until the name is known, like a datagram lost on the way
    m_media->targetAddr = a;
    m_media->targetPort = uint16_t(m_fixedTargetPort);
    m_media->targetKnown = true;
    m_media->SendToAddress(data.data(), int(data.size()), a, uint16_t(m_fixedTargetPort));
}

void ListenSocketUDP::OnMediaReply(UpstreamSocket& s)
{
    char* buf = m_engine.ReadBuffer();
    for (int i = 0; i < kReceiveBurst && s.IsOpen(); ++i) {
        uint32_t from = 0;
        uint16_t fromPort = 0;
        int n = s.ReceiveFrom(buf, kMaxDatagram, &from, &fromPort);
        if (n < 0)
            return;
        if (!m_mediaHasClient || !s.targetKnown || from != s.targetAddr || fromPort != s.targetPort)
            continue;
        SendToAddress(buf, n, m_mediaClientAddr, m_mediaClientPort);
    }
}

ListenSocketUDP::Lookup ListenSocketUDP::TargetAddress(const std::string& host, uint32_t* addr,
                                                       std::function<void(bool ok, uint32_t addr)> done)
{
    if (ParseDottedAddress(host, addr))
        return Lookup::Known;
    const SteadyTime now = m_doc.GetClock().Now();
    HostEntry& e = m_hosts[host];
    if (!e.resolving && now < e.until) {
        *addr = e.addr;
        return e.ok ? Lookup::Known : Lookup::Failed;
    }
    e.waiters.push_back(std::move(done));
    if (e.resolving)
        return Lookup::Pending;
    e.resolving = true;
    std::weak_ptr<bool> alive = m_alive;
    Resolver::Resolve(m_doc.GetReactor(), host, [this, alive, host](int err, uint32_t a) {
        auto live = alive.lock();
        if (!live || !*live)
            return;
        HostEntry& entry = m_hosts[host];
        entry.resolving = false;
        entry.ok = err == 0;
        entry.addr = a;
        entry.until = m_doc.GetClock().Now() + (entry.ok ? kHostKeep : kHostFailKeep);
        std::vector<std::function<void(bool, uint32_t)>> waiters;
        waiters.swap(entry.waiters);
        for (auto& w : waiters)
            w(entry.ok, a);
    });
    return Lookup::Pending;
}

void ListenSocketUDP::Sweep()
{
    m_out->Flush(); // nothing waits to go from a socket closed below
    const SteadyTime now = m_doc.GetClock().Now();
    for (const DnsQuery& q : m_queries.Expire(now))
        Release(q);
    ReapRetired();
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if (now - (*it)->retiredAt >= DnsQueryTable::kLifetime) {
            m_queries.ForgetSocket(it->get());
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
    m_clients.Expire(now, kClientIdle);
    if (m_tcp)
        m_tcp->Sweep(now);
}

} // namespace vs
