#pragma once
// Mutexes and manual-reset events that behave like the system objects the mail
// code was written for: a mutex is owned by a thread and may be re-acquired by
// its owner; an event stays signalled until reset. A named object is exclusive:
// while one exists, creating another of the same name fails, in this process
// (a table of names) and in every other process (an exclusive lock file
// <run dir>/sync-<name>.lock held for the object's life).
//
// Thread: every operation may be called from any thread. Close wakes every
// waiter, whose wait then fails.
#include <cstdint>
#include <memory>
#include <string>

namespace vs {

constexpr uint32_t kSyncInfinite = 0xFFFFFFFF;

// Folder of the lock files of named objects (normally <home>/run). Until it is
// set, names are exclusive inside this process only.
void SetSyncRunDir(const std::string& dir);
std::string SyncRunDir();

// A claim on a name; released (lock file removed) when destroyed.
class SyncNameClaim;

class SyncMutexObject {
public:
    // Empty name: an unnamed object, never refused. Returns null with *err set
    // (EEXIST when the name is held elsewhere, an errno otherwise).
    static std::shared_ptr<SyncMutexObject> Create(const std::string& name, int* err);
    ~SyncMutexObject();
    SyncMutexObject(const SyncMutexObject&) = delete;
    SyncMutexObject& operator=(const SyncMutexObject&) = delete;

    // True when acquired within timeoutMs (kSyncInfinite: no limit). The owner
    // may acquire again; each acquisition needs its release.
    bool Wait(uint32_t timeoutMs);
    // False when the calling thread does not own it.
    bool Release();
    // Frees the name and wakes every waiter; later waits fail.
    void Close();
    // True when the calling thread owns it.
    bool HeldByCaller() const;
    // Threads blocked in Wait right now (tests synchronise on it).
    unsigned Waiters() const;

    struct State;

private:
    SyncMutexObject();
    std::unique_ptr<State> m_state;
};

class SyncEventObject {
public:
    // Manual-reset, created non-signalled. Same naming rules as the mutex.
    static std::shared_ptr<SyncEventObject> Create(const std::string& name, int* err);
    ~SyncEventObject();
    SyncEventObject(const SyncEventObject&) = delete;
    SyncEventObject& operator=(const SyncEventObject&) = delete;

    void Set();
    void Reset();
    // True when signalled within timeoutMs; leaves it signalled, or, with
    // reset set, clears it in the same step so one waiter consumes one signal.
    bool Wait(uint32_t timeoutMs, bool reset = false);
    void Close();
    // Threads blocked in Wait right now (tests synchronise on it).
    unsigned Waiters() const;

    struct State;

private:
    SyncEventObject();
    std::unique_ptr<State> m_state;
};

} // namespace vs
