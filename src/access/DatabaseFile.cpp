/*
 * Turns the access database into a byte image and back, and moves that image between memory and
 * disk. A load goes from ReadFile through ParseDatabase, which fills flat records, to LoadImage,
 * which builds items and tree nodes from them; a save walks the tree into the same records,
 * serializes them and writes the file. ParseDatabase settles slots, depths and IPv6 entries
 * beforehand, and LoadImage indexes by them without checking again. Passwords are plain in the
 * records and scrambled in the image. DatabaseFileLock is a separate step: LoadDatabaseFile and
 * SaveDatabaseFile do not take it themselves.
 */
#include "access/DatabaseFile.h"

#include "access/AccessDatabase.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vs {

namespace {

// The mask has a zero second byte and non-zero first and third bytes: a word
// of a NUL-terminated, zero-padded text can never equal it, so no non-zero
// word is ever stored as zero.
constexpr uint32_t kScrambleMask = 0x5A3C00A7u;
// Must stay odd: only an odd number has an inverse modulo 2^32, and unscrambling multiplies by
// that inverse. Changing it or the mask makes the passwords in existing files unreadable.
constexpr uint32_t kScrambleMultiplier = 0x2F6B4C35u;

// Newton's iteration for the inverse modulo 2^32; unsigned wraparound does the reduction.
constexpr uint32_t Inverse(uint32_t m)
{
    uint32_t x = m; // correct to 3 bits for odd m; each step doubles the bits
    // The correct bits grow 3, 6, 12, 24, 48, so all 32 are right after the fourth pass and the
    // fifth changes nothing.
    for (int i = 0; i < 5; ++i)
        x *= 2u - m * x;
    return x;
}
constexpr uint32_t kScrambleInverse = Inverse(kScrambleMultiplier);
static_assert(kScrambleMultiplier * kScrambleInverse == 1u);

// These sizes are part of the file layout: a different value shifts every field after it, and
// existing files no longer read.
constexpr size_t kMailboxSize = 2648;
constexpr size_t kDataSize = 800;
constexpr int kSlots = 3030;
// 16 MiB, the point at which ReadFile gives up instead of filling memory with a file that cannot
// be a database.
constexpr size_t kMaxFileSize = 16u << 20;

// Works in place on 15 little-endian words, 60 bytes from p. Storing does XOR and then multiply,
// so reading has to multiply by the inverse first and XOR last.
void ScrambleField(uint8_t* p, bool forward)
{
    for (int w = 0; w < 15; ++w) {
        uint32_t v = detail::Le32(p + 4 * w);
        // Zero words are skipped in both directions, so an empty password and the padding after a
        // short one stay zero in the file.
        if (v != 0)
            v = forward ? (v ^ kScrambleMask) * kScrambleMultiplier : (v * kScrambleInverse) ^ kScrambleMask;
        detail::SetLe32(p + 4 * w, v);
    }
}

// Covers the mailbox's own password and the one in each external mailbox record. Both directions
// go through here, so they cannot disagree on which fields are scrambled.
void Scramble(uint8_t* mailbox, bool forward)
{
    ScrambleField(mailbox + MailboxSettingsRecord::kPassword, forward);
    for (int i = 0; i < MailboxSettingsRecord::kExternalCount; ++i)
        ScrambleField(mailbox + MailboxSettingsRecord::kExternal + size_t(i) * ExternalMailboxRecord::kSize +
                          ExternalMailboxRecord::kPassword,
                      forward);
}

// A bounds-checked cursor over bytes it does not own; the buffer must outlive it. m_off never
// passes the end, so the size subtractions below cannot wrap. A read that does not fit returns
// false and leaves both the position and the output as they were.
class Reader {
public:
    explicit Reader(std::string_view b) : m_b(b) {}
    bool I32(int32_t* v)
    {
        if (m_b.size() - m_off < 4)
            return false;
        *v = int32_t(detail::Le32(reinterpret_cast<const uint8_t*>(m_b.data()) + m_off));
        m_off += 4;
        return true;
    }
    bool U32(uint32_t* v)
    {
        int32_t i = 0;
        if (!I32(&i))
            return false;
        *v = uint32_t(i);
        return true;
    }
    bool Bytes(uint8_t* out, size_t n)
    {
        if (m_b.size() - m_off < n)
            return false;
        std::memcpy(out, m_b.data() + m_off, n);
        m_off += n;
        return true;
    }
    size_t Left() const { return m_b.size() - m_off; }
    // The unread tail, for handing over to a second Reader; the position does not move.
    std::string_view Rest() const { return m_b.substr(m_off); }

private:
    std::string_view m_b;
    size_t m_off = 0;
};

// Writes little-endian bytes whatever the host's order, matching Reader::I32. Unsigned values pass
// through the cast with their bits unchanged.
void PutI32(std::string& s, int32_t v)
{
    uint8_t b[4];
    detail::SetLe32(b, uint32_t(v));
    s.append(reinterpret_cast<const char*>(b), 4);
}

// Reads one node in exactly the order SerializeDatabase writes it; a field added on one side must
// be added on the other. Several locals are read only to move the cursor. The label length, type
// and item slot are range-checked here because they size a read, choose a class or index an array
// later.
bool ParseNode(Reader& r, int32_t version, NodeRecord* n)
{
    int32_t mask, state, stateMask, len, bufSize, image, selImage, childFlag, itemRef;
    if (!r.I32(&mask) || !r.I32(&state) || !r.I32(&stateMask) || !r.I32(&len))
        return false;
    // At most 255, so that the label and its terminator fit the 256-byte buffer. The terminator is
    // stored but not counted: a 3-character label takes 4 bytes.
    if (len < 0 || len > 255)
        return false;
    uint8_t label[256];
    if (!r.Bytes(label, size_t(len) + 1))
        return false;
    n->label = detail::FieldText(label, size_t(len));
    if (!r.I32(&bufSize) || !r.I32(&image) || !r.I32(&selImage) || !r.I32(&childFlag) || !r.I32(&itemRef) ||
        !r.I32(&n->depth) || !r.I32(&n->type))
        return false;
    n->image = selImage;
    n->childFlag = childFlag;
    if (n->type < 0 || n->type > 2)
        return false;
    // The parent slot and the count of disabled ancestors need no range check: LoadImage works
    // both out again from the tree.
    if (!r.I32(&n->parentSlot) || !r.I32(&n->itemSlot) || !r.I32(&n->sortPosition) || !r.I32(&n->enabled) ||
        !r.I32(&n->disabledAncestors) || !r.I32(&n->linked) || !r.I32(&n->itemDepth))
        return false;
    // The slot indexes fixed arrays in ParseDatabase and LoadImage, so this check must come before
    // either uses it.
    if (n->itemSlot < 0 || n->itemSlot >= AccessDatabase::kMaxItems)
        return false;
    if (!r.U32(&n->auditPorts) || !r.I32(&n->auditReserved) || !r.I32(&n->auditEnabled) || !r.U32(&n->protocolPorts) ||
        !r.I32(&n->protocolReserved) || !r.I32(&n->protocolEnabled))
        return false;
    // Only the low 12 bits are kept, here and when writing: 0x1003 becomes 0x003.
    n->auditPorts &= 0xFFFu;
    n->protocolPorts &= 0xFFFu;
    // Version 0 stored no mailbox with its users; LoadImage gives those a default-constructed
    // record.
    n->hasMailbox = n->type == kItemUser && version >= 1;
    if (n->hasMailbox) {
        if (!r.Bytes(n->mailbox.data(), kMailboxSize))
            return false;
        Scramble(n->mailbox.data(), false);
    }
    return r.Bytes(n->data.data(), kDataSize);
}

// The IPv6 block: magic, version, payload length, then the entries. Bytes
// after the last node that do not start with the magic are left unread, as
// they always were.
constexpr char kIpv6Magic[4] = {'V', 'S', '6', 'B'};
constexpr int32_t kIpv6BlockVersion = 1;
constexpr size_t kComputerNameMax = 256;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// Reads a slot, two 16-byte addresses and a counted name. Whether the slot holds a node, and which
// kind, is checked by ParseDatabase once the whole block is read.
bool ParseIpv6Entry(Reader& r, Ipv6Entry* e)
{
    NetAddress::Bytes first{}, last{};
    int32_t len = 0;
    if (!r.I32(&e->itemSlot) || !r.Bytes(first.data(), first.size()) || !r.Bytes(last.data(), last.size()) || !r.I32(&len))
        return false;
    // The length is bounded before the string is allocated, so a damaged count cannot ask for a
    // huge buffer.
    if (e->itemSlot < 0 || e->itemSlot >= AccessDatabase::kMaxItems || len < 0 || size_t(len) > kComputerNameMax)
        return false;
    e->range = NetRange{NetAddress(first), NetAddress(last)};
    // Refuses a reversed range, and one that is IPv4 at both ends, since a plain IPv4 range is
    // kept in the node's own data.
    if (e->range.last < e->range.first || (e->range.first.IsV4() && e->range.last.IsV4()))
        return false;
    std::string name(size_t(len), '\0');
    if (!r.Bytes(reinterpret_cast<uint8_t*>(name.data()), name.size()))
        return false;
    // The name ends at its first NUL, if there is one; otherwise the whole string is taken.
    e->computer = name.substr(0, name.find('\0'));
    return true;
}

// 0, or -2 for a block that starts with the magic and does not read.
int ParseIpv6Block(std::string_view rest, std::vector<Ipv6Entry>* out)
{
    // No block is a normal case, not an error: the result is success with no entries.
    if (rest.size() < 4 || std::memcmp(rest.data(), kIpv6Magic, 4) != 0)
        return kFileOk;
    Reader r(rest.substr(4));
    int32_t version = 0, length = 0, count = 0;
    // The length must at least hold the 4-byte count and must fit in what is left. Testing it
    // against 4 first also rules out negative values before the cast to size_t.
    if (!r.I32(&version) || !r.I32(&length) || version != kIpv6BlockVersion || length < 4 || size_t(length) > r.Left())
        return kFileFormatError;
    // Entries are read from a view cut to the stated length, so a bad entry cannot run on into the
    // bytes behind the block.
    Reader body(r.Rest().substr(0, size_t(length)));
    if (!body.I32(&count) || count < 0 || count > AccessDatabase::kMaxItems)
        return kFileFormatError;
    for (int32_t i = 0; i < count; ++i) {
        Ipv6Entry e;
        if (!ParseIpv6Entry(body, &e))
            return kFileFormatError;
        out->push_back(std::move(e));
    }
    // The payload has to be used up exactly. One entry with an 8-character name gives 4 for the
    // count plus 4 + 16 + 16 + 4 + 8, a length of 52; a stated 53 is refused.
    return body.Left() == 0 ? kFileOk : kFileFormatError;
}

void PutIpv6Block(std::string& s, const std::vector<Ipv6Entry>& entries)
{
    if (entries.empty())
        return; // a tree without IPv6 is written exactly as it always was
    // Built apart from the image because its length has to be written ahead of it.
    std::string body;
    PutI32(body, int32_t(entries.size()));
    for (const Ipv6Entry& e : entries) {
        PutI32(body, e.itemSlot);
        body.append(reinterpret_cast<const char*>(e.range.first.Raw().data()), 16);
        body.append(reinterpret_cast<const char*>(e.range.last.Raw().data()), 16);
        // Cut to the longest name ParseIpv6Entry accepts; a longer one would make the saved file
        // unreadable.
        std::string name = e.computer.substr(0, kComputerNameMax);
        PutI32(body, int32_t(name.size()));
        body.append(name);
    }
    s.append(kIpv6Magic, 4);
    PutI32(s, kIpv6BlockVersion);
    PutI32(s, int32_t(body.size()));
    s.append(body);
}

} // namespace
// Works in place on a whole mailbox record. Scrambling is not its own inverse, so each call needs
// exactly one UnscramblePasswords to get the text back.
void ScramblePasswords(uint8_t* mailbox)
{
    Scramble(mailbox, true);
}

