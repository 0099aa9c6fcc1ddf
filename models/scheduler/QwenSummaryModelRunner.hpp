#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "models/PinnedModelSnapshot.hpp"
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

// Whether a model folder's "config.json" describes a Qwen3 model: "model_type" "qwen3" (any case) or an
// "architectures" list of strings with one containing "Qwen3" (any case). Unreadable files give false.
bool isQwen3ModelConfiguration(const std::filesystem::path& configFile);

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
        // The texts of the tokenizer's added tokens (special or not), which user text must never produce.
        std::vector<std::string> addedTokenTexts;
    };

    // `catalog` and `downloads` default to the shipped catalog and the shared download centre.
    // `legacyModelRoot` is searched after `modelRoot` (earlier versions installed the model there).
    explicit QwenSummaryModelRunner(std::filesystem::path modelRoot, const ModelCatalog* catalog = nullptr,
                                    DownloadCenter* downloads = nullptr, runtime::ComputePool* pool = nullptr,
                                    std::optional<std::filesystem::path> legacyModelRoot = std::nullopt);

    bool isInstalled() override;
    void install(const Progress& progress, const Stage& stage, std::stop_token stop) override;
    void download(const Progress& progress, const Stage& stage) override;
    int tokenCount(const std::string& text, std::stop_token stop) override;
    std::string generate(const std::string& prompt, int maxTokens, std::stop_token stop) override;
    void unloadModel() override;
    bool isModelLoaded() override;

    std::shared_ptr<Container> loadedContainer();
    // The installed snapshot <root>/models--mlx-community--Qwen3-1.7B-4bit/snapshots/<revision…> under the
    // model root, then the legacy root, that holds a Qwen3 "config.json", ".safetensors" weights,
    // "tokenizer.json" and "tokenizer_config.json", and whose manifest validates (or is of the earlier
    // form and is upgraded after its files matched the trusted catalog). The model is loaded only from it, once its files' hashes are
    // verified against the manifest.
    std::optional<std::filesystem::path> installedModelDirectory() const;
    // What a caller of generate() meets at its turn: `waiting` each time it finds another generation holding the
    // runner (before it sleeps and looks again), `taken` once it holds the runner, before the model is loaded or
    // run. Called on the caller's thread; set before the first generation starts.
    enum class GenerationTurn { waiting, taken };
    std::function<void(GenerationTurn)> turnObserver;  // test seam: empty in the app

    // The prompt as a generation sees it: the user message through the chat template, with the generation
    // prompt. The template's own markers are encoded as the special tokens they are; the user text is
    // encoded as plain text, so a document that contains "<|im_start|>" or "<think>" cannot forge a turn.
    std::vector<std::int32_t> preparedPrompt(const Container& container, const std::string& text) const;
    // The text's token ids with no added token matched inside it.
    static std::vector<std::int32_t> encodePlainText(const Container& container, const std::string& text);

private:
    const std::filesystem::path modelRoot_;
    const std::optional<std::filesystem::path> legacyModelRoot_;
    const ModelCatalog* catalog_;
    DownloadCenter* downloads_;
    runtime::ComputePool* pool_;
    PinnedModelSnapshot snapshot_;
    LoadedModelSlot<Container> loaded_;
    std::atomic<bool> isGenerating_{false};
};

}  // namespace tessaril::models
