// Talker decode step: one position through every layer over the bf16 key/value cache.
#include "tts-service/model/qwen_tts_talker.h"
#include "tts-service/model/qwen_tts_talker_internal.h"

#include "tts-service/kernels/qwen_profile.h"

#include <atomic>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace qwen_talker_detail;

namespace {

// Number of coming cache growths that kv_cache_grow must refuse. It counts down by one for each
// refusal and leaves growth alone at zero.
std::atomic<int> g_fail_grow{0};
std::atomic<int> g_kv_fetch{1};

// Activation map ("QWEN_ACT_MAP"): per-layer sums of the residual stream over every step.
struct ActMap {
    // Holds at most 1023 characters plus the terminator; actmapSetUp turns down anything longer
    // before copying.
    char path[1024];
    int rows, width;
    // Accumulated in double, so that adding small activations over many steps loses little
    // precision; the mean is narrowed to float only when written.
    double* sums;  // rows x width
    long frames;
};
// These three flags have separate lifetimes. The checked flag limits the environment lookup to one
// step, the pointer is null while the map is off, and the registered flag outlives a reset so that
// the exit handler is installed only once per process.
std::atomic<int> g_actmap_checked{0};
std::atomic<ActMap*> g_actmap{nullptr};
std::atomic<int> g_actmap_registered{0};

// Runs at process exit. It writes the tag, then rows and width as two int32 values, then rows x
// width float means, row after row, in the machine's byte order. A map that was reset, or that saw
// no completed step, produces no file, which also keeps the division by frames valid.
void actmap_dump() {
    ActMap* m = g_actmap.load(std::memory_order_acquire);
    if (m == nullptr || m->frames < 1) return;
    FILE* f = fopen(m->path, "wb");
    if (f == nullptr) return;
    fwrite("QAMP", 1, 4, f);
    int32_t header[2] = {m->rows, m->width};
    fwrite(header, sizeof(int32_t), 2, f);
    for (long i = 0; i < (long)m->rows * m->width; ++i) {
        float v = (float)(m->sums[i] / (double)m->frames);
        fwrite(&v, sizeof(float), 1, f);
    }
    fclose(f);
    fprintf(stderr, "  [QWEN_ACT_MAP] wrote %d layers x %d dim (%ld frames) -> %s\n", m->rows, m->width, m->frames,
            m->path);
}

// First step of the process: switch the map on when "QWEN_ACT_MAP" names a file.
void actmapSetUp(const qwen_tts_ctx* ctx) {
    // The exchange lets exactly one caller past, even when several steps start together. The flag
    // stays set when the variable is absent or an allocation fails, so later steps don't retry
    // until qwen_talker_actmap_reset clears it.
    if (g_actmap_checked.exchange(1) != 0) return;
    const char* path = getenv("QWEN_ACT_MAP");
    if (path == nullptr || path[0] == 0 || strlen(path) >= sizeof(ActMap::path)) return;
    ActMap* m = (ActMap*)calloc(1, sizeof(ActMap));
    if (m == nullptr) return;
    // One row per layer plus a last row for the normalised output: 28 layers give 29 rows, with
    // the output in row 28.
    m->rows = ctx->num_hidden_layers + 1;
    m->width = ctx->hidden_size;
    m->sums = (double*)calloc((size_t)m->rows * m->width, sizeof(double));
    if (m->sums == nullptr) {
        free(m);
        return;
    }
    strcpy(m->path, path);
    // Published only once every field is filled in. The release store pairs with the acquire loads
    // in the step and the dump, so neither can see a half-built map.
    g_actmap.store(m, std::memory_order_release);
    if (g_actmap_registered.exchange(1) == 0) atexit(actmap_dump);
}

void actmapAdd(ActMap* m, int row, const float* x) {
    double* r = m->sums + (size_t)row * m->width;
    for (int i = 0; i < m->width; ++i) r[i] += (double)x[i];
}
std::atomic<qwen_talker_layer_observer> g_observer{nullptr};
std::atomic<void*> g_observer_user{nullptr};

enum Format { kQ6, kQ4, kI8, kBf16, kNone };

// One weight matrix in whichever formats were loaded; unused pointers are null. The struct only
// borrows the pointers. It is built by position, so the order of the fields must match the
// initialiser lists in qwen_talker_step.
struct Mat {
    const uint16_t* bf16;
    const int8_t* i8;
    const float* i8_scale;
    const q4_0_block* q4;
    const q6_0_block* q6;
    const q4_0x8_block* q4x8 = nullptr;
    // Picks the first format present in the order q6, q4, int8, bf16, so a quantised copy wins
    // over the bf16 weights. Int8 counts only together with its scales. The q4x8 pointer takes no
    // part in the choice; it travels along with q4.
    Format format() const {
        if (q6) return kQ6;
        if (q4) return kQ4;
        if (i8 && i8_scale) return kI8;
        if (bf16) return kBf16;
        return kNone;
    }
};

// Heads of one decode-step attention split over the pool once the context is long enough for the
// dispatch to pay; every head is computed by the same routine, so the result does not depend on it.
struct StepAttention {
    float* out;
    const float* q;
    const uint16_t* k;
    const uint16_t* v;
    // seq counts the keys including the current position, so the single query row sits at seq - 1.
    int seq, heads, kvHeads, headDim, perTask;
    float scale;
};

void stepAttentionTask(uint64_t index, uint64_t, void* record) {
    const StepAttention& a = *(const StepAttention*)record;
    int first = (int)index * a.perTask;
    // Rounding perTask up can leave the last tasks without heads. With 16 heads and 5 threads
    // perTask is 4, so tasks 0 to 3 cover heads 0 to 15 and task 4 would start at 16 and returns.
    // With 6 threads perTask is 3 and task 5 is clamped to head 15 alone.
    if (first >= a.heads) return;
    int end = first + a.perTask < a.heads ? first + a.perTask : a.heads;
    qwen_causal_attention_bf16kv_heads(a.out, a.q, a.k, a.v, 1, a.seq, a.heads, a.kvHeads, a.scale, a.headDim,
                                       a.seq - 1, first, end);
}

constexpr int kSplitAttentionFrom = 32;  // keys

void stepAttention(float* out, const float* q, const uint16_t* k, const uint16_t* v, int seq, int heads, int kvHeads,
                   float scale, int headDim) {
    int threads = qwen_get_threads();
    // More tasks than heads would only add empty ones.
    if (threads > heads) threads = heads;
    if (seq < kSplitAttentionFrom || threads < 2) {
        qwen_causal_attention_bf16kv(out, q, k, v, 1, seq, heads, kvHeads, scale, headDim, seq - 1);
        return;
    }
    // The record lives in this stack frame and the tasks get its address, so this relies on
    // qwen_parallel returning only after all of them have finished.
    StepAttention a{out, q, k, v, seq, heads, kvHeads, headDim, (heads + threads - 1) / threads, scale};
    qwen_parallel((uint64_t)threads, stepAttentionTask, &a);
}

qwen_weights weightsOf(const Mat& m) { return qwen_weights{m.bf16, m.i8, m.i8_scale, m.q4, m.q6, m.q4x8}; }

// The per-head work of one layer's attention, run inside the q/k/v product's dispatch once a
// key/value group's rows are in: its query and key heads are normed and turned, its key and value
// rows cached, and its query heads attend over the cache.
struct HeadWork {
    qwen_tts_ctx* ctx;
    const talker_layer* layer;
    uint16_t* kc;
    uint16_t* vc;
    int position, perGroup;
    float scale;
};

// Handles key/value head g and the perGroup query heads that share it. With 16 query heads and 8
// key/value heads, group 3 owns query heads 6 and 7 and key head 3. Each group writes to its own
// slices of tk_q, tk_k and the cache row, so groups can finish in any order.
void headGroupReady(int g, void* user) {
    const HeadWork& w = *(const HeadWork*)user;
    qwen_tts_ctx* ctx = w.ctx;
    const int hd = ctx->head_dim, kvd = kvDim(ctx);
    const float eps = ctx->rms_norm_eps;
    float* q = ctx->tk_q + (size_t)g * w.perGroup * hd;
    float* k = ctx->tk_k + (size_t)g * hd;
    qwen_rms_norm_per_head(q, w.layer->q_norm, 1, w.perGroup, hd, eps);
    qwen_rms_norm_per_head(k, w.layer->k_norm, 1, 1, hd, eps);
    apply_rope_neox(q, w.perGroup, hd, ctx->rope_cos, ctx->rope_sin, w.position);
    apply_rope_neox(k, 1, hd, ctx->rope_cos, ctx->rope_sin, w.position);
    // The key is cached after norm and rotation, so later steps use it as it stands; the value is
    // cached as the product left it. Both rows must be in place before the attention below, which
    // covers position + 1 keys and so includes this one.
    f32_to_bf16_vec(w.kc + (size_t)w.position * kvd + (size_t)g * hd, k, hd);
    f32_to_bf16_vec(w.vc + (size_t)w.position * kvd + (size_t)g * hd, ctx->tk_v + (size_t)g * hd, hd);
    qwen_causal_attention_bf16kv_group_last(ctx->tk_attn, ctx->tk_q, w.kc, w.vc, w.position + 1,
                                            ctx->num_attention_heads, ctx->num_key_value_heads, w.scale, hd, g);
}

// Each of a group's shares fetches its part of the group's cached key and value rows before its
// product rows: the layer's cache has gone cold behind the weights streamed since its last step,
// and the rows, spread over the group's threads, arrive while the rows stream instead of one
// thread waiting on them all in the follow-up.
void headGroupFetch(int g, int share, int shares, void* user) {
    const HeadWork& w = *(const HeadWork*)user;
    // Splits the cached positions into contiguous ranges without gap or overlap. Ten positions
    // over four shares give 0-1, 2-4, 5-6 and 7-9. The 64-bit product keeps position * share from
    // overflowing. The current position is left out because its row has not been written yet.
    const int from = (int)((int64_t)w.position * share / shares), end = (int)((int64_t)w.position * (share + 1) / shares);
    qwen_attention_fetch_group_rows(w.kc, w.vc, from, end - from, w.ctx->num_key_value_heads, g, w.ctx->head_dim);
}

// From 4 threads on, where every query head is a share of its own, the group's shares fetch its
// rows; with fewer threads each core is already bound by what it can fetch for its own rows, and
// the fetch measured no gain (2 of 5 alternating pairs faster at 2 threads, 4 of 5 at 8).
bool fetchInShares() { return g_kv_fetch.load(std::memory_order_relaxed) != 0 && qwen_get_threads() >= 4; }

// Single product used where matrices can't be combined; rows is the output length and cols the
// input length.
void matvec(float* y, const Mat& m, const float* x, int rows, int cols) {
    switch (m.format()) {
    case kQ6: qwen_matvec_q6_0(y, m.q6, x, rows, cols); break;
    case kQ4:
        qwen_matvec_q4_0x8(y, m.q4x8, m.q4, x, rows, cols);
        break;
    case kI8: qwen_matvec_int8(y, m.i8, m.i8_scale, x, rows, cols); break;
    case kBf16: qwen_matvec_bf16(y, m.bf16, x, rows, cols); break;
    // With no weights in any format the output is cleared, so the caller doesn't read what an
    // earlier product left in a shared buffer.
    case kNone: memset(y, 0, sizeof(float) * (size_t)rows); break;
    }
}

}  // namespace

