#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "platform/SpeechRecognizer.hpp"
#include "speech/voices/SpeechVoiceAudio.hpp"

// The transcript of a reference recording, recognised on the device. A transcript is accepted only when the
// recognised speech covers the recording from its start to its end; otherwise the caller gets what was heard
// inside SpeechVoiceTranscriptionFailure and lets the user complete it.
namespace tessaril::speech {

// Recognition finished without covering the whole recording; `text` is what was recognised (maybe empty).
class SpeechVoiceTranscriptionFailure : public std::runtime_error {
public:
    explicit SpeechVoiceTranscriptionFailure(std::string text)
        : std::runtime_error("incomplete transcript"), text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Recognised speech as time-stamped passages, sorted by start and free of overlaps.
class SpeechVoiceTranscriptPassages {
public:
    struct Passage {
        double start = 0;
        double end = 0;
        std::string text;
        bool operator==(const Passage&) const = default;
    };
    // Ignored unless both times are finite, start < end and the text is not blank; replaces every passage it
    // overlaps.
    void add(double start, double end, const std::string& text);
    // Trimmed passages joined with one space, or with nothing for a language beginning with "zh".
    std::string joinedText(const std::string& language) const;
    // The coverage rule: the first passage starts within the tolerance (15 % of the duration, at least 1.5 s)
    // and the last ends within it of the end.
    bool covers(double duration) const;
    const std::vector<Passage>& passages() const { return passages_; }

private:
    std::vector<Passage> passages_;
};

// The recogniser locale of a recording language: "zh-TW" for "zh-hant", "zh-CN" for other "zh…", else "en-US".
std::string transcriptionLocale(const std::string& language);

// What a recogniser made of one whole stretch of audio, fed at once and finished.
struct WholeAudioRecognition {
    std::optional<platform::RecognitionResult> result;  // the final result
    std::optional<platform::RecognitionFailure> failure;
    bool timedOut = false;
};
// Feeds `samples` (24 kHz mono) to a new task that runs over all of it and waits for its end (at most
// `timeout`; unlimited when zero). `onSpeech` runs on the recogniser's thread for every result with text.
// Throws CancellationError when `stop` is requested; nullopt when the task cannot start.
std::optional<WholeAudioRecognition> recognizeWholeAudio(platform::SpeechRecognizer& recognizer,
                                                         const std::vector<float>& samples, const std::string& locale,
                                                         std::function<void()> onSpeech,
                                                         std::chrono::milliseconds timeout,
                                                         const std::stop_token& stop);
// The same for audio too long to hold: `feed` hands the 24 kHz mono samples to `append` piece by piece (in
// order, from its own thread); at most `queued` samples wait for the recogniser at any time.
using AudioAppend = std::function<void(const float* samples, std::size_t count)>;
std::optional<WholeAudioRecognition> recognizeStreamedAudio(platform::SpeechRecognizer& recognizer,
                                                            const std::function<void(const AudioAppend& append)>& feed,
                                                            std::size_t queued, const std::string& locale,
                                                            std::function<void()> onSpeech,
                                                            std::chrono::milliseconds timeout,
                                                            const std::stop_token& stop);

// Transcribes reference recordings one at a time: starting a second transcription on the same object ends
// the first with a CancellationError. Call from any thread; transcribe blocks until it is done.
class SpeechVoiceTranscription {
public:
    static constexpr std::chrono::seconds watchdog{30};

    // The recogniser ended the transcription with an error of its own (no speech heard, an engine fault);
    // its text is the recogniser's.
    class RecognizerError : public TessarilLocalizedError {
    public:
        explicit RecognizerError(platform::RecognitionFailure failure) : failure_(std::move(failure)) {}
        std::string localizedDescription() const override { return failure_.message; }
        const platform::RecognitionFailure& failure() const { return failure_; }

    private:
        platform::RecognitionFailure failure_;
    };

    explicit SpeechVoiceTranscription(std::shared_ptr<platform::SpeechRecognizer> recognizer,
                                      std::function<bool()> requestSpeechPermission = [] { return true; });

    // The transcript of `audio`, or: SpeechVoiceTranscriptionFailure (not covered), RecognizerError (the
    // recogniser's own error before a final result), SpeechVoiceError speechDetectionUnavailable (no recogniser
    // for the language, permission refused, no final result within 30 s), CancellationError (stopped, or
    // superseded by a newer call).
    std::string transcribe(const SpeechVoiceAudio& audio, const std::string& language, bool requestSpeechPermission,
                           std::function<void()> onSpeech, const std::stop_token& stop = {});

    // How long the recogniser may take before the transcription ends as unavailable (`watchdog` unless set).
    void setWatchdog(std::chrono::milliseconds limit) { watchdog_ = limit; }

private:
    std::shared_ptr<platform::SpeechRecognizer> recognizer_;
    std::function<bool()> permission_;
    std::chrono::milliseconds watchdog_ = watchdog;
    std::mutex mutex_;
    std::shared_ptr<std::stop_source> current_;
};

}  // namespace tessaril::speech
