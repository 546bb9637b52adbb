#pragma once
// The DNS relay of a "dns" (0x100) record. Queries are checked, identified,
// admitted and sent to the configured DNS server (or a forwarding record's
// target) from a small pool of upstream sockets on random ports, one pool
// per family, replaced as they age. Each query goes out with a fresh random
// ID and waits in the DnsQueryTable for its reply; replies are audited and
// sent back from the listener's port, and from the address the query came
// to, with the client's own ID. The same port also answers DNS over TCP
// when it is free on TCP (DnsTcpRelay).
//
// Thread: the engine thread. Owned by its ProxyEngine slot (or a test);
// destroying it closes every socket it opened, and nothing it started calls
// back afterwards.
#include "dns/DnsMessage.h"
#include "engine/ClientRights.h"
#include "engine/Configuration.h"
#include "proxy/udp/DnsQueryTable.h"
#include "proxy/udp/UdpListener.h"
#include "proxy/udp/UdpService.h"
#include "proxy/udp/UdpSupport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

class EngineDoc;
class ProxyEngine;
class DnsTcpRelay;

class DnsRelay : public UdpService {
public:
    // The relay of protocol record protocolIndex; type: the record's type
    // without 0x4000. Open binds it.
    DnsRelay(ProxyEngine& engine, int protocolIndex, uint16_t type);
    ~DnsRelay() override;

    bool Open(uint16_t port) override;
    uint16_t Port() const override { return m_socket.LocalPort(); }
    int LastError() const override { return m_socket.GetLastError(); }

    size_t OutstandingQueries() const { return m_queries.Size(); }
    size_t RetiredSockets() const { return m_retired.size(); }

    // Upstream sockets of a pool: how many queries one carries before it is
    // replaced by a socket on a new random port, and how many there are.
    static constexpr uint32_t kQueriesPerSocket = 128;
    static constexpr size_t kPoolSize = 4;

    // For DnsTcpRelay, which answers the same clients over TCP.
    // matched: the address whose entry admitted the client (0.0.0.0: everyone else's).
    bool Admit(const NetAddress& client, ClientRights& rights, NetAddress* matched = nullptr);
    // The DNS target for a client: host and port, or empty host when none is configured.
    void DnsTarget(const NetAddress& client, std::string& host, int& port) const;
    // Writes "SYSTEM: Check DNS configuration" for a query that has nowhere to go.
    void AuditNoTarget(const ClientRights& rights, const NetAddress& client, const std::string& name);
    // Writes the reply's record when the rights audit DNS.
    void AuditReply(const std::string& displayName, bool show, const std::string& name, std::string_view reply);
    EngineDoc& Doc() const { return m_doc; }
    ProxyEngine& Engine() const { return m_engine; }

private:
    struct Upstream;
    void OnQueries();
    void HandleQuery(std::string_view data, const NetEndpoint& from, const std::optional<NetAddress>& arrival);
    // wpad.<wpad_domain> asked by an intranet client: answered here with this
    // machine's address facing the client. False: not such a query.
    bool AnswerWpad(std::string_view data, const dns::Question& q, const NetEndpoint& client,
                    const std::optional<NetAddress>& arrival, const ClientRights& rights);
    void RelayQuery(std::string_view data, dns::Question question, const NetEndpoint& client,
                    const std::optional<NetAddress>& arrival, const ClientRights& rights, const std::string& host,
                    int targetPort);
    // Answers the client itself with a server failure (its ID in data).
    void Fail(std::string_view data, const NetEndpoint& client, const std::optional<NetAddress>& arrival);
    void SendQuery(DnsQuery q, std::string_view datagram, const NetAddress& server);
    // A query left the table: its socket has one fewer to wait for.
    void Release(const std::optional<DnsQuery>& q);
    void EndBatch();
    void EndOfIteration();
    void ReapRetired();
    void OnReplies(Upstream& s);
    void HandleReply(Upstream& s, std::string_view reply, const NetEndpoint& from);
    Upstream* PoolSocket(const NetAddress& server);
    void Sweep();
    const ProtocolRecord* Record() const;

    ProxyEngine& m_engine;
    EngineDoc& m_doc;
    Configuration& m_config;
    int m_protocolIndex;
    uint16_t m_type;
    UdpListener m_socket;
    NetAddress m_localAddr; // the listener's own address, for the forwarding match
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    SendBatch m_out;
    uint64_t m_sweepTimer = 0;
    uint64_t m_iterationHook = 0;
    bool m_drained = false; // a retired socket has nothing left to wait for
    struct Admitted {
        bool valid = false;
        NetAddress addr;
        bool ok = false;
        ClientRights rights;
        std::string dnsHost; // DnsTarget
        int dnsPort = 0;
        uint32_t usageKey = UINT32_MAX;
    };
    Admitted m_admitted; // the latest client of the batch being handled
    std::shared_ptr<void> m_treeWait; // reading resumes when the access tree is free

    DnsQueryTable m_queries;
    std::vector<std::unique_ptr<Upstream>> m_pool[2]; // IPv4 servers, IPv6 servers
    std::vector<std::unique_ptr<Upstream>> m_retired;
    std::unique_ptr<DnsTcpRelay> m_tcp;
    UdpTargetNames m_names;
};

} // namespace vs
