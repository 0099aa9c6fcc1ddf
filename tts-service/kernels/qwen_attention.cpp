// Causal attention with an online softmax, one pass over the keys, for f32 and bf16 key/value
// caches, grouped-query heads and an optional sliding window. The score dot uses sixteen lanes
// while sixteen elements remain, folds them to four lanes and goes on in four while four remain,
// then one at a time: the same order, and so the same bits, on every instruction set.
#include "tts-service/kernels/qwen_kernels.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <type_traits>

namespace {

thread_local int t_last_tasks = 0;

// Sixteen lanes folded to four: lane k gets (a[k] + a[k + 8]) + (a[k + 4] + a[k + 12]).
inline void fold16to4(const float* a, float* q) {
    float r[8];
    for (int k = 0; k < 8; ++k) r[k] = a[k] + a[k + 8];
    for (int k = 0; k < 4; ++k) q[k] = r[k] + r[k + 4];
}

// Four lanes to one: (q[0] + q[2]) + (q[1] + q[3]).
inline float reduce4(const float* q) { return (q[0] + q[2]) + (q[1] + q[3]); }

inline float load(const float* p, int i) { return p[i]; }
inline float load(const uint16_t* p, int i) { return qwen_bf16_to_f32(p[i]); }

template <typename T>
float dotScalar(const float* q, const T* k, int n) {
    float acc[16] = {0};
    const int body = n - n % 16;
    for (int j = 0; j < body; ++j) acc[j % 16] = fmaf(q[j], load(k, j), acc[j % 16]);
    float lanes[4];
    fold16to4(acc, lanes);
    const int quads = body + (n - body) / 4 * 4;
    for (int j = body; j < quads; ++j) lanes[j % 4] = fmaf(q[j], load(k, j), lanes[j % 4]);
    float s = reduce4(lanes);
    for (int j = quads; j < n; ++j) s = fmaf(q[j], load(k, j), s);
    return s;
}

#define AVX2 __attribute__((target("avx2,fma,f16c")))

AVX2 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
AVX2 inline __m256 load8(const uint16_t* p) {
    __m128i h = _mm_loadu_si128((const __m128i*)p);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

AVX2 inline __m128 load4(const float* p) { return _mm_loadu_ps(p); }
AVX2 inline __m128 load4(const uint16_t* p) {
    __m128i h = _mm_loadl_epi64((const __m128i*)p);
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_cvtepu16_epi32(h), 16));
}

template <typename T>
AVX2 float dotAvx2(const float* q, const T* k, int n) {
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    const int body = n - n % 16;
    for (int j = 0; j < body; j += 16) {
        lo = _mm256_fmadd_ps(_mm256_loadu_ps(q + j), load8(k + j), lo);
        hi = _mm256_fmadd_ps(_mm256_loadu_ps(q + j + 8), load8(k + j + 8), hi);
    }
    __m256 r = _mm256_add_ps(lo, hi);
    __m128 q4 = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    const int quads = body + (n - body) / 4 * 4;
    for (int j = body; j < quads; j += 4) q4 = _mm_fmadd_ps(_mm_loadu_ps(q + j), load4(k + j), q4);
    __m128 w = _mm_add_ps(q4, _mm_movehl_ps(q4, q4));
    float s = _mm_cvtss_f32(_mm_add_ss(w, _mm_shuffle_ps(w, w, 1)));
    for (int j = quads; j < n; ++j) s = fmaf(q[j], load(k, j), s);
    return s;
}

// o = o * c + v
template <typename T>
void rescaleAddScalar(float* o, const T* v, float c, int n) {
    for (int i = 0; i < n; ++i) o[i] = fmaf(o[i], c, load(v, i));
}
// o = v * c + o
template <typename T>
void addScaledScalar(float* o, const T* v, float c, int n) {
    for (int i = 0; i < n; ++i) o[i] = fmaf(load(v, i), c, o[i]);
}

template <typename T>
AVX2 void rescaleAddAvx2(float* o, const T* v, float c, int n) {
    __m256 vc = _mm256_set1_ps(c);
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(o + i, _mm256_fmadd_ps(_mm256_loadu_ps(o + i), vc, load8(v + i)));
    for (; i < n; ++i) o[i] = fmaf(o[i], c, load(v, i));
}
template <typename T>
AVX2 void addScaledAvx2(float* o, const T* v, float c, int n) {
    __m256 vc = _mm256_set1_ps(c);
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(o + i, _mm256_fmadd_ps(load8(v + i), vc, _mm256_loadu_ps(o + i)));
    for (; i < n; ++i) o[i] = fmaf(load(v, i), c, o[i]);
}

