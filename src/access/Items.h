#pragma once
// The items of the access-control tree: the corporate item, groups and users,
// with their port sets and, for users, their mailbox settings. The data blocks
// are byte-exact because the database file stores them raw.
//
// Items belong to the AccessDatabase once inserted; scratch items belong to the
// dialog or command that made them. Fields are guarded by the database lock
// while the item is in the tree.
#include "engine/ClientRights.h"
#ifndef Q_MOC_RUN // moc cannot read the standard <compare> this pulls in
#include "platform/net/NetAddress.h"
#endif

#include <cstdint>
#include <optional>
#include <string>

namespace vs {

class MailboxRegistry;
class CUserItem;

// Item port bits (one per service port of the edit pages).
enum : uint32_t {
    kPortHttp = 1u << 0,
    kPortFtp = 1u << 1,
    kPortGopher = 1u << 2,
    kPortPop3 = 1u << 3,
    kPortSmtp = 1u << 4,
    kPortTelnet = 1u << 5,
    kPortSocks = 1u << 6,
    kPortNntp = 1u << 7,
    kPortDns = 1u << 8,
    kPortGeneric = 1u << 9,
    kPortIrc = 1u << 10,
    kPortRealAudio = 1u << 11,
    kAllPorts = 0xFFFu,
};

// Item port bits to the engine's protocol type bits.
uint16_t PortsToProtocolMask(uint32_t ports);

// Exactly four decimal fields 0..255, nothing before or after.
bool ParseItemAddress(const std::string& text, uint32_t* addr);
std::string FormatItemAddress(uint32_t addr);
// A client address as text: the dotted quad ParseItemAddress reads, or IPv6.
std::optional<NetAddress> ParseClientText(const std::string& text);

// The family an item's addresses are of: IPv4 in the data block as always,
// IPv6 beside it (the database file keeps it in a block of its own).
enum class AddrFamily : uint8_t { V4 = 0, V6 = 1 };
constexpr AddrFamily FamilyOf(const NetAddress& a) { return a.IsV4() ? AddrFamily::V4 : AddrFamily::V6; }
// A range is IPv4 when both ends are; an IPv6 one (even ::/0) never holds an
// IPv4 client.
constexpr AddrFamily FamilyOf(const NetRange& r) { return r.first.IsV4() && r.last.IsV4() ? AddrFamily::V4 : AddrFamily::V6; }
// An address or range text is meant as IPv6 when it has a colon.
inline bool LooksIpv6(const std::string& text) { return text.find(':') != std::string::npos; }

class CPortSet {
public:
    int32_t reservedA = -1;
    int32_t reservedB = 0;
    int32_t changed = 1;
    int32_t enabled = 1;
    uint32_t ports = 0;

    void Set(uint32_t p, int32_t en)
    {
        ports = p & kAllPorts;
        enabled = en;
    }
    void Get(uint32_t& p, int32_t& en) const
    {
        p = ports;
        en = enabled;
    }
    void CopyFrom(const CPortSet& o)
    {
        ports = o.ports;
        enabled = o.enabled;
        changed = o.changed;
    }
    void CompareWith(const CPortSet& o) { changed = (ports != o.ports || enabled != o.enabled) ? 1 : 0; }
    void CopyIfChanged(const CPortSet& o)
    {
        if (o.changed)
            CopyFrom(o);
    }
    void SetChanged(bool c) { changed = c ? 1 : 0; }
    bool IsChanged() const { return changed != 0; }
    // A disabled set counts as empty.
    uint32_t EffectivePorts() const { return enabled ? ports : 0; }
};

using ExternalMailbox = ExternalMailboxRecord;

// A user's mailbox settings. Every live object registers its in-use external
// mailboxes with the registry it was given (none for a registry-less object)
// and unregisters them when they leave or when it is destroyed.
class CMailboxSettings {
public:
    static constexpr int kExternalCount = 10;
    CMailboxSettings(CUserItem* owner, MailboxRegistry* registry);
    ~CMailboxSettings();
    CMailboxSettings(const CMailboxSettings&) = delete;
    CMailboxSettings& operator=(const CMailboxSettings&) = delete;

