#pragma once

// Cosine distance between stored vectors, computed the way the vector extension's `vec_distance_cosine`
// computes it, bit for bit: single-precision sums of the products and squares, taken in index order, the
// square roots and the quotient in double precision, the result rounded back to single precision. Searches
// that score vectors here instead of through SQL rank exactly as the SQL scoring would.

#include <cstddef>

namespace tessaril::vector_distance {

// NaN when either vector has no length.
float cosine(const float* a, const float* b, std::size_t count);

// The distances of `rows` stored vectors to one query, `rows[k]` pointing at `count` floats; written to
// `distances[k]`. The same values as `cosine` for each row.
void cosineMany(const float* query, const float* const* rows, std::size_t rowCount, std::size_t count,
                float* distances);

}  // namespace tessaril::vector_distance
