#pragma once
// The records the access database hands to the engine, the mail servers and
// the mail requesters, kept byte-exact because they are copied whole and
// stored in the database file: ClientRights (3420 bytes), the user's mailbox
// settings block (2648 bytes) and one external mailbox (252 bytes).
#include <cstdint>
#include <cstring>
#include <string>

namespace vs {

namespace detail {
inline std::string FieldText(const uint8_t* p, size_t width)
{
    size_t n = 0;
    while (n < width && p[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}
inline void SetFieldText(uint8_t* p, size_t width, const std::string& s, size_t maxChars)
{
    std::memset(p, 0, width);
    size_t n = s.size() < maxChars ? s.size() : maxChars;
    std::memcpy(p, s.data(), n);
}
inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void SetLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void SetLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
} // namespace detail

// One external POP3 mailbox (252 bytes). In use exactly when the login id is
// not empty. In a ClientRights record and from FirstExternalMailbox the slot
// field holds the mailbox id of its local mailbox instead of the slot.
struct ExternalMailboxRecord {
    static constexpr size_t kSize = 252;
    static constexpr size_t kServer = 0, kServerWidth = 61;
    static constexpr size_t kLogin = 61, kLoginWidth = 61;
    static constexpr size_t kPassword = 122, kPasswordWidth = 62;
    static constexpr size_t kSlot = 184;
    static constexpr size_t kAccountKey = 188, kAccountKeyWidth = 61;

    uint8_t bytes[kSize] = {};

    std::string Server() const { return detail::FieldText(bytes + kServer, kServerWidth); }
    std::string Login() const { return detail::FieldText(bytes + kLogin, kLoginWidth); }
    std::string Password() const { return detail::FieldText(bytes + kPassword, kPasswordWidth); }
    uint32_t Slot() const { return detail::Le32(bytes + kSlot); }
    std::string AccountKey() const { return detail::FieldText(bytes + kAccountKey, kAccountKeyWidth); }
    bool InUse() const { return bytes[kLogin] != 0; }

    void SetServer(const std::string& s) { detail::SetFieldText(bytes + kServer, kServerWidth, s, 60); }
    void SetLogin(const std::string& s) { detail::SetFieldText(bytes + kLogin, kLoginWidth, s, 60); }
    void SetPassword(const std::string& s) { detail::SetFieldText(bytes + kPassword, kPasswordWidth, s, 60); }
    void SetSlot(uint32_t v) { detail::SetLe32(bytes + kSlot, v); }
    void SetAccountKey(const std::string& s) { detail::SetFieldText(bytes + kAccountKey, kAccountKeyWidth, s, 60); }
};
static_assert(sizeof(ExternalMailboxRecord) == 252);

// A user's mailbox settings (2648 bytes).
struct MailboxSettingsRecord {
    static constexpr size_t kSize = 2648;
    static constexpr size_t kServiceFlag = 0;
    static constexpr size_t kName = 4, kNameWidth = 61;
    static constexpr size_t kPassword = 65, kPasswordWidth = 63;
    static constexpr size_t kExternal = 128;
    static constexpr int kExternalCount = 10;

    uint8_t bytes[kSize] = {};

    uint32_t ServiceFlag() const { return detail::Le32(bytes + kServiceFlag); }
    std::string Name() const { return detail::FieldText(bytes + kName, kNameWidth); }
    std::string Password() const { return detail::FieldText(bytes + kPassword, kPasswordWidth); }
    ExternalMailboxRecord External(int i) const
    {
        ExternalMailboxRecord r;
        std::memcpy(r.bytes, bytes + kExternal + size_t(i) * ExternalMailboxRecord::kSize, ExternalMailboxRecord::kSize);
        return r;
    }

    void SetServiceFlag(uint32_t v) { detail::SetLe32(bytes + kServiceFlag, v); }
    void SetName(const std::string& s) { detail::SetFieldText(bytes + kName, kNameWidth, s, 60); }
    void SetPassword(const std::string& s) { detail::SetFieldText(bytes + kPassword, kPasswordWidth, s, 60); }
    void SetExternal(int i, const ExternalMailboxRecord& r)
    {
        std::memcpy(bytes + kExternal + size_t(i) * ExternalMailboxRecord::kSize, r.bytes, ExternalMailboxRecord::kSize);
    }
};
static_assert(sizeof(MailboxSettingsRecord) == 2648);

// What a client lookup fills and each session copies (3420 bytes).
struct ClientRights {
    static constexpr size_t kSize = 3420;
    static constexpr size_t kDisplayName = 0, kDisplayNameWidth = 30;
    // Wide enough for any IPv6 text (45 characters); the bytes up to the
    // login id were unused.
    static constexpr size_t kAddressText = 255, kAddressTextWidth = 46;
    static constexpr size_t kLoginId = 510, kLoginIdWidth = 30;
    static constexpr size_t kAuditMask = 766;
    static constexpr size_t kAllowedMask = 768;
    static constexpr size_t kShowFlags = 770;
    static constexpr size_t kMailbox = 772;

    uint8_t bytes[kSize] = {};

    std::string DisplayName() const { return detail::FieldText(bytes + kDisplayName, kDisplayNameWidth); }
    std::string AddressText() const { return detail::FieldText(bytes + kAddressText, kAddressTextWidth); }
    std::string LoginId() const { return detail::FieldText(bytes + kLoginId, kLoginIdWidth); }
    uint16_t AuditMask() const { return detail::Le16(bytes + kAuditMask); }
    uint16_t AllowedMask() const { return detail::Le16(bytes + kAllowedMask); }
    uint16_t ShowFlags() const { return detail::Le16(bytes + kShowFlags); }
    MailboxSettingsRecord Mailbox() const
    {
        MailboxSettingsRecord m;
        std::memcpy(m.bytes, bytes + kMailbox, MailboxSettingsRecord::kSize);
        return m;
    }
    // The local-mail flag: the user's mailbox service is on.
    uint32_t LocalMail() const { return detail::Le32(bytes + kMailbox); }

    void SetDisplayName(const std::string& s) { detail::SetFieldText(bytes + kDisplayName, kDisplayNameWidth, s, 29); }
    void SetAddressText(const std::string& s)
    {
        detail::SetFieldText(bytes + kAddressText, kAddressTextWidth, s, kAddressTextWidth - 1);
    }
    void SetLoginId(const std::string& s) { detail::SetFieldText(bytes + kLoginId, kLoginIdWidth, s, 29); }
    void SetAuditMask(uint16_t v) { detail::SetLe16(bytes + kAuditMask, v); }
    void SetAllowedMask(uint16_t v) { detail::SetLe16(bytes + kAllowedMask, v); }
    void SetShowFlags(uint16_t v) { detail::SetLe16(bytes + kShowFlags, v); }
    void SetMailbox(const MailboxSettingsRecord& m) { std::memcpy(bytes + kMailbox, m.bytes, MailboxSettingsRecord::kSize); }
};
static_assert(sizeof(ClientRights) == 3420);

} // namespace vs
