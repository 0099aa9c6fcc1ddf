#pragma once

// Hands a search's query vector to the store while the store already runs the keyword pass: the search sets
// the vector (or that there is none) once its embedding is done; the store waits for it only until its keyword
// pass ends, then gives up, and the search runs the vector pass as an operation of its own. Thread-safe.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace tessaril {

class QueryVectorSlot {
public:
    // The embedding's outcome: a vector, or none (no model, or a failed embedding). Only the first call counts.
    void set(std::optional<std::vector<float>> vector) {
        {
            std::lock_guard guard(mutex_);
            if (settled_) return;
            settled_ = true;
            vector_ = std::move(vector);
        }
        changed_.notify_all();
    }
    // Nothing the vector that arrives later can be taken for: the store no longer waits.
    void abandon() { set(std::nullopt); }
    // Blocks until the slot is settled; the vector when it was set with one before being abandoned.
    std::optional<std::vector<float>> await() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return settled_; });
        return vector_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool settled_ = false;
    std::optional<std::vector<float>> vector_;
};

}  // namespace tessaril
