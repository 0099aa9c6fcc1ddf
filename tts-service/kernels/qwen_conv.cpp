// Decoder convolution and GEMM kernels. The integer dot products are exact on every instruction
// set (signed int8 codes limited to +-127, the sign trick: |w| times x with w's sign, summed in
// int32), and every float step is done in one fixed order shared by all paths, so the scalar,
// AVX2, AVX-512 and VNNI versions give identical bits, with any number of team members.
#include "tts-service/kernels/qwen_conv.h"

#include "tts-service/kernels/qwen_decoder_pool.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

#include <atomic>
#include <cblas.h>
#include <immintrin.h>
#include <math.h>
#include <mutex>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// These attributes let one translation unit hold code for several instruction sets: a function so
// marked may use those instructions whatever the compiler's base flags are. It must therefore be
// reached only after a run-time check, which is the job of pickDot, pickSnake and the branches in
// qwen_sd_sinf_vec. The AVX512 set leaves out VNNI, so a dpbusd intrinsic belongs in a function
// marked VNNI.
#define AVX2 __attribute__((target("avx2,fma,f16c")))
#define AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl")))
#define VNNI __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

extern "C" {
// Counters of the snake activation's work, updated with relaxed atomics and only while
// QWEN_SD_PHASE is on. They are plain globals with C linkage, so they keep growing until something
// outside these functions clears them.
uint64_t qwen_snake_expf_calls = 0;
uint64_t qwen_snake_vec_poly = 0;
uint64_t qwen_snake_vec_libm = 0;
uint64_t qwen_snake_scalar_tail = 0;
}

namespace {

/* ---------------------------------------------------------------- switches */

int32_t g_sd_phase = -1;
// Both latches use -1 for "environment not read yet"; qwen_sd_conv_reset_latches puts them back to
// that value so the next use reads the environment again.
int32_t g_sd_conv_nc = -1;  // 0 automatic, else 24..128

// Unset, empty and anything starting with '0' mean off; any other first character means on, so "1"
// and "yes" are on while "0" and "01" are off.
bool firstCharOn(const char* v) { return v != nullptr && v[0] != 0 && v[0] != '0'; }

// Reads the environment once and latches the answer. Two threads may both find -1 and both store,
// which does no harm while the environment is unchanged because they compute the same value; no
// other data hangs on the flag, so relaxed ordering is enough.
int phaseOn() {
    int32_t v = __atomic_load_n(&g_sd_phase, __ATOMIC_RELAXED);
    if (v < 0) {
        v = firstCharOn(getenv("QWEN_SD_PHASE")) ? 1 : 0;
        __atomic_store_n(&g_sd_phase, v, __ATOMIC_RELAXED);
    }
    return v;
}

// Returns the forced chunk width for the block convolution, or 0 for automatic. Text that is not a
// number and values outside 24..128 become 0, so "200" is ignored rather than clamped. The upper
// bound matters: sd_conv1d_worker sizes its scratch for 128 columns.
int convNcEnv() {
    int32_t v = __atomic_load_n(&g_sd_conv_nc, __ATOMIC_RELAXED);
    if (v < 0) {
        const char* s = getenv("QWEN_SD_CONV_NC");
        long n = s != nullptr ? strtol(s, nullptr, 10) : 0;
        v = (n >= 24 && n <= 128) ? (int32_t)n : 0;
        __atomic_store_n(&g_sd_conv_nc, v, __ATOMIC_RELAXED);
    }
    return v;
}

/* ---------------------------------------------------------------- thread-local scratch */

struct TlsBuf {
    void* p = nullptr;
    size_t cap = 0;
    ~TlsBuf() { free(p); }
    // Grows to `bytes` (old buffer freed first); false when memory is short.
    bool ensure(size_t bytes) {
        // The null test makes a first request of 0 bytes still allocate, so a true result always
        // comes with a usable pointer. The contents do not survive growth: a caller must fetch p
        // after ensure and refill the buffer.
        if (bytes <= cap && p != nullptr) return true;
        free(p);
        // Clearing p and cap before allocating keeps the object consistent if the allocation
        // fails: the next call tries again and the destructor frees null.
        p = nullptr;
        cap = 0;
        void* q = nullptr;
        if (posix_memalign(&q, 64, bytes < 64 ? 64 : bytes) != 0) return false;
        p = q;
        cap = bytes;
        return true;
    }
};

// Each buffer that a worker uses at the same time as another has its own instance, since ensure on
// a shared one could free memory still pointed to. The first line serves sd_conv1d_worker, the
// second sd_dconv_worker, and the last the snake functions.
thread_local TlsBuf g_mms_sdcolf, g_mms_sdcolq, g_mms_sdsa;
thread_local TlsBuf g_mms_dcq, g_mms_dcs, g_mms_dcf;
thread_local TlsBuf g_mms_snk;

/* ---------------------------------------------------------------- int8 dots: four rows x four columns */

// out[r * 4 + c] = sum_i w[r][i] * x[c][i] over n codes (exact int32 on every path).
int32_t dotScalar(const int8_t* w, const int8_t* x, int n) {
    int32_t s = 0;
    for (int i = 0; i < n; ++i) s += (int32_t)w[i] * (int32_t)x[i];
    return s;
}

void dot4x4Scalar(const int8_t* const* w, const int8_t* const* x, int n, int32_t* out) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r * 4 + c] = dotScalar(w[r], x[c], n);
}

// Sums of four vectors' lanes as one vector [a, b, c, d].
AVX2 inline __m128i reduce4x256(__m256i a, __m256i b, __m256i c, __m256i d) {
    // hadd works inside each 128-bit half, so after two rounds the low half holds the partial sums
    // of a, b, c, d in that order and the high half holds the other partial sums in the same
    // order. Adding the halves completes all four totals.
    __m256i ab = _mm256_hadd_epi32(a, b);
    __m256i cd = _mm256_hadd_epi32(c, d);
    __m256i abcd = _mm256_hadd_epi32(ab, cd);
    return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

// Adds the upper eight int32 lanes to the lower eight, so that reduce4x256 can finish a 512-bit
// accumulator as it does a 256-bit one.
AVX512 inline __m256i fold512(__m512i a) {
    return _mm256_add_epi32(_mm512_castsi512_si256(a), _mm512_extracti64x4_epi64(a, 1));
}

// Sign trick on AVX2: |w| (unsigned) times x carrying w's sign, pairs summed to int16 (at most
// 2 * 127 * 127, no saturation), then to int32. Two weight rows at a time keep 8 accumulators.
AVX2 void dot4x4Avx2(const int8_t* const* w, const int8_t* const* x, int n, int32_t* out) {
    const __m256i ones = _mm256_set1_epi16(1);
    for (int half = 0; half < 2; ++half) {
        const int8_t* w0 = w[2 * half];
        const int8_t* w1 = w[2 * half + 1];
        __m256i acc[2][4];
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 4; ++c) acc[r][c] = _mm256_setzero_si256();
        int i = 0;
        for (; i + 32 <= n; i += 32) {
            const __m256i wv0 = _mm256_loadu_si256((const __m256i*)(w0 + i));
            const __m256i wv1 = _mm256_loadu_si256((const __m256i*)(w1 + i));
            // sign_epi8(w, w) gives |w|, and sign_epi8(x, w) below gives x negated where w is
            // negative and 0 where w is 0. maddubs needs one unsigned operand, and the product is
            // unchanged: w = -3, x = 5 becomes 3 * -5 = -15.
            const __m256i aw0 = _mm256_sign_epi8(wv0, wv0), aw1 = _mm256_sign_epi8(wv1, wv1);
            for (int c = 0; c < 4; ++c) {
                const __m256i xv = _mm256_loadu_si256((const __m256i*)(x[c] + i));
                acc[0][c] = _mm256_add_epi32(acc[0][c],
                                             _mm256_madd_epi16(_mm256_maddubs_epi16(aw0, _mm256_sign_epi8(xv, wv0)), ones));
                acc[1][c] = _mm256_add_epi32(acc[1][c],
                                             _mm256_madd_epi16(_mm256_maddubs_epi16(aw1, _mm256_sign_epi8(xv, wv1)), ones));
            }
        }
        // One half-width step for 16 to 31 remaining codes. The upper 128 bits are set to zero
        // explicitly because the cast from 128 to 256 bits leaves them undefined. With n = 56 the
        // codes are done as 32 here above, 16 in this step and 8 by dotScalar.
        if (i + 16 <= n) {
            const __m256i wv0 = _mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)(w0 + i)));
            const __m256i wv1 = _mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)(w1 + i)));
            const __m256i z = _mm256_setzero_si256();
            const __m256i m0 = _mm256_inserti128_si256(wv0, _mm256_castsi256_si128(z), 1);
            const __m256i m1 = _mm256_inserti128_si256(wv1, _mm256_castsi256_si128(z), 1);
            const __m256i aw0 = _mm256_sign_epi8(m0, m0), aw1 = _mm256_sign_epi8(m1, m1);
            for (int c = 0; c < 4; ++c) {
                const __m256i xv = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)(x[c] + i))), _mm256_castsi256_si128(z), 1);
                acc[0][c] = _mm256_add_epi32(acc[0][c],
                                             _mm256_madd_epi16(_mm256_maddubs_epi16(aw0, _mm256_sign_epi8(xv, m0)), ones));
                acc[1][c] = _mm256_add_epi32(acc[1][c],
                                             _mm256_madd_epi16(_mm256_maddubs_epi16(aw1, _mm256_sign_epi8(xv, m1)), ones));
            }
            i += 16;
        }
        for (int r = 0; r < 2; ++r) {
            alignas(16) int32_t s[4];
            _mm_store_si128((__m128i*)s, reduce4x256(acc[r][0], acc[r][1], acc[r][2], acc[r][3]));
            // i is the number of codes already covered, the same for every row and column of this
            // half, so the scalar sum adds exactly the remaining n - i products. Integer addition
            // is exact, so the split does not affect the result.
            for (int c = 0; c < 4; ++c) out[(2 * half + r) * 4 + c] = s[c] + dotScalar(w[2 * half + r] + i, x[c] + i, n - i);
        }
    }
}

