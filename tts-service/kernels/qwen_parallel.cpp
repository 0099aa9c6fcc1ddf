// Parallel runtime of the speech kernels: our own pool of count - 1 workers plus the caller,
// thread settings, flush-to-zero, a spinning barrier and the BLAS-ownership flag.
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

int32_t g_qwen_threads = 1;
int32_t g_qwen_threads_hard = 0;
thread_local int32_t g_qwen_tls_tag = 0;
thread_local int32_t g_qp_depth = 0;
int32_t g_blas_own = -1;

// One parallel-for: indices are handed out from `next`; `done` counts finished indices. Every
// member takes indices from `next` while its caller watches `done` and `users`, so the two live on
// cache lines of their own, apart from the fields each task reads.
struct Job {
    qwen_parallel_fn task;
    void* context;
    uint64_t count;
    int32_t tag;
    alignas(64) std::atomic<uint64_t> next{0};
    alignas(64) std::atomic<uint64_t> done{0};
    std::atomic<int> users{0};  // workers holding a pointer to this job
};

void runItem(Job* job, uint64_t i) {
    qwen_ftz_on();
    g_qwen_tls_tag = job->tag;
    ++g_qp_depth;
    job->task(i, job->count, job->context);
    --g_qp_depth;
}

// Takes indices of the job until none is left; returns how many this thread ran.
uint64_t drain(Job* job) {
    uint64_t ran = 0;
    for (;;) {
        uint64_t i = job->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job->count) break;
        runItem(job, i);
        ++ran;
    }
    return ran;
}

class Pool;
// The team the calling thread dispatches on, when not the shared pool: set on a thread given a team
// of its own, and on every worker of a pool, so a dispatch nested in a task stays on its team.
thread_local Pool* g_own_team = nullptr;

class Pool {
public:
    void resize(int workers) {
        if (workers < 0) workers = 0;
        std::lock_guard<std::mutex> resizeGuard(resizeMutex_);
        if ((int)threads_.size() == workers) return;
        stopAll();
        stop_ = false;
        if (workers > kMaxWatched) workers = kMaxWatched;
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { workerLoop(i); });
        // Counted as soon as they exist: a job queued before a worker gets going waits for it in
        // the queue while the caller drains it.
        workerCount_.store(workers);
    }
    void stop() {
        std::lock_guard<std::mutex> resizeGuard(resizeMutex_);
        stopAll();
    }
    int workers() {
        std::lock_guard<std::mutex> resizeGuard(resizeMutex_);
        return (int)threads_.size();
    }
    bool hasWorkers() const { return workerCount_.load(std::memory_order_relaxed) > 0; }

    // `timed`: the dispatch is being timed (cost-map level 2); the hand-over to the workers and
    // the wait for the last of them are then timed as its two child regions.
    void run(Job* job, bool timed) {
        if (timed) qwen_region_begin_(QWEN_RGN_RUNTIME_POOL_SUBMIT_WAIT);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(job);
            queued_.store((int)queue_.size(), std::memory_order_relaxed);
            hot_.store(job, std::memory_order_seq_cst);
            posted_.fetch_add(1, std::memory_order_release);
        }
        cv_.notify_all();
        if (timed) qwen_region_end_(QWEN_RGN_RUNTIME_POOL_SUBMIT_WAIT);
        uint64_t ran = drain(job);
        job->done.fetch_add(ran, std::memory_order_acq_rel);
        {
            // Nobody can take further indices of this job now; leave the queue.
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (*it == job) {
                    queue_.erase(it);
                    break;
                }
            }
            queued_.store((int)queue_.size(), std::memory_order_relaxed);
            // The newest job still queued (another caller's) becomes the one taken without the
            // lock, and idle workers are told to look at it.
            if (hot_.load(std::memory_order_relaxed) == job) {
                hot_.store(queue_.empty() ? nullptr : queue_.back(), std::memory_order_seq_cst);
                if (!queue_.empty()) posted_.fetch_add(1, std::memory_order_release);
            }
        }
        // A worker that found the job without the lock may be about to count itself in.
        const int watched = workerCount_.load(std::memory_order_relaxed);
        for (int i = 0; i < watched; ++i)
            while (watching_[i].job.load(std::memory_order_seq_cst) == job) _mm_pause();
        // Wait for workers that hold the job; they are running, never blocked on us.
        if (timed) qwen_region_begin_(QWEN_RGN_RUNTIME_POOL_WAIT_COMPLETION);
        unsigned spins = 0;
        while (job->users.load(std::memory_order_acquire) != 0 ||
               job->done.load(std::memory_order_acquire) < job->count) {
            if (++spins < 4096) {
                _mm_pause();
            } else {
                std::this_thread::yield();
            }
        }
        if (timed) qwen_region_end_(QWEN_RGN_RUNTIME_POOL_WAIT_COMPLETION);
    }

