#pragma once
// Injectable time. Everything that counts down or schedules reads time through
// a Clock, so tests drive it with a ManualClock instead of sleeping.
#include <atomic>
#include <chrono>
#include <mutex>

namespace vs {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time for deadlines and timers.
    virtual SteadyTime Now() const = 0;
    // Calendar time for audit stamps, dates and file times.
    virtual WallTime WallNow() const = 0;
};

class SystemClock final : public Clock {
public:
    SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
    WallTime WallNow() const override { return std::chrono::system_clock::now(); }
    static SystemClock& Instance();
};

// Thread-safe: mail threads and the engine thread may read it while a test advances it.
class ManualClock final : public Clock {
public:
    ManualClock();
    SteadyTime Now() const override;
    WallTime WallNow() const override;
    void Advance(std::chrono::nanoseconds d);
    void SetWall(WallTime t);

private:
    mutable std::mutex m_mutex;
    SteadyTime m_now;
    WallTime m_wall;
};

} // namespace vs
