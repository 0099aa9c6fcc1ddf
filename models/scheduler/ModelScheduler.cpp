/*
 * Runs model operations one at a time under leases and decides which model stays in memory.
 * runAttemptErased queues a request through acquire, admitWaiters moves it from waiting_ to
 * active_, the work runs on the pool, and finish ends the lease and keeps the model warm or
 * unloads it. mutex_ guards the queue, the leases, the model states and the sessions. Unload, stop
 * and recovery callbacks run with it released, so state must be looked up again after them.
 * Waiters do not poll: code that removes an obstacle has to call admitWaiters or they stay asleep.
 */
#include "models/scheduler/ModelScheduler.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <sstream>
#include <system_error>

#include "platform/diagnostics/CrashDiagnostics.hpp"
#include "platform/Errors.hpp"
#include "platform/Log.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::models {
using platform::CancellationError;

namespace {

// Low-priority requests are deferred below this much available memory; exactly 1 GiB still passes.
constexpr std::uint64_t oneGiB = 1'073'741'824ull;
// Both comparisons with this are strict: below it finish picks the shorter delay, above it
// unloadIfIdle may keep an idle model longer. At exactly 4 GiB a model gets the 60 s delay and is
// then unloaded.
constexpr std::uint64_t fourGiB = 4'294'967'296ull;
constexpr ModelScheduler::Duration keepWarm = std::chrono::seconds(60);
constexpr ModelScheduler::Duration keepWarmLowMemory = std::chrono::seconds(30);
// Delay before an idle model is looked at again when its timer came due while another model held
// the lease.
constexpr ModelScheduler::Duration busyRecheck = std::chrono::seconds(30);
constexpr ModelScheduler::Duration extendedKeepWarm = std::chrono::seconds(300);
constexpr ModelScheduler::Duration idlePoll = std::chrono::milliseconds(50);
constexpr ModelScheduler::Duration maintenancePoll = std::chrono::milliseconds(100);

// These priorities give way: acquire refuses them on a strained or busy device instead of queuing
// them, and canAdmit holds them back during a search session.
bool isLowPriority(ModelScheduler::Priority priority) {
    return priority == ModelScheduler::Priority::vision || priority == ModelScheduler::Priority::background;
}

std::string upper(std::string text) {
    // The parameter is unsigned char because toupper is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string demangled(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, so it is released with free, which also
    // accepts the null of a failed call. On failure the raw name is returned.
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
}

// An exception_ptr shows its type only by being rethrown. `error` must not be null, which the
// caller tests first.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Quotes a text the way the debug form of a dictionary prints a string value.
std::string debugQuoted(const std::string& text) {
    // Only quotes and backslashes are escaped: a"b becomes "a\"b" and a line break passes through
    // unchanged.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Vocabulary

std::string ModelScheduler::rawValue(Model model) {
    switch (model) {
        case Model::language: return "language";
        case Model::embedding: return "embedding";
        case Model::vision: return "vision";
    }
    return "language";
}

std::optional<ModelScheduler::Model> ModelScheduler::modelFromRawValue(std::string_view raw) {
    if (raw == "language") return Model::language;
    if (raw == "embedding") return Model::embedding;
    if (raw == "vision") return Model::vision;
    return std::nullopt;
}

std::optional<ModelScheduler::Priority> ModelScheduler::priorityFromRawValue(int raw) {
    // The range is tested before the cast, so a number outside -1 to 2 never becomes a Priority.
    if (raw < -1 || raw > 2) return std::nullopt;
    return static_cast<Priority>(raw);
}

std::string ModelScheduler::revision(Model model) {
    switch (model) {
        case Model::language: return "3b1b1768f8f8cf8351c712464f906e86c2b8269e";
        case Model::embedding: return "5030c7625865046d350eeea28f427d80353d0ac0";
        case Model::vision: return "9c4f520";
    }
    return "";
}

std::string ModelScheduler::SchedulerError::localizedDescription() const {
    const std::string code = L10n::currentLanguageCode();
    auto modelText = [&](const char* key) {
        // The model's raw name fills the placeholder of the three keyed messages. An error that
        // carries no model falls back to "language".
        std::vector<std::string> arguments{rawValue(model_.value_or(Model::language))};
        return L10n::fillPlaceholders(L10n::localizedTemplate(key, code, arguments), arguments);
    };
    switch (kind_) {
        case Kind::timedOut: return modelText("model.timedOut");
        case Kind::unhealthy: return modelText("model.unhealthy");
        case Kind::unresponsive: return modelText("model.unresponsive");
        case Kind::deferred: return L10n::localizedString("等待模型资源。", code);
        case Kind::preempted: return L10n::localizedString("后台模型任务已为搜索让位。", code);
    }
    return L10n::localizedString("等待模型资源。", code);
}

// ---------------------------------------------------------------------------------------------------------
// The one-shot result holder of an attempt: the first outcome wins.

class ModelScheduler::ScheduledResult {
public:
    void resolve(std::any value) { deliver(std::move(value), nullptr); }
    void resolve(std::exception_ptr error) { deliver(std::any(), std::move(error)); }

    // Waits for the outcome; when `stop` fires first, calls `onStop` once and goes on waiting. Short
    // operations (token counts) end within microseconds: the waiter first spins for a moment so that it is
    // not put to sleep and woken again for them.
    std::any wait(std::stop_token stop, const std::function<void()>& onStop) {
        // Spins before taking the mutex, so that deliver can get the lock meanwhile.
        spinBriefly();
        std::unique_lock lock(mutex_);
        if (!resolved_) {
            // Returns false only when the stop came while the result was still open.
            bool done = resolvedCondition_.wait(lock, stop, [&] { return resolved_; });
            if (!done) {
                // onStop runs without the lock: it asks the operation to stop, and whatever that
                // sets off may deliver a result, which needs this mutex.
                lock.unlock();
                onStop();
                lock.lock();
                // This second wait ignores the stop token, so a cancelled caller still waits for
                // an outcome to be delivered.
                resolvedCondition_.wait(lock, [&] { return resolved_; });
            }
        }
        if (error_) std::rethrow_exception(error_);
        return value_;
    }

private:
    void deliver(std::any value, std::exception_ptr error) {
        std::lock_guard guard(mutex_);
        // Later outcomes are dropped. After the watchdog has delivered "unresponsive", the result
        // of the operation that ends at last changes nothing.
        if (resolved_) return;
        resolved_ = true;
        value_ = std::move(value);
        error_ = std::move(error);
        // Lets the spinning waiter see the outcome without the mutex; it still takes the lock
        // before it reads the value.
        published_.store(true, std::memory_order_release);
        resolvedCondition_.notify_all();
    }
    void spinBriefly() const {
        const auto until = std::chrono::steady_clock::now() + spinLimit;
        for (int turn = 0;; ++turn) {
            if (published_.load(std::memory_order_acquire)) return;
            // The time is read only on turns 63, 127, 191 and so on, since reading the clock costs
            // more than testing the flag.
            if ((turn & 63) == 63 && std::chrono::steady_clock::now() >= until) return;
            __builtin_ia32_pause();
        }
    }
    static constexpr std::chrono::microseconds spinLimit{40};
    std::atomic<bool> published_{false};
    std::mutex mutex_;
    std::condition_variable_any resolvedCondition_;
    bool resolved_ = false;
    std::any value_;
    std::exception_ptr error_;
};

// ---------------------------------------------------------------------------------------------------------
// Creation

ModelScheduler::ModelScheduler(std::optional<std::filesystem::path> logURL, RecoveredCallback recovered,
                               Options options)
    : clock_(options.clock ? *options.clock : bootTimeClock()),
      ownConditions_(options.conditions ? nullptr
                                        : std::make_unique<CachedDeviceConditions>(platform::systemDeviceConditions(), clock_)),
      conditions_(options.conditions ? *options.conditions : *ownConditions_),
      pool_(options.pool ? *options.pool : platform::WorkerPool::shared()),
      diagnostics_(options.diagnostics ? std::move(options.diagnostics) : DiagnosticRecorder(&diagnostics::recordDiagnosticEvent)),
      eventLog_(logURL, clock_, conditions_),
      logURL_(std::move(logURL)),
      recovered_(std::move(recovered)),
      timers_(clock_) {}

ModelScheduler::~ModelScheduler() {
    // Must come before the wait below: it asks the running operations to stop and keeps new leases
    // from being granted.
    shutdown();
    // Operation tasks still running hold this scheduler; wait for their leases to end.
    Lock lock(mutex_);
    operationsDone_.wait(lock, [&] { return runningOperations_ == 0; });
}

// ---------------------------------------------------------------------------------------------------------
// Event log

void ModelScheduler::log(const std::string& id, Model model, Priority priority, const std::string& event,
                         const std::string& operationKind, std::int64_t inputSize, std::optional<std::int64_t> elapsed) {
    // The id is written in upper case, as in recordOperationError, so a log line and a diagnostic
    // event can be matched. active_ is keyed by the id as it was created.
    eventLog_.write(upper(id), rawValue(model), revision(model), operationKind, inputSize, rawValue(priority), event,
                    elapsed);
}

// ---------------------------------------------------------------------------------------------------------
// Acquisition

void ModelScheduler::acquire(const std::string& id, Model model, Priority priority, const std::string& operationKind,
                             std::int64_t inputSize, bool recordNormal, std::stop_token stop) {
    // Returns with a lease for `id` in active_, which the caller must end with finish, or throws
    // and leaves none. The checks up to the queuing refuse at once; after that the thread sleeps
    // until resume is called for its request.
    Lock lock(mutex_);
    if (isShuttingDown_) throw CancellationError();
    // A speech session shuts out everything but searches, and they are refused rather than queued.
    if (speechSessionID_ && priority != Priority::search) throw SchedulerError::deferred();
    {
        auto found = states_.find(model);
        if (found != states_.end() && found->second.maintenance) throw SchedulerError::deferred();
        if (found != states_.end() && found->second.unhealthy) throw SchedulerError::unhealthy(model);
    }
    if (isLowPriority(priority)) {
        if (conditions_.isLowPowerModeEnabled()) throw SchedulerError::deferred();
        auto thermal = conditions_.thermalState();
        if (thermal == platform::ThermalState::serious || thermal == platform::ThermalState::critical)
            throw SchedulerError::deferred();
        if (conditions_.availableMemoryBytes() < oneGiB) throw SchedulerError::deferred();
    }
    bool unloaded = false;
    // A background request does not push out another model while a search session is open, since
    // the search may need it.
    if (!(priority == Priority::background && !searchSessions_.empty())) unloaded = unloadOtherModels(lock, model);
    // A request refused after it unloaded a model still lets in the waiters that model kept out: they queued
    // while it was unloading, and no later event would admit them.
    const auto refuse = [&](auto error) {
        if (unloaded) admitWaiters();
        throw error;
    };
    // unloadOtherModels may have released the lock, so shutdown and quarantine are tested a second
    // time.
    if (isShuttingDown_) throw CancellationError();
    if (auto found = states_.find(model); found != states_.end() && found->second.unhealthy)
        refuse(SchedulerError::unhealthy(model));
    if (isLowPriority(priority)) {
        // A low-priority request is not queued behind other work. An open search session, a
        // running lease, a waiter of higher priority or its own model being unloaded defers it; a
        // waiter of equal priority does not.
        bool busy = !searchSessions_.empty() || !active_.empty();
        for (const auto& waiting : waiting_)
            if (rawValue(waiting.priority) > rawValue(priority)) busy = true;
        for (const auto& [leaseID, lease] : active_)
            if (rawValue(lease.priority) > rawValue(priority) || lease.model == model) busy = true;
        if (auto found = states_.find(model); found != states_.end() && found->second.unloading) busy = true;
        if (busy) refuse(SchedulerError::deferred());
    }

    // Shared between this frame and the queue entry, because admitWaiters moves the entry out of
    // waiting_ before it signals.
    auto resumption = std::make_shared<Resumption>();
    waiting_.push_back(Waiting{id, model, priority, ++nextOrder_, operationKind, inputSize, recordNormal, resumption});
    // Queued first, then the leases are asked to stop: requestStops releases the lock, and a lease
    // that ends in that moment must find this request in waiting_.
    if (priority == Priority::background || priority == Priority::search) requestStops(lock, preemptLocked(priority));
    admitWaiters();

    // The request may already have been granted or failed while the lock was released above.
    if (!resumption->done) {
        bool done = resumption->resumed.wait(lock, stop, [&] { return resumption->done; });
        if (!done) {
            // With the lock held and `done` still false, the request is still queued, so this
            // removes it and sets its cancellation error.
            cancelWaitingLocked(id);
            resumption->resumed.wait(lock, [&] { return resumption->done; });
        }
    }
    if (resumption->error) std::rethrow_exception(resumption->error);
}

// Call with mutex_ held and the request already taken out of waiting_. A null error means that the
// lease was granted.
void ModelScheduler::resume(Waiting& waiting, std::exception_ptr error) {
    waiting.resumption->done = true;
    waiting.resumption->error = std::move(error);
    waiting.resumption->resumed.notify_all();
}

// A model counts as resident while it is warm and also while its unload action has not yet
// returned.
bool ModelScheduler::anyResidentOtherThan(Model model) const {
    for (const auto& [m, state] : states_)
        if (m != model && (state.warm || state.unloading)) return true;
    return false;
}

// Makes room for `except` and tells whether a model was unloaded. Does nothing while a lease runs,
// or when `except` is itself resident and needs no room. The lock may be released on the way, so
// the caller must not keep iterators or earlier findings across the call.
bool ModelScheduler::unloadOtherModels(Lock& lock, Model except) {
    if (!active_.empty()) return false;
    std::vector<Model> resident;
    for (const auto& [m, state] : states_)
        if (state.warm || state.unloading) resident.push_back(m);
    if (resident.empty() || std::find(resident.begin(), resident.end(), except) != resident.end()) return false;
    bool unloaded = false;
    for (Model m : resident) {
        if (m == except) continue;
        bool leased = false;
        // Asked again for each model, because the lock was free during the previous unload and a
        // lease may have been granted then.
        for (const auto& [leaseID, lease] : active_)
            if (lease.model == m) leased = true;
        if (leased) continue;
        auto found = states_.find(m);
        if (found == states_.end() || !found->second.warm || found->second.unloading) continue;
        ModelState& state = found->second;
        cancelTimer(state);
        // A timer callback that is already past its cancelled check is turned away by
        // unloadIfIdle, which compares this number.
        state.generation += 1;
        state.warm = false;
        // Set before the lock is released: canAdmit refuses the model itself, and canLoad refuses
        // models that are not resident.
        state.unloading = true;
        unloaded = true;
        // Copied, because registerModel may replace the stored action while the lock is free.
        UnloadAction unload = state.unload;
        if (unload) {
            lock.unlock();
            try {
                unload();
            } catch (...) {
            }
            lock.lock();
        }
        // Cleared even when the action threw; otherwise the model would count as resident for
        // good.
        if (auto again = states_.find(m); again != states_.end()) again->second.unloading = false;
    }
    return unloaded;
}

// A resident model can be used as it is; another one must wait until nothing is resident. With
// only language warm, language gives true and embedding false. A running lease of whatever model
// gives false, which keeps the leases to one at a time.
bool ModelScheduler::canLoad(Model model) const {
    if (!active_.empty()) return false;
    bool anyResident = false;
    for (const auto& [m, state] : states_) {
        if (state.warm || state.unloading) {
            anyResident = true;
            if (m == model) return true;
        }
    }
    return !anyResident;
}

// Does not test `unhealthy`: admitWaiters has to pick such a request in order to fail it, where a
// refusal here would leave it waiting.
bool ModelScheduler::canAdmit(const Waiting& waiting) const {
    if (speechSessionID_ && waiting.priority != Priority::search) return false;
    if (isLowPriority(waiting.priority) && !searchSessions_.empty()) return false;
    if (auto found = states_.find(waiting.model); found != states_.end()) {
        if (found->second.maintenance) return false;
        if (found->second.unloading) return false;
    }
    for (const auto& [leaseID, lease] : active_)
        if (lease.model == waiting.model) return false;
    return canLoad(waiting.model);
}

void ModelScheduler::admitWaiters() {
    if (isShuttingDown_) return;
    // Highest priority first, then the order of arrival.
    std::stable_sort(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
        if (a.priority != b.priority) return rawValue(a.priority) > rawValue(b.priority);
        return a.order < b.order;
    });
    for (;;) {
        // Takes the first request that can run, not simply the first one. If language is warm, a
        // search waiting for embedding does not block a user-initiated request for language behind
        // it.
        auto chosen = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return canAdmit(w); });
        if (chosen == waiting_.end()) return;
        Waiting request = std::move(*chosen);
        waiting_.erase(chosen);
        auto found = states_.find(request.model);
        if (found != states_.end() && found->second.unhealthy) {
            resume(request, std::make_exception_ptr(SchedulerError::unhealthy(request.model)));
            // Searches from the start again, since the erase made the iterator invalid.
            continue;
        }
        if (found != states_.end()) {
            // A granted lease disarms the idle unload. The new generation also turns away a
            // callback that was already under way.
            cancelTimer(found->second);
            found->second.generation += 1;
        }
        // The stop function is null until runAttemptErased sets it; a preemption before that only
        // leaves its mark. With this lease in place canAdmit is false for the remaining waiters,
        // so the next turn ends the loop.
        active_.emplace(request.id, Active{request.id, request.model, request.priority, nullptr, false, false,
                                           request.operationKind, request.inputSize, request.recordNormal,
                                           clock_.now()});
        resume(request, nullptr);
    }
}

