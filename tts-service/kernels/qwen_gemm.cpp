// Single-precision matrix products of a block of positions with packed weight rows: the
// prompt-sized products of the Talker prefill. Weight rows are packed in strips of
// QWEN_GEMM_STRIP rows, column-major inside a strip, so one vector load takes a column's values of
// 16 (AVX-512) or 8 (AVX2) rows and every position's value is broadcast against it. Register tiles
// of positions × strip rows keep their sums in registers over a block of columns; the sums go
// through memory only between column blocks, in f32, so every output is the same chain of fused
// multiply-adds in column order on every instruction set, the scalar version included. A product
// may fetch the lines of the next weights into the second-level cache while it runs, so that
// packing them does not wait on memory.
#include "tts-service/kernels/qwen_kernels.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

namespace {

constexpr int kStrip = QWEN_GEMM_STRIP;
// Columns per block: a strip's block of weights (16 KB) stays in the first-level cache while every
// block of positions runs over it.
constexpr int kColumnBlock = 128;
// AVX2 runs one half strip (16 rows) at a time, so twice the columns fit the same 16 KB and the
// sums go through memory half as often.
constexpr int kColumnBlock256 = 256;

#define GEMM_AVX2 __attribute__((target("avx2,fma")))
#define GEMM_AVX512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl")))

// out[i][j] for j < width of one strip, columns c0..c1, sums continued from `out` when c0 > 0.
void stripScalar(float* y, int ldy, const float* x, int ldx, const float* strip, int m, int width, int c0, int c1) {
    for (int i = 0; i < m; ++i) {
        const float* xi = x + (size_t)i * ldx;
        float* yi = y + (size_t)i * ldy;
        for (int j = 0; j < width; ++j) {
            float acc = c0 == 0 ? 0.0f : yi[j];
            for (int c = c0; c < c1; ++c) acc = fmaf(xi[c], strip[(size_t)c * kStrip + j], acc);
            yi[j] = acc;
        }
    }
}

// AVX-512: a tile of R positions × 32 strip rows (two vectors), 2R sums in registers.
template <int R>
GEMM_AVX512 inline void tile512(float* y, int ldy, const float* x, int ldx, const float* strip, int width, int c0,
                                int c1) {
    __m512 acc[R][2];
    const __mmask16 m0 = width >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << width) - 1u);
    const __mmask16 m1 = width >= 32 ? (__mmask16)0xFFFF : width <= 16 ? (__mmask16)0 : (__mmask16)((1u << (width - 16)) - 1u);
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
        if (c0 == 0) {
            acc[i][0] = _mm512_setzero_ps();
            acc[i][1] = _mm512_setzero_ps();
        } else {
            acc[i][0] = _mm512_maskz_loadu_ps(m0, y + (size_t)i * ldy);
            acc[i][1] = _mm512_maskz_loadu_ps(m1, y + (size_t)i * ldy + 16);
        }
    }
    const float* w = strip + (size_t)c0 * kStrip;
    for (int c = c0; c < c1; ++c, w += kStrip) {
        const __m512 w0 = _mm512_loadu_ps(w);
        const __m512 w1 = _mm512_loadu_ps(w + 16);
#pragma GCC unroll 16
        for (int i = 0; i < R; ++i) {
            const __m512 xi = _mm512_set1_ps(x[(size_t)i * ldx + c]);
            acc[i][0] = _mm512_fmadd_ps(xi, w0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(xi, w1, acc[i][1]);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
        _mm512_mask_storeu_ps(y + (size_t)i * ldy, m0, acc[i][0]);
        _mm512_mask_storeu_ps(y + (size_t)i * ldy + 16, m1, acc[i][1]);
    }
}

constexpr int kRows512 = 12;

template <int R>
GEMM_AVX512 void tiles512(float* y, int ldy, const float* x, int ldx, const float* strip, int m, int width, int c0,
                          int c1) {
    int i = 0;
    for (; i + R <= m; i += R)
        tile512<R>(y + (size_t)i * ldy, ldy, x + (size_t)i * ldx, ldx, strip, width, c0, c1);
    if (i == m) return;
    y += (size_t)i * ldy;
    x += (size_t)i * ldx;
    switch (m - i) {
        case 1: tile512<1>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 2: tile512<2>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 3: tile512<3>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 4: tile512<4>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 5: tile512<5>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 6: tile512<6>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 7: tile512<7>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 8: tile512<8>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 9: tile512<9>(y, ldy, x, ldx, strip, width, c0, c1); break;
        case 10: tile512<10>(y, ldy, x, ldx, strip, width, c0, c1); break;
        default: tile512<11>(y, ldy, x, ldx, strip, width, c0, c1); break;
    }
}

// AVX2: a tile of R positions × 16 strip rows (two vectors) from the half of the strip at `half`.
template <int R>
GEMM_AVX2 inline void tile256(float* y, int ldy, const float* x, int ldx, const float* strip, int half, int width,
                              int c0, int c1) {
    // Lanes of this half that are real rows.
    int live = width - 16 * half;
    if (live > 16) live = 16;
    alignas(32) static const int32_t ramp[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const __m256i n0 = _mm256_set1_epi32(live), n1 = _mm256_set1_epi32(live - 8);
    const __m256i lanes = _mm256_load_si256((const __m256i*)ramp);
    const __m256i k0 = _mm256_cmpgt_epi32(n0, lanes), k1 = _mm256_cmpgt_epi32(n1, lanes);
    float* yh = y + 16 * half;
    // Masked moves are slow on some cores; whole halves use plain ones.
    const bool whole = live == 16;
    __m256 acc[R][2];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        if (c0 == 0) {
            acc[i][0] = _mm256_setzero_ps();
            acc[i][1] = _mm256_setzero_ps();
        } else if (whole) {
            acc[i][0] = _mm256_loadu_ps(yh + (size_t)i * ldy);
            acc[i][1] = _mm256_loadu_ps(yh + (size_t)i * ldy + 8);
        } else {
            acc[i][0] = _mm256_maskload_ps(yh + (size_t)i * ldy, k0);
            acc[i][1] = _mm256_maskload_ps(yh + (size_t)i * ldy + 8, k1);
        }
    }
    const float* w = strip + (size_t)c0 * kStrip + 16 * half;
    for (int c = c0; c < c1; ++c, w += kStrip) {
        const __m256 w0 = _mm256_loadu_ps(w);
        const __m256 w1 = _mm256_loadu_ps(w + 8);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            const __m256 xi = _mm256_broadcast_ss(x + (size_t)i * ldx + c);
            acc[i][0] = _mm256_fmadd_ps(xi, w0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(xi, w1, acc[i][1]);
        }
    }
    if (whole) {
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            _mm256_storeu_ps(yh + (size_t)i * ldy, acc[i][0]);
            _mm256_storeu_ps(yh + (size_t)i * ldy + 8, acc[i][1]);
        }
        return;
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        _mm256_maskstore_ps(yh + (size_t)i * ldy, k0, acc[i][0]);
        _mm256_maskstore_ps(yh + (size_t)i * ldy + 8, k1, acc[i][1]);
    }
}

