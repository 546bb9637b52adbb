// The Telnet host line, the POP3 USER rewrite and the credential filter of the
// mail and news relays on their own.
#include "proxy/steps/Pop3Step.h"
#include "proxy/steps/RelayStep.h"
#include "proxy/steps/TelnetStep.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

// Feeds keystroke blocks; returns the answers joined and the completed line.
std::pair<std::string, std::string> Type(TelnetLine& t, std::initializer_list<std::string> blocks)
{
    std::string answers, line = "(none)";
    for (const std::string& b : blocks) {
        TelnetLine::Result r = t.Feed(b);
        answers += r.repeatPrompt ? "<prompt>" : r.answer;
        if (r.done)
            line = r.line;
    }
    return {answers, line};
}

TEST(TelnetLine, KeystrokesAndWholeLines)
{
    struct Case {
        std::initializer_list<std::string> blocks;
        const char* answers;
        const char* line;
    } cases[] = {
        {{"h", "o", "s", "t", "\b", "t", "\r"}, "host\b \bt", "host"},
        {{"s", "e", "r", "v", "e", "r", ":", "2", "3", "2", "3", "\r\n"}, "server:2323", "server:2323"},
        {{"\r"}, "<prompt>", "(none)"},
        {{"\r\n", "a", std::string("\r\0", 2)}, "<prompt>a", "a"},
        // A hyphen keystroke is echoed, not kept; a whole line keeps it.
        {{"m", "y", "-", "h", "\r"}, "my-h", "myh"},
        {{"my-host\r\n"}, "", "my-host"},
        {{"\xff\xfd\x03"}, "\xff\xfd\x03", "(none)"},
        {{"\b", "x", "\x7f", "y", "\r"}, "x\b \by", "y"},
        // Keys that arrive together are still keys; with a line end they are a line.
        {{"ho", "st", "\r"}, "host", "host"},
        {{"ho", "st\r\n"}, "ho", "st"},
        // An IPv6 target, typed key by key or sent as a line.
        {{"[", ":", ":", "1", "]", ":", "2", "3", "\r"}, "[::1]:23", "[::1]:23"},
        {{"::1\r\n"}, "", "::1"},
        {{"[2001:db8::1]:2323\r\n"}, "", "[2001:db8::1]:2323"},
    };
    for (const Case& c : cases) {
        TelnetLine t;
        auto [answers, line] = Type(t, c.blocks);
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(line, c.line);
    }
}

TEST(TelnetLine, FullLineRefusesFurtherKeysWithABell)
{
    TelnetLine t;
    for (int i = 0; i < 300; ++i) {
        TelnetLine::Result r = t.Feed("a");
        EXPECT_EQ(r.answer, i < 255 ? "a" : "\a");
    }
    EXPECT_EQ(t.Typed().size(), TelnetLine::kMaxLine);
    TelnetLine::Result r = t.Feed("\r");
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.line.size(), 255u);
    EXPECT_EQ(t.Feed(std::string(300, 'b') + "\r\n").answer, "\a");
}

TEST(TelnetLine, SplitsHostAndPortWithRangeChecks)
{
    const struct {
        const char* line;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"server:2323", true, "server", 2323},
        {"host\r\nrest", true, "host", 23},
        {"host", true, "host", 23},
        {"h:65535", true, "h", 65535},
        {"h:4294967319", false, "h", 23}, // wraps to 23 in 32 bits: refused, not taken
        {"h:65536", false, "h", 23},
        {"h:0", false, "h", 23},
        {"h:", false, "h", 23},
        {"h:2x", false, "h", 23},
        {"h:-23", false, "h", 23},
        {"[2001:db8::1]:2323", true, "2001:db8::1", 2323},
        {"[::1]", true, "::1", 23},
        {"::1", true, "::1", 23},
        {"2001:DB8::1\r\n", true, "2001:DB8::1", 23},
        {"[::1]:", false, "::1", 23},
        {"[::1]:70000", false, "::1", 23},
        {"[::1]x", false, "::1", 23},
        // Not IPv6: read as before, up to the first colon.
        {"[10.0.0.1]:23", true, "[10.0.0.1]", 23},
        {"host:23:24", false, "host", 23},
        {"a:b:c", false, "a", 23},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 23;
        EXPECT_EQ(SplitHostLine(c.line, host, port), c.ok) << c.line;
        EXPECT_EQ(host, c.host) << c.line;
        EXPECT_EQ(port, c.port) << c.line;
    }
}

