#pragma once

#include "platform/SpeechRecognizer.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessaril::speech {

// A recognition task that decodes on its own worker thread. Audio waits in a queue so the audio thread never
// blocks on the decoder, and updates reach the handler only until the task is cancelled.
class QueuedRecognitionTask : public platform::SpeechRecognitionTask {
public:
    struct Chunk {
        std::vector<float> samples;
        int sampleRate = 0;
    };
    // The audio queued since the worker last looked; `ended` once all audio has been taken and no more comes.
    struct Batch {
        std::deque<Chunk> chunks;
        bool ended = false;
    };

    void appendAudio(const float* samples, std::size_t count, int sampleRate) override;
    void finishAudio() override;
    void cancel() override;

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

private:
    platform::RecognitionHandler handler_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Chunk> queue_;
    bool closed_ = false;
    bool cancelled_ = false;
    std::thread worker_;
};

}  // namespace tessaril::speech
