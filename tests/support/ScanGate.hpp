#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaril::test {

// Holds the first note a reconciliation parses (inside its write transaction, on the store's executor)
// until released, or for twenty seconds at most, so a test can act while the scan is under way.
struct ScanGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool heldToTheEnd = false;  // the hold ran out without a release

    void hold() {
        std::unique_lock lock(mutex);
        if (entered) return;
        entered = true;
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; })) heldToTheEnd = true;
    }
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; });
    }
    bool stillHeld() {
        std::lock_guard lock(mutex);
        return !released && !heldToTheEnd;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

}  // namespace tessaril::test
