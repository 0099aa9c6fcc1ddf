#include "runtime/ComputePool.hpp"
#include "runtime/Linear.hpp"
#include "runtime/Ops.hpp"
#include "runtime/kernels/Kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <thread>

namespace tessaril::runtime {
namespace {

using kernels::KernelTable;
using kernels::QuantMatrixView;

std::vector<const KernelTable*> vectorTables() {
    std::vector<const KernelTable*> tables;
    if (kernels::avx2Kernels()) tables.push_back(kernels::avx2Kernels());
    if (kernels::avx512Kernels()) tables.push_back(kernels::avx512Kernels());
    if (kernels::avx512KernelsWithoutVnni()) tables.push_back(kernels::avx512KernelsWithoutVnni());
    if (kernels::amxKernels()) tables.push_back(kernels::amxKernels());
    return tables;
}

// Runs one attention block of `table` into an output marked with 7s and holds it to `expected`: in
// each of block.queries rows of block.outStride floats, the first heads * headDim within 2e-6 and
// the rest still marked.
void expectAttentionBlock(const KernelTable& table, kernels::CausalAttentionBlock block, const std::vector<float>& expected) {
    std::vector<float> actual(expected.size(), 7.0f);
    std::vector<float> scratch(static_cast<size_t>(kernels::causalAttentionScratch(block.headDim)));
    block.out = actual.data();
    table.causalAttention(block, scratch.data());
    for (int64_t t = 0; t < block.queries; ++t)
        for (int64_t i = 0; i < block.outStride; ++i) {
            const size_t at = static_cast<size_t>(t * block.outStride + i);
            if (i >= block.heads * block.headDim) ASSERT_EQ(actual[at], 7.0f) << "wrote past its heads";
            else ASSERT_NEAR(actual[at], expected[at], 2e-6f) << "row " << t << " column " << i;
        }
}

struct QuantMatrix {
    std::vector<uint32_t> words;
    std::vector<float> scales, biases;
    QuantMatrixView view;
};

QuantMatrix randomQuantMatrix(std::mt19937& random, int64_t rows, int64_t cols, int bits, int groupSize) {
    QuantMatrix m;
    m.words.resize(static_cast<size_t>(rows * cols * bits / 32));
    for (auto& w : m.words) w = static_cast<uint32_t>(random());
    std::uniform_real_distribution<float> scale(0.001f, 0.05f), bias(-0.3f, 0.3f);
    m.scales.resize(static_cast<size_t>(rows * cols / groupSize));
    m.biases.resize(m.scales.size());
    for (auto& s : m.scales) s = scale(random);
    for (auto& b : m.biases) b = bias(random);
    m.view = {reinterpret_cast<const std::byte*>(m.words.data()), m.scales.data(), m.biases.data(), rows, cols, groupSize, bits};
    return m;
}

std::vector<float> randomVector(std::mt19937& random, size_t n) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(random);
    return v;
}

TEST(Kernels, ScalarDequantisationFollowsTheMlxLayout) {
    // Row 0 of a 4-bit matrix: values 0..7 in word 0 (lowest bits first), 15 in word 1..7.
    std::vector<uint32_t> words(8, 0xffffffffu);
    words[0] = 0x76543210u;
    std::vector<float> scales{0.5f}, biases{-1.0f};
    QuantMatrixView view{reinterpret_cast<const std::byte*>(words.data()), scales.data(), biases.data(), 1, 64, 64, 4};
    std::vector<float> out(64);
    kernels::scalarKernels().dequantizeRows(view, 0, 1, out.data());
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[static_cast<size_t>(i)], 0.5f * static_cast<float>(i) - 1.0f);
    EXPECT_FLOAT_EQ(out[8], 0.5f * 15.0f - 1.0f);
    // 8-bit: four values a word.
    std::vector<uint32_t> words8(16, 0);
    words8[0] = 0x04030201u;
    QuantMatrixView view8{reinterpret_cast<const std::byte*>(words8.data()), scales.data(), biases.data(), 1, 64, 64, 8};
    kernels::scalarKernels().dequantizeRows(view8, 0, 1, out.data());
    EXPECT_FLOAT_EQ(out[0], -0.5f);
    EXPECT_FLOAT_EQ(out[3], 1.0f);
    EXPECT_FLOAT_EQ(out[4], -1.0f);
}

TEST(Kernels, VectorPathsMatchTheScalarOracle) {
    const auto tables = vectorTables();
    if (tables.empty()) GTEST_SKIP() << "this processor has no AVX2";
    std::mt19937 random(3);
    const auto& scalar = kernels::scalarKernels();
    for (const KernelTable* table : tables) {
        SCOPED_TRACE(table->name);
        for (int bits : {4, 8}) {
            for (int groupSize : {32, 64, 128}) {
                for (int64_t rows : {1, 7, 33}) {
                    const int64_t cols = groupSize * 3;
                    QuantMatrix m = randomQuantMatrix(random, rows, cols, bits, groupSize);
                    // An unaligned copy of the words: weight files do not promise alignment.
                    std::vector<std::byte> shifted(m.words.size() * 4 + 1);
                    std::memcpy(shifted.data() + 1, m.words.data(), m.words.size() * 4);
                    QuantMatrixView unaligned = m.view;
                    unaligned.words = shifted.data() + 1;
                    const auto x = randomVector(random, static_cast<size_t>(cols));
                    std::vector<float> expected(static_cast<size_t>(rows)), actual(static_cast<size_t>(rows));
                    scalar.quantMatVec(m.view, x.data(), expected.data(), 0, rows);
                    table->quantMatVec(unaligned, x.data(), actual.data(), 0, rows);
                    for (int64_t r = 0; r < rows; ++r) EXPECT_NEAR(actual[r], expected[r], 1e-4f) << bits << " bits, group " << groupSize;
                    // A row range in the middle.
                    if (rows > 2) {
                        std::vector<float> part(static_cast<size_t>(rows - 2));
                        table->quantMatVec(m.view, x.data(), part.data(), 1, rows - 1);
                        for (int64_t r = 1; r < rows - 1; ++r) EXPECT_NEAR(part[r - 1], expected[r], 1e-4f);
                    }
                    std::vector<float> dequantExpected(static_cast<size_t>(rows * cols)), dequantActual(dequantExpected.size());
                    scalar.dequantizeRows(m.view, 0, rows, dequantExpected.data());
                    table->dequantizeRows(unaligned, 0, rows, dequantActual.data());
                    for (size_t i = 0; i < dequantExpected.size(); ++i) ASSERT_NEAR(dequantActual[i], dequantExpected[i], 1e-6f);
                }
            }
        }
        for (int64_t n : {1, 3, 7, 8, 15, 16, 17, 31, 33, 100, 257}) {
            const auto a = randomVector(random, static_cast<size_t>(n));
            const auto b = randomVector(random, static_cast<size_t>(n));
            EXPECT_NEAR(table->dot(a.data(), b.data(), n), scalar.dot(a.data(), b.data(), n), 1e-4f) << n;
            auto y1 = b, y2 = b;
            scalar.axpy(0.75f, a.data(), y1.data(), n);
            table->axpy(0.75f, a.data(), y2.data(), n);
            for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(y2[i], y1[i], 1e-6f);
            const int64_t rows = 5;
            const auto w = randomVector(random, static_cast<size_t>(rows * n));
            std::vector<float> r1(rows), r2(rows);
            scalar.denseMatVec(w.data(), n, a.data(), r1.data(), 0, rows);
            table->denseMatVec(w.data(), n, a.data(), r2.data(), 0, rows);
            for (int64_t i = 0; i < rows; ++i) EXPECT_NEAR(r2[i], r1[i], 1e-4f);
        }
    }
}

// The same matrix with its scales and biases rounded to bfloat16, as the view that reads them in place
// and as a float view of the widened values.
struct Bf16Matrix {
    std::vector<uint16_t> scales, biases;
    std::vector<float> widenedScales, widenedBiases;
    QuantMatrixView inPlace, widened;
};

Bf16Matrix withBf16Parameters(const QuantMatrix& m) {
    Bf16Matrix b;
    auto round = [](const std::vector<float>& values, std::vector<uint16_t>& halves, std::vector<float>& widened) {
        for (float v : values) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            halves.push_back(static_cast<uint16_t>(bits >> 16));
            bits &= 0xffff0000u;
            float w;
            std::memcpy(&w, &bits, 4);
            widened.push_back(w);
        }
    };
    round(m.scales, b.scales, b.widenedScales);
    round(m.biases, b.biases, b.widenedBiases);
    b.widened = m.view;
    b.widened.scales = b.widenedScales.data();
    b.widened.biases = b.widenedBiases.data();
    b.inPlace = m.view;
    b.inPlace.scales = nullptr;
    b.inPlace.biases = nullptr;
    b.inPlace.scalesBf16 = reinterpret_cast<const std::byte*>(b.scales.data());
    b.inPlace.biasesBf16 = reinterpret_cast<const std::byte*>(b.biases.data());
    return b;
}

TEST(Kernels, BfloatScalesReadInPlaceGiveTheWidenedProducts) {
    std::mt19937 random(21);
    const auto& scalar = kernels::scalarKernels();
    for (int bits : {4, 8}) {
        QuantMatrix m = randomQuantMatrix(random, 9, 192, bits, 64);
        const Bf16Matrix b = withBf16Parameters(m);
        const auto x = randomVector(random, 192);
        std::vector<float> expected(9), actual(9);
        scalar.quantMatVec(b.widened, x.data(), expected.data(), 0, 9);
        scalar.quantMatVec(b.inPlace, x.data(), actual.data(), 0, 9);
        EXPECT_EQ(actual, expected) << bits << " bits";
        std::vector<float> rowsExpected(9 * 192), rowsActual(rowsExpected.size());
        scalar.dequantizeRows(b.widened, 0, 9, rowsExpected.data());
        scalar.dequantizeRows(b.inPlace, 0, 9, rowsActual.data());
        EXPECT_EQ(rowsActual, rowsExpected);
        for (const KernelTable* table : vectorTables()) {
            table->quantMatVec(b.inPlace, x.data(), actual.data(), 0, 9);
            for (int r = 0; r < 9; ++r) EXPECT_NEAR(actual[r], expected[r], 1e-4f) << table->name << ", " << bits << " bits";
            // s * q is exact for a bfloat16 s and q < 256, so a fused multiply-add rounds the same way.
            table->dequantizeRows(b.inPlace, 0, 9, rowsActual.data());
            EXPECT_EQ(rowsActual, rowsExpected) << table->name;
        }
    }
}

// An input quantised for the integer row products, in buffers of its own (the levels 64-byte aligned).
struct LevelledInput {
    std::vector<int8_t> storage;
    std::vector<float> scales, sums;
    kernels::QuantizedInput input;
};

LevelledInput quantized(const KernelTable& table, const std::vector<float>& x, int groupSize) {
    LevelledInput q;
    const auto cols = static_cast<int64_t>(x.size());
    q.storage.assign(static_cast<size_t>(3 * cols + 64), 99);
    int8_t* levels = q.storage.data() + (64 - reinterpret_cast<uintptr_t>(q.storage.data()) % 64) % 64;
    q.scales.assign(static_cast<size_t>(cols / groupSize), NAN);
    q.sums.assign(q.scales.size(), NAN);
    table.quantizeInput(x.data(), cols, groupSize, levels, q.scales.data(), q.sums.data());
    q.input = {levels, q.scales.data(), q.sums.data(), cols, groupSize};
    return q;
}

