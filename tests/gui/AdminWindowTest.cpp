// The administration window over a real document, offscreen: the item tree
// and list, the commands by menu action, key and mouse, the group and user
// dialogs, the Profile sheet, propagation over unlinked nodes, the close
// question, the hyperlink, and the database file shared with the admin
// command line both ways.
#include "access/AdminCommand.h"
#include "access/COstrelDoc.h"
#include "access/DatabaseFile.h"
#include "engine/EngineFrame.h"
#include "platform/Notifier.h"
#include "platform/Reactor.h"
#include "platform/registry/RegistryStore.h"
#include "shell/CAboutDlg.h"
#include "shell/CHyperLink.h"
#include "shell/CItemPropSheet.h"
#include "shell/CLView.h"
#include "shell/CMainFrame.h"
#include "shell/CTree.h"
#include "shell/CUnlinkedNodeDlg.h"
#include "shell/ListView.h"
#include "shell/QtNotifier.h"
#include "shell/ReactorDriver.h"
#include "shell/pages/CItemEditDlg.h"
#include "shell/pages/CMailSettingsPropPage.h"
#include "shell/pages/CPortSetPage.h"
#include "shell/pages/CProtocolDlg.h"
#include "proxy/ProxyEngine.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStatusBar>
#include <QHeaderView>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <sstream>


using namespace vs;

namespace {

// Listening without a port number lets the system choose a free one. The probe closes on return,
// which frees the port for the proxy but reserves nothing, so the caller should open it soon.
uint16_t FreeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return uint16_t(probe.serverPort());
}

// An origin server on this thread: every request is answered with its own path.
class HttpOrigin : public QTcpServer {
public:
    // Gives each connection a buffer of its own. A head that arrives in parts waits there for the
    // next readyRead, and several heads in one read are answered one after the other. A request is
    // taken to end at its blank line, so bodies are not supported.
    HttpOrigin()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                // Shared because the slot below outlives this loop; the buffer goes when the
                // socket's connection to the slot does.
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    *buffer += s->readAll();
                    int end;
                    while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
                        QByteArray head = buffer->left(end);
                        buffer->remove(0, end + 4);
                        // The second word of the request line: "GET /before HTTP/1.1" gives
                        // "/before", which is answered with Content-Length 7 and those seven
                        // bytes. The proxy has already reduced the absolute URI to its path by
                        // then.
                        QByteArray path = head.split(' ').value(1);
                        paths << QString::fromLatin1(path);
                        s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(path.size()) +
                                 "\r\n\r\n" + path);
                    }
                });
            }
        });
    }
    // Paths in order of arrival over all connections, so a test can tell which client was served
    // first.
    QStringList paths;
};

// What a box on screen offers: its buttons as "role:text", in order.
QStringList ButtonsOf(QMessageBox* box)
{
    static const QMap<int, QString> kRoles = {{QMessageBox::AcceptRole, "accept"}, {QMessageBox::RejectRole, "reject"},
                                              {QMessageBox::YesRole, "yes"},       {QMessageBox::NoRole, "no"}};
    QStringList out;
    for (QAbstractButton* b : box->buttons())
        out << kRoles.value(box->buttonRole(b), QStringLiteral("other")) + QLatin1Char(':') + b->text();
    // Sorted, so the expected lists don't depend on the order in which the platform's style lays
    // out the buttons.
    out.sort();
    return out;
}

// A browser's keep-alive connection to the proxy, on this thread.
class ProxyClient {
public:
    ProxyClient(uint16_t proxyPort, uint16_t originPort) : m_origin(originPort)
    {
        // This starts the connection without waiting for it; Send waits where that is needed.
        m_socket.connectToHost(QHostAddress::LocalHost, proxyPort);
    }
    // Written to the proxy (the connection is up, the bytes are with the kernel).
    bool Send(const QByteArray& path)
    {
        // The waits in here block on this one socket and don't run the Qt loop. They succeed even
        // while the proxy, which lives on the same thread, has not yet accepted the connection.
        if (m_socket.state() != QAbstractSocket::ConnectedState && !m_socket.waitForConnected(10000))
            return false;
        // Drops the previous body, so that Answer() can't hand it out as the reply to this
        // request.
        m_answer.clear();
        // A proxy is sent the absolute URI. The path in it is also the body expected back, as
        // HttpOrigin echoes it.
        m_socket.write("GET http://127.0.0.1:" + QByteArray::number(m_origin) + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return m_socket.waitForBytesWritten(10000);
    }
    // The body received so far for the latest request.
    QByteArray Answer()
    {
        // Collects what has arrived and takes one whole response off the front; anything short of
        // that stays for the next call. With a head ending at "end" and Content-Length 7, end + 4
        // + 7 bytes must be there. The result is empty until then, and afterwards keeps the body
        // until the next Send.
        m_received += m_socket.readAll();
        int end = m_received.indexOf("\r\n\r\n");
        if (end >= 0) {
            int length = 0;
            // Header names are compared without regard to case. "content-length:" has 15
            // characters, so mid(15) is the value, and trimmed() also takes off the CR that
            // splitting at LF leaves. Without the header the length is 0.
            for (const QByteArray& line : m_received.left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toInt();
            if (m_received.size() >= end + 4 + length) {
                m_answer = m_received.mid(end + 4, length);
                m_received.remove(0, end + 4 + length);
            }
        }
        return m_answer;
    }
    // Sends and waits (bounded) for the answer, serving the Qt loop meanwhile.
    bool Get(const QByteArray& path)
    {
        // qWaitFor keeps the event loop running, which the proxy and the origin need, being on
        // this same thread; a blocking wait would stop both. The proxy's reactor must be driven
        // from the Qt loop by a ReactorDriver for this to succeed.
        return Send(path) && QTest::qWaitFor([&] { return Answer() == path; }, 10000);
    }

private:
    QTcpSocket m_socket;
    uint16_t m_origin;
    QByteArray m_received, m_answer;
};

// Everything under the window, on a home folder of its own. The order of the members matters: the
// document refers to the reactor and the registry, the frame to the document, and the folder holds
// their files, so they have to be destroyed in reverse.
struct Admin {
    QTemporaryDir home;
    Reactor reactor;
    RegistryStore registry{home.filePath(QStringLiteral("registry.reg")).toStdString()};
    std::unique_ptr<COstrelDoc> doc;
    std::unique_ptr<EngineFrame> frame;
    RecordingNotifier notifier;
    // Read by the member initialiser, before the constructor's body installs the recording
    // notifier, so this is the one that was there before the test.
    Notifier* previous = &GetNotifier();

    Admin()
    {
        doc = std::make_unique<COstrelDoc>(reactor, registry, home.path().toStdString());
        // Name lookups fail at once, so no test waits for or depends on a name server.
        doc->resolve = [](const std::string&, uint32_t*) { return -1; };
        frame = std::make_unique<EngineFrame>(*doc);
        frame->Create(false);
        SetNotifier(&notifier);
    }
    ~Admin()
    {
        // The global pointer must leave the recording notifier before that member is destroyed,
        // and the document's refresh is joined while reactor and registry still exist.
        SetNotifier(previous);
        doc->JoinRefresh();
    }
    AccessDatabase& Db() { return doc->Database(); }
    // An HTTP proxy port on the loopback, opened the way the program opens its
    // listeners; its port, or 0.
    uint16_t StartHttpProxy()
    {
        doc->LoadConfiguration();
        Configuration& c = doc->Config();
        // Port 0 keeps the protocols of the default configuration closed. Record 0 then becomes
        // the one listener, on a port nobody else uses, so the test doesn't touch the well-known
        // ports.
        for (auto& p : c.protocols)
            p.listenPort = 0;
        ProtocolRecord& http = c.protocols[0];
        CopyField(http.name, std::string("http"));
        http.type = uint16_t(kProtoHttp | kProtoTcp);
        http.listenPort = FreeLoopbackPort();
        http.serverPort = 80;
        c.flags |= kFlagViaLan;
        doc->SaveConfiguration();
        auto proxy = std::make_unique<ProxyEngine>(*doc);
        // Taken before the move: the document owns the engine from the next line on, and m_proxy
        // only looks at it.
        m_proxy = proxy.get();
        doc->SetProxy(std::move(proxy));
        doc->StartEngine();
        return m_proxy->ListenerPort(0);
    }
    size_t Sessions() const { return m_proxy ? m_proxy->SessionCount() : 0; }
    // Not owned, and null until StartHttpProxy has run; Sessions() then answers 0.
    ProxyEngine* m_proxy = nullptr;
    std::string Home() const { return home.path().toStdString(); }
    int Command(const std::vector<std::string>& words, std::string* out = nullptr)
    {
        // Runs the command line in this process, but on its own reading of the home folder. It
        // shares files with the window and not the document in memory, so it stands for a second
        // program. Its standard input is empty, so commands that read a password are run directly
        // instead.
        std::istringstream in;
        std::ostringstream o, e;
        int rc = RunAdminCommand(Home(), words, in, o, e);
        if (out)
            *out = o.str();
        return rc;
    }
    std::vector<std::string> Texts() const
    {
        // A copy of the texts recorded since the last Clear(), oldest first; back() is the latest
        // message.
        std::vector<std::string> v;
        for (const auto& m : notifier.Messages())
            v.push_back(m.text);
        return v;
    }
};

// Owns the pending modal watchers of one test; they go with it.
QObject* g_watchers = nullptr;

// After a failed check inside a dialog's handler nobody would close the
// dialogs: close them all so the test ends instead of hanging.
void CloseModalsAfterFailure()
{
    if (!QTest::currentTestFailed())
        return;
    // Rejecting a dialog uncovers the one that opened it, so the loop works down through as many
    // as ten nested dialogs.
    for (int i = 0; i < 10; ++i)
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            d->reject();
}

// Runs f on the next modal dialog not yet handed to a handler, once it is
// on screen (polling, bounded).
void OnModal(std::function<void(QWidget*)> f, QWidget* = nullptr)
{
    // Must be called before the click or trigger that opens the dialog, because that call returns
    // only when the dialog has closed. For a dialog opened from within a dialog, the outer handler
    // calls OnModal again. The timer belongs to g_watchers, so a watcher still waiting at the end
    // of a test is deleted by cleanup().
    auto* timer = new QTimer(g_watchers);
    auto tries = std::make_shared<int>(0);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, f] {
        QWidget* m = QApplication::activeModalWidget();
        // The property marks a dialog that already has its handler. Without it, a watcher set up
        // inside that handler for the next dialog would take the current one, which is still the
        // active modal widget.
        bool ready = m && m->isVisible() && !m->property("vsHandled").toBool();
        // Gives up after 1000 rounds of 5 ms, about five seconds. The handler is then not called,
        // so tests count or record what their handlers see and check it afterwards.
        if (!ready && ++*tries < 1000)
            return;
        // Stopped before the handler runs: the handler may open further dialogs, whose event loops
        // would otherwise let this timer fire again in the middle of it.
        timer->stop();
        timer->deleteLater();
        if (ready) {
            m->setProperty("vsHandled", true);
            QApplication::processEvents();
            f(m);
            CloseModalsAfterFailure();
        }
    });
    timer->start();
}

