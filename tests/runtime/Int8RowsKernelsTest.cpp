/*
 * Checks the 8-bit integer matrix product at three levels: the quantisers that turn float rows and
 * tokens into levels, the vector kernel tables against the scalar one, and whole Linear layers
 * switched to integer rows. The scalar table is the oracle: it is first held to a double-precision
 * definition within a rounding bound, then the vector tables must equal it exactly. Weights are
 * stored in panels of eight rows with four neighbouring columns together, and the buffer structs
 * own that storage and lend it to the kernels through views. Buffers start with filler values, so
 * that padding left uncleared or outputs written outside the requested range show up. Weights and
 * tokens must be quantised before a product reads them, as scales and offsets are filled in the
 * same step as the levels.
 */
#include "ModelFixtures.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Linear.hpp"
#include "runtime/kernels/Kernels.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace tessaril::runtime {
namespace {

using kernels::Int8RowsView;
using kernels::KernelTable;
using kernels::U8TokenRows;

// The vector tables to compare with the scalar one. A null table is dropped, so callers may use
// each entry without a check; if all four are null the list is empty, and only the scalar checks
// of a test run.
std::vector<const KernelTable*> int8VectorTables() {
    std::vector<const KernelTable*> tables;
    for (const KernelTable* table : {kernels::avx2Kernels(), kernels::avx512Kernels(), kernels::avx512KernelsWithoutVnni(), kernels::amxKernels()})
        if (table != nullptr) tables.push_back(table);
    return tables;
}

// Panels, scales and offsets of a weight of `rows` x `cols` (cols a multiple of 4), owned.
struct Int8WeightBuffers {
    Int8WeightBuffers(int64_t rows, int64_t cols) {
        // Rows are rounded up to whole panels of eight, so 11 rows take 16, and rows 11 to 15
        // exist in the panels, scales and offsets as padding.
        const int64_t padded = (rows + 7) / 8 * 8;
        // std::aligned_alloc wants a size that is a multiple of the alignment, hence the rounding
        // to 64: a 1 x 4 weight needs 8 * 4 = 32 bytes and gets 64.
        panels.reset(static_cast<int8_t*>(std::aligned_alloc(64, static_cast<size_t>((padded * cols + 63) / 64 * 64))));
        std::memset(panels.get(), 0x55, static_cast<size_t>(padded * cols));  // the quantiser must clear the padding
        scales.assign(static_cast<size_t>(padded), 0.0f);
        offsets.assign(static_cast<size_t>(padded), 0.0f);
        // The view borrows the storage owned here, so it is valid only while this object lives and
        // the vectors are not resized. It carries the real row count, not the padded one.
        view = {panels.get(), scales.data(), offsets.data(), rows, cols};
    }
    struct Free {
        // Memory from std::aligned_alloc must go back through std::free; the default deleter of an
        // array unique_ptr would call delete[].
        void operator()(int8_t* p) const { std::free(p); }
    };
    std::unique_ptr<int8_t[], Free> panels;
    std::vector<float> scales, offsets;
    Int8RowsView view;
    // Finds one level in the panel layout: the panel of the row, then the 32-byte group of four
    // columns, then the row's four bytes in it. Row 9, column 6 is in panel 1 at byte 1 * 32 + 1 *
    // 4 + 2 = 38.
    int8_t level(int64_t r, int64_t c) const { return view.panels[r / 8 * view.panelBytes() + c / 4 * 32 + r % 8 * 4 + c % 4]; }
};

// Quantised tokens, one scale and one offset each, with the storage their view points into. A
// copy's view would still point at the source's vectors, so pass it by reference.
struct Int8TokenBuffers {
    Int8TokenBuffers(const std::vector<float>& x, int64_t tokens, int64_t cols, int64_t paddedCols)
        : levels(static_cast<size_t>(tokens * paddedCols), 0xAA), scales(static_cast<size_t>(tokens)), offsets(static_cast<size_t>(tokens)) {
        // Tokens are packed at cols in the floats but at paddedCols in the levels, so the two
        // strides differ when a token is padded. The 0xAA filler makes padding bytes the quantiser
        // leaves alone visible.
        for (int64_t t = 0; t < tokens; ++t)
            kernels::quantizeU8Token(x.data() + t * cols, cols, paddedCols, levels.data() + t * paddedCols, &scales[static_cast<size_t>(t)],
                                     &offsets[static_cast<size_t>(t)]);
        view = {levels.data(), scales.data(), offsets.data(), paddedCols};
    }
    std::vector<uint8_t> levels;
    std::vector<float> scales, offsets;
    U8TokenRows view;
};

// Draws advance the caller's generator, so adding or reordering a call changes the values of every
// later one from the same generator.
std::vector<float> int8RandomValues(std::mt19937& random, size_t n, float spread) {
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> values(n);
    for (float& v : values) v = normal(random);
    return values;
}

TEST(Int8RowKernels, QuantisersFollowTheirDefinitions) {
    // Rows of awkward sizes: a row of zeros, a row of one value, columns padded to a quad.
    const int64_t rows = 11, cols = 10, padded = 12;
    std::mt19937 random(5);
    std::vector<float> w = int8RandomValues(random, static_cast<size_t>(rows * cols), 0.3f);
    // Row 3 has no largest value to divide by and must come out with scale 0 and levels 0. Row 4
    // is all -2.5, so its scale is 2.5 / 63 and each level -63.
    std::fill_n(w.begin() + 3 * cols, cols, 0.0f);
    std::fill_n(w.begin() + 4 * cols, cols, -2.5f);
    Int8WeightBuffers out(rows, padded);
    // The rows are quantised in two calls, as separate tasks might do it; the split falls on a
    // panel boundary, so neither call writes into the other's panel.
    kernels::quantizeInt8Rows(w.data(), cols, 0, 8, out.view);
    kernels::quantizeInt8Rows(w.data(), cols, 8, rows, out.view);
    // Runs over the 16 padded rows, not the 11 real ones. For rows 11 to 15 the search below does
    // not start, largest stays 0, and so scale, levels and offset are all expected to be 0.
    for (int64_t r = 0; r < 16; ++r) {
        SCOPED_TRACE(r);
        float largest = 0.0f;
        for (int64_t c = 0; r < rows && c < cols; ++c) largest = std::max(largest, std::abs(w[static_cast<size_t>(r * cols + c)]));
        const float scale = largest / 63.0f;
        EXPECT_EQ(out.scales[static_cast<size_t>(r)], scale);
        int32_t sum = 0;
        for (int64_t c = 0; c < padded; ++c) {
            const int8_t level = out.level(r, c);
            sum += level;
            if (r >= rows || c >= cols || scale == 0.0f) {
                EXPECT_EQ(level, 0) << "padding, or a row of zeros, at column " << c;
                continue;
            }
            const float value = w[static_cast<size_t>(r * cols + c)];
            // The limit of 63 keeps a pair of products within int16: 255 * 63 * 2 = 32130, below
            // 32767, so the saturating instruction cannot clip a quantised weight.
            EXPECT_LE(std::abs(level), 63);
            // Rounding to the nearest level is off by at most half a step; the small constant
            // allows for float rounding.
            EXPECT_LE(std::abs(scale * static_cast<float>(level) - value), scale * 0.5f + 1e-7f) << c;
        }
        // The offset is the row's sum of scaled levels. Since (s_x u + m_x)(s_w q) summed over
        // columns is s_x s_w sum(u q) + m_x s_w sum(q), a product needs only this one number per
        // row to account for the token's offset. Row 4 gives 2.5 / 63 * -630, about -25.
        EXPECT_EQ(out.offsets[static_cast<size_t>(r)], scale * static_cast<float>(sum));
    }
    EXPECT_EQ(out.level(4, 0), -63);  // a row of one value takes the top level

    // Tokens: the range in 255 steps from the smallest value; a token of one value is its offset.
    const std::vector<float> token = {-1.0f, 0.5f, 2.0f, 0.0f, 1.0f};
    std::vector<uint8_t> levels(8, 0xEE);
    float scale = 0, offset = 0;
    kernels::quantizeU8Token(token.data(), 5, 8, levels.data(), &scale, &offset);
    EXPECT_EQ(offset, -1.0f);
    EXPECT_EQ(scale, 3.0f / 255.0f);
    // With a step of 3 / 255, the value 0.5 lies 1.5 above the smallest, which is 127.5 steps and
    // becomes 128; 0.0 is 85 steps up and 1.0 is 170. The three padding bytes must be 0, not the
    // filler.
    EXPECT_EQ(levels, (std::vector<uint8_t>{0, 128, 255, 85, 170, 0, 0, 0}));
    const std::vector<float> flat(6, 4.0f);
    kernels::quantizeU8Token(flat.data(), 6, 8, levels.data(), &scale, &offset);
    EXPECT_EQ(scale, 0.0f);
    EXPECT_EQ(offset, 4.0f);
    // The levels still hold the previous token's values here, so this also shows that a flat token
    // overwrites all eight bytes, though its range of 0 gives no step to divide by.
    EXPECT_EQ(levels, std::vector<uint8_t>(8, 0));
}

TEST(Int8RowKernels, VectorTokenQuantisersGiveThePortableLevels) {
    std::mt19937 random(4);
    struct Token {
        std::vector<float> values;
        const char* what;
    };
    std::vector<Token> cases;
    // The lengths sit below, at and just past 16 values, so that full vectors and leftover tails
    // are both met.
    for (const int64_t n : {1, 7, 15, 16, 17, 100, 768, 3073})
        cases.push_back({int8RandomValues(random, static_cast<size_t>(n), 1.0f), "random"});
    cases.push_back({std::vector<float>(40, 0.0f), "zeros"});
    std::vector<float> zeros(33, 0.0f);
    // Both signs of zero compare equal as the smallest value, so which one becomes the offset
    // depends on how the minimum is taken. The 1.0 gives the token a range, so that it is not
    // treated as flat.
    for (size_t i = 0; i < zeros.size(); i += 3) zeros[i] = -0.0f;
    zeros[20] = 1.0f;
    cases.push_back({zeros, "both zeros the smallest"});
    cases.push_back({int8RandomValues(random, 300, 3e37f), "large"});
    // Values near 1e-38 are about the smallest normal float, so their range divided by 255 is
    // subnormal.
    cases.push_back({int8RandomValues(random, 300, 1e-38f), "subnormal steps"});
    std::vector<float> spike = int8RandomValues(random, 96, 0.1f);
    // The outlier stretches the step to about 80 / 255 = 0.31, which pushes all the other values
    // into the lowest few levels.
    spike[50] = 80.0f;
    cases.push_back({spike, "one outlier"});
    for (const Token& token : cases) {
        const int64_t n = static_cast<int64_t>(token.values.size()), padded = (n + 3) / 4 * 4;
        SCOPED_TRACE(testing::Message() << token.what << ", " << n << " values");
        std::vector<uint8_t> expected(static_cast<size_t>(padded), 0xEE);
        float scale = 0, offset = 0;
        kernels::scalarKernels().quantizeU8Token(token.values.data(), n, padded, expected.data(), &scale, &offset);
        for (const KernelTable* table : int8VectorTables()) {
            SCOPED_TRACE(table->name);
            std::vector<uint8_t> got(static_cast<size_t>(padded), 0xEE);
            // A scale cannot be negative, so a kernel that fails to write it is noticed.
            float gotScale = -1, gotOffset = -1;
            table->quantizeU8Token(token.values.data(), n, padded, got.data(), &gotScale, &gotOffset);
            EXPECT_EQ(got, expected);
            EXPECT_EQ(std::memcmp(&gotScale, &scale, 4), 0);
            // Compared as bytes because == would accept -0.0 for 0.0.
            EXPECT_EQ(std::memcmp(&gotOffset, &offset, 4), 0);
        }
    }
}

// y = sum over columns of (s_x u + m_x)(s_w q) + bias, in double precision: what the integer product stands for.
double int8Definition(const Int8WeightBuffers& w, const Int8TokenBuffers& x, int64_t t, int64_t r, const std::vector<float>& bias) {
    double sum = bias.empty() ? 0.0 : bias[static_cast<size_t>(r)];
    for (int64_t c = 0; c < w.view.cols; ++c) {
        // Levels are reached with the view's cols as the stride, which is the padded width of a
        // token.
        const double input = double{x.scales[static_cast<size_t>(t)]} * x.levels[static_cast<size_t>(t * x.view.cols + c)] +
                             x.offsets[static_cast<size_t>(t)];
        sum += input * w.scales[static_cast<size_t>(r)] * w.level(r, c);
    }
    return sum;
}

TEST(Int8RowKernels, VectorProductsMatchTheScalarOracleBitForBit) {
    struct Shape {
        int64_t rows, cols, tokens;
        float spread;      // of the inputs and weights
        bool bias;
        bool zeroRows;     // a weight row and a token of zeros
    };
    // Row counts fall on and off multiples of eight for full and partial last panels. Columns are
    // all multiples of four, so neither weights nor tokens need padding here.
    const std::vector<Shape> shapes = {
        {1, 4, 1, 1.0f, false, false},    {7, 12, 3, 1.0f, true, false},    {8, 36, 5, 0.1f, false, true},
        {13, 100, 4, 1.0f, true, true},   {33, 68, 9, 3.0f, true, false},   {64, 768, 7, 0.05f, true, false},
        {17, 3072, 6, 1.0f, false, true}, {40, 20, 13, 1e6f, true, false},  {24, 8, 2, 1e-6f, true, true},
    };
    const auto tables = int8VectorTables();
    std::mt19937 random(11);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.rows << " rows, " << shape.cols << " columns, " << shape.tokens << " tokens, spread "
                                        << shape.spread);
        std::vector<float> w = int8RandomValues(random, static_cast<size_t>(shape.rows * shape.cols), shape.spread);
        std::vector<float> x = int8RandomValues(random, static_cast<size_t>(shape.tokens * shape.cols), shape.spread);
        // Inputs after a GELU lean to one side; shift half the tokens.
        for (int64_t t = 0; t < shape.tokens; t += 2)
            for (int64_t c = 0; c < shape.cols; ++c) x[static_cast<size_t>(t * shape.cols + c)] += shape.spread;
        // Must follow the shift above: token 0 is among the shifted ones and would otherwise hold
        // the spread instead of zeros.
        if (shape.zeroRows) {
            std::fill_n(w.begin() + (shape.rows - 1) * shape.cols, shape.cols, 0.0f);
            std::fill_n(x.begin(), shape.cols, 0.0f);
        }
        std::vector<float> bias;
        if (shape.bias) bias = int8RandomValues(random, static_cast<size_t>(shape.rows), shape.spread);
        Int8WeightBuffers weight(shape.rows, shape.cols);
        kernels::quantizeInt8Rows(w.data(), shape.cols, 0, shape.rows, weight.view);
        const Int8TokenBuffers tokens(x, shape.tokens, shape.cols, shape.cols);
        const float* b = shape.bias ? bias.data() : nullptr;

