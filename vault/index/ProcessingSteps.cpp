// Index store: claiming processing steps under a lease and recording their outcomes.

#include <algorithm>

#include "vault/model/ProcessingFailureCodes.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ProcessingClaim.hpp"
#include "vault/index/ProcessingPlans.hpp"

namespace tessaril {
namespace {

constexpr std::string_view runnerLostMessage = "上一次执行被中断，任务已自动恢复。";

constexpr std::string_view missingModelMessage = "等待安装本地摘要模型。";

// The item of the job is live, available and at the job's version (alias j for the job).
constexpr std::string_view jobItemIsCurrentSQL =
    "EXISTS (SELECT 1 FROM items i WHERE i.id = j.item_id AND i.trashed_at IS NULL"
    " AND i.availability_state = 'available' AND i.content_version = j.content_version)";

// Returns running summary rows of this item version to pending. lowerAttempt gives back the
// attempt for work that was merely postponed, and the max keeps the count from going below zero.
// Rows in other states are not touched.
void resetRunningSummaryJobs(sqlite::Connection& connection, const std::string& itemID, std::int64_t contentVersion,
                             bool lowerAttempt) {
    connection.execute(std::string("UPDATE summary_jobs SET status = 'pending',") +
                           (lowerAttempt ? " attempt_count = max(0, attempt_count - 1)," : "") +
                           " started_at = NULL, finished_at = NULL, error_code = NULL, error_message = NULL"
                           " WHERE item_id = ? AND content_version = ? AND status = 'running'",
                       itemID, contentVersion);
}

}  // namespace

namespace processing_claim {

// A cheap first test that ignores the item, the candidate step and the language. A result of 0
// proves that nothing can be claimed, while 1 only means that the full query is worth running.
// INDEXED BY makes SQLite reject the statement if that index is missing or unusable, so the index
// and this text must change together.
const std::string& anyDueJobSQL() {
    static const std::string sql =
        "SELECT EXISTS (SELECT 1 FROM processing_jobs INDEXED BY processing_jobs_queue_idx"
        " WHERE status IN ('pending', 'retry_wait') AND next_attempt_at <= ? AND cancellation_requested = 0)";
    return sql;
}

namespace {

// Jobs with their candidate step (alias s), claimable apart from time.
std::string claimableStepsSQL() {
    // The subquery picks the first step in order that is neither succeeded nor skipped, and the
    // status test comes afterwards. A failed or cancelled step therefore blocks the job, and the
    // steps behind it are not reached. A summary step in another language than :language holds its
    // job back in the same way, while a job without a language passes.
    return " FROM processing_jobs j INDEXED BY processing_jobs_claim_idx"
           " JOIN processing_steps s ON s.id = (SELECT p.id FROM processing_steps p WHERE p.job_id = j.id"
           " AND p.status NOT IN ('succeeded', 'skipped') ORDER BY p.step_order LIMIT 1)"
           " WHERE j.status IN ('pending', 'retry_wait') AND j.cancellation_requested = 0"
           " AND s.status IN ('pending', 'retry_wait')"
           " AND NOT (s.step_kind = 'summary' AND j.language_code IS NOT NULL AND j.language_code <> :language)"
           " AND " + std::string(jobItemIsCurrentSQL);
}

}  // namespace

// Both the job and its candidate step must be due. Priority decides before age: a job at priority
// 100 goes ahead of an older one at 10, and among equals the oldest job wins.
const std::string& nextStepSQL() {
    // The partial index's condition is repeated word for word: SQLite uses a partial index only then.
    static const std::string sql =
        "SELECT j.id, s.id, j.item_id, j.content_version, s.step_kind, s.timeout_seconds, s.attempt_count,"
        " s.max_attempts, j.priority" +
        claimableStepsSQL() +
        " AND j.next_attempt_at <= :now AND s.next_attempt_at <= :now"
        " ORDER BY j.priority DESC, j.created_at ASC LIMIT 1";
    return sql;
}

}  // namespace processing_claim

// A job flagged for cancellation is never claimed again: the queue repair ends the waiting ones as cancelled,
// with their waiting steps.
int VaultStore::endFlaggedWaitingProcessingJobs(sqlite::Connection& connection, std::int64_t now) {
    // The flag is required here, so ordinary waiting jobs are not affected. A flagged job that is
    // still running is left to its runner, or to the release of its lease.
    connection.execute(
        "UPDATE processing_jobs SET status = 'cancelled', runner_id = NULL, lease_expires_at = NULL,"
        " finished_at = ?1, updated_at = ?1 WHERE status IN ('pending', 'retry_wait') AND cancellation_requested = 1",
        now);
    const int jobs = connection.changes();
    // The shared finished_at value picks out the jobs ended just now from those cancelled earlier.
    // With no such job the second update is skipped. The result counts jobs and leaves out their
    // steps.
    if (jobs > 0) {
        connection.execute(
            "UPDATE processing_steps SET status = 'cancelled', finished_at = ?1 WHERE status IN ('pending', 'retry_wait')"
            " AND job_id IN (SELECT id FROM processing_jobs WHERE status = 'cancelled' AND cancellation_requested = 1"
            " AND finished_at = ?1)",
            now);
    }
    return jobs;
}

// Takes jobs back from runners that stopped renewing. A lease that ends exactly at now counts as
// expired, which matches the strict > in claimNextProcessingStep: no running job with a lease time
// is both released and treated as held. Returns the number of released jobs.
int VaultStore::releaseExpiredProcessingLeases(sqlite::Connection& connection, std::int64_t now) {
    struct Job {
        std::string id;
        std::string itemID;
        std::int64_t contentVersion;
    };
    auto jobs = connection.fetchAll(
        "SELECT id, item_id, content_version FROM processing_jobs WHERE status = 'running' AND lease_expires_at <= ?"
        " ORDER BY rowid",
        [](const sqlite::Row& row) {
            return Job{row.get<std::string>(0), row.get<std::string>(1), row.get<std::int64_t>(2)};
        },
        now);
    for (const auto& job : jobs) {
        // The lost run stays counted, since the claim raised attempt_count. With a maximum of 3, a
        // step lost on its second attempt waits again, and one lost on its third fails. The retry
        // is due at once, without the growing delay that finishProcessingStep applies.
        connection.execute(
            "UPDATE processing_steps SET status = CASE WHEN attempt_count < max_attempts THEN 'retry_wait'"
            " ELSE 'failed' END, next_attempt_at = ?1, finished_at = ?1, last_error_code = 'runner_lost',"
            " last_error_message = ?2 WHERE job_id = ?3 AND status = 'running'",
            now, runnerLostMessage, job.id);
        // Must follow the step update, because it derives the job status from the step statuses
        // written there. finished_at is set only if the job has failed and is cleared if it will
        // run again.
        connection.execute(
            "UPDATE processing_jobs SET status = CASE WHEN EXISTS (SELECT 1 FROM processing_steps s"
            " WHERE s.job_id = processing_jobs.id AND s.status = 'failed') THEN 'failed' ELSE 'retry_wait' END,"
            " finished_at = CASE WHEN EXISTS (SELECT 1 FROM processing_steps s WHERE s.job_id = processing_jobs.id"
            " AND s.status = 'failed') THEN ?1 ELSE NULL END, next_attempt_at = ?1, updated_at = ?1,"
            " runner_id = NULL, lease_expires_at = NULL, last_error_code = 'runner_lost', last_error_message = ?2"
            " WHERE id = ?3",
            now, runnerLostMessage, job.id);
        // The attempt of the summary row stays counted, in line with the step.
        resetRunningSummaryJobs(connection, job.itemID, job.contentVersion, false);
    }
    return static_cast<int>(jobs.size());
}

// Picks the best due step, marks the step and its job as running, and returns the data the runner
// needs. An empty result means that another job is running, nothing is due, or no due job can be
// claimed in this language. The runner must renew the lease before it ends, or a later claim or
// repair takes the job back.
std::optional<ProcessingStepClaim> VaultStore::claimNextProcessingStep(const std::string& runnerID,
                                                                       std::int64_t leaseMilliseconds) {
    return isolated([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        return store.database().write([&](sqlite::Connection& connection) -> std::optional<ProcessingStepClaim> {
            const std::int64_t now = nowMilliseconds(store.clock());
            // Expired leases are released first, so a job whose runner vanished neither blocks the
            // queue nor misses this round.
            releaseExpiredProcessingLeases(connection, now);
            // One job runs at a time for the whole queue: a live lease of whichever runner,
            // including this one, ends the attempt here.
            if (connection
                    .fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM processing_jobs WHERE status = 'running'"
                                            " AND lease_expires_at > ?)",
                                            now)
                    .value_or(0) != 0) {
                return std::nullopt;
            }
            // Spares an idle queue the larger query with its join and item check.
            if (connection.fetchOne<std::int64_t>(processing_claim::anyDueJobSQL(), now).value_or(0) == 0) {
                return std::nullopt;
            }
            auto select = connection.prepare(processing_claim::nextStepSQL());
            select.bind(":now", now);
            select.bind(":language", language);
            if (!select.step()) return std::nullopt;
            const auto row = select.row();
            // The row holds the count from before the claim, so 1 is added to match what the
            // update below stores. A first run is thus attempt 1, the number that
            // finishProcessingStep uses for its delay and its limit.
            ProcessingStepClaim claim{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                      row.get<std::int64_t>(3), row.get<std::string>(4), row.get<int>(5),
                                      row.get<int>(6) + 1, row.get<int>(7), row.get<int>(8)};
            // The select is finished before the updates write to the tables it reads. Its row is
            // no longer valid after this, so the claim has to be filled first.
            select.reset();

            // coalesce keeps the time of the first start across later claims of the same job. The
            // job's attempt_count rises with each claimed step, so it counts runs of steps and not
            // failures.
            connection.execute(
                "UPDATE processing_jobs SET status = 'running', runner_id = ?1, lease_expires_at = ?2,"
                " attempt_count = attempt_count + 1, started_at = coalesce(started_at, ?3), updated_at = ?3"
                " WHERE id = ?4 AND status IN ('pending', 'retry_wait')",
                runnerID, now + leaseMilliseconds, now, claim.jobID);
            if (connection.changes() == 0) return std::nullopt;
            // Clearing the error fields removes marks such as model_not_installed or runner_lost
            // from the previous run while this one is in progress.
            connection.execute(
                "UPDATE processing_steps SET status = 'running', attempt_count = attempt_count + 1, started_at = ?1,"
                " finished_at = NULL, last_error_code = NULL, last_error_message = NULL"
                " WHERE id = ?2 AND status IN ('pending', 'retry_wait')",
                now, claim.stepID);
            if (connection.changes() == 0) return std::nullopt;
            return claim;
        });
    });
}

