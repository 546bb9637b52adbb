/*
 * Shows the mail exchange intervals as editable text and moves them between the widgets and the
 * shared configuration. Loading goes through MailValuesFrom, and Values gathers the widgets again
 * for both checking and saving. Both of those run the same ApplyMailValues, first on a throwaway
 * copy and later on the real configuration, so the check and the save follow one set of rules.
 * Only user actions mark the page as modified, because the connected signals stay quiet when code
 * fills the widgets.
 */
#include "shell/pages/CMailServerPropPage.h"

#include "engine/GeneralSettings.h"
#include "shell/pages/PageText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vs {

CMailServerPropPage::CMailServerPropPage(CGeneralSettings& settings, QWidget* parent)
    : CPropertyPage(parent)
    , m_settings(settings)
{
    auto* group = new QGroupBox(tr("Intervals"), this);
    auto* openText = new QLabel(tr("When the Internet connection is open, send and receive email every:"), group);
    openText->setWordWrap(true);
    m_exchange = new QLineEdit(group);
    m_exchange->setObjectName("exchangeMinutes");
    m_dial = new QCheckBox(group);
    m_dial->setObjectName("dialEnabled");
    auto* closedText = new QLabel(tr("When the Internet connection has been closed for the following amount of time, "
                                     "dial the Internet connection to send and receive mail."),
                                  group);
    closedText->setWordWrap(true);
    m_dialMinutes = new QLineEdit(group);
    m_dialMinutes->setObjectName("dialMinutes");
    for (QLineEdit* e : {m_exchange, m_dialMinutes})
        e->setMaximumWidth(60);
    auto* grid = new QGridLayout(group);
    grid->addWidget(openText, 0, 0, 1, 3);
    grid->addWidget(m_exchange, 1, 1);
    grid->addWidget(new QLabel(tr("minutes."), group), 1, 2);
    grid->addWidget(m_dial, 2, 0, Qt::AlignTop);
    grid->addWidget(closedText, 2, 1, 1, 2);
    grid->addWidget(m_dialMinutes, 3, 1);
    grid->addWidget(new QLabel(tr("minutes."), group), 3, 2);
    grid->setColumnStretch(2, 1);

    // Hidden as the template has it; "hostname" still rides through.
    m_domain = new QGroupBox(tr("SMTP Domain"), this);
    m_domain->setObjectName("smtpDomain");
    auto* domainText = new QLabel(tr("Please enter the hostname that you wish to assume when communicating to the SMTP "
                                     "server, (NOTE : some SMTP server will only talk to hostnames from their domain)."),
                                  m_domain);
    domainText->setWordWrap(true);
    m_hostName = new QLineEdit(m_domain);
    m_hostName->setObjectName("hostName");
    // QLineEdit applies this limit to setText as well as to typing, so the field cannot hold more
    // than kSmtpHostNameMax characters however it is filled.
    m_hostName->setMaxLength(int(kSmtpHostNameMax));
    auto* domainLayout = new QVBoxLayout(m_domain);
    domainLayout->addWidget(domainText);
    domainLayout->addWidget(m_hostName);
    m_domain->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(m_domain);
    layout->addStretch();

    // clicked comes from the user only, not from setChecked, so LoadPage has to set the enabled
    // state of the minutes field itself.
    connect(m_dial, &QCheckBox::clicked, this, [this](bool checked) {
        SetModified();
        m_dialMinutes->setEnabled(checked);
    });
    // textEdited, unlike textChanged, is not emitted by setText; with textChanged, LoadPage would
    // mark an untouched page as modified.
    for (QLineEdit* e : {m_exchange, m_dialMinutes})
        connect(e, &QLineEdit::textEdited, this, [this] { SetModified(); });
}

void CMailServerPropPage::LoadPage()
{
    MailPageValues v = MailValuesFrom(m_settings.Config());
    m_exchange->setText(Qs(v.exchangeMinutes));
    m_dialMinutes->setText(Qs(v.dialMinutes));
    m_dial->setChecked(v.dialEnabled);
    m_dialMinutes->setEnabled(v.dialEnabled);
    m_hostName->setText(Qs(v.hostName));
}

// The minutes are passed on as raw text, even when the dial box is clear, and ApplyMailValues does
// the judging. The host name comes from the hidden edit that LoadPage filled.
MailPageValues CMailServerPropPage::Values() const
{
    MailPageValues v;
    v.exchangeMinutes = Ss(m_exchange->text());
    v.dialEnabled = m_dial->isChecked();
    v.dialMinutes = Ss(m_dialMinutes->text());
    v.hostName = Ss(m_hostName->text());
    return v;
}

std::string CMailServerPropPage::ValidatePage()
{
    // ApplyMailValues writes into its target, so checking on the live configuration would already
    // change it. The copy is made on the heap and dropped on return.
    auto scratch = std::make_unique<Configuration>(m_settings.Config());
    return ApplyMailValues(Values(), *scratch);
}

void CMailServerPropPage::SavePage()
{
    ApplyMailValues(Values(), m_settings.Config());
}

} // namespace vs
