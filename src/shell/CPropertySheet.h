#pragma once
// A tabbed settings sheet with "OK", "Cancel" and "Apply" over pages that
// edit a working copy. A page loads its controls from the working copy the
// first time it is shown, checks them (the message to show, or empty) and
// saves them back; a page never shown is neither checked nor saved, so its
// data stays as it was.
//
// OK and Apply check every shown page first and stop at the first failing
// one: that page becomes current and its message goes through the Notifier;
// nothing is saved then. Otherwise every shown page saves, the modified marks
// clear, and applied() is emitted (OK then closes the sheet). Cancel closes
// without saving; what an earlier Apply saved stays. Leaving a page for
// another tab checks it too, and a failure keeps it current.
//
// GUI thread only.
#include "platform/Notifier.h"

#include <QDialog>

#include <string>
#include <vector>

class QDialogButtonBox;
class QPushButton;
class QTabWidget;

namespace vs {

class CPropertyPage : public QWidget {
    Q_OBJECT
public:
    explicit CPropertyPage(QWidget* parent = nullptr) : QWidget(parent) {}

    // Controls from the working copy (once, on the first showing).
    virtual void LoadPage() = 0;
    // "" when the controls may be saved; otherwise the message to show. A
    // page may move the focus to the faulty field here.
    virtual std::string ValidatePage() { return {}; }
    // The icon of ValidatePage's message.
    virtual MsgKind ValidateKind() const { return MsgKind::Info; }
    // Controls into the working copy.
    virtual void SavePage() = 0;

    bool Loaded() const { return m_loaded; }
    bool IsModified() const { return m_modified; }
    // Edits call this; the sheet's Apply becomes available.
    void SetModified(bool modified = true);

signals:
    void modifiedChanged(bool modified);

private:
    friend class CPropertySheet;
    bool m_loaded = false;
    bool m_modified = false;
};

class CPropertySheet : public QDialog {
    Q_OBJECT
public:
    explicit CPropertySheet(const QString& caption, QWidget* parent = nullptr);

    // The sheet takes the page; tabs follow the order of the calls.
    void AddPage(CPropertyPage* page, const QString& title);
    int PageCount() const;
    CPropertyPage* Page(int index) const;

    QTabWidget* Tabs() const { return m_tabs; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }
    QPushButton* ApplyButton() const { return m_apply; }

    // Check and save every shown page; false (nothing saved) when one fails.
    bool Apply();

signals:
    // Every shown page has saved (Apply or OK) and Commit took it.
    void applied();

protected:
    // Writes what the pages saved; false keeps the sheet open with its pages
    // still marked changed, so nothing the administrator typed is lost.
    virtual bool Commit() { return true; }

public slots:
    void accept() override;

private:
    void EnsureLoaded(int index);
    bool CheckPage(int index);
    void OnCurrentChanged(int index);
    void UpdateApply();

    QTabWidget* m_tabs = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_apply = nullptr;
    std::vector<CPropertyPage*> m_pages;
    int m_shown = -1;
    bool m_switching = false;
};

} // namespace vs
