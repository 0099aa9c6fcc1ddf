#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

// Estimates the background noise that synthesised speech carries and makes a loopable bed of it. One
// analyser serves one reading: every segment adds its window levels and its noise-like windows to a bounded
// history, and each analysis synthesises a bed from the whole history with the spectrum and level of the
// quiet stretches. Calls are serialised by the analyser's own lock; run them off the main thread.
namespace tessaril::speech {

struct SpeechNoiseBed {
    std::vector<float> samples;  // 47,488 at 24 kHz, mono
    double rms = 0;              // the level the samples were scaled to
    double sampleRate = 24'000;
};

class SpeechBackgroundNoiseAnalyzer {
public:
    static constexpr std::uint64_t seed = 20'261'031;
    static constexpr std::size_t bedSamples = 47'488;
    static constexpr std::size_t largestHistory = 3'000;
    static constexpr std::size_t largestCandidates = 600;

    SpeechBackgroundNoiseAnalyzer() = default;

    // A mono 24 kHz 16-bit WAV of at most 300 s, from a file or from its bytes; nothing for anything else.
    std::optional<SpeechNoiseBed> analyze(const std::filesystem::path& file);
    std::optional<SpeechNoiseBed> analyzeWAV(const std::vector<std::uint8_t>& bytes);
    std::optional<SpeechNoiseBed> analyze(const std::vector<float>& samples);
    // Keeps a segment's WAV as `file` (written atomically) and analyses what the file holds; nothing when the
    // file cannot be written.
    std::optional<SpeechNoiseBed> analyzeSegmentFile(const std::filesystem::path& file, std::string_view wav);

    // The element at ⌊(count − 1) × fraction⌋ of `values` in ascending order, the index truncated toward zero:
    // the analyser's 20th and 75th percentile levels. `values` must not be empty.
    static double percentile(std::vector<double> values, double fraction);

    // The history, for tests and diagnostics.
    std::size_t energyCount() const;
    std::size_t candidateCount() const;
    std::uint64_t randomState() const;

private:
    struct Candidate {
        double rms = 0;
        std::vector<double> power;  // 513 bins
    };
    double nextUniform();

    mutable std::mutex mutex_;
    std::vector<Candidate> candidates_;
    std::vector<double> energies_;
    std::uint64_t randomState_ = seed;
};

}  // namespace tessaril::speech