void ModelScheduler::preemptLowerPriority(Priority priority) {
    Lock lock(mutex_);
    requestStops(lock, preemptLocked(priority));
}

// Marks leases of strictly lower priority; equal priority is left alone. The stop functions are
// returned, not called, because the lock is held.
ModelScheduler::StopRequests ModelScheduler::preemptLocked(Priority priority) {
    StopRequests requests;
    for (auto& [leaseID, lease] : active_) {
        if (rawValue(lease.priority) >= rawValue(priority)) continue;
        // Logged on the first request only, while the stop function is handed out again on each
        // call.
        if (!lease.preempted)
            log(lease.id, lease.model, lease.priority, "preempt_requested", lease.operationKind, lease.inputSize);
        lease.preempted = true;
        if (lease.cancel) requests.push_back(lease.cancel);
    }
    return requests;
}

void ModelScheduler::requestStops(Lock& lock, StopRequests requests) {
    if (requests.empty()) return;
    // A stop request runs its registered callbacks on this thread, and they may need mutex_. The
    // caller must look up its state again afterwards.
    lock.unlock();
    for (auto& request : requests) request();
    lock.lock();
}

void ModelScheduler::cancelWaiting(const std::string& id) {
    Lock lock(mutex_);
    cancelWaitingLocked(id);
}

