// Decoder worker teams: member counts, the "QWEN_SD_POOL" setting, nesting, the private team and
// the execution budget line.
#include "tts-service/kernels/qwen_decoder_pool.h"
#include "tts-service/kernels/qwen_kernels.h"

#include "tests/support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using tessaril::test::ScopedEnvironment;

namespace {

// Puts the pool in a known state around a test. The variables are unset before the latches are
// reset, so the first mode question afterwards decides from an empty setting. Values a test needs
// must be set after the Guard is built and before the first pool call. The destructor body runs
// while env still exists, and takes the engine back to one thread.
struct Guard {
    ScopedEnvironment env;
    Guard() {
        env.unset("QWEN_SD_POOL");
        env.unset("QWEN_SD_THREADS");
        env.unset("QWEN_BLAS_OWN");
        qwen_sd_pool_reset_latches();
    }
    ~Guard() {
        qwen_set_threads(1);
        qwen_sd_pool_reset_latches();
    }
};

// Shared by the members of one run. The mutex covers both sets, while runs is atomic and needs no
// lock. The tests read the sets without locking, which relies on the pool call returning only
// after every member has finished.
struct Count {
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<std::string> names;
};

// Each call adds one to runs, but the sets collapse repeats: a thread that runs the job twice
// gives runs 2 and one entry in threads.
void countWorker(void* arg) {
    Count* c = static_cast<Count*>(arg);
    c->runs.fetch_add(1);
    // Linux limits a thread name to 16 bytes including the terminator, so this buffer holds any
    // name.
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->threads.insert(std::this_thread::get_id());
    c->names.insert(name);
}

}  // namespace

TEST(DecoderPool, ParsesTheModeWords) {
    const struct {
        const char* text;
        int result;
        int mode;
    } cases[] = {{"engine", 0, 1}, {"qwen", 0, 1}, {"1", 0, 1}, {"q", 0, 1},    {"private", 0, 0},
                 {"0", 0, 0},      {"", -1, 7},    {"Engine", -1, 7}, {"10", -1, 7}, {"engine ", -1, 7}};
    for (const auto& c : cases) {
        // 7 is no valid mode, so finding it afterwards proves that a rejected text leaves the
        // output untouched. Matching is exact: a capital, a trailing space or the extra digit in
        // "10" is enough to fail.
        int32_t mode = 7;
        EXPECT_EQ(qwen_sd_pool_parse(c.text, &mode), c.result) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
        EXPECT_EQ(qwen_sd_pool_parse(c.text, nullptr), c.result) << c.text;
    }
}

// In the "threadsafe" style the child runs the test again from its start, so the Guard and the
// variable are set up there too before the fatal call.
TEST(DecoderPoolDeathTest, InvalidSettingEndsTheProcessWithStatusTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;
        const char* shown;
    } cases[] = {{"", "<empty>"}, {"Engine", "Engine"}, {"10", "10"}};
    for (const auto& c : cases) {
        Guard g;
        g.env.set("QWEN_SD_POOL", c.value);
        // This is a regular expression, hence the escaped parentheses. An empty value is shown as
        // <empty>, since the message would otherwise have nothing after the equals sign.
        const std::string pattern = std::string("FATAL .* QWEN_SD_POOL=") + c.shown +
                                    " is invalid; expected engine or private \\(legacy aliases: qwen, q, 1, 0\\)";
        EXPECT_EXIT(qwen_sd_pool_mode(), testing::ExitedWithCode(2), pattern) << c.value;
        EXPECT_EXIT(qwen_sd_pool_validate(), testing::ExitedWithCode(2), pattern) << c.value;
        EXPECT_EXIT(qwen_exec_budget_engine_owned("cli"), testing::ExitedWithCode(2), pattern) << c.value;
    }
}

// The fatal exit goes through the C library's exit: the handlers registered with it (the code dump, the
// activation and sparsity reports) still run.
TEST(DecoderPoolDeathTest, InvalidSettingRunsTheExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guard g;
    g.env.set("QWEN_SD_POOL", "Engine");
    // The pattern also fixes the order: the message comes first, then the handler's text. Leaving
    // through _exit would skip the handler and fail the match.
    EXPECT_EXIT(
        {
            atexit([] { fputs("exit handlers ran\n", stderr); });
            qwen_sd_pool_mode();
        },
        testing::ExitedWithCode(2), "QWEN_SD_POOL=Engine is invalid.*exit handlers ran");
}

TEST(DecoderPool, ModeIsDecidedOnceFromTheSetting) {
    {
        Guard g;
        EXPECT_EQ(qwen_sd_pool_mode(), 0);  // unset: private until a budget claim
        g.env.set("QWEN_SD_POOL", "engine");
        EXPECT_EQ(qwen_sd_pool_mode(), 0);  // latched
    }
    {
        Guard g;
        g.env.set("QWEN_SD_POOL", "q");
        EXPECT_EQ(qwen_sd_pool_mode(), 1);
    }
    {
        Guard g;
        // The call returns 0 here and also in the next block, where the default loses to the
        // setting. Only reading the mode back tells whether the default was taken.
        EXPECT_EQ(qwen_sd_pool_default(1), 0);
        EXPECT_EQ(qwen_sd_pool_mode(), 1);
    }
    {
        Guard g;
        g.env.set("QWEN_SD_POOL", "private");
        EXPECT_EQ(qwen_sd_pool_default(1), 0);  // the setting wins
        EXPECT_EQ(qwen_sd_pool_mode(), 0);
    }
}