constexpr int kRows256 = 6;

GEMM_AVX2 void tiles256(float* y, int ldy, const float* x, int ldx, const float* strip, int m, int width, int c0,
                        int c1) {
    for (int half = 0; half < 2 && 16 * half < width; ++half) {
        int i = 0;
        for (; i + kRows256 <= m; i += kRows256)
            tile256<kRows256>(y + (size_t)i * ldy, ldy, x + (size_t)i * ldx, ldx, strip, half, width, c0, c1);
        if (i == m) continue;
        float* yt = y + (size_t)i * ldy;
        const float* xt = x + (size_t)i * ldx;
        switch (m - i) {
            case 1: tile256<1>(yt, ldy, xt, ldx, strip, half, width, c0, c1); break;
            case 2: tile256<2>(yt, ldy, xt, ldx, strip, half, width, c0, c1); break;
            case 3: tile256<3>(yt, ldy, xt, ldx, strip, half, width, c0, c1); break;
            case 4: tile256<4>(yt, ldy, xt, ldx, strip, half, width, c0, c1); break;
            default: tile256<5>(yt, ldy, xt, ldx, strip, half, width, c0, c1); break;
        }
    }
}

// Packing: f32 or bf16 rows into strips. The vector form transposes blocks of 16 rows × 16
// columns in registers; both forms only copy (bf16 widens exactly), so the packed values are the
// same.
void packScalar(float* packed, const float* w, const uint16_t* wb, int ldw, int rows, int cols) {
    const int strips = (rows + kStrip - 1) / kStrip;
    for (int s = 0; s < strips; ++s) {
        float* dst = packed + (size_t)s * kStrip * cols;
        const int r0 = s * kStrip;
        const int width = rows - r0 < kStrip ? rows - r0 : kStrip;
        if (width < kStrip) memset(dst, 0, sizeof(float) * (size_t)kStrip * cols);
        for (int j = 0; j < width; ++j) {
            const size_t row = (size_t)(r0 + j) * ldw;
            for (int c = 0; c < cols; ++c)
                dst[(size_t)c * kStrip + j] = w != nullptr ? w[row + c] : qwen_bf16_to_f32(wb[row + c]);
        }
    }
}