// Returns false when the id is no longer queued, for example because it was just granted a lease;
// that lease is not touched.
bool ModelScheduler::cancelWaitingLocked(const std::string& id) {
    auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    if (found == waiting_.end()) return false;
    Waiting request = std::move(*found);
    waiting_.erase(found);
    resume(request, std::make_exception_ptr(CancellationError()));
    admitWaiters();
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Completion, quarantine, idle unloading

void ModelScheduler::cancelTimer(ModelState& state) {
    if (state.timer) {
        // Cancelling in timers_ does not reach a callback already posted to timerExecutor_; the
        // flag does.
        state.timer->cancelled->store(true);
        timers_.cancel(state.timer->id);
        state.timer.reset();
    }
}

// The caller must store the returned timer in the model's state before it releases the lock, or
// cancelTimer cannot find it.
ModelScheduler::Timer ModelScheduler::armIdleTimer(Model model, std::uint64_t generation, Duration delay) {
    Timer timer;
    timer.cancelled = std::make_shared<std::atomic<bool>>(false);
    auto cancelled = timer.cancelled;
    timer.id = timers_.schedule(delay, [this, model, generation, cancelled] {
        if (cancelled->load()) return;
        // The unload is posted to another executor so that a slow action does not run inside a
        // callback of timers_, which also serves the deadline watchdogs.
        timerExecutor_.post([this, model, generation, cancelled] {
            if (cancelled->load()) return;
            unloadIfIdle(model, generation);
        });
    });
    return timer;
}

// Ends a lease; an id that is not active is ignored, so a second call has no effect. After that a
// timed-out or quarantined model is unloaded, a speech session unloads the model too, and
// otherwise it stays warm with an idle timer if it is still loaded.
void ModelScheduler::finish(const std::string& id, Model model, bool modelLoaded) {
    Lock lock(mutex_);
    auto found = active_.find(id);
    if (found == active_.end()) return;
    Active lease = std::move(found->second);
    active_.erase(found);

    // After a shutdown nothing is unloaded or admitted; only the idle timer is disarmed.
    if (isShuttingDown_) {
        if (auto state = states_.find(model); state != states_.end()) cancelTimer(state->second);
        return;
    }
    ModelState& initial = states_[model];
    // The lease is already gone from active_, so this mark keeps the model from being leased while
    // the lock is released below.
    initial.unloading = true;
    const bool wasUnhealthy = initial.unhealthy;
    // Stands in for the state should it be absent after the lock was released. The timer is left
    // out because a copy of it must not be taken for an armed one.
    ModelState fallback = initial;
    fallback.timer.reset();

    // Covers a lease that overran its deadline but ended within the grace, and a model quarantined
    // after it. Both unload the model; only the second calls recovered_.
    if (wasUnhealthy || lease.timedOut) {
        UnloadAction unload = initial.unload;
        if (unload) {
            lock.unlock();
            try {
                unload();
            } catch (...) {
            }
            lock.lock();
        }
        ModelState& state = states_[model];
        state.unloading = false;
        // The quarantine ends here, once the operation that held the model has returned and the
        // unload action has run.
        state.unhealthy = false;
        state.warm = false;
        log(lease.id, model, lease.priority, "safe_cleanup_after_timeout", lease.operationKind, lease.inputSize);
        if (wasUnhealthy && recovered_) {
            // The callback runs without the lock and its exceptions are dropped, so the waiters
            // are admitted in either case.
            lock.unlock();
            try {
                recovered_(model);
            } catch (...) {
            }
            lock.lock();
        }
        admitWaiters();
        return;
    }

    // During a speech session the model is given up at once instead of being kept warm.
    if (speechSessionID_) {
        cancelTimer(initial);
        UnloadAction unload = initial.unload;
        if (unload) {
            lock.unlock();
            try {
                unload();
            } catch (...) {
            }
            lock.lock();
        }
        ModelState& state = states_[model];
        state.timer.reset();
        state.warm = false;
        state.unloading = false;
        admitWaiters();
        return;
    }

    bool loaded = modelLoaded;
    // The check runs without the lock. A throw counts as not loaded; with no check registered,
    // `modelLoaded` alone decides.
    if (LoadedCheck check = initial.isLoaded) {
        lock.unlock();
        bool answer = false;
        try {
            answer = check();
        } catch (...) {
        }
        lock.lock();
        loaded = answer && modelLoaded;
    }
    auto current = states_.find(model);
    if (current == states_.end()) current = states_.emplace(model, fallback).first;
    ModelState& state = current->second;
    cancelTimer(state);
    state.warm = loaded;
    state.unloading = false;
    state.generation += 1;
    // A quarantine may have come in while the check ran; an unhealthy model gets no keep-warm
    // timer.
    if (state.warm && !state.unhealthy) {
        // Memory is read afresh at each keep-warm decision, not taken from the admission cache.
        Duration delay = conditions_.currentAvailableMemoryBytes() < fourGiB ? keepWarmLowMemory : keepWarm;
        // Takes the generation raised just above. With 3 GiB available the timer runs for 30 s,
        // with 8 GiB for 60 s.
        state.timer = armIdleTimer(model, state.generation, delay);
    }
    // Written for an operation that failed or was preempted as well. The elapsed time is wall time
    // since the lease was granted, in whole milliseconds.
    if (lease.recordNormal) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - lease.startedAt).count();
        log(lease.id, model, lease.priority, "finished", lease.operationKind, lease.inputSize, elapsed);
    }
    if (!waiting_.empty()) {
        const Waiting* next = &waiting_.front();
        for (const auto& w : waiting_)
            if (rawValue(w.priority) > rawValue(next->priority)) next = &w;  // first of the highest priority
        // Copied out because unloadOtherModels may release the lock, and `next` points into a
        // queue that can change meanwhile.
        Priority nextPriority = next->priority;
        Model nextModel = next->model;
        // While a search session is open, a low-priority waiter does not get the current model
        // unloaded.
        if (nextPriority == Priority::userInitiated || nextPriority == Priority::search || searchSessions_.empty())
            unloadOtherModels(lock, nextModel);
    }
    admitWaiters();
}

