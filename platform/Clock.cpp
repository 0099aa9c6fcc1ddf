/*
 * Supplies time in two forms: the system's clocks, and a fake whose time moves only through its
 * setters. The fake keeps wall, steady and suspended time under one mutex, and each setter changes
 * them and then wakes the sleepers, which check their deadlines again.
 */
#include "platform/Clock.hpp"

#include <time.h>

#include <thread>

namespace tessaril::platform {
namespace {

class SystemClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
    SteadyTime continuousNow() const override {
        // CLOCK_BOOTTIME goes on counting while the machine is suspended.
        timespec spec{};
        ::clock_gettime(CLOCK_BOOTTIME, &spec);
        const auto since = std::chrono::seconds(spec.tv_sec) + std::chrono::nanoseconds(spec.tv_nsec);
        return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(since));
    }
    bool sleepUntil(SteadyTime deadline, const std::stop_token& stop) const override {
        std::mutex mutex;
        std::condition_variable_any condition;
        std::unique_lock lock(mutex);
        // The predicate stays false, so a spurious wake-up does not end the wait; only the
        // deadline or a stop request does. Nobody else needs the local condition, as the stop
        // token wakes it by itself.
        condition.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

Clock& systemClock() {
    // Never deleted, so threads still running at process exit can go on using it.
    static SystemClock* clock = new SystemClock();
    return *clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start) {}

Clock::WallTime FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

Clock::SteadyTime FakeClock::steadyNow() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

Clock::SteadyTime FakeClock::continuousNow() const {
    std::lock_guard lock(mutex_);
    return steady_ + std::chrono::duration_cast<SteadyTime::duration>(suspended_);
}

// The count rises under the mutex that the wait releases, so a test that sees the sleeper in
// sleepers() can advance without its wake-up being lost. A stop request wins even when the
// deadline has been reached too.
bool FakeClock::sleepUntil(SteadyTime deadline, const std::stop_token& stop) const {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    changed_.notify_all();
    bool reached = changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
    --sleepers_;
    return reached && !stop.stop_requested();
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    }
    changed_.notify_all();
}

// Sleepers wake but wait on, since their deadlines are in steady time, which stays put.
void FakeClock::suspend(std::chrono::nanoseconds duration) {
    {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        suspended_ += duration;
    }
    changed_.notify_all();
}

void FakeClock::setNow(WallTime time) {
    {
        std::lock_guard lock(mutex_);
        wall_ = time;
    }
    changed_.notify_all();
}

int FakeClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

// Division truncates towards zero, so the rest carries the sign of the time: 1,500,000 ns gives 1
// and rest 500,000, hence 2, and -1,500,000 ns gives -2.
std::int64_t roundedEpochMilliseconds(Clock::WallTime time) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::int64_t whole = nanoseconds / 1'000'000;
    const std::int64_t rest = nanoseconds % 1'000'000;
    if (rest >= 500'000) return whole + 1;
    if (rest <= -500'000) return whole - 1;
    return whole;
}

// Half a second before 1970 gives -1; a plain duration_cast would give 0.
std::int64_t epochSecondsTruncated(Clock::WallTime time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace tessaril::platform