        // Three spare floats after each token's outputs keep their 7.0 unless a kernel writes too
        // far. In the real outputs the 7.0 shows a kernel that adds to y instead of setting it.
        const int64_t ldy = shape.rows + 3;
        std::vector<float> expected(static_cast<size_t>(shape.tokens * ldy), 7.0f);
        kernels::scalarKernels().int8RowsMatMul(weight.view, tokens.view, 0, shape.tokens, 0, shape.rows, expected.data(), ldy, b);
        // The oracle is the definition up to the floats' rounding of the sums.
        for (int64_t t = 0; t < shape.tokens; ++t)
            for (int64_t r = 0; r < shape.rows; ++r) {
                // The bound grows with the sum of the terms' sizes, not with the result, because
                // large terms of opposite sign can cancel to almost nothing. The 1e-30 keeps it
                // above zero for a row of zeros without bias.
                double magnitude = bias.empty() ? 0.0 : std::abs(bias[static_cast<size_t>(r)]);
                for (int64_t c = 0; c < shape.cols; ++c)
                    magnitude += std::abs(double{x[static_cast<size_t>(t * shape.cols + c)]}) * 2.0 * std::abs(w[static_cast<size_t>(r * shape.cols + c)]);
                const double defined = int8Definition(weight, tokens, t, r, bias);
                ASSERT_NEAR(expected[static_cast<size_t>(t * ldy + r)], defined, 1e-5 * magnitude + 1e-30) << "token " << t << ", row " << r;
            }
        for (int64_t t = 0; t < shape.tokens; ++t)
            for (int64_t r = shape.rows; r < ldy; ++r) EXPECT_EQ(expected[static_cast<size_t>(t * ldy + r)], 7.0f) << "written past the rows";

