/*
 * Runs mail exchanges on background threads and controls when they may start and how they end. The
 * schedule step or a new connection calls StartMailDaemon, which starts a thread for
 * ThreadServerPosta; that sends the queue first and then polls the external mailboxes. The thread
 * list and enabled flag are guarded by g_mutex, while the atomic run guard and stop flag are read
 * without it. MailDaemonEnable(true) has to come before any start, and again after a stop, since
 * MailDaemonStop leaves starts refused.
 */
#include "mail/exchange/MailDaemon.h"

#include "engine/EngineDoc.h"
#include "mail/exchange/POP3Req.h"
#include "mail/exchange/SMTPReq.h"
#include "mail/store/MailStore.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct DaemonThread {
    std::thread thread;
    // Shared with the thread, which sets it as its last step; once it reads true, a join has
    // almost nothing left to wait for.
    std::shared_ptr<std::atomic<bool>> done;
};

std::mutex g_mutex; // guards the thread list and the enabled flag
std::list<DaemonThread> g_threads;
bool g_enabled = false;
std::atomic<bool> g_stopping{false};
// The run guard; exchange() makes testing and setting it one step, so two
// runs starting at the same moment cannot both pass.
std::atomic<bool> g_running{false};

// The caller holds g_mutex. Only threads that report done are joined, so the lock is not held for
// the length of an exchange.
void ReapLocked()
{
    for (auto it = g_threads.begin(); it != g_threads.end();) {
        if (it->done->load()) {
            if (it->thread.joinable())
                it->thread.join();
            it = g_threads.erase(it);
        } else {
            ++it;
        }
    }
}

void StoreTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void StoreTrace(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ExTraceWriteV(ExStoreTrace(), fmt, ap);
    va_end(ap);
}

bool AnyUrgent(ZoMbx* queue)
{
    std::vector<uint32_t> ids;
    if (!queue->MbxMsgList(kMbxKindQueued, ids))
        return false;
    for (uint32_t id : ids)
        if (MailMessageUrgent(queue, id))
            return true;
    return false;
}

} // namespace

bool MailPriorityUrgent(const std::string& value)
{
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    // strtol stops at the first character that is not part of the number, so "1 (Highest)" counts
    // as 1, while "12" is 12 and not urgent. Text without a number gives 0.
    long n = std::strtol(value.c_str() + i, nullptr, 10);
    return n == 1 || n == 2;
}

bool MailMessageUrgent(ZoMbx* queue, uint32_t msgId)
{
    std::vector<std::string> values;
    if (!queue || !queue->MbxMsgHeader(kMbxKindQueued, msgId, "X-Priority", values))
        return false; // a header that cannot be read is passed over
    for (const std::string& v : values)
        if (MailPriorityUrgent(v))
            return true;
    return false;
}

int ThreadServerPosta(vs::EngineDoc& doc, int mode)
{
    // A run that finds the guard already set leaves without clearing it, because it belongs to the
    // other run.
    if (g_running.exchange(true))
        return 0;
    ZoMbx* queue = MbxListGet(kMbxQueueId, true);
    bool exchange = true;
    switch (mode) {
    case kMailRunDial:
        exchange = doc.ConnectProvider(false, true);
        break;
    case kMailRunCheck:
        // The order of the tests matters: the provider is dialled only after an urgent message has
        // been found in the queue.
        exchange = queue && AnyUrgent(queue) && doc.ConnectProvider(false, true);
        break;
    default:
        break;
    }
    // Dialling can take time, so the stop flag is looked at again here and before each mailbox.
    if (exchange && !g_stopping.load()) {
        if (queue) {
            const auto snapshot = doc.ConfigSnapshot();
            const vs::Configuration& cfg = *snapshot;
            // strnlen limits the read to the array, so a name that fills it without a NUL is still
            // copied correctly. The snapshot must stay in scope as long as cfg refers to it.
            SMTPTransact(std::string(cfg.smtpServer, strnlen(cfg.smtpServer, sizeof cfg.smtpServer)), queue);
        }
        vs::ExternalMailboxRecord rec;
        for (int r = doc.FirstExternalMailbox(rec); r == 0 && !g_stopping.load(); r = doc.NextExternalMailbox(rec)) {
            StoreTrace("ThreadServerPosta: POP3 <%s>  User <%s>  Id %08X", rec.Server().c_str(), rec.Login().c_str(),
                       rec.Slot());
            if (ZoMbx* box = MbxListGet(rec.Slot(), true))
                POP3Transact(rec.Server(), rec.Login(), rec.Password(), rec.AccountKey(), box);
        }
    }
    g_running.store(false);
    return 0;
}

