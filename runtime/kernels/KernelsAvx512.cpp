// AVX-512 kernels (F, BW, VL). This file is compiled with its own -mavx512* flags and only entered
// after cpuid reported those features and the operating system enabled their registers.
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <vector>

namespace tessaril::runtime::kernels {

namespace {

// Sixteen quantised values starting at `p` as floats (4 bits: two words; 8 bits: four words).
template <int Bits>
inline __m512 loadSixteen(const std::byte* p) {
    if constexpr (Bits == 4) {
        const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
        const __m512i shifts = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
        const __m512i words = _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        const __m512i q = _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi32(spread, words), shifts),
                                           _mm512_set1_epi32(0xf));
        return _mm512_cvtepi32_ps(q);
    } else {
        return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    }
}

#include "runtime/kernels/GroupParameters.inc"
#include "runtime/kernels/LaneMasksAvx512.inc"

template <int Bits>
float rowDot(const QuantMatrixView& w, int64_t r, const float* x) {
    constexpr int bytesPerSixteen = 2 * Bits;
    const std::byte* row = w.words + r * w.wordsPerRow() * 4;
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    const int64_t groups = w.groupsPerRow();
    const int sixteensPerGroup = w.groupSize / 16;
    for (int64_t g = 0; g < groups; ++g) {
        float scale, bias;
        scaleBias(w, r * groups + g, scale, bias);
        const __m512 s = _mm512_set1_ps(scale);
        const __m512 b = _mm512_set1_ps(bias);
        const std::byte* p = row + g * sixteensPerGroup * bytesPerSixteen;
        const float* xg = x + g * w.groupSize;
        for (int k = 0; k < sixteensPerGroup; k += 2) {
            const __m512 w0 = _mm512_fmadd_ps(loadSixteen<Bits>(p + k * bytesPerSixteen), s, b);
            const __m512 w1 = _mm512_fmadd_ps(loadSixteen<Bits>(p + (k + 1) * bytesPerSixteen), s, b);
            acc0 = _mm512_fmadd_ps(w0, _mm512_loadu_ps(xg + k * 16), acc0);
            acc1 = _mm512_fmadd_ps(w1, _mm512_loadu_ps(xg + k * 16 + 16), acc1);
        }
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

// The 4-bit product for groups of 32, 64 or 128 values. Every 16 bytes hold 32 values, value 2j
// in the low nibble of byte j and 2j + 1 in its high nibble. The input is split once per call into the
// values meeting low and high nibbles (`split`: per 32 values, the 16 even ones then the 16 odd ones),
// and the weights of a group are looked up in a 16-entry table s * q + b: vpermps reads only the low
// four bits of every index, so one widening of the bytes serves both nibbles.
constexpr int64_t maxSplitColumns = 16384;
thread_local float splitInput[maxSplitColumns];

void splitEvenOdd(const float* x, int64_t cols, float* split) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (int64_t i = 0; i < cols; i += 32) {
        const __m512 a = _mm512_loadu_ps(x + i), b = _mm512_loadu_ps(x + i + 16);
        _mm512_storeu_ps(split + i, _mm512_permutex2var_ps(a, even, b));
        _mm512_storeu_ps(split + i + 16, _mm512_permutex2var_ps(a, odd, b));
    }
}

// One row with `Blocks` 32-value blocks per group; `Bf16`: the scales and biases are bfloat16.
template <int Blocks, bool Bf16>
float rowDot4Split(const QuantMatrixView& w, int64_t r, const float* __restrict split) {
    const __m512 levels = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const std::byte* p = w.words + r * w.wordsPerRow() * 4;
    const int64_t groups = w.groupsPerRow();
    const std::byte* scales16 = w.scalesBf16 + r * groups * 2;
    const std::byte* biases16 = w.biasesBf16 + r * groups * 2;
    const float* scales32 = w.scales + r * groups;
    const float* biases32 = w.biases + r * groups;
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
        __m512 s, b;
        if constexpr (Bf16) {
            uint16_t sh, bh;
            std::memcpy(&sh, scales16 + g * 2, 2);
            std::memcpy(&bh, biases16 + g * 2, 2);
            s = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(sh) << 16)));
            b = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(bh) << 16)));
        } else {
            s = _mm512_set1_ps(scales32[g]);
            b = _mm512_set1_ps(biases32[g]);
        }
        const __m512 table = _mm512_fmadd_ps(levels, s, b);
        for (int k = 0; k < Blocks; ++k) {
            const __m512i i0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 16)));
            const __m512 we = _mm512_permutexvar_ps(i0, table);
            const __m512 wo = _mm512_permutexvar_ps(_mm512_srli_epi32(i0, 4), table);
            if (k % 2 == 0) {
                acc0 = _mm512_fmadd_ps(we, _mm512_loadu_ps(split + k * 32), acc0);
                acc1 = _mm512_fmadd_ps(wo, _mm512_loadu_ps(split + k * 32 + 16), acc1);
            } else {
                acc2 = _mm512_fmadd_ps(we, _mm512_loadu_ps(split + k * 32), acc2);
                acc3 = _mm512_fmadd_ps(wo, _mm512_loadu_ps(split + k * 32 + 16), acc3);
            }
        }
        p += Blocks * 16;
        split += Blocks * 32;
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
}

template <int Blocks>
void rowsDot4Split(const QuantMatrixView& w, const float* split, float* y, int64_t rowBegin, int64_t rowEnd) {
    if (w.scalesBf16 != nullptr) {
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = rowDot4Split<Blocks, true>(w, r, split);
    } else {
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = rowDot4Split<Blocks, false>(w, r, split);
    }
}

