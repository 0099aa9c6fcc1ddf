#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

// Injectable time. Code that reads the wall clock, waits or measures intervals takes a Clock so that tests
// can drive time by hand (FakeClock) instead of sleeping.
namespace tessaril::platform {

class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Wall-clock time (what the database stores).
    virtual WallTime now() const = 0;
    // Monotonic time for intervals, deadlines and timers.
    virtual SteadyTime steadyNow() const = 0;
    // Monotonic time that keeps counting while the machine is suspended, for deadlines meant in elapsed
    // real time. Its values compare only with this function's own; a clock that knows no suspend returns
    // its steady time.
    virtual SteadyTime continuousNow() const { return steadyNow(); }
    // Waits until the monotonic time reaches `deadline`; false when `stop` was requested first.
    virtual bool sleepUntil(SteadyTime deadline, const std::stop_token& stop = {}) const = 0;

    bool sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop = {}) const {
        return sleepUntil(steadyNow() + duration, stop);
    }
};

// The real clocks. Shared, thread-safe, never destroyed.
Clock& systemClock();

// A clock that moves only when told to. Thread-safe: sleepers on other threads wake when advance() or
// setNow() carries the time past their deadline.
class FakeClock final : public Clock {
public:
    explicit FakeClock(WallTime start = WallTime(std::chrono::milliseconds(1'700'000'000'000)));

    WallTime now() const override;
    SteadyTime steadyNow() const override;
    SteadyTime continuousNow() const override;
    bool sleepUntil(SteadyTime deadline, const std::stop_token& stop = {}) const override;

    // Moves the wall, the monotonic and the continuous time forward.
    void advance(std::chrono::nanoseconds duration);
    // A suspend of the machine: the wall and the continuous time move forward, the monotonic time does not.
    void suspend(std::chrono::nanoseconds duration);
    // Sets the wall time only (a clock change); the monotonic time is unaffected.
    void setNow(WallTime time);
    // Number of threads currently waiting in sleepUntil (lets a test wait until a worker is parked).
    int sleepers() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    WallTime wall_;
    SteadyTime steady_{};
    std::chrono::nanoseconds suspended_{};
    mutable int sleepers_ = 0;
};

// Milliseconds since 1970 of a wall time, rounded to the nearest millisecond with halves away from zero.
std::int64_t roundedEpochMilliseconds(Clock::WallTime time);
// Whole seconds since 1970 (the fraction cut off towards negative infinity for times before 1970).
std::int64_t epochSecondsTruncated(Clock::WallTime time);

}  // namespace tessaril::platform
