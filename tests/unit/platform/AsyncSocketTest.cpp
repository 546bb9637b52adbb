/*
 * Exercises asynchronous TCP and UDP sockets over real loopback traffic, from single connects and
 * closes up to racing several addresses and listening for both IP families. A test creates a
 * reactor, attaches closures to sockets built on it, starts an operation and then turns the loop
 * itself until a condition holds, so handlers run inside those loop turns. Results travel back
 * through locals captured by reference, where -1 or an empty container stands for "not reported
 * yet". Tests about time-outs and attempt delays give the reactor a manual clock, which moves when
 * the test advances it, while the wait helper still measures real time. Tests that expect silence
 * turn the loop a few extra times and then check that nothing changed.
 */
#include "platform/net/AsyncSocket.h"
#include "platform/net/Connector.h"
#include "platform/net/Resolver.h"
#include "proxy/OutputQueue.h"
#include "LoopbackPeers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <linux/tcp.h> // tcp_info with the segment counts
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vs;

namespace {

// A socket whose notifications are closures, so each test wires what it needs.
class TestSocket : public AsyncSocket {
public:
    using AsyncSocket::AsyncSocket;
    // An empty closure drops its notification, so a test can ignore events it does not care about.
    // The closures mostly capture test locals by reference, so those locals must be alive whenever
    // the loop runs.
    std::function<void(int)> accept, connect, receive, send, closed;
    // Verdict on one target address: 0 lets the connect go on, any other value is the error code
    // to refuse it with.
    std::function<int(const NetEndpoint&)> check;
    std::function<void()> sendOnConnect;

protected:
    void SendOnConnect() override
    {
        if (sendOnConnect)
            sendOnConnect();
    }
    int CheckConnect(const sockaddr* to, socklen_t len) override
    {
        // A target that cannot be turned into an endpoint is let through with 0, just as when no
        // check is set. A test that counts checks therefore counts addresses that converted.
        auto ep = NetAddress::FromSockaddr(to, len);
        return check && ep ? check(*ep) : 0;
    }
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
    // Real time, even when the reactor under test runs on a manual clock, so a stuck test still
    // ends.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the loop turns, so one that already holds costs no iteration
    // and leaves pending events undelivered. The deadline is looked at between iterations and can
    // be overrun by the length of one.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        r.RunOnce(20);
    }
    return true;
}

// Reads back the port the kernel chose for a socket created with port 0, which keeps tests from
// colliding on fixed numbers. The result stays 0 if the name cannot be read.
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
    // A fatal assertion here returns from this helper and not from the test. Callers that must
    // stop on a failure wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(listener.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    // The captured references name the caller's own objects, so the handler stays valid after this
    // helper returns, for as long as the caller keeps the sockets and the flag.
    listener.accept = [&](int) { accepted = listener.Accept(server); };
    ASSERT_TRUE(client.Create());
    // The result is not needed: whether the connect finishes at once or is still under way, the
    // accept happens in a later loop turn, which callers wait for through the flag.
    client.Connect("127.0.0.1", PortOf(listener));
}

} // namespace

// Follows one connection from connect to half-close. Both sides collect what they read into
// strings, so the checks compare the whole stream and do not depend on how the kernel splits it
// into reads.
TEST(AsyncSocket, ConnectAcceptExchangeAndOrderlyClose)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r);
    ASSERT_TRUE(listener.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    bool accepted = false;
    listener.accept = [&](int) { accepted = listener.Accept(server); };

    std::string atServer, atClient;
    // Starts at -1 because an orderly close reports 0, which must be told apart from no report at
    // all.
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
    // A loopback connect may finish at once or stay pending. Both are accepted, but a false return
    // must mean "would block" and not a real failure.
    bool now = client.Connect("127.0.0.1", PortOf(listener));
    if (!now) {
        EXPECT_EQ(client.GetLastError(), kSockWouldBlock);
    }
    // The connect report is required only if the call did not finish at once, whereas the first
    // writability report is expected either way.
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
    // Ends the client's sending direction alone. Its receiving side stays open for the answer
    // checked at the end.
    client.ShutDown(AsyncSocket::kShutSend);
    // Waits for the close report and deliberately not for the bytes: if the close overtook the
    // data, the text compared next would lack "bye".
    ASSERT_TRUE(RunUntil(r, [&] { return serverCloseErr != -1; }));
    EXPECT_EQ(atServer, "hellobye");
    EXPECT_EQ(serverCloseErr, 0);

    // The half-closed direction still carries data back.
    EXPECT_EQ(server.Send("answer", 6), 6);
    ASSERT_TRUE(RunUntil(r, [&] { return atClient == "answer"; }));
}

