#include "platform/net/AsyncSocket.h"
#include "platform/net/Resolver.h"
#include "proxy/OutputQueue.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

using namespace vs;

namespace {

// A socket whose notifications are closures, so each test wires what it needs.
class TestSocket : public AsyncSocket {
public:
    using AsyncSocket::AsyncSocket;
    std::function<void(int)> accept, connect, receive, send, closed;

protected:
    void OnAccept(int e) override
    {
        if (accept)
            accept(e);
    }
    void OnConnect(int e) override
    {
        if (connect)
            connect(e);
    }
    void OnReceive(int e) override
    {
        if (receive)
            receive(e);
    }
    void OnSend(int e) override
    {
        if (send)
            send(e);
    }
    void OnClose(int e) override
    {
        if (closed)
            closed(e);
    }
};

// Runs the loop until done() or a few seconds pass.
bool RunUntil(Reactor& r, const std::function<bool()>& done, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        r.RunOnce(20);
    }
    return true;
}

uint16_t PortOf(const AsyncSocket& s)
{
    uint32_t a;
    uint16_t p = 0;
    s.GetSockName(&a, &p);
    return p;
}

// Listens on loopback and starts client's connect; the loop then accepts it
// into server and sets accepted.
void ListenAndConnect(TestSocket& listener, TestSocket& server, TestSocket& client, bool& accepted)
{
    ASSERT_TRUE(listener.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    listener.accept = [&](int) { accepted = listener.Accept(server); };
    ASSERT_TRUE(client.Create());
    client.Connect("127.0.0.1", PortOf(listener));
}

} // namespace

TEST(AsyncSocket, ConnectAcceptExchangeAndOrderlyClose)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r);
    ASSERT_TRUE(listener.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    bool accepted = false;
    listener.accept = [&](int) { accepted = listener.Accept(server); };

    std::string atServer, atClient;
    int serverCloseErr = -1;
    server.receive = [&](int) {
        char buf[4096];
        int n = server.Receive(buf, sizeof buf);
        if (n > 0)
            atServer.append(buf, size_t(n));
    };
    server.closed = [&](int e) { serverCloseErr = e; };

    int connectErr = -1;
    bool sendReady = false;
    ASSERT_TRUE(client.Create());
    client.connect = [&](int e) { connectErr = e; };
    client.send = [&](int) { sendReady = true; };
    client.receive = [&](int) {
        char buf[4096];
        int n = client.Receive(buf, sizeof buf);
        if (n > 0)
            atClient.append(buf, size_t(n));
    };
    bool now = client.Connect("127.0.0.1", PortOf(listener));
    if (!now) {
        EXPECT_EQ(client.GetLastError(), kSockWouldBlock);
    }
    ASSERT_TRUE(RunUntil(r, [&] { return accepted && (now || connectErr == 0) && sendReady; }));

    EXPECT_EQ(client.Send("hello", 5), 5);
    ASSERT_TRUE(RunUntil(r, [&] { return atServer == "hello"; }));
    uint32_t peer;
    uint16_t peerPort;
    ASSERT_TRUE(server.GetPeerName(&peer, &peerPort));
    EXPECT_EQ(peer, 0x7F000001u);
    EXPECT_EQ(peerPort, PortOf(client));

    // Data sent just before the close is read before the close is reported.
    EXPECT_EQ(client.Send("bye", 3), 3);
    client.ShutDown(AsyncSocket::kShutSend);
    ASSERT_TRUE(RunUntil(r, [&] { return serverCloseErr != -1; }));
    EXPECT_EQ(atServer, "hellobye");
    EXPECT_EQ(serverCloseErr, 0);

    // The half-closed direction still carries data back.
    EXPECT_EQ(server.Send("answer", 6), 6);
    ASSERT_TRUE(RunUntil(r, [&] { return atClient == "answer"; }));
}

