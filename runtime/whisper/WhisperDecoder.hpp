#pragma once

#include "runtime/whisper/LogMel.hpp"
#include "runtime/whisper/WhisperModel.hpp"
#include "runtime/whisper/WhisperTokens.hpp"

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaril::runtime::whisper {

struct TranscriptionOptions {
    std::string language = "en";  // a language code or locale ("zh-CN")
    // Text the speech is likely to contain (names, earlier words), given to the decoder as its prompt.
    std::string promptText;
    // 1 decodes greedily; up to 5 keeps that many hypotheses (and as many alternatives).
    int beamSize = 1;
    int maxTokens = 224;
    // A window is taken as silence when the no-speech probability is above this and the text's mean
    // log-probability is below logProbThreshold (or it holds no speech energy at all).
    double noSpeechThreshold = 0.6;
    double logProbThreshold = -1.0;
    // Text that compresses better than this is a loop of the decoder; it is decoded again with a beam.
    double compressionRatioThreshold = 2.4;
    // Seconds of the window the encoder runs over past the end of the audio; negative runs it over the
    // whole 30 s window, as the model was trained. A short utterance then costs a fraction of a window,
    // at the price of transcripts that may differ from the whole window's.
    double encoderMargin = -1;
};

struct TranscriptHypothesis {
    std::vector<int32_t> tokens;  // generated ids, without the prompt and the end token
    std::string text;
    double sumLogProbability = 0;
    double meanLogProbability = 0;
};

struct Transcription {
    std::vector<TranscriptHypothesis> alternatives;  // best first; empty when the audio held no speech
    double noSpeechProbability = 0;
    double compressionRatio = 0;
    bool silent = false;
    bool retried = false;  // the greedy text failed a check and a beam decoded it again
    std::string text() const { return alternatives.empty() ? std::string() : alternatives.front().text; }
};

// Speech to text with a Whisper model: 16 kHz mono audio, one 30 s window after another, each window
// decoded with the language, task and no-timestamps tokens and the earlier text as prompt. Holds the
// model, vocabulary and front end; transcribe() may run from several threads at once.
class WhisperTranscriber {
public:
    WhisperTranscriber(std::shared_ptr<const WhisperModel> model, std::shared_ptr<const WhisperTokens> tokens);
    // The model and vocabulary of a model folder.
    static std::shared_ptr<WhisperTranscriber> load(const std::filesystem::path& folder, ComputePool* pool = nullptr,
                                                    const WhisperPrecision& precision = {});

    // Throws ModelInputError for an unknown language, CancelledError when `stop` is triggered.
    Transcription transcribe(std::span<const float> samples, const TranscriptionOptions& options, std::stop_token stop = {}) const;
    // The encoder frames that cover `samples` and `margin` seconds after them (0: the whole window).
    int64_t encoderFrames(size_t samples, double margin) const;
    // One window's log-mel features [melBins][3000].
    std::vector<float> features(std::span<const float> samples) const;
    // Decodes one window of encoder output after `prompt` with the safeguards' figures filled in.
    Transcription decodeWindow(std::span<const float> encoded, const std::vector<int32_t>& prompt, const TranscriptionOptions& options,
                               std::stop_token stop = {}) const;

    const WhisperModel& model() const { return *model_; }
    const WhisperTokens& tokens() const { return *tokens_; }

private:
    // Sets suppressed entries of one step's logits to the lowest float; `first` marks the first
    // generated token.
    void suppress(std::vector<float>& logits, bool first) const;
    std::vector<TranscriptHypothesis> greedy(const CrossAttentionStates& cross, DecoderCache cache, std::vector<float> logits,
                                             int maxTokens, std::stop_token stop) const;
    std::vector<TranscriptHypothesis> beam(const CrossAttentionStates& cross, const DecoderCache& cache, const std::vector<float>& logits,
                                           int beamSize, int maxTokens, std::stop_token stop) const;

    std::shared_ptr<const WhisperModel> model_;
    std::shared_ptr<const WhisperTokens> tokens_;
    LogMelSpectrogram frontEnd_;
    std::vector<uint8_t> suppressed_, suppressedFirst_;
};

// Bytes of UTF-8 text over the bytes of its zlib compression (repetitive text compresses well).
double compressionRatio(const std::string& text);
// The length to cut `tokens` to when their tail is one short run repeated (a decoder loop): the
// tokens up to the end of the run's first repetition; tokens.size() when there is no loop.
size_t loopFreeLength(const std::vector<int32_t>& tokens);

}  // namespace tessaril::runtime::whisper
