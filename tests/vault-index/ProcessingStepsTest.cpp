/*
 * Drives the vault's processing queue through the store's claim, complete, fail, defer, cancel and
 * quarantine calls, then reads the job and step rows back with SQL. A typical test enqueues work
 * inside a write, claims a step under a runner name, and reports an outcome with that same claim
 * and name. Jobs and steps are checked separately, because each has its own status, attempt count,
 * next attempt time and error fields, and an outcome may change one and not the other. The tests
 * move time with advance(), so leases, retry times and durations are compared to the exact
 * millisecond. Two tests without the fixture pin how failures map to error codes and how long
 * messages are cut.
 */
#include "vault/model/ProcessingFailureCodes.hpp"
#include "tests/vault-index/IndexFixture.hpp"
#include "vault/index/ProcessingClaim.hpp"
#include "vault/index/ProcessingPlans.hpp"

using namespace tessaril;

namespace {

// In milliseconds, the unit of now() and advance(). A lease taken at 0 is still live at 14,999 and
// over at 15,000, so advancing by exactly this value loses it.
constexpr std::int64_t lease = 15'000;

// Gives the tests one-string views of rows, so a single comparison covers several columns, and a
// way to insert jobs straight into the tables with a chosen list of steps and statuses.
class ProcessingStepsTest : public test::IndexFixture {
protected:
    std::string jobStatus(const std::string& id) {
        return value<std::string>("SELECT status FROM processing_jobs WHERE id = ?", id);
    }
    std::string stepRow(const std::string& id) {
        // Status, attempt count and error code in one string, such as "retry_wait 0
        // resource_deferred". The coalesce is needed because in SQL joining text with NULL gives
        // NULL, which would lose the whole row's text when there is no error.
        return value<std::string>("SELECT status || ' ' || attempt_count || ' ' || coalesce(last_error_code, '-')"
                                  " FROM processing_steps WHERE id = ?",
                                  id);
    }
    // A pending job created at now + `created` ms whose steps have the statuses given ("kind" or "kind:status").
    void addJob(const std::string& id, const std::string& item, const std::vector<std::string>& steps,
                std::int64_t created = 0) {
        write([&](sqlite::Connection& c) {
            // Only created_at and updated_at are shifted by `created`; next_attempt_at is the
            // present moment. A job "created" 5 ms ahead is therefore due at once, and the offset
            // serves only to order it among the others.
            c.execute("INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, next_attempt_at,"
                      " created_at, updated_at) VALUES (?1, ?2, 1, 'test_' || ?1, 'pending', ?3, ?4, ?4)",
                      id, item, now(), now() + created);
            for (std::size_t n = 0; n < steps.size(); ++n) {
                // "chunk:retry_wait" splits into "chunk" and "retry_wait". Without a colon find
                // gives npos, so the first substr takes the whole text and the status falls back
                // to "pending".
                const auto colon = steps[n].find(':');
                const std::string kind = steps[n].substr(0, colon);
                const std::string status = colon == std::string::npos ? "pending" : steps[n].substr(colon + 1);
                // The step's id is the job's id, a dash and the kind, such as "old-chunk", and the
                // tests rely on that form. Two steps of one kind in the same job would get the
                // same id. The position in the list becomes step_order, counted from 0.
                c.execute("INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, timeout_seconds,"
                          " next_attempt_at, created_at) VALUES (?1 || '-' || ?3, ?1, ?2, ?3, ?4, 60, ?5, ?5)",
                          id, static_cast<std::int64_t>(n), kind, status, now());
            }
        });
    }
    // The query plan's lines of one statement.
    std::vector<std::string> planOf(const std::string& sql) {
        return store->database().read([&](sqlite::Connection& c) {
            std::vector<std::string> lines;
            // Column 3 of an EXPLAIN QUERY PLAN row is the readable detail text. The statement is
            // only planned, not run, so its parameters can stay unbound.
            auto plan = c.prepare("EXPLAIN QUERY PLAN " + sql);
            while (plan.step()) lines.push_back(plan.row().get<std::string>(3));
            return lines;
        });
    }
};

TEST_F(ProcessingStepsTest, OneLiveLeaseInTheWholeVaultAndRunnerLostRecovery) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    write([&](sqlite::Connection& c) {
        VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), 5);
        VaultStore::enqueueItemCardIndexJob(c, "b", 1, now() + 1, 5);
    });
    const auto first = store->claimNextProcessingStep("r1", lease);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->itemID, "a");
    EXPECT_EQ(first->stepKind, "item_embedding");
    EXPECT_EQ(first->attemptCount, 1);
    EXPECT_EQ(first->timeoutSeconds, 600);
    EXPECT_FALSE(store->claimNextProcessingStep("r2", lease));  // b is due, but a's lease is live

    // The renewal counts from the moment it is made, not from the old end: renewed at 14,000, the
    // lease now runs to 29,000. The claim at 28,999 still finds it live, and one millisecond later
    // it is over.
    advance(14'000);
    store->renewProcessingLease(first->jobID, "r1", lease);
    store->renewProcessingLease(first->jobID, "other", 1);  // not its runner: nothing happens
    advance(14'999);
    // b's enqueue time is long past here, so a's renewed lease is the only thing that holds b
    // back. This also shows that the renewal by "other" for 1 ms did not shorten the lease.
    EXPECT_FALSE(store->claimNextProcessingStep("r2", lease));
    advance(1);
    // Stands for a summary left running by the lost runner. Releasing the expired lease must also
    // put this row back to pending and clear started_at, which gives "pending-" below.
    write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, status, created_at, started_at)"
                  " SELECT 's', 'a', 1, id, 'running', 1, 1 FROM summary_generations WHERE is_active = 1");
    });
    // The expired lease is released first ("runner_lost"), then the oldest job is claimed again.
    const auto again = store->claimNextProcessingStep("r2", lease);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->jobID, first->jobID);
    EXPECT_EQ(again->attemptCount, 2);
    EXPECT_EQ(value<std::string>("SELECT status || coalesce(started_at, '-') FROM summary_jobs"), "pending-");
    // Runner "r2" followed by attempt count 2 reads "r22".
    EXPECT_EQ(value<std::string>("SELECT runner_id || attempt_count FROM processing_jobs WHERE id = ?", first->jobID),
              "r22");

    // A runner that lost its lease changes nothing.
    store->completeProcessingStep(*first, "r1");
    EXPECT_EQ(stepRow(first->stepID), "running 2 -");
    store->completeProcessingStep(*again, "r2");
    EXPECT_EQ(stepRow(first->stepID), "succeeded 2 -");
    // The job goes back to pending between steps, with current_step_order moved from 0 to 1. It
    // has to be claimed again for its second step, and as the older job it still comes before b.
    EXPECT_EQ(value<std::string>("SELECT status || current_step_order FROM processing_jobs WHERE id = ?", first->jobID),
              "pending1");
    const auto last = store->claimNextProcessingStep("r2", lease);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->stepKind, "vector_index");
    store->completeProcessingStep(*last, "r2");
    EXPECT_EQ(jobStatus(first->jobID), "succeeded");
}

