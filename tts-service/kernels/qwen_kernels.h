// CPU compute kernels of the speech engine: parallel runtime, processor features and kernel
// gates, quantised weight formats, matrix-vector products, attention, norms and element-wise
// operations. Plain C-style interface; every kernel has a scalar version that the vector
// versions reproduce bit for bit, and the instruction set can be forced for tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

/* ---- Parallel runtime and thread settings ---- */

typedef void (*qwen_parallel_fn)(uint64_t index, uint64_t count, void* context);

typedef struct qwen_barrier {
    int32_t arrived;
    int32_t generation;
    int32_t team;
} qwen_barrier;

void qwen_set_threads(int count);
int qwen_get_threads(void);
void qwen_set_threads_soft(int count);
int qwen_get_threads_hard(void);
void qwen_init_threads(void);
int qwen_get_num_cpus(void);
void qwen_ftz_on(void);
int qwen_ftz_is_on(void);

void qwen_parallel(uint64_t count, qwen_parallel_fn task, void* context);
int qwen_parallel_active(void);
int qwen_tls_tag_get(void);
void qwen_tls_tag_set(int tag);
void qwen_barrier_init(qwen_barrier* barrier, int team);
void qwen_barrier_wait(qwen_barrier* barrier);
double qwen_parallel_now_ms(void);

int qwen_blas_own_get(void);
void qwen_blas_own(int flag);

// Pool control. The pool holds count - 1 worker threads; the caller of qwen_parallel is the last
// member of every team.
void qwen_threadpool_start(int count);
void qwen_threadpool_stop(void);
void qwen_threadpool_after_fork(void);
int qwen_pool_width(void);
int qwen_pool_nested_dispatch_ok(void);
int qwen_pool_concurrent_submit_ok(void);
int qwen_pool_priority_ok(void);
void qwen_parallel_set_low_until(double time_ms);
void qwen_pool_set_width(int width);
void qwen_pool_stats_report(void);
int qwen_pool_spin_value(void);
int qwen_pool_narrow_value(void);
void qwen_parallel_meter(int on);
void qwen_parallel_meter_read(uint64_t* chunks, double* busy_ms, uint64_t* dispatches);
const char* qwen_pool_flag_inert(const char* name);
int qwen_blas_set_threads(int count);
int qwen_blas_own_effective(void);
int qwen_blas_env_overridden(void);
int qwen_blas_threads_now(void);

// Lane and team controls of a lane-based runtime: this runtime has no lanes, so each answers that
// none is there (0, or empty texts) and changes nothing.
int qwen_parallel_team(void);
int qwen_lane_split_prepare(void);
int qwen_lane_team_start(void);
int qwen_lane_elastic(void);
void qwen_lane_team_stop(void);
void qwen_lane_thread_join(void);
void qwen_lane_unit_active(int flag);
void qwen_lane_masks(const char** lanes, const char** units);

// Worker count the pool runs now (tests and reports).
int qwen_pool_workers(void);
// Gives the calling thread a team of `workers` workers of its own: its dispatches run there, never
// on the shared pool's workers, and the shared pool's never on them. 0 puts the thread back on the
// shared pool and keeps the team, idle, for the next thread that asks. The worker count of the
// calling thread's own team (0 without one).
void qwen_parallel_own_team(int workers);
int qwen_parallel_own_team_workers(void);

/* ---- Processor features, instruction-set choice, kernel gates, reports ---- */

typedef enum qwen_isa {
    QWEN_ISA_SCALAR = 0,
    QWEN_ISA_AVX2 = 1,      // AVX2 + FMA + F16C
    QWEN_ISA_AVX512 = 2,    // AVX-512 F/BW/VL
    QWEN_ISA_AVX512_VNNI = 3
} qwen_isa;

// The best level this processor supports (scalar when even AVX2 is missing).
int qwen_isa_detected(void);
// The level kernels use now: the forced level (or "QWEN_ISA") capped by the detected one.
int qwen_isa_active(void);
// Forces a level (-1 clears the force); returns the level kernels will use.
int qwen_isa_force(int level);
const char* qwen_isa_name(int level);

