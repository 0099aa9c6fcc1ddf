/*
 * Checks the bfloat16 matrix kernels, and the plain float linear layer, against references
 * computed in the tests. For the matrix-vector and matrix-matrix products, the single-threaded
 * scalar run is first held to a double-precision sum within a tolerance, then becomes the oracle
 * that the other instruction sets and thread counts must equal bit for bit. The instruction set,
 * thread count and hook are process-wide settings, so the tests that change them hold a
 * KernelStateGuard and set them before the call they affect.
 */
#include "KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessaril::tts_kernels_test;

namespace {

// Sums one row in double and also returns through mag the sum of the absolute terms. Callers scale
// their tolerance by mag rather than by the result, because positive and negative terms may cancel
// to almost zero while the rounding error still follows the size of the terms.
double refDot(const uint16_t* w, const float* x, int cols, double* mag) {
    double s = 0;
    *mag = 0;
    for (int k = 0; k < cols; ++k) {
        double t = (double)qwen_bf16_to_f32(w[k]) * x[k];
        s += t;
        *mag += std::fabs(t);
    }
    return s;
}

}  // namespace

TEST(TtsKernelsBf16, MatvecEveryPathMatchesTheScalarOracle) {
    KernelStateGuard guard;
    for (int rows : {255, 256}) {
        for (int cols : {40, 8192, 8193}) {
            auto w = randomBf16((size_t)rows * cols, rows + cols, 0.05f);
            auto x = randomFloats(cols, cols);
            // Forced again for each shape, since the loops below leave the last instruction set
            // and thread count in place.
            qwen_isa_force(QWEN_ISA_SCALAR);
            qwen_set_threads(1);
            std::vector<float> oracle(rows);
            qwen_matvec_bf16(oracle.data(), w.data(), x.data(), rows, cols);
            for (int r = 0; r < rows; ++r) {
                double mag;
                double s = refDot(w.data() + (size_t)r * cols, x.data(), cols, &mag);
                ASSERT_NEAR(oracle[r], s, 1e-5 * mag);
            }
            for (int isa : isaLevels())
                for (int threads : {1, 4}) {
                    qwen_isa_force(isa);
                    qwen_set_threads(threads);
                    std::vector<float> y(rows);
                    qwen_matvec_bf16(y.data(), w.data(), x.data(), rows, cols);
                    EXPECT_TRUE(sameBits(y, oracle)) << rows << "x" << cols << " " << isa << " " << threads;
                }
        }
    }
}

TEST(TtsKernelsBf16, FusedProjectionEqualsThreeProducts) {
    KernelStateGuard guard;
    // Query has more rows than key and value, and the three weight seeds differ, so swapped
    // outputs or row counts would show up as a mismatch.
    const int cols = 200, qr = 128, kvr = 64;
    auto wq = randomBf16((size_t)qr * cols, 1), wk = randomBf16((size_t)kvr * cols, 2),
         wv = randomBf16((size_t)kvr * cols, 3);
    auto x = randomFloats(cols, 4);
    for (int threads : {1, 4}) {
        qwen_set_threads(threads);
        std::vector<float> q(qr), k(kvr), v(kvr), q1(qr), k1(kvr), v1(kvr);
        qwen_matvec_bf16_qkv(q.data(), k.data(), v.data(), wq.data(), wk.data(), wv.data(), x.data(), cols, qr, kvr);
        qwen_matvec_bf16(q1.data(), wq.data(), x.data(), qr, cols);
        qwen_matvec_bf16(k1.data(), wk.data(), x.data(), kvr, cols);
        qwen_matvec_bf16(v1.data(), wv.data(), x.data(), kvr, cols);
        EXPECT_TRUE(sameBits(q, q1));
        EXPECT_TRUE(sameBits(k, k1));
        EXPECT_TRUE(sameBits(v, v1));
    }
}

