/*
 * Asks whether a change should also reach an unlinked node and turns the clicked button into an
 * answer code. SetPath fills in the question, Answer reads the button after the box has closed,
 * and AnswerOf maps the code to the database's own type.
 */
#include "shell/CUnlinkedNodeDlg.h"

#include "access/ItemTreeModel.h"
#include "platform/StringTable.h"

#include <QPushButton>

namespace vs {

CUnlinkedNodeDlg::CUnlinkedNodeDlg(QWidget* parent)
    : QMessageBox(parent)
{
    setObjectName(QStringLiteral("unlinkedNodeDialog"));
    setWindowTitle(QString::fromLatin1(LoadString(1226)));
    setIcon(QMessageBox::Question);
    setTextFormat(Qt::PlainText);
    // The three tables run in the order of Result, since Button and Answer convert between code
    // and index: kYes is 2 and sits at index 1.
    static const char* const kTexts[4] = {"&No", "&Yes", "No to All", "Yes to All"};
    static const char* const kNames[4] = {"no", "yes", "noToAll", "yesToAll"};
    static const ButtonRole kRoles[4] = {NoRole, YesRole, NoRole, YesRole};
    for (int i = 0; i < 4; ++i) {
        m_buttons[i] = addButton(tr(kTexts[i]), kRoles[i]);
        m_buttons[i]->setObjectName(QLatin1String(kNames[i]));
    }
    setDefaultButton(m_buttons[0]);
    // Must be set by hand: with two buttons in NoRole, Qt would not pick an escape button by
    // itself.
    setEscapeButton(m_buttons[0]);
    SetPath(QString());
}

void CUnlinkedNodeDlg::SetPath(const QString& path)
{
    QFontMetrics fm = fontMetrics();
    const int width = kPathWidth;
    // Width is measured in the dialog's current font; the tooltip keeps the full path.
    std::string shown = ElidePathLeft(path.toStdString(), [&fm, width](const std::string& t) {
        return fm.horizontalAdvance(QString::fromStdString(t)) <= width;
    });
    m_shown = QString::fromStdString(shown);
    setText(tr("The node") + QLatin1Char('\n') + m_shown + QLatin1Char('\n') +
            tr("is  unlinked. Do you want the changes take effect aniway?"));
    setToolTip(path);
}

QPushButton* CUnlinkedNodeDlg::Button(Result r) const
{
    return m_buttons[int(r) - 1];
}

int CUnlinkedNodeDlg::Answer() const
{
    QAbstractButton* clicked = clickedButton();
    for (int i = 0; i < 4; ++i)
        if (clicked == m_buttons[i])
            return i + 1;
    return kNo;
}

UnlinkedAnswer CUnlinkedNodeDlg::AnswerOf(int result)
{
    switch (result) {
    case kYes:
        return UnlinkedAnswer::Yes;
    case kNoToAll:
        return UnlinkedAnswer::NoToAll;
    case kYesToAll:
        return UnlinkedAnswer::YesToAll;
    default:
        return UnlinkedAnswer::No;
    }
}

} // namespace vs