void Type(QLineEdit* e, const QString& text)
{
    // Real key strokes go through the field's own input handling, as a user's would. Selecting the
    // text first makes them replace what is there instead of adding to it.
    e->setFocus();
    e->selectAll();
    QTest::keyClicks(e, text);
}

// Depth first, a node before its children. A null start is allowed and finds nothing, so a caller
// can pass a root that may be missing.
CTreeNode* Find(CTreeNode* from, const std::string& name)
{
    if (!from)
        return nullptr;
    if (from->item->NameText() == name)
        return from;
    for (auto& c : from->children)
        if (CTreeNode* n = Find(c.get(), name))
            return n;
    return nullptr;
}

QStringList ListNames(CLView* list)
{
    QStringList names;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        names << list->topLevelItem(i)->text(0);
    return names;
}

// A failed check in here returns from Click alone and the caller carries on. When that caller is
// an OnModal handler, CloseModalsAfterFailure then ends the dialogs left open.
void Click(QWidget* w)
{
    // A page just brought to the front is laid out first.
    QApplication::processEvents();
    QVERIFY2(w->isVisible(), "clicked widget is on screen");
    // Check boxes and radios take clicks on their mark and text only.
    QPoint at = qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w) ? QPoint(8, w->height() / 2) : w->rect().center();
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
}

} // namespace

// A new test needs its slot declared here, and a data-driven one also the slot with "_data" added
// to its name, which Qt Test calls first to fill in the rows.
class AdminWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function, and for each row of a data-driven one, so no
    // test sees the tree, files or messages of another.
    void init()
    {
        g_watchers = new QObject;
        m_admin = std::make_unique<Admin>();
    }
    void cleanup()
    {
        // The watchers go first: their handlers refer to locals of a test function that has
        // already returned. The window goes before Admin, whose frame and document it uses.
        delete g_watchers;
        g_watchers = nullptr;
        m_window.reset();
        m_admin.reset();
    }

    void firstDisplayMenusAndLayout();
    void buildTreeThroughDialogs();
    void ipv6ItemsThroughDialogs();
    void descendByDoubleClickAndReturnWithBackspace();
    void cannotInsertInAUser();
    void rootIsNeverDeleted();
    void closeAsksOnceAndCancelKeeps();
    void enterEditsAndF6MovesBetweenPanes();
    void layoutFollowsTheWindowAndItsContent();
    void sheetTabsAndApplyThenCancel();
    void mailboxPageNeverShowsPasswords();
    void propagationAsksForUnlinkedNodes_data();
    void propagationAsksForUnlinkedNodes();
    void unlinkedPathIsElidedAtTheFront();
    void questionsOfferTheirButtons_data();
    void questionsOfferTheirButtons();
    void hyperlinkOpensOrExplains();
    void preferencesNeedAHandler();
    void windowAndCommandLineShareTheFile();
    void saveAsksBeforeOverwritingANewerFile();
    void reloadWaitsUntilTheItemDialogsClose();
    void saveAndReloadTakeTheCommandLinesLock();

private:
    // Builds the window at the first call, so a test can prepare the document beforehand; later
    // calls return the same window. A window that doesn't become active is only warned about.
    CMainFrame& Window()
    {
        if (!m_window) {
            m_window = std::make_unique<CMainFrame>(*m_admin->frame, nullptr);
            m_window->show();
            m_window->activateWindow();
            if (!QTest::qWaitForWindowActive(m_window.get()))
                qWarning("window not active");
        }
        return *m_window;
    }
    // Puts the focus into the tree as well as the selection, because commands depend on the active
    // view: Delete item, for one, is unavailable while the list is active. The name is looked up
    // afresh at each call, so it also finds nodes inserted since.
    void Select(const std::string& name)
    {
        CMainFrame& w = Window();
        // A closed dialog leaves no active window offscreen; keys need one.
        if (QApplication::activeWindow() != &w) {
            w.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&w));
        }
        w.Tree()->setFocus();
        w.Tree()->SelectNode(Find(m_admin->Db().Root(), name));
    }
    // Inserts through the real dialog under the tree's selected node.
    void InsertGroup(const QString& name, const QString& first = {}, const QString& last = {})
    {
        // The watcher is set before the trigger below, which doesn't return until the dialog has
        // closed. An empty "first" leaves the range box alone and makes a group without a range.
        OnModal([=](QWidget* m) {
            auto* dlg = qobject_cast<CGroupDlg*>(m);
            QVERIFY(dlg);
            Type(dlg->Description(), name);
            if (!first.isEmpty()) {
                Click(dlg->RangeBox());
                Type(dlg->First(), first);
                Type(dlg->Last(), last);
            }
            Click(dlg->OkButton());
        });
        Window().Action(kCmdInsertGroup)->trigger();
    }
    // An empty address stands for a dynamic one: the Dynamic box is clicked instead of typing into
    // the address field. The user goes under the node selected in the tree.
    void InsertUser(const QString& name, const QString& address, const QString& computer = {})
    {
        OnModal([=](QWidget* m) {
            auto* dlg = qobject_cast<CUserDlg*>(m);
            QVERIFY(dlg);
            Type(dlg->NameEdit(), name);
            if (!computer.isEmpty())
                Type(dlg->ComputerEdit(), computer);
            if (address.isEmpty())
                Click(dlg->DynamicBox());
            else
                Type(dlg->AddressEdit(), address);
            Click(dlg->OkButton());
        });
        Window().Action(kCmdInsertUser)->trigger();
    }
    void SmallTree()
    {
        Select("Corporate");
        InsertGroup(QStringLiteral("Sales"), QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.100"));
        Select("Sales");
        InsertUser(QStringLiteral("alice"), QStringLiteral("10.0.0.5"));
        Select("Sales");
        InsertUser(QStringLiteral("bob"), QString(), QStringLiteral("bobpc"));
        Select("Corporate");
        InsertGroup(QStringLiteral("Lab"));
    }

    std::unique_ptr<Admin> m_admin;
    std::unique_ptr<CMainFrame> m_window;
};

