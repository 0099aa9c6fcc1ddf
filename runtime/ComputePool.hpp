#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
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

    // A loop's body: any callable taking (begin, end), called from several threads at once. It is
    // referred to, never copied, so it must outlive the call (a lambda written in the call does), and
    // a lambda with many captures costs no allocation per loop.
    class Body {
    public:
        template <typename F>
            requires(!std::is_same_v<std::remove_cvref_t<F>, Body>)
        Body(const F& body)  // NOLINT(google-explicit-constructor): lambdas convert in calls
            : object_(&body), call_([](const void* object, int64_t begin, int64_t end) { (*static_cast<const F*>(object))(begin, end); }) {}
        void operator()(int64_t begin, int64_t end) const { call_(object_, begin, end); }

    private:
        const void* object_;
        void (*call_)(const void*, int64_t, int64_t);
    };

    // Calls body(begin, end) for consecutive chunks of [0, count) of at most `grain` indices each.
    void parallelFor(int64_t count, int64_t grain, Body body);
    // The same with chunks sized to what is left (a share of it per thread, at least `minChunk`): for
    // loops of even work per index, so no thread waits long for the last chunk.
    void parallelForBalanced(int64_t count, int64_t minChunk, Body body);

private:
    struct Job;
    void run(int64_t count, int64_t grain, bool balanced, Body body);
    void workerLoop();
    static void runChunks(Job& job);

    std::vector<std::thread> workers_;
    std::mutex callerMutex_;  // one loop at a time
    // A loop is published without a lock: the job (on the caller's stack) in `job_`, then a new
    // `generation_`. Workers count themselves in `holding_` before they read `job_` and out after
    // they leave it, and the caller waits for none to hold it before the job goes away. The mutex
    // and the condition only serve workers that went to sleep.
    std::atomic<Job*> job_{nullptr};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int> holding_{0};
    std::atomic<int> sleeping_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;  // a caller asleep until its loop's last chunk is done
};

}  // namespace tessaril::runtime