// Segments a connected socket has received so far.
static uint32_t SegmentsIn(const AsyncSocket& s)
{
    // Zeroed first, so a failed query reads as no segments.
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(s.Fd(), IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_segs_in;
}

// Counts TCP segments at the receiver to show that held data and the end of the stream travel
// together. Comparing the received bytes alone could not tell one segment from three.
TEST(AsyncSocket, HeldBytesLeaveWithTheFinOfTheClose)
{
    // Both ways to end: the close, and a shutdown (the linger's start).
    for (bool shutdownFirst : {false, true}) {
        SCOPED_TRACE(shutdownFirst ? "shutdown" : "close");
        Reactor r;
        TestSocket listener(r), server(r), client(r);
        bool accepted = false;
        ListenAndConnect(listener, server, client, accepted);
        std::string got;
        bool ended = false;
        client.receive = [&](int) {
            char buf[4096];
            int n = client.Receive(buf, sizeof buf);
            if (n > 0)
                got.append(buf, size_t(n));
        };
        client.closed = [&](int) { ended = true; };
        ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
        // With Nagle's algorithm off, the two sends below would normally leave as separate
        // segments, so a single segment can be credited to the hold.
        server.SetNoDelay(true);
        // The client has to have counted the handshake's reply before the baseline is taken, or
        // that segment would be added to the ones measured.
        ASSERT_TRUE(RunUntil(r, [&] { return SegmentsIn(client) > 0; }));
        const uint32_t before = SegmentsIn(client);

        // Must come before the sends, since bytes already handed to the network can no longer
        // share a segment with the FIN.
        server.HoldForEnd();
        // Small enough for one segment at loopback's usual large MTU, yet above an Ethernet-sized
        // one. The 1000 and 2000 byte sends must arrive as one run of 3000.
        const std::string answer(3000, 'a');
        ASSERT_EQ(server.Send(answer.data(), 1000), 1000);
        ASSERT_EQ(server.Send(answer.data() + 1000, 2000), 2000);
        if (shutdownFirst)
            server.ShutDown(AsyncSocket::kShutSend);
        else
            server.Close();
        ASSERT_TRUE(RunUntil(r, [&] { return ended; }));
        EXPECT_EQ(got, answer);
        // Nothing was held back from the peer, and the end came with the bytes.
        EXPECT_EQ(SegmentsIn(client) - before, 1u);
    }
}

// Covers connects made with probing on, in three variants: early bytes, no early bytes, and a
// refusal. In each the outcome has to reach the connect handler, and a successful socket must go
// on to receive normally.
TEST(AsyncSocket, ProbedConnectsReportTheirEndWithoutAWaitForWritability)
{
    Reactor r;
    TestSocket listener(r), server(r);
    ASSERT_TRUE(listener.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    bool accepted = false;
    listener.accept = [&](int) { accepted = listener.Accept(server); };
    std::string atServer;
    server.receive = [&](int) {
        char buf[256];
        int n = server.Receive(buf, sizeof buf);
        if (n > 0)
            atServer.append(buf, size_t(n));
    };
    // A port nobody listens on: its refusal must come as the connect's end,
    // not be taken by the probe and lost.
    TestSocket spare(r);
    ASSERT_TRUE(spare.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    // The port has to be read while the socket is open, because closing it gives up the name.
    const uint16_t closedPort = PortOf(spare);
    spare.Close();

    struct Case {
        const char* name;
        uint16_t port;
        std::string early; // what the owner sends with the probe
        // Code the connect handler must receive, with 0 for success.
        int expected;
    } cases[] = {
        {"with bytes queued", PortOf(listener), "GET / HTTP/1.0\r\n\r\n", 0},
        {"with nothing queued", PortOf(listener), "", 0},
        {"refused", closedPort, "GET / HTTP/1.0\r\n\r\n", kSockConnRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        atServer.clear();
        accepted = false;
        // A new client for each case, while the listener and the server socket are shared. That is
        // why the shared text and flag are reset above.
        TestSocket client(r);
        ASSERT_TRUE(client.Create());
        client.ProbeConnects(true);
        int connectErr = -1;
        client.connect = [&](int e) { connectErr = e; };
        // Runs from the socket's SendOnConnect hook, so the owner's first bytes are handed over as
        // part of connecting and not after the connect report.
        client.sendOnConnect = [&] {
            if (!c.early.empty())
                client.Send(c.early.data(), int(c.early.size()));
        };
        bool started = false;
        // From inside an iteration, as the engine's connects are made.
        r.Post([&] {
            started = true;
            client.Connect("127.0.0.1", c.port);
        });
        ASSERT_TRUE(RunUntil(r, [&] { return connectErr != -1; }));
        EXPECT_TRUE(started);
        EXPECT_EQ(connectErr, c.expected);
        // A refused connect has no peer, so the exchange below applies to the successful cases.
        if (c.expected != 0)
            continue;
        // With nothing sent early the text comparison holds from the start, and the wait is then
        // for the accept alone.
        ASSERT_TRUE(RunUntil(r, [&] { return accepted && atServer == c.early; }));
        // Joined the reactor after all: the answer is read.
        std::string atClient;
        client.receive = [&](int) {
            char buf[256];
            int n = client.Receive(buf, sizeof buf);
            if (n > 0)
                atClient.append(buf, size_t(n));
        };
        ASSERT_EQ(server.Send("answer", 6), 6);
        ASSERT_TRUE(RunUntil(r, [&] { return atClient == "answer"; }));
        // The next case accepts into this same object, so the finished connection has to be let go
        // first.
        server.Close();
    }
}

// A refusal can surface in two ways, from Connect itself or later through the handler. Both feed
// the same variable, so the test holds whichever way the kernel answers.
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
    // "Would block" means the outcome is still to come through the handler, so it must not be
    // recorded as the result.
    if (!client.Connect("127.0.0.1", port) && client.GetLastError() != kSockWouldBlock)
        err = client.GetLastError();
    ASSERT_TRUE(RunUntil(r, [&] { return err != -1; }));
    EXPECT_EQ(err, kSockConnRefused);
}

// Pins the number itself: 10048 is the Winsock code for an address in use, where Linux's own errno
// value would be 98.
TEST(AsyncSocket, AddressInUseIs10048)
{
    Reactor r;
    TestSocket a(r), b(r);
    ASSERT_TRUE(a.Create(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    ASSERT_TRUE(a.Listen());
    // The first socket is already listening, and Linux then refuses a second bind to the same
    // address and port even when address reuse is on.
    EXPECT_FALSE(b.Create(PortOf(a), AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "127.0.0.1"));
    EXPECT_EQ(b.GetLastError(), 10048);
}

// A host name needs a lookup first, so Connect must return false with "would block" and deliver
// success or failure later through the handler.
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
    // The .invalid top-level domain is reserved and does not resolve, so this lookup has to fail
    // on any normally configured machine.
    EXPECT_FALSE(lost.Connect("no-such-host.invalid", 80));
    // Gets 15 seconds in place of the usual 5, because a resolver may try several servers before
    // it gives up.
    ASSERT_TRUE(RunUntil(r, [&] { return lostErr != -1; }, 15000));
    // Which code arrives depends on the machine: a name server that answers says the name does not
    // exist, while an unreachable one gives a temporary failure.
    EXPECT_TRUE(lostErr == kSockHostNotFound || lostErr == kSockTryAgain) << lostErr;
}

TEST(AsyncSocket, DeletedWhileResolvingIsNeverCalledBack)
{
    Reactor r;
    bool called = false;
    {
        // Owned by the inner scope, so the socket is destroyed right after its lookup starts and
        // before the loop has turned once. The flag lives outside and can still be checked.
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

// UDP sockets here ask for read notifications alone. The receiver learns the sender from the
// datagram itself, since no connection ties the two sockets together.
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
    // The sender's port was also picked by the kernel at creation, so a match shows that the
    // reported port is the real source.
    EXPECT_EQ(fromPort, PortOf(b));
}

TEST(AsyncSocket, DetachedSocketIsBlockingAndStillConnected)
{
    Reactor r;
    TestSocket listener(r), server(r), client(r);
    bool accepted = false;
    ASSERT_NO_FATAL_FAILURE(ListenAndConnect(listener, server, client, accepted));
    ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
    // Ownership of the descriptor passes to the test, which is why the socket object then reports
    // itself closed and the test closes the number itself. Were it still non-blocking, the read
    // below could fail instead of waiting.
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
    // Counts without reading, so the four bytes stay in the kernel buffer and can be found there
    // while reads are deselected.
    server.receive = [&](int) { ++receives; };
    bool accepted = false;
    ASSERT_NO_FATAL_FAILURE(ListenAndConnect(listener, server, client, accepted));
    ASSERT_TRUE(RunUntil(r, [&] { return accepted; }));
    // Leaves out FD_READ while keeping the other interests a connected socket needs.
    server.AsyncSelect(AsyncSocket::FD_WRITE | AsyncSocket::FD_CLOSE);
    client.Send("data", 4);
    for (int i = 0; i < 10; ++i)
        r.RunOnce(5);
    EXPECT_EQ(receives, 0);
    unsigned long pending = 0;
    ASSERT_TRUE(server.PendingBytes(&pending));
    EXPECT_EQ(pending, 4u);
    server.AsyncSelect(AsyncSocket::FD_ALL);
    // No new data is sent after reselecting, so the report has to come from the bytes that were
    // already waiting.
    ASSERT_TRUE(RunUntil(r, [&] { return receives > 0; }));
}

namespace {
// True when the reactor's epoll set still has a ready event after the loop ran:
// a level-triggered report nobody consumes keeps the loop spinning.
bool LoopHasReadyEvent(const Reactor& r)
{
    // An epoll descriptor can itself be polled and is readable while its set has a ready event.
    // The zero time-out makes this a snapshot that neither waits nor consumes the event.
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
    // With the listener gone, it cannot be what makes the loop look ready in the final check.
    listener.Close();

    client.ShutDown(AsyncSocket::kShutSend);
    ASSERT_TRUE(RunUntil(r, [&] { return closes == 1; }));
    // Our own shutdown after the peer's: both directions are down, which epoll
    // reports as a hang-up whatever the socket asked for.
    ASSERT_TRUE(server.ShutDown(AsyncSocket::kShutSend));
    for (int i = 0; i < 5; ++i)
        r.RunOnce(10);
    EXPECT_EQ(closes, 1);
    // Closing the peer as well adds its own event on the connection, which the server must also
    // absorb without a second report or a busy loop.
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
    // Runs the reset with both kinds of handler, since the event has to stop repeating whether the
    // descriptor is closed or stays open.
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
        // Lingering with a time of zero makes close discard the connection with a reset in place
        // of the normal FIN. It has to be set before the close.
        ASSERT_TRUE(client.SetLinger(true, 0));
        client.Close(); // a reset
        ASSERT_TRUE(RunUntil(r, [&] { return closes == 1; }));
        EXPECT_EQ(err, kSockConnReset);
        for (int i = 0; i < 5; ++i)
            r.RunOnce(10);
        EXPECT_EQ(closes, 1);
        // A close report does not close the socket by itself: it is still open unless the handler
        // closed it.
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
    // The copy refers to the same open connection under another number, so closing the original
    // neither ends the connection nor removes its epoll entry.
    int copy = fcntl(server.Fd(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(copy, 0);
    // Tells the socket about the copy while it still owns its descriptor. It has to come before
    // Close, where leaving epoll explicitly matters.
    server.DescriptorShared();
    server.Close();
    // Traffic sent after the close: it reaches the connection through the copy and would wake the
    // loop if the old entry were still registered.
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
    // Accept's success counts as 1 and its failure as 0, so the totals are connections really
    // accepted.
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
        // Closes while the first lookup is still outstanding. Its answer later finds an open
        // socket again, but one whose current connect is a different one.
        client.Close();
        ASSERT_TRUE(client.Create());
        EXPECT_FALSE(client.Connect("localhost", PortOf(second)));
        // One accept is expected per round, so round 0 waits for a total of 1 and round 4 for a
        // total of 5. Either listener counts, so a connect to the wrong one ends the wait and is
        // caught by the checks after it.
        ASSERT_TRUE(RunUntil(r, [&] { return connects > 0 && secondAccepts + firstAccepts > round; }));
        // Extra turns let a stale answer that lost the race come in before the connects are
        // counted.
        for (int i = 0; i < 5; ++i)
            r.RunOnce(5);
        EXPECT_EQ(connects, 1);
        EXPECT_EQ(lastErr, 0);
        client.Close();
        atSecond.Close();
        atFirst.Close();
    }
    EXPECT_EQ(firstAccepts, 0);
    // One per round for five rounds, all at the listener of the second connect.
    EXPECT_EQ(secondAccepts, 5);
}

// Pushes 8 MiB through deliberately small buffers, so the queue must stop and resume many times.
// It checks that writability reports carry on while data is left and cease once it is gone.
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
    // The i * 31 part alone repeats every 256 bytes, so i / 4096 shifts the pattern for each 4 KiB
    // block: byte 0 is 0 and byte 4096 is 1. A block that is lost or swapped with its neighbour
    // then shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 31 + i / 4096);
    OutputQueue queue;
    // Gives 84 pieces: 83 of 100000 bytes and a last one of 88608, as substr stops at the end of
    // the data.
    for (size_t off = 0; off < data.size(); off += 100000)
        queue.Push(data.substr(off, 100000));
    int sends = 0;
    // Each writability report continues the flush where the last one stopped, so this handler
    // moves the rest of the data once the first flush is blocked.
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
    // The loop has not turned since the queue was filled, so the client has read nothing and 8 MiB
    // cannot fit in the socket buffers. The flush has to stop early and leave write interest on.
    EXPECT_EQ(queue.FlushTo(server), OutputQueue::Flush::WouldBlock);
    EXPECT_TRUE(server.WriteInterest());
    // Allows 20 seconds because small buffers make the transfer take many round trips through the
    // loop.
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
    // Advancing by the full limit, and no more, makes the timer due at its very boundary.
    clock.Advance(AsyncSocket::kLookupTimeout);
    // A zero wait suffices, since the timer is already due.
    r.RunOnce(0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], kSockTimedOut);
    EXPECT_FALSE(s.IsResolving());
    // The late answer is dropped.
    for (int i = 0; i < 20; ++i)
        r.RunOnce(10);
    EXPECT_EQ(results.size(), 1u);
}

namespace {

// Being able to create an IPv6 socket is not enough, as the loopback address may be missing.
// Binding to ::1 on a port of the kernel's choice tests both.
bool HaveIPv6()
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// A plain blocking client of one family, connected or sending to the port.
int PlainClient(int family, int type, uint16_t port)
{
    // Any family other than AF_INET leads to ::1. The caller gets a descriptor it must close, or
    // -1 if the connect failed.
    NetAddress to = family == AF_INET ? NetAddress::FromV4(0x7F000001) : *NetAddress::Parse("::1");
    sockaddr_storage ss;
    socklen_t len = to.ToSockaddr(port, ss, family);
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (type == SOCK_STREAM && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    // Connecting a datagram socket sends nothing. It fixes the peer, so that plain send and recv
    // work and datagrams from other addresses are filtered out.
    if (type == SOCK_DGRAM && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(AsyncSocket, BothFamiliesListenerSeesIPv4ClientsAsIPv4)
{
    if (!HaveIPv6())
        GTEST_SKIP() << "no IPv6 on this machine";
    Reactor r;
    TestSocket listener(r);
    ASSERT_TRUE(listener.CreateBothFamilies(0));
    ASSERT_TRUE(listener.Listen());
    // One IPv6 socket serves both families, with IPv4 peers reaching it as mapped addresses such
    // as ::ffff:127.0.0.1.
    EXPECT_EQ(listener.Family(), AF_INET6);
    auto local = listener.LocalEndpoint();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->address, NetAddress()) << "bound to ::";
    struct Case {
        int family;
        const char* peer;
        // Whether the 32-bit address call can describe this peer.
        bool asU32;
    };
    for (const Case& c : {Case{AF_INET, "127.0.0.1", true}, Case{AF_INET6, "::1", false}}) {
        // The kernel completes a connect to a listening socket by itself, so this blocking call
        // returns before the loop has turned or the test has accepted anything.
        int client = PlainClient(c.family, SOCK_STREAM, local->port);
        ASSERT_GE(client, 0) << c.peer;
        TestSocket server(r);
        bool accepted = false;
        // Set anew for each case because the handler captures this round's server socket and flag,
        // which are gone once the round ends.
        listener.accept = [&](int) { accepted = listener.Accept(server); };
        ASSERT_TRUE(RunUntil(r, [&] { return accepted; })) << c.peer;
        auto peer = server.PeerEndpoint();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->address.ToString(), c.peer) << "the text audit and lookups see";
        EXPECT_EQ(peer->address.IsV4(), c.family == AF_INET);
        uint32_t addr = 0;
        uint16_t port = 0;
        // An IPv6 peer does not fit in 32 bits, so the call has to fail for it instead of
        // returning a made-up address.
        EXPECT_EQ(server.GetPeerName(&addr, &port), c.asU32) << c.peer;
        if (c.asU32) {
            EXPECT_EQ(addr, 0x7F000001u);
            EXPECT_EQ(port, peer->port);
            EXPECT_EQ(FormatAddress(addr), "127.0.0.1");
        }
        close(client);
    }
}

TEST(AsyncSocket, BothFamiliesDatagramPortAnswersEachFamily)
{
    if (!HaveIPv6())
        GTEST_SKIP() << "no IPv6 on this machine";
    Reactor r;
    TestSocket relay(r);
    ASSERT_TRUE(relay.CreateBothFamilies(0, AsyncSocket::Kind::Datagram, AsyncSocket::FD_READ));
    uint16_t port = relay.LocalEndpoint()->port;
    int v4 = PlainClient(AF_INET, SOCK_DGRAM, port), v6 = PlainClient(AF_INET6, SOCK_DGRAM, port);
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);

    // The u32 form answers the IPv4 client as an IPv4 socket would.
    std::vector<std::pair<uint32_t, uint16_t>> seen;
    int dropped = 0;
    // An IPv6 sender cannot be expressed in this form, so its datagram is taken off the queue and
    // the call reports "would block", as if nothing had come. A handler written for IPv4 then
    // simply waits for the next one.
    relay.receive = [&](int) {
        char buf[64];
        uint32_t a;
        uint16_t p;
        int n = relay.ReceiveFrom(buf, sizeof buf, &a, &p);
        if (n >= 0)
            seen.push_back({a, p});
        else if (relay.GetLastError() == kSockWouldBlock)
            ++dropped;
    };
    // The IPv6 datagram goes first, so the IPv4 one behind it is reached only if the first does
    // not block the queue.
    ASSERT_EQ(send(v6, "six", 3, 0), 3);
    ASSERT_EQ(send(v4, "four", 4, 0), 4);
    ASSERT_TRUE(RunUntil(r, [&] { return seen.size() == 1 && dropped >= 1; }));
    EXPECT_EQ(seen[0].first, 0x7F000001u);
    EXPECT_EQ(relay.SendToAddress("back", 4, seen[0].first, seen[0].second), 4);
    char buf[16];
    pollfd p{v4, POLLIN, 0};
    // Bounds the wait at 5 seconds, so a missing reply fails the test where a bare blocking recv
    // would hang it.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(v4, buf, sizeof buf, 0), 4);

    // The endpoint form carries both families.
    std::vector<NetEndpoint> from;
    // Replaces the earlier handler on the same socket, so both calling forms are tried on one
    // port.
    relay.receive = [&](int) {
        char b[64];
        NetEndpoint f;
        if (relay.ReceiveFromEndpoint(b, sizeof b, &f) >= 0)
            from.push_back(f);
    };
    ASSERT_EQ(send(v6, "six", 3, 0), 3);
    ASSERT_TRUE(RunUntil(r, [&] { return from.size() == 1; }));
    EXPECT_EQ(from[0].address.ToString(), "::1");
    EXPECT_EQ(relay.SendToEndpoint("back6", 5, from[0]), 5);
    p = {v6, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(v6, buf, sizeof buf, 0), 5);
    close(v4);
    close(v6);

    // An IPv4-only socket cannot send to IPv6.
    TestSocket plain(r);
    ASSERT_TRUE(plain.Create(0, AsyncSocket::Kind::Datagram, AsyncSocket::FD_READ));
    // Uses the IPv6 endpoint received above. Its address is valid, so the failure comes from the
    // socket's family.
    EXPECT_EQ(plain.SendToEndpoint("x", 1, from[0]), -1);
    EXPECT_EQ(plain.GetLastError(), kSockAfNoSupport);
}

TEST(AsyncSocket, BothFamiliesBindsWhatTheAddressSays)
{
    bool v6 = HaveIPv6();
    struct Case {
        const char* address;
        bool ok;
        int family;
        const char* bound;
    };
    const Case cases[] = {
        {"", true, AF_INET6, "::"},
        {"0.0.0.0", true, AF_INET6, "::"},
        {"::", true, AF_INET6, "::"},
        {"127.0.0.1", true, AF_INET, "127.0.0.1"},
        {"::1", true, AF_INET6, "::1"},
        {"1.2.3", false, 0, ""},
        {"[::1]", false, 0, ""},
        {"localhost", false, 0, ""},
    };
    for (const Case& c : cases) {
        // Without IPv6, rows that expect an IPv6 socket are skipped. The failing rows carry family
        // 0 and still run, as bad text is refused on any machine.
        if (!v6 && c.family == AF_INET6)
            continue;
        Reactor r;
        TestSocket s(r);
        EXPECT_EQ(s.CreateBothFamilies(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, c.address), c.ok)
            << c.address;
        if (!c.ok) {
            EXPECT_EQ(s.GetLastError(), kSockAddrNotAvail) << c.address;
            continue;
        }
        EXPECT_EQ(s.Family(), c.family) << c.address;
        EXPECT_EQ(s.LocalEndpoint()->address.ToString(), c.bound) << c.address;
    }
}

namespace {

// Runs in a child that refuses every AF_INET6 socket as a kernel without
// IPv6 does; exits 0 when the listener fell back to IPv4.
[[noreturn]] void FallbackChild()
{
    // Loads the system call number and, if it is not socket, jumps three instructions ahead to the
    // final allow. Otherwise it loads the first argument, the family: AF_INET6 falls through to
    // the error return, any other value skips one instruction and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{sizeof filter / sizeof filter[0], filter};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order matters. The filter cannot be removed again, which is why all this runs in a child
    // process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(2);
    // Confirms that the filter works before anything is concluded from it. Each later step exits
    // with its own code, so the status tells which one failed.
    if (socket(AF_INET6, SOCK_STREAM, 0) >= 0 || errno != EAFNOSUPPORT)
        _exit(3);
    Reactor r;
    TestSocket s(r), u(r), only6(r);
    if (!s.CreateBothFamilies(0) || s.Family() != AF_INET || !s.Listen())
        _exit(4);
    if (!u.CreateBothFamilies(0, AsyncSocket::Kind::Datagram) || u.Family() != AF_INET)
        _exit(5);
    // An IPv6 address asked for by name has no fallback.
    if (only6.CreateBothFamilies(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ALL, "::1") ||
        only6.GetLastError() != kSockAfNoSupport)
        _exit(6);
    // A plain client connecting to the listener shows that the fallback socket is reachable over
    // IPv4 and not just open.
    int c = PlainClient(AF_INET, SOCK_STREAM, s.LocalEndpoint()->port);
    _exit(c >= 0 ? 0 : 7);
}

} // namespace

TEST(AsyncSocket, BothFamiliesFallsBackToIPv4WithoutIPv6)
{
    // This style runs the test binary afresh for the child in place of continuing from a bare
    // fork, which matters when earlier tests may have left threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FallbackChild(), testing::ExitedWithCode(0), "");
}

namespace {

int OptionOf(const AsyncSocket& s, int level, int name)
{
    // Stays 0 if the option cannot be read, so a failed query looks like an option that is off.
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(s.Fd(), level, name, &v, &len);
    return v;
}

// A client socket as the server connections make one (IPv4, TCP_NODELAY),
// recording its connect and first writability reports.
struct Client {
    TestSocket sock;
    std::vector<int> connects;
    int sends = 0;
    // Filled by tests that install a target check, in the order the addresses were checked.
    std::vector<NetEndpoint> checked;
    explicit Client(Reactor& r) : sock(r)
    {
        // The handlers hold a pointer to this object, so it has to stay where it was constructed.
        sock.connect = [this](int e) { connects.push_back(e); };
        sock.send = [this](int) { ++sends; };
        // FD_READ is left out, so incoming data is not reported on these sockets. Failures are
        // non-fatal because GoogleTest's fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(sock.Create(0, AsyncSocket::Kind::Stream,
                                AsyncSocket::FD_CONNECT | AsyncSocket::FD_WRITE | AsyncSocket::FD_CLOSE));
        EXPECT_TRUE(sock.SetNoDelay(true));
    }
};

} // namespace

// The socket starts out as IPv4, yet a literal IPv6 address must connect. The object therefore has
// to move to a socket of the other family and keep the options already set on it.
TEST(AsyncSocket, LiteralAddressesConnectOnTheirOwnFamily)
{
    using namespace vs::testpeers;
    NEED_IPV6();
    Listener v6(kLo6, false), v4(kLo4, false);
    struct Case {
        const char* host;
        const Listener& at;
        NetAddress peer;
        int family;
    };
    const Case cases[] = {
        {"::1", v6, kLo6, AF_INET6},
        {"::ffff:127.0.0.1", v4, kLo4, AF_INET}, // v4-mapped text is IPv4
        {"127.0.0.1", v4, kLo4, AF_INET},
    };
    for (const Case& c : cases) {
        Reactor r;
        Client client(r);
        bool now = client.sock.Connect(c.host, c.at.Port());
        // An immediate success is not checked through the handler, so connect reports are examined
        // for the pending case alone.
        if (!now) {
            ASSERT_EQ(client.sock.GetLastError(), kSockWouldBlock) << c.host;
            ASSERT_TRUE(RunUntil(r, [&] { return !client.connects.empty(); })) << c.host;
            EXPECT_EQ(client.connects, std::vector<int>{0}) << c.host;
        }
        EXPECT_EQ(client.sock.Family(), c.family) << c.host;
        EXPECT_EQ(client.sock.PeerEndpoint(), (NetEndpoint{c.peer, c.at.Port()})) << c.host;
        EXPECT_EQ(OptionOf(client.sock, IPPROTO_TCP, TCP_NODELAY), 1) << c.host << ": carried to the new socket";
        EXPECT_EQ(c.at.Pending(), 1) << c.host;
    }
}

// IPv4 is listed first, yet IPv6 is expected to win when it answers. IPv4 gets its turn once the
// attempt delay has passed on the manual clock, so the test controls exactly when the second
// attempt may start.
TEST(AsyncSocket, SeveralAddressesAreRacedAndTheWinnerTakesTheSocketsPlace)
{
    using namespace vs::testpeers;
    NEED_IPV6();
    struct Case {
        const char* name;
        bool silent6;
        NetAddress winner;
        Millis waited; // on the manual clock before the winner connects
    };
    const Case cases[] = {
        {"IPv6 answers", false, kLo6, Millis(0)},
        {"IPv6 silent", true, kLo4, Connector::kAttemptDelay},
    };
    for (const Case& c : cases) {
        Pair both(c.silent6, false);
        ManualClock clock;
        Reactor r(clock);
        Client client(r);
        EXPECT_FALSE(client.sock.ConnectAddresses({kLo4, kLo6}, both.Port())) << c.name;
        EXPECT_EQ(client.sock.GetLastError(), kSockWouldBlock);
        EXPECT_TRUE(client.sock.IsConnecting());
        EXPECT_FALSE(client.sock.IsResolving()) << "the connect time-out counts from here";
        // Real time passes here while the reactor's clock stands still. An answering IPv6 peer can
        // connect, but the delayed IPv4 attempt cannot start.
        for (int i = 0; i < 10; ++i)
            r.RunOnce(5);
        if (c.waited > Millis(0)) {
            EXPECT_TRUE(client.connects.empty()) << c.name << ": the unconnected socket reports nothing";
            clock.Advance(c.waited);
        }
        ASSERT_TRUE(RunUntil(r, [&] { return !client.connects.empty() && client.sends > 0; })) << c.name;
        // Gives a second connect or writability report, for instance from the losing attempt, the
        // chance to appear before the counts are checked.
        for (int i = 0; i < 5; ++i)
            r.RunOnce(5);
        EXPECT_EQ(client.connects, std::vector<int>{0}) << c.name;
        EXPECT_EQ(client.sends, 1) << c.name << ": one writability report, as after any connect";
        EXPECT_EQ(client.sock.PeerEndpoint(), (NetEndpoint{c.winner, both.Port()})) << c.name;
        EXPECT_EQ(OptionOf(client.sock, IPPROTO_TCP, TCP_NODELAY), 1) << c.name;
        EXPECT_EQ(client.sock.Send("x", 1), 1);
        // The connection must be waiting at the winner's own listener, which backs up what the
        // client says about its peer.
        EXPECT_EQ((c.winner == kLo6 ? both.v6 : both.v4)->Pending(), 1) << c.name;
        if (c.winner == kLo6) {
            EXPECT_EQ(both.v4->Pending(), 0) << "IPv4 never tried";
        }
    }
}

// Each address is put to the check separately, and a refusal removes that address without ending
// the connect. The refusal code is the final result when no address was let through; otherwise the
// outcome of a real attempt counts.
TEST(AsyncSocket, TheTargetCheckSeesEveryAddressAndOnlyAFullRefusalIsReportedAsOne)
{
    using namespace vs::testpeers;
    NEED_IPV6();
    Pair both(false, false);
    // Chosen for the IPv6 loopback address because in the case that uses it IPv4 is refused by the
    // check, which leaves IPv6 as the attempt that meets the closed port.
    uint16_t closed = ClosedPort(kLo6);
    struct Case {
        const char* name;
        std::vector<NetAddress> refuse;
        uint16_t port;
        int want;
        // Number of addresses expected to reach the check, which here equals the number offered.
        // The value 1 also selects the shorter address list below.
        size_t checks;
    };
    const Case cases[] = {
        {"IPv6 refused: IPv4 at once", {kLo6}, both.Port(), 0, 2},
        {"every address refused", {kLo6, kLo4}, both.Port(), kSockAccess, 2},
        {"one refused, the other closed", {kLo4}, closed, kSockConnRefused, 2},
        {"the one address refused", {kLo4}, both.Port(), kSockAccess, 1},
    };
    for (const Case& c : cases) {
        ManualClock clock; // never advanced: no attempt waits for the delay
        Reactor r(clock);
        Client client(r);
        client.sock.check = [&](const NetEndpoint& ep) {
            client.checked.push_back(ep);
            // Answers per address and ignores the port, which is compared separately at the end.
            return std::find(c.refuse.begin(), c.refuse.end(), ep.address) != c.refuse.end() ? kSockAccess : 0;
        };
        std::vector<NetAddress> addrs = c.checks == 1 ? std::vector<NetAddress>{kLo4} : std::vector{kLo4, kLo6};
        // The outcome may come as an immediate success, an immediate failure or a later report.
        // All three end up in the same vector, so the comparison also catches a result delivered
        // twice.
        if (client.sock.ConnectAddresses(addrs, c.port))
            client.connects.push_back(0);
        else if (client.sock.GetLastError() != kSockWouldBlock)
            client.connects.push_back(client.sock.GetLastError());
        ASSERT_TRUE(RunUntil(r, [&] { return !client.connects.empty(); })) << c.name;
        EXPECT_EQ(client.connects, std::vector<int>{c.want}) << c.name;
        EXPECT_EQ(client.checked.size(), c.checks) << c.name;
        for (const NetEndpoint& ep : client.checked)
            EXPECT_EQ(ep.port, c.port);
    }
}

TEST(AsyncSocket, ClosingWhileRacingEndsEveryAttempt)
{
    using namespace vs::testpeers;
    NEED_IPV6();
    // Neither peer answers, so both attempts are still open when the socket is closed.
    Pair both(true, true);
    ManualClock clock;
    Reactor r(clock);
    Client client(r);
    EXPECT_FALSE(client.sock.ConnectAddresses({kLo6, kLo4}, both.Port()));
    // Passing the attempt delay lets the second address start too, so the close has two attempts
    // to end and not one.
    clock.Advance(Connector::kAttemptDelay);
    for (int i = 0; i < 10; ++i)
        r.RunOnce(5);
    client.sock.Close();
    EXPECT_FALSE(client.sock.IsConnecting());
    // Any timer left over from the race would become due here and show up as a connect report.
    clock.Advance(std::chrono::seconds(5));
    for (int i = 0; i < 10; ++i)
        r.RunOnce(5);
    EXPECT_TRUE(client.connects.empty());
    // A new connect on the same object works as on a fresh one.
    Listener v4(kLo4, false);
    // Closing gave up the descriptor, so the object needs a new Create before it can connect
    // again.
    ASSERT_TRUE(client.sock.Create());
    if (!client.sock.Connect("127.0.0.1", v4.Port())) {
        ASSERT_TRUE(RunUntil(r, [&] { return !client.connects.empty(); }));
    }
    EXPECT_EQ(v4.Pending(), 1);
}

// Restricting connects to IPv4 applies to address lists and to literal addresses alike.
TEST(AsyncSocket, IPv4OnlyConnectsLeaveIPv6AddressesOut)
{
    using namespace vs::testpeers;
    NEED_IPV6();
    Pair both(false, false);
    Reactor r;
    Client client(r);
    client.sock.ConnectIPv4Only(true);
    client.sock.check = [&](const NetEndpoint& ep) {
        client.checked.push_back(ep);
        return 0;
    };
    // IPv6 comes first in the list, so picking IPv4 cannot be a result of the order.
    if (!client.sock.ConnectAddresses({kLo6, kLo4}, both.Port())) {
        ASSERT_EQ(client.sock.GetLastError(), kSockWouldBlock);
        ASSERT_TRUE(RunUntil(r, [&] { return !client.connects.empty(); }));
    }
    EXPECT_EQ(client.sock.PeerEndpoint(), (NetEndpoint{kLo4, both.Port()}));
    // The check saw the IPv4 address alone: IPv6 addresses are dropped before the check is asked,
    // not refused by it.
    EXPECT_EQ(client.checked, std::vector<NetEndpoint>{(NetEndpoint{kLo4, both.Port()})});
    EXPECT_EQ(both.v6->Pending(), 0);

    Client literal(r);
    literal.sock.ConnectIPv4Only(true);
    // With its one address ruled out there is nothing to try, so the call fails at once with the
    // code for an unknown host and needs no loop turn.
    EXPECT_FALSE(literal.sock.Connect("::1", both.Port()));
    EXPECT_EQ(literal.sock.GetLastError(), kSockHostNotFound);
}
