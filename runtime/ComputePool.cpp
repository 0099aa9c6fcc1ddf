#include "runtime/ComputePool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

namespace tessaril::runtime {

namespace {
thread_local bool insideLoop = false;

// How long an idle thread keeps looking for the next loop before it sleeps. A decoded token runs some
// hundred loops with a few microseconds of serial work between them, and the next token follows after
// the sampler; a thread put to sleep there costs a wake-up of tens of microseconds (far more on a
// loaded machine) for every loop. Once the model has been idle this long, every thread sleeps.
constexpr auto idleSpin = std::chrono::microseconds(1500);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// While spinning, a thread gives its core away this often: on a machine with more runnable threads
// than cores, the thread a loop waits for may be queued behind this one.
constexpr auto yieldEvery = std::chrono::microseconds(50);

// Spins until `ready()` or until `idleSpin` has passed; true when ready.
template <typename Ready>
bool spinUntil(Ready ready) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + idleSpin;
    auto nextYield = start + yieldEvery;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpuRelax();
        }
        const auto now = Clock::now();
        if (now >= deadline) return ready();
        if (now >= nextYield) {
            std::this_thread::yield();
            nextYield = now + yieldEvery;
        }
    }
}
}  // namespace

struct ComputePool::Job {
    const Body* body = nullptr;
    int64_t count = 0;
    int64_t grain = 1;
    // Balanced loops: chunks of a share of what is left (at least `grain`), so the last chunks are
    // small and every thread ends about together.
    int64_t shares = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    std::atomic<bool> callerAsleep{false};
    std::mutex* finishedMutex = nullptr;
    std::condition_variable* finished = nullptr;
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;
};

ComputePool::ComputePool(int threadCount) {
    const int extra = std::max(0, threadCount - 1);
    workers_.reserve(extra);
    for (int i = 0; i < extra; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ComputePool::~ComputePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

ComputePool& ComputePool::shared() {
    static ComputePool pool([] {
        if (const char* text = std::getenv("TESSARIL_RUNTIME_THREADS")) {
            const int value = std::atoi(text);
            if (value >= 1 && value <= 256) return value;
        }
        const unsigned cores = std::thread::hardware_concurrency();
        return static_cast<int>(std::clamp(cores == 0 ? 1u : cores, 1u, 64u));
    }());
    return pool;
}

// Takes chunks until none is left. Every chunk taken is counted as done, also after a failure (then
// its body is skipped), so the caller's wait always ends. The body is only entered for chunks taken
// before the count was reached, which the caller waits for.
void ComputePool::runChunks(Job& job) {
    const bool wasInside = insideLoop;
    insideLoop = true;
    for (;;) {
        int64_t begin, end;
        if (job.shares == 0) {
            begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
            if (begin >= job.count) break;
            end = std::min(job.count, begin + job.grain);
        } else {
            begin = job.next.load(std::memory_order_relaxed);
            do {
                if (begin >= job.count) break;
                end = std::min(job.count, begin + std::max(job.grain, (job.count - begin) / job.shares));
            } while (!job.next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
            if (begin >= job.count) break;
        }
        if (!job.failed.load(std::memory_order_relaxed)) {
            try {
                (*job.body)(begin, end);
            } catch (...) {
                std::lock_guard lock(job.errorMutex);
                if (!job.error) job.error = std::current_exception();
                job.failed.store(true, std::memory_order_relaxed);
            }
        }
        if (job.done.fetch_add(end - begin) + (end - begin) == job.count && job.callerAsleep.load()) {
            // The caller counts itself asleep before it checks the count a last time under the mutex.
            { std::lock_guard lock(*job.finishedMutex); }
            job.finished->notify_all();
        }
    }
    insideLoop = wasInside;
}

void ComputePool::parallelFor(int64_t count, int64_t grain, Body body) {
    run(count, grain, false, body);
}

void ComputePool::parallelForBalanced(int64_t count, int64_t minChunk, Body body) {
    run(count, minChunk, true, body);
}

void ComputePool::run(int64_t count, int64_t grain, bool balanced, Body body) {
    if (count <= 0) return;
    grain = std::max<int64_t>(1, grain);
    if (workers_.empty() || count <= grain || insideLoop) {
        const bool wasInside = insideLoop;
        insideLoop = true;
        try {
            for (int64_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
        } catch (...) {
            insideLoop = wasInside;
            throw;
        }
        insideLoop = wasInside;
        return;
    }
    std::lock_guard callerLock(callerMutex_);
    Job job;
    job.body = &body;
    job.count = count;
    job.grain = grain;
    job.shares = balanced ? 2 * threadCount() : 0;
    job.finishedMutex = &mutex_;
    job.finished = &finished_;
    job_.store(&job);
    generation_.fetch_add(1);
    // Sleeping workers need the condition; spinning ones see the new generation by themselves. (A
    // worker counts itself asleep before it checks the generation a last time, so either it sees
    // this loop or this check sees it asleep.)
    if (sleeping_.load() > 0) {
        { std::lock_guard lock(mutex_); }
        wake_.notify_all();
    }
    runChunks(job);
    // Wait for chunks other threads still run: spin for a while, then sleep.
    if (!spinUntil([&] { return job.done.load(std::memory_order_acquire) >= count; })) {
        std::unique_lock lock(mutex_);
        job.callerAsleep.store(true);
        finished_.wait(lock, [&] { return job.done.load() >= count; });
    }
    // Workers that took the pointer leave at once (every chunk is taken); then the job may go.
    job_.store(nullptr);
    while (holding_.load() != 0) cpuRelax();
    if (job.error) std::rethrow_exception(job.error);
}

int ComputePool::sleepingWorkers() const { return sleeping_.load(); }

void ComputePool::workerLoop() {
    ::pthread_setname_np(::pthread_self(), "compute");  // named so a profile or /proc tells them apart
    uint64_t seen = 0;
    for (;;) {
        if (generation_.load(std::memory_order_acquire) == seen && !stopping_.load(std::memory_order_relaxed)) {
            // Loops come in quick bursts while a model runs: keep looking for a while before sleeping.
            if (!spinUntil([&] { return generation_.load(std::memory_order_acquire) != seen || stopping_.load(std::memory_order_relaxed); })) {
                std::unique_lock lock(mutex_);
                sleeping_.fetch_add(1);
                wake_.wait(lock, [&] { return stopping_.load() || generation_.load() != seen; });
                sleeping_.fetch_sub(1);
            }
        }
        if (stopping_.load()) return;
        seen = generation_.load();
        holding_.fetch_add(1);
        if (Job* job = job_.load()) runChunks(*job);
        holding_.fetch_sub(1);
    }
}

}  // namespace tessaril::runtime
