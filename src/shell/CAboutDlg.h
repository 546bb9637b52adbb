#pragma once
// The About box (command 57664): the program icon, the version line, the
// invitation to look for new releases with the product's web address as a
// hyperlink, and the one-line description.
#include <QDialog>

namespace vs {

class CHyperLink;

// The product's web address shown and opened by the About box.
extern const char kProductWebAddress[];

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    CHyperLink* Link() const { return m_link; }

private:
    CHyperLink* m_link = nullptr;
};

} // namespace vs