std::vector<int8_t> levelsOf(const LevelledInput& q) { return {q.input.levels, q.input.levels + 3 * q.input.cols}; }

TEST(Kernels, InputLevelsFollowTheirDefinition) {
    // One group of 64 values 1..64 (m = 64) and one of zeros, by hand: value i + 1 at column i.
    std::vector<float> x(128, 0.0f);
    for (int i = 0; i < 64; ++i) x[static_cast<size_t>(i)] = static_cast<float>(i + 1);
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&kernels::scalarKernels());
    for (const KernelTable* table : tables) {
        SCOPED_TRACE(table->name);
        const LevelledInput q = quantized(*table, x, 64);
        EXPECT_EQ(q.scales[0], 64.0f / 127.0f);
        EXPECT_EQ(q.scales[1], 0.0f);
        EXPECT_EQ(q.sums[0], 64.0f * 65.0f / 2.0f);
        EXPECT_EQ(q.sums[1], 0.0f);
        const int8_t* l = q.input.levels;
        // Evens first, then odds: column 0 (x = 1) at slot 0, column 2 (x = 3) at 1, column 1 at 64.
        EXPECT_EQ(l[0], 2);   // round(1 * 127 / 64) = round(1.98)
        EXPECT_EQ(l[1], 6);   // round(5.95)
        EXPECT_EQ(l[64], 4);  // round(3.97)
        EXPECT_EQ(l[64 + 31], 127);  // column 63, x = 64
        for (int slot : {32, 63, 64 + 32, 127}) EXPECT_EQ(l[slot], 0) << "the zero group's slot " << slot;
        // Every value comes back from its three levels to within s / 32768.
        const float s = q.scales[0];
        for (int col = 0; col < 64; ++col) {
            const int slot = (col % 2) * 64 + col / 2;
            const float back = s * (static_cast<float>(l[slot]) + static_cast<float>(l[128 + slot]) / 128.0f +
                                    static_cast<float>(l[256 + slot]) / 16384.0f);
            EXPECT_NEAR(back, x[static_cast<size_t>(col)], s / 32768.0f) << "column " << col;
        }
    }
}

TEST(Kernels, IntegerRowProductsMatchTheOracles) {
    std::mt19937 random(41);
    const auto& scalar = kernels::scalarKernels();
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&scalar);
    struct Case {
        int groupSize;
        int64_t rows, cols;
        bool bf16;
        float outlier;  // one value this many times the others in every group (as in hidden states)
    };
    const Case cases[] = {{64, 7, 128, false, 1.0f}, {64, 33, 2048, true, 1.0f}, {64, 5, 640, true, 300.0f},
                          {128, 9, 384, false, 1.0f}, {128, 3, 1152, true, 50.0f}, {256, 4, 512, true, 1.0f}};
    for (const Case& c : cases) {
        QuantMatrix m = randomQuantMatrix(random, c.rows, c.cols, 4, c.groupSize);
        const Bf16Matrix b = withBf16Parameters(m);
        const QuantMatrixView& view = c.bf16 ? b.inPlace : m.view;
        ASSERT_TRUE(kernels::integerRowProducts(view));
        auto x = randomVector(random, static_cast<size_t>(c.cols));
        for (int64_t g = 0; g < c.cols / c.groupSize; ++g) x[static_cast<size_t>(g * c.groupSize + g % c.groupSize)] *= c.outlier;
        const LevelledInput reference = quantized(scalar, x, c.groupSize);
        // The float oracle over the plain input, and a bound for the input's rounding: every
        // weight times s / 32768.
        std::vector<float> exact(static_cast<size_t>(c.rows)), expected(exact.size());
        scalar.quantMatVec(c.bf16 ? b.widened : m.view, x.data(), exact.data(), 0, c.rows);
        scalar.quantMatVecInt(view, reference.input, expected.data(), 0, c.rows);
        std::vector<float> dense(static_cast<size_t>(c.rows * c.cols));
        scalar.dequantizeRows(view, 0, c.rows, dense.data());
        for (const KernelTable* table : tables) {
            SCOPED_TRACE(table->name);
            const LevelledInput q = quantized(*table, x, c.groupSize);
            EXPECT_EQ(levelsOf(q), levelsOf(reference)) << "group " << c.groupSize << ", " << c.cols << " columns";
            EXPECT_EQ(q.scales, reference.scales);
            for (size_t g = 0; g < q.sums.size(); ++g) EXPECT_NEAR(q.sums[g], reference.sums[g], 1e-6f * std::abs(reference.sums[g]) + 1e-6f);
            std::vector<float> actual(static_cast<size_t>(c.rows), NAN);
            table->quantMatVecInt(view, q.input, actual.data(), 0, c.rows);
            for (int64_t r = 0; r < c.rows; ++r) {
                double magnitude = 0.0, rounding = 0.0;
                for (int64_t i = 0; i < c.cols; ++i) {
                    const double product = std::abs(static_cast<double>(dense[r * c.cols + i]) * x[i]);
                    magnitude += product;
                    rounding += std::abs(dense[r * c.cols + i]) * reference.scales[i / c.groupSize] / 32768.0;
                }
                // The same integers on every table: only the float sums' order differs.
                EXPECT_NEAR(actual[r], expected[r], 2e-6 * magnitude) << "row " << r << ", group " << c.groupSize;
                EXPECT_NEAR(actual[r], exact[r], rounding + 2e-6 * magnitude) << "row " << r << ", group " << c.groupSize;
            }
            // A row range in the middle.
            std::vector<float> part(static_cast<size_t>(c.rows - 2), NAN);
            table->quantMatVecInt(view, q.input, part.data(), 1, c.rows - 1);
            for (int64_t r = 1; r < c.rows - 1; ++r) EXPECT_EQ(part[r - 1], actual[r]) << "row " << r;
        }
    }
    // Matrices the integer products do not take keep the float kernels.
    for (auto [bits, groupSize, cols] : {std::tuple{8, 64, 128}, {4, 32, 128}, {4, 64, 192}, {4, 96, 384}}) {
        const QuantMatrix m = randomQuantMatrix(random, 1, cols, bits, groupSize);
        EXPECT_FALSE(kernels::integerRowProducts(m.view)) << bits << " bits, group " << groupSize << ", " << cols << " columns";
    }
}

TEST(Kernels, RowProductsOnFewerPlanesMatchTheirScalarArithmetic) {
    std::mt19937 random(43);
    const auto& scalar = kernels::scalarKernels();
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&scalar);
    struct Case {
        int groupSize;
        int64_t rows, cols;
        bool bf16;
        float outlier;  // one value this many times the others in every group
    };
    // Rows past every multiple of the tables' row blocks, groups past a multiple of eight.
    const Case cases[] = {{64, 1, 128, false, 1.0f},   {64, 6, 640, true, 300.0f},  {64, 13, 2048, true, 1.0f},
                          {64, 4, 1152, false, 20.0f}, {128, 7, 384, false, 1.0f}, {128, 3, 1408, true, 50.0f},
                          {256, 5, 512, true, 1.0f},   {512, 2, 1024, false, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "group " << c.groupSize << ", " << c.rows << "x" << c.cols);
        QuantMatrix m = randomQuantMatrix(random, c.rows, c.cols, 4, c.groupSize);
        const Bf16Matrix b = withBf16Parameters(m);
        const QuantMatrixView& view = c.bf16 ? b.inPlace : m.view;
        const QuantMatrixView& widened = c.bf16 ? b.widened : m.view;
        ASSERT_TRUE(kernels::integerRowProducts(view));
        auto x = randomVector(random, static_cast<size_t>(c.cols));
        for (int64_t g = 0; g < c.cols / c.groupSize; ++g) x[static_cast<size_t>(g * c.groupSize + (7 * g) % c.groupSize)] *= c.outlier;
        const LevelledInput q = quantized(scalar, x, c.groupSize);
        // One plane (8 bits) and two (steps of s / 128).
        for (auto [planes, product] : {std::pair{1, &KernelTable::quantMatVecInt8}, {2, &KernelTable::quantMatVecInt15}}) {
        SCOPED_TRACE(::testing::Message() << planes << " planes");
        // The definition, in doubles: per group s_w * s_x * sum(q_w * level) + b_w * (sum of x), with
        // level = q1 (+ q2 / 128 for two planes) of each column (evens, then odds, within every 128 values).
        std::vector<double> defined(static_cast<size_t>(c.rows));
        std::vector<double> magnitude(defined.size());
        const int64_t groups = c.cols / c.groupSize;
        for (int64_t r = 0; r < c.rows; ++r)
            for (int64_t g = 0; g < groups; ++g) {
                double levels = 0.0;
                for (int64_t i = g * c.groupSize; i < (g + 1) * c.groupSize; ++i) {
                    const uint32_t word = m.words[static_cast<size_t>((r * c.cols + i) / 8)];
                    const int qw = static_cast<int>((word >> (4 * (i % 8))) & 0xf);
                    const int64_t j = i % 128;
                    const int64_t slot = i - j + (j % 2) * 64 + j / 2;
                    const double level = q.input.levels[slot] + (planes == 2 ? q.input.levels[c.cols + slot] / 128.0 : 0.0);
                    levels += qw * level;
                    magnitude[static_cast<size_t>(r)] += 15.0 * 127.0 * widened.scales[r * groups + g] * q.scales[static_cast<size_t>(g)];
                }
                const double sx = q.scales[static_cast<size_t>(g)], sums = q.sums[static_cast<size_t>(g)];
                defined[static_cast<size_t>(r)] += widened.scales[r * groups + g] * sx * levels + widened.biases[r * groups + g] * sums;
                magnitude[static_cast<size_t>(r)] += std::abs(widened.biases[r * groups + g] * sums);
            }
        // And within half an input step of every value from the float product.
        std::vector<float> exact(static_cast<size_t>(c.rows));
        scalar.quantMatVec(widened, x.data(), exact.data(), 0, c.rows);
        for (const KernelTable* table : tables) {
            SCOPED_TRACE(table->name);
            // The AVX-512 tables keep their exact product for two planes.
            if (table->*product == nullptr && table != &scalar && table != kernels::avx2Kernels()) continue;
            ASSERT_NE(table->*product, nullptr);
            std::vector<float> actual(static_cast<size_t>(c.rows), NAN);
            (table->*product)(view, q.input, actual.data(), 0, c.rows);
            for (int64_t r = 0; r < c.rows; ++r) {
                double rounding = 0.0;
                for (int64_t g = 0; g < groups; ++g)
                    rounding += c.groupSize * 15.0 * widened.scales[r * groups + g] * q.scales[static_cast<size_t>(g)] / (planes == 1 ? 2.0 : 256.0);
                EXPECT_NEAR(actual[r], defined[static_cast<size_t>(r)], 2e-6 * magnitude[static_cast<size_t>(r)]) << "row " << r;
                EXPECT_NEAR(actual[r], exact[r], rounding + 2e-6 * magnitude[static_cast<size_t>(r)]) << "row " << r;
            }
            // Row ranges that start and end inside the tables' row blocks.
            for (auto [begin, end] : {std::pair<int64_t, int64_t>{1, c.rows}, {c.rows / 2, c.rows}, {0, std::max<int64_t>(1, c.rows - 3)}}) {
                std::vector<float> part(static_cast<size_t>(end - begin), NAN);
                (table->*product)(view, q.input, part.data(), begin, end);
                for (int64_t r = begin; r < end; ++r) EXPECT_EQ(part[r - begin], actual[r]) << "row " << r << " of [" << begin << ", " << end << ")";
            }
        }
        }
    }
}