        for (const KernelTable* table : tables) {
            SCOPED_TRACE(table->name);
            ASSERT_NE(table->int8RowsMatMul, nullptr);
            std::vector<float> got(expected.size(), 7.0f);
            table->int8RowsMatMul(weight.view, tokens.view, 0, shape.tokens, 0, shape.rows, got.data(), ldy, b);
            // Equal bytes over the whole buffer, so the spare floats must be untouched as well.
            EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)));
            // A part of the tokens and of the rows (from a whole panel) touches only its outputs.
            if (shape.rows > 8 && shape.tokens > 2) {
                std::vector<float> part(expected.size(), 7.0f);
                // With 13 rows and 4 tokens this asks for tokens 1 and 2 and rows 8 to 11. Output
                // and bias pointers are still those of the whole matrix: a kernel indexes them by
                // absolute token and row. The start must be a multiple of eight, the end need not
                // be.
                table->int8RowsMatMul(weight.view, tokens.view, 1, shape.tokens - 1, 8, shape.rows - 1, part.data(), ldy, b);
                for (int64_t t = 0; t < shape.tokens; ++t)
                    for (int64_t r = 0; r < ldy; ++r) {
                        const bool inside = t >= 1 && t < shape.tokens - 1 && r >= 8 && r < shape.rows - 1;
                        const size_t i = static_cast<size_t>(t * ldy + r);
                        ASSERT_EQ(part[i], inside ? expected[i] : 7.0f) << "token " << t << ", row " << r;
                    }
            }
        }
    }
}

