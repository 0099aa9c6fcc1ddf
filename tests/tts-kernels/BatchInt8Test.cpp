// The integer batched int8 product against the per-position matrix-vector products, and its gate.
#include "KernelTestSupport.hpp"

#include "tests/support/ScopedEnvironment.hpp"
#include "tts-service/kernels/qwen_batch_int8.h"

#include <gtest/gtest.h>

using namespace tessaril::tts_kernels_test;

namespace {

// Quantised random rows, with the extreme codes -128 and 127 planted in every row.
Int8W weights(int rows, int cols, uint32_t seed) {
    Int8W m = int8Weights(rows, cols, seed);
    for (int r = 0; r < rows; ++r) {
        m.w[(size_t)r * cols + (r % cols)] = -128;
        m.w[(size_t)r * cols + ((r * 7 + 3) % cols)] = 127;
    }
    return m;
}

// What the per-slot path gives: one int8 matrix-vector product per column, scalar instruction set.
std::vector<float> perPosition(const Int8W& m, const std::vector<float>& xT, int rows, int cols, int n) {
    qwen_isa_force(QWEN_ISA_SCALAR);
    qwen_set_threads(1);
    std::vector<float> yT((size_t)rows * n), x(cols), y(rows);
    for (int p = 0; p < n; ++p) {
        for (int k = 0; k < cols; ++k) x[k] = xT[(size_t)k * n + p];
        qwen_matvec_int8(y.data(), m.w.data(), m.s.data(), x.data(), rows, cols);
        for (int r = 0; r < rows; ++r) yT[(size_t)r * n + p] = y[r];
    }
    return yT;
}

}  // namespace

TEST(TtsKernelsBatchInt8, EqualsThePerPositionProductsOnEveryIsaAndThreadCount) {
    KernelStateGuard guard;
    tessaril::test::ScopedEnvironment env;
    for (const char* v : {"QWEN_NO_VNNI", "QWEN_NO_AVX2MM", "QWEN_NO_SDOT"}) env.unset(v);
    qwen_mm_gate_reset();
    struct Shape {
        int rows, cols;
    } shapes[] = {
        {256, 1024},  // whole vector chunks, split over threads
        {300, 100},   // tails of 36 (VNNI) and 4 (AVX2) columns, odd row count per thread
        {7, 64},      // one chunk, an odd last row; 4 + 2 + 1 rows
        {66, 192},    // one thread: sixteen 4-row tiles and a 2-row one, or 33 2-row tiles
        {3, 20},      // shorter than one chunk: tail only
    };
    for (const Shape& sh : shapes) {
        auto m = weights(sh.rows, sh.cols, (uint32_t)(sh.rows * 31 + sh.cols));
        // Tiles: 4 rows x 2..4 positions, 2 rows x 5..8, a second group of 1 or 4 (n 9, 12) that
        // reuses the first group's row sums, 16 as two whole groups.
        for (int n : {2, 3, 4, 5, 8, 9, 12, 16}) {
            auto xT = randomFloats((size_t)sh.cols * n, (uint32_t)(n * 1000 + sh.cols));
            for (int k = 0; k < sh.cols; ++k) xT[(size_t)k * n + 1] = 0.0f;  // one silent column
            auto expected = perPosition(m, xT, sh.rows, sh.cols, n);
            std::vector<float> oracle((size_t)sh.rows * n, -7.0f);
            ASSERT_EQ(qwen_matmat_int8_dot_ref(oracle.data(), m.w.data(), m.s.data(), xT.data(), sh.rows, sh.cols, n),
                      1);
            EXPECT_TRUE(sameBits(oracle, expected)) << sh.rows << "x" << sh.cols << " n=" << n;
            for (int isa : isaLevels())
                for (int threads : {1, 4}) {
                    qwen_isa_force(isa);
                    qwen_set_threads(threads);
                    std::vector<float> got((size_t)sh.rows * n, -7.0f);
                    ASSERT_EQ(qwen_matmat_int8_dot(got.data(), m.w.data(), m.s.data(), xT.data(), sh.rows, sh.cols, n),
                              1)
                        << isa;
                    EXPECT_TRUE(sameBits(got, expected))
                        << sh.rows << "x" << sh.cols << " n=" << n << " isa=" << isa << " threads=" << threads;
                }
        }
    }
}

