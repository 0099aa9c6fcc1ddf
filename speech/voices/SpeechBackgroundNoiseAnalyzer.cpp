#include "speech/voices/SpeechBackgroundNoiseAnalyzer.hpp"

#include "speech/voices/SpeechVoiceAudio.hpp"
#include "platform/AtomicFile.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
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

// Every transform of the analyser has a real signal on one side, so it runs as a real-to-complex forward
// transform and a complex-to-real inverse over the 513 bins of the non-negative frequencies; the other
// 511 bins of the full 1024-point spectrum are the conjugates of these. The two plans are made once for the
// process and executed on each analysis's own arrays.
struct NoisePlans {
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
};

const NoisePlans& noisePlans() {
    static const NoisePlans plans = [] {
        std::lock_guard lock(plannerMutex());
        NoisePlans made;
        double* real = fftw_alloc_real(frameLength);
        fftw_complex* spectrum = fftw_alloc_complex(bins);
        if (real && spectrum) {
            made.forward = fftw_plan_dft_r2c_1d(frameLength, real, spectrum, FFTW_ESTIMATE);
            made.inverse = fftw_plan_dft_c2r_1d(frameLength, spectrum, real, FFTW_ESTIMATE);
        }
        fftw_free(real);
        fftw_free(spectrum);
        return made;
    }();
    return plans;
}

// The unnormalised 1024-point transforms of one analysis, on arrays of its own.
class NoiseTransform {
public:
    static std::unique_ptr<NoiseTransform> make() {
        const NoisePlans& plans = noisePlans();
        if (!plans.forward || !plans.inverse) return nullptr;
        auto transform = std::unique_ptr<NoiseTransform>(new NoiseTransform(plans));
        transform->real_ = fftw_alloc_real(frameLength);
        transform->spectrum_ = fftw_alloc_complex(bins);
        if (!transform->real_ || !transform->spectrum_) return nullptr;
        std::fill(transform->real_, transform->real_ + frameLength, 0.0);
        return transform;
    }
    ~NoiseTransform() {
        fftw_free(real_);
        fftw_free(spectrum_);
    }

    // The signal side: 1024 real samples.
    double* real() { return real_; }
    // The spectrum side: bins 0 … 512.
    fftw_complex* spectrum() { return spectrum_; }

    // real → spectrum; the real samples are kept.
    void forward() { fftw_execute_dft_r2c(plans_.forward, real_, spectrum_); }
    // spectrum → real, without the 1/1024; the spectrum is used up.
    void inverse() { fftw_execute_dft_c2r(plans_.inverse, spectrum_, real_); }

private:
    explicit NoiseTransform(const NoisePlans& plans) : plans_(plans) {}
    const NoisePlans& plans_;
    double* real_ = nullptr;
    fftw_complex* spectrum_ = nullptr;
};

// cos 2πu and sin 2πu for u in (0, 1]. The turn is cut exactly into quarter turns; the rest, at most an
// eighth of a turn, goes through the Taylor series, whose first omitted terms lie below 1e-18 there.
void cosSinOfTurn(double u, double& cosine, double& sine) {
    const double quarters = u * 4;
    const int quarter = static_cast<int>(quarters + 0.5);
    const double x = (quarters - double(quarter)) * (std::numbers::pi / 2);
    const double x2 = x * x;
    // 1/n! for n = 0 … 18.
    static constexpr auto inverseFactorial = [] {
        std::array<double, 19> f{};
        double factorial = 1;
        for (int n = 0; n < 19; ++n) {
            if (n > 1) factorial *= n;
            f[std::size_t(n)] = 1 / factorial;
        }
        return f;
    }();
    // Horner's rule, written out so the compiler keeps it free of loops.
    const auto& f = inverseFactorial;
    double s = f[15] - x2 * f[17];
    s = f[11] - x2 * (f[13] - x2 * s);
    s = f[7] - x2 * (f[9] - x2 * s);
    s = f[3] - x2 * (f[5] - x2 * s);
    s = x * (f[1] - x2 * s);
    double c = f[16] - x2 * f[18];
    c = f[12] - x2 * (f[14] - x2 * c);
    c = f[8] - x2 * (f[10] - x2 * c);
    c = f[4] - x2 * (f[6] - x2 * c);
    c = f[0] - x2 * (f[2] - x2 * c);
    // Quarter 0: (c, s); 1: (−s, c); 2: (−c, −s); 3: (s, −c). Chosen with bit masks, not branches: the
    // quarters of random phases follow no pattern a branch predictor could learn.
    const std::uint64_t swap = 0 - std::uint64_t(quarter & 1);
    const std::uint64_t cosineSign = std::uint64_t((quarter + 1) & 2) << 62;
    const std::uint64_t sineSign = std::uint64_t(quarter & 2) << 62;
    const std::uint64_t cBits = std::bit_cast<std::uint64_t>(c), sBits = std::bit_cast<std::uint64_t>(s);
    cosine = std::bit_cast<double>(((cBits & ~swap) | (sBits & swap)) ^ cosineSign);
    sine = std::bit_cast<double>(((sBits & ~swap) | (cBits & swap)) ^ sineSign);
}

