#include "speech/recognition/QueuedRecognitionTask.hpp"

#include <utility>

namespace tessaril::speech {

QueuedRecognitionTask::QueuedRecognitionTask(platform::RecognitionHandler handler) : handler_(std::move(handler)) {}

QueuedRecognitionTask::~QueuedRecognitionTask() { cancel(); }

void QueuedRecognitionTask::start() {
    worker_ = std::thread([this] { run(); });
}

void QueuedRecognitionTask::appendAudio(const float* samples, std::size_t count, int sampleRate) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back({std::vector<float>(samples, samples + count), sampleRate});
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
        wake_.notify_one();
    }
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
    batch.ended = batch.chunks.empty() && closed_;
    return batch;
}

void QueuedRecognitionTask::deliver(const platform::RecognitionUpdate& update) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
    }
    handler_(update);
}

}  // namespace tessaril::speech
