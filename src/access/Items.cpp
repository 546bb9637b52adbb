/*
 * Keeps the items' raw data blocks, their IPv6 ranges and their mailbox registrations in step
 * while dialogs, copies and the database file change them. SetEditData turns dialog text into both
 * a text field and a numeric range, and GetEditData turns them back. An IPv6 address goes to
 * range6 and the IPv4 fields are then blanked, so an item has one family at a time. Mailbox
 * settings hand the registry pointers into their own storage, so entries must be unregistered
 * before that storage is overwritten or freed.
 */
#include "access/Items.h"

#include "access/MailboxRegistry.h"

#include <cstdio>

namespace vs {

uint16_t PortsToProtocolMask(uint32_t ports)
{
    // Indexed by the position of the item port bit. Ports 0x5 (bits 0 and 2) give 0x1 | 0x40 =
    // 0x41; bits from 12 up are ignored.
    static const uint16_t kEngineBit[12] = {0x1, 0x8, 0x40, 0x4, 0x10, 0x2, 0x80, 0x20, 0x100, 0x1000, 0x400, 0x800};
    uint16_t mask = 0;
    for (int i = 0; i < 12; ++i)
        if (ports & (1u << i))
            mask |= kEngineBit[i];
    return mask;
}

bool ParseItemAddress(const std::string& text, uint32_t* addr)
{
    uint32_t value = 0;
    size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
        size_t digits = 0;
        uint32_t n = 0;
        // A fourth digit is read only so that the check below can refuse it; stopping there also
        // keeps n at 9999 or less, so it cannot overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            n = n * 10 + uint32_t(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255)
            return false;
        value = value << 8 | n;
    }
    // Trailing text is refused before addr is written. On failure addr keeps the caller's value,
    // and the SetEditData methods rely on that for their preset.
    if (i != text.size())
        return false;
    *addr = value;
    return true;
}

std::string FormatItemAddress(uint32_t addr)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", int(addr >> 24), int((addr >> 16) & 255), int((addr >> 8) & 255),
                  int(addr & 255));
    return buf;
}

std::optional<NetAddress> ParseClientText(const std::string& text)
{
    // The strict dotted form goes first. Text without a colon that fails it, such as "10.1", is
    // refused here and never reaches NetAddress::Parse.
    uint32_t v4 = 0;
    if (ParseItemAddress(text, &v4))
        return NetAddress::FromV4(v4);
    if (LooksIpv6(text))
        return NetAddress::Parse(text);
    return std::nullopt;
}

// --- CMailboxSettings ---

CMailboxSettings::CMailboxSettings(CUserItem* owner, MailboxRegistry* registry)
    : m_owner(owner)
    , m_registry(registry)
{
}

CMailboxSettings::~CMailboxSettings()
{
    UnregisterAll();
}

void CMailboxSettings::UnregisterAll()
{
    if (!m_registry)
        return;
    for (auto& e : m_data.ext)
        m_registry->Unregister(&e);
}

MailboxSettingsRecord CMailboxSettings::Get() const
{
    MailboxSettingsRecord rec;
    std::memcpy(rec.bytes, &m_data, sizeof m_data);
    return rec;
}

int CMailboxSettings::InUseCount() const
{
    int n = 0;
    for (const auto& e : m_data.ext)
        n += e.InUse() ? 1 : 0;
    return n;
}

void CMailboxSettings::Set(const MailboxSettingsRecord& rec)
{
    // The old entries stay registered until the new ones are: an account
    // listed only here keeps its slot and mailbox id (and so its mail).
    CMailboxSettings keep(m_owner, nullptr);
    if (m_registry) {
        keep.m_data = m_data;
        // With the registry set, keep's destructor drops these temporary registrations when Set
        // returns, which is after the new entries are registered.
        keep.m_registry = m_registry;
        for (int i = 0; i < kExternalCount; ++i)
            if (m_data.ext[i].InUse() && m_registry->IsRegistered(&m_data.ext[i]))
                m_registry->Reregister(&keep.m_data.ext[i], m_owner);
    }
    UnregisterAll();
    Data d{};
    std::memcpy(d.head, rec.bytes, sizeof d.head);
    // Entries in use at 0, 3 and 7 move to 0, 1 and 2; the rest stay zeroed from the
    // initialisation of d.
    int n = 0;
    for (int i = 0; i < kExternalCount; ++i) {
        ExternalMailbox e = rec.External(i);
        if (e.InUse())
            d.ext[n++] = e;
    }
    // The copy comes before registration because the registry must get addresses inside m_data,
    // not inside the local d.
    m_data = d;
    if (m_registry)
        for (int i = 0; i < n; ++i)
            m_registry->Register(&m_data.ext[i], m_owner);
}

