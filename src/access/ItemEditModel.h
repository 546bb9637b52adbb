#pragma once
// The data exchange and the checks of the item dialogs and pages, without
// widgets: the "Group"/"Corporate" and "User" edit dialogs on their temporary
// item, the "Protocols" and "Audit" pages on a port set, the "Mailbox" page
// on a working copy of the user's mailbox settings and the "Configure extern
// MailBox" dialog on one record. The Qt classes bind widgets to these; the
// admin command line uses the same checks, so both give the same messages.
//
// Passwords: the password fields start empty and an empty pair keeps the
// stored password; whatever a caller hands in is wiped once it is used.
//
// Engine (GUI) thread; the database takes its lock in each call.
#include "access/AccessDatabase.h"
#include "access/EditChecks.h"
#include "platform/Notifier.h"

#include <memory>
#include <string>
#include <vector>

namespace vs {

// Overwrites a secret's bytes before it is cleared.
void WipeSecret(std::string& s);

// "Please enter no more than N characters." when text is longer; "" otherwise.
std::string LengthMessage(const std::string& text, size_t limit);

// Field limits of the dialogs and pages.
constexpr size_t kItemNameLimit = 100;
// An address field takes IPv6 text and prefixes too
// ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128").
constexpr size_t kItemAddressLimit = 49;
constexpr size_t kMailFieldLimit = 60;

enum class EditMode { Insert = 1, Modify = 2 };

// One edit dialog: the mode, the selected item (the parent when inserting),
// the temporary item and the fields. Selected is the database's current item
// when the model is made.
class ItemDialogModel {
public:
    // user: the "User" dialog; otherwise "Group" (or "Corporate" on the root).
    ItemDialogModel(AccessDatabase& db, EditMode mode, bool user);
    ~ItemDialogModel();

    bool Valid() const { return m_temp != nullptr; }
    bool IsUser() const { return m_user; }
    EditMode Mode() const { return m_mode; }
    // "Group", "Corporate" or "User".
    std::string Title() const;
    // Whether "Enable Group"/"Enable User" may be changed.
    bool EnableEditable() const { return m_enableEditable; }
    // The item the "C&onfigure" sheet edits.
    CItem& Temp() { return *m_temp; }

    GroupEditData group;
    UserEditData user;
    const std::string& ComputerAtOpening() const { return m_computerAtOpening; }

    // "OK": the checks, then the fields into the temporary item and insert or
    // modify. "" when the dialog may end; otherwise the message to show (a
    // code without a message gives "" and Code() != 0: the dialog stays).
    std::string Ok();
    int Code() const { return m_code; }
    bool Done() const { return m_done; }
    // The tree node of the item once a successful OK has inserted it.
    CItem* Inserted() const { return m_inserted; }

private:
    AccessDatabase& m_db;
    EditMode m_mode;
    bool m_user;
    CItem* m_selected = nullptr;
    CTreeNode* m_node = nullptr;
    std::unique_ptr<CItem> m_temp;
    std::string m_computerAtOpening;
    bool m_enableEditable = true;
    bool m_done = false;
    int m_code = 0;
    CItem* m_inserted = nullptr;
};

// The twelve service boxes of the "Protocols" and "Audit" pages.
struct PortBox {
    uint32_t bit;
    const char* caption;
    int column; // 0 left, 1 right
    int row;    // 1..6
};
constexpr int kPortBoxCount = 12;
extern const PortBox kPortBoxes[kPortBoxCount];

struct PortPageTexts {
    const char* disable;
    const char* enable;
};
// "Disable protocols"/"Enable protocols", "Disable audit"/"Enable audit ".
PortPageTexts PortPageCaptions(bool audit);

// A page's state: read once from the set, written on every apply; a disabled
// set keeps its ports.
struct PortPageModel {
    uint32_t ports = 0;
    bool enabled = true;
    void Load(const CPortSet& set);
    void Save(CPortSet& set) const;
};

// The "Mailbox" page on a user item (the dialog's temporary item).
class MailboxPageModel {
public:
    MailboxPageModel(AccessDatabase& db, CUserItem& item);

    // Fields of the page (passwords start empty: see the header).
    bool service = false;
    std::string name;
    std::string password;
    std::string again;

    const std::string& NameAtOpening() const { return m_nameAtOpening; }
    const CMailboxSettings& Working() const { return m_working; }
    // Rows: login and server of the records in use, in record order.
    std::vector<std::pair<std::string, std::string>> Rows() const;
    // The first unused record, or -1 when all ten are in use.
    int FreeRecord() const;
    ExternalMailbox Record(int index) const { return m_working.Get().External(index); }
    void StoreRecord(int index, const ExternalMailbox& rec);
    // "&Remove": asks before dropping an account only this user lists; false
    // when the user said No or there is no such row.
    bool Remove(int row, Notifier& notifier);
    // The page's check; "" when it passes (always when the service is off).
    // field receives 0 (internal mailbox), 1 (password) or -1.
    std::string Check(int* field = nullptr);
    // The fields into the working copy, and the working copy into the item.
    // Wipes the password fields.
    void Apply();

private:
    AccessDatabase& m_db;
    CUserItem& m_item;
    CMailboxSettings m_working;
    std::string m_nameAtOpening;
};

// The "Configure extern MailBox" dialog on one record of a working copy.
class ExternMailboxModel {
public:
    // index: the record's place, -1 for a new record.
    ExternMailboxModel(AccessDatabase& db, const CMailboxSettings& working, int index);

    std::string server;
    std::string login;
    std::string password; // empty with again empty: keeps the stored one
    std::string again;

    // "OK": every failing check shows its message through notifier in turn;
    // then the duplicate and the rename question. True when the dialog ends;
    // Result() is then the edited record. field receives the field of the
    // last failing check (0 server, 1 login, 2 password) or -1.
    bool Ok(Notifier& notifier, int* field = nullptr);
    const ExternalMailbox& Result() const { return m_record; }

private:
    AccessDatabase& m_db;
    const CMailboxSettings& m_working;
    int m_index;
    ExternalMailbox m_record;
};

// "This MailBox is already present in the list !" when another record in use
// of rec (skipIndex skipped, -1 for none) has the account key; "" otherwise.
std::string DuplicateMailboxMessage(const MailboxSettingsRecord& rec, const std::string& key, int skipIndex);

} // namespace vs
