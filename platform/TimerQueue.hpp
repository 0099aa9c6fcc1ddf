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

// Timers on an injectable clock, all served by one thread: each scheduled action runs once on that thread
// when its delay has passed on the clock's monotonic time, unless it was cancelled first. Actions must be
// short (they hand longer work to an executor). Thread-safe; destruction drops every pending timer and waits
// for a running action.
namespace tessaril::platform {

class TimerQueue {
public:
    explicit TimerQueue(const Clock& clock);
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Returns the timer's id (never 0).
    std::uint64_t schedule(std::chrono::nanoseconds delay, std::function<void()> action);
    // A timer that already fired or was cancelled is left alone.
    void cancel(std::uint64_t id);
    std::size_t pendingCount() const;

private:
    struct Entry {
        Clock::SteadyTime deadline;
        std::function<void()> action;
    };
    void loop(std::stop_token stop);

    const Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextID_ = 0;
    // The deadline the thread sleeps towards (min while it waits for a first entry, so any entry wakes it).
    Clock::SteadyTime sleepingUntil_ = Clock::SteadyTime::min();
    std::stop_source wake_;  // interrupts the current sleep when an earlier timer arrives
    std::jthread thread_;    // last: started once every other member exists
};

}  // namespace tessaril::platform