bool CMailboxSettings::SetLoaded(const MailboxSettingsRecord& rec)
{
    // Unlike Set, this keeps every entry at its index and does not pack. A failing entry does not
    // stop the loop: the data stays loaded and the others are still registered. Without a
    // registry, one entry in use is enough for false.
    UnregisterAll();
    std::memcpy(&m_data, rec.bytes, sizeof m_data);
    bool ok = true;
    for (auto& e : m_data.ext) {
        if (!e.InUse())
            continue;
        if (!m_registry || m_registry->Reregister(&e, m_owner) != 0)
            ok = false;
    }
    return ok;
}

// --- CItem ---

void CItem::CopyBase(const CItem& o)
{
    // The slots, sort position, depth, resolved address and busy flag are left alone, so copying
    // an edited scratch item back does not change the target's place in the tree.
    auditSet.CopyFrom(o.auditSet);
    protocolSet.CopyFrom(o.protocolSet);
    enabled = o.enabled;
    linked = o.linked;
    disabledAncestors = o.disabledAncestors;
    std::memcpy(data, o.data, kDataSize);
    range6 = o.range6;
    range6Wrong = o.range6Wrong;
}

std::string CItem::AddressShown() const
{
    if (range6)
        return GetType() == kItemUser ? range6->first.ToString() : FormatRange(*range6);
    if (GetType() == kItemUser)
        return AddressText();
    // Every type other than a user derives from CGroupItem, so the cast holds for the corporate
    // item too.
    const auto* g = static_cast<const CGroupItem*>(this);
    return g->RangeSet() ? g->AddressText() + "-" + g->FinalText() : std::string();
}

int CItem::CopyFrom(const CItem& other)
{
    CopyBase(other);
    return 0;
}

int CGroupItem::CopyFrom(const CItem& other)
{
    // Refused before anything is changed. A group and the corporate item may be copied to each
    // other.
    if (!other.IsGroupLike())
        return -230;
    CopyBase(other); // the name lives in the data block
    return 0;
}

namespace {

// The group dialog's two texts as one range of either family: a prefix in
// the first field stands for the whole range (the final field is not read),
// IPv6 texts are parsed here. Nothing for two plain IPv4 texts, which keep
// their own path; wrong is set for texts meant as a range that do not parse.
std::optional<NetRange> RangeFromTexts(const std::string& first, const std::string& last, bool* wrong)
{
    *wrong = false;
    if (first.find('/') != std::string::npos) {
        auto r = ParseRange(first);
        *wrong = !r;
        return r;
    }
    if (!LooksIpv6(first) && !LooksIpv6(last))
        return std::nullopt;
    auto a = NetAddress::Parse(first), b = NetAddress::Parse(last);
    if (!a || !b || FamilyOf(*a) != FamilyOf(*b)) {
        *wrong = true;
        return std::nullopt;
    }
    return NetRange{*a, *b}; // the order is the checks' to refuse
}

} // namespace

void CGroupItem::SetEditData(const GroupEditData& d)
{
    enabled = d.enabled ? 1 : 0;
    SetName(d.name);
    range6.reset();
    range6Wrong = false;
    std::string first = d.first, last = d.last;
    if (d.rangeSet) {
        bool wrong = false;
        std::optional<NetRange> r = RangeFromTexts(d.first, d.last, &wrong);
        if (r && FamilyOf(*r) == AddrFamily::V6) {
            range6 = r;
            // With the IPv4 flag off RangeSet() is false, and HasAddresses() then rests on range6
            // alone.
            data[0] &= uint8_t(~1);
            detail::SetFieldText(data + kAddressText, 17, "", 16);
            detail::SetFieldText(data + kFinalText, 17, "", 16);
            SetRange(0, 0);
            return;
        }
        if (r) {
            first = FormatItemAddress(r->first.V4());
            last = FormatItemAddress(r->last.V4());
        } else if (wrong && (LooksIpv6(d.first) || LooksIpv6(d.last))) {
            // Too long for the IPv4 fields: the flag carries the refusal.
            range6Wrong = true;
            first = last = "";
        }
    }
    if (d.rangeSet) {
        uint32_t a = 0xFFFFFFFFu, b = 0xFFFFFFFFu;
        ParseItemAddress(first, &a);
        ParseItemAddress(last, &b);
        data[0] |= 1;
        detail::SetFieldText(data + kAddressText, 17, first, 16);
        detail::SetFieldText(data + kFinalText, 17, last, 16);
        SetRange(a, b);
    } else {
        data[0] &= uint8_t(~1);
        detail::SetFieldText(data + kAddressText, 17, "", 16);
        detail::SetFieldText(data + kFinalText, 17, d.last, 16);
        SetRange(0, 0);
    }
}

