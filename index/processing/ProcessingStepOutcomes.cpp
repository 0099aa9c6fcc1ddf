// One claimed step from the inside: which pipeline runs each step kind, how a finished step is recorded and
// how every failure is classified, recorded and written to the background task log.

#include <algorithm>

#include "extraction/NativeDocumentPipeline.hpp"
#include "index/processing/BackgroundTaskLog.hpp"
#include "index/processing/ItemProcessingQueue.hpp"
#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "platform/Errors.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/Statement.hpp"

namespace tessaril::processing {
namespace {

using Model = models::ModelScheduler::Model;
using SchedulerError = models::ModelScheduler::SchedulerError;

// Added to the current time when a step is deferred: at 1,000,000 ms the step is put off until
// 1,005,000 ms.
constexpr std::int64_t deferralMilliseconds = 5'000;
// Compared with a store error's domain in isPermanentRefusal; the code 409 must match as well.
constexpr std::string_view processingDomain = "Tessaril.Processing";

std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

std::string localizedTemplate(std::string_view key, const std::vector<std::string>& arguments) {
    const std::string code = L10n::currentLanguageCode();
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, code, arguments), arguments);
}

// The step kinds the document pipeline serves; its parser follows the file, not the kind. Any other kind,
// the image parser's own name "vision_image_ocr" among them, is an unsupported step.
bool isParseStep(std::string_view kind) {
    return kind == "parse" || kind == "text_parse" || kind == "pdfkit_parse" || kind == "vision_ocr" ||
           kind == "ooxml_parse";
}

// The rows of the failure table, in the order they are tried.
enum class FailureRow {
    // The order matters for the reader only; classify picks the row by exception type, and
    // recordStepFailure gives each row its own handling.
    visualStepTimeout,
    modelUnresponsive,
    leaseWithdrawn,  // deferred or preempted by the scheduler
    visionModelTimeout,
    summaryModelMissing,
    semanticModelMissing,
    cancellation,
    other,
};

// The defaults describe an unknown error. The seconds are set only for visualStepTimeout and the
// model only for modelUnresponsive. isQueueError also stays set when the row is other, where it
// selects the recorded code.
struct Classified {
    FailureRow row = FailureRow::other;
    int seconds = 0;
    Model model = Model::language;
    bool isQueueError = false;
};

// Rethrows the stored error to sort it by type, so the pointer must not be null. Types without a
// handler of their own keep the row other.
Classified classify(const std::exception_ptr& error, const ProcessingStepClaim& claim) {
    Classified result;
    try {
        std::rethrow_exception(error);
    } catch (const ItemProcessingQueue::QueueError& queueError) {
        result.isQueueError = true;
        // A time-out of another step kind, such as summary, keeps the row other and is later
        // recorded as timeout_or_step_error.
        if (queueError.errorCase() == ItemProcessingQueue::QueueError::Case::timedOut &&
            claim.stepKind == "visual_description") {
            result.row = FailureRow::visualStepTimeout;
            result.seconds = queueError.seconds();
        }
    } catch (const SchedulerError& schedulerError) {
        switch (schedulerError.kind()) {
            case SchedulerError::Kind::unresponsive:
                result.row = FailureRow::modelUnresponsive;
                // An error that names no model is charged to the language model, because the
                // quarantine needs one.
                result.model = schedulerError.model().value_or(Model::language);
                break;
            case SchedulerError::Kind::deferred:
            case SchedulerError::Kind::preempted: result.row = FailureRow::leaseWithdrawn; break;
            case SchedulerError::Kind::timedOut:
                // An error without a model compares unequal here, so it is handled as an ordinary
                // failure, as is a time-out of the language or embedding model.
                if (schedulerError.model() == Model::vision) result.row = FailureRow::visionModelTimeout;
                break;
            case SchedulerError::Kind::unhealthy: break;
        }
    } catch (const SummaryModelNotInstalledError&) {
        result.row = FailureRow::summaryModelMissing;
    } catch (const semantic::SemanticIndexPipeline::PipelineError& pipelineError) {
        if (pipelineError.value() == semantic::SemanticIndexPipeline::PipelineError::Case::modelNotInstalled)
            result.row = FailureRow::semanticModelMissing;
    } catch (const semantic::E5EmbeddingModelRunner::ModelError& modelError) {
        if (modelError.kind() == semantic::E5EmbeddingModelRunner::ModelError::Kind::notInstalled)
            result.row = FailureRow::semanticModelMissing;
    } catch (const platform::CancellationError&) {
        result.row = FailureRow::cancellation;
    } catch (...) {
    }
    return result;
}

