#pragma once

// The local vision-language model that writes short descriptions of images and videos: Qwen3-VL 2B
// Instruct, 4-bit, pinned to one revision, installed as a verified snapshot below the vision model root.
//
// Thread model: the runner is an actor built on one lock that guards its state (the loaded container and
// the download flags); the lock is never held while a model loads, a file is decoded or a description is
// generated, so availability() answers at once. Descriptions run only inside a vision lease of the model
// scheduler, which admits one model operation at a time; the runner does not serialise them itself.
//
// A load without an installed snapshot fetches it through the download centre first (the download flags
// tell the interface about that fetch), and the model is loaded only from a snapshot whose hashes check out.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "models/PinnedModelSnapshot.hpp"
#include "models/scheduler/LoadedModelSlot.hpp"
#include "localization/L10n.hpp"
#include "index/vision/VideoFrames.hpp"
#include "index/vision/VisionModelBackend.hpp"
#include "index/vision/VisualModelAvailability.hpp"

namespace tessaril::models {
class DownloadCenter;
class ModelCatalog;
}  // namespace tessaril::models

namespace tessaril::vision {

// What a runner is built on; every member has a default for the app.
struct QwenVisionModelRunnerOptions {
    using VideoSourceFactory = std::function<std::unique_ptr<VideoPictureSource>(const std::filesystem::path&)>;
    const models::ModelCatalog* catalog = nullptr;  // default: the shipped catalog
    models::DownloadCenter* downloads = nullptr;    // default: the shared download centre
    VisionModelLoader loader;                       // default: the app's vision-language runtime
    VideoSourceFactory videoSource;                 // default: the FFmpeg reader
};

class QwenVisionModelRunner {
public:
    static constexpr const char* modelID = "mlx-community/Qwen3-VL-2B-Instruct-4bit";
    static constexpr const char* pinnedRevision = "9c4f520";
    static constexpr int imageMaximumPixelSize = 1024;

    class VisionError : public TessarilLocalizedError {
    public:
        enum class Kind { noFrames, emptyOutput, invalidOutput };
        explicit VisionError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        // The message key, which is its own Simplified Chinese text.
        const char* key() const;
        std::string localizedDescription() const override;

    private:
        Kind kind_;
    };

    // The model files are not installed; the step waits for the model without spending an attempt.
    class ModelError : public TessarilLocalizedError {
    public:
        enum class Kind { notInstalled };
        static ModelError notInstalled() { return ModelError(); }
        Kind kind() const { return Kind::notInstalled; }
        std::string localizedDescription() const override;
    };

    using Progress = std::function<void(double)>;
    using VideoSourceFactory = QwenVisionModelRunnerOptions::VideoSourceFactory;
    using Options = QwenVisionModelRunnerOptions;

    // `root` is the vision model root, the folder "vision" of the vault's model store.
    explicit QwenVisionModelRunner(std::filesystem::path root, Options options = {});
    QwenVisionModelRunner(const QwenVisionModelRunner&) = delete;
    QwenVisionModelRunner& operator=(const QwenVisionModelRunner&) = delete;

    const std::filesystem::path& root() const { return root_; }

    VisualModelAvailability availability();

    // Fetches and verifies the pinned snapshot through the download centre without loading it; `progress`
    // receives fractions 0…1. Throws ModelSourceError (catalogUnavailable) when the catalog has no usable
    // entry, the file system's error when the root cannot be made, and the centre's errors unchanged.
    // Leaves the availability flags alone.
    void download(const Progress& progress = {});

    // One short sentence about the file in the language of `languageCode`. Throws the fetch's errors,
    // VisionError, platform::FileError (corrupt file) for an unreadable picture, the runtime's errors and
    // platform::CancellationError when `stop` fires.
    std::string describe(const std::filesystem::path& url, bool isVideo, const std::string& languageCode,
                         std::stop_token stop = {});

    // The loaded model, loading it from the installed snapshot when needed. Without one it sets
    // downloadInProgress (progress unknown, failure cleared), fetches the snapshot and loads it; the fraction
    // shown only grows, and a failure sets downloadFailed and is rethrown. ModelError::notInstalled only when
    // the fetched snapshot does not verify.
    std::shared_ptr<VisionModelContainer> loadedContainer();
    // The installed snapshot <root>/models--mlx-community--Qwen3-VL-2B-Instruct-4bit/snapshots/<revision…>
    // holding a "config.json" and a valid install manifest of the pinned model and revision (format 2, every
    // listed file present with its size); never repaired. The model is loaded only from it, once its files'
    // hashes are verified.
    std::optional<std::filesystem::path> installedModelDirectory() const;
    std::vector<VideoFrame> videoFrames(const std::filesystem::path& url, std::stop_token stop = {});

    // The scheduler's unload action and loaded check for the vision model.
    void unload();
    bool isLoaded();

private:
    void makeRoot() const;
    void fetchSnapshot(const Progress& progress);

    const std::filesystem::path root_;
    Options options_;
    models::PinnedModelSnapshot snapshot_;
    models::LoadedModelSlot<VisionModelContainer> loaded_;
    std::mutex mutex_;  // guards the download state
    bool downloadInProgress_ = false;
    std::optional<double> downloadProgress_;
    bool downloadFailed_ = false;
};

}  // namespace tessaril::vision
