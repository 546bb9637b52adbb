#pragma once
// What the requesters and the daemon take from the layers below them, in one
// place: the synchronisation wrappers, the trace manager, the local host name
// and the Date line of the error reports.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "mail/common/Sync.h"
#include "mail/common/TraceManager.h"

namespace vs {
class EngineDoc;
class Clock;
} // namespace vs

// The requesters' use of the mail code's sync wrappers. Negative time-outs
// wait without limit.
class ExEvent {
public:
    bool Create() { return m_event.Create(); }
    void Set() { m_event.Set(); }
    void Reset() { m_event.Reset(); }
    bool Wait(int timeoutMs) { return m_event.Wait(timeoutMs < 0 ? SYNC_INFINITE : uint32_t(timeoutMs)); }
    bool WaitReset(int timeoutMs) { return m_event.WaitReset(timeoutMs < 0 ? SYNC_INFINITE : uint32_t(timeoutMs)); }
    bool IsSet() { return m_event.Wait(0); }

private:
    SyncEvent m_event;
};

class ExMutex {
public:
    bool Create(const std::string& name) { return m_mutex.Create(name); }
    void Lock() { m_mutex.Wait(SYNC_INFINITE); }
    void Unlock() { m_mutex.Release(); }

private:
    SyncMutex m_mutex;
};

class ExLockGuard {
public:
    explicit ExLockGuard(ExMutex& m) : m_m(m) { m_m.Lock(); }
    ~ExLockGuard() { m_m.Unlock(); }
    ExLockGuard(const ExLockGuard&) = delete;
    ExLockGuard& operator=(const ExLockGuard&) = delete;

private:
    ExMutex& m_m;
};

// Trace managers: 10 SMTP requester, 11 POP3 requester; the daemon writes
// to the mailbox store's. All mail code traces at level 1.
using ExTraceManager = TraceManager;
void ExTraceWriteV(ExTraceManager* tm, const char* fmt, va_list ap);
void ExTraceWrite(ExTraceManager* tm, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The store's trace manager; null when none.
ExTraceManager* ExStoreTrace();

// The local host name the mail modules share.
std::string ExHostName();

// "Date: %s %c%02d%02d\r\n" of the error reports, in local time.
std::string ExReportDateLine(const vs::Clock& clock);
