/*
 * Follows usage counts from memory to disk and back. UsageTable adds up rows keyed by protocol,
 * user and group and turns them into text, UsageMeter collects live counts and writes a file per
 * day, and SummarizeUsage totals those files over a range of days. A ManualClock and a temporary
 * folder let minutes, midnights and restarts happen on demand.
 */
#include "usage/UsageTable.h"

#include "unit/mail_common/TempDir.h"
#include "platform/Fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace vs;
using namespace std::chrono_literals;

namespace {

// Noon keeps the one-minute advance in the tests well inside the same local day. The tm fields
// count years from 1900 and months from 0, and tm_isdst = -1 leaves daylight saving to mktime.
WallTime LocalNoon(int year, int month, int day)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

} // namespace

TEST(UsageTable, NamesOfAnyBytesRoundTripAndDamageIsNamed)
{
    UsageTable t;
    t.Add("http", "al,ice\n\\x", "Corporate/Office \x1b", {3, 100, 200});
    t.Add("dns", "-", "Loopback", {1000, 42000, 99000});
    // Repeats the first key, so the counts add up to one row: 3 + 1 sessions and 200 + 1 bytes to
    // the client.
    t.Add("http", "al,ice\n\\x", "Corporate/Office \x1b", {1, 1, 1});
    std::string text = t.Serialize();
    for (char c : text.substr(0, text.size() - 1))
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
    UsageTable back;
    std::string error;
    ASSERT_TRUE(UsageTable::Parse(text, back, error)) << error;
    EXPECT_EQ(back.Serialize(), text);
    const UsageCounts& c = back.Rows().at({"http", "al,ice\n\\x", "Corporate/Office \x1b"});
    EXPECT_EQ(c.sessions, 4u);
    EXPECT_EQ(c.toClient, 201u);

    // In turn: a wrong first line, a missing count, a count with a letter, a bad escape and an
    // empty file. The middle three follow valid text, so one bad row must fail the whole parse.
    for (std::string bad : {std::string("GET / HTTP/1.0\n"), text + "http,a,b,1,2\n", text + "http,a,b,1,2,x3\n",
                            text + "http,a\\99,b,1,2,3\n", std::string()}) {
        UsageTable out;
        EXPECT_FALSE(UsageTable::Parse(bad, out, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(UsageMeter, CountsAreWrittenOnceAMinuteKeptOverARestartAndSplitAtMidnight)
{
    TempDir dir;
    std::string folder = dir.Path() + "/usage";
    ManualClock clock;
    clock.SetWall(LocalNoon(2026, 12, 19));
    std::string day1 = UsageDayName(clock.WallNow());
    {
        UsageMeter m(folder, clock);
        uint32_t k = m.Key("http", "alice", "Office");
        EXPECT_EQ(m.Key("http", "alice", "Office"), k);
        // An empty user is stored as "-", the name the lookup after the restart uses.
        uint32_t g = m.Key("socks", "", "Office");
        m.Session(k);
        m.FromClient(k, 500);
        m.ToClient(k, 10'000'000);
        m.Session(g);
        m.Tick();
        EXPECT_FALSE(FileExists(folder + "/" + day1)) << "written before a minute passed";
        clock.Advance(60s);
        m.Tick();
        ASSERT_TRUE(FileExists(folder + "/" + day1));
        m.ToClient(k, 5); // not yet written: a crash now loses it
    }
    {
        UsageMeter m(folder, clock); // the restart reads back what was written
        uint32_t k = m.Key("http", "alice", "Office");
        m.ToClient(k, 1);
        UsageTable t = m.Today();
        // 10,000,000 read from the file plus the 1 just added. The 5 counted after the last write
        // is absent, so destroying a meter must not write its pending counts.
        EXPECT_EQ(t.Rows().at({"http", "alice", "Office"}).toClient, 10'000'001u);
        EXPECT_EQ(t.Rows().at({"socks", "-", "Office"}).sessions, 1u);

        clock.SetWall(LocalNoon(2026, 12, 20));
        m.Tick(); // the old day gets its last counts, the new one starts empty
        EXPECT_TRUE(m.Today().Empty());
        // The key was handed out before midnight and must stay usable after the table was emptied.
        m.Session(k);
        // Flush writes at once, without the minute that Tick waits for.
        ASSERT_TRUE(m.Flush());
    }
    std::string text;
    ASSERT_TRUE(ReadWholeFile(folder + "/" + day1, &text));
    UsageTable t;
    std::string error;
    ASSERT_TRUE(UsageTable::Parse(text, t, error));
    // The last byte was counted after the restart and never flushed that day, so the Tick that saw
    // the new date must have saved it under the old day's name.
    EXPECT_EQ(t.Rows().at({"http", "alice", "Office"}).toClient, 10'000'001u);
    ASSERT_TRUE(ReadWholeFile(folder + "/" + UsageDayName(clock.WallNow()), &text));
    EXPECT_NE(text.find("http,alice,Office,1,0,0\n"), std::string::npos) << text;
}

TEST(UsageSummary, SumsTheRangeByTheColumnAskedLargestFirst)
{
    TempDir dir;
    std::string folder = dir.Path();
    // ASSERT_TRUE needs a function returning void, which this lambda is; a failure leaves the
    // lambda but not the test.
    auto write = [&](const std::string& day, const UsageTable& t) { ASSERT_TRUE(AtomicWriteFile(folder + "/" + day, t.Serialize())); };
    UsageTable d1, d2, d3;
    d1.Add("http", "alice", "Office", {1, 10, 1000});
    d1.Add("ftp", "bob", "Office", {1, 5, 50});
    d2.Add("http", "alice", "Office", {1, 10, 1000});
    d2.Add("dns", "-", "Lab", {10, 400, 900});
    d3.Add("http", "carol", "Lab", {1, 0, 99999}); // outside the range
    write("2026-12-01", d1);
    write("2026-12-02", d2);
    write("2026-12-09", d3);
    // A damaged day inside the range must cost one warning and leave the other days' sums intact,
    // while a file not named after a day is passed over silently.
    ASSERT_TRUE(AtomicWriteFile(folder + "/2026-12-03", "not a usage file\n"));
    ASSERT_TRUE(AtomicWriteFile(folder + "/notes.txt", "ignored\n"));

    struct Case {
        UsageBy by;
        size_t top;
        std::vector<std::string> order; // first column that the rows name
        uint64_t firstToClient;
    } cases[] = {
        {UsageBy::User, 0, {"alice", "-", "bob"}, 2000},
        {UsageBy::Group, 0, {"Office", "Lab"}, 2050},
        {UsageBy::Protocol, 2, {"http", "dns"}, 2000},
    };
    // By user, alice has 1000 + 1000 = 2000, "-" has 900 and bob 50. By group, Office has 1000 +
    // 50 + 1000 = 2050. By protocol, a top of 2 cuts ftp with its 50, whereas a top of 0 sets no
    // cap.
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        std::vector<UsageRow> rows = SummarizeUsage(folder, {"2026-12-01", "2026-12-08", c.by, c.top}, warnings);
        // The sizes must match before the loop indexes c.order and rows[0] is read.
        ASSERT_EQ(rows.size(), c.order.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const UsageRow& r = rows[i];
            std::string name = c.by == UsageBy::User ? r.user : c.by == UsageBy::Group ? r.group : r.protocol;
            EXPECT_EQ(name, c.order[i]);
        }
        EXPECT_EQ(rows[0].counts.toClient, c.firstToClient);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("2026-12-03"), std::string::npos);
    }
}