void quantMatVec(const QuantMatrixView& w, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    const bool split = w.bits == 4 && (w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128) && w.cols <= maxSplitColumns;
    if (split) {
        float* input = splitInput;
        splitEvenOdd(x, w.cols, input);
        if (w.groupSize == 32) rowsDot4Split<1>(w, input, y, rowBegin, rowEnd);
        else if (w.groupSize == 64) rowsDot4Split<2>(w, input, y, rowBegin, rowEnd);
        else rowsDot4Split<4>(w, input, y, rowBegin, rowEnd);
    } else if (w.bits == 4) {
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = rowDot<4>(w, r, x);
    } else {
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = rowDot<8>(w, r, x);
    }
}

// The input levels of the integer row products, as the scalar kernel defines them: the same maximum,
// the same roundings in the same order, so every level and scale is equal. Each 32 values give 16
// even and 16 odd ones (one two-register permutation each), narrowed to bytes in their planes.
void quantizeInput(const float* x, int64_t cols, int groupSize, int8_t* levels, float* scales, float* sums) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i top = _mm512_set1_epi32(127), bottom = _mm512_set1_epi32(-127);
    for (int64_t g = 0; g * groupSize < cols; ++g) {
        const float* xg = x + g * groupSize;
        __m512 maxAbs = _mm512_setzero_ps();
        __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
        for (int i = 0; i < groupSize; i += 16) {
            const __m512 v = _mm512_loadu_ps(xg + i);
            maxAbs = _mm512_max_ps(maxAbs, _mm512_abs_ps(v));
            s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
            s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
        }
        float m = _mm512_reduce_max_ps(maxAbs);
        if (!(m >= 1e-20f)) m = 0.0f;
        const float inverse = m > 0.0f ? 127.0f / m : 0.0f;
        const float scale = m / 127.0f;
        scales[g] = scale;
        sums[g] = static_cast<float>(_mm512_reduce_add_pd(_mm512_add_pd(s0, s1)));
        const __m512 s = _mm512_set1_ps(scale), sSecond = _mm512_set1_ps(scale * (1.0f / 128.0f));
        const __m512 inv1 = _mm512_set1_ps(inverse), inv2 = _mm512_set1_ps(inverse * 128.0f), inv3 = _mm512_set1_ps(inverse * 16384.0f);
        auto level = [&](__m512 v) { return _mm512_max_epi32(bottom, _mm512_min_epi32(top, _mm512_cvtps_epi32(v))); };
        // Sixteen values: their three levels at `slot` of each plane.
        auto store = [&](__m512 v, int64_t slot) {
            const __m512i q1 = level(_mm512_mul_ps(v, inv1));
            const __m512 r1 = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(q1), s, v);
            const __m512i q2 = level(_mm512_mul_ps(r1, inv2));
            const __m512 r2 = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(q2), sSecond, r1);
            const __m512i q3 = level(_mm512_mul_ps(r2, inv3));
            _mm_store_si128(reinterpret_cast<__m128i*>(levels + slot), _mm512_cvtepi32_epi8(q1));
            _mm_store_si128(reinterpret_cast<__m128i*>(levels + cols + slot), _mm512_cvtepi32_epi8(q2));
            _mm_store_si128(reinterpret_cast<__m128i*>(levels + 2 * cols + slot), _mm512_cvtepi32_epi8(q3));
        };
        for (int i = 0; i < groupSize; i += 32) {
            const int64_t col = g * groupSize + i, j = col % 128, block = col - j;
            const __m512 a = _mm512_loadu_ps(xg + i), b = _mm512_loadu_ps(xg + i + 16);
            store(_mm512_permutex2var_ps(a, even, b), block + j / 2);
            store(_mm512_permutex2var_ps(a, odd, b), block + 64 + j / 2);
        }
    }
}

// How far ahead in its rows a row product fetches weights: a core's own prefetchers keep too few
// lines in flight for one stream to reach the memory's rate (measured: 2 KB ahead gave 20-40 % more
// tokens at 4 threads than none, 512 B or 1 KB; 4 KB was no better).
constexpr int intRowsFetchAhead = 2048;

#pragma GCC push_options
#pragma GCC target("avx512vnni")
// 16384 S1 + 128 S2 + S3 of one 64-byte chunk, lane by lane, as ((S1 * 128) + S2) * 128 + S3: one
// chain of products that each add into the shifted sum before them, so no adds of their own (the
// same integers; the chains of several chunks run side by side).
inline __m512i chunkTotalVnni(__m512i low, __m512i high, const int8_t* p1, const int8_t* p2, const int8_t* p3) {
    auto plane = [&](__m512i sum, const int8_t* q) {
        return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(sum, low, _mm512_load_si512(q)), high, _mm512_load_si512(q + 64));
    };
    const __m512i first = plane(_mm512_setzero_si512(), p1);
    return plane(_mm512_slli_epi32(plane(_mm512_slli_epi32(first, 7), p2), 7), p3);
}
#define INT_ROWS_NAME intRowsVnni
#define CHUNK_TOTAL chunkTotalVnni
#include "runtime/kernels/IntRowsAvx512.inc"
#undef INT_ROWS_NAME
#undef CHUNK_TOTAL
#pragma GCC pop_options

// The same without VNNI: byte pairs summed to int16 (2 * 2 * 15 * 127 fits), then to int32 with the
// plane's weight in one vpmaddwd.
inline __m512i chunkTotalPlain(__m512i low, __m512i high, const int8_t* p1, const int8_t* p2, const int8_t* p3) {
    auto plane = [&](const int8_t* q, int weight) {
        const __m512i pairs = _mm512_add_epi16(_mm512_maddubs_epi16(low, _mm512_load_si512(q)), _mm512_maddubs_epi16(high, _mm512_load_si512(q + 64)));
        return _mm512_madd_epi16(pairs, _mm512_set1_epi16(static_cast<int16_t>(weight)));
    };
    return _mm512_add_epi32(_mm512_add_epi32(plane(p1, 16384), plane(p2, 128)), plane(p3, 1));
}
#define INT_ROWS_NAME intRowsPlain
#define CHUNK_TOTAL chunkTotalPlain
#include "runtime/kernels/IntRowsAvx512.inc"
#undef INT_ROWS_NAME
#undef CHUNK_TOTAL

