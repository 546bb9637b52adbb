#include "engine/EngineDoc.h"

#include "engine/EngineFrame.h"
#include "platform/StringTable.h"
#include "platform/net/NetAddress.h"
#include "platform/Time.h"
#include "platform/registry/RegistryStore.h"

#include <cassert>
#include <cstring>

namespace vs {

template <typename F>
void EngineDoc::PostToFrame(F f)
{
    std::weak_ptr<EngineDoc*> self = m_self;
    m_reactor.Post([self, f = std::move(f)]() mutable {
        auto doc = self.lock();
        if (!doc)
            return;
        if (EngineFrame* frame = (*doc)->m_frame.load())
            f(*frame);
    });
}

EngineDoc::EngineDoc(Reactor& reactor, RegistryStore& registry, std::string home)
    : m_reactor(reactor)
    , m_registry(registry)
    , m_home(std::move(home))
    , m_audit(reactor.GetClock())
{
    // The records of one loop iteration go to the audit file with one write.
    m_auditFlush = m_reactor.AddIterationEnd([this] {
        DeliverListBatch();
        m_audit.Flush();
    });
}

EngineDoc::~EngineDoc()
{
    Shutdown();
    m_reactor.RemoveIterationEnd(m_auditFlush); // the audit writer flushes as it goes
    m_self.reset();
}

bool EngineDoc::OnNewDocument()
{
    m_productName = LoadString(1226);
    StartEngine();
    WriteAuditHeader();
    if (m_registry.Damaged()) {
        // Which values the defaults replaced, so the administrator can set them again.
        std::vector<std::string> names = m_registry.ChangedSinceLoad();
        std::string list;
        for (size_t i = 0; i < names.size() && i < 40; ++i)
        {
            const std::string root = std::string(kRegistryRoot) + "\\";
            const std::string& n = names[i];
            list += (i ? "; " : "") + (n.compare(0, root.size(), root) == 0 ? n.substr(root.size()) : n);
        }
        if (names.size() > 40)
            list += "; and " + std::to_string(names.size() - 40) + " more";
        WriteAuditRecord(true, "Sys, ,0, , ,SYSTEM: registry.reg was damaged and is kept as registry.reg.damaged; "
                               "values set to their defaults: " +
                                   (list.empty() ? std::string("none") : list));
    }
    return true;
}

void EngineDoc::LoadConfiguration()
{
    // Built aside and published whole, so no snapshot holds half of two records.
    auto fresh = std::make_shared<Configuration>();
    ExchangeConfiguration(Exchange::Load, *fresh, m_registry, m_home, m_productName);
    {
        std::lock_guard lock(m_snapshotMutex);
        m_config = *fresh;
        m_snapshot = std::move(fresh);
        m_snapshotStale.store(false);
    }
    m_audit.SetPath(ResolveLogFilePath(m_config.logFilePath, m_home));
}

std::shared_ptr<const Configuration> EngineDoc::ConfigSnapshot() const
{
    std::lock_guard lock(m_snapshotMutex);
    // Engine code reaches the record through the non-const Config() all the
    // time without writing; only a record that really differs is copied.
    if (!m_snapshot || (m_snapshotStale.exchange(false) && std::memcmp(m_snapshot.get(), &m_config, sizeof m_config) != 0))
        m_snapshot = std::make_shared<const Configuration>(m_config);
    return m_snapshot;
}

void EngineDoc::EditConfiguration(const std::function<void(Configuration&)>& edit)
{
    std::lock_guard lock(m_snapshotMutex);
    edit(m_config);
    m_snapshot = std::make_shared<const Configuration>(m_config);
    m_snapshotStale.store(false);
}

void EngineDoc::ReloadConfiguration()
{
    auto before = std::make_unique<Configuration>(m_config);
    m_registry.Load(); // another process may have written the file
    LoadConfiguration();
    if (m_proxy && m_started)
        m_proxy->ProtocolTableChanged(before->protocols);
}

void EngineDoc::SaveConfiguration()
{
    ExchangeConfiguration(Exchange::Save, m_config, m_registry, m_home, m_productName);
    m_audit.SetPath(ResolveLogFilePath(m_config.logFilePath, m_home));
}

void EngineDoc::StartEngine()
{
    LoadConfiguration();
    if (m_cacheFactory)
        m_cache = m_cacheFactory(*this);
    if (m_mail)
        m_mail->Init();
    if (m_proxy)
        for (int i = 0; i < kProtocolCount; ++i)
            m_proxy->StartListener(i); // a failing listener reports itself; the others still open
    m_started = true;
    m_listenersStopped = false;
}

void EngineDoc::OnCloseDocument()
{
    if (m_listenersStopped)
        return;
    m_listenersStopped = true;
    if (m_proxy)
        for (int i = 0; i < kProtocolCount; ++i)
            m_proxy->StopListener(i);
}

void EngineDoc::Shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    OnCloseDocument();
    if (m_proxy)
        m_proxy->DeleteServerConnections();
    if (m_dialup) {
        m_dialup->AbortDials();
        m_dialup->DisconnectProvider(false);
    }
    m_cache.reset(); // saves the index when the cache is on
    m_proxy.reset();
    if (m_mail && m_started)
        m_mail->Terminate();
    m_dialup.reset();
    m_mail.reset();
    m_audit.Flush();
}

