#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tessaril::runtime {

class ComputePool;

namespace ops {

// out = x / sqrt(mean(x^2) + eps) * weight   (out may alias x)
void rmsNorm(const float* x, const float* weight, float* out, int64_t n, float eps);
// out = (x - mean) / sqrt(var + eps) * weight + bias   (out may alias x)
void layerNorm(const float* x, const float* weight, const float* bias, float* out, int64_t n, float eps);
// In-place softmax; entries equal to the lowest float count as masked (all masked: uniform).
void softmax(float* x, int64_t n);
// out[i] = silu(gate[i]) * up[i]
void swiGlu(const float* gate, const float* up, float* out, int64_t n);
// In-place GELU: the exact erf form, or the tanh approximation.
void gelu(float* x, int64_t n, bool tanhApproximation);

// Rotary position embedding with the halves layout (x[i] pairs with x[i + d/2]).
class RopeTable {
public:
    RopeTable(int64_t headDim, double theta);
    // Rotates one head vector of headDim values for the given position.
    void apply(float* head, int64_t position) const;
    // The cosines and sines of one position (headDim / 2 each), to rotate many heads with rotate().
    void angles(int64_t position, float* cosines, float* sines) const;
    void rotate(float* head, const float* cosines, const float* sines) const;
    int64_t headDim() const { return headDim_; }

private:
    int64_t headDim_;
    std::vector<double> inverseFrequencies_;
};

// Scaled dot-product attention with grouped key/value heads. Queries are rows of `q` (heads * headDim
// values each, row stride qStride); keys and values are rows 0..keyCount-1 of `k` and `v` (kvHeads *
// headDim values, row stride kvStride). Output rows have stride outStride.
struct AttentionShape {
    int64_t queryCount = 0;
    int64_t keyCount = 0;
    int64_t heads = 0;
    int64_t kvHeads = 0;
    int64_t headDim = 0;
    int64_t qStride = 0;
    int64_t kvStride = 0;
    int64_t outStride = 0;
    float scale = 1.0f;
    // Causal: query t sees keys 0..(keyCount - queryCount + t). Otherwise every key, except those whose
    // keyValid entry is 0 (when keyValid is given).
    bool causal = true;
    const uint8_t* keyValid = nullptr;
};

// A step run inside the attention tasks once output rows [t0, t1), columns [c0, c1) (whole heads) are
// written, while they are still in the core's cache: a caller lays them out for the next product there.
// t0 is a multiple of 64 or the only row of a one-query task.
using AttentionFinish = std::function<void(int64_t t0, int64_t t1, int64_t c0, int64_t c1)>;

void attention(const AttentionShape& shape, const float* q, const float* k, const float* v, float* out, ComputePool& pool,
               const AttentionFinish* finish = nullptr);

// The same computation in plain loops, used as the oracle in tests.
void attentionReference(const AttentionShape& shape, const float* q, const float* k, const float* v, float* out);

// Makes BLAS single-threaded (once per process); every caller of BLAS inside the pool's tasks calls it
// first, or BLAS starts threads of its own in each task.
void ensureSerialBlas();

// C[m x n] = A[m x k] * B[n x k]^T (row-major, leading dimensions given). Uses BLAS, single-threaded.
void gemmTransposedB(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                     int64_t ldc, float beta = 0.0f);
// C[m x n] = A[m x k] * B[k x n]
void gemm(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc);

}  // namespace ops
}  // namespace tessaril::runtime
