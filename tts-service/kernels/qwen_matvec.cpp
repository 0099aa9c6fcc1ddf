// Quantised matrix-vector products: int8 rows, Q4_0, Q6_0 and Q2_0, fused query/key/value
// products and greedy heads.
//
// Every path follows one canonical arithmetic order so that the scalar version (the oracle) and
// the AVX2 / AVX-512 versions give bit-identical results:
//   - integer paths: exact int32 dots; the row (int8) or each block (Q4_0, Q6_0) is scaled once,
//     blocks accumulated in order with one fused multiply-add each;
//   - float paths: sixteen lanes (lane = element index mod 16) with fused multiply-adds, reduced
//     as lanes k+8, then k+4, then k+2, then k+1, then the tail added in order.
// The signed int8 dot uses the sign trick: |w| (unsigned) times sign(a, w), so activations are
// never biased and the int16 pair sums cannot saturate (codes are within -127..127).
#include "tts-service/kernels/qwen_batch_int8.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/kernels/qwen_q8_repack.h"

#include <atomic>

#include <immintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

int g_no_sdot = -1;
int g_q6_scalar = -1;
int g_avx2_q4_gemv = -1;

bool envOne(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && v[0] == '1';
}
bool noSdot() {
    if (g_no_sdot < 0) g_no_sdot = envOne("QWEN_NO_SDOT") ? 1 : 0;
    return g_no_sdot == 1;
}
bool q6Scalar() {
    if (g_q6_scalar < 0) g_q6_scalar = envOne("QWEN_Q6_SCALAR") ? 1 : 0;
    return g_q6_scalar == 1;
}

constexpr int kMaxActCodes = 8192;
constexpr int kParallelRows = 256;
// A parallel product goes to the pool as one share per configured thread; every row is computed
// the same way whatever the split, so the results do not depend on it.
thread_local int t_last_tasks = 0;

inline float reduce16(const float* a) {
    float r[8], q[4], w[2];
    for (int k = 0; k < 8; ++k) r[k] = a[k] + a[k + 8];
    for (int k = 0; k < 4; ++k) q[k] = r[k] + r[k + 4];
    for (int k = 0; k < 2; ++k) w[k] = q[k] + q[k + 2];
    return w[0] + w[1];
}

inline int q4Code(const q4_0_block* b, int j) { return ((b->qs[j / 2] >> ((j & 1) * 4)) & 15) - 8; }
inline int q6Code(const q6_0_block* b, int j) {
    int lo = (b->ql[j / 2] >> ((j & 1) * 4)) & 15;
    int hi = (b->qh[(j % 4) + 4 * (j / 16)] >> (2 * ((j / 4) % 4))) & 3;
    return ((hi << 4) | lo) - 32;
}

/* ---------------- scalar oracle rows ---------------- */

float int8RowIntScalar(const int8_t* w, const int8_t* a, int cols) {
    int32_t dot = 0;
    for (int j = 0; j < cols; ++j) dot += (int32_t)w[j] * (int32_t)a[j];
    return (float)dot;
}

float int8RowFloatScalar(const int8_t* w, const float* x, int cols) {
    float acc[16] = {0};
    int body = cols - cols % 16;
    for (int j = 0; j < body; ++j) acc[j % 16] = fmaf((float)w[j], x[j], acc[j % 16]);
    float s = reduce16(acc);
    for (int j = body; j < cols; ++j) s = fmaf((float)w[j], x[j], s);
    return s;
}

float bf16RowScalar(const uint16_t* w, const float* x, int cols) {
    float acc[16] = {0};
    int body = cols - cols % 16;
    for (int j = 0; j < body; ++j) acc[j % 16] = fmaf(qwen_bf16_to_f32(w[j]), x[j], acc[j % 16]);
    float s = reduce16(acc);
    for (int j = body; j < cols; ++j) s = fmaf(qwen_bf16_to_f32(w[j]), x[j], s);
    return s;
}

float q4RowIntScalar(const q4_0_block* w, const int8_t* a, int nb) {
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b) {
        int32_t dot = 0;
        for (int j = 0; j < 32; ++j) dot += q4Code(w + b, j) * (int32_t)a[b * 32 + j];
        acc = fmaf((float)dot, qwen_f16_to_f32(w[b].d), acc);
    }
    return acc;
}

float q4RowFloatScalar(const q4_0_block* w, const float* x, int nb) {
    float total = 0.0f;
    for (int b = 0; b < nb; ++b) {
        float d = qwen_f16_to_f32(w[b].d);
        const float* xb = x + b * 32;
        float p[16];
        for (int k = 0; k < 16; ++k)
            p[k] = fmaf(xb[k + 16] * d, (float)q4Code(w + b, k + 16), (xb[k] * d) * (float)q4Code(w + b, k));
        total += reduce16(p);
    }
    return total;
}

float q6RowInt(const q6_0_block* w, const int8_t* a, const int32_t* sums, int nb) {
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b) {
        int32_t dot = -32 * sums[b];
        for (int j = 0; j < 32; ++j) dot += (q6Code(w + b, j) + 32) * (int32_t)a[b * 32 + j];
        acc = fmaf((float)dot, qwen_f16_to_f32(w[b].d), acc);
    }
    return acc;
}

float q2Row(const q2_0_block* w, const float* x, int nb) {
    float total = 0.0f;
    for (int b = 0; b < nb; ++b) {
        float d = w[b].d;
        for (int j = 0; j < 32; ++j) {
            int c = (w[b].qs[j / 4] >> (2 * (j % 4))) & 3;
            total = fmaf(x[b * 32 + j] * d, (float)c - 1.5f, total);
        }
    }
    return total;
}

/* ---------------- AVX2 rows ---------------- */

#define AVX2 __attribute__((target("avx2,fma,f16c")))
#define AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl")))
#define VNNI __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

AVX2 inline int32_t hsum256i(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return _mm_cvtsi128_si32(s);
}

// Canonical reduction of lanes 0..7 (lo) and 8..15 (hi).
AVX2 inline float reduce16v(__m256 lo, __m256 hi) {
    __m256 r = _mm256_add_ps(lo, hi);
    __m128 q = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    __m128 w = _mm_add_ps(q, _mm_movehl_ps(q, q));
    __m128 s = _mm_add_ss(w, _mm_shuffle_ps(w, w, 1));
    return _mm_cvtss_f32(s);
}

AVX2 inline __m256i signedDot32(__m256i w, __m256i a) {
    __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(a, w));
    return _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
}

AVX2 float int8RowIntAvx2(const int8_t* w, const int8_t* a, int cols) {
    __m256i acc = _mm256_setzero_si256();
    int j = 0;
    for (; j + 32 <= cols; j += 32)
        acc = _mm256_add_epi32(acc, signedDot32(_mm256_loadu_si256((const __m256i*)(w + j)),
                                                _mm256_loadu_si256((const __m256i*)(a + j))));
    int32_t dot = hsum256i(acc);
    for (; j < cols; ++j) dot += (int32_t)w[j] * (int32_t)a[j];
    return (float)dot;
}

AVX2 float int8RowFloatAvx2(const int8_t* w, const float* x, int cols) {
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    int body = cols - cols % 16;
    for (int j = 0; j < body; j += 16) {
        __m128i b = _mm_loadu_si128((const __m128i*)(w + j));
        __m256 w0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
        __m256 w1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8)));
        lo = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + j), lo);
        hi = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + j + 8), hi);
    }
    float s = reduce16v(lo, hi);
    for (int j = body; j < cols; ++j) s = fmaf((float)w[j], x[j], s);
    return s;
}

AVX2 inline __m256 widenBf16x8(const uint16_t* p) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)p)), 16));
}

AVX2 float bf16RowAvx2(const uint16_t* w, const float* x, int cols) {
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    int body = cols - cols % 16;
    for (int j = 0; j < body; j += 16) {
        lo = _mm256_fmadd_ps(widenBf16x8(w + j), _mm256_loadu_ps(x + j), lo);
        hi = _mm256_fmadd_ps(widenBf16x8(w + j + 8), _mm256_loadu_ps(x + j + 8), hi);
    }
    float s = reduce16v(lo, hi);
    for (int j = body; j < cols; ++j) s = fmaf(qwen_bf16_to_f32(w[j]), x[j], s);
    return s;
}

// The 32 signed codes of a Q4_0 block in element order.
AVX2 inline __m256i q4Unpack(const q4_0_block* b) {
    __m128i bytes = _mm_loadu_si128((const __m128i*)b->qs);
    __m128i m = _mm_set1_epi8(15);
    __m128i lo = _mm_and_si128(bytes, m);
    __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), m);
    __m256i e = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
    return _mm256_sub_epi8(e, _mm256_set1_epi8(8));
}

AVX2 inline float f16(uint16_t h) { return _cvtsh_ss(h); }

// Four int32 lane sums at once: lane i is the full sum of v_i.
AVX2 inline __m128i hsum4x256i(__m256i v0, __m256i v1, __m256i v2, __m256i v3) {
    __m256i a = _mm256_hadd_epi32(v0, v1);
    __m256i b = _mm256_hadd_epi32(v2, v3);
    __m256i c = _mm256_hadd_epi32(a, b);
    return _mm_add_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
}

template <bool Vnni>
AVX2 inline __m256i q4BlockDot(const q4_0_block* w, const int8_t* a);

template <>
AVX2 inline __m256i q4BlockDot<false>(const q4_0_block* w, const int8_t* a) {
    return signedDot32(q4Unpack(w), _mm256_loadu_si256((const __m256i*)a));
}

// Blocks are dotted four at a time; the block scales are still applied one after another.
AVX2 float q4RowIntAvx2(const q4_0_block* w, const int8_t* a, int nb) {
    float acc = 0.0f;
    int b = 0;
    for (; b + 4 <= nb; b += 4) {
        __m128i dots = hsum4x256i(q4BlockDot<false>(w + b, a + b * 32), q4BlockDot<false>(w + b + 1, a + b * 32 + 32),
                                  q4BlockDot<false>(w + b + 2, a + b * 32 + 64),
                                  q4BlockDot<false>(w + b + 3, a + b * 32 + 96));
        alignas(16) int32_t d[4];
        _mm_store_si128((__m128i*)d, dots);
        for (int i = 0; i < 4; ++i) acc = fmaf((float)d[i], f16(w[b + i].d), acc);
    }
    for (; b < nb; ++b) acc = fmaf((float)hsum256i(q4BlockDot<false>(w + b, a + b * 32)), f16(w[b].d), acc);
    return acc;
}

// Q4_0 rows against an activation prepared in nibble order: per block, the codes of the even
// elements then those of the odd ones (the order in which the packed bytes hold them), and 8 x the
// block's code sum. The unsigned nibbles then multiply the activation directly and the offset of 8
// comes off as 8 x that sum: each block's integer dot is the same number, reached in fewer steps.
void q4PrepareActivation(int8_t* perm, int32_t* bias8, const int8_t* codes, int nb) {
    for (int b = 0; b < nb; ++b) {
        const int8_t* a = codes + b * 32;
        int8_t* o = perm + b * 32;
        int32_t sum = 0;
        for (int i = 0; i < 16; ++i) {
            o[i] = a[2 * i];
            o[16 + i] = a[2 * i + 1];
            sum += a[2 * i] + a[2 * i + 1];
        }
        bias8[b] = 8 * sum;
    }
}

// The 32 nibbles of a block as unsigned bytes: the low nibbles in the lower half, the high ones in
// the upper half.
AVX2 inline __m256i q4Nibbles(const q4_0_block* b) {
    __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)b->qs));
    return _mm256_and_si256(_mm256_blend_epi32(v, _mm256_srli_epi16(v, 4), 0xF0), _mm256_set1_epi8(15));
}

AVX2 inline __m256i q4NibbleDot(const q4_0_block* w, __m256i act) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(q4Nibbles(w), act), _mm256_set1_epi16(1));
}

// acc = fma(f[i], s[i], acc) for lanes i = 0..3 in order: one row's chain over four blocks.
AVX2 inline float q4Chain4(__m128 f, __m128 s, float acc) {
    __m128 a = _mm_set_ss(acc);
    for (int i = 0; i < 4; ++i) {
        a = _mm_fmadd_ss(f, s, a);
        f = _mm_shuffle_ps(f, f, 0x39);
        s = _mm_shuffle_ps(s, s, 0x39);
    }
    return _mm_cvtss_f32(a);
}

