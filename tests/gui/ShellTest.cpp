// The administration shell's main window, offscreen: layout, status panes,
// the traffic list model and view, the toolbar commands, the tray menu, the
// close/Exit decisions and the reactor driven from the Qt loop.
#include "audit/TrafficList.h"
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Reactor.h"
#include "platform/StringTable.h"
#include "platform/registry/RegistryStore.h"
#include "shell/CAboutDlg.h"
#include "shell/CMainFrame.h"
#include "shell/ListView.h"
#include "shell/QtNotifier.h"
#include "shell/ReactorDriver.h"
#include "shell/Shell.h"
#include "shell/ShellResources.h"
#include "shell/TrafficModel.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace vs;

namespace {

// Takes the place of the real dial-up hooks and notes the calls that matter in a vector it does
// not own. The document holds this object through a unique_ptr, so the log stays readable after
// the hooks are gone. It reports no connection at any time, and the idle timer hooks do nothing.
struct RecordingDialup : DialupHooks {
    std::vector<std::string>* calls;
    explicit RecordingDialup(std::vector<std::string>* c) : calls(c) {}
    bool ConnectProvider(bool interactive, bool quiet) override
    {
        // The flags become digits, interactive first and quiet second, so ConnectProvider(true,
        // false) is logged as "connect 10".
        calls->push_back(std::string("connect ") + (interactive ? "1" : "0") + (quiet ? "1" : "0"));
        return true;
    }
    void DisconnectProvider(bool showStatus) override
    {
        calls->push_back(std::string("disconnect ") + (showStatus ? "1" : "0"));
    }
    bool IsConnected() override { return false; }
    void RestartIdleTimer() override {}
    void UpdateIdleTimer() override {}
};

// An engine as the program builds it, on a temporary home, without listeners.
struct Engine {
    // Before the document: its destructor still hangs up through the hooks.
    std::vector<std::string> dialCalls;
    // Counts calls of the function ExitEngine() returns. Nothing is really stopped, so a test can
    // go on using the engine after an exit.
    int exits = 0;
    // The order of these members matters: the registry and the document read the directory's path
    // while they are built, and the frame needs the document. Destruction runs backwards, so the
    // directory is removed only after its users are gone.
    QTemporaryDir home;
    Reactor reactor;
    RegistryStore registry{home.filePath(QStringLiteral("registry.reg")).toStdString()};
    EngineDoc doc{reactor, registry, home.path().toStdString()};
    EngineFrame frame{doc};

