/*
 * Puts the summary and embedding runners behind the shared scheduler. Each leased operation first
 * registers its model's unload and is-loaded callbacks, then submits a lambda that calls the
 * runner with the stop token the scheduler supplies. Installing and token counting use runAttempt
 * with an explicit priority, while generating and embedding use run with the caller's whole
 * context. Input sizes are counted in user-perceived characters. Installation checks and downloads
 * go straight to the runner.
 */
#include "models/scheduler/ScheduledModels.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <chrono>

namespace tessaril::models {
using namespace std::chrono_literals;
using Model = ModelScheduler::Model;
using Priority = ModelScheduler::Priority;

// An "e" followed by a combining acute accent is three bytes but counts as 1. If ICU cannot open
// the text or the iterator, the byte count is returned instead, which is at least as large as the
// true count.
std::int64_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return static_cast<std::int64_t>(text.size());
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        return static_cast<std::int64_t>(text.size());
    }
    // The iterator reads the caller's bytes in place through the UText, so `text` must stay valid
    // until both are closed.
    ubrk_setUText(breaks, utext, &status);
    std::int64_t count = 0;
    // Each boundary after the start ends one cluster: "ab" yields 1, then 2, then UBRK_DONE, so
    // the count is 2.
    for (int32_t boundary = ubrk_next(breaks); boundary != UBRK_DONE; boundary = ubrk_next(breaks)) ++count;
    ubrk_close(breaks);
    utext_close(utext);
    return count;
}

// ---------------------------------------------------------------------------------------------------------

void ScheduledSummaryModel::registerModel() {
    // The callbacks hold a weak reference, so registering does not keep the runner alive. Once the
    // runner is gone, unloading does nothing and the model is reported as not loaded.
    std::weak_ptr<SummaryModelRunner> weak = runner_;
    scheduler_->registerModel(
        Model::language,
        [weak] {
            if (auto runner = weak.lock()) runner->unloadModel();
        },
        [weak] {
            auto runner = weak.lock();
            return runner && runner->isModelLoaded();
        });
}

bool ScheduledSummaryModel::isInstalled() { return runner_->isInstalled(); }

void ScheduledSummaryModel::install(const SummaryModelRunner::Progress& progress,
                                    const SummaryModelRunner::Stage& stage, const ModelScheduler::Context& context) {
    registerModel();
    // The lambda owns copies of the runner and both callbacks, so it relies neither on this
    // wrapper nor on the caller's references. The same pattern is used for the other leased
    // operations.
    auto runner = runner_;
    // The size is 0 because an installation has no input text. Of the context only `stop` is
    // passed on; its priority is ignored.
    scheduler_->runAttempt<void>(
        Model::language, Priority::userInitiated, 1800s, ModelScheduler::standardGrace, "install", 0, true,
        [runner, progress, stage](std::stop_token stop) { runner->install(progress, stage, stop); }, context.stop);
}

// Asks for no lease, so the model is not registered here either.
void ScheduledSummaryModel::download(const SummaryModelRunner::Progress& progress,
                                     const SummaryModelRunner::Stage& stage) {
    runner_->download(progress, stage);
}

int ScheduledSummaryModel::tokenCount(const std::string& text, const ModelScheduler::Context& context) {
    registerModel();
    auto runner = runner_;
    // Counting may load the model, which is why it needs a lease although it generates nothing.
    return scheduler_->runAttempt<int>(
        Model::language, context.currentPriority, 30s, ModelScheduler::standardGrace, "token_count",
        graphemeCount(text), false, [runner, text](std::stop_token stop) { return runner->tokenCount(text, stop); },
        context.stop);
}

std::string ScheduledSummaryModel::generate(const std::string& prompt, int maxTokens,
                                            const ModelScheduler::Context& context) {
    registerModel();
    auto deadline = context.currentPriority == Priority::search ? 45s : 180s;
    auto runner = runner_;
    // The reported size covers the prompt only; maxTokens has no influence on it or on the
    // deadline.
    return scheduler_->run<std::string>(
        Model::language, deadline, "generate", graphemeCount(prompt),
        [runner, prompt, maxTokens](std::stop_token stop) { return runner->generate(prompt, maxTokens, stop); },
        context);
}

// ---------------------------------------------------------------------------------------------------------

void ScheduledEmbeddingModel::registerModel() {
    // Same scheme as for the summary model, but under Model::embedding, so each model has its own
    // unload and is-loaded callbacks.
    std::weak_ptr<EmbeddingModelRunner> weak = runner_;
    scheduler_->registerModel(
        Model::embedding,
        [weak] {
            if (auto runner = weak.lock()) runner->unloadModel();
        },
        [weak] {
            auto runner = weak.lock();
            return runner && runner->isModelLoaded();
        });
}

bool ScheduledEmbeddingModel::isInstalled() { return runner_->isInstalled(); }

void ScheduledEmbeddingModel::install(const EmbeddingModelRunner::Progress& progress,
                                      const ModelScheduler::Context& context) {
    registerModel();
    auto runner = runner_;
    // Matches the summary model's installation in priority and time limit; this runner reports
    // progress but no stages.
    scheduler_->runAttempt<void>(
        Model::embedding, Priority::userInitiated, 1800s, ModelScheduler::standardGrace, "install", 0, true,
        [runner, progress](std::stop_token stop) { runner->install(progress, stop); }, context.stop);
}

void ScheduledEmbeddingModel::download(const EmbeddingModelRunner::Progress& progress) { runner_->download(progress); }

int ScheduledEmbeddingModel::tokenCount(const std::string& text, const ModelScheduler::Context& context) {
    registerModel();
    auto runner = runner_;
    // Uses the caller's priority and a 30 s limit, as the summary model's count does.
    return scheduler_->runAttempt<int>(
        Model::embedding, context.currentPriority, 30s, ModelScheduler::standardGrace, "token_count",
        graphemeCount(text), false, [runner, text](std::stop_token stop) { return runner->tokenCount(text, stop); },
        context.stop);
}

std::vector<std::vector<float>> ScheduledEmbeddingModel::embedPassages(const std::vector<std::string>& texts,
                                                                       const ModelScheduler::Context& context) {
    registerModel();
    std::int64_t inputSize = 0;
    // The batch is scheduled as one piece of work, so its size is the sum: texts of 3 and 5
    // characters give 8, and an empty list gives 0. The 90 s below likewise cover the whole batch,
    // not each text.
    for (const auto& text : texts) inputSize += graphemeCount(text);
    auto runner = runner_;
    return scheduler_->run<std::vector<std::vector<float>>>(
        Model::embedding, 90s, "embed_passages", inputSize,
        [runner, texts](std::stop_token stop) { return runner->embedPassages(texts, stop); }, context);
}

std::vector<float> ScheduledEmbeddingModel::embedQuery(const std::string& text, const ModelScheduler::Context& context) {
    registerModel();
    auto runner = runner_;
    // A query gets 45 s at any priority, unlike generate(), whose limit depends on it, and half of
    // what a batch of passages gets.
    return scheduler_->run<std::vector<float>>(
        Model::embedding, 45s, "embed_query", graphemeCount(text),
        [runner, text](std::stop_token stop) { return runner->embedQuery(text, stop); }, context);
}

}  // namespace tessaril::models
