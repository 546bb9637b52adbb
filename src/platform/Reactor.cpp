#include "platform/Reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

namespace vs {

struct PostTarget::Queue {
    std::mutex mutex;
    std::vector<std::function<void()>> items;
    int wakeFd = -1;
    bool closed = false;
    ~Queue()
    {
        if (wakeFd >= 0)
            close(wakeFd);
    }
    bool Push(std::function<void()> cb, bool wake = true)
    {
        std::lock_guard lock(mutex);
        if (closed)
            return false;
        items.push_back(std::move(cb));
        if (wake) {
            uint64_t one = 1;
            ssize_t r = write(wakeFd, &one, sizeof one);
            (void)r;
        }
        return true;
    }
};

bool PostTarget::Post(std::function<void()> cb) const
{
    return m_queue && m_queue->Push(std::move(cb));
}

Reactor::Reactor(Clock& clock)
    : m_clock(clock)
    , m_thread(std::this_thread::get_id())
{
    auto failed = [this](const char* call) {
        if (m_startError.empty())
            m_startError = std::string(call) + ": " + std::strerror(errno);
    };
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        failed("epoll_create1");
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0)
        failed("eventfd");
    m_posts = std::make_shared<PostTarget::Queue>();
    m_posts->wakeFd = m_wake;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ~0ull;
    if (m_epoll >= 0 && m_wake >= 0 && epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0)
        failed("epoll_ctl");
}

Reactor::~Reactor()
{
    {
        std::lock_guard lock(m_posts->mutex);
        m_posts->closed = true;
        m_posts->items.clear();
    }
    if (m_epoll >= 0)
        close(m_epoll);
}

uint32_t Reactor::EpollEvents(uint32_t interest)
{
    uint32_t e = 0;
    if (interest & kReadable)
        e |= EPOLLIN | EPOLLRDHUP;
    if (interest & kWritable)
        e |= EPOLLOUT;
    return e;
}

bool Reactor::Add(int fd, uint32_t interest, IoCallback cb)
{
    if (fd < 0)
        return false;
    uint32_t gen = ++m_generation;
    epoll_event ev{};
    ev.events = EpollEvents(interest);
    ev.data.u64 = (uint64_t(gen) << 32) | uint32_t(fd);
    int op = Find(fd) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_ctl(m_epoll, op, fd, &ev);
    // A descriptor closed without Remove has left the epoll set by itself; its
    // number may come back for a new one.
    if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        rc = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0)
        return false;
    if (Find(fd))
        Unlink(fd);
    if (size_t(fd) >= m_handlers.size())
        m_handlers.resize(std::max(size_t(fd) + 1, m_handlers.size() * 2));
    std::unique_ptr<Handler> h;
    if (!m_spare.empty()) {
        h = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        h = std::make_unique<Handler>();
    }
    h->generation = gen;
    h->interest = interest;
    h->applied = interest;
    h->dirty = false;
    h->cb = std::move(cb);
    m_handlers[size_t(fd)] = std::move(h);
    return true;
}

void Reactor::Unlink(int fd)
{
    std::unique_ptr<Handler> h = std::move(m_handlers[size_t(fd)]);
    if (m_runDepth > 0) {
        m_retired.push_back(std::move(h));
        return;
    }
    h->cb = nullptr;
    m_spare.push_back(std::move(h));
}

void Reactor::RecycleRetired()
{
    for (auto& h : m_retired) {
        h->cb = nullptr;
        m_spare.push_back(std::move(h));
    }
    m_retired.clear();
    // A burst of closed connections leaves no pile of spares behind.
    if (m_spare.size() > 256)
        m_spare.resize(256);
}

void Reactor::Forget(int fd)
{
    if (Find(fd))
        Unlink(fd);
}

bool Reactor::Modify(int fd, uint32_t interest)
{
    Handler* found = Find(fd);
    if (!found)
        return false;
    Handler& h = *found;
    if (h.interest == interest)
        return true;
    if (m_runDepth > 0) {
        h.interest = interest;
        if (!h.dirty) {
            h.dirty = true;
            m_dirty.push_back(fd);
        }
        return true;
    }
    uint32_t old = h.interest;
    h.interest = interest;
    if (!ApplyInterest(fd, h)) {
        h.interest = old;
        return false;
    }
    return true;
}

bool Reactor::ApplyInterest(int fd, Handler& h)
{
    if (h.applied == h.interest)
        return true;
    epoll_event ev{};
    ev.events = EpollEvents(h.interest);
    ev.data.u64 = (uint64_t(h.generation) << 32) | uint32_t(fd);
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) != 0)
        return false;
    h.applied = h.interest;
    return true;
}

void Reactor::FlushInterest()
{
    std::vector<int> dirty;
    dirty.swap(m_dirty);
    for (int fd : dirty) {
        Handler* h = Find(fd);
        if (!h || !h->dirty)
            continue; // removed, or replaced by a new registration
        h->dirty = false;
        ApplyInterest(fd, *h);
    }
    if (m_dirty.empty() && dirty.capacity() <= 1024) {
        dirty.clear();
        m_dirty.swap(dirty); // keeps its storage
    }
}

void Reactor::Remove(int fd)
{
    if (!Find(fd))
        return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    Unlink(fd);
}

Reactor::TimerId Reactor::AddTimer(Millis delay, Millis period, Callback cb)
{
    TimerId id = m_nextTimer++;
    auto due = m_timerQueue.emplace(m_clock.Now() + delay, id);
    m_timers.emplace(id, Timer{period, std::move(cb), due});
    return id;
}

