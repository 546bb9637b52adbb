#pragma once
// The UDP side of the proxy: a listener bound to a port that relays each
// client datagram upstream and each reply back to the client that asked.
//
// Three uses, picked by the type:
// - "dns" (0x100) records: the DNS relay. Queries are checked, identified,
//   admitted and sent to the configured DNS server (or a forwarding record's
//   target) from a small pool of upstream sockets on random ports that are
//   replaced as they age. Each query goes out with a fresh random ID and
//   waits in the DnsQueryTable for its reply; replies are audited and sent
//   back from the listener's port with the client's own ID. The same port
//   also answers DNS over TCP when it is free on TCP (DnsTcpRelay).
// - Other UDP records with a forwarding record: every client address and
//   port gets its own upstream socket (UdpClientMap, idle expiry), so two
//   clients of one forwarded port never see each other's datagrams.
// - Media relays (type 0x800, made with the fixed-target constructor).
//
// Thread: the engine thread. Record listeners are owned by the ProxyEngine
// slot; media relays by the session step that made them. Destroying the
// listener closes every socket it opened; nothing it started calls back
// afterwards.
#include "dns/DnsMessage.h"
#include "engine/ClientRights.h"
#include "engine/Configuration.h"
#include "platform/net/AsyncSocket.h"
#include "proxy/udp/DnsQueryTable.h"
#include "proxy/udp/UdpClientMap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vs {

class EngineDoc;
class ProxyEngine;
class ClientRights;
class DnsTcpRelay;
class SendBatch;

// A datagram socket on a random local port that hands what it receives to
// its owner. Engine thread.
class UpstreamSocket : public AsyncSocket {
public:
    using Handler = std::function<void(UpstreamSocket&)>;
    UpstreamSocket(Reactor& reactor, Handler onReadable);
    bool Open(); // bound to any free port, receive notification on
    uint16_t LocalPort() const;

    // Bookkeeping for the owner.
    uint32_t uses = 0;
    uint32_t outstanding = 0; // DNS queries sent from it and still in the table
    bool retired = false;
    SteadyTime retiredAt{};
    uint32_t clientAddr = 0; // forwarded ports: the client this socket serves
    uint16_t clientPort = 0;
    std::string targetHost; // forwarded ports: where its datagrams go
    uint16_t targetPort = 0;
    uint32_t targetAddr = 0;
    bool targetKnown = false;
    std::vector<std::string> held; // datagrams held while the target's name resolves

protected:
    void OnReceive(int err) override;

private:
    Handler m_onReadable;
};

class ListenSocketUDP : public AsyncSocket {
public:
    // The listener of protocol record protocolIndex; type: the record's type
    // without 0x4000. Open binds it.
    ListenSocketUDP(ProxyEngine& engine, int protocolIndex, uint16_t type);

    // Media relay (real audio). Contract for the steps that make one:
    // - type is kProtoRealAudio; the relay has no protocol record (index 255).
    // - Open(0) binds the listener to a free port (Port()) and opens its one
    //   upstream socket at once, so UpstreamPort() can be announced before
    //   any datagram has passed.
    // - A datagram from anyone to Port() is sent from the upstream socket to
    //   the fixed target, without identification or audit; the sender is
    //   remembered as the relay's client. A datagram to the upstream socket
    //   from the fixed target goes from Port() to that latest client;
    //   datagrams from anywhere else are dropped.
    // - targetHost may be empty (no target yet: datagrams are dropped until
    //   SetFixedTarget); a host name is resolved off the engine thread.
    // - The owner deletes the relay; nothing calls back after that.
    ListenSocketUDP(ProxyEngine& engine, uint16_t type, std::string targetHost, int targetPort);
    ~ListenSocketUDP() override;

    bool Open(uint16_t port);
    void SetFixedTarget(std::string host, int port);
    // Media relays: only datagrams from this address reach Port() (0: none
    // until it is known); without a call, any sender's.
    void AcceptOnlyFrom(uint32_t addr)
    {
        m_mediaOnlyFrom = addr;
        m_mediaRestricted = true;
    }
    uint16_t Port() const;
    uint16_t UpstreamPort() const;

    int ProtocolIndex() const { return m_protocolIndex; }
    uint16_t Type() const { return m_type; }
    bool IsDns() const { return (m_type & kProtoDns) != 0; }
    bool IsMedia() const { return (m_type & kProtoRealAudio) != 0; }
    size_t OutstandingQueries() const { return m_queries.Size(); }
    size_t RetiredSockets() const { return m_retired.size(); }

    // Upstream sockets of the DNS pool: how many queries one carries before
    // it is replaced by a socket on a new random port, and how many there are.
    static constexpr uint32_t kQueriesPerSocket = 128;
    static constexpr size_t kPoolSize = 4;
    static constexpr size_t kMaxClients = 256;
    static constexpr Millis kClientIdle{60000};