int EngineDoc::FindClient(const NetAddress& client, ClientRights& out)
{
    if (client.IsV4())
        return FindClientByAddress(client.V4(), out);
    return AdmitEveryone(client, out);
}

int EngineDoc::AdmitEveryone(const NetAddress& client, ClientRights& out)
{
    // Without an access database every client is known and may use everything.
    out.SetDisplayName("");
    out.SetAddressText(client.ToString());
    out.SetLoginId("");
    out.SetAuditMask(kProtoAll);
    out.SetAllowedMask(kProtoAll);
    out.SetShowFlags(1);
    out.SetMailbox(MailboxSettingsRecord{});
    return 1;
}

bool EngineDoc::FindClientNames(const NetAddress& client, std::string& user, std::string& group)
{
    return client.IsV4() && FindClientNames(client.V4(), user, group);
}

int EngineDoc::FindClientByAddress(uint32_t addr, ClientRights& out)
{
    return AdmitEveryone(NetAddress::FromV4(addr), out);
}

bool EngineDoc::FindClientNames(uint32_t, std::string&, std::string&)
{
    return false;
}

int EngineDoc::AdmitClient(const NetAddress& client, ClientRights& out, NetAddress* matched)
{
    if (matched)
        *matched = client;
    int found = FindClient(client, out);
    if (found > 0 || InIntranet(Config(), client))
        return found;
    const NetAddress everyoneElse = NetAddress::FromV4(0);
    found = FindClient(everyoneElse, out);
    if (found > 0 && matched)
        *matched = everyoneElse;
    return found;
}

int EngineDoc::FindClientByAddressText(const char* text, ClientRights& out)
{
    std::optional<NetAddress> client = text ? NetAddress::Parse(text) : std::nullopt;
    if (!client)
        return 0;
    return FindClient(*client, out);
}

int EngineDoc::FirstExternalMailbox(ExternalMailboxRecord&)
{
    return -1;
}

int EngineDoc::NextExternalMailbox(ExternalMailboxRecord&)
{
    return -1;
}

namespace {
// Each thread joins its records in its own buffer, which keeps its storage.
std::string& AuditJoinBuffer()
{
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}
} // namespace

void EngineDoc::WriteAuditRecord(bool show, const AuditFields& fields)
{
    std::string& record = AuditJoinBuffer();
    AppendAuditRecord(record, fields);
    WriteJoinedAuditRecord(show, record);
}

void EngineDoc::WriteAuditRecord(bool show, std::string_view text)
{
    std::string& record = AuditJoinBuffer();
    AppendAuditRecord(record, text);
    WriteJoinedAuditRecord(show, record);
}

void EngineDoc::WriteJoinedAuditRecord(bool show, std::string_view record)
{
    const bool loop = m_reactor.InLoopThread();
    const bool inIteration = loop && m_reactor.InIteration();
    char own[kAuditStampSize];
    const char* stamp = own;
    if (loop)
        stamp = m_stampCache.Stamp(GetClock());
    else
        FormatAuditStamp(LocalTime(GetClock()), own);
    if (show && m_frame.load()) {
        std::string_view time(stamp + kAuditStampSize - kAuditTimeStampSize, kAuditTimeStampSize);
        if (loop) {
            if (m_listBatched == m_listBatch.size())
                m_listBatch.emplace_back();
            m_listBatch[m_listBatched++].assign(time).append(record);
            // Outside an iteration no hook would hand it over.
            if (!inIteration || m_listBatched >= kListBatchBound)
                DeliverListBatch();
        } else {
            auto entry = std::make_shared<std::unique_ptr<AuditListEntry>>(std::make_unique<AuditListEntry>());
            (*entry)->text.reserve(time.size() + record.size());
            (*entry)->text.assign(time).append(record);
            std::weak_ptr<EngineDoc*> self = m_self;
            m_reactor.Post([self, entry] {
                auto doc = self.lock();
                if (!doc)
                    return;
                // What the engine thread wrote before this post ran comes first.
                (*doc)->DeliverListBatch();
                if (EngineFrame* frame = (*doc)->m_frame.load())
                    frame->OnAuditEntry(std::move(*entry));
            });
        }
    }
    // Inside a loop iteration the end-of-iteration hook writes the line;
    // elsewhere (other threads, start-up, shut-down) nothing would, so it goes now.
    std::string_view file(stamp, kAuditStampSize);
    if (inIteration)
        m_audit.QueueAuditLine(file, record);
    else
        m_audit.AppendAuditLine(file, record);
}