template <bool Vnni>
void quantMatVecInt(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    const bool bf16 = w.scalesBf16 != nullptr, pairs = w.groupSize == 64;
    if constexpr (Vnni) {
        if (pairs) bf16 ? intRowsVnni<true, true>(w, x, y, rowBegin, rowEnd) : intRowsVnni<true, false>(w, x, y, rowBegin, rowEnd);
        else bf16 ? intRowsVnni<false, true>(w, x, y, rowBegin, rowEnd) : intRowsVnni<false, false>(w, x, y, rowBegin, rowEnd);
    } else {
        if (pairs) bf16 ? intRowsPlain<true, true>(w, x, y, rowBegin, rowEnd) : intRowsPlain<true, false>(w, x, y, rowBegin, rowEnd);
        else bf16 ? intRowsPlain<false, true>(w, x, y, rowBegin, rowEnd) : intRowsPlain<false, false>(w, x, y, rowBegin, rowEnd);
    }
}

template <int Bits>
void dequantizeRowsT(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, float* out) {
    constexpr int bytesPerSixteen = 2 * Bits;
    const int sixteensPerGroup = w.groupSize / 16;
    for (int64_t r = rowBegin; r < rowEnd; ++r) {
        const std::byte* row = w.words + r * w.wordsPerRow() * 4;
        float* o = out + (r - rowBegin) * w.cols;
        for (int64_t g = 0; g < w.groupsPerRow(); ++g) {
            float scale, bias;
            scaleBias(w, r * w.groupsPerRow() + g, scale, bias);
            const __m512 s = _mm512_set1_ps(scale);
            const __m512 b = _mm512_set1_ps(bias);
            const std::byte* p = row + g * sixteensPerGroup * bytesPerSixteen;
            for (int k = 0; k < sixteensPerGroup; ++k)
                _mm512_storeu_ps(o + g * w.groupSize + k * 16, _mm512_fmadd_ps(loadSixteen<Bits>(p + k * bytesPerSixteen), s, b));
        }
    }
}

void dequantizeRows(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, float* out) {
    if (w.bits == 4) dequantizeRowsT<4>(w, rowBegin, rowEnd, out);
    else dequantizeRowsT<8>(w, rowBegin, rowEnd, out);
}

float dot(const float* a, const float* b, int64_t n) {
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    }
    if (i + 16 <= n) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        i += 16;
    }
    if (i < n) {
        const __mmask16 mask = firstLanes(n - i);
        acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), acc1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

void axpy(float a, const float* x, float* y, int64_t n) {
    const __m512 av = _mm512_set1_ps(a);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_fmadd_ps(av, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    if (i < n) {
        const __mmask16 mask = firstLanes(n - i);
        _mm512_mask_storeu_ps(y + i, mask, _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(mask, x + i), _mm512_maskz_loadu_ps(mask, y + i)));
    }
}

void denseMatVec(const float* w, int64_t cols, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = dot(w + r * cols, x, cols);
}

// Tokens packed for the token-block products, in the AVX2 tile's layout ([group][column][16 tokens]):
// 16 tokens by 16 columns at a time, transposed in registers, so every packed column is one store
// instead of sixteen scattered ones.
#include "runtime/kernels/Transpose16Avx512.inc"

void packInput(const float* x, int64_t ldx, int64_t tokens, int64_t cols, float* packed) {
    constexpr int group = avx2PackTokens;
    static_assert(group == 16, "one register of tokens a packed column");
    for (int64_t g = 0; g * group < tokens; ++g) {
        const int64_t count = std::min<int64_t>(tokens - g * group, group);
        const float* first = x + g * group * ldx;
        float* block = packed + g * cols * group;
        for (int64_t c = 0; c < cols; c += 16) {
            const int64_t width = std::min<int64_t>(cols - c, 16);
            const __mmask16 mask = firstLanes(width);
            __m512 r[16];
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) r[j] = j < count ? _mm512_maskz_loadu_ps(mask, first + j * ldx + c) : _mm512_setzero_ps();
            transpose16(r);
            for (int64_t i = 0; i < width; ++i) _mm512_storeu_ps(block + (c + i) * group, r[i]);
        }
    }
}

// Token-block products with 512-bit registers: one register holds a packed group of 16 tokens, and
// a tile is up to 8 rows by two groups (16 accumulators). The rows are read where they lie (row-major,
// one stream per row) instead of being copied into panels first: a query of a few dozen tokens uses
// every weight only a few times, and the copy cost as much as the products. Every output sums its
// columns in the same order as the AVX2 tile (one multiply-add per column, blocks of 512 columns
// added in turn), so both give the same values.
// Over weights read from memory (dense rows in place), each tile also fetches the rows of the tile
// after it into the cache (`next`, one line per row every 16 columns), so they stream in while the
// multiply-adds run: a core's own prefetchers do not run far enough ahead on eight row streams, and
// the tile then waits on memory. Rows just dequantised into a scratch block are in the cache already,
// and fetching them again only pushes the tokens out of it (measured slower), so those tiles do not.
constexpr int64_t tileDepth = 512;
constexpr int tileRows512 = 8;

