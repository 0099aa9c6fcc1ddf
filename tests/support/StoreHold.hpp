/*
 * Parks a thread of its own inside the store's isolated call on a condition variable until release
 * sets a flag and joins that thread.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vault/VaultStore.hpp"

namespace tessaril::test {

// Holds the vault store's executor until released: every store operation waits behind it.
class StoreHold {
public:
    // The thread uses the store by reference, so the store must outlive the hold.
    explicit StoreHold(VaultStore& store) {
        thread_ = std::thread([this, &store] {
            store.isolated([this](VaultStore&) {
                std::unique_lock lock(mutex_);
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
                return 0;
            });
        });
        // Returns only once the callback is running; otherwise a test's own operation could get in
        // ahead of the hold.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~StoreHold() { release(); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        // After the first join the thread is no longer joinable, so calling release again is
        // harmless.
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false;
    std::thread thread_;
};

}  // namespace tessaril::test