int qwen_mm_use(int id, int b, int n, int k);
void qwen_mm_force(int id);
void qwen_mm_gate_reset(void);  // forgets the cached decisions (tests)
const char* qwen_mmk_name(int id);

typedef struct qwen_mm_gate_info {
    int id;
    const char* name;
    const char* off_var;
    const char* optin_var;
    const char* min_b_var;
    const char* min_rows_var;
    const char* min_cols_var;
    int flag_a;
    int flag_b;
    int fires_at_probe;
    int min_b;
    int min_b_default;
    int max_b;
    int min_rows;
    int min_rows_default;
    int min_cols;
    int min_cols_default;
    int matrix_ext;
    int apple_optin;
    const char* reason;
} qwen_mm_gate_info;

int qwen_mm_gate_describe(int id, qwen_mm_gate_info* info);
int qwen_flag_gate_status(const char* name, int* is_sdot, const char** kernel);
int qwen_int8_kp(int k, int b);
int qwen_sd_int8_usable(int a, int b);
int qwen_sd_int8_available(void);
int qwen_int8_gemv_native(void);
int qwen_q4_gemv_native(void);

void qwen_caps_report(FILE* stream);
void qwen_provenance_report(FILE* stream);
void qwen_kernel_selection_report(FILE* stream, int rows, int cols);

/* ---- Conversions ---- */

float qwen_f16_to_f32(uint16_t h);
uint16_t qwen_f32_to_f16(float f);     // round to nearest even
uint16_t qwen_f64_to_f16(double d);    // round to nearest even, straight from double
static inline float qwen_bf16_to_f32(uint16_t b) {
    union { uint32_t u; float f; } v;
    v.u = (uint32_t)b << 16;
    return v.f;
}

/* ---- Quantised weight formats ---- */

#define QWEN_QK 32

typedef struct q4_0_block {
    uint16_t d;        // fp16 scale
    uint8_t qs[16];    // element 2i low nibble, element 2i+1 high nibble
} q4_0_block;

// Q4_0 rows regrouped eight at a time for the grouped products: block b of a group holds the eight
// rows' block b, scales first, then the packed bytes in four slices of 32, slice q holding bytes
// 4q..4q+3 of row 0, then of row 1, ... row 7. Groups follow each other, blocks in order within a
// group; rows after the last whole group have no grouped copy.
typedef struct q4_0x8_block {
    uint16_t d[8];    // fp16 scales of rows 0..7
    uint8_t qs[128];  // [slice][row][4 bytes]
} q4_0x8_block;

typedef struct q6_0_block {
    uint16_t d;        // fp16 scale
    uint8_t ql[16];    // low 4 bits
    uint8_t qh[8];     // high 2 bits
} q6_0_block;

typedef struct q2_0_block {
    float d;           // f32 scale
    uint8_t qs[8];     // 2-bit codes
} q2_0_block;

void qwen_quantize_bf16_to_int8(const uint16_t* src, int rows, int cols, int8_t* codes, float* scales);
void qwen_quantize_bf16_to_q4_0(const uint16_t* src, int rows, int cols, q4_0_block* dst);
void qwen_quantize_bf16_to_q6_0(const uint16_t* src, int rows, int cols, q6_0_block* dst);
void qwen_quantize_bf16_to_q2_0(const uint16_t* src, int rows, int cols, q2_0_block* dst);
void qwen_dequant_row_q6_0(float* dst, const q6_0_block* blocks, int n);
float q6_quant_act(int8_t* codes, int32_t* block_sums, const float* x, int n);
void qwen_int8_quant_rows(int8_t* dst, float* scales, const float* src, int rows, int cols, int step, int block);
// Quantiser switches (read once from "QWEN_Q4_NAIVE" / "QWEN_NO_SIMD_QUANT"; tests may set them).
void qwen_quant_set_switches(int q4_naive, int no_simd_quant);
// Whole-vector activation quantisation: codes ties-to-even, returns the activation scale.
float qwen_quant_act_int8(int8_t* codes, const float* x, int n);

