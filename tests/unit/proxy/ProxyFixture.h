#pragma once
// A running engine for the proxy tests: reactor on its own thread, a
// temporary home, the document (or a subclass), the frame with its real
// timers, the ProxyEngine and the page cache; plus local origin servers,
// curl and raw TCP helpers. Every wait is bounded.
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Notifier.h"
#include "platform/Reactor.h"
#include "platform/registry/RegistryStore.h"
#include "proxy/ProxyEngine.h"
#include "proxy/RequestSocket.h"
#include "cache/PageCache.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <random>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vs::test {

inline std::string MakeTempDir()
{
    char tmpl[] = "/tmp/vs-proxy-XXXXXX";
    char* p = mkdtemp(tmpl);
    return p ? p : "";
}

// Removes a temporary folder when it goes.
struct TempDirGuard {
    std::string path;
    ~TempDirGuard()
    {
        if (path.rfind("/tmp/vs-proxy-", 0) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

// Polls cond every 10 ms until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A port to give the engine. Taken below the kernel's ephemeral range (the
// client connections of tests running alongside take ports there between this
// choice and the engine's bind) and apart from the integration scripts' range;
// never the same twice in one test process. Free for TCP and UDP alike.
inline uint16_t FreePort()
{
    static std::mt19937 pick(std::random_device{}() ^ unsigned(getpid()));
    static std::set<uint16_t> given;
    auto bindable = [](int type, uint16_t port) {
        int fd = socket(AF_INET, type, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        return ok;
    };
    for (int i = 0; i < 1000; ++i) {
        auto port = uint16_t(std::uniform_int_distribution<int>(10000, 19999)(pick));
        if (given.count(port) || !bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port))
            continue;
        given.insert(port);
        return port;
    }
    return 0;
}

// Runs a shell command with a time limit; returns its exit status, stdout in *out.
inline int RunCommand(const std::string& cmd, std::string* out = nullptr, int limitSeconds = 120)
{
    std::string full = "timeout " + std::to_string(limitSeconds) + " " + cmd;
    FILE* p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string SourceDir()
{
    const char* d = std::getenv("VS_SOURCE_DIR");
    return d ? d : "/work/main";
}

// A python http.server origin (tests/unit/proxy/origin.py) on a free port.
class Origin {
public:
    explicit Origin(const std::string& dir, const std::string& name, bool http10 = false)
        : m_portFile(dir + "/" + name + ".port")
        , m_log(dir + "/" + name + ".log")
    {
        std::string script = SourceDir() + "/tests/unit/proxy/origin.py";
        m_pid = fork();
        if (m_pid == 0) {
            // Goes with the test process, and keeps no pipe of the test runner open.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), m_portFile.c_str(), m_log.c_str(),
                                             name.c_str()};
            if (http10)
                argv.push_back("http1.0");
            argv.push_back(nullptr);
            execv(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        for (int i = 0; i < 200 && m_port == 0; ++i) {
            std::string t = ReadFile(m_portFile);
            if (!t.empty())
                m_port = uint16_t(std::atoi(t.c_str()));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Origin() { Stop(); }
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::string Log() const { return ReadFile(m_log); }

private:
    std::string m_portFile, m_log;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// A document whose lookup refuses everyone, as a client outside the tree is refused.
class RefusingDoc : public EngineDoc {
public:
    using EngineDoc::EngineDoc;
    int FindClientByAddress(uint32_t, ClientRights&) override { return 0; }
};

// A document whose clients all use the local mail service.
class LocalMailDoc : public EngineDoc {
public:
    using EngineDoc::EngineDoc;
    int FindClientByAddress(uint32_t addr, ClientRights& out) override
    {
        int found = EngineDoc::FindClientByAddress(addr, out);
        MailboxSettingsRecord m = out.Mailbox();
        m.SetServiceFlag(1);
        out.SetMailbox(m);
        return found;
    }
};

// A document whose clients are audited for no protocol.
class UnauditedDoc : public EngineDoc {
public:
    using EngineDoc::EngineDoc;
    int FindClientByAddress(uint32_t addr, ClientRights& out) override
    {
        int found = EngineDoc::FindClientByAddress(addr, out);
        out.SetAuditMask(0);
        return found;
    }
};

enum class DocKind { Plain, Refusing, LocalMail, Unaudited };

class EngineRig {
public:
    using Configure = std::function<void(Configuration&)>;

    // Without a home of its own the rig makes one and removes it afterwards.
    // clock: the reactor's (a ManualClock drives time-outs without waiting).
    explicit EngineRig(DocKind kind = DocKind::Plain, Clock& clock = SystemClock::Instance())
        : EngineRig(MakeTempDir(), kind, clock)
    {
        m_ownHome.path = m_home;
    }
    EngineRig(std::string home, DocKind kind, Clock& clock = SystemClock::Instance())
        : m_home(std::move(home))
        , m_reactor(clock)
        , m_registry(m_home + "/registry.reg")
        , m_kind(kind)
    {
        SetNotifier(&notifier);
        m_thread = std::thread([this] { m_reactor.Run(); });
    }
    ~EngineRig() { Stop(); }

    // Runs fn on the engine thread and waits for it (at most 30 s).
    void OnEngine(std::function<void()> fn)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        m_reactor.Post([fn, done] {
            fn();
            done->set_value();
        });
        f.wait_for(std::chrono::seconds(30));
    }

    // Writes the configuration (defaults, then configure) and starts the engine on it.
    void Start(const Configure& configure)
    {
        OnEngine([&] {
            m_registry.Load();
            if (m_kind == DocKind::Refusing)
                m_doc = std::make_unique<RefusingDoc>(m_reactor, m_registry, m_home);
            else if (m_kind == DocKind::LocalMail)
                m_doc = std::make_unique<LocalMailDoc>(m_reactor, m_registry, m_home);
            else if (m_kind == DocKind::Unaudited)
                m_doc = std::make_unique<UnauditedDoc>(m_reactor, m_registry, m_home);
            else
                m_doc = std::make_unique<EngineDoc>(m_reactor, m_registry, m_home);
            m_doc->SetProductName("Velmar-Share");
            m_doc->LoadConfiguration();
            Configuration& c = m_doc->Config();
            for (auto& p : c.protocols)
                p.listenPort = 0; // only what the test opens
            CopyField(c.logFilePath, m_home + "/audit.log");
            configure(c);
            m_doc->SaveConfiguration();
            m_doc->SetCacheFactory([](EngineDoc& d) { return CreatePageCache(d); });
            auto proxy = std::make_unique<ProxyEngine>(*m_doc);
            proxy_ = proxy.get();
            m_doc->SetProxy(std::move(proxy));
            m_doc->StartEngine();
            m_frame = std::make_unique<EngineFrame>(*m_doc);
            m_frame->Create(true);
        });
    }

    void Stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        OnEngine([&] {
            if (m_frame)
                m_frame->Destroy();
            if (m_doc)
                m_doc->Shutdown();
            m_doc.reset();
            m_frame.reset();
        });
        m_reactor.Stop();
        if (m_thread.joinable())
            m_thread.join();
        SetNotifier(nullptr);
    }

    uint16_t Port(int index)
    {
        uint16_t p = 0;
        OnEngine([&] { p = proxy_->ListenerPort(index); });
        return p;
    }
    std::string ProxyUrl(int index = 0) { return "http://127.0.0.1:" + std::to_string(Port(index)); }
    // Records go out in a batch at the end of the engine's loop iteration;
    // a client can have its answer before that.
    std::string Audit()
    {
        OnEngine([this] {
            if (m_doc)
                m_doc->Audit().Flush();
        });
        return ReadFile(m_home + "/audit.log");
    }
    const std::string& Home() const { return m_home; }
    EngineFrame& Frame() { return *m_frame; } // engine thread
    std::string Pane(int i)
    {
        std::string t;
        OnEngine([&] { t = m_frame ? m_frame->Panes().Text(i) : ""; });
        return t;
    }
    size_t Sessions()
    {
        size_t n = 0;
        OnEngine([&] { n = proxy_->SessionCount(); });
        return n;
    }
    // Sessions for which pred holds, looked at on the engine thread.
    size_t SessionsWhere(const std::function<bool(const RequestSocket&)>& pred)
    {
        size_t n = 0;
        OnEngine([&] {
            for (const auto& [id, s] : proxy_->Sessions())
                n += pred(*s) ? 1 : 0;
        });
        return n;
    }

    RecordingNotifier notifier;
    ProxyEngine* proxy_ = nullptr;

private:
    TempDirGuard m_ownHome; // first member: the folder goes after everything that uses it
    std::string m_home;
    Reactor m_reactor;
    RegistryStore m_registry;
    DocKind m_kind;
    std::unique_ptr<EngineDoc> m_doc;
    std::unique_ptr<EngineFrame> m_frame;
    std::thread m_thread;
    bool m_stopped = false;
};

// Sets protocol record index to a TCP port of the given protocol.
inline void SetRecord(Configuration& c, int index, const char* name, uint16_t bit, uint16_t listenPort,
                      uint32_t serverPort, const std::string& serverName = "")
{
    ProtocolRecord& p = c.protocols[index];
    CopyField(p.name, std::string(name));
    p.type = uint16_t(bit | kProtoTcp);
    p.listenPort = listenPort;
    p.serverPort = serverPort;
    p.options = 2;
    CopyField(p.serverName, serverName);
}

// A listening socket on a free loopback port; its port in *port.
inline int ListenLoopback(uint16_t* port, int backlog = 16)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, backlog);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Blocking loopback client with a receive time limit.
inline int ConnectLoopback(uint16_t port, int timeoutSeconds = 20, uint32_t addr = INADDR_LOOPBACK)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

// Reads until the peer closes (or the time limit); false on a time-out or error.
inline bool ReadToEnd(int fd, std::string* out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        out->append(buf, size_t(n));
    }
}

inline long ResidentKb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace vs::test
