#pragma once
// A UDP record other than "dns" whose port has a matching forwarding record:
// every client address and port (either family) gets its own upstream socket
// (UdpClientMap, idle expiry), so two clients of one forwarded port never see
// each other's datagrams. Answers go back from the listener's port and from
// the address the client sent to.
//
// Thread: the engine thread. Owned by its ProxyEngine slot; destroying it
// closes every socket it opened, and nothing it started calls back afterwards.
#include "engine/ClientRights.h"
#include "engine/Configuration.h"
#include "proxy/udp/UdpClientMap.h"
#include "proxy/udp/UdpListener.h"
#include "proxy/udp/UdpService.h"
#include "proxy/udp/UdpSupport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vs {

class EngineDoc;
class ProxyEngine;

class UdpForwardedPort : public UdpService {
public:
    static constexpr size_t kMaxClients = 256;
    static constexpr Millis kClientIdle{60000};

    UdpForwardedPort(ProxyEngine& engine, int protocolIndex, uint16_t type);
    ~UdpForwardedPort() override;

    bool Open(uint16_t port) override;
    uint16_t Port() const override { return m_socket.LocalPort(); }
    int LastError() const override { return m_socket.GetLastError(); }
    size_t Clients() const { return m_clients.Size(); }

private:
    struct Mapping;
    void OnDatagrams();
    void HandleDatagram(std::string_view data, const NetEndpoint& from, const std::optional<NetAddress>& arrival);
    void Relay(std::string_view data, const NetEndpoint& from, const std::optional<NetAddress>& arrival,
               const std::string& host, int targetPort);
    void OnReplies(Mapping& m);
    void Sweep();

    ProxyEngine& m_engine;
    EngineDoc& m_doc;
    Configuration& m_config;
    int m_protocolIndex;
    uint16_t m_type;
    UdpListener m_socket;
    NetAddress m_localAddr; // the listener's own address, for the forwarding match
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    uint64_t m_sweepTimer = 0;
    struct Admitted {
        bool valid = false;
        NetAddress addr;
        bool ok = false;
    };
    Admitted m_admitted; // the latest client of the batch being handled
    std::shared_ptr<void> m_treeWait; // reading resumes when the access tree is free
    UdpClientMap<std::unique_ptr<Mapping>> m_clients; // made in the constructor, where Mapping is complete
    UdpTargetNames m_names;
};

} // namespace vs
