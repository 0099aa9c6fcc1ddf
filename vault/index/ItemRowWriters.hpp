#pragma once

// Row writers of the index store that the file operations call inside their own write transaction:
// parsed documents and their full-text row, and summary jobs (the processing-job enqueues are
// VaultStore::enqueue...). Nothing here commits; database errors are thrown unchanged and roll
// back the caller's transaction.

#include <cstdint>
#include <string>

#include "vault/Records.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril {

// The generation every new automatic-summary job is created for.
inline constexpr std::string_view activeSummaryGenerationID = "qwen3-1.7b-4bit-v2";

// Upserts the parsed document, marks the item version parsed and rebuilds the item's full-text row.
void insertParsedDocument(sqlite::Connection& transaction, const ParsedDocument& document);

// Marks the item's open summary jobs of older versions stale and, for a non-empty text, adds the pending
// summary job of this version in the language (summary language tag: "en-US", "zh-Hans-CN", "zh-Hant-TW").
void queueSummaryJob(sqlite::Connection& transaction, const ParsedDocument& document, const std::string& languageCode);

}  // namespace tessaril