/* ---- Matrix-vector products ---- */

void qwen_matvec_int8(float* y, const int8_t* w, const float* scales, const float* x, int rows, int cols);
void qwen_matvec_q4_0(float* y, const q4_0_block* w, const float* x, int rows, int cols);
void qwen_matvec_q6_0(float* y, const q6_0_block* w, const float* x, int rows, int cols);
void qwen_matvec_q2_0(float* y, const q2_0_block* w, const float* x, int rows, int cols);
void qwen_matvec_int8_qkv(float* q, float* k, float* v, const int8_t* wq, const float* sq, const int8_t* wk,
                          const float* sk, const int8_t* wv, const float* sv, const float* x, int cols,
                          int q_rows, int kv_rows);
void qwen_matvec_q4_0_qkv(float* q, float* k, float* v, const q4_0_block* wq, const q4_0_block* wk,
                          const q4_0_block* wv, const float* x, int cols, int q_rows, int kv_rows);
void qwen_matvec_q6_0_qkv(float* q, float* k, float* v, const q6_0_block* wq, const q6_0_block* wk,
                          const q6_0_block* wv, const float* x, int cols, int q_rows, int kv_rows);
int qwen_argmax_matvec_int8(const float* x, const int8_t* w, const float* scales, int cols, int rows);
int qwen_argmax_matvec_q4_0(const float* x, const q4_0_block* w, int cols, int rows);
// Number of tasks the last matrix-vector product on this thread dispatched (0 when it ran on the
// calling thread).
int qwen_matvec_last_tasks(void);
// Grouped Q4_0: the rows of a plain Q4_0 matrix regrouped (rows / 8 groups of cols / 32 blocks,
// qwen_q4_0x8_blocks of them). The products take the grouped copy and the plain one (for the rows
// after the last whole group) and give the same bits as the plain products; without a grouped copy,
// or where the plain product would not take the integer path, they are the plain products.
void qwen_pack_q4_0x8(const q4_0_block* src, int rows, int cols, q4_0x8_block* dst);
size_t qwen_q4_0x8_blocks(int rows, int cols);
// A new grouped copy of `src` (64-byte aligned, released with free), or null when there is no whole
// group, the columns are not whole blocks, memory is short or "QWEN_PLAIN_Q4" begins with "1"
// (the plain rows alone, to compare).
q4_0x8_block* qwen_q4_0x8_copy(const q4_0_block* src, int rows, int cols);
void qwen_matvec_q4_0x8(float* y, const q4_0x8_block* w8, const q4_0_block* w, const float* x, int rows,
                        int cols);
void qwen_matvec_q4_0x8_qkv(float* q, float* k, float* v, const q4_0x8_block* wq8, const q4_0x8_block* wk8,
                            const q4_0x8_block* wv8, const q4_0_block* wq, const q4_0_block* wk,
                            const q4_0_block* wv, const float* x, int cols, int q_rows, int kv_rows);
int qwen_argmax_matvec_q4_0x8(const float* x, const q4_0x8_block* w8, const q4_0_block* w, int cols,
                              int rows);

// One matrix in every form a layer may hold it; a product reads the first present of Q6_0, Q4_0
// (its grouped copy where usable), int8 with its row scales, bf16, as the single products do.
typedef struct qwen_weights {
    const uint16_t* bf16;
    const int8_t* i8;
    const float* i8_scale;
    const q4_0_block* q4;
    const q6_0_block* q6;
    const q4_0x8_block* q4x8;
} qwen_weights;

typedef void (*qwen_rows_fn)(int first, int end, void* user);
typedef void (*qwen_index_fn)(int index, void* user);

// y = W x, then `done(first, end)` on the thread that wrote rows first..end-1, once for every
// share of the rows (shares start at multiples of `align` rows): work on a share's results runs
// in the same dispatch as the product. The rows are the single products' bits.
void qwen_matvec_rows_then(float* y, const qwen_weights* w, const float* x, int rows, int cols, int align,
                           qwen_rows_fn done, void* user);
