/*
 * Runs jobs on background threads, either in order on one thread or by priority on several. In
 * both classes a caller queues a job under the mutex and signals, and a loop takes it out under
 * the same mutex but runs it unlocked, so a job may queue further jobs. They end differently: the
 * serial executor finishes its queue, while the pool cancels what has not started.
 */
#include "platform/Concurrency.hpp"

#include <algorithm>
#include <pthread.h>

#include "platform/Log.hpp"

namespace tessaril::platform {
namespace {

void nameThread(const std::string& name) {
    // Linux takes at most 15 characters plus the terminator and rejects a longer name outright.
    std::string shortName = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shortName.c_str());
}

// The standard heap keeps its greatest element in front, so "less" means "taken later". Jobs with
// priority and sequence (1, 0), (5, 3) and (5, 7) come out as (5, 3), (5, 7), (1, 0).
bool heapLess(const auto& a, const auto& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence > b.sequence;
}

}  // namespace

SerialExecutor::SerialExecutor(std::string name) : name_(std::move(name)) {
    // Jobs can only be posted after the constructor returns, and posting takes the mutex, so the executor
    // thread sees threadID_ by the time any job asks isCurrent().
    std::lock_guard lock(mutex_);
    thread_ = std::thread([this] {
        nameThread(name_);
        loop();
    });
    threadID_ = thread_.get_id();
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    available_.notify_all();
    if (thread_.joinable()) {
        if (isCurrent()) {
            thread_.detach();  // destroyed by one of its own jobs: let the loop end by itself
        } else {
            thread_.join();
        }
    }
}

void SerialExecutor::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    available_.notify_one();
}

std::size_t SerialExecutor::queuedJobs() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void SerialExecutor::loop() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // After the wait, an empty queue can only mean stopping. While jobs remain the loop
            // goes on, which is how destruction runs everything already queued.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& error) {
            log(LogLevel::error, "Concurrency", "Tessaril: a job on " + name_ + " failed: " + error.what());
        } catch (...) {
            log(LogLevel::error, "Concurrency", "Tessaril: a job on " + name_ + " failed");
        }
    }
}

WorkerPool::WorkerPool(unsigned threadCount, std::string name) {
    threadCount = std::max(1u, threadCount);
    for (unsigned i = 0; i < threadCount; ++i) {
        threads_.emplace_back([this, name](std::stop_token stop) {
            nameThread(name);
            loop(stop);
        });
    }
}

// The queue is emptied before the stop requests because a stopped wait still reports true while
// jobs remain, and the threads would run them. The abandoned bodies are called here, outside the
// lock, with true, which gives their handles a CancellationError. A job already running ends
// before its thread is joined.
WorkerPool::~WorkerPool() {
    std::vector<Job> abandoned;
    {
        std::lock_guard lock(mutex_);
        abandoned.swap(queue_);
    }
    for (auto& thread : threads_) thread.request_stop();
    available_.notify_all();
    for (auto& job : abandoned) job.body(true);
    threads_.clear();  // joins
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()), "tessaril-pool");
    return *pool;
}

void WorkerPool::enqueue(int priority, std::function<void(bool)> body) {
    {
        std::lock_guard lock(mutex_);
        // The sequence number is given out under the mutex, so it follows the order of queueing
        // and settles ties in priority.
        queue_.push_back(Job{priority, nextSequence_++, std::move(body)});
        std::push_heap(queue_.begin(), queue_.end(), [](const Job& a, const Job& b) { return heapLess(a, b); });
    }
    available_.notify_one();
}

void WorkerPool::loop(std::stop_token stop) {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            if (!available_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            // pop_heap moves the front job to the back of the vector, where it can be taken out
            // cheaply.
            std::pop_heap(queue_.begin(), queue_.end(), [](const Job& a, const Job& b) { return heapLess(a, b); });
            job = std::move(queue_.back());
            queue_.pop_back();
        }
        // Needs no try block: the body made by submit catches the job's exceptions and puts them
        // into its promise.
        job.body(false);
    }
}

}  // namespace tessaril::platform