// Moves the lease end to now plus the given duration; the time left on the old lease is not added.
// If the job has ended or belongs to another runner, nothing changes and the caller is not told. A
// lease that has run out can still be renewed as long as nobody has released it.
void VaultStore::renewProcessingLease(const std::string& jobID, const std::string& runnerID,
                                      std::int64_t leaseMilliseconds) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            connection.execute(
                "UPDATE processing_jobs SET lease_expires_at = ?1, updated_at = ?2"
                " WHERE id = ?3 AND runner_id = ?4 AND status = 'running'",
                now + leaseMilliseconds, now, jobID, runnerID);
        });
    });
}

// Records a finished step, then either returns the job to the queue for its next step or closes
// it. If the job was cancelled, its item changed, or the runner no longer holds it, the step does
// not count as succeeded.
void VaultStore::completeProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // The item is checked again here because it may have been trashed or given a new
            // version while the step ran.
            const bool wanted =
                connection
                    .fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM processing_jobs j WHERE j.id = ?"
                                            " AND j.runner_id = ? AND j.status = 'running' AND j.cancellation_requested = 0"
                                            " AND " + std::string(jobItemIsCurrentSQL) + ")",
                                            claim.jobID, runnerID)
                    .value_or(0) != 0;
            if (!wanted) {
                // Only the runner that holds the job may end its step: a runner whose lease was lost and
                // handed to another must not cancel the step the new runner is working on.
                connection.execute(
                    "UPDATE processing_steps SET status = 'cancelled', finished_at = ?1 WHERE id = ?2 AND status = 'running'"
                    " AND EXISTS (SELECT 1 FROM processing_jobs WHERE id = ?3 AND runner_id = ?4)",
                    now, claim.stepID, claim.jobID, runnerID);
                // Comes after the step update, which checks the runner_id that this statement
                // clears. A job held by another runner does not match and carries on.
                connection.execute(
                    "UPDATE processing_jobs SET status = 'cancelled', cancellation_requested = 1, runner_id = NULL,"
                    " lease_expires_at = NULL, finished_at = ?1, updated_at = ?1"
                    " WHERE id = ?2 AND runner_id = ?3 AND status = 'running'",
                    now, claim.jobID, runnerID);
                return;
            }
            // The max keeps the duration at 0 if the clock was set back after the start.
            connection.execute(
                "UPDATE processing_steps SET status = 'succeeded', finished_at = ?1,"
                " duration_ms = CASE WHEN started_at IS NULL THEN 0 ELSE max(0, ?1 - started_at) END"
                " WHERE id = ?2 AND status = 'running'",
                now, claim.stepID);
            // Asked after the step was marked succeeded, so that the step does not count itself as
            // left over. A failed or cancelled step does count, and keeps the job from being
            // closed as succeeded.
            const bool stepsLeft =
                connection
                    .fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM processing_steps WHERE job_id = ?"
                                            " AND status NOT IN ('succeeded', 'skipped'))",
                                            claim.jobID)
                    .value_or(0) != 0;
            if (stepsLeft) {
                // The lease is given up between steps, so the next step needs a new claim and a
                // job of higher priority can go first. next_attempt_at keeps its past value, so
                // the job is due immediately.
                connection.execute(
                    "UPDATE processing_jobs SET status = 'pending', current_step_order = current_step_order + 1,"
                    " runner_id = NULL, lease_expires_at = NULL, updated_at = ?1 WHERE id = ?2 AND runner_id = ?3",
                    now, claim.jobID, runnerID);
            } else {
                connection.execute(
                    "UPDATE processing_jobs SET status = 'succeeded', finished_at = ?1, updated_at = ?1,"
                    " runner_id = NULL, lease_expires_at = NULL WHERE id = ?2 AND runner_id = ?3",
                    now, claim.jobID, runnerID);
            }
        });
    });
}

