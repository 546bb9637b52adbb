#pragma once
// The engine document: owner of the configuration record and of the engine's
// shared run-time parts (listeners, page cache, dial-up state, mail services,
// reached through EngineHooks), the audit writer and the four client lookups
// that the access-control document overrides.
//
// Thread: the engine (reactor) thread, except where an operation says "any thread".
#include "audit/AuditLog.h"
#include "engine/ClientRights.h"
#include "engine/Configuration.h"
#include "engine/EngineHooks.h"
#include "platform/Reactor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vs {

class EngineFrame;
class RegistryStore;

class EngineDoc {
public:
    EngineDoc(Reactor& reactor, RegistryStore& registry, std::string home);
    virtual ~EngineDoc();
    EngineDoc(const EngineDoc&) = delete;
    EngineDoc& operator=(const EngineDoc&) = delete;

    // Document creation: product name, StartEngine, audit header. The
    // access-control document extends it with its database path.
    virtual bool OnNewDocument();
    // Configuration, page cache, mail services, listeners 0..19.
    void StartEngine();
    // Document close: StopListener 0..19.
    virtual void OnCloseDocument();
    // The destructor's work, in its order; idempotent so the shell can run it
    // before the reactor goes away.
    void Shutdown();

    // Client lookup by address, numeric. The engine's own version admits
    // everyone with every protocol; for an IPv4 client it asks
    // FindClientByAddress, so a document that answers only that one keeps
    // answering whichever of the two its callers use.
    virtual int FindClient(const NetAddress& client, ClientRights& out);
    // Admission as the listeners do it: the lookup, then, for a client
    // outside the intranet (IPv4 or IPv6 range), the entry for everyone else
    // (the user of address 0.0.0.0). matched receives the address whose item
    // was found (the client's or 0.0.0.0). Any thread.
    int AdmitClient(const NetAddress& client, ClientRights& out, NetAddress* matched = nullptr);
    // Who the lookup of the client finds, for the usage counts: the user's
    // name (empty when a group's range admits the address) and the path of
    // its group. False when no item admits it (the engine's own version:
    // always; an IPv4 client goes to the u32 form as above).
    virtual bool FindClientNames(const NetAddress& client, std::string& user, std::string& group);
    // The same by IPv4 value and by address text (an unreadable text is not
    // found), for callers not converted yet. A document with both families
    // overrides the NetAddress forms and these alike.
    virtual int FindClientByAddress(uint32_t addr, ClientRights& out);
    virtual int FindClientByAddressText(const char* text, ClientRights& out);
    virtual bool FindClientNames(uint32_t addr, std::string& user, std::string& group);
    // 0 with one entry, -1 when there is none further. Any thread.
    virtual int FirstExternalMailbox(ExternalMailboxRecord& out);
    virtual int NextExternalMailbox(ExternalMailboxRecord& out);

    // Audit: stamps the record, hands it to the traffic list when show is set
    // and a frame exists, appends it to the audit file. From the engine
    // thread inside a loop iteration both happen by the end of that iteration
    // (one write and one hand-over for all its records); otherwise the file
    // line goes at once, and the list entry too on the engine thread (other
    // threads post it). The fields are joined and escaped here, so the file
    // and the list show the same printable line. Any thread.
    void WriteAuditRecord(bool show, const AuditFields& fields);
    // A record its producer joined (see AppendAuditRecord).
    void WriteAuditRecord(bool show, std::string_view record);
    void WriteAuditHeader();
    AuditLog& Audit() { return m_audit; }

    // Dial-up (forwarded to the manager; without one the LAN is the connection).
    // On the engine thread ConnectProvider never blocks: off line it starts
    // the dial in the background and answers whether a connection is on its
    // way. On other threads it blocks for the length of the dial.
    bool ConnectProvider(bool interactive, bool quiet);
    // Engine thread. Null when connected now (done is not called). Otherwise
    // done(connected) runs later on the engine thread, once the dial under way
    // has ended, unless the returned handle was dropped first.
    using DialWait = std::shared_ptr<void>;
    DialWait ConnectProvider(bool interactive, bool quiet, std::function<void(bool connected)> done);
    // Any thread: the manager's attempt number attempt has ended.
    void DialFinished(uint64_t attempt, bool connected);
    // The user's hang-up (command 1104): a dial under way is cancelled too.
    void DisconnectProvider(bool showStatus);
    bool IsConnected();
    void RestartIdleTimer();
    void UpdateIdleTimer();

    // The access tree is held while a question about it is on screen with its
    // lock taken on this thread: a lookup here would wait on that lock
    // forever. Work that needs the tree (new admissions, lookups) waits for
    // the answer instead; running sessions, DNS answers, the cache and the
    // mail servers go on. Engine thread.
    bool AccessTreeHeld() const { return m_treeHeld; }
    // done runs on the engine thread once the tree is free again, after the
    // waits asked before it, unless the returned handle was dropped first.
    using TreeWait = std::shared_ptr<void>;
    TreeWait WhenAccessTreeFree(std::function<void()> done);
    // The tree's owner: held before its question, free once the lock is released.
    void SetAccessTreeHeld(bool held);

