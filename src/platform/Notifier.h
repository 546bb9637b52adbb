#pragma once
// Message boxes. The shell shows them as dialogs; the headless program writes
// one line to stderr and takes the default answer; tests record and answer them.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vs {

enum class MsgKind { Info, Warning, Error, Question };
enum class MsgAnswer { Ok, Cancel, Yes, No, YesToAll, NoToAll };
// The buttons a box offers, exactly these. Escape and the close box answer
// Ok, Cancel, No and Cancel respectively.
enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel };

struct MsgBox {
    MsgBox(std::string t, MsgKind k = MsgKind::Info, MsgButtons b = MsgButtons::Ok, MsgAnswer d = MsgAnswer::Ok,
           std::string c = {})
        : text(std::move(t)), kind(k), buttons(b), defaultAnswer(d), caption(std::move(c))
    {
    }
    std::string text;
    MsgKind kind;
    MsgButtons buttons;
    MsgAnswer defaultAnswer; // one of the buttons; also the answer where nobody can answer
    std::string caption;     // empty: the product name
};

// What Escape or the close box answers in a box with these buttons.
MsgAnswer EscapeAnswer(MsgButtons buttons);

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows the box; returns the user's answer (the default where nobody can answer).
    virtual MsgAnswer Show(const MsgBox& box) = 0;
    // A notice with "OK" alone.
    MsgAnswer Show(const std::string& text, MsgKind kind) { return Show(MsgBox{text, kind}); }
};

class StderrNotifier final : public Notifier {
public:
    using Notifier::Show;
    MsgAnswer Show(const MsgBox& box) override;
};

class RecordingNotifier final : public Notifier {
public:
    struct Shown {
        std::string text;
        MsgKind kind;
        MsgButtons buttons;
        std::string caption;
    };
    using Notifier::Show;
    MsgAnswer Show(const MsgBox& box) override;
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
