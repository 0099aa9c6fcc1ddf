#include "vault/index/ItemRowWriters.hpp"

#include "vault/index/ItemCardIndexJob.hpp"

namespace tessaril {
namespace {

struct PlanStep {
    const char* kind;
    int timeoutSeconds;
};

std::string insertJobIgnoringDuplicate(sqlite::Connection& transaction, const std::string& itemID,
                                       std::int64_t contentVersion, std::string_view kind, int priority,
                                       std::int64_t now, bool& inserted) {
    const std::string jobID = newLowercaseUUID();
    transaction.execute(
        "INSERT OR IGNORE INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, priority,"
        " attempt_count, max_attempts, next_attempt_at, cancellation_requested, current_step_order,"
        " created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, 0, 3, ?6, 0, 0, ?6, ?6)",
        jobID, itemID, contentVersion, kind, priority, now);
    inserted = transaction.changes() == 1;
    return jobID;
}

void insertSteps(sqlite::Connection& transaction, const std::string& jobID, const std::vector<PlanStep>& plan,
                 std::int64_t now) {
    auto statement = transaction.prepare(
        "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count,"
        " max_attempts, timeout_seconds, next_attempt_at, created_at)"
        " VALUES (?1, ?2, ?3, ?4, 'pending', 0, 3, ?5, ?6, ?6)");
    int order = 0;
    for (const PlanStep& step : plan) {
        statement.bindAll(newLowercaseUUID(), jobID, order++, step.kind, step.timeoutSeconds, now);
        statement.run();
        statement.reset();
    }
}

}  // namespace

int semanticIndexSummaryTimeout(std::int64_t n) {
    if (n < 20'000) return 60;
    if (n < 100'000) return 180;
    return 600;
}

int semanticIndexEmbeddingTimeout(std::int64_t n) {
    if (n < 45'000) return 180;
    if (n < 450'000) return static_cast<int>(n / 250);
    return 1800;
}

void enqueueNativeDocumentJob(sqlite::Connection& transaction, const std::string& itemID, std::int64_t contentVersion,
                              std::int64_t now) {
    bool inserted = false;
    const std::string jobID =
        insertJobIgnoringDuplicate(transaction, itemID, contentVersion, "native_document_v1", 0, now, inserted);
    if (!inserted) return;
    insertSteps(transaction, jobID,
                {{"parse", 900}, {"summary", 600}, {"chunk", 180}, {"embedding", 1800}, {"vector_index", 60}}, now);
}

void enqueueSemanticIndexJob(sqlite::Connection& transaction, const ParsedDocument& document) {
    const std::int64_t time = document.createdAt;
    transaction.execute(
        "UPDATE processing_jobs SET cancellation_requested = 1, updated_at = ?1,"
        " status = CASE WHEN status = 'running' THEN status ELSE 'stale' END,"
        " finished_at = CASE WHEN status = 'running' THEN finished_at ELSE ?1 END"
        " WHERE item_id = ?2 AND content_version < ?3 AND status IN ('pending', 'retry_wait', 'running')",
        time, document.itemID, document.contentVersion);
    if (document.plainText.empty()) return;
    bool inserted = false;
    const std::string jobID = insertJobIgnoringDuplicate(transaction, document.itemID, document.contentVersion,
                                                         "semantic_index_v1", 0, time, inserted);
    if (!inserted) return;
    const std::int64_t n = document.characterCount;
    insertSteps(transaction, jobID,
                {{"summary", semanticIndexSummaryTimeout(n)},
                 {"chunk", 120},
                 {"embedding", semanticIndexEmbeddingTimeout(n)},
                 {"vector_index", 60}},
                time);
}

void insertParsedDocument(sqlite::Connection& transaction, const ParsedDocument& d) {
    transaction.execute(
        "INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
        " language_code, page_count, character_count, quality_score, structured_json, source_hash, created_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (item_id, content_version) DO UPDATE SET parser_kind = excluded.parser_kind,"
        " parser_version = excluded.parser_version, plain_text = excluded.plain_text,"
        " language_code = excluded.language_code, page_count = excluded.page_count,"
        " character_count = excluded.character_count, quality_score = excluded.quality_score,"
        " structured_json = excluded.structured_json, source_hash = excluded.source_hash,"
        " created_at = excluded.created_at",
        d.id, d.itemID, d.contentVersion, d.parserKind, d.parserVersion, d.plainText, d.languageCode, d.pageCount,
        d.characterCount, d.qualityScore, d.structuredJSON, d.sourceHash, d.createdAt);
    transaction.execute("UPDATE items SET parse_status = 'succeeded' WHERE id = ? AND content_version = ?", d.itemID,
                        d.contentVersion);
    transaction.execute("DELETE FROM item_fts WHERE item_id = ?", d.itemID);
    transaction.execute(
        "INSERT INTO item_fts (item_id, name, meaning, plain_text, summary, visual_description)"
        " SELECT i.id, i.name, i.meaning, ?3,"
        " coalesce((SELECT group_concat(p.value_text, char(10)) FROM item_localized_properties p"
        "   WHERE p.item_id = i.id AND p.content_version = i.content_version"
        "   AND p.property_key = 'automatic_summary'), ''), ''"
        " FROM items i WHERE i.id = ?1 AND i.content_version = ?2 AND i.trashed_at IS NULL",
        d.itemID, d.contentVersion, d.plainText);
    transaction.execute(
        "UPDATE item_fts SET visual_description = coalesce((SELECT group_concat(p.value_text, char(10))"
        " FROM item_localized_properties p JOIN items i ON i.id = p.item_id"
        " AND p.content_version = i.content_version"
        " WHERE p.item_id = ?1 AND p.property_key = 'visual_description'), '') WHERE item_id = ?1",
        d.itemID);
}

void queueSummaryJob(sqlite::Connection& transaction, const ParsedDocument& document, const std::string& languageCode) {
    transaction.execute(
        "UPDATE summary_jobs SET status = 'stale', finished_at = ?1"
        " WHERE item_id = ?2 AND content_version < ?3 AND status IN ('pending', 'waiting_model', 'running')",
        document.createdAt, document.itemID, document.contentVersion);
    if (document.plainText.empty()) return;
    transaction.execute(
        "INSERT OR IGNORE INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
        " attempt_count, created_at) VALUES (?, ?, ?, ?, ?, 'pending', 0, ?)",
        newLowercaseUUID(), document.itemID, document.contentVersion, activeSummaryGenerationID, languageCode,
        document.createdAt);
}

}  // namespace tessaril