    Engine()
    {
        doc.SetDialup(std::make_unique<RecordingDialup>(&dialCalls));
        frame.Create(false);
    }
    std::function<void()> ExitEngine()
    {
        // The function holds a bare pointer to this engine. The windows that receive it are locals
        // of the test functions, so they are gone before cleanup() destroys the engine.
        return [this] { ++exits; };
    }
    // Hands the entry straight to the frame, with no reactor or event loop between, so the row can
    // be checked as soon as this returns. The text must already start with the time, unlike the
    // records given to WriteAuditRecord.
    void Audit(const std::string& listText) { frame.OnAuditEntry(std::make_unique<AuditListEntry>(AuditListEntry{listText})); }
};

bool SameImage(const QPixmap& a, const QPixmap& b)
{
    // QImage equality also compares the pixel format, so both sides are brought to one format
    // first; otherwise equal pictures stored differently would count as different.
    return a.toImage().convertToFormat(QImage::Format_ARGB32) == b.toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Qt Test runs each private slot as a test, except init and cleanup, which surround every one, and
// the _data slots, which supply the rows for the test of the same name.
class ShellTest : public QObject {
    Q_OBJECT
private slots:
    // Called before each test function and again for each data row, so no test sees the traffic
    // entries, pane texts or exit count left by another.
    void init() { m_engine = std::make_unique<Engine>(); }
    void cleanup() { m_engine.reset(); }

    void windowHasTitleSizeAndLayout();
    void statusPanesFollowTheModel();
    void trafficHeadingsAndWidths();
    void trafficRowsShowCellsAndKindImages();
    void trafficClearsOnThe502ndEntry();
    void newRowIsScrolledIntoView();
    void toolbarRunsConnectionCommands();
    void closeDecision_data();
    void closeDecision();
    void closeWithoutTrayEndsAndWithTrayHides();
    void trayMenuOpensAndExits();
    void secondStartShowsTheWindow();
    void aboutBoxShowsEditionReleaseAndDescription();
    void reactorRunsInsideTheQtLoop();
    void reactorRunsWhileADialogIsOpen();
    void reactorHandlersNeverWaitOnANoticeNorRunTwice();
    void shellAvailableNeedsADisplay_data();
    void shellAvailableNeedsADisplay();

private:
    std::unique_ptr<Engine> m_engine;
};

void ShellTest::windowHasTitleSizeAndLayout()
{
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    QCOMPARE(w.windowTitle(), QStringLiteral("Velmar-Share"));
    QCOMPARE(w.size(), QSize(700, 500));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Compared again after showing, because that is when the layout takes effect, and contents
    // with a larger minimum size would have stretched the window.
    QCOMPARE(w.size(), QSize(700, 500));
    // The traffic list is the lower row of the outer splitter; the upper row
    // is kept for the tree and list views.
    QSplitter* outer = w.OuterSplitter();
    QCOMPARE(outer->count(), 2);
    QCOMPARE(outer->widget(1), static_cast<QWidget*>(w.Traffic()));
    QCOMPARE(w.centralWidget(), static_cast<QWidget*>(outer));
    // The splitter becomes the parent of the widget and deletes it, so the test does not.
    auto* replacement = new QWidget;
    w.SetUpperPane(replacement);
    QCOMPARE(outer->widget(0), replacement);
    // The new pane must take the place of the old one. Had it merely been inserted at the top, the
    // traffic list would now be at index 2.
    QCOMPARE(outer->widget(1), static_cast<QWidget*>(w.Traffic()));
}

void ShellTest::statusPanesFollowTheModel()
{
    StatusPanes& panes = m_engine->frame.Panes();
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    // The panes had their texts before the window was built, so this checks the first copy. The
    // changes further down must reach the labels by themselves, and at once, since no event loop
    // runs before they are compared.
    for (int i = 0; i < StatusPanes::kCount; ++i)
        QCOMPARE(w.Pane(i)->text(), QString::fromStdString(panes.Text(i)));
    QCOMPARE(w.Pane(1)->text(), QStringLiteral("No user logged   "));
    QVERIFY(w.Pane(2)->text().startsWith(QStringLiteral("Off Line")));
    QCOMPARE(w.Pane(3)->text(), QStringLiteral("Time left 00:00s"));

    panes.SetText(1, "Active clients: 3");
    QCOMPARE(w.Pane(1)->text(), QStringLiteral("Active clients: 3"));
    // A second way in: the frame's command handler instead of the pane model, with the same label
    // as the result.
    m_engine->frame.OnStatusText(3, "Time left 04:59s"); // command 1125
    QCOMPARE(w.Pane(3)->text(), QStringLiteral("Time left 04:59s"));
    panes.SetText(0, "Dialling the provider");
    QCOMPARE(w.Pane(0)->text(), QStringLiteral("Dialling the provider"));

    // Pane 0 takes the extra width; the others keep theirs.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const int p0 = w.Pane(0)->width(), p1 = w.Pane(1)->width(), p3 = w.Pane(3)->width();
    w.resize(900, 500);
    // The window grows by 200 pixels and pane 0 must receive at least 150 of them. The check is
    // retried because the layout may follow the resize only when events are processed.
    QTRY_VERIFY(w.Pane(0)->width() >= p0 + 150);
    QCOMPARE(w.Pane(1)->width(), p1);
    QCOMPARE(w.Pane(3)->width(), p3);
}

void ShellTest::trafficHeadingsAndWidths()
{
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    QAbstractItemModel* model = w.Traffic()->model();
    QHeaderView* header = w.Traffic()->header();
    const struct {
        const char* heading;
        int width;
    } kColumns[] = {{"Status", 20}, {"Time", 56}, {"Computer name", 100}, {"Port", 36},
                    {"Protocol", 65}, {"URL", 130}, {"Command", 264}};
    QCOMPARE(model->columnCount(), 7);
    // The widths are the least a column gets: its heading shows whole at any font.
    for (int c = 0; c < 7; ++c) {
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), QString::fromLatin1(kColumns[c].heading));
        QVERIFY(header->sectionSize(c) >= kColumns[c].width);
        QVERIFY(header->sectionSize(c) >= header->sectionSizeHint(c));
    }
    ListView* view = w.Traffic();
    // Item views leave this much room on each side of a cell's text: the style's focus margin plus
    // one pixel. The time column must hold eight digits and colons plus both margins, or the time
    // would be cut short with dots.
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    QVERIFY(header->sectionSize(1) >= 56);
    QVERIFY(header->sectionSize(1) >= view->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")) + 2 * margin);
}

void ShellTest::trafficRowsShowCellsAndKindImages()
{
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    QAbstractItemModel* model = w.Traffic()->model();
    // The tester listens to the model's signals and checks its consistency at each change, turning
    // a violation into a test failure. It has to exist before the first row is added to see the
    // insertions.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const TrafficList& list = m_engine->frame.Traffic();

    const struct {
        const char* text;
        // The expected index into KindImages(), or -1 for no picture. Sys and SOCK share picture
        // 3, and a blank kind has none.
        int image;
    } kEntries[] = {
        {"09:05:07,Web,pc1,80,http,www.example.com,GET http://www.example.com/ ", 0},
        {"09:05:08,disk,pc1,80,http,www.example.com,GET http://www.example.com/a.gif ", 1},
        {"09:05:09,Update,pc2,80,http,www.example.org,GET http://www.example.org/ ", 2},
        {"09:05:10,Sys,pc2,53,dns,nowhere.test,Name error", 3},
        {"09:05:11,SOCK,pc2,1080,socks,host,CONNECT", 3},
        {"09:05:12,Stop,192.168.0.9,23,telnet, ,SECURITY: Unknow user or without rights", 5},
        {"09:05:13,Ras, , , , ,SYSTEM: START modem connection", 6},
        {"09:05:14,Mail,anna,110,pop3,gate,USER anna", 7},
        {"09:05:15,VurivArid,gate,25,smtp,mail.provider.test,MAIL FROM:<a@b>", 8},
        {"09:05:16, ,pc3,23,telnet,host,CONNECT", -1},
        {"09:05:17,Web,pc1,21,ftp,ftp.example.com,STOR a,b,c.txt", 0},
    };
    // Each entry adds one row at the end, so row r of the model belongs to kEntries[r] in the
    // checks below.
    for (auto& e : kEntries)
        m_engine->Audit(e.text);

    QCOMPARE(model->rowCount(), int(std::size(kEntries)));
    for (int r = 0; r < model->rowCount(); ++r) {
        QCOMPARE(list.Image(size_t(r)), kEntries[r].image);
        QCOMPARE(model->index(r, 0).data(TrafficModel::kImageIndexRole).toInt(), kEntries[r].image);
        QVariant deco = model->index(r, 0).data(Qt::DecorationRole);
        if (kEntries[r].image < 0) {
            QVERIFY(!deco.isValid());
        } else {
            QVERIFY(SameImage(deco.value<QPixmap>(), KindImages()[kEntries[r].image]));
        }
        // Column 0 shows its kind as a picture only and gives no text, which is why the comparison
        // with the list's cells starts at column 1.
        QVERIFY(model->index(r, 0).data().toString().isEmpty());
        for (int c = 1; c < 7; ++c)
            QCOMPARE(model->index(r, c).data().toString(), QString::fromStdString(list.Cell(size_t(r), c)));
    }
    // The text starts with the time and then the kind, but the kind is shown in column 0 and the
    // time in column 1. From the third field on, field and column agree: "pc1" is column 2 and the
    // command column 6.
    QCOMPARE(model->index(0, 1).data().toString(), QStringLiteral("09:05:07"));
    QCOMPARE(model->index(0, 2).data().toString(), QStringLiteral("pc1"));
    // This entry has a blank URL field. It still takes up column 5, so the command is not shifted
    // to the left.
    QCOMPARE(model->index(5, 6).data().toString(), QStringLiteral("SECURITY: Unknow user or without rights"));
    // The command keeps its commas.
    QCOMPARE(model->index(10, 6).data().toString(), QStringLiteral("STOR a,b,c.txt"));

    // The strip holds nine different 16 x 16 images.
    QCOMPARE(KindImages().size(), 9);
    for (int i = 0; i < 9; ++i) {
        QCOMPARE(KindImages()[i].size(), QSize(16, 16));
        // Compares each picture with those before it, 36 pairs in all, so that no two kinds look
        // alike in the list.
        for (int j = 0; j < i; ++j)
            QVERIFY2(!SameImage(KindImages()[i], KindImages()[j]), qPrintable(QStringLiteral("images %1 and %2").arg(j).arg(i)));
    }
}

void ShellTest::trafficClearsOnThe502ndEntry()
{
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    QAbstractItemModel* model = w.Traffic()->model();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    // The list keeps 501 entries, each announced as an insertion of its own. The next one empties
    // the list and becomes its only row.
    for (int i = 1; i <= 501; ++i)
        m_engine->Audit("10:00:00,Web,pc" + std::to_string(i) + ",80,http,h,GET / ");
    QCOMPARE(model->rowCount(), 501);
    QCOMPARE(inserted.count(), 501);
    QCOMPARE(model->index(500, 2).data().toString(), QStringLiteral("pc501"));

    // The clearing must reach the view as one model reset. The spy starts only now, so it counts
    // nothing from the filling above.
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    m_engine->Audit("10:00:01,Stop,pc502,23,telnet, ,SECURITY: Unknow user or without rights");
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->index(0, 2).data().toString(), QStringLiteral("pc502"));
    QCOMPARE(model->index(0, 0).data(TrafficModel::kImageIndexRole).toInt(), 5);
    // After the clearing the list grows in the ordinary way again, from one row to two.
    m_engine->Audit("10:00:02,Web,pc503,80,http,h,GET / ");
    QCOMPARE(model->rowCount(), 2);
}

