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

TEST(TargetRule, SessionsOwnEndOfEitherFamily)
{
    // A session that came in over IPv6 (a dual-stack listener): its own end
    // is refused to any client, the IPv4 form of another listener is not.
    Rig loop(true, "::1", 8080);
    EXPECT_TRUE(loop.Refused("::1", 8080));
    EXPECT_FALSE(loop.Refused("::1", 1080));
    EXPECT_FALSE(loop.Refused("2001:db8::5", 8080));
    Rig lan(false, "fd00:213:77::1", 1080);
    EXPECT_TRUE(lan.Refused("fd00:213:77::1", 1080)); // not in the interface list: the end alone decides
    EXPECT_TRUE(lan.Refused("fd00:213:77::1", 8080));
    EXPECT_FALSE(lan.Refused("fd00:213:77::1", 22));
    EXPECT_FALSE(lan.Refused("fd00:213:77::2", 8080));
}

TEST(TargetRule, OwnAddressesAreTheSystemsInterfaceAddresses)
{
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    sockaddr_storage mine[2]{}; // the first IPv4 and the first IPv6 address
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        int f = i->ifa_addr->sa_family;
        sockaddr_storage& slot = mine[f == AF_INET6];
        if ((f == AF_INET || f == AF_INET6) && slot.ss_family == 0)
            std::memcpy(&slot, i->ifa_addr, f == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    freeifaddrs(list);
    if (mine[0].ss_family == 0 && mine[1].ss_family == 0)
        GTEST_SKIP() << "no address on any interface here";
    OwnAddresses own;
    for (const sockaddr_storage& m : mine) {
        if (m.ss_family == 0)
            continue;
        socklen_t len = m.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        EXPECT_TRUE(own.Contains(Sa(m), len, SteadyTime{})) << m.ss_family;
    }
    for (const char* other : {"192.0.2.77", "2001:db8:77::1"}) {
        socklen_t len = 0;
        sockaddr_storage doc = Addr(other, 0, &len);
        EXPECT_FALSE(own.Contains(Sa(doc), len, SteadyTime{} + Millis(5000))) << other;
    }
}

} // namespace
} // namespace vs