// Two rows side by side: their scale chains (each in block order, as a single row runs it) do not
// wait for each other, and the same blocks of the next rows are fetched meanwhile.
AVX2 void q4Rows2NibbleAvx2(const q4_0_block* w, size_t stride, const int8_t* perm, const int32_t* bias8, int nb,
                            float* out) {
    const q4_0_block* w1 = w + stride;
    float acc0 = 0.0f, acc1 = 0.0f;
    int b = 0;
    for (; b + 4 <= nb; b += 4) {
        _mm_prefetch((const char*)(w + 4 * stride + b), _MM_HINT_T0);
        _mm_prefetch((const char*)(w1 + 4 * stride + b), _MM_HINT_T0);
        __m256i a0 = _mm256_loadu_si256((const __m256i*)(perm + b * 32));
        __m256i a1 = _mm256_loadu_si256((const __m256i*)(perm + b * 32 + 32));
        __m256i a2 = _mm256_loadu_si256((const __m256i*)(perm + b * 32 + 64));
        __m256i a3 = _mm256_loadu_si256((const __m256i*)(perm + b * 32 + 96));
        __m128i bias = _mm_loadu_si128((const __m128i*)(bias8 + b));
        __m128 f0 = _mm_cvtepi32_ps(_mm_sub_epi32(
            hsum4x256i(q4NibbleDot(w + b, a0), q4NibbleDot(w + b + 1, a1), q4NibbleDot(w + b + 2, a2),
                       q4NibbleDot(w + b + 3, a3)),
            bias));
        __m128 f1 = _mm_cvtepi32_ps(_mm_sub_epi32(
            hsum4x256i(q4NibbleDot(w1 + b, a0), q4NibbleDot(w1 + b + 1, a1), q4NibbleDot(w1 + b + 2, a2),
                       q4NibbleDot(w1 + b + 3, a3)),
            bias));
        __m256 scales = _mm256_cvtph_ps(_mm_setr_epi16((short)w[b].d, (short)w[b + 1].d, (short)w[b + 2].d,
                                                       (short)w[b + 3].d, (short)w1[b].d, (short)w1[b + 1].d,
                                                       (short)w1[b + 2].d, (short)w1[b + 3].d));
        acc0 = q4Chain4(f0, _mm256_castps256_ps128(scales), acc0);
        acc1 = q4Chain4(f1, _mm256_extractf128_ps(scales, 1), acc1);
    }
    for (; b < nb; ++b) {
        __m256i a = _mm256_loadu_si256((const __m256i*)(perm + b * 32));
        acc0 = fmaf((float)(hsum256i(q4NibbleDot(w + b, a)) - bias8[b]), f16(w[b].d), acc0);
        acc1 = fmaf((float)(hsum256i(q4NibbleDot(w1 + b, a)) - bias8[b]), f16(w1[b].d), acc1);
    }
    out[0] = acc0;
    out[1] = acc1;
}

AVX2 float q4RowFloatAvx2(const q4_0_block* w, const float* x, int nb) {
    float total = 0.0f;
    for (int b = 0; b < nb; ++b) {
        __m256 d = _mm256_set1_ps(f16(w[b].d));
        __m256i e = q4Unpack(w + b);
        __m128i e0 = _mm256_castsi256_si128(e), e1 = _mm256_extracti128_si256(e, 1);
        const float* xb = x + b * 32;
        __m256 q0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(e0));
        __m256 q1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(e0, 8)));
        __m256 q2 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(e1));
        __m256 q3 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(e1, 8)));
        __m256 lo = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_loadu_ps(xb + 16), d), q2,
                                    _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(xb), d), q0));
        __m256 hi = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_loadu_ps(xb + 24), d), q3,
                                    _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(xb + 8), d), q1));
        total += reduce16v(lo, hi);
    }
    return total;
}

/* ---------------- AVX-512 rows ---------------- */

AVX512 inline __m512i signedDot64(__m512i w, __m512i a) {
    __mmask64 neg = _mm512_movepi8_mask(w);
    __m512i sa = _mm512_mask_sub_epi8(a, neg, _mm512_setzero_si512(), a);
    __m512i p16 = _mm512_maddubs_epi16(_mm512_abs_epi8(w), sa);
    return _mm512_madd_epi16(p16, _mm512_set1_epi16(1));
}

AVX512 float int8RowIntAvx512(const int8_t* w, const int8_t* a, int cols) {
    __m512i acc = _mm512_setzero_si512();
    int j = 0;
    for (; j + 64 <= cols; j += 64)
        acc = _mm512_add_epi32(acc, signedDot64(_mm512_loadu_si512(w + j), _mm512_loadu_si512(a + j)));
    int32_t dot = _mm512_reduce_add_epi32(acc);
    for (; j < cols; ++j) dot += (int32_t)w[j] * (int32_t)a[j];
    return (float)dot;
}

AVX512 float int8RowFloatAvx512(const int8_t* w, const float* x, int cols) {
    __m512 acc = _mm512_setzero_ps();
    int body = cols - cols % 16;
    for (int j = 0; j < body; j += 16) {
        __m512 wf = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i*)(w + j))));
        acc = _mm512_fmadd_ps(wf, _mm512_loadu_ps(x + j), acc);
    }
    float s = reduce16v(_mm512_castps512_ps256(acc), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
    for (int j = body; j < cols; ++j) s = fmaf((float)w[j], x[j], s);
    return s;
}

AVX512 float bf16RowAvx512(const uint16_t* w, const float* x, int cols) {
    __m512 acc = _mm512_setzero_ps();
    int body = cols - cols % 16;
    for (int j = 0; j < body; j += 16) {
        __m512i wi = _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i*)(w + j))), 16);
        acc = _mm512_fmadd_ps(_mm512_castsi512_ps(wi), _mm512_loadu_ps(x + j), acc);
    }
    float s = reduce16v(_mm512_castps512_ps256(acc), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
    for (int j = body; j < cols; ++j) s = fmaf(qwen_bf16_to_f32(w[j]), x[j], s);
    return s;
}

// Four rows at a time: every activation chunk is loaded once for the four rows. Two chunks of 32
// go through per pass (their 32-bit products are added before the accumulator: integer sums, so
// the result is the same). Meanwhile the next four rows are fetched as one sequential stream, a
// line per row per pass: fetching each row's same columns (four streams a row apart) held one
// thread to about 8 GB/s on rows of 1 KB, the sequential stream reads them at about 14.
AVX2 void int8Rows4Avx2(const int8_t* w, size_t stride, const int8_t* a, int cols, float* out) {
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    int j = 0;
    const char* ahead = (const char*)(w + 4 * stride);
    for (; j + 64 <= cols; j += 64) {
        __m256i a0 = _mm256_loadu_si256((const __m256i*)(a + j));
        __m256i a1 = _mm256_loadu_si256((const __m256i*)(a + j + 32));
        for (int r = 0; r < 4; ++r) {
            const int8_t* p = w + r * stride + j;
            _mm_prefetch(ahead, _MM_HINT_T0);
            ahead += 64;
            __m256i p0 = signedDot32(_mm256_loadu_si256((const __m256i*)p), a0);
            __m256i p1 = signedDot32(_mm256_loadu_si256((const __m256i*)(p + 32)), a1);
            acc[r] = _mm256_add_epi32(acc[r], _mm256_add_epi32(p0, p1));
        }
    }
    for (; j + 32 <= cols; j += 32) {
        __m256i av = _mm256_loadu_si256((const __m256i*)(a + j));
        for (int r = 0; r < 4; ++r)
            acc[r] = _mm256_add_epi32(acc[r], signedDot32(_mm256_loadu_si256((const __m256i*)(w + r * stride + j)), av));
    }
    for (int r = 0; r < 4; ++r) {
        int32_t dot = hsum256i(acc[r]);
        for (int k = j; k < cols; ++k) dot += (int32_t)w[r * stride + k] * (int32_t)a[k];
        out[r] = (float)dot;
    }
}

VNNI void int8Rows4Vnni(const int8_t* w, size_t stride, const int8_t* a, int cols, float* out) {
    __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    int j = 0;
    for (; j + 64 <= cols; j += 64) {
        __m512i av = _mm512_loadu_si512(a + j);
        for (int r = 0; r < 4; ++r) {
            // The same columns of the next four rows, as the AVX2 rows do: without it the four
            // interleaved streams ran at well under half the memory's rate.
            _mm_prefetch((const char*)(w + r * stride + j + 4 * stride), _MM_HINT_T0);
            __m512i wv = _mm512_loadu_si512(w + r * stride + j);
            __mmask64 neg = _mm512_movepi8_mask(wv);
            __m512i sa = _mm512_mask_sub_epi8(av, neg, _mm512_setzero_si512(), av);
            acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_abs_epi8(wv), sa);
        }
    }
    for (int r = 0; r < 4; ++r) {
        int32_t dot = _mm512_reduce_add_epi32(acc[r]);
        for (int k = j; k < cols; ++k) dot += (int32_t)w[r * stride + k] * (int32_t)a[k];
        out[r] = (float)dot;
    }
}

// VNNI: unsigned |w| times signed sign(a, w), summed four at a time into int32 lanes.
VNNI float int8RowIntVnni(const int8_t* w, const int8_t* a, int cols) {
    __m512i acc = _mm512_setzero_si512();
    int j = 0;
    for (; j + 64 <= cols; j += 64) {
        __m512i wv = _mm512_loadu_si512(w + j);
        __m512i av = _mm512_loadu_si512(a + j);
        __mmask64 neg = _mm512_movepi8_mask(wv);
        __m512i sa = _mm512_mask_sub_epi8(av, neg, _mm512_setzero_si512(), av);
        acc = _mm512_dpbusd_epi32(acc, _mm512_abs_epi8(wv), sa);
    }
    int32_t dot = _mm512_reduce_add_epi32(acc);
    for (; j < cols; ++j) dot += (int32_t)w[j] * (int32_t)a[j];
    return (float)dot;
}

VNNI inline __m256i q4BlockDotVnni(const q4_0_block* w, const int8_t* a) {
    __m256i wv = q4Unpack(w);
    __m256i av = _mm256_loadu_si256((const __m256i*)a);
    return _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_sign_epi8(wv, wv), _mm256_sign_epi8(av, wv));
}

VNNI float q4RowIntVnni(const q4_0_block* w, const int8_t* a, int nb) {
    float acc = 0.0f;
    int b = 0;
    for (; b + 4 <= nb; b += 4) {
        __m128i dots = hsum4x256i(q4BlockDotVnni(w + b, a + b * 32), q4BlockDotVnni(w + b + 1, a + b * 32 + 32),
                                  q4BlockDotVnni(w + b + 2, a + b * 32 + 64), q4BlockDotVnni(w + b + 3, a + b * 32 + 96));
        alignas(16) int32_t d[4];
        _mm_store_si128((__m128i*)d, dots);
        for (int i = 0; i < 4; ++i) acc = fmaf((float)d[i], f16(w[b + i].d), acc);
    }
    for (; b < nb; ++b) acc = fmaf((float)hsum256i(q4BlockDotVnni(w + b, a + b * 32)), f16(w[b].d), acc);
    return acc;
}

/* ---------------- Q4_0 rows in groups of eight ---------------- */

// A group's eight rows side by side: 32-bit lane r of every 32-byte slice belongs to row r, so one
// multiply-add covers eight rows and the eight block sums come out in one register, without any
// horizontal reduction. Each row's scale chain still runs block after block, one lane per row.

// The scalar oracle: the signed codes of the group layout against the plain activation codes.
void q4x8GroupScalar(const q4_0x8_block* w, const int8_t* a, int nb, float* out) {
    float acc[8] = {0};
    for (int b = 0; b < nb; ++b) {
        const q4_0x8_block* g = w + b;
        for (int r = 0; r < 8; ++r) {
            int32_t dot = 0;
            for (int q = 0; q < 4; ++q)
                for (int i = 0; i < 4; ++i) {
                    int byte = g->qs[q * 32 + r * 4 + i];
                    int j = 4 * q + i;  // byte j of the row's block: elements 2j and 2j + 1
                    dot += ((byte & 15) - 8) * (int32_t)a[b * 32 + 2 * j] +
                           ((byte >> 4) - 8) * (int32_t)a[b * 32 + 2 * j + 1];
                }
            acc[r] = fmaf((float)dot, qwen_f16_to_f32(g->d[r]), acc[r]);
        }
    }
    for (int r = 0; r < 8; ++r) out[r] = acc[r];
}

