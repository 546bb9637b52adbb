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

namespace sync_detail {

// What the two wrappers share: the name, the handle, and its create and close.
template <class Object>
class SyncHandle {
public:
    explicit SyncHandle(std::string name) : m_name(std::move(name)) {}
    ~SyncHandle() { Close(); }
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;

    bool Create();
    bool Create(const std::string& name);
    bool Close();

    bool Created() const;
    // errno of the last failed create (EEXIST: the name is held elsewhere).
    int LastError() const;
    const std::string& Name() const { return m_name; }

protected:
    std::shared_ptr<Object> Handle() const;

private:
    std::string m_name;
    mutable std::mutex m_guard;
    std::shared_ptr<Object> m_handle;
    int m_lastError = 0;
};

extern template class SyncHandle<vs::SyncMutexObject>;
extern template class SyncHandle<vs::SyncEventObject>;

} // namespace sync_detail

class SyncMutex : public sync_detail::SyncHandle<vs::SyncMutexObject> {
public:
    // An empty name makes an unnamed mutex.
    explicit SyncMutex(std::string name = {}) : SyncHandle(std::move(name)) {}

    // True when acquired within timeoutMs (SYNC_INFINITE: no limit).
    bool Wait(uint32_t timeoutMs = SYNC_INFINITE);
    bool Release();
    // True when the calling thread owns the mutex.
    bool HeldByCaller() const;
    // Threads blocked in Wait now; tests wait on it instead of sleeping.
    unsigned Waiters() const;
};

class SyncEvent : public sync_detail::SyncHandle<vs::SyncEventObject> {
public:
    explicit SyncEvent(std::string name = {}) : SyncHandle(std::move(name)) {}

    bool Set();
    bool Reset();
    // True when signalled within timeoutMs; the event stays signalled.
    bool Wait(uint32_t timeoutMs = SYNC_INFINITE);
    // Waits, and on success resets the event in the same step.
    bool WaitReset(uint32_t timeoutMs = SYNC_INFINITE);
    // Threads blocked in a wait now; tests wait on it instead of sleeping.
    unsigned Waiters() const;
};
