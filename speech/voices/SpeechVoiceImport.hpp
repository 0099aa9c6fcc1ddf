#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/SpeechRecognizer.hpp"
#include "speech/voices/SpeechVoiceAudio.hpp"

// Reference recordings from audio and video files: FFmpeg decodes the first audio stream straight to 24 kHz
// mono float (no intermediate file). Files of 5…30 s are taken whole; from a longer one, of any length, the
// 20-second stretch with the most speech is taken, found from the recogniser's word times. A long file is
// decoded in pieces and never held whole: once to learn its length, once per recogniser run (at most 30 s
// of it waiting for the recogniser) and once to cut the window out.
namespace tessaril::speech {

namespace voiceimport {

// Samples of decoded audio as they come, a piece at a time; answering false ends the decoding early.
using SampleSink = std::function<bool(const float* samples, std::size_t count)>;

// Decodes the first audio stream to 24 kHz mono float and hands it to `sink` in pieces (one decoded frame
// each), holding no more than that; answers how many samples were handed on. SpeechVoiceError invalidFile
// when the file cannot be opened, holds no audio stream or cannot be decoded.
std::size_t streamAudio(const std::filesystem::path& file, const std::stop_token& stop, const SampleSink& sink);

// The whole first audio stream as 24 kHz mono float samples (see streamAudio); invalidFile as well once it
// passes `longestSeconds`, so a caller that holds the audio whole bounds what it holds.
std::vector<float> decodeAudio(const std::filesystem::path& file, const std::stop_token& stop = {},
                               std::optional<double> longestSeconds = std::nullopt);

using SpeechRange = std::pair<double, double>;
// The start of the 20-second window of a file longer than 30 s that holds the most speech (at least 5 s),
// the earliest of equals; nothing otherwise.
std::optional<double> bestSpeechWindow(std::vector<SpeechRange> ranges, double duration);

// Speech ranges of audio from a recogniser's word times: each word with finite times that ends after it
// starts is one range.
std::vector<SpeechRange> speechRanges(const std::vector<platform::RecognizedWord>& words);

// A reference recording made from the file: importDuration below 5 s; the whole file up to 30 s; else the
// best speech window (noSpeechFound without one; speechDetectionUnavailable without a usable recogniser);
// then the recording-quality rule. CancellationError when `stop` is requested.
SpeechVoiceAudio fromImportedFile(const std::filesystem::path& file, platform::SpeechRecognizer* recognizer,
                                  const std::stop_token& stop = {});

}  // namespace voiceimport
}  // namespace tessaril::speech
