// Test-only program: opens the administration window over a small tree on a
// temporary home, and saves the main window (1600x1000, a full traffic
// list), a user dialog, each page of the user's settings sheet, each
// question the window asks (as its own code asks it) and the About box as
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
#include "shell/pages/CMailSettingsPropPage.h"
#include "shell/pages/CProtocolDlg.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QThread>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace vs;

namespace {

// Returns false when the picture can't be written, so main can go on with the next one and still
// end with status 1. The path is printed on stdout once the file is there. The widget stays shown;
// hiding it is left to the caller.
bool Save(QWidget* w, const QString& dir, const char* name)
{
    w->show();
    // Twenty rounds with a 10 ms pause give the widget at least 200 ms of event handling, so that
    // layout and painting have settled before the grab.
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

// Looks depth first and tests a node before its children, so with two items of one name the first
// in tree order wins. "from" must not be null. main uses the results directly, so the names it
// asks for must be among those its admin commands create.
CTreeNode* Find(CTreeNode* from, const std::string& name)
{
    if (from->item->NameText() == name)
        return from;
    for (auto& c : from->children)
        if (CTreeNode* n = Find(c.get(), name))
            return n;
    return nullptr;
}

// Shows each box it is asked as the window would, saves it under the name
// given last, and closes it with its escape answer.
class GrabbingNotifier final : public Notifier {
public:
    GrabbingNotifier(QString dir, QWidget* parent) : m_dir(std::move(dir)), m_parent(parent) {}
    using Notifier::Show;
    MsgAnswer Show(const MsgBox& spec) override
    {
        QMessageBox box(m_parent);
        QtNotifier::Build(box, spec);
        // An empty name means a box came that main did not announce, and that counts as a failure.
        // "&& ok" stands last so that a box is still saved after an earlier failure, while the
        // failure itself sticks.
        ok = !name.empty() && Save(&box, m_dir, name.c_str()) && ok;
        // A name serves for one box: a second box raised by the same action finds it empty and
        // turns ok false.
        name.clear();
        return EscapeAnswer(spec.buttons);
    }
    std::string name;
    bool ok = true;

private:
    QString m_dir;
    QWidget* m_parent;
};

} // namespace

// Ends with 2 without an output folder, 1 when the temporary home can't be made or a picture
// fails, and 0 otherwise. Window, document and reactor live in an inner block, so they are gone
// before the notifier is reset and the home is removed.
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
    // Runs the admin command's own entry point in this process, with "input" as its standard
    // input. A failure is printed but does not stop the program.
    auto admin = [&](std::vector<std::string> words, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream o, e;
        if (RunAdminCommand(home, words, in, o, e) != 0)
            std::fprintf(stderr, "admin_screenshots: %s", e.str().c_str());
    };
    // Parents come before their children, since a command names its parent by path:
    // "Corporate/Sales" has to exist before "East office" goes into it. "Corporate" itself is the
    // root of the default tree.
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
        // Name lookups fail at once, so the pictures don't depend on the network the program runs
        // in.
        doc.resolve = [](const std::string&, uint32_t*) { return -1; };
        EngineFrame frame(doc);
        frame.Create(false);
        doc.WriteAuditRecord(true, "Ras, , , , ,SYSTEM: START modem connection");
        // Enough traffic to fill the list, with the widest fields it shows.
        static const char* const kTraffic[] = {
            "Web,anna,80,http,www.example.com,GET http://www.example.com/ ",
            "Disk,anna,80,http,www.example.com,GET http://www.example.com/logo.gif ",
            "Web,marco,53,dns,news.example.org,192.0.2.17",
            "Web,laura,8080,http,intranet.sales.example.com,"
            "GET http://intranet.sales.example.com:8080/reports/2026/q4/summary.html ",
            "Web,anna,21,ftp,ftp.example.net,RETR /pub/releases/tools-3.2.tar.gz",
            "Web,marco,110,pop3,pop.mail.example.com,USER marco",
            "Stop,192.168.1.77,23,telnet, ,SECURITY: Unknow user or without rights",
            "Web,laura,25,smtp,smtp.example.com,MAIL FROM:<laura@example.com>",
            "Web,anna,1080,socks,chat.example.org,CONNECT chat.example.org:6667",
            "Web,marco,27015,generic,games.example.net,relay 27015",
        };
        // Six rounds of the ten records give 60 rows besides the modem record.
        for (int i = 0; i < 6; ++i)
            for (const char* r : kTraffic)
                doc.WriteAuditRecord(true, r);