TEST(TtsKernelsBf16, MatmatBlocksOfPositions) {
    KernelStateGuard guard;
    const int rows = 256, cols = 300;
    auto w = randomBf16((size_t)rows * cols, 9, 0.05f);
    for (int n : {1, 16, 17, 64}) {
        auto xT = randomFloats((size_t)cols * n, 10 + n);
        qwen_isa_force(QWEN_ISA_SCALAR);
        qwen_set_threads(1);
        std::vector<float> oracle((size_t)rows * n);
        qwen_matmat_bf16(oracle.data(), w.data(), xT.data(), rows, cols, n);
        // A stride of 17 samples 16 rows, 0 to 255, so the last row is included. The bitwise
        // comparison below covers the whole output.
        for (int r = 0; r < rows; r += 17)
            for (int j = 0; j < n; ++j) {
                std::vector<float> col(cols);
                // Inputs are stored with the positions of one column side by side, so position j
                // is gathered with stride n: for n = 16, j = 3, k = 2 the index is 35.
                for (int k = 0; k < cols; ++k) col[k] = xT[(size_t)k * n + j];
                double mag;
                double s = refDot(w.data() + (size_t)r * cols, col.data(), cols, &mag);
                ASSERT_NEAR(oracle[(size_t)r * n + j], s, 1e-5 * mag) << n;
            }
        for (int isa : isaLevels())
            for (int threads : {1, 4}) {
                qwen_isa_force(isa);
                qwen_set_threads(threads);
                std::vector<float> y((size_t)rows * n);
                qwen_matmat_bf16(y.data(), w.data(), xT.data(), rows, cols, n);
                EXPECT_TRUE(sameBits(y, oracle)) << n << " " << isa << " " << threads;
            }
    }
    // n = 0 writes nothing; cols = 0 writes zeros.
    std::vector<float> untouched(8, 5.0f);
    qwen_matmat_bf16(untouched.data(), w.data(), nullptr, 4, cols, 0);
    for (float v : untouched) EXPECT_EQ(v, 5.0f);
    // The buffer still holds 5.0 from the call before, which is what shows that the 4 x 2 zeros
    // are really written.
    qwen_matmat_bf16(untouched.data(), w.data(), nullptr, 4, 0, 2);
    for (float v : untouched) EXPECT_EQ(v, 0.0f);
}

