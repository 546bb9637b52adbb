/*
 * Races TCP connects to several addresses of one host and hands over the first socket that
 * succeeds, closing the rest. Connector does it on the reactor: a start arms a timer for the next
 * address, writability settles each attempt, and the result reaches the owner through one
 * callback. ConnectFirstBlocking runs the same race in a poll loop for a calling thread that may
 * block. Both take their order from AttemptOrder and bring the next address forward when the
 * newest attempt fails early.
 */
#include "platform/net/Connector.h"

#include "platform/net/SocketError.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vs {

Connector::Connector(Reactor& reactor, Done done)
    : m_reactor(reactor)
    , m_done(std::move(done))
    , m_alive(std::make_shared<bool>(true))
{
}

// The flag goes false first, so a reactor callback that still holds a weak reference to it does
// nothing instead of touching a destroyed object.
Connector::~Connector()
{
    *m_alive = false;
    Cancel();
}

// Alternates the families, IPv6 first, keeping the given order within each: IPv4 A, B, C with IPv6
// X gives X, A, B, C. One unreachable family thus costs a single delay before the other gets its
// turn.
std::vector<NetAddress> Connector::AttemptOrder(const std::vector<NetAddress>& addrs)
{
    std::vector<NetAddress> v6, v4, out;
    for (const NetAddress& a : addrs)
        (a.IsV4() ? v4 : v6).push_back(a);
    for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
        if (i < v6.size())
            out.push_back(v6[i]);
        if (i < v4.size())
            out.push_back(v4[i]);
    }
    return out;
}

void Connector::Start(std::vector<NetAddress> addrs, uint16_t port)
{
    Cancel();
    m_running = true;
    m_order = AttemptOrder(addrs);
    m_next = 0;
    m_port = port;
    // Stands as the result when the list is empty.
    m_lastError = kSockHostNotFound;
    m_tried = false;
    StartNext();
}

// Starts one attempt and returns; addresses that fail on the spot are skipped in the same call.
void Connector::StartNext()
{
    while (m_next < m_order.size()) {
        const NetAddress addr = m_order[m_next++];
        sockaddr_storage ss;
        socklen_t len = addr.ToSockaddr(m_port, ss);
        if (int refused = m_check ? m_check(reinterpret_cast<const sockaddr*>(&ss), len) : 0) {
            // A refusal is reported only if no address got past the check; once one was tried, its
            // connect error is the more useful answer.
            if (!m_tried)
                m_lastError = refused;
            continue;
        }
        m_tried = true;
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_lastError = SocketErrorFromErrno(errno);
            continue;
        }
        // A connect that completes at once is reported writable like any other.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
            m_lastError = SocketErrorFromErrno(errno);
            close(fd);
            continue;
        }
        std::weak_ptr<bool> alive = m_alive;
        if (!m_reactor.Add(fd, Reactor::kWritable, [this, alive, fd](uint32_t) {
                if (auto live = alive.lock(); live && *live)
                    OnWritable(fd);
            })) {
            m_lastError = kSockNoBuffers;
            close(fd);
            continue;
        }
        // The newest attempt must stay at the back: AttemptFailed recognises it by that position.
        m_attempts.push_back({fd, addr});
        ArmTimer();
        return;
    }
    // With the list used up, attempts still under way decide the result. Only when there are none
    // is the failure reported here, and through a post, since the caller may still be inside
    // Start.
    if (m_attempts.empty())
        FinishLater(m_lastError);
}

void Connector::ArmTimer()
{
    if (m_timer)
        m_reactor.CancelTimer(m_timer);
    m_timer = 0;
    // The last address has no successor to wait for.
    if (m_next >= m_order.size())
        return;
    std::weak_ptr<bool> alive = m_alive;
    // The run number changes at each Finish and Cancel, so a callback left over from an earlier
    // race is recognised and dropped.
    uint64_t run = m_run;
    m_timer = m_reactor.AddTimer(kAttemptDelay, Millis(0), [this, alive, run] {
        auto live = alive.lock();
        if (!live || !*live || run != m_run)
            return;
        m_timer = 0;
        StartNext();
    });
}

void Connector::OnWritable(int fd)
{
    auto it = std::find_if(m_attempts.begin(), m_attempts.end(), [fd](const Attempt& a) { return a.fd == fd; });
    if (it == m_attempts.end())
        return;
    // Writability only says that the connect ended; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
        soerr = errno;
    if (soerr == 0) {
        Win(fd, it->addr);
        return;
    }
    AttemptFailed(fd, SocketErrorFromErrno(soerr));
}

// With attempts 7 and 8 open and addresses left, a failure of 7 changes nothing, as the timer
// armed for 8 still brings the next one. A failure of 8 starts the next at once.
void Connector::AttemptFailed(int fd, int err)
{
    bool latest = !m_attempts.empty() && m_attempts.back().fd == fd;
    m_attempts.erase(std::find_if(m_attempts.begin(), m_attempts.end(), [fd](const Attempt& a) { return a.fd == fd; }));
    m_reactor.Forget(fd);
    close(fd);
    m_lastError = err;
    if (m_next < m_order.size()) {
        // The newest attempt failed before its delay ran out: no reason to wait.
        if (latest)
            StartNext();
        return;
    }
    if (m_attempts.empty())
        Finish(-1, m_lastError, {});
}

