#include "shell/CItemPropSheet.h"

#include "shell/pages/CMailSettingsPropPage.h"
#include "shell/pages/CPortSetPage.h"

#include <QTabWidget>

#include <algorithm>

namespace vs {

CItemPropSheet::CItemPropSheet(CItem& item, AccessDatabase& db, QWidget* parent)
    : CPropertySheet(tr("Profile"), parent)
{
    setObjectName(QStringLiteral("itemSheet"));
    AddPage(new CProtocolsPropPage(item.protocolSet, this), tr("Protocols"));
    AddPage(new CAuditPropPage(item.auditSet, this), tr("Audit"));
    if (item.GetType() == kItemUser)
        AddPage(new CMailSettingsPropPage(db, static_cast<CUserItem&>(item), this), tr("Mailbox"));
    // The sheet is as tall as the page shown: the Mailbox page's list does
    // not leave the port pages half empty.
    connect(Tabs(), &QTabWidget::currentChanged, this, [this](int index) { FitPage(index); });
    FitPage(Tabs()->currentIndex());
}

void CItemPropSheet::FitPage(int index)
{
    // The tab widget asks for its tallest page; take back what this one does not need.
    QWidget* page = Tabs()->widget(index);
    if (!page)
        return;
    int tallest = 0;
    for (int i = 0; i < Tabs()->count(); ++i)
        tallest = std::max(tallest, Tabs()->widget(i)->sizeHint().height());
    const QSize hint = sizeHint();
    const int height = hint.height() - (tallest - page->sizeHint().height());
    resize(isVisible() ? std::max(width(), hint.width()) : hint.width(), height);
}

} // namespace vs