// Transposes 16 row vectors in place as far as columns q, 4 + q, 8 + q, 12 + q in 128-bit lanes,
// then stores column c (c < count) at out + c * kStrip.
GEMM_AVX512 inline void transposeStore16(__m512* r, float* out, int count) {
    for (int i = 0; i < 8; ++i) {
        const __m512 a = r[2 * i], b = r[2 * i + 1];
        r[2 * i] = _mm512_unpacklo_ps(a, b);
        r[2 * i + 1] = _mm512_unpackhi_ps(a, b);
    }
    for (int i = 0; i < 4; ++i) {
        const __m512 a = r[4 * i], b = r[4 * i + 1], c = r[4 * i + 2], d = r[4 * i + 3];
        r[4 * i] = _mm512_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));
        r[4 * i + 1] = _mm512_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));
        r[4 * i + 2] = _mm512_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
        r[4 * i + 3] = _mm512_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
    }
    // r[4i + q] now holds, in each 128-bit lane L, column 4L + q of rows 4i..4i+3.
    for (int q = 0; q < 4; ++q) {
        const __m512 a = r[q], b = r[4 + q], c = r[8 + q], d = r[12 + q];
        const __m512 ab0 = _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 ab1 = _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m512 cd0 = _mm512_shuffle_f32x4(c, d, _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 cd1 = _mm512_shuffle_f32x4(c, d, _MM_SHUFFLE(3, 1, 3, 1));
        if (q < count) _mm512_storeu_ps(out + (size_t)q * kStrip, _mm512_shuffle_f32x4(ab0, cd0, _MM_SHUFFLE(2, 0, 2, 0)));
        if (4 + q < count)
            _mm512_storeu_ps(out + (size_t)(4 + q) * kStrip, _mm512_shuffle_f32x4(ab1, cd1, _MM_SHUFFLE(2, 0, 2, 0)));
        if (8 + q < count)
            _mm512_storeu_ps(out + (size_t)(8 + q) * kStrip, _mm512_shuffle_f32x4(ab0, cd0, _MM_SHUFFLE(3, 1, 3, 1)));
        if (12 + q < count)
            _mm512_storeu_ps(out + (size_t)(12 + q) * kStrip, _mm512_shuffle_f32x4(ab1, cd1, _MM_SHUFFLE(3, 1, 3, 1)));
    }
}

// Columns ahead of the one being packed whose lines are fetched early (the rows are many short
// streams, which the hardware prefetcher follows poorly).
constexpr int kPackAhead = 256;

GEMM_AVX512 void pack512(float* packed, const float* w, const uint16_t* wb, int ldw, int rows, int cols) {
    const int strips = (rows + kStrip - 1) / kStrip;
    for (int s = 0; s < strips; ++s) {
        float* dst = packed + (size_t)s * kStrip * cols;
        // Both halves of a block of 16 columns, so the strip is written as one forward stream.
        for (int c0 = 0; c0 < cols; c0 += 16) {
            const int cn = cols - c0 < 16 ? cols - c0 : 16;
            const __mmask16 cm = (__mmask16)(cn == 16 ? 0xFFFFu : (1u << cn) - 1u);
            for (int h = 0; h < 2; ++h) {
                const int r0 = s * kStrip + 16 * h;
                const int live = rows - r0 < 16 ? (rows - r0 > 0 ? rows - r0 : 0) : 16;
                __m512 r[16];
                for (int j = 0; j < 16; ++j) {
                    if (j >= live) {
                        r[j] = _mm512_setzero_ps();
                    } else if (w != nullptr) {
                        const float* src = w + (size_t)(r0 + j) * ldw + c0;
                        _mm_prefetch((const char*)(src + kPackAhead), _MM_HINT_T0);
                        r[j] = _mm512_maskz_loadu_ps(cm, src);
                    } else {
                        const uint16_t* src = wb + (size_t)(r0 + j) * ldw + c0;
                        if ((c0 & 31) == 0) _mm_prefetch((const char*)(src + kPackAhead), _MM_HINT_T0);
                        const __m256i b = _mm256_maskz_loadu_epi16(cm, src);
                        r[j] = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(b), 16));
                    }
                }
                transposeStore16(r, dst + (size_t)c0 * kStrip + 16 * h, cn);
            }
        }
    }
}

