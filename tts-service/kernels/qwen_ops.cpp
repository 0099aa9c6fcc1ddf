// Norms, activations and element-wise kernels. Sums of squares use eight lanes (lane = index
// mod 8) over the multiple-of-eight part, then one step of four more values into lanes 0..3 when four
// or more are left, reduced as lanes k+4, k+2, k+1, then the last values one at a time, on every
// instruction set.
#include "tts-service/kernels/qwen_kernels.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

namespace {

// Works on float rows supplied by the caller: RMS normalisation, rotary position embedding, SwiGLU
// and SiLU activations, bf16 widening and element-wise arithmetic. The sum of squares and the
// half-split rotation each have a scalar and an AVX2 form, picked at run time through
// qwen_isa_active, and the two must follow the same order of operations to give equal bits. Row
// and per-head normalisation share normRow, while the residual form has its own arithmetic. A
// large SwiGLU is divided over the thread pool, collected in scratch and copied back; a small one
// is compacted in place.
inline float reduce8(const float* a) {
    float r[4], w[2];
    for (int k = 0; k < 4; ++k) r[k] = a[k] + a[k + 4];
    for (int k = 0; k < 2; ++k) w[k] = r[k] + r[k + 2];
    return w[0] + w[1];
}

// With n = 13, values 0..7 go to their own lanes, 8..11 to lanes 0..3, and value 12 is added after
// the reduction. fmaf rounds once, like the vector fused multiply-add, so each lane matches its
// AVX2 counterpart.
float sumSquaresScalar(const float* x, int n) {
    float acc[8] = {0};
    int body = n - n % 8;
    for (int j = 0; j < body; ++j) acc[j % 8] = fmaf(x[j], x[j], acc[j % 8]);
    if (n - body >= 4) {
        for (int k = 0; k < 4; ++k) acc[k] = fmaf(x[body + k], x[body + k], acc[k]);
        body += 4;
    }
    float s = reduce8(acc);
    for (int j = body; j < n; ++j) s = fmaf(x[j], x[j], s);
    return s;
}

__attribute__((target("avx2,fma"))) float sumSquaresAvx2(const float* x, int n) {
    __m256 acc = _mm256_setzero_ps();
    int body = n - n % 8;
    for (int j = 0; j < body; j += 8) {
        __m256 v = _mm256_loadu_ps(x + j);
        acc = _mm256_fmadd_ps(v, v, acc);
    }
    __m128 lo = _mm256_castps256_ps128(acc);
    if (n - body >= 4) {
        __m128 v = _mm_loadu_ps(x + body);
        lo = _mm_fmadd_ps(v, v, lo);
        body += 4;
    }
    // Same pairing as reduce8: k with k+4, then k with k+2, then the last two. Float addition is
    // not associative, so another order could change the low bits.
    __m128 r = _mm_add_ps(lo, _mm256_extractf128_ps(acc, 1));
    __m128 w = _mm_add_ps(r, _mm_movehl_ps(r, r));
    float s = _mm_cvtss_f32(_mm_add_ss(w, _mm_shuffle_ps(w, w, 1)));
    for (int j = body; j < n; ++j) s = fmaf(x[j], x[j], s);
    return s;
}

float sumSquares(const float* x, int n) {
    return qwen_isa_active() >= QWEN_ISA_AVX2 ? sumSquaresAvx2(x, n) : sumSquaresScalar(x, n);
}

// out may be x itself, as in qwen_rms_norm_per_head: the sum is finished before the first write,
// and out[j] needs only x[j]. n must be at least 1, which the callers check. A positive eps keeps
// an all-zero row from dividing by zero.
void normRow(float* out, const float* x, const float* weight, int n, float eps) {
    float ss = sumSquares(x, n);
    float ms = fmaf(ss, 1.0f / (float)n, eps);
    // The two branches round differently, so merging them could change low bits. For x = {2, 2, 2,
    // 2} and a negligible eps, ss is 16, ms is 4, root is 2 and out equals weight.
    if (n >= 8) {
        float inv = 1.0f / sqrtf(ms);
        for (int j = 0; j < n; ++j) out[j] = (x[j] * inv) * weight[j];
    } else {
        float root = sqrtf(ms);
        for (int j = 0; j < n; ++j) out[j] = (x[j] * weight[j]) / root;
    }
}

// Rotary positions in the half-split layout, pair (i, i + half) of each head:
// (fma(c, x1, -(s * x2)), fma(s, x1, c * x2)), the same bits on every instruction set.
// Pairs from..half-1 of one head `v`.
void ropeNeoxPairs(float* v, int from, int half, const float* c, const float* s) {
    for (int i = from; i < half; ++i) {
        // Both values are read before either is stored, since the second result still needs the
        // old v[i].
        const float x1 = v[i], x2 = v[i + half];
        v[i] = fmaf(c[i], x1, -(s[i] * x2));
        v[i + half] = fmaf(s[i], x1, c[i] * x2);
    }
}

void ropeNeoxScalar(float* x, int heads, int head_dim, const float* c, const float* s) {
    for (int h = 0; h < heads; ++h) ropeNeoxPairs(x + (size_t)h * head_dim, 0, head_dim / 2, c, s);
}

__attribute__((target("avx2,fma"))) void ropeNeoxAvx2(float* x, int heads, int head_dim, const float* c,
                                                       const float* s) {
    const int half = head_dim / 2, body = half - half % 8;
    // XOR with -0.0f flips just the sign bit, which reproduces the scalar -(s * x2) exactly, zeros
    // included.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int h = 0; h < heads; ++h) {
        float* v = x + (size_t)h * head_dim;
        for (int i = 0; i < body; i += 8) {
            const __m256 x1 = _mm256_loadu_ps(v + i), x2 = _mm256_loadu_ps(v + half + i);
            const __m256 cv = _mm256_loadu_ps(c + i), sv = _mm256_loadu_ps(s + i);
            _mm256_storeu_ps(v + i, _mm256_fmadd_ps(cv, x1, _mm256_xor_ps(_mm256_mul_ps(sv, x2), sign)));
            _mm256_storeu_ps(v + half + i, _mm256_fmadd_ps(sv, x1, _mm256_mul_ps(cv, x2)));
        }
        // For head_dim = 24, half is 12 and body is 8, so pairs 8..11 are rotated here.
        ropeNeoxPairs(v, body, half, c, s);
    }
}

