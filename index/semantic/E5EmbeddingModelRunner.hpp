#pragma once

#include <cstdint>
#include <filesystem>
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
class BertEncoder;
class ComputePool;
}
namespace tessaril::tokenizer {
class Tokenizer;
}
namespace tessaril::models {
class DownloadCenter;
class ModelCatalog;
}

// The multilingual embedding model (E5-small, XLM-R encoder) on the app's own CPU runtime. Texts become
// 384-value vectors; passages are embedded as "passage: " + text and queries as "query: " + text. The
// scheduled embedding model wraps it so that every loading or running operation takes a scheduler lease.
namespace tessaril::semantic {

class E5EmbeddingModelRunner final : public models::EmbeddingModelRunner {
public:
    static constexpr const char* repositoryID = "mlx-community/multilingual-e5-small-mlx";
    static constexpr const char* pinnedRevision = "5030c7625865046d350eeea28f427d80353d0ac0";
    static constexpr int vectorLength = 384;
    static constexpr int tokenLimit = 512;
    static constexpr const char* passagePrefix = "passage: ";
    static constexpr const char* queryPrefix = "query: ";

    class ModelError : public TessarilLocalizedError {
    public:
        enum class Kind { invalidDimensions, notInstalled };
        static ModelError invalidDimensions(long long found) { return ModelError(Kind::invalidDimensions, found); }
        static ModelError notInstalled() { return ModelError(Kind::notInstalled, 0); }
        Kind kind() const { return kind_; }
        long long found() const { return found_; }
        std::string localizedDescription() const override;

    private:
        ModelError(Kind kind, long long found) : kind_(kind), found_(found) {}
        Kind kind_;
        long long found_;
    };

    // The loaded model: encoder and tokenizer. Pooling is fixed (see embed()).
    struct Container {
        std::shared_ptr<runtime::BertEncoder> encoder;
        std::shared_ptr<tokenizer::Tokenizer> tokenizer;
        std::mutex work;  // one batch at a time on one container
    };

    // `catalog` and `downloads` default to the shipped catalog and the shared download centre.
    explicit E5EmbeddingModelRunner(std::filesystem::path modelRootURL, const models::ModelCatalog* catalog = nullptr,
                                    models::DownloadCenter* downloads = nullptr, runtime::ComputePool* pool = nullptr);

    const std::filesystem::path& modelRootURL() const { return modelRootURL_; }

    bool isInstalled() override;
    void install(const Progress& progress, std::stop_token stop) override;
    void download(const Progress& progress) override;
    // Token ids of the text with the tokenizer's special tokens; no prefix, nothing cut.
    int tokenCount(const std::string& text, std::stop_token stop) override;
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>& texts, std::stop_token stop) override;
    std::vector<float> embedQuery(const std::string& text, std::stop_token stop) override;
    void unloadModel() override;
    bool isModelLoaded() override;

    // The ids of a batch padded on the right to one length (the longest sequence, at least 1) with the pad id,
    // row after row, and its attention mask: 1 where the id is not the pad id. Every position holding the pad
    // id is masked, the end token (which is the pad id) and such a token inside a text included.
    struct PaddedBatch {
        std::vector<std::int32_t> ids;
        std::vector<std::uint8_t> mask;
        std::int64_t rows = 0;
        std::int64_t length = 1;
    };
    static PaddedBatch padBatch(const std::vector<std::vector<std::int32_t>>& sequences, std::int32_t padID);

    // One padded forward pass over the texts as given. Each text is encoded with its special tokens and cut to
    // its first 512 ids; its vector is the mean of the encoder's last hidden states over the positions of the
    // attention mask (so a text's vector does not depend on the other texts of the batch), then
    // layer-normalised (no scale or shift) and scaled to unit length.
    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, std::stop_token stop = {});
    // What embed() does on a given container, without the check of the vector length: also for model
    // folders of the same family that are not the pinned one (tests and benchmarks on other weights).
    static std::vector<std::vector<float>> embedBatch(Container& container, const std::vector<std::string>& texts,
                                                      std::stop_token stop = {});
    // Encoder and tokenizer of a model folder; its files are not checked against the catalog.
    static std::shared_ptr<Container> loadContainer(const std::filesystem::path& folder, runtime::ComputePool* pool = nullptr);
    std::shared_ptr<Container> loadedContainer();
    // The first folder found anywhere below the model store (hidden entries and what lies below them are
    // skipped) that holds "config.json", a ".safetensors" file and "tokenizer.json" and whose install manifest
    // validates for the pinned model or can be adopted. The model is loaded only from it, once its files'
    // hashes are verified.
    std::optional<std::filesystem::path> installedModelDirectory() const;

private:
    const std::filesystem::path modelRootURL_;
    const models::ModelCatalog* catalog_;
    models::DownloadCenter* downloads_;
    runtime::ComputePool* pool_;
    models::PinnedModelSnapshot snapshot_;
    models::LoadedModelSlot<Container> loaded_;
};

}  // namespace tessaril::semantic
