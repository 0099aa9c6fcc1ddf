/*
 * Runs delayed actions one at a time on a single thread, which sleeps until the earliest deadline
 * in an ordered map. schedule() wakes that thread through the condition variable when the map was
 * empty, or through wait_ when a sleep must be cut short. The mutex guards the shared state but is
 * released during sleeps and actions, so an action may itself schedule timers.
 */
#include "sharing/phone/ClockTimers.hpp"

namespace tessaril {

ClockTimers::ClockTimers(const platform::Clock& clock)
    : clock_(clock), thread_([this](std::stop_token stop) { loop(stop); }) {}

ClockTimers::~ClockTimers() {
    {
        std::lock_guard lock(mutex_);
        timers_.clear();
        wait_.request_stop();
    }
    thread_.request_stop();
    changed_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void ClockTimers::schedule(std::chrono::nanoseconds delay, std::function<void()> action) {
    if (delay < std::chrono::nanoseconds(0)) delay = std::chrono::nanoseconds(0);
    std::lock_guard lock(mutex_);
    const auto deadline = clock_.steadyNow() + delay;
    const bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
    // The sequence number breaks ties, so timers with equal deadlines fire in the order they were
    // scheduled.
    timers_.emplace(std::make_pair(deadline, sequence_++), std::move(action));
    if (earliest) wait_.request_stop();
    changed_.notify_all();
}

std::size_t ClockTimers::pendingCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

void ClockTimers::loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (timers_.empty()) {
            changed_.wait(lock, stop, [&] { return !timers_.empty(); });
            continue;
        }
        const auto deadline = timers_.begin()->first.first;
        if (clock_.steadyNow() >= deadline) {
            // Taking the node out keeps the action alive after unlocking and already excludes it
            // from pendingCount().
            auto node = timers_.extract(timers_.begin());
            lock.unlock();
            node.mapped()();
            lock.lock();
            continue;
        }
        // A stopped source stays stopped, so each sleep gets a new one, made under the lock that
        // schedule() takes.
        wait_ = std::stop_source();
        const std::stop_token interrupt = wait_.get_token();
        lock.unlock();
        std::stop_callback onStop(stop, [this] {
            std::lock_guard guard(mutex_);
            wait_.request_stop();
        });
        clock_.sleepUntil(deadline, interrupt);
        lock.lock();
    }
}

}  // namespace tessaril