// AVX-512 BW: the sign moves to x by a masked negation where w < 0 (codes are never -128).
AVX512 void dot4x4Avx512(const int8_t* const* w, const int8_t* const* x, int n, int32_t* out) {
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc[4][4];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) acc[r][c] = zero;
    for (int i = 0; i < n; i += 64) {
        // The full mask is chosen separately because shifting a 64-bit value by 64 is undefined.
        // For n = 70 the second round has n - i = 6 and a mask of the low six bits; masked-off
        // bytes load as zero, add nothing to the sums and are not read from memory, so rows need
        // no padding.
        const __mmask64 m = (n - i >= 64) ? ~(__mmask64)0 : (((__mmask64)1 << (n - i)) - 1);
        __m512i xv[4];
        for (int c = 0; c < 4; ++c) xv[c] = _mm512_maskz_loadu_epi8(m, x[c] + i);
        for (int r = 0; r < 4; ++r) {
            const __m512i wv = _mm512_maskz_loadu_epi8(m, w[r] + i);
            const __m512i aw = _mm512_abs_epi8(wv);
            const __mmask64 neg = _mm512_movepi8_mask(wv);
            for (int c = 0; c < 4; ++c) {
                // Subtracts from zero only where the weight is negative, leaving the other bytes
                // of x alone. Negating -128 would wrap back to -128, so the exact result relies on
                // codes staying within +-127, as clampCode ensures.
                const __m512i sx = _mm512_mask_sub_epi8(xv[c], neg, zero, xv[c]);
                acc[r][c] = _mm512_add_epi32(acc[r][c], _mm512_madd_epi16(_mm512_maddubs_epi16(aw, sx), ones));
            }
        }
    }
    for (int r = 0; r < 4; ++r)
        _mm_storeu_si128((__m128i*)(out + r * 4),
                         reduce4x256(fold512(acc[r][0]), fold512(acc[r][1]), fold512(acc[r][2]), fold512(acc[r][3])));
}

// VNNI: vpdpbusd of |w| (unsigned) with the signed x carrying w's sign.
VNNI void dot4x4Vnni(const int8_t* const* w, const int8_t* const* x, int n, int32_t* out) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc[4][4];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) acc[r][c] = zero;
    for (int i = 0; i < n; i += 64) {
        const __mmask64 m = (n - i >= 64) ? ~(__mmask64)0 : (((__mmask64)1 << (n - i)) - 1);
        __m512i xv[4];
        for (int c = 0; c < 4; ++c) xv[c] = _mm512_maskz_loadu_epi8(m, x[c] + i);
        for (int r = 0; r < 4; ++r) {
            const __m512i wv = _mm512_maskz_loadu_epi8(m, w[r] + i);
            const __m512i aw = _mm512_abs_epi8(wv);
            const __mmask64 neg = _mm512_movepi8_mask(wv);
            for (int c = 0; c < 4; ++c)
                acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], aw, _mm512_mask_sub_epi8(xv[c], neg, zero, xv[c]));
        }
    }
    for (int r = 0; r < 4; ++r)
        _mm_storeu_si128((__m128i*)(out + r * 4),
                         reduce4x256(fold512(acc[r][0]), fold512(acc[r][1]), fold512(acc[r][2]), fold512(acc[r][3])));
}

// Contract shared by the four kernels: n codes readable behind each of four weight rows and four
// columns, and 16 results written, row by row. Pointers may repeat, which the callers use to fill
// incomplete groups.
typedef void (*Dot4x4Fn)(const int8_t* const*, const int8_t* const*, int, int32_t*);

// Selected once per convolution call and kept in the context, so all members of a team run the
// same kernel for that call. The kernels agree bit for bit, so the choice affects speed and not
// output.
Dot4x4Fn pickDot() {
    switch (qwen_isa_active()) {
        case QWEN_ISA_AVX512_VNNI: return dot4x4Vnni;
        case QWEN_ISA_AVX512: return dot4x4Avx512;
        case QWEN_ISA_AVX2: return dot4x4Avx2;
        default: return dot4x4Scalar;
    }
}

// The instruction family the int8 dots run on, for the shape census.
int dotLeaf() {
    switch (qwen_isa_active()) {
        case QWEN_ISA_AVX512_VNNI: return QWEN_LEAF_VNNI;
        case QWEN_ISA_AVX512: return QWEN_LEAF_AVX512F;
        case QWEN_ISA_AVX2: return QWEN_LEAF_AVX2;
        default: return QWEN_LEAF_SCALAR;
    }
}

// Cost map of an int8 convolution call: team size and chunk count before the team, members that
// entered after it; each member adds the chunks it did.
void costPanels(int team, int chunks) {
    if (qwen_costmap_level_v != 0) qwen_region_pool_at_(QWEN_RGN_DECODER_CONV_INT8_PANELS, team, chunks);
}
void costEntered(int entered) {
    if (qwen_costmap_level_v != 0) qwen_region_workers_at_(QWEN_RGN_DECODER_CONV_INT8_PANELS, entered);
}
void costUnits(int done) {
    if (qwen_costmap_level_v != 0 && done > 0) qwen_region_units_at_(QWEN_RGN_DECODER_CONV_INT8_PANELS, done);
}

// The range is symmetric on purpose: -128 has no positive counterpart in int8, and the sign trick
// in the dot kernels has to be able to negate any code.
int clampCode(int v) { return v < -127 ? -127 : (v > 127 ? 127 : v); }

// Rounds v up to a multiple of m, which need not be a power of two: 65 with m = 64 gives 128, 64
// stays 64, and 0 stays 0.
size_t roundUp(size_t v, size_t m) { return (v + m - 1) / m * m; }

/* ---------------------------------------------------------------- sin and the snake */

// sin(x) for |x| <= 1e5: quadrant q = rint(x * 2/pi), three-part reduction with fused
// multiply-adds, then the sine or cosine polynomial of the reduced argument. Every path evaluates
// exactly these steps; larger |x| goes through double precision.
constexpr float kTwoOverPi = 0.636619772367581343f;
// The three parts add up to pi/2. Subtracting them from large to small keeps low-order bits that a
// single float constant would lose when q is large; the order of the three steps is part of the
// bit-exact contract between the scalar and vector versions.
constexpr float kPio2A = 1.5703125f;
constexpr float kPio2B = 4.837512969970703125e-4f;
constexpr float kPio2C = 7.54978995489188216e-8f;
constexpr float kS1 = -1.6666654611e-1f, kS2 = 8.3321608736e-3f, kS3 = -1.9515295891e-4f;
constexpr float kC1 = 4.166664568298827e-2f, kC2 = -1.388731625493765e-3f, kC3 = 2.443315711809948e-5f;
constexpr float kSinLimit = 1.0e5f;

float sinScalar(float x) {
    // Written as a negated comparison so that NaN takes this branch too; NaN is returned as it
    // came. Without the check, converting a huge q to int below would be undefined.
    if (!(fabsf(x) <= kSinLimit)) return isnan(x) ? x : (float)sin((double)x);
    // Worked case x = 3: x * 2/pi is about 1.91, so q = 2 and r = 3 - pi, about -0.1416. Bit 0 of
    // q is clear, so the sine polynomial is used and gives about -0.1411; bit 1 is set, so the
    // sign flips to 0.1411, which is sin(3).
    float q = rintf(x * kTwoOverPi);
    float r = fmaf(-q, kPio2A, x);
    r = fmaf(-q, kPio2B, r);
    r = fmaf(-q, kPio2C, r);
    float z = r * r;
    float ps = fmaf(fmaf(kS3, z, kS2), z, kS1);
    float s = fmaf(ps * z, r, r);
    float pc = fmaf(fmaf(kC3, z, kC2), z, kC1);
    float c = fmaf(pc * z, z, fmaf(-0.5f, z, 1.0f));
    // Bit 0 selects cosine for odd quadrants and bit 1 negates the result for quadrants 2 and 3.
    // Two's complement makes this hold for negative q as well: q = -1 has both bits set and gives
    // -cos(r), which is sin(r - pi/2).
    int qi = (int)q;
    float v = (qi & 1) ? c : s;
    return (qi & 2) ? -v : v;
}