// AVX2: unsigned nibbles against the nibble-order activation (even elements of a block, then odd
// ones) and 8 x the block's code sum taken off. The eight 16-bit partial sums of a lane stay
// within 8 x 2 x 15 x 127, so they add up in 16 bits before one widening. The group's blocks are
// one sequential stream, fetched kGroupLeadBytes ahead a line for every 64 bytes taken: one line
// of the block four ahead (576 bytes, a line in every 2.25) left the loads waiting on memory,
// 15-25 % slower at four threads on every shape of a frame.
constexpr uintptr_t kGroupLeadBytes = 2048;

AVX2 void q4x8GroupAvx2(const q4_0x8_block* w, const int8_t* perm, const int32_t* bias8, int nb, float* out) {
    const __m256i m4 = _mm256_set1_epi8(15);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc = _mm256_setzero_ps();
    // Addresses as integers: the stream runs past the group's end (into the next group, which the
    // next call reads), and a prefetch never faults.
    uintptr_t next = (uintptr_t)w + kGroupLeadBytes;
    for (int b = 0; b < nb; ++b) {
        const q4_0x8_block* g = w + b;
        const int8_t* pa = perm + b * 32;
        for (const uintptr_t until = (uintptr_t)(g + 1) + kGroupLeadBytes; next < until; next += 64)
            _mm_prefetch((const char*)next, _MM_HINT_T0);
        __m256i s16 = _mm256_setzero_si256();
        for (int q = 0; q < 4; ++q) {
            __m256i v = _mm256_loadu_si256((const __m256i*)(g->qs + 32 * q));
            int32_t lo, hi;
            memcpy(&lo, pa + 4 * q, 4);
            memcpy(&hi, pa + 16 + 4 * q, 4);
            s16 = _mm256_add_epi16(s16, _mm256_maddubs_epi16(_mm256_and_si256(v, m4), _mm256_set1_epi32(lo)));
            s16 = _mm256_add_epi16(s16, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 4), m4),
                                                             _mm256_set1_epi32(hi)));
        }
        __m256i dot = _mm256_sub_epi32(_mm256_madd_epi16(s16, ones), _mm256_set1_epi32(bias8[b]));
        __m256 d = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)g->d));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), d, acc);
    }
    _mm256_storeu_ps(out, acc);
}

// VNNI: the same sums in 32-bit lanes, two slices per 64-byte multiply-add: lanes 0..7 of a
// register are slice q's eight rows, lanes 8..15 slice q + 1's, each against its own broadcast
// activation word. The low and high nibbles go to separate sums so that each block's four
// multiply-adds form two short chains instead of one of eight (the old single chain held one
// thread to about 15 GB/s); the halves and the offset are added up exactly in integers after.
VNNI void q4x8GroupVnni(const q4_0x8_block* w, const int8_t* perm, const int32_t* bias8, int nb, float* out) {
    const __m512i m4 = _mm512_set1_epi8(15);
    const __m512i lo01 = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i lo23 = _mm512_set_epi32(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2);
    const __m512i hi01 = _mm512_set_epi32(5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4);
    const __m512i hi23 = _mm512_set_epi32(7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6);
    __m256 acc = _mm256_setzero_ps();
    for (int b = 0; b < nb; ++b) {
        const q4_0x8_block* g = w + b;
        // All three lines of the block 32 ahead (4.5 KB): fetching one line of the block four ahead
        // left this faster loop waiting on memory.
        for (int l = 0; l < 3; ++l) _mm_prefetch((const char*)(g + 32) + 64 * l, _MM_HINT_T0);
        // Words 0..3: the even elements' codes of slices 0..3; words 4..7: the odd elements'.
        const __m512i a = _mm512_castsi256_si512(_mm256_loadu_si256((const __m256i*)(perm + b * 32)));
        const __m512i v01 = _mm512_loadu_si512(g->qs);
        const __m512i v23 = _mm512_loadu_si512(g->qs + 64);
        __m512i sl = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_and_si512(v01, m4),
                                         _mm512_permutexvar_epi32(lo01, a));
        __m512i sh = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_and_si512(_mm512_srli_epi16(v01, 4), m4),
                                         _mm512_permutexvar_epi32(hi01, a));
        sl = _mm512_dpbusd_epi32(sl, _mm512_and_si512(v23, m4), _mm512_permutexvar_epi32(lo23, a));
        sh = _mm512_dpbusd_epi32(sh, _mm512_and_si512(_mm512_srli_epi16(v23, 4), m4),
                                 _mm512_permutexvar_epi32(hi23, a));
        const __m512i s = _mm512_add_epi32(sl, sh);
        __m256i dot = _mm256_add_epi32(_mm512_castsi512_si256(s), _mm512_extracti64x4_epi64(s, 1));
        dot = _mm256_sub_epi32(dot, _mm256_set1_epi32(bias8[b]));
        __m256 d = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)g->d));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), d, acc);
    }
    _mm256_storeu_ps(out, acc);
}

/* ---------------- row dispatch ---------------- */

enum Kind { KInt8, KQ4, KQ6, KBf16, KQ4x8 };

struct Mat {
    Kind kind;
    const void* w;
    const float* scales;
    float* y;
    int rows;
    const void* plain;  // KQ4x8: the same matrix in plain Q4_0 rows (for the rows after the last group)
};

struct Job {
    Mat mats[3];
    int nmats;
    int cols;
    bool integer;
    int isa;
    const float* x;
    const int8_t* codes;
    const int32_t* sums;
    float sx;
    const int8_t* q4perm;  // Q4_0 on AVX2: the activation in nibble order, and 8 x each block's sum
    const int32_t* q4bias;
};

void computeRows(const Job& job, const Mat& m, int r0, int r1);

// Rows r0..r1 of a grouped matrix: r0 is a multiple of 8; whole groups run the grouped kernel,
// the rows after the last whole group the plain Q4_0 rows.
void computeGroupRows(const Job& job, const Mat& m, int r0, int r1) {
    const int nb = job.cols / 32;
    const int full = m.rows - m.rows % 8;
    const q4_0x8_block* w = (const q4_0x8_block*)m.w;
    int r = r0;
    for (; r + 8 <= r1 && r + 8 <= full; r += 8) {
        float dots[8];
        const q4_0x8_block* g = w + (size_t)(r / 8) * nb;
        if (job.isa >= QWEN_ISA_AVX512_VNNI)
            q4x8GroupVnni(g, job.q4perm, job.q4bias, nb, dots);
        else if (job.isa >= QWEN_ISA_AVX2)
            q4x8GroupAvx2(g, job.q4perm, job.q4bias, nb, dots);
        else
            q4x8GroupScalar(g, job.codes, nb, dots);
        for (int i = 0; i < 8; ++i) m.y[r + i] = dots[i] * job.sx;
    }
    if (r < r1) {
        Mat plain = m;
        plain.kind = KQ4;
        plain.w = m.plain;
        Job rest = job;
        rest.q4perm = nullptr;  // the plain rows' own dispatch
        rest.q4bias = nullptr;
        computeRows(rest, plain, r, r1);
    }
}

// The first lines of rows r0..r1, fetched before a share starts on them: the row loops fetch a
// few kilobytes ahead of themselves, so without this the opening stretch of every share (a new
// place in memory for the thread that took it) waits on each line in turn.
constexpr size_t kShareLeadBytes = 8192;

void fetchShareStart(const Job& job, const Mat& m, int r0, int r1) {
    const size_t nb = (size_t)(job.cols / 32);
    const char* p;
    size_t rowBytes;
    switch (m.kind) {
    case KInt8: p = (const char*)m.w + (size_t)r0 * job.cols; rowBytes = (size_t)job.cols; break;
    case KQ4: p = (const char*)((const q4_0_block*)m.w + (size_t)r0 * nb); rowBytes = nb * sizeof(q4_0_block); break;
    case KQ4x8:
        p = (const char*)((const q4_0x8_block*)m.w + (size_t)(r0 / 8) * nb);
        rowBytes = nb * sizeof(q4_0x8_block) / 8;
        break;
    case KQ6: p = (const char*)((const q6_0_block*)m.w + (size_t)r0 * nb); rowBytes = nb * sizeof(q6_0_block); break;
    default: return;
    }
    size_t bytes = (size_t)(r1 - r0) * rowBytes;
    if (bytes > kShareLeadBytes) bytes = kShareLeadBytes;
    for (size_t off = 0; off < bytes; off += 64) _mm_prefetch(p + off, _MM_HINT_T0);
}

// Row kernels: y and W start at the first row of the share.
void bf16_matvec_fused(float* y, const float* x, const uint16_t* W, int cols, int rows, int isa) {
    float (*row)(const uint16_t*, const float*, int) = isa >= QWEN_ISA_AVX512 ? bf16RowAvx512
                                                       : isa >= QWEN_ISA_AVX2 ? bf16RowAvx2
                                                                              : bf16RowScalar;
    for (int r = 0; r < rows; ++r) y[r] = cols <= 0 ? 0.0f : row(W + (size_t)r * cols, x, cols);
}

// Float rows of int8 (the activation stays f32).
void int8_matvec_fused(float* y, const float* x, const int8_t* W, const float* scales, int cols, int rows, int isa) {
    qwen_ftz_on();
    float (*row)(const int8_t*, const float*, int) = isa >= QWEN_ISA_AVX512 ? int8RowFloatAvx512
                                                     : isa >= QWEN_ISA_AVX2 ? int8RowFloatAvx2
                                                                            : int8RowFloatScalar;
    for (int r = 0; r < rows; ++r) y[r] = scales[r] * row(W + (size_t)r * cols, x, cols);
}

// Integer rows of Q6_0 against the quantised activation.
void q6_rows(float* y, const q6_0_block* W, const int8_t* codes, const int32_t* sums, float sx, int nb, int rows) {
    for (int r = 0; r < rows; ++r) y[r] = q6RowInt(W + (size_t)r * nb, codes, sums, nb) * sx;
}

void computeRows(const Job& job, const Mat& m, int r0, int r1) {
    const int cols = job.cols;
    const int nb = cols / 32;
    const int isa = job.isa;
    if (m.kind == KQ4x8) {
        computeGroupRows(job, m, r0, r1);
    } else if (m.kind == KInt8) {
        const int8_t* w = (const int8_t*)m.w;
        if (job.integer) {
            float (*row)(const int8_t*, const int8_t*, int) =
                isa >= QWEN_ISA_AVX512_VNNI ? int8RowIntVnni
                : isa >= QWEN_ISA_AVX512    ? int8RowIntAvx512
                : isa >= QWEN_ISA_AVX2      ? int8RowIntAvx2
                                            : int8RowIntScalar;
            void (*rows4)(const int8_t*, size_t, const int8_t*, int, float*) =
                isa >= QWEN_ISA_AVX512_VNNI ? int8Rows4Vnni : isa >= QWEN_ISA_AVX2 ? int8Rows4Avx2 : nullptr;
            int r = r0;
            if (rows4 != nullptr) {
                for (; r + 4 <= r1; r += 4) {
                    float dots[4];
                    rows4(w + (size_t)r * cols, (size_t)cols, job.codes, cols, dots);
                    for (int i = 0; i < 4; ++i) m.y[r + i] = (job.sx * m.scales[r + i]) * dots[i];
                }
            }
            for (; r < r1; ++r) m.y[r] = (job.sx * m.scales[r]) * row(w + (size_t)r * cols, job.codes, cols);
        } else {
            int8_matvec_fused(m.y + r0, job.x, w + (size_t)r0 * cols, m.scales + r0, cols, r1 - r0, isa);
        }
    } else if (m.kind == KQ4) {
        const q4_0_block* w = (const q4_0_block*)m.w;
        if (job.integer) {
            float (*row)(const q4_0_block*, const int8_t*, int) = isa >= QWEN_ISA_AVX512_VNNI ? q4RowIntVnni
                                                                  : isa >= QWEN_ISA_AVX2      ? q4RowIntAvx2
                                                                                              : q4RowIntScalar;
            int r = r0;
            if (job.q4perm != nullptr) {
                for (; r + 2 <= r1; r += 2) {
                    float dots[2];
                    q4Rows2NibbleAvx2(w + (size_t)r * nb, (size_t)nb, job.q4perm, job.q4bias, nb, dots);
                    m.y[r] = dots[0] * job.sx;
                    m.y[r + 1] = dots[1] * job.sx;
                }
            }
            for (; r < r1; ++r) m.y[r] = row(w + (size_t)r * nb, job.codes, nb) * job.sx;
        } else {
            float (*row)(const q4_0_block*, const float*, int) =
                isa >= QWEN_ISA_AVX2 ? q4RowFloatAvx2 : q4RowFloatScalar;
            for (int r = r0; r < r1; ++r) m.y[r] = row(w + (size_t)r * nb, job.x, nb);
        }
    } else if (m.kind == KBf16) {
        const uint16_t* w = (const uint16_t*)m.w;
        bf16_matvec_fused(m.y + r0, job.x, w + (size_t)r0 * cols, cols, r1 - r0, isa);
    } else {
        const q6_0_block* w = (const q6_0_block*)m.w;
        q6_rows(m.y + r0, w + (size_t)r0 * nb, job.codes, job.sums, job.sx, nb, r1 - r0);
    }
}

