#include "proxy/ServerSocket.h"

#include "engine/Configuration.h"
#include "engine/EngineDoc.h"
#include "platform/StringTable.h"
#include "proxy/ProxyEngine.h"
#include "proxy/RequestSocket.h"
#include "proxy/steps/ProtocolStep.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace vs {

namespace {
constexpr size_t kSpliceChunk = 1024 * 1024;
constexpr unsigned long kSpliceThreshold = 32 * 1024;
} // namespace

ServerSocket::ServerSocket(ProxyEngine& engine, RequestSocket* session, std::string host, int port, bool skipGreeting)
    : AsyncSocket(engine.Doc().GetReactor())
    , m_engine(engine)
    , m_doc(engine.Doc())
    , m_session(session)
    , m_host(std::move(host))
    , m_port(port)
    , m_skipGreeting(skipGreeting)
{
    m_engine.AddServer(this);
    m_lastActivity = m_doc.GetReactor().GetClock().Now();
    if (session) {
        m_clientOnLoopback = IsLoopback(session->ClientAddress());
    }
}

int ServerSocket::CheckConnect(const sockaddr* to, socklen_t len)
{
    const auto& ports = m_engine.ListeningPorts();
    TargetScope scope;
    // A configured target is the administrator's choice, but never the
    // session's own end: that would accept and connect again without end.
    scope.clientOnLoopback = m_clientOnLoopback || !m_checkTarget;
    // The session's own end matters only for a target on its port or on
    // one this program listens on: only then is the kernel asked for it.
    std::optional<NetEndpoint> target = NetAddress::FromSockaddr(to, len);
    if (m_localEnd.sin6_family == 0 && m_session && target &&
        (target->port == m_session->LocalPort() || std::find(ports.begin(), ports.end(), target->port) != ports.end()))
        KeepLocalEnd();
    if (m_localEnd.sin6_family == AF_INET || m_localEnd.sin6_family == AF_INET6) {
        scope.localEnd = reinterpret_cast<const sockaddr*>(&m_localEnd);
        scope.localLen = m_localEnd.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }
    scope.listening = ports.data();
    scope.listeningCount = ports.size();
    scope.own = &m_engine.Own();
    scope.now = m_doc.GetReactor().GetClock().Now();
    if (!TargetRefused(to, len, scope))
        return 0;
    m_loopSeen = true;
    return kSockAccess;
}

void ServerSocket::NoteRefusal(int err)
{
    // One record for the connect, however many addresses the name had:
    // only a connect that every address of was refused is a loop.
    if (err != kSockAccess || !m_loopSeen || m_targetRefused)
        return;
    m_targetRefused = true;
    m_engine.CountRefusal("loop");
    const ProtocolRecord* rec = m_session ? m_session->Record() : nullptr;
    m_doc.WriteAuditRecord(true, FormatString(1252, m_host.c_str(), m_port, rec ? rec->name : ""));
}

int ServerSocket::ConnectFailureNow() const
{
    return int(m_targetRefused ? SessionFailure::Loop : SessionFailure::Unreachable);
}

ServerSocket::~ServerSocket()
{
    if (m_session)
        m_session->ForgetServer(this);
    m_engine.ForgetServer(this);
}

bool ServerSocket::Open()
{
    // Off line the connect waits, without holding the engine, for the dial
    // under way; a failed dial fails it as a refused connect does. The dial
    // has its own time-out: the connect's ageing starts once the line is up.
    m_dialWait = m_doc.ConnectProvider(false, false, [this](bool connected) {
        if (m_state != ServerState::Connecting)
            return; // given up meanwhile
        m_engine.AddServer(this); // back on the ageing list
        if (!connected) {
            ConnectDone(false);
        } else if (!OpenNow() && m_state == ServerState::Closed) {
            // Could not even start connecting: as a failed connect.
            if (m_session)
                m_session->Step().ServerConnected(*m_session, *this, false);
            ReportFinished();
        }
    });
    if (!m_dialWait)
        return OpenNow();
    m_engine.StopAgeing(this);
    return true;
}

