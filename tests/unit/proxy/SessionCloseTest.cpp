// The end of an HTTP client session, phase by phase: what the client must
// still get when it half-closes, pipelines, keeps sending after its last
// request, or asks to close from a server that keeps its connection open.
#include "ProxyFixture.h"
#include "proxy/ServerSocket.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>

namespace vs::test {
namespace {

// One origin connection at a time: each request head is answered with
// Content-Length, in order; then, as the mode says, the connection is
// closed or kept open until the proxy closes it.
class StubOrigin {
public:
    enum class Mode {
        CloseAfter, // closes once it has answered `requests` heads
        KeepOpen, // answers and waits for the proxy's close
        AnswerAfterEof, // answers once the proxy has passed on the client's half-close, when released
        AnswerWhenReleased, // answers when released, then as KeepOpen
    };
    StubOrigin(Mode mode, int requests, size_t bodySize)
        : m_mode(mode)
        , m_requests(requests)
        , m_bodySize(bodySize)
    {
        m_fd = ListenLoopback(&m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~StubOrigin()
    {
        m_stop = true;
        m_release = true;
        shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    // The proxy closed its connection to this origin (read end or reset).
    bool PeerClosed() const { return m_peerClosed; }
    bool SawEof() const { return m_sawEof; }
    void Release() { m_release = true; }
    // The body of answer i: its own letter, so order and completeness show.
    std::string Body(int i) const { return std::string(m_bodySize, char('a' + i % 26)); }
    std::string Answer(int i) const
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_bodySize) + "\r\n\r\n" + Body(i);
    }

private:
    void Run()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0 || m_stop)
            return;
        int c = accept(m_fd, nullptr, nullptr);
        if (c < 0)
            return;
        timeval tv{20, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        int answered = 0;
        char buf[65536];
        while (answered < m_requests) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, size_t(n));
            size_t end;
            while (answered < m_requests && (end = in.find("\r\n\r\n")) != std::string::npos) {
                in.erase(0, end + 4);
                if (m_mode == Mode::AnswerAfterEof) {
                    while (recv(c, buf, sizeof buf, 0) > 0) {
                    }
                    m_sawEof = true;
                    while (!m_release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                while (m_mode == Mode::AnswerWhenReleased && !m_release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!SendAll(c, Answer(answered)))
                    break;
                ++answered;
            }
        }
        if (m_mode == Mode::KeepOpen || m_mode == Mode::AnswerWhenReleased) {
            // Whatever else comes is read; the proxy's close ends the wait.
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf, 0)) > 0 && !m_stop) {
            }
            m_peerClosed = n == 0 || (n < 0 && errno != EAGAIN);
        }
        close(c);
    }

    Mode m_mode;
    int m_requests;
    size_t m_bodySize;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false}, m_release{false}, m_peerClosed{false}, m_sawEof{false};
};

std::string Request(uint16_t origin, const std::string& path, const char* version = "HTTP/1.1",
                    const char* extra = "")
{
    return std::string("GET http://127.0.0.1:") + std::to_string(origin) + path + " " + version +
        "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

size_t SessionsIn(EngineRig& rig, SessionPhase phase)
{
    return rig.SessionsWhere([phase](const RequestSocket& s) { return s.Phase() == phase; });
}

struct HttpRig {
    EngineRig rig;
    HttpRig()
    {
        const uint16_t port = FreePort();
        rig.Start([port](Configuration& c) { SetRecord(c, 0, "http", kProtoHttp, port, 80); });
    }
};

} // namespace

