// The Preferences sheet driven like a user: the five pages' enabling rules
// and refusals, the "Protocol parameters" dialog, OK writing registry.reg
// and Cancel leaving it byte-identical, and OK keeping what the command line
// saved while the sheet was open.
#include "access/DatabaseFile.h"
#include "engine/GeneralSettings.h"
#include "engine/PreferenceChecks.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"
#include "platform/ras/Ras.h"
#include "platform/registry/RegistryStore.h"
#include "shell/pages/CGeneralPropSheet.h"
#include "shell/pages/CPortPropPage.h"
#include "shell/pages/CProtocolDlg.h"
#include "shell/pages/CServersPropPage.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace vs;

namespace {

// A phone book of fixed entries.
class FakeRas final : public RasBackend {
public:
    // The sheet reads the list while it is being opened, so a test that wants other entries sets
    // them before Fixture::Open.
    std::vector<std::string> entries = {"Office line", "Home ISP"};
    // Returned by EnumEntries after the list has been filled. With an error code here the caller
    // still receives names, which the Provider page must not show.
    int enumResult = kRasOk;
    // Names passed to EditEntry, in call order, so that a test can see which entry "configure"
    // opened.
    std::vector<std::string> edited;
    const char* Name() const override { return "fake"; }
    int EnumConnections(std::vector<RasConnection>&, size_t) override { return kRasOk; }
    int GetConnectStatus(RasHandle) override { return kRasErrorInvalidHandle; }
    int EnumEntries(std::vector<std::string>& out) override
    {
        out = entries;
        return enumResult;
    }
    int GetEntryDialParams(RasDialParams&, bool& hasPassword) override
    {
        hasPassword = false;
        return kRasOk;
    }
    int Dial(const RasDialParams&, RasHandle*) override { return kRasErrorNotAvailable; }
    int HangUp(RasHandle) override { return kRasOk; }
    // A text for 604 alone. Another code yields an empty string, which makes the sheet fall back
    // to its own "Undefined RasEnumEntries Error." message.
    std::string ErrorString(int code) override { return code == 604 ? "The phone book cannot be read." : ""; }
    int EditEntry(const std::string& name) override
    {
        edited.push_back(name);
        return kRasOk;
    }
};

// Searches the whole widget tree below in for an object name and type. A missing control ends the
// run through qFatal, so callers use the result without a null check.
template <typename T>
T* Find(QWidget* in, const char* name)
{
    T* w = in->findChild<T*>(QString::fromLatin1(name));
    if (!w)
        qFatal("no control %s", name);
    return w;
}

// A temporary home whose registry.reg is already filled, plus the sheet opened on it. The member
// order matters: home, path and store are each built from the member before, and the sheet,
// declared after the objects it works on, is destroyed before them.
struct Fixture {
    QTemporaryDir dir;
    std::string home = dir.path().toStdString();
    std::string path = JoinPath(home, "registry.reg");
    std::unique_ptr<RegistryStore> store = std::make_unique<RegistryStore>(path);
    FakeRas ras;
    RecordingNotifier notifier;
    // Initialised before the constructor body runs, so it holds the notifier that was installed
    // before the recording one replaces it.
    Notifier* previous = &GetNotifier();
    std::unique_ptr<CGeneralSettings> settings;
    std::unique_ptr<CGeneralPropSheet> sheet;
    // Counts calls of the sheet's callback, which is expected once per successful save and not at
    // all after a refusal or Cancel.
    int reloads = 0;