// Stores the transpose of the 8 x 8 block r (row j in r[j]): column q of the block goes to
// out + q * kStrip, for q < count.
GEMM_AVX2 inline void transposeStore8(const __m256* r, float* out, int count) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // s0..s3 hold columns 0..3 (low lanes) and 4..7 (high lanes) of rows 0..3; s4..s7 of rows 4..7.
    const __m256 c[8] = {_mm256_permute2f128_ps(s0, s4, 0x20), _mm256_permute2f128_ps(s1, s5, 0x20),
                         _mm256_permute2f128_ps(s2, s6, 0x20), _mm256_permute2f128_ps(s3, s7, 0x20),
                         _mm256_permute2f128_ps(s0, s4, 0x31), _mm256_permute2f128_ps(s1, s5, 0x31),
                         _mm256_permute2f128_ps(s2, s6, 0x31), _mm256_permute2f128_ps(s3, s7, 0x31)};
    for (int q = 0; q < count; ++q) _mm256_storeu_ps(out + (size_t)q * kStrip, c[q]);
}

// AVX2: blocks of 8 rows x 8 columns, all four row groups of a strip for each block of columns,
// so the strip is written as one forward stream; columns past the last whole block go one by one.
GEMM_AVX2 void pack256(float* packed, const float* w, const uint16_t* wb, int ldw, int rows, int cols) {
    const int strips = (rows + kStrip - 1) / kStrip;
    const int wholeCols = cols / 8 * 8;
    for (int s = 0; s < strips; ++s) {
        float* dst = packed + (size_t)s * kStrip * cols;
        for (int c0 = 0; c0 < wholeCols; c0 += 8) {
            // A line of the source rows every 16 (f32) or 32 (bf16) columns.
            const bool fetch = (c0 & (w != nullptr ? 15 : 31)) == 0;
            for (int g = 0; g < kStrip / 8; ++g) {
                const int r0 = s * kStrip + 8 * g;
                __m256 r[8];
                for (int j = 0; j < 8; ++j) {
                    if (r0 + j >= rows) {
                        r[j] = _mm256_setzero_ps();
                    } else if (w != nullptr) {
                        const float* src = w + (size_t)(r0 + j) * ldw + c0;
                        if (fetch) _mm_prefetch((const char*)(src + kPackAhead), _MM_HINT_T0);
                        r[j] = _mm256_loadu_ps(src);
                    } else {
                        const uint16_t* src = wb + (size_t)(r0 + j) * ldw + c0;
                        if (fetch) _mm_prefetch((const char*)(src + kPackAhead), _MM_HINT_T0);
                        const __m128i b = _mm_loadu_si128((const __m128i*)src);
                        r[j] = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(b), 16));
                    }
                }
                transposeStore8(r, dst + (size_t)c0 * kStrip + 8 * g, 8);
            }
        }
        for (int c = wholeCols; c < cols; ++c) {
            float* out = dst + (size_t)c * kStrip;
            for (int j = 0; j < kStrip; ++j) {
                const int row = s * kStrip + j;
                out[j] = row >= rows ? 0.0f
                         : w != nullptr ? w[(size_t)row * ldw + c]
                                        : qwen_bf16_to_f32(wb[(size_t)row * ldw + c]);
            }
        }
    }
}

void packRows(float* packed, const float* w, const uint16_t* wb, int ldw, int rows, int cols) {
    if (rows <= 0 || cols <= 0) return;
    const int isa = qwen_isa_active();
    if (isa >= QWEN_ISA_AVX512) pack512(packed, w, wb, ldw, rows, cols);
    else if (isa >= QWEN_ISA_AVX2) pack256(packed, w, wb, ldw, rows, cols);
    else packScalar(packed, w, wb, ldw, rows, cols);
}

}  // namespace