void AdminWindowTest::firstDisplayMenusAndLayout()
{
    CMainFrame& w = Window();
    // The default tree, expanded and selected.
    QCOMPARE(w.Tree()->topLevelItemCount(), 1);
    QCOMPARE(w.Tree()->topLevelItem(0)->text(0), QStringLiteral("Corporate"));
    QCOMPARE(w.Tree()->SelectedNode(), m_admin->Db().Root());
    // The outer splitter holds the inner one first, and the inner one has the tree before the
    // list.
    QCOMPARE(w.OuterSplitter()->widget(0), static_cast<QWidget*>(w.InnerSplitter()));
    QCOMPARE(w.InnerSplitter()->widget(0), static_cast<QWidget*>(w.Tree()));
    QCOMPARE(w.InnerSplitter()->widget(1), static_cast<QWidget*>(w.List()));
    QCOMPARE(w.List()->headerItem()->text(2), QStringLiteral("IP-Address"));
    QVERIFY(w.List()->columnWidth(3) >= 140);

    QStringList menus;
    for (QAction* a : w.menuBar()->actions())
        menus << a->text();
    QCOMPARE(menus, (QStringList{"&File", "&Edit", "&Options", "&Help"}));
    auto* file = w.menuBar()->findChild<QMenu*>(QStringLiteral("menuFile"));
    QStringList items;
    // Separators read as "-", so the comparison below also fixes how the menu is grouped.
    for (QAction* a : file->actions())
        items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(items, (QStringList{"&Save configuration", "-", "Start modem &connection", "&End modem connection", "-", "E&xit"}));
    QCOMPARE(w.Action(kCmdDeleteItem)->shortcuts().size(), 2);
    QCOMPARE(w.Action(kCmdInsertUser)->statusTip(), QStringLiteral("Inserts an user"));
    QCOMPARE(w.Action(kCmdInsertUser)->toolTip(), QStringLiteral("Insert an user"));

    auto* bar = w.findChild<QToolBar*>(QStringLiteral("toolbar"));
    // Each tool button's action carries its command number as data, and a separator reads as 0.
    // The list below thus pins the order of the buttons and their grouping.
    QList<int> ids;
    for (QAction* a : bar->actions())
        ids << (a->isSeparator() ? 0 : a->data().toInt());
    QCOMPARE(ids, (QList<int>{1103, 1104, 0, 32789, 32788, 32787, 0, 32776}));
}

void AdminWindowTest::buildTreeThroughDialogs()
{
    CMainFrame& w = Window();
    // A refused range keeps the dialog open with its message; fixed, it goes in.
    Select("Corporate");
    // One handler does the refused and the accepted attempt, since the refusal leaves the same
    // dialog open.
    OnModal([this](QWidget* m) {
        auto* dlg = qobject_cast<CGroupDlg*>(m);
        QVERIFY(dlg);
        QCOMPARE(dlg->windowTitle(), QStringLiteral("Group"));
        // It opens ready to type the name; its Help names the buttons as shown.
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(dlg->Description()));
        QPushButton* help = nullptr;
        for (QPushButton* b : dlg->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("&Help"))
                help = b;
        QVERIFY(help);
        Click(help);
        QVERIFY(m_admin->Texts().back().find("Configure: ") != std::string::npos);
        QVERIFY(m_admin->Texts().back().find('&') == std::string::npos);
        Type(dlg->Description(), QStringLiteral("Sales"));
        // The address fields open up only once the range box is checked.
        QVERIFY(!dlg->First()->isEnabled());
        Click(dlg->RangeBox());
        Type(dlg->First(), QStringLiteral("10.0.0.20"));
        Type(dlg->Last(), QStringLiteral("10.0.0.10"));
        Click(dlg->OkButton());
        QVERIFY(dlg->isVisible());
        QCOMPARE(m_admin->Texts().back(), std::string("The initial address can't be greater then the final !"));
        // Clearing the range empties both fields; checking it again shows them empty.
        Click(dlg->RangeBox());
        Click(dlg->RangeBox());
        QVERIFY(dlg->First()->text().isEmpty() && dlg->Last()->text().isEmpty());
        Type(dlg->First(), QStringLiteral("10.0.0.1"));
        Type(dlg->Last(), QStringLiteral("10.0.0.100"));
        Click(dlg->OkButton());
    });
    w.Action(kCmdInsertGroup)->trigger();
    QVERIFY(Find(m_admin->Db().Root(), "Sales"));

    Select("Sales");
    bool nameFocused = false;
    OnModal([&nameFocused](QWidget* m) {
        auto* dlg = qobject_cast<CUserDlg*>(m);
        QVERIFY(dlg);
        // Recorded before anything is typed, because Type moves the focus itself.
        nameFocused = dlg->focusWidget() == dlg->NameEdit();
        Type(dlg->NameEdit(), QStringLiteral("alice"));
        Type(dlg->AddressEdit(), QStringLiteral("10.0.0.5"));
        Click(dlg->OkButton());
    });
    w.Action(kCmdInsertUser)->trigger();
    QVERIFY(nameFocused);
    Select("Sales");
    InsertUser(QStringLiteral("bob"), QString(), QStringLiteral("bobpc"));

    Select("Sales");
    QCOMPARE(ListNames(w.List()), (QStringList{"alice", "bob"}));
    QTreeWidgetItem* alice = w.List()->topLevelItem(0);
    QCOMPARE(alice->text(1), QStringLiteral("User"));
    QCOMPARE(alice->text(2), QStringLiteral("10.0.0.5"));
    QTreeWidgetItem* bob = w.List()->topLevelItem(1);
    QCOMPARE(bob->text(2), QStringLiteral("Dynamic"));
    QCOMPARE(bob->text(3), QStringLiteral("bobpc"));
    QTreeWidgetItem* sales = w.Tree()->ItemOf(Find(m_admin->Db().Root(), "Sales"));
    // The group is expanded without the test asking for it, so the users just inserted are in
    // sight.
    QVERIFY(sales && sales->isExpanded());
    QCOMPARE(sales->childCount(), 2);
    QVERIFY(m_admin->doc->Modified());
    // A user selected in the tree shows alone; an empty group shows nothing.
    Select("bob");
    QCOMPARE(ListNames(w.List()), QStringList{"bob"});
    Select("Corporate");
    InsertGroup(QStringLiteral("Lab"));
    Select("Lab");
    QCOMPARE(w.List()->topLevelItemCount(), 0);
}

void AdminWindowTest::ipv6ItemsThroughDialogs()
{
    CMainFrame& w = Window();
    // A prefix with host bits set is refused with the network it probably meant.
    Select("Corporate");
    OnModal([this](QWidget* m) {
        auto* dlg = qobject_cast<CGroupDlg*>(m);
        QVERIFY(dlg);
        Type(dlg->Description(), QStringLiteral("Lan6"));
        Click(dlg->RangeBox());
        // A /64 prefix leaves the low 64 bits to the hosts, and the final "::1" sets one of them.
        // With those bits cleared the text is 2001:db8:1::/64, which the message offers and the
        // handler types next.
        Type(dlg->First(), QStringLiteral("2001:db8:1::1/64"));
        Click(dlg->OkButton());
        QVERIFY(dlg->isVisible());
        QCOMPARE(m_admin->Texts().back(), std::string("Wrong IP-address !\n\"2001:db8:1::1/64\" has bits set past its "
                                                      "prefix; the network is 2001:db8:1::/64."));
        dlg->First()->clear();
        Type(dlg->First(), QStringLiteral("2001:db8:1::/64"));
        Click(dlg->OkButton());
    });
    w.Action(kCmdInsertGroup)->trigger();
    QVERIFY(Find(m_admin->Db().Root(), "Lan6"));
    Select("Lan6");
    InsertUser(QStringLiteral("ada"), QStringLiteral("2001:db8:1::a"));
    QCOMPARE(ListNames(w.List()), (QStringList{"ada"}));
    QCOMPARE(w.List()->topLevelItem(0)->text(2), QStringLiteral("2001:db8:1::a"));
    // Both lookups find rights. The address ending in "a" is ada's own; the one ending in "b"
    // belongs to no user but lies in the group's /64, so the rights that come back are Lan6's.
    ClientRights r;
    QCOMPARE(m_admin->Db().FindClientByAddressText("2001:db8:1::a", r), 1);
    QCOMPARE(m_admin->Db().FindClientByAddressText("2001:db8:1::b", r), 1);
    QCOMPARE(r.DisplayName(), std::string("Lan6"));

    // The dialog opens again on the range as it reads back.
    Select("Lan6");
    // Filled by the handler and compared after the dialog has closed. A range given as a prefix
    // comes back whole in the first field and leaves the last one empty.
    QString first, last;
    OnModal([&](QWidget* m) {
        auto* dlg = qobject_cast<CGroupDlg*>(m);
        QVERIFY(dlg);
        first = dlg->First()->text();
        last = dlg->Last()->text();
        dlg->reject();
    });
    QTest::keyClick(w.Tree(), Qt::Key_Return);
    QCOMPARE(first, QStringLiteral("2001:db8:1::/64"));
    QCOMPARE(last, QString());
}

