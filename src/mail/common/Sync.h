#pragma once
// The mail code's wrappers of the system's synchronisation objects.
//
// SyncMutex: created not owned; Wait/Release like a thread-owned system mutex
// (the owner may wait again, each wait needs a release). SyncEvent:
// manual-reset, created non-signalled; WaitReset consumes one signal.
// A named object fails to be created while an object of that name exists, in
// this process or another (the mail modules report "already active").
// Every operation on an object that was never created (or was closed) fails.
// Thread: any; one object may be used by several threads at once.
#include "platform/sync/SyncObjects.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

constexpr uint32_t SYNC_INFINITE = vs::kSyncInfinite;

class SyncMutex {
public:
    // An empty name makes an unnamed mutex.
    explicit SyncMutex(std::string name = {});
    ~SyncMutex();
    SyncMutex(const SyncMutex&) = delete;
    SyncMutex& operator=(const SyncMutex&) = delete;

    bool Create();
    bool Create(const std::string& name);
    // True when acquired within timeoutMs (SYNC_INFINITE: no limit).
    bool Wait(uint32_t timeoutMs = SYNC_INFINITE);
    bool Release();
    bool Close();

    bool Created() const;
    // errno of the last failed create (EEXIST: the name is held elsewhere).
    int LastError() const;
    const std::string& Name() const { return m_name; }
    // True when the calling thread owns the mutex.
    bool HeldByCaller() const;

private:
    std::shared_ptr<vs::SyncMutexObject> Handle() const;

    std::string m_name;
    mutable std::mutex m_guard;
    std::shared_ptr<vs::SyncMutexObject> m_handle;
    int m_lastError = 0;
};

class SyncEvent {
public:
    explicit SyncEvent(std::string name = {});
    ~SyncEvent();
    SyncEvent(const SyncEvent&) = delete;
    SyncEvent& operator=(const SyncEvent&) = delete;

    bool Create();
    bool Create(const std::string& name);
    bool Set();
    bool Reset();
    // True when signalled within timeoutMs; the event stays signalled.
    bool Wait(uint32_t timeoutMs = SYNC_INFINITE);
    // Waits, and on success resets the event in the same step.
    bool WaitReset(uint32_t timeoutMs = SYNC_INFINITE);
    bool Close();

    bool Created() const;
    int LastError() const;
    const std::string& Name() const { return m_name; }

private:
    std::shared_ptr<vs::SyncEventObject> Handle() const;

    std::string m_name;
    mutable std::mutex m_guard;
    std::shared_ptr<vs::SyncEventObject> m_handle;
    int m_lastError = 0;
};
