// Client-session lifetime driven by the reactor's clock: idle time-outs,
// the session cap.
#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <poll.h>

using namespace vs;
using namespace vs::test;

namespace {

// A server that completes the TCP handshake (the kernel's backlog) and never answers.
struct SilentServer {
    SilentServer() { fd = ListenLoopback(&port); }
    ~SilentServer() { close(fd); }
    int fd;
    uint16_t port = 0;
};

// The client's end has been closed by the proxy (EOF or reset), without waiting.
bool ClosedByProxy(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

} // namespace

TEST(SessionLifetime, IdleClientsCloseAfterTheirLimit)
{
    ManualClock clock;
    EngineRig rig(DocKind::Plain, clock);
    SilentServer server;
    uint16_t httpPort = FreePort(), genericPort = FreePort();
    rig.Start([&](Configuration& c) {
        SetRecord(c, 0, "http", kProtoHttp, httpPort, 80);
        SetRecord(c, 1, "generic", kProtoGeneric, genericPort, server.port, "127.0.0.1");
        c.idleFirstSeconds = 5;
        c.idleHttpSeconds = 20;
        c.idleOtherSeconds = 60;
    });
    auto advance = [&](int seconds) {
        clock.Advance(std::chrono::seconds(seconds));
        rig.OnEngine([] {});
        rig.OnEngine([] {});
    };
    int silent = ConnectLoopback(rig.Port(0)); // never sends a request
    int http = ConnectLoopback(rig.Port(0)); // asks, then waits for ever
    int generic = ConnectLoopback(rig.Port(1));
    ASSERT_GE(silent, 0);
    ASSERT_GE(http, 0);
    ASSERT_GE(generic, 0);
    ASSERT_TRUE(SendAll(http, "GET http://127.0.0.1:" + std::to_string(server.port) + "/ HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(SendAll(generic, "hello\r\n"));
    // A session that has read its first block is on the longer limit of its port.
    auto requested = [&] {
        return rig.SessionsWhere([](const RequestSocket& s) { return s.IdleLimit() > std::chrono::seconds(5); });
    };
    ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 3 && requested() == 2; })) << "the two blocks are read";

    advance(4);
    EXPECT_EQ(rig.Sessions(), 3u) << "nobody past a limit yet";
    advance(2);
    EXPECT_TRUE(ClosedByProxy(silent)) << "no request within the first limit";
    EXPECT_EQ(rig.Sessions(), 2u);
    advance(15);
    EXPECT_TRUE(ClosedByProxy(http)) << "HTTP limit";
    EXPECT_EQ(rig.Sessions(), 1u);
    // A byte restarts the count.
    ASSERT_TRUE(SendAll(generic, "more\r\n"));
    const SteadyTime sent = clock.Now();
    ASSERT_TRUE(WaitFor([&] {
        return rig.SessionsWhere([&](const RequestSocket& s) { return s.LastActivity() == sent; }) == 1;
    })) << "the byte is read";
    advance(50);
    EXPECT_EQ(rig.Sessions(), 1u);
    advance(15);
    EXPECT_TRUE(ClosedByProxy(generic)) << "the long limit of the other ports";
    EXPECT_EQ(rig.Sessions(), 0u);
    close(silent);
    close(http);
    close(generic);
}

TEST(SessionLifetime, SessionCapRefusesWithOneSysRecordAMinute)
{
    ManualClock clock;
    EngineRig rig(DocKind::Plain, clock);
    uint16_t port = FreePort();
    rig.Start([&](Configuration& c) {
        SetRecord(c, 0, "http", kProtoHttp, port, 80);
        c.sessionLimit = 2;
    });
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        fds.push_back(ConnectLoopback(rig.Port(0)));
        ASSERT_GE(fds.back(), 0);
    }
    // Connections are accepted in order: once the last three are refused the
    // first two have been taken, and nothing more is coming.
    int refused = 0;
    for (size_t i = 2; i < fds.size(); ++i)
        refused += ClosedByProxy(fds[i]) ? 1 : 0;
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(rig.Sessions(), 2u);
    auto records = [&] {
        std::string a = rig.Audit();
        size_t n = 0;
        for (size_t at = a.find("SYSTEM: Too many sessions"); at != std::string::npos;
             at = a.find("SYSTEM: Too many sessions", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(records(), 1u) << rig.Audit();
    EXPECT_NE(rig.Audit().find("Sys,127.0.0.1," + std::to_string(port) + ",http, ,SYSTEM: Too many sessions"),
              std::string::npos)
        << rig.Audit();
    clock.Advance(std::chrono::seconds(61));
    int late = ConnectLoopback(rig.Port(0));
    EXPECT_TRUE(ClosedByProxy(late));
    close(late);
    EXPECT_EQ(records(), 2u) << "a minute later it is noted again";
    for (int fd : fds)
        close(fd);
}
