// UDP relays on a running engine, with plain loopback sockets as clients and
// targets: media relays (the fixed-target listener) and forwarded ports,
// whose clients each get their own upstream port.
#include "proxy/udp/DnsRelay.h"
#include "proxy/udp/MediaRelay.h"
#include "unit/proxy/ProxyFixture.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <set>

namespace vs {
namespace {

using test::EngineRig;

// A blocking UDP socket on 127.0.0.1 with a receive time limit.
class Udp {
public:
    explicit Udp(int timeoutMs = 3000)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Udp() { close(m_fd); }
    uint16_t Port() const
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }
    void SendTo(uint16_t port, const std::string& data) const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // The next datagram and its sender's port; empty text after the time limit.
    std::string Receive(uint16_t* from = nullptr) const
    {
        char buf[2048];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0)
            return "";
        if (from)
            *from = ntohs(sa.sin_port);
        return std::string(buf, size_t(n));
    }

private:
    int m_fd;
};

TEST(UdpRelay, MediaRelayForwardsBothWaysAndOnlyFromItsTarget)
{
    EngineRig rig;
    rig.Start([](Configuration& c) { c.flags = kFlagAutoConnect | kFlagViaLan; });
    Udp client, target, stranger;
    std::unique_ptr<MediaRelay> relay;
    uint16_t port = 0, upstream = 0;
    rig.OnEngine([&] {
        relay = std::make_unique<MediaRelay>(*rig.proxy_, "", 0);
        ASSERT_TRUE(relay->Open(0));
        port = relay->Port();
        upstream = relay->UpstreamPort();
    });
    ASSERT_NE(port, 0);
    ASSERT_NE(upstream, 0); // known before any datagram, to be announced to the server

    // No target yet: dropped.
    client.SendTo(port, "early");
    rig.OnEngine([&] { relay->SetFixedTarget("127.0.0.1", target.Port()); });
    client.SendTo(port, "media 1");
    uint16_t from = 0;
    EXPECT_EQ(target.Receive(&from), "media 1");
    EXPECT_EQ(from, upstream);

    target.SendTo(upstream, "reply 1");
    EXPECT_EQ(client.Receive(&from), "reply 1");
    EXPECT_EQ(from, port);
    // Only the target may answer through the upstream port.
    stranger.SendTo(upstream, "forged");
    target.SendTo(upstream, "reply 2");
    EXPECT_EQ(client.Receive(), "reply 2");

    rig.OnEngine([&] { relay.reset(); });
}

// The DNS relay changes upstream ports as it goes, and a socket it has
// stopped using is closed as soon as the last query it carried is answered,
// not when that query would have expired. Every answer still reaches its
// client with the client's own ID.
TEST(UdpRelay, DnsUpstreamPortsRotateAndRetiredOnesCloseOnceAnswered)
{
    Udp server;
    EngineRig rig;
    rig.Start([&](Configuration& c) {
        c.flags = kFlagAutoConnect | kFlagViaLan;
        CopyField(c.dnsServer, std::string("127.0.0.1"));
        ProtocolRecord& p = c.protocols[0];
        CopyField(p.name, std::string("dns"));
        p.type = uint16_t(kProtoDns | kProtoUdp);
        p.serverPort = server.Port();
    });
    std::unique_ptr<DnsRelay> relay;
    uint16_t port = 0;
    rig.OnEngine([&] {
        relay = std::make_unique<DnsRelay>(*rig.proxy_, 0, kProtoDns);
        ASSERT_TRUE(relay->Open(0));
        port = relay->Port();
    });
    ASSERT_NE(port, 0);

    Udp client;
    std::set<uint16_t> upstreamPorts;
    const int queries = int(DnsRelay::kQueriesPerSocket * DnsRelay::kPoolSize) + 64;
    for (int i = 0; i < queries; ++i) {
        const uint16_t id = uint16_t(0x1000 + i);
        std::string q = {char(id >> 8), char(id & 0xFF), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        q += std::string("\1a\4test\0\0\1\0\1", 12);
        client.SendTo(port, q);
        uint16_t from = 0;
        std::string asked = server.Receive(&from);
        ASSERT_EQ(asked.size(), q.size()) << "query " << i;
        upstreamPorts.insert(from);
        asked[2] = char(asked[2] | 0x80);
        server.SendTo(from, asked);
        std::string answer = client.Receive();
        ASSERT_EQ(answer.size(), q.size()) << "query " << i;
        EXPECT_EQ(answer.substr(0, 2), q.substr(0, 2));
    }
    // Every pool socket has been used up at least once.
    EXPECT_GT(upstreamPorts.size(), DnsRelay::kPoolSize);
    size_t retired = 99, outstanding = 99;
    rig.OnEngine([&] {
        retired = relay->RetiredSockets();
        outstanding = relay->OutstandingQueries();
    });
    EXPECT_EQ(outstanding, 0u);
    EXPECT_EQ(retired, 0u);
    rig.OnEngine([&] { relay.reset(); });
}

TEST(UdpRelay, ForwardedPortKeepsEveryClientApart)
{
    Udp echo(5000);
    const uint16_t listen = test::FreePort();
    EngineRig rig;
    rig.Start([&](Configuration& c) {
        c.flags = kFlagAutoConnect | kFlagViaLan;
        ProtocolRecord& p = c.protocols[0];
        CopyField(p.name, std::string("game"));
        p.type = uint16_t(kProtoGeneric | kProtoUdp);
        p.listenPort = listen;
        ForwardingRecord& f = c.forwarding[0];
        f.listenPort = listen;
        f.socketType = kProtoUdp;
        f.direction = 0; // clients outside the (empty) intranet range
        f.rangeFirst = 0x7F000000;
        f.rangeLast = 0x7FFFFFFF;
        CopyField(f.targetHost, std::string("127.0.0.1"));
        f.targetPort = echo.Port();
    });
    ASSERT_EQ(rig.Port(0), listen);

    Udp a, b;
    a.SendTo(listen, "from a");
    b.SendTo(listen, "from b");
    uint16_t upA = 0, upB = 0;
    std::string first = echo.Receive(&upA);
    std::string second = echo.Receive(&upB);
    ASSERT_EQ(first == "from a" ? second : first, "from b");
    if (first != "from a")
        std::swap(upA, upB);
    EXPECT_NE(upA, upB); // one upstream port per client
    // Answers to each upstream port reach only its own client.
    echo.SendTo(upA, "to a");
    echo.SendTo(upB, "to b");
    EXPECT_EQ(a.Receive(), "to a");
    EXPECT_EQ(b.Receive(), "to b");
    // A second datagram of a keeps its mapping.
    a.SendTo(listen, "again");
    uint16_t again = 0;
    EXPECT_EQ(echo.Receive(&again), "again");
    EXPECT_EQ(again, upA);
}

} // namespace
} // namespace vs
