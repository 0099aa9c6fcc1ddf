// Index store: summary requests (one item, the background sweep, a full regeneration), what the summary
// panel of an open document shows, and the progress counts of visual descriptions.

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "vault/model/VisualDescriptionSource.hpp"
#include "vault/index/IndexSupport.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/index/ProcessingPlans.hpp"
#include "vault/index/SummaryBacklog.hpp"

namespace tessaril {
namespace {

// Turns requests for summaries into queued work and reports how that work stands. A single request
// and the background sweep share requestSummary, which sends document files to a manual pipeline
// and other items to a summary-only processing job; a full regeneration instead clears the stored
// results and resets the jobs of the version. The two read methods derive the summary panel's
// state and the visual description counts from the same tables, so nothing is cached between
// calls. Requests run inside one write per item, which keeps the summary job and its processing
// job in step.
constexpr std::string_view kSummaryGenerationID = "qwen3-1.7b-4bit-v2";
// The generation, revision and prompt version must equal the values SummaryJobs.cpp stores with a
// summary. If they differed, the sweep would take every freshly stored summary for missing and
// request it again.
constexpr std::string_view kSummaryModelRevision = "3b1b1768f8f8cf8351c712464f906e86c2b8269e";
constexpr std::string_view kSummaryPromptVersion = "summary-v2";
// A visual description made with a different revision does not count as completed in the progress
// figures.
constexpr std::string_view kVisualModelRevision = "9c4f520";
// The language is appended to form the pipeline kind, for example "summary_regeneration_v1_en-US",
// so each language has its own job for the same item and version.
constexpr std::string_view kRegenerationPrefix = "summary_regeneration_v1_";
// One hour. The sweep leaves a summary job alone for this long after it failed.
constexpr std::int64_t kFailureCutoffMilliseconds = 3'600'000;

// The manual summary kind base of a document file whose text the summary step extracts itself.
std::optional<std::string> manualKindBase(std::string extension) {
    // Works on its own copy of the extension, so "PDF" and "pdf" give the same kind. The unsigned
    // char parameter matters because tolower is undefined for negative values, which bytes outside
    // ASCII can have.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "pdf") return "pdf_summary_manual_v1";
    if (extension == "doc" || extension == "docx") return "word_summary_manual_v1";
    if (extension == "pages") return "pages_summary_manual_v1";
    if (extension == "numbers") return "numbers_summary_manual_v1";
    // Any other extension, including an empty one, goes through the text that is already parsed.
    return std::nullopt;
}

// The Chinese sentences passed in are lookup keys, not finished text; the result follows the
// current interface language at the time of the call.
std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Nothing left once white space and line breaks of every script are trimmed.
bool blank(std::string_view text) { return unicode_text::trimmedWhitespaceAndNewlines(text).empty(); }

// Seconds allowed for a summary step, by text length. The limits belong to the longer class:
// 19,999 characters get 60 seconds, 20,000 get 180, and 100,000 get 600.
int summaryOnlyStepTimeout(std::int64_t characterCount) {
    if (characterCount < 20'000) return 60;
    if (characterCount < 100'000) return 180;
    return 600;
}

// Empty when that exact version has not been parsed. This differs from a parsed document whose
// text is empty, and the callers treat the two cases differently.
std::optional<ParsedDocument> parsedDocumentOf(sqlite::Connection& connection, const std::string& itemID,
                                               std::int64_t contentVersion) {
    auto statement = connection.prepare("SELECT " + std::string(kParsedDocumentColumns) +
                                        " FROM parsed_documents WHERE item_id = ? AND content_version = ?");
    statement.bindAll(itemID, contentVersion);
    if (!statement.step()) return std::nullopt;
    return ParsedDocument::fromRow(statement.row());
}

// The parts of an item that a request depends on, read in the same transaction as the changes made
// from them.
struct LiveItem {
    std::int64_t contentVersion;
    std::string extension;
};

// Throws itemNotFound for an unknown or trashed item. Callers run it before their first change. A
// NULL extension is returned as an empty string.
LiveItem liveItem(sqlite::Connection& connection, const std::string& itemID) {
    auto statement =
        connection.prepare("SELECT content_version, file_extension FROM items WHERE id = ? AND trashed_at IS NULL");
    statement.bindAll(itemID);
    if (!statement.step()) throw VaultStore::StoreError(VaultStore::StoreError::Case::itemNotFound);
    return {statement.row().get<std::int64_t>(0), statement.row().get<std::optional<std::string>>(1).value_or("")};
}

// The summary request of one item, inside the caller's write transaction.
void requestSummary(sqlite::Connection& connection, const std::string& itemID, const std::string& language,
                    std::int64_t now) {
    const LiveItem item = liveItem(connection, itemID);
    // Decided before the parsed text is looked up, so a PDF or Word file can be requested while it
    // has no parsed document yet.
    if (auto base = manualKindBase(item.extension)) {
        VaultStore::enqueueManualSummaryJob(connection, itemID, item.contentVersion, now, *base, language);
        return;
    }
    const auto document = parsedDocumentOf(connection, itemID, item.contentVersion);
    // This call has to throw, since the next line dereferences the document.
    if (!document) index_support::throwLocalizedDatabaseError("当前内容版本尚未完成 Markdown 解析。");
    // Blank text is not an error: the request ends quietly without creating a job.
    if (blank(document->plainText)) return;
    VaultStore::queueSummaryJob(connection, *document, language);
    // queueSummaryJob leaves an existing row untouched, so this reset is what makes a succeeded,
    // failed or cancelled summary run again. For a row that was just inserted it changes nothing
    // that matters.
    connection.execute(
        "UPDATE summary_jobs SET status = 'pending', attempt_count = 0, started_at = NULL, finished_at = NULL,"
        " error_code = NULL, error_message = NULL WHERE item_id = ? AND content_version = ? AND language_code = ?"
        " AND generation_id IN (SELECT id FROM summary_generations WHERE is_active = 1)",
        itemID, item.contentVersion, language);
    // Besides the summary job, a processing job is needed to carry the step; this kind identifies
    // it.
    const std::string kind = std::string(kRegenerationPrefix) + language;
    struct Job {
        std::string id, status;
    };
    const auto jobs = connection.fetchAll(
        "SELECT id, status FROM processing_jobs WHERE item_id = ? AND content_version = ? AND pipeline_kind = ?",
        [](const sqlite::Row& row) { return Job{row.get<std::string>(0), row.get<std::string>(1)}; }, itemID,
        item.contentVersion, kind);
    // An existing processing job of this kind is reset in place instead of getting a second one
    // beside it.
    if (!jobs.empty()) {
        if (jobs.front().status == "running") return;
        connection.execute(
            "UPDATE processing_jobs SET status = 'pending', priority = ?1, attempt_count = 0, next_attempt_at = ?2,"
            " cancellation_requested = 0, current_step_order = 0, runner_id = NULL, lease_expires_at = NULL,"
            " started_at = NULL, finished_at = NULL, last_error_code = NULL, last_error_message = NULL,"
            " updated_at = ?2 WHERE id = ?3",
            manualSummaryJobPriority, now, jobs.front().id);
        // The job and its summary step go back to pending together with the same due time. The
        // step keeps the timeout it was created with.
        connection.execute(
            "UPDATE processing_steps SET status = 'pending', attempt_count = 0, next_attempt_at = ?1, started_at = NULL,"
            " finished_at = NULL, duration_ms = NULL, last_error_code = NULL, last_error_message = NULL"
            " WHERE job_id = ?2 AND step_kind = 'summary'",
            now, jobs.front().id);
        return;
    }
    // A first request creates a job with a single step. The step has order 0 to match the job's
    // current_step_order, which is how fetchDocumentSummaryState joins the two for the kinds it
    // reads.
    const std::string jobID = newLowercaseUUID();
    connection.execute(
        "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, language_code, status, priority,"
        " attempt_count, max_attempts, next_attempt_at, cancellation_requested, current_step_order, created_at,"
        " updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, 0, 3, ?7, 0, 0, ?7, ?7)",
        jobID, itemID, item.contentVersion, kind, language, manualSummaryJobPriority, now);
    connection.execute(
        "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count, max_attempts,"
        " timeout_seconds, next_attempt_at, created_at) VALUES (?1, ?2, 0, 'summary', 'pending', 0, 3, ?3, ?4, ?4)",
        newLowercaseUUID(), jobID, summaryOnlyStepTimeout(document->characterCount), now);
}

}  // namespace

namespace summary_backlog {
namespace {

// The live items of items_summary_backlog_idx (its condition word for word, so the planner may use it),
// from `start`, in its order.
std::string pageSQL(const std::string& start) {
    // INDEXED BY makes SQLite reject the statement if the index cannot be used, instead of
    // silently scanning the table. The limit takes the next free parameter: an empty start gives
    // "LIMIT ?1", while " AND i.id > ?1" gives "LIMIT ?2". SQL trim removes spaces alone, so text
    // made of line breaks still passes here and is dropped by the blank test in requestSummary.
    return "SELECT i.id FROM items i INDEXED BY items_summary_backlog_idx JOIN parsed_documents d"
           " ON d.item_id = i.id AND d.content_version = i.content_version"
           " WHERE i.trashed_at IS NULL AND i.availability_state = 'available'" + start +
           " AND trim(d.plain_text) <> '' ORDER BY i.id ASC LIMIT ?" + (start.empty() ? "1" : "2");
}

}  // namespace

// Built once on first use; the static keeps the returned reference valid for later callers.
const std::string& firstPageSQL() {
    static const std::string sql = pageSQL("");
    return sql;
}

// The comparison is strict, so the last item of the previous page is not returned again.
const std::string& pageAfterSQL() {
    static const std::string sql = pageSQL(" AND i.id > ?1");
    return sql;
}

}  // namespace summary_backlog

// Errors for a missing item or an unparsed version are not caught here, unlike in the sweep.
void VaultStore::requestManualSummary(const std::string& itemID, const std::string& languageCode) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) { requestSummary(connection, itemID, languageCode, now); });
    });
}

