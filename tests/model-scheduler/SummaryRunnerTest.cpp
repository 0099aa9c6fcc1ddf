// The scheduled summary model over the real runtime runner and a tiny random-weight Qwen3 model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/scheduler/QwenSummaryModelRunner.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/Errors.hpp"
#include "runtime/ComputePool.hpp"
#include "tests/models/DownloadCenterFixture.hpp"
#include "tests/model-scheduler/SchedulerTestSupport.hpp"
#include "tests/model-scheduler/TinyRuntimeModels.hpp"

namespace tessaril::models::testing {
namespace {

class SummaryRunnerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new test::TempDir("tessaril-summary-runner");
        test::installTinySummaryModel(*root_ / "summaries");
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static test::TempDir* root_;
    platform::FixedDeviceConditions conditions{8ull << 30};
    test::TempDir logs{"tessaril-summary-log"};
    std::shared_ptr<ModelScheduler> makeScheduler() {
        ModelScheduler::Options options;
        options.conditions = &conditions;
        options.diagnostics = [](const std::string&, const std::map<std::string, std::string>&,
                                 const std::vector<std::string>&) {};
        return std::make_shared<ModelScheduler>(logs / "model-scheduler.log", nullptr, options);
    }
};
test::TempDir* SummaryRunnerTest::root_ = nullptr;

TEST_F(SummaryRunnerTest, TokenCountsAndGenerationsRunTheRealModelUnderLeases) {
    auto runner = std::make_shared<QwenSummaryModelRunner>(*root_ / "summaries");
    auto scheduler = makeScheduler();
    ScheduledSummaryModel model(runner, scheduler);
    ASSERT_TRUE(model.isInstalled());
    EXPECT_FALSE(runner->isModelLoaded());

    const std::string text = "总结这份文件 in one line";
    const int count = model.tokenCount(text, {Priority::userInitiated, {}});
    EXPECT_TRUE(runner->isModelLoaded());
    auto container = runner->loadedContainer();
    // The count is the prompt a generation sees: the chat template around the user text.
    EXPECT_EQ(count, static_cast<int>(runner->preparedPrompt(*container, text).size()));
    EXPECT_GT(count, 8);

    const std::string generated = model.generate("Say hello", 5, {Priority::userInitiated, {}});
    (void)generated;  // random weights: any text of at most five tokens
    auto lines = readLines(logs / "model-scheduler.log");
    int started = 0, finished = 0;
    for (const auto& line : lines) {
        EXPECT_EQ(field(line, "kind"), "generate") << line;  // the token count writes no normal lines
        started += field(line, "event") == "started";
        finished += field(line, "event") == "finished";
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);

    // The scheduler's unload action drops the loaded model; the next operation loads it again.
    scheduler->registerModel(Model::language, [runner] { runner->unloadModel(); }, [runner] { return runner->isModelLoaded(); });
    runner->unloadModel();
    EXPECT_EQ(model.tokenCount(text, {Priority::userInitiated, {}}), count);
    EXPECT_TRUE(runner->isModelLoaded());
}

// An empty text still counts the chat template's tokens around an empty user message.
TEST_F(SummaryRunnerTest, AnEmptyTextCountsTheChatTemplateAroundIt) {
    auto runner = std::make_shared<QwenSummaryModelRunner>(*root_ / "summaries");
    const int empty = runner->tokenCount("", {});
    EXPECT_GT(empty, 0);
    EXPECT_EQ(empty, static_cast<int>(runner->preparedPrompt(*runner->loadedContainer(), "").size()));
    EXPECT_LT(empty, runner->tokenCount("hello", {}));
}

TEST_F(SummaryRunnerTest, AMissingModelFailsTheLeaseWithNotInstalled) {
    test::TempDir empty("tessaril-summary-empty");
    auto runner = std::make_shared<QwenSummaryModelRunner>(empty.path());
    ScheduledSummaryModel model(runner, makeScheduler());
    EXPECT_FALSE(model.isInstalled());
    EXPECT_THROW(model.tokenCount("text", {Priority::userInitiated, {}}), QwenSummaryModelRunner::ModelError);
    auto lines = readLines(logs / "model-scheduler.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(field(lines.back(), "event"), "operation_error");
}

TEST_F(SummaryRunnerTest, CancellingAGenerationStopsTheModel) {
    auto runner = std::make_shared<QwenSummaryModelRunner>(*root_ / "summaries");
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(runner->generate("Hello", 50, source.get_token()), platform::CancellationError);
}

// One generation at a time: the first holds the runner until it ends (here it is held at its first loop on a
// compute pool the test keeps busy); a waiting caller that is cancelled gets the cancellation error without
// ending the first one's turn; the next caller runs only after the first has ended. A generation of no tokens
// returns the empty text.
TEST_F(SummaryRunnerTest, GenerationsRunInTurnAndAWaitingCallerCanBeCancelled) {
    runtime::ComputePool pool(2);
    auto runner = std::make_shared<QwenSummaryModelRunner>(*root_ / "summaries", nullptr, nullptr, &pool);
    std::promise<void> entered, release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> signalled{false};
    std::thread busy([&] {
        pool.parallelFor(2, 1, [&](std::int64_t, std::int64_t) {
            if (!signalled.exchange(true)) entered.set_value();
            released.wait();
        });
    });
    entered.get_future().wait();

    std::mutex mutex;
    std::vector<std::string> ended;
    auto end = [&](const std::string& who) {
        std::lock_guard guard(mutex);
        ended.push_back(who);
    };
    std::thread first([&] {
        (void)runner->generate("Write one line about the quarterly report.", 2, {});
        end("first");
    });
    // The first generation loads the model once it holds the runner.
    while (!runner->isModelLoaded()) std::this_thread::yield();

    std::stop_source cancelled;
    auto waiting = std::async(std::launch::async, [&] { return runner->generate("Hello", 0, cancelled.get_token()); });
    std::string nextText = "unset";
    std::thread next([&] {
        nextText = runner->generate("Hello", 0, {});
        end("next");
    });
    cancelled.request_stop();
    EXPECT_THROW(waiting.get(), platform::CancellationError);
    {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(ended.empty());
    }
    release.set_value();
    busy.join();
    first.join();
    next.join();
    EXPECT_EQ(ended, (std::vector<std::string>{"first", "next"}));
    EXPECT_EQ(nextText, "");
}

// The name of the caller on this thread, for the turn log.
thread_local std::string caller;

// What the callers of one runner meet at their turns, in order, as "<caller> <event>": the runner's `waiting` and
// `taken`, and what each test thread adds ("ended", "cancelled"). The caller named `held` is kept at its turn
// until release(); `also` runs on the caller's thread after each turn is logged.
class TurnLog {
public:
    using Turn = QwenSummaryModelRunner::GenerationTurn;
    TurnLog(QwenSummaryModelRunner& runner, std::string held, std::function<void(const std::string&, Turn)> also = {})
        : held_(std::move(held)), also_(std::move(also)), released_(release_.get_future().share()) {
        runner.turnObserver = [this](Turn turn) {
            const std::string who = caller;
            add(who, turn == Turn::taken ? "taken" : "waiting");
            if (also_) also_(who, turn);
            if (turn == Turn::taken && who == held_) released_.wait();
        };
    }
    void add(const std::string& who, const std::string& what) {
        {
            std::lock_guard guard(mutex_);
            events_.push_back(who + " " + what);
        }
        changed_.notify_all();
    }
    // The next event of `who` after those this function returned before; waits for it.
    std::string next(const std::string& who) {
        std::unique_lock lock(mutex_);
        const std::string prefix = who + " ";
        std::string found;
        changed_.wait(lock, [&] {
            std::size_t seen = 0;
            for (const auto& event : events_) {
                if (event.rfind(prefix, 0) != 0) continue;
                if (seen++ == read_[who]) {
                    found = event.substr(prefix.size());
                    return true;
                }
            }
            return false;
        });
        ++read_[who];
        return found;
    }
    void release() {
        add("test", "released");
        release_.set_value();
    }
    std::vector<std::string> events() {
        std::lock_guard guard(mutex_);
        return events_;
    }
    // The events of `who` with repeated waits folded into one.
    std::vector<std::string> of(const std::string& who) {
        std::vector<std::string> own;
        for (const auto& event : events())
            if (event.rfind(who + " ", 0) == 0 && (own.empty() || own.back() != event)) own.push_back(event);
        return own;
    }

private:
    const std::string held_;
    const std::function<void(const std::string&, Turn)> also_;
    std::promise<void> release_;
    const std::shared_future<void> released_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::map<std::string, std::size_t> read_;
};

std::ptrdiff_t indexOf(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
}

// Two generations started together run one after the other: while the first holds the runner the second only
// waits, and it takes its turn after the first one's has ended.
TEST_F(SummaryRunnerTest, ASecondGenerationWaitsUntilTheFirstHasEnded) {
    auto runner = std::make_shared<QwenSummaryModelRunner>(*root_ / "summaries");
    TurnLog log(*runner, "first");
    std::thread first([&] {
        caller = "first";
        (void)runner->generate("Write one line about the quarterly report.", 3, {});
        log.add("first", "ended");
    });
    EXPECT_EQ(log.next("first"), "taken");
    std::thread second([&] {
        caller = "second";
        (void)runner->generate("Hello", 3, {});
        log.add("second", "ended");
    });
    EXPECT_EQ(log.next("second"), "waiting");  // the first still holds the runner
    log.release();
    first.join();
    second.join();
    EXPECT_EQ(log.of("first"), (std::vector<std::string>{"first taken", "first ended"}));
    EXPECT_EQ(log.of("second"), (std::vector<std::string>{"second waiting", "second taken", "second ended"}));
    const auto events = log.events();
    EXPECT_GT(indexOf(events, "second taken"), indexOf(events, "test released"));
}

// A caller cancelled while it waits for its turn gets the cancellation error without ever taking the turn; the
// first generation keeps the runner (a later caller still waits for it) and ends with its text.
TEST_F(SummaryRunnerTest, ACallerCancelledWhileWaitingNeverGeneratesAndTheFirstRunsOn) {
    auto runner = std::make_shared<QwenSummaryModelRunner>(*root_ / "summaries");
    std::stop_source cancel;
    // The cancellation arrives while the waiter waits: as soon as it has found the runner busy.
    TurnLog log(*runner, "first", [&](const std::string& who, TurnLog::Turn turn) {
        if (who == "waiter" && turn == TurnLog::Turn::waiting) cancel.request_stop();
    });
    auto run = [&](const std::string& who, int maxTokens, std::stop_token stop) {
        caller = who;
        try {
            (void)runner->generate("Hello there", maxTokens, stop);
            log.add(who, "ended");
        } catch (const platform::CancellationError&) {
            log.add(who, "cancelled");
        } catch (const std::exception& error) {
            log.add(who, std::string("failed: ") + error.what());
        }
    };
    std::thread first(run, "first", 3, std::stop_token{});
    EXPECT_EQ(log.next("first"), "taken");
    std::thread waiter(run, "waiter", 3, cancel.get_token());
    EXPECT_EQ(log.next("waiter"), "waiting");
    EXPECT_EQ(log.next("waiter"), "cancelled");
    std::thread later(run, "later", 2, std::stop_token{});
    EXPECT_EQ(log.next("later"), "waiting");  // the cancelled waiter left the first one's turn alone
    log.release();
    first.join();
    waiter.join();
    later.join();
    EXPECT_EQ(log.of("first"), (std::vector<std::string>{"first taken", "first ended"}));
    EXPECT_EQ(log.of("waiter"), (std::vector<std::string>{"waiter waiting", "waiter cancelled"}));
    EXPECT_EQ(log.of("later"), (std::vector<std::string>{"later waiting", "later taken", "later ended"}));
}

// The runner's download through the download centre over the loopback hub: `verifying` comes once the files
// are in, before the licence documents are installed, then `loading`.
class SummaryRunnerDownload : public DownloadCenterFixture {};

TEST_F(SummaryRunnerDownload, ReportsVerifyingBeforeTheLicenceDocumentsThenLoading) {
    restore();
    center->setSourcePreference(ModelSourcePreference::huggingFace, summaryID);
    const fs::path root = modelsFolder() / "summaries";
    const fs::path licence = root / "models--mlx-community--Qwen3-1.7B-4bit" / "LICENSE.txt";
    QwenSummaryModelRunner runner(root, &catalog, center.get());
    std::mutex mutex;
    std::vector<std::pair<SummaryModelInstallStage, bool>> stages;  // the stage, and whether the licence was there
    const auto record = [&](SummaryModelInstallStage stage) {
        std::lock_guard lock(mutex);
        stages.emplace_back(stage, fs::exists(licence));
    };
    runner.download([](double) {}, record);
    using Seen = std::vector<std::pair<SummaryModelInstallStage, bool>>;
    EXPECT_EQ(stages, (Seen{{SummaryModelInstallStage::verifying, false}, {SummaryModelInstallStage::loading, true}}));
    EXPECT_EQ(snap(summaryID).status, DownloadArtifactStatus::installed);
}

}  // namespace
}  // namespace tessaril::models::testing
