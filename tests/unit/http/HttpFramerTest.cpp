// The framer as one table: each case is fed whole, split in two at every
// offset, and one byte at a time; every way must give the same messages.
#include "http/HttpFramer.h"
#include "http/HttpHead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vs::http {
namespace {

// One row of the table. The fields with defaults come last, so a row stops at the last one it
// needs; a new field belongs at the end, or the positional rows shift.
struct Case {
    const char* name;
    Side side;
    std::string input;
    // One text per message: head + "|" + raw body, ending in "|E" when complete.
    std::vector<std::string> messages;
    int status = 0; // 400, 431, 502 when the framing must fail
    bool eof = false; // feed the end of the stream after the input
    // One entry per final answer, in order. A 100 uses none up: the long response row has six
    // responses but five methods, and its Head entry falls on the 200 with length 99, which
    // therefore has no body.
    std::vector<Method> expect = {}; // response side: the requests' methods
    bool eofCut = false; // the end of the stream cuts a message short
    std::string raw = {}; // request side: what follows a request that switches protocols
};

// What one run produced, in a form that can be compared between runs. eofClean stays true when no
// end of stream is fed.
struct Result {
    std::vector<std::string> messages;
    std::string raw;
    int status = 0;
    bool eofClean = true;
};

// Feeds the input in parts that end at the given cuts and rebuilds the messages from the pieces.
// The cuts must be ascending offsets within the input; the end of the input is added here, so an
// empty list means one single feed.
Result Frame(const Case& c, const std::vector<size_t>& cuts)
{
    HttpFramer f(c.side);
    // The methods go in before any bytes, because the framer needs them when a response head
    // completes: a HEAD answer has no body whatever its length says, and a 101 is accepted only
    // for an Upgrade request.
    for (Method m : c.expect)
        f.ExpectResponse(m);
    Result r;
    std::string current;
    bool open = false;
    std::vector<Piece> pieces;
    // Offsets in the pieces count from the start of the part just fed, so this must run after each
    // Feed with that same part.
    auto take = [&](std::string_view data) {
        for (const Piece& p : pieces) {
            switch (p.kind) {
            case Piece::Kind::Head:
                EXPECT_FALSE(open) << c.name << ": a head inside a message";
                // p.head is the complete head, while offset and length cover just those of its
                // bytes that lie in this part. With a head split over two reads the piece covers
                // its tail, hence ends_with and not equality.
                EXPECT_TRUE(p.length > 0 && p.head.ends_with(data.substr(p.offset, p.length))) << c.name;
                current = p.head + "|";
                open = true;
                break;
            case Piece::Kind::Body:
                EXPECT_TRUE(open) << c.name << ": a body outside a message";
                EXPECT_GT(p.length, 0u);
                // Body bytes are taken raw: for a chunked message the size lines, the chunk line
                // ends and the trailer are included.
                current.append(data.substr(p.offset, p.length));
                break;
            case Piece::Kind::End:
                EXPECT_TRUE(open) << c.name;
                r.messages.push_back(current + "|E");
                open = false;
                break;
            // Raw bytes come after a request that switches protocols. They belong to no message,
            // so none may be open and the framer must report the switch.
            case Piece::Kind::Raw:
                EXPECT_FALSE(open) << c.name;
                EXPECT_TRUE(f.Switching()) << c.name;
                r.raw.append(data.substr(p.offset, p.length));
                break;
            }
        }
        // Feed appends to the vector; pieces left in it would be taken again with the offsets of
        // another part.
        pieces.clear();
    };
    size_t prev = 0;
    std::vector<size_t> all = cuts;
    // The last part runs to the end of the input, with or without cuts before it.
    all.push_back(c.input.size());
    for (size_t cut : all) {
        std::string_view part = std::string_view(c.input).substr(prev, cut - prev);
        f.Feed(part, pieces);
        take(part);
        prev = cut;
    }
    if (c.eof) {
        // The end of the stream can itself complete a message, such as a response without a length
        // that is read until close. Such an End piece carries no bytes, so take gets an empty
        // part.
        r.eofClean = f.FeedEof(pieces);
        take({});
    }
    r.status = f.Status();
    // Body bytes before a framing error have gone on already, as many as the
    // reads happened to carry: only complete messages count then.
    if (open && r.status == 0)
        r.messages.push_back(current);
    return r;
}

// Three chunks of 4, 5 and 14 bytes (E in hex), an extension on the first and a trailer field
// after the last. The third chunk holds an empty line, which would end the message early if the
// framer looked for one instead of counting.
const std::string kChunkedBody = "4;name=\"v\"\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Sum: 1\r\n\r\n";

std::vector<Case> Cases()
{
    // A body's length is counted, not guessed from its content: the 27 bytes of the row with a
    // request in its body are exactly that request line and its CRLF. Rows that fail expect 400 or
    // 431 on the request side and 502 on the response side, and messages completed before the
    // failure still count, as in the refused upgrade row.
    return {
        {"pipelined requests with a body between them", Side::Request,
         "GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /c HTTP/1.0\r\n\r\n",
         {"GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n||E", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n|hello|E",
          "GET /c HTTP/1.0\r\n\r\n||E"}},
        {"a body that looks like a request is body", Side::Request,
         "POST http://h/ HTTP/1.1\r\nContent-Length: 27\r\n\r\nGET http://evil/ HTTP/1.0\r\n",
         {"POST http://h/ HTTP/1.1\r\nContent-Length: 27\r\n\r\n|GET http://evil/ HTTP/1.0\r\n|E"}},
        {"chunked request with extensions and trailer", Side::Request,
         "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedBody + "GET / HTTP/1.1\r\n\r\n",
         {"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n|" + kChunkedBody + "|E", "GET / HTTP/1.1\r\n\r\n||E"}},
        {"bare LF line ends and empty lines before a request", Side::Request,
         "\r\n\nGET /a HTTP/1.0\nX: 1\n\nGET /b HTTP/1.0\r\n\r\n",
         {"GET /a HTTP/1.0\nX: 1\n\n||E", "GET /b HTTP/1.0\r\n\r\n||E"}},
        {"repeated equal Content-Length", Side::Request,
         "PUT /x HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2, 2\r\n\r\nokGET / HTTP/1.1\r\n\r\n",
         {"PUT /x HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2, 2\r\n\r\n|ok|E", "GET / HTTP/1.1\r\n\r\n||E"}},
        {"request cut in its head", Side::Request, "GET /a HTTP/1.1\r\nHost: a\r\n", {}, 0, true, {}, true},
        {"differing Content-Length", Side::Request, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         {}, 400},
        {"Content-Length with chunked", Side::Request,
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {}, 400},
        {"request coding other than chunked", Side::Request, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", {}, 400},
        {"bad chunk size", Side::Request, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {}, 400},
        {"chunk size overflow", Side::Request,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", {}, 400},
        {"chunk data without its CRLF", Side::Request,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", {}, 400},
        {"negative Content-Length", Side::Request, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {}, 400},
        {"malformed request line", Side::Request, "GET  /x HTTP/1.1\r\n\r\n", {}, 400},
        {"HTTP/0.9 request line", Side::Request, "GET /x\r\n\r\n", {}, 400},
        {"blank before the colon", Side::Request, "GET / HTTP/1.1\r\nHost : a\r\n\r\n", {}, 400},
        {"folded header line", Side::Request, "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", {}, 400},
        {"bare CR in a header", Side::Request, "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", {}, 400},
        {"request head over 64 KiB", Side::Request,
         "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n", {}, 431},
        {"201 header lines", Side::Request,
         [] {
             std::string s = "GET / HTTP/1.1\r\n";
             // One line more than the limit of 200. At no more than 9 bytes a line the head stays
             // far below 64 KiB, so only the count can refuse it.
             for (int i = 0; i < 201; ++i)
                 s += "X" + std::to_string(i) + ": 1\r\n";
             return s + "\r\n";
         }(),
         {}, 431},
        {"200 header lines are fine", Side::Request,
         [] {
             std::string s = "GET / HTTP/1.1\r\n";
             // Every line has the same name, and the head must still pass: repeating a field is no
             // error in itself, the limit is on lines.
             for (int i = 0; i < 200; ++i)
                 s += "X: 1\r\n";
             return s + "\r\n";
         }(),
         {[] {
             std::string s = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 200; ++i)
                 s += "X: 1\r\n";
             // No length and no coding means a request without a body, so nothing stands between
             // the two bars.
             return s + "\r\n||E";
         }()}},
        {"responses: 100, 200 with length, HEAD, 204, 304, chunked", Side::Response,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"
         "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedBody,
         {"HTTP/1.1 100 Continue\r\n\r\n||E", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n|abc|E",
          "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n||E", "HTTP/1.1 204 No Content\r\n\r\n||E",
          "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n||E",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n|" + kChunkedBody + "|E"},
         0, false, {Method::Other, Method::Head, Method::Other, Method::Other, Method::Other}},
        {"response read until close", Side::Response, "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it\r\n\r\nHTTP/1.0 junk",
         {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n|all of it\r\n\r\nHTTP/1.0 junk|E"}, 0, true},
        {"response cut in its body", Side::Response, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n|abc"}, 0, true, {}, true},
        {"101 to an upgrade request turns into a tunnel", Side::Response,
         "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nraw bytes",
         {"HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n|raw bytes|E"}, 0, true, {Method::Upgrade}},
        {"a refused upgrade is framed as any answer", Side::Response,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 101 Switching\r\n\r\n",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n|ok|E"}, 502, false, {Method::Upgrade, Method::Other}},
        {"101 to a request that did not ask", Side::Response, "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nraw",
         {}, 502, false, {Method::Other}},
        {"101 with no request", Side::Response, "HTTP/1.1 101 Switching\r\n\r\n", {}, 502},
        {"upgrade request: what follows is not framed", Side::Request,
         "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n"
         "\x81\x05hello\r\n\r\nGET /not-a-request HTTP/1.1\r\n\r\n",
         {"GET /a HTTP/1.1\r\nHost: a\r\n\r\n||E",
          "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n||E"},
         0, true, {}, false, "\x81\x05hello\r\n\r\nGET /not-a-request HTTP/1.1\r\n\r\n"},
        {"upgrade request with a body switches after the body", Side::Request,
         "POST /u HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\nContent-Length: 3\r\n\r\nabcXYZ",
         {"POST /u HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\nContent-Length: 3\r\n\r\n|abc|E"}, 0, false, {},
         false, "XYZ"},
        {"CONNECT: the bytes behind it are the tunnel's", Side::Request,
         "CONNECT o:443 HTTP/1.1\r\nHost: o:443\r\n\r\n\x16\x03\x01GET / HTTP/1.1\r\n\r\n",
         {"CONNECT o:443 HTTP/1.1\r\nHost: o:443\r\n\r\n||E"}, 0, true, {}, false,
         "\x16\x03\x01GET / HTTP/1.1\r\n\r\n"},
        // Not asking: HTTP/1.0, no Connection option, an empty protocol, HEAD.
        {"requests that do not ask to upgrade", Side::Request,
         "GET /1 HTTP/1.0\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nGET /2 HTTP/1.1\r\nUpgrade: x\r\n\r\n"
         "GET /3 HTTP/1.1\r\nUpgrade:\r\nConnection: upgrade\r\n\r\nHEAD /4 HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n"
         "GET /5 HTTP/1.1\r\n\r\n",
         {"GET /1 HTTP/1.0\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n||E", "GET /2 HTTP/1.1\r\nUpgrade: x\r\n\r\n||E",
          "GET /3 HTTP/1.1\r\nUpgrade:\r\nConnection: upgrade\r\n\r\n||E",
          "HEAD /4 HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n||E", "GET /5 HTTP/1.1\r\n\r\n||E"}},
        {"response coding chunked wins over a length", Side::Response,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n|1\r\na\r\n0\r\n\r\n|E"}},
        {"malformed status line", Side::Response, "HTTP/1.1 2x0 OK\r\n\r\n", {}, 502},
        {"response with differing lengths", Side::Response,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {}, 502},
    };
}

// The whole feed is checked against the table, and the split feeds against the whole one. A
// failure in the first group points at the framing rules, one in the second at state lost between
// reads.
TEST(HttpFramer, EveryCaseGivesTheSameMessagesAtEverySplit)
{
    for (const Case& c : Cases()) {
        // Adds the row's name to each failure below, also to those inside Frame.
        SCOPED_TRACE(c.name);
        Result whole = Frame(c, {});
        EXPECT_EQ(whole.messages, c.messages);
        EXPECT_EQ(whole.status, c.status);
        EXPECT_EQ(whole.raw, c.raw);
        // A row that feeds no end of stream has no verdict on it to check.
        if (c.eof) {
            EXPECT_EQ(whole.eofClean, !c.eofCut);
        }
        // Cuts at 0 and at the full size are left out, as they would only add an empty part. The
        // row with the head over 64 KiB alone makes more than 65,000 rounds here, so long inputs
        // are what makes this test slow.
        for (size_t cut = 1; cut < c.input.size(); ++cut) {
            Result r = Frame(c, {cut});
            // ASSERT ends the whole test at the first bad offset; otherwise one mistake could be
            // reported for thousands of cuts.
            ASSERT_EQ(r.messages, whole.messages) << "split at " << cut;
            ASSERT_EQ(r.raw, whole.raw) << "split at " << cut;
            ASSERT_EQ(r.status, whole.status) << "split at " << cut;
            ASSERT_EQ(r.eofClean, whole.eofClean) << "split at " << cut;
        }
        std::vector<size_t> bytes;
        // Cuts at 1 to size - 1, with the end added by Frame, make every part one byte long.
        for (size_t i = 1; i < c.input.size(); ++i)
            bytes.push_back(i);
        Result r = Frame(c, bytes);
        EXPECT_EQ(r.messages, whole.messages) << "one byte at a time";
        EXPECT_EQ(r.raw, whole.raw) << "one byte at a time";
        EXPECT_EQ(r.status, whole.status) << "one byte at a time";
    }
}

// Body bytes spliced past the framer: it must go on at the right place.
TEST(HttpFramer, SkippedBodyBytesKeepTheFraming)
{
    HttpFramer f(Side::Response);
    std::vector<Piece> out;
    f.Feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", out);
    // Two of the ten body bytes came with the head, so eight are left that may bypass Feed.
    EXPECT_EQ(f.PlainBodyLeft(), 8u);
    f.SkipBody(8, out);
    // Head, the body piece "ab", and the End that SkipBody adds once the count reaches zero. The
    // skipped bytes get no piece of their own.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].kind, Piece::Kind::End);
    out.clear();
    // The chunk size is hex: "10" announces 16 bytes.
    f.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n", out);
    EXPECT_EQ(f.PlainBodyLeft(), 16u);
    f.SkipBody(16, out);
    // Zero here means the end of the chunk, not of the message. The CRLF behind the data and the
    // next size line must go through Feed, as the framer has to read them.
    EXPECT_EQ(f.PlainBodyLeft(), 0u);
    // The vector is not cleared before this feed, so the six pieces below come from two feeds, and
    // the offsets of the later ones count from this text.
    f.Feed("\r\n0\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", out);
    EXPECT_FALSE(f.Failed());
    ASSERT_EQ(out.size(), 6u); // head, size line, the rest; end; head, end
    EXPECT_EQ(out[2].kind, Piece::Kind::Body);
    // The CRLF after the skipped data, the last size line "0\r\n" and the empty line: 2 + 3 + 2 =
    // 7 bytes, in one piece.
    EXPECT_EQ(out[2].length, 7u);
    EXPECT_EQ(out[3].kind, Piece::Kind::End);
    EXPECT_EQ(out[4].kind, Piece::Kind::Head);
    EXPECT_EQ(out[5].kind, Piece::Kind::End);
}

// The server refused to switch: what the client sends next is HTTP again.
TEST(HttpFramer, RefusedUpgradeResumesFraming)
{
    HttpFramer f(Side::Request);
    std::vector<Piece> out;
    f.Feed("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", out);
    // Head and End: the upgrade request itself is framed as usual, and the switch takes effect
    // behind it.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(f.Switching());
    // Without this call the next bytes would come out as Raw pieces, since the framer cannot see
    // the server's answer.
    f.Resume();
    out.clear();
    f.Feed("GET /next HTTP/1.1\r\n\r\n", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, Piece::Kind::Head);
    EXPECT_EQ(out[1].kind, Piece::Kind::End);
    // The switch is over for good, not just for one request: a plain GET does not bring it back.
    EXPECT_FALSE(f.Switching());
}

TEST(HttpFramer, LinesOfTheStartLine)
{
    RequestLine line;
    ASSERT_TRUE(ParseRequestLine("get http://h:8080/x HTTP/1.0\r\nHost: h\r\n\r\n", line));
    // The method is given as written, here in lower case; the parser does not fold it.
    EXPECT_EQ(line.method, "get");
    EXPECT_EQ(line.target, "http://h:8080/x");
    EXPECT_EQ(line.version, "HTTP/1.0");
    // The length leaves out the line end: 3 + 1 + 15 + 1 + 8 = 28.
    EXPECT_EQ(line.length, 28u);
    // Refused for a fourth word, and on the next line for a bracket, which a method name may not
    // contain.
    EXPECT_FALSE(ParseRequestLine("GET /x HTTP/1.0 extra\r\n", line));
    EXPECT_FALSE(ParseRequestLine("G(T /x HTTP/1.0\r\n", line));
    EXPECT_EQ(ParseStatusLine("HTTP/1.1 304 Not Modified\r\n"), 304);
    // The reason phrase may be missing along with the blank before it, but the code must have
    // exactly three digits, and the line must start with an HTTP version.
    EXPECT_EQ(ParseStatusLine("HTTP/1.0 200\r\n"), 200);
    EXPECT_EQ(ParseStatusLine("HTTP/1.0 2000 OK\r\n"), -1);
    EXPECT_EQ(ParseStatusLine("ICY 200 OK\r\n"), -1);
}

TEST(HttpHead, HeadersMatchOnlyAtLineStartsInTheHead)
{
    // "Range:" stands here twice where it is no header: inside the value of X-Note and in the body
    // behind the empty line.
    std::string msg = "GET / HTTP/1.0\r\nX-Note: Range: 5\r\ncontent-length:  42 \r\n\r\nRange: body\r\n";
    // Names match in any case, and the blanks around the number are skipped.
    EXPECT_EQ(httphead::HeaderNumber(msg, "Content-Length:"), 42);
    EXPECT_EQ(httphead::FindHeader(msg, "Range:"), std::string::npos);
    // The field goes with its line end, so no empty line is left behind that would end the head
    // too soon.
    httphead::RemoveHeader(msg, "CONTENT-LENGTH:");
    EXPECT_EQ(msg, "GET / HTTP/1.0\r\nX-Note: Range: 5\r\n\r\nRange: body\r\n");
    // The replacement is a full line and brings its own CRLF.
    httphead::ReplaceHeader(msg, "X-Note:", "X-Note: 1\r\n");
    EXPECT_EQ(msg, "GET / HTTP/1.0\r\nX-Note: 1\r\n\r\nRange: body\r\n");
    // A number with other characters behind it counts as none: "4x" gives -1, not 4.
    EXPECT_EQ(httphead::HeaderNumber("HTTP/1.0 200 OK\r\nContent-Length: 4x\r\n\r\n", "Content-Length:"), -1);
}

} // namespace
} // namespace vs::http
