/*
 * Shows the cache settings of the preferences working copy and writes them back. LoadPage fills
 * the widgets from the configuration, Values collects them into a CachePageValues, and
 * ApplyCacheValues turns that into configuration fields, first on a scratch copy in ValidatePage
 * and then on the working copy in SavePage. Nothing here touches the store; the owning sheet does
 * that in its Commit.
 */
#include "shell/pages/CCachePropPage.h"

#include "engine/GeneralSettings.h"
#include "shell/pages/PageText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vs {

CCachePropPage::CCachePropPage(CGeneralSettings& settings, QWidget* parent)
    : CPropertyPage(parent)
    , m_settings(settings)
{
    m_use = new QCheckBox(tr("Use cache"), this);
    m_use->setObjectName("useCache");
    auto* group = new QGroupBox(tr("Cache data"), this);
    m_checkOnlyIfOlder = new QCheckBox(tr("Check the presence of new page on server only if"), group);
    m_checkOnlyIfOlder->setObjectName("checkOnlyIfOlder");
    m_olderDays = new QLineEdit(group);
    m_olderDays->setObjectName("olderThan");
    m_deleteUnused = new QCheckBox(tr("Delete page that are not used since"), group);
    m_deleteUnused->setObjectName("deleteUnused");
    m_unusedDays = new QLineEdit(group);
    m_unusedDays->setObjectName("unusedDays");
    m_erase = new QCheckBox(tr("Erase all cache data when full"), group);
    m_erase->setObjectName("eraseWhenFull");
    m_addNew = new QCheckBox(tr("Add new page on cache"), group);
    m_addNew->setObjectName("addNew");
    m_size = new QLineEdit(group);
    m_size->setObjectName("sizeMb");
    for (QLineEdit* e : {m_olderDays, m_unusedDays, m_size})
        e->setMaximumWidth(60);

    auto* grid = new QGridLayout(group);
    grid->addWidget(m_checkOnlyIfOlder, 0, 0, 1, 3);
    grid->addWidget(new QLabel(tr("olther than"), group), 1, 0, Qt::AlignRight);
    grid->addWidget(m_olderDays, 1, 1);
    grid->addWidget(new QLabel(tr("days"), group), 1, 2);
    grid->addWidget(m_deleteUnused, 2, 0);
    grid->addWidget(m_unusedDays, 2, 1);
    grid->addWidget(new QLabel(tr("days"), group), 2, 2);
    grid->addWidget(m_erase, 3, 0, 1, 3);
    grid->addWidget(m_addNew, 4, 0, 1, 3);
    grid->addWidget(new QLabel(tr("Limit the amount of cache data in"), group), 5, 0);
    grid->addWidget(m_size, 5, 1);
    grid->addWidget(new QLabel(tr("MBytes"), group), 5, 2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_use);
    layout->addWidget(group);
    layout->addStretch();

    // clicked fires on user action and not on setChecked, so LoadPage can fill the boxes without
    // marking the page modified. These three boxes also govern the enabling of other fields,
    // unlike the two below.
    for (QCheckBox* c : {m_use, m_checkOnlyIfOlder, m_deleteUnused})
        connect(c, &QCheckBox::clicked, this, [this] {
            UpdateEnabling();
            SetModified();
        });
    for (QCheckBox* c : {m_erase, m_addNew})
        connect(c, &QCheckBox::clicked, this, [this] { SetModified(); });
    // textEdited, unlike textChanged, stays silent on setText, so loading does not count as an
    // edit.
    for (QLineEdit* e : {m_olderDays, m_unusedDays, m_size})
        connect(e, &QLineEdit::textEdited, this, [this] { SetModified(); });
}

void CCachePropPage::LoadPage()
{
    CachePageValues v = CacheValuesFrom(m_settings.Config());
    m_olderDays->setText(Qs(v.olderThanDays));
    m_unusedDays->setText(Qs(v.unusedDays));
    m_size->setText(Qs(v.sizeMb));
    m_use->setChecked(v.useCache);
    m_checkOnlyIfOlder->setChecked(v.checkOnlyIfOlder);
    m_deleteUnused->setChecked(v.deleteUnused);
    m_erase->setChecked(v.eraseWhenFull);
    m_addNew->setChecked(v.addNew);
    // Needed after the boxes are set, because setChecked does not reach the clicked handlers that
    // would otherwise update the enabling.
    UpdateEnabling();
}

// The main switch governs the whole group, and each day field also needs its own box. With the
// cache on and the age check off, m_size is enabled and m_olderDays is not. Disabling leaves the
// contents alone, so switching the cache off and on again brings back the same entries.
void CCachePropPage::UpdateEnabling()
{
    bool on = m_use->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{m_checkOnlyIfOlder, m_deleteUnused, m_erase, m_addNew, m_size})
        w->setEnabled(on);
    m_olderDays->setEnabled(on && m_checkOnlyIfOlder->isChecked());
    m_unusedDays->setEnabled(on && m_deleteUnused->isChecked());
}

// Reads disabled fields too, and passes the numbers on as typed text; no parsing or range check
// happens here.
CachePageValues CCachePropPage::Values() const
{
    CachePageValues v;
    v.useCache = m_use->isChecked();
    v.checkOnlyIfOlder = m_checkOnlyIfOlder->isChecked();
    v.deleteUnused = m_deleteUnused->isChecked();
    v.eraseWhenFull = m_erase->isChecked();
    v.addNew = m_addNew->isChecked();
    v.olderThanDays = Ss(m_olderDays->text());
    v.unusedDays = Ss(m_unusedDays->text());
    v.sizeMb = Ss(m_size->text());
    return v;
}

std::string CCachePropPage::ValidatePage()
{
    // Applying the values is itself the check, so it runs on a throwaway copy: a refused entry
    // leaves the working copy as it was. The text from ApplyCacheValues goes back to the caller.
    auto scratch = std::make_unique<Configuration>(m_settings.Config());
    return ApplyCacheValues(Values(), *scratch);
}

void CCachePropPage::SavePage()
{
    // The returned message is dropped here, so the same entries must have passed ValidatePage
    // first.
    ApplyCacheValues(Values(), m_settings.Config());
}

} // namespace vs
