#pragma once
// DNS over TCP on the DNS relay's port: clients ask here again after a
// truncated answer. Each connection carries length-prefixed queries, handled
// one at a time: the same checks, identification, rights and audit as over
// UDP, relayed to the DNS server over TCP.
//
// Thread: the engine thread. Owned by its DnsRelay; the connections
// are owned by the relay and deleted at its next sweep once closed.
#include "dns/DnsMessage.h"
#include "platform/Clock.h"
#include "platform/net/AsyncSocket.h"

#include <list>
#include <memory>
#include <string>

namespace vs {

class DnsRelay;
class DnsTcpConnection;

class DnsTcpRelay : public AsyncSocket {
public:
    static constexpr Millis kIdle{10000};
    static constexpr size_t kMaxConnections = 64;

    explicit DnsTcpRelay(DnsRelay& owner);
    ~DnsTcpRelay() override;
    // Both families, as the UDP port.
    bool Open(uint16_t port);
    // Deletes closed connections and closes those idle for kIdle.
    void Sweep(SteadyTime now);
    size_t Connections() const { return m_connections.size(); }

protected:
    void OnAccept(int err) override;

private:
    DnsRelay& m_owner;
    std::list<std::unique_ptr<DnsTcpConnection>> m_connections;
};

} // namespace vs
