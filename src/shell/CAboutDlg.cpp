/*
 * Lays out the About box once in its constructor: the icon beside a column of texts, the OK button
 * below both. Product name and description come from the string table, the link opens the address
 * in kProductWebAddress, and OK accepts the dialog.
 */
#include "shell/CAboutDlg.h"

#include "platform/StringTable.h"
#include "shell/CHyperLink.h"
#include "shell/ShellResources.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vs {

const char kProductWebAddress[] = "https://velmar-share.example.org/";

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent)
{
    // The name is read once and used both as the bold title and inside the invitation, so the two
    // agree.
    const QString product = QString::fromLatin1(LoadString(1226));
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(tr("About"));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* title = new QLabel(product, this);
    title->setObjectName(QStringLiteral("aboutTitle"));
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    auto* release = new QLabel(QStringLiteral("rel. 2.0.2 for 95 / 98 / NT"), this);
    release->setObjectName(QStringLiteral("aboutRelease"));
    auto* version = new QHBoxLayout;
    version->addWidget(title);
    version->addWidget(release);
    version->addStretch(1);

    auto* invitation = new QLabel(tr("New releases and news of %1\nare waiting for you on our web site:").arg(product), this);
    invitation->setObjectName(QStringLiteral("aboutInvitation"));
    invitation->setAlignment(Qt::AlignHCenter);
    // The link starts without text, so SetAddress also makes the address its visible text.
    m_link = new CHyperLink(QString(), this);
    m_link->SetAddress(QString::fromLatin1(kProductWebAddress));
    m_link->setAlignment(Qt::AlignHCenter);
    auto* description = new QLabel(QString::fromLatin1(LoadString(1244)), this);
    description->setObjectName(QStringLiteral("aboutDescription"));

    auto* text = new QVBoxLayout;
    text->addLayout(version);
    text->addSpacing(8);
    text->addWidget(invitation);
    text->addWidget(m_link, 0, Qt::AlignHCenter);
    text->addSpacing(8);
    text->addWidget(description);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    grid->addWidget(icon, 0, 0);
    grid->addLayout(text, 0, 1);
    // Row 1 spans both columns, so the buttons sit under icon and text alike.
    grid->addWidget(buttons, 1, 0, 1, 2);
    // SetFixedSize keeps the dialog at its layout's size hint, so longer translated texts enlarge
    // the box and the user cannot resize it.
    grid->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace vs
