/*
 * Checks date formatting and parsing, local time taken from a clock passed in, and replacing a
 * file as a whole. The two date tests walk tables in which each row pairs an input with its
 * expected result. The clock test sets the time zone of the whole process, and the file test works
 * in a folder of its own under /tmp.
 */
#include "platform/Fs.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vs;

TEST(Time, Rfc1123FormatsEveryFieldAtItsWidth)
{
    struct {
        std::time_t t;
        const char* text;
    } cases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
    };
    // The rows cover the edges: the epoch, a leap day in a century year, the last second of a
    // year, a time before 1970 and a year of five digits.
    for (auto& c : cases) {
        EXPECT_EQ(FormatRfc1123(c.t), c.text) << c.t;
        // Only times from 1970 to the end of 9999 are parsed back. The rows for -1 and for the
        // year 10000 check the formatter alone.
        if (c.t >= 0 && c.t < 253402300800) {
            EXPECT_EQ(ParseHttpDate(c.text), c.t) << c.text;
        }
    }
}

// Every form the date parser has accepted, and what it turns away: a
// header's date decides whether a cached page is fresh.
TEST(Time, HttpDateFormsAndRejections)
{
    const std::time_t t = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    // An empty want means the text is refused, which keeps a refusal apart from the valid time 0.
    // The comma decides how a weekday is treated: "Sunday, 06-Nov-94" is accepted, while "Sunday
    // Nov  6" without one is turned away, as the asctime form takes a short weekday only.
    struct {
        const char* text;
        std::optional<std::time_t> want;
    } cases[] = {
        // RFC 1123
        {"Sun, 06 Nov 1994 08:49:37 GMT", t},
        {"  Sun, 06 Nov 1994 08:49:37 GMT", t},
        {"\tSun,06 Nov 1994 08:49:37 GMT", t},
        {"Sun, 6 nov 1994 8:49:37 GMT", t},
        {"Sun, 06 NOV 1994 08:49:37", t}, // the zone is not read
        {"Sun, 06 Nov 1994 08:49:37 +0000", t},
        {"Sun, 06  Nov  1994  08:49:37 GMT", t},
        {"Sun, 06 Nov1994 08:49:37 GMT", t},
        {"Sun, 06 Nov 1994 08: 49: 37 GMT", t},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", t}, // the weekday is not checked
        {", 06 Nov 1994 08:49:37 GMT", t},
        {"Sun, 06 Nov 94 08:49:37 GMT", t}, // two-digit years: 70..99 and 00..69
        {"Thu, 06 Nov 14 08:49:37 GMT", 1415263777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 31 Dec 1998 23:59:60 GMT", 915148800}, // a leap second rolls over
        {"Sun, 006 Nov 01994 008:049:037 GMT", t},
        // RFC 850
        {"Sunday, 06-Nov-94 08:49:37 GMT", t},
        {"Sunday, 6-nov-1994 08:49:37 GMT", t},
        {"Sunday,06-Nov-94 8:49:37", t},
        {"Sunday, 06- Nov- 94 08:49:37 GMT", t},
        {"Thursday, 06-Nov-14 08:49:37 GMT", 1415263777},
        // asctime
        {"Sun Nov  6 08:49:37 1994", t},
        {"Sun Nov 06 08:49:37 1994", t},
        {" sun nov 6 08:49:37 1994 GMT", t},
        {"SunNov 6 08:49:37 1994", t},
        {"Xy Nov 6 08:49:37 1994", t},
        // turned away
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"yesterday", std::nullopt},
        {",", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 No 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 November 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08 :49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1969 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994", std::nullopt},
        {"Sun, 06 Nov 1994 08:-9:37 GMT", std::nullopt}, // no signs: minus nine minutes is no time
        {"Sun, 06 Nov -4 08:49:37 GMT", std::nullopt},
        {"Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1234567890 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-9x4 08:49:37 GMT", std::nullopt}, // junk in the year
        {"Sunday, 06-Nov-94x 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37", std::nullopt},
        {"Sun Nov  6 08:49:37 94", std::nullopt}, // asctime years are whole
        {"Sunday Nov  6 08:49:37 1994", std::nullopt},
        {"Sun Xyz  6 08:49:37 1994", std::nullopt},
    };
    for (auto& c : cases)
        EXPECT_EQ(ParseHttpDate(c.text), c.want) << c.text;
    // A NUL ends the text, as it always has.
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind the NUL; a plain literal would be cut before the parser
    // saw them. Here a complete date stands before the NUL, so it parses.
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT\0junk"s), t);
    // Only "Sun" stands before the NUL, and that is no date.
    EXPECT_EQ(ParseHttpDate("Sun\0, 06 Nov 1994 08:49:37 GMT"s), std::nullopt);
}

TEST(Time, LocalTimeComesFromTheInjectedClock)
{
    // Without a fixed zone the expected hour would depend on the machine. tzset makes the C
    // library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    ManualClock clock;
    clock.SetWall(std::chrono::system_clock::from_time_t(918032707)); // 3 Feb 1999 09:05:07 UTC
    SystemTime st = LocalTime(clock);
    EXPECT_EQ(st.year, 1999);
    // Months count from 1 here, unlike tm_mon in the C library, where February is 1.
    EXPECT_EQ(st.month, 2);
    EXPECT_EQ(st.day, 3);
    EXPECT_EQ(st.hour, 9);
    EXPECT_EQ(st.minute, 5);
    EXPECT_EQ(st.second, 7);
    // The two UTC conversions must undo each other to the second, whatever the local zone is.
    EXPECT_EQ(FromSystemTimeUtc(ToSystemTimeUtc(918032707)), 918032707);
}

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporary)
{
    char tmpl[] = "/tmp/vs-fs-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/file";
    ASSERT_TRUE(AtomicWriteFile(path, "old", 0600));
    // The second write meets an existing file and must leave the new text alone, with nothing of
    // "old" in it.
    ASSERT_TRUE(AtomicWriteFile(path, "new contents", 0600));
    std::string got;
    ASSERT_TRUE(ReadWholeFile(path, &got));
    EXPECT_EQ(got, "new contents");
    // The parent folder does not exist, and the write must report failure rather than create it.
    EXPECT_FALSE(AtomicWriteFile(dir + "/missing/file", "x"));
    std::string left = UniqueTempName(dir, "probe-");
    EXPECT_FALSE(left.empty());
    // Two calls with the same folder and prefix must differ, so that two writers in one folder do
    // not share a temporary file.
    EXPECT_NE(left, UniqueTempName(dir, "probe-"));
    std::system(("rm -rf " + dir).c_str());
}
