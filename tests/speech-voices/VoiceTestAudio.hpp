#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "vault/organisation/SpeechVoiceChecks.hpp"

// Small signal makers for the reading-voice tests (24 kHz mono).
namespace tessaril::test {

inline constexpr std::size_t kRate = 24'000;

inline std::vector<float> tone(double seconds, double amplitude, double hertz = 220) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hertz * double(i) / kRate));
    return samples;
}

// Uniform noise in -amplitude … amplitude from a fixed generator.
inline std::vector<float> noise(std::size_t count, double amplitude, std::uint64_t seed = 7) {
    std::vector<float> samples(count);
    for (float& s : samples) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        s = static_cast<float>(amplitude * (double(seed >> 11) * 0x1p-53 * 2 - 1));
    }
    return samples;
}

inline std::vector<float> pulses(std::size_t count, std::size_t period) {
    std::vector<float> samples(count, 0.0f);
    for (std::size_t i = 0; i < count; i += period) samples[i] = 0.5f;
    return samples;
}

// A clip of Debian's recorded LibriVox readings (pocketsphinx-testdata).
inline std::string librivoxClip(const char* number) {
    return "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-" + std::string(number) + ".wav";
}
// A fixture file made by the real ffmpeg from `arguments` (inputs and filters) in `folder`.
inline std::filesystem::path ffmpegFixture(const std::filesystem::path& folder, const std::string& name,
                                           const std::string& arguments) {
    const auto out = folder / name;
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
}

template <class Body>
std::optional<SpeechVoiceError::Case> voiceErrorOf(Body&& body) {
    try {
        body();
    } catch (const SpeechVoiceError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

}  // namespace tessaril::test