// Tells persistQuarantine when to give up. An error of another type, domain or code returns false
// and leaves the write to be retried.
bool isPermanentRefusal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::DomainError& domainError) {
        return domainError.domain() == processingDomain && domainError.code() == 409;
    } catch (...) {
        return false;
    }
}

// The error's localized description. The store raises its own user-facing database errors with a ready text
// and no statement; other database errors get the generic text.
std::string failureDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sqlite::DatabaseError& databaseError) {
        // A database error that carries a statement, or has an empty text, falls through to the
        // generic user message.
        if (databaseError.sql().empty() && databaseError.what()[0] != '\0') return databaseError.what();
    } catch (...) {
    }
    return L10n::userMessage(error);
}

}  // namespace

std::string SummaryModelNotInstalledError::localizedDescription() const {
    return localized("Qwen3 1.7B 本地模型尚未安装。");
}


std::chrono::seconds ItemProcessingQueue::quarantineRetryDelay(int failures) {
    if (failures <= 1) return std::chrono::seconds(1);
    if (failures >= 6) return std::chrono::seconds(30);
    // Reached only with 2 to 5 failures, where the shift gives 2, 4, 8 and 16 s. The early returns
    // also keep the shift count from being negative or too large.
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << (failures - 1), 30));
}

VaultStore::ProcessingModel ItemProcessingQueue::storeModel(Model model) {
    switch (model) {
        case Model::language: return VaultStore::ProcessingModel::language;
        case Model::embedding: return VaultStore::ProcessingModel::embedding;
        case Model::vision: return VaultStore::ProcessingModel::vision;
    }
    // Reached only by a value outside the three enumerators.
    return VaultStore::ProcessingModel::language;
}

// MARK: - Dispatch

void ItemProcessingQueue::dispatchStep(const ProcessingStepClaim& claim, const StepContext& context) {
    // Runs on the work thread of runStepTask, which carries any exception back to the loop thread.
    // Each pipeline is tested together with its kind, so a known kind without its pipeline ends in
    // the unsupported branch.
    const std::string& kind = claim.stepKind;
    if (isParseStep(kind) && services_.documentPipeline) {
        services_.documentPipeline->parse(claim.itemID, claim.contentVersion, context.stop);
    } else if (kind == "summary" && services_.summaryPipeline) {
        services_.summaryPipeline->runSummaryStep(claim.itemID, claim.contentVersion, claim.jobID, context);
    } else if (kind == "chunk" && services_.semanticPipeline) {
        services_.semanticPipeline->buildChunks(claim.itemID, claim.contentVersion, context);
    } else if (kind == "embedding" && services_.semanticPipeline) {
        services_.semanticPipeline->indexChunks(claim.itemID, claim.contentVersion, context);
    } else if (kind == "item_embedding" && services_.semanticPipeline) {
        services_.semanticPipeline->indexItemEmbedding(claim.itemID, claim.contentVersion, context);
    } else if (kind == "vector_index") {
        // This step has no pipeline: the store call is all its work, and it is given no stop
        // token.
        services_.store->markItemIndexed(claim.itemID, claim.contentVersion);
    } else if (kind == "visual_description" && services_.visualPipeline) {
        services_.visualPipeline->process(claim.itemID, claim.contentVersion, claim.jobID, context);
    } else {
        throw QueueError::unsupportedStep(kind);
    }
}

// MARK: - Outcomes

