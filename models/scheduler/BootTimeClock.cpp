/*
 * Gives the scheduler a clock that counts suspended time, and a cache in front of the device
 * readings. sleepUntil and the age of a cached reading both rest on steadyNow values, which must
 * come from the same clock. The cached and the fresh calls share one stored reading per condition,
 * guarded by one mutex.
 */
#include "models/scheduler/BootTimeClock.hpp"

#include <algorithm>
#include <condition_variable>

namespace tessaril::models {

platform::Clock::WallTime BootTimeClock::now() const { return std::chrono::system_clock::now(); }

// Time asleep counts, as the system clock's continuous reading has it.
platform::Clock::SteadyTime BootTimeClock::steadyNow() const { return platform::systemClock().continuousNow(); }

// Returns true at the deadline and false on a stop; a stop wins even when the deadline has already
// passed.
bool BootTimeClock::sleepUntil(SteadyTime deadline, const std::stop_token& stop) const {
    std::mutex mutex;
    std::condition_variable_any condition;
    std::unique_lock lock(mutex);
    for (;;) {
        if (stop.stop_requested()) return false;
        auto left = deadline - steadyNow();
        if (left <= SteadyTime::duration::zero()) return true;
        // A deadline 2.5 s away is waited for in slices of 1 s, 1 s and 0.5 s when no suspend
        // intervenes.
        auto slice = std::min<SteadyTime::duration>(left, maxSlice);
        // The predicate is never true, so only the slice's end or a stop ends the wait.
        if (condition.wait_for(lock, stop, slice, [] { return false; }); stop.stop_requested()) return false;
    }
}

const BootTimeClock& bootTimeClock() {
    static const BootTimeClock* clock = new BootTimeClock();
    return *clock;
}

CachedDeviceConditions::CachedDeviceConditions(const platform::DeviceConditions& source, const platform::Clock& clock,
                                               std::chrono::nanoseconds maxAge)
    : source_(source), clock_(clock), maxAge_(maxAge) {}

template <typename T, typename Read>
T CachedDeviceConditions::cached(Reading<T>& reading, Read read) const {
    // The lock is held while the source is read, so callers arriving together share one reading.
    std::lock_guard guard(mutex_);
    auto now = clock_.steadyNow();
    // A reading exactly `maxAge_` old is read again, as is one stamped later than `now`.
    if (!reading.value || now - reading.readAt >= maxAge_ || now < reading.readAt) {
        reading.value = read();
        reading.readAt = now;
    }
    return *reading.value;
}

bool CachedDeviceConditions::isLowPowerModeEnabled() const {
    return cached(lowPower_, [&] { return source_.isLowPowerModeEnabled(); });
}

platform::ThermalState CachedDeviceConditions::thermalState() const {
    return cached(thermal_, [&] { return source_.thermalState(); });
}

std::uint64_t CachedDeviceConditions::availableMemoryBytes() const {
    return cached(available_, [&] { return source_.availableMemoryBytes(); });
}

template <typename T>
void CachedDeviceConditions::keep(Reading<T>& reading, T value) const {
    std::lock_guard guard(mutex_);
    reading.value = value;
    reading.readAt = clock_.steadyNow();
}

std::uint64_t CachedDeviceConditions::currentAvailableMemoryBytes() const {
    // The source is read without the lock; only storing the value takes it.
    const auto value = source_.currentAvailableMemoryBytes();
    keep(available_, value);
    return value;
}

platform::ThermalState CachedDeviceConditions::currentThermalState() const {
    const auto value = source_.currentThermalState();
    keep(thermal_, value);
    return value;
}

bool CachedDeviceConditions::currentLowPowerModeEnabled() const {
    const bool value = source_.currentLowPowerModeEnabled();
    keep(lowPower_, value);
    return value;
}

}  // namespace tessaril::models
