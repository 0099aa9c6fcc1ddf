// Quantised weight formats and quantisers: int8 rows, Q4_0 (elements 2i and 2i+1 share a byte),
// Q6_0, Q2_0, and the activation quantisers of the integer matrix-vector kernels.
#include "tts-service/kernels/qwen_kernels.h"

#include <immintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Both switches start at -1, meaning the environment has not been read yet.
// qwen_quant_set_switches stores a decided 0 or 1, after which the variables are no longer
// consulted.
int g_q4_naive = -1;
int g_no_simd_quant = -1;

bool q4Naive() {
    if (g_q4_naive < 0) {
        // Any non-empty value turns this on, "0" included, whereas noSimdQuant wants a first
        // character of '1'.
        const char* v = getenv("QWEN_Q4_NAIVE");
        g_q4_naive = (v != nullptr && v[0] != 0) ? 1 : 0;
    }
    return g_q4_naive == 1;
}

bool noSimdQuant() {
    if (g_no_simd_quant < 0) {
        const char* v = getenv("QWEN_NO_SIMD_QUANT");
        g_no_simd_quant = (v != nullptr && v[0] == '1') ? 1 : 0;
    }
    return g_no_simd_quant == 1;
}

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Round to nearest, ties to even (the default rounding mode), as an int.
inline int rintInt(float v) { return (int)lrintf(v); }
// Round to nearest, ties away from zero.
inline int roundInt(float v) { return (int)lroundf(v); }

inline float amaxOf(const float* x, int n) {
    float m = 0.0f;
    for (int i = 0; i < n; ++i) {
        float a = fabsf(x[i]);
        if (a > m) m = a;
    }
    return m;
}

void widenRow(float* dst, const uint16_t* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = qwen_bf16_to_f32(src[i]);
}

}  // namespace

