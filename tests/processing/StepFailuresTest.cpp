// The failure table of a claimed step, row by row, over a real vault and a real model scheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "index/processing/BackgroundTaskLog.hpp"
#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "platform/Errors.hpp"
#include "tests/processing/QueueTestSupport.hpp"

namespace tessaril::processing {
namespace {

using namespace std::chrono_literals;
using Model = models::ModelScheduler::Model;
using SchedulerError = models::ModelScheduler::SchedulerError;

// An embedding model that is not installed; every use past the check is a test failure.
class MissingEmbeddingModel : public models::EmbeddingModelRunner {
public:
    bool isInstalled() override { return false; }
    void install(const Progress&, std::stop_token) override { throw std::logic_error("unexpected"); }
    void download(const Progress&) override { throw std::logic_error("unexpected"); }
    int tokenCount(const std::string&, std::stop_token) override { throw std::logic_error("unexpected"); }
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>&, std::stop_token) override {
        throw std::logic_error("unexpected");
    }
    std::vector<float> embedQuery(const std::string&, std::stop_token) override { throw std::logic_error("unexpected"); }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

// What a vision model that cannot be loaded throws, as the runner does; the queue knows no such error.
class StepFailuresVisionLoadError : public TessarilLocalizedError {
public:
    std::string localizedDescription() const override { return "The vision model is not installed."; }
};

class StepFailuresTest : public test::QueueFixture {
protected:
    std::string stepText(const std::string& jobID, const std::string& column) {
        return value<std::string>("SELECT coalesce(" + column + ", '-') FROM processing_steps WHERE job_id = ?", jobID);
    }
    std::int64_t stepNumber(const std::string& jobID, const std::string& column) {
        return value<std::int64_t>("SELECT " + column + " FROM processing_steps WHERE job_id = ?", jobID);
    }
    std::vector<std::string> logLinesOf(const std::string& jobID) {
        std::vector<std::string> found;
        for (const auto& line : taskLogLines())
            if (line.find(" job=" + jobID + " ") != std::string::npos) found.push_back(line);
        return found;
    }
    static bool isSettled(const std::string& row) { return row.rfind("running", 0) != 0 && row.rfind("pending", 0) != 0; }
    // `count` notes "n0.md" … each with a job whose one step is a summary.
    void addSummaryJobs(int count) {
        for (int n = 0; n < count; ++n) {
            const std::string id = "n" + std::to_string(n);
            addItem(id, id + ".md");
            addJob(id, id, 0, {{"summary"}}, n);
        }
    }
    // The steps waiting for a model that is not installed.
    std::int64_t stepsWaitingForTheModel() {
        return value<std::int64_t>("SELECT count(*) FROM processing_steps WHERE status = 'retry_wait'"
                                   " AND last_error_code = 'model_not_installed'");
    }

    // The visual step takes a real vision lease and waits inside it; `honourStop` false makes it ignore every
    // request to stop until `release` opens.
    void visualStepInsideAVisionLease(bool honourStop) {
        visual->set([this, honourStop](const std::string&, std::int64_t, const std::string&, const StepContext& context) {
            scheduler->runAttempt<void>(
                Model::vision, context.currentPriority, 85s, 2s, "visual_description", 0, true,
                std::function<void(std::stop_token)>([this, honourStop](std::stop_token stop) {
                    ++leaseHolders;
                    release.wait(honourStop ? stop : std::stop_token{});
                }),
                context.stop);
        });
    }

