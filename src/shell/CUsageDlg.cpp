/*
 * Shows a table of usage summed up from the day files in a folder. The two combo boxes choose the
 * period and the grouping, and a change in either, like the Refresh button, runs Refresh, which
 * flushes the current counts, queries again and rebuilds the whole table. The constructor calls it
 * once, so the dialog opens already filled.
 */
#include "shell/CUsageDlg.h"

#include "platform/Clock.h"
#include "usage/UsageTable.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace vs {

CUsageDlg::CUsageDlg(std::string folder, std::function<void()> flush, QWidget* parent)
    : QDialog(parent), m_folder(std::move(folder)), m_flush(std::move(flush))
{
    setObjectName(QStringLiteral("usageDialog"));
    setWindowTitle(tr("Usage"));

    m_period = new QComboBox(this);
    m_period->setObjectName(QStringLiteral("usagePeriod"));
    m_period->addItems({tr("Today"), tr("Last 30 days")});
    m_by = new QComboBox(this);
    m_by->setObjectName(QStringLiteral("usageBy"));
    m_by->addItems({tr("By user"), tr("By group"), tr("By protocol")});
    auto* choose = new QHBoxLayout;
    choose->addWidget(new QLabel(tr("&Period:"), this));
    // The label is the first item of the row, hence index 0; as its buddy, the period box gets the
    // focus from the label's access key.
    static_cast<QLabel*>(choose->itemAt(0)->widget())->setBuddy(m_period);
    choose->addWidget(m_period);
    choose->addSpacing(12);
    choose->addWidget(m_by);
    choose->addStretch(1);

    m_table = new QTableWidget(this);
    m_table->setObjectName(QStringLiteral("usageTable"));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* refresh = buttons->addButton(tr("&Refresh"), QDialogButtonBox::ActionRole);
    connect(refresh, &QPushButton::clicked, this, &CUsageDlg::Refresh);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected only after both boxes have their entries and the table exists: adding the first
    // entry changes the current index and would run Refresh too early.
    connect(m_period, &QComboBox::currentIndexChanged, this, &CUsageDlg::Refresh);
    connect(m_by, &QComboBox::currentIndexChanged, this, &CUsageDlg::Refresh);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(choose);
    layout->addWidget(m_table, 1);
    layout->addWidget(buttons);
    resize(640, 420);
    Refresh();
}

void CUsageDlg::Refresh()
{
    // An empty std::function throws when called, so it is tested first.
    if (m_flush)
        m_flush();
    UsageQuery q;
    q.to = UsageDayName(SystemClock::Instance().WallNow());
    // Both ends count, so 30 days reach back 29: with today at 30 June, the period starts on 1
    // June.
    q.from = m_period->currentIndex() == 1 ? UsageDayBefore(q.to, 29) : q.to;
    // The indexes follow the order in which the constructor added the entries.
    q.by = m_by->currentIndex() == 1 ? UsageBy::Group : m_by->currentIndex() == 2 ? UsageBy::Protocol : UsageBy::User;
    std::vector<std::string> warnings;
    std::vector<UsageRow> rows = SummarizeUsage(m_folder, q, warnings);

    QStringList head;
    if (q.by == UsageBy::User)
        head << tr("User") << tr("Group");
    else if (q.by == UsageBy::Group)
        head << tr("Group");
    else
        head << tr("Protocol");
    // The number of leading text columns, 2 by user and 1 otherwise; the columns from this index
    // on hold numbers and are aligned right.
    const int names = int(head.size());
    head << tr("Sessions") << tr("From client") << tr("To client") << tr("Total");
    // clear() removes the headings along with the cells, so the labels are set again for the new
    // grouping.
    m_table->clear();
    m_table->setColumnCount(int(head.size()));
    m_table->setHorizontalHeaderLabels(head);
    m_table->setRowCount(int(rows.size()));
    QLocale locale;
    for (int r = 0; r < int(rows.size()); ++r) {
        const UsageRow& row = rows[size_t(r)];
        QStringList text;
        // A user recorded as "-" is shown as an empty cell.
        if (q.by == UsageBy::User)
            text << QString::fromStdString(row.user == "-" ? std::string() : row.user)
                 << QString::fromStdString(row.group);
        else if (q.by == UsageBy::Group)
            text << QString::fromStdString(row.group);
        else
            text << QString::fromStdString(row.protocol);
        // The order must match the headings above. The total is the two directions added, without
        // the sessions: 300 and 1200 give 1500.
        for (uint64_t n : {row.counts.sessions, row.counts.fromClient, row.counts.toClient,
                           row.counts.fromClient + row.counts.toClient})
            text << locale.toString(qulonglong(n));
        for (int c = 0; c < int(text.size()); ++c) {
            auto* item = new QTableWidgetItem(text[c]);
            if (c >= names)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            // The table takes ownership of the item and deletes it at the next clear().
            m_table->setItem(r, c, item);
        }
    }
    m_table->resizeColumnsToContents();
    m_table->horizontalHeader()->setStretchLastSection(true);
}

} // namespace vs
