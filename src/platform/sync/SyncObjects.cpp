/*
 * Provides a recursive mutex and a latched event that can be waited on with a time-out and may
 * carry a name. Create claims the name through SyncNameClaim, first in a set for this process and
 * then, when a run directory is set, by a locked file there. Wait, Release, Set and Reset work on
 * the object's own State under its own mutex and do not touch the file. Close wakes the waiters,
 * makes their waits fail and gives the name back; the destructors call it too.
 */
#include "platform/sync/SyncObjects.h"

#include "platform/Fs.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vs {

namespace {

// Guards both g_names and g_runDir. While g_runDir is empty, names are unique within this process
// only.
std::mutex g_namesMutex;
std::set<std::string> g_names; // names held in this process
std::string g_runDir;

// Lock-file names keep letters, digits, "-" and "_" and escape the rest as %XX.
std::string LockFileName(const std::string& name)
{
    // The percent sign is escaped as well, so two different names cannot share a file: a/b becomes
    // sync-a%2Fb.lock.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "sync-";
    for (unsigned char c : name) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + ".lock";
}

// Takes an exclusive lock on <dir>/<file>; the fd or -1 with *err set. The
// inode check guards against a holder that unlinked the file between our
// open and our lock.
int LockNameFile(const std::string& path, int* err)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_CLOEXEC keeps the descriptor out of programs started by exec; an inherited copy would
        // hold the lock after this process had closed its own. O_NOFOLLOW refuses a symbolic link
        // at that path.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *err = errno;
            return -1;
        }
        // Non-blocking, because Take calls this with g_namesMutex held. A lock held elsewhere is
        // reported as EEXIST, the same error as for a name taken in this process.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            *err = errno == EWOULDBLOCK ? EEXIST : errno;
            ::close(fd);
            return -1;
        }
        struct stat a {}, b {};
        if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
            return fd;
        ::close(fd);
    }
    *err = EAGAIN;
    return -1;
}

// A fixed point on the steady clock: early wake-ups do not lengthen the wait, and changes to the
// wall clock do not affect it.
std::chrono::steady_clock::time_point Deadline(uint32_t timeoutMs)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

} // namespace

// Owns one name for as long as it lives: the entry in g_names and, if there is one, the locked
// file.
class SyncNameClaim {
public:
    // Null with *err when the name is held here or in another process.
    static std::unique_ptr<SyncNameClaim> Take(const std::string& name, int* err)
    {
        // Held from the check to the insert, so two threads cannot both find the name free. The
        // name is inserted last, which leaves no entry to undo when the file lock fails.
        std::lock_guard<std::mutex> lock(g_namesMutex);
        if (g_names.count(name)) {
            *err = EEXIST;
            return nullptr;
        }
        std::string path;
        int fd = -1;
        if (!g_runDir.empty()) {
            if (!MakeDirs(g_runDir, 0700)) {
                *err = errno ? errno : EACCES;
                return nullptr;
            }
            path = JoinPath(g_runDir, LockFileName(name));
            fd = LockNameFile(path, err);
            if (fd < 0)
                return nullptr;
        }
        g_names.insert(name);
        return std::unique_ptr<SyncNameClaim>(new SyncNameClaim(name, path, fd));
    }

    ~SyncNameClaim()
    {
        // Takes g_namesMutex, so a claim must not be destroyed by code that holds it.
        std::lock_guard<std::mutex> lock(g_namesMutex);
        if (m_fd >= 0) {
            // Unlink while still locked: a process that opened the old file
            // finds the inode changed and retries on a fresh one.
            ::unlink(m_path.c_str());
            ::close(m_fd);
        }
        g_names.erase(m_name);
    }

private:
    SyncNameClaim(std::string name, std::string path, int fd)
        : m_name(std::move(name)), m_path(std::move(path)), m_fd(fd) {}
    std::string m_name;
    std::string m_path;
    int m_fd;
};

namespace {

// A new object's claim on its name; false when the name is held. An unnamed
// object claims nothing.
bool ClaimName(const std::string& name, int* err, std::unique_ptr<SyncNameClaim>* claim)
{
    // Lets callers pass a null err; the code below can then write to it freely.
    int dummy = 0;
    if (!err)
        err = &dummy;
    *err = 0;
    if (name.empty())
        return true;
    *claim = SyncNameClaim::Take(name, err);
    return *claim != nullptr;
}

} // namespace

// Affects later claims only. An existing claim keeps its own path and still removes the file it
// created or opened.
void SetSyncRunDir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(g_namesMutex);
    g_runDir = dir;
}

std::string SyncRunDir()
{
    std::lock_guard<std::mutex> lock(g_namesMutex);
    return g_runDir;
}

// ---- mutex

