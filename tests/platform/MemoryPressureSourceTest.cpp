#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/MemoryPressureSource.hpp"

namespace tessaril::platform {
namespace {

using namespace std::chrono_literals;

// Events as a handler on another thread sees them, with a bounded wait for a given count.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MemoryPressureLevel> events;

    MemoryPressureSource::Handler handler() {
        return [this](MemoryPressureLevel level) {
            std::lock_guard lock(mutex);
            events.push_back(level);
            changed.notify_all();
        };
    }
    std::vector<MemoryPressureLevel> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return events.size() >= count; });
        return events;
    }
};

// Memory set by hand that counts how often it was read, so that a test knows when a check has run.
class CountingConditions final : public DeviceConditions {
public:
    bool isLowPowerModeEnabled() const override { return false; }
    ThermalState thermalState() const override { return ThermalState::nominal; }
    std::uint64_t availableMemoryBytes() const override {
        std::lock_guard lock(mutex_);
        ++reads_;
        changed_.notify_all();
        return available_;
    }
    void setAvailableMemoryBytes(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        available_ = bytes;
    }
    bool waitForReads(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return reads_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int reads_ = 0;
    std::uint64_t available_ = 8ull << 30;
};

bool waitForSleepers(const FakeClock& clock, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (clock.sleepers() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(LinuxMemoryPressureSource, WithoutAPressureFileItChecksAvailableMemoryEveryFiveSeconds) {
    FakeClock clock;
    // A path that is not the kernel's pressure file (an ordinary file refuses to arm a trigger as well).
    const auto ordinary = std::filesystem::temp_directory_path() / "tessaril-not-a-pressure-file";
    { std::ofstream(ordinary) << "some avg10=0.00\n"; }
    for (const auto& file : {std::filesystem::path("/nonexistent/pressure/memory"), ordinary}) {
        Recorder recorder;
        CountingConditions conditions;
        LinuxMemoryPressureSource source(file, conditions, clock, 512ull << 20, 128ull << 20);
        source.start(recorder.handler());
        EXPECT_FALSE(source.usesPressureStallTrigger());
        int reads = 1;
        ASSERT_TRUE(conditions.waitForReads(reads));
        ASSERT_TRUE(waitForSleepers(clock, 1));

        struct Step {
            std::uint64_t available;
            std::size_t eventsAfter;
        };
        // Plenty, then below the warning line, then below the critical line, staying there, recovering and
        // falling again: an event each time the level rises, none while it stays or falls.
        const Step steps[] = {{8ull << 30, 0}, {300ull << 20, 1}, {100ull << 20, 2}, {90ull << 20, 2},
                              {4ull << 30, 2}, {200ull << 20, 3}};
        for (const auto& step : steps) {
            conditions.setAvailableMemoryBytes(step.available);
            clock.advance(5s);
            // The check after the advance has run, and reported, once the worker has read and sleeps again.
            ASSERT_TRUE(conditions.waitForReads(++reads)) << step.available;
            ASSERT_TRUE(waitForSleepers(clock, 1)) << step.available;
            ASSERT_EQ(recorder.waitFor(step.eventsAfter).size(), step.eventsAfter) << step.available;
        }
        const auto events = recorder.waitFor(3);
        const std::vector<MemoryPressureLevel> expected{MemoryPressureLevel::warning, MemoryPressureLevel::critical,
                                                        MemoryPressureLevel::warning};
        EXPECT_EQ(events, expected);
        source.stop();
        // Stopped: no further checks, no events.
        conditions.setAvailableMemoryBytes(1);
        clock.advance(10s);
        EXPECT_EQ(clock.sleepers(), 0);
        EXPECT_EQ(recorder.waitFor(0).size(), 3u);
    }
    std::filesystem::remove(ordinary);
}

TEST(ManualMemoryPressureSource, RaisesOnlyWhileStarted) {
    ManualMemoryPressureSource source;
    int calls = 0;
    source.raise(MemoryPressureLevel::warning);
    source.start([&](MemoryPressureLevel) { ++calls; });
    EXPECT_TRUE(source.isStarted());
    source.raise(MemoryPressureLevel::critical);
    source.stop();
    source.raise(MemoryPressureLevel::warning);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(source.isStarted());
}

}  // namespace
}  // namespace tessaril::platform
