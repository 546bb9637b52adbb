#pragma once
// The registry of external mailboxes: groups every registered entry by its
// account into one of 3030 download slots, each with a persistent mailbox id
// that names its mail directory.
//
// Thread: any. The registry's own mutex is taken inside the database lock,
// never the other way round. First/Next read the owners' state and must be
// called with the database lock held (AccessDatabase does that).
#include "access/Items.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vs {

// accountKey = login "@" domain (the last two labels of the lower-cased
// server), cut to 60 characters. False when the server has no dot; the key is
// then login followed by the server.
bool BuildAccountKey(const std::string& server, const std::string& login, std::string* key);

class MailboxRegistry {
public:
    static constexpr int kSlots = 3030;

    MailboxRegistry();

    // 0, or -1 when all nodes are in use (the entry stays unregistered).
    int Register(ExternalMailbox* entry, const CUserItem* owner);
    // Entry read from the database file: back into its stored slot.
    // -1 without a free node, -2 when the stored slot is out of range.
    int Reregister(ExternalMailbox* entry, const CUserItem* owner);
    // An entry that was never registered is ignored.
    void Unregister(const ExternalMailbox* entry);
    int RegistrationCount(const ExternalMailbox* entry) const;
    bool IsRegistered(const ExternalMailbox* entry) const;
    int TotalRegistrations() const;

    // 0 with one entry per slot (slot field replaced by the mailbox id), -1 at the end.
    int FirstExternalMailbox(ExternalMailbox& out);
    int NextExternalMailbox(ExternalMailbox& out);

    uint32_t MailboxId(int slot) const;
    uint32_t LastMailboxId() const;
    // Persistent part, from the database file.
    void SetIds(uint32_t lastId, const std::array<uint32_t, kSlots>& ids);
    std::array<uint32_t, kSlots> Ids() const;
    // Ids of the slots that have registrations.
    std::vector<uint32_t> UsedIds() const;

    // Deletes the directories under <home>/MailBox that no used slot names.
    // Never follows a link; never touches anything outside MailBox.
    void RemoveUnusedMailDirectories(const std::string& home) const;

private:
    struct Node {
        int slot = -1;
        ExternalMailbox* entry = nullptr;
        const CUserItem* owner = nullptr;
        int prevAll = -1, nextAll = -1;
        int prevChain = -1, nextChain = -1;
    };
    int TakeNode();
    void LinkNode(int n, int slot);
    int FindNode(const ExternalMailbox* entry) const;
    int Scan(int fromSlot, ExternalMailbox& out);

    mutable std::mutex m_mutex;
    std::array<Node, kSlots> m_nodes;
    std::vector<int> m_free;
    int m_headAll = -1;
    std::array<int, kSlots> m_chainHead;
    std::array<int32_t, kSlots> m_count{};
    std::array<uint32_t, kSlots> m_ids{};
    uint32_t m_lastId = 0;
    int m_total = 0;
    int m_cursor = -1;
};

} // namespace vs