TEST(Kernels, TokenBlockProductsMatchTheScalarOracle) {
    std::mt19937 random(17);
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&kernels::scalarKernels());
    const auto& scalar = kernels::scalarKernels();
    struct Case {
        int bits, groupSize;
        int64_t rows, cols, tokens;
        bool bf16;
    };
    // Row counts around the tile heights (6 and 8), token counts around the group widths (16 and 32)
    // and a register's eight tokens (a last group of 13 ends inside its second register).
    const Case cases[] = {{4, 64, 7, 128, 5, false}, {4, 32, 25, 96, 33, true}, {4, 128, 48, 256, 16, true},
                          {8, 64, 13, 192, 40, false}, {8, 32, 6, 64, 1, true}, {4, 64, 1, 64, 70, true},
                          {4, 64, 10, 1152, 20, true},  // columns in more than one block
                          {4, 64, 24, 640, 29, true}};
    for (const KernelTable* table : tables) {
        SCOPED_TRACE(table->name);
        for (const Case& c : cases) {
            QuantMatrix m = randomQuantMatrix(random, c.rows, c.cols, c.bits, c.groupSize);
            const Bf16Matrix b = withBf16Parameters(m);
            const QuantMatrixView& view = c.bf16 ? b.inPlace : m.view;
            const auto x = randomVector(random, static_cast<size_t>(c.tokens * c.cols));
            std::vector<float> expected(static_cast<size_t>(c.tokens * c.rows));
            for (int64_t t = 0; t < c.tokens; ++t)
                scalar.quantMatVec(c.bf16 ? b.widened : m.view, x.data() + t * c.cols, expected.data() + t * c.rows, 0, c.rows);
            std::vector<float> packed(static_cast<size_t>(kernels::packedInputFloats(*table, c.tokens, c.cols)), -1.0f);
            table->packInput(x.data(), c.cols, c.tokens, c.cols, packed.data());
            std::vector<float> scratch(static_cast<size_t>(c.rows * c.cols));
            // The whole block at once, then in pieces: tokens from the second group on, rows in two halves.
            std::vector<float> whole(expected.size(), NAN), pieces(expected.size(), NAN);
            table->quantMatMul(view, packed.data(), 0, c.tokens, 0, c.rows, whole.data(), c.rows, scratch.data());
            const int64_t split = std::min<int64_t>(c.tokens, table->packTokens);
            const int64_t half = c.rows / 2;
            for (auto [t0, t1] : {std::pair<int64_t, int64_t>{0, split}, {split, c.tokens}})
                for (auto [r0, r1] : {std::pair<int64_t, int64_t>{0, half}, {half, c.rows}})
                    if (t0 < t1 && r0 < r1) table->quantMatMul(view, packed.data(), t0, t1, r0, r1, pieces.data(), c.rows, scratch.data());
            // The dense product over the dequantised matrix, in the same pieces, without and with a bias:
            // the bias goes in after every column's sum, so each biased value is the plain one + bias.
            std::vector<float> dense(static_cast<size_t>(c.rows * c.cols)), densePieces(expected.size(), NAN), biasedPieces(expected.size(), NAN);
            scalar.dequantizeRows(view, 0, c.rows, dense.data());
            const auto bias = randomVector(random, static_cast<size_t>(c.rows));
            for (auto [t0, t1] : {std::pair<int64_t, int64_t>{0, split}, {split, c.tokens}})
                for (auto [r0, r1] : {std::pair<int64_t, int64_t>{0, half}, {half, c.rows}})
                    if (t0 < t1 && r0 < r1) {
                        table->denseMatMul(dense.data(), c.cols, packed.data(), t0, t1, r0, r1, densePieces.data(), c.rows, nullptr);
                        table->denseMatMul(dense.data(), c.cols, packed.data(), t0, t1, r0, r1, biasedPieces.data(), c.rows, bias.data());
                    }
            for (size_t i = 0; i < expected.size(); ++i) {
                ASSERT_NEAR(whole[i], expected[i], 1e-4f) << c.bits << " bits, " << c.rows << " x " << c.tokens << ", at " << i;
                ASSERT_NEAR(pieces[i], expected[i], 1e-4f) << c.bits << " bits, " << c.rows << " x " << c.tokens << ", at " << i;
                ASSERT_NEAR(densePieces[i], expected[i], 1e-4f) << "dense, " << c.rows << " x " << c.tokens << ", at " << i;
                ASSERT_EQ(biasedPieces[i], densePieces[i] + bias[i % static_cast<size_t>(c.rows)]) << "dense with bias, at " << i;
            }
        }
    }
}

TEST(Kernels, TokenBlockProductsAreTheSameOnEveryVectorInstructionSet) {
    // The AVX-512 and AVX2 tiles differ in shape but sum every output in the same order, so a
    // model gives the same values whichever of them the processor picks.
    const KernelTable* avx2 = kernels::avx2Kernels();
    const KernelTable* avx512 = kernels::avx512Kernels();
    if (avx2 == nullptr || avx512 == nullptr) GTEST_SKIP() << "this processor lacks AVX2 or AVX-512";
    std::mt19937 random(23);
    for (auto [rows, cols, tokens] : {std::tuple<int64_t, int64_t, int64_t>{13, 192, 40}, {9, 1152, 17}, {48, 256, 70}}) {
        QuantMatrix m = randomQuantMatrix(random, rows, cols, 4, 64);
        const auto x = randomVector(random, static_cast<size_t>(tokens * cols));
        std::vector<float> dense(static_cast<size_t>(rows * cols));
        kernels::scalarKernels().dequantizeRows(m.view, 0, rows, dense.data());
        const auto bias = randomVector(random, static_cast<size_t>(rows));
        std::vector<float> results[2][2];
        int i = 0;
        for (const KernelTable* table : {avx2, avx512}) {
            std::vector<float> packed(static_cast<size_t>(kernels::packedInputFloats(*table, tokens, cols)));
            table->packInput(x.data(), cols, tokens, cols, packed.data());
            std::vector<float> scratch(static_cast<size_t>(rows * cols));
            results[i][0].assign(static_cast<size_t>(rows * tokens), NAN);
            results[i][1].assign(static_cast<size_t>(rows * tokens), NAN);
            table->quantMatMul(m.view, packed.data(), 0, tokens, 0, rows, results[i][0].data(), rows, scratch.data());
            table->denseMatMul(dense.data(), cols, packed.data(), 0, tokens, 0, rows, results[i][1].data(), rows, bias.data());
            ++i;
        }
        EXPECT_EQ(results[0][0], results[1][0]) << rows << " x " << cols << ", " << tokens << " tokens";
        EXPECT_EQ(results[0][1], results[1][1]) << "dense, " << rows << " x " << cols << ", " << tokens << " tokens";
    }
}

TEST(Kernels, IntegerTokenLevelsFollowTheirDefinition) {
    // Levels round(x / s) with s = max|x| / 32767 per group, the group's sum s * (sum of levels) and what
    // that leaves out of the sum of x; a group below 1e-20 is all zeros. Every table gives the scalar
    // kernel's bits.
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&kernels::scalarKernels());
    std::mt19937 random(31);
    const int groupSize = 64;
    auto x = randomVector(random, 4 * groupSize);
    x[5] = -2.0f;                                                   // the first group's largest magnitude, negative
    std::fill(x.begin() + groupSize, x.begin() + 2 * groupSize, 0.0f);  // a group of zeros
    x[2 * groupSize + 3] = 1e-21f;                                  // a group of a tiny value and zeros
    std::fill(x.begin() + 2 * groupSize + 4, x.begin() + 3 * groupSize, 0.0f);
    std::fill(x.begin() + 2 * groupSize, x.begin() + 2 * groupSize + 3, 0.0f);
    for (const KernelTable* table : tables) {
        if (table->quantizeTokens == nullptr) continue;
        SCOPED_TRACE(table->name);
        std::vector<int16_t> levels(x.size(), 99);
        std::vector<float> scales(4, NAN), sums(4, NAN), residuals(4, NAN);
        table->quantizeTokens(x.data(), static_cast<int64_t>(x.size()), groupSize, levels.data(), scales.data(), sums.data(), residuals.data());
        for (int g = 0; g < 4; ++g) {
            float m = 0.0f;
            for (int i = 0; i < groupSize; ++i) m = std::max(m, std::abs(x[g * groupSize + i]));
            const float s = m >= 1e-20f ? m / 32767.0f : 0.0f;
            EXPECT_EQ(scales[g], s) << "group " << g;
            int64_t total = 0;
            for (int i = 0; i < groupSize; ++i) {
                const int16_t q = levels[g * groupSize + i];
                total += q;
                if (s == 0.0f) ASSERT_EQ(q, 0) << "group " << g;
                else ASSERT_LE(std::abs(x[g * groupSize + i] - s * q), 0.5f * s * 1.0001f) << "group " << g << ", value " << i;
            }
            EXPECT_EQ(sums[g], s * static_cast<float>(total)) << "group " << g;
            double exact = 0.0;
            for (int i = 0; i < groupSize; ++i) exact += x[g * groupSize + i];
            EXPECT_NEAR(residuals[g], exact - static_cast<double>(s) * static_cast<double>(total), 1e-6) << "group " << g;
        }
        EXPECT_EQ(levels[5], -32767);
    }
}

