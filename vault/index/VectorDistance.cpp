// Built with floating-point contraction off: a fused multiply-add would round differently from the
// extension's separate multiply and add.
#include "vault/index/VectorDistance.hpp"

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

// The same sums with AVX2: the rows are read four columns at a time and transposed in registers, so lane r
// still holds row r's terms in index order. Needs `count` to be a multiple of four.
__attribute__((target("avx2"), always_inline)) inline void addColumn(__m256 column, const float* queryValue, __m256& dot,
                                                                 __m256& rowSquares) {
    dot = _mm256_add_ps(dot, _mm256_mul_ps(column, _mm256_broadcast_ss(queryValue)));
    rowSquares = _mm256_add_ps(rowSquares, _mm256_mul_ps(column, column));
}

// Rows k and k + 4, four values each from `i`, as the low and high halves of one register.
__attribute__((target("avx2"), always_inline)) inline __m256 pairedRows(const float* low, const float* high, std::size_t i) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low + i)), _mm_loadu_ps(high + i), 1);
}

__attribute__((target("avx2"))) void eightRowsAvx2(const float* query, const float* const* rows, std::size_t count,
                                                   float querySquares, float* distances) {
    __m256 dot = _mm256_setzero_ps(), rowSquares = _mm256_setzero_ps();
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4], *r5 = rows[5],
                *r6 = rows[6], *r7 = rows[7];
    for (std::size_t i = 0; i < count; i += 4) {
        // Four columns of the eight rows: a 4 × 4 transpose in each half, so lane r holds row r.
        const __m256 a0 = pairedRows(r0, r4, i), a1 = pairedRows(r1, r5, i);
        const __m256 a2 = pairedRows(r2, r6, i), a3 = pairedRows(r3, r7, i);
        const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
        const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
        // Column j of the eight rows, j = i..i+3, added in index order.
        addColumn(_mm256_shuffle_ps(t0, t2, 0x44), query + i, dot, rowSquares);
        addColumn(_mm256_shuffle_ps(t0, t2, 0xEE), query + i + 1, dot, rowSquares);
        addColumn(_mm256_shuffle_ps(t1, t3, 0x44), query + i + 2, dot, rowSquares);
        addColumn(_mm256_shuffle_ps(t1, t3, 0xEE), query + i + 3, dot, rowSquares);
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
    const bool avx2 = count % 4 == 0 && hasAvx2();
    std::size_t row = 0;
    for (; row + kLanes <= rowCount; row += kLanes) {
        if (avx2) eightRowsAvx2(query, rows + row, count, querySquares, distances + row);
        else eightRows(query, rows + row, count, querySquares, distances + row);
    }
    for (; row < rowCount; ++row) distances[row] = cosine(rows[row], query, count);
}

}  // namespace tessaril::vector_distance
