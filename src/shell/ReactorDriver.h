#pragma once
// Runs the engine's reactor inside the Qt event loop, so that the GUI thread
// is the engine thread: the reactor's epoll descriptor is watched by a
// QSocketNotifier, and because the reactor's timers live in its own heap (no
// descriptor becomes readable when one falls due) a single-shot QTimer is
// re-armed for the next timer after every iteration and before the Qt loop
// blocks. GUI thread only.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>

namespace vs {

class Reactor;

class ReactorDriver : public QObject {
    Q_OBJECT
public:
    explicit ReactorDriver(Reactor& reactor, QObject* parent = nullptr);
    ~ReactorDriver() override;

    // Runs one reactor iteration soon: after a Qt handler called into the
    // engine, which may have added timers or queued work.
    void Kick();

    // While held the reactor does not run: a modal question asked with the
    // database lock held must not let a lookup in this thread wait on that
    // lock. Holds nest; the last Release runs an iteration.
    void Hold();
    void Release();
    bool Held() const { return m_held > 0; }

    // Called once, after an iteration in which the engine asked its loop to
    // stop (Reactor::Stop, e.g. from the signal handler).
    std::function<void()> onStopping;

private:
    void Pump();
    void Rearm();

    Reactor& m_reactor;
    QSocketNotifier m_notifier;
    QTimer m_timer;
    bool m_inPump = false;
    bool m_pumpAgain = false;
    bool m_stopReported = false;
    int m_held = 0;
};

} // namespace vs
