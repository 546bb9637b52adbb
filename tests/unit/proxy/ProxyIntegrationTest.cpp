// The running proxy against real clients (curl, raw sockets, Chromium) and
// real origins (python http.server) on loopback.
#include "ProxyFixture.h"
#include "LoopbackOnly.h"

#include <gtest/gtest.h>

#include "mail/server/MailServers.h"

#include <poll.h>
#include <sys/stat.h>

#include <atomic>

namespace vs::test {
namespace {

// Index of the configuration record these tests fill, and of the listening port that rig.Port()
// reports for it.
constexpr int kHttp = 0;

// The port is captured by value, so the returned function stays usable after this one has
// returned.
EngineRig::Configure HttpOnly(uint16_t port)
{
    return [port](Configuration& c) { SetRecord(c, kHttp, "http", kProtoHttp, port, 80); };
}

// Folds curl's error output into the returned text, so failures and -v traces can be matched like
// page content. The arguments are pasted into the command line as they are, so a caller quotes
// whatever holds blanks, such as 'Cookie: a=b'. There is no -f, so an HTTP error answer like 403
// still gives exit status 0; a nonzero status means that curl itself failed.
std::string Curl(const std::string& args, int* status = nullptr)
{
    std::string out;
    int rc = RunCommand("curl -s -S " + args + " 2>&1", &out);
    if (status)
        *status = rc;
    return out;
}

TEST(ProxyIntegration, GetHeadAndPostReachTheOriginInOriginForm)
{
    EngineRig rig;
    rig.Start(HttpOnly(FreePort()));
    Origin origin(rig.Home(), "o1");
    ASSERT_NE(origin.Port(), 0);
    const std::string proxy = "-x " + rig.ProxyUrl();

    // HTTP/1.0 from the client, so the origin's log shows the rewritten request line.
    EXPECT_EQ(Curl("-0 " + proxy + " " + origin.Url("/")), "<html><body>page / from o1</body></html>\n");
    std::string head = Curl("-I " + proxy + " " + origin.Url("/h"));
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    // The length belongs to the page that a GET of /h would return: 12 bytes of opening tags, 15
    // for "page /h from o1", 14 of closing tags and the newline make 42.
    EXPECT_NE(head.find("Content-Length: 42"), std::string::npos) << head;
    EXPECT_EQ(Curl(proxy + " -d 'hello=world' " + origin.Url("/post")), "echo:hello=world");

    std::string log = origin.Log();
    const std::string host = "127.0.0.1:" + std::to_string(origin.Port());
    // The client sent the absolute URL to the proxy; the origin must see just the path, with its
    // own address and port as the host.
    EXPECT_NE(log.find("GET / HTTP/1.0|" + host), std::string::npos) << log;
    EXPECT_NE(log.find("HEAD /h HTTP/1.1|" + host), std::string::npos) << log;
    EXPECT_NE(log.find("POST /post HTTP/1.1|" + host), std::string::npos) << log;

    // Every request block is audited with its command up to "HTTP/".
    std::string audit = rig.Audit();
    // The record carries the origin's port, not the one the proxy listens on.
    EXPECT_NE(audit.find(",Web,127.0.0.1," + std::to_string(origin.Port()) + ",http,127.0.0.1,GET / "), std::string::npos)
        << audit;
    EXPECT_NE(audit.find("http,127.0.0.1,POST /post "), std::string::npos) << audit;
}

// Regression: a keep-alive client connection that asked for a second host
// got its second request sent to the first host.
TEST(ProxyIntegration, OneConnectionTwoOriginsGetsBothPages)
{
    EngineRig rig;
    rig.Start(HttpOnly(FreePort()));
    Origin a(rig.Home(), "alpha"), b(rig.Home(), "beta");
    ASSERT_NE(a.Port(), 0);
    ASSERT_NE(b.Port(), 0);
    // Going to alpha, beta and alpha again makes one client connection change its origin twice,
    // once back to a host it has used before.
    std::string out = Curl("-v -x " + rig.ProxyUrl() + " " + a.Url("/one") + " " + b.Url("/two") + " " + a.Url("/three"));
    EXPECT_NE(out.find("page /one from alpha"), std::string::npos) << out;
    EXPECT_NE(out.find("page /two from beta"), std::string::npos) << out;
    EXPECT_NE(out.find("page /three from alpha"), std::string::npos) << out;
    // This is curl's own -v message. Without it the page checks would also pass on three separate
    // connections, which would not exercise the change of origin.
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << "one proxy connection\n" << out;
    EXPECT_EQ(a.Log().find("/two"), std::string::npos) << a.Log();
    EXPECT_EQ(b.Log().find("/one"), std::string::npos) << b.Log();
}

// 64 MiB; a sanitizer stage raises it for its own overhead (VS_RESIDENT_LIMIT_MB).
long ResidentLimitKb()
{
    // An unset, non-numeric, zero or negative value falls back to 64. The result is in KiB to
    // match ResidentKb(): 64 gives 65536, and a setting of 256 gives 262144.
    const char* mb = std::getenv("VS_RESIDENT_LIMIT_MB");
    return (mb && std::atol(mb) > 0 ? std::atol(mb) : 64) * 1024;
}

TEST(ProxyIntegration, BulkDownloadArrivesIntactWithBoundedMemory)
{
    // With the cache on, server data is copied through the process (the cache
    // sees every block); with it off, plain relays are spliced.
    struct Case {
        const char* name;
        bool cache;
        int megabytes;
    };
    // Both sizes are well above the default limit of 64 MiB, so a proxy that held the whole body
    // in memory would fail the resident checks.
    const Case cases[] = {{"spliced relay", false, 1024}, {"copied through the cache step", true, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        uint16_t port = FreePort();
        bool cache = c.cache;
        rig.Start([port, cache](Configuration& cfg) {
            SetRecord(cfg, kHttp, "http", kProtoHttp, port, 80);
            cfg.cacheFlags = cache ? uint16_t(kCacheUse | kCacheAddNew) : uint16_t(0);
        });
        Origin origin(rig.Home(), "bulk");
        ASSERT_NE(origin.Port(), 0);
        const std::string url = origin.Url("/big?" + std::to_string(c.megabytes));

        // A slow reader first: the proxy must not buffer what the client does not take.
        int fd = ConnectLoopback(rig.Port(kHttp));
        ASSERT_GE(fd, 0);
        int small = 4096;
        // A small receive buffer on the test's side makes unread data back up into the proxy soon,
        // instead of collecting in this socket.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(SendAll(fd, "GET " + url + " HTTP/1.0\r\n\r\n"));
        long peakKb = 0;
        size_t got = 0;
        char buf[4096];
        // Takes at most 60 x 4096 bytes = 240 KiB over about three seconds, a tiny part of the
        // body, so nearly all of it is held back while memory is sampled.
        for (int i = 0; i < 60; ++i) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got += size_t(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            peakKb = std::max(peakKb, ResidentKb());
        }
        // The body is abandoned here, far from its end. The downloads below use connections of
        // their own.
        close(fd);
        EXPECT_GT(got, 0u);
        EXPECT_LT(peakKb, ResidentLimitKb()) << "resident memory while the client reads slowly";

        std::string direct, proxied;
        // The shell returns the status of sha256sum, the last command in the pipe, so 0 does not
        // prove that curl succeeded. Two failed downloads would give equal digests, which is why
        // the value is also checked for being "not empty".
        ASSERT_EQ(RunCommand("sh -c 'curl -s " + url + " | sha256sum'", &direct, 300), 0);
        ASSERT_EQ(RunCommand("sh -c 'curl -s -x " + rig.ProxyUrl() + " " + url + " | sha256sum'", &proxied, 300), 0);
        // sha256sum prints 64 hex digits and then a file name column; the digits alone are
        // compared.
        EXPECT_EQ(direct.substr(0, 64), proxied.substr(0, 64));
        EXPECT_NE(direct.substr(0, 64), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") << "not empty";
        EXPECT_LT(ResidentKb(), ResidentLimitKb());
    }
}

TEST(ProxyIntegration, ChromiumLoadsAPageWithImages)
{
    const char* chromium = "/usr/bin/chromium";
    if (access(chromium, X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed";
    bool inner = false;
    // Just the run in which inner comes back true goes on to start the rig and the browser; the
    // other one ends here.
    vs::test::RerunWithLoopbackOnly(inner);
    if (!inner)
        return;
    EngineRig rig;
    rig.Start(HttpOnly(FreePort()));
    Origin origin(rig.Home(), "gallery");
    ASSERT_NE(origin.Port(), 0);
    std::string profile = rig.Home() + "/chromium-profile";
    mkdir(profile.c_str(), 0700);
    // Chromium bypasses a proxy for loopback addresses by default; the '<-loopback>' entry removes
    // that rule, without which the page would be fetched directly and the audit would stay empty.
    // Chromium refuses to run as root with its sandbox on, hence the extra switch for that user.
    // The profile lies under the rig's home, apart from any the user has.
    std::string cmd = std::string(chromium) +
                      " --headless --disable-gpu --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --user-data-dir=" +
                      profile + " --proxy-server=" + rig.ProxyUrl() + " --proxy-bypass-list='<-loopback>'" +
                      (geteuid() == 0 ? " --no-sandbox" : "") + " --dump-dom " + origin.Url("/gallery.html") +
                      " 2>/dev/null";
    std::string dom;
    // The exit status is not looked at: the dumped page, the origin's log and the audit decide the
    // result.
    RunCommand(cmd, &dom, 90);
    EXPECT_NE(dom.find("<h1>gallery</h1>"), std::string::npos) << dom;
    std::string log = origin.Log();
    std::string audit = rig.Audit();
    // Each of the eight images has to show up twice: in the origin's log, so it was really
    // fetched, and in the audit, so the fetch went through the proxy.
    for (int i = 0; i < 8; ++i) {
        std::string line = "GET /img/" + std::to_string(i) + ".png";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_NE(audit.find(",http,127.0.0.1," + line), std::string::npos) << "through the proxy\n" << audit;
    }
}

TEST(ProxyIntegration, ClientOutsideTheTreeIsRefusedWithStopRecord)
{
    EngineRig rig(DocKind::Refusing);
    uint16_t port = FreePort();
    rig.Start(HttpOnly(port));
    Origin origin(rig.Home(), "o");
    int status = 0;
    std::string out = Curl("-i -x " + rig.ProxyUrl() + " " + origin.Url("/"), &status);
    // Told why, in one line, and the connection closes.
    EXPECT_EQ(status, 0) << out;
    // rfind with position 0 can match at the very start only, so this asks whether the output
    // begins with the status line. The -i switch puts the response head in front of the body.
    EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("page"), std::string::npos) << out;
    // The refusal is recorded with the proxy's listening port, since no origin had a part in it.
    EXPECT_NE(rig.Audit().find("Stop,127.0.0.1," + std::to_string(port) + ",http, ,SECURITY: Unknow user or without rights"),
              std::string::npos)
        << rig.Audit();
    // An empty log shows that the refused request did not reach the origin, not merely that its
    // answer was withheld.
    EXPECT_EQ(origin.Log(), "");
}

TEST(ProxyIntegration, LoopRuleWritesItsRecordAndCloses)
{
    EngineRig rig;
    uint16_t port = FreePort();
    rig.Start(HttpOnly(port));
    int status = 0;
    // The URL names the proxy's own listening port, so forwarding the request would make the proxy
    // connect to itself.
    std::string out = Curl("-i -x " + rig.ProxyUrl() + " http://127.0.0.1:" + std::to_string(port) + "/", &status);
    // Told why, once.
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out;
    const std::string record =
        "Stop,127.0.0.1," + std::to_string(port) + ",http, ,SECURITY: Loop on network card broken";
    const size_t at = rig.Audit().find(record);
    EXPECT_NE(at, std::string::npos) << rig.Audit();
    // Searching on from one past the first match proves that there is no second record. If the
    // first search found nothing, npos + 1 wraps to 0 and the whole text is searched again, which
    // does no harm.
    EXPECT_EQ(rig.Audit().find(record, at + 1), std::string::npos) << rig.Audit();
}

TEST(ProxyIntegration, ActiveClientsShowInPaneOne)
{
    EngineRig rig;
    rig.Start(HttpOnly(FreePort()));
    // Both connections come from the same address, so they are two sessions but count as one
    // client.
    int a = ConnectLoopback(rig.Port(kHttp));
    int b = ConnectLoopback(rig.Port(kHttp));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Polls for at most 100 x 20 ms = 2 s. Connecting succeeds as soon as the kernel completes the
    // handshake, which can be before the engine has made a session of it.
    for (int i = 0; i < 100 && rig.Sessions() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.Pane(1), "Active clients: 1") << "one client, two sessions";
    // The text is made only when the count changes, but a pane someone else
    // wrote to gets it back at the next accept, though the count is the same.
    rig.OnEngine([&] { rig.Frame().Panes().SetText(1, "something else"); });
    // This third connection leaves the client count at 1, so the pane is restored by the accept
    // and not by a change of the count.
    int c = ConnectLoopback(rig.Port(kHttp));
    ASSERT_GE(c, 0);
    for (int i = 0; i < 100 && rig.Sessions() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.Pane(1), "Active clients: 1");
    close(c);
    // With c and a closed, b is the one session left, and it has to keep the client counted.
    close(a);
    for (int i = 0; i < 100 && rig.Sessions() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.Pane(1), "Active clients: 1") << "its other session is still on";
    close(b);
    for (int i = 0; i < 100 && rig.Sessions() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The comparison is exact, so the three trailing blanks are part of the expected text.
    EXPECT_EQ(rig.Pane(1), "No user logged   ");
}

// Deferred work runs after the iteration that deferred it, in the order it
// was given, work deferred by it included; nothing runs twice when the next
// batch reuses the list.
TEST(ProxyIntegration, DeferredWorkRunsOnceInOrderAfterTheIteration)
{
    EngineRig rig;
    rig.Start(HttpOnly(FreePort()));
    std::vector<std::string> order;
    rig.OnEngine([&] {
        ProxyEngine& e = *rig.proxy_;
        e.Defer([&] {
            order.push_back("first");
            e.Defer([&] { order.push_back("deferred by first"); });
        });
        e.Defer([&] { order.push_back("second"); });
        // Pushed after both Defer calls, yet expected first in the result: Defer must queue its
        // work and not run it on the spot.
        order.push_back("handler");
    });
    rig.OnEngine([&] { rig.proxy_->Defer([&] { order.push_back("next batch"); }); });
    // Deferred work runs after the iteration that queued it, so the call before this one may
    // return before "next batch" has run. One more round through the engine makes sure it has
    // before the list is read.
    rig.OnEngine([] {});
    // "deferred by first" comes after "second" because work queued during a batch goes to the end
    // of it, not directly behind the work that queued it.
    EXPECT_EQ(order, (std::vector<std::string>{"handler", "first", "second", "deferred by first", "next batch"}));
}

// Connection ids are never reused, though the table entry of a connection
// that went is recycled for the next: the old id finds nothing, the new one
// its own session.
TEST(ProxyIntegration, AnEndedSessionsIdFindsNothingAfterItsEntryIsReused)
{
    EngineRig rig;
    rig.Start(HttpOnly(FreePort()));
    // Copies the ids out while on the engine, so the session table is not walked here while the
    // engine changes it.
    auto idsNow = [&] {
        std::vector<ConnId> ids;
        rig.OnEngine([&] {
            for (const auto& [id, s] : rig.proxy_->Sessions())
                ids.push_back(id);
        });
        return ids;
    };
    std::vector<ConnId> gone;
    // Later rounds test more old ids: none in the first, one in the second, two in the third.
    for (int round = 0; round < 3; ++round) {
        int fd = ConnectLoopback(rig.Port(kHttp));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, "GET ", 4, 0), 4); // a head begun: the session waits for the rest
        for (int i = 0; i < 100 && rig.Sessions() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<ConnId> live = idsNow();
        ASSERT_EQ(live.size(), 1u);
        const ConnId id = live[0];
        // The lookups run on the engine as well, while the client is still connected, so the
        // current id must be found and each older one must not.
        rig.OnEngine([&] {
            EXPECT_NE(rig.proxy_->FindSession(id), nullptr);
            EXPECT_TRUE(rig.proxy_->IsLive(id));
            for (ConnId old : gone) {
                EXPECT_NE(old, id) << "an id came back";
                EXPECT_EQ(rig.proxy_->FindSession(old), nullptr) << old;
                EXPECT_FALSE(rig.proxy_->IsLive(old)) << old;
            }
        });
        close(fd);
        for (int i = 0; i < 100 && rig.Sessions() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The table has to be empty before the next round: that frees the entry for reuse, and the
        // check for exactly one live id depends on it.
        ASSERT_EQ(rig.Sessions(), 0u);
        gone.push_back(id);
    }
}

TEST(ProxyIntegration, ListenerErrorsAreReported)
{
    EngineRig rig;
    uint16_t port = FreePort();
    rig.Start([port](Configuration& c) {
        SetRecord(c, 0, "http", kProtoHttp, port, 80);
        SetRecord(c, 1, "gopher", kProtoGopher, port, 70); // the same port twice
        SetRecord(c, 2, "irc", kProtoIrc, 0, 6667); // unused record
    });
    auto shown = rig.notifier.Messages();
    // Exactly one message: the second record fails because the first already holds the port, and
    // the unused record with port 0 is passed over silently.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Port " + std::to_string(port) +
                                 " already in use. Please check if there is another TCP/IP program in memory.");
    // The failed record does not disturb the first one, which keeps listening; a record without a
    // listener reports port 0.
    EXPECT_NE(rig.Port(0), 0);
    EXPECT_EQ(rig.Port(1), 0);
    EXPECT_EQ(rig.Port(2), 0);
}

// A listening socket whose accept queue is full: connects to it hang until
// the test drains it (after 10 s), like a server that accepts that late.
class LateServer {
public:
    // The port is left at 0 for bind, so the kernel picks a free one, and getsockname reads it
    // back. The fillers need that address too, so this has to come before they connect.
    LateServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // A backlog of 0 asks for the shortest accept queue, which the four connections below are
        // enough to fill.
        listen(m_fd, 0);
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        // Fill the queue; later SYNs are dropped.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because a connect to a full queue would otherwise hang the
            // constructor. The sockets stay open in m_fillers to keep their places in the queue.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            m_fillers.push_back(c);
        }
        // Gives the handshakes time to settle, so the queue is full before a test connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Accepts late, as such a server does, and reports whether any accepted
    // connection brought data.
    bool AcceptLateAndLookForData()
    {
        for (int c : m_fillers)
            close(c);
        // Emptied so that the destructor does not close the same descriptors a second time; by
        // then the numbers could belong to other files.
        m_fillers.clear();
        bool data = false;
        // Twenty waits of 100 ms: about two seconds when nothing arrives, longer when accepted
        // connections are examined.
        for (int i = 0; i < 20; ++i) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            pollfd q{c, POLLIN, 0};
            char b[64];
            // A closed connection also makes poll report readable, but recv then returns 0. Only
            // real bytes count as data, so the closed fillers do not.
            if (poll(&q, 1, 200) > 0 && recv(c, b, sizeof b, MSG_DONTWAIT) > 0)
                data = true;
            close(c);
        }
        return data;
    }
    ~LateServer()
    {
        for (int c : m_fillers)
            close(c);
        close(m_fd);
    }
    uint16_t port = 0;

private:
    int m_fd;
    std::vector<int> m_fillers;
};

TEST(ProxyIntegration, ServerThatAcceptsTooLateClosesTheSession)
{
    EngineRig rig;
    LateServer late;
    uint16_t port = FreePort();
    uint16_t httpPort = FreePort();
    rig.Start([&](Configuration& c) {
        // Two ways to the same server: this record has it as a fixed target, while the HTTP client
        // names it in its request.
        SetRecord(c, 0, "generic", kProtoGeneric, port, late.port, "127.0.0.1");
        SetRecord(c, 1, "http", kProtoHttp, httpPort, 80);
    });
    int fd = ConnectLoopback(rig.Port(0), 20);
    ASSERT_GE(fd, 0);
    // An HTTP client of the same server is told it came too late.
    int http = ConnectLoopback(rig.Port(1), 20);
    ASSERT_GE(http, 0);
    auto start = std::chrono::steady_clock::now();
    SendAll(fd, "hello\r\n");
    SendAll(http, "GET http://127.0.0.1:" + std::to_string(late.port) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    // Both sessions must be ended by the proxy, as the server accepts nothing during this time.
    EXPECT_TRUE(ReadToEnd(fd, &got)) << "closed, not timed out";
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    // The generic relay has no protocol in which to report a failure, so its client sees a bare
    // close, where the HTTP client gets a 504.
    EXPECT_EQ(got, "");
    std::string answer;
    EXPECT_TRUE(ReadToEnd(http, &answer));
    close(http);
    EXPECT_EQ(answer.rfind("HTTP/1.1 504 Gateway Timeout\r\n", 0), 0u) << answer;
    EXPECT_GE(seconds, 5.0);
    EXPECT_LE(seconds, 10.5);
    // Waits until 10.5 s after the start, so the server accepts only once the proxy has given up:
    // if the close came after 8 s, this sleeps 2.5 s. The max keeps the time from going negative,
    // since a failed EXPECT_LE does not stop the test.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 10.5 - seconds)));
    EXPECT_FALSE(late.AcceptLateAndLookForData()) << "the late server never gets the client's data";
}

// A one-connection stub server on a thread: reads what the client sends and answers.
class StubServer {
public:
    enum class Mode {
        ReplyAfterEof, // read until the client stops sending, then send the reply and close
        ReplyAndCloseFirst, // send the reply at once, close, then nothing more
        SlowReplyAfterEof, // as ReplyAfterEof, reading 16 KiB a millisecond
        ResetAfterMiB, // read 1 MiB, then reset the connection
    };
    // The socket is listening before the constructor returns, so a client may connect at once,
    // even if the thread has not run yet. The thread starts last because Serve uses the descriptor
    // set just before.
    StubServer(Mode mode, std::string reply)
        : m_mode(mode)
        , m_reply(std::move(reply))
    {
        m_fd = ListenLoopback(&port, 4);
        m_thread = std::thread([this] { Serve(); });
    }
    ~StubServer()
    {
        // Wakes a Serve that is still waiting for its client, so the join below need not sit out
        // the 20 s poll.
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        if (m_thread.joinable())
            m_thread.join();
    }
    // Waits for Serve to finish before reading m_received, which is why the string needs no lock.
    // It blocks until the connection is over, so the client side must have ended its sending
    // first. A second call returns the same bytes.
    std::string Received()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }
    uint16_t port = 0;

private:
    void Serve()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return;
        int c = accept(m_fd, nullptr, nullptr);
        if (c < 0)
            return;
        // Bounds each receive to 20 s, so a relay that loses the end of the stream makes the test
        // fail instead of hanging it.
        timeval tv{20, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (m_mode == Mode::ReplyAfterEof) {
            ReadToEnd(c, &m_received);
            SendAll(c, m_reply);
        } else if (m_mode == Mode::SlowReplyAfterEof || m_mode == Mode::ResetAfterMiB) {
            char buf[16384];
            ssize_t n;
            // At most 16 KiB is taken per round, with a 1 ms pause after it. An upload of 8 MiB +
            // 4099 bytes needs at least 513 rounds, more than half a second, so data backs up in
            // the relay.
            while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
                m_received.append(buf, size_t(n));
                if (m_mode == Mode::ResetAfterMiB && m_received.size() >= 1024 * 1024) {
                    // Lingering with a timeout of 0 makes the close below send a reset instead of
                    // an orderly end.
                    linger l{1, 0};
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (m_mode == Mode::SlowReplyAfterEof)
                SendAll(c, m_reply);
        } else {
            SendAll(c, m_reply);
            // Ends only the sending side and goes on reading. Closing with unread input would
            // reset the connection and could destroy the reply on its way.
            shutdown(c, SHUT_WR);
            ReadToEnd(c, &m_received);
        }
        close(c);
    }
    Mode m_mode;
    std::string m_reply;
    std::string m_received;
    int m_fd;
    std::thread m_thread;
};

// Text in which lost, repeated or swapped blocks show. Bytes step by 7 modulo 61, and i / 4096
// adds one more step per block: byte 0 is seed + 0, byte 1 is seed + 7, and byte 4096 is seed + 3,
// as (28672 + 1) % 61 = 3. Neighbouring 4 KiB blocks therefore differ.
std::string Pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + (i * 7 + i / 4096) % 61);
    return s;
}

TEST(ProxyIntegration, FixedTargetRelaysBothWaysWhoeverClosesFirst)
{
    // The odd 17 and 5 bytes leave a partial last block in each direction, and the different seeds
    // keep the two streams from being mistaken for each other.
    const std::string up = Pattern(3 * 1024 * 1024 + 17, 'a');
    const std::string down = Pattern(2 * 1024 * 1024 + 5, 'A');
    struct Case {
        const char* name;
        StubServer::Mode mode;
        bool viaForwarding; // the target from a forwarding record, else the record's server name
    };
    const Case cases[] = {
        {"client closes first", StubServer::Mode::ReplyAfterEof, false},
        {"server closes first", StubServer::Mode::ReplyAndCloseFirst, false},
        {"forwarding record, client first", StubServer::Mode::ReplyAfterEof, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubServer server(c.mode, down);
        EngineRig rig;
        uint16_t port = FreePort();
        rig.Start([&](Configuration& cfg) {
            if (c.viaForwarding) {
                // Neither a server name nor a server port is given here, so the target can come
                // from the forwarding record alone, which is tied to this listener by listenPort.
                SetRecord(cfg, 0, "generic", kProtoGeneric, port, 0);
                ForwardingRecord& f = cfg.forwarding[0];
                f.listenPort = port;
                f.socketType = kProtoTcp;
                f.direction = 0; // clients outside the intranet
                f.rangeFirst = 0x7f000000;
                f.rangeLast = 0x7fffffff;
                CopyField(f.targetHost, std::string("127.0.0.1"));
                f.targetPort = server.port;
            } else {
                SetRecord(cfg, 0, "generic", kProtoGeneric, port, server.port, "127.0.0.1");
            }
        });
        int fd = ConnectLoopback(rig.Port(0));
        ASSERT_GE(fd, 0);
        std::string got;
        // Reads while the main thread sends. Both directions carry megabytes, and without a reader
        // they could fill the buffers and block each other. The string is looked at only after the
        // join.
        std::thread reader([&] { ReadToEnd(fd, &got); });
        EXPECT_TRUE(SendAll(fd, up));
        // A half-close: the server in ReplyAfterEof mode waits for this end before it answers,
        // while the client can still receive.
        shutdown(fd, SHUT_WR);
        reader.join();
        close(fd);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of
        // text.
        EXPECT_TRUE(got == down) << "client got " << got.size() << " of " << down.size();
        std::string received = server.Received();
        // When the server closes first, only the download is compared; how much of the upload
        // reached it is left open.
        if (c.mode == StubServer::Mode::ReplyAfterEof) {
            EXPECT_TRUE(received == up) << "server got " << received.size() << " of " << up.size();
        }
    }
}

// The SOCKS 5 handshake without authentication, up to the reply to a connect to 127.0.0.1:port.
bool Socks5Connect(int fd, uint16_t port)
{
    unsigned char r[10];
    // Offers a single method, no authentication, and requires the server to pick it. The length is
    // given explicitly because the bytes include a zero, which would otherwise end the string
    // early.
    if (!SendAll(fd, std::string("\x05\x01\x00", 3)) || recv(fd, r, 2, MSG_WAITALL) != 2 || r[0] != 5 || r[1] != 0)
        return false;
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // The port goes out high byte first: 8080, which is 0x1f90, is sent as 1f 90.
    req += char(port >> 8);
    req += char(port & 0xff);
    // The reply is 10 bytes long when it carries an IPv4 address. Reading exactly that many leaves
    // whatever the target sends next for the caller.
    return SendAll(fd, req) && recv(fd, r, 10, MSG_WAITALL) == 10 && r[0] == 5 && r[1] == 0;
}

// Pipes open in this process (the proxy splices through pipes).
size_t OpenPipes()
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The engine may close a descriptor between the listing and this read. With the error code
        // the call then yields an empty path, which does not match, instead of throwing.
        if (std::filesystem::read_symlink(e.path(), ec).string().rfind("pipe:", 0) == 0)
            ++n;
    }
    return n;
}

// Uploads through relays that pass the client's bytes on unseen: spliced
// for clients without an audit of the protocol, copied block by block for
// audited ones. Either way the server gets every byte in order however
// slowly it reads, the client's half-close reaches it only after the last
// byte, and the reply still comes back; a server that resets mid-upload
// ends the session.
TEST(ProxyIntegration, RelayedUploadsArriveWholeWithASlowServerAndAHalfClose)
{
    const std::string up = Pattern(8 * 1024 * 1024 + 4099, 'a');
    const std::string down = "stored\r\n";
    enum class Port { Socks, Fixed, Connect };
    struct Case {
        const char* name;
        StubServer::Mode mode;
        Port port;
        bool audited; // every block may become an audit record: no splice
    };
    const Case cases[] = {
        {"socks, slow server", StubServer::Mode::SlowReplyAfterEof, Port::Socks, false},
        {"socks, fast server", StubServer::Mode::ReplyAfterEof, Port::Socks, false},
        {"socks audited, slow server", StubServer::Mode::SlowReplyAfterEof, Port::Socks, true},
        {"fixed target, slow server", StubServer::Mode::SlowReplyAfterEof, Port::Fixed, false},
        {"connect, slow server", StubServer::Mode::SlowReplyAfterEof, Port::Connect, false},
        {"socks, server resets", StubServer::Mode::ResetAfterMiB, Port::Socks, false},
        {"fixed target, server resets", StubServer::Mode::ResetAfterMiB, Port::Fixed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubServer server(c.mode, down);
        // The kind of document decides the path through the relay: Unaudited permits splicing,
        // while Plain has the blocks copied.
        EngineRig rig(c.audited ? DocKind::Plain : DocKind::Unaudited);
        uint16_t port = FreePort();
        rig.Start([&](Configuration& cfg) {
            if (c.port == Port::Socks) {
                SetRecord(cfg, 0, "socks", kProtoSocks, port, 0);
            } else if (c.port == Port::Fixed) {
                SetRecord(cfg, 0, "generic", kProtoGeneric, port, server.port, "127.0.0.1");
            } else {
                SetRecord(cfg, 0, "http", kProtoHttp, port, 80);
                // The stub's port is picked at run time, so it has to be entered as a CONNECT port
                // here.
                CopyField(cfg.connectPorts, std::to_string(server.port));
            }
        });
        // Counted after the start and before the connection, so pipes that already exist do not
        // pass for those of the session.
        const size_t pipesBefore = OpenPipes();
        // Through 127.0.0.2: SOCKS takes no target at the address the client reached it on.
        int fd = ConnectLoopback(rig.Port(0), 20, 0x7f000002);
        ASSERT_GE(fd, 0);
        if (c.port == Port::Socks) {
            ASSERT_TRUE(Socks5Connect(fd, server.port)) << rig.Audit();
        } else if (c.port == Port::Connect) {
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            // Receives exactly the length of the expected head, so bytes that follow it would stay
            // in the socket for the reader thread.
            std::string head(ok.size(), '\0');
            ASSERT_TRUE(SendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(server.port) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_EQ(recv(fd, head.data(), head.size(), MSG_WAITALL), ssize_t(head.size()));
            ASSERT_EQ(head, ok);
        }
        std::string got;
        bool ended = false;
        std::thread reader([&] { ended = ReadToEnd(fd, &got); });
        // Kept and not asserted at once, since a server that resets may make the sending fail,
        // which is right in that case.
        bool sent = SendAll(fd, up);
        if (c.mode == StubServer::Mode::SlowReplyAfterEof) {
            // The server has not had the end yet: the session and its pipe are still there.
            EXPECT_EQ(OpenPipes() > pipesBefore, !c.audited) << "spliced only where nothing is audited";
        }
        shutdown(fd, SHUT_WR);
        reader.join();
        close(fd);
        std::string received = server.Received();
        if (c.mode == StubServer::Mode::ResetAfterMiB) {
            // A reset can show up as a failed send, as a failed read or as a missing reply,
            // depending on timing, so it is enough that one of the three went wrong.
            EXPECT_FALSE(sent && ended && got == down) << "the reset reached the client";
            // Compares what arrived with an equally long start of the upload, so a gap or a swap
            // before the reset is caught while the missing rest is accepted.
            EXPECT_EQ(received.compare(0, received.size(), up, 0, received.size()), 0) << "in order up to the reset";
        } else {
            EXPECT_TRUE(sent);
            EXPECT_TRUE(ended) << "closed, not timed out";
            EXPECT_EQ(got, down) << "the reply after the half-close";
            EXPECT_TRUE(received == up) << "server got " << received.size() << " of " << up.size();
        }
        EXPECT_TRUE(WaitFor([&] { return rig.Sessions() == 0; })) << "the session is gone";
    }
}

TEST(ProxyIntegration, LocalMailClientsGoToTheSystemsSmtpServer)
{
    EngineRig rig(DocKind::LocalMail);
    uint16_t port = FreePort();
    rig.Start([port](Configuration& c) { SetRecord(c, 4, "smtp", kProtoSmtp, port, 25); });
    bool ready = false;
    // Started on the engine, as it is stopped at the end; the result is carried out through ready.
    rig.OnEngine([&] { ready = SMTPServerInit(); });
    ASSERT_TRUE(ready) << "the SMTP server did not start";
    int fd = ConnectLoopback(port, 10);
    ASSERT_GE(fd, 0);
    char buf[512];
    // The client has sent nothing so far, so any bytes here are a greeting that the server
    // volunteered.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    ASSERT_GT(n, 0) << "the local server greets; the relay alone would stay silent";
    EXPECT_EQ(std::string(buf, 4), "220 ");
    rig.OnEngine([&] { SMTPServerTerminate(); });
}

EngineRig::Configure WithCache(uint16_t port)
{
    return [port](Configuration& c) {
        SetRecord(c, kHttp, "http", kProtoHttp, port, 80);
        c.cacheFlags = kCacheUse | kCacheAddNew;
        c.cacheHours = 8;
    };
}

TEST(ProxyIntegration, CacheAnswersFromDiskAndSurvivesARestart)
{
    std::string home = MakeTempDir();
    // Declared before both rigs and therefore destroyed after them, so the directory still exists
    // while each rig shuts down and the second can read what the first left.
    TempDirGuard removeHome{home};
    uint16_t port = FreePort();
    std::string url;
    std::string firstBody;
    {
        // The block ends the first rig's life before the second one starts, which has the index
        // written and frees the port they share.
        EngineRig rig(home, DocKind::Plain);
        rig.Start(WithCache(port));
        Origin origin(home, "c1");
        url = origin.Url("/page.html");
        firstBody = Curl("-x " + rig.ProxyUrl() + " " + url);
        EXPECT_EQ(firstBody, "<html><body>page /page.html from c1</body></html>\n");
        // Never cached: a "?" URL, a response without Content-Length, a request with a cookie.
        Curl("-x " + rig.ProxyUrl() + " " + origin.Url("/q?x=1"));
        Curl("-x " + rig.ProxyUrl() + " " + origin.Url("/nolen"));
        Curl("-x " + rig.ProxyUrl() + " -H 'Cookie: a=b' " + origin.Url("/cookie.html"));
        // From here on a correct page can come only from the disk.
        origin.Stop();

        EXPECT_EQ(Curl("-x " + rig.ProxyUrl() + " " + url), firstBody) << "served from disk with the origin stopped";
        EXPECT_NE(rig.Audit().find(",Disk,127.0.0.1,"), std::string::npos) << rig.Audit();
        // The cache answers the conditional request itself, as there is no origin left to ask.
        std::string ims = Curl("-i -x " + rig.ProxyUrl() + " -H 'If-Modified-Since: Mon, 01 Jun 2026 10:00:00 GMT' " + url);
        EXPECT_EQ(ims.rfind("HTTP/1.0 304 OK\r\nServer: TARN\r\nDate: ", 0), 0u) << ims;
        int status = 0;
        for (const char* path : {"/q?x=1", "/nolen", "/cookie.html"}) {
            // The /cookie.html request goes without its cookie this time. A copy stored by the
            // earlier request would be served now, so the 502 shows that none was kept.
            std::string out = Curl("-i -x " + rig.ProxyUrl() + " " + origin.Url(path), &status);
            EXPECT_EQ(out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u)
                << path << " was not cached, and the origin is down\n" << out;
        }
    }
    // The index written at shut-down brings the page back.
    EngineRig again(home, DocKind::Plain);
    again.Start(WithCache(port));
    // The origin is still stopped, so the body must come from the files the first rig left in
    // home. The URL has to be the same one, including the old origin's port.
    EXPECT_EQ(Curl("-x " + again.ProxyUrl() + " " + url), firstBody);
}

} // namespace
} // namespace vs::test
