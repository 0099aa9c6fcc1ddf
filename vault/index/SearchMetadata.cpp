// Index store: read-outs beside the searches — result metadata, indexing and summary progress, counts.

#include <algorithm>
#include <filesystem>

#include "vault/index/IndexSupport.hpp"
#include "vault/model/ProcessingFailureCodes.hpp"
#include "vault/model/VisualDescriptionSource.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

// Turns what parsing, indexing, summary and backup work left in the database into values for
// display: details for search hits, progress counts and a list of failures. The counts of jobs and
// parsed documents match content_version against the item's row, so work done for older content
// does not enter them. Methods enter the store through isolated, except the summary queue, which
// goes through readAside. The failure list is the one read-out that also writes: it stores an
// error code for each listed row, through the same helper that setAnalyticsErrorCode uses for
// codes handed in by its caller.
std::map<std::string, SearchResultMetadata> VaultStore::fetchSearchResultMetadata(const std::vector<std::string>& itemIDs) {
    // The code below would give an empty map as well; returning here spares the store access.
    if (itemIDs.empty()) return {};
    return isolated([&](VaultStore& store) {
        // Summary and visual description are looked up in this one language. The profile comes
        // from the same code, so a description whose prompt_version names another profile is
        // dropped below.
        const std::string locale = summaryLanguageCode();
        const std::string profile = VisualDescriptionSource::profileID(locale);
        return store.database().read([&](sqlite::Connection& connection) {
            std::map<std::string, SearchResultMetadata> result;
            // Seeding gives every requested id an entry, so an id that matches no live item comes
            // back with default metadata instead of being absent.
            for (const auto& id : itemIDs) result.emplace(id, SearchResultMetadata{});
            // Batches bound the number of parameters in one statement, which SQLite limits: 900
            // ids run as 0-399, 400-799 and 800-899, and the larger statement takes at most 402
            // parameters.
            for (std::size_t start = 0; start < itemIDs.size(); start += 400) {
                const std::size_t end = std::min(itemIDs.size(), start + 400);
                std::string marks;
                // Three ids give "?,?,?". Both statements of the batch use this text; the ids
                // themselves are bound, not spliced into the SQL.
                for (std::size_t i = start; i < end; ++i) marks += i == start ? "?" : ",?";
                // The summary must belong to the item's current content. The importance score
                // reads as NULL while the item is marked dirty or a full rebuild is due, so an
                // outdated score is not shown. The LEFT JOIN keeps items that have no visual
                // description.
                auto items = connection.prepare(
                    "SELECT i.id, (SELECT s.value_text FROM item_localized_properties s WHERE s.item_id = i.id"
                    " AND s.content_version = i.content_version AND s.property_key = 'automatic_summary'"
                    " AND s.language_code = ? LIMIT 1),"
                    " (SELECT ii.raw_score FROM item_importance ii WHERE ii.item_id = i.id"
                    " AND NOT EXISTS (SELECT 1 FROM importance_dirty d WHERE d.item_id = i.id)"
                    " AND EXISTS (SELECT 1 FROM importance_state st WHERE st.id = 1 AND st.full_rebuild_required = 0)),"
                    " v.value_text, v.source_fingerprint, v.model_revision, v.prompt_version, i.managed_path"
                    " FROM items i LEFT JOIN item_localized_properties v ON v.item_id = i.id"
                    " AND v.content_version = i.content_version AND v.property_key = 'visual_description'"
                    " AND v.language_code = ? WHERE i.id IN (" + marks + ") AND i.trashed_at IS NULL");
                int index = 1;
                // The language is bound twice because it stands twice in the text, in the summary
                // subquery and in the join, both ahead of the id list. Parameters are numbered
                // from 1 in text order.
                items.bind(index++, locale);
                items.bind(index++, locale);
                for (std::size_t i = start; i < end; ++i) items.bind(index++, itemIDs[i]);
                while (items.step()) {
                    const auto row = items.row();
                    auto& metadata = result[row.get<std::string>(0)];
                    metadata.summary = row.get<std::optional<std::string>>(1);
                    metadata.importance = row.get<std::optional<double>>(2);
                    const auto text = row.get<std::optional<std::string>>(3);
                    const auto fingerprint = row.get<std::optional<std::string>>(4);
                    // A description is shown only if it came from the current model revision and
                    // profile and the file's signature still equals the stored fingerprint;
                    // otherwise the field stays unset. The signature test touches the file, so it
                    // stands after the cheap comparisons and is skipped for rows they reject.
                    if (fingerprint && row.get<std::optional<std::string>>(5) == std::string(visualDescriptionModelRevision) &&
                        row.get<std::optional<std::string>>(6) == profile &&
                        VisualDescriptionSource::currentFileSignature(store.filesURL() / row.get<std::string>(7)) ==
                            fingerprint &&
                        text)
                        metadata.visualDescription = text;
                }
                // Tags are read apart from the item row because an item can have several, and
                // joining them above would repeat its summary and description per tag. Rows arrive
                // sorted by name, so appending leaves each item's tags in that order.
                auto tags = connection.prepare("SELECT it.item_id, t.name FROM item_tags it JOIN tags t ON t.id = it.tag_id"
                                               " WHERE it.item_id IN (" + marks + ") ORDER BY t.name COLLATE NOCASE");
                // Numbering restarts because this is a new statement, with no language parameters
                // before the ids.
                index = 1;
                for (std::size_t i = start; i < end; ++i) tags.bind(index++, itemIDs[i]);
                while (tags.step()) result[tags.row().get<std::string>(0)].tags.push_back(tags.row().get<std::string>(1));
            }
            return result;
        });
    });
}