GroupEditData CGroupItem::GetEditData() const
{
    GroupEditData d;
    d.enabled = enabled != 0;
    d.name = NameText();
    d.rangeSet = RangeSet();
    d.first = AddressText();
    d.last = FinalText();
    if (range6) {
        d.rangeSet = true;
        std::string text = FormatRange(*range6);
        // A range that FormatRange writes as a prefix goes back whole in first with last empty,
        // the form RangeFromTexts reads. Other ranges fill both fields.
        if (text.find('/') != std::string::npos) {
            d.first = text;
            d.last.clear();
        } else {
            d.first = range6->first.ToString();
            d.last = range6->last.ToString();
        }
    }
    return d;
}

// --- CUserItem ---

CUserItem::CUserItem(MailboxRegistry* registry)
    : CItem("CUserItem")
    , m_mailbox(this, registry)
{
    SetRange(0xFFFFFFFFu, 0xFFFFFFFFu);
}

int CUserItem::CopyFrom(const CItem& other)
{
    if (other.GetType() != kItemUser)
        return -230;
    CopyBase(other);
    // This goes through Set, so the copied accounts are registered for this user and the other
    // item keeps its own registrations.
    m_mailbox.CopyFrom(static_cast<const CUserItem&>(other).m_mailbox);
    return 0;
}

void CUserItem::SetEditData(const UserEditData& d)
{
    enabled = d.enabled ? 1 : 0;
    detail::SetFieldText(data + kComputer, kComputerWidth, d.computer, kComputerWidth - 1);
    detail::SetFieldText(data + kLogin, kLoginWidth, d.login, kLoginWidth - 1);
    SetName(d.name);
    range6.reset();
    range6Wrong = false;
    if (d.dynamic) {
        // A user who is already dynamic keeps the current address through an edit; only a switch
        // from fixed to dynamic resets it. The text is then rewritten from the number.
        if (!Dynamic())
            SetRange(0xFFFFFFFFu, 0xFFFFFFFFu);
        data[0] |= 2;
        SetAddressText(FormatItemAddress(RangeStart()));
    } else if (LooksIpv6(d.address)) {
        data[0] &= uint8_t(~2);
        auto a = NetAddress::Parse(d.address);
        if (a && a->IsV4()) { // ::ffff:a.b.c.d is that IPv4 address
            SetAddressText(FormatItemAddress(a->V4()));
            SetRange(a->V4(), a->V4());
            return;
        }
        if (a)
            range6 = NetRange{*a, *a};
        else
            range6Wrong = true;
        // Both outcomes blank the IPv4 side. For text that did not parse, range6Wrong is then the
        // only trace left, and GetEditData returns an empty address.
        SetAddressText("");
        SetRange(0xFFFFFFFFu, 0xFFFFFFFFu);
    } else {
        data[0] &= uint8_t(~2);
        SetAddressText(d.address);
        // The text is stored even when it does not parse, and the range is then all ones. A valid
        // address is both start and end of its range.
        uint32_t a = 0xFFFFFFFFu;
        if (!ParseItemAddress(d.address, &a))
            a = 0xFFFFFFFFu;
        SetRange(a, a);
    }
}

UserEditData CUserItem::GetEditData() const
{
    UserEditData d;
    d.enabled = enabled != 0;
    d.dynamic = Dynamic();
    d.address = range6 ? range6->first.ToString() : AddressText();
    d.computer = ComputerName();
    d.login = LoginId();
    d.name = NameText();
    // For an IPv6 user this is all ones, so the address has to be taken from the text field.
    d.addr = RangeStart();
    return d;
}

} // namespace vs
