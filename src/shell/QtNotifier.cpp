/*
 * Shows the program's messages as modal Qt boxes and returns the user's answer. Show picks one of
 * three ways: the fallback notifier when no dialog is possible, the pending queue for a plain
 * notice that must wait, or Box at once. Queued notices are shown by ShowPending from a zero
 * timer, and those still queued at destruction go to the fallback.
 */
#include "shell/QtNotifier.h"

#include "platform/StringTable.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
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

// The fallback covers any result that is not one of the known buttons.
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

QMessageBox::StandardButtons ButtonsOf(MsgButtons b)
{
    switch (b) {
    case MsgButtons::Ok: return QMessageBox::Ok;
    case MsgButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case MsgButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
    case MsgButtons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

// The captions of the system's boxes, with their access keys where it has them.
QString CaptionOf(QMessageBox::StandardButton b)
{
    switch (b) {
    case QMessageBox::Ok: return QStringLiteral("OK");
    case QMessageBox::Cancel: return QStringLiteral("Cancel");
    case QMessageBox::Yes: return QStringLiteral("&Yes");
    case QMessageBox::No: return QStringLiteral("&No");
    // An empty caption makes Build keep Qt's own text for the button.
    default: return {};
    }
}

} // namespace

QtNotifier::~QtNotifier()
{
    for (const MsgBox& n : m_pending)
        m_fallback.Show(n);
}

MsgAnswer QtNotifier::Show(const MsgBox& box)
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without a QApplication the cast yields null and the test ends there, so app->thread() is not
    // reached on a null app.
    if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread())
        return m_fallback.Show(box);
    // Only an "OK" notice can be put off, because its answer is known beforehand.
    if (showLater && box.buttons == MsgButtons::Ok && showLater()) {
        m_pending.push_back(box);
        QTimer::singleShot(0, &m_context, [this] { ShowPending(); });
        return MsgAnswer::Ok;
    }
    return Box(box);
}

void QtNotifier::ShowPending()
{
    // One box at a time; notices that come while one is up follow it.
    if (m_showing)
        return;
    m_showing = true;
    // Box runs a nested event loop in which Show may append more notices, so the queue is tested
    // anew each round. The notice is taken out before it is shown; timers that fire meanwhile stop
    // at m_showing, and later ones find the queue empty.
    while (!m_pending.empty()) {
        MsgBox n = std::move(m_pending.front());
        m_pending.pop_front();
        Box(n);
    }
    m_showing = false;
}

MsgAnswer QtNotifier::Box(const MsgBox& spec)
{
    QMessageBox box;
    Build(box, spec);
    return AnswerOf(box.exec(), EscapeAnswer(spec.buttons));
}

void QtNotifier::Build(QMessageBox& box, const MsgBox& spec)
{
    box.setWindowTitle(QString::fromStdString(spec.caption.empty() ? std::string(LoadString(1226)) : spec.caption));
    box.setText(QString::fromStdString(spec.text));
    switch (spec.kind) {
    case MsgKind::Info: box.setIcon(QMessageBox::Information); break;
    case MsgKind::Warning: box.setIcon(QMessageBox::Warning); break;
    case MsgKind::Error: box.setIcon(QMessageBox::Critical); break;
    case MsgKind::Question: box.setIcon(QMessageBox::Question); break;
    }
    box.setStandardButtons(ButtonsOf(spec.buttons));
    // Standard button texts vary with platform and translation; these captions replace them.
    for (QAbstractButton* b : box.buttons()) {
        QString caption = CaptionOf(box.standardButton(b));
        if (!caption.isEmpty())
            b->setText(caption);
    }
    // A default that is not among the buttons falls back to the first one.
    QAbstractButton* def = box.button(ButtonOf(spec.defaultAnswer));
    if (auto* push = qobject_cast<QPushButton*>(def))
        box.setDefaultButton(push);
    // button() finds only buttons already added, so this follows setStandardButtons. Box uses the
    // same EscapeAnswer as its fallback, so Escape and an unknown result give the same answer.
    box.setEscapeButton(box.button(ButtonOf(EscapeAnswer(spec.buttons))));
}

} // namespace vs