TEST(Kernels, IntegerTokenBlockProductsMatchTheScalarOracle) {
    // The integer tiles sum exact integers per group and add the groups in the scalar kernel's order,
    // so every table gives its bits, whole or in pieces; the oracle itself stays within the levels'
    // rounding of the float product.
    std::vector<const KernelTable*> tables;
    for (const KernelTable* table : vectorTables())
        if (table->quantMatMulInt != nullptr) tables.push_back(table);
    if (tables.empty()) GTEST_SKIP() << "no vector table has integer token-block products here";
    const auto& scalar = kernels::scalarKernels();
    std::mt19937 random(37);
    struct Case {
        int groupSize;
        int64_t rows, cols, tokens;
        bool bf16;
    };
    // Rows around the panel (16) and the tile (48), tokens around the tiles' 4 (AVX-512) and 6 (AVX2,
    // every partial tile from 1 to 5 tokens) and over several of the slices run on one unpacking (the
    // last one partial), columns over several depth blocks and group sizes from 32 to 512.
    const Case cases[] = {{64, 7, 128, 5, false},    {32, 25, 96, 3, true},     {128, 48, 256, 16, true}, {64, 61, 1152, 9, true},
                          {256, 33, 768, 4, false},  {512, 17, 1024, 6, true}, {64, 1, 64, 1, false},
                          {64, 20, 128, 2 * kernels::intSliceTokens + 19, false}, {32, 40, 160, 14, true}, {64, 9, 320, 13, false}};
    for (const Case& c : cases) {
        QuantMatrix m = randomQuantMatrix(random, c.rows, c.cols, 4, c.groupSize);
        const Bf16Matrix b = withBf16Parameters(m);
        const QuantMatrixView& view = c.bf16 ? b.inPlace : m.view;
        ASSERT_TRUE(kernels::integerTokenProducts(view));
        const auto x = randomVector(random, static_cast<size_t>(c.tokens * c.cols));
        const int64_t groups = c.cols / c.groupSize;
        std::vector<int16_t> levels(x.size());
        std::vector<float> scales(static_cast<size_t>(c.tokens * groups)), sums(scales.size()), residuals(scales.size());
        for (int64_t t = 0; t < c.tokens; ++t)
            scalar.quantizeTokens(x.data() + t * c.cols, c.cols, c.groupSize, levels.data() + t * c.cols, scales.data() + t * groups,
                                  sums.data() + t * groups, residuals.data() + t * groups);
        const kernels::TokenLevels input{levels.data(), scales.data(), sums.data(), residuals.data(), c.cols, c.groupSize};
        std::vector<float> expected(static_cast<size_t>(c.tokens * c.rows), NAN);
        scalar.quantMatMulInt(view, input, 0, c.tokens, 0, c.rows, expected.data(), c.rows, nullptr);
        // The oracle against the float product: each level is within s / 2 of its value.
        std::vector<float> exact(expected.size());
        for (int64_t t = 0; t < c.tokens; ++t) scalar.quantMatVec(c.bf16 ? b.widened : m.view, x.data() + t * c.cols, exact.data() + t * c.rows, 0, c.rows);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(expected[i], exact[i], 4e-5f * std::sqrt(static_cast<float>(c.cols))) << c.rows << " x " << c.cols << ", at " << i;
        std::vector<int16_t> scratch(static_cast<size_t>(kernels::integerPanelScratch(c.rows, c.cols, c.groupSize, c.tokens) + 32));
        int16_t* aligned = reinterpret_cast<int16_t*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) & ~uintptr_t{63});
        for (const KernelTable* table : tables) {
            SCOPED_TRACE(table->name);
            std::vector<float> whole(expected.size(), NAN), pieces(expected.size(), NAN);
            table->quantMatMulInt(view, input, 0, c.tokens, 0, c.rows, whole.data(), c.rows, aligned);
            EXPECT_EQ(whole, expected) << c.rows << " x " << c.cols << ", " << c.tokens << " tokens, group " << c.groupSize;
            // Tokens from the third on, rows split off the panel boundary.
            const int64_t split = std::min<int64_t>(c.tokens, 2), half = c.rows / 2 + 1;
            for (auto [t0, t1] : {std::pair<int64_t, int64_t>{0, split}, {split, c.tokens}})
                for (auto [r0, r1] : {std::pair<int64_t, int64_t>{0, std::min(half, c.rows)}, {std::min(half, c.rows), c.rows}})
                    if (t0 < t1 && r0 < r1) table->quantMatMulInt(view, input, t0, t1, r0, r1, pieces.data(), c.rows, aligned);
            EXPECT_EQ(pieces, expected) << "in pieces, " << c.rows << " x " << c.cols << ", " << c.tokens << " tokens";
        }
    }
}

TEST(Kernels, TileTokenBlockProductsMatchTheScalarOracleAtTheEdges) {
    // The AMX table takes every level as its low byte (unsigned) and high byte (signed), in blocks of
    // 16 tokens and slices of intSliceTokens: levels at the extremes, at the byte boundaries and groups
    // of zeros show a wrong split or shift, a token block or slice past the first a wrong offset, rows
    // off the 16-row panels a wrong panel. The 16-bit pair tiles (AVX2, AVX-512) meet the same levels
    // at the largest sums a group can reach, tokens from inside a tile and rows from inside a panel.
    // Given any levels, every table gives the oracle's bits, and leaves y outside the asked tokens and
    // rows as it was.
    std::vector<const KernelTable*> tables;
    for (const KernelTable* table : vectorTables())
        if (table->quantMatMulInt != nullptr) tables.push_back(table);
    if (tables.empty()) GTEST_SKIP() << "no vector table has integer token-block products here";
    const auto& scalar = kernels::scalarKernels();
    std::mt19937 random(41);
    struct Case {
        int groupSize;
        int64_t rows, cols, tokens;  // the tokens there are
        int64_t tokenBegin, rowBegin;  // the first of them and of the rows asked for
        bool bf16;
    };
    const Case cases[] = {{64, 7, 128, 1, 0, 0, false},    {64, 30, 256, 5, 2, 3, true},    {32, 48, 96, 16, 0, 0, false},
                          {128, 45, 384, 17, 1, 5, false},  {64, 33, 512, 300, 7, 16, true}, {32, 20, 320, 300, 0, 1, false},
                          {128, 17, 256, 40, 16, 0, true}, {256, 20, 512, 33, 3, 2, false}};
    const int16_t edges[] = {32767, -32767, 0, 255, 256, -256, -255, -1, 1, 128, -128, 127, -129, 32512, -32513};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << ", group " << c.groupSize << ", tokens " << c.tokenBegin << ".."
                                        << c.tokens << ", rows from " << c.rowBegin);
        QuantMatrix m = randomQuantMatrix(random, c.rows, c.cols, 4, c.groupSize);
        // The first row all 15s: the largest products.
        std::fill(m.words.begin(), m.words.begin() + c.cols / 8, 0xffffffffu);
        const Bf16Matrix b = withBf16Parameters(m);
        const QuantMatrixView& view = c.bf16 ? b.inPlace : m.view;
        ASSERT_TRUE(kernels::integerTokenProducts(view));
        const int64_t groups = c.cols / c.groupSize;
        std::vector<int16_t> levels(static_cast<size_t>(c.tokens * c.cols));
        std::vector<float> scales(static_cast<size_t>(c.tokens * groups)), sums(scales.size()), residuals(scales.size());
        std::uniform_int_distribution<int> anyLevel(-32767, 32767), edge(0, std::size(edges) - 1), sign(0, 1);
        std::uniform_real_distribution<float> scale(1e-6f, 1e-4f), other(-2.0f, 2.0f);
        for (int64_t t = 0; t < c.tokens; ++t)
            for (int64_t g = 0; g < groups; ++g) {
                // By turns: any levels, only +-32767, all zeros, the byte boundaries.
                const int64_t kind = (t + g) % 4, at = t * groups + g;
                for (int64_t i = 0; i < c.groupSize; ++i) {
                    int16_t& level = levels[static_cast<size_t>(t * c.cols + g * c.groupSize + i)];
                    level = static_cast<int16_t>(kind == 0 ? anyLevel(random) : kind == 1 ? (sign(random) ? 32767 : -32767) : kind == 2 ? 0 : edges[edge(random)]);
                }
                scales[at] = kind == 2 ? 0.0f : scale(random);
                sums[at] = other(random);
                residuals[at] = kind == 2 ? 0.0f : 1e-5f * other(random);
            }
        const kernels::TokenLevels input{levels.data(), scales.data(), sums.data(), residuals.data(), c.cols, c.groupSize};
        // Rows of y wider than the matrix's, every value a mark the products must not touch outside
        // the asked block.
        const int64_t ldy = c.rows + 5;
        constexpr float mark = 12345.0f;
        std::vector<float> expected(static_cast<size_t>(c.tokens * ldy), mark);
        scalar.quantMatMulInt(view, input, c.tokenBegin, c.tokens, c.rowBegin, c.rows, expected.data(), ldy, nullptr);
        int64_t touched = 0;
        for (size_t i = 0; i < expected.size(); ++i) touched += expected[i] != mark;
        ASSERT_EQ(touched, (c.tokens - c.tokenBegin) * (c.rows - c.rowBegin));
        std::vector<int16_t> scratch(static_cast<size_t>(kernels::integerPanelScratch(c.rows - c.rowBegin, c.cols, c.groupSize, c.tokens - c.tokenBegin) + 32),
                                     -1);
        int16_t* aligned = reinterpret_cast<int16_t*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) & ~uintptr_t{63});
        std::vector<int16_t> tiles(static_cast<size_t>(kernels::tileTokenValues(c.tokens, c.cols) + 32));
        int16_t* alignedTiles = reinterpret_cast<int16_t*>((reinterpret_cast<uintptr_t>(tiles.data()) + 63) & ~uintptr_t{63});
        for (const KernelTable* table : tables)
            for (bool arranged : {false, true}) {
                // A table with its own layout of tokens runs from it and from the levels' rows alike.
                if (arranged && (table->arrangeTokens == nullptr || c.cols % kernels::tileTokenColumns != 0)) continue;
                SCOPED_TRACE(testing::Message() << table->name << (arranged ? ", arranged tokens" : ""));
                kernels::TokenLevels given = input;
                if (arranged) {
                    // In two calls, the second from inside a block of 16.
                    const int64_t split = std::min<int64_t>(c.tokens, 21);
                    table->arrangeTokens(input, 0, split, alignedTiles);
                    table->arrangeTokens(input, split, c.tokens, alignedTiles);
                    given.tiles = alignedTiles;
                }
                std::vector<float> actual(expected.size(), mark);
                table->quantMatMulInt(view, given, c.tokenBegin, c.tokens, c.rowBegin, c.rows, actual.data(), ldy, aligned);
                for (size_t i = 0; i < expected.size(); ++i)
                    ASSERT_EQ(actual[i], expected[i]) << "token " << static_cast<int64_t>(i) / ldy << ", row " << static_cast<int64_t>(i) % ldy;
            }
    }
}

