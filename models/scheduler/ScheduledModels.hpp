#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/scheduler/ModelScheduler.hpp"

// The scheduled model wrappers: every operation that loads or runs the summary language model or the
// embedding model goes through a lease of the one ModelScheduler. Checking whether a model is installed and
// downloading its files take no lease. Errors reach the caller unchanged.
namespace tessaril::models {

// User-perceived characters (extended grapheme clusters) of a UTF-8 text: the input size of scheduled work.
std::int64_t graphemeCount(std::string_view text);

// The stage reported while the language model is prepared.
enum class SummaryModelInstallStage { downloading, verifying, loading, finalizing };

// What the scheduled summary model needs of the language-model runner. Operations that may take long
// receive a stop token and throw platform::CancellationError when it fires.
class SummaryModelRunner {
public:
    using Progress = std::function<void(double)>;
    using Stage = std::function<void(SummaryModelInstallStage)>;
    virtual ~SummaryModelRunner() = default;
    virtual bool isInstalled() = 0;
    virtual void install(const Progress& progress, const Stage& stage, std::stop_token stop) = 0;
    virtual void download(const Progress& progress, const Stage& stage) = 0;
    // Tokens of the text prepared exactly as a generation prepares its prompt (loads the model if needed).
    virtual int tokenCount(const std::string& text, std::stop_token stop) = 0;
    virtual std::string generate(const std::string& prompt, int maxTokens, std::stop_token stop) = 0;
    // Drops the loaded model (the scheduler's unload action) and says whether one is loaded.
    virtual void unloadModel() = 0;
    virtual bool isModelLoaded() = 0;
};

// What the scheduled embedding model needs of the embedding runner.
class EmbeddingModelRunner {
public:
    using Progress = std::function<void(double)>;
    virtual ~EmbeddingModelRunner() = default;
    virtual bool isInstalled() = 0;
    virtual void install(const Progress& progress, std::stop_token stop) = 0;
    virtual void download(const Progress& progress) = 0;
    // Token ids of the text with the tokenizer's special tokens, nothing cut, no prefix (loads if needed).
    virtual int tokenCount(const std::string& text, std::stop_token stop) = 0;
    virtual std::vector<std::vector<float>> embedPassages(const std::vector<std::string>& texts,
                                                          std::stop_token stop) = 0;
    virtual std::vector<float> embedQuery(const std::string& text, std::stop_token stop) = 0;
    virtual void unloadModel() = 0;
    virtual bool isModelLoaded() = 0;
};

// The summary language model behind the scheduler. Copies share the runner and the scheduler.
class ScheduledSummaryModel {
public:
    ScheduledSummaryModel(std::shared_ptr<SummaryModelRunner> runner, std::shared_ptr<ModelScheduler> scheduler)
        : runner_(std::move(runner)), scheduler_(std::move(scheduler)) {}

    bool isInstalled();
    // Always a userInitiated lease, 1800 s, one attempt. The context supplies only the caller's cancellation.
    void install(const SummaryModelRunner::Progress& progress, const SummaryModelRunner::Stage& stage,
                 const ModelScheduler::Context& context = {});
    void download(const SummaryModelRunner::Progress& progress, const SummaryModelRunner::Stage& stage);
    // The context's priority, 30 s, one attempt, no "started"/"finished" lines.
    int tokenCount(const std::string& text, const ModelScheduler::Context& context = {});
    // The context's priority; 45 s at search priority, else 180 s; one retry after a timeout.
    std::string generate(const std::string& prompt, int maxTokens, const ModelScheduler::Context& context = {});

    const std::shared_ptr<SummaryModelRunner>& runner() const { return runner_; }
    const std::shared_ptr<ModelScheduler>& scheduler() const { return scheduler_; }

private:
    void registerModel();
    std::shared_ptr<SummaryModelRunner> runner_;
    std::shared_ptr<ModelScheduler> scheduler_;
};

// The embedding model behind the scheduler. Copies share the runner and the scheduler.
class ScheduledEmbeddingModel {
public:
    ScheduledEmbeddingModel(std::shared_ptr<EmbeddingModelRunner> runner, std::shared_ptr<ModelScheduler> scheduler)
        : runner_(std::move(runner)), scheduler_(std::move(scheduler)) {}

    bool isInstalled();
    void install(const EmbeddingModelRunner::Progress& progress, const ModelScheduler::Context& context = {});
    void download(const EmbeddingModelRunner::Progress& progress);
    int tokenCount(const std::string& text, const ModelScheduler::Context& context = {});
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>& texts,
                                                  const ModelScheduler::Context& context = {});
    std::vector<float> embedQuery(const std::string& text, const ModelScheduler::Context& context = {});

    const std::shared_ptr<EmbeddingModelRunner>& runner() const { return runner_; }
    const std::shared_ptr<ModelScheduler>& scheduler() const { return scheduler_; }

private:
    void registerModel();
    std::shared_ptr<EmbeddingModelRunner> runner_;
    std::shared_ptr<ModelScheduler> scheduler_;
};

}  // namespace tessaril::models
