// Freed heap handed back to the system: memory a finished worker thread freed in its arena leaves the resident
// set, and a burst of trim requests becomes one trim once the burst is quiet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/HeapTrim.hpp"

using namespace tessaril;
using namespace std::chrono_literals;

namespace {

double residentMiBOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

}  // namespace

TEST(HeapTrim, MemoryAFinishedWorkerFreedLeavesTheResidentSet) {
    // Blocks below the mmap threshold come from the worker's arena; the last one stays allocated, so the arena's
    // top is in use and glibc's own trimming of the top gives nothing back.
    void* kept = nullptr;
    std::thread worker([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 4096; ++i) {
            void* block = std::malloc(16 * 1024);
            std::memset(block, 0x5a, 16 * 1024);
            blocks.push_back(block);
        }
        kept = blocks.back();
        blocks.pop_back();
        for (void* block : blocks) std::free(block);
    });
    worker.join();
    const double before = residentMiBOfThisProcess();
    platform::returnFreedHeapToSystem();
    const double after = residentMiBOfThisProcess();
    std::free(kept);
    EXPECT_GT(before - after, 32.0) << "resident " << before << " MiB before the trim, " << after << " after";
}

TEST(HeapTrim, ABurstOfRequestsTrimsOnceAQuietMomentAfterTheLast) {
    platform::FakeClock clock;
    std::atomic<int> trims{0};
    platform::HeapTrimScheduler scheduler(clock, [&] { ++trims; });
    auto parked = [&] {
        while (clock.sleepers() == 0) std::this_thread::yield();
    };
    scheduler.request();
    parked();
    clock.advance(platform::HeapTrimScheduler::kQuietDelay - 1s);
    scheduler.request();  // still busy: the trim moves back
    EXPECT_TRUE(scheduler.isPending());
    clock.advance(2s);
    EXPECT_EQ(trims.load(), 0);
    clock.advance(2s);
    for (int i = 0; i < 2000 && trims.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(trims.load(), 1);
    EXPECT_FALSE(scheduler.isPending());
}

TEST(HeapTrim, ThreadsThatAllocateTogetherShareTheBoundedArenas) {
    if (std::getenv("MALLOC_ARENA_MAX")) GTEST_SKIP() << "the environment chose the arena count";
    const int before = platform::heapArenaCount();
    ASSERT_GT(before, 0);
    platform::boundHeapArenas();
    // Sixteen threads alive at once, each allocating: unbounded, each would get an arena of its own.
    constexpr int threadCount = 16;
    std::atomic<int> allocated{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index)
        threads.emplace_back([&] {
            std::vector<void*> blocks;
            for (int i = 0; i < 256; ++i) blocks.push_back(std::malloc(1024));
            ++allocated;
            while (!release) std::this_thread::yield();
            for (void* block : blocks) std::free(block);
        });
    while (allocated < threadCount) std::this_thread::yield();
    const int during = platform::heapArenaCount();
    release = true;
    for (auto& thread : threads) thread.join();
    EXPECT_LE(during, std::max(before, platform::kHeapArenaLimit));
}
