#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tessaril::runtime::kernels {

// A weight matrix in MLX affine quantisation: `rows` rows of `cols` values; each row is packed into
// 32-bit little-endian words, lowest bits first (8 values a word at 4 bits, 4 at 8 bits), and every
// `groupSize` consecutive values of a row share one scale s and one bias b: w = s * q + b.
struct QuantMatrixView {
    const std::byte* words = nullptr;  // rows * cols * bits / 32 words, possibly unaligned
    const float* scales = nullptr;     // rows * (cols / groupSize)
    const float* biases = nullptr;     // rows * (cols / groupSize)
    int64_t rows = 0;
    int64_t cols = 0;
    int groupSize = 64;
    int bits = 0;  // 4 or 8; 0 in a view that holds no matrix
    // Scales and biases as bfloat16 (the weight file's own form, read in place, possibly unaligned):
    // when set, they stand for `scales` and `biases`. Half the bytes of floats, widened exactly.
    const std::byte* scalesBf16 = nullptr;
    const std::byte* biasesBf16 = nullptr;

    int64_t wordsPerRow() const { return cols * bits / 32; }
    int64_t groupsPerRow() const { return cols / groupSize; }
};

// An input vector quantised for the integer row products, per group of the weight's `groupSize`
// values: with m = max|x| and scale s = m / 127, three planes of int8 levels (a group of zeros, or of
// values below 1e-20, has s = 0 and levels 0):
//   q1 = round(x / s),  q2 = round((x - s q1) * 128 / s),  q3 = round((x - s q1 - s q2 / 128) * 16384 / s),
// so that x = s * (q1 + q2 / 128 + q3 / 16384) to within s / 32768 (about 2^-22 of m), and the
// group's sum of x. Within every 128 values each plane holds the 64 even positions, then the 64 odd
// ones, the order in which the low and high nibbles of 64 weight bytes meet them.
struct QuantizedInput {
    const int8_t* levels = nullptr;  // three planes of cols levels (q1, q2, q3), 64-byte aligned
    const float* scales = nullptr;   // cols / groupSize
    const float* sums = nullptr;     // cols / groupSize
    int64_t cols = 0;
    int groupSize = 64;
};

// A block of tokens quantised for the 16-bit integer token-block products, per group of the weight's
// `groupSize` values of every token: with m = max|x| and scale s = m / 32767, levels q = round(x / s)
// (a group of zeros, or of values below 1e-20, has s = 0 and levels 0), the group's sum s * (sum of
// q) for the weights' bias term, and what the levels leave out of the group's sum, (sum of x) - s *
// (sum of q), for the weights' group mean (the product then misses only the rounding of each value
// times its weight's distance from the group's mean). Token t's levels are at levels + t * cols, its
// scales, sums and residuals at t * (cols / groupSize).
struct TokenLevels {
    const int16_t* levels = nullptr;
    const float* scales = nullptr;
    const float* sums = nullptr;
    const float* residuals = nullptr;
    int64_t cols = 0;
    int groupSize = 64;
    // The same levels arranged by a table's arrangeTokens for its tiles, or null (then a table reads
    // the rows above).
    const int16_t* tiles = nullptr;
};

// Tokens arranged for the AMX tile unit, for rows of a multiple of tileTokenColumns values: in blocks
// of 16 tokens from token 0, each block's columns in runs of 64, and for every block b and run j two
// tiles' rows (1 KB each) at tiles + (b * cols / 64 + j) * 1024: the 16 tokens' 64 low bytes of their
// levels (unsigned), then their 64 high bytes (signed). 16-bit values for `tokens` tokens:
constexpr int64_t tileTokenColumns = 64;
inline int64_t tileTokenValues(int64_t tokens, int64_t cols) { return (tokens + 15) / 16 * 16 * cols; }

// Whether a matrix's token-block products can run on 16-bit integers: 4-bit weights in groups of a
// multiple of 32 values (a group of integer sums stays far inside int32: 512 * 15 * 32767 < 2^31).
inline bool integerTokenProducts(const QuantMatrixView& w) {
    return w.bits == 4 && w.groupSize > 0 && w.groupSize % 32 == 0 && w.groupSize <= 512 && w.cols % w.groupSize == 0;
}