// A client that asked to close gets every answer and then its end; the server
// connection is closed by the proxy once the last answer is through (not at
// the server's FIN), and the session goes without waiting for the client's
// FIN (it never lingers: the client's socket is still open when it is gone).
TEST(SessionClose, AClientThatAskedToCloseGetsEveryAnswerThenItsEnd)
{
    struct Case {
        const char* name;
        StubOrigin::Mode mode;
        int requests;
        const char* version; // of the last request
        const char* extra; // of the last request
    };
    const Case cases[] = {
        {"one request, server keeps its connection", StubOrigin::Mode::KeepOpen, 1, "HTTP/1.1",
         "Connection: close\r\n"},
        {"HTTP/1.0, server keeps its connection", StubOrigin::Mode::KeepOpen, 1, "HTTP/1.0", ""},
        {"pipelined, server keeps its connection", StubOrigin::Mode::KeepOpen, 3, "HTTP/1.1",
         "Proxy-Connection: close\r\n"},
        {"pipelined, server closes after the last", StubOrigin::Mode::CloseAfter, 3, "HTTP/1.1",
         "Connection: close\r\n"},
    };
    HttpRig h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin origin(c.mode, c.requests, 5000);
        std::string requests, expected;
        for (int i = 0; i < c.requests; ++i) {
            const bool last = i + 1 == c.requests;
            requests += Request(origin.Port(), "/" + std::to_string(i), last ? c.version : "HTTP/1.1",
                                last ? c.extra : "");
            expected += origin.Answer(i);
        }
        int fd = ConnectLoopback(h.rig.Port(0), 5);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, requests)); // one write: the requests arrive together
        std::string got;
        EXPECT_TRUE(ReadToEnd(fd, &got)) << "the end comes without the client's close";
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(WaitFor([&] { return h.rig.Sessions() == 0; }, 5000)) << "gone before the client's FIN";
        if (c.mode == StubOrigin::Mode::KeepOpen) {
            EXPECT_TRUE(WaitFor([&] { return origin.PeerClosed(); }, 5000)) << "the proxy closed the server";
        }
        close(fd);
    }
}

// The client keeps sending after its last request while a large answer is
// on its way (it reads slowly, through a small window). Closing on its
// unread bytes would reset the connection and destroy the rest of the
// answer in flight: the session lingers, reading and dropping them, and the
// client gets the whole answer and a clean end.
TEST(SessionClose, UnreadClientBytesNeverCostTheAnswer)
{
    HttpRig h;
    const size_t size = 8 * 1024 * 1024;
    StubOrigin origin(StubOrigin::Mode::KeepOpen, 1, size);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(h.rig.Port(0));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(SendAll(fd, Request(origin.Port(), "/big", "HTTP/1.1", "Connection: close\r\n") + "junk"));
    std::string got;
    char buf[16384];
    bool reset = false;
    size_t nextJunk = 0;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            break;
        if (n < 0) {
            reset = true;
            break;
        }
        got.append(buf, size_t(n));
        if (got.size() >= nextJunk) {
            // More bytes nobody will read, all along the answer.
            send(fd, "x", 1, MSG_NOSIGNAL);
            nextJunk += 256 * 1024;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_FALSE(reset) << "the answer was cut by a reset after " << got.size() << " bytes";
    EXPECT_EQ(got.size(), origin.Answer(0).size());
    EXPECT_TRUE(got == origin.Answer(0)) << "the answer arrives intact";
    EXPECT_EQ(SessionsIn(h.rig, SessionPhase::Lingering), 1u) << "it waits for the client's FIN";
    close(fd);
    EXPECT_TRUE(WaitFor([&] { return h.rig.Sessions() == 0; }, 5000)) << "and goes at it";
}

// The same with a client whose request ended cleanly: its late bytes come
// while the session drains (it reads nothing more then), and wait unread.
TEST(SessionClose, BytesThatArriveWhileDrainingKeepTheLinger)
{
    HttpRig h;
    // More than the kernel takes with the small buffers below, less than the
    // high-water mark above them: the framer sees the end, the rest is queued.
    const size_t size = 256 * 1024;
    StubOrigin origin(StubOrigin::Mode::KeepOpen, 1, size);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(h.rig.Port(0));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(WaitFor([&] { return h.rig.Sessions() == 1; }));
    // The proxy's end of it takes little, so the queue holds the rest.
    h.rig.SessionsWhere([](const RequestSocket& s) {
        int sndbuf = 16 * 1024;
        return setsockopt(s.Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) == 0;
    });
    ASSERT_TRUE(SendAll(fd, Request(origin.Port(), "/big", "HTTP/1.1", "Connection: close\r\n")));
    // The whole answer has passed the framer; the rest waits for the client.
    ASSERT_TRUE(WaitFor([&] { return SessionsIn(h.rig, SessionPhase::Draining) == 1; }, 10000));
    ASSERT_TRUE(SendAll(fd, "late"));
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got)) << "a clean end, not a reset (after " << got.size() << " bytes)";
    EXPECT_TRUE(got == origin.Answer(0)) << "the answer arrives intact";
    EXPECT_EQ(SessionsIn(h.rig, SessionPhase::Lingering), 1u);
    close(fd);
}

