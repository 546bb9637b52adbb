/*
 * Converts addresses and address ranges between text, the 16-byte value and socket structures.
 * Text with a colon is read as IPv6 and other text as a dotted quad; both end in the same 16-byte
 * form, so later steps ask IsV4 instead of carrying a family along. Ranges build on this: their
 * ends go through NetAddress::Parse, and a prefix is widened by the helper that FormatRange later
 * uses to search for a prefix giving the same range. No state is kept between calls, and input
 * that does not fit comes back as an empty optional or a zero length.
 */
#include "platform/net/NetAddress.h"

#include "platform/Hex.h"

#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace vs {

namespace {

// Needs exactly four parts and the whole text used up. out may be partly written when this returns
// false, so callers read it only after true.
bool ParseDotted(std::string_view text, uint8_t out[4])
{
    int part = 0;
    size_t i = 0;
    for (;;) {
        size_t start = i;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit stays unread and
        // then fails the test for a dot: "1234.1.1.1" reads 123 and finds '4'.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + unsigned(text[i++] - '0');
        size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        out[part++] = uint8_t(value);
        if (part == 4)
            return i == text.size();
        if (i >= text.size() || text[i] != '.')
            return false;
        ++i;
    }
}

// Colon-separated fields of one side of "::" into fields[count...]. The
// last field of the text may be an IPv4 tail (two fields).
bool ParseFields(std::string_view side, bool v4TailAllowed, uint16_t* fields, int& count)
{
    if (side.empty())
        return true;
    size_t i = 0;
    for (;;) {
        size_t end = side.find(':', i);
        std::string_view field = side.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (end == std::string_view::npos && v4TailAllowed && field.find('.') != std::string_view::npos) {
            uint8_t q[4];
            if (count > 6 || !ParseDotted(field, q))
                return false;
            fields[count++] = uint16_t(q[0] << 8 | q[1]);
            fields[count++] = uint16_t(q[2] << 8 | q[3]);
            return true;
        }
        // An empty field means a stray colon, as in "1:" at the end of a side. Four hex digits
        // keep value within 16 bits, and the count test keeps the write below inside the caller's
        // eight fields.
        if (field.empty() || field.size() > 4 || count >= 8)
            return false;
        unsigned value = 0;
        for (char c : field) {
            int h = HexDigit(c);
            if (h < 0)
                return false;
            value = value << 4 | unsigned(h);
        }
        fields[count++] = uint16_t(value);
        if (end == std::string_view::npos)
            return true;
        i = end + 1;
    }
}

// Fields before "::" fill the value from the front and those after it from the back; the zeroed
// bytes between them are the gap. Without "::" all eight fields must be written out.
std::optional<NetAddress> ParseV6(std::string_view text)
{
    uint16_t head[8], tail[8];
    int nh = 0, nt = 0;
    size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!ParseFields(text, true, head, nh) || nh != 8)
            return std::nullopt;
    } else {
        std::string_view before = text.substr(0, gap), after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos || (!after.empty() && after.front() == ':'))
            return std::nullopt;
        // "::" stands for at least one zero field.
        if (!ParseFields(before, false, head, nh) || !ParseFields(after, true, tail, nt) || nh + nt > 7)
            return std::nullopt;
    }
    NetAddress::Bytes b{};
    for (int i = 0; i < nh; ++i) {
        b[size_t(2 * i)] = uint8_t(head[i] >> 8);
        b[size_t(2 * i + 1)] = uint8_t(head[i]);
    }
    for (int i = 0; i < nt; ++i) {
        // The tail is aligned to the end: for "2001:db8::1" nt is 1, so its only field goes to
        // bytes 14 and 15.
        size_t at = size_t(2 * (8 - nt + i));
        b[at] = uint8_t(tail[i] >> 8);
        b[at + 1] = uint8_t(tail[i]);
    }
    return NetAddress(b);
}

} // namespace

std::string NetAddress::ToString() const
{
    // Made for every accepted client: digits by hand, not by printf.
    char buf[48];
    if (IsV4()) {
        char* p = buf;
        for (size_t i = 12; i < 16; ++i) {
            if (i > 12)
                *p++ = '.';
            // to_chars writes no terminator, so the length is taken from the pointer it returns.
            p = std::to_chars(p, buf + sizeof buf, unsigned(m_bytes[i])).ptr;
        }
        return std::string(buf, size_t(p - buf));
    }
    unsigned f[8];
    for (int i = 0; i < 8; ++i)
        f[i] = unsigned(m_bytes[size_t(2 * i)]) << 8 | m_bytes[size_t(2 * i + 1)];
    int bestAt = -1, bestLen = 1; // a single zero field is never compressed
    for (int i = 0; i < 8;) {
        if (f[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && f[j] == 0)
            ++j;
        // The strict comparison keeps the leftmost of equal runs: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (j - i > bestLen) {
            bestAt = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestAt) {
            out += "::";
            // The loop's own increment adds the last step, which puts i on the first field after
            // the run.
            i += bestLen - 1;
            continue;
        }
        // The "::" already separates the next field, so no further colon follows it.
        if (!out.empty() && out.back() != ':')
            out += ':';
        out.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, f[i], 16).ptr - buf));
    }
    return out;
}

