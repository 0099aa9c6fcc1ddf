#pragma once

#include <cstdint>
#include <string>

#include "localization/L10n.hpp"
#include "models/scheduler/ModelScheduler.hpp"

// What the processing queue needs of the summary pipeline and of the visual-description pipeline: one call
// each, run for a claimed "summary" or "visual_description" step. The shell hands the queue adapters over
// the real pipelines; the adapters translate the pipelines' own "model not installed" errors into the
// errors below and pass every other error on unchanged (ModelScheduler::SchedulerError in particular:
// `unresponsive` as it is, `deferred` and `preempted` as they are, `timedOut` with its model).
namespace tessaril::processing {

// The context of one step's model work: the scheduler priority mapped from the job's priority, and the
// step's cancellation (preemption, the user's cancel, reading aloud, the time-out, the app's quit).
using StepContext = models::ModelScheduler::Context;

// The local language model is not installed: the step waits for it without spending an attempt.
class SummaryModelNotInstalledError : public TessarilLocalizedError {
public:
    // "Qwen3 1.7B 本地模型尚未安装。" in the interface language.
    std::string localizedDescription() const override;
};

// Runs the "summary" step of a processing job: finds the item version's summary job, generates or reuses
// the summary and stores it (or the job's failure). Throws SummaryModelNotInstalledError when the model is
// missing, ModelScheduler::SchedulerError, platform::CancellationError, or the pipeline's own errors.
class SummaryStepRunner {
public:
    virtual ~SummaryStepRunner() = default;
    virtual void runSummaryStep(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                                const StepContext& context) = 0;
};

// Runs the "visual_description" step: describes the item's image or video frames with the vision model
// and stores the description. Throws ModelScheduler::SchedulerError (a vision lease preempted for other work,
// a vision model that timed out or stopped answering), platform::CancellationError, or the pipeline's and the
// model's own errors unchanged (a model that cannot be loaded spends the attempt like any other failure;
// loading never downloads it inside a step).
class VisualDescriptionStepRunner {
public:
    virtual ~VisualDescriptionStepRunner() = default;
    virtual void process(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                         const StepContext& context) = 0;
};

}  // namespace tessaril::processing