// The q, k and v rows of one position in one dispatch, split by key/value head: as soon as the
// rows of group g (its heads / kv_heads query heads' rows, key head g, value head g) are written,
// `group_done(g)` runs on the thread that wrote the last of them, while the other threads go on
// with the rows of later groups. The rows are the single products' bits. Returns -1 without
// computing anything where the three matrices are not in one quantised form or the shape does not
// split by head (the caller then takes the separate products).
int qwen_matvec_qkv_groups(float* q, float* k, float* v, const qwen_weights* wq, const qwen_weights* wk,
                           const qwen_weights* wv, const float* x, int cols, int heads, int kv_heads, int head_dim,
                           qwen_index_fn group_done, void* user);
typedef void (*qwen_share_fn)(int group, int share, int shares, void* user);
// As qwen_matvec_qkv_groups; besides, before share `share` of group g's `shares` computes its rows,
// `share_start(g, share, shares)` runs on its thread (null: nothing), so that what the group's
// follow-up will read can be fetched by several threads while the rows stream.
int qwen_matvec_qkv_groups_fetching(float* q, float* k, float* v, const qwen_weights* wq, const qwen_weights* wk,
                                    const qwen_weights* wv, const float* x, int cols, int heads, int kv_heads,
                                    int head_dim, qwen_index_fn group_done, qwen_share_fn share_start, void* user);

// Path switches (read once from "QWEN_NO_SDOT" / "QWEN_Q6_SCALAR"; tests may set them directly).
void qwen_matvec_set_switches(int no_sdot, int q6_scalar);
int qwen_avx2_q4_gemv_compiled(void);
int qwen_avx2_q4_gemv_supported(void);
int qwen_avx2_q4_gemv_enabled(void);

/* ---- BF16 matrix kernels ---- */

typedef void (*qwen_matvec_bf16_hook_fn)(float* y, const uint16_t* W, const float* x, int rows, int cols);
typedef void (*qwen_matmat_bf16_hook_fn)(float* yT, const uint16_t* W, const float* xT, int rows, int cols, int n);
extern qwen_matvec_bf16_hook_fn g_qwen_matvec_bf16_hook;
extern qwen_matmat_bf16_hook_fn g_qwen_matmat_bf16_hook;

void qwen_matvec_bf16(float* y, const uint16_t* W, const float* x, int rows, int cols);
void qwen_matvec_bf16_qkv(float* q, float* k, float* v, const uint16_t* wq, const uint16_t* wk, const uint16_t* wv,
                          const float* x, int cols, int q_rows, int kv_rows);
// yT[r*n + j] = sum_k W[r][k] * xT[k*n + j], n in 1..64 (larger n is cut to 64).
void qwen_matmat_bf16(float* yT, const uint16_t* W, const float* xT, int rows, int cols, int n);

// Products of a block of positions with packed f32 weight rows (the prefill's prompt-sized
// products). A packed matrix holds strips of QWEN_GEMM_STRIP rows, column-major inside a strip,
// rows past the last zero. qwen_gemm_packed sets y[i * ldy + j] (i < m, j < rows) to the sum over
// columns c, in order, of x[i * ldx + c] * w[j][c] as one chain of fused multiply-adds from zero:
// the same bits on every instruction set.
#define QWEN_GEMM_STRIP 32
size_t qwen_gemm_packed_floats(int rows, int cols);
void qwen_gemm_pack(float* packed, const float* w, int ldw, int rows, int cols);
void qwen_gemm_pack_bf16(float* packed, const uint16_t* w, int ldw, int rows, int cols);
void qwen_gemm_packed(float* y, int ldy, const float* x, int ldx, const float* packed, int m, int rows, int cols);
// Convolutions on shifted input rows (no column matrix). A panel holds a matrix W (rows x cols,
// W(r, k) = w[r * row_stride + k * col_stride]) in tiles of QWEN_DCONV_ROWS rows, column-
// interleaved, rows past the last zero. qwen_dconv sets y[r * ldy + p] (rows of tiles tile0..tile1-1,
// r < rows, positions p0 <= p < p1) to the sum over input channels c and taps t, in that order, of
// W(r, c * kernel + t) * x[c * ldx + p + t * dilation] as one chain of fused multiply-adds from
// zero, plus bias[r] when bias is not null: the same bits on every instruction set.
#define QWEN_DCONV_ROWS 12
size_t qwen_dconv_panel_floats(int rows, int cols);
void qwen_dconv_pack(float* panel, const float* w, size_t row_stride, size_t col_stride, int rows, int cols);
void qwen_dconv(float* y, size_t ldy, const float* x, size_t ldx, const float* panel, int rows, int in_ch, int kernel,
                int dilation, int tile0, int tile1, int p0, int p1, const float* bias);
