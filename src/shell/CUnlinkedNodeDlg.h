#pragma once
// The question propagation asks for an unlinked node: "&No" (1, the
// default), "&Yes" (2), "No to All" (3), "Yes to All" (4), under the
// question icon. Escape and the close box count as "&No": the node is
// skipped, nothing is overwritten. A path wider than its place loses
// leading characters to "...".
#include "access/AccessDatabase.h"

#include <QMessageBox>

class QPushButton;

namespace vs {

class CUnlinkedNodeDlg : public QMessageBox {
    Q_OBJECT
public:
    enum Result { kNo = 1, kYes = 2, kNoToAll = 3, kYesToAll = 4 };
    static constexpr int kPathWidth = 320;

    explicit CUnlinkedNodeDlg(QWidget* parent = nullptr);
    void SetPath(const QString& path);
    QString ShownPath() const { return m_shown; }
    QPushButton* Button(Result r) const;
    // The button's code once the question is closed (kNo when none was clicked).
    int Answer() const;

    static UnlinkedAnswer AnswerOf(int result);

private:
    QString m_shown;
    QPushButton* m_buttons[4];
};

} // namespace vs