bool ServerSocket::OpenNow()
{
    // Reading is selected from the start when allowed: one interest change less per connection.
    long events = FD_CONNECT | FD_CLOSE | FD_WRITE;
    if (m_session && m_session->ServerMayRead(this))
        events |= FD_READ;
    if (m_port <= 0 || m_port > 65535 || m_host.empty() || !CreateStreamFor(m_host, events)) {
        m_connectFailure = int(SessionFailure::Unreachable);
        Abort();
        ageing = 10;
        return false;
    }
    SetNoDelay(true);
    ProbeConnects(true);
    if (Connect(m_host, uint16_t(m_port))) {
        ConnectDone(true);
        return true;
    }
    if (GetLastError() == kSockWouldBlock)
        return true;
    NoteRefusal(GetLastError());
    m_connectFailure = ConnectFailureNow();
    Abort();
    ageing = 10;
    return false;
}

void ServerSocket::SendOnConnect()
{
    // The request that made the connection goes with the question whether
    // it is made; spliced bytes wait for the connect's end.
    if (m_state != ServerState::Connecting || m_toServer.pipe.Bytes() > 0 || m_toServer.queue.Empty())
        return;
    m_toServer.queue.FlushTo(*this);
    NoteFull();
}

void ServerSocket::OnConnect(int err)
{
    NoteRefusal(err);
    ConnectDone(err == 0 && m_state != ServerState::Closing);
}

void ServerSocket::ConnectDone(bool ok)
{
    ageing = 10;
    if (!ok)
        m_connectFailure = ConnectFailureNow();
    if (m_session)
        m_session->Step().ServerConnected(*m_session, *this, ok);
    if (m_state == ServerState::Closed)
        return; // the step ended the session from its hook
    if (!ok) {
        Abort();
        ReportFinished();
        return;
    }
    m_state = ServerState::Connected;
    UpdateSelect();
    FlushToServer();
}

void ServerSocket::ConnectTimedOut()
{
    // Treated like a refused connect: the server never gets the client's data.
    m_connectFailure = int(SessionFailure::TimedOut);
    if (m_session)
        m_session->Step().ServerConnected(*m_session, *this, false);
    Abort();
    ReportFinished();
}

void ServerSocket::Abort()
{
    Close();
    m_toServer.queue.Clear();
    m_toServer.pipe.Close();
    EnterClosed();
}

void ServerSocket::EnterClosed()
{
    m_state = ServerState::Closed;
    // An attached connection is disposed of when its session lets it go.
    if (!m_session)
        m_engine.DisposeLater(this);
}

void ServerSocket::KeepLocalEnd()
{
    sockaddr_storage end;
    socklen_t len = m_session->LocalAddress().ToSockaddr(uint16_t(m_session->LocalPort()), end);
    if (len > 0 && len <= sizeof m_localEnd)
        memcpy(&m_localEnd, &end, len);
}

void ServerSocket::Detach()
{
    if (!m_session)
        return;
    m_idleLimit = m_session->IdleLimit();
    if (m_localEnd.sin6_family == 0 && IsResolving()) // the target rule still asks for it
        KeepLocalEnd();
    m_session = nullptr;
    if (m_state == ServerState::Closed)
        m_engine.DisposeLater(this);
}

void ServerSocket::Drop()
{
    Detach();
    if (m_state != ServerState::Closed)
        Abort();
}

void ServerSocket::Touch()
{
    m_lastActivity = m_doc.GetReactor().GetClock().Now();
    if (m_session)
        m_session->Touch();
}

void ServerSocket::IdleTimedOut()
{
    if (m_session)
        return; // the session's own time-out covers it
    Abort();
}

void ServerSocket::ReportFinished()
{
    m_finished = true;
    if (m_session) {
        m_session->ServerFinished(this);
        return;
    }
    FlushToServer();
}

void ServerSocket::UpdateSelect()
{
    if (!IsOpen())
        return;
    long events = FD_WRITE | FD_CLOSE;
    if (m_state == ServerState::Connecting)
        events |= FD_CONNECT;
    if (m_state == ServerState::Connected && m_session && m_session->ServerMayRead(this))
        events |= FD_READ;
    if (events != SelectedEvents())
        AsyncSelect(events);
}

void ServerSocket::NoteFull()
{
    m_toServer.NoteLevel(ProxyEngine::kHighWater, ProxyEngine::kLowWater);
    const bool full = m_toServer.full || m_toServer.pipe.Bytes() > 0;
    if (full == m_reportedFull)
        return;
    m_reportedFull = full;
    if (m_session)
        m_session->ServerQueueFull(full);
}