void AdminWindowTest::descendByDoubleClickAndReturnWithBackspace()
{
    SmallTree();
    CMainFrame& w = Window();
    Select("Corporate");
    QCOMPARE(ListNames(w.List()), (QStringList{"Lab", "Sales"}));
    // Rows are sorted by name, so Lab comes first although Sales was inserted before it, and row 1
    // is Sales.
    QTreeWidgetItem* row = w.List()->topLevelItem(1);
    QRect r = w.List()->visualItemRect(row);
    // A double click is a press and release, then the second press.
    QTest::mouseClick(w.List()->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(w.List()->viewport(), Qt::LeftButton, {}, r.center());
    // Waits for the list, as the change of view may come from queued events after the click.
    QTRY_COMPARE(ListNames(w.List()), (QStringList{"alice", "bob"}));
    QCOMPARE(w.Tree()->SelectedNode(), Find(m_admin->Db().Root(), "Sales"));
    w.List()->setFocus();
    QTest::keyClick(w.List(), Qt::Key_Backspace);
    QTRY_COMPARE(ListNames(w.List()), (QStringList{"Lab", "Sales"}));
}

void AdminWindowTest::cannotInsertInAUser()
{
    SmallTree();
    CMainFrame& w = Window();
    Select("alice");
    bool opened = false;
    // This watcher is expected not to fire; it notices a dialog that should not open, and closes
    // it so that the test doesn't hang. cleanup() deletes it.
    OnModal([&opened](QWidget* m) {
        opened = true;
        m->close();
    });
    m_admin->notifier.Clear();
    w.Action(kCmdInsertUser)->trigger();
    QCOMPARE(m_admin->Texts(), std::vector<std::string>{"Cannot insert in a user !"});
    // A dialog opened from queued work would run (and be seen) in here.
    QCoreApplication::processEvents();
    QVERIFY(!opened);
    // The watcher looks only every 5 ms, so a dialog that has just opened could still be unseen by
    // it; this asks Qt directly.
    QVERIFY(!QApplication::activeModalWidget());
}

void AdminWindowTest::rootIsNeverDeleted()
{
    SmallTree();
    CMainFrame& w = Window();
    Select("Corporate");
    QVERIFY(!w.Action(kCmdDeleteItem)->isEnabled());
    m_admin->notifier.Clear();
    // Triggering a disabled action does nothing, and the three shortcuts that follow must be just
    // as silent: no question is recorded and both groups remain.
    w.Action(kCmdDeleteItem)->trigger();
    QTest::keyClick(w.Tree(), Qt::Key_X, Qt::ControlModifier);
    QTest::keyClick(w.Tree(), Qt::Key_Delete);
    QTest::keyClick(w.Tree(), Qt::Key_Delete, Qt::ShiftModifier);
    QVERIFY(m_admin->Texts().empty());
    QVERIFY(m_admin->Db().Root());
    QCOMPARE(m_admin->Db().Root()->children.size(), size_t(2));

    // Any other item: the same keys ask, and Yes deletes it.
    m_admin->notifier.answer = [](const std::string&) { return MsgAnswer::Yes; };
    Select("Lab");
    QVERIFY(w.Action(kCmdDeleteItem)->isEnabled());
    QTest::keyClick(w.Tree(), Qt::Key_X, Qt::ControlModifier);
    // Exactly one message: a single key press asks once.
    QCOMPARE(m_admin->Texts(), std::vector<std::string>{"Delete \"Lab\" ?"});
    QVERIFY(!Find(m_admin->Db().Root(), "Lab"));
    QCOMPARE(w.Tree()->topLevelItem(0)->childCount(), 1);
}

void AdminWindowTest::closeAsksOnceAndCancelKeeps()
{
    SmallTree();
    CMainFrame& w = Window();
    // Counts the window's ended signal, which must come when the window really closes and not when
    // the close is cancelled.
    QSignalSpy ended(&w, &CMainFrame::ended);
    m_admin->notifier.Clear();
    m_admin->notifier.answer = [](const std::string&) { return MsgAnswer::Cancel; };
    w.close();
    QCOMPARE(m_admin->Texts(), std::vector<std::string>{"Settings were modified, save current value ?"});
    QVERIFY(w.isVisible());
    QCOMPARE(ended.count(), 0);
    // Yes saves and closes: the file has the tree.
    m_admin->notifier.answer = [](const std::string&) { return MsgAnswer::Yes; };
    w.close();
    QCOMPARE(ended.count(), 1);
    // One question for each attempt to close: the cancelled one and the confirmed one.
    QCOMPARE(m_admin->Texts().size(), size_t(2));
    std::string listing;
    // The command reads the database file, so finding alice in its listing shows that Yes saved
    // the tree and did not merely close the window.
    QCOMPARE(m_admin->Command({"list"}, &listing), 0);
    QVERIFY(listing.find("Corporate/Sales/alice\tuser") != std::string::npos);
}

void AdminWindowTest::enterEditsAndF6MovesBetweenPanes()
{
    SmallTree();
    CMainFrame& w = Window();
    Select("Corporate");
    // The dialogs' titles tell which item Enter opened: the root's dialog is called "Corporate", a
    // user's "User". The handlers reject both dialogs, so nothing changes.
    QString title;
    OnModal([&title](QWidget* m) {
        title = m->windowTitle();
        static_cast<QDialog*>(m)->reject();
    });
    QTest::keyClick(w.Tree(), Qt::Key_Return);
    QCOMPARE(title, QStringLiteral("Corporate"));
    // The list's Enter edits its selected row.
    Select("Sales");
    w.List()->setFocus();
    // Row 0 of Sales is alice, a user, while the tree still has the group selected. Had Enter
    // acted on the tree's selection, the title would not be "User".
    w.List()->setCurrentItem(w.List()->topLevelItem(0));
    OnModal([&title](QWidget* m) {
        title = m->windowTitle();
        static_cast<QDialog*>(m)->reject();
    });
    QTest::keyClick(w.List(), Qt::Key_Return);
    QCOMPARE(title, QStringLiteral("User"));

    Select("Sales");
    // F6 goes from the tree to the list and on to the traffic list; Shift+F6 goes one step back.
    QTest::keyClick(w.Tree(), Qt::Key_F6);
    QVERIFY(w.List()->hasFocus());
    QCOMPARE(w.Active(), ActiveView::List);
    QTest::keyClick(w.List(), Qt::Key_F6);
    QVERIFY(w.Traffic()->hasFocus());
    QTest::keyClick(w.Traffic(), Qt::Key_F6, Qt::ShiftModifier);
    QVERIFY(w.List()->hasFocus());
    // With the list active, Delete item is unavailable and Propagate is not.
    QVERIFY(!w.Action(kCmdDeleteItem)->isEnabled());
    QVERIFY(w.Action(kCmdPropagate)->isEnabled());
}

void AdminWindowTest::layoutFollowsTheWindowAndItsContent()
{
    CMainFrame& w = Window();
    // Panes keep their proportions through a resize; the last columns take the rest.
    auto share = [](QSplitter* s) { return double(s->sizes()[0]) / (s->sizes()[0] + s->sizes()[1]); };
    // The share is the first pane's part of the two: sizes 300 and 900 give 0.25. The 0.02 allowed
    // below leaves room for rounding to whole pixels.
    const double outer = share(w.OuterSplitter()), inner = share(w.InnerSplitter());
    w.resize(1600, 1000);
    QTRY_COMPARE(w.size(), QSize(1600, 1000));
    QVERIFY(std::abs(share(w.OuterSplitter()) - outer) < 0.02);
    QVERIFY(std::abs(share(w.InnerSplitter()) - inner) < 0.02);
    QVERIFY(w.OuterSplitter()->sizes()[0] > 300);
    for (QTreeView* v : {static_cast<QTreeView*>(w.List()), static_cast<QTreeView*>(w.Traffic())}) {
        QHeaderView* h = v->header();
        int used = 0;
        for (int c = 0; c < h->count(); ++c)
            used += h->sectionSize(c);
        // The column widths add up to exactly the visible width, so there is neither an empty
        // strip at the right nor anything to scroll sideways.
        QCOMPARE(used, h->viewport()->width());
    }

    // Headings and cells fit: "Status" whole, a five-digit port not cut.
    std::string row = "12:00:00,Web,anna,27015,generic,games.example.net,relay 27015";
    // The fourth field of this record, column 3 of the list, is the port 27015, whose width is
    // checked below.
    m_admin->frame->Traffic().InsertSwap(row);
    QHeaderView* h = w.Traffic()->header();
    const QFontMetrics fm = w.Traffic()->fontMetrics();
    QVERIFY(h->sectionSize(0) >= fm.horizontalAdvance(QStringLiteral("Status")));
    QVERIFY(h->sectionSize(3) > fm.horizontalAdvance(QStringLiteral("27015")));
    QVERIFY(h->sectionSize(3) >= 36);

    // The smallest window still shows every status pane whole.
    w.resize(100, 100);
    // 100 by 100 is less than the window allows, so the resize ends at its minimum size.
    QTRY_COMPARE(w.size(), w.minimumSize());
    QApplication::processEvents();
    for (int i = 0; i < 4; ++i)
        QVERIFY2(w.Pane(i)->width() >= w.Pane(i)->minimumWidth(), qPrintable(w.Pane(i)->text()));
    QVERIFY(w.Pane(3)->geometry().right() <= w.statusBar()->width());
    // A prompt takes the whole bar while it shows.
    w.statusBar()->showMessage(w.Action(kCmdRecalculateDynamic)->statusTip());
    QVERIFY(!w.Pane(1)->isVisible());
    w.statusBar()->clearMessage();
    QVERIFY(w.Pane(1)->isVisible());
}

void AdminWindowTest::sheetTabsAndApplyThenCancel()
{
    SmallTree();
    CMainFrame& w = Window();
    CTreeNode* sales = Find(m_admin->Db().Root(), "Sales");
    // Kept as a number, to compare with the live item once both dialogs have been cancelled.
    const uint32_t before = sales->item->protocolSet.ports;
    QVERIFY(before & kPortHttp);
    Select("Sales");
    int groupTabs = 0;
    bool tempChanged = false;
    OnModal([&](QWidget* m) {
        auto* dlg = qobject_cast<CGroupDlg*>(m);
        QVERIFY(dlg);
        // The watcher for the sheet has to be set from inside the group dialog's handler, before
        // Configure is clicked: that click returns only when the sheet has closed.
        OnModal(
            [&](QWidget* s) {
                auto* sheet = qobject_cast<CItemPropSheet*>(s);
                QVERIFY(sheet);
                QCOMPARE(sheet->windowTitle(), QStringLiteral("Profile"));
                groupTabs = sheet->Tabs()->count();
                QCOMPARE(sheet->Tabs()->tabText(0), QStringLiteral("Protocols"));
                auto* page = qobject_cast<CPortSetPage*>(sheet->Page(0));
                QVERIFY(page->Box(0)->isChecked());
                Click(page->Box(0)); // HTTP off
                QVERIFY(sheet->ApplyButton()->isEnabled());
                // Apply writes into the dialog's temporary item. The sheet's Cancel right after it
                // does not take that back, which tempChanged checks once the sheet has closed.
                Click(sheet->ApplyButton());
                Click(sheet->CancelButton());
            },
            dlg);
        Click(dlg->ConfigureButton());
        tempChanged = (dlg->Model().Temp().protocolSet.ports & kPortHttp) == 0;
        Click(dlg->CancelButton());
    });
    w.Action(kCmdEditSettings)->trigger();
    QCOMPARE(groupTabs, 2);
    QVERIFY(tempChanged);
    // The dialog's Cancel dropped the temporary item and its change.
    sales = Find(m_admin->Db().Root(), "Sales");
    QCOMPARE(sales->item->protocolSet.ports, before);

    // The user's sheet has three tabs; OK in both keeps the Audit change.
    Select("alice");
    int userTabs = 0;
    OnModal([&](QWidget* m) {
        auto* dlg = qobject_cast<CUserDlg*>(m);
        QVERIFY(dlg);
        OnModal(
            [&](QWidget* s) {
                auto* sheet = qobject_cast<CItemPropSheet*>(s);
                userTabs = sheet->Tabs()->count();
                QCOMPARE(sheet->Tabs()->tabText(2), QStringLiteral("Mailbox"));
                // Each page has the height it needs, not the Mailbox page's.
                const int portsHeight = sheet->height();
                sheet->Tabs()->setCurrentIndex(2);
                QVERIFY(sheet->height() > portsHeight);
                sheet->Tabs()->setCurrentIndex(0);
                QCOMPARE(sheet->height(), portsHeight);
                sheet->Tabs()->setCurrentIndex(1);
                auto* audit = qobject_cast<CPortSetPage*>(sheet->Page(1));
                // Boxes are cleared without clicks, then IRC alone is clicked on. The stored set
                // can therefore be compared with exactly kPortIrc at the end.
                for (int i = 0; i < kPortBoxCount; ++i)
                    audit->Box(i)->setChecked(false);
                Click(audit->Box(10)); // IRC alone
                Click(audit->DisableRadio());
                // Switching the audit off greys the boxes but keeps their marks, so the item ends
                // up with the IRC bit stored and enabled at 0.
                QVERIFY(!audit->Box(10)->isEnabled() && audit->Box(10)->isChecked());
                Click(sheet->OkButton());
            },
            dlg);
        Click(dlg->ConfigureButton());
        Click(dlg->OkButton());
    });
    w.Action(kCmdEditSettings)->trigger();
    QCOMPARE(userTabs, 3);
    CItem* alice = Find(m_admin->Db().Root(), "alice")->item;
    QCOMPARE(alice->auditSet.ports, uint32_t(kPortIrc));
    QCOMPARE(alice->auditSet.enabled, 0);
    // Settings of her own unlink the user from her group; propagation then asks before it
    // overwrites them.
    QVERIFY(!alice->IsLinked());
}

void AdminWindowTest::mailboxPageNeverShowsPasswords()
{
    SmallTree();
    // A stored internal password and one external mailbox, from the command line.
    m_admin->doc->OnSaveConfiguration();
    {
        std::istringstream in("pw\npw\n");
        std::ostringstream o, e;
        QCOMPARE(RunAdminCommand(m_admin->Home(), {"add-extern", "Corporate/Sales/alice", "--server", "pop.example.com", "--login", "al"}, in, o, e), 0);
        std::istringstream in2("inner\n");
        QCOMPARE(RunAdminCommand(m_admin->Home(), {"set-mailbox", "Corporate/Sales/alice", "--service", "on", "--mailbox", "al", "--password"}, in2, o, e), 0);
    }
    // CheckDatabaseFile does not reload over unsaved edits, so the document has to count as
    // unmodified before it can pick up what the commands wrote.
    m_admin->Db().SetModified(false);
    CMainFrame& w = Window();
    QVERIFY(w.CheckDatabaseFile());
    Select("alice");
    // Starts as something other than empty, so that the final comparison with an empty text also
    // shows that the handler ran and read the fields.
    QString shownPassword = QStringLiteral("<none>");
    bool echoHidden = false;
    QStringList rows;
    OnModal([&](QWidget* m) {
        auto* dlg = qobject_cast<CUserDlg*>(m);
        OnModal(
            [&](QWidget* s) {
                auto* sheet = qobject_cast<CItemPropSheet*>(s);
                sheet->Tabs()->setCurrentIndex(2);
                auto* page = qobject_cast<CMailSettingsPropPage*>(sheet->Page(2));
                // Both password fields in one text, which is empty only when neither of them shows
                // anything.
                shownPassword = page->Password()->text() + page->Again()->text();
                echoHidden = page->Password()->echoMode() == QLineEdit::Password;
                for (int i = 0; i < page->List()->topLevelItemCount(); ++i)
                    rows << page->List()->topLevelItem(i)->text(0) + "@" + page->List()->topLevelItem(i)->text(1);
                QCOMPARE(page->Mailbox()->text(), QStringLiteral("al"));
                // "&Add...": the server typed in capitals is kept in lower case.
                OnModal([](QWidget* e) {
                    auto* ext = qobject_cast<CExternMailboxDlg*>(e);
                    QVERIFY(ext);
                    QVERIFY(ext->Password()->text().isEmpty());
                    QCOMPARE(ext->Password()->echoMode(), QLineEdit::Password);
                    Type(ext->Server(), QStringLiteral("POP.Other.ORG"));
                    Type(ext->Login(), QStringLiteral("Al2"));
                    QTest::keyClick(ext, Qt::Key_Return);
                });
                Click(page->AddButton());
                QCOMPARE(page->List()->topLevelItemCount(), 2);
                QCOMPARE(page->List()->topLevelItem(1)->text(1), QStringLiteral("pop.other.org"));
                QCOMPARE(page->List()->topLevelItem(1)->text(0), QStringLiteral("al2"));
                // A mismatch is refused on the page, with the focus on the password.
                Type(page->Password(), QStringLiteral("a"));
                Click(sheet->OkButton());
                QVERIFY(sheet->isVisible());
                QCOMPARE(sheet->focusWidget(), static_cast<QWidget*>(page->Password()));
                Click(sheet->CancelButton());
            },
            dlg);
        Click(dlg->ConfigureButton());
        Click(dlg->CancelButton());
    });
    w.Action(kCmdEditSettings)->trigger();
    QCOMPARE(shownPassword, QString());
    QVERIFY(echoHidden);
    QCOMPARE(rows, QStringList{"al@pop.example.com"});
    QCOMPARE(m_admin->Texts().back(), std::string("Wrong Password !\nPlease, retype it."));
    auto* alice = static_cast<CUserItem*>(Find(m_admin->Db().Root(), "alice")->item);
    // The refused password and the mailbox added on the page were both cancelled, so the stored
    // password is still the one the command line set.
    QCOMPARE(alice->MailboxSettings().Get().Password(), std::string("inner"));
}

void AdminWindowTest::propagationAsksForUnlinkedNodes_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("aliceChanged");
    QTest::addColumn<bool>("bobChanged");
    QTest::addColumn<int>("questions");
    // The columns are the button to press, whether alice's and bob's own protocols get
    // overwritten, and how often the question comes. A plain answer holds for one user, so two
    // unlinked users mean two questions; a "to All" answer settles both with the first.
    QTest::newRow("No") << int(CUnlinkedNodeDlg::kNo) << false << false << 2;
    QTest::newRow("Yes") << int(CUnlinkedNodeDlg::kYes) << true << true << 2;
    QTest::newRow("No to All") << int(CUnlinkedNodeDlg::kNoToAll) << false << false << 1;
    QTest::newRow("Yes to All") << int(CUnlinkedNodeDlg::kYesToAll) << true << true << 1;
    // 0 stands for no button: the test presses the Escape key, which must work like No for each
    // user.
    QTest::newRow("Escape") << 0 << false << false << 2;
}

