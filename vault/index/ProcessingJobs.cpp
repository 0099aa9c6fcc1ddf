// Index store: processing jobs, their step plans, the semantic audit and the queue's small questions.

#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/FileFacts.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/index/ProcessingPlans.hpp"

namespace tessaril {
namespace {

// Pasted into SQL straight after IN, so it brings its own quotes and parentheses. It is compared
// with lower(file_extension), which means each entry has to be in lower case.
constexpr std::string_view auditParseExtensions =
    "('txt', 'text', 'rtf', 'pdf', 'png', 'jpg', 'jpeg', 'heic', 'tiff', 'tif', 'xlsx', 'pptx')";

// Adds a job that is due at once, since next_attempt_at is set to now. With orIgnore a conflicting
// row is silently left alone, and the caller must look at connection.changes() to learn whether
// its id was used; without it a conflict is an error.
void insertJob(sqlite::Connection& connection, const std::string& jobID, const std::string& itemID,
               std::int64_t contentVersion, std::string_view kind, int priority, std::int64_t now,
               const std::optional<std::string>& languageCode, bool orIgnore) {
    connection.execute(std::string(orIgnore ? "INSERT OR IGNORE" : "INSERT") +
                           " INTO processing_jobs (id, item_id, content_version, pipeline_kind, language_code, status,"
                           " priority, attempt_count, max_attempts, next_attempt_at, cancellation_requested,"
                           " current_step_order, created_at, updated_at)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, 0, 3, ?7, 0, 0, ?7, ?7)",
                       jobID, itemID, contentVersion, kind, languageCode, priority, now);
}

// The steps of a job in one statement (a statement of its own per step costs more than the rows).
void insertSteps(sqlite::Connection& connection, const std::string& jobID,
                 const std::vector<ProcessingStepPlan>& plan, std::int64_t now) {
    // With no rows the statement would end after VALUES and be invalid SQL.
    if (plan.empty()) return;
    std::string sql =
        "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count, max_attempts,"
        " timeout_seconds, next_attempt_at, created_at) VALUES ";
    // Each group holds seven placeholders, matching the seven binds per step below; two steps need
    // indexes 1 to 14. A column added here needs its bind at the same position there.
    for (std::size_t row = 0; row < plan.size(); ++row) {
        if (row > 0) sql += ", ";
        sql += "(?, ?, ?, ?, 'pending', 0, 3, ?, ?, ?)";
    }
    connection.executeBinding(sql, [&](sqlite::Statement& statement) {
        // SQLite numbers parameters from 1, while step_order starts at 0 like the job's
        // current_step_order.
        int index = 1;
        int order = 0;
        for (const auto& step : plan) {
            statement.bind(index++, newLowercaseUUID());
            statement.bind(index++, jobID);
            // The position in the plan becomes the step order, so the order of the plan's entries
            // decides which step is run first.
            statement.bind(index++, order++);
            statement.bind(index++, step.stepKind);
            statement.bind(index++, step.timeoutSeconds);
            statement.bind(index++, now);
            statement.bind(index++, now);
        }
    });
}

// Summary jobs of the item version and language in the active summary generation that ended or wait for
// the model go back to "pending".
void restartSummaryJobs(sqlite::Connection& connection, const std::string& itemID, std::int64_t contentVersion,
                        const std::string& languageCode) {
    // Only existing rows are reset. Pending and running jobs are not touched and stale ones stay
    // stale. The active generation is read from the table, not from the activeSummaryGenerationID
    // constant.
    connection.execute(
        "UPDATE summary_jobs SET status = 'pending', attempt_count = 0, started_at = NULL, finished_at = NULL,"
        " error_code = NULL, error_message = NULL"
        " WHERE item_id = ? AND content_version = ? AND language_code = ?"
        " AND status IN ('succeeded', 'failed', 'cancelled', 'waiting_model')"
        " AND generation_id IN (SELECT id FROM summary_generations WHERE is_active = 1)",
        itemID, contentVersion, languageCode);
}

// True when the item version has a parsed document with non-blank text whose chunks are missing or lack a
// chunk vector of the generation.
constexpr std::string_view lacksChunkWorkSQL =
    "EXISTS (SELECT 1 FROM parsed_documents pd WHERE pd.item_id = i.id AND pd.content_version = i.content_version"
    " AND trim(pd.plain_text) <> '' AND (NOT EXISTS (SELECT 1 FROM chunks c WHERE c.item_id = i.id"
    " AND c.content_version = i.content_version) OR EXISTS (SELECT 1 FROM chunks c WHERE c.item_id = i.id"
    " AND c.content_version = i.content_version AND NOT EXISTS (SELECT 1 FROM embedding_records er"
    " WHERE er.generation_id = :generation AND er.target_kind = 'chunk' AND er.target_id = c.id"
    " AND er.content_version = i.content_version))))";

}  // namespace

// Can be called again for the same item version: when the insert is ignored as a duplicate, the
// existing job and its steps stay as they are.
void VaultStore::enqueueNativeDocumentJob(sqlite::Connection& connection, const std::string& itemID,
                                          std::int64_t contentVersion, std::int64_t now) {
    const std::string jobID = newLowercaseUUID();
    insertJob(connection, jobID, itemID, contentVersion, nativeDocumentPipelineKind, 0, now, std::nullopt, true);
    // changes() reports on the latest statement, so it has to be read directly after the insert.
    // If the row was ignored, jobID names no stored job and must not receive steps.
    if (connection.changes() == 1) insertSteps(connection, jobID, nativeDocumentPlan(), now);
}

void VaultStore::enqueueNativeDocumentJobIfItsKindHasOne(sqlite::Connection& connection, const std::string& itemID,
                                                          std::int64_t contentVersion, const std::string& extension,
                                                          std::int64_t now) {
    // Both tests are needed: the extension must be parseable, and must not be one of those without
    // a native document job. It is looked up exactly as passed, with no change of case.
    if (parseableFileExtensions().contains(extension) && !isNoNativeDocumentExtension(extension))
        enqueueNativeDocumentJob(connection, itemID, contentVersion, now);
}

// Chooses one of three routes: nothing for an extension that cannot be parsed, a native document
// job for most parseable kinds the exclusion does not name, and a semantic audit job with parse
// and chunk steps for the rest.
void VaultStore::enqueueParseJob(sqlite::Connection& connection, const std::string& itemID,
                                 std::int64_t contentVersion, const std::string& extension, std::int64_t now) {
    if (!parseableFileExtensions().contains(extension)) return;
    if (!isNoNativeDocumentExtension(extension)) {
        enqueueNativeDocumentJob(connection, itemID, contentVersion, now);
        return;
    }
    // These kinds are summarised on request or by the summary backlog, not by a step of this job, so the
    // chunks and vectors do not wait behind a summary either.
    const bool queued = connection
                            .fetchOne<std::int64_t>(
                                "SELECT EXISTS (SELECT 1 FROM processing_jobs j JOIN processing_steps s ON s.job_id = j.id"
                                " WHERE j.item_id = ? AND j.content_version = ? AND s.step_kind = 'parse')",
                                itemID, contentVersion)
                            .value_or(0) != 0;
    // Audit jobs have a unique kind each, so the insert itself cannot detect a duplicate and the
    // query above does it. A job in any status counts, which means a failed or finished parse is
    // not queued again here.
    if (!queued) enqueueSemanticAuditJob(connection, itemID, contentVersion, true, true, now);
}

// First withdraws the work for older versions, then adds the job for this one. The document's
// creation time is used for all timestamps.
void VaultStore::enqueueSemanticIndexJob(sqlite::Connection& connection, const ParsedDocument& document) {
    const std::int64_t time = document.createdAt;
    // A running job keeps its status and only gets the cancellation flag, while waiting jobs
    // become stale and finished at once. For a document of version 4 this concerns versions 1 to
    // 3.
    connection.execute(
        "UPDATE processing_jobs SET cancellation_requested = 1, updated_at = ?1,"
        " status = CASE WHEN status = 'running' THEN status ELSE 'stale' END,"
        " finished_at = CASE WHEN status = 'running' THEN finished_at ELSE ?1 END"
        " WHERE item_id = ?2 AND content_version < ?3 AND status IN ('pending', 'retry_wait', 'running')",
        time, document.itemID, document.contentVersion);
    // Comes after the update, so a document without text still withdraws the older jobs.
    if (document.plainText.empty()) return;
    const std::string jobID = newLowercaseUUID();
    insertJob(connection, jobID, document.itemID, document.contentVersion, semanticIndexPipelineKind, 0, time,
              std::nullopt, true);
    // Steps are added only for a job that was really inserted, and the character count is what
    // shapes the plan.
    if (connection.changes() == 1) insertSteps(connection, jobID, semanticIndexPlan(document.characterCount), time);
}

std::string VaultStore::enqueueItemCardIndexJob(sqlite::Connection& connection, const std::string& itemID,
                                                std::int64_t contentVersion, std::int64_t now, int priority) {
    // The leading :: selects the free function. Without it the name would resolve to this member,
    // which would call itself.
    return ::tessaril::enqueueItemCardIndexJob(connection, itemID, contentVersion, now, priority);
}

// Leaves an open job alone, resets an ended one in place, or inserts a new one. In the last two
// cases the matching summary jobs are put back to pending as well.
void VaultStore::enqueueManualSummaryJob(sqlite::Connection& connection, const std::string& itemID,
                                         std::int64_t contentVersion, std::int64_t now, const std::string& kindBase,
                                         const std::string& languageCode) {
    // The language is part of the kind, so each language has its own job: a base "x" with "en-US"
    // gives "x_en-US".
    const std::string kind = kindBase + "_" + languageCode;
    struct Existing {
        std::string id;
        std::string status;
    };
    auto existing = connection.fetchAll(
        "SELECT id, status FROM processing_jobs WHERE item_id = ? AND content_version = ? AND pipeline_kind = ?",
        [](const sqlite::Row& row) { return Existing{row.get<std::string>(0), row.get<std::string>(1)}; }, itemID,
        contentVersion, kind);
    if (!existing.empty()) {
        const auto& job = existing.front();
        // A repeated request neither raises the priority of a job that is still open nor resets
        // its attempts.
        if (job.status == "pending" || job.status == "running" || job.status == "retry_wait") return;
        restartSummaryJobs(connection, itemID, contentVersion, languageCode);
        // Reuses the row, so id and kind stay the same. Runner, lease, errors and attempts from
        // the previous run are cleared, and ?2 makes the job due immediately.
        connection.execute(
            "UPDATE processing_jobs SET status = 'pending', priority = ?1, attempt_count = 0, next_attempt_at = ?2,"
            " cancellation_requested = 0, current_step_order = 0, runner_id = NULL, lease_expires_at = NULL,"
            " started_at = NULL, finished_at = NULL, last_error_code = NULL, last_error_message = NULL,"
            " updated_at = ?2 WHERE id = ?3",
            manualSummaryJobPriority, now, job.id);
        // The steps have to be reset with the job. The claim looks for the first step that has
        // neither succeeded nor been skipped, and a completed job would offer none.
        connection.execute(
            "UPDATE processing_steps SET status = 'pending', attempt_count = 0, next_attempt_at = ?1,"
            " started_at = NULL, finished_at = NULL, duration_ms = NULL, last_error_code = NULL,"
            " last_error_message = NULL WHERE job_id = ?2",
            now, job.id);
        return;
    }
    const std::string jobID = newLowercaseUUID();
    // The lookup above found no such job, so a plain insert is used and an unexpected conflict
    // surfaces as an error.
    insertJob(connection, jobID, itemID, contentVersion, kind, manualSummaryJobPriority, now, languageCode, false);
    insertSteps(connection, jobID, manualSummaryPlan(), now);
    // A summary job for this language may already have ended or be waiting for the model, even
    // though no processing job existed; it must be pending again for the new job.
    restartSummaryJobs(connection, itemID, contentVersion, languageCode);
}

// The kind ends in the job's own id, so every call creates another job. Callers have to rule out
// duplicates beforehand. Priority -1 places it behind the native document and semantic index jobs,
// which use 0.
std::string VaultStore::enqueueSemanticAuditJob(sqlite::Connection& connection, const std::string& itemID,
                                                std::int64_t contentVersion, bool includeParse, bool includeChunk,
                                                std::int64_t now) {
    const std::string jobID = newLowercaseUUID();
    insertJob(connection, jobID, itemID, contentVersion, std::string(semanticAuditPipelinePrefix) + jobID, -1, now,
              std::nullopt, false);
    insertSteps(connection, jobID, semanticAuditPlan(includeParse, includeChunk), now);
    return jobID;
}

// Asks for an embedding step that has yet to start. A step that is already running does not count,
// although its job may be running.
bool VaultStore::hasQueuedEmbeddingStep(sqlite::Connection& connection, const std::string& itemID,
                                        std::int64_t contentVersion) {
    return connection
               .fetchOne<std::int64_t>(
                   "SELECT EXISTS (SELECT 1 FROM processing_jobs j JOIN processing_steps s ON s.job_id = j.id"
                   " WHERE j.item_id = ? AND j.content_version = ? AND j.status IN ('pending', 'running', 'retry_wait')"
                   " AND s.step_kind = 'embedding' AND s.status IN ('pending', 'retry_wait'))",
                   itemID, contentVersion)
               .value_or(0) != 0;
}

// Works through the items in id order. Passing the last returned id as the next cursor continues
// after it, no cursor starts at the beginning, and an empty result means that nothing after the
// cursor needs work.
std::vector<std::string> VaultStore::enqueueSemanticAudit(const std::optional<std::string>& cursor, int limit) {
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) {
            // Generation and time are read once, so the selection and all jobs created from it
            // rest on the same values.
            const std::string generation = activeEmbeddingGenerationID(connection);
            const std::int64_t now = nowMilliseconds(store.clock());
            // An item qualifies through any one of four gaps: not ready, parse missing, item
            // vector missing, or chunk work missing. It is then left out if embedding work is
            // open, an audit of this version has failed, or a card job failed recently. The substr
            // lengths 18 and 19 are those of the two prefixes and must change with them; LIKE
            // would read their underscores as wildcards.
            const std::string selection =
                "SELECT i.id FROM items i WHERE i.trashed_at IS NULL AND i.availability_state = 'available'"
                " AND (:cursor IS NULL OR i.id > :cursor)"
                " AND (i.index_status <> 'ready'"
                " OR (lower(i.file_extension) IN " + std::string(auditParseExtensions) +
                " AND NOT EXISTS (SELECT 1 FROM parsed_documents pd WHERE pd.item_id = i.id"
                " AND pd.content_version = i.content_version))"
                " OR NOT EXISTS (SELECT 1 FROM embedding_records er WHERE er.item_id = i.id"
                " AND er.content_version = i.content_version AND er.generation_id = :generation"
                " AND er.target_kind = 'item')"
                " OR " + std::string(lacksChunkWorkSQL) + ")"
                " AND NOT EXISTS (SELECT 1 FROM processing_jobs j JOIN processing_steps s ON s.job_id = j.id"
                " WHERE j.item_id = i.id AND j.content_version = i.content_version"
                " AND j.status IN ('pending', 'running', 'retry_wait') AND s.step_kind IN ('embedding', 'item_embedding')"
                " AND s.status IN ('pending', 'running', 'retry_wait'))"
                " AND NOT EXISTS (SELECT 1 FROM processing_jobs j WHERE j.item_id = i.id"
                " AND j.content_version = i.content_version AND substr(j.pipeline_kind, 1, 18) = 'semantic_audit_v1_'"
                " AND j.status = 'failed')"
                " AND NOT EXISTS (SELECT 1 FROM processing_jobs j WHERE j.item_id = i.id"
                " AND j.content_version = i.content_version AND substr(j.pipeline_kind, 1, 19) = 'item_card_index_v1_'"
                " AND j.status = 'failed' AND j.updated_at > :recent)"
                " ORDER BY i.id LIMIT :limit";
            auto select = connection.prepare(selection);
            select.bind(":cursor", cursor);
            select.bind(":generation", generation);
            // The last hour in milliseconds: with now at 10,000,000, a card job that failed after
            // 6,400,000 holds the item back. A failed audit has no such time limit.
            select.bind(":recent", now - 3'600'000);
            // At least one item is requested. SQLite takes a negative LIMIT as no limit, so a
            // value of -1 would otherwise select every candidate.
            select.bind(":limit", std::max(1, limit));
            // The ids are collected completely before the loop starts, because the loop changes
            // tables that the selection reads.
            std::vector<std::string> ids;
            while (select.step()) ids.push_back(select.row().get<std::string>(0));

            for (const auto& id : ids) {
                struct State {
                    std::int64_t version;
                    bool live;
                    bool needsParse;
                    bool lacksChunkWork;
                    bool hasChunks;
                };
                // Finds out which gap made the item qualify. It shares the extension list and the
                // chunk condition with the selection, so both judge an item in the same way.
                auto probe = connection.prepare(
                    "SELECT i.content_version,"
                    " i.trashed_at IS NULL,"
                    " (i.availability_state = 'available' AND lower(i.file_extension) IN " +
                    std::string(auditParseExtensions) +
                    " AND NOT EXISTS (SELECT 1 FROM parsed_documents pd WHERE pd.item_id = i.id"
                    " AND pd.content_version = i.content_version)),"
                    " " + std::string(lacksChunkWorkSQL) + ","
                    " EXISTS (SELECT 1 FROM chunks c WHERE c.item_id = i.id AND c.content_version = i.content_version)"
                    " FROM items i WHERE i.id = :id");
                probe.bind(":id", id);
                probe.bind(":generation", generation);
                if (!probe.step()) continue;
                const auto row = probe.row();
                // Values are taken by position, so the order here has to follow the columns of the
                // probe.
                const State state{row.get<std::int64_t>(0), row.get<bool>(1), row.get<bool>(2), row.get<bool>(3),
                                  row.get<bool>(4)};
                // The widest repair is tested first. An item without a parsed document needs parse
                // and chunk steps, and the later branches would not add the parse.
                if (state.needsParse) {
                    enqueueSemanticAuditJob(connection, id, state.version, true, true, now);
                } else if (state.lacksChunkWork) {
                    // Chunks are made only if none exist. When they exist and merely lack vectors,
                    // the chunk step is left out and the existing ones are used.
                    enqueueSemanticAuditJob(connection, id, state.version, false, !state.hasChunks, now);
                } else if (state.live) {
                    // Text and chunks are complete here, so only the item card is indexed again.
                    // The item is first marked as not indexed, and the job gets priority 5, ahead
                    // of the audit jobs at -1.
                    connection.execute(
                        "UPDATE items SET index_status = 'pending', item_embedding_stale = 1,"
                        " last_indexed_content_version = NULL WHERE id = ? AND trashed_at IS NULL",
                        id);
                    enqueueItemCardIndexJob(connection, id, state.version, now, 5);
                }
            }
            return ids;
        });
    });
}