// Called when an idle timer comes due. A different generation means that the model was leased,
// unloaded or kept warm anew since the timer was armed, and the call does nothing.
void ModelScheduler::unloadIfIdle(Model model, std::uint64_t generation) {
    Lock lock(mutex_);
    auto found = states_.find(model);
    if (found == states_.end() || found->second.generation != generation) return;
    bool leasedHere = false, leasedElsewhere = false;
    for (const auto& [leaseID, lease] : active_) (lease.model == model ? leasedHere : leasedElsewhere) = true;
    if (leasedHere) return;
    if (leasedElsewhere) {
        // Keeps the same generation, so the next callback is still accepted if nothing happens to
        // the model in between.
        found->second.timer = armIdleTimer(model, generation, busyRecheck);
        return;
    }
    bool wantedHere = std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.model == model; });
    // A waiter for this model gets its chance before the unload; if it is granted the lease, the
    // model stays.
    if (wantedHere) {
        admitWaiters();
        for (const auto& [leaseID, lease] : active_)
            if (lease.model == model) return;
    }
    // True for an empty queue as well, so an unwanted model may also be kept when memory is
    // plentiful.
    bool onlyThisModelWanted =
        std::all_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.model == model; });
    found = states_.find(model);
    if (found == states_.end()) return;
    // With 8 GiB available and no waiters, a model idle for 60 s is looked at again every 300 s
    // and stays loaded until memory drops to 4 GiB or less, or another model is wanted.
    if (conditions_.currentAvailableMemoryBytes() > fourGiB && onlyThisModelWanted) {
        found->second.timer = armIdleTimer(model, generation, extendedKeepWarm);
        return;
    }
    ModelState& state = found->second;
    state.warm = false;
    state.unloading = true;
    state.timer.reset();
    state.generation += 1;
    UnloadAction unload = state.unload;
    if (unload) {
        lock.unlock();
        try {
            unload();
        } catch (...) {
        }
        lock.lock();
    }
    if (auto again = states_.find(model); again != states_.end()) again->second.unloading = false;
    admitWaiters();
}

