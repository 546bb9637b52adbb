#include "access/COstrelDoc.h"

#include "access/DatabaseFile.h"
#include "platform/Notifier.h"
#include "platform/StringTable.h"
#include "platform/Thread.h"
#include "platform/net/Resolver.h"

#include <cassert>

namespace vs {

COstrelDoc::COstrelDoc(Reactor& reactor, RegistryStore& registry, std::string home)
    : EngineDoc(reactor, registry, std::move(home))
    , resolve([](const std::string& host, uint32_t* addr) { return Resolver::ResolveBlocking(host, addr); })
{
    m_db.onQuestionHeld = [this](bool held) { SetAccessTreeHeld(held); };
}

COstrelDoc::~COstrelDoc()
{
    // The mail threads and listeners ask this document's lookups until the
    // engine is shut down: do it while the database still exists.
    Shutdown();
    StopRefreshTimer();
    JoinRefresh();
    m_alive.reset();
}

bool COstrelDoc::LookupWouldHang()
{
    // Every lookup of the engine thread waits for the answer before it gets
    // here; one that did not is refused rather than left waiting on its own
    // thread's lock with the whole engine.
    bool hang = AccessTreeHeld() && GetReactor().InLoopThread();
    assert(!hang);
    return hang;
}

int COstrelDoc::FindClient(const NetAddress& client, ClientRights& out)
{
    if (LookupWouldHang())
        return 0;
    return m_db.FindClient(client, out);
}

int COstrelDoc::FindClientByAddress(uint32_t addr, ClientRights& out)
{
    return FindClient(NetAddress::FromV4(addr), out);
}

bool COstrelDoc::FindClientNames(const NetAddress& client, std::string& user, std::string& group)
{
    return m_db.FindClientNames(client, user, group);
}

bool COstrelDoc::FindClientNames(uint32_t addr, std::string& user, std::string& group)
{
    return FindClientNames(NetAddress::FromV4(addr), user, group);
}

int COstrelDoc::FindClientByAddressText(const char* text, ClientRights& out)
{
    if (LookupWouldHang())
        return 0;
    return m_db.FindClientByAddressText(text, out);
}

int COstrelDoc::FirstExternalMailbox(ExternalMailboxRecord& out)
{
    return m_db.FirstExternalMailbox(out);
}

int COstrelDoc::NextExternalMailbox(ExternalMailboxRecord& out)
{
    return m_db.NextExternalMailbox(out);
}

std::string COstrelDoc::DatabaseFilePath() const
{
    return DatabasePath(Home());
}

int COstrelDoc::LoadDatabase()
{
    if (pullPreferences)
        pullPreferences();
    if (!m_swept) {
        // Saves cut off by a crash or a kill left full copies of the database behind.
        m_swept = true;
        SweepInterruptedSaves(DatabaseFilePath());
    }
    std::map<std::string, uint32_t> known = m_db.DynamicAddresses();
    int rc = LoadDatabaseFile(m_db, DatabaseFilePath(), Home());
    m_db.RestoreDynamicAddresses(known);
    StartDynamicRefresh(false);
    return rc;
}

int COstrelDoc::OnSaveConfiguration()
{
    if (pushPreferences)
        pushPreferences();
    int rc = SaveDatabaseFile(m_db, DatabaseFilePath());
    if (rc == kFileOk)
        m_title = LoadString(1226);
    return rc;
}

MsgBox COstrelDoc::CloseQuestion()
{
    return {"Settings were modified, save current value ?", MsgKind::Question, MsgButtons::YesNoCancel, MsgAnswer::Yes};
}

bool COstrelDoc::CanCloseFrame()
{
    if (!m_db.Modified())
        return true;
    MsgAnswer a = GetNotifier().Show(CloseQuestion());
    if (a == MsgAnswer::Cancel)
        return false;
    if (a == MsgAnswer::Yes)
        return OnSaveConfiguration() == kFileOk;
    return true;
}

bool COstrelDoc::DeleteWithConfirm(CTreeNode* node)
{
    CItem* item = m_db.ItemOfNode(node);
    if (!item || node == m_db.Root())
        return false;
    std::string text = std::string(LoadString(1202)) + "\"" + item->NameText() + "\" ?";
    if (GetNotifier().Show({text, MsgKind::Question, MsgButtons::YesNo, MsgAnswer::No}) != MsgAnswer::Yes)
        return false;
    return m_db.Delete(node) == kAccessOk;
}

bool COstrelDoc::PropagateWithConfirm(CTreeNode* node)
{
    CItem* item = m_db.ItemOfNode(node);
    if (!item || !item->IsGroupLike())
        return false;
    std::string text = "All the subnodes will inherit the settings of the selected item !" + item->NameText() + " . Continue ?";
    if (GetNotifier().Show({text, MsgKind::Question, MsgButtons::OkCancel, MsgAnswer::Ok, "Warning"}) != MsgAnswer::Ok)
        return false;
    m_db.Propagate(node);
    return true;
}

void COstrelDoc::StartDynamicRefresh(bool reported)
{
    if (reported) {
        WriteAuditRecord(true, " , , , , ,SECURITY: Start refreshing dynamic addresses");
        // A silent run that is still going then ends as a reported one.
        m_reported = true;
    }
    if (!m_db.BeginRefresh()) {
        // The running one may have walked past an item this request is about.
        m_db.RequestRefreshAgain();
        return;
    }
    std::lock_guard lock(m_threadMutex);
    if (m_refreshThread.joinable())
        m_refreshThread.join(); // the previous run has already ended
    PostTarget target = GetReactor().Target();
    std::weak_ptr<COstrelDoc*> alive = m_alive;
    AccessDatabase::ResolveFn fn = resolve;
    bool started = StartThread(m_refreshThread, "address refresh", [this, target, alive, fn] {
        for (;;) {
            m_db.RunRefresh(fn);
            if (m_db.TakeRefreshAgain())
                continue;
            m_db.EndRefresh();
            // A request that came between the check and the end still runs.
            if (!m_db.TakeRefreshAgain() || !m_db.BeginRefresh())
                break;
        }
        target.Post([alive] {
            if (auto doc = alive.lock())
                (*doc)->OnRefreshEnded();
        });
    });
    if (!started) {
        // This run is lost; the next period or request starts one again.
        m_db.EndRefresh();
        GetReactor().Post([alive] {
            if (auto doc = alive.lock())
                (*doc)->OnRefreshEnded();
        });
    }
}

void COstrelDoc::OnRefreshEnded()
{
    if (m_reported) {
        WriteAuditRecord(true, " , , , , ,SECURITY: End refreshing dynamic addresses");
        m_reported = false;
    }
}

void COstrelDoc::StartRefreshTimer()
{
    if (m_timer)
        return;
    m_timer = GetReactor().AddTimer(kRefreshPeriod, kRefreshPeriod, [this] { StartDynamicRefresh(false); });
}

void COstrelDoc::StopRefreshTimer()
{
    if (m_timer)
        GetReactor().CancelTimer(m_timer);
    m_timer = 0;
}

void COstrelDoc::JoinRefresh()
{
    std::lock_guard lock(m_threadMutex);
    if (m_refreshThread.joinable())
        m_refreshThread.join();
}

} // namespace vs
