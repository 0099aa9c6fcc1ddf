// Index store: automatic-summary jobs and the summaries they store.

#include "vault/model/ProcessingFailureCodes.hpp"
#include "vault/index/IndexSupport.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/index/ProcessingPlans.hpp"

namespace tessaril {
namespace {

// Moves summary jobs through their states and stores the text they produce, together with the
// search index updates that follow. A job is queued as 'pending', may wait as 'waiting_model', is
// claimed as 'running', and then ends as succeeded, failed, cancelled or stale.
// fetchSummaryJobPayload hands out the work, startSummaryJob claims it, and reuseSummaryByHash or
// saveSummaryResult finishes it. The state lives in the summary_jobs table rather than in memory,
// and most updates name the states they may leave, so a late or repeated call changes nothing.
constexpr std::string_view summaryGenerationID = "qwen3-1.7b-4bit-v2";
constexpr std::string_view summaryModelID = "mlx-community/Qwen3-1.7B-4bit";
// Stored with each generated summary, and compared by reuseSummaryByHash before it copies one.
// Changing this or the prompt version therefore stops older summaries from being reused, even when
// the source hash is the same.
constexpr std::string_view summaryModelRevision = "3b1b1768f8f8cf8351c712464f906e86c2b8269e";
constexpr std::string_view summaryPromptVersion = "summary-v2";

// The tail of a stored summary: the full-text row, then the item is marked for a new item card.
void refreshSummaryIndex(sqlite::Connection& connection, const std::string& itemID, std::int64_t contentVersion,
                         std::int64_t now) {
    // Reads what the caller has just stored, so the summary row must be written before this runs.
    index_support::refreshFullTextSummary(connection, itemID, contentVersion);
    // When an embedding step is already queued for this version, the item is still marked for
    // reindexing but no separate card job is added here.
    const bool embeddingWaits = VaultStore::hasQueuedEmbeddingStep(connection, itemID, contentVersion);
    const auto current = index_support::markItemForReindex(connection, itemID);
    // No version came back for the item, so there is nothing to enqueue a card job for.
    if (!current) return;
    if (!embeddingWaits) enqueueItemCardIndexJob(connection, itemID, *current, now, 5);
}

}  // namespace

// Retires unfinished jobs of earlier versions, then makes sure the given version has one. With
// version 4 arriving, a pending job of version 3 becomes stale, while a succeeded or failed one
// keeps its state as history. Runs inside the caller's write, and uses the document's creation
// time for both timestamps.
void VaultStore::queueSummaryJob(sqlite::Connection& connection, const ParsedDocument& document,
                             const std::string& languageCode) {
    connection.execute(
        "UPDATE summary_jobs SET status = 'stale', finished_at = ?1 WHERE item_id = ?2 AND content_version < ?3"
        " AND status IN ('pending', 'waiting_model', 'running')",
        document.createdAt, document.itemID, document.contentVersion);
    // The older jobs are retired even when the new text is empty; an empty version just gets no
    // job of its own.
    if (document.plainText.empty()) return;
    // A row that already holds the same unique key is left exactly as it is, whatever its status,
    // so repeated calls are harmless. A caller that wants the existing job to run again has to
    // reset its status afterwards.
    connection.execute(
        "INSERT OR IGNORE INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
        " attempt_count, created_at) VALUES (?, ?, ?, ?, ?, 'pending', 0, ?)",
        newLowercaseUUID(), document.itemID, document.contentVersion, summaryGenerationID, languageCode,
        document.createdAt);
}

// Resolves the language, queues the job if it does not exist yet, and returns it with the source
// text, all in one write. Status is not filtered here, so a returned payload gives no right to
// run; startSummaryJob decides that. The result is empty when the version has no parsed document
// or no job in this language under the active generation.
std::optional<SummaryJobPayload> VaultStore::fetchSummaryJobPayload(const std::string& itemID,
                                                                    std::int64_t contentVersion,
                                                                    const std::optional<std::string>& processingJobID) {
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) -> std::optional<SummaryJobPayload> {
            std::optional<std::string> language;
            if (processingJobID) {
                auto statement = connection.prepare("SELECT language_code FROM processing_jobs WHERE id = ?");
                statement.bindAll(*processingJobID);
                if (statement.step()) language = statement.row().get<std::optional<std::string>>(0);
            }
            // Covers three cases: no processing job was given, its row is gone, or its language
            // column is NULL.
            const std::string languageCode = language.value_or(summaryLanguageCode());
            {
                auto statement = connection.prepare("SELECT " + std::string(kParsedDocumentColumns) +
                                                    " FROM parsed_documents WHERE item_id = ? AND content_version = ?");
                statement.bindAll(itemID, contentVersion);
                if (statement.step()) {
                    const auto document = ParsedDocument::fromRow(statement.row());
                    // Ends the open read on this connection before queueSummaryJob writes through
                    // it; the document has already been copied out of the row.
                    statement.reset();
                    queueSummaryJob(connection, document, languageCode);
                }
            }
            auto statement = connection.prepare(
                "SELECT j.id, j.item_id, j.content_version, j.generation_id, d.source_hash, d.plain_text, j.language_code"
                " FROM summary_jobs j JOIN summary_generations g ON g.id = j.generation_id AND g.is_active = 1"
                " JOIN parsed_documents d ON d.item_id = j.item_id AND d.content_version = j.content_version"
                " WHERE j.item_id = ? AND j.content_version = ? AND j.language_code = ?"
                " ORDER BY j.created_at DESC LIMIT 1");
            statement.bindAll(itemID, contentVersion, languageCode);
            if (!statement.step()) return std::nullopt;
            const auto row = statement.row();
            return SummaryJobPayload{row.get<std::string>(0), row.get<std::string>(1), row.get<std::int64_t>(2),
                                     row.get<std::string>(3), row.get<std::string>(4), row.get<std::string>(5),
                                     row.get<std::string>(6)};
        });
    });
}

