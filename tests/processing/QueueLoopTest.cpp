// The processing loop over a real vault: claim order, lease renewal, time-outs with their retries, resource
// back-off, reading aloud, and the shell's start, stop, cancel and retry.
#include <gtest/gtest.h>

#include "index/processing/BackgroundTaskLog.hpp"
#include "platform/Errors.hpp"
#include "tests/processing/QueueTestSupport.hpp"

namespace tessaril::processing {
namespace {

using namespace std::chrono_literals;
using Priority = models::ModelScheduler::Priority;

// Drives the loop, which works beside the test, through a clock that moves only when a test moves
// it. A test adds jobs, scripts the summary step, often to block on a gate, and starts the queue;
// it then moves the clock and reads the outcome from the job and step rows. Because the loop
// answers in its own time, a test waits for a row or for the loop's sleepers before it moves the
// clock again. Short real sleeps stand before checks that nothing has happened.
class QueueLoopTest : public test::QueueFixture {
protected:
    // The column's name is spliced into the SQL because a placeholder can bind only a value. The
    // query names no step, so it suits jobs with a single step, as the callers' jobs have.
    std::int64_t stepValue(const std::string& jobID, const std::string& column) {
        return value<std::int64_t>("SELECT " + column + " FROM processing_steps WHERE job_id = ?", jobID);
    }
    // For a job whose lease is held; once the job has finished the column is NULL and is read
    // through optionalValue instead.
    std::int64_t leaseEnd(const std::string& jobID) {
        return value<std::int64_t>("SELECT lease_expires_at FROM processing_jobs WHERE id = ?", jobID);
    }
};

TEST_F(QueueLoopTest, ClaimsHighestPriorityFirstAndRenewsTheLeaseEveryFiveSeconds) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    addItem("c", "c.md");
    // Added in rising priority, so running them in the order of adding would give the reverse of
    // the expected calls.
    addJob("minus-ten", "a", -10, {{"summary"}}, 0);
    addJob("zero", "b", 0, {{"summary"}}, 1);
    addJob("hundred", "c", 100, {{"summary"}}, 2);
    test::Gate gate;
    // The step holds until the gate opens or its stop token fires, which keeps the first job
    // running while its lease is watched.
    summary->set([&](const std::string&, std::int64_t, const std::string&, const StepContext& context) {
        gate.wait(context.stop);
    });
    makeQueue().start();
    ASSERT_TRUE(waitFor([&] { return gate.isWaiting(); }));
    EXPECT_EQ(summary->calls(), std::vector<std::string>{"hundred"});
    ASSERT_TRUE(waitForSleepers(2));  // the lease renewal and the time-out

