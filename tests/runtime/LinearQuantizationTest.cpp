#include "ModelFixtures.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Linear.hpp"
#include "runtime/kernels/Kernels.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

// Dense float layers quantised in memory at load (Linear::quantize) against their own floats.
namespace tessaril::runtime {
namespace {

constexpr int64_t kRows = 37;  // not a multiple of a task's slice, so the last slice is partial
constexpr int64_t kCols = 256;

// A random float layer of kRows x kCols with a bias; row 3 is constant (a group of scale 0) and row 5
// holds one spike far outside the rest of its first group.
struct FloatLayer {
    test::TempDir dir;
    std::vector<float> weight, bias;
    WeightStore store;

    explicit FloatLayer(unsigned seed) {
        std::mt19937 random(seed);
        weight = test::randomValues(random, static_cast<size_t>(kRows * kCols), -0.3f, 0.3f);
        std::fill_n(weight.begin() + 3 * kCols, kCols, 0.125f);
        weight[5 * kCols + 7] = 4.0f;
        bias = test::randomValues(random, static_cast<size_t>(kRows), -1.0f, 1.0f);
        test::writeSafeTensors(dir / "model.safetensors", {{"l.weight", test::floatTensor(weight, {kRows, kCols}, "F32")},
                                                           {"l.bias", test::floatTensor(bias, {kRows}, "F32")}});
        store = WeightStore::openFolder(dir.path());
    }
    Linear load() const { return Linear::load(store, "l", QuantizationSpec{}, kRows, kCols, true); }
};

float groupScale(const Linear& layer, int64_t row, int64_t col) {
    const kernels::QuantMatrixView& view = layer.quantView();
    return view.scales[row * view.groupsPerRow() + col / view.groupSize];
}

struct Setting {
    int bits;
    int groupSize;
};
const Setting kSettings[] = {{8, 64}, {8, 32}, {8, 128}, {4, 64}, {4, 32}};

TEST(LinearQuantization, WeightsReadBackWithinHalfTheirGroupsStep) {
    const FloatLayer source(11);
    for (const Setting setting : kSettings) {
        SCOPED_TRACE(testing::Message() << setting.bits << " bits, groups of " << setting.groupSize);
        Linear layer = source.load();
        const size_t floatBytes = layer.weightBytes();
        layer.quantize(setting.bits, setting.groupSize);
        ASSERT_TRUE(layer.quantized());
        EXPECT_EQ(layer.quantView().bits, setting.bits);
        EXPECT_EQ(layer.quantView().groupSize, setting.groupSize);
        // The products read the packed levels and a scale and bias per group, not the floats.
        EXPECT_EQ(layer.weightBytes(), static_cast<size_t>(kRows * kCols * setting.bits / 8 + 2 * kRows * (kCols / setting.groupSize) * 4));
        EXPECT_LT(layer.weightBytes(), floatBytes);
        std::vector<float> row(kCols);
        double largestRelative = 0;
        for (int64_t r = 0; r < kRows; ++r) {
            layer.readRow(r, row.data());
            for (int64_t c = 0; c < kCols; ++c) {
                const float original = source.weight[static_cast<size_t>(r * kCols + c)];
                const float step = groupScale(layer, r, c);
                const double error = std::abs(static_cast<double>(row[static_cast<size_t>(c)]) - original);
                ASSERT_LE(error, step / 2 * 1.0001 + 1e-7) << "row " << r << " column " << c;
                if (step > 0) largestRelative = std::max(largestRelative, error / step);
            }
        }
        // A constant group keeps its value exactly (scale 0); the spike stretches only its own group.
        layer.readRow(3, row.data());
        EXPECT_EQ(std::count(row.begin(), row.end(), 0.125f), kCols);
        EXPECT_EQ(groupScale(layer, 3, 0), 0.0f);
        layer.readRow(5, row.data());
        EXPECT_NEAR(row[7], 4.0f, 1e-5f);
        EXPECT_GT(groupScale(layer, 5, 0), 4.0f / ((1 << setting.bits) - 1));
        EXPECT_LT(groupScale(layer, 5, setting.groupSize), 0.61f / ((1 << setting.bits) - 1));
        // Real rounding happened: the worst weight is off by most of half a step.
        EXPECT_GT(largestRelative, 0.4);
        // Rows quantised in parallel are the same levels.
        ComputePool pool(3);
        Linear parallel = source.load();
        parallel.quantize(setting.bits, setting.groupSize, &pool);
        std::vector<float> serialRows(static_cast<size_t>(kRows * kCols)), parallelRows(serialRows.size());
        for (int64_t r = 0; r < kRows; ++r) {
            layer.readRow(r, serialRows.data() + r * kCols);
            parallel.readRow(r, parallelRows.data() + r * kCols);
        }
        EXPECT_EQ(parallelRows, serialRows);
    }
}

TEST(LinearQuantization, ProductsMatchTheFloatProductWithinTheQuantisationBound) {
    // Every output of the quantised layer lies within sum over its groups of (step / 2) * sum |x| of
    // the float layer's (the weights' rounding), plus the float sums' own rounding; and close to the
    // product of the dequantised weights, which shows the kernels read the levels where they were put.
    // Token counts: one and a few tokens (row products), a beam of five and a block (token blocks, or
    // row products up to 5 tokens where the layer keeps them so).
    const FloatLayer source(23);
    ComputePool pool(3);
    std::mt19937 random(29);
    for (const Setting setting : kSettings) {
        for (const int64_t rowTokens : {4, 5}) {
            Linear layer = source.load();
            layer.keepFloatTokenBlocks();
            layer.keepRowProductsUpTo(rowTokens);
            layer.quantize(setting.bits, setting.groupSize);
            std::vector<float> dequantised(static_cast<size_t>(kRows * kCols));
            for (int64_t r = 0; r < kRows; ++r) layer.readRow(r, dequantised.data() + r * kCols);
            // 4-bit rows of groups of 64 or 128 run on integer inputs: each input value is rounded within
            // a share of its group's step (largest value / 127).
            const bool integerInput = layer.takesPreparedInput();
            const double inputStep = Linear::rowActivations() == Linear::RowActivations::eightBit ? 0.5
                                     : Linear::rowActivations() == Linear::RowActivations::exact ? 1.0 / 32768
                                                                                               : 1.0 / 256;
            for (const int64_t tokens : {1, 3, 5, 40}) {
                SCOPED_TRACE(testing::Message() << setting.bits << " bits, groups of " << setting.groupSize << ", " << tokens << " tokens, rows up to "
                                                << rowTokens);
                const std::vector<float> x = test::randomValues(random, static_cast<size_t>(tokens * kCols), -2.0f, 2.0f);
                std::vector<float> y(static_cast<size_t>(tokens * kRows));
                layer.forward(x.data(), tokens, y.data(), pool);
                double worstShare = 0;
                for (int64_t t = 0; t < tokens; ++t) {
                    const float* xt = x.data() + t * kCols;
                    const float inputMax = std::abs(*std::max_element(xt, xt + kCols, [](float a, float b) { return std::abs(a) < std::abs(b); }));
                    for (int64_t r = 0; r < kRows; ++r) {
                        double exact = source.bias[static_cast<size_t>(r)], fromLevels = exact, bound = 0, magnitude = std::abs(exact), weights = 0;
                        for (int64_t c = 0; c < kCols; ++c) {
                            const double w = source.weight[static_cast<size_t>(r * kCols + c)], q = dequantised[static_cast<size_t>(r * kCols + c)];
                            exact += w * xt[c];
                            fromLevels += q * xt[c];
                            bound += groupScale(layer, r, c) / 2 * std::abs(xt[c]);
                            magnitude += std::abs(q * xt[c]);
                            weights += std::abs(q);
                        }
                        double rounding = 1e-5 * magnitude;
                        if (integerInput) rounding += weights * inputMax / 127.0 * inputStep;
                        const double got = y[static_cast<size_t>(t * kRows + r)];
                        ASSERT_NEAR(got, fromLevels, rounding) << "token " << t << " row " << r;
                        ASSERT_LE(std::abs(got - exact), bound + rounding) << "token " << t << " row " << r;
                        if (bound > 0) worstShare = std::max(worstShare, std::abs(fromLevels - exact) / bound);
                    }
                }
                // The bound is not loose by orders of magnitude: the rounding shows in the products.
                EXPECT_GT(worstShare, 0.05);
            }
        }
    }
}

TEST(LinearQuantization, OnlyDenseLayersOfWholeGroupsAreQuantised) {
    const FloatLayer source(31);
    struct Case {
        int bits, groupSize;
    };
    for (const Case bad : {Case{3, 64}, Case{16, 64}, Case{8, 48}, Case{8, 512}, Case{8, 0}}) {
        Linear layer = source.load();
        EXPECT_THROW(layer.quantize(bad.bits, bad.groupSize), std::logic_error) << bad.bits << " bits, groups of " << bad.groupSize;
        EXPECT_FALSE(layer.quantized());
    }
    Linear layer = source.load();
    layer.quantize(8, 64);
    EXPECT_THROW(layer.quantize(8, 64), std::logic_error);
    // A copy reads the same levels after the original is gone.
    std::vector<float> expected(kCols), copied(kCols);
    layer.readRow(9, expected.data());
    Linear copy = layer;
    layer = Linear();
    copy.readRow(9, copied.data());
    EXPECT_EQ(copied, expected);
}

}  // namespace
}  // namespace tessaril::runtime
