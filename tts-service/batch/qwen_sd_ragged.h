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
// Null tails: no overlap is carried. With QWEN_SD_DIRECT_CONVT (below) each tap's product is
// scattered straight into the outputs and the new tails; when its buffers cannot be had, or the
// switch is off, the taps' products are overlap-added as the single-stream decoder does.
// Figures of the causal convolutions above, kept per thread while phase timing is on (QWEN_SD_PHASE):
// building the columns (im2col), the products by kernel size, the bias, the calls, the column bytes
// written (on a weight panel: the input rows copied with each stream's history) and the multiply-adds. The batched decoder clears them at the start of a traced call.
typedef struct rag_conv_figures {
    double im2col_ms, gemm_k7_ms, gemm_other_ms, bias_ms;
    int64_t calls_k7, calls_other;
    int64_t im2col_bytes, gemm_macs;
    int64_t direct_convt_calls, direct_dwconv_calls;  // calls of the direct forms below
} rag_conv_figures;
rag_conv_figures* rag_conv_figures_get(void);

// Each stream's history (in_ch rows of M) becomes its last M input columns of the batch, the old
// columns shifted when the stream brought fewer; null histories or M < 1 change nothing.
void rag_advance_histories(const float* in, int in_ch, const qwen_sd_ragged* batch, int M, float* const* histories);
// 1: the ragged causal convolutions of more than one tap run on the packed panel products.
int rag_panels_in_use(void);
// The latched "QWEN_SD_AMX_BF16" gate of the bf16 panel mode (on only with the matrix engine's bf16 kernels).
int rag_amx_bf16_on(void);

float* rag_convt(const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel, int stride,
                 const float* weight, const float* bias, float* const* tails, qwen_sd_ragged* out_batch,
                 int32_t* out_lengths, int64_t* out_offsets);
// rag_convt with its result from the thread's kept blocks (release it with sd_kept_free): the
// batched decoder's form, which touches no fresh pages from call to call.
float* rag_convt_kept(const float* in, int in_ch, int out_ch, const qwen_sd_ragged* batch, int kernel, int stride,
                      const float* weight, const float* bias, float* const* tails, qwen_sd_ragged* out_batch,
                      int32_t* out_lengths, int64_t* out_offsets);

// Depthwise causal convolution, kernel 7, of every stream with its own history (channels rows of 6
// floats, oldest first, then advanced): out = bias + sum over j of w[j] * in[t - 6 + j] per channel.
// out is channels x total, written for every stream with columns. QWEN_SD_DIRECT_DWCONV computes it
// in place over the batch's layout; otherwise each stream's columns are gathered into a tensor of
// their own, convolved by the single-stream stage and put back. 0, or -1 when the arguments are
// unusable or a temporary cannot be had.
int rag_dwconv(float* out, const float* in, int channels, const qwen_sd_ragged* batch, const float* weight,
               const float* bias, float* const* histories);

// Switches of the ragged convolutions, each read once per process:
//  - QWEN_SD_RAG_MIN_PANELS: tasks of a packed product from which it runs on the pool (1..128,
//    default 8; other text prints one notice and keeps 8);
//  - QWEN_SD_RAG_STATS: one "[SDRAG]" line of panel figures after each convolution on the matrix
//    engine's bf16 or int8 panel kernels; this processor has neither, so it prints none (the packed
//    single-precision products stand in for the column product, which prints no line);
//  - QWEN_SD_DIRECT_CONVT (one switch with the single-stream stage): the direct form of the
//    transposed convolution (one product per tap, scattered straight into the outputs and the new
//    tails);
//  - QWEN_SD_DIRECT_DWCONV: the in-place depthwise convolution above.
int rag_min_panels(void);
// The positions of a full panel in the calling thread's last packed causal convolution (0 before any):
// the "QWEN_SD_CONV_NC" width when that is smaller than what the threads and the cache give.
int64_t rag_last_panel_width(void);
int rag_stats_on(void);
int rag_direct_convt_on(void);
int rag_direct_dwconv_on(void);
// Forgets the switches read so far (tests only).
void rag_reset_switches(void);

}  // extern "C"
