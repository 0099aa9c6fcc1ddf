#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Clock.hpp"
#include "platform/DeviceConditions.hpp"

// The scheduler's own time base and its view of the device.
namespace tessaril::models {

// A clock whose monotonic time keeps counting while the machine is suspended (CLOCK_BOOTTIME), so that a
// deadline or an idle timer that fell due during a suspend fires at once on resume instead of the whole
// interval later. The wall time is the system clock's. Its SteadyTime values are boot-time nanoseconds: they
// compare only with values of this clock.
class BootTimeClock final : public platform::Clock {
public:
    WallTime now() const override;
    SteadyTime steadyNow() const override;
    // Waits in slices of at most `maxSlice` of the ordinary monotonic clock (which stops during a suspend)
    // and re-reads the boot time after each, so a suspend delays the wake-up by at most one slice.
    bool sleepUntil(SteadyTime deadline, const std::stop_token& stop = {}) const override;

    static constexpr std::chrono::milliseconds maxSlice{1000};
};

// The process-wide boot-time clock (never destroyed).
const BootTimeClock& bootTimeClock();

// Device conditions read through a short-lived cache: each value is read from `source` again only when its
// last reading is older than `maxAge` on `clock`. The Linux reader opens several files per value (power
// profile, every thermal zone and its trip points, /proc/meminfo, the cgroup limits), which costs far more
// than a model lease itself; admission and the event log consult the conditions on every lease.
class CachedDeviceConditions final : public platform::DeviceConditions {
public:
    CachedDeviceConditions(const platform::DeviceConditions& source, const platform::Clock& clock,
                           std::chrono::nanoseconds maxAge = std::chrono::milliseconds(500));

    bool isLowPowerModeEnabled() const override;
    platform::ThermalState thermalState() const override;
    std::uint64_t availableMemoryBytes() const override;
    // Reads the source afresh, and keeps that reading for the cached calls.
    std::uint64_t currentAvailableMemoryBytes() const override;
    platform::ThermalState currentThermalState() const override;
    bool currentLowPowerModeEnabled() const override;

private:
    template <typename T>
    struct Reading {
        std::optional<T> value;
        platform::Clock::SteadyTime readAt{};
    };
    template <typename T, typename Read>
    T cached(Reading<T>& reading, Read read) const;
    // Keeps a fresh reading for the cached calls.
    template <typename T>
    void keep(Reading<T>& reading, T value) const;

    const platform::DeviceConditions& source_;
    const platform::Clock& clock_;
    const std::chrono::nanoseconds maxAge_;
    mutable std::mutex mutex_;
    mutable Reading<bool> lowPower_;
    mutable Reading<platform::ThermalState> thermal_;
    mutable Reading<std::uint64_t> available_;
};

}  // namespace tessaril::models
