// Index store: parser runs and parsed documents, with the item's full-text row.

#include "localization/L10n.hpp"
#include "vault/model/ProcessingFailureCodes.hpp"
#include "vault/index/IndexSupport.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/index/ProcessingPlans.hpp"

namespace tessaril {

using index_support::joinedPropertySQL;

// The returned id ties the later calls to this run: a fallback reason may be set while it is
// running, and completing, failing or cancelling ends it.
std::string VaultStore::startParserRun(const std::string& itemID, std::int64_t contentVersion,
                                       const std::string& parserKind, const std::string& parserVersion) {
    return isolated([&](VaultStore& store) {
        const std::string runID = newLowercaseUUID();
        const std::int64_t startedAt = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // The status and the run row are written in the same transaction, so the item does not
            // show as parsing without a run to account for it.
            connection.execute("UPDATE items SET parse_status = 'parsing' WHERE id = ?", itemID);
            connection.execute(
                "INSERT INTO parser_runs (id, item_id, content_version, parser_kind, parser_version, status, started_at)"
                " VALUES (?, ?, ?, ?, ?, 'running', ?)",
                runID, itemID, contentVersion, parserKind, parserVersion, startedAt);
        });
        return runID;
    });
}

void VaultStore::setParserFallbackReason(const std::string& text, const std::string& runID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            // The status condition makes a reason that arrives after the run has ended a no-op. A
            // successful completion replaces the reason with its own argument, even when that is
            // empty.
            connection.execute("UPDATE parser_runs SET fallback_reason = ? WHERE id = ? AND status = 'running'", text,
                               runID);
        });
    });
}

// Version check, document, summary job and run status share one write. If any of them throws, none
// is kept and the run is still marked running.
void VaultStore::completeParserRun(const ParsedDocument& document, const std::string& runID,
                                   const std::optional<std::string>& fallbackReason) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            auto version = connection.fetchOne<std::int64_t>("SELECT content_version FROM items WHERE id = ?",
                                                             document.itemID);
            // A deleted item is treated like a changed one. With a document of version 2 and an
            // item now at version 3, this throws before the first write, and the run has to be
            // closed by failParserRun or cancelParserRun.
            if (!version || *version != document.contentVersion)
                index_support::throwLocalizedDatabaseError("文件内容版本已变化，已丢弃旧解析结果。");
            // Within a member function this name resolves to the class's own insertParsedDocument,
            // not to the free function with the same name.
            insertParsedDocument(connection, document);
            // The summary language comes from summaryLanguageCode(), not from the language
            // recorded in the document.
            queueSummaryJob(connection, document, summaryLanguageCode());
            // The document's creation time serves as the finish time: started at 1000 and created
            // at 4500 gives a duration of 3500 ms.
            connection.execute(
                "UPDATE parser_runs SET status = 'succeeded', finished_at = ?1, duration_ms = ?1 - started_at,"
                " quality_score = ?2, page_count = ?3, fallback_reason = ?4 WHERE id = ?5",
                document.createdAt, document.qualityScore, document.pageCount, fallbackReason, runID);
        });
    });
}

void VaultStore::failParserRun(const std::string& runID, const std::string& itemID, const std::string& errorCode,
                               const std::string& errorMessage) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // The analytics code is derived from the full message, whereas the run row below
            // stores what storedFailureMessage makes of it.
            upsertAnalyticsErrorCode(connection, runID, AnalyticsFailure::deriveErrorCode("parse", errorCode, errorMessage),
                                     now);
            // The max keeps the duration from going negative when the clock was set back: started
            // at 5000 and failed at 4000 is stored as 0.
            connection.execute(
                "UPDATE parser_runs SET status = 'failed', finished_at = ?1, duration_ms = max(0, ?1 - started_at),"
                " error_code = ?2, error_message = ?3 WHERE id = ?4",
                now, errorCode, storedFailureMessage(errorMessage), runID);
            // Whatever version the run parsed: a run refused as outdated is failed too, and the item shows it
            // until the job of its current version starts parsing it.
            connection.execute("UPDATE items SET parse_status = 'failed' WHERE id = ?", itemID);
        });
    });
}

