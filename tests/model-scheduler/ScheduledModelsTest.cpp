/*
 * Checks how the scheduled embedding and summary models turn calls into scheduler leases: the
 * logged kind, size and priority, and what happens on refusal, queuing, deadline and retry. Fake
 * runners stand in for the real models and count their calls, while the tests read the scheduler's
 * event log and move the fixture's clock by hand. Calls that may block run on a std::async thread,
 * so the test thread stays free to act on the scheduler meanwhile. In the deadline tests order
 * matters: wait until the runner stands at its Gate, advance the clock, release the gate, then
 * collect the future.
 */
#include <gtest/gtest.h>

#include <future>

#include "models/scheduler/ScheduledModels.hpp"
#include "platform/Errors.hpp"
#include "platform/Uuid.hpp"
#include "tests/model-scheduler/SchedulerTestSupport.hpp"

namespace tessaril::models::testing {
namespace {

// Results are fixed or derived from the input, so a test can tell what reached the runner. The
// state is atomic because the test thread reads it while scheduled work runs on other threads.
struct FakeEmbeddingRunner : EmbeddingModelRunner {
    std::atomic<bool> loaded{false};
    std::atomic<int> unloads{0};
    std::atomic<int> embedCalls{0};
    // Borrowed and optional: null means queries never wait. It is a plain pointer, so set it
    // before the call that uses it starts.
    Gate* holdQuery = nullptr;
    bool isInstalled() override { return true; }
    void install(const Progress& progress, std::stop_token) override {
        loaded = true;
        progress(1.0);
    }
    void download(const Progress& progress) override { progress(0.5); }
    int tokenCount(const std::string& text, std::stop_token) override {
        loaded = true;
        // size() counts UTF-8 bytes, not characters: "中文ab" is 3 + 3 + 2 = 8 bytes, giving 10.
        return static_cast<int>(text.size()) + 2;
    }
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>& texts, std::stop_token) override {
        loaded = true;
        ++embedCalls;
        // One vector per text, so an empty list yields an empty result.
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(384, 0.5f));
    }
    std::vector<float> embedQuery(const std::string&, std::stop_token) override {
        loaded = true;
        // The increment comes first, so the first call waits and a retry passes straight through.
        // The counter is shared with embedPassages: a passage call made earlier would use up the
        // wait.
        if (++embedCalls == 1 && holdQuery) holdQuery->pass();
        return std::vector<float>(384, 0.25f);
    }
    void unloadModel() override {
        loaded = false;
        ++unloads;
    }
    bool isModelLoaded() override { return loaded; }
};

struct FakeSummaryRunner : SummaryModelRunner {
    std::atomic<bool> loaded{false};
    Gate* holdGenerate = nullptr;
    std::atomic<int> generations{0};
    bool isInstalled() override { return true; }
    void install(const Progress&, const Stage& stage, std::stop_token) override {
        stage(SummaryModelInstallStage::downloading);
        loaded = true;
        stage(SummaryModelInstallStage::finalizing);
    }
    void download(const Progress&, const Stage&) override {}
    // Always fails, which gives the tests an operation error raised by the runner itself rather
    // than by the scheduler.
    int tokenCount(const std::string&, std::stop_token) override {
        throw std::runtime_error("Qwen3 1.7B 模型尚未安装。");
    }
    std::string generate(const std::string& prompt, int maxTokens, std::stop_token) override {
        loaded = true;
        if (++generations == 1 && holdGenerate) holdGenerate->pass();
        // Three bytes are one Chinese character in UTF-8, so a prompt starting with "整" and a
        // limit of 64 give "整64", showing that both arguments arrived.
        return prompt.substr(0, 3) + std::to_string(maxTokens);
    }
    void unloadModel() override { loaded = false; }
    bool isModelLoaded() override { return loaded; }
};

// Runners whose first call of any operation waits at a gate, so a test can let a deadline pass under it.
struct StallingCalls {
    // Borrowed, and may be shared by several runners; with null, enter() just counts.
    Gate* gate = nullptr;
    std::atomic<int> calls{0};
    void enter() {
        // The count rises even when nothing waits, so after a retry it equals the number of
        // attempts.
        if (++calls == 1 && gate) gate->pass();
    }
};

