#include "shell/ReactorDriver.h"

#include "platform/Reactor.h"

#include <QAbstractEventDispatcher>

namespace vs {

ReactorDriver::ReactorDriver(Reactor& reactor, QObject* parent)
    : QObject(parent)
    , m_reactor(reactor)
    , m_notifier(reactor.Fd(), QSocketNotifier::Read)
{
    m_reactor.BindToCurrentThread();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_notifier, &QSocketNotifier::activated, this, &ReactorDriver::Pump);
    connect(&m_timer, &QTimer::timeout, this, &ReactorDriver::Pump);
    // Timers added outside an iteration (by a Qt handler calling into the
    // engine) are picked up before the Qt loop goes to sleep.
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(thread()))
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, &ReactorDriver::Rearm);
    Rearm();
}

ReactorDriver::~ReactorDriver()
{
    m_notifier.setEnabled(false);
    m_timer.stop();
}

void ReactorDriver::Kick()
{
    m_timer.start(0);
}

void ReactorDriver::Hold()
{
    if (m_held++ == 0) {
        m_notifier.setEnabled(false);
        m_timer.stop();
    }
}

void ReactorDriver::Release()
{
    if (m_held == 0 || --m_held > 0)
        return;
    if (!m_inPump)
        m_notifier.setEnabled(true);
    Kick();
}

void ReactorDriver::Pump()
{
    // A handler that opens a modal dialog runs a nested Qt loop; the reactor
    // must not be entered again from there, so it waits until the handler is done.
    if (m_inPump || m_held) {
        m_pumpAgain = true;
        return;
    }
    m_inPump = true;
    m_notifier.setEnabled(false);
    m_timer.stop();
    m_reactor.RunOnce(0);
    m_notifier.setEnabled(m_held == 0);
    m_inPump = false;
    if (m_reactor.Stopping() && !m_stopReported) {
        m_stopReported = true;
        if (onStopping)
            onStopping();
    }
    if (m_pumpAgain) {
        m_pumpAgain = false;
        Kick();
        return;
    }
    Rearm();
}

void ReactorDriver::Rearm()
{
    if (m_inPump || m_held)
        return;
    int ms = m_reactor.NextTimerMs();
    if (ms < 0)
        return;
    // An earlier wake-up costs one empty iteration; only a later one is moved.
    if (m_timer.isActive() && m_timer.remainingTime() <= ms)
        return;
    m_timer.start(ms);
}

} // namespace vs
