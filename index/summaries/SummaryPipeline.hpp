#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/summaries/PDFEvidence.hpp"
#include "index/summaries/SummaryModelRunning.hpp"
#include "index/summaries/SummaryTypes.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class VaultStore;
}

// Writes the automatic summary of one item version in one language with the local language model: finds
// the item's summary job in the store, starts it, reuses an identical summary where the document kind
// allows it or generates one with the strategy of the document's kind (Markdown and text, PDF and Pages,
// Word, Numbers), and stores the result or the failure.
//
// Thread affinity: the processing queue calls runSummaryStep from its step thread; several calls may run at
// once (each waits for the model scheduler). The progress maps are guarded by one mutex and may be read
// from any thread. The store and the model must outlive the pipeline.
namespace tessaril::summaries {

class SummaryPipeline {
public:
    using PipelineError = SummaryPipelineError;
    using PDFValidationError = summaries::PDFValidationError;
    using Context = SummaryModelRunning::Context;
    using ProfileProvider = std::function<SummaryRuntimeProfile()>;
    // Item id -> (content version, progress).
    using ProgressMap = std::map<std::string, std::pair<std::int64_t, PDFSummaryProgress>>;

    SummaryPipeline(std::shared_ptr<VaultStore> store, std::shared_ptr<SummaryModelRunning> model,
                    ProfileProvider profileProvider = &SummaryRuntimeProfile::current);

    // The processing queue's "summary" step. `context` carries the job's model priority and the step's
    // cancellation. Throws PipelineError (modelNotInstalled, summaryJobMissing), store errors, and what
    // runSummaryJob passes on.
    void runSummaryStep(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                        const Context& context = {});
    // Runs one summary job to its end state. Scheduler `unresponsive` passes unchanged, `deferred` and
    // `preempted` as `preempted` (the job is left alone); every other failure marks the job failed first.
    void runSummaryJob(const SummaryJobPayload& payload, const Context& context = {});
    // Chooses and runs the strategy by the parsed document's parser kind.
    SummaryGenerationResult summarize(const SummaryJobPayload& payload, const Context& context = {});

    // The strategies.
    SummaryGenerationResult summarizeMarkdown(const SummaryJobPayload& payload, const Context& context);
    SummaryGenerationResult summarizeWordDocument(const SummaryJobPayload& payload, const ParsedDocument& document,
                                                  const Context& context);
    SummaryGenerationResult summarizeNumbersWorkbook(const SummaryJobPayload& payload, const ParsedDocument& document,
                                                     const Context& context);
    SummaryGenerationResult summarizePDF(const SummaryJobPayload& payload, const Context& context);
    std::vector<std::vector<int>> packPDFPageGroups(const PDFPageMap& pages, std::int64_t limit,
                                                    SummaryPromptLanguage language, const Context& context);

    // Shared by the strategies: sections of a text whose section prompts fit `limit` tokens, the pieces of
    // one oversized paragraph, and the merge of section summaries (merged text, input tokens).
    std::vector<std::string> splitIntoSections(const std::string& text, SummaryPromptLanguage language,
                                               std::int64_t limit, const Context& context);
    std::vector<std::string> splitOversizedSection(const std::string& text, SummaryPromptLanguage language,
                                                   std::int64_t limit, const Context& context);
    std::pair<std::string, std::int64_t> mergeSectionSummaries(const std::vector<std::string>& summaries,
                                                               SummaryPromptLanguage language, std::int64_t limit,
                                                               std::int64_t maxOutputTokens, const Context& context);

    // The progress the shell shows for an item at its current content version: the PDF entry first, then
    // the Word entry; none when neither belongs to that version.
    std::optional<PDFSummaryProgress> progress(const std::string& itemID, std::int64_t currentContentVersion) const;
    ProgressMap pdfProgressByItem() const;
    ProgressMap wordProgressByItem() const;

private:
    using Clock = std::chrono::steady_clock;
    static std::int64_t elapsedMilliseconds(Clock::time_point start);
    int count(const std::string& text, const Context& context);
    std::string generate(const std::string& prompt, std::int64_t maxTokens, const Context& context);
    void setProgress(ProgressMap& map, const std::string& itemID, std::int64_t version, PDFSummaryProgress value);
    void clearProgress(ProgressMap& map, const std::string& itemID);
    std::filesystem::path itemFile(const std::string& itemID);

    std::shared_ptr<VaultStore> store_;
    std::shared_ptr<SummaryModelRunning> model_;
    ProfileProvider profileProvider_;
    mutable std::mutex progressMutex_;
    ProgressMap pdfProgress_;
    ProgressMap wordProgress_;
};

// The Word and Numbers number and date check: every year-month date and number of the summary occurs in
// the source.
bool summaryNumbersAreSupported(std::string_view summary, std::string_view source);
std::set<std::string> summaryYearMonthKeys(std::string_view text);
std::set<std::string> summaryNumberTokens(std::string_view text);

}  // namespace tessaril::summaries