void ModelScheduler::quarantine(Model model) {
    Lock lock(mutex_);
    quarantineLocked(model);
}

// Fails the model's waiters and blocks new requests, but leaves a running lease in active_,
// because its operation may still be using the model. finish lifts the mark when that lease ends.
void ModelScheduler::quarantineLocked(Model model) {
    ModelState& state = states_[model];
    cancelTimer(state);
    state.unhealthy = true;
    std::vector<Waiting> failed;
    std::vector<Waiting> kept;
    // The queue is split before anyone is signalled, so waiters for other models keep their place.
    for (auto& w : waiting_) (w.model == model ? failed : kept).push_back(std::move(w));
    waiting_ = std::move(kept);
    for (auto& w : failed) resume(w, std::make_exception_ptr(SchedulerError::unhealthy(model)));
    admitWaiters();
}

bool ModelScheduler::isPreempted(const std::string& id) {
    Lock lock(mutex_);
    auto found = active_.find(id);
    // False once the lease has ended, so the answer must be taken before finish.
    return found != active_.end() && found->second.preempted;
}

bool ModelScheduler::isTimedOut(const std::string& id) {
    Lock lock(mutex_);
    auto found = active_.find(id);
    return found != active_.end() && found->second.timedOut;
}

// ---------------------------------------------------------------------------------------------------------
// Sessions, registration, maintenance, shutdown

