// Streaming convolution stages of the speech decoder. Each stage gives, for the new samples of a
// call, exactly what one causal convolution over the whole stream so far would give, carrying a
// per-stream history (the last (kernel - 1) * dilation inputs of each channel) or a tail (the last
// kernel - stride outputs of a transposed convolution). Stages must be called once per chunk, in
// stream order. Results are new arrays from the decoder's scratch memory (sd_tmp_free them).
#pragma once

#include "tts-service/codec/sd_conv.h"

#include <stdint.h>

#define CS_BLOCKS 4
#define CS_UNITS 3
#define CS_KERNEL 7

// Channel layout of the convolutional part. The production decoder uses cs_dims_production();
// tests run the same code on small networks.
typedef struct cs_dims {
    int32_t latent;                     // ConvNeXt channels (1024)
    int32_t hidden;                     // ConvNeXt MLP width (4096)
    int32_t initial;                    // channels after the first decoder convolution (1536)
    int32_t block_in[CS_BLOCKS];        // 1536 768 384 192
    int32_t block_out[CS_BLOCKS];       // 768 384 192 96
    int32_t block_stride[CS_BLOCKS];    // 8 5 4 3 (transposed kernel = 2 * stride)
} cs_dims;

// Residual unit dilations 1, 3, 9.
extern const int32_t cs_unit_dilation[CS_UNITS];

const cs_dims* cs_dims_production(void);
// 0 when every count is positive and within the production bounds (channels up to 4096, strides 1..16).
int cs_dims_check(const cs_dims* dims);

// Per-stream state, zero at an utterance start (silence to the left).
typedef struct cs_state {
    float* cnext_hist[2];               // latent x 6 (ConvNeXt depthwise histories)
    float* conv_in_hist;                   // latent x 6 (first decoder convolution)
    float* final_hist;                  // block_out[3] x 6 (final convolution)
    float* up_tail[CS_BLOCKS];       // block_out x stride
    float* res_hist[CS_BLOCKS][CS_UNITS];  // block_out x 6 * dilation
    cs_dims dims;
    int32_t allocated;
} cs_state;

// Creates the buffers once, zero-filled, 64-byte aligned; 0, or -1 (buffers made so far stay and
// are released by cs_state_free).
int cs_state_alloc(cs_state* state, const cs_dims* dims);
void cs_state_free(cs_state* state);
// Zeroes every buffer (a new utterance on the same stream).
void cs_state_zero(cs_state* state);

struct qwen_sd_stream;
struct qwen_sd_upsample_stage;

// Creates the state of a decoder stream; 0 or -1.
int cs_ensure_alloc(struct qwen_sd_stream* stream);

// Transposed convolution with tail: new out_ch x (stride * n) array, or null. weight is tap-major
// [kernel][in][out]; tail (out_ch x (kernel - stride)) or null for no overlap; bias may be null.
float* cs_convt(const float* in, int in_ch, int out_ch, int n, int kernel, int stride, const float* weight,
                const float* bias, float* tail);

// The stacked form (kernel = 2 * stride): one product of the stack pack ((2*stride*out) x in, see
// qwen_convt_pack_stack) with the input, then the overlap-add epilogue with the tail (out x stride).
float* cs_convt_stacked(const float* in, int in_ch, int out_ch, int n, int stride, const float* stack,
                        const float* bias, float* tail);
// The stack pack recorded at load for a repacked transposed-convolution weight, or null.
const float* cs_convt_stack_lookup(const float* weight);

// Depthwise causal convolution, kernel 7, with history (channels x 6): new channels x T array or null.
float* cs_dwconv(const float* in, int channels, int length, const float* weight, const float* bias, float* history);

// ConvNeXt MLP over x (channels x T, overwritten): layer norm over channels (eps 1e-5), W1 (hidden x
// channels) + b1, exact GELU, W2 (channels x hidden) + b2, x = residual + gamma * y. Biases optional,
// gamma required. 0, or -1 (no memory or no gamma; x untouched).
typedef struct cs_cnext_weights {
    const float* norm_w;
    const float* norm_b;
    const float* w1;
    const float* b1;
    const float* w2;
    const float* b2;
    const float* gamma;
    int32_t channels;
    int32_t hidden;
} cs_cnext_weights;
int cs_convnext_mlp(const cs_cnext_weights* weights, float* x, const float* residual, int length);
int convnext_mlp(const struct qwen_sd_upsample_stage* stage, float* x, const float* residual, int length);

// Dilated causal convolution, kernel 7, with history (in_ch x 6 * dilation): new out_ch x T array or
// null. warm = 0 on the stream's first call.
float* cs_conv1d(const float* in, int in_ch, int out_ch, int length, int dilation, const float* weight,
                 const float* bias, float* history, int warm);

// int8 v2 entry of a square C x C x kernel weight (C a multiple of 4, 1..768, "QWEN_SD_INT8" on), or null.
sd_wq* cs_v2_entry(const float* weight, int channels, int kernel);
// Convolution with the v2 entry, history as left context when warm; residual added when given.
float* cs_conv1d_v2_ctx(const sd_wq* entry, const float* in, int channels, int length, int kernel, int dilation,
                        const float* bias, float* history, int warm, const float* residual);

// Final convolution channels -> 1, kernel 7: out (T floats, zeroed by the caller) = bias +
// sum over channels in order; input row c at in[c * row_stride + col_offset]; history channels x 6.
void cs_final_conv(float* out, const float* in, int row_stride, int col_offset, int channels, int length,
                   const float* weight, const float* bias, float* history);

// QWEN_SD_DIRECT_CONVT (read once): the transposed convolutions in their direct form, one
// product per tap scattered straight into the outputs and the tails.
int cs_direct_convt_on(void);

// Forgets the stages' latched switches and one-time notices (tests only).
void cs_reset_switches(void);
