// Decoder convolution and GEMM kernels against their scalar oracle and against references written
// here from the formulas: the int8 convolutions (block and v2, context, residual), the v2 packer,
// the snake and its sine, the GEMM and its census, and the stacked transposed convolution.
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_decoder_pool.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

#include "KernelTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaril::tts_kernels_test;
using tessaril::test::ScopedEnvironment;

namespace {

// Adds the decoder's own remembered settings, the pool's thread count and the convolution chunk
// width, to the state kept by the base guard. The base destructor runs after this destructor's
// body and after env is destroyed.
struct ConvGuard : KernelStateGuard {
    ScopedEnvironment env;
    ConvGuard() {
        // Unsetting comes before the resets, so the next read of either setting finds no variable
        // and takes the default.
        env.unset("QWEN_SD_THREADS");
        env.unset("QWEN_SD_CONV_NC");
        qwen_sd_pool_reset_latches();
        qwen_sd_conv_reset_latches();
    }
    ~ConvGuard() {
        qwen_sd_pool_reset_latches();
        qwen_sd_conv_reset_latches();
    }
};

// One convolution: input and output channels, T samples per channel, K taps and dilation d.
// Signals are stored channel after channel with T values each, and weights as out x in x K with
// the tap index running fastest.
struct Shape {
    int in, out, T, K, d;
};

// Channel counts around multiples of 64, kernels 7/3/1, dilations 1/3/9, lengths 1 to long.
const Shape kShapes[] = {
    {64, 64, 300, 7, 1}, {63, 65, 17, 7, 3}, {65, 63, 1, 3, 9}, {127, 128, 45, 1, 1},
    {128, 4, 100, 7, 9}, {1, 1, 5, 3, 1},    {16, 24, 257, 7, 3}, {192, 192, 33, 7, 9},
};

// Exact causal convolution in double.
std::vector<double> convRef(const std::vector<float>& x, const std::vector<float>& w, const float* bias,
                            const Shape& s) {
    // One row of T outputs per output channel, the layout the kernels write.
    std::vector<double> y((size_t)s.out * s.T);
    for (int o = 0; o < s.out; ++o)
        for (int t = 0; t < s.T; ++t) {
            double acc = bias ? bias[o] : 0.0;
            for (int c = 0; c < s.in; ++c)
                for (int k = 0; k < s.K; ++k) {
                    // The last tap reads the current sample and tap 0 the oldest. With K 7 and d 3
                    // at t = 20, tap 0 reads sample 2 and tap 6 sample 20; at t = 10, tap 0 would
                    // read sample -8, which counts as zero and is skipped.
                    int tau = t - (s.K - 1 - k) * s.d;
                    if (tau >= 0) acc += (double)w[((size_t)o * s.in + c) * s.K + k] * x[(size_t)c * s.T + tau];
                }
            y[(size_t)o * s.T + t] = acc;
        }
    return y;
}

// Root mean square of the expected values, used to scale tolerances to the size of the signal. An
// empty vector gives 0 because the divisor is then 1.
double rms(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    return std::sqrt(s / (double)(v.empty() ? 1 : v.size()));
}

// v2 pack written from the formula: per (o, k) scale = amax / 127, code = trunc(w / scale +- 0.5).
struct V2Pack {
    // There are out x K rows of cp codes, and row o * K + k holds the weights of all the input
    // channels for one tap. Entries from the input count up to cp stay zero.
    std::vector<int8_t> codes;
    std::vector<float> scales;
    // The plain sum of the codes of each row, indexed like the scales.
    std::vector<int32_t> sums;
    // The input channel count rounded up to a multiple of 64, which is the distance between two
    // rows of codes.
    int cp;
};

// Builds the pack without calling the library, so that it can check the packer bit for bit and
// also feed the convolution tests with weights that do not depend on that packer.
V2Pack packRef(const std::vector<float>& w, const Shape& s) {
    V2Pack p;
    // Rounds up: 65 channels give (65 + 63) / 64 * 64 = 128, and 64 stay 64.
    p.cp = (s.in + 63) / 64 * 64;
    p.codes.assign((size_t)s.out * s.K * p.cp, 0);
    p.scales.resize((size_t)s.out * s.K);
    p.sums.resize((size_t)s.out * s.K);
    for (int o = 0; o < s.out; ++o)
        for (int k = 0; k < s.K; ++k) {
            float amax = 0;
            // The largest magnitude is taken over the input channels of one output and one tap, so
            // each tap has a scale of its own.
            for (int c = 0; c < s.in; ++c) amax = std::max(amax, std::fabs(w[((size_t)o * s.in + c) * s.K + k]));
            // An all-zero row gets scale 1, which keeps the reciprocal below finite and the codes
            // zero.
            float scale = amax > 0 ? amax * 0.007874016f : 1.0f;
            int32_t sum = 0;
            for (int c = 0; c < s.in; ++c) {
                // The weight is multiplied by the reciprocal instead of divided by the scale. The
                // two can differ in the last bit, and the packer test compares codes for equality.
                float v = (1.0f / scale) * w[((size_t)o * s.in + c) * s.K + k];
                // The cast cuts towards zero, so adding half with the sign of the value rounds
                // ties away from zero: 2.5 becomes 3 and -2.5 becomes -3.
                int q = (int)(v >= 0 ? v + 0.5f : v - 0.5f);
                // The range is symmetric, so the code -128 does not occur.
                q = std::min(127, std::max(-127, q));
                p.codes[((size_t)o * s.K + k) * p.cp + c] = (int8_t)q;
                sum += q;
            }
            p.scales[(size_t)o * s.K + k] = scale;
            p.sums[(size_t)o * s.K + k] = sum;
        }
    return p;
}

// The v2 convolution emulated in double from the quantisation rules: each input column quantised over
// the channels (ties to even), zero outside the signal and the context.
std::vector<double> v2Emulate(const std::vector<float>& x, const std::vector<float>* ctx, int ctxLen,
                              const V2Pack& p, const float* bias, const float* residual, const Shape& s) {
    // Fills q with the codes of the input column at time tau and returns its scale. The column is
    // quantised across the channels, so one scale serves the whole column.
    auto column = [&](int tau, std::vector<int>& q) -> double {
        q.assign(s.in, 0);
        // Outside the signal and the context the codes stay zero and the scale is 0. With a
        // context of 5 columns, tau = -5 is the oldest one available and tau = -6 already counts
        // as silence.
        if (tau >= s.T || (tau < 0 && (ctx == nullptr || ctxLen + tau < 0))) return 0.0;
        float amax = 0;
        std::vector<float> v(s.in);
        for (int c = 0; c < s.in; ++c) {
            // Negative times index the context from its end: tau = -1 is its last column, directly
            // before the first sample of x.
            v[c] = tau >= 0 ? x[(size_t)c * s.T + tau] : (*ctx)[(size_t)c * ctxLen + ctxLen + tau];
            amax = std::max(amax, std::fabs(v[c]));
        }
        float scale = amax > 0 ? amax * 0.007874016f : 1.0f;
        float inv = 1.0f / scale;
        // Inputs round to nearest with ties to even in the default rounding mode, unlike the
        // weights: 2.5 becomes 2 here and 3 in the pack.
        for (int c = 0; c < s.in; ++c) q[c] = std::min(127, std::max(-127, (int)std::nearbyint(v[c] * inv)));
        return scale;
    };
    std::vector<double> y((size_t)s.out * s.T);
    std::vector<int> q;
    for (int t = 0; t < s.T; ++t) {
        std::vector<std::vector<int>> cols(s.K);
        std::vector<double> cs(s.K);
        // The columns of the K taps are quantised once per output time and then shared by all the
        // output channels.
        for (int k = 0; k < s.K; ++k) cs[k] = column(t - (s.K - 1 - k) * s.d, cols[k]);
        for (int o = 0; o < s.out; ++o) {
            double acc = bias ? bias[o] : 0.0;
            for (int k = 0; k < s.K; ++k) {
                // The dot product of codes is an exact integer. The column scale and the weight
                // scale are applied once per tap afterwards, so rounding enters only there and in
                // the final sum.
                long dot = 0;
                for (int c = 0; c < s.in; ++c) dot += (long)p.codes[((size_t)o * s.K + k) * p.cp + c] * cols[k][c];
                acc += (double)dot * cs[k] * p.scales[(size_t)o * s.K + k];
            }
            // The residual is added once per output sample, after the bias and all taps.
            if (residual) acc += residual[(size_t)o * s.T + t];
            y[(size_t)o * s.T + t] = acc;
        }
    }
    return y;
}

// Finds the largest absolute error and reports just that position, so a broken kernel gives one
// message instead of thousands. The size check returns from this helper alone; the calling test
// goes on.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, double tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        double e = std::fabs((double)got[i] - want[i]);
        if (e > worst) {
            worst = e;
            at = i;
        }
    }
    EXPECT_LE(worst, tol) << what << " at " << at << ": " << got[at] << " vs " << want[at];
}

