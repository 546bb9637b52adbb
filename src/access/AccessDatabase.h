#pragma once
// The access database: the item table (300 slots), the node tree that the
// tree view shows (children kept in sorted label order), the address index of
// fixed-address users, the lookup lists, the mailbox registry, the current
// node, the dirty flag, the pending deletions and the one database lock.
//
// Thread: edits come from the administration (engine) thread; lookups from
// the engine thread; the dynamic refresh runs on its own thread; the mail
// threads walk the registry. Every public operation takes the lock itself
// (it is not recursive); callbacks it makes (the unlinked-node question, the
// notifier) run with the lock held and must not call back into the database.
#include "access/Items.h"
#include "access/MailboxRegistry.h"
#include "engine/ClientRights.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// Result codes of the database operations.
enum : int {
    kAccessOk = 0,
    kErrTooManyItems = -102,
    kErrTreeRefused = -104,
    kErrRootNotDeletable = -105,
    kErrInsertInUser = -110,
    kErrAddressAssigned = -120,
    kErrWrongAddress = -121,
    kErrAddressInUse = -122,
    kErrRangeTooSmall = -124,
    kErrRangeOrder = -125,
    kErrItemBusy = -126,
    kErrKindMismatch = -230,
    kErrNameUsed = -240,
    kErrNoComputerName = -241,
    kErrNoAddress = -242,
    kErrNoName = -243,
    kErrComputerNameUsed = -244,
};

// The message the group or user dialog shows for a result code; "" for none.
std::string AccessMessage(int code, bool userDialog);

struct CTreeNode {
    std::string label;
    int image = 0;
    CItem* item = nullptr;
    CTreeNode* parent = nullptr;
    bool expanded = false;
    std::vector<std::unique_ptr<CTreeNode>> children; // sorted by label
};

enum class UnlinkedAnswer { No, Yes, NoToAll, YesToAll };

class AccessDatabase {
public:
    static constexpr int kMaxItems = 300;

    AccessDatabase();
    ~AccessDatabase();
    AccessDatabase(const AccessDatabase&) = delete;
    AccessDatabase& operator=(const AccessDatabase&) = delete;

    // Scratch items bound to this database's mailbox registry.
    std::unique_ptr<CUserItem> NewUser() { return std::make_unique<CUserItem>(&m_registry); }
    static std::unique_ptr<CGroupItem> NewGroup() { return std::make_unique<CGroupItem>(); }
    // A scratch copy of item (what an edit dialog works on).
    std::unique_ptr<CItem> CopyOf(const CItem& item);

    // Edits, relative to the current node.
    int ValidateInsert(CItem& x);
    // On success the database owns the item and x is empty.
    int Insert(std::unique_ptr<CItem>& x);
    // ValidateInsert and then Insert (the document's insert).
    int InsertItem(std::unique_ptr<CItem>& x);
    int ValidateModify(CItem& edited, CItem& stored);
    int Modify(CItem& edited);
    int CheckInsertTarget(const CTreeNode* node) const;
    int Delete(CTreeNode* node);
    void Propagate(CTreeNode* node);

    CTreeNode* Root() const { return m_root.get(); }
    CItem* ItemOfNode(const CTreeNode* node) const { return node ? node->item : nullptr; }
    CItem* CurrentItem() const { return ItemOfNode(m_current); }
    CItem* ParentItem(const CItem* item) const;
    void SetCurrentNode(CTreeNode* node) { m_current = node; }
    CTreeNode* CurrentNode() const { return m_current; }
    CTreeNode* NodeOfItem(const CItem* item) const;
    int ItemCount() const;
    CItem* ItemAt(int slot) const { return slot >= 0 && slot < kMaxItems ? m_items[slot].get() : nullptr; }
    // Names from the root down to node joined by separator (at most 60 levels).
    std::string NodePath(const CTreeNode* node, char separator = '\\') const;

    bool ComputerNameInUse(const std::string& name);
    bool InternalMailboxInUse(const std::string& name);
    bool AddressIndexed(const std::string& text);

    // The first tree: one corporate item "Corporate" with every port allowed and audited.
    void CreateDefaultTree();

    // Client lookups (any thread). An IPv4 client is matched against the
    // IPv4 addresses and ranges only, an IPv6 one against the IPv6 ones.
    int FindClient(const NetAddress& client, ClientRights& out);
    // The same lookup, giving the item it found (null: none). The pointer is
    // valid until the tree changes.
    const CItem* LookupItem(const NetAddress& client, ClientRights& out);
    // The names of the item that admits the client: a user's name and its
    // group's path ("Corporate/Office"), or no user and the group's own path.
    bool FindClientNames(const NetAddress& client, std::string& user, std::string& group);
    // The same by IPv4 value or by text (dotted quad as the items write it, or IPv6).
    int FindClientByAddress(uint32_t addr, ClientRights& out);
    int FindClientByAddressText(const char* text, ClientRights& out);
    bool FindClientNames(uint32_t addr, std::string& user, std::string& group);
    int FirstExternalMailbox(ExternalMailbox& out);
    int NextExternalMailbox(ExternalMailbox& out);

