/*
 * Runs the client side of one mail connection: the calling thread sends commands and takes
 * replies, while a reader thread receives lines and passes them over through two events. Connect
 * takes the slot, waits until the reader is idle, opens the socket, wakes the reader and lets the
 * derived class judge the greeting. A later exchange goes through BeginExchange, SendRaw, WaitLine
 * and SlotRelease in that order. A lost connection reaches a waiting exchange as a reply event
 * without a line. Descriptors used outside m_lock are counted, so a close from another thread
 * cannot take one away in the middle of a call.
 */
#include "mail/exchange/MailRequester.h"

#include "engine/EngineDoc.h"
#include "mail/exchange/MailDaemon.h"
#include "platform/net/Connector.h"
#include "platform/net/Resolver.h"
#include "platform/net/SocketError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

int LastSocketError()
{
    return vs::SocketErrorFromErrno(errno);
}

} // namespace

bool MailRequesterInit(const char* fn, const char* protocol, int traceModule, TraceManager*& trace,
                       const std::function<bool()>& create)
{
    if (!trace) {
        trace = TraceOpen(kTraceConfigFile, traceModule);
        if (!trace) {
            std::printf("%s: Error initializing traces.\n", fn);
            return false;
        }
    }
    if (!create()) {
        std::printf("%s: Error initializing %s requester.\n", fn, protocol);
        return false;
    }
    ExTraceWrite(trace, "%s: ----------------------------------------------------------------", fn);
    tzset();
    MailDaemonEnable(true);
    return true;
}

// The trace must outlive release, because the requester's destructor and its ending reader thread
// still write to it. The null pointer lets a later MailRequesterInit open a new one.
void MailRequesterTerminate(const char* fn, const char* className, TraceManager*& trace,
                            const std::function<void()>& release)
{
    MailDaemonStop();
    ExTraceWrite(trace, "%s: Closing %s.", fn, className);
    release();
    if (trace)
        TraceClose(trace);
    trace = nullptr;
}

MailRequester::MailRequester(vs::EngineDoc* doc, std::string hostName, ExTraceManager* trace, const Names& names)
    : m_trace(trace)
    , m_doc(doc)
    , m_hostName(std::move(hostName))
    , m_names(names)
{
    // A failure at any step leaves the thread unstarted: every operation then gives 5.
    if (!m_lock.Create(m_names.lockName))
        return;
    // Non-blocking, because ConnectAbortable empties the counter by reading until a read fails; a
    // blocking descriptor would hang there on a counter of zero.
    m_abortFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_abortFd < 0)
        return;
    ExEvent* events[] = {&m_awakeEvt, &m_reqEndEvt, &m_readingEvt, &m_idleEvt, &m_slotRdyEvt, &m_replyRdyEvt};
    for (ExEvent* e : events) {
        if (!e->Create())
            return;
        e->Reset();
    }
    try {
        m_thread = std::thread([this] { ReqThread(); });
        // std::thread throws when it cannot start a thread; the flag then stays false and the
        // destructor neither waits nor joins.
        m_threadStarted = true;
    } catch (...) {
        m_reqEndEvt.Set();
    }
}

MailRequester::~MailRequester()
{
    m_lock.Lock();
    if (m_slotBusy)
        Trace("%s: Error. Slot busy.", m_names.destructorName);
    m_lock.Unlock();
    if (m_threadStarted) {
        m_lock.Lock();
        // Set before the wake-ups, so the reader finds the flag whichever wait it leaves: the
        // receive (ended by ReqClose), the wait for a connection (m_awakeEvt) or the hand-over
        // (m_slotRdyEvt).
        m_stop = true;
        m_lock.Unlock();
        ReqClose();
        m_awakeEvt.Set();
        // The reader may be waiting to hand over a line nobody takes any more.
        m_slotRdyEvt.Set();
        m_reqEndEvt.Wait(-1);
        if (m_thread.joinable())
            m_thread.join();
    }
    if (m_abortFd >= 0)
        ::close(m_abortFd);
}

bool MailRequester::IsConnected()
{
    ExLockGuard g(m_lock);
    return m_connected;
}

bool MailRequester::HasSocket()
{
    ExLockGuard g(m_lock);
    return m_socket >= 0;
}

void MailRequester::Trace(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ExTraceWriteV(m_trace, fmt, ap);
    va_end(ap);
}