// Records a failed attempt. With a maximum of 3, a failure on attempt 2 waits 5,000 * 4 = 20,000
// ms, and a failure on attempt 3 ends the step and the job as failed.
void VaultStore::finishProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID,
                                      const std::string& code, const std::string& message) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // Uses the count carried by the claim, which already includes the run that just
            // failed.
            const bool retry = claim.attemptCount < claim.maxAttempts;
            const std::int64_t next = processingRetryTime(now, claim.attemptCount);
            const std::string status = retry ? "retry_wait" : "failed";
            const std::string stored = storedFailureMessage(message);
            // The analytics code is derived from the full message, not from the shortened text
            // stored with the step and job.
            upsertAnalyticsErrorCode(connection, claim.jobID,
                                     AnalyticsFailure::deriveErrorCode(claim.stepKind, code, message), now);
            connection.execute(
                "UPDATE processing_steps SET status = ?1, next_attempt_at = ?2, finished_at = ?3,"
                " duration_ms = CASE WHEN started_at IS NULL THEN 0 ELSE max(0, ?3 - started_at) END,"
                " last_error_code = ?4, last_error_message = ?5 WHERE id = ?6 AND status = 'running'",
                status, next, now, code, stored, claim.stepID);
            // Step and job receive the same status and time, since a claim requires both to be
            // due. finished_at stays empty while a retry is still to come.
            connection.execute(
                "UPDATE processing_jobs SET status = ?1, next_attempt_at = ?2, runner_id = NULL, lease_expires_at = NULL,"
                " updated_at = ?3, finished_at = ?4, last_error_code = ?5, last_error_message = ?6"
                " WHERE id = ?7 AND runner_id = ?8",
                status, next, now, retry ? std::optional<std::int64_t>() : std::optional<std::int64_t>(now), code,
                stored, claim.jobID, runnerID);
        });
    });
}

