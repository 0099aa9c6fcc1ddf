// Batched running of the speech engine: several requests share one Talker step, one Code
// Predictor pass and one decoder pass per frame. The batch state holds per-slot activation rows,
// matrix-matrix scratch blocks and per-slot bf16 key/value caches; the weights stay in the engine
// context. Status codes: 0 success, -1 failure, -2 the model lacks the bf16 weights the batched
// path needs.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tts-service/model/qwen_tts_config.h"

extern "C" {

#define QWEN_BATCH_MAX_SLOTS 64
// Positions per slot of the batched Code Predictor cache.
#define QWEN_BATCH_CP_POSITIONS 64
// Codec end token and frame length (80 ms of 24 kHz audio).
#define QWEN_BATCH_END_TOKEN 2150
#define QWEN_BATCH_FRAME_SECONDS 0.08

typedef struct qwen_batch {
    uint32_t slots;
    int32_t n_active;
    int32_t active[QWEN_BATCH_MAX_SLOTS];
    int32_t hidden, q_dim, kv_dim, intermediate, layers, max_pos, pos;
    float *x, *x_norm, *q, *k, *v, *attn, *proj, *gate_up, *swiglu_tmp, *mm_in, *mm_out;
    uint16_t *k_cache, *v_cache;
    int32_t force_matvec;
    int32_t cp_hidden, cp_q_dim, cp_kv_dim, cp_intermediate, cp_layers, cp_max_pos;
    float *cp_x, *cp_x_norm, *cp_q, *cp_k, *cp_v, *cp_attn, *cp_proj, *cp_gate_up, *cp_swiglu_tmp, *cp_mm_in,
        *cp_mm_out;
    uint16_t *cp_k_cache, *cp_v_cache;
} qwen_batch;

/* ---- Batch state ---- */

qwen_batch* qwen_batch_alloc(qwen_tts_ctx* ctx, int slots, int max_pos);
void qwen_batch_free(qwen_batch* b);
void qwen_batch_pack_active(qwen_batch* b, const uint8_t* active_flags);
int qwen_batch_beff_disabled(void);
int qwen_batch_solo_disabled(void);
// Forgets every once-per-process switch and decision of the batched path so that the next use reads
// the environment again (tests).
void qwen_batch_switches_reset(void);

/* ---- Batched projections (rows of slot s at x + s * x_stride; outputs dense, `rows` per slot) ---- */

void qwen_batch_proj(float* out, const uint16_t* w_bf16, const float* x, int rows, int cols, int x_stride, int n,
                     const int32_t* active, int force_matvec, float* mm_in, float* mm_out);
void qwen_batch_proj_q(float* out, const uint16_t* w_bf16, const int8_t* w_i8, const float* w_i8_scale,
                       const q4_0_block* w_q4, const float* x, int rows, int cols, int x_stride, int n,
                       const int32_t* active, int force_matvec, float* mm_in, float* mm_out);
void qwen_batch_proj_qkv(float* q_out, float* k_out, float* v_out, const uint16_t* wq_bf16, const int8_t* wq_i8,
                         const float* wq_s, const q4_0_block* wq_q4, const uint16_t* wk_bf16, const int8_t* wk_i8,
                         const float* wk_s, const q4_0_block* wk_q4, const uint16_t* wv_bf16, const int8_t* wv_i8,
                         const float* wv_s, const q4_0_block* wv_q4, const float* x, int q_rows, int kv_rows,
                         int cols, int x_stride, int n, const int32_t* active, int force_matvec, float* mm_in,
                         float* mm_out);

/* ---- Batched Talker step ---- */

int qwen_batch_talker_step(qwen_tts_ctx* ctx, qwen_batch* b, const float* inputs, float* outputs);
int qwen_batch_talker_step_ragged(qwen_tts_ctx* ctx, qwen_batch* b, const float* inputs, const int32_t* positions,
                                  const uint8_t* active_flags, float* outputs);
int batch_talker_step_impl(qwen_tts_ctx* ctx, qwen_batch* b, const float* inputs, const int32_t* positions,
                           const uint8_t* active_flags, float* outputs);
// The one-time decision of the step-as-one-region mode: 0 off, 1 int8 runner, 2 prepared state.
int qwen_tk_region_mode(void);

/* ---- Int8 region runner (no runner on this build: nothing is usable and running does nothing) ---- */

int qwen_region_i8_usable(int n_out, int k, int n);
int qwen_region_i8_qkv_usable(int dq, int dkv, int k, int n);
// Quantises column `column` of a column-layout block (element i at i * stride + column) to int8 with
// scale amax / 127 (1 when amax is 0), round half away from zero; returns the scale.
float qwen_region_i8_quant_col(int8_t* out, const float* matrix, int k, int stride, int column);
void qwen_region_i8_run(float* product, const int8_t* w, const float* w_scales, const int8_t* block,
                        const float* col_scales, int n_out, int k, int n, int member, int members);
void qwen_region_i8_run_qkv(float* q, float* kk, float* v, const int8_t* wq, const float* sq, const int8_t* wk,
                            const float* sk, const int8_t* wv, const float* sv, const int8_t* block,
                            const float* col_scales, int dq, int dkv, int k, int n, int member, int members);

/* ---- Batched Code Predictor ---- */

int qwen_batch_cp_predict(qwen_tts_ctx* ctx, qwen_batch* b, const float* hidden, const int32_t* first_codes,
                          int32_t* codes_out, const uint8_t* active_flags);
// The one-time decision of the Code Predictor step region (always off on this build).
int qwen_cp_region_mode(void);

/* ---- Requests and batch generation ---- */

typedef struct qwen_serve_request {
    const char* text;
    int32_t speaker;
    int32_t language;
    float temperature;
    int32_t top_k;
    float top_p;
    float repetition_penalty;
    uint32_t seed;
    int32_t greedy_frames;
    int32_t stream;
} qwen_serve_request;

int qwen_tts_batch_max_frames(void);
int qwen_tts_batch_max_frames_source(void);
void qwen_tts_set_batch_max_frames(int frames);
int qwen_tts_batch_max_prompt(void);
// Forgets the once-per-process value of the longest prompt (tests).
void qwen_tts_batch_limits_reset(void);

int qwen_tts_generate_batch(qwen_tts_ctx* ctx, const char** texts, int count, float** audio, int* samples,
                            float gap_seconds);
int qwen_tts_generate_batch_multi(qwen_tts_ctx* ctx, const qwen_serve_request* requests, int count, float** audio,
                                  int* samples);

// Observer of batched frames (tests; null turns it off): request index within the call, frame
// index and the frame's 16 codes.
typedef void (*qwen_batch_frame_observer)(void* user, int request, int frame, const int32_t* codes);
void qwen_batch_set_frame_observer(qwen_batch_frame_observer fn, void* user);
void qwen_batch_notify_frame(int request, int frame, const int32_t* codes);

/* ---- Continuous serving ---- */

typedef struct qwen_serve_ops {
    void* user;
    int (*next_request)(void* user, qwen_serve_request* request, uint64_t* id, int wait);
    void (*on_done)(void* user, uint64_t id, float* samples, int count);
    void (*on_audio)(void* user, uint64_t id, const float* samples, int count);
    int (*pending)(void* user);
    int (*is_cancelled)(void* user, uint64_t id);
    void (*on_error)(void* user, uint64_t id, const char* message);
    int (*step_gate)(void* user, uint64_t id, int first_frame);
} qwen_serve_ops;

// Serves requests from `ops` in up to max_slots slots until nothing is pending and no slot is
// active. 0 when the loop ended, also after a failed Talker step (every active request is then
// answered with on_done (id, null, 0)); -1 when the batch cannot be allocated, -2 without a model.
int qwen_tts_serve_continuous(qwen_tts_ctx* ctx, int max_slots, const qwen_serve_ops* ops);
// Makes the next `count` decoder-thread jobs fail to allocate, as if memory were short (tests).
void qwen_serve_fail_next_decoder_jobs(int count);
// Makes the decoder thread wait until `jobs` jobs are queued (or the serving call ends) before it
// takes the next unit, so that tests see merged units; 0 lifts it (tests).
void qwen_serve_hold_decoder(int jobs);

// QWEN_PREFILL_SLICE, read once per process: a whole decimal integer in [-100000, 100000] (empty
// or unset: 0); anything else prints its error line and ends the process with status 1.
int qwen_prefill_slice_tokens(void);
// Tokens of the next slice for `remaining` prompt positions and slice length `slice`: a remainder
// of one position is folded into the slice before it.
int qwen_prefill_slice_next(int remaining, int slice);

/* ---- Sliced Talker prefill (on the engine context's own cache) ---- */

// Prepares a sliced prefill of `positions` prompt positions: 0 ready (*reused = positions taken
// from the prompt prefix cache, already in the cache), 1 prefill this prompt whole instead (its
// prefix is not cached and an entry is free), -1 failure.
int qwen_talker_prefill_plan(qwen_tts_ctx* ctx, int positions, int* reused);
// Runs the Talker over prompt positions reused + begin .. reused + end - 1 of the embedding rows
// (one row of hidden_size floats per absolute position). 0, or -1 (nothing written).
int qwen_talker_prefill_range(qwen_tts_ctx* ctx, const float* embeddings, int positions, int reused, int begin,
                              int end);

/* ---- Self-test and benchmark of the batched path ---- */

int qwen_batch_self_test(qwen_tts_ctx* ctx);
int qwen_batch_bench(qwen_tts_ctx* ctx);
// QWEN_BATCH_B: a leading decimal integer used when 1 .. 64, else 8.
int qwen_batch_env_slots(void);

}  // extern "C"