bool ItemProcessingQueue::isWithdrawn(const ProcessingStepClaim& claim) {
    try {
        return services_.store->isProcessingClaimAbandoned(claim.jobID);
    } catch (...) {
        // When the store cannot answer, the claim counts as not withdrawn, so the step is deferred
        // or finished with a code instead of being cancelled.
        return false;
    }
}

void ItemProcessingQueue::cancelClaim(const ProcessingStepClaim& claim) {
    // Store errors stop here because they would otherwise leave the loop thread and end the
    // process; deferClaim and finishClaim do the same. If the first call throws, the summary jobs
    // are not cancelled either.
    try {
        services_.store->cancelClaimedStep(claim, runnerID_);
        services_.store->cancelSummaryJobs(claim.itemID, claim.contentVersion);
    } catch (...) {
    }
}

void ItemProcessingQueue::deferClaim(const ProcessingStepClaim& claim) {
    try {
        services_.store->deferProcessingStep(claim, runnerID_, nowMilliseconds() + deferralMilliseconds);
    } catch (...) {
    }
}

void ItemProcessingQueue::finishClaim(const ProcessingStepClaim& claim, const std::string& code,
                                      const std::string& message) {
    try {
        services_.store->finishProcessingStep(claim, runnerID_, code, message);
    } catch (...) {
    }
}

void ItemProcessingQueue::recordStepSuccess(const ProcessingStepClaim& claim) {
    // An item may be cancelled just as its step finishes, so a finished step is not marked
    // complete before this check. Store errors are left to escape: process() catches them and
    // records the step as failed.
    if (services_.store->isProcessingClaimAbandoned(claim.jobID)) {
        services_.store->cancelClaimedStep(claim, runnerID_);
        services_.store->cancelSummaryJobs(claim.itemID, claim.contentVersion);
    } else {
        services_.store->completeProcessingStep(claim, runnerID_);
    }
}

void ItemProcessingQueue::recordStepFailure(const std::exception_ptr& error, const ProcessingStepClaim& claim) {
    // Runs on the loop thread after the work and timer threads have ended, while the lease is
    // still being renewed. Each path tries to give the claim one outcome: finished with a code,
    // deferred, cancelled or quarantined.
    const Classified classified = classify(error, claim);
    // The step and its job wait a minute without spending the attempt, then the step checks again.
    const auto missingModel = [&](const std::string& message) {
        taskLogLine(claim, "model_not_installed", message);
        try {
            services_.store->deferForMissingModel(claim, runnerID_, nowMilliseconds() + missingModelRecheckMilliseconds);
        } catch (...) {
        }
    };
    switch (classified.row) {
        case FailureRow::visualStepTimeout: {
            const std::vector<std::string> seconds{std::to_string(classified.seconds)};
            // The log line and the stored message share a code but use different templates; the
            // text with the retry notice goes to the store.
            taskLogLine(claim, "visual_timeout", localizedTemplate("summary.visualTimeoutSeconds", seconds));
            finishClaim(claim, "visual_timeout", localizedTemplate("summary.visualTimeoutRetrySeconds", seconds));
            return;
        }
        case FailureRow::modelUnresponsive: persistQuarantine(classified.model, claim); return;
        case FailureRow::leaseWithdrawn:
            // Losing the models is not the step's fault, so it is put off by 5 s with no log line,
            // unless the job was withdrawn in the meantime.
            if (isWithdrawn(claim)) cancelClaim(claim);
            else deferClaim(claim);
            return;
        // This is the scheduler's own vision time-out, apart from the step's time-out above. The
        // error's duration is not read, so the texts are fixed.
        case FailureRow::visionModelTimeout:
            taskLogLine(claim, "visual_timeout", localized("视觉描述模型在 90 秒内未完成。"));
            finishClaim(claim, "visual_timeout", localized("视觉描述处理超过 90 秒，已跳过此项目；系统将在 1 小时后重试。"));
            return;
        case FailureRow::summaryModelMissing:
            missingModel(localized("摘要模型尚未安装，任务已暂停等待模型。"));
            return;
        case FailureRow::semanticModelMissing:
            missingModel(localized("语义检索模型尚未安装，任务已暂停等待模型。"));
            return;
        case FailureRow::cancellation: {
            // Withdrawal is tested first, so a user's cancellation wins over a pause for speech
            // and the job is not deferred to run again.
            if (isWithdrawn(claim)) {
                cancelClaim(claim);
                return;
            }
            bool pausedForSpeech;
            {
                std::lock_guard guard(mutex_);
                pausedForSpeech = speechPausedJobID_ == claim.jobID;
            }
            // The session is asked as well as the mark, which covers a step cancelled while speech
            // is active without pauseForSpeech having noted its job. An interruption goes to the
            // store but not to the task log.
            if (pausedForSpeech || isSpeechSessionActive()) deferClaim(claim);
            else finishClaim(claim, "interrupted", localized("处理任务被意外中断。"));
            return;
        }
        case FailureRow::other: break;
    }
    // Reading aloud took the models while the step failed for another reason: try again later.
    bool pausedForSpeech;
    {
        std::lock_guard guard(mutex_);
        // An empty mark never equals a job ID. Unlike the cancellation row, an active session
        // alone does not defer here; the job must have been paused by pauseForSpeech.
        pausedForSpeech = speechPausedJobID_ == claim.jobID;
    }
    if (pausedForSpeech) {
        deferClaim(claim);
        return;
    }
    // Time-outs and unsupported steps raised by the queue share the first code; other errors that
    // reach this point get the second.
    const std::string code = classified.isQueueError ? "timeout_or_step_error" : "processing_failed";
    const std::string message = failureDescription(error);
    taskLogLine(claim, code, message);
    finishClaim(claim, code, message);
}