// Counts only waiting jobs that could start now: due, not cancelled, and belonging to a live,
// available item at its current version. A retry set for 5000 is ignored when now is 4000, and so
// is a job for version 2 of an item at version 3.
bool VaultStore::hasUserPriorityProcessing(std::int64_t now) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection
                       .fetchOne<std::int64_t>(
                           "SELECT EXISTS (SELECT 1 FROM processing_jobs j JOIN items i ON i.id = j.item_id"
                           " WHERE j.priority >= ? AND j.status IN ('pending', 'retry_wait')"
                           " AND j.cancellation_requested = 0 AND j.next_attempt_at <= ? AND i.trashed_at IS NULL"
                           " AND i.availability_state = 'available' AND i.content_version = j.content_version)",
                           userProcessingPriority, now)
                       .value_or(0) != 0;
        });
    });
}

// Differs from hasUserPriorityProcessing in two ways: running jobs count too, so it can stay true
// while the last job is being worked on, and the threshold is lowestCountedProcessingPriority.
// Jobs below that do not make it true.
bool VaultStore::hasPendingProcessing(std::int64_t now) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection
                       .fetchOne<std::int64_t>(
                           "SELECT EXISTS (SELECT 1 FROM processing_jobs j JOIN items i ON i.id = j.item_id"
                           " WHERE j.priority >= ? AND j.status IN ('pending', 'retry_wait', 'running')"
                           " AND j.cancellation_requested = 0 AND j.next_attempt_at <= ? AND i.trashed_at IS NULL"
                           " AND i.availability_state = 'available' AND i.content_version = j.content_version)",
                           lowestCountedProcessingPriority, now)
                       .value_or(0) != 0;
        });
    });
}

}  // namespace tessaril