void AdminWindowTest::propagationAsksForUnlinkedNodes()
{
    QFETCH(int, button);
    QFETCH(bool, aliceChanged);
    QFETCH(bool, bobChanged);
    QFETCH(int, questions);
    SmallTree();
    CMainFrame& w = Window();
    AccessDatabase& db = m_admin->Db();
    // alice and bob get protocols of their own: both unlinked.
    for (const char* name : {"alice", "bob"}) {
        CTreeNode* n = Find(db.Root(), name);
        // An edit as the dialogs make it: a copy is changed and Modify puts it into the current
        // node, which is why SetCurrentNode comes before it. The protocol set now differs from the
        // group's, and that unlinks the user.
        auto copy = db.CopyOf(*n->item);
        copy->protocolSet.ports = kPortDns;
        db.SetCurrentNode(n);
        QCOMPARE(db.Modify(*copy), 0);
        QVERIFY(!n->item->IsLinked());
    }
    // The engine runs inside the Qt loop with an HTTP port for this machine.
    Select("Corporate");
    InsertUser(QStringLiteral("local"), QStringLiteral("127.0.0.1"));
    HttpOrigin origin;
    QVERIFY(origin.listen(QHostAddress::LocalHost));
    const uint16_t port = m_admin->StartHttpProxy();
    QVERIFY(port != 0);
    // Lets the reactor run inside the Qt event loop, including the loops of modal dialogs. It is a
    // local, so the window is made to forget it further down, before it goes.
    ReactorDriver driver(m_admin->reactor);
    w.SetDriver(&driver);
    // A client admitted before the question, its connection kept open.
    ProxyClient early(port, origin.serverPort());
    QVERIFY(early.Get("/before"));
    std::unique_ptr<ProxyClient> late;

    Select("Sales");
    int asked = 0;
    bool reactorRan = false;
    QStringList paths;
    // Held in a std::function with a name of its own, so that the handler can set itself up again
    // for the second question.
    std::function<void(QWidget*)> answer = [&](QWidget* m) {
        auto* dlg = qobject_cast<CUnlinkedNodeDlg*>(m);
        QVERIFY(dlg);
        ++asked;
        paths << dlg->ShownPath();
        // Asked with the database lock held, and the engine serves on.
        QVERIFY(!db.Lock().try_lock());
        QVERIFY(m_admin->doc->AccessTreeHeld());
        // This can only run if the reactor is served while the question is open; the wait on the
        // next line would otherwise time out.
        m_admin->reactor.Post([&] { reactorRan = true; });
        QVERIFY(QTest::qWaitFor([&] { return reactorRan; }, 10000));
        if (asked == 1) {
            // A new client connects (the kernel completes it) and asks first;
            // the running session's next request is answered meanwhile, the
            // new one waits for the tree.
            late = std::make_unique<ProxyClient>(port, origin.serverPort());
            QVERIFY(late->Send("/new"));
            QVERIFY(early.Get("/during"));
            QVERIFY(late->Answer().isEmpty());
            // Only the early client has a session. The late one is connected as far as the kernel
            // goes, but waits for the access tree before it is let in.
            QCOMPARE(m_admin->Sessions(), size_t(1));
        }
        QVERIFY(w.Tree()->SelectedNode());
        // Set before the question is answered, because the answer lets the propagation go on and
        // open the next box at once. "To All" rows expect no second box and set no watcher.
        if (asked < 2 && questions == 2)
            OnModal(answer, dlg);
        if (button == 0)
            QTest::keyClick(dlg, Qt::Key_Escape);
        else
            Click(dlg->Button(CUnlinkedNodeDlg::Result(button)));
    };
    // Sales's protocols change through its dialog: the change spreads to its
    // children, asking for the unlinked ones.
    OnModal([&](QWidget* m) {
        auto* dlg = qobject_cast<CGroupDlg*>(m);
        QVERIFY(dlg);
        OnModal(
            [&](QWidget* s) {
                auto* sheet = qobject_cast<CItemPropSheet*>(s);
                QVERIFY(sheet);
                Click(qobject_cast<CPortSetPage*>(sheet->Page(0))->Box(1)); // FTP off
                Click(sheet->OkButton());
            },
            dlg);
        Click(dlg->ConfigureButton());
        // The OK click runs the propagation, and with it the questions, before it returns, so the
        // watcher must be in place first.
        OnModal(answer, dlg);
        Click(dlg->OkButton());
    });
    w.Action(kCmdEditSettings)->trigger();
    QCOMPARE(asked, questions);
    QVERIFY(!m_admin->doc->AccessTreeHeld());
    // Answered: the waiting client is admitted and served.
    QVERIFY(late);
    QTRY_COMPARE_WITH_TIMEOUT(late->Answer(), QByteArray("/new"), 10000);
    QVERIFY(early.Get("/after"));
    // "/new" was sent before "/during" but arrives after it: the running session was served during
    // the question, the new client only once it had been answered.
    QCOMPARE(origin.paths, (QStringList{"/before", "/during", "/new", "/after"}));
    w.SetDriver(nullptr);
    QCOMPARE(paths.first(), QStringLiteral("Corporate\\Sales\\alice"));
    // The users were given DNS alone; any other set means the group's protocols replaced theirs.
    QCOMPARE(Find(db.Root(), "alice")->item->protocolSet.ports != kPortDns, aliceChanged);
    QCOMPARE(Find(db.Root(), "bob")->item->protocolSet.ports != kPortDns, bobChanged);
    // Shows that the lock was given back, then releases it again so that the rest of the program
    // can take it.
    QVERIFY(db.Lock().try_lock());
    db.Lock().unlock();
}

