/*
 * Runs the main window: it builds actions, bars, panes and tray icon, and routes commands to the
 * engine document or to the item views. The views exist only when the document is a COstrelDoc,
 * held in m_admin. m_active records which view a command acts on, and m_lockHeld freezes views and
 * item commands while a question is on screen. m_stamp remembers the configuration file as last
 * read or written, which lets the save and the timed check notice foreign changes. Exit and a real
 * close both end in ExitNow.
 */
#include "shell/CMainFrame.h"

#include "access/COstrelDoc.h"
#include "access/DatabaseFile.h"
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Notifier.h"
#include "platform/StringTable.h"
#include "shell/CAboutDlg.h"
#include "shell/CLView.h"
#include "shell/CTree.h"
#include "shell/CUnlinkedNodeDlg.h"
#include "shell/ListView.h"
#include "shell/ReactorDriver.h"
#include "shell/ShellResources.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

namespace vs {

namespace {

QString Text(const std::string& s)
{
    return QString::fromStdString(s);
}

// String-table command texts hold the status-bar prompt, a newline, and the tooltip.
void SetPromptAndTip(QAction* a, int id)
{
    QString t = QString::fromLatin1(LoadString(id));
    int nl = t.indexOf(QLatin1Char('\n'));
    // A text without a newline serves as both prompt and tooltip; "Save the file\nSave" gives the
    // prompt "Save the file" and the tip "Save".
    a->setStatusTip(nl < 0 ? t : t.left(nl));
    a->setToolTip(nl < 0 ? t : t.mid(nl + 1));
}

const char kHelpTopics[] =
    "The tree on the left holds the corporate item, its groups and their users; the list on the right shows the "
    "items under the node selected in the tree.\n\n"
    "Insert a group or a user under the selected group (Edit, Insert...), change an item with Edit settings "
    "(Ctrl+E, Enter or a double click on a user), delete it with Delete item (Ctrl+X, Delete in the tree).\n"
    "In the list, a double click on a group opens it and Backspace goes back up.\n"
    "F6 and Shift+F6 move between the tree, the list and the traffic list.\n"
    "Save configuration (Ctrl+S) writes the settings to disk.";

constexpr int kFileCheckMs = 1000;

} // namespace

// Without a tray there would be no icon to bring a hidden window back, so closing then means a
// real exit.
bool CloseHidesWindow(bool exiting, bool trayAvailable)
{
    return !exiting && trayAvailable;
}

CMainFrame::CMainFrame(EngineFrame& frame, std::function<void()> exitEngine, QWidget* parent)
    : QMainWindow(parent)
    , m_frame(frame)
    , m_doc(frame.Doc())
    , m_exitEngine(std::move(exitEngine))
{
    setObjectName(QStringLiteral("mainFrame"));
    setWindowTitle(QString::fromLatin1(LoadString(1226)));
    setWindowIcon(AppIcon());
    resize(700, 500);

    // The actions come first: toolbar and menus take them from m_actions by id, and operator[]
    // would quietly insert a null for one not yet made.
    CreateActions();
    CreateToolBar();
    CreateStatusBar();

    m_outer = new QSplitter(Qt::Vertical, this);
    m_outer->setObjectName(QStringLiteral("outerSplitter"));
    m_outer->setChildrenCollapsible(false);
    m_upper = new QWidget(m_outer);
    m_upper->setObjectName(QStringLiteral("upperPane"));
    m_upper->setMinimumHeight(100);
    m_traffic = new ListView(m_frame.Traffic(), m_outer);
    m_traffic->setMinimumHeight(50);
    m_outer->addWidget(m_upper);
    m_outer->addWidget(m_traffic);
    // No stretch factors: a resize keeps the panes in proportion.
    m_outer->setSizes({180, 320});
    setCentralWidget(m_outer);

    // The cast decides what the window offers: with another document type the upper pane stays an
    // empty widget and the item commands stay disabled.
    m_admin = dynamic_cast<COstrelDoc*>(&m_doc);
    if (m_admin)
        CreateItemViews();
    CreateMenus();
    CreateTrayIcon();
    // Runs after CreateMenus, which enables the item commands together: FirstDisplay ends in
    // UpdateCommandStates, which narrows them to what the selection allows.
    if (m_admin)
        FirstDisplay();
    // F6 moves between the panes: a frame shows which one has the focus.
    for (QWidget* pane : std::initializer_list<QWidget*>{m_tree, m_list, m_traffic})
        if (pane)
            pane->setStyleSheet(QStringLiteral("#%1 { border: 2px solid palette(midlight); } "
                                               "#%1:focus { border: 2px solid palette(highlight); }")
                                    .arg(pane->objectName()));
    // Temporary prompts get the whole bar, the panes come back after them.
    connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& message) {
        // Starts at 1: Qt hides pane 0, an ordinary widget, by itself during a temporary message,
        // but leaves permanent widgets visible.
        for (int i = 1; i < StatusPanes::kCount; ++i)
            m_panes[size_t(i)]->setVisible(message.isEmpty());
    });
    SetMinimumSize();

    m_frame.onShowWindow = [this] { ShowWindow(); };
    m_frame.onMinute = [this] { OnMinute(); };
}