    const std::int64_t claimed = now();
    EXPECT_EQ(leaseEnd("hundred"), claimed + 15'000);
    EXPECT_EQ(value<std::string>("SELECT runner_id FROM processing_jobs WHERE id = 'hundred'"), queue->runnerID());
    // One millisecond short of the renewal: the pause gives a renewal that came too early time to
    // show in the row.
    clock.advance(4'999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(leaseEnd("hundred"), claimed + 15'000);
    clock.advance(1ms);
    // A renewal counts fifteen seconds from the moment it is made, not from the old end: 5,000 +
    // 15,000 = claimed + 20,000.
    EXPECT_TRUE(waitFor([&] { return leaseEnd("hundred") == claimed + 20'000; }));
    // The renewal must be asleep again before the clock moves, or its next five seconds would be
    // counted from a later time.
    ASSERT_TRUE(waitForSleepers(2));
    clock.advance(5'000ms);
    EXPECT_TRUE(waitFor([&] { return leaseEnd("hundred") == claimed + 25'000; }));

    gate.open();  // the rest follow at once, without a sleep between due steps
    // The lowest priority finishes last, so its success means the other two are done and the full
    // call list can be compared.
    ASSERT_TRUE(waitFor([&] { return jobRow("minus-ten") == "succeeded 1 -"; }));
    EXPECT_EQ(summary->calls(), (std::vector<std::string>{"hundred", "zero", "minus-ten"}));
    std::vector<Priority> priorities;
    for (const auto& context : summary->contexts()) priorities.push_back(context.currentPriority);
    EXPECT_EQ(priorities, (std::vector<Priority>{Priority::userInitiated, Priority::background, Priority::vision}));
    EXPECT_EQ(jobRow("hundred"), "succeeded 1 -");
    EXPECT_EQ(jobRow("zero"), "succeeded 1 -");
    EXPECT_EQ(optionalValue<std::int64_t>("SELECT lease_expires_at FROM processing_jobs WHERE id = 'hundred'"),
              std::nullopt);
    EXPECT_TRUE(taskLogLines().empty());

    // The edges of the three bands: below 0 is vision, 0 to 99 is background, and 100 is
    // user-initiated.
    EXPECT_EQ(ItemProcessingQueue::modelPriority(-1), Priority::vision);
    EXPECT_EQ(ItemProcessingQueue::modelPriority(0), Priority::background);
    EXPECT_EQ(ItemProcessingQueue::modelPriority(99), Priority::background);
    EXPECT_EQ(ItemProcessingQueue::modelPriority(100), Priority::userInitiated);
}

TEST_F(QueueLoopTest, StepTimeoutSpendsAttemptsWithGrowingDelaysThenFails) {
    addItem("a", "a.md");
    // A time-out of 2 seconds and at most 3 attempts.
    addJob("slow", "a", 0, {{"summary", 2, 3}});
    summary->set([&](const std::string&, std::int64_t, const std::string&, const StepContext& context) {
        test::Gate never;
        never.wait(context.stop);  // only the time-out ends it
    });
    makeQueue().start();
    // Declared outside the loop because the script set during the second round holds it by
    // reference and runs in the third.
    test::Gate stopsLate;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(waitFor([&] { return static_cast<int>(summary->calls().size()) == attempt; }));
        ASSERT_TRUE(waitFor([&] { return stepRow("slow", "summary") == "running " + std::to_string(attempt) + " -"; }));
        // Both the lease renewal and the time-out must be asleep before the clock moves, so that
        // the time-out is counted from the start just recorded.
        ASSERT_TRUE(waitForSleepers(2));
        const std::int64_t started = now();
        EXPECT_EQ(stepValue("slow", "started_at"), started);
        clock.advance(1'999ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(stepRow("slow", "summary"), "running " + std::to_string(attempt) + " -");
        clock.advance(1ms);
        // The time-out has passed, yet the row stays at running until the work returns. The clock
        // stands still meanwhile, so the failure is still dated two seconds after the start.
        if (attempt == 3) {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(stepRow("slow", "summary"), "running 3 -");
            stopsLate.open();
        }
        // A prefix test: it waits until the status is anything but running.
        ASSERT_TRUE(waitFor([&] { return stepRow("slow", "summary").rfind("running", 0) != 0; }));
        const std::int64_t failedAt = started + 2'000;
        EXPECT_EQ(value<std::string>("SELECT last_error_message FROM processing_steps WHERE job_id = 'slow'"),
                  "The processing step did not finish within 2 seconds.");
        if (attempt < 3) {
            EXPECT_EQ(stepRow("slow", "summary"), "retry_wait " + std::to_string(attempt) + " timeout_or_step_error");
            // The delay grows with the square of the attempt: 5,000 × 1 × 1, then 5,000 × 2 × 2.
            const std::int64_t due = failedAt + 5'000 * attempt * attempt;  // +5,000 ms, then +20,000 ms
            EXPECT_EQ(stepValue("slow", "next_attempt_at"), due);
            if (attempt == 2) {
                // The last attempt's work does not stop when asked: the step ends only once it has stopped.
                summary->set([&](const std::string&, std::int64_t, const std::string&, const StepContext&) {
                    // A default stop token can never be asked to stop, so only opening the gate
                    // ends this wait.
                    stopsLate.wait(std::stop_token{});
                });
            }
            ASSERT_TRUE(driveUntil([&] { return static_cast<int>(summary->calls().size()) == attempt + 1; }));
            EXPECT_EQ(now(), due);  // claimed on the first idle pass at which it is due
        } else {
            EXPECT_EQ(stepRow("slow", "summary"), "failed 3 timeout_or_step_error");
            EXPECT_EQ(jobRow("slow"), "failed 3 timeout_or_step_error");
        }
    }
    // Far longer than either retry delay, so a fourth attempt would have shown itself.
    driveFor(60s);
    EXPECT_EQ(summary->calls().size(), 3u);
    const auto lines = taskLogLines();
    ASSERT_EQ(lines.size(), 3u);
    // The last failure came just before the 60 seconds driven above, hence the subtraction.
    EXPECT_EQ(lines[2], backgroundTaskLogTimestamp(clock.now() - 60s) +
                            " level=error job=slow item=a step=summary code=timeout_or_step_error"
                            " message=The processing step did not finish within 2 seconds.");
}

TEST_F(QueueLoopTest, ResourceBackOffClaimsOnlyUserWork) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    addJob("ordinary", "a", 0, {{"summary"}});
    // One byte under 1 GiB, the largest amount that still counts as too little.
    queueConditions.setAvailableMemoryBytes(1'073'741'824 - 1);
    makeQueue().start();
    driveFor(20s, 5s);
    EXPECT_TRUE(summary->calls().empty());

    addJob("user", "b", 100, {{"summary"}});
    ASSERT_TRUE(driveUntil([&] { return summary->calls().size() == 1; }, 5s));
    EXPECT_EQ(summary->calls().front(), "user");
    driveFor(20s, 5s);
    EXPECT_EQ(summary->calls().size(), 1u);

    // Exactly 1 GiB is enough memory, but low-power mode or a serious or critical thermal state still hold
    // ordinary work back; a fair one does not.
    queueConditions.setAvailableMemoryBytes(1'073'741'824);
    // Memory is sufficient from here on, so low-power mode alone holds the ordinary job back.
    queueConditions.setLowPowerMode(true);
    driveFor(20s, 5s);
    // The clock does not move between leaving low-power mode and raising the thermal state, so no
    // driven time passes with every condition good.
    queueConditions.setLowPowerMode(false);
    for (auto state : {platform::ThermalState::serious, platform::ThermalState::critical}) {
        queueConditions.setThermalState(state);
        driveFor(20s, 5s);
    }
    // Still only the user's call: this one check covers low-power mode and both thermal states.
    EXPECT_EQ(summary->calls().size(), 1u);
    queueConditions.setThermalState(platform::ThermalState::fair);
    ASSERT_TRUE(driveUntil([&] { return summary->calls().size() == 2; }, 5s));
    EXPECT_EQ(summary->calls().back(), "ordinary");
}

TEST_F(QueueLoopTest, ReadingAloudHoldsEverythingBackAndDefersTheInterruptedStep) {
    addItem("a", "a.md");
    addJob("user", "a", 100, {{"summary"}});
    // The session is open before the queue starts, so the first pass already finds it.
    scheduler->beginSpeechSession("speech");
    makeQueue().start();
    driveFor(10s);
    EXPECT_TRUE(summary->calls().empty());  // not even a user job
    test::Gate gate;
    summary->set([&](const std::string&, std::int64_t, const std::string&, const StepContext& context) {
        gate.wait(context.stop);
    });
    scheduler->endSpeechSession("speech");
    queue->wake();
    ASSERT_TRUE(driveUntil([&] { return gate.isWaiting(); }));

    // The shell begins a new session and pauses the queue: the step is deferred, its attempt not spent.
    scheduler->beginSpeechSession("speech-2");
    const std::int64_t paused = now();
    queue->pauseForSpeech();
    ASSERT_TRUE(waitFor([&] { return stepRow("user", "summary") == "retry_wait 0 resource_deferred"; }));
    EXPECT_EQ(jobRow("user"), "retry_wait 0 resource_deferred");
    // A deferral waits a flat five seconds from the pause.
    EXPECT_EQ(stepValue("user", "next_attempt_at"), paused + 5'000);
    EXPECT_TRUE(waitFor([&] { return !queue->currentClaim(); }));
    // Goes past the five-second deferral: the step is due again, but the open session still keeps
    // it from being claimed.
    driveFor(10s);
    EXPECT_EQ(summary->calls().size(), 1u);
    scheduler->endSpeechSession("speech-2");
    gate.open();
    queue->wake();
    // Only the front of the job's row is compared, leaving its error column open. The count is 1
    // because the deferred run was not charged.
    ASSERT_TRUE(driveUntil([&] { return jobRow("user").rfind("succeeded 1", 0) == 0; }));
    EXPECT_EQ(stepRow("user", "summary"), "succeeded 1 -");
    EXPECT_TRUE(taskLogLines().empty());
}

TEST_F(QueueLoopTest, CancelStopAndStart) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    addItem("c", "c.md");
    addJob("a-job", "a", 0, {{"summary"}, {"chunk"}}, 0);
    addJob("c-job", "c", 0, {{"summary"}}, 1);
    test::Gate gate;
    summary->set([&](const std::string&, std::int64_t, const std::string&, const StepContext& context) {
        gate.wait(context.stop);
    });
    auto& q = makeQueue();
    EXPECT_FALSE(q.hasLoop());
    q.start();
    // A second start changes nothing: a single call is recorded below.
    q.start();
    ASSERT_TRUE(waitFor([&] { return gate.isWaiting(); }));
    EXPECT_EQ(summary->calls(), std::vector<std::string>{"a-job"});

    // Cancelling another item leaves the running step alone; cancelling its own item cancels it.
    q.cancel("b", 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gate.isWaiting());
    q.cancel("a", 1);
    ASSERT_TRUE(waitFor([&] { return jobRow("a-job") == "cancelled 1 -"; }));
    EXPECT_EQ(stepRow("a-job", "summary"), "cancelled 1 -");

    // Stopping the queue interrupts the running step: neither withdrawn nor paused, it spends its attempt.
    ASSERT_TRUE(waitFor([&] { return gate.isWaiting() && summary->calls().size() == 2; }));
    // By now the second job is the one blocked on the gate, the cancelled job having made way for
    // it.
    q.stop();
    ASSERT_TRUE(waitFor([&] { return stepRow("c-job", "summary") == "retry_wait 1 interrupted"; }));
    EXPECT_EQ(value<std::string>("SELECT last_error_message FROM processing_steps WHERE job_id = 'c-job'"),
              "The processing task was interrupted unexpectedly.");
    EXPECT_TRUE(waitFor([&] { return !q.currentClaim(); }));

    // A stopped queue never starts again.
    gate.open();
    // With the gate open and the clock moved well past the retry delay, a revived loop would run
    // the step and add a third call.
    q.start();
    q.wake();
    clock.advance(60s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(summary->calls().size(), 2u);
    EXPECT_EQ(stepRow("c-job", "summary"), "retry_wait 1 interrupted");
}

TEST_F(QueueLoopTest, RetryIsRefusedWhileTheModelIsQuarantinedAndWakesOtherwise) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    addJob("stuck", "a", 0, {{"summary"}});
    addJob("failed", "b", 0, {{"summary"}});
    // One job is parked at the largest 64-bit time, so it never falls due by itself; the other has
    // used up three attempts.
    execute(
        "UPDATE processing_jobs SET status = 'retry_wait', last_error_code = 'model_unresponsive',"
        " next_attempt_at = 9223372036854775807 WHERE id = 'stuck';"
        "UPDATE processing_jobs SET status = 'failed', attempt_count = 3, last_error_code = 'processing_failed'"
        " WHERE id = 'failed';"
        "UPDATE processing_steps SET status = 'failed', attempt_count = 3 WHERE job_id = 'failed';");
    auto& q = makeQueue();
    EXPECT_THROW(q.retry("a"), VaultStore::ProcessingRetryError);
    // The refusal comes before any loop is started.
    EXPECT_FALSE(q.hasLoop());

    // Retrying starts the loop without a call to start, and raises the job to user priority.
    q.retry("b");
    EXPECT_TRUE(q.hasLoop());
    EXPECT_EQ(value<std::int64_t>("SELECT priority FROM processing_jobs WHERE id = 'failed'"), 100);
    // The count reads 1, not 4, since the retry clears the spent attempts.
    ASSERT_TRUE(waitFor([&] { return jobRow("failed") == "succeeded 1 -"; }));
}

}  // namespace
}  // namespace tessaril::processing
