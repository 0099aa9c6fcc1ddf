#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "models/scheduler/BootTimeClock.hpp"
#include "models/scheduler/SchedulerEventLog.hpp"
#include "platform/TimerQueue.hpp"
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"
#include "platform/DeviceConditions.hpp"

// The single gate through which every on-device model operation runs (language, embedding and vision
// model). A caller obtains a lease before touching a model; at most one lease is active at a time and a
// lease is granted only when its model is already resident or no model is resident. Low-priority work
// (vision, background) never waits: it is refused with SchedulerError `deferred` whenever the scheduler is
// busy or the device is constrained. User work (userInitiated, search) queues and is admitted by priority,
// then by arrival.
//
// The scheduler behaves as an actor: its state is touched by one operation step at a time (under one lock
// that is released only where an operation waits: model unload actions, loaded-checks, the `recovered`
// callback and the caller's own wait). Model work itself runs on the worker pool, never under that lock, so
// the deadline watchdog can always act. Idle and deadline timers run on an injectable clock.
namespace tessaril::models {

// What a scheduler is built on; every member has a default for the app.
struct ModelSchedulerOptions {
    // Receives a crash-diagnostics event (kind, fields, stack); the default writes the app's event file.
    using DiagnosticRecorder =
        std::function<void(const std::string&, const std::map<std::string, std::string>&, const std::vector<std::string>&)>;
    const platform::Clock* clock = nullptr;                  // default: the boot-time clock
    // Default: the Linux reader behind a cache of half a second (its files are slow to read).
    const platform::DeviceConditions* conditions = nullptr;
    platform::WorkerPool* pool = nullptr;                    // default: the shared worker pool
    DiagnosticRecorder diagnostics;                          // default: recordDiagnosticEvent
};

class ModelScheduler {
public:
    enum class Model { language, embedding, vision };
    enum class Priority : int { vision = -1, background = 0, userInitiated = 1, search = 2 };

    static std::string rawValue(Model model);
    static std::optional<Model> modelFromRawValue(std::string_view raw);
    static int rawValue(Priority priority) { return static_cast<int>(priority); }
    static std::optional<Priority> priorityFromRawValue(int raw);
    // The pinned revision written to the event log for each model.
    static std::string revision(Model model);

    // The errors thrown to model callers; the description is the user-facing text in the interface language.
    class SchedulerError : public TessarilLocalizedError {
    public:
        enum class Kind { timedOut, unhealthy, unresponsive, deferred, preempted };
        static SchedulerError timedOut(Model model) { return SchedulerError(Kind::timedOut, model); }
        static SchedulerError unhealthy(Model model) { return SchedulerError(Kind::unhealthy, model); }
        static SchedulerError unresponsive(Model model) { return SchedulerError(Kind::unresponsive, model); }
        static SchedulerError deferred() { return SchedulerError(Kind::deferred, std::nullopt); }
        static SchedulerError preempted() { return SchedulerError(Kind::preempted, std::nullopt); }
        Kind kind() const { return kind_; }
        std::optional<Model> model() const { return model_; }
        std::string localizedDescription() const override;
        bool operator==(const SchedulerError& other) const { return kind_ == other.kind_ && model_ == other.model_; }

    private:
        SchedulerError(Kind kind, std::optional<Model> model) : kind_(kind), model_(model) {}
        Kind kind_;
        std::optional<Model> model_;
    };

    // The explicit context that model work carries instead of a task-local value: the priority of the calling
    // work (`currentPriority`, default background) and the caller's stop token (its cancellation).
    struct Context {
        Priority currentPriority = Priority::background;
        std::stop_token stop;
    };

    using Duration = std::chrono::nanoseconds;
    using UnloadAction = std::function<void()>;
    using LoadedCheck = std::function<bool()>;
    using RecoveredCallback = std::function<void(Model)>;
    // Receives a crash-diagnostics event (kind, fields, stack); the default writes the app's event file.
    using DiagnosticRecorder = ModelSchedulerOptions::DiagnosticRecorder;