// Also accepts a job that is already waiting, so it can be repeated. A job that is running or
// finished is not pulled back.
void VaultStore::markSummaryJobWaitingForModel(const std::string& jobID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE summary_jobs SET status = 'waiting_model', error_code = NULL, error_message = NULL"
                " WHERE id = ? AND status IN ('pending', 'waiting_model')",
                jobID);
        });
    });
}

// Claims the job. The status test and the change to 'running' are one statement, so of two callers
// with the same job the second matches no row and gets false. The attempt count rises only with a
// successful claim.
bool VaultStore::startSummaryJob(const std::string& jobID) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        return store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE summary_jobs SET status = 'running', started_at = ?, finished_at = NULL,"
                " attempt_count = attempt_count + 1, error_code = NULL, error_message = NULL"
                " WHERE id = ? AND status IN ('pending', 'waiting_model')",
                now, jobID);
            return connection.changes() == 1;
        });
    });
}

// Stores a generated summary if it still applies, and reports whether it did. Generation may take
// long, so everything is checked again in the same write that stores the text: the generation must
// be active, the job still running, and the item present, available and at the payload's version.
// For a payload of version 3 when the item has reached version 4, the job becomes stale and the
// text is dropped.
bool VaultStore::saveSummaryResult(const SummaryJobPayload& payload, const SummaryGenerationResult& result) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        return store.database().write([&](sqlite::Connection& connection) {
            const bool valid =
                connection
                    .fetchOne<std::int64_t>(
                        "SELECT EXISTS (SELECT 1 FROM summary_generations g, summary_jobs j, items i"
                        " WHERE g.id = ?1 AND g.is_active = 1 AND j.id = ?2 AND j.item_id = ?3 AND j.status = 'running'"
                        " AND i.id = ?3 AND i.content_version = ?4 AND i.trashed_at IS NULL"
                        " AND i.availability_state = 'available')",
                        payload.generationID, payload.jobID, payload.itemID, payload.contentVersion)
                    .value_or(0) != 0;
            if (!valid) {
                // The status condition keeps a job that was cancelled in the meantime as cancelled
                // instead of relabelling it stale.
                connection.execute(
                    "UPDATE summary_jobs SET status = 'stale', finished_at = ? WHERE id = ? AND status = 'running'", now,
                    payload.jobID);
                return false;
            }
            // One row exists per item, version, property and language. A second summary replaces
            // the text and its provenance, but the row keeps its first id and created_at, since
            // the conflict branch does not touch them. The payload language serves as both summary
            // and source language.
            connection.execute(
                "INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                " value_text, source_kind, source_language_code, source_fingerprint, generation_id, model_id,"
                " model_revision, prompt_version, created_at, updated_at)"
                " VALUES (?1, ?2, ?3, 'automatic_summary', ?4, ?5, 'generated', ?4, ?6, ?7, ?8, ?9, ?10, ?11, ?11)"
                " ON CONFLICT(item_id, content_version, property_key, language_code) DO UPDATE SET"
                " value_text = excluded.value_text, source_kind = excluded.source_kind,"
                " source_language_code = excluded.source_language_code, source_fingerprint = excluded.source_fingerprint,"
                " generation_id = excluded.generation_id, model_id = excluded.model_id,"
                " model_revision = excluded.model_revision, prompt_version = excluded.prompt_version,"
                " updated_at = excluded.updated_at",
                newLowercaseUUID(), payload.itemID, payload.contentVersion, payload.languageCode, result.text,
                payload.sourceHash, payload.generationID, summaryModelID, summaryModelRevision, summaryPromptVersion, now);
            connection.execute(
                "UPDATE summary_jobs SET status = 'succeeded', finished_at = ?1, duration_ms = ?2, strategy = ?3,"
                " effective_context_limit = ?4, source_token_count = ?5, input_token_count = ?6,"
                " output_token_count = ?7, termination_reason = ?8 WHERE id = ?9",
                now, result.durationMilliseconds, result.strategy, result.effectiveContextLimit, result.sourceTokenCount,
                result.inputTokenCount, result.outputTokenCount, result.terminationReason, payload.jobID);
            refreshSummaryIndex(connection, payload.itemID, payload.contentVersion, now);
            return true;
        });
    });
}

