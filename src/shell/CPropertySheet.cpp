/*
 * Keeps a stack of tab pages in step with one shared set of buttons. Tab changes pass through
 * OnCurrentChanged, which checks the page being left and then loads the new one. OK and Apply both
 * run Apply, which checks, saves and commits in that order. Page marks travel back by signal to
 * decide whether the Apply button is enabled.
 */
#include "shell/CPropertySheet.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace vs {

void CPropertyPage::SetModified(bool modified)
{
    if (m_modified == modified)
        return;
    // Stored before the signal, because UpdateApply reads the marks of the pages, not the signal's
    // argument.
    m_modified = modified;
    emit modifiedChanged(modified);
}

CPropertySheet::CPropertySheet(const QString& caption, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(caption);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("sheetTabs"));
    auto* buttons = new QDialogButtonBox(this);
    m_ok = buttons->addButton(QDialogButtonBox::Ok);
    m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
    m_apply = buttons->addButton(QDialogButtonBox::Apply);
    m_ok->setText(tr("OK"));
    m_cancel->setText(tr("Cancel"));
    m_apply->setText(tr("&Apply"));
    m_ok->setObjectName(QStringLiteral("sheetOk"));
    m_cancel->setObjectName(QStringLiteral("sheetCancel"));
    m_apply->setObjectName(QStringLiteral("sheetApply"));
    m_apply->setEnabled(false);
    connect(m_ok, &QPushButton::clicked, this, &CPropertySheet::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CPropertySheet::reject);
    connect(m_apply, &QPushButton::clicked, this, [this] { Apply(); });
    connect(m_tabs, &QTabWidget::currentChanged, this, &CPropertySheet::OnCurrentChanged);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);
}

void CPropertySheet::AddPage(CPropertyPage* page, const QString& title)
{
    // Pushed before addTab so that a page's index equals its tab's, and Page(0) already finds it
    // when the first tab becoming current triggers OnCurrentChanged.
    m_pages.push_back(page);
    connect(page, &CPropertyPage::modifiedChanged, this, &CPropertySheet::UpdateApply);
    m_tabs->addTab(page, title);
    // The first page shows as soon as it is added.
    if (m_pages.size() == 1) {
        EnsureLoaded(0);
        m_shown = 0;
    }
}

int CPropertySheet::PageCount() const
{
    return int(m_pages.size());
}

CPropertyPage* CPropertySheet::Page(int index) const
{
    return index >= 0 && index < PageCount() ? m_pages[size_t(index)] : nullptr;
}

void CPropertySheet::EnsureLoaded(int index)
{
    CPropertyPage* page = Page(index);
    if (!page || page->m_loaded)
        return;
    page->m_loaded = true;
    page->LoadPage();
    // Filling the controls may fire their edit handlers; this clears any mark they left.
    page->SetModified(false);
}

bool CPropertySheet::CheckPage(int index)
{
    CPropertyPage* page = Page(index);
    if (!page || !page->m_loaded)
        return true;
    std::string msg = page->ValidatePage();
    if (msg.empty())
        return true;
    if (m_tabs->currentIndex() != index) {
        // Keeps OnCurrentChanged from checking pages again during this jump, so m_shown is set by
        // hand.
        m_switching = true;
        m_tabs->setCurrentIndex(index);
        m_shown = index;
        m_switching = false;
    }
    GetNotifier().Show(msg, page->ValidateKind());
    return false;
}

void CPropertySheet::OnCurrentChanged(int index)
{
    if (m_switching)
        return;
    // The tab has already changed here. Going from 0 to 2 with page 0 failing, CheckPage(0)
    // switches back to 0 and page 2 stays unloaded.
    int left = m_shown;
    if (left >= 0 && left != index && !CheckPage(left))
        return;
    m_shown = index;
    EnsureLoaded(index);
}

bool CPropertySheet::Apply()
{
    // A separate pass before any SavePage, so a failure on a later page leaves earlier ones
    // unsaved.
    for (int i = 0; i < PageCount(); ++i)
        if (!CheckPage(i))
            return false;
    for (CPropertyPage* page : m_pages)
        if (page->m_loaded)
            page->SavePage();
    if (!Commit())
        return false;
    for (CPropertyPage* page : m_pages)
        if (page->m_loaded)
            page->SetModified(false);
    emit applied();
    return true;
}

void CPropertySheet::accept()
{
    if (Apply())
        QDialog::accept();
}

void CPropertySheet::UpdateApply()
{
    bool any = false;
    // One page clearing its mark must not disable the button while another is still changed.
    for (CPropertyPage* page : m_pages)
        any = any || page->m_modified;
    m_apply->setEnabled(any);
}

} // namespace vs
