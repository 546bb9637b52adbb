/*
 * Lets the user choose between a LAN connection and a dial-up provider, with limits for attempts
 * and idle minutes. LoadPage first fills the provider list from the RAS backend and then selects
 * the entry matching the stored name, so this order matters. The enabled state of the dial-up
 * widgets follows the LAN box and, for the two number fields, their own check boxes as well.
 * Checking and saving both go through ProviderBlockFromPage, and only saving takes its result.
 */
#include "shell/pages/CProviderPropPage.h"

#include "engine/GeneralSettings.h"
#include "engine/PreferenceChecks.h"
#include "platform/Notifier.h"
#include "platform/ras/Ras.h"
#include "shell/pages/EditHelpers.h"
#include "shell/pages/PageText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vs {

namespace {

// The upper limit of entries offered in the provider list; those after the thirtieth are not
// queried.
constexpr size_t kPhoneBookMax = 30;

} // namespace

CProviderPropPage::CProviderPropPage(CGeneralSettings& settings, RasBackend* ras, QWidget* parent)
    : CPropertyPage(parent)
    , m_settings(settings)
    , m_ras(ras)
{
    m_lan = new QCheckBox(tr("Internet connection via LAN"), this);
    m_lan->setObjectName("viaLan");
    auto* group = new QGroupBox(tr("Connection"), this);
    m_provider = new QComboBox(group);
    m_provider->setObjectName("provider");
    m_provider->setMinimumWidth(200);
    m_configure = new QPushButton(tr("Configure"), group);
    m_configure->setObjectName("configure");
    m_auto = new QCheckBox(tr("Automatic connection"), group);
    m_auto->setObjectName("autoConnect");
    m_attempts = new QLineEdit(group);
    m_attempts->setObjectName("attempts");
    m_attempts->setMaximumWidth(50);
    m_dns = new QCheckBox(tr("Auto Connect on DNS requests"), group);
    m_dns->setObjectName("dnsAutoConnect");
    m_disconnect = new QCheckBox(tr("Auto disconnect after"), group);
    m_disconnect->setObjectName("autoDisconnect");
    m_minutes = new QLineEdit(group);
    m_minutes->setObjectName("minutes");
    m_minutes->setMaximumWidth(50);

    auto* grid = new QGridLayout(group);
    auto* providerLabel = new QLabel(tr("Provider"), group);
    auto* attemptsLabel = new QLabel(tr("Number of Attempt"), group);
    auto* minutesLabel = new QLabel(tr("minutes of inactivity"), group);
    attemptsLabel->setObjectName("attemptsLabel");
    LabelFollows(providerLabel, m_provider);
    LabelFollows(attemptsLabel, m_attempts);
    LabelFollows(minutesLabel, m_minutes);
    grid->addWidget(providerLabel, 0, 0);
    grid->addWidget(m_provider, 0, 1, 1, 2);
    grid->addWidget(m_configure, 0, 3);
    grid->addWidget(m_auto, 1, 0, 1, 2);
    grid->addWidget(attemptsLabel, 1, 2);
    grid->addWidget(m_attempts, 1, 3);
    grid->addWidget(m_dns, 2, 0, 1, 4);
    grid->addWidget(m_disconnect, 3, 0, 1, 2);
    grid->addWidget(m_minutes, 3, 2);
    grid->addWidget(minutesLabel, 3, 3);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_lan);
    layout->addWidget(group);
    layout->addStretch();

    connect(m_lan, &QCheckBox::clicked, this, [this] {
        UpdateEnabling();
        SetModified();
    });
    // Need not look at the LAN box: while that is checked, m_auto is disabled and cannot be
    // clicked. The handler of m_disconnect relies on the same.
    connect(m_auto, &QCheckBox::clicked, this, [this] {
        m_attempts->setEnabled(m_auto->isChecked());
        SetModified();
    });
    connect(m_disconnect, &QCheckBox::clicked, this, [this] {
        m_minutes->setEnabled(m_disconnect->isChecked());
        SetModified();
    });
    connect(m_dns, &QCheckBox::clicked, this, [this] { SetModified(); });
    // Unlike clicked and textEdited, this signal also fires when code changes the list, which is
    // why LoadPage blocks it.
    connect(m_provider, &QComboBox::currentIndexChanged, this, [this] { SetModified(); });
    connect(m_attempts, &QLineEdit::textEdited, this, [this] { SetModified(); });
    connect(m_minutes, &QLineEdit::textEdited, this, [this] { SetModified(); });
    connect(m_configure, &QPushButton::clicked, this, [this] {
        // The backend's editor; the list is not refreshed afterwards.
        if (m_ras && !m_provider->currentText().isEmpty())
            m_ras->EditEntry(Ss(m_provider->currentText()));
    });
}

