#pragma once
// Test harness of the mail servers: a temporary home with a trace
// configuration, the store and both servers initialised, an engine document
// for the audit file, a loopback listener that hands each accepted
// descriptor to the server as the engine's listener would, a raw line client,
// and a runner for the real clients (python3 smtplib/poplib, swaks, curl).
// Every wait is bounded; a watchdog ends a test that hangs.
#include "engine/ClientRights.h"
#include "engine/EngineDoc.h"
#include "mail/common/MailHome.h"
#include "mail/server/MailServers.h"
#include "mail/store/MailStore.h"
#include "platform/Fs.h"
#include "platform/Reactor.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mstest {

using Clock = std::chrono::steady_clock;

// Polls cond every 20 ms until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 5000)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

inline std::string ReadFile(const std::string& path)
{
    std::string s;
    vs::ReadWholeFile(path, &s);
    return s;
}

inline std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

inline vs::NetEndpoint PeerAddress(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return vs::NetAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&a), len).value_or(vs::NetEndpoint{});
}

// A loopback listener whose accepted descriptors go to the handler.
class Acceptor {
public:
    using Handler = std::function<void(int fd)>;
    explicit Acceptor(Handler h) : m_handler(std::move(h))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 16);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Loop(); });
    }
    ~Acceptor()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }

private:
    void Loop()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            m_handler(c);
            ++m_accepted;
        }
    }
    Handler m_handler;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// A raw client speaking lines, for exact reply bytes.
class LineClient {
public:
    // from: the loopback address to connect from (a second "computer").
    explicit LineClient(uint16_t port, uint32_t from = INADDR_LOOPBACK)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(from);
        bind(m_fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LineClient() { Close(); }
    bool Connected() const { return m_connected; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    bool Send(const std::string& data) { return send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
    // Ends the sending side; replies can still be read.
    void HalfClose() { shutdown(m_fd, SHUT_WR); }
    // One line with its CR LF; empty on EOF or time-out.
    std::string ReadLine(int timeoutMs = 5000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t lf = m_buf.find('\n');
            if (lf != std::string::npos) {
                std::string line = m_buf.substr(0, lf + 1);
                m_buf.erase(0, lf + 1);
                return line;
            }
            if (!Fill(end))
                return {};
        }
    }
    std::string Command(const std::string& line, int timeoutMs = 5000)
    {
        Send(line + "\r\n");
        return ReadLine(timeoutMs);
    }
    // Lines up to and including the ".\r\n" of a multi-line reply.
    std::vector<std::string> ReadMulti(int timeoutMs = 5000)
    {
        std::vector<std::string> lines;
        for (;;) {
            std::string l = ReadLine(timeoutMs);
            if (l.empty())
                break;
            lines.push_back(l);
            if (l == ".\r\n")
                break;
        }
        return lines;
    }
    // True when the server closed the connection (EOF or reset) within the time.
    bool WaitClosed(int timeoutMs)
    {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int r = FillRaw(end);
            if (r == 0)
                return true;
            if (r < 0)
                return false;
        }
    }

private:
    // 1 data, 0 closed, -1 time-out.
    int FillRaw(Clock::time_point end)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return -1;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            return -1;
        char b[8192];
        ssize_t n = recv(m_fd, b, sizeof b, 0);
        if (n <= 0)
            return 0;
        m_buf.append(b, size_t(n));
        return 1;
    }
    bool Fill(Clock::time_point end) { return FillRaw(end) == 1; }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_buf;
};

struct ClientResult {
    int status = -1;
    std::string output;
};

