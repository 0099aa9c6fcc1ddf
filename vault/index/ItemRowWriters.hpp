#pragma once

// Row writers and queueing helpers of the index store that the file operations call inside their own
// write transaction: parsed documents and their full-text row, summary jobs, and the document and
// semantic-index processing jobs. Nothing here commits; database errors are thrown unchanged and roll
// back the caller's transaction.

#include <cstdint>
#include <string>

#include "vault/Records.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril {

// The generation every new automatic-summary job is created for.
inline constexpr std::string_view activeSummaryGenerationID = "qwen3-1.7b-4bit-v2";

// "native_document_v1" for the item version with its five steps (parse 900, summary 600, chunk 180,
// embedding 1800, vector_index 60), unless the job exists already (whatever its status).
void enqueueNativeDocumentJob(sqlite::Connection& transaction, const std::string& itemID, std::int64_t contentVersion,
                              std::int64_t now);

// Supersedes the item's waiting or running jobs of older versions, then (when the text is not empty) adds
// "semantic_index_v1" with summary S(n), chunk 120, embedding E(n), vector_index 60.
void enqueueSemanticIndexJob(sqlite::Connection& transaction, const ParsedDocument& document);
// The two length-dependent step timeouts of a semantic-index job.
int semanticIndexSummaryTimeout(std::int64_t characterCount);
int semanticIndexEmbeddingTimeout(std::int64_t characterCount);

// Upserts the parsed document, marks the item version parsed and rebuilds the item's full-text row.
void insertParsedDocument(sqlite::Connection& transaction, const ParsedDocument& document);

// Marks the item's open summary jobs of older versions stale and, for a non-empty text, adds the pending
// summary job of this version in the language (summary language tag: "en-US", "zh-Hans-CN", "zh-Hant-TW").
void queueSummaryJob(sqlite::Connection& transaction, const ParsedDocument& document, const std::string& languageCode);

}  // namespace tessaril