int qwen_argmax_matvec_bf16(const float* x, const uint16_t* W, int cols, int rows);
void qwen_bf16_pack_rows(uint16_t* dst, const float* src, int src_stride, int cols, int count);
void qwen_linear(float* y, const float* x, const float* W, const float* bias, int tokens, int in_dim, int out_dim);
void qwen_linear_nobias_bf16(float* y, const float* x, const uint16_t* W, int tokens, int in_dim, int out_dim);
// Paths this build does not have; each answers that it is not available.
int qwen_matmat_bf16_rows_usable(int a, int b, int c);
int qwen_matmat_bf16_rows(void);
void qwen_matmat_bf16_packed(float* yT, const uint16_t* W, const void* packed, int rows, int cols, int n);
int qwen_matmat_bf16_wide_available(int a, int b);
int qwen_matmat_bf16_wide(void);
int qwen_matmat_bf16_qkv(float* q, float* k, float* v, const uint16_t* wq, const uint16_t* wk, const uint16_t* wv,
                         const float* xT, int cols, int q_rows, int kv_rows, int n);
void qwen_amx_weight_cache_reset(void);

/* ---- Quantised matrix-matrix kernels (column-interleaved xT / yT as above) ---- */

// Float path by default; the integer path (per-position activation codes, signed int8 dot) when
// gate id 9 allows it ("QWEN_INT8_SDOT_MM").
void qwen_matmat_int8(float* yT, const int8_t* W, const float* scales, const float* xT, int rows, int cols, int n);
// One Q4_0 matrix-vector product per position when cols is a multiple of 32; else a float path.
void qwen_matmat_q4_0(float* yT, const q4_0_block* W, const float* xT, int rows, int cols, int n);
int qwen_matmat_int8_amx_b32(float* yT, const int8_t* W, const float* scales, const float* xT, int rows, int cols);
int qwen_matmat_int8_qkv(float* q, float* k, float* v, const int8_t* wq, const int8_t* wk, const int8_t* wv,
                         const float* sq, const float* sk, const float* sv, const float* xT, int cols, int q_rows,
                         int kv_rows, int n);
int qwen_avx2_int8_gemv_compiled(void);
int qwen_avx2_int8_gemv_supported(void);
int qwen_avx2_int8_gemv_enabled(void);
int qwen_vnni_prepack_weight(void);
void qwen_vnni_prepack_stats(uint64_t* count, uint64_t* bytes);
void qwen_vnni_row_sums_reset(void);
void qwen_vnni_weight_cache_reset(void);

/* ---- Attention ---- */

void qwen_causal_attention_heads(float* out, const float* q, const float* k, const float* v, int seq_q, int seq_k,
                                 int heads, int kv_heads, float scale, int head_dim, int q_offset, int first_head,
                                 int end_head);
void qwen_causal_attention(float* out, const float* q, const float* k, const float* v, int seq_q, int seq_k,
                           int heads, int kv_heads, float scale, int head_dim, int q_offset);
void qwen_causal_attention_prefill(float* out, const float* q, const float* k, const float* v, int seq_q,
                                   int seq_k, int heads, int kv_heads, float scale, int head_dim, int q_offset);