        // The records reach the traffic list through the reactor.
        for (int i = 0; i < 5; ++i)
            reactor.RunOnce(0);
        CMainFrame window(frame, nullptr);
        window.SetPreferencesHandler([] {});
        window.resize(1600, 1000);
        AccessDatabase& db = doc.Database();
        CTreeNode* sales = Find(db.Root(), "Sales");
        for (const char* n : {"Sales", "East office", "Laboratory"})
            Find(db.Root(), n)->expanded = true;
        window.UpdateViews();
        window.Tree()->SelectNode(sales);
        window.show();
        window.activateWindow();
        window.Tree()->setFocus();
        bool ok = Save(&window, out, "main-window");

        // The model is given no node: it edits the database's current one, which therefore has to
        // be set before the model is built.
        db.SetCurrentNode(Find(db.Root(), "anna"));
        ItemDialogModel model(db, EditMode::Modify, true);
        CUserDlg user(model, db, &window);
        ok = Save(&user, out, "user-dialog") && ok;
        user.hide();

        CItemPropSheet sheet(model.Temp(), db, &window);
        // One file name for each tab, in tab order. The loop runs to the sheet's own tab count, so
        // a fourth tab would need a fourth name here.
        static const char* const kPages[3] = {"sheet-protocols", "sheet-audit", "sheet-mailbox"};
        for (int i = 0; i < sheet.Tabs()->count(); ++i) {
            sheet.Tabs()->setCurrentIndex(i);
            ok = Save(&sheet, out, kPages[i]) && ok;
        }
        sheet.hide();

        CUnlinkedNodeDlg unlinked(&window);
        unlinked.SetPath(QStringLiteral("Corporate\\Sales\\East office\\laura"));
        ok = Save(&unlinked, out, "question-unlinked-node") && ok;
        unlinked.hide();

        // The questions, asked by the code that asks them.
        GrabbingNotifier grab(out, &window);
        SetNotifier(&grab);
        // Without unsaved changes the window would close with no question to save.
        db.SetModified(true);
        grab.name = "question-close";
        window.ConfirmClose();
        grab.name = "question-propagate";
        doc.PropagateWithConfirm(sales);
        grab.name = "question-delete";
        doc.DeleteWithConfirm(Find(db.Root(), "laura"));
        {
            // The server and login typed here equal those of the external mailbox the add-extern
            // command gave anna, so accept() raises the duplicate question.
            CExternMailboxDlg mailbox(db, static_cast<CUserItem&>(model.Temp()).MailboxSettings(), -1, &window);
            mailbox.show();
            mailbox.Server()->setText(QStringLiteral("pop.mail.example.com"));
            mailbox.Login()->setText(QStringLiteral("anna"));
            grab.name = "question-extern-duplicate";
            mailbox.accept();
        }
        {
            // The other records stay zeroed, so port 80 is taken by this one record, and typing 80
            // into the dialog collides with it.
            std::array<ProtocolRecord, kProtocolCount> table{};
            CopyField(table[0].name, std::string("http"));
            table[0].type = uint16_t(kProtoHttp | kProtoTcp);
            table[0].listenPort = 80;
            table[0].serverPort = 80;
            CProtocolDlg protocol(table.data(), -1, nullptr, &window);
            protocol.show();
            protocol.findChild<QLineEdit*>(QStringLiteral("listenPort"))->setText(QStringLiteral("80"));
            grab.name = "question-port-in-use";
            protocol.accept();
        }
        SetNotifier(&notifier);
        ok = grab.ok && ok;

        CAboutDlg about(&window);
        ok = Save(&about, out, "about") && ok;
        status = ok ? 0 : 1;
        db.SetModified(false);
        doc.JoinRefresh();
    }
    // The notifier is a local of main, so the global pointer to it is taken back before main
    // returns.
    SetNotifier(nullptr);
    std::system(("rm -rf " + home).c_str());
    return status;
}
