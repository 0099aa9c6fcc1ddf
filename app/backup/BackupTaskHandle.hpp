#pragma once

// The handle of the backup worker or of a backup check: its generation, its stop request and the callbacks
// waiting for its end. Main thread only; the stop source may be read from the pool.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

namespace tessaril {

class BackupTaskHandle {
public:
    explicit BackupTaskHandle(std::uint64_t generation) : generation_(generation) {}

    std::uint64_t generation() const { return generation_; }  // test seam
    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    std::stop_token token() const { return stop_.get_token(); }
    bool hasEnded() const { return ended_; }
    // Runs `done` when the task has ended (at once when it has).
    void whenEnded(std::function<void()> done) {
        if (ended_) done();
        else waiting_.push_back(std::move(done));
    }
    // Called once by the task itself as its last step.
    void finish() {
        if (ended_) return;
        ended_ = true;
        auto waiting = std::exchange(waiting_, {});
        for (auto& done : waiting) done();
    }

private:
    std::uint64_t generation_;
    std::stop_source stop_;
    bool ended_ = false;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace tessaril
