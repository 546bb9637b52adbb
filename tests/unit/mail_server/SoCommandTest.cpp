/*
 * Checks the helpers that cut a command line into an upper-case word and its argument, trim an
 * argument value, and read a decimal number, with odd blanks, line ends and overflow.
 */
#include "mail/server/SoCommand.h"

#include <gtest/gtest.h>

#include <climits>

TEST(MailServerCommand, SplitsWordAndArgument)
{
    // The argument keeps its line end and trailing blanks. A word of 70 letters is cut to 63, and
    // the surplus is dropped, not moved into the argument.
    struct Case {
        std::string line;
        std::string word;
        bool hasArg;
        std::string arg;
    } cases[] = {
        {"HELO client.lan\r\n", "HELO", true, "client.lan\r\n"},
        {"mail FROM:<a@b>\r\n", "MAIL", true, "FROM:<a@b>\r\n"},
        {"QUIT\r\n", "QUIT", false, ""},
        {"  noop  \r\n", "NOOP", false, ""},
        {"\r\n", "", false, ""},
        {"", "", false, ""},
        {"RETR\t 7 \r\n", "RETR", true, "7 \r\n"},
        {"X\xe9Y arg", "X", true, "Y arg"}, // bytes above 127 separate
        {std::string(70, 'a') + " z", std::string(63, 'A'), true, "z"},
    };
    for (const Case& c : cases) {
        SoCommand cmd = SoSplitCommand(c.line);
        EXPECT_EQ(cmd.word, c.word) << c.line;
        EXPECT_EQ(cmd.hasArg, c.hasArg) << c.line;
        EXPECT_EQ(std::string(cmd.arg), c.arg) << c.line;
    }
}

TEST(MailServerCommand, ArgumentValueAndNumbers)
{
    EXPECT_EQ(SoArgValue("  FROM: <a@b>  \r\n"), "FROM: <a@b>");
    EXPECT_EQ(SoArgValue("x\r\ny"), "x");
    EXPECT_EQ(SoArgValue("bare lf\n"), "bare lf");
    EXPECT_EQ(SoArgValue(""), "");
    // Reading stops at the first non-digit, text without leading digits gives 0, and overflow
    // stops at LONG_MAX.
    EXPECT_EQ(SoDecimal("12 5"), 12);
    EXPECT_EQ(SoDecimal("x1"), 0);
    EXPECT_EQ(SoDecimal("-3"), 0);
    EXPECT_EQ(SoDecimal("99999999999999999999999"), LONG_MAX);
}
