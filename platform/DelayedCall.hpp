#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/Clock.hpp"

// A timer on an injectable clock: runs its action once, a delay after the last schedule() call (so a burst
// of schedules collapses into one call, as a debounce). The action runs on the timer's own thread, never
// concurrently with itself. Thread-safe. Destruction cancels a pending call and waits for a running one.
namespace tessaril::platform {

class DelayedCall {
public:
    DelayedCall(const Clock& clock, std::function<void()> action);
    ~DelayedCall();
    DelayedCall(const DelayedCall&) = delete;
    DelayedCall& operator=(const DelayedCall&) = delete;

    // (Re)starts the countdown: the action runs `delay` from now unless scheduled again or cancelled first.
    void schedule(std::chrono::nanoseconds delay);
    void cancel();
    bool isPending() const;

private:
    void loop(std::stop_token stop);

    const Clock& clock_;
    std::function<void()> action_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Clock::SteadyTime> deadline_;
    std::stop_source wait_;  // interrupts the current sleep when the deadline changes
    std::jthread thread_;    // declared last: started after every other member exists
};

}  // namespace tessaril::platform
