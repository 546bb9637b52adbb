#pragma once
// "Preferences": the sheet of the five general pages (Ports, Miscellaneous,
// Provider, Cache, Mailbox Server) over the working copy of the engine
// configuration. OK and Apply write what the pages changed since the sheet
// opened (or since the last Apply) onto the store as its file is now, so a
// change `admin config` saved meanwhile stays, and have the engine reload it
// (the ports follow at once); Cancel changes nothing. GUI (engine) thread
// only.
#include "engine/Configuration.h"
#include "shell/CPropertySheet.h"

#include <functional>
#include <memory>

namespace vs {

class CCachePropPage;
class CGeneralSettings;
class CMailServerPropPage;
class CPortPropPage;
class CProviderPropPage;
class CServersPropPage;
class EngineDoc;
class RasBackend;
class RegistryStore;

class CGeneralPropSheet : public CPropertySheet {
    Q_OBJECT
public:
    // settings is pulled already; reload runs after each successful write.
    CGeneralPropSheet(CGeneralSettings& settings, RegistryStore& store, RasBackend* ras,
                      std::function<void()> reload, QWidget* parent = nullptr);

    CPortPropPage* PortsPage() const { return m_ports; }
    CServersPropPage* MiscellaneousPage() const { return m_servers; }
    CProviderPropPage* ProviderPage() const { return m_provider; }
    CCachePropPage* CachePage() const { return m_cache; }
    CMailServerPropPage* MailServerPage() const { return m_mail; }

protected:
    bool Commit() override;

private:
    CGeneralSettings& m_settings;
    RegistryStore& m_store;
    CPortPropPage* m_ports;
    CServersPropPage* m_servers;
    CProviderPropPage* m_provider;
    CCachePropPage* m_cache;
    CMailServerPropPage* m_mail;
    // What the pages show unchanged: the working copy as pulled, then as
    // each Apply saved it.
    std::unique_ptr<Configuration> m_opened;
};

// The "&Preferences..." command: the sheet, modal, on a working copy freshly
// pulled from the document's store, with the dial-up manager's phone book.
void OpenPreferences(EngineDoc& doc, QWidget* parent);

} // namespace vs