void ShellTest::newRowIsScrolledIntoView()
{
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    ListView* view = w.Traffic();
    for (int i = 0; i < 60; ++i)
        m_engine->Audit("11:00:00,Web,pc" + std::to_string(i) + ",80,http,h,GET / ");
    QModelIndex last = view->model()->index(59, 0);
    QModelIndex first = view->model()->index(0, 0);
    QTRY_VERIFY(view->viewport()->rect().contains(view->visualRect(last)));
    // Without this check the test would also pass in a view tall enough for all 60 rows. The first
    // row being out of sight proves that the view scrolled.
    QVERIFY(!view->viewport()->rect().intersects(view->visualRect(first)));
}

void ShellTest::toolbarRunsConnectionCommands()
{
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    auto* bar = w.findChild<QToolBar*>(QStringLiteral("toolbar"));
    QVERIFY(bar);
    QAction* start = w.Action(kCmdStartConnection);
    QAction* stop = w.Action(kCmdStopConnection);
    QVERIFY(start && stop && w.Action(kCmdAbout) && w.Action(kCmdExit));
    QVERIFY(bar->actions().contains(start));
    QVERIFY(bar->actions().contains(stop));
    QCOMPARE(start->toolTip(), QStringLiteral("Start connection"));
    QCOMPARE(start->statusTip(), QStringLiteral("Starts the connection with the provider"));
    QCOMPARE(stop->toolTip(), QStringLiteral("Stop connection"));

    start->trigger();
    stop->trigger();
    // The toolbar connects with interactive set and quiet clear, and disconnects with the status
    // shown. Comparing the whole vector also fixes the order and rules out extra calls.
    QCOMPARE(m_engine->dialCalls, (std::vector<std::string>{"connect 10", "disconnect 1"}));
}

