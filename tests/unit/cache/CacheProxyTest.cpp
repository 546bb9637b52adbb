// The page cache behind the running HTTP proxy, against an origin that
// answers from a script: answers that end with the server's close or a reset,
// interim answers, pipelined requests.
#include "unit/proxy/ProxyFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace vs::test {
namespace {

using namespace std::chrono_literals;

constexpr int kHttp = 0;

// How the origin leaves a connection after an answer.
enum class After { KeepAlive, Close, Reset };

struct Answer {
    std::vector<std::string> parts; // written with a pause between them
    After after = After::KeepAlive;
};

// A loopback origin: for each request head it reads, the script's answer for
// the path. Counts the requests per path.
class ScriptedOrigin {
public:
    explicit ScriptedOrigin(std::map<std::string, Answer> script) : m_script(std::move(script))
    {
        m_listen = ListenLoopback(&m_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~ScriptedOrigin()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        {
            // Connections the proxy keeps alive end now, not at their time limit.
            std::lock_guard lock(m_lock);
            for (int fd : m_open)
                shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : m_conns)
            t.join();
        close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    int Requests(const std::string& path)
    {
        std::lock_guard lock(m_lock);
        return m_seen[path];
    }

private:
    void AcceptLoop()
    {
        while (!m_stop) {
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            {
                std::lock_guard lock(m_lock);
                m_open.insert(fd);
            }
            m_conns.emplace_back([this, fd] {
                Serve(fd);
                std::lock_guard lock(m_lock);
                m_open.erase(fd);
                close(fd);
            });
        }
    }
    void Serve(int fd)
    {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                in.append(buf, size_t(n));
            }
            std::string head = in.substr(0, end);
            in.erase(0, end + 4);
            size_t sp = head.find(' ');
            std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
            Answer a;
            {
                std::lock_guard lock(m_lock);
                ++m_seen[path];
                auto it = m_script.find(path);
                if (it != m_script.end())
                    a = it->second;
                else
                    a.parts = {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
            }
            for (size_t i = 0; i < a.parts.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(300ms);
                SendAll(fd, a.parts[i]);
            }
            if (a.after == After::KeepAlive && head.find("\r\nConnection: close") == std::string::npos)
                continue;
            if (a.after == After::Reset) {
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            } else {
                // Requests still unread would turn the close into a reset.
                shutdown(fd, SHUT_WR);
                std::this_thread::sleep_for(300ms);
            }
            return;
        }
    }

    std::map<std::string, Answer> m_script;
    std::mutex m_lock;
    std::map<std::string, int> m_seen;
    std::set<int> m_open; // accepted and not yet closed
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_conns; // joined at the end; each ends by its time limit at the latest
};

// The rig starts before the origins: their ports, picked by the system, can
// then not be the free port its listener was given.
EngineRig::Configure CacheOn(uint16_t port)
{
    return [port](Configuration& c) {
        SetRecord(c, kHttp, "http", kProtoHttp, port, 80);
        c.cacheFlags = kCacheUse | kCacheAddNew;
        c.cacheHours = 8;
    };
}

std::string Get(const ScriptedOrigin& o, const std::string& path)
{
    return "GET " + o.Url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Sends the requests on one connection; what came back until the proxy closed
// it, or nullopt when it did not close within the time limit.
std::optional<std::string> Exchange(EngineRig& rig, const std::string& requests, int limitSeconds = 20)
{
    int fd = ConnectLoopback(rig.Port(kHttp), limitSeconds);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    bool closed = SendAll(fd, requests) && ReadToEnd(fd, &out);
    close(fd);
    if (!closed)
        return std::nullopt;
    return out;
}

bool WaitNoSessions(EngineRig& rig)
{
    for (int i = 0; i < 200; ++i) {
        if (rig.Sessions() == 0)
            return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

std::string Body(size_t n)
{
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i)
        b[i] = char('a' + (i * 7) % 26);
    return b;
}

TEST(CacheProxy, AnswerEndingWithTheServersCloseReachesTheClientWholeAndOnlyFramedPagesAreStored)
{
    const std::string big = Body(300000);
    const std::string untilClose = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + big;
    const std::string framed = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
    const std::string framedHead = framed.substr(0, framed.size() - big.size());
    struct Case {
        const char* what;
        Answer answer;
        std::string expect; // what the client gets before the close
        bool stored;
    } cases[] = {
        {"until close", {{untilClose}, After::Close}, untilClose, false},
        {"until close, reset", {{untilClose.substr(0, 5000)}, After::Reset}, {}, false},
        // A coding other than chunked frames the body by the close, whatever the length says.
        {"coding without chunked, with a length",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nmore than four"}, After::Close},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nmore than four", false},
        {"length, then close", {{framed}, After::Close}, framed, true},
        {"length, cut by the close", {{framed.substr(0, 100000)}, After::Close}, framed.substr(0, 100000), false},
        {"length, cut by a reset", {{framedHead + big.substr(0, 2000)}, After::Reset}, {}, false},
    };
    std::map<std::string, Answer> byPath;
    int i = 0;
    for (const Case& c : cases)
        byPath["/p" + std::to_string(i++)] = c.answer;
    EngineRig rig;
    rig.Start(CacheOn(FreePort()));
    ScriptedOrigin origin(byPath);

    i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/p" + std::to_string(i++);
        std::optional<std::string> got = Exchange(rig, Get(origin, path));
        ASSERT_TRUE(got) << "the session did not close";
        if (c.answer.after != After::Reset)
            EXPECT_EQ(*got, c.expect);
        else // what arrived before the reset, never more
            EXPECT_EQ(c.answer.parts[0].substr(0, got->size()), *got);
        EXPECT_TRUE(WaitNoSessions(rig));

        got = Exchange(rig, "GET " + origin.Url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(got);
        EXPECT_EQ(origin.Requests(path), c.stored ? 1 : 2) << "stored: " << c.stored;
        if (c.stored) {
            EXPECT_EQ(got->substr(0, 15), "HTTP/1.1 200 OK");
            ASSERT_GE(got->size(), big.size());
            EXPECT_EQ(got->substr(got->size() - big.size()), big);
        }
    }
}

// Regression: a body read until close never ended for the step, so answers
// after it reached the client appended to that body, and the connection
// stayed open as if the client could tell where it ended.
TEST(CacheProxy, AnswerEndedByTheServersCloseIsTheLastOnItsConnection)
{
    const std::string untilClose = "HTTP/1.0 200 OK\r\n\r\nread me until the close";
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncacheable";
    EngineRig rig;
    rig.Start(CacheOn(FreePort()));
    ScriptedOrigin first({{"/close", {{untilClose}, After::Close}},
                          {"/cached", {{page}, After::KeepAlive}},
                          {"/once", {{page}, After::Close}}});
    ScriptedOrigin second({{"/other", {{page}, After::KeepAlive}}});
    ASSERT_EQ(Exchange(rig, Get(first, "/cached") + "GET " + first.Url("/x") + " HTTP/1.1\r\nConnection: close\r\n\r\n")
                  .value_or("")
                  .substr(0, page.size()),
              page);
    ASSERT_EQ(first.Requests("/cached"), 1);

    struct Case {
        const char* what;
        std::string requests;
        std::string expect;
    } cases[] = {
        {"then another origin", Get(first, "/close") + Get(second, "/other"), untilClose},
        {"then a page from the cache", Get(first, "/close") + Get(first, "/cached"), untilClose},
        {"then the same origin", Get(first, "/close") + Get(first, "/close"), untilClose},
        // The origin closes owing the second answer: the third may not stand in for it.
        {"closed owing an answer", Get(first, "/once") + Get(first, "/lost") + Get(second, "/other"), page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string> got = Exchange(rig, c.requests);
        ASSERT_TRUE(got) << "the session stayed open after an answer only its close can end";
        EXPECT_EQ(*got, c.expect);
        EXPECT_TRUE(WaitNoSessions(rig));
    }
    EXPECT_EQ(first.Requests("/cached"), 1);
}

// Regression: the end of an interim answer (100 Continue) was taken for the
// end of the request's answer, so the next answer in line (here one from the
// cache) overtook the real one.
TEST(CacheProxy, InterimAnswerKeepsTheOrderOfAnswers)
{
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ncached";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
    EngineRig rig;
    rig.Start(CacheOn(FreePort()));
    ScriptedOrigin origin({{"/cached", {{page}, After::KeepAlive}}, {"/slow", {{interim, final}, After::KeepAlive}}});
    std::string close = "GET " + origin.Url("/none") + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(Exchange(rig, Get(origin, "/cached") + close));
    ASSERT_EQ(origin.Requests("/cached"), 1);

    std::optional<std::string> got = Exchange(rig, Get(origin, "/slow") + Get(origin, "/cached") + close);
    ASSERT_TRUE(got);
    EXPECT_EQ(origin.Requests("/cached"), 1) << "answered from the cache";
    size_t a = got->find("100 Continue"), b = got->find("final"), c = got->find("cached");
    ASSERT_NE(a, std::string::npos) << *got;
    ASSERT_NE(b, std::string::npos) << *got;
    ASSERT_NE(c, std::string::npos) << *got;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c) << *got;
}

} // namespace
} // namespace vs::test
