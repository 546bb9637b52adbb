#pragma once
// Runs the engine's reactor inside the Qt event loop, so that the GUI thread
// is the engine thread: the reactor's epoll descriptor is watched by a
// QSocketNotifier, and because the reactor's timers live in its own heap (no
// descriptor becomes readable when one falls due) a single-shot QTimer is
// re-armed for the next timer after every iteration and before the Qt loop
// blocks. Both keep working in the nested loop of a dialog opened from a Qt
// handler, so the proxy runs while the dialog is up. GUI thread only.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <vector>

namespace vs {

class Reactor;

// The depth of running Qt event loops at which the program's main loop runs
// its handlers (1 inside QApplication::exec; 0, the default, for tests that
// only process events). A deeper loop is a dialog's (or a menu's) exec, with
// the handler that opened it on the stack.
void SetMainLoopLevel(int level);
// True while a dialog may be editing something: a loop nested in the main
// one runs, or a modal window or a popup is up.
bool DialogOpen();

class ReactorDriver : public QObject {
    Q_OBJECT
public:
    explicit ReactorDriver(Reactor& reactor, QObject* parent = nullptr);
    ~ReactorDriver() override;

    // Runs one reactor iteration soon: after a Qt handler called into the
    // engine, which may have added timers or queued work.
    void Kick();

    // Inside a reactor iteration (a reactor handler is on the stack).
    bool InPump() const { return m_inPump; }

    // Runs f now when no dialog is open, else in
    // order once the last dialog has closed and its handler returned: for
    // engine work that replaces what a dialog may be editing (a database
    // reload under an item sheet). Dropped with the driver.
    void RunWhenNoDialog(std::function<void()> f);
    size_t Deferred() const { return m_deferred.size(); }

    // Called once, after an iteration in which the engine asked its loop to
    // stop (Reactor::Stop, e.g. from the signal handler).
    std::function<void()> onStopping;

private:
    void Pump();
    void Rearm();
    void RunDeferred();

    Reactor& m_reactor;
    QSocketNotifier m_notifier;
    QTimer m_timer;
    // Polls for the end of the dialogs while work waits for it: a test's
    // event processing never blocks, so aboutToBlock alone would not see it.
    QTimer m_deferTimer;
    std::vector<std::function<void()>> m_deferred;
    bool m_inPump = false;
    bool m_pumpAgain = false;
    bool m_stopReported = false;
};

} // namespace vs
