/*
 * Converts one fixed-length window of audio samples into log-mel features laid out as
 * [mel][frame]. The constructor builds the tables once: the mel filters, the periodic window and a
 * cosine and sine basis. compute pads the signal, takes spectra by multiplying windowed frames
 * with the basis, applies the filters in a second matrix product and rescales the logarithms
 * against the loudest value. It is const and keeps its scratch data local, so its parallel tasks
 * read the tables without locking.
 */
#include "runtime/whisper/LogMel.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Ops.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessaril::runtime::whisper {

namespace {

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double minLogHertz = 1000.0;
// 1000 Hz lies at 3 * 1000 / 200 = 15 mel, so both branches meet there. Above it, 27 mel cover a
// factor of 6.4, which puts 6400 Hz at 42.
constexpr double minLogMel = 15.0;
const double logStep = 27.0 / std::log(6.4);

double hertzToMel(double hertz) {
    return hertz < minLogHertz ? 3.0 * hertz / 200.0 : minLogMel + std::log(hertz / minLogHertz) * logStep;
}

double melToHertz(double mel) { return mel < minLogMel ? 200.0 * mel / 3.0 : minLogHertz * std::exp((mel - minLogMel) / logStep); }

// Frames are cut in blocks so each task's spectra stay small.
constexpr int64_t framesPerTask = 64;

}  // namespace

LogMelSpectrogram::LogMelSpectrogram(int melBins) : melBins_(melBins) {
    constexpr double maxHertz = 8000.0;
    const int bins = frequencyBins;
    std::vector<double> edges(static_cast<size_t>(melBins + 2));
    const double melLow = hertzToMel(0.0), melHigh = hertzToMel(maxHertz);
    // Neighbouring triangles overlap: filter m rises from edge m to m + 1 and falls to m + 2, so
    // melBins filters need two extra edges.
    for (int i = 0; i < melBins + 2; ++i) edges[i] = melToHertz(melLow + (melHigh - melLow) * i / (melBins + 1));
    filters_.assign(static_cast<size_t>(melBins) * bins, 0.0);
    for (int m = 0; m < melBins; ++m) {
        const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
        const double norm = 2.0 / (upper - lower);  // equal area per filter
        for (int k = 0; k < bins; ++k) {
            const double hertz = static_cast<double>(k) * (sampleRate / 2) / (bins - 1);
            const double rising = (hertz - lower) / (centre - lower);
            const double falling = (upper - hertz) / (upper - centre);
            filters_[static_cast<size_t>(m) * bins + k] = std::max(0.0, std::min(rising, falling)) * norm;
        }
    }
    window_.resize(fftSize);
    for (int n = 0; n < fftSize; ++n) window_[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / fftSize);  // periodic Hann
    // Cosine rows come first, sine rows after them. The sine needs no minus sign, because compute
    // uses only the squared magnitude.
    basis_.resize(static_cast<size_t>(2 * bins) * fftSize);
    for (int k = 0; k < bins; ++k)
        for (int n = 0; n < fftSize; ++n) {
            // The angle reduced exactly in integers first, so high bins keep their precision.
            const double angle = 2.0 * std::numbers::pi * static_cast<double>((static_cast<int64_t>(k) * n) % fftSize) / fftSize;
            basis_[static_cast<size_t>(k) * fftSize + n] = std::cos(angle);
            basis_[static_cast<size_t>(bins + k) * fftSize + n] = std::sin(angle);
        }
}

