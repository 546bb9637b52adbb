/*
 * Checks the audit trail from the text of one record to the bytes in the log file and the rows of
 * the traffic list. A record is joined and escaped, gets a time stamp, and is written at once or,
 * on the engine thread inside a reactor iteration, queued until that iteration ends; records
 * marked to be shown also become list rows. Some tests drive this whole path through EngineDoc and
 * RunOnce, others use the log, the stamp cache, the list or the text functions alone. A manual
 * clock makes stamps exact and steps past the log's one-second recheck of its path.
 */
#include "audit/AuditLog.h"
#include "audit/TrafficList.h"
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Fs.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace vs;

namespace {

// Gives each test its own directory and clock, so no test sees another's log file or time.
class AuditFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stamps are in local time, so the zone is fixed before anything is formatted. tzset makes
        // the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/vs-audit-XXXXXX";
        home = mkdtemp(tmpl);
        clock.SetWall(std::chrono::system_clock::from_time_t(918032707)); // 3 Feb 1999 09:05:07
    }
    void TearDown() override { std::system(("rm -rf " + home).c_str()); }
    // Reads the file afresh at every call, so a test can compare what was on disk at different
    // moments, even from inside a handler.
    std::string Log()
    {
        std::string s;
        ReadWholeFile(home + "/Velmar-Share.log", &s);
        return s;
    }
    // Passed to EngineDoc as its directory; the default log file appears directly in it.
    std::string home;
    // Stands still until a test moves it, so the one-second recheck happens just where a test asks
    // for it.
    ManualClock clock;
};

} // namespace

TEST_F(AuditFixture, HeaderAndRecordLinesByteForByte)
{
    Reactor r(clock);
    RegistryStore reg("");
    EngineDoc doc(r, reg, home);
    ASSERT_TRUE(doc.OnNewDocument());
    doc.WriteAuditRecord(true, "Web,pc1,80,http,www.example.com,GET http://www.example.com/ ");
    // The header date has no leading zeros, the record's stamp has them, and both put the day
    // first. The blank at the end of the command is kept before the CR LF.
    EXPECT_EQ(Log(), "\r\nVelmar-Share log-file   (3/2/1999  09:05:07)\r\n\r\n"
                     "------------------------------------------------------------------------------\r\n\r\n"
                     "03/02/1999,09:05:07,Web,pc1,80,http,www.example.com,GET http://www.example.com/ \r\n");
}

TEST_F(AuditFixture, RecordsReachTheTrafficListOnlyWithShowAndAFrame)
{
    Reactor r(clock);
    RegistryStore reg("");
    EngineDoc doc(r, reg, home);
    doc.OnNewDocument();
    doc.WriteAuditRecord(true, "Ras, , , , ,SYSTEM: START modem connection"); // no frame yet: file only
    EngineFrame frame(doc);
    frame.Create(false);
    doc.WriteAuditRecord(false, "Web,a,1,b,c,hidden");
    doc.WriteAuditRecord(true, "Stop,10.0.0.9,80,http, ,SECURITY: Unknow user or without rights");
    r.RunOnce(0);
    // Of three records one arrives: the first came before the frame existed and the second was not
    // marked to be shown. The row's text carries the time without the date.
    ASSERT_EQ(frame.Traffic().Rows(), 1u);
    EXPECT_EQ(frame.Traffic().Row(0).text, "09:05:07,Stop,10.0.0.9,80,http, ,SECURITY: Unknow user or without rights");
    EXPECT_EQ(frame.Traffic().Image(0), 5);
    EXPECT_NE(Log().find("Ras, , , , ,SYSTEM: START"), std::string::npos);
}

TEST_F(AuditFixture, EmptyPathWritesNoFile)
{
    Reactor r(clock);
    RegistryStore reg("");
    EngineDoc doc(r, reg, home);
    doc.OnNewDocument();
    // Starting the document had already created the file with its header. It is removed so that a
    // file found later can only come from a new write.
    unlink((home + "/Velmar-Share.log").c_str());
    doc.Config().logFilePath[0] = '\0';
    doc.SaveConfiguration();
    clock.Advance(std::chrono::seconds(2)); // past the path's recheck
    doc.WriteAuditRecord(true, "Web,a,1,b,c,d");
    EXPECT_FALSE(FileExists(home + "/Velmar-Share.log"));
    EXPECT_EQ(doc.Audit().Path(), "");

    // Regression: an empty path was taken for the default file, so the
    // next start wrote it anyway.
    EngineDoc again(r, reg, home);
    again.OnNewDocument();
    again.WriteAuditRecord(true, "Web,a,1,b,c,d");
    EXPECT_FALSE(FileExists(home + "/Velmar-Share.log"));
}