// Vector form of sinScalar, step for step, including which operations are fused; changing one
// without the others breaks the equality of results between whole vectors and tails. Valid only
// when allSmall8 holds for x, as there is no large-argument path inside.
AVX2 __m256 sin8(__m256 x) {
    __m256 q = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kTwoOverPi)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(q, _mm256_set1_ps(kPio2A), x);
    r = _mm256_fnmadd_ps(q, _mm256_set1_ps(kPio2B), r);
    r = _mm256_fnmadd_ps(q, _mm256_set1_ps(kPio2C), r);
    __m256 z = _mm256_mul_ps(r, r);
    __m256 ps = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(kS3), z, _mm256_set1_ps(kS2)), z, _mm256_set1_ps(kS1));
    __m256 s = _mm256_fmadd_ps(_mm256_mul_ps(ps, z), r, r);
    __m256 pc = _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(kC3), z, _mm256_set1_ps(kC2)), z, _mm256_set1_ps(kC1));
    __m256 c = _mm256_fmadd_ps(_mm256_mul_ps(pc, z), z, _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), z, _mm256_set1_ps(1.0f)));
    __m256i qi = _mm256_cvtps_epi32(q);
    __m256 odd = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(qi, _mm256_set1_epi32(1)), _mm256_set1_epi32(1)));
    __m256 v = _mm256_blendv_ps(s, c, odd);
    // Moves bit 1 of the quadrant to bit 31, the float sign bit, so the xor negates exactly the
    // lanes that sinScalar would negate.
    __m256 neg = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(qi, _mm256_set1_epi32(2)), 30));
    return _mm256_xor_ps(v, neg);
}

// The ordered comparison is false for NaN, so a vector that holds a NaN fails the test and is
// handled element by element, like one with an argument past the limit.
AVX2 bool allSmall8(__m256 x) {
    __m256 ax = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    return _mm256_movemask_ps(_mm256_cmp_ps(ax, _mm256_set1_ps(kSinLimit), _CMP_LE_OQ)) == 0xff;
}

// The 16-lane counterpart of sin8, with the same operation order and fusing; call it only when
// allSmall16 holds. The final xor goes through integer vectors because a float xor on 512 bits
// would need AVX-512 DQ, which the target attribute does not include.
AVX512 __m512 sin16(__m512 x) {
    __m512 q = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kTwoOverPi)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(q, _mm512_set1_ps(kPio2A), x);
    r = _mm512_fnmadd_ps(q, _mm512_set1_ps(kPio2B), r);
    r = _mm512_fnmadd_ps(q, _mm512_set1_ps(kPio2C), r);
    __m512 z = _mm512_mul_ps(r, r);
    __m512 ps = _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(kS3), z, _mm512_set1_ps(kS2)), z, _mm512_set1_ps(kS1));
    __m512 s = _mm512_fmadd_ps(_mm512_mul_ps(ps, z), r, r);
    __m512 pc = _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(kC3), z, _mm512_set1_ps(kC2)), z, _mm512_set1_ps(kC1));
    __m512 c = _mm512_fmadd_ps(_mm512_mul_ps(pc, z), z, _mm512_fnmadd_ps(_mm512_set1_ps(0.5f), z, _mm512_set1_ps(1.0f)));
    __m512i qi = _mm512_cvtps_epi32(q);
    __mmask16 odd = _mm512_test_epi32_mask(qi, _mm512_set1_epi32(1));
    __m512 v = _mm512_mask_blend_ps(odd, s, c);
    __m512i neg = _mm512_slli_epi32(_mm512_and_si512(qi, _mm512_set1_epi32(2)), 30);
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), neg));
}

AVX512 bool allSmall16(__m512 x) {
    __m512 ax = _mm512_abs_ps(x);
    return _mm512_cmp_ps_mask(ax, _mm512_set1_ps(kSinLimit), _CMP_LE_OQ) == 0xffff;
}

// What a sine pass did: whole vectors by the polynomial, whole vectors that held an argument past
// kSinLimit (done element by element), and elements outside whole vectors.
struct SinTally {
    uint64_t vecPoly = 0, vecLibm = 0, scalarTail = 0;
};

void sinVecScalar(float* dst, const float* src, int n, SinTally& tally) {
    for (int i = 0; i < n; ++i) dst[i] = sinScalar(src[i]);
    tally.scalarTail += (uint64_t)n;
}

// dst may be src: a vector is loaded whole before it is stored, and the fallback reads each
// element before writing it. One large argument sends its whole group of eight through sinScalar,
// which gives the other seven the same bits as the vector path would.
AVX2 void sinVecAvx2(float* dst, const float* src, int n, SinTally& tally) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(src + i);
        if (allSmall8(x)) {
            _mm256_storeu_ps(dst + i, sin8(x));
            ++tally.vecPoly;
        } else {
            for (int j = 0; j < 8; ++j) dst[i + j] = sinScalar(src[i + j]);
            ++tally.vecLibm;
        }
    }
    tally.scalarTail += (uint64_t)(n - i);
    for (; i < n; ++i) dst[i] = sinScalar(src[i]);
}

AVX512 void sinVecAvx512(float* dst, const float* src, int n, SinTally& tally) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 x = _mm512_loadu_ps(src + i);
        if (allSmall16(x)) {
            _mm512_storeu_ps(dst + i, sin16(x));
            ++tally.vecPoly;
        } else {
            for (int j = 0; j < 16; ++j) dst[i + j] = sinScalar(src[i + j]);
            ++tally.vecLibm;
        }
    }
    tally.scalarTail += (uint64_t)(n - i);
    for (; i < n; ++i) dst[i] = sinScalar(src[i]);
}

// One channel: tmp = x * a; tmp = sin(tmp); tmp = tmp^2; y = tmp * g + x (fused). y may be x.
void snakeRowScalar(float* y, const float* x, float* tmp, int n, float a, float g, SinTally& tally) {
    for (int i = 0; i < n; ++i) tmp[i] = x[i] * a;
    sinVecScalar(tmp, tmp, n, tally);
    for (int i = 0; i < n; ++i) {
        float s = tmp[i] * tmp[i];
        y[i] = fmaf(s, g, x[i]);
    }
}

AVX2 void snakeRowAvx2(float* y, const float* x, float* tmp, int n, float a, float g, SinTally& tally) {
    __m256 va = _mm256_set1_ps(a), vg = _mm256_set1_ps(g);
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(tmp + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), va));
    for (; i < n; ++i) tmp[i] = x[i] * a;
    sinVecAvx2(tmp, tmp, n, tally);
    i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 s = _mm256_loadu_ps(tmp + i);
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_mul_ps(s, s), vg, _mm256_loadu_ps(x + i)));
    }
    for (; i < n; ++i) {
        float s = tmp[i] * tmp[i];
        // fmaf rather than a separate multiply and add, so that the tail rounds once, exactly as
        // the vector fmadd does. Otherwise an element's value would depend on whether it fell into
        // a whole vector.
        y[i] = fmaf(s, g, x[i]);
    }
}

AVX512 void snakeRowAvx512(float* y, const float* x, float* tmp, int n, float a, float g, SinTally& tally) {
    __m512 va = _mm512_set1_ps(a), vg = _mm512_set1_ps(g);
    int i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(tmp + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), va));
    for (; i < n; ++i) tmp[i] = x[i] * a;
    sinVecAvx512(tmp, tmp, n, tally);
    i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 s = _mm512_loadu_ps(tmp + i);
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(_mm512_mul_ps(s, s), vg, _mm512_loadu_ps(x + i)));
    }
    for (; i < n; ++i) {
        float s = tmp[i] * tmp[i];
        y[i] = fmaf(s, g, x[i]);
    }
}

// Shared signature of the row functions: output, input, scratch of n floats, n, the two
// exponentiated parameters and the tally to add to.
typedef void (*SnakeRowFn)(float*, const float*, float*, int, float, float, SinTally&);

SnakeRowFn pickSnake() {
    int isa = qwen_isa_active();
    // The ordered comparisons rely on the instruction-set ids rising with capability, so VNNI
    // machines also get the AVX-512 row; the snake has no use for the VNNI instructions.
    if (isa >= QWEN_ISA_AVX512) return snakeRowAvx512;
    if (isa >= QWEN_ISA_AVX2) return snakeRowAvx2;
    return snakeRowScalar;
}

// One activation call shared by the team. Apart from next, which hands out channels, the members
// only read it. Rows are contiguous, with length as the stride in both input and output.
struct SnakeCtx {
    float* x;
    const float* src;  // the input rows (x itself in place)
    const float* alpha;
    const float* beta;
    int channels;
    int length;
    SnakeRowFn row;
    std::atomic<int> next{0};
};

// Processes one channel. Each member uses its own thread-local scratch and a tally on its stack,
// and adds to the shared counters once per channel, so counting costs no atomic operation per
// element.
void snake_row(SnakeCtx* c, int ch) {
    float a = expf(c->alpha[ch]);
    float g = expf(-c->beta[ch]);
    if (phaseOn()) __atomic_add_fetch(&qwen_snake_expf_calls, 2, __ATOMIC_RELAXED);
    float* x = c->x + (size_t)ch * (size_t)c->length;
    const float* src = c->src + (size_t)ch * (size_t)c->length;
    if (!g_mms_snk.ensure((size_t)c->length * sizeof(float))) {  // channel left as it was
        if (x != src) memcpy(x, src, (size_t)c->length * sizeof(float));
        return;
    }
    SinTally tally;
    c->row(x, src, (float*)g_mms_snk.p, c->length, a, g, tally);
    if (phaseOn()) {
        __atomic_add_fetch(&qwen_snake_vec_poly, tally.vecPoly, __ATOMIC_RELAXED);
        __atomic_add_fetch(&qwen_snake_vec_libm, tally.vecLibm, __ATOMIC_RELAXED);
        __atomic_add_fetch(&qwen_snake_scalar_tail, tally.scalarTail, __ATOMIC_RELAXED);
    }
}