// The caller holds m_lock. With a receive and a send in progress on descriptor 9, the pair (9, 2)
// goes to m_retired and the second ReleaseLocked closes it.
void MailRequester::CloseLocked()
{
    if (!m_connected && m_socket < 0)
        return;
    m_connected = false;
    if (m_socket >= 0) {
        // Both directions: a receive blocked on this socket returns at once.
        ::shutdown(m_socket, SHUT_RDWR);
        if (m_socketUsers > 0)
            m_retired.emplace_back(m_socket, m_socketUsers);
        else
            ::close(m_socket);
        m_socketUsers = 0;
        m_socket = -1;
    }
}

int MailRequester::AcquireLocked()
{
    if (m_socket >= 0)
        ++m_socketUsers;
    return m_socket;
}

// A release on the current socket just lowers the count, since the connection goes on. A retired
// descriptor is still open, so the system cannot have given its number to the new m_socket, and
// comparing numbers tells the two apart.
void MailRequester::ReleaseLocked(int fd)
{
    if (fd < 0)
        return;
    if (fd == m_socket) {
        --m_socketUsers;
        return;
    }
    for (auto it = m_retired.begin(); it != m_retired.end(); ++it) {
        if (it->first == fd) {
            if (--it->second == 0) {
                ::close(fd);
                m_retired.erase(it);
            }
            return;
        }
    }
}

void MailRequester::ReqClose()
{
    ExLockGuard g(m_lock);
    if (m_connected)
        CloseLocked();
    // m_connecting is a flag, not a descriptor: 1 while ConnectAbortable waits, -1 otherwise. The
    // write makes m_abortFd readable, which ends that wait.
    if (m_connecting >= 0 && m_abortFd >= 0) {
        uint64_t one = 1;
        (void)!::write(m_abortFd, &one, sizeof one);
    }
}

void MailRequester::CloseTraced(const char* fn)
{
    ExLockGuard g(m_lock);
    if (m_connected) {
        Trace("%s: Closing socket.", fn);
        CloseLocked();
    }
}

bool MailRequester::SlotAcquire()
{
    ExLockGuard g(m_lock);
    if (m_slotBusy)
        return false;
    m_slotBusy = true;
    // The reader's permission for one hand-over, used up by it; an exchange that expects more
    // lines must call SetSlotReady.
    m_slotRdyEvt.Set();
    return true;
}

int MailRequester::BeginExchange()
{
    if (!ThreadStarted())
        return kReqNoThread;
    if (!IsConnected())
        return kReqNotConnected;
    if (!SlotAcquire())
        return kReqSlotBusy;
    return kReqOk;
}

bool MailRequester::SlotRelease()
{
    ExLockGuard g(m_lock);
    if (!m_slotBusy)
        return false;
    m_slotBusy = false;
    m_slotRdyEvt.Set();
    return true;
}

void MailRequester::SetSlotReady()
{
    // Lines of the last hand-over still unread: the reader waits for them.
    if (m_local.empty())
        m_slotRdyEvt.Set();
}

bool MailRequester::ReplyWaiting()
{
    return !m_local.empty() || m_replyRdyEvt.IsSet();
}

// The time-out covers one hand-over, not a whole reply: lines left in m_local are given out
// without waiting. An event without m_lineWaiting means the connection ended.
int MailRequester::WaitLine(std::string& line)
{
    line.clear();
    if (m_local.empty()) {
        if (!m_replyRdyEvt.WaitReset(m_replyTimeout))
            return kReqTimeout;
        ExLockGuard g(m_lock);
        // A line handed over just before the server closed is still its answer.
        if (!m_lineWaiting)
            return kReqFailed;
        m_lineWaiting = false;
        m_local.swap(m_batch);
        m_batch.clear();
    }
    if (m_local.empty())
        return kReqFailed;
    line = std::move(m_local.front());
    m_local.pop_front();
    return kReqOk;
}

// The socket is used outside the lock, so ReqClose can still shut it down during a blocked send. A
// failure midway gives the bytes sent so far, say 10 of 30, so callers compare the result with the
// length; an empty text gives -1.
int MailRequester::SendRaw(const std::string& text)
{
    int fd;
    {
        ExLockGuard g(m_lock);
        fd = AcquireLocked();
    }
    if (fd < 0)
        return -1;
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ExLockGuard g(m_lock);
    ReleaseLocked(fd);
    return sent ? int(sent) : -1;
}

