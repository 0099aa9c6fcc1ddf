// The semantic link worker against a real vault's job rows, the real scheduler and a hand-driven clock.
#include <gtest/gtest.h>

#include "index/semantic/SemanticLinkWorker.hpp"
#include "tests/index-semantic/SemanticTestSupport.hpp"
#include "tests/model-scheduler/SchedulerTestSupport.hpp"
#include "tests/vault-index/IndexFixture.hpp"

namespace tessaril::semantic {
namespace {

using models::testing::eventually;

// The worker hands its stop token to the store's run only when the store takes one; without it a pause for
// reading aloud would wait for the whole scoring.
static_assert(requires(VaultStore& store, const SemanticLinkJobClaim& claim, std::stop_token stop) {
    { store.runSemanticLinkJob(claim, stop) } -> std::same_as<bool>;
});

class LinkWorkerTest : public test::IndexFixture {
protected:
    void SetUp() override {
        IndexFixture::SetUp();
        shared = std::shared_ptr<VaultStore>(store.get(), [](VaultStore*) {});
    }
    void TearDown() override {
        worker.reset();
        IndexFixture::TearDown();
    }
    // An item job due now for item `id` (the claim needs an item vector of its current version).
    void addItemJob(const std::string& id) {
        addItem(id, id + ".md");
        std::vector<float> v(384, 0.0f);
        v[0] = 1;
        store->saveEmbeddings({{EmbeddingValue::TargetKind::item, id + "::und", "card-" + id, v, "und", "fp"}}, id, 1);
        write([&](sqlite::Connection& c) {
            VaultStore::requestSemanticLinkRefresh(c, id, 1, value<std::string>("SELECT id FROM embedding_generations WHERE is_active = 1"), now());
        });
    }
    void makeWorker(SemanticLinkWorker::JobRunner run) {
        SemanticLinkWorker::Options options;
        options.clock = &fakeClock;
        options.conditions = &conditions;
        options.runJob = std::move(run);
        worker = std::make_unique<SemanticLinkWorker>(shared, harness.scheduler, [&] { ++linksChanged; }, options);
    }
    std::string jobState(const std::string& id) {
        return value<std::string>("SELECT status FROM semantic_link_jobs WHERE item_id = ?", id);
    }

