#pragma once
// Message boxes as Qt dialogs while the shell runs. Calls from a thread other
// than the GUI thread cannot show a dialog: they fall back to a stderr line
// with the default answer.
#include "platform/Notifier.h"

#include <QObject>

#include <deque>
#include <functional>

namespace vs {

class QtNotifier final : public Notifier {
public:
    // Notices still waiting (the program ended first) go to stderr.
    ~QtNotifier() override;
    MsgAnswer Show(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer) override;

    // True while a reactor handler is on the stack. A box there would hold
    // the whole engine (the reactor is never entered twice), so a notice
    // that offers only "OK" answers at once and shows after the handler has
    // returned; a question still waits for its answer.
    std::function<bool()> showLater;

private:
    struct Notice {
        std::string text;
        MsgKind kind;
    };
    MsgAnswer Box(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer);
    void ShowPending();

    StderrNotifier m_fallback;
    QObject m_context; // the pending notices' timers go with the notifier
    std::deque<Notice> m_pending;
    bool m_showing = false;
};

} // namespace vs