TEST(Kernels, AmxFloatTilesMatchTheScalarOracleAtTheEdges) {
    // The AMX table's float token blocks split every token value and weight into three bfloat16 parts
    // and sum six of their nine products: the three left out are below 2^-23 of |x w|, and the fp32
    // sums of the tile and of the oracle round at 2^-24 an addition, an error that grows like the
    // square root of the depth. So each output of denseMatMul and quantMatMul is held to the oracle
    // within (8 + sqrt(cols)) 2^-24 of the sum of |x_i w_i|, plus 2^-23 of the value for the bias's
    // own rounding (measured: at most 17 2^-24 at 1,536 columns, 3 to 6 at 32 to 48). One dropped
    // product, such as the weights' low part times the tokens' high part, moves the short sums by
    // about 2^-16 of each product. denseMatMulBf16 sums four (two parts a value, each within 2^-16
    // of it), so it is held to 2^-15 of the sum of |x_i w_i| on top. Token and row counts around the
    // 16 by 16 tiles and their pairs, depths that end inside a 16-column tile product, values over
    // many binades; the outputs land in a wider y marked around them.
    const KernelTable* table = kernels::amxKernels();
    if (table == nullptr) GTEST_SKIP() << "this processor lacks AMX-BF16 (or the system does not grant the tile state)";
    ASSERT_NE(table->denseMatMulBf16, nullptr);
    const auto& scalar = kernels::scalarKernels();
    struct Case {
        int64_t tokens, tokenBegin, rows, rowBegin, cols;
        bool bias;
    };
    // Blocks that end within the first 32 tokens run on the AVX-512 tile over the tokens' floats; the
    // others (a long input's short tail too) on the tile unit.
    const Case cases[] = {{1, 0, 1, 0, 32, false},      {5, 0, 15, 0, 48, true},     {16, 0, 16, 0, 384, false},  {17, 16, 33, 0, 48, true},
                          {300, 32, 33, 1, 1536, true}, {300, 0, 16, 0, 384, true},  {17, 0, 1, 0, 1536, false},  {5, 0, 33, 17, 32, false},
                          {300, 288, 15, 0, 32, true},  {17, 0, 15, 3, 40, true},    {33, 16, 16, 0, 7, false},   {5, 0, 33, 0, 1, true},
                          {33, 0, 15, 3, 40, true},     {49, 16, 33, 0, 7, false},   {81, 0, 1, 0, 1, true},      {47, 0, 17, 0, 48, false},
                          {300, 16, 33, 16, 32, false}};
    std::mt19937 random(41);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> binade(-12, 12);
    auto values = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = std::ldexp(unit(random), binade(random));
        return v;
    };
    constexpr float mark = 1234.5f;
    struct Run {
        const char* name;
        std::vector<float> y;
        const std::vector<float>* w;
        bool biased;
        double split;  // of the sum of |x_i w_i|, beyond the float sums' rounding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tokens << " tokens from " << c.tokenBegin << ", rows " << c.rowBegin << ".." << c.rows << ", "
                                        << c.cols << " columns" << (c.bias ? ", bias" : ""));
        const auto x = values(static_cast<size_t>(c.tokens * c.cols));
        auto dense = values(static_cast<size_t>(c.rows * c.cols));
        // Some weights far below the rest, whose smallest split parts are subnormal.
        for (size_t i = 3; i < dense.size(); i += 7) dense[i] = std::ldexp(unit(random), -115);
        const auto bias = values(static_cast<size_t>(c.rows));
        const int64_t ldy = c.rows + 3;
        std::vector<float> packed(static_cast<size_t>(kernels::packedInputFloats(*table, c.tokens, c.cols)), NAN);
        table->packInput(x.data(), c.cols, c.tokens, c.cols, packed.data());
        const float* b = c.bias ? bias.data() : nullptr;
        // The dense products, and where the columns take whole groups of 32, a 4-bit matrix's.
        std::vector<Run> runs;
        runs.push_back({"dense", std::vector<float>(static_cast<size_t>(c.tokens * ldy), mark), &dense, c.bias, 0.0});
        table->denseMatMul(dense.data(), c.cols, packed.data(), c.tokenBegin, c.tokens, c.rowBegin, c.rows, runs.back().y.data(), ldy, b);
        runs.push_back({"dense in 16 bits", std::vector<float>(static_cast<size_t>(c.tokens * ldy), mark), &dense, c.bias, 0x1p-15});
        table->denseMatMulBf16(dense.data(), c.cols, packed.data(), c.tokenBegin, c.tokens, c.rowBegin, c.rows, runs.back().y.data(), ldy, b);
        std::vector<float> dequantised;
        if (c.cols % 32 == 0) {
            const QuantMatrix m = randomQuantMatrix(random, c.rows, c.cols, 4, 32);
            dequantised.resize(dense.size());
            scalar.dequantizeRows(m.view, 0, c.rows, dequantised.data());
            std::vector<float> scratch(static_cast<size_t>((c.rows - c.rowBegin) * c.cols), NAN);
            runs.push_back({"4-bit", std::vector<float>(static_cast<size_t>(c.tokens * ldy), mark), &dequantised, false, 0.0});
            table->quantMatMul(m.view, packed.data(), c.tokenBegin, c.tokens, c.rowBegin, c.rows, runs.back().y.data(), ldy, scratch.data());
        }
        for (const Run& run : runs) {
            const std::vector<float>& w = *run.w;
            std::vector<float> expected(static_cast<size_t>(c.rows));
            for (int64_t t = 0; t < c.tokens; ++t) {
                const bool inTokens = t >= c.tokenBegin;
                if (inTokens) scalar.denseMatVec(w.data(), c.cols, x.data() + t * c.cols, expected.data(), 0, c.rows);
                for (int64_t r = 0; r < ldy; ++r) {
                    const float value = run.y[static_cast<size_t>(t * ldy + r)];
                    if (!inTokens || r < c.rowBegin || r >= c.rows) {
                        ASSERT_EQ(value, mark) << run.name << ": wrote token " << t << ", row " << r;
                        continue;
                    }
                    double magnitude = 0.0;
                    for (int64_t i = 0; i < c.cols; ++i) magnitude += std::abs(static_cast<double>(x[t * c.cols + i]) * w[r * c.cols + i]);
                    const float want = run.biased ? expected[r] + bias[r] : expected[r];
                    const double sums = (8.0 + std::sqrt(static_cast<double>(c.cols))) * 0x1p-24;
                    ASSERT_NEAR(value, want, magnitude * (sums + run.split) + std::abs(want) * 0x1p-23) << run.name << ", token " << t << ", row " << r;
                }
            }
        }
    }
}

TEST(Kernels, RowsSplitAheadGiveTheSixteenBitProductsBits) {
    // The AMX table's 16-bit dense products over rows split once ahead (the whole matrix, as a layer
    // keeps it) give the bits of the products that split their own rows, for row ranges from any
    // panel; blocks that end within the first tokens read the floats alone (the panels given here are
    // NaNs for them). Token and row counts around the tiles, depths that end inside a tile product.
    const KernelTable* table = kernels::amxKernels();
    if (table == nullptr) GTEST_SKIP() << "this processor lacks AMX-BF16 (or the system does not grant the tile state)";
    ASSERT_NE(table->denseMatMulBf16Split, nullptr);
    struct Case {
        int64_t tokens, tokenBegin, rows, rowBegin, rowEnd, cols;
        bool bias;
    };
    const Case cases[] = {{300, 0, 100, 0, 100, 384, true}, {300, 256, 100, 64, 100, 40, false}, {47, 16, 33, 16, 33, 7, true},
                          {33, 0, 64, 32, 48, 1536, true},  {17, 0, 40, 0, 40, 48, true},      {81, 32, 17, 16, 17, 16, false}};
    std::mt19937 random(59);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tokens << " tokens from " << c.tokenBegin << ", rows " << c.rowBegin << ".." << c.rowEnd << " of "
                                        << c.rows << ", " << c.cols << " columns");
        const auto x = randomVector(random, static_cast<size_t>(c.tokens * c.cols));
        const auto w = randomVector(random, static_cast<size_t>(c.rows * c.cols));
        const auto bias = randomVector(random, static_cast<size_t>(c.rows));
        std::vector<float> packed(static_cast<size_t>(kernels::packedInputFloats(*table, c.tokens, c.cols)), NAN);
        table->packInput(x.data(), c.cols, c.tokens, c.cols, packed.data());
        const int64_t panelBytes = table->bf16PanelBytes(c.cols);
        std::vector<char> storage(static_cast<size_t>((c.rows + 15) / 16 * panelBytes + 64));
        char* panels = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t{63});
        const bool readsPanels = c.tokens >= table->bf16PanelsFromTokens;
        if (readsPanels) table->splitBf16Rows(w.data(), c.cols, 0, c.rows, panels);
        else std::fill(storage.begin(), storage.end(), static_cast<char>(0xff));
        const int64_t ldy = c.rows + 3;
        constexpr float mark = 1234.5f;
        std::vector<float> expected(static_cast<size_t>(c.tokens * ldy), mark), actual(expected.size(), mark);
        const float* b = c.bias ? bias.data() : nullptr;
        table->denseMatMulBf16(w.data(), c.cols, packed.data(), c.tokenBegin, c.tokens, c.rowBegin, c.rowEnd, expected.data(), ldy, b);
        table->denseMatMulBf16Split(w.data(), panels + c.rowBegin / 16 * panelBytes, c.cols, packed.data(), c.tokenBegin, c.tokens, c.rowBegin,
                                    c.rowEnd, actual.data(), ldy, b);
        int64_t written = 0;
        for (float value : expected) written += value != mark;
        ASSERT_EQ(written, (c.tokens - c.tokenBegin) * (c.rowEnd - c.rowBegin));
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(actual[i]), std::bit_cast<uint32_t>(expected[i])) << "token " << i / ldy << ", row " << i % ldy;
    }
}

TEST(Kernels, RowsKeptInFloatPanelsGiveTheFloatProductsBits) {
    // A table's float products over rows laid out once ahead (panel by panel, as a layer keeps them)
    // give the bits of the products that lay out their own rows: row ranges from any panel, a last
    // panel of fewer rows, depths past one column block, a last partial token group, with and without
    // a bias. Outputs outside the range stay untouched.
    struct Case {
        int64_t tokens, tokenBegin, rows, rowBegin, rowEnd, cols;
        bool bias;
    };
    const Case cases[] = {{32, 0, 384, 96, 192, 384, true}, {32, 16, 100, 0, 100, 1536, true}, {47, 0, 17, 12, 17, 7, false},
                          {5, 0, 6, 0, 6, 1, true},         {33, 32, 50, 48, 50, 600, false}};
    int checked = 0;
    for (const KernelTable* table : vectorTables()) {
        if (table->denseMatMulFloatSplit == nullptr) continue;
        ASSERT_GT(table->floatPanelRows, 0);
        ASSERT_NE(table->splitFloatRows, nullptr);
        ++checked;
        std::mt19937 random(61);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << table->name << ": " << c.tokens << " tokens from " << c.tokenBegin << ", rows " << c.rowBegin
                                            << ".." << c.rowEnd << " of " << c.rows << ", " << c.cols << " columns");
            ASSERT_EQ(c.rowBegin % table->floatPanelRows, 0);
            const auto x = randomVector(random, static_cast<size_t>(c.tokens * c.cols));
            const auto w = randomVector(random, static_cast<size_t>(c.rows * c.cols));
            const auto bias = randomVector(random, static_cast<size_t>(c.rows));
            std::vector<float> packed(static_cast<size_t>(kernels::packedInputFloats(*table, c.tokens, c.cols)), NAN);
            table->packInput(x.data(), c.cols, c.tokens, c.cols, packed.data());
            // Panel by panel, each written where the whole matrix's layout puts it.
            const int64_t panelRows = table->floatPanelRows;
            std::vector<float> panels(static_cast<size_t>(c.rows * c.cols), NAN);
            for (int64_t p0 = 0; p0 < c.rows; p0 += panelRows)
                table->splitFloatRows(w.data(), c.cols, p0, std::min(c.rows, p0 + panelRows), panels.data() + p0 * c.cols);
            const int64_t ldy = c.rows + 3;
            constexpr float mark = 1234.5f;
            std::vector<float> expected(static_cast<size_t>(c.tokens * ldy), mark), actual(expected.size(), mark);
            const float* b = c.bias ? bias.data() : nullptr;
            table->denseMatMul(w.data(), c.cols, packed.data(), c.tokenBegin, c.tokens, c.rowBegin, c.rowEnd, expected.data(), ldy, b);
            table->denseMatMulFloatSplit(panels.data() + c.rowBegin * c.cols, c.cols, packed.data(), c.tokenBegin, c.tokens, c.rowBegin, c.rowEnd,
                                         actual.data(), ldy, b);
            int64_t written = 0;
            for (float value : expected) written += value != mark;
            ASSERT_EQ(written, (c.tokens - c.tokenBegin) * (c.rowEnd - c.rowBegin));
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(actual[i]), std::bit_cast<uint32_t>(expected[i])) << "token " << i / ldy << ", row " << i % ldy;
        }
    }
    if (checked == 0) GTEST_SKIP() << "no table here keeps float panels";
}

// Packs x's tokens a group at a time in three runs of columns (one of a single column), as callers
// pack them: pack(x at the run, tokens in the group, c0, c1, the group's first token, the group's place).
template <typename Pack>
void packInColumnRuns(const KernelTable& table, const std::vector<float>& x, int64_t tokens, int64_t cols, float* packed, Pack pack) {
    const int64_t group = table.packTokens;
    for (int64_t first = 0; first < tokens; first += group) {
        const int64_t count = std::min(tokens - first, group);
        float* at = packed + first * cols * table.packWidth;
        for (auto [c0, c1] : {std::pair<int64_t, int64_t>{0, cols / 3}, {cols / 3, cols / 3 + 1}, {cols / 3 + 1, cols}})
            if (c0 < c1) pack(x.data() + first * cols + c0, count, c0, c1, first, at);
    }
}