void snake_worker(void* arg) {
    SnakeCtx* c = (SnakeCtx*)arg;
    for (;;) {
        // The counter does nothing but give every channel to exactly one member, so relaxed
        // ordering suffices. It runs past channels, by one for each member that leaves the loop.
        int ch = c->next.fetch_add(1, std::memory_order_relaxed);
        if (ch >= c->channels) break;
        snake_row(c, ch);
    }
}

/* ---------------------------------------------------------------- v2 convolution */

struct DconvCtx {
    float* out;
    const float* in;
    const float* residual;
    const float* ctx;
    int ctx_len;
    const int8_t* codes;
    const float* wscales;
    const float* bias;
    int in_ch, out_ch, T, K, d, cp;
    size_t in_stride, out_stride;  // row strides of the input, and of the output and residual
    int width, chunks;
    Dot4x4Fn dot;
    std::atomic<int> next{0};
    std::atomic<int> entered{0};
};

// Quantises one input column of time tau into cp codes; returns its scale.
float quantColumn(const DconvCtx* c, int tau, int8_t* q, float* staging) {
    const int in = c->in_ch;
    bool fromCtx = tau < 0;
    // A column outside the available samples is silence: zero codes and a zero scale. This covers
    // times past the end, times before 0 without context, and times earlier than a context shorter
    // than the kernel's reach. Index ctx_len + tau puts tau = -1 on the last context sample.
    if (tau >= c->T || (fromCtx && (c->ctx == nullptr || c->ctx_len + tau < 0))) {
        memset(q, 0, (size_t)c->cp);
        return 0.0f;
    }
    float amax = 0.0f;
    for (int ch = 0; ch < in; ++ch) {
        float v = fromCtx ? c->ctx[(size_t)ch * c->ctx_len + (size_t)(c->ctx_len + tau)]
                          : c->in[(size_t)ch * c->in_stride + (size_t)tau];
        // The channels of one time step lie a whole row stride apart in memory, so they are
        // gathered once here and the quantising pass below reads them contiguously.
        staging[ch] = v;
        float a = fabsf(v);
        if (a > amax) amax = a;
    }
    // The factor is 1/127, so the largest magnitude maps to code 127. For a column {0.5, -2} the
    // scale is about 0.01575 and its inverse about 63.5, giving codes 32 (from 31.75) and -127. An
    // all-zero column takes scale 1 to avoid dividing by zero.
    float scale = amax > 0.0f ? amax * 0.007874016f : 1.0f;
    float inv = 1.0f / scale;
    for (int ch = 0; ch < in; ++ch) q[ch] = (int8_t)clampCode((int)rintf(staging[ch] * inv));
    // The dot kernels run over all cp codes, so the padding after the last channel has to be zero
    // or old scratch contents would enter the sums.
    if (c->cp > in) memset(q + (in > 0 ? in : 0), 0, (size_t)(c->cp - (in > 0 ? in : 0)));
    return scale;
}

// Takes chunks of output times until none are left. For each chunk it quantises the input columns
// the chunk can reach, then forms the outputs in tiles of four channels by four times. A column's
// codes and scale depend on that column alone, so chunk boundaries and team size leave the results
// unchanged.
void sd_dconv_worker(void* arg) {
    DconvCtx* c = (DconvCtx*)arg;
    const int K = c->K, d = c->d, cp = c->cp;
    // span is how far the first tap reaches back in time. The four columns beyond span + width
    // exist because the kernel takes four columns at a time, even when fewer output times remain.
    const int span = (K - 1) * d;
    const size_t cols = (size_t)span + (size_t)c->width + 4;
    // A member that cannot get scratch returns before it claims an index, so it takes no chunk
    // away from the other members.
    if (!g_mms_dcq.ensure(cols * (size_t)cp) || !g_mms_dcs.ensure(cols * sizeof(float)) ||
        !g_mms_dcf.ensure((size_t)(c->in_ch > 0 ? c->in_ch : 1) * sizeof(float)))
        return;
    if (qwen_costmap_level_v != 0) c->entered.fetch_add(1, std::memory_order_relaxed);
    int done = 0;
    int8_t* q = (int8_t*)g_mms_dcq.p;
    float* qs = (float*)g_mms_dcs.p;
    float* staging = (float*)g_mms_dcf.p;
    for (;;) {
        int i = c->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= c->chunks) break;
        ++done;
        const int t0 = i * c->width;
        const int t1 = t0 + c->width < c->T ? t0 + c->width : c->T;
        const int m = t1 - t0;
        const int ncol = m + span + 4;
        // Column j stands for time t0 - span + j, so the span columns before a chunk are quantised
        // again by whoever takes it instead of being shared between members. This keeps the chunks
        // independent of each other.
        for (int j = 0; j < ncol; ++j) qs[j] = quantColumn(c, t0 - span + j, q + (size_t)j * cp, staging);
        for (int o0 = 0; o0 < c->out_ch; o0 += 4) {
            const int no = c->out_ch - o0 < 4 ? c->out_ch - o0 : 4;
            for (int tt = 0; tt < m; tt += 4) {
                const int nt = m - tt < 4 ? m - tt : 4;
                float sum[4][4] = {{0}};
                for (int k = 0; k < K; ++k) {
                    const int8_t* wrows[4];
                    for (int r = 0; r < 4; ++r)
                        wrows[r] = c->codes + ((size_t)(o0 + (r < no ? r : 0)) * K + k) * (size_t)cp;
                    // Tap k of output time t reads time t - (K - 1 - k) * d, so the convolution is
                    // causal and the last tap sees the current sample. With K = 3 and d = 2,
                    // output time 10 uses times 6, 8 and 10. The highest column touched is at most
                    // m + span + 2, which stays below ncol.
                    const int col = tt + k * d;  // column j of time t0 + tt - span + k*d
                    const int8_t* xs[4] = {q + (size_t)col * cp, q + (size_t)(col + 1) * cp,
                                           q + (size_t)(col + 2) * cp, q + (size_t)(col + 3) * cp};
                    int32_t dots[16];
                    c->dot(wrows, xs, cp, dots);
                    for (int r = 0; r < no; ++r) {
                        const float ws = c->wscales[(size_t)(o0 + r) * K + k];
                        // The two scales are multiplied first and then applied to the exact
                        // integer dot, and taps are added in rising k. Float addition is not
                        // associative, so reordering either would change output bits.
                        for (int u = 0; u < nt; ++u) sum[r][u] = sum[r][u] + (float)dots[r * 4 + u] * (qs[col + u] * ws);
                    }
                }
                for (int r = 0; r < no; ++r) {
                    const int o = o0 + r;
                    const float b = c->bias != nullptr ? c->bias[o] : 0.0f;
                    float* orow = c->out + (size_t)o * c->out_stride + t0 + tt;
                    const float* rrow =
                        c->residual != nullptr ? c->residual + (size_t)o * c->out_stride + t0 + tt : nullptr;
                    for (int u = 0; u < nt; ++u) {
                        float v = sum[r][u] + b;
                        // Bias goes in before the residual, one fixed order. The residual element
                        // is read before its output is written, so here residual may be the same
                        // array as out.
                        if (rrow != nullptr) v = v + rrow[u];
                        orow[u] = v;
                    }
                }
            }
        }
    }
    costUnits(done);
}

/* ---------------------------------------------------------------- block convolution */

struct BlockCtx {
    float* out;
    const float* in;
    const int8_t* codes;
    const float* wscales;
    const float* bias;
    const float* residual;  // added to the outputs, or null
    const float* hist;      // in_ch rows of hist_len samples before time 0, or null
    int hist_len;
    int in_ch, out_ch, T, K, d, kp, blk;
    int t_begin, t_end;     // output columns computed
    int width, chunks;
    Dot4x4Fn dot;
    std::atomic<int> next{0};
    std::atomic<int> entered{0};
};

// out[o][t] for the chunk: block dots scaled into four lanes (block b into lane b mod 4), lanes
// added as (l0 + l1) + (l2 + l3), then the bias.
void sd_gemm_panel(const BlockCtx* c, const int8_t* colq, const float* colsa, int t0, int m) {
    const int nb = c->kp / c->blk;
    for (int o0 = 0; o0 < c->out_ch; o0 += 4) {
        const int no = c->out_ch - o0 < 4 ? c->out_ch - o0 : 4;
        for (int tt = 0; tt < m; tt += 4) {
            const int nt = m - tt < 4 ? m - tt : 4;
            float lanes[4][4][4] = {{{0}}};  // [row][column][lane]
            const int8_t* base[4];
            // Missing columns of an incomplete tile repeat its first column, so the kernel stays
            // inside the quantised data; only the first nt results are used.
            for (int u = 0; u < 4; ++u) base[u] = colq + (size_t)(tt + (u < nt ? u : 0)) * c->kp;
            for (int bb = 0; bb < nb; ++bb) {
                const int8_t* wrows[4];
                for (int r = 0; r < 4; ++r)
                    wrows[r] = c->codes + (size_t)(o0 + (r < no ? r : 0)) * c->kp + (size_t)bb * c->blk;
                const int8_t* xs[4] = {base[0] + (size_t)bb * c->blk, base[1] + (size_t)bb * c->blk,
                                       base[2] + (size_t)bb * c->blk, base[3] + (size_t)bb * c->blk};
                int32_t dots[16];
                c->dot(wrows, xs, c->blk, dots);
                for (int r = 0; r < no; ++r) {
                    const float ws = c->wscales[(size_t)(o0 + r) * nb + bb];
                    for (int u = 0; u < nt; ++u)
                        lanes[r][u][bb & 3] =
                            lanes[r][u][bb & 3] + (float)dots[r * 4 + u] * (ws * colsa[(size_t)(tt + u) * nb + bb]);
                }
            }
            for (int r = 0; r < no; ++r) {
                const float b = c->bias != nullptr ? c->bias[o0 + r] : 0.0f;
                float* orow = c->out + (size_t)(o0 + r) * c->T + t0 + tt;
                for (int u = 0; u < nt; ++u)
                    orow[u] = ((lanes[r][u][0] + lanes[r][u][1]) + (lanes[r][u][2] + lanes[r][u][3])) + b;
            }
        }
    }
}

