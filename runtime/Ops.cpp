#include "runtime/Ops.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/kernels/Kernels.hpp"

#include <cblas.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

namespace tessaril::runtime::ops {

// BLAS runs single-threaded inside our own pool's threads: one set of threads for the whole runtime.
void ensureSerialBlas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

void rmsNorm(const float* x, const float* weight, float* out, int64_t n, float eps) { kernels::bestKernels().rmsNorm(x, weight, out, n, eps); }

void layerNorm(const float* x, const float* weight, const float* bias, float* out, int64_t n, float eps) {
    kernels::bestKernels().layerNorm(x, weight, bias, out, n, eps);
}

void softmax(float* x, int64_t n) { kernels::bestKernels().softmax(x, n); }

void swiGlu(const float* gate, const float* up, float* out, int64_t n) { kernels::bestKernels().swiGlu(gate, up, out, n); }

void gelu(float* x, int64_t n, bool tanhApproximation) {
    if (tanhApproximation) {
        const float c = std::sqrt(2.0f / static_cast<float>(M_PI));
        for (int64_t i = 0; i < n; ++i) {
            const float v = x[i];
            x[i] = 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
        }
    } else {
        kernels::bestKernels().geluErf(x, n);
    }
}

RopeTable::RopeTable(int64_t headDim, double theta) : headDim_(headDim) {
    const int64_t half = headDim / 2;
    inverseFrequencies_.resize(static_cast<size_t>(half));
    for (int64_t i = 0; i < half; ++i)
        inverseFrequencies_[static_cast<size_t>(i)] = std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(headDim));
}

void RopeTable::angles(int64_t position, float* cosines, float* sines) const {
    const int64_t half = headDim_ / 2;
    for (int64_t i = 0; i < half; ++i) {
        const double angle = static_cast<double>(position) * inverseFrequencies_[static_cast<size_t>(i)];
        cosines[i] = static_cast<float>(std::cos(angle));
        sines[i] = static_cast<float>(std::sin(angle));
    }
}

void RopeTable::rotate(float* head, const float* cosines, const float* sines) const {
    const int64_t half = headDim_ / 2;
    for (int64_t i = 0; i < half; ++i) {
        const float a = head[i];
        const float b = head[i + half];
        head[i] = a * cosines[i] - b * sines[i];
        head[i + half] = b * cosines[i] + a * sines[i];
    }
}

void RopeTable::apply(float* head, int64_t position) const {
    const int64_t half = headDim_ / 2;
    for (int64_t i = 0; i < half; ++i) {
        const double angle = static_cast<double>(position) * inverseFrequencies_[static_cast<size_t>(i)];
        const float c = static_cast<float>(std::cos(angle));
        const float s = static_cast<float>(std::sin(angle));
        const float a = head[i];
        const float b = head[i + half];
        head[i] = a * c - b * s;
        head[i + half] = b * c + a * s;
    }
}

void gemmTransposedB(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                     int64_t ldc, float beta) {
    ensureSerialBlas();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k),
                1.0f, a, static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

void gemm(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc) {
    ensureSerialBlas();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k),
                1.0f, a, static_cast<blasint>(lda), b, static_cast<blasint>(ldb), 0.0f, c, static_cast<blasint>(ldc));
}

namespace {

// Keys visible to query t (0-based within the block): [0, limit).
inline int64_t visibleKeys(const AttentionShape& s, int64_t t) {
    return s.causal ? std::min(s.keyCount, s.keyCount - s.queryCount + t + 1) : s.keyCount;
}

// The online-softmax block of queries [t0, t1) for the heads from firstHead on, which share the
// key and value rows at k and v.
kernels::CausalAttentionBlock attentionBlock(const AttentionShape& s, const float* q, const float* k, const float* v, float* out,
                                             int64_t kvStride, int64_t t0, int64_t t1, int64_t firstHead) {
    kernels::CausalAttentionBlock block;
    block.q = q + t0 * s.qStride + firstHead * s.headDim;
    block.k = k;
    block.v = v;
    block.out = out + t0 * s.outStride + firstHead * s.headDim;
    block.qStride = s.qStride;
    block.kvStride = kvStride;
    block.outStride = s.outStride;
    block.queries = t1 - t0;
    block.heads = s.heads / s.kvHeads;
    block.headDim = s.headDim;
    block.scale = s.scale;
    return block;
}

}  // namespace

