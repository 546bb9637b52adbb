#include "shell/CUnlinkedNodeDlg.h"

#include "access/ItemTreeModel.h"
#include "platform/StringTable.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vs {

CUnlinkedNodeDlg::CUnlinkedNodeDlg(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("unlinkedNodeDialog"));
    setWindowTitle(QString::fromLatin1(LoadString(1226)));
    auto* before = new QLabel(tr("The node"), this);
    m_path = new QLabel(this);
    m_path->setObjectName(QStringLiteral("nodePath"));
    m_path->setFixedWidth(kPathWidth);
    m_path->setTextFormat(Qt::PlainText);
    auto* after = new QLabel(tr("is  unlinked. Do you want the changes take effect aniway?"), this);
    static const char* const kTexts[4] = {"&No", "&Yes", "No to All", "Yes to All"};
    static const char* const kNames[4] = {"no", "yes", "noToAll", "yesToAll"};
    auto* row = new QHBoxLayout;
    for (int i = 0; i < 4; ++i) {
        auto* b = new QPushButton(tr(kTexts[i]), this);
        b->setObjectName(QLatin1String(kNames[i]));
        const int result = i + 1;
        connect(b, &QPushButton::clicked, this, [this, result] { done(result); });
        row->addWidget(b);
        m_buttons[i] = b;
    }
    m_buttons[0]->setDefault(true);
    m_buttons[0]->setFocus();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(before);
    layout->addWidget(m_path);
    layout->addWidget(after);
    layout->addLayout(row);
}

void CUnlinkedNodeDlg::SetPath(const QString& path)
{
    QFontMetrics fm = m_path->fontMetrics();
    const int width = kPathWidth;
    std::string shown = ElidePathLeft(path.toStdString(), [&fm, width](const std::string& t) {
        return fm.horizontalAdvance(QString::fromStdString(t)) <= width;
    });
    m_path->setText(QString::fromStdString(shown));
    m_path->setToolTip(path);
}

QString CUnlinkedNodeDlg::ShownPath() const
{
    return m_path->text();
}

QPushButton* CUnlinkedNodeDlg::Button(Result r) const
{
    return m_buttons[int(r) - 1];
}

void CUnlinkedNodeDlg::reject()
{
    done(kNo);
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
