#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaril::runtime {

// The one pool of compute threads that every model kernel runs on. A parallel loop splits a range of
// indices into chunks; the calling thread works on chunks too. Loops from several callers run one
// after another; a loop started from inside a running loop runs inline on the calling thread.
class ComputePool {
public:
    explicit ComputePool(int threadCount);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // The process-wide pool, sized to the machine's cores (TESSARIL_RUNTIME_THREADS overrides).
    static ComputePool& shared();

    int threadCount() const { return static_cast<int>(workers_.size()) + 1; }
    // Workers asleep waiting for the next loop. Idle workers look for work for about a millisecond
    // after the last loop, then sleep until the next one starts.
    int sleepingWorkers() const;

    // Calls body(begin, end) for consecutive chunks of [0, count) of at most `grain` indices each.
    void parallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body);

private:
    struct Job;
    void workerLoop();
    static void runChunks(Job& job);

    std::vector<std::thread> workers_;
    std::mutex callerMutex_;  // one loop at a time
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Job> job_;  // workers that wake late only find its chunks all taken
    uint64_t generation_ = 0;
    bool stopping_ = false;
    int sleeping_ = 0;
};

}  // namespace tessaril::runtime