    platform::FakeClock fakeClock;
    platform::FixedDeviceConditions conditions{8ull << 30};
    test::SchedulerHarness harness;
    std::shared_ptr<VaultStore> shared;
    std::unique_ptr<SemanticLinkWorker> worker;
    std::atomic<int> linksChanged{0};
    std::atomic<int> runs{0};
};

TEST_F(LinkWorkerTest, WaitsForSearchSessionsAndConstrainedMachines) {
    addItemJob("a");
    makeWorker([&](const SemanticLinkJobClaim&, std::stop_token) {
        ++runs;
        return false;
    });
    const auto session = harness.scheduler->beginSearchSession();
    conditions.setThermalState(platform::ThermalState::serious);
    worker->start();
    worker->start();  // one loop only
    ASSERT_TRUE(eventually([&] { return fakeClock.sleepers() == 1; }));
    fakeClock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(eventually([&] { return fakeClock.sleepers() == 1; }));
    EXPECT_EQ(runs, 0);
    harness.scheduler->endSearchSession(session);
    fakeClock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(eventually([&] { return fakeClock.sleepers() == 1; }));
    EXPECT_EQ(runs, 0);  // still hot
    conditions.setThermalState(platform::ThermalState::nominal);
    conditions.setAvailableMemoryBytes(900ull << 20);
    fakeClock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(eventually([&] { return fakeClock.sleepers() == 1; }));
    EXPECT_EQ(runs, 0);
    conditions.setAvailableMemoryBytes(8ull << 30);
    fakeClock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    // A run that reports false closes the job with its message.
    ASSERT_TRUE(eventually([&] { return jobState("a") != "running"; }));
    EXPECT_EQ(value<std::string>("SELECT last_error FROM semantic_link_jobs WHERE item_id = 'a'"), "The vectors changed; waiting to compute the links again.");
    worker->stop();
    EXPECT_FALSE(worker->isRunning());
}

TEST_F(LinkWorkerTest, ReadingAloudDefersTheRunningJobWithoutCountingIt) {
    addItemJob("b");
    std::atomic<bool> entered{false};
    makeWorker([&](const SemanticLinkJobClaim&, std::stop_token stop) -> bool {
        entered = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw platform::CancellationError();
    });
    worker->start();
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    const auto attempts = value<std::int64_t>("SELECT attempt_count FROM semantic_link_jobs WHERE item_id = 'b'");
    harness.scheduler->beginSpeechSession("speech");
    worker->pauseForSpeech();
    ASSERT_TRUE(eventually([&] { return jobState("b") == "retry_wait"; }));
    EXPECT_EQ(value<std::int64_t>("SELECT attempt_count FROM semantic_link_jobs WHERE item_id = 'b'"), attempts - 1);
    // Due again five seconds after the deferral, on the worker's clock.
    EXPECT_EQ(value<std::int64_t>("SELECT next_attempt_at FROM semantic_link_jobs WHERE item_id = 'b'"),
              platform::roundedEpochMilliseconds(fakeClock.now()) + 5'000);
    // While the read-aloud session stays open the worker claims nothing.
    ASSERT_TRUE(eventually([&] { return fakeClock.sleepers() == 1; }));
    worker->stop();
}

// A run that reports false outside a pause is closed with the message in the interface language.
TEST_F(LinkWorkerTest, AStaleRunIsClosedInTheInterfaceLanguage) {
    addItemJob("t");
    setLanguage("zh-Hant-TW");
    makeWorker([&](const SemanticLinkJobClaim&, std::stop_token) { return false; });
    worker->start();
    ASSERT_TRUE(eventually([&] { return jobState("t") != "running" && jobState("t") != "pending"; }));
    worker->stop();
    EXPECT_EQ(value<std::string>("SELECT last_error FROM semantic_link_jobs WHERE item_id = 't'"), "向量版本已變化，等待重新計算。");
    setLanguage("en-US");
}

TEST_F(LinkWorkerTest, ErrorsBecomeTheJobsMessage) {
    addItemJob("c");
    makeWorker([&](const SemanticLinkJobClaim&, std::stop_token) -> bool { throw std::runtime_error("scoring failed"); });
    worker->start();
    ASSERT_TRUE(eventually([&] { return jobState("c") != "running" && jobState("c") != "pending"; }));
    EXPECT_EQ(value<std::string>("SELECT last_error FROM semantic_link_jobs WHERE item_id = 'c'"), "scoring failed");
    worker->stop();
    EXPECT_EQ(linksChanged, 0);
}

// Links changed only after a pair job's links were written: a successful item job tells nobody, and a pause
// for reading aloud that finds no running job changes nothing later.
TEST_F(LinkWorkerTest, OnlyASuccessfulPairJobTellsThatLinksChanged) {
    addItemJob("a");
    addItemJob("b");
    execute("INSERT INTO semantic_link_pair_jobs (source_item_id, target_item_id, requested_revision, status,"
            " next_attempt_at, attempt_count, created_at, updated_at) VALUES ('a', 'b', 1, 'pending', 0, 0, 0, 0)");
    std::mutex mutex;
    std::vector<std::pair<int, bool>> seen;  // links changed so far, pair job
    makeWorker([&](const SemanticLinkJobClaim& claim, std::stop_token) {
        std::lock_guard guard(mutex);
        seen.emplace_back(linksChanged.load(), claim.otherItemID.has_value());
        ++runs;
        return true;
    });
    worker->pauseForSpeech();  // nothing runs yet
    worker->start();
    ASSERT_TRUE(eventually([&] { return runs == 3; }));
    ASSERT_TRUE(eventually([&] { return fakeClock.sleepers() == 1; }));  // no job left: the worker polls
    worker->stop();
    EXPECT_EQ(linksChanged, 1);
    std::lock_guard guard(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<int, bool>{0, true}));   // the pair job comes first
    EXPECT_EQ(seen[1], (std::pair<int, bool>{1, false}));  // told once, before the next claim
    EXPECT_EQ(seen[2], (std::pair<int, bool>{1, false}));
}

// A job that is running when the worker stops is cancelled, and its outcome is still written.
TEST_F(LinkWorkerTest, StoppingDuringAJobWritesItsOutcome) {
    addItemJob("d");
    std::atomic<bool> entered{false};
    makeWorker([&](const SemanticLinkJobClaim&, std::stop_token stop) -> bool {
        entered = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("stopped while scoring");
    });
    worker->start();
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    worker->stop();
    EXPECT_FALSE(worker->isRunning());
    EXPECT_NE(jobState("d"), "running");
    EXPECT_EQ(value<std::string>("SELECT last_error FROM semantic_link_jobs WHERE item_id = 'd'"), "stopped while scoring");
}

// Stopping ends the loop without claiming the next job; a later start runs a new loop that takes it.
TEST_F(LinkWorkerTest, AStartAfterStopRunsANewLoop) {
    addItemJob("f");
    addItemJob("g");
    std::mutex mutex;
    std::vector<std::string> claimed;
    makeWorker([&](const SemanticLinkJobClaim& claim, std::stop_token stop) -> bool {
        {
            std::lock_guard guard(mutex);
            claimed.push_back(claim.itemID);
        }
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("stopped");
    });
    const auto claimCount = [&] {
        std::lock_guard guard(mutex);
        return claimed.size();
    };
    worker->start();
    ASSERT_TRUE(eventually([&] { return claimCount() == 1; }));
    worker->stop();
    EXPECT_FALSE(worker->isRunning());
    EXPECT_EQ(claimCount(), 1u);
    const std::string second = claimed.front() == "f" ? "g" : "f";
    EXPECT_EQ(jobState(second), "pending");
    worker->start();
    EXPECT_TRUE(worker->isRunning());
    ASSERT_TRUE(eventually([&] { return claimCount() == 2; }));
    worker->stop();
    EXPECT_NE(jobState("f"), "running");
    EXPECT_NE(jobState("g"), "running");
}

}  // namespace
}  // namespace tessaril::semantic
