#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/DelayedCall.hpp"
#include "platform/HeapTrim.hpp"

// Engines that are costly to load (a text recogniser holds 100 MiB and more of language data), kept by key
// between uses so that the next page does not load them again, and let go a quiet moment after the last use:
// a pool that kept them for good held gigabytes once a long scan had run on every core.
namespace tessaril::extraction {

template <class Engine>
class IdleEnginePool {
public:
    using Factory = std::function<std::unique_ptr<Engine>(const std::string& key)>;

    class Lease {
    public:
        Lease(IdleEnginePool* pool, std::string key, std::unique_ptr<Engine> engine)
            : pool_(pool), key_(std::move(key)), engine_(std::move(engine)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (engine_) pool_->giveBack(key_, std::move(engine_));
        }
        Engine* operator->() const { return engine_.get(); }
        Engine& operator*() const { return *engine_; }

    private:
        IdleEnginePool* pool_;
        std::string key_;
        std::unique_ptr<Engine> engine_;
    };

    // `reset` readies a returned engine for its next user; `quiet` is how long idle engines are kept after
    // the last one came back; at most `maximumIdlePerKey` wait per key.
    IdleEnginePool(const platform::Clock& clock, Factory factory, std::function<void(Engine&)> reset,
                   std::chrono::nanoseconds quiet, std::size_t maximumIdlePerKey)
        : factory_(std::move(factory)), reset_(std::move(reset)), quiet_(quiet), maximumIdle_(maximumIdlePerKey),
          release_(clock, [this] { releaseIdle(); }) {}

    // An idle engine of that key, else a new one from the factory (whose errors pass on).
    Lease take(const std::string& key) {
        {
            std::lock_guard guard(mutex_);
            auto& idle = idle_[key];
            if (!idle.empty()) {
                auto engine = std::move(idle.back());
                idle.pop_back();
                return Lease(this, key, std::move(engine));
            }
        }
        return Lease(this, key, factory_(key));
    }

    std::size_t idleCount() const {
        std::lock_guard guard(mutex_);
        std::size_t count = 0;
        for (const auto& [key, engines] : idle_) count += engines.size();
        return count;
    }

private:
    void giveBack(const std::string& key, std::unique_ptr<Engine> engine) {
        if (reset_) reset_(*engine);
        {
            std::lock_guard guard(mutex_);
            auto& idle = idle_[key];
            if (idle.size() < maximumIdle_) idle.push_back(std::move(engine));
        }
        engine.reset();  // one past the limit is let go outside the lock
        release_.schedule(quiet_);
    }

    // Runs on the release timer's thread, the engines destroyed outside the lock.
    void releaseIdle() {
        std::map<std::string, std::vector<std::unique_ptr<Engine>>> leaving;
        {
            std::lock_guard guard(mutex_);
            leaving.swap(idle_);
        }
        if (leaving.empty()) return;
        leaving.clear();
        platform::returnFreedHeapToSystem();
    }

    Factory factory_;
    std::function<void(Engine&)> reset_;
    const std::chrono::nanoseconds quiet_;
    const std::size_t maximumIdle_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::unique_ptr<Engine>>> idle_;
    platform::DelayedCall release_;  // last, so destroyed first: no release runs while the pool goes
};

}  // namespace tessaril::extraction
