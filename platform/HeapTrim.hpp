#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/Clock.hpp"

// glibc keeps what worker threads free in their own arenas and hands back only a free stretch at an arena's
// top. After a burst of work on many threads (start-up over a large vault, a folder of 100,000 rows laid out,
// a scroll through pictures) hundreds of MiB stay resident though nothing uses them. These hand the free pages
// back to the system.
namespace tessaril::platform {

// The heap arenas the process's threads share at most. glibc gives threads that meet in malloc arenas of
// their own, up to eight per core: on a 15-core machine the app's ~70 threads used 47, each keeping what its
// threads had freed (the item lists of a 100,000-item vault read and dropped on one worker after another),
// and the resident size grew by about 1 MB/s to twice the heap in use. Threads first take from their own
// small per-thread cache, so a few shared arenas cost little.
constexpr int kHeapArenaLimit = 4;

// Bounds the heap's arenas to kHeapArenaLimit unless MALLOC_ARENA_MAX is set in the environment (that tuning
// wins). Call it first in main, before any thread starts: arenas made before stay.
void boundHeapArenas();

// The heap's arenas in use, as malloc_info lists them (for diagnostics and tests).
int heapArenaCount();

// Returns the heap's free pages to the system now (malloc_trim). Takes the arenas' locks one after another:
// call it off the main thread.
void returnFreedHeapToSystem();

// A trim a quiet moment after the last request: a burst of requests (every picture of a scroll) collapses into
// one trim once the burst is over. The trim runs on the scheduler's own thread.
class HeapTrimScheduler {
public:
    static constexpr std::chrono::seconds kQuietDelay{3};

    explicit HeapTrimScheduler(const Clock& clock, std::function<void()> trim = returnFreedHeapToSystem);
    ~HeapTrimScheduler();
    HeapTrimScheduler(const HeapTrimScheduler&) = delete;
    HeapTrimScheduler& operator=(const HeapTrimScheduler&) = delete;

    void request();
    bool isPending() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's scheduler (system clock), for the places that end a burst of allocations.
void requestHeapTrim();

}  // namespace tessaril::platform
