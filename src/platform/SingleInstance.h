#pragma once
// One running program per home folder. The first start holds an exclusive
// lock on <home>/run/instance.lock and listens on a local socket; a second
// start finds the lock taken, asks the first to show its window and ends.
//
// The socket is <home>/run/instance.sock. A home whose path is too long for
// a socket address gets one named by a hash of the home's absolute path,
// under $XDG_RUNTIME_DIR, or else under /tmp/velmar-share-<uid>/, a 0700
// folder of this user's own. Never an abstract socket: any local user could
// reach that one.
//
// A request is one word and a line end; the first instance answers "ok" and
// a line end once it has taken the word. The first instance reads requests
// without ever blocking its loop: a caller that sends nothing is dropped
// after a time limit.
#include "platform/Reactor.h"

#include <functional>
#include <map>
#include <string>

namespace vs {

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
    // Sends one request word ("show", "reload") to the running instance; true
    // once it has answered.
    bool SendToRunning(const std::string& word, int timeoutMs = 3000);
    // In the first instance: onRequest runs on the reactor thread with the
    // word of each request a later process sends.
    bool Listen(Reactor& reactor, std::function<void(const std::string& word)> onRequest);
    // Leaves the reactor and removes the socket; before the reactor goes.
    void StopListening();

    // The socket path for this home; empty when no safe place exists.
    std::string SocketName() const;

    static constexpr int kRequestTimeLimitMs = 2000;
    static constexpr size_t kMaxPendingRequests = 8;

private:
    struct Pending {
        std::string data;
        Reactor::TimerId timer = 0;
    };
    void OnAcceptable();
    void OnRequestData(int fd);
    void DropRequest(int fd);

    std::string m_home;
    int m_lockFd = -1;
    int m_listenFd = -1;
    std::string m_boundPath;
    Reactor* m_reactor = nullptr;
    std::function<void(const std::string&)> m_onRequest;
    std::map<int, Pending> m_pending;
};

// A stable 64-bit hash of text (FNV-1a), the same in every build.
uint64_t StableHash(const std::string& text);

} // namespace vs
