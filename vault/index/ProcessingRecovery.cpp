// Index store: quarantine of steps whose model did not end safely, their recovery, the user's cancel and
// retry of an item's processing, and the periodic repair of the queue.

#include <limits>

#include "platform/Errors.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

constexpr std::string_view processingDomain = "Tessaril.Processing";

// Callers use this when an update matched no row, meaning the step or job had left the running
// state or the job belongs to another runner. The key is the English text itself, looked up for
// the current language.
[[noreturn]] void throwLease(std::string_view key) {
    throw platform::DomainError(std::string(processingDomain), 409,
                                L10n::localizedString(key, L10n::currentLanguageCode()));
}

// These words become part of the quarantine message, which is later compared for exact equality,
// so they must stay distinct from one another.
std::string_view modelName(VaultStore::ProcessingModel model) {
    switch (model) {
        case VaultStore::ProcessingModel::language: return "language";
        case VaultStore::ProcessingModel::embedding: return "embedding";
        case VaultStore::ProcessingModel::vision: return "vision";
    }
    return "";
}

// Items whose text was never queued for extraction, looked at per maintenance pass: a vault written before every
// parseable file got its parse job at import, or files recorded by a path that queued none.
constexpr int unparsedItemsPerRepair = 200;

// Live, available files of a parseable kind still waiting for their first parse of the current version,
// with no job of that version that parses them (whatever became of such a job: a cancelled or failed one is
// the user's retry to make, not the repair's).
std::string unqueuedParseSQL() {
    // Builds the quoted list for the IN clause; two extensions pdf and txt would give 'pdf',
    // 'txt'. The column is lowered before the comparison, so an entry containing capitals would
    // match nothing. The entries go into the SQL as they are and must not contain a quote.
    std::string kinds;
    for (const auto& extension : parseableFileExtensions()) kinds += (kinds.empty() ? "'" : ", '") + extension + "'";
    // An item leaves this selection as soon as one of its jobs for the current version has a parse
    // step, so later passes move on to the next IDs. The caller binds the limit.
    return "SELECT i.id, i.content_version, lower(i.file_extension) FROM items i"
           " WHERE i.trashed_at IS NULL AND i.availability_state = 'available' AND i.item_kind <> 'note'"
           " AND i.parse_status = 'pending' AND lower(i.file_extension) IN (" + kinds + ")"
           " AND NOT EXISTS (SELECT 1 FROM parsed_documents pd WHERE pd.item_id = i.id"
           " AND pd.content_version = i.content_version)"
           " AND NOT EXISTS (SELECT 1 FROM processing_jobs j JOIN processing_steps s ON s.job_id = j.id"
           " WHERE j.item_id = i.id AND j.content_version = i.content_version AND s.step_kind = 'parse')"
           " ORDER BY i.id LIMIT ?";
}

}  // namespace

// The text ties a quarantine to one process instance and one model. retryModelUnresponsiveJobs
// builds it again and selects the jobs whose stored message is equal to it, so changing the format
// affects both sides.
std::string VaultStore::quarantineMessage(ProcessingModel model) {
    return processInstanceID() + ":" + std::string(modelName(model));
}

