// Convolution primitives of the speech decoder and its scratch memory: the stateless causal
// convolution (im2col + one matrix product per chunk), the transposed convolution (one product per
// tap + scatter), the per-stream scratch arena every decoder temporary comes from, the process-wide
// int8 weight cache, and the phase timers. Tensors are f32, channel-major (C rows of T samples).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "tts-service/kernels/qwen_kernels.h"

#define QWEN_SD_SCRATCH_BLOCKS 16
#define QWEN_SD_SCRATCH_BLOCK_BYTES ((size_t)33554432)
#define QWEN_SD_WQ_MAX 128

// Bump arena of one decoder stream (the stream owns it; create zeroed, reset per call, release).
typedef struct qwen_sd_scratch {
    void* block[QWEN_SD_SCRATCH_BLOCKS];
    size_t cap[QWEN_SD_SCRATCH_BLOCKS];
    size_t fill[QWEN_SD_SCRATCH_BLOCKS];
    size_t call_bytes;   // bytes requested during the current decode call
    size_t peak_bytes;   // peak of call_bytes over past calls (kept by the decoder)
    int32_t n_blocks;
    int32_t call_word;   // cleared by the decoder at each call
    int64_t grows;       // blocks added
    int64_t overflows;   // requests served outside the arena
} qwen_sd_scratch;

// The arena in force on the calling thread (null: plain allocations). The decoder sets it for the
// length of one decode call.
extern thread_local qwen_sd_scratch* g_sd_arena;

// Fill levels back to 0 and call_bytes folded into peak_bytes; blocks are kept.
void qwen_sd_scratch_reset(qwen_sd_scratch* arena);
// Releases every block and zeroes the record.
void qwen_sd_scratch_release(qwen_sd_scratch* arena);

// 64-byte-aligned memory from the thread's arena (or a plain allocation), null when none.
void* sd_tmp_alloc(size_t bytes);
// Releases memory from sd_tmp_alloc unless it lies inside the thread's arena; null is ignored.
void sd_tmp_free(void* memory);
// 64-byte-aligned memory for temporaries outside any arena, released with sd_kept_free only: the
// calling thread keeps released blocks of a megabyte or more (up to 16 blocks, 2 GiB) and hands them
// out again, so repeated calls touch no fresh pages. Null when none.
void* sd_kept_alloc(size_t bytes);
void sd_kept_free(void* memory);
// Bytes the calling thread keeps for later calls; releasing frees them.
size_t sd_kept_bytes(void);
void sd_kept_release(void);
// Zeroed 64-byte-aligned array of `count` floats, released with free(); null when none.
float* aligned_calloc(size_t count);

// out (out_ch x length) = causal convolution of in (in_ch x length) with weight [out][in][kernel].
// bias may be null. Zeros before time 0. With "QWEN_SD_INT8" on, square shapes up to 768 channels
// may run on int8 weights. When a temporary cannot be had the output is zeroed and
// sd_conv_last_failed() answers 1 on this thread.
void causal_conv1d(float* out, const float* in, const float* weight, const float* bias, int in_ch, int out_ch,
                   int length, int kernel, int dilation);
// out (out_ch x out_len) = transposed convolution of in (in_ch x in_len), weight [kernel][in][out];
// positions past out_len are dropped; unreached positions hold the bias.
void causal_conv_transpose1d(float* out, const float* in, const float* weight, const float* bias, int in_ch,
                             int out_ch, int in_len, int out_len, int kernel, int stride);
// 1 when the last convolution on this thread could not get its temporary (its output is zeros).
int sd_conv_last_failed(void);

// im2col job of causal_conv1d: fills rows [i*kernel + j] of a column chunk.
typedef struct sd_im2col_job {
    float* col;         // (kernel*in_ch) x width
    const float* in;    // in_ch x length
    int in_ch, length, kernel, dilation;
    int start, width;   // chunk columns
    int tasks;
} sd_im2col_job;
void sd_im2col_task(uint64_t index, uint64_t count, void* job);

/* ---- Process-wide int8 weight cache (keyed by the f32 weight's address) ---- */

typedef struct sd_wq {
    const float* key;
    int8_t* codes;        // rows x kp
    float* scales;        // rows x kp/blk
    int32_t* sums;        // rows x kp/blk
    void* dpack[2];       // design-D packs (never filled here)
    void* bpack;          // bf16 matrix-engine pack (never filled here)
    int32_t kp;
    int32_t blk;
    int8_t* v2_codes;     // out*kernel rows of v2_cp bytes
    float* v2_scales;     // out*kernel
    int32_t* v2_sums;     // out*kernel
    int32_t v2_cp;
    int32_t v2_tried;
    int32_t rows, row_len;  // the shape the entry was built for
} sd_wq;

extern sd_wq sd_wq_table[QWEN_SD_WQ_MAX];
extern int32_t sd_wq_n;
extern pthread_mutex_t sd_wq_mutex;

