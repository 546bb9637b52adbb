// Test-only program: opens the administration window over a small tree on a
// temporary home, and saves the main window, a user dialog, each page of the
// user's settings sheet, the unlinked-node question and the About box as
// PNG files into the folder given. scripts/screenshots runs it under Xvfb.
#include "access/AdminCommand.h"
#include "access/COstrelDoc.h"
#include "engine/EngineFrame.h"
#include "platform/Reactor.h"
#include "platform/registry/RegistryStore.h"
#include "shell/CAboutDlg.h"
#include "shell/CItemPropSheet.h"
#include "shell/CMainFrame.h"
#include "shell/CTree.h"
#include "shell/CUnlinkedNodeDlg.h"
#include "shell/QtNotifier.h"
#include "shell/ShellResources.h"
#include "shell/pages/CItemEditDlg.h"

#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace vs;

namespace {

bool Save(QWidget* w, const QString& dir, const char* name)
{
    w->show();
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    QString path = dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    if (!w->grab().save(path)) {
        std::fprintf(stderr, "admin_screenshots: cannot save %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

CTreeNode* Find(CTreeNode* from, const std::string& name)
{
    if (from->item->NameText() == name)
        return from;
    for (auto& c : from->children)
        if (CTreeNode* n = Find(c.get(), name))
            return n;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: admin_screenshots OUTPUT-DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    InitShellResources();
    QApplication::setWindowIcon(AppIcon());
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    char tmpl[] = "/tmp/vs-screenshots-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string home = tmpl;
    auto admin = [&](std::vector<std::string> words, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream o, e;
        if (RunAdminCommand(home, words, in, o, e) != 0)
            std::fprintf(stderr, "admin_screenshots: %s", e.str().c_str());
    };
    admin({"add-group", "--parent", "Corporate", "--name", "Sales", "--range", "192.168.1.1-192.168.1.99"});
    admin({"add-group", "--parent", "Corporate/Sales", "--name", "East office", "--range", "192.168.1.50-192.168.1.60"});
    admin({"add-group", "--parent", "Corporate", "--name", "Laboratory", "--disabled"});
    admin({"add-user", "--parent", "Corporate/Sales", "--name", "anna", "--address", "192.168.1.10", "--computer", "anna-pc", "--login", "anna"});
    admin({"add-user", "--parent", "Corporate/Sales", "--name", "marco", "--dynamic", "--computer", "marco-laptop"});
    admin({"add-user", "--parent", "Corporate/Sales/East office", "--name", "laura", "--address", "192.168.1.55"});
    admin({"add-user", "--parent", "Corporate/Laboratory", "--name", "bench", "--address", "0.0.0.0"});
    admin({"set", "Corporate/Sales/marco", "--protocols", "http,ftp,dns"});
    admin({"add-extern", "Corporate/Sales/anna", "--server", "pop.mail.example.com", "--login", "anna"}, "secret\nsecret\n");
    admin({"set-mailbox", "Corporate/Sales/anna", "--service", "on", "--mailbox", "anna", "--password"}, "inner\n");

    QtNotifier notifier;
    SetNotifier(&notifier);
    int status = 0;
    {
        Reactor reactor;
        RegistryStore registry(home + "/registry.reg");
        COstrelDoc doc(reactor, registry, home);
        doc.resolve = [](const std::string&, uint32_t*) { return -1; };
        EngineFrame frame(doc);
        frame.Create(false);
        for (const char* r : {"Ras, , , , ,SYSTEM: START modem connection",
                              "Web,anna,80,http,www.example.com,GET http://www.example.com/ ",
                              "Disk,anna,80,http,www.example.com,GET http://www.example.com/logo.gif ",
                              "Web,marco,53,dns,news.example.org,192.0.2.17",
                              "Stop,192.168.1.77,23,telnet, ,SECURITY: Unknow user or without rights"})
            doc.WriteAuditRecord(true, r);

        // The records reach the traffic list through the reactor.
        for (int i = 0; i < 5; ++i)
            reactor.RunOnce(0);
        CMainFrame window(frame, nullptr);
        window.SetPreferencesHandler([] {});
        AccessDatabase& db = doc.Database();
        CTreeNode* sales = Find(db.Root(), "Sales");
        for (const char* n : {"Sales", "East office", "Laboratory"})
            Find(db.Root(), n)->expanded = true;
        window.UpdateViews();
        window.Tree()->SelectNode(sales);
        bool ok = Save(&window, out, "main-window");

        db.SetCurrentNode(Find(db.Root(), "anna"));
        ItemDialogModel model(db, EditMode::Modify, true);
        CUserDlg user(model, db, &window);
        ok = Save(&user, out, "user-dialog") && ok;
        user.hide();

        CItemPropSheet sheet(model.Temp(), db, &window);
        static const char* const kPages[3] = {"sheet-protocols", "sheet-audit", "sheet-mailbox"};
        for (int i = 0; i < sheet.Tabs()->count(); ++i) {
            sheet.Tabs()->setCurrentIndex(i);
            ok = Save(&sheet, out, kPages[i]) && ok;
        }
        sheet.hide();

        CUnlinkedNodeDlg unlinked(&window);
        unlinked.SetPath(QStringLiteral("Corporate\\Sales\\East office\\laura"));
        ok = Save(&unlinked, out, "unlinked-node") && ok;
        unlinked.hide();

        CAboutDlg about(&window);
        ok = Save(&about, out, "about") && ok;
        status = ok ? 0 : 1;
        db.SetModified(false);
        doc.JoinRefresh();
    }
    SetNotifier(nullptr);
    std::system(("rm -rf " + home).c_str());
    return status;
}