template <int N, int G>
void tile512(const float* weights, int64_t ldw, const float* next, int64_t nextDepth, const float* group, int64_t groupStride, int64_t depth,
             bool accumulate, float* y, int64_t ldy, int64_t validTokens, const float* bias) {
    __m512 acc[N][G];
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 2
        for (int g = 0; g < G; ++g) acc[n][g] = _mm512_setzero_ps();
    const float* row[N];
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n) row[n] = weights + n * ldw;
    for (int64_t k = 0; k < depth; ++k) {
        if ((k & 15) == 0 && k < nextDepth)
#pragma GCC unroll 8
            for (int n = 0; n < tileRows512; ++n) _mm_prefetch(reinterpret_cast<const char*>(next + n * ldw + k), _MM_HINT_T0);
        __m512 x[G];
#pragma GCC unroll 2
        for (int g = 0; g < G; ++g) x[g] = _mm512_loadu_ps(group + g * groupStride + k * avx2PackTokens);
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            const __m512 wv = _mm512_set1_ps(row[n][k]);
#pragma GCC unroll 2
            for (int g = 0; g < G; ++g) acc[n][g] = _mm512_fmadd_ps(x[g], wv, acc[n][g]);
        }
    }
    // The outputs go to y a token at a time, the tile's rows of one token in one masked vector: the
    // tokens' rows lie a multiple of 4 KB apart, and storing them value by value made every load of
    // the next token's value wait for the store before it (the same address bits), about half the
    // tile's time. The tile's rows by 16 tokens are transposed in registers into two tokens' rows a
    // register (a gather per token from a copy in memory cost a tenth of the tile). One rounding per
    // value either way: y + out, as before.
    const __mmask8 rowMask = static_cast<__mmask8>((1u << N) - 1u);
    // The bias (given with the last block of columns) goes in after every column's sum.
    const __m256 biasRows = bias != nullptr ? _mm256_maskz_loadu_ps(rowMask, bias) : _mm256_setzero_ps();
    // 128-bit lanes 0, 1 (pairLow) or 2, 3 (pairHigh) of two registers, interleaved.
    const __m512i pairLow = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i pairHigh = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
        const int64_t valid = std::min<int64_t>(validTokens - g * avx2PackTokens, avx2PackTokens);
        float* yg = y + g * avx2PackTokens * ldy;
        __m512 r[tileRows512];
#pragma GCC unroll 8
        for (int n = 0; n < tileRows512; ++n) r[n] = n < N ? acc[n][g] : _mm512_setzero_ps();
        // quarter[h][m], lane L: rows 4h..4h+3 of token 4L + m.
        __m512 quarter[2][4];
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m512 abLow = _mm512_unpacklo_ps(r[4 * h], r[4 * h + 1]), abHigh = _mm512_unpackhi_ps(r[4 * h], r[4 * h + 1]);
            const __m512 cdLow = _mm512_unpacklo_ps(r[4 * h + 2], r[4 * h + 3]), cdHigh = _mm512_unpackhi_ps(r[4 * h + 2], r[4 * h + 3]);
            quarter[h][0] = _mm512_shuffle_ps(abLow, cdLow, _MM_SHUFFLE(1, 0, 1, 0));
            quarter[h][1] = _mm512_shuffle_ps(abLow, cdLow, _MM_SHUFFLE(3, 2, 3, 2));
            quarter[h][2] = _mm512_shuffle_ps(abHigh, cdHigh, _MM_SHUFFLE(1, 0, 1, 0));
            quarter[h][3] = _mm512_shuffle_ps(abHigh, cdHigh, _MM_SHUFFLE(3, 2, 3, 2));
        }
        // pair[m]: the rows of tokens m (low half) and 4 + m; pair[4 + m]: of tokens 8 + m and 12 + m.
        __m512 pair[8];
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            pair[m] = _mm512_permutex2var_ps(quarter[0][m], pairLow, quarter[1][m]);
            pair[4 + m] = _mm512_permutex2var_ps(quarter[0][m], pairHigh, quarter[1][m]);
        }
#pragma GCC unroll 16
        for (int t = 0; t < avx2PackTokens; ++t) {
            if (t >= valid) break;
            const __m512 both = pair[(t / 8) * 4 + t % 4];
            __m256 v = (t / 4) % 2 == 0 ? _mm512_castps512_ps256(both) : _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(both), 1));
            float* target = yg + t * ldy;
            if (accumulate) v = _mm256_add_ps(_mm256_maskz_loadu_ps(rowMask, target), v);
            if (bias != nullptr) v = _mm256_add_ps(v, biasRows);
            _mm256_mask_storeu_ps(target, rowMask, v);
        }
    }
}

template <int G>
void tileRowsOf(int height, const float* weights, int64_t ldw, const float* next, int64_t nextDepth, const float* group, int64_t groupStride,
                int64_t depth, bool accumulate, float* y, int64_t ldy, int64_t validTokens, const float* bias) {
    switch (height) {
    case 1: tile512<1, G>(weights, ldw, next, nextDepth, group, groupStride, depth, accumulate, y, ldy, validTokens, bias); break;
    case 2: tile512<2, G>(weights, ldw, next, nextDepth, group, groupStride, depth, accumulate, y, ldy, validTokens, bias); break;
    case 3: tile512<3, G>(weights, ldw, next, nextDepth, group, groupStride, depth, accumulate, y, ldy, validTokens, bias); break;
    case 4: tile512<4, G>(weights, ldw, next, nextDepth, group, groupStride, depth, accumulate, y, ldy, validTokens, bias); break;
    case 5: tile512<5, G>(weights, ldw, next, nextDepth, group, groupStride, depth, accumulate, y, ldy, validTokens, bias); break;
    case 6: tile512<6, G>(weights, ldw, next, nextDepth, group, groupStride, depth, accumulate, y, ldy, validTokens, bias); break;
    case 7: tile512<7, G>(weights, ldw, next, nextDepth, group, groupStride, depth, accumulate, y, ldy, validTokens, bias); break;
    default: tile512<8, G>(weights, ldw, next, nextDepth, group, groupStride, depth, accumulate, y, ldy, validTokens, bias); break;
    }
}

