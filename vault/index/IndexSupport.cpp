/*
 * Converts search fields and embedding target kinds to their stored text and back, and runs the
 * small SQL steps that keep an item's full-text row and index state in line with its data. Both
 * refresh functions build their subquery through joinedPropertySQL, write one column of item_fts
 * and then report the row to full_text_rows. Each works on the connection it is given and opens no
 * transaction, so grouping the writes is up to the caller.
 */
#include "vault/index/IndexSupport.hpp"
#include "platform/HexDigits.hpp"
#include "vault/FullTextRows.hpp"

#include <stdexcept>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <optional>

#include "localization/L10n.hpp"
#include "vault/index/IndexRecords.hpp"

namespace tessaril {

std::string_view rawValue(SearchMatchField field) {
    switch (field) {
        case SearchMatchField::filename: return "filename";
        case SearchMatchField::body: return "body";
        case SearchMatchField::summary: return "summary";
        case SearchMatchField::visualDescription: return "visualDescription";
        case SearchMatchField::meaning: return "meaning";
        case SearchMatchField::tag: return "tag";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new field lacks a case.
    return "";
}

// Searches the forward mapping instead of keeping a second table, so the two directions cannot
// disagree. A field missing from allSearchMatchFields would never be recognised here.
std::optional<SearchMatchField> searchMatchFieldFromRawValue(std::string_view raw) {
    for (const auto field : allSearchMatchFields())
        if (rawValue(field) == raw) return field;
    return std::nullopt;
}

const std::vector<SearchMatchField>& allSearchMatchFields() {
    // Built once on first use, which C++ makes thread-safe, so the returned reference stays valid
    // for later calls.
    static const std::vector<SearchMatchField> fields{SearchMatchField::filename, SearchMatchField::body,
                                                      SearchMatchField::summary,  SearchMatchField::visualDescription,
                                                      SearchMatchField::meaning,  SearchMatchField::tag};
    return fields;
}

std::string_view rawValue(EmbeddingValue::TargetKind kind) {
    return kind == EmbeddingValue::TargetKind::item ? "item" : "chunk";
}

std::optional<EmbeddingValue::TargetKind> embeddingTargetKindFromRawValue(std::string_view raw) {
    if (raw == "item") return EmbeddingValue::TargetKind::item;
    if (raw == "chunk") return EmbeddingValue::TargetKind::chunk;
    return std::nullopt;
}

namespace index_support {

void throwLocalizedDatabaseError(std::string_view key) {
    throw sqlite::DatabaseError(SQLITE_ERROR, L10n::localizedString(key, L10n::currentLanguageCode()));
}

// All three arguments become SQL text unescaped, so they must be fixed fragments such as ?1 or a
// subquery, with real values bound by the caller. The inner SELECT sorts by language before
// group_concat joins: "A" for en and "B" for zh give A, a line feed, B. With no rows group_concat
// yields NULL, which coalesce turns into an empty string.
std::string joinedPropertySQL(std::string_view propertyKey, std::string_view itemExpression,
                              std::string_view versionExpression) {
    return "coalesce((SELECT group_concat(value_text, char(10)) FROM (SELECT value_text FROM item_localized_properties"
           " WHERE item_id = " + std::string(itemExpression) + " AND content_version = " +
           std::string(versionExpression) + " AND property_key = '" + std::string(propertyKey) +
           "' ORDER BY language_code)), '')";
}

void refreshFullTextSummary(sqlite::Connection& connection, const std::string& itemID, std::int64_t contentVersion) {
    // The numbered placeholders let two bound values serve the subquery, the row condition and the
    // guard. A summary arriving for version 3 when the item is already at 4 fails the EXISTS test
    // and leaves the newer text alone.
    connection.execute("UPDATE item_fts SET summary = " + joinedPropertySQL("automatic_summary", "?1", "?2") +
                           " WHERE " + full_text_rows::rowConditionSQL("?1") + " AND EXISTS (SELECT 1 FROM items WHERE id = ?1 AND content_version = ?2"
                           " AND trashed_at IS NULL)",
                       itemID, contentVersion);
    full_text_rows::noteRowRewritten(connection, itemID);
}

// The version is looked up inside the statement, so there is no caller's version to compare.
// Unlike the summary refresh, this one does not test trashed_at.
void refreshFullTextVisualDescription(sqlite::Connection& connection, const std::string& itemID) {
    connection.execute(
        "UPDATE item_fts SET visual_description = " +
            joinedPropertySQL("visual_description", "?1", "(SELECT content_version FROM items WHERE id = ?1)") +
            " WHERE " + full_text_rows::rowConditionSQL("?1"),
        itemID);
    full_text_rows::noteRowRewritten(connection, itemID);
}

std::optional<std::int64_t> markItemForReindex(sqlite::Connection& connection, const std::string& itemID) {
    auto version =
        connection.fetchOne<std::int64_t>("SELECT content_version FROM items WHERE id = ? AND trashed_at IS NULL", itemID);
    // A missing or trashed item leaves here before anything is written. Otherwise the version read
    // above is still the current one on return, as the update does not touch content_version.
    if (!version) return std::nullopt;
    connection.execute(
        "UPDATE items SET index_status = 'pending', item_embedding_stale = 1, last_indexed_content_version = NULL"
        " WHERE id = ? AND trashed_at IS NULL",
        itemID);
    return version;
}

void useMappedReads(sqlite::Connection& connection) {
    // SQLite caps the size at its compile-time maximum; whatever lies beyond the map is read as before. Setting
    // the size again would unmap and map the file anew, so a connection that has a map keeps it.
    constexpr std::int64_t mapSize = std::int64_t(1) << 31;
    if (connection.fetchOne<std::int64_t>("PRAGMA mmap_size").value_or(0) > 0) return;
    connection.fetchOne<std::int64_t>("PRAGMA mmap_size = " + std::to_string(mapSize));
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and sets length to 32 for SHA-256, giving 64 digits. The
    // explicit size lets the input contain zero bytes or be empty.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return platform::sha256HexDigits(digest, length);
}

}  // namespace index_support
}  // namespace tessaril
