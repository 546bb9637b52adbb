#include "shell/ReactorDriver.h"

#include "platform/Reactor.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QThread>

namespace vs {

namespace {

int g_mainLoopLevel = 0;
constexpr int kDeferPollMs = 50;

} // namespace

void SetMainLoopLevel(int level)
{
    g_mainLoopLevel = level;
}

bool DialogOpen()
{
    // A dialog's own loop ends before its handler goes on with the pointers
    // it holds, so the loop depth, not the modal window, is the test.
    return QThread::currentThread()->loopLevel() > g_mainLoopLevel || QApplication::activeModalWidget() ||
           QApplication::activePopupWidget();
}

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
    m_deferTimer.setInterval(kDeferPollMs);
    connect(&m_deferTimer, &QTimer::timeout, this, &ReactorDriver::RunDeferred);
    // Timers added outside an iteration (by a Qt handler calling into the
    // engine) are picked up before the Qt loop goes to sleep.
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(thread()))
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            Rearm();
            // Not from inside the dispatcher: the work may open a dialog of its own.
            if (!m_deferred.empty() && !m_inPump && !DialogOpen())
                m_deferTimer.start(0);
        });
    Rearm();
}

ReactorDriver::~ReactorDriver()
{
    m_notifier.setEnabled(false);
    m_timer.stop();
    m_deferTimer.stop();
}

void ReactorDriver::Kick()
{
    m_timer.start(0);
}

void ReactorDriver::Pump()
{
    // A handler that opens a modal dialog runs a nested Qt loop; the reactor
    // must not be entered again from there, so it waits until the handler is done.
    if (m_inPump) {
        m_pumpAgain = true;
        return;
    }
    m_inPump = true;
    m_notifier.setEnabled(false);
    m_timer.stop();
    m_reactor.RunOnce(0);
    m_notifier.setEnabled(true);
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
    if (m_inPump)
        return;
    int ms = m_reactor.NextTimerMs();
    if (ms < 0)
        return;
    // An earlier wake-up costs one empty iteration; only a later one is moved.
    if (m_timer.isActive() && m_timer.remainingTime() <= ms)
        return;
    m_timer.start(ms);
}

void ReactorDriver::RunWhenNoDialog(std::function<void()> f)
{
    if (m_deferred.empty() && !DialogOpen()) {
        f();
        return;
    }
    m_deferred.push_back(std::move(f));
    if (!m_deferTimer.isActive())
        m_deferTimer.start(kDeferPollMs);
}

void ReactorDriver::RunDeferred()
{
    if (m_inPump || DialogOpen()) {
        m_deferTimer.start(kDeferPollMs);
        return;
    }
    m_deferTimer.stop();
    std::vector<std::function<void()>> work;
    work.swap(m_deferred);
    for (size_t i = 0; i < work.size(); ++i) {
        // One of them opened a dialog that is still up: the rest wait again.
        if (DialogOpen()) {
            m_deferred.insert(m_deferred.begin(), work.begin() + ptrdiff_t(i), work.end());
            m_deferTimer.start(kDeferPollMs);
            return;
        }
        work[i]();
    }
}

} // namespace vs