// Task i of n takes the contiguous share of the combined rows of the job's matrices.
void groupJobTask(uint64_t i, uint64_t n, void* ctx);

void jobTask(uint64_t i, uint64_t n, void* ctx) {
    const Job& job = *(const Job*)ctx;
    if (job.mats[0].kind == KQ4x8) {
        groupJobTask(i, n, ctx);
        return;
    }
    uint64_t total = 0;
    for (int m = 0; m < job.nmats; ++m) total += (uint64_t)job.mats[m].rows;
    uint64_t lo = i * total / n, hi = (i + 1) * total / n;
    uint64_t base = 0;
    for (int m = 0; m < job.nmats && lo < hi; ++m) {
        uint64_t end = base + (uint64_t)job.mats[m].rows;
        if (lo < end) {
            uint64_t stop = hi < end ? hi : end;
            fetchShareStart(job, job.mats[m], (int)(lo - base), (int)(stop - base));
            computeRows(job, job.mats[m], (int)(lo - base), (int)(stop - base));
            lo = stop;
        }
        base = end;
    }
}

// Grouped matrices: task i of n takes the contiguous share of the combined units of eight rows
// (the last unit of a matrix may be shorter).
void groupJobTask(uint64_t i, uint64_t n, void* ctx) {
    const Job& job = *(const Job*)ctx;
    uint64_t total = 0;
    for (int m = 0; m < job.nmats; ++m) total += (uint64_t)(job.mats[m].rows + 7) / 8;
    uint64_t lo = i * total / n, hi = (i + 1) * total / n;
    uint64_t base = 0;
    for (int m = 0; m < job.nmats && lo < hi; ++m) {
        const Mat& mat = job.mats[m];
        uint64_t end = base + (uint64_t)(mat.rows + 7) / 8;
        if (lo < end) {
            uint64_t stop = hi < end ? hi : end;
            int r1 = (int)(stop - base) * 8;
            fetchShareStart(job, mat, (int)(lo - base) * 8, r1 < mat.rows ? r1 : mat.rows);
            computeRows(job, mat, (int)(lo - base) * 8, r1 < mat.rows ? r1 : mat.rows);
            lo = stop;
        }
        base = end;
    }
}

void runJob(Job& job, bool parallel) {
    if (parallel) {
        t_last_tasks = qwen_get_threads();
        qwen_parallel((uint64_t)t_last_tasks, jobTask, &job);
    } else {
        t_last_tasks = 0;
        for (int m = 0; m < job.nmats; ++m) computeRows(job, job.mats[m], 0, job.mats[m].rows);
    }
}

Job makeJob(int cols, bool integer, const float* x) {
    Job job;
    memset(&job, 0, sizeof(job));
    job.cols = cols;
    job.integer = integer;
    job.isa = qwen_isa_active();
    job.x = x;
    return job;
}

// Prepares the nibble-order activation where the AVX2 Q4_0 rows will use it (the VNNI rows take
// the activation as it is).
void prepareQ4(Job& job, int8_t* perm, int32_t* bias, bool grouped = false) {
    if (job.isa < QWEN_ISA_AVX2 || (job.isa >= QWEN_ISA_AVX512_VNNI && !grouped)) return;
    q4PrepareActivation(perm, bias, job.codes, job.cols / 32);
    job.q4perm = perm;
    job.q4bias = bias;
}

void q6Exact(float* y, const q6_0_block* w, const float* x, int rows, int cols) {
    int nb = cols / 32;
    if (nb < 1) {
        for (int r = 0; r < rows; ++r) y[r] = 0.0f;
        return;
    }
    float* row = (float*)malloc(sizeof(float) * (size_t)cols);
    if (row == nullptr) {
        for (int r = 0; r < rows; ++r) y[r] = 0.0f;
        return;
    }
    for (int r = 0; r < rows; ++r) {
        qwen_dequant_row_q6_0(row, w + (size_t)r * nb, cols);
        double s = 0.0;
        for (int j = 0; j < nb * 32; ++j) s = fma((double)row[j], (double)x[j], s);
        y[r] = (float)s;
    }
    free(row);
}

inline float widen(uint16_t b) { return qwen_bf16_to_f32(b); }
inline float widen(int8_t c) { return (float)c; }

// Matrix-matrix slice: every output is a sequential fused multiply-add sum over k (times the row
// scale for int8), so the vector version (eight positions per register) matches the scalar one
// bit for bit.
template <typename T>
void matmatSliceScalar(float* yT, const T* W, const float* scales, const float* xT, int r0, int r1, int cols, int n) {
    for (int r = r0; r < r1; ++r) {
        float acc[64] = {0};
        const T* w = W + (size_t)r * cols;
        for (int k = 0; k < cols; ++k) {
            float wk = widen(w[k]);
            for (int j = 0; j < n; ++j) acc[j] = fmaf(wk, xT[(size_t)k * n + j], acc[j]);
        }
        for (int j = 0; j < n; ++j) yT[(size_t)r * n + j] = scales ? acc[j] * scales[r] : acc[j];
    }
}

// Eight weights of a row as f32 (exactly what widen() gives).
AVX2 inline __m256 widen8(const uint16_t* w) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)w)), 16));
}
AVX2 inline __m256 widen8(const int8_t* w) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i*)w)));
}

// R rows by V vectors of eight positions from position j0, the accumulators in registers. xT has
// xs floats per k, yT n floats per row; the last vector stores its first `lanes` positions (8: all).
// Each output is still one fused multiply-add chain in order of k.
template <typename T, int R, int V>
AVX2 void matmatTileAvx2(float* yT, const T* W, const float* scales, const float* xT, int xs, int r0, int cols,
                         int n, int j0, int lanes) {
    __m256 acc[R][V];
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
        #pragma GCC unroll 8
        for (int v = 0; v < V; ++v) acc[i][v] = _mm256_setzero_ps();
    alignas(32) float wk[R][8];
    int k = 0;
    for (; k + 8 <= cols; k += 8) {
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) _mm256_store_ps(wk[i], widen8(W + (size_t)(r0 + i) * cols + k));
        #pragma GCC unroll 8
        for (int t = 0; t < 8; ++t) {
            const float* xk = xT + (size_t)(k + t) * xs + j0;
            __m256 x[V];
            #pragma GCC unroll 8
            for (int v = 0; v < V; ++v) x[v] = _mm256_loadu_ps(xk + 8 * v);
            #pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                const __m256 wv = _mm256_broadcast_ss(&wk[i][t]);
                #pragma GCC unroll 8
                for (int v = 0; v < V; ++v) acc[i][v] = _mm256_fmadd_ps(wv, x[v], acc[i][v]);
            }
        }
    }
    for (; k < cols; ++k) {
        const float* xk = xT + (size_t)k * xs + j0;
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            const __m256 wv = _mm256_set1_ps(widen(W[(size_t)(r0 + i) * cols + k]));
            #pragma GCC unroll 8
            for (int v = 0; v < V; ++v) acc[i][v] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xk + 8 * v), acc[i][v]);
        }
    }
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        float* y = yT + (size_t)(r0 + i) * n + j0;
        const __m256 sc = _mm256_set1_ps(scales ? scales[r0 + i] : 1.0f);
        #pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            const __m256 out = scales ? _mm256_mul_ps(acc[i][v], sc) : acc[i][v];
            if (v + 1 < V || lanes == 8) _mm256_storeu_ps(y + 8 * v, out);
            else _mm256_maskstore_ps(y + 8 * v, mask, out);
        }
    }
}

template <typename T, int R>
AVX2 void matmatRowsAvx2(float* yT, const T* W, const float* scales, const float* xT, int r0, int cols, int n,
                         int vec) {
    int j = 0;
    for (; j + 16 <= vec; j += 16) matmatTileAvx2<T, R, 2>(yT, W, scales, xT, n, r0, cols, n, j, 8);
    if (j < vec) matmatTileAvx2<T, R, 1>(yT, W, scales, xT, n, r0, cols, n, j, 8);
}

template <typename T>
AVX2 void matmatSliceAvx2(float* yT, const T* W, const float* scales, const float* xT, int r0, int r1, int cols,
                          int n, const float* xPad) {
    if (n < 8 && xPad != nullptr) {
        int r = r0;
        for (; r + 8 <= r1; r += 8) matmatTileAvx2<T, 8, 1>(yT, W, scales, xPad, 8, r, cols, n, 0, n);
        for (; r < r1; ++r) matmatTileAvx2<T, 1, 1>(yT, W, scales, xPad, 8, r, cols, n, 0, n);
        return;
    }
    const int vec = n - n % 8;
    int r = r0;
    if (vec > 0) {
        // Eight accumulators per tile: four rows by sixteen positions, or eight rows by eight.
        for (; r + 8 <= r1; r += 8) {
            int j = 0;
            for (; j + 16 <= vec; j += 16) {
                matmatTileAvx2<T, 4, 2>(yT, W, scales, xT, n, r, cols, n, j, 8);
                matmatTileAvx2<T, 4, 2>(yT, W, scales, xT, n, r + 4, cols, n, j, 8);
            }
            if (j < vec) matmatTileAvx2<T, 8, 1>(yT, W, scales, xT, n, r, cols, n, j, 8);
        }
        for (; r + 4 <= r1; r += 4) matmatRowsAvx2<T, 4>(yT, W, scales, xT, r, cols, n, vec);
        for (; r < r1; ++r) matmatRowsAvx2<T, 1>(yT, W, scales, xT, r, cols, n, vec);
    }
    if (vec == n) return;
    // Positions after the last whole vector, one chain per output as in the scalar slice.
    for (r = r0; r < r1; ++r) {
        const T* w = W + (size_t)r * cols;
        for (int j = vec; j < n; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < cols; ++k) acc = fmaf(widen(w[k]), xT[(size_t)k * n + j], acc);
            yT[(size_t)r * n + j] = scales ? acc * scales[r] : acc;
        }
    }
}

struct MatmatJob {
    float* yT;
    const uint16_t* W;      // bf16 weights, or
    const int8_t* W8;       // int8 codes with their row scales
    const float* scales;
    const float* xT;
    int rows, cols, n, isa;
    const int8_t* qx;       // integer path: position-major activation codes
    const float* qscales;
    const float* xPad;      // fewer than eight positions: xT padded to eight per k, or null
};

thread_local float* g_mms_xpad = nullptr;
thread_local size_t g_mms_cap_xpad = 0;

// The padded activations of a product of fewer than eight positions on the vector path.
const float* padPositions(const float* xT, int cols, int n, int isa);

// No columns: the rows of the product are zero.
// A block product's slice in the batch statistics: its own rows, under the thread's current census row.
void noteSlice(int kernelId, int r0, int r1, int cols, int n) {
    if (qwen_census_enabled() == 0 && qwen_matmat_stats_enabled() == 0) return;
    qwen_matmat_stats_note(kernelId, (int64_t)(r1 - r0) * cols * n);
}

void zeroSlice(const MatmatJob& j, int r0, int r1) {
    for (int r = r0; r < r1; ++r) memset(j.yT + (size_t)r * j.n, 0, sizeof(float) * (size_t)j.n);
}

