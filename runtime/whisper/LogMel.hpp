#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessaril::runtime {
class ComputePool;
}

namespace tessaril::runtime::whisper {

// Whisper's log-mel front end: 16 kHz mono, 25 ms Hann frames every 10 ms (centred, reflected at the
// ends), power spectrum through Slaney-normalised mel filters up to 8 kHz, log10, floored 8 below the
// window's maximum and scaled to about -1 … 1. Audio is padded with zeros (or cut) to one 30 s window.
// Immutable after construction; compute() may run from several threads.
class LogMelSpectrogram {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hopLength = 160;
    static constexpr int frequencyBins = fftSize / 2 + 1;
    static constexpr int64_t windowSamples = 30 * sampleRate;
    static constexpr int64_t windowFrames = windowSamples / hopLength;

    explicit LogMelSpectrogram(int melBins);

    int melBins() const { return melBins_; }
    // [melBins][windowFrames] features of the first 30 s of `samples`.
    std::vector<float> compute(std::span<const float> samples, ComputePool& pool) const;
    // The filter bank, [melBins][frequencyBins].
    const std::vector<double>& filters() const { return filters_; }

private:
    int melBins_;
    std::vector<double> filters_;
    std::vector<double> window_;
    std::vector<double> basis_;  // [2 * frequencyBins][fftSize]: cosines then sines of each bin
};

}  // namespace tessaril::runtime::whisper