    Fixture()
    {
        SetNotifier(&notifier);
        // The program's first start writes the whole tree.
        CGeneralSettings first(home, "Velmar-Share");
        first.Pull(*store);
    }
    ~Fixture()
    {
        // The sheet goes while the recording notifier is still installed. The notifier is a member
        // and dies right after this body, so the global pointer has to be put back here.
        sheet.reset();
        SetNotifier(previous);
    }
    // Opens the sheet as the "&Preferences..." command does, on tab index.
    CGeneralPropSheet& Open(int tab = 0)
    {
        // The old sheet was built on the store and settings replaced below, so it must go before
        // them. References and control pointers taken from an earlier Open are dead from this
        // point on.
        sheet.reset();
        // A fresh store loaded from the file shows the sheet what was really saved, not what an
        // earlier sheet left in memory.
        store = std::make_unique<RegistryStore>(path);
        store->Load();
        settings = std::make_unique<CGeneralSettings>(home, "Velmar-Share");
        settings->Pull(*store);
        sheet = std::make_unique<CGeneralPropSheet>(*settings, *store, &ras, [this] { ++reloads; });
        sheet->show();
        // Tab indexes used by the tests: 0 Ports, 1 Miscellaneous, 2 Provider, 3 Cache, 4 Mailbox
        // Server. Controls on a page that is not current are not visible, so checks with isVisible
        // need the right tab.
        sheet->Tabs()->setCurrentIndex(tab);
        return *sheet;
    }
    std::string File() const
    {
        std::string text;
        ReadWholeFile(path, &text);
        return text;
    }
    // One value line of the main key, as the file writes it.
    std::string Value(const std::string& name, const std::string& key = "") const
    {
        // The section runs from its header to the next blank line. The closing bracket is part of
        // the search, so asking for the main key does not match the header of a subkey such as
        // \Protocols\Port_0.
        std::string text = File();
        std::string header = "[HKEY_LOCAL_MACHINE\\Software\\Korvel\\Tarn-Share" + key + "]";
        size_t at = text.find(header);
        // Two different marks tell a missing key from a missing value when a comparison fails.
        if (at == std::string::npos)
            return "<no key>";
        size_t end = text.find("\r\n\r\n", at);
        std::string section = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t v = section.find("\"" + name + "\"=");
        if (v == std::string::npos)
            return "<none>";
        // The 3 covers the two quotes and the equals sign: for Flags the text starts 5 + 3
        // characters after the opening quote, giving "hex:05,00". The last value of a section has
        // no line end left, so eol is npos; the count then becomes huge and substr stops at the
        // end of the section.
        size_t eol = section.find("\r\n", v);
        return section.substr(v + name.size() + 3, eol - v - name.size() - 3);
    }
    // `admin config ARGS` against this home, as the administrator types it.
    void Admin(const QStringList& args)
    {
        // Runs the real program as a second process while the sheet stays open, so both sides meet
        // in the file alone. A failed check in here is recorded and leaves this helper, but the
        // calling test goes on.
        QProcess p;
        p.start(QStringLiteral(VS_BINARY),
                QStringList{"--home", QString::fromStdString(home), "admin", "config"} + args);
        QVERIFY2(p.waitForFinished(30000), "admin config did not end");
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    }
    // The configuration as the file holds it now.
    std::unique_ptr<CGeneralSettings> Stored() const
    {
        // Reads through its own store, independent of the open sheet. The caller owns the result:
        // keep it in a variable for as long as a reference to its Config() is used, or copy the
        // value out within the same expression.
        RegistryStore s(path);
        s.Load();
        auto out = std::make_unique<CGeneralSettings>(home, "Velmar-Share");
        out->Pull(s);
        return out;
    }
    std::vector<std::string> Messages() const
    {
        // The list grows over the whole test and is not emptied by Open; call notifier.Clear()
        // before expecting a fresh one.
        std::vector<std::string> out;
        for (auto& m : notifier.Messages())
            out.push_back(m.text);
        return out;
    }
};

// A click where the button takes it (a wide box's centre may be past its label).
void Click(QAbstractButton* b)
{
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, b->height() / 2));
}

// Types through key events, replacing the selected old text, so the control reacts as it does to a
// user. The edit must be enabled, because a disabled widget takes no keys.
void SetText(QLineEdit* e, const char* text)
{
    e->setFocus();
    e->selectAll();
    QTest::keyClicks(e, QString::fromLatin1(text));
}

} // namespace

// Each slot builds its own Fixture, hence its own home and file, so no test depends on what
// another one saved. Most follow one pattern: open a tab, work its controls by object name, press
// a button, then compare the file, the messages and the reload count.
class PreferencesTest : public QObject {
    Q_OBJECT
private slots:
    void sheetHasTheFivePagesInOrder();
    void lanBoxDisablesTheProviderControlsAndSurvivesAReopen();
    void clearingAutoDisconnectStoresTimeoutZero();
    void attemptsSixIsRefusedEvenWhenDisabled();
    void providerNameLongerThanTheStoreKeepsIsRefused();
    void configureOpensTheBackendsEditorAndEnumErrorsShow();
    void twentyFirstAddDoesNothing();
    void listenPortInUseKeepsTheDialogOpen();
    void dnsAndGenericUdpStoreTheirTypes();
    void removingTheFirstRecordMovesTheOthersUp();
    void putLogOnFileProposesTheHomeLog();
    void cachePageRulesAndSize();
    void mailIntervalIsChecked();
    void okWritesAndCancelLeavesTheFileByteIdentical();
    void okKeepsWhatTheCommandLineSavedMeanwhile();
    void aSettingChangedInBothPlacesTakesTheSheetsValue();
    void portsAddedMeanwhileSurviveTheSheetsOk();
    void okWaitsForTheCommandLinesLockAndKeepsTheEdits();
};

// The order is more than looks: Fixture::Open and the other tests pick pages by index.
void PreferencesTest::sheetHasTheFivePagesInOrder()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open();
    QCOMPARE(s.windowTitle(), QStringLiteral("Preferences"));
    QStringList tabs;
    for (int i = 0; i < s.Tabs()->count(); ++i)
        tabs << s.Tabs()->tabText(i);
    QCOMPARE(tabs, QStringList({"Ports", "Miscellaneous", "Provider", "Cache", "Mailbox Server"}));
}