    MailboxSettingsRecord Get() const;
    // Replaces the whole record: in-use entries are packed to the front and
    // registered (their account keys and slots are set by the registry).
    void Set(const MailboxSettingsRecord& rec);
    void CopyFrom(const CMailboxSettings& other) { Set(other.Get()); }
    // From the database file: entries go back to the slots stored in them.
    // False when a stored slot is out of range (damaged file).
    bool SetLoaded(const MailboxSettingsRecord& rec);

    uint32_t ServiceFlag() const { return detail::Le32(m_data.head); }
    std::string InternalName() const { return detail::FieldText(m_data.head + 4, 61); }
    const ExternalMailbox& External(int i) const { return m_data.ext[i]; }
    int InUseCount() const;
    CUserItem* Owner() const { return m_owner; }

private:
    void UnregisterAll();
    struct Data {
        uint8_t head[128];
        ExternalMailbox ext[kExternalCount];
    };
    static_assert(sizeof(Data) == MailboxSettingsRecord::kSize);
    Data m_data{};
    CUserItem* m_owner;
    MailboxRegistry* m_registry;
};

enum ItemType : int32_t { kItemCorporate = 0, kItemGroup = 1, kItemUser = 2 };

// What the group and user dialogs exchange with an item.
struct GroupEditData {
    bool enabled = true;
    std::string name;
    bool rangeSet = false;
    std::string first;
    std::string last;
    // first may also be a prefix ("10.0.0.0/8", "2001:db8:1::/64") with last
    // empty, or both may be IPv6 addresses: the group then has that range.
};
struct UserEditData {
    bool enabled = true;
    bool dynamic = false;
    std::string address; // dotted IPv4 or IPv6 text
    std::string computer;
    std::string login;
    std::string name;
    uint32_t addr = 0xFFFFFFFFu; // out only: the IPv4 address
};

class CItem {
public:
    static constexpr size_t kDataSize = 800;
    static constexpr size_t kAddressText = 1, kAddressTextWidth = 17;
    static constexpr size_t kName = 532, kNameWidth = 260;
    static constexpr size_t kRangeStart = 792, kRangeEnd = 796;
    static constexpr int kNoSlot = -1;

    virtual ~CItem() = default;
    CItem(const CItem&) = delete;
    CItem& operator=(const CItem&) = delete;

    virtual int GetType() const = 0;
    const char* ClassName() const { return m_className; }
    // Tree and list image: type, +3 unlinked, +6 inactive.
    int GetImage() const { return GetType() + (!IsActive() ? 6 : IsLinked() ? 0 : 3); }
    std::string NameText() const { return detail::FieldText(data + kName, kNameWidth); }
    // Tree label: groups and the corporate item get a leading blank so they sort first.
    std::string Label() const { return GetType() == kItemUser ? NameText() : " " + NameText(); }
    // 0, or -230 when the kinds do not allow copying.
    virtual int CopyFrom(const CItem& other);

    bool IsActive() const { return enabled && disabledAncestors == 0; }
    bool IsLinked() const { return linked != 0; }
    void SetLinked(bool l) { linked = l ? 1 : 0; }
    void AdjustDisabledAncestors(bool increase)
    {
        if (increase)
            ++disabledAncestors;
        else if (disabledAncestors > 0)
            --disabledAncestors;
    }

    void CopyChangedSetsFrom(const CItem& o)
    {
        auditSet.CopyIfChanged(o.auditSet);
        protocolSet.CopyIfChanged(o.protocolSet);
    }
    void CopySetsFrom(const CItem& o)
    {
        auditSet.CopyFrom(o.auditSet);
        protocolSet.CopyFrom(o.protocolSet);
    }
    bool SetsChanged() const { return auditSet.IsChanged() || protocolSet.IsChanged(); }
    void ClearSetsChanged()
    {
        auditSet.SetChanged(false);
        protocolSet.SetChanged(false);
    }
    void MarkSetsChanged()
    {
        auditSet.SetChanged(true);
        protocolSet.SetChanged(true);
    }
    bool CompareSetsWith(const CItem& o)
    {
        auditSet.CompareWith(o.auditSet);
        protocolSet.CompareWith(o.protocolSet);
        return SetsChanged();
    }

