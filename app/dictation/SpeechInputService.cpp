/*
 * Turns microphone audio into text through a chain of recognition segments within one session.
 * Buffers run from the capture through a relay to the current segment's task; results and levels
 * come back to the main thread, where they change the transcript or the meter and `changed` is
 * emitted. Recognition callbacks carry their session and segment numbers, so a late result from a
 * replaced one is dropped. While the service lives, the input is opened and stopped on one serial
 * queue, so those steps run in the order they were asked for.
 */
#include "app/dictation/SpeechInputService.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "app/MainThread.hpp"
#include "localization/L10n.hpp"

namespace tessaril {
namespace {

// A function-local static is built on first use, so even a call made during static initialisation
// finds the mutex ready.
std::mutex& installedMutex() {
    static std::mutex mutex;
    return mutex;
}

SpeechInputDependencies& installedDependencies() {
    static SpeechInputDependencies dependencies;
    return dependencies;
}

}  // namespace

// Reaches only services built afterwards with the default argument; an existing service keeps the
// copy it was given.
void SpeechInputDependencies::installDefault(SpeechInputDependencies dependencies) {
    std::lock_guard lock(installedMutex());
    installedDependencies() = std::move(dependencies);
}

// The copy is made while the lock is held, so a concurrent install cannot change it halfway.
SpeechInputDependencies SpeechInputDependencies::installed() {
    std::lock_guard lock(installedMutex());
    return installedDependencies();
}

// Hands each microphone buffer to the segment that is current at that moment, and its level to the service.
// A buffer that arrives while no segment is set (the input has opened, listening has not begun) is only
// measured.
struct SpeechInputService::BufferRelay {
    // Guards `task`, which the main thread swaps while the audio thread feeds it. `levelDelivery`
    // needs no lock: it is set before the relay reaches the capture and not written again.
    std::mutex lock;
    std::shared_ptr<platform::SpeechRecognitionTask> task;
    std::function<void(double)> levelDelivery;
    std::vector<float> scratch;  // audio thread only

    void setTask(std::shared_ptr<platform::SpeechRecognitionTask> next) {
        std::lock_guard guard(lock);
        // With a swap the old task leaves in `next`, which is destroyed after the guard, so its
        // destructor does not run under the audio thread's lock.
        task.swap(next);
    }

    // The next segment starts with what the ended one was given after its utterance: audio the ended task
    // had queued but not decoded, and audio that reached it before this switch. Under the lock, so no
    // buffer of the audio thread falls between the two tasks.
    void continueWith(std::shared_ptr<platform::SpeechRecognitionTask> next) {
        std::lock_guard guard(lock);
        // A session's first segment finds no earlier task here and starts with live audio only.
        if (task && next) {
            for (const auto& chunk : task->takeUnusedAudio())
                if (!chunk.samples.empty()) next->appendAudio(chunk.samples.data(), chunk.samples.size(), chunk.sampleRate);
        }
        task.swap(next);
    }