std::optional<NetAddress> NetAddress::Parse(std::string_view text)
{
    if (text.find(':') == std::string_view::npos) {
        uint8_t q[4];
        if (!ParseDotted(text, q))
            return std::nullopt;
        return FromV4(uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3]);
    }
    return ParseV6(text);
}

socklen_t NetAddress::ToSockaddr(uint16_t port, sockaddr_storage& out, int family) const
{
    // Clearing the whole structure also leaves the IPv6 flow and scope fields zero.
    out = sockaddr_storage{};
    if (family == AF_UNSPEC)
        family = IsV4() ? AF_INET : AF_INET6;
    if (family == AF_INET) {
        if (!IsV4())
            return 0;
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // The bytes are already in network order, so unlike the port they are copied without a
        // swap.
        std::memcpy(&in->sin_addr, m_bytes.data() + 12, 4);
        return sizeof(sockaddr_in);
    }
    if (family != AF_INET6)
        return 0;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, m_bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

std::optional<NetEndpoint> NetAddress::FromSockaddr(const sockaddr* sa, socklen_t len)
{
    // The length must cover the family field before that field may be read.
    if (!sa || len < socklen_t(sizeof(sa_family_t)))
        return std::nullopt;
    if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in in;
        // Copying into a local makes the read independent of how sa is aligned.
        std::memcpy(&in, sa, sizeof in);
        return NetEndpoint{FromV4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
    }
    if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        Bytes b;
        std::memcpy(b.data(), &in6.sin6_addr, 16);
        return NetEndpoint{NetAddress(b), ntohs(in6.sin6_port)};
    }
    return std::nullopt;
}

namespace {

// The range of a prefix; nothing when a bit past the prefix is set.
std::optional<NetRange> PrefixRange(const NetAddress& base, int bits)
{
    NetAddress::Bytes first = base.Raw(), last = base.Raw();
    for (int i = 0; i < 16; ++i) {
        int keep = bits - 8 * i; // bits of this byte inside the prefix
        uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
        if (first[size_t(i)] & ~mask)
            return std::nullopt;
        last[size_t(i)] |= uint8_t(~mask);
    }
    return NetRange{NetAddress(first), NetAddress(last)};
}

} // namespace

std::optional<NetRange> ParseRange(std::string_view text)
{
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        auto base = NetAddress::Parse(text.substr(0, slash));
        std::string_view len = text.substr(slash + 1);
        // At most three characters keep bits at 999 or less, and a leading zero is refused as it
        // is in a dotted part.
        if (!base || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0'))
            return std::nullopt;
        int bits = 0;
        for (char c : len) {
            if (c < '0' || c > '9')
                return std::nullopt;
            bits = bits * 10 + (c - '0');
        }
        // An IPv4 text takes an IPv4 prefix length.
        bool dotted = text.substr(0, slash).find(':') == std::string_view::npos;
        if (bits > (dotted ? 32 : 128))
            return std::nullopt;
        return PrefixRange(*base, dotted ? bits + 96 : bits);
    }
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
        auto first = NetAddress::Parse(text.substr(0, dash));
        auto last = NetAddress::Parse(text.substr(dash + 1));
        if (!first || !last || first->IsV4() != last->IsV4() || *last < *first)
            return std::nullopt;
        return NetRange{*first, *last};
    }
    auto one = NetAddress::Parse(text);
    if (!one)
        return std::nullopt;
    return NetRange{*one, *one};
}

std::string FormatRange(const NetRange& range)
{
    if (range.first == range.last)
        return range.first.ToString();
    bool v4 = range.first.IsV4();
    for (int bits = v4 ? 96 : 0; bits <= 128; ++bits) {
        auto r = PrefixRange(range.first, bits);
        if (r && *r == range)
            return range.first.ToString() + "/" + std::to_string(v4 ? bits - 96 : bits);
    }
    return range.first.ToString() + "-" + range.last.ToString();
}

} // namespace vs
