// Decoder worker teams and the execution budget line.
#include "tts-service/kernels/qwen_decoder_pool.h"

#include "tts-service/kernels/qwen_kernels.h"

#include <stdint.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// This latch and g_sd_threads_env use relaxed atomics because each is a self-contained integer
// that publishes no other data. Threads that race on the first environment read compute the same
// answer.
int32_t g_sd_pool_mode = -1;      // -1 undecided, 0 private, 1 engine
int32_t g_sd_threads_env = -1;    // -1 not read, else the parsed "QWEN_SD_THREADS" (0 when unset)
int32_t g_budget_reported = 0;    // process id that printed the budget line

// Later changes to the environment go unseen until qwen_sd_pool_reset_latches. "4abc" gives 4,
// while "-3" and an unset variable give 0, which qwen_sd_team_size takes as no override.
int sdThreadsEnv() {
    int32_t v = __atomic_load_n(&g_sd_threads_env, __ATOMIC_RELAXED);
    if (v >= 0) return v;
    const char* s = getenv("QWEN_SD_THREADS");
    long n = 0;
    if (s != nullptr) {
        // Leading decimal digits (an optional sign first); anything unparsable is 0.
        n = strtol(s, nullptr, 10);
        // A negative value in the cache means "not read", so storing one would make every call
        // parse the text again.
        if (n < 0) n = 0;
        if (n > INT32_MAX) n = INT32_MAX;  // the cache is 32-bit; a larger count must not wrap negative
    }
    __atomic_store_n(&g_sd_threads_env, (int32_t)n, __ATOMIC_RELAXED);
    return (int)n;
}

// The private team: used only where the parallel runtime cannot nest dispatches.
struct PrivateTeam {
    // Guards started, workers, running, generation, fn and arg.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    pthread_cond_t done = PTHREAD_COND_INITIALIZER;
    int started = 0;
    int workers = 0;
    // Workers that have not yet finished the current job; the caller's own share is not counted.
    int running = 0;
    // Job number. Workers test it only for inequality, so wrapping past the 32-bit range does no
    // harm.
    uint32_t generation = 0;
    uint32_t naming = 0;
    sd_pool_fn fn = nullptr;
    void* arg = nullptr;
    // Eight slots match the cap of 9 members in sd_pool_run_private, since the caller is the
    // ninth.
    pthread_t threads[8];
};

PrivateTeam g_team;

void* sdp_worker_main(void*) {
    uint32_t m = __atomic_fetch_add(&g_team.naming, 1, __ATOMIC_RELAXED);
    char name[16];
    snprintf(name, sizeof(name), "%.9s-%d", "sd-pool", (int)m);
    pthread_setname_np(pthread_self(), name);
    qwen_ftz_on();
    // Starting at 0 lets a thread that first runs after the job was posted still see generation 1
    // as new and serve it.
    uint32_t served = 0;
    for (;;) {
        pthread_mutex_lock(&g_team.mutex);
        while (g_team.generation == served) pthread_cond_wait(&g_team.work, &g_team.mutex);
        // The job is copied under the lock and run outside it, so members work at the same time.
        sd_pool_fn fn = g_team.fn;
        void* arg = g_team.arg;
        uint32_t taken = g_team.generation;
        pthread_mutex_unlock(&g_team.mutex);
        fn(arg);
        pthread_mutex_lock(&g_team.mutex);
        // The last worker to finish wakes the caller, the one thread waiting on done.
        if (--g_team.running == 0) pthread_cond_signal(&g_team.done);
        pthread_mutex_unlock(&g_team.mutex);
        served = taken;
    }
    return nullptr;
}

const char* modeName(int mode) { return mode == 1 ? "engine" : "private"; }

}  // namespace