void UnscramblePasswords(uint8_t* mailbox)
{
    Scramble(mailbox, false);
}

// Starts from empty contents and stops at the first thing that does not fit. On failure the
// contents may be partly filled, and of those LoadImage uses only the mailbox ids, and only when
// headerRead is set.
int ParseDatabase(std::string_view bytes, DatabaseContents* out)
{
    *out = DatabaseContents{};
    Reader r(bytes);
    int32_t version = 0;
    if (!r.I32(&version))
        return kFileFormatError;
    // A newer version has its own result so that LoadDatabaseFile does not treat the file as
    // damaged and set a copy aside.
    if (version > kDatabaseVersion)
        return kFileCannotOpen;
    if (version < 0)
        return kFileFormatError;
    out->version = version;
    // Version 0 has no id table; its node count follows the version directly.
    if (version >= 1) {
        if (!r.U32(&out->lastMailboxId))
            return kFileFormatError;
        for (int i = 0; i < kSlots; ++i)
            if (!r.U32(&out->mailboxIds[size_t(i)]))
                return kFileFormatError;
        // Set only after the last id was read, so a table cut short never reaches the registry.
        out->headerRead = true;
    }
    int32_t count = 0;
    if (!r.I32(&count) || !r.I32(&out->activeUsers))
        return kFileFormatError;
    if (count > AccessDatabase::kMaxItems)
        return kFileTooManyNodes;
    // Zero is refused as well: a database has at least its root.
    if (count <= 0)
        return kFileFormatError;
    // Types by depth along the current path: the parent of each record.
    std::vector<int32_t> pathTypes;
    // Two nodes with one slot would make LoadImage replace an item that a tree node still points
    // to.
    std::array<bool, AccessDatabase::kMaxItems> slotUsed{};
    for (int32_t i = 0; i < count; ++i) {
        NodeRecord n;
        if (!ParseNode(r, version, &n))
            return kFileFormatError;
        // The first record is the root. Each later one needs a parent one level up on the current
        // path, and that parent may not be a user. With corporate and group on the path, depths 1
        // and 2 are accepted, and 3 is refused.
        if (i == 0) {
            if (n.depth != 0 || n.type != kItemCorporate)
                return kFileFormatError;
        } else if (n.depth < 1 || size_t(n.depth) > pathTypes.size() || pathTypes[size_t(n.depth) - 1] == kItemUser) {
            return kFileFormatError;
        }
        if (slotUsed[size_t(n.itemSlot)])
            return kFileFormatError;
        slotUsed[size_t(n.itemSlot)] = true;
        // Drops what lay at this depth or deeper before adding the node. With depths 0, 1 and 2 on
        // the path, a record of depth 1 cuts it to one entry and then becomes the second.
        pathTypes.resize(size_t(n.depth));
        pathTypes.push_back(n.type);
        out->nodes.push_back(n);
    }
    if (int rc = ParseIpv6Block(r.Rest(), &out->ipv6))
        return rc;
    // Each entry names a loaded item of a kind that takes it, once.
    std::array<int32_t, AccessDatabase::kMaxItems> typeOfSlot;
    // -1 marks a slot without a node, which the check below refuses.
    typeOfSlot.fill(-1);
    for (const NodeRecord& n : out->nodes)
        typeOfSlot[size_t(n.itemSlot)] = n.type;
    std::array<bool, AccessDatabase::kMaxItems> seen{};
    for (const Ipv6Entry& e : out->ipv6) {
        const int32_t type = typeOfSlot[size_t(e.itemSlot)];
        // A user's entry must be a single address, with first equal to last; the other kinds may
        // have a range but no computer name.
        if (type < 0 || seen[size_t(e.itemSlot)] || (type == kItemUser && e.range.first != e.range.last) ||
            (type != kItemUser && !e.computer.empty()))
            return kFileFormatError;
        seen[size_t(e.itemSlot)] = true;
    }
    return kFileOk;
}

