// Index store: visual descriptions of images and videos — requests and their jobs, storing results, and
// what the detail page is told.

#include "platform/Characters.hpp"
#include "vault/model/VisualDescriptionSource.hpp"
#include "vault/index/IndexSupport.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/index/ProcessingPlans.hpp"

namespace tessaril {
namespace {

// Saved as model_id beside each generated text. The checks for whether a description is current
// compare the model revision and the prompt profile, not this string, so changing it alone leaves
// stored descriptions valid.
constexpr std::string_view visualModelID = "mlx-community/Qwen3-VL-2B-Instruct-4bit";

// Nothing left once white space and line breaks of every script are trimmed.
bool blank(std::string_view text) { return unicode_text::trimmedWhitespaceAndNewlines(text).empty(); }

std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Re-index marking: the item card and item vector are built again from the current inputs.
void markForReindex(sqlite::Connection& connection, const std::string& itemID, std::int64_t now) {
    // The card job is queued only when marking yields a version, and it is tied to that version;
    // without one nothing is queued.
    if (const auto version = index_support::markItemForReindex(connection, itemID))
        enqueueItemCardIndexJob(connection, itemID, *version, now, 5);
}

// The former job of a replaced request: waiting ones go stale, a running one (when asked) is flagged.
void retireRequestJob(sqlite::Connection& connection, const std::optional<std::string>& jobID, std::int64_t now,
                      bool flagRunning) {
    // There is no job to retire when the item had no request row, or when the row names no job.
    if (!jobID) return;
    // The status filter leaves finished jobs as they are, so retiring the same job twice changes
    // nothing the second time.
    connection.execute(
        "UPDATE processing_jobs SET status = 'stale', finished_at = ?1, updated_at = ?1 WHERE id = ?2"
        " AND status IN ('pending', 'retry_wait')",
        now, *jobID);
    // The flag does not end the job: its row stays 'running'. A result it still delivers is
    // dropped by saveVisualDescriptionResult, because the request row names the replacement job by
    // then.
    if (flagRunning)
        connection.execute(
            "UPDATE processing_jobs SET cancellation_requested = 1, updated_at = ?1 WHERE id = ?2 AND status = 'running'",
            now, *jobID);
}

// Writes the request row, its job and the job's single step, tied together by a fresh job ID.
// Callers retire the former job first, using the row they read earlier: the upsert overwrites
// requested_job_id, and after that the request row no longer leads to the old job.
void queueVisualJob(sqlite::Connection& connection, const std::string& itemID, std::int64_t contentVersion,
                    const std::string& language, const std::string& signature, bool ready, int priority,
                    std::int64_t now) {
    const std::string jobID = newLowercaseUUID();
    // One request row exists per item and language, so a new request replaces the old one in
    // place. requested_signature is set in either case, while source_signature is filled only when
    // a usable description already exists. With `ready` false the row becomes 'pending' with a
    // NULL source_signature; with `ready` true it stays 'ready' although a new job is queued as
    // well.
    connection.execute(
        "INSERT INTO visual_descriptions (item_id, language_code, content_version, source_signature,"
        " requested_signature, requested_job_id, model_revision, prompt_version, status, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(item_id, language_code) DO UPDATE SET"
        " content_version = excluded.content_version, source_signature = excluded.source_signature,"
        " requested_signature = excluded.requested_signature, requested_job_id = excluded.requested_job_id,"
        " model_revision = excluded.model_revision, prompt_version = excluded.prompt_version,"
        " status = excluded.status, updated_at = excluded.updated_at",
        itemID, language, contentVersion, ready ? std::optional<std::string>(signature) : std::nullopt, signature, jobID,
        visualDescriptionModelRevision, VisualDescriptionSource::profileID(language),
        std::string(ready ? "ready" : "pending"), now);
    // The job ID is appended to pipeline_kind, so each job has a kind of its own, and
    // requestAllVisualDescriptions has to find these jobs by prefix. `now` fills next_attempt_at,
    // created_at and updated_at alike, so the job is due at once. It gets one attempt; trying
    // again takes a new request.
    connection.execute(
        "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, language_code, status, priority,"
        " attempt_count, max_attempts, next_attempt_at, cancellation_requested, current_step_order, created_at,"
        " updated_at) VALUES (?1, ?2, ?3, 'visual_description_v1_' || ?1, ?4, 'pending', ?5, 0, 1, ?6, 0, 0, ?6, ?6)",
        jobID, itemID, contentVersion, language, priority, now);
    // step_order 0 matches the job's current_step_order of 0. Like the job, the step has a single
    // attempt, with a limit of 90 seconds.
    connection.execute(
        "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count, max_attempts,"
        " timeout_seconds, next_attempt_at, created_at) VALUES (?, ?, 0, 'visual_description', 'pending', 0, 1, 90, ?, ?)",
        newLowercaseUUID(), jobID, now, now);
}

// A request as three tables see it: the request row itself, the job it names, and the stored
// description. The members are optional because the job and the description may be absent, and an
// empty member compares unequal to any real value, so missing data counts as out of date.
struct RequestRow {
    std::optional<std::int64_t> version;
    std::optional<std::string> requestedSignature;
    std::optional<std::string> modelRevision;
    std::optional<std::string> promptVersion;
    std::optional<std::string> status;
    std::optional<std::string> jobID;
    std::optional<std::string> jobStatus;
    // From here to textPrompt the values belong to the stored description, not to the request. The
    // two can differ: after a file changes, the request may carry the new signature while the text
    // still carries the old fingerprint.
    std::optional<std::string> text;
    std::optional<std::string> fingerprint;
    std::optional<std::string> textRevision;
    std::optional<std::string> textPrompt;
    std::optional<std::string> jobError;
};

// The request row of the language with its job and the description of the row's own version.
std::optional<RequestRow> readRequest(sqlite::Connection& connection, const std::string& itemID,
                                      const std::string& language) {
    // Both joins are LEFT so that a request survives without its job or its text. The description
    // is matched on the request's content version, not the item's: if the item is at version 4 and
    // the request at 3, the text returned is that of version 3.
    auto statement = connection.prepare(
        "SELECT v.content_version, v.requested_signature, v.model_revision, v.prompt_version, v.status,"
        " v.requested_job_id, j.status, p.value_text, p.source_fingerprint, p.model_revision, p.prompt_version,"
        " j.last_error_message FROM visual_descriptions v LEFT JOIN processing_jobs j ON j.id = v.requested_job_id"
        " LEFT JOIN item_localized_properties p ON p.item_id = v.item_id AND p.content_version = v.content_version"
        " AND p.property_key = 'visual_description' AND p.language_code = v.language_code"
        " WHERE v.item_id = ? AND v.language_code = ?");
    statement.bindAll(itemID, language);
    if (!statement.step()) return std::nullopt;
    const auto r = statement.row();
    using OS = std::optional<std::string>;
    // Filled by position: column 6 is the job's status, column 11 its error. A column added to the
    // SELECT has to take the same place in RequestRow and here.
    return RequestRow{r.get<std::optional<std::int64_t>>(0), r.get<OS>(1), r.get<OS>(2), r.get<OS>(3), r.get<OS>(4),
                      r.get<OS>(5), r.get<OS>(6), r.get<OS>(7), r.get<OS>(8), r.get<OS>(9), r.get<OS>(10), r.get<OS>(11)};
}

}  // namespace

// Asks for a description of one item in the current summary language. The check of the existing
// request and the queueing of the new one share a single write. Unlike the batch request, it
// generates again even when a current description exists.
VisualDescriptionRequestResult VaultStore::requestVisualDescription(const std::string& itemID) {
    return isolated([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        const std::string prompt = VisualDescriptionSource::profileID(language);
        return store.database().write([&](sqlite::Connection& connection) {
            auto item = connection.prepare(
                "SELECT content_version, file_extension, managed_path FROM items WHERE id = ? AND item_kind = 'file'"
                " AND trashed_at IS NULL AND availability_state = 'available'");
            item.bindAll(itemID);
            if (!item.step()) return VisualDescriptionRequestResult::unavailable;
            const auto version = item.row().get<std::int64_t>(0);
            const auto extension = item.row().get<std::string>(1);
            const auto path = item.row().get<std::string>(2);
            // Ends the SELECT before the statements below write through the same connection; the
            // values needed from it have been copied out.
            item.reset();
            if (!VisualDescriptionSource::mediaKind(extension)) return VisualDescriptionRequestResult::unavailable;
            // The signature is taken from the file on disk. Without one the method returns before
            // the former job is touched, so an earlier request stays as it was.
            const auto signature = VisualDescriptionSource::currentFileSignature(store.filesURL() / path);
            if (!signature) return VisualDescriptionRequestResult::unavailable;
            const std::int64_t now = nowMilliseconds(store.clock());
            const auto row = readRequest(connection, itemID, language);
            // True when the existing request asks for exactly what would be asked now. A file
            // changed on disk fails this through its signature even if the item's content version
            // has not moved.
            const bool current = row && row->version == version && row->requestedSignature == signature &&
                                 row->modelRevision == std::string(visualDescriptionModelRevision) &&
                                 row->promptVersion == prompt;
            // Only a live job for the same content blocks a new request. A live job for outdated
            // content falls through, to be retired and replaced below.
            if (current && (row->jobStatus == "pending" || row->jobStatus == "running" || row->jobStatus == "retry_wait"))
                return VisualDescriptionRequestResult::alreadyProcessing;
            // The request being current is not enough: the stored text must itself come from this
            // file state, model revision and prompt, and must not be blank. Then the row remains
            // 'ready' while the new job runs.
            const bool ready = current && row->fingerprint == signature &&
                               row->textRevision == std::string(visualDescriptionModelRevision) &&
                               row->textPrompt == prompt && row->status == "ready" && row->text && !blank(*row->text);
            // Must come before queueVisualJob, which replaces the job ID held in the row. A
            // running job is asked to stop here, which the batch request does not do.
            retireRequestJob(connection, row ? row->jobID : std::nullopt, now, true);
            queueVisualJob(connection, itemID, version, language, *signature, ready, -10, now);
            // The stored text no longer counts as current, so the item is marked now instead of
            // waiting for the new result. With `ready` true the text still holds, and
            // saveVisualDescriptionResult marks the item if the text changes.
            if (!ready && row && row->text) markForReindex(connection, itemID, now);
            return VisualDescriptionRequestResult::submitted;
        });
    });
}

// Goes through the items one page at a time and queues a job where no usable description exists.
// It returns the IDs of the whole page with the number of jobs queued; the last ID serves as the
// next cursor. A page of a, b and c where b is neither image nor video and the other two get jobs
// returns those three IDs and 2.
std::pair<std::vector<std::string>, int> VaultStore::requestAllVisualDescriptions(const std::optional<std::string>& cursor,
                                                                                  int pageSize) {
    return isolated([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        const std::string prompt = VisualDescriptionSource::profileID(language);
        struct PageRow {
            std::string id;
            std::int64_t version;
            std::string extension;
            std::string path;
        };
        // The page is read first and the read is over before files are examined, so computing
        // signatures does not happen inside a database call. The price is that an item may change
        // in between, which the write below checks for.
        const auto page = store.database().read([&](sqlite::Connection& connection) {
            // An empty cursor starts at the beginning. Otherwise the page continues strictly after
            // the cursor, so the order by ID is what keeps pages from overlapping or skipping
            // rows.
            auto statement = connection.prepare(
                "SELECT id, content_version, file_extension, managed_path FROM items WHERE item_kind = 'file'"
                " AND trashed_at IS NULL AND availability_state = 'available' AND (?1 IS NULL OR id > ?1)"
                " ORDER BY id LIMIT ?2");
            statement.bindAll(cursor, pageSize);
            std::vector<PageRow> rows;
            while (statement.step()) {
                const auto r = statement.row();
                rows.push_back({r.get<std::string>(0), r.get<std::int64_t>(1), r.get<std::string>(2), r.get<std::string>(3)});
            }
            return rows;
        });
        std::vector<std::string> ids;
        int queued = 0;
        for (const auto& item : page) {
            // Added before any check, so that skipped items still move the cursor on. Otherwise a
            // page holding no images or videos would come back empty and look like the end.
            ids.push_back(item.id);
            if (!VisualDescriptionSource::mediaKind(item.extension)) continue;
            const auto signature = VisualDescriptionSource::currentFileSignature(store.filesURL() / item.path);
            if (!signature) continue;
            const std::int64_t now = nowMilliseconds(store.clock());
            // Each item has a write of its own, in which the decision and the queueing happen
            // together. Returning from the lambda skips only this item.
            store.database().write([&](sqlite::Connection& connection) {
                // The signature was computed for the version read with the page. An item since
                // trashed, made unavailable or removed yields no value, which is also unequal to
                // that version, so it is skipped too.
                if (connection.fetchOne<std::int64_t>("SELECT content_version FROM items WHERE id = ? AND trashed_at IS NULL"
                                                      " AND availability_state = 'available'",
                                                      item.id) != item.version)
                    return;
                // Trimmed as every other reader trims it (white space and line breaks of every script), not by
                // SQL's trim, which takes off blanks only.
                const auto currentText = connection.fetchOne<std::string>(
                    "SELECT value_text FROM item_localized_properties WHERE item_id = ? AND content_version = ?"
                    " AND property_key = 'visual_description' AND language_code = ? AND source_fingerprint = ?"
                    " AND model_revision = ? AND prompt_version = ?",
                    item.id, item.version, language, *signature, visualDescriptionModelRevision, prompt);
                // A usable description for this exact file, model revision and prompt ends the
                // matter: the batch fills gaps and does not regenerate.
                if (currentText && !blank(*currentText)) return;
                const auto row = readRequest(connection, item.id, language);
                struct Newest {
                    std::string status;
                    std::optional<std::int64_t> finishedAt;
                    std::optional<std::string> message;
                };
                // Finds the latest job by its kind prefix instead of through requested_job_id. The
                // underscores are escaped because LIKE would otherwise match any character there,
                // and rowid decides between jobs created in the same millisecond.
                auto newest = connection.fetchAll(
                    "SELECT status, finished_at, last_error_message FROM processing_jobs WHERE item_id = ?"
                    " AND language_code = ? AND pipeline_kind LIKE 'visual\\_description\\_v1\\_%' ESCAPE '\\'"
                    " ORDER BY created_at DESC, rowid DESC LIMIT 1",
                    [](const sqlite::Row& r) {
                        return Newest{r.get<std::string>(0), r.get<std::optional<std::int64_t>>(1),
                                      r.get<std::optional<std::string>>(2)};
                    },
                    item.id, language);
                const bool current = row && row->version == item.version && row->requestedSignature == signature &&
                                     row->modelRevision == std::string(visualDescriptionModelRevision) &&
                                     row->promptVersion == prompt;
                // Job history counts only against a request for the same content; a changed file,
                // model revision or prompt gets a new job whatever happened before. A request
                // marked 'ready' whose text is missing or blank is queued again as well.
                if (current && row->status != "ready" && !newest.empty()) {
                    const auto& job = newest.front();
                    // A failed job is tried again once an hour (3,600,000 ms) has passed, or at
                    // once for this particular error. A job that failed at 10:00 is passed over at
                    // 10:30 and replaced from 11:00 on. Without a finish time the age comes out as
                    // 0, so only the message can make it retryable.
                    const bool retryable =
                        job.status == "failed" &&
                        (now - job.finishedAt.value_or(now) >= 3'600'000 ||
                         job.message.value_or("").find("No images in video sequence") != std::string::npos);
                    // Live jobs and recent failures end here. Other states, such as 'stale', go on
                    // to a new job.
                    if (job.status == "pending" || job.status == "running" || job.status == "retry_wait") return;
                    if (job.status == "failed" && !retryable) return;
                }
                // Waiting jobs go stale, but a running one is not flagged. Its result is still
                // refused later, since the request row will name the new job.
                retireRequestJob(connection, row ? row->jobID : std::nullopt, now, false);
                queueVisualJob(connection, item.id, item.version, language, *signature, false, -20, now);
                ++queued;
                if (row && row->text) markForReindex(connection, item.id, now);
            });
        }
        return std::make_pair(ids, queued);
    });
}

// Gives a job its input, provided the job is still the one its request names. Nothing is returned
// once the request has been replaced, the item's version or the model revision has moved on, or
// the item is trashed or unavailable. The prompt version is not compared here; that happens when
// the result is saved.
std::optional<VisualDescriptionSource> VaultStore::fetchVisualDescriptionRequest(const std::string& itemID,
                                                                                 std::int64_t contentVersion,
                                                                                 const std::string& jobID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) -> std::optional<VisualDescriptionSource> {
            auto statement = connection.prepare(
                "SELECT i.file_extension, i.managed_path, v.requested_signature, v.language_code FROM items i"
                " JOIN visual_descriptions v ON v.item_id = i.id WHERE i.id = ?1 AND i.content_version = ?2"
                " AND v.content_version = ?2 AND v.requested_job_id = ?3 AND v.model_revision = ?4"
                " AND i.trashed_at IS NULL AND i.availability_state = 'available'");
            statement.bindAll(itemID, contentVersion, jobID, visualDescriptionModelRevision);
            if (!statement.step()) return std::nullopt;
            const auto r = statement.row();
            // The signature and language come from the request row, not from the file or the
            // present setting, so a job finishes in the language it was asked for even if the
            // setting changes meanwhile.
            return VisualDescriptionSource{store.filesURL() / r.get<std::string>(1), r.get<std::string>(0),
                                           r.get<std::string>(2), r.get<std::string>(3)};
        });
    });
}

