#include "proxy/ProxyEngine.h"

#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Notifier.h"
#include "platform/StringTable.h"
#include "cache/PageCache.h"
#include "proxy/ListenSocket.h"
#include "proxy/RequestSocket.h"
#include "proxy/ServerSocket.h"
#include "proxy/udp/ListenSocketUDP.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vs {

ProxyEngine::ProxyEngine(EngineDoc& doc)
    : m_doc(doc)
    , m_readBuffer(size_t(kServerBlock))
{
    // splice() to a client that has gone raises SIGPIPE (it has no
    // MSG_NOSIGNAL); a relay must see EPIPE instead, whoever runs it.
    signal(SIGPIPE, SIG_IGN);
    m_derivedLimit = DeriveSessionLimit();
    std::weak_ptr<ProxyEngine*> self = m_self;
    m_sweepTimer = m_doc.GetReactor().AddTimer(Millis(1000), Millis(1000), [self] {
        if (auto p = self.lock())
            (*p)->SweepIdle();
    });
}

ProxyEngine::~ProxyEngine()
{
    m_doc.GetReactor().CancelTimer(m_sweepTimer);
    for (int i = 0; i < kProtocolCount; ++i)
        StopListener(i);
    DeleteServerConnections();
    m_self.reset();
}

PageCache* ProxyEngine::Cache()
{
    return PageCache::Of(m_doc);
}

bool ProxyEngine::StartListener(int index)
{
    if (index < 0 || index >= kProtocolCount)
        return false;
    StopListener(index);
    const ProtocolRecord& rec = m_doc.Config().protocols[index];
    if (rec.listenPort == 0)
        return false;
    bool ok;
    int err = 0;
    if (rec.type & kProtoTcp) {
        auto ls = std::make_unique<ListenSocket>(*this, index, uint16_t(rec.type & ~kProtoTcp));
        // A deeper backlog than the historic 5: browsers open several connections at once.
        ok = ls->Create(uint16_t(rec.listenPort), AsyncSocket::Kind::Stream, AsyncSocket::FD_ACCEPT) && ls->Listen(128);
        err = ls->GetLastError();
        m_tcp[size_t(index)] = std::move(ls);
        if (ok)
            m_listening[size_t(index)] = uint16_t(rec.listenPort);
    } else {
        auto us = std::make_unique<ListenSocketUDP>(*this, index, uint16_t(rec.type & ~kProtoUdp));
        ok = us->Open(uint16_t(rec.listenPort));
        err = us->GetLastError();
        m_udp[size_t(index)] = std::move(us);
    }
    if (ok)
        return true;
    std::string text = FormatString(err == kSockAddrInUse ? 1108 : 1107, int(rec.listenPort));
    StopListener(index);
    GetNotifier().Show(text, MsgKind::Error);
    return false;
}

void ProxyEngine::StopListener(int index)
{
    if (index < 0 || index >= kProtocolCount)
        return;
    m_tcp[size_t(index)].reset();
    m_udp[size_t(index)].reset();
    m_listening[size_t(index)] = 0;
}

void ProxyEngine::ProtocolTableChanged(const ProtocolRecord* before)
{
    const ProtocolRecord* now = m_doc.Config().protocols;
    auto same = [](const ProtocolRecord& a, const ProtocolRecord& b) {
        return a.listenPort == b.listenPort && a.serverPort == b.serverPort && a.type == b.type &&
               a.options == b.options && std::strcmp(a.serverName, b.serverName) == 0 &&
               std::strcmp(a.name, b.name) == 0 && std::strcmp(a.description, b.description) == 0;
    };
    bool changed[kProtocolCount];
    // All closed first: a port that moved to another record is free again
    // before that record binds it.
    for (int i = 0; i < kProtocolCount; ++i) {
        changed[i] = !same(before[i], now[i]);
        if (changed[i])
            StopListener(i);
    }
    for (int i = 0; i < kProtocolCount; ++i)
        if (changed[i] && now[i].listenPort != 0)
            StartListener(i);
}

uint16_t ProxyEngine::ListenerPort(int index) const
{
    uint32_t addr;
    uint16_t port = 0;
    if (index < 0 || index >= kProtocolCount)
        return 0;
    if (m_tcp[size_t(index)] && m_tcp[size_t(index)]->GetSockName(&addr, &port))
        return port;
    if (m_udp[size_t(index)] && m_udp[size_t(index)]->GetSockName(&addr, &port))
        return port;
    return 0;
}

bool ProxyEngine::AddClient(uint32_t addr)
{
    auto it = std::find_if(m_clients.begin(), m_clients.end(), [addr](const ClientEntry& e) { return e.addr == addr; });
    if (it == m_clients.end())
        m_clients.push_back({addr, 1});
    else
        ++it->sessions;
    return true;
}

void ProxyEngine::NoteClient(uint32_t addr)
{
    auto it = std::find_if(m_clients.begin(), m_clients.end(), [addr](const ClientEntry& e) { return e.addr == addr; });
    if (it == m_clients.end())
        m_clients.push_back({addr, 0});
}

void ProxyEngine::RemoveClient(uint32_t addr)
{
    auto it = std::find_if(m_clients.begin(), m_clients.end(), [addr](const ClientEntry& e) { return e.addr == addr; });
    if (it != m_clients.end() && --it->sessions <= 0)
        m_clients.erase(it);
}

