#pragma once

// The model review of a rule plan: the local language model corrects speech-recognition slips and writes the
// plan it would make; the answer only ever confirms the rule parser's own plan of the (corrected) text, so the
// model never adds a condition. The refiner keeps no state between calls: one refiner serves any number of
// concurrent reviews. Model calls go through the scheduled language model at priority `search`.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "localization/L10n.hpp"
#include "index/query/QueryPlanBuilder.hpp"
#include "models/scheduler/ScheduledModels.hpp"

namespace tessaril {

class QueryPlanModelRefinerV1 {
public:
    struct Review {
        enum class Kind { ready, suggestion, needsConfirmation };
        Kind kind = Kind::needsConfirmation;
        std::string correctedText;       // ready, suggestion
        std::optional<QueryPlanV1> plan;  // ready
        bool operator==(const Review&) const = default;
    };

    // The model's answer could not be read.
    class ReviewError : public TessarilLocalizedError {
    public:
        enum class Kind { malformedOutput };
        ReviewError() = default;
        Kind kind() const { return Kind::malformedOutput; }
        std::string localizedDescription() const override;
    };

    explicit QueryPlanModelRefinerV1(std::shared_ptr<models::ScheduledSummaryModel> model) : model_(std::move(model)) {}

    // Whether the search page should ask for a review of its rule plan.
    static bool shouldReview(const QueryPlanV1& rulePlan, bool debounced, bool modelAllowed);

    // Nothing when the model has nothing to add. Throws ReviewError, or the model's and the scheduler's own
    // errors (a cancellation through `stop` included) unchanged.
    std::optional<Review> review(std::string_view text, QueryPlanV1::Source source,
                                 const QueryPlanBuilderV1::Context& context, std::stop_token stop = {}) const;

    // Whether `corrected` is a small correction of `submitted`: at most four changed characters on each side
    // of the common prefix and suffix, the same numbers and emoji in order, neither over 256 characters.
    static bool isAcceptableCorrection(std::string_view submitted, std::string_view corrected);

    // The full-review prompt (exposed for tests).
    static std::string reviewPrompt(std::string_view text, const std::vector<std::string>& tagNames,
                                    const std::vector<std::string>& alternatives, bool mainTranscriptConfirmed);
    static std::string correctionPrompt(std::string_view text);
    // The reply without its thinking spans ("<think>…</think>").
    static std::string withoutThinking(std::string_view reply);

private:
    struct CandidateFilters;
    struct CandidatePlan;
    struct Proposal;

    std::optional<Proposal> propose(std::string_view text, const std::vector<std::string>& tagNames,
                                    const std::vector<std::string>& alternatives, bool confirmed,
                                    std::stop_token stop) const;
    std::optional<std::string> correctTranscript(std::string_view text, std::stop_token stop) const;
    static std::optional<Review> correctionSuggestion(const QueryPlanV1& rulePlan, const QueryPlanV1& correctedPlan,
                                                      std::string_view submitted, std::string_view corrected);

    std::shared_ptr<models::ScheduledSummaryModel> model_;
};

}  // namespace tessaril
