#include "shell/CAboutDlg.h"

#include "platform/StringTable.h"
#include "shell/ShellResources.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vs {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent)
{
    const QString product = QString::fromLatin1(LoadString(1226));
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(tr("About %1").arg(product));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* title = new QLabel(product, this);
    title->setObjectName(QStringLiteral("aboutTitle"));
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    auto* release = new QLabel(tr("Release 2.0.2"), this);
    release->setObjectName(QStringLiteral("aboutRelease"));
    auto* systems = new QLabel(tr("For Linux"), this);
    systems->setObjectName(QStringLiteral("aboutSystems"));
    auto* description = new QLabel(QString::fromLatin1(LoadString(1244)), this);
    description->setObjectName(QStringLiteral("aboutDescription"));

    auto* text = new QVBoxLayout;
    text->addWidget(title);
    text->addWidget(release);
    text->addWidget(systems);
    text->addSpacing(8);
    text->addWidget(description);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    grid->addWidget(icon, 0, 0);
    grid->addLayout(text, 0, 1);
    grid->addWidget(buttons, 1, 0, 1, 2);
    grid->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace vs
