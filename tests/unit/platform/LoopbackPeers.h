#pragma once
// Loopback listeners of both families for the socket and connector tests.
#include "platform/net/NetAddress.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace vs::testpeers {

inline const NetAddress kLo6 = *NetAddress::Parse("::1");
inline const NetAddress kLo4 = NetAddress::FromV4(0x7F000001);

inline bool HaveIPv6Loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_storage ss;
    socklen_t len = kLo6.ToSockaddr(0, ss);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    close(fd);
    return ok;
}

#define NEED_IPV6()                                                                                                    \
    if (!vs::testpeers::HaveIPv6Loopback())                                                                                         \
    GTEST_SKIP() << "no IPv6 loopback on this machine"

// A listening socket on a loopback address. Silent: its accept queue is
// filled by one connection nobody accepts, so the kernel drops every further
// SYN and a connect to it neither succeeds nor fails.
class Listener {
public:
    Listener(const NetAddress& addr, bool silent, uint16_t port = 0)
    {
        sockaddr_storage ss;
        socklen_t len = addr.ToSockaddr(port, ss);
        m_fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(m_fd, 0) != 0)
            return;
        sockaddr_storage me;
        socklen_t ml = sizeof me;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&me), &ml);
        m_port = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&me), ml)->port;
        if (silent) {
            m_filler = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            addr.ToSockaddr(m_port, ss);
            EXPECT_EQ(connect(m_filler, reinterpret_cast<sockaddr*>(&ss), len), 0);
        }
    }
    ~Listener()
    {
        close(m_fd);
        if (m_filler >= 0)
            close(m_filler);
    }
    // 0 when the port could not be had.
    uint16_t Port() const { return m_port; }
    // A connection waits to be accepted (for a silent one, beside its filler).
    int Pending() const
    {
        int n = 0;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                return n;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return n;
            close(c);
            ++n;
        }
    }

private:
    int m_fd = -1;
    int m_filler = -1;
    uint16_t m_port = 0;
};

// An IPv6 and an IPv4 loopback listener on one port, as one name's two
// addresses are reached.
struct Pair {
    std::unique_ptr<Listener> v6, v4;
    Pair(bool silent6, bool silent4)
    {
        for (int i = 0; i < 20; ++i) {
            v6 = std::make_unique<Listener>(kLo6, silent6);
            v4 = std::make_unique<Listener>(kLo4, silent4, v6->Port());
            if (v4->Port() != 0)
                return;
        }
        ADD_FAILURE() << "no port free on both families";
    }
    uint16_t Port() const { return v6->Port(); }
};

// A port on addr that nobody listens on: connects to it are refused.
inline uint16_t ClosedPort(const NetAddress& addr)
{
    Listener l(addr, false);
    return l.Port();
}

} // namespace vs::testpeers
