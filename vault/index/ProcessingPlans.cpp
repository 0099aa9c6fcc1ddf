#include "vault/index/ProcessingPlans.hpp"

namespace tessaril {

int semanticIndexSummaryTimeout(std::int64_t n) {
    if (n < 20'000) return 60;
    if (n < 100'000) return 180;
    return 600;
}

int semanticIndexEmbeddingTimeout(std::int64_t n) {
    if (n < 45'000) return 180;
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
    return now + 5'000 * attemptCount * attemptCount;
}

std::string prefixOfCharacters(std::string_view text, std::size_t maximumCharacters) {
    std::size_t index = 0;
    std::size_t count = 0;
    while (index < text.size() && count < maximumCharacters) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 1;
        if (lead >= 0xF0 && lead <= 0xF4) length = 4;
        else if (lead >= 0xE0) length = lead >= 0xF0 ? 1 : 3;
        else if (lead >= 0xC2) length = 2;
        if (length > 1) {
            bool valid = index + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k)
                valid = (static_cast<unsigned char>(text[index + k]) & 0xC0) == 0x80;
            if (!valid) length = 1;
        }
        index += length;
        ++count;
    }
    return std::string(text.substr(0, index));
}

std::string storedFailureMessage(std::string_view message) { return prefixOfCharacters(message, 2'000); }

}  // namespace tessaril