// Takes a running step away from its runner after the model failed to end. A vision step fails at
// once, while language and embedding steps are parked until retryModelUnresponsiveJobs releases
// them. In both branches the step is updated before the job, and an update that matches no row
// throws.
void VaultStore::quarantineProcessingStep(const ProcessingStepClaim& claim, const std::string& runnerID,
                                          ProcessingModel model, std::int64_t now, const std::string& message) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            // The vision branch stores its own localized text instead of the caller's message,
            // uses the code visual_timeout and leaves summary_jobs alone. Since the code is not
            // model_unresponsive, retryItemProcessing accepts such a job.
            if (model == ProcessingModel::vision) {
                const std::string text = L10n::localizedString(
                    "视觉描述处理超过 90 秒，已跳过此项目；系统将在 1 小时后重试。", L10n::currentLanguageCode());
                connection.execute(
                    "UPDATE processing_steps SET status = 'failed', next_attempt_at = ?1, finished_at = ?1,"
                    " last_error_code = 'visual_timeout', last_error_message = ?2"
                    " WHERE id = ?3 AND job_id = ?4 AND status = 'running'",
                    now, text, claim.stepID, claim.jobID);
                // changes() reports on the latest statement, so it has to be read before the next
                // execute.
                if (connection.changes() == 0) throwLease("Cannot fail a visual step that is no longer running.");
                // The step update above does not look at the runner. This one does, so a lease
                // that has passed to another runner is noticed here.
                connection.execute(
                    "UPDATE processing_jobs SET status = 'failed', next_attempt_at = ?1, finished_at = ?1, updated_at = ?1,"
                    " runner_id = NULL, lease_expires_at = NULL, last_error_code = 'visual_timeout',"
                    " last_error_message = ?2 WHERE id = ?3 AND runner_id = ?4 AND status = 'running'",
                    now, text, claim.jobID, runnerID);
                if (connection.changes() == 0) throwLease("Cannot fail a visual job whose lease was lost.");
                return;
            }
            // Claims require next_attempt_at <= now on both the job and the step, so the largest
            // integer keeps them parked however long the process runs. Recovery replaces it with
            // the current time.
            const std::int64_t never = std::numeric_limits<std::int64_t>::max();
            // The attempt count is left as the claim raised it, so an unresponsive run uses up one
            // of the step's attempts.
            connection.execute(
                "UPDATE processing_steps SET status = 'retry_wait', next_attempt_at = ?1, finished_at = ?2,"
                " last_error_code = 'model_unresponsive', last_error_message = ?3"
                " WHERE id = ?4 AND job_id = ?5 AND status = 'running'",
                never, now, message, claim.stepID, claim.jobID);
            if (connection.changes() == 0) throwLease("Cannot quarantine a processing step that is no longer running.");
            // Leaving the running state matters for the whole queue: claimNextProcessingStep hands
            // out nothing while some job is running under a live lease. With runner_id cleared, a
            // late completeProcessingStep from the old runner changes neither the step nor the
            // job.
            connection.execute(
                "UPDATE processing_jobs SET status = 'retry_wait', next_attempt_at = ?1, runner_id = NULL,"
                " lease_expires_at = NULL, updated_at = ?2, last_error_code = 'model_unresponsive',"
                " last_error_message = ?3 WHERE id = ?4 AND runner_id = ?5 AND status = 'running'",
                never, now, message, claim.jobID, runnerID);
            if (connection.changes() == 0) throwLease("Cannot quarantine a processing job whose lease was lost.");
            // The summary row goes back to pending so that it does not look active while the job
            // is parked. Matching no row is normal here, for example when an embedding step was
            // quarantined, so changes() is not checked.
            connection.execute(
                "UPDATE summary_jobs SET status = 'pending', started_at = NULL, finished_at = NULL,"
                " error_code = 'model_unresponsive', error_message = ? WHERE item_id = ? AND content_version = ?"
                " AND status = 'running'",
                std::string("模型未能安全结束，重启应用后恢复。"), claim.itemID, claim.contentVersion);
        });
    });
}

