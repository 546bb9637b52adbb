/*
 * Builds the preferences sheet, whose five pages share one working copy of the settings, and
 * writes that copy to the registry store under a file lock. Commit hands over the difference
 * between the working copy and the m_opened snapshot, and the applied signal then runs the reload
 * callback. OpenPreferences supplies the working copy and runs the sheet modally.
 */
#include "shell/pages/CGeneralPropSheet.h"

#include "access/DatabaseFile.h"
#include "dialup/DialupManager.h"
#include "engine/EngineDoc.h"
#include "engine/GeneralSettings.h"
#include "platform/Notifier.h"
#include "platform/registry/RegistryStore.h"
#include "shell/pages/CCachePropPage.h"
#include "shell/pages/CMailServerPropPage.h"
#include "shell/pages/CPortPropPage.h"
#include "shell/pages/CProviderPropPage.h"
#include "shell/pages/CServersPropPage.h"

namespace vs {

CGeneralPropSheet::CGeneralPropSheet(CGeneralSettings& settings, RegistryStore& store, RasBackend* ras,
                                     std::function<void()> reload, QWidget* parent)
    : CPropertySheet(tr("Preferences"), parent)
    , m_settings(settings)
    , m_store(store)
    , m_opened(std::make_unique<Configuration>(settings.Config()))
{
    m_ports = new CPortPropPage(settings, this);
    m_servers = new CServersPropPage(settings, this);
    m_provider = new CProviderPropPage(settings, ras, this);
    m_cache = new CCachePropPage(settings, this);
    m_mail = new CMailServerPropPage(settings, this);
    AddPage(m_ports, tr("Ports"));
    AddPage(m_servers, tr("Miscellaneous"));
    AddPage(m_provider, tr("Provider"));
    AddPage(m_cache, tr("Cache"));
    AddPage(m_mail, tr("Mailbox Server"));
    connect(this, &CPropertySheet::applied, this, [reload = std::move(reload)] {
        if (reload)
            reload();
    });
}

bool CGeneralPropSheet::Commit()
{
    // The lock `admin config` holds for its read-change-write of the same file.
    DatabaseFileLock lock;
    // Without the lock nothing is written and m_opened stays as it was, so the pending edits can
    // be committed again later.
    if (!lock.Acquire(m_store.Path(), 2000)) {
        GetNotifier().Show(LockRefusalText(m_store.Path(), "settings file"), MsgKind::Warning);
        return false;
    }
    // m_opened is the baseline that tells which settings were changed here. It moves forward only
    // after a successful write, so a second Apply pushes just what changed since the first, and a
    // failed one can be retried with the same edits.
    if (!m_settings.PushChanges(m_store, *m_opened)) {
        GetNotifier().Show("The settings could not be written to " + m_store.Path() + ".", MsgKind::Error);
        return false;
    }
    *m_opened = m_settings.Config();
    return true;
}

void OpenPreferences(EngineDoc& doc, QWidget* parent)
{
    // The sheet and its pages keep references to this local, so it is declared first and destroyed
    // last.
    CGeneralSettings settings(doc.Home(), doc.ProductName());
    settings.Pull(doc.Registry());
    RasBackend* ras = nullptr;
    // The cast gives null for another kind of dial-up object as well as for none; the provider
    // page then gets a null ras.
    if (auto* dialup = dynamic_cast<DialupManager*>(doc.Dialup()))
        ras = &dialup->Ras();
    CGeneralPropSheet sheet(settings, doc.Registry(), ras, [&doc] { doc.ReloadConfiguration(); }, parent);
    sheet.exec();
}

} // namespace vs
