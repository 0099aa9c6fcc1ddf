// One analysis of a 300 s segment by the background noise analyser, against bare FFTW doing the transforms
// that analysis needs: two 1024-point transforms for every window it examines as noise-like (the quietest
// fifth of the 1200 windows) and the 94 inverse transforms of the bed, as complex transforms and as the
// real-input transforms the analyser uses. The target is at most 2× the bare time.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "speech/voices/SpeechBackgroundNoiseAnalyzer.hpp"

namespace {

constexpr std::size_t rate = 24'000, seconds = 300;

// Speech-loud noise with a quiet, noisy second in every four.
const std::vector<float>& segment() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(rate * seconds);
        std::uint64_t state = 7;
        for (std::size_t i = 0; i < s.size(); ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double u = double(state >> 11) * 0x1p-53 * 2 - 1;
            s[i] = static_cast<float>(u * ((i / rate) % 4 == 3 ? 0.01 : 0.3));
        }
        return s;
    }();
    return samples;
}

// The starts of the windows the analysis examines: the quietest fifth of its 1200 windows.
std::vector<std::size_t> examinedStarts(const std::vector<float>& samples) {
    const std::size_t step = samples.size() / 1200;
    std::vector<std::size_t> starts;
    std::vector<double> levels;
    for (std::size_t s = 0; s + 480 <= samples.size(); s += step) {
        double sum = 0;
        for (std::size_t i = s; i < s + 480; ++i) sum += double(samples[i]) * samples[i];
        starts.push_back(s);
        levels.push_back(std::sqrt(sum / 480));
    }
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const double q20 = sorted[static_cast<std::size_t>(double(sorted.size() - 1) * 0.2)];
    std::vector<std::size_t> examined;
    for (std::size_t w = 0; w < starts.size(); ++w)
        if (levels[w] <= q20) examined.push_back(starts[w]);
    return examined;
}

void BM_AnalyseSegment(benchmark::State& state) {
    const auto& samples = segment();
    for (auto _ : state) {
        tessaril::speech::SpeechBackgroundNoiseAnalyzer analyzer;
        benchmark::DoNotOptimize(analyzer.analyze(samples));
    }
}
BENCHMARK(BM_AnalyseSegment)->Unit(benchmark::kMillisecond);

void BM_BareFFTWSameWindows(benchmark::State& state) {
    const auto& samples = segment();
    const std::vector<std::size_t> examined = examinedStarts(samples);
    fftw_complex* in = fftw_alloc_complex(1024);
    fftw_complex* out = fftw_alloc_complex(1024);
    fftw_plan forward = fftw_plan_dft_1d(1024, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_plan inverse = fftw_plan_dft_1d(1024, in, out, FFTW_BACKWARD, FFTW_ESTIMATE);
    for (auto _ : state) {
        for (std::size_t s : examined) {
            for (std::size_t i = 0; i < 1024; ++i) in[i][0] = i < 480 ? samples[s + i] : 0.0, in[i][1] = 0;
            fftw_execute(forward);
            for (std::size_t i = 0; i < 1024; ++i) in[i][0] = out[i][0] * out[i][0] + out[i][1] * out[i][1], in[i][1] = 0;
            fftw_execute(inverse);
            benchmark::DoNotOptimize(out[1][0]);
        }
        for (int frame = 0; frame < 94; ++frame) {
            for (std::size_t i = 0; i < 1024; ++i) in[i][0] = double(i % 7), in[i][1] = double(i % 5);
            fftw_execute(inverse);
            benchmark::DoNotOptimize(out[3][0]);
        }
    }
    state.counters["examined_windows"] = double(examined.size());
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    fftw_free(in);
    fftw_free(out);
}
BENCHMARK(BM_BareFFTWSameWindows)->Unit(benchmark::kMillisecond);

// The same transforms as real-input plans (r2c forward, c2r inverse over 513 bins), the form the analyser
// runs them in: the fair floor for the 2× target.
void BM_BareFFTWRealTransforms(benchmark::State& state) {
    const auto& samples = segment();
    const std::vector<std::size_t> examined = examinedStarts(samples);
    double* real = fftw_alloc_real(1024);
    fftw_complex* spectrum = fftw_alloc_complex(513);
    fftw_plan forward = fftw_plan_dft_r2c_1d(1024, real, spectrum, FFTW_ESTIMATE);
    fftw_plan inverse = fftw_plan_dft_c2r_1d(1024, spectrum, real, FFTW_ESTIMATE);
    for (auto _ : state) {
        for (std::size_t s : examined) {
            for (std::size_t i = 0; i < 1024; ++i) real[i] = i < 480 ? samples[s + i] : 0.0;
            fftw_execute(forward);
            for (std::size_t k = 0; k < 513; ++k)
                spectrum[k][0] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1], spectrum[k][1] = 0;
            fftw_execute(inverse);
            benchmark::DoNotOptimize(real[1]);
        }
        for (int frame = 0; frame < 94; ++frame) {
            for (std::size_t k = 0; k < 513; ++k) spectrum[k][0] = double(k % 7), spectrum[k][1] = double(k % 5);
            fftw_execute(inverse);
            benchmark::DoNotOptimize(real[3]);
        }
    }
    state.counters["examined_windows"] = double(examined.size());
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    fftw_free(real);
    fftw_free(spectrum);
}
BENCHMARK(BM_BareFFTWRealTransforms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
