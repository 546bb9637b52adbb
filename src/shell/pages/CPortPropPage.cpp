/*
 * Lists the protocol records in use and lets the user add, modify and remove them. Loading copies
 * the whole table out of the configuration, the buttons and keys work on that copy, and saving
 * copies the whole table back. The list shows the leading run of records with a listening port, so
 * a row number is also a table index, and the editing methods depend on that. Each completed edit
 * marks the page as modified.
 */
#include "shell/pages/CPortPropPage.h"

#include "engine/GeneralSettings.h"
#include "engine/PreferenceChecks.h"
#include "shell/pages/CProtocolDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace vs {

CPortPropPage::CPortPropPage(CGeneralSettings& settings, QWidget* parent)
    : CPropertyPage(parent)
    , m_settings(settings)
{
    m_list = new QTreeWidget(this);
    m_list->setObjectName("portList");
    m_list->setRootIsDecorated(false);
    m_list->setHeaderLabels({tr("Name"), tr("Port"), tr("Description")});
    m_list->setColumnWidth(0, 70);
    m_list->setColumnWidth(1, 50);
    m_list->setColumnWidth(2, 209);
    m_list->installEventFilter(this);
    auto* add = new QPushButton(tr("&Add..."), this);
    auto* modify = new QPushButton(tr("&Modify..."), this);
    auto* remove = new QPushButton(tr("&Remove"), this);
    add->setObjectName("add");
    modify->setObjectName("modify");
    remove->setObjectName("remove");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(modify);
    buttons->addWidget(remove);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &CPortPropPage::Add);
    connect(modify, &QPushButton::clicked, this, &CPortPropPage::Modify);
    connect(remove, &QPushButton::clicked, this, &CPortPropPage::Remove);
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, &CPortPropPage::Modify);
    runDialog = [](CProtocolDlg& dlg) { return dlg.exec(); };
}

void CPortPropPage::LoadPage()
{
    // std::copy does not check the target's size, so the configuration's table must not have more
    // than kProtocolCount records.
    std::copy(std::begin(m_settings.Config().protocols), std::end(m_settings.Config().protocols), m_table.begin());
    Reload();
}

void CPortPropPage::Reload()
{
    m_list->clear();
    // A listening port of 0 ends the table. With ports 25, 110, 0, 80 only the first two records
    // are shown, so used records have to stand together at the front.
    for (int i = 0; i < kProtocolCount && m_table[size_t(i)].listenPort; ++i)
        FillRow(i);
}

void CPortPropPage::FillRow(int index)
{
    const ProtocolRecord& r = m_table[size_t(index)];
    // Rewrites the row if it exists, otherwise appends one. An appended row lands at the end, so
    // it matches its table index only when index equals the current row count.
    QTreeWidgetItem* item = index < m_list->topLevelItemCount() ? m_list->topLevelItem(index) : new QTreeWidgetItem(m_list);
    item->setText(0, QString::fromLatin1(r.name));
    item->setText(1, QString::number(r.listenPort));
    item->setText(2, QString::fromLatin1(r.description));
}

void CPortPropPage::SavePage()
{
    std::copy(m_table.begin(), m_table.end(), std::begin(m_settings.Config().protocols));
}

void CPortPropPage::Add()
{
    int index = FirstUnusedProtocol(m_table.data());
    if (index < 0)
        return;
    // -1 and a null record tell the dialog that this is a new entry.
    CProtocolDlg dlg(m_table.data(), -1, nullptr, this);
    // Accepting is not enough: the dialog can close with OK and still report through Stores() that
    // its record is not to be kept. The table is then left alone.
    if (runDialog(dlg) != QDialog::Accepted || !dlg.Stores())
        return;
    m_table[size_t(index)] = dlg.Result();
    FillRow(index);
    SetModified();
}

void CPortPropPage::Modify()
{
    // Without a current row this gives -1, so a Delete or Enter key on an empty list does nothing.
    int index = m_list->indexOfTopLevelItem(m_list->currentItem());
    if (index < 0)
        return;
    // The dialog reads the record and the table through const pointers into m_table, so the table
    // stays unchanged until the result is assigned below.
    CProtocolDlg dlg(m_table.data(), index, &m_table[size_t(index)], this);
    if (runDialog(dlg) != QDialog::Accepted || !dlg.Stores())
        return;
    m_table[size_t(index)] = dlg.Result();
    FillRow(index);
    SetModified();
}

void CPortPropPage::Remove()
{
    int index = m_list->indexOfTopLevelItem(m_list->currentItem());
    if (index < 0)
        return;
    // The list is rebuilt in full instead of dropping one row, so that row numbers and table
    // indexes agree again whichever records the removal moved.
    RemoveProtocolRecord(m_table.data(), index);
    Reload();
    SetModified();
}

bool CPortPropPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete) {
            Remove();
            // Consuming the key also keeps it from travelling up to keyPressEvent, which would
            // remove a second record.
            return true;
        }
        // Enter edits the selected row instead of closing the sheet.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            Modify();
            return true;
        }
    }
    return CPropertyPage::eventFilter(watched, event);
}

// Handles Delete when the focus is elsewhere on the page, for example on a button that passes the
// key to its parent. Presses in the list are consumed by eventFilter.
void CPortPropPage::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete) {
        Remove();
        return;
    }
    CPropertyPage::keyPressEvent(event);
}

} // namespace vs
