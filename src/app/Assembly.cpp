#include "app/Assembly.h"

#include "engine/EngineDoc.h"

#ifdef HAVE_VS_ACCESS
#include "access/AdminCommand.h"
#include "access/COstrelDoc.h"
#endif
#ifdef HAVE_VS_DIALUP
#include "dialup/DialupManager.h"
#endif
#ifdef HAVE_VS_PROXY
#include "proxy/ProxyEngine.h"
#endif
#ifdef HAVE_VS_CACHE
#include "cache/PageCache.h"
#endif
#if defined(HAVE_VS_MAIL_SERVER) && defined(HAVE_VS_MAIL_EXCHANGE)
#define VS_WITH_MAIL 1
#include "mail/common/MailHome.h"
#include "mail/exchange/MailExchange.h"
#include "mail/server/MailServers.h"
#include "mail/store/MailStore.h"
#endif

#include <cstdio>
#include <ostream>

namespace vs {

#ifdef VS_WITH_MAIL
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
        MailSetHome(m_doc.Home());
        MBXSServerInit();
        SMTPServerInit();
        POP3ServerInit();
        SMTPRequesterInit(m_doc);
        POP3RequesterInit(m_doc);
    }
    void Terminate() override
    {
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
#endif

std::unique_ptr<EngineDoc> CreateDocument(Reactor& reactor, RegistryStore& registry, const std::string& home)
{
#ifdef HAVE_VS_ACCESS
    return std::make_unique<COstrelDoc>(reactor, registry, home);
#else
    return std::make_unique<EngineDoc>(reactor, registry, home);
#endif
}

void InstallEngineParts(EngineDoc& doc)
{
#ifdef HAVE_VS_DIALUP
    doc.SetDialup(CreateDialupManager(doc));
#endif
#ifdef HAVE_VS_CACHE
    doc.SetCacheFactory(CreatePageCache);
#endif
#ifdef VS_WITH_MAIL
    doc.SetMail(std::make_unique<AppMailHooks>(doc));
#endif
#ifdef HAVE_VS_PROXY
    doc.SetProxy(std::make_unique<ProxyEngine>(doc));
#endif
    (void)doc;
}

void AfterFrameCreated(EngineDoc& doc)
{
#ifdef HAVE_VS_ACCESS
    // Headless there is no tree view whose first display loads the database:
    // it is loaded as the frame comes up, then refreshed every 15 minutes.
    auto& admin = static_cast<COstrelDoc&>(doc);
    admin.LoadDatabase();
    admin.StartRefreshTimer();
#else
    (void)doc;
#endif
}

void ReloadDatabase(EngineDoc& doc)
{
#ifdef HAVE_VS_ACCESS
    auto& admin = static_cast<COstrelDoc&>(doc);
    if (admin.Modified()) {
        std::fprintf(stderr, "velmar-share: the database was changed on disk, but this program has unsaved edits; "
                             "not reloaded\n");
        return;
    }
    admin.LoadDatabase();
#else
    (void)doc;
#endif
}

int RunAdmin(const std::string& home, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err)
{
#ifdef HAVE_VS_ACCESS
    return RunAdminCommand(home, args, in, out, err);
#else
    (void)home, (void)args, (void)in, (void)out;
    err << "velmar-share: the administration commands are not available in this build\n";
    return 2;
#endif
}

} // namespace vs