// Puts a claimed step back without using up an attempt, for work that was postponed and did not
// fail. The counters the claim raised on the step and the job are lowered again: a first run goes
// from 1 back to 0.
void VaultStore::deferProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID,
                                     std::int64_t nextAttemptAt) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // Availability of the item is not asked for here, unlike in jobItemIsCurrentSQL. A job
            // whose item became unavailable can still be put back, and the claim query then holds
            // it until the item is available.
            const bool holds =
                connection
                    .fetchOne<std::int64_t>(
                        "SELECT EXISTS (SELECT 1 FROM processing_jobs j JOIN items i ON i.id = j.item_id"
                        " WHERE j.id = ? AND j.runner_id = ? AND j.status = 'running' AND j.cancellation_requested = 0"
                        " AND i.trashed_at IS NULL AND i.content_version = j.content_version)",
                        claim.jobID, runnerID)
                    .value_or(0) != 0;
            if (!holds) return;
            connection.execute(
                "UPDATE processing_steps SET status = 'retry_wait', attempt_count = max(0, attempt_count - 1),"
                " next_attempt_at = ?1, started_at = NULL, finished_at = NULL, last_error_code = 'resource_deferred',"
                " last_error_message = NULL WHERE id = ?2 AND job_id = ?3 AND status = 'running'",
                nextAttemptAt, claim.stepID, claim.jobID);
            // If the step is no longer running, the job and the summary rows keep their state, so
            // their counters are not lowered for a run that ended in another way.
            if (connection.changes() == 0) return;
            connection.execute(
                "UPDATE processing_jobs SET status = 'retry_wait', attempt_count = max(0, attempt_count - 1),"
                " next_attempt_at = ?1, runner_id = NULL, lease_expires_at = NULL, updated_at = ?2,"
                " last_error_code = 'resource_deferred', last_error_message = NULL"
                " WHERE id = ?3 AND runner_id = ?4 AND status = 'running'",
                nextAttemptAt, now, claim.jobID, runnerID);
            // true gives the summary row its attempt back as well, in step with the two updates
            // above.
            resetRunningSummaryJobs(connection, claim.itemID, claim.contentVersion, true);
        });
    });
}