void attention(const AttentionShape& s, const float* q, const float* k, const float* v, float* out, ComputePool& pool,
               const AttentionFinish* finish) {
    const auto& kern = kernels::bestKernels();
    const int64_t group = s.heads / s.kvHeads;
    if (s.queryCount <= 4) {
        // Decode: few queries; one task per (query, key/value head), with dot products over the cache
        // for every head that shares it, so its rows are read once. Over a very short cache the whole
        // step takes a microsecond or two, less than a loop on the pool; from a few dozen keys on, the
        // cache is read faster by all the threads than by the caller alone.
        const int64_t work = s.queryCount * s.heads * s.keyCount * s.headDim;
        const int64_t tasks = s.queryCount * s.kvHeads;
        const int64_t grain = work <= (int64_t(1) << 14) ? tasks : 1;
        // A head's rows lie kvStride floats apart, too far for the core's prefetchers: the rows a few
        // keys ahead are fetched while this one is used.
        constexpr int64_t rowsAhead = 4;
        const int64_t rowBytes = s.headDim * static_cast<int64_t>(sizeof(float));
        auto fetchRow = [&](const float* row) {
            for (int64_t b = 0; b < rowBytes; b += 64) __builtin_prefetch(reinterpret_cast<const char*>(row) + b);
        };
        pool.parallelFor(tasks, grain, [&](int64_t begin, int64_t end) {
            std::vector<float> scores(static_cast<size_t>(group * s.keyCount));
            for (int64_t task = begin; task < end; ++task) {
                const int64_t t = task / s.kvHeads;
                const int64_t kvh = task % s.kvHeads;
                const int64_t h0 = kvh * group;
                const float* keys = k + kvh * s.headDim;
                const float* values = v + kvh * s.headDim;
                const int64_t limit = visibleKeys(s, t);
                for (int64_t j = 0; j < limit; ++j) {
                    if (j + rowsAhead < limit) fetchRow(keys + (j + rowsAhead) * s.kvStride);
                    const bool valid = s.keyValid == nullptr || s.keyValid[j] != 0;
                    for (int64_t g = 0; g < group; ++g) {
                        const float* qh = q + t * s.qStride + (h0 + g) * s.headDim;
                        scores[static_cast<size_t>(g * s.keyCount + j)] = valid ? kern.dot(qh, keys + j * s.kvStride, s.headDim) * s.scale : -FLT_MAX;
                    }
                }
                for (int64_t g = 0; g < group; ++g) {
                    softmax(scores.data() + g * s.keyCount, limit);
                    float* oh = out + t * s.outStride + (h0 + g) * s.headDim;
                    std::fill(oh, oh + s.headDim, 0.0f);
                }
                for (int64_t j = 0; j < limit; ++j) {
                    if (j + rowsAhead < limit) fetchRow(values + (j + rowsAhead) * s.kvStride);
                    for (int64_t g = 0; g < group; ++g)
                        kern.axpy(scores[static_cast<size_t>(g * s.keyCount + j)], values + j * s.kvStride, out + t * s.outStride + (h0 + g) * s.headDim,
                                  s.headDim);
                }
                if (finish != nullptr)
                    for (int64_t g = 0; g < group; ++g) (*finish)(t, t + 1, (h0 + g) * s.headDim, (h0 + g + 1) * s.headDim);
            }
        });
        return;
    }
    // Causal prefill of a register's width of queries or more over more than a few dozen keys (fewer
    // queries would leave lanes empty; BLAS is faster there): the kernel table's online-softmax attention, per
    // (key/value head, block of queries) with the heads that share the key/value head together, the
    // blocks of the last queries (which see the most keys) first so the shorter ones fill the ends.
    constexpr int64_t shortKeys = 64;
    if (s.causal && s.keyValid == nullptr && s.queryCount >= 16 && s.keyCount > shortKeys && s.headDim % 16 == 0 && kern.causalAttention != nullptr &&
        &kern != &kernels::scalarKernels()) {
        constexpr int64_t rowsPerTask = 64;
        const int64_t blocks = (s.queryCount + rowsPerTask - 1) / rowsPerTask;
        // Rows of the cache lie kvHeads * headDim floats apart, often a multiple of 4 KB: the rows of a
        // step's keys then meet in the same few sets of the core's first-level cache and push each
        // other out. The keys and values are laid out head by head first, one parallel copy.
        const float* keys = k;
        const float* values = v;
        int64_t kvStride = s.kvStride;
        if (s.kvHeads > 1) {
            static thread_local std::vector<float> headMajor;
            const int64_t d = s.headDim, perHead = s.keyCount * d;
            if (headMajor.size() < static_cast<size_t>(2 * s.kvHeads * perHead)) headMajor.resize(static_cast<size_t>(2 * s.kvHeads * perHead));
            float* keyCopy = headMajor.data();
            float* valueCopy = keyCopy + s.kvHeads * perHead;
            pool.parallelFor(s.keyCount, 64, [&](int64_t j0, int64_t j1) {
                for (int64_t j = j0; j < j1; ++j)
                    for (int64_t h = 0; h < s.kvHeads; ++h) {
                        std::copy_n(k + j * s.kvStride + h * d, d, keyCopy + h * perHead + j * d);
                        std::copy_n(v + j * s.kvStride + h * d, d, valueCopy + h * perHead + j * d);
                    }
            });
            keys = keyCopy;
            values = valueCopy;
            kvStride = d;
        }
        const int64_t headOffset = kvStride == s.kvStride ? s.headDim : s.keyCount * s.headDim;
        pool.parallelFor(s.kvHeads * blocks, 1, [&](int64_t begin, int64_t end) {
            std::vector<float> scratch(static_cast<size_t>(kernels::causalAttentionScratch(s.headDim)));
            for (int64_t task = begin; task < end; ++task) {
                const int64_t kvh = task % s.kvHeads;
                const int64_t t0 = (blocks - 1 - task / s.kvHeads) * rowsPerTask;
                const int64_t t1 = std::min(s.queryCount, t0 + rowsPerTask);
                const int64_t d = s.headDim;
                kernels::CausalAttentionBlock block = attentionBlock(s, q, keys + kvh * headOffset, values + kvh * headOffset, out, kvStride, t0, t1, kvh * group);
                block.past = s.keyCount - s.queryCount + t0;
                kern.causalAttention(block, scratch.data());
                if (finish != nullptr) (*finish)(t0, t1, kvh * group * d, (kvh + 1) * group * d);
            }
        });
        return;
    }
    // Encoders: the same online softmax over all of a text's keys, padding keys masked, per (key/value
    // head, block of queries). No score matrix is written and normalised in a pass of its own, and a
    // short query needs no copies of its keys and values. A text all of padding (no valid key) keeps
    // the plain softmax's uniform weights below.
    const bool anyValid = s.keyValid == nullptr || std::find(s.keyValid, s.keyValid + s.keyCount, uint8_t{1}) != s.keyValid + s.keyCount;
    if (!s.causal && anyValid && s.keyCount > 0 && s.headDim % 16 == 0 && kern.causalAttention != nullptr && &kern != &kernels::scalarKernels()) {
        constexpr int64_t rowsPerTask = 64;
        const int64_t blocks = (s.queryCount + rowsPerTask - 1) / rowsPerTask;
        pool.parallelFor(s.kvHeads * blocks, 1, [&](int64_t begin, int64_t end) {
            thread_local std::vector<float> scratch;
            scratch.resize(static_cast<size_t>(kernels::causalAttentionScratch(s.headDim)));
            for (int64_t task = begin; task < end; ++task) {
                const int64_t kvh = task / blocks;
                const int64_t t0 = (task % blocks) * rowsPerTask;
                const int64_t t1 = std::min(s.queryCount, t0 + rowsPerTask);
                const int64_t d = s.headDim;
                kernels::CausalAttentionBlock block = attentionBlock(s, q, k + kvh * d, v + kvh * d, out, s.kvStride, t0, t1, kvh * group);
                block.keys = s.keyCount;
                block.keyValid = s.keyValid;
                kern.causalAttention(block, scratch.data());
                if (finish != nullptr) (*finish)(t0, t1, kvh * group * d, (kvh + 1) * group * d);
            }
        });
        return;
    }
    // Encoders over a short text (a search query): per (head, block of queries), the table's short
    // attention, a few microseconds a head; no products of token blocks, nothing packed.
    if (!s.causal && anyValid && s.keyCount > 0 && s.keyCount <= kernels::shortAttentionKeys && s.headDim % 8 == 0 &&
        s.headDim <= kernels::shortAttentionColumns && kern.shortAttention != nullptr) {
        constexpr int64_t rowsPerTask = 64;
        const int64_t blocks = (s.queryCount + rowsPerTask - 1) / rowsPerTask;
        pool.parallelFor(s.heads * blocks, 1, [&](int64_t begin, int64_t end) {
            thread_local std::vector<float> scratch;
            scratch.resize(static_cast<size_t>(kernels::shortAttentionScratch(s.keyCount, s.headDim)));
            for (int64_t task = begin; task < end; ++task) {
                const int64_t h = task / blocks;
                const int64_t t0 = (task % blocks) * rowsPerTask;
                const int64_t t1 = std::min(s.queryCount, t0 + rowsPerTask);
                const int64_t d = s.headDim, kvh = h / group;
                kernels::ShortAttentionBlock block;
                block.q = q + t0 * s.qStride + h * d;
                block.k = k + kvh * d;
                block.v = v + kvh * d;
                block.out = out + t0 * s.outStride + h * d;
                block.qStride = s.qStride;
                block.kvStride = s.kvStride;
                block.outStride = s.outStride;
                block.queries = t1 - t0;
                block.keys = s.keyCount;
                block.headDim = d;
                block.scale = s.scale;
                block.keyValid = s.keyValid;
                kern.shortAttention(block, scratch.data());
                if (finish != nullptr) (*finish)(t0, t1, h * d, (h + 1) * d);
            }
        });
        return;
    }
    // Prefill and encoders: per (head, block of queries), the scores, their softmax, and the outputs.
    constexpr int64_t queryBlock = 128;
    const int64_t blocks = (s.queryCount + queryBlock - 1) / queryBlock;
    // Scores of queries [t0, t0 + rows) against `keys` keys, scaled, masked and normalised in place.
    auto normalise = [&](float* scores, int64_t t0, int64_t rows, int64_t keys) {
        for (int64_t r = 0; r < rows; ++r) {
            float* row = scores + r * keys;
            const int64_t limit = visibleKeys(s, t0 + r);
            for (int64_t j = 0; j < limit; ++j) {
                const bool valid = s.keyValid == nullptr || s.keyValid[j] != 0;
                row[j] = valid ? row[j] * s.scale : -FLT_MAX;
            }
            softmax(row, limit);
            std::fill(row + limit, row + keys, 0.0f);
        }
    };
    // Over a short sequence (a search query) a head's keys and values are a few kilobytes: BLAS spent
    // more on its calls than on the arithmetic, and the step took as long on four threads as on one.
    // There the token-block kernels run the two products: the keys (copied into rows) times the packed
    // queries, then the values (transposed into rows) times the packed scores.
    const bool kernelProducts = s.keyCount <= shortKeys && &kern != &kernels::scalarKernels();
    pool.parallelFor(s.heads * blocks, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> keyRows, valueRows, packed, scores;
        for (int64_t task = begin; task < end; ++task) {
            const int64_t h = task / blocks;
            const int64_t t0 = (task % blocks) * queryBlock;
            const int64_t t1 = std::min(s.queryCount, t0 + queryBlock);
            const int64_t rows = t1 - t0;
            const int64_t keys = visibleKeys(s, t1 - 1);
            const int64_t kvh = h / group;
            const int64_t d = s.headDim;
            const float* queries = q + t0 * s.qStride + h * d;
            float* outputs = out + t0 * s.outStride + h * d;
            scores.resize(static_cast<size_t>(rows * keys));
            if (kernelProducts) {
                keyRows.resize(static_cast<size_t>(keys * d));
                valueRows.resize(static_cast<size_t>(d * keys));
                for (int64_t j = 0; j < keys; ++j) {
                    const float* key = k + j * s.kvStride + kvh * d;
                    const float* value = v + j * s.kvStride + kvh * d;
                    std::copy_n(key, d, keyRows.data() + j * d);
                    for (int64_t c = 0; c < d; ++c) valueRows[static_cast<size_t>(c * keys + j)] = value[c];
                }
                packed.resize(static_cast<size_t>(kernels::packedInputFloats(kern, rows, std::max(d, keys))));
                kern.packInput(queries, s.qStride, rows, d, packed.data());
                kern.denseMatMul(keyRows.data(), d, packed.data(), 0, rows, 0, keys, scores.data(), keys, nullptr);
                normalise(scores.data(), t0, rows, keys);
                kern.packInput(scores.data(), keys, rows, keys, packed.data());
                kern.denseMatMul(valueRows.data(), keys, packed.data(), 0, rows, 0, d, outputs, s.outStride, nullptr);
            } else {
                gemmTransposedB(rows, keys, d, queries, s.qStride, k + kvh * d, s.kvStride, scores.data(), keys);
                normalise(scores.data(), t0, rows, keys);
                gemm(rows, d, keys, scores.data(), keys, v + kvh * d, s.kvStride, outputs, s.outStride);
            }
            if (finish != nullptr) (*finish)(t0, t1, h * d, (h + 1) * d);
        }
    });
}