    std::string AddressText() const { return detail::FieldText(data + kAddressText, kAddressTextWidth); }
    void SetAddressText(const std::string& s) { detail::SetFieldText(data + kAddressText, kAddressTextWidth, s, 16); }
    uint32_t RangeStart() const { return detail::Le32(data + kRangeStart); }
    uint32_t RangeEnd() const { return detail::Le32(data + kRangeEnd); }
    void SetRange(uint32_t start, uint32_t end)
    {
        detail::SetLe32(data + kRangeStart, start);
        detail::SetLe32(data + kRangeEnd, end);
    }
    void SetName(const std::string& s) { detail::SetFieldText(data + kName, kNameWidth, s, kNameWidth - 1); }
    // A fixed-address user, or a group/corporate item with its range set.
    virtual bool HasAddresses() const = 0;
    AddrFamily Family() const { return range6 ? AddrFamily::V6 : AddrFamily::V4; }
    bool HasAddressesIn(AddrFamily f) const { return Family() == f && HasAddresses(); }
    // The item's range in its family (a user's: its one address).
    NetRange Range() const
    {
        return range6 ? *range6 : NetRange{NetAddress::FromV4(RangeStart()), NetAddress::FromV4(RangeEnd())};
    }
    // The text of the item's address or range as lists and messages show it.
    std::string AddressShown() const;
    // The address index key of a fixed-address user: its address text.
    std::string IndexKey() const { return range6 ? range6->first.ToString() : AddressText(); }
    bool IsGroupLike() const { return GetType() != kItemUser; }

    CPortSet auditSet;
    CPortSet protocolSet;
    int32_t parentSlot = kNoSlot;
    int32_t itemSlot = kNoSlot;
    int32_t sortPosition = 0;
    int32_t linked = 1;
    int32_t enabled = 1;
    int32_t disabledAncestors = 0;
    uint8_t data[kDataSize] = {};
    int32_t depth = 0;
    uint32_t resolvedAddress = 0xFFFFFFFFu;
    bool busy = false;
    // The IPv6 range of a group, or a user's fixed IPv6 address (first ==
    // last); such an item has no IPv4 address (its data block says none).
    std::optional<NetRange> range6;
    // An edit handed IPv6 text that does not parse: the checks refuse it.
    bool range6Wrong = false;

protected:
    explicit CItem(const char* className) : m_className(className) {}
    void CopyBase(const CItem& o);

private:
    const char* m_className;
};

class CGroupItem : public CItem {
public:
    static constexpr size_t kFinalText = 18;
    CGroupItem() : CItem("CGroupItem") {}
    int GetType() const override { return kItemGroup; }
    int CopyFrom(const CItem& other) override;
    bool HasAddresses() const override { return RangeSet() || range6.has_value(); }
    // The IPv4 range is set.
    bool RangeSet() const { return (data[0] & 1) != 0; }
    bool RangeSetIn(AddrFamily f) const { return f == AddrFamily::V4 ? RangeSet() : range6.has_value(); }
    std::string FinalText() const { return detail::FieldText(data + kFinalText, 17); }
    void SetEditData(const GroupEditData& d);
    GroupEditData GetEditData() const;

protected:
    explicit CGroupItem(const char* className) : CItem(className) {}
};

class CCorporateItem final : public CGroupItem {
public:
    CCorporateItem() : CGroupItem("CCorporateItem") {}
    int GetType() const override { return kItemCorporate; }
};

class CUserItem final : public CItem {
public:
    static constexpr size_t kComputer = 18, kComputerWidth = 257;
    static constexpr size_t kLogin = 275, kLoginWidth = 257;
    explicit CUserItem(MailboxRegistry* registry = nullptr);
    int GetType() const override { return kItemUser; }
    int CopyFrom(const CItem& other) override;
    bool HasAddresses() const override { return !Dynamic(); }
    bool Dynamic() const { return (data[0] & 2) != 0; }
    std::string ComputerName() const { return detail::FieldText(data + kComputer, kComputerWidth); }
    std::string LoginId() const { return detail::FieldText(data + kLogin, kLoginWidth); }
    void SetEditData(const UserEditData& d);
    UserEditData GetEditData() const;
    CMailboxSettings& MailboxSettings() { return m_mailbox; }
    const CMailboxSettings& MailboxSettings() const { return m_mailbox; }
    uint32_t MailServiceFlag() const { return m_mailbox.ServiceFlag(); }

private:
    CMailboxSettings m_mailbox;
};

} // namespace vs