void StartMailDaemon(vs::EngineDoc& doc, int mode)
{
    // The lock is held from the enabled check until the thread is in the list. MailDaemonStop
    // therefore either prevents the start or finds the thread to join.
    std::lock_guard<std::mutex> g(g_mutex);
    ReapLocked();
    if (!g_enabled)
        return;
    doc.mailRunMode = mode;
    auto done = std::make_shared<std::atomic<bool>>(false);
    vs::EngineDoc* d = &doc;
    try {
        std::thread t([d, mode, done] {
            ThreadServerPosta(*d, mode);
            done->store(true);
        });
        g_threads.push_back(DaemonThread{std::move(t), done});
    } catch (...) {
        // No thread: this minute's run is lost; the next minute decides again.
    }
}

// Connected with an interval of 5, ticks 1 to 4 only check for urgent mail and tick 5 exchanges
// and restarts the count. Disconnected with a dial interval of 3, ticks 1 and 2 check and tick 3
// dials; that counter is cleared only by a tick that finds a connection, so later ticks go on
// dialling until then. With dialling disabled it does not advance.
void MailScheduleStep(vs::EngineDoc& doc, int& minutesConnected, int& minutesDisconnected)
{
    const auto snapshot = doc.ConfigSnapshot();
    const vs::Configuration& cfg = *snapshot;
    if (doc.IsConnected()) {
        minutesDisconnected = 0;
        ++minutesConnected;
        if (minutesConnected < int(cfg.mailExchangeInterval)) {
            StartMailDaemon(doc, kMailRunCheck);
        } else {
            StartMailDaemon(doc, kMailRunExchange);
            minutesConnected = 0;
        }
        return;
    }
    minutesConnected = 0;
    if (cfg.mailDialEnabled == 0) {
        StartMailDaemon(doc, kMailRunCheck);
        return;
    }
    ++minutesDisconnected;
    if (minutesDisconnected < int(cfg.mailDialInterval))
        StartMailDaemon(doc, kMailRunCheck);
    else
        StartMailDaemon(doc, kMailRunDial);
}

void MailConnectionMade(vs::EngineDoc& doc)
{
    StartMailDaemon(doc, kMailRunExchange);
}

// Switching off only refuses new starts; a run in progress goes on, because the stop flag is set
// by MailDaemonStop alone.
void MailDaemonEnable(bool on)
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_enabled = on;
    if (on)
        g_stopping.store(false);
}

bool MailDaemonStopping()
{
    return g_stopping.load();
}

bool MailDaemonRunning()
{
    return g_running.load();
}

void MailDaemonStop()
{
    std::list<DaemonThread> threads;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_enabled = false;
        g_stopping.store(true);
        // Taking the whole list lets the waiting and joining below happen without g_mutex, so
        // StartMailDaemon and MailDaemonWaitIdle are not blocked meanwhile.
        threads.swap(g_threads);
    }
    // A message whose data went out may already be stored by the provider:
    // its run gets a bounded time to read the reply and dequeue it, or the
    // next start would send it a second time.
    const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMailStopGraceMs);
    for (DaemonThread& t : threads) {
        // A run waiting for a reply ends as soon as its connection is gone;
        // closing again covers a connection opened after the first close.
        while (!t.done->load()) {
            // The deadline was fixed once before the loop, so all threads share one grace period.
            // It spares only the SMTP connection, and only while a message is in flight; POP3 is
            // closed on every pass.
            const bool grace = SMTPMessageInFlight() && std::chrono::steady_clock::now() < graceEnd;
            if (SMTPReq* s = SMTPRequester(); s && !grace)
                s->ReqClose();
            if (POP3Req* p = POP3Requester())
                p->ReqClose();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (t.thread.joinable())
            t.thread.join();
    }
}

bool MailDaemonWaitIdle(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(g_mutex);
            ReapLocked();
            // The run guard is checked as well as the list, because ThreadServerPosta can also be
            // called directly, without a listed thread. The state is tested before the deadline,
            // so a time-out of 0 still makes one check.
            if (g_threads.empty() && !g_running.load())
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