void ServerSocket::QueueToServer(std::string block)
{
    m_toServer.queue.Push(std::move(block));
    NoteFull();
}

bool ServerSocket::CanTakeSplice() const
{
    return m_state == ServerState::Connected && IsOpen() && m_toServer.pipe.Usable() && m_toServer.Empty() &&
           !m_toServer.shutDownSent;
}

long ServerSocket::SpliceIn(AsyncSocket& from, size_t max)
{
    return m_toServer.pipe.FillFrom(from, max);
}

bool ServerSocket::FlushToServer()
{
    if (m_state != ServerState::Connected && m_state != ServerState::Closing)
        return false;
    if (m_state == ServerState::Closing && !IsOpen()) {
        m_closeFailed = true;
    } else {
        // Spliced bytes came before anything queued.
        OutputQueue::Flush r =
            m_toServer.pipe.Bytes() > 0 ? m_toServer.pipe.DrainTo(*this) : OutputQueue::Flush::Drained;
        if (r == OutputQueue::Flush::Drained)
            r = m_toServer.queue.FlushTo(*this);
        if (r == OutputQueue::Flush::Failed) {
            m_toServer.queue.Clear();
            m_toServer.pipe.Close();
            RequestSocket* s = m_session;
            if (s && s->StartClose())
                s->FlushToClient();
            else
                m_closeFailed = true;
        }
    }
    NoteFull();
    const bool empty = m_toServer.Empty();
    if (m_toServer.shutdownWhenDrained && !m_toServer.shutDownSent && empty && m_state == ServerState::Connected) {
        ShutDown(kShutSend);
        m_toServer.shutDownSent = true;
    }
    if (m_state == ServerState::Closing && (m_closeFailed || empty))
        EnterClosed();
    return m_state == ServerState::Closed;
}

void ServerSocket::ShutdownWhenDrained()
{
    m_toServer.shutdownWhenDrained = true;
    if (m_state == ServerState::Connected)
        FlushToServer();
}

bool ServerSocket::ReadServerData()
{
    if (!IsOpen())
        return false;
    // Plain relays (no page cache to feed, no greeting to drop) move the data
    // without copying it through the process.
    // Small answers are cheaper copied than spliced (a pipe per session); the
    // amount waiting is only asked for once the answer shows itself large.
    // A step that watches server data may let a stretch of it pass unseen.
    uint64_t unwatched = kSpliceChunk;
    if (m_bulk && m_session && m_session->Step().WatchesServerData())
        unwatched = std::min<uint64_t>(m_session->Step().UnwatchedServerBytes(*m_session, *this), kSpliceChunk);
    if (m_bulk && m_session && !m_skipGreeting && unwatched >= kSpliceThreshold && m_session->CanTakeSplice()) {
        unsigned long pending = 0;
        if (!PendingBytes(&pending) || pending == 0)
            return false;
        if (pending >= kSpliceThreshold) {
            long n = m_session->SpliceIn(*this, size_t(unwatched));
            if (n > 0 && m_session->Step().WatchesServerData())
                m_session->Step().ServerDataSkipped(*m_session, *this, uint64_t(n));
            if (n > 0 && m_session) {
                m_lastRead = int(n);
                Touch();
                m_doc.RestartIdleTimer();
                m_session->FlushToClient();
                return true;
            }
            if (n == 0)
                return false;
            // Would block or splice unusable: the ordinary read below decides.
        } else {
            m_bulk = false;
        }
    }
    std::string block;
    int n;
    if (m_bulk) {
        block = BlockPool::Take(size_t(ProxyEngine::kServerBlock));
        n = Receive(block.data(), ProxyEngine::kServerBlock);
        if (n > 0)
            block.resize(size_t(n));
        else
            BlockPool::Give(std::move(block));
    } else {
        // Small answers are copied out of the shared buffer: cheaper than
        // readying a whole recycled block for a few hundred bytes.
        n = Receive(m_engine.ReadBuffer(), ProxyEngine::kServerBlock);
        if (n > 0)
            block = BlockPool::TakeCopy(m_engine.ReadBuffer(), size_t(n));
    }
    if (n <= 0) {
        if (n == 0)
            m_readEnd = true;
        return false;
    }
    m_lastRead = n;
    if (n == ProxyEngine::kServerBlock)
        m_bulk = true;
    Touch();
    m_doc.RestartIdleTimer();
    if (!m_session) {
        BlockPool::Give(std::move(block));
        return true;
    }
    ProtocolStep& step = m_session->Step();
    if (step.WatchesServerData() && !step.ServerData(*m_session, *this, block))
        return true;
    if (m_skipGreeting && (block.compare(0, 3, "+OK") == 0 || block.compare(0, 4, "220 ") == 0)) {
        // The system greeted the client itself. Only the greeting line goes:
        // the answer to the client's first command may share its block.
        m_skipGreeting = false;
        size_t eol = block.find('\n');
        if (eol == std::string::npos || eol + 1 == block.size())
            return true;
        block.erase(0, eol + 1);
    }
    m_session->OnServerBlock(*this, std::move(block));
    return true;
}

