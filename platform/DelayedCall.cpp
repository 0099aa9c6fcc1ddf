/*
 * A worker thread sleeps until a shared deadline and then runs the action. Callers change that
 * deadline under the mutex, stop the current sleep through wait_ and wake the condition variable,
 * so the loop starts over with the new value. An empty deadline means that nothing is pending.
 */
#include "platform/DelayedCall.hpp"

#include "platform/Log.hpp"

namespace tessaril::platform {

DelayedCall::DelayedCall(const Clock& clock, std::function<void()> action)
    : clock_(clock), action_(std::move(action)), thread_([this](std::stop_token stop) { loop(stop); }) {}

DelayedCall::~DelayedCall() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the thread is told to stop: the wait in loop returns its predicate's
        // result even then, so a deadline left in place would send the thread into another sleep,
        // on a fresh token that nobody stops.
        deadline_.reset();
        wait_.request_stop();
    }
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
}

void DelayedCall::schedule(std::chrono::nanoseconds delay) {
    {
        std::lock_guard lock(mutex_);
        deadline_ = clock_.steadyNow() + std::chrono::duration_cast<Clock::SteadyTime::duration>(delay);
        wait_.request_stop();
    }
    changed_.notify_all();
}

void DelayedCall::cancel() {
    {
        std::lock_guard lock(mutex_);
        deadline_.reset();
        wait_.request_stop();
    }
    changed_.notify_all();
}

bool DelayedCall::isPending() const {
    std::lock_guard lock(mutex_);
    return deadline_.has_value();
}

void DelayedCall::loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        Clock::SteadyTime deadline;
        std::stop_token waitToken;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait(lock, stop, [&] { return deadline_.has_value(); })) return;
            deadline = *deadline_;
            wait_ = std::stop_source();
            waitToken = wait_.get_token();
        }
        if (!clock_.sleepUntil(deadline, waitToken)) continue;  // rescheduled, cancelled or stopping
        {
            std::lock_guard lock(mutex_);
            if (!deadline_ || *deadline_ != deadline) continue;  // changed while the sleep ended
            // Cleared before the action, which runs without the mutex: isPending is already false
            // meanwhile, and the action may itself call schedule.
            deadline_.reset();
        }
        try {
            action_();
        } catch (const std::exception& error) {
            log(LogLevel::error, "Concurrency", std::string("Tessaril: a delayed call failed: ") + error.what());
        } catch (...) {
            log(LogLevel::error, "Concurrency", "Tessaril: a delayed call failed");
        }
    }
}

}  // namespace tessaril::platform
