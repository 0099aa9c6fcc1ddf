// Convolution work of one 10-frame decode call at the production dimensions: the residual-unit
// convolutions of decoder blocks 0 and 3 in single precision (im2col + OpenBLAS), int8 v2 and int8
// block form, the snake, the ConvNeXt MLP, the initial convolution and block 0's transposed
// convolution. Argument: engine threads. Real time per call; a 10-frame call is 800 ms of audio.
#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Each benchmark sets the engine's thread count, builds inputs and weights from fixed seeds
// outside the timed loop, runs one kernel per iteration and puts the thread count back to 1. Those
// that install an Arena also reset it after each call, so the next iteration can take its scratch
// memory from the start again. The sizes come from kBlockCh and unitLength or from constants, and
// the registrations at the end supply the arguments the bodies read through state.range.
std::vector<float> rnd(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

// Samples per channel a 10-frame call has at block b's residual units: frames x 4 x strides so far.
// The decoder runs every call inside its stream's scratch arena, which keeps its blocks across
// calls; so do the benchmarks (one arena for the process: first touches of fresh pages are slow).
qwen_sd_scratch g_arena{};
// Points the global g_sd_arena at the shared arena for the length of one benchmark function and
// clears it on the way out. Keep one alive at a time: the destructor of a second would null the
// pointer while the first still needs it.
struct Arena {
    qwen_sd_scratch& scratch = g_arena;
    Arena() { g_sd_arena = &g_arena; }
    ~Arena() { g_sd_arena = nullptr; }
};

// The product includes the block's own stride: block 0 gives 40 x 8 = 320 samples, block 3 gives
// 40 x 8 x 5 x 4 x 3 = 19,200. The index must stay within 0 to 3, the range of both tables.
int unitLength(int block) {
    const int strides[4] = {8, 5, 4, 3};
    int t = 10 * 4;
    for (int b = 0; b <= block; ++b) t *= strides[b];
    return t;
}

const int kBlockCh[4] = {768, 384, 192, 96};

void BM_UnitConvF32(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    const int b = (int)state.range(1), C = kBlockCh[b], T = unitLength(b);
    // One weight per output channel, input channel and kernel tap: 4,128,768 floats for block 0
    // but only 64,512 for block 3, so the two blocks load the caches very differently.
    auto x = rnd((size_t)C * T, 1), w = rnd((size_t)C * C * 7, 2, 0.05f), bias = rnd(C, 3);
    std::vector<float> y((size_t)C * T);
    Arena arena;
    for (auto _ : state) {
        causal_conv1d(y.data(), x.data(), w.data(), bias.data(), C, C, T, 7, 3);
        qwen_sd_scratch_reset(&arena.scratch);
    }
    // Multiply-adds of one call times the iterations; kIsRate divides by the elapsed time. Block 0
    // has 768 x 768 x 7 x 320 = 1.32 G per call and block 3 has 96 x 96 x 7 x 19,200 = 1.24 G, so
    // their times are close to comparable as well.
    state.counters["GMAC/s"] = benchmark::Counter((double)C * C * 7 * T * state.iterations() * 1e-9,
                                                  benchmark::Counter::kIsRate);
    qwen_set_threads(1);
}

void BM_UnitConvInt8V2(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    const int b = (int)state.range(1), C = kBlockCh[b], T = unitLength(b);
    auto x = rnd((size_t)C * T, 1), w = rnd((size_t)C * C * 7, 2, 0.05f), bias = rnd(C, 3);
    const int cp = qwen_conv1d_int8_v2_cp(C);
    std::vector<int8_t> codes((size_t)C * 7 * cp);
    std::vector<float> scales((size_t)C * 7);
    std::vector<int32_t> sums((size_t)C * 7);
    // Packing happens once, before the loop, so the figure covers the convolution alone. cp has to
    // be the same value in the buffer size, the packing and the call, because it sets the layout
    // of the codes.
    qwen_conv1d_int8_v2_pack(codes.data(), scales.data(), sums.data(), w.data(), C, C, 7, cp);
    std::vector<float> y((size_t)C * T);
    for (auto _ : state)
        qwen_conv1d_int8_v2(y.data(), x.data(), codes.data(), scales.data(), sums.data(), bias.data(), C, C, T, 7, 3,
                            cp);
    state.counters["GMAC/s"] = benchmark::Counter((double)C * C * 7 * T * state.iterations() * 1e-9,
                                                  benchmark::Counter::kIsRate);
    qwen_set_threads(1);
}

void BM_UnitConvInt8Block(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    const int b = (int)state.range(1), C = kBlockCh[b], T = unitLength(b);
    auto x = rnd((size_t)C * T, 1), w = rnd((size_t)C * C * 7, 2, 0.05f), bias = rnd(C, 3);
    // A row here is all the weights of one output channel, C x 7. Block 3's 672 weights make ten
    // and a half blocks of 64, which is why the buffers are sized from kp and not from C x 7.
    const int kp = qwen_int8_kp(C * 7, 64);
    std::vector<int8_t> codes((size_t)C * kp);
    std::vector<float> scales((size_t)C * kp / 64);
    std::vector<int32_t> sums(scales.size());
    qwen_int8_quant_rows(codes.data(), scales.data(), w.data(), C, C * 7, kp, 64);
    std::vector<float> y((size_t)C * T);
    for (auto _ : state)
        qwen_conv1d_int8(y.data(), x.data(), codes.data(), scales.data(), sums.data(), bias.data(), C, C, T, 7, 3, kp,
                         64);
    state.counters["GMAC/s"] = benchmark::Counter((double)C * C * 7 * T * state.iterations() * 1e-9,
                                                  benchmark::Counter::kIsRate);
    qwen_set_threads(1);
}

void BM_Snake(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    const int b = (int)state.range(1), C = kBlockCh[b], T = unitLength(b);
    auto x = rnd((size_t)C * T, 1), a = rnd(C, 2, 0.1f), be = rnd(C, 3, 0.1f);
    // There is no separate output buffer: the activation works on x in place, so an iteration
    // starts from the values the previous one left.
    for (auto _ : state) qwen_snake_activation(x.data(), C, T, a.data(), be.data());
    state.counters["Msamples/s"] = benchmark::Counter((double)C * T * state.iterations() * 1e-6,
                                                      benchmark::Counter::kIsRate);
    qwen_set_threads(1);
}

void BM_ConvNextMlp(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    // The second argument is the number of time steps here, not a block index; 40 is the 10 frames
    // x 4 that unitLength starts from.
    const int C = 1024, H = 4096, T = (int)state.range(1);
    auto x = rnd((size_t)C * T, 1), res = rnd((size_t)C * T, 2), w1 = rnd((size_t)H * C, 3, 0.03f),
         w2 = rnd((size_t)C * H, 4, 0.03f), g = rnd(C, 5), nw = rnd(C, 6);
    cs_cnext_weights wt{nw.data(), nullptr, w1.data(), nullptr, w2.data(), nullptr, g.data(), C, H};
    Arena arena;
    for (auto _ : state) {
        // The MLP writes into y, so a fresh copy gives each iteration the same input. The copy is
        // inside the timed loop and counts towards the result.
        auto y = x;
        cs_convnext_mlp(&wt, y.data(), res.data(), T);
        qwen_sd_scratch_reset(&arena.scratch);
    }
    qwen_set_threads(1);
}

void BM_InitialConv(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    const int in = 1024, out = 1536, T = 40;
    auto x = rnd((size_t)in * T, 1), w = rnd((size_t)out * in * 7, 2, 0.02f);
    std::vector<float> y((size_t)out * T);
    Arena arena;
    for (auto _ : state) {
        causal_conv1d(y.data(), x.data(), w.data(), nullptr, in, out, T, 7, 1);
        qwen_sd_scratch_reset(&arena.scratch);
    }
    qwen_set_threads(1);
}

void BM_Block0ConvT(benchmark::State& state) {
    qwen_set_threads((int)state.range(0));
    // 40 steps at stride 8 become the 320 samples of unitLength(0). The full transposed output
    // would be 39 x 8 + 16 = 328 long; the K - s = 8 extra samples per channel are what tail has
    // room for.
    const int in = 1536, out = 768, n = 40, K = 16, s = 8;
    auto x = rnd((size_t)in * n, 1), w = rnd((size_t)K * in * out, 2, 0.02f);
    std::vector<float> tail((size_t)out * (K - s), 0.0f);
    Arena arena;
    for (auto _ : state) {
        // The returned buffer is released before the reset, while the arena it may come from is
        // still in use.
        sd_tmp_free(cs_convt(x.data(), in, out, n, K, s, w.data(), nullptr, tail.data()));
        qwen_sd_scratch_reset(&arena.scratch);
    }
    qwen_set_threads(1);
}

// First argument threads, second an index into kBlockCh. Blocks 0 and 3 are the two extremes, many
// channels with few samples and the reverse.
void threadsAndBlocks(benchmark::internal::Benchmark* b) {
    for (int t : {1, 2, 4, 8})
        for (int blk : {0, 3}) b->Args({t, blk});
}

}  // namespace

// Real time matters because the engine's worker threads do not show in the calling thread's CPU
// time; the rate counters then use wall time too.
BENCHMARK(BM_UnitConvF32)->Apply(threadsAndBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnitConvInt8V2)->Apply(threadsAndBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnitConvInt8Block)->Apply(threadsAndBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snake)->Apply(threadsAndBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvNextMlp)->Args({1, 40})->Args({2, 40})->Args({4, 40})->Args({2, 80})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitialConv)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Block0ConvT)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
