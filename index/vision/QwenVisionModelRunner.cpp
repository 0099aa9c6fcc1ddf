/*
 * Describes an image or video in words with a local vision model, fetching the model first when it
 * is not installed. describe() obtains a loaded container, builds the prompt with its picture or
 * frames, generates, then cleans and checks the answer. The container comes from a verified
 * snapshot on disk; a missing one is downloaded first, with flags under mutex_ recording progress
 * and failure. availability() combines those flags with what is loaded and what is on disk.
 */
#include "index/vision/QwenVisionModelRunner.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "index/vision/VisualDescriptionText.hpp"
#include "index/vision/VisualImages.hpp"
#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/PinnedSnapshotDownload.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/Errors.hpp"

namespace tessaril::vision {
namespace fs = std::filesystem;

namespace {
constexpr int shortestDescription = 5;  // a description must be longer than this
}  // namespace

// These are lookup keys, not finished texts; localizedDescription() translates them into the
// interface language.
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

namespace {
// Model and revision here must be the same pair that fetchSnapshot() asks for, or a finished
// download would not be recognized as installed.
models::PinnedModelSnapshot::Options snapshotOptions(const fs::path& root) {
    models::PinnedModelSnapshot::Options options;
    options.roots = {root};
    options.modelID = QwenVisionModelRunner::modelID;
    options.revision = QwenVisionModelRunner::pinnedRevision;
    options.adoptsMatchingFolders = false;
    // Any folder of the vision store with a configuration and a manifest of the pinned model whose files are
    // present at their sizes; a manifest is never repaired here.
    options.locate = [](const fs::path& store) {
        return models::PinnedModelSnapshot::firstConfiguredFolder(store, [](const fs::path& folder) {
            return models::LocalModelManifest::validate(folder, QwenVisionModelRunner::modelID,
                                                        QwenVisionModelRunner::pinnedRevision);
        });
    };
    return options;
}
}  // namespace

// snapshot_ is built from root_, not from the parameter, which has been moved from by then. This
// relies on root_ being declared before snapshot_ in the class.
QwenVisionModelRunner::QwenVisionModelRunner(fs::path root, Options options)
    : root_(std::move(root)), options_(std::move(options)), snapshot_(snapshotOptions(root_)) {
    // Empty options are filled in once here, so later code can call both functions without testing
    // them.
    if (!options_.loader) options_.loader = runtimeVisionModelLoader();
    if (!options_.videoSource) options_.videoSource = [](const fs::path& url) { return openVideoPictureSource(url); };
}

// What is usable now wins over the download flags, so a failure from an earlier attempt is no
// longer shown once the model is installed.
VisualModelAvailability QwenVisionModelRunner::availability() {
    if (loaded_.isLoaded()) return {VisualModelAvailability::Kind::installed, std::nullopt};
    // The folder check runs without the lock.
    const bool installed = installedModelDirectory().has_value();
    // Asks again because a load on another thread may have finished while the folders were being
    // checked.
    if (installed || loaded_.isLoaded()) return {VisualModelAvailability::Kind::installed, std::nullopt};
    std::lock_guard guard(mutex_);
    // The progress is nullopt until the first report arrives.
    if (downloadInProgress_) return {VisualModelAvailability::Kind::downloading, downloadProgress_};
    // Stays set until the next loadedContainer() call that has to fetch clears it.
    if (downloadFailed_) return {VisualModelAvailability::Kind::unavailable, std::nullopt};
    return {VisualModelAvailability::Kind::waitingForDownload, std::nullopt};
}

std::optional<fs::path> QwenVisionModelRunner::installedModelDirectory() const { return snapshot_.installed(); }

void QwenVisionModelRunner::makeRoot() const {
    std::error_code error;
    // The folder call reports through an error code; it becomes an exception here so that a
    // download stops before it starts.
    platform::makePrivateFolder(root_, {}, error);
    if (error) throw fs::filesystem_error("cannot create the vision model folder", root_, error);
}

void QwenVisionModelRunner::fetchSnapshot(const Progress& progress) {
    models::downloadPinnedSnapshot(modelID, std::string(pinnedRevision), progress, options_.catalog,
                                   options_.downloads);
}

// Fetches only: nothing is loaded, and errors go to the caller without setting downloadFailed_.
void QwenVisionModelRunner::download(const Progress& progress) {
    // The shell's model action: the availability flags belong to loads that have to fetch.
    makeRoot();
    fetchSnapshot(progress);
}

std::shared_ptr<VisionModelContainer> QwenVisionModelRunner::loadedContainer() {
    const auto load = [&](const fs::path& folder) { return options_.loader(folder); };
    const auto notInstalled = [] { return ModelError::notInstalled(); };
    // With the model loaded or on disk the flags are left alone, so an error on this path reaches
    // the caller without being recorded as a failed download.
    if (loaded_.isLoaded() || installedModelDirectory()) return loaded_.getVerified(snapshot_, load, notInstalled);

    // No snapshot yet: fetch it through the download centre, then load it once its hashes check out.
    makeRoot();
    {
        // Held for these three assignments only. The progress callback takes the same mutex, and
        // availability() would otherwise wait for the whole download.
        std::lock_guard guard(mutex_);
        downloadInProgress_ = true;
        downloadProgress_.reset();
        downloadFailed_ = false;
    }
    std::shared_ptr<VisionModelContainer> container;
    try {
        fetchSnapshot([this](double fraction) {
            // The shown progress never goes back.
            std::lock_guard guard(mutex_);
            // Reports of 0.4 and then 0.3 leave 0.4. One that arrives after the flag was cleared
            // changes nothing.
            if (downloadInProgress_) downloadProgress_ = std::max(downloadProgress_.value_or(0.0), fraction);
        });
        // The downloading flag is still set during this step, so availability() does not fall back
        // to waiting for a download between the fetch and the finished load.
        container = loaded_.getVerified(snapshot_, load, notInstalled);
    } catch (...) {
        // Covers failures of the fetch as well as of the verified load after it. The exception
        // goes on to the caller, and a later call may try again.
        std::lock_guard guard(mutex_);
        downloadFailed_ = true;
        downloadInProgress_ = false;
        throw;
    }
    std::lock_guard guard(mutex_);
    downloadInProgress_ = false;
    return container;
}

// A describe() in progress holds its own shared_ptr, so its container lives until that call ends.
void QwenVisionModelRunner::unload() { loaded_.reset(); }

bool QwenVisionModelRunner::isLoaded() { return loaded_.isLoaded(); }

// Opens a new source for each call; it is closed with this scope, after sampling.
std::vector<VideoFrame> QwenVisionModelRunner::videoFrames(const fs::path& url, std::stop_token stop) {
    auto source = options_.videoSource(url);
    return sampleVideoFrames(*source, stop);
}

// The steps run from slow loading to slow generation, with a cancellation check after each, so a
// stopped request does not begin the next one. Errors from loading, decoding and generation pass
// through unchanged.
std::string QwenVisionModelRunner::describe(const fs::path& url, bool isVideo, const std::string& languageCode,
                                            std::stop_token stop) {
    auto container = loadedContainer();
    // loadedContainer() takes no stop token, so a stop requested during a download or load is
    // noticed here.
    platform::throwIfCancelled(stop);

    // Chooses the language of the prompt texts only; the length limit and the cleaning below get
    // the caller's original code.
    const std::string language = promptLanguage(languageCode);
    VisionChatInput input;
    input.prompt = L10n::localizedString("visual.descriptionPrompt", language);
    if (isVideo) {
        input.video = videoFrames(url, stop);
        if (input.video.empty()) throw VisionError(VisionError::Kind::noFrames);
        // The video instruction is added to the general one and does not replace it.
        input.prompt += " " + L10n::localizedString("visual.videoPrompt", language);
    } else {
        input.image = readImageThumbnail(url, imageMaximumPixelSize);
    }
    platform::throwIfCancelled(stop);

    const std::string raw = container->generate(input, VisionGenerationSettings{}, stop);
    // Comes before the text is judged, so a cancelled run ends as cancelled and not as an empty or
    // invalid answer.
    platform::throwIfCancelled(stop);

    const std::string description =
        cleanVisualDescription(raw, descriptionLengthLimit(isVideo, languageCode), languageCode);
    // Judged after cleaning, so an answer of which nothing is left counts as empty, even if the
    // model did return text.
    if (description.empty()) throw VisionError(VisionError::Kind::emptyOutput);
    // Counts characters, not bytes: five are rejected as invalid, six are accepted.
    if (characterCount(description) <= shortestDescription) throw VisionError(VisionError::Kind::invalidOutput);
    return description;
}

}  // namespace tessaril::vision