    // Status-bar text for pane from any thread (command 1125).
    void PostStatusText(int pane, const std::string& text);
    // Command 1126 from any thread: a dial-up connection was made.
    void PostConnectionMade();

    // The live configuration. On the engine thread Config() is the record
    // itself, at a fixed address, reloaded in place; writing through the
    // non-const form is for set-up (later snapshots see it). Other threads
    // take ConfigSnapshot(): an immutable copy, taken whole, that a reload
    // never changes under them. Any thread.
    Configuration& Config()
    {
        m_snapshotStale.store(true);
        return m_config;
    }
    const Configuration& Config() const { return m_config; }
    std::shared_ptr<const Configuration> ConfigSnapshot() const;
    // An edit of the live record while other threads take snapshots: made
    // under the snapshot lock and published whole. Engine thread.
    void EditConfiguration(const std::function<void(Configuration&)>& edit);
    void LoadConfiguration();
    // After the stored configuration changed (the Preferences sheet, `admin
    // config`): re-reads the registry file, reloads the live record, and has
    // the proxy restart the listeners whose protocol record changed.
    void ReloadConfiguration();
    void SaveConfiguration();
    RegistryStore& Registry() { return m_registry; }

    const std::string& ProductName() const { return m_productName; }
    void SetProductName(const std::string& name) { m_productName = name; }
    const std::string& Home() const { return m_home; }
    Reactor& GetReactor() { return m_reactor; }
    Clock& GetClock() { return m_reactor.GetClock(); }

    // The frame that receives posted commands; none until it is created.
    void SetFrame(EngineFrame* frame) { m_frame.store(frame); }
    EngineFrame* Frame() const { return m_frame.load(); }

    // Hooks of the layers above; the document owns them.
    void SetProxy(std::unique_ptr<ProxyHooks> p) { m_proxy = std::move(p); }
    void SetDialup(std::unique_ptr<DialupHooks> d) { m_dialup = std::move(d); }
    void SetMail(std::unique_ptr<MailHooks> m) { m_mail = std::move(m); }
    // The page cache is created by StartEngine through this factory.
    using CacheFactory = std::function<std::unique_ptr<CacheHooks>(EngineDoc&)>;
    void SetCacheFactory(CacheFactory f) { m_cacheFactory = std::move(f); }
    ProxyHooks* Proxy() { return m_proxy.get(); }
    DialupHooks* Dialup() { return m_dialup.get(); }
    MailHooks* Mail() { return m_mail.get(); }
    CacheHooks* Cache() { return m_cache.get(); }

    // Mail run mode handed to the mail daemon (engine frame, mail schedule).
    int mailRunMode = 0;

private:
    // The answer of a document without an access database.
    int AdmitEveryone(const NetAddress& client, ClientRights& out);
    void WriteJoinedAuditRecord(bool show, std::string_view record);
    Reactor& m_reactor;
    RegistryStore& m_registry;
    std::string m_home;
    Configuration m_config{};
    mutable std::mutex m_snapshotMutex;
    mutable std::shared_ptr<const Configuration> m_snapshot;
    mutable std::atomic<bool> m_snapshotStale{true};
    std::string m_productName = "Test";
    AuditLog m_audit;
    Reactor::HookId m_auditFlush = 0;
    AuditStampCache m_stampCache; // engine thread
    // Traffic-list texts the engine thread wrote in this iteration; the
    // strings are reused, so a record allocates nothing here.
    std::vector<std::string> m_listBatch;
    size_t m_listBatched = 0;
    static constexpr size_t kListBatchBound = 256;
    void DeliverListBatch();
    std::atomic<EngineFrame*> m_frame{nullptr};
    std::unique_ptr<ProxyHooks> m_proxy;
    std::unique_ptr<DialupHooks> m_dialup;
    std::unique_ptr<MailHooks> m_mail;
    std::unique_ptr<CacheHooks> m_cache;
    CacheFactory m_cacheFactory;
    bool m_started = false;
    bool m_shutDown = false;
    bool m_listenersStopped = false;
    // Posted commands check it on the engine thread: a post that outlives the
    // document does nothing.
    std::shared_ptr<EngineDoc*> m_self = std::make_shared<EngineDoc*>(this);
    template <typename F>
    void PostToFrame(F f);
    // Sessions waiting for a dial, with the attempt each waits for (engine thread).
    struct DialWaiter {
        std::function<void(bool)> done;
    };
    std::vector<std::pair<uint64_t, std::weak_ptr<DialWaiter>>> m_dialWaiters;
    void DeliverDialOutcome(uint64_t attempt, bool connected);
    struct TreeWaiter {
        std::function<void()> done;
    };
    bool m_treeHeld = false;
    std::vector<std::weak_ptr<TreeWaiter>> m_treeWaiters;
    void DeliverTreeFree();
};

} // namespace vs