// The callbacks cleared here capture this but sit in the frame and the database, which the window
// does not own; a call after this point would reach a destroyed window.
CMainFrame::~CMainFrame()
{
    if (m_admin) {
        m_admin->Database().askUnlinked = nullptr;
        m_admin->StopRefreshTimer();
    }
    m_frame.onShowWindow = nullptr;
    m_frame.onMinute = nullptr;
    m_frame.Panes().onChanged = nullptr;
    if (m_tray)
        m_tray->hide();
}

void CMainFrame::CreateActions()
{
    auto add = [this](int id, const QString& objectName, const QString& text, const char* icon) {
        auto* a = new QAction(*icon ? ToolbarIcon(QString::fromLatin1(icon)) : QIcon(), text, this);
        a->setObjectName(objectName);
        a->setData(id);
        SetPromptAndTip(a, id);
        m_actions[id] = a;
        return a;
    };
    QAction* start = add(kCmdStartConnection, QStringLiteral("actionStartConnection"), tr("Start modem &connection"), "connect");
    QAction* stop = add(kCmdStopConnection, QStringLiteral("actionStopConnection"), tr("&End modem connection"), "disconnect");
    QAction* about = add(kCmdAbout, QStringLiteral("actionAbout"), tr("&About the product..."), "about");
    QAction* exit = add(kCmdExit, QStringLiteral("actionExit"), tr("E&xit"), "exit");
    QAction* save = add(kCmdSaveConfiguration, QStringLiteral("actionSave"), tr("&Save configuration"), "");
    QAction* group = add(kCmdInsertGroup, QStringLiteral("actionInsertGroup"), tr("&Group"), "insert-group");
    QAction* user = add(kCmdInsertUser, QStringLiteral("actionInsertUser"), tr("&User"), "insert-user");
    QAction* edit = add(kCmdEditSettings, QStringLiteral("actionEditSettings"), tr("&Edit settings..."), "edit");
    QAction* del = add(kCmdDeleteItem, QStringLiteral("actionDeleteItem"), tr("&Delete item"), "");
    QAction* recalc = add(kCmdRecalculateDynamic, QStringLiteral("actionRecalculate"), tr("&Recalculate dynamic IP-address"), "");
    QAction* propagate = add(kCmdPropagate, QStringLiteral("actionPropagate"), tr("Pr&opagate settings of the group"), "");
    QAction* prefs = add(kCmdPreferences, QStringLiteral("actionPreferences"), tr("&Preferences..."), "preferences");
    QAction* usage = add(kCmdUsage, QStringLiteral("actionUsage"), tr("&Usage..."), "");
    QAction* help = add(kCmdHelpTopics, QStringLiteral("actionHelpTopics"), tr("&Help Topics"), "");
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    edit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    del->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_X), QKeySequence(Qt::SHIFT | Qt::Key_Delete)});
    help->setShortcut(QKeySequence(Qt::Key_F1));
    prefs->setEnabled(false);
    usage->setEnabled(false);

    connect(start, &QAction::triggered, this, [this] { RunEngineCommand([this] { m_doc.ConnectProvider(true, false); }); });
    connect(stop, &QAction::triggered, this, [this] { RunEngineCommand([this] { m_doc.DisconnectProvider(true); }); });
    connect(about, &QAction::triggered, this, &CMainFrame::About);
    connect(exit, &QAction::triggered, this, [this] { Exit(); });
    connect(save, &QAction::triggered, this, [this] { SaveConfiguration(); });
    // These five share RunItemCommand, which picks the tree or the list at the time of the
    // command, not when the action is connected.
    for (QAction* a : {group, user, edit, del, propagate}) {
        const int id = a->data().toInt();
        connect(a, &QAction::triggered, this, [this, id] { RunItemCommand(id); });
    }
    connect(recalc, &QAction::triggered, this, [this] {
        if (m_admin)
            RunEngineCommand([this] { m_admin->StartDynamicRefresh(true); });
    });
    connect(prefs, &QAction::triggered, this, [this] {
        if (m_preferences)
            m_preferences();
    });
    connect(usage, &QAction::triggered, this, [this] {
        if (m_usage)
            m_usage();
    });
    connect(help, &QAction::triggered, this, [] { GetNotifier().Show(kHelpTopics, MsgKind::Info); });
}