void qwen_causal_attention_bf16kv_heads(float* out, const float* q, const uint16_t* k, const uint16_t* v,
                                        int seq_q, int seq_k, int heads, int kv_heads, float scale, int head_dim,
                                        int q_offset, int first_head, int end_head);
void qwen_causal_attention_bf16kv(float* out, const float* q, const uint16_t* k, const uint16_t* v, int seq_q,
                                  int seq_k, int heads, int kv_heads, float scale, int head_dim, int q_offset);
void qwen_causal_attention_bf16kv_prefill(float* out, const float* q, const uint16_t* k, const uint16_t* v,
                                          int seq_q, int seq_k, int heads, int kv_heads, float scale, int head_dim,
                                          int q_offset);
void qwen_causal_attention_windowed(float* out, const float* q, const float* k, const float* v, int seq_q,
                                    int seq_k, int heads, int kv_heads, float scale, int head_dim, int q_offset,
                                    int window);
// The newest position (seq_k - 1) of one query row for the query heads of key/value group `group`
// (heads / kv_heads of them) over a bf16 cache: the bits qwen_causal_attention_bf16kv gives them.
void qwen_causal_attention_bf16kv_group_last(float* out, const float* q, const uint16_t* k, const uint16_t* v,
                                             int seq_k, int heads, int kv_heads, float scale, int head_dim,
                                             int group);
// Starts fetching the key and value rows of positions from..from+count-1 of key/value group
// `group` of a position-major bf16 cache (kv_heads x head_dim values a position) into this core's
// cache; nothing is read or written.
void qwen_attention_fetch_group_rows(const uint16_t* k, const uint16_t* v, int from, int count, int kv_heads,
                                     int group, int head_dim);
// Number of tasks the last prefill attention on this thread dispatched (0 when it ran inline).
int qwen_attention_last_tasks(void);

/* ---- Norms, activations, element-wise ---- */

void qwen_rms_norm(float* out, const float* x, const float* weight, int rows, int n, float eps);
void qwen_rms_norm_residual(float* out, float* h, const float* delta, const float* weight, int n, float eps);
void qwen_rms_norm_per_head(float* x, const float* weight, int rows, int heads, int head_dim, float eps);
void qwen_swiglu_inplace(float* pairs, float* scratch, int count);
void qwen_swiglu_prefill(float* pairs, float* scratch, int count);
void qwen_swiglu_task(uint64_t index, uint64_t count, void* record);
// out[i] = silu(pairs[2i]) * pairs[2i + 1] for i in first..end-1, the bits qwen_swiglu_inplace leaves.
void qwen_swiglu_pairs(const float* pairs, float* out, int first, int end);
// The gate/up pairs and SwiGLU output of a fused gate/up product.
typedef struct qwen_swiglu_out {
    const float* pairs;
    float* out;
} qwen_swiglu_out;
// A qwen_rows_fn for qwen_matvec_rows_then over interleaved gate/up rows (align 2), `user` a
// qwen_swiglu_out: the SwiGLU of the pairs of rows first..end-1.
void qwen_swiglu_share(int first, int end, void* user);
void qwen_bf16_to_f32_vec(float* dst, const uint16_t* src, int n);
void qwen_bf16_accum_f32(float* dst, const uint16_t* src, int n);
void qwen_silu(float* x, int n);
// Rotary positions of one row, half-split layout: for each of `heads` heads and i < head_dim / 2,
// (x_i, x_{i+half}) <- (fma(c_i, x_i, -(s_i * x_{i+half})), fma(s_i, x_i, c_i * x_{i+half})) with
// c, s the position's rows of the cosine and sine tables; the same bits on every instruction set.
void qwen_rope_neox(float* x, int heads, int head_dim, const float* cos_row, const float* sin_row);
void qwen_add_inplace(float* dst, const float* src, int n);
void qwen_mul_inplace(float* dst, const float* src, int n);
void qwen_vec_scale_inplace(float* x, int n, float s);
void qwen_round_bf16(float* x, int n);
void qwen_compute_rope_interleaved(float* cos_out, float* sin_out, const int* positions, int count, int dim,
                                   float base);