// Releases the jobs parked by quarantineProcessingStep for this model and process instance. Steps
// with attempts left become due at once, and the others fail together with their job.
void VaultStore::retryModelUnresponsiveJobs(ProcessingModel model) {
    isolated([&](VaultStore& store) {
        const std::string message = quarantineMessage(model);
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            struct Job {
                std::string id;
                std::string itemID;
                std::int64_t contentVersion;
            };
            // The rows are collected before the loop because the updates below rewrite the status
            // and error fields that this query selects by.
            auto jobs = connection.fetchAll(
                "SELECT id, item_id, content_version FROM processing_jobs WHERE status = 'retry_wait'"
                " AND last_error_code = 'model_unresponsive' AND last_error_message = ? ORDER BY rowid",
                [](const sqlite::Row& row) {
                    return Job{row.get<std::string>(0), row.get<std::string>(1), row.get<std::int64_t>(2)};
                },
                message);
            for (const auto& job : jobs) {
                // The claim already counted the attempt that hung. With a maximum of 3, a step at
                // 1 or 2 gets another run, and a step at 3 fails.
                connection.execute(
                    "UPDATE processing_steps SET status = CASE WHEN attempt_count < max_attempts THEN 'retry_wait'"
                    " ELSE 'failed' END, next_attempt_at = ?, last_error_code = 'safe_model_recovery',"
                    " last_error_message = NULL WHERE job_id = ? AND last_error_code = 'model_unresponsive'",
                    now, job.id);
                // Reads the step statuses just written, so it must follow the step update. One
                // failed step is enough to fail the job.
                const bool failed =
                    connection
                        .fetchOne<std::int64_t>(
                            "SELECT EXISTS (SELECT 1 FROM processing_steps WHERE job_id = ? AND status = 'failed')", job.id)
                        .value_or(0) != 0;
                // The new error code and the cleared message take the job out of the selection
                // above, so a second call does not handle it again. They also lift the block in
                // retryItemProcessing.
                connection.execute(
                    "UPDATE processing_jobs SET status = ?1, next_attempt_at = ?2, updated_at = ?2,"
                    " last_error_code = 'safe_model_recovery', last_error_message = NULL WHERE id = ?3",
                    std::string(failed ? "failed" : "retry_wait"), now, job.id);
                // Quarantine left the summary row pending. The failed job will not run it, so the
                // row is failed as well instead of waiting on.
                if (failed) {
                    connection.execute(
                        "UPDATE summary_jobs SET status = 'failed', error_code = 'model_unresponsive', error_message = ?"
                        " WHERE item_id = ? AND content_version = ? AND status = 'pending'",
                        std::string("模型多次未能安全结束，请检查调度日志。"), job.itemID, job.contentVersion);
                }
            }
        });
    });
}

// Waiting jobs end here, but a running job is merely flagged. Its runner sees the flag through
// isProcessingClaimAbandoned, and completeProcessingStep then ends the job as cancelled. Jobs that
// have already finished stay untouched.
void VaultStore::cancelItemProcessing(const std::string& itemID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // SQLite evaluates the right-hand sides of an UPDATE against the old row, so both CASE
            // expressions test the status from before this statement.
            connection.execute(
                "UPDATE processing_jobs SET cancellation_requested = 1, updated_at = ?1,"
                " status = CASE WHEN status = 'running' THEN status ELSE 'cancelled' END,"
                " finished_at = CASE WHEN status = 'running' THEN finished_at ELSE ?1 END"
                " WHERE item_id = ?2 AND status IN ('pending', 'retry_wait', 'running')",
                now, itemID);
            // Runs after the job update because it finds its jobs by their new cancelled status.
            // The waiting steps of a job that is still running are therefore kept for now.
            connection.execute(
                "UPDATE processing_steps SET status = 'cancelled', finished_at = ?1 WHERE status IN ('pending', 'retry_wait')"
                " AND job_id IN (SELECT id FROM processing_jobs WHERE item_id = ?2 AND status = 'cancelled')",
                now, itemID);
        });
    });
}

