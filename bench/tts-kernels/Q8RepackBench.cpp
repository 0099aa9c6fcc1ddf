// Repacked Q8_0 matrix-vector products against the int8 matrix-vector kernel at the Talker's
// shapes (hidden 1024, query 2048, key/value 1024, intermediate 3072), 28 layers of random
// weights so the working set exceeds the caches, on 2, 4 and 8 threads.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_q8_repack_bench
//   build/bench/tts-kernels/tts_q8_repack_bench
//
// Each iteration runs the seven products of every layer once (one Talker step); bytes/s counts
// the weight bytes read (Q8_0: 34 per 32 weights plus nothing else; int8: 1 per weight plus the
// row scales). BM_Q8ActQuant times the activation quantisers on one 3072-value vector.
#include "bench/tts-common/RandomBf16.hpp"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_q8_repack.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kHidden = 1024, kQRows = 2048, kKvRows = 1024, kInter = 3072, kLayers = 28;

struct Shape {
    int rows, cols;
};
const Shape kShapes[7] = {{kQRows, kHidden}, {kKvRows, kHidden}, {kKvRows, kHidden}, {kHidden, kQRows},
                          {kInter, kHidden}, {kInter, kHidden},  {kHidden, kInter}};

struct Matrix {
    int rows, cols;
    std::vector<uint16_t> bf16;  // key under which the Q8_0 copy is registered (contents unused)
    std::vector<q8_0_block> q8;
    std::vector<int8_t> i8;
    std::vector<float> scales;
};

std::vector<Matrix>& matrices() {
    static std::vector<Matrix>* all = [] {
        auto* v = new std::vector<Matrix>();
        std::mt19937 gen(7);
        for (int l = 0; l < kLayers; ++l)
            for (const Shape& s : kShapes) {
                Matrix m;
                m.rows = s.rows;
                m.cols = s.cols;
                size_t n = (size_t)s.rows * s.cols;
                std::vector<uint16_t> src = randomBf16(n, gen, 0.02f);
                m.i8.resize(n);
                m.scales.resize(s.rows);
                qwen_quantize_bf16_to_int8(src.data(), s.rows, s.cols, m.i8.data(), m.scales.data());
                m.q8.resize(n / 32);
                for (size_t b = 0; b < n / 32; ++b) {
                    float a = 0;
                    for (int i = 0; i < 32; ++i) a = std::max(a, std::fabs(qwen_bf16_to_f32(src[b * 32 + i])));
                    float d = a / 127.0f;
                    m.q8[b].d = qwen_f32_to_f16(d);
                    for (int i = 0; i < 32; ++i)
                        m.q8[b].qs[i] = (int8_t)(d == 0 ? 0 : std::lrint(qwen_bf16_to_f32(src[b * 32 + i]) / d));
                }
                m.bf16.assign(1, 0);
                v->push_back(std::move(m));
            }
        for (auto& m : *v) qwen_q8r_register(m.bf16.data(), m.q8.data(), m.rows, m.cols);
        return v;
    }();
    return *all;
}

double weightCount() {
    double w = 0;
    for (const Shape& s : kShapes) w += (double)s.rows * s.cols;
    return w * kLayers;
}

void BM_TalkerQ8Repack(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    auto& all = matrices();
    std::vector<float> x(kInter, 0.01f), y(kInter);
    for (auto _ : state) {
        for (auto& m : all)
            if (!qwen_q8r_matmul(y.data(), m.bf16.data(), x.data(), m.rows, m.cols, 1)) state.SkipWithError("declined");
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * weightCount() * 34.0 / 32.0));
    qwen_set_threads(1);
}

void BM_TalkerInt8(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    auto& all = matrices();
    std::vector<float> x(kInter, 0.01f), y(kInter);
    for (auto _ : state) {
        for (auto& m : all) qwen_matvec_int8(y.data(), m.i8.data(), m.scales.data(), x.data(), m.rows, m.cols);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * weightCount()));
    qwen_set_threads(1);
}

void BM_Q8ActQuant(benchmark::State& state) {
    std::vector<float> x(kInter);
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (auto& v : x) v = dist(gen);
    std::vector<q8_0_block> out(kInter / 32);
    for (auto _ : state) {
        if (state.range(0) == 0) q8r_quant_act_scalar(out.data(), x.data(), kInter);
        else q8r_quant_act_avx2(out.data(), x.data(), kInter);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(state.range(0) == 0 ? "scalar" : "avx2");
}

}  // namespace

BENCHMARK(BM_TalkerQ8Repack)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TalkerInt8)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q8ActQuant)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