// Tokens an integer token-block product runs over its unpacked rows at a time: a longer range of
// tokens goes slice by slice over the same panels, so the rows are unpacked once for all of it.
constexpr int64_t intSliceTokens = 256;

// 16-bit values of scratch the integer token-block products need for `rows` rows of `cols` values
// and `tokens` tokens: the rows unpacked to 16-bit levels in panels of 16 rows, each panel's scales,
// biases and group means, and the running sums (floats) of up to intSliceTokens tokens.
inline int64_t integerPanelScratch(int64_t rows, int64_t cols, int groupSize, int64_t tokens) {
    const int64_t padded = (rows + 15) / 16 * 16;
    return padded * cols + padded * (cols / groupSize) * 6 + std::min(tokens, intSliceTokens) * padded * 2 + 32;
}

// A block of causal attention for the heads that share one key/value head (prefill): `queries` rows
// of queries, row r at q + r * qStride holding head i's headDim values at + i * headDim; keys and
// values in rows 0.. of k and v (row stride kvStride); row r sees keys 0..past + r. Out row r at out +
// r * outStride, laid out as q's.
// An encoder's block sets `keys` instead: then every row sees keys 0..keys - 1 (`past` unused), except
// those whose keyValid entry is 0 when keyValid is given (padding); at least one key must be valid.
struct CausalAttentionBlock {
    const float* q = nullptr;
    const float* k = nullptr;
    const float* v = nullptr;
    float* out = nullptr;
    int64_t qStride = 0;
    int64_t kvStride = 0;
    int64_t outStride = 0;
    int64_t queries = 0;
    int64_t heads = 0;
    int64_t headDim = 0;
    int64_t past = 0;
    float scale = 1.0f;
    int64_t keys = 0;
    const uint8_t* keyValid = nullptr;
};

// Keys one online-softmax step of causalAttention takes, and the floats of scratch it needs (for
// registers of up to 16 floats and two heads at a time).
constexpr int64_t attentionKeyTile = 32;
inline int64_t causalAttentionScratch(int64_t headDim) { return 2 * (2 * headDim * 16 + attentionKeyTile * 16) + 64; }

// One head of an encoder's attention over a short text: `queries` rows of the head's query (row t at
// q + t * qStride), every row over all `keys` keys (key j at k + j * kvStride, its values at v + j *
// kvStride), padding keys masked where keyValid is given (at least one key valid); out row t at out +
// t * outStride, headDim values.
struct ShortAttentionBlock {
    const float* q = nullptr;
    const float* k = nullptr;
    const float* v = nullptr;
    float* out = nullptr;
    int64_t qStride = 0;
    int64_t kvStride = 0;
    int64_t outStride = 0;
    int64_t queries = 0;
    int64_t keys = 0;
    int64_t headDim = 0;
    float scale = 1.0f;
    const uint8_t* keyValid = nullptr;
};
// The longest text and widest head shortAttention takes (headDim a multiple of 8), and the floats of
// scratch it needs.
constexpr int64_t shortAttentionKeys = 64;
constexpr int64_t shortAttentionColumns = 128;
inline int64_t shortAttentionScratch(int64_t keys, int64_t headDim) { return ((keys + 7) / 8 * 8) * (2 * headDim + 2); }

// Whether a matrix's matrix-vector products run on integers: 4-bit weights in groups of 64 values or
// of a multiple of 128, rows of a multiple of 128 values.
inline bool integerRowProducts(const QuantMatrixView& w) {
    return w.bits == 4 && (w.groupSize == 64 || w.groupSize % 128 == 0) && w.groupSize > 0 && w.cols % 128 == 0 &&
           w.cols % w.groupSize == 0;
}

