// The UDP relays over both families on a running engine: the DNS relay with
// IPv4 and IPv6 clients and servers in every pairing, the forms of the DNS
// server setting, AAAA answers in the audit, replies leaving from the
// address the client asked, and forwarded ports and media relays to IPv6
// targets. Plain loopback sockets play clients and servers.
#include "proxy/udp/DnsRelay.h"
#include "proxy/udp/MediaRelay.h"
#include "proxy/udp/UdpListener.h"
#include "proxy/udp/UdpSupport.h"
#include "unit/proxy/ProxyFixture.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

using test::EngineRig;

bool HaveIpv6Loopback()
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

// A blocking UDP socket bound to one loopback address, with a receive time limit.
class Peer {
public:
    explicit Peer(const std::string& address, int timeoutMs = 3000)
    {
        NetAddress a = *NetAddress::Parse(address);
        m_family = a.IsV4() ? AF_INET : AF_INET6;
        m_fd = socket(m_family, SOCK_DGRAM, 0);
        sockaddr_storage ss;
        socklen_t sl = a.ToSockaddr(0, ss, m_family);
        bind(m_fd, reinterpret_cast<sockaddr*>(&ss), sl);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(m_fd); }
    uint16_t Port() const
    {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len);
        return NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->port;
    }
    void SendTo(const std::string& address, uint16_t port, const std::string& data) const
    {
        sockaddr_storage ss;
        socklen_t sl = NetAddress::Parse(address)->ToSockaddr(port, ss, m_family);
        sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
    }
    // The next datagram and its sender; empty text after the time limit.
    std::string Receive(NetEndpoint* from = nullptr) const
    {
        char buf[2048];
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0)
            return "";
        if (from)
            *from = *NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        return std::string(buf, size_t(n));
    }

private:
    int m_fd;
    int m_family;
};

