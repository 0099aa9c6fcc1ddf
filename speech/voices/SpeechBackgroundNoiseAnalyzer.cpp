#include "speech/voices/SpeechBackgroundNoiseAnalyzer.hpp"

#include "speech/voices/SpeechVoiceAudio.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>

namespace tessaril::speech {

namespace {

constexpr std::size_t frameLength = 1024;
constexpr std::size_t windowLength = 480;
constexpr std::size_t bins = 513;
constexpr std::size_t largestFileFrames = 7'200'000;

// FFTW's planner is not thread-safe; executing a finished plan on fresh arrays is.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

// The two unnormalised 1024-point complex transforms of one analysis.
class NoiseTransform {
public:
    static std::unique_ptr<NoiseTransform> make() {
        auto transform = std::unique_ptr<NoiseTransform>(new NoiseTransform);
        std::lock_guard lock(plannerMutex());
        transform->in_ = fftw_alloc_complex(frameLength);
        transform->out_ = fftw_alloc_complex(frameLength);
        if (!transform->in_ || !transform->out_) return nullptr;
        transform->forward_ = fftw_plan_dft_1d(frameLength, transform->in_, transform->out_, FFTW_FORWARD, FFTW_ESTIMATE);
        transform->inverse_ = fftw_plan_dft_1d(frameLength, transform->in_, transform->out_, FFTW_BACKWARD, FFTW_ESTIMATE);
        if (!transform->forward_ || !transform->inverse_) return nullptr;
        return transform;
    }
    ~NoiseTransform() {
        std::lock_guard lock(plannerMutex());
        if (forward_) fftw_destroy_plan(forward_);
        if (inverse_) fftw_destroy_plan(inverse_);
        if (in_) fftw_free(in_);
        if (out_) fftw_free(out_);
    }

    // Real input; re and im receive the 1024 outputs.
    void forward(const double* real, double* re, double* im) {
        for (std::size_t i = 0; i < frameLength; ++i) in_[i][0] = real[i], in_[i][1] = 0;
        fftw_execute(forward_);
        for (std::size_t i = 0; i < frameLength; ++i) re[i] = out_[i][0], im[i] = out_[i][1];
    }
    // The real part of the inverse transform × 1/1024.
    void inverse(const double* re, const double* im, double* real) {
        for (std::size_t i = 0; i < frameLength; ++i) in_[i][0] = re[i], in_[i][1] = im[i];
        fftw_execute(inverse_);
        for (std::size_t i = 0; i < frameLength; ++i) real[i] = out_[i][0] / double(frameLength);
    }

private:
    NoiseTransform() = default;
    fftw_complex* in_ = nullptr;
    fftw_complex* out_ = nullptr;
    fftw_plan forward_ = nullptr;
    fftw_plan inverse_ = nullptr;
};

// The symmetric Hann weights of an analysis window and the square-root periodic Hann of a synthesis frame,
// computed once (the same expressions every analysis would evaluate).
const std::vector<double>& analysisWeights() {
    static const std::vector<double> weights = [] {
        std::vector<double> w(windowLength);
        for (std::size_t j = 0; j < windowLength; ++j) w[j] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(j) / 479.0);
        return w;
    }();
    return weights;
}
const std::vector<double>& synthesisWeights() {
    static const std::vector<double> weights = [] {
        std::vector<double> w(frameLength);
        for (std::size_t i = 0; i < frameLength; ++i)
            w[i] = std::sqrt(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(frameLength)));
        return w;
    }();
    return weights;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(static_cast<double>(values.size() - 1) * fraction)];
}

template <typename T>
void keepNewest(std::vector<T>& values, std::size_t count) {
    if (values.size() > count) values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(count));
}

}  // namespace

