// The parsed request head: its lookups and edits write what the block
// helpers write for the same head, and the framer refuses malformed bracket
// hosts however the head is split.
#include "http/HttpFramer.h"
#include "http/HttpHead.h"
#include "http/RequestHead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vs::http {
namespace {

// The rows differ where header matching can go wrong: names in mixed case, Host given twice, lines
// ending in a bare LF, blanks around a value, near misses such as X-Range and Ranges beside range,
// and a head with no headers. Another test takes the second row by its index, so a new row belongs
// after it.
const char* const kHeads[] = {
    "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /a HTTP/1.1\r\nhost: x\r\nAccept: */*\r\nHOST: y\r\nRange: bytes=1-\r\n\r\n",
    "GET /a HTTP/1.0\nRange:1-2\nIf-Modified-Since:  Sat, 01 Jan 2000 00:00:00 GMT \n\n",
    "GET / HTTP/1.1\r\nX-Range: 1\r\nRanges: 2\r\nrange: 3\r\n\r\n",
    "GET / HTTP/1.1\r\n\r\n",
    "POST /p HTTP/1.1\r\nContent-Length: 3\r\nRange: x\r\n\r\n",
};

TEST(RequestHead, EditsWriteWhatTheBlockHelpersWrite)
{
    // One edit, applied both to the text block and to the parsed head. With insertName null it is
    // a removal; otherwise the named header is replaced by insertValue.
    struct Edit {
        const char* remove; // with its colon, as the block helpers name it
        const char* insertName; // null: none
        const char* insertValue;
    };
    // The plans run from no edit at all to several in a row. The last one removes a header that
    // none of the heads carry and replaces Host twice, so an edit must also work on a header that
    // an earlier edit wrote.
    const std::vector<std::vector<Edit>> plans = {
        {},
        {{"Range:", nullptr, nullptr}},
        {{"Host:", "Host", "h:81"}},
        {{"Host:", "Host", "h"}, {"If-Modified-Since:", "If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}},
        {{"Range:", nullptr, nullptr}, {"Unless-Modified-Since:", nullptr, nullptr}, {"Host:", "Host", "a"},
         {"Host:", "Host", "b"}},
    };
    // Six heads times five plans give 30 runs. Block and head are built afresh in each, so no edit
    // leaks from one plan into the next.
    for (const char* text : kHeads) {
        for (const auto& plan : plans) {
            std::string block = text;
            RequestHead head;
            ASSERT_TRUE(head.Parse(text)) << text;
            for (const Edit& e : plan) {
                // The block helpers take the name with its colon and RequestHead takes it without,
                // so "Range:" becomes "Range" here.
                std::string name(e.remove);
                name.pop_back();
                if (e.insertName) {
                    // ReplaceHeader is given a whole line including its CR LF, while Replace gets
                    // just the name and the bare value. The two outputs can therefore match only
                    // if the head adds the same separator and line end.
                    httphead::ReplaceHeader(block, e.remove, std::string(e.insertName) + ": " + e.insertValue + "\r\n");
                    head.Replace(name, e.insertValue);
                } else {
                    httphead::RemoveHeader(block, e.remove);
                    head.Remove(name);
                }
                // Lookups see the edits.
                EXPECT_EQ(head.Value(name).has_value(), httphead::HeaderText(block, e.remove).has_value()) << text;
            }
            // The whole text is compared, so the place of a replaced header and the line ends of
            // untouched ones count too, not just the values.
            EXPECT_EQ(head.Serialise(), block) << text;
            // Content-Length is in no plan, so it shows that edits leave other headers alone.
            for (const char* name : {"Host", "Range", "If-Modified-Since", "Content-Length"}) {
                std::optional<std::string> old = httphead::HeaderText(block, std::string(name) + ":");
                std::optional<std::string_view> now = head.Value(name);
                // Both sides must agree on presence before either is read; the assertion stops the
                // test before an empty optional is dereferenced.
                ASSERT_EQ(now.has_value(), old.has_value()) << text << name;
                if (old) {
                    EXPECT_EQ(std::string(*now), *old) << text << name;
                }
                // Number is checked for absent and non-numeric headers too, such as a Host of
                // "h:81": the rule is that it agrees with HeaderNumber, whatever that gives.
                EXPECT_EQ(head.Number(name), httphead::HeaderNumber(block, std::string(name) + ":")) << text;
            }
        }
    }
}

// This head has two Host headers in different case, so any tidying of names, order or duplicates
// would show in the text that Take returns.
TEST(RequestHead, UneditedHeadGoesOutAsItCame)
{
    RequestHead head;
    ASSERT_TRUE(head.Parse(kHeads[1]));
    head.Remove("Cookie"); // none there: nothing changes
    EXPECT_FALSE(head.Edited());
    EXPECT_EQ(head.Take(), kHeads[1]);
}

// The new target is shorter than the old one, 4 characters against 12, so the version and the
// headers after it must still be found and written whole. The method stays in lower case, as it
// was sent.
TEST(RequestHead, TargetEditKeepsTheRestOfTheLine)
{
    RequestHead head;
    ASSERT_TRUE(head.Parse("get http://h/x?y HTTP/1.0\r\nA: b\r\n\r\n"));
    EXPECT_EQ(head.Method(), "get");
    EXPECT_EQ(head.Target(), "http://h/x?y");
    EXPECT_EQ(head.Version(), "HTTP/1.0");
    head.SetTarget("/x?y");
    EXPECT_EQ(head.Target(), "/x?y");
    EXPECT_EQ(head.Serialise(), "get /x?y HTTP/1.0\r\nA: b\r\n\r\n");
    // The refusal is asked of an object that already holds a good, edited head, so earlier content
    // must not make Parse succeed.
    EXPECT_FALSE(head.Parse("not a request line\r\n\r\n"));
}

TEST(Authority, BracketedIpv6HostsAndTheirMalformedForms)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
        // Tells "h:" from "h": both have an empty port, but only the first has the colon. For rows
        // with ok false, host, port and this flag are not compared.
        bool hasPort;
    } cases[] = {
        {"h", true, "h", "", false},
        {"h:81", true, "h", "81", true},
        {"h:", true, "h", "", true},
        {"[::1]", true, "::1", "", false},
        {"[::1]:8080", true, "::1", "8080", true},
        {"[2001:db8::1]:", true, "2001:db8::1", "", true},
        {"[::ffff:192.0.2.1]:80", true, "::ffff:192.0.2.1", "80", true},
        {"[::1", false, "", "", false},
        {"[zz]", false, "", "", false},
        {"[::1]x", false, "", "", false},
        {"[::1]]:80", false, "", "", false},
        {"[192.0.2.1]", false, "", "", false}, // brackets are for IPv6 only
        {"[fe80::1%25eth0]", false, "", "", false},
        {"[]", false, "", "", false},
    };
    for (const Case& c : cases) {
        std::optional<Authority> a = SplitAuthority(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!a)
            continue;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->hasPort, c.hasPort) << c.text;
    }
}

