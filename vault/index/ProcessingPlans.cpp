/*
 * Computes step lists, timeouts, retry times and cut failure messages from the arguments alone,
 * with no shared state. semanticIndexPlan takes its two size-dependent timeouts from the functions
 * above it, while the other plans use fixed values.
 */
#include "vault/index/ProcessingPlans.hpp"

#include "platform/Characters.hpp"

namespace tessaril {

int semanticIndexSummaryTimeout(std::int64_t n) {
    if (n < 20'000) return 60;
    if (n < 100'000) return 180;
    return 600;
}

int semanticIndexEmbeddingTimeout(std::int64_t n) {
    if (n < 45'000) return 180;
    // The division joins both neighbours without a jump: 45,000 / 250 = 180, and 449,999 / 250 =
    // 1,799, just under the cap.
    if (n < 450'000) return static_cast<int>(n / 250);
    return 1800;
}

std::vector<ProcessingStepPlan> nativeDocumentPlan() {
    return {{"parse", 900}, {"summary", 600}, {"chunk", 180}, {"embedding", 1800}, {"vector_index", 60}};
}

std::vector<ProcessingStepPlan> semanticIndexPlan(std::int64_t n) {
    return {{"summary", semanticIndexSummaryTimeout(n)},
            {"chunk", 120},
            {"embedding", semanticIndexEmbeddingTimeout(n)},
            {"vector_index", 60}};
}

std::vector<ProcessingStepPlan> semanticAuditPlan(bool includeParse, bool includeChunk) {
    std::vector<ProcessingStepPlan> plan;
    if (includeParse) plan.push_back({"parse", 900});
    if (includeChunk) plan.push_back({"chunk", 180});
    plan.push_back({"embedding", 1800});
    plan.push_back({"vector_index", 60});
    return plan;
}

std::vector<ProcessingStepPlan> manualSummaryPlan() { return {{"parse", 900}, {"summary", 600}}; }

std::int64_t processingRetryTime(std::int64_t now, std::int64_t attemptCount) {
    // Attempts 1, 2 and 3 wait 5, 20 and 45 seconds.
    return now + 5'000 * attemptCount * attemptCount;
}

std::string storedFailureMessage(std::string_view message) { return platform::prefixCharacters(message, 2'000); }

}  // namespace tessaril