extern "C" {

size_t qwen_gemm_packed_floats(int rows, int cols) {
    if (rows <= 0 || cols <= 0) return 0;
    size_t strips = (size_t)(rows + kStrip - 1) / kStrip;
    return strips * (size_t)kStrip * (size_t)cols;
}

void qwen_gemm_pack(float* packed, const float* w, int ldw, int rows, int cols) {
    packRows(packed, w, nullptr, ldw, rows, cols);
}

void qwen_gemm_pack_bf16(float* packed, const uint16_t* w, int ldw, int rows, int cols) {
    packRows(packed, nullptr, w, ldw, rows, cols);
}

void qwen_gemm_packed(float* y, int ldy, const float* x, int ldx, const float* packed, int m, int rows, int cols) {
    if (m <= 0 || rows <= 0) return;
    if (cols <= 0) {
        for (int i = 0; i < m; ++i) memset(y + (size_t)i * ldy, 0, sizeof(float) * (size_t)rows);
        return;
    }
    const int isa = qwen_isa_active();
    const int strips = (rows + kStrip - 1) / kStrip;
    const int block = isa >= QWEN_ISA_AVX512 ? kColumnBlock : kColumnBlock256;
    // Column blocks outside, strips inside: the positions' block of columns is read from memory
    // once and then serves every strip from the second-level cache, instead of the whole of x
    // coming back from the shared cache for each strip (which cost a third of the rate when all
    // cores run products at once). Each output's chain is unchanged.
    for (int c0 = 0; c0 < cols; c0 += block) {
        const int c1 = c0 + block < cols ? c0 + block : cols;
        for (int s = 0; s < strips; ++s) {
            const float* strip = packed + (size_t)s * kStrip * cols;
            float* ys = y + (size_t)s * kStrip;
            const int width = rows - s * kStrip < kStrip ? rows - s * kStrip : kStrip;
            if (isa >= QWEN_ISA_AVX512) tiles512<kRows512>(ys, ldy, x, ldx, strip, m, width, c0, c1);
            else if (isa >= QWEN_ISA_AVX2) tiles256(ys, ldy, x, ldx, strip, m, width, c0, c1);
            else stripScalar(ys, ldy, x, ldx, strip, m, width, c0, c1);
        }
    }
}

}  // extern "C"

// ---------------------------------------------------------------- shifted-input convolutions
// y[r][p] = sum over input channels c and taps t, in that order, of W(r, c * kernel + t) *
// x[c][p + t * dilation], one chain of fused multiply-adds from zero, then the bias. The weights
// are packed once into panels of QWEN_DCONV_ROWS rows, column-interleaved (panel[k][r]), so the
// rows' values of one column are one short run broadcast against vectors of positions that load
// straight from the input rows: no column matrix is built, and every output row is stored as it
// lies. Columns run in blocks whose panel part stays in the first-level cache while every tile of
// positions passes over it; sums cross blocks through the output in f32, so the result has the same
// bits on every instruction set.

namespace {

constexpr int kPanelRows = QWEN_DCONV_ROWS;
constexpr int kDconvColumns = 256;  // panel columns per block: 12 KB
constexpr size_t kDconvInputFloats = 65536;  // input floats of one block of positions: 256 KB

struct DconvArgs {
    float* y;
    size_t ldy;
    const float* x;
    size_t ldx;
    const float* panel;  // at the block's first column of tile 0
    size_t tile_floats;  // floats per tile of the panel
    int rows, kernel, dilation, c0, c1;
    bool first, last;
    const float* bias;
};

void dconvScalar(const DconvArgs& a, int tile, int p0, int p1) {
    const int r0 = tile * kPanelRows;
    const int live = a.rows - r0 < kPanelRows ? a.rows - r0 : kPanelRows;
    const float* pw = a.panel + (size_t)tile * a.tile_floats;
    for (int r = 0; r < live; ++r) {
        float* yr = a.y + (size_t)(r0 + r) * a.ldy;
        for (int p = p0; p < p1; ++p) {
            float acc = a.first ? 0.0f : yr[p];
            const float* w = pw + r;
            for (int c = a.c0; c < a.c1; ++c) {
                const float* xc = a.x + (size_t)c * a.ldx + p;
                for (int t = 0; t < a.kernel; ++t, w += kPanelRows) acc = fmaf(*w, xc[t * a.dilation], acc);
            }
            if (a.last && a.bias != nullptr) acc += a.bias[r0 + r];
            yr[p] = acc;
        }
    }
}

// AVX-512: one tile of 12 rows x 32 positions (two vectors), 24 sums in registers.
GEMM_AVX512 void dconvTile512(const DconvArgs& a, int tile, int p0, int width) {
    const int r0 = tile * kPanelRows;
    const int live = a.rows - r0 < kPanelRows ? a.rows - r0 : kPanelRows;
    const __mmask16 m0 = width >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << width) - 1u);
    const __mmask16 m1 =
        width >= 32 ? (__mmask16)0xFFFF : width <= 16 ? (__mmask16)0 : (__mmask16)((1u << (width - 16)) - 1u);
    __m512 acc[kPanelRows][2];
