/*
 * Relays DNS queries from one UDP listener to a configured server and returns the replies under
 * the client's own ID. OnQueries reads batches, HandleQuery admits the client and picks its
 * server, and RelayQuery answers locally, fails, parks the query until the server's name resolves,
 * or sends it through SendQuery. OnReplies matches incoming datagrams against m_queries and passes
 * them to the client. Outgoing datagrams gather in m_out and must be flushed before a socket they
 * use is closed. Upstream sockets count their open queries, so a retired one can close once it has
 * drained.
 */
#include "proxy/udp/DnsRelay.h"

#include "usage/UsageTable.h"

#include "dns/DnsMessage.h"
#include "engine/EngineDoc.h"
#include "platform/StringTable.h"
#include "proxy/ProxyEngine.h"
#include "proxy/udp/DnsTcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vs {

namespace {
// Datagrams read per notification, so one busy port cannot starve the others.
constexpr int kReceiveBurst = 64;
constexpr Millis kSweepPeriod{1000};

// Picks the pool in m_pool: 0 for IPv4 servers, 1 for IPv6, as a socket is opened for one family.
int FamilyIndex(const NetAddress& a)
{
    return a.IsV4() ? 0 : 1;
}
} // namespace

// An upstream socket of a pool, with the pool's bookkeeping.
struct DnsRelay::Upstream : UdpListener {
    using UdpListener::UdpListener;
    uint32_t uses = 0;
    // Raised in SendQuery and lowered in Release, so a query leaving the table has to pass through
    // Release to keep the count right.
    uint32_t outstanding = 0; // queries sent from it and still in the table
    bool retired = false;
    SteadyTime retiredAt{};
};

DnsRelay::DnsRelay(ProxyEngine& engine, int protocolIndex, uint16_t type)
    : m_engine(engine)
    , m_doc(engine.Doc())
    , m_config(engine.Doc().Config())
    , m_protocolIndex(protocolIndex)
    , m_type(type)
    , m_socket(engine.Doc().GetReactor(), [this](UdpListener&) { OnQueries(); })
    , m_names(engine.Doc())
{
}

DnsRelay::~DnsRelay()
{
    *m_alive = false;
    // The hook and the timer both call into this object, so they are taken off the reactor before
    // it goes.
    if (m_iterationHook)
        m_doc.GetReactor().RemoveIterationEnd(m_iterationHook);
    if (m_sweepTimer)
        m_doc.GetReactor().CancelTimer(m_sweepTimer);
}

bool DnsRelay::Open(uint16_t port)
{
    if (!m_socket.OpenListening(port))
        return false;
    // Kept for DnsTarget, which looks up forwardings by the listener's address.
    m_localAddr = m_socket.LocalAddress();
    std::weak_ptr<bool> alive = m_alive;
    m_sweepTimer = m_doc.GetReactor().AddTimer(kSweepPeriod, kSweepPeriod, [this, alive] {
        if (auto a = alive.lock(); a && *a)
            Sweep();
    });
    m_iterationHook = m_doc.GetReactor().AddIterationEnd([this] { EndOfIteration(); });
    if (port != 0) {
        // Clients retry over TCP after a truncated answer; without the TCP
        // port the UDP relay still runs.
        auto tcp = std::make_unique<DnsTcpRelay>(*this);
        // A TCP relay that cannot open is dropped and m_tcp stays null, which Sweep checks for.
        if (tcp->Open(Port()))
            m_tcp = std::move(tcp);
    }
    return true;
}

// Null for an index outside the protocol table; DnsTarget then falls back to port 53 and skips
// forwardings.
const ProtocolRecord* DnsRelay::Record() const
{
    if (m_protocolIndex < 0 || m_protocolIndex >= kProtocolCount)
        return nullptr;
    return &m_config.protocols[m_protocolIndex];
}

void DnsRelay::OnQueries()
{
    // Replies to what was already sent come on the upstream sockets and go on.
    if (WaitForAccessTree(m_doc, m_socket, m_treeWait))
        return;
    DatagramBatch& batch = EngineDatagramBatch();
    // The burst is counted in whole batches, and a socket closed while a query is handled ends
    // both loops.
    for (int round = 0; round < kReceiveBurst / DatagramBatch::kSlots && m_socket.IsOpen(); ++round) {
        int n = batch.Receive(m_socket);
        m_out.Begin();
        m_admitted.valid = false; // admission is looked up afresh for every batch
        for (int i = 0; i < n && m_socket.IsOpen(); ++i)
            if (!batch.Data(i).empty()) // an empty datagram carries nothing to relay
                HandleQuery(batch.Data(i), batch.From(i), batch.To(i));
        EndBatch();
        if (n < DatagramBatch::kSlots)
            return; // nothing more was waiting
    }
}

