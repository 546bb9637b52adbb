#include "proxy/ListenSocket.h"

#include "engine/EngineDoc.h"
#include "platform/StringTable.h"
#include "proxy/ProxyEngine.h"
#include "proxy/RequestSocket.h"
#include "proxy/steps/ProtocolStep.h"
#include "usage/UsageTable.h"

#include "mail/server/MailServers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vs {

namespace {

// Accepted connections come in one burst per notification at most this long,
// so one busy port cannot starve the others.
constexpr int kAcceptBurst = 64;

// Out of descriptors: accepting pauses this long instead of spinning on a
// connection it cannot take.
constexpr Millis kAcceptPause{500};

// The address of the tree's entry for everyone else (an item for 0.0.0.0).
constexpr uint32_t kEveryoneElse = 0;

// The descriptor of an accepted connection until someone owns it.
class AcceptedFd {
public:
    explicit AcceptedFd(int fd) : m_fd(fd) {}
    ~AcceptedFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Get() const { return m_fd; }
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

} // namespace

ListenSocket::ListenSocket(ProxyEngine& engine, int protocolIndex, uint16_t type)
    : AsyncSocket(engine.Doc().GetReactor())
    , m_engine(engine)
    , m_doc(engine.Doc())
    , m_config(engine.Doc().Config())
    , m_protocolIndex(protocolIndex)
    , m_type(type)
{
}

ListenSocket::~ListenSocket()
{
    if (m_pauseTimer)
        m_doc.GetReactor().CancelTimer(m_pauseTimer);
}

void ListenSocket::OnAccept(int)
{
    if (WaitForAccessTree())
        return;
    for (int i = 0; i < kAcceptBurst && IsOpen() && !m_pauseTimer; ++i)
        if (!AcceptOne())
            break;
}

void ListenSocket::PauseAccepting()
{
    if (m_pauseTimer)
        return;
    AsyncSelect(0);
    m_pauseTimer = m_doc.GetReactor().AddTimer(kAcceptPause, Millis(0), [this] {
        m_pauseTimer = 0;
        if (IsOpen())
            AsyncSelect(FD_ACCEPT);
    });
}

bool ListenSocket::WaitForAccessTree()
{
    if (IsReversed() || !m_doc.AccessTreeHeld())
        return false;
    // New clients wait in the listen queue, in their order, until the
    // question about the tree is answered; the sessions already in run on.
    AsyncSelect(SelectedEvents() & ~FD_ACCEPT);
    m_treeWait = m_doc.WhenAccessTreeFree([this] {
        m_treeWait.reset();
        if (IsOpen() && !m_pauseTimer)
            AsyncSelect(SelectedEvents() | FD_ACCEPT);
    });
    return true;
}

int ListenSocket::LookupClient(const NetAddress& addr, ClientRights& rights)
{
    return m_doc.FindClient(addr, rights);
}

bool ListenSocket::AcceptOne()
{
    sockaddr_storage peerSa{};
    socklen_t peerLen = sizeof peerSa;
    // Non-blocking for a session; a hand-off to the mail servers makes it blocking.
    int raw = ::accept4(Fd(), reinterpret_cast<sockaddr*>(&peerSa), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (raw < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            PauseAccepting();
        return errno == EINTR || errno == ECONNABORTED;
    }
    AcceptedFd fd(raw);
    // A v4-mapped peer of a dual-stack listener comes out as IPv4 here, so
    // every text, count and lookup after this sees the IPv4 client.
    std::optional<NetEndpoint> peer = NetAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&peerSa), peerLen);
    if (!peer)
        return true;
    NetEndpoint client = *peer;
    const bool reversed = IsReversed();
    if (reversed && acceptOnlyFrom && client.address != *acceptOnlyFrom)
        return true; // fd closes it: nobody else may reach the relayed data port
    const ProtocolRecord* rec = m_protocolIndex < kProtocolCount ? &m_config.protocols[m_protocolIndex] : nullptr;