void CMainFrame::CreateToolBar()
{
    QToolBar* bar = addToolBar(tr("Toolbar"));
    m_toolbar = bar;
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setIconSize(QSize(32, 32));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    bar->addAction(m_actions[kCmdStartConnection]);
    bar->addAction(m_actions[kCmdStopConnection]);
    bar->addSeparator();
    bar->addAction(m_actions[kCmdEditSettings]);
    bar->addAction(m_actions[kCmdInsertUser]);
    bar->addAction(m_actions[kCmdInsertGroup]);
    bar->addSeparator();
    bar->addAction(m_actions[kCmdPreferences]);
}

void CMainFrame::CreateMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("menuBar"));
    QMenu* file = bar->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("menuFile"));
    file->addAction(m_actions[kCmdSaveConfiguration]);
    file->addSeparator();
    file->addAction(m_actions[kCmdStartConnection]);
    file->addAction(m_actions[kCmdStopConnection]);
    file->addSeparator();
    file->addAction(m_actions[kCmdExit]);

    // Built twice, for the Edit menu and the context menu, so each has its own submenu object over
    // the same two actions.
    auto insertMenu = [this](QWidget* parent) {
        auto* m = new QMenu(tr("&Insert..."), parent);
        m->setObjectName(QStringLiteral("menuInsert"));
        m->addAction(m_actions[kCmdInsertGroup]);
        m->addAction(m_actions[kCmdInsertUser]);
        return m;
    };
    QMenu* edit = bar->addMenu(tr("&Edit"));
    edit->setObjectName(QStringLiteral("menuEdit"));
    edit->addMenu(insertMenu(edit));
    edit->addAction(m_actions[kCmdEditSettings]);
    edit->addAction(m_actions[kCmdDeleteItem]);

    QMenu* options = bar->addMenu(tr("&Options"));
    options->setObjectName(QStringLiteral("menuOptions"));
    options->addAction(m_actions[kCmdRecalculateDynamic]);
    options->addAction(m_actions[kCmdPropagate]);
    options->addSeparator();
    options->addAction(m_actions[kCmdPreferences]);
    options->addAction(m_actions[kCmdUsage]);

    QMenu* help = bar->addMenu(tr("&Help"));
    help->setObjectName(QStringLiteral("menuHelp"));
    help->addAction(m_actions[kCmdHelpTopics]);
    help->addSeparator();
    help->addAction(m_actions[kCmdAbout]);

    m_context = new QMenu(this);
    m_context->setObjectName(QStringLiteral("itemContextMenu"));
    m_context->addMenu(insertMenu(m_context));
    m_context->addAction(m_actions[kCmdEditSettings]);
    m_context->addAction(m_actions[kCmdDeleteItem]);
    m_context->addSeparator();
    m_context->addAction(m_actions[kCmdPropagate]);

    // Without m_admin these commands have nothing to act on and stay off, as UpdateCommandStates
    // then returns without touching them.
    bool items = m_admin != nullptr;
    for (int id : std::initializer_list<int>{kCmdSaveConfiguration, kCmdInsertGroup, kCmdInsertUser, kCmdEditSettings, kCmdDeleteItem,
                   kCmdRecalculateDynamic, kCmdPropagate})
        m_actions[id]->setEnabled(items);

    // Shift+F1 asks for help on what comes next; the topics answer it here.
    auto* contextHelp = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1), this);
    connect(contextHelp, &QShortcut::activated, m_actions[kCmdHelpTopics], &QAction::trigger);
    // F6 and Shift+F6: the next and the previous pane.
    auto cycle = [this](int step) {
        std::vector<QWidget*> panes;
        if (m_tree)
            panes = {m_tree, m_list};
        panes.push_back(m_traffic);
        // With no pane focused the count starts from index 0, so F6 goes to the second pane if
        // there is one.
        size_t at = 0;
        for (size_t i = 0; i < panes.size(); ++i)
            if (panes[i]->hasFocus())
                at = i;
        // Adding panes.size() keeps a step back in range: with three panes, a step of -1 from 0
        // gives (0 + 3 - 1) % 3 = 2. The -1 wraps when cast to size_t, and the unsigned sum wraps
        // back.
        panes[(at + panes.size() + size_t(step)) % panes.size()]->setFocus(Qt::ShortcutFocusReason);
    };
    auto* next = new QShortcut(QKeySequence(Qt::Key_F6), this);
    connect(next, &QShortcut::activated, this, [cycle] { cycle(1); });
    auto* prev = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6), this);
    connect(prev, &QShortcut::activated, this, [cycle] { cycle(-1); });
}