// Levels beyond 7 bits overflow vpmaddubsw's int16 pairs: the oracle clips them the way the instruction
// does, so even such a weight gives the same bits on every table built on it (VNNI's vpdpbusd does not
// clip, and meets only the quantiser's 7-bit weights).
TEST(Int8RowKernels, PairsPastSixteenBitsClipAsTheInstructionClips) {
    const int64_t rows = 16, cols = 64;
    Int8WeightBuffers weight(rows, cols);
    std::mt19937 random(2);
    std::uniform_int_distribution<int> anyLevel(-128, 127);
    // Writes the panels directly, past the quantiser, which would never give levels outside -63 to
    // 63.
    for (int64_t i = 0; i < rows * cols; ++i) weight.panels[static_cast<size_t>(i)] = static_cast<int8_t>(anyLevel(random));
    for (int64_t c = 0; c < cols; ++c) weight.panels[static_cast<size_t>(c / 4 * 32 + c % 4)] = -128;  // row 0: every pair clips low
    for (int64_t r = 0; r < rows; ++r) {
        // Scales of 1 and offsets of 0 make each output the plain integer sum, so clipping can be
        // read off it.
        weight.scales[static_cast<size_t>(r)] = 1.0f;
        weight.offsets[static_cast<size_t>(r)] = 0.0f;
    }
    // Tokens 0 and 2 are 255 throughout, the largest input; token 1 is random.
    std::vector<uint8_t> levels(static_cast<size_t>(3 * cols), 255);
    for (int64_t c = 0; c < cols; ++c) levels[static_cast<size_t>(cols + c)] = static_cast<uint8_t>(random());
    std::vector<float> scales(3, 1.0f), offsets(3, 0.0f);
    const U8TokenRows tokens{levels.data(), scales.data(), offsets.data(), cols};
    std::vector<float> expected(static_cast<size_t>(3 * rows));
    kernels::scalarKernels().int8RowsMatMul(weight.view, tokens, 0, 3, 0, rows, expected.data(), rows, nullptr);
    // Each pair in row 0 is 2 * 255 * -128 = -65280 and clips to -32768. The 64 columns make 32
    // pairs, giving -1048576, a power of two that a float holds exactly.
    EXPECT_EQ(expected[0], -32768.0f * static_cast<float>(cols / 2));
    for (const KernelTable* table : int8VectorTables()) {
        // These two tables are left out because unclipped pairs would give -65280 * 32 = -2088960
        // for row 0.
        if (table == kernels::avx512Kernels() || table == kernels::amxKernels()) continue;
        SCOPED_TRACE(table->name);
        std::vector<float> got(expected.size());
        table->int8RowsMatMul(weight.view, tokens, 0, 3, 0, rows, got.data(), rows, nullptr);
        EXPECT_EQ(got, expected);
    }
}