void PreferencesTest::lanBoxDisablesTheProviderControlsAndSurvivesAReopen()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(2);
    auto* lan = Find<QCheckBox>(&s, "viaLan");
    QVERIFY(!lan->isChecked());
    QVERIFY(Find<QComboBox>(&s, "provider")->isEnabled());
    QVERIFY(Find<QLabel>(&s, "attemptsLabel")->isEnabled());
    // One click on the LAN box has to grey the whole dial-up group, whatever the single boxes in
    // it say.
    Click(lan);
    for (const char* name : {"provider", "configure", "autoConnect", "attempts", "dnsAutoConnect", "autoDisconnect",
                             "minutes"})
        QVERIFY2(!Find<QWidget>(&s, name)->isEnabled(), name);
    // A disabled edit's caption greys with it.
    QVERIFY(!Find<QLabel>(&s, "attemptsLabel")->isEnabled());
    s.OkButton()->click();
    // Two bytes, low byte first: the flag word is 0x0005.
    QCOMPARE(f.Value("Flags"), std::string("hex:05,00"));
    QCOMPARE(f.reloads, 1);

    // Reopening proves that the state comes from the file. The greyed boxes must also have kept
    // their checks: once LAN is cleared, "attempts" is enabled again, and the click on autoConnect
    // below then switches it off.
    CGeneralPropSheet& again = f.Open(2);
    QVERIFY(Find<QCheckBox>(&again, "viaLan")->isChecked());
    QVERIFY(!Find<QComboBox>(&again, "provider")->isEnabled());
    QVERIFY(!Find<QLineEdit>(&again, "attempts")->isEnabled());
    // Cleared again: each edit follows its own box.
    Click(Find<QCheckBox>(&again, "viaLan"));
    QVERIFY(Find<QComboBox>(&again, "provider")->isEnabled());
    QVERIFY(Find<QLineEdit>(&again, "attempts")->isEnabled());
    QVERIFY(Find<QLabel>(&again, "attemptsLabel")->isEnabled());
    Click(Find<QCheckBox>(&again, "autoConnect"));
    QVERIFY(!Find<QLineEdit>(&again, "attempts")->isEnabled());
    QVERIFY(!Find<QLabel>(&again, "attemptsLabel")->isEnabled());
}

// A cleared box is saved as a Timeout of zero. The 5 minutes shown before are not kept anywhere
// the page reads: the next opening shows 0 in the greyed edit.
void PreferencesTest::clearingAutoDisconnectStoresTimeoutZero()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(2);
    QCOMPARE(Find<QLineEdit>(&s, "minutes")->text(), QStringLiteral("5"));
    Click(Find<QCheckBox>(&s, "autoDisconnect"));
    QVERIFY(!Find<QLineEdit>(&s, "minutes")->isEnabled());
    s.OkButton()->click();
    QCOMPARE(f.Value("Timeout"), std::string("hex:00,00,00,00"));
    CGeneralPropSheet& again = f.Open(2);
    QVERIFY(!Find<QCheckBox>(&again, "autoDisconnect")->isChecked());
    QVERIFY(!Find<QLineEdit>(&again, "minutes")->isEnabled());
    QCOMPARE(Find<QLineEdit>(&again, "minutes")->text(), QStringLiteral("0"));
}

void PreferencesTest::attemptsSixIsRefusedEvenWhenDisabled()
{
    Fixture f;
    std::string before = f.File();
    CGeneralPropSheet& s = f.Open(2);
    // Typed while the edit is still enabled, then greyed by clearing its box. OK must check the
    // number all the same, so a bad value cannot hide behind a disabled control.
    SetText(Find<QLineEdit>(&s, "attempts"), "6");
    Click(Find<QCheckBox>(&s, "autoConnect"));
    QVERIFY(!Find<QLineEdit>(&s, "attempts")->isEnabled());
    s.OkButton()->click();
    // A refusal has four sides: one message, the sheet still open, the tab with the bad field in
    // front, and neither the file nor the reload count touched.
    QCOMPARE(f.Messages(), std::vector<std::string>{"Please enter an integer between 1 and 5."});
    QVERIFY(s.isVisible());
    QCOMPARE(s.Tabs()->currentIndex(), 2);
    QCOMPARE(f.File(), before);
    QCOMPARE(f.reloads, 0);
}

void PreferencesTest::providerNameLongerThanTheStoreKeepsIsRefused()
{
    Fixture f;
    // 40 characters against a limit of 30. The name is put into the phone book before Open, since
    // that is when the list is read.
    std::string longName(40, 'L');
    f.ras.entries = {"Office line", longName};
    CGeneralPropSheet& s = f.Open(2);
    auto* list = Find<QComboBox>(&s, "provider");
    QCOMPARE(list->count(), 2);
    std::string before = f.File();
    // Choosing the long name is allowed; it is OK that refuses it. After the refusal the same
    // sheet must still accept a shorter entry and save it.
    list->setCurrentIndex(1);
    s.OkButton()->click();
    QCOMPARE(f.Messages().size(), size_t(1));
    QVERIFY(f.Messages()[0].find("longer than the 30 characters") != std::string::npos);
    QVERIFY(s.isVisible());
    QCOMPARE(f.File(), before);
    list->setCurrentIndex(0);
    s.OkButton()->click();
    QCOMPARE(f.Value("Provider Name"), std::string("\"Office line\""));
    // The stored entry is selected on the next opening.
    CGeneralPropSheet& again = f.Open(2);
    QCOMPARE(Find<QComboBox>(&again, "provider")->currentText(), QStringLiteral("Office line"));
}