// Writes the current layout whatever version was loaded, so the id table is always present. The
// field order mirrors ParseDatabase and ParseNode.
std::string SerializeDatabase(const DatabaseContents& c)
{
    std::string s;
    PutI32(s, kDatabaseVersion);
    PutI32(s, int32_t(c.lastMailboxId));
    for (uint32_t id : c.mailboxIds)
        PutI32(s, int32_t(id));
    PutI32(s, int32_t(c.nodes.size()));
    PutI32(s, c.activeUsers);
    for (const NodeRecord& n : c.nodes) {
        // ParseNode refuses a label above 255 bytes, so a longer one is cut here rather than
        // making the file unreadable.
        std::string label = n.label.substr(0, 255);
        // ParseNode reads the mask, state, state mask, buffer size, first image and item reference
        // and drops them. They still hold their places in the layout, so none can be left out.
        PutI32(s, 119);
        PutI32(s, 0);
        PutI32(s, 0);
        PutI32(s, int32_t(label.size()));
        s.append(label);
        s.push_back('\0');
        PutI32(s, 256);
        PutI32(s, n.image);
        PutI32(s, n.image);
        PutI32(s, n.childFlag);
        PutI32(s, 0); // item reference: meaningless outside the saving process
        PutI32(s, n.depth);
        PutI32(s, n.type);
        for (int32_t v : {n.parentSlot, n.itemSlot, n.sortPosition, n.enabled, n.disabledAncestors, n.linked, n.itemDepth})
            PutI32(s, v);
        PutI32(s, int32_t(n.auditPorts & 0xFFFu));
        PutI32(s, n.auditReserved);
        PutI32(s, n.auditEnabled);
        PutI32(s, int32_t(n.protocolPorts & 0xFFFu));
        PutI32(s, n.protocolReserved);
        PutI32(s, n.protocolEnabled);
        if (n.type == kItemUser) {
            // A copy is scrambled, so the caller's record keeps its plain passwords.
            std::array<uint8_t, kMailboxSize> m = n.mailbox;
            Scramble(m.data(), true);
            s.append(reinterpret_cast<const char*>(m.data()), m.size());
        }
        s.append(reinterpret_cast<const char*>(n.data.data()), n.data.size());
    }
    PutIpv6Block(s, c.ipv6);
    return s;
}

