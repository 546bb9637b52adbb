// The CONNECT head and the "Connect ports" list on their own.
#include "proxy/steps/ConnectTunnel.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

using connect::Parse;

// Each head is cut at every length short of the whole, and every cut must give Incomplete, so a
// caller can go on reading and parse its buffer again. The whole head must then give Done, with
// the keyword in either case and with "\r\n" or bare "\n" line ends.
TEST(ConnectParse, HeadAtEverySplit)
{
    struct Case {
        std::string head;
        const char* host;
        int port;
    } cases[] = {
        {"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\nUser-Agent: curl\r\n\r\n", "example.org", 443},
        {"connect 127.0.0.1:8443 HTTP/1.0\r\n\r\n", "127.0.0.1", 8443},
        {"CONNECT h:1 HTTP/1.1\n\n", "h", 1},
    };
    for (const Case& c : cases) {
        // The cuts run from the empty string to a head that lacks only its final "\n".
        for (size_t cut = 0; cut < c.head.size(); ++cut) {
            std::string host;
            int port = 0;
            size_t used = 0;
            EXPECT_EQ(connect::ParseConnect(c.head.substr(0, cut), host, port, used), Parse::Incomplete)
                << c.head << " cut " << cut;
        }
        std::string host;
        int port = 0;
        size_t used = 0;
        // Three bytes follow the blank line, as when a client sends on without waiting for the
        // answer. They must not be counted: for "CONNECT h:1 HTTP/1.1\n\n" used is 22, not 25.
        ASSERT_EQ(connect::ParseConnect(c.head + "\x16\x03\x01", host, port, used), Parse::Done);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(used, c.head.size());
    }
}

// The heads in the list all end in a blank line, so Bad must come from what they say and not from
// missing bytes.
TEST(ConnectParse, RefusesMalformedHeads)
{
    const char* bad[] = {
        "CONNECT example.org HTTP/1.1\r\n\r\n", // no port
        "CONNECT example.org:99999 HTTP/1.1\r\n\r\n",
        "CONNECT example.org:0 HTTP/1.1\r\n\r\n",
        "CONNECT :443 HTTP/1.1\r\n\r\n",
        "CONNECT a:44x HTTP/1.1\r\n\r\n",
        "CONNECT user@host:443 HTTP/1.1\r\n\r\n",
        "CONNECT host:443\r\n\r\n", // no version
    };
    for (const char* b : bad) {
        std::string host;
        int port = 0;
        size_t used = 0;
        EXPECT_EQ(connect::ParseConnect(b, host, port, used), Parse::Bad) << b;
    }
    std::string host;
    int port = 0;
    size_t used = 0;
    // Another method is NotConnect, not Bad, which lets a caller tell other HTTP requests from a
    // broken CONNECT.
    EXPECT_EQ(connect::ParseConnect("GET / HTTP/1.0\r\n\r\n", host, port, used), Parse::NotConnect);
    // The request line is good but no blank line ever comes. After 9000 more bytes the answer must
    // be Bad, as Incomplete would let a head grow without limit.
    EXPECT_EQ(connect::ParseConnect("CONNECT h:443 HTTP/1.1\r\n" + std::string(9000, 'x'), host, port, used),
              Parse::Bad);
}

// A good target comes back without its brackets and in canonical text: "[2001:DB8::0:1]" gives
// "2001:db8::1".
TEST(ConnectParse, BracketedIpv6Targets)
{
    struct Case {
        const char* head;
        Parse result;
        const char* host;
        int port;
    } cases[] = {
        {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", Parse::Done, "::1", 443},
        {"CONNECT [2001:DB8::0:1]:8443 HTTP/1.1\r\nHost: [2001:DB8::0:1]:8443\r\n\r\n", Parse::Done, "2001:db8::1", 8443},
        {"CONNECT [::1] HTTP/1.1\r\n\r\n", Parse::Bad, "", 0},
        {"CONNECT [::1]: HTTP/1.1\r\n\r\n", Parse::Bad, "", 0},
        {"CONNECT [::1:443 HTTP/1.1\r\n\r\n", Parse::Bad, "", 0},
        {"CONNECT [zz]:443 HTTP/1.1\r\n\r\n", Parse::Bad, "", 0},
        {"CONNECT [::1]x:443 HTTP/1.1\r\n\r\n", Parse::Bad, "", 0},
        {"CONNECT [::1]:65536 HTTP/1.1\r\n\r\n", Parse::Bad, "", 0},
        // Without brackets the last colon could be the address's own.
        {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", Parse::Bad, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        size_t used = 0;
        ASSERT_EQ(connect::ParseConnect(c.head, host, port, used), c.result) << c.head;
        // Refused rows hold "" and 0 only as fillers, so host and port are compared for Done
        // alone.
        if (c.result != Parse::Done)
            continue;
        EXPECT_EQ(host, c.host) << c.head;
        EXPECT_EQ(port, c.port) << c.head;
    }
}

TEST(ConnectParse, PortList)
{
    EXPECT_EQ(connect::ParsePortList(""), std::set<int>{});
    EXPECT_EQ(connect::ParsePortList("443"), std::set<int>{443});
    // The items x, 0, 70000 and the empty one are dropped without spoiling the ports around them.
    EXPECT_EQ(connect::ParsePortList(" 443, 8443 ,x,0,70000,,563"), (std::set<int>{443, 563, 8443}));
    // The list as a whole and the one-port question agree item by item.
    struct Case {
        const char* item;
        int port; // 0: not a port
    } cases[] = {
        {"443", 443},        {" \t443 \t", 443}, {"+443", 443},  {"65535", 65535}, {"0443", 443},
        {"-443", 0},         {"0", 0},            {"65536", 0},   {"99999999999999999999", 0},
        {"443x", 0},         {"4 43", 0},         {"0x1bb", 0},   {"", 0},
        {" ", 0},            {"+", 0},            {"443\n", 0},
    };
    for (const Case& c : cases) {
        // The item stands between 1 and 2, so a bad one that ended the parse early would lose the
        // 2.
        std::string list = std::string("1,") + c.item + ",2";
        std::set<int> want{1, 2};
        if (c.port)
            want.insert(c.port);
        EXPECT_EQ(connect::ParsePortList(list), want) << c.item;
        // A bad item is asked about as 443, because several of them, such as "443x" and "-443",
        // would pass for it in a looser reading.
        EXPECT_EQ(connect::PortListed(list, c.port ? c.port : 443), c.port != 0) << c.item;
    }
    EXPECT_TRUE(connect::PortListed("8443, 443", 443));
    EXPECT_FALSE(connect::PortListed("", 443));
    // The match is on the whole number, so 443 is not found in 4430.
    EXPECT_FALSE(connect::PortListed("4430", 443));
}

} // namespace
} // namespace vs