// Stores a job's text if its request still stands, and otherwise drops it without an error. The
// request and the file are checked first; the write then checks the request again before it
// updates the request row, the description and the search data.
void VaultStore::saveVisualDescriptionResult(const std::string& itemID, std::int64_t contentVersion,
                                             const std::string& jobID, const std::string& requestedSignature,
                                             const std::string& text) {
    isolated([&](VaultStore& store) {
        const auto request = store.fetchVisualDescriptionRequest(itemID, contentVersion, jobID);
        if (!request) return;
        // The file may have changed while its description was being generated; the text would then
        // describe old content. A file whose signature cannot be taken also fails the comparison.
        if (VisualDescriptionSource::currentFileSignature(request->url) != requestedSignature) return;
        store.database().write([&](sqlite::Connection& connection) {
            // Asked again inside the write, because another request may have replaced this one
            // since the check above. The stored text is read along with it, before the upsert
            // below overwrites it, for the comparison that follows.
            auto statement = connection.prepare(
                "SELECT v.requested_signature, v.language_code, p.value_text, p.source_fingerprint, v.model_revision,"
                " v.prompt_version FROM visual_descriptions v JOIN items i ON i.id = v.item_id"
                " LEFT JOIN item_localized_properties p ON p.item_id = v.item_id AND p.content_version = v.content_version"
                " AND p.property_key = 'visual_description' AND p.language_code = v.language_code"
                " WHERE v.item_id = ?1 AND i.trashed_at IS NULL AND i.content_version = ?2 AND v.content_version = ?2"
                " AND v.requested_job_id = ?3");
            statement.bindAll(itemID, contentVersion, jobID);
            if (!statement.step()) return;
            const auto r = statement.row();
            const auto signature = r.get<std::string>(0);
            const auto language = r.get<std::string>(1);
            const auto storedText = r.get<std::optional<std::string>>(2);
            const auto storedFingerprint = r.get<std::optional<std::string>>(3);
            const auto revision = r.get<std::string>(4);
            const auto prompt = r.get<std::string>(5);
            // The SELECT reads the tables updated next, so it is ended first; its values are
            // already copies.
            statement.reset();
            const std::string profile = VisualDescriptionSource::profileID(language);
            // The profile is worked out again for the request's own language, so a text made with
            // an outdated prompt is refused even when its job and signature match.
            if (signature != requestedSignature || revision != visualDescriptionModelRevision || prompt != profile) return;
            const std::int64_t now = nowMilliseconds(store.clock());
            connection.execute(
                "UPDATE visual_descriptions SET source_signature = ?1, model_revision = ?2, prompt_version = ?3,"
                " status = 'ready', updated_at = ?4 WHERE item_id = ?5 AND content_version = ?6"
                " AND requested_signature = ?1 AND requested_job_id = ?7 AND language_code = ?8",
                requestedSignature, visualDescriptionModelRevision, profile, now, itemID, contentVersion, jobID, language);
            // There is one description per item, content version and language. On a conflict the
            // existing row keeps its id and created_at, since the update does not list them; a new
            // content version gets a row of its own.
            connection.execute(
                "INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                " value_text, source_kind, source_fingerprint, model_id, model_revision, prompt_version, created_at,"
                " updated_at) VALUES (?1, ?2, ?3, 'visual_description', ?4, ?5, 'generated', ?6, ?7, ?8, ?9, ?10, ?10)"
                " ON CONFLICT(item_id, content_version, property_key, language_code) DO UPDATE SET"
                " value_text = excluded.value_text, source_kind = excluded.source_kind,"
                " source_fingerprint = excluded.source_fingerprint, model_id = excluded.model_id,"
                " model_revision = excluded.model_revision, prompt_version = excluded.prompt_version,"
                " updated_at = excluded.updated_at",
                newLowercaseUUID(), itemID, contentVersion, language, text, requestedSignature, visualModelID,
                visualDescriptionModelRevision, profile, now);
            // storedText holds the value from before the upsert. When text and fingerprint are
            // both unchanged, the index needs no work; on a first save the value is empty, so the
            // steps below run.
            if (storedText == text && storedFingerprint == requestedSignature) return;
            // The column takes what joinedPropertySQL builds for this item and version instead of
            // `text` itself, so this has to follow the upsert.
            connection.execute("UPDATE item_fts SET visual_description = " +
                                   index_support::joinedPropertySQL("visual_description", "?1", "?2") +
                                   " WHERE " + full_text_rows::rowConditionSQL("?1"),
                               itemID, contentVersion);
            full_text_rows::noteRowRewritten(connection, itemID);
            markForReindex(connection, itemID, now);
        });
    });
}

