#pragma once
// The item settings sheet "Profile": "Protocols" and "Audit" for every item,
// "Mailbox" for a user. It edits the item it is given, which is always an
// edit dialog's temporary item: nothing reaches the tree before that
// dialog's own OK.
#include "shell/CPropertySheet.h"

namespace vs {

class AccessDatabase;
class CItem;

class CItemPropSheet : public CPropertySheet {
    Q_OBJECT
public:
    CItemPropSheet(CItem& item, AccessDatabase& db, QWidget* parent = nullptr);

private:
    void FitPage(int index);
};

} // namespace vs