// Int8 rows r0..r1: the integer path when the activations were quantised, else the float path.
void int8_matmat_slice(const MatmatJob& j, int r0, int r1) {
    // Each slice counts itself, so a product split over the threads shows as one call per slice.
    noteSlice(j.qx != nullptr ? 9 : 10, r0, r1, j.cols, j.n);
    if (j.cols <= 0) {
        zeroSlice(j, r0, r1);
        return;
    }
    if (j.qx != nullptr) {
        qwen_ftz_on();
        float (*row)(const int8_t*, const int8_t*, int) =
            j.isa >= QWEN_ISA_AVX512_VNNI ? int8RowIntVnni
            : j.isa >= QWEN_ISA_AVX512    ? int8RowIntAvx512
            : j.isa >= QWEN_ISA_AVX2      ? int8RowIntAvx2
                                          : int8RowIntScalar;
        for (int r = r0; r < r1; ++r)
            for (int p = 0; p < j.n; ++p)
                j.yT[(size_t)r * j.n + p] =
                    row(j.W8 + (size_t)r * j.cols, j.qx + (size_t)p * j.cols, j.cols) * (j.scales[r] * j.qscales[p]);
        return;
    }
    qwen_ftz_on();
    if (j.isa >= QWEN_ISA_AVX2) matmatSliceAvx2(j.yT, j.W8, j.scales, j.xT, r0, r1, j.cols, j.n, j.xPad);
    else matmatSliceScalar(j.yT, j.W8, j.scales, j.xT, r0, r1, j.cols, j.n);
}

// Bf16 rows r0..r1.
void bf16_matmat_slice(const MatmatJob& j, int r0, int r1) {
    // Each slice counts itself as the fixed-B twin, so a product split over the threads shows one call per slice.
    noteSlice(3, r0, r1, j.cols, j.n);
    if (j.cols <= 0) {
        zeroSlice(j, r0, r1);
        return;
    }
    if (j.isa >= QWEN_ISA_AVX2) matmatSliceAvx2(j.yT, j.W, (const float*)nullptr, j.xT, r0, r1, j.cols, j.n, j.xPad);
    else matmatSliceScalar(j.yT, j.W, (const float*)nullptr, j.xT, r0, r1, j.cols, j.n);
}

// Q4_0 float slice (columns not a multiple of 32): each weight is (code - 8) * d in f32, summed
// with fused multiply-adds in order of k for every position.
struct Q4MatmatJob {
    float* yT;
    const q4_0_block* W;
    const float* xT;
    int rows, cols, n;
};

void q4_matmat_slice(const Q4MatmatJob& j, int r0, int r1) {
    qwen_ftz_on();
    noteSlice(15, r0, r1, j.cols, j.n);
    int nb = j.cols / 32;
    for (int r = r0; r < r1; ++r) {
        float acc[64] = {0};
        for (int b = 0; b < nb; ++b) {
            const q4_0_block* blk = j.W + (size_t)r * nb + b;
            float d = qwen_f16_to_f32(blk->d);
            for (int i = 0; i < 32; ++i) {
                float wk = (float)q4Code(blk, i) * d;
                const float* xk = j.xT + (size_t)(b * 32 + i) * j.n;
                for (int p = 0; p < j.n; ++p) acc[p] = fmaf(wk, xk[p], acc[p]);
            }
        }
        memcpy(j.yT + (size_t)r * j.n, acc, sizeof(float) * (size_t)j.n);
    }
}

void q4_mm_task(uint64_t i, uint64_t n, void* ctx) {
    const Q4MatmatJob& j = *(const Q4MatmatJob*)ctx;
    q4_matmat_slice(j, (int)(i * (uint64_t)j.rows / n), (int)((i + 1) * (uint64_t)j.rows / n));
}

thread_local int8_t* g_mms_qx = nullptr;
thread_local size_t g_mms_cap_qx = 0;
thread_local float* g_mms_xcol = nullptr;
thread_local size_t g_mms_cap_xcol = 0;
thread_local float* g_mms_ycol = nullptr;
thread_local size_t g_mms_cap_ycol = 0;

template <typename T>
T* scratch(T** buf, size_t* cap, size_t bytes) {
    if (*cap >= bytes) return *buf;
    free(*buf);
    *buf = nullptr;
    *cap = 0;
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytes) != 0) return nullptr;
    *buf = (T*)p;
    *cap = bytes;
    return *buf;
}

const float* padPositions(const float* xT, int cols, int n, int isa) {
    if (n >= 8 || n < 1 || cols < 1 || isa < QWEN_ISA_AVX2 || xT == nullptr) return nullptr;
    float* xp = scratch(&g_mms_xpad, &g_mms_cap_xpad, sizeof(float) * (size_t)cols * 8);
    if (xp == nullptr) return nullptr;
    for (int k = 0; k < cols; ++k) {
        float* row = xp + (size_t)k * 8;
        for (int p = 0; p < 8; ++p) row[p] = p < n ? xT[(size_t)k * n + p] : 0.0f;
    }
    return xp;
}

void bf16_mm_task(uint64_t i, uint64_t n, void* ctx) {
    const MatmatJob& j = *(const MatmatJob*)ctx;
    bf16_matmat_slice(j, (int)(i * (uint64_t)j.rows / n), (int)((i + 1) * (uint64_t)j.rows / n));
}

void int8_mm_task(uint64_t i, uint64_t n, void* ctx) {
    const MatmatJob& j = *(const MatmatJob*)ctx;
    int8_matmat_slice(j, (int)(i * (uint64_t)j.rows / n), (int)((i + 1) * (uint64_t)j.rows / n));
}

/* ---------------- profiling notes ---------------- */

// What the measuring instruments want of one public product; everything is off unless one of
// "QWEN_SHAPE_CENSUS", "QWEN_BATCH_STATS" or "QWEN_KERNEL_TIMING" is set.
struct Note {
    bool census, stats, timing;
    int64_t t0;
    bool opCounted = false;  // the census row was counted on entry; the end only marks its leaf
};

inline Note noteBegin() {
    Note n{qwen_census_enabled() != 0, qwen_matmat_stats_enabled() != 0, qwen_kernel_timing_enabled() != 0, 0, false};
    if (n.timing) n.t0 = qwen_costmap_now_ns();
    return n;
}

// kernelId 0 notes no kernel; timingKind < 0 is not timed.
inline void noteEnd(const Note& n, int path, int kernelId, int leaf, int rows, int cols, int b, int timingKind) {
    if (n.census) {
        if (!n.opCounted) qwen_census_op(path, rows, cols, b);
        qwen_census_leaf(leaf);
    }
    if ((n.census || n.stats) && kernelId > 0) qwen_matmat_stats_note(kernelId, (int64_t)rows * cols * b);
    if (n.timing && timingKind >= 0) qwen_kernel_timing_note(timingKind, b, rows, cols, qwen_costmap_now_ns() - n.t0);
}

int leafInt8(bool integer) {
    if (!integer) return QWEN_LEAF_F32_FUSED;
    int isa = qwen_isa_active();
    return isa >= QWEN_ISA_AVX512_VNNI ? QWEN_LEAF_VNNI
           : isa >= QWEN_ISA_AVX512    ? QWEN_LEAF_AVX512F
           : isa >= QWEN_ISA_AVX2      ? QWEN_LEAF_AVX2_INT8_EMULATED_DOT_GEMV
                                       : QWEN_LEAF_SCALAR;
}
int leafQ4(bool integer) {
    if (!integer) return QWEN_LEAF_F32_FUSED;
    int isa = qwen_isa_active();
    return isa >= QWEN_ISA_AVX512_VNNI ? QWEN_LEAF_VNNI
           : isa >= QWEN_ISA_AVX2      ? QWEN_LEAF_AVX2_Q4_EMULATED_DOT_GEMV
                                       : QWEN_LEAF_SCALAR;
}
int leafFloat() {
    int isa = qwen_isa_active();
    return isa >= QWEN_ISA_AVX512 ? QWEN_LEAF_AVX512F : isa >= QWEN_ISA_AVX2 ? QWEN_LEAF_AVX2 : QWEN_LEAF_SCALAR;
}

// The activation of a grouped Q4_0 product: its int8 codes and their nibble order.
struct GroupedActivation {
    int8_t codes[kMaxActCodes];
    int8_t perm[kMaxActCodes];
    int32_t bias[kMaxActCodes / 32];
};

// Where the plain Q4_0 product takes its integer path, the grouped one can stand in for it.
bool groupedUsable(int cols) {
    return cols >= 32 && cols <= kMaxActCodes && cols % 32 == 0 && !noSdot();
}

Job groupedJob(GroupedActivation& a, const float* x, int cols) {
    Job job = makeJob(cols, true, x);
    job.sx = qwen_quant_act_int8(a.codes, x, cols);
    job.codes = a.codes;
    prepareQ4(job, a.perm, a.bias, true);
    return job;
}

// The activation of any quantised product, prepared the way its single product prepares it.
struct Activation {
    int8_t codes[kMaxActCodes];
    int8_t perm[kMaxActCodes];
    int32_t bias[kMaxActCodes / 32];
    int32_t sums[kMaxActCodes / 32];
};

// The form a product reads `w` in, as the single products choose it; false for bf16 rows and for
// shapes the single products serve by another route.
bool quantisedMat(const qwen_weights& w, float* y, int rows, int cols, Mat* out) {
    if (w.q6 != nullptr) {
        if (cols > kMaxActCodes || cols % 32 != 0) return false;
        *out = Mat{KQ6, w.q6, nullptr, y, rows, nullptr};
    } else if (w.q4 != nullptr) {
        if (cols < 32) return false;
        if (w.q4x8 != nullptr && groupedUsable(cols)) *out = Mat{KQ4x8, w.q4x8, nullptr, y, rows, w.q4};
        else *out = Mat{KQ4, w.q4, nullptr, y, rows, nullptr};
    } else if (w.i8 != nullptr && w.i8_scale != nullptr) {
        *out = Mat{KInt8, w.i8, w.i8_scale, y, rows, nullptr};
    } else {
        return false;
    }
    return true;
}

Job quantisedJob(Activation& a, Kind kind, const float* x, int cols) {
    bool integer = kind == KQ6 || kind == KQ4x8 ||
                   (kind == KInt8 ? cols <= kMaxActCodes && !noSdot()
                                  : !(cols > kMaxActCodes || cols % 32 != 0 || noSdot()));
    Job job = makeJob(cols, integer, x);
    if (kind == KQ6) {
        job.sx = q6_quant_act(a.codes, a.sums, x, cols);
        job.codes = a.codes;
        job.sums = a.sums;
    } else if (integer) {
        job.sx = qwen_quant_act_int8(a.codes, x, cols);
        job.codes = a.codes;
        if (kind != KInt8) prepareQ4(job, a.perm, a.bias, kind == KQ4x8);
    }
    return job;
}

void noteQuantised(const Note& note, Kind kind, bool integer, bool qkv, int rows, int cols) {
    if (kind == KInt8)
        noteEnd(note, qkv ? QWEN_PATH_MATVEC_INT8_QKV : QWEN_PATH_MATVEC_INT8, 22, leafInt8(integer), rows, cols, 1,
                -1);
    else if (kind == KQ6)
        noteEnd(note, qkv ? QWEN_PATH_MATVEC_Q6_0_QKV : QWEN_PATH_MATVEC_Q6_0, 0, QWEN_LEAF_NONE, rows, cols, 1,
                -1);
    else
        // The fused Q4_0 product marks no leaf; the single one marks its path's.
        noteEnd(note, qkv ? QWEN_PATH_MATVEC_Q4_0_QKV : QWEN_PATH_MATVEC_Q4_0, 23,
                qkv ? QWEN_LEAF_NONE : leafQ4(integer), rows, cols, 1, -1);
}

// A product followed, share by share, by work on the share's rows.
struct RowsThenJob {
    Job job;
    int align;
    qwen_rows_fn done;
    void* user;
};

void rowsThenTask(uint64_t i, uint64_t n, void* ctx) {
    const RowsThenJob& j = *(const RowsThenJob*)ctx;
    const Mat& m = j.job.mats[0];
    // Grouped rows are shared in units of eight, like their plain product.
    const uint64_t unit = m.kind == KQ4x8 ? 8 : (uint64_t)j.align;
    const uint64_t units = ((uint64_t)m.rows + unit - 1) / unit;
    const uint64_t lo = i * units / n * unit, hi = (i + 1) * units / n * unit;
    const int r0 = (int)lo, r1 = hi < (uint64_t)m.rows ? (int)hi : m.rows;
    if (r0 >= r1) return;
    fetchShareStart(j.job, m, r0, r1);
    computeRows(j.job, m, r0, r1);
    j.done(r0, r1, j.user);
}

