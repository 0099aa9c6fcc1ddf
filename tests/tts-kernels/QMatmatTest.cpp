/*
 * Checks the batched matrix product kernels for int8 and Q4_0 weights against references computed
 * in the tests. Inputs and outputs are interleaved by position: value k of position j lies at xT[k
 * * n + j], and row r of its result at y[r * n + j]. The int8 tests first pin the float path, then
 * open the gate and rebuild the integer result by hand. Instruction set, thread count and gate are
 * state that outlasts a call, so they are set before the product they are meant for.
 */
#include "KernelTestSupport.hpp"

#include "tests/support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace tessaril::tts_kernels_test;

namespace {

std::vector<float> matmatInt8(const Int8W& m, const std::vector<float>& xT, int rows, int cols, int n) {
    // The fill of -3 makes an element the kernel skips stand out; a zero fill could pass for a
    // result.
    std::vector<float> y((size_t)rows * n, -3.0f);
    qwen_matmat_int8(y.data(), m.w.data(), m.s.data(), xT.data(), rows, cols, n);
    return y;
}

}  // namespace

TEST(TtsKernelsQMatmat, Int8FloatPathOnEveryIsaAndThreadCount) {
    KernelStateGuard guard;
    tessaril::test::ScopedEnvironment env;
    env.unset("QWEN_INT8_SDOT_MM");
    // The reset comes after the variable is changed, so that the gate is decided from the new
    // value.
    qwen_mm_gate_reset();
    for (int rows : {255, 256}) {
        const int cols = 200;
        auto m = int8Weights(rows, cols, rows);
        for (int n : {1, 16, 17, 64}) {
            auto xT = randomFloats((size_t)cols * n, n);
            // Set again for each n, because the loops below leave the last instruction set and
            // four threads in force.
            qwen_isa_force(QWEN_ISA_SCALAR);
            qwen_set_threads(1);
            auto oracle = matmatInt8(m, xT, rows, cols, n);
            for (int r = 0; r < rows; r += 31)
                for (int j = 0; j < n; ++j) {
                    double s = 0, mag = 0;
                    for (int k = 0; k < cols; ++k) {
                        double t = (double)m.w[(size_t)r * cols + k] * xT[(size_t)k * n + j];
                        s += t;
                        mag += std::fabs(t);
                    }
                    // The tolerance scales with the sum of the magnitudes, not with the result,
                    // since terms of opposite sign can cancel to nearly zero while their rounding
                    // errors remain.
                    ASSERT_NEAR(oracle[(size_t)r * n + j], s * m.s[r], 1e-5 * mag * m.s[r]);
                }
            for (int isa : isaLevels())
                for (int threads : {1, 4}) {
                    qwen_isa_force(isa);
                    qwen_set_threads(threads);
                    // Bit equality, not closeness: a kernel that adds the floats in another order
                    // can fail here even if its result is as accurate.
                    EXPECT_TRUE(sameBits(matmatInt8(m, xT, rows, cols, n), oracle)) << rows << " " << n << " " << isa;
                }
        }
    }
}

TEST(TtsKernelsQMatmat, Int8IntegerPathWhenTheGateAllowsIt) {
    KernelStateGuard guard;
    tessaril::test::ScopedEnvironment env;
    const int rows = 64, cols = 100;
    auto m = int8Weights(rows, cols, 5);
    std::map<int, std::vector<float>> floatPath;
    env.unset("QWEN_INT8_SDOT_MM");
    qwen_mm_gate_reset();
    std::map<int, std::vector<float>> inputs;
    for (int n : {1, 2, 16, 17}) {
        inputs[n] = randomFloats((size_t)cols * n, 40 + n);
        for (int k = 0; k < cols; ++k) inputs[n][(size_t)k * n + (n - 1)] = 0.0f;  // last column all zero
        floatPath[n] = matmatInt8(m, inputs[n], rows, cols, n);
    }
    env.set("QWEN_INT8_SDOT_MM", "1");
    qwen_mm_gate_reset();
    for (int n : {1, 2, 16, 17}) {
        const auto& xT = inputs[n];
        for (int isa : isaLevels()) {
            qwen_isa_force(isa);
            auto y = matmatInt8(m, xT, rows, cols, n);
            // Even with the gate open, these two sizes must give the float path's bits; the
            // integer formula below is checked for n = 2 and n = 16.
            if (n == 1 || n == 17) {
                EXPECT_TRUE(sameBits(y, floatPath[n])) << n;
                continue;
            }
            for (int j = 0; j < n; ++j) {
                float amax = 0;
                for (int k = 0; k < cols; ++k) amax = std::max(amax, std::fabs(xT[(size_t)k * n + j]));
                // Each position has its own scale. With amax = 2, inv is 63.5, so an input of 0.5
                // becomes 31.75 and then code 32. An all-zero position takes 0 for both factors,
                // which avoids dividing by zero.
                float inv = amax > 0 ? (1.0f / amax) * 127.0f : 0.0f;
                float sj = amax > 0 ? amax * 0.007874016f : 0.0f;
                for (int r = 0; r < rows; ++r) {
                    // The sum stays within 128 * 127 * 100 = 1,625,600, so it fits an int32_t and
                    // converts to float exactly.
                    int32_t t = 0;
                    for (int k = 0; k < cols; ++k)
                        t += m.w[(size_t)r * cols + k] * (int32_t)std::nearbyint(xT[(size_t)k * n + j] * inv);
                    // The comparison is exact, so the grouping matters: the two scales are
                    // multiplied first, and another order could round differently.
                    ASSERT_EQ(y[(size_t)r * n + j], (float)t * (m.s[r] * sj)) << n << " " << j << " " << isa;
                }
            }
            for (int r = 0; r < rows; ++r) EXPECT_EQ(y[(size_t)r * n + n - 1], 0.0f);
        }
    }
}

