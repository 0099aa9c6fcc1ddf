// The Code Predictor of the speech engine: a small transformer that turns the Talker's hidden
// state and the codebook-0 token of a frame into the tokens of codebooks 1 to 15, one position at
// a time over a 16-row key/value cache that is refilled for every frame, with an arg-max head per
// codebook. Its fields live in the engine context (qwen_tts_config.h); this header holds the
// per-layer record and the functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_config.h"

extern "C" {

// Rows of the Code Predictor's key/value cache and rotary tables.
#define QWEN_CP_POSITIONS 64
// Residual codebooks predicted per frame.
#define QWEN_CP_CODEBOOKS 15

// One Code Predictor layer's weights in every format present. bf16 matrices from the model file
// are borrowed from the mapping; everything else is owned (64-byte aligned). A null pointer means
// the matrix has no copy in that format. C = cp_hidden_size, cq = heads x head_dim,
// ckv = kv heads x head_dim, CI = cp_intermediate_size.
typedef struct cp_layer {
    const uint16_t* q_proj;      // cq x C
    const uint16_t* k_proj;      // ckv x C
    const uint16_t* v_proj;      // ckv x C
    const uint16_t* o_proj;      // C x cq
    float* q_norm;               // head_dim
    float* k_norm;               // head_dim
    float* input_norm;           // C
    float* post_attn_norm;       // C
    const uint16_t* gate_proj;   // CI x C
    const uint16_t* up_proj;     // CI x C
    const uint16_t* down_proj;   // C x CI
    uint16_t* gate_up;           // 2CI x C, row 2j = gate row j, row 2j+1 = up row j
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
    q2_0_block* gate_up_q2;      // replaces gate_up_q4 when "QWEN_CP_Q2_FFN" asks
    q2_0_block* down_q2;         // replaces down_q4 when "QWEN_CP_Q2_FFN" asks
    q2_0_block* down_q2_mix;     // second down copy, used only by the down-projection blend
    // Grouped copies of the six Q4_0 matrices (qwen_pack_q4_0x8), made with them and used by the
    // one-position step; the plain ones stay for the batched and two-position paths.
    q4_0x8_block* q_q4x8;
    q4_0x8_block* k_q4x8;
    q4_0x8_block* v_q4x8;
    q4_0x8_block* o_q4x8;
    q4_0x8_block* gate_up_q4x8;
    q4_0x8_block* down_q4x8;
} cp_layer;

// Loads the Code Predictor tensors from ctx->model_st, checks every present tensor's shape against
// the configuration, builds gate_up, allocates the cache, scratch and rotary tables and makes the
// quantised copies the precision settings ask for. 0, or -1 with an "Error: " line when a tensor
// has the wrong shape, a required tensor is missing or memory is short (the caller releases the
// context).
int qwen_cp_load(qwen_tts_ctx* ctx);
// The second half of the load, once the weight fields are set: cache, scratch and rotary tables,
// then the quantised copies the precision settings ask for. 0, or -1 (everything freed).
int qwen_cp_prepare(qwen_tts_ctx* ctx);
// The predictor's own decode state alone: key/value cache, scratch and rotary tables, zeroed
// (worker copies, whose weights are shared). 0, or -1 with nothing left allocated.
int qwen_cp_alloc_state(qwen_tts_ctx* ctx);
// Frees only that decode state and clears its fields.
void qwen_cp_free_state(qwen_tts_ctx* ctx);
// int8 row copies of the six matrices of every layer and of the fifteen heads (nothing unless
// use_int8).
void qwen_cp_quantize_int8(qwen_tts_ctx* ctx);
// Q4_0 copies (Q2_0 for the FFN when "QWEN_CP_Q2_FFN" asks) of every layer and Q4_0 copies of the
// fifteen heads (nothing unless use_int4).
void qwen_cp_quantize_q4(qwen_tts_ctx* ctx);
// Frees everything the Code Predictor owns in the context and clears the fields; safe on a partly
// loaded context.
void qwen_cp_free(qwen_tts_ctx* ctx);

// dst (C floats) = projection of src (cp_mtp_in floats): a copy without projection weight.
void cp_mtp_project(qwen_tts_ctx* ctx, float* dst, const float* src);
// Runs every layer over position `pos` of the cache: cp_x is the input residual stream on entry
// and the output residual stream on return.
void cp_transformer_step(qwen_tts_ctx* ctx, float* x, float* x_norm, int pos);
// Codes of codebooks 1..15 of one frame (codes[j] = codebook j + 1) from the Talker's hidden state
// (hidden_size floats) and the frame's codebook-0 token. 0, or -1 when the per-thread vector cannot
// be allocated.
int qwen_cp_predict(qwen_tts_ctx* ctx, const float* hidden, int code0, int32_t* codes);
// 1 when "QWEN_CP_PREFILL2" begins with "1".
int qwen_cp_prefill2_requested(void);

/* ---- Test controls ---- */

// When set, qwen_cp_predict also writes the 15 heads' logits of the frame (15 x codebook_size
// floats, head j at j x codebook_size) into this buffer; null turns it off. Per thread.
void qwen_cp_capture_logits(float* logits);
// Forgets the once-per-process choices (dump file, sparsity statistics, trace) and this thread's
// two-position decision, so the next prediction reads the environment again.
void qwen_cp_reset_process_state(void);
// This thread's two-position decision: -2 undecided, 0 one position at a time, 1 int8 batch,
// 2 Q4_0 batch.
int qwen_cp_two_position_mode(void);
// On (the default): each position's per-head work (norms, rotation, cache rows, attention) and its
// SwiGLU run inside the q/k/v and gate/up products' dispatches; off: on the caller between them.
// Both give the same bits. Process-wide.
void qwen_cp_set_fused_steps(int on);
// Layer passes on this thread that ran with both folds since the thread started.
uint64_t qwen_cp_fused_layer_passes(void);
// Makes the next `count` predictions fail as if their scratch vector could not be allocated.
void qwen_cp_fail_next_predictions(int count);
// Sparsity totals since the process started: outputs counted and outputs below the threshold.
void qwen_cp_sparsity_totals(uint64_t* total, uint64_t* small);

}  // extern "C"
