/*
 * Keeps the tree of access items (a root, groups and users) and finds the item that admits a
 * client address, with the rights that go with it. The slot array m_items owns the items; the
 * CTreeNode tree, the address index and the sorted lists hold plain pointers to them. An edit
 * checks the new data against this state, changes tree, slots and index, and sets m_dirty; the
 * next lookup then rebuilds the lists before it searches them. Methods whose names end in Locked,
 * and the private-looking helpers that take no lock, leave m_mutex to their caller. The dynamic
 * refresh resolves names outside that lock and marks the item busy meanwhile, which blocks edits
 * and postpones its destruction.
 */
#include "access/AccessDatabase.h"

#include "platform/Notifier.h"

#include <algorithm>
#include <strings.h>

namespace vs {

// The same code can need other words for a user than for a group, and userDialog picks between
// them. An empty string means the code has no text for that kind: kErrRangeOrder is empty for a
// user, who has one address and so no order to get wrong. Unknown codes give an empty string too.
std::string AccessMessage(int code, bool userDialog)
{
    switch (code) {
    case kErrAddressAssigned:
        return userDialog ? "The ip-addres is already assigned to another user !" : "";
    case kErrWrongAddress:
        return userDialog ? "Wrong ip-address !" : "Wrong IP-address !";
    case kErrAddressInUse:
        return "Can't set the IP-address (or the range); it is already in use by another item or grouo !";
    case kErrRangeTooSmall:
        return "Cannot change the range; modify before the range of the items belonging to the group !";
    case kErrRangeOrder:
        return userDialog ? "" : "The initial address can't be greater then the final !";
    case kErrItemBusy:
        return userDialog ? "This user is locked by the dinamic IP-address calculation !\n To modify this user wait "
                            "until this operation will be terminated."
                          : "";
    case kErrNameUsed:
        return "Name already used !";
    case kErrNoComputerName:
        return userDialog ? "Insert computer name !" : "";
    case kErrNoAddress:
        return userDialog ? "Insert IP-address !" : "";
    case kErrNoName:
        return userDialog ? "Insert a user name !" : "Insert a group name !";
    case kErrComputerNameUsed:
        return userDialog ? "This computer name is already associated to another user !" : "";
    case kErrInsertInUser:
        return "Cannot insert in a user !";
    case kErrTooManyItems:
        return "Too many User";
    default:
        return "";
    }
}

namespace {

// The tree control's sorted insertion: letter case ignored, then bytes.
bool LabelLess(const std::string& a, const std::string& b)
{
    int c = strcasecmp(a.c_str(), b.c_str());
    if (c != 0)
        return c < 0;
    // Labels that differ in letter case alone still get a fixed order: "Abc" comes before "abc",
    // because 'A' is 65 and 'a' is 97.
    return a < b;
}

// Among equal starts the shallower item comes first, so the last of them is the deepest.
// RangeSearch relies on this to begin at the innermost item.
bool AddressOrder(const CItem* a, const CItem* b)
{
    const NetAddress as = a->Range().first, bs = b->Range().first;
    if (as != bs)
        return as < bs;
    return a->depth < b->depth;
}

size_t Index(AddrFamily f)
{
    return size_t(f);
}

constexpr uint32_t kNone = 0xFFFFFFFFu;

} // namespace

AccessDatabase::AccessDatabase() = default;

AccessDatabase::~AccessDatabase()
{
    // The nodes point to items owned by m_items, so the tree goes first.
    std::lock_guard lock(m_mutex);
    m_root.reset();
    for (auto& p : m_items)
        p.reset();
    m_pendingDeletion.clear();
}

// Makes a detached copy of the same kind. It carries the slot numbers and depth of the original,
// so ParentItem works on it, but it is in neither m_items nor the tree: NodeOfItem finds nothing
// for it.
std::unique_ptr<CItem> AccessDatabase::CopyOf(const CItem& item)
{
    std::unique_ptr<CItem> copy;
    switch (item.GetType()) {
    case kItemCorporate:
        copy = std::make_unique<CCorporateItem>();
        break;
    case kItemGroup:
        copy = std::make_unique<CGroupItem>();
        break;
    default:
        copy = NewUser();
        break;
    }
    std::lock_guard lock(m_mutex);
    copy->CopyFrom(item);
    copy->parentSlot = item.parentSlot;
    copy->itemSlot = item.itemSlot;
    copy->depth = item.depth;
    return copy;
}

// The root item has parentSlot -1, so ItemAt is asked for slot -1 here and in the upward walks
// below.
CItem* AccessDatabase::ParentItem(const CItem* item) const
{
    return item ? ItemAt(item->parentSlot) : nullptr;
}

// Depth-first search by item pointer. The caller must set *out to null first: a value there is
// taken as the result and ends the remaining recursion.
void AccessDatabase::FindNodeOfItem(CTreeNode* node, const CItem* item, CTreeNode** out) const
{
    if (!node || *out)
        return;
    if (node->item == item) {
        *out = node;
        return;
    }
    for (auto& c : node->children)
        FindNodeOfItem(c.get(), item, out);
}

CTreeNode* AccessDatabase::NodeOfItem(const CItem* item) const
{
    CTreeNode* out = nullptr;
    FindNodeOfItem(m_root.get(), item, &out);
    return out;
}

// Counts the filled slots, the root included. It takes no lock itself.
int AccessDatabase::ItemCount() const
{
    int n = 0;
    for (const auto& p : m_items)
        n += p ? 1 : 0;
    return n;
}

// Climbs from the node to the root, then joins the names in reverse, giving for example
// "Corporate/Sales/pc1". The climb stops after 60 names, so a deeper path loses its top levels,
// not the node's own name. A null node gives an empty path.
std::string AccessDatabase::NodePath(const CTreeNode* node, char separator) const
{
    std::vector<std::string> names;
    for (const CTreeNode* n = node; n && names.size() < 60; n = n->parent)
        names.push_back(n->item ? n->item->NameText() : "");
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty())
            path += separator;
        path += *it;
    }
    return path;
}

