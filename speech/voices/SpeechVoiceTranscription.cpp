/*
 * Runs a recogniser over a stretch of audio, blocks until it ends, and judges whether the result
 * spans the recording. The calling thread appends samples while the task's callback records the
 * outcome in a shared state; a mutex and a condition variable join the two. transcribe goes
 * through recognizeWholeAudio to recognizeStreamedAudio, then treats the result as one passage
 * whose coverage decides between returning the text and throwing it inside a failure. A stop
 * source kept per object lets a newer call end the one still running.
 */
#include "speech/voices/SpeechVoiceTranscription.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Errors.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril::speech {

namespace {

// Recognisers put all kinds of Unicode blanks and breaks around a passage (U+2029, U+0085, U+202F, ...).
std::string trimmed(const std::string& text) { return unicode_text::trimmedWhitespaceAndNewlines(text); }

}  // namespace

void SpeechVoiceTranscriptPassages::add(double start, double end, const std::string& text) {
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end) || trimmed(text).empty()) return;
    // Passages that only touch do not overlap: 0–2 and 2–4 both stay, while adding 1–3 removes
    // both.
    std::erase_if(passages_, [&](const Passage& p) { return p.start < end && start < p.end; });
    passages_.push_back({start, end, text});
    // covers() relies on this order when it takes the front passage as the earliest.
    std::stable_sort(passages_.begin(), passages_.end(), [](const Passage& a, const Passage& b) { return a.start < b.start; });
}

std::string SpeechVoiceTranscriptPassages::joinedText(const std::string& language) const {
    const std::string separator = language.starts_with("zh") ? "" : " ";
    std::string text;
    for (std::size_t i = 0; i < passages_.size(); ++i) text += (i ? separator : "") + trimmed(passages_[i].text);
    return text;
}

bool SpeechVoiceTranscriptPassages::covers(double duration) const {
    if (passages_.empty()) return false;
    // A 20 s recording allows 3 s at each end, so speech must start by 3 s and reach 17 s. For 5
    // s, 15 % would be 0.75 s, so 1.5 s applies.
    const double tolerance = 0.15 * duration >= 1.5 ? 0.15 * duration : 1.5;
    double lastEnd = 0;
    for (const Passage& p : passages_) lastEnd = std::max(lastEnd, p.end);
    return passages_.front().start <= tolerance && lastEnd >= duration - tolerance;
}

std::string transcriptionLocale(const std::string& language) {
    // Tested before the general "zh" prefix, which would match it as well.
    if (language == "zh-hant") return "zh-TW";
    if (language.starts_with("zh")) return "zh-CN";
    return "en-US";
}

std::optional<WholeAudioRecognition> recognizeWholeAudio(platform::SpeechRecognizer& recognizer,
                                                         const std::vector<float>& samples, const std::string& locale,
                                                         std::function<void()> onSpeech,
                                                         std::chrono::milliseconds timeout,
                                                         const std::stop_token& stop) {
    // Held whole already: the task's queue may take all of it.
    const auto feed = [&samples](const AudioAppend& append) { append(samples.data(), samples.size()); };
    return recognizeStreamedAudio(recognizer, feed, samples.size(), locale, std::move(onSpeech), timeout, stop);
}