// Receives only when m_input is used up. A line longer than capacity comes in pieces: 5000 bytes
// with capacity 4095 give 4095, then 905, and just the last piece ends in LF. When a receive fails
// with nothing collected, errno is left as it is for the caller's LastSocketError.
int MailRequester::ReqReadLine(int fd, char* buffer, int capacity)
{
    int n = 0;
    while (n < capacity) {
        if (m_inputPos >= m_inputFill) {
            if (n > 0 && buffer[n - 1] == '\n')
                break;
            ssize_t r = ::recv(fd, m_input, sizeof m_input, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                if (n > 0)
                    return n; // a last piece without its LF; the next call reports the end
                return int(r);
            }
            m_inputFill = int(r);
            m_inputPos = 0;
        }
        char c = m_input[m_inputPos++];
        buffer[n++] = c;
        if (c == '\n')
            break;
    }
    return n;
}

void MailRequester::ReqThread()
{
    char line[4097];
    {
        ExLockGuard g(m_lock);
        m_readerAlive = true;
    }
    for (;;) {
        {
            ExLockGuard g(m_lock);
            if (m_stop)
                break;
        }
        m_readingEvt.Reset();
        m_idleEvt.Set();
        Trace("%s: Waiting connection.", m_names.threadName);
        m_awakeEvt.WaitReset(-1);
        int fd;
        {
            ExLockGuard g(m_lock);
            if (m_stop)
                break;
            if (!m_connected) {
                fd = -1;
                // Closed before it was read (a stop right after the connect):
                // the connect waiting for the greeting learns it now, not
                // after the reply time-out.
                if (m_slotBusy)
                    m_replyRdyEvt.Set();
            } else {
                fd = AcquireLocked();
                // Bytes left from the previous connection must not be read as this server's
                // greeting.
                m_inputFill = m_inputPos = 0;
            }
        }
        if (fd < 0) {
            Trace("%s: bad connection.", m_names.threadName);
            continue;
        }
        m_idleEvt.Reset();
        m_readingEvt.Set();

        bool stopped = false;
        int count = 0;
        int error = 0;
        for (;;) {
            if (m_doc)
                m_doc->RestartIdleTimer();
            count = ReqReadLine(fd, line, 4095);
            error = count < 0 ? LastSocketError() : 0;
            {
                ExLockGuard g(m_lock);
                stopped = m_stop;
            }
            if (stopped)
                break;
            if (count > 0) {
                std::deque<std::string> batch;
                for (;;) {
                    line[count] = 0;
                    Trace("%s: Received <%s>.", m_names.threadName, line);
                    // The length is passed, so NUL bytes inside a line are kept, while the trace
                    // shows the text up to the first one.
                    batch.emplace_back(line, size_t(count));
                    // Only lines that are complete in the buffer: reading on must not block.
                    const char* rest = m_input + m_inputPos;
                    const size_t left = size_t(m_inputFill - m_inputPos);
                    if (left == 0 || (!std::memchr(rest, '\n', left) && left < 4095))
                        break;
                    // This does not receive: either a LF is in the buffer, or at least 4095 bytes
                    // are, which fill the capacity as a piece of a long line.
                    count = ReqReadLine(fd, line, 4095);
                    if (count <= 0)
                        break;
                }
                m_slotRdyEvt.WaitReset(-1);
                ExLockGuard g(m_lock);
                if (m_stop) {
                    stopped = true;
                    break;
                }
                // Appended, not assigned: SlotAcquire and SlotRelease also set the ready event, so
                // lines of an earlier hand-over may still be in m_batch.
                for (std::string& l : batch)
                    m_batch.push_back(std::move(l));
                m_lineWaiting = true;
                m_replyRdyEvt.Set();
                continue;
            }
            if (count < 0 && error == vs::kSockWouldBlock) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            break;
        }
        {
            ExLockGuard g(m_lock);
            if (!stopped)
                Trace("%s: Error %d running function recv (Len %d).", m_names.threadName, error, count);
            // Still the current connection: the end of it is ours to report.
            if (m_socket == fd)
                CloseLocked();
            // If CloseLocked ran just above, this thread's own use made it retire fd instead of
            // closing it; this call then closes it unless a send is still using it.
            ReleaseLocked(fd);
        }
        if (stopped)
            break;
        bool busy;
        {
            ExLockGuard g(m_lock);
            busy = m_slotBusy;
        }
        if (busy) {
            Trace("%s: Awaking slot due to sconnection.", m_names.threadName);
            // Waits until the exchange has taken the last line or released the slot. If the slot
            // is still busy, the event set below makes a WaitLine without a line fail at once
            // instead of after the time-out.
            m_slotRdyEvt.WaitReset(-1);
            ExLockGuard g(m_lock);
            if (m_slotBusy && !m_stop) {
                m_replyRdyEvt.Set();
                Trace("%s: Slot awaked.", m_names.threadName);
            }
        }
    }
    m_idleEvt.Reset();
    m_readingEvt.Reset();
    ReqClose();
    Trace("%s: Session closed.", m_names.threadName);
    {
        ExLockGuard g(m_lock);
        m_readerAlive = false;
    }
    m_reqEndEvt.Set();
}