    // The local end is asked of the kernel here only where a rule needs it
    // now (a relayed data port's ends, a forwarding record that names the
    // address it arrives on); a session asks later if it must, and the port
    // is the listener's own.
    NetEndpoint local{NetAddress(), reversed ? uint16_t(0) : OwnPort()};
    std::optional<NetAddress> localAddr;
    if (reversed || (rec && ForwardingNamesLocalAddress(rec->listenPort))) {
        sockaddr_storage localSa{};
        socklen_t localLen = sizeof localSa;
        if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&localSa), &localLen) != 0)
            return true;
        std::optional<NetEndpoint> localEnd =
            NetAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&localSa), localLen);
        if (!localEnd)
            return true;
        local = *localEnd;
        if (reversed)
            std::swap(client, local);
        localAddr = local.address;
    }
    // Its text is made once, by the session (or a refusal's record).
    const NetAddress& clientAddr = client.address;
    const bool inIntranet = InIntranet(m_config, clientAddr);

    ClientRights rights;
    std::optional<NetAddress> matched = clientAddr; // none: the entry for everyone else
    ForwardingRecord forwarding{};
    bool hasFixed = false;

    if (!reversed && m_engine.SessionCount() >= m_engine.SessionLimit()) {
        m_engine.NoteSessionRefused(clientAddr.ToString(), rec ? int(rec->listenPort) : 0, rec ? rec->name : "");
        return true; // closed at once: a full engine takes no more descriptors
    }
    if (!reversed && size_t(m_engine.ClientSessions(clientAddr)) >= m_engine.PerClientLimit()) {
        m_engine.NoteClientRefused(clientAddr, clientAddr.ToString(), rec ? int(rec->listenPort) : 0,
                                   rec ? rec->name : "");
        return true; // one address may not hold every session
    }

    if (!reversed) {
        int found = LookupClient(clientAddr, rights);
        if (found <= 0 && !inIntranet) {
            found = m_doc.FindClientByAddress(kEveryoneElse, rights);
            matched.reset();
        }
        const uint16_t bit = uint16_t(m_type & kProtoAll);
        if (found <= 0 || (rights.AllowedMask() & bit) == 0) {
            m_engine.CountRefusal("not_admitted");
            m_doc.WriteAuditRecord(true, FormatString(1250, clientAddr.ToString().c_str(),
                                                      rec ? int(rec->listenPort) : 0, rec ? rec->name : ""));
            // A protocol with an answer for it (HTTP) tells the client why;
            // the others see their connection closed without data.
            if (MakeProtocolStep(m_type)->FailureAnswer(SessionFailure::Refused).empty())
                return true;
            auto* refused = new RequestSocket(m_engine, m_protocolIndex, m_type);
            refused->SetEnds(client, local.port, localAddr);
            if (refused->AttachAccepted(fd.Get(), AsyncSocket::FD_READ | AsyncSocket::FD_WRITE | AsyncSocket::FD_CLOSE))
                fd.Release();
            refused->Refuse(SessionFailure::Refused);
            return true;
        }
        if (rec) {
            // Without a record that names one, the local address plays no part.
            hasFixed = FindForwarding(clientAddr, localAddr.value_or(NetAddress()), kProtoTcp,
                                      uint8_t(inIntranet ? 1 : 0), rec->listenPort, m_config.forwarding, &forwarding);
            if (rec->serverName[0]) {
                // The record's own server takes precedence over a forwarding record.
                CopyField(forwarding.targetHost, std::string(rec->serverName));
                forwarding.targetPort = rec->serverPort;
                hasFixed = true;
            }
        }

        if (!hasFixed && rights.LocalMail() != 0 && (m_type == kProtoPop3 || m_type == kProtoSmtp)) {
            m_engine.NoteClient(clientAddr);
            int flags = fcntl(fd.Get(), F_GETFL, 0);
            if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
                return true;
            if (m_type == kProtoPop3)
                POP3ServerAccept(fd.Release(), client, &m_doc, rights, m_protocolIndex);
            else
                SMTPServerAccept(fd.Release(), client, &m_doc, rights, m_protocolIndex);
            return true;
        }
    }

    auto* session = new RequestSocket(m_engine, m_protocolIndex, m_type);
    if (!reversed) {
        m_engine.AddClient(clientAddr);
        session->SetCounted();
        m_engine.ShowClientCount();
    }
    session->SetEnds(client, local.port, localAddr);
    // Where the client speaks first its bytes are most likely here already
    // (the kernel held the connection until they came): they are read at
    // once, and the session joins the reactor afterwards with the interest
    // that reading left, in one call.
    const bool readAtOnce = m_clientSpeaksFirst && !reversed;
    if (!session->AttachAccepted(fd.Get(), AsyncSocket::FD_READ | AsyncSocket::FD_WRITE | AsyncSocket::FD_CLOSE,
                                 readAtOnce)) {
        session->CloseSession();
        return true; // fd closes the descriptor
    }
    fd.Release(); // the session owns it now
    struct JoinReactor {
        RequestSocket* s;
        ~JoinReactor() { s->RegisterHeld(); }
    } join{session};

    if (!m_doc.ConnectProvider(false, false)) {
        // No Internet connection obtainable: closed without an audit record.
        session->Refuse(SessionFailure::Unreachable);
        return true;
    }
    session->SetAdmission(rights, inIntranet, hasFixed ? &forwarding : nullptr);
    if (!reversed) {
        uint32_t key = m_engine.UsageKeyFor(matched, rights, rec ? rec->name : "");
        m_engine.Usage().Session(key);
        session->SetUsageKey(key);
    } else if (usageKey != UsageMeter::kNoKey) {
        session->SetUsageKey(usageKey, usageFromServer);
    }
    session->SetListenerTarget(fixedTargetHost, fixedTargetPort);
    session->StartSession();
    if (readAtOnce)
        session->ReadArrived();
    m_doc.RestartIdleTimer();
    return true;
}