bool AccessDatabase::Dirty()
{
    std::lock_guard lock(m_mutex);
    return m_dirty;
}

int AccessDatabase::ActiveUserCount()
{
    std::lock_guard lock(m_mutex);
    // The lists may predate the last edit, so they are rebuilt before counting. They hold active
    // users, one list for each address family.
    if (m_dirty)
        RebuildListsLocked();
    return int(m_userList[0].size() + m_userList[1].size());
}

size_t AccessDatabase::PendingDeletions()
{
    std::lock_guard lock(m_mutex);
    return m_pendingDeletion.size();
}

// --- tree nodes and index ---

CTreeNode* AccessDatabase::AddNode(CTreeNode* parent, CItem* item)
{
    // Label and image are copies taken now. Code that changes the item later has to refresh them,
    // as ModifyLocked does.
    auto node = std::make_unique<CTreeNode>();
    node->label = item->Label();
    node->image = item->GetImage();
    node->item = item;
    node->parent = parent;
    CTreeNode* raw = node.get();
    // Without a parent the node replaces the whole tree; InsertLocked lets this happen only when
    // there is no root.
    if (!parent) {
        m_root = std::move(node);
        return raw;
    }
    // The binary search needs the children sorted by LabelLess, so each insertion must keep that
    // order. A label equal to an existing one goes after it.
    auto pos = std::upper_bound(parent->children.begin(), parent->children.end(), raw->label,
                                [](const std::string& l, const std::unique_ptr<CTreeNode>& n) { return LabelLess(l, n->label); });
    parent->children.insert(pos, std::move(node));
    return raw;
}

// Puts a node back in order after its label changed. The node object itself stays where it is in
// memory, since just its owning pointer moves, so m_current and the children's parent pointers
// stay valid.
void AccessDatabase::Resort(CTreeNode* node)
{
    CTreeNode* parent = node->parent;
    if (!parent)
        return;
    auto& kids = parent->children;
    auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& n) { return n.get() == node; });
    // The node is taken out before the search: with its new label at the old place the list would
    // not be sorted, and upper_bound could give a wrong position.
    std::unique_ptr<CTreeNode> own = std::move(*it);
    kids.erase(it);
    auto pos = std::upper_bound(kids.begin(), kids.end(), own->label,
                                [](const std::string& l, const std::unique_ptr<CTreeNode>& n) { return LabelLess(l, n->label); });
    kids.insert(pos, std::move(own));
}

// The index serves the check for addresses already assigned to a user, so groups are left out.
// IPv6 users are entered under IndexKey, IPv4 users under their address text.
void AccessDatabase::IndexAdd(CItem* item)
{
    if (item->GetType() != kItemUser || !item->HasAddresses())
        return;
    if (item->range6) {
        m_addressIndex.emplace(item->IndexKey(), item);
        return;
    }
    std::string text = item->AddressText();
    // Users without a usable address are not entered, so several of them can exist without being
    // reported as duplicates.
    if (item->RangeStart() == kNone || text == "255.255.255.255")
        return;
    m_addressIndex.emplace(text, item);
}

void AccessDatabase::IndexRemove(CItem* item)
{
    // Removal goes by item pointer, not by key, so it works even if the item's address text has
    // changed since it was entered. The price is a scan of the whole index.
    std::erase_if(m_addressIndex, [item](const auto& kv) { return kv.second == item; });
}

bool AccessDatabase::AddressIndexed(const std::string& text)
{
    // An exact string match: the text must be in the form in which IndexAdd stored it.
    std::lock_guard lock(m_mutex);
    return m_addressIndex.count(text) != 0;
}

// --- lookup lists and the range search ---