void ShellTest::closeDecision_data()
{
    QTest::addColumn<bool>("exiting");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("hides");
    // The four rows cover every combination: the window hides only when a tray icon exists and the
    // program is not already exiting.
    QTest::newRow("running, tray") << false << true << true;
    QTest::newRow("running, no tray") << false << false << false;
    QTest::newRow("exiting, tray") << true << true << false;
    QTest::newRow("exiting, no tray") << true << false << false;
}

void ShellTest::closeDecision()
{
    QFETCH(bool, exiting);
    QFETCH(bool, tray);
    QFETCH(bool, hides);
    QCOMPARE(CloseHidesWindow(exiting, tray), hides);
}

void ShellTest::closeWithoutTrayEndsAndWithTrayHides()
{
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    QSignalSpy ended(&w, &CMainFrame::ended);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.close();
    QVERIFY(!w.isVisible());
    // Whether there is a tray depends on the desktop the test runs on, so either outcome is
    // accepted as long as it is consistent. closeDecision covers both rules without needing a
    // tray.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // Hidden behind the icon: the engine runs on.
        QCOMPARE(m_engine->exits, 0);
        QCOMPARE(ended.count(), 0);
        QVERIFY(!w.Exiting());
    } else {
        QCOMPARE(m_engine->exits, 1);
        QCOMPARE(ended.count(), 1);
        // The first argument of the signal is the exit status, 0 for an ordinary end.
        QCOMPARE(ended.at(0).at(0).toInt(), 0);
        QVERIFY(w.Exiting());
    }
}