namespace qwen_talker_detail {

void observeLayer(int layer, const float* x, int rows, int hidden) {
    qwen_talker_layer_observer fn = g_observer.load(std::memory_order_acquire);
    if (fn != nullptr) fn(g_observer_user.load(std::memory_order_acquire), layer, x, rows, hidden);
}

// Allocates the cache, the per-step buffers and the rotation tables. It overwrites the pointers
// without freeing them and returns -1 with a partial set on failure, so the caller has to run
// freeDecodeState both before it and after a failure, as qwen_talker_alloc_state does.
int allocDecodeState(qwen_tts_ctx* ctx) {
    int H = ctx->hidden_size, I = ctx->intermediate_size, qd = qDim(ctx), kvd = kvDim(ctx), L = ctx->num_hidden_layers;
    int half = ctx->head_dim / 2;
    // Layers come first, then positions, then the kvd values of one row. The distance between two
    // layers therefore depends on the capacity and changes whenever the cache grows.
    size_t kv = (size_t)L * QWEN_TALKER_KV_INITIAL * (size_t)kvd;
    ctx->k_cache = (uint16_t*)alignedAlloc(kv * sizeof(uint16_t));
    ctx->v_cache = (uint16_t*)alignedAlloc(kv * sizeof(uint16_t));
    if (ctx->k_cache) memset(ctx->k_cache, 0, kv * sizeof(uint16_t));
    if (ctx->v_cache) memset(ctx->v_cache, 0, kv * sizeof(uint16_t));
    ctx->kv_capacity = QWEN_TALKER_KV_INITIAL;
    ctx->kv_len = 0;
    int scratch = I > ctx->cp_intermediate_size ? I : ctx->cp_intermediate_size;
    ctx->tk_x = (float*)alignedAlloc(sizeof(float) * (size_t)H);
    ctx->tk_x_norm = (float*)alignedAlloc(sizeof(float) * (size_t)H);
    ctx->tk_q = (float*)alignedAlloc(sizeof(float) * (size_t)qd);
    ctx->tk_k = (float*)alignedAlloc(sizeof(float) * (size_t)kvd);
    ctx->tk_v = (float*)alignedAlloc(sizeof(float) * (size_t)kvd);
    ctx->tk_attn = (float*)alignedAlloc(sizeof(float) * (size_t)qd);
    ctx->tk_proj = (float*)alignedAlloc(sizeof(float) * (size_t)H);
    ctx->tk_gate_up = (float*)alignedAlloc(sizeof(float) * 2 * (size_t)I);
    ctx->tk_scratch = (float*)alignedAlloc(sizeof(float) * (size_t)scratch);
    ctx->rope_positions = QWEN_TALKER_ROPE_POSITIONS;
    ctx->rope_inv_freq = (float*)alignedAlloc(sizeof(float) * (size_t)half);
    ctx->rope_cos = (float*)alignedAlloc(sizeof(float) * (size_t)half * QWEN_TALKER_ROPE_POSITIONS);
    ctx->rope_sin = (float*)alignedAlloc(sizeof(float) * (size_t)half * QWEN_TALKER_ROPE_POSITIONS);
    if (!ctx->k_cache || !ctx->v_cache || !ctx->tk_x || !ctx->tk_x_norm || !ctx->tk_q || !ctx->tk_k || !ctx->tk_v ||
        !ctx->tk_attn || !ctx->tk_proj || !ctx->tk_gate_up || !ctx->tk_scratch || !ctx->rope_inv_freq ||
        !ctx->rope_cos || !ctx->rope_sin)
        return -1;
    memset(ctx->tk_x, 0, sizeof(float) * (size_t)H);
    float invHd = 1.0f / (float)ctx->head_dim;
    // Frequency i is theta to the power -2i / head_dim. For a head_dim of 128, entry 0 is 1, entry
    // 32 is theta to the power -0.5, and the last entry is 63.
    for (int i = 0; i < half; ++i) ctx->rope_inv_freq[i] = powf(ctx->rope_theta, -(float)(2 * i) * invHd);
    // Cosine and sine are worked out once for every position, half values per row, so a step only
    // has to index row p. This also fixes the longest sequence a step accepts.
    for (int p = 0; p < QWEN_TALKER_ROPE_POSITIONS; ++p)
        for (int i = 0; i < half; ++i) {
            float a = (float)p * ctx->rope_inv_freq[i];
            ctx->rope_cos[(size_t)p * half + i] = cosf(a);
            ctx->rope_sin[(size_t)p * half + i] = sinf(a);
        }
    return 0;
}

// Can be called on a partly allocated or already freed state, since freeing null does nothing and
// each pointer is cleared. The pointers must be either null or owned by the context. Afterwards
// kv_len and rope_positions are both 0, so qwen_talker_step returns -1 instead of touching the
// missing buffers.
void freeDecodeState(qwen_tts_ctx* ctx) {
    float** f[] = {&ctx->tk_x,    &ctx->tk_x_norm,  &ctx->tk_q,       &ctx->tk_k,          &ctx->tk_v,
                   &ctx->tk_attn, &ctx->tk_proj,    &ctx->tk_gate_up, &ctx->tk_scratch,    &ctx->rope_inv_freq,
                   &ctx->rope_cos, &ctx->rope_sin};
    for (float** p : f) {
        free(*p);
        *p = nullptr;
    }
    free(ctx->k_cache);
    free(ctx->v_cache);
    ctx->k_cache = nullptr;
    ctx->v_cache = nullptr;
    ctx->kv_capacity = 0;
    ctx->kv_len = 0;
    ctx->rope_positions = 0;
}

}  // namespace qwen_talker_detail