void EngineDoc::DeliverListBatch()
{
    size_t n = m_listBatched;
    m_listBatched = 0;
    // A frame gone since the records were written takes none, as a post would.
    if (EngineFrame* frame = m_frame.load(); frame && n)
        frame->OnAuditEntries(m_listBatch.data(), n);
}

void EngineDoc::WriteAuditHeader()
{
    SystemTime now = LocalTime(GetClock());
    std::string header = AuditHeaderLine(now, m_productName);
    // Each of the two is written as one line to which the writer adds CR LF.
    m_audit.AppendAuditLine(header);
    m_audit.AppendAuditLine(kAuditHyphenLine);
}

bool EngineDoc::ConnectProvider(bool interactive, bool quiet)
{
    return m_dialup ? m_dialup->ConnectProvider(interactive, quiet) : true;
}

EngineDoc::DialWait EngineDoc::ConnectProvider(bool interactive, bool quiet, std::function<void(bool)> done)
{
    assert(m_reactor.InLoopThread());
    uint64_t attempt = m_dialup ? m_dialup->ConnectProviderAsync(interactive, quiet) : kDialConnected;
    if (attempt == kDialConnected)
        return nullptr;
    auto waiter = std::make_shared<DialWaiter>(DialWaiter{std::move(done)});
    if (attempt == kDialFailed) {
        // Still told later, never from inside this call.
        std::weak_ptr<DialWaiter> w = waiter;
        m_reactor.Post([w] {
            if (auto alive = w.lock(); alive && alive->done)
                alive->done(false);
        });
        return waiter;
    }
    m_dialWaiters.emplace_back(attempt, waiter);
    return waiter;
}

void EngineDoc::DialFinished(uint64_t attempt, bool connected)
{
    std::weak_ptr<EngineDoc*> self = m_self;
    m_reactor.Post([self, attempt, connected] {
        if (auto doc = self.lock())
            (*doc)->DeliverDialOutcome(attempt, connected);
    });
}

void EngineDoc::DeliverDialOutcome(uint64_t attempt, bool connected)
{
    // A waiter of a later attempt keeps waiting for that one.
    std::vector<std::weak_ptr<DialWaiter>> due;
    std::vector<std::pair<uint64_t, std::weak_ptr<DialWaiter>>> later;
    for (auto& [number, waiter] : m_dialWaiters) {
        if (waiter.expired())
            continue;
        if (number <= attempt)
            due.push_back(waiter);
        else
            later.emplace_back(number, waiter);
    }
    m_dialWaiters.swap(later);
    // One callback may drop another's handle (a session closing both of its
    // server connections): each is looked at again just before it runs.
    for (auto& w : due)
        if (auto alive = w.lock(); alive && alive->done)
            alive->done(connected);
}

EngineDoc::TreeWait EngineDoc::WhenAccessTreeFree(std::function<void()> done)
{
    assert(m_reactor.InLoopThread());
    auto waiter = std::make_shared<TreeWaiter>(TreeWaiter{std::move(done)});
    m_treeWaiters.push_back(waiter);
    return waiter;
}

void EngineDoc::SetAccessTreeHeld(bool held)
{
    m_treeHeld = held;
    if (held || m_treeWaiters.empty())
        return;
    // The owner is still inside its own call: the waiters go on in the next iteration.
    std::weak_ptr<EngineDoc*> self = m_self;
    m_reactor.Post([self] {
        if (auto doc = self.lock())
            (*doc)->DeliverTreeFree();
    });
}

void EngineDoc::DeliverTreeFree()
{
    if (m_treeHeld)
        return; // held again before this ran: they wait for that answer
    std::vector<std::weak_ptr<TreeWaiter>> due;
    due.swap(m_treeWaiters);
    for (auto& w : due)
        if (auto alive = w.lock(); alive && alive->done)
            alive->done();
}

void EngineDoc::DisconnectProvider(bool showStatus)
{
    if (m_dialup)
        m_dialup->StopConnection(showStatus);
}

bool EngineDoc::IsConnected()
{
    return m_dialup ? m_dialup->IsConnected() : true;
}

void EngineDoc::RestartIdleTimer()
{
    if (m_dialup)
        m_dialup->RestartIdleTimer();
}

void EngineDoc::UpdateIdleTimer()
{
    if (m_dialup)
        m_dialup->UpdateIdleTimer();
}

void EngineDoc::PostStatusText(int pane, const std::string& text)
{
    // The posted block holds at most 259 characters.
    std::string t = text.size() > 259 ? text.substr(0, 259) : text;
    PostToFrame([pane, t](EngineFrame& f) { f.OnStatusText(pane, t); });
}

void EngineDoc::PostConnectionMade()
{
    PostToFrame([](EngineFrame& f) { f.OnConnectionMade(); });
}

} // namespace vs