void AccessDatabase::RebuildListsLocked()
{
    // Refills the lists from the slots. Inactive items are left out and so admit nobody. Users are
    // split from groups because a user is matched by exact address and a group by range.
    for (auto& l : m_userList)
        l.clear();
    for (auto& l : m_rangeList)
        l.clear();
    for (const auto& p : m_items) {
        CItem* item = p.get();
        if (!item || !item->IsActive())
            continue;
        if (item->GetType() == kItemUser)
            m_userList[Index(item->Family())].push_back(item);
        else if (item->HasAddresses())
            m_rangeList[Index(item->Family())].push_back(item);
    }
    for (auto* lists : {&m_userList, &m_rangeList})
        for (auto& l : *lists) {
            // FindUserByAddress and RangeSearch do binary searches, which need this order.
            std::stable_sort(l.begin(), l.end(), AddressOrder);
            // The position counts within the item's own list; a user and a group can both have
            // position 0.
            for (size_t i = 0; i < l.size(); ++i)
                l[i]->sortPosition = int32_t(i);
        }
    m_dirty = false;
}

// Starts at the parent, so the item itself is not a candidate, and passes over groups that have no
// range in family f. The guard ends the loop even if the parent slots formed a circle.
CItem* AccessDatabase::NearestRangedAncestor(const CItem* item, AddrFamily f) const
{
    const CItem* cur = item;
    for (int guard = 0; guard < kMaxItems && cur; ++guard) {
        cur = ItemAt(cur->parentSlot);
        if (cur && cur->IsGroupLike() && static_cast<const CGroupItem*>(cur)->RangeSetIn(f))
            return const_cast<CItem*>(cur);
    }
    return nullptr;
}

CItem* AccessDatabase::RangeSearch(const std::vector<CItem*>& list, const NetAddress& a, int* pos) const
{
    // The last entry starting at or below a; among equal starts the deepest.
    auto it = std::upper_bound(list.begin(), list.end(), a,
                               [](const NetAddress& v, const CItem* i) { return v < i->Range().first; });
    int idx = int(it - list.begin()) - 1;
    // The position is that of the last start at or below the address, before any climbing, and -1
    // if the address lies before all entries. CheckAddressRules compares two such positions.
    if (pos)
        *pos = idx;
    if (idx < 0)
        return nullptr;
    CItem* k = list[size_t(idx)];
    const AddrFamily f = k->Family();
    while (k) {
        if (k->Range().last >= a)
            return k;
        k = NearestRangedAncestor(k, f);
    }
    return nullptr;
}

// Finds an exact address in the sorted user list, which must be up to date: AdmittingItemLocked
// sees to that.
CUserItem* AccessDatabase::FindUserByAddress(const NetAddress& a) const
{
    const auto& list = m_userList[Index(FamilyOf(a))];
    auto it = std::lower_bound(list.begin(), list.end(), a,
                               [](const CItem* i, const NetAddress& v) { return i->Range().first < v; });
    if (it != list.end() && (*it)->Range().first == a)
        return static_cast<CUserItem*>(*it);
    return nullptr;
}

// Copies all that the caller needs out of the item, so the result can be used after the lock is
// released.
void AccessDatabase::FillRights(const CItem& item, const NetAddress& client, ClientRights& out) const
{
    if (item.GetType() == kItemUser) {
        const auto& u = static_cast<const CUserItem&>(item);
        std::string computer = u.ComputerName();
        out.SetDisplayName(computer.empty() ? u.NameText() : computer);
        // For a dynamic user the start of the range is the resolved address.
        out.SetAddressText(u.Dynamic() ? FormatItemAddress(u.RangeStart()) : u.AddressShown());
        out.SetLoginId(u.LoginId());
        // This is a copy: the slot numbers are replaced by the registry's mailbox ids in the
        // result, while the stored settings keep the slots.
        MailboxSettingsRecord rec = u.MailboxSettings().Get();
        for (int i = 0; i < MailboxSettingsRecord::kExternalCount; ++i) {
            ExternalMailbox e = rec.External(i);
            if (!e.InUse())
                continue;
            e.SetSlot(m_registry.MailboxId(int(e.Slot())));
            rec.SetExternal(i, e);
        }
        out.SetMailbox(rec);
    } else {
        // A client admitted by a range has no user entry: it is shown under the group's name with
        // its own address. Login and mailbox are set empty so that a reused ClientRights keeps
        // nothing of an earlier client.
        out.SetDisplayName(item.NameText());
        out.SetAddressText(client.IsV4() ? FormatItemAddress(client.V4()) : client.ToString());
        out.SetLoginId("");
        out.SetMailbox(MailboxSettingsRecord{});
    }
    out.SetAuditMask(PortsToProtocolMask(item.auditSet.EffectivePorts()));
    out.SetAllowedMask(PortsToProtocolMask(item.protocolSet.EffectivePorts()));
    out.SetShowFlags(1);
}

// Returns 1 if an item admits the client, else 0, and then out is left as it was.
int AccessDatabase::FindClient(const NetAddress& client, ClientRights& out)
{
    return LookupItem(client, out) ? 1 : 0;
}