// Runs a shell command line under a 30-second limit, with its output.
inline ClientResult RunClient(const std::string& cmd)
{
    ClientResult r;
    std::string full = "timeout 30 " + cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p)
        return r;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        r.output.append(b, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

constexpr uint32_t kMbxA = 0x00000011;
constexpr uint32_t kMbxB = 0x00000012;

// Rights of a user "pc1" whose mailbox service is on, with the internal
// mailbox "alice"/"s3cret" and the given local mailboxes.
inline vs::ClientRights UserRights(const std::vector<uint32_t>& mailboxes, const std::string& name = "alice",
                                   const std::string& password = "s3cret")
{
    vs::ClientRights r;
    r.SetDisplayName("pc1");
    r.SetAddressText("127.0.0.1");
    r.SetAllowedMask(0x1dff);
    r.SetAuditMask(0x1dff);
    vs::MailboxSettingsRecord m;
    m.SetServiceFlag(1);
    m.SetName(name);
    m.SetPassword(password);
    for (size_t i = 0; i < mailboxes.size(); ++i) {
        vs::ExternalMailboxRecord e;
        e.SetServer("pop.example.net");
        e.SetLogin("ext" + std::to_string(i));
        e.SetPassword("external-secret");
        e.SetSlot(mailboxes[i]);
        m.SetExternal(int(i), e);
    }
    r.SetMailbox(m);
    return r;
}

class MailServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_watchdog = std::thread([this] {
            std::unique_lock<std::mutex> l(m_wdMutex);
            if (!m_wdCv.wait_for(l, std::chrono::seconds(90), [this] { return m_done; })) {
                std::fprintf(stderr, "mail server test hung: aborting\n");
                std::abort();
            }
        });
        char tmpl[] = "/tmp/vs-mailsrv-XXXXXX";
        home = mkdtemp(tmpl);
        vs::MakeDirs(home + "/KORVEL");
        vs::MakeDirs(home + "/run");
        vs::AtomicWriteFile(home + "/KORVEL/KORVEL.CFG",
                            "1, smtp.trc, N, NS\r\n2, pop3.trc, N, NS\r\n5, store.trc, N, NS\r\n");
        MailSetHome(home);
        baselineThreads = ThreadCount();

        reactor = std::make_unique<vs::Reactor>();
        registry = std::make_unique<vs::RegistryStore>("");
        doc = std::make_unique<vs::EngineDoc>(*reactor, *registry, home);
        ASSERT_TRUE(doc->OnNewDocument());
        for (int i = 0; i < vs::kProtocolCount; ++i) {
            uint16_t bit = doc->Config().protocols[i].ProtocolBit();
            if (bit == vs::kProtoSmtp && smtpIndex < 0)
                smtpIndex = i;
            if (bit == vs::kProtoPop3 && pop3Index < 0)
                pop3Index = i;
        }
        ASSERT_GE(smtpIndex, 0);
        ASSERT_GE(pop3Index, 0);

        ASSERT_TRUE(MBXSServerInit());
        ASSERT_TRUE(SMTPServerInit());
        ASSERT_TRUE(POP3ServerInit());
        POP3ServerSetLoginDelay(0);
        hostName = MBXSHostName();
        rights = UserRights({kMbxA, kMbxB});
        smtp = std::make_unique<Acceptor>([this](int fd) {
            std::lock_guard<std::mutex> l(m_engineMutex);
            SMTPServerAccept(fd, PeerAddress(fd), doc.get(), rights, smtpIndex);
        });
        pop3 = std::make_unique<Acceptor>([this](int fd) {
            std::lock_guard<std::mutex> l(m_engineMutex);
            POP3ServerAccept(fd, PeerAddress(fd), doc.get(), rights, pop3Index);
        });
    }

    void TearDown() override
    {
        smtp.reset();
        pop3.reset();
        if (!m_terminated)
            TerminateAll();
        doc.reset();
        registry.reset();
        reactor.reset();
        {
            std::lock_guard<std::mutex> l(m_wdMutex);
            m_done = true;
        }
        m_wdCv.notify_all();
        m_watchdog.join();
        std::system(("rm -rf " + home).c_str());
    }

    // The engine's stop order for the mail modules present here.
    void TerminateAll()
    {
        m_terminated = true;
        MBXSServerTerminate();
        SMTPServerTerminate();
        POP3ServerTerminate();
    }

    // Runs f as the engine thread would, never at the same time as an accept:
    // Init, Terminate and Accept all belong to that one thread.
    template <typename F>
    auto EngineCall(F f)
    {
        std::lock_guard<std::mutex> l(m_engineMutex);
        return f();
    }

    void SetRights(const vs::ClientRights& r)
    {
        std::lock_guard<std::mutex> l(m_engineMutex);
        rights = r;
    }

    std::string Trace(const char* name) { return ReadFile(home + "/" + name); }
    // Lines the engine thread queued are written at the end of its loop iteration.
    std::string Audit()
    {
        if (doc)
            doc->Audit().Flush();
        return ReadFile(home + "/Velmar-Share.log");
    }
    std::string MailboxDir(uint32_t id)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%08X", id);
        return home + "/MailBox/" + b;
    }
    // Stores a kind-101 message into a local mailbox.
    uint32_t StoreLocal(uint32_t mbx, const std::vector<std::string>& lines)
    {
        ZoMbx* m = MbxListGet(mbx, true);
        uint32_t id = 0;
        EXPECT_TRUE(m && m->MbxMsgStore(kMbxKindStored, std::string_view("pop.example.net"), std::nullopt,
                                        {"<alice@example.net>"}, lines, id));
        return id;
    }
    // Waits until no session of either server is left.
    bool SessionsEnded(int timeoutMs = 5000)
    {
        return WaitFor([] { return SMTPServerSessionCount() == 0 && POP3ServerSessionCount() == 0; }, timeoutMs);
    }
    std::string Py(const std::string& script)
    {
        static int n = 0;
        std::string path = home + "/client" + std::to_string(++n) + ".py";
        vs::AtomicWriteFile(path, script);
        return "/usr/bin/python3 " + path;
    }

    std::string home;
    int baselineThreads = 0;
    std::unique_ptr<vs::Reactor> reactor;
    std::unique_ptr<vs::RegistryStore> registry;
    std::unique_ptr<vs::EngineDoc> doc;
    int smtpIndex = -1;
    int pop3Index = -1;
    std::string hostName;
    vs::ClientRights rights;
    std::unique_ptr<Acceptor> smtp;
    std::unique_ptr<Acceptor> pop3;

private:
    std::mutex m_engineMutex;
    bool m_terminated = false;
    std::mutex m_wdMutex;
    std::condition_variable m_wdCv;
    bool m_done = false;
    std::thread m_watchdog;
};

} // namespace mstest
