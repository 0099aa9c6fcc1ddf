/*
 * Turns one parsed document into its stored row, the item's parse status and a search row, and
 * separately into a pending summary job. Both functions run on the connection they are given and
 * take their times from the document's createdAt, not from a clock. The summary function uses only
 * the document passed to it, not the rows the other one writes.
 */
#include "vault/index/ItemRowWriters.hpp"

#include "vault/index/ItemCardIndexJob.hpp"

namespace tessaril {

// A second parse of the same item version updates the row in place. The row's id is not among the
// updated columns, so it keeps its first id and d.id is dropped.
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
    // The old search row goes whether or not the next statement finds a live item, so a trashed
    // item ends up without one.
    transaction.execute("DELETE FROM item_fts WHERE item_id = ?", d.itemID);
    // group_concat yields NULL when there is no summary, hence the coalesce to an empty text.
    // Several summaries are joined by line breaks.
    transaction.execute(
        "INSERT INTO item_fts (item_id, name, meaning, plain_text, summary, visual_description)"
        " SELECT i.id, i.name, i.meaning, ?3,"
        " coalesce((SELECT group_concat(p.value_text, char(10)) FROM item_localized_properties p"
        "   WHERE p.item_id = i.id AND p.content_version = i.content_version"
        "   AND p.property_key = 'automatic_summary'), ''), ''"
        " FROM items i WHERE i.id = ?1 AND i.content_version = ?2 AND i.trashed_at IS NULL",
        d.itemID, d.contentVersion, d.plainText);
    // Fills the column that the insert left empty, from descriptions of the item's current
    // version. Without a search row it changes nothing.
    transaction.execute(
        "UPDATE item_fts SET visual_description = coalesce((SELECT group_concat(p.value_text, char(10))"
        " FROM item_localized_properties p JOIN items i ON i.id = p.item_id"
        " AND p.content_version = i.content_version"
        " WHERE p.item_id = ?1 AND p.property_key = 'visual_description'), '') WHERE item_id = ?1",
        d.itemID);
}

void queueSummaryJob(sqlite::Connection& transaction, const ParsedDocument& document, const std::string& languageCode) {
    // Strictly older versions only: a document of version 3 retires open jobs of versions 1 and 2,
    // while one of version 3 stays as it is.
    transaction.execute(
        "UPDATE summary_jobs SET status = 'stale', finished_at = ?1"
        " WHERE item_id = ?2 AND content_version < ?3 AND status IN ('pending', 'waiting_model', 'running')",
        document.createdAt, document.itemID, document.contentVersion);
    // Placed after the update so that an empty document still retires the older jobs.
    if (document.plainText.empty()) return;
    transaction.execute(
        "INSERT OR IGNORE INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
        " attempt_count, created_at) VALUES (?, ?, ?, ?, ?, 'pending', 0, ?)",
        newLowercaseUUID(), document.itemID, document.contentVersion, activeSummaryGenerationID, languageCode,
        document.createdAt);
}

}  // namespace tessaril