// Query rows row0..row1-1 of heads first..end-1 (every row on its own, whatever the split).
template <typename T>
void attendRows(float* out, const float* Q, const T* K, const T* V, int seq_q, int seq_k, int heads, int kv_heads,
                float scale, int hd, int q_offset, int first, int end, int window, int row0, int row1) {
    if (seq_q < 1 || first >= end) return;
    bool avx = qwen_isa_active() >= QWEN_ISA_AVX2;
    int group = kv_heads > 0 ? heads / kv_heads : 0;
    for (int h = first; h < end; ++h) {
        int g = (kv_heads > 0 && group > 0) ? h / group : 0;
        for (int t = row0; t < row1; ++t) {
            const float* q = Q + ((size_t)t * heads + h) * hd;
            float* o = out + ((size_t)t * heads + h) * hd;
            memset(o, 0, sizeof(float) * (size_t)hd);
            int stop = (t < seq_k - q_offset) ? q_offset + t + 1 : seq_k;
            int start = 0;
            if (window >= 1 && stop - window >= 0) start = stop - window;
            if (stop <= start) continue;
            float m = -1e30f, l = 0.0f;
            for (int s = start; s < stop; ++s) {
                const T* k = K + ((size_t)s * kv_heads + g) * hd;
                const T* v = V + ((size_t)s * kv_heads + g) * hd;
                float score = (avx ? dotAvx2(q, k, hd) : dotScalar(q, k, hd)) * scale;
                if (score > m) {
                    float c = expf(m - score);
                    if (avx) rescaleAddAvx2(o, v, c, hd);
                    else rescaleAddScalar(o, v, c, hd);
                    l = fmaf(c, l, 1.0f);
                    m = score;
                } else {
                    float c = expf(score - m);
                    if (avx) addScaledAvx2(o, v, c, hd);
                    else addScaledScalar(o, v, c, hd);
                    l = c + l;
                }
            }
            if (l > 0.0f) {
                float inv = 1.0f / l;
                for (int i = 0; i < hd; ++i) o[i] = o[i] * inv;
            }
        }
    }
}

constexpr int kGroupHeadsMax = 8;
constexpr int kScoreBlock = 16;

// The running softmax state of a group's heads over the newest query row.
struct GroupState {
    int group;
    float m[kGroupHeadsMax], l[kGroupHeadsMax];
    float* o[kGroupHeadsMax];
    const float* q[kGroupHeadsMax];
};

inline void groupBegin(GroupState& st, float* out, const float* Q, int heads, int kv_heads, int hd, int g) {
    st.group = heads / kv_heads;
    for (int h = 0; h < st.group; ++h) {
        st.q[h] = Q + (size_t)(g * st.group + h) * hd;
        st.o[h] = out + (size_t)(g * st.group + h) * hd;
        memset(st.o[h], 0, sizeof(float) * (size_t)hd);
        st.m[h] = -1e30f;
        st.l[h] = 0.0f;
    }
}

inline void groupEnd(GroupState& st, int hd) {
    for (int h = 0; h < st.group; ++h) {
        if (st.l[h] > 0.0f) {
            float inv = 1.0f / st.l[h];
            for (int i = 0; i < hd; ++i) st.o[h][i] = st.o[h][i] * inv;
        }
    }
}

// The rows of positions from..from+count-1 of group g.
template <typename T>
inline void fetchGroupRows(const T* base, int from, int count, int kv_heads, int g, int hd) {
    const size_t rowBytes = sizeof(T) * (size_t)hd;
    for (int b = 0; b < count; ++b) {
        const char* row = (const char*)(base + ((size_t)(from + b) * kv_heads + g) * hd);
        for (size_t off = 0; off < rowBytes; off += 64) _mm_prefetch(row + off, _MM_HINT_T0);
    }
}

inline int blockAt(int s0, int seq_k) { return seq_k - s0 < kScoreBlock ? seq_k - s0 : kScoreBlock; }

