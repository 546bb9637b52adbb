#include "proxy/RequestSocket.h"

#include "usage/UsageTable.h"

#include "audit/AuditLog.h"
#include "engine/EngineDoc.h"
#include "platform/StringTable.h"
#include "cache/PageCache.h"
#include "proxy/HttpRequest.h"
#include "proxy/ProxyEngine.h"
#include "proxy/ServerSocket.h"
#include "proxy/Tunnel.h"
#include "proxy/steps/ProtocolStep.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>

namespace vs {

namespace {

// How long a closed session keeps reading what its client still sends.
constexpr Millis kLinger{10000};

bool SameHost(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

} // namespace

RequestSocket::RequestSocket(ProxyEngine& engine, int protocolIndex, uint16_t type)
    : AsyncSocket(engine.Doc().GetReactor())
    , m_engine(engine)
    , m_doc(engine.Doc())
    , m_config(engine.Doc().Config())
    , m_type(type)
    , m_protocolIndex(protocolIndex)
    , m_step(MakeProtocolStep(type))
{
    if (m_protocolIndex >= 0 && m_protocolIndex < kProtocolCount)
        m_record = m_engine.ShareRecord(m_config.protocols[m_protocolIndex]);
    if (!IsReversed())
        if (const ProtocolRecord* rec = Record())
            m_serverPort = rec->serverPort;
    m_id = m_engine.AddSession(this);
    Touch();
    m_acceptedAt = m_lastActivity;
}

void RequestSocket::Touch()
{
    m_lastActivity = m_doc.GetReactor().GetClock().Now();
}

RequestSocket::~RequestSocket()
{
    HarvestUsage();
    m_step->SessionEnded(*this);
    for (ServerSocket* s : m_retiring)
        s->Detach();
    if (m_server)
        m_server->Detach();
    m_engine.ForgetSession(m_id);
    if (m_counted) {
        m_engine.RemoveClient(m_client.address);
        m_engine.ShowClientCount();
    }
}

const ProtocolRecord* RequestSocket::Record() const
{
    return m_record.get();
}

const ClientRights& RequestSocket::Rights() const
{
    static const ClientRights kNone{};
    return m_rights ? *m_rights : kNone;
}

void RequestSocket::SetEnds(const NetEndpoint& client, uint16_t localPort, std::optional<NetAddress> localAddr)
{
    m_client = client;
    m_clientText = client.address.ToString();
    m_localPort = localPort;
    m_localAddr = localAddr;
}

const NetAddress& RequestSocket::LocalAddress() const
{
    if (!m_localAddr) {
        // Asked of the socket once, by the first rule that needs it.
        std::optional<NetEndpoint> local = LocalEndpoint();
        m_localAddr = local ? local->address : NetAddress();
    }
    return *m_localAddr;
}

void RequestSocket::SetAdmission(const ClientRights& rights, bool inIntranet, const ForwardingRecord* fixedTarget)
{
    m_rights = m_engine.ShareRights(rights);
    m_inIntranet = inIntranet;
    m_forwarding = fixedTarget ? std::make_unique<const ForwardingRecord>(*fixedTarget) : nullptr;
}

void RequestSocket::SetUsageKey(uint32_t key, bool reversed)
{
    m_usageKey = key;
    m_usageReversed = reversed;
}

void RequestSocket::SetUsageProtocol(std::string_view protocol)
{
    if (m_usageKey == UsageMeter::kNoKey)
        return;
    HarvestUsage();
    m_usageKey = m_engine.Usage().Rekey(m_usageKey, protocol);
}

void RequestSocket::HarvestUsage()
{
    if (m_usageKey == UsageMeter::kNoKey)
        return;
    uint64_t read = BytesRead() - m_usageRead, sent = BytesSent() - m_usageSent;
    if (read == 0 && sent == 0)
        return;
    m_usageRead += read;
    m_usageSent += sent;
    UsageMeter& meter = m_engine.Usage();
    meter.FromClient(m_usageKey, m_usageReversed ? sent : read);
    meter.ToClient(m_usageKey, m_usageReversed ? read : sent);
}

void RequestSocket::SetListenerTarget(const std::string& host, int port)
{
    m_fixedTargetHost = host;
    m_fixedTargetPort = port;
}

void RequestSocket::StartSession()
{
    m_firstBlock = 1;
    m_displayName = Rights().DisplayName();
    if (m_displayName.empty())
        m_displayName = m_clientText;
    UpdateSelect();

    if (m_forwarding) {
        std::string host = m_forwarding->targetHost;
        int port = int(m_forwarding->targetPort);
        // An empty host or port fails the client's first block instead.
        if (!host.empty() && port != 0 && !ConnectServer(host, port, true)) {
            CloseSession();
            return;
        }
        m_step->StartFixed(*this, host, port);
        return;
    }
    if (!m_step->Start(*this))
        CloseSession();
}

void RequestSocket::ReadArrived()
{
    if (IsOpen() && (SelectedEvents() & FD_READ) && m_state == SessionState::Open)
        OnReceive(0);
}

void RequestSocket::CloseSession()
{
    StartClose();
    FlushToClient();
}

void RequestSocket::CloseAnswered()
{
    m_answered = true;
    CloseSession();
}

bool RequestSocket::ExtractTarget(std::string& block, std::string& host, int& port, bool& request, bool* bad)
{
    // Every port takes an HTTP request's absolute URI first.
    HttpTarget t = m_step->HttpRequestTarget(*this, block, host, port, int(m_serverPort));
    request = t != HttpTarget::NotRequest;
    if (t == HttpTarget::Found)
        return true;
    if (bad && t == HttpTarget::Bad)
        *bad = true;
    if (t == HttpTarget::None || t == HttpTarget::Bad)
        return false;
    return m_step->ExtractTarget(*this, block, host, port);
}

void RequestSocket::OnReceive(int)
{
    if (m_phase == SessionPhase::Lingering) {
        int n = Receive(m_engine.ReadBuffer(), ProxyEngine::kServerBlock);
        if (n == 0 || (n < 0 && GetLastError() != kSockWouldBlock))
            FinishLinger();
        return;
    }
    if (Ending())
        return;
    if (m_relayClient && m_server &&
        (m_server->State() == ServerState::Connecting || m_server->State() == ServerState::Connected)) {
        RelayClientBlock(*m_server);
        return;
    }
    int n = Receive(m_engine.ReadBuffer(),
                    m_step->BulkClientData() ? ProxyEngine::kServerBlock : ProxyEngine::kClientBlock);
    if (n <= 0)
        return; // a failed read is followed by the close notification
    Touch();
    std::string data(m_engine.ReadBuffer(), size_t(n));
    // Tunnel ports: frames are unwrapped before the step reads them.
    const ProtocolRecord* rec = Record();
    if (!IsReversed() && rec && (rec->options & 1)) {
        if (!m_tunnel)
            m_tunnel = OpenTunnelFilter(m_doc, m_clientText, m_localPort, rec->name);
        if (!m_tunnel || !m_tunnel->Inbound(data, m_inIntranet)) {
            CloseSession();
            return;
        }
        if (data.empty())
            return;
    }
    PooledVector<ClientPiece> pooled; // no allocation per read for the list
    std::vector<ClientPiece>& pieces = *pooled;
    m_step->SplitClientData(*this, std::move(data), pieces);
    for (ClientPiece& piece : pieces) {
        if (Ending())
            break;
        if (piece.payload)
            ForwardPayload(std::move(piece.bytes));
        else
            ProcessBlock(std::move(piece.bytes));
    }
    if (m_step->ClientDone())
        UpdateSelect();
}

void RequestSocket::RelayClientData(bool audited)
{
    const ProtocolRecord* rec = Record();
    if (!IsReversed() && rec && (rec->options & 1))
        return; // tunnel ports transform each block
    if (audited && !IsReversed() && (Rights().AuditMask() & (m_type & kProtoAll)) != 0)
        return; // each block may become an audit record
    m_relayClient = true;
}

void RequestSocket::RelayClientBlock(ServerSocket& s)
{
    if (m_clientBulk && s.CanTakeSplice()) {
        long n = s.SpliceIn(*this, SplicePipe::kSize);
        if (n > 0) {
            Touch();
            m_requested = true;
            m_doc.RestartIdleTimer();
            s.FlushToServer();
            return;
        }
        if (n == 0 || errno == EAGAIN)
            return; // the end comes as the close notification
        // Splice unusable here: the copy below.
    }
    std::string block = BlockPool::Take(size_t(ProxyEngine::kServerBlock));
    int n = Receive(block.data(), ProxyEngine::kServerBlock);
    if (n <= 0) {
        BlockPool::Give(std::move(block));
        return;
    }
    block.resize(size_t(n));
    Touch();
    m_requested = true;
    // A full block: more is likely waiting, and the next reads splice it.
    if (n == ProxyEngine::kServerBlock)
        m_clientBulk = true;
    ForwardPayload(std::move(block));
}

void RequestSocket::ReadAheadClient()
{
    if (m_relayClient && m_phase == SessionPhase::Open && m_state == SessionState::Open && !m_serverFull && IsOpen())
        OnReceive(0);
}

void RequestSocket::ForwardPayload(std::string bytes)
{
    m_doc.RestartIdleTimer();
    if (m_server && (m_server->State() == ServerState::Connecting || m_server->State() == ServerState::Connected)) {
        PayloadToServer(*m_server, std::move(bytes));
        m_engine.FlushSoon(m_server);
    }
}

void RequestSocket::PayloadToServer(ServerSocket& s, std::string bytes)
{
    if (m_tunnel)
        m_tunnel->Outbound(bytes);
    s.QueueToServer(std::move(bytes));
}

AuditFields RequestSocket::RecordFields(int mode, int port, const std::string& host) const
{
    const ProtocolRecord* rec = Record();
    return AuditFields{FetchModeWord(FetchMode(mode)), m_displayName, port, rec ? rec->name : "", host, {}};
}

void RequestSocket::ProcessBlock(std::string block)
{
    int port = int(m_serverPort);
    std::string host;
    bool hostFound = false;
    bool named = false; // the block named a target (taken or not)
    bool failed = false;
    bool request = false;
    bool badTarget = false;
    bool connectFailed = false;
    if (m_forwarding) {
        host = m_forwarding->targetHost;
        port = int(m_forwarding->targetPort);
        if (host.empty() || port == 0)
            failed = true;
        m_step->FixedTargetBlock(*this, block);
    } else if (m_hadServer && !m_step->MovesServer()) {
        // The session keeps its server: a later block goes there whatever
        // host it names (the step still reads it, for its own rewrites).
        if (!m_step->RelaysRaw())
            named = m_step->ExtractTarget(*this, block, host, port);
        host.clear();
        port = m_server ? m_server->Port() : int(m_serverPort);
    } else if (!m_step->RelaysRaw()) {
        hostFound = ExtractTarget(block, host, port, request, &badTarget);
        named = hostFound;
    }
    if (badTarget) {
        // Neither this command nor anything behind it goes anywhere.
        Refuse(SessionFailure::BadTarget);
        return;
    }

    int mode = 1;
    if (!failed && hostFound && !host.empty()) {
        m_doc.ConnectProvider(false, false);
        // The loop rule is the server connection's: it sees the address connected to.
        if ((mode = m_step->PrepareCommand(*this, block, host, port)) < 0) {
            failed = true;
        } else {
            // A keep-alive client asking for another host gets a new server
            // connection (only where the step allows it); the old one still
            // delivers what it has.
            if (m_server && (!SameHost(m_server->Host(), host) || m_server->Port() != port))
                RetireServer();
            // Answered when it fails: even a session that waits for a target (Telnet) ends.
            if (!m_server && mode != 0 && !ConnectServer(host, port))
                connectFailed = true;
        }
    } else if (!failed) {
        m_doc.RestartIdleTimer();
    }

    // A block a tunnel port wraps leaves as a frame: no command of it is recorded here.
    if (!failed && !IsReversed() && !(m_tunnel && m_tunnel->Wraps()))
        if (std::optional<std::string_view> command = m_step->AuditText(block, named))
            LogCommand(*command, RecordFields(mode, port, m_server ? m_server->Host() : host));

    bool deleted = false;
    if (!failed) {
        if (mode == 0) {
            // The step answered it: nothing goes to the server.
            m_requested = true;
            FlushToClient();
        } else if (m_server && (m_server->State() == ServerState::Connecting ||
                                m_server->State() == ServerState::Connected)) {
            m_requested = true;
            ServerSocket* s = m_server;
            m_step->CommandForwarded(*this, *s, block);
            PayloadToServer(*s, std::move(block));
            m_engine.FlushSoon(s);
        } else if (m_server && m_server->State() == ServerState::Closed) {
            ServerSocket* s = m_server;
            m_server = nullptr;
            s->Detach(); // disposes of it
            deleted = true;
        } else {
            failed = true;
        }
    }
    if ((failed && !m_step->KeepsSessionWithoutTarget()) || deleted || connectFailed)
        CloseSession();
}

bool RequestSocket::ConnectServer(const std::string& host, int port, bool configured)
{
    auto* s = new ServerSocket(m_engine, this, host, port, m_greetingSent != 0);
    if (configured)
        s->TrustTarget();
    m_server = s;
    m_hadServer = true;
    m_step->ServerCreated(*this, *s);
    if (s->Open())
        return true;
    m_step->ServerConnected(*this, *s, false);
    if (m_server == s)
        m_server = nullptr;
    const int why = s->ConnectFailure();
    s->Detach(); // closed: disposes of it
    QueueToClient(m_step->FailureAnswer(why >= 0 ? SessionFailure(why) : SessionFailure::Unreachable));
    return false;
}

void RequestSocket::RetireServer()
{
    ServerSocket* s = m_server;
    m_server = nullptr;
    if (s->Finished() || s->State() == ServerState::Closed) {
        // Delivered all it will: it finishes alone (a closed one is disposed of).
        s->Detach();
        s->DetachClosing();
        return;
    }
    m_retiring.push_back(s);
    s->ShutdownWhenDrained();
}

ServerSocket* RequestSocket::FirstInLine() const
{
    return m_retiring.empty() ? m_server : m_retiring.front();
}

bool RequestSocket::ServerMayRead(const ServerSocket* s) const
{
    if (m_phase >= SessionPhase::Lingering || m_toClient.full || m_reader || m_toClient.failed ||
        m_toClient.pipe.Bytes() > 0)
        return false;
    return s == FirstInLine();
}

void RequestSocket::OnServerBlock(ServerSocket&, std::string block)
{
    QueueToClient(std::move(block));
    m_engine.FlushSoon(this);
}

void RequestSocket::StartReader(std::unique_ptr<CachedReader> reader)
{
    if (m_reader || m_phase >= SessionPhase::Lingering)
        return;
    m_reader = std::move(reader);
    FlushToClient();
}

void RequestSocket::ServerFinished(ServerSocket* s)
{
    if (s != FirstInLine())
        return; // it finishes when its turn comes (Pump)
    m_step->ServerFinished(*this, *s);
    if (!m_retiring.empty()) {
        m_retiring.erase(m_retiring.begin());
        s->Detach();
        s->DetachClosing();
        ResumeServerReading();
        return;
    }
    // The current server closed: the session ends once the client has it all.
    if (s->ConnectFailure() >= 0)
        QueueToClient(m_step->FailureAnswer(SessionFailure(s->ConnectFailure())));
    CloseSession();
}

void RequestSocket::Refuse(SessionFailure why)
{
    QueueToClient(m_step->FailureAnswer(why));
    CloseSession();
}

void RequestSocket::ForgetServer(ServerSocket* s)
{
    if (m_server == s)
        m_server = nullptr;
    m_retiring.erase(std::remove(m_retiring.begin(), m_retiring.end(), s), m_retiring.end());
}

void RequestSocket::DropServer(uint64_t serverId)
{
    ServerSocket* found = nullptr;
    auto same = [serverId](const ServerSocket* s) { return s->Id() == serverId; };
    if (m_server && same(m_server)) {
        found = m_server;
        m_server = nullptr;
    } else if (auto it = std::find_if(m_retiring.begin(), m_retiring.end(), same); it != m_retiring.end()) {
        found = *it;
        m_retiring.erase(it);
    }
    if (!found)
        return;
    found->Drop();
    ResumeServerReading();
}

void RequestSocket::ResumeServerReading()
{
    ServerSocket* s = FirstInLine();
    if (!s)
        return;
    s->UpdateSelect();
    if (s->PeerClosed() || s->Finished()) {
        // No notification will come for it again: drain it after this iteration.
        ProxyEngine* engine = &m_engine;
        engine->Defer([engine, target = s->Id(), self = m_id] {
            ServerSocket* s = engine->FindServer(target);
            RequestSocket* session = engine->FindSession(self);
            if (s && session && s->Session() == session && session->Phase() < SessionPhase::Lingering)
                s->Pump();
        });
    }
}

void RequestSocket::ServerQueueFull(bool full)
{
    if (m_serverFull == full)
        return;
    m_serverFull = full;
    UpdateSelect();
}

void RequestSocket::UpdateSelect()
{
    if (m_phase >= SessionPhase::Lingering)
        return; // disposal (or the linger) owns the selection from here
    long events = FD_WRITE | FD_CLOSE;
    // A client that has sent its last request whole has nothing more to say
    // until its answer is out: not watched for reading (what it sends after
    // all is left to the close, which lingers for it).
    if (m_phase == SessionPhase::Open && !m_serverFull && !m_step->ClientDone())
        events |= FD_READ;
    if (IsOpen() && events != SelectedEvents())
        AsyncSelect(events);
}

void RequestSocket::AuditTunnel(const std::string& host, int port, std::string_view command)
{
    LogCommand(command, RecordFields(int(FetchMode::Web), port, host));
}

void RequestSocket::LogCommand(std::string_view block, AuditFields record)
{
    std::optional<std::string_view> command = AuditCommandText(block);
    if (!command)
        return;
    if ((Rights().AuditMask() & (m_type & kProtoAll)) == 0)
        return;
    record.text = *command;
    m_doc.WriteAuditRecord((Rights().ShowFlags() & 1) != 0, record);
}

void RequestSocket::QueueToClient(std::string data)
{
    if (m_toClient.failed)
        return; // the client is gone
    m_toClient.queue.Push(std::move(data));
    if (!m_toClient.full && m_toClient.queue.Bytes() >= ProxyEngine::kHighWater)
        m_toClient.full = true; // the reading server connection stops at its next block
}

bool RequestSocket::PumpReader()
{
    if (!m_reader)
        return false;
    OutputQueue& queue = m_toClient.queue;
    // The first chunk (the head with a fresh date) goes through the queue,
    // the rest straight from the file once the queue is empty.
    while (!m_reader->Done() && (!m_reader->Started() || queue.Empty())) {
        long n;
        if (!m_reader->Started()) {
            std::string chunk;
            n = m_reader->Next(chunk) ? long(chunk.size()) : -1;
            if (n > 0)
                queue.Push(std::move(chunk));
        } else {
            n = m_reader->SendTo(Fd(), SplicePipe::kSize);
            if (n > 0)
                CountSent(uint64_t(n));
        }
        if (n > 0)
            continue;
        if (n < 0 && errno == EAGAIN && !m_reader->Failed()) {
            SetWriteInterest(true);
            return false;
        }
        // The client is gone, or the file ended short: the client must not
        // take a short page for a whole one, so the connection goes.
        m_toClient.failed = true;
        queue.Clear();
        m_reader.reset();
        m_step->FileSent(*this);
        StartClose();
        return false;
    }
    if (queue.Empty() && m_reader->Done()) {
        m_reader.reset();
        m_step->FileSent(*this);
        ResumeServerReading();
        return !queue.Empty();
    }
    return true;
}

bool RequestSocket::CanTakeSplice() const
{
    return m_toClient.pipe.Usable() && !m_toClient.failed && m_toClient.Empty() && !m_reader &&
           m_phase < SessionPhase::Lingering && IsOpen();
}

long RequestSocket::SpliceIn(AsyncSocket& from, size_t max)
{
    return m_toClient.pipe.FillFrom(from, max);
}

bool RequestSocket::FlushPipe()
{
    OutputQueue::Flush r = m_toClient.pipe.DrainTo(*this);
    if (r == OutputQueue::Flush::Failed)
        m_toClient.failed = true;
    return r == OutputQueue::Flush::Drained;
}

bool RequestSocket::FlushToClient()
{
    if (m_phase >= SessionPhase::Lingering)
        return true;
    Channel& out = m_toClient;
    if (out.pipe.Bytes() > 0 && !out.failed && FlushPipe() && !out.full)
        ResumeServerReading();
    if (out.failed && m_phase != SessionPhase::Draining) {
        out.queue.Clear();
        m_reader.reset();
        StartClose();
    }
    while (!out.failed && out.pipe.Bytes() == 0) {
        OutputQueue::Flush r = out.queue.FlushTo(*this);
        if (r == OutputQueue::Flush::Failed) {
            out.failed = true;
            out.queue.Clear();
            m_reader.reset();
            StartClose();
            break;
        }
        if (r == OutputQueue::Flush::WouldBlock)
            break;
        if (!PumpReader())
            break;
    }
    if (out.full && !out.failed) {
        out.NoteLevel(ProxyEngine::kHighWater, ProxyEngine::kLowWater);
        if (!out.full)
            ResumeServerReading();
    }
    CheckDrained();
    return m_phase >= SessionPhase::Lingering;
}

void RequestSocket::CheckDrained()
{
    if (m_phase != SessionPhase::Draining || m_detaching)
        return;
    Channel& out = m_toClient;
    if (!out.failed && (!out.Empty() || m_reader))
        return;
    // Everything is sent: the client is told with a FIN, unless the step
    // wants a reset or the connection is an FTP data connection's far end.
    // When nothing can follow the close, the close itself sends it.
    if (!out.failed && !IsReversed() && !out.shutDownSent && IsOpen() && !m_resetAtClose && !ClosesAtOnce()) {
        ShutDown(kShutSend);
        out.shutDownSent = true;
    }
    EnterClosed();
}

bool RequestSocket::StartClose()
{
    if (Ending())
        return false;
    m_phase = SessionPhase::Draining;
    std::vector<ServerSocket*> servers;
    servers.swap(m_retiring);
    if (m_server)
        servers.push_back(m_server);
    if (m_server && IsReversed()) {
        // Whatever the client has sent still goes to the server.
        unsigned long pending = 0;
        while (PendingBytes(&pending) && pending > 0) {
            int n = Receive(m_engine.ReadBuffer(), ProxyEngine::kClientBlock);
            if (n <= 0)
                break;
            m_server->QueueToServer(std::string(m_engine.ReadBuffer(), size_t(n)));
            m_server->FlushToServer();
            m_doc.RestartIdleTimer();
        }
        m_server->ShutdownWhenDrained();
    }
    m_server = nullptr;
    m_detaching = true;
    for (ServerSocket* s : servers) {
        if (m_answered)
            s->CloseAnswered();
        else
            s->DetachClosing();
    }
    m_detaching = false;
    CheckDrained();
    UpdateSelect();
    return true;
}

void RequestSocket::Abort()
{
    // Nothing more either way: no drain, no shutdown, no linger.
    m_toClient.failed = true;
    m_toClient.queue.Clear();
    m_reader.reset();
    m_toClient.pipe.Close();
    if (m_phase == SessionPhase::Draining) {
        // Already closing: only the drain was left.
        EnterClosed();
        return;
    }
    CloseSession();
}

bool RequestSocket::MustLinger() const
{
    return IsOpen() && !m_clientClosed && !m_toClient.failed && m_toClient.shutDownSent;
}

bool RequestSocket::ClosesAtOnce() const
{
    if (m_clientClosed)
        return true; // its FIN came: nothing more will
    // The client has sent all it will. Bytes still unread would turn the
    // close into a reset that destroys the answer on its way: those linger.
    unsigned long unread = 0;
    return m_step->ClientDone() && PendingBytes(&unread) && unread == 0;
}

void RequestSocket::EnterClosed()
{
    if (m_phase >= SessionPhase::Lingering)
        return;
    if (MustLinger()) {
        // Ended by the client's close or by the engine's once-a-second idle
        // sweep: no timer of its own per session.
        m_phase = SessionPhase::Lingering;
        Touch();
        AsyncSelect(FD_READ | FD_CLOSE);
    } else {
        m_phase = SessionPhase::Closed;
    }
    m_engine.DisposeLater(this);
}

void RequestSocket::IdleTimedOut()
{
    if (m_phase == SessionPhase::Lingering) {
        FinishLinger();
        return;
    }
    Abort();
}

Millis RequestSocket::IdleLimit() const
{
    if (m_phase == SessionPhase::Lingering)
        return kLinger; // from the start of the linger: its reads do not count as activity
    const Configuration& c = m_config;
    uint32_t seconds = !m_requested ? c.idleFirstSeconds : m_step->ShortIdle() ? c.idleHttpSeconds : c.idleOtherSeconds;
    return Millis(int64_t(seconds) * 1000);
}

bool RequestSocket::TimedOut(SteadyTime now) const
{
    const Millis idle = IdleLimit();
    if (idle.count() > 0 && now - m_lastActivity >= idle)
        return true;
    if (m_phase == SessionPhase::Lingering || IsReversed())
        return false; // no commands come on a data connection
    const Configuration& c = m_config;
    // Bytes that never make a command do not buy time. A fixed target takes
    // any first block, and its server may speak first: the idle rule is enough.
    if (!m_requested && !m_forwarding)
        return c.idleFirstSeconds > 0 && now - m_acceptedAt >= std::chrono::seconds(c.idleFirstSeconds);
    if (c.headTimeoutSeconds > 0)
        if (std::optional<SteadyTime> since = m_step->HeadSince())
            return now - *since >= std::chrono::seconds(c.headTimeoutSeconds);
    return false;
}

void RequestSocket::DeleteIfClosed()
{
    if (m_phase < SessionPhase::Lingering || m_buried)
        return;
    for (ServerSocket* s : m_retiring)
        s->Detach();
    m_retiring.clear();
    if (m_server)
        m_server->Detach();
    m_server = nullptr;
    if (m_phase == SessionPhase::Lingering)
        return; // FinishLinger disposes of it
    m_buried = true;
    Close();
    m_engine.Bury(this);
}

void RequestSocket::FinishLinger()
{
    if (m_phase != SessionPhase::Lingering)
        return;
    m_phase = SessionPhase::Closed;
    m_buried = true;
    Close();
    m_engine.Bury(this);
}

void RequestSocket::OnSend(int)
{
    if (m_phase < SessionPhase::Lingering) {
        bool spliced = m_toClient.pipe.Bytes() > 0;
        Touch();
        FlushToClient();
        m_doc.RestartIdleTimer();
        // The server has most likely more waiting: saves a loop round per pipe.
        if (spliced && m_toClient.pipe.Bytes() == 0 && m_phase < SessionPhase::Lingering)
            if (ServerSocket* s = FirstInLine())
                s->ReadAhead();
    }
}

void RequestSocket::OnClose(int err)
{
    m_clientClosed = true;
    if (m_phase == SessionPhase::Lingering) {
        FinishLinger();
        return;
    }
    if (m_phase == SessionPhase::Open && m_state == SessionState::Open && err == 0 && m_server &&
        (m_server->State() == ServerState::Connecting || m_server->State() == ServerState::Connected)) {
        // The client only stopped sending: pass that on and keep relaying the reply.
        m_phase = SessionPhase::HalfClosed;
        m_server->ShutdownWhenDrained();
        UpdateSelect();
        return;
    }
    CloseSession();
}

} // namespace vs
