#include "platform/Notifier.h"

#include <atomic>
#include <cstdio>

namespace vs {

MsgAnswer StderrNotifier::Show(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer)
{
    const char* tag = kind == MsgKind::Error ? "error" : kind == MsgKind::Warning ? "warning" : "notice";
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::fprintf(stderr, "velmar-share: %s: %s\n", tag, line.c_str());
    return defaultAnswer;
}

MsgAnswer RecordingNotifier::Show(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer)
{
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back({text, kind});
    }
    return answer ? answer(text) : defaultAnswer;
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
    g_notifier.store(notifier ? notifier : &g_stderr);
}

} // namespace vs