// By a step's attention its layer's cache has gone cold behind the weights streamed since, and a
// group's keys (or values) of one position are a short row a whole cache row away from the next
// position's: the rows are fetched this many positions ahead.
constexpr int kFetchAhead = 16 * kScoreBlock;

template <typename T>
inline void fetchGroupAhead(const T* K, const T* V, int from, int count, int seq_k, int kv_heads, int g, int hd) {
    if (from >= seq_k) return;
    if (count > seq_k - from) count = seq_k - from;
    fetchGroupRows(K, from, count, kv_heads, g, hd);
    fetchGroupRows(V, from, count, kv_heads, g, hd);
}

#define AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl")))

AVX512 inline __m512 load16(const uint16_t* p) {
    __m256i h = _mm256_loadu_si256((const __m256i*)p);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// attendGroupLast over a bf16 cache in 512-bit registers, head sizes a multiple of 16: one
// accumulator holds the sixteen lanes of the canonical order and is reduced as fold16to4 and reduce4 do, and
// the updates are the same multiply-adds element by element, so the bits are the same.
AVX512 void attendGroupLastAvx512(float* out, const float* Q, const uint16_t* K, const uint16_t* V, int seq_k,
                                  int heads, int kv_heads, float scale, int hd, int g) {
    GroupState st;
    groupBegin(st, out, Q, heads, kv_heads, hd, g);
    float scores[kGroupHeadsMax][kScoreBlock];
    fetchGroupAhead(K, V, 0, kFetchAhead, seq_k, kv_heads, g, hd);
    for (int s0 = 0; s0 < seq_k; s0 += kScoreBlock) {
        const int n = blockAt(s0, seq_k);
        fetchGroupAhead(K, V, s0 + kFetchAhead, kScoreBlock, seq_k, kv_heads, g, hd);
        for (int b = 0; b < n; ++b) {
            const uint16_t* k = K + ((size_t)(s0 + b) * kv_heads + g) * hd;
            for (int h = 0; h < st.group; ++h) {
                __m512 acc = _mm512_setzero_ps();
                for (int j = 0; j < hd; j += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(st.q[h] + j), load16(k + j), acc);
                __m256 r = _mm256_add_ps(_mm512_castps512_ps256(acc),
                                         _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
                __m128 q4 = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
                __m128 w = _mm_add_ps(q4, _mm_movehl_ps(q4, q4));
                scores[h][b] = _mm_cvtss_f32(_mm_add_ss(w, _mm_shuffle_ps(w, w, 1))) * scale;
            }
        }
        for (int b = 0; b < n; ++b) {
            const uint16_t* v = V + ((size_t)(s0 + b) * kv_heads + g) * hd;
            for (int h = 0; h < st.group; ++h) {
                const float score = scores[h][b];
                float* oh = st.o[h];
                if (score > st.m[h]) {
                    const float c = expf(st.m[h] - score);
                    const __m512 vc = _mm512_set1_ps(c);
                    for (int i = 0; i < hd; i += 16)
                        _mm512_storeu_ps(oh + i, _mm512_fmadd_ps(_mm512_loadu_ps(oh + i), vc, load16(v + i)));
                    st.l[h] = fmaf(c, st.l[h], 1.0f);
                    st.m[h] = score;
                } else {
                    const float c = expf(score - st.m[h]);
                    const __m512 vc = _mm512_set1_ps(c);
                    for (int i = 0; i < hd; i += 16)
                        _mm512_storeu_ps(oh + i, _mm512_fmadd_ps(load16(v + i), vc, _mm512_loadu_ps(oh + i)));
                    st.l[h] = c + st.l[h];
                }
            }
        }
    }
    groupEnd(st, hd);
}

// The newest position's query row for the heads of key/value group g over keys 0..seq_k-1: every
// head takes its keys in attendRows' order with attendRows' arithmetic, so it gets the same bits.
// The heads of the group share each key's and value's loads, and a block of keys is scored before
// its updates run, so the dot products do not wait on the softmax chain.
template <typename T>
void attendGroupLast(float* out, const float* Q, const T* K, const T* V, int seq_k, int heads, int kv_heads,
                     float scale, int hd, int g) {
    if (heads / kv_heads > kGroupHeadsMax) {
        attendRows(out, Q, K, V, 1, seq_k, heads, kv_heads, scale, hd, seq_k - 1, g * (heads / kv_heads),
                   (g + 1) * (heads / kv_heads), 0, 0, 1);
        return;
    }
    const bool avx = qwen_isa_active() >= QWEN_ISA_AVX2;
    GroupState st;
    groupBegin(st, out, Q, heads, kv_heads, hd, g);
    float scores[kGroupHeadsMax][kScoreBlock];
    fetchGroupAhead(K, V, 0, kFetchAhead, seq_k, kv_heads, g, hd);
    for (int s0 = 0; s0 < seq_k; s0 += kScoreBlock) {
        const int n = blockAt(s0, seq_k);
        fetchGroupAhead(K, V, s0 + kFetchAhead, kScoreBlock, seq_k, kv_heads, g, hd);
        for (int b = 0; b < n; ++b) {
            const T* k = K + ((size_t)(s0 + b) * kv_heads + g) * hd;
            for (int h = 0; h < st.group; ++h)
                scores[h][b] = (avx ? dotAvx2(st.q[h], k, hd) : dotScalar(st.q[h], k, hd)) * scale;
        }
        for (int b = 0; b < n; ++b) {
            const T* v = V + ((size_t)(s0 + b) * kv_heads + g) * hd;
            for (int h = 0; h < st.group; ++h) {
                const float score = scores[h][b];
                if (score > st.m[h]) {
                    float c = expf(st.m[h] - score);
                    if (avx) rescaleAddAvx2(st.o[h], v, c, hd);
                    else rescaleAddScalar(st.o[h], v, c, hd);
                    st.l[h] = fmaf(c, st.l[h], 1.0f);
                    st.m[h] = score;
                } else {
                    float c = expf(score - st.m[h]);
                    if (avx) addScaledAvx2(st.o[h], v, c, hd);
                    else addScaledScalar(st.o[h], v, c, hd);
                    st.l[h] = c + st.l[h];
                }
            }
        }
    }
    groupEnd(st, hd);
}

template <typename T>
void attendHeads(float* out, const float* Q, const T* K, const T* V, int seq_q, int seq_k, int heads, int kv_heads,
                 float scale, int hd, int q_offset, int first, int end, int window) {
    attendRows(out, Q, K, V, seq_q, seq_k, heads, kv_heads, scale, hd, q_offset, first, end, window, 0, seq_q);
}

template <typename T>
struct AttnTask {
    float* out;
    const float* q;
    const T* k;
    const T* v;
    int seq_q, seq_k, heads, kv_heads;
    float scale;
    int hd, q_offset, per;  // task i takes heads i * per .. min((i + 1) * per, heads) - 1
};

template <typename T>
void attnTask(uint64_t i, uint64_t, void* ctx) {
    const AttnTask<T>& a = *(const AttnTask<T>*)ctx;
    if ((int64_t)i * a.per >= a.heads) return;
    int first = (int)i * a.per;
    int end = first + a.per < a.heads ? first + a.per : a.heads;
    attendHeads(a.out, a.q, a.k, a.v, a.seq_q, a.seq_k, a.heads, a.kv_heads, a.scale, a.hd, a.q_offset, first, end, 0);
}

// The head range of one task of the f32 prefill, and of the bf16 key/value prefill.
void qwen_attn_task(uint64_t i, uint64_t n, void* ctx) { attnTask<float>(i, n, ctx); }
void qwen_attn_bf16kv_task(uint64_t i, uint64_t n, void* ctx) { attnTask<uint16_t>(i, n, ctx); }

template <typename T>
constexpr qwen_parallel_fn attnTaskFor() {
    if constexpr (std::is_same_v<T, float>) return qwen_attn_task;
    else return qwen_attn_bf16kv_task;
}

// A block of several query rows splits its heads over the pool: as many tasks as threads (no more
// than heads), each a run of whole heads; a single row stays on the calling thread.
template <typename T>
void prefill(float* out, const float* q, const T* k, const T* v, int seq_q, int seq_k, int heads, int kv_heads,
             float scale, int hd, int q_offset) {
    int n = qwen_get_threads();
    if (n > heads) n = heads;
    if (seq_q > 1 && n > 1) {
        AttnTask<T> task{out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, hd, q_offset, (heads + n - 1) / n};
        t_last_tasks = n;
        qwen_parallel((uint64_t)n, attnTaskFor<T>(), &task);
        return;
    }
    t_last_tasks = 0;
    attendHeads(out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, hd, q_offset, 0, heads, 0);
}

}  // namespace

extern "C" {

void qwen_causal_attention_heads(float* out, const float* q, const float* k, const float* v, int seq_q, int seq_k,
                                 int heads, int kv_heads, float scale, int head_dim, int q_offset, int first_head,
                                 int end_head) {
    attendHeads(out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, head_dim, q_offset, first_head, end_head, 0);
}

void qwen_causal_attention(float* out, const float* q, const float* k, const float* v, int seq_q, int seq_k,
                           int heads, int kv_heads, float scale, int head_dim, int q_offset) {
    attendHeads(out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, head_dim, q_offset, 0, heads, 0);
}

void qwen_causal_attention_prefill(float* out, const float* q, const float* k, const float* v, int seq_q,
                                   int seq_k, int heads, int kv_heads, float scale, int head_dim, int q_offset) {
    prefill(out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, head_dim, q_offset);
}

void qwen_causal_attention_bf16kv_heads(float* out, const float* q, const uint16_t* k, const uint16_t* v,
                                        int seq_q, int seq_k, int heads, int kv_heads, float scale, int head_dim,
                                        int q_offset, int first_head, int end_head) {
    // A step's newest row over whole key/value groups: the group kernel in 512-bit registers gives
    // the same bits and reads each key and value row once for all of a group's heads.
    const int group = kv_heads > 0 && heads % kv_heads == 0 ? heads / kv_heads : 0;
    if (seq_q == 1 && seq_k >= 1 && q_offset >= seq_k - 1 && group > 0 && group <= kGroupHeadsMax &&
        head_dim % 16 == 0 && first_head >= 0 && first_head < end_head && end_head <= heads &&
        first_head % group == 0 && end_head % group == 0 && qwen_isa_active() >= QWEN_ISA_AVX512) {
        for (int g = first_head / group; g < end_head / group; ++g)
            attendGroupLastAvx512(out, q, k, v, seq_k, heads, kv_heads, scale, head_dim, g);
        return;
    }
    attendHeads(out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, head_dim, q_offset, first_head, end_head, 0);
}

void qwen_causal_attention_bf16kv_group_last(float* out, const float* q, const uint16_t* k, const uint16_t* v,
                                             int seq_k, int heads, int kv_heads, float scale, int head_dim,
                                             int group) {
    if (seq_k < 1 || kv_heads < 1 || heads % kv_heads != 0 || group < 0 || group >= kv_heads) return;
    if (qwen_isa_active() >= QWEN_ISA_AVX512 && head_dim % 16 == 0 && heads / kv_heads <= kGroupHeadsMax) {
        attendGroupLastAvx512(out, q, k, v, seq_k, heads, kv_heads, scale, head_dim, group);
        return;
    }
    attendGroupLast(out, q, k, v, seq_k, heads, kv_heads, scale, head_dim, group);
}

void qwen_causal_attention_bf16kv(float* out, const float* q, const uint16_t* k, const uint16_t* v, int seq_q,
                                  int seq_k, int heads, int kv_heads, float scale, int head_dim, int q_offset) {
    attendHeads(out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, head_dim, q_offset, 0, heads, 0);
}

void qwen_causal_attention_bf16kv_prefill(float* out, const float* q, const uint16_t* k, const uint16_t* v,
                                          int seq_q, int seq_k, int heads, int kv_heads, float scale, int head_dim,
                                          int q_offset) {
    prefill(out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, head_dim, q_offset);
}

void qwen_causal_attention_windowed(float* out, const float* q, const float* k, const float* v, int seq_q,
                                    int seq_k, int heads, int kv_heads, float scale, int head_dim, int q_offset,
                                    int window) {
    attendHeads(out, q, k, v, seq_q, seq_k, heads, kv_heads, scale, head_dim, q_offset, 0, heads, window);
}

int qwen_attention_last_tasks(void) { return t_last_tasks; }

void qwen_attention_fetch_group_rows(const uint16_t* k, const uint16_t* v, int from, int count, int kv_heads,
                                     int group, int head_dim) {
    if (from < 0 || count < 1 || group < 0 || group >= kv_heads) return;
    fetchGroupRows(k, from, count, kv_heads, group, head_dim);
    fetchGroupRows(v, from, count, kv_heads, group, head_dim);
}

}  // extern "C"
