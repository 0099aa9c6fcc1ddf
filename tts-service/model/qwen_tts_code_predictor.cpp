// Code Predictor: tensor loading with shape checks, quantised copies, the per-frame prediction of
// codebooks 1..15 and its diagnostics (codes dump, SwiGLU sparsity statistics, stage timings).
#include "tts-service/model/qwen_tts_code_predictor.h"
#include "tts-service/kernels/qwen_c_number.h"

#include <atomic>
#include <mutex>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/tovin_st.h"
#include "tts-service/tovin_types.h"

namespace {

// A frame uses positions 0 to kBooks: two for the opening inputs and one for each later codebook.
// kPos must therefore be at least kBooks + 1.
constexpr int kPos = QWEN_CP_POSITIONS;
constexpr int kBooks = QWEN_CP_CODEBOOKS;

void* alignedAlloc(size_t bytes) {
    // aligned_alloc is given a multiple of the alignment, so 100 bytes become 128. A request for 0
    // still gets 64 bytes, which keeps null as the sign of failure.
    size_t rounded = (bytes + 63) / 64 * 64;
    return aligned_alloc(64, rounded == 0 ? 64 : rounded);
}
void* alignedZero(size_t bytes) {
    void* p = alignedAlloc(bytes);
    // Clears the rounded size, so the padding after the last element is zero as well.
    if (p) memset(p, 0, (bytes + 63) / 64 * 64);
    return p;
}

bool envBeginsWith1(const char* name) {
    const char* v = getenv(name);
    return v && v[0] == '1';
}

/* ---- process-wide diagnostics ---- */

std::mutex g_diag_lock;
bool g_diag_read = false;
FILE* g_dump = nullptr;
bool g_sparsity_on = false;
float g_sparsity_threshold = 1e-4f;
std::atomic<uint64_t> g_sparsity_total{0}, g_sparsity_small{0};
bool g_exit_registered = false;
int g_ttfa_trace = -1;

// Runs at process exit. The ratio is printed only when counting was on and something was counted,
// which also rules out a division by zero.
void ql_report_atexit() {
    std::lock_guard<std::mutex> lock(g_diag_lock);
    if (g_dump) {
        fclose(g_dump);
        g_dump = nullptr;
    }
    uint64_t total = g_sparsity_total.load(), small = g_sparsity_small.load();
    if (g_sparsity_on && total > 0)
        fprintf(stderr, "  [QWEN_FFN_SPARSITY] post-SwiGLU |x|<%.0e: %ld/%ld = %.2f%% (sparsity headroom)\n",
                (double)g_sparsity_threshold, (long)small, (long)total, 100.0 * (double)small / (double)total);
}

void readDiagnosticsOnce() {
    std::lock_guard<std::mutex> lock(g_diag_lock);
    // The environment is read once per process; qwen_cp_reset_process_state clears the flag so
    // that the next prediction reads it again.
    if (g_diag_read) return;
    g_diag_read = true;
    const char* dump = getenv("QWEN_DUMP_CODES");
    if (dump && dump[0]) {
        g_dump = fopen(dump, "w");
        if (!g_dump) fprintf(stderr, "Error: cannot open codes dump %s\n", dump);
    }
    const char* sp = getenv("QWEN_FFN_SPARSITY");
    // The mere presence of the variable turns counting on, even when it is empty. Only a positive
    // number replaces the default threshold.
    g_sparsity_on = sp != nullptr;
    g_sparsity_threshold = 1e-4f;
    if (sp) {
        double v = qwen_strtod_c(sp, nullptr);
        if (v > 0) g_sparsity_threshold = (float)v;
    }
    // The registration flag survives a reset, so reading the settings again does not queue the
    // report twice.
    if ((g_dump || g_sparsity_on) && !g_exit_registered) {
        g_exit_registered = true;
        atexit(ql_report_atexit);
    }
}

bool ttfaTrace() {
    if (g_ttfa_trace < 0) {
        const char* v = getenv("QWEN_TTFA_TRACE");
        // Empty text and anything starting with '0' mean off. The answer is kept until the process
        // state is reset.
        g_ttfa_trace = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return g_ttfa_trace == 1;
}

double monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Whether a position's per-head and SwiGLU work runs inside the products' dispatches.
std::atomic<int> g_fused_steps{1};
// How many coming predictions are to fail on purpose, set by qwen_cp_fail_next_predictions and
// used up in qwen_cp_predict.
std::atomic<int> g_fail_predictions{0};
bool fusedSteps() { return g_fused_steps.load(std::memory_order_relaxed) != 0; }

/* ---- per-thread state ---- */

thread_local float* t_e0 = nullptr;
// Capacity of t_e0 in floats. The buffer grows when a context needs more and is otherwise reused
// by later predictions on the thread.
thread_local int t_e0_size = 0;
thread_local int t_two_position = -2;  // -2 undecided, 0 off, 1 int8, 2 Q4_0
// Caller-owned buffer for the logits, or null for no capture. Head j writes at offset j * codebook
// size, so it must hold kBooks times that many floats.
thread_local float* t_capture = nullptr;
thread_local uint64_t t_fused_layers = 0;  // layer passes whose both folds ran, on this thread

/* ---- loading ---- */

struct Loader {
    qwen_tts_ctx* ctx;
    // Latches on the first error. After that matrix and vector return null without another
    // message, so a caller can issue a run of loads and test the flag once.
    bool failed = false;

    const tovin_st_tensor* find(const char* name) {
        return ctx->model_st ? tovin_st_find(ctx->model_st, name) : nullptr;
    }

    // A bf16 matrix of rows x cols borrowed from the mapping. Missing: null (error when required).
    // Present with another type or shape: an error.
    const uint16_t* matrix(const char* name, int rows, int cols, bool required) {
        if (failed) return nullptr;
        const tovin_st_tensor* t = find(name);
        if (!t) {
            if (required) {
                fprintf(stderr, "Error: cannot find %s\n", name);
                failed = true;
            }
            return nullptr;
        }
        if (t->dtype != TOVIN_BF16 || t->rank != 2 || t->shape[0] != (uint64_t)rows ||
            t->shape[1] != (uint64_t)cols) {
            fprintf(stderr, "Error: %s: expected bf16 [%d, %d]\n", name, rows, cols);
            failed = true;
            return nullptr;
        }
        const void* data = tovin_st_data(ctx->model_st, t);
        // The bytes are read in place as 16-bit values, so an odd address is refused as well as a
        // missing mapping.
        if (!data || ((uintptr_t)data & 1)) {
            fprintf(stderr, "Error: cannot map %s\n", name);
            failed = true;
            return nullptr;
        }
        // Points into the model file's mapping, so it must not be freed and is valid only while
        // the mapping is.
        return (const uint16_t*)data;
    }

    // A vector of n values converted to owned f32 (any element type).
    float* vector(const char* name, int n, bool required) {
        if (failed) return nullptr;
        const tovin_st_tensor* t = find(name);
        if (!t) {
            if (required) {
                fprintf(stderr, "Error: cannot find %s\n", name);
                failed = true;
            }
            return nullptr;
        }
        if (t->rank != 1 || t->shape[0] != (uint64_t)n) {
            fprintf(stderr, "Error: %s: expected [%d]\n", name, n);
            failed = true;
            return nullptr;
        }
        float* v = (float*)alignedAlloc(sizeof(float) * (size_t)n);
        // Covers both a failed allocation and a failed conversion; free accepts null. On success
        // the caller owns the buffer.
        if (!v || tovin_st_to_f32(ctx->model_st, t, v) != 0) {
            free(v);
            fprintf(stderr, "Error: cannot read %s\n", name);
            failed = true;
            return nullptr;
        }
        return v;
    }
};

// Interleaves the two matrices by row: gate row 3 becomes row 6 and up row 3 becomes row 7. One
// product then yields each gate value next to its up value, which is the layout the SwiGLU step
// takes.
uint16_t* buildGateUp(const uint16_t* gate, const uint16_t* up, int rows, int cols) {
    uint16_t* gu = (uint16_t*)alignedAlloc(sizeof(uint16_t) * 2 * (size_t)rows * cols);
    if (!gu) return nullptr;
    for (int j = 0; j < rows; ++j) {
        memcpy(gu + (size_t)(2 * j) * cols, gate + (size_t)j * cols, sizeof(uint16_t) * cols);
        memcpy(gu + (size_t)(2 * j + 1) * cols, up + (size_t)j * cols, sizeof(uint16_t) * cols);
    }
    return gu;
}

// int8 row copy into (codes, scales), made when absent and reused when present. A failed
// allocation leaves the copy empty.
void makeInt8(int8_t** codes, float** scales, const uint16_t* src, int rows, int cols) {
    if (!src) return;
    // An existing buffer is reused without a size check, so the dimensions must be those it was
    // allocated with.
    if (!*codes) *codes = (int8_t*)alignedAlloc((size_t)rows * cols);
    if (!*scales) *scales = (float*)alignedAlloc(sizeof(float) * (size_t)rows);
    // Codes and scales exist together or not at all; code that finds the codes present relies on
    // the scales being there too.
    if (!*codes || !*scales) {
        free(*codes);
        free(*scales);
        *codes = nullptr;
        *scales = nullptr;
        return;
    }
    // The source stays untouched, so bf16 remains available as the fallback.
    qwen_quantize_bf16_to_int8(src, rows, cols, *codes, *scales);
}

void makeQ4(q4_0_block** dst, const uint16_t* src, int rows, int cols) {
    // The block quantiser ignores columns past the last whole block, so a width that does not
    // divide evenly gets no copy at all and the product falls back to another format.
    if (!src || cols % QWEN_QK != 0) return;
    if (!*dst) *dst = (q4_0_block*)alignedAlloc(sizeof(q4_0_block) * (size_t)rows * (cols / QWEN_QK));
    // A failed allocation is not reported; the pointer stays null and matvec goes on to the next
    // format.
    if (*dst) qwen_quantize_bf16_to_q4_0(src, rows, cols, *dst);
}

// The grouped copy of a Q4_0 matrix, remade from the plain one (see qwen_q4_0x8_copy).
void makeQ4x8(q4_0x8_block** dst, const q4_0_block* src, int rows, int cols) {
    free(*dst);
    *dst = qwen_q4_0x8_copy(src, rows, cols);
}

void makeQ2(q2_0_block** dst, const uint16_t* src, int rows, int cols) {
    // The same width rule as makeQ4 applies, since these blocks also span QWEN_QK columns.
    if (!src || cols % QWEN_QK != 0) return;
    if (!*dst) *dst = (q2_0_block*)alignedAlloc(sizeof(q2_0_block) * (size_t)rows * (cols / QWEN_QK));
    if (*dst) qwen_quantize_bf16_to_q2_0(src, rows, cols, *dst);
}

// Clearing the pointer matters as much as freeing it: null is how the run code recognises an
// absent format, and it makes a repeated free harmless.
template <typename T>
void freeNull(T*& p) {
    free((void*)p);
    p = nullptr;
}

// These three helpers release only the quantised copies. The bf16 matrices stay, so a layer
// stripped of them runs in bf16.
void freeLayerInt8(cp_layer* L) {
    freeNull(L->q_i8), freeNull(L->q_i8_scale), freeNull(L->k_i8), freeNull(L->k_i8_scale);
    freeNull(L->v_i8), freeNull(L->v_i8_scale), freeNull(L->o_i8), freeNull(L->o_i8_scale);
    freeNull(L->gate_up_i8), freeNull(L->gate_up_i8_scale), freeNull(L->down_i8), freeNull(L->down_i8_scale);
}
void freeLayerQ4(cp_layer* L) {
    freeNull(L->q_q4), freeNull(L->k_q4), freeNull(L->v_q4), freeNull(L->o_q4), freeNull(L->gate_up_q4);
    freeNull(L->down_q4);
    freeNull(L->q_q4x8), freeNull(L->k_q4x8), freeNull(L->v_q4x8);
    freeNull(L->o_q4x8), freeNull(L->gate_up_q4x8), freeNull(L->down_q4x8);
}
void freeLayerQ2(cp_layer* L) { freeNull(L->gate_up_q2), freeNull(L->down_q2); }

// Sizes taken from the context in one place. C and CI are the predictor's hidden and intermediate
// widths, H is the Talker's hidden width, and cq and ckv are the total query and key/value widths,
// heads times head size.
struct Dims {
    int C, CI, cq, ckv, heads, kvHeads, hd, layers, H, books;
};
Dims dims(const qwen_tts_ctx* ctx) {
    Dims d;
    d.C = ctx->cp_hidden_size;
    d.CI = ctx->cp_intermediate_size;
    d.heads = ctx->cp_num_attention_heads;
    d.kvHeads = ctx->cp_num_key_value_heads;
    d.hd = ctx->cp_head_dim;
    d.cq = d.heads * d.hd;
    d.ckv = d.kvHeads * d.hd;
    d.layers = ctx->cp_num_hidden_layers;
    d.H = ctx->hidden_size;
    d.books = ctx->codebook_size;
    return d;
}

void layerInt8(const Dims& d, cp_layer* L) {
    makeInt8(&L->q_i8, &L->q_i8_scale, L->q_proj, d.cq, d.C);
    makeInt8(&L->k_i8, &L->k_i8_scale, L->k_proj, d.ckv, d.C);
    makeInt8(&L->v_i8, &L->v_i8_scale, L->v_proj, d.ckv, d.C);
    makeInt8(&L->o_i8, &L->o_i8_scale, L->o_proj, d.C, d.cq);
    // The interleaved gate/up matrix has 2 * CI rows, with one scale per row, so gate and up rows
    // keep separate scales.
    makeInt8(&L->gate_up_i8, &L->gate_up_i8_scale, L->gate_up, 2 * d.CI, d.C);
    makeInt8(&L->down_i8, &L->down_i8_scale, L->down_proj, d.C, d.CI);
}

void layerQ4(const Dims& d, cp_layer* L, bool q2GateUp, bool q2Down) {
    makeQ4(&L->q_q4, L->q_proj, d.cq, d.C);
    makeQ4(&L->k_q4, L->k_proj, d.ckv, d.C);
    makeQ4(&L->v_q4, L->v_proj, d.ckv, d.C);
    makeQ4(&L->o_q4, L->o_proj, d.C, d.cq);
    // Each half of the feed-forward gets either a Q2_0 or a Q4_0 copy here, never both, since
    // matvec would prefer Q2_0 in any case.
    if (q2GateUp) makeQ2(&L->gate_up_q2, L->gate_up, 2 * d.CI, d.C);
    else makeQ4(&L->gate_up_q4, L->gate_up, 2 * d.CI, d.C);
    if (q2Down) makeQ2(&L->down_q2, L->down_proj, d.C, d.CI);
    else makeQ4(&L->down_q4, L->down_proj, d.C, d.CI);
    // The grouped copies come last because they are built from the plain Q4_0 blocks made above.
    makeQ4x8(&L->q_q4x8, L->q_q4, d.cq, d.C);
    makeQ4x8(&L->k_q4x8, L->k_q4, d.ckv, d.C);
    makeQ4x8(&L->v_q4x8, L->v_q4, d.ckv, d.C);
    makeQ4x8(&L->o_q4x8, L->o_q4, d.C, d.cq);
    makeQ4x8(&L->gate_up_q4x8, L->gate_up_q4, 2 * d.CI, d.C);
    makeQ4x8(&L->down_q4x8, L->down_q4, d.C, d.CI);
}

/* ---- running ---- */

// y = W x with the first present of Q2_0, Q4_0, int8, bf16.
void matvec(float* y, const q2_0_block* q2, const q4_0_block* q4, const int8_t* i8, const float* s8,
            const uint16_t* bf, const float* x, int rows, int cols, const q4_0x8_block* q4x8 = nullptr) {
    // The order of the tests is the precedence, so weights with both Q4_0 and int8 copies run as
    // Q4_0. To force a format, the copies ahead of it must be freed.
    if (q2) qwen_matvec_q2_0(y, q2, x, rows, cols);
    else if (q4)
        qwen_matvec_q4_0x8(y, q4x8, q4, x, rows, cols);
    else if (i8) qwen_matvec_int8(y, i8, s8, x, rows, cols);
    else qwen_matvec_bf16(y, bf, x, rows, cols);
}

// Rotates element i together with element i + half, not with its neighbour: with hd = 4 the pairs
// are (0, 2) and (1, 3). At position 0 the cosine is 1 and the sine 0, so the vector is unchanged.
void ropeNeox(float* x, int heads, int hd, const float* cosT, const float* sinT, int pos) {
    int half = hd / 2;
    const float* c = cosT + (size_t)pos * half;
    const float* s = sinT + (size_t)pos * half;
    for (int h = 0; h < heads; ++h) {
        float* v = x + (size_t)h * hd;
        for (int i = 0; i < half; ++i) {
            // Both values are read before either is written, because the rotation is done in
            // place.
            float x1 = v[i], x2 = v[i + half];
            v[i] = fmaf(c[i], x1, -(s[i] * x2));
            v[i + half] = fmaf(s[i], x1, c[i] * x2);
        }
    }
}

void storeBf16(uint16_t* dst, const float* src, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t bits;
        memcpy(&bits, &src[i], 4);
        dst[i] = (uint16_t)(bits >> 16);
    }
}

void countSparsity(const float* v, int n) {
    uint64_t small = 0;
    for (int i = 0; i < n; ++i)
        if (fabsf(v[i]) < g_sparsity_threshold) ++small;
    // The loop counts in a local variable and touches the shared atomics once per call, which
    // keeps threads from contending on every element.
    g_sparsity_total.fetch_add((uint64_t)n);
    g_sparsity_small.fetch_add(small);
}

// Gate/up, SwiGLU, down (into `down`) of one position whose normed input is x_norm.
void feedForward(qwen_tts_ctx* ctx, const Dims& d, cp_layer* L, const float* xn, float* down) {
    float* gu = ctx->cp_gate_up;
    matvec(gu, L->gate_up_q2, L->gate_up_q4, L->gate_up_i8, L->gate_up_i8_scale, L->gate_up, xn, 2 * d.CI,
           d.C, L->gate_up_q4x8);
    // Turns the 2 * CI interleaved values into CI activations at the front of gu; the down product
    // and the sparsity count read just those.
    qwen_swiglu_inplace(gu, ctx->cp_scratch, d.CI);
    if (g_sparsity_on) countSparsity(gu, d.CI);
    matvec(down, L->down_q2, L->down_q4, L->down_i8, L->down_i8_scale, L->down_proj, gu, d.C, d.CI,
           L->down_q4x8);
    // Blends a Q2_0 result into the normal one, giving (1 - mix) * down + mix * d2. With mix 0.25,
    // down 4 and d2 8 the result is 5.
    if (ctx->cp_q2_down_mix > 0.0f && L->down_q2_mix) {
        float* d2 = ctx->cp_scratch;  // free again after the SwiGLU
        qwen_matvec_q2_0(d2, L->down_q2_mix, gu, d.C, d.CI);
        float mix = ctx->cp_q2_down_mix;
        for (int i = 0; i < d.C; ++i) down[i] = down[i] + mix * (d2[i] - down[i]);
    }
}

// The feed-forward with the SwiGLU inside the gate/up product's shares: every share turns its
// own pairs into the down product's input (ctx->cp_scratch), so no thread waits on the caller
// between the two products. False, with nothing computed, where a Q2_0 copy takes part.
bool feedForwardFused(qwen_tts_ctx* ctx, const Dims& d, cp_layer* L, const float* xn, float* down) {
    // The refusal comes before any buffer is written, so the caller can run feedForward on the
    // same xn.
    if (L->gate_up_q2 || L->down_q2 || (ctx->cp_q2_down_mix > 0.0f && L->down_q2_mix)) return false;
    qwen_weights gateUp{L->gate_up, L->gate_up_i8, L->gate_up_i8_scale, L->gate_up_q4, nullptr, L->gate_up_q4x8};
    // The activations land in cp_scratch here, while feedForward leaves them in cp_gate_up; the
    // count and the down product below read from cp_scratch accordingly.
    qwen_swiglu_out share{ctx->cp_gate_up, ctx->cp_scratch};
    qwen_matvec_rows_then(ctx->cp_gate_up, &gateUp, xn, 2 * d.CI, d.C, 2, qwen_swiglu_share, &share);
    if (g_sparsity_on) countSparsity(ctx->cp_scratch, d.CI);
    matvec(down, nullptr, L->down_q4, L->down_i8, L->down_i8_scale, L->down_proj, ctx->cp_scratch, d.C, d.CI,
           L->down_q4x8);
    return true;
}

// Keys and values of one position into the cache rows, attention over 0..pos.
void attend(qwen_tts_ctx* ctx, const Dims& d, int l, float* q, float* k, const float* v, int pos, float* out) {
    const cp_layer* L = &ctx->cp_layers[l];
    float eps = ctx->rms_norm_eps;
    // Queries and keys are normalised before the rotation, and both are changed in place; values
    // get neither step.
    qwen_rms_norm_per_head(q, L->q_norm, 1, d.heads, d.hd, eps);
    qwen_rms_norm_per_head(k, L->k_norm, 1, d.kvHeads, d.hd, eps);
    ropeNeox(q, d.heads, d.hd, ctx->cp_rope_cos, ctx->cp_rope_sin, pos);
    ropeNeox(k, d.kvHeads, d.hd, ctx->cp_rope_cos, ctx->cp_rope_sin, pos);
    // Each cache holds layers * kPos * ckv values, so position 3 of layer 2 starts at (2 * kPos +
    // 3) * ckv.
    uint16_t* kc = ctx->cp_k_cache + (size_t)l * kPos * d.ckv;
    uint16_t* vc = ctx->cp_v_cache + (size_t)l * kPos * d.ckv;
    // The row is cached before the attention runs because position pos also attends to itself.
    // Rows of earlier positions must already be there, so positions have to be run in rising
    // order.
    storeBf16(kc + (size_t)pos * d.ckv, k, d.ckv);
    storeBf16(vc + (size_t)pos * d.ckv, v, d.ckv);
    qwen_causal_attention_bf16kv(out, q, kc, vc, 1, pos + 1, d.heads, d.kvHeads, 1.0f / sqrtf((float)d.hd), d.hd,
                                 pos);
}

// One key/value group's share of `attend`, run inside the q/k/v product's dispatch by the thread
// that wrote the group's last rows: its query and key heads normed and turned, its key and value
// rows cached, its query heads' attention. Every step is per head, so the bits are attend's.
struct GroupWork {
    // One instance is shared by all groups of a product and is only read by them. kc and vc point
    // to the start of the layer's cache, not to the current position.
    qwen_tts_ctx* ctx;
    const cp_layer* layer;
    uint16_t* kc;
    uint16_t* vc;
    int pos, perGroup, hd, ckv, heads, kvHeads;
    float scale;
};

// With 16 query heads and 8 key/value heads, perGroup is 2, and group 3 handles query heads 6 and
// 7 with key head 3. Groups write separate slices, so they can run at the same time without a
// lock.
void groupReady(int g, void* user) {
    const GroupWork& w = *(const GroupWork*)user;
    qwen_tts_ctx* ctx = w.ctx;
    const float eps = ctx->rms_norm_eps;
    float* q = ctx->cp_q + (size_t)g * w.perGroup * w.hd;
    float* k = ctx->cp_k + (size_t)g * w.hd;
    qwen_rms_norm_per_head(q, w.layer->q_norm, 1, w.perGroup, w.hd, eps);
    qwen_rms_norm_per_head(k, w.layer->k_norm, 1, 1, w.hd, eps);
    ropeNeox(q, w.perGroup, w.hd, ctx->cp_rope_cos, ctx->cp_rope_sin, w.pos);
    ropeNeox(k, 1, w.hd, ctx->cp_rope_cos, ctx->cp_rope_sin, w.pos);
    // The target is this group's part of the row for the current position; the other groups fill
    // in the rest of the same row.
    storeBf16(w.kc + (size_t)w.pos * w.ckv + (size_t)g * w.hd, k, w.hd);
    storeBf16(w.vc + (size_t)w.pos * w.ckv + (size_t)g * w.hd, ctx->cp_v + (size_t)g * w.hd, w.hd);
    // Gets the full query and output arrays along with g, unlike the calls above, which are given
    // pointers already moved to the group.
    qwen_causal_attention_bf16kv_group_last(ctx->cp_attn, ctx->cp_q, w.kc, w.vc, w.pos + 1, w.heads, w.kvHeads,
                                            w.scale, w.hd, g);
}

// The q/k/v product of layer l with attend's work folded into it by group; false, with nothing
// computed, where the product does not split by group (the caller then runs them apart).
bool qkvAttendFused(qwen_tts_ctx* ctx, const Dims& d, int l, const float* xn, int pos) {
    const cp_layer* L = &ctx->cp_layers[l];
    qwen_weights wq{L->q_proj, L->q_i8, L->q_i8_scale, L->q_q4, nullptr, L->q_q4x8};
    qwen_weights wk{L->k_proj, L->k_i8, L->k_i8_scale, L->k_q4, nullptr, L->k_q4x8};
    qwen_weights wv{L->v_proj, L->v_i8, L->v_i8_scale, L->v_q4, nullptr, L->v_q4x8};
    // Lives on this stack frame, so the product has to finish all its groups before it returns.
    GroupWork work{ctx,
                   L,
                   ctx->cp_k_cache + (size_t)l * kPos * d.ckv,
                   ctx->cp_v_cache + (size_t)l * kPos * d.ckv,
                   pos,
                   d.heads / d.kvHeads,
                   d.hd,
                   d.ckv,
                   d.heads,
                   d.kvHeads,
                   1.0f / sqrtf((float)d.hd)};
    // A zero return means the product, the cache rows and the attention output are all done, and
    // the caller must skip attend.
    return qwen_matvec_qkv_groups(ctx->cp_q, ctx->cp_k, ctx->cp_v, &wq, &wk, &wv, xn, d.C, d.heads, d.kvHeads, d.hd,
                                  groupReady, &work) == 0;
}

// Both first positions as one two-row batch through the matrix-matrix kernels (int8 or Q4_0).
// Row 0 is x0 (position 0), row 1 is x1 (position 1); row 1's residual stream ends in ctx->cp_x.
void twoPositions(qwen_tts_ctx* ctx, const Dims& d, const float* x0, const float* x1, int kind) {
    // Handling both positions in one pass reads each weight matrix once for two input vectors.
    // Normalisation, attention and SwiGLU still treat the rows one by one, or as two rows of one
    // call.
    const int C = d.C, CI = d.CI;
    float eps = ctx->rms_norm_eps;
    // Row-major 2 x n buffers and their column-interleaved forms.
    float* x = (float*)malloc(sizeof(float) * 2 * C);
    float* xn = (float*)malloc(sizeof(float) * 2 * C);
    // The interleaved buffers must hold the longest side of any product below: 2 * CI, C or cq.
    // ckv needs no test, because loading requires kvHeads to divide heads and so ckv is at most
    // cq.
    int widest = 2 * CI;
    if (C > widest) widest = C;
    if (d.cq > widest) widest = d.cq;
    float* xT = (float*)malloc(sizeof(float) * 2 * (size_t)widest);
    float* yT = (float*)malloc(sizeof(float) * 2 * (size_t)widest);
    float* q = (float*)malloc(sizeof(float) * 2 * d.cq);
    float* k = (float*)malloc(sizeof(float) * 2 * d.ckv);
    float* v = (float*)malloc(sizeof(float) * 2 * d.ckv);
    float* att = (float*)malloc(sizeof(float) * 2 * d.cq);
    float* gu = (float*)malloc(sizeof(float) * 2 * 2 * CI);
    if (!x || !xn || !xT || !yT || !q || !k || !v || !att || !gu) {
        // free accepts null, so whichever allocations succeeded are released by one line.
        free(x), free(xn), free(xT), free(yT), free(q), free(k), free(v), free(att), free(gu);
        // Memory is short: run the two positions one after the other instead.
        memcpy(ctx->cp_x, x0, sizeof(float) * C);
        cp_transformer_step(ctx, ctx->cp_x, ctx->cp_x_norm, 0);
        memcpy(ctx->cp_x, x1, sizeof(float) * C);
        cp_transformer_step(ctx, ctx->cp_x, ctx->cp_x_norm, 1);
        return;
    }
    // The matrix-matrix kernels take the two vectors side by side: rows a0 a1 and b0 b1 become a0
    // b0 a1 b1 in xT.
    auto interleave = [&](const float* rows, int n) {
        for (int i = 0; i < n; ++i) {
            xT[(size_t)i * 2] = rows[i];
            xT[(size_t)i * 2 + 1] = rows[n + i];
        }
    };
    auto project = [&](float* outRows, const int8_t* i8, const float* s8, const q4_0_block* q4, int rows, int cols) {
        // Reads whatever interleave last put into xT, so that call must come first; q, k and v
        // share one interleave because their input is the same. The result is split back into two
        // consecutive rows.
        if (kind == 2) qwen_matmat_q4_0(yT, q4, xT, rows, cols, 2);
        else qwen_matmat_int8(yT, i8, s8, xT, rows, cols, 2);
        for (int r = 0; r < rows; ++r) {
            outRows[r] = yT[(size_t)r * 2];
            outRows[rows + r] = yT[(size_t)r * 2 + 1];
        }
    };
    memcpy(x, x0, sizeof(float) * C);
    memcpy(x + C, x1, sizeof(float) * C);
    qwen_rms_norm(xn, x, ctx->cp_layers[0].input_norm, 2, C, eps);
    for (int l = 0; l < d.layers; ++l) {
        cp_layer* L = &ctx->cp_layers[l];
        interleave(xn, C);
        project(q, L->q_i8, L->q_i8_scale, L->q_q4, d.cq, C);
        project(k, L->k_i8, L->k_i8_scale, L->k_q4, d.ckv, C);
        project(v, L->v_i8, L->v_i8_scale, L->v_q4, d.ckv, C);
        // Position 0 must go first: the attention of position 1 reads the keys and values that
        // position 0 has just cached.
        for (int r = 0; r < 2; ++r)
            attend(ctx, d, l, q + (size_t)r * d.cq, k + (size_t)r * d.ckv, v + (size_t)r * d.ckv, r,
                   att + (size_t)r * d.cq);
        interleave(att, d.cq);
        project(xn, L->o_i8, L->o_i8_scale, L->o_q4, C, d.cq);
        // Adds the attention output in xn to the residual stream x and leaves the normalised sum
        // in xn as the feed-forward's input.
        for (int r = 0; r < 2; ++r)
            qwen_rms_norm_residual(xn + (size_t)r * C, x + (size_t)r * C, xn + (size_t)r * C, L->post_attn_norm, C,
                                   eps);
        interleave(xn, C);
        project(gu, L->gate_up_i8, L->gate_up_i8_scale, L->gate_up_q4, 2 * CI, C);
        for (int r = 0; r < 2; ++r) {
            qwen_swiglu_inplace(gu + (size_t)r * 2 * CI, ctx->cp_scratch, CI);
            if (g_sparsity_on) countSparsity(gu + (size_t)r * 2 * CI, CI);
        }
        // Compact the two rows' CI activations for the down projection.
        memmove(gu + CI, gu + 2 * CI, sizeof(float) * CI);
        // interleave expects the second row right after CI values, while the SwiGLU left it 2 * CI
        // further on; hence the move above.
        interleave(gu, CI);
        project(xn, L->down_i8, L->down_i8_scale, L->down_q4, C, CI);
        for (int r = 0; r < 2; ++r) {
            // Between layers the residual addition is combined with the next layer's input norm.
            // After the last one the sum is left unnormalised, because cpPredict applies cp_norm
            // itself.
            if (l + 1 < d.layers)
                qwen_rms_norm_residual(xn + (size_t)r * C, x + (size_t)r * C, xn + (size_t)r * C,
                                       ctx->cp_layers[l + 1].input_norm, C, eps);
            else
                qwen_add_inplace(x + (size_t)r * C, xn + (size_t)r * C, C);
        }
    }
    memcpy(ctx->cp_x, x + C, sizeof(float) * C);
    free(x), free(xn), free(xT), free(yT), free(q), free(k), free(v), free(att), free(gu);
}

// The batch needs one format present in every weight of every layer, so a mix of formats, plain
// bf16 or any Q2_0 copy gives 0.
int decideTwoPositions(const qwen_tts_ctx* ctx, const Dims& d) {
    if (!qwen_cp_prefill2_requested()) return 0;
    bool allI8 = true, allQ4 = true;
    for (int l = 0; l < d.layers; ++l) {
        const cp_layer* L = &ctx->cp_layers[l];
        if (L->gate_up_q2 || L->down_q2) return 0;
        allI8 = allI8 && L->q_i8 && L->k_i8 && L->v_i8 && L->o_i8 && L->gate_up_i8 && L->down_i8;
        allQ4 = allQ4 && L->q_q4 && L->k_q4 && L->v_q4 && L->o_q4 && L->gate_up_q4 && L->down_q4;
    }
    // When both sets are complete int8 wins, although matvec would pick Q4_0 for the same weights.
    return allI8 ? 1 : allQ4 ? 2 : 0;
}

// Head j over the normed residual stream: arg-max (and the logits when captured).
int head(qwen_tts_ctx* ctx, const Dims& d, int j, const float* xn) {
    const q4_0_block* q4 = ctx->cp_lm_head_q4[j];
    const int8_t* i8 = ctx->cp_lm_head_i8[j];
    const float* s8 = ctx->cp_lm_head_i8_scale[j];
    const uint16_t* bf = ctx->cp_lm_head[j];
    const q4_0x8_block* q4x8 = ctx->cp_lm_head_q4x8[j];
    // Capturing is an extra product beside the arg-max kernels below, which return just an index;
    // it costs time but does not influence the code chosen.
    if (t_capture) matvec(t_capture + (size_t)j * d.books, nullptr, q4, i8, s8, bf, xn, d.books, d.C, q4x8);
    if (q4) return qwen_argmax_matvec_q4_0x8(xn, q4x8, q4, d.C, d.books);
    if (i8) return qwen_argmax_matvec_int8(xn, i8, s8, d.C, d.books);
    return qwen_argmax_matvec_bf16(xn, bf, d.C, d.books);
}

// dst = projection of row `row` of a bf16 table of `width` columns; zeros when out of range.
// `projectStart`, when given, receives the time the projection began (the look-up before it is the
// embedding's own time).
void embedRow(qwen_tts_ctx* ctx, float* dst, const uint16_t* table, int rows, int width, int row, float* tmp,
              double* projectStart = nullptr) {
    // A code outside the table acts as a zero embedding instead of failing the frame. The time is
    // still set, so the stage timings stay meaningful.
    if (!table || row < 0 || row >= rows) {
        memset(dst, 0, sizeof(float) * (size_t)ctx->cp_hidden_size);
        if (projectStart) *projectStart = monoMs();
        return;
    }
    const uint16_t* src = table + (size_t)row * width;
    // With a projection the row is widened into tmp and then projected into dst. Without one the
    // table's width equals the predictor's, so the row goes straight into dst.
    float* in = ctx->cp_mtp_weight ? tmp : dst;
    for (int i = 0; i < width; ++i) in[i] = qwen_bf16_to_f32(src[i]);
    if (projectStart) *projectStart = monoMs();
    if (ctx->cp_mtp_weight) cp_mtp_project(ctx, dst, in);
}

int cpPredict(qwen_tts_ctx* ctx, const float* hidden, int code0, int32_t* codes);

}  // namespace

