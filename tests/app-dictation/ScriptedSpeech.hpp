/*
 * Lets a test play both ends of a dictation session, the speech backend and the microphone, with
 * no audio device or model. Task and capture objects are thin shells over state held by
 * shared_ptr, so the test can read counters and call stored handlers even after the service has
 * dropped the object. The helpers send, fail and push run the stored handler on the calling thread
 * and return when it returns. A mutex guards the task list and another the capture state, while
 * the task counters are atomics.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/voices/MicrophoneCapture.hpp"
#include "platform/SpeechRecognizer.hpp"

// A recogniser whose results the test sends, and a microphone whose buffers the test pushes: the service's
// rules without a model or a sound server.
namespace tessaril::test {

// tasks_ holds the states in start order and drops none, so task(0) stays the first segment and
// taskCount() counts every successful start, ended segments included.
class ScriptedRecognizer : public platform::SpeechRecognizer {
public:
    struct TaskState {
        platform::RecognitionRequest request;
        platform::RecognitionHandler handler;
        // Atomic because the service may feed or end a task on another thread while the test reads
        // these without a lock; mutex_ covers just the list. The request and handler are set
        // before the state enters the list.
        std::atomic<std::size_t> samples{0};
        std::atomic<bool> finished{false};
        std::atomic<bool> cancelled{false};
    };

    explicit ScriptedRecognizer(std::set<std::string> locales = {"en-US", "zh-CN"}) : locales_(std::move(locales)) {}

    bool supportsOnDeviceRecognition(std::string_view locale) const override {
        return locales_.count(std::string(locale)) > 0;
    }

    std::unique_ptr<platform::SpeechRecognitionTask> startTask(const platform::RecognitionRequest& request,
                                                               platform::RecognitionHandler handler) override {
        // Returns before anything is recorded, so a refused locale leaves taskCount() unchanged.
        if (!supportsOnDeviceRecognition(request.localeIdentifier)) return nullptr;
        auto state = std::make_shared<TaskState>();
        state->request = request;
        state->handler = std::move(handler);
        std::lock_guard lock(mutex_);
        tasks_.push_back(state);
        return std::make_unique<Task>(state);
    }

    std::size_t taskCount() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    std::shared_ptr<TaskState> task(std::size_t index) {
        std::lock_guard lock(mutex_);
        return tasks_.at(index);
    }
    // Needs at least one started task, since back() on an empty vector is undefined; task() throws
    // for a bad index instead.
    std::shared_ptr<TaskState> last() {
        std::lock_guard lock(mutex_);
        return tasks_.back();
    }

    // Sends a result (or failure) as the backend's thread would.
    static void send(const std::shared_ptr<TaskState>& task, std::string text, bool isFinal,
                     std::vector<std::string> alternatives = {}) {
        platform::RecognitionResult result;
        result.text = std::move(text);
        // With no alternatives given, the text becomes the single one: "go forward" yields {"go
        // forward"}. It is read from result.text because text has already been moved from.
        result.alternatives = alternatives.empty() ? std::vector<std::string>{result.text} : std::move(alternatives);
        result.isFinal = isFinal;
        // Runs without mutex_ held, so a handler that starts the next segment at once can lock it
        // in startTask.
        task->handler({result, std::nullopt});
    }
    static void fail(const std::shared_ptr<TaskState>& task, platform::RecognitionFailure::Kind kind) {
        task->handler({std::nullopt, platform::RecognitionFailure{kind, "scripted"}});
    }

private:
    struct Task : platform::SpeechRecognitionTask {
        explicit Task(std::shared_ptr<TaskState> state) : state(std::move(state)) {}
        void appendAudio(const float*, std::size_t count, int) override { state->samples += count; }
        void finishAudio() override { state->finished = true; }
        // Only marks the task. The handler stays in place, which lets a test send a late result to
        // a cancelled segment.
        void cancel() override { state->cancelled = true; }
        std::shared_ptr<TaskState> state;
    };

    std::set<std::string> locales_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<TaskState>> tasks_;
};

class ScriptedCapture : public AudioCapture {
public:
    // Several captures can share one State, so starts and stops add up over all of them.
    struct State {
        std::mutex mutex;
        BufferHandler handler;
        std::function<void()> onChange;
        int starts = 0;
        int stops = 0;
        int sampleRate = 0;
        bool failStart = false;
        bool running = false;
        // Delivered by start() itself, as an input that hands over its first buffer while it opens.
        std::vector<std::int16_t> firstBuffer;
    };

    explicit ScriptedCapture(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool start(int sampleRate, BufferHandler handler, std::string* error) override {
        std::vector<std::int16_t> first;
        BufferHandler deliver;
        {
            std::lock_guard lock(state_->mutex);
            // Counted before the failure check, so an attempt that fails still shows as a start.
            ++state_->starts;
            state_->sampleRate = sampleRate;
            if (state_->failStart) {
                if (error) *error = "no input";
                state_->running = false;
                state_->handler = nullptr;
                return false;
            }
            state_->handler = std::move(handler);
            state_->running = true;
            // The swap empties firstBuffer, so one start delivers it and a restart does not repeat
            // it.
            first.swap(state_->firstBuffer);
            deliver = state_->handler;
        }
        // Called through a copy after the lock is released: a handler that asks isRunning() or
        // calls stop() would otherwise lock the same non-recursive mutex twice.
        if (!first.empty()) deliver(first);
        return true;
    }
    void stop() override {
        std::lock_guard lock(state_->mutex);
        // A stop while nothing runs is not counted, so repeated stops add one at most.
        if (state_->running) ++state_->stops;
        state_->running = false;
        state_->handler = nullptr;
    }
    bool isRunning() const override {
        std::lock_guard lock(state_->mutex);
        return state_->running;
    }
    void setConfigurationChangeHandler(std::function<void()> handler) override {
        std::lock_guard lock(state_->mutex);
        state_->onChange = std::move(handler);
    }

    // Holds the mutex while the handler runs, so a stop() on another thread waits until the buffer
    // is delivered. The handler must not call back into the capture on this thread. After a stop
    // the handler is null and the buffer is dropped.
    static void push(const std::shared_ptr<State>& state, std::span<const std::int16_t> samples) {
        std::lock_guard lock(state->mutex);
        if (state->handler) state->handler(samples);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessaril::test