#pragma GCC unroll 12
    for (int r = 0; r < kPanelRows; ++r) {
        if (a.first || r >= live) {
            acc[r][0] = _mm512_setzero_ps();
            acc[r][1] = _mm512_setzero_ps();
        } else {
            const float* yr = a.y + (size_t)(r0 + r) * a.ldy + p0;
            acc[r][0] = _mm512_maskz_loadu_ps(m0, yr);
            acc[r][1] = _mm512_maskz_loadu_ps(m1, yr + 16);
        }
    }
    const float* w = a.panel + (size_t)tile * a.tile_floats;
    for (int c = a.c0; c < a.c1; ++c) {
        const float* xc = a.x + (size_t)c * a.ldx + p0;
        for (int t = 0; t < a.kernel; ++t, w += kPanelRows) {
            const float* xt = xc + (size_t)t * a.dilation;
            const __m512 x0 = _mm512_maskz_loadu_ps(m0, xt);
            const __m512 x1 = _mm512_maskz_loadu_ps(m1, xt + 16);
#pragma GCC unroll 12
            for (int r = 0; r < kPanelRows; ++r) {
                const __m512 wr = _mm512_set1_ps(w[r]);
                acc[r][0] = _mm512_fmadd_ps(wr, x0, acc[r][0]);
                acc[r][1] = _mm512_fmadd_ps(wr, x1, acc[r][1]);
            }
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < kPanelRows; ++r) {
        if (r >= live) break;
        float* yr = a.y + (size_t)(r0 + r) * a.ldy + p0;
        __m512 s0 = acc[r][0], s1 = acc[r][1];
        if (a.last && a.bias != nullptr) {
            const __m512 b = _mm512_set1_ps(a.bias[r0 + r]);
            s0 = _mm512_add_ps(s0, b);
            s1 = _mm512_add_ps(s1, b);
        }
        _mm512_mask_storeu_ps(yr, m0, s0);
        _mm512_mask_storeu_ps(yr + 16, m1, s1);
    }
}

// AVX2: half a tile (6 rows from `half`) x 16 positions (two vectors), 12 sums in registers. A
// whole run of 16 positions (kFull) uses plain loads and stores: masked moves are slow on some
// processors, and their two masks would push a sum out of the sixteen registers.
template <bool kFull>
GEMM_AVX2 inline __m256 dconvLoad(const float* q, __m256i mask) {
    if constexpr (kFull) return _mm256_loadu_ps(q);
    else return _mm256_maskload_ps(q, mask);
}

template <bool kFull>
GEMM_AVX2 inline void dconvStore(float* q, __m256i mask, __m256 s) {
    if constexpr (kFull) _mm256_storeu_ps(q, s);
    else _mm256_maskstore_ps(q, mask, s);
}

