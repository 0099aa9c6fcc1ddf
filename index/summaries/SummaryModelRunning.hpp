#pragma once

#include <memory>
#include <string>

#include "models/scheduler/ScheduledModels.hpp"

// The language model as the summary pipeline uses it. The app passes the scheduled summary model, so every
// count and generation runs under a lease of the model scheduler; tests pass a scripted model.
namespace tessaril::summaries {

class SummaryModelRunning {
public:
    // The priority of the calling work and its cancellation.
    using Context = models::ModelScheduler::Context;
    virtual ~SummaryModelRunning() = default;
    // Whether the summary model is installed (no lease).
    virtual bool isInstalled() = 0;
    // Tokens of the text as a prompt of the model (operation kind "token_count").
    virtual int tokenCount(const std::string& text, const Context& context) = 0;
    // One generation of at most `maxTokens` new tokens (operation kind "generate").
    virtual std::string generate(const std::string& prompt, int maxTokens, const Context& context) = 0;
};

// The scheduled summary model behind the pipeline's interface.
class ScheduledSummaryModelRunning final : public SummaryModelRunning {
public:
    explicit ScheduledSummaryModelRunning(std::shared_ptr<models::ScheduledSummaryModel> model)
        : model_(std::move(model)) {}
    bool isInstalled() override { return model_->isInstalled(); }
    int tokenCount(const std::string& text, const Context& context) override { return model_->tokenCount(text, context); }
    std::string generate(const std::string& prompt, int maxTokens, const Context& context) override {
        return model_->generate(prompt, maxTokens, context);
    }

private:
    std::shared_ptr<models::ScheduledSummaryModel> model_;
};

}  // namespace tessaril::summaries
