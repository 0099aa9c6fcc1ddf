#pragma once

// One "visual_description" processing step: checks the request against the file, describes it with the
// vision model inside a vision lease of the model scheduler, and stores the result through the vault store.
//
// A value type: copies share the store, the runner and the scheduler, and no state is kept between steps.
// process() runs on the caller's thread (the processing queue's step task); the model work runs on the
// scheduler's worker pool under the lease.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "index/vision/QwenVisionModelRunner.hpp"
#include "models/scheduler/ModelScheduler.hpp"

namespace tessaril {
class VaultStore;
}

namespace tessaril::vision {

class VisualDescriptionPipeline {
public:
    // The lease of one description: 85 s, then 2 s for the model to stop before it counts as unresponsive.
    static constexpr std::chrono::seconds deadline{85};
    static constexpr std::chrono::seconds grace{2};
    static constexpr const char* operationKind = "visual_description";

    VisualDescriptionPipeline(std::shared_ptr<VaultStore> store, std::shared_ptr<QwenVisionModelRunner> runner,
                              std::shared_ptr<models::ModelScheduler> scheduler);

    // Ends without error, storing nothing, when the job no longer serves the item's current request, the file
    // is not an image or a video, or the file changed before or while it was described. Throws the file
    // system's no-such-file error when the file's status cannot be read, QwenVisionModelRunner::ModelError
    // (notInstalled) at once, before any lease, when the model is not installed, the scheduler's errors
    // (deferred, preempted, timedOut, unresponsive), the runner's errors, the store's errors, and
    // platform::CancellationError when `stop` fires.
    void process(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                 std::stop_token stop = {}) const;

    const std::shared_ptr<VaultStore>& store() const { return store_; }
    const std::shared_ptr<QwenVisionModelRunner>& runner() const { return runner_; }
    const std::shared_ptr<models::ModelScheduler>& scheduler() const { return scheduler_; }

private:
    std::shared_ptr<VaultStore> store_;
    std::shared_ptr<QwenVisionModelRunner> runner_;
    std::shared_ptr<models::ModelScheduler> scheduler_;
};

}  // namespace tessaril::vision