// An absolute name is used as it stands; any other, including an empty one, is joined to home.
std::string DatabasePath(const std::string& home, const std::string& name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    return JoinPath(home, name);
}

// --- the database's side ---

int AccessDatabase::LoadImage(std::string_view bytes, bool* version0)
{
    // Parsing works on local data only, so it is done before the lock is taken and does not hold
    // up lookups.
    DatabaseContents c;
    int rc = ParseDatabase(bytes, &c);
    if (version0)
        *version0 = rc == kFileOk && c.version == 0;
    {
        std::lock_guard lock(m_mutex);
        ClearLocked();
        // Ids are kept even when the nodes are damaged, so an id is never handed out twice.
        if (c.headerRead)
            m_registry.SetIds(c.lastMailboxId, c.mailboxIds);
        // path[d] is the latest node added at depth d, which makes path[depth - 1] the parent of
        // the next record. ParseDatabase has already checked that it exists.
        std::vector<CTreeNode*> path;
        for (size_t i = 0; rc == kFileOk && i < c.nodes.size(); ++i) {
            const NodeRecord& n = c.nodes[i];
            std::unique_ptr<CItem> item;
            if (n.type == kItemCorporate)
                item = std::make_unique<CCorporateItem>();
            else if (n.type == kItemGroup)
                item = std::make_unique<CGroupItem>();
            else
                item = NewUser();
            item->itemSlot = n.itemSlot;
            item->sortPosition = n.sortPosition;
            // Flags are brought to 0 or 1, whatever non-zero value the file holds.
            item->enabled = n.enabled ? 1 : 0;
            item->linked = n.linked ? 1 : 0;
            item->depth = n.depth;
            item->auditSet.Set(n.auditPorts, n.auditEnabled ? 1 : 0);
            item->auditSet.reservedA = n.auditReserved;
            item->protocolSet.Set(n.protocolPorts, n.protocolEnabled ? 1 : 0);
            item->protocolSet.reservedA = n.protocolReserved;
            std::memcpy(item->data, n.data.data(), kDataSize);
            // Structure and counts come from the tree itself, not from stored copies.
            CTreeNode* parent = n.depth > 0 ? path[size_t(n.depth) - 1] : nullptr;
            if (parent) {
                item->parentSlot = parent->item->itemSlot;
                // Relies on parents coming before their children. Under an enabled root, a
                // disabled group gets 0 and each of its direct children gets 0 + 1 = 1.
                item->disabledAncestors = parent->item->disabledAncestors + (parent->item->enabled ? 0 : 1);
            } else {
                item->parentSlot = -1;
                item->disabledAncestors = 0;
            }
            if (n.type == kItemUser) {
                MailboxSettingsRecord rec;
                if (n.hasMailbox)
                    std::memcpy(rec.bytes, n.mailbox.data(), kMailboxSize);
                // A mailbox record can still be refused here, after items were already added; the
                // partial tree is cleared below.
                if (!static_cast<CUserItem*>(item.get())->MailboxSettings().SetLoaded(rec)) {
                    rc = kFileFormatError;
                    break;
                }
            }
            // Taken before the move empties the pointer: m_items owns the item, and the tree is
            // given the bare address.
            CItem* raw = item.get();
            m_items[size_t(n.itemSlot)] = std::move(item);
            CTreeNode* node = AddNode(parent, raw);
            path.resize(size_t(n.depth));
            path.push_back(node);
        }
        for (size_t i = 0; rc == kFileOk && i < c.ipv6.size(); ++i) {
            const Ipv6Entry& e = c.ipv6[i];
            // Cannot be null: ParseDatabase refused entries whose slot has no node.
            CItem* item = m_items[size_t(e.itemSlot)].get();
            item->range6 = e.range;
            if (item->GetType() == kItemUser) {
                // Back from the form a loader without the block reads as
                // matching nothing: fixed, with its own computer name.
                item->data[0] &= uint8_t(~2);
                detail::SetFieldText(item->data + CUserItem::kComputer, CUserItem::kComputerWidth, e.computer,
                                     CUserItem::kComputerWidth - 1);
                item->SetAddressText("");
                item->SetRange(kNoAddress, kNoAddress);
            } else {
                item->data[0] &= uint8_t(~1);
            }
        }
        if (rc == kFileOk) {
            // Indexing waits until nodes and IPv6 ranges are all in place, so each item goes in
            // with its final range and a failed load adds nothing.
            for (const auto& p : m_items)
                if (p)
                    IndexAdd(p.get());
            m_current = m_root.get();
            if (m_root)
                m_root->expanded = true;
        } else {
            ClearLocked();
        }
        m_dirty = true;
    }
    // Any failure ends with the default tree, never with the previous or a half-built one.
    if (rc != kFileOk)
        CreateDefaultTree();
    // Cleared last, so neither a load nor the default tree after a failed one makes CanCloseFrame
    // ask about saving.
    m_modified = false;
    return rc;
}

