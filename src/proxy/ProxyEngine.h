#pragma once
// The proxy side of the engine document: the 20 listener slots, the
// active-client table, the live client sessions and server connections, and
// the deferred deletion of connection objects.
//
// Thread: the engine (reactor) thread only. Install it with doc.SetProxy();
// the document then opens and closes the listeners and ages the server
// connections on the frame's 3-second tick.
#include "engine/ClientRights.h"
#include "engine/Configuration.h"
#include "engine/EngineHooks.h"
#include "platform/Clock.h"
#include "platform/net/NetAddress.h"
#include "proxy/SharedSnapshot.h"
#include "proxy/TargetRule.h"

#include <array>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vs {

class EngineDoc;
class ListenSocket;
class UdpService;
class RequestSocket;
class ServerSocket;
class PageCache;
class UsageMeter;
class MetricsServer;

// A connection object's handle for work that outlives the current call: a
// 64-bit count, never reused, so the handle of one that has gone never
// finds a new object at the same address.
using ConnId = uint64_t;

class ProxyEngine : public ProxyHooks {
public:
    // Output-queue bounds: reading from the partner stops above the high-water
    // mark and resumes once the queue is below the low-water mark.
    static constexpr size_t kHighWater = 256 * 1024;
    static constexpr size_t kLowWater = 64 * 1024;
    // Client commands are read in the blocks the audit and the protocol steps see.
    static constexpr int kClientBlock = 4096;
    // Relayed server data: no behaviour depends on its block size.
    static constexpr int kServerBlock = 64 * 1024;

    explicit ProxyEngine(EngineDoc& doc);
    ~ProxyEngine() override;
    ProxyEngine(const ProxyEngine&) = delete;
    ProxyEngine& operator=(const ProxyEngine&) = delete;

    bool StartListener(int index) override;
    void StopListener(int index) override;
    void AgeServerConnections() override;
    void DeleteServerConnections() override;
    // Ports take effect at once: the listeners whose record differs from
    // before are closed, then those of the new records opened (a port that
    // cannot be opened is reported as at start). Sessions already accepted
    // are the engine's, not the listener's: they run on undisturbed.
    void ProtocolTableChanged(const ProtocolRecord* before) override;
    void FlushUsage() override;

    // Active-client table: each address at most once, with the number of its
    // sessions; it leaves the table when its last session ends.
    bool AddClient(const NetAddress& addr);
    // Listed without a session (a mail hand-off): it stays until one of its
    // sessions ends.
    void NoteClient(const NetAddress& addr);
    void RemoveClient(const NetAddress& addr);
    int ClientCount() const { return int(m_clients.size()); }
    // Live sessions of one client address.
    int ClientSessions(const NetAddress& addr) const;
    // Pane 1: "Active clients: %d", or "No user logged   " when there is none.
    void ShowClientCount();

    EngineDoc& Doc() { return m_doc; }
    // The document's page cache, or null (none built, or none created).
    PageCache* Cache();

    // The TCP ports listened on (0: none in that slot), for the target rule.
    const std::array<uint16_t, 20>& ListeningPorts() const { return m_listening; }
    OwnAddresses& Own() { return m_own; }
    // The port a listener slot actually listens on (0 when the slot is empty).
    uint16_t ListenerPort(int index) const;
    size_t SessionCount() const { return m_sessions.size(); }
    const std::unordered_map<ConnId, RequestSocket*>& Sessions() const { return m_sessions; }
    // The cap on concurrent client sessions: the configured one, or one
    // derived from the descriptor limit (each session may hold four).
    size_t SessionLimit() const;
    // A session refused at the cap: a "Sys" record, at most once a minute.
    void NoteSessionRefused(const std::string& clientText, int port, const std::string& protocol);
    // The cap on one address's concurrent sessions: the configured one, or a
    // quarter of the session cap and at least 16, so one client cannot take all.
    size_t PerClientLimit() const;
    // A session refused at the per-address cap: a "Sys" record, at most once
    // a minute for each address.
    void NoteClientRefused(const NetAddress& addr, const std::string& clientText, int port,
                           const std::string& protocol);
    // From the descriptor limit; refreshed every second.
    static size_t DeriveSessionLimit();
    size_t ServerCount() const { return m_servers.size(); }
    // Runs cb after the current iteration, unless the engine is gone by then.
    void Defer(std::function<void()> cb);
    // Not yet deleted (for work deferred past the current iteration): work
    // that outlives a call holds the id, and finds the object (or null) by it.
    bool IsLive(ConnId id) const { return m_sessions.count(id) != 0 || m_servers.count(id) != 0; }
    RequestSocket* FindSession(ConnId id) const;
    ServerSocket* FindServer(ConnId id) const;

    // Bookkeeping of the connection objects (their constructors and destructors call these).
    ConnId AddSession(RequestSocket* s);
    void ForgetSession(ConnId id);
    // Lists it (the first call gives it its id) and puts it on the ageing list.
    void AddServer(ServerSocket* s);
    void ForgetServer(ServerSocket* s);
    // Takes a connection out of the ageing list; the object lives on.
    void StopAgeing(ServerSocket* s);
    // Deletes the object after the current reactor iteration: connection
    // objects are never deleted inside their own notification.
    void Bury(RequestSocket* s);
    void Bury(ServerSocket* s);
    // A connection object became closed: its DeleteIfClosed runs after the
    // current iteration. The one path from "closed" to disposal.
    void DisposeLater(RequestSocket* s);
    void DisposeLater(ServerSocket* s);
    // Sends what a connection has queued once every notification of this
    // loop iteration is handled (at once outside an iteration): a peer that
    // the first send of such a burst wakes takes the others without being
    // woken again.
    void FlushSoon(RequestSocket* s);
    void FlushSoon(ServerSocket* s);
    // Closes the client sessions (and detached server connections) that
    // have been idle past their limit; runs every second.
    void SweepIdle();