int AccessDatabase::FindClientByAddress(uint32_t addr, ClientRights& out)
{
    return FindClient(NetAddress::FromV4(addr), out);
}

// An exact user address wins over a range. An inactive user is not in the lists, so its address is
// treated like any other in the range and can still be admitted by the surrounding group. The
// caller holds m_mutex.
CItem* AccessDatabase::AdmittingItemLocked(const NetAddress& client)
{
    if (m_dirty)
        RebuildListsLocked();
    CItem* item = FindUserByAddress(client);
    return item ? item : RangeSearch(m_rangeList[Index(FamilyOf(client))], client, nullptr);
}

// The lock is gone when the caller gets the pointer, and a later Delete can destroy the item. The
// rights in out are a separate copy and do not depend on it.
const CItem* AccessDatabase::LookupItem(const NetAddress& client, ClientRights& out)
{
    std::lock_guard lock(m_mutex);
    CItem* item = AdmittingItemLocked(client);
    if (!item)
        return nullptr;
    FillRights(*item, client, out);
    return item;
}

bool AccessDatabase::FindClientNames(uint32_t addr, std::string& user, std::string& group)
{
    return FindClientNames(NetAddress::FromV4(addr), user, group);
}

// For a user, group is the path of its parent, such as user "pc1" in "Corporate/Sales". For a
// client admitted by a range, user is empty and group is the path of that group itself. If nothing
// admits the client, both strings stay unchanged.
bool AccessDatabase::FindClientNames(const NetAddress& client, std::string& user, std::string& group)
{
    std::lock_guard lock(m_mutex);
    CItem* item = AdmittingItemLocked(client);
    if (!item)
        return false;
    const CTreeNode* node = NodeOfItem(item);
    if (item->GetType() == kItemUser) {
        user = item->NameText();
        group = NodePath(node ? node->parent : nullptr, '/');
    } else {
        user.clear();
        group = NodePath(node, '/');
    }
    return true;
}

int AccessDatabase::FindClientByAddressText(const char* text, ClientRights& out)
{
    // A null or unreadable text counts as an unknown client.
    std::optional<NetAddress> client = text ? ParseClientText(text) : std::nullopt;
    if (!client)
        return 0;
    return FindClient(*client, out);
}

int AccessDatabase::FirstExternalMailbox(ExternalMailbox& out)
{
    std::lock_guard lock(m_mutex);
    return m_registry.FirstExternalMailbox(out);
}

int AccessDatabase::NextExternalMailbox(ExternalMailbox& out)
{
    // The lock covers this one call, not the whole walk begun by FirstExternalMailbox.
    std::lock_guard lock(m_mutex);
    return m_registry.NextExternalMailbox(out);
}

// --- validation ---

bool AccessDatabase::IsAncestorOrSelf(const CItem* anc, const CItem* item) const
{
    // Compares pointers, so anc must be the stored item and not a copy of it.
    const CItem* cur = item;
    for (int guard = 0; guard <= kMaxItems && cur; ++guard) {
        if (cur == anc)
            return true;
        cur = ItemAt(cur->parentSlot);
    }
    return false;
}

void AccessDatabase::CollectSubtree(const CTreeNode* node, std::vector<const CItem*>* out) const
{
    if (!node)
        return;
    out->push_back(node->item);
    for (const auto& c : node->children)
        CollectSubtree(c.get(), out);
}

// Checks that x fits among the existing addresses when placed below p. For a change, excluded is
// the item's own node: its old range and its descendants must not count as conflicts. Without a
// parent there is nothing to check.
int AccessDatabase::CheckAddressRules(const CItem& x, const CItem* p, const CTreeNode* excluded)
{
    if (m_dirty)
        RebuildListsLocked();
    const AddrFamily f = x.Family();
    const NetRange xr = x.Range();
    if (p) {
        std::vector<const CItem*> skip;
        CollectSubtree(excluded, &skip);
        // Unlike the lists kept for lookups, this one mixes users and groups, since a new range
        // may collide with either.
        std::vector<CItem*> list;
        for (const auto& ptr : m_items) {
            CItem* i = ptr.get();
            if (i && i->IsActive() && i->HasAddressesIn(f) && std::find(skip.begin(), skip.end(), i) == skip.end())
                list.push_back(i);
        }
        std::stable_sort(list.begin(), list.end(), AddressOrder);
        int ps = -1, pe = -1;
        CItem* k1 = RangeSearch(list, xr.first, &ps);
        CItem* k2 = RangeSearch(list, xr.last, &pe);
        // An entry starting inside X's range is never below X (X's own subtree
        // is not in the list): X would swallow or overlap it, container or not.
        if (ps != pe)
            return kErrAddressInUse;
        if (!k1) {
            if (k2)
                return kErrAddressInUse;
        } else if (k2 != k1 || !IsAncestorOrSelf(k1, p)) {
            return kErrAddressInUse;
        }
        // The nearest range at or above p must hold x completely. This step also sees inactive
        // ancestors, which the list above leaves out.
        const CItem* r = p;
        if (!(r->IsGroupLike() && static_cast<const CGroupItem*>(r)->RangeSetIn(f)))
            r = NearestRangedAncestor(p, f);
        if (r && !(r->Range().first <= xr.first && r->Range().last >= xr.last))
            return kErrAddressInUse;
    }
    return kAccessOk;
}

