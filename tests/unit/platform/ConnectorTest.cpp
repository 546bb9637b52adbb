/*
 * Checks the racing connect over real loopback sockets, both as the reactor-driven Connector and
 * as the blocking ConnectFirstBlocking, along with the name lookup that yields address lists. The
 * reactor tests share a fixture whose manual clock decides when a further attempt may start, so
 * they can stop just short of the delay and then cross it. Peers either answer or stay silent, and
 * their pending connection counts show which family was really tried. Descriptor counts taken
 * before and after show that losing attempts get closed.
 */
#include "platform/net/Connector.h"
#include "platform/net/Resolver.h"
#include "platform/net/SocketError.h"
#include "LoopbackPeers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

using namespace vs;
using namespace vs::testpeers;

namespace {

int OpenDescriptors()
{
    // The directory stream opened here has a descriptor of its own that shows up in the count. It
    // adds one to every call, so only differences between two calls mean anything.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

struct Outcome {
    int fd = -1;
    int err = 0;
    NetEndpoint peer;
};

// Member order matters: the connector comes last and is therefore destroyed first, while the
// reactor it refers to and the fields its callback writes still exist. The count is kept apart
// from the outcome because a second report would overwrite the first and go unnoticed.
struct Fixture {
    ManualClock clock;
    Reactor reactor{clock};
    std::optional<Outcome> outcome;
    int calls = 0;
    std::unique_ptr<Connector> connector = std::make_unique<Connector>(reactor, [this](int fd, int err, NetEndpoint p) {
        ++calls;
        outcome = Outcome{fd, err, p};
    });
    // A descriptor handed to the callback belongs to the receiver, so the fixture closes the
    // winner. A failed outcome carries -1 and is skipped.
    ~Fixture()
    {
        if (outcome && outcome->fd >= 0)
            close(outcome->fd);
    }
    // Real-time bound only against a hang: the attempts' delays run on the manual clock.
    bool RunUntilDone()
    {
        for (int i = 0; i < 500 && !outcome; ++i)
            reactor.RunOnce(10);
        return outcome.has_value();
    }
    // Turns the reactor a fixed number of times without moving the manual clock. Tests use it to
    // give an unwanted event the chance to show up before they assert that nothing happened.
    void Spin()
    {
        for (int i = 0; i < 10; ++i)
            reactor.RunOnce(5);
    }
};

TEST(Connector, AttemptOrderInterleavesTheFamiliesStartingWithIPv6)
{
    auto A = [](const char* t) { return *NetAddress::Parse(t); };
    struct Case {
        std::vector<const char*> in, out;
    };
    // The first row has three IPv6 and two IPv4 addresses: they alternate until IPv4 runs out, and
    // the remaining IPv6 address goes last. Within a family the given order stays, so 2001:db8::2
    // remains ahead of 2001:db8::1 rather than being sorted.
    const Case cases[] = {
        {{"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2", "2001:db8::3"},
         {"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2", "2001:db8::3"}},
        {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
        {{"2001:db8::2", "2001:db8::1"}, {"2001:db8::2", "2001:db8::1"}},
        {{"10.0.0.3", "10.0.0.1", "10.0.0.2", "::1"}, {"::1", "10.0.0.3", "10.0.0.1", "10.0.0.2"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<NetAddress> in, want;
        for (const char* t : c.in)
            in.push_back(A(t));
        for (const char* t : c.out)
            want.push_back(A(t));
        EXPECT_EQ(Connector::AttemptOrder(in), want) << (c.in.empty() ? "empty" : c.in[0]);
    }
}

TEST(Connector, FirstAnswerWinsBeforeTheNextAttemptStarts)
{
    NEED_IPV6();
    Pair both(false, false);
    Fixture f;
    // IPv4 is passed first on purpose: the IPv6 winner below then proves that the connector
    // reorders the list itself.
    f.connector->Start({kLo4, kLo6}, both.Port());
    EXPECT_EQ(f.calls, 0) << "never inside Start";
    ASSERT_TRUE(f.RunUntilDone());
    EXPECT_EQ(f.outcome->err, 0);
    ASSERT_GE(f.outcome->fd, 0);
    EXPECT_EQ(f.outcome->peer, (NetEndpoint{kLo6, both.Port()}));
    EXPECT_EQ(f.connector->OpenAttempts(), 0u);
    EXPECT_FALSE(f.connector->Running());
    // The descriptor is connected there and the reactor no longer watches it.
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ASSERT_EQ(getpeername(f.outcome->fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    EXPECT_EQ(NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->address, kLo6);
    EXPECT_FALSE(f.reactor.Watching(f.outcome->fd));
    // A delay timer left behind by the finished race would fire in these five seconds and either
    // start the IPv4 attempt or report again.
    f.clock.Advance(std::chrono::seconds(5));
    f.Spin();
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(both.v6->Pending(), 1);
    EXPECT_EQ(both.v4->Pending(), 0) << "the IPv4 attempt never started";
}

TEST(Connector, SilentIPv6GivesWayToIPv4AfterTheDelay)
{
    NEED_IPV6();
    Pair both(true, false);
    Fixture f;
    // Taken once the listeners and the fixture exist, so their descriptors are in the baseline and
    // only the attempts change the count.
    const int before = OpenDescriptors();
    f.connector->Start({kLo4, kLo6}, both.Port());
    f.Spin();
    EXPECT_FALSE(f.outcome);
    EXPECT_EQ(f.connector->OpenAttempts(), 1u);
    // Stops one millisecond short of the delay, so the step of a single millisecond further down
    // is what releases the IPv4 attempt.
    f.clock.Advance(Connector::kAttemptDelay - Millis(1));
    f.Spin();
    EXPECT_FALSE(f.outcome) << "IPv4 waits the whole delay";
    EXPECT_EQ(both.v4->Pending(), 0);
    f.clock.Advance(Millis(1));
    ASSERT_TRUE(f.RunUntilDone());
    EXPECT_EQ(f.outcome->err, 0);
    EXPECT_EQ(f.outcome->peer, (NetEndpoint{kLo4, both.Port()}));
    EXPECT_EQ(f.connector->OpenAttempts(), 0u);
    EXPECT_EQ(OpenDescriptors(), before + 1) << "only the winner stays open";
    EXPECT_EQ(both.v4->Pending(), 1);
}

TEST(Connector, AFailedAttemptStartsTheNextAtOnce)
{
    NEED_IPV6();
    Listener v4(kLo4, false);
    Fixture f;
    // Nobody listens on ::1 at the IPv4 listener's port (bound to 127.0.0.1 only).
    f.connector->Start({kLo6, kLo4}, v4.Port());
    ASSERT_TRUE(f.RunUntilDone()) << "without the clock moving";
    EXPECT_EQ(f.outcome->err, 0);
    EXPECT_EQ(f.outcome->peer.address, kLo4);
}

TEST(Connector, EveryAttemptFailingReportsTheLastError)
{
    NEED_IPV6();
    uint16_t closed = ClosedPort(kLo6);
    struct Case {
        const char* name;
        std::vector<NetAddress> addrs;
        NetAddress refuse; // the check refuses this one with kSockAccess
        int want;
    };
    // A real connection error outranks a refusal by the check, whichever came last: in the first
    // row the check refuses IPv4 after IPv6 was refused by the peer, yet kSockConnRefused is
    // reported. kSockAccess surfaces only when no attempt got as far as connecting. The second row
    // also needs the port to be closed on 127.0.0.1.
    const Case cases[] = {
        {"refused, then refused by the check", {kLo6, kLo4}, kLo4, kSockConnRefused},
        {"refused by the check, then refused", {kLo6, kLo4}, kLo6, kSockConnRefused},
        {"only refused by the check", {kLo4}, kLo4, kSockAccess},
        {"no address at all", {}, kLo4, kSockHostNotFound},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Returning 0 lets the attempt go on; another value fails that address alone, and the race
        // continues with the next.
        f.connector->SetCheck([&](const sockaddr* to, socklen_t len) {
            return NetAddress::FromSockaddr(to, len)->address == c.refuse ? int(kSockAccess) : 0;
        });
        f.connector->Start(c.addrs, closed);
        EXPECT_EQ(f.calls, 0) << c.name << ": never inside Start";
        ASSERT_TRUE(f.RunUntilDone()) << c.name;
        EXPECT_EQ(f.outcome->fd, -1) << c.name;
        EXPECT_EQ(f.outcome->err, c.want) << c.name;
        EXPECT_EQ(f.calls, 1) << c.name;
        EXPECT_EQ(f.connector->OpenAttempts(), 0u) << c.name;
    }
}

TEST(Connector, CancelOrDestroyClosesEveryAttempt)
{
    NEED_IPV6();
    for (bool destroy : {false, true}) {
        // Both peers stay silent, so neither attempt can finish and two descriptors are open when
        // the race is ended.
        Pair both(true, true);
        Fixture f;
        const int before = OpenDescriptors();
        f.connector->Start({kLo6, kLo4}, both.Port());
        f.Spin();
        f.clock.Advance(Connector::kAttemptDelay);
        f.Spin();
        EXPECT_EQ(f.connector->OpenAttempts(), 2u);
        EXPECT_EQ(OpenDescriptors(), before + 2);
        if (destroy)
            f.connector.reset();
        else
            f.connector->Cancel();
        EXPECT_EQ(OpenDescriptors(), before) << destroy;
        // The reactor outlives the connector here, so a timer or watch that was not withdrawn
        // would still run and could reach the callback.
        f.clock.Advance(std::chrono::seconds(10));
        f.Spin();
        EXPECT_EQ(f.calls, 0) << destroy;
    }
}

TEST(Connector, DoneMayDestroyTheConnectorOrStartItAgain)
{
    NEED_IPV6();
    Pair both(false, true);
    ManualClock clock;
    Reactor r(clock);
    std::unique_ptr<Connector> c;
    std::vector<int> errs;
    int fd = -1;
    // The first report comes from the empty list and restarts the connector; the second brings the
    // descriptor and destroys it. The descriptor is stored before the reset and the lambda returns
    // right after it, since the object that called it is gone.
    c = std::make_unique<Connector>(r, [&](int got, int err, NetEndpoint) {
        errs.push_back(err);
        if (got >= 0) {
            fd = got;
            c.reset();
            return;
        }
        c->Start({kLo6}, both.Port()); // again, from inside its own report
    });
    c->Start({}, both.Port());
    for (int i = 0; i < 500 && fd < 0; ++i)
        r.RunOnce(10);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(errs, (std::vector<int>{kSockHostNotFound, 0}));
    EXPECT_FALSE(c);
    close(fd);
}

TEST(PlatformResolver, EveryAddressOfANameInBothFamilies)
{
    std::vector<NetAddress> got;
    for (auto [text, want] : {std::pair{"127.0.0.9", "127.0.0.9"}, {"::1", "::1"}, {"2001:DB8::1", "2001:db8::1"}}) {
        ASSERT_EQ(Resolver::ResolveAllBlocking(text, &got), 0) << text;
        // The same vector is reused for every lookup, so a size of one also shows that earlier
        // results are replaced, not appended to.
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0].ToString(), want);
    }
    EXPECT_EQ(Resolver::ResolveAllBlocking("", &got), kSockHostNotFound);
    EXPECT_TRUE(got.empty());
    // Bracketed or with a port is not a numeric host; a name lookup refuses it.
    EXPECT_NE(Resolver::ResolveAllBlocking("[::1]", &got), 0);

    ASSERT_EQ(Resolver::ResolveAllBlocking("localhost", &got), 0);
    EXPECT_NE(std::find(got.begin(), got.end(), kLo4), got.end());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::count(got.begin(), got.end(), got[i]), 1) << got[i].ToString() << " listed twice";

    // The same list through the resolver threads, completed on the reactor.
    ManualClock clock;
    Reactor r(clock);
    std::optional<std::vector<NetAddress>> async;
    int err = -1;
    Resolver::ResolveAll(r, "localhost", [&](int e, std::vector<NetAddress> a) {
        err = e;
        async = std::move(a);
    });
    for (int i = 0; i < 500 && !async; ++i)
        r.RunOnce(10);
    ASSERT_TRUE(async);
    EXPECT_EQ(err, 0);
    // Vector equality compares positions too, so both routes must deliver the addresses in the
    // same order.
    EXPECT_EQ(*async, got);
}

} // namespace

TEST(ConnectorBlocking, SameRaceOnTheCallingThread)
{
    NEED_IPV6();
    Pair silent6(true, false);
    Pair both(false, false);
    uint16_t closed = ClosedPort(kLo6);
    struct Case {
        const char* name;
        std::vector<NetAddress> addrs;
        uint16_t port;
        NetAddress refuse; // prepare fails this one
        int want;
        NetAddress peer;
    };
    // A default NetAddress in the refuse column equals none of the listed addresses, so prepare
    // lets them all through.
    const Case cases[] = {
        {"IPv6 first", {kLo4, kLo6}, both.Port(), NetAddress(), 0, kLo6},
        {"silent IPv6 gives way to IPv4", {kLo6, kLo4}, silent6.Port(), NetAddress(), 0, kLo4},
        {"prepare refuses IPv6", {kLo6, kLo4}, both.Port(), kLo6, 0, kLo4},
        {"prepare refuses the only one", {kLo4}, both.Port(), kLo4, kSockAccess, {}},
        {"every address closed", {kLo6, kLo4}, closed, NetAddress(), kSockConnRefused, {}},
        {"no address", {}, closed, NetAddress(), kSockHostNotFound, {}},
    };
    for (const Case& c : cases) {
        std::vector<NetAddress> prepared;
        auto prepare = [&](int, const NetAddress& a) {
            prepared.push_back(a);
            return a == c.refuse ? kSockAccess : 0;
        };
        // Starts at -2 so that finding -1 after a failure proves the call wrote it.
        int fd = -2;
        int err = ConnectFirstBlocking(c.addrs, c.port, Millis(20000), -1, prepare, &fd);
        EXPECT_EQ(err, c.want) << c.name;
        if (c.want != 0) {
            EXPECT_EQ(fd, -1) << c.name;
            continue;
        }
        ASSERT_GE(fd, 0) << c.name;
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
        EXPECT_EQ(NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->address, c.peer) << c.name;
        // Connecting under a time limit needs a non-blocking socket, but the caller must get one
        // in ordinary blocking mode.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name << ": blocking again";
        close(fd);
        // Prepare records an address before deciding on it, so this holds even where IPv6 is
        // refused, and also in the first row, which lists IPv4 first.
        EXPECT_EQ(prepared.front(), kLo6) << c.name << ": IPv6 tried first";
    }
    // The listeners serve all rows, so these counts are totals. For the answering pair, the first
    // row ends at IPv6 and the fourth is stopped by prepare, leaving the third row's connection as
    // the one on IPv4.
    EXPECT_EQ(silent6.v4->Pending(), 1);
    EXPECT_EQ(both.v4->Pending(), 1) << "only the case that refused IPv6 reached IPv4";
}

TEST(ConnectorBlocking, TimeOutAndAbortEndTheWait)
{
    NEED_IPV6();
    Pair silent(true, true);
    int fd = -2;
    const int before = OpenDescriptors();
    EXPECT_EQ(ConnectFirstBlocking({kLo6, kLo4}, silent.Port(), Millis(400), -1, nullptr, &fd), kSockTimedOut);
    EXPECT_EQ(fd, -1);
    // An initial count of 1 makes the eventfd readable at once, so the call should end with the
    // abort code long before its 60 seconds are up. The baseline predates this descriptor, which
    // is why it is closed before the final count.
    int abortFd = eventfd(1, EFD_CLOEXEC); // already signalled
    EXPECT_EQ(ConnectFirstBlocking({kLo6, kLo4}, silent.Port(), Millis(60000), abortFd, nullptr, &fd),
              kSockConnAborted);
    close(abortFd);
    EXPECT_EQ(OpenDescriptors(), before) << "every attempt closed";
}
