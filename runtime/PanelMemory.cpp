#include "runtime/PanelMemory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

namespace tessaril::runtime {

namespace {

constexpr size_t hugePage = size_t(2) << 20;
// Regions are mapped this large (or as large as one buffer needs): only touched pages take memory.
constexpr size_t regionBytes = size_t(32) << 20;
constexpr size_t alignment = 64;

class Region {
public:
    explicit Region(size_t bytes) {
        // A 2 MB boundary inside a mapping one page larger; the unaligned ends go back at once.
        const size_t mapped = bytes + hugePage;
        void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto address = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (address + hugePage - 1) & ~uintptr_t{hugePage - 1};
        if (aligned > address) munmap(raw, aligned - address);
        const uintptr_t end = address + mapped, regionEnd = aligned + bytes;
        if (end > regionEnd) munmap(reinterpret_cast<void*>(regionEnd), end - regionEnd);
        // Without 2 MB pages (transparent huge pages off) the region works on small ones.
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        base_ = reinterpret_cast<char*>(aligned);
        size_ = bytes;
    }
    ~Region() { munmap(base_, size_); }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    // `bytes` (a multiple of the alignment) from the unused end, or null when they do not fit.
    char* take(size_t bytes) {
        if (bytes > size_ - used_) return nullptr;
        char* at = base_ + used_;
        used_ += bytes;
        return at;
    }

private:
    char* base_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0;
};

std::mutex regionMutex;
// The region new buffers come from; its buffers keep it alive, so a region no buffer uses any more
// is unmapped even while it is the current one.
std::weak_ptr<Region> currentRegion;

}  // namespace

std::shared_ptr<char> allocatePanelMemory(size_t bytes) {
    const size_t rounded = std::max<size_t>(alignment, (bytes + alignment - 1) / alignment * alignment);
    std::lock_guard lock(regionMutex);
    std::shared_ptr<Region> region = currentRegion.lock();
    char* at = region != nullptr ? region->take(rounded) : nullptr;
    if (at == nullptr) {
        // A buffer larger than a region gets one of its own, and the current one stays current.
        const bool alone = rounded > regionBytes;
        auto fresh = std::make_shared<Region>(alone ? (rounded + hugePage - 1) / hugePage * hugePage : regionBytes);
        at = fresh->take(rounded);
        if (!alone) currentRegion = fresh;
        region = std::move(fresh);
    }
    // The handle shares the region's ownership and points at the buffer.
    return std::shared_ptr<char>(std::move(region), at);
}

}  // namespace tessaril::runtime
