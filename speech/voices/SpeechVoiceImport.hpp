#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/SpeechRecognizer.hpp"
#include "speech/voices/SpeechVoiceAudio.hpp"

// Reference recordings from audio and video files: FFmpeg decodes the first audio stream straight to 24 kHz
// mono float (no intermediate file). Files of 5…30 s are taken whole; from a longer one the 20-second stretch
// with the most speech is taken, found from the recogniser's word times.
namespace tessaril::speech {

namespace voiceimport {

// Decoded audio longer than this is refused (15 minutes): the whole stream is held in memory and searched
// for speech, so an hours-long file would take gigabytes.
inline constexpr double longestDecodedSeconds = 900;

// The whole first audio stream as 24 kHz mono float samples. SpeechVoiceError invalidFile when the file
// cannot be opened, holds no audio stream, cannot be decoded, or decodes to more than the longest audio.
std::vector<float> decodeAudio(const std::filesystem::path& file, const std::stop_token& stop = {});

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