// The client sends its request and its FIN at once: the session is
// half-closed, passes the FIN on, and still relays the answer.
TEST(SessionClose, AHalfClosedClientStillGetsItsAnswer)
{
    HttpRig h;
    StubOrigin origin(StubOrigin::Mode::AnswerAfterEof, 1, 100000);
    int fd = ConnectLoopback(h.rig.Port(0), 10);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Request(origin.Port(), "/")));
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(WaitFor([&] { return origin.SawEof(); }, 5000)) << "the client's FIN reached the server";
    EXPECT_EQ(SessionsIn(h.rig, SessionPhase::HalfClosed), 1u);
    origin.Release();
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got));
    EXPECT_EQ(got, origin.Answer(0));
    EXPECT_TRUE(WaitFor([&] { return h.rig.Sessions() == 0; }, 5000));
    close(fd);
}

// A client that sent its last request whole is no longer watched for
// reading: one that resets while the server is still slow to answer is
// found out by the first send of that answer, and its session ends then.
TEST(SessionClose, AClientGoneBeforeItsAnswerEndsTheSessionAtTheAnswer)
{
    HttpRig h;
    StubOrigin origin(StubOrigin::Mode::AnswerWhenReleased, 1, 100000);
    int fd = ConnectLoopback(h.rig.Port(0), 10);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Request(origin.Port(), "/", "HTTP/1.1", "Connection: close\r\n")));
    ASSERT_TRUE(WaitFor([&] { return h.rig.Sessions() == 1; }, 5000));
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd); // a reset
    origin.Release();
    EXPECT_TRUE(WaitFor([&] { return h.rig.Sessions() == 0; }, 5000)) << "the session ends at the answer";
}

// Work deferred for a connection holds its id: once the connection is gone
// the id finds nothing, though a new connection (as often as not at the
// freed address, as when a deferred pass opens the next server connection)
// is live, and the new one's id is a new number.
TEST(ConnectionIds, AStaleIdIsNeverLiveEvenWithANewConnectionAtItsAddress)
{
    HttpRig h;
    h.rig.OnEngine([&] {
        ProxyEngine& engine = *h.rig.proxy_;
        auto* server = new ServerSocket(engine, nullptr, "127.0.0.1", 9, false);
        auto* session = new RequestSocket(engine, 0, uint16_t(kProtoHttp | kProtoTcp));
        const ConnId oldServer = server->Id(), oldSession = session->Id();
        EXPECT_NE(oldServer, oldSession);
        EXPECT_EQ(engine.FindServer(oldServer), server);
        EXPECT_EQ(engine.FindSession(oldSession), session);
        EXPECT_EQ(engine.FindSession(oldServer), nullptr) << "an id names one kind of object";
        delete server;
        delete session;
        auto* nextServer = new ServerSocket(engine, nullptr, "127.0.0.1", 9, false);
        auto* nextSession = new RequestSocket(engine, 0, uint16_t(kProtoHttp | kProtoTcp));
        for (ConnId stale : {oldServer, oldSession}) {
            EXPECT_FALSE(engine.IsLive(stale));
            EXPECT_EQ(engine.FindServer(stale), nullptr);
            EXPECT_EQ(engine.FindSession(stale), nullptr);
        }
        EXPECT_GT(nextServer->Id(), std::max(oldServer, oldSession)) << "ids are never reused";
        EXPECT_TRUE(engine.IsLive(nextServer->Id()));
        EXPECT_EQ(engine.FindSession(nextSession->Id()), nextSession);
        delete nextServer;
        delete nextSession;
    });
}

} // namespace vs::test
