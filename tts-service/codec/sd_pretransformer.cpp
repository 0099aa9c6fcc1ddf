// Pre-transformer of the speech decoder (see sd_pretransformer.h).
#include "tts-service/codec/sd_pretransformer.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/codec/sd_conv.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

namespace {

// C (M x N) = A (M x K) . B^T, with B stored [N][K] as the checkpoint stores linear weights.
void gemm_nt(float* C, const float* A, const float* B, int M, int N, int K) {
    // The leading dimensions K, K and N mean all three matrices are tightly packed by row. The
    // final 0.0f gives the old contents of C no weight, so callers can pass fresh, unfilled
    // scratch buffers.
    qwen_sd_sgemm(101, 111, 112, M, N, K, 1.0f, A, K, B, K, 0.0f, C, N);
}

// A null bias means the projection has none, so the rows stay as they are.
void add_bias_rows(float* x, const float* bias, int rows, int width) {
    if (bias == nullptr) return;
    for (int r = 0; r < rows; ++r) {
        float* row = x + (size_t)r * width;
        for (int j = 0; j < width; ++j) row[j] += bias[j];
    }
}

// h += scale (.) delta per channel, or h += delta without a scale.
void add_scaled(float* h, const float* delta, const float* scale, int rows, int width) {
    // The scale holds one factor per column and is reused for each row. Testing it once per row
    // keeps the branch out of the inner loops.
    for (int r = 0; r < rows; ++r) {
        float* hr = h + (size_t)r * width;
        const float* dr = delta + (size_t)r * width;
        if (scale != nullptr)
            for (int j = 0; j < width; ++j) hr[j] += scale[j] * dr[j];
        else
            for (int j = 0; j < width; ++j) hr[j] += dr[j];
    }
}

// Rotate-half rotary positions on every head of L rows starting at position p0.
void apply_rotary(float* x, int L, int heads, int head_dim, int p0, const float* cos_t, const float* sin_t) {
    // The tables hold half values per position, and value j is paired with value j + half. With
    // head_dim 8, half is 4, so v[1] and v[5] turn together by the angle at c[1] and s[1].
    const int half = head_dim / 2;
    for (int l = 0; l < L; ++l) {
        // The index is the absolute stream position, not the cache row. Rotated keys therefore
        // stay valid when cache_room moves them, and the max_positions check in the batch entry
        // point bounds this lookup.
        const float* c = cos_t + (size_t)(p0 + l) * half;
        const float* s = sin_t + (size_t)(p0 + l) * half;
        for (int h = 0; h < heads; ++h) {
            float* v = x + ((size_t)l * heads + h) * head_dim;
            for (int j = 0; j < half; ++j) {
                float x1 = v[j], x2 = v[j + half];
                v[j] = x1 * c[j] - x2 * s[j];
                v[j + half] = x2 * c[j] + x1 * s[j];
            }
        }
    }
}

// Grows one cache to `rows` rows of `width`, keeping the first `used` rows.
float* grow_rows(float* old, int used, int rows, int width) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded
    // up to 64. For example, 10280 bytes become 10304.
    size_t bytes = ((size_t)rows * width * sizeof(float) + 63) & ~(size_t)63;
    float* fresh = (float*)aligned_alloc(64, bytes);
    if (fresh == nullptr) return nullptr;
    // The old buffer is neither freed nor changed here. The caller releases it once both the key
    // and the value copies exist.
    if (old != nullptr && used > 0) memcpy(fresh, old, (size_t)used * width * sizeof(float));
    return fresh;
}

