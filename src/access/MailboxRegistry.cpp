/*
 * Groups external mail entries that share an account into numbered slots and gives each newly
 * filled slot an id that names a directory under MailBox. Register builds an account key and looks
 * for a slot already holding it; Reregister puts an entry back into the slot number it carries. A
 * registration is a node on two linked lists, one of all nodes and one per slot, joined by array
 * indexes with -1 as the end. First and Next step through the slots with one shared cursor, so two
 * walks at the same time disturb each other. The clean-up at the end deletes directories whose id
 * no occupied slot holds.
 */
#include "access/MailboxRegistry.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {

bool BuildAccountKey(const std::string& server, const std::string& login, std::string* key)
{
    std::string s = server;
    // "host:port" reaches another port; the account is the host's. Without
    // the cut, a key such as "ext1@0.1:21110" matches no sender address.
    if (size_t colon = s.rfind(':'); colon != std::string::npos && colon + 1 < s.size() &&
                                     s.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        s.resize(colon);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    std::vector<size_t> dots;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '.')
            dots.push_back(i);
    bool ok = true;
    std::string k;
    if (dots.empty()) {
        k = login + s;
        ok = false;
    } else if (dots.size() == 1) {
        k = login + "@" + s;
    } else {
        k = login + "@" + s.substr(dots[dots.size() - 2] + 1);
    }
    if (k.size() > 60)
        k.resize(60);
    *key = k;
    return ok;
}

MailboxRegistry::MailboxRegistry()
{
    m_chainHead.fill(-1);
    m_free.reserve(kSlots);
    // Pushed in descending order, so TakeNode, which pops from the back, hands out node 0 first.
    for (int i = kSlots - 1; i >= 0; --i)
        m_free.push_back(i);
}

int MailboxRegistry::TakeNode()
{
    if (m_free.empty())
        return -1;
    int n = m_free.back();
    m_free.pop_back();
    // A reused node must start with its links at -1: LinkNode sets the node's next links but not
    // its prev links.
    m_nodes[n] = Node{};
    return n;
}

// Front of the all-registrations list and of the slot's chain.
void MailboxRegistry::LinkNode(int n, int slot)
{
    Node& node = m_nodes[n];
    node.slot = slot;
    node.nextAll = m_headAll;
    if (m_headAll >= 0)
        m_nodes[m_headAll].prevAll = n;
    m_headAll = n;
    node.nextChain = m_chainHead[slot];
    if (m_chainHead[slot] >= 0)
        m_nodes[m_chainHead[slot]].prevChain = n;
    m_chainHead[slot] = n;
    // The caller must have set the node's entry before linking, because the slot number is written
    // into it here.
    node.entry->SetSlot(uint32_t(slot));
    ++m_count[slot];
    ++m_total;
}

int MailboxRegistry::Register(ExternalMailbox* entry, const CUserItem* owner)
{
    std::string key;
    BuildAccountKey(entry->Server(), entry->Login(), &key);
    entry->SetAccountKey(key);
    std::lock_guard lock(m_mutex);
    if (FindNode(entry) >= 0)
        return 0; // already registered: a second node would never be removed
    int n = TakeNode();
    if (n < 0)
        return -1;
    m_nodes[n].entry = entry;
    m_nodes[n].owner = owner;
    int slot = -1;
    // Entries with the same account key share a slot, and so one mailbox id and one directory.
    for (int o = m_headAll; o >= 0; o = m_nodes[o].nextAll)
        if (m_nodes[o].entry->AccountKey() == key) {
            slot = m_nodes[o].slot;
            break;
        }
    if (slot < 0) {
        // The lowest empty slot is reused, but with a fresh id from the counter, so a new account
        // does not inherit the directory of the slot's former one.
        for (int s = 0; s < kSlots; ++s)
            if (m_count[s] == 0) {
                slot = s;
                break;
            }
        if (slot < 0) { // cannot happen: fewer nodes than slots
            m_free.push_back(n);
            return -1;
        }
        m_ids[slot] = ++m_lastId;
    }
    LinkNode(n, slot);
    return 0;
}