void qwen_apply_rope_interleaved(float* x, const float* cos_table, const float* sin_table, int count, int heads,
                                 int head_dim);

/* ---- Kernel family texts and back ends this x86 build does not contain (speech-kernels) ---- */

// Largest batch width in 1..64 for which the int8 loop over the batch (gate id 9) may run at
// 4096x4096; 0 when none.
int qwen_matmat_int8_max_b(void);
const char* qwen_matmat_family_int8(void);
const char* qwen_matmat_family_q4(void);
const char* qwen_matmat_family_bf16(void);
const char* qwen_region_i8_backend(void);
// Each answers that the path is not available (0, zero counts, or a "not compiled" text).
int qwen_amx_bf16_available(void);
int qwen_amx_int8_available(void);
int qwen_avx512_bf16_matmat_available(void);
int qwen_arm_bfdot_on(void);
int qwen_arm_bf16_matmat_available(void);
int qwen_amx_prepack_weight(void);
int qwen_amx_int8_pack_worth(void);
void qwen_amx_prepack_stats(uint64_t* count, uint64_t* bytes);
int qwen_amx_prepack_requested(void);   // "QWEN_AMX_PREPACK" begins with "1" (the request has no effect)
int qwen_vnni_prepack_requested(void);  // "QWEN_VNNI_PREPACK" begins with "1" or is all/cp/talker (no effect)
void qwen_check_runtime_isa(void);
int qwen_kleidi_supported(void);
int qwen_kleidi_enabled(void);
void qwen_kleidi_stats(uint64_t* count, uint64_t* bytes);
const char* qwen_kleidi_flag_inert(const char* name);
// The rest of the absent KleidiAI back end: nothing is registered, usable or handled (0), the chunk
// knob reads -1, the runners do nothing and the statistics are zero.
int qwen_kleidi_register_q4(const void* key, const void* blocks, int rows, int cols);
int qwen_kleidi_matmul_q4(float* y, const void* key, const float* x, int rows, int cols, int b);
int qwen_kleidi_selfcheck(void);
int qwen_kleidi_i8_enabled(void);
int qwen_kleidi_register_i8(const void* key, const int8_t* codes, const float* scales, int rows, int cols);
int qwen_kleidi_prefill_enabled(void);
int qwen_kleidi_lhs_sym(void);
int qwen_kleidi_qkv_fused_on(void);
int qwen_kleidi_matmul_i8(float* y, const void* key, const float* x, int rows, int cols, int b);
int qwen_kleidi_i8_qkv_region_usable(int m, int n, int k);
int qwen_kleidi_matmul_i8_native(float* y, const void* key, const float* x, int rows, int cols, int b);
int qwen_kleidi_matmul_i8_qkv_native(float* q, float* k, float* v, const void* keys[3], const float* x, int cols,
                                     int b);
int qwen_kleidi_matmul_i8_qkv(float* q, float* k, float* v, const void* keys[3], const float* x, int cols, int b);
int qwen_kleidi_register_bf16(const void* key, int rows, int cols);
int qwen_kleidi_matmul_bf16(float* y, const void* key, const float* x, int rows, int cols, int b);
int qwen_kleidi_matmul_bf16_native(float* y, const void* key, const float* x, int rows, int cols, int b);
int qwen_kleidi_nchunk_value(void);
// One member's share of a layer's Q, K and V projections (Dq, Dkv and Dkv rows of K) of the same
// prepared activations into three row-layout products (row m at m * Dq and m * Dkv floats).
void qwen_kleidi_i8_qkv_region_run(const int8_t* wq, const int8_t* wk, const int8_t* wv, float* q, float* k, float* v,
                                   const void* prepared, int Dq, int Dkv, int K, int n, int member, int S);
void qwen_kleidi_stats_by_kind(uint64_t* count_i8, uint64_t* bytes_i8, uint64_t* count_bf16, uint64_t* bytes_bf16,
                               uint64_t* count_q4, uint64_t* bytes_q4);

}  // extern "C"
