#pragma once
// One running program per home folder. The first start holds an exclusive
// lock on <home>/run/instance.lock and listens on a local socket beside it; a
// second start finds the lock taken, asks the first to show its window and ends.
#include <functional>
#include <string>

namespace vs {

class Reactor;

class SingleInstance {
public:
    explicit SingleInstance(std::string home);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process is now the one instance for the home.
    bool Acquire();
    // From a second start: tells the running instance to show itself. Waits up
    // to timeoutMs for it to answer (it may still be starting).
    bool ActivateRunning(int timeoutMs = 3000) { return SendToRunning("show", timeoutMs); }
    // Sends one request word ("show", "reload") to the running instance.
    bool SendToRunning(const std::string& word, int timeoutMs = 3000);
    // In the first instance: onRequest runs on the reactor thread with the
    // word of each request a later process sends.
    bool Listen(Reactor& reactor, std::function<void(const std::string& word)> onRequest);

private:
    std::string SocketName() const;
    std::string m_home;
    int m_lockFd = -1;
    int m_listenFd = -1;
    Reactor* m_reactor = nullptr;
};

} // namespace vs