// Rows [rowBegin, rowEnd) of `rows` (row r at rows + (r - rowBegin) * cols) times tokens [tokenBegin, tokenEnd)
// (their groups groupStride floats apart); `fetchAhead` when the rows come from memory.
void multiplyRows(const float* rows, int64_t cols, const float* packed, int64_t groupStride, int64_t tokenBegin, int64_t tokenEnd,
                  int64_t rowBegin, int64_t rowEnd, float* y, int64_t ldy, bool fetchAhead, const float* bias) {
    for (int64_t k0 = 0; k0 < cols; k0 += tileDepth) {
        const int64_t depth = std::min(cols - k0, tileDepth);
        const bool more = k0 > 0;
        for (int64_t t0 = tokenBegin; t0 < tokenEnd; t0 += 2 * avx2PackTokens) {
            const float* group = packed + (t0 / avx2PackTokens) * groupStride + k0 * avx2PackTokens;
            const int64_t valid = std::min<int64_t>(tokenEnd - t0, 2 * avx2PackTokens);
            for (int64_t r0 = rowBegin; r0 < rowEnd; r0 += tileRows512) {
                const int height = static_cast<int>(std::min<int64_t>(rowEnd - r0, tileRows512));
                const float* weights = rows + (r0 - rowBegin) * cols + k0;
                float* out = y + t0 * ldy + r0;
                // The tile after this one: the next rows, or the first rows of the next column block
                // (prefetches never fault, so rows past the end only cost a fetch).
                const bool lastRows = r0 + tileRows512 >= rowEnd;
                const float* next = lastRows ? rows + k0 + depth : weights + tileRows512 * cols;
                const int64_t nextDepth = !fetchAhead ? 0 : lastRows ? std::min(cols - k0 - depth, tileDepth) : depth;
                const float* b = bias != nullptr && k0 + depth >= cols ? bias + r0 : nullptr;
                if (valid > avx2PackTokens) tileRowsOf<2>(height, weights, cols, next, nextDepth, group, groupStride, depth, more, out, ldy, valid, b);
                else tileRowsOf<1>(height, weights, cols, next, nextDepth, group, groupStride, depth, more, out, ldy, valid, b);
            }
        }
    }
}

void quantMatMul(const QuantMatrixView& w, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                 float* y, int64_t ldy, float* scratch) {
    dequantizeRows(w, rowBegin, rowEnd, scratch);
    multiplyRows(scratch, w.cols, packed, w.cols * avx2PackTokens, tokenBegin, tokenEnd, rowBegin, rowEnd, y, ldy, false, nullptr);
}

void denseMatMul(const float* w, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                 float* y, int64_t ldy, const float* bias) {
    multiplyRows(w + rowBegin * cols, cols, packed, cols * avx2PackTokens, tokenBegin, tokenEnd, rowBegin, rowEnd, y, ldy, true, bias);
}

// groupResidual with its four running parts in the lanes of one register: the same additions in
// the same order, so the same bits.
inline float groupResidualParts(const float* x, int n, float scale, int64_t levelSum) {
    __m256d parts = _mm256_setzero_pd();
    for (int i = 0; i < n; i += 4) parts = _mm256_add_pd(parts, _mm256_cvtps_pd(_mm_loadu_ps(x + i)));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, parts);
    const double total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    return static_cast<float>(std::fma(-static_cast<double>(scale), static_cast<double>(levelSum), total));
}

// The token levels of the integer token-block products, as the scalar kernel defines them: the same
// maximum, the same roundings, so every level, scale and sum is equal.
void quantizeTokens(const float* x, int64_t cols, int groupSize, int16_t* levels, float* scales, float* sums, float* residuals) {
    for (int64_t g = 0; g * groupSize < cols; ++g) {
        const float* xg = x + g * groupSize;
        __m512 maxAbs = _mm512_setzero_ps();
        for (int i = 0; i < groupSize; i += 16) maxAbs = _mm512_max_ps(maxAbs, _mm512_abs_ps(_mm512_loadu_ps(xg + i)));
        const float m = _mm512_reduce_max_ps(maxAbs);
        const bool zero = !(m >= 1e-20f);
        const __m512 inv = _mm512_set1_ps(zero ? 0.0f : 32767.0f / m);
        __m512i total = _mm512_setzero_si512();
        for (int i = 0; i < groupSize; i += 16) {
            const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xg + i), inv));
            total = _mm512_add_epi32(total, q);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + g * groupSize + i), _mm512_cvtepi32_epi16(q));
        }
        scales[g] = zero ? 0.0f : m / 32767.0f;
        const int32_t levelSum = _mm512_reduce_add_epi32(total);
        sums[g] = scales[g] * static_cast<float>(levelSum);
        residuals[g] = groupResidualParts(xg, groupSize, scales[g], levelSum);
    }
}

