// Speed of the speech engine's matrix-vector kernels at the Qwen3-TTS 12 Hz 0.6B dimensions
// (hidden 1024, 16 query heads and 8 key/value heads of 128, intermediate 3072, 28 Talker layers,
// 5 Code Predictor layers run 15 times per frame), with random weights, beside the memory
// bandwidth measured in the same run.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_kernels_bench
//   build/bench/tts-kernels/tts_kernels_bench
//
// BM_TalkerStep runs the seven matrix-vector products of every Talker layer once (one Talker step)
// and reports `frame_ms`: the estimated matrix-vector time of one frame (28 Talker layer steps plus
// 75 Code Predictor layer steps of the same shapes), and `rtf`: frame_ms / 80 ms of audio.
#include "bench/tts-common/MemoryBandwidth.hpp"
#include "bench/tts-common/RandomBf16.hpp"
#include "tts-service/kernels/qwen_kernels.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

namespace {

constexpr int kHidden = 1024, kQRows = 2048, kKvRows = 1024, kInter = 3072, kLayers = 28;

std::vector<uint16_t> randomBf16(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    return ::randomBf16(n, gen, 0.02f);
}

struct Int8Mat {
    std::vector<int8_t> w;
    std::vector<float> s;
    int rows, cols;
    Int8Mat(int r, int c, uint32_t seed) : w((size_t)r * c), s(r), rows(r), cols(c) {
        auto src = randomBf16((size_t)r * c, seed);
        qwen_quantize_bf16_to_int8(src.data(), r, c, w.data(), s.data());
    }
};
struct Q4Mat {
    std::vector<q4_0_block> w;
    int rows, cols;
    Q4Mat(int r, int c, uint32_t seed) : w((size_t)r * (c / 32)), rows(r), cols(c) {
        auto src = randomBf16((size_t)r * c, seed);
        qwen_quantize_bf16_to_q4_0(src.data(), r, c, w.data());
    }
};

template <typename M>
struct Layer {
    M q, k, v, o, gate, up, down;
    explicit Layer(uint32_t s)
        : q(kQRows, kHidden, s), k(kKvRows, kHidden, s + 1), v(kKvRows, kHidden, s + 2), o(kHidden, kQRows, s + 3),
          gate(kInter, kHidden, s + 4), up(kInter, kHidden, s + 5), down(kHidden, kInter, s + 6) {}
};

struct Buffers {
    std::vector<float> x = std::vector<float>(kInter, 0.01f), q = std::vector<float>(kQRows),
                       k = std::vector<float>(kKvRows), v = std::vector<float>(kKvRows),
                       h = std::vector<float>(kInter), g = std::vector<float>(kInter);
};

void step(const Layer<Int8Mat>& L, Buffers& b) {
    qwen_matvec_int8_qkv(b.q.data(), b.k.data(), b.v.data(), L.q.w.data(), L.q.s.data(), L.k.w.data(), L.k.s.data(),
                         L.v.w.data(), L.v.s.data(), b.x.data(), kHidden, kQRows, kKvRows);
    qwen_matvec_int8(b.h.data(), L.o.w.data(), L.o.s.data(), b.q.data(), kHidden, kQRows);
    qwen_matvec_int8(b.g.data(), L.gate.w.data(), L.gate.s.data(), b.x.data(), kInter, kHidden);
    qwen_matvec_int8(b.h.data(), L.up.w.data(), L.up.s.data(), b.x.data(), kInter, kHidden);
    qwen_matvec_int8(b.x.data(), L.down.w.data(), L.down.s.data(), b.g.data(), kHidden, kInter);
}
void step(const Layer<Q4Mat>& L, Buffers& b) {
    qwen_matvec_q4_0_qkv(b.q.data(), b.k.data(), b.v.data(), L.q.w.data(), L.k.w.data(), L.v.w.data(), b.x.data(),
                         kHidden, kQRows, kKvRows);
    qwen_matvec_q4_0(b.h.data(), L.o.w.data(), b.q.data(), kHidden, kQRows);
    qwen_matvec_q4_0(b.g.data(), L.gate.w.data(), b.x.data(), kInter, kHidden);
    qwen_matvec_q4_0(b.h.data(), L.up.w.data(), b.x.data(), kInter, kHidden);
    qwen_matvec_q4_0(b.x.data(), L.down.w.data(), b.g.data(), kHidden, kInter);
}

template <typename M>
const std::vector<Layer<M>>& layers() {
    static std::vector<Layer<M>>* all = [] {
        auto* v = new std::vector<Layer<M>>();
        v->reserve(kLayers);
        for (int i = 0; i < kLayers; ++i) v->emplace_back(1000 + 10 * i);
        return v;
    }();
    return *all;
}

template <typename M>
void BM_TalkerStep(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    const auto& all = layers<M>();
    Buffers b;
    for (auto _ : state) {
        for (const auto& L : all) step(L, b);
        for (float& v : b.x) v = 0.01f;  // keep the activations bounded
        benchmark::DoNotOptimize(b.x.data());
    }
    double weights = (double)kLayers * (kQRows + 2 * kKvRows + 2 * kInter) * kHidden +
                     (double)kLayers * kHidden * (kQRows + kInter);
    double bytesPerWeight = std::is_same<M, Int8Mat>::value ? 1.0 : 18.0 / 32.0;
    state.SetBytesProcessed((int64_t)(state.iterations() * weights * bytesPerWeight));
    // Rate-inverted counters: elapsed seconds / value.
    const double frameSteps = (28.0 + 75.0) / 28.0;
    state.counters["frame_ms"] = benchmark::Counter((double)state.iterations() / (frameSteps * 1e3),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rtf"] = benchmark::Counter((double)state.iterations() * 0.080 / frameSteps,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    qwen_set_threads(1);
}


}  // namespace

BENCHMARK(tts_bench::BM_MemoryBandwidth)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TalkerStep, Int8Mat)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TalkerStep, Q4Mat)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
