// The page cache behind the running HTTP proxy, against an origin that
// answers from a script: answers that end with the server's close or a reset,
// interim answers, pipelined requests, a switch of protocols.
#include "unit/proxy/ProxyFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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
    // After the parts the connection is no longer HTTP: everything the
    // client sends is echoed until it half-closes, then "bye" and the close.
    bool echo = false;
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
    // The head of the latest request for the path, as it arrived.
    std::string LastHead(const std::string& path)
    {
        std::lock_guard lock(m_lock);
        return m_heads[path];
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
                m_heads[path] = head;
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
            if (a.echo) {
                for (;;) {
                    if (!in.empty() && !SendAll(fd, in))
                        return;
                    in.clear();
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n < 0)
                        return;
                    if (n == 0)
                        break;
                    in.assign(buf, size_t(n));
                }
                SendAll(fd, "bye");
                shutdown(fd, SHUT_WR);
                std::this_thread::sleep_for(300ms);
                return;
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
    std::map<std::string, std::string> m_heads;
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

// How a connection to the proxy ended for the client.
enum class End { Close, Reset, Other };

struct Fetched {
    std::string bytes;
    End end = End::Other;
};

// Reads until the proxy ends the connection (or the time limit).
Fetched ReadAll(int fd)
{
    Fetched f;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            f.bytes.append(buf, size_t(n));
            continue;
        }
        f.end = n == 0 ? End::Close : errno == ECONNRESET ? End::Reset : End::Other;
        return f;
    }
}

Fetched Fetch(EngineRig& rig, const std::string& requests, int limitSeconds = 20)
{
    int fd = ConnectLoopback(rig.Port(kHttp), limitSeconds);
    if (fd < 0)
        return {};
    Fetched f;
    if (SendAll(fd, requests))
        f = ReadAll(fd);
    close(fd);
    return f;
}