void AdminWindowTest::unlinkedPathIsElidedAtTheFront()
{
    CUnlinkedNodeDlg dlg;
    QString path = QStringLiteral("Corporate");
    // Thirty levels make the path far too long for the dialog. What is cut must be the front,
    // since the end names the item the question is about.
    for (int i = 0; i < 30; ++i)
        path += QStringLiteral("\\Department number %1").arg(i);
    path += QStringLiteral("\\alice");
    dlg.SetPath(path);
    QVERIFY(dlg.ShownPath().startsWith(QStringLiteral("...")));
    QVERIFY(dlg.ShownPath().endsWith(QStringLiteral("\\alice")));
    QVERIFY(dlg.ShownPath().size() < path.size());
    dlg.SetPath(QStringLiteral("Corporate\\alice"));
    QCOMPARE(dlg.ShownPath(), QStringLiteral("Corporate\\alice"));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Velmar-Share"));
}

void AdminWindowTest::questionsOfferTheirButtons_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QString>("defaultButton");
    const int question = QMessageBox::Question;
    // Buttons are written as ButtonsOf returns them: role and text, sorted. "&" sorts before
    // letters, so "no:&No" stands before "no:No to All" further down.
    QTest::newRow("close") << "Velmar-Share" << question << QStringList{"no:&No", "reject:Cancel", "yes:&Yes"}
                           << "&Yes";
    QTest::newRow("propagate") << "Warning" << question << QStringList{"accept:OK", "reject:Cancel"} << "OK";
    QTest::newRow("delete") << "Velmar-Share" << question << QStringList{"no:&No", "yes:&Yes"} << "&No";
    QTest::newRow("extern duplicate") << "Velmar-Share" << question << QStringList{"accept:OK"} << "OK";
    QTest::newRow("unlinked node") << "Velmar-Share" << question
                                   << QStringList{"no:&No", "no:No to All", "yes:&Yes", "yes:Yes to All"} << "&No";
    QTest::newRow("port in use") << "Velmar-Share" << int(QMessageBox::Critical) << QStringList{"accept:OK"} << "OK";
}