// Makes room for L new positions: compacts to the window before growing (see the header).
int cache_room(qwen_sd_stream* s, int layers, int L, int width, int window) {
    const int p0 = s->position;
    // Row 0 of the cache holds position s->start, so the rows needed run from there to the last
    // new position.
    int needed = L + p0 - s->start;
    if (s->capacity >= needed) return 0;
    // w0 is the oldest position the first new frame can still attend to. With window 4 and p0 = 10
    // it is 7, because frame 10 sees positions 7 to 10.
    const int w0 = p0 < window ? 0 : p0 - (window - 1);
    // Example: window 4, start 0, p0 10, L 2 and capacity 11 need 12 rows. Compaction moves the 3
    // rows for positions 7 to 9 to the front, sets start to 7 and lowers the need to 5, so no
    // allocation follows.
    if (s->start < p0 && s->start < w0) {
        const int keep = p0 - w0, from = w0 - s->start;
        for (int l = 0; l < layers; ++l) {
            // Source and destination can overlap when more rows are kept than dropped, hence
            // memmove.
            memmove(s->k_cache[l], s->k_cache[l] + (size_t)from * width, (size_t)keep * width * sizeof(float));
            memmove(s->v_cache[l], s->v_cache[l] + (size_t)from * width, (size_t)keep * width * sizeof(float));
        }
        s->start = w0;
        needed = L + p0 - w0;
    }
    if (s->capacity >= needed) return 0;
    // The 256 spare rows let later short calls append without another allocation or compaction.
    const int rows = needed + 256, used = p0 - s->start;
    for (int l = 0; l < layers; ++l) {
        float* k = grow_rows(s->k_cache[l], used, rows, width);
        float* v = k != nullptr ? grow_rows(s->v_cache[l], used, rows, width) : nullptr;
        if (k == nullptr || v == nullptr) {
            free(k);
            return -1;  // earlier layers keep their larger buffers; capacity still tells the usable rows
        }
        free(s->k_cache[l]);
        free(s->v_cache[l]);
        s->k_cache[l] = k;
        s->v_cache[l] = v;
    }
    // Raised only after every layer has grown, since one capacity value describes the buffers of
    // all layers.
    s->capacity = rows;
    return 0;
}

// Dot product in eight interleaved partial sums (vectorised by the compiler).
inline float dot8(const float* a, const float* b, int n) {
    // Separate sums let eight products be added side by side. With n = 19, two blocks cover 16
    // values and the tail loop adds the last 3. Changing the order of additions can change the
    // rounding of the result.
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int j = 0;
    for (; j + 8 <= n; j += 8)
        for (int i = 0; i < 8; ++i) acc[i] += a[j + i] * b[j + i];
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; j < n; ++j) s += a[j] * b[j];
    return s;
}

// y += w * x over n values.
inline void axpy8(float* y, float w, const float* x, int n) {
    int j = 0;
    for (; j + 8 <= n; j += 8)
        for (int i = 0; i < 8; ++i) y[j + i] += w * x[j + i];
    for (; j < n; ++j) y[j] += w * x[j];
}

// Windowed attention of head h of the L new frames against the cache (keys already rotated).
void attend_head(float* out, const float* q, const qwen_sd_stream* s, const float* kc, const float* vc, int L,
                 int heads, int head_dim, int window, int h, float* scores) {
    const int Q = heads * head_dim;
    const float scale = 1.0f / sqrtf((float)head_dim);
    for (int l = 0; l < L; ++l) {
        const int p = s->position + l;
        // The window is clipped at the start of the stream. With window 4, frame 1 sees positions
        // 0 and 1 (n = 2), and frame 10 sees 7 to 10 (n = 4). It ends at the frame itself, so rows
        // already cached for later frames of the same call are not read.
        const int w = p - (window - 1) > 0 ? p - (window - 1) : 0;
        const int n = p - w + 1;
        const float* qh = q + (size_t)l * Q + (size_t)h * head_dim;
        float m = -1e30f;
        for (int t = 0; t < n; ++t) {
            // Positions become cache rows by subtracting s->start, which may lie before w because
            // old rows are dropped only when room runs out.
            const float* kh = kc + (size_t)(w + t - s->start) * Q + (size_t)h * head_dim;
            scores[t] = dot8(qh, kh, head_dim) * scale;
            if (scores[t] > m) m = scores[t];
        }
        float sum = 0.0f;
        for (int t = 0; t < n; ++t) {
            // Subtracting the maximum makes the largest exponent 0, so expf cannot overflow and
            // the sum is at least 1 for finite scores, which keeps the division below well
            // defined.
            scores[t] = expf(scores[t] - m);
            sum += scores[t];
        }
        float* oh = out + (size_t)l * Q + (size_t)h * head_dim;
        for (int j = 0; j < head_dim; ++j) oh[j] = 0.0f;
        const float inv = 1.0f / sum;
        for (int t = 0; t < n; ++t) {
            const float* vh = vc + (size_t)(w + t - s->start) * Q + (size_t)h * head_dim;
            axpy8(oh, scores[t] * inv, vh, head_dim);
        }
    }
}

