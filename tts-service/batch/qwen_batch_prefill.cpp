// Sliced Talker prefill: a plan call prepares the engine context (cache room, reuse of a cached
// prompt prefix, work rows), then range calls run the Talker over a few prompt positions each,
// between the frame steps of the requests already generating. In matrix-matrix mode the products
// run on packed strips of weight rows made from the stored weights as they are needed, so no whole
// matrix is converted; in f32 mode each layer's weights are made f32 first and multiplied by BLAS.
#include "tts-service/batch/qwen_batch.h"

#include <cblas.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_talker.h"

namespace {

void* block(size_t bytes) {
    size_t rounded = (bytes + 63) / 64 * 64;
    return aligned_alloc(64, rounded ? rounded : 64);
}

int qDim(const qwen_tts_ctx* c) { return c->num_attention_heads * c->head_dim; }
int kvDim(const qwen_tts_ctx* c) { return c->num_key_value_heads * c->head_dim; }

bool rowsReady(const qwen_tts_ctx* c) {
    return c->pf_x && c->pf_x_norm && c->pf_q && c->pf_k && c->pf_v && c->pf_attn && c->pf_gate_up && c->pf_proj;
}
void growRows(qwen_tts_ctx* c, int n) {
    if (n <= c->pf_capacity && rowsReady(c)) return;
    float** rows[] = {&c->pf_x, &c->pf_x_norm, &c->pf_q, &c->pf_k, &c->pf_v, &c->pf_attn, &c->pf_gate_up, &c->pf_proj};
    for (float** r : rows) {
        free(*r);
        *r = nullptr;
    }
    const size_t N = (size_t)n, H = (size_t)c->hidden_size, I = (size_t)c->intermediate_size;
    const size_t q = (size_t)qDim(c), kv = (size_t)kvDim(c);
    c->pf_x = (float*)block(sizeof(float) * N * H);
    c->pf_x_norm = (float*)block(sizeof(float) * N * H);
    c->pf_q = (float*)block(sizeof(float) * N * q);
    c->pf_k = (float*)block(sizeof(float) * N * kv);
    c->pf_v = (float*)block(sizeof(float) * N * kv);
    c->pf_attn = (float*)block(sizeof(float) * N * q);
    c->pf_gate_up = (float*)block(sizeof(float) * N * 2 * I);
    c->pf_proj = (float*)block(sizeof(float) * N * H);
    c->pf_capacity = rowsReady(c) ? n : 0;
}

// Nearest bf16, ties to even.
uint16_t bf16Nearest(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    if ((u & 0x7f800000u) == 0x7f800000u) return (uint16_t)((u >> 16) | ((u & 0xffff) ? 0x40 : 0));
    u += 0x7fffu + ((u >> 16) & 1u);
    return (uint16_t)(u >> 16);
}

int g_quant = -1;
int g_matmat = -1;
int g_int8mm = -1;
int g_chunk = 0;

// "QWEN_PREFILL_MATMAT": the matrix-matrix mode, on where a matrix-matrix kernel is at hand. Here that
// kernel is the packed panel product of our own AVX2/AVX-512 kernels, so the mode is on unless the
// setting is given with another first character than "1". Read once.
bool matmatMode() {
    if (g_matmat < 0) {
        const char* v = getenv("QWEN_PREFILL_MATMAT");
        g_matmat = v == nullptr || v[0] == '1' ? 1 : 0;
    }
    return g_matmat == 1;
}

// "QWEN_PREFILL_INT8MM": in matrix-matrix mode, projections whose layer has int8 weights are made
// from those. Read once.
bool int8Products() {
    if (g_int8mm < 0) {
        const char* v = getenv("QWEN_PREFILL_INT8MM");
        g_int8mm = v != nullptr && v[0] == '1' ? 1 : 0;
    }
    return g_int8mm == 1;
}

// "QWEN_PREFILL_CHUNK": the rows of the slice that meet each packed weight panel at a time in
// matrix-matrix mode, 16 to 64 (16 when unset or not a number). The packed product takes any row
// count, so the whole range is honoured. Read once.
int rowChunk() {
    if (g_chunk == 0) {
        const char* v = getenv("QWEN_PREFILL_CHUNK");
        char* end = nullptr;
        const long n = v != nullptr && v[0] != '\0' ? strtol(v, &end, 10) : 16;
        const long parsed = end == v ? 16 : n;
        g_chunk = parsed < 16 ? 16 : parsed > 64 ? 64 : (int)parsed;
    }
    return g_chunk;
}

// The instruction family the packed product runs on (its shape-census leaf).
int packedLeaf() {
    const int isa = qwen_isa_active();
    return isa >= QWEN_ISA_AVX512 ? QWEN_LEAF_AVX512F : isa >= QWEN_ISA_AVX2 ? QWEN_LEAF_AVX2 : QWEN_LEAF_SCALAR;
}

// The stored forms of one layer matrix.
struct SliceWeight {
    const uint16_t* bf16;
    const int8_t* i8;
    const float* i8_scale;
    const q4_0_block* q4;
    const q6_0_block* q6;
};

bool hasInt8(const SliceWeight& w) { return w.i8 != nullptr && w.i8_scale != nullptr; }

// Matrix-matrix mode: y[m][n] = x[m][k] . W[n][k]^T on the prefill's packed strips, made as they
// are needed and spread over the threads, the rows of x a chunk at a time. From the int8 copy when
// `int8` is set, else from the bf16 weights; a bf16 copy already released is made from the
// quantised copy instead (never read as zeros). False when a strip buffer could not be had.
bool sliceProduct(float* y, const float* x, const SliceWeight& w, int m, int n, int k, bool int8) {
    if (qwen_census_enabled()) {
        qwen_census_op(41, n, k, m);
        qwen_census_leaf(packedLeaf());
    }
    if (int8)
        return tk_prefill_product_rows(y, x, nullptr, w.i8, w.i8_scale, nullptr, nullptr, m, n, k, 1, rowChunk()) == 0;
    return tk_prefill_product_rows(y, x, w.bf16, w.i8, w.i8_scale, w.q4, w.q6, m, n, k, w.bf16 == nullptr ? 1 : 0,
                                   rowChunk()) == 0;
}

// f32 mode: y[m][n] = x[m][k] . W[n][k]^T with W already f32, one BLAS product.
void blasProduct(float* y, const float* x, const float* w, int m, int n, int k) {
    if (qwen_census_enabled()) {
        qwen_census_op(41, n, k, m);
        qwen_census_leaf(QWEN_LEAF_BLAS);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, x, k, w, k, 0.0f, y, n);
}

// The six f32 weight blocks of the work area: q, k, v, o, gate_up, down. Allocated by the plan with
// the work rows and kept with the context.
size_t weightFloats(const qwen_tts_ctx* c, int which) {
    const size_t H = (size_t)c->hidden_size, I = (size_t)c->intermediate_size;
    const size_t q = (size_t)c->num_attention_heads * c->head_dim, kv = (size_t)c->num_key_value_heads * c->head_dim;
    const size_t sizes[6] = {q * H, kv * H, kv * H, H * q, 2 * I * H, H * I};
    return sizes[which];
}
bool weightBlocksReady(qwen_tts_ctx* c) {
    for (int i = 0; i < 6; ++i)
        if (c->pf_weights[i] == nullptr) c->pf_weights[i] = (float*)block(sizeof(float) * weightFloats(c, i));
    for (float* w : c->pf_weights)
        if (w == nullptr) return false;
    return true;
}

// One matrix made f32 in row blocks over the threads.
struct Materialise {
    float* dst;
    SliceWeight w;
    int rows, cols, quantized;
};
constexpr int kMaterialiseRows = 64;
void materialiseTask(uint64_t index, uint64_t, void* arg) {
    const Materialise& m = *(const Materialise*)arg;
    const int r0 = (int)index * kMaterialiseRows;
    const int rows = m.rows - r0 < kMaterialiseRows ? m.rows - r0 : kMaterialiseRows;
    const size_t nb = (size_t)(m.cols / QWEN_QK);
    tk_prefill_weight_f32(m.dst + (size_t)r0 * m.cols, m.w.bf16 ? m.w.bf16 + (size_t)r0 * m.cols : nullptr,
                          m.w.i8 ? m.w.i8 + (size_t)r0 * m.cols : nullptr, m.w.i8_scale ? m.w.i8_scale + r0 : nullptr,
                          m.w.q4 ? m.w.q4 + (size_t)r0 * nb : nullptr, m.w.q6 ? m.w.q6 + (size_t)r0 * nb : nullptr, rows,
                          m.cols, m.quantized);
}
void materialise(float* dst, const SliceWeight& w, int rows, int cols, int quantized) {
    Materialise m{dst, w, rows, cols, quantized};
    qwen_parallel((uint64_t)((rows + kMaterialiseRows - 1) / kMaterialiseRows), materialiseTask, &m);
}

void region(bool on, int id, bool begin) {
    if (!on) return;
    if (begin) qwen_region_begin_(id);
    else qwen_region_end_(id);
}

}  // namespace