// A weight matrix of signed 8-bit levels with one scale per row, for the products of unsigned 8-bit
// inputs and signed 8-bit weights: rows in panels of int8PanelRows (the last one padded with zero
// rows), a panel's columns in quads, the panel's rows' four levels of columns 4j..4j+3 at panel + j *
// 32, row i's at + 4 i. Levels lie within [-int8WeightLevel, int8WeightLevel], 7 bits: two products
// of an unsigned 8-bit input and such a level sum to at most 255 * 63 * 2 = 32130, inside the int16
// that vpmaddubsw saturates to, so no sum is ever clipped.
constexpr int64_t int8PanelRows = 8;
constexpr int int8WeightLevel = 63;
struct Int8RowsView {
    const int8_t* panels = nullptr;  // (rows + 7) / 8 panels of cols * 8 levels, 32-byte aligned
    // Per row, for rows rounded up to whole panels (padding rows 0): the row's scale s_w (w ~ s_w *
    // level), and s_w * (sum of the row's levels) for the inputs' offsets.
    const float* scales = nullptr;
    const float* offsets = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;  // a multiple of 4: the rows' values padded with zero levels
    int64_t panelBytes() const { return cols * int8PanelRows; }
};
// Tokens quantised one by one for the Int8RowsView products: x ~ scale * u + offset with u unsigned 8
// bits (offset the token's smallest value, scale its range / 255). Token t's levels at levels + t *
// cols (cols as the weight's, padding columns 0), its scale and offset at scales[t], offsets[t].
struct U8TokenRows {
    const uint8_t* levels = nullptr;
    const float* scales = nullptr;
    const float* offsets = nullptr;
    int64_t cols = 0;
};
// Quantises rows [rowBegin, rowEnd) of a dense row-major float matrix (row r at w + r * cols, cols
// values) into an Int8RowsView's layout (rowBegin a multiple of int8PanelRows): per row s_w = max|w| /
// int8WeightLevel and levels round(w / s_w) (a row of zeros has s_w = 0 and levels 0). Writes the
// panels of those rows (padding rows and columns 0), their scales and offsets.
void quantizeInt8Rows(const float* w, int64_t cols, int64_t rowBegin, int64_t rowEnd, const Int8RowsView& out);
// Quantises `cols` values of one token into `paddedCols` unsigned levels (the rest 0), its scale and offset.
void quantizeU8Token(const float* x, int64_t cols, int64_t paddedCols, uint8_t* levels, float* scale, float* offset);

// One implementation of every vectorised kernel. `scalar` is the plain reference used as the oracle in
// tests; `avx2` (AVX2 + FMA + F16C), `avx512` (AVX-512 F/BW/VL) and `amx` (the AVX-512 table with its
// token-block products on the AMX tile unit: integer on AMX-INT8, float on AMX-BF16) are compiled in
// files of their own with their own flags and chosen once from cpuid.
struct KernelTable {
    const char* name;
    // y[r - rowBegin] = sum_i W[r, i] * x[i] for rows [rowBegin, rowEnd).
    void (*quantMatVec)(const QuantMatrixView& w, const float* x, float* y, int64_t rowBegin, int64_t rowEnd);
    // Quantises x (cols values, a multiple of 128 and of groupSize) for quantMatVecInt: levels (3 * cols,
    // 64-byte aligned), scales and sums (cols / groupSize each). The levels and scales are the same on
    // every instruction set; the sums may differ in the last bit.
    void (*quantizeInput)(const float* x, int64_t cols, int groupSize, int8_t* levels, float* scales, float* sums);
    // y[r - rowBegin] ~ sum_i W[r, i] * x[i] for a matrix that integerRowProducts accepts: per group,
    // the exact integer sums S1, S2, S3 of q_w times each plane, then
    // s_w * s_x * (S1 + S2 / 128 + S3 / 16384) + b_w * (sum of x).
    void (*quantMatVecInt)(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd);
    // out[(r - rowBegin) * cols + i] = W[r, i] for rows [rowBegin, rowEnd).
    void (*dequantizeRows)(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, float* out);
    // sum_i a[i] * b[i]
    float (*dot)(const float* a, const float* b, int64_t n);
    // y[i] += a * x[i]
    void (*axpy)(float a, const float* x, float* y, int64_t n);
    // y[r - rowBegin] = sum_i W[r * cols + i] * x[i] for a dense row-major float matrix.
    void (*denseMatVec)(const float* w, int64_t cols, const float* x, float* y, int64_t rowBegin, int64_t rowEnd);