void CMainFrame::CreateItemViews()
{
    m_inner = new QSplitter(Qt::Horizontal, this);
    m_inner->setObjectName(QStringLiteral("innerSplitter"));
    m_inner->setChildrenCollapsible(false);
    m_inner->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    m_tree = new CTree(*m_admin, m_inner);
    m_tree->setMinimumWidth(100);
    m_list = new CLView(m_admin->Database(), *m_tree, m_inner);
    m_inner->addWidget(m_tree);
    m_inner->addWidget(m_list);
    m_inner->setSizes({180, 520});
    m_inner->setMinimumHeight(100);
    SetUpperPane(m_inner);
    m_outer->setSizes({180, 320});

    connect(m_tree, &CTree::edited, this, &CMainFrame::UpdateViews);
    connect(m_tree, &CTree::selectionMoved, this, [this] {
        m_active = ActiveView::Tree;
        // While the lock is held the list keeps its rows, but the active view and the command
        // states still follow.
        if (!m_lockHeld)
            m_list->Refill();
        UpdateCommandStates();
    });
    connect(m_list, &CLView::selectionMoved, this, [this] {
        m_active = ActiveView::List;
        UpdateCommandStates();
    });
    // Queued: the list's rows are rebuilt, and the clicked one is among them.
    connect(m_list, &CLView::descended, this, &CMainFrame::UpdateViews, Qt::QueuedConnection);
    auto context = [this](const QPoint& at) { m_context->popup(at); };
    connect(m_tree, &CTree::contextMenuAt, this, context);
    connect(m_list, &CLView::contextMenuAt, this, context);

    AccessDatabase& db = m_admin->Database();
    db.askUnlinked = [this](const std::string& path) { return AskUnlinked(path); };

    // The window is its parent, and ExitNow stops it; without item views it is never made, which
    // is why ExitNow tests the pointer.
    m_fileCheck = new QTimer(this);
    m_fileCheck->setInterval(kFileCheckMs);
    connect(m_fileCheck, &QTimer::timeout, this, [this] { CheckDatabaseFile(); });
    m_fileCheck->start();
}

// Brings the views to a known start: the tree is filled before its root is selected, the root
// becomes the current node too, and UpdateViews then fills the list from that selection.
void CMainFrame::FirstDisplay()
{
    AccessDatabase& db = m_admin->Database();
    m_admin->StartRefreshTimer();
    // The program loads the file as its frame comes up; a window made over a
    // fresh document loads it here.
    if (!db.Root())
        m_admin->LoadDatabase();
    m_stamp = StampOfFile(m_admin->DatabaseFilePath());
    if (CTreeNode* root = db.Root())
        root->expanded = true;
    m_tree->Refill();
    m_tree->SelectNode(db.Root());
    db.SetCurrentNode(db.Root());
    UpdateViews();
}

