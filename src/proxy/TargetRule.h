#pragma once
// Which addresses a session may connect to, for every protocol alike. The
// rule is decided on the socket address the connect is about to use, after
// any name lookup, so a name, a dotted text or a SOCKS address all meet the
// same check; it takes IPv4 and IPv6 addresses alike.
//
// Thread: the engine thread (OwnAddresses keeps a cache without a lock).
#include "platform/Clock.h"

#include <sys/socket.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vs {

// 127.0.0.0/8, 0.0.0.0/8, ::1, :: and those v4-mapped (::ffff:127.0.0.1).
bool IsLoopbackTarget(const sockaddr* sa, socklen_t len);

// A target text that means this host before any lookup: dotted loopback, a
// "localhost" name. Lets a refusal come before the page cache answers.
bool NamesLoopback(std::string_view host);

// The gateway's interface addresses, read with getifaddrs. Re-read only when
// an address is asked for that the list does not hold, and then at most
// once per kRefresh, so connects cost no system call in the common case.
class OwnAddresses {
public:
    static constexpr Millis kRefresh{1000};
    bool Contains(const sockaddr* sa, socklen_t len, SteadyTime now);
    // For tests: a fixed list, never re-read.
    void SetFixed(std::vector<sockaddr_storage> addrs);

private:
    bool Find(const sockaddr* sa, socklen_t len) const;
    void Read();
    std::vector<sockaddr_storage> m_addrs;
    SteadyTime m_readAt{};
    bool m_read = false;
    bool m_fixed = false;
};

// What the rule needs to know of the session asking for the connect.
struct TargetScope {
    bool clientOnLoopback = false;
    // The session's own end: a connect back to it is a loop for any client.
    const sockaddr* localEnd = nullptr;
    socklen_t localLen = 0;
    // The ports this program listens on (TCP).
    const uint16_t* listening = nullptr;
    size_t listeningCount = 0;
    OwnAddresses* own = nullptr;
    SteadyTime now{};
};

// True when the session must not connect to target: a client not itself on
// the loopback asks for a loopback address or for one of the gateway's own
// addresses on one of its listening ports; or any client asks for the very
// address and port it is connected to.
bool TargetRefused(const sockaddr* target, socklen_t len, const TargetScope& scope);

} // namespace vs
