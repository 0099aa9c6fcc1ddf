/*
 * Checks the boot-time clock against the real kernel clocks, and the caching wrapper for device
 * conditions against a hand-driven clock and a counting source. The clock test that sleeps runs in
 * real time, so its lower bound is exact and its upper bound loose. The cache tests change the
 * source between calls and use its read count to tell a cached answer from a new one.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "models/scheduler/BootTimeClock.hpp"

namespace tessaril::models {
namespace {
using namespace std::chrono_literals;

// Adds whole seconds and the nanosecond remainder, so 5 s and 20 ns become 5'000'000'020 ns,
// comparable with time_since_epoch().
std::chrono::nanoseconds readClock(clockid_t id) {
    timespec spec{};
    ::clock_gettime(id, &spec);
    return std::chrono::seconds(spec.tv_sec) + std::chrono::nanoseconds(spec.tv_nsec);
}

TEST(BootTimeClock, CountsBootTimeNotTheSuspendingMonotonicClock) {
    const auto& clock = bootTimeClock();
    // Direct readings on both sides bracket the clock's own value, so no tolerance is needed.
    auto before = readClock(CLOCK_BOOTTIME);
    auto value = clock.steadyNow().time_since_epoch();
    auto after = readClock(CLOCK_BOOTTIME);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    // Boot time includes every suspend, so it never lags the monotonic clock.
    EXPECT_GE(clock.steadyNow().time_since_epoch(), readClock(CLOCK_MONOTONIC));
    auto wall = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(clock.now() - wall), 1s);
}

TEST(BootTimeClock, SleepsUntilTheDeadlineAndStopsEarlyOnRequest) {
    const auto& clock = bootTimeClock();
    auto start = clock.steadyNow();
    EXPECT_TRUE(clock.sleepUntil(start + 30ms));
    EXPECT_GE(clock.steadyNow() - start, 30ms);
    EXPECT_TRUE(clock.sleepUntil(start));  // a deadline in the past returns at once

    std::stop_source source;
    // Stops the sleep from another thread, because sleepUntil blocks this one.
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    auto began = clock.steadyNow();
    // False means the stop request, not the deadline, ended the sleep; 60 s lies far beyond the 5
    // s bound below.
    EXPECT_FALSE(clock.sleepUntil(began + 60s, source.get_token()));
    EXPECT_LT(clock.steadyNow() - began, 5s);
    // Must run before stopper is destroyed, since destroying a joinable std::thread terminates the
    // process.
    stopper.join();
}

class CountingConditions final : public platform::DeviceConditions {
public:
    bool isLowPowerModeEnabled() const override {
        ++reads;
        return lowPower;
    }
    platform::ThermalState thermalState() const override {
        ++reads;
        return thermal;
    }
    std::uint64_t availableMemoryBytes() const override {
        ++reads;
        return available;
    }
    // Mutable so that the const overrides can count; all three share this total.
    mutable std::atomic<int> reads{0};
    bool lowPower = false;
    platform::ThermalState thermal = platform::ThermalState::nominal;
    std::uint64_t available = 8ull << 30;
};

TEST(CachedDeviceConditions, ReadsEachValueAgainOnlyWhenItsReadingIsOld) {
    CountingConditions source;
    platform::FakeClock clock;
    CachedDeviceConditions cached(source, clock, 500ms);

    EXPECT_EQ(cached.availableMemoryBytes(), 8ull << 30);
    EXPECT_FALSE(cached.isLowPowerModeEnabled());
    EXPECT_EQ(cached.thermalState(), platform::ThermalState::nominal);
    EXPECT_EQ(source.reads, 3);

    source.available = 512ull << 20;
    source.lowPower = true;
    source.thermal = platform::ThermalState::critical;
    // One millisecond short of the 500 ms limit, so the old values must still be served.
    clock.advance(499ms);
    EXPECT_EQ(cached.availableMemoryBytes(), 8ull << 30);
    EXPECT_FALSE(cached.isLowPowerModeEnabled());
    EXPECT_EQ(source.reads, 3);

    // At exactly 500 ms a reading already counts as old; three new reads raise the total from 3 to
    // 6.
    clock.advance(1ms);
    EXPECT_EQ(cached.availableMemoryBytes(), 512ull << 20);
    EXPECT_TRUE(cached.isLowPowerModeEnabled());
    EXPECT_EQ(cached.thermalState(), platform::ThermalState::critical);
    EXPECT_EQ(source.reads, 6);
}

// The keep-warm decisions read memory as it is now; that reading then serves the cached calls.
TEST(CachedDeviceConditions, ACurrentMemoryReadingSkipsTheCacheAndRenewsIt) {
    CountingConditions source;
    platform::FakeClock clock;
    CachedDeviceConditions cached(source, clock, 500ms);
    EXPECT_EQ(cached.availableMemoryBytes(), 8ull << 30);
    source.available = 512ull << 20;
    // The first reading is only 1 ms old, so a cached call would still return 8 GiB.
    clock.advance(1ms);
    EXPECT_EQ(cached.currentAvailableMemoryBytes(), 512ull << 20);
    EXPECT_EQ(source.reads, 2);
    source.available = 2ull << 30;
    EXPECT_EQ(cached.availableMemoryBytes(), 512ull << 20);  // the fresh reading, not the first one
    EXPECT_EQ(source.reads, 2);
}

}  // namespace
}  // namespace tessaril::models