// Runs the v2 convolution on one stream. A null ctx goes with ctxLen 0 and means that silence
// precedes the signal.
std::vector<float> runV2(const std::vector<float>& x, const std::vector<float>* ctx, int ctxLen, const V2Pack& p,
                         const float* bias, const float* residual, const Shape& s) {
    // The fill value makes samples the kernel failed to write stand out in the comparison.
    std::vector<float> y((size_t)s.out * s.T, -9.0f);
    qwen_conv1d_int8_v2_ctx(y.data(), x.data(), ctx ? ctx->data() : nullptr, ctxLen, residual, p.codes.data(),
                            p.scales.data(), p.sums.data(), bias, s.in, s.out, s.T, s.K, s.d, p.cp);
    return y;
}

}  // namespace

TEST(DecoderConvInt8, V2PackRoundsHalfAwayFromZero) {
    // One output, one tap: amax 127 gives scale 1, so codes are the values rounded.
    const Shape s{5, 1, 1, 1, 1};
    // The value 127 fixes the scale, the two values at 2.5 test ties on both sides, 0.49 must fall
    // to 0 and -126.5 must reach -127.
    const std::vector<float> w = {127.0f, 2.5f, -2.5f, 0.49f, -126.5f};
    // Starting from 99 shows that the packer itself clears the 59 padding codes behind the five
    // weights.
    std::vector<int8_t> codes(64, 99);
    std::vector<float> scales(1);
    std::vector<int32_t> sums(1);
    qwen_conv1d_int8_v2_pack(codes.data(), scales.data(), sums.data(), w.data(), s.in, s.out, s.K, 64);
    EXPECT_EQ(scales[0], 127.0f * 0.007874016f);
    const int expect[5] = {127, 3, -3, 0, -127};
    int sum = 0;
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(codes[c], expect[c]) << c;
        sum += expect[c];
    }
    for (int c = 5; c < 64; ++c) EXPECT_EQ(codes[c], 0) << c;
    EXPECT_EQ(sums[0], sum);
    // A silent row gets scale 1 and zero codes; the whole pack matches the reference packer.
    for (const Shape& sh : kShapes) {
        // The seed depends on the shape, so the shapes do not share one sequence of weights unless
        // their input counts agree.
        auto wr = randomFloats((size_t)sh.out * sh.in * sh.K, 11 + sh.in);
        for (int c = 0; c < sh.in; ++c) wr[(size_t)c * sh.K] = 0.0f;  // (o=0, k=0) silent
        V2Pack ref = packRef(wr, sh);
        V2Pack got;
        got.cp = qwen_conv1d_int8_v2_cp(sh.in);
        ASSERT_EQ(got.cp, ref.cp);
        // Any padding the packer left untouched would keep 55 and differ from the zeros of the
        // reference.
        got.codes.assign(ref.codes.size(), 55);
        got.scales.resize(ref.scales.size());
        got.sums.resize(ref.sums.size());
        qwen_conv1d_int8_v2_pack(got.codes.data(), got.scales.data(), got.sums.data(), wr.data(), sh.in, sh.out, sh.K,
                                 got.cp);
        // Codes, scales and sums are compared for equality, without a tolerance. The packer
        // therefore has to follow the order of the float operations in the reference, not just its
        // formula.
        EXPECT_EQ(got.codes, ref.codes) << sh.in;
        EXPECT_EQ(got.scales, ref.scales) << sh.in;
        EXPECT_EQ(got.sums, ref.sums) << sh.in;
        EXPECT_EQ(got.scales[0], 1.0f);
    }
}

// Compares the scalar output with the emulation and with the exact convolution, then requires the
// same bits from the other instruction sets.
TEST(DecoderConvInt8, V2MatchesItsDefinitionOnEveryInstructionSet) {
    ConvGuard g;
    for (const Shape& s : kShapes) {
        auto x = randomFloats((size_t)s.in * s.T, 1 + s.T);
        auto w = randomFloats((size_t)s.out * s.in * s.K, 2 + s.in, 0.1f);
        auto bias = randomFloats((size_t)s.out, 3);
        auto res = randomFloats((size_t)s.out * s.T, 4);
        // A silent column contributes nothing (scale 1, zero codes).
        for (int c = 0; c < s.in; ++c) x[(size_t)c * s.T + s.T / 2] = 0.0f;
        // The weights come from the reference packer, so a failure here points at the convolution
        // and not at the packing.
        V2Pack p = packRef(w, s);
        const std::string what = std::to_string(s.in) + "x" + std::to_string(s.out) + " T" + std::to_string(s.T) +
                                 " K" + std::to_string(s.K) + " d" + std::to_string(s.d);
        // This value includes the quantisation error and the residual; the exact one below has
        // neither, so the residual is added to it before the comparison.
        auto want = v2Emulate(x, nullptr, 0, p, bias.data(), res.data(), s);
        auto exact = convRef(x, w, bias.data(), s);
        std::vector<float> oracle;
        // The scalar level has to come first in isaLevels(), because the other levels are compared
        // with the output it leaves in oracle.
        for (int level : isaLevels()) {
            qwen_isa_force(level);
            auto y = runV2(x, nullptr, 0, p, bias.data(), res.data(), s);
            if (level == QWEN_ISA_SCALAR) {
                oracle = y;
                expectClose(y, want, 1e-4 * (1.0 + rms(want)), what + " emulation");
                // Within the quantisation error of the exact convolution.
                std::vector<double> exactRes(exact);
                for (size_t i = 0; i < exactRes.size(); ++i) exactRes[i] += res[i];
                // The second part of the tolerance grows with the square root of the number of
                // products per output: 64 channels with 7 taps give 448 products and an allowance
                // of about 0.42.
                expectClose(y, exactRes, 0.05 * (1.0 + rms(exact)) + 0.02 * std::sqrt((double)s.in * s.K), what);
            } else {
                // The vector paths must match bit for bit, so they have to add in the same order
                // as the scalar code and round the same way.
                EXPECT_TRUE(sameBits(y, oracle)) << what << " " << qwen_isa_name(level);
            }
        }
    }
}