TEST(TtsKernelsQMatmat, Q4PerPositionAndFloatPath) {
    KernelStateGuard guard;
    const int rows = 256;
    for (int threads : {1, 4}) {
        qwen_set_threads(threads);
        // cols a multiple of 32: exactly one matrix-vector product per position.
        const int cols = 1024, n = 5;
        auto src = randomBf16((size_t)rows * cols, 1, 0.05f);
        std::vector<q4_0_block> w((size_t)rows * cols / 32);
        qwen_quantize_bf16_to_q4_0(src.data(), rows, cols, w.data());
        auto xT = randomFloats((size_t)cols * n, 2);
        std::vector<float> yT((size_t)rows * n);
        qwen_matmat_q4_0(yT.data(), w.data(), xT.data(), rows, cols, n);
        for (int j = 0; j < n; ++j) {
            std::vector<float> x(cols), y(rows);
            // Gathers position j out of the interleaved input, as the single-vector kernel takes
            // its values contiguously.
            for (int k = 0; k < cols; ++k) x[k] = xT[(size_t)k * n + j];
            qwen_matvec_q4_0(y.data(), w.data(), x.data(), rows, cols);
            for (int r = 0; r < rows; ++r) ASSERT_EQ(yT[(size_t)r * n + j], y[r]);
        }
    }
    // 40 columns: one block per row, inputs 32..39 ignored.
    const int cols = 40, n = 3;
    auto src = randomBf16((size_t)rows * cols, 3, 0.05f);
    std::vector<q4_0_block> w(rows);
    qwen_quantize_bf16_to_q4_0(src.data(), rows, cols, w.data());
    auto xT = randomFloats((size_t)cols * n, 4);
    std::vector<float> yT((size_t)rows * n);
    qwen_matmat_q4_0(yT.data(), w.data(), xT.data(), rows, cols, n);
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < n; ++j) {
            double s = 0, mag = 0;
            for (int i = 0; i < 32; ++i) {
                // Even elements sit in the low nibble and odd ones in the high nibble, stored with
                // an offset of 8. Element 5 is the high nibble of byte 2; a stored 3 there means
                // -5.
                int code = ((w[r].qs[i / 2] >> ((i & 1) * 4)) & 15) - 8;
                double t = (double)code * qwen_f16_to_f32(w[r].d) * xT[(size_t)i * n + j];
                s += t;
                mag += std::fabs(t);
            }
            ASSERT_NEAR(yT[(size_t)r * n + j], s, 1e-5 * mag + 1e-12);
        }
    // 16 columns: zeros; n = 0: untouched.
    std::vector<float> z(2 * 2, 9.0f);
    // 16 columns hold no whole block of 32, yet the kernel must still write the output, which the
    // starting value 9 proves.
    qwen_matmat_q4_0(z.data(), w.data(), xT.data(), 2, 16, 2);
    for (float v : z) EXPECT_EQ(v, 0.0f);
    std::vector<float> untouched(4, 9.0f);
    qwen_matmat_q4_0(untouched.data(), w.data(), xT.data(), 2, 40, 0);
    Int8W m = int8Weights(2, 40, 1);
    qwen_matmat_int8(untouched.data(), m.w.data(), m.s.data(), xT.data(), 2, 40, 0);
    for (float v : untouched) EXPECT_EQ(v, 9.0f);
}