// Finishes a running job without the model by copying a stored summary with the same source hash,
// language, generation, model revision and prompt version. The source row may belong to a
// different item, such as a duplicate file. On false the job is left as it was, so a running one
// can still be generated and stored through saveSummaryResult.
bool VaultStore::reuseSummaryByHash(const SummaryJobPayload& payload) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        return store.database().write([&](sqlite::Connection& connection) {
            const bool valid =
                connection
                    .fetchOne<std::int64_t>(
                        "SELECT EXISTS (SELECT 1 FROM summary_jobs j JOIN items i ON i.id = j.item_id"
                        " WHERE j.id = ? AND j.status = 'running' AND i.trashed_at IS NULL"
                        " AND i.availability_state = 'available' AND i.content_version = j.content_version)",
                        payload.jobID)
                    .value_or(0) != 0;
            if (!valid) return false;
            // The newest matching row wins. Its provenance columns are copied along, while
            // source_kind records that the text was reused and both timestamps are new.
            connection.execute(
                "INSERT OR IGNORE INTO item_localized_properties (id, item_id, content_version, property_key,"
                " language_code, value_text, source_kind, source_language_code, source_fingerprint, generation_id,"
                " model_id, model_revision, prompt_version, created_at, updated_at)"
                " SELECT ?1, ?2, ?3, 'automatic_summary', p.language_code, p.value_text, 'exact_hash_reuse',"
                " p.source_language_code, p.source_fingerprint, p.generation_id, p.model_id, p.model_revision,"
                " p.prompt_version, ?4, ?4 FROM item_localized_properties p WHERE p.property_key = 'automatic_summary'"
                " AND p.generation_id = ?5 AND p.source_fingerprint = ?6 AND p.language_code = ?7"
                " AND p.model_revision = ?8 AND p.prompt_version = ?9 ORDER BY p.updated_at DESC LIMIT 1",
                newLowercaseUUID(), payload.itemID, payload.contentVersion, now, payload.generationID, payload.sourceHash,
                payload.languageCode, summaryModelRevision, summaryPromptVersion);
            // Zero changes means either that no matching summary exists or that this item already
            // has a row under the same key. The count belongs to the latest statement, so it must
            // be read before another one runs.
            if (connection.changes() != 1) return false;
            index_support::refreshFullTextSummary(connection, payload.itemID, payload.contentVersion);
            connection.execute(
                "UPDATE summary_jobs SET status = 'succeeded', finished_at = ?1, duration_ms = 0,"
                " strategy = 'exact_hash_reuse', input_token_count = 0, termination_reason = 'reused',"
                " error_code = NULL, error_message = NULL WHERE id = ?2 AND status = 'running'",
                now, payload.jobID);
            const bool embeddingWaits = hasQueuedEmbeddingStep(connection, payload.itemID, payload.contentVersion);
            const auto current = index_support::markItemForReindex(connection, payload.itemID);
            if (current && !embeddingWaits) enqueueItemCardIndexJob(connection, payload.itemID, *current, now, 5);
            return true;
        });
    });
}