TEST(TtsKernelsBatchInt8, QueryKeyValueInOnePassEqualThreeProducts) {
    KernelStateGuard guard;
    qwen_mm_gate_reset();
    const int cols = 192, qRows = 200, kvRows = 60;  // 320 rows together: split over the threads
    auto q = weights(qRows, cols, 1), k = weights(kvRows, cols, 2), v = weights(kvRows, cols, 3);
    for (int n : {2, 5, 16}) {
        auto xT = randomFloats((size_t)cols * n, (uint32_t)n);
        auto single = [&](const Int8W& m, int rows) {
            std::vector<float> y((size_t)rows * n);
            EXPECT_EQ(qwen_matmat_int8_dot_ref(y.data(), m.w.data(), m.s.data(), xT.data(), rows, cols, n), 1);
            return y;
        };
        auto eq = single(q, qRows), ek = single(k, kvRows), ev = single(v, kvRows);
        for (int isa : isaLevels())
            for (int threads : {1, 3}) {
                qwen_isa_force(isa);
                qwen_set_threads(threads);
                std::vector<float> gq((size_t)qRows * n), gk((size_t)kvRows * n), gv((size_t)kvRows * n);
                ASSERT_EQ(qwen_matmat_int8_dot_qkv(gq.data(), gk.data(), gv.data(), q.w.data(), k.w.data(), v.w.data(),
                                                   q.s.data(), k.s.data(), v.s.data(), xT.data(), cols, qRows, kvRows,
                                                   n),
                          1);
                EXPECT_TRUE(sameBits(gq, eq) && sameBits(gk, ek) && sameBits(gv, ev))
                    << "n=" << n << " isa=" << isa << " threads=" << threads;
            }
    }
    // Declined like the single product: one position, or no key rows.
    std::vector<float> y((size_t)(qRows + 2 * kvRows) * 16);
    auto xT = randomFloats((size_t)cols * 16, 4);
    EXPECT_EQ(qwen_matmat_int8_dot_qkv(y.data(), y.data(), y.data(), q.w.data(), k.w.data(), v.w.data(), q.s.data(),
                                       k.s.data(), v.s.data(), xT.data(), cols, qRows, kvRows, 1),
              0);
    EXPECT_EQ(qwen_matmat_int8_dot_qkv(y.data(), y.data(), y.data(), q.w.data(), k.w.data(), v.w.data(), q.s.data(),
                                       k.s.data(), v.s.data(), xT.data(), cols, qRows, 0, 4),
              0);
}

TEST(TtsKernelsBatchInt8, GateChoosesTheKernelOrDeclines) {
    KernelStateGuard guard;
    // The instruction set in force (QWEN_ISA may lower it); below VNNI the AVX2 kernel's id runs, on its scalar
    // path when AVX2 is off too.
    const bool vnni = qwen_isa_active() >= QWEN_ISA_AVX512_VNNI;
    struct Case {
        const char* var;  // switch set to "1", or null
        int forced;       // qwen_mm_force id
        int n, cols;
        int expect;       // kernel id, 0 = declined
    } cases[] = {
        {nullptr, 0, 2, 64, vnni ? 6 : 7},
        {nullptr, 0, 16, 8192, vnni ? 6 : 7},
        {nullptr, 0, 1, 64, 0},      // one position is the matrix-vector product's job
        {nullptr, 0, 17, 64, 0},     // past the batch bound
        {nullptr, 0, 4, 8193, 0},    // more activation codes than the matrix-vector product takes
        {"QWEN_NO_VNNI", 0, 4, 64, 7},
        {"QWEN_NO_AVX2MM", 0, 4, 64, vnni ? 6 : 0},
        {nullptr, -1, 4, 64, 0},     // no gated kernel: the float twin runs
        {nullptr, 9, 4, 64, 0},      // another kernel forced
        {nullptr, 7, 4, 64, 7},
    };
    auto m = weights(8, 64, 3);
    auto xT = randomFloats((size_t)64 * 4, 9);
    for (const Case& c : cases) {
        tessaril::test::ScopedEnvironment env;
        for (const char* v : {"QWEN_NO_VNNI", "QWEN_NO_AVX2MM", "QWEN_NO_SDOT"}) env.unset(v);
        if (c.var) env.set(c.var, "1");
        qwen_mm_gate_reset();
        qwen_mm_force(c.forced);
        EXPECT_EQ(qwen_matmat_int8_dot_kernel(c.n, 8, c.cols), c.expect)
            << (c.var ? c.var : "-") << " forced=" << c.forced << " n=" << c.n << " cols=" << c.cols;
        if (c.cols == 64 && c.n == 4) {
            std::vector<float> y((size_t)8 * 4, -7.0f);
            EXPECT_EQ(qwen_matmat_int8_dot(y.data(), m.w.data(), m.s.data(), xT.data(), 8, 64, 4), c.expect != 0 ? 1 : 0);
            if (c.expect == 0) {
                EXPECT_EQ(y[0], -7.0f);  // declined: nothing written
            }
        }
        qwen_mm_force(0);
    }
    qwen_mm_gate_reset();
}
