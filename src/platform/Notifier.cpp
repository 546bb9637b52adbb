/*
 * Routes message boxes to the installed notifier: callers fetch it through GetNotifier, and
 * SetNotifier swaps an atomic pointer that starts at the stderr writer. That writer prints one
 * line and returns the box's default answer. The recording notifier stores each box under a mutex
 * and can let a callback choose the answer.
 */
#include "platform/Notifier.h"

#include <atomic>
#include <cstdio>

namespace vs {

MsgAnswer EscapeAnswer(MsgButtons buttons)
{
    switch (buttons) {
    case MsgButtons::Ok: return MsgAnswer::Ok;
    case MsgButtons::OkCancel: return MsgAnswer::Cancel;
    case MsgButtons::YesNo: return MsgAnswer::No;
    case MsgButtons::YesNoCancel: return MsgAnswer::Cancel;
    }
    return MsgAnswer::Ok;
}

MsgAnswer StderrNotifier::Show(const MsgBox& box)
{
    const char* tag = box.kind == MsgKind::Error ? "error" : box.kind == MsgKind::Warning ? "warning" : "notice";
    std::string line = box.text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::fprintf(stderr, "velmar-share: %s: %s\n", tag, line.c_str());
    return box.defaultAnswer;
}

MsgAnswer RecordingNotifier::Show(const MsgBox& box)
{
    {
        // The lock ends before the answer callback runs, so that callback may call Messages or
        // Clear without a deadlock.
        std::lock_guard lock(m_mutex);
        m_shown.push_back({box.text, box.kind, box.buttons, box.caption});
    }
    return answer ? answer(box.text) : box.defaultAnswer;
}

std::vector<RecordingNotifier::Shown> RecordingNotifier::Messages() const
{
    std::lock_guard lock(m_mutex);
    return m_shown;
}

void RecordingNotifier::Clear()
{
    std::lock_guard lock(m_mutex);
    m_shown.clear();
}

namespace {
StderrNotifier g_stderr;
std::atomic<Notifier*> g_notifier{&g_stderr};
} // namespace

Notifier& GetNotifier()
{
    return *g_notifier.load();
}

void SetNotifier(Notifier* notifier)
{
    // Null puts the stderr notifier back, so GetNotifier always has an object to return. The
    // pointer is not owned: the object must outlive its time as notifier.
    g_notifier.store(notifier ? notifier : &g_stderr);
}

} // namespace vs
