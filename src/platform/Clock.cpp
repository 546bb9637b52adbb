/*
 * Supplies the process-wide real clock and a hand-driven one whose two times share a mutex.
 */
#include "platform/Clock.h"

namespace vs {

SystemClock& SystemClock::Instance()
{
    static SystemClock clock;
    return clock;
}

// Starting 1000 hours after the epoch leaves room to subtract intervals from Now() without going
// negative.
ManualClock::ManualClock()
    : m_now(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000))
    , m_wall(std::chrono::system_clock::now())
{
}

SteadyTime ManualClock::Now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

WallTime ManualClock::WallNow() const
{
    std::lock_guard lock(m_mutex);
    return m_wall;
}

void ManualClock::Advance(std::chrono::nanoseconds d)
{
    std::lock_guard lock(m_mutex);
    m_now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Moves calendar time alone, so deadlines taken from Now() are unaffected.
void ManualClock::SetWall(WallTime t)
{
    std::lock_guard lock(m_mutex);
    m_wall = t;
}

} // namespace vs