std::vector<float> LogMelSpectrogram::compute(std::span<const float> samples, ComputePool& pool) const {
    const int64_t frames = windowFrames;
    const int64_t bins = frequencyBins;
    const int64_t half = fftSize / 2;
    const int64_t used = std::min<int64_t>(static_cast<int64_t>(samples.size()), windowSamples);
    // The window's signal with `half` reflected samples on each side (centred frames).
    std::vector<double> padded(static_cast<size_t>(windowSamples + 2 * half), 0.0);
    auto sampleAt = [&](int64_t i) { return i < used ? static_cast<double>(samples[static_cast<size_t>(i)]) : 0.0; };
    for (int64_t i = 0; i < windowSamples; ++i) padded[static_cast<size_t>(half + i)] = sampleAt(i);
    // The reflection leaves out the edge sample itself: the value before sample 0 is sample 1.
    for (int64_t i = 1; i <= half; ++i) {
        padded[static_cast<size_t>(half - i)] = sampleAt(i);
        padded[static_cast<size_t>(half + windowSamples - 1 + i)] = sampleAt(windowSamples - 1 - i);
    }
    // Frames wholly in the zero padding after the audio have no power, so their log-mel is the floor; a
    // short utterance skips most of the window's transforms. (The reflection at the window's end reads
    // audio only when the audio nearly fills the window.)
    const double floor = std::log10(1e-10);
    int64_t computed = frames;
    // Frame f starts at f * hopLength in `padded`, so frames starting at or past half + used hold
    // zeros. If half were 200 and hopLength 160, 1000 samples would give (200 + 1000 + 159) / 160
    // = 8 frames.
    if (used <= windowSamples - half - 1) computed = std::min(frames, (half + used + hopLength - 1) / hopLength);
    std::vector<double> logMel(static_cast<size_t>(frames * melBins_), floor);  // [frame][mel]
    ops::ensureSerialBlas();
    // Blocks write separate ranges of logMel, so tasks need no lock. The scratch buffers belong to
    // one call of the lambda and are reused across its blocks.
    pool.parallelFor((computed + framesPerTask - 1) / framesPerTask, 1, [&](int64_t begin, int64_t end) {
        std::vector<double> windowed(static_cast<size_t>(framesPerTask * fftSize));
        std::vector<double> spectrum(static_cast<size_t>(framesPerTask * 2 * bins));
        std::vector<double> power(static_cast<size_t>(framesPerTask * bins));
        std::vector<double> mel(static_cast<size_t>(framesPerTask * melBins_));
        for (int64_t block = begin; block < end; ++block) {
            const int64_t f0 = block * framesPerTask;
            const int64_t count = std::min(framesPerTask, computed - f0);
            for (int64_t f = 0; f < count; ++f)
                for (int64_t n = 0; n < fftSize; ++n)
                    windowed[static_cast<size_t>(f * fftSize + n)] = padded[static_cast<size_t>((f0 + f) * hopLength + n)] * window_[n];
            // Multiplying by the transposed basis gives 2 * bins columns per frame: cosine sums,
            // then sine sums. A beta of 0 overwrites what the previous block left.
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(count), static_cast<int>(2 * bins), fftSize, 1.0,
                        windowed.data(), fftSize, basis_.data(), fftSize, 0.0, spectrum.data(), static_cast<int>(2 * bins));
            for (int64_t f = 0; f < count; ++f)
                for (int64_t k = 0; k < bins; ++k) {
                    const double re = spectrum[static_cast<size_t>(f * 2 * bins + k)];
                    const double im = spectrum[static_cast<size_t>(f * 2 * bins + bins + k)];
                    power[static_cast<size_t>(f * bins + k)] = re * re + im * im;
                }
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(count), melBins_, static_cast<int>(bins), 1.0,
                        power.data(), static_cast<int>(bins), filters_.data(), static_cast<int>(bins), 0.0, mel.data(), melBins_);
            for (int64_t i = 0; i < count * melBins_; ++i)
                logMel[static_cast<size_t>(f0 * melBins_ + i)] = std::log10(std::max(mel[static_cast<size_t>(i)], 1e-10));
        }
    });
    // Needs all blocks finished, as the maximum spans the whole window. Values more than 8 below
    // it are raised to that level; with a peak of 0 the features run from -1 to 1. Silence has a
    // peak of -10 and gives -1.5 throughout.
    const double ceiling = *std::max_element(logMel.begin(), logMel.end());
    std::vector<float> features(static_cast<size_t>(melBins_ * frames));
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t m = 0; m < melBins_; ++m)
            features[static_cast<size_t>(m * frames + f)] =
                static_cast<float>((std::max(logMel[static_cast<size_t>(f * melBins_ + m)], ceiling - 8.0) + 4.0) / 4.0);
    return features;
}

}  // namespace tessaril::runtime::whisper