void ShellTest::trayMenuOpensAndExits()
{
    CMainFrame w(m_engine->frame, m_engine->ExitEngine());
    QSignalSpy ended(&w, &CMainFrame::ended);
    QCOMPARE(w.Tray()->toolTip(), QStringLiteral("Velmar-Share"));
    QCOMPARE(w.Tray()->contextMenu(), w.TrayMenu());
    QList<QAction*> items = w.TrayMenu()->actions();
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[0]->text(), QStringLiteral("&Open"));
    QCOMPARE(items[0]->data().toInt(), int(kCmdOpen));
    QCOMPARE(items[1]->text(), QStringLiteral("&Exit"));
    QCOMPARE(items[1]->data().toInt(), int(kCmdExit));

    QVERIFY(!w.isVisible());
    // The window is not shown by its constructor, so the Open item alone must bring it up.
    items[0]->trigger();
    QVERIFY(w.isVisible());

    items[1]->trigger();
    QCOMPARE(m_engine->exits, 1);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), 0);
    QVERIFY(!w.isVisible());
    QVERIFY(!w.Tray()->isVisible());
    // Exit runs once; after it nothing shows the window again.
    w.Action(kCmdExit)->trigger();
    // The hook is still set here, because the window object lives until the end of the test. A
    // second start arriving after Exit must therefore find it harmless.
    m_engine->frame.onShowWindow();
    QCOMPARE(m_engine->exits, 1);
    QCOMPARE(ended.count(), 1);
    QVERIFY(!w.isVisible());
}

void ShellTest::secondStartShowsTheWindow()
{
    {
        // The window lives in a block of its own so that it is destroyed while the frame still
        // exists, and the hooks can be looked at afterwards.
        CMainFrame w(m_engine->frame, m_engine->ExitEngine());
        QVERIFY(m_engine->frame.onShowWindow);
        m_engine->frame.onShowWindow();
        QVERIFY(w.isVisible());
        w.showMinimized();
        QTRY_VERIFY(w.isMinimized());
        m_engine->frame.onShowWindow();
        QTRY_VERIFY(!w.isMinimized());
        QVERIFY(w.isVisible());
    }
    // The hooks go with the window.
    QVERIFY(!m_engine->frame.onShowWindow);
    QVERIFY(!m_engine->frame.onMinute);
}

