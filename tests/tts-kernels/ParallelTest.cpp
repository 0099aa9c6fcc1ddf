#include "KernelTestSupport.hpp"

#include "tests/support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace tessaril::tts_kernels_test;

namespace {

struct Record {
    std::atomic<int> calls{0};
    std::atomic<int> hits[64];
    std::atomic<int> activeSeen{0};
    std::atomic<int> tagMismatch{0};
    std::atomic<int> ftzOff{0};
    int expectedTag = 0;
    std::set<std::thread::id> threads;
    std::mutex mutex;
    Record() {
        for (auto& h : hits) h = 0;
    }
};

void recordTask(uint64_t i, uint64_t n, void* ctx) {
    auto* r = static_cast<Record*>(ctx);
    r->calls++;
    r->hits[i]++;
    if (qwen_parallel_active()) r->activeSeen++;
    if (qwen_tls_tag_get() != r->expectedTag) r->tagMismatch++;
    if (!qwen_ftz_is_on() && n > 1) r->ftzOff++;
    // A little work so that several members take part.
    volatile double s = 0;
    for (int k = 0; k < 20000; ++k) s = s + k;
    std::lock_guard<std::mutex> g(r->mutex);
    r->threads.insert(std::this_thread::get_id());
}

}  // namespace

TEST(TtsKernelsParallel, CountsZeroOneAndManyRunEveryIndexOnce) {
    KernelStateGuard guard;
    Record none;
    qwen_parallel(0, recordTask, &none);
    EXPECT_EQ(none.calls.load(), 0);

    qwen_set_threads(4);
    EXPECT_EQ(qwen_pool_workers(), 3);
    Record one;
    qwen_parallel(1, recordTask, &one);
    EXPECT_EQ(one.calls.load(), 1);
    EXPECT_EQ(one.hits[0].load(), 1);
    EXPECT_EQ(one.activeSeen.load(), 1);
    EXPECT_EQ(one.threads.count(std::this_thread::get_id()), 1u);
    EXPECT_EQ(qwen_parallel_active(), 0);

    qwen_tls_tag_set(2);
    for (uint64_t n : {4u, 17u, 64u}) {
        Record many;
        many.expectedTag = 2;
        qwen_parallel(n, recordTask, &many);
        EXPECT_EQ(many.calls.load(), (int)n);
        for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(many.hits[i].load(), 1) << i;
        EXPECT_EQ(many.activeSeen.load(), (int)n);
        EXPECT_EQ(many.tagMismatch.load(), 0);
        EXPECT_EQ(many.ftzOff.load(), 0);
        EXPECT_LE(many.threads.size(), 4u);
    }
    qwen_tls_tag_set(0);
    EXPECT_EQ(qwen_parallel_active(), 0);
}

namespace {
struct Nested {
    std::atomic<int> inner{0};
};
void innerTask(uint64_t, uint64_t, void* ctx) { static_cast<Nested*>(ctx)->inner++; }
void outerTask(uint64_t, uint64_t, void* ctx) { qwen_parallel(8, innerTask, ctx); }
}  // namespace

TEST(TtsKernelsParallel, NestedAndConcurrentCallsComplete) {
    KernelStateGuard guard;
    qwen_set_threads(4);
    Nested nested;
    qwen_parallel(6, outerTask, &nested);
    EXPECT_EQ(nested.inner.load(), 48);

    // Two callers at once (the generation worker and a decoder thread) each wait only for their own.
    Nested a, b;
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) qwen_parallel(5, innerTask, &a);
    });
    for (int i = 0; i < 200; ++i) qwen_parallel(7, innerTask, &b);
    other.join();
    EXPECT_EQ(a.inner.load(), 1000);
    EXPECT_EQ(b.inner.load(), 1400);
}

namespace {
void countTask(uint64_t, uint64_t, void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }
}  // namespace

