#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "app/shell/AppShellState.hpp"
#include "platform/Concurrency.hpp"
#include "platform/DelayedCall.hpp"

// The library facet's machinery, shared by its four source files.
//
// An operation runs as a job (`LibraryFlow`) on a worker thread: it calls the vault store directly (the store
// serialises its work on its own executor) and runs each step that reads or publishes shell state on the main
// thread with `flow.main(...)`, waiting for it. A step that must happen in one main-thread turn is one such
// call. The graph's collection operations and its position saves run on serial executors of their own, so
// that the store receives them one at a time in the order of the calls. Teardown stops every flow: a flow
// waiting for the main thread then ends with `LibraryFlow::Stopped`.
namespace tessaril {

struct AppShellState::LibraryFacet {
    explicit LibraryFacet(AppShellState* shell) : shell(shell) {}
    ~LibraryFacet();

    AppShellState* shell;
    std::stop_source stop;  // requested by teardown
    std::mutex mutex;
    int runningFlows = 0;
    std::vector<std::function<void()>> idleWaiters;

    platform::SerialExecutor collectionChain{"graph-collections"};
    platform::SerialExecutor positionChain{"graph-positions"};
    std::unique_ptr<platform::DelayedCall> cameraSave;
    std::optional<GraphCamera> pendingCamera;
    std::shared_ptr<VaultStore> cameraStore;
    std::unique_ptr<platform::DelayedCall> undoExpiry;
    std::string undoExpiryID;
    std::unique_ptr<platform::DelayedCall> trashLoop;
    std::shared_ptr<VaultStore> trashLoopStore;
    std::shared_ptr<std::stop_source> trashLoopStop;

    void flowStarted();
    void flowEnded();
};

class LibraryFlow {
public:
    // Thrown out of a step when the shell is tearing down or the job was cancelled.
    struct Stopped {};

    LibraryFlow(AppShellState& shell, std::stop_token jobStop)
        : shell_(shell), jobStop_(std::move(jobStop)), facetStop_(shell.libraryFacet().stop.get_token()) {}

    AppShellState& shell() { return shell_; }
    bool isCancelled() const { return jobStop_.stop_requested() || facetStop_.stop_requested(); }
    bool isStopping() const { return facetStop_.stop_requested(); }
    std::stop_token jobStop() const { return jobStop_; }

    // Runs `step` on the main thread and waits for its result (its exception is rethrown here).
    template <typename Step>
    auto main(Step step) -> std::invoke_result_t<Step> {
        using R = std::invoke_result_t<Step>;
        // Shared: a step already running when the flow stops waiting still finishes into it.
        auto value = std::make_shared<std::optional<std::conditional_t<std::is_void_v<R>, int, R>>>();
        mainAwait([value, step = std::move(step)](auto&& done) mutable {
            if constexpr (std::is_void_v<R>) {
                step();
                value->emplace(0);
            } else {
                value->emplace(step());
            }
            done(nullptr);
        });
        if constexpr (!std::is_void_v<R>) return std::move(**value);
    }

