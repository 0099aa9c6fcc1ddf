// Speed of the Talker at the Qwen3-TTS 12 Hz 0.6B dimensions (hidden 1024, 28 layers, 16 query
// heads and 8 key/value heads of 128, intermediate 3072) with random weights, beside the memory
// read bandwidth measured in the same run.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_engine_bench
//   build/bench/tts-engine/tts_engine_bench
//
// BM_TalkerStep: one decode step (one codec frame of the Talker) after a prefill of `context`
// positions (128: a sentence's prompt; 1024: late in a long utterance); the step keeps extending
// the cache, so it is rewound to `context` positions every 64 steps. Counters:
// `step_ms` and `talker_rtf` (step time / 80 ms of audio; the Code Predictor and the speech decoder
// come on top of it), `GB/s` the weight bytes read per second. BM_Frame: a whole codec frame
// (Talker step, codebook-0 head, Code Predictor) after a 128-position prompt, with `rtf` = frame
// time / 80 ms. BM_TalkerPrefill: a 128-position prompt. BM_MemoryBandwidth: every pool member
// sums its share of a 1 GiB buffer.
//
// Weights: one set of random bf16 matrices shared by the layers (their bf16 copies are not
// read by the quantised steps), quantised separately for every layer, so each step streams 28
// distinct layers of int8 or Q4_0 weights as the real model does.
#include "RandomCodePredictor.hpp"
#include "bench/tts-common/MemoryBandwidth.hpp"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_talker.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kH = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHd = 128, kI = 3072, kPrompt = 128;

std::vector<uint16_t> randomBf16(size_t n, uint32_t seed, float sd) {
    std::mt19937 gen(seed);
    return ::randomBf16(n, gen, sd);
}

struct Model {
    std::vector<uint16_t> q, k, v, o, gate, up, down;
    std::vector<float> ones = std::vector<float>(kI, 1.0f);
    qwen_tts_ctx* ctx = nullptr;
    int prefilled = 0;  // prompt length in the cache (steps rewind to it)

    // kind: 8 = int8 copies, 4 = Q4_0 copies.
    explicit Model(int kind) {
        float sd = 0.02f;
        q = randomBf16((size_t)kHeads * kHd * kH, 1, sd);
        k = randomBf16((size_t)kKvHeads * kHd * kH, 2, sd);
        v = randomBf16((size_t)kKvHeads * kHd * kH, 3, sd);
        o = randomBf16((size_t)kH * kHeads * kHd, 4, sd);
        gate = randomBf16((size_t)kI * kH, 5, sd);
        up = randomBf16((size_t)kI * kH, 6, sd);
        down = randomBf16((size_t)kH * kI, 7, sd);
        ctx = qwen_tts_ctx_create("/nonexistent", 1, kind == 8, kind == 4);
        ctx->hidden_size = kH;
        ctx->num_hidden_layers = kLayers;
        ctx->num_attention_heads = kHeads;
        ctx->num_key_value_heads = kKvHeads;
        ctx->head_dim = kHd;
        ctx->intermediate_size = kI;
        ctx->talker_norm = (float*)malloc(sizeof(float) * kH);
        for (int i = 0; i < kH; ++i) ctx->talker_norm[i] = 1.0f;
        ctx->layers = (talker_layer*)calloc(kLayers, sizeof(talker_layer));
        for (int l = 0; l < kLayers; ++l) {
            talker_layer& ly = ctx->layers[l];
            ly.q_proj = q.data();
            ly.k_proj = k.data();
            ly.v_proj = v.data();
            ly.o_proj = o.data();
            ly.gate_proj = gate.data();
            ly.up_proj = up.data();
            ly.down_proj = down.data();
            ly.gate_up = (uint16_t*)aligned_alloc(64, sizeof(uint16_t) * 2 * kI * kH);
            for (int j = 0; j < kI; ++j) {
                memcpy(ly.gate_up + (size_t)(2 * j) * kH, gate.data() + (size_t)j * kH, 2 * kH);
                memcpy(ly.gate_up + (size_t)(2 * j + 1) * kH, up.data() + (size_t)j * kH, 2 * kH);
            }
            for (float** n : {&ly.q_norm, &ly.k_norm, &ly.input_norm, &ly.post_attn_norm}) {
                *n = (float*)malloc(sizeof(float) * kI);
                memcpy(*n, ones.data(), sizeof(float) * kI);
            }
        }
        if (kind == 8) qwen_talker_quantize_int8(ctx);
        else qwen_talker_quantize_mixed_int6(ctx, "q4n0");
        qwen_talker_alloc_state(ctx);
    }
    ~Model() { qwen_tts_ctx_free(ctx); }
    double weightBytesPerStep(int kind) const {
        double per = (double)(kHeads * kHd + 2 * kKvHeads * kHd + 2 * kI) * kH + (double)kH * (kHeads * kHd + kI);
        return kLayers * per * (kind == 8 ? 1.0 : 18.0 / 32.0);
    }
};

Model& model(int kind) {
    static Model* m8 = nullptr;
    static Model* m4 = nullptr;
    Model*& m = kind == 8 ? m8 : m4;
    if (m == nullptr) m = new Model(kind);
    return *m;
}

