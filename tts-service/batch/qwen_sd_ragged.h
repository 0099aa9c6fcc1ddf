// Convolutions over a "ragged" batch: several streams side by side in one channel-major tensor, each
// stream with its own number of columns and its own left context, so one matrix product serves all.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct qwen_sd_ragged {
    int32_t count;            // streams
    const int32_t* lengths;   // columns of each stream
    const int64_t* offsets;   // first column of each stream (the sum of the earlier lengths)
    int64_t total;            // columns of the batch
} qwen_sd_ragged;

// Causal convolution: out (out_ch x total) from in (in_ch x total), weight [out][in][kernel], bias
// optional. histories: one per stream of in_ch x (kernel - 1) * dilation floats, oldest column first,
// read as the columns before the stream's first and then advanced; null: zeros before each stream's
// start (never another stream's columns). Kernels of 1 to 7 taps. 0, or -1 (histories untouched)
// when the arguments are unusable or a temporary cannot be had.
int rag_conv1d(float* out, const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel,
               int dilation, const float* weight, const float* bias, float* const* histories);

// Transposed convolution with weight tap-major [kernel][in][out] and optional bias: a new 64-byte
// aligned out_ch x (stride x total) tensor (free() it), or null. Fills out_batch (its own caller-given
// arrays) with stride x each length. tails: one per stream of out_ch x (kernel - stride) floats, the
// overlap the previous call's output left for this call's first samples; replaced by this call's.
// Null tails: no overlap is carried.
// Figures of the causal convolutions above, kept per thread while phase timing is on (QWEN_SD_PHASE):
// building the columns (im2col), the products by kernel size, the bias, the calls, the column bytes
// written (on a weight panel: the input rows copied with each stream's history) and the multiply-adds. The batched decoder clears them at the start of a traced call.
typedef struct rag_conv_figures {
    double im2col_ms, gemm_k7_ms, gemm_other_ms, bias_ms;
    int64_t calls_k7, calls_other;
    int64_t im2col_bytes, gemm_macs;
} rag_conv_figures;
rag_conv_figures* rag_conv_figures_get(void);

// Each stream's history (in_ch rows of M) becomes its last M input columns of the batch, the old
// columns shifted when the stream brought fewer; null histories or M < 1 change nothing.
void rag_advance_histories(const float* in, int in_ch, const qwen_sd_ragged* batch, int M, float* const* histories);
// 1 when the ragged convolutions run on the decoder's weight panels (QWEN_SD_RAG_BLAS not "1").
int rag_panels_in_use(void);

float* rag_convt(const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel, int stride,
                 const float* weight, const float* bias, float* const* tails, qwen_sd_ragged* out_batch,
                 int32_t* out_lengths, int64_t* out_offsets);
// rag_convt with its result from the thread's kept blocks (release it with sd_kept_free): the
// batched decoder's form, which touches no fresh pages from call to call.
float* rag_convt_kept(const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel, int stride,
                      const float* weight, const float* bias, float* const* tails, qwen_sd_ragged* out_batch,
                      int32_t* out_lengths, int64_t* out_offsets);

}  // extern "C"