// Copies the tree into records under the lock and serializes them after releasing it, so lookups
// wait only for the copying.
std::string AccessDatabase::SaveImage()
{
    DatabaseContents c;
    {
        std::lock_guard lock(m_mutex);
        // Comes first because the count of active users below is taken from these lists.
        RebuildListsLocked();
        c.lastMailboxId = m_registry.LastMailboxId();
        c.mailboxIds = m_registry.Ids();
        c.activeUsers = int32_t(m_userList[0].size() + m_userList[1].size());
        // Visits a node before its children, the order ParseDatabase needs to find each parent:
        // root 0, group 1, its user 2, next group 1.
        std::function<void(const CTreeNode*, int)> walk = [&](const CTreeNode* node, int depth) {
            const CItem* i = node->item;
            NodeRecord n;
            n.depth = depth;
            n.type = i->GetType();
            n.label = node->label;
            n.image = node->image;
            n.childFlag = node->children.empty() ? 0 : 1;
            n.parentSlot = i->parentSlot;
            n.itemSlot = i->itemSlot;
            n.sortPosition = i->sortPosition;
            n.enabled = i->enabled;
            n.disabledAncestors = i->disabledAncestors;
            n.linked = i->linked;
            n.itemDepth = i->depth;
            n.auditPorts = i->auditSet.ports;
            n.auditReserved = i->auditSet.reservedA;
            n.auditEnabled = i->auditSet.enabled;
            n.protocolPorts = i->protocolSet.ports;
            n.protocolReserved = i->protocolSet.reservedA;
            n.protocolEnabled = i->protocolSet.enabled;
            if (n.type == kItemUser) {
                MailboxSettingsRecord rec = static_cast<const CUserItem*>(i)->MailboxSettings().Get();
                std::memcpy(n.mailbox.data(), rec.bytes, kMailboxSize);
            }
            std::memcpy(n.data.data(), i->data, kDataSize);
            // The changes below go into the record's copy of the data; the live item keeps its
            // own. LoadImage undoes them when it reads the IPv6 block.
            if (i->range6) {
                Ipv6Entry e{i->itemSlot, *i->range6, {}};
                if (n.type == kItemUser) {
                    // Dynamic with nothing to resolve: no IPv4 client is this user.
                    e.computer = static_cast<const CUserItem*>(i)->ComputerName();
                    n.data[0] |= 2;
                    std::memset(n.data.data() + CUserItem::kComputer, 0, CUserItem::kComputerWidth);
                    std::memset(n.data.data() + CItem::kAddressText, 0, CItem::kAddressTextWidth);
                    detail::SetLe32(n.data.data() + CItem::kRangeStart, kNoAddress);
                    detail::SetLe32(n.data.data() + CItem::kRangeEnd, kNoAddress);
                } else {
                    // No IPv4 range: such a loader matches no client to it.
                    n.data[0] &= uint8_t(~1);
                }
                c.ipv6.push_back(std::move(e));
            }
            c.nodes.push_back(n);
            for (const auto& ch : node->children)
                walk(ch.get(), depth + 1);
        };
        if (m_root)
            walk(m_root.get(), 0);
    }
    return SerializeDatabase(c);
}

