#include "shell/QtNotifier.h"

#include "platform/StringTable.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

namespace vs {

namespace {

QMessageBox::StandardButton ButtonOf(MsgAnswer a)
{
    switch (a) {
    case MsgAnswer::Ok: return QMessageBox::Ok;
    case MsgAnswer::Cancel: return QMessageBox::Cancel;
    case MsgAnswer::Yes: return QMessageBox::Yes;
    case MsgAnswer::No: return QMessageBox::No;
    case MsgAnswer::YesToAll: return QMessageBox::YesToAll;
    case MsgAnswer::NoToAll: return QMessageBox::NoToAll;
    }
    return QMessageBox::Ok;
}

MsgAnswer AnswerOf(int button, MsgAnswer fallback)
{
    switch (button) {
    case QMessageBox::Ok: return MsgAnswer::Ok;
    case QMessageBox::Cancel: return MsgAnswer::Cancel;
    case QMessageBox::Yes: return MsgAnswer::Yes;
    case QMessageBox::No: return MsgAnswer::No;
    case QMessageBox::YesToAll: return MsgAnswer::YesToAll;
    case QMessageBox::NoToAll: return MsgAnswer::NoToAll;
    default: return fallback;
    }
}

} // namespace

QtNotifier::~QtNotifier()
{
    for (const Notice& n : m_pending)
        m_fallback.Show(n.text, n.kind, MsgAnswer::Ok);
}

MsgAnswer QtNotifier::Show(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread())
        return m_fallback.Show(text, kind, defaultAnswer);
    if (showLater && kind != MsgKind::Question && defaultAnswer == MsgAnswer::Ok && showLater()) {
        m_pending.push_back({text, kind});
        QTimer::singleShot(0, &m_context, [this] { ShowPending(); });
        return MsgAnswer::Ok;
    }
    return Box(text, kind, defaultAnswer);
}

void QtNotifier::ShowPending()
{
    // One box at a time; notices that come while one is up follow it.
    if (m_showing)
        return;
    m_showing = true;
    while (!m_pending.empty()) {
        Notice n = std::move(m_pending.front());
        m_pending.pop_front();
        Box(n.text, n.kind, MsgAnswer::Ok);
    }
    m_showing = false;
}

MsgAnswer QtNotifier::Box(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer)
{
    QMessageBox box;
    box.setWindowTitle(QString::fromLatin1(LoadString(1226)));
    box.setText(QString::fromStdString(text));
    switch (kind) {
    case MsgKind::Info: box.setIcon(QMessageBox::Information); break;
    case MsgKind::Warning: box.setIcon(QMessageBox::Warning); break;
    case MsgKind::Error: box.setIcon(QMessageBox::Critical); break;
    case MsgKind::Question: box.setIcon(QMessageBox::Question); break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if (kind == MsgKind::Question) {
        // A question offers Yes and No, and whatever else its default answer names.
        buttons = QMessageBox::Yes | QMessageBox::No | ButtonOf(defaultAnswer);
    } else if (defaultAnswer != MsgAnswer::Ok) {
        buttons |= ButtonOf(defaultAnswer);
    }
    box.setStandardButtons(buttons);
    box.setDefaultButton(ButtonOf(defaultAnswer));
    // Closing the box with Escape or its close button gives the default answer.
    box.setEscapeButton(box.button(ButtonOf(defaultAnswer)));
    return AnswerOf(box.exec(), defaultAnswer);
}

} // namespace vs