void PreferencesTest::configureOpensTheBackendsEditorAndEnumErrorsShow()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(2);
    // Index 1 is "Home ISP", so the backend must be handed that name and not the first entry.
    Find<QComboBox>(&s, "provider")->setCurrentIndex(1);
    Click(Find<QPushButton>(&s, "configure"));
    QCOMPARE(f.ras.edited, std::vector<std::string>{"Home ISP"});
    // 604 has a text in FakeRas and is shown with it, while the list stays empty although names
    // were returned.
    f.ras.enumResult = 604;
    CGeneralPropSheet& broken = f.Open(2);
    QCOMPARE(f.Messages(), std::vector<std::string>{"The phone book cannot be read."});
    QCOMPARE(Find<QComboBox>(&broken, "provider")->count(), 0);
    // 605 has no text there, so the sheet's own wording is expected. The earlier message is
    // cleared first, as the comparison covers the whole list.
    f.ras.enumResult = 605;
    f.notifier.Clear();
    f.Open(2);
    QCOMPARE(f.Messages(), std::vector<std::string>{"Undefined RasEnumEntries Error."});
}

void PreferencesTest::twentyFirstAddDoesNothing()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(0);
    CPortPropPage* page = s.PortsPage();
    int dialogs = 0;
    // runDialog takes the place of the dialog's modal loop: it gets the finished dialog, fills it
    // in, and its return value tells Add whether to keep the row.
    page->runDialog = [&](CProtocolDlg& dlg) {
        ++dialogs;
        Find<QComboBox>(&dlg, "protocolName")->setCurrentIndex(11);
        // Ports 9001 to 9009 differ from one another because a listen port already in the table is
        // refused.
        Find<QLineEdit>(&dlg, "listenPort")->setText(QString::number(9000 + dialogs));
        dlg.accept();
        return dlg.result();
    };
    // The table starts with 11 rows, so nine more fill it to 20. The next Add must not even open a
    // dialog, which is why the dialog count is compared along with the rows.
    for (int i = 0; i < 9; ++i)
        page->Add();
    QCOMPARE(dialogs, 9);
    QCOMPARE(page->List()->topLevelItemCount(), 20);
    page->Add();
    QCOMPARE(dialogs, 9);
    QCOMPARE(page->List()->topLevelItemCount(), 20);
}

void PreferencesTest::listenPortInUseKeepsTheDialogOpen()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(0);
    CPortPropPage* page = s.PortsPage();
    page->runDialog = [&](CProtocolDlg& dlg) {
        Find<QLineEdit>(&dlg, "listenPort")->setText("8080");
        dlg.accept();
        return dlg.result();
    };
    page->Add(); // a first http on 8080
    QCOMPARE(page->List()->topLevelItemCount(), 12);
    // Starts as false so that the test fails if the hook is never run.
    bool stillOpen = false;
    page->runDialog = [&](CProtocolDlg& dlg) {
        // The dialog has to be shown, or isVisible would be false whatever the OK button did.
        // After the refusal it is rejected by hand, so Add returns without a row and the count
        // stays at 12.
        dlg.show();
        Find<QLineEdit>(&dlg, "listenPort")->setText("8080");
        Click(Find<QPushButton>(&dlg, "dialogOk"));
        stillOpen = dlg.isVisible() && dlg.result() != QDialog::Accepted;
        dlg.reject();
        return dlg.result();
    };
    page->Add();
    QVERIFY(stillOpen);
    QCOMPARE(f.Messages(), std::vector<std::string>{"Listen port 8080 already in use !"});
    QCOMPARE(f.notifier.Messages()[0].kind, MsgKind::Error);
    QCOMPARE(page->List()->topLevelItemCount(), 12);
}

