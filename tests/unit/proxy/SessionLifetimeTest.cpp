// Client-session lifetime driven by the reactor's clock: idle time-outs,
// the session cap.
#include "ProxyFixture.h"
#include "proxy/steps/ProtocolStep.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>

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
        // The HTTP port accepts a client once it has spoken.
        ASSERT_TRUE(SendAll(fds.back(), "G"));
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
    EXPECT_TRUE(SendAll(late, "G"));
    EXPECT_TRUE(ClosedByProxy(late));
    close(late);
    EXPECT_EQ(records(), 2u) << "a minute later it is noted again";
    for (int fd : fds)
        close(fd);
}

namespace {

// A loopback client whose end is the given 127.x address.
int ConnectFrom(uint32_t from, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whatever the proxy sent (a prompt, an echo), then its close.
bool EndsAfterItsOutput(int fd)
{
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return false;
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0)
            return true;
    }
}

bool StillOpen(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Regression: every byte restarted the first-request time-out, so clients
// trickling a head one byte at a time held their sessions for ever.
TEST(SessionLifetime, TrickledFirstCommandsAndLaterHeadsMeetTheirDeadlines)
{
    ManualClock clock;
    EngineRig rig(DocKind::Plain, clock);
    SilentServer server;
    uint16_t httpPort = FreePort(), telnetPort = FreePort();
    rig.Start([&](Configuration& c) {
        SetRecord(c, 0, "http", kProtoHttp, httpPort, 80);
        SetRecord(c, 1, "telnet", kProtoTelnet, telnetPort, 23);
        c.idleFirstSeconds = 5;
        c.idleHttpSeconds = 100;
        c.headTimeoutSeconds = 10;
    });
    auto advance = [&](int seconds) {
        clock.Advance(std::chrono::seconds(seconds));
        rig.OnEngine([] {});
        rig.OnEngine([] {});
    };
    const std::string head = "GET http://127.0.0.1:" + std::to_string(server.port) + "/ HTTP/1.1\r\nHost: a\r\n\r\n";
    int trickleHttp = ConnectLoopback(rig.Port(0));
    int trickleTelnet = ConnectLoopback(rig.Port(1)); // types a host name, never ends the line
    int late = ConnectLoopback(rig.Port(0)); // its whole head just before the deadline
    int asked = ConnectLoopback(rig.Port(0)); // one request, then quiet
    for (int fd : {trickleHttp, trickleTelnet, late, asked})
        ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 4; }));
    ASSERT_TRUE(SendAll(asked, head));
    for (int second = 0; second < 4; ++second) {
        ASSERT_TRUE(SendAll(trickleHttp, head.substr(size_t(second), 1)));
        ASSERT_TRUE(SendAll(trickleTelnet, std::string(1, "exam"[second])));
        advance(1);
    }
    ASSERT_TRUE(SendAll(late, head));
    ASSERT_TRUE(WaitFor([&] {
        return rig.SessionsWhere([](const RequestSocket& s) { return s.IdleLimit() > std::chrono::seconds(5); }) == 2;
    })) << "both heads are taken";
    EXPECT_EQ(rig.Sessions(), 4u) << "nobody past the first limit yet";
    advance(1);
    EXPECT_TRUE(ClosedByProxy(trickleHttp)) << "bytes that make no request buy no time";
    EXPECT_TRUE(EndsAfterItsOutput(trickleTelnet)) << "nor a host line that never ends";
    EXPECT_EQ(rig.Sessions(), 2u);

    // A later head has its own limit from its first byte, however it trickles.
    ASSERT_TRUE(SendAll(late, "GET http://127.0.0.1:"));
    ASSERT_TRUE(WaitFor([&] {
        return rig.SessionsWhere([](const RequestSocket& s) { return s.Step().HeadSince().has_value(); }) == 1;
    }));
    for (int second = 0; second < 9; ++second) {
        ASSERT_TRUE(SendAll(late, "1"));
        advance(1);
    }
    EXPECT_TRUE(StillOpen(late));
    advance(1);
    EXPECT_TRUE(ClosedByProxy(late)) << "a head under way past its limit";
    EXPECT_TRUE(StillOpen(asked)) << "a quiet session between requests is on the idle limit";
    EXPECT_EQ(rig.Sessions(), 1u);
    for (int fd : {trickleHttp, trickleTelnet, late, asked})
        close(fd);
}