int AccessDatabase::CheckDescendantsInside(const CTreeNode* node, const CItem& range) const
{
    for (const auto& c : node->children) {
        const CItem* i = c->item;
        // Only items of the range's own family lie inside or outside it.
        if (i->HasAddressesIn(range.Family()) &&
            !(i->Range().first >= range.Range().first && i->Range().last <= range.Range().last))
            return kErrRangeTooSmall;
        if (i->IsGroupLike()) {
            int rc = CheckDescendantsInside(c.get(), range);
            if (rc)
                return rc;
        }
    }
    return kAccessOk;
}

// Names must differ among siblings only; the same name may occur under another parent. The
// comparison respects letter case, unlike the sorting. Pass the item's own node as skip when
// renaming.
bool AccessDatabase::NameUsedAmong(const CTreeNode* parent, const std::string& name, const CTreeNode* skip) const
{
    if (!parent)
        return false;
    for (const auto& c : parent->children)
        if (c.get() != skip && c->item->NameText() == name)
            return true;
    return false;
}

// Checks x's addresses by themselves and also changes x: an IPv4 user gets its text rewritten and
// its range set. It must therefore run before CheckAddressRules, which reads the range. For an
// insertion stored is null.
int AccessDatabase::CheckOwnAddresses(CItem& x, const CItem* stored) const
{
    if (x.range6Wrong)
        return kErrWrongAddress;
    if (x.range6) {
        if (x.GetType() != kItemUser)
            return x.range6->first <= x.range6->last ? kAccessOk : kErrRangeOrder;
        // An unchanged address is in the index because of this very user, so it is no conflict.
        bool kept = stored && stored->range6 && x.IndexKey() == stored->IndexKey();
        if (!kept && m_addressIndex.count(x.IndexKey()))
            return kErrAddressAssigned;
        return kAccessOk;
    }
    if (x.GetType() == kItemUser) {
        auto& u = static_cast<CUserItem&>(x);
        uint32_t a = 0;
        if (!ParseItemAddress(u.AddressText(), &a))
            return kErrWrongAddress;
        // The text is brought into the one form that FormatItemAddress produces, so that equal
        // addresses are equal strings in the index lookup below.
        u.SetAddressText(FormatItemAddress(a));
        // A dynamic user gets its range from the refresh, so neither range nor duplicates are
        // handled here.
        if (!u.Dynamic()) {
            u.SetRange(a, a);
            bool kept = stored && u.AddressText() == stored->AddressText();
            if (!kept && a != kNone && m_addressIndex.count(u.AddressText()))
                return kErrAddressAssigned;
        }
    } else if (static_cast<CGroupItem&>(x).RangeSet()) {
        uint32_t a = 0, b = 0;
        if (!ParseItemAddress(x.AddressText(), &a) || !ParseItemAddress(static_cast<CGroupItem&>(x).FinalText(), &b))
            return kErrWrongAddress;
        // Equal ends are allowed: a range of one address.
        if (a > b)
            return kErrRangeOrder;
    }
    return kAccessOk;
}

int AccessDatabase::ValidateInsert(CItem& x)
{
    std::lock_guard lock(m_mutex);
    // The item is checked for the place where Insert would put it, below the current node.
    CItem* p = CurrentItem();
    if (int rc = CheckOwnAddresses(x, nullptr))
        return rc;
    if (x.HasAddresses()) {
        int rc = CheckAddressRules(x, p, nullptr);
        if (rc)
            return rc;
    }
    if (NameUsedAmong(m_current, x.NameText(), nullptr))
        return kErrNameUsed;
    return kAccessOk;
}

int AccessDatabase::ValidateModify(CItem& edited, CItem& stored)
{
    std::lock_guard lock(m_mutex);
    return ValidateModifyLocked(edited, stored);
}

// Unlike an insertion, this checks against the stored item's real parent, leaves its own subtree
// out of the conflict search and makes sure the descendants still fit.
int AccessDatabase::ValidateModifyLocked(CItem& edited, CItem& stored)
{
    if (stored.busy)
        return kErrItemBusy;
    if (int rc = CheckOwnAddresses(edited, &stored))
        return rc;
    CTreeNode* node = NodeOfItem(&stored);
    if (edited.HasAddresses()) {
        int rc = CheckAddressRules(edited, ParentItem(&stored), node);
        if (rc)
            return rc;
        if (node) {
            rc = CheckDescendantsInside(node, edited);
            if (rc)
                return rc;
        }
    }
    if (edited.NameText() != stored.NameText() && node && NameUsedAmong(node->parent, edited.NameText(), node))
        return kErrNameUsed;
    return kAccessOk;
}