void ShellTest::aboutBoxShowsEditionReleaseAndDescription()
{
    CAboutDlg dlg;
    auto text = [&](const char* name) {
        auto* l = dlg.findChild<QLabel*>(QString::fromLatin1(name));
        // A missing label gives a text that matches no expectation, so the comparison fails with a
        // readable message instead of reading through a null pointer.
        return l ? l->text() : QStringLiteral("<missing>");
    };
    QCOMPARE(text("aboutTitle"), QStringLiteral("Velmar-Share"));
    QVERIFY(text("aboutRelease").contains(QStringLiteral("2.0.2")));
    QCOMPARE(text("aboutDescription"), QStringLiteral("Proxy server sharing the Internet connection within a LAN"));
    auto* icon = dlg.findChild<QLabel*>(QStringLiteral("aboutIcon"));
    QVERIFY(icon && !icon->pixmap().isNull());
}

void ShellTest::reactorRunsInsideTheQtLoop()
{
    Engine& e = *m_engine;
    CMainFrame w(e.frame, e.ExitEngine());
    ReactorDriver driver(e.reactor);
    w.SetDriver(&driver);
    int stopping = 0;
    driver.onStopping = [&] { ++stopping; };

    // A reactor timer added from outside an iteration fires in a blocking Qt
    // loop, although no descriptor becomes readable for it.
    bool fired = false;
    QEventLoop loop;
    e.reactor.AddTimer(Millis(30), Millis(0), [&] {
        fired = true;
        loop.quit();
    });
    // A guard: if the reactor timer is never served, the loop ends after 5 s with fired still
    // false, and the test fails instead of hanging.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    QVERIFY(fired);

    // An audit record written on another thread reaches the traffic list through
    // the posted command and the Qt loop.
    std::thread writer([&] { e.doc.WriteAuditRecord(true, "Mail,anna,25,smtp,gate,HELO anna"); });
    // The thread has ended before the wait begins, so the row can only be delivered by the event
    // loop that the retrying check runs on this thread.
    writer.join();
    QTRY_COMPARE_WITH_TIMEOUT(w.Traffic()->model()->rowCount(), 1, 5000);
    QCOMPARE(w.Traffic()->model()->index(0, 2).data().toString(), QStringLiteral("anna"));
    // The record was written without a time, yet "anna" is in column 2 and the command in column
    // 6: the time was put in front on the way to the list.
    QCOMPARE(w.Traffic()->model()->index(0, 6).data().toString(), QStringLiteral("HELO anna"));

    // A status text posted from a thread (command 1125) reaches its pane.
    std::thread status([&] { e.doc.PostStatusText(2, "On Line"); });
    status.join();
    QTRY_COMPARE_WITH_TIMEOUT(w.Pane(2)->text(), QStringLiteral("On Line"), 5000);

    // The engine asking its loop to stop (as the signal handler does) is reported once.
    e.reactor.Post([&] { e.reactor.Stop(); });
    QTRY_COMPARE_WITH_TIMEOUT(stopping, 1, 5000);
    bool later = false;
    // The driver must go on serving the reactor after a stop request. This later post still has to
    // run, and it must not cause a second report.
    e.reactor.Post([&] { later = true; });
    QTRY_VERIFY_WITH_TIMEOUT(later, 5000);
    QCOMPARE(stopping, 1);
}

