// Speech decoder of the codec: turns codec frames (16 codebook indices each, 12.5 per second) into
// 24 kHz mono samples, 1920 per frame, as a stream.
//
//   residual vector dequantisation -> pre-convolution -> pre-transformer -> latent history
//   -> two ConvNeXt upsampling stages -> initial convolution -> four decoder blocks
//   -> final snake and output convolution -> clamp to [-1, 1]
//
// Every dimension of the network lives in one record, `qwen_sd_dims`. The engine loads the production
// network (`qwen_sd_dims_production`); tests load small networks of the same layout through the same
// code. Stage functions take their channel counts from these records, never from literals.
//
// The convolution stages and the scratch arena are those of cs_stages.h and sd_conv.h.
//
// Weights are used in place from the speech tokenizer's safetensors mapping ("borrowed" slots) after
// the load has checked each tensor's element type, shape and alignment; only the codebooks, the rotary
// tables and the transposed-convolution weights are copied. The reader must stay open until
// `qwen_speech_decoder_free` has run; the decoder keeps the reader it borrowed from in `source`.
//
// Plain C-style interface: 0 on success, -1 on failure, outputs through pointer arguments.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"

struct tovin_st;
struct qwen_tts_ctx;

extern "C" {

#define QWEN_SD_MAX_LAYERS 8    // key/value caches of the stream exist for at most 8 layers
#define QWEN_SD_CODEBOOKS 16    // codebook 0 (semantic) and 15 residual codebooks
#define QWEN_SD_STAGES 2        // ConvNeXt upsampling stages
#define QWEN_SD_BLOCKS 4        // decoder blocks
#define QWEN_SD_UNITS 3         // residual units per block (dilations 1, 3, 9)
#define QWEN_SD_CONV_KERNEL 7   // kernel of the depthwise, initial, residual and output convolutions
#define QWEN_SD_POOL_ENTRIES 8

/* ---- Dimensions ---- */

typedef struct qwen_sd_dims {
    int32_t codebook_entries;   // 2048
    int32_t codebook_dim;       // 256
    int32_t quant_dim;          // 512: quantiser output, pre-convolution input
    int32_t latent_dim;         // 1024: pre-convolution output, pre-transformer in/out, ConvNeXt channels
    int32_t hidden;             // 512: pre-transformer width
    int32_t heads;              // 16
    int32_t head_dim;           // from the configuration (64)
    int32_t mlp_dim;            // 1024: SwiGLU width
    int32_t window;             // 72 positions (the frame and the 71 before it)
    int32_t max_positions;      // 8000: rows of the rotary tables, so frames a stream can decode
    int32_t layers;             // from the configuration (8), at most QWEN_SD_MAX_LAYERS
    int32_t cnext_hidden;       // 4096: ConvNeXt pointwise width
    int32_t upsample_stride;    // 2: each ConvNeXt stage's transposed convolution (kernel = stride)
    int32_t decoder_dim;        // 1536: initial convolution output, block 0 input
    int32_t block_out[QWEN_SD_BLOCKS];     // 768, 384, 192, 96 (block b's input is block b-1's output)
    int32_t block_stride[QWEN_SD_BLOCKS];  // 8, 5, 4, 3 (transposed-convolution kernel = 2 x stride)
    int32_t history_frames;     // 20: latent frames kept before the new ones (windowed upsampler)
    float rope_theta;           // 10000
    float rms_eps;              // 1e-5
} qwen_sd_dims;

// The production network with the configurable values given (layers, head size, rotary base, norm
// epsilon, codebook size).
qwen_sd_dims qwen_sd_dims_production(int layers, int head_dim, float rope_theta, float rms_eps,
                                     int codebook_entries);
// Samples per frame: upsample_stride^2 x the product of the block strides (1920 in production).
int qwen_sd_samples_per_frame(const qwen_sd_dims* dims);
// Input channels of block b (decoder_dim for block 0).
int qwen_sd_block_in(const qwen_sd_dims* dims, int block);
// 0 when the dimensions are usable, else -1 with the reason in `err`.
int qwen_sd_dims_check(const qwen_sd_dims* dims, char* err, int err_size);

/* ---- Weight records (borrowed tensor slots are const; owned buffers are not) ---- */

typedef struct qwen_sd_layer {
    const float* input_norm;
    const float* wq;
    const float* wk;
    const float* wv;
    const float* wo;
    uint16_t* wq_bf16;  // bf16 copies: empty on this platform
    uint16_t* wk_bf16;
    uint16_t* wv_bf16;
    uint16_t* wo_bf16;
    const float* attn_scale;  // attention layer scale, or none (unscaled branch)
    const float* post_norm;
    const float* w_gate;
    const float* w_up;
    const float* w_down;
    uint16_t* gate_bf16;
    uint16_t* up_bf16;
    uint16_t* down_bf16;
    const float* mlp_scale;  // MLP layer scale, or none
} qwen_sd_layer;

typedef struct qwen_sd_upsample_stage {
    const float* convt_w;  // after load: the owned repacked copy, [tap][in][out]
    const float* convt_b;
    const float* dw_w;     // channels x 7
    const float* dw_b;
    const float* pw1_w;    // hidden x channels
    const float* pw1_b;
    const float* pw2_w;    // channels x hidden
    const float* pw2_b;
    const float* norm_w;
    const float* norm_b;
    const float* gamma;
    // Quantised pointwise copies the ConvNeXt MLP stage may keep (owned by that stage; released
    // with free() by qwen_speech_decoder_free).
    void* pw1_q;
    void* pw2_q;
    int32_t pw_q_state;    // 0 not tried, 1 built, -1 declined
    int32_t channels;      // latent_dim
    int32_t hidden;        // cnext_hidden
} qwen_sd_upsample_stage;

typedef struct qwen_sd_residual_unit {
    const float* conv1_w;  // channels x channels x 7, dilated
    const float* conv1_b;
    const float* conv2_w;  // channels x channels x 1
    const float* conv2_b;
    const float* act1_alpha;
    const float* act1_beta;
    const float* act2_alpha;
    const float* act2_beta;
    int32_t dilation;      // 1, 3, 9
} qwen_sd_residual_unit;

typedef struct qwen_sd_decoder_block {
    const float* convt_w;  // after load: the owned repacked copy, [kernel][in][out]
    const float* convt_b;
    const float* snake_alpha;  // input channels
    const float* snake_beta;
    qwen_sd_residual_unit units[QWEN_SD_UNITS];
    int32_t in_ch, out_ch, stride, kernel;
} qwen_sd_decoder_block;

typedef struct qwen_speech_decoder {
    float* codebooks[QWEN_SD_CODEBOOKS];  // owned, entries x codebook_dim, absent when a tensor is missing
    const float* rvq_first_proj;          // quant_dim x codebook_dim
    const float* rvq_rest_proj;
    const float* pre_conv_w;              // latent x quant x 3
    const float* pre_conv_b;
    qwen_sd_layer* layers;                // owned array of dims.layers records
    const float* in_proj_w;               // hidden x latent
    uint16_t* in_proj_bf16;
    const float* in_proj_b;
    const float* norm_w;                  // final RMS norm
    const float* out_proj_w;              // latent x hidden
    uint16_t* out_proj_bf16;
    const float* out_proj_b;
    int32_t bf16_active;
    int64_t bf16_bytes;
    float* rope_cos;                      // owned, max_positions x head_dim/2
    float* rope_sin;
    qwen_sd_upsample_stage upsample[QWEN_SD_STAGES];
    const float* init_conv_w;             // decoder_dim x latent x 7
    const float* init_conv_b;
    qwen_sd_decoder_block blocks[QWEN_SD_BLOCKS];
    const float* out_conv_w;              // 1 x block_out[3] x 7
    const float* out_conv_b;
    const float* final_snake_alpha;
    const float* final_snake_beta;
    float* convt_repacked[QWEN_SD_STAGES + QWEN_SD_BLOCKS];  // owned: stages 0-1, blocks 0-3
    float* convt_stack[QWEN_SD_STAGES + QWEN_SD_BLOCKS];     // owned, only with QWEN_SD_CONVT_STACK
    qwen_sd_dims dims;
    int32_t loaded;                       // 1 between a successful load and the free
    const struct tovin_st* source;        // the reader the borrowed slots point into
} qwen_speech_decoder;

/* ---- Stream ---- */

typedef struct qwen_sd_stream {
    float* k_cache[QWEN_SD_MAX_LAYERS];  // rows of heads x head_dim, row r = position start + r (rotated)
    float* v_cache[QWEN_SD_MAX_LAYERS];
    int32_t position;  // frames through the pre-transformer so far (the next frame's position)
    int32_t capacity;  // cache rows allocated
    int32_t start;     // position held in row 0
    float* latent;     // latent history rows of latent_dim
    int32_t latent_count;
    int32_t latent_capacity;
    int32_t latent_start;  // frame held in row 0
    float* preconv_hist;   // quant_dim x 2: the last two pre-convolution input columns
    int32_t preconv_warm;
    // Convolution states (depthwise, initial, transposed-convolution tails, residual-unit and output
    // histories; zero at allocation) and their allocated flag, sized from `dims` on the first
    // "per-slot" call.
    cs_state conv;
    int32_t conv_warm;             // 1 after the first successful "per-slot" call
    qwen_sd_scratch* scratch;   // the stream's arena, created on first decode
    // Dimensions of the network this stream decodes (copied by every decode call before any state
    // is sized or used), and the row widths the reusable buffers were allocated for, so a buffer
    // adopted from the pool is only reused when it fits.
    qwen_sd_dims dims;
    int32_t kv_width;      // floats per cache row
    int32_t kv_layers;     // layers whose caches hold `capacity` rows
    int32_t latent_width;  // floats per latent row
    int32_t hist_rows;     // quant_dim the pre-conv history was made for
    // Running counts of this stream, advanced by every successful decode call of either decoder.
    int32_t frames_done;
    int32_t samples_done;
} qwen_sd_stream;

/* ---- Load and release ---- */

// Loads the decoder of the engine context from the speech tokenizer reader with the production
// dimensions and the context's configuration (layers, head size, rotary base, norm epsilon,
// codebook size, quiet flag). 0, or -1 with an "Error: " line on stderr; on failure nothing is kept.
int qwen_speech_decoder_load(struct qwen_tts_ctx* ctx, const struct tovin_st* speech_tokenizer);
// The same for any dimensions (tests, benchmarks). `err` receives the reason on failure.
int qwen_speech_decoder_load_dims(qwen_speech_decoder* dec, const struct tovin_st* speech_tokenizer,
                                  const qwen_sd_dims* dims, int quiet, char* err, int err_size);
// Releases what the decoder owns and clears every slot (borrowed ones included); the reader may be
// closed afterwards. Null and an empty record are accepted.
void qwen_speech_decoder_free(qwen_speech_decoder* dec);
void qwen_sd_bf16_preup_free(qwen_speech_decoder* dec, int layers);

// Transposed-convolution stack packs built at load with QWEN_SD_CONVT_STACK (stages 0-1, blocks 0-3).
typedef struct qwen_sd_convt_pack {
    const float* weight;  // the repacked weight
    float* pack;          // its stack pack
} qwen_sd_convt_pack;
extern qwen_sd_convt_pack qwen_sd_convt_pack_table[QWEN_SD_STAGES + QWEN_SD_BLOCKS];
// The stack pack recorded for a repacked weight, or null.
const float* qwen_sd_convt_pack_find(const float* weight);

/* ---- Switches (latched on first use) ---- */

int qwen_sd_int8_enabled(void);
int qwen_sd_bf16_preup_active(void);
int qwen_sd_res1_v2_active(void);
int qwen_sd_glue_active(void);
int qwen_sd_convt_stack_active(void);
int qwen_sd_multislot_active(void);
int sd_multislot_slots(void);
int qwen_sd_amx_d_active(void);
int sd_amx_d_enabled(void);
int qwen_sd_amx_bf16_active(void);
int qwen_sd_stream_strip_active(void);
int qwen_sd_fused_residual_active(void);
int qwen_sd_phase_active(void);
int qwen_sd_windowed_now(void);  // QWEN_SD_WINDOWED, read on every call
const char* qwen_sd_decoder_mode(void);
// Forgets every latch so the next query reads the environment again (tests only).
void qwen_sd_switches_reset_for_tests(void);

// Accelerator packing entries this platform lacks: nothing is packed.
void* qwen_sd_amx_int8_pack_weights(const float* weight, int rows, int cols, size_t* bytes);
void* qwen_sd_amx_bf16_pack_weights(const float* weight, int rows, int cols, size_t* bytes);
void qwen_sd_amx_int8_free_weights(void* packed);
void qwen_sd_amx_bf16_free_weights(void* packed);

/* ---- Decoding ---- */

// Empties the record and adopts the calling thread's most recently pooled buffers.
void qwen_sd_stream_init(qwen_sd_stream* stream);
// Pools (at most 8 per thread) or frees the reusable buffers, frees the convolution states and
// empties the record.
void qwen_sd_stream_free(qwen_sd_stream* stream);
// Frees the calling thread's pooled buffers (a thread that freed streams calls it before it ends).
void qwen_sd_stream_pool_release(void);
int qwen_sd_stream_scratch_grows(const qwen_sd_stream* stream);

// Decodes L new frames (codes: L x 16) on the context's own stream. On success *samples is a new
// 64-byte aligned array of L x 1920 floats (the caller frees it) and *count its length; on failure
// -1 and both are untouched.
int qwen_speech_decoder_decode_streaming(struct qwen_tts_ctx* ctx, const int32_t* codes, int L, float** samples,
                                         int* count);
int qwen_speech_decoder_decode_streaming_st(struct qwen_tts_ctx* ctx, qwen_sd_stream* stream,
                                            const int32_t* codes, int L, float** samples, int* count);
// The same on a decoder record (the context-free core).
int qwen_sd_decode_stream(const qwen_speech_decoder* dec, qwen_sd_stream* stream, const int32_t* codes, int L,
                          int quiet, float** samples, int* count);
// Whole-utterance decode in one pass with no stream.
int qwen_speech_decoder_decode(struct qwen_tts_ctx* ctx, const int32_t* codes, int L, float** samples,
                               int* count);
int qwen_sd_decode_whole(const qwen_speech_decoder* dec, const int32_t* codes, int L, int quiet, float** samples,
                         int* count);

}  // extern "C"