// Takes chunks of output columns. For each column it gathers the complete input window of in_ch *
// K samples as one vector, has those vectors quantised per block, and multiplies them with the
// weight rows in sd_gemm_panel.
void sd_conv1d_worker(void* arg) {
    BlockCtx* c = (BlockCtx*)arg;
    const size_t rowLen = (size_t)c->in_ch * (size_t)c->K;
    const int nb = c->kp / c->blk;
    // Sized for 128 columns, the largest width qwen_conv1d_int8_chunk_width returns; raising that
    // limit means raising these sizes too. As in the v2 worker, the check comes before any chunk
    // is claimed.
    if (!g_mms_sdcolf.ensure(128 * rowLen * sizeof(float)) || !g_mms_sdcolq.ensure(128 * (size_t)c->kp) ||
        !g_mms_sdsa.ensure(128 * (size_t)nb * sizeof(float)))
        return;
    if (qwen_costmap_level_v != 0) c->entered.fetch_add(1, std::memory_order_relaxed);
    int done = 0;
    float* colf = (float*)g_mms_sdcolf.p;
    int8_t* colq = (int8_t*)g_mms_sdcolq.p;
    float* colsa = (float*)g_mms_sdsa.p;
    for (;;) {
        int i = c->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= c->chunks) break;
        ++done;
        const int t0 = c->t_begin + i * c->width;
        const int m = t0 + c->width < c->t_end ? c->width : c->t_end - t0;
        for (int u = 0; u < m; ++u) {
            float* col = colf + (size_t)u * rowLen;
            const int t = t0 + u;
            for (int ch = 0; ch < c->in_ch; ++ch) {
                const float* x = c->in + (size_t)ch * c->T;
                const float* h = c->hist != nullptr ? c->hist + (size_t)ch * c->hist_len : nullptr;
                for (int k = 0; k < c->K; ++k) {
                    // s is the input time for tap k. Negative times come from the history, whose
                    // last sample is time -1, and read as zero where there is none. With K = 3, d
                    // = 2 and four history samples, output time 0 reads h[0], h[2] and x[0].
                    int s = t - (c->K - 1 - k) * c->d;
                    float v = 0.0f;
                    if (s >= 0) {
                        v = s < c->T ? x[s] : 0.0f;
                    } else if (h != nullptr && c->hist_len + s >= 0) {
                        v = h[c->hist_len + s];
                    }
                    // Channel-major order, all K taps of a channel together. The weight codes have
                    // to be laid out the same way, because sd_gemm_panel pairs the two by
                    // position.
                    col[(size_t)ch * c->K + k] = v;
                }
            }
        }
        // Fills colq with kp codes per column and colsa with one scale per block and column, the
        // strides by which sd_gemm_panel indexes them.
        qwen_int8_quant_rows(colq, colsa, colf, m, (int)rowLen, c->kp, c->blk);
        sd_gemm_panel(c, colq, colsa, t0, m);
        // The panel has already stored its results in out at this point, so unlike in the v2
        // worker the residual must be a separate array from out; otherwise the output would be
        // added to itself.
        if (c->residual != nullptr) {
            for (int o = 0; o < c->out_ch; ++o) {
                float* orow = c->out + (size_t)o * c->T + t0;
                const float* rrow = c->residual + (size_t)o * c->T + t0;
                for (int u = 0; u < m; ++u) orow[u] = orow[u] + rrow[u];
            }
        }
    }
    costUnits(done);
}

/* ---------------------------------------------------------------- transposed-convolution epilogue */

struct EpiCtx {
    float* out;
    const float* P;
    float* carry;
    const float* bias;
    int C, T, s;
    std::atomic<int> next{0};
};

void sd_convt_epi_worker(void* arg) {
    EpiCtx* c = (EpiCtx*)arg;
    const size_t T = (size_t)c->T, s = (size_t)c->s, C = (size_t)c->C;
    for (;;) {
        int j = c->next.fetch_add(1, std::memory_order_relaxed);
        if (j >= c->C) break;
        const float b = c->bias != nullptr ? c->bias[j] : 0.0f;
        // Output rows are T * s long and each channel, with its part of carry, belongs to the one
        // member that claimed it, so no locking is needed.
        float* orow = c->out + (size_t)j * T * s;
        for (size_t n = 0; n < s; ++n) {
            const float* first = c->P + (n * C + (size_t)j) * T;
            const float* second = c->P + ((s + n) * C + (size_t)j) * T;
            float prev = c->carry != nullptr ? c->carry[(size_t)j * s + n] : 0.0f;
            for (size_t i = 0; i < T; ++i) {
                // Output sample i * s + n is the first-half tap n at input i plus the second-half
                // tap s + n at input i - 1. With s = 2, T = 3 and n = 0: out[0] = P0[0] + b +
                // carry, out[2] = P0[1] + b + P2[0], out[4] = P0[2] + b + P2[1], where the digit
                // is the tap.
                orow[i * s + n] = (first[i] + b) + (i > 0 ? second[i - 1] : prev);
            }
            // The last second-half product belongs to the first samples of the next call. It is
            // saved after prev was read and without the bias, which the next call adds itself;
            // adding it here too would count it twice. With a null carry the tail is dropped and
            // each call starts from zero.
            if (c->carry != nullptr) c->carry[(size_t)j * s + n] = second[T - 1];
        }
    }
}

/* ---------------------------------------------------------------- GEMM and its census */

struct CensusRec {
    int32_t ta, tb, m, n, k;
    uint64_t calls;
    double ns;
};

// -1 until the first qwen_sd_sgemm call reads the environment. The table, its count and the call
// total are guarded by g_sdg_mutex; unlike the two latches at the top, this flag is not touched by
// qwen_sd_conv_reset_latches.
int32_t g_sdg_census = -1;
CensusRec g_sdg_shapes[256];
int g_sdg_count = 0;
uint64_t g_sdg_calls = 0;
std::mutex g_sdg_mutex;
std::once_flag g_blas_once;

// One matrix product cut into panels along its longer side. splitN cuts the columns of op(B) and
// C, otherwise the rows of op(A) and C are cut, so the tasks write disjoint parts of C.
struct PanelCtx {
    int order, ta, tb, m, n, k;
    float alpha, beta;
    const float* a;
    int lda;
    const float* b;
    int ldb;
    float* c;
    int ldc;
    int panel;
    bool splitN;
};

// Runs panel number index as an ordinary product of reduced size. alpha and beta pass through
// unchanged, which is right because every element of C belongs to exactly one panel and so is
// scaled by beta once.
void sdg_task(uint64_t index, uint64_t, void* context) {
    PanelCtx* p = (PanelCtx*)context;
    const int start = (int)index * p->panel;
    const int total = p->splitN ? p->n : p->m;
    if (start >= total) return;
    const int width = start + p->panel <= total ? p->panel : total - start;
    if (p->splitN) {
        // Row-major: columns start.. of op(B) and of C.
        const float* b = p->tb == CblasNoTrans ? p->b + start : p->b + (size_t)start * p->ldb;
        cblas_sgemm(CblasRowMajor, (CBLAS_TRANSPOSE)p->ta, (CBLAS_TRANSPOSE)p->tb, p->m, width, p->k, p->alpha, p->a,
                    p->lda, b, p->ldb, p->beta, p->c + start, p->ldc);
    } else {
        // Rows of op(A) are rows of A when it is not transposed, hence a step of lda each; when
        // transposed they are columns of the stored array, hence a step of one. C is always cut by
        // whole rows here.
        const float* a = p->ta == CblasNoTrans ? p->a + (size_t)start * p->lda : p->a + start;
        cblas_sgemm(CblasRowMajor, (CBLAS_TRANSPOSE)p->ta, (CBLAS_TRANSPOSE)p->tb, width, p->n, p->k, p->alpha, a,
                    p->lda, p->b, p->ldb, p->beta, p->c + (size_t)start * p->ldc, p->ldc);
    }
}

// Optional replacement for the plain product, null until qwen_sd_sgemm_set_packed installs one. It
// is read with acquire to match the release store there, so whatever was written before installing
// is visible to the thread that calls it.
qwen_sd_packed_fn g_sd_packed = nullptr;