bool DnsRelay::Admit(const NetAddress& client, ClientRights& rights, NetAddress* matched)
{
    return AdmitUdpClient(m_doc, client, m_type, rights, matched);
}

// Settles the server in rising priority: the record's port or 53, then the configured server
// setting, which may bring its own port, and last a UDP forwarding that matches this client, which
// replaces both host and port.
void DnsRelay::DnsTarget(const NetAddress& client, std::string& host, int& port) const
{
    const ProtocolRecord* rec = Record();
    port = rec ? int(rec->serverPort) : 53;
    const std::string setting = m_config.dnsServer;
    if (!SplitServerSetting(setting, host, port))
        host = setting; // a broken setting fails its lookup, as any unknown name
    if (!rec)
        return;
    ForwardingRecord fwd{};
    if (FindUdpForwarding(m_config, client, m_localAddr, rec->listenPort, &fwd)) {
        host = fwd.targetHost;
        port = int(fwd.targetPort);
    }
}

void DnsRelay::HandleQuery(std::string_view data, const NetEndpoint& from, const std::optional<NetAddress>& arrival)
{
    std::optional<dns::Question> q = dns::ParseQuestion(data);
    // Only the low byte of the class is compared, so 0x8001 passes like 0x0001. Datagrams that do
    // not parse are dropped without an answer.
    if (!q || (q->qclass & 0xFF) != dns::kClassInternet)
        return;
    // While offline, queries are dropped silently unless the configuration lets DNS through.
    if (!m_doc.IsConnected() && (m_config.flags & kFlagDnsWhileOffline) == 0)
        return;
    // Datagrams of one batch arrived together: a client's admission is
    // looked up once for all of its datagrams in it.
    if (!m_admitted.valid || m_admitted.addr != from.address) {
        m_admitted.valid = true;
        m_admitted.addr = from.address;
        NetAddress matched = from.address;
        // A refusal is remembered as well: further datagrams from the same address in this batch
        // are dropped without another lookup.
        m_admitted.ok = Admit(from.address, m_admitted.rights, &matched);
        if (m_admitted.ok) {
            DnsTarget(from.address, m_admitted.dnsHost, m_admitted.dnsPort);
            std::optional<NetAddress> by; // none: the entry for everyone else
            if (matched != NetAddress::FromV4(0))
                by = matched;
            m_admitted.usageKey = m_engine.UsageKeyFor(by, m_admitted.rights, "dns");
        }
    }
    if (!m_admitted.ok)
        return;
    UsageMeter& usage = m_engine.Usage();
    m_engine.Count().dnsQueries++;
    usage.Session(m_admitted.usageKey); // a query is a session
    usage.FromClient(m_admitted.usageKey, data.size());
    // The question is moved along, while the rights and target are passed from m_admitted, which
    // holds until another client's datagram or the next batch.
    RelayQuery(data, std::move(*q), from, arrival, m_admitted.rights, m_admitted.dnsHost, m_admitted.dnsPort);
}

void DnsRelay::AuditNoTarget(const ClientRights& rights, const NetAddress& client, const std::string& name)
{
    std::string display = rights.DisplayName();
    if (display.empty())
        display = client.ToString();
    m_doc.WriteAuditRecord((rights.ShowFlags() & 1) != 0,
                           FormatString(1251, display.c_str(), 53, "dns", name.c_str()));
}

void DnsRelay::AuditReply(const std::string& displayName, bool show, const std::string& name, std::string_view reply)
{
    const int rcode = dns::ResponseCode(reply);
    const std::string answer = dns::AnswerText(reply);
    m_doc.WriteAuditRecord(show, AuditFields{rcode == 0 ? "Web" : "Sys", displayName, 53, "dns", name, answer});
}

// Answers "wpad.<domain>" itself for intranet clients with the gateway's own address. False means
// nothing was sent and the query should take the ordinary way.
bool DnsRelay::AnswerWpad(std::string_view data, const dns::Question& q, const NetEndpoint& client,
                          const std::optional<NetAddress>& arrival, const ClientRights& rights)
{
    const std::string domain = m_config.wpadDomain;
    if (domain.empty() || (q.type != dns::kTypeA && q.type != dns::kTypeAAAA) || !UdpInIntranet(m_config, client.address))
        return false;
    const std::string want = "wpad." + domain;
    // Equal lengths plus a comparison without case make this a whole-name match:
    // "WPAD.example.org" fits, "wpad.example.org.uk" does not.
    if (q.name.size() != want.size() || strncasecmp(q.name.c_str(), want.c_str(), want.size()) != 0)
        return false;
    // The address the client reaches us by: the source the kernel picks
    // towards it (a connected datagram socket sends nothing).
    uint32_t local = 0;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(client.address.V4());
        to.sin_port = htons(client.port ? client.port : 53);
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
        AuditReply(display.empty() ? client.address.ToString() : display, (rights.ShowFlags() & 1) != 0, q.name,
                   answer);
    }
    m_engine.Usage().ToClient(m_admitted.usageKey, answer.size());
    m_socket.SendDatagram(answer, client, arrival);
    return true;
}