void PreferencesTest::dnsAndGenericUdpStoreTheirTypes()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(0);
    CPortPropPage* page = s.PortsPage();
    // Each flag starts with the opposite of the expected answer, so a hook that never runs cannot
    // pass.
    bool tcpEnabledForDns = true, udpCheckedForDns = false, cypherShown = true, tcpAfterUdp = true;
    QString dnsPort, genericPort;
    page->runDialog = [&](CProtocolDlg& dlg) {
        dlg.show();
        // Entry 8 is DNS: choosing it selects UDP, disables TCP and proposes port 53. The proposal
        // is read before 5353 is typed over it.
        Find<QComboBox>(&dlg, "protocolName")->setCurrentIndex(8);
        tcpEnabledForDns = Find<QRadioButton>(&dlg, "tcp")->isEnabled();
        udpCheckedForDns = Find<QRadioButton>(&dlg, "udp")->isChecked();
        dnsPort = Find<QLineEdit>(&dlg, "listenPort")->text();
        Find<QLineEdit>(&dlg, "listenPort")->setText("5353");
        // Means something only on a shown dialog, since a child of a hidden window is never
        // visible.
        cypherShown = Find<QCheckBox>(&dlg, "cypherData")->isVisible();
        dlg.accept();
        return dlg.result();
    };
    page->Add();
    QVERIFY(!tcpEnabledForDns);
    QVERIFY(udpCheckedForDns);
    QVERIFY(!cypherShown);
    QCOMPARE(dnsPort, QStringLiteral("53"));
    page->runDialog = [&](CProtocolDlg& dlg) {
        dlg.show();
        Find<QComboBox>(&dlg, "protocolName")->setCurrentIndex(11);
        genericPort = Find<QLineEdit>(&dlg, "listenPort")->text();
        // The generic protocol leaves the choice open, so UDP is clicked here and TCP must lose
        // its mark.
        Click(Find<QRadioButton>(&dlg, "udp"));
        tcpAfterUdp = Find<QRadioButton>(&dlg, "tcp")->isChecked();
        dlg.accept();
        return dlg.result();
    };
    page->Add();
    QCOMPARE(genericPort, QStringLiteral("2000"));
    QVERIFY(!tcpAfterUdp);
    // The 11 rows of the first start take indexes 0 to 10, so the two new ones are 11 and 12.
    QCOMPARE(page->Table()[11].type, uint16_t(0x4100));
    QCOMPARE(page->Table()[12].type, uint16_t(0x5000));
    QCOMPARE(page->Table()[12].options, uint16_t(2));
    s.OkButton()->click();
    // Numbers are written low byte first: type 0x4100 becomes 00,41, and port 5353, which is
    // 0x14E9, becomes e9,14,00,00.
    QCOMPARE(f.Value("type", "\\Protocols\\Port_11"), std::string("hex:00,41"));
    QCOMPARE(f.Value("type", "\\Protocols\\Port_12"), std::string("hex:00,50"));
    QCOMPARE(f.Value("from_cli", "\\Protocols\\Port_11"), std::string("hex:e9,14,00,00"));
}

void PreferencesTest::removingTheFirstRecordMovesTheOthersUp()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(0);
    QTreeWidget* list = s.PortsPage()->List();
    list->setCurrentItem(list->topLevelItem(0));
    list->setFocus();
    // Delete acts on the current row. Ten rows remain, and the former row 10 with port 7070 is now
    // row 9.
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(list->topLevelItemCount(), 10);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("telnet"));
    QCOMPARE(list->topLevelItem(9)->text(1), QStringLiteral("7070"));
    // Enter edits the selected row; the sheet stays open.
    int opened = 0;
    QString edited;
    // Reads the port the dialog was opened with and rejects, so the table is unchanged. Enter in
    // the list must open the row's dialog and not press a button of the sheet.
    s.PortsPage()->runDialog = [&](CProtocolDlg& dlg) {
        ++opened;
        edited = dlg.findChild<QLineEdit*>(QStringLiteral("listenPort"))->text();
        return int(QDialog::Rejected);
    };
    list->setCurrentItem(list->topLevelItem(1));
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(opened, 1);
    QCOMPARE(edited, list->topLevelItem(1)->text(1));
    QVERIFY(s.isVisible());
    s.OkButton()->click();
    QCOMPARE(f.Value("sign", "\\Protocols\\Port_0"), std::string("\"telnet\""));
    // Slot 10 is free after the move and must be written as zero. Otherwise the file would keep
    // the old last row, which now also stands in slot 9.
    QCOMPARE(f.Value("from_cli", "\\Protocols\\Port_10"), std::string("hex:00,00,00,00"));
}