int AccessDatabase::CheckInsertTarget(const CTreeNode* node) const
{
    if (node && node->item && node->item->GetType() == kItemUser)
        return kErrInsertInUser;
    return kAccessOk;
}

// --- edits ---

int AccessDatabase::InsertLocked(std::unique_ptr<CItem>& x)
{
    // The new item goes below m_current. On an error x is not moved from, so the caller still owns
    // it.
    CItem* p = CurrentItem();
    if (p && p->GetType() == kItemUser)
        return kErrInsertInUser;
    // A tree without a current node cannot take the item, as it would become a second root.
    if (!p && m_root)
        return kErrTreeRefused;
    // The lowest free slot is taken, so slots of deleted items are used again and a slot number
    // identifies an item only while it exists.
    int slot = -1;
    for (int i = 0; i < kMaxItems; ++i)
        if (!m_items[i]) {
            slot = i;
            break;
        }
    if (slot < 0)
        return kErrTooManyItems;
    if (p) {
        if (x->CompareSetsWith(*p))
            x->SetLinked(false);
        x->parentSlot = p->itemSlot;
        x->depth = p->depth + 1;
        // Counts the disabled items above this one: below a disabled parent that has one disabled
        // ancestor itself, the count is 2.
        x->disabledAncestors = p->disabledAncestors + (p->enabled ? 0 : 1);
    } else {
        x->parentSlot = -1;
        x->depth = 0;
        x->disabledAncestors = 0;
    }
    x->itemSlot = slot;
    // The plain pointer is taken before the move empties x.
    CItem* item = x.get();
    m_items[slot] = std::move(x);
    CTreeNode* node = AddNode(m_current, item);
    if (m_current)
        m_current->expanded = true;
    // The first item becomes the current one, so the next insertions go below it.
    if (!p) {
        m_current = node;
        node->expanded = true;
    }
    IndexAdd(item);
    m_dirty = true;
    m_modified = true;
    return kAccessOk;
}

int AccessDatabase::Insert(std::unique_ptr<CItem>& x)
{
    if (!x)
        return kErrTreeRefused;
    int rc;
    {
        std::lock_guard lock(m_mutex);
        rc = InsertLocked(x);
    }
    // The message is shown after the lock is released, so that lookups do not wait for it.
    if (rc == kErrTooManyItems)
        GetNotifier().Show("Too many User", MsgKind::Error);
    return rc;
}

// The checked way to add an item. Insert alone tests neither names nor addresses.
int AccessDatabase::InsertItem(std::unique_ptr<CItem>& x)
{
    if (!x)
        return kErrTreeRefused;
    int rc = ValidateInsert(*x);
    return rc ? rc : Insert(x);
}

namespace {
// Visits parents before their children and leaves out the node itself. The callback must not add
// or remove children, as the loop runs over them.
void ForEachDescendant(CTreeNode* node, const std::function<void(CTreeNode*)>& f)
{
    for (auto& c : node->children) {
        f(c.get());
        ForEachDescendant(c.get(), f);
    }
}
} // namespace

// Changes the current item to the data in edited; on an error the stored item is left alone.
int AccessDatabase::Modify(CItem& edited)
{
    int rc;
    {
        std::lock_guard lock(m_mutex);
        rc = ModifyLocked(edited);
    }
    // Ends the onQuestionHeld(true) sent by PropagateWalk, once for each Modify and after the lock
    // is released, however many questions were asked.
    if (m_asked) {
        m_asked = false;
        if (onQuestionHeld)
            onQuestionHeld(false);
    }
    return rc;
}

int AccessDatabase::ModifyLocked(CItem& edited)
{
    CTreeNode* node = m_current;
    CItem* x = CurrentItem();
    if (!x)
        return kErrTreeRefused;
    if (x->busy)
        return kErrItemBusy;
    int rc = ValidateModifyLocked(edited, *x);
    if (rc)
        return rc;
    // The root and a group can take each other's data; a user and a group cannot.
    bool sameKind = x->GetType() == edited.GetType() || (x->IsGroupLike() && edited.IsGroupLike());
    if (!sameKind)
        return kErrKindMismatch;
    // Must come before IndexAdd below: removal goes by item pointer and would drop the new entry
    // as well.
    IndexRemove(x);
    if (edited.CompareSetsWith(*x))
        edited.SetLinked(false);
    // Counts follow the enabled flag itself, so they stay exact even when the
    // item already has a disabled ancestor.
    if ((x->enabled != 0) != (edited.enabled != 0)) {
        bool increase = edited.enabled == 0;
        ForEachDescendant(node, [&](CTreeNode* n) {
            n->item->AdjustDisabledAncestors(increase);
            n->image = n->item->GetImage();
        });
    }
    // The count describes the item's place in the tree, not the edited data, so it has to survive
    // CopyFrom.
    int32_t keepCount = x->disabledAncestors;
    x->CopyFrom(edited);
    x->disabledAncestors = keepCount;
    IndexAdd(x);
    node->label = x->Label();
    node->image = x->GetImage();
    // Needs the new label, which decides the position.
    Resort(node);
    if (x->SetsChanged()) {
        Mode mode = Mode::Ask;
        PropagateWalk(node, edited, mode);
        x->ClearSetsChanged();
    }
    m_dirty = true;
    m_modified = true;
    return kAccessOk;
}

