// The accept path: which ports wait for the client's first bytes, and that
// sessions on them behave as before whether those bytes come at once or later.
#include "ProxyFixture.h"
#include "proxy/ListenSocket.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>

using namespace vs;
using namespace vs::test;

namespace {

ProtocolRecord Record(uint16_t bit, const std::string& server = "", uint16_t options = 2)
{
    ProtocolRecord r{};
    r.type = uint16_t(bit | kProtoTcp);
    r.listenPort = 8080;
    r.options = options;
    CopyField(r.serverName, server);
    return r;
}

// The listening socket of this process on port, or -1.
int ListenerFd(uint16_t port)
{
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0)
            continue;
        std::optional<NetEndpoint> end = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
        if (end && end->port == port)
            return fd;
    }
    return -1;
}

int DeferSeconds(int fd)
{
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &v, &len) == 0 ? v : -1;
}

} // namespace

TEST(AcceptPath, OnlyPortsWhereTheClientMustSpeakFirstWaitForIt)
{
    ForwardingRecord none[kForwardingCount]{};
    struct Case {
        ProtocolRecord rec;
        bool waits;
        const char* why;
    } cases[] = {
        {Record(kProtoHttp), true, "http"},
        {Record(kProtoSocks), true, "socks"},
        {Record(kProtoGopher), true, "gopher"},
        {Record(kProtoIrc), true, "irc"},
        {Record(kProtoGeneric), true, "generic"},
        {Record(kProtoTelnet), false, "telnet greets"},
        {Record(kProtoFtp), false, "ftp greets"},
        {Record(kProtoPop3), false, "pop3 greets"},
        {Record(kProtoSmtp), false, "smtp greets"},
        {Record(kProtoNntp), false, "nntp greets"},
        {Record(kProtoRealAudio), false, "real audio answers first"},
        {Record(kProtoGeneric, "irc.example"), false, "a server of its own may greet first"},
        {Record(kProtoHttp, "web.example"), false, "a server of its own"},
        {Record(kProtoHttp, "", 3), false, "a tunnel port"},
        {Record(uint16_t(kProtoReversed)), false, "a reversed port"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListenSocket::ClientSpeaksFirst(c.rec, none), c.waits) << c.why;

    // A forwarding record on the port may send the client to a server that greets.
    ForwardingRecord forwarded[kForwardingCount]{};
    forwarded[7].listenPort = 8080;
    EXPECT_FALSE(ListenSocket::ClientSpeaksFirst(Record(kProtoHttp), forwarded));
    forwarded[7].listenPort = 8081;
    EXPECT_TRUE(ListenSocket::ClientSpeaksFirst(Record(kProtoHttp), forwarded));
}

TEST(AcceptPath, ListenersWaitOrGreetAsTheirProtocolNeeds)
{
    EngineRig rig;
    rig.Start([&](Configuration& c) {
        SetRecord(c, 0, "http", kProtoHttp, FreePort(), 80);
        SetRecord(c, 1, "telnet", kProtoTelnet, FreePort(), 23);
    });
    int http = ListenerFd(rig.Port(0)), telnet = ListenerFd(rig.Port(1));
    ASSERT_GE(http, 0);
    ASSERT_GE(telnet, 0);
    EXPECT_GT(DeferSeconds(http), 0);
    EXPECT_EQ(DeferSeconds(telnet), 0);

    // The Telnet greeting comes without a byte from the client.
    int t = ConnectLoopback(rig.Port(1));
    ASSERT_GE(t, 0);
    pollfd p{t, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "the greeting";
    close(t);
}

TEST(AcceptPath, RequestsAreServedWhetherTheyComeWithTheAcceptOrAfter)
{
    EngineRig rig;
    rig.Start([&](Configuration& c) { SetRecord(c, 0, "http", kProtoHttp, FreePort(), 80); });
    Origin origin(rig.Home(), "accept");
    ASSERT_NE(origin.Port(), 0);
    const std::string request = "GET " + origin.Url("/a.html") + " HTTP/1.0\r\n\r\n";
    const std::string page = "<html><body>page /a.html from accept</body></html>\n";
    // Whole at once (read at the accept), in two pieces (the rest comes once
    // the session waits in the reactor), and whole with the client's end of
    // sending right behind it.
    for (int mode = 0; mode < 3; ++mode) {
        int fd = ConnectLoopback(rig.Port(0));
        ASSERT_GE(fd, 0);
        if (mode == 1) {
            ASSERT_TRUE(SendAll(fd, request.substr(0, 10)));
            ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 1; }));
            // Small answers are not held back for the client's ACKs.
            EXPECT_EQ(rig.SessionsWhere([](const RequestSocket& s) {
                int v = 0;
                socklen_t len = sizeof v;
                getsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
                return v == 1;
            }), 1u);
            ASSERT_TRUE(SendAll(fd, request.substr(10)));
        } else {
            ASSERT_TRUE(SendAll(fd, request));
            if (mode == 2)
                shutdown(fd, SHUT_WR);
        }
        std::string answer;
        EXPECT_TRUE(ReadToEnd(fd, &answer)) << mode;
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << mode << ": " << answer;
        EXPECT_TRUE(answer.size() >= page.size() && answer.compare(answer.size() - page.size(), page.size(), page) == 0)
            << mode << ": " << answer;
        close(fd);
        ASSERT_TRUE(WaitFor([&] { return rig.Sessions() == 0; })) << mode;
    }
}