UnlinkedAnswer CMainFrame::AskUnlinked(const std::string& path)
{
    // Asked with the database lock held: the engine runs on, its lookups wait
    // for the answer (EngineDoc::AccessTreeHeld), and the views stay still.
    m_lockHeld = true;
    m_tree->SetLockHeld(true);
    CUnlinkedNodeDlg dlg(this);
    dlg.SetPath(QString::fromStdString(path));
    // exec() runs its own event loop, so timers and signals still arrive during the question;
    // m_lockHeld makes RunItemCommand, UpdateViews and CheckDatabaseFile return at once until it
    // is cleared.
    dlg.exec();
    m_tree->SetLockHeld(false);
    m_lockHeld = false;
    return CUnlinkedNodeDlg::AnswerOf(dlg.Answer());
}

// An empty handler switches the command off again, so the action is enabled only while there is
// something to call.
void CMainFrame::SetUsageHandler(std::function<void()> handler)
{
    m_usage = std::move(handler);
    m_actions[kCmdUsage]->setEnabled(static_cast<bool>(m_usage));
}

void CMainFrame::SetPreferencesHandler(std::function<void()> handler)
{
    m_preferences = std::move(handler);
    m_actions[kCmdPreferences]->setEnabled(static_cast<bool>(m_preferences));
}

// Checks again what the enabled state already promised, since a nested event loop can bring a
// command after the selection or the lock changed. Inserts and edits go to the active view,
// deletion to the tree whatever view is active.
void CMainFrame::RunItemCommand(int id)
{
    if (!m_admin || m_lockHeld)
        return;
    if (!ItemCommandEnabled(id, m_active, m_admin->Database(), m_tree->SelectedNode()))
        return;
    if (id == kCmdPropagate) {
        // The list's choice is the database's current node, the tree's is its own selection; Live
        // then screens the pointer before use.
        CTreeNode* node = m_active == ActiveView::List ? m_admin->Database().CurrentNode() : m_tree->SelectedNode();
        node = m_tree->Live(node);
        if (node && m_admin->PropagateWithConfirm(node))
            m_admin->Database().SetModified(true);
        UpdateViews();
        return;
    }
    bool list = m_active == ActiveView::List;
    switch (id) {
    case kCmdInsertGroup:
    case kCmdInsertUser:
        if (list)
            m_list->InsertItem(id == kCmdInsertUser);
        else
            m_tree->InsertItem(id == kCmdInsertUser, m_tree->SelectedNode());
        break;
    case kCmdEditSettings:
    case kCmdEditSettingsKey:
        if (list)
            m_list->EditSettings();
        else
            m_tree->EditSettings(m_tree->SelectedNode());
        break;
    case kCmdDeleteItem:
        m_tree->DeleteSelected();
        break;
    default:
        break;
    }
}

void CMainFrame::UpdateViews()
{
    if (!m_admin || m_lockHeld)
        return;
    // The tree goes first because the list shows what lies under the tree's selected node, and the
    // command states depend on both.
    m_tree->Refill();
    m_list->Refill();
    UpdateCommandStates();
    setWindowTitle(QString::fromStdString(m_admin->Title()));
}

void CMainFrame::UpdateCommandStates()
{
    if (!m_admin)
        return;
    AccessDatabase& db = m_admin->Database();
    CTreeNode* selected = m_active == ActiveView::List ? m_tree->Live(db.CurrentNode()) : m_tree->SelectedNode();
    // Deletion is judged by the tree's selection even when the list is active, as DeleteSelected
    // works on the tree.
    for (int id : std::initializer_list<int>{kCmdInsertGroup, kCmdInsertUser, kCmdEditSettings, kCmdDeleteItem, kCmdPropagate})
        m_actions[id]->setEnabled(ItemCommandEnabled(id, m_active, db, id == kCmdDeleteItem ? m_tree->SelectedNode() : selected));
}

