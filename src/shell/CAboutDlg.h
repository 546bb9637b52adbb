#pragma once
// The About box (command 57664): the program icon, the edition, the release
// and the one-line description.
#include <QDialog>

namespace vs {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

} // namespace vs