extern "C" {

int qwen_lane_thread_here(void) { return 0; }
int qwen_lane_team_size(void) { return 0; }

// Matching is exact and case-sensitive, so "Engine" is rejected. Callers that only validate pass a
// null mode.
int qwen_sd_pool_parse(const char* text, int32_t* mode) {
    if (text == nullptr) return -1;
    int32_t m;
    if (strcmp(text, "engine") == 0 || strcmp(text, "qwen") == 0 || strcmp(text, "1") == 0 ||
        strcmp(text, "q") == 0) {
        m = 1;
    } else if (strcmp(text, "private") == 0 || strcmp(text, "0") == 0) {
        m = 0;
    } else {
        return -1;
    }
    if (mode != nullptr) *mode = m;
    return 0;
}

void qwen_sd_pool_fatal(const char* text) {
    fprintf(stderr,
            "vevo-zov: FATAL \u2014 QWEN_SD_POOL=%s is invalid; expected engine or private (legacy aliases: qwen, q, "
            "1, 0)\n",
            (text == nullptr || text[0] == 0) ? "<empty>" : text);
    fflush(stderr);
    // The C library's exit, so the exit handlers still close the code dump and write the activation and
    // sparsity reports of the run that is ending.
    exit(2);
}

void qwen_sd_pool_validate(void) {
    const char* v = getenv("QWEN_SD_POOL");
    if (v != nullptr && qwen_sd_pool_parse(v, nullptr) != 0) qwen_sd_pool_fatal(v);
}

int qwen_sd_pool_mode(void) {
    int32_t m = __atomic_load_n(&g_sd_pool_mode, __ATOMIC_RELAXED);
    if (m >= 0) return m;
    const char* v = getenv("QWEN_SD_POOL");
    m = 0;
    if (v != nullptr && qwen_sd_pool_parse(v, &m) != 0) qwen_sd_pool_fatal(v);
    __atomic_store_n(&g_sd_pool_mode, m, __ATOMIC_RELAXED);
    return m;
}

// Replaces a mode that is already latched. With the variable set nothing is latched here;
// qwen_sd_pool_mode does that on its next first use.
int qwen_sd_pool_default(int flag) {
    const char* v = getenv("QWEN_SD_POOL");
    if (v != nullptr) {
        if (qwen_sd_pool_parse(v, nullptr) != 0) qwen_sd_pool_fatal(v);
        return 0;
    }
    __atomic_store_n(&g_sd_pool_mode, flag != 0 ? 1 : 0, __ATOMIC_RELAXED);
    return 0;
}

int qwen_sd_team_size(void) {
    int n = sdThreadsEnv();
    if (n < 1) n = qwen_get_threads();
    return n < 1 ? 1 : n;
}

void sd_gcd_task(uint64_t, uint64_t, void* context) {
    sd_gcd_context* c = (sd_gcd_context*)context;
    c->worker(c->argument);
}

// The caller works as one member beside the workers. Calls must not overlap, because the lock is
// released while the job runs and a second call would overwrite fn, arg and running.
void sd_pool_run_private(sd_pool_fn worker, void* argument, int members) {
    pthread_mutex_lock(&g_team.mutex);
    if (!g_team.started) {
        // The first call fixes the team for good: members = 4 creates 3 workers, and a later call
        // with 8 still runs on those 3.
        int want = members < 2 ? 2 : members;
        if (want > 9) want = 9;
        for (int i = 0; i < want - 1; ++i) {
            // A failed create leaves its slot for the next attempt. Only real threads are counted,
            // so the final wait cannot hang on a missing worker; with none, the caller does the
            // job alone.
            if (pthread_create(&g_team.threads[g_team.workers], nullptr, sdp_worker_main, nullptr) == 0)
                ++g_team.workers;
        }
        g_team.started = 1;
    }
    g_team.fn = worker;
    g_team.arg = argument;
    // Set before the lock is released, so no worker can decrement a stale count.
    g_team.running = g_team.workers;
    ++g_team.generation;
    pthread_cond_broadcast(&g_team.work);
    pthread_mutex_unlock(&g_team.mutex);
    worker(argument);
    // The argument may live on the caller's stack, so it must not return before the last worker is
    // done. This wait also ensures that no worker misses a generation.
    pthread_mutex_lock(&g_team.mutex);
    while (g_team.running > 0) pthread_cond_wait(&g_team.done, &g_team.mutex);
    pthread_mutex_unlock(&g_team.mutex);
}

int sd_pool_private_workers(void) {
    pthread_mutex_lock(&g_team.mutex);
    int n = g_team.workers;
    pthread_mutex_unlock(&g_team.mutex);
    return n;
}

void sd_pool_run(sd_pool_fn worker, void* argument) {
    if (qwen_lane_thread_here()) {
        int lanes = qwen_lane_team_size();
        if (lanes > 1 && !qwen_parallel_active()) {
            sd_gcd_context c{worker, argument};
            qwen_parallel((uint64_t)lanes, sd_gcd_task, &c);
        } else {
            worker(argument);
        }
        return;
    }
    int n = qwen_sd_team_size();
    if (n <= 1) {
        worker(argument);
        return;
    }
    // Resolved before the nesting test, so an invalid setting is fatal even for a nested call,
    // though not for a team of one, which has already returned.
    int mode = qwen_sd_pool_mode();
    if (qwen_parallel_active()) {
        worker(argument);  // a team never nests inside another parallel region
        return;
    }
    // Mode 0 alone does not select the private team; the runtime must also be unable to nest
    // dispatches.
    if (mode == 1 || qwen_pool_nested_dispatch_ok()) {
        sd_gcd_context c{worker, argument};
        qwen_parallel((uint64_t)n, sd_gcd_task, &c);
        return;
    }
    sd_pool_run_private(worker, argument, n);
}

void qwen_sd_pool_run(sd_pool_fn worker, void* argument) { sd_pool_run(worker, argument); }

void qwen_exec_budget_engine_owned(const char* name) {
    const char* raw = getenv("QWEN_SD_POOL");
    if (raw != nullptr && qwen_sd_pool_parse(raw, nullptr) != 0) qwen_sd_pool_fatal(raw);
    // With one engine thread the mode stays as it was and no line is printed, but an invalid
    // setting has already ended the process.
    if (qwen_get_threads() < 2) return;
    // Overrides an earlier qwen_sd_pool_default(0) on every call, unless the environment names a
    // mode.
    if (raw == nullptr) __atomic_store_n(&g_sd_pool_mode, 1, __ATOMIC_RELAXED);
    if (getenv("QWEN_BLAS_OWN") == nullptr) qwen_blas_own(1);
    // Storing the process id rather than a flag lets a forked child, which inherits the marker,
    // print its own line.
    int32_t pid = (int32_t)getpid();
    if (__atomic_load_n(&g_budget_reported, __ATOMIC_RELAXED) == pid) return;
    __atomic_store_n(&g_budget_reported, pid, __ATOMIC_RELAXED);
    int mode = qwen_sd_pool_mode();
    // The serial OpenBLAS build has no thread count of its own to hand over, hence -1.
    fprintf(stderr,
            "[%s] execution budget: decoder pool requested=%s resolved=%s \u00b7 blas=%s \u00b7 openblas threads now "
            "%d\n",
            name != nullptr ? name : "engine", raw != nullptr ? raw : "unset", modeName(mode),
            qwen_blas_own_get() == 1 ? "claimed but no thread control" : "own team", -1);
}

// The private team is not reset: its threads and size survive, so a new thread count cannot resize
// it.
void qwen_sd_pool_reset_latches(void) {
    __atomic_store_n(&g_sd_pool_mode, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&g_sd_threads_env, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&g_budget_reported, 0, __ATOMIC_RELAXED);
}

}  // extern "C"
