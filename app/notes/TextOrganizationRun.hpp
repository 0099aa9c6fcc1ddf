#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "localization/L10n.hpp"

namespace tessaril::models {
class ScheduledSummaryModel;
}

// One tidying run of a selection, as the tidying dialog shows it: up to three strengths for a selection of at
// most 1200 characters, chunk by chunk at the light strength for a longer one. Every model output is merged
// into the selection's own words and refused when the words changed. The run is straight-line code over
// blocking model calls: it runs on a worker thread and reports each new state through `publish`. Qt-free.
namespace tessaril::organization {

// The errors of tidying (codes 1 not ready, 2 not installed, 3 context exceeded, 4 words changed, 5 reading
// aloud). The description is looked up when the error is made.
class TextOrganizationError final : public TessarilLocalizedError {
public:
    TextOrganizationError(int code, std::string description) : code_(code), description_(std::move(description)) {}
    static TextOrganizationError make(int code);
    int code() const { return code_; }
    std::string localizedDescription() const override { return description_; }

private:
    int code_;
    std::string description_;
};

// The two model calls a run makes. Both block; both throw platform::CancellationError once `stop` fires
// (the scheduled model checks it while it waits and generates).
class TidyingModel {
public:
    virtual ~TidyingModel() = default;
    virtual std::string requestParagraphBreaks(const std::vector<std::string>& sentences, std::stop_token stop) = 0;
    virtual std::string organizeMarkdownText(const std::string& text, const std::string& variant, std::stop_token stop) = 0;
};

// The shell's model calls over the scheduled language model, at user-initiated priority. The paragraph
// question asks for 96 tokens; tidying fits the prompt and its output budget into the 8192-token context.
// Whether reading aloud is active is asked at each tidying request: reading may start while a run goes through
// its strengths. The answer may wait for another thread; it throws platform::CancellationError once `stop` fires.
class ScheduledTidyingModel final : public TidyingModel {
public:
    using ReadingAloud = std::function<bool(std::stop_token stop)>;
    ScheduledTidyingModel(std::shared_ptr<models::ScheduledSummaryModel> model, ReadingAloud readingAloud)
        : model_(std::move(model)), readingAloud_(std::move(readingAloud)) {}
    std::string requestParagraphBreaks(const std::vector<std::string>& sentences, std::stop_token stop) override;
    std::string organizeMarkdownText(const std::string& text, const std::string& variant, std::stop_token stop) override;

private:
    std::shared_ptr<models::ScheduledSummaryModel> model_;
    ReadingAloud readingAloud_;
};

// The selection to tidy: its plain text, whether each of its content characters sits in a link or inline
// code (their punctuation stays) or in a block other than a paragraph (never indented), and whether it begins
// a paragraph of the note.
struct TidyingSelection {
    std::string text;
    std::vector<bool> protectedContent;
    std::vector<bool> nonParagraphContent;
    bool startsParagraph = false;
};

struct TidyingCandidate {
    std::string id;    // "light", "medium" or "deep"
    std::string name;  // localised
    std::string text;
    bool operator==(const TidyingCandidate&) const = default;
};

struct TidyingRunState {
    std::vector<TidyingCandidate> candidates;
    std::string selectedID = "light";
    bool working = true;
    std::optional<std::string> errorMessage;
    std::optional<std::string> progressName;
    std::optional<std::string> partialText;
    int processedCharacters = 0;
    int totalCharacters = 0;
    int completedBatches = 0;
    int totalBatches = 0;

    double progressFraction() const { return totalCharacters < 1 ? 0.0 : double(processedCharacters) / totalCharacters; }
    std::string statusText() const;
};

// The localised name and description of a strength key.
std::string variantName(const std::string& key);
std::string variantDescription(const std::string& key);

// Runs the tidying of `selection`, publishing the state after each change. Returns when the run has ended
// (its final state published with `working` false) or, once `stop` fired, at its next check without
// publishing anything more.
void runTidying(const TidyingSelection& selection, TidyingModel& model, std::stop_token stop,
                const std::function<void(const TidyingRunState&)>& publish);

}  // namespace tessaril::organization