template <bool kFull>
GEMM_AVX2 void dconvTile256(const DconvArgs& a, int tile, int half, int p0, int width) {
    const int r0 = tile * kPanelRows + 6 * half;
    int live = a.rows - r0 < 6 ? a.rows - r0 : 6;
    if (live <= 0) return;
    alignas(32) static const int32_t ramp[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const __m256i lanes = _mm256_load_si256((const __m256i*)ramp);
    const __m256i k0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(width), lanes);
    const __m256i k1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(width - 8), lanes);
    __m256 acc[6][2];
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
        if (a.first || r >= live) {
            acc[r][0] = _mm256_setzero_ps();
            acc[r][1] = _mm256_setzero_ps();
        } else {
            const float* yr = a.y + (size_t)(r0 + r) * a.ldy + p0;
            acc[r][0] = dconvLoad<kFull>(yr, k0);
            acc[r][1] = dconvLoad<kFull>(yr + 8, k1);
        }
    }
    const float* w = a.panel + (size_t)tile * a.tile_floats + 6 * half;
    const size_t dil = (size_t)a.dilation;
    for (int c = a.c0; c < a.c1; ++c) {
        const float* xt = a.x + (size_t)c * a.ldx + p0;
        for (int t = 0; t < a.kernel; ++t, w += kPanelRows, xt += dil) {
            const __m256 x0 = dconvLoad<kFull>(xt, k0);
            const __m256 x1 = dconvLoad<kFull>(xt + 8, k1);
#pragma GCC unroll 6
            for (int r = 0; r < 6; ++r) {
                const __m256 wr = _mm256_broadcast_ss(w + r);
                acc[r][0] = _mm256_fmadd_ps(wr, x0, acc[r][0]);
                acc[r][1] = _mm256_fmadd_ps(wr, x1, acc[r][1]);
            }
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r) {
        if (r >= live) break;
        float* yr = a.y + (size_t)(r0 + r) * a.ldy + p0;
        __m256 s0 = acc[r][0], s1 = acc[r][1];
        if (a.last && a.bias != nullptr) {
            const __m256 b = _mm256_set1_ps(a.bias[r0 + r]);
            s0 = _mm256_add_ps(s0, b);
            s1 = _mm256_add_ps(s1, b);
        }
        dconvStore<kFull>(yr, k0, s0);
        dconvStore<kFull>(yr + 8, k1, s1);
    }
}

// A panel of one live row (the decoder's output convolution): that row over 128 positions (AVX-512)
// or 64 (AVX2) per pass, eight vectors of sums, instead of a tile whose other eleven rows are zeros.
// Each sum is the same chain as the tile's.
GEMM_AVX512 void dconvRow512(const DconvArgs& a, int p0, int width) {
    __mmask16 m[8];
    for (int v = 0; v < 8; ++v) {
        const int left = width - 16 * v;
        m[v] = left >= 16 ? (__mmask16)0xFFFF : left <= 0 ? (__mmask16)0 : (__mmask16)((1u << left) - 1u);
    }
    float* yr = a.y + p0;
    __m512 acc[8];
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) acc[v] = a.first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m[v], yr + 16 * v);
    const float* w = a.panel;
    for (int c = a.c0; c < a.c1; ++c) {
        const float* xc = a.x + (size_t)c * a.ldx + p0;
        for (int t = 0; t < a.kernel; ++t, w += kPanelRows) {
            const float* xt = xc + (size_t)t * a.dilation;
            const __m512 wr = _mm512_set1_ps(w[0]);
#pragma GCC unroll 8
            for (int v = 0; v < 8; ++v) acc[v] = _mm512_fmadd_ps(wr, _mm512_maskz_loadu_ps(m[v], xt + 16 * v), acc[v]);
        }
    }
    const __m512 b = _mm512_set1_ps(a.last && a.bias != nullptr ? a.bias[0] : 0.0f);
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v)
        _mm512_mask_storeu_ps(yr + 16 * v, m[v], a.last && a.bias != nullptr ? _mm512_add_ps(acc[v], b) : acc[v]);
}

GEMM_AVX2 void dconvRow256(const DconvArgs& a, int p0, int width) {
    alignas(32) static const int32_t ramp[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const __m256i lanes = _mm256_load_si256((const __m256i*)ramp);
    __m256i k[8];
    for (int v = 0; v < 8; ++v) k[v] = _mm256_cmpgt_epi32(_mm256_set1_epi32(width - 8 * v), lanes);
    float* yr = a.y + p0;
    __m256 acc[8];
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) acc[v] = a.first ? _mm256_setzero_ps() : _mm256_maskload_ps(yr + 8 * v, k[v]);
    const float* w = a.panel;
    for (int c = a.c0; c < a.c1; ++c) {
        const float* xc = a.x + (size_t)c * a.ldx + p0;
        for (int t = 0; t < a.kernel; ++t, w += kPanelRows) {
            const float* xt = xc + (size_t)t * a.dilation;
            const __m256 wr = _mm256_broadcast_ss(w);
#pragma GCC unroll 8
            for (int v = 0; v < 8; ++v) acc[v] = _mm256_fmadd_ps(wr, _mm256_maskload_ps(xt + 8 * v, k[v]), acc[v]);
        }
    }
    const __m256 b = _mm256_set1_ps(a.last && a.bias != nullptr ? a.bias[0] : 0.0f);
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v)
        _mm256_maskstore_ps(yr + 8 * v, k[v], a.last && a.bias != nullptr ? _mm256_add_ps(acc[v], b) : acc[v]);
}

}  // namespace