void PreferencesTest::putLogOnFileProposesTheHomeLog()
{
    Fixture f;
    {
        // Stores an internal address range before the sheet opens. The Miscellaneous page does not
        // show these fields, so a page that saved only what it shows would lose them.
        CGeneralSettings headless(f.home, "Velmar-Share");
        headless.Pull(*f.store);
        headless.Config().intranetFirst = 0xC0A80001;
        headless.Config().intranetLast = 0xC0A800FE;
        headless.Push(*f.store);
    }
    CGeneralPropSheet& s = f.Open(1);
    QVERIFY(!Find<QWidget>(&s, "internalAddresses")->isVisible());
    auto* box = Find<QCheckBox>(&s, "putLog");
    auto* path = Find<QLineEdit>(&s, "logPath");
    QVERIFY(box->isChecked());
    // Clearing the box empties and greys the path, and Apply then saves an empty string while the
    // sheet stays open. Setting the box again proposes a log file in the home directory.
    Click(box);
    QCOMPARE(path->text(), QString());
    QVERIFY(!path->isEnabled());
    s.ApplyButton()->click();
    QCOMPARE(f.Value("Path log file"), std::string("\"\""));
    Click(box);
    QCOMPARE(path->text().toStdString(), f.home + "/Velmar-Share.log");
    // A server name of 30 characters is refused.
    SetText(Find<QLineEdit>(&s, "smtpServer"), "abcdefghijklmnopqrstuvwxyz1234");
    // The text of 30 characters is one over the limit of 29. The edit takes it whole and OK is
    // what refuses it.
    s.OkButton()->click();
    QCOMPARE(f.Messages(), std::vector<std::string>{"Please enter no more than 29 characters."});
    SetText(Find<QLineEdit>(&s, "smtpServer"), "smtp.provider.net");
    s.OkButton()->click();
    QCOMPARE(f.Value("SMTP server"), std::string("\"smtp.provider.net\""));
    // The hidden internal range rides through the page unchanged.
    QCOMPARE(f.Value("intranet_first"), std::string("hex:01,00,a8,c0"));
    QCOMPARE(f.Value("intranet_last"), std::string("hex:fe,00,a8,c0"));

    // A path chosen with "..." while the box is clear switches logging on.
    CGeneralPropSheet& again = f.Open(1);
    Click(Find<QCheckBox>(&again, "putLog"));
    // chooseFile stands in for the file chooser. Nothing sets the box again after the click above,
    // so it is the chosen path itself that has to switch logging on.
    again.MiscellaneousPage()->chooseFile = [](QWidget*) { return QStringLiteral("/var/tmp/audit.log"); };
    Click(Find<QPushButton>(&again, "browse"));
    again.OkButton()->click();
    CGeneralPropSheet& third = f.Open(1);
    QVERIFY(Find<QCheckBox>(&third, "putLog")->isChecked());
    QCOMPARE(Find<QLineEdit>(&third, "logPath")->text(), QStringLiteral("/var/tmp/audit.log"));
}

void PreferencesTest::cachePageRulesAndSize()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(3);
    auto* use = Find<QCheckBox>(&s, "useCache");
    QVERIFY(!use->isChecked());
    // With the cache off, its whole group is greyed, including edits whose own box is checked.
    for (const char* name : {"checkOnlyIfOlder", "olderThan", "deleteUnused", "unusedDays", "eraseWhenFull", "addNew",
                             "sizeMb"})
        QVERIFY2(!Find<QWidget>(&s, name)->isEnabled(), name);
    QCOMPARE(Find<QLineEdit>(&s, "sizeMb")->text(), QStringLiteral("50"));
    Click(use);
    QVERIFY(Find<QLineEdit>(&s, "sizeMb")->isEnabled());
    // An edit here needs two boxes, the main one and its own; clearing either greys it.
    QVERIFY(Find<QLineEdit>(&s, "olderThan")->isEnabled()); // its box is checked by default
    Click(Find<QCheckBox>(&s, "checkOnlyIfOlder"));
    QVERIFY(!Find<QLineEdit>(&s, "olderThan")->isEnabled());
    Click(Find<QCheckBox>(&s, "deleteUnused"));
    SetText(Find<QLineEdit>(&s, "sizeMb"), "4096");
    s.OkButton()->click();
    // The page asks for megabytes and the file holds kilobytes: 4096 * 1024 = 4194304 =
    // 0x00400000, written 00,00,40,00. Counted in bytes the same size would no longer fit in 32
    // bits.
    QCOMPARE(f.Value("Kbytes cache"), std::string("hex:00,00,40,00"));
    // use, add new, revalidate all (box cleared), erase when full; not "delete unused"; 0x20 kept.
    QCOMPARE(f.Value("flags cache"), std::string("hex:2f,00"));
}

void PreferencesTest::mailIntervalIsChecked()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(4);
    QVERIFY(!Find<QCheckBox>(&s, "dialEnabled")->isChecked());
    QVERIFY(!Find<QLineEdit>(&s, "dialMinutes")->isEnabled());
    QVERIFY(!Find<QWidget>(&s, "smtpDomain")->isVisible());
    // 0 and 1441 lie just outside the range of 1 to 1440 minutes, so both ends are tested. The
    // messages add up, hence two after the second refusal.
    SetText(Find<QLineEdit>(&s, "exchangeMinutes"), "0");
    s.OkButton()->click();
    QCOMPARE(f.Messages(), std::vector<std::string>{"Please enter an integer between 1 and 1440."});
    SetText(Find<QLineEdit>(&s, "exchangeMinutes"), "1441");
    s.OkButton()->click();
    QCOMPARE(f.Messages().size(), size_t(2));
    SetText(Find<QLineEdit>(&s, "exchangeMinutes"), "15");
    Click(Find<QCheckBox>(&s, "dialEnabled"));
    QVERIFY(Find<QLineEdit>(&s, "dialMinutes")->isEnabled());
    SetText(Find<QLineEdit>(&s, "dialMinutes"), "120");
    s.OkButton()->click();
    // The intervals are two-byte values, low byte first: 15 is 0f,00 and 120 is 78,00. The dial
    // box is kept as a four-byte 1.
    QCOMPARE(f.Value("timeout_att", "\\MailServer"), std::string("hex:0f,00"));
    QCOMPARE(f.Value("abil", "\\MailServer"), std::string("hex:01,00,00,00"));
    QCOMPARE(f.Value("timeout_conn", "\\MailServer"), std::string("hex:78,00"));
}

