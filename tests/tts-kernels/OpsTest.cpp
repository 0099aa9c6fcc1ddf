/*
 * Checks the float kernels for norms, SwiGLU, bfloat16 conversion, rotary positions and small
 * vector helpers. Expected values come from formulas written out here or from another kernel run,
 * and are compared within a tolerance or bit for bit. A forced instruction set or thread count
 * holds for the kernel calls after it, so the tests that loop over such settings set one before
 * each call and hand the kernel fresh data.
 */
#include "KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace tessaril::tts_kernels_test;

TEST(TtsKernelsOps, RmsNormMatchesFormulaAndIsIdenticalOnEveryPath) {
    KernelStateGuard guard;
    // Lengths below, on and past multiples of eight: 17 leaves one value over, and 1027 leaves
    // three, too few for a step of four.
    for (int n : {1, 7, 8, 16, 17, 64, 1024, 1027}) {
        const int rows = 3;
        auto x = randomFloats((size_t)rows * n, n);
        auto wt = randomFloats(n, n + 1);
        qwen_isa_force(QWEN_ISA_SCALAR);
        std::vector<float> oracle((size_t)rows * n);
        qwen_rms_norm(oracle.data(), x.data(), wt.data(), rows, n, 1e-6f);
        // The scalar result is held to the formula in double precision first, since it then serves
        // as the exact reference for the other paths. Epsilon joins the mean square inside the
        // root.
        for (int r = 0; r < rows; ++r) {
            double ss = 0;
            for (int j = 0; j < n; ++j) ss += (double)x[(size_t)r * n + j] * x[(size_t)r * n + j];
            double inv = 1.0 / std::sqrt(ss / n + 1e-6);
            for (int j = 0; j < n; ++j)
                ASSERT_NEAR(oracle[(size_t)r * n + j], x[(size_t)r * n + j] * inv * wt[j],
                            1e-5 * std::fabs(x[(size_t)r * n + j] * inv * wt[j]) + 1e-7);
        }
        for (int isa : isaLevels()) {
            qwen_isa_force(isa);
            std::vector<float> y((size_t)rows * n);
            qwen_rms_norm(y.data(), x.data(), wt.data(), rows, n, 1e-6f);
            EXPECT_TRUE(sameBits(y, oracle)) << n << " " << isa;
            // In place gives the same.
            auto inplace = x;
            qwen_rms_norm(inplace.data(), inplace.data(), wt.data(), rows, n, 1e-6f);
            EXPECT_TRUE(sameBits(inplace, oracle));
        }
    }
    // For a zero row only epsilon is left under the root: 1 / sqrt(1e-6) is about 1000, which is
    // finite, so the outputs are 0 and not NaN. Starting `out` at 5 shows that the kernel wrote
    // it.
    std::vector<float> zero(16, 0.0f), w(16, 1.0f), out(16, 5.0f);
    qwen_rms_norm(out.data(), zero.data(), w.data(), 1, 16, 1e-6f);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

namespace {
// The sum of squares as the norm takes it: eight lanes, then four more values into lanes 0..3, the
// lanes reduced as k+4, k+2, k+1, then the rest one at a time. `withFour` false leaves the four to the
// one-at-a-time tail.
float ladderSumSquares(const float* x, int n, bool withFour) {
    float acc[8] = {0};
    int j = 0;
    for (; j + 8 <= n; j += 8)
        for (int k = 0; k < 8; ++k) acc[k] = std::fma(x[j + k], x[j + k], acc[k]);
    // At most seven values remain here, so one step of four is enough. With n = 15, eight values
    // go to the lanes, four more to lanes 0..3 and three to the tail.
    if (withFour && n - j >= 4) {
        for (int k = 0; k < 4; ++k) acc[k] = std::fma(x[j + k], x[j + k], acc[k]);
        j += 4;
    }
    float r[4];
    for (int k = 0; k < 4; ++k) r[k] = acc[k] + acc[k + 4];
    // Float addition is not associative, so this grouping is part of the expected bits.
    float s = (r[0] + r[2]) + (r[1] + r[3]);
    // The tail adds to the reduced sum and not to a lane, which is why leaving the four to it can
    // round differently.
    for (; j < n; ++j) s = std::fma(x[j], x[j], s);
    return s;
}
}  // namespace

// Where four or more values follow the multiples of eight, they go through a four-lane step before the
// one-at-a-time tail; the rounding shows in the norm's bits, on every path.
TEST(TtsKernelsOps, SumOfSquaresTakesEightThenFourThenOne) {
    KernelStateGuard guard;
    // Past the multiples of eight these leave 4, 5, 7, 4 and 4 values, so the four-lane step is
    // always due, with a tail of 0, 1, 3, 0 and 0.
    for (int n : {12, 13, 15, 20, 1036}) {
        // Inputs whose sum rounds differently when the four go one at a time.
        std::vector<float> x;
        // Takes the first seed for which the two orders disagree; with inputs where they agree, a
        // kernel lacking the four-lane step would pass too.
        for (int seed = 0; seed < 500 && x.empty(); ++seed) {
            auto candidate = randomFloats(n, 1000 + seed);
            if (ladderSumSquares(candidate.data(), n, true) != ladderSumSquares(candidate.data(), n, false))
                x = candidate;
        }
        ASSERT_FALSE(x.empty()) << n;
        // Unit weights change no bits, so a mismatch comes from the sum, the mean, the root or the
        // scaling by it.
        std::vector<float> w(n, 1.0f);
        // The mean is a multiplication by the rounded 1/n fused with epsilon; dividing by n and
        // then adding could give other last bits.
        const float ms = std::fma(ladderSumSquares(x.data(), n, true), 1.0f / (float)n, 1e-6f);
        const float inv = 1.0f / std::sqrt(ms);
        std::vector<float> expect(n);
        for (int j = 0; j < n; ++j) expect[j] = (x[j] * inv) * w[j];
        for (int isa : isaLevels()) {
            qwen_isa_force(isa);
            std::vector<float> y(n);
            qwen_rms_norm(y.data(), x.data(), w.data(), 1, n, 1e-6f);
            EXPECT_TRUE(sameBits(y, expect)) << n << " " << isa;
        }
    }
}

TEST(TtsKernelsOps, ResidualNormKeepsTheSumAndPerHeadNormsEachHead) {
    KernelStateGuard guard;
    const int n = 64;
    auto h = randomFloats(n, 1), d = randomFloats(n, 2), w = randomFloats(n, 3);
    auto sum = h;
    // Taken before the kernel call, which overwrites `h` with the unnormalised sum while the
    // normalised values go to `out`.
    for (int j = 0; j < n; ++j) sum[j] = h[j] + d[j];
    std::vector<float> out(n);
    qwen_rms_norm_residual(out.data(), h.data(), d.data(), w.data(), n, 1e-6f);
    EXPECT_TRUE(sameBits(h, sum));
    double ss = 0;
    for (float v : sum) ss += (double)v * v;
    for (int j = 0; j < n; ++j) EXPECT_NEAR(out[j], sum[j] / std::sqrt(ss / n + 1e-6) * w[j], 1e-5);

    const int rows = 2, heads = 3, hd = 16;
    auto x = randomFloats((size_t)rows * heads * hd, 4);
    auto hw = randomFloats(hd, 5);
    auto expect = x;
    // Two rows of three heads are six separate runs of 16 values, each with its own mean square
    // but all sharing the same 16 weights.
    for (int r = 0; r < rows * heads; ++r)
        qwen_rms_norm(expect.data() + (size_t)r * hd, x.data() + (size_t)r * hd, hw.data(), 1, hd, 1e-6f);
    qwen_rms_norm_per_head(x.data(), hw.data(), rows, heads, hd, 1e-6f);
    EXPECT_TRUE(sameBits(x, expect));
}

TEST(TtsKernelsOps, SwigluSingleAndBlockWithAndWithoutThreads) {
    KernelStateGuard guard;
    for (int count : {5, 2047, 2048, 5000}) {
        auto pairs = randomFloats(2 * (size_t)count, count, 2.0f);
        pairs[0] = 0.0f;  // gate 0 gives 0 whatever up is
        pairs[1] = 123.0f;
        std::vector<float> expect(count);
        for (int i = 0; i < count; ++i) {
            double g = pairs[2 * i], u = pairs[2 * i + 1];
            expect[i] = (float)(g / (1.0 + std::exp(-g)) * u);
        }
        for (int threads : {1, 4}) {
            qwen_set_threads(threads);
            // The kernel packs its results into the lower half of its input, so each thread count
            // needs a new copy of the pairs.
            auto buf = pairs;
            std::vector<float> scratch(count);
            qwen_swiglu_prefill(buf.data(), scratch.data(), count);
            EXPECT_EQ(buf[0], 0.0f);
            for (int i = 0; i < count; ++i) ASSERT_NEAR(buf[i], expect[i], 1e-5 * std::fabs(expect[i]) + 1e-7) << i;
            for (int i = count; i < 2 * count; ++i) ASSERT_EQ(buf[i], pairs[i]);  // upper half untouched
        }
    }
}

TEST(TtsKernelsOps, ConversionsRoundingAndRotary) {
    std::vector<uint16_t> b = {0x3f80, 0xc000, 0x0000, 0x8000, 0x7f80};
    std::vector<float> f(5), acc(5, 1.0f);
    qwen_bf16_to_f32_vec(f.data(), b.data(), 5);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], -2.0f);
    // Negative zero compares equal to zero, so only the sign bit shows that it survived.
    EXPECT_TRUE(std::signbit(f[3]));
    EXPECT_TRUE(std::isinf(f[4]));
    qwen_bf16_accum_f32(acc.data(), b.data(), 2);
    EXPECT_EQ(acc[0], 2.0f);
    EXPECT_EQ(acc[1], -1.0f);

    // This lies three quarters of the way from 1 to the next bfloat16 value, 1.0078125. Expecting
    // 1 pins that the low bits are cut off, not rounded to nearest.
    float r = 1.005859375f;
    qwen_round_bf16(&r, 1);
    EXPECT_EQ(r, 1.0f);

    // A quarter turn: 1 * 0 - 2 * 1 = -2 and 1 * 1 + 2 * 0 = 1.
    float pair[2] = {1.0f, 2.0f}, c = 0.0f, s = 1.0f;
    qwen_apply_rope_interleaved(pair, &c, &s, 1, 1, 2);
    EXPECT_EQ(pair[0], -2.0f);
    EXPECT_EQ(pair[1], 1.0f);

    // Size 8 gives four angles per position, so position 3 starts at index 4 with angle 3; index 5
    // holds 3 * 10000^(-2/8) = 0.3.
    int pos[2] = {0, 3};
    std::vector<float> ct(8), st(8);
    qwen_compute_rope_interleaved(ct.data(), st.data(), pos, 2, 8, 10000.0f);
    EXPECT_EQ(ct[0], 1.0f);
    EXPECT_EQ(st[0], 0.0f);
    EXPECT_NEAR(ct[4], std::cos(3.0), 1e-6);
    EXPECT_NEAR(st[5], std::sin(3.0 * std::pow(10000.0, -2.0 / 8)), 1e-6);

    // Each call works on the result of the one before: the first element goes 1 + 4 = 5, 5 * 4 =
    // 20, 20 * 0.5 = 10.
    std::vector<float> x = {1, -2, 3}, y = {4, 5, 6};
    qwen_add_inplace(x.data(), y.data(), 3);
    EXPECT_EQ(x, (std::vector<float>{5, 3, 9}));
    qwen_mul_inplace(x.data(), y.data(), 3);
    EXPECT_EQ(x, (std::vector<float>{20, 15, 54}));
    qwen_vec_scale_inplace(x.data(), 3, 0.5f);
    EXPECT_EQ(x, (std::vector<float>{10, 7.5f, 27}));
    float sv[2] = {0.0f, 2.0f};
    qwen_silu(sv, 2);
    EXPECT_EQ(sv[0], 0.0f);
    EXPECT_NEAR(sv[1], 2.0 / (1.0 + std::exp(-2.0)), 1e-6);
}