struct StallingEmbeddingRunner : EmbeddingModelRunner, StallingCalls {
    bool isInstalled() override { return true; }
    void install(const Progress&, std::stop_token) override { enter(); }
    void download(const Progress&) override {}
    int tokenCount(const std::string&, std::stop_token) override {
        enter();
        return 7;
    }
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>& texts, std::stop_token) override {
        enter();
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(384, 0.5f));
    }
    std::vector<float> embedQuery(const std::string&, std::stop_token) override {
        enter();
        return std::vector<float>(384, 0.25f);
    }
    void unloadModel() override {}
    bool isModelLoaded() override { return true; }
};

struct StallingSummaryRunner : SummaryModelRunner, StallingCalls {
    bool isInstalled() override { return true; }
    void install(const Progress&, const Stage&, std::stop_token) override { enter(); }
    void download(const Progress&, const Stage&) override {}
    int tokenCount(const std::string&, std::stop_token) override {
        enter();
        return 7;
    }
    std::string generate(const std::string&, int, std::stop_token) override {
        enter();
        return "answer";
    }
    void unloadModel() override {}
    bool isModelLoaded() override { return true; }
};

class ScheduledModelsTest : public SchedulerFixture {};

TEST_F(ScheduledModelsTest, GraphemeCountsUserPerceivedCharacters) {
    EXPECT_EQ(graphemeCount(""), 0);
    // Two ASCII letters and two Chinese characters make 4, although the string is 8 bytes long.
    EXPECT_EQ(graphemeCount("ab中文"), 4);
    EXPECT_EQ(graphemeCount("👨‍👩‍👧x"), 2);     // one family emoji of several code points
    EXPECT_EQ(graphemeCount("e\u0301\r\n"), 2);  // e + combining accent; CR LF is one character
}

TEST_F(ScheduledModelsTest, EmbeddingOperationsTakeLeasesWithTheirKindsAndSizes) {
    auto runner = std::make_shared<FakeEmbeddingRunner>();
    ScheduledEmbeddingModel model(runner, scheduler);
    EXPECT_EQ(model.tokenCount("中文ab"), 10);  // the fake counts bytes + 2
    auto vectors = model.embedPassages({"ab", "中"});
    EXPECT_EQ(vectors.size(), 2u);
    // An empty list still takes a lease: it accounts for the third and fourth log lines below,
    // with input size 0.
    EXPECT_TRUE(model.embedPassages({}).empty());
    EXPECT_EQ(model.embedQuery("q").size(), 384u);
    // The token count wrote nothing; the embeddings wrote started and finished.
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(field(lines[0], "kind"), "embed_passages");
    // The size is the sum of graphemes over all texts: "ab" is 2 and "中" is 1, hence 3, where
    // bytes would give 5.
    EXPECT_EQ(field(lines[0], "input_size"), "3");
    EXPECT_EQ(field(lines[0], "priority"), "0");
    EXPECT_EQ(field(lines[2], "input_size"), "0");
    EXPECT_EQ(field(lines[4], "kind"), "embed_query");
    EXPECT_TRUE(scheduler->stateOf(Model::embedding).warm);
    // The registered unload action reaches the runner.
    conditions.setAvailableMemoryBytes(3ull << 30);
    // With 3 GiB reported as available, 61 s without work is enough for the model to be unloaded.
    // The unload may arrive after advance() returns, so the next line polls for it.
    clock.advance(61s);
    ASSERT_TRUE(eventually([&] { return runner->unloads.load() == 1; }));
    EXPECT_FALSE(runner->isModelLoaded());
}