TEST(TtsKernelsBf16, ArgmaxPackingLinearAndHooks) {
    KernelStateGuard guard;
    const int cols = 16;
    std::vector<float> x(cols, 0.0f);
    // With x a unit vector, each row's score is simply its first weight: 1, 3, 3, 2. The tie goes
    // to the lower index, 1; once row 1 becomes NaN it must be passed over, and row 2 wins.
    x[0] = 1.0f;
    std::vector<uint16_t> w(4 * cols, 0);
    const float vals[4] = {1.0f, 3.0f, 3.0f, 2.0f};
    for (int r = 0; r < 4; ++r) w[(size_t)r * cols] = toBf16(vals[r]);
    EXPECT_EQ(qwen_argmax_matvec_bf16(x.data(), w.data(), cols, 4), 1);
    EXPECT_EQ(qwen_argmax_matvec_bf16(x.data(), w.data(), cols, 0), 0);
    w[1 * cols] = toBf16(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(qwen_argmax_matvec_bf16(x.data(), w.data(), cols, 4), 2);

    // Near 1 bfloat16 steps by 2^-7, so the first two values lie exactly halfway between
    // neighbours. Ties go to the even one: down to 1, and up to 1 + 2^-6. The third is exact.
    float src[3] = {1.0f + std::ldexp(1.0f, -8), 1.0f + 3 * std::ldexp(1.0f, -8), -2.5f};
    uint16_t packed[3];
    qwen_bf16_pack_rows(packed, src, 3, 3, 1);
    EXPECT_EQ(qwen_bf16_to_f32(packed[0]), 1.0f);
    EXPECT_EQ(qwen_bf16_to_f32(packed[1]), 1.0f + std::ldexp(1.0f, -6));
    EXPECT_EQ(qwen_bf16_to_f32(packed[2]), -2.5f);

    float lx[2] = {1.0f, 2.0f}, lw[4] = {1.0f, 1.0f, 0.5f, -1.0f}, bias[2] = {10.0f, 20.0f}, ly[2];
    // 10 + 1 + 2 = 13 and 20 + 0.5 - 2 = 18.5. With zero inputs, only the bias is left.
    qwen_linear(ly, lx, lw, bias, 1, 2, 2);
    EXPECT_EQ(ly[0], 13.0f);
    EXPECT_EQ(ly[1], 18.5f);
    qwen_linear(ly, lx, lw, bias, 1, 0, 2);
    EXPECT_EQ(ly[0], 10.0f);

    // Static storage lets the lambda count without a capture.
    static int hookCalls = 0;
    g_qwen_matvec_bf16_hook = [](float* y, const uint16_t*, const float*, int rows, int) {
        ++hookCalls;
        for (int r = 0; r < rows; ++r) y[r] = 42.0f;
    };
    std::vector<float> y(4);
    qwen_matvec_bf16(y.data(), w.data(), x.data(), 4, cols);
    g_qwen_matvec_bf16_hook = nullptr;
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(y[3], 42.0f);
    EXPECT_EQ(qwen_matmat_bf16_wide_available(16, 16), 0);
}

namespace {
// The linear layer's sum: sixteen inputs per step in four vectors of four lanes, then four into the first
// vector, the vectors added (0 + 1) + (2 + 3), the lanes (0 + 2) + (1 + 3), the bias, then one at a time.
float stepwiseLinear(const float* x, const float* w, float bias, int n) {
    // Must start at zero: below 16 inputs, vectors 1 to 3 are never filled but still enter the
    // sum.
    float v[4][4] = {};
    int k = 0;
    for (; k + 16 <= n; k += 16)
        for (int q = 0; q < 4; ++q)
            for (int l = 0; l < 4; ++l) v[q][l] = std::fma(x[k + 4 * q + l], w[k + 4 * q + l], v[q][l]);
    for (; k + 4 <= n; k += 4)
        for (int l = 0; l < 4; ++l) v[0][l] = std::fma(x[k + l], w[k + l], v[0][l]);
    float r[4];
    for (int l = 0; l < 4; ++l) r[l] = (v[0][l] + v[1][l]) + (v[2][l] + v[3][l]);
    // The bias joins before the leftovers, and moving it could change the rounding. For n = 23,
    // one step takes 16 inputs, one takes 4, and the last 3 are added here one by one.
    float acc = bias + ((r[0] + r[2]) + (r[1] + r[3]));
    for (; k < n; ++k) acc = std::fma(x[k], w[k], acc);
    return acc;
}

float serialLinear(const float* x, const float* w, float bias, int n) {
    float acc = bias;
    for (int k = 0; k < n; ++k) acc = std::fma(x[k], w[k], acc);
    return acc;
}
}  // namespace

// Every output of the plain linear layer has the bits of that sum, on widths where adding the inputs one
// after another rounds otherwise.
TEST(TtsKernelsBf16, LinearSumsSixteenThenFourThenOne) {
    const int tokens = 2, outputs = 3;
    for (const int n : {6, 16, 23, 37, 260}) {
        std::vector<float> x, w;
        // Looks for data on which the two summing orders differ for the first token and output;
        // otherwise a kernel adding serially could pass unnoticed. The assertion below fails the
        // test if no seed provides it.
        for (uint32_t seed = 0; seed < 500 && x.empty(); ++seed) {
            auto cx = randomFloats((size_t)tokens * n, 300 + seed), cw = randomFloats((size_t)outputs * n, 900 + seed);
            if (stepwiseLinear(cx.data(), cw.data(), 0.25f, n) != serialLinear(cx.data(), cw.data(), 0.25f, n)) {
                x = cx;
                w = cw;
            }
        }
        ASSERT_FALSE(x.empty()) << n;
        const std::vector<float> bias(outputs, 0.25f);
        std::vector<float> y((size_t)tokens * outputs), expect((size_t)tokens * outputs);
        for (int t = 0; t < tokens; ++t)
            for (int o = 0; o < outputs; ++o)
                expect[(size_t)t * outputs + o] = stepwiseLinear(x.data() + (size_t)t * n, w.data() + (size_t)o * n, 0.25f, n);
        qwen_linear(y.data(), x.data(), w.data(), bias.data(), tokens, n, outputs);
        EXPECT_TRUE(sameBits(y, expect)) << n;
    }
}