namespace {

// A descriptor the reactor watches: each byte written to it is counted on
// the reactor's side.
struct Pipe {
    Reactor& reactor;
    // Both stay at -1 if the pipe cannot be made; the tests check fds[0] before going on.
    int fds[2] = {-1, -1};
    int bytes = 0;
    explicit Pipe(Reactor& r) : reactor(r)
    {
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return;
        // The handler captures this, so the object must stay where it is and be destroyed before
        // the reactor. Both hold for a local in a test, as the engine goes only in cleanup().
        reactor.Add(fds[0], Reactor::kReadable, [this](uint32_t) {
            char b[16];
            // Reads until the pipe is empty. The descriptor does not block, so the last read fails
            // and ends the loop; a blocking one would hang the reactor here.
            for (ssize_t n; (n = read(fds[0], b, sizeof b)) > 0;)
                bytes += int(n);
        });
    }
    ~Pipe()
    {
        // Taken off the reactor before it is closed, because the system may give a closed
        // descriptor's number to another file.
        reactor.Remove(fds[0]);
        close(fds[0]);
        close(fds[1]);
    }
    bool Send() { return write(fds[1], "x", 1) == 1; }
};

// Waits (in whatever loop runs) for the next modal window, runs start on it
// once, then checks done on every tick of that window's own loop and closes
// the window when done holds or after 10 s. *result: done held while the
// window was still up.
std::shared_ptr<bool> ProbeModal(std::function<void(QWidget*)> start, std::function<bool()> done)
{
    // This function returns before any window is open, so the state shared with the timer lives on
    // the heap. The answer stays false until the probe sets it. What start and done capture by
    // reference must stay alive until the probe has finished.
    auto result = std::make_shared<bool>(false);
    auto window = std::make_shared<QPointer<QWidget>>();
    // One deadline for the whole probe, counted from this call, so the time spent waiting for the
    // window is part of the 10 s.
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [=] {
        QWidget* m = QApplication::activeModalWidget();
        if (!*window) {
            if (m && m->isVisible()) {
                *window = m;
                // Only starts the work on this tick. The first look at done comes on the next one,
                // 5 ms later at the earliest, so the window's loop gets a turn in between.
                start(m);
            } else if (deadline->hasExpired()) {
                timer->deleteLater();
                timer->stop();
            }
            return;
        }
        bool ok = done();
        if (!ok && !deadline->hasExpired())
            return;
        *result = ok && m == window->data();
        // Stopped before the window is closed, so that no further tick can come. The timer is
        // deleted later and not at once because this code runs inside its own signal, and deleting
        // it here would destroy the running lambda.
        timer->stop();
        timer->deleteLater();
        if (*window)
            (*window)->close();
    });
    timer->start();
    return result;
}

bool Readable(int fd)
{
    // A timeout of 0 makes poll answer at once: 1 if the descriptor has something to report, 0 if
    // not.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

} // namespace

void ShellTest::reactorRunsWhileADialogIsOpen()
{
    Engine& e = *m_engine;
    CMainFrame w(e.frame, e.ExitEngine());
    ReactorDriver driver(e.reactor);
    w.SetDriver(&driver);
    Pipe pipe(e.reactor);
    QVERIFY(pipe.fds[0] >= 0);
    bool timerFired = false;
    // Opened from a Qt handler (the About command): while it is up, a byte
    // arrives on a watched descriptor and a reactor timer added meanwhile
    // falls due, both served by the dialog's own loop.
    auto served = ProbeModal(
        [&](QWidget*) {
            QVERIFY(pipe.Send());
            e.reactor.AddTimer(Millis(1), Millis(0), [&] { timerFired = true; });
        },
        [&] { return pipe.bytes == 1 && timerFired; });
    // The dialog runs its own loop inside trigger(), which returns only when the probe has closed
    // it. The result is therefore final on the next line, without waiting.
    w.Action(kCmdAbout)->trigger();
    QVERIFY(*served);
}

