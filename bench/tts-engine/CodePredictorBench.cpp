// Per-frame time of the Code Predictor (15 codebooks: 16 positions through 5 layers plus 15 arg-max
// heads) at the Qwen3-TTS 12 Hz 0.6B dimensions with random weights, in int8 and Q4_0, on 2, 4
// and 8 threads, beside the memory bandwidth measured in the same run.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_code_predictor_bench
//   build/bench/tts-engine/tts_code_predictor_bench
//
// Counters: `frame_ms` (one qwen_cp_predict), `share_of_frame` (frame_ms / 80 ms of audio),
// `GBps` (single-thread copy bandwidth, read + write, measured after each run), `read_GBps` (the
// pool's mean read bandwidth at the run's thread count, sampled before, during and after it), `limit_ms` (the bytes one
// call reads, 16 positions through the 5 layers and 15 heads, over read_GBps) and `vs_limit`
// (limit_ms / frame_ms, 1 at the memory's rate; above 1 when part of the weights came from cache).
#include "RandomCodePredictor.hpp"
#include "bench/tts-common/MemoryBandwidth.hpp"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_code_predictor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace tessaril::tts_bench;

// A context with only the Code Predictor, built in memory.
qwen_tts_ctx* makeContext(RandomWeights& w, int int8, int int4) {
    qwen_tts_ctx* ctx = qwen_tts_ctx_create("/nonexistent", 1, int8, int4);
    ctx->hidden_size = kCpHidden;
    attachCodePredictor(ctx, w);
    return ctx;
}

double copyBandwidthGBps() {
    const size_t n = (size_t)256 << 20;
    std::vector<char> a(n, 1), b(n, 2);
    memcpy(b.data(), a.data(), n);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) memcpy(i % 2 ? a.data() : b.data(), i % 2 ? b.data() : a.data(), n);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 4.0 * 2.0 * (double)n / s / 1e9;  // read + write
}

// Weight bytes one qwen_cp_predict reads: 16 positions through every layer, then 15 heads.
double bytesPerCall(int int4) {
    const double perElem = int4 ? 18.0 / 32.0 : 1.0, C = kCpHidden, CI = kCpInter;
    const double q = (double)kCpHeads * kCpHeadDim, kv = (double)kCpKvHeads * kCpHeadDim;
    const double layer = ((q + 2 * kv + 2 * CI) * C + C * (q + CI)) * perElem;
    return 16.0 * kCpLayers * layer + 15.0 * kCpBooks * C * perElem;
}

// One context per weight format, built on first use and kept for every thread count.
qwen_tts_ctx* context(int int4) {
    static RandomWeights models[2];
    static qwen_tts_ctx* contexts[2] = {nullptr, nullptr};
    if (contexts[int4] == nullptr) contexts[int4] = makeContext(models[int4], !int4, int4);
    return contexts[int4];
}

void BM_CodePredictorFrame(benchmark::State& state) {
    int int4 = (int)state.range(0);
    int threads = (int)state.range(1);
    qwen_set_threads(threads);
    qwen_tts_ctx* ctx = context(int4);
    std::vector<float> h(kCpHidden);
    std::mt19937 g(3);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (float& v : h) v = d(g);
    int32_t codes[15];
    int frame = 0;
    double total = 0;
    // The read rate is sampled before, every 64 calls and after (outside the calls' own clock).
    tts_bench::ReadRateSamples rate(threads);
    rate.sample();
    for (auto _ : state) {
        if (frame > 0 && frame % 64 == 0) rate.sample();
        auto t0 = std::chrono::steady_clock::now();
        qwen_cp_predict(ctx, h.data(), (frame++ * 131) % 2048, codes);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(codes);
    }
    double ms = total / (double)(state.iterations() ? state.iterations() : 1);
    state.counters["frame_ms"] = ms;
    state.counters["share_of_frame"] = ms / 80.0;
    state.counters["GBps"] = copyBandwidthGBps();
    rate.sample();
    const double read = rate.mean();
    const double limitMs = bytesPerCall(int4) / read * 1e3;
    state.counters["read_GBps"] = read / 1e9;
    state.counters["limit_ms"] = limitMs;
    state.counters["vs_limit"] = limitMs / ms;
    state.SetLabel(int4 ? "Q4_0" : "int8");
    qwen_set_threads(1);
}

}  // namespace

BENCHMARK(BM_CodePredictorFrame)
    ->ArgsProduct({{0, 1}, {2, 4, 8}})
    ->ArgNames({"q4", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