void attentionReference(const AttentionShape& s, const float* q, const float* k, const float* v, float* out) {
    const int64_t group = s.heads / s.kvHeads;
    std::vector<float> scores(static_cast<size_t>(s.keyCount));
    for (int64_t t = 0; t < s.queryCount; ++t) {
        for (int64_t h = 0; h < s.heads; ++h) {
            const int64_t kvh = h / group;
            const int64_t limit = visibleKeys(s, t);
            for (int64_t j = 0; j < limit; ++j) {
                float dotValue = 0.0f;
                for (int64_t d = 0; d < s.headDim; ++d) dotValue += q[t * s.qStride + h * s.headDim + d] * k[j * s.kvStride + kvh * s.headDim + d];
                const bool valid = s.keyValid == nullptr || s.keyValid[j] != 0;
                scores[j] = valid ? dotValue * s.scale : -FLT_MAX;
            }
            kernels::scalarKernels().softmax(scores.data(), limit);
            for (int64_t d = 0; d < s.headDim; ++d) {
                float sum = 0.0f;
                for (int64_t j = 0; j < limit; ++j) sum += scores[j] * v[j * s.kvStride + kvh * s.headDim + d];
                out[t * s.outStride + h * s.headDim + d] = sum;
            }
        }
    }
}

}  // namespace tessaril::runtime::ops