void ModelScheduler::shutdown() {
    // Returns without waiting for the operations; waitUntilIdle or the destructor does that. A
    // second call does nothing.
    Lock lock(mutex_);
    if (isShuttingDown_) return;
    // Set first, since the lock is released at the end and no request may be granted from then on.
    isShuttingDown_ = true;
    auto taken = std::move(waiting_);
    // A vector that was moved from has no promised content, so it is emptied explicitly.
    waiting_.clear();
    for (auto& w : taken) resume(w, std::make_exception_ptr(CancellationError()));
    for (auto& [m, state] : states_) cancelTimer(state);
    StopRequests requests;
    for (auto& [leaseID, lease] : active_) {
        // Makes the operation's outcome "preempted", unless it had already timed out, even if it
        // still returns a value.
        lease.preempted = true;
        if (lease.cancel) requests.push_back(lease.cancel);
    }
    requestStops(lock, std::move(requests));
}

// Does not keep new leases out, so idleness may be over by the time the caller acts on it. With a
// timeout of 120 ms and a lease that stays, the sleeps are 50, 50 and 20 ms, then false is
// returned.
bool ModelScheduler::waitUntilIdle(Duration timeout) {
    const auto deadline = clock_.steadyNow() + timeout;
    Lock lock(mutex_);
    while (!active_.empty()) {
        auto now = clock_.steadyNow();
        if (now >= deadline) return false;
        // Idleness is found by polling; nothing wakes this wait when the last lease ends.
        lock.unlock();
        clock_.sleepUntil(std::min(now + idlePoll, deadline));
        lock.lock();
    }
    return true;
}

// Takes the model down whether or not it is warm; the caller has made sure that it holds no lease.
void ModelScheduler::unloadForSpeech(Lock& lock, Model model) {
    auto found = states_.find(model);
    if (found == states_.end()) return;
    ModelState& state = found->second;
    cancelTimer(state);
    state.warm = false;
    state.unloading = true;
    state.generation += 1;
    UnloadAction unload = state.unload;
    if (unload) {
        lock.unlock();
        try {
            unload();
        } catch (...) {
        }
        lock.lock();
    }
    if (auto again = states_.find(model); again != states_.end()) again->second.unloading = false;
}

void ModelScheduler::beginSpeechSession(const std::string& id) {
    Lock lock(mutex_);
    // Set before the lock is released for the stop requests, so non-search requests arriving
    // meanwhile are refused. A second session replaces the first, whose id then no longer ends
    // anything.
    speechSessionID_ = id;
    requestStops(lock, preemptLocked(Priority::search));
    // Runs over a fixed list instead of states_, which may change while an unload has released the
    // lock.
    for (Model m : {Model::language, Model::embedding, Model::vision}) {
        auto found = states_.find(m);
        if (found == states_.end() || !found->second.warm || found->second.unloading) continue;
        bool leased = false;
        for (const auto& [leaseID, lease] : active_)
            if (lease.model == m) leased = true;
        // finish unloads this model when its lease ends, because it finds the speech session set.
        if (leased) continue;
        unloadForSpeech(lock, m);
    }
    // A search that queued while a model was unloading may be admitted now.
    admitWaiters();
}

void ModelScheduler::endSpeechSession(const std::string& id) {
    Lock lock(mutex_);
    if (!speechSessionID_ || *speechSessionID_ != id) return;
    speechSessionID_.reset();
    // Requests queued before the session began were held back, not failed; they may go on now.
    admitWaiters();
}

bool ModelScheduler::isSpeechSessionActive() {
    Lock lock(mutex_);
    return speechSessionID_.has_value();
}

bool ModelScheduler::isAvailable(Model model) {
    Lock lock(mutex_);
    auto found = states_.find(model);
    // A model without a state has been neither registered nor used, and nothing speaks against it.
    if (found == states_.end()) return true;
    return !found->second.unhealthy && !found->second.unloading;
}

void ModelScheduler::registerModel(Model model, UnloadAction unload, LoadedCheck isLoaded) {
    Lock lock(mutex_);
    // Replaces only the two callbacks; the flags, generation and timer of an existing state stay
    // as they are.
    ModelState& state = states_[model];
    state.unload = std::move(unload);
    state.isLoaded = std::move(isLoaded);
}

// On true the model is unloaded and stays closed until endMaintenance, which the caller owes. On
// false this call holds nothing: the model was already in maintenance or the timeout passed. The
// caller must then not call endMaintenance, which could end someone else's.
bool ModelScheduler::beginMaintenance(Model model, Duration timeout) {
    Lock lock(mutex_);
    if (auto found = states_.find(model); found != states_.end() && found->second.maintenance) return false;
    {
        ModelState& state = states_[model];
        cancelTimer(state);
        state.unloading = true;
        state.maintenance = true;
    }
    std::vector<Waiting> failed, kept;
    for (auto& w : waiting_) (w.model == model ? failed : kept).push_back(std::move(w));
    waiting_ = std::move(kept);
    for (auto& w : failed) resume(w, std::make_exception_ptr(SchedulerError::deferred()));
    // The leases are asked to stop without the preempted mark, so their callers receive the
    // operation's own result or error.
    StopRequests requests;
    for (auto& [leaseID, lease] : active_)
        if (lease.model == model && lease.cancel) requests.push_back(lease.cancel);
    requestStops(lock, std::move(requests));

    const auto deadline = clock_.steadyNow() + timeout;
    for (;;) {
        // Waits for leases of other models too, although only those of this model were asked to
        // stop.
        if (active_.empty()) {
            UnloadAction unload = states_[model].unload;
            if (unload) {
                lock.unlock();
                try {
                    unload();
                } catch (...) {
                }
                lock.lock();
            }
            ModelState& state = states_[model];
            state.warm = false;
            // `maintenance` stays set, so requests for this model are still deferred after the
            // return.
            state.unloading = false;
            return true;
        }
        auto now = clock_.steadyNow();
        if (now >= deadline) {
            ModelState& state = states_[model];
            // On a timeout both marks are taken back and the model can be leased again.
            state.unloading = false;
            state.maintenance = false;
            admitWaiters();
            return false;
        }
        lock.unlock();
        clock_.sleepUntil(std::min(now + maintenancePoll, deadline));
        lock.lock();
    }
}