// The answer is built from the query as given, so data must carry the client's ID and not the
// upstream one.
void DnsRelay::Fail(std::string_view data, const NetEndpoint& client, const std::optional<NetAddress>& arrival)
{
    m_engine.Count().dnsFailures++;
    m_socket.SendDatagram(dns::ServerFailureAnswer(data), client, arrival);
}

void DnsRelay::RelayQuery(std::string_view data, dns::Question question, const NetEndpoint& client,
                          const std::optional<NetAddress>& arrival, const ClientRights& rights,
                          const std::string& host, int targetPort)
{
    dns::Question* q = &question;
    if (AnswerWpad(data, *q, client, arrival, rights))
        return;
    // Without a usable host and port nothing can be sent, so the client gets a failure at once and
    // the audit notes the name it asked for.
    if (host.empty() || targetPort <= 0 || targetPort > 65535) {
        AuditNoTarget(rights, client.address, q->name);
        Fail(data, client, arrival);
        return;
    }
    DnsQuery query;
    query.upstreamId = m_queries.FreshId();
    query.clientId = dns::MessageId(data);
    // Key and name are moved out only now, after the local answer and the audit above have read
    // them.
    query.questionKey = std::move(q->key);
    query.questionName = std::move(q->name);
    query.client = client;
    query.arrival = arrival;
    query.serverHost = host;
    // Only the port is known yet; SendQuery fills in the address.
    query.server.port = uint16_t(targetPort);
    query.displayName = rights.DisplayName();
    if (query.displayName.empty())
        query.displayName = client.address.ToString();
    query.audit = (rights.AuditMask() & kProtoDns) != 0;
    query.show = (rights.ShowFlags() & 1) != 0;
    query.usageKey = m_admitted.usageKey;

    NetAddress serverAddr;
    // The callback serves every query parked for this host, not just the one that started the
    // lookup. It finds them through the table because the local query will have been moved away by
    // then.
    UdpTargetNames::Lookup lookup = m_names.Find(host, &serverAddr, [this, host](bool ok, const NetAddress& a) {
        for (DnsQuery& w : m_queries.TakeWaiting(host)) {
            // The bytes are taken out first, since w is moved into SendQuery while the datagram is
            // still being read.
            std::string d = std::move(w.datagram);
            w.waiting = false;
            if (ok) {
                SendQuery(std::move(w), d, a);
            } else {
                // The parked datagram carries the upstream ID, so the client's own goes back in
                // before the failure answer is made from it.
                dns::SetMessageId(d, w.clientId);
                Fail(d, w.client, w.arrival);
            }
        }
    });
    if (lookup == UdpTargetNames::Lookup::Known) {
        // The datagram still has the client's ID here; the upstream ID is handed to the batch
        // separately when SendQuery queues it.
        SendQuery(std::move(query), data, serverAddr);
        return;
    }
    if (lookup == UdpTargetNames::Lookup::Failed) {
        Fail(data, client, arrival); // the server's name does not resolve: the client hears so at once
        return;
    }
    query.waiting = true;
    query.datagram.assign(data);
    dns::SetMessageId(query.datagram, query.upstreamId);
    // A full table may push out its oldest query, whose socket must then count one less. A query
    // dropped while waiting has no socket and Release ignores it.
    Release(m_queries.Add(std::move(query), m_doc.GetClock().Now()));
}

DnsRelay::Upstream* DnsRelay::PoolSocket(const NetAddress& server)
{
    const int family = FamilyIndex(server);
    std::vector<std::unique_ptr<Upstream>>& pool = m_pool[family];
    // The pool grows by at most one socket a call. If opening fails, the sockets already there
    // carry on, and only an empty pool gives null.
    if (pool.size() < kPoolSize) {
        auto s = std::make_unique<Upstream>(m_doc.GetReactor(), [this](UdpListener& u) {
            OnReplies(static_cast<Upstream&>(u));
        });
        if (s->OpenUpstream(family == 0 ? AF_INET : AF_INET6))
            pool.push_back(std::move(s));
        if (pool.empty())
            return nullptr;
    }
    // A random pick varies the source port from query to query along with the ID.
    size_t i = pool.size() == 1 ? 0 : size_t(RandomId16()) % pool.size();
    Upstream* s = pool[i].get();
    if (++s->uses >= kQueriesPerSocket) {
        // Replies to what it carried still come in on it until they are all
        // in or expire; then it is closed (ReapRetired, Sweep).
        s->retired = true;
        s->retiredAt = m_doc.GetClock().Now();
        // Moving the owner leaves the object where it is, so s stays valid and still carries this
        // last query.
        m_retired.push_back(std::move(pool[i]));
        pool.erase(pool.begin() + long(i));
    }
    return s;
}