extern "C" {

size_t qwen_dconv_panel_floats(int rows, int cols) {
    if (rows <= 0 || cols <= 0) return 0;
    return (size_t)((rows + kPanelRows - 1) / kPanelRows) * kPanelRows * (size_t)cols;
}

void qwen_dconv_pack(float* panel, const float* w, size_t row_stride, size_t col_stride, int rows, int cols) {
    if (panel == nullptr || w == nullptr || rows <= 0 || cols <= 0) return;
    const int tiles = (rows + kPanelRows - 1) / kPanelRows;
    for (int tile = 0; tile < tiles; ++tile) {
        float* dst = panel + (size_t)tile * kPanelRows * cols;
        const int r0 = tile * kPanelRows;
        const int live = rows - r0 < kPanelRows ? rows - r0 : kPanelRows;
        for (int k = 0; k < cols; ++k) {
            const float* src = w + (size_t)k * col_stride + (size_t)r0 * row_stride;
            for (int r = 0; r < live; ++r) dst[(size_t)k * kPanelRows + r] = src[(size_t)r * row_stride];
            for (int r = live; r < kPanelRows; ++r) dst[(size_t)k * kPanelRows + r] = 0.0f;
        }
    }
}

void qwen_dconv(float* y, size_t ldy, const float* x, size_t ldx, const float* panel, int rows, int in_ch, int kernel,
                int dilation, int tile0, int tile1, int p0, int p1, const float* bias) {
    if (y == nullptr || x == nullptr || panel == nullptr || rows <= 0 || in_ch <= 0 || kernel <= 0 || dilation <= 0 ||
        p1 <= p0)
        return;
    const int tiles = (rows + kPanelRows - 1) / kPanelRows;
    if (tile1 > tiles) tile1 = tiles;
    if (tile0 < 0) tile0 = 0;
    if (tile0 >= tile1) return;
    const int isa = qwen_isa_active();
    const size_t cols = (size_t)in_ch * (size_t)kernel;
    int per = kDconvColumns / kernel;
    if (per < 1) per = 1;
    DconvArgs a{y, ldy, x, ldx, nullptr, (size_t)kPanelRows * cols, rows, kernel, dilation, 0, 0, true, false, bias};
    // Positions per block: the block's input rows of one column block stay in the second-level
    // cache while every tile passes over them.
    const int reach = (kernel - 1) * dilation;
    int span = (int)(kDconvInputFloats / (size_t)per) - reach;
    span = span < 64 ? 64 : span / 32 * 32;
    for (int b0 = p0; b0 < p1; b0 += span) {
        const int b1 = b0 + span < p1 ? b0 + span : p1;
        for (int c0 = 0; c0 < in_ch; c0 += per) {
            a.c0 = c0;
            a.c1 = c0 + per < in_ch ? c0 + per : in_ch;
            a.first = c0 == 0;
            a.last = a.c1 == in_ch;
            a.panel = panel + (size_t)c0 * kernel * kPanelRows;
            if (rows == 1 && isa >= QWEN_ISA_AVX2) {
                if (isa >= QWEN_ISA_AVX512) {
                    for (int p = b0; p < b1; p += 128) dconvRow512(a, p, b1 - p < 128 ? b1 - p : 128);
                } else {
                    for (int p = b0; p < b1; p += 64) dconvRow256(a, p, b1 - p < 64 ? b1 - p : 64);
                }
                continue;
            }
            for (int tile = tile0; tile < tile1; ++tile) {
                if (isa >= QWEN_ISA_AVX512) {
                    for (int p = b0; p < b1; p += 32) dconvTile512(a, tile, p, b1 - p < 32 ? b1 - p : 32);
                } else if (isa >= QWEN_ISA_AVX2) {
                    for (int half = 0; half < 2; ++half)
                        for (int p = b0; p < b1; p += 16) {
                            if (b1 - p >= 16) dconvTile256<true>(a, tile, half, p, 16);
                            else dconvTile256<false>(a, tile, half, p, b1 - p);
                        }
                } else {
                    dconvScalar(a, tile, b0, b1);
                }
            }
        }
    }
}

}  // extern "C"