std::optional<WholeAudioRecognition> recognizeStreamedAudio(platform::SpeechRecognizer& recognizer,
                                                            const std::function<void(const AudioAppend& append)>& feed,
                                                            std::size_t queued, const std::string& locale,
                                                            std::function<void()> onSpeech,
                                                            std::chrono::milliseconds timeout,
                                                            const std::stop_token& stop) {
    // Shared between the waiting thread and the callback, which holds its own reference, so an
    // update arriving after the function has returned still finds a live mutex.
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool done = false;
        WholeAudioRecognition outcome;
    };
    auto state = std::make_shared<State>();
    platform::RecognitionRequest request;
    request.localeIdentifier = locale;
    request.contextualPhrases = {"Tessaril"};
    request.endsAtSilence = false;
    auto task = recognizer.startTask(request, [state, onSpeech](const platform::RecognitionUpdate& update) {
        // Called before the lock is taken, so a slow handler does not block the waiting thread.
        if (update.result && !update.result->text.empty() && onSpeech) onSpeech();
        std::lock_guard lock(state->mutex);
        // The first failure or final result settles the outcome; later updates, such as one caused
        // by the cancel below, cannot change it.
        if (state->done) return;
        if (update.failure) {
            state->outcome.failure = update.failure;
            state->done = true;
        } else if (update.result && update.result->isFinal) {
            state->outcome.result = update.result;
            state->done = true;
        }
        if (state->done) state->changed.notify_all();
    });
    if (!task) return std::nullopt;
    // 0.2 s of audio. A piece of 10,000 samples goes out as 4,800, 4,800 and 400, with a look at
    // `stop` before each.
    constexpr std::size_t chunk = 4'800;
    feed([&](const float* samples, std::size_t count) {
        for (std::size_t at = 0; at < count; at += chunk) {
            if (stop.stop_requested()) return;
            // Waiting before each append holds `feed`, and any decoding behind it, to the
            // recogniser's pace.
            task->waitForRoom(queued, stop);
            task->appendAudio(samples + at, std::min(chunk, count - at), 24'000);
        }
    });
    if (!stop.stop_requested()) task->finishAudio();
    {
        std::unique_lock lock(state->mutex);
        auto finished = [&] { return state->done; };
        // The time limit starts here, after all audio has been handed over. A wait that ends
        // unfinished because of `stop` is not marked as timed out.
        if (timeout.count() > 0) {
            if (!state->changed.wait_for(lock, stop, timeout, finished) && !stop.stop_requested())
                state->outcome.timedOut = true;
        } else {
            state->changed.wait(lock, stop, finished);
        }
    }
    // Ended without holding the state's lock: the callback takes that lock, so a task that waits
    // for its callback to return could otherwise deadlock.
    task->cancel();
    task.reset();
    // Checked after the wait, so a stop wins even over a result that has already arrived.
    if (stop.stop_requested()) throw platform::CancellationError();
    std::lock_guard lock(state->mutex);
    return state->outcome;
}

SpeechVoiceTranscription::SpeechVoiceTranscription(std::shared_ptr<platform::SpeechRecognizer> recognizer,
                                                   std::function<bool()> requestSpeechPermission)
    : recognizer_(std::move(recognizer)), permission_(std::move(requestSpeechPermission)) {}

std::string SpeechVoiceTranscription::transcribe(const SpeechVoiceAudio& audio, const std::string& language,
                                                 bool requestSpeechPermission, std::function<void()> onSpeech,
                                                 const std::stop_token& stop) {
    using Case = SpeechVoiceError::Case;
    platform::throwIfCancelled(stop);
    // Parsing and the checks below come before `current_` is touched, so a call that fails here
    // leaves a running transcription alone.
    const std::vector<float> samples = voiceaudio::parseReferenceWAV(audio.wav);
    const std::string locale = transcriptionLocale(language);
    if (!recognizer_ || !recognizer_->supportsOnDeviceRecognition(locale)) throw SpeechVoiceError(Case::speechDetectionUnavailable);
    // Linux asks for no speech permission; the provider stands for a refusing platform in tests.
    if (requestSpeechPermission && permission_ && !permission_()) throw SpeechVoiceError(Case::speechDetectionUnavailable);

    // One transcription at a time: a newer one ends this one.
    auto mine = std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(mutex_);
        if (current_) current_->request_stop();
        current_ = mine;
    }
    // Joins both reasons to stop, the caller's token and a newer call, in the one token the
    // recogniser run watches.
    std::stop_callback forward(stop, [mine] { mine->request_stop(); });
    struct Release {
        SpeechVoiceTranscription* self;
        std::shared_ptr<std::stop_source> mine;
        ~Release() {
            std::lock_guard lock(self->mutex_);
            // A superseded call may finish after the newer one has registered; the comparison
            // keeps it from clearing that newer entry. As a destructor this also runs when the
            // transcription throws.
            if (self->current_ == mine) self->current_.reset();
        }
    } release{this, mine};

    const auto outcome = recognizeWholeAudio(*recognizer_, samples, locale, std::move(onSpeech),
                                             watchdog_,
                                             mine->get_token());
    if (!outcome || outcome->timedOut) throw SpeechVoiceError(Case::speechDetectionUnavailable);
    if (outcome->failure) throw RecognizerError(*outcome->failure);
    // Present at this point: without a stop, a timeout or a failure, the wait ends only on a final
    // result.
    const platform::RecognitionResult& result = *outcome->result;
    SpeechVoiceTranscriptPassages passages;
    // Without words both times are 0, so add() ignores the passage, covers() answers false and the
    // text travels in the failure.
    const double first = result.words.empty() ? 0 : result.words.front().start;
    const double last = result.words.empty() ? 0 : result.words.back().end;
    passages.add(first, last, result.text);
    // For a 10 s recording the tolerance is 1.5 s: words from 0.4 to 7.9 s fall short of 8.5 s and
    // count as incomplete.
    if (!passages.covers(audio.duration)) throw SpeechVoiceTranscriptionFailure(result.text);
    return result.text;
}

}  // namespace tessaril::speech
