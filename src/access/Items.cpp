#include "access/Items.h"

#include "access/MailboxRegistry.h"

#include <cstdio>

namespace vs {

uint16_t PortsToProtocolMask(uint32_t ports)
{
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
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            n = n * 10 + uint32_t(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255)
            return false;
        value = value << 8 | n;
    }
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
        keep.m_registry = m_registry;
        for (int i = 0; i < kExternalCount; ++i)
            if (m_data.ext[i].InUse() && m_registry->IsRegistered(&m_data.ext[i]))
                m_registry->Reregister(&keep.m_data.ext[i], m_owner);
    }
    UnregisterAll();
    Data d{};
    std::memcpy(d.head, rec.bytes, sizeof d.head);
    int n = 0;
    for (int i = 0; i < kExternalCount; ++i) {
        ExternalMailbox e = rec.External(i);
        if (e.InUse())
            d.ext[n++] = e;
    }
    m_data = d;
    if (m_registry)
        for (int i = 0; i < n; ++i)
            m_registry->Register(&m_data.ext[i], m_owner);
}

bool CMailboxSettings::SetLoaded(const MailboxSettingsRecord& rec)
{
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
    auditSet.CopyFrom(o.auditSet);
    protocolSet.CopyFrom(o.protocolSet);
    enabled = o.enabled;
    linked = o.linked;
    disabledAncestors = o.disabledAncestors;
    std::memcpy(data, o.data, kDataSize);
}

int CItem::CopyFrom(const CItem& other)
{
    CopyBase(other);
    return 0;
}

int CGroupItem::CopyFrom(const CItem& other)
{
    if (!other.IsGroupLike())
        return -230;
    CopyBase(other); // the name lives in the data block
    return 0;
}

void CGroupItem::SetEditData(const GroupEditData& d)
{
    enabled = d.enabled ? 1 : 0;
    SetName(d.name);
    if (d.rangeSet) {
        uint32_t a = 0xFFFFFFFFu, b = 0xFFFFFFFFu;
        ParseItemAddress(d.first, &a);
        ParseItemAddress(d.last, &b);
        data[0] |= 1;
        detail::SetFieldText(data + kAddressText, 17, d.first, 16);
        detail::SetFieldText(data + kFinalText, 17, d.last, 16);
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
    m_mailbox.CopyFrom(static_cast<const CUserItem&>(other).m_mailbox);
    return 0;
}

void CUserItem::SetEditData(const UserEditData& d)
{
    enabled = d.enabled ? 1 : 0;
    detail::SetFieldText(data + kComputer, kComputerWidth, d.computer, kComputerWidth - 1);
    detail::SetFieldText(data + kLogin, kLoginWidth, d.login, kLoginWidth - 1);
    SetName(d.name);
    if (d.dynamic) {
        if (!Dynamic())
            SetRange(0xFFFFFFFFu, 0xFFFFFFFFu);
        data[0] |= 2;
        SetAddressText(FormatItemAddress(RangeStart()));
    } else {
        data[0] &= uint8_t(~2);
        SetAddressText(d.address);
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
    d.address = AddressText();
    d.computer = ComputerName();
    d.login = LoginId();
    d.name = NameText();
    d.addr = RangeStart();
    return d;
}

} // namespace vs