TEST(AsyncSocket, RefusedConnectionReportsTheSystemCode)
{
    Reactor r;
    TestSocket probe(r);
    ASSERT_TRUE(probe.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    uint16_t port = PortOf(probe);
    probe.Close(); // nothing listens there now

    TestSocket client(r);
    ASSERT_TRUE(client.Create());
    int err = -1;
    client.connect = [&](int e) { err = e; };
    if (!client.Connect("127.0.0.1", port) && client.GetLastError() != kSockWouldBlock)
        err = client.GetLastError();
    ASSERT_TRUE(RunUntil(r, [&] { return err != -1; }));
    EXPECT_EQ(err, kSockConnRefused);
}

TEST(AsyncSocket, AddressInUseIs10048)
{
    Reactor r;
    TestSocket a(r), b(r);
    ASSERT_TRUE(a.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    ASSERT_TRUE(a.Listen());
    EXPECT_FALSE(b.Create(PortOf(a), AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    EXPECT_EQ(b.GetLastError(), 10048);
}

TEST(AsyncSocket, HostNameConnectDoesNotBlockAndUnknownNameFails)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r), lost(r);
    ASSERT_TRUE(listener.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    listener.accept = [&](int) { listener.Accept(server); };
    ASSERT_TRUE(client.Create());
    int err = -1;
    client.connect = [&](int e) { err = e; };
    EXPECT_FALSE(client.Connect("localhost", PortOf(listener)));
    EXPECT_EQ(client.GetLastError(), kSockWouldBlock);
    ASSERT_TRUE(RunUntil(r, [&] { return err != -1; }));
    EXPECT_EQ(err, 0);

    ASSERT_TRUE(lost.Create());
    int lostErr = -1;
    lost.connect = [&](int e) { lostErr = e; };
    EXPECT_FALSE(lost.Connect("no-such-host.invalid", 80));
    ASSERT_TRUE(RunUntil(r, [&] { return lostErr != -1; }, 15000));
    EXPECT_TRUE(lostErr == kSockHostNotFound || lostErr == kSockTryAgain) << lostErr;
}

TEST(AsyncSocket, DeletedWhileResolvingIsNeverCalledBack)
{
    Reactor r;
    bool called = false;
    {
        auto s = std::make_unique<TestSocket>(r);
        ASSERT_TRUE(s->Create());
        s->connect = [&](int) { called = true; };
        s->Connect("localhost", 9);
    }
    // The answer arrives for a socket that is gone; nothing may touch it.
    for (int i = 0; i < 20; ++i)
        r.RunOnce(10);
    EXPECT_FALSE(called);
}

TEST(AsyncSocket, DatagramsCarryTheSendersAddress)
{
    Reactor r;
    TestSocket a(r), b(r);
    ASSERT_TRUE(a.Create(0, AsyncSocket::Kind::Datagram, AsyncSocket::FD_READ, "127.0.0.1"));
    ASSERT_TRUE(b.Create(0, AsyncSocket::Kind::Datagram, AsyncSocket::FD_READ, "127.0.0.1"));
    std::string got;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    a.receive = [&](int) {
        char buf[512];
        int n = a.ReceiveFrom(buf, sizeof buf, &from, &fromPort);
        if (n > 0)
            got.assign(buf, size_t(n));
    };
    EXPECT_EQ(b.SendTo("query", 5, PortOf(a), "127.0.0.1"), 5);
    ASSERT_TRUE(RunUntil(r, [&] { return !got.empty(); }));
    EXPECT_EQ(got, "query");
    EXPECT_EQ(from, 0x7F000001u);
    EXPECT_EQ(fromPort, PortOf(b));
}

TEST(AsyncSocket, DetachedSocketIsBlockingAndStillConnected)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r);
    bool accepted = false;
    ASSERT_NO_FATAL_FAILURE(ListenAndConnect(listener, server, client, accepted));
    ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
    int fd = server.DetachBlocking();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(server.IsOpen());
    client.Send("x", 1);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1); // blocking read waits for the byte
    EXPECT_EQ(c, 'x');
    close(fd);
}

