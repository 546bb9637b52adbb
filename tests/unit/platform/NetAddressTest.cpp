/*
 * Checks how NetAddress reads, prints, orders and converts addresses, then the range functions
 * built on it. Most tests are tables that pair an input with its expected result, and a loop runs
 * each row and names its text on failure. Facts that must hold in constant expressions are static
 * assertions, so breaking one stops the build before a test can run. Literals that should be valid
 * mostly pass through one small helper, while the refusal tests call the parsers directly. The
 * tests share no mutable state, so their order does not matter.
 */
#include "platform/net/NetAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace vs;

namespace {

// Parses a literal for the other tests. A bad literal is reported by its text and replaced with
// the default address, so the calling test goes on instead of reading an empty optional.
NetAddress A(std::string_view text)
{
    auto a = NetAddress::Parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(NetAddress());
}

// Usable in constant expressions: tables of fixed addresses need no start-up code.
static_assert(NetAddress::FromV4(0x7F000001).IsV4());
static_assert(NetAddress::FromV4(0x0A000001).V4() == 0x0A000001);
static_assert(NetAddress::FromV4(0x0A000001) < NetAddress::FromV4(0x0A000002));
static_assert(IsLoopback(NetAddress::FromV4(0x7F123456)) && !IsLoopback(NetAddress::FromV4(0x80000000)));
// A default address is not IPv4 but still counts as this network, like the "::" row in the
// loopback table below.
static_assert(IsThisNetwork(NetAddress()) && !NetAddress().IsV4());

TEST(NetAddress, TextRoundTripsToItsCanonicalForm)
{
    // input, canonical text, IPv4
    struct Case {
        const char* in;
        const char* out;
        bool v4;
    };
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0", true},
        {"10.1.2.3", "10.1.2.3", true},
        {"255.255.255.255", "255.255.255.255", true},
        {"::ffff:192.0.2.1", "192.0.2.1", true},
        {"::FFFF:c000:0201", "192.0.2.1", true},
        {"::", "::", false},
        {"::1", "::1", false},
        {"0:0:0:0:0:0:0:1", "::1", false},
        {"1::", "1::", false},
        {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1", false},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
        // one zero field is written out, not compressed
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
        // the longest run wins; of equal runs the leftmost
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
        {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", false},
        {"1:0:0:0:0:0:0:0", "1::", false},
        {"0:0:0:0:0:0:0:0", "::", false},
        {"fe80::1:2", "fe80::1:2", false},
        // an IPv4 tail outside the mapped block is plain IPv6
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false},
        {"::192.0.2.1", "::c000:201", false},
        {"::ffff:0:1.2.3.4", "::ffff:0:102:304", false},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    };
    for (const Case& c : cases) {
        auto a = NetAddress::Parse(c.in);
        // Fatal, because the lines below dereference the optional. One row that does not parse
        // therefore ends the test and hides the rows after it.
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->ToString(), c.out) << c.in;
        EXPECT_EQ(a->IsV4(), c.v4) << c.in;
        // Parsing the printed text must give an equal address, so the canonical form loses
        // nothing, even where the input was spelled differently.
        EXPECT_EQ(NetAddress::Parse(a->ToString()), a) << c.in;
        // The bytes are those the kernel's own parser gives.
        in6_addr k{};
        std::string in6 = c.v4 && std::string(c.in).find(':') == std::string::npos ? "::ffff:" + std::string(c.in) : c.in;
        ASSERT_EQ(inet_pton(AF_INET6, in6.c_str(), &k), 1) << in6;
        // All 16 bytes are compared in network order, which also fixes that an IPv4 address is
        // stored in its v4-mapped form.
        EXPECT_EQ(std::memcmp(&k, a->Raw().data(), 16), 0) << c.in;
    }
}

TEST(NetAddress, ParseRefusesWhatIsNotOneAddress)
{
    for (const char* bad : {"", " ", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "00.1.2.3", "256.1.1.1", "1.2.3.4 ",
                            " 1.2.3.4", "1.2.3.4:80", "1..3.4", "1.2.3.", ".1.2.3", "1.2.3.-4", "1.2.3.+4", "0x1.2.3.4",
                            "1234.1.1.1", "1.2.3.4/8", "[::1]", "[::1]:80", "::1%lo", "fe80::1%eth0", ":::", "1:::2",
                            "1::2::3", ":1::2", "1::2:", ":", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8",
                            "::1:2:3:4:5:6:7:8", "12345::", "g::", "::1.2.3", "::1.2.3.4:5", "1.2.3.4::", "::01.2.3.4",
                            "1:2:3:4:5:6:7:1.2.3.4", "::ffff:256.0.0.1", "localhost", "1.2.3.4\n"}) {
        EXPECT_FALSE(NetAddress::Parse(bad)) << '"' << bad << '"';
    }
    // An embedded NUL ends nothing: the whole view is the text.
    EXPECT_FALSE(NetAddress::Parse(std::string_view("::1\0", 4)));
}