// Restarts the newest failed, cancelled or waiting job of the item at its first unfinished step.
// Older jobs stay as they are.
void VaultStore::retryItemProcessing(const std::string& itemID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // A quarantined job blocks the retry for the whole item, even if another of its jobs
            // could be restarted. The check comes before the first write, so the error leaves
            // nothing half changed.
            if (connection
                    .fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM processing_jobs WHERE item_id = ?"
                                            " AND status = 'retry_wait' AND last_error_code = 'model_unresponsive')",
                                            itemID)
                    .value_or(0) != 0) {
                throw ProcessingRetryError(ProcessingRetryError::Case::modelStillRunning);
            }
            // The explicit NULL test is needed because NULL <> 'model_unresponsive' is not true in
            // SQL, and a job cancelled before its first failure has no error code. The rowid
            // decides between jobs created in the same millisecond.
            auto job = connection.fetchOne<std::string>(
                "SELECT id FROM processing_jobs WHERE item_id = ? AND status IN ('failed', 'cancelled', 'retry_wait')"
                " AND (last_error_code IS NULL OR last_error_code <> 'model_unresponsive')"
                " ORDER BY created_at DESC, rowid DESC LIMIT 1",
                itemID);
            // An item with nothing to retry is not an error.
            if (!job) return;
            // Clearing cancellation_requested is essential: claims skip flagged jobs, and the
            // queue repair would cancel the job again. The priority equals userProcessingPriority,
            // which puts the job ahead of lower-priority background work.
            connection.execute(
                "UPDATE processing_jobs SET status = 'pending', priority = ?1, attempt_count = 0, next_attempt_at = ?2,"
                " runner_id = NULL, lease_expires_at = NULL, cancellation_requested = 0, finished_at = NULL,"
                " last_error_code = NULL, last_error_message = NULL, updated_at = ?2 WHERE id = ?3",
                100, now, *job);
            // Succeeded steps keep their results, so a job that failed while embedding does not
            // parse again. Skipped steps do not count as succeeded here and return to pending with
            // the rest.
            connection.execute(
                "UPDATE processing_steps SET status = 'pending', attempt_count = 0, next_attempt_at = ?1,"
                " started_at = NULL, finished_at = NULL, duration_ms = NULL, last_error_code = NULL,"
                " last_error_message = NULL WHERE job_id = ?2 AND status <> 'succeeded'",
                now, *job);
        });
    });
}

// Wraps the overload that takes a connection, for callers with no write of their own. Claiming and
// repair call that overload directly from inside their writes.
int VaultStore::releaseExpiredProcessingLeases() {
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) {
            return releaseExpiredProcessingLeases(connection, nowMilliseconds(store.clock()));
        });
    });
}

