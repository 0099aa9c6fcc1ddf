// Item records from file facts: the row of a file that reconciliation found without an item, and the
// update of an item whose file it found, with the content-version rule and the processing jobs queued
// for each kind of file. Everything runs inside the caller's write transaction.

#include <optional>

#include "localization/L10n.hpp"
#include "platform/Log.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/FileFacts.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ImageCaptureDate.hpp"
#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/index/SummaryLanguage.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace files_seams {
VaultStore::ParsedNoteBuilder parsedNoteBuilder();
}

namespace {

struct Facts {
    std::string name;
    std::string extension;
    std::optional<std::string> uti;
    std::optional<std::string> mimeType;
    FileAttributes attributes;
};

Facts readFacts(const fs::path& url) {
    Facts facts;
    facts.name = url.filename().string();
    facts.extension = unicode_text::lowercased(ManagedFileNaming::pathExtension(facts.name));
    if (auto type = fileTypeForExtension(facts.extension)) {
        facts.uti = type->uti;
        if (!type->mimeType.empty()) facts.mimeType = type->mimeType;
    }
    facts.attributes = readFileAttributes(url);
    return facts;
}

// The note's text, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> readNoteText(const fs::path& url) {
    try {
        std::string text = FileManager::defaultManager()->contentsOfFile(url);
        if (!unicode_text::isValidUTF8(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Resets the item's index state and queues its item-card job, when the item is live.
void resetIndexAndQueueItemCard(sqlite::Connection& transaction, const std::string& itemID, std::int64_t now,
                                int priority) {
    auto version = transaction.fetchOne<std::int64_t>(
        "SELECT content_version FROM items WHERE id = ? AND trashed_at IS NULL", itemID);
    if (!version) return;
    transaction.execute(
        "UPDATE items SET index_status = 'pending', item_embedding_stale = 1, last_indexed_content_version = NULL"
        " WHERE id = ?",
        itemID);
    VaultStore::enqueueItemCardIndexJob(transaction, itemID, *version, now, priority);
}

std::string summaryLanguageTag() { return summaryLanguageCodeFor(L10n::currentLanguageCode()); }

}  // namespace

void VaultStore::insertDiscoveredItem(const fs::path& url, std::int64_t now, sqlite::Connection& transaction,
                                      std::vector<full_text_rows::PendingEmptyRow>* pendingFullTextRows) {
    // 1. Facts.
    const std::string id = platform::randomUUID();
    const std::string path = managedPath(url);
    const Facts facts = readFacts(url);
    const bool isNote = isNoteExtension(facts.extension);
    std::optional<std::string> noteText;
    if (isNote) noteText = tessaril::readNoteText(url);
    std::optional<std::int64_t> capturedAt;
    if (isCaptureDateExtension(facts.extension)) capturedAt = readImageCaptureDate(url);
    const auto pixels = imagePixelDimensions(url, facts.extension);

    // 2. Marker.
    const std::string markerState = writeItemIdentityMarkerState(url, id);
    // A note parsed now needs no item card yet; every other new row (an unreadable note too) is queued for
    // one below, with its item vector marked stale.
    const auto builder =
        isNote && noteText ? files_seams::parsedNoteBuilder() : VaultStore::ParsedNoteBuilder{};
    const bool parsedNow = static_cast<bool>(builder);

    // 3-4. Row.
    std::string parseStatus;
    if (isNote) parseStatus = noteText ? "pending" : "failed";
    else parseStatus = parseableFileExtensions().count(facts.extension) ? "pending" : "unsupported";
    runCached(transaction,
        "INSERT INTO items (id, item_kind, resource_kind, name, file_extension, uti, mime_type, size_bytes,"
        " managed_path, path_key, original_path, placement_kind, discovery_source, content_version,"
        " file_created_at, file_modified_at, captured_at, imported_at, updated_at, last_seen_at, meaning, favorite,"
        " availability_state, identity_marker_state, parse_status, index_status, pixel_width, pixel_height,"
        " image_dimensions_scanned, item_embedding_stale)"
        " VALUES (?1, ?2, 'regular_file', ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, 'user', 'finder', 1, ?10, ?11, ?12,"
        " ?13, ?13, ?13, '', 0, 'available', ?14, ?15, 'pending', ?16, ?17, 1, ?18)",
        id, isNote ? "note" : "file", facts.name, facts.extension, facts.uti, facts.mimeType,
        facts.attributes.sizeBytes, path, pathKey(path), facts.attributes.createdAt.value_or(now),
        facts.attributes.modifiedAt.value_or(now), capturedAt, now, markerState, parseStatus,
        pixels ? std::optional<std::int64_t>(pixels->first) : std::nullopt,
        pixels ? std::optional<std::int64_t>(pixels->second) : std::nullopt, parsedNow ? 0 : 1);

    // 5. A readable note is parsed now and queued for its summary and semantic index.
    if (parsedNow) {
        const ParsedDocument document = builder(id, 1, *noteText, now);
        VaultStore::insertParsedDocument(transaction, document);
        VaultStore::queueSummaryJob(transaction, document, summaryLanguageTag());
        VaultStore::enqueueSemanticIndexJob(transaction, document);
        return;
    }
    if (isNote && noteText)
        platform::log(platform::LogLevel::notice, "Vault",
                      "Tessaril: no note parser installed; a note stays unparsed");
    // 6. Full-text row with empty texts.
    if (pendingFullTextRows) {
        pendingFullTextRows->push_back({id, facts.name});
    } else {
        runCached(transaction, full_text_rows::kReserveRowIDSQL, id);
        runCached(transaction, full_text_rows::kInsertEmptyRowSQL, id, facts.name, std::string());
    }
    // 7. The job that extracts the text, for the kinds that have one.
    if (!isNote) VaultStore::enqueueNativeDocumentJobIfItsKindHasOne(transaction, id, 1, facts.extension, now);
    // 8. Item card: the row was inserted with its index state reset (pending, stale item vector, nothing
    // indexed), so only the job is queued.
    ::tessaril::enqueueItemCardIndexJob(transaction, id, 1, now, -1, true);
}

std::int64_t VaultStore::refreshMatchedItem(const std::string& itemID, const std::string& storedManagedPath,
                                            std::int64_t storedSizeBytes, std::optional<std::int64_t> storedModifiedAt,
                                            std::int64_t storedContentVersion, const fs::path& url,
                                            const std::string& markerState, std::int64_t now,
                                            sqlite::Connection& transaction) {
    // 1. Facts.
    const std::string path = managedPath(url);
    const Facts facts = readFacts(url);
    const std::int64_t modifiedAt = facts.attributes.modifiedAt.value_or(now);
    const std::string key = pathKey(path);

    // 2. Content test.
    const bool changed = facts.attributes.sizeBytes != storedSizeBytes ||
                         (storedModifiedAt.has_value() && *storedModifiedAt != modifiedAt);
    if (!changed) {
        // 3.1 One update, only when something differs.
        const std::int64_t contribution = runCached(
            transaction,
            "UPDATE items SET name = ?2, file_extension = ?3, uti = ?4, mime_type = ?5, size_bytes = ?6,"
            " managed_path = ?7, path_key = ?8, availability_state = 'available', identity_marker_state = ?9,"
            " last_seen_at = ?10, updated_at = ?10"
            " WHERE id = ?1 AND (name IS NOT ?2 OR managed_path IS NOT ?7 OR path_key IS NOT ?8"
            " OR size_bytes IS NOT ?6 OR availability_state <> 'available' OR identity_marker_state IS NOT ?9)",
            itemID, facts.name, facts.extension, facts.uti, facts.mimeType, facts.attributes.sizeBytes, path, key,
            markerState, now);
        // 3.2 A new name: full-text name and item card.
        const std::string storedName = fs::path(storedManagedPath).filename().string();
        if (facts.name != storedName) {
            transaction.execute("UPDATE item_fts SET name = ? WHERE " + full_text_rows::rowConditionSQL("?"), facts.name,
                                itemID);
            full_text_rows::noteRowRewritten(transaction, itemID);
            resetIndexAndQueueItemCard(transaction, itemID, now, 5);
        }
        // 3.3 Moved: a missing modification time is filled in.
        if (path != storedManagedPath) {
            transaction.execute("UPDATE items SET file_modified_at = ? WHERE id = ? AND file_modified_at IS NULL",
                                modifiedAt, itemID);
        }
        return contribution;
    }

    // 4. Content changed.
    const bool isNote = isNoteExtension(facts.extension);
    const std::int64_t newVersion = storedContentVersion + 1;
    std::optional<ParsedDocument> document;
    bool noteReadable = false;
    if (isNote) {
        if (auto text = tessaril::readNoteText(url)) {
            if (auto builder = files_seams::parsedNoteBuilder()) {
                try {
                    document = builder(itemID, newVersion, *text, nowMilliseconds(clock_));
                    noteReadable = true;
                } catch (const std::exception&) {
                    document.reset();
                }
            } else {
                noteReadable = true;  // nothing to parse it with now; it stays pending
            }
        }
    }
    std::string parseStatus;
    if (isNote) parseStatus = noteReadable ? "pending" : "failed";
    else parseStatus = parseableFileExtensions().count(facts.extension) ? "pending" : "unsupported";
    std::optional<std::int64_t> capturedAt;
    if (isCaptureDateExtension(facts.extension)) capturedAt = readImageCaptureDate(url);
    transaction.execute(
        "UPDATE items SET name = ?2, file_extension = ?3, uti = ?4, mime_type = ?5, size_bytes = ?6,"
        " managed_path = ?7, path_key = ?8, file_modified_at = ?9, captured_at = ?10,"
        " content_version = content_version + 1, parse_status = ?11, index_status = 'pending',"
        " last_indexed_content_version = NULL, availability_state = 'available', identity_marker_state = ?12,"
        " last_seen_at = ?13, updated_at = ?13 WHERE id = ?1",
        itemID, facts.name, facts.extension, facts.uti, facts.mimeType, facts.attributes.sizeBytes, path, key,
        modifiedAt, capturedAt, parseStatus, markerState, now);
    const auto pixels = imagePixelDimensions(url, facts.extension);
    transaction.execute("UPDATE items SET pixel_width = ?, pixel_height = ?, image_dimensions_scanned = 1 WHERE id = ?",
                        pixels ? std::optional<std::int64_t>(pixels->first) : std::nullopt,
                        pixels ? std::optional<std::int64_t>(pixels->second) : std::nullopt, itemID);
    // Clearing the texts takes every term of the old version out of the index.
    const std::size_t clearedTextBytes = full_text_rows::rowTextBytes(transaction, itemID);
    transaction.execute(
        "UPDATE item_fts SET name = ?, plain_text = '', summary = '', visual_description = '' WHERE " +
            full_text_rows::rowConditionSQL("?"),
        facts.name, itemID);
    full_text_rows::noteIndexedText(transaction, clearedTextBytes + facts.name.size());
    if (document) {
        VaultStore::insertParsedDocument(transaction, *document);
        VaultStore::queueSummaryJob(transaction, *document, summaryLanguageTag());
        VaultStore::enqueueSemanticIndexJob(transaction, *document);
    } else if (!isNote) {
        // The new version's text replaces the cleared one once it is parsed.
        VaultStore::enqueueNativeDocumentJobIfItsKindHasOne(transaction, itemID, newVersion, facts.extension, now);
    }
    resetIndexAndQueueItemCard(transaction, itemID, now, 5);
    return 1;
}

}  // namespace tessaril
