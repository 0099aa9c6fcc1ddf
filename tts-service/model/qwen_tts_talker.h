// The Talker transformer of the speech engine: its weights and quantised copies, the one-position
// decode step over a bf16 key/value cache, the batched prompt prefill and the process-wide prompt
// prefix cache. The Talker's fields live in the engine context (qwen_tts_config.h); this header
// holds the per-layer record and the functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_config.h"

extern "C" {

// Rows of the rotary tables and the hard limit on positions.
#define QWEN_TALKER_ROPE_POSITIONS 8192
// Key/value cache rows per layer after loading.
#define QWEN_TALKER_KV_INITIAL 2048
// Slots of the prompt prefix cache.
#define QWEN_PREFIX_SLOTS 4

// One Talker layer's weights in every format present. bf16 matrices from the model file are
// borrowed from the mapping; everything else is owned (64-byte aligned). A null pointer means the
// matrix has no copy in that format. Decode takes the first present of Q6_0, Q4_0, int8, bf16.
typedef struct talker_layer {
    const uint16_t* q_proj;      // q_dim x H
    const uint16_t* k_proj;      // kv_dim x H
    const uint16_t* v_proj;      // kv_dim x H
    const uint16_t* o_proj;      // H x q_dim
    float* q_norm;               // head_dim
    float* k_norm;               // head_dim
    float* input_norm;           // H
    float* post_attn_norm;       // H
    const uint16_t* gate_proj;   // I x H
    const uint16_t* up_proj;     // I x H
    const uint16_t* down_proj;   // H x I
    uint16_t* gate_up;           // 2I x H, row 2j = gate row j, row 2j+1 = up row j
    int8_t* q_i8;
    float* q_i8_scale;
    int8_t* k_i8;
    float* k_i8_scale;
    int8_t* v_i8;
    float* v_i8_scale;
    int8_t* o_i8;
    float* o_i8_scale;
    int8_t* gate_up_i8;
    float* gate_up_i8_scale;
    int8_t* down_i8;
    float* down_i8_scale;
    q4_0_block* q_q4;
    q4_0_block* k_q4;
    q4_0_block* v_q4;
    q4_0_block* o_q4;
    q4_0_block* gate_up_q4;
    q4_0_block* down_q4;
    q6_0_block* q_q6;
    q6_0_block* k_q6;
    q6_0_block* v_q6;
    q6_0_block* o_q6;
    q6_0_block* gate_up_q6;
    q6_0_block* down_q6;
    // Grouped copies of the Q4_0 matrices (qwen_q4_0x8_copy), made with them and used by the decode
    // step; the plain ones stay for the prefill and the batched path.
    q4_0x8_block* q_q4x8;
    q4_0x8_block* k_q4x8;
    q4_0x8_block* v_q4x8;
    q4_0x8_block* o_q4x8;
    q4_0x8_block* gate_up_q4x8;
    q4_0x8_block* down_q4x8;
} talker_layer;

/* ---- Weights and quantisation ---- */

// Loads the Talker tensors from ctx->model_st, checks every shape against the configuration,
// builds gate_up, makes the quantised copies the load flags ask for and allocates the decode state.
// 0, or -1 with an "Error: " line (the caller releases the context).
int qwen_talker_load(qwen_tts_ctx* ctx);
// int8 row copies of the six matrices of every layer (nothing unless use_int8).
int qwen_talker_quantize_int8(qwen_tts_ctx* ctx);
// Per-layer plan of int8 / Q6_0 / Q4_0 widths; the number of int8 layers, or -1.
int qwen_talker_quantize_mixed_int6(qwen_tts_ctx* ctx, const char* plan_text);
int qwen_talker_has_q6(const qwen_tts_ctx* ctx);
// Allocates the decode state (key/value cache of 2048 rows, step scratch, rotary tables) of a
// context whose layer records were filled by other means than qwen_talker_load (benchmarks,
// worker copies). 0, or -1 when memory is short.
int qwen_talker_alloc_state(qwen_tts_ctx* ctx);
// Frees everything the Talker owns in the context (layers, copies, caches, scratch, buffers) and
// clears the fields; the tensor sets are not closed here. Safe on a partly loaded context.
void qwen_talker_free(qwen_tts_ctx* ctx);
// Entry points of weight packers for other processors; this build has none and they do nothing.
void qwen_kleidi_prepack(qwen_tts_ctx* ctx);
void qwen_amx_prepack_model_nt(qwen_tts_ctx* ctx, int threads);
void qwen_amx_prepack_model(qwen_tts_ctx* ctx);
void qwen_vnni_prepack_model(qwen_tts_ctx* ctx);
// f32 -> bf16 by keeping the upper 16 bits (truncation).
void f32_to_bf16_vec(uint16_t* dst, const float* src, int count);

/* ---- Decode step ---- */

// Runs one position (input embedding of H floats) through every layer, appends its keys and
// values at kv_len and writes the final-normed hidden state (H floats). 0, or -1 when the cache
// cannot grow (nothing changed).
int qwen_talker_step(qwen_tts_ctx* ctx, const float* input_embedding, float* output_hidden);
// Makes room for `positions` rows per layer (doubling); 0, or -1 with the cache unchanged.
int kv_cache_grow(qwen_tts_ctx* ctx, int positions);
// NeoX rotation of `heads` heads of `head_dim` values in place at row `position` of the tables
// (each row head_dim/2 values).
void apply_rope_neox(float* x, int heads, int head_dim, const float* cos_table, const float* sin_table,
                     int position);

/* ---- Prefill and prefix cache ---- */

// Runs n prompt rows (n x H floats) through every layer with matrix-matrix products: afterwards
// the cache holds rows 0 .. n-1, kv_len = n and tk_x is the residual stream of row n-1 (before the
// final norm). 0, or -1.
int qwen_talker_prefill(qwen_tts_ctx* ctx, const float* embeddings, int n);
// Key of the cacheable prompt prefix of the next prefill (length 0 = no reuse).
void qwen_talker_prefix_key(qwen_tts_ctx* ctx, int length, int speaker, int language, int reserved,
                            uint64_t hash);
// 64-bit FNV-1a over the little-endian bytes of the ids.
uint64_t qwen_prefix_hash(const int32_t* ids, int count);
int qwen_prefix_cache_enabled(void);
void qwen_prefix_cache_stats(int* ready_slots, size_t* bytes);
// Hit and miss counters since the process started (or the last clear).
void qwen_prefix_cache_counters(long* hits, long* misses);
// The ready entry for the context's current prefix key: its length in positions and its keys and
// values as f32, per layer [length][kv_dim]; 0 when there is none.
int qwen_prefix_cache_find(const qwen_tts_ctx* ctx, const float** keys, const float** values);
// 1 when at least one entry is free.
int qwen_prefix_cache_has_free(void);
// Counts a hit (1) or a miss (0); for a hit, returns 1 when it is the first hit of the process.
int qwen_prefix_cache_note(int hit);
// Fills rows x cols f32 from the first present quantised copy when `quantized`, else (or when
// none is present) widens the bf16 matrix exactly.
void tk_prefill_weight_f32(float* dst, const uint16_t* bf16, const int8_t* i8, const float* i8_scale,
                           const q4_0_block* q4, const q6_0_block* q6, int rows, int cols, int quantized);
// y (m x n, row stride n) = x (m x k) * W^T for one layer matrix W (n x k) in the stored forms
// tk_prefill_weight_f32 takes, as the prefill multiplies: panels of rows of W made f32 and packed
// in each thread's own buffer, each multiplied with all of x in one block product, spread over the
// pool (serially inside a parallel region). Every output is one fused multiply-add chain over k in
// column order, whatever the threads. 0, or -1 when a panel buffer could not be had (y is then
// incomplete).
int tk_prefill_product(float* y, const float* x, const uint16_t* bf16, const int8_t* i8, const float* i8_scale,
                       const q4_0_block* q4, const q6_0_block* q6, int m, int n, int k, int quantized);
// The same product with the rows of x taken row_chunk at a time against each packed panel (0: all
// m at once); the result is the same, bit for bit.
int tk_prefill_product_rows(float* y, const float* x, const uint16_t* bf16, const int8_t* i8, const float* i8_scale,
                            const q4_0_block* q4, const q6_0_block* q6, int m, int n, int k, int quantized,
                            int row_chunk);
// Frees the fused bf16 copies and hands the mapped bf16 pages back once every layer is quantised
// ("QWEN_FREE_BF16"); returns 1 when released, 0 otherwise.
int tk_release_bf16(qwen_tts_ctx* ctx);
// Whether the prefill would run on a native bf16 matrix unit (1) or converts to f32 and uses the
// packed block products (0, always on this build); `reason` receives a static explanation when given.
int qwen_prefill_matmat_resolved(const char** reason);
size_t tk_madv_dontneed_mapped(qwen_tts_ctx* ctx, const void* address, size_t length);

/* ---- Test controls ---- */

// Empties every prefix slot and zeroes the counters (no prefill may be running).
void qwen_prefix_cache_clear(void);
// Forgets the environment values read once per process ("QWEN_PREFIX_CACHE",
// "QWEN_PREFILL_QUANT", "QWEN_FREE_BF16") and the one bf16 release attempt, so that the next use
// reads the environment again.
void qwen_talker_env_reset(void);
// Forgets the activation map ("QWEN_ACT_MAP") so that the next step looks at the environment again.
void qwen_talker_actmap_reset(void);
// Makes the next `count` key/value cache growths fail as if memory were short.
void qwen_talker_fail_next_grow(int count);
// Makes the next `count` requests for a thread's panel buffer of the packed prefill products fail as if
// memory were short.
void qwen_talker_fail_next_panel_buffers(int count);
// On (the default): in a decode step on 4 threads or more every share of the q/k/v product fetches
// its part of its key/value group's cached rows before its own rows; off: the group's attention
// fetches them all itself. The results are the same; the switch is for comparing the two in one binary.
// Process-wide.
void qwen_talker_set_kv_fetch(int on);
// Called after every layer of a step (rows 1) or a prefill (the computed rows) with the residual
// stream; null removes it.
typedef void (*qwen_talker_layer_observer)(void* user, int layer, const float* x, int rows, int hidden);
void qwen_talker_set_layer_observer(qwen_talker_layer_observer fn, void* user);

}  // extern "C"
