// AVX-512 kernels (F, BW, VL). This file is compiled with its own -mavx512* flags and only entered
// after cpuid reported those features and the operating system enabled their registers.
#include "runtime/kernels/Kernels.hpp"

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

template <int Bits>
float rowDot(const QuantMatrixView& w, int64_t r, const float* x) {
    constexpr int bytesPerSixteen = 2 * Bits;
    const std::byte* row = w.words + r * w.wordsPerRow() * 4;
    const float* scales = w.scales + r * w.groupsPerRow();
    const float* biases = w.biases + r * w.groupsPerRow();
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    const int64_t groups = w.groupsPerRow();
    const int sixteensPerGroup = w.groupSize / 16;
    for (int64_t g = 0; g < groups; ++g) {
        const __m512 s = _mm512_set1_ps(scales[g]);
        const __m512 b = _mm512_set1_ps(biases[g]);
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

void quantMatVec(const QuantMatrixView& w, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    if (w.bits == 4) {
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
        const float* scales = w.scales + r * w.groupsPerRow();
        const float* biases = w.biases + r * w.groupsPerRow();
        float* o = out + (r - rowBegin) * w.cols;
        for (int64_t g = 0; g < w.groupsPerRow(); ++g) {
            const __m512 s = _mm512_set1_ps(scales[g]);
            const __m512 b = _mm512_set1_ps(biases[g]);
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

const KernelTable table{"avx512", quantMatVec, dequantizeRows, dot, axpy, denseMatVec};

}  // namespace

const KernelTable& avx512KernelTable() { return table; }

}  // namespace tessaril::runtime::kernels