// --- files ---

namespace {

// Returns the whole file in out. The error is the system's errno, or 0 when the file is too large;
// out may then hold the part already read.
int ReadFile(const std::string& path, std::string* out, int* error)
{
    *error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return kFileCannotOpen;
    }
    out->clear();
    char buf[4096];
    int rc = kFileOk;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; it is simply tried again.
            if (errno == EINTR)
                continue;
            *error = errno;
            rc = kFileIoError;
            break;
        }
        if (n == 0)
            break;
        // Checked before appending, so out never grows past the limit; a file of exactly 16 MiB is
        // still read.
        if (out->size() + size_t(n) > kMaxFileSize) {
            rc = kFileFormatError;
            break;
        }
        out->append(buf, size_t(n));
    }
    ::close(fd);
    return rc;
}

// The file's failures are told in a "Warning" box.
void ShowWarning(const std::string& text, MsgKind kind = MsgKind::Warning)
{
    GetNotifier().Show({text, kind, MsgButtons::Ok, MsgAnswer::Ok, "Warning"});
}

// Has text for running out of memory only; other results, success included, show nothing.
void ShowFileMessage(int rc)
{
    if (rc == kFileNoMemory)
        ShowWarning(" Errore");
}

// A read or write that failed, with the file and the system's reason.
void ShowIoMessage(const char* doing, const std::string& path, int error)
{
    // An error of 0 would read as success in the message, so a general input/output error stands
    // in.
    ShowWarning(std::string("Error ") + doing + " file " + path + ": " + std::strerror(error ? error : EIO));
}