private:
    void stopAll() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        workerCount_.store(0);
    }

    Job* takeJob() {
        // Caller holds mutex_.
        for (Job* job : queue_) {
            if (job->next.load(std::memory_order_relaxed) < job->count) return job;
        }
        return nullptr;
    }

    // The job posted last, taken without the lock: the worker names it in its watch slot, checks
    // that it is still the posted one (its caller withdraws it before waiting for the watchers,
    // so a job seen here is still alive) and counts itself in before clearing the slot.
    Job* takeHot(int index) {
        Job* job = hot_.load(std::memory_order_seq_cst);
        if (job == nullptr) return nullptr;
        watching_[index].job.store(job, std::memory_order_seq_cst);
        Job* taken = nullptr;
        if (hot_.load(std::memory_order_seq_cst) == job && job->next.load(std::memory_order_relaxed) < job->count) {
            job->users.fetch_add(1, std::memory_order_relaxed);
            taken = job;
        }
        watching_[index].job.store(nullptr, std::memory_order_release);
        return taken;
    }

    // A worker spins while nothing new is posted, so that the kernels of one step, which come in
    // quick succession, find it awake. The job posted last is taken without the lock; older ones
    // still queued are taken under it. (Under the lock alone the workers queued on it one after
    // another, often through futex sleeps, and arrived late.) Only after a long quiet spell does
    // it sleep on the condition variable. (Spinning on the queue's length instead sent every
    // worker to sleep after each job, since the job stays queued until its caller finishes, and
    // the next job then waited for the wake-ups.)
    void workerLoop(int index) {
        qwen_ftz_on();
        g_own_team = this;
        uint64_t seen = posted_.load(std::memory_order_acquire);
        for (;;) {
            Job* job = nullptr;
            for (int spins = 0; !stop_.load(std::memory_order_relaxed);) {
                if (posted_.load(std::memory_order_acquire) != seen) {
                    seen = posted_.load(std::memory_order_acquire);
                    job = takeHot(index);
                    // Older jobs of other callers are taken under the lock; with only the posted
                    // one queued there is nothing the lock could add.
                    if (job == nullptr && queued_.load(std::memory_order_relaxed) > 1) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        job = takeJob();
                        // Count this worker in before leaving the lock so the job outlives its use.
                        if (job != nullptr) job->users.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                if (job != nullptr || ++spins > kSpinBeforeSleep) break;
                // Past the first stretch, give the core away now and then: on a crowded machine
                // a member still running its task may be waiting for this core.
                if (spins > 256 && spins % 64 == 0) std::this_thread::yield();
                else _mm_pause();
            }
            if (job == nullptr) {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || (job = takeJob()) != nullptr; });
                if (stop_ && job == nullptr) return;
                job->users.fetch_add(1, std::memory_order_relaxed);
                seen = posted_.load(std::memory_order_relaxed);
            }
            uint64_t ran = drain(job);
            job->done.fetch_add(ran, std::memory_order_acq_rel);
            job->users.fetch_sub(1, std::memory_order_release);
        }
    }

    static constexpr int kSpinBeforeSleep = 20000;
    static constexpr int kMaxWatched = 256;  // workers at most
    std::atomic<Job*> hot_{nullptr};
    std::atomic<int> queued_{0};  // jobs in queue_
    // A watch slot per worker, each on a cache line of its own: the workers write theirs at every
    // job while callers read them all.
    struct alignas(64) Watch {
        std::atomic<Job*> job{nullptr};
    };
    Watch watching_[kMaxWatched];
    std::mutex resizeMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job*> queue_;
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> posted_{0};  // jobs ever queued
    std::atomic<int> workerCount_{0};
    std::atomic<bool> stop_{false};
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: workers may outlive static destructors
    return *p;
}