// One record is shared by all tasks of a dispatch. It sits on the stack of qwen_swiglu_prefill,
// which is enough because qwen_parallel returns after every index has finished.
struct SwigluTask {
    const float* pairs;
    float* scratch;
    int count;
};

}  // namespace

extern "C" {

void qwen_rms_norm(float* out, const float* x, const float* weight, int rows, int n, float eps) {
    if (rows < 1 || n < 1) return;
    for (int r = 0; r < rows; ++r) normRow(out + (size_t)r * n, x + (size_t)r * n, weight, n, eps);
}

// h keeps the updated sum and out receives its normalised form.
void qwen_rms_norm_residual(float* out, float* h, const float* delta, const float* weight, int n, float eps) {
    if (n < 1) return;
    for (int j = 0; j < n; ++j) h[j] = h[j] + delta[j];
    float ss = sumSquares(h, n);
    // Divides and then adds eps in two roundings, unlike the fused step in normRow, so the two are
    // not interchangeable bit for bit.
    float ms = ss / (float)n + eps;
    float inv = 1.0f / sqrtf(ms);
    for (int j = 0; j < n; ++j) out[j] = (h[j] * inv) * weight[j];
}

void qwen_rms_norm_per_head(float* x, const float* weight, int rows, int heads, int head_dim, float eps) {
    if (rows < 1 || heads < 1 || head_dim < 1) return;
    for (int r = 0; r < rows; ++r)
        for (int h = 0; h < heads; ++h) {
            float* v = x + ((size_t)r * heads + h) * head_dim;
            normRow(v, v, weight, head_dim, eps);
        }
}

void qwen_swiglu_inplace(float* pairs, float* scratch, int count) {
    if (count < 1) return;
    for (int i = 0; i < count; ++i) scratch[i] = -pairs[2 * i];
    for (int i = 0; i < count; ++i) scratch[i] = expf(scratch[i]);
    // Must run front to back: step i reads slots 2i and 2i+1 and writes slot i. Step 3 writes slot
    // 3, already consumed by step 1, and step 4 reads slots 8 and 9.
    for (int i = 0; i < count; ++i) {
        float gate = pairs[2 * i], up = pairs[2 * i + 1];
        pairs[i] = (up * gate) / (scratch[i] + 1.0f);
    }
}

void qwen_swiglu_task(uint64_t index, uint64_t tasks, void* record) {
    const SwigluTask& t = *(const SwigluTask*)record;
    uint64_t count = (uint64_t)t.count;
    uint64_t c = (count + tasks - 1) / tasks;
    // Rounds the chunk up to a multiple of four. For 2050 pairs and 4 tasks, 513 becomes 516, the
    // starts are 0, 516, 1032 and 1548, and the last task is clipped at 2050.
    c = (c + 3) / 4 * 4;
    uint64_t start = index * c;
    // Rounding up can leave trailing tasks without work: 10 pairs over 8 tasks give chunks of 4,
    // so index 3 would start at 12.
    if (start >= count) return;
    uint64_t end = start + c < count ? start + c : count;
    qwen_swiglu_pairs(t.pairs, t.scratch, (int)start, (int)end);
}

// The range counts pairs, and out is indexed from pair 0, so tasks with disjoint ranges write
// disjoint slots.
void qwen_swiglu_pairs(const float* pairs, float* out, int first, int end) {
    for (int i = first; i < end; ++i) {
        float gate = pairs[2 * i], up = pairs[2 * i + 1];
        float e = expf(-gate);
        out[i] = (up * gate) / (e + 1.0f);
    }
}

void qwen_swiglu_share(int first, int end, void* user) {
    const qwen_swiglu_out* o = (const qwen_swiglu_out*)user;
    // The incoming range counts floats, two per pair. Neighbouring shares still meet at an odd
    // boundary: 0..5 and 5..10 become pairs 0..2 and 2..5.
    qwen_swiglu_pairs(o->pairs, o->out, first / 2, end / 2);
}

void qwen_swiglu_prefill(float* pairs, float* scratch, int count) {
    if (count < 1) return;
    int threads = qwen_get_threads();
    // Parallel tasks write to scratch because compacting in place could overwrite pairs another
    // task has yet to read. Either path leaves the results in the first count slots of pairs.
    if (count >= 2048 && threads >= 2) {
        SwigluTask t{pairs, scratch, count};
        qwen_parallel((uint64_t)threads, qwen_swiglu_task, &t);
        memcpy(pairs, scratch, sizeof(float) * (size_t)count);
        return;
    }
    qwen_swiglu_inplace(pairs, scratch, count);
}

void qwen_bf16_to_f32_vec(float* dst, const uint16_t* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = qwen_bf16_to_f32(src[i]);
}

void qwen_bf16_accum_f32(float* dst, const uint16_t* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] += qwen_bf16_to_f32(src[i]);
}

