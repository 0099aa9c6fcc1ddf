// Talker prefill: every prompt position through every layer with single-precision block
// products over packed weight panels (split over the engine's pool), the process-wide prompt
// prefix cache and the optional release of bf16 weights.
#include "tts-service/model/qwen_tts_talker.h"
#include "tts-service/model/qwen_tts_talker_internal.h"

#include "tts-service/kernels/qwen_profile.h"

#include "tts-service/tovin_st.h"

#include <atomic>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

using namespace qwen_talker_detail;

namespace {

// A prefix slot: state 0 free, 1 being filled, 2 ready.
struct PfxSlot {
    std::atomic<int> state{0};
    int32_t len = 0, layers = 0, kv_dim = 0;
    int32_t speaker = 0, language = 0, reserved = 0;
    uint64_t hash = 0;
    uint64_t owner = 0;  // load generation of the weights that produced it
    float* keys = nullptr;
    float* values = nullptr;
};

PfxSlot pfx_slot[QWEN_PREFIX_SLOTS];
std::atomic<long> pfx_hits{0};
std::atomic<long> pfx_misses{0};
std::atomic<int> g_first_hit_printed{0};

// Once-per-process environment values (-1 = not read yet).
std::atomic<int> g_env_prefix_cache{-1};
std::atomic<int> g_env_prefill_quant{-1};
std::atomic<int> g_env_free_bf16{-1};
std::atomic<int> g_env_ttfa{-1};
std::atomic<int> g_release_attempted{0};

int envPrefixCache() {
    int v = g_env_prefix_cache.load();
    if (v < 0) {
        const char* e = getenv("QWEN_PREFIX_CACHE");
        v = (e != nullptr && e[0] == '0') ? 0 : 1;
        g_env_prefix_cache.store(v);
    }
    return v;
}

int envOnce(std::atomic<int>& slot, const char* name) {
    int v = slot.load();
    if (v < 0) {
        v = envStartsWithOne(name) ? 1 : 0;
        slot.store(v);
    }
    return v;
}

int envTtfa() {
    int v = g_env_ttfa.load();
    if (v < 0) {
        const char* e = getenv("QWEN_TTFA_TRACE");
        v = (e != nullptr && e[0] != 0 && e[0] != '0') ? 1 : 0;
        g_env_ttfa.store(v);
    }
    return v;
}

void pfx_report() {
    long h = pfx_hits.load(), m = pfx_misses.load();
    if (h == 0 && m == 0) return;
    int ready = 0;
    size_t bytes = 0;
    qwen_prefix_cache_stats(&ready, &bytes);
    fprintf(stderr, "PREFIXCACHE hits=%ld misses=%ld slots_ready=%d bytes=%zu\n", h, m, ready, bytes);
}

struct PfxReportRegistration {
    PfxReportRegistration() { atexit(pfx_report); }
} g_pfx_report_registration;

double monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// y (m x n, row stride n) = x (m x k) * W^T for layer matrices W (n x k) in any stored form. A
// task takes a panel of rows of W: it makes each strip f32 (the exact conversion of
// tk_prefill_weight_f32), packs the panel for the block product in a buffer of its thread and
// multiplies every prompt row with it, so the weights are read once from memory and each converted
// panel serves all tokens. Every output element is one product over the whole of k. Several
// matrices that read the same rows (queries, keys and values) share one dispatch; a gate/up matrix
// (rows 2j and 2j + 1 the gate and up of unit j) may hand its pairs straight to SwiGLU.
struct WeightSource {
    const uint16_t* bf16;
    const int8_t* i8;
    const float* i8_scale;
    const q4_0_block* q4;
    const q6_0_block* q6;
    int quantized;
};

struct PanelMatrix {
    WeightSource w;
    float* y;
    int n;
    int panel;  // weight rows per task, a multiple of the packing strip
    int first;  // index of its first task
};

struct PanelProduct {
    const float* x;
    PanelMatrix mats[3];
    int count;
    int m, k;
    float* act;               // not null: SwiGLU of the gate/up pairs, m x n/2, in place of y
    std::atomic<int> failed;  // a task found no panel buffer
    int chunk = 0;            // rows multiplied with a packed panel at a time; 0: all m at once
};

// Panel buffer requests still to be refused as if memory were short (a test control).
std::atomic<int> g_fail_panel_buffers{0};

bool refusePanelBuffer() {
    int left = g_fail_panel_buffers.load(std::memory_order_relaxed);
    while (left > 0)
        if (g_fail_panel_buffers.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    return false;
}

// A buffer of the calling thread, grown on demand and released with the thread.
struct ThreadBuffer {
    float* data = nullptr;
    size_t capacity = 0;
    ~ThreadBuffer() { free(data); }
    float* get(size_t floats) {
        if (refusePanelBuffer()) return nullptr;
        if (floats <= capacity) return data;
        free(data);
        capacity = 0;
        data = (float*)alignedAlloc(sizeof(float) * floats);
        if (data != nullptr) capacity = floats;
        return data;
    }
};
thread_local ThreadBuffer t_panel;
thread_local ThreadBuffer t_rows;
thread_local ThreadBuffer t_out;

// One panel: its strips are made f32 and packed one after another, then the whole panel is
// multiplied with every prompt row in one product, so each block of the prompt's columns is read
// once for all the panel's rows.
void panelProductTask(uint64_t index, uint64_t, void* record) {
    PanelProduct& t = *(PanelProduct*)record;
    int which = 0;
    while (which + 1 < t.count && (int)index >= t.mats[which + 1].first) ++which;
    const PanelMatrix& mat = t.mats[which];
    const int n0 = ((int)index - mat.first) * mat.panel;
    if (n0 >= mat.n) return;
    const int nc = n0 + mat.panel <= mat.n ? mat.panel : mat.n - n0;
    const int k = t.k;
    const size_t nb = (size_t)(k / QWEN_QK);
    const WeightSource& w = mat.w;
    const int strip = QWEN_GEMM_STRIP;
    // bf16 rows are packed as they are; the other forms are made f32 rows first.
    const bool bf16 = w.bf16 != nullptr && !(w.quantized && (w.q6 || w.q4 || (w.i8 && w.i8_scale)));
    float* packed = t_panel.get(qwen_gemm_packed_floats(nc, k));
    float* rows = bf16 ? nullptr : t_rows.get((size_t)strip * k);
    float* out = t.act != nullptr ? t_out.get((size_t)t.m * nc) : nullptr;
    if (packed == nullptr || (!bf16 && rows == nullptr) || (t.act != nullptr && out == nullptr)) {
        t.failed.store(1, std::memory_order_relaxed);
        return;
    }
    for (int s0 = 0; s0 < nc; s0 += strip) {
        const int r0 = n0 + s0;
        const int width = nc - s0 < strip ? nc - s0 : strip;
        float* dst = packed + (size_t)s0 * k;  // strip s0 / strip of the panel
        if (bf16) {
            qwen_gemm_pack_bf16(dst, w.bf16 + (size_t)r0 * k, k, width, k);
        } else {
            tk_prefill_weight_f32(rows, nullptr, w.i8 ? w.i8 + (size_t)r0 * k : nullptr,
                                  w.i8_scale ? w.i8_scale + r0 : nullptr, w.q4 ? w.q4 + (size_t)r0 * nb : nullptr,
                                  w.q6 ? w.q6 + (size_t)r0 * nb : nullptr, width, k, w.quantized);
            qwen_gemm_pack(dst, rows, k, width, k);
        }
    }
    // The panel, packed once, meets the rows a chunk at a time (every output is the same chain
    // whatever the chunk).
    const int chunk = t.chunk > 0 && t.chunk < t.m ? t.chunk : t.m;
    if (t.act == nullptr) {
        for (int i0 = 0; i0 < t.m; i0 += chunk) {
            const int rows = t.m - i0 < chunk ? t.m - i0 : chunk;
            qwen_gemm_packed(mat.y + (size_t)i0 * mat.n + n0, mat.n, t.x + (size_t)i0 * k, k, packed, rows, nc, k);
        }
        return;
    }
    // The panel's pairs for every row, then unit j of a row <- silu(gate j) x up j (the same
    // arithmetic as the kernel's in-place SwiGLU).
    for (int i0 = 0; i0 < t.m; i0 += chunk) {
        const int rows = t.m - i0 < chunk ? t.m - i0 : chunk;
        qwen_gemm_packed(out + (size_t)i0 * nc, nc, t.x + (size_t)i0 * k, k, packed, rows, nc, k);
    }
    const int units = mat.n / 2;
    for (int i = 0; i < t.m; ++i) {
        const float* pairs = out + (size_t)i * nc;
        float* dst = t.act + (size_t)i * units + n0 / 2;
        for (int j = 0; j < nc / 2; ++j) {
            float gate = pairs[2 * j], up = pairs[2 * j + 1];
            float e = expf(-gate);
            dst[j] = (up * gate) / (e + 1.0f);
        }
    }
}

// Runs tasks 0..count-1 over the pool, or one after another on this thread when there is only one
// task or one thread, or when this thread already runs in a parallel region.
void runTasks(uint64_t count, qwen_parallel_fn task, void* record) {
    if (count <= 1 || qwen_get_threads() < 2 || qwen_parallel_active()) {
        for (uint64_t i = 0; i < count; ++i) task(i, count, record);
    } else {
        qwen_parallel(count, task, record);
    }
}

// Tasks for a pass over m rows: one a thread, no more than there are rows.
int rowTasks(int m) {
    const int tasks = qwen_get_threads() < m ? qwen_get_threads() : m;
    return tasks < 1 ? 1 : tasks;
}

// Rows per task: a whole number of packing strips, at most four, and about four panels for every
// thread so that threads which started late still find work (with two, the 1024-row products
// gave each of 8 threads two tasks and a late thread held the others up by a whole task).
int panelRows(int n) {
    const int strip = QWEN_GEMM_STRIP;
    const int threads = qwen_get_threads() > 1 ? qwen_get_threads() : 1;
    int panel = (n + 4 * threads - 1) / (4 * threads);
    panel = (panel + strip - 1) / strip * strip;
    if (panel > 4 * strip) panel = 4 * strip;
    if (panel < strip) panel = strip;
    return panel;
}

// False when a panel buffer could not be had (the products are then incomplete).
bool panelProducts(const float* x, const PanelMatrix* mats, int count, int m, int k, float* act, int chunk = 0) {
    PanelProduct t{x, {}, count, m, k, act, {0}, chunk};
    int tasks = 0;
    for (int i = 0; i < count; ++i) {
        t.mats[i] = mats[i];
        t.mats[i].panel = panelRows(mats[i].n);
        t.mats[i].first = tasks;
        tasks += (mats[i].n + t.mats[i].panel - 1) / t.mats[i].panel;
    }
    runTasks((uint64_t)tasks, panelProductTask, &t);
    return t.failed.load(std::memory_order_relaxed) == 0;
}

bool panelProduct(float* y, const float* x, const WeightSource& w, int m, int n, int k, int chunk = 0) {
    const PanelMatrix mat{w, y, n, 0, 0};
    return panelProducts(x, &mat, 1, m, k, nullptr, chunk);
}

void freeRowBuffers(qwen_tts_ctx* ctx) {
    float** f[] = {&ctx->pf_x,   &ctx->pf_x_norm,   &ctx->pf_q,    &ctx->pf_k,    &ctx->pf_v,
                   &ctx->pf_attn, &ctx->pf_gate_up, &ctx->pf_proj};
    for (float** p : f) {
        free(*p);
        *p = nullptr;
    }
    ctx->pf_capacity = 0;
}

// Phase times of one prefill ("QWEN_TTFA_TRACE"), milliseconds.
struct PrefillTrace {
    bool on = false;
    double mark = 0;
    double norm1 = 0, qkv = 0, qknorm = 0, rope = 0, kvstore = 0, attn = 0, oproj = 0, norm2 = 0, ffn = 0;
    double q = 0, k = 0, v = 0, silu = 0, compact = 0, resid = 0, gemm = 0, weights = 0;
    long long siluCalls = 0, compactCalls = 0, layers = 0;
    double compactBytes = 0;
    // Adds the time since the last call to `slot` (when on).
    void lap(double* slot) {
        if (!on) return;
        double now = monoMs();
        *slot += now - mark;
        mark = now;
    }
};

// Per-head norms, then the rotary positions of the prompt rows' queries and keys, and the rows'
// keys and values into the layer's bf16 cache, rows split over the pool; each row is computed
// exactly as on its own.
struct QkRows {
    float* q;
    float* k;          // the computed rows' keys
    const float* v;    // the computed rows' values
    uint16_t* kc;      // the computed rows' places in the caches
    uint16_t* vc;
    const float* q_norm;
    const float* k_norm;
    const float* cos_t;
    const float* sin_t;
    int m, first, nh, nkv, hd, tasks;
    float eps;
};

void qkRowsTask(uint64_t index, uint64_t, void* record) {
    const QkRows& t = *(const QkRows*)record;
    const int r0 = (int)((int64_t)index * t.m / t.tasks), r1 = (int)((int64_t)(index + 1) * t.m / t.tasks);
    if (r1 <= r0) return;
    const size_t qd = (size_t)t.nh * t.hd, kvd = (size_t)t.nkv * t.hd;
    qwen_rms_norm_per_head(t.q + r0 * qd, t.q_norm, r1 - r0, t.nh, t.hd, t.eps);
    qwen_rms_norm_per_head(t.k + r0 * kvd, t.k_norm, r1 - r0, t.nkv, t.hd, t.eps);
    for (int i = r0; i < r1; ++i) {
        apply_rope_neox(t.q + (size_t)i * qd, t.nh, t.hd, t.cos_t, t.sin_t, t.first + i);
        apply_rope_neox(t.k + (size_t)i * kvd, t.nkv, t.hd, t.cos_t, t.sin_t, t.first + i);
    }
    f32_to_bf16_vec(t.kc + r0 * kvd, t.k + r0 * kvd, (int)((r1 - r0) * kvd));
    f32_to_bf16_vec(t.vc + r0 * kvd, t.v + r0 * kvd, (int)((r1 - r0) * kvd));
}

void qkRows(QkRows t) {
    t.tasks = rowTasks(t.m);
    runTasks((uint64_t)t.tasks, qkRowsTask, &t);
}

// x += delta (when given), then out = the RMS norm of x with `weight` (when given), rows split over
// the pool; each row is computed exactly as on its own.
struct ResidualNorm {
    float* x;
    const float* delta;
    float* out;
    const float* weight;
    int m, n, tasks;
    float eps;
};

void residualNormTask(uint64_t index, uint64_t, void* record) {
    const ResidualNorm& t = *(const ResidualNorm*)record;
    const int r0 = (int)((int64_t)index * t.m / t.tasks), r1 = (int)((int64_t)(index + 1) * t.m / t.tasks);
    if (r1 <= r0) return;
    float* x = t.x + (size_t)r0 * t.n;
    if (t.delta != nullptr) qwen_add_inplace(x, t.delta + (size_t)r0 * t.n, (r1 - r0) * t.n);
    if (t.weight != nullptr) qwen_rms_norm(t.out + (size_t)r0 * t.n, x, t.weight, r1 - r0, t.n, t.eps);
}

void residualNorm(ResidualNorm t) {
    t.tasks = rowTasks(t.m);
    runTasks((uint64_t)t.tasks, residualNormTask, &t);
}

bool growRowBuffers(qwen_tts_ctx* ctx, int n) {
    if (n <= ctx->pf_capacity && ctx->pf_x != nullptr) return true;
    freeRowBuffers(ctx);
    int H = ctx->hidden_size, I = ctx->intermediate_size, qd = qDim(ctx), kvd = kvDim(ctx);
    size_t rows = (size_t)n;
    ctx->pf_x = (float*)alignedAlloc(sizeof(float) * rows * H);
    ctx->pf_x_norm = (float*)alignedAlloc(sizeof(float) * rows * H);
    ctx->pf_q = (float*)alignedAlloc(sizeof(float) * rows * qd);
    ctx->pf_k = (float*)alignedAlloc(sizeof(float) * rows * kvd);
    ctx->pf_v = (float*)alignedAlloc(sizeof(float) * rows * kvd);
    ctx->pf_attn = (float*)alignedAlloc(sizeof(float) * rows * qd);
    // Room for the gate/up pairs (rows x 2I): the serving path's sliced prefill multiplies into it whole, while
    // this prefill keeps its pairs in the tasks' buffers and writes only the SwiGLU activations (rows x I).
    ctx->pf_gate_up = (float*)alignedAlloc(sizeof(float) * rows * 2 * I);
    ctx->pf_proj = (float*)alignedAlloc(sizeof(float) * rows * H);
    if (!ctx->pf_x || !ctx->pf_x_norm || !ctx->pf_q || !ctx->pf_k || !ctx->pf_v || !ctx->pf_attn ||
        !ctx->pf_gate_up || !ctx->pf_proj) {
        freeRowBuffers(ctx);
        return false;
    }
    ctx->pf_capacity = n;
    return true;
}

PfxSlot* pfx_find(const qwen_tts_ctx* ctx) {
    if (ctx->pfx_len <= 0) return nullptr;
    for (PfxSlot& s : pfx_slot) {
        if (s.state.load(std::memory_order_acquire) != 2) continue;
        if (s.len == ctx->pfx_len && s.owner == ctx->load_generation && s.layers == ctx->num_hidden_layers &&
            s.kv_dim == kvDim(ctx) && s.speaker == ctx->pfx_speaker && s.language == ctx->pfx_language &&
            s.reserved == ctx->pfx_reserved && s.hash == ctx->pfx_hash)
            return &s;
    }
    return nullptr;
}

}  // namespace

namespace qwen_talker_detail {

void freePrefillBuffers(qwen_tts_ctx* ctx) {
    freeRowBuffers(ctx);
    for (float*& w : ctx->pf_weights) {
        free(w);
        w = nullptr;
    }
}

}  // namespace qwen_talker_detail

extern "C" {

void qwen_talker_prefix_key(qwen_tts_ctx* ctx, int length, int speaker, int language, int reserved, uint64_t hash) {
    ctx->pfx_len = length;
    ctx->pfx_speaker = speaker;
    ctx->pfx_language = language;
    ctx->pfx_reserved = reserved;
    ctx->pfx_hash = hash;
}

uint64_t qwen_prefix_hash(const int32_t* ids, int count) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (int i = 0; i < count; ++i) {
        uint32_t v = (uint32_t)ids[i];
        for (int b = 0; b < 4; ++b) {
            h ^= (v >> (8 * b)) & 0xFF;
            h *= 0x100000001B3ull;
        }
    }
    return h;
}

int qwen_prefix_cache_enabled(void) { return envPrefixCache(); }

void qwen_prefix_cache_stats(int* ready_slots, size_t* bytes) {
    int ready = 0;
    size_t total = 0;
    for (PfxSlot& s : pfx_slot) {
        if (s.state.load(std::memory_order_acquire) != 2) continue;
        ++ready;
        total += (size_t)s.len * s.layers * s.kv_dim * 8;
    }
    if (ready_slots) *ready_slots = ready;
    if (bytes) *bytes = total;
}

int qwen_prefix_cache_find(const qwen_tts_ctx* ctx, const float** keys, const float** values) {
    PfxSlot* s = ctx ? pfx_find(ctx) : nullptr;
    if (!s) return 0;
    if (keys) *keys = s->keys;
    if (values) *values = s->values;
    return s->len;
}

int qwen_prefix_cache_has_free(void) {
    for (PfxSlot& s : pfx_slot)
        if (s.state.load(std::memory_order_acquire) == 0) return 1;
    return 0;
}

int qwen_prefix_cache_note(int hit) {
    if (!hit) {
        pfx_misses.fetch_add(1);
        return 0;
    }
    pfx_hits.fetch_add(1);
    return g_first_hit_printed.exchange(1) == 0 ? 1 : 0;
}

void qwen_prefix_cache_counters(long* hits, long* misses) {
    if (hits) *hits = pfx_hits.load();
    if (misses) *misses = pfx_misses.load();
}

void qwen_prefix_cache_clear(void) {
    for (PfxSlot& s : pfx_slot) {
        free(s.keys);
        free(s.values);
        s.keys = nullptr;
        s.values = nullptr;
        s.len = s.layers = s.kv_dim = s.speaker = s.language = s.reserved = 0;
        s.hash = s.owner = 0;
        s.state.store(0, std::memory_order_release);
    }
    pfx_hits.store(0);
    pfx_misses.store(0);
    g_first_hit_printed.store(0);
}

void qwen_talker_env_reset(void) {
    g_env_prefix_cache.store(-1);
    g_env_prefill_quant.store(-1);
    g_env_free_bf16.store(-1);
    g_env_ttfa.store(-1);
    g_release_attempted.store(0);
}

void qwen_talker_fail_next_panel_buffers(int count) { g_fail_panel_buffers.store(count < 0 ? 0 : count); }

int tk_prefill_product(float* y, const float* x, const uint16_t* bf16, const int8_t* i8, const float* i8_scale,
                       const q4_0_block* q4, const q6_0_block* q6, int m, int n, int k, int quantized) {
    const WeightSource w{bf16, i8, i8_scale, q4, q6, quantized};
    return panelProduct(y, x, w, m, n, k) ? 0 : -1;
}

int tk_prefill_product_rows(float* y, const float* x, const uint16_t* bf16, const int8_t* i8, const float* i8_scale,
                            const q4_0_block* q4, const q6_0_block* q6, int m, int n, int k, int quantized,
                            int row_chunk) {
    const WeightSource w{bf16, i8, i8_scale, q4, q6, quantized};
    return panelProduct(y, x, w, m, n, k, row_chunk) ? 0 : -1;
}

void tk_prefill_weight_f32(float* dst, const uint16_t* bf16, const int8_t* i8, const float* i8_scale,
                           const q4_0_block* q4, const q6_0_block* q6, int rows, int cols, int quantized) {
    size_t total = (size_t)rows * (size_t)cols;
    int nb = cols / QWEN_QK;
    if (quantized && q6 != nullptr) {
        for (int r = 0; r < rows; ++r) {
            float* out = dst + (size_t)r * cols;
            qwen_dequant_row_q6_0(out, q6 + (size_t)r * nb, cols);
            for (int j = nb * QWEN_QK; j < cols; ++j) out[j] = 0.0f;
        }
        return;
    }
    if (quantized && q4 != nullptr) {
        for (int r = 0; r < rows; ++r) {
            float* out = dst + (size_t)r * cols;
            for (int b = 0; b < nb; ++b) {
                const q4_0_block& blk = q4[(size_t)r * nb + b];
                float d = qwen_f16_to_f32(blk.d);
                for (int i = 0; i < 16; ++i) {
                    out[b * QWEN_QK + 2 * i] = d * (float)((blk.qs[i] & 15) - 8);
                    out[b * QWEN_QK + 2 * i + 1] = d * (float)((blk.qs[i] >> 4) - 8);
                }
            }
            for (int j = nb * QWEN_QK; j < cols; ++j) out[j] = 0.0f;
        }
        return;
    }
    if (quantized && i8 != nullptr && i8_scale != nullptr) {
        for (int r = 0; r < rows; ++r) {
            float s = i8_scale[r];
            const int8_t* in = i8 + (size_t)r * cols;
            float* out = dst + (size_t)r * cols;
            for (int j = 0; j < cols; ++j) out[j] = (float)in[j] * s;
        }
        return;
    }
    if (bf16 != nullptr) {
        qwen_bf16_to_f32_vec(dst, bf16, (int)total);
        return;
    }
    memset(dst, 0, total * sizeof(float));
}

int qwen_prefill_matmat_resolved(const char** reason) {
    const char* v = getenv("QWEN_PREFILL_MATMAT");
    const char* why = "no bf16 matmat unit -> f32 convert + SGEMM (BLAS) prefill";
    if (v != nullptr && v[0] == '1') why = "explicit QWEN_PREFILL_MATMAT=1 but no native BF16 unit -> f32 convert + SGEMM fallback";
    else if (v != nullptr) why = "explicit env QWEN_PREFILL_MATMAT=0";
    if (reason) *reason = why;
    return 0;
}

size_t tk_madv_dontneed_mapped(qwen_tts_ctx* ctx, const void* address, size_t length) {
    if (address == nullptr || length == 0 || ctx == nullptr || ctx->model_st == nullptr) return 0;
    uintptr_t a = (uintptr_t)address, b = a + length;
    uint32_t shards = tovin_st_shard_count(ctx->model_st);
    for (uint32_t i = 0; i < shards; ++i) {
        const void* base = nullptr;
        uint64_t len = 0;
        if (tovin_st_mapping(ctx->model_st, i, &base, &len) != 0 || base == nullptr) continue;
        uintptr_t lo = (uintptr_t)base, hi = lo + len;
        if (a < lo || b > hi) continue;
        uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
        uintptr_t from = (a + page - 1) / page * page, to = b / page * page;
        if (to <= from) return 0;
        if (madvise((void*)from, to - from, MADV_DONTNEED) != 0) return 0;
        return to - from;
    }
    return 0;
}

int tk_release_bf16(qwen_tts_ctx* ctx) {
    if (!envOnce(g_env_free_bf16, "QWEN_FREE_BF16")) return 0;
    qwen_tts_ctx* cur = currentTalker();
    if (cur == nullptr || cur->layers == nullptr) return 0;
    if (g_release_attempted.exchange(1) != 0) return 0;
    int L = cur->num_hidden_layers;
    for (int l = 0; l < L; ++l) {
        const talker_layer& ly = cur->layers[l];
        if (ly.q_q6 || ly.o_q6 || ly.gate_up_q6 || ly.down_q6) {
            fprintf(stderr, "  [free-bf16] refused: a q6 layer is present and the batched projection has no q6 "
                            "kernel (it would fall back to the freed bf16)\n");
            return 0;
        }
    }
    for (int l = 0; l < L; ++l) {
        const talker_layer& ly = cur->layers[l];
        bool ok = (ly.q_q4 || (ly.q_i8 && ly.q_i8_scale)) && (ly.k_q4 || (ly.k_i8 && ly.k_i8_scale)) &&
                  (ly.v_q4 || (ly.v_i8 && ly.v_i8_scale)) && (ly.o_q4 || (ly.o_i8 && ly.o_i8_scale)) &&
                  (ly.gate_up_q4 || (ly.gate_up_i8 && ly.gate_up_i8_scale)) &&
                  (ly.down_q4 || (ly.down_i8 && ly.down_i8_scale));
        if (!ok) {
            fprintf(stderr, "  [free-bf16] refused: layer %d is not fully quantized — the prefill would still need its "
                            "bf16\n", l);
            return 0;
        }
    }
    size_t H = (size_t)cur->hidden_size, I = (size_t)cur->intermediate_size, qd = (size_t)qDim(cur),
           kvd = (size_t)kvDim(cur);
    double heap = 0, mapped = 0;
    for (int l = 0; l < L; ++l) {
        talker_layer& ly = cur->layers[l];
        if (ly.gate_up != nullptr) {
            heap += 2.0 * I * H * 2;
            free(ly.gate_up);
            ly.gate_up = nullptr;
        }
        if (ctx != cur && ctx->layers != nullptr && l < ctx->num_hidden_layers) ctx->layers[l].gate_up = nullptr;
        mapped += (double)tk_madv_dontneed_mapped(cur, ly.q_proj, qd * H * 2);
        mapped += (double)tk_madv_dontneed_mapped(cur, ly.k_proj, kvd * H * 2);
        mapped += (double)tk_madv_dontneed_mapped(cur, ly.v_proj, kvd * H * 2);
        mapped += (double)tk_madv_dontneed_mapped(cur, ly.o_proj, H * qd * 2);
        mapped += (double)tk_madv_dontneed_mapped(cur, ly.gate_proj, I * H * 2);
        mapped += (double)tk_madv_dontneed_mapped(cur, ly.up_proj, I * H * 2);
        mapped += (double)tk_madv_dontneed_mapped(cur, ly.down_proj, H * I * 2);
    }
    fprintf(stderr, "  [free-bf16] released %.0f MB heap (fused gate_up) + %.0f MB mmapped layer projections handed back\n",
            heap / 1048576.0, mapped / 1048576.0);
    return 1;
}

int qwen_talker_prefill(qwen_tts_ctx* ctx, const float* embeddings, int n) {
    if (ctx == nullptr || ctx->layers == nullptr || embeddings == nullptr || n < 1) return -1;
    qwen_mm_component(QWEN_COMP_TALKER);
    if (n > ctx->rope_positions) return -1;
    QWEN_REGION_BEGIN(QWEN_RGN_TALKER_PREFILL_TOTAL);
    double t0 = monoMs();
    int H = ctx->hidden_size, I = ctx->intermediate_size, L = ctx->num_hidden_layers;
    int nh = ctx->num_attention_heads, nkv = ctx->num_key_value_heads, hd = ctx->head_dim;
    int qd = qDim(ctx), kvd = kvDim(ctx);
    float eps = ctx->rms_norm_eps;
    if (!ctx->quiet) fprintf(stderr, "  Prefill: %d tokens, hidden=%d\n", n, H);
    if (kv_cache_grow(ctx, n) != 0) {
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_TOTAL);
        return -1;
    }
    if (!growRowBuffers(ctx, n)) {
        fprintf(stderr, "Error: prefill allocation failed\n");
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_TOTAL);
        return -1;
    }
    int quantized = envOnce(g_env_prefill_quant, "QWEN_PREFILL_QUANT");
    if (quantized) tk_release_bf16(ctx);

    // Prefix lookup. A prefix as long as the prompt is never reused (nothing would be left to
    // compute) nor stored, but it still counts as a miss.
    int r = 0;
    PfxSlot* hit = nullptr;
    PfxSlot* filling = nullptr;
    if (qwen_prefix_cache_enabled() && ctx->pfx_len > 0 && ctx->pfx_len >= n) {
        pfx_misses.fetch_add(1);
    } else if (qwen_prefix_cache_enabled() && ctx->pfx_len > 0) {
        hit = pfx_find(ctx);
        if (hit != nullptr) {
            r = hit->len;
            pfx_hits.fetch_add(1);
            if (g_first_hit_printed.exchange(1) == 0 || !ctx->quiet)
                fprintf(stderr, "  Prefix cache HIT: %d/%d positions reused, computing %d\n", r, n, n - r);
        } else {
            pfx_misses.fetch_add(1);
            for (PfxSlot& s : pfx_slot) {
                int expected = 0;
                if (!s.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
                size_t elems = (size_t)L * (size_t)ctx->pfx_len * (size_t)kvd;
                s.keys = (float*)alignedAlloc(elems * sizeof(float));
                s.values = (float*)alignedAlloc(elems * sizeof(float));
                if (s.keys == nullptr || s.values == nullptr) {
                    free(s.keys);
                    free(s.values);
                    s.keys = s.values = nullptr;
                    s.state.store(0, std::memory_order_release);
                } else {
                    filling = &s;
                }
                break;
            }
        }
    }
    int m = n - r;
    memcpy(ctx->pf_x, embeddings + (size_t)r * H, sizeof(float) * (size_t)m * H);
    float scale = 1.0f / sqrtf((float)hd);

    PrefillTrace tr;
    tr.on = envTtfa() != 0;
    if (tr.on) qwen_parallel_meter(1);
    tr.mark = monoMs();
    bool ok = true;
    for (int l = 0; l < L && ok; ++l) {
        const talker_layer& ly = ctx->layers[l];
        if (hit != nullptr) {
            memcpy(ctx->pf_k, hit->keys + (size_t)l * r * kvd, sizeof(float) * (size_t)r * kvd);
            memcpy(ctx->pf_v, hit->values + (size_t)l * r * kvd, sizeof(float) * (size_t)r * kvd);
        }
        const WeightSource wq{ly.q_proj, ly.q_i8, ly.q_i8_scale, ly.q_q4, ly.q_q6, quantized};
        const WeightSource wk{ly.k_proj, ly.k_i8, ly.k_i8_scale, ly.k_q4, ly.k_q6, quantized};
        const WeightSource wv{ly.v_proj, ly.v_i8, ly.v_i8_scale, ly.v_q4, ly.v_q6, quantized};
        const WeightSource wo{ly.o_proj, ly.o_i8, ly.o_i8_scale, ly.o_q4, ly.o_q6, quantized};
        const WeightSource wgu{ly.gate_up, ly.gate_up_i8, ly.gate_up_i8_scale, ly.gate_up_q4, ly.gate_up_q6, quantized};
        const WeightSource wd{ly.down_proj, ly.down_i8, ly.down_i8_scale, ly.down_q4, ly.down_q6, quantized};

        QWEN_REGION_BEGIN(QWEN_RGN_TALKER_PREFILL_NORM);
        residualNorm(ResidualNorm{ctx->pf_x, nullptr, ctx->pf_x_norm, ly.input_norm, m, H, 1, eps});
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_NORM);
        tr.lap(&tr.norm1);
        float* kNew = ctx->pf_k + (size_t)r * kvd;
        float* vNew = ctx->pf_v + (size_t)r * kvd;
        QWEN_REGION_BEGIN(QWEN_RGN_TALKER_PREFILL_QKV);
        {
            const PanelMatrix qkv[3] = {{wq, ctx->pf_q, qd, 0, 0}, {wk, kNew, kvd, 0, 0}, {wv, vNew, kvd, 0, 0}};
            ok &= panelProducts(ctx->pf_x_norm, qkv, 3, m, H, nullptr);
        }
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_QKV);
        tr.lap(&tr.q);
        QWEN_REGION_BEGIN(QWEN_RGN_TALKER_PREFILL_QKNORM_ROPE_KV);
        uint16_t* kc = ctx->k_cache + (size_t)l * ctx->kv_capacity * kvd;
        uint16_t* vc = ctx->v_cache + (size_t)l * ctx->kv_capacity * kvd;
        // A reused prefix's rows go to the cache as they are; the computed rows with their norms
        // and rotary positions (the trace counts the three under the norms).
        if (r > 0) {
            f32_to_bf16_vec(kc, ctx->pf_k, r * kvd);
            f32_to_bf16_vec(vc, ctx->pf_v, r * kvd);
        }
        qkRows(QkRows{ctx->pf_q, kNew, vNew, kc + (size_t)r * kvd, vc + (size_t)r * kvd, ly.q_norm, ly.k_norm,
                      ctx->rope_cos, ctx->rope_sin, m, r, nh, nkv, hd, 1, eps});
        tr.lap(&tr.qknorm);
        if (filling != nullptr) {
            size_t rows = (size_t)ctx->pfx_len;
            memcpy(filling->keys + (size_t)l * rows * kvd, ctx->pf_k, sizeof(float) * rows * kvd);
            memcpy(filling->values + (size_t)l * rows * kvd, ctx->pf_v, sizeof(float) * rows * kvd);
        }
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_QKNORM_ROPE_KV);
        tr.lap(&tr.kvstore);
        QWEN_REGION_BEGIN(QWEN_RGN_TALKER_PREFILL_ATTENTION);
        qwen_causal_attention_prefill(ctx->pf_attn, ctx->pf_q, ctx->pf_k, ctx->pf_v, m, n, nh, nkv, scale, hd, r);
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_ATTENTION);
        tr.lap(&tr.attn);
        QWEN_REGION_BEGIN(QWEN_RGN_TALKER_PREFILL_OUT_PROJ);
        ok &= panelProduct(ctx->pf_proj, ctx->pf_attn, wo, m, H, qd);
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_OUT_PROJ);
        tr.lap(&tr.oproj);
        // The attention's residual and the norm before the feed-forward in one pass over the rows.
        residualNorm(ResidualNorm{ctx->pf_x, ctx->pf_proj, ctx->pf_x_norm, ly.post_attn_norm, m, H, 1, eps});
        tr.lap(&tr.norm2);
        double ffnStart = tr.mark;
        QWEN_REGION_BEGIN(QWEN_RGN_TALKER_PREFILL_GATE_UP);
        // The gate/up pairs go straight to SwiGLU: the activations land as one m x I matrix.
        float* act = ctx->pf_gate_up;
        {
            const PanelMatrix gu{wgu, nullptr, 2 * I, 0, 0};
            ok &= panelProducts(ctx->pf_x_norm, &gu, 1, m, H, act);
        }
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_GATE_UP);
        tr.lap(&tr.gemm);
        QWEN_REGION_BEGIN(QWEN_RGN_TALKER_PREFILL_DOWN);
        ok &= panelProduct(ctx->pf_proj, act, wd, m, H, I);
        tr.lap(&tr.gemm);
        residualNorm(ResidualNorm{ctx->pf_x, ctx->pf_proj, nullptr, nullptr, m, H, 1, eps});
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_DOWN);
        tr.lap(&tr.resid);
        if (tr.on) tr.ffn += tr.mark - ffnStart;
        tr.layers++;
        observeLayer(l, ctx->pf_x, m, H);
        if (tr.on) tr.mark = monoMs();
    }

    if (!ok) {
        fprintf(stderr, "Error: prefill allocation failed\n");
        if (filling != nullptr) {
            free(filling->keys);
            free(filling->values);
            filling->keys = filling->values = nullptr;
            filling->state.store(0, std::memory_order_release);
        }
        if (tr.on) qwen_parallel_meter(0);
        QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_TOTAL);
        return -1;
    }
    if (filling != nullptr) {
        filling->len = ctx->pfx_len;
        filling->layers = L;
        filling->kv_dim = kvd;
        filling->speaker = ctx->pfx_speaker;
        filling->language = ctx->pfx_language;
        filling->reserved = ctx->pfx_reserved;
        filling->hash = ctx->pfx_hash;
        filling->owner = ctx->load_generation;
        filling->state.store(2, std::memory_order_release);
        fprintf(stderr, "  Prefix cache FILLED slot %d: %d positions (spk %d, lang %d), %.2f MB\n",
                (int)(filling - pfx_slot), ctx->pfx_len, ctx->pfx_speaker, ctx->pfx_language,
                (double)L * ctx->pfx_len * kvd * 8 / 1048576.0);
    }
    QWEN_REGION_END(QWEN_RGN_TALKER_PREFILL_TOTAL);
    ctx->kv_len = n;
    memcpy(ctx->tk_x, ctx->pf_x + (size_t)(m - 1) * H, sizeof(float) * (size_t)H);
    if (!ctx->quiet) fprintf(stderr, "  Prefill complete (%d tokens in KV cache)\n", n);
    if (tr.on) {
        double total = monoMs() - t0;
        int threads = qwen_get_threads();
        uint64_t chunks = 0, dispatches = 0;
        double busy = 0;
        qwen_parallel_meter_read(&chunks, &busy, &dispatches);
        qwen_parallel_meter(0);
        double avail = total * threads;
        double qkv = tr.q + tr.k + tr.v;
        double gemm = tr.gemm + qkv + tr.oproj;
        double sum = tr.norm1 + qkv + tr.qknorm + tr.rope + tr.kvstore + tr.attn + tr.oproj + tr.norm2 + tr.ffn;
        fprintf(stderr, "PREFILLMS %.1f positions=%d computed=%d reused=%d\n", total, n, m, r);
        fprintf(stderr,
                "[COREMS] v=1 computed=%d wall=%.3f threads=%d avail_core_ms=%.2f busy_core_ms=%.2f idle_core_ms=%.2f "
                "util=%.1f%% chunks=%lld dispatches=%lld\n",
                m, total, threads, avail, busy, avail - busy, avail > 0 ? 100.0 * busy / avail : 0.0,
                (long long)chunks, (long long)dispatches);
        fprintf(stderr, "[PROJX] v=1 computed=%d layers=%lld q=%.3f k=%.3f v=%.3f o=%.3f qkv_sum=%.3f\n", m, tr.layers,
                tr.q, tr.k, tr.v, tr.oproj, qkv);
        fprintf(stderr,
                "[FFNX] v=1 computed=%d silu=%.3f silu_calls=%lld compact=%.3f compact_calls=%lld compact_MB=%.2f "
                "resid=%.3f outside_kai_sum=%.3f\n",
                m, tr.silu, tr.siluCalls, tr.compact, tr.compactCalls, tr.compactBytes / 1048576.0, tr.resid,
                tr.silu + tr.compact + tr.resid);
        fprintf(stderr, "[KBF] v=1 computed=%d lhs_pack=%.3f gemm=%.3f busy_mean=%.3f busy_max=%.3f imbalance=%.3f "
                        "fixed=%.3f\n",
                m, 0.0, gemm, 0.0, 0.0, 0.0, tr.weights);
        fprintf(stderr,
                "[PFPHASE] v=1 computed=%d norm1=%.3f qkv=%.3f qknorm=%.3f rope=%.3f kvstore=%.3f attn=%.3f oproj=%.3f "
                "norm2=%.3f ffn=%.3f sum=%.3f total=%.3f unacc=%.3f\n",
                m, tr.norm1, qkv, tr.qknorm, tr.rope, tr.kvstore, tr.attn, tr.oproj, tr.norm2, tr.ffn, sum, total,
                total - sum);
    }
    return 0;
}

}  // extern "C"