size_t ProxyEngine::SessionLimit() const
{
    if (m_doc.Config().sessionLimit != 0)
        return m_doc.Config().sessionLimit;
    return m_derivedLimit;
}

size_t ProxyEngine::DeriveSessionLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 100000;
    // Some descriptors stay for listeners, the cache, the audit file and the mail service.
    size_t soft = size_t(rl.rlim_cur);
    size_t reserve = std::min<size_t>(64, soft / 4);
    return std::max<size_t>(4, (soft - reserve) / 4);
}

void ProxyEngine::NoteSessionRefused(const std::string& clientText, int port, const std::string& protocol)
{
    SteadyTime now = m_doc.GetReactor().GetClock().Now();
    if (m_refusalNoted && now - m_lastRefusalRecord < std::chrono::minutes(1))
        return;
    m_refusalNoted = true;
    m_lastRefusalRecord = now;
    m_doc.WriteAuditRecord(true, "Sys," + clientText + "," + std::to_string(port) + "," + protocol +
                                     ", ,SYSTEM: Too many sessions (" + std::to_string(SessionLimit()) + ")");
}

void ProxyEngine::DisposeLater(RequestSocket* s)
{
    Defer([this, s] {
        if (IsLive(s))
            s->DeleteIfClosed();
    });
}

void ProxyEngine::DisposeLater(ServerSocket* s)
{
    Defer([this, s] {
        if (IsLive(s))
            s->DeleteIfClosed();
    });
}

void ProxyEngine::SweepIdle()
{
    SteadyTime now = m_doc.GetReactor().GetClock().Now();
    std::vector<RequestSocket*> idleSessions;
    // A limit of zero: no time-out.
    auto expired = [now](SteadyTime last, Millis limit) { return limit.count() > 0 && now - last >= limit; };
    for (RequestSocket* s : m_sessions)
        if (expired(s->LastActivity(), s->IdleLimit()))
            idleSessions.push_back(s);
    std::vector<ServerSocket*> idleServers;
    for (ServerSocket* s : m_servers)
        if (!s->Session() && s->State() != ServerState::Closed && expired(s->LastActivity(), s->IdleLimit()))
            idleServers.push_back(s);
    for (RequestSocket* s : idleSessions)
        if (IsLive(s))
            s->IdleTimedOut();
    // The descriptor limit may be changed from outside (prlimit).
    m_derivedLimit = DeriveSessionLimit();
    for (ServerSocket* s : idleServers)
        if (IsLive(s))
            s->IdleTimedOut();
}

void ProxyEngine::ShowClientCount()
{
    EngineFrame* frame = m_doc.Frame();
    if (!frame)
        return;
    int n = ClientCount();
    frame->Panes().SetText(1, n == 0 ? std::string(LoadString(1131)) : FormatString(1132, n));
}

void ProxyEngine::AddServer(ServerSocket* s)
{
    m_servers.insert(s);
    m_ageing.push_back(s);
}

void ProxyEngine::ForgetServer(ServerSocket* s)
{
    m_servers.erase(s);
    StopAgeing(s);
}

void ProxyEngine::StopAgeing(ServerSocket* s)
{
    m_ageing.remove(s);
}

void ProxyEngine::AgeServerConnections()
{
    // Close handlers may take connections off the list: walk a copy.
    std::vector<ServerSocket*> pass(m_ageing.begin(), m_ageing.end());
    for (ServerSocket* s : pass) {
        if (!m_servers.count(s))
            continue;
        if (s->ageing == 10) {
            StopAgeing(s);
            continue;
        }
        // Ageing counts from the connect itself: a slow name lookup has its own limit.
        if (s->IsResolving())
            continue;
        if (--s->ageing < 0) {
            StopAgeing(s);
            s->ConnectTimedOut();
        }
    }
}

void ProxyEngine::DeleteServerConnections()
{
    // Shut-down: every connection goes, with its partner, before the cache does.
    while (!m_sessions.empty()) {
        RequestSocket* s = *m_sessions.begin();
        delete s; // its destructor forgets it
    }
    while (!m_servers.empty()) {
        ServerSocket* s = *m_servers.begin();
        delete s;
    }
    Reap();
}

void ProxyEngine::Bury(RequestSocket* s)
{
    m_deadSessions.push_back(s);
    ScheduleReap();
}

void ProxyEngine::Bury(ServerSocket* s)
{
    m_deadServers.push_back(s);
    ScheduleReap();
}

void ProxyEngine::ScheduleReap()
{
    if (m_reapScheduled)
        return;
    m_reapScheduled = true;
    std::weak_ptr<ProxyEngine*> self = m_self;
    m_doc.GetReactor().QueueAfter([self] {
        if (auto p = self.lock())
            (*p)->Reap();
    });
}

void ProxyEngine::Defer(std::function<void()> cb)
{
    std::weak_ptr<ProxyEngine*> self = m_self;
    m_doc.GetReactor().QueueAfter([self, cb = std::move(cb)] {
        if (self.lock())
            cb();
    });
}

void ProxyEngine::Reap()
{
    m_reapScheduled = false;
    std::vector<RequestSocket*> sessions;
    std::vector<ServerSocket*> servers;
    sessions.swap(m_deadSessions);
    servers.swap(m_deadServers);
    for (RequestSocket* s : sessions)
        if (m_sessions.count(s))
            delete s;
    for (ServerSocket* s : servers)
        if (m_servers.count(s))
            delete s;
}

} // namespace vs