// Each panel's 16 scales, 16 biases and 16 group means per group (after all panels, 48 floats a
// panel and group; rows past rowEnd zero), from the panels' sums of levels (`levelSums`, per panel
// and group the 16 rows' sums), 16 groups at a time: a row's 16 scales and biases are one register
// each, transposed so that every group's 16 rows are one store.
void unpackGroupParameters(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, const int32_t* levelSums, float* parameters) {
    const int64_t rows = rowEnd - rowBegin, panelCount = (rows + 15) / 16, groups = w.groupsPerRow();
    const __m512 size = _mm512_set1_ps(static_cast<float>(w.groupSize));
    for (int64_t p = 0; p < panelCount; ++p) {
        const int64_t first = rowBegin + p * 16;
        const int count = static_cast<int>(std::min<int64_t>(rowEnd - first, 16));
        for (int64_t g0 = 0; g0 < groups; g0 += 16) {
            const int width = static_cast<int>(std::min<int64_t>(groups - g0, 16));
            const __mmask16 mask = firstLanes(width);
            __m512 scale[16], bias[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) {
                const int64_t index = (first + i) * groups + g0;
                if (i >= count) {
                    scale[i] = bias[i] = _mm512_setzero_ps();
                } else if (w.scalesBf16 != nullptr) {
                    const auto widen = [&](const std::byte* at) {
                        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(mask, at + index * 2)), 16));
                    };
                    scale[i] = widen(w.scalesBf16);
                    bias[i] = widen(w.biasesBf16);
                } else {
                    scale[i] = _mm512_maskz_loadu_ps(mask, w.scales + index);
                    bias[i] = _mm512_maskz_loadu_ps(mask, w.biases + index);
                }
            }
            transpose16(scale);
            transpose16(bias);
            for (int k = 0; k < width; ++k) {
                const int64_t group = p * groups + g0 + k;
                float* pg = parameters + group * 48;
                const __m512 levels = _mm512_cvtepi32_ps(_mm512_load_si512(levelSums + group * 16));
                _mm512_store_ps(pg, scale[k]);
                _mm512_store_ps(pg + 16, bias[k]);
                // groupMean's operations, lane by lane.
                _mm512_store_ps(pg + 32, _mm512_fmadd_ps(scale[k], _mm512_div_ps(levels, size), bias[k]));
            }
        }
    }
}

thread_local std::vector<int32_t> levelSumScratch;

// Rows [rowBegin, rowEnd) of a 4-bit matrix unpacked into panels of 16 rows: for every column pair
// (one weight byte: the low nibble the even column, the high one the odd), the 16 rows' two levels as
// one 32-bit value each, 64 bytes a pair, rows past rowEnd zero; after all panels, each panel's 16
// scales, 16 biases and 16 group means per group. Sixteen rows' next 16 bytes are widened and transposed in
// registers, so every pair is one store.
// In `TileRuns` form (groups of a multiple of 64) each panel's first half holds runs of four columns
// instead, the 16 rows' four levels as bytes (q0, q1, q2, q3: the AMX tile's B rows), 64 bytes a
// run: sixteen rows' next 32 bytes are widened to a byte a level and transposed the same way.
template <bool TileRuns>
void unpackPanelsAs(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, int16_t* scratch) {
    const int64_t rows = rowEnd - rowBegin, panelCount = (rows + 15) / 16;
    const int64_t panelStride = w.cols * 16, groups = w.groupsPerRow();
    const int64_t rowBytes = w.wordsPerRow() * 4, groupBytes = w.groupSize / 2;
    constexpr int64_t step = TileRuns ? 32 : 16;  // packed bytes of a row a transpose takes
    const __m512i halves = _mm512_set1_epi32(0xffff), lowBytes = _mm512_set1_epi32(0x00ff00ff);
    // Per panel and group the 16 rows' sums of levels, for the group means.
    levelSumScratch.resize(static_cast<size_t>(panelCount * groups * 16 + 16));
    auto* levelSums = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(levelSumScratch.data()) + 63) & ~uintptr_t{63});
    for (int64_t p = 0; p < panelCount; ++p) {
        __m512i sums = _mm512_setzero_si512();
        const int64_t first = rowBegin + p * 16;
        const int count = static_cast<int>(std::min<int64_t>(rowEnd - first, 16));
        int16_t* panel = scratch + p * panelStride;
        for (int64_t j0 = 0; j0 < rowBytes; j0 += step) {
            __m512 r[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) {
                if (i >= count) {
                    r[i] = _mm512_setzero_ps();
                    continue;
                }
                const std::byte* bytes = w.words + (first + i) * rowBytes + j0;
                if constexpr (TileRuns) {
                    // A 16-bit lane a weight byte: its low nibble as the low byte, its high one as the high byte.
                    const __m512i d = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)));
                    r[i] = _mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(d, _mm512_set1_epi16(0x0f)),
                                                               _mm512_slli_epi16(_mm512_and_si512(d, _mm512_set1_epi16(0xf0)), 4)));
                } else {
                    const __m512i d = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
                    r[i] = _mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(d, _mm512_set1_epi32(0x0f)),
                                                               _mm512_slli_epi32(_mm512_and_si512(d, _mm512_set1_epi32(0xf0)), 12)));
                }
            }
            transpose16(r);
            // Each lane a row's levels of the step, as bytes (at most 15 * 16 each over a step's 16
            // registers) or 16-bit halves.
            __m512i levels = _mm512_setzero_si512();
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) {
                _mm512_store_ps(reinterpret_cast<float*>(reinterpret_cast<char*>(panel) + j0 * (TileRuns ? 32 : 64) + k * 64), r[k]);
                levels = TileRuns ? _mm512_add_epi8(levels, _mm512_castps_si512(r[k])) : _mm512_add_epi32(levels, _mm512_castps_si512(r[k]));
            }
            if constexpr (TileRuns) levels = _mm512_add_epi32(_mm512_and_si512(levels, lowBytes), _mm512_and_si512(_mm512_srli_epi32(levels, 8), lowBytes));
            sums = _mm512_add_epi32(sums, _mm512_add_epi32(_mm512_and_si512(levels, halves), _mm512_srli_epi32(levels, 16)));
            if ((j0 + step) % groupBytes == 0) {
                _mm512_store_si512(levelSums + (p * groups + (j0 + step) / groupBytes - 1) * 16, sums);
                sums = _mm512_setzero_si512();
            }
        }
    }
    unpackGroupParameters(w, rowBegin, rowEnd, levelSums, reinterpret_cast<float*>(scratch + panelCount * panelStride));
}