// Handles one page of the sweep and returns the identifiers of the whole page, not just those that
// were requested. The last one serves as the next cursor, and an empty result means the walk is
// over. Returning only the requested items would make a page that needs no work look like the end.
std::vector<std::string> VaultStore::enqueueMissingSummaries(const std::optional<std::string>& cursor, int pageSize,
                                                             const std::string& languageCode) {
    return isolated([&](VaultStore& store) {
        // SQLite treats a negative LIMIT as no limit, so a negative page size is turned into zero
        // and gives an empty page.
        const auto limit = static_cast<std::int64_t>(std::max(0, pageSize));
        // At time 10,000,000 the cutoff is 6,400,000: a job that failed at 7,000,000 is still left
        // alone, one that failed at 6,000,000 may be requested again.
        const std::int64_t cutoff = nowMilliseconds(store.clock()) - kFailureCutoffMilliseconds;
        // The page and which of its items need a summary, in one read: a read transaction of its own for each
        // item made the walk at every start a third slower.
        std::vector<std::string> ids;
        // Used for membership tests alone; the order of the requests comes from the page.
        std::set<std::string> needed;
        store.database().read([&](sqlite::Connection& connection) {
            ids = cursor ? connection.fetchColumn<std::string>(summary_backlog::pageAfterSQL(), *cursor, limit)
                         : connection.fetchColumn<std::string>(summary_backlog::firstPageSQL(), limit);
            if (ids.empty()) return;
            // An item is needed unless one of three things exists for its current version and
            // language: a non-blank summary made with the present generation, revision and prompt
            // whose fingerprint matches the source hash; a summary job that is running or failed
            // after the cutoff; or an unfinished processing job with an unfinished summary step. A
            // processing job without a language counts for every language. The page is bound as
            // one JSON array, so the statement stays the same for any page size.
            const auto found = connection.fetchColumn<std::string>(
                "SELECT i.id FROM items i LEFT JOIN parsed_documents d ON d.item_id = i.id"
                " AND d.content_version = i.content_version WHERE i.id IN (SELECT value FROM json_each(?1))"
                " AND (trim(coalesce(d.plain_text, '')) <> ''"
                "  OR lower(coalesce(i.file_extension, '')) IN ('pdf', 'doc', 'docx', 'pages', 'numbers'))"
                " AND NOT EXISTS (SELECT 1 FROM item_localized_properties p WHERE p.item_id = i.id"
                "  AND p.content_version = i.content_version AND p.property_key = 'automatic_summary'"
                "  AND p.language_code = ?2 AND trim(coalesce(p.value_text, '')) <> ''"
                "  AND p.generation_id = ?3 AND p.model_revision = ?4 AND p.prompt_version = ?5"
                "  AND (d.source_hash IS NULL OR p.source_fingerprint = d.source_hash))"
                " AND NOT EXISTS (SELECT 1 FROM summary_jobs s WHERE s.item_id = i.id"
                "  AND s.content_version = i.content_version AND s.language_code = ?2"
                "  AND s.generation_id = ?3 AND (s.status = 'running' OR (s.status = 'failed'"
                "  AND coalesce(s.finished_at, s.created_at) > ?6)))"
                " AND NOT EXISTS (SELECT 1 FROM processing_jobs j JOIN processing_steps st"
                "  ON st.job_id = j.id AND st.step_kind = 'summary'"
                "  AND st.status IN ('pending', 'running', 'retry_wait')"
                "  WHERE j.item_id = i.id AND j.content_version = i.content_version"
                "  AND j.status IN ('pending', 'running', 'retry_wait')"
                "  AND (j.language_code IS NULL OR j.language_code = ?2))",
                nlohmann::json(ids).dump(), languageCode, std::string(kSummaryGenerationID),
                std::string(kSummaryModelRevision), std::string(kSummaryPromptVersion), cutoff);
            needed.insert(found.begin(), found.end());
        });
        // Each request in its own write, in the page's order; a failure skips the item.
        for (const auto& id : ids) {
            if (!needed.contains(id)) continue;
            // The item may have changed since the read. If it was trashed in between, liveItem
            // throws, that write is abandoned, and the loop goes on with the next identifier.
            try {
                const std::int64_t now = nowMilliseconds(store.clock());
                store.database().write(
                    [&](sqlite::Connection& connection) { requestSummary(connection, id, languageCode, now); });
            } catch (const std::exception&) {
            }
        }
        return ids;
    });
}

