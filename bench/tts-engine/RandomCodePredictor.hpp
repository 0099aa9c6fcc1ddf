// A Code Predictor with random weights at the Qwen3-TTS 12 Hz 0.6B dimensions (hidden 1024, 5
// layers, 16 query and 8 key/value heads of 128, intermediate 3072, 15 codebooks of 2048 entries),
// attached to an engine context in memory, for the engine benchmarks.
#pragma once

#include "bench/tts-common/RandomBf16.hpp"
#include "tts-service/model/qwen_tts_code_predictor.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <random>
#include <vector>

namespace tessaril::tts_bench {

constexpr int kCpHidden = 1024, kCpLayers = 5, kCpHeads = 16, kCpKvHeads = 8, kCpHeadDim = 128, kCpInter = 3072;
constexpr int kCpBooks = 2048, kCodecVocab = 3072;

// Owns the random bf16 matrices and norm vectors a context borrows.
struct RandomWeights {
    std::list<std::vector<uint16_t>> mats;  // a list: blocks never move
    const uint16_t* bf16(size_t n, std::mt19937& g, float scale) {
        mats.push_back(randomBf16(n, g, scale));
        return mats.back().data();
    }
    static float* ones(size_t n) {
        float* p = (float*)aligned_alloc(64, (n * 4 + 63) / 64 * 64);
        for (size_t i = 0; i < n; ++i) p[i] = 1.0f;
        return p;
    }
};

// "TESSARIL_BENCH_CP_SEPARATE=1" runs the Code Predictor's per-head work and SwiGLU on the caller
// between the products, for comparison with the folded form in the same binary.
inline void applyCpFoldSetting() {
    const char* v = std::getenv("TESSARIL_BENCH_CP_SEPARATE");
    qwen_cp_set_fused_steps(v && v[0] == '1' ? 0 : 1);
}

// Fills the Code Predictor of `ctx` (and its codebook-0 embedding table) with random weights and
// prepares it in the context's quantisation; aborts when that fails.
inline void attachCodePredictor(qwen_tts_ctx* ctx, RandomWeights& w) {
    applyCpFoldSetting();
    ctx->cp_hidden_size = kCpHidden;
    ctx->cp_num_hidden_layers = kCpLayers;
    ctx->cp_num_attention_heads = kCpHeads;
    ctx->cp_num_key_value_heads = kCpKvHeads;
    ctx->cp_head_dim = kCpHeadDim;
    ctx->cp_intermediate_size = kCpInter;
    std::mt19937 g(7);
    const int q = kCpHeads * kCpHeadDim, kv = kCpKvHeads * kCpHeadDim, h = ctx->hidden_size;
    ctx->codec_embedding = w.bf16((size_t)kCodecVocab * h, g, 0.02f);
    ctx->cp_layers = (cp_layer*)calloc(kCpLayers, sizeof(cp_layer));
    for (int l = 0; l < kCpLayers; ++l) {
        cp_layer* L = &ctx->cp_layers[l];
        L->q_proj = w.bf16((size_t)q * kCpHidden, g, 0.02f);
        L->k_proj = w.bf16((size_t)kv * kCpHidden, g, 0.02f);
        L->v_proj = w.bf16((size_t)kv * kCpHidden, g, 0.02f);
        L->o_proj = w.bf16((size_t)kCpHidden * q, g, 0.02f);
        L->gate_proj = w.bf16((size_t)kCpInter * kCpHidden, g, 0.02f);
        L->up_proj = w.bf16((size_t)kCpInter * kCpHidden, g, 0.02f);
        L->down_proj = w.bf16((size_t)kCpHidden * kCpInter, g, 0.02f);
        L->q_norm = RandomWeights::ones(kCpHeadDim);
        L->k_norm = RandomWeights::ones(kCpHeadDim);
        L->input_norm = RandomWeights::ones(kCpHidden);
        L->post_attn_norm = RandomWeights::ones(kCpHidden);
        uint16_t* gu = (uint16_t*)aligned_alloc(64, (size_t)2 * kCpInter * kCpHidden * 2);
        for (int j = 0; j < kCpInter; ++j) {
            memcpy(gu + (size_t)(2 * j) * kCpHidden, L->gate_proj + (size_t)j * kCpHidden, kCpHidden * 2);
            memcpy(gu + (size_t)(2 * j + 1) * kCpHidden, L->up_proj + (size_t)j * kCpHidden, kCpHidden * 2);
        }
        L->gate_up = gu;
    }
    ctx->cp_norm = RandomWeights::ones(kCpHidden);
    ctx->cp_mtp_in = kCpHidden;
    for (int j = 0; j < 15; ++j) {
        ctx->cp_lm_head[j] = w.bf16((size_t)kCpBooks * kCpHidden, g, 0.02f);
        ctx->cp_codec_embedding[j] = w.bf16((size_t)kCpBooks * kCpHidden, g, 0.02f);
    }
    if (qwen_cp_prepare(ctx) != 0) abort();
}

}  // namespace tessaril::tts_bench
