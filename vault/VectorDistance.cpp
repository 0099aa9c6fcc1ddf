// Built with floating-point contraction off: a fused multiply-add would round differently from the
// extension's separate multiply and add.
#include "vault/VectorDistance.hpp"

#include <immintrin.h>

#include <cmath>

namespace tessaril::vector_distance {
namespace {

constexpr std::size_t kLanes = 8;

float squares(const float* values, std::size_t count) {
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += values[i] * values[i];
    return sum;
}

float distanceOf(float dot, float rowSquares, float querySquares) {
    return static_cast<float>(
        1 - (dot / (std::sqrt(static_cast<double>(rowSquares)) * std::sqrt(static_cast<double>(querySquares)))));
}

// Eight rows, one row per lane: each lane adds its terms in index order, as the single-row loop does, so the
// sums are the same while the eight dependency chains run side by side.
void eightRows(const float* query, const float* const* rows, std::size_t count, float querySquares, float* distances) {
    typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
    Lanes dot = {}, rowSquares = {};
    for (std::size_t i = 0; i < count; ++i) {
        Lanes value;
        for (std::size_t lane = 0; lane < kLanes; ++lane) value[lane] = rows[lane][i];
        dot += value * query[i];
        rowSquares += value * value;
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) distances[lane] = distanceOf(dot[lane], rowSquares[lane], querySquares);
}

// The same sums with AVX2: the rows are read eight columns at a time and transposed in registers, so lane r
// still holds row r's terms in index order. Needs `count` to be a multiple of eight.
__attribute__((target("avx2"))) void eightRowsAvx2(const float* query, const float* const* rows, std::size_t count,
                                                   float querySquares, float* distances) {
    __m256 dot = _mm256_setzero_ps(), rowSquares = _mm256_setzero_ps();
    for (std::size_t i = 0; i < count; i += kLanes) {
        __m256 r[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) r[lane] = _mm256_loadu_ps(rows[lane] + i);
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        // Column j of the eight rows, j = 0..7.
        const __m256 column[kLanes] = {
            _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
            _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
            _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
            _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31),
        };
        for (std::size_t j = 0; j < kLanes; ++j) {
            dot = _mm256_add_ps(dot, _mm256_mul_ps(column[j], _mm256_set1_ps(query[i + j])));
            rowSquares = _mm256_add_ps(rowSquares, _mm256_mul_ps(column[j], column[j]));
        }
    }
    alignas(32) float dots[kLanes], sums[kLanes];
    _mm256_store_ps(dots, dot);
    _mm256_store_ps(sums, rowSquares);
    for (std::size_t lane = 0; lane < kLanes; ++lane) distances[lane] = distanceOf(dots[lane], sums[lane], querySquares);
}

bool hasAvx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

}  // namespace

float cosine(const float* a, const float* b, std::size_t count) {
    float dot = 0, aSquares = 0, bSquares = 0;
    for (std::size_t i = 0; i < count; ++i) {
        dot += a[i] * b[i];
        aSquares += a[i] * a[i];
        bSquares += b[i] * b[i];
    }
    return distanceOf(dot, aSquares, bSquares);
}

void cosineMany(const float* query, const float* const* rows, std::size_t rowCount, std::size_t count,
                float* distances) {
    // The query's sum of squares is the same for every row: taken once, in the same order.
    const float querySquares = squares(query, count);
    const bool avx2 = count % kLanes == 0 && hasAvx2();
    std::size_t row = 0;
    for (; row + kLanes <= rowCount; row += kLanes) {
        if (avx2) eightRowsAvx2(query, rows + row, count, querySquares, distances + row);
        else eightRows(query, rows + row, count, querySquares, distances + row);
    }
    for (; row < rowCount; ++row) distances[row] = cosine(rows[row], query, count);
}

}  // namespace tessaril::vector_distance
