#include "platform/TimerQueue.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

namespace tessaril::platform {

TimerQueue::TimerQueue(const Clock& clock)
    : clock_(clock), thread_([this](std::stop_token stop) { loop(stop); }) {}

TimerQueue::~TimerQueue() {
    {
        std::lock_guard guard(mutex_);
        entries_.clear();
        wake_.request_stop();
    }
    thread_.request_stop();
    changed_.notify_all();
    // An action that ends the queue's owner ends the queue on its own thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

std::uint64_t TimerQueue::schedule(std::chrono::nanoseconds delay, std::function<void()> action) {
    std::lock_guard guard(mutex_);
    auto id = ++nextID_;
    auto deadline = clock_.steadyNow() + delay;
    // The thread sleeps until the earliest deadline; only an earlier one needs to wake it.
    bool earlier = sleepingUntil_ == Clock::SteadyTime::min() || deadline < sleepingUntil_;
    entries_.emplace(id, Entry{deadline, std::move(action)});
    if (earlier) {
        wake_.request_stop();
        changed_.notify_all();
    }
    return id;
}

void TimerQueue::cancel(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    entries_.erase(id);
}

std::size_t TimerQueue::pendingCount() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

void TimerQueue::loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (entries_.empty()) {
            sleepingUntil_ = Clock::SteadyTime::min();
            changed_.wait(lock, stop, [&] { return !entries_.empty(); });
            continue;
        }
        auto now = clock_.steadyNow();
        struct Due {
            Clock::SteadyTime deadline;
            std::uint64_t id;
            std::function<void()> action;
        };
        std::vector<Due> due;
        auto earliest = Clock::SteadyTime::max();
        for (auto& [id, entry] : entries_) {
            if (entry.deadline <= now) due.push_back({entry.deadline, id, std::move(entry.action)});
            else earliest = std::min(earliest, entry.deadline);
        }
        if (!due.empty()) {
            for (const auto& item : due) entries_.erase(item.id);
            // A clock moved far ahead makes several timers due at once: they still fire in deadline order.
            std::sort(due.begin(), due.end(),
                      [](const Due& a, const Due& b) { return std::tie(a.deadline, a.id) < std::tie(b.deadline, b.id); });
            lock.unlock();
            for (auto& item : due) {
                try {
                    item.action();
                } catch (...) {
                }
            }
            lock.lock();
            continue;
        }
        wake_ = std::stop_source();
        sleepingUntil_ = earliest;
        auto token = wake_.get_token();
        lock.unlock();
        {
            // The callback takes the mutex, and a callback's destructor waits for it to finish when the stop
            // arrives on another thread: it must be gone before this thread takes the mutex again.
            std::stop_callback onStop(stop, [this] {
                std::lock_guard guard(mutex_);
                wake_.request_stop();
            });
            clock_.sleepUntil(earliest, token);
        }
        lock.lock();
    }
}

}  // namespace tessaril::platform
