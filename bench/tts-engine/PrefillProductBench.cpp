// One core's rate on the Talker prefill's block products: a 128-position prompt times bf16 layer
// matrices at the shapes of one layer (rows x columns: q/k/v 4096 x 1024, o 1024 x 2048, gate/up
// 6144 x 1024, down 1024 x 3072), each 32-row strip widened and packed, then multiplied with every
// position, as a prefill task runs them: <panel> rows (a prefill task's panel, 128; 32 is one strip
// per product, the order before panels were multiplied whole) are packed, then multiplied with the
// positions in one product. Running one copy per core at once shows what sharing the caches costs
// (the prefill's tasks at 8 threads read the same prompt rows side by side). Beside it the
// rate of a plain chain of fused multiply-adds on the same core in the same run, so the share of
// the core's arithmetic the product reaches can be read off without knowing the clock.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_prefill_product_bench
//   taskset -c 7 build/bench/tts-engine/tts_prefill_product_bench
//
// Counters: `GMACps` (multiply-adds per second, packing included), `pack_share` (the part of the
// time spent packing), `peak_GMACps` (the plain chain at the widest vector width in use) and
// `of_peak` = GMACps / peak_GMACps.
#include "tts-service/kernels/qwen_kernels.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Shape {
    int rows, cols;
};
const Shape kShapes[] = {{4096, 1024}, {1024, 2048}, {6144, 1024}, {1024, 3072}};
constexpr int kPositions = 128;

std::vector<uint16_t> randomBf16(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 0.02f);
    std::vector<uint16_t> out(n);
    for (uint16_t& v : out) {
        const float f = dist(gen);
        uint32_t u;
        memcpy(&u, &f, 4);
        v = (uint16_t)(u >> 16);
    }
    return out;
}

// Multiply-adds per second of twelve independent chains of 8-lane fused multiply-adds.
__attribute__((target("avx2,fma"))) double fmaPeak() {
    __m256 acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(0.001f * (float)i);
    const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(0.0001f);
    constexpr long kRounds = 20000000;
    const auto t0 = std::chrono::steady_clock::now();
    for (long r = 0; r < kRounds; ++r) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    __m256 sum = acc[0];
    for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, acc[i]);
    float lanes[8];
    _mm256_storeu_ps(lanes, sum);
    benchmark::DoNotOptimize(lanes[0]);
    return (double)kRounds * 12 * 8 / s;
}

void BM_PrefillProduct(benchmark::State& state) {
    const Shape sh = kShapes[state.range(0)];
    const int k = sh.cols, strip = QWEN_GEMM_STRIP, panel = (int)state.range(1);
    const std::vector<uint16_t> w = randomBf16((size_t)sh.rows * k, 5 + state.range(0));
    std::vector<float> x((size_t)kPositions * k), y((size_t)kPositions * panel);
    std::mt19937 gen(9);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (float& v : x) v = dist(gen);
    std::vector<float> packed(qwen_gemm_packed_floats(panel, k));
    double packS = 0, allS = 0;
    for (auto _ : state) {
        for (int r0 = 0; r0 < sh.rows; r0 += panel) {
            const int nc = sh.rows - r0 < panel ? sh.rows - r0 : panel;
            const auto t0 = std::chrono::steady_clock::now();
            for (int s0 = 0; s0 < nc; s0 += strip)
                qwen_gemm_pack_bf16(packed.data() + (size_t)s0 * k, w.data() + (size_t)(r0 + s0) * k, k,
                                    nc - s0 < strip ? nc - s0 : strip, k);
            const auto t1 = std::chrono::steady_clock::now();
            qwen_gemm_packed(y.data(), panel, x.data(), k, packed.data(), kPositions, nc, k);
            const auto t2 = std::chrono::steady_clock::now();
            packS += std::chrono::duration<double>(t1 - t0).count();
            allS += std::chrono::duration<double>(t2 - t0).count();
        }
        benchmark::DoNotOptimize(y.data());
    }
    const double macs = (double)state.iterations() * sh.rows * k * kPositions;
    const double rate = allS > 0 ? macs / allS : 0.0;
    const double peak = qwen_isa_active() >= QWEN_ISA_AVX2 ? fmaPeak() : 0.0;
    state.counters["GMACps"] = rate * 1e-9;
    state.counters["pack_share"] = allS > 0 ? packS / allS : 0.0;
    state.counters["peak_GMACps"] = peak * 1e-9;
    state.counters["of_peak"] = peak > 0 ? rate / peak : 0.0;
}

}  // namespace

BENCHMARK(BM_PrefillProduct)
    ->ArgNames({"shape", "panel"})
    ->ArgsProduct({{0, 1, 2, 3}, {32, 128}})
    ->UseRealTime()
    ->MinTime(0.5);

BENCHMARK_MAIN();
