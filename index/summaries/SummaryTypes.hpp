#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "localization/L10n.hpp"
#include "models/scheduler/ScheduledModels.hpp"

// The values a summary run is sized and described by: the token budgets chosen for this machine, the prompt
// language, the published progress of long summaries, the install stage texts and the summary errors.
namespace tessaril::summaries {

// The token budgets of one summary run.
struct SummaryRuntimeProfile {
    std::int64_t effectiveContextLimit = 0;
    std::int64_t directInputLimit = 0;
    std::int64_t chunkInputLimit = 0;
    std::int64_t maximumOutputTokens = 0;
    bool operator==(const SummaryRuntimeProfile&) const = default;

    static SummaryRuntimeProfile small() { return {8192, 6400, 5000, 512}; }
    static SummaryRuntimeProfile medium() { return {16384, 13500, 10500, 700}; }
    static SummaryRuntimeProfile large() { return {24576, 21000, 16000, 900}; }

    // What the choice is made from.
    struct HostFacts {
        std::uint64_t physicalMemoryBytes = 0;
        std::uint64_t availableMemoryBytes = 0;
    };
    // By memory alone: under 9 GiB physical or 4 GiB available, small; from 17 GiB physical with 8 GiB
    // available, large; else medium.
    static SummaryRuntimeProfile choose(const HostFacts& facts);
    // The profile for this machine now, from its physical and its available memory; chosen again for every
    // summary, so the budgets follow the memory free at that moment.
    static SummaryRuntimeProfile current();
};

// The memory the system could hand out now (MemAvailable, capped by the cgroup's room).
std::uint64_t availableMemoryBytes();
std::uint64_t physicalMemoryBytes();

enum class SummaryPromptLanguage : std::uint8_t { simplifiedChinese = 0, traditionalChinese = 1, english = 2 };
// "zh-Hant…" traditional Chinese, any other "zh…" simplified Chinese, everything else English.
SummaryPromptLanguage summaryPromptLanguage(std::string_view languageCode);
// A raw byte; any unknown value reads as English.
SummaryPromptLanguage summaryPromptLanguageFromRaw(std::uint8_t raw);

// The published progress of a long summary.
struct PDFSummaryProgress {
    enum class Stage { extracting, synthesizing, repairing };
    Stage stage = Stage::extracting;
    int group = 0;
    int total = 0;
    static PDFSummaryProgress extracting(int group, int total) { return {Stage::extracting, group, total}; }
    static PDFSummaryProgress synthesizing() { return {Stage::synthesizing, 0, 0}; }
    static PDFSummaryProgress repairing() { return {Stage::repairing, 0, 0}; }
    bool operator==(const PDFSummaryProgress&) const = default;
    // The status text in the current interface language.
    std::string title() const;
};

using models::SummaryModelInstallStage;
std::optional<SummaryModelInstallStage> summaryModelInstallStageFromRaw(int raw);
int rawValue(SummaryModelInstallStage stage);
std::string title(SummaryModelInstallStage stage);

// The summary pipeline's own failures.
class SummaryPipelineError : public TessarilLocalizedError {
public:
    enum class Case { emptyModelResponse, modelNotInstalled, summaryJobMissing };
    explicit SummaryPipelineError(Case value) : case_(value) {}
    Case value() const { return case_; }
    std::string localizedDescription() const override;
    bool operator==(const SummaryPipelineError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// Failures of the PDF and Pages evidence summaries.
class PDFValidationError : public TessarilLocalizedError {
public:
    enum class Case {
        invalidJSON,
        insufficientCoverage,
        invalidFormat,
        invalidEvidence,
        unsupportedFact,
        invalidSource,
        sourceChanged,
        sourceTooLong,
        insufficientTopicCoverage
    };
    static PDFValidationError invalidJSON(std::string message) {
        PDFValidationError error(Case::invalidJSON);
        error.message_ = std::move(message);
        return error;
    }
    static PDFValidationError insufficientCoverage(int covered, int required) {
        PDFValidationError error(Case::insufficientCoverage);
        error.first_ = covered;
        error.second_ = required;
        return error;
    }
    static PDFValidationError invalidFormat(int summaryCharacters, int sourceCharacters) {
        PDFValidationError error(Case::invalidFormat);
        error.first_ = summaryCharacters;
        error.second_ = sourceCharacters;
        return error;
    }
    explicit PDFValidationError(Case value) : case_(value) {}
    Case value() const { return case_; }
    const std::string& message() const { return message_; }
    int first() const { return first_; }
    int second() const { return second_; }
    std::string localizedDescription() const override;
    bool operator==(const PDFValidationError& other) const {
        return case_ == other.case_ && message_ == other.message_ && first_ == other.first_ && second_ == other.second_;
    }

private:
    Case case_;
    std::string message_;
    int first_ = 0;
    int second_ = 0;
};

}  // namespace tessaril::summaries