// A file that does not read as a database is kept aside before anything can
// replace it; the tree starts as the default one. False when it could not be kept.
bool KeepDamaged(const std::string& path, const std::string& bytes)
{
    const std::string kept = path + ".damaged";
    // Mode 0600, as for the database itself: the copy holds the same mailbox passwords.
    if (!AtomicWriteFile(kept, bytes, 0600)) {
        ShowWarning(path + " is damaged and could not be kept as " + kept + " (" + std::strerror(errno) +
                    "); it is left as it is and the tree starts as the default one.");
        return false;
    }
    ShowWarning(path + " is damaged; kept as " + kept +
                ". The tree starts as the default one: set the items up again (or put a saved copy back) and save.");
    return true;
}

// Replaces the extension, but only when the last dot is in the file name: /a/base.dat gives
// /a/base.BAK, while /a.d/base gives /a.d/base.BAK.
std::string BackupPath(const std::string& path)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + ".BAK";
    return path.substr(0, dot) + ".BAK";
}

} // namespace

int LoadDatabaseFile(AccessDatabase& db, const std::string& path, const std::string& home, bool removeUnusedMail,
                     bool* keptDamaged)
{
    // The old name becomes the database file unless that already exists.
    std::string legacy = JoinPath(DirName(path), kLegacyDatabaseFileName);
    // RENAME_NOREPLACE makes the existence check and the rename one step. ENOSYS or EINVAL means
    // the kernel or file system does not support it, and only then is the check done separately.
    // Other failures, such as no old file, are ignored.
    if (::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno == ENOSYS || errno == EINVAL) && !FileExists(path) && FileExists(legacy))
        ::rename(legacy.c_str(), path.c_str());

    if (keptDamaged)
        *keptDamaged = false;
    std::string bytes;
    int error = 0;
    int rc = ReadFile(path, &bytes, &error);
    if (rc != kFileOk) {
        // The caller is left with a usable tree even when nothing could be read, and it does not
        // count as modified.
        db.CreateDefaultTree();
        db.SetModified(false);
        // No file at all is a new home; any other failure is said as it is.
        if (rc == kFileFormatError)
            ShowWarning(path + " is larger than any database file; it is left as it is and the tree starts as the "
                               "default one.");
        else if (error != ENOENT)
            ShowIoMessage("reading", path, error);
        return rc;
    }
    bool version0 = false;
    rc = db.LoadImage(bytes, &version0);
    if (rc == kFileCannotOpen)
        ShowWarning("Incompatible DataBase version !", MsgKind::Info);
    else if (rc == kFileFormatError || rc == kFileTooManyNodes) {
        // The bytes already in memory are written, not a second read of the file, so the copy is
        // what the parser refused.
        bool kept = KeepDamaged(path, bytes);
        if (keptDamaged)
            *keptDamaged = kept;
    } else
        ShowFileMessage(rc);
    if (rc != kFileOk)
        return rc;
    // Only after a good load: with a damaged file nothing is registered and
    // every mail directory would look unused.
    if (removeUnusedMail)
        db.Registry().RemoveUnusedMailDirectories(home);
    // The next save writes the current version, so the version 0 bytes are first kept beside the
    // file.
    if (version0) {
        std::string bak = BackupPath(path);
        // A database itself named base.bak would get base.BAK as its backup, the same file where
        // case is ignored; no backup is made then.
        if (strcasecmp(bak.c_str(), path.c_str()) != 0)
            AtomicWriteFile(bak, bytes, 0600);
    }
    return kFileOk;
}