    void process(std::span<const std::int16_t> samples) {
        // The vector keeps its capacity between calls, so buffers of a steady size cause no
        // further allocation on the audio thread.
        scratch.resize(samples.size());
        // Maps 16-bit samples to the range from -1 to just under 1: -32768 becomes -1.0 and 16384
        // becomes 0.5.
        std::transform(samples.begin(), samples.end(), scratch.begin(),
                       [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
        {
            std::lock_guard guard(lock);
            if (task && !scratch.empty()) task->appendAudio(scratch.data(), scratch.size(), captureRate);
        }
        // Runs after the lock is released, so delivering a level does not hold up a segment
        // switch.
        if (levelDelivery) levelDelivery(speech::speechAudioLevel(samples));
    }
};

L10n::LocalizedMessage SpeechInputService::message(ServiceError error) {
    switch (error) {
    case ServiceError::microphoneDenied:
        return L10n::LocalizedMessage::key("请在系统设置 → 隐私与安全性 → 麦克风中允许 Tessaril。");
    case ServiceError::speechDenied:
        return L10n::LocalizedMessage::key("Tessaril 没有语音识别权限。");
    case ServiceError::onDeviceUnavailable:
        return L10n::LocalizedMessage::key("当前语言暂不支持设备端语音识别；Tessaril 不会静默改用云端服务。");
    case ServiceError::modelNotInstalled:
        return L10n::LocalizedMessage::key("设备端语音识别模型尚未下载，请先下载 Whisper small 模型（约 970 MB）；Tessaril 不会改用云端服务。");
    case ServiceError::audioInputUnavailable:
        return L10n::LocalizedMessage::key("当前没有可用的麦克风输入，请检查系统声音输入设备。");
    }
    // Reached only by a value outside the enum; each named error has returned above.
    return {};
}

SpeechInputService::SpeechInputService(SpeechInputDependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)) {
    // Fills in a missing provider once, so `start` can call it without a null check.
    if (!dependencies_.authorization) dependencies_.authorization = std::make_shared<GrantedSpeechAuthorization>();
}

SpeechInputService::~SpeechInputService() {
    // Nothing may call back once the service is gone: end the segment, let the queue finish, stop the input.
    activeSession_.reset();
    // Detaches the task before cancelling it, so the audio thread no longer feeds it.
    if (relay_) relay_->setTask(nullptr);
    if (task_) task_->cancel();
    task_.reset();
    // The queue must go before the capture, because its jobs use the capture through a plain
    // reference or through `this`.
    captureQueue_.reset();
    if (capture_) capture_->stop();
    capture_.reset();
}

// Creates the capture and its queue together on first use, so a service that never listens opens
// neither. A factory that is absent or returns null falls back to the real microphone. Jobs may
// hold a reference to the result, since only the destructor releases it.
AudioCapture& SpeechInputService::capture() {
    if (!capture_) {
        if (dependencies_.makeCapture) capture_ = dependencies_.makeCapture();
        if (!capture_) capture_ = std::make_unique<MicrophoneCapture>();
        capture_->setConfigurationChangeHandler(
            [this] { publishOnMainThread(this, [this] { handleAudioConfigurationChange(); }); });
        captureQueue_ = std::make_unique<platform::SerialExecutor>("speech-audio");
    }
    return *capture_;
}

void SpeechInputService::start(const std::string& localeIdentifier, const std::vector<std::string>& contextualPhrases,
                               std::function<void()> started) {
    // If an earlier session used the queue, this posts a stop ahead of the start posted below, so
    // the old input closes before the new one opens.
    tearDownRecognition();
    const SessionID session = nextSession_++;
    activeSession_ = session;
    transcript_.clear();
    lastUsableTranscript_.clear();
    alternatives_.clear();
    errorMessage_.reset();
    awaitsModel_ = false;
    publish();
    const auto finishStart = [&started] {
        if (started) started();
    };
    if (!dependencies_.authorization->requestMicrophonePermission()) {
        fail(session, message(ServiceError::microphoneDenied));
        return finishStart();
    }
    if (!dependencies_.authorization->requestSpeechPermission()) {
        fail(session, message(ServiceError::speechDenied));
        return finishStart();
    }
    // No other engine is tried: without an on-device recogniser for the language the start fails here,
    // before the microphone opens.
    const auto plan = speech::SpeechRecognitionLocalePlan::forLocale(localeIdentifier);
    if (!dependencies_.recognizer || !dependencies_.recognizer->supportsOnDeviceRecognition(plan.recognizerIdentifier)) {
        const bool downloadable = dependencies_.recognizer && dependencies_.recognizer->awaitsModelDownload(plan.recognizerIdentifier);
        // Set before `fail` publishes, so an observer sees the flag together with its message.
        awaitsModel_ = downloadable;
        fail(session, message(downloadable ? ServiceError::modelNotInstalled : ServiceError::onDeviceUnavailable));
        return finishStart();
    }
    plan_ = plan;
    contextualPhrases_ = speech::filterContextualPhrases(contextualPhrases);
    // Takes the separator from the language's plan and starts with no completed text and no
    // current segment.
    accumulated_ = {plan.separator(), {}, {}};
    auto relay = std::make_shared<BufferRelay>();
    // Every level the microphone measured reaches the meter while the service exists, also one that was
    // still queued when the session finished or was cancelled.
    relay->levelDelivery = [this](double level) {
        publishOnMainThread(this, [this, level] { updateAudioLevel(level); });
    };
    relay_ = relay;
    AudioCapture& input = capture();
    starting_ = true;
    // The device is opened on the queue, so a slow input does not block the main thread. The
    // session number travels along to show on return whether the start is still wanted.
    captureQueue_->post([this, &input, session, relay, started = std::move(started)] {
        std::string error;
        const bool running =
            input.start(captureRate, [relay](std::span<const std::int16_t> samples) { relay->process(samples); },
                        &error);
        publishOnMainThread(this, [this, session, running, started] {
            starting_ = false;
            if (!running) {
                // Does nothing for a superseded session, so an old start's failure cannot
                // overwrite the newer session's state.
                fail(session, message(ServiceError::audioInputUnavailable));
            } else if (!isCurrent(session)) {
                // Superseded while the input opened: a newer session starts its own, this one's stops.
                if (!activeSession_) captureQueue_->post([this] { capture_->stop(); });
            } else {
                isListening_ = true;
                startRecognitionSegment(session);
                publish();
            }
            if (started) started();
            // The list is moved out before it runs, so a continuation that registers another one
            // does not change the vector being walked.
            auto waiting = std::move(afterStart_);
            afterStart_.clear();
            for (auto& continuation : waiting) continuation();
        });
    });
}

void SpeechInputService::whenStarted(std::function<void()> continuation) {
    if (starting_) {
        afterStart_.push_back(std::move(continuation));
    } else {
        continuation();
    }
}

// Opens a recognition task for the next stretch of speech. The microphone is left alone: only the
// relay's target changes, so audio runs on across segments.
void SpeechInputService::startRecognitionSegment(SessionID session) {
    if (!isCurrent(session) || !plan_ || !relay_) return;
    const std::uint64_t segment = nextSegment_++;
    activeSegment_ = segment;
    platform::RecognitionRequest request;
    request.localeIdentifier = plan_->recognizerIdentifier;
    request.contextualPhrases = contextualPhrases_;
    request.reportsPartialResults = true;
    request.endsAtSilence = true;
    // The text completed before this segment, fixed now so that the segment's alternatives are
    // built on it.
    std::string prefix = accumulated_.prefix();
    auto task = dependencies_.recognizer->startTask(
        request, [this, session, segment, prefix](const platform::RecognitionUpdate& update) {
            publishOnMainThread(this, [this, update, session, segment, prefix] {
                handleUpdate(update, session, segment, prefix);
            });
        });
    // `task_` and the relay are still untouched here, and `fail` ends the whole session rather
    // than this segment alone.
    if (!task) {
        fail(session, message(ServiceError::onDeviceUnavailable));
        return;
    }
    task_ = std::move(task);
    relay_->continueWith(task_);
}

void SpeechInputService::handleUpdate(const platform::RecognitionUpdate& update, SessionID session,
                                      std::uint64_t segment, std::string prefix) {
    // `activeSegment_` is empty once a segment has ended, so anything its task still sends stops
    // here.
    if (!isCurrent(session) || activeSegment_ != segment || !plan_) return;
    const auto convert = [this](const std::string& text) {
        return plan_->convertsToTraditionalChinese ? speech::toTraditionalChinese(text) : text;
    };
    const bool isFinal = update.result && update.result->isFinal;
    if (update.result) {
        std::vector<std::string> alternatives;
        // Keeps at most five alternatives, each a whole transcript: with prefix "open", a space as
        // separator and the alternative "the door", the entry is "open the door".
        for (std::size_t i = 0; i < update.result->alternatives.size() && i < 5; ++i) {
            alternatives.push_back(prefix + (prefix.empty() ? "" : accumulated_.separator) +
                                   convert(update.result->alternatives[i]));
        }
        alternatives_ = std::move(alternatives);
        // Each result replaces the segment's text instead of adding to it; only `commit` makes it
        // part of the completed text.
        accumulated_.currentSegment = convert(update.result->text);
        if (isFinal) accumulated_.commit();
        transcript_ = accumulated_.text();
    } else if (isFinal) {
        accumulated_.commit();
        transcript_ = accumulated_.text();
    } else if (update.failure && update.failure->kind == platform::RecognitionFailure::Kind::noSpeech) {
        // The segment ended without a final text (its last decoding heard nothing) after partial results had
        // shown words: they stay, as completed text, so the next segment's words follow them instead of
        // replacing them.
        accumulated_.commit();
        transcript_ = accumulated_.text();
    }
    // Kept apart so that a later transcript without words cannot lose what was heard; `pollFinish`
    // falls back on it.
    if (speech::hasWords(transcript_)) lastUsableTranscript_ = transcript_;
    if (!isFinal && !update.failure) {
        publish();
        return;
    }
    // The segment has ended. The relay keeps the ended task until the next segment takes over what it did
    // not use.
    activeSegment_.reset();
    task_.reset();
    // Failures other than silence end the session. While finalizing, the teardown is left to
    // `pollFinish`, which still has to hand over the text.
    if (update.failure && update.failure->kind != platform::RecognitionFailure::Kind::noSpeech) {
        if (relay_) relay_->setTask(nullptr);
        errorMessage_ = L10n::LocalizedMessage::key("speech.recognition.failed");
        if (!isFinalizing_) tearDownSessionIfCurrent(session);
        publish();
        return;
    }
    // A final result or silence: listening goes on in a new segment, after the text heard so far.
    if (isListening_ && !isFinalizing_) startRecognitionSegment(session);
    // Reached without a task when no new segment was opened; the ended one must then stop
    // receiving audio. `relay_` is null if a failed segment start has torn the session down.
    if (!task_ && relay_) relay_->setTask(nullptr);
    publish();
}

void SpeechInputService::updateAudioLevel(double level) {
    audioLevel_ = level;
    audioLevels_.push_back(level);
    // Drops the oldest levels beyond the window: the 49th level pushes out the first.
    if (audioLevels_.size() > levelHistory) {
        audioLevels_.erase(audioLevels_.begin(),
                           audioLevels_.begin() + static_cast<std::ptrdiff_t>(audioLevels_.size() - levelHistory));
    }
    publish();
}

void SpeechInputService::finishListening(std::function<void(std::string)> done) {
    const std::optional<SessionID> remembered = activeSession_;
    // Cleared together with setting `isFinalizing_`, so a segment that ends from here on is not
    // followed by a new one.
    isListening_ = false;
    isFinalizing_ = true;
    publish();
    const auto afterStop = [this, remembered, done = std::move(done)] {
        // Another session, or none, has taken the place of the one being finished, so the caller
        // gets an empty text and the current state is left alone.
        if (activeSession_ != remembered) {
            done({});
            return;
        }
        // The input has stopped by now, so the task is told that its audio is complete only after
        // the last buffer was handed over.
        if (task_) task_->finishAudio();
        QTimer::singleShot(50, this, [this, remembered, done] { pollFinish(remembered.value_or(0), 1, done); });
    };
    if (!captureQueue_) {
        afterStop();
        return;
    }
    captureQueue_->post([this, afterStop] {
        capture_->stop();
        publishOnMainThread(this, afterStop);
    });
}

// Waits at least 1 s (the 20th poll) and at most 3 s (the 60th) for the segment's final result.
void SpeechInputService::pollFinish(SessionID session, int polls, std::function<void(std::string)> done) {
    (void)session;
    // Polls come 50 ms apart. `task_` becomes null once the segment has ended, which lets the wait
    // stop from the 20th poll on.
    const bool waitMore = polls < 60 && (polls < 20 || task_);
    if (waitMore) {
        QTimer::singleShot(50, this, [this, session, polls, done] { pollFinish(session, polls + 1, done); });
        return;
    }
    std::string text = transcript_;
    if (!speech::hasWords(text)) text = lastUsableTranscript_;
    // Teardown comes before `done`, so a host may start a new session from the callback without
    // having it torn down here.
    tearDownRecognition();
    done(text);
}

// Ends the session but keeps the transcript, the alternatives and the error message, which hosts
// may still show; `cancel` and `start` clear those themselves.
void SpeechInputService::tearDownRecognition() {
    activeSession_.reset();
    activeSegment_.reset();
    isRecoveringAudio_ = false;
    if (captureQueue_) captureQueue_->post([this] { capture_->stop(); });
    if (relay_) relay_->setTask(nullptr);
    if (task_) task_->cancel();
    task_.reset();
    relay_.reset();
    plan_.reset();
    contextualPhrases_.clear();
    audioLevel_ = 0;
    audioLevels_.clear();
    isListening_ = false;
    isFinalizing_ = false;
    publish();
}

void SpeechInputService::tearDownSessionIfCurrent(SessionID session) {
    if (!isCurrent(session)) return;
    const bool wasFinalizing = isFinalizing_;
    tearDownRecognition();
    if (wasFinalizing) {
        // Teardown clears this flag, but a finish is still under way and its poll will clear it,
        // so it is put back for observers.
        isFinalizing_ = true;
        publish();
    }
}

void SpeechInputService::fail(SessionID session, L10n::LocalizedMessage text) {
    if (!isCurrent(session)) return;
    // Stored before the teardown, which publishes but does not clear it, so the first `changed`
    // already carries the message.
    errorMessage_ = std::move(text);
    tearDownSessionIfCurrent(session);
    publish();
}

void SpeechInputService::cancel() {
    tearDownRecognition();
    transcript_.clear();
    lastUsableTranscript_.clear();
    alternatives_.clear();
    errorMessage_.reset();
    publish();
}

void SpeechInputService::handleAudioConfigurationChange() {
    // Ignores a change during a recovery, so a burst of device notices leads to one restart at a
    // time.
    if (!activeSession_ || !isListening_ || isFinalizing_ || isRecoveringAudio_ || !relay_ || !captureQueue_) return;
    isRecoveringAudio_ = true;
    const SessionID session = *activeSession_;
    // The restarted input feeds the same relay, so the current segment and its text go on.
    auto relay = relay_;
    AudioCapture& input = *capture_;
    captureQueue_->post([this, &input, session, relay] {
        const bool running = input.start(
            captureRate, [relay](std::span<const std::int16_t> samples) { relay->process(samples); }, nullptr);
        publishOnMainThread(this, [this, session, running] {
            // The recovering flag needs no reset here, because the teardown that ended this
            // session has cleared it.
            if (!isCurrent(session)) return;
            if (running) {
                isRecoveringAudio_ = false;
            } else {
                fail(session, message(ServiceError::audioInputUnavailable));
            }
        });
    });
}

}  // namespace tessaril
