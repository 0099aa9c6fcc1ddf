// The processing loop: claiming, lease renewal, the step task with its time-out, and the shell's controls.

#include "index/processing/ItemProcessingQueue.hpp"

#include <pthread.h>

#include <condition_variable>

#include "platform/Errors.hpp"
#include "platform/Log.hpp"
#include "platform/Uuid.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::processing {
namespace {

using namespace std::chrono_literals;
using Model = models::ModelScheduler::Model;
using Priority = models::ModelScheduler::Priority;

// Every pass of runLoop that finds nothing to run ends in one of these sleeps, both of which take
// the loop's stop token. A speech session, an empty claim or a store error waits 1 s; device
// pressure without user work waits 5 s.
constexpr auto idleSleep = 1s;
constexpr auto backOffSleep = 5s;

std::string localizedTemplate(std::string_view key, const std::vector<std::string>& arguments) {
    const std::string code = L10n::currentLanguageCode();
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, code, arguments), arguments);
}

}  // namespace

std::string ItemProcessingQueue::QueueError::localizedDescription() const {
    switch (case_) {
        case Case::timedOut: return localizedTemplate("summary.stepTimeout", {std::to_string(seconds_)});
        case Case::unsupportedStep: return localizedTemplate("summary.unsupportedStep", {stepKind_});
    }
    return {};
}

ItemProcessingQueue::ItemProcessingQueue(Services services) : ItemProcessingQueue(std::move(services), Environment{}) {}

// The clock and conditions are kept as references, so objects passed in through the environment
// must outlive the queue. Without a clock the store is dereferenced here and must not be null. It
// is read through services_, because the parameter has already been moved from.
ItemProcessingQueue::ItemProcessingQueue(Services services, Environment environment)
    : services_(std::move(services)),
      clock_(environment.clock ? *environment.clock : services_.store->clock()),
      conditions_(environment.conditions ? *environment.conditions : platform::systemDeviceConditions()),
      systemLog_(std::move(environment.systemLog)),
      runnerID_(platform::randomUUID()) {}

// The thread handle is moved out under the lock but joined outside it, because process() needs
// mutex_ to finish its step; joining while holding it would deadlock. The handle is not joinable
// when no loop thread was created.
ItemProcessingQueue::~ItemProcessingQueue() {
    stop();
    std::thread loop;
    {
        std::lock_guard guard(mutex_);
        loop = std::move(loopThread_);
    }
    if (loop.joinable()) loop.join();
}

Priority ItemProcessingQueue::modelPriority(int jobPriority) {
    if (jobPriority < 0) return Priority::vision;
    if (jobPriority < 100) return Priority::background;
    return Priority::userInitiated;
}

std::optional<ProcessingStepClaim> ItemProcessingQueue::currentClaim() const {
    std::lock_guard guard(mutex_);
    return currentClaim_;
}

// Turns true on the first start() and stays true, even when stop() came earlier and no thread was
// created.
bool ItemProcessingQueue::hasLoop() const {
    std::lock_guard guard(mutex_);
    return loopStarted_;
}

std::int64_t ItemProcessingQueue::nowMilliseconds() const { return platform::roundedEpochMilliseconds(clock_.now()); }

void ItemProcessingQueue::systemLog(const std::string& line) const {
    if (systemLog_) systemLog_(line);
    else platform::log(platform::LogLevel::error, "processing", line);
}

bool ItemProcessingQueue::isSpeechSessionActive() {
    return services_.modelScheduler && services_.modelScheduler->isSpeechSessionActive();
}

// MARK: - Controls

void ItemProcessingQueue::start() {
    std::lock_guard guard(mutex_);
    if (loopStarted_) return;
    loopStarted_ = true;
    // A queue stopped before it ever started records the loop as cancelled and never runs it.
    if (stopped_) return;
    // The thread captures this, so the queue must not go away before the destructor's join.
    // Creating it under mutex_ keeps two concurrent start() calls from making two loops.
    loopThread_ = std::thread([this, stop = loopStop_.get_token()] {
        ::pthread_setname_np(::pthread_self(), "processing");
        runLoop(stop);
    });
}