// Regression: one address could hold every session of the cap.
TEST(SessionLifetime, OneAddressHoldsAtMostItsShareOfSessions)
{
    ManualClock clock;
    EngineRig rig(DocKind::Plain, clock);
    uint16_t port = FreePort();
    rig.Start([&](Configuration& c) {
        SetRecord(c, 0, "http", kProtoHttp, port, 80);
        c.maxPerClient = 3;
    });
    const uint32_t first = INADDR_LOOPBACK, second = INADDR_LOOPBACK + 1; // 127.0.0.1, 127.0.0.2
    std::vector<int> fds;
    auto open = [&](uint32_t from) {
        int fd = ConnectFrom(from, rig.Port(0));
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(SendAll(fd, "G")); // the HTTP port accepts a client once it has spoken
        fds.push_back(fd);
        return fd;
    };
    for (int i = 0; i < 3; ++i)
        open(first);
    ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 3; }));
    EXPECT_TRUE(ClosedByProxy(open(first)));
    EXPECT_TRUE(ClosedByProxy(open(first)));
    const std::string record = "Sys,127.0.0.1," + std::to_string(port) + ",http, ,SYSTEM: Too many sessions from this client (3)";
    EXPECT_EQ(Count(rig.Audit(), record), 1u) << rig.Audit();

    // Another address is served as before, and has a share and a record of its own.
    for (int i = 0; i < 3; ++i)
        open(second);
    ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 6; }));
    EXPECT_TRUE(ClosedByProxy(open(second)));
    EXPECT_EQ(Count(rig.Audit(), "Sys,127.0.0.2,"), 1u) << rig.Audit();
    EXPECT_EQ(Count(rig.Audit(), record), 1u);

    // A session that ends frees its place.
    close(fds[0]);
    fds[0] = -1;
    ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 5; }));
    int again = open(first);
    ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 6; }));
    EXPECT_TRUE(StillOpen(again));

    clock.Advance(std::chrono::seconds(61));
    EXPECT_TRUE(ClosedByProxy(open(first)));
    EXPECT_EQ(Count(rig.Audit(), record), 2u) << "a minute later it is noted again";
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

namespace {

// A client on ::1; -1 where the machine has no IPv6 loopback.
int ConnectV6Loopback(uint16_t port)
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // The HTTP port accepts a client once it has spoken.
    if (!SendAll(fd, "G")) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(SessionLifetime, IPv6ClientsShareTheListenerAndHaveACapOfTheirOwn)
{
    ManualClock clock;
    EngineRig rig(DocKind::Plain, clock);
    uint16_t port = FreePort();
    rig.Start([&](Configuration& c) {
        SetRecord(c, 0, "http", kProtoHttp, port, 80);
        c.maxPerClient = 2;
    });
    int probe = ConnectV6Loopback(rig.Port(0));
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    std::vector<int> fds{probe, ConnectV6Loopback(rig.Port(0)), ConnectLoopback(rig.Port(0)),
                         ConnectLoopback(rig.Port(0))};
    EXPECT_TRUE(SendAll(fds[2], "G") && SendAll(fds[3], "G"));
    ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 4; })) << "::1 and 127.0.0.1 are two clients";
    // The IPv4 client of the same socket is its a.b.c.d self, ::1 its own.
    std::vector<std::string> clients;
    rig.OnEngine([&] {
        for (RequestSocket* s : rig.proxy_->Sessions())
            clients.push_back(s->ClientText());
    });
    std::sort(clients.begin(), clients.end());
    EXPECT_EQ(clients, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "::1", "::1"}));
    fds.push_back(ConnectV6Loopback(rig.Port(0)));
    EXPECT_TRUE(ClosedByProxy(fds.back()));
    EXPECT_EQ(Count(rig.Audit(), "Sys,::1," + std::to_string(port) +
                                     ",http, ,SYSTEM: Too many sessions from this client (2)"),
              1u)
        << rig.Audit();
    EXPECT_EQ(Count(rig.Audit(), "Sys,127.0.0.1,"), 0u);
    for (int fd : fds)
        close(fd);
}

TEST(SessionLifetime, PerAddressCapDefaultsToAQuarterOfTheCapAndAtLeastSixteen)
{
    EngineRig rig;
    rig.Start([&](Configuration& c) { SetRecord(c, 0, "http", kProtoHttp, FreePort(), 80); });
    struct Case {
        uint32_t sessionLimit, maxPerClient;
        size_t expect;
    } cases[] = {{100, 0, 25}, {40, 0, 16}, {10, 0, 16}, {100, 7, 7}, {8, 40, 40}};
    for (const Case& c : cases) {
        size_t got = 0;
        rig.OnEngine([&] {
            rig.proxy_->Doc().Config().sessionLimit = c.sessionLimit;
            rig.proxy_->Doc().Config().maxPerClient = c.maxPerClient;
            got = rig.proxy_->PerClientLimit();
        });
        EXPECT_EQ(got, c.expect) << c.sessionLimit << " " << c.maxPerClient;
    }
}
