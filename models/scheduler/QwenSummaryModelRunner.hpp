#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/localization/L10n.hpp"
#include "models/scheduler/LoadedModelSlot.hpp"
#include "models/scheduler/ScheduledModels.hpp"

namespace tessaril::runtime {
class Qwen3Model;
class ComputePool;
}
namespace tessaril::tokenizer {
class Tokenizer;
}

// The summary language model (Qwen3 1.7B, 4-bit) on the app's own CPU runtime: installed below its model
// root as a verified snapshot, loaded on first use, prompts prepared through the model's chat template.
namespace tessaril::models {

class DownloadCenter;
class ModelCatalog;

class QwenSummaryModelRunner final : public SummaryModelRunner {
public:
    static constexpr const char* repositoryID = "mlx-community/Qwen3-1.7B-4bit";
    static constexpr const char* pinnedRevision = "3b1b1768f8f8cf8351c712464f906e86c2b8269e";

    class ModelError : public TessarilLocalizedError {
    public:
        enum class Kind { notInstalled };
        static ModelError notInstalled() { return ModelError(); }
        Kind kind() const { return Kind::notInstalled; }
        std::string localizedDescription() const override;
    };

    struct Container {
        std::shared_ptr<const runtime::Qwen3Model> model;
        std::shared_ptr<tokenizer::Tokenizer> tokenizer;
    };

    // `catalog` and `downloads` default to the shipped catalog and the shared download centre.
    explicit QwenSummaryModelRunner(std::filesystem::path modelRoot, const ModelCatalog* catalog = nullptr,
                                    DownloadCenter* downloads = nullptr, runtime::ComputePool* pool = nullptr);

    bool isInstalled() override;
    void install(const Progress& progress, const Stage& stage, std::stop_token stop) override;
    void download(const Progress& progress, const Stage& stage) override;
    int tokenCount(const std::string& text, std::stop_token stop) override;
    std::string generate(const std::string& prompt, int maxTokens, std::stop_token stop) override;
    void unloadModel() override;
    bool isModelLoaded() override;

    std::shared_ptr<Container> loadedContainer();
    // The verified snapshot of the pinned revision below the model root (hub cache layout), else a folder
    // directly holding the model files with a valid manifest.
    std::optional<std::filesystem::path> installedModelDirectory() const;
    // The prompt as a generation sees it: the user message through the chat template, with the generation
    // prompt, encoded without further special tokens.
    std::vector<std::int32_t> preparedPrompt(const Container& container, const std::string& text) const;

private:
    const std::filesystem::path modelRoot_;
    const ModelCatalog* catalog_;
    DownloadCenter* downloads_;
    runtime::ComputePool* pool_;
    LoadedModelSlot<Container> loaded_;
    std::atomic<bool> isGenerating_{false};
};

}  // namespace tessaril::models