// One layer's attention of every stream over the pool's threads: first each stream's rotary
// positions and cache rows (a task per stream), then a task per stream and head.
struct AttentionJob {
    const qwen_speech_decoder* dec;
    qwen_sd_stream* const* streams;
    const int* lengths;
    const size_t* first;  // each stream's first row in the batch
    // qm and km are rotated in place by cacheTask, att receives the head outputs, and scores is
    // split into one stretch of window floats per stream and head.
    float *qm, *km, *vm, *att, *scores;
    int layer;
};

// Appends one stream's new keys and values behind its cached rows for this layer. It relies on
// cache_room having made the space, and each stream may appear only once in a batch, since two
// tasks would otherwise write the same rows.
void cacheTask(uint64_t i, uint64_t, void* arg) {
    const AttentionJob* j = (const AttentionJob*)arg;
    const qwen_sd_dims* d = &j->dec->dims;
    const int Q = d->heads * d->head_dim;
    qwen_sd_stream* s = j->streams[i];
    const int n = j->lengths[i], row0 = s->position - s->start;
    float* qi = j->qm + j->first[i] * Q;
    float* ki = j->km + j->first[i] * Q;
    apply_rotary(qi, n, d->heads, d->head_dim, s->position, j->dec->rope_cos, j->dec->rope_sin);
    // Only queries and keys carry positions; the values are cached unrotated.
    apply_rotary(ki, n, d->heads, d->head_dim, s->position, j->dec->rope_cos, j->dec->rope_sin);
    memcpy(s->k_cache[j->layer] + (size_t)row0 * Q, ki, (size_t)n * Q * sizeof(float));
    memcpy(s->v_cache[j->layer] + (size_t)row0 * Q, j->vm + j->first[i] * Q, (size_t)n * Q * sizeof(float));
}

// Computes one head of one stream. Tasks share no output: each writes its own head's columns in
// att and its own stretch of scores.
void headTask(uint64_t index, uint64_t, void* arg) {
    const AttentionJob* j = (const AttentionJob*)arg;
    const qwen_sd_dims* d = &j->dec->dims;
    const int Q = d->heads * d->head_dim;
    // With 8 heads, index 13 is stream 1, head 5.
    const int i = (int)(index / (uint64_t)d->heads), h = (int)(index % (uint64_t)d->heads);
    const qwen_sd_stream* s = j->streams[i];
    attend_head(j->att + j->first[i] * Q, j->qm + j->first[i] * Q, s, s->k_cache[j->layer], s->v_cache[j->layer],
                j->lengths[i], d->heads, d->head_dim, d->window, h, j->scores + (size_t)index * d->window);
}

// The gated activation g = silu(g) * u over rows of M, a block of rows per task.
struct GateJob {
    // Holds the gate input and is overwritten with the result.
    float* g;
    const float* u;
    // Counts floats, not rows.
    size_t n;
};

// Block size in floats, so a block may end in the middle of a row; that is harmless because the
// activation works on each element alone.
constexpr size_t kGateFloats = 16384;

