#include "shell/CItemPropSheet.h"

#include "shell/pages/CMailSettingsPropPage.h"
#include "shell/pages/CPortSetPage.h"

namespace vs {

CItemPropSheet::CItemPropSheet(CItem& item, AccessDatabase& db, QWidget* parent)
    : CPropertySheet(tr("Profile"), parent)
{
    setObjectName(QStringLiteral("itemSheet"));
    AddPage(new CProtocolsPropPage(item.protocolSet, this), tr("Protocols"));
    AddPage(new CAuditPropPage(item.auditSet, this), tr("Audit"));
    if (item.GetType() == kItemUser)
        AddPage(new CMailSettingsPropPage(db, static_cast<CUserItem&>(item), this), tr("Mailbox"));
}

} // namespace vs