    std::atomic<int> leaseHolders{0};
    test::Gate release;
};

TEST_F(StepFailuresTest, FailureTableRows) {
    struct Row {
        std::string job;
        std::string kind;
        std::function<void()> failure;  // thrown by the scripted step; none for real pipelines
        std::string step;                // status, attempt count, code
        std::string logCode;             // empty: no log line
        std::string message;             // the logged message and, for spent attempts, the stored one
    };
    const std::string schedulerTimedOut = SchedulerError::timedOut(Model::language).localizedDescription();
    const std::string unhealthy = SchedulerError::unhealthy(Model::embedding).localizedDescription();
    const std::string missingDocument =
        semantic::SemanticIndexPipeline::PipelineError(semantic::SemanticIndexPipeline::PipelineError::Case::parsedDocumentMissing)
            .localizedDescription();
    const std::string generic = L10n::userMessage(std::runtime_error("boom"));
    const std::vector<Row> rows{
        {"deferred", "summary", [] { throw SchedulerError::deferred(); }, "retry_wait 0 resource_deferred", "", ""},
        {"semantic-model", "chunk", nullptr, "retry_wait 0 model_not_installed", "model_not_installed",
         "The search model is not installed yet; the task waits for it."},
        {"e5-model", "summary", [] { throw semantic::E5EmbeddingModelRunner::ModelError::notInstalled(); },
         "retry_wait 0 model_not_installed", "model_not_installed",
         "The search model is not installed yet; the task waits for it."},
        {"vision-load", "visual_description", [] { throw StepFailuresVisionLoadError(); },
         "retry_wait 1 processing_failed", "processing_failed", StepFailuresVisionLoadError().localizedDescription()},
        {"language-timeout", "summary", [] { throw SchedulerError::timedOut(Model::language); },
         "retry_wait 1 processing_failed", "processing_failed", schedulerTimedOut},
        {"unhealthy", "summary", [] { throw SchedulerError::unhealthy(Model::embedding); },
         "retry_wait 1 processing_failed", "processing_failed", unhealthy},
        {"pipeline-error", "summary",
         [] {
             throw semantic::SemanticIndexPipeline::PipelineError(
                 semantic::SemanticIndexPipeline::PipelineError::Case::parsedDocumentMissing);
         },
         "retry_wait 1 processing_failed", "processing_failed", missingDocument},
        {"plain-error", "summary", [] { throw std::runtime_error("boom"); }, "retry_wait 1 processing_failed",
         "processing_failed", generic},
        {"no-vectors", "vector_index", nullptr, "retry_wait 1 processing_failed", "processing_failed",
         "There are no vector records to commit."},
        {"unknown-kind", "mystery_step", nullptr, "retry_wait 1 timeout_or_step_error", "timeout_or_step_error",
         "Unsupported processing step: mystery_step"},
        {"self-cancelled", "summary", [] { throw platform::CancellationError(); }, "retry_wait 1 interrupted", "",
         "The processing task was interrupted unexpectedly."},
        {"summary-model", "summary", [] { throw SummaryModelNotInstalledError(); }, "retry_wait 0 model_not_installed",
         "model_not_installed", "The summary model is not installed yet; the task waits for it."},
    };
    std::map<std::string, std::function<void()>> failures;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        addItem("item-" + rows[i].job, rows[i].job + ".md");
        addJob(rows[i].job, "item-" + rows[i].job, 0, {{rows[i].kind}}, static_cast<std::int64_t>(i));
        failures[rows[i].job] = rows[i].failure;
    }
    // A preemption that arrives after the item's processing was cancelled: the claim is withdrawn.
    addItem("item-withdrawn", "withdrawn.md");
    addJob("withdrawn", "item-withdrawn", 0, {{"summary"}}, -1);
    failures["withdrawn"] = [this] {
        execute("UPDATE processing_jobs SET cancellation_requested = 1 WHERE id = 'withdrawn'");
        throw SchedulerError::preempted();
    };
    const auto fail = [&](const std::string&, std::int64_t, const std::string& jobID, const StepContext&) {
        failures.at(jobID)();
    };
    summary->set(fail);
    visual->set(fail);
    services.semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(
        shared, models::ScheduledEmbeddingModel(std::make_shared<MissingEmbeddingModel>(), scheduler),
        semantic::MarkdownChunker(512, 48), semantic::SearchRelevancePolicy{}, clock);