    // Starts `start` on the main thread with a completion and waits until that completion runs (possibly in a
    // later main-thread turn); a failure passed to it is rethrown here.
    template <typename Start>
    void mainAwait(Start start) {
        if (facetStop_.stop_requested()) throw Stopped{};
        struct Shared {
            std::mutex mutex;
            std::condition_variable_any done;
            bool finished = false;
            bool abandoned = false;  // the flow stopped waiting: the step must not start any more
            std::exception_ptr error;
        };
        auto shared = std::make_shared<Shared>();
        auto finish = [shared](std::exception_ptr error) {
            std::lock_guard lock(shared->mutex);
            if (shared->finished) return;
            shared->error = error;
            shared->finished = true;
            shared->done.notify_all();
        };
        shell_.postToMain([shared, finish, start = std::move(start)]() mutable {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->abandoned) return;
            }
            try {
                start(finish);
            } catch (...) {
                finish(std::current_exception());
            }
        });
        std::unique_lock lock(shared->mutex);
        shared->done.wait(lock, facetStop_, [&] { return shared->finished; });
        if (!shared->finished) {
            shared->abandoned = true;
            throw Stopped{};
        }
        if (shared->error) std::rethrow_exception(shared->error);
    }
    // Saves or leaves the shown document through the shell's leave step and waits for it.
    void leaveDocument() {
        AppShellState* shell = &shell_;
        mainAwait([shell](std::function<void(std::exception_ptr)> done) {
            if (shell->prepareToLeaveDocumentHook) shell->prepareToLeaveDocumentHook(std::move(done));
            else done(nullptr);
        });
    }

    // Lets an open note follow its moved or renamed file through the shell's step and waits until it has.
    void followOpenNote(const AppShellState::FileMoves& moves, const std::optional<std::filesystem::path>& previousURL,
                        int editorRevision) {
        AppShellState* shell = &shell_;
        mainAwait([shell, moves, previousURL, editorRevision](std::function<void(std::exception_ptr)> done) {
            if (!shell->updateOpenNoteAfterMoveHook) return done(nullptr);
            shell->updateOpenNoteAfterMoveHook(moves, previousURL, editorRevision, [done] { done(nullptr); });
        });
    }

private:
    AppShellState& shell_;
    std::stop_token jobStop_;
    std::stop_token facetStop_;
};

namespace library {

// The pool priority of background work that no one waits for (below the default of 0).
inline constexpr int utilityPriority = -1;

// Starts `body` as a library job on the worker pool; `Stopped` and cancellations end it quietly.
AppShellState::Task startFlow(AppShellState& shell, std::function<void(LibraryFlow&)> body, int priority = 0);
// Runs `body` as the next job of a serial chain.
void startChainedFlow(AppShellState& shell, platform::SerialExecutor& chain, std::function<void(LibraryFlow&)> body);

std::string localized(const char* key);
std::string localizedTemplate(const char* key, const std::vector<std::string>& arguments);
WindowPresentation errorAlert(const char* titleKey, const std::exception_ptr& error);
void logError(const char* category, const std::string& line);

// A store read started beside the flow that needs it, on the worker pool. Whoever comes first runs it: a read
// the pool has not started yet when the flow asks for its result is run by the flow itself, so a flow never
// waits on work queued behind it (the pool may be busy with flows like it). A read still running when the
// flow leaves early (an earlier read failed) is awaited; one not yet started never runs.
template <typename T>
class ConcurrentRead {
public:
    explicit ConcurrentRead(std::function<T()> read)
        : read_(std::make_shared<std::function<T()>>(std::move(read))), claimed_(std::make_shared<std::atomic<bool>>(false)) {
        handle_ = platform::WorkerPool::shared().submit(0, [read = read_, claimed = claimed_](platform::TaskContext&) {
            if (claimed->exchange(true)) throw platform::CancellationError();
            return (*read)();
        });
    }
    ConcurrentRead(const ConcurrentRead&) = delete;
    ConcurrentRead& operator=(const ConcurrentRead&) = delete;
    ~ConcurrentRead() {
        if (!claimed_->exchange(true)) handle_.cancel();
        else if (!taken_) handle_.wait();
    }
    // The read's result, or its exception rethrown.
    T get() {
        taken_ = true;
        if (!claimed_->exchange(true)) {
            handle_.cancel();
            return (*read_)();
        }
        return handle_.get();
    }

private:
    std::shared_ptr<std::function<T()>> read_;
    std::shared_ptr<std::atomic<bool>> claimed_;
    platform::TaskHandle<T> handle_;
    bool taken_ = false;
};

// Republishes `vaultSummary` from `items` (the count and the summed sizes).
void refreshVaultSummary(AppShellState& shell);
// The importance refresh as a step of a running flow.
void refreshImportance(LibraryFlow& flow, const std::shared_ptr<VaultStore>& store, bool showsNotices);
// Starts the organisation reload when a store is open (main thread).
void startOrganizationReload(AppShellState& shell);
// Republishes `items` and `directoryPaths` from fresh reads.
void republishListing(LibraryFlow& flow, VaultStore& store, bool folders);

}  // namespace library
}  // namespace tessaril
