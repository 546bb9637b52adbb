#pragma once
// The main window: menu bar, toolbar, four-pane status bar, the item tree
// and list side by side above the traffic list, and the notification-area
// icon with its Open/Exit menu. It binds to the engine frame's models and
// commands and, over an administration document, routes the item commands
// to the tree or the list (whichever has the focus). Closing it hides the
// program while a tray exists; Exit ends it, after the unsaved-settings
// question. GUI (engine) thread only.
#include "access/DatabaseStamp.h"
#include "access/ItemTreeModel.h"

#include <QMainWindow>

#include <array>
#include <functional>
#include <map>

class QLabel;
class QMenu;
class QSplitter;
class QSystemTrayIcon;
class QToolBar;
class QTimer;

namespace vs {

// Options > Usage (the window's own command; its prompt is string 32900).
constexpr int kCmdUsage = 32900;

class EngineDoc;
class EngineFrame;
class CLView;
class COstrelDoc;
class CTree;
class ListView;
class ReactorDriver;

// Main-window close: true when the window only hides (the program keeps
// running behind its icon), false when the program must end.
bool CloseHidesWindow(bool exiting, bool trayAvailable);

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // exitEngine runs the engine's Exit path (listeners stopped, everything
    // shut down); it may be empty in tests.
    CMainFrame(EngineFrame& frame, std::function<void()> exitEngine, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Engine calls made from a Qt handler are followed by one reactor
    // iteration through the driver, when there is one.
    void SetDriver(ReactorDriver* driver) { m_driver = driver; }

    // Command actions by their ids (1103, 1104, 57664, 57665), for the menus.
    QAction* Action(int id) const;
    QMenu* TrayMenu() const { return m_trayMenu; }
    QSystemTrayIcon* Tray() const { return m_tray; }
    QLabel* Pane(int i) const { return m_panes[size_t(i)]; }
    ListView* Traffic() const { return m_traffic; }
    // Outer splitter: row 0 the upper pane, row 1 the traffic list.
    QSplitter* OuterSplitter() const { return m_outer; }
    void SetUpperPane(QWidget* pane);

    // Open, a double click on the icon, a second start: show and raise.
    void ShowWindow();
    // Shows the notification-area icon when the desktop has a tray; false otherwise.
    bool ShowTrayIcon();
    // Exit: flag set, icon removed, engine shut down, window gone, ended(0).
    void Exit();
    bool Exiting() const { return m_exiting; }
    void About();

    // The administration document, or null over a bare engine document
    // (then there is no tree, list or item command).
    COstrelDoc* AdminDoc() const { return m_admin; }
    CTree* Tree() const { return m_tree; }
    CLView* List() const { return m_list; }
    QSplitter* InnerSplitter() const { return m_inner; }
    QMenu* ContextMenu() const { return m_context; }

    // "&Preferences..." runs handler; the command is disabled while none is set.
    void SetPreferencesHandler(std::function<void()> handler);
    // Options > Usage; without a handler the item is disabled.
    void SetUsageHandler(std::function<void()> handler);

    // An item command, run by the view that has the focus.
    void RunItemCommand(int id);
    ActiveView Active() const { return m_active; }
    // Refill the tree and the list and set the command states.
    void UpdateViews();
    void UpdateCommandStates();
    // "&Save configuration" under the database file's lock (the one the
    // admin command line takes), asking first when the file changed on disk
    // since this window loaded or saved it. Refused with a message when a
    // command keeps the lock longer than a short wait. True when saved.
    bool SaveConfiguration();
    void SetSaveLockWaitMs(int ms) { m_saveLockWaitMs = ms; }
    // A change of the file on disk: reloads the tree when nothing here is
    // unsaved (the command line edited it). True when it reloaded.
    bool CheckDatabaseFile();
    // The unsaved-settings question: true when closing may go on.
    bool ConfirmClose();
    // Exit without the question (the engine asked to stop).
    void ExitNow();

signals:
    // The program has ended with this status; the event loop should stop.
    void ended(int status);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateActions();
    void CreateToolBar();
    void CreateStatusBar();
    void CreateTrayIcon();
    void RunEngineCommand(const std::function<void()>& command);
    void OnPaneChanged(int pane);
    void OnMinute();
    void CreateItemViews();
    void CreateMenus();
    void FirstDisplay();
    void SetMinimumSize();
    UnlinkedAnswer AskUnlinked(const std::string& path);

    EngineFrame& m_frame;
    EngineDoc& m_doc;
    std::function<void()> m_exitEngine;
    ReactorDriver* m_driver = nullptr;
    bool m_exiting = false;
    std::map<int, QAction*> m_actions;
    std::array<QLabel*, 4> m_panes{};
    QSplitter* m_outer = nullptr;
    QToolBar* m_toolbar = nullptr;
    QWidget* m_upper = nullptr;
    ListView* m_traffic = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;

    COstrelDoc* m_admin = nullptr;
    CTree* m_tree = nullptr;
    CLView* m_list = nullptr;
    QSplitter* m_inner = nullptr;
    QMenu* m_context = nullptr;
    QTimer* m_fileCheck = nullptr;
    ActiveView m_active = ActiveView::Tree;
    std::function<void()> m_preferences;
    std::function<void()> m_usage;
    FileStamp m_stamp;
    // A command line's read-edit-save takes milliseconds; the engine thread
    // waits no longer than this for it.
    int m_saveLockWaitMs = 2000;
    // The database lock is held by a question on screen: no view touches it.
    bool m_lockHeld = false;
};

} // namespace vs