void ItemProcessingQueue::wake() {
    const auto claim = currentClaim();
    if (claim && claim->priority < 0 && services_.modelScheduler) {
        // A due job of priority -1 or more (the ordinary and the user's work) waits or runs: the vision lease
        // gives way. Vision jobs have lower priorities, so the running step never counts itself.
        bool waiting = false;
        // A store error counts as nothing waiting, so the vision step keeps running and start() is
        // still reached.
        try {
            waiting = services_.store->hasPendingProcessing(nowMilliseconds());
        } catch (...) {
        }
        if (waiting) services_.modelScheduler->preemptLowerPriority(Priority::background);
    }
    // Does nothing once the loop was started. It does not interrupt a sleeping loop, which looks
    // for new work when its current sleep ends.
    start();
}

void ItemProcessingQueue::pauseForSpeech() {
    std::lock_guard guard(mutex_);
    // The job is noted before its step is told to stop, both under mutex_, so recordStepFailure
    // finds the mark and defers the job instead of recording an interruption. With no running step
    // the mark is cleared.
    if (currentClaim_) speechPausedJobID_ = currentClaim_->jobID;
    else speechPausedJobID_.reset();
    if (currentTask_) currentTask_->request_stop();
}

void ItemProcessingQueue::stop() {
    std::lock_guard guard(mutex_);
    // The flag outlasts this call: process() checks it after publishing a claim, which covers a
    // step claimed just before the stop. Stop callbacks run on the calling thread while mutex_ is
    // held, so a callback on a step's token must not lock mutex_.
    stopped_ = true;
    loopStop_.request_stop();
    if (currentTask_) currentTask_->request_stop();
}

void ItemProcessingQueue::cancel(const std::string& itemID, std::int64_t contentVersion) {
    // The store is told before the step is stopped, because the failure path asks the store
    // whether the claim was abandoned. If either store call throws, the running step is left
    // alone.
    services_.store->cancelItemProcessing(itemID);
    services_.store->cancelSummaryJobs(itemID, contentVersion);
    std::lock_guard guard(mutex_);
    if (currentClaim_ && currentClaim_->itemID == itemID && currentTask_) currentTask_->request_stop();
}

void ItemProcessingQueue::retry(const std::string& itemID) {
    services_.store->retryItemProcessing(itemID);
    services_.store->retryLatestSummaryJob(itemID);
    wake();
}

// MARK: - Loop

bool ItemProcessingQueue::shouldBackOff() const {
    if (conditions_.isLowPowerModeEnabled()) return true;
    const auto thermal = conditions_.thermalState();
    if (thermal == platform::ThermalState::serious || thermal == platform::ThermalState::critical) return true;
    // Exactly 1,073,741,824 bytes is still enough; one byte less backs off.
    return conditions_.availableMemoryBytes() < minimumAvailableMemoryBytes;
}

void ItemProcessingQueue::runLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // Checked before anything else, so a speech session holds back user-priority work too.
        if (isSpeechSessionActive()) {
            clock_.sleepFor(idleSleep, stop);
            continue;
        }
        if (shouldBackOff()) {
            bool userWork = false;
            try {
                userWork = services_.store->hasUserPriorityProcessing(nowMilliseconds());
            } catch (...) {
                clock_.sleepFor(idleSleep, stop);
                continue;
            }
            if (!userWork) {
                clock_.sleepFor(backOffSleep, stop);
                continue;
            }
        }
        std::optional<ProcessingStepClaim> claim;
        try {
            // A failed claim is treated like an empty queue and tried again after the idle sleep.
            claim = services_.store->claimNextProcessingStep(runnerID_, leaseDurationMilliseconds);
        } catch (...) {
            claim.reset();
        }
        if (!claim) {
            clock_.sleepFor(idleSleep, stop);
            continue;
        }
        process(*claim);
    }
}

