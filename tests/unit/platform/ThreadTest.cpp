#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

using namespace vs;

TEST(StartThread, RunsTheBodyAndReportsAnInjectedRefusal)
{
    std::atomic<int> ran{0};
    std::thread t;
    ASSERT_TRUE(StartThread(t, "test", [&] { ++ran; }));
    t.join();
    EXPECT_EQ(ran.load(), 1);

    FailThreadStartsForTest(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(StartThread(t, "test", [&] { ++ran; }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(err, "velmar-share: cannot start the test thread: Resource temporarily unavailable\n");
    // Only as many refusals as asked for.
    ASSERT_TRUE(StartThread(t, "test", [&] { ++ran; }));
    t.join();
    EXPECT_EQ(ran.load(), 2);
}

// Regression: std::thread's constructor throws when the system refuses a
// thread, which ended the program through std::terminate. A real refusal:
// a process limit the child is already over (root is exempt from it, so the
// child first becomes nobody).
TEST(StartThread, SystemRefusalIsAResultNotAnException)
{
    auto refused = [] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            std::_Exit(3);
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            std::_Exit(4);
        std::thread t;
        bool started = StartThread(t, "test", [] {});
        if (started)
            t.join();
        std::_Exit(started ? 1 : 0);
    };
    EXPECT_EXIT(refused(), testing::ExitedWithCode(0), "cannot start the test thread: Resource temporarily unavailable");
}