// Brings jobs, steps, summary rows and semantic link jobs back in line with the state of their
// items, in one write. The result adds up the changed rows, so one cancelled job with two waiting
// steps counts as 3. The statements build on each other and their order matters.
int VaultStore::repairProcessingQueue() {
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // This goes first so that a job with an expired lease is already waiting, and can be
            // cancelled outright below if its item is gone. The released jobs are not part of the
            // returned count.
            releaseExpiredProcessingLeases(connection, now);
            int changed = 0;
            const std::string notCurrent =
                "NOT EXISTS (SELECT 1 FROM items i WHERE i.id = {t}.item_id AND i.trashed_at IS NULL"
                " AND i.availability_state = 'available' AND i.content_version = {t}.content_version)";
            // Puts the table name in place of both {t} marks, so "summary_jobs" gives i.id =
            // summary_jobs.item_id. The search restarts from the beginning after each replacement
            // and ends because the names passed in do not contain the mark.
            const auto with = [&](const char* alias) {
                std::string text = notCurrent;
                for (std::size_t at = text.find("{t}"); at != std::string::npos; at = text.find("{t}"))
                    text.replace(at, 3, alias);
                return text;
            };
            // A running job is matched only while its flag is still 0. Otherwise the same job
            // would be updated and counted again on each pass until its runner stops.
            connection.execute(
                "UPDATE processing_jobs SET cancellation_requested = 1, updated_at = ?1,"
                " status = CASE WHEN status = 'running' THEN status ELSE 'cancelled' END,"
                " finished_at = CASE WHEN status = 'running' THEN finished_at ELSE ?1 END"
                " WHERE (status IN ('pending', 'retry_wait') OR (status = 'running' AND cancellation_requested = 0)) AND " +
                    with("processing_jobs"),
                now);
            changed += connection.changes();
            // The error code marks rows cancelled because of their item, so that the next
            // statement can tell them from rows cancelled for another reason.
            connection.execute(
                "UPDATE summary_jobs SET status = 'cancelled', finished_at = ?1, error_code = 'diagnostic_source_unavailable'"
                " WHERE status IN ('pending', 'waiting_model', 'running') AND " + with("summary_jobs"),
                now);
            changed += connection.changes();
            // The reverse case: NOT in front of the NOT EXISTS condition means that the item is
            // live, available and at this version again. Rows cancelled just above fail that test,
            // so one pass cannot cancel and revive the same row. A row whose automatic summary
            // already exists in its language stays cancelled.
            connection.execute(
                "UPDATE summary_jobs SET status = 'pending', finished_at = NULL, error_code = NULL, error_message = NULL"
                " WHERE status = 'cancelled' AND error_code = 'diagnostic_source_unavailable' AND NOT " +
                with("summary_jobs") +
                " AND NOT EXISTS (SELECT 1 FROM item_localized_properties p WHERE p.item_id = summary_jobs.item_id"
                " AND p.content_version = summary_jobs.content_version AND p.language_code = summary_jobs.language_code"
                " AND p.property_key = 'automatic_summary')");
            changed += connection.changes();
            // A waiting job flagged for cancellation can never be claimed again: it ends here too.
            changed += endFlaggedWaitingProcessingJobs(connection, now);
            // Goes by job status alone, so it also settles the steps that cancelClaimedStep left
            // waiting behind the one it cancelled.
            connection.execute(
                "UPDATE processing_steps SET status = 'cancelled', finished_at = ?1 WHERE status IN ('pending', 'retry_wait')"
                " AND job_id IN (SELECT id FROM processing_jobs WHERE status = 'cancelled')",
                now);
            changed += connection.changes();
            // Deletes the row whatever its status. Should the item come back with its link status
            // pending, the insert below can create a new one, which an old row would prevent.
            connection.execute(
                "DELETE FROM semantic_link_jobs WHERE item_id IN (SELECT id FROM items WHERE trashed_at IS NOT NULL"
                " OR availability_state <> 'available')");
            changed += connection.changes();
            // A running mark without a running job would never end by itself. It must be reset
            // before the insert below, which looks at pending items.
            connection.execute(
                "UPDATE items SET semantic_link_status = 'pending' WHERE trashed_at IS NULL"
                " AND availability_state = 'available' AND semantic_link_status = 'running'"
                " AND NOT EXISTS (SELECT 1 FROM semantic_link_jobs j WHERE j.item_id = items.id AND j.status = 'running')");
            changed += connection.changes();
            const std::string generation = activeEmbeddingGenerationID(connection);
            // An item needs an item-level embedding of its current version in the active
            // generation before it gets a link job. Items without one stay pending for a later
            // pass. The last condition prevents a second row for an item that already has one in
            // whatever status.
            connection.execute(
                "INSERT INTO semantic_link_jobs (item_id, requested_revision, status, next_attempt_at, created_at, updated_at)"
                " SELECT i.id, i.semantic_link_requested_revision, 'pending', ?1, ?1, ?1 FROM items i"
                " WHERE i.trashed_at IS NULL AND i.availability_state = 'available' AND i.semantic_link_status = 'pending'"
                " AND EXISTS (SELECT 1 FROM embedding_records e WHERE e.item_id = i.id"
                " AND e.content_version = i.content_version AND e.generation_id = ?2 AND e.target_kind = 'item')"
                " AND NOT EXISTS (SELECT 1 FROM semantic_link_jobs j WHERE j.item_id = i.id)",
                now, generation);
            changed += connection.changes();
            return changed;
        });
    });
}

// Queues parse jobs for one batch and returns how many items it handled. A result of 200 means the
// limit was reached and more items may be waiting, while 0 means none were found.
int VaultStore::queueMissingParseJobs() {
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) {
            const std::int64_t now = nowMilliseconds(store.clock());
            struct Unparsed {
                std::string id;
                std::int64_t contentVersion;
                std::string extension;
            };
            const auto unparsed = connection.fetchAll(
                unqueuedParseSQL(),
                [](const sqlite::Row& row) {
                    return Unparsed{row.get<std::string>(0), row.get<std::int64_t>(1), row.get<std::string>(2)};
                },
                unparsedItemsPerRepair);
            // Selection and queueing share one write, and the queued version is the one just read
            // with the item.
            for (const auto& item : unparsed) enqueueParseJob(connection, item.id, item.contentVersion, item.extension, now);
            return static_cast<int>(unparsed.size());
        });
    });
}

}  // namespace tessaril
