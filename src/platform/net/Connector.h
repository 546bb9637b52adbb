#pragma once
// Connects to the first of several addresses of one name that answers
// (Happy Eyeballs, RFC 8305): the addresses are tried IPv6 and IPv4 in
// turn, starting with IPv6; each attempt gets kAttemptDelay before the next
// one starts beside it, unless it fails sooner; the first connection wins
// and every other attempt is closed.
//
// Thread: the reactor's. Done runs from a reactor callback, never inside
// Start; after it the connector is idle and may be destroyed or started
// again from within Done. Destroying or cancelling it closes every attempt.
// The delay runs on the reactor's clock. There is no time-out of its own:
// an attempt the far side never answers ends with the kernel's, or with the
// owner's connect time-out cancelling the connector.
#include "platform/Reactor.h"
#include "platform/net/NetAddress.h"

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

namespace vs {

class Connector {
public:
    static constexpr Millis kAttemptDelay{250};
    // Success: fd is a connected non-blocking stream socket, owned by the
    // receiver from then on, and peer the address it reached. Failure: fd
    // -1 and err the last attempt's SocketError; the Check's refusal only
    // when it refused every address.
    using Done = std::function<void(int fd, int err, NetEndpoint peer)>;
    // Asked before each attempt with its socket address: a SocketError
    // refuses that address (it counts as a failed attempt), 0 lets it go.
    using Check = std::function<int(const sockaddr* to, socklen_t len)>;

    Connector(Reactor& reactor, Done done);
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    void SetCheck(Check check) { m_check = std::move(check); }
    // Starts over (any running attempts are cancelled first). An empty list
    // fails with kSockHostNotFound.
    void Start(std::vector<NetAddress> addrs, uint16_t port);
    void Cancel();
    bool Running() const { return m_running; }
    // Attempts with a socket open now.
    size_t OpenAttempts() const { return m_attempts.size(); }

    // The order attempts are made in: the families interleaved, IPv6 first,
    // each family in the order given.
    static std::vector<NetAddress> AttemptOrder(const std::vector<NetAddress>& addrs);

private:
    struct Attempt {
        int fd;
        NetAddress addr;
    };
    void StartNext();
    void ArmTimer();
    void OnWritable(int fd);
    void AttemptFailed(int fd, int err);
    void Win(int fd, const NetAddress& addr);
    void FinishLater(int err);
    void CloseAll();
    void Finish(int fd, int err, NetEndpoint peer);

    Reactor& m_reactor;
    Done m_done;
    Check m_check;
    std::vector<NetAddress> m_order;
    size_t m_next = 0;
    uint16_t m_port = 0;
    std::vector<Attempt> m_attempts;
    Reactor::TimerId m_timer = 0;
    int m_lastError = 0;
    bool m_tried = false; // an address got past the Check
    bool m_running = false;
    uint64_t m_run = 0; // a run's deferred work is stale once another starts
    std::shared_ptr<bool> m_alive;
};

// The same race for a worker thread that may block: the order and delay
// of Connector, on the calling thread. prepare(fd, addr) runs on each new
// socket before its connect; a SocketError from it fails that address.
// Returns 0 with the first connection in *fd (blocking again, the others
// closed), or the last attempt's error when every address failed,
// kSockTimedOut once timeout has passed since the start, kSockConnAborted
// as soon as abortFd (-1: none) is readable.
int ConnectFirstBlocking(const std::vector<NetAddress>& addrs, uint16_t port, Millis timeout, int abortFd,
                         const std::function<int(int fd, const NetAddress& addr)>& prepare, int* fd);

} // namespace vs