// Workers pick up posted jobs without the pool's lock. Jobs live on their callers' stacks, so a
// worker that reached a job after its caller returned would change a count read already or the
// next job in the same place: three callers post thousands of short jobs whose every count must
// be exact, and each context is spoiled as soon as its call returns.
TEST(TtsKernelsParallel, ShortJobsFromSeveralCallersEachRunExactlyTheirOwnIndices) {
    KernelStateGuard guard;
    qwen_set_threads(6);
    std::atomic<int> wrong{0};
    auto caller = [&wrong](int seed) {
        for (int i = 0; i < 3000; ++i) {
            std::atomic<int> count{0};
            const int n = 1 + (i * 7 + seed) % 9;
            qwen_parallel((uint64_t)n, countTask, &count);
            if (count.load() != n) wrong.fetch_add(1);
            count.store(-1000000);
        }
    };
    std::thread a(caller, 1), b(caller, 2);
    caller(3);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TtsKernelsParallel, ThreadSettings) {
    KernelStateGuard guard;
    qwen_set_threads(0);
    EXPECT_EQ(qwen_get_threads(), 1);
    EXPECT_EQ(qwen_pool_workers(), 0);
    qwen_set_threads(-3);
    EXPECT_EQ(qwen_get_threads(), 1);
    EXPECT_TRUE(qwen_ftz_is_on());

    qwen_set_threads(4);
    qwen_set_threads_soft(2);
    EXPECT_EQ(qwen_get_threads(), 2);
    qwen_set_threads_soft(0);
    EXPECT_EQ(qwen_get_threads(), 4);
    qwen_set_threads_soft(9);
    EXPECT_EQ(qwen_get_threads(), 4);
    EXPECT_EQ(qwen_get_threads_hard(), 4);
}

// Under a mask narrower than the machine (taskset, a container's cpuset) the count is the mask's,
// so the decoder's own team is not stacked onto the cores of the generation's workers.
TEST(TtsKernelsParallel, ProcessorCountFollowsTheAffinityMask) {
    cpu_set_t inherited;
    CPU_ZERO(&inherited);
    ASSERT_EQ(sched_getaffinity(0, sizeof inherited, &inherited), 0);
    EXPECT_EQ(qwen_get_num_cpus(), CPU_COUNT(&inherited));
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE && (int)allowed.size() < 3; ++c)
        if (CPU_ISSET(c, &inherited)) allowed.push_back(c);
    for (size_t take = 1; take <= allowed.size(); ++take) {
        SCOPED_TRACE(take);
        int counted = -1;
        // On a thread of its own, so that the test's own mask stays as it was.
        std::thread([&] {
            cpu_set_t narrow;
            CPU_ZERO(&narrow);
            for (size_t i = 0; i < take; ++i) CPU_SET(allowed[i], &narrow);
            if (sched_setaffinity(0, sizeof narrow, &narrow) == 0) counted = qwen_get_num_cpus();
        }).join();
        EXPECT_EQ(counted, (int)take);
    }
}

TEST(TtsKernelsParallel, LargeCountSetsCountWithoutUpperBound) {
    KernelStateGuard guard;
    qwen_set_threads(64);
    EXPECT_EQ(qwen_get_threads(), 64);
    EXPECT_EQ(qwen_pool_workers(), 63);
    Record r;
    qwen_parallel(64, recordTask, &r);
    EXPECT_EQ(r.calls.load(), 64);
}

TEST(TtsKernelsParallel, BarrierReleasesTeamsAndIsReusable) {
    qwen_barrier solo;
    qwen_barrier_init(&solo, 1);
    for (int i = 0; i < 3; ++i) qwen_barrier_wait(&solo);
    EXPECT_EQ(solo.generation, 3);

    qwen_barrier team;
    qwen_barrier_init(&team, 3);
    std::atomic<int> phase[3];
    for (auto& p : phase) p = 0;
    std::atomic<int> early{0};
    auto member = [&](int id) {
        for (int round = 0; round < 50; ++round) {
            phase[id] = round + 1;
            qwen_barrier_wait(&team);
            for (int o = 0; o < 3; ++o)
                if (phase[o].load() < round + 1) early++;
            qwen_barrier_wait(&team);
        }
    };
    std::thread t1(member, 1), t2(member, 2);
    member(0);
    t1.join();
    t2.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(team.generation, 100);
}

