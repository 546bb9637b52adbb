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