// The entry for a weight (rows = out channels, row_len = kernel * in_ch), built on first request;
// null when the int8 switch is off, the cache is full, memory is short, or the address is cached
// with another shape.
sd_wq* sd_wq_get_conv(const float* weight, int rows, int row_len);
// Builds the entry's v2 pack once (caller holds sd_wq_mutex); a failed attempt is not repeated.
void sd_wq_build_v2(sd_wq* entry, const float* weight, int in_ch, int out_ch, int kernel);
// Frees every pack of every entry and empties the cache (engine unload).
void qwen_sd_int8_cache_reset(void);

// Latched switches of the primitives.
int sd_int8_on(void);        // "QWEN_SD_INT8": set, not empty, first character not "0"
int sd_res1_v2_on(void);     // "QWEN_SD_RES1_V2": atoi != 0
int sd_int8_blk(void);       // "QWEN_SD_INT8_BLK": integer, rounded up to 16s, >= 16 (default 64)
// Forgets the latched switches (tests only).
void sd_conv_reset_switches(void);
// Bytes one im2col chunk may take (default 2^28; 0 restores it). Tests use small limits.
void sd_conv_set_col_limit(size_t bytes);

/* ---- bf16 and KleidiAI product hooks (no such capability here: nothing is done, 0) ---- */

typedef struct sd_bf16_packed {
    void* data;
    int rows, cols;
} sd_bf16_packed;
void sd_bf16_prepare(sd_bf16_packed* record, const float* weight, int rows, int cols);
int sd_bf16_preup_matmat(float* y, const float* x, const float* weight, int tokens, int in_dim, int out_dim);
int sd_bf16_preup_matmat_prepared(float* y, const float* x, const sd_bf16_packed* record, int tokens);
int sd_kai_bf16_run_packed(float* y, const float* x, const void* packed, int m, int n, int k);
void sd_kai_bf16_task(uint64_t index, uint64_t count, void* context);
int sd_kai_matmul(float* y, const float* x, const void* packed, int m, int n, int k);
void sd_kai_task(uint64_t index, uint64_t count, void* context);

/* ---- Phase timing ---- */

int sd_phase_on(void);       // "QWEN_SD_PHASE"
double sd_ph_now(void);      // monotonic milliseconds
// The decoder's call sequence number printed in "[SDCONV1]" lines (the decoder sets it).
extern int64_t g_sd_call_seq;
// The warm flag the last traced single-stream call printed; the batched decoder's lines repeat it
// with the sequence number above and change neither.
extern int32_t g_sd_trace_warm;
// Process-wide totals of the causal convolution's phases (milliseconds; only with phase timing on).
typedef struct sd_conv_phase_totals {
    double im2col_ms, bias_ms;
    double gemm_k7_ms, gemm_other_ms;
    int64_t calls_k7, calls_other;
} sd_conv_phase_totals;
extern sd_conv_phase_totals g_sd_conv_totals;
// One traced causal convolution of kernel > 1: its product time joins the kernel-7 or the other
// bucket of the totals and its "[SDCONV1]" line goes to standard error. The weight-panel routes
// call it as causal_conv1d would, with the length causal_conv1d would have been given (a stream's
// history columns included), no column-matrix time and the bias inside the product.
void sd_trace_conv1(int in_ch, int out_ch, int kernel, int dilation, int length, double im2col_ms, double gemm_ms,
                    double bias_ms);
// The "[SDCONVT]" line of one traced transposed convolution of in_len columns into out_len samples.
void sd_trace_convt(int in_ch, int out_ch, int kernel, int stride, int in_len, int out_len, double gemm_ms,
                    double scatter_ms, double bias_ms, double total_ms);

/* ---- Weight panels of the decoder's convolutions (packed once per model) ---- */

// A convolution weight packed for the shifted-input product (qwen_dconv): `groups` matrices of
// `rows` x in_ch * kernel, one after another (the taps of a transposed convolution are groups of
// kernel 1). Registered by the decoder that owns the weight when it loads and released with it;
// found by the weight's address.
#define QWEN_SD_PANEL_MAX 256
typedef struct sd_panel {
    const float* key;
    const void* owner;
    float* panel;
    size_t group_floats;  // floats of one group's panel
    int32_t rows, in_ch, kernel, groups;
} sd_panel;

// Packs W(g, r, c * kernel + t) = weight[g * group_stride + r * row_stride + (c * kernel + t) *
// col_stride] for the owner. 0, or -1 when the table is full or memory is short (the weight then
// keeps its matrix-library route).
int sd_panel_add(const void* owner, const float* weight, int rows, int in_ch, int kernel, int groups,
                 size_t row_stride, size_t col_stride, size_t group_stride);
// The panel of `weight` with exactly these dimensions, or null (none, other dimensions, or panels
// switched off with QWEN_SD_PANELS=0).
const sd_panel* sd_panel_find(const float* weight, int rows, int in_ch, int kernel, int groups);
// Frees the owner's panels; the bytes they held are returned.
size_t sd_panel_release(const void* owner);
size_t sd_panel_bytes(const void* owner);
int sd_panels_on(void);