    // Products of a quantised matrix with a block of tokens (prefill). The tokens are laid out once by
    // packInput in groups of `packTokens` (the last group padded with zeros), packedInputFloats values
    // in all; then quantMatMul computes y[t * ldy + r] = sum_i W[r, i] * x[t, i] for tokens
    // [tokenBegin, tokenEnd) (tokenBegin a multiple of packTokens) and rows [rowBegin, rowEnd),
    // dequantising those rows once into `scratch` ((rowEnd - rowBegin) * cols floats) for all the tokens.
    int packTokens;
    void (*packInput)(const float* x, int64_t ldx, int64_t tokens, int64_t cols, float* packed);
    void (*quantMatMul)(const QuantMatrixView& w, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                        int64_t rowEnd, float* y, int64_t ldy, float* scratch);
    // The same for a dense row-major float matrix w (row r at w + r * cols), plus bias[r] when a bias
    // is given (added last, after all the columns' sums: y + bias, one rounding).
    void (*denseMatMul)(const float* w, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                        int64_t rowEnd, float* y, int64_t ldy, const float* bias);

    // Elementwise functions with one exponential per value. softmax: in place; entries equal to the
    // lowest float count as masked (all masked: uniform). swiGlu: out[i] = silu(gate[i]) * up[i] (out
    // may alias gate). geluTanh: in place, GELU's tanh approximation written as x * sigmoid(2u).
    void (*softmax)(float* x, int64_t n);
    void (*swiGlu)(const float* gate, const float* up, float* out, int64_t n);
    void (*geluTanh)(float* x, int64_t n);
    // In place, the exact GELU 0.5 x (1 + erf(x / sqrt 2)); the vector forms evaluate erf to about
    // 2e-7 (Abramowitz and Stegun 7.1.26 with a vector exponential).
    void (*geluErf)(float* x, int64_t n);
    // out[i] = (x[i] - mean) / sqrt(variance + eps) * weight[i] + bias[i], the mean and variance summed
    // in double precision (out may alias x).
    void (*layerNorm)(const float* x, const float* weight, const float* bias, float* out, int64_t n, float eps);
    // out[i] = x[i] * inv * weight[i] with inv = 1 / sqrt(mean of x^2 + eps), the squares summed in
    // double precision (out may alias x).
    void (*rmsNorm)(const float* x, const float* weight, float* out, int64_t n, float eps);

    // Token-block products on 16-bit integers for a matrix that integerTokenProducts accepts (null in a
    // table that runs them in floats). quantizeTokens quantises one token's `cols` values (a multiple of
    // groupSize) into levels, scales, sums and residuals (cols / groupSize each), the same bits on
    // every instruction set. quantMatMulInt computes, for tokens [tokenBegin, tokenEnd) and rows [rowBegin,
    // rowEnd), per group the exact integer sum S of q_w times the token's levels, and
    //   y[t * ldy + r] = sum over groups of b_w * (group sum) + mean_w * (residual) + s_w * s_x * S
    // (mean_w = b_w + s_w * (sum of q_w) / groupSize) with one multiply-add per group and term, in
    // that order, in blocks of intTileDepth(groupSize) columns added in
    // turn, the same bits on every instruction set. `scratch` holds integerPanelScratch(rows, cols,
    // groupSize, tokens) values, 64-byte aligned.
    void (*quantizeTokens)(const float* x, int64_t cols, int groupSize, int16_t* levels, float* scales, float* sums, float* residuals);
    void (*quantMatMulInt)(const QuantMatrixView& w, const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                           int64_t rowEnd, float* y, int64_t ldy, int16_t* scratch);

