#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vault/organisation/OrganisationRecords.hpp"

// Reference recordings of reading voices and the sample work done on them: writing samples as the one
// stored WAV form (with the recording-quality rule), reading such a WAV back, lengthening the pauses of
// spoken segments, levelling for playback, and the names proposed for new voices. Pure functions; any thread.
namespace tessaril::speech {

// A finished reference recording: a WAV in the stored form and its length in seconds.
struct SpeechVoiceAudio {
    std::vector<std::uint8_t> wav;
    double duration = 0;
    bool operator==(const SpeechVoiceAudio&) const = default;
};

namespace voiceaudio {

inline constexpr double shortestRecordingSeconds = 5.0;
inline constexpr double longestRecordingSeconds = 30.5;

// Writes `samples` (24 kHz mono) as a reference WAV. Empty input or a NaN/infinite sample: SpeechVoiceError
// invalidFile. With `checkQuality`, a recording outside 5.0…30.5 s, quieter than RMS 0.003, with less than
// 3 s of voiced 20 ms windows or with 3 % or more clipped samples fails with SpeechVoiceError recording.
SpeechVoiceAudio fromSamples(const std::vector<float>& samples, bool checkQuality);

// The samples of a WAV: any chunk order and extra chunks, but only 16-bit PCM mono at 24 kHz.
// SpeechVoiceError invalidFile otherwise.
std::vector<float> parseReferenceWAV(const std::vector<std::uint8_t>& bytes);

// Lengthens every pause of 0.3…0.9 s (at least 0.2 s from both ends) by min(strength, 0.25) s, filling from
// the middle of the pause with crossfades. Input it cannot work on comes back unchanged.
std::vector<float> lengthenPauses(const std::vector<float>& samples, double strength);

// Seconds a pause preference adds to each pause (0 for original).
double pauseStrength(SpeechVoicePause pause);
// The speed factor of a preference (0.9, 1.0, 1.1).
double speedFactor(SpeechVoiceSpeed speed);
// The playback speed sent for a reading: base × the voice's factor, clamped to 0.5…3.0 (base alone without
// a voice).
double playbackSpeed(double base, std::optional<SpeechVoiceSpeed> voiceSpeed);

// A segment as played with a pause preference: the service's WAV with its pauses lengthened (no quality
// checks), unchanged for original. invalidFile when the WAV cannot be read and the pauses must change.
std::vector<std::uint8_t> segmentWithPauses(const std::vector<std::uint8_t>& wav, SpeechVoicePause pause);

// A stored WAV scaled for listening: gain min(0.95 ÷ peak, 0.126 ÷ rms, 16) when there is any sound;
// unchanged when silent. invalidFile for a WAV that fails the stored-form check or has no sample.
std::vector<std::uint8_t> levelledForPlayback(const std::vector<std::uint8_t>& wav);

// The name proposed for a new voice: "V" + the local time's yyyyMMddHHmmss in base 36, then 1, 2, … (base
// 36) until it differs (after NFKC and lower-casing) from every name in `taken`.
std::string defaultName(std::chrono::system_clock::time_point moment, const std::vector<std::string>& taken);

}  // namespace voiceaudio
}  // namespace tessaril::speech
