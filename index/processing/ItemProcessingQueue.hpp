#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "localization/L10n.hpp"
#include "index/processing/ProcessingStepRunners.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "platform/Clock.hpp"
#include "platform/DeviceConditions.hpp"
#include "vault/Records.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace extraction {
class NativeDocumentPipeline;
}
namespace semantic {
class SemanticIndexPipeline;
}
}  // namespace tessaril

// The vault's single background worker. Jobs and their ordered steps live in the vault database; the queue
// keeps no list of its own. One loop asks the store for the next due step, claims it under a 15,000 ms
// lease renewed every 5 s, runs it with its time-out through the pipeline that owns its kind, and records
// the outcome (success, a spent attempt with its retry delay, a deferral, a wait for a missing model, a
// quarantine or a cancellation). Failures are also written to the background task log.
//
// The loop backs off under low-power mode, thermal pressure or low memory (only user-priority work is
// claimed then), holds back while reading aloud owns the models, and lets the shell preempt vision work,
// cancel an item's work and retry it. Only one step runs at a time.
//
// Threads: the loop runs on a thread of its own; each claimed step runs a work thread and a time-out
// thread beside a lease-renewal thread. The public operations may be called from any thread while a step
// runs; they never wait for the step.
namespace tessaril::processing {

class ItemProcessingQueue {
public:
    class QueueError : public TessarilLocalizedError {
    public:
        enum class Case { timedOut, unsupportedStep };
        static QueueError timedOut(int seconds) { return QueueError(Case::timedOut, seconds, {}); }
        static QueueError unsupportedStep(std::string stepKind) {
            return QueueError(Case::unsupportedStep, 0, std::move(stepKind));
        }
        Case errorCase() const { return case_; }
        int seconds() const { return seconds_; }
        const std::string& stepKind() const { return stepKind_; }
        // "summary.stepTimeout" / "summary.unsupportedStep" with {0} filled, in the interface language.
        std::string localizedDescription() const override;

    private:
        QueueError(Case errorCase, int seconds, std::string stepKind)
            : case_(errorCase), seconds_(seconds), stepKind_(std::move(stepKind)) {}
        Case case_;
        int seconds_;
        std::string stepKind_;
    };

    // The services the queue dispatches to. The shell sets all of them; a missing pipeline makes its step
    // kinds unsupported, a missing scheduler skips every scheduler check.
    struct Services {
        std::shared_ptr<VaultStore> store;
        std::shared_ptr<SummaryStepRunner> summaryPipeline;
        std::shared_ptr<semantic::SemanticIndexPipeline> semanticPipeline;
        std::shared_ptr<extraction::NativeDocumentPipeline> documentPipeline;
        std::shared_ptr<VisualDescriptionStepRunner> visualPipeline;
        std::shared_ptr<models::ModelScheduler> modelScheduler;
        // The folder "logs" of the vault's metadata folder.
        std::filesystem::path taskLogDirectoryURL;
    };

    // What the queue reads of its surroundings; each has a default for the app.
    struct Environment {
        const platform::Clock* clock = nullptr;                  // default: the store's clock
        const platform::DeviceConditions* conditions = nullptr;  // default: the Linux reader
        // Receives the queue's system log lines ("Tessaril: ..."); default: the system log.
        std::function<void(const std::string&)> systemLog;
    };

    static constexpr std::int64_t leaseDurationMilliseconds = 15'000;
    static constexpr std::int64_t leaseRenewalMilliseconds = 5'000;
    static constexpr std::uint64_t minimumAvailableMemoryBytes = 1'073'741'824;
    // How long a step waits for a missing model before it is claimed again.
    static constexpr std::int64_t missingModelRecheckMilliseconds = 60'000;

    explicit ItemProcessingQueue(Services services);
    ItemProcessingQueue(Services services, Environment environment);
    // Stops the queue and waits for its threads.
    ~ItemProcessingQueue();
    ItemProcessingQueue(const ItemProcessingQueue&) = delete;
    ItemProcessingQueue& operator=(const ItemProcessingQueue&) = delete;

    // Starts the loop unless it was started before (a stopped queue never starts again).
    void start();
    // Preempts running vision work when ordinary or user work (priority -1 or more) is due, then starts the loop.
    void wake();
    // Remembers the running job as paused for reading aloud and cancels its step (which is then deferred).
    void pauseForSpeech();
    // Cancels the loop and the running step; used when the app quits.
    void stop();
    // The user's cancellation of an item's processing; store errors are thrown.
    void cancel(const std::string& itemID, std::int64_t contentVersion);
    // The user's retry of an item's last unfinished job; store errors (ProcessingRetryError) are thrown.
    void retry(const std::string& itemID);

    // below 0 -> vision, 0...99 -> background, 100 and above -> userInitiated.
    static models::ModelScheduler::Priority modelPriority(int jobPriority);
    // The wait before quarantine write number `failures` + 1 after `failures` failed ones: 1, 2, 4, 8, 16,
    // then 30 s.
    static std::chrono::seconds quarantineRetryDelay(int failures);
    // The store's name for a scheduler model.
    static VaultStore::ProcessingModel storeModel(models::ModelScheduler::Model model);

    const std::string& runnerID() const { return runnerID_; }
    // The step being run, if any.
    std::optional<ProcessingStepClaim> currentClaim() const;
    // Whether the loop thread was ever started.
    bool hasLoop() const;

private:
    void runLoop(std::stop_token stop);
    bool shouldBackOff() const;
    void process(const ProcessingStepClaim& claim);
    void runStepTask(const ProcessingStepClaim& claim, std::stop_token stepStop);
    void dispatchStep(const ProcessingStepClaim& claim, const StepContext& context);
    void recordStepSuccess(const ProcessingStepClaim& claim);
    void recordStepFailure(const std::exception_ptr& error, const ProcessingStepClaim& claim);
    void persistQuarantine(models::ModelScheduler::Model model, const ProcessingStepClaim& claim);
    void taskLogLine(const ProcessingStepClaim& claim, std::string_view code, std::string_view message);
    void cancelClaim(const ProcessingStepClaim& claim);
    void deferClaim(const ProcessingStepClaim& claim);
    void finishClaim(const ProcessingStepClaim& claim, const std::string& code, const std::string& message);
    bool isWithdrawn(const ProcessingStepClaim& claim);
    bool isSpeechSessionActive();
    std::int64_t nowMilliseconds() const;
    void systemLog(const std::string& line) const;

    Services services_;
    const platform::Clock& clock_;
    const platform::DeviceConditions& conditions_;
    std::function<void(const std::string&)> systemLog_;
    const std::string runnerID_;

    mutable std::mutex mutex_;
    std::thread loopThread_;
    bool loopStarted_ = false;
    std::stop_source loopStop_;
    std::optional<std::stop_source> currentTask_;
    std::optional<ProcessingStepClaim> currentClaim_;
    std::optional<std::string> speechPausedJobID_;
    bool stopped_ = false;
};

}  // namespace tessaril::processing