extern "C" {

void qwen_quant_set_switches(int q4_naive, int no_simd_quant) {
    g_q4_naive = q4_naive ? 1 : 0;
    g_no_simd_quant = no_simd_quant ? 1 : 0;
}

// The sign bit is ORed in last, which keeps the sign of a zero. For 0x3c00 the exponent field is
// 15 and the mantissa 0, so ldexpf(1024, -10) gives 1.0.
float qwen_f16_to_f32(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t man = h & 0x3ffu;
    float v;
    if (exp == 0) {
        v = ldexpf((float)man, -24);
    } else if (exp == 31) {
        v = man ? NAN : INFINITY;
    } else {
        v = ldexpf((float)(man | 0x400u), (int)exp - 25);
    }
    union { float f; uint32_t u; } r;
    r.f = v;
    r.u |= sign;
    return r.f;
}

// Taking a double lets the fitted Q4_0 scale be rounded once instead of passing through float. For
// 1.0, frexp gives e = 1, so E = 0, q = 1024 and the result is 15 << 10 = 0x3c00.
uint16_t qwen_f64_to_f16(double x) {
    uint16_t sign = signbit(x) ? 0x8000 : 0;
    double a = fabs(x);
    if (isnan(x)) return 0x7e00;
    // 65520 lies midway between the largest finite half, 65504, and 65536; the tie goes to even,
    // hence infinity.
    if (a >= 65520.0) return sign | 0x7c00;
    if (a < 6.103515625e-05) {  // below the smallest normal: subnormal steps of 2^-24
        double q = nearbyint(a * 16777216.0);
        return sign | (uint16_t)q;  // q == 1024 is the smallest normal, encoded the same way
    }
    int e;
    frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    int E = e - 1;
    double q = nearbyint(ldexp(a, 10 - E));  // in [1024, 2048]
    // Rounding can carry the significand up to 2048, which must become 1024 with the next exponent
    // or it would spill out of the mantissa field.
    if (q >= 2048.0) {
        q = 1024.0;
        ++E;
    }
    if (E + 15 >= 31) return sign | 0x7c00;
    return sign | (uint16_t)(((E + 15) << 10) | ((int)q - 1024));
}

uint16_t qwen_f32_to_f16(float f) { return qwen_f64_to_f16((double)f); }

// The codes of a row share the scale amax / 127. Columns past the last multiple of 8 round ties
// away from zero, the others ties to even: a scaled 2.5 becomes 2 in the body and 3 in the tail.
void qwen_quantize_bf16_to_int8(const uint16_t* src, int rows, int cols, int8_t* codes, float* scales) {
    if (rows < 1 || cols < 0) return;
    int body = cols - cols % 8;
    for (int r = 0; r < rows; ++r) {
        const uint16_t* s = src + (size_t)r * cols;
        int8_t* c = codes + (size_t)r * cols;
        float amax = 0.0f;
        for (int j = 0; j < cols; ++j) {
            float a = fabsf(qwen_bf16_to_f32(s[j]));
            if (a > amax) amax = a;
        }
        float scale = amax * 0.007874016f;
        scales[r] = scale;
        // An all-zero row gets scale 0 and zero codes; testing scale also covers an amax so small
        // that the product underflowed.
        float inv = scale > 0.0f ? 127.0f / amax : 0.0f;
        for (int j = 0; j < body; ++j) c[j] = (int8_t)clampi(rintInt(qwen_bf16_to_f32(s[j]) * inv), -128, 127);
        for (int j = body; j < cols; ++j) c[j] = (int8_t)clampi(roundInt(qwen_bf16_to_f32(s[j]) * inv), -128, 127);
    }
}

void qwen_quantize_bf16_to_q4_0(const uint16_t* src, int rows, int cols, q4_0_block* dst) {
    if (rows < 1 || cols < 32) return;
    // Columns past the last whole block of 32 are not encoded, although the source stride stays
    // cols.
    int nb = cols / 32;
    bool naive = q4Naive();
    for (int r = 0; r < rows; ++r) {
        for (int b = 0; b < nb; ++b) {
            float x[32];
            widenRow(x, src + (size_t)r * cols + (size_t)b * 32, 32);
            q4_0_block* out = dst + (size_t)r * nb + b;
            int q[32];
            if (!naive) {
                float m = 0.0f, am = 0.0f;
                for (int j = 0; j < 32; ++j) {
                    if (fabsf(x[j]) > am) {
                        am = fabsf(x[j]);
                        m = x[j];
                    }
                }
                // The element of largest magnitude, sign included, maps to -8, the end of the
                // range with one more step. With m = 4, inv is -2: 4 becomes -8, 2 becomes -4, and
                // -4 becomes 8, clamped to 7.
                float inv = m != 0.0f ? -8.0f / m : 0.0f;
                for (int j = 0; j < 32; ++j) q[j] = clampi(roundInt(x[j] * inv), -8, 7);
                // The scale is refitted to the rounded codes by least squares with weight x
                // squared. For a block whose one non-zero value is 4, q is -8, num is -512, den is
                // 1024 and d is -0.5, which restores 4.
                double den = 0.0, num = 0.0;
                for (int j = 0; j < 32; ++j) {
                    double w = (double)x[j] * (double)x[j];
                    den += w * (double)q[j] * (double)q[j];
                    num += w * (double)x[j] * (double)q[j];
                }
                out->d = den > 0.0 ? qwen_f64_to_f16(num / den) : 0;
            } else {
                float amax = amaxOf(x, 32);
                // Codes are computed from the scale after its rounding to half precision, so they
                // match the value a reader will multiply by.
                uint16_t dh = qwen_f32_to_f16(amax * 0.14285715f);
                float d = qwen_f16_to_f32(dh);
                float inv = d > 0.0f ? 1.0f / d : 0.0f;
                for (int j = 0; j < 32; ++j) q[j] = clampi(roundInt(x[j] * inv), -8, 7);
                out->d = dh;
            }
            // Adding 8 moves the codes to 0..15. The pair 3 and -8 becomes 11 and 0, stored as
            // 0x0b.
            for (int i = 0; i < 16; ++i) out->qs[i] = (uint8_t)((q[2 * i] + 8) | ((q[2 * i + 1] + 8) << 4));
        }
    }
}

void qwen_quantize_bf16_to_q6_0(const uint16_t* src, int rows, int cols, q6_0_block* dst) {
    if (rows < 1 || cols < 32) return;
    int nb = cols / 32;
    for (int r = 0; r < rows; ++r) {
        for (int b = 0; b < nb; ++b) {
            float x[32];
            widenRow(x, src + (size_t)r * cols + (size_t)b * 32, 32);
            q6_0_block* out = dst + (size_t)r * nb + b;
            float amax = amaxOf(x, 32);
            uint16_t dh = qwen_f32_to_f16(amax * 0.032258064f);
            out->d = dh;
            // The loop below ORs bits into both arrays, so they must start at zero.
            memset(out->ql, 0, sizeof(out->ql));
            memset(out->qh, 0, sizeof(out->qh));
            float d = qwen_f16_to_f32(dh);
            float inv = d > 0.0f ? 1.0f / d : 0.0f;
            for (int j = 0; j < 32; ++j) {
                int v = 0;
                if (d > 0.0f) {
                    float t = x[j] * inv;
                    float k = roundf(fabsf(t));  // ties away from zero
                    // Rounding the scale down to half precision can push the peak past 31; the cap
                    // keeps the stored code within 1..63.
                    if (k > 31.0f) k = 31.0f;
                    v = t < 0.0f ? -(int)k : (int)k;
                }
                int c = v + 32;
                out->ql[j / 2] |= (uint8_t)((c & 15) << ((j & 1) * 4));
                // The top two bits are spread so that four elements 4 apart share a byte. For j =
                // 22 the byte is 2 + 4 = 6 and the shift is 2.
                out->qh[(j % 4) + 4 * (j / 16)] |= (uint8_t)((c >> 4) << (2 * ((j / 4) % 4)));
            }
        }
    }
}

void qwen_quantize_bf16_to_q2_0(const uint16_t* src, int rows, int cols, q2_0_block* dst) {
    if (rows < 1 || cols < 32) return;
    int nb = cols / 32;
    for (int r = 0; r < rows; ++r) {
        for (int b = 0; b < nb; ++b) {
            float x[32];
            widenRow(x, src + (size_t)r * cols + (size_t)b * 32, 32);
            q2_0_block* out = dst + (size_t)r * nb + b;
            float amax = amaxOf(x, 32);
            float d = amax * 0.6666667f;
            out->d = d;
            memset(out->qs, 0, sizeof(out->qs));
            float inv = d > 0.0f ? 1.5f / amax : 0.0f;
            for (int j = 0; j < 32; ++j) {
                // Code c stands for (c - 1.5) * d. With amax = 3, d is 2 and inv 0.5: -3 gives 0,
                // 1 gives 2 and 3 gives 3. A zero lands on 1.5 and rounds to even, so it becomes
                // 2.
                int c = clampi(rintInt(fmaf(x[j], inv, 1.5f)), 0, 3);
                out->qs[j / 4] |= (uint8_t)(c << (2 * (j % 4)));
            }
        }
    }
}

void qwen_dequant_row_q6_0(float* dst, const q6_0_block* blocks, int n) {
    int nb = n / 32;
    for (int b = 0; b < nb; ++b) {
        const q6_0_block* blk = blocks + b;
        float d = qwen_f16_to_f32(blk->d);
        for (int j = 0; j < 32; ++j) {
            int lo = (blk->ql[j / 2] >> ((j & 1) * 4)) & 15;
            int hi = (blk->qh[(j % 4) + 4 * (j / 16)] >> (2 * ((j / 4) % 4))) & 3;
            dst[b * 32 + j] = (float)(((hi << 4) | lo) - 32) * d;
        }
    }
}

float qwen_quant_act_int8(int8_t* codes, const float* x, int n) {
    if (n < 1) return 0.0f;
    float amax = amaxOf(x, n);
    if (amax == 0.0f) {
        memset(codes, 0, (size_t)n);
        return 0.0f;
    }
    float inv = 127.0f / amax;
    for (int i = 0; i < n; ++i) codes[i] = (int8_t)clampi(rintInt(x[i] * inv), -128, 127);
    return amax * 0.007874016f;
}

float q6_quant_act(int8_t* codes, int32_t* block_sums, const float* x, int n) {
    if (n < 1) return 0.0f;
    float s = qwen_quant_act_int8(codes, x, n);
    // The sums cover whole blocks of 32 codes; a shorter tail is quantised but has no sum.
    for (int b = 0; b < n / 32; ++b) {
        int32_t sum = 0;
        for (int j = 0; j < 32; ++j) sum += codes[b * 32 + j];
        block_sums[b] = s == 0.0f ? 0 : sum;
    }
    return s;
}

// The caller must have checked for AVX2 and FMA. Reads 16 floats, writes 16 codes.
__attribute__((target("avx2,fma"))) static void quantBlock16(int8_t* dst, const float* src, float inv) {
    __m256 vi = _mm256_set1_ps(inv);
    __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src), vi));      // ties to even
    __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src + 8), vi));
    __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
    a = _mm256_min_epi32(_mm256_max_epi32(a, lo), hi);
    b = _mm256_min_epi32(_mm256_max_epi32(b, lo), hi);
    // The pack works within 128-bit lanes and leaves a0-3, b0-3, a4-7, b4-7; 0xd8 swaps the middle
    // quarters back into source order.
    __m256i p16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    __m128i p8 = _mm_packs_epi16(_mm256_castsi256_si128(p16), _mm256_extracti128_si256(p16, 1));
    _mm_storeu_si128((__m128i*)dst, p8);
}

