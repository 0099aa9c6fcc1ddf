/*
 * Carries audio from the caller's threads to one worker thread and recognition updates back to the
 * handler. Callers queue chunks and close the queue; a derived class's run() takes them in batches
 * and reports through deliver(). The mutex guards the queue, its sample count and the state flags,
 * while the handler is called without it, so a handler may call back into the task.
 */
#include "speech/recognition/QueuedRecognitionTask.hpp"

#include <utility>

namespace tessaril::speech {

QueuedRecognitionTask::QueuedRecognitionTask(platform::RecognitionHandler handler) : handler_(std::move(handler)) {}

QueuedRecognitionTask::~QueuedRecognitionTask() { cancel(); }

void QueuedRecognitionTask::start() {
    worker_ = std::thread([this] {
        run();
        {
            std::lock_guard lock(mutex_);
            workerEnded_ = true;
        }
        // Frees a feeder waiting for room that nobody will make any more.
        room_.notify_all();
        if (!lastUpdate_) return;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
        }
        // The closing update waits until run() has returned, so what run() borrowed is back before
        // the handler can start another task.
        handler_(*lastUpdate_);
    });
}

void QueuedRecognitionTask::appendAudio(const float* samples, std::size_t count, int sampleRate) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back({std::vector<float>(samples, samples + count), sampleRate});
    queuedSamples_ += count;
    wake_.notify_one();
}

void QueuedRecognitionTask::finishAudio() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_one();
}

void QueuedRecognitionTask::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        closed_ = true;
        queue_.clear();
        queuedSamples_ = 0;
        wake_.notify_one();
    }
    room_.notify_all();
    interrupt();
    if (!worker_.joinable()) return;
    // A handler may drop the task from the worker itself; joining there would wait forever.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

std::optional<QueuedRecognitionTask::Batch> QueuedRecognitionTask::nextBatch() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return cancelled_ || closed_ || !queue_.empty(); });
    if (cancelled_) return std::nullopt;
    Batch batch;
    batch.chunks.swap(queue_);
    queuedSamples_ = 0;
    // The end is reported only with an empty batch: audio queued before finishAudio() comes out
    // first, and the following call returns the end.
    batch.ended = batch.chunks.empty() && closed_;
    lock.unlock();
    room_.notify_all();
    return batch;
}

void QueuedRecognitionTask::deliver(const platform::RecognitionUpdate& update) {
    if (update.failure || (update.result && update.result->isFinal)) {
        // The first closing update is kept and later ones are dropped.
        if (!lastUpdate_) lastUpdate_ = update;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
    }
    handler_(update);
}

void QueuedRecognitionTask::giveBack(std::deque<Chunk> unused) {
    if (unused.empty()) return;
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    // Returned audio is older than what arrived meanwhile: A and B given back while C is queued
    // become A, B, C.
    for (auto& chunk : queue_) unused.push_back(std::move(chunk));
    queue_ = std::move(unused);
    queuedSamples_ = 0;
    for (const auto& chunk : queue_) queuedSamples_ += chunk.samples.size();
}

std::vector<QueuedRecognitionTask::Chunk> QueuedRecognitionTask::takeUnusedAudio() {
    std::lock_guard lock(mutex_);
    // Closed under the same lock, so no chunk can arrive after the queue was taken.
    closed_ = true;
    std::vector<Chunk> unused(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    queuedSamples_ = 0;
    room_.notify_all();
    return unused;
}

void QueuedRecognitionTask::waitForRoom(std::size_t samples, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // `samples` is the backlog allowed to remain, not the space wanted. Cancelling, the worker's
    // end or a stop request also ends the wait, so returning doesn't prove there is room.
    room_.wait(lock, stop, [&] { return cancelled_ || workerEnded_ || queuedSamples_ <= samples; });
}

}  // namespace tessaril::speech