void AdminWindowTest::questionsOfferTheirButtons()
{
    QFETCH(QString, caption);
    QFETCH(int, icon);
    QFETCH(QStringList, buttons);
    QFETCH(QString, defaultButton);
    // The row's name picks the branch below, so the two have to agree. A row without a branch
    // would show no box and fail the count at the end.
    const QByteArray row = QTest::currentDataTag();
    SmallTree();
    CMainFrame& w = Window();
    AccessDatabase& db = m_admin->Db();
    // alice's protocols of her own: she is unlinked.
    CTreeNode* alice = Find(db.Root(), "alice");
    auto copy = db.CopyOf(*alice->item);
    copy->protocolSet.ports = kPortDns;
    db.SetCurrentNode(alice);
    QCOMPARE(db.Modify(*copy), 0);
    // The boxes the program shows, not recorded ones.
    QtNotifier boxes;
    SetNotifier(&boxes);
    QSignalSpy ended(&w, &CMainFrame::ended);

    int seen = 0;
    // Reads everything off the box before Escape closes it; each branch then checks that the
    // escape answer changed nothing it shouldn't have.
    auto readAndEscape = [&](QWidget* m) {
        auto* box = qobject_cast<QMessageBox*>(m);
        QVERIFY2(box, "a message box is on screen");
        ++seen;
        QCOMPARE(box->windowTitle(), caption);
        QCOMPARE(int(box->icon()), icon);
        QCOMPARE(ButtonsOf(box), buttons);
        QVERIFY(box->defaultButton());
        QCOMPARE(box->defaultButton()->text(), defaultButton);
        QTest::keyClick(box, Qt::Key_Escape);
    };
    // Deletes the dialog when the test returns, before cleanup() destroys the window that is its
    // parent.
    std::unique_ptr<QDialog> asking; // a dialog that asks from its OK
    if (row == "close") {
        OnModal(readAndEscape);
        w.Action(kCmdExit)->trigger();
        // Cancelled: still running, with the edits, nothing written.
        QCOMPARE(ended.count(), 0);
        QVERIFY(w.isVisible());
        QVERIFY(m_admin->doc->Modified());
        // SmallTree saves nothing, so a file here could only come from the cancelled close.
        QVERIFY(!QFile::exists(QString::fromStdString(m_admin->doc->DatabaseFilePath())));
    } else if (row == "propagate") {
        Select("Sales");
        OnModal(readAndEscape);
        w.Action(kCmdPropagate)->trigger();
        QVERIFY(!Find(db.Root(), "alice")->item->IsLinked());
        QCOMPARE(Find(db.Root(), "alice")->item->protocolSet.ports, uint32_t(kPortDns));
    } else if (row == "delete") {
        Select("Lab");
        OnModal(readAndEscape);
        w.Action(kCmdDeleteItem)->trigger();
        QVERIFY(Find(db.Root(), "Lab"));
    } else if (row == "extern duplicate") {
        auto user = db.NewUser();
        MailboxSettingsRecord rec;
        ExternalMailbox first;
        // The stored server is pop.example.com and the one typed below is mail.example.com, with
        // the same login. The question must still come, so server names that differ don't make a
        // mailbox a new one.
        first.SetServer("pop.example.com");
        first.SetLogin("al");
        first.SetAccountKey("al@example.com");
        rec.SetExternal(0, first);
        user->MailboxSettings().Set(rec);
        auto* dlg = new CExternMailboxDlg(db, user->MailboxSettings(), -1, &w);
        asking.reset(dlg);
        dlg->show();
        Type(dlg->Server(), QStringLiteral("mail.example.com"));
        Type(dlg->Login(), QStringLiteral("al"));
        OnModal(readAndEscape);
        dlg->accept();
        // The refused OK leaves the dialog open with its result still at Rejected, so the user can
        // correct the entry.
        QVERIFY(dlg->isVisible());
        QCOMPARE(dlg->result(), int(QDialog::Rejected));
    } else if (row == "unlinked node") {
        Select("Sales");
        OnModal([&](QWidget* m) {
            auto* dlg = qobject_cast<CGroupDlg*>(m);
            QVERIFY(dlg);
            OnModal(
                [&](QWidget* sm) {
                    auto* sheet = qobject_cast<CItemPropSheet*>(sm);
                    QVERIFY(sheet);
                    Click(qobject_cast<CPortSetPage*>(sheet->Page(0))->Box(1)); // FTP off
                    Click(sheet->OkButton());
                },
                dlg);
            Click(dlg->ConfigureButton());
            // Set before OK is clicked: the change to Sales spreads inside that click, and the
            // question about alice comes up there.
            OnModal(readAndEscape, dlg);
            Click(dlg->OkButton());
        });
        w.Action(kCmdEditSettings)->trigger();
        // Escape skipped her: her own protocols stay.
        QCOMPARE(Find(db.Root(), "alice")->item->protocolSet.ports, uint32_t(kPortDns));
        // Skipping alice does not undo the edit itself: the group has lost FTP.
        QVERIFY(!(Find(db.Root(), "Sales")->item->protocolSet.ports & kPortFtp));
    } else if (row == "port in use") {
        std::array<ProtocolRecord, kProtocolCount> table{};
        CopyField(table[0].name, std::string("http"));
        table[0].type = uint16_t(kProtoHttp | kProtoTcp);
        // The dialog is given this table, in which 8080 is already taken, and the same number is
        // typed into it below. After the box, the focus must be back on the port field, ready for
        // another number.
        table[0].listenPort = 8080;
        table[0].serverPort = 80;
        auto* dlg = new CProtocolDlg(table.data(), -1, nullptr, &w);
        asking.reset(dlg);
        dlg->show();
        auto* listen = dlg->findChild<QLineEdit*>(QStringLiteral("listenPort"));
        QVERIFY(listen);
        Type(listen, QStringLiteral("8080"));
        OnModal(readAndEscape);
        dlg->accept();
        QVERIFY(dlg->isVisible());
        QCOMPARE(dlg->focusWidget(), static_cast<QWidget*>(listen));
    }
    // "boxes" is a local, so the recording notifier is put back before it goes out of scope.
    SetNotifier(&m_admin->notifier);
    QCOMPARE(seen, 1);
}

void AdminWindowTest::hyperlinkOpensOrExplains()
{
    CAboutDlg about;
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    CHyperLink* link = about.Link();
    QVERIFY(!link->Address().isEmpty());
    QCOMPARE(link->text(), link->Address());
    QCOMPARE(link->toolTip(), link->Address());
    QVERIFY(link->font().underline());
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(link->TextColour(), QColor(0, 0, 238));
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));

    QString opened;
    // The link opens its address through this function, so the test decides the outcome and no
    // browser is started.
    link->opener = [&](const QString& a) {
        opened = a;
        return CHyperLink::kNoApplication;
    };
    Click(link);
    QCOMPARE(opened, link->Address());
    QCOMPARE(m_admin->Texts().back(),
             std::string("Unable to open hyperlink:\n\nThere is no application associated\nwith the given filename extension."));
    // A failed attempt must not mark the link as visited, nor may the next failure; only kOpened
    // does.
    QVERIFY(!link->Visited());
    link->opener = [](const QString&) { return CHyperLink::kNoHandler; };
    Click(link);
    QCOMPARE(m_admin->Texts().back(), std::string("Unable to open hyperlink:\n\nThe specified file was not found."));
    // A code without a message of its own falls back to a general text that contains the number.
    QCOMPARE(HyperlinkReason(7), QStringLiteral("Unknown Error (7) occurred."));
    link->opener = [](const QString&) { return CHyperLink::kOpened; };
    Click(link);
    QVERIFY(link->Visited());
    QCOMPARE(link->TextColour(), QColor(85, 26, 139));
    // Hovering shows the highlight colour until the pointer leaves.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(link, &enter);
    QVERIFY(link->Hover());
    QCOMPARE(link->TextColour(), link->palette().color(QPalette::Highlight));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(link, &leave);
    QCOMPARE(link->TextColour(), QColor(85, 26, 139));
}

void AdminWindowTest::preferencesNeedAHandler()
{
    CMainFrame& w = Window();
    QAction* prefs = w.Action(kCmdPreferences);
    QVERIFY(!prefs->isEnabled());
    int runs = 0;
    w.SetPreferencesHandler([&runs] { ++runs; });
    QVERIFY(prefs->isEnabled());
    prefs->trigger();
    QCOMPARE(runs, 1);
    // Passing null removes the handler, and the command is disabled again.
    w.SetPreferencesHandler(nullptr);
    QVERIFY(!prefs->isEnabled());
}

void AdminWindowTest::windowAndCommandLineShareTheFile()
{
    SmallTree();
    CMainFrame& w = Window();
    Select("Corporate");
    // Window -> command line.
    QTest::keyClick(w.Tree(), Qt::Key_S, Qt::ControlModifier);
    QVERIFY(!m_admin->doc->Modified());
    std::string listing;
    QCOMPARE(m_admin->Command({"list"}, &listing), 0);
    QVERIFY(listing.find("Corporate/Sales\tgroup\tenabled\trange=10.0.0.1-10.0.0.100") != std::string::npos);
    QVERIFY(listing.find("Corporate/Sales/alice\tuser\tenabled\taddress=10.0.0.5") != std::string::npos);
    QVERIFY(listing.find("Corporate/Sales/bob\tuser\tenabled\taddress=dynamic") != std::string::npos);
    QVERIFY(listing.find("computer=bobpc") != std::string::npos);
    // Command line -> window: without unsaved edits the window reloads.
    QCOMPARE(m_admin->Command({"add-user", "--parent", "Corporate/Lab", "--name", "carol", "--address", "10.9.0.1"}), 0);
    QVERIFY(w.CheckDatabaseFile());
    Select("Lab");
    QCOMPARE(ListNames(w.List()), QStringList{"carol"});
    QCOMPARE(w.List()->topLevelItem(0)->text(2), QStringLiteral("10.9.0.1"));
    // The reload has taken note of the file as it now is, so a second check finds nothing new.
    QVERIFY(!w.CheckDatabaseFile());
}