TEST(AsyncSocket, DeselectingReadStopsNotificationsUntilReselected)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r);
    int receives = 0;
    server.receive = [&](int) { ++receives; };
    bool accepted = false;
    ASSERT_NO_FATAL_FAILURE(ListenAndConnect(listener, server, client, accepted));
    ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
    server.AsyncSelect(AsyncSocket::FD_WRITE | AsyncSocket::FD_CLOSE);
    client.Send("data", 4);
    for (int i = 0; i < 10; ++i)
        r.RunOnce(5);
    EXPECT_EQ(receives, 0);
    unsigned long pending = 0;
    ASSERT_TRUE(server.PendingBytes(&pending));
    EXPECT_EQ(pending, 4u);
    server.AsyncSelect(AsyncSocket::FD_ALL);
    ASSERT_TRUE(RunUntil(r, [&] { return receives > 0; }));
}

namespace {
// True when the reactor's epoll set still has a ready event after the loop ran:
// a level-triggered report nobody consumes keeps the loop spinning.
bool LoopHasReadyEvent(const Reactor& r)
{
    pollfd p{r.Fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
} // namespace

TEST(AsyncSocket, HangUpAfterTheCloseWasReportedDoesNotSpinTheLoop)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r);
    int closes = 0;
    server.closed = [&](int) { ++closes; };
    bool accepted = false;
    ASSERT_NO_FATAL_FAILURE(ListenAndConnect(listener, server, client, accepted));
    ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
    listener.Close();

    client.ShutDown(AsyncSocket::kShutSend);
    ASSERT_TRUE(RunUntil(r, [&] { return closes == 1; }));
    // Our own shutdown after the peer's: both directions are down, which epoll
    // reports as a hang-up whatever the socket asked for.
    ASSERT_TRUE(server.ShutDown(AsyncSocket::kShutSend));
    for (int i = 0; i < 5; ++i)
        r.RunOnce(10);
    EXPECT_EQ(closes, 1);
    client.Close();
    for (int i = 0; i < 3; ++i)
        r.RunOnce(10);
    EXPECT_FALSE(LoopHasReadyEvent(r));
}

// The hang-up of a reset is reported level-triggered for as long as the
// descriptor is in epoll: a handler that keeps the socket open after the
// close report must not leave the loop spinning.
TEST(AsyncSocket, ResetReportedOnceWhetherTheHandlerClosesOrNot)
{
    for (bool closeInHandler : {false, true}) {
        SCOPED_TRACE(closeInHandler ? "closed in the handler" : "left open");
        Reactor r;
        TestSocket listener(r), server(r), client(r);
        int closes = 0, err = -1;
        server.closed = [&](int e) {
            ++closes;
            err = e;
            if (closeInHandler)
                server.Close();
        };
        bool accepted = false;
        ASSERT_NO_FATAL_FAILURE(ListenAndConnect(listener, server, client, accepted));
        ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
        listener.Close();
        ASSERT_TRUE(client.SetLinger(true, 0));
        client.Close(); // a reset
        ASSERT_TRUE(RunUntil(r, [&] { return closes == 1; }));
        EXPECT_EQ(err, kSockConnReset);
        for (int i = 0; i < 5; ++i)
            r.RunOnce(10);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(server.IsOpen(), !closeInHandler);
        EXPECT_FALSE(LoopHasReadyEvent(r));
    }
}

