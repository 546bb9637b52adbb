/*
 * Builds the document and fits the engine with its dial-up, cache, mail and proxy parts, then
 * handles what follows: the first database load, later reloads and the administration commands.
 * The document is created first, its parts are installed before the engine starts, and
 * AfterFrameCreated loads the database and reports on the listeners. The functions that need the
 * access database cast the engine document back to COstrelDoc, so they work only on a document
 * made by CreateDocument.
 */
#include "app/Assembly.h"

#include "access/AdminCommand.h"
#include "access/COstrelDoc.h"
#include "app/ConfigCommand.h"
#include "app/UsageCommand.h"
#include "cache/PageCache.h"
#include "dialup/DialupManager.h"
#include "engine/EngineDoc.h"
#include "mail/common/MailHome.h"
#include "mail/exchange/MailExchange.h"
#include "mail/server/MailServers.h"
#include "mail/store/MailStore.h"
#include "proxy/ProxyEngine.h"

#include <cstdio>
#include <ostream>

namespace vs {

namespace {

// The mail modules in the engine's start and stop order.
class AppMailHooks final : public MailHooks {
public:
    explicit AppMailHooks(EngineDoc& doc)
        : m_doc(doc)
    {
    }
    void Init() override
    {
        // The home is set before any mail server or requester is started.
        MailSetHome(m_doc.Home());
        MBXSServerInit();
        SMTPServerInit();
        POP3ServerInit();
        SMTPRequesterInit(m_doc);
        POP3RequesterInit(m_doc);
    }
    void Terminate() override
    {
        // The requesters, started last, stop first and in reverse order; the servers then stop in
        // the order they started.
        POP3RequesterTerminate();
        SMTPRequesterTerminate();
        MBXSServerTerminate();
        SMTPServerTerminate();
        POP3ServerTerminate();
    }
    void ScheduleStep(int& minutesConnected, int& minutesDisconnected) override
    {
        MailScheduleStep(m_doc, minutesConnected, minutesDisconnected);
    }
    void ConnectionMade() override { MailConnectionMade(m_doc); }

private:
    EngineDoc& m_doc;
};

} // namespace

std::unique_ptr<EngineDoc> CreateDocument(Reactor& reactor, RegistryStore& registry, const std::string& home)
{
    return std::make_unique<COstrelDoc>(reactor, registry, home);
}

void InstallEngineParts(EngineDoc& doc)
{
    doc.SetDialup(CreateDialupManager(doc));
    doc.SetCacheFactory(CreatePageCache);
    // The hooks keep a reference to doc and are handed over to it, so they must not be kept
    // anywhere that outlives it.
    doc.SetMail(std::make_unique<AppMailHooks>(doc));
    doc.SetProxy(std::make_unique<ProxyEngine>(doc));
}

void AfterFrameCreated(EngineDoc& doc)
{
    // Headless there is no tree view whose first display loads the database:
    // it is loaded as the frame comes up, then refreshed every 15 minutes.
    auto& admin = static_cast<COstrelDoc&>(doc);
    admin.LoadDatabase();
    admin.StartRefreshTimer();
    // What an administrator at a console wants to see first: where to point
    // the clients, and whether any client is let in at all.
    if (auto* proxy = dynamic_cast<ProxyEngine*>(doc.Proxy())) {
        const auto cfg = doc.ConfigSnapshot();
        // A port of 0 means there is no listener to report for that record, so it is skipped.
        for (int i = 0; i < kProtocolCount; ++i)
            if (uint16_t port = proxy->ListenerPort(i))
                std::printf("velmar-share: %s on port %u\n", cfg->protocols[i].name, unsigned(port));
    }
    // The hint appears only when the root has no children and no address range of its own. The
    // cast relies on the root's item being a group.
    CTreeNode* root = admin.Database().Root();
    if (root && root->children.empty() && !static_cast<const CGroupItem*>(root->item)->RangeSet())
        std::printf("velmar-share: the access tree admits nobody yet; add a group of computers, e.g.\n"
                    "  velmar-share admin add-group --parent %s --name LAN --range 192.168.1.0/24\n",
                    root->item->NameText().c_str());
    // Standard output is fully buffered when it goes to a file or pipe, so without the flush these
    // lines could stay unseen for long.
    std::fflush(stdout);
}

void ReloadDatabase(EngineDoc& doc)
{
    auto& admin = static_cast<COstrelDoc&>(doc);
    // Loading would replace the edits held in memory. Nothing here tries again later, so the
    // change on disk waits for another reload.
    if (admin.Modified()) {
        std::fprintf(stderr, "velmar-share: the database was changed on disk, but this program has unsaved edits; "
                             "not reloaded\n");
        return;
    }
    admin.LoadDatabase();
}

int RunAdmin(const std::string& home, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err)
{
    if (!args.empty() && args[0] == "config")
        return RunConfigCommand(home, std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    if (!args.empty() && args[0] == "usage")
        return RunUsageCommand(home, std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    int rc = RunAdminCommand(home, args, in, out, err);
    // Adds the commands handled here to the general help, on the same stream: errors when no
    // command was given, output when help was asked for. The exit status stays that of
    // RunAdminCommand.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help")
        (args.empty() ? err : out) << "\nThe engine settings (ports, servers, dialling, cache, mail schedule, and the\n"
                                        "advanced ones no page shows): velmar-share admin config --help\n"
                                        "Who used how much: velmar-share admin usage --help\n";
    return rc;
}

} // namespace vs
