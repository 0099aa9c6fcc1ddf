#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SpeechRecognizer.hpp"
#include "runtime/whisper/WhisperDecoder.hpp"
#include "speech/recognition/AudioResampler.hpp"

// The on-device recogniser on a Whisper model run by our own CPU runtime: Chinese (simplified and
// traditional) and English from one multilingual model. Nothing is ever sent off the machine; without an
// installed model no locale is supported.
namespace tessaril::speech {

// The pinned model the download centre installs for this recogniser (resources/ModelDownloadCatalog.json).
inline constexpr const char* whisperModelID = "openai/whisper-small";

// What a locale asks of the model: its language and how Chinese text is written.
struct WhisperLocale {
    enum class Script { asIs, simplified, traditional };
    std::string language;  // the model's language code ("zh", "en")
    Script script = Script::asIs;

    // "zh-CN", "zh-SG", "zh-Hans…" and "zh" simplified; "zh-TW", "zh-HK", "zh-MO", "zh-Hant…" traditional;
    // "en" and "en-…" English. None for every other identifier.
    static std::optional<WhisperLocale> forIdentifier(std::string_view identifier);
    // The model's text written in this locale's script.
    std::string written(const std::string& text) const;
    // Segments of Chinese join without a space, English ones with one.
    std::string separator() const { return language == "zh" ? std::string() : std::string(" "); }
    bool operator==(const WhisperLocale&) const = default;
};

// A partial reading that is one reading said over again ("Find the notes. Find the notes.", as a greedy
// decoding of a growing segment can run on past the audio), as that reading once; any other text unchanged.
// The repeated part must be at least 8 bytes long, so a short word said twice stays twice.
std::string withoutRepeatedReading(const std::string& text);

// One recognition task's listening and decoding, driven on one thread. Audio is cut into segments by an
// energy detector: a segment starts at speech (with a little audio before it) and ends after `endSilence`
// seconds without speech or at the model's 30 s window. While a segment grows its whole audio is decoded
// again every `partialInterval` seconds of new audio, or less often when a decoding takes longer than that,
// for the partial results; a closed segment is decoded once more with a beam for its final text and
// alternatives. Live tasks end with their first segment; recording tasks run until finish().
class WhisperRecognitionStream {
public:
    using Emit = std::function<void(const platform::RecognitionUpdate&)>;
    using Transcribe = std::function<runtime::whisper::Transcription(std::span<const float>, const runtime::whisper::TranscriptionOptions&,
                                                                     std::stop_token)>;
    struct Timing {
        double partialInterval = 1.0;
        double endSilence = 0.8;
        double silenceLimit = 5.0;  // a live task that hears no speech this long ends with noSpeech
        double preRoll = 0.3;
        double maxSegment = 30.0;
        int finalBeam = 5;
        // Seconds past the segment's end the encoder runs over for a partial result (negative: the whole
        // 30 s window). A partial is soon replaced, so it is read from the audio alone, which costs a
        // fraction of a window; the final text is read over the whole window, as the model was trained,
        // since a cut window loses accuracy on English.
        double partialEncoderMargin = 1.0;
    };
    static constexpr int sampleRate = 16000;
    static constexpr std::size_t maxAlternatives = 5;

    WhisperRecognitionStream(Transcribe transcribe, WhisperLocale locale, const platform::RecognitionRequest& request, Emit emit,
                             Timing timing, std::stop_token stop = {});

    void append(const float* samples, std::size_t count, int rate);
    // 16 kHz samples.
    void appendSamples(std::span<const float> samples);
    // Re-decodes the growing segment when a partial result is due; the task calls it once the audio that
    // arrived meanwhile has been appended.
    void decodePartialIfDue();
    void finish();
    bool finished() const { return finished_; }

private:
    void closeSegment();
    runtime::whisper::Transcription decode(int beamSize, double encoderMargin);
    std::string joined(const std::string& current) const;
    std::vector<platform::RecognizedWord> wordsOf(const std::string& text, double start, double end) const;
    void end(platform::RecognitionUpdate update);
    void fail(platform::RecognitionFailure::Kind kind, std::string message);