int MailRequester::Connect(const std::string& server)
{
    const char* fn = m_names.connectName;
    if (!m_threadStarted)
        return kReqNoThread;
    if (!SlotAcquire())
        return kReqSlotBusy;
    {
        ExLockGuard g(m_lock);
        if (m_connected) {
            Trace("%s: Closing socket.", fn);
            CloseLocked();
        }
    }
    int result = kReqOk;
    // Lines of the old connection that nobody took are nobody's now: the slot
    // stays ready, so the reader can hand them over, see the end of that
    // connection and go idle (they are cleared below).
    bool idle = false;
    const auto idleEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_replyTimeout);
    // With the default of 60000 ms this is up to about 3000 waits of 20 ms. The ready event is set
    // again each time, because the reader may need it twice: for a last hand-over and then for the
    // end of the connection.
    while (!(idle = m_idleEvt.Wait(20)) && std::chrono::steady_clock::now() < idleEnd)
        m_slotRdyEvt.Set();
    if (!idle) {
        Trace("%s: Error waiting thread idle.", fn);
        result = kReqTimeout;
    }
    if (result == kReqOk) {
        {
            ExLockGuard g(m_lock);
            m_stop = false;
        }
        std::string host = server;
        uint16_t port = m_names.port;
        SplitServerPort(host, port);
        std::vector<vs::NetAddress> addrs;
        int fd = -1;
        if (vs::Resolver::ResolveAllBlocking(host, &addrs) != 0) {
            Trace("%s: Unable to resolve <%s>.", fn, server.c_str());
            result = kReqFailed;
        } else if (int err = ConnectAbortable(addrs, port, fn, &fd); err != 0) {
            Trace("%s: Error %d in function connect.", fn, err);
            result = kReqFailed;
        } else {
            // The state changes in one locked step before the reader is woken. Resetting
            // m_replyRdyEvt drops a wake-up left by the old connection; done after m_awakeEvt.Set,
            // it could wipe out the new greeting and leave JudgeGreeting to time out.
            m_lock.Lock();
            m_socket = fd;
            m_connected = true;
            m_slotRdyEvt.Set();
            m_replyRdyEvt.Reset();
            m_lineWaiting = false;
            m_batch.clear();
            m_local.clear();
            m_lock.Unlock();
            m_awakeEvt.Set();
            result = JudgeGreeting(fn);
        }
    }
    // Released before the close below, so the reader that sees this close finds the slot free and
    // wakes nobody.
    SlotRelease();
    if (result != kReqOk) {
        ExLockGuard g(m_lock);
        if (m_connected) {
            Trace("%s: Closing socket.", fn);
            CloseLocked();
        }
    }
    return result;
}

int MailRequester::ConnectAbortable(const std::vector<vs::NetAddress>& addrs, uint16_t port, const char* fn,
                                    int* fd)
{
    // One read of an eventfd takes its whole count, so an abort meant for an earlier connect
    // cannot end this one.
    uint64_t drained = 0;
    while (::read(m_abortFd, &drained, sizeof drained) > 0) {
    }
    {
        ExLockGuard g(m_lock);
        if (m_stop)
            return vs::SocketErrorFromErrno(ECONNABORTED);
        m_connecting = 1;
    }
    auto prepare = [this, fn](int s, const vs::NetAddress& addr) {
        struct linger lg = {1, 5};
        // 60000 ms gives 60 s and 0 microseconds, 1500 ms gives 1 s and 500000. It ends a blocked
        // send in SendRaw when the server stops reading; the linger option lets a close wait up to
        // 5 seconds for unsent data.
        struct timeval tv = {m_replyTimeout / 1000, (m_replyTimeout % 1000) * 1000};
        if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
            int err = LastSocketError();
            Trace("%s: Error %d setting SO_DONTLINGER option.", fn, err);
            return err;
        }
        if (addr.IsV4())
            Trace("%s: Connecting to address 0x%lx.", fn, (unsigned long)htonl(addr.V4()));
        else
            Trace("%s: Connecting to address %s.", fn, addr.ToString().c_str());
        return 0;
    };
    // The reply time-out also bounds the connect, so an unreachable server
    // does not hold the run for minutes; a stop aborts it at once.
    int err = vs::ConnectFirstBlocking(addrs, port, vs::Millis(m_replyTimeout), m_abortFd, prepare, fd);
    ExLockGuard g(m_lock);
    m_connecting = -1;
    return err;
}