void Reactor::CancelTimer(TimerId id)
{
    // Its queue entry goes too: timers made and cancelled per connection
    // would otherwise pile up there until they came due.
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    if (it->second.due != m_timerQueue.end())
        m_timerQueue.erase(it->second.due);
    m_timers.erase(it);
}

void Reactor::Post(Callback cb)
{
    // Another thread always wakes the loop; the loop thread itself only when
    // no iteration is under way to pick the post up.
    bool inLoop = InLoopThread();
    m_posts->Push(std::move(cb), !(inLoop && m_dispatching.load(std::memory_order_relaxed)));
}

void Reactor::QueueAfter(Callback cb)
{
    m_deferred.push_back(std::move(cb));
}

Reactor::HookId Reactor::AddIterationEnd(Callback cb)
{
    HookId id = m_nextHook++;
    m_iterationEnd.emplace_back(id, std::move(cb));
    return id;
}

void Reactor::RemoveIterationEnd(HookId id)
{
    for (auto it = m_iterationEnd.begin(); it != m_iterationEnd.end(); ++it)
        if (it->first == id) {
            m_iterationEnd.erase(it);
            return;
        }
}

int Reactor::NextTimerMs() const
{
    for (auto& [when, id] : m_timerQueue) {
        if (!m_timers.count(id))
            continue;
        auto d = std::chrono::duration_cast<Millis>(when - m_clock.Now()).count();
        // Rounded up so the wait does not end just before the timer is due;
        // capped so a far timer never turns into a negative (endless) wait.
        return d < 0 ? 0 : d >= 0x7fffffff ? 0x7fffffff : int(d) + 1;
    }
    return -1;
}

void Reactor::RunDueTimers()
{
    SteadyTime now = m_clock.Now();
    // Timers that come due while handlers run wait for the next iteration, so a
    // zero-period mistake cannot spin here for ever.
    std::vector<TimerId> due;
    while (!m_timerQueue.empty() && m_timerQueue.begin()->first <= now) {
        auto node = m_timerQueue.begin();
        TimerId id = node->second;
        SteadyTime when = node->first;
        m_timerQueue.erase(node);
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            continue;
        due.push_back(id);
        it->second.due = m_timerQueue.end();
        if (it->second.period.count() > 0) {
            SteadyTime next = when + it->second.period;
            if (next <= now) // the clock jumped: fire once, then keep the rhythm from now
                next = now + it->second.period;
            it->second.due = m_timerQueue.emplace(next, id);
        }
    }
    for (TimerId id : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            continue;
        Callback cb = it->second.cb; // the handler may cancel its own timer
        if (it->second.period.count() == 0)
            m_timers.erase(it);
        cb();
    }
}

void Reactor::RunPosted()
{
    std::vector<Callback> posted;
    {
        std::lock_guard lock(m_posts->mutex);
        posted.swap(m_posts->items);
    }
    for (auto& cb : posted)
        cb();
}

void Reactor::RunDeferred()
{
    while (!m_deferred.empty()) {
        // The list's storage goes back and forth between the two vectors, so
        // a busy loop queues without growing a fresh one each iteration. A
        // nested run (a handler that runs the loop) finds no spare and makes one.
        std::vector<Callback> deferred = std::move(m_deferredSpare);
        deferred.swap(m_deferred);
        for (auto& cb : deferred)
            cb();
        deferred.clear();
        if (m_deferredSpare.capacity() == 0)
            m_deferredSpare = std::move(deferred);
    }
}

void Reactor::RunOnce(int timeoutMs)
{
    int next = NextTimerMs();
    if (next >= 0 && (timeoutMs < 0 || next < timeoutMs))
        timeoutMs = next;
    FlushInterest();
    epoll_event events[128];
    int n = epoll_wait(m_epoll, events, 128, timeoutMs);
    if (n < 0 && errno != EINTR)
        n = 0;
    ++m_runDepth;
    bool wasDispatching = m_dispatching.load(std::memory_order_relaxed);
    m_dispatching.store(true, std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        uint64_t data = events[i].data.u64;
        if (data == ~0ull) {
            uint64_t v;
            ssize_t r = read(m_wake, &v, sizeof v);
            (void)r;
            continue;
        }
        int fd = int(uint32_t(data));
        uint32_t gen = uint32_t(data >> 32);
        // An earlier handler of this iteration may have removed or replaced it.
        Handler* h = Find(fd);
        if (!h || h->generation != gen)
            continue;
        uint32_t e = events[i].events;
        uint32_t out = 0;
        if (e & (EPOLLIN | EPOLLPRI))
            out |= kReadable;
        if (e & EPOLLOUT)
            out |= kWritable;
        if (e & EPOLLRDHUP)
            out |= kReadable | kPeerShut;
        if (e & EPOLLHUP)
            out |= kHangup | kReadable;
        if (e & EPOLLERR)
            out |= kError | kReadable | kWritable;
        h->cb(out);
    }
    RunDueTimers();
    m_dispatching.store(wasDispatching, std::memory_order_relaxed);
    RunPosted();
    RunDeferred();
    if (--m_runDepth == 0)
        RecycleRetired();
    // By index: a hook may remove itself or add another.
    for (size_t i = 0; i < m_iterationEnd.size(); ++i) {
        Callback cb = m_iterationEnd[i].second;
        cb();
    }
    // An embedding loop waits on the epoll descriptor: it must see the interest.
    FlushInterest();
}

void Reactor::Run()
{
    BindToCurrentThread();
    while (!m_stop.load())
        RunOnce(-1);
    RunPosted();
    RunDeferred();
}

void Reactor::Stop()
{
    m_stop.store(true);
    uint64_t one = 1;
    ssize_t r = write(m_wake, &one, sizeof one);
    (void)r;
}

} // namespace vs