// Returns true only when the file was written, which ConfirmClose relies on to keep the window
// open after a failed or refused save.
bool CMainFrame::SaveConfiguration()
{
    if (!m_admin)
        return false;
    const std::string path = m_admin->DatabaseFilePath();
    // The admin command line's lock, so that neither saves over the other's
    // read-edit-save. The question about a newer file is asked without it;
    // a file that changed again meanwhile is asked about again.
    FileStamp accepted = m_stamp;
    // Traced: the window read the file at stamp A and it is now B. On Yes accepted becomes B, and
    // the next turn saves if the stamp is still B. If it has become C meanwhile, the question
    // comes again.
    for (;;) {
        FileStamp now;
        {
            // The lock lives only in this block, so it is released before the question below waits
            // for the user.
            DatabaseFileLock lock;
            if (!lock.Acquire(path, m_saveLockWaitMs)) {
                GetNotifier().Show(LockRefusalText(path, "configuration file"), MsgKind::Warning);
                return false;
            }
            now = StampOfFile(path);
            // A file that is gone has nothing to overwrite, so it is written without a question.
            if (!now.exists || now == accepted) {
                int rc = m_admin->OnSaveConfiguration();
                // Taken again after the write and under the lock, so the timed check does not
                // mistake this save for someone else's change.
                m_stamp = StampOfFile(path);
                if (rc == kFileOk)
                    m_admin->Database().SetModified(false);
                UpdateViews();
                return rc == kFileOk;
            }
        }
        if (GetNotifier().Show({"The configuration file was changed on disk after this window read it (by the admin "
                                "command line?).\nOverwrite it with the settings shown here ?",
                                MsgKind::Question, MsgButtons::YesNo, MsgAnswer::No}) != MsgAnswer::Yes)
            return false;
        accepted = now;
    }
}

// Reloads the configuration when the file changed on disk, and tells whether it did. Unsaved edits
// hold the reload back; the changed stamp then meets SaveConfiguration, which asks before
// overwriting.
bool CMainFrame::CheckDatabaseFile()
{
    // A reload under an open dialog would free the nodes it edits.
    if (!m_admin || m_lockHeld || DialogOpen())
        return false;
    const std::string path = m_admin->DatabaseFilePath();
    // Most ticks find the file as it was: no lock for those.
    if (m_admin->Modified() || StampOfFile(path) == m_stamp)
        return false;
    // Stamp and contents read under the command line's lock belong together;
    // while a command holds it, the next tick looks again.
    DatabaseFileLock lock;
    if (!lock.Acquire(path, 0))
        return false;
    // Read again because the first stamp was taken without the lock and the file may have changed
    // since.
    FileStamp now = StampOfFile(path);
    if (now == m_stamp)
        return false;
    m_admin->LoadDatabase();
    m_stamp = now;
    AccessDatabase& db = m_admin->Database();
    // The old nodes are gone after the load, so selection and current node start over at the root.
    if (CTreeNode* root = db.Root())
        root->expanded = true;
    m_tree->Refill();
    m_tree->SelectNode(db.Root());
    db.SetCurrentNode(db.Root());
    UpdateViews();
    return true;
}

// True means the window may go. Yes allows it only if the save succeeded, No drops the changes,
// Cancel keeps the window.
bool CMainFrame::ConfirmClose()
{
    if (!m_admin || !m_admin->Modified())
        return true;
    MsgAnswer a = GetNotifier().Show(COstrelDoc::CloseQuestion());
    if (a == MsgAnswer::Cancel)
        return false;
    if (a == MsgAnswer::Yes)
        return SaveConfiguration();
    return true;
}

void CMainFrame::CreateStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    StatusPanes& panes = m_frame.Panes();
    for (int i = 0; i < StatusPanes::kCount; ++i) {
        auto* label = new QLabel(Text(panes.Text(i)), bar);
        label->setObjectName(QStringLiteral("pane%1").arg(i));
        label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        label->setTextFormat(Qt::PlainText);
        m_panes[size_t(i)] = label;
        if (i == 0) {
            // Pane 0 stretches; the fly-by prompts of the toolbar take its place while shown.
            bar->addWidget(label, 1);
        } else {
            // The padded initial texts size the fixed panes, as they did on the original bar.
            label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text()) + 8);
            bar->addPermanentWidget(label);
        }
    }
    panes.onChanged = [this](int pane) { OnPaneChanged(pane); };
}

void CMainFrame::SetMinimumSize()
{
    // Nothing overprints: the status panes side by side, the toolbar and the
    // menu on one row each, and the panes at their least.
    int panes = 0;
    // Each pane counts with the larger of its minimum and its hint, plus 8 pixels: a minimum of 60
    // and a hint of 75 give 83.
    for (QLabel* p : m_panes)
        panes += std::max(p->minimumWidth(), p->sizeHint().width()) + 8;
    int width = std::max({panes + 24, menuBar()->sizeHint().width(), m_toolbar->sizeHint().width()});
    int height = menuBar()->sizeHint().height() + m_toolbar->sizeHint().height() + statusBar()->sizeHint().height() +
                 m_outer->minimumSizeHint().height() + 8;
    setMinimumSize(width, height);
}