TEST_F(ScheduledModelsTest, InstallIsUserInitiatedAndDownloadTakesNoLease) {
    auto runner = std::make_shared<FakeEmbeddingRunner>();
    ScheduledEmbeddingModel model(runner, scheduler);
    scheduler->beginSpeechSession("reading");
    double seen = 0;
    EXPECT_NO_THROW(model.download([&](double f) { seen = f; }));  // no lease: not held back
    EXPECT_EQ(seen, 0.5);
    EXPECT_TRUE(model.isInstalled());
    scheduler->endSpeechSession("reading");

    // A running lease: install from a background context queues (userInitiated) instead of being refused.
    std::string id = platform::randomUUID();
    // The lease is on the language model while the install below is for the embedding model, so
    // the wait shows that leases exclude each other across models.
    scheduler->acquire(id, Model::language, Priority::userInitiated, "generate", 1, true);
    // install() blocks while it is queued, so it needs its own thread; this one has to release the
    // lease it waits for.
    auto install = std::async(std::launch::async, [&] {
        model.install([](double) {}, ModelScheduler::Context{Priority::background, {}});
    });
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 1; }));
    // The install counts as userInitiated, the same priority as the running lease, so it waits its
    // turn without asking that lease to stop.
    EXPECT_EQ(countEvents("preempt_requested"), 0);
    // The same background context is refused here, which shows that the install's raised priority
    // is what let it queue. This must run while the lease is still held.
    EXPECT_THROW(model.tokenCount("x", ModelScheduler::Context{Priority::background, {}}), SchedulerError);
    // Must come before install.get(), which would otherwise wait for a lease that never ends.
    scheduler->finish(id, Model::language, true);
    install.get();
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    // The install's started and finished events are the last two lines, so the started one is
    // second from the end.
    EXPECT_EQ(field(lines[lines.size() - 2], "kind"), "install");
    EXPECT_EQ(field(lines[lines.size() - 2], "priority"), "1");
    EXPECT_EQ(field(lines[lines.size() - 2], "input_size"), "0");
}

TEST_F(ScheduledModelsTest, QueryEmbeddingOverrunningItsDeadlineRunsOnceMore) {
    auto runner = std::make_shared<FakeEmbeddingRunner>();
    // Declared before the future, so it is destroyed after the future's destructor has joined the
    // worker that uses it.
    Gate hold;
    runner->holdQuery = &hold;
    ScheduledEmbeddingModel model(runner, scheduler);
    auto result = std::async(std::launch::async, [&] {
        return model.embedQuery("query", ModelScheduler::Context{Priority::search, {}});
    });
    ASSERT_TRUE(eventually([&] { return hold.count() == 1; }));
    // The deadline counts from when the watchdog is armed, just after the query was handed on: the clock moves
    // only once the timer queue waits on it.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
    clock.advance(44s);
    // A missing event cannot be polled for, so real time is given for a premature cancel to show
    // up at 44 s of the 45 s allowed.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(countEvents("cancel_requested_after_deadline"), 0);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return countEvents("cancel_requested_after_deadline") == 1; }));
    // Released after the cancel was logged, so the first attempt counts as overrun even though the
    // runner returns a vector. The second attempt finds the call counter past 1 and does not wait.
    hold.release();
    EXPECT_EQ(result.get().size(), 384u);
    EXPECT_EQ(runner->embedCalls.load(), 2);
    EXPECT_EQ(countEvents("started"), 2);
}

TEST_F(ScheduledModelsTest, SummaryGenerationDeadlineFollowsPriority) {
    auto runner = std::make_shared<FakeSummaryRunner>();
    Gate hold;
    runner->holdGenerate = &hold;
    ScheduledSummaryModel model(runner, scheduler);
    auto result = std::async(std::launch::async, [&] {
        return model.generate("整理这段文字", 64, ModelScheduler::Context{Priority::userInitiated, {}});
    });
    ASSERT_TRUE(eventually([&] { return hold.count() == 1; }));
    clock.advance(179s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(countEvents("cancel_requested_after_deadline"), 0);  // 180 s at userInitiated
    hold.release();
    // "整" is the first three bytes of the prompt and 64 the token limit passed through.
    EXPECT_EQ(result.get(), std::string("整") + "64");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[0], "kind"), "generate");
    // Six Chinese characters, counted as graphemes; the prompt is 18 bytes long.
    EXPECT_EQ(field(lines[0], "input_size"), "6");

    // A failing token count is written to the log and the diagnostics file although its normal events are not.
    EXPECT_THROW(model.tokenCount("abc", ModelScheduler::Context{Priority::userInitiated, {}}), std::runtime_error);
    EXPECT_EQ(countEvents("operation_error"), 1);
    EXPECT_EQ(readLines(diagnosticsFile()).size(), 1u);

    // Install reports its stages through the runner and runs at userInitiated.
    std::vector<SummaryModelInstallStage> stages;
    model.install([](double) {}, [&](SummaryModelInstallStage s) { stages.push_back(s); });
    // The fake reports downloading and then finalizing. Reading the vector without a lock is fine
    // because install() has returned by now.
    EXPECT_EQ(stages.size(), 2u);
}