struct SyncMutexObject::State {
    std::mutex m;
    std::condition_variable cv;
    // Means something only while depth is above zero.
    std::thread::id owner;
    unsigned depth = 0;
    // Raised and lowered under m, so a Wait that need not block is not seen by Waiters.
    unsigned waiting = 0;
    bool closed = false;
    std::unique_ptr<SyncNameClaim> claim;
};

SyncMutexObject::SyncMutexObject() : m_state(std::make_unique<State>()) {}

SyncMutexObject::~SyncMutexObject() { Close(); }

std::shared_ptr<SyncMutexObject> SyncMutexObject::Create(const std::string& name, int* err)
{
    std::shared_ptr<SyncMutexObject> obj(new SyncMutexObject());
    if (!ClaimName(name, err, &obj->m_state->claim))
        return nullptr;
    return obj;
}

// The owner may call this again without blocking, and each success needs its own Release. A
// time-out of 0 tries once, since the condition is tested before any sleep. False means either
// timed out or closed.
bool SyncMutexObject::Wait(uint32_t timeoutMs)
{
    State& s = *m_state;
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(s.m);
    auto free = [&] { return s.closed || s.depth == 0 || s.owner == me; };
    ++s.waiting;
    bool got = true;
    if (timeoutMs == kSyncInfinite)
        s.cv.wait(lock, free);
    else
        got = s.cv.wait_until(lock, Deadline(timeoutMs), free);
    --s.waiting;
    if (!got)
        return false;
    // Closing also satisfies the wait condition, so it has to be told apart from getting the
    // mutex.
    if (s.closed)
        return false;
    s.owner = me;
    ++s.depth;
    return true;
}

bool SyncMutexObject::Release()
{
    State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.closed || s.depth == 0 || s.owner != std::this_thread::get_id())
        return false;
    // After two successful waits the first Release only lowers depth to 1; the second frees the
    // mutex and wakes the waiters, of which one gets it and the rest sleep again.
    if (--s.depth == 0) {
        s.owner = std::thread::id();
        s.cv.notify_all();
    }
    return true;
}

unsigned SyncMutexObject::Waiters() const
{
    std::lock_guard<std::mutex> lock(m_state->m);
    return m_state->waiting;
}

bool SyncMutexObject::HeldByCaller() const
{
    State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.m);
    return !s.closed && s.depth > 0 && s.owner == std::this_thread::get_id();
}

void SyncMutexObject::Close()
{
    // Declared outside the block so that the claim is destroyed after s.m is released; its
    // destructor takes g_namesMutex and removes the file. A second Close returns early.
    std::unique_ptr<SyncNameClaim> claim;
    {
        State& s = *m_state;
        std::lock_guard<std::mutex> lock(s.m);
        if (s.closed)
            return;
        s.closed = true;
        claim = std::move(s.claim);
        s.cv.notify_all();
    }
}

// ---- event

struct SyncEventObject::State {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    unsigned waiting = 0;
    bool closed = false;
    std::unique_ptr<SyncNameClaim> claim;
};

SyncEventObject::SyncEventObject() : m_state(std::make_unique<State>()) {}

SyncEventObject::~SyncEventObject() { Close(); }

std::shared_ptr<SyncEventObject> SyncEventObject::Create(const std::string& name, int* err)
{
    std::shared_ptr<SyncEventObject> obj(new SyncEventObject());
    if (!ClaimName(name, err, &obj->m_state->claim))
        return nullptr;
    return obj;
}

// The signal stays until a Reset or a resetting Wait clears it, so a Set with nobody waiting is
// not lost.
void SyncEventObject::Set()
{
    std::lock_guard<std::mutex> lock(m_state->m);
    m_state->signalled = true;
    m_state->cv.notify_all();
}

void SyncEventObject::Reset()
{
    std::lock_guard<std::mutex> lock(m_state->m);
    m_state->signalled = false;
}

bool SyncEventObject::Wait(uint32_t timeoutMs, bool reset)
{
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.m);
    auto ready = [&] { return s.closed || s.signalled; };
    ++s.waiting;
    bool got = true;
    if (timeoutMs == kSyncInfinite)
        s.cv.wait(lock, ready);
    else
        got = s.cv.wait_until(lock, Deadline(timeoutMs), ready);
    --s.waiting;
    if (!got)
        return false;
    if (s.closed)
        return false;
    // Cleared under the same lock that saw it set, so among waiters that reset, one Set lets a
    // single one through and the others go on waiting.
    if (reset)
        s.signalled = false;
    return true;
}

unsigned SyncEventObject::Waiters() const
{
    std::lock_guard<std::mutex> lock(m_state->m);
    return m_state->waiting;
}

void SyncEventObject::Close()
{
    // Declared before the lock so that it is destroyed after it: the name is given back once m is
    // free.
    std::unique_ptr<SyncNameClaim> claim;
    std::lock_guard<std::mutex> lock(m_state->m);
    if (m_state->closed)
        return;
    m_state->closed = true;
    claim = std::move(m_state->claim);
    m_state->cv.notify_all();
}

} // namespace vs