int MailboxRegistry::Reregister(ExternalMailbox* entry, const CUserItem* owner)
{
    std::string key;
    BuildAccountKey(entry->Server(), entry->Login(), &key);
    entry->SetAccountKey(key);
    uint32_t slot = entry->Slot();
    // Checked before the number indexes the arrays; the unsigned comparison also refuses a stored
    // -1. The slot's id is not touched here: it is whatever m_ids holds, which SetIds fills.
    if (slot >= uint32_t(kSlots))
        return -2;
    std::lock_guard lock(m_mutex);
    if (FindNode(entry) >= 0)
        return 0;
    int n = TakeNode();
    if (n < 0)
        return -1;
    m_nodes[n].entry = entry;
    m_nodes[n].owner = owner;
    LinkNode(n, int(slot));
    return 0;
}

int MailboxRegistry::FindNode(const ExternalMailbox* entry) const
{
    for (int o = m_headAll; o >= 0; o = m_nodes[o].nextAll)
        if (m_nodes[o].entry == entry)
            return o;
    return -1;
}

void MailboxRegistry::Unregister(const ExternalMailbox* entry)
{
    std::lock_guard lock(m_mutex);
    int n = FindNode(entry);
    if (n < 0)
        return;
    // The lists and counters are put right first, because clearing the node wipes the links and
    // the slot number they are read from. m_ids keeps the old id, but UsedIds skips the slot once
    // its chain is empty.
    Node& node = m_nodes[n];
    if (node.prevAll >= 0)
        m_nodes[node.prevAll].nextAll = node.nextAll;
    else
        m_headAll = node.nextAll;
    if (node.nextAll >= 0)
        m_nodes[node.nextAll].prevAll = node.prevAll;
    if (node.prevChain >= 0)
        m_nodes[node.prevChain].nextChain = node.nextChain;
    else
        m_chainHead[node.slot] = node.nextChain;
    if (node.nextChain >= 0)
        m_nodes[node.nextChain].prevChain = node.prevChain;
    --m_count[node.slot];
    --m_total;
    node = Node{};
    m_free.push_back(n);
}

int MailboxRegistry::RegistrationCount(const ExternalMailbox* entry) const
{
    std::lock_guard lock(m_mutex);
    uint32_t slot = entry->Slot();
    return slot < uint32_t(kSlots) ? m_count[slot] : 0;
}

bool MailboxRegistry::IsRegistered(const ExternalMailbox* entry) const
{
    std::lock_guard lock(m_mutex);
    return FindNode(entry) >= 0;
}

int MailboxRegistry::TotalRegistrations() const
{
    std::lock_guard lock(m_mutex);
    return m_total;
}

int MailboxRegistry::Scan(int fromSlot, ExternalMailbox& out)
{
    for (int s = fromSlot; s < kSlots; ++s) {
        for (int n = m_chainHead[s]; n >= 0; n = m_nodes[n].nextChain) {
            const CUserItem* owner = m_nodes[n].owner;
            // One active owner with the mail flag is enough to report the slot, and it is reported
            // once however many users share the account.
            if (owner && owner->IsActive() && owner->MailServiceFlag()) {
                out = *m_nodes[m_chainHead[s]].entry;
                // Only the copy gets the id; the registered entry keeps its slot number, which
                // RegistrationCount reads. The cursor moves only on success, so a call after the
                // end searches the same remaining slots again.
                out.SetSlot(m_ids[s]);
                m_cursor = s;
                return 0;
            }
        }
    }
    return -1;
}

int MailboxRegistry::FirstExternalMailbox(ExternalMailbox& out)
{
    std::lock_guard lock(m_mutex);
    return Scan(0, out);
}