// A review at search priority that overruns its 45 s twice: the caller gets the language model's timeout
// after the second lease, and there is no third attempt.
TEST_F(ScheduledModelsTest, AReviewThatOverrunsTwiceTimesOutAfterTheSecondLease) {
    // Overrides generate() without enter(), so that the first two calls stall at separate gates. A
    // third call would pass freely and show up in the call count. gate is used unchecked here and
    // must be set before generating.
    struct TwoStallRunner : StallingSummaryRunner {
        Gate second;
        std::string generate(const std::string&, int, std::stop_token) override {
            const int call = ++calls;
            if (call == 1) gate->pass();
            if (call == 2) second.pass();
            return "answer";
        }
    };
    auto runner = std::make_shared<TwoStallRunner>();
    Gate first;
    runner->gate = &first;
    ScheduledSummaryModel model(runner, scheduler);
    auto outcome = std::async(std::launch::async, [&]() -> std::optional<SchedulerError> {
        try {
            model.generate("prompt", 64, ModelScheduler::Context{Priority::search, {}});
        } catch (const SchedulerError& error) {
            return error;
        }
        return std::nullopt;
    });
    // One round per attempt. Releasing the first gate lets the overrun attempt end, after which
    // the retry arrives at the second gate with a fresh 45 s of its own.
    for (Gate* stalled : {&first, &runner->second}) {
        ASSERT_TRUE(eventually([&] { return stalled->count() == 1; }));
        // Events accumulate in the log over both rounds, so the new cancel is recognised relative
        // to this count: 0 in the first round, 1 in the second.
        const int before = countEvents("cancel_requested_after_deadline");
        scheduler->waitingCount();  // returns once the attempt has armed its watchdog
        clock.advance(45s);
        ASSERT_TRUE(eventually([&] { return countEvents("cancel_requested_after_deadline") == before + 1; }));
        stalled->release();
    }
    const auto error = outcome.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), SchedulerError::Kind::timedOut);
    EXPECT_EQ(error->model(), Model::language);
    EXPECT_EQ(runner->calls.load(), 2);
    EXPECT_EQ(countEvents("started"), 2);
}

// Background generation beside running work is refused without queuing; the checks that load nothing pass
// a running lease and a read-aloud session.
TEST_F(ScheduledModelsTest, BackgroundGenerationBesideRunningWorkIsDeferredWithoutQueuing) {
    auto runner = std::make_shared<FakeSummaryRunner>();
    ScheduledSummaryModel model(runner, scheduler);
    const std::string lease = platform::randomUUID();
    scheduler->acquire(lease, Model::embedding, Priority::userInitiated, "embed_passages", 1, true);
    // Run on another thread so that a request which wrongly queued shows up as a failed
    // expectation instead of hanging the test.
    auto generation = std::async(std::launch::async, [&]() -> std::optional<SchedulerError> {
        try {
            model.generate("prompt", 8, ModelScheduler::Context{Priority::background, {}});
        } catch (const SchedulerError& error) {
            return error;
        }
        return std::nullopt;
    });
    // The answer is stored and checked with EXPECT, so the test goes on to finish the lease below;
    // a request that had queued could then still complete, and generation.get() would return.
    const bool answered = eventually([&] { return generation.wait_for(0s) == std::future_status::ready; });
    EXPECT_TRUE(answered) << "the request waited instead of being refused";
    scheduler->beginSpeechSession("reading");
    EXPECT_TRUE(model.isInstalled());
    EXPECT_NO_THROW(model.download([](double) {}, [](SummaryModelInstallStage) {}));
    scheduler->endSpeechSession("reading");
    scheduler->finish(lease, Model::embedding, true);
    const auto error = generation.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), SchedulerError::Kind::deferred);
    // The refusal came before the runner was reached, and the request left nothing behind in the
    // queue.
    EXPECT_EQ(runner->generations.load(), 0);
    EXPECT_EQ(scheduler->waitingCount(), 0u);
}