// Postpones a step whose model is not installed and gives the step its attempt back. The code
// model_not_installed on the step is what resumeJobsWaitingForModel searches for, so the two must
// agree.
void VaultStore::deferForMissingModel(const ProcessingStepClaim& claim, const std::string& runnerID,
                                      std::int64_t nextAttemptAt) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            connection.execute(
                "UPDATE processing_steps SET status = 'retry_wait', attempt_count = max(0, attempt_count - 1),"
                " next_attempt_at = ?1, last_error_code = 'model_not_installed', last_error_message = ?2"
                " WHERE id = ?3 AND status = 'running'",
                nextAttemptAt, missingModelMessage, claim.stepID);
            // The job keeps its attempt count and its error fields.
            connection.execute(
                "UPDATE processing_jobs SET status = 'retry_wait', next_attempt_at = ?1, runner_id = NULL,"
                " lease_expires_at = NULL, updated_at = ?2 WHERE id = ?3 AND runner_id = ?4",
                nextAttemptAt, now, claim.jobID, runnerID);
        });
    });
}

// Makes summary steps that wait for a model, and their jobs, due at once instead of at the time
// set by deferForMissingModel. Steps waiting for another reason keep their time.
void VaultStore::resumeJobsWaitingForModel() {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // Both updates share this condition so that they cover the same steps. The second
            // update makes it false, which is why it cannot run first.
            constexpr std::string_view waitingSteps =
                "step_kind = 'summary' AND status = 'retry_wait' AND last_error_code = 'model_not_installed'";
            // The jobs first, while their steps still say what they wait for.
            connection.execute(
                "UPDATE processing_jobs SET status = 'pending', next_attempt_at = ?1, updated_at = ?1"
                " WHERE status = 'retry_wait' AND id IN (SELECT job_id FROM processing_steps WHERE " +
                    std::string(waitingSteps) + ")",
                now);
            connection.execute(
                "UPDATE processing_steps SET status = 'pending', next_attempt_at = ?1, last_error_code = NULL,"
                " last_error_message = NULL WHERE " + std::string(waitingSteps),
                now);
        });
    });
}

// Ends the whole job along with the claimed step. The job row changes only while this runner is
// still recorded on it, and clearing the lease lets the queue go on to another job.
void VaultStore::cancelClaimedStep(const ProcessingStepClaim& claim, const std::string& runnerID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            connection.execute("UPDATE processing_steps SET status = 'cancelled', finished_at = ? WHERE id = ?", now,
                               claim.stepID);
            // The steps behind the cancelled one keep their status: a cancelled job is never claimed again,
            // and the next queue repair settles them.
            connection.execute(
                "UPDATE processing_jobs SET status = 'cancelled', runner_id = NULL, lease_expires_at = NULL,"
                " finished_at = ?1, updated_at = ?1 WHERE id = ?2 AND runner_id = ?3",
                now, claim.jobID, runnerID);
        });
    });
}

// Lets a runner find out during a step whether its work is still wanted. True means the job was
// flagged for cancellation, its item is trashed, unavailable or at another version, or the job no
// longer exists. The runner and the lease are not looked at, so false does not prove that the
// caller still holds the job.
bool VaultStore::isProcessingClaimAbandoned(const std::string& jobID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection
                       .fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM processing_jobs j WHERE j.id = ?"
                                               " AND j.cancellation_requested = 0 AND " +
                                                   std::string(jobItemIsCurrentSQL) + ")",
                                               jobID)
                       .value_or(0) == 0;
        });
    });
}

}  // namespace tessaril