TEST(Pop3User, RewritesTheHostOutOfTheUserLine)
{
    struct Case {
        const char* block;
        const char* provider;
        bool user;
        const char* host;
        const char* rewritten;
    } cases[] = {
        {"USER bob#mail.example.org\r\n", "provider", true, "mail.example.org", "USER bob\r\n"},
        {"user bob#127.0.0.1\r\n", "provider", true, "127.0.0.1", "user bob\r\n"},
        {"USER bob\r\n", "provider", true, "provider", "USER bob\r\n"},
        {"USER a#b#c\r\n", "provider", true, "b#c", "USER a\r\n"},
        {"PASS x#y\r\n", "provider", false, "", "PASS x#y\r\n"},
        // Only the USER line's own "#": a password's tail is never a host.
        {"USER bob\r\nPASS pop#127.0.0.1\r\n", "provider", true, "provider", "USER bob\r\nPASS pop#127.0.0.1\r\n"},
        {"USER bob#h1\r\nPASS p#h2\r\n", "provider", true, "h1", "USER bob\r\nPASS p#h2\r\n"},
        // "SMTP server" may carry the SMTP port: the POP3 target is its host.
        {"USER bob\r\n", "mail.example:2525", true, "mail.example", "USER bob\r\n"},
        {"USER bob\r\n", "mail.example:99999", true, "mail.example:99999", "USER bob\r\n"},
    };
    for (const Case& c : cases) {
        std::string block = c.block, host;
        EXPECT_EQ(RewritePop3User(block, host, c.provider), c.user) << c.block;
        EXPECT_EQ(host, c.host) << c.block;
        EXPECT_EQ(block, c.rewritten) << c.block;
    }
}

TEST(CredentialFilter, KeepsPasswordsOutOfTheAudit)
{
    CredentialFilter f;
    struct Step {
        const char* block;
        const char* audited; // nullptr: no record
    } steps[] = {
        {"EHLO me\r\n", "EHLO me\r\n"},
        {"AUTH LOGIN\r\n", "AUTH LOGIN\r\n"},
        {"Ym9i\r\n", nullptr},
        {"c2VjcmV0\r\n", nullptr},
        {"MAIL FROM:<a@b>\r\n", "MAIL FROM:<a@b>\r\n"},
        {"QUIT\r\n", "QUIT\r\n"},
        {"AUTHINFO USER bob\r\n", "AUTHINFO USER bob\r\n"},
        {"authinfo pass secret\r\n", "AUTHINFO PASS\r\n"},
    };
    for (const Step& s : steps) {
        std::optional<std::string_view> text = f.Text(s.block);
        if (s.audited)
            EXPECT_EQ(text.value_or("(none)"), s.audited);
        else
            EXPECT_FALSE(text) << s.block;
    }
}

} // namespace
} // namespace vs