void ItemProcessingQueue::process(const ProcessingStepClaim& claim) {
    std::stop_token stepStop;
    {
        std::lock_guard guard(mutex_);
        currentClaim_ = claim;
        // Each step gets a fresh stop source, so a stop requested for the previous step cannot
        // reach this one.
        currentTask_.emplace();
        // Stopping between the claim and this point still reaches the step.
        if (stopped_) currentTask_->request_stop();
        stepStop = currentTask_->get_token();
    }

    // The lease lives while it is renewed; a failed renewal is ignored (two may be missed).
    std::stop_source renewalStop;
    // The renewal sleeps first, since the claim has just been given its full 15,000 ms; renewals
    // fall due at about 5, 10 and 15 s. The second token check keeps a sleep cut short by the end
    // of the step from renewing once more.
    std::thread renewal([this, jobID = claim.jobID, token = renewalStop.get_token()] {
        while (!token.stop_requested()) {
            clock_.sleepFor(std::chrono::milliseconds(leaseRenewalMilliseconds), token);
            if (token.stop_requested()) return;
            try {
                services_.store->renewProcessingLease(jobID, runnerID_, leaseDurationMilliseconds);
            } catch (...) {
            }
        }
    });

    std::exception_ptr failure;
    try {
        runStepTask(claim, stepStop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        recordStepFailure(failure, claim);
    } else {
        try {
            // Recording success can throw as well. The error then takes the failure path, so the
            // step is still given an outcome.
            recordStepSuccess(claim);
        } catch (...) {
            recordStepFailure(std::current_exception(), claim);
        }
    }

    // Renewal ends only after the outcome is recorded, because persistQuarantine may wait up to 30
    // s between writes, longer than one lease lasts. The speech mark is likewise cleared last,
    // since recordStepFailure reads it.
    renewalStop.request_stop();
    renewal.join();
    std::lock_guard guard(mutex_);
    currentTask_.reset();
    currentClaim_.reset();
    speechPausedJobID_.reset();
}

// The work and the time-out race; the first to end decides, and the step ends only when both have ended.
void ItemProcessingQueue::runStepTask(const ProcessingStepClaim& claim, std::stop_token stepStop) {
    struct Race {
        std::mutex mutex;
        std::condition_variable ended;
        bool decided = false;
        std::exception_ptr error;
    } race;
    // Only the first result is kept. When the work succeeds, the stopped timer still settles with
    // a cancellation, which is ignored here.
    const auto settle = [&race](std::exception_ptr error) {
        std::lock_guard guard(race.mutex);
        if (!race.decided) {
            race.decided = true;
            race.error = std::move(error);
        }
        race.ended.notify_all();
    };

    // Separate sources let the winner stop the loser, while a stop from outside reaches both. The
    // callbacks are declared after the sources they use and so are destroyed first; if the step
    // was already stopped, they run at once.
    std::stop_source workStop;
    std::stop_source timerStop;
    std::stop_callback cancelWork(stepStop, [&workStop] { workStop.request_stop(); });
    std::stop_callback cancelTimer(stepStop, [&timerStop] { timerStop.request_stop(); });
    const StepContext context{modelPriority(claim.priority), workStop.get_token()};

    std::thread work([&] {
        try {
            platform::throwIfCancelled(context.stop);
            dispatchStep(claim, context);
            settle(nullptr);
        } catch (...) {
            settle(std::current_exception());
        }
    });
    std::thread timer([&, token = timerStop.get_token()] {
        // A sleep that runs its full length returns true and means time-out; one ended by the
        // token returns false. With a limit of 90 s, work that finishes at 40 s has settled
        // already and the timer is merely woken.
        if (clock_.sleepFor(std::chrono::seconds(claim.timeoutSeconds), token)) {
            settle(std::make_exception_ptr(QueueError::timedOut(claim.timeoutSeconds)));
        } else {
            settle(std::make_exception_ptr(platform::CancellationError()));
        }
    });
    {
        std::unique_lock lock(race.mutex);
        race.ended.wait(lock, [&race] { return race.decided; });
    }
    workStop.request_stop();
    timerStop.request_stop();
    // Both threads use race and the other locals by reference, so they must be joined before this
    // frame ends. A time-out therefore returns only once the work has noticed its stop token.
    work.join();
    timer.join();
    if (race.error) std::rethrow_exception(race.error);
}

}  // namespace tessaril::processing
