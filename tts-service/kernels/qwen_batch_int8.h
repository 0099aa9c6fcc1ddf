// Integer matrix-matrix products of int8 weights for batched steps (2 to 16 positions).
//
// Each position's activations are quantised exactly as the int8 matrix-vector product quantises
// its vector, and every output is the same exact int32 dot scaled once, so a batched product
// equals the per-position matrix-vector products bit for bit on every instruction set.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Y[r * n + p] = (scale_p * scales[r]) * (float)(sum_k W[r][k] * code_p[k]), with code_p and
// scale_p from qwen_quant_act_int8 over column p of X (X[k * n + p]). Chooses the VNNI kernel
// (gate id 6, off with QWEN_NO_VNNI), else the AVX2 sign-trick kernel (gate id 7, off with
// QWEN_NO_AVX2MM; the scalar oracle runs under that id when the instruction set is scalar).
// Returns 1 when it wrote Y, 0 when declined: n outside 2..16, cols outside 1..8192, rows < 1,
// QWEN_NO_SDOT set, the gate closed, or scratch unavailable.
int qwen_matmat_int8_dot(float* yT, const int8_t* W, const float* scales, const float* xT, int rows, int cols,
                         int n);

// The query, key and value products of one input in one pass over the threads: each output as
// qwen_matmat_int8_dot would write it (q: q_rows x n, k and v: kv_rows x n), with the codes made
// once. Gated on the three matrices' rows together; 1 when written, 0 when declined.
int qwen_matmat_int8_dot_qkv(float* q, float* k, float* v, const int8_t* wq, const int8_t* wk, const int8_t* wv,
                             const float* sq, const float* sk, const float* sv, const float* xT, int cols,
                             int q_rows, int kv_rows, int n);

// The same products over rows: position p's activations are the contiguous row
// x + slots[p] * x_stride (slots null: p), and its outputs go to y + slots[p] * y_stride, rows
// 0..rows-1. The activations are quantised inside the product's tasks, over the threads. The
// values equal qwen_matmat_int8_dot's bit for bit; 1 when written, 0 when declined as it declines
// (or a stride is shorter than its row).
int qwen_matmat_int8_dot_rows(float* y, int y_stride, const int8_t* W, const float* scales, const float* x,
                              int x_stride, const int32_t* slots, int rows, int cols, int n);
// Query, key and value over rows, as qwen_matmat_int8_dot_rows: q rows of q_rows, k and v rows of
// kv_rows per slot.
int qwen_matmat_int8_dot_qkv_rows(float* q, float* k, float* v, const int8_t* wq, const int8_t* wk, const int8_t* wv,
                                  const float* sq, const float* sk, const float* sv, const float* x, int x_stride,
                                  const int32_t* slots, int cols, int q_rows, int kv_rows, int n);

// The scalar oracle of the same product; always computes (n 1..64, cols 1..8192). Returns 0 when
// the arguments are outside those bounds or scratch is unavailable.
int qwen_matmat_int8_dot_ref(float* yT, const int8_t* W, const float* scales, const float* xT, int rows, int cols,
                             int n);

// The kernel id qwen_matmat_int8_dot would take now for (n, rows, cols): 6, 7 or 0 (declined).
int qwen_matmat_int8_dot_kernel(int n, int rows, int cols);

#ifdef __cplusplus
}
#endif