TEST_F(AuditFixture, ConcurrentWritersLeaveEveryLineWhole)
{
    Reactor r; // real clock: the point is the interleaving
    RegistryStore reg("");
    EngineDoc doc(r, reg, home);
    doc.OnNewDocument();
    std::vector<std::thread> threads;
    // Eight threads write 1000 records each. Every record names its thread and number, so a mixed
    // or lost line can be noticed.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&doc, t] {
            for (int i = 0; i < 1000; ++i)
                doc.WriteAuditRecord(false, "Mail,thread" + std::to_string(t) + ",25,smtp,host,record " + std::to_string(i));
        });
    for (auto& th : threads)
        th.join();
    std::istringstream in(Log());
    // regex_match must cover the whole line. getline removes the \n but leaves the \r, so the
    // pattern ends with it.
    std::regex line(R"(\d\d/\d\d/\d{4},\d\d:\d\d:\d\d,Mail,thread[0-7],25,smtp,host,record \d+\r)");
    int records = 0, bad = 0;
    std::string l;
    std::vector<int> perThread(8);
    while (std::getline(in, l)) {
        // Skips the header. Two records run together would still contain "Mail,", reach the
        // pattern, fail it and count as bad.
        if (l.find("Mail,") == std::string::npos)
            continue;
        if (std::regex_match(l, line)) {
            ++records;
            // The digit stands six characters after the start of "thread". The pattern has already
            // matched, so it is 0 to 7 and a valid index.
            ++perThread[size_t(l[l.find("thread") + 6] - '0')];
        } else {
            ++bad;
        }
    }
    EXPECT_EQ(records, 8000);
    EXPECT_EQ(bad, 0);
    // The total alone could hide one thread's loss behind another's duplicates, so each thread's
    // share is checked too.
    for (int n : perThread)
        EXPECT_EQ(n, 1000);
}

