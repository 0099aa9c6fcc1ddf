// Repacked Q8_0 matrix-vector kernels. A matrix whose weights exist as Q8_0 blocks (GGUF layout:
// per 32 weights a half-precision scale and 32 signed bytes) is registered under the address of
// its bf16 weight matrix; qwen_matvec_bf16 then offers every single-vector product to
// qwen_q8r_matmul first, which serves it from a copy whose rows are interleaved four at a time,
// with the signed int8 dot product of the active instruction set (AVX2 sign trick, AVX-512BW,
// AVX-512 VNNI, or the scalar reference), and answers whether it did.
//
// Packed layout: per group of four rows and per block of 32 columns, 136 bytes: the four scales
// (rows 4g..4g+3), then for k = 0..3 the values 8k..8k+7 of each of the four rows.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

typedef struct q8_0_block {
    uint16_t d;     // half-precision scale
    int8_t qs[32];  // weight = d * q
} q8_0_block;

#define QWEN_Q8R_BLOCK_BYTES 136

// 1 when this processor runs the integer dot product the kernels use (AVX2 or better).
int qwen_q8r_supported(void);
// Supported and "QWEN_NO_Q8REPACK" does not begin with "1"; decided once.
int qwen_q8r_enabled(void);
// (N/4) x (K/32) x 136 for N > 0 a multiple of 4 and K > 0 a multiple of 32, else 0.
uint64_t qwen_q8r_packed_bytes(int n, int k);
int qwen_q8r_repack(void* packed, const void* q8_0, int n, int k);
int qwen_q8r_derepack(void* q8_0, const void* packed, int n, int k);
// Registers the Q8_0 matrix `data` (N rows of K) under `key`; 1 registered, 0 declined. A key
// already registered is replaced (its earlier copy is freed). Registration must be finished before
// products run.
int qwen_q8r_register(const void* key, const void* data, int n, int k);
// Retires the matrix registered under `key` and frees its copy: whoever frees a registered matrix
// retires it first, so that a later matrix at the same address is never served the old weights.
// No product under this key may be running. 1 when something was registered, else 0.
int qwen_q8r_unregister(const void* key);
// Matrices registered and not retired, and the bytes of their copies.
void qwen_q8r_stats(int32_t* count, uint64_t* bytes);
// y (N floats) = W x for the matrix registered under `key`; 1 served, 0 declined (B must be 1).
int qwen_q8r_matmul(float* y, const void* key, const float* x, int n, int k, int b);
// Activation quantisers: K floats into K/32 blocks; every form gives identical bytes.
void q8r_quant_act(q8_0_block* dst, const float* x, int k);
void q8r_quant_act_scalar(q8_0_block* dst, const float* x, int k);
void q8r_quant_act_avx2(q8_0_block* dst, const float* x, int k);
// Self-test over a Q8_0 tensor of a GGUF file (default "blk.0.attn_q.weight"); writes its report
// to `stream` (standard error when null) and answers 0 on PASS, -1 on FAIL.
int qwen_q8r_selftest(FILE* stream, const char* gguf_path, const char* tensor_name);

// Times the repacked GEMV against the int8 matrix-vector kernel at the Talker / Code Predictor
// layer shapes on the engine's threads and prints a table; 0, or -1 when the path is unavailable.
int qwen_q8r_bench(FILE* stream, int iterations);

// Number of tasks the last served product on this thread ran (1 when inline; tests).
int qwen_q8r_last_tasks(void);
// Forgets the cached switches so the environment is read again (tests).
void qwen_q8r_reset_switches(void);

}  // extern "C"