    // Dynamic refresh on the calling (worker) thread: resolution without the
    // lock, then the apply phase under it. False when one was already running.
    using ResolveFn = std::function<int(const std::string& host, uint32_t* addr)>;
    bool BeginRefresh();
    void RunRefresh(const ResolveFn& resolve);
    void EndRefresh() { m_refreshRunning.store(false); }
    bool RefreshRunning() const { return m_refreshRunning.load(); }
    // A refresh asked for while one runs: the running one goes round again.
    void RequestRefreshAgain() { m_refreshAgain.store(true); }
    bool TakeRefreshAgain() { return m_refreshAgain.exchange(false); }
    size_t PendingDeletions();

    // The looked-up address of each dynamic user by computer name, and its
    // return after a reload: a user whose computer name did not change stays
    // matched instead of waiting for the next refresh.
    std::map<std::string, uint32_t> DynamicAddresses();
    void RestoreDynamicAddresses(const std::map<std::string, uint32_t>& addresses);

    // The database file as bytes. Load returns 0 or the file's error code; on
    // any error the tree is the default tree.
    int LoadImage(std::string_view bytes, bool* version0 = nullptr);
    std::string SaveImage();

    // Asked, lock held, when a change reaches an unlinked node in ask mode;
    // without a handler the answer is No.
    std::function<UnlinkedAnswer(const std::string& path)> askUnlinked;
    // true before the first such question of a Modify, false once that
    // Modify has released the lock: lookups on the asking thread must wait.
    std::function<void(bool held)> onQuestionHeld;

    bool Dirty();
    bool Modified() const { return m_modified.load(); }
    void SetModified(bool m) { m_modified.store(m); }
    MailboxRegistry& Registry() { return m_registry; }
    std::mutex& Lock() { return m_mutex; }
    int ActiveUserCount();

private:
    friend class DatabaseImage;
    enum class Mode { Ask, YesToAll, NoToAll };

    void ClearLocked();
    void RebuildListsLocked();
    // list holds items of one family, a is of that family.
    CItem* RangeSearch(const std::vector<CItem*>& list, const NetAddress& a, int* pos) const;
    // The user with that fixed address, else the innermost group whose range holds it.
    CItem* AdmittingItemLocked(const NetAddress& client);
    CItem* NearestRangedAncestor(const CItem* item, AddrFamily f) const;
    bool IsAncestorOrSelf(const CItem* anc, const CItem* item) const;
    void CollectSubtree(const CTreeNode* node, std::vector<const CItem*>* out) const;
    // The item's own address or range: well formed, in order, and a user's
    // address not held by another item (stored: the item being modified).
    int CheckOwnAddresses(CItem& x, const CItem* stored) const;
    int CheckAddressRules(const CItem& x, const CItem* p, const CTreeNode* excluded);
    int CheckDescendantsInside(const CTreeNode* node, const CItem& range) const;
    bool NameUsedAmong(const CTreeNode* parent, const std::string& name, const CTreeNode* skip) const;
    int InsertLocked(std::unique_ptr<CItem>& x);
    int ModifyLocked(CItem& edited);
    int ValidateModifyLocked(CItem& edited, CItem& stored);
    CTreeNode* AddNode(CTreeNode* parent, CItem* item);
    void Resort(CTreeNode* node);
    void IndexAdd(CItem* item);
    void IndexRemove(CItem* item);
    void PropagateWalk(CTreeNode* node, const CItem& source, Mode& mode);
    void FillRights(const CItem& item, const NetAddress& client, ClientRights& out) const;
    CUserItem* FindUserByAddress(const NetAddress& client) const;
    void FindNodeOfItem(CTreeNode* node, const CItem* item, CTreeNode** out) const;

    // Destroyed last: items unregister from it.
    MailboxRegistry m_registry;
    std::mutex m_mutex;
    std::array<std::unique_ptr<CItem>, kMaxItems> m_items;
    std::unique_ptr<CTreeNode> m_root;
    CTreeNode* m_current = nullptr;
    std::map<std::string, CItem*> m_addressIndex;
    // By family: [0] IPv4, [1] IPv6.
    std::array<std::vector<CItem*>, 2> m_userList;
    std::array<std::vector<CItem*>, 2> m_rangeList;
    std::vector<std::unique_ptr<CItem>> m_pendingDeletion;
    bool m_dirty = true;
    bool m_asked = false; // a question of the running Modify holds the lock
    std::atomic<bool> m_modified{false};
    std::atomic<bool> m_refreshRunning{false};
    std::atomic<bool> m_refreshAgain{false};
};

} // namespace vs