extern "C" {

// Also serves to restart a context: the old cache and its length are dropped. On failure nothing
// stays allocated.
int qwen_talker_alloc_state(qwen_tts_ctx* ctx) {
    if (ctx == nullptr) return -1;
    freeDecodeState(ctx);
    if (allocDecodeState(ctx) != 0) {
        freeDecodeState(ctx);
        return -1;
    }
    return 0;
}

// Discards the sums without writing them and lets the next step read the environment again. Taking
// the pointer out with an exchange means two resets can't free the same map.
void qwen_talker_actmap_reset(void) {
    ActMap* m = g_actmap.exchange(nullptr);
    if (m != nullptr) {
        free(m->sums);
        free(m);
    }
    // Cleared last, so that a new map is set up only after the old one has been taken out.
    g_actmap_checked.store(0);
}

void qwen_talker_fail_next_grow(int count) { g_fail_grow.store(count); }

void qwen_talker_set_kv_fetch(int on) { g_kv_fetch.store(on ? 1 : 0, std::memory_order_relaxed); }

void qwen_talker_set_layer_observer(qwen_talker_layer_observer fn, void* user) {
    // The user pointer goes first. A step that loads the new function with acquire ordering then
    // can't pair it with the pointer from before this call.
    g_observer_user.store(user, std::memory_order_release);
    g_observer.store(fn, std::memory_order_release);
}

// Makes room for at least the given number of positions, keeping the cached rows. On success
// k_cache and v_cache may have moved, so pointers into them must be taken afterwards. On failure
// the old buffers, capacity and length are unchanged.
int kv_cache_grow(qwen_tts_ctx* ctx, int positions) {
    if (ctx->kv_capacity >= positions) return 0;
    // Checked after the capacity test, so a requested failure is used up only by a call that
    // really needs to grow.
    if (g_fail_grow.load() > 0) {
        g_fail_grow.fetch_sub(1);
        return -1;
    }
    // Doubling keeps the number of copies small as the sequence lengthens: from a capacity of 256,
    // a request for 600 positions goes through 512 to 1024. The 64-bit type lets the loop pass the
    // int32 limit, which is then tested below because kv_capacity is 32 bits wide.
    int64_t cap = ctx->kv_capacity > 0 ? ctx->kv_capacity : QWEN_TALKER_KV_INITIAL;
    while (cap < positions) cap *= 2;
    if (cap > 0x7fffffff) return -1;
    int L = ctx->num_hidden_layers, kvd = kvDim(ctx);
    size_t elems = (size_t)L * (size_t)cap * (size_t)kvd;
    uint16_t* k = (uint16_t*)alignedAlloc(elems * sizeof(uint16_t));
    uint16_t* v = (uint16_t*)alignedAlloc(elems * sizeof(uint16_t));
    // Either allocation may have succeeded alone, so both are released; the context still holds
    // its old pair.
    if (k == nullptr || v == nullptr) {
        free(k);
        free(v);
        return -1;
    }
    size_t rowBytes = (size_t)kvd * sizeof(uint16_t);
    // Each layer is copied on its own because its base moves with the capacity. With 256 growing
    // to 512, layer 2 starts at row 512 in the old buffer and at row 1024 in the new one. Only the
    // kv_len filled rows are copied; a later row is written by its step before being attended to.
    for (int l = 0; l < L; ++l) {
        size_t oldBase = (size_t)l * (size_t)ctx->kv_capacity * kvd;
        size_t newBase = (size_t)l * (size_t)cap * kvd;
        if (ctx->kv_len > 0) {
            memcpy(k + newBase, ctx->k_cache + oldBase, rowBytes * (size_t)ctx->kv_len);
            memcpy(v + newBase, ctx->v_cache + oldBase, rowBytes * (size_t)ctx->kv_len);
        }
    }
    free(ctx->k_cache);
    free(ctx->v_cache);
    ctx->k_cache = k;
    ctx->v_cache = v;
    ctx->kv_capacity = (int32_t)cap;
    return 0;
}

// Selects the table row for one position and rotates all the given heads with it. The position
// isn't checked here; the step has already refused those at or past rope_positions.
void apply_rope_neox(float* x, int heads, int head_dim, const float* cos_table, const float* sin_table, int position) {
    const size_t half = (size_t)(head_dim / 2);
    qwen_rope_neox(x, heads, head_dim, cos_table + (size_t)position * half, sin_table + (size_t)position * half);
}

// Consumes one embedding of H values at position kv_len and writes H normalised values. The checks
// that return -1 all come before the position is used, so kv_len stays as it was and no output is
// written.
int qwen_talker_step(qwen_tts_ctx* ctx, const float* input_embedding, float* output_hidden) {
    int p = ctx->kv_len;
    qwen_mm_component(QWEN_COMP_TALKER);
    if (ctx->layers == nullptr || p >= ctx->rope_positions) return -1;
    // Has to precede the cache pointers taken in the loop, since growth replaces both buffers.
    if (kv_cache_grow(ctx, p + 1) != 0) return -1;
    QWEN_REGION_BEGIN(QWEN_RGN_TALKER_DECODE_TOTAL);
    int H = ctx->hidden_size, I = ctx->intermediate_size, L = ctx->num_hidden_layers;
    int nh = ctx->num_attention_heads, nkv = ctx->num_key_value_heads, hd = ctx->head_dim;
    int qd = qDim(ctx), kvd = kvDim(ctx);
    float eps = ctx->rms_norm_eps;
    // The usual attention scaling by the square root of the head size: 64 values per head give
    // 0.125.
    float scale = 1.0f / sqrtf((float)hd);
    actmapSetUp(ctx);
    ActMap* map = g_actmap.load(std::memory_order_acquire);
    // The sums were sized for the context that switched the map on. A context of another shape is
    // left out, as its rows would not fit the buffer.
    if (map != nullptr && (map->rows != L + 1 || map->width != H)) map = nullptr;
    // Works on a private copy, because the residual additions change tk_x in place while the
    // caller's embedding is const.
    memcpy(ctx->tk_x, input_embedding, sizeof(float) * (size_t)H);
    for (int l = 0; l < L; ++l) {
        const talker_layer& ly = ctx->layers[l];
        qwen_rms_norm(ctx->tk_x_norm, ctx->tk_x, ly.input_norm, 1, H, eps);
        Mat q{ly.q_proj, ly.q_i8, ly.q_i8_scale, ly.q_q4, ly.q_q6, ly.q_q4x8};
        Mat k{ly.k_proj, ly.k_i8, ly.k_i8_scale, ly.k_q4, ly.k_q6, ly.k_q4x8};
        Mat v{ly.v_proj, ly.v_i8, ly.v_i8_scale, ly.v_q4, ly.v_q6, ly.v_q4x8};
        Format f = q.format();
        uint16_t* kc = ctx->k_cache + (size_t)l * ctx->kv_capacity * kvd;
        uint16_t* vc = ctx->v_cache + (size_t)l * ctx->kv_capacity * kvd;
        qwen_weights wq = weightsOf(q), wk = weightsOf(k), wv = weightsOf(v);
        // perGroup is the number of query heads per key/value head, so nh is expected to be a
        // multiple of nkv.
        HeadWork work{ctx, &ly, kc, vc, p, nh / nkv, scale};
        // Norms, rotation, the cache rows and the attention run with the product where it splits by head.
        const bool fused = qwen_matvec_qkv_groups_fetching(ctx->tk_q, ctx->tk_k, ctx->tk_v, &wq, &wk, &wv,
                                                           ctx->tk_x_norm, H, nh, nkv, hd, headGroupReady,
                                                           fetchInShares() ? headGroupFetch : nullptr,
                                                           &work) == 0;
        // A zero result means tk_attn and this position's cache rows are already complete.
        // Otherwise the same stages run here one after another over all heads: product, norms,
        // rotation, caching, attention.
        if (!fused) {
            // The combined kernels read all three matrices in one format, so the choice made for q
            // holds only when k and v agree.
            if (f == k.format() && f == v.format()) {
                switch (f) {
                case kQ6:
                    qwen_matvec_q6_0_qkv(ctx->tk_q, ctx->tk_k, ctx->tk_v, q.q6, k.q6, v.q6, ctx->tk_x_norm, H, qd, kvd);
                    break;
                case kQ4:
                    qwen_matvec_q4_0x8_qkv(ctx->tk_q, ctx->tk_k, ctx->tk_v, q.q4x8, k.q4x8, v.q4x8, q.q4, k.q4,
                                           v.q4, ctx->tk_x_norm, H, qd, kvd);
                    break;
                case kI8:
                    qwen_matvec_int8_qkv(ctx->tk_q, ctx->tk_k, ctx->tk_v, q.i8, q.i8_scale, k.i8, k.i8_scale, v.i8,
                                         v.i8_scale, ctx->tk_x_norm, H, qd, kvd);
                    break;
                default:
                    qwen_matvec_bf16_qkv(ctx->tk_q, ctx->tk_k, ctx->tk_v, q.bf16, k.bf16, v.bf16, ctx->tk_x_norm, H,
                                         qd, kvd);
                    break;
                }
            } else {
                // A partly quantised layer (a copy failed to allocate): each matrix takes its own best.
                matvec(ctx->tk_q, q, ctx->tk_x_norm, qd, H);
                matvec(ctx->tk_k, k, ctx->tk_x_norm, kvd, H);
                matvec(ctx->tk_v, v, ctx->tk_x_norm, kvd, H);
            }
            qwen_rms_norm_per_head(ctx->tk_q, ly.q_norm, 1, nh, hd, eps);
            qwen_rms_norm_per_head(ctx->tk_k, ly.k_norm, 1, nkv, hd, eps);
            apply_rope_neox(ctx->tk_q, nh, hd, ctx->rope_cos, ctx->rope_sin, p);
            apply_rope_neox(ctx->tk_k, nkv, hd, ctx->rope_cos, ctx->rope_sin, p);
            // Stored before the attention call, which is told there are p + 1 keys and so reads
            // this row too.
            f32_to_bf16_vec(kc + (size_t)p * kvd, ctx->tk_k, kvd);
            f32_to_bf16_vec(vc + (size_t)p * kvd, ctx->tk_v, kvd);
            stepAttention(ctx->tk_attn, ctx->tk_q, kc, vc, p + 1, nh, nkv, scale, hd);
        }
        matvec(ctx->tk_proj, Mat{ly.o_proj, ly.o_i8, ly.o_i8_scale, ly.o_q4, ly.o_q6, ly.o_q4x8},
               ctx->tk_attn, H, qd);
        // No separate addition follows the attention as one does after the feed-forward part:
        // tk_proj is handed over together with tk_x here, and the down product below then reuses
        // the buffer.
        qwen_rms_norm_residual(ctx->tk_x_norm, ctx->tk_x, ctx->tk_proj, ly.post_attn_norm, H, eps);
        // Each share of the gate/up product turns its own pairs into the down product's input.
        qwen_weights gateUp = weightsOf(Mat{ly.gate_up, ly.gate_up_i8, ly.gate_up_i8_scale, ly.gate_up_q4,
                                            ly.gate_up_q6, ly.gate_up_q4x8});
        qwen_swiglu_out pairs{ctx->tk_gate_up, ctx->tk_scratch};
        qwen_matvec_rows_then(ctx->tk_gate_up, &gateUp, ctx->tk_x_norm, 2 * I, H, 2, qwen_swiglu_share, &pairs);
        matvec(ctx->tk_proj,
               Mat{ly.down_proj, ly.down_i8, ly.down_i8_scale, ly.down_q4, ly.down_q6, ly.down_q4x8},
               ctx->tk_scratch, H, I);
        qwen_add_inplace(ctx->tk_x, ctx->tk_proj, H);
        // Row l records the residual stream after both the attention and the feed-forward part of
        // layer l, the same values the observer receives.
        if (map != nullptr) actmapAdd(map, l, ctx->tk_x);
        observeLayer(l, ctx->tk_x, 1, H);
    }
    qwen_rms_norm(output_hidden, ctx->tk_x, ctx->talker_norm, 1, H, eps);
    if (map != nullptr) {
        actmapAdd(map, L, output_hidden);
        // Counted once per finished step, after all L + 1 rows were added, so that one divisor
        // fits every row.
        map->frames++;
    }
    // Advanced only when every layer has cached its row for p; the next step then takes p + 1 as
    // its position.
    ctx->kv_len = p + 1;
    QWEN_REGION_END(QWEN_RGN_TALKER_DECODE_TOTAL);
    return 0;
}

}  // extern "C"