    // Counts of this process for the metrics page (engine thread).
    struct Counters {
        std::map<std::string, uint64_t> refusals; // by reason
        uint64_t cacheHits = 0, cacheMisses = 0, cacheRevalidations = 0;
        uint64_t dnsQueries = 0, dnsFailures = 0;
    };
    Counters& Count() { return m_counters; }
    void CountRefusal(const char* reason) { m_counters.refusals[reason]++; }
    // The metrics page's text, as the metrics port serves it.
    std::string MetricsPage();

    // Who used how much (<home>/usage/), counted by the sessions.
    UsageMeter& Usage() { return *m_usage; }
    // The meter slot of a client admitted on a listener of that protocol;
    // matched: the address whose item admitted it, none for the entry for
    // everyone else.
    uint32_t UsageKeyFor(const std::optional<NetAddress>& matched, const ClientRights& rights,
                         const std::string& protocol);

    // The sessions' copies of their rights and listener record, equal ones shared.
    std::shared_ptr<const ClientRights> ShareRights(const ClientRights& r) { return m_rightsCopies.Share(r); }
    std::shared_ptr<const ProtocolRecord> ShareRecord(const ProtocolRecord& r) { return m_recordCopies.Share(r); }

    // One read buffer for the whole engine thread, so an idle connection costs no buffer.
    char* ReadBuffer() { return m_readBuffer.data(); }

private:
    void Reap();
    void ScheduleReap();
    void RunWork();
    void ScheduleFlush();
    void FlushQueued();

    EngineDoc& m_doc;
    std::array<std::unique_ptr<ListenSocket>, 20> m_tcp;
    std::array<std::unique_ptr<UdpService>, 20> m_udp;
    std::array<uint16_t, 20> m_listening{};
    OwnAddresses m_own;
    struct AddressHash {
        size_t operator()(const NetAddress& a) const;
    };
    // Address -> its sessions (0: listed by a mail hand-off).
    std::unordered_map<NetAddress, int, AddressHash> m_clients;
    // Address -> when its last per-address refusal was recorded.
    std::unordered_map<NetAddress, SteadyTime, AddressHash> m_clientRefusals;
    uint64_t m_sweepTimer = 0;
    // What ShowClientCount put in the pane last.
    int m_shownClients = -1;
    std::string m_shownClientsText;
    bool m_refusalNoted = false;
    size_t m_derivedLimit = 0;
    SteadyTime m_lastRefusalRecord{};
    std::unordered_map<ConnId, RequestSocket*> m_sessions;
    std::unordered_map<ConnId, ServerSocket*> m_servers;
    // Nodes of the two tables kept for the next entries: a connection that
    // comes and goes costs no allocation for being listed.
    template <class Map> struct SpareNodes {
        static constexpr size_t kMax = 64;
        std::vector<typename Map::node_type> nodes;
        void Keep(typename Map::node_type node);
        void Insert(Map& map, ConnId id, typename Map::mapped_type value);
    };
    SpareNodes<std::unordered_map<ConnId, RequestSocket*>> m_spareSessionNodes;
    SpareNodes<std::unordered_map<ConnId, ServerSocket*>> m_spareServerNodes;
    ConnId m_nextId = 1;
    // The ageing list, oldest first, linked through the connections themselves.
    ServerSocket* m_ageHead = nullptr;
    ServerSocket* m_ageTail = nullptr;
    size_t m_ageingCount = 0;
    std::vector<ConnId> m_deadSessions;
    std::vector<ConnId> m_deadServers;
    std::vector<ConnId> m_spareSessions, m_spareServers; // empty; storage for Reap
    bool m_reapScheduled = false;
    // Deferred work in order, run from one reactor entry per batch.
    std::vector<std::function<void()>> m_work;
    std::vector<std::function<void()>> m_workSpare; // empty; storage for the next batch
    bool m_workScheduled = false;
    std::vector<ConnId> m_flushSessions;
    std::vector<ConnId> m_flushServers;
    bool m_flushScheduled = false;
    std::vector<char> m_readBuffer;
    SharedSnapshots<ClientRights> m_rightsCopies;
    SharedSnapshots<ProtocolRecord> m_recordCopies;
    std::unique_ptr<UsageMeter> m_usage;
    struct UsageKeyEntry {
        uint32_t key;
        SteadyTime at;
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, UsageKeyEntry, TextHash, std::equal_to<>> m_usageKeys; // protocol + address

    Counters m_counters;
    // The metrics port as configured; opened, moved or closed by the sweep.
    void FollowMetricsSettings();
    std::unique_ptr<MetricsServer> m_metrics;
    uint32_t m_metricsPort = 0;
    std::string m_metricsAddress;
    std::shared_ptr<ProxyEngine*> m_self = std::make_shared<ProxyEngine*>(this);
};

} // namespace vs
