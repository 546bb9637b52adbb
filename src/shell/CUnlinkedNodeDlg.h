#pragma once
// The question propagation asks for an unlinked node: "&No" (1, the
// default), "&Yes" (2), "No to All" (3), "Yes to All" (4). Escape and the
// close box count as "&No": the node is skipped, nothing is overwritten.
// A path wider than its label loses leading characters to "...".
#include "access/AccessDatabase.h"

#include <QDialog>

class QLabel;
class QPushButton;

namespace vs {

class CUnlinkedNodeDlg : public QDialog {
    Q_OBJECT
public:
    enum Result { kNo = 1, kYes = 2, kNoToAll = 3, kYesToAll = 4 };
    static constexpr int kPathWidth = 320;

    explicit CUnlinkedNodeDlg(QWidget* parent = nullptr);
    void SetPath(const QString& path);
    QString ShownPath() const;
    QPushButton* Button(Result r) const;

    static UnlinkedAnswer AnswerOf(int result);

public slots:
    void reject() override;

private:
    QLabel* m_path;
    QPushButton* m_buttons[4];
};

} // namespace vs