// epoll drops an entry only when every copy of the descriptor is closed: a
// socket whose descriptor was duplicated must leave it explicitly, or the
// copy's traffic keeps waking the loop for a handler that is gone.
TEST(AsyncSocket, ClosingADuplicatedSocketTakesItOutOfTheLoop)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r);
    int reads = 0;
    server.receive = [&](int) { ++reads; };
    bool accepted = false;
    ASSERT_NO_FATAL_FAILURE(ListenAndConnect(listener, server, client, accepted));
    ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
    listener.Close();
    int copy = fcntl(server.Fd(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(copy, 0);
    server.DescriptorShared();
    server.Close();
    ASSERT_EQ(client.Send("late", 4), 4);
    for (int i = 0; i < 3; ++i)
        r.RunOnce(10);
    EXPECT_FALSE(LoopHasReadyEvent(r));
    EXPECT_EQ(reads, 0);
    char buf[8];
    EXPECT_EQ(recv(copy, buf, sizeof buf, 0), 4); // the copy still has the connection
    close(copy);
}

TEST(AsyncSocket, LookupOfAnEarlierConnectIsIgnoredAfterCloseAndReconnect)
{
    Reactor r;
    TestSocket first(r), second(r), client(r), atFirst(r), atSecond(r);
    for (TestSocket* l : {&first, &second}) {
        ASSERT_TRUE(l->Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
        ASSERT_TRUE(l->Listen());
    }
    int firstAccepts = 0, secondAccepts = 0;
    first.accept = [&](int) { firstAccepts += first.Accept(atFirst); };
    second.accept = [&](int) { secondAccepts += second.Accept(atSecond); };
    int connects = 0, lastErr = -1;
    client.connect = [&](int e) {
        ++connects;
        lastErr = e;
    };
    // Several rounds: the two lookups run on different resolver threads, so
    // the stale answer comes first in some of them.
    for (int round = 0; round < 5; ++round) {
        connects = 0;
        ASSERT_TRUE(client.Create());
        EXPECT_FALSE(client.Connect("localhost", PortOf(first)));
        client.Close();
        ASSERT_TRUE(client.Create());
        EXPECT_FALSE(client.Connect("localhost", PortOf(second)));
        ASSERT_TRUE(RunUntil(r, [&] { return connects > 0 && secondAccepts + firstAccepts > round; }));
        for (int i = 0; i < 5; ++i)
            r.RunOnce(5);
        EXPECT_EQ(connects, 1);
        EXPECT_EQ(lastErr, 0);
        client.Close();
        atSecond.Close();
        atFirst.Close();
    }
    EXPECT_EQ(firstAccepts, 0);
    EXPECT_EQ(secondAccepts, 5);
}

TEST(AsyncSocket, OutputQueueKeepsWriteInterestUntilDrained)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r);
    bool accepted = false;
    ListenAndConnect(listener, server, client, accepted);
    ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
    // Small buffers: most sends are short or refused.
    int small = 16 * 1024;
    setsockopt(server.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::string data(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 31 + i / 4096);
    OutputQueue queue;
    for (size_t off = 0; off < data.size(); off += 100000)
        queue.Push(data.substr(off, 100000));
    int sends = 0;
    server.send = [&](int) {
        ++sends;
        queue.FlushTo(server);
    };
    std::string got;
    client.receive = [&](int) {
        char buf[8192];
        int n = client.Receive(buf, sizeof buf);
        if (n > 0)
            got.append(buf, size_t(n));
    };
    EXPECT_EQ(queue.FlushTo(server), OutputQueue::Flush::WouldBlock);
    EXPECT_TRUE(server.WriteInterest());
    ASSERT_TRUE(RunUntil(r, [&] { return got.size() == data.size(); }, 20000)) << got.size() << " of " << data.size();
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(queue.Empty());
    EXPECT_FALSE(server.WriteInterest()) << "off once drained";
    int before = sends;
    for (int i = 0; i < 10; ++i)
        r.RunOnce(5);
    EXPECT_EQ(sends, before) << "no writability reports for an empty queue";
}

TEST(AsyncSocket, NameLookupHasItsOwnTimeOut)
{
    // Timers run before posts in an iteration: the time-out is taken before
    // the resolver thread's answer, however fast that is.
    ManualClock clock;
    Reactor r(clock);
    TestSocket s(r);
    ASSERT_TRUE(s.Create());
    std::vector<int> results;
    s.connect = [&](int e) { results.push_back(e); };
    EXPECT_FALSE(s.Connect("localhost", 9));
    EXPECT_TRUE(s.IsResolving());
    clock.Advance(AsyncSocket::kLookupTimeout);
    r.RunOnce(0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], kSockTimedOut);
    EXPECT_FALSE(s.IsResolving());
    // The late answer is dropped.
    for (int i = 0; i < 20; ++i)
        r.RunOnce(10);
    EXPECT_EQ(results.size(), 1u);
}