int SaveDatabaseFile(AccessDatabase& db, const std::string& path)
{
    std::string image = db.SaveImage();
    if (!AtomicWriteFile(path, image, 0600)) {
        ShowIoMessage("writing", path, errno);
        return kFileIoError;
    }
    // Only after the write succeeded: a failed save leaves the flag set, and closing asks again.
    db.SetModified(false);
    return kFileOk;
}

DatabaseFileLock::~DatabaseFileLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing releases the flock
}

// On false, Error is 0 when another holder kept the lock until the timeout, and an errno when the
// lock file could not be opened or locked. A timeout of 0 tries just once.
bool DatabaseFileLock::Acquire(const std::string& databasePath, int timeoutMs)
{
    if (m_fd >= 0)
        return true;
    m_error = 0;
    // The lock is on a file of its own because a save replaces the database file, and a lock held
    // on the old one would no longer keep others out.
    int fd = ::open((databasePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = errno;
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Polled without blocking, since flock has no timeout of its own.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = errno;
            ::close(fd);
            return false;
        }
        // Checked after an attempt, so there is always at least one. With 50 ms the tries come at
        // about 0, 20, 40 and 60 ms.
        if (std::chrono::steady_clock::now() >= end) {
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string LockRefusalText(const std::string& path, const std::string& what)
{
    const std::string lockPath = path + ".lock";
    // Opens the lock file again only to learn which text applies; it does not try to lock. If the
    // open fails, the system's reason is given, otherwise another program is taken to hold the
    // lock.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return "Cannot open " + lockPath + ": " + std::strerror(errno) + ".\nNothing was saved.";
    ::close(fd);
    return "The " + what + " is being changed by another program (the admin command line?).\n"
                           "Nothing was saved; try again in a moment.";
}

// Returns how many files were removed, and 0 also when the lock is taken or the directory cannot
// be opened. The lock is held until the function returns, so a save that takes it cannot start
// during the sweep.
int SweepInterruptedSaves(const std::string& databasePath)
{
    DatabaseFileLock lock;
    if (!lock.Acquire(databasePath, 0))
        return 0; // a save is in progress: its temporary file is in use
    const std::string dir = DirName(databasePath);
    int removed = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::string_view(e->d_name).rfind(".tmp-", 0) != 0)
                continue;
            struct stat st {};
            // Only regular files are removed; links and directories with the prefix stay. Both
            // calls go through the open directory, so they act on the one being listed even if its
            // path changes meanwhile.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
                ++removed;
        }
        ::closedir(d);
    }
    return removed;
}

} // namespace vs