TEST(DecoderPool, MemberCountFollowsThreadsAndSetting) {
    // A positive QWEN_SD_THREADS replaces the engine's count in either direction: 4 becomes 2, and
    // 2 becomes 3. Zero, a negative number or a non-number falls back to the engine's count, and
    // 2000 is not capped.
    const struct {
        int engineThreads;
        const char* sdThreads;  // null: unset
        int runs;
    } cases[] = {{1, nullptr, 1}, {4, nullptr, 4}, {4, "2", 2}, {4, "0", 4}, {4, "-3", 4}, {2, "3", 3}, {4, "x", 4}, {4, "2000", 2000}};
    for (const auto& c : cases) {
        Guard g;
        if (c.sdThreads != nullptr) g.env.set("QWEN_SD_THREADS", c.sdThreads);
        qwen_set_threads(c.engineThreads);
        Count count;
        sd_pool_run(countWorker, &count);
        EXPECT_EQ(count.runs.load(), c.runs) << c.engineThreads << " " << (c.sdThreads ? c.sdThreads : "unset");
        EXPECT_EQ(qwen_sd_team_size(), c.runs);
        if (c.runs == 1) {
            ASSERT_EQ(count.threads.size(), 1u);
            EXPECT_EQ(*count.threads.begin(), std::this_thread::get_id());  // inline on the caller
        }
    }
}

namespace {
struct Nested {
    Count inner;
};
// The task's range is ignored; each task just tries to start a pool run of its own. All tasks add
// to the same Count, possibly at once.
void nestedTask(uint64_t, uint64_t, void* arg) { sd_pool_run(countWorker, &static_cast<Nested*>(arg)->inner); }
}  // namespace

TEST(DecoderPool, NeverNestsInsideAParallelTask) {
    Guard g;
    qwen_set_threads(4);
    Nested n;
    qwen_parallel(3, nestedTask, &n);
    EXPECT_EQ(n.inner.runs.load(), 3);  // one inline run per task, not 4 per task
}

TEST(DecoderPool, PrivateTeamHasNamedWorkersAndWaitsForAll) {
    Guard g;
    Count count;
    // A size of 4 gives three workers, numbered from 0 to 2, and four runs, which fits the caller
    // taking one share itself.
    sd_pool_run_private(countWorker, &count, 4);
    EXPECT_EQ(count.runs.load(), 4);
    EXPECT_EQ(sd_pool_private_workers(), 3);
    EXPECT_TRUE(count.names.count("sd-pool-0"));
    EXPECT_TRUE(count.names.count("sd-pool-2"));
    // The team is created once: a later job reuses the same three workers.
    Count again;
    // The size asked for first stands: the request for 8 still gives 4 runs, so callers cannot
    // rely on the size they pass.
    sd_pool_run_private(countWorker, &again, 8);
    EXPECT_EQ(again.runs.load(), 4);
    EXPECT_EQ(sd_pool_private_workers(), 3);
}

TEST(DecoderPool, BudgetLineOncePerProcessAndNotOnOneThread) {
    {
        Guard g;
        qwen_set_threads(1);
        testing::internal::CaptureStderr();
        qwen_exec_budget_engine_owned("cli");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        Guard g;
        // More than one thread is needed for the line to appear. The whole text is compared, so a
        // second copy from the repeated call would fail. With no setting, the claim itself moves
        // the pool to engine mode, which the last check confirms.
        qwen_set_threads(4);
        testing::internal::CaptureStderr();
        qwen_exec_budget_engine_owned("cli");
        qwen_exec_budget_engine_owned("cli");
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out,
                  "[cli] execution budget: decoder pool requested=unset resolved=engine \u00b7 blas=claimed but no "
                  "thread control \u00b7 openblas threads now -1\n");
        EXPECT_EQ(qwen_sd_pool_mode(), 1);
    }
}

// In a child process: the BLAS-ownership answer is cached for the life of a process.
TEST(DecoderPoolDeathTest, BudgetLineWithOwnBlasTeam) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guard g;
    g.env.set("QWEN_BLAS_OWN", "0");
    g.env.set("QWEN_SD_POOL", "private");
    // A null label is printed as "engine", and an explicit private setting holds against the
    // claim. Since _exit does not flush C streams, stderr is flushed first.
    EXPECT_EXIT(
        {
            qwen_set_threads(2);
            qwen_exec_budget_engine_owned(nullptr);
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "\\[engine\\] execution budget: decoder pool requested=private resolved=private .* blas=own team");
}

TEST(DecoderPool, LaneTeamsDoNotExist) {
    EXPECT_EQ(qwen_lane_thread_here(), 0);
    EXPECT_EQ(qwen_lane_team_size(), 0);
}
