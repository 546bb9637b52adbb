/*
 * Chooses the listener for a UDP record: the kProtoDns bit gives a DnsRelay, any other type a
 * UdpForwardedPort.
 */
#include "proxy/udp/UdpService.h"

#include "engine/Configuration.h"
#include "proxy/udp/DnsRelay.h"
#include "proxy/udp/UdpForwardedPort.h"

namespace vs {

std::unique_ptr<UdpService> MakeUdpService(ProxyEngine& engine, int protocolIndex, uint16_t type)
{
    if (type & kProtoDns)
        return std::make_unique<DnsRelay>(engine, protocolIndex, type);
    return std::make_unique<UdpForwardedPort>(engine, protocolIndex, type);
}

} // namespace vs