TEST(DecoderConvInt8, V2LeftContextEqualsTheJoinedSignal) {
    ConvGuard g;
    // K 7, d 3 reaches 18 samples back: with an 18-column context the outputs equal those of one
    // convolution over context | input.
    const Shape s{64, 32, 40, 7, 3};
    // The reach is (K - 1) * d = 6 * 3 = 18 columns, so this context holds exactly what the first
    // output needs.
    const int ctxLen = 18;
    const Shape joined{s.in, s.out, s.T + ctxLen, s.K, s.d};
    auto all = randomFloats((size_t)s.in * joined.T, 21);
    std::vector<float> ctx((size_t)s.in * ctxLen), x((size_t)s.in * s.T);
    // The joined signal is stored channel by channel, so it has to be cut within each row: the
    // first 18 values go to the context and the other 40 to the input.
    for (int c = 0; c < s.in; ++c) {
        std::copy_n(all.begin() + (size_t)c * joined.T, ctxLen, ctx.begin() + (size_t)c * ctxLen);
        std::copy_n(all.begin() + (size_t)c * joined.T + ctxLen, s.T, x.begin() + (size_t)c * s.T);
    }
    auto w = randomFloats((size_t)s.out * s.in * s.K, 22, 0.1f);
    V2Pack p = packRef(w, s);
    std::vector<float> whole((size_t)s.out * joined.T);
    // The first 18 outputs of this run see silence before the signal, so the comparison starts at
    // column ctxLen, where both runs have the same 18 columns behind them.
    qwen_conv1d_int8_v2(whole.data(), all.data(), p.codes.data(), p.scales.data(), p.sums.data(), nullptr, s.in, s.out,
                        joined.T, s.K, s.d, p.cp);
    // Equality below is exact: an input column is quantised on its own, so its codes do not depend
    // on whether it came from the context or from the signal.
    auto y = runV2(x, &ctx, ctxLen, p, nullptr, nullptr, s);
    for (int o = 0; o < s.out; ++o)
        for (int t = 0; t < s.T; ++t)
            ASSERT_EQ(y[(size_t)o * s.T + t], whole[(size_t)o * joined.T + ctxLen + t]) << o << " " << t;
    // Without a context the first 18 outputs see zeros instead and differ; later ones agree.
    auto cold = runV2(x, nullptr, 0, p, nullptr, nullptr, s);
    auto want = v2Emulate(x, nullptr, 0, p, nullptr, nullptr, s);
    expectClose(cold, want, 1e-4 * (1.0 + rms(want)), "cold");
    EXPECT_NE(cold[0], y[0]);
    // The last output is at t = 39 and reads back to sample 21, well inside the input, so the
    // context cannot change it.
    EXPECT_EQ(cold[(size_t)s.T - 1], y[(size_t)s.T - 1]);
    // A context shorter than the reach supplies what it has; the rest is zero.
    std::vector<float> ctx5((size_t)s.in * 5);
    // Takes the newest 5 of the 18 columns, those from offset 13, because a shorter context must
    // still end right before the input.
    for (int c = 0; c < s.in; ++c)
        std::copy_n(ctx.begin() + (size_t)c * ctxLen + 13, 5, ctx5.begin() + (size_t)c * 5);
    auto shortY = runV2(x, &ctx5, 5, p, nullptr, nullptr, s);
    expectClose(shortY, v2Emulate(x, &ctx5, 5, p, nullptr, nullptr, s), 1e-4 * (1.0 + rms(want)), "short context");
}

// Checks the convolution whose scales belong to blocks of blk neighbouring values in a flattened
// channel and tap row, where v2 has one scale per tap.
TEST(DecoderConvInt8, BlockConvolutionMatchesItsDefinition) {
    ConvGuard g;
    for (int blk : {64, 16, 32}) {
        for (const Shape& s : kShapes) {
            // A row holds the K taps of channel 0, then those of channel 1 and so on. It is padded
            // to kp values, which make nb blocks of blk.
            const int rowLen = s.in * s.K;
            const int kp = qwen_int8_kp(rowLen, blk);
            const int nb = kp / blk;
            auto x = randomFloats((size_t)s.in * s.T, 31 + s.T);
            auto w = randomFloats((size_t)s.out * rowLen, 32 + s.in, 0.1f);
            auto bias = randomFloats((size_t)s.out, 33);
            std::vector<int8_t> wq((size_t)s.out * kp);
            std::vector<float> ws((size_t)s.out * nb);
            // The sums are handed over as zeros, and the expected values below are built without
            // them.
            std::vector<int32_t> wsum((size_t)s.out * nb, 0);
            // The weights are quantised once on the scalar path, so all levels are given the same
            // codes and a difference in the output comes from the convolution.
            qwen_isa_force(QWEN_ISA_SCALAR);
            qwen_int8_quant_rows(wq.data(), ws.data(), w.data(), s.out, rowLen, kp, blk);
            qwen_isa_force(-1);
            // Emulation: im2col column per output time, blocks quantised with scale amax / 127.
            std::vector<double> want((size_t)s.out * s.T);
            for (int t = 0; t < s.T; ++t) {
                // The column has the same order as a weight row, so the convolution becomes one
                // dot product per output. Padding and times before the signal stay zero.
                std::vector<float> col(kp, 0.0f);
                for (int c = 0; c < s.in; ++c)
                    for (int k = 0; k < s.K; ++k) {
                        int tau = t - (s.K - 1 - k) * s.d;
                        col[(size_t)c * s.K + k] = tau >= 0 ? x[(size_t)c * s.T + tau] : 0.0f;
                    }
                std::vector<int> q(kp, 0);
                std::vector<double> cs(nb);
                for (int b = 0; b < nb; ++b) {
                    float amax = 0;
                    for (int i = b * blk; i < (b + 1) * blk; ++i) amax = std::max(amax, std::fabs(col[i]));
                    // Each block of the column has its own scale, so a loud channel costs
                    // precision only in the block it falls in.
                    cs[b] = amax > 0 ? amax * 0.007874016f : 1.0f;
                    // The factor is 127 / amax and not the reciprocal of the stored scale. A
                    // silent block is set to zero directly, which avoids dividing by zero.
                    for (int i = b * blk; i < (b + 1) * blk; ++i)
                        q[i] = amax > 0 ? std::min(127, std::max(-127, (int)std::nearbyint(col[i] * (127.0f / amax))))
                                        : 0;
                }
                for (int o = 0; o < s.out; ++o) {
                    double acc = bias[o];
                    for (int b = 0; b < nb; ++b) {
                        long dot = 0;
                        for (int i = b * blk; i < (b + 1) * blk; ++i) dot += (long)wq[(size_t)o * kp + i] * q[i];
                        // The integer sum of a block is scaled by the weight scale of that row and
                        // block and by the column scale of the same block.
                        acc += (double)dot * ws[(size_t)o * nb + b] * cs[b];
                    }
                    want[(size_t)o * s.T + t] = acc;
                }
            }
            const std::string what = "blk" + std::to_string(blk) + " " + std::to_string(s.in) + "x" +
                                     std::to_string(s.out) + " T" + std::to_string(s.T);
            std::vector<float> oracle;
            // The scalar run is checked against the emulation and then serves as the reference for
            // the levels that follow it.
            for (int level : isaLevels()) {
                qwen_isa_force(level);
                std::vector<float> y((size_t)s.out * s.T, -9.0f);
                qwen_conv1d_int8(y.data(), x.data(), wq.data(), ws.data(), wsum.data(), bias.data(), s.in, s.out, s.T,
                                 s.K, s.d, kp, blk);
                if (level == QWEN_ISA_SCALAR) {
                    oracle = y;
                    expectClose(y, want, 1e-4 * (1.0 + rms(want)), what);
                } else {
                    EXPECT_TRUE(sameBits(y, oracle)) << what << " " << qwen_isa_name(level);
                }
            }
        }
    }
}

