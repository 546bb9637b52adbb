// velmar-share: the LAN Internet-sharing proxy. Starts the engine on a home
// folder, with the administration window when a display is there, or
// headless; `admin` runs one administration command and exits.
#include "app/Assembly.h"
#include "app/ConfigCommand.h"
#include "app/HomeAccess.h"
#include "engine/Configuration.h"
#include "engine/EngineApp.h"
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "mail/exchange/MailDaemon.h"
#include "platform/Fs.h"
#include "platform/Home.h"
#include "platform/Reactor.h"
#include "platform/SingleInstance.h"
#include "platform/registry/RegistryStore.h"
#include "shell/ShellHooks.h"

#ifdef HAVE_VS_SHELL
#include "shell/Shell.h"
#endif

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: velmar-share [--home DIR] [--headless]\n"
    "       velmar-share [--home DIR] admin COMMAND [OPTIONS]   (admin --help lists the commands)\n"
    "\n"
    "Shares one Internet connection among the computers of a LAN.\n"
    "\n"
    "  --home DIR   the program's folder (configuration, database, audit log,\n"
    "               cache, mailboxes); default $VELMAR_SHARE_HOME, else\n"
    "               $XDG_DATA_HOME/velmar-share (~/.local/share/velmar-share)\n"
    "  --headless   run without the administration window, even with a display\n"
    "  --help       this text\n"
    "  --version    the release\n";

struct Options {
    std::string home;
    bool headless = false;
    std::vector<std::string> admin;
    bool isAdmin = false;
};

int ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::puts("velmar-share 2.0.2");
            return 0;
        }
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--home" && i + 1 < argc) {
            o.home = argv[++i];
        } else if (a.rfind("--home=", 0) == 0) {
            o.home = a.substr(7);
        } else if (a == "admin") {
            o.isAdmin = true;
            o.admin.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fprintf(stderr, "velmar-share: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (int rc = ParseOptions(argc, argv, opt); rc >= 0)
        return rc;
    if (opt.home.empty())
        opt.home = vs::DefaultHome();
    // Before anything is made or written: the service's home stays its own.
    if (opt.isAdmin) {
        if (std::string refusal = vs::RunAsHomeOwner(opt.home); !refusal.empty()) {
            std::fprintf(stderr, "velmar-share: %s\n", refusal.c_str());
            return 1;
        }
    }
    if (!vs::PrepareHome(opt.home)) {
        std::fprintf(stderr, "velmar-share: cannot create the home folder %s: %s\n", opt.home.c_str(), std::strerror(errno));
        return 1;
    }
    if (opt.isAdmin) {
        int rc = vs::RunAdmin(opt.home, opt.admin, std::cin, std::cout, std::cerr);
        // A program running on this home picks up the saved database at once.
        vs::SingleInstance running(opt.home);
        if (rc == 0 && !running.Acquire())
            running.SendToRunning("reload", 1000);
        return rc;
    }

    // A second start with the same home only activates the first.
    vs::SingleInstance instance(opt.home);
    if (!instance.Acquire()) {
        if (instance.ActivateRunning())
            return 0;
        std::fprintf(stderr, "velmar-share: another instance holds %s but did not answer\n", opt.home.c_str());
        return 1;
    }

    // Block the ending signals before any thread starts, so every thread
    // inherits the mask and only the signalfd sees them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Without it the blocked signals could not end the program.
    int sfd = signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sfd < 0) {
        std::fprintf(stderr, "velmar-share: cannot start: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    bool gui = false;
#ifdef HAVE_VS_SHELL
    gui = !opt.headless && vs::ShellAvailable();
#endif

    vs::Reactor reactor;
    if (!reactor.StartError().empty()) {
        std::fprintf(stderr, "velmar-share: cannot start: %s\n", reactor.StartError().c_str());
        return 1;
    }
    vs::RegistryStore registry(vs::JoinPath(opt.home, "registry.reg"));
    if (!registry.Load())
        std::fprintf(stderr, "velmar-share: cannot read %s; running on the defaults, and changes will not be saved to it\n",
                     registry.Path().c_str());
    std::unique_ptr<vs::EngineDoc> doc = vs::CreateDocument(reactor, registry, opt.home);
    vs::EngineApp app;
    vs::EngineFrame frame(*doc);
    vs::InstallEngineParts(*doc);
    vs::PrepareNewHome(*doc);

    if (!doc->OnNewDocument()) {
        std::fprintf(stderr, "velmar-share: the engine could not start\n");
        return 1;
    }
    {
        const std::string log = vs::ResolveLogFilePath(doc->Config().logFilePath, opt.home);
        for (const std::string& line : vs::UnusableHomeFiles(opt.home, log))
            std::fprintf(stderr, "velmar-share: %s\n", line.c_str());
    }
    frame.Create();
    vs::AfterFrameCreated(*doc);

    auto exitEngine = [&] { app.Exit(*doc, frame, [&] { reactor.Stop(); }); };
    // The window holds a reload back while a dialog is open: an item sheet
    // keeps nodes of the tree that a reload replaces. Requests coalesce.
    vs::ShellHooks shellHooks;
    bool reloadWaiting = false;
    auto reload = [&] {
        if (reloadWaiting)
            return;
        reloadWaiting = true;
        shellHooks.whenNoDialog([&] {
            reloadWaiting = false;
            if (shellHooks.reloadDatabase)
                shellHooks.reloadDatabase();
            else
                vs::ReloadDatabase(*doc);
            vs::ReloadConfiguration(*doc);
        });
    };
    if (!instance.Listen(reactor, [&](const std::string& word) {
            if (word == "reload") {
                reload();
            } else if (word == "mail") {
                MailConnectionMade(*doc); // an exchange now, as after a successful dial
            } else if (frame.onShowWindow) {
                frame.onShowWindow();
            } else {
                std::fprintf(stderr, "velmar-share: another start asked to show the window; running headless\n");
            }
        }))
        std::fprintf(stderr, "velmar-share: cannot listen for later starts on %s\n", instance.SocketName().c_str());

    bool watching = reactor.Add(sfd, vs::Reactor::kReadable, [&](uint32_t) {
        signalfd_siginfo si;
        bool end = false, hup = false;
        while (read(sfd, &si, sizeof si) == ssize_t(sizeof si))
            (si.ssi_signo == SIGHUP ? hup : end) = true;
        // A service manager's reload: what an admin command's change does.
        if (hup && !end)
            reload();
        if (end)
            exitEngine();
    });

    int status = 0;
    if (!watching) {
        std::fprintf(stderr, "velmar-share: cannot watch the ending signals: epoll_ctl: %s\n", std::strerror(errno));
        exitEngine();
        gui = false;
        status = 1;
    }
#ifdef HAVE_VS_SHELL
    if (gui) {
        vs::ShellContext ctx{argc, argv, &reactor, doc.get(), &frame, exitEngine, &shellHooks};
        status = vs::RunShell(ctx);
        exitEngine();
    }
#endif
    if (!gui) {
        // Headless there is no window to hide: closing means ending.
        app.exiting = 1;
        reactor.Run();
    }
    reactor.Remove(sfd);
    close(sfd);
    instance.StopListening(); // the reactor goes before the instance lock
    return status; // the frame goes before the document, the document before the reactor

}
