#include "shell/CMainFrame.h"

#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/StringTable.h"
#include "shell/CAboutDlg.h"
#include "shell/ListView.h"
#include "shell/ReactorDriver.h"
#include "shell/ShellResources.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>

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
    a->setStatusTip(nl < 0 ? t : t.left(nl));
    a->setToolTip(nl < 0 ? t : t.mid(nl + 1));
}

} // namespace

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
    m_outer->setStretchFactor(0, 0);
    m_outer->setStretchFactor(1, 1);
    m_outer->setSizes({180, 320});
    setCentralWidget(m_outer);

    CreateTrayIcon();

    m_frame.onShowWindow = [this] { ShowWindow(); };
    m_frame.onMinute = [this] { OnMinute(); };
}

CMainFrame::~CMainFrame()
{
    m_frame.onShowWindow = nullptr;
    m_frame.onMinute = nullptr;
    m_frame.Panes().onChanged = nullptr;
    if (m_tray)
        m_tray->hide();
}

void CMainFrame::CreateActions()
{
    auto add = [this](int id, const QString& objectName, const QString& text, const char* icon) {
        auto* a = new QAction(ToolbarIcon(QString::fromLatin1(icon)), text, this);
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

    connect(start, &QAction::triggered, this, [this] { RunEngineCommand([this] { m_doc.ConnectProvider(true, false); }); });
    connect(stop, &QAction::triggered, this, [this] { RunEngineCommand([this] { m_doc.DisconnectProvider(true); }); });
    connect(about, &QAction::triggered, this, &CMainFrame::About);
    connect(exit, &QAction::triggered, this, &CMainFrame::Exit);
}

void CMainFrame::CreateToolBar()
{
    QToolBar* bar = addToolBar(tr("Toolbar"));
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setIconSize(QSize(32, 32));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    bar->addAction(m_actions[kCmdStartConnection]);
    bar->addAction(m_actions[kCmdStopConnection]);
    bar->addSeparator();
    bar->addAction(m_actions[kCmdAbout]);
    bar->addAction(m_actions[kCmdExit]);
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

void CMainFrame::CreateTrayIcon()
{
    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName(QStringLiteral("trayMenu"));
    QAction* open = m_trayMenu->addAction(tr("&Open"));
    open->setData(int(kCmdOpen));
    QAction* exit = m_trayMenu->addAction(tr("&Exit"));
    exit->setData(int(kCmdExit));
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

void CMainFrame::SetUpperPane(QWidget* pane)
{
    if (!pane || pane == m_upper)
        return;
    QWidget* old = m_upper;
    m_upper = pane;
    m_outer->replaceWidget(0, pane);
    m_outer->setStretchFactor(0, 0);
    old->deleteLater();
}

void CMainFrame::OnPaneChanged(int pane)
{
    if (pane >= 0 && pane < StatusPanes::kCount)
        m_panes[size_t(pane)]->setText(Text(m_frame.Panes().Text(pane)));
}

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

void CMainFrame::Exit()
{
    if (m_exiting)
        return;
    m_exiting = true;
    m_tray->hide();
    if (m_exitEngine)
        m_exitEngine();
    hide();
    emit ended(0);
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    if (CloseHidesWindow(m_exiting, QSystemTrayIcon::isSystemTrayAvailable())) {
        event->ignore();
        hide();
        return;
    }
    event->accept();
    Exit();
}

} // namespace vs
