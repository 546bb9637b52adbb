/*
 * Checks two parsing helpers of the mail exchange through tables of inputs and expected results,
 * with no server or fixture involved.
 */
#include "mail/exchange/MailDaemon.h"
#include "mail/exchange/MailRequester.h"

#include <gtest/gtest.h>

namespace {

// Leading blanks and text after the digit are accepted, but the number must be 1 or 2 as a whole:
// "12" is not urgent although it begins with 1.
TEST(MailExchangePriority, UrgentValues)
{
    struct Case {
        const char* value;
        bool urgent;
    } cases[] = {
        {"1", true}, {"2", true}, {"   2", true}, {"1 (Highest)", true}, {"\t1", true},
        {"3", false}, {"3 (Normal)", false}, {"", false}, {"high", false}, {"12", false}, {"0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MailPriorityUrgent(c.value), c.urgent) << '"' << c.value << '"';
}

TEST(MailExchangeServerName, OptionalPortSuffix)
{
    struct Case {
        const char* name;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"mail.example", "mail.example", 25},   {"127.0.0.1:2525", "127.0.0.1", 2525},
        {"mail.example:0", "mail.example:0", 25}, {"mail.example:70000", "mail.example:70000", 25},
        {"mail.example:", "mail.example:", 25},   {":25", ":25", 25},
        {"host:2x", "host:2x", 25},
        // IPv6: bare without a port, bracketed with or without one.
        {"::1", "::1", 25},                     {"2001:db8::25", "2001:db8::25", 25},
        {"[::1]:2525", "::1", 2525},            {"[2001:db8::1]", "2001:db8::1", 25},
        {"[::1]:0", "[::1]:0", 25},             {"[::1]x", "[::1]x", 25},
        {"[not-an-address]:25", "[not-an-address]:25", 25},
    };
    for (const Case& c : cases) {
        // Both arguments are read and written. Port starts at the default 25, and a suffix that is
        // no valid port leaves both untouched: "mail.example:70000" exceeds 65535 and stays whole.
        std::string host = c.name;
        uint16_t port = 25;
        SplitServerPort(host, port);
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
}

} // namespace