// Runs the variants for split input, residual and column window on the same weights and compares
// them with the plain block convolution, bit for bit.
TEST(DecoderConvInt8, MatrixEngineEntriesShareTheBlockConvolution) {
    ConvGuard g;
    qwen_set_threads(4);
    for (const Shape& s : {Shape{64, 64, 300, 7, 3}, Shape{63, 65, 17, 7, 9}, Shape{32, 32, 1, 3, 1}}) {
        // The history is the reach of the kernel: 18 columns for the first shape, 54 for the
        // second and 2 for the third, which has a single current sample.
        const int kp = qwen_int8_kp(s.in * s.K, 64), nb = kp / 64, hist = (s.K - 1) * s.d;
        auto w = randomFloats((size_t)s.out * s.in * s.K, 91, 0.1f);
        auto bias = randomFloats((size_t)s.out, 92);
        std::vector<int8_t> wq((size_t)s.out * kp);
        std::vector<float> ws((size_t)s.out * nb);
        std::vector<int32_t> wsum(ws.size());
        qwen_int8_quant_rows(wq.data(), ws.data(), w.data(), s.out, s.in * s.K, kp, 64);
        // A signal of history + T columns; the plain convolution over all of it is the reference.
        const int all = hist + s.T;
        auto joined = randomFloats((size_t)s.in * all, 93);
        std::vector<float> full((size_t)s.out * all);
        // The first hist outputs of this run see silence before the signal; from column hist on,
        // the real history is in reach, and that part is compared with the split form.
        qwen_conv1d_int8(full.data(), joined.data(), wq.data(), ws.data(), wsum.data(), bias.data(), s.in, s.out, all,
                         s.K, s.d, kp, 64);
        std::vector<float> h((size_t)s.in * hist), cur((size_t)s.in * s.T);
        for (int c = 0; c < s.in; ++c) {
            std::copy_n(joined.begin() + (size_t)c * all, hist, h.begin() + (size_t)c * hist);
            std::copy_n(joined.begin() + (size_t)c * all + hist, s.T, cur.begin() + (size_t)c * s.T);
        }
        std::vector<float> split((size_t)s.out * s.T, -1.0f);
        // The split form takes the history and the current samples from two buffers and writes T
        // columns. It returns 1 when it has done the work.
        ASSERT_EQ(qwen_conv1d_int8_design_d_range_split(split.data(), h.data(), cur.data(), wq.data(), ws.data(),
                                                        wsum.data(), bias.data(), nullptr, s.in, s.out, s.T, s.K, s.d,
                                                        kp, 64),
                  1);
        // Column t of the split output corresponds to column hist + t of the whole one.
        for (int o = 0; o < s.out; ++o)
            for (int t = 0; t < s.T; ++t) ASSERT_EQ(split[(size_t)o * s.T + t], full[(size_t)o * all + hist + t]);
        // Plain and residual forms.
        std::vector<float> plain((size_t)s.out * all), withRes((size_t)s.out * all);
        auto res = randomFloats(plain.size(), 94);
        qwen_conv1d_int8_design_d(plain.data(), joined.data(), wq.data(), ws.data(), wsum.data(), bias.data(), nullptr,
                                  s.in, s.out, all, s.K, s.d, kp, 64);
        EXPECT_TRUE(sameBits(plain, full));
        qwen_conv1d_int8_design_d_residual(withRes.data(), joined.data(), res.data(), wq.data(), ws.data(),
                                           wsum.data(), bias.data(), nullptr, s.in, s.out, all, s.K, s.d, kp, 64);
        // Exact equality requires the residual to be added to the finished sum in one float
        // addition. Starting the accumulation from the residual could round differently.
        for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(withRes[i], full[i] + res[i]);
        // A window of output columns; the rest of the output is left alone.
        const int start = all / 3, count = std::max(1, all / 2);
        // The output buffer has full width, and the window is written at its own place in it. The
        // value -3 marks columns that must stay untouched.
        std::vector<float> win((size_t)s.out * all, -3.0f);
        ASSERT_EQ(qwen_conv1d_int8_design_d_range(win.data(), joined.data(), wq.data(), ws.data(), wsum.data(),
                                                  bias.data(), nullptr, s.in, s.out, all, s.K, s.d, kp, 64, start,
                                                  count),
                  1);
        for (int o = 0; o < s.out; ++o)
            for (int t = 0; t < all; ++t) {
                const float want = (t >= start && t < start + count) ? full[(size_t)o * all + t] : -3.0f;
                ASSERT_EQ(win[(size_t)o * all + t], want) << o << " " << t;
            }
        // Two columns starting at the last one would end one past the signal, so the call must
        // return 0.
        EXPECT_EQ(qwen_conv1d_int8_design_d_range(win.data(), joined.data(), wq.data(), ws.data(), wsum.data(),
                                                  nullptr, nullptr, s.in, s.out, all, s.K, s.d, kp, 64, all - 1, 2),
                  0);
        // An empty window is refused too, so a return of 1 means that columns were written.
        EXPECT_EQ(qwen_conv1d_int8_design_d_range(win.data(), joined.data(), wq.data(), ws.data(), wsum.data(),
                                                  nullptr, nullptr, s.in, s.out, all, s.K, s.d, kp, 64, 0, 0),
                  0);
        // All three shapes reach back at least 2 columns, so a missing history cannot be accepted
        // here.
        EXPECT_EQ(qwen_conv1d_int8_design_d_range_split(split.data(), nullptr, cur.data(), wq.data(), ws.data(),
                                                        wsum.data(), nullptr, nullptr, s.in, s.out, s.T, s.K, s.d, kp,
                                                        64),
                  0);
    }
}

// The length 301 does not divide evenly among chunks, so the last chunk is shorter than the
// others. Its size must not influence the bits.
TEST(DecoderConvInt8, SameBitsWithOneAndFourThreads) {
    ConvGuard g;
    const Shape s{96, 96, 301, 7, 9};
    auto x = randomFloats((size_t)s.in * s.T, 41);
    auto w = randomFloats((size_t)s.out * s.in * s.K, 42, 0.1f);
    auto res = randomFloats((size_t)s.out * s.T, 43);
    V2Pack p = packRef(w, s);
    const int kp = qwen_int8_kp(s.in * s.K, 64);
    std::vector<int8_t> wq((size_t)s.out * kp);
    std::vector<float> ws((size_t)s.out * kp / 64);
    std::vector<int32_t> wsum(ws.size());
    qwen_int8_quant_rows(wq.data(), ws.data(), w.data(), s.out, s.in * s.K, kp, 64);
    std::vector<std::vector<float>> v2(2), blk(2);
    for (int run = 0; run < 2; ++run) {
        // The thread count also changes the chunk width, so the two runs cut the same signal at
        // different columns.
        qwen_set_threads(run == 0 ? 1 : 4);
        v2[run] = runV2(x, nullptr, 0, p, nullptr, res.data(), s);
        blk[run].assign((size_t)s.out * s.T, 0.0f);
        qwen_conv1d_int8(blk[run].data(), x.data(), wq.data(), ws.data(), wsum.data(), nullptr, s.in, s.out, s.T, s.K,
                         s.d, kp, 64);
    }
    EXPECT_TRUE(sameBits(v2[0], v2[1]));
    EXPECT_TRUE(sameBits(blk[0], blk[1]));
}