// Takes five counts for one generation id. They overlap and do not add up to the total: an item
// can be both active and failed, and running counts jobs where the others count items.
SemanticIndexProgress VaultStore::fetchIndexingStatistics() {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            const std::string g = activeEmbeddingGenerationID(connection);
            // The helper binds the generation id to each statement, so each must contain ?1. Those
            // that have no other use for it carry "?1 IS NOT NULL", which would also bring the
            // count to 0 for a NULL id.
            const auto count = [&](const std::string& sql) {
                return static_cast<int>(connection.fetchOne<std::int64_t>(sql, g).value_or(0));
            };
            // Compared with the lower-cased extension, so entries must be lower case and without a
            // dot. An extension added here makes available items of that type wait for a parsed
            // document before they count as ready.
            const std::string indexable = "('txt', 'text', 'rtf', 'pdf', 'png', 'jpg', 'jpeg', 'heic', 'tiff', 'tif', 'xlsx', 'pptx')";
            SemanticIndexProgress progress;
            progress.total = count("SELECT count(*) FROM items WHERE trashed_at IS NULL AND ?1 IS NOT NULL");
            // Ready needs an item embedding in this generation for the current content. An
            // available file of an indexable type must also have been parsed, and non-blank text
            // must have chunks that are all embedded: with 5 chunks and 4 embeddings the item is
            // not ready. Blank text needs no chunks, and an unavailable file does not have to be
            // parsed.
            progress.ready = count(
                "SELECT count(*) FROM items i WHERE i.trashed_at IS NULL"
                " AND NOT (i.availability_state = 'available' AND lower(i.file_extension) IN " + indexable +
                " AND NOT EXISTS (SELECT 1 FROM parsed_documents pd WHERE pd.item_id = i.id AND pd.content_version = i.content_version))"
                " AND EXISTS (SELECT 1 FROM embedding_records e WHERE e.item_id = i.id AND e.content_version = i.content_version"
                " AND e.generation_id = ?1 AND e.target_kind = 'item')"
                " AND NOT EXISTS (SELECT 1 FROM parsed_documents pd WHERE pd.item_id = i.id AND pd.content_version = i.content_version"
                " AND trim(pd.plain_text) <> '' AND (NOT EXISTS (SELECT 1 FROM chunks c WHERE c.item_id = i.id"
                " AND c.content_version = i.content_version) OR EXISTS (SELECT 1 FROM chunks c WHERE c.item_id = i.id"
                " AND c.content_version = i.content_version AND NOT EXISTS (SELECT 1 FROM embedding_records e"
                " WHERE e.generation_id = ?1 AND e.target_kind = 'chunk' AND e.target_id = c.id"
                " AND e.content_version = i.content_version))))");
            // Counts jobs, not items: two running audit jobs of one item add 2 here and 1 to
            // active.
            progress.running = count(
                "SELECT count(*) FROM processing_jobs j JOIN items i ON i.id = j.item_id AND i.content_version = j.content_version"
                " WHERE i.trashed_at IS NULL AND j.status = 'running' AND j.pipeline_kind LIKE 'semantic_audit_v1_%' AND ?1 IS NOT NULL");
            // DISTINCT is needed because one item can have jobs of several of these kinds at once.
            // Waiting for a retry still counts as active.
            progress.active = count(
                "SELECT count(DISTINCT i.id) FROM processing_jobs j JOIN items i ON i.id = j.item_id"
                " AND i.content_version = j.content_version WHERE i.trashed_at IS NULL"
                " AND j.status IN ('pending', 'running', 'retry_wait') AND (j.pipeline_kind LIKE 'semantic_audit_v1_%'"
                " OR j.pipeline_kind LIKE 'item_card_index_v1_%' OR j.pipeline_kind = 'native_document_v1') AND ?1 IS NOT NULL");
            // A failed parse, index status or audit job counts at once. A failed card job counts
            // only while no audit job is queued or running for the item and the active generation
            // has no item embedding for it, so a card failure that was made good elsewhere
            // disappears. EXISTS keeps an item with several failed jobs at one.
            progress.failed = count(
                "SELECT count(*) FROM items i WHERE i.trashed_at IS NULL AND ?1 IS NOT NULL AND (i.parse_status = 'failed'"
                " OR i.index_status = 'failed' OR EXISTS (SELECT 1 FROM processing_jobs j WHERE j.item_id = i.id"
                " AND j.content_version = i.content_version AND j.status = 'failed' AND j.pipeline_kind LIKE 'semantic_audit_v1_%')"
                " OR (EXISTS (SELECT 1 FROM processing_jobs j WHERE j.item_id = i.id AND j.content_version = i.content_version"
                " AND j.status = 'failed' AND j.pipeline_kind LIKE 'item_card_index_v1_%')"
                " AND NOT EXISTS (SELECT 1 FROM processing_jobs j WHERE j.item_id = i.id AND j.content_version = i.content_version"
                " AND j.status IN ('pending', 'running', 'retry_wait') AND j.pipeline_kind LIKE 'semantic_audit_v1_%')"
                " AND NOT EXISTS (SELECT 1 FROM embedding_records e JOIN embedding_generations g ON g.id = e.generation_id"
                " AND g.is_active = 1 WHERE e.item_id = i.id AND e.content_version = i.content_version AND e.target_kind = 'item')))");
            return progress;
        });
    });
}