TEST(Kernels, TokensPackedInColumnRunsAreTheTokensPackedWhole) {
    // Callers pack the columns they have just computed (a task's rows, an attention task's heads):
    // every table's layout takes any run of columns in its place, at the offsets Linear::packTokens
    // gives, and the runs together are the whole packing, padding included.
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&kernels::scalarKernels());
    std::mt19937 random(43);
    for (const KernelTable* table : tables) {
        SCOPED_TRACE(table->name);
        for (auto [tokens, cols] : {std::pair<int64_t, int64_t>{17, 40}, {5, 384}, {32, 7}, {50, 40}}) {
            const auto x = randomVector(random, static_cast<size_t>(tokens * cols));
            const size_t size = static_cast<size_t>(kernels::packedInputFloats(*table, tokens, cols));
            std::vector<float> whole(size, NAN), pieces(size, NAN);
            table->packInput(x.data(), cols, tokens, cols, whole.data());
            packInColumnRuns(*table, x, tokens, cols, pieces.data(), [&](const float* from, int64_t count, int64_t c0, int64_t c1, int64_t first, float* at) {
                if (table->packInputColumns != nullptr) table->packInputColumns(from, cols, count, c0, c1, cols, first, tokens, at);
                else table->packInput(from, cols, count, c1 - c0, at + c0 * table->packTokens * table->packWidth);
            });
            ASSERT_EQ(std::memcmp(whole.data(), pieces.data(), size * sizeof(float)), 0) << tokens << " tokens, " << cols << " columns";
        }
    }
}

TEST(Kernels, SixteenBitPackingWritesTheWholePackingsPartsThatItsProductsRead) {
    // For inputs that only denseMatMulBf16 reads, the AMX table packs the pairs (h, m) and the first
    // tokens' floats with the bits the whole packing gives them and leaves the pairs (l, h) as they
    // were; an input of no more tokens than a short block is packed as floats alone either way.
    // Packed in column runs, as callers pack them, over a buffer of NaNs.
    const KernelTable* table = kernels::amxKernels();
    if (table == nullptr) GTEST_SKIP() << "this processor lacks AMX-BF16 (or the system does not grant the tile state)";
    ASSERT_NE(table->packInputColumnsBf16, nullptr);
    ASSERT_EQ(table->packWidth, 3);
    std::mt19937 random(47);
    for (auto [tokens, cols] : {std::pair<int64_t, int64_t>{5, 40}, {32, 384}, {33, 40}, {50, 7}, {300, 48}}) {
        SCOPED_TRACE(testing::Message() << tokens << " tokens, " << cols << " columns");
        auto x = randomVector(random, static_cast<size_t>(tokens * cols));
        for (size_t i = 0; i < x.size(); i += 5) x[i] = std::ldexp(x[i], static_cast<int>(i % 41) - 20);  // many binades
        const size_t size = static_cast<size_t>(kernels::packedInputFloats(*table, tokens, cols));
        std::vector<float> whole(size, NAN), sixteen(size, NAN);
        table->packInput(x.data(), cols, tokens, cols, whole.data());
        const int64_t group = table->packTokens;
        packInColumnRuns(*table, x, tokens, cols, sixteen.data(), [&](const float* from, int64_t count, int64_t c0, int64_t c1, int64_t first, float* at) {
            table->packInputColumnsBf16(from, cols, count, c0, c1, cols, first, tokens, at);
        });
        // Per group three planes of cols * 16 floats: the pairs (h, m), the pairs (l, h), the floats.
        const std::vector<float> untouched(static_cast<size_t>(cols * group), NAN);
        for (int64_t g = 0; g * group < tokens; ++g)
            for (int plane = 0; plane < 3; ++plane) {
                const size_t at = static_cast<size_t>((g * 3 + plane) * cols * group), bytes = static_cast<size_t>(cols * group) * sizeof(float);
                const bool skipped = plane == 1 && tokens > 32;
                EXPECT_EQ(std::memcmp(sixteen.data() + at, (skipped ? untouched.data() : whole.data() + at), bytes), 0)
                    << "group " << g << ", plane " << plane << (skipped ? " written" : " differs");
            }
    }
}

TEST(Kernels, TheNamedTableIsTheOneThatRuns) {
    // TESSARIL_RUNTIME_KERNELS narrows the choice: unset or amx, the AMX table where the processor
    // has it; avx512, the AVX-512 VNNI table without tiles; avx512-novnni, the one without VNNI;
    // avx2; scalar; each falling back to the next narrower table, and -float dropping the integer
    // token blocks.
    const char* given = std::getenv("TESSARIL_RUNTIME_KERNELS");
    std::string name = given != nullptr ? given : "";
    const bool floats = name.ends_with("-float");
    if (floats) name.resize(name.size() - 6);
    std::vector<const KernelTable*> order;
    if (name.empty() || name == "amx") order.push_back(kernels::amxKernels());
    if (name == "avx512-novnni") order.push_back(kernels::avx512KernelsWithoutVnni());
    if (name.empty() || name == "amx" || name.starts_with("avx512")) order.push_back(kernels::avx512Kernels());
    if (name.empty() || name == "amx" || name.starts_with("avx")) order.push_back(kernels::avx2Kernels());
    order.push_back(&kernels::scalarKernels());
    const KernelTable* expected = *std::find_if(order.begin(), order.end(), [](const KernelTable* t) { return t != nullptr; });
    if (floats) expected = kernels::floatTokenBlocks(expected);
    EXPECT_EQ(&kernels::bestKernels(), expected) << "chose " << kernels::bestKernels().name << " for \"" << name << "\"";
    if (name == "avx512") {
        EXPECT_STREQ(kernels::bestKernels().name, "avx512");
    }
    // Where the processor lists AMX-INT8 and AMX-BF16 (and this system grants them), the AMX table is there.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool listed = false;
    while (std::getline(cpuinfo, line))
        if (line.starts_with("flags"))
            listed = listed || ((line + " ").find(" amx_int8 ") != std::string::npos && (line + " ").find(" amx_bf16 ") != std::string::npos);
    if (listed) {
        EXPECT_NE(kernels::amxKernels(), nullptr);
    }
    if (kernels::amxKernels() != nullptr) {
        EXPECT_STREQ(kernels::amxKernels()->name, "amx");
        EXPECT_NE(kernels::amxKernels()->arrangeTokens, nullptr);
    }
}

TEST(Kernels, FloatTokenBlockTablesDropOnlyTheIntegerTiles) {
    // TESSARIL_RUNTIME_KERNELS=<name>-float runs token blocks on floats: the same table without the
    // integer tiles, one copy per table.
    EXPECT_EQ(kernels::floatTokenBlocks(nullptr), nullptr);
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&kernels::scalarKernels());
    for (const KernelTable* table : tables) {
        SCOPED_TRACE(table->name);
        const KernelTable* floats = kernels::floatTokenBlocks(table);
        ASSERT_NE(floats, nullptr);
        EXPECT_EQ(floats->quantMatMulInt, nullptr);
        EXPECT_EQ(floats->quantizeTokens, nullptr);
        EXPECT_EQ(floats->quantMatMul, table->quantMatMul);
        EXPECT_EQ(floats->quantMatVecInt, table->quantMatVecInt);
        EXPECT_EQ(floats->denseMatMul, table->denseMatMul);
        EXPECT_EQ(floats->denseMatMulBf16, nullptr);
        EXPECT_EQ(floats->packInputColumnsBf16, nullptr);
        EXPECT_EQ(floats->denseMatMulBf16Split, nullptr);
        EXPECT_STREQ(floats->name, table->name);
        EXPECT_EQ(kernels::floatTokenBlocks(table), floats);
        if (table->quantMatMulInt == nullptr) EXPECT_EQ(floats, table);
    }
}

TEST(Kernels, PackedTokensAreTheSameOnEveryVectorInstructionSet) {
    // Both tables lay tokens out alike ([group][column][16 tokens], a last partial group padded with
    // zeros); the AVX-512 table transposes 16 by 16 in registers, the AVX2 table 8 by 8. Column runs that end inside a register and rows longer than the run are what callers pack.
    const KernelTable* avx2 = kernels::avx2Kernels();
    const KernelTable* avx512 = kernels::avx512Kernels();
    if (avx2 == nullptr || avx512 == nullptr) GTEST_SKIP() << "this processor lacks AVX2 or AVX-512";
    ASSERT_EQ(avx2->packTokens, avx512->packTokens);
    std::mt19937 random(29);
    for (auto [tokens, cols, ldx] : {std::tuple<int64_t, int64_t, int64_t>{16, 16, 16}, {32, 384, 384}, {5, 7, 7}, {27, 40, 64},
                                     {17, 128, 1536}, {1, 33, 33}}) {
        const auto x = randomVector(random, static_cast<size_t>(tokens * ldx));
        std::vector<float> results[2];
        int i = 0;
        for (const KernelTable* table : {avx2, avx512}) {
            results[i].assign(static_cast<size_t>(kernels::packedInputFloats(*table, tokens, cols)), NAN);
            table->packInput(x.data(), ldx, tokens, cols, results[i].data());
            ++i;
        }
        EXPECT_EQ(results[0], results[1]) << tokens << " tokens, " << cols << " columns of " << ldx;
        EXPECT_EQ(results[1][static_cast<size_t>(cols * avx512->packTokens - 1)], tokens >= avx512->packTokens ? x[15 * ldx + cols - 1] : 0.0f);
    }
}

TEST(Kernels, PackedTokensFollowTheirLayout) {
    // Every vector table's packing puts token t's column c at [group][column][token of the group],
    // a last partial group (and half group) padded with zeros: tokens and columns around the
    // register widths, rows longer than the columns packed.
    const auto tables = vectorTables();
    if (tables.empty()) GTEST_SKIP() << "this processor has no AVX2";
    std::mt19937 random(31);
    for (const KernelTable* table : tables) {
        if (table->packWidth != 1) continue;  // (the AMX table's parts are held to it elsewhere)
        const int64_t group = table->packTokens;
        for (auto [tokens, cols, ldx] : {std::tuple<int64_t, int64_t, int64_t>{1, 1, 1}, {8, 8, 8}, {9, 13, 20}, {16, 384, 384}, {17, 7, 7},
                                         {32, 384, 400}, {40, 33, 64}}) {
            SCOPED_TRACE(testing::Message() << table->name << ": " << tokens << " tokens, " << cols << " columns of " << ldx);
            const auto x = randomVector(random, static_cast<size_t>(tokens * ldx));
            std::vector<float> packed(static_cast<size_t>(kernels::packedInputFloats(*table, tokens, cols)), NAN);
            table->packInput(x.data(), ldx, tokens, cols, packed.data());
            for (int64_t t = 0; t < (tokens + group - 1) / group * group; ++t)
                for (int64_t c = 0; c < cols; ++c) {
                    const float want = t < tokens ? x[static_cast<size_t>(t * ldx + c)] : 0.0f;
                    ASSERT_EQ(packed[static_cast<size_t>((t / group) * cols * group + c * group + t % group)], want) << "token " << t << ", column " << c;
                }
        }
    }
}

