// AVX2 + FMA kernels. This file is compiled with -mavx2 -mfma -mf16c and only entered after cpuid
// reported those features.
#include "runtime/kernels/Kernels.hpp"

#include <cstring>
#include <immintrin.h>

namespace tessaril::runtime::kernels {

namespace {

inline float horizontalSum(__m256 v) {
    const __m128 low = _mm256_castps256_ps128(v);
    const __m128 high = _mm256_extractf128_ps(v, 1);
    __m128 sum = _mm_add_ps(low, high);
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    return _mm_cvtss_f32(sum);
}

inline uint32_t loadWord(const std::byte* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

// Eight quantised values starting at `p` as floats (4 bits: one word; 8 bits: two words).
template <int Bits>
inline __m256 loadEight(const std::byte* p) {
    if constexpr (Bits == 4) {
        const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
        const __m256i q = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(loadWord(p))), shifts),
                                           _mm256_set1_epi32(0xf));
        return _mm256_cvtepi32_ps(q);
    } else {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    }
}

template <int Bits>
float rowDot(const QuantMatrixView& w, int64_t r, const float* x) {
    constexpr int bytesPerEight = Bits;  // 8 values * Bits / 8
    const std::byte* row = w.words + r * w.wordsPerRow() * 4;
    const float* scales = w.scales + r * w.groupsPerRow();
    const float* biases = w.biases + r * w.groupsPerRow();
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    const int64_t groups = w.groupsPerRow();
    const int eightsPerGroup = w.groupSize / 8;
    for (int64_t g = 0; g < groups; ++g) {
        const __m256 s = _mm256_set1_ps(scales[g]);
        const __m256 b = _mm256_set1_ps(biases[g]);
        const std::byte* p = row + g * eightsPerGroup * bytesPerEight;
        const float* xg = x + g * w.groupSize;
        for (int k = 0; k < eightsPerGroup; k += 2) {
            const __m256 w0 = _mm256_fmadd_ps(loadEight<Bits>(p + k * bytesPerEight), s, b);
            const __m256 w1 = _mm256_fmadd_ps(loadEight<Bits>(p + (k + 1) * bytesPerEight), s, b);
            acc0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xg + k * 8), acc0);
            acc1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(xg + k * 8 + 8), acc1);
        }
    }
    return horizontalSum(_mm256_add_ps(acc0, acc1));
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
    constexpr int bytesPerEight = Bits;
    const int eightsPerGroup = w.groupSize / 8;
    for (int64_t r = rowBegin; r < rowEnd; ++r) {
        const std::byte* row = w.words + r * w.wordsPerRow() * 4;
        const float* scales = w.scales + r * w.groupsPerRow();
        const float* biases = w.biases + r * w.groupsPerRow();
        float* o = out + (r - rowBegin) * w.cols;
        for (int64_t g = 0; g < w.groupsPerRow(); ++g) {
            const __m256 s = _mm256_set1_ps(scales[g]);
            const __m256 b = _mm256_set1_ps(biases[g]);
            const std::byte* p = row + g * eightsPerGroup * bytesPerEight;
            for (int k = 0; k < eightsPerGroup; ++k)
                _mm256_storeu_ps(o + g * w.groupSize + k * 8, _mm256_fmadd_ps(loadEight<Bits>(p + k * bytesPerEight), s, b));
        }
    }
}

void dequantizeRows(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, float* out) {
    if (w.bits == 4) dequantizeRowsT<4>(w, rowBegin, rowEnd, out);
    else dequantizeRowsT<8>(w, rowBegin, rowEnd, out);
}

float dot(const float* a, const float* b, int64_t n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    float sum = horizontalSum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void axpy(float a, const float* x, float* y, int64_t n) {
    const __m256 av = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += a * x[i];
}

void denseMatVec(const float* w, int64_t cols, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = dot(w + r * cols, x, cols);
}

const KernelTable table{"avx2", quantMatVec, dequantizeRows, dot, axpy, denseMatVec};

}  // namespace

const KernelTable& avx2KernelTable() { return table; }

}  // namespace tessaril::runtime::kernels
