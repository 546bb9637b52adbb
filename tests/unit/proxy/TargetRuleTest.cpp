// The target rule on its own: address classes of both families, and what a
// client on the LAN or on the loopback may reach.
#include "proxy/TargetRule.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>

namespace vs {
namespace {

// "a.b.c.d" or an IPv6 text, with a port, as a socket address.
sockaddr_storage Addr(const char* text, uint16_t port, socklen_t* len = nullptr)
{
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (len)
            *len = sizeof(sockaddr_in);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (len)
            *len = sizeof(sockaddr_in6);
    }
    return s;
}

const sockaddr* Sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

TEST(TargetRule, ClassifiesLoopbackInBothFamilies)
{
    const struct {
        const char* addr;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},       {"127.255.3.4", true},   {"0.0.0.0", true},
        {"0.1.2.3", true},         {"::1", true},           {"::", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:0.0.0.0", true}, {"::ffff:127.9.9.9", true},
        {"10.213.77.1", false},    {"128.0.0.1", false},    {"1.0.0.0", false},
        {"::2", false},            {"fe80::1", false},      {"::ffff:10.0.0.1", false},
        {"2001:db8::1", false},    {"126.255.255.255", false},
    };
    for (const auto& c : cases) {
        socklen_t len = 0;
        sockaddr_storage s = Addr(c.addr, 80, &len);
        EXPECT_EQ(IsLoopbackTarget(Sa(s), len), c.loopback) << c.addr;
    }
    // A length too short for the family is no address at all.
    sockaddr_storage s = Addr("::1", 80);
    EXPECT_FALSE(IsLoopbackTarget(Sa(s), sizeof(sockaddr_in)));
}

TEST(TargetRule, NamesThatMeanThisHostBeforeAnyLookup)
{
    for (const char* yes : {"127.0.0.1", "127.1.2.3", "0.0.0.0", "localhost", "LocalHost", "localhost.",
                            "a.localhost", "x.y.LOCALHOST", "::1", "::", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(NamesLoopback(yes)) << yes;
    for (const char* no : {"example.com", "10.0.0.1", "localhost.example", "mylocalhost", "128.0.0.1", "",
                           "::2", "2001:db8::1", "::ffff:10.0.0.1", "0127.0.0.1"})
        EXPECT_FALSE(NamesLoopback(no)) << no;
}

struct Rig {
    OwnAddresses own;
    uint16_t ports[3] = {8080, 1080, 0};
    sockaddr_storage local;
    TargetScope scope;
    Rig(bool clientOnLoopback, const char* localAddr, uint16_t localPort)
    {
        std::vector<sockaddr_storage> mine = {Addr("127.0.0.1", 0), Addr("10.213.77.1", 0),
                                              Addr("192.168.5.1", 0), Addr("fd00::1", 0), Addr("::1", 0)};
        own.SetFixed(mine);
        socklen_t len = 0;
        local = Addr(localAddr, localPort, &len);
        scope.clientOnLoopback = clientOnLoopback;
        scope.localEnd = Sa(local);
        scope.localLen = len;
        scope.listening = ports;
        scope.listeningCount = 3;
        scope.own = &own;
    }
    bool Refused(const char* addr, uint16_t port)
    {
        socklen_t len = 0;
        sockaddr_storage s = Addr(addr, port, &len);
        return TargetRefused(Sa(s), len, scope);
    }
};

TEST(TargetRule, LanClientReachesNeitherLoopbackNorTheGatewaysOwnPorts)
{
    Rig rig(false, "10.213.77.1", 1080);
    const struct {
        const char* addr;
        uint16_t port;
        bool refused;
    } cases[] = {
        {"127.0.0.1", 22, true},          // loopback: any port
        {"127.0.0.53", 53, true},
        {"0.0.0.0", 8080, true},
        {"::1", 631, true},
        {"::ffff:127.0.0.1", 25, true},
        {"10.213.77.1", 1080, true},      // the end it came in on
        {"10.213.77.1", 8080, true},      // own address, another listening port
        {"192.168.5.1", 8080, true},      // another interface's address
        {"::ffff:192.168.5.1", 1080, true},
        {"fd00::1", 8080, true},
        {"10.213.77.1", 22, false},       // own address, not a port of ours
        {"10.213.77.2", 8080, false},     // another host on a port we also listen on
        {"93.184.216.34", 80, false},
        {"2001:db8::5", 8080, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rig.Refused(c.addr, c.port), c.refused) << c.addr << ":" << c.port;
}

TEST(TargetRule, LoopbackClientOnlyMissesItsOwnEnd)
{
    Rig rig(true, "127.0.0.1", 8080);
    EXPECT_TRUE(rig.Refused("127.0.0.1", 8080));
    EXPECT_TRUE(rig.Refused("::ffff:127.0.0.1", 8080));
    EXPECT_FALSE(rig.Refused("127.0.0.1", 1080)); // another listener: a chain on purpose
    EXPECT_FALSE(rig.Refused("127.0.0.1", 5000));
    EXPECT_FALSE(rig.Refused("::1", 8080));
    EXPECT_FALSE(rig.Refused("10.213.77.1", 8080));
}

TEST(TargetRule, OwnAddressesAreTheSystemsInterfaceAddresses)
{
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    sockaddr_storage mine{};
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            std::memcpy(&mine, i->ifa_addr, sizeof(sockaddr_in));
            break;
        }
    freeifaddrs(list);
    if (mine.ss_family != AF_INET)
        GTEST_SKIP() << "no IPv4 address on any interface here";
    OwnAddresses own;
    EXPECT_TRUE(own.Contains(Sa(mine), sizeof(sockaddr_in), SteadyTime{}));
    sockaddr_storage doc = Addr("192.0.2.77", 0);
    EXPECT_FALSE(own.Contains(Sa(doc), sizeof(sockaddr_in), SteadyTime{} + Millis(5000)));
}

} // namespace
} // namespace vs