namespace vs {
namespace {

// A relay conversation: client bytes, and the server's reply that comes
// after the client bytes before it.
struct Exchange {
    const char* client;
    const char* server; // nullptr: none
};

// The client bytes the framing takes for commands when the client's stream is
// cut at each position in splits (the server's replies still come in order).
std::string CommandBytes(MessageFraming::Protocol p, const std::vector<Exchange>& talk, std::vector<size_t> splits)
{
    MessageFraming f(p);
    std::string commands;
    size_t at = 0; // offset in the client's whole stream
    for (const Exchange& e : talk) {
        std::string_view c = e.client;
        size_t start = at;
        at += c.size();
        std::vector<size_t> cuts{0};
        for (size_t s : splits)
            if (s > start && s < at)
                cuts.push_back(s - start);
        cuts.push_back(c.size());
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            std::string_view read = c.substr(cuts[k], cuts[k + 1] - cuts[k]);
            std::vector<MessageFraming::Run> runs;
            f.Client(read, runs);
            size_t covered = 0;
            for (const auto& r : runs) {
                EXPECT_EQ(r.offset, covered) << "runs cover the read in order";
                EXPECT_GT(r.length, 0u);
                covered += r.length;
                if (!r.data)
                    commands.append(read.substr(r.offset, r.length));
            }
            EXPECT_EQ(covered, read.size());
        }
        if (e.server)
            f.Server(e.server);
    }
    return commands;
}

// Regression: a 186 kB message through the SMTP relay wrote 36 records of
// its headers and body.
TEST(MessageFraming, CommandsAreToldFromMessageDataAtEverySplit)
{
    using P = MessageFraming::Protocol;
    struct Case {
        const char* name;
        P protocol;
        std::vector<Exchange> talk;
        std::vector<std::string> commands; // every line that must be taken whole when no cut falls inside it
    } cases[] = {
        {"smtp message, end and next command in one read",
         P::Smtp,
         {{"EHLO me\r\n", "250 ok\r\n"},
          {"MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", "250 ok\r\n250 ok\r\n354 go ahead\r\n"},
          {"Subject: SECRET\r\n\r\nSECRET body\r\n..SECRET stuffed\r\n.\r\nQUIT\r\n", nullptr}},
         {"EHLO me\r\n", "MAIL FROM:<a@b>\r\n", "RCPT TO:<c@d>\r\n", "DATA\r\n", "QUIT\r\n"}},
        {"a refused DATA leaves the next lines commands",
         P::Smtp,
         {{"DATA\r\n", "554 no valid recipients\r\n"}, {"RSET\r\nQUIT\r\n", nullptr}},
         {"DATA\r\n", "RSET\r\n", "QUIT\r\n"}},
        {"bare LF ends, a dot inside a line does not",
         P::Smtp,
         {{"DATA\r\n", "354 go\r\n"}, {"SECRET.\r\n.SECRET\r\n.\nNOOP\r\n", nullptr}},
         {"DATA\r\n", "NOOP\r\n"}},
        // Lines before the go-ahead are taken for commands: none hides behind a refused DATA.
        {"a message sent whole before the go-ahead came",
         P::Smtp,
         {{"DATA\r\nearly\r\n.\r\n", "354 go\r\n250 queued\r\n"}, {"QUIT\r\n", nullptr}},
         {"DATA\r\n", "early\r\n", ".\r\n", "QUIT\r\n"}},
        {"BDAT chunks are data, of their size",
         P::Smtp,
         {{"BDAT 12\r\nSECRET\r\n.\r\nx", "250 ok\r\n"}, {"BDAT 8 LAST\r\nSECRET\r\nQUIT\r\n", nullptr}},
         {"BDAT 12\r\n", "BDAT 8 LAST\r\n", "QUIT\r\n"}},
        {"news POST and IHAVE after their go-ahead, TAKETHIS at once",
         P::News,
         {{"POST\r\n", "340 send it\r\n"},
          {"Newsgroups: SECRET\r\n\r\nSECRET\r\n.\r\nIHAVE <x@y>\r\n", "240 ok\r\n335 send\r\n"},
          {"SECRET\r\n.\r\nTAKETHIS <z@y>\r\nSECRET\r\n.\r\nGROUP a\r\n", nullptr}},
         {"POST\r\n", "IHAVE <x@y>\r\n", "TAKETHIS <z@y>\r\n", "GROUP a\r\n"}},
        {"354 means nothing to news, 340 nothing to mail",
         P::News,
         {{"POST\r\n", "354 go\r\n"}, {"LIST\r\n", nullptr}},
         {"POST\r\n", "LIST\r\n"}},
    };
    for (const Case& c : cases) {
        std::string stream;
        for (const Exchange& e : c.talk)
            stream += e.client;
        for (size_t a = 0; a <= stream.size(); ++a) {
            for (size_t b = a; b <= stream.size(); b += 7) {
                std::string got = CommandBytes(c.protocol, c.talk, {a, b});
                EXPECT_EQ(got.find("SECRET"), std::string::npos) << c.name << " cut at " << a << "," << b;
                for (const std::string& line : c.commands) {
                    size_t where = stream.find(line);
                    bool cutInside = (a > where && a < where + line.size()) || (b > where && b < where + line.size());
                    if (!cutInside) {
                        EXPECT_NE(got.find(line), std::string::npos)
                            << c.name << ": " << line << " cut at " << a << "," << b;
                    }
                }
            }
        }
        EXPECT_EQ(CommandBytes(c.protocol, c.talk, {}).size(),
                  [&] {
                      size_t n = 0;
                      for (const std::string& l : c.commands)
                          n += l.size();
                      return n;
                  }())
            << c.name << ": nothing but the commands";
    }
}

} // namespace
} // namespace vs