void DnsRelay::SendQuery(DnsQuery q, std::string_view datagram, const NetAddress& server)
{
    Upstream* s = PoolSocket(server);
    if (!s)
        return;
    // Socket and server address must be set before the query is stored, because TakeReply accepts
    // a reply only if both agree.
    q.socket = s;
    q.server.address = server;
    // Counted before Add, so that Release balances even if Add hands this same query back.
    ++s->outstanding;
    // Queued before the move below empties q.
    m_out.Send(*s, datagram, q.upstreamId, q.server);
    Release(m_queries.Add(std::move(q), m_doc.GetClock().Now()));
}

// Settles the socket's count for a query that has left the table. Queries without a socket, such
// as those still waiting for a name, were not counted.
void DnsRelay::Release(const std::optional<DnsQuery>& q)
{
    if (!q || !q->socket)
        return;
    // The table holds entries only of sockets in a pool or m_retired.
    auto* s = static_cast<Upstream*>(const_cast<void*>(q->socket));
    // Only a mark is set, because OnReplies may still be reading from this socket; closing it is
    // left to ReapRetired.
    if (s->outstanding > 0 && --s->outstanding == 0 && s->retired)
        m_drained = true;
}

void DnsRelay::EndBatch()
{
    // Within a loop iteration the end-of-iteration hook sends the batch.
    if (!m_iterationHook || !m_doc.GetReactor().InIteration())
        m_out.Flush();
}

void DnsRelay::EndOfIteration()
{
    // Flushing comes first, since gathered datagrams may still need a socket that the next call
    // closes.
    m_out.Flush();
    ReapRetired();
}

void DnsRelay::ReapRetired()
{
    if (!m_drained)
        return;
    m_drained = false;
    // A retired socket whose queries are all answered can receive nothing we
    // would take: its port closes now rather than when its queries would expire.
    m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                   [](const std::unique_ptr<Upstream>& s) { return s->outstanding == 0; }),
                    m_retired.end());
}

void DnsRelay::OnReplies(Upstream& s)
{
    DatagramBatch& batch = EngineDatagramBatch();
    for (int round = 0; round < kReceiveBurst / DatagramBatch::kSlots && s.IsOpen(); ++round) {
        int n = batch.Receive(s);
        m_out.Begin();
        for (int i = 0; i < n; ++i)
            HandleReply(s, batch.Data(i), batch.From(i));
        EndBatch();
        if (n < DatagramBatch::kSlots)
            return;
    }
}

void DnsRelay::HandleReply(Upstream& s, std::string_view reply, const NetEndpoint& from)
{
    // Anything shorter than a DNS header is dropped before its ID is read, and so are queries sent
    // to this port.
    if (reply.size() < dns::kHeaderSize || !dns::IsResponse(reply))
        return;
    std::optional<DnsQuery> query = m_queries.TakeReply(reply, &s, from);
    if (!query)
        return; // not an answer to anything we asked: forged, late or stray
    // The query is out of the table now, so its socket's count goes down even if the reply reports
    // an error.
    Release(query);
    if (query->audit)
        AuditReply(query->displayName, query->show, query->questionName, reply);
    if (query->usageKey != UsageMeter::kNoKey)
        m_engine.Usage().ToClient(query->usageKey, reply.size());
    if (dns::ResponseCode(reply) != 0)
        m_engine.Count().dnsFailures++;
    // The reply leaves from the listening socket, under the client's own ID and from the address
    // the query came to. Error replies are passed on too.
    m_out.Send(m_socket, reply, query->clientId, query->client, query->arrival);
}

// Runs every second to clear out what no reply will settle: expired queries, for which the client
// gets no answer, and retired sockets past their time.
void DnsRelay::Sweep()
{
    m_out.Flush(); // nothing waits to go from a socket closed below
    const SteadyTime now = m_doc.GetClock().Now();
    for (const DnsQuery& q : m_queries.Expire(now))
        Release(q);
    ReapRetired();
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        // Five seconds after retiring, even the last query sent from the socket has reached its
        // lifetime.
        if (now - (*it)->retiredAt >= DnsQueryTable::kLifetime) {
            // Entries still naming the socket have to go before it is destroyed, or Release would
            // later follow a dangling pointer.
            m_queries.ForgetSocket(it->get());
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
    if (m_tcp)
        m_tcp->Sweep(now);
}

} // namespace vs