// Regression: every line took a blocking flock, so any local user holding
// one on the file froze the engine; the file was also created 0644.
TEST_F(AuditFixture, ALockHeldByAnotherProgramDoesNotStopALineAndTheFileIs0640)
{
    AuditLog log(clock);
    const std::string path = home + "/a.log";
    log.SetPath(path);
    log.AppendAuditLine("first");
    // flock locks belong to the open file description, so this second open in the same process
    // conflicts with the log's own descriptor just as another program's would.
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        log.AppendAuditLine("second");
        done = true;
    });
    // Waits 200 x 10 ms, about 2 s at most, so a writer stuck on the lock fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load());
    // Unlocked before the join: a writer that did wait for the lock could then finish and the
    // thread could be joined.
    flock(other, LOCK_UN);
    close(other);
    writer.join();
    std::string s;
    ReadWholeFile(path, &s);
    EXPECT_EQ(s, "first\r\nsecond\r\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AuditFixture, AMovedOrDeletedFileIsFollowedByANewOneAtThePath)
{
    AuditLog log(clock);
    const std::string path = home + "/a.log";
    log.SetPath(path);
    log.AppendAuditLine("one");
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    log.AppendAuditLine("two"); // within the second: still the open (moved) file
    // The log compares its open file with the path again after a second. Until then the descriptor
    // still leads to the renamed file, which is why "two" is found there.
    clock.Advance(std::chrono::seconds(1));
    log.AppendAuditLine("three");
    std::string moved, fresh;
    ReadWholeFile(path + ".1", &moved);
    ReadWholeFile(path, &fresh);
    EXPECT_EQ(moved, "one\r\ntwo\r\n");
    EXPECT_EQ(fresh, "three\r\n");

    // Deleting is noticed by the same recheck as renaming, and the new file holds just the line
    // written after it.
    unlink(path.c_str());
    clock.Advance(std::chrono::seconds(1));
    log.AppendAuditLine("four");
    ReadWholeFile(path, &fresh);
    EXPECT_EQ(fresh, "four\r\n");

    // A new path takes effect with the next line.
    log.SetPath(home + "/b.log");
    log.AppendAuditLine("five");
    ReadWholeFile(home + "/b.log", &fresh);
    EXPECT_EQ(fresh, "five\r\n");

    // A path that cannot be opened loses the line; the file comes once it can be made.
    log.SetPath(home + "/sub/c.log");
    log.AppendAuditLine("lost");
    MakeDirs(home + "/sub", 0700);
    log.AppendAuditLine("still lost"); // tried again only after a second
    // A failed open is not repeated for every line. The directory exists by now, but it takes this
    // second before the path is tried again, and the two lines before it are not kept for later.
    clock.Advance(std::chrono::seconds(1));
    log.AppendAuditLine("six");
    ReadWholeFile(home + "/sub/c.log", &fresh);
    EXPECT_EQ(fresh, "six\r\n");
}

namespace {
// The record lines of the file (the header and hyphen lines left out).
std::vector<std::string> RecordLines(const std::string& log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string l;
    // A stamp such as "03/02/1999,09:05:07," is 20 characters long, with a slash at index 2 and
    // its last comma at 19. Testing the size first keeps both indexes inside the line, and size -
    // 21 takes off the stamp and the CR.
    while (std::getline(in, l))
        if (l.size() > 20 && l[2] == '/' && l[19] == ',')
            out.push_back(l.substr(20, l.size() - 21)); // without stamp and CR
    return out;
}
} // namespace

TEST_F(AuditFixture, TheEngineThreadsRecordsOfOneIterationGoOutInOneWriteInOrder)
{
    Reactor r(clock);
    RegistryStore reg("");
    EngineDoc doc(r, reg, home);
    doc.OnNewDocument();
    doc.WriteAuditRecord(false, "Web,a,1,b,c,before"); // outside an iteration: at once
    EXPECT_EQ(RecordLines(Log()), std::vector<std::string>{"Web,a,1,b,c,before"});
    // Taken as a base, because starting the document and the record before have already caused
    // writes.
    uint64_t writes = doc.Audit().WriteCalls();
    size_t sizeInside = 0;
    r.Post([&] {
        for (int i = 0; i < 3; ++i)
            doc.WriteAuditRecord(i == 1, "Web,a,1,b,c,posted " + std::to_string(i));
        // Runs after the handler but within the same iteration, so its record must join the batch.
        // The queue may therefore go out only after such deferred work is done.
        r.QueueAfter([&] {
            doc.WriteAuditRecord(false, "Web,a,1,b,c,deferred");
            sizeInside = Log().size();
        });
    });
    r.RunOnce(0);
    std::vector<std::string> expected{"Web,a,1,b,c,before", "Web,a,1,b,c,posted 0", "Web,a,1,b,c,posted 1",
                                      "Web,a,1,b,c,posted 2", "Web,a,1,b,c,deferred"};
    EXPECT_EQ(RecordLines(Log()), expected);
    // Four records in one write call: the three posted and the deferred one.
    EXPECT_EQ(doc.Audit().WriteCalls() - writes, 1u);
    EXPECT_LT(sizeInside, Log().size()); // nothing of it was written during the iteration

    // Past the bound the queue goes out before the iteration ends.
    writes = doc.Audit().WriteCalls();
    const std::string big(1000, 'x');
    size_t flushedInside = 0;
    r.Post([&] {
        for (int i = 0; i < 100; ++i)
            doc.WriteAuditRecord(false, "Web,a,1,b,c," + std::to_string(i) + big);
        flushedInside = doc.Audit().WriteCalls() - writes;
    });
    r.RunOnce(0);
    // A line takes 20 + 12 + 1 or 2 + 1000 + 2 bytes, about 1036. 63 lines make 65258 bytes and
    // the 64th passes 65536, so one write happens inside the loop and the rest follows at the end
    // of the iteration.
    EXPECT_EQ(flushedInside, 1u); // at 64 KiB, after about 64 records
    EXPECT_EQ(doc.Audit().WriteCalls() - writes, 2u);
    std::vector<std::string> lines = RecordLines(Log());
    // Asserted before the loop below indexes the lines by position.
    ASSERT_EQ(lines.size(), expected.size() + 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(lines[expected.size() + size_t(i)], "Web,a,1,b,c," + std::to_string(i) + big);
}

TEST_F(AuditFixture, QueuedRecordsAreWrittenAtShutdownAndByTheDestructor)
{
    Reactor r(clock);
    RegistryStore reg("");
    // Held by pointer so that the handler below can destroy the document in the middle of an
    // iteration.
    auto doc = std::make_unique<EngineDoc>(r, reg, home);
    doc->OnNewDocument();
    std::vector<std::string> afterShutdown, afterDestruction;
    // The program's exit runs Shutdown from a handler, inside an iteration.
    r.Post([&] {
        doc->WriteAuditRecord(false, "Web,a,1,b,c,one");
        doc->Shutdown();
        afterShutdown = RecordLines(Log());
        // Shutdown does not close the log: a later record is accepted and queued again, and the
        // destructor must write it, as no end of iteration will.
        doc->WriteAuditRecord(false, "Web,a,1,b,c,two");
        doc.reset();
        afterDestruction = RecordLines(Log());
    });
    r.RunOnce(0);
    EXPECT_EQ(afterShutdown, std::vector<std::string>{"Web,a,1,b,c,one"});
    EXPECT_EQ(afterDestruction, (std::vector<std::string>{"Web,a,1,b,c,one", "Web,a,1,b,c,two"}));
    r.RunOnce(0); // the document's hook is gone with it

    AuditLog log(clock);
    log.SetPath(home + "/a.log");
    {
        // Goes out of scope with a line queued and no Flush, so b.log shows that the destructor
        // writes what is left.
        AuditLog other(clock);
        other.SetPath(home + "/b.log");
        other.QueueAuditLine("", "kept");
    }
    // The first argument is put directly before the text, which gives "x,first" in the file.
    log.QueueAuditLine("x,", "first");
    log.SetPath(home + "/c.log"); // the queue belongs to the old path
    log.QueueAuditLine("", "second");
    log.Flush();
    std::string a, b, c;
    ReadWholeFile(home + "/a.log", &a);
    ReadWholeFile(home + "/b.log", &b);
    ReadWholeFile(home + "/c.log", &c);
    EXPECT_EQ(a, "x,first\r\n");
    EXPECT_EQ(b, "kept\r\n");
    EXPECT_EQ(c, "second\r\n");
}

TEST_F(AuditFixture, QueuedRecordsFollowAMovedLogAndOtherThreadsKeepTheOrder)
{
    Reactor r(clock);
    RegistryStore reg("");
    EngineDoc doc(r, reg, home);
    doc.OnNewDocument();
    const std::string path = home + "/Velmar-Share.log";
    r.Post([&] { doc.WriteAuditRecord(false, "Web,a,1,b,c,one"); });
    r.RunOnce(0);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    // Makes the recheck due, so the next write notices the rename. It happens once for the batch:
    // both records go to the new file.
    clock.Advance(std::chrono::seconds(1));
    r.Post([&] {
        doc.WriteAuditRecord(false, "Web,a,1,b,c,two");
        doc.WriteAuditRecord(false, "Web,a,1,b,c,three");
    });
    r.RunOnce(0);
    std::string moved;
    ReadWholeFile(path + ".1", &moved);
    EXPECT_EQ(RecordLines(moved), std::vector<std::string>{"Web,a,1,b,c,one"});
    EXPECT_EQ(RecordLines(Log()), (std::vector<std::string>{"Web,a,1,b,c,two", "Web,a,1,b,c,three"}));

    // A mail thread's record is written at once, after what the engine queued before it.
    std::vector<std::string> seenByThread;
    // The thread is started and joined inside the handler, while the engine's record is still
    // queued. Reading the file from the thread shows what its own write had brought to disk.
    r.Post([&] {
        doc.WriteAuditRecord(false, "Web,a,1,b,c,engine");
        std::thread([&] {
            doc.WriteAuditRecord(false, "Mail,a,25,smtp,c,thread");
            seenByThread = RecordLines(Log());
        }).join();
        doc.WriteAuditRecord(false, "Web,a,1,b,c,engine again");
    });
    r.RunOnce(0);
    EXPECT_EQ(seenByThread, (std::vector<std::string>{"Web,a,1,b,c,two", "Web,a,1,b,c,three", "Web,a,1,b,c,engine",
                                                      "Mail,a,25,smtp,c,thread"}));
    // The engine's second record was queued after the thread's write and follows when the
    // iteration ends, so the file keeps the order of the calls.
    EXPECT_EQ(RecordLines(Log()).back(), "Web,a,1,b,c,engine again");
}

TEST_F(AuditFixture, TheStampFollowsTheClockAcrossSecondsDaysAndTimeZones)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto at = [](std::time_t t, int ms) { return std::chrono::system_clock::from_time_t(t) + milliseconds(ms); };
    AuditStampCache cache;
    // The cases run in order on one cache and one clock, so each step builds on the row before:
    // 07.999 + 1 ms is 08.000, + 998 ms still 08.998, + 2 ms 09.000. This catches a stamp kept too
    // long as well as one kept across midnight or a clock set back.
    struct {
        WallTime wall; // set, or advanced to when step is non-zero
        milliseconds step;
        const char* stamp;
    } cases[] = {
        {at(918032707, 999), {}, "03/02/1999,09:05:07,"},
        {{}, milliseconds(1), "03/02/1999,09:05:08,"},
        {{}, milliseconds(998), "03/02/1999,09:05:08,"},
        {{}, milliseconds(2), "03/02/1999,09:05:09,"},
        {at(946684799, 500), {}, "31/12/1999,23:59:59,"},
        {{}, milliseconds(500), "01/01/2000,00:00:00,"},
        {at(918032707, 0), {}, "03/02/1999,09:05:07,"}, // the wall clock set back
    };
    for (auto& c : cases) {
        if (c.step.count())
            clock.Advance(c.step);
        else
            clock.SetWall(c.wall);
        // The stamp is read by its fixed size and copied at once into a string.
        EXPECT_EQ(std::string(cache.Stamp(clock), kAuditStampSize), c.stamp) << c.stamp;
    }
    // A new zone shows with the next second at the latest.
    setenv("TZ", "CET-1", 1);
    tzset();
    // POSIX zone strings count westwards, so "CET-1" is one hour ahead of UTC: 09:05:07 plus this
    // second becomes 10:05:08.
    clock.Advance(seconds(1));
    std::string shifted(cache.Stamp(clock), kAuditStampSize);
    // The zone belongs to the whole process, so it is put back before the result is checked.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(shifted, "03/02/1999,10:05:08,");
}

TEST_F(AuditFixture, TheEngineThreadsListEntriesOfOneIterationArriveTogetherAndStampedAsTheFile)
{
    Reactor r(clock);
    RegistryStore reg("");
    EngineDoc doc(r, reg, home);
    doc.OnNewDocument();
    EngineFrame frame(doc);
    frame.Create(false);
    // One millisecond before the next second, so a small step inside the handler changes the stamp
    // between two records of one batch.
    clock.SetWall(std::chrono::system_clock::from_time_t(918032707) + std::chrono::milliseconds(999));
    // Starts at a count that cannot be right, so the 0 expected below proves that the handler ran
    // and saw an empty list.
    size_t rowsInside = 99;
    r.Post([&] {
        doc.WriteAuditRecord(true, "Web,a,1,b,c,one");
        doc.WriteAuditRecord(false, "Web,a,1,b,c,hidden");
        clock.Advance(std::chrono::milliseconds(1)); // the next second within the iteration
        doc.WriteAuditRecord(true, "Web,a,1,b,c,two");
        rowsInside = frame.Traffic().Rows();
    });
    r.RunOnce(0);
    EXPECT_EQ(rowsInside, 0u);
    ASSERT_EQ(frame.Traffic().Rows(), 2u);
    EXPECT_EQ(frame.Traffic().Row(0).text, "09:05:07,Web,a,1,b,c,one");
    EXPECT_EQ(frame.Traffic().Row(1).text, "09:05:08,Web,a,1,b,c,two");
    // The queued lines keep the time at which they were recorded, not that of the write, and the
    // file also holds the hidden one.
    EXPECT_NE(Log().find("\r\n03/02/1999,09:05:07,Web,a,1,b,c,hidden\r\n03/02/1999,09:05:08,Web,a,1,b,c,two\r\n"),
              std::string::npos);

    // Another thread's entry is posted; it comes after what the engine wrote
    // before it ran, and an engine record outside an iteration goes in at once.
    r.Post([&] {
        doc.WriteAuditRecord(true, "Web,a,1,b,c,three");
        std::thread([&] { doc.WriteAuditRecord(true, "Mail,a,25,smtp,c,thread"); }).join();
    });
    r.RunOnce(0);
    // The other thread's entry is posted to the reactor while the first iteration runs, so it may
    // need a second one to reach the list.
    r.RunOnce(0);
    doc.WriteAuditRecord(true, "Ras, , , , ,SYSTEM: STOP");
    ASSERT_EQ(frame.Traffic().Rows(), 5u);
    EXPECT_EQ(frame.Traffic().Row(2).text, "09:05:08,Web,a,1,b,c,three");
    EXPECT_EQ(frame.Traffic().Row(3).text, "09:05:08,Mail,a,25,smtp,c,thread");
    EXPECT_EQ(frame.Traffic().Row(4).text, "09:05:08,Ras, , , , ,SYSTEM: STOP");

    // A long iteration keeps the list's bound, and a frame gone before the
    // iteration ended takes nothing.
    r.Post([&] {
        for (int i = 0; i < 1200; ++i)
            doc.WriteAuditRecord(true, "Web,a,1,b,c,row" + std::to_string(i));
    });
    r.RunOnce(0);
    EXPECT_LE(frame.Traffic().Rows(), TrafficList::kMaxRowsBeforeClear + 1);
    EXPECT_EQ(frame.Traffic().Cell(frame.Traffic().Rows() - 1, 6), "row1199");
    // The list goes from 501 rows to 1, a cycle of 501. The five rows from before make 1205
    // entries in all: 1204 % 501 = 202, plus 1 gives 203 rows.
    EXPECT_EQ(frame.Traffic().Rows(), size_t((5 + 1200 - 1) % 501 + 1)); // each 502nd entry clears it
    r.Post([&] {
        doc.WriteAuditRecord(true, "Web,a,1,b,c,late");
        frame.Destroy();
    });
    r.RunOnce(0);
    // The frame went away before its entry was handed over, so the last row is still the old one.
    // The file does not depend on the frame and has the record.
    EXPECT_EQ(frame.Traffic().Cell(frame.Traffic().Rows() - 1, 6), "row1199");
    EXPECT_NE(Log().find("Web,a,1,b,c,late\r\n"), std::string::npos);
}

TEST(TrafficList, TheFiveHundredAndSecondEntryClearsTheList)
{
    TrafficList list;
    int cleared = 0;
    list.onCleared = [&] { ++cleared; };
    for (int i = 0; i < 501; ++i)
        list.Insert(std::make_unique<AuditListEntry>(AuditListEntry{"00:00:00,Web,a,1,b,c,row" + std::to_string(i)}));
    // 501 rows stay without clearing; the limit is passed by the next entry, not reached by this
    // one.
    EXPECT_EQ(list.Rows(), 501u);
    EXPECT_EQ(cleared, 0);
    list.Insert(std::make_unique<AuditListEntry>(AuditListEntry{"00:00:01,Web,a,1,b,c,row501"}));
    // The list is cleared before the new entry goes in, so the entry that triggers it is not lost.
    EXPECT_EQ(list.Rows(), 1u);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(list.Cell(0, 6), "row501");
}

TEST(TrafficList, CellsSplitAtCommasAndTheCommandKeepsItsOwn)
{
    TrafficList list;
    list.Insert(std::make_unique<AuditListEntry>(AuditListEntry{"09:05:07,Mail,pc,25,smtp,host,MAIL FROM:<a@b>, SIZE=10, x"}));
    // The text starts in cell 1; cell 0 is empty. The first five commas divide it and cell 6 takes
    // the rest with its commas.
    const char* expected[] = {"", "09:05:07", "pc", "25", "smtp", "host", "MAIL FROM:<a@b>, SIZE=10, x"};
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(list.Cell(0, c), expected[c]) << c;
    EXPECT_EQ(list.Image(0), 7);
    EXPECT_EQ(TrafficColumnWidth(6), 264);
    EXPECT_STREQ(TrafficColumnHeading(2), "Computer name");
}

TEST(TrafficList, KindImages)
{
    // Kinds in capitals or small letters are found too. Sys and Sock share an image, and a blank
    // or unknown kind gives -1.
    struct {
        const char* kind;
        int image;
    } cases[] = {{"Web", 0}, {"DISK", 1}, {"update", 2}, {"Sys", 3}, {"Sock", 3}, {"Stop", 5},
                 {"Ras", 6}, {"Mail", 7}, {"VurivArid", 8}, {" ", -1}, {"Other", -1}};
    for (auto& c : cases)
        EXPECT_EQ(KindImage(c.kind), c.image) << c.kind;
}

TEST(AuditCommandText, WhatASessionAudits)
{
    // The verb is compared as a whole and without regard to case, so PASS is left out but PASSIVE
    // is not. AUTH keeps the mechanism and drops the credentials after it. Data must begin with a
    // letter and contain a line end.
    struct {
        std::string data;
        const char* text; // nullptr: not audited
    } cases[] = {
        {"GET http://www.example.com/ HTTP/1.0\r\nHost: x\r\n\r\n", "GET http://www.example.com/ "},
        {"USER anonymous@ftp.example.com\r\n", "USER anonymous@ftp.example.com"},
        {"PASS secret\r\n", nullptr},
        {"pass secret\r\n", nullptr},
        {"Pass secret\r\n", nullptr},
        {"PASSIVE\r\n", "PASSIVE"},
        {"AUTH PLAIN AGpvZQBzZWNyZXQ=\r\n", "AUTH PLAIN"},
        {"auth plain AGpvZQBzZWNyZXQ=\r\n", "auth plain"},
        {"AUTH LOGIN\r\n", "AUTH LOGIN"},
        {"", nullptr},
        {"\x16\x03\x01 binary", nullptr},
        {"1abc\r\n", nullptr},
        {std::string(200, 'a'), nullptr}, // no line end: not audited
    };
    for (auto& c : cases) {
        auto got = AuditCommandText(c.data);
        if (c.text) {
            ASSERT_TRUE(got.has_value()) << c.data;
            EXPECT_EQ(*got, c.text);
        } else {
            EXPECT_FALSE(got.has_value()) << c.data;
        }
    }
    const std::string longData = std::string(200, 'a') + "\r\n";
    auto longLine = AuditCommandText(longData);
    ASSERT_TRUE(longLine.has_value());
    // Long commands are cut to 60 characters; the line end after the 200 letters still counts
    // although it lies beyond the cut.
    EXPECT_EQ(*longLine, std::string(60, 'a'));
}

// Regression: client bytes (ESC, NUL, commas) reached the file as they came.
TEST(AuditRecord, FieldsAreJoinedAsOnePrintableLine)
{
    using namespace std::string_view_literals;
    // A comma inside a field or an unprintable byte becomes a backslash and three decimal digits:
    // ESC is 27, so \027, and a comma is \044. An empty field becomes one blank, as does port -1,
    // while port 0 is printed.
    struct {
        AuditFields fields;
        std::string want;
    } cases[] = {
        {{"Web", "PC", 21, "ftp", "", "USER anonymous"}, "Web,PC,21,ftp, ,USER anonymous"},
        {{"", "", -1, "", "", ""}, " , , , , , "},
        {{"Sys", " ", 0, "x", "h", "t"}, "Sys, ,0,x,h,t"},
        {{"Web", "PC", 21, "ftp", "h", "USER a\x1b[31mred\x07"}, "Web,PC,21,ftp,h,USER a\\027[31mred\\007"},
        {{"Web", "PC", 1080, "socks", "a,b", "x,y"}, "Web,PC,1080,socks,a\\044b,x\\044y"},
        {{"Web", "P\rC", 1, "p", "h", "a\0b\x7f\xff\n"sv}, "Web,P\\013C,1,p,h,a\\000b\\127\\255\\010"},
        {{"Web", "PC", 53, "dns", "a\\046b", "~ !"}, "Web,PC,53,dns,a\\046b,~ !"}, // a backslash stays as it is
    };
    for (const auto& c : cases) {
        // Filled beforehand to show that the function appends and leaves the existing text alone.
        std::string out = "kept:";
        AppendAuditRecord(out, c.fields);
        EXPECT_EQ(out, "kept:" + c.want) << c.want;
    }
}

TEST(AuditRecord, AJoinedRecordIsSplitAtItsFirstFiveCommas)
{
    using namespace std::string_literals;
    // Six fields need five commas. Any further comma belongs to the last field and is escaped, as
    // in "no, really", and fields that are missing become blanks, so "Ras" alone still gives a
    // full record.
    struct {
        std::string record;
        std::string want;
    } cases[] = {
        {"Web,PC,21,ftp,,USER anonymous", "Web,PC,21,ftp, ,USER anonymous"},
        {"Web,a,53,dns,x,", "Web,a,53,dns,x, "},
        {"Stop,a,8080,http, ,SECURITY: no, really", "Stop,a,8080,http, ,SECURITY: no\\044 really"},
        {"Ras, , , , ,SYSTEM: START modem connection", "Ras, , , , ,SYSTEM: START modem connection"},
        {"Web,a,1,ra,h,PNA\0"s, "Web,a,1,ra,h,PNA\\000"},
        {"Ras", "Ras, , , , , "},
        {"", " , , , , , "},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendAuditRecord(out, c.record);
        EXPECT_EQ(out, c.want) << c.record;
    }
}

TEST_F(AuditFixture, TheListShowsTheEscapedTextTheFileHolds)
{
    using namespace std::string_literals;
    Reactor r(clock);
    RegistryStore reg("");
    EngineDoc doc(r, reg, home);
    doc.OnNewDocument();
    EngineFrame frame(doc);
    frame.Create(false);
    // Given as separate fields on the engine thread, where the comma in "h,x" is known to be data.
    // The next record comes already joined from another thread, so both forms and both write paths
    // are compared.
    r.Post([&] { doc.WriteAuditRecord(true, AuditFields{"Web", "pc", 1080, "socks", "h,x", "PUT\0\x1b,"s}); });
    std::thread([&] { doc.WriteAuditRecord(true, "Mail,pc,25,smtp,h,RCPT\x07"); }).join();
    r.RunOnce(0);
    r.RunOnce(0);
    ASSERT_EQ(frame.Traffic().Rows(), 2u);
    std::vector<std::string> list;
    for (size_t i = 0; i < 2; ++i)
        list.push_back(frame.Traffic().Row(i).text.substr(kAuditTimeStampSize));
    // The two records take different ways to file and list, so their order may differ. Sorting
    // both sides compares the texts alone.
    std::sort(list.begin(), list.end());
    std::vector<std::string> file = RecordLines(Log());
    std::sort(file.begin(), file.end());
    EXPECT_EQ(list, (std::vector<std::string>{"Mail,pc,25,smtp,h,RCPT\\007", "Web,pc,1080,socks,h\\044x,PUT\\000\\027\\044"}));
    EXPECT_EQ(file, list);
    // A raw comma in the host would have moved the rest of it into the command's cell.
    EXPECT_EQ(frame.Traffic().Cell(0, 5).find(','), std::string::npos);
}

// Regression: the writer held its mutex across write(), so the engine
// thread waited behind a mail thread's disk.
TEST_F(AuditFixture, NoThreadWaitsBehindAnotherThreadsWriteAndTheOrderHolds)
{
    AuditLog log(clock);
    log.SetPath(home + "/Velmar-Share.log");
    // Guards inWrite and release, by which the test and the held write tell each other how far
    // they are.
    std::mutex m;
    std::condition_variable cv;
    bool inWrite = false, release = false;
    // Takes the place of write() and holds back just the data containing "held". The bytes are
    // then really written, so the file can be checked at the end.
    log.SetWriteFunction([&](int fd, const void* data, size_t size) {
        std::string_view bytes(static_cast<const char*>(data), size);
        if (bytes.find("held") != std::string_view::npos) {
            std::unique_lock lock(m);
            inWrite = true;
            cv.notify_all();
            // The wait gives up the mutex while it blocks, so the test thread can see inWrite and
            // set release.
            cv.wait(lock, [&] { return release; });
        }
        return ::write(fd, data, size);
    });
    std::thread mail([&] { log.AppendAuditLine("held by the disk"); });
    {
        std::unique_lock lock(m);
        // Without this wait the engine's lines could come first, and nothing would be tested
        // against a write in progress.
        cv.wait(lock, [&] { return inWrite; });
    }
    // The mail thread sits in write(): these return at once, their lines left to it.
    log.QueueAuditLine("", "engine one");
    log.Flush();
    std::thread other([&] { log.AppendAuditLine("second thread"); });
    // This join would hang if the second thread had to wait for the held write, since release is
    // set further down.
    other.join();
    log.QueueAuditLine("", "engine two");
    log.Flush();
    // Neither Flush nor the second thread wrote past the held line, which would have broken the
    // order.
    EXPECT_EQ(Log(), "");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    mail.join();
    // The thread that was held writes its own line and then those left to it in the order they
    // came, so joining it is enough to find all four.
    EXPECT_EQ(Log(), "held by the disk\r\nengine one\r\nsecond thread\r\nengine two\r\n");
}

// A changed path takes the lines written after the change; those before it
// keep the file they were written for.
TEST_F(AuditFixture, LinesKeepThePathTheyWereQueuedFor)
{
    AuditLog log(clock);
    log.SetPath(home + "/a.log");
    log.QueueAuditLine("", "one");
    log.SetPath(home + "/b.log");
    log.QueueAuditLine("", "two");
    // An empty path means no file: the line queued after it is dropped, but "two" still goes to
    // b.log.
    log.SetPath("");
    log.QueueAuditLine("", "none");
    // A single Flush serves both files, as the queue keeps lines apart by the path that was set
    // when they came.
    log.Flush();
    std::string a, b;
    ReadWholeFile(home + "/a.log", &a);
    ReadWholeFile(home + "/b.log", &b);
    EXPECT_EQ(a, "one\r\n");
    EXPECT_EQ(b, "two\r\n");
}
