/*
 * Shows the servers block of the settings in edits and writes it back. LoadPage copies the block
 * into the widgets, Values() gathers their text, and ValidatePage and SavePage both put that text
 * through ServersBlockFromPage, so a page that fails the check is not stored. The audit path
 * doubles as the logging switch: an empty path means no log.
 */
#include "shell/pages/CServersPropPage.h"

#include "engine/GeneralSettings.h"
#include "engine/PreferenceChecks.h"
#include "shell/pages/PageText.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vs {

CServersPropPage::CServersPropPage(CGeneralSettings& settings, QWidget* parent)
    : CPropertyPage(parent)
    , m_settings(settings)
{
    auto* isp = new QGroupBox(tr("ISP Server"), this);
    auto* form = new QFormLayout(isp);
    m_smtp = new QLineEdit(isp);
    m_news = new QLineEdit(isp);
    m_dns = new QLineEdit(isp);
    m_smtp->setObjectName("smtpServer");
    m_news->setObjectName("newsServer");
    m_dns->setObjectName("dnsServer");
    form->addRow(tr("SMTP Server :"), m_smtp);
    form->addRow(tr("NEWS Server :"), m_news);
    form->addRow(tr("Primary DNS Server"), m_dns);

    auto* audit = new QGroupBox(tr("Audit file"), this);
    m_putLog = new QCheckBox(tr("Put log on file"), audit);
    m_putLog->setObjectName("putLog");
    m_path = new QLineEdit(audit);
    m_path->setObjectName("logPath");
    m_browse = new QPushButton(tr("..."), audit);
    m_browse->setObjectName("browse");
    m_browse->setMaximumWidth(30);
    auto* auditLayout = new QVBoxLayout(audit);
    auditLayout->addWidget(m_putLog);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(m_path);
    pathRow->addWidget(m_browse);
    auditLayout->addLayout(pathRow);

    m_internal = new QGroupBox(tr("Internal addresses"), this);
    m_internal->setObjectName("internalAddresses");
    auto* internal = new QFormLayout(m_internal);
    m_first = new QLineEdit(m_internal);
    m_last = new QLineEdit(m_internal);
    m_mask = new QLineEdit(m_internal);
    m_first->setObjectName("rangeFirst");
    m_last->setObjectName("rangeLast");
    m_mask->setObjectName("rangeMask");
    internal->addRow(tr("Primary address"), m_first);
    internal->addRow(tr("Final Address"), m_last);
    internal->addRow(tr("Mask"), m_mask);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(isp);
    layout->addWidget(audit);
    layout->addWidget(m_internal);
    layout->addStretch();

    // Picking an existing file raises no overwrite question. Cancelling gives an empty string,
    // which the browse handler takes as no choice.
    chooseFile = [](QWidget* p) {
        return QFileDialog::getSaveFileName(p, tr("Source"), QString(), tr("Log file (*.log)"), nullptr,
                                            QFileDialog::DontConfirmOverwrite);
    };
    // textEdited fires for the user's typing and not for setText(), so LoadPage can fill the edits
    // without marking the page modified.
    for (QLineEdit* e : {m_smtp, m_news, m_dns, m_path, m_first, m_last, m_mask})
        connect(e, &QLineEdit::textEdited, this, [this] { SetModified(); });
    // clicked, unlike toggled, stays quiet on setChecked(), so loading neither rewrites the path
    // nor marks the page.
    connect(m_putLog, &QCheckBox::clicked, this, [this](bool checked) {
        m_path->setText(
            Qs(LogPathForCheckBox(checked, Ss(m_path->text()), m_settings.Home(), m_settings.ProductName())));
        m_path->setEnabled(checked);
        SetModified();
    });
    // Usable while the box is clear: a path chosen so switches logging on.
    connect(m_browse, &QPushButton::clicked, this, [this] {
        // Looked up at each click, so a replacement set after construction is used; an empty
        // function counts as a cancelled dialog.
        QString file = chooseFile ? chooseFile(this) : QString();
        if (file.isEmpty())
            return;
        m_path->setText(file);
        // setText() emits no textEdited, so the change has to be reported here.
        SetModified();
    });
}

void CServersPropPage::LoadPage()
{
    // The range is hidden but still filled in: SavePage builds the whole block from the edits, so
    // a range left out here would not survive a save.
    m_internal->hide();
    ServersBlock b = m_settings.GetServers();
    m_smtp->setText(Qs(b.smtpServer));
    m_news->setText(Qs(b.newsServer));
    m_dns->setText(Qs(b.dnsServer));
    m_path->setText(Qs(b.logPath));
    m_putLog->setChecked(!b.logPath.empty());
    m_path->setEnabled(!b.logPath.empty());
    m_first->setText(Qs(AddressToText(b.rangeFirst)));
    m_last->setText(Qs(AddressToText(b.rangeLast)));
    m_mask->setText(Qs(AddressToText(b.rangeMask)));
}

// Reads the path edit even while it is disabled and leaves the box out, so the path alone decides
// what is saved.
ServersPageValues CServersPropPage::Values() const
{
    ServersPageValues v;
    v.smtpServer = Ss(m_smtp->text());
    v.newsServer = Ss(m_news->text());
    v.dnsServer = Ss(m_dns->text());
    v.logPath = Ss(m_path->text());
    v.rangeFirst = Ss(m_first->text());
    v.rangeLast = Ss(m_last->text());
    v.rangeMask = Ss(m_mask->text());
    return v;
}

std::string CServersPropPage::ValidatePage()
{
    // With no target block this is a check alone; an empty result means the page is valid.
    return ServersBlockFromPage(Values(), nullptr);
}

void CServersPropPage::SavePage()
{
    ServersBlock b;
    if (ServersBlockFromPage(Values(), &b).empty())
        m_settings.SetServers(b);
}

} // namespace vs
