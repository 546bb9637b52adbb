/*
 * Relays datagrams between a forwarded UDP port and its configured target. Readable events on the
 * listener pass through a batch read, the admission check and the forwarding lookup, then go out
 * on the socket of the sender's Mapping. Replies take the reverse path from that Mapping back
 * through the listener, so the client sees the port it wrote to. The client map owns the mappings,
 * and both directions refresh their idle time; the sweep timer started by Open destroys the stale
 * ones.
 */
#include "proxy/udp/UdpForwardedPort.h"

#include "engine/EngineDoc.h"
#include "proxy/ProxyEngine.h"

#include <vector>

namespace vs {

namespace {
constexpr int kReceiveBurst = 64;
// Held while a target's name resolves, per client.
constexpr size_t kMaxHeld = 8;
// With kClientIdle at 60000 ms and a sweep each 1000 ms, a silent client normally goes between 60
// and 61 seconds after its last datagram.
constexpr Millis kSweepPeriod{1000};
} // namespace

// One client's upstream socket and where its datagrams go.
struct UdpForwardedPort::Mapping : UdpListener {
    using UdpListener::UdpListener;
    NetEndpoint client;
    std::optional<NetAddress> arrival; // where the client's latest datagram came to
    std::string targetHost;
    NetEndpoint target; // the address is valid once targetKnown
    bool targetKnown = false;
    std::vector<std::string> held; // datagrams held while the target's name resolves
};

UdpForwardedPort::UdpForwardedPort(ProxyEngine& engine, int protocolIndex, uint16_t type)
    : m_engine(engine)
    , m_doc(engine.Doc())
    , m_config(engine.Doc().Config())
    , m_protocolIndex(protocolIndex)
    , m_type(type)
    , m_socket(engine.Doc().GetReactor(), [this](UdpListener&) { OnDatagrams(); })
    , m_clients(kMaxClients)
    , m_names(engine.Doc())
{
}

UdpForwardedPort::~UdpForwardedPort()
{
    *m_alive = false;
    if (m_sweepTimer)
        m_doc.GetReactor().CancelTimer(m_sweepTimer);
}

bool UdpForwardedPort::Open(uint16_t port)
{
    if (!m_socket.OpenListening(port))
        return false;
    // Read only after the bind succeeded; HandleDatagram passes it to the forwarding match.
    m_localAddr = m_socket.LocalAddress();
    std::weak_ptr<bool> alive = m_alive;
    m_sweepTimer = m_doc.GetReactor().AddTimer(kSweepPeriod, kSweepPeriod, [this, alive] {
        if (auto a = alive.lock(); a && *a)
            Sweep();
    });
    return true;
}

void UdpForwardedPort::OnDatagrams()
{
    if (WaitForAccessTree(m_doc, m_socket, m_treeWait))
        return;
    DatagramBatch& batch = EngineDatagramBatch();
    // 64 / 16 slots gives four rounds, so one call handles at most 64 datagrams; a batch of, say,
    // 5 ends the loop early.
    for (int round = 0; round < kReceiveBurst / DatagramBatch::kSlots && m_socket.IsOpen(); ++round) {
        int n = batch.Receive(m_socket);
        m_admitted.valid = false; // admission is looked up afresh for every batch
        for (int i = 0; i < n && m_socket.IsOpen(); ++i)
            if (!batch.Data(i).empty())
                HandleDatagram(batch.Data(i), batch.From(i), batch.To(i));
        if (n < DatagramBatch::kSlots)
            return;
    }
}

void UdpForwardedPort::HandleDatagram(std::string_view data, const NetEndpoint& from,
                                      const std::optional<NetAddress>& arrival)
{
    // Only the latest address is cached: senders A, A, B, A in one batch cost three lookups.
    if (!m_admitted.valid || m_admitted.addr != from.address) {
        m_admitted.valid = true;
        m_admitted.addr = from.address;
        ClientRights rights;
        m_admitted.ok = AdmitUdpClient(m_doc, from.address, m_type, rights);
    }
    if (!m_admitted.ok)
        return;
    if (m_protocolIndex < 0 || m_protocolIndex >= kProtocolCount)
        return;
    const ProtocolRecord& rec = m_config.protocols[m_protocolIndex];
    ForwardingRecord fwd{};
    if (!FindUdpForwarding(m_config, from.address, m_localAddr, rec.listenPort, &fwd))
        return; // a forwarded port without a record for this client has nowhere to go
    Relay(data, from, arrival, fwd.targetHost, int(fwd.targetPort));
}

void UdpForwardedPort::Relay(std::string_view data, const NetEndpoint& from, const std::optional<NetAddress>& arrival,
                             const std::string& host, int targetPort)
{
    // The range check must precede the cast to uint16_t below, where 70000 would wrap to 4464.
    if (host.empty() || targetPort <= 0 || targetPort > 65535)
        return;
    const SteadyTime now = m_doc.GetClock().Now();
    std::unique_ptr<Mapping>* found = m_clients.Find(from, now);
    Mapping* m = found ? found->get() : nullptr;
    // The port is set when the mapping is made, so this comparison works even while the name is
    // unresolved.
    if (m && (m->targetHost != host || m->target.port != targetPort))
        m = nullptr; // the forwarding changed: a new mapping below replaces it
    if (!m) {
        auto fresh = std::make_unique<Mapping>(m_doc.GetReactor(),
                                               [this](UdpListener& u) { OnReplies(static_cast<Mapping&>(u)); });
        // Either family: the target's may not be known yet.
        if (!fresh->OpenUpstream(AF_UNSPEC))
            return;
        fresh->client = from;
        fresh->targetHost = host;
        fresh->target.port = uint16_t(targetPort);
        m = fresh.get();
        // The mapping must be in the map before the name lookup, whose callback searches there.
        // Overwriting destroys the old mapping with its socket and held datagrams; m stays valid
        // because only ownership moves.
        if (found)
            *found = std::move(fresh);
        else
            m_clients.Add(from, std::move(fresh), now, nullptr);
        NetAddress a;
        // The callback captures the client and host by value, not the Mapping, which may be
        // evicted or replaced meanwhile. If only the port changed, two lookups can answer for one
        // host; targetKnown makes the second a no-op.
        if (m_names.Find(host, &a, [this, from, host](bool ok, const NetAddress& resolved) {
                std::unique_ptr<Mapping>* p = m_clients.Find(from, m_doc.GetClock().Now());
                if (!p || (*p)->targetHost != host || (*p)->targetKnown)
                    return;
                Mapping& u = **p;
                std::vector<std::string> held;
                held.swap(u.held);
                if (!ok)
                    return;
                u.target.address = resolved;
                u.targetKnown = true;
                for (const std::string& d : held)
                    u.SendDatagram(d, u.target);
            }) == UdpTargetNames::Lookup::Known) {
            m->target.address = a;
            m->targetKnown = true;
        }
    }
    m->arrival = arrival;
    if (!m->targetKnown) {
        // The first eight datagrams wait in order; a ninth is dropped.
        if (m->held.size() < kMaxHeld)
            m->held.emplace_back(data);
        return;
    }
    m->SendDatagram(data, m->target);
}

void UdpForwardedPort::OnReplies(Mapping& m)
{
    char* buf = m_engine.ReadBuffer();
    for (int i = 0; i < kReceiveBurst && m.IsOpen(); ++i) {
        NetEndpoint from;
        int n = m.ReceiveFromEndpoint(buf, kMaxDatagram, &from);
        // Zero is a valid empty reply and is forwarded; only a negative result ends the loop.
        if (n < 0)
            return;
        if (!m.targetKnown || from != m.target)
            continue;
        // Find only relinks the list node, so m stays valid.
        m_clients.Find(m.client, m_doc.GetClock().Now()); // keeps the mapping alive
        m_doc.RestartIdleTimer();
        m_socket.SendDatagram(std::string_view(buf, size_t(n)), m.client, m.arrival);
    }
}

void UdpForwardedPort::Sweep()
{
    // The returned vector is discarded, which destroys the expired mappings and their upstream
    // sockets.
    m_clients.Expire(m_doc.GetClock().Now(), kClientIdle);
}

} // namespace vs