// The q, k and v rows split by key/value head, in group order: a group's query rows come in
// `qParts` shares (its query heads one by one, or all in one), then its key head and its value
// head. The thread that writes the last share of a group runs the group's follow-up.
constexpr int kMaxKvGroups = 64;
// From this many threads on, every query head is a share of its own: the last group's shares, and
// so the follow-up that ends the dispatch, then start sooner. With fewer threads a group's query
// rows stay one longer share, which streams better.
constexpr int kHeadSharesFrom = 4;

struct GroupsJob {
    Job job;
    int headDim, perGroup, qParts, parts;
    qwen_index_fn groupDone;
    qwen_share_fn shareStart;
    void* user;
    struct alignas(64) Count {
        std::atomic<int> parts{0};
    };
    Count counts[kMaxKvGroups];
};

void groupsTask(uint64_t i, uint64_t, void* ctx) {
    GroupsJob& j = *(GroupsJob*)ctx;
    const int g = (int)i / j.parts, w = (int)i % j.parts;
    const Mat& m = j.job.mats[w < j.qParts ? 0 : w == j.qParts ? 1 : 2];
    const int qRows = j.perGroup / j.qParts * j.headDim;
    const int r0 = w < j.qParts ? g * j.perGroup * j.headDim + w * qRows : g * j.headDim;
    const int r1 = r0 + (w < j.qParts ? qRows : j.headDim);
    if (j.shareStart != nullptr) j.shareStart(g, w, j.parts, j.user);
    fetchShareStart(j.job, m, r0, r1);
    computeRows(j.job, m, r0, r1);
    if (j.counts[g].parts.fetch_add(1, std::memory_order_acq_rel) + 1 == j.parts) j.groupDone(g, j.user);
}

}  // namespace