void qwen_int8_quant_rows(int8_t* dst, float* scales, const float* src, int rows, int cols, int step, int block) {
    if (rows < 1 || block < 1 || step / block < 1) return;
    int nb = step / block;
    bool simd = !noSimdQuant() && qwen_isa_active() >= QWEN_ISA_AVX2;
    for (int r = 0; r < rows; ++r) {
        const float* s = src + (size_t)r * cols;
        int8_t* d = dst + (size_t)r * step;
        for (int b = 0; b < nb; ++b) {
            // Blocks are cut from step, not cols. With cols 40, step 64 and block 32, the second
            // block has k = 8 real values and 24 zeros; with cols 20 its k is -12, so it is all
            // padding with scale 1.
            int start = b * block;
            int end = (b + 1) * block < cols ? (b + 1) * block : cols;
            int k = end - start;
            int8_t* out = d + (size_t)b * block;
            float* scale = scales + (size_t)r * nb + b;
            if (k <= 0) {
                *scale = 1.0f;
                memset(out, 0, (size_t)block);
                continue;
            }
            float amax = amaxOf(s + start, k);
            *scale = amax > 0.0f ? amax * 0.007874016f : 1.0f;
            float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
            int j = 0;
            if (simd) {
                for (; j + 16 <= k; j += 16) quantBlock16(out + j, s + start + j, inv);
            }
            // Same rounding and the same -127..127 limits as quantBlock16, so where the vector
            // part stops does not change the codes.
            for (; j < k; ++j) out[j] = (int8_t)clampi(rintInt(s[start + j] * inv), -127, 127);
            if (block > k) memset(out + k, 0, (size_t)(block - k));
        }
    }
}

}  // extern "C"