// Runs several streams over one set of weights in a single call and expects from each the bits it
// gets when run alone.
TEST(DecoderConvInt8, StreamsShareTheWeightsAndKeepTheirOwnRows) {
    ConvGuard g;
    qwen_set_threads(2);
    const Shape s{64, 48, 37, 7, 3};
    // The context has the full reach of 6 * 3 = 18 columns. The stride of 50 leaves 13 spare
    // columns behind the 37 samples of a wide row.
    const int ctxLen = 18, stride = 50;
    auto w = randomFloats((size_t)s.out * s.in * s.K, 71, 0.1f);
    auto bias = randomFloats((size_t)s.out, 72);
    V2Pack p = packRef(w, s);
    std::vector<std::vector<float>> x, ctx, res, want;
    for (int i = 0; i < 3; ++i) {
        x.push_back(randomFloats((size_t)s.in * s.T, 73 + i));
        ctx.push_back(randomFloats((size_t)s.in * ctxLen, 76 + i));
        res.push_back(randomFloats((size_t)s.out * s.T, 79 + i));
        // Stream 1 runs without a context, matching the null entry in ctxs, so streams with and
        // without history are mixed in one call.
        want.push_back(runV2(x[i], i == 1 ? nullptr : &ctx[i], i == 1 ? 0 : ctxLen, p, bias.data(), res[i].data(), s));
    }
    // Compact rows.
    std::vector<std::vector<float>> out(3, std::vector<float>((size_t)s.out * s.T, -1.0f));
    float* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
    const float* ins[3] = {x[0].data(), x[1].data(), x[2].data()};
    const float* ctxs[3] = {ctx[0].data(), nullptr, ctx[2].data()};
    const float* ress[3] = {res[0].data(), res[1].data(), res[2].data()};
    // Success is 0 and refusal -1 in this family, whereas the range calls above return 1 and 0.
    ASSERT_EQ(qwen_conv1d_int8_v2_multi_ctx(outs, ins, ctxs, ctxLen, ress, 3, p.codes.data(), p.scales.data(),
                                            p.sums.data(), bias.data(), s.in, s.out, s.T, s.K, s.d, p.cp),
              0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sameBits(out[i], want[i])) << i;
    // Rows wider than the length: only the first T columns of each row are read and written.
    std::vector<float> xs((size_t)s.in * stride, 1e9f), os((size_t)s.out * stride, -7.0f), rs((size_t)s.out * stride);
    for (int c = 0; c < s.in; ++c) std::copy_n(x[0].begin() + (size_t)c * s.T, s.T, xs.begin() + (size_t)c * stride);
    for (int o = 0; o < s.out; ++o) std::copy_n(res[0].begin() + (size_t)o * s.T, s.T, rs.begin() + (size_t)o * stride);
    std::vector<float> o2((size_t)s.out * s.T);
    // One wide stream and one compact stream share the call, so the strides have to be taken from
    // each stream and not once for all.
    qwen_v2_stream streams[2] = {{os.data(), xs.data(), ctx[0].data(), ctxLen, rs.data(), stride, stride},
                                 {o2.data(), x[2].data(), ctx[2].data(), ctxLen, res[2].data(), s.T, s.T}};
    ASSERT_EQ(qwen_conv1d_int8_v2_multi_ctx_strided(streams, 2, p.codes.data(), p.scales.data(), p.sums.data(),
                                                    bias.data(), s.in, s.out, s.T, s.K, s.d, p.cp),
              0);
    for (int o = 0; o < s.out; ++o) {
        for (int t = 0; t < s.T; ++t) ASSERT_EQ(os[(size_t)o * stride + t], want[0][(size_t)o * s.T + t]);
        // The columns between the length and the stride must keep their fill value.
        for (int t = s.T; t < stride; ++t) ASSERT_EQ(os[(size_t)o * stride + t], -7.0f);
    }
    EXPECT_TRUE(sameBits(o2, want[2]));
    // One stream, four streams or a padded count that is not a multiple of 64 are refused.
    EXPECT_EQ(qwen_conv1d_int8_v2_multi_ctx_strided(streams, 1, p.codes.data(), p.scales.data(), p.sums.data(),
                                                    nullptr, s.in, s.out, s.T, s.K, s.d, p.cp),
              -1);
    // The arrays hold three pointers, so a count of 4 has to be refused before a fourth entry is
    // read.
    EXPECT_EQ(qwen_conv1d_int8_v2_multi_ctx(outs, ins, nullptr, 0, nullptr, 4, p.codes.data(), p.scales.data(),
                                            p.sums.data(), nullptr, s.in, s.out, s.T, s.K, s.d, p.cp),
              -1);
    // The streams are otherwise acceptable here; 96 is large enough for the 64 channels but is not
    // a multiple of 64.
    EXPECT_EQ(qwen_conv1d_int8_v2_multi_ctx(outs, ins, nullptr, 0, nullptr, 2, p.codes.data(), p.scales.data(),
                                            p.sums.data(), nullptr, s.in, s.out, s.T, s.K, s.d, 96),
              -1);
}

// Pins the number of output columns handled per task. Results do not depend on it, but the number
// of tasks does.
TEST(DecoderConvInt8, ChunkWidths) {
    {
        ConvGuard g;
        qwen_set_threads(4);
        EXPECT_EQ(qwen_conv1d_int8_v2_chunk_width(300), 40);  // ceil(300/8) = 38 -> 40: 8 chunks
        EXPECT_EQ(qwen_conv1d_int8_chunk_width(300), 76);     // ceil(300/4) = 75 -> 76: 4 chunks
        // A single sample still gets the smallest width, 32 for v2.
        EXPECT_EQ(qwen_conv1d_int8_v2_chunk_width(1), 32);
        // For the block form a single sample gives 128, the same width as a very long signal.
        EXPECT_EQ(qwen_conv1d_int8_chunk_width(1), 128);
        // Here the width stops at its upper limit, so a longer signal means more chunks and not
        // wider ones. The block form stops at 128.
        EXPECT_EQ(qwen_conv1d_int8_v2_chunk_width(100000), 256);
        EXPECT_EQ(qwen_conv1d_int8_chunk_width(100000), 128);
        EXPECT_EQ(qwen_conv1d_int8_chunk_width(130), 36);  // ceil(130/4) = 33 -> 36
    }
    // Values of the width setting with the result for 300 columns on four threads. 24, 64 and 128
    // are taken as they stand, while 16 and 200 leave the computed width of 76 in place.
    const struct {
        const char* nc;
        int width;
    } cases[] = {{"16", 76}, {"200", 76}, {"64", 64}, {"24", 24}, {"128", 128}};
    for (const auto& c : cases) {
        // A new guard per value clears the remembered width, so the query below reads the variable
        // that has just been set.
        ConvGuard g;
        g.env.set("QWEN_SD_CONV_NC", c.nc);
        qwen_set_threads(4);
        EXPECT_EQ(qwen_conv1d_int8_chunk_width(300), c.width) << c.nc;
    }
    {
        ConvGuard g;
        // The decoder's own setting overrides the general count of 4 set on the next line. v2 aims
        // at two chunks per thread, so two threads give four chunks.
        g.env.set("QWEN_SD_THREADS", "2");
        qwen_set_threads(4);
        EXPECT_EQ(qwen_conv1d_int8_v2_chunk_width(300), 76);  // ceil(300/4) = 75 -> 76
    }
}