void gateTask(uint64_t index, uint64_t, void* arg) {
    const GateJob* j = (const GateJob*)arg;
    // The last block is cut at n. With n = 20000 there are two tasks, covering 0 to 16383 and
    // 16384 to 19999.
    const size_t a = (size_t)index * kGateFloats, e = a + kGateFloats < j->n ? a + kGateFloats : j->n;
    float* g = j->g;
    const float* u = j->u;
    for (size_t i = a; i < e; ++i) g[i] = g[i] / (1.0f + expf(-g[i])) * u[i];
}

bool layer_complete(const qwen_sd_layer& L) {
    // The attention and MLP scales are left out because add_scaled accepts null for them.
    return L.input_norm && L.wq && L.wk && L.wv && L.wo && L.post_norm && L.w_gate && L.w_up && L.w_down;
}

// Caches adopted from the pool were made for some row width; a different network starts afresh.
void fit_caches(qwen_sd_stream* s, int width, int layers) {
    if (s->kv_width == width && s->kv_layers == layers) return;
    for (int l = 0; l < QWEN_SD_MAX_LAYERS; ++l) {
        free(s->k_cache[l]);
        free(s->v_cache[l]);
        s->k_cache[l] = s->v_cache[l] = nullptr;
    }
    // Zero capacity makes the next cache_room call allocate buffers of the new width.
    s->capacity = 0;
    s->start = 0;
    s->kv_width = width;
    s->kv_layers = layers;
}

}  // namespace

// Kept per calling thread and written only by a timed run that succeeds; other runs leave the
// earlier values in place.
thread_local sd_pretransformer_times g_sd_pt_times;

extern "C" int sd_pretransformer_run(const qwen_speech_decoder* dec, qwen_sd_stream* s, const float* X, int L,
                                     float* Y) {
    return sd_pretransformer_run_batch(dec, &s, &L, 1, X, Y);
}

