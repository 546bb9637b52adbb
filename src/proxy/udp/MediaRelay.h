#pragma once
// A real-audio media relay: a UDP port of its own with one upstream socket.
// Contract for the steps that make one:
// - Open(0) binds the listener to a free port (Port()) and opens its one
//   upstream socket at once, so UpstreamPort() can be announced before any
//   datagram has passed. Both are of both families.
// - A datagram from anyone to Port() is sent from the upstream socket to the
//   fixed target, without identification or audit; the sender is remembered
//   as the relay's client. A datagram to the upstream socket from the fixed
//   target goes from Port() to that latest client; datagrams from anywhere
//   else are dropped.
// - targetHost may be empty (no target yet: datagrams are dropped until
//   SetFixedTarget); a host name is resolved off the engine thread.
// - The owner deletes the relay; nothing calls back after that.
//
// Thread: the engine thread.
#include "proxy/udp/UdpListener.h"
#include "proxy/udp/UdpSupport.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vs {

class EngineDoc;
class ProxyEngine;

class MediaRelay {
public:
    MediaRelay(ProxyEngine& engine, std::string targetHost, int targetPort);
    ~MediaRelay();
    MediaRelay(const MediaRelay&) = delete;
    MediaRelay& operator=(const MediaRelay&) = delete;

    bool Open(uint16_t port);
    void SetFixedTarget(std::string host, int port);
    // Only datagrams from this address reach Port(); without a call, any
    // sender's. The IPv4 form's 0 admits none until the address is known.
    void AcceptOnlyFrom(const NetAddress& addr) { m_onlyFrom = addr; m_restricted = true; }
    void AcceptOnlyFrom(uint32_t addr)
    {
        m_onlyFrom = addr ? std::optional<NetAddress>(NetAddress::FromV4(addr)) : std::nullopt;
        m_restricted = true;
    }
    uint16_t Port() const { return m_socket.LocalPort(); }
    uint16_t UpstreamPort() const { return m_upstream.LocalPort(); }
    int LastError() const { return m_socket.GetLastError(); }

private:
    void OnDatagrams();
    void OnReplies();

    ProxyEngine& m_engine;
    EngineDoc& m_doc;
    UdpListener m_socket;
    UdpListener m_upstream;
    std::string m_targetHost;
    int m_targetPort = 0;
    NetEndpoint m_target; // the resolved target the latest datagram went to
    bool m_targetKnown = false;
    NetEndpoint m_client;
    std::optional<NetAddress> m_arrival;
    bool m_hasClient = false;
    bool m_restricted = false;
    std::optional<NetAddress> m_onlyFrom;
    UdpTargetNames m_names;
};

} // namespace vs