TEST(TtsKernelsParallel, BlasOwnershipReadsEnvironmentOnce) {
    tessaril::test::ScopedEnvironment env;
    env.set("QWEN_BLAS_OWN", "1x");
    EXPECT_EQ(qwen_blas_own_get(), 1);
    env.set("QWEN_BLAS_OWN", "yes");
    EXPECT_EQ(qwen_blas_own_get(), 1);  // cached
    qwen_blas_own(0);                   // the environment wins while it is set
    EXPECT_EQ(qwen_blas_own_get(), 1);
}

// Each case runs in a fresh process, where the flag is still unread and no thread count was ever set.
// The exit status is the first reading of the flag times ten plus the reading after the variable
// changed (or after the budget's claim when it is unset).
TEST(TtsKernelsParallelDeathTest, BlasOwnershipIsReadOnceFromAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;  // null: unset
        const char* then;   // the value set before the second reading; null: unset, claim 1 instead
        int status;
    } cases[] = {
        {"1x", "0", 11}, {"1", "yes", 11}, {"yes", "1", 0},
        {"", "1", 0},    {"0", "1", 0},    {nullptr, nullptr, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.value) setenv("QWEN_BLAS_OWN", c.value, 1);
                else unsetenv("QWEN_BLAS_OWN");
                const int first = qwen_blas_own_get();
                if (c.then) setenv("QWEN_BLAS_OWN", c.then, 1);
                else qwen_blas_own(1);
                std::exit(first * 10 + qwen_blas_own_get());
            },
            testing::ExitedWithCode(c.status), "")
            << (c.value ? c.value : "unset");
    }
}

// Before any thread count is set, a soft count records the starting count (1) as the hard limit, so
// a later soft count cannot rise above it. Status: hard limit times ten plus the count.
TEST(TtsKernelsParallelDeathTest, SoftCountBeforeAnySettingRecordsTheStartingCount) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qwen_set_threads_soft(1);
            const int afterOne = qwen_get_threads_hard() * 10 + qwen_get_threads();
            qwen_set_threads_soft(5);
            const int afterFive = qwen_get_threads_hard() * 10 + qwen_get_threads();
            std::exit(afterOne == 11 && afterFive == 11 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TtsKernelsParallel, InertKnobsAnswerAsDocumented) {
    const struct {
        const char* name;
        const char* answer;
    } knobs[] = {
        {"QWEN_POOL_SPIN", "GCD dispatch has no spin loop to tune"},
        {"QWEN_POOL_HI_WINDOW_US", "GCD dispatch has no spin loop to tune"},
        {"QWEN_PREFILL_LOW_MS", "GCD dispatch exposes no submit priority"},
    };
    for (const auto& knob : knobs) EXPECT_STREQ(qwen_pool_flag_inert(knob.name), knob.answer) << knob.name;
    EXPECT_EQ(qwen_pool_flag_inert("QWEN_BLAS_OWN"), nullptr);
    EXPECT_EQ(qwen_pool_flag_inert(nullptr), nullptr);
    uint64_t chunks = 7, dispatches = 7;
    double busy = 7;
    qwen_parallel_meter_read(&chunks, &busy, &dispatches);
    EXPECT_EQ(chunks, 0u);
    EXPECT_EQ(busy, 0.0);
    EXPECT_EQ(qwen_blas_threads_now(), -1);
    // No lanes: every lane query answers none and the masks are empty texts.
    for (int (*query)(void) : {qwen_parallel_team, qwen_lane_split_prepare, qwen_lane_team_start, qwen_lane_elastic,
                               qwen_pool_width})
        EXPECT_EQ(query(), 0);
    const char* lanes = "x";
    const char* units = "x";
    qwen_lane_masks(&lanes, &units);
    EXPECT_STREQ(lanes, "");
    EXPECT_STREQ(units, "");
    qwen_lane_masks(nullptr, nullptr);
    double t0 = qwen_parallel_now_ms();
    EXPECT_GE(qwen_parallel_now_ms(), t0);
}