// Covers running jobs of any pipeline kind, but only while their lease lasts. A job still marked
// running after its lease ran out is left out here, though the running count of the indexing
// statistics can include it.
int VaultStore::countRunningProcessingJobs() {
    return isolated([&](VaultStore& store) {
        // Read once, so all leases are judged against the same instant; a lease that ends exactly
        // then no longer counts.
        const std::int64_t now = nowMilliseconds(store.clock());
        return store.database().read([&](sqlite::Connection& connection) {
            return static_cast<int>(
                connection
                    .fetchOne<std::int64_t>("SELECT count(*) FROM processing_jobs j JOIN items i ON i.id = j.item_id"
                                            " WHERE i.trashed_at IS NULL AND i.content_version = j.content_version"
                                            " AND j.status = 'running' AND j.lease_expires_at > ?",
                                            now)
                    .value_or(0));
        });
    });
}

// A status that no live item has is missing from the map rather than present with 0, so callers
// must allow for absent keys.
std::map<std::string, std::int64_t> VaultStore::fetchParseStatusTally() {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            std::map<std::string, std::int64_t> tally;
            // GROUP BY yields one row per status, so the assignment does not overwrite an earlier
            // count.
            for (auto& [status, count] : connection.fetchAll(
                     "SELECT parse_status, count(*) FROM items WHERE trashed_at IS NULL GROUP BY parse_status",
                     [](const sqlite::Row& row) {
                         return std::pair{row.get<std::string>(0), row.get<std::int64_t>(1)};
                     }))
                tally[status] = count;
            return tally;
        });
    });
}

// Applies the conditions of the summary queue's parsed set and also requires the kind 'file', so
// it can be lower than that total. One-argument trim strips only spaces: empty text or spaces
// alone do not count.
int VaultStore::countParsedFileItems() {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return static_cast<int>(
                connection
                    .fetchOne<std::int64_t>(
                        "SELECT count(*) FROM items i JOIN parsed_documents pd ON pd.item_id = i.id"
                        " AND pd.content_version = i.content_version WHERE i.trashed_at IS NULL AND i.item_kind = 'file'"
                        " AND i.availability_state = 'available' AND trim(pd.plain_text) <> ''")
                    .value_or(0));
        });
    });
}

