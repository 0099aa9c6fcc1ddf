// AVX-512 kernels (F, BW, VL). This file is compiled with its own -mavx512* flags and only entered
// after cpuid reported those features and the operating system enabled their registers.
#include "runtime/kernels/Kernels.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <immintrin.h>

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
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
        acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), acc1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

void axpy(float a, const float* x, float* y, int64_t n) {
    const __m512 av = _mm512_set1_ps(a);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_fmadd_ps(av, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    if (i < n) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, mask, _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(mask, x + i), _mm512_maskz_loadu_ps(mask, y + i)));
    }
}

void denseMatVec(const float* w, int64_t cols, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = dot(w + r * cols, x, cols);
}

// Prefill products use the AVX2 tile (6 rows by 16 tokens): measured on a processor that runs every
// 512-bit multiply-add as two 256-bit halves (AMD Zen 4), an 8-by-32 tile of 512-bit registers ran
// markedly slower for the same peak, and the AVX2 tile keeps the two multiply-add pipes as busy.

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

#include "runtime/kernels/VectorElementwise.inc"

const KernelTable table{"avx512", quantMatVec, dequantizeRows, dot, axpy, denseMatVec, avx2PackTokens, avx2PackInput, avx2QuantMatMul, avx2DenseMatMul,
                         softmax, swiGlu, geluTanh, geluErf};

}  // namespace

const KernelTable& avx512KernelTable() { return table; }

}  // namespace tessaril::runtime::kernels
