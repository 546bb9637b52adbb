// The property sheet base: pages load when first shown, OK and Apply stop at
// the first failing page and show its message, Cancel keeps what an earlier
// Apply saved, a page never shown is never checked or saved.
#include "platform/Notifier.h"
#include "shell/CPropertySheet.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QtTest>

using namespace vs;

namespace {

// A page editing one text of the working copy; an empty text fails.
class TextPage : public CPropertyPage {
public:
    TextPage(std::string* data, std::string failure) : m_data(data), m_failure(std::move(failure))
    {
        edit = new QLineEdit(this);
        (new QVBoxLayout(this))->addWidget(edit);
        connect(edit, &QLineEdit::textEdited, this, [this] { SetModified(); });
    }
    void LoadPage() override
    {
        ++loads;
        edit->setText(QString::fromStdString(*m_data));
    }
    std::string ValidatePage() override
    {
        ++checks;
        return edit->text().isEmpty() ? m_failure : std::string();
    }
    void SavePage() override { *m_data = edit->text().toStdString(); }

    QLineEdit* edit;
    int loads = 0;
    int checks = 0;

private:
    std::string* m_data;
    std::string m_failure;
};

struct Fixture {
    std::string first = "one";
    std::string second = "two";
    RecordingNotifier notifier;
    Notifier* previous = &GetNotifier();
    CPropertySheet sheet{QStringLiteral("Profile")};
    TextPage* a = new TextPage(&first, "first is empty");
    TextPage* b = new TextPage(&second, "second is empty");
    Fixture()
    {
        SetNotifier(&notifier);
        sheet.AddPage(a, QStringLiteral("A"));
        sheet.AddPage(b, QStringLiteral("B"));
    }
    ~Fixture() { SetNotifier(previous); }
};

} // namespace

class PropertySheetTest : public QObject {
    Q_OBJECT
private slots:
    void pagesLoadOnceWhenFirstShown();
    void applyThenCancelKeepsTheApplied();
    void okStopsAtTheFirstFailingPage();
    void leavingAFailingPageKeepsIt();
};

void PropertySheetTest::pagesLoadOnceWhenFirstShown()
{
    Fixture f;
    QCOMPARE(f.sheet.windowTitle(), QStringLiteral("Profile"));
    QCOMPARE(f.sheet.Tabs()->count(), 2);
    QCOMPARE(f.a->loads, 1);
    QCOMPARE(f.b->loads, 0);
    QVERIFY(!f.sheet.ApplyButton()->isEnabled());
    f.sheet.Tabs()->setCurrentIndex(1);
    f.sheet.Tabs()->setCurrentIndex(0);
    f.sheet.Tabs()->setCurrentIndex(1);
    QCOMPARE(f.b->loads, 1);
    QCOMPARE(f.b->edit->text(), QStringLiteral("two"));
}

void PropertySheetTest::applyThenCancelKeepsTheApplied()
{
    Fixture f;
    QSignalSpy applied(&f.sheet, &CPropertySheet::applied);
    f.sheet.show();
    f.a->edit->setFocus();
    f.a->edit->selectAll();
    QTest::keyClicks(f.a->edit, QStringLiteral("uno"));
    QVERIFY(f.sheet.ApplyButton()->isEnabled());
    QTest::mouseClick(f.sheet.ApplyButton(), Qt::LeftButton);
    QCOMPARE(f.first, std::string("uno"));
    QCOMPARE(applied.count(), 1);
    QVERIFY(!f.sheet.ApplyButton()->isEnabled());
    QVERIFY(f.sheet.isVisible());
    // The second page was never shown: never checked, never saved.
    QCOMPARE(f.b->checks, 0);
    QTest::keyClicks(f.a->edit, QStringLiteral("-more"));
    QTest::mouseClick(f.sheet.CancelButton(), Qt::LeftButton);
    QCOMPARE(f.sheet.result(), int(QDialog::Rejected));
    QCOMPARE(f.first, std::string("uno"));
    QVERIFY(f.notifier.Messages().empty());
}

void PropertySheetTest::okStopsAtTheFirstFailingPage()
{
    Fixture f;
    f.sheet.show();
    f.sheet.Tabs()->setCurrentIndex(1);
    f.b->edit->setText(QStringLiteral("deux"));
    f.a->edit->clear();
    // Leaving page A for B is not what failed here: A was left while valid.
    QTest::mouseClick(f.sheet.OkButton(), Qt::LeftButton);
    QVERIFY(f.sheet.isVisible());
    QCOMPARE(f.sheet.Tabs()->currentIndex(), 0);
    QCOMPARE(f.notifier.Messages().size(), size_t(1));
    QCOMPARE(f.notifier.Messages()[0].text, std::string("first is empty"));
    // Nothing saved, not even the valid page.
    QCOMPARE(f.second, std::string("two"));
    f.a->edit->setText(QStringLiteral("un"));
    QTest::mouseClick(f.sheet.OkButton(), Qt::LeftButton);
    QCOMPARE(f.sheet.result(), int(QDialog::Accepted));
    QCOMPARE(f.first, std::string("un"));
    QCOMPARE(f.second, std::string("deux"));
}

void PropertySheetTest::leavingAFailingPageKeepsIt()
{
    Fixture f;
    f.sheet.show();
    f.a->edit->clear();
    f.sheet.Tabs()->setCurrentIndex(1);
    QCOMPARE(f.sheet.Tabs()->currentIndex(), 0);
    QCOMPARE(f.notifier.Messages().size(), size_t(1));
    QCOMPARE(f.b->loads, 0);
}

QTEST_MAIN(PropertySheetTest)
#include "PropertySheetTest.moc"