int MailboxRegistry::NextExternalMailbox(ExternalMailbox& out)
{
    std::lock_guard lock(m_mutex);
    return Scan(m_cursor + 1, out);
}

uint32_t MailboxRegistry::MailboxId(int slot) const
{
    std::lock_guard lock(m_mutex);
    return slot >= 0 && slot < kSlots ? m_ids[slot] : 0;
}

uint32_t MailboxRegistry::LastMailboxId() const
{
    std::lock_guard lock(m_mutex);
    return m_lastId;
}

void MailboxRegistry::SetIds(uint32_t lastId, const std::array<uint32_t, kSlots>& ids)
{
    // lastId must not lie below an id in ids: Register hands out lastId + 1 next, and two slots
    // could then name the same directory.
    std::lock_guard lock(m_mutex);
    m_lastId = lastId;
    m_ids = ids;
}

std::array<uint32_t, MailboxRegistry::kSlots> MailboxRegistry::Ids() const
{
    std::lock_guard lock(m_mutex);
    return m_ids;
}

std::vector<uint32_t> MailboxRegistry::UsedIds() const
{
    std::lock_guard lock(m_mutex);
    std::vector<uint32_t> ids;
    for (int s = 0; s < kSlots; ++s)
        if (m_chainHead[s] >= 0)
            ids.push_back(m_ids[s]);
    return ids;
}

namespace {

// Removes everything inside the directory open as fd, then closes fd.
// Links are removed as links; depth is bounded so a hostile tree cannot exhaust descriptors.
void RemoveContents(int fd, int depth)
{
    // On success the stream owns the descriptor and closedir closes it; on failure it must be
    // closed here.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    // Names are gathered before anything is removed, because POSIX leaves open what readdir
    // returns for entries deleted during the walk.
    std::vector<std::string> names;
    while (dirent* d = readdir(dir)) {
        std::string n = d->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    for (const auto& n : names) {
        struct stat st{};
        if (fstatat(dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Every level keeps its directory open while it recurses. A directory skipped here
            // stays, so removing its parents fails as well and they remain.
            if (depth >= 32)
                continue;
            int sub = openat(dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                RemoveContents(sub, depth + 1);
            unlinkat(dirfd(dir), n.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(dir), n.c_str(), 0);
        }
    }
    closedir(dir);
}

} // namespace

void MailboxRegistry::RemoveUnusedMailDirectories(const std::string& home) const
{
    std::vector<std::string> used;
    // UsedIds takes the mutex itself, so it must not be held here. Id 26 becomes "0000001a"; buf
    // has room for eight digits and the terminator.
    for (uint32_t id : UsedIds()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(id));
        used.push_back(buf);
    }
    std::string path = home + "/MailBox";
    int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0)
        return;
    DIR* dir = fdopendir(top);
    if (!dir) {
        close(top);
        return;
    }
    std::vector<std::string> doomed;
    while (dirent* d = readdir(dir)) {
        std::string n = d->d_name;
        // rejected/ holds refused outgoing mail kept for the administrator.
        if (n.empty() || n[0] == '.' || n[0] == 'F' || n == "rejected")
            continue;
        bool keep = false;
        // Ignoring case lets a directory named 0000001A match the id text 0000001a.
        for (const auto& u : used)
            if (strcasecmp(u.c_str(), n.c_str()) == 0)
                keep = true;
        // Any name left over counts as unused, so another directory to be kept under MailBox needs
        // its own exception above.
        if (!keep)
            doomed.push_back(n);
    }
    for (const auto& n : doomed) {
        struct stat st{};
        // Only real directories are mail directories; a link or a file is left alone.
        if (fstatat(dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // O_NOFOLLOW repeats the link test at the open itself, in case the entry was replaced
        // after fstatat.
        int sub = openat(dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        RemoveContents(sub, 0);
        unlinkat(dirfd(dir), n.c_str(), AT_REMOVEDIR);
    }
    closedir(dir);
}

} // namespace vs
