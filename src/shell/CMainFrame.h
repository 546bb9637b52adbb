#pragma once
// The main window: toolbar, four-pane status bar, the traffic list below a
// free upper pane (where the tree and list views go), and the
// notification-area icon with its Open/Exit menu. It binds to the engine
// frame's models and commands; closing it hides the program while a tray
// exists, Exit ends it. GUI (engine) thread only.
#include <QMainWindow>

#include <array>
#include <functional>
#include <map>

class QLabel;
class QMenu;
class QSplitter;
class QSystemTrayIcon;

namespace vs {

class EngineDoc;
class EngineFrame;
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

    EngineFrame& m_frame;
    EngineDoc& m_doc;
    std::function<void()> m_exitEngine;
    ReactorDriver* m_driver = nullptr;
    bool m_exiting = false;
    std::map<int, QAction*> m_actions;
    std::array<QLabel*, 4> m_panes{};
    QSplitter* m_outer = nullptr;
    QWidget* m_upper = nullptr;
    ListView* m_traffic = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;
};

} // namespace vs
