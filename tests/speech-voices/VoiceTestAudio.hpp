#pragma once

#include <cmath>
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