void unpackPanels(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, int16_t* scratch) { unpackPanelsAs<false>(w, rowBegin, rowEnd, scratch); }

typedef int32_t AliasedInt32 __attribute__((may_alias));

// Rows [0, rows) of `tokens` tokens' running sums (ldSums floats apart) into y, a token's row at a time.
void copySums(const float* partial, int64_t ldSums, int64_t tokens, int64_t rows, float* y, int64_t ldy) {
    for (int64_t t = 0; t < tokens; ++t)
        for (int64_t r = 0; r < rows; r += 16) {
            const int64_t count = std::min<int64_t>(rows - r, 16);
            const auto mask = firstLanes(count);
            _mm512_mask_storeu_ps(y + t * ldy + r, mask, _mm512_load_ps(partial + t * ldSums + r));
        }
}

#pragma GCC push_options
#pragma GCC target("avx512vnni")
#define INT_TILE_NAME intTileVnni
#define INT_TILE_ROWS_NAME intTileRowsVnni
#define INT_TOKENS_NAME intTokensVnni
// In assembly: GCC 12 copies the accumulator around the intrinsic's instruction.
#define PAIR_STEP(acc, a, b) __asm__("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b))
#include "runtime/kernels/IntTokensAvx512.inc"
#undef INT_TILE_NAME
#undef INT_TILE_ROWS_NAME
#undef INT_TOKENS_NAME
#undef PAIR_STEP
#pragma GCC pop_options

#define INT_TILE_NAME intTilePlain
#define INT_TILE_ROWS_NAME intTileRowsPlain
#define INT_TOKENS_NAME intTokensPlain
#define PAIR_STEP(acc, a, b) acc = _mm512_add_epi32(acc, _mm512_madd_epi16(a, b))
#include "runtime/kernels/IntTokensAvx512.inc"
#undef INT_TILE_NAME
#undef INT_TILE_ROWS_NAME
#undef INT_TOKENS_NAME
#undef PAIR_STEP

template <bool Vnni>
void quantMatMulInt(const QuantMatrixView& w, const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                    float* y, int64_t ldy, int16_t* scratch) {
    unpackPanels(w, rowBegin, rowEnd, scratch);
    // The running sums after the panels and their parameters (a multiple of 64 bytes from the start).
    const int64_t padded = (rowEnd - rowBegin + 15) / 16 * 16;
    float* partial = reinterpret_cast<float*>(scratch + padded * w.cols + padded * w.groupsPerRow() * 6);
    for (int64_t t0 = tokenBegin; t0 < tokenEnd; t0 += intSliceTokens) {
        const int64_t t1 = std::min(tokenEnd, t0 + intSliceTokens);
        if constexpr (Vnni) intTokensVnni(w, x, t0, t1, rowEnd - rowBegin, y + rowBegin, ldy, scratch, partial);
        else intTokensPlain(w, x, t0, t1, rowEnd - rowBegin, y + rowBegin, ldy, scratch, partial);
    }
}

// The layer norm with the scalar kernel's double-precision sums, 16 values (two registers of doubles)
// at a time; the mean and variance sum in another order, so they may differ from it in the last bits.
void layerNorm(const float* x, const float* weight, const float* bias, float* out, int64_t n, float eps) {
    auto low = [](__m512 v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); };
    auto high = [](__m512 v) { return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))); };
    auto part = [&](int64_t i) {
        const __mmask16 mask = firstLanes(n - i);
        return std::pair{mask, _mm512_maskz_loadu_ps(mask, x + i)};
    };
    __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
    for (int64_t i = 0; i < n; i += 16) {
        const __m512 v = part(i).second;
        s0 = _mm512_add_pd(s0, low(v));
        s1 = _mm512_add_pd(s1, high(v));
    }
    const double mean = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1)) / static_cast<double>(n);
    const __m512d m = _mm512_set1_pd(mean);
    s0 = _mm512_setzero_pd();
    s1 = _mm512_setzero_pd();
    for (int64_t i = 0; i < n; i += 16) {
        const auto [mask, v] = part(i);
        // Masked-off values are zeros, whose (0 - mean)^2 must not count.
        const __m512d d0 = _mm512_maskz_sub_pd(static_cast<__mmask8>(mask), low(v), m);
        const __m512d d1 = _mm512_maskz_sub_pd(static_cast<__mmask8>(mask >> 8), high(v), m);
        s0 = _mm512_fmadd_pd(d0, d0, s0);
        s1 = _mm512_fmadd_pd(d1, d1, s1);
    }
    const double variance = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1)) / static_cast<double>(n);
    const __m512d inv = _mm512_set1_pd(1.0 / std::sqrt(variance + eps));
    for (int64_t i = 0; i < n; i += 16) {
        const auto [mask, v] = part(i);
        const __m256 f0 = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_sub_pd(low(v), m), inv));
        const __m256 f1 = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_sub_pd(high(v), m), inv));
        const __m512 normed = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(f0)), _mm256_castps_pd(f1), 1));
        const __m512 result = _mm512_add_ps(_mm512_mul_ps(normed, _mm512_maskz_loadu_ps(mask, weight + i)), _mm512_maskz_loadu_ps(mask, bias + i));
        _mm512_mask_storeu_ps(out + i, mask, result);
    }
}

