#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/Clock.hpp"

// One-shot timers on an injectable clock. Each action runs on the timers' own thread once the clock's
// monotonic time reaches its deadline; the servers' actions only post work to their own queue. With a
// FakeClock, timers fire when the test advances the clock past them. Thread-safe; destruction cancels every
// pending timer and waits for a running action.
namespace tessaril {

class ClockTimers {
public:
    explicit ClockTimers(const platform::Clock& clock);
    ~ClockTimers();
    ClockTimers(const ClockTimers&) = delete;
    ClockTimers& operator=(const ClockTimers&) = delete;

    // Runs `action` `delay` from now (a negative delay counts as 0).
    void schedule(std::chrono::nanoseconds delay, std::function<void()> action);
    // Number of timers not yet fired.
    std::size_t pendingCount() const;

private:
    void loop(std::stop_token stop);

    const platform::Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::multimap<std::pair<platform::Clock::SteadyTime, std::uint64_t>, std::function<void()>> timers_;
    std::uint64_t sequence_ = 0;
    std::stop_source wait_;  // interrupts the current sleep when an earlier timer arrives
    std::jthread thread_;    // declared last
};

}  // namespace tessaril
