#include "proxy/ListenSocket.h"

#include "engine/EngineDoc.h"
#include "platform/StringTable.h"
#include "proxy/ProxyEngine.h"
#include "proxy/RequestSocket.h"
#include "proxy/steps/ProtocolStep.h"
#include "usage/UsageTable.h"

#include "mail/server/MailServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

bool ListenSocket::AcceptOne()
{
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // Non-blocking for a session; a hand-off to the mail servers makes it blocking.
    int raw = ::accept4(Fd(), reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (raw < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            PauseAccepting();
        return errno == EINTR || errno == ECONNABORTED;
    }
    AcceptedFd fd(raw);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
        return true;
    std::optional<NetEndpoint> peerEnd = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), peerLen);
    std::optional<NetEndpoint> localEnd = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local), localLen);
    if (!peerEnd || !localEnd)
        return true;

    // An FTP data listener may be IPv6 (its server's family); its ends have no u32 form then.
    uint32_t peerAddr = peerEnd->address.IsV4() ? peerEnd->address.V4() : 0;
    uint32_t localAddr = localEnd->address.IsV4() ? localEnd->address.V4() : 0;
    int peerPort = peerEnd->port;
    int localPort = localEnd->port;
    const bool reversed = IsReversed();
    if (reversed && acceptOnlyFrom && peerEnd->address != *acceptOnlyFrom)
        return true; // fd closes it: nobody else may reach the relayed data port
    if (reversed) {
        std::swap(peerAddr, localAddr);
        std::swap(peerPort, localPort);
    }
    const std::string clientText = (reversed ? localEnd : peerEnd)->address.ToString();
    const std::string localText = (reversed ? peerEnd : localEnd)->address.ToString();
    const uint32_t clientAddr = peerAddr;
    const uint32_t localValue = localAddr;
    const bool inIntranet = AddressInRange(clientAddr, m_config.intranetFirst, m_config.intranetLast);

    ClientRights rights;
    uint32_t matchedAddr = clientAddr; // 0: the entry for everyone else
    ForwardingRecord forwarding{};
    bool hasFixed = false;
    const ProtocolRecord* rec = m_protocolIndex < kProtocolCount ? &m_config.protocols[m_protocolIndex] : nullptr;

    if (!reversed && m_engine.SessionCount() >= m_engine.SessionLimit()) {
        m_engine.NoteSessionRefused(clientText, rec ? int(rec->listenPort) : 0, rec ? rec->name : "");
        return true; // closed at once: a full engine takes no more descriptors
    }
    if (!reversed && size_t(m_engine.ClientSessions(clientAddr)) >= m_engine.PerClientLimit()) {
        m_engine.NoteClientRefused(clientAddr, clientText, rec ? int(rec->listenPort) : 0, rec ? rec->name : "");
        return true; // one address may not hold every session
    }

    if (!reversed) {
        int found = m_doc.FindClientByAddressText(clientText.c_str(), rights);
        if (found <= 0 && !inIntranet) {
            found = m_doc.FindClientByAddressText("0.0.0.0", rights);
            matchedAddr = 0;
        }
        const uint16_t bit = uint16_t(m_type & kProtoAll);
        if (found <= 0 || (rights.AllowedMask() & bit) == 0) {
            m_engine.CountRefusal("not_admitted");
            m_doc.WriteAuditRecord(true, FormatString(1250, clientText.c_str(), rec ? int(rec->listenPort) : 0,
                                                      rec ? rec->name : ""));
            // A protocol with an answer for it (HTTP) tells the client why;
            // the others see their connection closed without data.
            if (MakeProtocolStep(m_type)->FailureAnswer(SessionFailure::Refused).empty())
                return true;
            auto* refused = new RequestSocket(m_engine, m_protocolIndex, m_type);
            refused->SetEnds(clientText, clientAddr, peerPort, localText, localValue, localPort);
            if (refused->AttachAccepted(fd.Get(), AsyncSocket::FD_READ | AsyncSocket::FD_WRITE | AsyncSocket::FD_CLOSE))
                fd.Release();
            refused->Refuse(SessionFailure::Refused);
            return true;
        }
        if (rec) {
            hasFixed = FindForwarding(clientAddr, localValue, kProtoTcp, uint8_t(inIntranet ? 1 : 0), rec->listenPort,
                                      m_config.forwarding, &forwarding);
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
                POP3ServerAccept(fd.Release(), clientAddr, &m_doc, rights, m_protocolIndex);
            else
                SMTPServerAccept(fd.Release(), clientAddr, &m_doc, rights, m_protocolIndex);
            return true;
        }
    }

    auto* session = new RequestSocket(m_engine, m_protocolIndex, m_type);
    if (!reversed) {
        m_engine.AddClient(clientAddr);
        session->SetCounted();
        m_engine.ShowClientCount();
    }
    session->SetEnds(clientText, clientAddr, peerPort, localText, localValue, localPort);
    if (!session->AttachAccepted(fd.Get(), AsyncSocket::FD_READ | AsyncSocket::FD_WRITE | AsyncSocket::FD_CLOSE)) {
        session->CloseSession();
        return true; // fd closes the descriptor
    }
    fd.Release(); // the session owns it now
    session->SetNoDelay(true);

    if (!m_doc.ConnectProvider(false, false)) {
        // No Internet connection obtainable: closed without an audit record.
        session->Refuse(SessionFailure::Unreachable);
        return true;
    }
    session->SetAdmission(rights, inIntranet, hasFixed ? &forwarding : nullptr);
    if (!reversed) {
        uint32_t key = m_engine.UsageKeyFor(matchedAddr, rights, rec ? rec->name : "");
        m_engine.Usage().Session(key);
        session->SetUsageKey(key);
    } else if (usageKey != UsageMeter::kNoKey) {
        session->SetUsageKey(usageKey, usageFromServer);
    }
    session->SetListenerTarget(fixedTargetHost, fixedTargetPort);
    session->StartSession();
    m_doc.RestartIdleTimer();
    return true;
}

} // namespace vs