void sdg_run(int order, int ta, int tb, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
             int ldb, float beta, float* c, int ldc) {
    // The hook is offered only the simple form: row-major, nothing transposed, alpha 1, beta 0 and
    // rows of A without gaps. It returns 0 when it has done the product; any other result falls
    // through to the BLAS path.
    if (order == CblasRowMajor && ta == CblasNoTrans && tb == CblasNoTrans && alpha == 1.0f && beta == 0.0f &&
        lda == k && m > 0 && n > 0 && k > 0) {
        const qwen_sd_packed_fn packed = __atomic_load_n(&g_sd_packed, __ATOMIC_ACQUIRE);
        if (packed != nullptr && packed(a, m, n, k, b, ldb, c, ldc) == 0) return;
    }
    // The threads come from qwen_parallel, so the library's own threading is turned off for the
    // whole process; otherwise each panel task could start a further set of threads.
    std::call_once(g_blas_once, [] { openblas_set_num_threads(1); });
    const int threads = qwen_get_threads();
    const double macs = (double)m * (double)n * (double)k;
    const int big = m > n ? m : n;
    // Split only when the product is large enough to pay for it, and never from inside a parallel
    // region, where the threads are already in use. Column-major calls go straight to BLAS because
    // sdg_task computes its offsets for row-major storage.
    if (order == CblasRowMajor && macs >= 262144.0 && threads > 1 && !qwen_parallel_active() && big >= 64) {
        int v = big / 32;
        if (v > threads) v = threads;
        if (v >= 2) {
            PanelCtx p{order, ta, tb, m, n, k, alpha, beta, a, lda, b, ldb, c, ldc, 0, n >= m};
            // Panels are the even share rounded up to 16, so there can be fewer tasks than threads
            // and the last may be narrow. For big = 200 and 4 threads: v is 6, cut to 4, the share
            // of 50 becomes 64, and four tasks get widths 64, 64, 64 and 8.
            int panel = (big + v - 1) / v;
            panel = (int)roundUp((size_t)panel, 16);
            p.panel = panel;
            int tasks = (big + panel - 1) / panel;
            qwen_parallel((uint64_t)tasks, sdg_task, &p);
            return;
        }
    }
    cblas_sgemm((CBLAS_ORDER)order, (CBLAS_TRANSPOSE)ta, (CBLAS_TRANSPOSE)tb, m, n, k, alpha, a, lda, b, ldb, beta, c,
                ldc);
}

// One v2 convolution over the team (row strides of input and output given).
void v2Run(float* out, const float* in, const float* ctx, int ctx_len, const float* residual, size_t in_stride,
           size_t out_stride, const int8_t* w_codes, const float* w_scales, const float* bias, int in_ch, int out_ch,
           int length, int kernel, int dilation, int cp) {
    DconvCtx c;
    c.out = out;
    c.in = in;
    c.residual = residual;
    c.ctx = ctx;
    // A null context and a non-positive length are both reduced to "no context", so quantColumn
    // has one case to test and never indexes with a negative length.
    c.ctx_len = ctx != nullptr && ctx_len > 0 ? ctx_len : 0;
    if (c.ctx_len == 0) c.ctx = nullptr;
    c.codes = w_codes;
    c.wscales = w_scales;
    c.bias = bias;
    c.in_ch = in_ch;
    c.out_ch = out_ch;
    c.T = length;
    c.K = kernel;
    c.d = dilation;
    c.cp = cp;
    c.in_stride = in_stride;
    c.out_stride = out_stride;
    c.width = qwen_conv1d_int8_v2_chunk_width(length);
    c.chunks = (length + c.width - 1) / c.width;
    c.dot = pickDot();
    qwen_census_op_len(QWEN_PATH_DECODER_CONV_INT8, in_ch, in_ch * kernel, length);
    qwen_census_leaf(dotLeaf());
    costPanels(qwen_sd_team_size(), c.chunks);
    sd_pool_run(sd_dconv_worker, &c);
    costEntered(c.entered.load());
}

// One block convolution over the team: output columns [t_begin, t_end) of a length-T signal,
// samples before time 0 from hist (hist_len columns) or zero. False for unusable arguments.
bool blockRun(float* out, const float* in, const float* hist, int hist_len, const float* residual,
              const int8_t* w_codes, const float* w_scales, const float* bias, int in_ch, int out_ch, int length,
              int kernel, int dilation, int kp, int blk, int t_begin, int t_end) {
    // Everything the workers rely on is checked here before any output is written: a weight row
    // must have room for the whole in_ch * kernel window, must divide evenly into blocks, and the
    // column range must be non-empty and lie inside the signal.
    if (out == nullptr || in == nullptr || length <= 0 || out_ch <= 0 || in_ch <= 0 || kernel <= 0 || dilation <= 0 ||
        blk <= 0 || kp < in_ch * kernel || kp % blk != 0 || t_begin < 0 || t_end > length || t_begin >= t_end)
        return false;
    BlockCtx c;
    c.out = out;
    c.in = in;
    c.codes = w_codes;
    c.wscales = w_scales;
    c.bias = bias;
    c.residual = residual;
    // A history pointer without a positive length is dropped, and the worker then reads zeros for
    // times before 0.
    c.hist = hist_len > 0 ? hist : nullptr;
    c.hist_len = hist_len > 0 ? hist_len : 0;
    c.in_ch = in_ch;
    c.out_ch = out_ch;
    c.T = length;
    c.K = kernel;
    c.d = dilation;
    c.kp = kp;
    c.blk = blk;
    c.t_begin = t_begin;
    c.t_end = t_end;
    // The width follows from the number of columns asked for, not from the signal length, so a
    // short range of a long signal is still shared out sensibly. Results do not depend on it, as
    // each output column is gathered and quantised separately.
    c.width = qwen_conv1d_int8_chunk_width(t_end - t_begin);
    c.chunks = (t_end - t_begin + c.width - 1) / c.width;
    c.dot = pickDot();
    qwen_census_op_len(QWEN_PATH_DECODER_CONV_INT8, out_ch, in_ch * kernel, t_end - t_begin);
    qwen_census_leaf(dotLeaf());
    costPanels(qwen_sd_team_size(), c.chunks);
    sd_pool_run(sd_conv1d_worker, &c);
    costEntered(c.entered.load());
    return true;
}

void sdg_census_dump() { qwen_sd_sgemm_census_dump(); }

// Monotonic time, so a change of the system clock cannot distort the census intervals.
double monoNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

}  // namespace

