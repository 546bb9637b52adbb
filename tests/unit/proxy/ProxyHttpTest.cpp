// The HTTP step on its own: request detection, target extraction, rewriting.
#include "proxy/HttpRequest.h"

#include "http/HttpFramer.h"
#include "http/RequestHead.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

// One table row: a request as it arrives and what ExtractHttpTarget must make of it. Host, port
// and rewritten text count only for rows that expect Found; in the other rows they are fillers
// that the loop doesn't compare.
struct Case {
    const char* block;
    HttpTarget result;
    const char* host;
    int port;
    // The whole block after the call, body included. Null in rows that expect no target, because
    // there the block must come back as it went in.
    const char* rewritten;
};

// Taking the array by reference lets N be deduced from the table, so a row can be added without
// touching a count.
template <size_t N> void ExpectTargets(const Case (&cases)[N])
{
    for (const Case& c : cases) {
        // ExtractHttpTarget edits the block in place, so it works on a copy and c.block stays
        // intact for the comparison and the failure message.
        std::string block = c.block;
        std::string host;
        int port = 0;
        HttpTarget r = ExtractHttpTarget(block, host, port, 80, false);
        EXPECT_EQ(r, c.result) << c.block;
        if (r == HttpTarget::Found) {
            EXPECT_EQ(host, c.host) << c.block;
            EXPECT_EQ(port, c.port) << c.block;
            EXPECT_EQ(block, c.rewritten) << c.block;
        } else {
            // Bad, None and NotRequest alike must leave no partial edit behind.
            EXPECT_EQ(block, c.block) << "left unchanged";
        }
    }
}