extern "C" {

int qwen_cp_prefill2_requested(void) { return envBeginsWith1("QWEN_CP_PREFILL2") ? 1 : 0; }

// The pointer is per thread: it affects predictions made on the calling thread, and it must stay
// valid until it is replaced or set to null.
void qwen_cp_capture_logits(float* logits) { t_capture = logits; }

// Makes the next prediction read the environment again. The two-position decision is thread-local,
// so only the calling thread's is cleared.
void qwen_cp_reset_process_state(void) {
    {
        std::lock_guard<std::mutex> lock(g_diag_lock);
        if (g_dump) fclose(g_dump);
        g_dump = nullptr;
        g_diag_read = false;
        g_sparsity_on = false;
    }
    g_sparsity_total = 0;
    g_sparsity_small = 0;
    g_ttfa_trace = -1;
    t_two_position = -2;
}

// Reports -2 until a prediction on this thread has had to decide.
int qwen_cp_two_position_mode(void) { return t_two_position; }

void qwen_cp_set_fused_steps(int on) { g_fused_steps.store(on ? 1 : 0, std::memory_order_relaxed); }
uint64_t qwen_cp_fused_layer_passes(void) { return t_fused_layers; }

void qwen_cp_sparsity_totals(uint64_t* total, uint64_t* small) {
    if (total) *total = g_sparsity_total.load();
    if (small) *small = g_sparsity_small.load();
}

void qwen_cp_quantize_int8(qwen_tts_ctx* ctx) {
    // Does nothing unless the flag is set, which is why qwen_cp_prepare raises it around the call.
    // Running it again refills the same buffers.
    if (!ctx->use_int8 || !ctx->cp_layers) return;
    Dims d = dims(ctx);
    for (int l = 0; l < d.layers; ++l) layerInt8(d, &ctx->cp_layers[l]);
    for (int j = 0; j < kBooks; ++j)
        makeInt8(&ctx->cp_lm_head_i8[j], &ctx->cp_lm_head_i8_scale[j], ctx->cp_lm_head[j], d.books, d.C);
}

void qwen_cp_quantize_q4(qwen_tts_ctx* ctx) {
    if (!ctx->use_int4 || !ctx->cp_layers) return;
    Dims d = dims(ctx);
    const char* q2 = getenv("QWEN_CP_Q2_FFN");
    // "1" and "both" select Q2_0 for both halves of the feed-forward, "gateup" or "down" for one;
    // other values leave everything in Q4_0.
    bool both = q2 && (!strcmp(q2, "1") || !strcmp(q2, "both"));
    bool q2GateUp = both || (q2 && !strcmp(q2, "gateup"));
    bool q2Down = both || (q2 && !strcmp(q2, "down"));
    for (int l = 0; l < d.layers; ++l) layerQ4(d, &ctx->cp_layers[l], q2GateUp, q2Down);
    for (int j = 0; j < kBooks; ++j) {
        makeQ4(&ctx->cp_lm_head_q4[j], ctx->cp_lm_head[j], d.books, d.C);
        makeQ4x8(&ctx->cp_lm_head_q4x8[j], ctx->cp_lm_head_q4[j], d.books, d.C);
    }
}

// Copes with a partly loaded predictor, because the layers were allocated zeroed and absent parts
// are null. The layer count must still be the one used for loading.
void qwen_cp_free(qwen_tts_ctx* ctx) {
    if (!ctx) return;
    if (ctx->cp_layers) {
        for (int l = 0; l < ctx->cp_num_hidden_layers; ++l) {
            cp_layer* L = &ctx->cp_layers[l];
            freeNull(L->q_norm), freeNull(L->k_norm), freeNull(L->input_norm), freeNull(L->post_attn_norm);
            freeNull(L->gate_up);
            freeLayerInt8(L);
            freeLayerQ4(L);
            freeLayerQ2(L);
            freeNull(L->down_q2_mix);
        }
        freeNull(ctx->cp_layers);
    }
    for (int j = 0; j < kBooks; ++j) {
        // The embeddings and heads are borrowed from the model's mapping, so they are only
        // forgotten; the quantised copies are owned and freed.
        ctx->cp_codec_embedding[j] = nullptr;
        ctx->cp_lm_head[j] = nullptr;
        freeNull(ctx->cp_lm_head_i8[j]);
        freeNull(ctx->cp_lm_head_i8_scale[j]);
        freeNull(ctx->cp_lm_head_q4[j]);
        freeNull(ctx->cp_lm_head_q4x8[j]);
    }
    freeNull(ctx->cp_norm);
    ctx->cp_mtp_weight = nullptr;
    freeNull(ctx->cp_mtp_bias), freeNull(ctx->cp_mtp_i8), freeNull(ctx->cp_mtp_i8_scale);
    qwen_cp_free_state(ctx);
    ctx->cp_q2_down_ready = 0;
}

int qwen_cp_load(qwen_tts_ctx* ctx) {
    Dims d = dims(ctx);
    // An even head size is needed because the rotation splits a head into halves, and the head
    // counts must divide so that every key/value head serves the same number of query heads.
    if (d.layers < 1 || d.layers > QWEN_MAX_CP_LAYERS || d.C < 1 || d.CI < 1 || d.heads < 1 || d.kvHeads < 1 ||
        d.hd < 2 || d.hd % 2 || d.heads % d.kvHeads || d.H < 1 || d.books < 1) {
        fprintf(stderr, "Error: the model's Code Predictor configuration is missing or invalid\n");
        return -1;
    }
    if (!ctx->quiet) fprintf(stderr, "Loading Code Predictor weights (hidden=%d, layers=%d)...\n", d.C, d.layers);
    // Zeroed memory makes every pointer null, which qwen_cp_free and the make functions rely on.
    ctx->cp_layers = (cp_layer*)calloc((size_t)d.layers, sizeof(cp_layer));
    if (!ctx->cp_layers) {
        fprintf(stderr, "Error: Code Predictor allocation failed\n");
        return -1;
    }
    Loader ld{ctx};
    ctx->cp_norm = ld.vector("talker.code_predictor.model.norm.weight", d.C, true);
    char name[256];
    for (int l = 0; l < d.layers && !ld.failed; ++l) {
        cp_layer* L = &ctx->cp_layers[l];
        // Writes into the one shared name buffer, so the returned text holds only until the next
        // call.
        auto nm = [&](const char* what) {
            snprintf(name, sizeof(name), "talker.code_predictor.model.layers.%d.%s", l, what);
            return name;
        };
        L->q_proj = ld.matrix(nm("self_attn.q_proj.weight"), d.cq, d.C, true);
        L->k_proj = ld.matrix(nm("self_attn.k_proj.weight"), d.ckv, d.C, true);
        L->v_proj = ld.matrix(nm("self_attn.v_proj.weight"), d.ckv, d.C, true);
        L->o_proj = ld.matrix(nm("self_attn.o_proj.weight"), d.C, d.cq, true);
        L->q_norm = ld.vector(nm("self_attn.q_norm.weight"), d.hd, true);
        L->k_norm = ld.vector(nm("self_attn.k_norm.weight"), d.hd, true);
        L->input_norm = ld.vector(nm("input_layernorm.weight"), d.C, true);
        L->post_attn_norm = ld.vector(nm("post_attention_layernorm.weight"), d.C, true);
        L->gate_proj = ld.matrix(nm("mlp.gate_proj.weight"), d.CI, d.C, true);
        L->up_proj = ld.matrix(nm("mlp.up_proj.weight"), d.CI, d.C, true);
        L->down_proj = ld.matrix(nm("mlp.down_proj.weight"), d.C, d.CI, true);
        // Both parts may be null after a failure, so they are interleaved only once the whole
        // layer has loaded.
        if (!ld.failed) {
            L->gate_up = buildGateUp(L->gate_proj, L->up_proj, d.CI, d.C);
            if (!L->gate_up) {
                fprintf(stderr, "Error: Code Predictor allocation failed\n");
                ld.failed = true;
            }
        }
    }
    // Input width of the projection: the Talker's width when it differs from the predictor's.
    ctx->cp_mtp_in = d.H != d.C ? d.H : d.C;
    for (int j = 0; j < kBooks && !ld.failed; ++j) {
        snprintf(name, sizeof(name), "talker.code_predictor.lm_head.%d.weight", j);
        // Heads read the predictor's own width, while the embeddings below have the projection's
        // input width; the two differ when the Talker is wider or narrower than the predictor.
        ctx->cp_lm_head[j] = ld.matrix(name, d.books, d.C, true);
        snprintf(name, sizeof(name), "talker.code_predictor.model.codec_embedding.%d.weight", j);
        ctx->cp_codec_embedding[j] = ld.matrix(name, d.books, ctx->cp_mtp_in, true);
    }
    if (!ld.failed && d.H != d.C) {
        ctx->cp_mtp_weight = ld.matrix("talker.code_predictor.small_to_mtp_projection.weight", d.C, d.H, true);
        const tovin_st_tensor* bias = ld.find("talker.code_predictor.small_to_mtp_projection.bias");
        // The bias is optional: when it is missing or not bf16 it is left out, and the projection
        // runs without one.
        if (bias && bias->dtype == TOVIN_BF16) ctx->cp_mtp_bias = ld.vector(bias->name, d.C, false);
        // The projection has an int8 copy but no Q4_0 one, so int4 mode uses int8 here as well. If
        // the copy could not be made, the bf16 matrix is used.
        if (!ld.failed && (ctx->use_int8 || ctx->use_int4)) {
            makeInt8(&ctx->cp_mtp_i8, &ctx->cp_mtp_i8_scale, ctx->cp_mtp_weight, d.C, d.H);
            if (!ctx->quiet && ctx->cp_mtp_i8)
                fprintf(stderr, "  MTP projection quantized to INT8 (%d x %d)\n", d.C, d.H);
        }
        if (!ctx->quiet) fprintf(stderr, "  MTP projection: %d -> %d\n", d.H, d.C);
    }
    if (ld.failed) {
        qwen_cp_free(ctx);
        return -1;
    }

    // If this fails, it has already released everything loaded here.
    return qwen_cp_prepare(ctx);
}

void qwen_cp_free_state(qwen_tts_ctx* ctx) {
    if (!ctx) return;
    // Working buffers and caches only; the weights are untouched, so qwen_cp_alloc_state can be
    // called again afterwards.
    freeNull(ctx->cp_k_cache), freeNull(ctx->cp_v_cache);
    freeNull(ctx->cp_x), freeNull(ctx->cp_q), freeNull(ctx->cp_k), freeNull(ctx->cp_v), freeNull(ctx->cp_attn);
    freeNull(ctx->cp_gate_up), freeNull(ctx->cp_x_norm), freeNull(ctx->cp_scratch), freeNull(ctx->cp_down);
    freeNull(ctx->cp_rope_cos), freeNull(ctx->cp_rope_sin);
}

int qwen_cp_alloc_state(qwen_tts_ctx* ctx) {
    Dims d = dims(ctx);
    size_t cacheBytes = sizeof(uint16_t) * (size_t)d.layers * kPos * d.ckv;
    int half = d.hd / 2;
    ctx->cp_k_cache = (uint16_t*)alignedZero(cacheBytes);
    ctx->cp_v_cache = (uint16_t*)alignedZero(cacheBytes);
    ctx->cp_x = (float*)alignedZero(sizeof(float) * d.C);
    ctx->cp_x_norm = (float*)alignedZero(sizeof(float) * d.C);
    ctx->cp_down = (float*)alignedZero(sizeof(float) * d.C);
    ctx->cp_q = (float*)alignedZero(sizeof(float) * d.cq);
    ctx->cp_k = (float*)alignedZero(sizeof(float) * d.ckv);
    ctx->cp_v = (float*)alignedZero(sizeof(float) * d.ckv);
    ctx->cp_attn = (float*)alignedZero(sizeof(float) * d.cq);
    ctx->cp_gate_up = (float*)alignedZero(sizeof(float) * 2 * d.CI);
    // Shared by the SwiGLU, which needs CI floats, and the Q2_0 down result, which needs C, so it
    // takes the larger size.
    ctx->cp_scratch = (float*)alignedZero(sizeof(float) * (d.CI > d.C ? d.CI : d.C));
    ctx->cp_rope_cos = (float*)alignedAlloc(sizeof(float) * kPos * half);
    ctx->cp_rope_sin = (float*)alignedAlloc(sizeof(float) * kPos * half);
    // All or nothing: when one buffer is missing the rest are freed, and no later code has to test
    // them singly.
    if (!ctx->cp_k_cache || !ctx->cp_v_cache || !ctx->cp_x || !ctx->cp_x_norm || !ctx->cp_down || !ctx->cp_q ||
        !ctx->cp_k || !ctx->cp_v || !ctx->cp_attn || !ctx->cp_gate_up || !ctx->cp_scratch || !ctx->cp_rope_cos ||
        !ctx->cp_rope_sin) {
        qwen_cp_free_state(ctx);
        return -1;
    }
    for (int i = 0; i < half; ++i) {
        // Pair i turns by p * theta^(-2i / hd). With theta 10000 and hd 4, pair 0 turns by p and
        // pair 1 by p * 0.01, so position 3 gives 3 and 0.03 radians.
        float inv = powf(ctx->rope_theta, -(float)(2 * i) * (1.0f / (float)d.hd));
        for (int p = 0; p < kPos; ++p) {
            float a = (float)p * inv;
            ctx->cp_rope_cos[p * half + i] = cosf(a);
            ctx->cp_rope_sin[p * half + i] = sinf(a);
        }
    }
    return 0;
}

// Formats are settled in three passes: the whole predictor, then the heads, then single layers. A
// later pass frees what an earlier one made, so the most specific setting wins.
int qwen_cp_prepare(qwen_tts_ctx* ctx) {
    Dims d = dims(ctx);
    if (qwen_cp_alloc_state(ctx) != 0) {
        fprintf(stderr, "Error: Code Predictor allocation failed\n");
        qwen_cp_free(ctx);
        return -1;
    }

    int int8 = ctx->use_int8, int4 = ctx->use_int4;
    const char* prec = getenv("QWEN_CP_PREC");
    // A non-empty setting replaces both flags. Any word other than "int8" or "int4" switches both
    // off and leaves the predictor in bf16.
    if (prec && prec[0]) {
        int8 = strcmp(prec, "int8") == 0;
        int4 = strcmp(prec, "int4") == 0;
        if (!ctx->quiet) fprintf(stderr, "  [QWEN_CP_PREC=%s] CP precision decoupled from Talker\n", prec);
    }
    if (int8) {
        if (!ctx->quiet) fprintf(stderr, "  Quantizing CP weights to INT8 (per-row absmax)...\n");
        // The quantiser checks the context's flag, which may be off when the environment chose the
        // format. It is raised for the call and restored, so the rest of the model keeps its own
        // setting.
        int saved = ctx->use_int8;
        ctx->use_int8 = 1;
        qwen_cp_quantize_int8(ctx);
        ctx->use_int8 = saved;
        // The closing line of each quantisation is printed even when loading quietly.
        fprintf(stderr, "  INT8 quantization done (%d layers + 15 lm_heads)\n", d.layers);
    }
    if (int4) {
        if (!ctx->quiet) fprintf(stderr, "  Quantizing CP weights to Q4_0 (--int4)...\n");
        int saved = ctx->use_int4;
        ctx->use_int4 = 1;
        qwen_cp_quantize_q4(ctx);
        ctx->use_int4 = saved;
        fprintf(stderr, "  Q4_0 quantization done (%d layers + 15 lm_heads)\n", d.layers);
    }
    const char* headPrec = getenv("QWEN_CP_LMHEAD_PREC");
    if (headPrec && headPrec[0]) {
        if (!ctx->quiet)
            fprintf(stderr, "  [QWEN_CP_LMHEAD_PREC=%s] lm_head precision decoupled from transformer\n", headPrec);
        for (int j = 0; j < kBooks; ++j) {
            // Every copy goes before the new one is made; otherwise an old Q4_0 copy would keep
            // precedence over a new int8 one. An unknown word leaves the head in bf16.
            freeNull(ctx->cp_lm_head_q4[j]);
            freeNull(ctx->cp_lm_head_q4x8[j]);
            freeNull(ctx->cp_lm_head_q4x8[j]);
            freeNull(ctx->cp_lm_head_i8[j]);
            freeNull(ctx->cp_lm_head_i8_scale[j]);
            if (!strcmp(headPrec, "int4")) {
                makeQ4(&ctx->cp_lm_head_q4[j], ctx->cp_lm_head[j], d.books, d.C);
                makeQ4x8(&ctx->cp_lm_head_q4x8[j], ctx->cp_lm_head_q4[j], d.books, d.C);
            } else if (!strcmp(headPrec, "int8"))
                makeInt8(&ctx->cp_lm_head_i8[j], &ctx->cp_lm_head_i8_scale[j], ctx->cp_lm_head[j], d.books, d.C);
        }
    }
    const char* layerPrec = getenv("QWEN_CP_LAYER_PREC");
    if (layerPrec && layerPrec[0]) {
        char list[256];
        // Splitting writes zeros over the commas, so it works on a copy and leaves the environment
        // text intact.
        snprintf(list, sizeof(list), "%s", layerPrec);
        // One entry per layer from layer 0; an empty entry is an entry too (its layer stays bf16).
        char* tok = list;
        // With "int4,,int8", layer 0 becomes Q4_0, layer 1 bf16 and layer 2 int8. Layers after the
        // last entry keep what the earlier passes gave them.
        for (int l = 0; tok && l < d.layers; ++l) {
            char* comma = strchr(tok, ',');
            if (comma) *comma = 0;
            char* next = comma ? comma + 1 : nullptr;
            if (!ctx->quiet) fprintf(stderr, "  [QWEN_CP_LAYER_PREC] layer %d -> %s\n", l, tok);
            cp_layer* L = &ctx->cp_layers[l];
            freeLayerQ4(L);
            freeLayerQ2(L);
            freeLayerInt8(L);
            if (!strcmp(tok, "int4")) layerQ4(d, L, false, false);
            else if (!strcmp(tok, "int8")) layerInt8(d, L);
            tok = next;
        }
    }
    if (!ctx->quiet)
        fprintf(stderr, "  Code Predictor: %d layers loaded, q_dim=%d kv_dim=%d%s\n", d.layers, d.cq, d.ckv,
                ctx->use_int4 ? " [INT4]" : ctx->use_int8 ? " [INT8]" : "");
    return 0;
}

void cp_mtp_project(qwen_tts_ctx* ctx, float* dst, const float* src) {
    int C = ctx->cp_hidden_size;
    // Without a projection the two widths are equal and the vector is copied; src and dst must not
    // overlap.
    if (!ctx->cp_mtp_weight) {
        memcpy(dst, src, sizeof(float) * (size_t)C);
        return;
    }
    if (ctx->cp_mtp_i8) qwen_matvec_int8(dst, ctx->cp_mtp_i8, ctx->cp_mtp_i8_scale, src, C, ctx->cp_mtp_in);
    else qwen_matvec_bf16(dst, ctx->cp_mtp_weight, src, C, ctx->cp_mtp_in);
    if (ctx->cp_mtp_bias) qwen_add_inplace(dst, ctx->cp_mtp_bias, C);
}

// Advances one position through all layers. x is the residual stream, updated in place; xn is
// working space. On return x lacks the final norm, and this position's keys and values are cached
// for later ones.
void cp_transformer_step(qwen_tts_ctx* ctx, float* x, float* xn, int pos) {
    Dims d = dims(ctx);
    float eps = ctx->rms_norm_eps;
    qwen_rms_norm(xn, x, ctx->cp_layers[0].input_norm, 1, d.C, eps);
    for (int l = 0; l < d.layers; ++l) {
        cp_layer* L = &ctx->cp_layers[l];
        // The fused form is tried first. If it declines, nothing has been computed, and the plain
        // path below does the product and attend separately.
        const bool fusedQkv = fusedSteps() && qkvAttendFused(ctx, d, l, xn, pos);
        if (!fusedQkv) {
            // The joint kernels need all three matrices in one format; when a copy is missing, the
            // next format is tried and bf16 ends the chain.
            if (L->q_q4 && L->k_q4 && L->v_q4)
                qwen_matvec_q4_0x8_qkv(ctx->cp_q, ctx->cp_k, ctx->cp_v, L->q_q4x8, L->k_q4x8, L->v_q4x8, L->q_q4,
                                       L->k_q4, L->v_q4, xn, d.C, d.cq, d.ckv);
            else if (L->q_i8 && L->k_i8 && L->v_i8)
                qwen_matvec_int8_qkv(ctx->cp_q, ctx->cp_k, ctx->cp_v, L->q_i8, L->q_i8_scale, L->k_i8,
                                     L->k_i8_scale, L->v_i8, L->v_i8_scale, xn, d.C, d.cq, d.ckv);
            else
                qwen_matvec_bf16_qkv(ctx->cp_q, ctx->cp_k, ctx->cp_v, L->q_proj, L->k_proj, L->v_proj, xn, d.C,
                                     d.cq, d.ckv);
            attend(ctx, d, l, ctx->cp_q, ctx->cp_k, ctx->cp_v, pos, ctx->cp_attn);
        }
        // xn has served as the input of q, k and v by now, so it can take the attention's output
        // projection.
        matvec(xn, nullptr, L->o_q4, L->o_i8, L->o_i8_scale, L->o_proj, ctx->cp_attn, d.C, d.cq, L->o_q4x8);
        qwen_rms_norm_residual(xn, x, xn, L->post_attn_norm, d.C, eps);
        const bool fusedFfn = fusedSteps() && feedForwardFused(ctx, d, L, xn, ctx->cp_down);
        if (!fusedFfn) feedForward(ctx, d, L, xn, ctx->cp_down);
        // Counts a layer only when both halves ran fused, so the total shows whether the fused
        // path is really taken.
        if (fusedQkv && fusedFfn) ++t_fused_layers;
        if (l + 1 < d.layers)
            qwen_rms_norm_residual(xn, x, ctx->cp_down, ctx->cp_layers[l + 1].input_norm, d.C, eps);
        else
            qwen_add_inplace(x, ctx->cp_down, d.C);
    }
}

void qwen_cp_fail_next_predictions(int count) { g_fail_predictions.store(count < 0 ? 0 : count); }

int qwen_cp_predict(qwen_tts_ctx* ctx, const float* hidden, int code0, int32_t* codes) {
    // The first test avoids decrementing when nothing is pending; the second settles races. If two
    // threads both see 1, one takes it and fails while the other gets 0 and runs normally.
    if (g_fail_predictions.load() > 0 && g_fail_predictions.fetch_sub(1) > 0) return -1;
    qwen_mm_component(QWEN_COMP_CP);
    QWEN_REGION_BEGIN(QWEN_RGN_CP_DECODE_TOTAL);
    // Kept in a separate function so that its early returns still reach the end of the profiling
    // region.
    int rc = cpPredict(ctx, hidden, code0, codes);
    QWEN_REGION_END(QWEN_RGN_CP_DECODE_TOTAL);
    return rc;
}

}  // extern "C"

