/*
 * Keeps one process per home folder and lets later ones hand it a word. Acquire takes an exclusive
 * lock on a file in the home; its holder then calls Listen, which serves a Unix socket on the
 * reactor, while another process calls SendToRunning to write one line and wait for "ok". Both
 * sides get the socket's path from SocketName. An accepted connection stays in m_pending, with its
 * partial data and a timer, until DropRequest or StopListening ends it.
 */
#include "platform/SingleInstance.h"

#include "platform/Fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vs {

namespace {

constexpr size_t kMaxRequestBytes = 64;

// Strictly less, because MakeAddress also counts a terminating zero: with a 108-byte sun_path the
// longest path is 107 bytes.
bool FitsSocketPath(const std::string& path)
{
    return !path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path);
}

// The path must have passed FitsSocketPath, as the copy checks no bounds. The memset supplies the
// terminating zero that the returned length includes.
socklen_t MakeAddress(const std::string& path, sockaddr_un* sa)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, path.data(), path.size());
    return socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// A folder only this user can enter: a directory (not a link) owned by us
// that neither group nor others may use.
bool PrivateFolder(const std::string& dir)
{
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Resolving links and relative parts gives different spellings of one home the same hash in
// SocketName. A path that does not exist yet is only made absolute.
std::string AbsolutePath(const std::string& path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf))
        return buf;
    if (!path.empty() && path[0] == '/')
        return path;
    if (getcwd(buf, sizeof buf))
        return JoinPath(buf, path);
    return path;
}

} // namespace

// 64-bit FNV-1a. Separate processes must compute the same socket name, which std::hash does not
// promise. The unsigned char keeps bytes above 127 from being sign-extended.
uint64_t StableHash(const std::string& text)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

SingleInstance::SingleInstance(std::string home)
    : m_home(std::move(home))
{
}

SingleInstance::~SingleInstance()
{
    // The socket file goes while the lock is still held; after the release a new holder may have
    // bound its own socket at the same path, and the unlink would delete that one.
    StopListening();
    if (m_lockFd >= 0)
        close(m_lockFd);
}

void SingleInstance::StopListening()
{
    for (auto& [fd, p] : m_pending) {
        if (m_reactor) {
            m_reactor->Remove(fd);
            m_reactor->CancelTimer(p.timer);
        }
        close(fd);
    }
    m_pending.clear();
    if (m_listenFd >= 0) {
        if (m_reactor)
            m_reactor->Remove(m_listenFd);
        close(m_listenFd);
        m_listenFd = -1;
        unlink(m_boundPath.c_str());
    }
    m_reactor = nullptr;
}

std::string SingleInstance::SocketName() const
{
    std::string inHome = JoinPath(JoinPath(m_home, "run"), "instance.sock");
    if (FitsSocketPath(inHome))
        return inHome;
    // The name takes 13 + 16 + 5 = 34 characters, however long the home's path is, so it fits
    // where the path inside the home did not.
    char name[64];
    std::snprintf(name, sizeof name, "velmar-share-%016llx.sock",
                  static_cast<unsigned long long>(StableHash(AbsolutePath(m_home))));
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/' && PrivateFolder(xdg)) {
        std::string path = JoinPath(xdg, name);
        if (FitsSocketPath(path))
            return path;
    }
    std::string dir = "/tmp/velmar-share-" + std::to_string(geteuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    // Someone else's folder, or one others may write to, could hold a socket
    // that impersonates the instance.
    if (!PrivateFolder(dir))
        return "";
    std::string path = JoinPath(dir, name);
    return FitsSocketPath(path) ? path : "";
}

// The lock lasts as long as m_lockFd stays open and the kernel drops it when the process dies, so
// a leftover lock file blocks nobody. LOCK_NB makes a second process fail at once instead of
// waiting.
bool SingleInstance::Acquire()
{
    MakeDirs(JoinPath(m_home, "run"), 0700);
    std::string lock = JoinPath(JoinPath(m_home, "run"), "instance.lock");
    m_lockFd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0)
        return false;
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        close(m_lockFd);
        m_lockFd = -1;
        return false;
    }
    return true;
}