void ServerSocket::Pump()
{
    if (m_pumping || !m_session)
        return;
    m_pumping = true;
    bool drained = false;
    while (m_session && m_session->ServerMayRead(this)) {
        if (m_state == ServerState::Closed || m_readEnd || !ReadServerData()) {
            drained = true;
            break;
        }
    }
    m_pumping = false;
    if (!m_session)
        return;
    if (drained && (m_peerEof || m_finished || m_state == ServerState::Closed)) {
        ReportFinished();
        return;
    }
    UpdateSelect();
}

void ServerSocket::ReadAhead()
{
    if (m_state != ServerState::Connected || m_pumping || m_peerEof || !m_session || !m_session->ServerMayRead(this))
        return;
    ReadServerData();
    if (m_session)
        UpdateSelect();
}

void ServerSocket::DetachClosing()
{
    if (m_state == ServerState::Closed) {
        Detach();
        return;
    }
    if (m_state == ServerState::Connecting) {
        // Nobody is left to receive what it would deliver.
        Detach();
        Abort();
        return;
    }
    // What the server has delivered so far still goes to the client; what it
    // sends from now on is not waited for.
    unsigned long pending = 0;
    if (m_session && !m_readEnd && m_session->WantsData() && PendingBytes(&pending)) {
        long long left = static_cast<long long>(pending);
        while (left > 0 && m_session) {
            if (!ReadServerData())
                break;
            left -= m_lastRead;
        }
    }
    m_state = ServerState::Closing;
    Detach();
    UpdateSelect();
    FlushToServer();
}

void ServerSocket::CloseAnswered()
{
    if (m_state != ServerState::Connected || !m_toServer.Empty()) {
        DetachClosing();
        return;
    }
    // The exchange is over both ways: a reset ends it in one packet, and
    // leaves no TIME_WAIT with the server nor an ACK to wait for.
    SetLinger(true, 0);
    Detach();
    Abort();
}

void ServerSocket::DeleteIfClosed()
{
    if (m_state != ServerState::Closed || m_buried)
        return;
    m_buried = true;
    if (m_session) {
        m_session->ForgetServer(this);
        m_session = nullptr;
    }
    Close();
    m_engine.Bury(this);
}

void ServerSocket::OnReceive(int)
{
    if (m_state != ServerState::Connected)
        return;
    if (!m_session || !m_session->ServerMayRead(this)) {
        UpdateSelect();
        return;
    }
    // Nothing read: nothing waits now; the end of the server's data comes as OnClose.
    if (!ReadServerData() && m_readEnd) {
        m_peerEof = true;
        Pump();
    }
}

void ServerSocket::OnSend(int)
{
    if (m_state != ServerState::Closed) {
        const bool spliced = m_toServer.pipe.Bytes() > 0;
        Touch();
        FlushToServer();
        m_doc.RestartIdleTimer();
        // The client has most likely more waiting: saves a loop round per pipe.
        if (spliced && m_toServer.pipe.Bytes() == 0 && m_session && m_state == ServerState::Connected)
            m_session->ReadAheadClient();
    }
}

void ServerSocket::OnClose(int err)
{
    m_peerEof = true;
    m_closeError = m_closeError || err != 0;
    if (m_state != ServerState::Connected || !m_session) {
        // A detached connection whose server has gone (reset) cannot drain.
        if (err != 0 && m_state == ServerState::Closing)
            m_closeFailed = true;
        FlushToServer();
        return;
    }
    Pump();
}

} // namespace vs
