// Numeric kernels of the speech decoder: the single-precision matrix product (OpenBLAS, serial,
// with an optional shape census), the snake activation, the int8 causal convolutions (block-
// quantised and the per-column v2 form with left context and residual), their weight packers, and
// the stacked transposed convolution's overlap-add. Activations are f32, channel-major (C rows of T
// samples). Every vector path has a scalar twin with identical results; the instruction set follows
// qwen_isa_active() (AVX2+FMA baseline, AVX-512 / VNNI when present, scalar when forced).
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

/* ---- Matrix product ---- */

// CBLAS conventions: order 101 row-major (102 column-major), 111 no transpose, 112 transpose.
// C = alpha * op(A) * op(B) + beta * C. "QWEN_SD_SGEMM_CENSUS" = "1" records calls and time per
// shape and prints "[SD_SGEMM_CENSUS]" tables every 100 calls and at exit.
void qwen_sd_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a, int lda,
                   const float* b, int ldb, float beta, float* c, int ldc);
// A product for weights held packed elsewhere: given C = A * B (row-major, no transposes, alpha 1,
// beta 0, A's rows k floats apart) it computes C and answers 0 when it holds A packed with these
// dimensions, else it answers nonzero and writes nothing. qwen_sd_sgemm asks it first, so a packed
// weight's products run on its packing whoever calls them; the matrix library computes the rest.
typedef int (*qwen_sd_packed_fn)(const float* a, int m, int n, int k, const float* b, int ldb, float* c, int ldc);
void qwen_sd_sgemm_set_packed(qwen_sd_packed_fn fn);
// Forgets the latched "QWEN_SD_CONV_NC" and "QWEN_SD_PHASE" (tests only).
void qwen_sd_conv_reset_latches(void);
// Prints the census table now (nothing when no shape was recorded).
void qwen_sd_sgemm_census_dump(void);

/* ---- Snake activation ---- */

// x[c][t] += sin^2(e^alpha[c] * x[c][t]) * e^(-beta[c]), in place, C x T channel-major. Runs the
// channels as a decoder team when C * T >= 65,536 and more than one engine thread is set.
void qwen_snake_activation(float* x, int channels, int length, const float* alpha, const float* beta);
// y = snake(x) with the bits of the in-place form (y may be x; otherwise the two must not overlap).
void qwen_snake_activation_to(float* y, const float* x, int channels, int length, const float* alpha,
                              const float* beta);
// The same on rows `ldx` / `ldy` floats apart, `length` samples each, on the calling thread only
// (for work already split over the threads): the bits of qwen_snake_activation_to.
void qwen_snake_rows(float* y, size_t ldy, const float* x, size_t ldx, int channels, int length, const float* alpha,
                     const float* beta);
// Exponentials evaluated by the snake (counted only while "QWEN_SD_PHASE" is on).
extern uint64_t qwen_snake_expf_calls;
// The snake's sines, counted like its exponentials: whole vectors by the polynomial, whole vectors
// that held an argument past the polynomial's range (then element by element in double precision
// where needed), and elements outside whole vectors (every element on the scalar path).
extern uint64_t qwen_snake_vec_poly;
extern uint64_t qwen_snake_vec_libm;
extern uint64_t qwen_snake_scalar_tail;
// sin(x) for every element, the decoder's own vector routine (float accuracy, |x| up to 1e5).
void qwen_sd_sinf_vec(float* dst, const float* src, int n);

/* ---- int8 causal convolutions ----
 * out[o][t] = bias[o] + sum_c sum_k w[o][c][k] * x[c][t - (K-1-k)*d] (+ residual[o][t]);
 * samples before time 0 come from the left context when given, else are 0. */

// Block-quantised: weight rows of Kp codes (in*K flattened c*K + k, blocks of blk), per-block
// scales (out x Kp/blk) and block code sums (passed through, unused). bias may be null.
void qwen_conv1d_int8(float* out, const float* in, const int8_t* w_codes, const float* w_scales,
                      const int32_t* w_sums, const float* bias, int in_ch, int out_ch, int length, int kernel,
                      int dilation, int kp, int blk);

// Entries of a matrix-engine design that share the block convolution (their own weight array,
// d_weights, is for an engine this platform lacks and is not read): the plain form; with a residual
// added; only output columns [start, start + count) of out (out_ch x length; other columns are left
// as they were; 1, or 0 for unusable arguments with nothing written); and with the input in two parts, a history of (K - 1) * d columns
// before the current `length` columns (1 or 0).
void qwen_conv1d_int8_design_d(float* out, const float* in, const int8_t* w_codes, const float* w_scales,
                               const int32_t* w_sums, const float* bias, const void* d_weights, int in_ch, int out_ch,
                               int length, int kernel, int dilation, int kp, int blk);
void qwen_conv1d_int8_design_d_residual(float* out, const float* in, const float* residual, const int8_t* w_codes,
                                        const float* w_scales, const int32_t* w_sums, const float* bias,
                                        const void* d_weights, int in_ch, int out_ch, int length, int kernel,
                                        int dilation, int kp, int blk);
int qwen_conv1d_int8_design_d_range(float* out, const float* in, const int8_t* w_codes, const float* w_scales,
                                    const int32_t* w_sums, const float* bias, const void* d_weights, int in_ch,
                                    int out_ch, int length, int kernel, int dilation, int kp, int blk, int start,
                                    int count);