extern "C" {

// Makes phaseOn and convNcEnv read their environment variables again at their next use. Calls
// already running may see either the old or the new value.
void qwen_sd_conv_reset_latches(void) {
    __atomic_store_n(&g_sd_phase, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&g_sd_conv_nc, -1, __ATOMIC_RELAXED);
}

// Passing null removes the hook. Products already running in the previous function are not waited
// for, so that function must stay callable for a while after a change.
void qwen_sd_sgemm_set_packed(qwen_sd_packed_fn fn) { __atomic_store_n(&g_sd_packed, fn, __ATOMIC_RELEASE); }

// Takes g_sdg_mutex itself, so it must not be called with the lock held. It sorts a copy, which
// leaves the live table in place for further counting, and prints nothing while the table is
// empty.
void qwen_sd_sgemm_census_dump(void) {
    std::lock_guard<std::mutex> lock(g_sdg_mutex);
    if (g_sdg_count == 0) return;
    CensusRec sorted[256];
    memcpy(sorted, g_sdg_shapes, sizeof(CensusRec) * (size_t)g_sdg_count);
    // Stable insertion sort, largest time first.
    for (int i = 1; i < g_sdg_count; ++i) {
        CensusRec r = sorted[i];
        int j = i - 1;
        // The strict comparison keeps shapes with equal times in the order they were first seen.
        while (j >= 0 && sorted[j].ns < r.ns) {
            sorted[j + 1] = sorted[j];
            --j;
        }
        sorted[j + 1] = r;
    }
    double total = 0.0;
    for (int i = 0; i < g_sdg_count; ++i) total += sorted[i].ns;
    fprintf(stderr, "[SD_SGEMM_CENSUS] pid=%d shapes=%d total_ms=%.1f (ta tb M N K calls ms cum%%)\n", (int)getpid(),
            g_sdg_count, total * 1e-6);
    double cum = 0.0;
    for (int i = 0; i < g_sdg_count; ++i) {
        cum += sorted[i].ns;
        fprintf(stderr, "[SD_SGEMM_CENSUS] %c %c M=%d N=%d K=%d calls=%lu ms=%.2f cum=%.1f%%\n",
                sorted[i].ta == CblasNoTrans ? 'N' : 'T', sorted[i].tb == CblasNoTrans ? 'N' : 'T', sorted[i].m,
                sorted[i].n, sorted[i].k, (unsigned long)sorted[i].calls, sorted[i].ns * 1e-6,
                total > 0.0 ? cum * 100.0 / total : 0.0);
    }
}

// Entry point for float products: passes the call to sdg_run and, when QWEN_SD_SGEMM_CENSUS starts
// with '1', records its shape and duration. With the census off the extra cost is one atomic load.
void qwen_sd_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a, int lda,
                   const float* b, int ldb, float beta, float* c, int ldc) {
    int32_t census = __atomic_load_n(&g_sdg_census, __ATOMIC_ACQUIRE);
    if (census < 0) {
        std::lock_guard<std::mutex> lock(g_sdg_mutex);
        // Tested again under the lock because another thread may have finished the setup in the
        // meantime. This way the exit handler is registered once; a second registration would
        // print the final table twice.
        if (g_sdg_census < 0) {
            const char* v = getenv("QWEN_SD_SGEMM_CENSUS");
            int on = (v != nullptr && v[0] == '1') ? 1 : 0;
            if (on) atexit(sdg_census_dump);
            __atomic_store_n(&g_sdg_census, on, __ATOMIC_RELEASE);
        }
        census = g_sdg_census;
    }
    if (census == 0) {
        sdg_run(order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    double t0 = monoNs();
    sdg_run(order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    double ns = monoNs() - t0;
    bool dump = false;
    {
        std::lock_guard<std::mutex> lock(g_sdg_mutex);
        int found = -1;
        for (int i = 0; i < g_sdg_count; ++i) {
            const CensusRec& r = g_sdg_shapes[i];
            if (r.ta == trans_a && r.tb == trans_b && r.m == m && r.n == n && r.k == k) {
                found = i;
                break;
            }
        }
        if (found >= 0) {
            g_sdg_shapes[found].calls += 1;
            g_sdg_shapes[found].ns += ns;
        } else if (g_sdg_count < 256) {
            g_sdg_shapes[g_sdg_count++] = CensusRec{trans_a, trans_b, m, n, k, 1, ns};
        }
        g_sdg_calls += 1;
        // Decided under the lock but acted on after it is released, since the dump locks the same
        // non-recursive mutex and would deadlock here. The table is thus printed after every 100th
        // counted call.
        dump = g_sdg_calls % 100 == 0;
    }
    if (dump) qwen_sd_sgemm_census_dump();
}

// Vector sine on the calling thread with the same bits on every instruction set. dst may equal
// src. The tally is required by the row functions but is discarded here, so these calls do not
// show up in the snake counters.
void qwen_sd_sinf_vec(float* dst, const float* src, int n) {
    if (n <= 0) return;
    int isa = qwen_isa_active();
    SinTally tally;
    if (isa >= QWEN_ISA_AVX512) {
        sinVecAvx512(dst, src, n, tally);
    } else if (isa >= QWEN_ISA_AVX2) {
        sinVecAvx2(dst, src, n, tally);
    } else {
        sinVecScalar(dst, src, n, tally);
    }
}

void qwen_snake_activation(float* x, int channels, int length, const float* alpha, const float* beta) {
    qwen_snake_activation_to(x, x, channels, length, alpha, beta);
}

// y may be x, or a separate array that does not overlap it. Null arrays and non-positive sizes
// return without touching y.
void qwen_snake_activation_to(float* y, const float* x, int channels, int length, const float* alpha,
                              const float* beta) {
    if (y == nullptr || x == nullptr || alpha == nullptr || beta == nullptr || channels <= 0 || length <= 0) return;
    SnakeCtx c;
    c.x = y;
    c.src = x;
    c.alpha = alpha;
    c.beta = beta;
    c.channels = channels;
    c.length = length;
    c.row = pickSnake();
    // The product is taken in 64 bits so that large shapes cannot overflow int. Below 65536
    // elements, or with a single thread, the channels run here in order; since a channel's result
    // depends only on its own row, both routes give the same values.
    if ((int64_t)channels * (int64_t)length >= 65536 && qwen_get_threads() > 1) {
        sd_pool_run(snake_worker, &c);
    } else {
        for (int ch = 0; ch < channels; ++ch) snake_row(&c, ch);
    }
}

// Strided form that stays on the calling thread, which suits a caller that already divides the
// work itself. ldy and ldx are distances between rows in floats, so a tile of a larger array can
// be processed without copying it out.
void qwen_snake_rows(float* y, size_t ldy, const float* x, size_t ldx, int channels, int length, const float* alpha,
                     const float* beta) {
    if (y == nullptr || x == nullptr || alpha == nullptr || beta == nullptr || channels <= 0 || length <= 0) return;
    const SnakeRowFn row = pickSnake();
    const bool counting = phaseOn();
    SinTally tally;
    // One scratch row serves every channel because all of them have the same length, so it is
    // requested once before the loop.
    const bool have_tmp = g_mms_snk.ensure((size_t)length * sizeof(float));
    for (int ch = 0; ch < channels; ++ch) {
        float* yr = y + (size_t)ch * ldy;
        const float* xr = x + (size_t)ch * ldx;
        if (!have_tmp) {  // rows left as they were, as the whole-array form does
            if (yr != xr) memmove(yr, xr, (size_t)length * sizeof(float));
            continue;
        }
        row(yr, xr, (float*)g_mms_snk.p, length, expf(alpha[ch]), expf(-beta[ch]), tally);
    }
    if (counting) {
        __atomic_add_fetch(&qwen_snake_expf_calls, 2 * (uint64_t)channels, __ATOMIC_RELAXED);
        __atomic_add_fetch(&qwen_snake_vec_poly, tally.vecPoly, __ATOMIC_RELAXED);
        __atomic_add_fetch(&qwen_snake_vec_libm, tally.vecLibm, __ATOMIC_RELAXED);
        __atomic_add_fetch(&qwen_snake_scalar_tail, tally.scalarTail, __ATOMIC_RELAXED);
    }
}

int qwen_conv1d_int8_v2_available(void) { return 1; }
int qwen_conv1d_int8_v2_multi_available(void) { return 1; }
// Codes per weight row and input column: the channel count rounded up to 64, one full AVX-512
// vector. 65 channels give 128, and zero or fewer give 0. The padding codes are zero on both sides
// and do not affect the dots.
int qwen_conv1d_int8_v2_cp(int channels) { return channels <= 0 ? 0 : (int)roundUp((size_t)channels, 64); }

// Aims at two chunks per team member to even out their finishing times, limited to 32..256 columns
// and rounded to the four-column tiles. A length of 1000 with 4 members gives 125, rounded to 128,
// and so 8 chunks.
int qwen_conv1d_int8_v2_chunk_width(int length) {
    int n = qwen_sd_team_size();
    int w = (length + 2 * n - 1) / (2 * n);
    if (w < 32) w = 32;
    if (w > 256) w = 256;
    return (int)roundUp((size_t)w, 4);
}

// A forced width from the environment wins. Otherwise a signal of up to 128 columns is one chunk
// and a longer one is divided by the team size: 300 columns over 4 members give 75, rounded to 76.
// The cap at 128 comes last because the worker's scratch holds no more.
int qwen_conv1d_int8_chunk_width(int length) {
    int nc = convNcEnv();
    if (nc > 0) return nc;
    int n = qwen_sd_team_size();
    int w = 128;
    if (length > 128 && n >= 2) {
        w = (length + n - 1) / n;
        if (w < 24) w = 24;
        w = (int)roundUp((size_t)w, 4);
        if (w > 128) w = 128;
    }
    return w;
}

// Quantises float weights laid out as [output][input][tap] into one row per output and tap, the
// order in which sd_dconv_worker reads them. codes needs out_ch * kernel * cp bytes, and scales
// and sums need out_ch * kernel entries each, with cp at least in_ch.
void qwen_conv1d_int8_v2_pack(int8_t* codes, float* scales, int32_t* sums, const float* w, int in_ch, int out_ch,
                              int kernel, int cp) {
    if (out_ch <= 0 || kernel <= 0) return;
    for (int o = 0; o < out_ch; ++o) {
        for (int k = 0; k < kernel; ++k) {
            const size_t idx = (size_t)o * kernel + k;
            int8_t* row = codes + idx * (size_t)cp;
            if (in_ch <= 0) {
                memset(row, 0, (size_t)cp);
                scales[idx] = 1.0f;
                sums[idx] = 0;
                continue;
            }
            float amax = 0.0f;
            for (int c = 0; c < in_ch; ++c) {
                float a = fabsf(w[((size_t)o * in_ch + c) * kernel + k]);
                if (a > amax) amax = a;
            }
            float scale = amax > 0.0f ? amax * 0.007874016f : 1.0f;
            float inv = 1.0f / scale;
            int32_t sum = 0;
            for (int c = 0; c < in_ch; ++c) {
                float v = inv * w[((size_t)o * in_ch + c) * kernel + k];
                // Adding half with the value's sign and truncating rounds halves away from zero,
                // whereas the input columns go through rintf. For a row {0.25, -1.0} the scale is
                // 1/127, so 0.25 becomes 31.75 and code 32, and -1.0 becomes code -127.
                int q = clampCode((int)(v + (v >= 0.0f ? 0.5f : -0.5f)));
                row[c] = (int8_t)q;
                sum += q;
            }
            if (cp > in_ch) memset(row + in_ch, 0, (size_t)(cp - in_ch));
            scales[idx] = scale;
            sums[idx] = sum;
        }
    }
}

// The sums are accepted but not needed, because the sign trick works on signed codes without an
// offset to correct for. Samples before time 0 come from ctx, and any that it does not cover count
// as zero.
void qwen_conv1d_int8_v2_ctx(float* out, const float* in, const float* ctx, int ctx_len, const float* residual,
                             const int8_t* w_codes, const float* w_scales, const int32_t* w_sums, const float* bias,
                             int in_ch, int out_ch, int length, int kernel, int dilation, int cp) {
    (void)w_sums;
    if (out == nullptr || length <= 0 || out_ch <= 0 || kernel <= 0 || dilation <= 0 || cp < in_ch) return;
    v2Run(out, in, ctx, ctx_len, residual, (size_t)length, (size_t)length, w_codes, w_scales, bias, in_ch, out_ch,
          length, kernel, dilation, cp);
}

// Runs two or three independent signals through the same weights, one after the other, each spread
// over the team. Returns 0 when done and -1 when the arguments are refused.
int qwen_conv1d_int8_v2_multi_ctx_strided(const qwen_v2_stream* streams, int count, const int8_t* w_codes,
                                          const float* w_scales, const int32_t* w_sums, const float* bias, int in_ch,
                                          int out_ch, int length, int kernel, int dilation, int cp) {
    (void)w_sums;
    if (streams == nullptr || count < 2 || count > 3 || length <= 0 || out_ch <= 0 || in_ch <= 0 || kernel <= 0 ||
        dilation <= 0 || cp < in_ch || cp % 64 != 0)
        return -1;
    // All streams are checked before the first one runs, so a result of -1 means that no output
    // was written for any of them.
    for (int i = 0; i < count; ++i)
        if (streams[i].out == nullptr || streams[i].in == nullptr || streams[i].in_stride < length ||
            streams[i].out_stride < length)
            return -1;
    for (int i = 0; i < count; ++i) {
        const qwen_v2_stream& st = streams[i];
        v2Run(st.out, st.in, st.ctx, st.ctx_len, st.residual, (size_t)st.in_stride, (size_t)st.out_stride, w_codes,
              w_scales, bias, in_ch, out_ch, length, kernel, dilation, cp);
    }
    return 0;
}

// Wraps densely stored signals as streams whose strides equal length. A null ctxs or residuals
// array means none for every signal, and one ctx_len applies to all. The count is checked here as
// well because it bounds the writes into the local array of three.
int qwen_conv1d_int8_v2_multi_ctx(float* const* outs, const float* const* ins, const float* const* ctxs, int ctx_len,
                                  const float* const* residuals, int count, const int8_t* w_codes,
                                  const float* w_scales, const int32_t* w_sums, const float* bias, int in_ch,
                                  int out_ch, int length, int kernel, int dilation, int cp) {
    if (outs == nullptr || ins == nullptr || count < 2 || count > 3) return -1;
    qwen_v2_stream streams[3];
    for (int i = 0; i < count; ++i)
        streams[i] = qwen_v2_stream{outs[i], ins[i], ctxs != nullptr ? ctxs[i] : nullptr, ctx_len,
                                    residuals != nullptr ? residuals[i] : nullptr, length, length};
    return qwen_conv1d_int8_v2_multi_ctx_strided(streams, count, w_codes, w_scales, w_sums, bias, in_ch, out_ch, length,
                                                 kernel, dilation, cp);
}

void qwen_conv1d_int8_v2(float* out, const float* in, const int8_t* w_codes, const float* w_scales,
                         const int32_t* w_sums, const float* bias, int in_ch, int out_ch, int length, int kernel,
                         int dilation, int cp) {
    qwen_conv1d_int8_v2_ctx(out, in, nullptr, 0, nullptr, w_codes, w_scales, w_sums, bias, in_ch, out_ch, length,
                            kernel, dilation, cp);
}

// Whole signal, zero before time 0, no residual. The return value of blockRun is dropped, so
// unusable arguments show up here only as an output left unwritten.
void qwen_conv1d_int8(float* out, const float* in, const int8_t* w_codes, const float* w_scales,
                      const int32_t* w_sums, const float* bias, int in_ch, int out_ch, int length, int kernel,
                      int dilation, int kp, int blk) {
    (void)w_sums;
    blockRun(out, in, nullptr, 0, nullptr, w_codes, w_scales, bias, in_ch, out_ch, length, kernel, dilation, kp, blk,
             0, length);
}

// The design-D entries share the block convolution's worker; their own weight array is for a
// matrix engine this platform lacks and is not read.
void qwen_conv1d_int8_design_d(float* out, const float* in, const int8_t* w_codes, const float* w_scales,
                               const int32_t* w_sums, const float* bias, const void* d_weights, int in_ch, int out_ch,
                               int length, int kernel, int dilation, int kp, int blk) {
    (void)w_sums;
    (void)d_weights;
    blockRun(out, in, nullptr, 0, nullptr, w_codes, w_scales, bias, in_ch, out_ch, length, kernel, dilation, kp, blk,
             0, length);
}

// As the plain form, with residual added after the bias. residual has out_ch rows of length
// samples and must not be the out array, since the outputs are stored before it is added.
void qwen_conv1d_int8_design_d_residual(float* out, const float* in, const float* residual, const int8_t* w_codes,
                                        const float* w_scales, const int32_t* w_sums, const float* bias,
                                        const void* d_weights, int in_ch, int out_ch, int length, int kernel,
                                        int dilation, int kp, int blk) {
    (void)w_sums;
    (void)d_weights;
    blockRun(out, in, nullptr, 0, residual, w_codes, w_scales, bias, in_ch, out_ch, length, kernel, dilation, kp, blk,
             0, length);
}

// Computes only columns start to start + count - 1, but in and out are still full arrays with rows
// of length samples: results land at their absolute column and the rest of out is untouched.
// Earlier input samples are read from in itself, so a range matches the same columns of a full
// run.
int qwen_conv1d_int8_design_d_range(float* out, const float* in, const int8_t* w_codes, const float* w_scales,
                                    const int32_t* w_sums, const float* bias, const void* d_weights, int in_ch,
                                    int out_ch, int length, int kernel, int dilation, int kp, int blk, int start,
                                    int count) {
    (void)w_sums;
    (void)d_weights;
    if (out == nullptr || in == nullptr || w_codes == nullptr || w_scales == nullptr || start < 0 || count <= 0 ||
        start > length - count)
        return 0;
    return blockRun(out, in, nullptr, 0, nullptr, w_codes, w_scales, bias, in_ch, out_ch, length, kernel, dilation, kp,
                    blk, start, start + count)
               ? 1
               : 0;
}

// For input that arrives in pieces: history supplies the samples just before current, so current
// does not have to be copied behind them. history must hold exactly (kernel - 1) * dilation
// samples per channel, as this number is also its row stride. It must be non-null even for kernel
// 1, when none of it is read.
int qwen_conv1d_int8_design_d_range_split(float* out, const float* history, const float* current,
                                          const int8_t* w_codes, const float* w_scales, const int32_t* w_sums,
                                          const float* bias, const void* d_weights, int in_ch, int out_ch, int length,
                                          int kernel, int dilation, int kp, int blk) {
    (void)w_sums;
    (void)d_weights;
    if (out == nullptr || history == nullptr || current == nullptr || w_codes == nullptr || w_scales == nullptr ||
        kernel <= 0 || dilation <= 0)
        return 0;
    return blockRun(out, current, history, (kernel - 1) * dilation, nullptr, w_codes, w_scales, bias, in_ch, out_ch,
                    length, kernel, dilation, kp, blk, 0, length)
               ? 1
               : 0;
}

// Reorders weights from [tap][input][output] to [tap][output][input], giving a matrix of taps *
// out_ch rows by in_ch columns. Multiplied by an in_ch x T input it yields the rows tap * out_ch +
// channel that qwen_convt_stack_epilogue expects. dst and src must not overlap.
void qwen_convt_pack_stack(float* dst, const float* src, int in_ch, int out_ch, int taps) {
    if (dst == nullptr || src == nullptr || in_ch <= 0 || out_ch <= 0 || taps <= 0) return;
    for (int t = 0; t < taps; ++t)
        for (int i = 0; i < in_ch; ++i)
            for (int j = 0; j < out_ch; ++j)
                dst[((size_t)t * out_ch + j) * in_ch + i] = src[((size_t)t * in_ch + i) * out_ch + j];
}

// stacked must have 2 * stride * channels rows of length values. carry, if given, holds channels *
// stride values that are read and then replaced, so it must start at zero for a new signal and be
// passed on unchanged between consecutive pieces.
void qwen_convt_stack_epilogue(float* out, const float* stacked, float* carry, const float* bias, int channels,
                               int length, int stride) {
    if (out == nullptr || stacked == nullptr || channels <= 0 || length <= 0 || stride <= 0) return;
    EpiCtx c;
    c.out = out;
    c.P = stacked;
    c.carry = carry;
    c.bias = bias;
    c.C = channels;
    c.T = length;
    c.s = stride;
    sd_pool_run(sd_convt_epi_worker, &c);
}

// The entries from here on exist so that callers link on this platform: queries and registrations
// return 0, the prep that yields a pointer returns null, and the run functions write nothing.
// Their outputs must not be read as results.
int qwen_kleidi_bf16_enabled(void) { return 0; }
int qwen_kleidi_bf16_region_usable(int, int, int) { return 0; }
int qwen_kleidi_bf16_region_prep(const float*, int, int) { return 0; }
int qwen_kleidi_bf16_region_run(float*, const float*, const float*, int, int, int) { return 0; }
int qwen_kleidi_i8_region_usable(int, int, int) { return 0; }
void* qwen_kleidi_i8_region_prep(const float*, int, int, int) { return nullptr; }
void qwen_kleidi_i8_region_run(const int8_t*, float*, int, const void*, int, int, int, int, int) {}
int qwen_kleidi_register_i8_fam(const float*, const int8_t*, const float*, int, int) { return 0; }
int qwen_kleidi_register_bf16_fam(const float*, int, int) { return 0; }
void qwen_kleidi_unregister_bf16(const float*) {}
void qwen_conv1d_bf16_amx(float*, const float*, const float*) {}
int qwen_sd_amx_int8_panel(void) { return 0; }
int qwen_sd_amx_bf16_panel(void) { return 0; }

}  // extern "C"