// The icon is made here but not shown; ShowTrayIcon does that once a tray is available.
void CMainFrame::CreateTrayIcon()
{
    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName(QStringLiteral("trayMenu"));
    QAction* open = m_trayMenu->addAction(tr("&Open"));
    open->setData(int(kCmdOpen));
    QAction* exit = m_trayMenu->addAction(tr("&Exit"));
    exit->setData(int(kCmdExit));
    // Open and Exit go straight to the window's own methods and are not entered in m_actions, so
    // Action(kCmdExit) still returns the File menu's action.
    connect(open, &QAction::triggered, this, &CMainFrame::ShowWindow);
    connect(exit, &QAction::triggered, this, &CMainFrame::Exit);

    m_tray = new QSystemTrayIcon(AppIcon(), this);
    m_tray->setObjectName(QStringLiteral("trayIcon"));
    // The tip holds at most 63 characters.
    m_tray->setToolTip(QString::fromLatin1(LoadString(1226)).left(63));
    m_tray->setContextMenu(m_trayMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trays that speak the StatusNotifier protocol report no double click,
        // only an activation; both open the window.
        if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
            ShowWindow();
    });
}

// False when the window is exiting or no tray is available; OnMinute tries again as long as the
// icon is not visible.
bool CMainFrame::ShowTrayIcon()
{
    if (m_exiting || !QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    m_tray->show();
    return true;
}

void CMainFrame::OnMinute()
{
    // The icon comes back when the tray appeared (again) after the start.
    if (!m_tray->isVisible())
        ShowTrayIcon();
}

QAction* CMainFrame::Action(int id) const
{
    auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

// Puts pane into slot 0 of the outer splitter. Null and the pane already there are ignored;
// without that test the latter would be scheduled for its own deletion.
void CMainFrame::SetUpperPane(QWidget* pane)
{
    if (!pane || pane == m_upper)
        return;
    QWidget* old = m_upper;
    m_upper = pane;
    m_outer->replaceWidget(0, pane);
    old->deleteLater();
}

void CMainFrame::OnPaneChanged(int pane)
{
    if (pane >= 0 && pane < StatusPanes::kCount)
        m_panes[size_t(pane)]->setText(Text(m_frame.Panes().Text(pane)));
}

// The driver, if there is one, is kicked only after the command has run, so the command's work is
// already in place; without a driver the command still runs.
void CMainFrame::RunEngineCommand(const std::function<void()>& command)
{
    command();
    if (m_driver)
        m_driver->Kick();
}

void CMainFrame::ShowWindow()
{
    if (m_exiting)
        return;
    // show() alone leaves a minimized window minimized, so that flag is cleared first.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void CMainFrame::About()
{
    CAboutDlg dlg(this);
    dlg.exec();
}

// Asks about unsaved changes before leaving, while ExitNow asks nothing.
void CMainFrame::Exit()
{
    if (m_exiting || !ConfirmClose())
        return;
    ExitNow();
}

void CMainFrame::ExitNow()
{
    if (m_exiting)
        return;
    // Set before the other steps, so a second Exit, a close event or ShowWindow set off by them
    // finds the exit under way and does not repeat or undo it.
    m_exiting = true;
    if (m_fileCheck)
        m_fileCheck->stop();
    m_tray->hide();
    // The engine's exit callback runs before the window hides and ended goes out, so a listener to
    // ended finds it already done.
    if (m_exitEngine)
        m_exitEngine();
    hide();
    emit ended(0);
}

// Three outcomes: with a tray the window only hides and the event is ignored; without one a Cancel
// or a failed save keeps it open; otherwise the close is accepted and ExitNow runs. During an exit
// already begun no question is asked.
void CMainFrame::closeEvent(QCloseEvent* event)
{
    if (CloseHidesWindow(m_exiting, QSystemTrayIcon::isSystemTrayAvailable())) {
        event->ignore();
        hide();
        return;
    }
    if (!m_exiting && !ConfirmClose()) {
        event->ignore();
        return;
    }
    event->accept();
    ExitNow();
}

} // namespace vs
