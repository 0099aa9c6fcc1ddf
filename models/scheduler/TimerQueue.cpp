/*
 * Runs delayed actions on one background thread. Callers add and remove entries under the mutex,
 * while the loop collects what is due, runs it with the mutex released, and otherwise sleeps until
 * the earliest deadline. A sleeping loop is interrupted through wake_, an idle one through
 * changed_, so a new earliest entry signals both.
 */
#include "models/scheduler/TimerQueue.hpp"

#include <vector>

namespace tessaril::models {

TimerQueue::TimerQueue(const platform::Clock& clock)
    : clock_(clock), thread_([this](std::stop_token stop) { loop(stop); }) {}

TimerQueue::~TimerQueue() {
    {
        std::lock_guard guard(mutex_);
        // Entries still waiting are dropped unrun; actions the loop has already taken out are
        // still carried out.
        entries_.clear();
        wake_.request_stop();
    }
    thread_.request_stop();
    changed_.notify_all();
}

std::uint64_t TimerQueue::schedule(std::chrono::nanoseconds delay, std::function<void()> action) {
    std::lock_guard guard(mutex_);
    auto id = ++nextID_;
    auto deadline = clock_.steadyNow() + delay;
    // The thread sleeps until the earliest deadline; only an earlier one needs to wake it.
    bool earlier = sleepingUntil_ == platform::Clock::SteadyTime::min() || deadline < sleepingUntil_;
    entries_.emplace(id, Entry{deadline, std::move(action)});
    if (earlier) {
        wake_.request_stop();
        changed_.notify_all();
    }
    return id;
}

// The thread is not woken: it gets up at the old deadline, finds nothing due and works out the
// next one. An action already taken out to run can no longer be cancelled.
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
            // The minimum marks an idle thread, so that schedule treats whatever comes next as
            // earlier and notifies.
            sleepingUntil_ = platform::Clock::SteadyTime::min();
            changed_.wait(lock, stop, [&] { return !entries_.empty(); });
            continue;
        }
        auto now = clock_.steadyNow();
        std::vector<std::pair<std::uint64_t, std::function<void()>>> due;
        auto earliest = platform::Clock::SteadyTime::max();
        for (auto& [id, entry] : entries_) {
            if (entry.deadline <= now) due.emplace_back(id, std::move(entry.action));
            else earliest = std::min(earliest, entry.deadline);
        }
        if (!due.empty()) {
            for (auto& item : due) entries_.erase(item.first);
            // Actions run unlocked so that they may call schedule or cancel themselves. They run
            // one after another, so a slow one delays the rest.
            lock.unlock();
            for (auto& item : due) {
                // An exception leaving the thread function would end the process.
                try {
                    item.second();
                } catch (...) {
                }
            }
            lock.lock();
            continue;
        }
        // A stop source cannot be reset, so each sleep needs a new one. It is made under the lock,
        // so a schedule call after the unlock stops this very token.
        wake_ = std::stop_source();
        sleepingUntil_ = earliest;
        auto token = wake_.get_token();
        lock.unlock();
        {
            // The callback locks the mutex, at once if stop was already requested, and its
            // destructor waits for a running call. The mutex must therefore be free both here and
            // at the end of this block.
            std::stop_callback onStop(stop, [this] {
                std::lock_guard guard(mutex_);
                wake_.request_stop();
            });
            clock_.sleepUntil(earliest, token);
        }
        lock.lock();
    }
}

}  // namespace tessaril::models