std::vector<float> prompt(int rows = kPrompt) {
    std::mt19937 gen(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> p((size_t)rows * kH);
    for (float& x : p) x = dist(gen);
    return p;
}

void BM_TalkerStep(benchmark::State& state) {
    int context = (int)state.range(0);
    int kind = (int)state.range(1);
    qwen_set_threads((int)state.range(2));
    Model& m = model(kind);
    std::vector<float> p = prompt(context), hidden(kH);
    if (m.prefilled != context) {
        qwen_talker_prefix_key(m.ctx, 0, 0, 0, 0, 0);
        qwen_talker_prefill(m.ctx, p.data(), context);
        m.prefilled = context;
    }
    m.ctx->kv_len = context;
    int64_t n = 0;
    double ms = 0;
    for (auto _ : state) {
        if (m.ctx->kv_len >= context + 64) m.ctx->kv_len = context;
        auto t0 = std::chrono::steady_clock::now();
        qwen_talker_step(m.ctx, p.data() + (size_t)(n % context) * kH, hidden.data());
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ++n;
        benchmark::DoNotOptimize(hidden.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * m.weightBytesPerStep(kind)));
    double stepMs = ms / (double)(n > 0 ? n : 1);
    state.counters["step_ms"] = stepMs;
    state.counters["talker_rtf"] = stepMs / 80.0;
    qwen_set_threads(1);
}

void BM_TalkerPrefill(benchmark::State& state) {
    int kind = (int)state.range(0);
    qwen_set_threads((int)state.range(1));
    Model& m = model(kind);
    std::vector<float> p = prompt();
    qwen_talker_prefix_key(m.ctx, 0, 0, 0, 0, 0);
    for (auto _ : state) qwen_talker_prefill(m.ctx, p.data(), kPrompt);
    m.prefilled = kPrompt;
    state.counters["positions_per_s"] =
        benchmark::Counter((double)state.iterations() * kPrompt, benchmark::Counter::kIsRate);
    qwen_set_threads(1);
}

// One codec frame as the generation loop makes it: the Talker step, the codebook-0 head and the
// Code Predictor's fifteen codebooks (sampling and the embedding sums are small beside them; the
// speech decoder runs on its own thread and is not included). `rtf` is frame time / 80 ms.
void BM_Frame(benchmark::State& state) {
    int kind = (int)state.range(0);
    qwen_set_threads((int)state.range(1));
    Model& m = model(kind);
    static tessaril::tts_bench::RandomWeights cpWeights[2];
    static const uint16_t* head = nullptr;
    if (m.ctx->cp_layers == nullptr) tessaril::tts_bench::attachCodePredictor(m.ctx, cpWeights[kind == 8 ? 0 : 1]);
    if (head == nullptr) {
        std::mt19937 g(5);
        head = cpWeights[0].bf16((size_t)tessaril::tts_bench::kCodecVocab * kH, g, 0.02f);
    }
    std::vector<float> p = prompt(kPrompt), hidden(kH), logits(tessaril::tts_bench::kCodecVocab);
    if (m.prefilled != kPrompt) {
        qwen_talker_prefix_key(m.ctx, 0, 0, 0, 0, 0);
        qwen_talker_prefill(m.ctx, p.data(), kPrompt);
        m.prefilled = kPrompt;
    }
    m.ctx->kv_len = kPrompt;
    int32_t codes[15];
    double talkerMs = 0, cpMs = 0;
    int64_t n = 0;
    for (auto _ : state) {
        if (m.ctx->kv_len >= kPrompt + 64) m.ctx->kv_len = kPrompt;
        auto t0 = std::chrono::steady_clock::now();
        qwen_talker_step(m.ctx, p.data() + (size_t)(n % kPrompt) * kH, hidden.data());
        qwen_matvec_bf16(logits.data(), head, hidden.data(), tessaril::tts_bench::kCodecVocab, kH);
        auto t1 = std::chrono::steady_clock::now();
        qwen_cp_predict(m.ctx, hidden.data(), (int)((n * 131) % 2048), codes);
        auto t2 = std::chrono::steady_clock::now();
        talkerMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        cpMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        ++n;
        benchmark::DoNotOptimize(codes);
    }
    double frames = n > 0 ? (double)n : 1.0;
    state.counters["talker_ms"] = talkerMs / frames;
    state.counters["cp_ms"] = cpMs / frames;
    state.counters["frame_ms"] = (talkerMs + cpMs) / frames;
    state.counters["rtf"] = (talkerMs + cpMs) / frames / 80.0;
    state.SetLabel(kind == 8 ? "int8" : "Q4_0");
    qwen_set_threads(1);
}


}  // namespace

BENCHMARK(tts_bench::BM_MemoryBandwidth)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TalkerStep)
    ->ArgNames({"context", "bits", "threads"})
    ->ArgsProduct({{128, 1024}, {8, 4}, {2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Frame)
    ->ArgNames({"bits", "threads"})
    ->ArgsProduct({{8, 4}, {2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TalkerPrefill)
    ->ArgNames({"bits", "threads"})
    ->ArgsProduct({{8}, {2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
