#include "index/vision/QwenVisionModelRunner.hpp"

#include <algorithm>
#include <system_error>

#include "index/vision/VisualDescriptionText.hpp"
#include "index/vision/VisualImages.hpp"
#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/Errors.hpp"

namespace tessaril::vision {
namespace fs = std::filesystem;

namespace {
constexpr int shortestDescription = 5;  // a description must be longer than this
}  // namespace

const char* QwenVisionModelRunner::VisionError::key() const {
    switch (kind_) {
        case Kind::noFrames: return "视频没有可解码的画面。";
        case Kind::emptyOutput: return "视觉模型没有返回可用描述。";
        case Kind::invalidOutput: return "视觉模型返回的描述不可用。";
    }
    return "视觉模型返回的描述不可用。";
}

std::string QwenVisionModelRunner::VisionError::localizedDescription() const {
    return L10n::localizedString(key(), L10n::currentLanguageCode());
}

std::string QwenVisionModelRunner::ModelError::localizedDescription() const {
    return L10n::localizedString("Qwen3-VL 2B 视觉模型尚未安装。", L10n::currentLanguageCode());
}

QwenVisionModelRunner::QwenVisionModelRunner(fs::path root, Options options)
    : root_(std::move(root)), options_(std::move(options)) {
    if (!options_.loader) options_.loader = runtimeVisionModelLoader();
    if (!options_.videoSource) options_.videoSource = [](const fs::path& url) { return openVideoPictureSource(url); };
}

VisualModelAvailability QwenVisionModelRunner::availability() {
    {
        std::lock_guard guard(mutex_);
        if (container_) return {VisualModelAvailability::Kind::installed, std::nullopt};
    }
    // The folder walk runs without the lock.
    const bool installed = installedModelDirectory().has_value();
    std::lock_guard guard(mutex_);
    if (installed || container_) return {VisualModelAvailability::Kind::installed, std::nullopt};
    if (downloadInProgress_) return {VisualModelAvailability::Kind::downloading, downloadProgress_};
    if (downloadFailed_) return {VisualModelAvailability::Kind::unavailable, std::nullopt};
    return {VisualModelAvailability::Kind::waitingForDownload, std::nullopt};
}

std::optional<fs::path> QwenVisionModelRunner::installedModelDirectory() const {
    std::error_code error;
    fs::recursive_directory_iterator walk(root_, fs::directory_options::none, error);
    if (error) return std::nullopt;
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
        if (error) return std::nullopt;
        const fs::path& path = walk->path();
        const std::string name = path.filename().string();
        if (name.starts_with(".")) {
            // Hidden files and folders (staging areas, manifests) are never visited.
            if (walk->is_directory(error)) walk.disable_recursion_pending();
            continue;
        }
        if (name != "config.json" || !walk->is_regular_file(error)) continue;
        const fs::path candidate = path.parent_path();
        // The light validation also renames a valid manifest kept under the legacy name; it checks the format
        // version, the pinned identifier and revision, the verification source and every listed file's
        // presence, kind and size inside the folder. Nothing is repaired here.
        if (models::LocalModelManifest::validate(candidate, modelID, pinnedRevision)) return candidate;
    }
    return std::nullopt;
}

void QwenVisionModelRunner::download(const Progress& progress) {
    std::error_code error;
    fs::create_directories(root_, error);
    if (error) throw fs::filesystem_error("cannot create the vision model folder", root_, error);
    {
        std::lock_guard guard(mutex_);
        downloadInProgress_ = true;
        downloadProgress_.reset();
        downloadFailed_ = false;
    }
    try {
        const models::ModelCatalog& catalog = options_.catalog ? *options_.catalog : models::ModelCatalog::shipped();
        catalog.lookup(modelID, std::string(pinnedRevision));  // throws catalogUnavailable
        models::DownloadCenter& center = options_.downloads ? *options_.downloads : models::DownloadCenter::shared();
        auto transfer = center.standardTransferOperation(modelID);
        center.ensureInstalled(modelID, [this, transfer, progress](const models::DownloadCenter::ProgressHandler& handler,
                                                                    std::stop_token stop) {
            return transfer(
                [&](std::int64_t received, std::int64_t total) {
                    handler(received, total);
                    if (total < 1) return;  // the fraction is not known yet
                    const double fraction = std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
                    {
                        // The shown progress never goes back.
                        std::lock_guard guard(mutex_);
                        if (downloadInProgress_) downloadProgress_ = std::max(downloadProgress_.value_or(0.0), fraction);
                    }
                    if (progress) progress(fraction);
                },
                stop);
        });
    } catch (...) {
        std::lock_guard guard(mutex_);
        downloadInProgress_ = false;
        downloadFailed_ = true;
        throw;
    }
    std::lock_guard guard(mutex_);
    downloadInProgress_ = false;
}

std::shared_ptr<VisionModelContainer> QwenVisionModelRunner::loadedContainer() {
    {
        std::lock_guard guard(mutex_);
        if (container_) return container_;
    }
    const auto folder = installedModelDirectory();
    if (!folder) throw ModelError::notInstalled();
    auto container = options_.loader(*folder);
    std::lock_guard guard(mutex_);
    container_ = container;
    return container;
}

void QwenVisionModelRunner::unload() {
    std::lock_guard guard(mutex_);
    container_.reset();
}

bool QwenVisionModelRunner::isLoaded() {
    std::lock_guard guard(mutex_);
    return container_ != nullptr;
}

std::vector<VideoFrame> QwenVisionModelRunner::videoFrames(const fs::path& url, std::stop_token stop) {
    auto source = options_.videoSource(url);
    return sampleVideoFrames(*source, stop);
}

std::string QwenVisionModelRunner::describe(const fs::path& url, bool isVideo, const std::string& languageCode,
                                            std::stop_token stop) {
    auto container = loadedContainer();
    platform::throwIfCancelled(stop);

    const std::string language = promptLanguage(languageCode);
    VisionChatInput input;
    input.prompt = L10n::localizedString("visual.descriptionPrompt", language);
    if (isVideo) {
        input.video = videoFrames(url, stop);
        if (input.video.empty()) throw VisionError(VisionError::Kind::noFrames);
        input.prompt += " " + L10n::localizedString("visual.videoPrompt", language);
    } else {
        input.image = readImageThumbnail(url, imageMaximumPixelSize);
    }
    platform::throwIfCancelled(stop);

    const std::string raw = container->generate(input, VisionGenerationSettings{}, stop);
    platform::throwIfCancelled(stop);

    const std::string description =
        cleanVisualDescription(raw, descriptionLengthLimit(isVideo, languageCode), languageCode);
    if (description.empty()) throw VisionError(VisionError::Kind::emptyOutput);
    if (characterCount(description) <= shortestDescription) throw VisionError(VisionError::Kind::invalidOutput);
    return description;
}

}  // namespace tessaril::vision
