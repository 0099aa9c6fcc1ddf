/*
 * Replays prepared recognition updates to the caller's handler, so that tests control what arrives
 * and when. Starting a task copies the script; finishAudio starts the thread that waits at a gate
 * shared by the tasks of one recogniser and then delivers the updates in order. Cancelling, which
 * the task's destructor also does, ends delivery and joins that thread. Tasks keep a plain pointer
 * to the recogniser, so it must outlive them.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/SpeechRecognizer.hpp"

// A recogniser backend that plays a script: after finishAudio it sends the scripted updates from a thread of
// its own, as a real engine does. Without a script the task waits until it is cancelled.
namespace tessaril::test {

class ScriptedRecognizer final : public platform::SpeechRecognizer {
public:
    std::set<std::string> locales{"en-US"};
    // Copied by startTask, so a change made later reaches only tasks started after it.
    std::vector<platform::RecognitionUpdate> script;
    std::atomic<int> tasksStarted{0};
    std::atomic<std::size_t> samplesHeard{0};
    std::string lastLocale;

    // While held, started tasks keep their scripted results back until `releaseResults` (or a cancel).
    void holdResults() {
        std::lock_guard lock(gateMutex_);
        held_ = true;
    }
    void releaseResults() {
        {
            std::lock_guard lock(gateMutex_);
            held_ = false;
        }
        gate_.notify_all();
    }

    bool supportsOnDeviceRecognition(std::string_view locale) const override { return locales.contains(std::string(locale)); }

    std::unique_ptr<platform::SpeechRecognitionTask> startTask(const platform::RecognitionRequest& request,
                                                               platform::RecognitionHandler handler) override {
        // A refused locale leaves lastLocale and tasksStarted as they were.
        if (!supportsOnDeviceRecognition(request.localeIdentifier)) return nullptr;
        lastLocale = request.localeIdentifier;
        auto task = std::make_unique<Task>(this, script, std::move(handler));
        ++tasksStarted;
        return task;
    }

private:
    class Task final : public platform::SpeechRecognitionTask {
    public:
        Task(ScriptedRecognizer* owner, std::vector<platform::RecognitionUpdate> script, platform::RecognitionHandler handler)
            : owner_(owner), script_(std::move(script)), handler_(std::move(handler)) {}
        ~Task() override { cancel(); }
        void appendAudio(const float*, std::size_t count, int) override { owner_->samplesHeard += count; }
        void finishAudio() override {
            // With an empty script no thread starts and the handler is never called. A second call
            // while the thread is still unjoined does nothing, so the script isn't sent twice.
            if (script_.empty() || thread_.joinable()) return;
            thread_ = std::thread([this] {
                {
                    std::unique_lock gate(owner_->gateMutex_);
                    owner_->gate_.wait(gate, [this] { return !owner_->held_ || stopping_.load(); });
                }
                for (const auto& update : script_) {
                    // The lock is held during the handler call, so once cancel has set the flag no
                    // update is running or will follow. For the same reason the handler must not
                    // cancel its own task.
                    std::lock_guard lock(mutex_);
                    if (cancelled_) return;
                    handler_(update);
                }
            });
        }
        void cancel() override {
            {
                std::lock_guard lock(mutex_);
                cancelled_ = true;
            }
            {
                std::lock_guard gate(owner_->gateMutex_);
                // Set under the gate's mutex: otherwise the change could fall between the waiter's
                // check and its sleep, the notification would be lost and the join below would
                // hang.
                stopping_ = true;
            }
            owner_->gate_.notify_all();
            if (thread_.joinable()) thread_.join();
        }

    private:
        ScriptedRecognizer* owner_;
        std::vector<platform::RecognitionUpdate> script_;
        platform::RecognitionHandler handler_;
        std::mutex mutex_;
        bool cancelled_ = false;
        std::atomic<bool> stopping_{false};
        std::thread thread_;
    };

    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool held_ = false;
};

// A final result with a word every 0.3 s from `start` to `end` seconds.
inline platform::RecognitionUpdate finalResult(const std::string& text, double start, double end) {
    platform::RecognitionResult result;
    result.text = text;
    result.alternatives = {text};
    // From 0 to 1 this gives words at 0, 0.3 and 0.6; one at 0.9 would end at 1.15. The 1e-9
    // absorbs rounding from the repeated addition. A span under 0.25 s gives no words.
    for (double at = start; at + 0.25 <= end + 1e-9; at += 0.3) result.words.push_back({"word", at, at + 0.25});
    // The last word is stretched to the end of the span, in that example from 0.85 to 1.
    if (!result.words.empty()) result.words.back().end = end;
    result.isFinal = true;
    return {result, std::nullopt};
}

}  // namespace tessaril::test