    const std::int64_t recorded = now();  // the clock does not move: nothing comes due again
    makeQueue().start();
    ASSERT_TRUE(waitFor([&] { return isSettled(jobRow("summary-model")); }));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.job);
        EXPECT_EQ(stepRow(row.job, row.kind), row.step);
        const auto lines = logLinesOf(row.job);
        if (row.logCode.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], backgroundTaskLogTimestamp(clock.now()) + " level=error job=" + row.job + " item=item-" +
                                    row.job + " step=" + row.kind + " code=" + row.logCode + " message=" + row.message);
        }
        if (row.step.find(" 1 ") != std::string::npos) {  // a spent attempt: stored message, retry in 5 s
            EXPECT_EQ(stepText(row.job, "last_error_message"), row.message);
            EXPECT_EQ(stepNumber(row.job, "next_attempt_at"), recorded + 5'000);
        } else if (row.logCode == "model_not_installed") {
            // Whichever model is missing, the step carries the one waiting text the store writes.
            EXPECT_EQ(stepNumber(row.job, "next_attempt_at"), recorded + 60'000);
            EXPECT_EQ(stepText(row.job, "last_error_message"), "等待安装本地摘要模型。");
        } else {
            EXPECT_EQ(stepNumber(row.job, "next_attempt_at"), recorded + 5'000);
        }
    }
    EXPECT_EQ(jobRow("withdrawn"), "cancelled 1 -");
    EXPECT_EQ(stepRow("withdrawn", "summary"), "cancelled 1 -");
    EXPECT_TRUE(logLinesOf("withdrawn").empty());
}

TEST_F(StepFailuresTest, MissingSummaryModelWaitsAMinuteWithItsExactLogLine) {
    setLanguage("zh-Hans-CN");
    addItem("a", "a.md");
    addJob("j", "a", 0, {{"summary"}});
    summary->set([](const std::string&, std::int64_t, const std::string&, const StepContext&) {
        throw SummaryModelNotInstalledError();
    });
    makeQueue().start();
    ASSERT_TRUE(waitFor([&] { return stepRow("j", "summary") == "retry_wait 0 model_not_installed"; }));
    EXPECT_EQ(jobRow("j"), "retry_wait 1 -");
    EXPECT_EQ(stepNumber("j", "next_attempt_at"), now() + 60'000);
    EXPECT_EQ(taskLogLines(), std::vector<std::string>{backgroundTaskLogTimestamp(clock.now()) +
                                                       " level=error job=j item=a step=summary code=model_not_installed"
                                                       " message=摘要模型尚未安装，任务已暂停等待模型。"});
    // The attempt was not spent: once the model is there, the step runs as its first attempt.
    summary->set(nullptr);
    ASSERT_TRUE(driveUntil([&] { return jobRow("j").rfind("succeeded", 0) == 0; }));
    EXPECT_EQ(stepRow("j", "summary"), "succeeded 1 -");
}

// A missing model holds back only the step that found it missing: every job is claimed in turn, waits its own
// minute from its own claim, and is claimed again when that minute is up, its attempt still unspent.
TEST_F(StepFailuresTest, EachJobMissingTheModelWaitsItsOwnMinute) {
    constexpr int jobs = 3;
    addSummaryJobs(jobs);
    std::atomic<bool> installed{false};
    summary->set([&](const std::string&, std::int64_t, const std::string&, const StepContext&) {
        if (!installed) throw SummaryModelNotInstalledError();
    });
    auto& queue = makeQueue();
    queue.start();
    ASSERT_TRUE(waitFor([&] { return stepsWaitingForTheModel() == jobs; }));
    EXPECT_EQ(summary->calls().size(), static_cast<std::size_t>(jobs));
    for (int n = 0; n < jobs; ++n) {
        const std::string job = "n" + std::to_string(n);
        EXPECT_EQ(stepNumber(job, "next_attempt_at"), now() + ItemProcessingQueue::missingModelRecheckMilliseconds) << job;
        EXPECT_EQ(jobRow(job), "retry_wait 1 -") << job;
    }
    installed = true;
    ASSERT_TRUE(driveUntil([&] {
        return value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE status = 'succeeded'") == jobs;
    }, 1s, 61s));
    EXPECT_EQ(summary->calls().size(), 2u * jobs);
    for (int n = 0; n < jobs; ++n) EXPECT_EQ(stepRow("n" + std::to_string(n), "summary"), "succeeded 1 -");
}

// A visual description whose vision model cannot be loaded does not wait for it: the model's own text is
// logged and stored, and the step's single attempt is spent.
TEST_F(StepFailuresTest, AVisionModelThatCannotBeLoadedFailsTheVisualStepWithItsOwnText) {
    addItem("v", "photo.jpg");
    addJob("vision", "v", -1, {{"visual_description", 90, 1}});
    visual->set([](const std::string&, std::int64_t, const std::string&, const StepContext&) {
        throw StepFailuresVisionLoadError();
    });
    makeQueue().start();
    ASSERT_TRUE(waitFor([&] { return isSettled(jobRow("vision")); }));
    EXPECT_EQ(stepRow("vision", "visual_description"), "failed 1 processing_failed");
    EXPECT_EQ(jobRow("vision"), "failed 1 processing_failed");
    EXPECT_EQ(stepText("vision", "last_error_message"), StepFailuresVisionLoadError().localizedDescription());
    const auto lines = logLinesOf("vision");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" code=processing_failed message=" + StepFailuresVisionLoadError().localizedDescription()),
              std::string::npos)
        << lines[0];
}

