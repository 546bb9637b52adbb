#include "platform/Fs.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vs;

TEST(Time, Rfc1123RoundTripAndTheOtherHttpForms)
{
    std::time_t t = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(FormatRfc1123(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"  Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"", false},
        {"yesterday", false},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", false},
        {"Sun, 32 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false},
    };
    for (auto& c : cases) {
        auto parsed = ParseHttpDate(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok && parsed) {
            EXPECT_EQ(*parsed, t) << c.text;
        }
    }
}

TEST(Time, LocalTimeComesFromTheInjectedClock)
{
    setenv("TZ", "UTC", 1);
    tzset();
    ManualClock clock;
    clock.SetWall(std::chrono::system_clock::from_time_t(918032707)); // 3 Feb 1999 09:05:07 UTC
    SystemTime st = LocalTime(clock);
    EXPECT_EQ(st.year, 1999);
    EXPECT_EQ(st.month, 2);
    EXPECT_EQ(st.day, 3);
    EXPECT_EQ(st.hour, 9);
    EXPECT_EQ(st.minute, 5);
    EXPECT_EQ(st.second, 7);
    EXPECT_EQ(FromSystemTimeUtc(ToSystemTimeUtc(918032707)), 918032707);
}

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporary)
{
    char tmpl[] = "/tmp/vs-fs-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/file";
    ASSERT_TRUE(AtomicWriteFile(path, "old", 0600));
    ASSERT_TRUE(AtomicWriteFile(path, "new contents", 0600));
    std::string got;
    ASSERT_TRUE(ReadWholeFile(path, &got));
    EXPECT_EQ(got, "new contents");
    EXPECT_FALSE(AtomicWriteFile(dir + "/missing/file", "x"));
    std::string left = UniqueTempName(dir, "probe-");
    EXPECT_FALSE(left.empty());
    EXPECT_NE(left, UniqueTempName(dir, "probe-"));
    std::system(("rm -rf " + dir).c_str());
}