SummaryQueueProgress VaultStore::fetchSummaryQueueProgress(const std::string& languageCode) {
    return readAside([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            // One statement delivers all six numbers. The jobs are drawn from the parsed items and
            // narrowed to the active summary generation and the requested language, so jobs of a
            // replaced generation do not count.
            auto statement = connection.prepare(
                "WITH parsed AS (SELECT i.id, i.content_version FROM items i JOIN parsed_documents pd ON pd.item_id = i.id"
                " AND pd.content_version = i.content_version WHERE i.trashed_at IS NULL AND i.availability_state = 'available'"
                " AND trim(pd.plain_text) <> ''),"
                " jobs AS (SELECT j.status FROM summary_jobs j JOIN parsed p ON p.id = j.item_id"
                " AND p.content_version = j.content_version JOIN summary_generations g ON g.id = j.generation_id"
                " AND g.is_active = 1 WHERE j.language_code = ?)"
                " SELECT (SELECT count(*) FROM parsed), (SELECT count(*) FROM jobs WHERE status = 'pending'),"
                " (SELECT count(*) FROM jobs WHERE status = 'waiting_model'), (SELECT count(*) FROM jobs WHERE status = 'running'),"
                " (SELECT count(*) FROM jobs WHERE status = 'succeeded'), (SELECT count(*) FROM jobs WHERE status = 'failed')");
            statement.bindAll(languageCode);
            // The outer SELECT has no FROM, so it yields exactly one row even when no item is
            // parsed, and the result of step needs no test.
            statement.step();
            const auto r = statement.row();
            const int total = r.get<int>(0), pending = r.get<int>(1), waiting = r.get<int>(2), running = r.get<int>(3),
                      succeeded = r.get<int>(4), failed = r.get<int>(5);
            // Parsed items without a job in one of the five states count as pending. With total
            // 10, pending 2, waiting 1, running 1, succeeded 3 and failed 1, two are left over and
            // pending becomes 4. The floor of 0 keeps pending from shrinking if the jobs outnumber
            // the items.
            return SummaryQueueProgress{total, pending + std::max(0, total - pending - waiting - running - succeeded - failed),
                                        waiting, running, succeeded, failed};
        });
    });
}

