/*
 * Checks a file that is locked for as long as it is open, using several LockedFile objects on one
 * path in a single process. A holder keeps the lock while a waiter retries at its interval until
 * it succeeds or its time-out ends. Open must succeed before seeking or writing, and Close lets
 * the next one in.
 */
#include "mail/common/LockedFile.h"
#include "unit/mail_common/TempDir.h"

#include "platform/Fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(MailCommonLockedFile, CreatesOwnerOnlyFileAndAppendsAtTheEnd)
{
    TempDir dir;
    const std::string path = dir / "trace.log";
    LockedFile missing(path);
    EXPECT_FALSE(missing.Open(false)) << "without create a missing file fails";

    // The second pass opens an existing file with create set, so Open must not truncate it.
    for (const char* text : {"one\r\n", "two\r\n"}) {
        LockedFile f(path);
        ASSERT_TRUE(f.Open(true));
        ASSERT_TRUE(f.SeekEnd());
        ASSERT_TRUE(f.Write(text, 5));
        ASSERT_TRUE(f.Close());
    }
    std::string content;
    ASSERT_TRUE(vs::ReadWholeFile(path, &content));
    EXPECT_EQ(content, "one\r\ntwo\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MailCommonLockedFile, GivesUpAfterItsTimeOutWhileAnotherHolderKeepsIt)
{
    TempDir dir;
    const std::string path = dir / "held.log";
    LockedFile holder(path);
    ASSERT_TRUE(holder.Open(true));

    LockedFile waiter(path, /*timeoutMs=*/120, /*retryMs=*/10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter.Open(true));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120))
        << "it must have retried up to its time-out, not failed at once";
    EXPECT_FALSE(waiter.IsOpen());

    // A holder outside this class (flock on its own descriptor) counts too.
    holder.Close();
    // A flock lock belongs to the open file description, so this second open conflicts with the
    // waiter even within one process.
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_FALSE(waiter.Open(true));
    ::close(fd);
    EXPECT_TRUE(waiter.Open(true));
}

TEST(MailCommonLockedFile, RetriesUntilTheHolderLetsGo)
{
    TempDir dir;
    const std::string path = dir / "busy.log";
    LockedFile holder(path);
    ASSERT_TRUE(holder.Open(true));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.Close();
    });
    // The time-out is far above the 100 ms hold, so a slow machine does not fail the test.
    LockedFile waiter(path, /*timeoutMs=*/10000, /*retryMs=*/5);
    EXPECT_TRUE(waiter.Open(true));
    release.join();
}

} // namespace
