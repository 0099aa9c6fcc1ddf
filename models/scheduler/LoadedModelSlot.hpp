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
