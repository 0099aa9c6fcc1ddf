#pragma once

#include "platform/SpeechRecognizer.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tessaril::speech {

// A recognition task that decodes on its own worker thread. Audio waits in a queue so the audio thread never
// blocks on the decoder, and updates reach the handler only until the task is cancelled. The task's last
// update (a final result or a failure) is held until run() returns, so the audio run() gave back is
// ready for takeUnusedAudio by the time the handler hears of the end.
class QueuedRecognitionTask : public platform::SpeechRecognitionTask {
public:
    using Chunk = platform::SpeechAudioChunk;
    // The audio queued since the worker last looked; `ended` once all audio has been taken and no more comes.
    struct Batch {
        std::deque<Chunk> chunks;
        bool ended = false;
    };

    void appendAudio(const float* samples, std::size_t count, int sampleRate) override;
    void finishAudio() override;
    void cancel() override;
    std::vector<Chunk> takeUnusedAudio() override;
    void waitForRoom(std::size_t samples, const std::stop_token& stop) override;

protected:
    explicit QueuedRecognitionTask(platform::RecognitionHandler handler);
    // A derived task calls cancel() in its own destructor, so the worker stops before the members it uses go.
    ~QueuedRecognitionTask() override;

    // Starts the worker; called at the end of the derived constructor, once run() may be called.
    void start();
    // The worker's body.
    virtual void run() = 0;
    // Called by cancel() before it waits for the worker, to interrupt a decoding in progress.
    virtual void interrupt() {}

    // Waits for audio or its end; nothing once the task is cancelled.
    std::optional<Batch> nextBatch();
    void deliver(const platform::RecognitionUpdate& update);
    // Puts audio the worker took but did not use back in front of the queue (oldest first).
    void giveBack(std::deque<Chunk> unused);

private:
    platform::RecognitionHandler handler_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable_any room_;  // the queue shrank, or the task ended
    std::deque<Chunk> queue_;
    std::size_t queuedSamples_ = 0;
    bool workerEnded_ = false;
    bool closed_ = false;
    bool cancelled_ = false;
    std::optional<platform::RecognitionUpdate> lastUpdate_;  // worker only
    std::thread worker_;
};

}  // namespace tessaril::speech