// Causal convolution of `count` streams on a panel: stream i has lengths[i] columns starting at
// column offsets[i] of in (in_ch rows, row stride ldi) and writes the same columns of out (rows of
// every group, row g * rows + r, row stride ldo). The (kernel - 1) * dilation columns before a
// stream's first come from histories[i] (in_ch rows of that many, oldest first; the histories are
// only read) or are zeros. Each output is the panel product's chain, then bias[r] (may be null).
// The work is split over the pool's threads by positions and rows. 0, or -1 when a temporary
// cannot be had.
int sd_panel_conv(const sd_panel* p, float* out, size_t ldo, const float* in, size_t ldi, int count,
                  const int64_t* offsets, const int32_t* lengths, const float* const* histories, int dilation,
                  const float* bias);

// Second half of a transposed convolution of `count` streams, one output channel per task: P holds
// kernel x out_ch rows (row t * out_ch + o) of `total` columns, stream i at offsets[i] with
// lengths[i] columns. Each stream's output (out_ch rows of out_total columns, stream i from
// stride x offsets[i]) is its taps' products added in tap order at m * stride + t, the previous
// call's overlap (tails[i], out_ch x (kernel - stride), may be null) added to its first samples,
// then the bias; the new overlap replaces the tail. -1 when a temporary cannot be had.
int sd_convt_overlap(float* out, int64_t out_total, const float* P, int64_t total, int out_ch, int kernel, int stride,
                     int count, const int64_t* offsets, const int32_t* lengths, const float* bias,
                     float* const* tails);
// The whole transposed convolution of `count` streams on its panel of taps (kernel 1, one group per
// tap, at most twice the stride), block of input columns by block so that the taps' products stay
// in cache: in and out as sd_convt_overlap's (in: in_ch rows of `total`, stream i from offsets[i];
// out: rows of out_total, stream i from stride x offsets[i]), the same bits as sd_panel_conv
// followed by sd_convt_overlap, tails (may be null) read and replaced alike. 0; 1 when the shape is
// not run here (more taps than twice the stride, or so many products a column that a block would
// re-read the panel too often), nothing written; -1 for bad arguments or when a temporary cannot
// be had.
int sd_panel_convt(const sd_panel* p, float* out, int64_t out_total, const float* in, int64_t total, int count,
                   const int64_t* offsets, const int32_t* lengths, int stride, const float* bias, float* const* tails);
// sd_panel_conv; while phase timing is on and QWEN_SD_PANEL_TRACE is set, one "[SDPANEL]" line per call
// gives its shape, time and multiply-adds per second per thread. The callers that stand for a traced
// convolution of the decoder add it to the phase totals themselves (sd_trace_conv1).
int sd_panel_conv_timed(const sd_panel* p, float* out, size_t ldo, const float* in, size_t ldi, int count,
                        const int64_t* offsets, const int32_t* lengths, const float* const* histories, int dilation,
                        const float* bias);

// One residual unit of the decoder: out = y + conv2(snake2(conv1(snake1(y)))), conv1 of `kernel`
// taps at `dilation`, conv2 of one tap, both with biases (may be null); a snake whose parameters
// are null is left out.
typedef struct sd_residual_weights {
    const float* act1_alpha;
    const float* act1_beta;
    const float* conv1_w;
    const float* conv1_b;
    const float* act2_alpha;
    const float* act2_beta;
    const float* conv2_w;
    const float* conv2_b;
    int kernel, dilation;
} sd_residual_weights;
// The unit over `count` streams laid out as sd_panel_conv's (stream i: lengths[i] columns from
// offsets[i] of rows of `total` columns, `channels` rows in and out), run block of positions by
// block of positions on the weights' panels so that the unit's intermediate rows stay in cache;
// out has the bits of the stage-by-stage form (activation, panel convolutions, then y + the
// kernel-1 result). histories[i] (may be null, or hold nulls: zeros) are the streams' last
// (kernel - 1) * dilation conv1 inputs, oldest first, and advance by the call. out must not
// overlap y. 0; 1 when the unit is not run here (no panels, int8 weights in use, or channels so
// many that a block would read the panels too often), nothing written; -1 for bad arguments or
// when a temporary cannot be had.
// 1 when sd_residual_unit would run the unit of `channels` channels block by block, else 0.
int sd_residual_unit_blocked(int channels, const sd_residual_weights* w);
int sd_residual_unit(float* out, const float* y, int channels, int64_t total, int count, const int64_t* offsets,
                     const int32_t* lengths, const sd_residual_weights* w, float* const* histories);
// dst = src and y += x over n floats, split over the pool's threads when long enough.
void sd_copy_floats(float* dst, const float* src, size_t n);
void sd_add_floats(float* y, const float* x, size_t n);
// Runs tasks 0..count-1 on the pool, or inline when alone or already inside a parallel region.
void sd_run_tasks(uint64_t count, qwen_parallel_fn fn, void* ctx);
