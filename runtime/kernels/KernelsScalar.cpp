// The plain reference kernels: straightforward loops over the definitions, used on processors without
// AVX2 and as the oracle the vectorised kernels are tested against.
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace tessaril::runtime::kernels {

namespace {

// Reads one packed value. A row is a run of 32-bit words with the first column in the lowest bits,
// and a value never straddles two words. With 4 bits a word holds 8 columns, so column 13 is in
// word 13 / 8 = 1 of its row, shifted down by 4 * (13 % 8) = 20 and masked with 15.
inline uint32_t quantValue(const QuantMatrixView& w, int64_t row, int64_t col) {
    const int perWord = 32 / w.bits;
    const int64_t wordIndex = row * w.wordsPerRow() + col / perWord;
    uint32_t word;
    std::memcpy(&word, w.words + wordIndex * 4, 4);
    const uint32_t mask = (1u << w.bits) - 1u;
    return (word >> (w.bits * (col % perWord))) & mask;
}

// A bfloat16 is the upper half of a float, so moving its 16 bits up and filling with zeros gives
// the value exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
inline float widenBf16(const std::byte* p, int64_t index) {
    uint16_t h;
    std::memcpy(&h, p + index * 2, 2);
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Scales and biases come one per group of groupSize columns, as bfloat16 or as float; the float
// arrays are read only when the bfloat16 pointer is null. With scale 0.5, bias -2 and stored value
// 3 the weight is 0.5 * 3 - 2 = -0.5.
inline float weightAt(const QuantMatrixView& w, int64_t row, int64_t col) {
    const int64_t group = row * w.groupsPerRow() + col / w.groupSize;
    const float scale = w.scalesBf16 ? widenBf16(w.scalesBf16, group) : w.scales[group];
    const float bias = w.biasesBf16 ? widenBf16(w.biasesBf16, group) : w.biases[group];
    return scale * static_cast<float>(quantValue(w, row, col)) + bias;
}

// y is indexed from rowBegin, so a caller that splits the rows must pass each part its own place
// in y: for rows 100 to 200, row 100 goes to y[0]. The MatMul kernels below differ and write at
// the absolute row.
void quantMatVec(const QuantMatrixView& w, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    for (int64_t r = rowBegin; r < rowEnd; ++r) {
        float sum = 0.0f;
        for (int64_t i = 0; i < w.cols; ++i) sum += weightAt(w, r, i) * x[i];
        y[r - rowBegin] = sum;
    }
}

// The levels of one group, as the vector forms compute them too: with m = max|x|, s = m / 127 and
// inverse = 127 / m, q1 = round-to-nearest-even(x * inverse); the remainder x - s * q1 in one rounding
// (a fused multiply-add); q2 = round(remainder * (inverse * 128)); its remainder less s / 128 * q2, and
// q3 = round(that * (inverse * 16384)); each clamped to +-127. The same roundings in the same order give
// every level and scale on every instruction set.
inline int8_t level(float scaled) {
    if (!(scaled >= -127.0f)) return -127;  // NaN too, as the vector conversions give
    if (scaled > 127.0f) return 127;
    return static_cast<int8_t>(std::nearbyint(scaled));
}

// Where column `col` of a row sits in a plane: within each 128 values, evens first, then odds.
inline int64_t levelSlot(int64_t col) {
    // Column 5 has j = 5 and goes to slot 64 + 2 = 66; column 130 has j = 2 and goes to 128 + 1 =
    // 129. Blocks are taken as full, so a plane needs a multiple of 128 columns: with 64 columns,
    // column 1 would go to slot 64, past its own plane.
    const int64_t j = col % 128;
    return col - j + (j % 2) * 64 + j / 2;
}

// Writes three planes of cols levels one after another, so levels must hold 3 * cols entries, plus
// one scale and one sum per group. Whole groups are read, so cols has to be a multiple of
// groupSize. quantMatVecPlanes depends on the same levelSlot order and on the planes starting at
// 0, cols and 2 * cols.
void quantizeInput(const float* x, int64_t cols, int groupSize, int8_t* levels, float* scales, float* sums) {
    for (int64_t g = 0; g * groupSize < cols; ++g) {
        const float* xg = x + g * groupSize;
        float maxAbs = 0.0f;
        double sum = 0.0;
        for (int i = 0; i < groupSize; ++i) {
            maxAbs = std::max(maxAbs, std::fabs(xg[i]));
            sum += xg[i];
        }
        // A group whose largest magnitude is below 1e-20 is stored as zeros with scale 0. Without
        // the cut, 127 / 1e-38 would exceed the float range, and the infinite inverse times a zero
        // input would be NaN, which level() turns into -127.
        if (!(maxAbs >= 1e-20f)) maxAbs = 0.0f;
        const float inverse = maxAbs > 0.0f ? 127.0f / maxAbs : 0.0f;
        const float scale = maxAbs / 127.0f;
        scales[g] = scale;
        sums[g] = static_cast<float>(sum);
        for (int i = 0; i < groupSize; ++i) {
            const int64_t slot = levelSlot(g * groupSize + i);
            // With maxAbs 1 and x = 0.3, x * 127 is 38.1 and q1 = 38. The remainder of 0.1 step
            // gives q2 = round(12.8) = 13, which is a little too much, so q3 = round(-25.6) = -26.
            // Together 38 + 13 / 128 - 26 / 16384 is about 38.09998 steps.
            const int8_t q1 = level(xg[i] * inverse);
            const float r1 = std::fma(-static_cast<float>(q1), scale, xg[i]);
            const int8_t q2 = level(r1 * (inverse * 128.0f));
            const float r2 = std::fma(-static_cast<float>(q2), scale * (1.0f / 128.0f), r1);
            const int8_t q3 = level(r2 * (inverse * 16384.0f));
            levels[slot] = q1;
            levels[cols + slot] = q2;
            levels[2 * cols + slot] = q3;
        }
    }
}

// The first `Planes` planes' integer sums, as 128 S1 + S2 for two and 16384 S1 + 128 S2 + S3 for all three
// (the exact product).
template <int Planes>
void quantMatVecPlanes(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    const int64_t groups = w.groupsPerRow();
    for (int64_t r = rowBegin; r < rowEnd; ++r) {
        float sum = 0.0f;
        for (int64_t g = 0; g < groups; ++g) {
            int64_t total = 0;
            for (int i = 0; i < w.groupSize; ++i) {
                const int64_t col = g * w.groupSize + i;
                const int64_t slot = levelSlot(col);
                // Joins the planes into one integer: 38, 13 and -26 give 128 * 38 + 13 = 4877,
                // then 128 * 4877 - 26 = 624230. levelUnit takes the factor out again below,
                // 624230 / 16384 being about 38.1.
                int64_t level = x.levels[slot];
                if (Planes >= 2) level = 128 * level + x.levels[x.cols + slot];
                if (Planes == 3) level = 128 * level + x.levels[2 * x.cols + slot];
                total += static_cast<int64_t>(quantValue(w, r, col)) * level;
            }
            const int64_t index = r * groups + g;
            const float scale = w.scalesBf16 ? widenBf16(w.scalesBf16, index) : w.scales[index];
            const float bias = w.biasesBf16 ? widenBf16(w.biasesBf16, index) : w.biases[index];
            constexpr float levelUnit = Planes == 1 ? 1.0f : Planes == 2 ? 1.0f / 128.0f : 1.0f / 16384.0f;
            // The sum of (scale * q + bias) * x over a group is scale * sum(q * x) + bias *
            // sum(x). The bias part uses the sum of the inputs as they were before rounding to
            // levels, so the error of the levels enters through the first part alone.
            sum += scale * (x.scales[g] * levelUnit) * static_cast<float>(total) + bias * x.sums[g];
        }
        y[r - rowBegin] = sum;
    }
}

void quantMatVecInt(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    quantMatVecPlanes<3>(w, x, y, rowBegin, rowEnd);
}

void quantMatVecInt8(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    quantMatVecPlanes<1>(w, x, y, rowBegin, rowEnd);
}

void quantMatVecInt15(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) {
    quantMatVecPlanes<2>(w, x, y, rowBegin, rowEnd);
}

void dequantizeRows(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, float* out) {
    for (int64_t r = rowBegin; r < rowEnd; ++r)
        for (int64_t i = 0; i < w.cols; ++i) out[(r - rowBegin) * w.cols + i] = weightAt(w, r, i);
}

float dot(const float* a, const float* b, int64_t n) {
    float sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void axpy(float a, const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void denseMatVec(const float* w, int64_t cols, const float* x, float* y, int64_t rowBegin, int64_t rowEnd) {
    for (int64_t r = rowBegin; r < rowEnd; ++r) y[r - rowBegin] = dot(w + r * cols, x, cols);
}

void packInput(const float* x, int64_t ldx, int64_t tokens, int64_t cols, float* packed) {
    for (int64_t t = 0; t < tokens; ++t)
        for (int64_t i = 0; i < cols; ++i) packed[t * cols + i] = x[t * ldx + i];
}

// Unpacks the whole row range into scratch first, so scratch needs (rowEnd - rowBegin) * cols
// floats and each weight is unpacked once however many tokens follow. y is addressed by absolute
// token and row, so calls for separate ranges can fill one shared y.
void quantMatMul(const QuantMatrixView& w, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                 float* y, int64_t ldy, float* scratch) {
    dequantizeRows(w, rowBegin, rowEnd, scratch);
    for (int64_t t = tokenBegin; t < tokenEnd; ++t)
        for (int64_t r = rowBegin; r < rowEnd; ++r) y[t * ldy + r] = dot(scratch + (r - rowBegin) * w.cols, packed + t * w.cols, w.cols);
}

void softmax(float* x, int64_t n) {
    if (n <= 0) return;
    float maxValue = x[0];
    for (int64_t i = 1; i < n; ++i) maxValue = std::max(maxValue, x[i]);
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        // Subtracting the maximum keeps the exponent at or below 0, so exp cannot overflow and the
        // largest entry gives 1. An entry of -FLT_MAX counts as masked and gets exactly 0; if all
        // entries are -FLT_MAX, each gives exp(0) = 1 and the result is uniform.
        const float e = (x[i] == -FLT_MAX && maxValue != -FLT_MAX) ? 0.0f : std::exp(x[i] - maxValue);
        x[i] = e;
        sum += e;
    }
    const float inv = static_cast<float>(1.0 / sum);
    for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

void swiGlu(const float* gate, const float* up, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float g = gate[i];
        out[i] = g / (1.0f + std::exp(-g)) * up[i];
    }
}

void geluTanh(float* x, int64_t n) {
    // 0.5 * (1 + tanh(u)) equals 1 / (1 + exp(-2u)). With u = sqrt(2 / pi) * (v + 0.044715 v^3)
    // the factor 2 goes into c, and one exp does the work of tanh.
    const float c = 2.0f * std::sqrt(2.0f / static_cast<float>(M_PI));
    for (int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = v / (1.0f + std::exp(-c * (v + 0.044715f * v * v * v)));
    }
}

void denseMatMul(const float* w, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                 float* y, int64_t ldy, const float* bias) {
    for (int64_t t = tokenBegin; t < tokenEnd; ++t)
        for (int64_t r = rowBegin; r < rowEnd; ++r) {
            const float sum = dot(w + r * cols, packed + t * cols, cols);
            y[t * ldy + r] = bias != nullptr ? sum + bias[r] : sum;
        }
}

void geluErf(float* x, int64_t n) {
    for (int64_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * static_cast<float>(M_SQRT1_2)));
}

void layerNorm(const float* x, const float* weight, const float* bias, float* out, int64_t n, float eps) {
    // Sums in four running parts: one chain of dependent double additions waits out each one's
    // latency, four independent ones fill a vector register.
    double parts[4] = {0.0, 0.0, 0.0, 0.0};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) parts[j] += x[i + j];
    for (; i < n; ++i) parts[0] += x[i];
    const double mean = ((parts[0] + parts[1]) + (parts[2] + parts[3])) / static_cast<double>(n);
    double squares[4] = {0.0, 0.0, 0.0, 0.0};
    for (i = 0; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) {
            const double d = x[i + j] - mean;
            squares[j] += d * d;
        }
    for (; i < n; ++i) {
        const double d = x[i] - mean;
        squares[0] += d * d;
    }
    const double variance = ((squares[0] + squares[1]) + (squares[2] + squares[3])) / static_cast<double>(n);
    const double inv = 1.0 / std::sqrt(variance + eps);
    for (i = 0; i < n; ++i) out[i] = static_cast<float>((x[i] - mean) * inv) * weight[i] + bias[i];
}

void rmsNorm(const float* x, const float* weight, float* out, int64_t n, float eps) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    const float inv = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * inv * weight[i];
}

#include "runtime/kernels/GroupParameters.inc"

// The 16-bit relative of quantizeInput: one plane in plain column order, with levels up to
// +-32767. Here sums holds scale * (sum of levels), the sum of the rounded inputs and not of x
// itself, and residuals holds a per-group term that quantMatMulInt weighs with groupMean.
void quantizeTokens(const float* x, int64_t cols, int groupSize, int16_t* levels, float* scales, float* sums, float* residuals) {
    for (int64_t g = 0; g * groupSize < cols; ++g) {
        const float* xg = x + g * groupSize;
        float m = 0.0f;
        for (int i = 0; i < groupSize; ++i) m = std::max(m, std::abs(xg[i]));
        const bool zero = !(m >= 1e-20f);
        const float inv = zero ? 0.0f : 32767.0f / m;
        int32_t total = 0;
        for (int i = 0; i < groupSize; ++i) {
            const auto q = static_cast<int32_t>(std::nearbyint(xg[i] * inv));
            levels[g * groupSize + i] = static_cast<int16_t>(q);
            total += q;
        }
        scales[g] = zero ? 0.0f : m / 32767.0f;
        sums[g] = scales[g] * static_cast<float>(total);
        residuals[g] = groupResidual(xg, groupSize, scales[g], total);
    }
}

void quantMatMulInt(const QuantMatrixView& w, const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                    float* y, int64_t ldy, int16_t*) {
    const int64_t groups = w.groupsPerRow();
    const int64_t depth = intTileDepth(w.groupSize);
    for (int64_t t = tokenBegin; t < tokenEnd; ++t) {
        const int16_t* xt = x.levels + t * x.cols;
        for (int64_t r = rowBegin; r < rowEnd; ++r) {
            float total = 0.0f;
            // Columns are summed in blocks of depth, each from zero and then added to the row's
            // total; another grouping would round differently. g is right only when k0 falls on a
            // group boundary, so depth must be a multiple of groupSize.
            for (int64_t k0 = 0; k0 < w.cols; k0 += depth) {
                float block = 0.0f;
                for (int64_t c0 = k0; c0 < std::min(w.cols, k0 + depth); c0 += w.groupSize) {
                    const int64_t g = c0 / w.groupSize;
                    // An int32 has room for a whole group: at 8 bits and 256 values the largest
                    // magnitude is 255 * 32767 * 256 = 2139029760, just below 2147483647.
                    int32_t sum = 0, levelSum = 0;
                    for (int i = 0; i < w.groupSize; ++i) {
                        sum += static_cast<int32_t>(quantValue(w, r, c0 + i)) * xt[c0 + i];
                        levelSum += static_cast<int32_t>(quantValue(w, r, c0 + i));
                    }
                    const int64_t index = r * groups + g;
                    const float scale = w.scalesBf16 ? widenBf16(w.scalesBf16, index) : w.scales[index];
                    const float bias = w.biasesBf16 ? widenBf16(w.biasesBf16, index) : w.biases[index];
                    block = std::fma(bias, x.sums[t * groups + g], block);
                    block = std::fma(groupMean(scale, bias, levelSum, w.groupSize), x.residuals[t * groups + g], block);
                    block = std::fma(static_cast<float>(sum), scale * x.scales[t * groups + g], block);
                }
                total = k0 == 0 ? block : total + block;
            }
            y[t * ldy + r] = total;
        }
    }
}

// The online softmax row by row, in the vector forms' steps: scaled queries, the scores of each
// attentionKeyTile keys from key 0, the step's maximum, the sum and outputs rescaled by exp(old - new
// maximum), then the step's exponentials and values added in key order (a padding key's weight 0).
void causalAttention(const CausalAttentionBlock& a, float*) {
    const int64_t d = a.headDim;
    std::vector<float> query(static_cast<size_t>(d)), acc(static_cast<size_t>(d));
    float scores[attentionKeyTile];
    for (int64_t h = 0; h < a.heads; ++h) {
        for (int64_t r = 0; r < a.queries; ++r) {
            for (int64_t c = 0; c < d; ++c) query[static_cast<size_t>(c)] = a.q[r * a.qStride + h * d + c] * a.scale;
            std::fill(acc.begin(), acc.end(), 0.0f);
            // With keys set, each query sees that many keys. With 0 the mask is causal: past = 10
            // and r = 2 give 13, so the query sees keys 0 to 12 and none after its own place.
            const int64_t visible = a.keys > 0 ? a.keys : a.past + r + 1;
            float maximum = -FLT_MAX, sum = 0.0f;
            for (int64_t j0 = 0; j0 < visible; j0 += attentionKeyTile) {
                const int64_t n = std::min(attentionKeyTile, visible - j0);
                float stepMaximum = maximum;
                for (int64_t j = 0; j < n; ++j) {
                    const float* key = a.k + (j0 + j) * a.kvStride;
                    float s = 0.0f;
                    for (int64_t c = 0; c < d; ++c) s = std::fma(key[c], query[static_cast<size_t>(c)], s);
                    if (a.keyValid != nullptr && a.keyValid[j0 + j] == 0) s = -FLT_MAX;
                    scores[j] = s;
                    stepMaximum = std::max(stepMaximum, s);
                }
                const float factor = std::exp(maximum - stepMaximum);
                maximum = stepMaximum;
                sum *= factor;
                for (float& o : acc) o *= factor;
                for (int64_t j = 0; j < n; ++j) {
                    const float e = scores[j] == -FLT_MAX ? 0.0f : std::exp(scores[j] - maximum);
                    sum += e;
                    const float* value = a.v + (j0 + j) * a.kvStride;
                    for (int64_t c = 0; c < d; ++c) acc[static_cast<size_t>(c)] = std::fma(e, value[c], acc[static_cast<size_t>(c)]);
                }
            }
            const float inverse = 1.0f / sum;
            for (int64_t c = 0; c < d; ++c) a.out[r * a.outStride + h * d + c] = acc[static_cast<size_t>(c)] * inverse;
        }
    }
}

// vpmaddubsw's pair: two unsigned-by-signed products summed and clipped to int16.
inline int32_t saturatedPair(uint8_t u0, int8_t w0, uint8_t u1, int8_t w1) {
    // Two products of 255 * 127 add up to 64770 and are cut to 32767, so the result can differ
    // from the exact dot product. Without the clamp this would no longer match the vector form.
    return std::clamp<int32_t>(int32_t{u0} * w0 + int32_t{u1} * w1, INT16_MIN, INT16_MAX);
}

void int8RowsMatMul(const Int8RowsView& w, const U8TokenRows& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin, int64_t rowEnd,
                    float* y, int64_t ldy, const float* bias) {
    for (int64_t t = tokenBegin; t < tokenEnd; ++t) {
        const uint8_t* u = x.levels + t * x.cols;
        for (int64_t r = rowBegin; r < rowEnd; ++r) {
            // Rows are interleaved in panels of int8PanelRows: a 32-byte step holds 4 neighbouring
            // columns of each row of the panel, so a row's next 4 weights lie 32 bytes on. Whole
            // steps are taken, so cols must be a multiple of 4.
            const int8_t* panel = w.panels + r / int8PanelRows * w.panelBytes() + r % int8PanelRows * 4;
            uint32_t sum = 0;  // wraps as the vector lanes do
            for (int64_t j = 0; j < w.cols / 4; ++j) {
                const int8_t* q = panel + j * 32;
                const uint8_t* v = u + 4 * j;
                sum += static_cast<uint32_t>(saturatedPair(v[0], q[0], v[1], q[1]) + saturatedPair(v[2], q[2], v[3], q[3]));
            }
            const float scale = x.scales[t] * w.scales[r];
            const float offset = std::fma(x.offsets[t], w.offsets[r], bias != nullptr ? bias[r] : 0.0f);
            y[t * ldy + r] = std::fma(static_cast<float>(static_cast<int32_t>(sum)), scale, offset);
        }
    }
}

const KernelTable& table() {
    static const KernelTable kernels = [] {
        KernelTable t{"scalar", quantMatVec, quantizeInput, quantMatVecInt, dequantizeRows, dot, axpy, denseMatVec, 1, packInput, quantMatMul,
                      denseMatMul, softmax, swiGlu, geluTanh, geluErf, layerNorm, rmsNorm, quantizeTokens, quantMatMulInt, causalAttention,
                      nullptr};
        t.quantMatVecInt8 = quantMatVecInt8;
        t.quantMatVecInt15 = quantMatVecInt15;
        t.int8RowsMatMul = int8RowsMatMul;
        t.quantizeU8Token = kernels::quantizeU8Token;
        return t;
    }();
    return kernels;
}

}  // namespace

const KernelTable& scalarKernels() { return table(); }

}  // namespace tessaril::runtime::kernels