    // Causal attention of one block (headDim a multiple of 16) without a score matrix (null in a
    // table whose prefill attention runs through BLAS): the queries are
    // taken a register's width of rows at a time (two heads together), scaled once, and run over the
    // visible keys attentionKeyTile at a time with a running maximum and sum per row (the online
    // softmax): per step the scores, their exponentials against the new maximum, the outputs rescaled
    // by exp(old - new maximum) and the step's values added; at the end each row is divided by its
    // sum. Keys past a row's position are skipped a register's width of rows at a time and masked
    // within; an encoder's block (keys set) runs every row over all the keys, padding keys masked. `scratch`
    // holds causalAttentionScratch(headDim) floats.
    void (*causalAttention)(const CausalAttentionBlock& block, float* scratch);

    // Copies the levels of tokens [tokenBegin, tokenEnd) into the layout of tileTokenValues (64-byte
    // aligned; cols a multiple of tileTokenColumns), once per input for all the products' tasks (null
    // in a table without tiles). With them quantMatMulInt takes each byte plane whole, 64 columns a
    // tile product; without them (or for groups of 32) it reads the levels' rows, 32 columns a
    // product, whose 16 rows a tile reads lie a multiple of 4 KB apart and meet in a few cache sets.
    void (*arrangeTokens)(const TokenLevels& x, int64_t tokenBegin, int64_t tokenEnd, int16_t* tiles);

    // denseMatMul with every token value and weight taken to about 16 bits (within 2^-16 of itself)
    // where that is faster, for layers that do not keep float token blocks (null in tables without
    // such a product; then those layers run denseMatMul). Over packInput's layout, bias as there.
    void (*denseMatMulBf16)(const float* w, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                            int64_t rowEnd, float* y, int64_t ldy, const float* bias) = nullptr;

    // denseMatMulBf16 over rows split ahead (dense weights are constant: their split can be kept and
    // read by every later product instead of being made again by each task; null in tables without
    // denseMatMulBf16). splitBf16Rows writes rows [rowBegin, rowEnd) of w (row r at w + r * cols) in
    // panels of 16 rows from rowBegin at `panels` (64-byte aligned), bf16PanelBytes(cols) bytes a
    // panel; denseMatMulBf16Split is denseMatMulBf16, the same bits, with rows [rowBegin, rowEnd)
    // read from such panels (those of row rowBegin at `panels`, rowBegin a multiple of 16), and w
    // itself (as in denseMatMulBf16) only by blocks of tokens that end before bf16PanelsFromTokens,
    // which never read the panels.
    int64_t (*bf16PanelBytes)(int64_t cols) = nullptr;
    void (*splitBf16Rows)(const float* w, int64_t cols, int64_t rowBegin, int64_t rowEnd, char* panels) = nullptr;
    void (*denseMatMulBf16Split)(const float* w, const char* panels, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd,
                                 int64_t rowBegin, int64_t rowEnd, float* y, int64_t ldy, const float* bias) = nullptr;
    int64_t bf16PanelsFromTokens = 0;

    // Floats packInput's layout takes per token and column: 1 for the floats themselves, 3 for the
    // AMX table's bfloat16 parts and floats (a packed group of packTokens tokens is packTokens * cols *
    // packWidth floats). Where packInputColumns is null, column c of a group is at c * packTokens *
    // packWidth; else that packs columns [c0, c1) of `tokens` tokens (x at their column c0, one
    // group or a last partial one, starting at token firstToken) of an input of blockTokens tokens
    // into the groups of `cols` columns at packed (packInput packs an input of `tokens` tokens).
    int packWidth = 1;
    void (*packInputColumns)(const float* x, int64_t ldx, int64_t tokens, int64_t c0, int64_t c1, int64_t cols, int64_t firstToken,
                             int64_t blockTokens, float* packed) = nullptr;
    // packInputColumns writing only what denseMatMulBf16 reads, in the same places and the same bits
    // (the rest of the layout is left as it was, so no other product may read it); null where that
    // is all of it. Only for inputs that go to denseMatMulBf16 alone.
    void (*packInputColumnsBf16)(const float* x, int64_t ldx, int64_t tokens, int64_t c0, int64_t c1, int64_t cols, int64_t firstToken,
                                 int64_t blockTokens, float* packed) = nullptr;
    // Rows a task of the float token-block products takes from a long block of tokens (a multiple of
    // the tile's own row blocking).
    int floatTaskRows = 48;