// Hands the changed sets down the tree. A child that does not take them shields its whole subtree,
// as the walk does not go below it. The mode is passed by reference, so an answer "to all" holds
// for the rest of the walk on all levels.
void AccessDatabase::PropagateWalk(CTreeNode* node, const CItem& source, Mode& mode)
{
    for (auto& c : node->children) {
        CItem* n = c->item;
        bool apply = false;
        // Linked children take the change in each mode, even after NoToAll, which settles only the
        // unlinked ones.
        if (n->IsLinked() || mode == Mode::YesToAll) {
            apply = true;
        } else if (mode == Mode::Ask) {
            // The question is asked with m_mutex held, so lookups wait for the answer.
            // onQuestionHeld announces this before the first question.
            if (askUnlinked && !m_asked) {
                m_asked = true;
                if (onQuestionHeld)
                    onQuestionHeld(true);
            }
            // Without a callback, unlinked items keep their own sets.
            UnlinkedAnswer a = askUnlinked ? askUnlinked(NodePath(c.get())) : UnlinkedAnswer::No;
            if (a == UnlinkedAnswer::Yes) {
                apply = true;
            } else if (a == UnlinkedAnswer::YesToAll) {
                mode = Mode::YesToAll;
                apply = true;
            } else if (a == UnlinkedAnswer::NoToAll) {
                mode = Mode::NoToAll;
            }
        }
        if (apply) {
            n->CopyChangedSetsFrom(source);
            PropagateWalk(c.get(), source, mode);
        }
    }
}

// Forces the group's sets on the whole subtree without questions and links all descendants again.
void AccessDatabase::Propagate(CTreeNode* node)
{
    std::lock_guard lock(m_mutex);
    if (!node || !node->item || !node->item->IsGroupLike())
        return;
    CItem* item = node->item;
    // CopyChangedSetsFrom goes by the change marks, so the sets are marked for the walk and
    // cleared afterwards.
    item->MarkSetsChanged();
    Mode mode = Mode::YesToAll;
    PropagateWalk(node, *item, mode);
    ForEachDescendant(node, [](CTreeNode* n) {
        n->item->SetLinked(true);
        n->image = n->item->GetImage();
    });
    item->ClearSetsChanged();
    m_dirty = true;
    m_modified = true;
}

// Deletes the node with everything below it. The root is refused.
int AccessDatabase::Delete(CTreeNode* node)
{
    std::lock_guard lock(m_mutex);
    if (!node || node == m_root.get() || !node->parent)
        return kErrRootNotDeletable;
    // Frees the items from the leaves up, while the nodes stay in place until the erase below; a
    // node's item pointer must not be used after this.
    std::function<void(CTreeNode*)> drop = [&](CTreeNode* n) {
        for (auto& c : n->children)
            drop(c.get());
        CItem* item = n->item;
        IndexRemove(item);
        if (item->itemSlot >= 0 && item->itemSlot < kMaxItems && m_items[item->itemSlot].get() == item) {
            std::unique_ptr<CItem> own = std::move(m_items[item->itemSlot]);
            // The refresh thread is resolving it: destroyed when the refresh ends.
            if (own->busy)
                m_pendingDeletion.push_back(std::move(own));
        }
        if (m_current == n)
            m_current = nullptr;
    };
    drop(node);
    // Read before the erase, which destroys the node. If the current node was in the deleted
    // subtree, the parent takes its place.
    CTreeNode* parent = node->parent;
    if (!m_current)
        m_current = parent;
    auto& kids = parent->children;
    kids.erase(std::find_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == node; }));
    // The sorted lists still point to the freed items until they are rebuilt, so they must not be
    // read before m_dirty is checked.
    m_dirty = true;
    m_modified = true;
    return kAccessOk;
}

void AccessDatabase::ClearLocked()
{
    m_current = nullptr;
    m_root.reset();
    m_addressIndex.clear();
    for (auto& l : m_userList)
        l.clear();
    for (auto& l : m_rangeList)
        l.clear();
    // Items being resolved are parked, as in Delete, because RunRefresh still writes to them.
    for (auto& p : m_items) {
        if (p && p->busy)
            m_pendingDeletion.push_back(std::move(p));
        p.reset();
    }
    m_dirty = true;
}

