#include "platform/SingleInstance.h"

#include "platform/Fs.h"
#include "platform/Reactor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace vs {

namespace {

// A socket path that fits sun_path, or an abstract name derived from it.
socklen_t MakeAddress(const std::string& path, sockaddr_un* sa)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (path.size() < sizeof sa->sun_path) {
        std::memcpy(sa->sun_path, path.data(), path.size());
        return socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    std::string name = "velmar-share-" + std::to_string(std::hash<std::string>{}(path));
    std::memcpy(sa->sun_path + 1, name.data(), name.size());
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

} // namespace

SingleInstance::SingleInstance(std::string home)
    : m_home(std::move(home))
{
}

SingleInstance::~SingleInstance()
{
    if (m_listenFd >= 0) {
        if (m_reactor)
            m_reactor->Remove(m_listenFd);
        close(m_listenFd);
        unlink(SocketName().c_str());
    }
    if (m_lockFd >= 0)
        close(m_lockFd);
}

std::string SingleInstance::SocketName() const
{
    return JoinPath(JoinPath(m_home, "run"), "instance.sock");
}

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
    sockaddr_un sa;
    socklen_t len = MakeAddress(SocketName(), &sa);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
            std::string msg = word + "\n";
            bool ok = write(fd, msg.data(), msg.size()) == ssize_t(msg.size());
            close(fd);
            return ok;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool SingleInstance::Listen(Reactor& reactor, std::function<void(const std::string& word)> onRequest)
{
    if (m_lockFd < 0)
        return false;
    sockaddr_un sa;
    socklen_t len = MakeAddress(SocketName(), &sa);
    unlink(SocketName().c_str()); // left by a process that died: we hold the lock now
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(m_listenFd, 4) != 0) {
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_reactor = &reactor;
    int lfd = m_listenFd;
    return reactor.Add(lfd, Reactor::kReadable, [lfd, onRequest](uint32_t) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        // The request is one short word and a line end.
        char buf[32];
        timeval tv{0, 200000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = read(c, buf, sizeof buf - 1);
        close(c);
        if (n <= 0 || !onRequest)
            return;
        std::string word(buf, size_t(n));
        while (!word.empty() && (word.back() == '\n' || word.back() == '\r'))
            word.pop_back();
        onRequest(word);
    });
}

} // namespace vs