int qwen_conv1d_int8_design_d_range_split(float* out, const float* history, const float* current,
                                          const int8_t* w_codes, const float* w_scales, const int32_t* w_sums,
                                          const float* bias, const void* d_weights, int in_ch, int out_ch, int length,
                                          int kernel, int dilation, int kp, int blk);

// v2: per (o, k) rows of cp codes (cp = in rounded up to 64), scale and code sum at o*K + k.
// ctx: in_ch rows of ctx_len samples (sample ctx_len - 1 precedes time 0), or null.
void qwen_conv1d_int8_v2_ctx(float* out, const float* in, const float* ctx, int ctx_len, const float* residual,
                             const int8_t* w_codes, const float* w_scales, const int32_t* w_sums, const float* bias,
                             int in_ch, int out_ch, int length, int kernel, int dilation, int cp);
void qwen_conv1d_int8_v2(float* out, const float* in, const int8_t* w_codes, const float* w_scales,
                         const int32_t* w_sums, const float* bias, int in_ch, int out_ch, int length, int kernel,
                         int dilation, int cp);
// Several streams (2 or 3) through the same v2 weights, each with its own output, input, left
// context and residual; rows of `in` are in_stride floats apart, rows of `out` and `residual`
// out_stride (both at least the length). cp must be a multiple of 64 and at least in_ch. 0, or -1
// for bad arguments (nothing written). Each stream's result equals its single-stream call.
typedef struct qwen_v2_stream {
    float* out;
    const float* in;
    const float* ctx;
    int ctx_len;
    const float* residual;
    int in_stride;
    int out_stride;
} qwen_v2_stream;
int qwen_conv1d_int8_v2_multi_ctx_strided(const qwen_v2_stream* streams, int count, const int8_t* w_codes,
                                          const float* w_scales, const int32_t* w_sums, const float* bias, int in_ch,
                                          int out_ch, int length, int kernel, int dilation, int cp);
// The same with compact rows (strides = length); ctxs and residuals may be null.
int qwen_conv1d_int8_v2_multi_ctx(float* const* outs, const float* const* ins, const float* const* ctxs, int ctx_len,
                                  const float* const* residuals, int count, const int8_t* w_codes,
                                  const float* w_scales, const int32_t* w_sums, const float* bias, int in_ch,
                                  int out_ch, int length, int kernel, int dilation, int cp);
int qwen_conv1d_int8_v2_available(void);
int qwen_conv1d_int8_v2_multi_available(void);
int qwen_conv1d_int8_v2_cp(int channels);
// Output columns per work unit for a given length (team size and "QWEN_SD_CONV_NC" applied).
int qwen_conv1d_int8_v2_chunk_width(int length);
int qwen_conv1d_int8_chunk_width(int length);
// Packs f32 weights [out][in][K] into the v2 layout: codes (out*K rows of cp bytes, row o*K + k),
// scales and code sums (out*K each).
void qwen_conv1d_int8_v2_pack(int8_t* codes, float* scales, int32_t* sums, const float* w, int in_ch, int out_ch,
                              int kernel, int cp);

/* ---- Stacked transposed convolution (kernel 2*s, stride s) ---- */

// src: taps blocks of in x out ((t*in + i)*out + j) -> dst: taps blocks of out x in ((t*out + j)*in + i).
void qwen_convt_pack_stack(float* dst, const float* src, int in_ch, int out_ch, int taps);
// P: the stacked product, rows (tap, channel) of T values. out: C rows of T*s samples,
// out[j][i*s + n] = P[n][j][i] + bias[j] + (i > 0 ? P[s+n][j][i-1] : carry[j][n]); carry (C x s,
// may be null = zeros) then receives P[s+n][j][T-1]. bias may be null.
void qwen_convt_stack_epilogue(float* out, const float* stacked, float* carry, const float* bias, int channels,
                               int length, int stride);

/* ---- Hooks of paths this platform does not have (all answer 0). The AMX and bf16 capability
 * queries belong with the processor features (qwen_kernels.h). ---- */

int qwen_kleidi_bf16_enabled(void);
int qwen_kleidi_bf16_region_usable(int m, int n, int k);
int qwen_kleidi_bf16_region_prep(const float* w, int rows, int cols);
int qwen_kleidi_bf16_region_run(float* y, const float* x, const float* w, int m, int n, int k);
int qwen_kleidi_i8_region_usable(int m, int n, int k);
// Prepares n activation rows of K floats (row m at m * rowBytes bytes) for the region runner below;
// null when it cannot (always, on this platform).
void* qwen_kleidi_i8_region_prep(const float* activations, int rowBytes, int K, int n);
// One member's share of an N x K int8 projection of the prepared activations: product row m at
// m * rowBytes bytes. Every member of the region calls it with its index and the team size S.
void qwen_kleidi_i8_region_run(const int8_t* weight, float* product, int rowBytes, const void* prepared, int N, int K,
                               int n, int member, int S);
int qwen_kleidi_register_i8_fam(const float* key, const int8_t* codes, const float* scales, int rows, int cols);
int qwen_kleidi_register_bf16_fam(const float* key, int rows, int cols);
void qwen_kleidi_unregister_bf16(const float* key);
void qwen_conv1d_bf16_amx(float* out, const float* in, const float* bias);
int qwen_sd_amx_int8_panel(void);
int qwen_sd_amx_bf16_panel(void);

}  // extern "C"
