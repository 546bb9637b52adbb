#include "platform/Reactor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace vs;
using namespace std::chrono_literals;

TEST(Reactor, TimersFollowTheInjectedClock)
{
    ManualClock clock;
    Reactor r(clock);
    std::vector<std::string> fired;
    r.AddTimer(Millis(1000), Millis(1000), [&] { fired.push_back("tick"); });
    auto once = r.AddTimer(Millis(2500), Millis(0), [&] { fired.push_back("once"); });
    auto cancelled = r.AddTimer(Millis(1500), Millis(0), [&] { fired.push_back("cancelled"); });
    r.CancelTimer(cancelled);

    r.RunOnce(0);
    EXPECT_TRUE(fired.empty());
    clock.Advance(1s);
    r.RunOnce(0);
    clock.Advance(1s);
    r.RunOnce(0);
    clock.Advance(1s);
    r.RunOnce(0);
    EXPECT_EQ(fired, (std::vector<std::string>{"tick", "tick", "once", "tick"}));
    (void)once;
}

// Regression: cancelled timers stayed queued until they came due, so timers
// made and cancelled per connection piled up and every iteration walked them.
TEST(Reactor, CancelledTimersLeaveTheQueueAndNeverRun)
{
    ManualClock clock;
    Reactor r(clock);
    for (int i = 0; i < 1000; ++i)
        r.CancelTimer(r.AddTimer(Millis(10000), Millis(0), [] { ADD_FAILURE() << "a cancelled timer ran"; }));
    EXPECT_EQ(r.QueuedTimers(), 0u);

    // Due together: the first cancels the second (already taken off the
    // queue) and a periodic one cancels itself from its own callback.
    std::vector<std::string> fired;
    Reactor::TimerId second = 0, periodic = 0;
    r.AddTimer(Millis(100), Millis(0), [&] {
        fired.push_back("first");
        r.CancelTimer(second);
    });
    second = r.AddTimer(Millis(100), Millis(0), [&] { fired.push_back("second"); });
    periodic = r.AddTimer(Millis(100), Millis(100), [&] {
        fired.push_back("periodic");
        r.CancelTimer(periodic);
    });
    clock.Advance(1s);
    r.RunOnce(0);
    clock.Advance(1s);
    r.RunOnce(0);
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "periodic"}));
    EXPECT_EQ(r.QueuedTimers(), 0u);
    EXPECT_EQ(r.NextTimerMs(), -1);
}

TEST(Reactor, ClockJumpFiresAPeriodicTimerOnceNotInABurst)
{
    ManualClock clock;
    Reactor r(clock);
    int ticks = 0;
    r.AddTimer(Millis(1000), Millis(1000), [&] { ++ticks; });
    clock.Advance(60s);
    r.RunOnce(0);
    r.RunOnce(0);
    EXPECT_EQ(ticks, 1);
    clock.Advance(1s);
    r.RunOnce(0);
    EXPECT_EQ(ticks, 2);
}

TEST(Reactor, PostFromOtherThreadsRunsOnTheLoopInOrder)
{
    Reactor r;
    std::vector<int> got;
    std::thread t([&] {
        for (int i = 0; i < 100; ++i)
            r.Post([&got, i] { got.push_back(i); });
        r.Post([&r] { r.Stop(); });
    });
    r.Run();
    t.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(got[size_t(i)], i);
}

TEST(Reactor, PostTargetOutlivingTheReactorDropsPosts)
{
    PostTarget target;
    {
        Reactor r;
        target = r.Target();
        EXPECT_TRUE(target.Post([] {}));
    }
    EXPECT_FALSE(target.Post([] {}));
}

TEST(Reactor, HandlerRemovedEarlierInTheSameIterationIsNotCalled)
{
    Reactor r;
    int a = eventfd(1, EFD_NONBLOCK), b = eventfd(1, EFD_NONBLOCK);
    int calls = 0;
    // Whichever fires first removes the other; the second must not run.
    r.Add(a, Reactor::kReadable, [&](uint32_t) {
        ++calls;
        r.Remove(a);
        r.Remove(b);
    });
    r.Add(b, Reactor::kReadable, [&](uint32_t) {
        ++calls;
        r.Remove(a);
        r.Remove(b);
    });
    r.RunOnce(0);
    EXPECT_EQ(calls, 1);
    close(a);
    close(b);
}