std::string Query(uint16_t id, const std::string& label, uint16_t type)
{
    std::string q = {char(id >> 8), char(id & 0xFF), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    q += char(label.size()) + label + std::string("\4test\0", 6);
    q += std::string{char(type >> 8), char(type & 0xFF), 0, 1};
    return q;
}

// The server's side: the query turned into an answer with one record.
std::string Answer(const std::string& query, uint16_t type, const std::string& rdata)
{
    std::string a = query;
    a[2] = char(0x81);
    a[3] = char(0x80);
    a[7] = 1;
    a += std::string("\xc0\x0c", 2) + std::string{char(type >> 8), char(type & 0xFF), 0, 1, 0, 0, 0, 60, 0,
                                                    char(rdata.size())};
    return a + rdata;
}

// The engine with a "dns" record (record 0) and a relay of it on a free port.
std::unique_ptr<DnsRelay> StartDnsRelay(EngineRig& rig, const std::string& server, uint16_t serverPort)
{
    rig.Start([&](Configuration& cfg) {
        cfg.flags = kFlagAutoConnect | kFlagViaLan;
        CopyField(cfg.dnsServer, server);
        ProtocolRecord& p = cfg.protocols[0];
        CopyField(p.name, std::string("dns"));
        p.type = uint16_t(kProtoDns | kProtoUdp);
        p.serverPort = serverPort;
    });
    std::unique_ptr<DnsRelay> relay;
    rig.OnEngine([&] {
        relay = std::make_unique<DnsRelay>(*rig.proxy_, 0, kProtoDns);
        if (!relay->Open(0))
            relay.reset();
    });
    return relay;
}

TEST(UdpBothFamilies, DnsRelayServesEveryPairingOfClientAndServerFamily)
{
    if (!HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    struct Case {
        std::string client, server, setting; // setting: the DNS server text; "@" stands for the port
        bool recordPort; // the record's to_srv port is the server's (not named in the setting)
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
        {"::1", "127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "::1", "::1", true},
        {"::1", "::1", "::1", true},
        {"::1", "::1", "[::1]:@", false},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1:@", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        Peer server(c.server);
        std::string setting = c.setting;
        if (size_t at = setting.find('@'); at != std::string::npos)
            setting.replace(at, 1, std::to_string(server.Port()));
        EngineRig rig;
        // A setting's port wins over the record's.
        std::unique_ptr<DnsRelay> relay = StartDnsRelay(rig, setting, c.recordPort ? server.Port() : 9);
        ASSERT_TRUE(relay);
        const uint16_t port = relay->Port();

        Peer client(c.client);
        const std::string q = Query(0x4711, "six", 28);
        client.SendTo(c.client, port, q);
        NetEndpoint upstream;
        std::string asked = server.Receive(&upstream);
        ASSERT_EQ(asked.size(), q.size());
        EXPECT_EQ(upstream.address, *NetAddress::Parse(c.server)); // the upstream socket is of the server's family
        const std::string six("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16);
        server.SendTo(c.server, upstream.port, Answer(asked, 28, six));
        NetEndpoint from;
        std::string answer = client.Receive(&from);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.substr(0, 2), "\x47\x11"); // the client's own ID back
        EXPECT_EQ(answer.substr(answer.size() - 16), six);
        EXPECT_EQ(from, (NetEndpoint{*NetAddress::Parse(c.client), port}));
        // Audited as an A answer is, with the client's own text as its name.
        const std::string record = ",Web," + NetAddress::Parse(c.client)->ToString() + ",53,dns,six.test,2001:db8::7";
        for (int tries = 0; tries < 100 && rig.Audit().find(record) == std::string::npos; ++tries)
            usleep(20000);
        EXPECT_NE(rig.Audit().find(record), std::string::npos) << rig.Audit();
        rig.OnEngine([&] { relay.reset(); });
    }
}

// A client that asks one of the machine's addresses takes an answer only
// from that address: the relay is bound to every address, so the kernel
// would otherwise pick the source by the route back (here 127.0.0.1).
TEST(UdpBothFamilies, RepliesLeaveFromTheAddressTheQueryCameTo)
{
    Peer server("127.0.0.1");
    EngineRig rig;
    std::unique_ptr<DnsRelay> relay = StartDnsRelay(rig, "127.0.0.1", server.Port());
    ASSERT_TRUE(relay);
    const uint16_t port = relay->Port();
    Peer client("127.0.0.1");
    for (const char* asked : {"127.0.0.2", "127.0.0.1"}) {
        const std::string q = Query(0x0102, "src", 1);
        client.SendTo(asked, port, q);
        NetEndpoint up;
        std::string got = server.Receive(&up);
        ASSERT_FALSE(got.empty());
        server.SendTo("127.0.0.1", up.port, Answer(got, 1, "\x0a\0\0\x01"));
        NetEndpoint from;
        ASSERT_FALSE(client.Receive(&from).empty()) << asked;
        EXPECT_EQ(from.address.ToString(), asked);
    }
    // The relay's own server-failure answer too.
    rig.OnEngine([&] { CopyField(rig.proxy_->Doc().Config().dnsServer, std::string()); });
    client.SendTo("127.0.0.3", port, Query(0x0203, "none", 1));
    NetEndpoint from;
    std::string fail = client.Receive(&from);
    ASSERT_GE(fail.size(), 4u);
    EXPECT_EQ(uint8_t(fail[3]), 0x82);
    EXPECT_EQ(from.address.ToString(), "127.0.0.3");
    rig.OnEngine([&] { relay.reset(); });
}

// Queries that come while the access tree is held by an open question wait
// in the socket and go on, in order, once it is free: none is dropped.
TEST(UdpBothFamilies, QueriesWaitWhileTheAccessTreeIsHeld)
{
    Peer server("127.0.0.1");
    EngineRig rig;
    std::unique_ptr<DnsRelay> relay = StartDnsRelay(rig, "127.0.0.1", server.Port());
    ASSERT_TRUE(relay);
    const uint16_t port = relay->Port();
    rig.OnEngine([&] { rig.proxy_->Doc().SetAccessTreeHeld(true); });
    Peer client("127.0.0.1");
    client.SendTo("127.0.0.1", port, Query(0x0001, "first", 1));
    client.SendTo("127.0.0.1", port, Query(0x0002, "second", 1));
    size_t outstanding = 99;
    rig.OnEngine([&] { outstanding = relay->OutstandingQueries(); });
    EXPECT_EQ(outstanding, 0u);
    rig.OnEngine([&] { rig.proxy_->Doc().SetAccessTreeHeld(false); });
    EXPECT_NE(server.Receive().find("first"), std::string::npos);
    EXPECT_NE(server.Receive().find("second"), std::string::npos);
    rig.OnEngine([&] { relay.reset(); });
}

TEST(UdpBothFamilies, ForwardedPortAndMediaRelayReachIpv6Targets)
{
    if (!HaveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    Peer echo("::1", 5000);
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
        f.direction = 0;
        f.rangeFirst = 0x7F000000;
        f.rangeLast = 0x7FFFFFFF;
        CopyField(f.targetHost, std::string("::1"));
        f.targetPort = echo.Port();
    });
    ASSERT_EQ(rig.Port(0), listen);
    Peer a("127.0.0.1");
    a.SendTo("127.0.0.1", listen, "to six");
    NetEndpoint up;
    EXPECT_EQ(echo.Receive(&up), "to six");
    echo.SendTo("::1", up.port, "back");
    EXPECT_EQ(a.Receive(), "back");
    // An IPv6 client matches no forwarding record (their client ranges are IPv4): nothing goes on.
    // Both wait in the one listening socket in order: the target sees the later one first.
    Peer six("::1");
    six.SendTo("::1", listen, "stray");
    a.SendTo("127.0.0.1", listen, "after");
    EXPECT_EQ(echo.Receive(), "after");

    // A media relay whose announced target is an IPv6 server.
    Peer mediaClient("127.0.0.1");
    std::unique_ptr<MediaRelay> relay;
    uint16_t port = 0, upstream = 0;
    rig.OnEngine([&] {
        relay = std::make_unique<MediaRelay>(*rig.proxy_, "", 0);
        ASSERT_TRUE(relay->Open(0));
        relay->SetFixedTarget("::1", echo.Port());
        port = relay->Port();
        upstream = relay->UpstreamPort();
    });
    mediaClient.SendTo("127.0.0.1", port, "media");
    EXPECT_EQ(echo.Receive(&up), "media");
    EXPECT_EQ(up.port, upstream);
    echo.SendTo("::1", upstream, "media back");
    EXPECT_EQ(mediaClient.Receive(), "media back");
    rig.OnEngine([&] { relay.reset(); });
}

TEST(UdpSupport, ServerSettingForms)
{
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {"dns.provider", true, "dns.provider", 53},
        {"10.0.0.53", true, "10.0.0.53", 53},
        {"10.0.0.53:5353", true, "10.0.0.53", 5353},
        {"dns.provider:54", true, "dns.provider", 54},
        {"2001:db8::53", true, "2001:db8::53", 53},
        {"::1", true, "::1", 53},
        {"[2001:db8::53]", true, "2001:db8::53", 53},
        {"[2001:db8::53]:5353", true, "2001:db8::53", 5353},
        {"[::1", false, "", 53},
        {"[::1]5353", false, "", 53},
        {"[::1]:", false, "", 53},
        {"[::1]:70000", false, "", 53},
        {"[10.0.0.1]:53", false, "", 53},
        {"host:0", false, "", 53},
        {"", true, "", 53},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = 53;
        EXPECT_EQ(SplitServerSetting(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

} // namespace
} // namespace vs