namespace {
// Members of one dispatch that record their thread and wait for `want` members to be in at once
// (giving up after a bounded number of yields, so a team that never comes fails instead of hanging).
struct Gathering {
    int want = 0;
    std::atomic<int> in{0};
    std::atomic<int> gaveUp{0};
    std::atomic<bool>* release = nullptr;  // when set, members hold on until it is true
    std::mutex mutex;
    std::set<std::thread::id> threads;
};

void gatherTask(uint64_t, uint64_t, void* ctx) {
    auto* g = static_cast<Gathering*>(ctx);
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        g->threads.insert(std::this_thread::get_id());
    }
    g->in.fetch_add(1);
    long spins = 0;
    while (g->in.load() < g->want) {
        if (++spins > 20000000) {
            g->gaveUp.fetch_add(1);
            break;
        }
        std::this_thread::yield();
    }
    if (g->release != nullptr)
        while (!g->release->load()) std::this_thread::yield();
}

void nestedCountTask(uint64_t, uint64_t, void* ctx) {
    auto* count = static_cast<std::atomic<int>*>(ctx);
    qwen_parallel(3, countTask, count);
}
}  // namespace

// A thread given a team of its own (the speech decoder beside the generation) dispatches there while
// every shared worker is held by another caller's job: its members are its own workers, none of the
// shared ones, and a dispatch nested in its tasks completes there too. Released, the team waits idle
// and the next thread that asks gets it resized.
TEST(TtsKernelsParallel, OwnTeamRunsItsCallersDispatchesApartFromTheSharedWorkers) {
    KernelStateGuard guard;
    qwen_set_threads(4);
    std::atomic<bool> release{false};
    Gathering shared;
    shared.want = 4;  // the holding caller and the three shared workers
    shared.release = &release;
    std::thread holder([&] { qwen_parallel(4, gatherTask, &shared); });
    while (shared.in.load() < 4) std::this_thread::yield();

    Gathering own;
    own.want = 3;
    int workersSeen = -1, workersAfter = -1;
    std::atomic<int> nested{0};
    std::thread asker([&] {
        qwen_parallel_own_team(2);
        workersSeen = qwen_parallel_own_team_workers();
        qwen_parallel(3, gatherTask, &own);
        qwen_parallel(4, nestedCountTask, &nested);
        qwen_parallel_own_team(0);
        workersAfter = qwen_parallel_own_team_workers();
    });
    asker.join();
    release.store(true);
    holder.join();

    EXPECT_EQ(workersSeen, 2);
    EXPECT_EQ(workersAfter, 0);
    EXPECT_EQ(own.gaveUp.load(), 0);
    EXPECT_EQ(own.threads.size(), 3u);
    for (const std::thread::id& id : own.threads) EXPECT_EQ(shared.threads.count(id), 0u);
    EXPECT_EQ(nested.load(), 12);
    EXPECT_EQ(shared.gaveUp.load(), 0);
    EXPECT_EQ(qwen_parallel_own_team_workers(), 0);  // the test's own thread never asked

    Gathering reused;
    reused.want = 2;
    int reusedWorkers = -1;
    std::thread next([&] {
        qwen_parallel_own_team(1);
        reusedWorkers = qwen_parallel_own_team_workers();
        qwen_parallel(2, gatherTask, &reused);
        qwen_parallel_own_team(0);
    });
    next.join();
    EXPECT_EQ(reusedWorkers, 1);
    EXPECT_EQ(reused.gaveUp.load(), 0);
    EXPECT_EQ(reused.threads.size(), 2u);
}
