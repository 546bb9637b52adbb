/*
 * Runs one non-blocking socket as a state machine on the reactor. The Create and Attach calls
 * supply a descriptor, UpdateInterest turns the state flags and selected events into what the
 * reactor watches, and OnEvents turns readiness into handler calls. A host name goes through the
 * resolver, then to a direct connect or a race between several addresses. Connect, Send and
 * Receive return false or -1 when they cannot finish and leave the code in m_lastError; for
 * Connect, would-block means the result comes later. A handler may close or destroy the socket, so
 * m_alive is checked before members are used again.
 */
#include "platform/net/AsyncSocket.h"

#include "platform/net/Connector.h"
#include "platform/net/Resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vs {

namespace {

bool SetNonBlocking(int fd, bool on)
{
    // The current flags are read first, so changing O_NONBLOCK leaves the other status flags as
    // they are.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// One end of a socket, as getpeername or getsockname gives it.
std::optional<NetEndpoint> EndName(int fd, int (*get)(int, sockaddr*, socklen_t*))
{
    // Has room for an address of either family; sl goes in as that room and comes back as the
    // length filled in.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (fd < 0 || get(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0)
        return std::nullopt;
    return NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
}

// Fails without touching the outputs when the end is not IPv4. Either output may be null.
bool EndNameV4(int fd, int (*get)(int, sockaddr*, socklen_t*), uint32_t* addr, uint16_t* port)
{
    auto ep = EndName(fd, get);
    if (!ep || !ep->address.IsV4())
        return false;
    if (addr)
        *addr = ep->address.V4();
    if (port)
        *port = ep->port;
    return true;
}

} // namespace

// Callbacks and code that runs a handler hold m_alive weakly. An expired or false flag tells them
// that this object is gone and its members must not be touched.
AsyncSocket::AsyncSocket(Reactor& reactor)
    : m_reactor(reactor)
    , m_alive(std::make_shared<bool>(true))
{
}

// The flag goes false before Close, so anything reached from there already sees the object as
// ended.
AsyncSocket::~AsyncSocket()
{
    *m_alive = false;
    Close();
}

// The -1 serves calls that return a count. Calls that return bool write "Fail(code), false", where
// the comma operator drops the -1.
int AsyncSocket::Fail(int err)
{
    m_lastError = err;
    return -1;
}

bool AsyncSocket::Create(uint16_t port, Kind kind, long events, const std::string& address)
{
    if (m_fd >= 0)
        return Fail(kSockInvalid), false;
    // Stays 0 for an empty address, which stands for every local IPv4 address.
    uint32_t addr = 0;
    if (!address.empty() && !ParseDottedAddress(address, &addr))
        return Fail(kSockAddrNotAvail), false;
    return CreateOn(AF_INET, NetAddress::FromV4(addr), port, kind, events);
}

bool AsyncSocket::CreateBothFamilies(uint16_t port, Kind kind, long events, const std::string& address)
{
    if (m_fd >= 0)
        return Fail(kSockInvalid), false;
    std::optional<NetAddress> at = address.empty() ? NetAddress() : NetAddress::Parse(address);
    if (!at)
        return Fail(kSockAddrNotAvail), false;
    if (at->IsV4() && at->V4() != 0)
        return CreateOn(AF_INET, *at, port, kind, events);
    if (at->IsV4())
        at = NetAddress(); // 0.0.0.0: every address of both families
    if (CreateOn(AF_INET6, *at, port, kind, events))
        return true;
    // A kernel without IPv6 still serves IPv4 on the same port.
    if (m_lastError == kSockAfNoSupport && *at == NetAddress())
        return CreateOn(AF_INET, NetAddress::FromV4(0), port, kind, events);
    return false;
}

bool AsyncSocket::CreateStreamFor(const std::string& host, long events)
{
    // A name starts out as an IPv4 socket, since its family is not known yet; the connect replaces
    // the descriptor later if the address found needs it.
    std::optional<NetAddress> literal = NetAddress::Parse(host);
    if (!literal || literal->IsV4())
        return Create(0, Kind::Stream, events);
    if (m_fd >= 0)
        return Fail(kSockInvalid), false;
    // No bind: the connect picks the local end, as it does for IPv4.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail(SocketErrorFromErrno(errno)), false;
    m_kind = Kind::Stream;
    m_fd = fd;
    m_family = AF_INET6;
    m_noDelay = false;
    m_lingerSeconds = -1;
    m_closeDelivered = false;
    m_events = events;
    m_wantWrite = false;
    UpdateInterest();
    return true;
}

bool AsyncSocket::CreateOn(int family, const NetAddress& bindTo, uint16_t port, Kind kind, long events)
{
    m_kind = kind;
    m_noDelay = false;
    m_lingerSeconds = -1;
    // Setting both flags in the call itself leaves no moment when a fork and exec on another
    // thread could inherit the descriptor.
    int fd = socket(family, (kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail(SocketErrorFromErrno(errno)), false;
    if (family == AF_INET6) {
        // IPv4 clients reach an IPv6 "::" socket too, whatever the sysctl default.
        int v6only = bindTo == NetAddress() ? 0 : 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    m_fd = fd;
    m_family = family;
    if (kind == Kind::Stream && port != 0) {
        // Listeners must come back on their port at once after a restart.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    bool anyAddress = family == AF_INET ? bindTo.V4() == 0 : bindTo == NetAddress();
    // An IPv4 socket with neither port nor address stays unbound, and the kernel picks its local
    // end at the connect or first send. The other combinations bind here.
    if (port != 0 || !anyAddress || family == AF_INET6) {
        sockaddr_storage ss;
        socklen_t sl = bindTo.ToSockaddr(port, ss, family);
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
            // Taken before close, which may change errno.
            int err = SocketErrorFromErrno(errno);
            close(fd);
            m_fd = -1;
            m_family = 0;
            return Fail(err), false;
        }
    }
    m_closeDelivered = false;
    m_events = events;
    m_wantWrite = false;
    UpdateInterest();
    return true;
}

int AsyncSocket::Family() const
{
    if (m_fd < 0)
        return 0;
    // Attach, AttachAccepted and ConnectorDone leave the family at 0; the kernel is then asked
    // once and the answer kept.
    if (m_family == 0) {
        int domain = 0;
        socklen_t len = sizeof domain;
        if (getsockopt(m_fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0)
            m_family = domain;
    }
    return m_family;
}

bool AsyncSocket::Listen(int backlog)
{
    if (m_fd < 0)
        return Fail(kSockNotSocket), false;
    if (listen(m_fd, backlog) != 0)
        return Fail(SocketErrorFromErrno(errno)), false;
    // Must be set before UpdateInterest, which keeps a stream socket out of the reactor while it
    // neither listens nor connects.
    m_listening = true;
    UpdateInterest();
    return true;
}

bool AsyncSocket::Accept(AsyncSocket& into)
{
    if (m_fd < 0)
        return Fail(kSockNotSocket), false;
    int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return Fail(SocketErrorFromErrno(errno)), false;
    // The new socket takes over this one's events except FD_ACCEPT, which belongs to listeners. If
    // Attach refuses, the descriptor is still owned here and has to be closed.
    if (!into.Attach(fd, m_events & ~FD_ACCEPT)) {
        close(fd);
        return Fail(into.GetLastError()), false;
    }
    return true;
}

// Takes ownership of fd only on success; after a failure the caller still has to close it.
bool AsyncSocket::Attach(int fd, long events)
{
    if (m_fd >= 0)
        return Fail(kSockInvalid), false;
    if (!SetNonBlocking(fd, true))
        return Fail(SocketErrorFromErrno(errno)), false;
    int type = 0;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    m_kind = type == SOCK_DGRAM ? Kind::Datagram : Kind::Stream;
    m_fd = fd;
    m_family = 0;
    m_events = events;
    m_closeDelivered = false;
    m_listening = false;
    // A stream is taken to be connected already. Without this mark UpdateInterest would keep it
    // out of the reactor; datagram sockets are watched without it.
    m_connected = m_kind == Kind::Stream;
    m_wantWrite = (events & FD_WRITE) != 0; // one OnSend as the connection begins
    UpdateInterest();
    return true;
}

// Makes no system call on fd itself, so fd must already be a non-blocking stream socket. With
// registerLater the socket stays out of the reactor until RegisterHeld.
bool AsyncSocket::AttachAccepted(int fd, long events, bool registerLater)
{
    if (m_fd >= 0)
        return Fail(kSockInvalid), false;
    m_kind = Kind::Stream;
    m_fd = fd;
    m_family = 0;
    m_events = events;
    m_closeDelivered = false;
    m_listening = false;
    m_connected = true;
    m_wantWrite = false; // the owner's output queue asks for writability
    m_holdRegistration = registerLater;
    UpdateInterest();
    return true;
}

void AsyncSocket::RegisterHeld()
{
    if (!m_holdRegistration)
        return;
    // Cleared first, because UpdateInterest does nothing while the hold is on. Interest that
    // changed during the hold is then registered in one step.
    m_holdRegistration = false;
    UpdateInterest();
}

bool AsyncSocket::StartConnect(const NetAddress& addr, uint16_t port)
{
    sockaddr_storage sa;
    socklen_t sl = addr.ToSockaddr(port, sa, Family());
    if (sl == 0)
        return Fail(kSockAfNoSupport), false;
    // A non-zero answer is the error code of a refusal, and the connect is not tried.
    if (int refused = CheckConnect(reinterpret_cast<const sockaddr*>(&sa), sl))
        return Fail(refused), false;
    // A connect that succeeds at once returns true and calls no handler here; LookupDone calls
    // OnConnect itself in that case.
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sl) == 0) {
        m_connecting = false;
        m_connected = true;
        m_wantWrite = (m_events & FD_WRITE) != 0;
        UpdateInterest();
        return true;
    }
    if (errno == EINPROGRESS) {
        m_connecting = true;
        // Inside a reactor iteration the registration waits for a queued probe. If the connection
        // is made by then, the socket joins the reactor once with its final interest, instead of
        // first joining for writability and being modified afterwards.
        if (m_probeConnect && m_reactor.InIteration() && !m_registered) {
            m_holdRegistration = true;
            // The socket may be destroyed before the queued call runs, and the captured this alone
            // could not show that.
            std::weak_ptr<bool> alive = m_alive;
            m_reactor.QueueAfter([this, alive] {
                auto live = alive.lock();
                if (live && *live)
                    ProbeConnect();
            });
            return Fail(kSockWouldBlock), false;
        }
        UpdateInterest();
        return Fail(kSockWouldBlock), false;
    }
    return Fail(SocketErrorFromErrno(errno)), false;
}

void AsyncSocket::ProbeConnect()
{
    // Since the probe was queued the socket may have been closed, finished its connect or begun
    // another lookup or race. The probe then leaves it alone.
    if (m_fd < 0 || !m_connecting || !m_holdRegistration || m_resolving || Racing())
        return;
    // A send on a socket still connecting fails, so growth of this count during SendOnConnect
    // proves the connection is made. Otherwise the error left in m_lastError, cleared just below,
    // decides.
    const uint64_t before = m_bytesSent;
    m_lastError = 0;
    SendOnConnect();
    int err = 0;
    if (m_bytesSent == before) {
        err = m_lastError;
        // Nothing to send: an empty send tells a connection made (0), one
        // under way (would block) and one refused (its error) apart.
        if (err == 0 && ::send(m_fd, nullptr, 0, MSG_NOSIGNAL) < 0)
            err = SocketErrorFromErrno(errno);
    }
    if (err == kSockWouldBlock) {
        m_lastError = 0;
        m_holdRegistration = false;
        UpdateInterest(); // waits for writability as any connect
        return;
    }
    m_connecting = false;
    m_connected = err == 0;
    m_lastError = err;
    std::weak_ptr<bool> alive = m_alive;
    // The owner's connect handler sends the rest; the socket then joins the
    // reactor once, with what that left.
    if (m_events & FD_CONNECT)
        OnConnect(err);
    // OnConnect may have destroyed this object, so the flag is read through the local weak pointer
    // before any member.
    auto live = alive.lock();
    if (!live || !*live)
        return;
    // The hold lasts through OnConnect, so a send in the handler that would block only sets
    // m_wantWrite; the one UpdateInterest below registers the outcome.
    m_holdRegistration = false;
    UpdateInterest();
}

bool AsyncSocket::ConnectAddress(uint32_t addr, uint16_t port)
{
    // A socket made on demand keeps the events selected earlier, or takes FD_ALL when there are
    // none.
    if (m_fd < 0 && !Create(0, Kind::Stream, m_events ? m_events : FD_ALL))
        return false;
    return StartConnect(NetAddress::FromV4(addr), port);
}

bool AsyncSocket::ConnectAddress(const NetAddress& addr, uint16_t port)
{
    if (addr.IsV4() && (m_fd < 0 || Family() == AF_INET))
        return ConnectAddress(addr.V4(), port);
    // What is left here is an IPv6 address, or an IPv4 address with an open socket of another
    // family. An open socket is switched over; a missing one is made in the right family.
    int family = addr.IsV4() ? AF_INET : AF_INET6;
    if (m_fd < 0) {
        if (!CreateOn(family, family == AF_INET ? NetAddress::FromV4(0) : NetAddress(), 0, Kind::Stream,
                      m_events ? m_events : FD_ALL))
            return false;
    } else if (!UseFamily(family)) {
        return false;
    }
    return StartConnect(addr, port);
}

void AsyncSocket::CarryOptions(int to) const
{
    // Only options set through this class are carried: nothing else sets
    // any on a socket before its connect, so none need reading back.
    if (m_noDelay) {
        int v = 1;
        setsockopt(to, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
    }
    // Minus one means no linger was set. Zero is a real setting and is carried too: it makes close
    // reset the connection.
    if (m_lingerSeconds >= 0) {
        linger l{1, m_lingerSeconds};
        setsockopt(to, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
}

// A socket's family is fixed when it is made, so a change needs a new descriptor. If that cannot
// be had, the old one stays in place.
bool AsyncSocket::UseFamily(int family)
{
    if (Family() == family)
        return true;
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail(SocketErrorFromErrno(errno)), false;
    ReplaceDescriptor(fd, family);
    return true;
}

void AsyncSocket::ReplaceDescriptor(int fd, int family)
{
    CarryOptions(fd);
    // Must come before close: the kernel may give the same number to the next descriptor, and the
    // reactor would still tie it to this socket.
    if (m_registered)
        m_reactor.Remove(m_fd);
    m_registered = false;
    close(m_fd);
    m_fd = fd;
    m_family = family;
}

bool AsyncSocket::Connect(const std::string& host, uint16_t port)
{
    // Ends a race left from an earlier call, whose winner would otherwise replace the descriptor
    // under the new attempt.
    if (m_connector)
        m_connector->Cancel();
    uint32_t addr;
    if (ParseDottedAddress(host, &addr))
        return ConnectAddress(addr, port);
    // Goes through ConnectAddresses so that m_ipv4Only applies to an IPv6 literal as well, which
    // then fails as host not found.
    if (auto literal = NetAddress::Parse(host))
        return ConnectAddresses({*literal}, port);
    // Literal addresses create a socket on demand above; a name needs one to exist already.
    if (m_fd < 0)
        return Fail(kSockNotSocket), false;
    if (host.empty())
        return Fail(kSockHostNotFound), false;
    m_connecting = true;
    m_resolving = true;
    // With m_resolving set, this takes the socket out of the reactor for the length of the lookup.
    UpdateInterest();
    std::weak_ptr<bool> alive = m_alive;
    // A Close and a new Connect before this answer comes make it stale.
    uint32_t seq = ++m_resolveSeq;
    auto current = [this, alive, seq] {
        // The order matters: the members after *live may be read only while the object exists. If
        // the lookup began with number 5 and Close raised the count to 6, its answer is dropped.
        auto live = alive.lock();
        return live && *live && m_resolving && seq == m_resolveSeq;
    };
    Resolver::ResolveAll(m_reactor, host, [this, current, port](int err, std::vector<NetAddress> addrs) {
        if (current())
            LookupDone(err, std::move(addrs), port);
    });
    // The resolver thread cannot be interrupted: its late answer is dropped.
    CancelLookupTimer();
    m_lookupTimer = m_reactor.AddTimer(kLookupTimeout, Millis(0), [this, current, port] {
        if (!current())
            return;
        // This timer has already fired; zeroing its id keeps LookupDone from cancelling it.
        m_lookupTimer = 0;
        LookupDone(kSockTimedOut, {}, port);
    });
    return Fail(kSockWouldBlock), false;
}

void AsyncSocket::CancelLookupTimer()
{
    if (m_lookupTimer)
        m_reactor.CancelTimer(m_lookupTimer);
    m_lookupTimer = 0;
}

void AsyncSocket::LookupDone(int err, std::vector<NetAddress> addrs, uint16_t port)
{
    // Must fall before the connect starts, since UpdateInterest keeps a resolving socket out of
    // the reactor. It also makes whichever comes second, the answer or the timeout, stale.
    m_resolving = false;
    CancelLookupTimer();
    if (err == 0 && m_fd >= 0) {
        // There are three outcomes: connected at once, reported here; under way, reported when the
        // connect ends; failed, reported below with the error left in m_lastError.
        if (ConnectAddresses(std::move(addrs), port)) {
            OnConnect(0);
            return;
        }
        if (m_lastError == kSockWouldBlock)
            return;
        err = m_lastError;
    }
    m_connecting = false;
    UpdateInterest();
    m_lastError = err ? err : kSockNotSocket;
    if (m_events & FD_CONNECT)
        OnConnect(m_lastError);
}

bool AsyncSocket::ConnectAddresses(std::vector<NetAddress> addrs, uint16_t port)
{
    if (m_ipv4Only)
        addrs.erase(std::remove_if(addrs.begin(), addrs.end(), [](const NetAddress& a) { return !a.IsV4(); }),
                    addrs.end());
    if (addrs.empty())
        return Fail(kSockHostNotFound), false;
    // One address connects on this socket itself. Two or more race through the connector, and the
    // winning descriptor replaces this one.
    if (addrs.size() == 1)
        return ConnectAddress(addrs.front(), port);
    if (m_fd < 0 && !Create(0, Kind::Stream, m_events ? m_events : FD_ALL))
        return false;
    if (!m_connector)
        m_connector = std::make_unique<Connector>(m_reactor, [this](int fd, int e, NetEndpoint) {
            ConnectorDone(fd, e);
        });
    // Applies to the race the same refusal that StartConnect makes for a single address.
    m_connector->SetCheck([this](const sockaddr* to, socklen_t len) { return CheckConnect(to, len); });
    m_connector->Start(std::move(addrs), port);
    // The socket waits outside the reactor until the winner replaces it.
    m_connecting = true;
    UpdateInterest();
    return Fail(kSockWouldBlock), false;
}

bool AsyncSocket::Racing() const
{
    return m_connector && m_connector->Running();
}

// The winner is passed on with family 0, so Family() asks the kernel which one won. When the race
// fails, this socket keeps its own descriptor.
void AsyncSocket::ConnectorDone(int fd, int err)
{
    if (fd >= 0) {
        // The winner takes this socket's place, with the options set on it.
        ReplaceDescriptor(fd, 0);
    }
    ReportConnected(fd >= 0 ? 0 : err);
}

int AsyncSocket::Send(const void* data, int len)
{
    if (m_fd < 0)
        return Fail(kSockNotSocket);
    // MSG_NOSIGNAL turns a send on a broken connection into an error instead of a SIGPIPE that
    // would end the program. MSG_MORE lets the kernel hold back a partly filled segment while more
    // is to come.
    ssize_t n = ::send(m_fd, data, size_t(len), MSG_NOSIGNAL | (m_holdForEnd ? MSG_MORE : 0));
    if (n < 0) {
        int err = SocketErrorFromErrno(errno);
        // Asks for one OnSend when there is room again. A short count is a success and does not
        // ask; if m_wantWrite is already set, the reactor call is saved.
        if (err == kSockWouldBlock && !m_wantWrite) {
            m_wantWrite = true;
            UpdateInterest();
        }
        return Fail(err);
    }
    m_bytesSent += uint64_t(n);
    return int(n);
}

int AsyncSocket::Receive(void* data, int len)
{
    if (m_fd < 0)
        return Fail(kSockNotSocket);
    ssize_t n = ::recv(m_fd, data, size_t(len), 0);
    // Failed reads count too: TakeRestAndEnd compares this number to learn whether the handler
    // tried to read.
    ++m_reads;
    if (n < 0)
        return Fail(SocketErrorFromErrno(errno));
    // Zero bytes mean the end only on a stream and only when some were asked for; an empty
    // datagram also reads as zero.
    if (n == 0 && len > 0 && m_kind == Kind::Stream)
        m_endRead = true;
    m_bytesRead += uint64_t(n);
    return int(n);
}

// Moves bytes into the pipe without copying them through a user buffer, and updates the same
// counters as Receive so that TakeRestAndEnd works with either. Errors are left in errno, not in
// m_lastError.
long AsyncSocket::ReceiveToPipe(int pipeFd, size_t max)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = ::splice(m_fd, nullptr, pipeFd, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    ++m_reads;
    if (n == 0 && max > 0 && m_kind == Kind::Stream)
        m_endRead = true;
    if (n > 0)
        m_bytesRead += uint64_t(n);
    return long(n);
}

int AsyncSocket::SendToAddress(const void* data, int len, uint32_t addr, uint16_t port)
{
    return SendToEndpoint(data, len, NetEndpoint{NetAddress::FromV4(addr), port});
}

int AsyncSocket::SendToEndpoint(const void* data, int len, const NetEndpoint& to)
{
    if (m_fd < 0)
        return Fail(kSockNotSocket);
    sockaddr_storage sa;
    socklen_t sl = to.address.ToSockaddr(to.port, sa, Family());
    if (sl == 0)
        return Fail(kSockAfNoSupport); // IPv6 target, IPv4 socket
    // Unlike Send, a full buffer here is only reported; no OnSend is asked for.
    ssize_t n = ::sendto(m_fd, data, size_t(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sl);
    if (n < 0)
        return Fail(SocketErrorFromErrno(errno));
    return int(n);
}

int AsyncSocket::SendTo(const void* data, int len, uint16_t port, const std::string& host)
{
    uint32_t addr;
    if (!ParseDottedAddress(host, &addr))
        return Fail(kSockHostNotFound); // datagram targets are numeric; names are resolved beforehand
    return SendToAddress(data, len, addr, port);
}

int AsyncSocket::ReceiveFrom(void* data, int len, uint32_t* addr, uint16_t* port)
{
    std::optional<NetEndpoint> from;
    int n = ReceiveFromAny(data, len, &from);
    if (n < 0)
        return n;
    // This call can name only IPv4 senders. The datagram has already been taken from the queue,
    // and the caller is told that nothing is waiting.
    if (from && !from->address.IsV4())
        return Fail(kSockWouldBlock);
    if (addr)
        *addr = from ? from->address.V4() : 0;
    if (port)
        *port = from ? from->port : 0;
    return n;
}

int AsyncSocket::ReceiveFromEndpoint(void* data, int len, NetEndpoint* from)
{
    std::optional<NetEndpoint> got;
    int n = ReceiveFromAny(data, len, &got);
    // A sender that cannot be read gives an empty endpoint, not a failure.
    if (n >= 0 && from)
        *from = got.value_or(NetEndpoint{});
    return n;
}

int AsyncSocket::ReceiveFromAny(void* data, int len, std::optional<NetEndpoint>* from)
{
    if (m_fd < 0)
        return Fail(kSockNotSocket);
    sockaddr_storage sa{};
    socklen_t sl = sizeof sa;
    ssize_t n = ::recvfrom(m_fd, data, size_t(len), 0, reinterpret_cast<sockaddr*>(&sa), &sl);
    if (n < 0)
        return Fail(SocketErrorFromErrno(errno));
    *from = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), sl);
    return int(n);
}

bool AsyncSocket::ShutDown(int how)
{
    if (m_fd < 0)
        return Fail(kSockNotSocket), false;
    // Values of how other than the two named ones shut both directions. The descriptor stays open
    // until Close.
    int h = how == kShutReceive ? SHUT_RD : how == kShutSend ? SHUT_WR : SHUT_RDWR;
    if (shutdown(m_fd, h) != 0)
        return Fail(SocketErrorFromErrno(errno)), false;
    return true;
}

// Calls no handler, so an owner that closes gets no OnClose. It may be called again or without a
// descriptor; a running race, lookup or timer is ended either way.
void AsyncSocket::Close()
{
    if (m_connector)
        m_connector->Cancel();
    m_resolving = false;
    CancelLookupTimer();
    // Makes the answer to a lookup still under way stale, even if a new Connect sets m_resolving
    // again before it arrives.
    ++m_resolveSeq;
    m_connecting = false;
    if (m_fd < 0)
        return;
    if (m_registered) {
        // epoll keeps a registration as long as another descriptor refers to the same socket, so a
        // shared one is removed explicitly. Otherwise the close below ends it, and the reactor
        // only has to drop its own record.
        if (m_shared)
            m_reactor.Remove(m_fd);
        else
            m_reactor.Forget(m_fd);
    }
    m_registered = false;
    m_holdRegistration = false;
    m_shared = false;
    close(m_fd);
    m_fd = -1;
    m_family = 0;
    m_listening = false;
    m_connected = false;
    m_holdForEnd = false;
}

bool AsyncSocket::AsyncSelect(long events)
{
    if (m_fd < 0)
        return Fail(kSockNotSocket), false;
    // Compared before the old mask is overwritten: selecting FD_WRITE again while it is already on
    // asks for no further OnSend.
    bool writeAdded = (events & FD_WRITE) && !(m_events & FD_WRITE);
    m_events = events;
    if (writeAdded)
        m_wantWrite = true; // selecting FD_WRITE reports writability once
    UpdateInterest();
    return true;
}

// The request holds for one OnSend, as OnEvents clears the flag before the call; an owner with
// more to send sets it again. It has no effect unless FD_WRITE is selected.
void AsyncSocket::SetWriteInterest(bool on)
{
    if (m_wantWrite == on)
        return;
    m_wantWrite = on;
    UpdateInterest();
}

bool AsyncSocket::PendingBytes(unsigned long* bytes) const
{
    int n = 0;
    if (m_fd < 0 || ioctl(m_fd, FIONREAD, &n) != 0)
        return false;
    *bytes = static_cast<unsigned long>(n);
    return true;
}

bool AsyncSocket::GetPeerName(uint32_t* addr, uint16_t* port) const
{
    return EndNameV4(m_fd, getpeername, addr, port);
}

bool AsyncSocket::GetSockName(uint32_t* addr, uint16_t* port) const
{
    return EndNameV4(m_fd, getsockname, addr, port);
}

std::optional<NetEndpoint> AsyncSocket::PeerEndpoint() const
{
    return EndName(m_fd, getpeername);
}

std::optional<NetEndpoint> AsyncSocket::LocalEndpoint() const
{
    return EndName(m_fd, getsockname);
}

bool AsyncSocket::SetLinger(bool on, int seconds)
{
    linger l{on ? 1 : 0, seconds};
    if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        return false;
    // Kept for CarryOptions once the kernel has accepted it, in 16 bits: 40000 seconds is
    // remembered as 32767 and off as -1.
    m_lingerSeconds = on ? int16_t(std::clamp(seconds, 0, 32767)) : int16_t(-1);
    return true;
}

bool AsyncSocket::SetReuseAddress(bool on)
{
    int v = on ? 1 : 0;
    return m_fd >= 0 && setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0;
}

bool AsyncSocket::SetNoDelay(bool on)
{
    int v = on ? 1 : 0;
    if (m_fd < 0 || setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
        return false;
    // Remembered only after the kernel accepted it, so that CarryOptions can repeat it on a
    // replacement descriptor.
    m_noDelay = on;
    return true;
}

// Hands the descriptor over in blocking mode. The caller must close it, and this object no longer
// touches it.
int AsyncSocket::DetachBlocking()
{
    if (m_fd < 0)
        return -1;
    // The descriptor stays open afterwards, so epoll would go on reporting it here unless it is
    // removed.
    if (m_registered)
        m_reactor.Remove(m_fd);
    m_registered = false;
    int fd = m_fd;
    m_fd = -1;
    m_family = 0;
    m_connected = false;
    SetNonBlocking(fd, false);
    return fd;
}

void AsyncSocket::UpdateInterest()
{
    // A connected socket that has left the reactor after its close was reported must not join
    // again: its hang-up would wake the loop without end.
    if (m_fd < 0 || m_holdRegistration || (m_closeDelivered && !m_registered && m_connected))
        return;
    // An unconnected stream socket reports hang-up to epoll at once and for
    // ever: keep it out of the reactor until it listens, connects or is connected.
    if (m_resolving || Racing() || (m_kind == Kind::Stream && !m_connecting && !m_listening && !m_connected)) {
        if (m_registered)
            m_reactor.Remove(m_fd);
        m_registered = false;
        return;
    }
    uint32_t interest = 0;
    // The end of a connect, good or bad, shows as writability, so read interest would add nothing.
    if (m_connecting) {
        interest = Reactor::kWritable;
    } else if (m_listening) {
        if (m_events & FD_ACCEPT)
            interest = Reactor::kReadable;
    } else {
        // A stream at its end stays readable for ever, so read interest goes once the close has
        // been reported.
        if ((m_events & FD_READ) && !m_closeDelivered)
            interest |= Reactor::kReadable;
        // A socket with room in its buffer is always writable, so this is watched only while
        // someone waits to send.
        if ((m_events & FD_WRITE) && m_wantWrite)
            interest |= Reactor::kWritable;
    }
    if (!m_registered) {
        // Nothing wanted yet: it joins when something is (an idle socket
        // would only hear of its hang-up, which the next send reports).
        if (interest == 0 && m_connected)
            return;
        // The callback holds a bare this. That is valid because Close, which the destructor runs,
        // takes the socket out of the reactor.
        m_registered = m_reactor.Add(m_fd, interest, [this](uint32_t e) { OnEvents(e); });
        return;
    }
    m_reactor.Modify(m_fd, interest);
}

void AsyncSocket::FinishConnect(uint32_t e)
{
    // Writable without an error or hang-up is a connection made: only a
    // failed one has a code to fetch.
    int soerr = 0;
    if (e & (Reactor::kError | Reactor::kHangup)) {
        socklen_t len = sizeof soerr;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    }
    ReportConnected(soerr ? SocketErrorFromErrno(soerr) : 0);
}

void AsyncSocket::ReportConnected(int err)
{
    // State, interest and m_lastError are all settled before OnConnect, so the handler can send,
    // close or connect again from a consistent state.
    m_connecting = false;
    m_connected = err == 0;
    if (err == 0)
        m_wantWrite = (m_events & FD_WRITE) != 0;
    UpdateInterest();
    m_lastError = err;
    std::weak_ptr<bool> alive = m_alive;
    if (m_events & FD_CONNECT)
        OnConnect(err);
    auto live = alive.lock();
    // OnConnect may have destroyed or closed the socket or deselected FD_WRITE, so everything is
    // checked anew. If it all still holds, the first OnSend follows at once without waiting for
    // another event.
    if (err == 0 && live && *live && m_fd >= 0 && m_wantWrite && (m_events & FD_WRITE)) {
        // Cleared before OnSend, so that a send in the handler that would block can ask again.
        // Clearing it afterwards would lose that request.
        m_wantWrite = false;
        UpdateInterest();
        OnSend(0);
    }
}

// Returns true when the event is dealt with or the socket is gone, and false when the handler made
// no read, which sends OnEvents on to its peek.
bool AsyncSocket::TakeRestAndEnd()
{
    // The peer has finished sending: the handler's reads take what is left
    // and find the end themselves, which saves a peek per read and one for
    // the end. A handler that read nothing leaves it to the peek.
    std::weak_ptr<bool> alive = m_alive;
    uint32_t reads = m_reads;
    m_endRead = false;
    OnReceive(0);
    auto live = alive.lock();
    if (!live || !*live || m_fd < 0)
        return true;
    if (m_endRead && !m_closeDelivered) {
        // Set before OnClose, which may destroy this object, and so that the end is reported once.
        // UpdateInterest then drops the read interest.
        m_closeDelivered = true;
        UpdateInterest();
        if (m_events & FD_CLOSE)
            OnClose(0);
        return true;
    }
    // The handler read something but did not reach the end. What is left keeps the socket
    // readable, so another event follows.
    return m_reads != reads;
}

void AsyncSocket::OnEvents(uint32_t e)
{
    if (m_fd < 0 || m_resolving || Racing())
        return;
    std::weak_ptr<bool> alive = m_alive;
    // Asked after each handler that other work follows. It reads m_fd only once the flag shows
    // that the object still exists, and a closed socket counts as gone too.
    auto gone = [&] {
        auto live = alive.lock();
        return !live || !*live || m_fd < 0;
    };
    if (m_connecting) {
        if (e & (Reactor::kWritable | Reactor::kError | Reactor::kHangup))
            FinishConnect(e);
        return;
    }
    if (m_listening) {
        // One call for each event: connections still queued keep the listener readable and bring
        // the next one.
        if (e & Reactor::kReadable)
            OnAccept(0);
        return;
    }
    // Datagram sockets have no end of stream, so they skip the peek and the close handling below.
    if (m_kind == Kind::Datagram) {
        if ((e & Reactor::kReadable) && (m_events & FD_READ))
            OnReceive(0);
        if (gone())
            return;
        if ((e & Reactor::kWritable) && m_wantWrite) {
            m_wantWrite = false;
            UpdateInterest();
            OnSend(0);
        }
        return;
    }
    if ((e & Reactor::kReadable) && !(e & (Reactor::kPeerShut | Reactor::kHangup | Reactor::kError)) &&
        !m_closeDelivered) {
        // Readable with the peer still sending: data waits (unless a handler
        // of this iteration took it already), no peek needed. The end of the
        // stream always comes with kPeerShut and goes through the peek below.
        if (m_events & FD_READ)
            OnReceive(0);
        if (gone())
            return;
    } else if ((e & Reactor::kPeerShut) && !(e & (Reactor::kHangup | Reactor::kError)) && (m_events & FD_READ) &&
               !m_closeDelivered && TakeRestAndEnd()) {
        if (gone() || m_closeDelivered)
            return;
    } else if (e & Reactor::kReadable) {
        // One peek tells data, end of stream, a pending error and a spurious wake-up apart.
        char probe;
        ssize_t peeked = recv(m_fd, &probe, 1, MSG_PEEK);
        // Saved at once, because the handlers and calls that follow may change errno.
        int peekErrno = peeked < 0 ? errno : 0;
        bool hasData = peeked > 0;
        bool fatal = (e & (Reactor::kHangup | Reactor::kError)) != 0;
        // Data left from before a hang-up is delivered first. While some remains the event comes
        // back, and the close is reported once a peek finds nothing, or at once if FD_READ is not
        // selected.
        if (hasData && (m_events & FD_READ)) {
            OnReceive(0);
        } else if (!hasData || fatal) {
            if (m_closeDelivered) {
                // Hang-up and error are reported whatever the interest: once the
                // close is out, a later one (our own shutdown after the peer's,
                // a reset) would otherwise wake the loop for ever.
                if (fatal && m_registered) {
                    m_wantWrite = false;
                    m_reactor.Remove(m_fd);
                    m_registered = false;
                }
                return;
            }
            int err = 0;
            bool wouldBlock = peekErrno == EAGAIN || peekErrno == EWOULDBLOCK;
            if (!fatal && wouldBlock)
                return; // spurious wake-up
            if (peeked < 0 && !wouldBlock)
                err = SocketErrorFromErrno(peekErrno); // recv has taken the pending error
            // An orderly end read by the peek leaves no error behind to fetch.
            if (err == 0 && (fatal || peeked != 0)) {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                err = soerr ? SocketErrorFromErrno(soerr) : 0;
            }
            m_closeDelivered = true;
            // The peer has only ended its own sending. The socket stays open, and this side can
            // still send what it has.
            if (!fatal) {
                UpdateInterest();
                if (m_events & FD_CLOSE)
                    OnClose(err);
                return;
            }
            // Nothing more will happen on it; the level-triggered hang-up
            // reports stop with the close most handlers make at once, and
            // only a socket still open afterwards leaves epoll explicitly.
            m_wantWrite = false;
            if (m_events & FD_CLOSE)
                OnClose(err);
            // OnClose may have sent something and set m_wantWrite again, so it is cleared once
            // more. m_closeDelivered then keeps UpdateInterest from adding the socket back.
            if (!gone() && m_registered) {
                m_wantWrite = false;
                m_reactor.Remove(m_fd);
                m_registered = false;
            }
            return;
        }
        if (gone())
            return;
    }
    // Comes after the read handling and tests the flag as it stands now, since OnReceive may have
    // set or cleared it.
    if ((e & Reactor::kWritable) && m_wantWrite) {
        m_wantWrite = false;
        UpdateInterest();
        OnSend(0);
    }
}

} // namespace vs
