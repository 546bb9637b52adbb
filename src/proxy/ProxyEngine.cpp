#include "proxy/ProxyEngine.h"

#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Notifier.h"
#include "platform/StringTable.h"
#include "cache/PageCache.h"
#include "proxy/ListenSocket.h"
#include "proxy/RequestSocket.h"
#include "proxy/ServerSocket.h"

#include <signal.h>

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
}

ProxyEngine::~ProxyEngine()
{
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
    } else {
        auto us = std::make_unique<ListenSocketUDP>(*this, index, uint16_t(rec.type & ~kProtoUdp));
        ok = us->Create(uint16_t(rec.listenPort), AsyncSocket::Kind::Datagram, AsyncSocket::FD_READ);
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
    if (std::find(m_clients.begin(), m_clients.end(), addr) == m_clients.end())
        m_clients.push_back(addr);
    return true;
}

void ProxyEngine::RemoveClient(uint32_t addr)
{
    auto it = std::find(m_clients.begin(), m_clients.end(), addr);
    if (it != m_clients.end())
        m_clients.erase(it);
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
