// Test-only program: opens the Preferences sheet on a temporary home with a
// two-entry phone book and saves each of the five pages and the "Protocol
// parameters" dialog as PNG files into DIR. scripts/screenshots runs it
// under Xvfb to make the pictures in docs/screenshots.
//   preferences_demo DIR
#include "engine/GeneralSettings.h"
#include "platform/ras/Ras.h"
#include "platform/registry/RegistryStore.h"
#include "shell/pages/CGeneralPropSheet.h"
#include "shell/pages/CPortPropPage.h"
#include "shell/pages/CProtocolDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <cstdio>

namespace {

// Answers from fixed data so that the sheet can be built without a dial-up service: two phone book
// entries, no connections, and Dial refused.
class DemoRas final : public vs::RasBackend {
public:
    const char* Name() const override { return "demo"; }
    int EnumConnections(std::vector<vs::RasConnection>&, size_t) override { return vs::kRasOk; }
    int GetConnectStatus(vs::RasHandle) override { return vs::kRasErrorInvalidHandle; }
    int EnumEntries(std::vector<std::string>& out) override
    {
        out = {"Provider dial-up", "Backup line"};
        return vs::kRasOk;
    }
    int GetEntryDialParams(vs::RasDialParams&, bool& hasPassword) override
    {
        hasPassword = false;
        return vs::kRasOk;
    }
    int Dial(const vs::RasDialParams&, vs::RasHandle*) override { return vs::kRasErrorNotAvailable; }
    int HangUp(vs::RasHandle) override { return vs::kRasOk; }
    std::string ErrorString(int) override { return ""; }
    int EditEntry(const std::string&) override { return vs::kRasOk; }
};

// Pending show, layout and paint events are handled first, so that the picture holds the finished
// window. A file that cannot be written is reported on stderr and the run goes on; the exit code
// stays 0.
void Save(QWidget* w, const QString& file)
{
    QApplication::processEvents();
    if (!w->grab().save(file))
        std::fprintf(stderr, "preferences_demo: cannot write %s\n", qPrintable(file));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: preferences_demo DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    QString out = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir home;
    vs::RegistryStore store(home.path().toStdString() + "/registry.reg");
    vs::CGeneralSettings settings(home.path().toStdString(), "Velmar-Share");
    // Pull fills the configuration from the store, so the sample values below have to come after
    // it.
    settings.Pull(store);
    vs::CopyField(settings.Config().smtpServer, "smtp.provider.net");
    vs::CopyField(settings.Config().newsServer, "news.provider.net");
    vs::CopyField(settings.Config().dnsServer, "192.0.2.53");
    // Equal to an entry of DemoRas, so that the Provider page finds it in its list and shows it
    // selected.
    vs::CopyField(settings.Config().providerName, "Provider dial-up");
    settings.Config().cacheFlags |= vs::kCacheUse;
    DemoRas ras;
    vs::CGeneralPropSheet sheet(settings, store, &ras, nullptr);
    sheet.resize(470, 400);
    sheet.show();
    const char* names[] = {"ports", "miscellaneous", "provider", "cache", "mailbox-server"};
    // names follows the tab order, so index 2 gives preferences-provider.png. A page added or
    // moved needs the array and the count changed with it.
    for (int i = 0; i < 5; ++i) {
        sheet.Tabs()->setCurrentIndex(i);
        Save(&sheet, out + "/preferences-" + names[i] + ".png");
    }
    // Opened on the first row of the sheet's own port table. It is declared after the sheet, its
    // parent, so it is destroyed first and the parent never tries to delete an object on the
    // stack.
    vs::CProtocolDlg dlg(sheet.PortsPage()->Table().data(), 0, &sheet.PortsPage()->Table()[0], &sheet);
    dlg.show();
    Save(&dlg, out + "/protocol-parameters.png");
    return 0;
}