// Σ term(j) over one 480-sample window, in four running totals so the additions overlap.
template <typename Term>
double windowSum(Term term) {
    double a = 0, b = 0, c = 0, d = 0;
    for (std::size_t j = 0; j < windowLength; j += 4) {
        a += term(j);
        b += term(j + 1);
        c += term(j + 2);
        d += term(j + 3);
    }
    return (a + b) + (c + d);
}

// Σ ln(power[k] + 1e-20) over the 513 bins. While every bin lies below 1e30, products of eight terms stay
// within double range, so their binary exponents are taken apart and one logarithm serves the spectrum.
double logSum(const double* power, double largest) {
    double total = 0;
    if (!(largest < 1e30)) {
        for (std::size_t k = 0; k < bins; ++k) total += std::log(power[k] + 1e-20);
        return total;
    }
    double mantissa = 1;
    long exponent = 0;
    for (std::size_t k = 0; k < bins; k += 8) {
        double product = 1;
        for (std::size_t i = k; i < std::min(k + 8, bins); ++i) product *= power[i] + 1e-20;
        int e = 0;
        mantissa = std::frexp(mantissa * product, &e);
        exponent += e;
    }
    return std::log(mantissa) + double(exponent) * std::numbers::ln2;
}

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

template <typename T>
void keepNewest(std::vector<T>& values, std::size_t count) {
    if (values.size() > count) values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(count));
}

}  // namespace