TEST(DecoderConvInt8, CapabilityQueriesAnswerNo) {
    // The first two answers are yes: v2 is available for one stream and for several. The KleidiAI
    // queries after them decline.
    EXPECT_EQ(qwen_conv1d_int8_v2_available(), 1);
    EXPECT_EQ(qwen_conv1d_int8_v2_multi_available(), 1);
    EXPECT_EQ(qwen_kleidi_bf16_enabled(), 0);
    EXPECT_EQ(qwen_kleidi_i8_region_usable(16, 16, 16), 0);
    // The weights may be null here because the registration is declined.
    EXPECT_EQ(qwen_kleidi_register_i8_fam(nullptr, nullptr, nullptr, 4, 4), 0);
    // The padded count moves up at 65 channels, the first value past a multiple of 64.
    EXPECT_EQ(qwen_conv1d_int8_v2_cp(1), 64);
    EXPECT_EQ(qwen_conv1d_int8_v2_cp(64), 64);
    EXPECT_EQ(qwen_conv1d_int8_v2_cp(65), 128);
}

/* ---- snake ---- */

TEST(DecoderSnake, SineIsAccurateAndSameOnEveryPath) {
    KernelStateGuard g;
    std::vector<float> x;
    // A regular grid from -24.6 to 24.6 covers several periods on both sides of zero.
    for (int i = -2000; i <= 2000; ++i) x.push_back((float)i * 0.0123f);
    // These values add large arguments, both zeros and a tiny number, where reduction to one
    // period and the sign of zero matter most.
    for (float v : {1e3f, -4321.5f, 99999.0f, 1.5e5f, -3e6f, 0.0f, -0.0f, 1e-30f}) x.push_back(v);
    auto r = randomFloats(999, 5, 30.0f);
    x.insert(x.end(), r.begin(), r.end());
    std::vector<float> oracle;
    for (int level : isaLevels()) {
        qwen_isa_force(level);
        std::vector<float> y(x.size());
        qwen_sd_sinf_vec(y.data(), x.data(), (int)x.size());
        if (level == QWEN_ISA_SCALAR) {
            oracle = y;
            for (size_t i = 0; i < x.size(); ++i) {
                // The reference widens the float argument to double without changing it, so the
                // comparison measures the error of the sine and not that of its input.
                double want = std::sin((double)x[i]);
                // The tolerance is wider beyond 100, where reducing the argument costs accuracy.
                double tol = std::fabs(x[i]) <= 100 ? 3e-7 : 2e-6;
                ASSERT_NEAR(y[i], want, tol) << x[i];
            }
        } else {
            // Comparing bits also tells 0 from -0, which a numeric comparison would accept as
            // equal.
            EXPECT_TRUE(sameBits(y, oracle)) << qwen_isa_name(level);
        }
    }
}

TEST(DecoderSnake, MatchesTheFormulaOnEveryPathAndThreadCount) {
    KernelStateGuard g;
    const struct {
        int C, T;
    } shapes[] = {{3, 1}, {5, 17}, {64, 129}, {256, 256}, {255, 257}, {1, 1000}};
    // The rows run from a single sample to 1000 and include lengths next to multiples of the
    // vector widths, such as 17, 129 and 257.
    for (const auto& sh : shapes) {
        auto x = randomFloats((size_t)sh.C * sh.T, 7 + sh.T, 2.0f);
        auto alpha = randomFloats((size_t)sh.C, 8, 0.5f);
        auto beta = randomFloats((size_t)sh.C, 9, 0.5f);
        std::vector<double> want(x.size());
        for (int c = 0; c < sh.C; ++c)
            for (int t = 0; t < sh.T; ++t) {
                double v = x[(size_t)c * sh.T + t];
                // The formula is x + exp(-beta) * sin(exp(alpha) * x)^2, with alpha and beta given
                // as logarithms per channel.
                double s = std::sin(std::exp((double)alpha[c]) * v);
                want[(size_t)c * sh.T + t] = v + std::exp(-(double)beta[c]) * s * s;
            }
        // The reference is declared outside the thread loop, so the first run, on one thread and
        // the first level, is the measure for both thread counts and all levels.
        std::vector<float> oracle;
        for (int threads : {1, 4}) {
            qwen_set_threads(threads);
            for (int level : isaLevels()) {
                qwen_isa_force(level);
                // The in-place form overwrites its argument, so it works on a copy and x stays
                // available for the next level.
                auto y = x;
                qwen_snake_activation(y.data(), sh.C, sh.T, alpha.data(), beta.data());
                // Out of place: the same bits, the input untouched.
                const auto input = x;
                std::vector<float> to(x.size(), -7.0f);
                qwen_snake_activation_to(to.data(), x.data(), sh.C, sh.T, alpha.data(), beta.data());
                EXPECT_TRUE(sameBits(to, y)) << "out of place " << sh.C << "x" << sh.T << " " << level;
                EXPECT_TRUE(sameBits(x, input));
                if (oracle.empty()) {
                    oracle = y;
                    expectClose(y, want, 2e-5 * 8.0, "snake " + std::to_string(sh.C) + "x" + std::to_string(sh.T));
                } else {
                    EXPECT_TRUE(sameBits(y, oracle)) << sh.C << "x" << sh.T << " " << threads << " " << level;
                }
            }
        }
    }
    // alpha = beta = 0: x + sin^2(x).
    std::vector<float> x = {0.0f, 1.0f, -2.0f, 3.5f};
    // With both parameters 0 the two exponentials are 1 and the formula reduces to the plain one.
    std::vector<float> zero(1, 0.0f);
    qwen_snake_activation(x.data(), 1, 4, zero.data(), zero.data());
    const float in[4] = {0.0f, 1.0f, -2.0f, 3.5f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[i], in[i] + std::pow(std::sin(in[i]), 2), 1e-6);
}

TEST(DecoderSnake, CountsExponentialsWithPhaseTiming) {
    ConvGuard g;
    g.env.set("QWEN_SD_PHASE", "1");
    // The variable is read once and remembered, so the reset has to follow the set for counting to
    // start.
    qwen_sd_conv_reset_latches();
    qwen_set_threads(4);
    auto alpha = randomFloats(256, 1, 0.1f), beta = randomFloats(256, 2, 0.1f);
    // Phase counting: two exponentials per channel.
    auto x = randomFloats(256 * 256, 3);
    // The counter belongs to the process and is never cleared here, so the test uses the
    // difference between two readings.
    uint64_t before = __atomic_load_n(&qwen_snake_expf_calls, __ATOMIC_RELAXED);
    qwen_snake_activation(x.data(), 256, 256, alpha.data(), beta.data());
    EXPECT_EQ(__atomic_load_n(&qwen_snake_expf_calls, __ATOMIC_RELAXED) - before, 512u);
    // 255 x 257 is 65535 values, one fewer than before, yet the expected count falls by 2 to 510:
    // it follows the channels and not the samples.
    auto y = randomFloats(255 * 257, 4);
    before = __atomic_load_n(&qwen_snake_expf_calls, __ATOMIC_RELAXED);
    qwen_snake_activation(y.data(), 255, 257, alpha.data(), beta.data());
    EXPECT_EQ(__atomic_load_n(&qwen_snake_expf_calls, __ATOMIC_RELAXED) - before, 510u);

    // The sines by path: whole vectors by the polynomial, a vector holding an argument past its
    // range element by element, the elements past the last whole vector of each row.
    const int width = qwen_isa_active() >= QWEN_ISA_AVX512 ? 16 : qwen_isa_active() >= QWEN_ISA_AVX2 ? 8 : 0;
    auto counts = [] {
        return std::array<uint64_t, 3>{__atomic_load_n(&qwen_snake_vec_poly, __ATOMIC_RELAXED),
                                       __atomic_load_n(&qwen_snake_vec_libm, __ATOMIC_RELAXED),
                                       __atomic_load_n(&qwen_snake_scalar_tail, __ATOMIC_RELAXED)};
    };
    y = randomFloats(255 * 257, 5);
    // One huge sample in the first vector of channel 0 pushes exactly one vector off the
    // polynomial.
    y[3] = 1.0e6f;
    const auto start = counts();
    qwen_snake_activation(y.data(), 255, 257, alpha.data(), beta.data());
    const auto end = counts();
    // With 16 samples per vector, each row of 257 gives 16 vectors and 1 leftover: 4080 vectors
    // and 255 single samples. With 8 it is 32 vectors and 1 leftover. On the scalar path all 65535
    // samples count as leftovers.
    const uint64_t vectors = width > 0 ? 255u * (257u / width) : 0u;
    const uint64_t tail = width > 0 ? 255u * (257u % width) : 255u * 257u;
    // The vector that holds the huge sample is counted by the next line instead, so the two
    // together make up all the vectors.
    EXPECT_EQ(end[0] - start[0], width > 0 ? vectors - 1 : 0u);
    EXPECT_EQ(end[1] - start[1], width > 0 ? 1u : 0u);
    EXPECT_EQ(end[2] - start[2], tail);
}