// Sends the requests on one connection; what came back until the proxy closed
// it, or nullopt when it did not close cleanly within the time limit.
std::optional<std::string> Exchange(EngineRig& rig, const std::string& requests, int limitSeconds = 20)
{
    Fetched f = Fetch(rig, requests, limitSeconds);
    if (f.end != End::Close)
        return std::nullopt;
    return f.bytes;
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
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + big.substr(0, 0x10000)
        + "\r\n10000\r\n" + big.substr(0, 5000);
    const std::string firstChunk = chunked.substr(0, chunked.find("\r\n10000\r\n") + 2);
    // A cut answer ends in a reset, after everything that arrived of it: a
    // close would let the client keep it as whole.
    struct Case {
        const char* what;
        Answer answer;
        std::string expect; // what the client gets before the end
        bool stored;
        End end = End::Close;
    } cases[] = {
        {"until close", {{untilClose}, After::Close}, untilClose, false},
        {"until close, reset", {{untilClose.substr(0, 5000)}, After::Reset}, untilClose.substr(0, 5000), false,
         End::Reset},
        // A coding other than chunked frames the body by the close, whatever the length says.
        {"coding without chunked, with a length",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nmore than four"}, After::Close},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nmore than four", false},
        {"length, then close", {{framed}, After::Close}, framed, true},
        {"length, cut by the close", {{framed.substr(0, 100000)}, After::Close}, framed.substr(0, 100000), false,
         End::Reset},
        {"length, cut by a reset", {{framedHead + big.substr(0, 2000)}, After::Reset}, framedHead + big.substr(0, 2000),
         false, End::Reset},
        {"chunked, cut by the close", {{chunked}, After::Close}, chunked, false, End::Reset},
        {"chunked, framing broken", {{firstChunk, "zz\r\n"}, After::KeepAlive}, firstChunk, false, End::Reset},
        // Nothing of the answer came: the close says the connection ended, not an answer.
        {"head cut by the close", {{"HTTP/1.1 200 OK\r\nContent-Le"}, After::Close}, "", false},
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
        Fetched f = Fetch(rig, Get(origin, path));
        EXPECT_EQ(f.end, c.end);
        if (c.answer.after != After::Reset) {
            EXPECT_EQ(f.bytes.size(), c.expect.size());
            EXPECT_TRUE(f.bytes == c.expect);
        } else { // the origin's reset may drop what it had not sent yet: a part of it, never more
            EXPECT_TRUE(c.expect.compare(0, f.bytes.size(), f.bytes) == 0 && f.bytes.size() <= c.expect.size());
        }
        EXPECT_TRUE(WaitNoSessions(rig));

        Fetched again = Fetch(rig, "GET " + origin.Url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        std::string* got = &again.bytes;
        EXPECT_EQ(again.end, c.end);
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

const std::string kSwitched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

std::string UpgradeRequest(const ScriptedOrigin& o, const std::string& path)
{
    return "GET " + o.Url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Reads exactly n bytes (or what came before the end or the time limit).
std::string ReadN(int fd, size_t n)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, size_t(got));
    }
    return out;
}

// After a 101 the connection is a plain relay both ways: the bytes the
// client sent behind its request come first, nothing that looks like HTTP is
// framed any more, bulk goes through whole, a half-close is passed on, and a
// reset of the server ends the client's connection with a reset.
TEST(CacheProxy, SwitchedProtocolsRelayBothWaysUntilTheEnd)
{
    EngineRig rig;
    rig.Start(CacheOn(FreePort()));
    ScriptedOrigin origin({{"/ws", {{kSwitched}, After::Close, true}}});
    int fd = ConnectLoopback(rig.Port(kHttp));
    ASSERT_GE(fd, 0);
    // A frame pipelined behind the request, then one that reads as a request.
    const std::string early = "\x81\x05hello";
    ASSERT_TRUE(SendAll(fd, UpgradeRequest(origin, "/ws") + early));
    EXPECT_EQ(ReadN(fd, kSwitched.size() + early.size()), kSwitched + early);
    const std::string fake = "GET http://127.0.0.1:1/x HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(SendAll(fd, fake));
    EXPECT_EQ(ReadN(fd, fake.size()), fake);
    const std::string bulk = Body(600000);
    std::thread writer([&] { SendAll(fd, bulk); });
    std::string echoed = ReadN(fd, bulk.size());
    writer.join();
    EXPECT_TRUE(echoed == bulk) << echoed.size();
    shutdown(fd, SHUT_WR);
    Fetched rest = ReadAll(fd);
    close(fd);
    EXPECT_EQ(rest.bytes, "bye");
    EXPECT_EQ(rest.end, End::Close);
    EXPECT_EQ(origin.Requests("/ws"), 1);
    std::string head = origin.LastHead("/ws");
    EXPECT_NE(head.find("\r\nUpgrade: websocket"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: Upgrade"), std::string::npos) << head;
    EXPECT_TRUE(WaitNoSessions(rig));
}

TEST(CacheProxy, SwitchedConnectionCutByTheServerEndsInAReset)
{
    EngineRig rig;
    rig.Start(CacheOn(FreePort()));
    ScriptedOrigin origin({{"/ws", {{kSwitched, "\x81\x03one"}, After::Reset}}});
    Fetched f = Fetch(rig, UpgradeRequest(origin, "/ws"));
    EXPECT_EQ(f.bytes, kSwitched + "\x81\x03one");
    EXPECT_EQ(f.end, End::Reset);
    EXPECT_TRUE(WaitNoSessions(rig));
}

// A server that does not switch: a 101 nobody asked for is no answer, a
// refusal leaves the connection HTTP (or ends it when the client had sent
// more behind its request, which was meant for the new protocol).
TEST(CacheProxy, UpgradeRefusedOrUnaskedForStaysHttp)
{
    const std::string refused = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain";
    EngineRig rig;
    rig.Start(CacheOn(FreePort()));
    ScriptedOrigin origin({{"/unasked", {{kSwitched + "raw"}, After::KeepAlive}},
                           {"/late", {{"", kSwitched}, After::Close, true}},
                           {"/refused", {{refused}, After::KeepAlive}},
                           {"/next", {{refused}, After::KeepAlive}}});

    Fetched f = Fetch(rig, Get(origin, "/unasked"));
    EXPECT_EQ(f.bytes.substr(0, 24), "HTTP/1.1 502 Bad Gateway") << "a 101 to a plain request is no answer";
    EXPECT_EQ(f.bytes.find("raw"), std::string::npos) << f.bytes;
    EXPECT_EQ(f.end, End::Close);

    // Pipelined behind the upgrade request: not framed, never forwarded.
    f = Fetch(rig, UpgradeRequest(origin, "/refused") + Get(origin, "/next"));
    EXPECT_EQ(f.bytes, refused);
    EXPECT_EQ(f.end, End::Close);
    EXPECT_EQ(origin.Requests("/next"), 0);

    // A client that piles up more than 64 KiB before the answer is not waited for.
    f = Fetch(rig, UpgradeRequest(origin, "/late") + Body(100000));
    EXPECT_EQ(f.bytes, "");
    EXPECT_NE(f.end, End::Other);

    // Sent after the refusal: an ordinary next request.
    int fd = ConnectLoopback(rig.Port(kHttp));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, UpgradeRequest(origin, "/refused")));
    EXPECT_EQ(ReadN(fd, refused.size()), refused);
    ASSERT_TRUE(SendAll(fd, "GET " + origin.Url("/next") + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
    f = ReadAll(fd);
    close(fd);
    EXPECT_EQ(f.bytes, refused);
    EXPECT_EQ(origin.Requests("/next"), 1);
    EXPECT_EQ(origin.Requests("/refused"), 2) << "an upgrade request is never answered from the cache";
    EXPECT_TRUE(WaitNoSessions(rig));
}

// Regression: a broken status line or an oversized head closed the client's
// connection without a word; the client gets a 502 when nothing of that
// answer has reached it, and the answers before it stay whole.
TEST(CacheProxy, OriginHeadFaultsGetA502InTheirTurn)
{
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* what;
        std::string answer;
    } cases[] = {
        {"status not numeric", "HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok"},
        {"no status line", "hello there\r\n\r\n"},
        {"256 KiB head", "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(256 * 1024, 'f') + "\r\nContent-Length: 2\r\n\r\nok"},
    };
    EngineRig rig;
    rig.Start(CacheOn(FreePort()));
    std::map<std::string, Answer> script{{"/ok", {{page}, After::KeepAlive}}};
    for (size_t i = 0; i < std::size(cases); ++i)
        script["/bad" + std::to_string(i)] = {{cases[i].answer}, After::KeepAlive};
    ScriptedOrigin origin(script);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string path = "/bad" + std::to_string(i);
        Fetched f = Fetch(rig, Get(origin, path));
        EXPECT_EQ(f.bytes.substr(0, 24), "HTTP/1.1 502 Bad Gateway") << f.bytes.substr(0, 200);
        EXPECT_EQ(f.end, End::Close);
        // Pipelined behind a good answer: that one first, whole.
        f = Fetch(rig, Get(origin, "/ok") + Get(origin, path));
        ASSERT_GE(f.bytes.size(), page.size());
        EXPECT_EQ(f.bytes.substr(0, page.size()), page);
        EXPECT_EQ(f.bytes.substr(page.size(), 24), "HTTP/1.1 502 Bad Gateway");
        EXPECT_EQ(f.end, End::Close);
        EXPECT_EQ(origin.Requests(path), 2) << "nothing of it was stored";
        EXPECT_TRUE(WaitNoSessions(rig));
    }
}

// Regression: bytes an origin sent behind a complete answer, with no request
// of the client waiting, reached the client as the answer to its next request.
TEST(CacheProxy, StrayBytesFromTheOriginAreNeverAnAnswer)
{
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string injected = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nINJECTED";
    const std::string real = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nREAL";
    struct Case {
        const char* what;
        std::vector<std::string> parts;
    } cases[] = {
        {"behind the answer in one write", {page + injected}},
        {"later, on the idle connection", {page, injected}},
        {"an interim answer", {page + "HTTP/1.1 100 Continue\r\n\r\n"}},
    };
    EngineRig rig;
    rig.Start(CacheOn(FreePort()));
    std::map<std::string, Answer> script;
    for (size_t i = 0; i < std::size(cases); ++i) {
        script["/ok" + std::to_string(i)] = {cases[i].parts, After::KeepAlive};
        script["/ok" + std::to_string(i) + "/next"] = {{real}, After::KeepAlive};
    }
    script["/pipelined"] = {{page + injected}, After::KeepAlive};
    ScriptedOrigin origin(script);
    auto servers = [&] {
        size_t n = 0;
        rig.OnEngine([&] { n = rig.proxy_->ServerCount(); });
        return n;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string path = "/ok" + std::to_string(i);
        int fd = ConnectLoopback(rig.Port(kHttp));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, Get(origin, path)));
        EXPECT_EQ(ReadN(fd, page.size()), page);
        // The connection that sent them goes; the client's stays. The first
        // case asks again at once, before it can tell.
        if (i != 0) {
            EXPECT_TRUE(WaitFor([&] { return servers() == 0; })) << "the origin connection is kept";
        }
        char c;
        EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1) << "extra bytes reached the client";
        ASSERT_TRUE(SendAll(fd, "GET " + origin.Url(path + "/next") + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
        Fetched f = ReadAll(fd);
        close(fd);
        EXPECT_EQ(f.bytes, real);
        EXPECT_EQ(f.end, End::Close);
        // A clean client: the stored page is the origin's own answer.
        EXPECT_EQ(Fetch(rig, Get(origin, path + "/next") + "GET " + origin.Url("/end") + " HTTP/1.1\r\nConnection: close\r\n\r\n")
                      .bytes.substr(0, real.size()),
                  real);
        EXPECT_EQ(origin.Requests(path + "/next"), 1);
        EXPECT_TRUE(WaitNoSessions(rig));
    }

    // Pipelined behind a request to another server: that server's answer only.
    ScriptedOrigin other({{"/next", {{real}, After::KeepAlive}}});
    Fetched f = Fetch(rig, Get(origin, "/pipelined") + "GET " + other.Url("/next") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(f.bytes, page + real);
    EXPECT_EQ(f.end, End::Close);
}

} // namespace
} // namespace vs::test
