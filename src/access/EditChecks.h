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
// A name of blanks only counts as none. The range fields take two IPv4 or
// two IPv6 addresses, or a prefix ("10.0.0.0/8", "2001:db8:1::/64") in the
// first field.
int CheckGroupDialog(const GroupEditData& d);
// 0 or -241, -243, -242, -244, -121 (an IPv6 address that does not read;
// an IPv4 text is the database's to check); message AccessMessage(code, true).
int CheckUserDialog(const UserEditData& d, const std::string& computerAtOpening, AccessDatabase& db);
// What is wrong with a range or address text of the forms beyond two dotted
// quads (a prefix, IPv6), to follow the dialog's message; "" when there is
// nothing to add.
std::string GroupRangeProblem(const GroupEditData& d);
std::string UserAddressProblem(const UserEditData& d);
// Why one address or prefix text does not read; "" when it does.
std::string AddressTextProblem(const std::string& text);

// The Mailbox page when "Use MailBox service" is checked: "" or the first
// message. An empty password is refused: it would never log in.
std::string CheckMailboxPage(const std::string& name, const std::string& password, const std::string& again,
                             const std::string& nameAtOpening, AccessDatabase& db);

// The external mailbox dialog: every failing check's message, in order (the
// checks go on after a failure). key receives the account key.
std::vector<std::string> CheckExternMailboxDialog(const std::string& server, const std::string& login,
                                                  const std::string& password, const std::string& again, std::string* key);

} // namespace vs
