#pragma once
// Message boxes as Qt dialogs while the shell runs. Calls from a thread other
// than the GUI thread cannot show a dialog: they fall back to a stderr line
// with the default answer.
#include "platform/Notifier.h"

#include <QObject>

class QMessageBox;

#include <deque>
#include <functional>

namespace vs {

class QtNotifier final : public Notifier {
public:
    // Notices still waiting (the program ended first) go to stderr.
    ~QtNotifier() override;
    using Notifier::Show;
    MsgAnswer Show(const MsgBox& box) override;
    // Dresses box as spec asks: caption, icon, text, exactly its buttons,
    // the default and the escape button.
    static void Build(QMessageBox& box, const MsgBox& spec);

    // True while a reactor handler is on the stack. A box there would hold
    // the whole engine (the reactor is never entered twice), so a notice
    // that offers only "OK" answers at once and shows after the handler has
    // returned; a question still waits for its answer.
    std::function<bool()> showLater;

private:
    MsgAnswer Box(const MsgBox& box);
    void ShowPending();

    StderrNotifier m_fallback;
    QObject m_context; // the pending notices' timers go with the notifier
    std::deque<MsgBox> m_pending;
    bool m_showing = false;
};

} // namespace vs
