// Built with floating-point contraction off: a fused multiply-add would round differently from the
// extension's separate multiply and add.
#include "vault/VectorDistance.hpp"

#include <cmath>

namespace tessaril::vector_distance {

float cosine(const float* a, const float* b, std::size_t count) {
    float dot = 0, aSquares = 0, bSquares = 0;
    for (std::size_t i = 0; i < count; ++i) {
        dot += a[i] * b[i];
        aSquares += a[i] * a[i];
        bSquares += b[i] * b[i];
    }
    return static_cast<float>(1 - (dot / (std::sqrt(static_cast<double>(aSquares)) * std::sqrt(static_cast<double>(bSquares)))));
}

void cosineMany(const float* query, const float* const* rows, std::size_t rowCount, std::size_t count,
                float* distances) {
    // Eight rows at a time, one row per lane: each lane adds its terms in index order, as the single-row
    // loop does, so the sums are the same while the eight dependency chains run side by side.
    constexpr std::size_t lanes = 8;
    typedef float Lanes __attribute__((vector_size(lanes * sizeof(float))));
    std::size_t row = 0;
    for (; row + lanes <= rowCount; row += lanes) {
        Lanes dot = {}, rowSquares = {}, querySquares = {};
        for (std::size_t i = 0; i < count; ++i) {
            Lanes value;
            for (std::size_t lane = 0; lane < lanes; ++lane) value[lane] = rows[row + lane][i];
            const float q = query[i];
            dot += value * q;
            rowSquares += value * value;
            querySquares += q * q;
        }
        for (std::size_t lane = 0; lane < lanes; ++lane)
            distances[row + lane] = static_cast<float>(
                1 - (dot[lane] / (std::sqrt(static_cast<double>(rowSquares[lane])) *
                                  std::sqrt(static_cast<double>(querySquares[lane])))));
    }
    for (; row < rowCount; ++row) distances[row] = cosine(rows[row], query, count);
}

}  // namespace tessaril::vector_distance
