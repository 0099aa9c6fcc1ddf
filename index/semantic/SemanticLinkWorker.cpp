/*
 * Runs semantic link jobs one at a time on a background thread, as long as the device and the
 * scheduler leave room for them. The loop waits for the gate to open, claims a job from the store,
 * runs it with its own stop source, and then reports success, defers the job or finishes it with a
 * message. stop and pauseForSpeech reach the running job through currentLinkTask_, which together
 * with the pause flag and the thread handle is guarded by mutex_.
 */
#include "index/semantic/SemanticLinkWorker.hpp"

#include "models/scheduler/BootTimeClock.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::semantic {

namespace {

// The store's job run (it lands with the store's semantic-link scoring); the stop token is passed when the
// store takes one.
template <typename Store>
bool runStoreJob(Store& store, const SemanticLinkJobClaim& claim, std::stop_token stop) {
    // The choice is made at compile time from the calls the store type offers, so the branches not
    // taken need not compile.
    if constexpr (requires { store.runSemanticLinkJob(claim, stop); }) {
        return store.runSemanticLinkJob(claim, stop);
    } else if constexpr (requires { store.runSemanticLinkJob(claim); }) {
        return store.runSemanticLinkJob(claim);
    } else {
        (void)store;
        (void)claim;
        (void)stop;
        throw std::runtime_error("semantic link scoring is not available in this store");
    }
}

// Static, so the reference stays valid for every worker that uses it.
const platform::DeviceConditions& defaultConditions() {
    static const models::CachedDeviceConditions conditions(platform::systemDeviceConditions(), models::bootTimeClock());
    return conditions;
}

// Rethrows to recover the type. The localized type is caught first so that its translated text is
// preferred over what(). The pointer must not be null.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TessarilLocalizedError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

SemanticLinkWorker::SemanticLinkWorker(std::shared_ptr<VaultStore> store, std::shared_ptr<models::ModelScheduler> scheduler,
                                       LinksChanged onLinksChanged, Options options)
    : store_(std::move(store)),
      scheduler_(std::move(scheduler)),
      onLinksChanged_(std::move(onLinksChanged)),
      clock_(options.clock ? *options.clock : models::bootTimeClock()),
      conditions_(options.conditions ? *options.conditions : defaultConditions()),
      runJob_(options.runJob),
      runnerID_(platform::randomUUID()) {
    if (!runJob_) {
        // Taken from store_, as the parameter has already been moved from. Being weak, a copy of
        // runJob_ doesn't keep the store alive.
        std::weak_ptr<VaultStore> weak = store_;
        runJob_ = [weak](const SemanticLinkJobClaim& claim, std::stop_token stop) {
            auto store = weak.lock();
            if (!store) throw std::runtime_error("vault closed");
            return runStoreJob(*store, claim, stop);
        };
    }
}

// The loop uses this object's members, so its thread must be joined before they are destroyed.
SemanticLinkWorker::~SemanticLinkWorker() { stop(); }

void SemanticLinkWorker::start() {
    std::lock_guard guard(mutex_);
    if (loopTask_) return;
    loopTask_.emplace([this](std::stop_token stop) { runLoop(stop); });
}

// Must not be called from the loop's own thread, for instance from onLinksChanged_, because a
// thread cannot join itself.
void SemanticLinkWorker::stop() {
    std::optional<std::jthread> loop;
    {
        std::lock_guard guard(mutex_);
        if (currentLinkTask_) currentLinkTask_->request_stop();
        if (loopTask_) loopTask_->request_stop();
        // The handle is moved out so the join happens without the lock; the loop needs mutex_ to
        // finish its job, and joining while holding it would deadlock.
        loop = std::move(loopTask_);
        loopTask_.reset();
    }
    loop.reset();  // joins once the loop has handled the running job's outcome
}

bool SemanticLinkWorker::isRunning() {
    std::lock_guard guard(mutex_);
    return loopTask_.has_value();
}

void SemanticLinkWorker::pauseForSpeech() {
    std::lock_guard guard(mutex_);
    // The flag is set only while a job is running, so a pause during idle time does not mark the
    // next job as interrupted.
    speechPauseRequested_ = currentLinkTask_.has_value();
    if (currentLinkTask_) currentLinkTask_->request_stop();
}

// Consulted only before a job is claimed; closing the gate does not interrupt one already running.
bool SemanticLinkWorker::gateOpen() {
    if (scheduler_ && (scheduler_->hasOpenSearchSession() || scheduler_->isSpeechSessionActive())) return false;
    if (conditions_.isLowPowerModeEnabled()) return false;
    auto thermal = conditions_.thermalState();
    if (thermal == platform::ThermalState::serious || thermal == platform::ThermalState::critical) return false;
    return conditions_.availableMemoryBytes() >= memoryThreshold;
}

void SemanticLinkWorker::wait(std::stop_token stop) { clock_.sleepFor(idleWait, stop); }

void SemanticLinkWorker::defer(const SemanticLinkJobClaim& claim) {
    const auto now = platform::roundedEpochMilliseconds(clock_.now());
    store_->database().write([&](sqlite::Connection& connection) { VaultStore::deferSemanticLinkJobRow(connection, claim, now); });
}

void SemanticLinkWorker::handleError(const SemanticLinkJobClaim& claim, const std::string& message) {
    bool paused = false;
    {
        std::lock_guard guard(mutex_);
        paused = speechPauseRequested_;
    }
    try {
        if (paused) {
            defer(claim);
        } else {
            const auto now = platform::roundedEpochMilliseconds(clock_.now());
            store_->database().write([&](sqlite::Connection& connection) {
                VaultStore::finishSemanticLinkJobRow(connection, claim, now, message);
            });
        }
    } catch (...) {
    }
}

void SemanticLinkWorker::runLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!gateOpen()) {
            wait(stop);
            continue;
        }
        std::optional<SemanticLinkJobClaim> claim;
        try {
            // A failed claim is treated like an empty queue: the loop waits and tries again.
            claim = store_->claimNextSemanticLinkJob(runnerID_);
        } catch (...) {
            claim.reset();
        }
        if (!claim) {
            wait(stop);
            continue;
        }
        if (scheduler_) scheduler_->preemptLowerPriority(models::ModelScheduler::Priority::background);

        std::stop_source job;
        {
            std::lock_guard guard(mutex_);
            // The copy shares its stop state with job, so a request made through the member
            // reaches the token given to runJob_.
            currentLinkTask_ = job;
            // stop may have run before currentLinkTask_ was set and found nothing to cancel.
            // Checking under the same mutex closes that gap.
            if (stop.stop_requested()) job.request_stop();
        }
        // Three outcomes: true for done, false for a run that ended without a result, and empty
        // when runJob_ threw, in which case error is set.
        std::optional<bool> succeeded;
        std::exception_ptr error;
        try {
            succeeded = runJob_(*claim, job.get_token());
        } catch (...) {
            error = std::current_exception();
        }
        bool paused = false;
        {
            std::lock_guard guard(mutex_);
            currentLinkTask_.reset();
            paused = speechPauseRequested_;
        }
        if (succeeded && *succeeded) {
            // Listeners are told only when the claim names another item, and an exception from
            // them does not affect the job's outcome.
            if (claim->otherItemID && onLinksChanged_) {
                try {
                    onLinksChanged_();
                } catch (...) {
                }
            }
        } else if (succeeded) {
            if (paused) {
                try {
                    defer(*claim);
                } catch (...) {
                    handleError(*claim, describe(std::current_exception()));
                }
            } else {
                try {
                    store_->finishSemanticLinkJob(
                        *claim, L10n::localizedString("向量版本已变化，等待重新计算。", L10n::currentLanguageCode()));
                } catch (...) {
                    handleError(*claim, describe(std::current_exception()));
                }
            }
        } else {
            handleError(*claim, describe(error));
        }
        // Cleared last, because handleError still reads the flag to choose between deferring and
        // finishing.
        std::lock_guard guard(mutex_);
        speechPauseRequested_ = false;
    }
}

}  // namespace tessaril::semantic