TEST(Int8RowKernels, LayersOnIntegerRowsMatchTheScalarProductAndStayNearTheFloats) {
    struct Case {
        int64_t out, in, tokens;
        bool bias;
    };
    ComputePool pool(4);
    std::mt19937 random(9);
    for (const Case row : {Case{200, 96, 301, true}, Case{72, 3072, 37, false}, Case{768, 768, 3, true}}) {
        SCOPED_TRACE(testing::Message() << row.out << " x " << row.in << ", " << row.tokens << " tokens");
        std::vector<float> w = int8RandomValues(random, static_cast<size_t>(row.out * row.in), 0.05f);
        std::vector<float> bias = int8RandomValues(random, static_cast<size_t>(row.out), 0.1f);
        std::vector<float> x = int8RandomValues(random, static_cast<size_t>(row.tokens * row.in), 1.0f);
        test::TempDir dir;
        std::map<std::string, test::RawTensor> tensors = {{"l.weight", test::floatTensor(w, {row.out, row.in}, "F32")}};
        if (row.bias) tensors["l.bias"] = test::floatTensor(bias, {row.out}, "F32");
        test::writeSafeTensors(dir / "model.safetensors", tensors);
        const WeightStore store = WeightStore::openFolder(dir.path());
        const Linear floats = Linear::load(store, "l", QuantizationSpec{}, row.out, row.in, row.bias);
        // The quantisation is done on a copy, so that floats keeps the unrounded weights for the
        // comparison below.
        Linear integer = floats;
        integer.quantizeToInt8Rows(&pool);
        ASSERT_TRUE(integer.int8Rows());
        // A level takes one byte against four for a float; the bound of a third leaves room for
        // the scales and offsets of the rows.
        EXPECT_LT(integer.weightBytes(), floats.weightBytes() / 3);

        std::vector<float> exact(static_cast<size_t>(row.tokens * row.out)), oracle(exact.size()), got(exact.size()), finished(exact.size());
        floats.forwardReference(x.data(), row.tokens, exact.data());
        integer.forwardReference(x.data(), row.tokens, oracle.data());
        integer.forward(x.data(), row.tokens, got.data(), pool);
        EXPECT_EQ(got, oracle);
        // A finishing step sees every output once, after its product.
        const Linear::Finish twice = [](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
            // Indexes y by absolute token and row. Doubling is exact in floats, so an output
            // missed by the step stays at got and one visited twice comes to four times got.
            for (int64_t t = t0; t < t1; ++t)
                for (int64_t r = r0; r < r1; ++r) y[t * ldy + r] *= 2.0f;
        };
        integer.forward(x.data(), row.tokens, finished.data(), pool, twice);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(finished[i], 2.0f * got[i]) << i;
        // Several layers together run each alone.
        std::vector<float> first(exact.size()), second(exact.size());
        Linear::forwardTogether({&integer, &integer}, x.data(), row.tokens, {first.data(), second.data()}, pool);
        EXPECT_EQ(first, got);
        EXPECT_EQ(second, got);

        // Near the floats: the rounding of 8-bit inputs and 7-bit weights, about 1 % of the outputs' spread.
        double squared = 0, error = 0;
        for (size_t i = 0; i < exact.size(); ++i) {
            squared += double{exact[i]} * exact[i];
            error += (double{got[i]} - exact[i]) * (double{got[i]} - exact[i]);
        }
        EXPECT_LT(std::sqrt(error / squared), 0.02);
        // Some error must remain: a result equal to the floats would mean that the integer rows
        // were not used.
        EXPECT_GT(error, 0.0);

        std::vector<float> readBack(static_cast<size_t>(row.in));
        integer.readRow(row.out - 1, readBack.data());
        float largest = 0;
        for (int64_t c = 0; c < row.in; ++c) largest = std::max(largest, std::abs(w[static_cast<size_t>((row.out - 1) * row.in + c)]));
        // A row read back is scale times level, so it may differ by half a step: largest / 63 / 2
        // = largest / 126.
        for (int64_t c = 0; c < row.in; ++c)
            ASSERT_LE(std::abs(readBack[static_cast<size_t>(c)] - w[static_cast<size_t>((row.out - 1) * row.in + c)]), largest / 126.0f + 1e-7f);
    }
}

}  // namespace
}  // namespace tessaril::runtime