/* ---- GEMM ---- */

TEST(DecoderGemm, MatchesTheProductInEveryLayoutAndSplit) {
    KernelStateGuard g;
    const struct {
        int ta, tb, m, n, k;
    } cases[] = {{111, 111, 3, 5, 7},       {112, 111, 33, 17, 9},     {111, 112, 64, 1, 64},
                 {111, 111, 1536, 40, 96},  {112, 111, 96, 300, 192},  {111, 111, 40, 1000, 100},
                 {111, 112, 300, 70, 64}};
    for (int threads : {1, 4}) {
        qwen_set_threads(threads);
        for (const auto& c : cases) {
            auto a = randomFloats((size_t)c.m * c.k, 51);
            auto b = randomFloats((size_t)c.k * c.n, 52);
            // 111 means stored as used and 112 transposed, so the row length changes with it: in
            // the 33 x 17 x 9 case a is stored as 9 rows of 33, and lda is 33.
            const int lda = c.ta == 111 ? c.k : c.m;
            const int ldb = c.tb == 111 ? c.n : c.k;
            // The output starts at 1, so with a beta of 0 the product must overwrite it. Adding to
            // the old contents would be off by 1 everywhere.
            std::vector<float> out((size_t)c.m * c.n, 1.0f);
            qwen_sd_sgemm(101, c.ta, c.tb, c.m, c.n, c.k, 1.0f, a.data(), lda, b.data(), ldb, 0.0f, out.data(), c.n);
            std::vector<double> want((size_t)c.m * c.n);
            for (int i = 0; i < c.m; ++i)
                for (int j = 0; j < c.n; ++j) {
                    double s = 0;
                    for (int l = 0; l < c.k; ++l) {
                        // For the transposed form the two indices swap places, which leaves the
                        // product itself unchanged.
                        double av = c.ta == 111 ? a[(size_t)i * lda + l] : a[(size_t)l * lda + i];
                        double bv = c.tb == 111 ? b[(size_t)l * ldb + j] : b[(size_t)j * ldb + l];
                        s += av * bv;
                    }
                    want[(size_t)i * c.n + j] = s;
                }
            // Rounding error grows with the length of the sum, so the tolerance follows the square
            // root of k: 0.0008 at k = 64.
            expectClose(out, want, 1e-4 * std::sqrt((double)c.k),
                        "gemm " + std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) + " t" +
                            std::to_string(threads));
        }
    }
}