// Teams of their own for threads that ask (the speech decoder's beside the generating thread), so
// their dispatches never take the shared pool's workers. A released team is kept, idle, for the next
// thread that asks; teams are never destroyed, like the shared pool.
thread_local Pool* g_team_owned = nullptr;  // the team this thread asked for
std::mutex g_spare_teams_mutex;
std::vector<Pool*> g_spare_teams;

Pool& poolHere() { return g_own_team != nullptr ? *g_own_team : pool(); }

bool startsWithOne(const char* value) { return value != nullptr && value[0] == '1'; }

}  // namespace

extern "C" {

void qwen_ftz_on(void) {
    unsigned csr = _mm_getcsr();
    if ((csr & 0x8000u) == 0) _mm_setcsr(csr | 0x8000u);
}

int qwen_ftz_is_on(void) { return (_mm_getcsr() & 0x8000u) != 0; }

void qwen_set_threads(int count) {
    if (count <= 1) count = 1;
    g_qwen_threads = count;
    g_qwen_threads_hard = count;
    qwen_ftz_on();
    qwen_threadpool_start(count);
}

int qwen_get_threads(void) { return g_qwen_threads; }

void qwen_set_threads_soft(int count) {
    if (g_qwen_threads_hard <= 0) g_qwen_threads_hard = g_qwen_threads < 1 ? 1 : g_qwen_threads;
    int next = (count >= 1 && count < g_qwen_threads_hard) ? count : g_qwen_threads_hard;
    if (next != g_qwen_threads) g_qwen_threads = next;
}

int qwen_get_threads_hard(void) { return g_qwen_threads_hard > 0 ? g_qwen_threads_hard : g_qwen_threads; }

// The processors this thread may run on: an affinity mask (taskset, a container's cpuset) can
// leave fewer than the machine has, and threads sized by the machine's count then share cores,
// their spinning workers taking turns with the ones doing the work.
int qwen_get_num_cpus(void) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        int n = CPU_COUNT(&allowed);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : (int)n;
}

void qwen_init_threads(void) {
    int n = qwen_get_num_cpus();
    if (n > 4) n = 4;
    qwen_set_threads(n);
}

void qwen_parallel(uint64_t count, qwen_parallel_fn task, void* context) {
    if (count == 0) return;
    if (count == 1) {
        // One index runs inline: no hand-off, tag and flush-to-zero left as they are.
        ++g_qp_depth;
        task(0, 1, context);
        --g_qp_depth;
        return;
    }
    Job job;
    job.task = task;
    job.context = context;
    job.count = count;
    job.tag = g_qwen_tls_tag;
    const int level = qwen_costmap_level_v;
    if (level != 0) {
        qwen_region_tick_at_(QWEN_RGN_RUNTIME_POOL_DISPATCH, 1);
        if (level >= 2) qwen_region_begin_(QWEN_RGN_RUNTIME_POOL_DISPATCH);
    }
    Pool& team = poolHere();
    if (!team.hasWorkers()) {
        drain(&job);  // no workers: the caller is the whole team
    } else {
        team.run(&job, level >= 2);
    }
    if (level >= 2) qwen_region_end_(QWEN_RGN_RUNTIME_POOL_DISPATCH);
}

int qwen_parallel_active(void) { return g_qp_depth > 0 ? 1 : 0; }
int qwen_tls_tag_get(void) { return g_qwen_tls_tag; }
void qwen_tls_tag_set(int tag) { g_qwen_tls_tag = tag; }

void qwen_barrier_init(qwen_barrier* barrier, int team) {
    barrier->arrived = 0;
    barrier->generation = 0;
    barrier->team = team;
}

