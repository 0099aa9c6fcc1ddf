#include "index/vision/VisualDescriptionPipeline.hpp"

#include "vault/model/VisualDescriptionSource.hpp"
#include "platform/Errors.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::vision {
using Model = models::ModelScheduler::Model;
using Priority = models::ModelScheduler::Priority;

VisualDescriptionPipeline::VisualDescriptionPipeline(std::shared_ptr<VaultStore> store,
                                                     std::shared_ptr<QwenVisionModelRunner> runner,
                                                     std::shared_ptr<models::ModelScheduler> scheduler)
    : store_(std::move(store)), runner_(std::move(runner)), scheduler_(std::move(scheduler)) {}

void VisualDescriptionPipeline::process(const std::string& itemID, std::int64_t contentVersion,
                                        const std::string& jobID, std::stop_token stop) const {
    // The cheap checks come first, so stale or ineligible steps never touch the model.
    const auto source = store_->fetchVisualDescriptionRequest(itemID, contentVersion, jobID);
    if (!source) return;  // changed, trashed, unavailable or superseded
    const auto kind = VisualDescriptionSource::mediaKind(source->fileExtension);
    if (!kind) return;
    const std::string signature = VisualDescriptionSource::fileSignature(source->url);
    if (signature != source->requestedSignature) return;  // the store's audit requests the new state
    // Downloads belong to the model actions: without the files the step waits for the model at once.
    if (!runner_->isLoaded() && !runner_->installedModelDirectory()) throw QwenVisionModelRunner::ModelError::notInstalled();

    std::weak_ptr<QwenVisionModelRunner> weak = runner_;
    scheduler_->registerModel(
        Model::vision,
        [weak] {
            if (auto runner = weak.lock()) runner->unload();
        },
        [weak] {
            auto runner = weak.lock();
            return runner && runner->isLoaded();
        });

    // The lease: granted under the scheduler's admission rules (a stop while waiting withdraws the request),
    // finished at once with a cancellation when the caller stopped meanwhile, and the description cancelled at
    // the deadline.
    auto runner = runner_;
    const bool isVideo = *kind == VisualDescriptionSource::MediaKind::video;
    const std::string description = scheduler_->runAttempt<std::string>(
        Model::vision, Priority::vision, deadline, grace, operationKind, 0, true,
        [runner, url = source->url, isVideo, language = source->languageCode](std::stop_token operationStop) {
            return runner->describe(url, isVideo, language, operationStop);
        },
        stop);

    platform::throwIfCancelled(stop);
    if (VisualDescriptionSource::fileSignature(source->url) != signature) return;  // replaced while described
    store_->saveVisualDescriptionResult(itemID, contentVersion, jobID, signature, description);
}

}  // namespace tessaril::vision