std::optional<SpeechNoiseBed> SpeechBackgroundNoiseAnalyzer::analyze(const std::filesystem::path& file) {
    // Segment audio is the service's 16-bit mono 24 kHz WAV; any other file gives nothing.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return analyzeWAV({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

std::optional<SpeechNoiseBed> SpeechBackgroundNoiseAnalyzer::analyzeSegmentFile(const std::filesystem::path& file,
                                                                             std::string_view wav) {
    try {
        platform::writeFileAtomically(file, wav, 0600);
    } catch (const std::exception&) {
        return std::nullopt;  // a segment that cannot be kept is not analysed; the reading goes on
    }
    return analyze(file);
}

std::optional<SpeechNoiseBed> SpeechBackgroundNoiseAnalyzer::analyzeWAV(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> samples;
    try {
        samples = voiceaudio::parseReferenceWAV(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (samples.size() > largestFileFrames) return std::nullopt;
    return analyze(samples);
}

double SpeechBackgroundNoiseAnalyzer::percentile(std::vector<double> values, double fraction) {
    const auto at =
        values.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(values.size() - 1) * fraction);
    std::nth_element(values.begin(), at, values.end());
    return *at;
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

    // Windows of this call: their means and levels. A window with a value that is not finite is skipped:
    // the sum of finite floats cannot leave double range, so a non-finite sum means such a value.
    const std::size_t step = n < 288'000 ? 240 : n / 1200;
    struct Window {
        const float* samples;
        double mean;
    };
    std::vector<Window> windows;
    std::vector<double> levels;
    windows.reserve(n / step + 1);
    levels.reserve(n / step + 1);
    for (std::size_t s = 0; s + windowLength <= n; s += step) {
        const float* in = x.data() + s;
        // Long inputs space their windows far apart: fetch the next one while this one is summed.
        for (std::size_t line = 0; line < windowLength && s + step + line < n; line += 16)
            __builtin_prefetch(in + step + line);
        const double sum = windowSum([in](std::size_t j) { return double(in[j]); });
        if (!std::isfinite(sum)) continue;
        const double mean = sum / double(windowLength);
        const double squares = windowSum([in, mean](std::size_t j) {
            const double v = double(in[j]) - mean;
            return v * v;
        });
        const double rms = std::sqrt(squares / double(windowLength));
        windows.push_back({in, mean});
        levels.push_back(rms);
        energies_.push_back(rms);
    }
    keepNewest(energies_, largestHistory);
    if (levels.empty()) return std::nullopt;

    // Noise-like windows: quiet, flat in spectrum, not periodic.
    const double q20 = percentile(levels, 0.2);
    const auto& hann = analysisWeights();
    double* real = transform->real();  // positions 480 … 1023 stay zero for the windows
    fftw_complex* spectrum = transform->spectrum();
    for (std::size_t w = 0; w < levels.size(); ++w) {
        const double rms = levels[w];
        if (!(rms > 1e-6 && rms <= q20)) continue;
        const float* in = windows[w].samples;
        const double mean = windows[w].mean;
        for (std::size_t j = 0; j < windowLength; ++j) real[j] = (double(in[j]) - mean) * hann[j];
        transform->forward();
        std::vector<double> power(bins);
        double sum = 0, largest = 0;
        for (std::size_t k = 0; k < bins; ++k) {
            power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
            sum += power[k];
            largest = std::max(largest, power[k]);
        }
        const double flatness =
            std::exp(logSum(power.data(), largest) / double(bins)) / (sum / double(bins) + 1e-20);
        if (!(flatness > 0.01)) continue;
        // The autocorrelation of the windowed frame: the inverse transform of its real, even power spectrum.
        for (std::size_t k = 0; k < bins; ++k) spectrum[k][0] = power[k], spectrum[k][1] = 0;
        transform->inverse();
        const double peak = *std::max_element(real + 60, real + 370) / double(frameLength);
        const double r0 = std::max(real[0] / double(frameLength), 1e-20);
        std::fill(real, real + frameLength, 0.0);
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
    const auto middle = selectedLevels.begin() + static_cast<std::ptrdiff_t>(selectedLevels.size() / 2);
    std::nth_element(selectedLevels.begin(), middle, selectedLevels.end());
    const double floor = *middle;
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
    std::vector<double> output(48'000 + frameLength, 0.0), draws(2 * 511), amplitudes(bins);
    for (std::size_t start = 0;; start += 512) {
        // Bins 1 … 511 of a real frame; their conjugates fill the upper half, and bins 0 and 512 stay zero.
        spectrum[0][0] = spectrum[0][1] = spectrum[512][0] = spectrum[512][1] = 0;
        for (std::size_t k = 1; k <= 511; ++k) {
            draws[2 * k - 2] = nextUniform();
            draws[2 * k - 1] = nextUniform();
        }
        for (std::size_t k = 1; k <= 511; ++k)
            amplitudes[k] = std::sqrt(-2 * std::log(draws[2 * k - 2])) * amplitudeScale[k];
        for (std::size_t k = 1; k <= 511; ++k) {
            double cosine = 0, sine = 0;
            cosSinOfTurn(draws[2 * k - 1], cosine, sine);
            spectrum[k][0] = amplitudes[k] * cosine;
            spectrum[k][1] = amplitudes[k] * sine;
        }
        transform->inverse();
        for (std::size_t i = 0; i < frameLength; ++i)
            output[start + i] += overlap[i] * (real[i] / double(frameLength));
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