TEST(ProxyHttp, ExtractsTargetAndRewritesToOriginForm)
{
    // Take the server1 row: the scheme and authority leave the request line, "Host: server1:8080"
    // goes in directly below it, both old host lines are dropped whatever their case, and Accept
    // stays. The new Host repeats the authority as written, so ":00081" is kept there although the
    // port is 81. The port 4294967376 is 2^32 + 80 and would pass for 80 if the number wrapped at
    // 32 bits.
    const Case cases[] = {
        {"GET http://host/ HTTP/1.0\r\n\r\n", HttpTarget::Found, "host", 80, "GET / HTTP/1.0\r\nHost: host\r\n\r\n"},
        {"get http://host:8080/x HTTP/1.0\r\n\r\n", HttpTarget::Found, "host", 8080, "get /x HTTP/1.0\r\nHost: host:8080\r\n\r\n"},
        // A Host naming another site gives way to the URI's authority.
        {"GET http://server1:8080/a/b.html HTTP/1.0\r\nAccept: */*\r\nhost: evil\r\nHost: evil2\r\n\r\n",
         HttpTarget::Found, "server1", 8080, "GET /a/b.html HTTP/1.0\r\nHost: server1:8080\r\nAccept: */*\r\n\r\n"},
        {"POST http://h/p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", HttpTarget::Found, "h", 80,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"},
        {"HEAD http://h:81/ HTTP/1.1\r\n\r\n", HttpTarget::Found, "h", 81, "HEAD / HTTP/1.1\r\nHost: h:81\r\n\r\n"},
        // No path: the origin still gets one.
        {"GET http://host HTTP/1.0\r\n\r\n", HttpTarget::Found, "host", 80, "GET / HTTP/1.0\r\nHost: host\r\n\r\n"},
        {"GET http://host?q=1 HTTP/1.1\r\n\r\n", HttpTarget::Found, "host", 80, "GET /?q=1 HTTP/1.1\r\nHost: host\r\n\r\n"},
        {"GET http://host:81?q HTTP/1.1\r\n\r\n", HttpTarget::Found, "host", 81, "GET /?q HTTP/1.1\r\nHost: host:81\r\n\r\n"},
        // A fragment never goes on the wire.
        {"GET http://host/a?b#c HTTP/1.1\r\n\r\n", HttpTarget::Found, "host", 80, "GET /a?b HTTP/1.1\r\nHost: host\r\n\r\n"},
        {"GET http://host#top HTTP/1.1\r\n\r\n", HttpTarget::Found, "host", 80, "GET / HTTP/1.1\r\nHost: host\r\n\r\n"},
        // Ports: digits only, 1-65535; an empty one is the default.
        {"GET http://h:65535/ HTTP/1.1\r\n\r\n", HttpTarget::Found, "h", 65535, "GET / HTTP/1.1\r\nHost: h:65535\r\n\r\n"},
        {"GET http://h:00081/ HTTP/1.1\r\n\r\n", HttpTarget::Found, "h", 81, "GET / HTTP/1.1\r\nHost: h:00081\r\n\r\n"},
        {"GET http://h:/ HTTP/1.1\r\n\r\n", HttpTarget::Found, "h", 80, "GET / HTTP/1.1\r\nHost: h:\r\n\r\n"},
        {"GET http://example.com:4294967376/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://h:65536/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://h:0/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://h:-1/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://h:+80/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://h:8o/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://h:99999999999999999999999/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        // "://" at position 15 or later of the text after the method.
        {"GET verylongschemex://h/ HTTP/1.0\r\n\r\n", HttpTarget::None, "", 80, nullptr},
        {"GET /relative HTTP/1.0\r\nHost: h\r\n\r\n", HttpTarget::None, "", 80, nullptr},
        {"GET http://hostonly", HttpTarget::None, "", 80, nullptr},
        {"CONNECT h:443 HTTP/1.1\r\n\r\n", HttpTarget::NotRequest, "", 80, nullptr},
        {"USER bob\r\n", HttpTarget::NotRequest, "", 80, nullptr},
    };
    ExpectTargets(cases);
}

TEST(ProxyHttp, SocksSessionsKeepTheirPortUnlessTheUriNamesOne)
{
    std::string block = "GET http://h/x HTTP/1.0\r\n\r\n";
    std::string host;
    int port = 8000;
    EXPECT_EQ(ExtractHttpTarget(block, host, port, 80, true), HttpTarget::Found);
    EXPECT_EQ(port, 8000);
    // The first call rewrote the block to origin form, which no longer holds a target, so a new
    // request is needed. The port still holds 8000 here.
    block = "GET http://h:81/x HTTP/1.0\r\n\r\n";
    EXPECT_EQ(ExtractHttpTarget(block, host, port, 80, true), HttpTarget::Found);
    EXPECT_EQ(port, 81);
}

TEST(ProxyHttp, RequestDetectionIgnoresCase)
{
    EXPECT_TRUE(IsHttpRequest("GET / HTTP/1.0"));
    EXPECT_TRUE(IsHttpRequest("post /x HTTP/1.0"));
    EXPECT_TRUE(IsHttpRequest("HeAd / HTTP/1.0"));
    // Starting with an accepted method is not enough; the word has to end there.
    EXPECT_FALSE(IsHttpRequest("GETX / HTTP/1.0"));
    EXPECT_FALSE(IsHttpRequest("PUT / HTTP/1.0"));
    // Shorter than the shortest accepted method.
    EXPECT_FALSE(IsHttpRequest("GE"));
}

// The head the framer parsed gives the same target and the same bytes as
// the block it came in.
TEST(ProxyHttp, ParsedHeadGivesWhatTheBlockGives)
{
    // Each entry stops at its blank line, even the POST that announces three bytes, because a
    // serialised head is compared with the entire block. One entry ends its lines with a bare LF,
    // which both forms must treat alike.
    const char* heads[] = {
        "GET http://host/ HTTP/1.0\r\n\r\n",
        "get http://host:8080/x HTTP/1.0\r\n\r\n",
        "GET http://server1:8080/a/b.html HTTP/1.0\r\nAccept: */*\r\nhost: evil\r\nHost: evil2\r\n\r\n",
        "POST http://h/p HTTP/1.1\r\nContent-Length: 3\r\n\r\n",
        "GET http://host HTTP/1.0\nX: y\n\n",
        "GET http://host?q=1 HTTP/1.1\r\n\r\n",
        "GET http://host/a?b#c HTTP/1.1\r\n\r\n",
        "GET http://host#top HTTP/1.1\r\n\r\n",
        "GET http://h:/ HTTP/1.1\r\n\r\n",
        "GET http://h:00081/ HTTP/1.1\r\n\r\n",
        "GET http://h:65536/ HTTP/1.1\r\n\r\n",
        "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET verylongschemex://h/ HTTP/1.0\r\n\r\n",
        "GET /relative HTTP/1.0\r\nHost: h\r\n\r\n",
        "PUT http://h/ HTTP/1.1\r\n\r\n",
        "CONNECT h:443 HTTP/1.1\r\n\r\n",
        "GET http://[::1]:8080/x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
        "GET http://[2001:DB8:0::1]/x#f HTTP/1.1\r\n\r\n",
        "GET http://[::1]?x HTTP/1.1\r\n\r\n",
        "GET http://[::1]:0/ HTTP/1.1\r\n\r\n",
    };
    for (bool keep : {false, true}) {
        for (const char* text : heads) {
            std::string block = text;
            std::string host1, host2;
            // Both start from the same value, so a port that neither form sets still compares
            // equal.
            int port1 = 8000, port2 = 8000;
            HttpTarget r1 = ExtractHttpTarget(block, host1, port1, 80, keep);
            http::HttpFramer framer(http::Side::Request);
            std::vector<http::Piece> pieces;
            // The framer gets the original text, since the call above may already have rewritten
            // the block.
            framer.Feed(text, pieces);
            // An assertion that ends the test, because the next line indexes the first piece.
            ASSERT_FALSE(pieces.empty()) << text;
            http::RequestHead head(std::move(pieces[0].head), std::move(pieces[0].index));
            HttpTarget r2 = ExtractHttpTarget(head, host2, port2, 80, keep);
            EXPECT_EQ(r1, r2) << text;
            EXPECT_EQ(host1, host2) << text;
            EXPECT_EQ(port1, port2) << text;
            // By now each form has applied its own edit, so this compares rewritten with
            // rewritten, or untouched with untouched when no target was found.
            EXPECT_EQ(head.Serialise(), block) << text;
        }
    }
}

// The block form looks for "://" up to 15 bytes past the method, across
// the line end; a framed head's target is its request line's alone, so a
// header line never names the server.
TEST(ProxyHttp, FramedTargetComesFromTheRequestLineOnly)
{
    // Counted from the slash after "GET ", the "://" of the header line sits at position 13, below
    // the limit of 15, so a search that ignored the line end would take "evil" for the server.
    const std::string text = "GET / HTTP/1.1\r\nX://evil/\r\n\r\n";
    http::HttpFramer framer(http::Side::Request);
    std::vector<http::Piece> pieces;
    framer.Feed(text, pieces);
    ASSERT_FALSE(pieces.empty());
    http::RequestHead head(std::move(pieces[0].head), std::move(pieces[0].index));
    std::string host;
    int port = 80;
    EXPECT_EQ(ExtractHttpTarget(head, host, port, 80, false), HttpTarget::None);
    // With no target the head goes out byte for byte, the odd header line included.
    EXPECT_EQ(head.Serialise(), text);
}

TEST(ProxyHttp, BracketedIpv6Hosts)
{
    // The host comes out without brackets, and an IPv4-mapped address comes out as plain dotted
    // IPv4, while the Host line keeps the bracketed text. The Bad rows are a missing closing
    // bracket, text that is no address, stray text after the bracket and a port above 65535.
    const Case cases[] = {
        {"GET http://[::1]:8080/x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", HttpTarget::Found, "::1", 8080,
         "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
        // The connect path gets the canonical address; the origin the text as written.
        {"GET http://[2001:DB8:0::0001]/ HTTP/1.1\r\nHost: other\r\n\r\n", HttpTarget::Found, "2001:db8::1", 80,
         "GET / HTTP/1.1\r\nHost: [2001:DB8:0::0001]\r\n\r\n"},
        {"GET http://[::1]:/ HTTP/1.1\r\n\r\n", HttpTarget::Found, "::1", 80, "GET / HTTP/1.1\r\nHost: [::1]:\r\n\r\n"},
        {"GET http://[::ffff:127.0.0.1]:81/ HTTP/1.1\r\n\r\n", HttpTarget::Found, "127.0.0.1", 81,
         "GET / HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:81\r\n\r\n"},
        {"GET http://[::1 HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://[zz]/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://[::1]x/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
        {"GET http://[::1]:65536/ HTTP/1.1\r\n\r\n", HttpTarget::Bad, "", 0, nullptr},
    };
    ExpectTargets(cases);
}

} // namespace
} // namespace vs
