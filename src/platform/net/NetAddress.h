#pragma once
// One address type for both families. An address is 16 bytes in network
// order; an IPv4 address is held v4-mapped (::ffff:a.b.c.d), so IPv4 and
// IPv6 peers, ranges and table keys all use the same value. The order is
// the 128-bit numeric one: IPv4 addresses compare among themselves as their
// host-order u32 values (a*2^24 + b*2^16 + c*2^8 + d) do.
//
// A link-local IPv6 scope (fe80::1%eth0) is not part of the value.
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vs {

struct NetEndpoint;

class NetAddress {
public:
    using Bytes = std::array<uint8_t, 16>;

    // "::", every local address for a listener.
    constexpr NetAddress() = default;
    constexpr explicit NetAddress(const Bytes& bytes) : m_bytes(bytes) {}

    static constexpr NetAddress FromV4(uint32_t hostOrder)
    {
        Bytes b{};
        b[10] = 0xff;
        b[11] = 0xff;
        b[12] = uint8_t(hostOrder >> 24);
        b[13] = uint8_t(hostOrder >> 16);
        b[14] = uint8_t(hostOrder >> 8);
        b[15] = uint8_t(hostOrder);
        return NetAddress(b);
    }
    constexpr bool IsV4() const
    {
        for (int i = 0; i < 10; ++i)
            if (m_bytes[size_t(i)] != 0)
                return false;
        return m_bytes[10] == 0xff && m_bytes[11] == 0xff;
    }
    // The host-order IPv4 value; only meaningful when IsV4().
    constexpr uint32_t V4() const
    {
        return uint32_t(m_bytes[12]) << 24 | uint32_t(m_bytes[13]) << 16 | uint32_t(m_bytes[14]) << 8 | m_bytes[15];
    }
    constexpr const Bytes& Raw() const { return m_bytes; }

    friend constexpr bool operator==(const NetAddress&, const NetAddress&) = default;
    friend constexpr auto operator<=>(const NetAddress&, const NetAddress&) = default;

    // "a.b.c.d" for IPv4, else the canonical IPv6 text (RFC 5952): lower case,
    // no leading zeros, the longest run of two or more zero fields as "::"
    // (the leftmost of equal runs).
    std::string ToString() const;
    // Dotted quad (each part 0-255, no leading zeros) or IPv6 text, with an
    // IPv4 tail allowed. Nothing else: no port, no brackets, no scope.
    static std::optional<NetAddress> Parse(std::string_view text);

    // The length written to out, 0 when it cannot be expressed: family
    // AF_INET only takes IPv4; AF_INET6 writes IPv4 v4-mapped; AF_UNSPEC
    // picks AF_INET for IPv4.
    socklen_t ToSockaddr(uint16_t port, sockaddr_storage& out, int family = AF_UNSPEC) const;
    // AF_INET or AF_INET6 (a v4-mapped peer comes out as IPv4); nothing for
    // other families or a length too short for the family.
    static std::optional<NetEndpoint> FromSockaddr(const sockaddr* sa, socklen_t len);

private:
    Bytes m_bytes{};
};

// An address with its port, as a socket end is.
struct NetEndpoint {
    NetAddress address;
    uint16_t port = 0;
    friend constexpr bool operator==(const NetEndpoint&, const NetEndpoint&) = default;
};

// 127.0.0.0/8 and ::1 (an IPv4 loopback reached over an IPv6 socket is
// ::ffff:127.0.0.0/104, which is the same value here).
constexpr bool IsLoopback(const NetAddress& a)
{
    return a.IsV4() ? (a.V4() >> 24) == 127 : a == NetAddress(NetAddress::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

// "This network": 0.0.0.0/8 and "::"; a connect to one reaches this host.
constexpr bool IsThisNetwork(const NetAddress& a)
{
    return a.IsV4() ? (a.V4() >> 24) == 0 : a == NetAddress();
}

// An inclusive range of addresses of one family.
struct NetRange {
    NetAddress first;
    NetAddress last;
    constexpr bool Contains(const NetAddress& a) const { return first <= a && a <= last; }
    friend constexpr bool operator==(const NetRange&, const NetRange&) = default;
};

// "10.0.0.0/8", "2001:db8:1::/64", "first-last" or one address. A prefix
// must have no bits set past its length (10.0.0.1/8 is refused, not
// widened), an IPv6 one is taken as written even where it covers the
// v4-mapped block (::/0 holds every IPv4 address); both ends of
// "first-last" are of one family and in order.
std::optional<NetRange> ParseRange(std::string_view text);
// A text ParseRange reads back as the same range, for every range it gives:
// one address, the prefix form where one fits, else "first-last".
std::string FormatRange(const NetRange& range);

} // namespace vs