TEST_F(StepFailuresTest, VisionWorkGivesWayToAnotherDueJobOfTheOrdinaryPriorities) {
    addItem("v1", "one.jpg");
    addItem("v2", "two.jpg");
    addItem("n", "note.md");
    addJob("vision-1", "v1", -10, {{"visual_description", 90, 1}}, 0);
    visualStepInsideAVisionLease(true);
    makeQueue().start();
    ASSERT_TRUE(waitFor([&] { return leaseHolders == 1; }));
    EXPECT_EQ(queue->currentClaim()->jobID, "vision-1");

    // Nothing else is due: the running job is no reason to give way to itself.
    queue->wake();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stepRow("vision-1", "visual_description"), "running 1 -");
    EXPECT_EQ(scheduler->activeCount(), 1u);

    // A job of priority -1 is due: the vision lease is preempted, the step deferred without spending its only
    // attempt, and the other job runs next.
    addJob("vision-2", "v2", -1, {{"visual_description", 90, 1}}, 1);
    queue->wake();
    ASSERT_TRUE(waitFor([&] { return stepRow("vision-1", "visual_description") == "retry_wait 0 resource_deferred"; }));
    EXPECT_EQ(stepNumber("vision-1", "next_attempt_at"), now() + 5'000);
    ASSERT_TRUE(waitFor([&] { return leaseHolders == 2; }));
    EXPECT_EQ(queue->currentClaim()->jobID, "vision-2");

    // An ordinary job is due: it preempts in turn and runs next.
    addJob("ordinary", "n", 0, {{"summary"}}, 2);
    queue->wake();
    ASSERT_TRUE(waitFor([&] { return stepRow("vision-2", "visual_description") == "retry_wait 0 resource_deferred"; }));
    ASSERT_TRUE(waitFor([&] { return jobRow("ordinary") == "succeeded 1 -"; }));
    EXPECT_EQ(summary->calls(), std::vector<std::string>{"ordinary"});
    EXPECT_TRUE(taskLogLines().empty());

    // A deferred vision job comes back; a new ordinary job preempts it, and waking while that ordinary job
    // runs preempts nothing.
    ASSERT_TRUE(driveUntil([&] { return leaseHolders == 3; }));
    const std::string resumed = queue->currentClaim()->jobID;
    test::Gate hold;
    summary->set([&](const std::string&, std::int64_t, const std::string&, const StepContext& context) { hold.wait(context.stop); });
    addItem("m", "more.md");
    addJob("ordinary-2", "m", 0, {{"summary"}}, 3);
    queue->wake();
    ASSERT_TRUE(waitFor([&] { return hold.isWaiting(); }));
    EXPECT_EQ(stepRow(resumed, "visual_description"), "retry_wait 0 resource_deferred");
    queue->wake();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(hold.isWaiting());
    EXPECT_EQ(queue->currentClaim()->jobID, "ordinary-2");
    hold.open();
    release.open();
    ASSERT_TRUE(driveUntil([&] {
        return stepRow("vision-1", "visual_description") == "succeeded 1 -" &&
               stepRow("vision-2", "visual_description") == "succeeded 1 -";
    }));
}

// Waking asks whether any due job of the ordinary priorities waits, not whether the claim would take it next:
// a summary in another language than the app's, or a job due while its first step's own retry time has not
// come, makes the running vision lease give way too.
TEST_F(StepFailuresTest, VisionWorkGivesWayToAnyDueOrdinaryJob) {
    const struct {
        const char* name;
        const char* change;  // applied to the ordinary job before waking
    } rows[] = {
        {"a summary in another language", "UPDATE processing_jobs SET language_code = 'xx-unknown' WHERE id = 'ordinary'"},
        {"a step whose own retry time has not come",
         "UPDATE processing_steps SET status = 'retry_wait', next_attempt_at = next_attempt_at + 600000"
         " WHERE job_id = 'ordinary'"},
    };
    addItem("v", "photo.jpg");
    addItem("n", "note.md");
    addJob("vision", "v", -10, {{"visual_description", 90, 3}}, 0);
    visualStepInsideAVisionLease(true);
    makeQueue().start();
    int holders = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(driveUntil([&] { return leaseHolders == holders; }));
        ASSERT_EQ(queue->currentClaim()->jobID, "vision");
        addJob("ordinary", "n", 0, {{"summary"}}, 1);
        execute(row.change);
        queue->wake();
        ASSERT_TRUE(waitFor([&] { return stepRow("vision", "visual_description").rfind("retry_wait", 0) == 0; }));
        EXPECT_EQ(stepText("vision", "last_error_code"), "resource_deferred");
        execute("DELETE FROM processing_steps WHERE job_id = 'ordinary'; DELETE FROM processing_jobs WHERE id = 'ordinary'");
        ++holders;
    }
    EXPECT_EQ(summary->calls().size(), 0u);
    release.open();
}