TEST(Kernels, LayerAndRmsNormsMatchTheScalarOracle) {
    const auto tables = vectorTables();
    if (tables.empty()) GTEST_SKIP() << "this processor has no AVX2";
    std::mt19937 random(31);
    const auto& scalar = kernels::scalarKernels();
    for (const KernelTable* table : tables) {
        SCOPED_TRACE(table->name);
        // Lengths around the register widths; values far from zero, where a float sum would lose the variance.
        for (auto [n, offset] : {std::pair<int64_t, float>{1, 0.0f}, {7, 0.0f}, {8, 3.0f}, {16, 0.0f}, {17, 0.0f}, {37, 1000.0f}, {384, 0.0f},
                                 {1000, -250.0f}}) {
            auto x = randomVector(random, static_cast<size_t>(n));
            for (float& value : x) value += offset;
            const auto weight = randomVector(random, static_cast<size_t>(n));
            const auto bias = randomVector(random, static_cast<size_t>(n));
            std::vector<float> expected(x.size()), actual(x.size(), NAN);
            scalar.layerNorm(x.data(), weight.data(), bias.data(), expected.data(), n, 1e-5f);
            table->layerNorm(x.data(), weight.data(), bias.data(), actual.data(), n, 1e-5f);
            for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(actual[i], expected[i], 1e-5f) << n << " values, at " << i;
            // The RMS norm of the decoder, over the same values.
            std::vector<float> rmsExpected(x.size()), rmsActual(x.size(), NAN);
            scalar.rmsNorm(x.data(), weight.data(), rmsExpected.data(), n, 1e-6f);
            table->rmsNorm(x.data(), weight.data(), rmsActual.data(), n, 1e-6f);
            for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(rmsActual[i], rmsExpected[i], 1e-6f) << n << " values, RMS norm at " << i;
            std::vector<float> inPlace = x;
            table->rmsNorm(inPlace.data(), weight.data(), inPlace.data(), n, 1e-6f);
            EXPECT_EQ(inPlace, rmsActual) << n;
            // In place, as the encoder calls it.
            table->layerNorm(x.data(), weight.data(), bias.data(), x.data(), n, 1e-5f);
            EXPECT_EQ(x, actual) << n;
        }
    }
}

TEST(Kernels, VectorExponentialsMatchTheScalarOracle) {
    const auto tables = vectorTables();
    if (tables.empty()) GTEST_SKIP() << "this processor has no AVX2";
    std::mt19937 random(23);
    const auto& scalar = kernels::scalarKernels();
    // Lengths around the register widths; values from small to the clamp limits of the exponential.
    for (const KernelTable* table : tables) {
        SCOPED_TRACE(table->name);
        for (int64_t n : {1, 7, 8, 16, 17, 33, 100, 515}) {
            for (float spread : {1.0f, 30.0f, 200.0f}) {
                std::vector<float> x = randomVector(random, static_cast<size_t>(n));
                for (float& v : x) v *= spread;
                auto relative = [](float a, float b) { return std::abs(a - b) <= 2e-6f * std::max(1.0f, std::abs(b)); };
                std::vector<float> expected = x, actual = x;
                scalar.softmax(expected.data(), n);
                table->softmax(actual.data(), n);
                for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(actual[i], expected[i], 1e-6f) << "softmax, " << n << " at " << i;
                const auto up = randomVector(random, static_cast<size_t>(n));
                scalar.swiGlu(x.data(), up.data(), expected.data(), n);
                table->swiGlu(x.data(), up.data(), actual.data(), n);
                for (int64_t i = 0; i < n; ++i) ASSERT_TRUE(relative(actual[i], expected[i])) << "swiGlu " << x[i] << ": " << actual[i] << " vs " << expected[i];
                expected = x;
                actual = x;
                scalar.geluTanh(expected.data(), n);
                table->geluTanh(actual.data(), n);
                for (int64_t i = 0; i < n; ++i) ASSERT_TRUE(relative(actual[i], expected[i])) << "gelu " << x[i] << ": " << actual[i] << " vs " << expected[i];
                // The exact GELU: erf to about 2e-7, so the error grows with |x| at most that much.
                expected = x;
                actual = x;
                scalar.geluErf(expected.data(), n);
                table->geluErf(actual.data(), n);
                for (int64_t i = 0; i < n; ++i)
                    ASSERT_NEAR(actual[i], expected[i], 1e-6f * std::max(1.0f, std::abs(x[i]))) << "erf gelu " << x[i];
            }
            // Masked entries give exactly 0; a row with every entry masked is uniform.
            std::vector<float> masked = randomVector(random, static_cast<size_t>(n));
            for (int64_t i = 0; i < n; i += 3) masked[static_cast<size_t>(i)] = -FLT_MAX;
            std::vector<float> expected = masked, actual = masked;
            scalar.softmax(expected.data(), n);
            table->softmax(actual.data(), n);
            for (int64_t i = 0; i < n; ++i) {
                if (i % 3 == 0 && n > 1) EXPECT_EQ(actual[i], 0.0f);
                ASSERT_NEAR(actual[i], expected[i], 1e-6f);
            }
            std::vector<float> allMasked(static_cast<size_t>(n), -FLT_MAX);
            table->softmax(allMasked.data(), n);
            for (float v : allMasked) ASSERT_NEAR(v, 1.0f / static_cast<float>(n), 1e-6f);
        }
    }
}

TEST(Kernels, AttentionMatchesTheReferenceLoops) {
    std::mt19937 random(5);
    ComputePool pool(4);
    struct Case {
        int64_t queries, keys, heads, kvHeads, headDim;
        bool causal;
        bool masked;
        int64_t padding = 4;  // the last keys masked, when masked
    };
    for (const Case& c : {Case{1, 9, 4, 2, 16, true, false}, Case{3, 3, 4, 4, 8, true, false}, Case{37, 50, 6, 2, 10, true, false},
                          Case{150, 150, 2, 1, 16, true, false}, Case{13, 13, 3, 3, 12, false, true}, Case{200, 200, 2, 2, 8, false, true},
                          Case{2, 3000, 4, 2, 16, true, false}, Case{32, 32, 12, 12, 32, false, true},
                          Case{140, 20, 2, 1, 16, false, true}, Case{64, 64, 4, 2, 16, true, false}, Case{65, 65, 4, 2, 16, true, false},
                          Case{100, 300, 4, 2, 128, true, false}, Case{70, 70, 3, 1, 32, true, false}, Case{2, 700, 6, 2, 32, false, true},
                          Case{1, 90, 16, 8, 128, true, false}, Case{512, 512, 2, 2, 32, false, true, 212}, Case{7, 7, 3, 3, 16, false, true, 7},
                          Case{1, 1, 2, 2, 32, false, false}, Case{40, 40, 4, 2, 32, false, true, 39}, Case{21, 21, 3, 3, 24, false, true, 5},
                          Case{64, 64, 2, 1, 64, false, false}, Case{65, 64, 2, 2, 8, false, true, 1}, Case{9, 9, 2, 2, 136, false, true}}) {
        ops::AttentionShape shape;
        shape.queryCount = c.queries;
        shape.keyCount = c.keys;
        shape.heads = c.heads;
        shape.kvHeads = c.kvHeads;
        shape.headDim = c.headDim;
        shape.qStride = c.heads * c.headDim;
        shape.kvStride = c.kvHeads * c.headDim;
        shape.outStride = c.heads * c.headDim;
        shape.scale = 1.0f / std::sqrt(static_cast<float>(c.headDim));
        shape.causal = c.causal;
        std::vector<uint8_t> valid(static_cast<size_t>(c.keys), 1);
        if (c.masked) {
            for (int64_t j = c.keys - c.padding; j < c.keys; ++j) valid[static_cast<size_t>(j)] = 0;
            shape.keyValid = valid.data();
        }
        const auto q = randomVector(random, static_cast<size_t>(c.queries * shape.qStride));
        const auto k = randomVector(random, static_cast<size_t>(c.keys * shape.kvStride));
        const auto v = randomVector(random, static_cast<size_t>(c.keys * shape.kvStride));
        std::vector<float> expected(static_cast<size_t>(c.queries * shape.outStride)), actual(expected.size());
        ops::attentionReference(shape, q.data(), k.data(), v.data(), expected.data());
        ops::attention(shape, q.data(), k.data(), v.data(), actual.data(), pool);
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-5f) << c.queries << "x" << c.keys;
    }
}

TEST(Kernels, CausalAttentionBlocksMatchTheReferenceLoops) {
    // Each table's online-softmax block against the plain softmax over all of a row's keys, with the
    // rows and key rows of other heads in between (strides wider than the block's heads): strips of
    // one row, of a register's width and a partial one; one, two and three heads; key steps cut
    // anywhere; head sizes of one register up to 128 values.
    std::mt19937 random(23);
    struct Case {
        int64_t queries, past, heads, headDim;
    };
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&kernels::scalarKernels());
    for (const Case& c : {Case{1, 0, 1, 16}, Case{16, 0, 2, 16}, Case{17, 5, 2, 32}, Case{37, 40, 3, 64}, Case{70, 100, 2, 128},
                          Case{5, 31, 1, 48}, Case{33, 0, 4, 128}, Case{9, 200, 2, 16}}) {
        const int64_t d = c.headDim, keys = c.past + c.queries;
        const int64_t qStride = (c.heads + 1) * d, kvStride = 2 * d, outStride = (c.heads + 2) * d;
        // Queries drawn large enough that the softmax is far from uniform and its maximum moves.
        auto q = randomVector(random, static_cast<size_t>(c.queries * qStride));
        for (float& x : q) x *= 4.0f;
        const auto k = randomVector(random, static_cast<size_t>(keys * kvStride));
        const auto v = randomVector(random, static_cast<size_t>(keys * kvStride));
        const ops::AttentionShape shape{.queryCount = c.queries, .keyCount = keys, .heads = c.heads, .kvHeads = 1, .headDim = d, .qStride = qStride,
                                        .kvStride = kvStride, .outStride = outStride, .scale = 1.0f / std::sqrt(static_cast<float>(d))};
        std::vector<float> expected(static_cast<size_t>(c.queries * outStride), 7.0f);
        ops::attentionReference(shape, q.data(), k.data(), v.data(), expected.data());
        for (const KernelTable* table : tables) {
            SCOPED_TRACE(testing::Message() << table->name << " " << c.queries << " rows after " << c.past << ", " << c.heads << " x " << d);
            // The AVX2 table leaves prefill attention to BLAS.
            if (table == kernels::avx2Kernels()) {
                EXPECT_EQ(table->causalAttention, nullptr);
                continue;
            }
            ASSERT_NE(table->causalAttention, nullptr);
            expectAttentionBlock(*table,
                                 {.q = q.data(), .k = k.data(), .v = v.data(), .qStride = qStride, .kvStride = kvStride, .outStride = outStride,
                                  .queries = c.queries, .heads = c.heads, .headDim = d, .past = c.past, .scale = shape.scale},
                                 expected);
        }
    }
}