void Connector::Win(int fd, const NetAddress& addr)
{
    // Off the list before Finish, whose CloseAll would otherwise close the winning descriptor.
    m_attempts.erase(std::find_if(m_attempts.begin(), m_attempts.end(), [fd](const Attempt& a) { return a.fd == fd; }));
    m_reactor.Remove(fd); // the owner registers it afresh
    Finish(fd, 0, {addr, m_port});
}

void Connector::FinishLater(int err)
{
    std::weak_ptr<bool> alive = m_alive;
    uint64_t run = m_run;
    m_reactor.Post([this, alive, run, err] {
        auto live = alive.lock();
        if (live && *live && run == m_run && m_running)
            Finish(-1, err, {});
    });
}

void Connector::CloseAll()
{
    for (const Attempt& a : m_attempts) {
        // Out of the reactor before the close, because the kernel may give the same number to a
        // new descriptor right after it.
        m_reactor.Forget(a.fd);
        close(a.fd);
    }
    m_attempts.clear();
    if (m_timer)
        m_reactor.CancelTimer(m_timer);
    m_timer = 0;
}

void Connector::Finish(int fd, int err, NetEndpoint peer)
{
    CloseAll();
    m_running = false;
    // State is settled before the callback, and the callback is copied to the stack, so no member
    // is needed once it runs.
    ++m_run;
    // The receiver may destroy this connector or start it again.
    Done done = m_done;
    done(fd, err, peer);
}

// Ends the race without calling back; a failure already posted finds another run number and is
// dropped.
void Connector::Cancel()
{
    CloseAll();
    m_running = false;
    ++m_run;
}

// Returns 0 with a connected, blocking socket in *fd, owned by the caller, or an error with *fd at
// -1. A negative abortFd means no abort signal; a nonzero result of prepare skips that address and
// becomes the error unless a later one replaces it.
int ConnectFirstBlocking(const std::vector<NetAddress>& addrs, uint16_t port, Millis timeout, int abortFd,
                         const std::function<int(int fd, const NetAddress& addr)>& prepare, int* fd)
{
    using Clock = std::chrono::steady_clock;
    *fd = -1;
    const std::vector<NetAddress> order = Connector::AttemptOrder(addrs);
    const auto deadline = Clock::now() + timeout;
    std::vector<int> open; // attempts under way, the newest last
    size_t next = 0;
    auto nextAt = Clock::now();
    int err = kSockHostNotFound;
    int winner = -1;
    auto closeAll = [&] {
        for (int f : open)
            if (f != winner)
                close(f);
        open.clear();
    };
    for (;;) {
        // Start attempts while there is no other, or the newest one's delay is over.
        while (winner < 0 && next < order.size() && (open.empty() || Clock::now() >= nextAt)) {
            const NetAddress& addr = order[next++];
            sockaddr_storage ss;
            socklen_t len = addr.ToSockaddr(port, ss);
            int f = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (f < 0) {
                err = SocketErrorFromErrno(errno);
                continue;
            }
            if (int refused = prepare ? prepare(f, addr) : 0) {
                err = refused;
                close(f);
                continue;
            }
            if (connect(f, reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
                winner = f;
                open.push_back(f);
                break;
            }
            if (errno != EINPROGRESS) {
                err = SocketErrorFromErrno(errno);
                close(f);
                continue;
            }
            open.push_back(f);
            nextAt = Clock::now() + Connector::kAttemptDelay;
        }
        // Nothing open here means every address was used up, since the loop above goes on while
        // none is under way.
        if (winner >= 0 || open.empty())
            break;
        auto now = Clock::now();
        if (now >= deadline) {
            err = kSockTimedOut;
            break;
        }
        // Sleeps until the next start is due or the deadline, whichever is earlier. Rounding up
        // turns 0.4 ms into 1, where 0 would make poll spin.
        auto until = next < order.size() ? std::min(deadline, nextAt) : deadline;
        int wait = int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        std::vector<pollfd> p;
        for (int f : open)
            p.push_back({f, POLLOUT, 0});
        // Added last, so that p[i] and open[i] stay the same descriptor in the loop below.
        if (abortFd >= 0)
            p.push_back({abortFd, POLLIN, 0});
        int n = poll(p.data(), p.size(), std::max(wait, 0));
        // The deadline is a fixed point in time, so interrupted waits do not extend it.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = SocketErrorFromErrno(errno);
            break;
        }
        if (abortFd >= 0 && (p.back().revents & POLLIN)) {
            err = kSockConnAborted;
            break;
        }
        for (size_t i = 0; i < open.size() && winner < 0; ++i) {
            if (!p[i].revents)
                continue;
            int soerr = 0;
            socklen_t sl = sizeof soerr;
            if (getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0)
                soerr = errno;
            if (soerr == 0) {
                winner = p[i].fd;
                break;
            }
            err = SocketErrorFromErrno(soerr);
            // The newest attempt failed before its delay ran out: no reason to wait.
            if (p[i].fd == open.back())
                nextAt = Clock::now();
            close(p[i].fd);
            // Marks the entry as closed for the sweep below: with 5 and 6 open and 5 failed, p
            // holds -1 and 6, and open keeps only 6.
            p[i].fd = -1;
        }
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [&](int f) {
                                      return std::none_of(p.begin(), p.end(),
                                                          [f](const pollfd& q) { return q.fd == f; });
                                  }),
                   open.end());
    }
    closeAll();
    if (winner < 0)
        return err;
    // The race needed a non-blocking socket; the caller gets a blocking one.
    int fl = fcntl(winner, F_GETFL);
    fcntl(winner, F_SETFL, fl & ~O_NONBLOCK);
    *fd = winner;
    return 0;
}

} // namespace vs