namespace {
// Makes 99 equal calls, prints a marker and makes one more. The table has to appear after the
// marker, which shows that the hundredth call triggers it.
[[noreturn]] void censusHundredCalls() {
    float a[4] = {1, 2, 3, 4}, b[4] = {1, 0, 0, 1}, c[4];
    for (int i = 0; i < 99; ++i) qwen_sd_sgemm(101, 111, 111, 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
    fprintf(stderr, "-- 99 calls --\n");
    qwen_sd_sgemm(101, 111, 111, 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
    fflush(stderr);
    // b is the identity, so c equals a and its last element is 4. _exit skips the exit handlers,
    // so a table printed at exit could not be mistaken for the periodic one.
    _exit(c[3] == 4.0f ? 0 : 1);
}

// Uses 257 different shapes by changing N alone, then asks for the table and returns, so that the
// caller can examine the captured text.
void census257ShapesNoExit() {
    static float a[300], b[300], c[300];
    for (int i = 0; i < 300; ++i) a[i] = b[i] = 1.0f;
    // The shape with N = 257 comes last, when 256 others are already recorded.
    for (int n = 1; n <= 257; ++n) qwen_sd_sgemm(101, 111, 111, 1, n, 1, 1.0f, a, 1, b, n, 0.0f, c, n);
    qwen_sd_sgemm_census_dump();
    fflush(stderr);
}

}  // namespace

TEST(DecoderGemmDeathTest, CensusPrintsEveryHundredCallsAndCapsShapes) {
    // This style starts the test program afresh for the child, so a switch that is read once per
    // process is read there with the variable set below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnvironment env;
    // The variable must be set before the child starts, because the child inherits the
    // environment.
    env.set("QWEN_SD_SGEMM_CENSUS", "1");
    // In a child: the census switch is read once per process.
    EXPECT_EXIT(censusHundredCalls(), testing::ExitedWithCode(0),
                "-- 99 calls --\n\\[SD_SGEMM_CENSUS\\] pid=[0-9]+ shapes=1 total_ms=[0-9.]+ \\(ta tb M N K calls ms "
                "cum%\\)\n\\[SD_SGEMM_CENSUS\\] N N M=2 N=2 K=2 calls=100 ms=[0-9.]+ cum=100.0%");
}

TEST(DecoderGemmDeathTest, CensusLeavesOutThe257thShape) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnvironment env;
    // Set before the child starts, as in the test above.
    env.set("QWEN_SD_SGEMM_CENSUS", "1");
    // The death-test matcher cannot say "absent", so the child checks its own captured table.
    EXPECT_EXIT(
        {
            testing::internal::CaptureStderr();
            census257ShapesNoExit();
            const std::string out = testing::internal::GetCapturedStderr();
            _exit(out.find("N=257 ") == std::string::npos && out.find("N=256 ") != std::string::npos ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

/* ---- stacked transposed convolution ---- */

TEST(DecoderConvT, StackPackTransposesEachTap) {
    // The three sizes all differ, so exchanged dimensions would put values in the wrong places.
    const int in = 3, out = 5, taps = 4;
    std::vector<float> src((size_t)taps * in * out), dst(src.size(), -1.0f);
    // Each element holds its own index, so a misplaced value tells where it came from.
    for (size_t i = 0; i < src.size(); ++i) src[i] = (float)i;
    // Source taps are stored as in x out and packed taps as out x in. For tap 1, input 2 and
    // output 3, the element at (1 * 3 + 2) * 5 + 3 = 28 must land at (1 * 5 + 3) * 3 + 2 = 26.
    qwen_convt_pack_stack(dst.data(), src.data(), in, out, taps);
    for (int t = 0; t < taps; ++t)
        for (int i = 0; i < in; ++i)
            for (int j = 0; j < out; ++j)
                EXPECT_EQ(dst[((size_t)t * out + j) * in + i], src[((size_t)t * in + i) * out + j]);
}

TEST(DecoderConvT, EpilogueOverlapAddsAndCarriesTheTail) {
    KernelStateGuard g;
    // Transposed convolution, kernel 2s, stride s, computed directly; the epilogue over the stacked
    // per-tap products must give its first s*T samples, and the carry the overlap into the next call.
    for (int s : {8, 5, 3, 1}) {
        // C is the number of output channels and T the number of input frames.
        const int C = 7, T = 9;
        // P holds 2s * C rows of T values: row k * C + j is what tap k adds to channel j, frame by
        // frame.
        auto P = randomFloats((size_t)2 * s * C * T, 60 + s);
        auto bias = randomFloats((size_t)C, 61);
        // Direct reference from the per-tap rows: position i*s + k receives P[k][j][i].
        std::vector<double> full((size_t)C * (T * s + s), 0.0);
        for (int j = 0; j < C; ++j)
            for (int i = 0; i < T; ++i)
                for (int k = 0; k < 2 * s; ++k)
                    full[(size_t)j * (T * s + s) + i * s + k] += P[((size_t)k * C + j) * T + i];
        // The reference is one stride longer than the output, because the last frame reaches 2s
        // samples from its start. The epilogue gives the first T * s samples.
        for (int threads : {1, 4}) {
            qwen_set_threads(threads);
            std::vector<float> out((size_t)C * T * s, -5.0f);
            // With a null carry nothing is added at the start and the overhang of the last frame
            // is dropped. The bias enters once per sample, although two frames can overlap there.
            qwen_convt_stack_epilogue(out.data(), P.data(), nullptr, bias.data(), C, T, s);
            for (int j = 0; j < C; ++j)
                for (int p = 0; p < T * s; ++p)
                    ASSERT_NEAR(out[(size_t)j * T * s + p], full[(size_t)j * (T * s + s) + p] + bias[j], 1e-5)
                        << s << " " << j << " " << p;
        }
        // Two calls over halves with a carry equal one call over the whole.
        const int T1 = 4, T2 = T - T1;
        // The frames are split 4 and 5, so the two calls differ in length. The rows of P are cut
        // by columns, as a stream would deliver them.
        std::vector<float> P1((size_t)2 * s * C * T1), P2((size_t)2 * s * C * T2);
        for (int r = 0; r < 2 * s * C; ++r) {
            std::copy_n(P.begin() + (size_t)r * T, T1, P1.begin() + (size_t)r * T1);
            std::copy_n(P.begin() + (size_t)r * T + T1, T2, P2.begin() + (size_t)r * T2);
        }
        // A carry of zeros means that nothing precedes the first frame. It holds s values per
        // channel.
        std::vector<float> carry((size_t)C * s, 0.0f), whole((size_t)C * T * s), a((size_t)C * T1 * s),
            b((size_t)C * T2 * s), wholeCarry((size_t)C * s, 0.0f);
        qwen_convt_stack_epilogue(whole.data(), P.data(), wholeCarry.data(), bias.data(), C, T, s);
        // The order of these two calls matters: the first leaves the overhang of its last frame in
        // carry, and the second adds it to its opening samples and replaces it with its own.
        qwen_convt_stack_epilogue(a.data(), P1.data(), carry.data(), bias.data(), C, T1, s);
        qwen_convt_stack_epilogue(b.data(), P2.data(), carry.data(), bias.data(), C, T2, s);
        for (int j = 0; j < C; ++j) {
            // The pieces must match the whole exactly, so the carry has to hold the raw values,
            // without rounding or bias.
            for (int p = 0; p < T1 * s; ++p) ASSERT_EQ(a[(size_t)j * T1 * s + p], whole[(size_t)j * T * s + p]);
            for (int p = 0; p < T2 * s; ++p)
                ASSERT_EQ(b[(size_t)j * T2 * s + p], whole[(size_t)j * T * s + T1 * s + p]);
        }
        // After the second half the carry must be the one left by the single call, so a third call
        // could follow either.
        EXPECT_EQ(carry, wholeCarry);
        // The carry holds the second-half taps of the last frame (no bias).
        for (int j = 0; j < C; ++j)
            for (int n = 0; n < s; ++n) EXPECT_EQ(carry[(size_t)j * s + n], P[((size_t)(s + n) * C + j) * T + T - 1]);
    }
}

/* ---- instruments ---- */

namespace {
// Runs in a child started with the census and the cost map switched on (both are read once per process).
[[noreturn]] void instrumentedInt8Conv() {
    qwen_set_threads(4);
    const Shape s{64, 64, 300, 7, 1};
    auto x = randomFloats((size_t)s.in * s.T, 1);
    auto w = randomFloats((size_t)s.out * s.in * s.K, 2, 0.1f);
    V2Pack p = packRef(w, s);
    runV2(x, nullptr, 0, p, nullptr, nullptr, s);
    int code = 0;
    bool found = false;
    // The census may hold other rows, so the loop looks for those of this convolution's path.
    for (int i = 0; i < qwen_census_rows(); ++i) {
        qwen_census_row_info row;
        if (qwen_census_row_get(i, &row) != 1 || row.path != QWEN_PATH_DECODER_CONV_INT8) continue;
        found = true;
        // Maps the active instruction set to the leaf that must have done the work; anything below
        // AVX2 counts as scalar.
        const int leaf = qwen_isa_active() == QWEN_ISA_AVX512_VNNI ? QWEN_LEAF_VNNI
                         : qwen_isa_active() == QWEN_ISA_AVX512    ? QWEN_LEAF_AVX512F
                         : qwen_isa_active() == QWEN_ISA_AVX2      ? QWEN_LEAF_AVX2
                                                                   : QWEN_LEAF_SCALAR;
        // n is the 64 output channels and k the 64 * 7 = 448 weights per output. The length of 300
        // is recorded as 512 in b, so b is not the exact length.
        if (row.n != 64 || row.k != 448 || row.b != 512 || row.calls != 1) code = 2;
        // The multiplication count uses the true length: 64 * 448 * 300 = 8601600.
        if (row.macs != 64LL * 448 * 300) code = 3;
        // The leaves field has one bit per leaf, so the test asks for the expected bit and permits
        // others.
        if ((row.leaves & (1u << leaf)) == 0) code = 4;
    }
    if (!found) code = 5;
    // With four threads, 300 columns are cut into chunks of 40, which makes 8 tasks. How many
    // threads really took part depends on scheduling, so any number from 1 to 4 is accepted.
    qwen_region_stat st;
    if (qwen_region_stat_get(QWEN_RGN_DECODER_CONV_INT8_PANELS, &st) != 1) {
        code = 6;
    } else if (st.tasks != 8 || st.pool_threads != 4 || st.entered < 1 || st.entered > 4) {
        fprintf(stderr, "tasks=%lld threads=%d entered=%lld\n", (long long)st.tasks, st.pool_threads,
                (long long)st.entered);
        code = 7;
    }
    fflush(stderr);
    // Leaves without exit handlers, after the flush above has written the diagnostic text.
    _exit(code);
}
}  // namespace

TEST(DecoderConvDeathTest, CensusAndCostMapRecordTheInt8Convolution) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnvironment env;
    env.set("QWEN_SHAPE_CENSUS", "1");
    env.set("QWEN_COST_MAP", "1");
    env.unset("QWEN_COSTMAP_JSON");
    // A different decoder thread count would change both the number of tasks and the pool size
    // that the child expects: with 2 threads the same signal makes 4 chunks instead of 8.
    env.unset("QWEN_SD_THREADS");
    EXPECT_EXIT(instrumentedInt8Conv(), testing::ExitedWithCode(0), "");
}
