// The Usage dialog over day files: the period and the column chosen pick the
// rows, today's counts are written before each reading.
#include "platform/Clock.h"
#include "platform/Fs.h"
#include "shell/CUsageDlg.h"
#include "unit/mail_common/TempDir.h"
#include "usage/UsageTable.h"

#include <QComboBox>
#include <QTableWidget>
#include <QtTest>

using namespace vs;

class UsageDlgTest : public QObject {
    Q_OBJECT
private slots:
    void periodAndColumnPickTheRows();
};

void UsageDlgTest::periodAndColumnPickTheRows()
{
    TempDir dir;
    const std::string today = UsageDayName(SystemClock::Instance().WallNow());
    UsageTable old;
    old.Add("socks", "bob", "Corporate/Lab", {2, 10, 5000});
    QVERIFY(AtomicWriteFile(dir.Path() + "/" + UsageDayBefore(today, 3), old.Serialize()));
    int flushes = 0;
    auto flush = [&] {
        ++flushes; // the running program writes today's file here
        UsageTable t;
        t.Add("http", "alice", "Corporate/Office", {3, 100, 1000});
        t.Add("dns", "-", "Corporate/Lab", {9, 300, 600});
        AtomicWriteFile(dir.Path() + "/" + today, t.Serialize());
    };
    CUsageDlg dlg(dir.Path(), flush);
    QTableWidget* table = dlg.Table();
    QCOMPARE(flushes, 1);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("User"));
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("alice"));
    QCOMPARE(table->item(1, 0)->text(), QString()); // admitted by a group's range
    QCOMPARE(table->item(1, 1)->text(), QStringLiteral("Corporate/Lab"));

    dlg.Period()->setCurrentIndex(1); // the last 30 days take bob's day in
    QCOMPARE(flushes, 2);
    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("bob"));

    dlg.By()->setCurrentIndex(1);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("Corporate/Lab"));
    QCOMPARE(table->item(0, 4)->text(), QLocale().toString(qulonglong(5010 + 900))); // both days of the group
}

QTEST_MAIN(UsageDlgTest)
#include "UsageDlgTest.moc"
