#pragma once

// Internal helpers shared by the index facet's source files (not part of the store's interface).

#include <cstdint>
#include <string>
#include <string_view>

#include "vault/sqlite/Database.hpp"

namespace tessaril::index_support {

// A database error (SQLITE_ERROR) whose message is the interface-language text of `key`.
[[noreturn]] void throwLocalizedDatabaseError(std::string_view key);

// The automatic summaries (or visual descriptions) of the item version, every language, joined by line feeds.
std::string joinedPropertySQL(std::string_view propertyKey, std::string_view itemExpression,
                              std::string_view versionExpression);

// Sets item_fts.summary of the item from its automatic summaries of `contentVersion`, only while the item is
// live and at that version.
void refreshFullTextSummary(sqlite::Connection& connection, const std::string& itemID, std::int64_t contentVersion);
// Sets item_fts.visual_description of the item from its visual descriptions of its current version.
void refreshFullTextVisualDescription(sqlite::Connection& connection, const std::string& itemID);

// Marks a live item for re-indexing (index_status "pending", item_embedding_stale 1,
// last_indexed_content_version NULL); returns its current content version, or nothing when it is not live.
std::optional<std::int64_t> markItemForReindex(sqlite::Connection& connection, const std::string& itemID);

// Lets the connection read the database file through a memory map (once per connection): the vector table's
// KNN query reads every vector of a generation, which through plain reads costs a system call and a copy per page.
void useMappedReads(sqlite::Connection& connection);

// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::string_view bytes);

}  // namespace tessaril::index_support