bool SingleInstance::SendToRunning(const std::string& word, int timeoutMs)
{
    std::string path = SocketName();
    if (path.empty())
        return false;
    sockaddr_un sa;
    socklen_t len = MakeAddress(path, &sa);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Clamped at zero because poll takes a negative timeout as an endless wait.
    auto msLeft = [&] {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return d.count() < 0 ? 0 : int(d.count());
    };
    int fd = -1;
    // The instance may still be starting: its socket comes a moment after its lock.
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0)
            break;
        close(fd);
        fd = -1;
        if (msLeft() == 0)
            return false;
        // The pause is not cut to the time left: with a 120 ms limit, tries come at about 0, 50,
        // 100 and 150 ms. A limit of 0 still gives one try.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string msg = word + "\n";
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
    // that would end the process.
    bool ok = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size());
    std::string answer;
    while (ok && answer.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, msLeft()) <= 0)
            break;
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, size_t(n));
    }
    close(fd);
    return ok && answer.rfind("ok\n", 0) == 0;
}

bool SingleInstance::Listen(Reactor& reactor, std::function<void(const std::string& word)> onRequest)
{
    // Without the lock, the unlink below could remove the socket of the instance that is running.
    if (m_lockFd < 0)
        return false;
    std::string path = SocketName();
    if (path.empty())
        return false;
    sockaddr_un sa;
    socklen_t len = MakeAddress(path, &sa);
    unlink(path.c_str()); // left by a process that died: we hold the lock now
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    // Every place the socket may lie is a folder of this user's alone; the
    // socket's own mode says the same.
    bool bound = bind(m_listenFd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    if (bound)
        chmod(path.c_str(), 0600);
    if (!bound || listen(m_listenFd, 8) != 0 || !reactor.Add(m_listenFd, Reactor::kReadable, [this](uint32_t) {
            OnAcceptable();
        })) {
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_boundPath = path;
    m_reactor = &reactor;
    m_onRequest = std::move(onRequest);
    return true;
}

void SingleInstance::OnAcceptable()
{
    // Takes every waiting connection in one wake-up; the listening socket is non-blocking, so
    // accept4 fails once the queue is empty.
    for (;;) {
        int c = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0)
            return;
        // A connection over the limit is closed without an answer, which SendToRunning reports as
        // false.
        if (m_pending.size() >= kMaxPendingRequests ||
            !m_reactor->Add(c, Reactor::kReadable, [this, c](uint32_t) { OnRequestData(c); })) {
            close(c);
            continue;
        }
        Pending& p = m_pending[c];
        // The timer captures the descriptor number, which may be reused after a close. DropRequest
        // cancels the timer first, so it cannot hit a later connection with the same number.
        p.timer = m_reactor->AddTimer(Millis(kRequestTimeLimitMs), Millis(0), [this, c] {
            if (auto it = m_pending.find(c); it != m_pending.end()) {
                it->second.timer = 0; // this one has fired
                DropRequest(c);
            }
        });
    }
}

void SingleInstance::OnRequestData(int fd)
{
    auto it = m_pending.find(fd);
    if (it == m_pending.end())
        return;
    std::string& data = it->second.data;
    char buf[kMaxRequestBytes];
    bool ended = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            // Storage stops at 64 bytes while reading goes on: with 50 held and 30 read, min(30,
            // 64 - 50) = 14 are kept.
            data.append(buf, std::min(size_t(n), kMaxRequestBytes - std::min(kMaxRequestBytes, data.size())));
            if (data.size() >= kMaxRequestBytes)
                ended = true; // no word is that long
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            ended = true;
        break;
    }
    size_t eol = data.find('\n');
    if (eol == std::string::npos && !ended)
        return; // the rest of the line comes later, or the time limit ends it
    // Only the first line counts, and "show\r\n" gives "show". If the input ended without a
    // newline, the remainder is copied here but neither answered nor passed on.
    std::string word = data.substr(0, eol);
    while (!word.empty() && (word.back() == '\r' || word.back() == '\n'))
        word.pop_back();
    bool complete = eol != std::string::npos;
    if (complete) {
        const char answer[] = "ok\n";
        ssize_t w = send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
    }
    // This erases the entry that data refers to, so word had to be a copy. The request is finished
    // before the callback runs, which may therefore call StopListening.
    DropRequest(fd);
    if (complete && !word.empty() && m_onRequest)
        m_onRequest(word);
}

void SingleInstance::DropRequest(int fd)
{
    auto it = m_pending.find(fd);
    if (it == m_pending.end())
        return;
    if (it->second.timer)
        m_reactor->CancelTimer(it->second.timer);
    // Removed before the close, while the number still names this connection. The handler may be
    // the one running now; the reactor keeps it until the iteration ends.
    m_reactor->Remove(fd);
    close(fd);
    m_pending.erase(it);
}

} // namespace vs
