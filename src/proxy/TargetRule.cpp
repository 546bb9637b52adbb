#include "proxy/TargetRule.h"

#include "platform/net/Resolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

namespace vs {

namespace {

// An address reduced to what the rule compares: a v4-mapped IPv6 address is
// the IPv4 address it carries, since the kernel connects it as that.
struct Key {
    bool v4 = false;
    uint32_t a4 = 0; // host order
    unsigned char a6[16]{};
    uint16_t port = 0;
    bool valid = false;
};

Key KeyOf(const sockaddr* sa, socklen_t len)
{
    Key k;
    if (!sa)
        return k;
    if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        k.v4 = true;
        k.a4 = ntohl(in->sin_addr.s_addr);
        k.port = ntohs(in->sin_port);
        k.valid = true;
    } else if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        k.port = ntohs(in6->sin6_port);
        k.valid = true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            k.v4 = true;
            std::memcpy(&k.a4, in6->sin6_addr.s6_addr + 12, 4);
            k.a4 = ntohl(k.a4);
        } else {
            std::memcpy(k.a6, in6->sin6_addr.s6_addr, 16);
        }
    }
    return k;
}

bool SameAddress(const Key& a, const Key& b)
{
    if (a.v4 != b.v4)
        return false;
    return a.v4 ? a.a4 == b.a4 : std::memcmp(a.a6, b.a6, 16) == 0;
}

bool LoopbackKey(const Key& k)
{
    if (k.v4)
        return (k.a4 >> 24) == 127 || (k.a4 >> 24) == 0;
    static const unsigned char kAny[16] = {};
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(k.a6, kAny, 16) == 0 || std::memcmp(k.a6, kOne, 16) == 0;
}

bool EndsWithNoCase(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

} // namespace

bool IsLoopbackTarget(const sockaddr* sa, socklen_t len)
{
    Key k = KeyOf(sa, len);
    return k.valid && LoopbackKey(k);
}

bool NamesLoopback(std::string_view host)
{
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1); // "localhost." is the same name
    uint32_t addr = 0;
    if (ParseDottedAddress(std::string(host), &addr))
        return (addr >> 24) == 127 || (addr >> 24) == 0;
    if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0)
        return true;
    return EndsWithNoCase(host, ".localhost");
}

bool OwnAddresses::Find(const sockaddr* sa, socklen_t len) const
{
    Key k = KeyOf(sa, len);
    if (!k.valid)
        return false;
    for (const sockaddr_storage& s : m_addrs)
        if (SameAddress(KeyOf(reinterpret_cast<const sockaddr*>(&s), sizeof s), k))
            return true;
    return false;
}

void OwnAddresses::Read()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return; // the old list stays: better than none
    m_addrs.clear();
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        sockaddr_storage s{};
        std::memcpy(&s, i->ifa_addr,
                    i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        m_addrs.push_back(s);
    }
    freeifaddrs(list);
}

bool OwnAddresses::Contains(const sockaddr* sa, socklen_t len, SteadyTime now)
{
    if (!m_read) {
        m_read = true;
        m_readAt = now;
        if (!m_fixed)
            Read();
    }
    if (Find(sa, len))
        return true;
    // An address added since the last read: look again, but not on every connect.
    if (m_fixed || now - m_readAt < kRefresh)
        return false;
    m_readAt = now;
    Read();
    return Find(sa, len);
}

void OwnAddresses::SetFixed(std::vector<sockaddr_storage> addrs)
{
    m_addrs = std::move(addrs);
    m_fixed = true;
    m_read = true;
}

bool TargetRefused(const sockaddr* target, socklen_t len, const TargetScope& scope)
{
    Key k = KeyOf(target, len);
    if (!k.valid)
        return false; // not an address family the rule knows: the connect decides
    Key local = KeyOf(scope.localEnd, scope.localLen);
    if (local.valid && k.port == local.port && SameAddress(k, local))
        return true;
    if (scope.clientOnLoopback)
        return false;
    if (LoopbackKey(k))
        return true;
    const uint16_t* end = scope.listening + scope.listeningCount;
    if (!scope.listening || std::find(scope.listening, end, k.port) == end)
        return false;
    if (local.valid && SameAddress(k, local))
        return true;
    return scope.own && scope.own->Contains(target, len, scope.now);
}

} // namespace vs