// Works out what to show for an item without queueing anything. The order of the checks is the
// priority: unreadable file, live job, failed job, usable text, then the reasons for having none.
// A still valid text is returned together with the processing and failed phases, so it stays
// visible during an update.
VisualDescriptionState VaultStore::fetchVisualDescriptionState(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        const std::string language = summaryLanguageCode();
        const std::string prompt = VisualDescriptionSource::profileID(language);
        return store.database().read([&](sqlite::Connection& connection) -> VisualDescriptionState {
            // The description is matched on the item's present version here, where readRequest
            // uses the request's. The LEFT JOINs still give a row for an item with no request, so
            // no row at all means the item is missing or trashed.
            auto statement = connection.prepare(
                "SELECT i.content_version, i.managed_path, v.content_version, v.requested_signature, v.model_revision,"
                " v.prompt_version, p.value_text, p.source_fingerprint, p.model_revision, p.prompt_version, j.status,"
                " j.last_error_message FROM items i LEFT JOIN visual_descriptions v ON v.item_id = i.id"
                " AND v.language_code = ?2 LEFT JOIN item_localized_properties p ON p.item_id = i.id"
                " AND p.content_version = i.content_version AND p.property_key = 'visual_description'"
                " AND p.language_code = ?2 LEFT JOIN processing_jobs j ON j.id = v.requested_job_id"
                " WHERE i.id = ?1 AND i.trashed_at IS NULL");
            statement.bindAll(itemID, language);
            if (!statement.step()) return {std::nullopt, localized("暂无视觉描述"), VisualDescriptionPhase::idle};
            using OS = std::optional<std::string>;
            const auto r = statement.row();
            const auto version = r.get<std::int64_t>(0);
            const auto path = r.get<std::string>(1);
            const auto requestVersion = r.get<std::optional<std::int64_t>>(2);
            const auto requested = r.get<OS>(3), requestRevision = r.get<OS>(4), requestPrompt = r.get<OS>(5);
            const auto text = r.get<OS>(6), fingerprint = r.get<OS>(7), textRevision = r.get<OS>(8),
                       textPrompt = r.get<OS>(9), jobStatus = r.get<OS>(10), jobError = r.get<OS>(11);
            statement.reset();
            const auto signature = VisualDescriptionSource::currentFileSignature(store.filesURL() / path);
            // Without a signature there is no telling whether the stored text fits the file, so it
            // is withheld, and job progress is not reported either.
            if (!signature) return {std::nullopt, localized("暂时无法核对文件，视觉描述已隐藏"), VisualDescriptionPhase::unavailable};
            std::optional<std::string> shown;
            // Judged by the text's own origin, independent of the request: a description can be
            // shown although the latest request is outdated or failed.
            if (text && !text->empty() && fingerprint == signature && textRevision == std::string(visualDescriptionModelRevision) &&
                textPrompt == prompt)
                shown = text;
            // Concerns the request, not the text. It keeps the job status of an outdated request
            // from being reported, such as a failure that belongs to an earlier state of the file.
            const bool current = requested == signature && requestVersion == version &&
                                 requestRevision == std::string(visualDescriptionModelRevision) && requestPrompt == prompt;
            if (current && (jobStatus == "pending" || jobStatus == "running" || jobStatus == "retry_wait"))
                return {shown, localized("正在处理中"), VisualDescriptionPhase::processing};
            if (current && jobStatus == "failed") {
                // The wording depends on whether a valid text remains: a failed update if so, a
                // failed generation if not. The job's error follows, cut to 120 characters.
                std::string message = localized(shown ? "视觉描述更新失败" : "视觉描述生成失败");
                if (jobError && !jobError->empty()) message += "：" + platform::prefixCharacters(*jobError, 120);
                return {shown, message, VisualDescriptionPhase::failed};
            }
            if (shown) return {shown, "", VisualDescriptionPhase::ready};
            if (!text) return {std::nullopt, localized("暂无视觉描述"), VisualDescriptionPhase::idle};
            // A text exists but was made from something else. If the signature or version differs,
            // the message says that the file changed; if only the model revision or prompt
            // differs, the plain message below is used.
            if (fingerprint != signature || requestVersion != version)
                return {std::nullopt, localized("文件内容已改变，视觉描述需要重新生成"), VisualDescriptionPhase::idle};
            return {std::nullopt, localized("暂无视觉描述"), VisualDescriptionPhase::idle};
        });
    });
}

}  // namespace tessaril