void ItemProcessingQueue::persistQuarantine(Model model, const ProcessingStepClaim& claim) {
    const auto quarantined = storeModel(model);
    // The loop's token is used, not the step's, so pausing or cancelling the step does not end
    // these retries; only stopping the queue does.
    const std::stop_token stop = [this] {
        std::lock_guard guard(mutex_);
        return loopStop_.get_token();
    }();
    int failures = 0;
    while (true) {
        try {
            services_.store->quarantineProcessingStep(claim, runnerID_, quarantined, nowMilliseconds(),
                                                      VaultStore::quarantineMessage(quarantined));
            break;
        } catch (...) {
            const auto error = std::current_exception();
            ++failures;
            // Logs failures 1, 16, 32 and so on, so a long outage does not flood the system log.
            if (failures == 1 || failures % 16 == 0) {
                systemLog("Tessaril: failed to persist model quarantine: " + L10n::userMessage(error));
            }
            // The step no longer runs or the lease was lost: no later attempt can change that.
            if (isPermanentRefusal(error)) return;
            if (stop.stop_requested()) return;
            // The wait grows from 1 s after the first failure to 30 s from the sixth on. A stop
            // during the wait gives up the write and returns without a task log line.
            if (!clock_.sleepFor(quarantineRetryDelay(failures), stop)) return;
        }
    }
    taskLogLine(claim, "model_unresponsive",
                localizedTemplate("summary.modelUnresponsive", {models::ModelScheduler::rawValue(model)}));
    // The write may have taken many attempts, and the model can be available again by now. Its
    // unresponsive jobs are then retried at once; a store error here leaves the quarantine as
    // written.
    if (services_.modelScheduler && services_.modelScheduler->isAvailable(model)) {
        try {
            services_.store->retryModelUnresponsiveJobs(quarantined);
        } catch (...) {
        }
    }
}

void ItemProcessingQueue::taskLogLine(const ProcessingStepClaim& claim, std::string_view code,
                                      std::string_view message) {
    // The time comes from the queue's own clock, so a clock passed in through the environment also
    // sets the time of the log lines.
    appendBackgroundTaskLog(services_.taskLogDirectoryURL,
                            backgroundTaskStepFailureLine(clock_.now(), claim.jobID, claim.itemID, claim.stepKind,
                                                          code, message),
                            clock_);
}

}  // namespace tessaril::processing
