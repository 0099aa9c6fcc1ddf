#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/SpeechRecognizer.hpp"

struct ps_decoder_s;

// A PocketSphinx decoder over one acoustic model, language model and dictionary, fed with 16 kHz mono 16-bit
// samples. One thread at a time; the decoder is reused utterance after utterance.
namespace tessaril::speech {

struct PocketSphinxModel {
    std::filesystem::path acousticModel;
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;
    // Silence, in 10 ms frames, after which the detector ends an utterance. The engine's own default (50) keeps a
    // dictated text waiting half a second after the last word; 20 ends it after 0.2 s (15 already splits
    // sentences at their commas).
    int endSilenceFrames = 20;

    // The US English model of Debian's pocketsphinx-en-us.
    static PocketSphinxModel usEnglish(const std::filesystem::path& folder = "/usr/share/pocketsphinx/model/en-us");
    bool installed() const;
};

struct DecodedUtterance {
    std::string text;
    std::vector<std::string> alternatives;
    std::vector<platform::RecognizedWord> words;
};

class PocketSphinxDecoder {
public:
    static constexpr int framesPerSecond = 100;
    static constexpr int sampleRate = 16000;

    // nullptr when the model cannot be loaded; `error` then says why.
    static std::unique_ptr<PocketSphinxDecoder> open(const PocketSphinxModel& model, std::string& error);
    ~PocketSphinxDecoder();
    PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
    PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;

    bool startUtterance();
    bool process(const std::int16_t* samples, std::size_t count);
    // The voice-activity detector's view of the last samples.
    bool inSpeech() const;
    // Seconds of audio this decoder has been fed since it was loaded. Its word frames count from its load, over
    // every utterance, silence included; a stream subtracts the time it started at.
    double secondsProcessed() const { return static_cast<double>(samplesProcessed_) / sampleRate; }
    std::string partialText() const;
    // Ends the utterance: the best reading, up to `maxAlternatives` distinct readings (the best first) and the
    // best reading's words, their times counted from `timeOrigin` (a value of secondsProcessed()).
    DecodedUtterance endUtterance(std::size_t maxAlternatives, double timeOrigin);

    // Words of a decoder string without fillers, silences and pronunciation variants, joined by single spaces.
    static std::string cleanText(const char* hypothesis);

private:
    explicit PocketSphinxDecoder(ps_decoder_s* decoder) : decoder_(decoder) {}

    ps_decoder_s* decoder_;
    bool inUtterance_ = false;
    std::size_t samplesProcessed_ = 0;
};

}  // namespace tessaril::speech