// Each scheduled operation is stopped at its own deadline (counted from the start of its work); generation and
// embedding then run once more under a new lease, token counts and installs report the timeout at once.
TEST_F(ScheduledModelsTest, EveryOperationHasItsDeadlineAndRetryRule) {
    struct Row {
        const char* name;
        Model model;
        std::chrono::seconds deadline;
        bool retried;
        std::function<void(StallingSummaryRunner&, StallingEmbeddingRunner&)> call;
    };
    const ModelScheduler::Context search{Priority::search, {}};
    const ModelScheduler::Context user{Priority::userInitiated, {}};
    // The runner lives on the test's stack, so the shared_ptr gets a deleter that does nothing.
    // The scheduler is read when the lambda is called, not when it is created, which is how each
    // row gets the one made by makeScheduler().
    const auto summary = [&](StallingSummaryRunner& r) {
        return ScheduledSummaryModel(std::shared_ptr<SummaryModelRunner>(&r, [](auto*) {}), scheduler);
    };
    const auto embedding = [&](StallingEmbeddingRunner& r) {
        return ScheduledEmbeddingModel(std::shared_ptr<EmbeddingModelRunner>(&r, [](auto*) {}), scheduler);
    };
    // Generation appears twice because its deadline follows the priority: 45 s at search, 180 s at
    // userInitiated. Retried rows also check the value from the second attempt; in the other rows
    // the call throws, so there is no result to check.
    const std::vector<Row> rows = {
        {"review generation at search priority", Model::language, 45s, true,
         [&](auto& s, auto&) { EXPECT_EQ(summary(s).generate("prompt", 512, search), "answer"); }},
        {"summary generation", Model::language, 180s, true,
         [&](auto& s, auto&) { EXPECT_EQ(summary(s).generate("prompt", 512, user), "answer"); }},
        {"summary token count", Model::language, 30s, false, [&](auto& s, auto&) { summary(s).tokenCount("text", user); }},
        {"summary install", Model::language, 1800s, false,
         [&](auto& s, auto&) { summary(s).install([](double) {}, [](SummaryModelInstallStage) {}, search); }},
        {"passage embedding", Model::embedding, 90s, true,
         [&](auto&, auto& e) { EXPECT_EQ(embedding(e).embedPassages({"a", "b"}, user).size(), 2u); }},
        {"query embedding", Model::embedding, 45s, true,
         [&](auto&, auto& e) { EXPECT_EQ(embedding(e).embedQuery("q", search).size(), 384u); }},
        {"embedding token count", Model::embedding, 30s, false,
         [&](auto&, auto& e) { embedding(e).tokenCount("text", search); }},
        {"embedding install", Model::embedding, 1800s, false,
         [&](auto&, auto& e) { embedding(e).install([](double) {}, search); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the events of the previous row, so the counts below start at zero.
        std::filesystem::remove(logPath());
        makeScheduler();
        // One gate serves both runners, since a row calls just one of them. Gate and runners are
        // declared before the future and so outlive its worker.
        Gate gate;
        StallingSummaryRunner summaryRunner;
        StallingEmbeddingRunner embeddingRunner;
        summaryRunner.gate = &gate;
        embeddingRunner.gate = &gate;
        auto outcome = std::async(std::launch::async, [&]() -> std::optional<SchedulerError> {
            try {
                row.call(summaryRunner, embeddingRunner);
            } catch (const SchedulerError& error) {
                return error;
            }
            return std::nullopt;
        });
        ASSERT_TRUE(eventually([&] { return gate.count() == 1; }));
        scheduler->waitingCount();  // returns once the attempt has armed its watchdog
        // Stops one second short, for example at 44 s of 45 s; the later 1 s step then lands
        // exactly on the deadline.
        clock.advance(row.deadline - 1s);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(countEvents("cancel_requested_after_deadline"), 0);
        clock.advance(1s);
        // EXPECT rather than ASSERT, so that the gate is still released and the worker can end if
        // the cancel never comes.
        EXPECT_TRUE(eventually([&] { return countEvents("cancel_requested_after_deadline") == 1; }));
        gate.release();  // the work ends within the grace period
        const auto error = outcome.get();
        // The runner the row does not use stays at 0, so the sum is the number of attempts.
        const int calls = summaryRunner.calls + embeddingRunner.calls;
        if (row.retried) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(calls, 2);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->kind(), SchedulerError::Kind::timedOut);
            EXPECT_EQ(error->model(), row.model);
            EXPECT_EQ(calls, 1);
        }
        // Holds for retried rows too: their second attempt passes the gate without waiting and
        // does not overrun.
        EXPECT_EQ(countEvents("safe_cleanup_after_timeout"), 1);
    }
}

}  // namespace
}  // namespace tessaril::models::testing