extern "C" {

qwen_matvec_bf16_hook_fn g_qwen_matvec_bf16_hook = nullptr;
qwen_matmat_bf16_hook_fn g_qwen_matmat_bf16_hook = nullptr;

void qwen_matvec_bf16(float* y, const uint16_t* W, const float* x, int rows, int cols) {
    // Timed from before the offer: a product the repacked Q8_0 kernels serve is timed as theirs.
    Note note = noteBegin();
    if (rows < 1) {
        // Nothing to compute, but the census still counts the call.
        if (note.census) qwen_census_op(QWEN_PATH_MATVEC_BF16, rows, cols, 1);
        return;
    }
    if (qwen_q8r_matmul(y, W, x, rows, cols, 1)) {
        noteEnd(note, QWEN_PATH_MATVEC_BF16, 29, QWEN_LEAF_NONE, rows, cols, 1, QWEN_TIMING_BF16);
        return;
    }
    if (g_qwen_matvec_bf16_hook) {
        g_qwen_matvec_bf16_hook(y, W, x, rows, cols);
        noteEnd(note, QWEN_PATH_MATVEC_BF16, 21, QWEN_LEAF_NONE, rows, cols, 1, QWEN_TIMING_BF16);
        return;
    }
    Job job = makeJob(cols, false, x);
    job.mats[0] = Mat{KBf16, W, nullptr, y, rows, nullptr};
    job.nmats = 1;
    runJob(job, rows >= kParallelRows && qwen_get_threads() >= 2);
    noteEnd(note, QWEN_PATH_MATVEC_BF16, 21, leafFloat(), rows, cols, 1, QWEN_TIMING_BF16);
}

void qwen_matvec_bf16_qkv(float* q, float* k, float* v, const uint16_t* wq, const uint16_t* wk, const uint16_t* wv,
                          const float* x, int cols, int q_rows, int kv_rows) {
    if (q_rows < 0 || kv_rows < 0) return;
    Note note = noteBegin();
    // The repacked Q8_0 kernels serve the three together or not at all: each is offered only
    // after the one before it was served, and a product they served is computed again below
    // when a later one was declined, so the three come from one path.
    if (qwen_q8r_matmul(q, wq, x, q_rows, cols, 1) && qwen_q8r_matmul(k, wk, x, kv_rows, cols, 1) &&
        qwen_q8r_matmul(v, wv, x, kv_rows, cols, 1)) {
        noteEnd(note, QWEN_PATH_MATVEC_BF16_QKV, 29, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, 1, -1);
        return;
    }
    if (g_qwen_matvec_bf16_hook) {
        g_qwen_matvec_bf16_hook(q, wq, x, q_rows, cols);
        g_qwen_matvec_bf16_hook(k, wk, x, kv_rows, cols);
        g_qwen_matvec_bf16_hook(v, wv, x, kv_rows, cols);
        noteEnd(note, QWEN_PATH_MATVEC_BF16_QKV, 21, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, 1, -1);
        return;
    }
    Job job = makeJob(cols, false, x);
    job.mats[0] = Mat{KBf16, wq, nullptr, q, q_rows, nullptr};
    job.mats[1] = Mat{KBf16, wk, nullptr, k, kv_rows, nullptr};
    job.mats[2] = Mat{KBf16, wv, nullptr, v, kv_rows, nullptr};
    job.nmats = 3;
    runJob(job, q_rows + 2 * kv_rows >= kParallelRows && qwen_get_threads() >= 2);
    // The fused projections are not timed: the kernel timing covers the single products.
    noteEnd(note, QWEN_PATH_MATVEC_BF16_QKV, 21, leafFloat(), q_rows + 2 * kv_rows, cols, 1, -1);
}

void qwen_matmat_bf16(float* yT, const uint16_t* W, const float* xT, int rows, int cols, int n) {
    Note note = noteBegin();
    if (g_qwen_matmat_bf16_hook) {
        g_qwen_matmat_bf16_hook(yT, W, xT, rows, cols, n);
        noteEnd(note, QWEN_PATH_MATMAT_BF16, 0, QWEN_LEAF_NONE, rows, cols, n, QWEN_TIMING_BF16);
        return;
    }
    if (n < 1 || rows < 1) {
        // Nothing to compute, but the census still counts the call (a width below 1 makes no row).
        if (note.census) qwen_census_op(QWEN_PATH_MATMAT_BF16, rows, cols, n);
        return;
    }
    if (n > 64) n = 64;
    // A single position of a matrix the repacked Q8_0 kernels hold is theirs (they decline more).
    if (qwen_q8r_matmul(yT, W, xT, rows, cols, n)) {
        noteEnd(note, QWEN_PATH_MATMAT_BF16, 28, QWEN_LEAF_NONE, rows, cols, n, QWEN_TIMING_BF16);
        return;
    }
    // The census row comes first, so the slices' twin calls are marked on it.
    if (note.census) qwen_census_op(QWEN_PATH_MATMAT_BF16, rows, cols, n);
    note.opCounted = true;
    const int isa = qwen_isa_active();
    MatmatJob j{yT, W, nullptr, nullptr, xT, rows, cols, n, isa, nullptr, nullptr, padPositions(xT, cols, n, isa)};
    if (rows < kParallelRows || qwen_get_threads() < 2) bf16_matmat_slice(j, 0, rows);
    else qwen_parallel((uint64_t)qwen_get_threads(), bf16_mm_task, &j);
    // Counted as the fixed-width twin, with widths above 16 apart as its generic calls.
    if (note.census || note.stats)
        qwen_matmat_stats_fallback(n <= 16 ? QWEN_FALLBACK_BF16_FIXED : QWEN_FALLBACK_BF16_GENERIC);
    // The block products mark no instruction leaf; only the integer int8 path does. The slices counted themselves.
    noteEnd(note, QWEN_PATH_MATMAT_BF16, 0, QWEN_LEAF_NONE, rows, cols, n, QWEN_TIMING_BF16);
}

int qwen_argmax_matvec_bf16(const float* x, const uint16_t* W, int cols, int rows) {
    // Counted in the census only, also with no rows: the head is not one of the batch statistics' products.
    Note note = noteBegin();
    noteEnd(note, QWEN_PATH_ARGMAX_MATVEC_BF16, 0, QWEN_LEAF_NONE, rows, cols, 1, -1);
    if (rows <= 0) return 0;
    int isa = qwen_isa_active();
    float (*row)(const uint16_t*, const float*, int) = isa >= QWEN_ISA_AVX512 ? bf16RowAvx512
                                                       : isa >= QWEN_ISA_AVX2 ? bf16RowAvx2
                                                                              : bf16RowScalar;
    float best = -1e30f;
    int answer = 0;
    for (int r = 0; r < rows; ++r) {
        float v = cols <= 0 ? 0.0f : row(W + (size_t)r * cols, x, cols);
        if (v > best) {  // strict: the first of equal values wins, NaN never does
            best = v;
            answer = r;
        }
    }
    return answer;
}

void qwen_bf16_pack_rows(uint16_t* dst, const float* src, int src_stride, int cols, int count) {
    if (count <= 0 || cols <= 0) return;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < cols; ++j) {
            uint32_t b;
            memcpy(&b, src + (size_t)i * src_stride + j, 4);
            dst[(size_t)i * cols + j] = (uint16_t)((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
        }
}

// Sixteen inputs per step into four vectors of four lanes, then four at a time into the first vector; the
// vectors are added (0 + 1) + (2 + 3) lane by lane, the lanes as (0 + 2) + (1 + 3), that sum added to the
// bias, and the last in_dim mod 4 inputs follow one at a time.
void qwen_linear(float* y, const float* x, const float* W, const float* bias, int tokens, int in_dim, int out_dim) {
    if (tokens <= 0 || out_dim <= 0) return;
    for (int t = 0; t < tokens; ++t)
        for (int o = 0; o < out_dim; ++o) {
            const float* xr = x + (size_t)t * (in_dim > 0 ? in_dim : 0);
            const float* wr = W + (size_t)o * (in_dim > 0 ? in_dim : 0);
            float v[4][4] = {};
            int k = 0;
            for (; k + 16 <= in_dim; k += 16)
                for (int q = 0; q < 4; ++q)
                    for (int l = 0; l < 4; ++l) v[q][l] = fmaf(xr[k + 4 * q + l], wr[k + 4 * q + l], v[q][l]);
            for (; k + 4 <= in_dim; k += 4)
                for (int l = 0; l < 4; ++l) v[0][l] = fmaf(xr[k + l], wr[k + l], v[0][l]);
            float r[4];
            for (int l = 0; l < 4; ++l) r[l] = (v[0][l] + v[1][l]) + (v[2][l] + v[3][l]);
            float acc = (bias ? bias[o] : 0.0f) + ((r[0] + r[2]) + (r[1] + r[3]));
            for (; k < in_dim; ++k) acc = fmaf(xr[k], wr[k], acc);
            y[(size_t)t * out_dim + o] = acc;
        }
}

void qwen_linear_nobias_bf16(float* y, const float* x, const uint16_t* W, int tokens, int in_dim, int out_dim) {
    for (int t = 0; t < tokens; ++t)
        qwen_matvec_bf16(y + (size_t)t * out_dim, W, x + (size_t)t * in_dim, out_dim, in_dim);
}

int qwen_matmat_bf16_rows_usable(int, int, int) { return 0; }
int qwen_matmat_bf16_rows(void) { return 0; }
void qwen_matmat_bf16_packed(float*, const uint16_t*, const void*, int, int, int) {}
int qwen_matmat_bf16_wide_available(int, int) { return 0; }
int qwen_matmat_bf16_wide(void) { return 0; }
int qwen_matmat_bf16_qkv(float*, float*, float*, const uint16_t*, const uint16_t*, const uint16_t*, const float*,
                         int cols, int q_rows, int kv_rows, int n) {
    // Not done here (the caller runs three products), but asked for: the census shows the shape.
    Note note = noteBegin();
    noteEnd(note, QWEN_PATH_MATMAT_BF16_QKV, 0, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, n, -1);
    return 0;
}
void qwen_amx_weight_cache_reset(void) {}

void qwen_matmat_int8(float* yT, const int8_t* W, const float* scales, const float* xT, int rows, int cols, int n) {
    // The census counts every call, also those that have nothing to compute.
    Note note = noteBegin();
    if (note.census) qwen_census_op(QWEN_PATH_MATMAT_INT8, rows, cols, n);
    note.opCounted = true;
    if (n < 1 || rows < 1) return;
    int w = n < 64 ? n : 64;
    const int isa = qwen_isa_active();
    MatmatJob j{yT, nullptr, W, scales, xT, rows, cols, w, isa, nullptr, nullptr, padPositions(xT, cols, w, isa)};
    float qscales[64];
    if (cols > 0 && qwen_mm_use(9, w, rows, cols)) {
        int8_t* qx = scratch(&g_mms_qx, &g_mms_cap_qx, (size_t)cols * (size_t)w);
        if (qx != nullptr) {
            for (int p = 0; p < w; ++p) {
                float amax = 0.0f;
                for (int k = 0; k < cols; ++k) {
                    float a = fabsf(xT[(size_t)k * w + p]);
                    if (a > amax) amax = a;  // NaN never raises the maximum
                }
                int8_t* codes = qx + (size_t)p * cols;
                if (amax == 0.0f) {
                    memset(codes, 0, (size_t)cols);
                    qscales[p] = 0.0f;
                    continue;
                }
                float inv = (1.0f / amax) * 127.0f;
                for (int k = 0; k < cols; ++k) {
                    long c = lrintf(xT[(size_t)k * w + p] * inv);
                    codes[k] = (int8_t)(c < -128 ? -128 : (c > 127 ? 127 : c));
                }
                qscales[p] = amax * 0.007874016f;
            }
            j.qx = qx;
            j.qscales = qscales;
        }
    }
    if (rows < kParallelRows || qwen_get_threads() < 2) int8_matmat_slice(j, 0, rows);
    else qwen_parallel((uint64_t)qwen_get_threads(), int8_mm_task, &j);
    if (j.qx == nullptr && (note.census || note.stats))
        qwen_matmat_stats_fallback(w <= 16 ? QWEN_FALLBACK_INT8_FIXED : QWEN_FALLBACK_INT8_GENERIC);
    noteEnd(note, QWEN_PATH_MATMAT_INT8, 0, j.qx ? leafInt8(true) : QWEN_LEAF_NONE, rows, cols, w, QWEN_TIMING_INT8);
}

int qwen_matmat_int8_amx_b32(float* yT, const int8_t* W, const float* scales, const float* xT, int rows, int cols) {
    qwen_matmat_int8(yT, W, scales, xT, rows, cols, 32);
    return 0;
}

int qwen_matmat_int8_qkv(float*, float*, float*, const int8_t*, const int8_t*, const int8_t*, const float*,
                         const float*, const float*, const float*, int cols, int q_rows, int kv_rows, int n) {
    Note note = noteBegin();
    noteEnd(note, QWEN_PATH_MATMAT_INT8_QKV, 0, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, n, -1);
    return 0;
}

void qwen_matmat_q4_0(float* yT, const q4_0_block* W, const float* xT, int rows, int cols, int n) {
    Note note = noteBegin();
    if (note.census) qwen_census_op(QWEN_PATH_MATMAT_Q4_0, rows, cols, n);
    note.opCounted = true;
    if (n < 1 || rows < 1) return;
    int w = n < 64 ? n : 64;
    if (cols > 0 && cols % 32 == 0) {
        float* xcol = scratch(&g_mms_xcol, &g_mms_cap_xcol, sizeof(float) * (size_t)cols);
        float* ycol = xcol ? scratch(&g_mms_ycol, &g_mms_cap_ycol, sizeof(float) * (size_t)rows) : nullptr;
        if (xcol != nullptr && ycol != nullptr) {
            // The block is counted before its positions, whose products then record themselves
            // as any single product does.
            noteEnd(note, QWEN_PATH_MATMAT_Q4_0, 14, QWEN_LEAF_NONE, rows, cols, w, -1);
            for (int p = 0; p < w; ++p) {
                for (int k = 0; k < cols; ++k) xcol[k] = xT[(size_t)k * w + p];
                qwen_matvec_q4_0(ycol, W, xcol, rows, cols);
                for (int r = 0; r < rows; ++r) yT[(size_t)r * w + p] = ycol[r];
            }
            return;
        }
    }
    Q4MatmatJob j{yT, W, xT, rows, cols, w};
    if (rows >= kParallelRows && qwen_get_threads() >= 2) qwen_parallel((uint64_t)qwen_get_threads(), q4_mm_task, &j);
    else q4_matmat_slice(j, 0, rows);
    noteEnd(note, QWEN_PATH_MATMAT_Q4_0, 0, QWEN_LEAF_NONE, rows, cols, w, -1);
}

int qwen_avx2_int8_gemv_compiled(void) { return 1; }
int qwen_avx2_int8_gemv_supported(void) { return qwen_isa_detected() >= QWEN_ISA_AVX2 ? 1 : 0; }
int qwen_avx2_int8_gemv_enabled(void) { return qwen_isa_active() >= QWEN_ISA_AVX2 ? 1 : 0; }
int qwen_vnni_prepack_weight(void) { return 0; }
void qwen_vnni_prepack_stats(uint64_t* count, uint64_t* bytes) {
    if (count) *count = 0;
    if (bytes) *bytes = 0;
}
void qwen_vnni_row_sums_reset(void) {}
void qwen_vnni_weight_cache_reset(void) {}

void qwen_matvec_set_switches(int no_sdot, int q6_scalar) {
    g_no_sdot = no_sdot ? 1 : 0;
    g_q6_scalar = q6_scalar ? 1 : 0;
}

int qwen_avx2_q4_gemv_compiled(void) { return 1; }
int qwen_avx2_q4_gemv_supported(void) { return qwen_isa_detected() >= QWEN_ISA_AVX2 ? 1 : 0; }
int qwen_avx2_q4_gemv_enabled(void) {
    if (g_avx2_q4_gemv < 0) g_avx2_q4_gemv = envOne("QWEN_AVX2_Q4_GEMV") ? 1 : 0;
    return qwen_isa_active() >= QWEN_ISA_AVX2 ? 1 : 0;
}

void qwen_matvec_int8(float* y, const int8_t* w, const float* scales, const float* x, int rows, int cols) {
    if (rows < 1) return;
    Note note = noteBegin();
    bool integer = cols <= kMaxActCodes && !noSdot();
    int8_t codes[kMaxActCodes];
    Job job = makeJob(cols, integer, x);
    if (integer) {
        job.sx = qwen_quant_act_int8(codes, x, cols);
        job.codes = codes;
    }
    job.mats[0] = Mat{KInt8, w, scales, y, rows, nullptr};
    job.nmats = 1;
    runJob(job, rows >= kParallelRows && qwen_get_threads() >= 2);
    noteEnd(note, QWEN_PATH_MATVEC_INT8, 22, leafInt8(integer), rows, cols, 1, QWEN_TIMING_INT8);
}

void qwen_matvec_q4_0(float* y, const q4_0_block* w, const float* x, int rows, int cols) {
    if (rows < 1) return;
    Note note = noteBegin();
    if (cols < 32) {
        // No whole block: the float path's sum is empty.
        for (int r = 0; r < rows; ++r) y[r] = 0.0f;
        noteEnd(note, QWEN_PATH_MATVEC_Q4_0, 23, leafQ4(false), rows, cols, 1, -1);
        return;
    }
    bool integer = !(cols > kMaxActCodes || cols % 32 != 0 || noSdot());
    int8_t codes[kMaxActCodes];
    int8_t perm[kMaxActCodes];
    int32_t bias[kMaxActCodes / 32];
    Job job = makeJob(cols, integer, x);
    if (integer) {
        job.sx = qwen_quant_act_int8(codes, x, cols);
        job.codes = codes;
        prepareQ4(job, perm, bias);
    }
    job.mats[0] = Mat{KQ4, w, nullptr, y, rows, nullptr};
    job.nmats = 1;
    runJob(job, rows >= kParallelRows && qwen_get_threads() >= 2);
    noteEnd(note, QWEN_PATH_MATVEC_Q4_0, 23, leafQ4(integer), rows, cols, 1, -1);
}

void qwen_matvec_q6_0(float* y, const q6_0_block* w, const float* x, int rows, int cols) {
    if (rows < 1) return;
    Note note = noteBegin();
    if (cols > kMaxActCodes || cols % 32 != 0) {
        q6Exact(y, w, x, rows, cols);
        noteEnd(note, QWEN_PATH_MATVEC_Q6_0, 0, QWEN_LEAF_NONE, rows, cols, 1, -1);
        return;
    }
    int8_t codes[kMaxActCodes];
    int32_t sums[kMaxActCodes / 32];
    Job job = makeJob(cols, true, x);
    job.sx = q6_quant_act(codes, sums, x, cols);
    job.codes = codes;
    job.sums = sums;
    job.mats[0] = Mat{KQ6, w, nullptr, y, rows, nullptr};
    job.nmats = 1;
    runJob(job, rows >= kParallelRows && !q6Scalar() && qwen_get_threads() >= 2);
    noteEnd(note, QWEN_PATH_MATVEC_Q6_0, 0, QWEN_LEAF_NONE, rows, cols, 1, -1);
}

void qwen_matvec_q2_0(float* y, const q2_0_block* w, const float* x, int rows, int cols) {
    if (rows < 1) return;
    Note note = noteBegin();
    int nb = cols / 32;
    for (int r = 0; r < rows; ++r) y[r] = nb < 1 ? 0.0f : q2Row(w + (size_t)r * nb, x, nb);
    noteEnd(note, QWEN_PATH_MATVEC_Q2_0, 0, QWEN_LEAF_NONE, rows, cols, 1, -1);
}

void qwen_matvec_int8_qkv(float* q, float* k, float* v, const int8_t* wq, const float* sq, const int8_t* wk,
                          const float* sk, const int8_t* wv, const float* sv, const float* x, int cols, int q_rows,
                          int kv_rows) {
    if (q_rows + 2 * kv_rows >= kParallelRows && cols <= kMaxActCodes && !noSdot() && qwen_get_threads() >= 2 &&
        q_rows >= 0 && kv_rows >= 0) {
        Note note = noteBegin();
        int8_t codes[kMaxActCodes];
        Job job = makeJob(cols, true, x);
        job.sx = qwen_quant_act_int8(codes, x, cols);
        job.codes = codes;
        job.mats[0] = Mat{KInt8, wq, sq, q, q_rows, nullptr};
        job.mats[1] = Mat{KInt8, wk, sk, k, kv_rows, nullptr};
        job.mats[2] = Mat{KInt8, wv, sv, v, kv_rows, nullptr};
        job.nmats = 3;
        runJob(job, true);
        noteEnd(note, QWEN_PATH_MATVEC_INT8_QKV, 22, leafInt8(true), q_rows + 2 * kv_rows, cols, 1, QWEN_TIMING_INT8);
        return;
    }
    qwen_matvec_int8(q, wq, sq, x, q_rows, cols);
    qwen_matvec_int8(k, wk, sk, x, kv_rows, cols);
    qwen_matvec_int8(v, wv, sv, x, kv_rows, cols);
    // The fused shape is still a census row of its own, marked as handed to the single products
    // (which count the work and its time themselves).
    if (qwen_census_enabled() && q_rows >= 0 && kv_rows >= 0) {
        qwen_census_op(QWEN_PATH_MATVEC_INT8_QKV, q_rows + 2 * kv_rows, cols, 1);
        qwen_census_leaf(QWEN_LEAF_DELEGATED);
    }
}

void qwen_matvec_q4_0_qkv(float* q, float* k, float* v, const q4_0_block* wq, const q4_0_block* wk,
                          const q4_0_block* wv, const float* x, int cols, int q_rows, int kv_rows) {
    if (q_rows < 0 || kv_rows < 0) return;
    if (cols < 32) {
        // No whole block: the float path's sums are empty, and the fused product is one product.
        Note note = noteBegin();
        for (int r = 0; r < q_rows; ++r) q[r] = 0.0f;
        for (int r = 0; r < kv_rows; ++r) k[r] = v[r] = 0.0f;
        noteEnd(note, QWEN_PATH_MATVEC_Q4_0_QKV, 23, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, 1, -1);
        return;
    }
    bool integer = !(cols > kMaxActCodes || cols % 32 != 0 || noSdot());
    int8_t codes[kMaxActCodes];
    int8_t perm[kMaxActCodes];
    int32_t bias[kMaxActCodes / 32];
    Job job = makeJob(cols, integer, x);
    if (integer) {
        job.sx = qwen_quant_act_int8(codes, x, cols);
        job.codes = codes;
        prepareQ4(job, perm, bias);
    }
    job.mats[0] = Mat{KQ4, wq, nullptr, q, q_rows, nullptr};
    job.mats[1] = Mat{KQ4, wk, nullptr, k, kv_rows, nullptr};
    job.mats[2] = Mat{KQ4, wv, nullptr, v, kv_rows, nullptr};
    job.nmats = 3;
    Note note = noteBegin();
    runJob(job, qwen_get_threads() >= 2);
    noteEnd(note, QWEN_PATH_MATVEC_Q4_0_QKV, 23, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, 1, -1);
}

void qwen_matvec_q6_0_qkv(float* q, float* k, float* v, const q6_0_block* wq, const q6_0_block* wk,
                          const q6_0_block* wv, const float* x, int cols, int q_rows, int kv_rows) {
    if (q_rows < 0 || kv_rows < 0) return;
    if (cols > kMaxActCodes || cols % 32 != 0) {
        // The exact path, one matrix at a time; the fused shape still has its census row.
        Note note = noteBegin();
        qwen_matvec_q6_0(q, wq, x, q_rows, cols);
        qwen_matvec_q6_0(k, wk, x, kv_rows, cols);
        qwen_matvec_q6_0(v, wv, x, kv_rows, cols);
        noteEnd(note, QWEN_PATH_MATVEC_Q6_0_QKV, 0, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, 1, -1);
        return;
    }
    int8_t codes[kMaxActCodes];
    int32_t sums[kMaxActCodes / 32];
    Job job = makeJob(cols, true, x);
    job.sx = q6_quant_act(codes, sums, x, cols);
    job.codes = codes;
    job.sums = sums;
    job.mats[0] = Mat{KQ6, wq, nullptr, q, q_rows, nullptr};
    job.mats[1] = Mat{KQ6, wk, nullptr, k, kv_rows, nullptr};
    job.mats[2] = Mat{KQ6, wv, nullptr, v, kv_rows, nullptr};
    job.nmats = 3;
    Note note = noteBegin();
    runJob(job, q_rows + 2 * kv_rows >= kParallelRows && !q6Scalar() && qwen_get_threads() >= 2);
    noteEnd(note, QWEN_PATH_MATVEC_Q6_0_QKV, 0, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, 1, -1);
}

static thread_local float* t_head_i8 = nullptr;
static thread_local int t_head_i8_cap = 0;
static thread_local float* t_head_q4 = nullptr;
static thread_local int t_head_q4_cap = 0;

static bool growHead(float** buf, int* cap, int rows) {
    if (*cap >= rows) return true;
    float* grown = (float*)realloc(*buf, sizeof(float) * (size_t)rows);
    if (grown == nullptr) return false;
    *buf = grown;
    *cap = rows;
    return true;
}

static int argmaxOf(const float* y, int rows) {
    if (rows < 2) return 0;
    int best = 0;
    for (int r = 1; r < rows; ++r)
        if (y[r] > y[best]) best = r;
    return best;
}

int qwen_argmax_matvec_int8(const float* x, const int8_t* w, const float* scales, int cols, int rows) {
    if (rows < 1 || !growHead(&t_head_i8, &t_head_i8_cap, rows)) return 0;
    if (qwen_census_enabled()) qwen_census_op(QWEN_PATH_ARGMAX_MATVEC_INT8, rows, cols, 1);
    qwen_matvec_int8(t_head_i8, w, scales, x, rows, cols);
    return argmaxOf(t_head_i8, rows);
}

int qwen_argmax_matvec_q4_0(const float* x, const q4_0_block* w, int cols, int rows) {
    if (rows < 1 || !growHead(&t_head_q4, &t_head_q4_cap, rows)) return 0;
    if (qwen_census_enabled()) qwen_census_op(QWEN_PATH_ARGMAX_MATVEC_Q4_0, rows, cols, 1);
    qwen_matvec_q4_0(t_head_q4, w, x, rows, cols);
    return argmaxOf(t_head_q4, rows);
}

void qwen_pack_q4_0x8(const q4_0_block* src, int rows, int cols, q4_0x8_block* dst) {
    const int nb = cols / 32, groups = rows / 8;
    for (int g = 0; g < groups; ++g)
        for (int b = 0; b < nb; ++b) {
            q4_0x8_block* o = dst + (size_t)g * nb + b;
            for (int r = 0; r < 8; ++r) {
                const q4_0_block* in = src + (size_t)(g * 8 + r) * nb + b;
                o->d[r] = in->d;
                for (int q = 0; q < 4; ++q) memcpy(o->qs + q * 32 + r * 4, in->qs + 4 * q, 4);
            }
        }
}

size_t qwen_q4_0x8_blocks(int rows, int cols) {
    return (size_t)(rows / 8) * (size_t)(cols / 32);
}

q4_0x8_block* qwen_q4_0x8_copy(const q4_0_block* src, int rows, int cols) {
    if (src == nullptr || rows < 8 || cols < 32 || cols % 32 != 0 || envOne("QWEN_PLAIN_Q4")) return nullptr;
    size_t bytes = qwen_q4_0x8_blocks(rows, cols) * sizeof(q4_0x8_block);
    auto* dst = (q4_0x8_block*)aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (dst != nullptr) qwen_pack_q4_0x8(src, rows, cols, dst);
    return dst;
}

void qwen_matvec_q4_0x8(float* y, const q4_0x8_block* w8, const q4_0_block* w, const float* x, int rows,
                        int cols) {
    if (w8 == nullptr || !groupedUsable(cols)) {
        qwen_matvec_q4_0(y, w, x, rows, cols);
        return;
    }
    if (rows < 1) return;
    Note note = noteBegin();
    GroupedActivation act;
    Job job = groupedJob(act, x, cols);
    job.mats[0] = Mat{KQ4x8, w8, nullptr, y, rows, w};
    job.nmats = 1;
    runJob(job, rows >= kParallelRows && qwen_get_threads() >= 2);
    noteEnd(note, QWEN_PATH_MATVEC_Q4_0, 23, leafQ4(true), rows, cols, 1, -1);
}

void qwen_matvec_q4_0x8_qkv(float* q, float* k, float* v, const q4_0x8_block* wq8, const q4_0x8_block* wk8,
                            const q4_0x8_block* wv8, const q4_0_block* wq, const q4_0_block* wk,
                            const q4_0_block* wv, const float* x, int cols, int q_rows, int kv_rows) {
    if (q_rows < 0 || kv_rows < 0) return;
    if (!wq8 || !wk8 || !wv8 || !groupedUsable(cols)) {
        qwen_matvec_q4_0_qkv(q, k, v, wq, wk, wv, x, cols, q_rows, kv_rows);
        return;
    }
    GroupedActivation act;
    Job job = groupedJob(act, x, cols);
    job.mats[0] = Mat{KQ4x8, wq8, nullptr, q, q_rows, wq};
    job.mats[1] = Mat{KQ4x8, wk8, nullptr, k, kv_rows, wk};
    job.mats[2] = Mat{KQ4x8, wv8, nullptr, v, kv_rows, wv};
    job.nmats = 3;
    Note note = noteBegin();
    runJob(job, qwen_get_threads() >= 2);
    noteEnd(note, QWEN_PATH_MATVEC_Q4_0_QKV, 23, QWEN_LEAF_NONE, q_rows + 2 * kv_rows, cols, 1, -1);
}

void qwen_matvec_rows_then(float* y, const qwen_weights* w, const float* x, int rows, int cols, int align,
                           qwen_rows_fn done, void* user) {
    if (rows < 1) return;
    Mat m;
    if (!quantisedMat(*w, y, rows, cols, &m)) {
        if (w->q6 != nullptr) qwen_matvec_q6_0(y, w->q6, x, rows, cols);
        else if (w->q4 != nullptr) qwen_matvec_q4_0x8(y, w->q4x8, w->q4, x, rows, cols);
        else if (w->i8 != nullptr && w->i8_scale != nullptr) qwen_matvec_int8(y, w->i8, w->i8_scale, x, rows, cols);
        else if (w->bf16 != nullptr) qwen_matvec_bf16(y, w->bf16, x, rows, cols);
        else memset(y, 0, sizeof(float) * (size_t)rows);
        done(0, rows, user);
        return;
    }
    Note note = noteBegin();
    Activation act;
    RowsThenJob j;
    j.job = quantisedJob(act, m.kind, x, cols);
    j.job.mats[0] = m;
    j.job.nmats = 1;
    j.align = align < 1 ? 1 : align;
    j.done = done;
    j.user = user;
    if (rows >= kParallelRows && qwen_get_threads() >= 2 && !(m.kind == KQ6 && q6Scalar())) {
        t_last_tasks = qwen_get_threads();
        qwen_parallel((uint64_t)t_last_tasks, rowsThenTask, &j);
    } else {
        t_last_tasks = 0;
        computeRows(j.job, m, 0, rows);
        done(0, rows, user);
    }
    noteQuantised(note, m.kind, j.job.integer, false, rows, cols);
}

int qwen_matvec_qkv_groups(float* q, float* k, float* v, const qwen_weights* wq, const qwen_weights* wk,
                           const qwen_weights* wv, const float* x, int cols, int heads, int kv_heads, int head_dim,
                           qwen_index_fn group_done, void* user) {
    return qwen_matvec_qkv_groups_fetching(q, k, v, wq, wk, wv, x, cols, heads, kv_heads, head_dim, group_done,
                                           nullptr, user);
}

int qwen_matvec_qkv_groups_fetching(float* q, float* k, float* v, const qwen_weights* wq, const qwen_weights* wk,
                                    const qwen_weights* wv, const float* x, int cols, int heads, int kv_heads,
                                    int head_dim, qwen_index_fn group_done, qwen_share_fn share_start, void* user) {
    if (heads < 1 || kv_heads < 1 || heads % kv_heads != 0 || kv_heads > kMaxKvGroups || head_dim < 8 ||
        head_dim % 8 != 0)
        return -1;
    Mat mq, mk, mv;
    if (!quantisedMat(*wq, q, heads * head_dim, cols, &mq) || !quantisedMat(*wk, k, kv_heads * head_dim, cols, &mk) ||
        !quantisedMat(*wv, v, kv_heads * head_dim, cols, &mv) || mq.kind != mk.kind || mq.kind != mv.kind)
        return -1;
    Note note = noteBegin();
    Activation act;
    GroupsJob j;
    j.job = quantisedJob(act, mq.kind, x, cols);
    j.job.mats[0] = mq;
    j.job.mats[1] = mk;
    j.job.mats[2] = mv;
    j.job.nmats = 3;
    j.headDim = head_dim;
    j.perGroup = heads / kv_heads;
    j.qParts = qwen_get_threads() >= kHeadSharesFrom ? j.perGroup : 1;
    j.parts = j.qParts + 2;
    j.groupDone = group_done;
    j.shareStart = share_start;
    j.user = user;
    const uint64_t n = (uint64_t)kv_heads * (uint64_t)j.parts;
    if (qwen_get_threads() >= 2 && !(mq.kind == KQ6 && q6Scalar())) {
        qwen_parallel(n, groupsTask, &j);
    } else {
        for (uint64_t i = 0; i < n; ++i) groupsTask(i, n, &j);
    }
    noteQuantised(note, mq.kind, j.job.integer, true, (heads + 2 * kv_heads) * head_dim, cols);
    return 0;
}

int qwen_argmax_matvec_q4_0x8(const float* x, const q4_0x8_block* w8, const q4_0_block* w, int cols,
                              int rows) {
    if (rows < 1 || !growHead(&t_head_q4, &t_head_q4_cap, rows)) return 0;
    if (qwen_census_enabled()) qwen_census_op(QWEN_PATH_ARGMAX_MATVEC_Q4_0, rows, cols, 1);
    qwen_matvec_q4_0x8(t_head_q4, w8, w, x, rows, cols);
    return argmaxOf(t_head_q4, rows);
}

int qwen_matvec_last_tasks(void) { return t_last_tasks; }

}  // extern "C"
