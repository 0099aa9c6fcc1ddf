#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SpeechRecognizer.hpp"
#include "speech/recognition/AudioResampler.hpp"
#include "speech/recognition/PocketSphinxDecoder.hpp"

// The on-device recogniser: PocketSphinx with Debian's US English model. Only "en-US" is offered; every other
// locale is unsupported (no network service is ever used).
namespace tessaril::speech {

// One recognition task's decoding, driven on one thread: audio in, results out through `emit`. Live tasks end
// at the detector's end of an utterance; a task that hears no speech for `silenceLimit` seconds of audio ends
// with a no-speech failure. Recording tasks run until finish() and cover every utterance.
class RecognitionStream {
public:
    using Emit = std::function<void(const platform::RecognitionUpdate&)>;
    static constexpr double defaultSilenceLimit = 5.0;
    static constexpr std::size_t maxAlternatives = 5;

    RecognitionStream(PocketSphinxDecoder& decoder, const platform::RecognitionRequest& request, Emit emit,
                      double silenceLimit = defaultSilenceLimit);

    void append(const float* samples, std::size_t count, int sampleRate);
    void appendPCM(const std::int16_t* samples, std::size_t count);
    void finish();
    bool finished() const { return finished_; }
    // Once finished: how many of the samples given to the last append() came after the end (not decoded).
    std::size_t unusedOfLastAppend() const { return unusedOfLastAppend_; }

private:
    void decode(const std::int16_t* samples, std::size_t count);
    void closeUtterance();
    void end(platform::RecognitionUpdate update);
    std::string joinedText(const std::string& current) const;

    PocketSphinxDecoder& decoder_;
    platform::RecognitionRequest request_;
    Emit emit_;
    double silenceLimit_;
    AudioResampler resampler_;
    std::vector<std::int16_t> converted_;
    std::size_t samplesFed_ = 0;
    std::size_t utteranceStartSample_ = 0;
    bool utteranceHasSpeech_ = false;
    double timeOrigin_ = 0;
    std::string lastPartial_;
    std::vector<std::string> completedTexts_;
    std::vector<platform::RecognizedWord> completedWords_;
    std::vector<std::string> lastAlternatives_;
    bool finished_ = false;
    bool failed_ = false;
    std::size_t decodedOfLastDecode_ = 0;
    std::size_t unusedOfLastAppend_ = 0;
};

class PocketSphinxRecognizer : public platform::SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(PocketSphinxModel model = PocketSphinxModel::usEnglish());
    ~PocketSphinxRecognizer() override;

    bool supportsOnDeviceRecognition(std::string_view localeIdentifier) const override;
    std::unique_ptr<platform::SpeechRecognitionTask> startTask(const platform::RecognitionRequest& request,
                                                               platform::RecognitionHandler handler) override;

    // Loads a decoder ahead of the first task, on the calling thread.
    void prepare();

    // Decoders are loaded once and lent to one task at a time.
    std::unique_ptr<PocketSphinxDecoder> borrowDecoder(std::string& error);
    void returnDecoder(std::unique_ptr<PocketSphinxDecoder> decoder);

private:
    PocketSphinxModel model_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PocketSphinxDecoder>> idle_;
};

// The recogniser the app shares between voice input and voice transcription. Tasks must end before it does.
std::shared_ptr<platform::SpeechRecognizer> makePocketSphinxRecognizer();

}  // namespace tessaril::speech