    Transcribe transcribe_;
    WhisperLocale locale_;
    platform::RecognitionRequest request_;
    std::string prompt_;
    Emit emit_;
    Timing timing_;
    std::stop_token stop_;
    AudioResampler resampler_;
    std::vector<std::int16_t> converted_;
    std::vector<float> frame_;         // samples of the detector's frame being filled
    std::vector<float> segment_;       // the segment's audio (or the pre-roll before speech)
    std::size_t heard_ = 0;            // samples appended since the task started
    std::size_t segmentStart_ = 0;     // sample index of segment_.front()
    std::size_t lastSpeech_ = 0;       // end of the last speech frame
    bool inSegment_ = false;
    double noiseFloor_ = -1;           // running level of the frames without speech
    std::size_t decodedAt_ = 0;        // segment length at the last partial decoding
    double partialInterval_ = 0;       // seconds of new audio between partial decodings, as the CPU allows
    std::string lastPartial_;
    std::vector<std::string> completed_;
    std::vector<platform::RecognizedWord> completedWords_;
    std::vector<std::string> lastAlternatives_;
    bool finished_ = false;
};

// Tasks share one loaded model; `installedModel` says where the pinned model is installed (none: not
// installed, and no locale is supported). The model is loaded on the first task and kept.
class WhisperRecognizer : public platform::SpeechRecognizer {
public:
    struct Options {
        std::function<std::optional<std::filesystem::path>()> installedModel;
        runtime::ComputePool* pool = nullptr;  // the shared pool when null
        WhisperRecognitionStream::Timing timing;
        // 8-bit decoder layers: every beam step reads all of them. An 8-bit encoder: its feed-forward
        // products (and the cross-attention's keys and values) on 8-bit integers, faster than floats
        // over a window at no loss on the accuracy set. The output head keeps its floats (8 bits
        // there cost the Chinese greedy reading 1.4 points of CER on the accuracy set).
        runtime::whisper::WhisperPrecision precision{8, 8, 32};
    };
    explicit WhisperRecognizer(Options options);
    ~WhisperRecognizer() override;

    bool supportsOnDeviceRecognition(std::string_view localeIdentifier) const override;
    bool awaitsModelDownload(std::string_view localeIdentifier) const override;
    std::unique_ptr<platform::SpeechRecognitionTask> startTask(const platform::RecognitionRequest& request,
                                                               platform::RecognitionHandler handler) override;

    // The loaded transcriber of the installed model (loading it when needed); null with `error` set when
    // there is none or it cannot be loaded.
    std::shared_ptr<const runtime::whisper::WhisperTranscriber> transcriber(std::string& error);
    const Options& options() const { return options_; }

private:
    Options options_;
    std::mutex mutex_;
    std::filesystem::path loadedFolder_;
    std::shared_ptr<const runtime::whisper::WhisperTranscriber> loaded_;
};

// Whisper where its model is installed and the locale is one it writes, else the fallback recogniser
// (PocketSphinx for US English) so that voice input keeps working until the download.
class PreferredRecognizer : public platform::SpeechRecognizer {
public:
    PreferredRecognizer(std::shared_ptr<platform::SpeechRecognizer> preferred, std::shared_ptr<platform::SpeechRecognizer> fallback);
    bool supportsOnDeviceRecognition(std::string_view localeIdentifier) const override;
    bool awaitsModelDownload(std::string_view localeIdentifier) const override;
    std::unique_ptr<platform::SpeechRecognitionTask> startTask(const platform::RecognitionRequest& request,
                                                               platform::RecognitionHandler handler) override;

private:
    std::shared_ptr<platform::SpeechRecognizer> preferred_, fallback_;
};

}  // namespace tessaril::speech
