/*
 * Exercises a mutex and an event that threads share, and whose names are exclusive between
 * processes. The fixture points the library at a run folder inside a temporary folder, and a
 * helper program started on the same folder plays the second process. Create must succeed before
 * an object can be used, and Close ends its use, wakes its waiters and frees its name. Tests with
 * blocked threads poll Waiters first, so that the call under test meets threads already waiting.
 */
#include "mail/common/Sync.h"
#include "unit/mail_common/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

class MailCommonSync : public ::testing::Test {
protected:
    void SetUp() override { vs::SetSyncRunDir(m_dir / "run"); }
    void TearDown() override { vs::SetSyncRunDir(""); }

    // Runs the helper to completion; its exit code (0 created, 3 refused).
    int RunHelper(const char* kind, const std::string& name)
    {
        // Kept in a variable because argv holds its c_str pointer; a temporary would be gone
        // before the spawn.
        const std::string run = m_dir / "run";
        const char* argv[] = {MAIL_SYNC_HELPER, run.c_str(), kind, name.c_str(), nullptr};
        pid_t pid;
        // -1 means the helper was not started and -2 from WaitExit that it hung, so neither can
        // pass for one of the helper's own codes 0, 2 and 3.
        if (posix_spawn(&pid, MAIL_SYNC_HELPER, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return -1;
        return WaitExit(pid);
    }

    // Reaps the child and gives its exit code, or 128 plus the signal number if a signal ended it:
    // SIGKILL, 9, gives 137. After about 10 s of polling it kills the child and reaps it.
    static int WaitExit(pid_t pid)
    {
        // Bounded: the helper either exits at once or is killed by the caller.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -2;
    }

    TempDir m_dir;
};

TEST_F(MailCommonSync, MutexIsOwnedByOneThreadAndReentrantForItsOwner)
{
    SyncMutex m;
    ASSERT_TRUE(m.Create());
    ASSERT_TRUE(m.Wait(0));
    EXPECT_TRUE(m.Wait(0)); // the owner may wait again
    EXPECT_TRUE(m.HeldByCaller());

    // Both start true, so the false results below must have been written by the thread. Joining
    // before they are read keeps the access free of a race.
    bool otherGot = true, otherReleased = true;
    std::thread([&] {
        otherGot = m.Wait(30);
        otherReleased = m.Release();
    }).join();
    EXPECT_FALSE(otherGot);
    EXPECT_FALSE(otherReleased);

    EXPECT_TRUE(m.Release());
    // Two waits succeeded and one release is done, so one acquisition is left and the other thread
    // must time out.
    std::thread([&] { otherGot = m.Wait(30); }).join();
    EXPECT_FALSE(otherGot) << "one release of two acquisitions must keep it owned";
    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release());

    std::thread([&] {
        otherGot = m.Wait(1000);
        otherReleased = m.Release();
    }).join();
    EXPECT_TRUE(otherGot);
    EXPECT_TRUE(otherReleased);
}

TEST_F(MailCommonSync, ObjectsNeverCreatedOrClosedFailEveryOperation)
{
    SyncMutex m;
    SyncEvent e;
    EXPECT_FALSE(m.Wait(0));
    EXPECT_FALSE(m.Release());
    EXPECT_FALSE(m.Close());
    EXPECT_FALSE(e.Set());
    EXPECT_FALSE(e.Reset());
    EXPECT_FALSE(e.Wait(0));
    EXPECT_FALSE(e.WaitReset(0));
    EXPECT_FALSE(e.Close());

    ASSERT_TRUE(e.Create());
    // The event is signalled before it closes, so the failed Wait below shows that closing
    // outranks a pending signal.
    ASSERT_TRUE(e.Set());
    ASSERT_TRUE(e.Close());
    EXPECT_FALSE(e.Wait(0));
    EXPECT_FALSE(e.Created());
}

TEST_F(MailCommonSync, CloseWakesWaitersWithFailure)
{
    SyncEvent e;
    SyncMutex m;
    ASSERT_TRUE(e.Create());
    ASSERT_TRUE(m.Create());
    // This thread owns the mutex, so thread b has to block in its Wait.
    ASSERT_TRUE(m.Wait());
    std::atomic<int> woke{0};
    std::atomic<int> succeeded{0};
    std::thread a([&] {
        // The bool counts as 0 or 1, so the sum is the number of waits that succeeded.
        succeeded += e.Wait(SYNC_INFINITE);
        ++woke;
    });
    std::thread b([&] {
        succeeded += m.Wait(SYNC_INFINITE);
        ++woke;
    });
    // Both must be waiting when the objects close, not arrive afterwards.
    for (int i = 0; i < 5000 && (e.Waiters() < 1 || m.Waiters() < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(e.Waiters(), 1u);
    EXPECT_EQ(m.Waiters(), 1u);
    e.Close();
    m.Close();
    a.join();
    b.join();
    EXPECT_EQ(woke, 2);
    EXPECT_EQ(succeeded, 0);
}

TEST_F(MailCommonSync, EventIsManualResetAndWaitResetConsumesOneSignal)
{
    SyncEvent e;
    ASSERT_TRUE(e.Create());
    EXPECT_FALSE(e.Wait(10)) << "created non-signalled";
    ASSERT_TRUE(e.Set());
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0)) << "Wait leaves it signalled";
    EXPECT_TRUE(e.WaitReset(0));
    EXPECT_FALSE(e.Wait(0)) << "WaitReset consumed it";

    // Two waiters, one signal: exactly one of them gets it.
    std::atomic<int> got{0};
    // The waits are bounded, so the thread that misses the signal returns false after its second
    // and can be joined.
    std::thread w1([&] { got += e.WaitReset(1000); });
    std::thread w2([&] { got += e.WaitReset(1000); });
    for (int i = 0; i < 5000 && e.Waiters() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(e.Waiters(), 2u) << "both waiting before the signal";
    e.Set();
    w1.join();
    w2.join();
    EXPECT_EQ(got, 1);
}

TEST_F(MailCommonSync, NameIsExclusiveInTheProcessAcrossKinds)
{
    SyncMutex a("ZOMBXLST");
    SyncMutex b("ZOMBXLST");
    // An event of the same name is refused as well: both kinds share one set of names.
    SyncEvent c("ZOMBXLST");
    ASSERT_TRUE(a.Create());
    EXPECT_FALSE(b.Create());
    EXPECT_EQ(b.LastError(), EEXIST);
    EXPECT_FALSE(c.Create());
    EXPECT_TRUE(a.Close());
    EXPECT_TRUE(b.Create()) << "a closed name is free again";

    SyncMutex u1, u2; // unnamed objects never clash
    EXPECT_TRUE(u1.Create());
    EXPECT_TRUE(u2.Create());
}

TEST_F(MailCommonSync, SecondProcessCannotCreateANameTheFirstHolds)
{
    SyncMutex m("0000ABCD");
    ASSERT_TRUE(m.Create());
    SyncEvent e("odd/name with blanks");
    ASSERT_TRUE(e.Create());
    EXPECT_EQ(RunHelper("mutex", "0000ABCD"), 3);
    EXPECT_EQ(RunHelper("event", "0000ABCD"), 3);
    EXPECT_EQ(RunHelper("mutex", "odd/name with blanks"), 3);
    // One character differs from the held name, so a match on part of the name would show here.
    EXPECT_EQ(RunHelper("mutex", "0000ABCE"), 0);
    m.Close();
    EXPECT_EQ(RunHelper("mutex", "0000ABCD"), 0) << "released by Close";
}

TEST_F(MailCommonSync, NameOfAProcessThatDiedIsFreeAgain)
{
    const std::string run = m_dir / "run";
    const char* argv[] = {MAIL_SYNC_HELPER, run.c_str(), "mutex", "SMTPSESS", "hold", nullptr};
    int in[2], out[2];
    // Close-on-exec keeps the helper from inheriting the parent's pipe ends. The copies made by
    // dup2 on 0 and 1 do not carry the flag, so the helper keeps those.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, MAIL_SYNC_HELPER, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Zeroed and read one byte short, so the text stays terminated for the string comparison.
    char buf[8] = {};
    ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0); // "ready"; EOF if it failed
    EXPECT_STREQ(buf, "ready\n");

    SyncMutex m("SMTPSESS");
    EXPECT_FALSE(m.Create());
    EXPECT_EQ(m.LastError(), EEXIST);

    ::kill(pid, SIGKILL); // no clean-up by the holder
    // WaitExit reaps the holder, so the process is surely gone before the name is tried again.
    EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
    ::close(in[1]);
    ::close(out[0]);
    EXPECT_TRUE(m.Create());
}

} // namespace