// Fills the provider list from the backend. The list is cleared first, so without a backend, or
// after a failed enumeration, it stays empty and the page can still be used for a LAN connection.
void CProviderPropPage::RefreshPhoneBook()
{
    m_provider->clear();
    if (!m_ras)
        return;
    std::vector<std::string> entries;
    int rc = m_ras->EnumEntries(entries);
    if (rc != kRasOk) {
        std::string text = m_ras->ErrorString(rc);
        // The backend may have no text for the code, and a fixed message then takes its place so
        // that the box is not blank.
        GetNotifier().Show(text.empty() ? "Undefined RasEnumEntries Error." : text, MsgKind::Error);
        return;
    }
    for (size_t i = 0; i < entries.size() && i < kPhoneBookMax; ++i) {
        RasDialParams params;
        params.entryName = entries[i];
        bool hasPassword = false;
        // Asks for the entry's dial parameters only to learn whether they can be read; neither
        // they nor hasPassword are used further.
        int prc = m_ras->GetEntryDialParams(params, hasPassword);
        // The call may have filled in the saved password. It is overwritten before the return code
        // is looked at, so the early exit below is covered too.
        std::fill(params.password.begin(), params.password.end(), '\0');
        // The first unreadable entry ends the list: if the third of five fails, only the first two
        // are offered.
        if (prc != kRasOk)
            break;
        m_provider->addItem(Qs(entries[i]));
    }
}

void CProviderPropPage::LoadPage()
{
    // Filling and selecting would emit currentIndexChanged and mark the page as modified although
    // the user did nothing. The block ends when the method returns.
    const QSignalBlocker block(m_provider);
    RefreshPhoneBook();
    ProviderBlock b = m_settings.GetProvider();
    m_disconnect->setChecked(b.autoDisconnect);
    m_minutes->setText(QString::number(b.minutes));
    m_auto->setChecked(b.autoConnect);
    m_attempts->setText(QString::number(b.attempts));
    // The names are taken from the combo box and not from the phone book, since the list may be
    // shorter. The index found by MatchProviderEntry therefore fits the items shown.
    std::vector<std::string> names;
    for (int i = 0; i < m_provider->count(); ++i)
        names.push_back(Ss(m_provider->itemText(i)));
    m_provider->setCurrentIndex(MatchProviderEntry(names, b.providerName));
    m_dns->setChecked(b.dnsAutoConnect);
    m_lan->setChecked(b.viaLan);
    // Comes last because it reads the three check boxes set above, and setChecked does not trigger
    // their clicked handlers.
    UpdateEnabling();
}

void CProviderPropPage::UpdateEnabling()
{
    bool dial = !m_lan->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{m_disconnect, m_auto, m_provider, m_dns, m_configure})
        w->setEnabled(dial);
    // A number field needs both conditions: with LAN off and automatic connection clear, the
    // provider can be chosen but the attempts stay grey.
    m_attempts->setEnabled(dial && m_auto->isChecked());
    m_minutes->setEnabled(dial && m_disconnect->isChecked());
}

// Checks the texts without storing anything, which the null output stands for. The check boxes are
// not passed on, so the numbers are checked with the flags at their defaults.
std::string CProviderPropPage::ValidatePage()
{
    ProviderPageValues v;
    v.attempts = Ss(m_attempts->text());
    v.minutes = Ss(m_minutes->text());
    v.providerName = Ss(m_provider->currentText());
    std::string msg = ProviderBlockFromPage(v, nullptr);
    if (!msg.empty()) {
        // The message does not say which field it is about, so the range checks are repeated to
        // find it. Attempts come first and get the focus if both numbers are bad; if both are
        // fine, the focus does not move.
        QLineEdit* bad = !CheckInteger(v.attempts, kAttemptsMin, kAttemptsMax, nullptr).empty() ? m_attempts
                         : !CheckInteger(v.minutes, kIdleMinutesMin, kIdleMinutesMax, nullptr).empty()
                             ? m_minutes
                             : nullptr;
        if (bad)
            bad->setFocus();
    }
    return msg;
}

void CProviderPropPage::SavePage()
{
    ProviderPageValues v;
    v.viaLan = m_lan->isChecked();
    v.autoConnect = m_auto->isChecked();
    v.dnsAutoConnect = m_dns->isChecked();
    v.autoDisconnect = m_disconnect->isChecked();
    v.attempts = Ss(m_attempts->text());
    v.minutes = Ss(m_minutes->text());
    v.providerName = Ss(m_provider->currentText());
    ProviderBlock b;
    // The block is handed to the settings only when the conversion returned no message; otherwise
    // the stored provider block stays as it was.
    if (ProviderBlockFromPage(v, &b).empty())
        m_settings.SetProvider(b);
}

} // namespace vs
