// The speech encoder: turns 24 kHz mono samples into codec frames (16 codes per 80 ms) for
// in-context voice cloning. A causal convolutional encoder (960x down to 25 Hz), a transformer with
// windowed causal attention, a 2x downsampling convolution to 12.5 Hz and a split residual vector
// quantiser over the speech decoder's 16 codebooks.
//
// The weights stay in the speech tokenizer's mapped tensor files. The process-wide record keeps its
// own open handle of those files (opened again from the caller's handle's paths), so its views stay
// valid after the caller closes its handle, until the next load or qwen_speech_encoder_release.
// Every tensor's element type (f32) and shape is checked at load. Loads and encodes may come from
// any thread: a load waits for running encodes and encodes wait for a running load.
//
// Matrix products run on OpenBLAS, which qwen_encoder_blas_init keeps on the calling thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct tovin_st;
struct qwen_tts_ctx;

extern "C" {

#define QWEN_SPEECH_ENC_STAGES 4
#define QWEN_SPEECH_ENC_MAX_LAYERS 8
#define QWEN_SPEECH_ENC_CODEBOOKS 16

// The network's widths. The loader uses the production values; tests load narrower networks of the
// same layout. The strides (4, 5, 6, 8 and the final 2) are fixed: one frame is always 1920 samples.
typedef struct qwen_speech_encoder_dims {
    int32_t channels;       // first convolution's width (64); each stage doubles it
    int32_t hidden;         // transformer width (512) = heads x head_dim
    int32_t heads;          // 8
    int32_t head_dim;       // 64
    int32_t intermediate;   // MLP width (2048)
    int32_t layers;         // 8 (at most QWEN_SPEECH_ENC_MAX_LAYERS)
    int32_t window;         // causal attention window in frames (250)
    int32_t codebook_dim;   // quantiser width (256)
    int32_t max_positions;  // rotary table length (8000 frames of 40 ms = 320 s)
} qwen_speech_encoder_dims;

typedef struct qwen_speech_encoder_layer {
    const float *input_ln_w, *input_ln_b;
    const float *q_w, *k_w, *v_w, *o_w;
    const float* attn_scale;  // optional
    const float *post_ln_w, *post_ln_b;
    const float *fc1_w, *fc2_w;
    const float* mlp_scale;  // optional
} qwen_speech_encoder_layer;

typedef struct qwen_speech_encoder {
    const float *conv0_w, *conv0_b;
    const float *res1_w[QWEN_SPEECH_ENC_STAGES], *res1_b[QWEN_SPEECH_ENC_STAGES];
    const float *res2_w[QWEN_SPEECH_ENC_STAGES], *res2_b[QWEN_SPEECH_ENC_STAGES];
    const float *stage_w[QWEN_SPEECH_ENC_STAGES], *stage_b[QWEN_SPEECH_ENC_STAGES];
    const float *out_w, *out_b;
    qwen_speech_encoder_layer layers[QWEN_SPEECH_ENC_MAX_LAYERS];
    const float* downsample_w;
    const float *semantic_proj, *acoustic_proj;
    float *rope_cos, *rope_sin;  // owned: max_positions x head_dim/2
    int32_t loaded;
    qwen_speech_encoder_dims dims;
    tovin_st* files;  // owned handle that every view above points into
} qwen_speech_encoder;

extern qwen_speech_encoder g_encoder;

qwen_speech_encoder_dims qwen_speech_encoder_default_dims(void);

// Loads g_encoder from the speech tokenizer's tensor files (production widths). 0, or -1 with an
// "Error: " line naming the missing or malformed tensor; g_encoder is then empty (not loaded).
int qwen_speech_encoder_load_from(const tovin_st* speech_tokenizer, int quiet);
int qwen_speech_encoder_load_dims(const tovin_st* speech_tokenizer, int quiet, const qwen_speech_encoder_dims* dims);
// Empties g_encoder and closes its files.
void qwen_speech_encoder_release(void);

// Encodes N samples with g_encoder against 16 codebooks of `codebook_size` x codebook_dim floats.
// On success *out_codes (F x 16, frame-major, free()) and *out_frames; F = 0 for N = 0. -1 when the
// encoder is not loaded ("ERROR: Speech encoder not loaded"), a codebook is missing, the clip is longer
// than the rotary table covers, or memory is short; outputs untouched then.
int qwen_speech_encoder_encode_with(const float* samples, int32_t n, const float* const* codebooks,
                                    int32_t codebook_size, int quiet, int trace, int32_t** out_codes,
                                    int32_t* out_frames);

// The engine's entry points. Load: g_encoder from the context's speech tokenizer files (ctx->codec_st)
// with its quiet setting. Encode: against the speech decoder's codebooks (ctx->speech_decoder), with
// the context's quiet and trace settings. Encode reference: the voice registration's path — read the
// WAV, refuse a rate other than 24000, encode untrimmed. The caller frees *out_codes.
int qwen_speech_encoder_load(qwen_tts_ctx* ctx);
int qwen_speech_encoder_encode(qwen_tts_ctx* ctx, const float* samples, int32_t n, int32_t** out_codes,
                               int32_t* out_frames);
int qwen_speech_encoder_encode_reference(qwen_tts_ctx* ctx, const char* wav_path, int32_t** out_codes,
                                         int32_t* out_frames);

// Reads a reference WAV, refuses a rate other than 24000 and encodes it untrimmed (voice registration).
int qwen_speech_encoder_encode_wav(const char* wav_path, const float* const* codebooks, int32_t codebook_size,
                                   int quiet, int trace, int32_t** out_codes, int32_t* out_frames);

// Causal, optionally strided convolution (channel-major): output length T for stride 1, else
// (T - s) / s + 1 truncated toward zero (0 when T is 0); K - s zeros on the left, a partial window at
// the end dropped. 0, or -1 when its work buffer cannot be had.
int enc_causal_conv1d(float* output, const float* input, const float* weight, const float* bias, int32_t in_channels,
                      int32_t out_channels, int32_t frames, int32_t kernel, int32_t stride);
// Output length of enc_causal_conv1d.
int32_t enc_causal_conv1d_length(int32_t frames, int32_t stride);

// The encoder's ELU in place: x for x >= 0, e^x - 1 below (vectorised, within a few float roundings
// of expm1f).
void enc_elu(float* x, int64_t n);

// Frame count the encoder gives for N samples (0 for N <= 0).
int32_t qwen_speech_encoder_frames(int64_t n);

// Keeps OpenBLAS on the calling thread (once per process).
void qwen_encoder_blas_init(void);

}  // extern "C"
