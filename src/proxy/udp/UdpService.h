#pragma once
// A UDP record's listener as the engine's listener slots hold it: the DNS
// relay for a "dns" record, a forwarded port for any other. The one place
// that picks between them is MakeUdpService.
//
// Thread: the engine thread. Owned by the ProxyEngine slot; destroying it
// closes every socket it opened, and nothing it started calls back after.
#include <cstdint>
#include <memory>

namespace vs {

class ProxyEngine;

class UdpService {
public:
    virtual ~UdpService() = default;
    // Binds the record's port (both families where the kernel has IPv6).
    virtual bool Open(uint16_t port) = 0;
    virtual uint16_t Port() const = 0;
    // The SocketError of a failed Open.
    virtual int LastError() const = 0;
};

// type: the record's type without 0x4000.
std::unique_ptr<UdpService> MakeUdpService(ProxyEngine& engine, int protocolIndex, uint16_t type);

} // namespace vs