// Only the latest run of the item's current version decides. As soon as a retry has started, the
// earlier failure is no longer reported, and a failure of an older version is not reported either.
std::optional<std::string> VaultStore::fetchParseFailureMessage(const std::string& itemID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) -> std::optional<std::string> {
            // Two runs can start in the same millisecond; the rowid then picks the one inserted
            // last.
            auto statement = connection.prepare(
                "SELECT r.status, r.error_message FROM parser_runs r JOIN items i ON i.id = r.item_id"
                " AND i.content_version = r.content_version WHERE r.item_id = ?1"
                " ORDER BY r.started_at DESC, r.rowid DESC LIMIT 1");
            statement.bindAll(itemID);
            // The row may be read only after step() has returned true, so the order of the two
            // conditions matters.
            if (!statement.step() || statement.row().get<std::string>(0) != "failed") return std::nullopt;
            const auto message = statement.row().get<std::optional<std::string>>(1);
            // A failed run without a recorded message still gives a text, so an empty result
            // always means that the latest run has not failed or that there is none.
            return message && !message->empty() ? *message : L10n::localizedString("没有记录到具体错误信息。", L10n::currentLanguageCode());
        });
    });
}

// Ends the run without leaving a failure message, and puts the item back to pending so that it
// does not stay marked as parsing.
void VaultStore::cancelParserRun(const std::string& runID, const std::string& itemID) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE parser_runs SET status = 'cancelled', finished_at = ?1, duration_ms = max(0, ?1 - started_at),"
                " error_code = 'cancelled', error_message = NULL WHERE id = ?2",
                now, runID);
            connection.execute("UPDATE items SET parse_status = 'pending' WHERE id = ?", itemID);
        });
    });
}

// Works inside the caller's write transaction. The steps build on each other: the document row and
// status come first, then the search row is replaced, and the visual description is filled in last
// because it updates that new row.
void VaultStore::insertParsedDocument(sqlite::Connection& connection, const ParsedDocument& document) {
    connection.execute(
        "INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
        " language_code, page_count, character_count, quality_score, structured_json, source_hash, created_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT(item_id, content_version) DO UPDATE SET parser_kind = excluded.parser_kind,"
        " parser_version = excluded.parser_version, plain_text = excluded.plain_text,"
        " language_code = excluded.language_code, page_count = excluded.page_count,"
        " character_count = excluded.character_count, quality_score = excluded.quality_score,"
        " structured_json = excluded.structured_json, source_hash = excluded.source_hash,"
        " created_at = excluded.created_at",
        document.id, document.itemID, document.contentVersion, document.parserKind, document.parserVersion,
        document.plainText, document.languageCode, document.pageCount, document.characterCount, document.qualityScore,
        document.structuredJSON, document.sourceHash, document.createdAt);
    // If the item has moved to another version, no row matches and its status stays as it was.
    connection.execute("UPDATE items SET parse_status = 'succeeded' WHERE id = ? AND content_version = ?",
                       document.itemID, document.contentVersion);
    full_text_rows::deleteRow(connection, document.itemID);
    // The insert below takes its rowid from full_text_rows::rowIDSQL, so the id has to be reserved
    // before it runs.
    full_text_rows::reserveRowID(connection, document.itemID);
    // Selecting from items instead of inserting plain values means a trashed item gets no search
    // row. The visual description starts empty and is set by the refresh at the end.
    connection.execute(
        "INSERT INTO item_fts (rowid, item_id, name, meaning, plain_text, summary, visual_description)"
        " SELECT " + full_text_rows::rowIDSQL("i.id") + ", i.id, i.name, i.meaning, ?1, " +
            joinedPropertySQL("automatic_summary", "i.id", "i.content_version") +
            ", '' FROM items i WHERE i.id = ?2 AND i.content_version = ?3 AND i.trashed_at IS NULL",
        document.plainText, document.itemID, document.contentVersion);
    // size() counts bytes, not characters: three Chinese characters in UTF-8 add 9.
    full_text_rows::noteIndexedText(connection, document.plainText.size());
    index_support::refreshFullTextVisualDescription(connection, document.itemID);
}

// Without a version the newest stored document is returned. The items table is not consulted, so
// that document can be older than the item's current version.
std::optional<ParsedDocument> VaultStore::fetchParsedDocument(const std::string& itemID,
                                                              std::optional<std::int64_t> contentVersion) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) -> std::optional<ParsedDocument> {
            // The second placeholder is in the SQL only when a version was given, so the bind
            // below has to hang on the same condition.
            auto statement = connection.prepare(
                "SELECT " + std::string(kParsedDocumentColumns) + " FROM parsed_documents WHERE item_id = ?1" +
                (contentVersion ? " AND content_version = ?2" : "") + " ORDER BY content_version DESC LIMIT 1");
            statement.bind(1, itemID);
            if (contentVersion) statement.bind(2, *contentVersion);
            if (!statement.step()) return std::nullopt;
            return ParsedDocument::fromRow(statement.row());
        });
    });
}

}  // namespace tessaril