void qwen_silu(float* x, int n) {
    // For a strongly negative finite x, expf overflows to infinity and the quotient becomes
    // negative zero.
    for (int i = 0; i < n; ++i) x[i] = x[i] / (expf(-x[i]) + 1.0f);
}

// The rows hold head_dim / 2 entries and serve every head.
void qwen_rope_neox(float* x, int heads, int head_dim, const float* cos_row, const float* sin_row) {
    if (x == nullptr || heads < 1 || head_dim < 2) return;
    if (qwen_isa_active() >= QWEN_ISA_AVX2) ropeNeoxAvx2(x, heads, head_dim, cos_row, sin_row);
    else ropeNeoxScalar(x, heads, head_dim, cos_row, sin_row);
}

void qwen_add_inplace(float* dst, const float* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] += src[i];
}

void qwen_mul_inplace(float* dst, const float* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] *= src[i];
}

void qwen_vec_scale_inplace(float* x, int n, float s) {
    for (int i = 0; i < n; ++i) x[i] *= s;
}

void qwen_round_bf16(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t u;
        memcpy(&u, &x[i], 4);
        // Dropping the low 16 bits truncates toward zero: 0x3fffffff, just under 2, becomes
        // 1.9921875.
        u &= 0xffff0000u;
        memcpy(&x[i], &u, 4);
    }
}

void qwen_compute_rope_interleaved(float* cos_out, float* sin_out, const int* positions, int count, int dim,
                                   float base) {
    if (dim < 2 || count < 1) return;
    int half = dim / 2;
    float r = 1.0f / (float)dim;
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < half; ++k) {
            // With dim = 4 and base = 10000 the frequencies are 1 and 0.01, so position 3 gives
            // angles 3 and 0.03.
            float f = powf(base, -2.0f * (float)k * r);
            float a = f * (float)positions[i];
            float s, c;
            sincosf(a, &s, &c);
            cos_out[(size_t)i * half + k] = c;
            sin_out[(size_t)i * half + k] = s;
        }
}

// Pairs are adjacent values here, not half a head apart as in qwen_rope_neox. The tables need
// head_dim / 2 entries per position, and row i serves every head at position i.
void qwen_apply_rope_interleaved(float* x, const float* cos_table, const float* sin_table, int count, int heads,
                                 int head_dim) {
    int half = head_dim / 2;
    if (count < 1 || heads < 1 || half < 1) return;
    for (int i = 0; i < count; ++i)
        for (int h = 0; h < heads; ++h) {
            float* v = x + ((size_t)i * heads + h) * head_dim;
            for (int k = 0; k < half; ++k) {
                float c = cos_table[(size_t)i * half + k], s = sin_table[(size_t)i * half + k];
                float a = v[2 * k], b = v[2 * k + 1];
                v[2 * k] = fmaf(c, a, -s * b);
                v[2 * k + 1] = fmaf(s, a, c * b);
            }
        }
}

}  // extern "C"