void ModelScheduler::endMaintenance(Model model) {
    Lock lock(mutex_);
    if (auto found = states_.find(model); found != states_.end()) found->second.maintenance = false;
    admitWaiters();
}

std::string ModelScheduler::beginSearchSession() {
    Lock lock(mutex_);
    std::string id = platform::randomUUID();
    // The session is recorded before the stops, so low-priority requests find it while the lock is
    // released. Sessions may overlap: with two open, ending one still leaves the low-priority
    // waiters held back.
    searchSessions_.insert(id);
    requestStops(lock, preemptLocked(Priority::search));
    return id;
}

void ModelScheduler::endSearchSession(const std::string& id) {
    Lock lock(mutex_);
    // Erasing an unknown id does nothing, so ending a session twice is harmless.
    searchSessions_.erase(id);
    admitWaiters();
}

bool ModelScheduler::hasOpenSearchSession() {
    Lock lock(mutex_);
    return !searchSessions_.empty();
}

ModelScheduler::ModelStateSnapshot ModelScheduler::stateOf(Model model) {
    Lock lock(mutex_);
    auto found = states_.find(model);
    if (found == states_.end()) return {};
    const ModelState& s = found->second;
    // A timer id of 0 stands for no armed timer.
    return {s.warm, s.unhealthy, s.unloading, s.maintenance, s.timer.has_value(), s.generation,
            s.timer ? s.timer->id : 0};
}

std::size_t ModelScheduler::waitingCount() {
    Lock lock(mutex_);
    return waiting_.size();
}

std::size_t ModelScheduler::activeCount() {
    Lock lock(mutex_);
    return active_.size();
}

std::uint64_t ModelScheduler::nextOrder() {
    Lock lock(mutex_);
    // This is the number of the request queued last, because acquire raises the counter before
    // using it: after the third request it is 3, if the count began at 0.
    return nextOrder_;
}

// ---------------------------------------------------------------------------------------------------------
// Running operations

std::any ModelScheduler::runErased(Model model, Duration deadline, const std::string& operationKind,
                                   std::int64_t inputSize, ErasedOperation operation, const Context& context) {
    // Tries once more after a timeout, with a new lease and the full deadline again, so a 10 s
    // deadline may cost two rounds. The operation is copied into the first attempt and must bear
    // being run twice. Other failures are not retried, among them "unresponsive", which leaves the
    // model quarantined.
    try {
        return runAttemptErased(model, context.currentPriority, deadline, standardGrace, operationKind, inputSize, true,
                                operation, context.stop);
    } catch (const SchedulerError& error) {
        if (error.kind() != SchedulerError::Kind::timedOut) throw;
    }
    if (context.stop.stop_requested()) throw CancellationError();
    return runAttemptErased(model, context.currentPriority, deadline, standardGrace, operationKind, inputSize, true,
                            operation, context.stop);
}

