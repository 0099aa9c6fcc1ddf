#pragma once

// The step plans of processing jobs and the small rules of the processing queue that do not touch the
// database: timeouts by document size, the retry schedule, the cut of stored failure messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril {

// One step of a job's plan: the step kind and the time budget of one attempt.
struct ProcessingStepPlan {
    std::string_view stepKind;
    int timeoutSeconds = 0;
    bool operator==(const ProcessingStepPlan&) const = default;
};

inline constexpr std::string_view nativeDocumentPipelineKind = "native_document_v1";
inline constexpr std::string_view semanticIndexPipelineKind = "semantic_index_v1";
inline constexpr std::string_view semanticAuditPipelinePrefix = "semantic_audit_v1_";

// Every job and step of these plans may be attempted three times.
inline constexpr int processingMaxAttempts = 3;
// The lowest priority hasPendingProcessing counts, and the priority from which work is the user's.
inline constexpr int lowestCountedProcessingPriority = -1;
inline constexpr int userProcessingPriority = 100;
inline constexpr int manualSummaryJobPriority = 10;

// Summary step timeout of a semantic index job for a parsed text of n characters.
int semanticIndexSummaryTimeout(std::int64_t characterCount);
// Embedding step timeout of a semantic index job for a parsed text of n characters.
int semanticIndexEmbeddingTimeout(std::int64_t characterCount);

// parse 900, summary 600, chunk 180, embedding 1800, vector_index 60.
std::vector<ProcessingStepPlan> nativeDocumentPlan();
// summary S(n), chunk 120, embedding E(n), vector_index 60.
std::vector<ProcessingStepPlan> semanticIndexPlan(std::int64_t characterCount);
// [parse 900], [chunk 180], embedding 1800, vector_index 60.
std::vector<ProcessingStepPlan> semanticAuditPlan(bool includeParse, bool includeChunk);
// parse 900, summary 600.
std::vector<ProcessingStepPlan> manualSummaryPlan();

// The next attempt after a failed attempt number `attemptCount` (1, 2, 3 ...): now + 5,000 * attempt^2 ms.
std::int64_t processingRetryTime(std::int64_t now, std::int64_t attemptCount);

// The first 2,000 characters (grapheme clusters) of a failure message, the form stored with jobs,
// steps and runs. Ill-formed UTF-8 bytes count as one character each and are kept as they are.
std::string storedFailureMessage(std::string_view message);

}  // namespace tessaril
