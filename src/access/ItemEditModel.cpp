/*
 * Holds the state and rules behind the item, port and mailbox dialogs, apart from any widgets.
 * ItemDialogModel edits a temporary item and gives it to the database only once Ok has passed the
 * checks. MailboxPageModel works on its own copy of the mailbox settings, and Apply writes that
 * copy to the item it was given. ExternMailboxModel edits one external account and leaves the
 * working settings unchanged, so its caller has to store the accepted record. Password fields
 * start empty, an empty pair means "unchanged", and records and strings that held passwords are
 * overwritten after use.
 */
#include "access/ItemEditModel.h"

#include "access/MailboxRegistry.h"

#include <algorithm>
#include <cctype>

namespace vs {

void WipeSecret(std::string& s)
{
    // Writes through a volatile pointer may not be dropped by the compiler, as plain writes just
    // before clear() could be. clear() alone would leave most of the characters in memory.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

namespace {

// The same overwriting for whole records, which carry passwords in their bytes; call it once the
// record has been read for the last time.
void WipeBytes(void* data, size_t n)
{
    volatile unsigned char* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < n; ++i)
        p[i] = 0;
}

std::string Lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which bytes above 0x7F become where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool HasSpace(const std::string& s)
{
    return s.find(' ') != std::string::npos;
}

} // namespace

std::string LengthMessage(const std::string& text, size_t limit)
{
    // Counts bytes, not letters, so an accented letter in UTF-8 uses up two; a text exactly at the
    // limit passes.
    if (text.size() <= limit)
        return {};
    return "Please enter no more than " + std::to_string(limit) + " characters.";
}

// --- edit dialogs ---

ItemDialogModel::ItemDialogModel(AccessDatabase& db, EditMode mode, bool user)
    : m_db(db)
    , m_mode(mode)
    , m_user(user)
    , m_selected(db.CurrentItem())
    , m_node(db.CurrentNode())
{
    // Each early return leaves m_temp null, and Ok then does nothing. This happens with no
    // selection, when the selected item is of the other kind in modify mode, or when a user is
    // selected as the parent of a new item.
    if (!m_selected)
        return;
    if (mode == EditMode::Modify) {
        if ((m_selected->GetType() == kItemUser) != user)
            return;
        m_temp = db.CopyOf(*m_selected);
        m_enableEditable = m_selected->disabledAncestors == 0;
    } else {
        if (m_selected->GetType() == kItemUser)
            return;
        if (user)
            m_temp = db.NewUser();
        else
            m_temp = AccessDatabase::NewGroup();
        {
            // The selected item belongs to the live tree, so its sets and active state are read
            // together under the database lock. The new item starts with the port sets of its
            // parent.
            std::lock_guard lock(db.Lock());
            m_temp->CopySetsFrom(*m_selected);
            m_enableEditable = m_selected->IsActive();
        }
        if (!m_enableEditable)
            m_temp->AdjustDisabledAncestors(true);
    }
    if (user) {
        // The constructor parameter "user" hides the member of the same name, so this-> is needed
        // to reach the edit data.
        this->user = static_cast<CUserItem&>(*m_temp).GetEditData();
        if (this->user.dynamic)
            this->user.address.clear();
        m_computerAtOpening = this->user.computer;
    } else {
        group = static_cast<CGroupItem&>(*m_temp).GetEditData();
        if (!group.rangeSet) {
            group.first.clear();
            group.last.clear();
        }
    }
}

ItemDialogModel::~ItemDialogModel() = default;

std::string ItemDialogModel::Title() const
{
    if (m_user)
        return "User";
    // Only modifying the corporate item gives "Corporate"; a group inserted beneath it is still
    // titled "Group".
    return m_mode == EditMode::Modify && m_selected && m_selected->GetType() == kItemCorporate ? "Corporate" : "Group";
}

std::string ItemDialogModel::Ok()
{
    m_code = 0;
    // After a successful save another call does nothing, so a second press of OK cannot insert the
    // item twice.
    if (!m_temp || m_done)
        return {};
    if (m_user) {
        if (std::string m = CheckUserTexts(user); !m.empty()) {
            m_code = kErrWrongAddress; // any non-zero: the dialog stays
            return m;
        }
        if (user.dynamic)
            user.address.clear();
        // The form reaches the temporary item only when this returns 0, so a refused entry leaves
        // that item as it was.
        m_code = CheckUserDialog(user, m_computerAtOpening, m_db);
        if (!m_code)
            static_cast<CUserItem&>(*m_temp).SetEditData(user);
    } else {
        if (std::string m = CheckGroupTexts(group); !m.empty()) {
            m_code = kErrNoName;
            return m;
        }
        if (!group.rangeSet) {
            group.first.clear();
            group.last.clear();
        }
        m_code = CheckGroupDialog(group);
        if (!m_code)
            static_cast<CGroupItem&>(*m_temp).SetEditData(group);
    }
    if (m_code) {
        std::string why = m_user ? UserAddressProblem(user) : GroupRangeProblem(group);
        return AccessMessage(m_code, m_user) + (why.empty() ? "" : "\n" + why);
    }

    // Goes back to the node that was current at opening, so the edit lands there even if the
    // selection has moved since.
    m_db.SetCurrentNode(m_node);
    if (m_mode == EditMode::Insert) {
        // The address is noted before the call because InsertItem receives the owning pointer
        // itself and may take the item out of it.
        CItem* raw = m_temp.get();
        m_code = m_db.InsertItem(m_temp);
        if (!m_code)
            m_inserted = raw;
    } else {
        m_code = m_db.Modify(*m_temp);
    }
    if (m_code)
        return AccessMessage(m_code, m_user);
    m_done = true;
    if (m_mode == EditMode::Modify)
        m_temp.reset();
    return {};
}

// --- port pages ---

const PortBox kPortBoxes[kPortBoxCount] = {
    {kPortHttp, "HTTP port", 0, 1},     {kPortFtp, "FTP port", 0, 4},     {kPortGopher, "GOPHER port", 1, 2},
    {kPortPop3, "POP3 port", 0, 3},     {kPortSmtp, "SMTP port", 0, 5},   {kPortTelnet, "TELNET port", 0, 2},
    {kPortSocks, "SOCKS port", 1, 3},   {kPortNntp, "NNTP port", 1, 1},   {kPortDns, "DNS port", 1, 4},
    {kPortGeneric, "GENERIC port", 1, 5}, {kPortIrc, "IRC port", 1, 6}, {kPortRealAudio, "REAL AUDIO port", 0, 6},
};

PortPageTexts PortPageCaptions(bool audit)
{
    return audit ? PortPageTexts{"Disable audit", "Enable audit "} : PortPageTexts{"Disable protocols", "Enable protocols"};
}

void PortPageModel::Load(const CPortSet& set)
{
    int32_t en = 0;
    set.Get(ports, en);
    enabled = en != 0;
}

void PortPageModel::Save(CPortSet& set) const
{
    // The mask keeps bits outside the known ports from being stored. Load treats every non-zero
    // enable value as on, so a stored 5 comes back as 1.
    set.Set(ports & kAllPorts, enabled ? 1 : 0);
}

// --- mailbox page ---

MailboxPageModel::MailboxPageModel(AccessDatabase& db, CUserItem& item)
    : m_db(db)
    , m_item(item)
    , m_working(&item, &db.Registry())
{
    // Edits go to this copy, so leaving the page without Apply does not change the item's
    // settings.
    m_working.CopyFrom(item.MailboxSettings());
    MailboxSettingsRecord rec = m_working.Get();
    service = rec.ServiceFlag() != 0;
    name = rec.Name();
    m_nameAtOpening = name;
    WipeBytes(&rec, sizeof rec);
}

std::vector<std::pair<std::string, std::string>> MailboxPageModel::Rows() const
{
    std::vector<std::pair<std::string, std::string>> rows;
    // Remove uses a row number directly as a record index, which holds only while used records sit
    // at the front without gaps. Remove closes the gap it makes, and a new account belongs in the
    // slot FreeRecord returns.
    for (int i = 0; i < CMailboxSettings::kExternalCount; ++i)
        if (m_working.External(i).InUse())
            rows.emplace_back(m_working.External(i).Login(), m_working.External(i).Server());
    return rows;
}

int MailboxPageModel::FreeRecord() const
{
    for (int i = 0; i < CMailboxSettings::kExternalCount; ++i)
        if (!m_working.External(i).InUse())
            return i;
    return -1;
}

void MailboxPageModel::StoreRecord(int index, const ExternalMailbox& rec)
{
    // An index out of range is ignored, including the -1 that FreeRecord returns when all slots
    // are taken.
    if (index < 0 || index >= CMailboxSettings::kExternalCount)
        return;
    MailboxSettingsRecord r = m_working.Get();
    r.SetExternal(index, rec);
    m_working.Set(r);
    WipeBytes(&r, sizeof r);
}

bool MailboxPageModel::Remove(int row, Notifier& notifier)
{
    if (row < 0 || row >= CMailboxSettings::kExternalCount || !m_working.External(row).InUse())
        return false;
    // Stored item, the dialog's copy and this working copy: nobody else lists it.
    if (m_db.Registry().RegistrationCount(&m_working.External(row)) == 3 &&
        notifier.Show({"Deleting this MailBox it will be deleted the actually mail you have downloaded but you "
                       "haven't yet read\nContinue aniway ?",
                       MsgKind::Question, MsgButtons::YesNo, MsgAnswer::No}) != MsgAnswer::Yes)
        return false;
    MailboxSettingsRecord r = m_working.Get();
    // Moves the later records down one place: A, B, C without row 1 becomes A, C. The last slot is
    // then blanked, or a full list would hold its final account twice.
    for (int i = row; i + 1 < MailboxSettingsRecord::kExternalCount; ++i)
        r.SetExternal(i, r.External(i + 1));
    r.SetExternal(MailboxSettingsRecord::kExternalCount - 1, ExternalMailbox{});
    m_working.Set(r);
    WipeBytes(&r, sizeof r);
    return true;
}

// Returns the first message or "", and sets field to 0 for the name, 1 for the passwords or -1
// when nothing failed.
std::string MailboxPageModel::Check(int* field)
{
    if (field)
        *field = -1;
    if (!service) {
        // Applied even so: a control byte must not reach the file or a listing.
        if (HasControlChar(name) || HasControlChar(password) || HasControlChar(again)) {
            if (field)
                *field = HasControlChar(name) ? 0 : 1;
            return ControlCharMessage(HasControlChar(name) ? "Internal MailBox" : "Password");
        }
        return {};
    }
    std::string msg;
    if (password.empty() && again.empty()) {
        // An unchanged empty pair keeps the stored password: that one is checked.
        MailboxSettingsRecord r = m_working.Get();
        std::string stored = r.Password();
        WipeBytes(&r, sizeof r);
        msg = CheckMailboxPage(name, stored, stored, m_nameAtOpening, m_db);
        WipeSecret(stored);
    } else {
        msg = CheckMailboxPage(name, password, again, m_nameAtOpening, m_db);
    }
    // A name already in use shows only in the message, which then begins with "Internal"; the
    // other name faults are tested directly. Whatever remains concerns the passwords.
    if (field && !msg.empty())
        *field = name.empty() || HasSpace(name) || HasControlChar(name) || msg.rfind("Internal", 0) == 0 ? 0 : 1;
    return msg;
}

// Tests nothing itself, so Check must have returned "" first. The working copy and the item
// receive the same record.
void MailboxPageModel::Apply()
{
    MailboxSettingsRecord rec = m_working.Get();
    rec.SetServiceFlag(service ? 1 : 0);
    rec.SetName(name);
    if (!password.empty() || !again.empty())
        rec.SetPassword(password);
    bool anyExternal = false;
    for (int i = 0; i < MailboxSettingsRecord::kExternalCount; ++i)
        anyExternal = anyExternal || rec.External(i).InUse();
    // With no external account in use the service is switched off whatever the box says, and the
    // flag is read back so that the page shows what was stored.
    if (!anyExternal)
        rec.SetServiceFlag(0);
    service = rec.ServiceFlag() != 0;
    m_working.Set(rec);
    m_item.MailboxSettings().Set(rec);
    WipeBytes(&rec, sizeof rec);
    WipeSecret(password);
    WipeSecret(again);
}

// --- external mailbox dialog ---

std::string DuplicateMailboxMessage(const MailboxSettingsRecord& rec, const std::string& key, int skipIndex)
{
    // A skipIndex of -1 matches no slot, so a new account is compared with every used one; an
    // edited account skips its own slot.
    for (int i = 0; i < MailboxSettingsRecord::kExternalCount; ++i) {
        if (i == skipIndex)
            continue;
        ExternalMailbox e = rec.External(i);
        if (e.InUse() && e.AccountKey() == key)
            return "This MailBox is already present in the list !";
    }
    return {};
}

ExternMailboxModel::ExternMailboxModel(AccessDatabase& db, const CMailboxSettings& working, int index)
    : m_db(db)
    , m_working(working)
    , m_index(index)
{
    if (index >= 0 && index < CMailboxSettings::kExternalCount)
        m_record = working.External(index);
    else
        m_index = -1;
    server = m_record.Server();
    login = m_record.Login();
}

bool ExternMailboxModel::Ok(Notifier& notifier, int* field)
{
    if (field)
        *field = -1;
    // Lower case comes before the key is built, so "Mail.Example" and "mail.example" count as the
    // same account.
    server = Lower(server);
    login = Lower(login);
    bool keepPassword = password.empty() && again.empty();
    std::string oldKey = m_record.AccountKey();
    std::string key;
    std::vector<std::string> msgs = CheckExternMailboxDialog(server, login, password, again, &key);
    // The focus ends on the last failing field.
    if (field) {
        std::string probe;
        if (HasSpace(server) || HasControlChar(server) || !BuildAccountKey(server, login, &probe))
            *field = 0;
        if (login.empty() || HasSpace(login) || HasControlChar(login))
            *field = 1;
        if (HasSpace(password) || HasControlChar(password) || password != again)
            *field = 2;
    }
    m_record.SetServer(server);
    m_record.SetLogin(login);
    if (!keepPassword)
        m_record.SetPassword(password);
    // The key is cut to 60 characters, and the duplicate test reads it back from the record, so
    // long keys are compared in the form that is stored.
    m_record.SetAccountKey(key.substr(0, 60));
    WipeSecret(password);
    WipeSecret(again);
    for (const std::string& m : msgs)
        notifier.Show(m, MsgKind::Info);
    if (!msgs.empty())
        return false;
    std::string dup = DuplicateMailboxMessage(m_working.Get(), m_record.AccountKey(), m_index);
    if (!dup.empty()) {
        // The question icon over a lone "OK", as the system has it.
        notifier.Show(MsgBox{dup, MsgKind::Question});
        return false;
    }
    // The index test must come first, as a new account has no slot to look up. Up to three
    // registrations means no other user shares the account, as in Remove; a change of password
    // alone keeps the key and asks nothing.
    if (m_index >= 0 && m_record.AccountKey() != oldKey &&
        m_db.Registry().RegistrationCount(&m_working.External(m_index)) <= 3 &&
        notifier.Show({"Renaming this MailBox it will be deleted the actually mail you have downloaded but you haven't "
                       "yet read\nContinue aniway ?",
                       MsgKind::Question, MsgButtons::YesNo, MsgAnswer::No}) != MsgAnswer::Yes)
        return false;
    return true;
}

} // namespace vs