// Discards the summary in the current summary language along with the item's vectors and chunks,
// then sets the work for the current version to run again. It is all one write, so readers do not
// see the old results gone without the new jobs being queued.
void VaultStore::regenerateSummary(const std::string& itemID) {
    isolated([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // 1-2.
            const LiveItem item = liveItem(connection, itemID);
            const auto document = parsedDocumentOf(connection, itemID, item.contentVersion);
            // Checked before the first delete, so a version that is not parsed yet keeps its
            // existing summary.
            if (!document) index_support::throwLocalizedDatabaseError("当前内容版本尚未完成 Markdown 解析。");
            // 3.
            connection.execute(
                "DELETE FROM item_localized_properties WHERE item_id = ? AND property_key = 'automatic_summary'"
                " AND language_code = ?",
                itemID, language);
            // Follows the delete so that the full-text row no longer contains the removed summary.
            index_support::refreshFullTextSummary(connection, itemID, item.contentVersion);
            // 4.
            queueSummaryJob(connection, *document, language);
            // Both queue calls come before the resets below, so jobs that already exist and jobs
            // created just now end up pending alike.
            enqueueSemanticIndexJob(connection, *document);
            // 5. Vectors and chunks of every version.
            connection.execute(
                "DELETE FROM vec_embeddings WHERE embedding_record_id IN (SELECT id FROM embedding_records WHERE item_id = ?)",
                itemID);
            // The vectors are found through these records, so they have to be deleted first; in
            // the reverse order the subquery would find nothing and the vectors would remain.
            connection.execute("DELETE FROM embedding_records WHERE item_id = ?", itemID);
            connection.execute("DELETE FROM chunks WHERE item_id = ?", itemID);
            // 6.
            connection.execute(
                "UPDATE summary_jobs SET status = 'pending', attempt_count = 0, started_at = NULL, finished_at = NULL,"
                " error_code = NULL, error_message = NULL WHERE item_id = ? AND content_version = ? AND language_code = ?",
                itemID, item.contentVersion, language);
            // 7.
            connection.execute(
                "UPDATE processing_jobs SET status = 'pending', attempt_count = 0, next_attempt_at = ?1, runner_id = NULL,"
                " lease_expires_at = NULL, cancellation_requested = 0, current_step_order = 0, finished_at = NULL,"
                " updated_at = ?1, last_error_code = NULL, last_error_message = NULL"
                " WHERE item_id = ?2 AND content_version = ?3",
                now, itemID, item.contentVersion);
            // There is no filter on pipeline kind or language: the steps of every processing job
            // of this version start over, whereas requestSummary resets just the summary step of
            // its own job.
            connection.execute(
                "UPDATE processing_steps SET status = 'pending', attempt_count = 0, next_attempt_at = ?1, started_at = NULL,"
                " finished_at = NULL, duration_ms = NULL, last_error_code = NULL, last_error_message = NULL"
                " WHERE job_id IN (SELECT id FROM processing_jobs WHERE item_id = ?2 AND content_version = ?3)",
                now, itemID, item.contentVersion);
            // 8.
            connection.execute(
                "UPDATE items SET index_status = 'pending', last_indexed_content_version = NULL WHERE id = ?", itemID);
        });
    });
}