TEST_F(StepFailuresTest, VisionWorkNeverGivesWayToOtherVisionWork) {
    // An audit's description (-20) runs; a description the user asked for (-10) is due behind it. Only the
    // ordinary and the user's work (-1 and up) make a vision lease give way.
    addItem("audit", "audit.jpg");
    addItem("asked", "asked.jpg");
    addItem("n", "note.md");
    addJob("vision-audit", "audit", -20, {{"visual_description", 90, 1}}, 0);
    visualStepInsideAVisionLease(true);
    makeQueue().start();
    ASSERT_TRUE(waitFor([&] { return leaseHolders == 1; }));
    EXPECT_EQ(queue->currentClaim()->jobID, "vision-audit");
    addJob("vision-asked", "asked", -10, {{"visual_description", 90, 1}}, 1);
    queue->wake();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stepRow("vision-audit", "visual_description"), "running 1 -");
    EXPECT_EQ(scheduler->activeCount(), 1u);

    addJob("lowest", "n", -1, {{"summary"}}, 2);
    queue->wake();
    ASSERT_TRUE(waitFor([&] { return stepRow("vision-audit", "visual_description") == "retry_wait 0 resource_deferred"; }));
    release.open();
    ASSERT_TRUE(driveUntil([&] {
        return jobRow("lowest") == "succeeded 1 -" && stepRow("vision-audit", "visual_description") == "succeeded 1 -" &&
               stepRow("vision-asked", "visual_description") == "succeeded 1 -";
    }));
}

