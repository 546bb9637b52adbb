// The FTP texts the proxy reads and rewrites: PORT commands, 227 and 229
// replies, and the line framing of both directions.
#include "proxy/steps/FtpStep.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vs::ftp {
namespace {

// ParsePort takes the verb in either case and allows blanks after the commas, but wants exactly
// six numbers that each fit a byte. The refused rows break one of these at a time: five numbers,
// 256, 1000, letters, a longer verb, no argument, an empty line.
TEST(FtpText, PortCommands)
{
    // The address has the first number in its top byte, so 192,168,0,5 is 0xC0A80005. The last two
    // numbers are the high and low byte of the port: 4,1 is 4 * 256 + 1 = 1025.
    struct Case {
        const char* line;
        bool ok;
        uint32_t addr;
        int port;
    };
    const Case cases[] = {
        {"PORT 192,168,0,5,4,1\r\n", true, 0xC0A80005, 1025},
        {"port 10,0,0,1,0,21\r\n", true, 0x0A000001, 21},
        {"PORT 1, 2, 3, 4, 255, 255\r\n", true, 0x01020304, 65535},
        {"PORT 192,168,0,5,4\r\n", false, 0, 0},
        {"PORT 192,168,0,5,4,256\r\n", false, 0, 0},
        {"PORT 192,168,0,5,4,1000\r\n", false, 0, 0},
        {"PORT a,b,c,d,e,f\r\n", false, 0, 0},
        {"PORTS 1,2,3,4,5,6\r\n", false, 0, 0},
        {"PORT\r\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        std::optional<HostPort> p = ParsePort(c.line);
        // ASSERT, since p is dereferenced below for the rows that must parse.
        ASSERT_EQ(p.has_value(), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(p->addr, c.addr) << c.line;
            EXPECT_EQ(p->port, c.port) << c.line;
        }
    }
    // The way back: 1025 splits into 1025 / 256 = 4 and the remainder 1, and the line end is part
    // of the command.
    EXPECT_EQ(PortCommand(0xC0A80005, 1025), "PORT 192,168,0,5,4,1\r\n");
}

TEST(FtpText, PassiveRepliesAreReadAndRewritten)
{
    std::optional<HostPort> p = Parse227("227 Entering Passive Mode (10,1,2,3,122,105).\r\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->addr, 0x0A010203u);
    // 31232 + 105 = 31337, high byte first as in PORT.
    EXPECT_EQ(p->port, 122 * 256 + 105);
    // Without brackets, as some servers write it.
    p = Parse227("227 =10,1,2,3,0,80\r\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, 80);
    // Refused in turn: five numbers, no numbers at all, and six good numbers behind a code other
    // than 227.
    EXPECT_FALSE(Parse227("227 Entering Passive Mode (10,1,2,3,122).\r\n"));
    EXPECT_FALSE(Parse227("227 Entering Passive Mode.\r\n"));
    EXPECT_FALSE(Parse227("200 (10,1,2,3,4,5)\r\n"));

    // 40000 is 156 * 256 + 64. Just the six numbers change; the words, the brackets and the line
    // end stay.
    EXPECT_EQ(Rewrite227("227 Entering Passive Mode (10,1,2,3,122,105).\r\n", 0xC0A80001, 40000),
              "227 Entering Passive Mode (192,168,0,1,156,64).\r\n");
    // The form without brackets keeps its "=" and gains no brackets.
    EXPECT_EQ(Rewrite227("227 =10,1,2,3,0,80\r\n", 0x7F000001, 1025), "227 =127,0,0,1,4,1\r\n");

    // A 229 reply carries a port but no address. The port stands between three delimiters and a
    // fourth, and the next line shows that the delimiter need not be "|".
    EXPECT_EQ(Parse229("229 Entering Extended Passive Mode (|||6446|)\r\n"), 6446);
    EXPECT_EQ(Parse229("229 ok (!!!21!)\r\n"), 21);
    // The port must lie in 1 to 65535, so 0 and 70000 give no value.
    EXPECT_FALSE(Parse229("229 Entering Extended Passive Mode (|||0|)\r\n"));
    EXPECT_FALSE(Parse229("229 Entering Extended Passive Mode (|||70000|)\r\n"));
    // Two delimiters in front instead of three, then a missing closing one, then a text that stops
    // right after the first delimiter.
    EXPECT_FALSE(Parse229("229 Entering Extended Passive Mode (||6446|)\r\n"));
    EXPECT_FALSE(Parse229("229 Entering Extended Passive Mode (|||6446)\r\n"));
    EXPECT_FALSE(Parse229("229 (|"));
    // A digit cannot delimit a number: the port would be read differently
    // once rewritten ("(000010000...)" gave 10, its rewrite 100000).
    EXPECT_FALSE(Parse229("229 (000010000000)\r\n"));
    EXPECT_EQ(Rewrite229("229 (0001000)\r\n", 1), "229 (0001000)\r\n");
    EXPECT_EQ(Rewrite229("229 Entering Extended Passive Mode (|||6446|)\r\n", 50001),
              "229 Entering Extended Passive Mode (|||50001|)\r\n");
    // What cannot be read is left as it is.
    EXPECT_EQ(Rewrite229("229 odd\r\n", 1), "229 odd\r\n");
}

TEST(FtpText, CommandWords)
{
    // The word is the run of letters at the start, in upper case; a line that starts with anything
    // else gives an empty word, not an error.
    EXPECT_EQ(CommandWord("user anonymous@host\r\n"), "USER");
    EXPECT_EQ(CommandWord("PASV\r\n"), "PASV");
    EXPECT_EQ(CommandWord("\r\n"), "");
    EXPECT_EQ(CommandWord("123"), "");
}

// SplitUser turns one USER line into the command to send on and the host to connect to. The first
// "@" divides them, so "a@b@c" is user "a" at host "b@c".
TEST(FtpText, UserNameAndHostSplitAtTheFirstAt)
{
    struct Case {
        // The user column is a whole command line: the verb keeps its case, and the line end
        // becomes CRLF even where the input had a bare LF.
        const char* line;
        bool ok;
        const char* user;
        const char* host;
    };
    // An "@" with nothing behind it still splits and gives an empty host, whereas a USER line
    // without "@" gives no value.
    const Case cases[] = {
        {"USER anonymous@ftp.server\r\n", true, "USER anonymous\r\n", "ftp.server"},
        {"user me@host:2121\n", true, "user me\r\n", "host:2121"}, // the port is not read
        {"USER a@b@c\r\n", true, "USER a\r\n", "b@c"},
        {"USER x@\r\n", true, "USER x\r\n", ""},
        {"USER anonymous\r\n", false, "", ""},
        {"USERS a@b\r\n", false, "", ""},
        {"USER", false, "", ""},
        {"PASS a@b\r\n", false, "", ""},
    };
    for (const Case& c : cases) {
        std::optional<UserHost> u = SplitUser(c.line);
        ASSERT_EQ(u.has_value(), c.ok) << c.line;
        // Rows that must not split have nothing to compare; their empty texts are fillers.
        if (u) {
            EXPECT_EQ(u->line, c.user) << c.line;
            EXPECT_EQ(u->host, c.host) << c.line;
        }
    }
}

TEST(FtpText, RepliesAreFramedAsMultiLineRepliesAre)
{
    // Each line with the code it belongs to and whether it ends the reply.
    struct Step {
        const char* line;
        int code;
        bool first, last;
    };
    // The rows form one conversation, so their order matters. "220-" opens a reply that only "220"
    // without the dash closes: the 331 line and the second "220-" inside it still belong to 220. A
    // bare "211" closes too. Outside a reply, a line without a three-digit code is a reply of its
    // own with code -1.
    const std::vector<Step> steps = {
        {"220-welcome\r\n", 220, true, false},
        {"plain text\r\n", 220, false, false},
        {"331 not the end: another code\r\n", 220, false, false},
        {"220-still going\r\n", 220, false, false},
        {"220 ready\r\n", 220, false, true},
        {"331 password\r\n", 331, true, true},
        {"junk\r\n", -1, true, true},
        {"211-features\r\n", 211, true, false},
        {"211\r\n", 211, false, true},
        {"22\r\n", -1, true, true},
        {"227 Entering Passive Mode (1,2,3,4,5,6)\r\n", 227, true, true},
    };
    // One framer for all rows, as it must remember the open code from line to line.
    ReplyFramer f;
    for (const Step& s : steps) {
        ReplyFramer::Line l = f.Next(s.line);
        EXPECT_EQ(l.code, s.code) << s.line;
        EXPECT_EQ(l.first, s.first) << s.line;
        EXPECT_EQ(l.last, s.last) << s.line;
    }
    EXPECT_FALSE(f.InReply());
}

TEST(FtpText, LinesAtEverySplit)
{
    // One line ends in a bare LF. Line ends stay in the assembled lines, so joining them gives the
    // stream again.
    const std::string stream = "USER anonymous@ftp.server\r\nPASS x\r\nPORT 1,2,3,4,5,6\nLIST\r\n";
    const std::vector<std::string> want = {"USER anonymous@ftp.server\r\n", "PASS x\r\n", "PORT 1,2,3,4,5,6\n",
                                           "LIST\r\n"};
    for (size_t a = 0; a <= stream.size(); ++a) {
        // The second cut starts at the first, so empty parts are fed as well; steps of 7 keep the
        // number of pairs down.
        for (size_t b = a; b <= stream.size(); b += 7) {
            LineAssembler la;
            std::vector<std::string> got;
            std::string line;
            for (std::string_view part : {std::string_view(stream).substr(0, a),
                                          std::string_view(stream).substr(a, b - a),
                                          std::string_view(stream).substr(b)}) {
                la.Feed(part);
                // Each feed may complete several lines or none, so Next is called until it returns
                // false.
                while (la.Next(line))
                    got.push_back(line);
            }
            ASSERT_EQ(got, want) << "cuts at " << a << " and " << b;
            EXPECT_FALSE(la.HasPartial());
        }
    }
}

TEST(FtpText, EndlessLineIsCutNotHoarded)
{
    LineAssembler la;
    // Ten bytes over the limit and no line end: the first kMaxLine bytes come out as a line, the
    // other ten wait as a partial one.
    la.Feed(std::string(LineAssembler::kMaxLine + 10, 'x'));
    std::string line;
    ASSERT_TRUE(la.Next(line));
    EXPECT_EQ(line.size(), LineAssembler::kMaxLine);
    EXPECT_FALSE(la.Next(line));
    EXPECT_TRUE(la.HasPartial());
}

// The lines of a stream fed in pieces of one size, then whatever is left.
std::vector<std::string> LinesInPieces(const std::string& stream, size_t piece, bool& partial)
{
    LineAssembler la;
    std::vector<std::string> got;
    std::string line;
    // The step must not be 0 or the loop would not end. substr shortens the last piece by itself.
    for (size_t at = 0; at < stream.size(); at += piece) {
        la.Feed(std::string_view(stream).substr(at, piece));
        while (la.Next(line))
            got.push_back(line);
    }
    partial = la.HasPartial();
    return got;
}

TEST(FtpText, LongLinesAreCutAtTheLimitInEveryReadSize)
{
    const size_t max = LineAssembler::kMaxLine;
    const std::string a(max, 'A');
    // The line end counts towards the limit of 8192. 8191 bytes and LF fit exactly; 8192 and LF
    // give a full line and a lone "\n"; 8191 and CRLF are cut between CR and LF. The F row leaves
    // 5 bytes after two full lines, hence its partial flag.
    struct Case {
        std::string stream;
        std::vector<std::string> lines;
        bool partial;
    } cases[] = {
        // The line end falls past the limit: cut there, the rest is the next line.
        {std::string(8200, 'A') + "\n", {a, "AAAAAAAA\n"}, false},
        {std::string(max - 1, 'B') + "\n", {std::string(max - 1, 'B') + "\n"}, false},
        {std::string(max, 'C') + "\n", {std::string(max, 'C'), "\n"}, false},
        {std::string(max - 1, 'D') + "\r\nE\n", {std::string(max - 1, 'D') + "\r", "\n", "E\n"}, false},
        {"x\n" + std::string(2 * max + 5, 'F'), {"x\n", std::string(max, 'F'), std::string(max, 'F')}, true},
        {std::string(3, '\n'), {"\n", "\n", "\n"}, false},
    };
    for (const Case& c : cases) {
        // Sizes that divide the limit, equal it, miss it by a little or bear no relation to it, so
        // the cut falls at the end of a read as well as inside one.
        for (size_t piece : {c.stream.size(), size_t(4096), size_t(4095), size_t(8192), size_t(1000), size_t(1)}) {
            bool partial = false;
            std::vector<std::string> got = LinesInPieces(c.stream, piece, partial);
            // ASSERT, because the loop below indexes both vectors by the size of one.
            ASSERT_EQ(got.size(), c.lines.size()) << "stream of " << c.stream.size() << " in pieces of " << piece;
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], c.lines[i]) << "line " << i << ", pieces of " << piece;
            EXPECT_EQ(partial, c.partial) << "pieces of " << piece;
        }
        // And at every single cut of the stream into two reads.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            LineAssembler la;
            std::vector<std::string> got;
            std::string line;
            // At cut 0 this feeds nothing, and at the last cut the second feed is the empty one;
            // neither may change the lines.
            la.Feed(std::string_view(c.stream).substr(0, cut));
            while (la.Next(line))
                got.push_back(line);
            la.Feed(std::string_view(c.stream).substr(cut));
            while (la.Next(line))
                got.push_back(line);
            ASSERT_EQ(got, c.lines) << "cut at " << cut;
        }
    }
}

} // namespace
} // namespace vs::ftp