    // The admission every relayed query passes (UDP and TCP alike): the
    // rights of an admitted client, or false to drop it silently.
    // wpad.<wpad_domain> asked by an intranet client: answered here with this
    // machine's address facing the client. False: not such a query.
    bool AnswerWpad(std::string_view data, const dns::Question& q, uint32_t addr, uint16_t port,
                    const ClientRights& rights);
    // matched: the address whose entry admitted the client (0: everyone else's).
    bool Admit(uint32_t clientAddr, ClientRights& rights, uint32_t* matched = nullptr);
    // The DNS target for a client: host and port, or empty host when none is configured.
    void DnsTarget(uint32_t clientAddr, std::string& host, int& port) const;
    // Writes "SYSTEM: Check DNS configuration" for a query that has nowhere to go.
    void AuditNoTarget(const ClientRights& rights, uint32_t clientAddr, const std::string& name);
    // Writes the reply's record when the rights audit DNS.
    void AuditReply(const std::string& displayName, bool show, const std::string& name, std::string_view reply);
    EngineDoc& Doc() const { return m_doc; }
    ProxyEngine& Engine() const { return m_engine; }
    const ProtocolRecord* Record() const;

protected:
    void OnReceive(int err) override;

private:
    void HandleDatagram(std::string_view data, uint32_t addr, uint16_t port);
    void RelayDns(std::string_view data, dns::Question question, uint32_t addr, uint16_t port,
                  const ClientRights& rights, const std::string& host, int targetPort);
    void SendQuery(DnsQuery q, std::string_view datagram, uint32_t serverAddr);
    // A query left the table: its socket has one fewer to wait for.
    void Release(const std::optional<DnsQuery>& q);
    void EndBatch();
    void EndOfIteration();
    void ReapRetired();
    void OnDnsReply(UpstreamSocket& s);
    void DnsReply(UpstreamSocket& s, std::string_view reply, uint32_t from, uint16_t fromPort);
    void RelayForwarded(std::string_view data, uint32_t addr, uint16_t port, const std::string& host, int targetPort);
    void OnForwardedReply(UpstreamSocket& s);
    void RelayMedia(std::string_view data, uint32_t addr, uint16_t port);
    void OnMediaReply(UpstreamSocket& s);
    UpstreamSocket* PoolSocket();
    void Sweep();
    std::string ClientText(uint32_t addr) const;

    // Target names: resolved once, off the engine thread, kept for a while.
    // Known: the address is in addr. Failed: the name did not resolve a
    // moment ago. Pending: done runs on the engine thread when the answer
    // comes (never after the listener is gone).
    enum class Lookup { Known, Pending, Failed };
    Lookup TargetAddress(const std::string& host, uint32_t* addr, std::function<void(bool ok, uint32_t addr)> done);

    ProxyEngine& m_engine;
    EngineDoc& m_doc;
    Configuration& m_config;
    int m_protocolIndex;
    uint16_t m_type;
    std::string m_fixedTargetHost;
    int m_fixedTargetPort = 0;
    uint32_t m_localAddr = 0; // the listener's own address, for the forwarding match
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::unique_ptr<SendBatch> m_out;
    uint64_t m_sweepTimer = 0;
    uint64_t m_iterationHook = 0;
    bool m_drained = false; // a retired socket has nothing left to wait for
    struct Admitted {
        bool valid = false;
        uint32_t addr = 0;
        bool ok = false;
        ClientRights rights;
        std::string dnsHost; // DnsTarget
        int dnsPort = 0;
        uint32_t usageKey = UINT32_MAX;
    };
    Admitted m_admitted; // the latest client of the batch being handled
    std::shared_ptr<void> m_treeWait; // reading resumes when the access tree is free

    DnsQueryTable m_queries;
    std::vector<std::unique_ptr<UpstreamSocket>> m_pool;
    std::vector<std::unique_ptr<UpstreamSocket>> m_retired;
    std::unique_ptr<DnsTcpRelay> m_tcp;

    UdpClientMap<std::unique_ptr<UpstreamSocket>> m_clients{kMaxClients};
    std::string m_forwardHost; // the target the mappings were made for
    int m_forwardPort = 0;

    std::unique_ptr<UpstreamSocket> m_media;
    uint32_t m_mediaClientAddr = 0;
    uint16_t m_mediaClientPort = 0;
    bool m_mediaHasClient = false;
    bool m_mediaRestricted = false;
    uint32_t m_mediaOnlyFrom = 0;

    struct HostEntry {
        bool resolving = false;
        bool ok = false;
        uint32_t addr = 0;
        SteadyTime until{};
        std::vector<std::function<void(bool, uint32_t)>> waiters;
    };
    std::unordered_map<std::string, HostEntry> m_hosts;
};

} // namespace vs