TEST(Reactor, HandlerMayRemoveItselfWhileRunning)
{
    Reactor r;
    int fd = eventfd(1, EFD_NONBLOCK);
    std::string alive = "captured state";
    std::string seen;
    r.Add(fd, Reactor::kReadable, [&, alive](uint32_t) {
        r.Remove(fd);
        seen = alive; // the closure is still intact after removing itself
    });
    r.RunOnce(0);
    EXPECT_EQ(seen, "captured state");
    close(fd);
}

// A handler that closes its descriptor and registers a new one under the
// same number (the kernel hands the lowest free number out again), or one
// far above every other (the handler table grows), keeps running on its own
// closure.
TEST(Reactor, HandlerReplacedUnderItsOwnNumberKeepsRunningIntact)
{
    Reactor r;
    int fd = eventfd(1, EFD_NONBLOCK);
    std::string alive = "captured state";
    std::string seen;
    int fresh = -1, high = -1, freshCalls = 0;
    r.Add(fd, Reactor::kReadable, [&, alive](uint32_t) {
        r.Remove(fd);
        close(fd);
        fresh = eventfd(1, EFD_NONBLOCK);
        std::string other(200, 'x'); // a closure too large to be stored in place
        r.Add(fresh, Reactor::kReadable, [&, other](uint32_t) { freshCalls += other.size() == 200; });
        high = fcntl(fresh, F_DUPFD, 5000);
        r.Add(high, Reactor::kReadable, [other](uint32_t) {});
        seen = alive;
    });
    r.RunOnce(0);
    EXPECT_EQ(seen, "captured state");
    EXPECT_EQ(fresh, fd);
    EXPECT_GE(high, 5000);
    r.Remove(high);
    close(high);
    r.RunOnce(0);
    EXPECT_EQ(freshCalls, 1);
    r.Remove(fresh);
    close(fresh);
}

// Events already fetched for a descriptor that an earlier handler of the same
// iteration closed belong to the old descriptor: the new handler registered
// under its number must not get them.
TEST(Reactor, ReusedNumberDoesNotReceiveTheOldDescriptorsEvents)
{
    Reactor r;
    int fds[2] = {eventfd(1, EFD_NONBLOCK), eventfd(1, EFD_NONBLOCK)};
    int oldCalls = 0, newCalls = 0;
    bool swapped = false;
    int fresh = -1;
    auto swapOther = [&](int self) {
        ++oldCalls;
        if (swapped)
            return;
        swapped = true;
        int other = fds[0] == self ? fds[1] : fds[0];
        r.Forget(other);
        close(other);
        fresh = eventfd(0, EFD_NONBLOCK); // not readable: any call is the old event
        ASSERT_EQ(fresh, other);
        r.Add(fresh, Reactor::kReadable, [&](uint32_t) { ++newCalls; });
    };
    int a = fds[0], b = fds[1];
    r.Add(a, Reactor::kReadable, [&, a](uint32_t) { swapOther(a); });
    r.Add(b, Reactor::kReadable, [&, b](uint32_t) { swapOther(b); });
    r.RunOnce(0);
    EXPECT_EQ(oldCalls, 1);
    EXPECT_EQ(newCalls, 0);
    uint64_t one = 1;
    ASSERT_EQ(write(fresh, &one, sizeof one), ssize_t(sizeof one));
    r.RunOnce(0);
    EXPECT_EQ(newCalls, 1);
    int survivor = fresh == a ? b : a;
    r.Remove(fresh);
    r.Remove(survivor);
    close(fresh);
    close(survivor);
}

TEST(Reactor, QueueAfterRunsAfterTheIterationsHandlers)
{
    Reactor r;
    std::vector<std::string> order;
    r.Post([&] {
        r.QueueAfter([&] { order.push_back("deferred"); });
        order.push_back("handler");
    });
    r.RunOnce(0);
    EXPECT_EQ(order, (std::vector<std::string>{"handler", "deferred"}));
}

// Deferred work queued by deferred work runs in the same iteration, after
// it; the next iteration runs only its own (the list's storage is reused).
TEST(Reactor, DeferredWorkRunsOnceAndWorkItQueuesRunsInTheSameIteration)
{
    Reactor r;
    std::vector<std::string> order;
    r.Post([&] {
        r.QueueAfter([&] {
            order.push_back("a");
            r.QueueAfter([&] { order.push_back("queued by a"); });
        });
        r.QueueAfter([&] { order.push_back("b"); });
    });
    r.RunOnce(0);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "queued by a"}));
    order.clear();
    r.Post([&] { r.QueueAfter([&] { order.push_back("c"); }); });
    r.RunOnce(0);
    r.RunOnce(0);
    EXPECT_EQ(order, (std::vector<std::string>{"c"}));
}