// Looks at four sources in order and returns the first that applies: a manual job that is
// unfinished or failed, a stored summary, a summary job, and finally the parsed text. The order
// matters: a manual job hides the stored summary's succeeded state but passes its text along, so
// the panel can keep showing it while a new one is made.
ItemSummaryState VaultStore::fetchDocumentSummaryState(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        // Needed for the lease test below: a running job of another item counts as activity only
        // while its lease has not expired.
        const std::int64_t now = nowMilliseconds(store.clock());
        return store.database().read([&](sqlite::Connection& connection) -> ItemSummaryState {
            using Status = ItemSummaryState::Status;
            // 1. A manual job in progress.
            {
                // The newest manual job of the item's current version. Underscore is a wildcard in
                // LIKE, hence the escapes, and the trailing percent sign accepts kinds that carry
                // a suffix. The step and the parsed document are left joins, because a job can be
                // shown before either row exists.
                auto statement = connection.prepare(
                    "SELECT j.pipeline_kind, j.status, j.content_version, j.last_error_message, d.structured_json,"
                    " (SELECT r.fallback_reason FROM parser_runs r WHERE r.item_id = j.item_id"
                    "  AND r.content_version = j.content_version AND r.status = 'running'"
                    "  ORDER BY r.started_at DESC LIMIT 1),"
                    " (SELECT p.value_text FROM item_localized_properties p WHERE p.item_id = j.item_id"
                    "  AND p.content_version = j.content_version AND p.property_key = 'automatic_summary'"
                    "  AND p.language_code = ?2 ORDER BY p.updated_at DESC LIMIT 1),"
                    " s.step_kind, s.last_error_code,"
                    " EXISTS (SELECT 1 FROM processing_jobs o WHERE o.item_id <> j.item_id AND o.status = 'running'"
                    "  AND o.lease_expires_at > ?3)"
                    " FROM processing_jobs j JOIN items i ON i.id = j.item_id AND i.content_version = j.content_version"
                    " LEFT JOIN processing_steps s ON s.job_id = j.id AND s.step_order = j.current_step_order"
                    " LEFT JOIN parsed_documents d ON d.item_id = j.item_id AND d.content_version = j.content_version"
                    " WHERE j.item_id = ?1 AND (j.pipeline_kind LIKE 'pdf\\_summary\\_manual\\_v1%' ESCAPE '\\'"
                    "  OR j.pipeline_kind LIKE 'word\\_summary\\_manual\\_v1%' ESCAPE '\\'"
                    "  OR j.pipeline_kind LIKE 'pages\\_summary\\_manual\\_v1%' ESCAPE '\\'"
                    "  OR j.pipeline_kind LIKE 'numbers\\_summary\\_manual\\_v1%' ESCAPE '\\')"
                    " AND (j.language_code IS NULL OR j.language_code = ?2)"
                    " AND j.status IN ('pending', 'running', 'retry_wait', 'failed')"
                    " ORDER BY j.created_at DESC LIMIT 1");
                statement.bindAll(itemID, language, now);
                if (statement.step()) {
                    const auto& row = statement.row();
                    const auto kind = row.get<std::string>(0);
                    const auto jobStatus = row.get<std::string>(1);
                    const auto version = row.get<std::int64_t>(2);
                    const auto jobError = row.get<std::optional<std::string>>(3);
                    const auto structured = row.get<std::optional<std::string>>(4);
                    const auto parserProgress = row.get<std::optional<std::string>>(5);
                    // A summary already stored for this version and language, returned beside the
                    // job's own status.
                    const auto previous = row.get<std::optional<std::string>>(6);
                    const auto stepKind = row.get<std::optional<std::string>>(7);
                    const auto stepError = row.get<std::optional<std::string>>(8);
                    const bool otherRunning = row.get<std::int64_t>(9) != 0;
                    // Taken from the error of the current step, not of the job. If there is no
                    // step row the value is empty and the comparison is false.
                    const bool modelMissing = stepError == std::optional<std::string>("model_not_installed");
                    // A job that lacks its model is not called blocked, because the end of other
                    // work would not let it proceed.
                    const bool blocked = (jobStatus == "pending" || jobStatus == "retry_wait") && !modelMissing && otherRunning;
                    // The first match wins. A job in 'retry_wait' whose step reports the missing
                    // model becomes waitingModel; without that error it is shown as pending.
                    Status status = jobStatus == "failed" ? Status::failed
                                    : modelMissing        ? Status::waitingModel
                                    : jobStatus == "running" ? Status::running
                                                             : Status::pending;
                    std::optional<std::int64_t> characters;
                    if (structured) {
                        // Parsing with exceptions switched off turns malformed JSON into a
                        // discarded value, which is not an object, so the character count simply
                        // stays empty.
                        auto json = nlohmann::json::parse(*structured, nullptr, false);
                        if (json.is_object()) {
                            // The effective count is preferred. A key that is absent or does not
                            // hold an integer falls through to the next one.
                            for (const char* key : {"effective_characters", "characters"}) {
                                auto found = json.find(key);
                                if (found != json.end() && found->is_number_integer()) {
                                    characters = found->get<std::int64_t>();
                                    break;
                                }
                            }
                        }
                    }
                    // A lookup key chosen by pipeline kind; the last text covers the PDF kind, the
                    // one remaining after the three tests.
                    std::string extraction = kind.starts_with("word_summary_manual_v1")      ? "正在提取 Word 正文…"
                                             : kind.starts_with("pages_summary_manual_v1")   ? "正在提取 Pages 正文…"
                                             : kind.starts_with("numbers_summary_manual_v1") ? "正在读取 Numbers 工作表…"
                                                                                             : "正在解析文档正文…";
                    std::optional<std::string> message;
                    // A failed job shows its own error, which may be absent, and a blocked one
                    // shows the waiting text whatever its step is.
                    if (jobStatus == "failed") {
                        message = jobError;
                    } else if (blocked) {
                        message = localized("正在等待其他文件处理完成…");
                    } else if (stepKind == std::optional<std::string>("parse")) {
                        // While a parser run is active, its fallback_reason column supplies the
                        // progress text and is shown without localization.
                        message = parserProgress ? *parserProgress : localized(extraction);
                    } else if (stepKind == std::optional<std::string>("summary") && characters) {
                        const std::string code = L10n::currentLanguageCode();
                        // The same arguments are passed twice: once when the template is chosen
                        // and once when its placeholders are filled, so their order must fit the
                        // template.
                        const std::vector<std::string> arguments{
                            compactCountText(*characters),
                            localized(jobStatus == "running" ? "正在生成摘要..." : "等待生成摘要")};
                        message = L10n::fillPlaceholders(L10n::localizedTemplate("summary.bodyProgress", code, arguments),
                                                         arguments);
                    }
                    // The message stays empty when no branch applied, for example in a summary
                    // step without a known character count.
                    return ItemSummaryState{status, previous, message, version};
                }
            }
            // 2. A stored summary of the current version.
            {
                // Reached when no manual job matched. Model, prompt version and fingerprint are
                // not compared, so a summary the sweep would renew is still shown as succeeded.
                auto statement = connection.prepare(
                    "SELECT p.value_text, p.content_version FROM item_localized_properties p JOIN items i"
                    " ON i.id = p.item_id AND i.content_version = p.content_version WHERE p.item_id = ?1"
                    " AND p.property_key = 'automatic_summary' AND p.language_code = ?2 ORDER BY p.updated_at DESC LIMIT 1");
                statement.bindAll(itemID, language);
                if (statement.step())
                    return ItemSummaryState{Status::succeeded, statement.row().get<std::optional<std::string>>(0),
                                            std::nullopt, statement.row().get<std::int64_t>(1)};
            }
            // 3. A summary job of the active generation.
            {
                // The highest version comes first, and the item's current version is not required.
                // The returned state therefore carries the version of the job, which may be older
                // than the item.
                auto statement = connection.prepare(
                    "SELECT s.status, s.error_message, s.content_version FROM summary_jobs s JOIN summary_generations g"
                    " ON g.id = s.generation_id AND g.is_active = 1 WHERE s.item_id = ?1 AND s.language_code = ?2"
                    " ORDER BY s.content_version DESC, s.created_at DESC, s.id DESC LIMIT 1");
                statement.bindAll(itemID, language);
                if (statement.step()) {
                    const auto raw = statement.row().get<std::string>(0);
                    // A status text without a matching enum value is shown as none.
                    return ItemSummaryState{summaryStatusFromRawValue(raw).value_or(Status::none), std::nullopt,
                                            statement.row().get<std::optional<std::string>>(1),
                                            statement.row().get<std::int64_t>(2)};
                }
            }
            // 4. The latest parsed document.
            auto statement = connection.prepare(
                "SELECT length(plain_text), content_version FROM parsed_documents WHERE item_id = ?"
                " ORDER BY content_version DESC LIMIT 1");
            statement.bindAll(itemID);
            // An item with no parsed document gets the default state, and so does one with text
            // that nobody has asked to summarize. The special empty state is kept for a latest
            // version whose text has length zero.
            if (!statement.step()) return ItemSummaryState{};
            if (statement.row().get<std::int64_t>(0) > 0) return ItemSummaryState{};
            return ItemSummaryState{Status::notNeededEmpty, std::nullopt, std::nullopt, statement.row().get<std::int64_t>(1)};
        });
    });
}