TEST(NetAddress, OrderIsNumericAndKeepsIPv4AmongItself)
{
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // 0x7F000001 and 0x80000000 lie on either side of the sign bit, so a signed comparison would
    // put them in the wrong order.
    std::vector<uint32_t> values = {0, 1, 0x7F000001, 0x80000000, 0xFFFFFFFF, 0x0A000000, 0xC0A80101};
    for (int i = 0; i < 200; ++i)
        values.push_back(rng());
    // Every value meets every other in both directions, and itself, so the less, greater and equal
    // results are all covered.
    for (uint32_t a : values) {
        EXPECT_EQ(NetAddress::FromV4(a).V4(), a);
        for (uint32_t b : values)
            EXPECT_EQ(NetAddress::FromV4(a) <=> NetAddress::FromV4(b), a <=> b) << a << " " << b;
    }
    // IPv6 in 128-bit numeric order, the mapped block between its neighbours.
    std::vector<NetAddress> sorted = {A("::"), A("::1"), A("::fffe:ffff:ffff"), A("0.0.0.0"), A("255.255.255.255"),
                                      A("::1:0:0:0"), A("2001:db8::"), A("2001:db8::1"), A("2001:db8:0:1::"),
                                      A("fe80::"), A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")};
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    // is_sorted lets equal neighbours through; finding no equal pair makes the order strict.
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
}

TEST(NetAddress, SockaddrBothWays)
{
    sockaddr_storage ss;
    // IPv4 as AF_INET by default, v4-mapped when an IPv6 socket asks.
    NetAddress v4 = A("192.0.2.7");
    // The return value is the length to pass to the socket call, and 0 means the address has no
    // form in the requested family.
    ASSERT_EQ(v4.ToSockaddr(8080, ss), sizeof(sockaddr_in));
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 8080);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC0000207u);
    EXPECT_EQ(NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)), (NetEndpoint{v4, 8080}));

    ASSERT_EQ(v4.ToSockaddr(53, ss, AF_INET6), sizeof(sockaddr_in6));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr));
    auto back = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->address.IsV4()) << "a v4-mapped peer is IPv4";
    EXPECT_EQ(back->address.ToString(), "192.0.2.7");
    EXPECT_EQ(back->port, 53);

    NetAddress v6 = A("2001:db8::5");
    EXPECT_EQ(v6.ToSockaddr(1, ss, AF_INET), 0u) << "IPv6 has no AF_INET form";
    ASSERT_EQ(v6.ToSockaddr(443, ss), sizeof(sockaddr_in6));
    EXPECT_EQ(NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6)), (NetEndpoint{v6, 443}));
    EXPECT_EQ(v6.ToSockaddr(1, ss, AF_UNIX), 0u);

    // Short lengths and other families give nothing.
    EXPECT_FALSE(NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6) - 1));
    EXPECT_FALSE(NetAddress::FromSockaddr(nullptr, sizeof ss));
    // Refills the buffer as IPv4, so that the length below is one byte short of what its own
    // family needs.
    v4.ToSockaddr(1, ss);
    EXPECT_FALSE(NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in) - 1));
    // Only the family changes, and the length is ample for either kind, so the family alone must
    // cause the refusal.
    ss.ss_family = AF_UNIX;
    EXPECT_FALSE(NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof ss));
}

TEST(NetAddress, LoopbackAndThisNetwork)
{
    struct Case {
        const char* text;
        bool loopback, thisNet;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},   {"127.255.255.254", true, false}, {"::ffff:127.0.0.2", true, false},
        {"::1", true, false},         {"0.0.0.0", false, true},         {"0.1.2.3", false, true},
        {"::", false, true},          {"::ffff:0.0.0.0", false, true},  {"128.0.0.1", false, false},
        {"126.255.255.255", false, false}, {"1.0.0.0", false, false},    {"::2", false, false},
        // the old compatible form is routed over IPv6, not the loopback
        {"::127.0.0.1", false, false}, {"fe80::1", false, false},       {"::ffff:0:7f00:1", false, false},
    };
    for (const Case& c : cases) {
        NetAddress a = A(c.text);
        EXPECT_EQ(IsLoopback(a), c.loopback) << c.text;
        EXPECT_EQ(IsThisNetwork(a), c.thisNet) << c.text;
    }
}