TEST(Reactor, NextTimerWaitIsNeverNegativeForAFarTimer)
{
    ManualClock clock;
    Reactor r(clock);
    EXPECT_EQ(r.NextTimerMs(), -1);
    auto far = r.AddTimer(std::chrono::hours(24 * 40), Millis(0), [] {}); // beyond 2^31 ms
    EXPECT_GT(r.NextTimerMs(), 0);
    r.AddTimer(Millis(250), Millis(0), [] {});
    EXPECT_GE(r.NextTimerMs(), 250);
    EXPECT_LE(r.NextTimerMs(), 251);
    r.CancelTimer(far);
}

TEST(Reactor, DescriptorClosedWithoutRemoveMayBeAddedAgainUnderItsNumber)
{
    Reactor r;
    int old = eventfd(0, EFD_NONBLOCK);
    ASSERT_TRUE(r.Add(old, Reactor::kReadable, [](uint32_t) {}));
    close(old); // epoll forgets it; the reactor still has its handler
    int fresh = eventfd(1, EFD_NONBLOCK);
    ASSERT_EQ(fresh, old); // the lowest free number comes back
    int calls = 0;
    ASSERT_TRUE(r.Add(fresh, Reactor::kReadable, [&](uint32_t) { ++calls; }));
    r.RunOnce(0);
    EXPECT_EQ(calls, 1);
    r.Remove(fresh);
    close(fresh);
}

TEST(Reactor, InterestChangedInAHandlerIsInForceForTheNextWaitAndForAnEmbeddingLoop)
{
    Reactor r;
    int fd = eventfd(1, EFD_NONBLOCK); // readable and writable
    std::vector<uint32_t> seen;
    r.Add(fd, Reactor::kReadable, [&](uint32_t e) {
        seen.push_back(e & (Reactor::kReadable | Reactor::kWritable));
        // Flipped back and forth within the handler: only the last word counts.
        r.Modify(fd, Reactor::kWritable);
        r.Modify(fd, Reactor::kReadable);
        r.Modify(fd, Reactor::kWritable);
    });
    r.RunOnce(0);
    // A loop that waits on the epoll descriptor must see the new interest at once.
    pollfd p{r.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    r.RunOnce(0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], uint32_t(Reactor::kReadable));
    EXPECT_EQ(seen[1], uint32_t(Reactor::kWritable));

    // Outside an iteration a change is made at once; interest zero stops reports.
    r.Modify(fd, 0);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0);
    r.RunOnce(0);
    EXPECT_EQ(seen.size(), 2u);
    r.Remove(fd);
    close(fd);
}

TEST(Reactor, PostsFromHandlersRunInTheSameIterationAndLaterOnesStillWakeTheLoop)
{
    Reactor r;
    int fd = eventfd(1, EFD_NONBLOCK);
    std::vector<std::string> order;
    r.Add(fd, Reactor::kReadable, [&](uint32_t) {
        r.Remove(fd);
        r.Post([&] {
            order.push_back("posted");
            r.Post([&] { order.push_back("posted by a post"); });
        });
    });
    r.RunOnce(0);
    EXPECT_EQ(order, (std::vector<std::string>{"posted"}));
    // The post made while posts ran must wake a loop waiting on the epoll descriptor.
    pollfd p{r.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    r.RunOnce(0);
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "posted by a post"}));
    close(fd);
}

// Regression: a reactor whose epoll or eventfd descriptor could not be made
// ran on -1 descriptors; it now names the call that failed.
TEST(Reactor, StartErrorNamesTheDescriptorThatCouldNotBeMade)
{
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe); // the next descriptor number
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct Case {
        rlim_t limit;
        const char* error; // prefix, "" for none
    };
    for (Case c : {Case{rlim_t(probe), "epoll_create1: "}, Case{rlim_t(probe) + 1, "eventfd: "}, Case{old.rlim_cur, ""}}) {
        std::string error;
        {
            rlimit small = old;
            small.rlim_cur = c.limit;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
            Reactor r;
            setrlimit(RLIMIT_NOFILE, &old);
            error = r.StartError();
        }
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        if (*c.error) {
            EXPECT_NE(error.find("Too many open files"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
        }
    }
}
