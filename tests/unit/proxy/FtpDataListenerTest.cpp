// An FTP data listener takes only its one peer, compared as an address of
// either family: the IPv6 listener an IPv6 server connects to turns away
// any other address, and relays the one it waits for.
#include "ProxyFixture.h"

#include "proxy/ListenSocket.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace vs::test {
namespace {

int ConnectV6Loopback(uint16_t port)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(FtpDataListener, TakesOnlyItsPeerOfEitherFamily)
{
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 lo{};
    lo.sin6_family = AF_INET6;
    lo.sin6_addr = in6addr_loopback;
    bool haveV6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
    if (probe >= 0)
        close(probe);
    if (!haveV6)
        GTEST_SKIP() << "no IPv6 loopback on this machine";

    EngineRig rig;
    rig.Start([](Configuration&) {});
    // Where the data connection is relayed to (the FTP client's data port).
    uint16_t targetPort = 0;
    int target = ListenLoopback(&targetPort);
    ASSERT_GE(target, 0);

    const struct {
        const char* onlyFrom;
        bool relayed;
    } cases[] = {{"2001:db8::5", false}, {"127.0.0.1", false}, {"::1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onlyFrom);
        std::unique_ptr<ListenSocket> ls;
        uint16_t port = 0;
        rig.OnEngine([&] {
            ls = std::make_unique<ListenSocket>(*rig.proxy_, 255, kProtoReversed);
            ls->fixedTargetHost = "127.0.0.1";
            ls->fixedTargetPort = targetPort;
            ls->acceptOnlyFrom = NetAddress::Parse(c.onlyFrom);
            if (ls->CreateBothFamilies(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ACCEPT, "::1") && ls->Listen(5))
                port = ls->LocalEndpoint()->port;
        });
        ASSERT_NE(port, 0);
        int fd = ConnectV6Loopback(port);
        ASSERT_GE(fd, 0);
        if (c.relayed) {
            int relayed = accept(target, nullptr, nullptr);
            ASSERT_GE(relayed, 0) << "the peer it waits for is relayed";
            EXPECT_TRUE(SendAll(fd, "data"));
            char buf[8] = {};
            EXPECT_EQ(recv(relayed, buf, sizeof buf, 0), 4);
            EXPECT_EQ(std::string(buf, 4), "data");
            close(relayed);
        } else {
            // Closed at the accept, before anything is connected on: a relayed
            // connection would stay open instead.
            char b;
            EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "turned away at once";
            pollfd p{target, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << "another address reached the data port's target";
        }
        close(fd);
        rig.OnEngine([&] { ls.reset(); });
    }
    close(target);
}

} // namespace
} // namespace vs::test