    // denseMatMul over rows laid out ahead in the float tile's panels (null where the table has no
    // such layout; then every denseMatMul lays out its own rows, which over a few dozen tokens costs
    // about as much as the products). splitFloatRows writes rows [rowBegin, rowEnd) of w (row r at
    // w + r * cols) in panels of floatPanelRows rows from rowBegin (the last may hold fewer), rowEnd -
    // rowBegin times cols floats, row r's panel at panels + (r - rowBegin) * cols;
    // denseMatMulFloatSplit is denseMatMul, the same bits, with rows [rowBegin, rowEnd) read from
    // such panels (those of row rowBegin at `panels`, rowBegin a multiple of floatPanelRows from the
    // panels' first row, rowEnd one too or the last of them).
    int floatPanelRows = 0;
    void (*splitFloatRows)(const float* w, int64_t cols, int64_t rowBegin, int64_t rowEnd, float* panels) = nullptr;
    void (*denseMatMulFloatSplit)(const float* panels, int64_t cols, const float* packed, int64_t tokenBegin, int64_t tokenEnd,
                                  int64_t rowBegin, int64_t rowEnd, float* y, int64_t ldy, const float* bias) = nullptr;

    // One head of an encoder's attention over a short text (ShortAttentionBlock; keys at most
    // shortAttentionKeys, headDim a multiple of 8 up to shortAttentionColumns): the scores, the
    // table's softmax and the weighted values, without token-block products (null in tables that
    // run such texts through their other paths). `scratch` holds shortAttentionScratch(keys,
    // headDim) floats.
    void (*shortAttention)(const ShortAttentionBlock& block, float* scratch) = nullptr;
    // quantMatVecInt on the input's first plane alone, the activations taken to 8 bits: per group the
    // exact integer sum S1 of q_w times q1, then s_w * s_x * S1 + b_w * (sum of x). About a third of
    // the exact product's integer work, for an error of up to s_x / 2 per input value.
    void (*quantMatVecInt8)(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) = nullptr;
    // The same on the first two planes, the activations taken to steps of s_x / 128 (about 15 bits
    // of each group's range): s_w * s_x * (S1 + S2 / 128) + b_w * (sum of x), for an error of up to
    // s_x / 256 per input value at two thirds of the exact product's integer work (null in a table
    // whose exact product is as fast; then the setting runs that).
    void (*quantMatVecInt15)(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd) = nullptr;

    // Products of unsigned 8-bit tokens and signed 8-bit rows for tokens [tokenBegin, tokenEnd) and
    // rows [rowBegin, rowEnd) (rowBegin a multiple of int8PanelRows): per token and row the integer
    // sum S over the column quads of sat16(u0 w0 + u1 w1) + sat16(u2 w2 + u3 w3) (the pairs clipped to
    // int16 as vpmaddubsw clips them, which the weights' 7 bits never reach; the VNNI tables' vpdpbusd
    // does not clip, the same sums for such weights; int32 wrapping), then
    //   y[t * ldy + r] = fma(float(S), scale_t * s_w, fma(offset_t, offset_w, bias[r] or 0)),
    // the same bits on every instruction set.
    void (*int8RowsMatMul)(const Int8RowsView& w, const U8TokenRows& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                           int64_t rowEnd, float* y, int64_t ldy, const float* bias) = nullptr;
    // quantizeU8Token for that product's inputs, the same bits on every instruction set.
    void (*quantizeU8Token)(const float* x, int64_t cols, int64_t paddedCols, uint8_t* levels, float* scale, float* offset) = nullptr;
};

// Columns an integer token-block product sums before adding them to the output: a few groups, so the
// panel's block and the tokens' stay in the core's caches.
inline int64_t intTileDepth(int groupSize) { return groupSize >= 256 ? groupSize : 256; }

