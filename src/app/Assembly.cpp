#include "app/Assembly.h"

#include "engine/EngineDoc.h"

#ifdef HAVE_VS_DIALUP
#include "dialup/DialupManager.h"
#endif
#ifdef HAVE_VS_CACHE
#include "cache/PageCache.h"
#endif

#include <ostream>

namespace vs {

std::unique_ptr<EngineDoc> CreateDocument(Reactor& reactor, RegistryStore& registry, const std::string& home)
{
    return std::make_unique<EngineDoc>(reactor, registry, home);
}

void InstallEngineParts(EngineDoc& doc)
{
#ifdef HAVE_VS_DIALUP
    doc.SetDialup(CreateDialupManager(doc));
#endif
#ifdef HAVE_VS_CACHE
    doc.SetCacheFactory(CreatePageCache);
#endif
    (void)doc;
}

void AfterFrameCreated(EngineDoc&)
{
}

int RunAdmin(const std::string&, const std::vector<std::string>&, std::istream&, std::ostream&, std::ostream& err)
{
    err << "velmar-share: the administration commands are not available in this build\n";
    return 2;
}

} // namespace vs