void PreferencesTest::okWritesAndCancelLeavesTheFileByteIdentical()
{
    Fixture f;
    std::string before = f.File();
    CGeneralPropSheet& s = f.Open(0);
    // Edits on several pages, then Cancel.
    QTreeWidget* list = s.PortsPage()->List();
    list->setCurrentItem(list->topLevelItem(0));
    // Edits on three pages stay in memory until OK or Apply, so Cancel has nothing to undo in the
    // file and must not call the reload callback.
    s.PortsPage()->Remove();
    s.Tabs()->setCurrentIndex(2);
    Click(Find<QCheckBox>(&s, "viaLan"));
    s.Tabs()->setCurrentIndex(3);
    Click(Find<QCheckBox>(&s, "useCache"));
    s.CancelButton()->click();
    QCOMPARE(f.File(), before);
    QCOMPARE(f.reloads, 0);

    CGeneralPropSheet& again = f.Open(3);
    Click(Find<QCheckBox>(&again, "useCache"));
    again.OkButton()->click();
    QVERIFY(!again.isVisible());
    QVERIFY(f.File() != before);
    // Here the cache box alone was clicked. Compared with 0x2f in cachePageRulesAndSize, bit 0x10
    // (delete unused) is still set and 0x04 (revalidate all) is not, as those two boxes were left
    // as they were.
    QCOMPARE(f.Value("flags cache"), std::string("hex:3b,00"));
    QCOMPARE(f.reloads, 1);
}

void PreferencesTest::okKeepsWhatTheCommandLineSavedMeanwhile()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(1);
    // Saved after the sheet has read the file, so its page still shows the old news server. Saving
    // the page as a whole would put that old name back; just the fields edited in the sheet may be
    // written.
    f.Admin({"set", "NEWS Server", "news.cli"});
    SetText(Find<QLineEdit>(&s, "smtpServer"), "smtp.sheet");
    QVERIFY(s.Apply());
    QCOMPARE(f.reloads, 1);
    QCOMPARE(std::string(f.Stored()->Config().smtpServer), std::string("smtp.sheet"));
    QCOMPARE(std::string(f.Stored()->Config().newsServer), std::string("news.cli"));

    // After the Apply the page still shows its own values: the ones the
    // command line changes now must survive the OK too, and so must the
    // Apply's own change, which the command line overwrites here.
    QCOMPARE(f.Stored()->Config().cacheFlags & kCacheUse, 0);
    // The page still shows smtp.sheet, but that was saved by the Apply and not edited since. It
    // therefore no longer counts as a change of the sheet, and smtp.cli has to win.
    f.Admin({"set", "NEWS Server", "news.cli2", "SMTP Server", "smtp.cli", "Use cache", "on"});
    SetText(Find<QLineEdit>(&s, "dnsServer"), "10.0.0.53");
    s.OkButton()->click();
    QVERIFY(!s.isVisible());
    QCOMPARE(f.reloads, 2);
    auto stored = f.Stored();
    const Configuration& c = stored->Config();
    QCOMPARE(std::string(c.dnsServer), std::string("10.0.0.53"));
    QCOMPARE(std::string(c.newsServer), std::string("news.cli2"));
    QCOMPARE(std::string(c.smtpServer), std::string("smtp.cli"));
    QVERIFY(c.cacheFlags & kCacheUse);
    // Changes from both sides are joined without a message to the user.
    QVERIFY(f.Messages().empty());
}

void PreferencesTest::aSettingChangedInBothPlacesTakesTheSheetsValue()
{
    Fixture f;
    const uint16_t flagsBefore = f.Stored()->Config().flags;
    // The starting bits make the case: automatic connection on and LAN off, so the command line
    // really changes the first and merely repeats the second.
    QVERIFY(flagsBefore & kFlagAutoConnect);
    QVERIFY(!(flagsBefore & kFlagViaLan));
    CGeneralPropSheet& s = f.Open(1);
    SetText(Find<QLineEdit>(&s, "smtpServer"), "smtp.sheet");
    s.Tabs()->setCurrentIndex(2);
    Click(Find<QCheckBox>(&s, "viaLan"));
    // The same field, and another bit of the Provider page's flag word.
    f.Admin({"set", "SMTP Server", "smtp.cli", "Automatic connection", "off", "Internet connection via LAN", "off"});
    // The flag word is joined bit by bit. The sheet turned LAN on and the command line turned
    // automatic connection off, and both must hold. For the SMTP server, changed on both sides,
    // the sheet's value wins.
    s.OkButton()->click();
    auto stored = f.Stored();
    const Configuration& c = stored->Config();
    QCOMPARE(std::string(c.smtpServer), std::string("smtp.sheet"));
    QVERIFY(c.flags & kFlagViaLan);
    QVERIFY(!(c.flags & kFlagAutoConnect));
}