// A failed job is listed once per failed step, beside the parser runs and the other sources; rows failed at
// the same time keep their steps in order.
std::vector<AnalyticsFailure> VaultStore::fetchProcessingFailures() {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        const std::string language = L10n::currentLanguageCode();
        // A write block although it mostly reads, because the error codes are stored at its end.
        return store.database().write([&](sqlite::Connection& connection) {
            const std::string fallback = "没有记录到具体错误信息。";
            // A step's message and code take precedence over its job's; a failed job without a
            // failed step still gives one row. Visual description jobs appear only while a
            // description row for the same content names them as its requested job. For parsing
            // only the latest run counts, so a failure followed by a success is gone. Backup
            // failures keep a LEFT JOIN and fall back to the event's item id when the item row no
            // longer exists.
            auto rows = connection.prepare(
                "SELECT * FROM ("
                " SELECT j.id AS fid, i.name AS item_name, j.pipeline_kind AS task_kind,"
                " coalesce(nullif(s.last_error_message, ''), nullif(j.last_error_message, ''), ?1) AS message,"
                " coalesce(j.finished_at, j.updated_at) AS failed_at, coalesce(s.last_error_code, j.last_error_code) AS code,"
                " s.step_order AS step_order"
                " FROM processing_jobs j JOIN items i ON i.id = j.item_id AND i.content_version = j.content_version"
                " AND i.trashed_at IS NULL LEFT JOIN processing_steps s ON s.job_id = j.id AND s.status = 'failed'"
                " WHERE j.status = 'failed' AND (j.pipeline_kind NOT LIKE 'visual_description_v1_%' OR EXISTS (SELECT 1"
                " FROM visual_descriptions v WHERE v.requested_job_id = j.id AND v.item_id = j.item_id"
                " AND v.content_version = j.content_version))"
                " UNION ALL SELECT 'semantic-link-' || i.id, i.name, 'semantic_link', coalesce(nullif(l.last_error, ''), ?1),"
                " l.updated_at, NULL, NULL FROM semantic_link_jobs l JOIN items i ON i.id = l.item_id AND i.trashed_at IS NULL"
                " WHERE l.status = 'failed'"
                " UNION ALL SELECT sj.id, i.name, 'summary', coalesce(nullif(sj.error_message, ''), ?1), sj.finished_at,"
                " sj.error_code, NULL FROM summary_jobs sj JOIN items i ON i.id = sj.item_id AND i.content_version = sj.content_version"
                " AND i.trashed_at IS NULL JOIN summary_generations g ON g.id = sj.generation_id AND g.is_active = 1"
                " WHERE sj.status = 'failed'"
                " UNION ALL SELECT r.id, i.name, 'parse', coalesce(nullif(r.error_message, ''), nullif(r.fallback_reason, ''), ?1),"
                " r.finished_at, r.error_code, NULL FROM parser_runs r JOIN items i ON i.id = r.item_id"
                " AND i.content_version = r.content_version AND i.trashed_at IS NULL WHERE r.status = 'failed'"
                " AND r.id = (SELECT r2.id FROM parser_runs r2 WHERE r2.item_id = r.item_id"
                " AND r2.content_version = r.content_version ORDER BY r2.started_at DESC LIMIT 1)"
                " UNION ALL SELECT b.target_id || ':' || b.event_id, coalesce(i.name, e.item_id), 'backup',"
                " coalesce(nullif(b.last_error, ''), ?1), b.updated_at, NULL, NULL FROM backup_target_inbox b"
                " JOIN backup_events e ON e.id = b.event_id LEFT JOIN items i ON i.id = e.item_id WHERE b.state = 'failed'"
                ") ORDER BY failed_at DESC, fid, step_order");
            // All five branches share ?1, so one bind supplies the text used where a source
            // recorded no message or an empty one.
            rows.bindAll(fallback);
            std::vector<AnalyticsFailure> failures;
            std::vector<std::pair<std::string, std::string>> codes;
            while (rows.step()) {
                const auto row = rows.row();
                const auto taskKind = row.get<std::string>(2);
                const auto message = row.get<std::string>(3);
                std::string_view key = "自然语言搜索";
                // Kinds set by the query itself are compared whole, while visual and link kinds
                // are searched for a part, since pipeline kinds carry a version suffix. A kind
                // such as 'semantic_audit_v1_' plus its suffix matches none and keeps the search
                // label.
                if (taskKind == "summary") key = "内容摘要";
                else if (taskKind == "parse") key = "内容提取";
                else if (taskKind.find("visual") != std::string::npos) key = "视觉描述";
                else if (taskKind.find("semantic_link") != std::string::npos) key = "语义连接构建";
                else if (taskKind == "backup") key = "自动备份";
                // The stored code may be absent, as it is for link and backup rows, so the kind
                // and the message are passed as well. This result is what gets written to the
                // database.
                const std::string code =
                    AnalyticsFailure::deriveErrorCode(taskKind, row.get<std::optional<std::string>>(5), message);
                // The returned record takes its code from a second derivation, fed with the first
                // result and an empty kind.
                AnalyticsFailure failure{row.get<std::string>(0), row.get<std::string>(1),
                                         L10n::localizedString(key, language), message,
                                         row.get<std::optional<std::int64_t>>(4),
                                         AnalyticsFailure::deriveErrorCode("", code, message)};
                // Must come before the move below, which takes the id out of failure.
                codes.emplace_back(failure.id, code);
                failures.push_back(std::move(failure));
            }
            // Ends the read statement before the upserts run on the same connection.
            rows.reset();
            // Newest first, rows without a time last: 300, none, 500 becomes 500, 300, none. Two
            // rows without a time compare as equal, which the comparator needs for a valid
            // ordering, and stability then leaves them as the query sorted them.
            std::stable_sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
                return a.failedAt.has_value() && (!b.failedAt || *a.failedAt > *b.failedAt);
            });
            // Codes are still in query order, so a job with two failed steps has its id written
            // twice, the later step second.
            for (const auto& [id, code] : codes) upsertAnalyticsErrorCode(connection, id, code, now);
            return failures;
        });
    });
}

// Stores the code each record carries under the record's id, all in one write block and with one
// timestamp. The code is taken as given, without deriving it again; an empty list writes nothing.
void VaultStore::setAnalyticsErrorCode(const std::vector<AnalyticsFailure>& failures) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            for (const auto& failure : failures) upsertAnalyticsErrorCode(connection, failure.id, failure.errorCode, now);
        });
    });
}

}  // namespace tessaril