TEST_F(ProcessingStepsTest, LostLeaseOnTheLastAttemptFailsTheJob) {
    addItem("a", "a.md");
    const auto job = write([&](sqlite::Connection& c) { return VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), 5); });
    // Two attempts already used, so the claim below makes the third, which is the last one
    // allowed. Losing its lease then leaves nothing to retry.
    execute("UPDATE processing_steps SET attempt_count = 2 WHERE step_order = 0");
    ASSERT_TRUE(store->claimNextProcessingStep("r", lease));
    advance(lease);
    // This call does the recovery although it returns nothing: it finds the expired lease, fails
    // the job with "runner_lost" and stamps finished_at with the current time.
    EXPECT_FALSE(store->claimNextProcessingStep("r", lease));
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || last_error_code || ' ' || (finished_at = ?) FROM processing_jobs",
                                 now()),
              "failed runner_lost 1");
    EXPECT_EQ(value<std::string>("SELECT last_error_message FROM processing_steps WHERE step_order = 0"),
              "上一次执行被中断，任务已自动恢复。");
}

TEST_F(ProcessingStepsTest, FailuresRetryAtGrowingIntervalsThenFailForGood) {
    addItem("a", "a.md");
    const auto job = write([&](sqlite::Connection& c) { return VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), 5); });
    // 1,999 letters, one two-byte character and a tail. A limit of 2,000 bytes would split the
    // "é"; counting characters keeps it whole as the 2,000th and drops the tail.
    const std::string longMessage = std::string(1'999, 'x') + "é" + "tail";
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const auto claim = store->claimNextProcessingStep("r", lease);
        ASSERT_TRUE(claim) << attempt;
        EXPECT_EQ(claim->attemptCount, attempt);
        // The duration is measured from the claim of this attempt. It stays 250 in each round,
        // although the waits between attempts add up to far more.
        advance(250);
        store->finishProcessingStep(*claim, "r", "processing_failed", longMessage);
        // The wait grows with the square of the attempt: 5,000, 20,000, then 45,000 ms. It is
        // counted from the failure, not from the claim, and the step gets this time even on the
        // third attempt, when the job has failed and will not use it.
        const std::int64_t expectedNext = now() + 5'000 * attempt * attempt;
        EXPECT_EQ(value<std::int64_t>("SELECT next_attempt_at FROM processing_steps WHERE id = ?", claim->stepID),
                  expectedNext);
        EXPECT_EQ(value<std::int64_t>("SELECT duration_ms FROM processing_steps WHERE id = ?", claim->stepID), 250);
        EXPECT_EQ(jobStatus(job), attempt < 3 ? "retry_wait" : "failed");
        EXPECT_FALSE(store->claimNextProcessingStep("r", lease));  // not due yet
        // Advancing by exactly the wait is enough for the next round's claim, so a step is due
        // when its time equals the clock.
        advance(5'000 * attempt * attempt);
    }
    EXPECT_EQ(value<std::string>("SELECT last_error_message FROM processing_jobs"), std::string(1'999, 'x') + "é");
    // SQLite's length() counts characters for text, not bytes, so the stored 2,001 bytes report as
    // 2,000.
    EXPECT_EQ(value<std::int64_t>("SELECT length(last_error_message) FROM processing_steps WHERE step_order = 0"), 2'000);
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_steps WHERE step_order = 1"), "pending");
    // The 45,000 ms have passed by now, so it is the job's failed status that keeps it from being
    // claimed, not its next attempt time. Its second step is still pending and is not offered
    // either.
    EXPECT_FALSE(store->claimNextProcessingStep("r", lease));
    // A job that fails for good also leaves a derived error code, filed under the job's id.
    EXPECT_EQ(value<std::string>("SELECT error_code FROM analytics_error_codes WHERE failure_id = ?", job), "E90002");
}

TEST_F(ProcessingStepsTest, SummaryStepsWaitForTheirLanguage) {
    addItem("a", "a.pdf");
    addItem("b", "b.pdf");
    write([&](sqlite::Connection& c) {
        VaultStore::enqueueManualSummaryJob(c, "a", 1, now(), "manual_summary_v1", "zh-Hans-CN");
        VaultStore::enqueueNativeDocumentJob(c, "b", 1, now());
    });
    // Skips the parsing so that a summary is the next step to claim.
    execute("UPDATE processing_steps SET status = 'succeeded' WHERE step_kind = 'parse'");
    auto claim = store->claimNextProcessingStep("r", lease);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->itemID, "b");  // a's summary waits for Simplified Chinese
    EXPECT_EQ(claim->stepKind, "summary");
    // Ends b's job, so none of its later steps can be claimed. The empty claim that follows can
    // then only mean that a is still waiting for its language.
    store->cancelClaimedStep(*claim, "r");
    EXPECT_FALSE(store->claimNextProcessingStep("r", lease));
    // Nothing in a's rows is changed here. The language is compared at claim time, so switching it
    // is enough to make the waiting summary claimable.
    setLanguage("zh-Hans-CN");
    claim = store->claimNextProcessingStep("r", lease);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->itemID, "a");
    EXPECT_EQ(claim->priority, 10);
}

TEST_F(ProcessingStepsTest, DeferralsDoNotCountAttempts) {
    addItem("a", "a.pdf");
    write([&](sqlite::Connection& c) { VaultStore::enqueueNativeDocumentJob(c, "a", 1, now()); });
    auto claim = store->claimNextProcessingStep("r", lease);
    // The claim raised the count to 1, and the deferral takes that back on both the step and the
    // job. Waiting for resources must not use up one of the three attempts.
    store->deferProcessingStep(*claim, "r", now() + 5'000);
    EXPECT_EQ(stepRow(claim->stepID), "retry_wait 0 resource_deferred");
    EXPECT_EQ(value<std::int64_t>("SELECT attempt_count FROM processing_jobs"), 0);
    // Puts the step and job back to running without a claim, so the count is still 0. The second
    // deferral must then leave it at 0 and not go down to -1.
    execute("UPDATE processing_steps SET status = 'running' WHERE id = '" + claim->stepID +
            "'; UPDATE processing_jobs SET status = 'running', runner_id = 'r'");
    store->deferProcessingStep(*claim, "r", now() + 5'000);
    EXPECT_EQ(stepRow(claim->stepID), "retry_wait 0 resource_deferred");

    // The summary model is missing: the step waits, and comes back when the model arrives.
    advance(5'000);
    execute("UPDATE processing_steps SET status = 'succeeded' WHERE step_kind = 'parse'");
    claim = store->claimNextProcessingStep("r", lease);
    ASSERT_EQ(claim->stepKind, "summary");
    store->deferForMissingModel(*claim, "r", now() + 60'000);
    EXPECT_EQ(stepRow(claim->stepID), "retry_wait 0 model_not_installed");
    EXPECT_EQ(value<std::string>("SELECT last_error_message FROM processing_steps WHERE id = ?", claim->stepID),
              "等待安装本地摘要模型。");
    EXPECT_FALSE(store->claimNextProcessingStep("r", lease));
    // The 60 seconds have not passed. Resuming clears the wait and the step's error code, so the
    // step can be claimed at the same instant.
    store->resumeJobsWaitingForModel();
    EXPECT_EQ(stepRow(claim->stepID), "pending 0 -");
    EXPECT_EQ(jobStatus(claim->jobID), "pending");
    EXPECT_TRUE(store->claimNextProcessingStep("r", lease));
}

// A missing model holds back the claimed step and its job only, until the time passed, whatever the step's
// kind; the job keeps its attempt count and error fields, and installing the model brings back only summary
// steps.
TEST_F(ProcessingStepsTest, AStepMissingItsModelWaitsAloneUntilTheTimeGiven) {
    const struct {
        const char* stepKind;
        std::int64_t waits;     // ms after now passed as the next attempt time
        const char* afterResume;  // the step and its job once the model is installed
    } rows[] = {
        {"summary", 60'000, "pending pending"},
        {"chunk", 30'000, "retry_wait retry_wait"},
        {"visual_description", 90'000, "retry_wait retry_wait"},
    };
    // Shows next_attempt_at as the distance from now, so the expected text can use the wait
    // itself, as in "retry_wait 1 60000 resource_deferred earlier".
    const auto jobRow = [&](const std::string& id) {
        return value<std::string>("SELECT status || ' ' || attempt_count || ' ' || (next_attempt_at - ?) || ' ' ||"
                                  " coalesce(last_error_code, '-') || ' ' || coalesce(last_error_message, '-')"
                                  " FROM processing_jobs WHERE id = ?",
                                  now(), id);
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stepKind);
        const std::string n = std::to_string(index++);
        addItem("i" + n, "i" + n + ".md");
        addItem("k" + n, "k" + n + ".md");
        addJob("j" + n, "i" + n, {row.stepKind});
        addJob("same" + n, "k" + n, {row.stepKind}, 1);  // needs the same model, not claimed yet
        // Gives the job an older error that differs from the one the deferral writes on the step.
        // If the deferral also wrote to the job, this text would be lost.
        execute("UPDATE processing_jobs SET last_error_code = 'resource_deferred', last_error_message = 'earlier'"
                " WHERE id = 'j" + n + "'");
        // The clock stands still inside the loop, so jobs deferred in earlier rounds are not due
        // and their partners have finished. Of this round's two jobs, "j" was created 1 ms earlier
        // and comes first.
        const auto claim = store->claimNextProcessingStep("r", lease);
        ASSERT_TRUE(claim);
        ASSERT_EQ(claim->stepID, "j" + n + "-" + row.stepKind);
        store->deferForMissingModel(*claim, "r", now() + row.waits);
        EXPECT_EQ(stepRow(claim->stepID), "retry_wait 0 model_not_installed");
        EXPECT_EQ(value<std::string>("SELECT last_error_message || ' ' || (next_attempt_at - ?)"
                                     " FROM processing_steps WHERE id = ?",
                                     now(), claim->stepID),
                  "等待安装本地摘要模型。 " + std::to_string(row.waits));
        // The step's count went back to 0 but the job's stays at 1, unlike after
        // deferProcessingStep, which lowers both.
        EXPECT_EQ(jobRow("j" + n), "retry_wait 1 " + std::to_string(row.waits) + " resource_deferred earlier");
        // The other job is claimed next and runs.
        EXPECT_EQ(stepRow("same" + n + "-" + row.stepKind), "pending 0 -");
        const auto other = store->claimNextProcessingStep("r", lease);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->jobID, "same" + n);
        store->completeProcessingStep(*other, "r");
    }
    // A second job missing the model does not join a wait already in place: it waits the time it was given.
    addItem("late", "late.md");
    addJob("late", "late", {"summary"}, 2);
    // After 10,000 ms the first job's wait has 50,000 left. "late" is then given 60,000 of its
    // own, and the check below would show 50,000 if it had taken over the earlier time.
    advance(10'000);
    const auto claim = store->claimNextProcessingStep("r", lease);
    ASSERT_TRUE(claim);
    ASSERT_EQ(claim->jobID, "late");
    store->deferForMissingModel(*claim, "r", now() + 60'000);
    EXPECT_EQ(jobRow("late"), "retry_wait 1 60000 - -");

    // Goes by the kind of step, not by the error code: the chunk and visual_description steps
    // carry model_not_installed too, yet they stay in retry_wait.
    store->resumeJobsWaitingForModel();
    index = 0;
    for (const auto& row : rows) {
        const std::string n = std::to_string(index++);
        EXPECT_EQ(value<std::string>("SELECT s.status || ' ' || j.status FROM processing_steps s JOIN processing_jobs j"
                                     " ON j.id = s.job_id WHERE j.id = ?",
                                     "j" + n),
                  row.afterResume)
            << row.stepKind;
    }
    EXPECT_EQ(jobStatus("late"), "pending");
}

// Completing a step leaves the job's last error as it was: only a new failure or deferral rewrites it.
TEST_F(ProcessingStepsTest, CompletingAStepKeepsTheJobsLastError) {
    addItem("a", "a.md");
    const auto job = write([&](sqlite::Connection& c) { return VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), 5); });
    const auto jobError = [&] {
        return value<std::string>("SELECT status || ' ' || coalesce(last_error_code, '-') || ' ' ||"
                                  " coalesce(last_error_message, '-') FROM processing_jobs WHERE id = ?",
                                  job);
    };
    auto claim = store->claimNextProcessingStep("r", lease);
    // Deferred until now, so the step is due again at once and can be claimed without moving the
    // clock. This deferral writes a code to the job but no message, hence the dash.
    store->deferProcessingStep(*claim, "r", now());
    EXPECT_EQ(jobError(), "retry_wait resource_deferred -");
    claim = store->claimNextProcessingStep("r", lease);
    ASSERT_TRUE(claim);
    store->completeProcessingStep(*claim, "r");
    EXPECT_EQ(jobError(), "pending resource_deferred -");
    claim = store->claimNextProcessingStep("r", lease);
    ASSERT_TRUE(claim);
    store->finishProcessingStep(*claim, "r", "processing_failed", "disk busy");
    EXPECT_EQ(jobError(), "retry_wait processing_failed disk busy");
    // It is the second step's first failure, so it waits 5,000 ms; attempts are counted for each
    // step.
    advance(5'000);
    claim = store->claimNextProcessingStep("r", lease);
    ASSERT_TRUE(claim);
    store->completeProcessingStep(*claim, "r");
    // A succeeded job can therefore still show an error code and message. Only its status tells
    // whether it failed.
    EXPECT_EQ(jobError(), "succeeded processing_failed disk busy");
}

// Cancelling a claimed step ends that step and its job; the steps behind it keep their status until the next
// repair, and another runner's job is left alone.
TEST_F(ProcessingStepsTest, CancellingAClaimedStepEndsTheStepAndItsJob) {
    addItem("a", "a.pdf");
    write([&](sqlite::Connection& c) { VaultStore::enqueueNativeDocumentJob(c, "a", 1, now()); });
    const auto claim = store->claimNextProcessingStep("r", lease);
    ASSERT_EQ(claim->stepKind, "parse");
    store->cancelClaimedStep(*claim, "other");  // not this runner's job: only its claimed step is touched
    // Four of the five steps are pending because the first was claimed. The cancel by another
    // runner must not spread to them.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_steps WHERE status = 'pending'"), 4);
    store->cancelClaimedStep(*claim, "r");
    // IS yields 0 for a NULL finished_at, where = would yield NULL, and group_concat would then
    // leave out the unfinished steps. The inner SELECT puts the steps in order before they are
    // joined.
    EXPECT_EQ(value<std::string>("SELECT group_concat(step_kind || ' ' || status || ' ' || (finished_at IS ?), ', ')"
                                 " FROM (SELECT * FROM processing_steps ORDER BY step_order)",
                                 now()),
              "parse cancelled 1, summary pending 0, chunk pending 0, embedding pending 0, vector_index pending 0");
    EXPECT_EQ(jobStatus(claim->jobID), "cancelled");
    // Four steps still read pending, but their job is cancelled, so they do not count as work even
    // at a later time.
    EXPECT_FALSE(store->hasPendingProcessing(now() + 100'000));
}

TEST_F(ProcessingStepsTest, UnwantedWorkIsCancelledNotFinished) {
    addItem("a", "a.md");
    write([&](sqlite::Connection& c) { VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), 5); });
    auto claim = store->claimNextProcessingStep("r", lease);
    EXPECT_FALSE(store->isProcessingClaimAbandoned(claim->jobID));
    // A job that cannot be found counts as abandoned, so a runner whose job has vanished learns
    // that it can stop.
    EXPECT_TRUE(store->isProcessingClaimAbandoned("no-such-job"));
    // The job was made for content version 1. Once the item moves on to version 2 the result is of
    // no use, and completing the step records it as cancelled and sets the job's cancellation
    // flag.
    execute("UPDATE items SET content_version = 2");
    EXPECT_TRUE(store->isProcessingClaimAbandoned(claim->jobID));
    store->completeProcessingStep(*claim, "r");
    EXPECT_EQ(stepRow(claim->stepID), "cancelled 1 -");
    EXPECT_EQ(value<std::string>("SELECT status || cancellation_requested FROM processing_jobs"), "cancelled1");
}

// A job the user cancelled while its step ran, sent back to waiting by its outcome, stays waiting with its
// request: no claim takes it again, and the queue repair ends it.
TEST_F(ProcessingStepsTest, AFlaggedJobSentBackToWaitingIsNeverClaimedAgain) {
    // Each outcome is a different way back to retry_wait. For the lost lease the runner reports
    // nothing; the claim made after the outcome is what releases the job.
    const struct {
        const char* name;
        std::function<void(const ProcessingStepClaim&)> outcome;
    } rows[] = {
        {"a failure with attempts left",
         [&](const ProcessingStepClaim& c) { store->finishProcessingStep(c, "r", "timeout_or_step_error", "slow"); }},
        {"a missing model", [&](const ProcessingStepClaim& c) { store->deferForMissingModel(c, "r", now()); }},
        {"a lost lease", [&](const ProcessingStepClaim&) { advance(lease); }},
        {"a quarantine the model recovered from",
         [&](const ProcessingStepClaim& c) {
             const auto message = VaultStore::quarantineMessage(VaultStore::ProcessingModel::embedding);
             store->quarantineProcessingStep(c, "r", VaultStore::ProcessingModel::embedding, now(), message);
             store->retryModelUnresponsiveJobs(VaultStore::ProcessingModel::embedding);
         }},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string item = "i" + std::to_string(index++);
        addItem(item, item + ".md");
        const auto job =
            write([&](sqlite::Connection& c) { return VaultStore::enqueueItemCardIndexJob(c, item, 1, now(), 5); });
        const auto claim = store->claimNextProcessingStep("r", lease);
        ASSERT_TRUE(claim);
        // Also checks the earlier rounds: their flagged jobs are older and long past due, yet the
        // new job is the one claimed.
        ASSERT_EQ(claim->jobID, job);
        execute("UPDATE processing_jobs SET cancellation_requested = 1 WHERE id = '" + job + "'");
        row.outcome(*claim);
        // Longer than any wait set by the outcomes above, so the cancellation request is the only
        // thing left that can hold the job back.
        advance(100'000);
        EXPECT_FALSE(store->claimNextProcessingStep("r", lease));
        EXPECT_EQ(value<std::string>("SELECT status || cancellation_requested FROM processing_jobs WHERE id = ?", job),
                  "retry_wait1");
        // Compares just the ten characters of the status, because the attempt count and error code
        // after it differ from row to row.
        EXPECT_EQ(stepRow(claim->stepID).substr(0, 10), "retry_wait");
    }
}

TEST(ProcessingFailureCodes, DerivationTable) {
    const auto errorCode = [](auto&&... a) { return AnalyticsFailure::deriveErrorCode(a...); };
    struct Case {
        const char* task;
        std::optional<std::string> failure;
        const char* message;
        const char* code;
    };
    // The rows show what decides first. A failure that is already a code is returned unchanged. A
    // known message beats the failure and the task: a summary's generation_failed gives E20003
    // with the missing-model text but E20005 with "boom". The text must match exactly, so the row
    // with a trailing space falls to E90002. After that the failure is read together with the
    // task, as model_not_installed gives three codes for three tasks, and with no failure the task
    // alone decides.
    const Case cases[] = {
        {"parse", "E10004", "anything", "E10004"},
        {"summary", "generation_failed", "摘要模型尚未安装，任务已暂停等待模型。", "E20003"},
        {"summary", "generation_failed", "boom", "E20005"},
        {"visual_description", "model_not_installed", "", "E30001"},
        {"summary", "model_not_installed", "", "E20003"},
        {"embedding", "model_not_installed", "", "E40001"},
        {"backup", std::nullopt, "x", "E70001"},
        {"download", std::nullopt, "x", "E80001"},
        {"", std::nullopt, "x", "E90002"},
        {"summary", "model_unresponsive", "x", "E90002"},
        {"parse", std::nullopt, "多语言语义检索模型尚未安装。 ", "E90002"},
        {"parse", "empty_text", "x", "E10003"},
        {"parse", "diagnostic_source_unavailable", "x", "E10006"},
        // The English and Traditional Chinese texts of a table message decide like the source text.
        {"parse", std::nullopt, "The multilingual search model is not installed yet.", "E40001"},
        {"parse", "generation_failed", "多語言語意檢索模型尚未安裝。", "E40001"},
        {"download", std::nullopt, "深度驗證未通過。可再次驗證或立即修復模型。", "E80003"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorCode(c.task, c.failure, c.message), c.code) << c.task << c.message;
    // Passing a derived code back in returns the same code even with an empty task, so deriving
    // twice does no harm.
    EXPECT_EQ(errorCode("", std::string(errorCode("parse", "no_text", "m")), "m"), "E10003");
    // Pins the size of the list; adding or removing a user-facing code means changing this number
    // too.
    EXPECT_EQ(AnalyticsFailure::userFacingErrorCodes().size(), 24u);
}

// With 10,000 jobs each claim took 70 ms, because every due job was sorted to find the first.
// The claim's statements read through indexes only, in claim order, whatever the number of jobs.
TEST_F(ProcessingStepsTest, TheClaimReadsThroughIndexesWithoutSortingTheDueJobs) {
    for (const auto* sql : {&processing_claim::anyDueJobSQL(), &processing_claim::nextStepSQL()}) {
        const auto plan = planOf(*sql);
        ASSERT_FALSE(plan.empty());
        for (const auto& line : plan) {
            // "SCAN CONSTANT ROW" is the SELECT without a table around the EXISTS.
            const bool fullScan = line.rfind("SCAN ", 0) == 0 && line.find(" USING ") == std::string::npos &&
                                  line != "SCAN CONSTANT ROW";
            EXPECT_FALSE(fullScan) << line << " in " << *sql;
            EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line << " in " << *sql;
        }
    }
    // The order the index gives is the claim order: priority first, then the oldest job, each job's first
    // unfinished step, and nothing from a job whose next step is not due or whose item is gone.
    for (const char* id : {"a", "b", "c", "d", "e"}) addItem(id, std::string(id) + ".md");
    addJob("old", "a", {"parse:succeeded", "chunk"}, 0);
    addJob("young", "b", {"parse"}, 5);
    addJob("urgent", "c", {"parse"}, 9);
    // The oldest job whose item is still there. Its embedding step is due, but the chunk step
    // before it is not, and a step must not overtake an earlier unfinished one.
    addJob("waiting", "d", {"parse:succeeded", "chunk:retry_wait", "embedding"}, -5);
    addJob("trashed", "e", {"parse"}, -9);
    execute("UPDATE processing_jobs SET priority = 100 WHERE id IN ('urgent', 'trashed')");
    // Moves only the step's time. The job's own next_attempt_at is already due, so the claim has
    // to look at both.
    execute("UPDATE processing_steps SET next_attempt_at = next_attempt_at + 1000 WHERE id = 'waiting-chunk'");
    execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = 'e'");
    std::vector<std::string> claimed;
    // Ends because each of the three claimable jobs has one unfinished step, and completing it
    // ends the job. "trashed" would come first by priority and age if its item were not in the
    // trash.
    while (const auto claim = store->claimNextProcessingStep("r", lease)) {
        claimed.push_back(claim->stepID);
        store->completeProcessingStep(*claim, "r");
    }
    EXPECT_EQ(claimed, (std::vector<std::string>{"urgent-parse", "old-chunk", "young-parse"}));
    advance(1000);
    const auto late = store->claimNextProcessingStep("r", lease);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->stepID, "waiting-chunk");
}

// Here a character is what the reader sees: "e" and its accent are two code points but count as
// one. The kept text has 2,001 code points, so a limit counted in code points would cut off the
// accent.
TEST(StoredFailureMessage, KeepsTwoThousandWholeCharacters) {
    // 1,999 letters, then letters with a combining accent: the 2,000th character is "e" with its accent, whole.
    std::string message(1'999, 'x');
    for (int i = 0; i < 10; ++i) message += "e\u0301";
    EXPECT_EQ(storedFailureMessage(message), std::string(1'999, 'x') + "e\u0301");
}

}  // namespace
