// The SOCKS request parsers on their own, fed every prefix of each message:
// a prefix must ask for more, the whole message parses, extra bytes stay.
#include "platform/net/SocketError.h"
#include "proxy/steps/SocksStep.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

using socks::Parse;

// Builds a message from numbers, so zero bytes and values above 127 can be written as they go over
// the wire.
std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += char(c);
    return s;
}

// Every proper prefix of a good message is Incomplete; the whole is Done and
// uses exactly the message, not the trailing bytes.
template <typename F>
void CheckSplits(const std::string& msg, F parse)
{
    // Each prefix is parsed from its start with a fresh count, so a parser cannot lean on what an
    // earlier call saw.
    for (size_t cut = 0; cut < msg.size(); ++cut) {
        size_t used = 0;
        EXPECT_EQ(parse(msg.substr(0, cut), used), Parse::Incomplete) << "cut at " << cut;
    }
    size_t used = 0;
    // "GET" plays the part of data sent right behind the message. If used counted it, the caller
    // would lose the start of that data.
    ASSERT_EQ(parse(msg + "GET", used), Parse::Done);
    EXPECT_EQ(used, msg.size());
}

TEST(SocksParse, Request4And4aAtEverySplit)
{
    struct Case {
        std::string msg;
        uint8_t command;
        uint16_t port;
        const char* user;
        const char* host;
        bool named;
    } cases[] = {
        {Bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "bob" + '\0', 1, 80, "bob", "10.0.0.1", false},
        {Bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1, 0}), 1, 8080, "", "127.0.0.1", false},
        {Bytes({4, 2, 0, 21, 1, 2, 3, 4, 0}), 2, 21, "", "1.2.3.4", false},
        {Bytes({4, 1, 1, 187, 0, 0, 0, 7}) + "u" + '\0' + "example.org" + '\0', 1, 443, "u", "example.org", true},
    };
    for (const Case& c : cases) {
        // The lambda drops the parsed request, as CheckSplits looks only at the result and the
        // count. The fields are checked by the second parse below, on the message without trailing
        // bytes.
        CheckSplits(c.msg, [](const std::string& in, size_t& used) {
            socks::Request4 r;
            return socks::ParseRequest4(in, r, used);
        });
        socks::Request4 r;
        size_t used = 0;
        ASSERT_EQ(socks::ParseRequest4(c.msg, r, used), Parse::Done);
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.userId, c.user);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.named, c.named);
    }
}

TEST(SocksParse, Request4RefusesOverlongAndEmptyFields)
{
    size_t used = 0;
    socks::Request4 r;
    // Neither long field has its ending zero byte. Waiting for it would give Incomplete for as
    // long as bytes came, so 300 of them must already be Bad.
    std::string longUser = Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(300, 'a');
    EXPECT_EQ(socks::ParseRequest4(longUser, r, used), Parse::Bad);
    std::string longHost = Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + std::string(300, 'h');
    EXPECT_EQ(socks::ParseRequest4(longHost, r, used), Parse::Bad);
    // The first of the last two zeros ends an empty user id, the second an empty host name, which
    // is refused.
    EXPECT_EQ(socks::ParseRequest4(Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 0}), r, used), Parse::Bad);
    // A wrong version is Bad at once, although the input is shorter than any full request.
    EXPECT_EQ(socks::ParseRequest4(Bytes({5, 1, 0}), r, used), Parse::Bad);
}

TEST(SocksParse, Socks5MessagesAtEverySplit)
{
    // The second byte counts the methods that follow, so this greeting is complete at four bytes.
    CheckSplits(Bytes({5, 2, 0, 2}), [](const std::string& in, size_t& used) {
        std::string_view m;
        return socks::ParseGreeting5(in, m, used);
    });
    // The name and the password each follow their own length byte, 3 and 2 here.
    CheckSplits(Bytes({1, 3}) + "bob" + Bytes({2}) + "pw", [](const std::string& in, size_t& used) {
        std::string u, p;
        return socks::ParseAuth5(in, u, p, used);
    });
    struct Case {
        std::string msg;
        uint8_t type;
        const char* host;
        uint16_t port;
    } cases[] = {
        {Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), 1, "127.0.0.1", 80},
        {Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({1, 187}), 3, "localhost", 443},
        {Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}), 4, "::1", 22},
        // A v4-mapped target is an IPv4 one from here on.
        {Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0, 22}), 4, "10.1.2.3", 22},
        // The canonical text: lower case, the longest zero run as "::".
        {Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0x1f, 0x90}), 4,
         "2001:db8:0:1::abcd", 8080},
    };
    for (const Case& c : cases) {
        CheckSplits(c.msg, [](const std::string& in, size_t& used) {
            socks::Request5 r;
            return socks::ParseRequest5(in, r, used);
        });
        socks::Request5 r;
        size_t used = 0;
        ASSERT_EQ(socks::ParseRequest5(c.msg, r, used), Parse::Done);
        EXPECT_EQ(r.addressType, c.type);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
    }
    // Starts as "x" so that the empty result below must come from the parser. An offer of no
    // methods is still Done, and refusing it is left to the caller.
    std::string_view m = "x";
    size_t used = 0;
    EXPECT_EQ(socks::ParseGreeting5(Bytes({5, 0}), m, used), Parse::Done);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(used, 2u);
    // Kept in a variable because m is a view and owns no bytes, so the input has to outlive the
    // comparison.
    const std::string offer = Bytes({5, 2, 0, 2, 9});
    EXPECT_EQ(socks::ParseGreeting5(offer, m, used), Parse::Done);
    EXPECT_EQ(m, Bytes({0, 2}));
    // Two bytes of head and two methods make 4; the trailing 9 is not part of the offer.
    EXPECT_EQ(used, 4u);
    socks::Request5 r;
    // A host name of length zero is Bad, even with the port bytes in place.
    EXPECT_EQ(socks::ParseRequest5(Bytes({5, 1, 0, 3, 0, 0, 80}), r, used), Parse::Bad);
}

TEST(SocksParse, Replies)
{
    // The second byte is 90 for granted and 91 for refused. Port and address follow, high byte
    // first, so 0x7f000001 becomes 127, 0, 0, 1.
    EXPECT_EQ(socks::Reply4(true, 0x7f000001, 8080), Bytes({0, 90, 0x1f, 0x90, 127, 0, 0, 1}));
    EXPECT_EQ(socks::Reply4(false, 0, 0), Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(socks::Reply5Text(5, NetEndpoint{NetAddress::FromV4(0x0a000001), 80}),
              Bytes({5, 5, 0, 1, 10, 0, 0, 1, 0, 80}));
    // The bound end in its own family: type 4 with 16 bytes for IPv6.
    EXPECT_EQ(socks::Reply5Text(0, NetEndpoint{*NetAddress::Parse("2001:db8::7"), 0x1234}),
              Bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x12, 0x34}));
    // A refusal says 0.0.0.0:0 as it always has.
    EXPECT_EQ(socks::Reply5Text(socks::kAddressNotSupported), Bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}));
    // These two socket errors each have a reply code of their own, so the client can tell a
    // refused connection from an unknown host.
    EXPECT_EQ(socks::ReplyForError(kSockConnRefused), socks::kRefused);
    EXPECT_EQ(socks::ReplyForError(kSockHostNotFound), socks::kHostUnreachable);
}

} // namespace
} // namespace vs
