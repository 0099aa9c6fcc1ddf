#include "runtime/ComputePool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>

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

// Spins until `ready()` or until `idleSpin` has passed; true when ready.
template <typename Ready>
bool spinUntil(Ready ready) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + idleSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpuRelax();
        }
        if (Clock::now() >= deadline) return ready();
    }
}
}  // namespace

struct ComputePool::Job {
    const std::function<void(int64_t, int64_t)>* body = nullptr;
    int64_t count = 0;
    int64_t grain = 1;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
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
        stopping_ = true;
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
        const int64_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
        if (begin >= job.count) break;
        const int64_t end = std::min(job.count, begin + job.grain);
        if (!job.failed.load(std::memory_order_relaxed)) {
            try {
                (*job.body)(begin, end);
            } catch (...) {
                std::lock_guard lock(job.errorMutex);
                if (!job.error) job.error = std::current_exception();
                job.failed.store(true, std::memory_order_relaxed);
            }
        }
        if (job.done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == job.count) job.done.notify_all();
    }
    insideLoop = wasInside;
}

void ComputePool::parallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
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
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->grain = grain;
    {
        std::lock_guard lock(mutex_);
        job_ = job;
        ++generation_;
    }
    wake_.notify_all();
    runChunks(*job);
    // Wait for chunks other threads still run: spin for a while, then sleep.
    spinUntil([&] { return job->done.load(std::memory_order_acquire) >= count; });
    int64_t seen = job->done.load(std::memory_order_acquire);
    while (seen < count) {
        job->done.wait(seen, std::memory_order_acquire);
        seen = job->done.load(std::memory_order_acquire);
    }
    {
        std::lock_guard lock(mutex_);
        if (job_ == job) job_.reset();
    }
    if (job->error) std::rethrow_exception(job->error);
}

int ComputePool::sleepingWorkers() const {
    std::lock_guard lock(mutex_);
    return sleeping_;
}

void ComputePool::workerLoop() {
    uint64_t seen = 0;
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            if (generation_ == seen && !stopping_) {
                // Loops come in quick bursts while a model runs: keep looking for a while before sleeping.
                lock.unlock();
                spinUntil([&] { return __atomic_load_n(&generation_, __ATOMIC_ACQUIRE) != seen; });
                lock.lock();
            }
            if (generation_ == seen && !stopping_) {
                ++sleeping_;
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                --sleeping_;
            }
            if (stopping_) return;
            seen = generation_;
            job = job_;
        }
        if (job) runChunks(*job);
    }
}

}  // namespace tessaril::runtime