std::any ModelScheduler::runAttemptErased(Model model, Priority priority, Duration deadline, Duration grace,
                                          const std::string& operationKind, std::int64_t inputSize, bool recordNormal,
                                          ErasedOperation operation, std::stop_token callerStop) {
    const std::string id = platform::randomUUID();
    // A throw leaves no lease behind, so there is nothing to finish.
    acquire(id, model, priority, operationKind, inputSize, recordNormal, callerStop);

    Lock lock(mutex_);
    // A stop or shutdown may fall between the grant and this point. The lease exists by now and
    // must be given back, with the lock released because finish takes it.
    if (callerStop.stop_requested() || isShuttingDown_) {
        lock.unlock();
        finish(id, model, true);
        throw CancellationError();
    }
    if (recordNormal) log(id, model, priority, "started", operationKind, inputSize);

    // These objects are shared because the operation and the timers can outlast this call: after
    // "unresponsive" the caller has its error while the work still runs.
    auto holder = std::make_shared<ScheduledResult>();
    auto operationStop = std::make_shared<std::stop_source>();
    auto watchdogCancelled = std::make_shared<std::atomic<bool>>(false);
    auto watchdogTimer = std::make_shared<std::atomic<std::uint64_t>>(0);

    if (auto found = active_.find(id); found != active_.end()) {
        // From here on preemption, maintenance and shutdown can reach the operation. A preemption
        // that came earlier found no stop function and is caught up with by the next test.
        found->second.cancel = [operationStop] { operationStop->request_stop(); };
        // The operation has not started, so no stop callback can run here under the lock.
        if (found->second.preempted) operationStop->request_stop();
    }

    // The deadline watchdog: acts only while the lease is still active; never finishes the lease. It is set
    // before the operation is handed to the pool, so the deadline counts from before the work can start.
    auto onGrace = [this, id, model, priority, operationKind, inputSize, holder, watchdogCancelled] {
        if (watchdogCancelled->load()) return;
        Lock lock(mutex_);
        // The lease may have ended while this callback waited for the lock; then there is nothing
        // to quarantine.
        if (!active_.count(id)) return;
        quarantineLocked(model);
        log(id, model, priority, "quarantined_unresponsive", operationKind, inputSize);
        lock.unlock();
        // The caller is released although the operation still runs. Its lease stays in active_, so
        // no other model is admitted until it returns.
        holder->resolve(std::make_exception_ptr(SchedulerError::unresponsive(model)));
    };
    // Scheduled with the lock held: a callback that fires at once waits for it, so the grace
    // timer's id cannot be overwritten by the deadline timer's.
    watchdogTimer->store(timers_.schedule(deadline, [this, id, model, priority, operationKind, inputSize, grace,
                                                      operationStop, watchdogCancelled, watchdogTimer, onGrace] {
        if (watchdogCancelled->load()) return;
        Lock lock(mutex_);
        auto found = active_.find(id);
        if (found == active_.end()) return;
        // The grace starts before the cancellation is logged: whoever sees the log line (a clock that
        // is moved on by hand, in tests) sees a grace already counting from this moment.
        found->second.timedOut = true;
        watchdogTimer->store(timers_.schedule(grace, onGrace));
        log(id, model, priority, "cancel_requested_after_deadline", operationKind, inputSize);
        lock.unlock();
        // Requested after the unlock, since stop callbacks run on this thread and may need mutex_.
        operationStop->request_stop();
    }));
    // The operation task: runs the work on the pool, ends the lease, then delivers the outcome.
    ++runningOperations_;
    // The count was raised under the lock before the hand-over, so the destructor also waits for a
    // task that is still queued in the pool.
    pool_.submit(rawValue(priority), [this, id, model, priority, operationKind, inputSize, holder, operationStop,
                                      operation = std::move(operation)](platform::TaskContext&) {
        std::any value;
        std::exception_ptr error;
        try {
            value = operation(operationStop->get_token());
        } catch (...) {
            error = std::current_exception();
        }
        bool timedOut = false, preempted = false;
        {
            Lock lock(mutex_);
            // Read before finish, which removes the lease and its flags with it.
            if (auto found = active_.find(id); found != active_.end()) {
                timedOut = found->second.timedOut;
                preempted = found->second.preempted;
            }
            // A cancellation is an expected end and is not recorded as an error.
            if (error && !isCancellation(error)) {
                recordOperationError(id, model, priority, operationKind, inputSize, error);
                log(id, model, priority, "operation_error", operationKind, inputSize);
            }
        }
        // The lease ends before the outcome is delivered, so a caller that starts its next request
        // at once does not run into its own old lease.
        finish(id, model, true);
        {
            // The scheduler may be destroyed as soon as this count drops; only the holder is touched after.
            Lock lock(mutex_);
            if (--runningOperations_ == 0) operationsDone_.notify_all();
        }
        // A timeout outranks a preemption, and both outrank the operation's own result. A value
        // returned after the deadline but within the grace is dropped, and the caller gets "timed
        // out", which runErased retries.
        if (timedOut) holder->resolve(std::make_exception_ptr(SchedulerError::timedOut(model)));
        else if (preempted) holder->resolve(std::make_exception_ptr(SchedulerError::preempted()));
        else if (error) holder->resolve(error);
        else holder->resolve(std::move(value));
    });

    lock.unlock();

    // The flag covers a callback that has already fired; the stored id may be that of the deadline
    // timer or of the grace timer that followed it.
    auto stopWatchdog = [&] {
        watchdogCancelled->store(true);
        timers_.cancel(watchdogTimer->load());
    };
    try {
        // A stop by the caller is only passed on to the operation. The call still returns after
        // the operation has ended or the watchdog has given up on it.
        std::any value = holder->wait(callerStop, [operationStop] { operationStop->request_stop(); });
        stopWatchdog();
        return value;
    } catch (...) {
        stopWatchdog();
        throw;
    }
}

void ModelScheduler::recordOperationError(const std::string& id, Model model, Priority /*priority*/,
                                          const std::string& operationKind, std::int64_t inputSize,
                                          const std::exception_ptr& error) {
    // Called with mutex_ held, so diagnostics_ must not call back into the scheduler. These
    // defaults remain for a thrown value that none of the typed handlers below matches.
    std::string type = "unknown", domain = "tessaril.UnknownError", description, details = "[:]";
    long code = 0;
    // The handlers are tried from top to bottom, so the general std::exception one has to follow
    // those for the special types.
    try {
        std::rethrow_exception(error);
    } catch (const SchedulerError& e) {
        type = demangled(typeid(e).name());
        domain = "tessaril.ModelScheduler.SchedulerError";
        code = static_cast<long>(e.kind());
        description = e.localizedDescription();
    } catch (const TessarilLocalizedError& e) {
        type = demangled(typeid(e).name());
        domain = type;
        // This type supplies no number, so 1 is reported, as for a plain std::exception.
        code = 1;
        description = e.localizedDescription();
    } catch (const platform::DomainError& e) {
        type = demangled(typeid(e).name());
        domain = e.domain();
        code = e.code();
        description = e.what();
    } catch (const std::system_error& e) {
        type = demangled(typeid(e).name());
        domain = e.code().category().name();
        code = e.code().value();
        description = e.what();
    } catch (const std::exception& e) {
        type = demangled(typeid(e).name());
        domain = type;
        code = 1;
        description = e.what();
    } catch (...) {
    }
    // The text no "x" gives ["description": "no \"x\""]; an empty description leaves the empty
    // form [:].
    if (!description.empty()) details = "[" + debugQuoted("description") + ": " + debugQuoted(description) + "]";
    std::map<std::string, std::string> fields{
        {"model", rawValue(model)},
        {"operation", operationKind},
        {"operation_id", upper(id)},
        {"input_size", std::to_string(inputSize)},
        {"error_type", type},
        {"error_domain", domain},
        {"error_code", std::to_string(code)},
        {"error_description", description},
        {"error_details", details},
    };
    // A failing recorder must not throw out of here: the exception would leave the pool task
    // before finish, and the lease would never end.
    try {
        diagnostics_("model_operation_error", fields, diagnostics::currentCallStackSymbols());
    } catch (...) {
    }
}

}  // namespace tessaril::models