void PreferencesTest::portsAddedMeanwhileSurviveTheSheetsOk()
{
    // Copies port and description of the rows in use, in table order. The copies outlive the
    // temporary settings object that Stored returns.
    auto ports = [](const Configuration& c) {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (int i = 0; i < ProtocolRecordsInUse(c.protocols); ++i)
            out.emplace_back(c.protocols[i].listenPort, c.protocols[i].description);
        return out;
    };
    Fixture f;
    const auto before = ports(f.Stored()->Config());
    QCOMPARE(before.size(), size_t(11));
    QCOMPARE(f.Stored()->Config().cacheFlags & kCacheUse, 0);

    // The table untouched in the sheet: the command line's row stays as saved.
    CGeneralPropSheet& s = f.Open(0);
    f.Admin({"ports", "add", "generic", "--port", "9100", "--server-port", "9100"});
    // The sheet changes the cache box and leaves the table alone, so OK must not write back the 11
    // rows it read before 9100 was added.
    s.Tabs()->setCurrentIndex(3);
    Find<QCheckBox>(&s, "useCache")->click();
    s.OkButton()->click();
    auto added = before;
    added.emplace_back(9100, "Generic protocol");
    QCOMPARE(ports(f.Stored()->Config()), added);
    QVERIFY(f.Stored()->Config().cacheFlags & kCacheUse);

    // Both edit the table: the sheet removes the first row and adds two; the
    // command line removes the second and adds two, one on a port the sheet
    // also took.
    CGeneralPropSheet& t = f.Open(0);
    CPortPropPage* page = t.PortsPage();
    QTreeWidget* list = page->List();
    list->setCurrentItem(list->topLevelItem(0));
    page->Remove();
    const char* sheetPorts[] = {"9200", "9300"};
    int n = 0;
    page->runDialog = [&](CProtocolDlg& dlg) {
        Find<QComboBox>(&dlg, "protocolName")->setCurrentIndex(11);
        Find<QLineEdit>(&dlg, "listenPort")->setText(QString::fromLatin1(sheetPorts[n]));
        Find<QLineEdit>(&dlg, "serverPort")->setText(QString::fromLatin1(sheetPorts[n]));
        Find<QLineEdit>(&dlg, "description")->setText(QStringLiteral("sheet"));
        ++n;
        dlg.accept();
        return dlg.result();
    };
    page->Add();
    page->Add();
    // Rows are numbered from 1 here, and the file still has its first row because the sheet has
    // not saved yet. This takes out index 1, while the sheet has removed index 0.
    f.Admin({"ports", "remove", "2"});
    f.Admin({"ports", "add", "generic", "--port", "9400", "--server-port", "9400", "--description", "cli"});
    f.Admin({"ports", "add", "generic", "--port", "9300", "--server-port", "9300", "--description", "cli"});
    t.OkButton()->click();
    QVERIFY(f.Messages().empty());
    // Both removals take effect, so the old rows start at index 2. The sheet's 9200 and 9300
    // follow, then 9400 from the command line; its 9300 is dropped, since the sheet already uses
    // that listen port.
    auto expected = std::vector(added.begin() + 2, added.end());
    expected.emplace_back(9200, "sheet");
    expected.emplace_back(9300, "sheet");
    expected.emplace_back(9400, "cli");
    QCOMPARE(ports(f.Stored()->Config()), expected);
}

// Supplies main() with a QApplication and runs the slots. The last test can be defined below it
// because the class declaration above is complete.
QTEST_MAIN(PreferencesTest)
// While `admin config` holds the settings file's lock, OK saves nothing and
// the sheet stays open with what was typed; once it is free, OK saves.
void PreferencesTest::okWaitsForTheCommandLinesLockAndKeepsTheEdits()
{
    Fixture f;
    CGeneralPropSheet& s = f.Open(1);
    auto contents = [&] {
        std::string text;
        ReadWholeFile(f.path, &text);
        return text;
    };
    const std::string before = contents();
    // Taken in this process to play the part of the other program. The pointer allows the lock to
    // be released in the middle of the test.
    auto held = std::make_unique<DatabaseFileLock>();
    QVERIFY(held->Acquire(f.path, 0));
    SetText(Find<QLineEdit>(&s, "smtpServer"), "smtp.sheet");
    s.OkButton()->click();
    // A busy file costs the user nothing: one message, no reload, the typed text still in its
    // edit, and Apply still enabled because the change is unsaved.
    QVERIFY(s.isVisible());
    QCOMPARE(f.reloads, 0);
    QVERIFY(contents() == before);
    QCOMPARE(f.Messages().size(), size_t(1));
    QVERIFY(f.Messages()[0].find("being changed by another program") != std::string::npos);
    QCOMPARE(Find<QLineEdit>(&s, "smtpServer")->text(), QStringLiteral("smtp.sheet"));
    QVERIFY(s.ApplyButton()->isEnabled());

    // Releases the lock. The second OK saves the same edit without any retyping.
    held.reset();
    s.OkButton()->click();
    QVERIFY(!s.isVisible());
    QCOMPARE(f.reloads, 1);
    QCOMPARE(std::string(f.Stored()->Config().smtpServer), std::string("smtp.sheet"));
}

#include "PreferencesTest.moc"
