#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/Errors.hpp"

// The concurrency kit every actor-like class and background job uses.
//
// - SerialExecutor: one thread that runs its jobs one at a time in submission order. An "actor" owns one
//   and runs each of its operations on it, so its mutable state needs no lock.
// - WorkerPool: a few threads for long work, taken by priority (higher first, FIFO among equals).
// - TaskHandle<T>: the caller's side of a job on the pool: a stop_source to cancel it and its result.
//   Long work checks its TaskContext's stop_token and throws CancellationError.
//
// Long work never runs on an actor's executor; the actor hands it to the pool and keeps the handle.
namespace tessaril::platform {

// What a job on the pool receives: its priority and the token that tells it to stop.
struct TaskContext {
    int priority = 0;
    std::stop_token stop;
};

// The caller's handle on one job. Copyable; all copies share the job.
template <typename T>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(std::shared_ptr<std::stop_source> stop, std::shared_future<T> result)
        : stop_(std::move(stop)), result_(std::move(result)) {}

    bool valid() const { return result_.valid(); }
    // Asks the job to stop; a job that has not started yet ends with CancellationError without running.
    void cancel() const {
        if (stop_) stop_->request_stop();
    }
    bool isCancelled() const { return stop_ && stop_->stop_requested(); }
    bool isFinished() const {
        return result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    void wait() const { result_.wait(); }
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
        return result_.wait_for(timeout) == std::future_status::ready;
    }
    // The result, or the job's exception rethrown. Blocks until the job ends.
    decltype(auto) get() const { return result_.get(); }

private:
    std::shared_ptr<std::stop_source> stop_;
    std::shared_future<T> result_;
};

// One thread, jobs in order. Destruction runs the jobs already queued, then joins the thread.
class SerialExecutor {
public:
    explicit SerialExecutor(std::string name = "serial");
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues a job; exceptions escaping it are logged and dropped.
    void post(std::function<void()> job);

    // Queues a job and returns its future.
    template <typename F>
    auto submit(F job) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    // Runs a job on the executor and waits for its result (exceptions are rethrown here). Called from the
    // executor's own thread, it runs the job at once (re-entrant call from inside an operation).
    template <typename F>
    auto run(F job) -> std::invoke_result_t<F> {
        if (isCurrent()) return job();
        return submit(std::move(job)).get();
    }

    // True on the executor's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == threadID_; }
    // Jobs queued and not yet started (tests use it to order work behind a held job).
    std::size_t queuedJobs();

private:
    void loop();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadID_;
};

// A fixed set of threads for long work. Destruction cancels queued jobs (their handles end with
// CancellationError), requests stop on running ones and joins.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threadCount, std::string name = "worker");
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process-wide pool (one thread per core, at least two).
    static WorkerPool& shared();

    template <typename F>
    auto submit(int priority, F job) -> TaskHandle<std::invoke_result_t<F, TaskContext&>> {
        using R = std::invoke_result_t<F, TaskContext&>;
        auto stop = std::make_shared<std::stop_source>();
        auto promise = std::make_shared<std::promise<R>>();
        TaskHandle<R> handle(stop, promise->get_future().share());
        enqueue(priority, [stop, promise, job = std::move(job), priority](bool cancelled) mutable {
            try {
                if (cancelled || stop->stop_requested()) throw CancellationError();
                TaskContext context{priority, stop->get_token()};
                if constexpr (std::is_void_v<R>) {
                    job(context);
                    promise->set_value();
                } else {
                    promise->set_value(job(context));
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return handle;
    }

    unsigned threadCount() const { return static_cast<unsigned>(threads_.size()); }

private:
    struct Job {
        int priority;
        unsigned long long sequence;
        std::function<void(bool cancelled)> body;
    };
    void enqueue(int priority, std::function<void(bool cancelled)> body);
    void loop(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any available_;
    std::vector<Job> queue_;  // a heap by (priority desc, sequence asc)
    unsigned long long nextSequence_ = 0;
    std::vector<std::jthread> threads_;
};

}  // namespace tessaril::platform
