#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// On-device speech recognition. A recogniser turns mono audio into text, one recognition task at a time per
// session; the backend (an offline engine) lives above this layer and is handed to its users by the app's
// composition root. No backend may send audio off the machine.
namespace tessaril::platform {

// One recognised word with its place in the audio fed to the task, in seconds from the first sample.
struct RecognizedWord {
    std::string text;
    double start = 0;
    double end = 0;
    bool operator==(const RecognizedWord&) const = default;
};

// What the recogniser has heard so far in one task.
struct RecognitionResult {
    // The best reading, formatted (words joined with single spaces for languages that use spaces).
    std::string text;
    // Up to five readings in the engine's order, the best first (so alternatives.front() == text when not
    // empty).
    std::vector<std::string> alternatives;
    // The words of the best reading with their times; may be empty for a partial result.
    std::vector<RecognizedWord> words;
    // True for the task's last result: the engine's end of utterance (voice activity), or the end of the audio.
    bool isFinal = false;
    bool operator==(const RecognitionResult&) const = default;
};

struct RecognitionFailure {
    enum class Kind {
        // The task ended without any speech (an empty utterance).
        noSpeech,
        // The engine or its model for the locale cannot run.
        unavailable,
        // Any other engine error.
        engine,
    };
    Kind kind = Kind::engine;
    std::string message;
    bool operator==(const RecognitionFailure&) const = default;
};

// One callback per engine event: a result, a failure, or both (a failure after the last partial result).
// After a final result or a failure the task sends nothing more.
struct RecognitionUpdate {
    std::optional<RecognitionResult> result;
    std::optional<RecognitionFailure> failure;
};
using RecognitionHandler = std::function<void(const RecognitionUpdate&)>;

struct RecognitionRequest {
    // A BCP 47 identifier such as "en-US" (the recogniser receives it unchanged).
    std::string localeIdentifier;
    // Words and short phrases to favour (product and item names); a backend may ignore them.
    std::vector<std::string> contextualPhrases;
    // Send partial results while audio arrives, not only the final one.
    bool reportsPartialResults = true;
    // True: the engine's voice-activity detector ends the task after an utterance (live dictation).
    // False: the task runs until finishAudio() and covers the whole audio (transcribing a recording).
    bool endsAtSilence = true;
};

// Audio as a task receives it: mono samples in -1 … 1 at `sampleRate` Hz.
struct SpeechAudioChunk {
    std::vector<float> samples;
    int sampleRate = 0;
};

// A running recognition task. appendAudio and finishAudio may be called from any one thread at a time (the
// audio thread); the handler is called on the backend's own thread, never from inside appendAudio.
// Destroying the task (or cancel()) stops it: once cancel() or the destructor has returned, the handler is
// not called again.
class SpeechRecognitionTask {
public:
    virtual ~SpeechRecognitionTask() = default;
    // Mono samples in -1 … 1 at `sampleRate` Hz; the backend resamples to what its model needs.
    virtual void appendAudio(const float* samples, std::size_t count, int sampleRate) = 0;
    // No more audio: the engine finishes and sends its final result (or a noSpeech failure).
    virtual void finishAudio() = 0;
    virtual void cancel() = 0;
    // After the task's last update: the audio it was given but did not use (what followed the end of the
    // utterance, also audio appended since), oldest first, so that the next task can start with it. The task
    // takes no more audio afterwards. Call it from the thread that appends.
    virtual std::vector<SpeechAudioChunk> takeUnusedAudio() { return {}; }
    // Blocks while more than `samples` appended samples wait for the engine, until it takes them, the task
    // ends or is cancelled, or `stop` is requested. A feeder faster than real time (a file being decoded)
    // calls it before appending, so what waits stays bounded; a task that keeps no queue returns at once.
    virtual void waitForRoom(std::size_t samples, const std::stop_token& stop) {
        (void)samples;
        (void)stop;
    }
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // Whether recognition for this locale can run on this device (the model is installed). Opens no device
    // and starts nothing.
    virtual bool supportsOnDeviceRecognition(std::string_view localeIdentifier) const = 0;
    // Whether this locale would be recognised once the recogniser's model is downloaded (it is not installed
    // yet), so the user can be told to download it rather than that the language is unsupported.
    virtual bool awaitsModelDownload(std::string_view localeIdentifier) const {
        (void)localeIdentifier;
        return false;
    }
    // Starts a task; nullptr when the locale is not supported or the engine cannot start (the handler is
    // then never called).
    virtual std::unique_ptr<SpeechRecognitionTask> startTask(const RecognitionRequest& request,
                                                             RecognitionHandler handler) = 0;
};

}  // namespace tessaril::platform
