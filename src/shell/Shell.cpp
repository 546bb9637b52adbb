#include "shell/Shell.h"

#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Reactor.h"
#include "shell/CMainFrame.h"
#include "shell/CUsageDlg.h"
#include "shell/QtNotifier.h"
#include "shell/ReactorDriver.h"
#include "shell/ShellResources.h"
#include "shell/pages/CGeneralPropSheet.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <cstdlib>

namespace vs {

namespace {

bool EnvSet(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

} // namespace

bool ShellAvailable()
{
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY") || EnvSet("QT_QPA_PLATFORM");
}

int RunShell(ShellContext& ctx)
{
    QApplication app(ctx.argc, ctx.argv);
    // Hiding the window must not end the program; only Exit does.
    QApplication::setQuitOnLastWindowClosed(false);
    InitShellResources();
    QApplication::setWindowIcon(AppIcon());

    QtNotifier notifier;
    SetNotifier(&notifier);

    int status = 0;
    {
        ReactorDriver driver(*ctx.reactor);
        // Handlers of the main loop run inside QApplication::exec.
        SetMainLoopLevel(1);
        notifier.showLater = [&driver] { return driver.InPump(); };
        CMainFrame window(*ctx.frame, ctx.exitEngine);
        window.SetDriver(&driver);
        window.SetPreferencesHandler([&window, doc = ctx.doc] { OpenPreferences(*doc, &window); });
        if (!ctx.doc->Home().empty())
            window.SetUsageHandler([&window, doc = ctx.doc] {
                CUsageDlg dlg(doc->Home() + "/usage", [doc] {
                    if (ProxyHooks* p = doc->Proxy())
                        p->FlushUsage();
                }, &window);
                dlg.exec();
            });
        // The engine asked to end (a signal): the same path as Exit.
        driver.onStopping = [&window] { window.ExitNow(); };
        QObject::connect(&window, &CMainFrame::ended, &app, [](int s) { QCoreApplication::exit(s); });
        ShellHooks saved;
        if (ctx.hooks) {
            saved = *ctx.hooks;
            ctx.hooks->whenNoDialog = [&driver](std::function<void()> f) { driver.RunWhenNoDialog(std::move(f)); };
            ctx.hooks->reloadDatabase = [&window] { window.CheckDatabaseFile(); };
        }

        // With a tray the program starts hidden behind its icon, as it does
        // on desktops with a notification area; without one the window shows.
        if (!window.ShowTrayIcon())
            window.show();
        status = QApplication::exec();
        if (ctx.hooks)
            *ctx.hooks = saved;
        notifier.showLater = nullptr;
        SetNotifier(nullptr);
    }
    return status;
}

} // namespace vs
