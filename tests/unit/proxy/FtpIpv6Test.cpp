// FTP over IPv6 inside the engine: a data listener takes only its one peer,
// compared as an address of either family; and a client on IPv6 (reaching a
// listener of the test's own on ::1) uses EPRT and EPSV through the proxy to
// pyftpdlib on either family.
#include "ProxyFixture.h"

#include "proxy/ListenSocket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>

namespace vs::test {
namespace {

bool HaveV6Loopback()
{
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 lo{};
    lo.sin6_family = AF_INET6;
    lo.sin6_addr = in6addr_loopback;
    bool ok = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
    if (probe >= 0)
        close(probe);
    return ok;
}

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
    if (!HaveV6Loopback())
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

// pyftpdlib serving dir to anonymous users (writable) on host:port, as a child.
class FtpServer {
public:
    FtpServer(const std::string& host, uint16_t port, const std::string& dir)
    {
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string p = std::to_string(port);
            execl("/usr/bin/python3", "python3", "-m", "pyftpdlib", "-i", host.c_str(), "-p", p.c_str(), "-d",
                  dir.c_str(), "-w", static_cast<char*>(nullptr));
            _exit(127);
        }
        sockaddr_storage ss{};
        socklen_t len = NetAddress::Parse(host)->ToSockaddr(port, ss);
        for (int i = 0; i < 200 && !m_up; ++i) {
            int fd = socket(ss.ss_family, SOCK_STREAM, 0);
            m_up = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
            close(fd);
            if (!m_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~FtpServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Up() const { return m_up; }

private:
    pid_t m_pid = -1;
    bool m_up = false;
};

std::string Sha(const std::string& path)
{
    std::string out;
    RunCommand("sha256sum " + path, &out);
    return out.substr(0, 64);
}

// Runs body on a thread of its own in a network namespace made for it, with
// the loopback up and the given addresses on it; the engine's threads and the
// peers it starts live there too. Needs root: false with the reason otherwise.
bool InOwnNetwork(const std::vector<std::string>& addresses, const std::function<void()>& body, std::string* why)
{
    bool ran = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            *why = std::string("no network namespace of its own: ") + std::strerror(errno);
            return;
        }
        std::string cmd = "ip link set lo up";
        for (const std::string& a : addresses)
            cmd += " && ip addr add " + a + " dev lo" + (a.find(':') != std::string::npos ? " nodad" : "");
        std::string out;
        if (RunCommand(cmd + " 2>&1", &out) != 0) {
            *why = "cannot set up the namespace: " + out;
            return;
        }
        if (!HaveV6Loopback()) {
            *why = "no IPv6 loopback";
            return;
        }
        ran = true;
        body();
    });
    t.join();
    return ran;
}

void ClientOnIpv6()
{
    TempDirGuard dir{MakeTempDir()};
    const std::string root = dir.path + "/root";
    std::filesystem::create_directory(root);
    ASSERT_EQ(RunCommand("head -c 3000000 /dev/urandom > " + root + "/file.bin"), 0);
    const std::string want = Sha(root + "/file.bin");

    for (const char* serverHost : {"10.213.79.1", "fd00:213:79::1"}) {
        SCOPED_TRACE(serverHost);
        const uint16_t serverPort = FreePort();
        FtpServer server(serverHost, serverPort, root);
        ASSERT_TRUE(server.Up());
        EngineRig rig;
        rig.Start([&](Configuration& c) {
            SetRecord(c, 0, "ftp", kProtoFtp, 0, serverPort);
            // The IPv6 client is "everyone else" here: outside the intranet.
            c.intranetFirst = 0x0A000000;
            c.intranetLast = 0x0AFFFFFF;
        });
        // The program's own ftp listener on ::1: an IPv6 client.
        std::unique_ptr<ListenSocket> ls;
        uint16_t port = 0;
        rig.OnEngine([&] {
            ls = std::make_unique<ListenSocket>(*rig.proxy_, 0, kProtoFtp);
            if (ls->CreateBothFamilies(0, AsyncSocket::Kind::Stream, AsyncSocket::FD_ACCEPT, "::1") && ls->Listen(5))
                port = ls->LocalEndpoint()->port;
        });
        ASSERT_NE(port, 0);
        // USER anonymous@host, with the host URL-encoded into curl's user name.
        std::string user = std::string("anonymous%40") + serverHost;
        for (size_t at; (at = user.find(':')) != std::string::npos;)
            user.replace(at, 1, "%3A");
        const std::string base = "ftp://" + user + ":x@[::1]:" + std::to_string(port) + "/";
        for (const char* mode : {"--ftp-port -", ""}) {
            SCOPED_TRACE(mode);
            const std::string curl = std::string("curl -6 -s -S --max-time 30 ") + mode + " ";
            const std::string got = dir.path + "/got.bin";
            std::string out;
            ASSERT_EQ(RunCommand(curl + base + "file.bin -o " + got + " 2>&1", &out), 0) << out;
            EXPECT_EQ(Sha(got), want);
            const std::string name = std::string("up") + (*mode ? "a" : "p") + ".bin";
            ASSERT_EQ(RunCommand(curl + "-T " + got + " " + base + name + " 2>&1", &out), 0) << out;
            EXPECT_EQ(Sha(root + "/" + name), want);
        }
        // PASV cannot name our IPv6 side: answered here, nothing asked of the server.
        int fd = ConnectV6Loopback(port);
        ASSERT_GE(fd, 0);
        std::string seen;
        auto reply = [&](const std::string& command) {
            if (!command.empty())
                SendAll(fd, command);
            std::string line;
            char c;
            while (line.find('\n') == std::string::npos && recv(fd, &c, 1, 0) == 1)
                line += c;
            seen += line;
            return line;
        };
        EXPECT_EQ(reply(""), "220 Velmar-Share FTP server ready.\r\n");
        EXPECT_EQ(reply(std::string("USER anonymous@") + serverHost + "\r\n").substr(0, 3), "331");
        EXPECT_EQ(reply("PASS x\r\n").substr(0, 3), "230");
        EXPECT_EQ(reply("PASV\r\n"), "425 Use EPSV on an IPv6 connection.\r\n");
        EXPECT_EQ(reply("EPSV\r\n").substr(0, 4), "229 ") << seen;
        close(fd);
        rig.OnEngine([&] { ls.reset(); });
    }
}

// The servers are on addresses of the gateway that are not loopback ones, so
// the target rule lets the client (not on the loopback as the rule sees it)
// reach them as it would reach a server on the LAN or the Internet.
TEST(FtpIpv6, ClientOnIpv6UsesEprtAndEpsvToServersOfBothFamilies)
{
    std::string why;
    if (!InOwnNetwork({"10.213.79.1/32", "fd00:213:79::1/128"}, [] { ClientOnIpv6(); }, &why))
        GTEST_SKIP() << why;
}

} // namespace
} // namespace vs::test
