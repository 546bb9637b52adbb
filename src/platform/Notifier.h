#pragma once
// Message boxes. The shell shows them as dialogs; the headless program writes
// one line to stderr and takes the default answer; tests record and answer them.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vs {

enum class MsgKind { Info, Warning, Error, Question };
enum class MsgAnswer { Ok, Cancel, Yes, No, YesToAll, NoToAll };

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows text; returns the user's answer (the default where nobody can answer).
    virtual MsgAnswer Show(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer = MsgAnswer::Ok) = 0;
};

class StderrNotifier final : public Notifier {
public:
    MsgAnswer Show(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer) override;
};

class RecordingNotifier final : public Notifier {
public:
    struct Shown {
        std::string text;
        MsgKind kind;
    };
    MsgAnswer Show(const std::string& text, MsgKind kind, MsgAnswer defaultAnswer) override;
    std::vector<Shown> Messages() const;
    void Clear();
    // Optional: decides the answer; the default answer otherwise.
    std::function<MsgAnswer(const std::string&)> answer;

private:
    mutable std::mutex m_mutex;
    std::vector<Shown> m_shown;
};

// The process-wide notifier (stderr until the shell or a test installs its own).
Notifier& GetNotifier();
void SetNotifier(Notifier* notifier);

} // namespace vs