// Counts the live image and video files in one query and derives the pending figure from the
// others.
VisualDescriptionProgress VaultStore::fetchVisualDescriptionProgress() {
    return isolated([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        return store.database().read([&](sqlite::Connection& connection) {
            // Each comparison yields 1 or 0, so sum counts the matches; it skips the NULLs of
            // missing joined rows, and coalesce covers a sum with no values at all. A description
            // is completed when its text is non-blank and its revision, profile and signatures
            // match the request. Running and failed count the requested job while the stored
            // description is absent or differs from what was requested; IS NOT makes a NULL on one
            // side count as a difference.
            auto statement = connection.prepare(
                "SELECT count(*),"
                " coalesce(sum(trim(coalesce(p.value_text, ''), ' ' || char(9, 10, 13)) <> '' AND p.model_revision = ?1"
                "  AND p.prompt_version = ?2 AND v.content_version = i.content_version"
                "  AND p.source_fingerprint = v.requested_signature AND v.source_signature = v.requested_signature), 0),"
                " coalesce(sum(j.status = 'running' AND v.content_version = i.content_version AND (p.item_id IS NULL"
                "  OR p.source_fingerprint IS NOT v.requested_signature OR p.model_revision IS NOT v.model_revision"
                "  OR p.prompt_version IS NOT v.prompt_version)), 0),"
                " coalesce(sum(j.status = 'failed' AND v.content_version = i.content_version AND (p.item_id IS NULL"
                "  OR p.source_fingerprint IS NOT v.requested_signature OR p.model_revision IS NOT v.model_revision"
                "  OR p.prompt_version IS NOT v.prompt_version)), 0)"
                " FROM items i"
                " LEFT JOIN visual_descriptions v ON v.item_id = i.id AND v.language_code = ?3"
                " LEFT JOIN item_localized_properties p ON p.item_id = i.id AND p.content_version = i.content_version"
                "  AND p.property_key = 'visual_description' AND p.language_code = ?4"
                " LEFT JOIN processing_jobs j ON j.id = v.requested_job_id AND j.content_version = i.content_version"
                " WHERE i.item_kind = 'file' AND i.trashed_at IS NULL AND i.availability_state = 'available'"
                " AND lower(i.file_extension) IN ('jpg', 'jpeg', 'png', 'heic', 'heif', 'tif', 'tiff', 'webp', 'gif',"
                " 'bmp', 'mov', 'mp4', 'm4v')");
            // The language is bound twice, for the description request and for the stored
            // property. The profile derived from it is compared with the stored prompt version.
            statement.bindAll(std::string(kVisualModelRevision), VisualDescriptionSource::profileID(language), language,
                              language);
            VisualDescriptionProgress progress;
            // An aggregate without GROUP BY returns one row even when no item matches, so an empty
            // vault gives zeros.
            if (statement.step()) {
                const auto& row = statement.row();
                progress.total = static_cast<int>(row.get<std::int64_t>(0));
                progress.completed = static_cast<int>(row.get<std::int64_t>(1));
                progress.running = static_cast<int>(row.get<std::int64_t>(2));
                progress.failed = static_cast<int>(row.get<std::int64_t>(3));
                // Whatever is in none of the other groups: of 10 files with 6 completed, 1 running
                // and 1 failed, 2 are pending. The groups are tested separately, so the difference
                // is kept from going below zero.
                progress.pending = std::max(0, progress.total - progress.completed - progress.running - progress.failed);
            }
            return progress;
        });
    });
}

}  // namespace tessaril