namespace {

// Position 0 takes the Talker's hidden state and position 1 the embedding of code0, which together
// give codes[0]. Each later position takes the code just chosen and gives the next one.
int cpPredict(qwen_tts_ctx* ctx, const float* hidden, int code0, int32_t* codes) {
    Dims d = dims(ctx);
    readDiagnosticsOnce();
    // The extra Q2_0 down copies are made on the first prediction that mixes. The flag is set even
    // if one could not be made; feedForward then skips the mix for that layer.
    if (ctx->cp_q2_down_mix > 0.0f && !ctx->cp_q2_down_ready) {
        for (int l = 0; l < d.layers; ++l) {
            cp_layer* L = &ctx->cp_layers[l];
            if (L->down_proj && !L->down_q2_mix) makeQ2(&L->down_q2_mix, L->down_proj, d.C, d.CI);
        }
        ctx->cp_q2_down_ready = 1;
    }
    // Per-thread vectors: the projected codebook-0 embedding and the widened input row.
    int need = d.C + ctx->cp_mtp_in;
    // Old contents are not needed, so the buffer is replaced rather than resized. After a failed
    // allocation the size is 0, and the next call tries again.
    if (t_e0_size < need) {
        free(t_e0);
        t_e0 = (float*)alignedAlloc(sizeof(float) * (size_t)need);
        t_e0_size = t_e0 ? need : 0;
        if (!t_e0) return -1;
    }
    float* e0 = t_e0;
    // One allocation holds both vectors: e0 has the first C floats, and tmp has the cp_mtp_in
    // floats after them.
    float* tmp = t_e0 + d.C;
    cp_mtp_project(ctx, ctx->cp_x, hidden);
    // Codebook 0 uses the Talker's own embedding table, whose rows are H wide; the later codebooks
    // use the predictor's tables.
    embedRow(ctx, e0, ctx->codec_embedding, ctx->codec_vocab_size, d.H, code0, tmp);

    // Mixing is done in feedForward, which the two-row batch does not go through, so the positions
    // run one at a time here.
    if (ctx->cp_q2_down_mix > 0.0f) {
        cp_transformer_step(ctx, ctx->cp_x, ctx->cp_x_norm, 0);
        memcpy(ctx->cp_x, e0, sizeof(float) * d.C);
        cp_transformer_step(ctx, ctx->cp_x, ctx->cp_x_norm, 1);
    } else {
        // Decided on the thread's first prediction that gets here and kept until the state is
        // reset, so later format changes are not noticed.
        if (t_two_position == -2) t_two_position = decideTwoPositions(ctx, d);
        if (t_two_position == 0) {
            cp_transformer_step(ctx, ctx->cp_x, ctx->cp_x_norm, 0);
            memcpy(ctx->cp_x, e0, sizeof(float) * d.C);
            cp_transformer_step(ctx, ctx->cp_x, ctx->cp_x_norm, 1);
        } else {
            // A separate copy is needed because twoPositions writes cp_x, both for its result and
            // when it falls back to single steps.
            float* x0 = (float*)malloc(sizeof(float) * d.C);
            if (!x0) return -1;
            memcpy(x0, ctx->cp_x, sizeof(float) * d.C);
            twoPositions(ctx, d, x0, e0, t_two_position);
            free(x0);
        }
    }
    qwen_rms_norm(ctx->cp_x_norm, ctx->cp_x, ctx->cp_norm, 1, d.C, ctx->rms_norm_eps);
    codes[0] = head(ctx, d, 0, ctx->cp_x_norm);

    bool trace = ttfaTrace();
    double tEmbed = 0, tProj = 0, tStep = 0, tNorm = 0, tHead = 0, start = trace ? monoMs() : 0;
    // For j = 1 the input is codes[0] looked up in table 0, the step runs at position 2, and head
    // 1 picks codes[1]. The last step is at position kBooks.
    for (int j = 1; j < kBooks; ++j) {
        double t0 = trace ? monoMs() : 0, tp = 0;
        // Forced codes replace the input of the next step only; codes still receives what the
        // model predicted.
        int prev = ctx->forced_codes ? ctx->forced_codes[j - 1] : codes[j - 1];
        embedRow(ctx, ctx->cp_x, ctx->cp_codec_embedding[j - 1], d.books, ctx->cp_mtp_in, prev, tmp,
                 trace ? &tp : nullptr);
        double t1 = trace ? monoMs() : 0;
        cp_transformer_step(ctx, ctx->cp_x, ctx->cp_x_norm, j + 1);
        double t2 = trace ? monoMs() : 0;
        qwen_rms_norm(ctx->cp_x_norm, ctx->cp_x, ctx->cp_norm, 1, d.C, ctx->rms_norm_eps);
        double t3 = trace ? monoMs() : 0;
        codes[j] = head(ctx, d, j, ctx->cp_x_norm);
        // embedRow sets tp between the look-up and the projection, which lets one call be charged
        // to two stages.
        if (trace) {
            double t4 = monoMs();
            tEmbed += tp - t0, tProj += t1 - tp, tStep += t2 - t1, tNorm += t3 - t2, tHead += t4 - t3;
        }
    }
    {
        // The lock is held for the whole line so that frames from different threads do not mix,
        // and the flush keeps finished lines if the process ends abruptly.
        std::lock_guard<std::mutex> lock(g_diag_lock);
        if (g_dump) {
            fprintf(g_dump, "%d", code0);
            for (int j = 0; j < kBooks; ++j) fprintf(g_dump, " %d", codes[j]);
            fputc('\n', g_dump);
            fflush(g_dump);
        }
    }
    if (trace) {
        // unacc is the time inside the loop that no stage claimed. The clock starts after
        // codes[0], so the first two positions are not part of the total.
        double total = monoMs() - start, sum = tEmbed + tProj + tStep + tNorm + tHead;
        fprintf(stderr, "[CPX] v=1 embed=%.4f proj=%.4f step=%.4f norm=%.4f head=%.4f sum=%.4f total=%.4f unacc=%.4f\n",
                tEmbed, tProj, tStep, tNorm, tHead, sum, total, total - sum);
    }
    return 0;
}

}  // namespace