// Fed whole, in two at every offset and byte by byte: the head and its
// target, or the status of the refusal.
std::vector<std::string> FrameRequests(std::string_view input, const std::vector<size_t>& cuts, int& status)
{
    // One framer takes all the parts, so what it keeps between two Feed calls is what the splits
    // put to the test.
    HttpFramer f(Side::Request);
    std::vector<std::string> heads;
    size_t at = 0;
    // The input's size closes the list: 10 bytes with a cut at 4 give the ends 4 and 10, so Feed
    // gets bytes 0 to 3, then 4 to 9. Cuts must ascend and stay within the input, because end - at
    // is unsigned.
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (size_t end : ends) {
        std::vector<Piece> pieces;
        // Feeding goes on after a refusal, so later bytes must neither yield another head nor
        // change the status the caller expects.
        f.Feed(input.substr(at, end - at), pieces);
        at = end;
        for (Piece& p : pieces)
            if (p.kind == Piece::Kind::Head) {
                // The head is built from the text and index the framer hands over, without Parse,
                // so the lookups below also check that index.
                RequestHead head(std::move(p.head), std::move(p.index));
                // A head without Host gives "-", as in "/x|-", which keeps a missing header apart
                // from an empty one.
                heads.push_back(std::string(head.Target()) + "|" + std::string(head.Value("Host").value_or("-")));
            }
    }
    status = f.Status();
    return heads;
}

TEST(RequestHead, FramerTakesBracketedHostsAndRefusesMalformedOnesAtEverySplit)
{
    struct Case {
        std::string input;
        std::vector<std::string> heads;
        int status;
    } cases[] = {
        {"GET http://[::1]:8080/x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {"http://[::1]:8080/x|[::1]:8080"}, 0},
        {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:81\r\n\r\n", {"/|[2001:db8::1]:81"}, 0},
        {"CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", {"[::1]:443|[::1]:443"}, 0},
        {"GET http://[::1/x HTTP/1.1\r\n\r\n", {}, 400},
        {"GET http://[zz]/ HTTP/1.1\r\n\r\n", {}, 400},
        {"GET http://[::1]x/ HTTP/1.1\r\n\r\n", {}, 400},
        {"CONNECT [::1:443 HTTP/1.1\r\n\r\n", {}, 400},
        {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", {}, 400},
        // The request before the malformed one is still framed.
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", {"/|a"}, 400},
        // Not bracketed: judged by the target step as before.
        {"GET http://h:8o/ HTTP/1.1\r\nHost: ::1\r\n\r\n", {"http://h:8o/|::1"}, 0},
    };
    for (const Case& c : cases) {
        // The single empty cut list is the run with the input fed whole. An input of n bytes gets
        // n + 1 runs: one whole, n - 1 in two parts and one byte by byte.
        std::vector<std::vector<size_t>> splits = {{}};
        for (size_t i = 1; i < c.input.size(); ++i)
            splits.push_back({i});
        std::vector<size_t> bytes;
        for (size_t i = 1; i < c.input.size(); ++i)
            bytes.push_back(i);
        splits.push_back(bytes);
        for (const auto& cuts : splits) {
            int status = 0;
            // The cut count in the message names the kind of run: 0 is whole, 1 is in two, more is
            // byte by byte.
            EXPECT_EQ(FrameRequests(c.input, cuts, status), c.heads) << c.input << " cuts " << cuts.size();
            EXPECT_EQ(status, c.status) << c.input;
        }
    }
}

} // namespace
} // namespace vs::http
