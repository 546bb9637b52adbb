// Test-only program: builds the engine on a temporary (or given) home, writes
// a few audit records into the traffic list and opens the real window through
// RunShell. With --grab FILE it saves the main window to FILE after a moment
// and exits, which is how the screenshot in docs/screenshots is made.
#include "engine/EngineApp.h"
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Reactor.h"
#include "platform/registry/RegistryStore.h"
#include "shell/Shell.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    std::string grab;
    std::string home;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--grab" && i + 1 < argc)
            grab = argv[++i];
        else if (a == "--home" && i + 1 < argc)
            home = argv[++i];
    }
    if (home.empty()) {
        char tmpl[] = "/tmp/vs-shell-demo-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            return 1;
        }
        home = tmpl;
    }
    if (!vs::ShellAvailable()) {
        std::fprintf(stderr, "shell_demo: no display\n");
        return 1;
    }

    vs::Reactor reactor;
    vs::RegistryStore registry(home + "/registry.reg");
    registry.Load();
    vs::EngineDoc doc(reactor, registry, home);
    vs::EngineApp app;
    vs::EngineFrame frame(doc);
    if (!doc.OnNewDocument())
        return 1;
    frame.Create();

    const char* records[] = {
        "Ras, , , , ,SYSTEM: START modem connection",
        "Web,anna,80,http,www.example.com,GET http://www.example.com/ ",
        "Disk,anna,80,http,www.example.com,GET http://www.example.com/logo.gif ",
        "Update,marco,80,http,news.example.org,GET http://news.example.org/index.html ",
        "Web,marco,53,dns,news.example.org,192.0.2.17",
        "Sys,laura,53,dns,nowhere.invalid,Name error",
        "Stop,192.168.1.77,23,telnet, ,SECURITY: Unknow user or without rights",
        "Mail,anna,25,smtp,gateway,MAIL FROM:<anna@example.com>",
        "VurivArid,gateway,25,smtp,mail.provider.example,RCPT TO:<friend@example.net>",
        "Web,laura,21,ftp,ftp.example.com,RETR report,2026,final.pdf",
        " ,marco,23,telnet,bbs.example.org,CONNECT",
    };
    for (const char* r : records)
        doc.WriteAuditRecord(true, r);
    doc.PostStatusText(1, "Active clients: 3");

    auto exitEngine = [&] { app.Exit(doc, frame, [&] { reactor.Stop(); }); };
    if (!grab.empty()) {
        // Runs on the reactor, hence inside the Qt loop once RunShell drives it.
        reactor.AddTimer(vs::Millis(1500), vs::Millis(0), [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == QLatin1String("mainFrame")) {
                    if (!w->grab().save(QString::fromStdString(grab)))
                        std::fprintf(stderr, "shell_demo: cannot save %s\n", grab.c_str());
                }
            }
            exitEngine();
        });
    }
    vs::ShellContext ctx{argc, argv, &reactor, &doc, &frame, exitEngine};
    int status = vs::RunShell(ctx);
    exitEngine();
    return status;
}