// The RMS norm with the scalar kernel's double-precision sum of squares, 16 values (two registers of
// doubles) at a time; the sum runs in another order, so the scale may differ in the last bits.
void rmsNorm(const float* x, const float* weight, float* out, int64_t n, float eps) {
    __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 mask = firstLanes(n - i);
        const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
        const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
        const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
        s0 = _mm512_fmadd_pd(lo, lo, s0);
        s1 = _mm512_fmadd_pd(hi, hi, s1);
    }
    const double sum = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
    const float inverse = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
    const __m512 inv = _mm512_set1_ps(inverse);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 mask = firstLanes(n - i);
        const __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, x + i), inv);
        _mm512_mask_storeu_ps(out + i, mask, _mm512_mul_ps(v, _mm512_maskz_loadu_ps(mask, weight + i)));
    }
}

// The names the shared elementwise kernels (VectorElementwise.inc) are written over, for 16-float registers.
using VEC = __m512;
constexpr int W = 16;
#define MIN _mm512_min_ps
#define MAX _mm512_max_ps
#define ADD _mm512_add_ps
#define SUB _mm512_sub_ps
#define MUL _mm512_mul_ps
#define DIV _mm512_div_ps
#define FMADD _mm512_fmadd_ps
#define FNMADD _mm512_fnmadd_ps
#define SET1 _mm512_set1_ps
#define LOAD _mm512_loadu_ps
#define STORE _mm512_storeu_ps
#define ROUND(v) _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)
#define POW2N(n) _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23))
#define ZERO_WHERE_EQUAL(e, v, value) _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, value, _CMP_NEQ_UQ), e)
#define HMAX _mm512_reduce_max_ps
#define ABS(v) _mm512_abs_ps(v)
#define COPYSIGN(m, s) _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(m), _mm512_and_si512(_mm512_castps_si512(s), _mm512_set1_epi32(INT32_MIN))))
#define HSUM _mm512_reduce_add_ps
#define PICK_LE(a, b, x, y) _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, b, _CMP_LE_OQ), y, x)

#include "runtime/kernels/VectorElementwise.inc"
#include "runtime/kernels/VectorAttention.inc"

// The 8-bit integer token-block product: on VNNI one vpdpbusd a step, which sums the byte products
// without clipping them to int16 pairs, the same integers as the AVX2 pair of instructions for the
// 7-bit weights that quantizeInt8Rows makes; without VNNI the AVX2 product.
#pragma GCC push_options
#pragma GCC target("avx512vnni")
#define INT8_QUAD_STEP(acc, levels, rows) acc = _mm256_dpbusd_epi32(acc, levels, rows)
#define INT8_ROWS_TILE int8RowsTileVnni
#define INT8_ROWS_TOKENS int8RowsTokensVnni
#define INT8_ROWS_MATMUL int8RowsMatMulVnni
#include "runtime/kernels/Int8RowsTile.inc"
#undef INT8_QUAD_STEP
#undef INT8_ROWS_TILE
#undef INT8_ROWS_TOKENS
#undef INT8_ROWS_MATMUL
#pragma GCC pop_options

// The 8-bit row product is the AVX2 one. The two-plane setting keeps these tables' own exact
// products (VNNI's vpdpbusd takes the planes with fewer instructions; not timed against the AVX2 pair).
// The tables are made on first use, never at start-up: this file's code may run only after cpuid.
KernelTable withInt8Rows(KernelTable t) {
    t.quantMatVecInt8 = avx2QuantMatVecInt8;
    t.int8RowsMatMul = avx2Int8RowsMatMul;
    t.quantizeU8Token = avx2QuantizeU8Token;
    return t;
}

const KernelTable& vnniTable() {
    static const KernelTable table = [] {
        KernelTable t = withInt8Rows({"avx512", quantMatVec, quantizeInput, quantMatVecInt<true>, dequantizeRows, dot, axpy, denseMatVec,
                                      avx2PackTokens, packInput, quantMatMul, denseMatMul, softmax, swiGlu, geluTanh, geluErf, layerNorm,
                                      rmsNorm, quantizeTokens, quantMatMulInt<true>, causalAttention, nullptr});
        t.int8RowsMatMul = int8RowsMatMulVnni;
        return t;
    }();
    return table;
}

const KernelTable& plainTable() {
    static const KernelTable table = withInt8Rows({"avx512 (no VNNI)", quantMatVec, quantizeInput, quantMatVecInt<false>, dequantizeRows,
                                                   dot, axpy, denseMatVec, avx2PackTokens, packInput, quantMatMul, denseMatMul, softmax,
                                                   swiGlu, geluTanh, geluErf, layerNorm, rmsNorm, quantizeTokens, quantMatMulInt<false>,
                                                   causalAttention, nullptr});
    return table;
}

}  // namespace

const KernelTable& avx512KernelTable(bool vnni) { return vnni ? vnniTable() : plainTable(); }

void avx512UnpackPanels(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, int16_t* scratch) { unpackPanels(w, rowBegin, rowEnd, scratch); }
void avx512UnpackTilePanels(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, int16_t* scratch) {
    unpackPanelsAs<true>(w, rowBegin, rowEnd, scratch);
}

void avx512MultiplyRows(const float* rows, int64_t cols, const float* packed, int64_t groupStride, int64_t tokenBegin, int64_t tokenEnd,
                        int64_t rowBegin, int64_t rowEnd, float* y, int64_t ldy, bool fetchAhead, const float* bias) {
    multiplyRows(rows, cols, packed, groupStride, tokenBegin, tokenEnd, rowBegin, rowEnd, y, ldy, fetchAhead, bias);
}

}  // namespace tessaril::runtime::kernels