    using Options = ModelSchedulerOptions;

    ModelScheduler(std::optional<std::filesystem::path> logURL, RecoveredCallback recovered, Options options = {});
    ~ModelScheduler();
    ModelScheduler(const ModelScheduler&) = delete;
    ModelScheduler& operator=(const ModelScheduler&) = delete;

    // Leases and admission.
    // Blocks until the lease is granted, or throws SchedulerError / CancellationError. A stop of `stop` while
    // queued withdraws the request (CancellationError). A granted lease must be ended with finish().
    void acquire(const std::string& id, Model model, Priority priority, const std::string& operationKind,
                 std::int64_t inputSize, bool recordNormal, std::stop_token stop = {});
    void preemptLowerPriority(Priority priority);
    void cancelWaiting(const std::string& id);

    // Lease completion and quarantine.
    void finish(const std::string& id, Model model, bool modelLoaded);
    void quarantine(Model model);
    bool isPreempted(const std::string& id);
    bool isTimedOut(const std::string& id);

    // Sessions, registration, maintenance and shutdown.
    void shutdown();
    bool waitUntilIdle(Duration timeout);
    void beginSpeechSession(const std::string& id);
    void endSpeechSession(const std::string& id);
    bool isSpeechSessionActive();
    bool isAvailable(Model model);
    void registerModel(Model model, UnloadAction unload, LoadedCheck isLoaded);
    bool beginMaintenance(Model model, Duration timeout);
    void endMaintenance(Model model);
    std::string beginSearchSession();
    void endSearchSession(const std::string& id);
    // Whether any search session is open (background work such as the semantic link worker holds back).
    bool hasOpenSearchSession();

    // Running work. The operation receives a stop token that is triggered on preemption, deadline or the
    // caller's cancellation; it runs on the worker pool.
    template <typename T>
    T runAttempt(Model model, Priority priority, Duration deadline, Duration grace, const std::string& operationKind,
                 std::int64_t inputSize, bool recordNormal, std::function<T(std::stop_token)> operation,
                 std::stop_token callerStop = {}) {
        std::any value = runAttemptErased(model, priority, deadline, grace, operationKind, inputSize, recordNormal,
                                          wrap(std::move(operation)), callerStop);
        if constexpr (std::is_void_v<T>) return;
        else return std::any_cast<T>(std::move(value));
    }

    // One attempt at the context's priority with a 30 s grace; a second attempt after a first `timedOut`.
    template <typename T>
    T run(Model model, Duration deadline, const std::string& operationKind, std::int64_t inputSize,
          std::function<T(std::stop_token)> operation, const Context& context) {
        std::any value = runErased(model, deadline, operationKind, inputSize, wrap(std::move(operation)), context);
        if constexpr (std::is_void_v<T>) return;
        else return std::any_cast<T>(std::move(value));
    }

    static constexpr Duration standardGrace = std::chrono::seconds(30);

    // For tests and diagnostics: a snapshot of one model's state.
    struct ModelStateSnapshot {
        bool warm = false, unhealthy = false, unloading = false, maintenance = false, timerPending = false;
        std::uint64_t generation = 0;
        std::uint64_t timerID = 0;  // changes whenever a new idle timer is armed
    };
    ModelStateSnapshot stateOf(Model model);
    std::size_t waitingCount();
    std::size_t activeCount();
    std::uint64_t nextOrder();

private:
    using ErasedOperation = std::function<std::any(std::stop_token)>;
    template <typename T>
    static ErasedOperation wrap(std::function<T(std::stop_token)> operation) {
        return [operation = std::move(operation)](std::stop_token stop) -> std::any {
            if constexpr (std::is_void_v<T>) {
                operation(stop);
                return std::any();
            } else {
                return std::any(operation(stop));
            }
        };
    }
    std::any runAttemptErased(Model model, Priority priority, Duration deadline, Duration grace,
                              const std::string& operationKind, std::int64_t inputSize, bool recordNormal,
                              ErasedOperation operation, std::stop_token callerStop);
    std::any runErased(Model model, Duration deadline, const std::string& operationKind, std::int64_t inputSize,
                       ErasedOperation operation, const Context& context);