void qwen_barrier_wait(qwen_barrier* barrier) {
    int32_t g = __atomic_load_n(&barrier->generation, __ATOMIC_ACQUIRE);
    int32_t now = __atomic_add_fetch(&barrier->arrived, 1, __ATOMIC_ACQ_REL);
    if (now == barrier->team) {
        __atomic_store_n(&barrier->arrived, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&barrier->generation, g + 1, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&barrier->generation, __ATOMIC_ACQUIRE) == g) _mm_pause();
}

double qwen_parallel_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec * 1e-6;
}

int qwen_blas_own_get(void) {
    if (g_blas_own == -1) g_blas_own = startsWithOne(getenv("QWEN_BLAS_OWN")) ? 1 : 0;
    return g_blas_own;
}

void qwen_blas_own(int flag) {
    if (getenv("QWEN_BLAS_OWN") != nullptr) return;
    g_blas_own = flag != 0 ? 1 : 0;
}

void qwen_threadpool_start(int count) { pool().resize(count > 1 ? count - 1 : 0); }
void qwen_threadpool_stop(void) { pool().stop(); }
void qwen_threadpool_after_fork(void) {}
int qwen_pool_workers(void) { return pool().workers(); }

void qwen_parallel_own_team(int workers) {
    if (g_qp_depth > 0) return;  // inside a task: the dispatches stay on the task's team
    if (g_team_owned != nullptr) {
        std::lock_guard<std::mutex> guard(g_spare_teams_mutex);
        g_spare_teams.push_back(g_team_owned);
        g_team_owned = nullptr;
        g_own_team = nullptr;
    }
    if (workers <= 0) return;
    Pool* team = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_spare_teams_mutex);
        if (!g_spare_teams.empty()) {
            team = g_spare_teams.back();
            g_spare_teams.pop_back();
        }
    }
    if (team == nullptr) team = new Pool();
    team->resize(workers);
    g_team_owned = team;
    g_own_team = team;
}

int qwen_parallel_own_team_workers(void) { return g_team_owned != nullptr ? g_team_owned->workers() : 0; }
int qwen_pool_width(void) { return 0; }
int qwen_pool_nested_dispatch_ok(void) { return 1; }
int qwen_pool_concurrent_submit_ok(void) { return 1; }
int qwen_pool_priority_ok(void) { return 0; }
void qwen_parallel_set_low_until(double) {}
void qwen_pool_set_width(int) {}
void qwen_pool_stats_report(void) {}
int qwen_pool_spin_value(void) { return -1; }
int qwen_pool_narrow_value(void) { return -1; }
void qwen_parallel_meter(int) {}
void qwen_parallel_meter_read(uint64_t* chunks, double* busy_ms, uint64_t* dispatches) {
    if (chunks) *chunks = 0;
    if (busy_ms) *busy_ms = 0;
    if (dispatches) *dispatches = 0;
}

const char* qwen_pool_flag_inert(const char* name) {
    if (name == nullptr) return nullptr;
    if (strcmp(name, "QWEN_POOL_SPIN") == 0 || strcmp(name, "QWEN_POOL_HI_WINDOW_US") == 0)
        return "GCD dispatch has no spin loop to tune";
    if (strcmp(name, "QWEN_PREFILL_LOW_MS") == 0) return "GCD dispatch exposes no submit priority";
    return nullptr;
}

int qwen_parallel_team(void) { return 0; }
int qwen_lane_split_prepare(void) { return 0; }
int qwen_lane_team_start(void) { return 0; }
int qwen_lane_elastic(void) { return 0; }
void qwen_lane_team_stop(void) {}
void qwen_lane_thread_join(void) {}
void qwen_lane_unit_active(int) {}
void qwen_lane_masks(const char** lanes, const char** units) {
    if (lanes) *lanes = "";
    if (units) *units = "";
}

int qwen_blas_set_threads(int count) { return count; }
int qwen_blas_own_effective(void) { return 0; }
int qwen_blas_env_overridden(void) { return 0; }
int qwen_blas_threads_now(void) { return -1; }

}  // extern "C"