void AdminWindowTest::saveAsksBeforeOverwritingANewerFile()
{
    SmallTree();
    CMainFrame& w = Window();
    QVERIFY(w.SaveConfiguration());
    // Makes the file newer than what the window last saved, which is what the question below
    // depends on.
    QCOMPARE(m_admin->Command({"add-group", "--parent", "Corporate", "--name", "FromCli"}), 0);
    // Unsaved edits here: no reload, and saving asks first.
    Select("Corporate");
    InsertGroup(QStringLiteral("FromWindow"));
    QVERIFY(!w.CheckDatabaseFile());
    m_admin->notifier.Clear();
    m_admin->notifier.answer = [](const std::string&) { return MsgAnswer::No; };
    // With No the save reports failure, the command line's group stays in the file and the
    // window's edits stay unsaved, so neither side has lost anything yet.
    QVERIFY(!w.SaveConfiguration());
    QCOMPARE(m_admin->Texts().size(), size_t(1));
    QVERIFY(m_admin->Texts()[0].find("Overwrite") != std::string::npos);
    std::string listing;
    m_admin->Command({"list"}, &listing);
    QVERIFY(listing.find("FromCli") != std::string::npos);
    QVERIFY(m_admin->doc->Modified());
    m_admin->notifier.answer = [](const std::string&) { return MsgAnswer::Yes; };
    QVERIFY(w.SaveConfiguration());
    m_admin->Command({"list"}, &listing);
    QVERIFY(listing.find("FromWindow") != std::string::npos);
    // Saved: the next save does not ask.
    m_admin->notifier.Clear();
    QVERIFY(w.SaveConfiguration());
    QVERIFY(m_admin->Texts().empty());
}

void AdminWindowTest::reloadWaitsUntilTheItemDialogsClose()
{
    SmallTree();
    CMainFrame& w = Window();
    QVERIFY(w.SaveConfiguration());
    ReactorDriver driver(m_admin->reactor);
    w.SetDriver(&driver);
    int reloads = 0;
    bool reloadUnderDialog = false;
    bool requested = false;
    // Asked from a reactor handler, as the instance socket and SIGHUP do.
    auto request = [&] {
        m_admin->reactor.Post([&] {
            driver.RunWhenNoDialog([&] {
                ++reloads;
                // Noted at the moment the reload runs, since by the time of the check below the
                // dialogs would be closed in any case.
                reloadUnderDialog = DialogOpen();
                m_admin->doc->LoadDatabase();
            });
            // Tells the sheet's handler that the reactor has run the request. A count of 0 reloads
            // then means it was put off, and not that it had yet to arrive.
            requested = true;
        });
    };
    Select("alice");
    OnModal([&](QWidget* m) {
        auto* dlg = qobject_cast<CUserDlg*>(m);
        QVERIFY(dlg);
        OnModal(
            [&](QWidget* s) {
                auto* sheet = qobject_cast<CItemPropSheet*>(s);
                QVERIFY(sheet);
                request();
                QVERIFY(QTest::qWaitFor([&] { return requested; }, 5000));
                QCOMPARE(reloads, 0);
                Click(qobject_cast<CPortSetPage*>(sheet->Page(0))->Box(1)); // FTP off
                Click(sheet->OkButton());
            },
            dlg);
        Click(dlg->ConfigureButton());
        // The sheet has closed, the user dialog under it has not.
        QCOMPARE(reloads, 0);
        // The request is still queued: closing the inner sheet is not enough while the user dialog
        // is open.
        QCOMPARE(driver.Deferred(), size_t(1));
        Type(dlg->ComputerEdit(), QStringLiteral("alicepc"));
        Click(dlg->OkButton());
    });
    w.Action(kCmdEditSettings)->trigger();
    // The dialog's OK went into the live tree, which is still the one it edited.
    QCOMPARE(reloads, 0);
    auto* alice = static_cast<CUserItem*>(Find(m_admin->Db().Root(), "alice")->item);
    QCOMPARE(alice->ComputerName(), std::string("alicepc"));
    QVERIFY(!(alice->protocolSet.ports & kPortFtp));
    // The put-off reload needs the event loop, which this wait runs; the checks above come first
    // so that they still see the edited tree.
    QTRY_COMPARE(reloads, 1);
    QVERIFY(!reloadUnderDialog);
    QCOMPARE(driver.Deferred(), size_t(0));
    // The file saved before the edit is what the tree holds now.
    alice = static_cast<CUserItem*>(Find(m_admin->Db().Root(), "alice")->item);
    QVERIFY(alice->ComputerName().empty());
    w.SetDriver(nullptr);
}

void AdminWindowTest::saveAndReloadTakeTheCommandLinesLock()
{
    SmallTree();
    CMainFrame& w = Window();
    // No waiting: a save that finds the lock taken gives up at once instead of holding up the
    // test.
    w.SetSaveLockWaitMs(0);
    const std::string path = m_admin->doc->DatabaseFilePath();
    std::string listing;
    {
        // A command line in the middle of its read-edit-save.
        DatabaseFileLock held;
        QVERIFY(held.Acquire(path, 0));
        m_admin->notifier.Clear();
        QVERIFY(!w.SaveConfiguration());
        QCOMPARE(m_admin->Texts().size(), size_t(1));
        QVERIFY(m_admin->Texts()[0].find("being changed by another program") != std::string::npos);
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
        QVERIFY(m_admin->doc->Modified());
        // Closing asks to save; the refused save keeps the program open.
        m_admin->notifier.answer = [](const std::string&) { return MsgAnswer::Yes; };
        // The answer is Yes, but the save behind it is refused, and closing then would lose the
        // edits.
        QVERIFY(!w.ConfirmClose());
    }
    QVERIFY(w.SaveConfiguration());
    QVERIFY(!m_admin->doc->Modified());
    QCOMPARE(m_admin->Command({"list"}, &listing), 0);
    QVERIFY(listing.find("Corporate/Sales/alice") != std::string::npos);

    // A change on disk is not read while a command holds the lock; once it is
    // free, the window reloads it.
    QCOMPARE(m_admin->Command({"add-group", "--parent", "Corporate", "--name", "FromCli"}), 0);
    {
        DatabaseFileLock held;
        QVERIFY(held.Acquire(path, 0));
        QVERIFY(!w.CheckDatabaseFile());
        QVERIFY(!Find(m_admin->Db().Root(), "FromCli"));
    }
    // The check refused under the lock must not count the change as seen, or this one would find
    // nothing to reload.
    QVERIFY(w.CheckDatabaseFile());
    QVERIFY(Find(m_admin->Db().Root(), "FromCli"));

    // The window holds the lock while it saves: a command that starts then
    // cannot have it.
    Select("Corporate");
    InsertGroup(QStringLiteral("FromWindow"));
    bool lockedDuringSave = false;
    // This hook is called in the course of a save, which lets the test try for the lock at that
    // moment. It refers to a local of the test and is therefore removed right after the save.
    m_admin->doc->pushPreferences = [&] {
        DatabaseFileLock other;
        lockedDuringSave = !other.Acquire(path, 0);
    };
    QVERIFY(w.SaveConfiguration());
    m_admin->doc->pushPreferences = nullptr;
    QVERIFY(lockedDuringSave);
    QCOMPARE(m_admin->Command({"list"}, &listing), 0);
    QVERIFY(listing.find("FromWindow") != std::string::npos);

    // The newer-file question is asked without the lock (a command may run
    // meanwhile), and a file that changed again under it is asked about again.
    QCOMPARE(m_admin->Command({"add-group", "--parent", "Corporate", "--name", "FromCli2"}), 0);
    InsertGroup(QStringLiteral("Second"));
    int asked = 0, commandRc = -1;
    m_admin->notifier.answer = [&](const std::string& text) {
        // Counts the overwrite questions and runs a command during the first. Its result of 0
        // shows that the lock was free then. The file is now newer than the one asked about, so
        // the window asks a second time; no command runs during that question, and the save goes
        // through.
        if (text.find("Overwrite") != std::string::npos && ++asked == 1)
            commandRc = m_admin->Command({"add-group", "--parent", "Corporate", "--name", "Meanwhile"});
        return MsgAnswer::Yes;
    };
    QVERIFY(w.SaveConfiguration());
    QCOMPARE(commandRc, 0);
    QCOMPARE(asked, 2);
    QCOMPARE(m_admin->Command({"list"}, &listing), 0);
    // After the second Yes, the window's tree is the one in the file.
    QVERIFY(listing.find("Second") != std::string::npos);
}

// Supplies a main that creates the application object and runs the slots. The moc output is
// included below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(AdminWindowTest)
#include "AdminWindowTest.moc"