    struct Timer {
        std::uint64_t id = 0;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    struct ModelState {
        bool warm = false;
        bool unhealthy = false;
        bool unloading = false;
        bool maintenance = false;
        std::optional<Timer> timer;
        std::uint64_t generation = 0;
        UnloadAction unload;
        LoadedCheck isLoaded;
    };
    struct Active {
        std::string id;
        Model model;
        Priority priority;
        std::function<void()> cancel;
        bool preempted = false;
        bool timedOut = false;
        std::string operationKind;
        std::int64_t inputSize = 0;
        bool recordNormal = true;
        platform::Clock::WallTime startedAt;
    };
    struct Resumption {
        bool done = false;
        std::exception_ptr error;
        std::condition_variable_any resumed;
    };
    struct Waiting {
        std::string id;
        Model model;
        Priority priority;
        std::uint64_t order = 0;
        std::string operationKind;
        std::int64_t inputSize = 0;
        bool recordNormal = true;
        std::shared_ptr<Resumption> resumption;
    };
    using Lock = std::unique_lock<std::mutex>;
    class ScheduledResult;

    void resume(Waiting& waiting, std::exception_ptr error);
    // Unloads the idle resident models other than `except`; true when it unloaded one (and so released the
    // lock meanwhile).
    bool unloadOtherModels(Lock& lock, Model except);
    void admitWaiters();
    bool canLoad(Model model) const;
    bool canAdmit(const Waiting& waiting) const;
    // Asking a lease to stop runs its operation's stop callbacks on the asking thread, and a runner's stop
    // handler may call back into the scheduler: requests are gathered while the lock is held and made by
    // `requestStops` with the lock released (it takes the lock again before returning).
    using StopRequests = std::vector<std::function<void()>>;
    StopRequests preemptLocked(Priority priority);
    static void requestStops(Lock& lock, StopRequests requests);
    bool cancelWaitingLocked(const std::string& id);
    void quarantineLocked(Model model);
    void cancelTimer(ModelState& state);
    Timer armIdleTimer(Model model, std::uint64_t generation, Duration delay);
    void unloadIfIdle(Model model, std::uint64_t generation);
    void unloadForSpeech(Lock& lock, Model model);
    void log(const std::string& id, Model model, Priority priority, const std::string& event,
             const std::string& operationKind, std::int64_t inputSize, std::optional<std::int64_t> elapsed = {});
    bool anyResidentOtherThan(Model model) const;
    void recordOperationError(const std::string& id, Model model, Priority priority, const std::string& operationKind,
                              std::int64_t inputSize, const std::exception_ptr& error);

    const platform::Clock& clock_;
    std::unique_ptr<platform::DeviceConditions> ownConditions_;  // the cached reader when none was given
    const platform::DeviceConditions& conditions_;
    platform::WorkerPool& pool_;
    DiagnosticRecorder diagnostics_;
    SchedulerEventLog eventLog_;

    std::mutex mutex_;
    std::vector<Waiting> waiting_;
    std::map<std::string, Active> active_;
    std::map<Model, ModelState> states_;
    std::uint64_t nextOrder_ = 0;
    std::set<std::string> searchSessions_;
    std::optional<std::string> speechSessionID_;
    bool isShuttingDown_ = false;
    const std::optional<std::filesystem::path> logURL_;
    const RecoveredCallback recovered_;
    int runningOperations_ = 0;          // operation tasks on the pool that still hold this scheduler
    std::condition_variable operationsDone_;

    // Idle-unload work runs here, off the timer thread; declared after the state it touches.
    platform::SerialExecutor timerExecutor_{"model-scheduler-timers"};
    platform::TimerQueue timers_;  // last: its thread stops first
};

}  // namespace tessaril::models