extern "C" int sd_pretransformer_run_batch(const qwen_speech_decoder* dec, qwen_sd_stream* const* streams,
                                           const int* lengths, int count, const float* X, float* Y) {
    // All checks come before any stream is changed or scratch memory taken, so these early returns
    // have nothing to undo.
    const qwen_sd_dims* d = &dec->dims;
    if (count < 1 || dec->in_proj_w == nullptr || dec->out_proj_w == nullptr || dec->rope_cos == nullptr) return -1;
    if (d->layers > 0 && dec->layers == nullptr) return -1;
    for (int l = 0; l < d->layers; ++l)
        if (!layer_complete(dec->layers[l])) return -1;
    int L = 0;  // rows of the whole batch
    for (int i = 0; i < count; ++i) {
        if (lengths[i] < 1 || (long)streams[i]->position + lengths[i] > d->max_positions) return -1;
        L += lengths[i];
    }

    const int H = d->hidden, Q = d->heads * d->head_dim, M = d->mlp_dim, C = d->latent_dim;
    // Must precede cache_room, which trusts capacity and the row width of the existing buffers.
    for (int i = 0; i < count; ++i) fit_caches(streams[i], Q, d->layers);

    const size_t fl = sizeof(float);
    float* h = (float*)sd_tmp_alloc((size_t)L * H * fl);
    float* a = (float*)sd_tmp_alloc((size_t)L * H * fl);
    float* qm = (float*)sd_tmp_alloc((size_t)L * Q * fl);
    float* km = (float*)sd_tmp_alloc((size_t)L * Q * fl);
    float* vm = (float*)sd_tmp_alloc((size_t)L * Q * fl);
    float* att = (float*)sd_tmp_alloc((size_t)L * Q * fl);
    float* g = (float*)sd_tmp_alloc((size_t)L * M * fl);
    float* u = (float*)sd_tmp_alloc((size_t)L * M * fl);
    float* scores = (float*)sd_tmp_alloc((size_t)count * d->heads * d->window * fl);
    size_t* first = (size_t*)sd_tmp_alloc((size_t)count * sizeof(size_t));
    int rc = h && a && qm && km && vm && att && g && u && scores && first ? 0 : -1;
    // Streams lie back to back in the batch: lengths 3, 2 and 4 give first rows 0, 3 and 5.
    if (rc == 0)
        for (int i = 0, row = 0; i < count; row += lengths[i], ++i) first[i] = (size_t)row;
    // If one stream fails, those before it may keep larger or compacted caches, but no position
    // has advanced and no new rows were written.
    for (int i = 0; i < count && rc == 0; ++i) rc = cache_room(streams[i], d->layers, lengths[i], Q, d->window);
    if (rc == 0) {
        const bool timed = sd_phase_on() != 0;
        double t0 = timed ? sd_ph_now() : 0.0;
        QWEN_REGION_BEGIN(QWEN_RGN_DECODER_IN_PROJ);
        gemm_nt(h, X, dec->in_proj_w, L, H, C);
        add_bias_rows(h, dec->in_proj_b, L, H);
        QWEN_REGION_END(QWEN_RGN_DECODER_IN_PROJ);
        double t1 = timed ? sd_ph_now() : 0.0;
        QWEN_REGION_BEGIN(QWEN_RGN_DECODER_TRANSFORMER);
        for (int li = 0; li < d->layers; ++li) {
            const qwen_sd_layer& W = dec->layers[li];
            // a is scratch for both halves of the layer. The three projections must read it before
            // the attention output overwrites it, while h carries the running sum.
            qwen_rms_norm(a, h, W.input_norm, L, H, d->rms_eps);
            gemm_nt(qm, a, W.wq, L, Q, H);
            gemm_nt(km, a, W.wk, L, Q, H);
            gemm_nt(vm, a, W.wv, L, Q, H);
            // Positions, cache rows and the attention window belong to each stream.
            AttentionJob aj{dec, streams, lengths, first, qm, km, vm, att, scores, li};
            sd_run_tasks((uint64_t)count, cacheTask, &aj);
            // Must run after the cache tasks are done, because the heads read the rotated queries
            // and the rows just appended.
            sd_run_tasks((uint64_t)count * (uint64_t)d->heads, headTask, &aj);
            gemm_nt(a, att, W.wo, L, H, Q);
            add_scaled(h, a, W.attn_scale, L, H);
            qwen_rms_norm(a, h, W.post_norm, L, H, d->rms_eps);
            gemm_nt(g, a, W.w_gate, L, M, H);
            gemm_nt(u, a, W.w_up, L, M, H);
            GateJob gj{g, u, (size_t)L * M};
            // The count is rounded up so that a partial last block gets its own task.
            sd_run_tasks((gj.n + kGateFloats - 1) / kGateFloats, gateTask, &gj);
            gemm_nt(a, g, W.w_down, L, H, M);
            add_scaled(h, a, W.mlp_scale, L, H);
        }
        // Advanced once, after the last layer, because every layer uses the same positions for its
        // rotation, cache rows and window.
        for (int i = 0; i < count; ++i) streams[i]->position += lengths[i];
        QWEN_REGION_END(QWEN_RGN_DECODER_TRANSFORMER);
        double t2 = timed ? sd_ph_now() : 0.0;
        QWEN_REGION_BEGIN(QWEN_RGN_DECODER_OUT_PROJ);
        // The final norm is optional and is done in place, as h is not needed afterwards except as
        // input to the output projection.
        if (dec->norm_w != nullptr) qwen_rms_norm(h, h, dec->norm_w, L, H, d->rms_eps);
        gemm_nt(Y, h, dec->out_proj_w, L, C, H);
        add_bias_rows(Y, dec->out_proj_b, L, C);
        QWEN_REGION_END(QWEN_RGN_DECODER_OUT_PROJ);
        if (timed) g_sd_pt_times = {t1 - t0, t2 - t1, sd_ph_now() - t2};
    }
    // Success and failure after the allocations both pass through here, so rc carries the outcome
    // past the cleanup.
    float* temps[] = {h, a, qm, km, vm, att, g, u, scores};
    for (float* t : temps) sd_tmp_free(t);
    sd_tmp_free(first);
    return rc;
}
