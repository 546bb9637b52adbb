#pragma once
// The engine's one event loop: epoll interest per descriptor, timers on an
// injectable clock, and a thread-safe Post. Everything except Post, Stop and
// Wake runs on the loop thread (the thread that called Run/RunOnce first, or
// the one given to BindToCurrentThread).
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vs {

// A handle for posting to a reactor that may be gone by the time the post is
// made (resolver threads, mail threads): posts to a destroyed reactor are dropped.
class PostTarget {
public:
    struct Queue;
    PostTarget() = default;
    explicit PostTarget(std::shared_ptr<Queue> q) : m_queue(std::move(q)) {}
    // Returns false when the reactor no longer exists.
    bool Post(std::function<void()> cb) const;

private:
    std::shared_ptr<Queue> m_queue;
};

class Reactor {
public:
    // kPeerShut: the peer shut its sending side (also reported readable).
    enum : uint32_t { kReadable = 1, kWritable = 2, kHangup = 4, kError = 8, kPeerShut = 16 };
    using Callback = std::function<void()>;
    using IoCallback = std::function<void(uint32_t events)>;
    using TimerId = uint64_t;

    explicit Reactor(Clock& clock = SystemClock::Instance());
    ~Reactor();
    // Empty when the loop's descriptors were made; else the call that failed
    // and why ("eventfd: Too many open files"). A reactor that failed cannot run.
    const std::string& StartError() const { return m_startError; }
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Descriptor interest. Errors and hang-ups are reported together with
    // readable and writable so that recv/send surface the error.
    bool Add(int fd, uint32_t interest, IoCallback cb);
    bool Modify(int fd, uint32_t interest);
    void Remove(int fd);
    // For a descriptor about to be closed: the close takes it out of epoll,
    // so only the handler goes (events of the old descriptor carry an old
    // generation and are ignored). Not for a descriptor that was duplicated:
    // epoll keeps reporting it while a duplicate is open; use Remove.
    void Forget(int fd);
    bool Watching(int fd) const { return Find(fd) != nullptr; }

    // Timers: period zero makes a one-shot timer. Handlers run on the loop thread.
    TimerId AddTimer(Millis delay, Millis period, Callback cb);
    void CancelTimer(TimerId id);
    size_t QueuedTimers() const { return m_timerQueue.size(); }

    // Thread-safe: runs cb on the loop thread during a later iteration.
    void Post(Callback cb);
    PostTarget Target() const { return PostTarget(m_posts); }
    // Runs cb after the current iteration's handlers (deferred deletion).
    void QueueAfter(Callback cb);
    // End-of-iteration hooks: run at the end of every RunOnce, after its
    // handlers, timers, posts and deferred work, to send out what the
    // iteration batched (the audit file's lines). A hook must not rely on
    // running again soon: the loop may wait for ever after it.
    using HookId = uint64_t;
    HookId AddIterationEnd(Callback cb);
    void RemoveIterationEnd(HookId id);
    // On the loop thread inside RunOnce, so an iteration-end hook runs before
    // the loop waits again. Any thread (false off the loop thread).
    bool InIteration() const { return InLoopThread() && m_runDepth > 0; }

    // One iteration: waits up to timeoutMs (-1: until something happens,
    // bounded by the next timer) and runs every ready handler, due timer and post.
    void RunOnce(int timeoutMs);
    void Run();
    void Stop();
    bool Stopping() const { return m_stop.load(); }

    // The epoll descriptor, readable whenever RunOnce(0) has work: lets another
    // loop (the Qt event loop) drive this one.
    int Fd() const { return m_epoll; }
    // Milliseconds to the next timer, -1 when none (for an embedding loop).
    int NextTimerMs() const;

    Clock& GetClock() const { return m_clock; }
    // Both may be called from any thread: Post asks which thread it runs on.
    void BindToCurrentThread() { m_thread.store(std::this_thread::get_id(), std::memory_order_release); }
    bool InLoopThread() const { return m_thread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

private:
    struct Handler {
        uint32_t generation = 0;
        uint32_t interest = 0; // wanted
        IoCallback cb;
        uint32_t applied = 0; // what epoll has
        bool dirty = false; // listed in m_dirty
    };
    Handler* Find(int fd) const
    {
        return fd >= 0 && size_t(fd) < m_handlers.size() ? m_handlers[size_t(fd)].get() : nullptr;
    }
    // Takes the handler out of its slot; one removed inside RunOnce may be
    // running (its own callback removed it), so it is kept until the
    // outermost iteration ends.
    void Unlink(int fd);
    void RecycleRetired();
    using TimerQueue = std::multimap<SteadyTime, TimerId>;
    struct Timer {
        Millis period;
        Callback cb;
        TimerQueue::iterator due; // its queue entry; end() while it is being run
    };
    void RunDueTimers();
    void RunPosted();
    void RunDeferred();
    static uint32_t EpollEvents(uint32_t interest);
    bool ApplyInterest(int fd, Handler& h);
    void FlushInterest();

    Clock& m_clock;
    int m_epoll = -1;
    int m_wake = -1; // owned by m_posts
    std::string m_startError;
    std::atomic<bool> m_stop{false};
    std::atomic<std::thread::id> m_thread;
    uint32_t m_generation = 0;
    // Indexed by descriptor. Handlers stay where they are while the vector
    // grows, so a callback that adds descriptors keeps running on its own.
    std::vector<std::unique_ptr<Handler>> m_handlers;
    std::vector<std::unique_ptr<Handler>> m_retired; // removed during this iteration
    std::vector<std::unique_ptr<Handler>> m_spare; // for the next Add, without an allocation
    TimerId m_nextTimer = 1;
    TimerQueue m_timerQueue;
    std::unordered_map<TimerId, Timer> m_timers;
    std::shared_ptr<PostTarget::Queue> m_posts;
    std::vector<Callback> m_deferred;
    std::vector<Callback> m_deferredSpare; // empty; its storage is reused by RunDeferred
    HookId m_nextHook = 1;
    std::vector<std::pair<HookId, Callback>> m_iterationEnd;
    // Inside RunOnce interest changes are applied just before the loop waits
    // again, so a handler flipping interest back and forth costs no system call.
    int m_runDepth = 0;
    std::vector<int> m_dirty;
    // Handlers and timers are running: a post from the loop thread runs in this
    // iteration and needs no wake-up. Written by the loop thread only; other
    // threads may read it in Post.
    std::atomic<bool> m_dispatching{false};
};

} // namespace vs