extern "C" {

int qwen_talker_prefill_plan(qwen_tts_ctx* ctx, int positions, int* reused_out) {
    if (reused_out) *reused_out = 0;
    if (!ctx || !ctx->layers || positions <= 0 || kv_cache_grow(ctx, positions) != 0) return -1;
    const bool cacheOn = qwen_prefix_cache_enabled() != 0;
    const float *keys = nullptr, *values = nullptr;
    int reused = cacheOn ? qwen_prefix_cache_find(ctx, &keys, &values) : 0;
    if (reused >= positions) return -1;
    if (cacheOn && reused == 0 && ctx->pfx_len > 0 && ctx->pfx_len < positions && qwen_prefix_cache_has_free()) return 1;
    growRows(ctx, positions);
    if (!rowsReady(ctx) || !weightBlocksReady(ctx)) {
        fprintf(stderr, "Error: sliced prefill allocation failed\n");
        return -1;
    }
    const int L = ctx->num_hidden_layers, kvd = kvDim(ctx);
    if (reused > 0) {
        if (qwen_prefix_cache_note(1) || !ctx->quiet)
            fprintf(stderr, "  Prefix cache HIT: %d/%d positions reused, computing %d\n", reused, positions, positions - reused);
        for (int l = 0; l < L; ++l) {
            uint16_t* kc = ctx->k_cache + (size_t)l * ctx->kv_capacity * kvd;
            uint16_t* vc = ctx->v_cache + (size_t)l * ctx->kv_capacity * kvd;
            const float* ks = keys + (size_t)l * reused * kvd;
            const float* vs = values + (size_t)l * reused * kvd;
            for (size_t i = 0; i < (size_t)reused * kvd; ++i) {
                kc[i] = bf16Nearest(ks[i]);
                vc[i] = bf16Nearest(vs[i]);
            }
        }
    } else if (cacheOn && ctx->pfx_len > 0) {
        qwen_prefix_cache_note(0);
    }
    ctx->kv_len = reused;
    if (reused_out) *reused_out = reused;
    return 0;
}

int qwen_talker_prefill_range(qwen_tts_ctx* ctx, const float* embeddings, int positions, int reused, int begin,
                              int end) {
    if (!ctx || !embeddings || begin < 0 || begin >= end || end > positions - reused) return -1;
    if (!rowsReady(ctx) || ctx->pf_capacity < end - begin) return -1;
    const int n = end - begin, a = reused + begin;
    const int H = ctx->hidden_size, I = ctx->intermediate_size, L = ctx->num_hidden_layers;
    const int nh = ctx->num_attention_heads, nkv = ctx->num_key_value_heads, hd = ctx->head_dim;
    const int qd = qDim(ctx), kvd = kvDim(ctx);
    const float eps = ctx->rms_norm_eps, scale = 1.0f / sqrtf((float)hd);
    if (a + n > ctx->kv_capacity || a + n > ctx->rope_positions) return -1;
    int saved = qwen_mm_component_get();
    qwen_mm_component(QWEN_COMP_TALKER);
    const bool cm = qwen_costmap_level() > 0;
    region(cm, 1, true);
    if (g_quant < 0) {
        const char* v = getenv("QWEN_PREFILL_QUANT");
        g_quant = v && v[0] == '1' ? 1 : 0;
    }
    float* const* W = ctx->pf_weights;
    // The whole layer stack over the slice's rows, from its embeddings: in f32 mode from the f32 blocks,
    // else on the packed product, from the int8 copies when they are asked for and the projection has
    // them. False when a packed product could not have its buffers; nothing past the slice's own rows
    // and cache positions has been written then, so the slice can be run again.
    const auto layers = [&](bool f32) {
        memcpy(ctx->pf_x, embeddings + (size_t)a * H, sizeof(float) * (size_t)n * H);
        const bool int8mm = !f32 && int8Products();
        const auto project = [&](float* y, const float* x, const SliceWeight& w, float* w32, int rows, int cols,
                                 bool int8) {
            if (!f32) return sliceProduct(y, x, w, n, rows, cols, int8);
            blasProduct(y, x, w32, n, rows, cols);
            return true;
        };
        bool ok = true;
        for (int l = 0; l < L && ok; ++l) {
            const talker_layer& ly = ctx->layers[l];
            const SliceWeight wq{ly.q_proj, ly.q_i8, ly.q_i8_scale, ly.q_q4, ly.q_q6};
            const SliceWeight wk{ly.k_proj, ly.k_i8, ly.k_i8_scale, ly.k_q4, ly.k_q6};
            const SliceWeight wv{ly.v_proj, ly.v_i8, ly.v_i8_scale, ly.v_q4, ly.v_q6};
            const SliceWeight wo{ly.o_proj, ly.o_i8, ly.o_i8_scale, ly.o_q4, ly.o_q6};
            const SliceWeight wgu{ly.gate_up, ly.gate_up_i8, ly.gate_up_i8_scale, ly.gate_up_q4, ly.gate_up_q6};
            const SliceWeight wd{ly.down_proj, ly.down_i8, ly.down_i8_scale, ly.down_q4, ly.down_q6};
            if (f32) {
                region(cm, 10, true);
                materialise(W[0], wq, qd, H, g_quant);
                materialise(W[1], wk, kvd, H, g_quant);
                materialise(W[2], wv, kvd, H, g_quant);
                materialise(W[3], wo, H, qd, g_quant);
                materialise(W[4], wgu, 2 * I, H, g_quant);
                materialise(W[5], wd, H, I, g_quant);
                region(cm, 10, false);
            }
            region(cm, 2, true);
            qwen_rms_norm(ctx->pf_x_norm, ctx->pf_x, ly.input_norm, n, H, eps);
            region(cm, 2, false);
            region(cm, 3, true);
            // Queries, keys and values go to the int8 kernel together, only when all three have int8 copies.
            const bool qkvInt8 = int8mm && hasInt8(wq) && hasInt8(wk) && hasInt8(wv);
            ok = ok && project(ctx->pf_q, ctx->pf_x_norm, wq, W[0], qd, H, qkvInt8);
            ok = ok && project(ctx->pf_k, ctx->pf_x_norm, wk, W[1], kvd, H, qkvInt8);
            ok = ok && project(ctx->pf_v, ctx->pf_x_norm, wv, W[2], kvd, H, qkvInt8);
            region(cm, 3, false);
            region(cm, 4, true);
            qwen_rms_norm_per_head(ctx->pf_q, ly.q_norm, n, nh, hd, eps);
            qwen_rms_norm_per_head(ctx->pf_k, ly.k_norm, n, nkv, hd, eps);
            uint16_t* kc = ctx->k_cache + (size_t)l * ctx->kv_capacity * kvd;
            uint16_t* vc = ctx->v_cache + (size_t)l * ctx->kv_capacity * kvd;
            for (int r = 0; r < n; ++r) {
                apply_rope_neox(ctx->pf_q + (size_t)r * qd, nh, hd, ctx->rope_cos, ctx->rope_sin, a + r);
                apply_rope_neox(ctx->pf_k + (size_t)r * kvd, nkv, hd, ctx->rope_cos, ctx->rope_sin, a + r);
            }
            f32_to_bf16_vec(kc + (size_t)a * kvd, ctx->pf_k, n * kvd);
            f32_to_bf16_vec(vc + (size_t)a * kvd, ctx->pf_v, n * kvd);
            region(cm, 4, false);
            region(cm, 5, true);
            qwen_causal_attention_bf16kv_prefill(ctx->pf_attn, ctx->pf_q, kc, vc, n, a + n, nh, nkv, scale, hd, a);
            region(cm, 5, false);
            region(cm, 6, true);
            ok = ok && project(ctx->pf_proj, ctx->pf_attn, wo, W[3], H, qd, int8mm && hasInt8(wo));
            qwen_add_inplace(ctx->pf_x, ctx->pf_proj, n * H);
            region(cm, 6, false);
            region(cm, 2, true);
            qwen_rms_norm(ctx->pf_x_norm, ctx->pf_x, ly.post_attn_norm, n, H, eps);
            region(cm, 2, false);
            region(cm, 7, true);
            ok = ok && project(ctx->pf_gate_up, ctx->pf_x_norm, wgu, W[4], 2 * I, H, int8mm && hasInt8(wgu));
            region(cm, 7, false);
            region(cm, 8, true);
            for (int r = 0; r < n; ++r) qwen_swiglu_prefill(ctx->pf_gate_up + (size_t)r * 2 * I, ctx->tk_scratch, I);
            for (int r = 1; r < n; ++r)
                memmove(ctx->pf_gate_up + (size_t)r * I, ctx->pf_gate_up + (size_t)r * 2 * I, sizeof(float) * (size_t)I);
            region(cm, 8, false);
            region(cm, 9, true);
            ok = ok && project(ctx->pf_proj, ctx->pf_gate_up, wd, W[5], H, I, int8mm && hasInt8(wd));
            qwen_add_inplace(ctx->pf_x, ctx->pf_proj, n * H);
            region(cm, 9, false);
        }
        return ok;
    };
    // Matrix-matrix mode when it is on and its products have their buffers; otherwise f32 mode. f32 mode
    // makes its weights from the quantised copies then, so the bf16 copies can go first.
    bool f32 = !matmatMode();
    if (!f32 && !layers(false)) f32 = true;
    if (f32) {
        if (g_quant) tk_release_bf16(ctx);
        if (!weightBlocksReady(ctx)) {
            fprintf(stderr, "Error: sliced prefill allocation failed\n");
            region(cm, 1, false);
            qwen_mm_component(saved);
            return -1;
        }
        layers(true);
    }
    ctx->kv_len = a + n;
    if (end == positions - reused) memcpy(ctx->tk_x, ctx->pf_x + (size_t)(n - 1) * H, sizeof(float) * (size_t)H);
    region(cm, 1, false);
    qwen_mm_component(saved);
    return 0;
}

}  // extern "C"