// Floats packInput writes for `tokens` rows of `cols` values in groups of `packTokens`.
inline int64_t packedInputFloats(const KernelTable& table, int64_t tokens, int64_t cols) {
    return (tokens + table.packTokens - 1) / table.packTokens * table.packTokens * cols * table.packWidth;
}

const KernelTable& scalarKernels();
// Null when the processor or the build lacks the instruction set.
const KernelTable* avx2Kernels();
const KernelTable* avx512Kernels();
// The AVX-512 table without VNNI's vpdpbusd (its integer products on vpmaddubsw + vpmaddwd), when
// avx512Kernels() uses VNNI; null otherwise (then avx512Kernels() is that table already).
const KernelTable* avx512KernelsWithoutVnni();
// The AVX-512 VNNI table with its token-block products on AMX tiles (the 16-bit integer ones on
// AMX-INT8, the float ones on AMX-BF16 with floats split into bfloat16 parts), when the processor has
// AMX-TILE, AMX-INT8 and AMX-BF16, the operating system enabled the tile state and granted this
// process its use; null otherwise.
const KernelTable* amxKernels();
// The fastest table the processor runs, chosen once (TESSARIL_RUNTIME_KERNELS=scalar|avx2|avx512|amx
// narrows it: avx512 is the AVX-512 table on VNNI without the tile unit, amx the one with it;
// avx512-novnni picks the AVX-512 table without VNNI); a name ending in -float (avx512-float,
// avx512-novnni-float, or -float alone for the fastest) drops the table's 16-bit integer token-block
// products (and the 16-bit float ones, denseMatMulBf16), so every token block runs on floats.
const KernelTable& bestKernels();

// Entry points of the per-instruction-set files (defined only when the file is compiled in).
const KernelTable& avx2KernelTable();
const KernelTable& avx512KernelTable(bool vnni);
const KernelTable& amxKernelTable();
// Pieces of the AVX-512 table's integer token-block product that the AMX table shares: the rows
// unpacked into panels (16 rows' levels per column pair, then each panel's group parameters), or
// with each panel's first half in runs of four columns for the AMX tiles (groups of a multiple of 64).
void avx512UnpackPanels(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, int16_t* scratch);
void avx512UnpackTilePanels(const QuantMatrixView& w, int64_t rowBegin, int64_t rowEnd, int16_t* scratch);
// The AVX-512 float token tile over rows [rowBegin, rowEnd) (row r at rows + (r - rowBegin) * cols)
// and tokens packed in groups of the AVX2 layout groupStride floats apart; `fetchAhead` when the
// rows come from memory, bias as in denseMatMul. The AMX table runs its short token blocks on it.
void avx512MultiplyRows(const float* rows, int64_t cols, const float* packed, int64_t groupStride, int64_t tokenBegin, int64_t tokenEnd,
                        int64_t rowBegin, int64_t rowEnd, float* y, int64_t ldy, bool fetchAhead, const float* bias);
// A vector table whose token-block products run on floats (its integer token-block entries and
// the 16-bit products' entries null).
const KernelTable* floatTokenBlocks(const KernelTable* table);
// The AVX2 packing of tokens (16-token groups), shared by the AVX-512 table.
void avx2PackInput(const float* x, int64_t ldx, int64_t tokens, int64_t cols, float* packed);
// The AVX2 8-bit row product, shared by the AVX-512 tables.
void avx2QuantMatVecInt8(const QuantMatrixView& w, const QuantizedInput& x, float* y, int64_t rowBegin, int64_t rowEnd);
constexpr int avx2PackTokens = 16;
// The AVX2 8-bit integer token-block product and its quantiser, shared by the AVX-512 tables.
void avx2Int8RowsMatMul(const Int8RowsView& w, const U8TokenRows& x, int64_t tokenBegin, int64_t tokenEnd, int64_t rowBegin,
                        int64_t rowEnd, float* y, int64_t ldy, const float* bias);
void avx2QuantizeU8Token(const float* x, int64_t cols, int64_t paddedCols, uint8_t* levels, float* scale, float* offset);

}  // namespace tessaril::runtime::kernels
