#pragma once
// Message boxes as Qt dialogs while the shell runs. Calls from a thread other
// than the GUI thread cannot show a dialog: they fall back to a stderr line
// with the default answer.
#include "platform/Notifier.h"

namespace vs {

class QtNotifier final : public Notifier {
public:
    MsgAnswer Show(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer) override;

private:
    StderrNotifier m_fallback;
};

} // namespace vs