std::optional<SpeechNoiseBed> SpeechBackgroundNoiseAnalyzer::analyze(const std::filesystem::path& file) {
    // Segment audio is the service's 16-bit mono 24 kHz WAV; any other file gives nothing.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples;
    try {
        samples = voiceaudio::parseReferenceWAV(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (samples.size() > largestFileFrames) return std::nullopt;
    return analyze(samples);
}

double SpeechBackgroundNoiseAnalyzer::nextUniform() {
    randomState_ = randomState_ * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
    return static_cast<double>((randomState_ >> 11) + 1) * 0x1p-53;
}

std::optional<SpeechNoiseBed> SpeechBackgroundNoiseAnalyzer::analyze(const std::vector<float>& x) {
    std::lock_guard lock(mutex_);
    const std::size_t n = x.size();
    if (n < windowLength) return std::nullopt;
    const auto transform = NoiseTransform::make();
    if (!transform) return std::nullopt;

    // Windows of this call, mean removed, with their levels.
    const std::size_t step = n < 288'000 ? 240 : n / 1200;
    // The windows of this call, mean removed, one after the other in one buffer.
    std::vector<double> windows;
    std::vector<double> levels;
    windows.reserve((n / step + 1) * windowLength);
    for (std::size_t s = 0; s + windowLength <= n; s += step) {
        const float* in = x.data() + s;
        if (std::any_of(in, in + windowLength, [](float value) { return !std::isfinite(value); })) continue;
        const std::size_t at = windows.size();
        windows.insert(windows.end(), in, in + windowLength);
        double* v = windows.data() + at;
        double sum = 0;
        for (std::size_t j = 0; j < windowLength; ++j) sum += v[j];
        const double mean = sum / double(windowLength);
        double squares = 0;
        for (std::size_t j = 0; j < windowLength; ++j) {
            v[j] -= mean;
            squares += v[j] * v[j];
        }
        const double rms = std::sqrt(squares / double(windowLength));
        levels.push_back(rms);
        energies_.push_back(rms);
    }
    keepNewest(energies_, largestHistory);
    if (levels.empty()) return std::nullopt;

    // Noise-like windows: quiet, flat in spectrum, not periodic.
    const double q20 = percentile(levels, 0.2);
    std::vector<double> frame(frameLength), re(frameLength), im(frameLength), autocorrelation(frameLength);
    const auto& hann = analysisWeights();
    for (std::size_t w = 0; w < levels.size(); ++w) {
        const double rms = levels[w];
        if (!(rms > 1e-6 && rms <= q20)) continue;
        std::fill(frame.begin(), frame.end(), 0.0);
        const double* window = windows.data() + w * windowLength;
        for (std::size_t j = 0; j < windowLength; ++j) frame[j] = window[j] * hann[j];
        transform->forward(frame.data(), re.data(), im.data());
        std::vector<double> power(bins);
        double logSum = 0, sum = 0;
        for (std::size_t k = 0; k < bins; ++k) {
            power[k] = re[k] * re[k] + im[k] * im[k];
            logSum += std::log(power[k] + 1e-20);
            sum += power[k];
        }
        const double flatness = std::exp(logSum / double(bins)) / (sum / double(bins) + 1e-20);
        if (!(flatness > 0.01)) continue;
        for (std::size_t k = 0; k < bins; ++k) re[k] = power[k];
        for (std::size_t k = bins; k < frameLength; ++k) re[k] = power[frameLength - k];
        std::fill(im.begin(), im.end(), 0.0);
        transform->inverse(re.data(), im.data(), autocorrelation.data());
        const double peak = *std::max_element(autocorrelation.begin() + 60, autocorrelation.begin() + 370);
        const double r0 = std::max(autocorrelation[0], 1e-20);
        if (peak / r0 >= 0.6) continue;
        candidates_.push_back({rms, std::move(power)});
    }
    keepNewest(candidates_, largestCandidates);

    // The noise floor over the whole history.
    const double e20 = percentile(energies_, 0.2), e75 = percentile(energies_, 0.75);
    std::vector<const Candidate*> selected;
    for (const Candidate& candidate : candidates_)
        if (candidate.rms <= e20) selected.push_back(&candidate);
    if (selected.size() < 10) return std::nullopt;
    std::vector<double> selectedLevels;
    for (const Candidate* candidate : selected) selectedLevels.push_back(candidate->rms);
    std::sort(selectedLevels.begin(), selectedLevels.end());
    const double floor = selectedLevels[selectedLevels.size() / 2];
    if (!(floor < 0.25 * e75)) return std::nullopt;

    // Synthesis: random phases over the smoothed mean spectrum, overlapped with a square-root Hann window.
    std::vector<double> mean(bins, 0.0), smooth(bins);
    for (const Candidate* candidate : selected)
        for (std::size_t k = 0; k < bins; ++k) mean[k] += candidate->power[k] / double(selected.size());
    for (std::size_t k = 0; k < bins; ++k) {
        double sum = 0;
        for (int d = -4; d <= 4; ++d) sum += mean[static_cast<std::size_t>(std::clamp<int>(int(k) + d, 0, int(bins) - 1))];
        smooth[k] = sum / 9;
    }
    std::vector<double> amplitudeScale(bins);
    for (std::size_t k = 0; k < bins; ++k) amplitudeScale[k] = std::sqrt(smooth[k]);
    const auto& overlap = synthesisWeights();
    std::vector<double> output(48'000 + frameLength, 0.0), synthesized(frameLength);
    for (std::size_t start = 0;; start += 512) {
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
        for (std::size_t k = 1; k <= 511; ++k) {
            const double u1 = nextUniform(), u2 = nextUniform();
            const double amplitude = std::sqrt(-2 * std::log(u1)) * amplitudeScale[k];
            const double phase = 2 * std::numbers::pi * u2;
            re[k] = amplitude * std::cos(phase);
            im[k] = amplitude * std::sin(phase);
            re[frameLength - k] = re[k];
            im[frameLength - k] = -im[k];
        }
        transform->inverse(re.data(), im.data(), synthesized.data());
        for (std::size_t i = 0; i < frameLength; ++i) output[start + i] += overlap[i] * synthesized[i];
        if (start >= bedSamples) break;
    }
    double squares = 0;
    for (std::size_t i = 512; i < 48'000; ++i) squares += output[i] * output[i];
    const double r = std::sqrt(squares / double(bedSamples));
    if (!(r > 0)) return std::nullopt;
    SpeechNoiseBed bed;
    bed.samples.resize(bedSamples);
    for (std::size_t i = 0; i < bedSamples; ++i) bed.samples[i] = static_cast<float>(floor * output[512 + i] / r);
    bed.rms = floor;
    return bed;
}

std::size_t SpeechBackgroundNoiseAnalyzer::energyCount() const {
    std::lock_guard lock(mutex_);
    return energies_.size();
}
std::size_t SpeechBackgroundNoiseAnalyzer::candidateCount() const {
    std::lock_guard lock(mutex_);
    return candidates_.size();
}
std::uint64_t SpeechBackgroundNoiseAnalyzer::randomState() const {
    std::lock_guard lock(mutex_);
    return randomState_;
}

}  // namespace tessaril::speech