void ShellTest::reactorHandlersNeverWaitOnANoticeNorRunTwice()
{
    Engine& e = *m_engine;
    ReactorDriver driver(e.reactor);
    QtNotifier notifier;
    // The notifier asks this before showing a box. Inside a reactor handler the answer is true,
    // and a plain notice is put off instead of holding up the handler.
    notifier.showLater = [&driver] { return driver.InPump(); };
    Notifier* previous = &GetNotifier();
    SetNotifier(&notifier);
    Pipe pipe(e.reactor);
    QVERIFY(pipe.fds[0] >= 0);

    // A notice from a reactor handler (a port that cannot be opened at a
    // reload) answers at once; its box comes after the handler, and the
    // engine runs while it is up.
    bool returned = false;
    QString shown;
    auto servedUnderBox = ProbeModal(
        [&](QWidget* m) {
            if (auto* box = qobject_cast<QMessageBox*>(m))
                shown = box->text();
            QVERIFY(pipe.Send());
        },
        [&] { return pipe.bytes == 1; });
    e.reactor.Post([&] {
        // Ok comes back although no box has been seen yet. The probe can find the box only in a
        // later turn of the loop, once this handler is done.
        QCOMPARE(GetNotifier().Show("The port 80 is in use", MsgKind::Error), MsgAnswer::Ok);
        returned = true;
    });
    // Both parts are needed: returned shows that the handler went on, and the probe's result that
    // a byte was read while the box was still up.
    QTRY_VERIFY_WITH_TIMEOUT(returned && *servedUnderBox, 10000);
    QCOMPARE(shown, QStringLiteral("The port 80 is in use"));

    // A question from a reactor handler waits for its answer, and the
    // reactor is not entered again under it: work that came meanwhile runs
    // once the handler has returned.
    bool asking = false, ranInside = false, ran = false;
    int ticksPending = 0;
    auto heldUnderQuestion = ProbeModal(
        [&](QWidget*) {
            // Posted from the box's own loop, while the handler that asked is still waiting. When
            // the post runs, it notes whether that question was still open.
            e.reactor.Post([&] {
                ranInside = asking;
                ran = true;
            });
        },
        // A few turns of the box's loop with the post ready to run.
        [&] { return !ran && Readable(e.reactor.Fd()) && ++ticksPending >= 3; });
    MsgAnswer answer = MsgAnswer::Ok;
    e.reactor.Post([&] {
        asking = true;
        answer = GetNotifier().Show({"Reload ?", MsgKind::Question, MsgButtons::YesNo, MsgAnswer::Yes});
        asking = false;
    });
    QTRY_VERIFY_WITH_TIMEOUT(ran, 10000);
    QVERIFY(*heldUnderQuestion);
    QVERIFY(!ranInside);
    QCOMPARE(answer, MsgAnswer::No); // closed: the escape answer, not the default
    // The notifier is a local of this test, so the global pointer must be set back before it goes
    // out of scope.
    SetNotifier(previous);
}

void ShellTest::shellAvailableNeedsADisplay_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<bool>("available");
    // A null QByteArray means that the variable is not set, an empty one that it is set to
    // nothing. Neither counts as a display.
    QTest::newRow("nothing") << QByteArray() << QByteArray() << QByteArray() << false;
    QTest::newRow("empty values") << QByteArray("") << QByteArray("") << QByteArray("") << false;
    QTest::newRow("X11") << QByteArray(":0") << QByteArray() << QByteArray() << true;
    QTest::newRow("Wayland") << QByteArray() << QByteArray("wayland-0") << QByteArray() << true;
    QTest::newRow("platform given") << QByteArray() << QByteArray() << QByteArray("offscreen") << true;
}

void ShellTest::shellAvailableNeedsADisplay()
{
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, wayland);
    QFETCH(QByteArray, platform);
    QFETCH(bool, available);
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    QByteArray saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        // Whether the variable was set is kept apart from its value, so that one set to nothing is
        // not removed when the environment is put back.
        had[i] = qEnvironmentVariableIsSet(names[i]);
        saved[i] = qgetenv(names[i]);
    }
    const QByteArray values[] = {display, wayland, platform};
    for (int i = 0; i < 3; ++i) {
        if (values[i].isNull())
            qunsetenv(names[i]);
        else
            qputenv(names[i], values[i]);
    }
    bool got = ShellAvailable();
    // The environment is restored before the result is compared, because a failing QCOMPARE leaves
    // the function at once and later tests would run with the changed variables.
    for (int i = 0; i < 3; ++i) {
        if (had[i])
            qputenv(names[i], saved[i]);
        else
            qunsetenv(names[i]);
    }
    QCOMPARE(got, available);
}

// Supplies main() with the application object that the widgets need, and runs the test slots in
// the order they are declared.
QTEST_MAIN(ShellTest)
#include "ShellTest.moc"