TEST(Kernels, EncoderAttentionBlocksMatchTheReferenceLoops) {
    // Each table's online-softmax block over all of a text's keys against the plain softmax, padding
    // keys masked (at the end, as a padded batch has them, or scattered): texts of 1, 7, 32 and 512
    // tokens, strips of one head paired and of two heads sharing their keys, partial strips.
    std::mt19937 random(31);
    struct Case {
        int64_t rows, keys, heads, headDim;
        int64_t padding;  // the last keys masked
        bool holes;       // every third key masked too
    };
    std::vector<const KernelTable*> tables = vectorTables();
    tables.push_back(&kernels::scalarKernels());
    for (const Case& c : {Case{1, 1, 1, 32, 0, false}, Case{7, 7, 1, 32, 2, false}, Case{32, 32, 1, 32, 0, false}, Case{32, 32, 2, 16, 11, false},
                          Case{512, 512, 1, 32, 200, false}, Case{17, 40, 1, 64, 0, true}, Case{48, 48, 3, 32, 5, true}, Case{33, 70, 2, 128, 30, false}}) {
        const int64_t d = c.headDim;
        const int64_t qStride = (c.heads + 1) * d, kvStride = 2 * d, outStride = (c.heads + 2) * d;
        auto q = randomVector(random, static_cast<size_t>(c.rows * qStride));
        for (float& x : q) x *= 4.0f;
        const auto k = randomVector(random, static_cast<size_t>(c.keys * kvStride));
        const auto v = randomVector(random, static_cast<size_t>(c.keys * kvStride));
        std::vector<uint8_t> valid(static_cast<size_t>(c.keys), 1);
        for (int64_t j = 0; j < c.keys; ++j)
            if (j >= c.keys - c.padding || (c.holes && j % 3 == 1)) valid[static_cast<size_t>(j)] = 0;
        const ops::AttentionShape shape{.queryCount = c.rows, .keyCount = c.keys, .heads = c.heads, .kvHeads = 1, .headDim = d, .qStride = qStride,
                                        .kvStride = kvStride, .outStride = outStride, .scale = 1.0f / std::sqrt(static_cast<float>(d)),
                                        .causal = false, .keyValid = valid.data()};
        std::vector<float> expected(static_cast<size_t>(c.rows * outStride), 7.0f);
        ops::attentionReference(shape, q.data(), k.data(), v.data(), expected.data());
        for (const KernelTable* table : tables) {
            if (table->causalAttention == nullptr) continue;  // the AVX2 table leaves this to BLAS
            SCOPED_TRACE(testing::Message() << table->name << " " << c.rows << " rows over " << c.keys << " keys, " << c.heads << " x " << d);
            // past is unused by an encoder block: any value must do.
            expectAttentionBlock(*table,
                                 {.q = q.data(), .k = k.data(), .v = v.data(), .qStride = qStride, .kvStride = kvStride, .outStride = outStride,
                                  .queries = c.rows, .heads = c.heads, .headDim = d, .past = 1000, .scale = shape.scale, .keys = c.keys,
                                  .keyValid = valid.data()},
                                 expected);
        }
    }
}

TEST(Kernels, ShortTextAttentionMatchesTheReferenceLoops) {
    // The short-text kernel for every count of key registers (1 to 8 keys of eight, a last one
    // partly filled) and of column registers (heads of 8 to 128 columns), odd and even query counts,
    // padding keys masked, rows a model row apart: every output against the plain loops.
    int checked = 0;
    for (const KernelTable* table : vectorTables()) {
        if (table->shortAttention == nullptr) continue;
        ++checked;
        std::mt19937 random(43);
        for (int64_t keyRegisters = 1; keyRegisters <= kernels::shortAttentionKeys / 8; ++keyRegisters)
            for (int64_t columnRegisters = 1; columnRegisters <= kernels::shortAttentionColumns / 8; ++columnRegisters) {
                const int64_t keys = 8 * keyRegisters - (keyRegisters + columnRegisters) % 8, d = 8 * columnRegisters;
                const int64_t queries = keys + columnRegisters % 2, heads = 2, stride = heads * d;
                SCOPED_TRACE(testing::Message() << table->name << ": " << queries << " queries over " << keys << " keys, " << d << " columns");
                const auto q = randomVector(random, static_cast<size_t>(queries * stride));
                const auto k = randomVector(random, static_cast<size_t>(keys * stride));
                const auto v = randomVector(random, static_cast<size_t>(keys * stride));
                std::vector<uint8_t> valid(static_cast<size_t>(keys), 1);
                for (int64_t j = keys - keyRegisters / 2; j < keys; ++j) valid[static_cast<size_t>(j)] = 0;
                const ops::AttentionShape shape{.queryCount = queries, .keyCount = keys, .heads = heads, .kvHeads = heads, .headDim = d,
                                                .qStride = stride, .kvStride = stride, .outStride = stride,
                                                .scale = 1.0f / std::sqrt(static_cast<float>(d)), .causal = false, .keyValid = valid.data()};
                std::vector<float> expected(static_cast<size_t>(queries * stride)), actual(expected.size(), 7.0f);
                ops::attentionReference(shape, q.data(), k.data(), v.data(), expected.data());
                // The second head alone: the first one's outputs stay untouched.
                std::vector<float> scratch(static_cast<size_t>(kernels::shortAttentionScratch(keys, d)), NAN);
                kernels::ShortAttentionBlock block;
                block.q = q.data() + d;
                block.k = k.data() + d;
                block.v = v.data() + d;
                block.out = actual.data() + d;
                block.qStride = block.kvStride = block.outStride = stride;
                block.queries = queries;
                block.keys = keys;
                block.headDim = d;
                block.scale = shape.scale;
                block.keyValid = valid.data();
                table->shortAttention(block, scratch.data());
                for (int64_t t = 0; t < queries; ++t)
                    for (int64_t c = 0; c < stride; ++c) {
                        const size_t at = static_cast<size_t>(t * stride + c);
                        if (c < d) ASSERT_EQ(actual[at], 7.0f) << "wrote into another head, row " << t;
                        else ASSERT_NEAR(actual[at], expected[at], 2e-6f) << "row " << t << " column " << c - d;
                    }
            }
    }
    if (checked == 0) GTEST_SKIP() << "no table here has the short-text attention";
}

TEST(Kernels, ElementwiseOperationsFollowTheirDefinitions) {
    std::vector<float> x{1.0f, -2.0f, 3.0f};
    std::vector<float> w{1.0f, 0.5f, 2.0f}, b{0.0f, 1.0f, -1.0f}, out(3);
    ops::rmsNorm(x.data(), w.data(), out.data(), 3, 0.0f);
    const float rms = std::sqrt((1.0f + 4.0f + 9.0f) / 3.0f);
    EXPECT_NEAR(out[1], -2.0f / rms * 0.5f, 1e-6f);
    ops::layerNorm(x.data(), w.data(), b.data(), out.data(), 3, 0.0f);
    const float mean = 2.0f / 3.0f;
    const float sd = std::sqrt(((1 - mean) * (1 - mean) + (-2 - mean) * (-2 - mean) + (3 - mean) * (3 - mean)) / 3.0f);
    EXPECT_NEAR(out[2], (3.0f - mean) / sd * 2.0f - 1.0f, 1e-5f);
    std::vector<float> g{0.5f, -1.0f}, u{2.0f, 3.0f}, s(2);
    ops::swiGlu(g.data(), u.data(), s.data(), 2);
    EXPECT_NEAR(s[0], 0.5f / (1.0f + std::exp(-0.5f)) * 2.0f, 1e-6f);
    std::vector<float> gelu{1.0f, -0.5f};
    ops::gelu(gelu.data(), 2, false);
    EXPECT_NEAR(gelu[0], 0.8413447f, 1e-6f);
    EXPECT_NEAR(gelu[1], -0.1542687f, 1e-6f);
    std::vector<float> soft{1.0f, 2.0f, 3.0f};
    ops::softmax(soft.data(), 3);
    EXPECT_NEAR(soft[2], std::exp(3.0f) / (std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f)), 1e-6f);
    // RoPE at position 0 is the identity; at position p it rotates pair (i, i + d/2) by p * theta^(-2i/d).
    ops::RopeTable rope(4, 10000.0);
    std::vector<float> head{1.0f, 2.0f, 3.0f, 4.0f};
    rope.apply(head.data(), 0);
    EXPECT_EQ(head, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
    rope.apply(head.data(), 2);
    EXPECT_NEAR(head[0], std::cos(2.0f) * 1.0f - std::sin(2.0f) * 3.0f, 1e-6f);
    EXPECT_NEAR(head[3], 4.0f * std::cos(0.02f) + 2.0f * std::sin(0.02f), 1e-6f);
    // Precomputed angles rotate the same way.
    std::vector<float> again{1.0f, 2.0f, 3.0f, 4.0f}, cosines(2), sines(2);
    rope.angles(2, cosines.data(), sines.data());
    rope.rotate(again.data(), cosines.data(), sines.data());
    EXPECT_EQ(again, head);
}

TEST(Kernels, ComputePoolCoversEveryIndexOnceAndPassesErrorsOn) {
    ComputePool pool(4);
    std::vector<std::atomic<int>> hits(1001);
    pool.parallelFor(1001, 7, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
        // A loop started inside a loop runs inline.
        pool.parallelFor(3, 1, [](int64_t, int64_t) {});
    });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_THROW(pool.parallelFor(100, 1, [](int64_t begin, int64_t) {
        if (begin == 42) throw std::runtime_error("boom");
    }), std::runtime_error);
}

TEST(Kernels, BalancedLoopsCoverEveryIndexOnceInShrinkingChunks) {
    ComputePool pool(4);
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> chunks;
    pool.parallelForBalanced(10000, 16, [&](int64_t begin, int64_t end) {
        std::lock_guard lock(mutex);
        chunks.emplace_back(begin, end);
    });
    std::sort(chunks.begin(), chunks.end());
    ASSERT_FALSE(chunks.empty());
    // The first chunk is an eighth of the loop (two shares per thread); every later one a share of
    // what was left, never below the minimum except the very last piece.
    EXPECT_EQ(chunks.front(), std::make_pair(int64_t(0), int64_t(1250)));
    int64_t next = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].first, next);
        const int64_t size = chunks[i].second - chunks[i].first;
        if (i + 1 < chunks.size()) EXPECT_GE(size, 16);
        if (i > 0 && i + 1 < chunks.size()) EXPECT_LE(size, chunks[i - 1].second - chunks[i - 1].first);
        next = chunks[i].second;
    }
    EXPECT_EQ(next, 10000);
    EXPECT_GT(chunks.size(), 16u);
}

TEST(Kernels, ComputePoolServesSeveralCallersAndCallersThatWaitLong) {
    ComputePool pool(4);
    // A worker's chunk that runs far longer than the caller keeps looking: the caller sleeps and is
    // woken. (The caller's own chunks wait until a worker has one, so the caller cannot take them all.)
    std::atomic<int> hits{0};
    std::atomic<bool> workerBusy{false};
    const auto caller = std::this_thread::get_id();
    pool.parallelFor(4, 1, [&](int64_t, int64_t) {
        if (std::this_thread::get_id() == caller) {
            for (int i = 0; i < 5000 && !workerBusy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            workerBusy.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        hits.fetch_add(1);
    });
    EXPECT_TRUE(workerBusy.load());
    EXPECT_EQ(hits.load(), 4);
    // Loops from several threads run one after another, each whole.
    std::atomic<int64_t> sum{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 200; ++round) {
                if ((round + c) % 2 == 0) pool.parallelFor(37, 3, [&](int64_t begin, int64_t end) { sum.fetch_add(end - begin); });
                else pool.parallelForBalanced(37, 2, [&](int64_t begin, int64_t end) { sum.fetch_add(end - begin); });
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(sum.load(), 3 * 200 * 37);
}

TEST(Kernels, ComputePoolWorkersSleepOnceTheLoopsStop) {
    ComputePool pool(4);
    // Workers sleep from the start until the first loop.
    for (int i = 0; i < 500 && pool.sleepingWorkers() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.sleepingWorkers(), 3);
    std::atomic<int64_t> sum{0};
    for (int round = 0; round < 50; ++round)
        pool.parallelFor(64, 1, [&](int64_t begin, int64_t end) { sum.fetch_add(end - begin); });
    EXPECT_EQ(sum.load(), 50 * 64);
    // After a burst of loops they look for more work only briefly, then every one of them sleeps
    // (the bound is generous for a loaded machine; they stop spinning after about a millisecond).
    for (int i = 0; i < 500 && pool.sleepingWorkers() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.sleepingWorkers(), 3);
}

}  // namespace
}  // namespace tessaril::runtime