TEST(NetRange, ParseContainsAndFormat)
{
    struct Case {
        const char* text;
        const char* first;
        const char* last;
        const char* formatted;
    };
    // A prefix over the mapped block loses the 96 fixed bits, so /104 becomes /8. A /95 is one bit
    // wider than the block and stays IPv6, though its last address prints as 255.255.255.255.
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0", "10.255.255.255", "10.0.0.0/8"},
        {"192.168.1.0/24", "192.168.1.0", "192.168.1.255", "192.168.1.0/24"},
        {"0.0.0.0/0", "0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
        {"10.1.2.3/32", "10.1.2.3", "10.1.2.3", "10.1.2.3"},
        {"10.0.0.128/25", "10.0.0.128", "10.0.0.255", "10.0.0.128/25"},
        {"2001:db8:1::/64", "2001:db8:1::", "2001:db8:1:0:ffff:ffff:ffff:ffff", "2001:db8:1::/64"},
        {"2001:db8::/127", "2001:db8::", "2001:db8::1", "2001:db8::/127"},
        {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0"},
        {"::1/128", "::1", "::1", "::1"},
        // an IPv6 prefix written over the mapped block is an IPv4 range
        {"::ffff:10.0.0.0/104", "10.0.0.0", "10.255.255.255", "10.0.0.0/8"},
        // an IPv6 prefix is taken as written, even where it holds IPv4 addresses
        {"::fffe:0:0/95", "::fffe:0:0", "255.255.255.255", "::fffe:0:0/95"},
        {"10.0.0.5-10.0.0.9", "10.0.0.5", "10.0.0.9", "10.0.0.5-10.0.0.9"},
        {"10.0.0.0-10.0.0.255", "10.0.0.0", "10.0.0.255", "10.0.0.0/24"},
        {"2001:db8::1-2001:db8::ff", "2001:db8::1", "2001:db8::ff", "2001:db8::1-2001:db8::ff"},
        {"10.0.0.7", "10.0.0.7", "10.0.0.7", "10.0.0.7"},
        {"2001:db8::7", "2001:db8::7", "2001:db8::7", "2001:db8::7"},
    };
    for (const Case& c : cases) {
        auto r = ParseRange(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->first, A(c.first)) << c.text;
        EXPECT_EQ(r->last, A(c.last)) << c.text;
        EXPECT_EQ(FormatRange(*r), c.formatted) << c.text;
        EXPECT_EQ(ParseRange(FormatRange(*r)), r) << c.text;
    }
    auto lan = ParseRange("192.168.1.0/24");
    for (auto [text, in] : {std::pair{"192.168.1.0", true}, {"192.168.1.255", true}, {"192.168.1.77", true},
                            {"192.168.0.255", false}, {"192.168.2.0", false}, {"::ffff:192.168.1.9", true},
                            {"::c0a8:109", false}})
        EXPECT_EQ(lan->Contains(A(text)), in) << text;
    auto net6 = ParseRange("2001:db8:1::/64");
    for (auto [text, in] : {std::pair{"2001:db8:1::", true}, {"2001:db8:1:0:ffff::1", true}, {"2001:db8:1:1::", false},
                            {"2001:db8::ffff", false}, {"10.0.0.1", false}})
        EXPECT_EQ(net6->Contains(A(text)), in) << text;
}

TEST(NetRange, ParseRefusesBadRanges)
{
    for (const char* bad : {"", "/", "10.0.0.0/", "/8", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0.0/+8",
                            "10.0.0.0/8/8", "10.0.0.1/8", "10.0.0.0/ 8", "2001:db8::/129", "2001:db8::1/64",
                            "::/1000", "10.0.0.9-10.0.0.5", "10.0.0.1-", "-10.0.0.1", "10.0.0.1-2001:db8::",
                            "::-10.0.0.1", "10.0.0.1 - 10.0.0.2", "10.0.0.1-10.0.0.2-10.0.0.3", "[::1]/128",
                            "10.0.0.0/8 "}) {
        EXPECT_FALSE(ParseRange(bad)) << '"' << bad << '"';
    }
}

} // namespace
