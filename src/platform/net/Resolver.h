#pragma once
// Host-name lookups off the engine thread. Lookups run on a small pool of
// resolver threads; the answer is posted back to the caller's reactor.
#include "platform/net/NetAddress.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vs {

class Reactor;

// Address values are host-order: a.b.c.d is a*2^24 + b*2^16 + c*2^8 + d.
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

bool ParseDottedAddress(const std::string& text, uint32_t* addr);
std::string FormatAddress(uint32_t addr);
// A server name may end in ":port" (1-65535) to reach the server on another
// port than the protocol's own; the name is then cut before the colon and
// port set. False, with both unchanged, for a name without a valid port.
// An IPv6 address takes brackets to name a port ("[2001:db8::1]:2525");
// bare ("2001:db8::1") it has none. Brackets are dropped either way.
bool SplitServerPort(std::string& host, uint16_t& port);

class Resolver {
public:
    // done(error, address) runs on reactor's thread; error is 0 or a SocketError.
    using Done = std::function<void(int error, uint32_t addr)>;
    static void Resolve(Reactor& reactor, const std::string& host, Done done);
    // For worker threads that may block: dotted text or a name, first IPv4 address.
    static int ResolveBlocking(const std::string& host, uint32_t* addr);

    // Every address of a name, IPv6 and IPv4, in the order the system's
    // resolver prefers, without duplicates; a numeric host (either family)
    // is its own one address. done(error, addresses) runs on reactor's
    // thread; on success the list is never empty.
    using DoneAll = std::function<void(int error, std::vector<NetAddress> addrs)>;
    static void ResolveAll(Reactor& reactor, const std::string& host, DoneAll done);
    static int ResolveAllBlocking(const std::string& host, std::vector<NetAddress>* addrs);
};

// The machine's own host name and its first IPv4 address (the loopback
// address when it has no other).
std::string LocalHostName();
uint32_t LocalFirstAddress();

} // namespace vs