uint16_t ListenSocket::OwnPort()
{
    if (m_ownPort == 0)
        if (std::optional<NetEndpoint> end = LocalEndpoint())
            m_ownPort = end->port;
    return m_ownPort;
}

bool ListenSocket::ForwardingNamesLocalAddress(uint32_t listenPort) const
{
    for (const ForwardingRecord& f : m_config.forwarding)
        if (f.listenPort == listenPort && f.listenAddress != 0)
            return true;
    return false;
}

bool ListenSocket::ClientSpeaksFirst(const ProtocolRecord& rec, const ForwardingRecord* forwarding)
{
    // A session that learns its target from the client's first bytes cannot
    // hear a server before them: HTTP, SOCKS and the plain relays. Not the
    // ports this system greets on itself (Telnet, FTP, POP3, SMTP, NNTP,
    // real audio), not a port with a server of its own or a forwarding
    // record (that server may greet first), nor a tunnel port.
    const uint16_t type = uint16_t(rec.type & ~kProtoTcp);
    const bool learnsTarget = type == kProtoHttp || type == kProtoSocks || type == kProtoGopher ||
                              type == kProtoIrc || type == kProtoGeneric;
    if (!learnsTarget || rec.serverName[0] || (rec.options & 1))
        return false;
    for (int i = 0; i < kForwardingCount; ++i)
        if (forwarding[i].listenPort == rec.listenPort)
            return false;
    return true;
}

bool ListenSocket::Open(uint16_t port)
{
    // Clients of both families on one socket. A deeper backlog than the
    // historic 5: browsers open several connections at once.
    if (!CreateBothFamilies(port, Kind::Stream, FD_ACCEPT))
        return false;
    // Accepted connections inherit it: no call of their own.
    SetNoDelay(true);
    m_clientSpeaksFirst = m_protocolIndex >= 0 && m_protocolIndex < kProtocolCount &&
                          ClientSpeaksFirst(m_config.protocols[m_protocolIndex], m_config.forwarding);
    if (m_clientSpeaksFirst) {
        // The accept waits (a second at most) for the client's first bytes.
        int seconds = 1;
        setsockopt(Fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }
    return Listen(128);
}

} // namespace vs