TEST_F(StepFailuresTest, VisionTimeOutsAndAnUnresponsiveVisionModel) {
    // The step's own 90 s budget runs out: "visual_timeout" with the seconds, its one attempt spent.
    addItem("slow", "slow.jpg");
    addJob("step-timeout", "slow", -1, {{"visual_description", 90, 1}}, 0);
    test::Gate never;
    visual->set([&](const std::string&, std::int64_t, const std::string&, const StepContext& context) { never.wait(context.stop); });
    makeQueue().start();
    ASSERT_TRUE(waitFor([&] { return never.isWaiting(); }));
    ASSERT_TRUE(waitForSleepers(2));
    clock.advance(90s);
    ASSERT_TRUE(waitFor([&] { return isSettled(stepRow("step-timeout", "visual_description")); }));
    EXPECT_EQ(stepRow("step-timeout", "visual_description"), "failed 1 visual_timeout");
    EXPECT_EQ(stepText("step-timeout", "last_error_message"),
              "Visual description took longer than 90 seconds and this item was skipped; it will be retried later.");
    EXPECT_EQ(logLinesOf("step-timeout"),
              std::vector<std::string>{backgroundTaskLogTimestamp(clock.now()) +
                                       " level=error job=step-timeout item=slow step=visual_description code=visual_timeout"
                                       " message=The visual description model did not finish within 90 seconds."});

    // The scheduler's 85 s deadline cancels a vision operation that then stops: the scheduler's time-out.
    addItem("late", "late.jpg");
    addJob("model-timeout", "late", -1, {{"visual_description", 90, 1}}, 1);
    visualStepInsideAVisionLease(true);
    ASSERT_TRUE(driveUntil([&] { return leaseHolders == 1; }));
    // Only just past the deadline: the operation stops of itself, and a clock that went on could run out
    // the 2 s grace before a busy machine lets it return (the unresponsive case below).
    for (int second = 0; second <= 85 && !isSettled(stepRow("model-timeout", "visual_description")); ++second) {
        schedulerClock.advance(1s);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(waitFor([&] { return isSettled(stepRow("model-timeout", "visual_description")); }));
    EXPECT_EQ(stepRow("model-timeout", "visual_description"), "failed 1 visual_timeout");
    EXPECT_EQ(stepText("model-timeout", "last_error_message"),
              "Visual description took longer than 90 seconds and this item was skipped; it will be retried in 1 hour.");
    ASSERT_EQ(logLinesOf("model-timeout").size(), 1u);
    EXPECT_NE(logLinesOf("model-timeout")[0].find(
                  " code=visual_timeout message=The visual description model did not finish within 90 seconds."),
              std::string::npos);

    // An operation that ignores the deadline: the scheduler quarantines the vision model as unresponsive, and
    // the store fails the visual step.
    addItem("stuck", "stuck.jpg");
    addJob("unresponsive", "stuck", -1, {{"visual_description", 90, 1}}, 2);
    visualStepInsideAVisionLease(false);
    ASSERT_TRUE(driveUntil([&] { return leaseHolders == 2; }));
    while (isSettled(stepRow("unresponsive", "visual_description")) == false) {
        schedulerClock.advance(1s);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(stepRow("unresponsive", "visual_description"), "failed 1 visual_timeout");
    EXPECT_FALSE(scheduler->isAvailable(Model::vision));
    ASSERT_TRUE(waitFor([&] { return logLinesOf("unresponsive").size() == 1; }));  // written after the store call
    EXPECT_EQ(logLinesOf("unresponsive"),
              std::vector<std::string>{backgroundTaskLogTimestamp(clock.now()) +
                                       " level=error job=unresponsive item=stuck step=visual_description"
                                       " code=model_unresponsive message=The vision model did not stop safely; the task"
                                       " waits until the model recovers or the app restarts."});
    release.open();
    EXPECT_TRUE(systemLogLines().empty());
}

TEST_F(StepFailuresTest, AnUnresponsiveModelQuarantinesTheStepUntilTheModelRecovers) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    addJob("language", "a", 0, {{"summary"}}, 0);
    addJob("embedding", "b", 0, {{"summary"}}, 1);
    std::atomic<int> embeddingCalls{0};
    summary->set([&](const std::string&, std::int64_t, const std::string& jobID, const StepContext&) {
        if (jobID == "language") throw SchedulerError::unresponsive(Model::language);
        if (++embeddingCalls == 1) throw SchedulerError::unresponsive(Model::embedding);
    });
    scheduler->quarantine(Model::language);  // still quarantined when the step is stored
    makeQueue().start();
    ASSERT_TRUE(waitFor([&] { return jobRow("embedding").rfind("succeeded", 0) == 0; }));

    EXPECT_EQ(stepRow("language", "summary"), "retry_wait 1 model_unresponsive");
    EXPECT_EQ(jobRow("language"), "retry_wait 1 model_unresponsive");
    EXPECT_EQ(stepNumber("language", "next_attempt_at"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(stepText("language", "last_error_message"), VaultStore::quarantineMessage(VaultStore::ProcessingModel::language));
    EXPECT_EQ(logLinesOf("language"),
              std::vector<std::string>{backgroundTaskLogTimestamp(clock.now()) +
                                       " level=error job=language item=a step=summary code=model_unresponsive"
                                       " message=The language model did not stop safely; the task waits until the"
                                       " model recovers or the app restarts."});
    // The embedding model was available again by the time its quarantine was stored: the job was released
    // at once ("safe_model_recovery", due now) and its step ran again.
    EXPECT_EQ(embeddingCalls, 2);
    EXPECT_EQ(stepRow("embedding", "summary"), "succeeded 2 -");
    EXPECT_EQ(logLinesOf("embedding").size(), 1u);
}

TEST_F(StepFailuresTest, AFailingQuarantineWriteBacksOffAndReportsOnFailuresOneAndSixteen) {
    addItem("a", "a.md");
    addJob("j", "a", 0, {{"summary", 600}});
    execute(
        "CREATE TABLE quarantine_gate (closed INTEGER); INSERT INTO quarantine_gate VALUES (1);"
        "CREATE TRIGGER quarantine_refused BEFORE UPDATE ON processing_steps"
        " WHEN NEW.last_error_code = 'model_unresponsive' AND EXISTS (SELECT 1 FROM quarantine_gate)"
        " BEGIN SELECT RAISE(ABORT, 'the disk is busy'); END;");
    summary->set([](const std::string&, std::int64_t, const std::string&, const StepContext&) {
        throw SchedulerError::unresponsive(Model::language);
    });
    scheduler->quarantine(Model::language);
    makeQueue().start();

    const auto backOffs = [&] {
        std::vector<std::int64_t> seconds;
        for (auto duration : queueClock.durations())
            if (duration != 5'000ms && duration != 600'000ms) seconds.push_back(duration.count() / 1000);
        return seconds;
    };
    for (std::size_t sleep = 1; sleep <= 15; ++sleep) {
        // Both the back-off and the lease renewal asleep: no sleep is being measured while time moves.
        ASSERT_TRUE(waitFor([&] { return backOffs().size() == sleep && queueClock.active() == 2; }));
        clock.advance(std::chrono::seconds(backOffs().back()));
    }
    ASSERT_TRUE(waitFor([&] { return systemLogLines().size() == 2 && backOffs().size() == 16; }));
    EXPECT_EQ(backOffs(), (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}));
    for (const auto& line : systemLogLines()) EXPECT_EQ(line.rfind("Tessaril: failed to persist model quarantine: ", 0), 0u);
    EXPECT_EQ(stepRow("j", "summary"), "running 1 -");  // the lease is kept while the write is retried
    EXPECT_TRUE(waitFor([&] { return value<std::int64_t>("SELECT lease_expires_at FROM processing_jobs WHERE id = 'j'") > now(); }));
    EXPECT_TRUE(taskLogLines().empty());

    execute("DELETE FROM quarantine_gate");
    ASSERT_TRUE(waitFor([&] { return queueClock.active() == 2; }));
    clock.advance(30s);
    ASSERT_TRUE(waitFor([&] { return stepRow("j", "summary") == "retry_wait 1 model_unresponsive"; }));
    ASSERT_TRUE(waitFor([&] { return taskLogLines().size() == 1; }));
    EXPECT_NE(taskLogLines()[0].find(" code=model_unresponsive "), std::string::npos);
    EXPECT_EQ(systemLogLines().size(), 2u);
    for (auto [failures, seconds] : std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {5, 16}, {6, 30}, {40, 30}})
        EXPECT_EQ(ItemProcessingQueue::quarantineRetryDelay(failures).count(), seconds);
}

TEST_F(StepFailuresTest, ARefusedQuarantineEndsAtOnceAndStopEndsTheRetries) {
    // The step is no longer running when the quarantine is written (409): one system log line, no retry,
    // and the queue goes on with the next job.
    addItem("a", "a.md");
    addItem("b", "b.md");
    addJob("gone", "a", 0, {{"summary"}}, 0);
    addJob("next", "b", 0, {{"summary"}}, 1);
    summary->set([this](const std::string&, std::int64_t, const std::string& jobID, const StepContext&) {
        if (jobID != "gone") return;
        execute("UPDATE processing_steps SET status = 'cancelled' WHERE job_id = 'gone'");
        throw SchedulerError::unresponsive(Model::language);
    });
    scheduler->quarantine(Model::language);
    makeQueue().start();
    // The refused job still holds its lease until it runs out; then the next job is claimed.
    ASSERT_TRUE(driveUntil([&] { return jobRow("next") == "succeeded 1 -"; }));
    EXPECT_EQ(systemLogLines(), std::vector<std::string>{"Tessaril: failed to persist model quarantine: Cannot quarantine a"
                                                         " processing step that is no longer running."});
    EXPECT_TRUE(taskLogLines().empty());

    // A write that keeps failing ends when the queue stops. The loop may still be on its way from the
    // last job, so the failing model and the refusing trigger are in place before the job exists.
    addItem("c", "c.md");
    summary->set([](const std::string&, std::int64_t, const std::string&, const StepContext&) {
        throw SchedulerError::unresponsive(Model::language);
    });
    execute(
        "CREATE TRIGGER quarantine_refused BEFORE UPDATE ON processing_steps"
        " WHEN NEW.last_error_code = 'model_unresponsive' BEGIN SELECT RAISE(ABORT, 'the disk is busy'); END;");
    addJob("busy", "c", 0, {{"summary"}}, 2);
    ASSERT_TRUE(driveUntil([&] { return systemLogLines().size() == 2; }));
    queue->stop();
    queue.reset();  // returns: the retry loop ended
    EXPECT_EQ(stepRow("busy", "summary"), "running 1 -");
}

}  // namespace
}  // namespace tessaril::processing