// The lock is released before Insert, which takes it itself. With tree and current node cleared,
// the new item becomes the root.
void AccessDatabase::CreateDefaultTree()
{
    {
        std::lock_guard lock(m_mutex);
        ClearLocked();
    }
    auto corp = std::make_unique<CCorporateItem>();
    GroupEditData d;
    d.name = "Corporate";
    corp->SetEditData(d);
    corp->protocolSet.Set(kAllPorts, 1);
    corp->auditSet.Set(kAllPorts, 1);
    // Insert takes a reference to a pointer to CItem, so the derived pointer has to be converted
    // into a variable first.
    std::unique_ptr<CItem> x = std::move(corp);
    Insert(x);
}

// Ignores letter case, whereas InternalMailboxInUse compares exactly. An empty name does not count
// as used.
bool AccessDatabase::ComputerNameInUse(const std::string& name)
{
    if (name.empty())
        return false;
    std::lock_guard lock(m_mutex);
    for (const auto& p : m_items)
        if (p && p->GetType() == kItemUser && strcasecmp(static_cast<CUserItem*>(p.get())->ComputerName().c_str(), name.c_str()) == 0)
            return true;
    return false;
}

bool AccessDatabase::InternalMailboxInUse(const std::string& name)
{
    if (name.empty())
        return false;
    std::lock_guard lock(m_mutex);
    for (const auto& p : m_items)
        if (p && p->GetType() == kItemUser && static_cast<CUserItem*>(p.get())->MailboxSettings().InternalName() == name)
            return true;
    return false;
}

// --- dynamic refresh ---

bool AccessDatabase::BeginRefresh()
{
    // exchange returns the previous value, so of several callers at once only the one that turned
    // the flag on gets true.
    return !m_refreshRunning.exchange(true);
}

// Resolves the dynamic users one by one, taking the lock anew for each, so that slow name lookups
// do not block clients. The new addresses take effect together at the end, when the ranges are set
// and the lists rebuilt.
void AccessDatabase::RunRefresh(const ResolveFn& resolve)
{
    for (int slot = 0; slot < kMaxItems; ++slot) {
        CItem* item = nullptr;
        std::string host;
        {
            std::lock_guard lock(m_mutex);
            item = m_items[slot].get();
            if (!item || item->busy || item->GetType() != kItemUser || !static_cast<CUserItem*>(item)->Dynamic())
                continue;
            // From here until busy is cleared, Modify refuses the item and Delete parks it, so the
            // pointer stays valid without the lock.
            item->busy = true;
            host = static_cast<CUserItem*>(item)->ComputerName();
        }
        // Without the lock: a deleted item is parked, never destroyed, while busy.
        uint32_t addr = kNone;
        // A failed lookup is recorded as kNone. The last loop skips such users, so their range
        // keeps the address it had.
        if (resolve(host, &addr) != 0)
            addr = kNone;
        std::lock_guard lock(m_mutex);
        item->resolvedAddress = addr;
        item->busy = false;
    }
    std::lock_guard lock(m_mutex);
    // Parked items whose lookup has ended are destroyed here.
    std::erase_if(m_pendingDeletion, [](const std::unique_ptr<CItem>& p) { return !p->busy; });
    for (const auto& p : m_items) {
        if (p && p->GetType() == kItemUser && static_cast<CUserItem*>(p.get())->Dynamic() && p->resolvedAddress != kNone)
            p->SetRange(p->resolvedAddress, p->resolvedAddress);
    }
    RebuildListsLocked();
}

// Keyed by computer name: if two dynamic users share one, the higher slot wins.
std::map<std::string, uint32_t> AccessDatabase::DynamicAddresses()
{
    std::lock_guard lock(m_mutex);
    std::map<std::string, uint32_t> out;
    for (const auto& p : m_items)
        if (p && p->GetType() == kItemUser && static_cast<CUserItem*>(p.get())->Dynamic() && p->resolvedAddress != kNone)
            out[static_cast<CUserItem*>(p.get())->ComputerName()] = p->resolvedAddress;
    return out;
}

// Gives users back addresses saved by DynamicAddresses, for instance after the tree was built
// anew. Users that already have a resolved address keep it, and busy ones are left to the running
// refresh.
void AccessDatabase::RestoreDynamicAddresses(const std::map<std::string, uint32_t>& addresses)
{
    if (addresses.empty())
        return;
    std::lock_guard lock(m_mutex);
    bool changed = false;
    for (const auto& p : m_items) {
        if (!p || p->GetType() != kItemUser || !static_cast<CUserItem*>(p.get())->Dynamic() || p->busy)
            continue;
        auto it = addresses.find(static_cast<CUserItem*>(p.get())->ComputerName());
        if (it == addresses.end() || p->resolvedAddress != kNone)
            continue;
        p->resolvedAddress = it->second;
        p->SetRange(it->second, it->second);
        changed = true;
    }
    // Changed ranges can change the sort order, so the lists are rebuilt at once.
    if (changed)
        RebuildListsLocked();
}

} // namespace vs
