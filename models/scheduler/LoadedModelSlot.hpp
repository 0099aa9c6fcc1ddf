#pragma once

// The loaded form of a model runner's model (weights, tokenizer, ...), kept between uses and loaded on first use.

#include <memory>
#include <mutex>
#include <utility>

namespace tessaril::models {

template <class Container>
class LoadedModelSlot {
public:
    // The loaded container; when there is none, the one `load()` gives, kept from then on. Loading runs
    // outside the lock (it takes seconds), so two first uses at once may both load; the later one is kept.
    template <class Load>
    std::shared_ptr<Container> get(Load&& load) {
        {
            std::lock_guard guard(mutex_);
            if (container_) return container_;
        }
        std::shared_ptr<Container> container = std::forward<Load>(load)();
        std::lock_guard guard(mutex_);
        container_ = container;
        return container;
    }
    // The loaded container, loaded on first use from the model's verified installed snapshot (a
    // models::PinnedModelSnapshot): `load(folder)` builds it; without a verified folder the error that
    // `notInstalled()` returns is thrown. Every model runner loads its model this way.
    template <class Snapshot, class Load, class NotInstalled>
    std::shared_ptr<Container> getVerified(const Snapshot& snapshot, Load&& load, NotInstalled&& notInstalled) {
        return get([&] {
            const auto folder = snapshot.verified();
            if (!folder) throw notInstalled();
            return load(*folder);
        });
    }
    void set(std::shared_ptr<Container> container) {
        std::lock_guard guard(mutex_);
        container_ = std::move(container);
    }
    void reset() {
        std::lock_guard guard(mutex_);
        container_.reset();
    }
    bool isLoaded() {
        std::lock_guard guard(mutex_);
        return container_ != nullptr;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Container> container_;
};

}  // namespace tessaril::models
