#pragma once

// Internals shared by the migration bodies (Migrations*.cpp).

#include "vault/sqlite/Database.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::migrations {

// What the bodies need from the opening that runs them.
struct MigrationContext {
    std::filesystem::path filesURL;
    std::optional<std::string> setupLanguage;
    std::function<std::string()> currentLanguageCode;

    std::string interfaceLanguageCode() const;
};

using MigrationBody = void (*)(sqlite::Connection&, const MigrationContext&);

// Ids made inside SQL: 32 lower-case hex digits, and lower-case UUID-shaped text (8-4-4-4-12).
inline constexpr std::string_view hexIdSQL = "lower(hex(randomblob(16)))";
inline constexpr std::string_view uuidSQL =
    "(lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-' || lower(hex(randomblob(2)))"
    " || '-' || lower(hex(randomblob(2))) || '-' || lower(hex(randomblob(6))))";

// Now in epoch milliseconds, rounded to the nearest millisecond; read each time it is called.
std::int64_t nowMilliseconds();

// The column names of a table, in order.
std::vector<std::string> columnNames(sqlite::Connection& connection, std::string_view table);
bool hasColumn(sqlite::Connection& connection, std::string_view table, std::string_view column);
// Whether a table of that name exists (type "table" in the schema catalogue).
bool tableExists(sqlite::Connection& connection, std::string_view table);

// Replaces every "{hexId}" and "{uuid}" in a script with the id expressions above.
std::string withIdExpressions(std::string sql);

// Seeds of the model generations.
void insertSummaryGeneration(sqlite::Connection& connection, std::string_view id, std::string_view promptVersion,
                             bool active, std::int64_t now);

// A trigger that raises the backup data revision once per row: "AFTER <event> ON <table>".
// `event` is "INSERT", "DELETE", "UPDATE" or "UPDATE OF a, b".
void createDataRevisionTrigger(sqlite::Connection& connection, std::string_view name, std::string_view event,
                               std::string_view table);

// Re-index marking of one item for migrations 18 and 19: when the item is live, index_status
// 'pending', item_embedding_stale 1, last_indexed_content_version NULL and a new item-card job with
// priority 5.
void markItemForReindex(sqlite::Connection& connection, const std::string& itemID, std::int64_t now);

// Inserts, or resets when the item has one, the semantic-link job of every live item whose
// semantic_link_status is 'pending' and that satisfies `condition` (over the alias "i").
void requestSemanticLinks(sqlite::Connection& connection, const std::string& condition, std::int64_t now,
                          const std::optional<std::string>& itemID = std::nullopt);

// SQL expressions over an `items` alias used when the full-text index is (re)filled.
std::string currentParsedTextSQL(std::string_view alias);
std::string localizedTextsSQL(std::string_view alias, std::string_view propertyKey);

// The summary language a visual description's prompt version names ("zh-Hant-TW", "zh-Hans-CN",
// "en-US" or "und"), as an SQL expression over the given column.
std::string promptLanguageSQL(std::string_view promptVersionColumn);

// Bodies, one per migration, in the group files.
#define TESSARIL_MIGRATION(n) void migration##n(sqlite::Connection&, const MigrationContext&);
TESSARIL_MIGRATION(01) TESSARIL_MIGRATION(02) TESSARIL_MIGRATION(03) TESSARIL_MIGRATION(04)
TESSARIL_MIGRATION(05) TESSARIL_MIGRATION(06) TESSARIL_MIGRATION(07) TESSARIL_MIGRATION(08)
TESSARIL_MIGRATION(09) TESSARIL_MIGRATION(10) TESSARIL_MIGRATION(11) TESSARIL_MIGRATION(12)
TESSARIL_MIGRATION(13) TESSARIL_MIGRATION(14) TESSARIL_MIGRATION(15) TESSARIL_MIGRATION(16)
TESSARIL_MIGRATION(17) TESSARIL_MIGRATION(18) TESSARIL_MIGRATION(19) TESSARIL_MIGRATION(20)
TESSARIL_MIGRATION(21) TESSARIL_MIGRATION(22) TESSARIL_MIGRATION(23) TESSARIL_MIGRATION(24)
TESSARIL_MIGRATION(25) TESSARIL_MIGRATION(26) TESSARIL_MIGRATION(27) TESSARIL_MIGRATION(28)
TESSARIL_MIGRATION(29) TESSARIL_MIGRATION(30) TESSARIL_MIGRATION(31) TESSARIL_MIGRATION(32)
TESSARIL_MIGRATION(33) TESSARIL_MIGRATION(34) TESSARIL_MIGRATION(35) TESSARIL_MIGRATION(36)
TESSARIL_MIGRATION(37) TESSARIL_MIGRATION(38) TESSARIL_MIGRATION(39) TESSARIL_MIGRATION(40)
TESSARIL_MIGRATION(41) TESSARIL_MIGRATION(42) TESSARIL_MIGRATION(43) TESSARIL_MIGRATION(44)
TESSARIL_MIGRATION(45) TESSARIL_MIGRATION(46) TESSARIL_MIGRATION(47) TESSARIL_MIGRATION(48)
TESSARIL_MIGRATION(49) TESSARIL_MIGRATION(50) TESSARIL_MIGRATION(51) TESSARIL_MIGRATION(52)
TESSARIL_MIGRATION(53) TESSARIL_MIGRATION(54) TESSARIL_MIGRATION(55) TESSARIL_MIGRATION(56)
TESSARIL_MIGRATION(57) TESSARIL_MIGRATION(58) TESSARIL_MIGRATION(59) TESSARIL_MIGRATION(60)
TESSARIL_MIGRATION(61) TESSARIL_MIGRATION(62) TESSARIL_MIGRATION(63) TESSARIL_MIGRATION(64)
TESSARIL_MIGRATION(65) TESSARIL_MIGRATION(66)
#undef TESSARIL_MIGRATION

}  // namespace tessaril::migrations
