#pragma once
// The edit dialogs' own checks, before the database's: the group and user
// dialogs, the Mailbox page and the external mailbox dialog. Plain functions
// so the Qt dialogs and the command line share them.
#include "access/Items.h"

#include <string>
#include <vector>

namespace vs {

class AccessDatabase;

// A CR, LF or other control byte: it would split a protocol line sent to a
// peer (USER, PASS) or a line of a listing.
bool HasControlChar(const std::string& s);
// "Control characters are not allowed in the <field> !"
std::string ControlCharMessage(const std::string& field);
// One text field of the item dialogs: "" or the length or control-byte message.
std::string CheckItemText(const std::string& text, const std::string& field);
// Every text field of a dialog, in field order; "" when all pass. Checked
// before the codes below.
std::string CheckGroupTexts(const GroupEditData& d);
std::string CheckUserTexts(const UserEditData& d);

// 0 or the dialog's code (-243, -121, -125); the message is AccessMessage(code, false).
// A name of blanks only counts as none.
int CheckGroupDialog(const GroupEditData& d);
// 0 or -241, -243, -242, -244 (message AccessMessage(code, true)).
int CheckUserDialog(const UserEditData& d, const std::string& computerAtOpening, AccessDatabase& db);

// The Mailbox page when "Use MailBox service" is checked: "" or the first
// message. An empty password is refused: it would never log in.
std::string CheckMailboxPage(const std::string& name, const std::string& password, const std::string& again,
                             const std::string& nameAtOpening, AccessDatabase& db);

// The external mailbox dialog: every failing check's message, in order (the
// checks go on after a failure). key receives the account key.
std::vector<std::string> CheckExternMailboxDialog(const std::string& server, const std::string& login,
                                                  const std::string& password, const std::string& again, std::string* key);

} // namespace vs
