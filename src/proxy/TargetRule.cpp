/*
 * Decides whether a connect would lead back to this host or to the session's own end. Socket
 * addresses are first turned into NetAddress values, and the equality and loopback tests work on
 * those. TargetRefused runs its tests in order and asks OwnAddresses last; that class keeps the
 * interface list between calls and reads it again after a miss, at limited intervals.
 * NamesLoopback judges text alone, without a lookup.
 */
#include "proxy/TargetRule.h"

#include "platform/net/NetAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

namespace vs {

namespace {

// A v4-mapped IPv6 address is the IPv4 address it carries, since the
// kernel connects it as that: NetAddress holds both as one value.
std::optional<NetEndpoint> KeyOf(const sockaddr* sa, socklen_t len)
{
    return NetAddress::FromSockaddr(sa, len);
}

bool LoopbackKey(const NetAddress& a)
{
    return IsLoopback(a) || IsThisNetwork(a);
}

bool EndsWithNoCase(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

} // namespace

bool IsLoopbackTarget(const sockaddr* sa, socklen_t len)
{
    auto k = KeyOf(sa, len);
    return k && LoopbackKey(k->address);
}

bool NamesLoopback(std::string_view host)
{
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1); // "localhost." is the same name
    if (auto a = NetAddress::Parse(host))
        return LoopbackKey(*a);
    if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0)
        return true;
    // The dot in the tail demands a label boundary: "a.localhost" matches, "notlocalhost" does
    // not.
    return EndsWithNoCase(host, ".localhost");
}

bool OwnAddresses::Find(const sockaddr* sa, socklen_t len) const
{
    auto k = KeyOf(sa, len);
    if (!k)
        return false;
    for (const sockaddr_storage& s : m_addrs)
        if (auto own = KeyOf(reinterpret_cast<const sockaddr*>(&s), sizeof s); own && own->address == k->address)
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
        // The source is only as long as its family's structure, so the copy size follows the
        // family; the rest of s stays zero.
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
    // Stamped before the read, so a failed getifaddrs also waits out the interval. A miss 400 ms
    // after the last read returns false; one at 1000 ms reads again.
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
    auto k = KeyOf(target, len);
    if (!k)
        return false; // not an address family the rule knows: the connect decides
    auto local = KeyOf(scope.localEnd, scope.localLen);
    // Tested ahead of the loopback exemption, so it binds loopback clients too; address and port
    // must both match.
    if (local && *k == *local)
        return true;
    if (scope.clientOnLoopback)
        return false;
    if (LoopbackKey(k->address))
        return true;
    const uint16_t* end = scope.listening + scope.listeningCount;
    // Past the loopback test only listening ports matter: another port on one of the gateway's
    // addresses is allowed.
    if (!scope.listening || std::find(scope.listening, end, k->port) == end)
        return false;
    if (local && k->address == local->address)
        return true;
    return scope.own && scope.own->Contains(target, len, scope.now);
}

} // namespace vs