// Half-split rotary positions: every instruction set gives the scalar formula's bits, for heads
// whose half is a whole number of vectors and for halves with a tail.
TEST(TtsKernelsOps, RotaryHalvesHaveTheFormulasBitsOnEveryInstructionSet) {
    KernelStateGuard guard;
    // The halves are 64, 8, 11 and 1.
    for (int hd : {128, 16, 22, 2}) {
        const int heads = 3, half = hd / 2;
        const std::vector<float> x = randomFloats((size_t)heads * hd, 41 + hd, 2.0f);
        // Independent random factors, not the cosine and sine of one angle; the bit comparison
        // needs only the arithmetic. All heads share them.
        const std::vector<float> c = randomFloats((size_t)half, 42), s = randomFloats((size_t)half, 43);
        std::vector<float> want = x;
        for (int h = 0; h < heads; ++h)
            for (int i = 0; i < half; ++i) {
                float* v = want.data() + (size_t)h * hd;
                // Both halves are read before either is written, since the second result still
                // needs the old x1.
                const float x1 = v[i], x2 = v[i + half];
                // The product with x2 is rounded on its own and the one with x1 is fused;
                // exchanging them could change the last bit.
                v[i] = std::fma(c[i], x1, -(s[i] * x2));
                v[i + half] = std::fma(s[i], x1, c[i] * x2);
            }
        for (int isa : isaLevels()) {
            SCOPED_TRACE(std::string(qwen_isa_name(isa)) + " head size " + std::to_string(hd));
            qwen_isa_force(isa);
            std::vector<float> got = x;
            qwen_rope_neox(got.data(), heads, hd, c.data(), s.data());
            EXPECT_TRUE(sameBits(got, want));
        }
    }
}

// SwiGLU over any split of the pairs leaves the bits of the whole in-place pass.
TEST(TtsKernelsOps, SwigluPairsOverSharesGiveTheInPlaceBits) {
    const int count = 1000;
    auto pairs = randomFloats(2 * (size_t)count, 31, 3.0f);
    auto whole = pairs;
    std::vector<float> scratch(count), out(count, -7.0f);
    qwen_swiglu_inplace(whole.data(), scratch.data(), count);
    // The shares grow unevenly, [0,1), [1,5), [5,18), [18,58) and so on, so their edges fall at
    // varied offsets. `first` advances by the old step before the step changes, which leaves no
    // gap or overlap, and the last share is clamped to `count`. Both base pointers stay the same:
    // pair i gives out[i] whichever share holds it.
    for (int first = 0, step = 1; first < count; first += step, step = step * 3 % 97 + 1)
        qwen_swiglu_pairs(pairs.data(), out.data(), first, std::min(first + step, count));
    EXPECT_EQ(0, memcmp(out.data(), whole.data(), sizeof(float) * count));
}