// Records the failure twice in one write: a derived analytics code, and the job row with a fixed
// error code and the description passed through storedFailureMessage.
void VaultStore::failSummaryJob(const std::string& jobID, const std::string& errorDescription) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            upsertAnalyticsErrorCode(connection, jobID,
                                     AnalyticsFailure::deriveErrorCode("summary", std::string("generation_failed"),
                                                                 errorDescription),
                                     now);
            connection.execute(
                "UPDATE summary_jobs SET status = 'failed', finished_at = ?, error_code = 'generation_failed',"
                " error_message = ? WHERE id = ?",
                now, storedFailureMessage(errorDescription), jobID);
        });
    });
}

// Puts a job back in the queue but keeps its attempt count. Running, succeeded and stale jobs are
// not affected.
void VaultStore::retrySummaryJob(const std::string& jobID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE summary_jobs SET status = 'pending', error_code = NULL, error_message = NULL, started_at = NULL,"
                " finished_at = NULL WHERE id = ? AND status IN ('failed', 'cancelled', 'waiting_model', 'pending')",
                jobID);
        });
    });
}

// Picks the newest retryable job for the item's current version, the current summary language and
// the active generation. If there is none, the subquery yields NULL, which equals no id, and
// nothing is updated.
void VaultStore::retryLatestSummaryJob(const std::string& itemID) {
    isolated([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE summary_jobs SET status = 'pending', error_code = NULL, error_message = NULL, started_at = NULL,"
                " finished_at = NULL WHERE id = (SELECT j.id FROM summary_jobs j JOIN items i ON i.id = j.item_id"
                " JOIN summary_generations g ON g.id = j.generation_id AND g.is_active = 1"
                " WHERE j.item_id = ?1 AND j.language_code = ?2 AND j.status IN ('failed', 'cancelled', 'waiting_model')"
                " AND j.content_version = i.content_version ORDER BY j.created_at DESC LIMIT 1)",
                itemID, language);
        });
    });
}

// Failed jobs are cancelled too, while succeeded ones keep their state. Cancelling a running job
// does not interrupt the generation itself; saveSummaryResult later finds the job no longer
// running and discards the text.
void VaultStore::cancelSummaryJobs(const std::string& itemID, std::int64_t contentVersion) {
    isolated([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE summary_jobs SET status = 'cancelled', finished_at = ?1, error_code = 'cancelled',"
                " error_message = ?2 WHERE item_id = ?3 AND content_version = ?4 AND language_code = ?5"
                " AND status IN ('pending', 'waiting_model', 'running', 'failed')"
                " AND generation_id IN (SELECT id FROM summary_generations WHERE is_active = 1)",
                now, std::string("用户取消了摘要任务。"), itemID, contentVersion, language);
        });
    });
}

}  // namespace tessaril
