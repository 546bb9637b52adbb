#include "mail/exchange/MailRequester.h"

#include "engine/EngineDoc.h"
#include "mail/exchange/MailDaemon.h"
#include "platform/net/Resolver.h"
#include "platform/net/SocketError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int LastSocketError()
{
    return vs::SocketErrorFromErrno(errno);
}

} // namespace

bool SplitServerPort(std::string& host, uint16_t& port)
{
    // "name:port" picks another port than the protocol's own.
    size_t colon = host.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= host.size() || colon + 6 < host.size())
        return false;
    unsigned long value = 0;
    for (size_t i = colon + 1; i < host.size(); ++i) {
        if (host[i] < '0' || host[i] > '9')
            return false;
        value = value * 10 + unsigned(host[i] - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = uint16_t(value);
    host.resize(colon);
    return true;
}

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
    ExEvent* events[] = {&m_awakeEvt, &m_reqEndEvt, &m_readingEvt, &m_idleEvt, &m_slotRdyEvt, &m_replyRdyEvt};
    for (ExEvent* e : events) {
        if (!e->Create())
            return;
        e->Reset();
    }
    try {
        m_thread = std::thread([this] { ReqThread(); });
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

void MailRequester::CloseLocked()
{
    if (!m_connected && m_socket < 0)
        return;
    m_connected = false;
    if (m_socket >= 0) {
        // Both directions: a receive blocked on this socket returns at once.
        ::shutdown(m_socket, SHUT_RDWR);
        if (m_readerOwnsClose && m_readerSocket == m_socket) {
            m_readerOwnsClose = false; // the reader closes it when its receive returns
        } else {
            ::close(m_socket);
        }
        m_socket = -1;
    }
}

void MailRequester::ReqClose()
{
    ExLockGuard g(m_lock);
    if (m_connected)
        CloseLocked();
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
    m_slotRdyEvt.Set();
}

bool MailRequester::ReplyWaiting()
{
    return m_replyRdyEvt.IsSet();
}

int MailRequester::WaitLine(std::string& line)
{
    line.clear();
    if (!m_replyRdyEvt.WaitReset(m_replyTimeout))
        return kReqTimeout;
    ExLockGuard g(m_lock);
    // A line handed over just before the server closed is still its answer.
    if (!m_lineWaiting)
        return kReqFailed;
    m_lineWaiting = false;
    line = m_reply;
    return kReqOk;
}

int MailRequester::SendRaw(const std::string& text)
{
    int fd;
    {
        ExLockGuard g(m_lock);
        fd = m_socket;
    }
    if (fd < 0)
        return -1;
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return sent ? int(sent) : -1;
        sent += size_t(n);
    }
    return int(sent);
}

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
            } else {
                fd = m_socket;
                m_readerSocket = fd;
                m_readerOwnsClose = true;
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
                line[count] = 0;
                Trace("%s: Received <%s>.", m_names.threadName, line);
                m_slotRdyEvt.WaitReset(-1);
                ExLockGuard g(m_lock);
                if (m_stop) {
                    stopped = true;
                    break;
                }
                m_reply.assign(line, size_t(count));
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
            if (m_readerOwnsClose && m_socket == fd) {
                m_readerOwnsClose = false;
                m_readerSocket = -1;
                if (!stopped)
                    Trace("%s: Error %d running function recv (Len %d).", m_names.threadName, error, count);
                CloseLocked();
            } else {
                // Another thread shut the connection down and left the close to us.
                if (!stopped)
                    Trace("%s: Error %d running function recv (Len %d).", m_names.threadName, error, count);
                m_readerOwnsClose = false;
                m_readerSocket = -1;
                ::close(fd);
            }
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
    if (!m_idleEvt.Wait(m_replyTimeout)) {
        Trace("%s: Error waiting thread idle.", fn);
        result = kReqTimeout;
    }
    if (result == kReqOk) {
        m_lock.Lock();
        m_stop = false;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            int err = LastSocketError();
            m_lock.Unlock();
            Trace("%s: Error %d in function socket.", fn, err);
            result = kReqFailed;
        } else {
            struct linger lg = {1, 5};
            // The send time-out also bounds the connect, so an unreachable
            // server does not hold the run for minutes.
            struct timeval tv = {m_replyTimeout / 1000, (m_replyTimeout % 1000) * 1000};
            uint32_t addr = 0;
            std::string host = server;
            uint16_t port = m_names.port;
            SplitServerPort(host, port);
            if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
                int err = LastSocketError();
                ::close(fd);
                m_lock.Unlock();
                Trace("%s: Error %d setting SO_DONTLINGER option.", fn, err);
                result = kReqFailed;
            } else if (vs::Resolver::ResolveBlocking(host, &addr) != 0 &&
                       !vs::ParseDottedAddress(host, &addr)) {
                ::close(fd);
                m_lock.Unlock();
                Trace("%s: Unable to resolve <%s>.", fn, server.c_str());
                result = kReqFailed;
            } else {
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                sa.sin_addr.s_addr = htonl(addr);
                uint32_t inMemory = sa.sin_addr.s_addr;
                Trace("%s: Connecting to address 0x%lx.", fn, (unsigned long)inMemory);
                int rc;
                do {
                    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
                } while (rc != 0 && errno == EINTR);
                if (rc != 0) {
                    int err = LastSocketError();
                    ::shutdown(fd, SHUT_WR);
                    ::close(fd);
                    m_lock.Unlock();
                    Trace("%s: Error %d in function connect.", fn, err);
                    result = kReqFailed;
                } else {
                    m_socket = fd;
                    m_connected = true;
                    m_slotRdyEvt.Set();
                    m_replyRdyEvt.Reset();
                    m_lineWaiting = false;
                    m_lock.Unlock();
                    m_awakeEvt.Set();
                    result = JudgeGreeting(fn);
                }
            }
        }
    }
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
