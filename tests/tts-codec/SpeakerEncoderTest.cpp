// The speaker encoder: load checks, the reflection convolution, the forward pass against the
// independent float64 reference (tests/tools/voice_encoders_reference.py) on narrow and production
// widths, and extraction from WAV files with its length limit, rate check and short-clip edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tests/tts-codec/VoiceEncoderModels.hpp"
#include "tts-service/codec/mel.h"
#include "tts-service/codec/speaker_encoder.h"
#include "tts-service/model/qwen_tts_config.h"
#include "tts-service/tovin_st.h"

using tessaril::test::TempDir;
using namespace voice_test;

namespace {

// Keeps the 128 mel bands of the production network but only 32 channels, which the Res2Net split
// cuts into groups of 32 / 8 = 4. Four is also the first dimension that the shape test below
// expects in its message.
qwen_speaker_encoder_dims narrow() {
    return qwen_speaker_encoder_dims{128, 32, 8, 8};
}

// Owns the reader for one scope. A failed open is recorded as a test failure but does not stop the
// constructor, so the destructor checks the pointer before closing.
struct OpenFile {
    tovin_st* st = nullptr;
    explicit OpenFile(const std::string& path) {
        char message[256] = {0};
        EXPECT_EQ(tovin_st_open(&st, path.c_str(), message, sizeof message), 0) << message;
    }
    ~OpenFile() {
        if (st) tovin_st_close(st);
    }
};

// A loaded encoder over a model file written to `dir`.
struct Loaded {
    // Zeroed first, so the destructor hands the release null weight pointers and not stray ones if
    // the load stops early.
    qwen_speaker_encoder enc{};
    std::string path;
    Loaded(const TempDir& dir, const TensorSet& set, const qwen_speaker_encoder_dims& dims, int32_t embedding,
           const std::string& name = "model.safetensors") {
        path = (dir / name).string();
        set.write(path);
        // This reader closes when the constructor ends, while the tests run the encoder
        // afterwards. The loaded weights therefore have to outlive the file they came from.
        OpenFile file(path);
        // Set before the load, because the embedding width is a field of the encoder and not part
        // of dims.
        enc.enc_dim = embedding;
        EXPECT_EQ(qwen_speaker_encoder_load_dims(&enc, file.st, &dims), 0);
        EXPECT_EQ(enc.loaded, 1);
    }
    ~Loaded() { qwen_speaker_encoder_free(&enc); }
};

// The values lie frame by frame: band m of frame t is at t * bands + m, the order in which the
// forward pass takes its input. The same seed gives the same input, so a failing case can be
// repeated.
std::vector<float> randomMel(int32_t frames, int32_t bands, uint64_t seed) {
    Rng rng(seed);
    std::vector<float> mel(size_t(frames) * size_t(bands));
    for (auto& v : mel) v = rng.uniform(-6.0f, 1.0f);
    return mel;
}

// The error is relative where the wanted value is larger than 1 and absolute below that. For a
// wanted 4.0 a difference of 0.0002 counts as 0.00005, while for a wanted 0.5 it counts in full.
// Only the worst element is reported, so a long embedding gives one failure. A size mismatch
// returns from this helper, not from the calling test.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, double tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs(double(got[i]) - want[i]) / std::max(1.0, std::fabs(double(want[i])));
        worst = std::max(worst, err);
    }
    EXPECT_LE(worst, tolerance) << what;
}

// Runs the reference on the same model file and input that the encoder used. The file names carry
// the frame count, so several lengths can share one folder. If the reference fails, the result is
// empty and the size check in expectNear reports it.
std::vector<float> referenceEmbedding(const TempDir& dir, const std::string& model, const std::vector<float>& mel,
                                      int32_t frames) {
    const std::string in = (dir / ("mel" + std::to_string(frames) + ".f32")).string();
    const std::string out = (dir / ("emb" + std::to_string(frames) + ".f32")).string();
    writeF32(in, mel);
    if (!runReference({"speaker", model, in, std::to_string(frames), out})) return {};
    return readF32(out);
}

}  // namespace

// Same-length reflection: the padded row of a 3-frame signal with kernel 3 and dilation 4 is
// x2 x2 x2 x1 | x0 x1 x2 | x1 x0 x0 x0, so a one-hot kernel at tap k reads frames t + 4k of it.
TEST(SpeakerEncoderConv, ReflectionClampsOnShortRows) {
    const float x[3] = {10.0f, 20.0f, 30.0f};
    // The padding is (3 - 1) * 4 = 8 values, 4 on each side. On the left, position -1 reflects to
    // x1 and -2 to x2, while -3 and -4 would pass the far end and clamp to x2. On the right, 3
    // reflects to x1 and 4 to x0, and the rest clamp to x0.
    const float padded[11] = {30, 30, 30, 20, 10, 20, 30, 20, 10, 10, 10};
    for (int tap = 0; tap < 3; ++tap) {
        float w[3] = {0, 0, 0};
        w[tap] = 1.0f;
        // No expected value is negative, so a frame that was not written still shows its -1.
        float out[3] = {-1, -1, -1};
        ASSERT_EQ(conv1d_same_reflect(x, 1, 3, w, nullptr, 1, 3, 4, out), 0);
        // For example, tap 2 at frame 0 reads entry 8 of the padded row, which is 10. Exact
        // equality is right here, because the other two taps add only zeros.
        for (int t = 0; t < 3; ++t) EXPECT_EQ(out[t], padded[t + 4 * tap]) << "tap " << tap << " frame " << t;
    }
    // A single frame reflects onto itself everywhere; the bias is added once.
    const float one = 7.0f, w5[5] = {1, 2, 3, 4, 5}, bias = 0.5f;
    float out = 0.0f;
    ASSERT_EQ(conv1d_same_reflect(&one, 1, 1, w5, &bias, 1, 5, 1, &out), 0);
    // The five taps all read 7, so the sum is 7 * (1 + 2 + 3 + 4 + 5) + 0.5 = 105.5. A bias added
    // once per tap would give 107.5.
    EXPECT_FLOAT_EQ(out, 0.5f + 7.0f * 15.0f);
    // No input channels: the bias alone. Kernels wider than 5 are refused.
    ASSERT_EQ(conv1d_same_reflect(nullptr, 0, 1, w5, &bias, 1, 5, 1, &out), 0);
    // The variable still held 105.5 from the previous call, so this also shows that the output is
    // overwritten and not added to. The null input must not be read when there are no channels.
    EXPECT_FLOAT_EQ(out, 0.5f);
    const float w6[6] = {1, 1, 1, 1, 1, 1};
    // The refusal has to come before any output is written: this call names three frames, but out
    // holds a single float.
    EXPECT_EQ(conv1d_same_reflect(x, 1, 3, w6, nullptr, 1, 6, 1, &out), -1);
}

TEST(SpeakerEncoderConv, MatchesDirectSumOnLongRows) {
    Rng rng(5);
    // The half padding is 4 and the row has 11 frames, so one reflection is enough to land inside
    // the row and the clamping of short rows plays no part.
    const int32_t C = 3, O = 2, T = 11, K = 5, d = 2;
    const std::vector<float> x = rng.fill(size_t(C * T), 1.0f), w = rng.fill(size_t(O * C * K), 1.0f),
                             b = rng.fill(size_t(O), 1.0f);
    std::vector<float> out(size_t(O * T), -99.0f);
    ASSERT_EQ(conv1d_same_reflect(x.data(), C, T, w.data(), b.data(), O, K, d, out.data()), 0);
    // P is 4 * 2 = 8 and L is 4, so the read positions run from -4 to 14. Position -4 reflects to
    // 4, and 14 reflects to 2 * 10 - 14 = 6.
    const int32_t P = (K - 1) * d, L = P / 2;
    for (int32_t o = 0; o < O; ++o)
        for (int32_t t = 0; t < T; ++t) {
            double want = b[size_t(o)];
            for (int32_t c = 0; c < C; ++c)
                for (int32_t k = 0; k < K; ++k) {
                    int32_t i = t + k * d - L;  // reflect without repeating the edge
                    if (i < 0) i = -i;
                    if (i >= T) i = 2 * (T - 1) - i;
                    // Weights are ordered by output, input channel and tap, and the signal by
                    // channel and frame. The sum runs in double, so the tolerance is spent on the
                    // rounding of the convolution under test and not on this one.
                    want += double(w[size_t((o * C + c) * K + k)]) * x[size_t(c * T + i)];
                }
            EXPECT_NEAR(out[size_t(o * T + t)], want, 1e-5) << o << "," << t;
        }
}

// Each output is the bias followed by its terms one at a time, input channels in order and taps within
// each, with fused multiply-adds in single precision: the same bits as that sum written out.
TEST(SpeakerEncoderConv, EverySumRunsInChannelOrderInSinglePrecision) {
    Rng rng(9);
    for (const int32_t K : {1, 3}) {
        // A row of 37 frames is no multiple of 4, 8 or 16, so a kernel that works in vectors also
        // has leftover frames whose bits must match.
        const int32_t C = 96, O = 4, T = 37, d = 2;
        const std::vector<float> x = rng.fill(size_t(C * T), 1.0f), w = rng.fill(size_t(O * C * K), 1.0f),
                                 b = rng.fill(size_t(O), 1.0f);
        std::vector<float> out(size_t(O * T), -99.0f);
        ASSERT_EQ(conv1d_same_reflect(x.data(), C, T, w.data(), b.data(), O, K, d, out.data()), 0);
        // With kernel 1 this is 0 and each output reads its own frame alone. With kernel 3 it is
        // 2, so only the two frames at either end reflect.
        const int32_t L = (K - 1) * d / 2;
        int differing = 0;
        for (int32_t o = 0; o < O; ++o)
            for (int32_t t = 0; t < T; ++t) {
                float want = b[size_t(o)];
                for (int32_t c = 0; c < C; ++c)
                    for (int32_t k = 0; k < K; ++k) {
                        int32_t i = t + k * d - L;
                        if (i < 0) i = -i;
                        if (i >= T) i = 2 * (T - 1) - i;
                        // A fused step rounds once, while a separate product and sum round twice
                        // and can differ in the last bit. Changing the order of the loops changes
                        // the bits as well, so c stays outside k.
                        want = std::fma(w[size_t((o * C + c) * K + k)], x[size_t(c * T + i)], want);
                    }
                // Comparing bytes tells 0.0 from -0.0, which == would not. The differences are
                // counted so that a wrong order gives one failure and not up to 4 * 37 = 148.
                differing += std::memcmp(&want, &out[size_t(o * T + t)], sizeof want) != 0;
            }
        EXPECT_EQ(differing, 0) << "kernel " << K;
    }
}

namespace {
// The whole forward pass in single precision with every sum written out in its order: the convolutions
// through conv1d_same_reflect (its bits are checked above), the squeeze and excitation, the statistics
// pooling and the projection as fused multiply-adds one term after another.
std::vector<float> singlePrecisionForward(const qwen_speaker_encoder& enc, const std::vector<float>& mel, int32_t T) {
    const auto& d = enc.dims;
    // For the narrow network B is 32 / 8 = 4.
    const int32_t M = d.mel, C = d.channels, B = C / QWEN_SPK_RES2NET_SCALE, S = d.se_channels, A = d.attention;
    // The factor 3 assumes that QWEN_SPK_BLOCKS is 3, since the aggregation reads this many
    // channels from the joined block outputs.
    const int32_t C3 = 3 * C, E = enc.enc_dim;
    const auto relu = [](std::vector<float>& v) {
        // Written as a comparison because the bits count: -0.0 passes unchanged and a NaN becomes
        // 0.
        for (float& f : v) f = f >= 0.0f ? f : 0.0f;
    };
    // Each convolution keeps the length T, so every tensor between them is stored as channels
    // times T and can go straight into the next one.
    const auto conv = [T](const std::vector<float>& in, int32_t channels, const float* w, const float* b, int32_t outs,
                          int32_t kernel, int32_t dilation) {
        std::vector<float> out(size_t(outs) * size_t(T));
        EXPECT_EQ(conv1d_same_reflect(in.data(), channels, T, w, b, outs, kernel, dilation, out.data()), 0);
        return out;
    };
    // Turns the frame-by-frame input into one row per band. With 128 bands and 5 frames, band 2 of
    // frame 3 moves from index 3 * 128 + 2 = 386 to 2 * 5 + 3 = 13.
    std::vector<float> x(size_t(M) * size_t(T));
    for (int32_t t = 0; t < T; ++t)
        for (int32_t m = 0; m < M; ++m) x[size_t(m) * T + t] = mel[size_t(t) * M + m];
    std::vector<float> in = conv(x, M, enc.conv0_w, enc.conv0_b, C, 5, 1);
    relu(in);
    // Collects the output of each block for the aggregation. The result of the first convolution
    // is not part of it; that only feeds the first block.
    std::vector<float> blocks;
    for (int b = 0; b < QWEN_SPK_BLOCKS; ++b) {
        const auto& blk = enc.blocks[b];
        std::vector<float> h = conv(in, C, blk.tdnn1_w, blk.tdnn1_b, C, 1, 1);
        relu(h);
        // The first group of B channels passes through without a convolution, which is why the
        // weights below are indexed by j - 1.
        std::vector<float> y(h.begin(), h.begin() + size_t(B) * T);
        for (int j = 1; j < QWEN_SPK_RES2NET_SCALE; ++j) {
            std::vector<float> g(h.begin() + size_t(j) * B * T, h.begin() + size_t(j + 1) * B * T);
            // Group 1 is convolved as it is. From group 2 on, the output of the group before is
            // added first, so each group sees a wider stretch of frames than the last. Those
            // values are already in y because each result is appended before the next group
            // starts.
            if (j >= 2)
                for (size_t i = 0; i < g.size(); ++i) g[i] += y[size_t(j - 1) * B * T + i];
            std::vector<float> yj = conv(g, B, blk.res2net_w[j - 1], blk.res2net_b[j - 1], B, 3, blk.dilation);
            relu(yj);
            y.insert(y.end(), yj.begin(), yj.end());
        }
        // The groups are back together here: 8 of 4 channels make the 32 that this convolution
        // expects.
        std::vector<float> u = conv(y, C, blk.tdnn2_w, blk.tdnn2_b, C, 1, 1);
        relu(u);
        std::vector<float> mean(static_cast<size_t>(C)), squeeze(static_cast<size_t>(S));
        for (int32_t c = 0; c < C; ++c) {
            float sum = 0.0f;
            for (int32_t t = 0; t < T; ++t) sum += u[size_t(c) * T + t];
            // Multiplying by the rounded reciprocal can differ in the last bit from dividing the
            // sum by T, for example at 41 frames, so the form matters to the comparison of bits.
            mean[size_t(c)] = (1.0f / float(T)) * sum;
        }
        for (int32_t q = 0; q < S; ++q) {
            float acc = blk.se1_b[q];
            for (int32_t c = 0; c < C; ++c) acc = std::fma(blk.se1_w[size_t(q) * C + c], mean[size_t(c)], acc);
            squeeze[size_t(q)] = acc >= 0.0f ? acc : 0.0f;
        }
        for (int32_t c = 0; c < C; ++c) {
            float acc = blk.se2_b[c];
            for (int32_t q = 0; q < S; ++q) acc = std::fma(blk.se2_w[size_t(c) * S + q], squeeze[size_t(q)], acc);
            // The sigmoid of the sum: 0 gives a gate of 0.5, large values approach 1 and very
            // negative ones approach 0. There is one gate per channel, shared by its frames.
            const float gate = 1.0f / (std::exp(-acc) + 1.0f);
            for (int32_t t = 0; t < T; ++t) {
                float& v = u[size_t(c) * T + t];
                // The block's input is added to the gated branch, and the gate does not touch that
                // input. The row is overwritten in place, so the channel means have to be taken
                // before this loop.
                v = in[size_t(c) * T + t] + v * gate;
            }
        }
        // The copy has to come before the move that follows, which hands the rows to the next
        // block and leaves u without them.
        blocks.insert(blocks.end(), u.begin(), u.end());
        in = std::move(u);
    }
    std::vector<float> agg = conv(blocks, C3, enc.mfa_w, enc.mfa_b, C3, 1, 1);
    relu(agg);
    std::vector<float> mean(static_cast<size_t>(C3)), dev(static_cast<size_t>(C3));
    for (int32_t c = 0; c < C3; ++c) {
        float sum = 0.0f;
        for (int32_t t = 0; t < T; ++t) sum += agg[size_t(c) * T + t];
        // The mean must be complete before the deviations are summed, hence two passes over the
        // row.
        const float mu = (1.0f / float(T)) * sum;
        float var = 0.0f;
        for (int32_t t = 0; t < T; ++t) {
            const float e = agg[size_t(c) * T + t] - mu;
            var = std::fma(e, e, var);
        }
        mean[size_t(c)] = mu;
        // With one frame the variance is 0 and the small constant makes the deviation about 1e-6
        // in place of exactly 0.
        dev[size_t(c)] = std::sqrt((1.0f / float(T)) * var + 1e-12f);
    }
    // The hidden layer reads the channels of a, then the global mean, then the deviation, in that order.
    std::vector<float> hidden(size_t(A) * T);
    for (int32_t a = 0; a < A; ++a)
        for (int32_t t = 0; t < T; ++t) {
            // A weight row has 3 * C3 entries, 288 for the narrow network: 96 for the frame
            // itself, 96 for the means and 96 for the deviations. Only the first third meets
            // values that change with t.
            const float* wr = enc.asp_tdnn_w + size_t(a) * 3 * C3;
            float acc = enc.asp_tdnn_b[a];
            for (int32_t c = 0; c < C3; ++c) acc = std::fma(wr[c], agg[size_t(c) * T + t], acc);
            for (int32_t c = 0; c < C3; ++c) acc = std::fma(wr[C3 + c], mean[size_t(c)], acc);
            for (int32_t c = 0; c < C3; ++c) acc = std::fma(wr[2 * C3 + c], dev[size_t(c)], acc);
            // Negative sums are cut to 0 before the tanh, so the hidden values are never below 0.
            hidden[size_t(a) * T + t] = std::tanh(acc >= 0.0f ? acc : 0.0f);
        }
    std::vector<float> att = conv(hidden, A, enc.asp_conv_w, enc.asp_conv_b, C3, 1, 1);
    std::vector<float> pooled(size_t(2) * C3);
    for (int32_t c = 0; c < C3; ++c) {
        float* e = att.data() + size_t(c) * T;
        const float* row = agg.data() + size_t(c) * T;
        // Subtracting the largest score makes the largest exponent 0, so the exponentials stay at
        // or below 1 and their sum is at least 1. Scores of 100 and 101 become 0.37 and 1, with
        // weights of about 0.27 and 0.73, where the exponential of 100 itself would overflow a
        // float.
        float top = -1e30f;
        for (int32_t t = 0; t < T; ++t) top = e[t] > top ? e[t] : top;
        float sum = 0.0f;
        for (int32_t t = 0; t < T; ++t) sum += (e[t] = std::exp(e[t] - top));
        for (int32_t t = 0; t < T; ++t) e[t] *= 1.0f / sum;
        float mu = 0.0f, var = 0.0f;
        for (int32_t t = 0; t < T; ++t) mu = std::fma(e[t], row[t], mu);
        // The variance is taken around the weighted mean, so mu must be finished first. The square
        // is rounded before it enters the fused step.
        for (int32_t t = 0; t < T; ++t) var = std::fma(e[t], (row[t] - mu) * (row[t] - mu), var);
        // The means fill the first C3 entries and the deviations the second C3. The projection
        // weights rely on that order.
        pooled[size_t(c)] = mu;
        pooled[size_t(C3 + c)] = std::sqrt(var + 1e-12f);
    }
    std::vector<float> out(static_cast<size_t>(E));
    for (int32_t i = 0; i < E; ++i) {
        float acc = enc.fc_b[i];
        for (int32_t j = 0; j < 2 * C3; ++j) acc = std::fma(enc.fc_w[size_t(i) * 2 * C3 + j], pooled[size_t(j)], acc);
        out[size_t(i)] = acc;
    }
    return out;
}
}  // namespace

// The squeeze and excitation, the pooling and the projection keep every sum in single precision and in
// order: the embedding has the bits of that pass written out, on one frame, a few and many.
TEST(SpeakerEncoderForward, EverySumRunsInOrderInSinglePrecision) {
    TempDir dir("speaker-bits");
    const qwen_speaker_encoder_dims dims = narrow();
    const TensorSet set = speakerModel(dims, 16, 13);
    Loaded model(dir, set, dims, 16);
    // One frame leaves no spread to measure, 5 frames are shorter than the widest dilated kernels,
    // and 41 is long enough for whole vectors plus a remainder.
    for (int32_t frames : {1, 5, 41}) {
        SCOPED_TRACE(frames);
        const std::vector<float> mel = randomMel(frames, dims.mel, 300 + uint64_t(frames));
        std::vector<float> got(16, -7.0f);
        ASSERT_EQ(qwen_speaker_encoder_forward(&model.enc, mel.data(), frames, got.data()), 0);
        const std::vector<float> want = singlePrecisionForward(model.enc, mel, frames);
        ASSERT_EQ(want.size(), got.size());
        // Equality of bytes leaves no tolerance. A change in the encoder that regroups a sum has
        // to change singlePrecisionForward in the same way, or this fails.
        EXPECT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * got.size()), 0);
    }
}

TEST(SpeakerEncoderForward, MatchesReferenceOnNarrowNetwork) {
    TempDir dir("speaker-forward");
    const qwen_speaker_encoder_dims dims = narrow();
    const TensorSet set = speakerModel(dims, 16, 11);
    Loaded model(dir, set, dims, 16);
    // 1 frame: every reflection falls back to frame 0 and each softmax weight is 1; 3 frames: the
    // dilated branches clamp; 57: the ordinary case.
    std::vector<std::string> args{"speaker", model.path};
    std::vector<std::vector<float>> got;
    // The encoder runs at once for each length, while the reference inputs are only collected.
    // After the two leading arguments each length adds three: the input file, the frame count and
    // the output file.
    for (int32_t frames : {1, 3, 57}) {
        const std::vector<float> mel = randomMel(frames, dims.mel, 100 + uint64_t(frames));
        got.emplace_back(16, -7.0f);
        ASSERT_EQ(qwen_speaker_encoder_forward(&model.enc, mel.data(), frames, got.back().data()), 0);
        args.push_back((dir / ("mel" + std::to_string(frames) + ".f32")).string());
        writeF32(args.back(), mel);
        args.push_back(std::to_string(frames));
        args.push_back((dir / ("emb" + std::to_string(frames) + ".f32")).string());
    }
    // One run of the reference serves the three lengths, so the model file is handed over once.
    ASSERT_TRUE(runReference(args));
    // For length i the output file is argument 4 + 3 * i and the frame count, used here as the
    // label, is argument 3 + 3 * i. For i = 1 these are 7 and 6.
    for (size_t i = 0; i < got.size(); ++i) expectNear(got[i], readF32(args[4 + 3 * i]), 1e-4, args[3 + 3 * i].c_str());
}

TEST(SpeakerEncoderForward, MatchesReferenceAtProductionWidths) {
    TempDir dir("speaker-full");
    const qwen_speaker_encoder_dims dims = qwen_speaker_encoder_default_dims();
    const TensorSet set = speakerModel(dims, 1024, 21);
    // Loaded is not used here, because this test goes through the load without explicit dimensions
    // and then checks what the release leaves behind.
    qwen_speaker_encoder enc{};
    const std::string path = (dir / "model.safetensors").string();
    set.write(path);
    {
        // The reader is closed again before the forward pass runs.
        OpenFile file(path);
        enc.enc_dim = 0;  // loads as 1024
        ASSERT_EQ(qwen_speaker_encoder_load(&enc, file.st), 0);
    }
    EXPECT_EQ(enc.enc_dim, 1024);
    EXPECT_EQ(enc.mel_size, 128);
    // The dilation grows along the blocks, from 2 in the first to 4 in the third.
    EXPECT_EQ(enc.blocks[0].dilation, 2);
    EXPECT_EQ(enc.blocks[2].dilation, 4);
    const int32_t frames = 24;
    const std::vector<float> mel = randomMel(frames, 128, 7);
    std::vector<float> got(1024);
    ASSERT_EQ(qwen_speaker_encoder_forward(&enc, mel.data(), frames, got.data()), 0);
    expectNear(got, referenceEmbedding(dir, path, mel, frames), 1e-4, "production forward");
    qwen_speaker_encoder_free(&enc);
    // A released encoder must report itself as not loaded and keep no weight pointers, or a later
    // call could read freed memory.
    EXPECT_EQ(enc.loaded, 0);
    EXPECT_EQ(enc.fc_w, nullptr);
}

// A weight stored in another element type, integers here, is converted like any other.
TEST(SpeakerEncoderLoad, ConvertsWeightsOfAnyElementType) {
    const qwen_speaker_encoder_dims dims = narrow();
    TensorSet set = speakerModel(dims, 16, 3);
    Tensor& t = set.tensors["speaker_encoder.mfa.conv.weight"];
    // Floats and 32-bit integers both take 4 bytes, so the element type can change while the shape
    // and the byte count stay valid.
    const size_t count = t.bytes.size() / 4;
    std::vector<int32_t> integers(count);
    // The values cycle through -3 to 3. Integers this small are exact as floats, so the check
    // below can ask for equality.
    for (size_t i = 0; i < count; ++i) integers[i] = int32_t(i % 7) - 3;
    t.dtype = "I32";
    std::memcpy(t.bytes.data(), integers.data(), t.bytes.size());
    TempDir dir("speaker-int-weights");
    const std::string path = (dir / "int.safetensors").string();
    set.write(path);
    OpenFile file(path);
    qwen_speaker_encoder enc{};
    enc.enc_dim = 16;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qwen_speaker_encoder_load_dims(&enc, file.st, &dims), 0);
    // The conversion is ordinary behaviour and must not print a warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(enc.loaded, 1);
    ASSERT_NE(enc.mfa_w, nullptr);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(enc.mfa_w[i], float(integers[i])) << i;
    qwen_speaker_encoder_free(&enc);
}

TEST(SpeakerEncoderLoad, RefusesMissingAndMisshapenTensors) {
    const qwen_speaker_encoder_dims dims = narrow();
    // One damaged tensor per case, with text that must appear in the error. The message may be
    // just a part of the line.
    struct Case {
        const char* tensor;
        enum { Drop, Reshape } change;
        const char* message;
    };
    const Case cases[] = {
        {"speaker_encoder.asp.conv.bias", Case::Drop, "Error: missing speaker_encoder weight: speaker_encoder.asp.conv.bias"},
        {"speaker_encoder.blocks.2.res2net_block.blocks.6.conv.weight", Case::Drop,
         "missing speaker_encoder weight: speaker_encoder.blocks.2.res2net_block.blocks.6.conv.weight"},
        {"speaker_encoder.blocks.1.res2net_block.blocks.0.conv.weight", Case::Reshape,
         "speaker_encoder.blocks.1.res2net_block.blocks.0.conv.weight has shape [4 x 6 x 2], expected [4 x 4 x 3]"},
        {"speaker_encoder.fc.weight", Case::Reshape, "speaker_encoder.fc.weight has shape"},
    };
    TempDir dir("speaker-load");
    for (const Case& c : cases) {
        TensorSet set = speakerModel(dims, 16, 3);
        // This reference is dead once the Drop branch erases the entry; only the Reshape branch
        // goes on to use it. The tensor must exist in the model under this exact name, since
        // operator[] would otherwise add an empty one.
        Tensor& t = set.tensors[c.tensor];
        if (c.change == Case::Drop) set.tensors.erase(c.tensor);
        // The convolution goes from [4 x 4 x 3] to [4 x 6 x 2], 48 elements both times, and the
        // projection has its two dimensions swapped.
        if (c.change == Case::Reshape) {
            // Same byte count, different layout: only a shape check notices.
            if (t.shape.size() == 3) t.shape = {t.shape[0], t.shape[1] * 3 / 2, 2};
            else t.shape = {t.shape[1], t.shape[0]};
        }
        const std::string path = (dir / "bad.safetensors").string();
        set.write(path);
        OpenFile file(path);
        qwen_speaker_encoder enc{};
        enc.enc_dim = 16;
        testing::internal::CaptureStderr();
        EXPECT_EQ(qwen_speaker_encoder_load_dims(&enc, file.st, &dims), -1) << c.tensor;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(enc.loaded, 0);
        EXPECT_EQ(enc.conv0_w, nullptr) << "weights loaded before the failure are released";
        // A refused load leaves the caller's embedding width in place, so the same encoder can be
        // loaded again from a good file.
        EXPECT_EQ(enc.enc_dim, 16);
        const std::vector<float> mel = randomMel(4, 128, 1);
        std::vector<float> out(16, 3.0f);
        // The forward pass must refuse an encoder without weights and leave the output alone.
        EXPECT_EQ(qwen_speaker_encoder_forward(&enc, mel.data(), 4, out.data()), -1);
        EXPECT_EQ(out[0], 3.0f);
    }
}

// Extraction from WAV files through the engine context.
class SpeakerExtraction : public testing::Test {
protected:
    TempDir dir{"speaker-extract"};
    qwen_speaker_encoder_dims dims = narrow();
    // Built from dims, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    TensorSet set = speakerModel(dims, 16, 31);
    // Zeroed, which also means that no length limit is set unless a test sets ref_max_seconds.
    qwen_tts_ctx ctx{};

    void SetUp() override {
        const std::string path = (dir / "model.safetensors").string();
        set.write(path);
        OpenFile file(path);
        ctx.speaker_encoder.enc_dim = 16;
        ASSERT_EQ(qwen_speaker_encoder_load_dims(&ctx.speaker_encoder, file.st, &dims), 0);
        ctx.quiet = 1;
    }
    // UnloadedEncoderIsRefused has already released the encoder when this runs, so releasing twice
    // must do no harm.
    void TearDown() override { qwen_speaker_encoder_free(&ctx.speaker_encoder); }

    // The file holds 16-bit samples. Tests that compare with direct() therefore pass their signal
    // through pcm16 first, so that both sides start from values the file can hold.
    std::string wav(const std::string& name, const std::vector<float>& samples, int32_t rate = 24000) {
        const std::string path = (dir / name).string();
        writeWav16(path, samples, rate);
        return path;
    }

    struct Result {
        int status;
        std::vector<float> embedding;
        std::string log;
    };
    Result extract(const std::string& path) {
        // The embedding starts at 123, so a refused call that writes to it is noticed.
        Result r{0, std::vector<float>(16, 123.0f), {}};
        testing::internal::CaptureStderr();
        r.status = qwen_extract_speaker_embedding(&ctx, path.c_str(), r.embedding.data());
        r.log = testing::internal::GetCapturedStderr();
        return r;
    }
    // The expected embedding without the file step: spectrogram, then forward pass. The
    // spectrogram is allocated by the callee and released here with free.
    std::vector<float> direct(const std::vector<float>& samples) {
        float* mel = nullptr;
        int32_t frames = 0;
        EXPECT_EQ(qwen_mel_spectrogram(samples.data(), int32_t(samples.size()), &mel, &frames), 0);
        std::vector<float> out(16);
        EXPECT_EQ(qwen_speaker_encoder_forward(&ctx.speaker_encoder, mel, frames, out.data()), 0);
        free(mel);
        return out;
    }
};

TEST_F(SpeakerExtraction, WavPathGivesTheEmbeddingOfItsMel) {
    const std::vector<float> samples = pcm16(testSignal(24000, 4));
    ctx.quiet = 0;
    const Result r = extract(wav("one.wav", samples));
    ASSERT_EQ(r.status, 0) << r.log;
    expectNear(r.embedding, direct(samples), 1e-6, "extraction");
    EXPECT_NE(r.log.find("(24000 samples, 24000 Hz, 1.00s)"), std::string::npos) << r.log;
    // The frame counts expected in this file agree with one frame per 256 samples, rounded down:
    // 24000 / 256 = 93.75 gives 93.
    EXPECT_NE(r.log.find("Mel spectrogram: 93 frames x 128 mels"), std::string::npos) << r.log;
    // Quiet: nothing but errors.
    ctx.quiet = 1;
    EXPECT_EQ(extract(wav("one.wav", samples)).log, "");
}

TEST_F(SpeakerExtraction, ShortClipsAndWrongRatesAreRefused) {
    struct Case {
        size_t samples;
        int32_t rate;
        int status;
        const char* message;
    };
    // 384 samples is the longest clip refused and 385 the shortest accepted; 511 is still a single
    // frame. A wrong rate is refused and not resampled.
    const Case cases[] = {
        {384, 24000, -1, ""},  // the mel step refuses it with its own message
        {385, 24000, 0, nullptr},
        {511, 24000, 0, nullptr},
        {44100, 44100, -1, "Error: reference audio must be 24 kHz (got 44100 Hz)\nConvert with: ffmpeg -i input.wav -ar 24000 -ac 1 output.wav\n"},
    };
    for (const Case& c : cases) {
        const std::vector<float> samples = pcm16(testSignal(c.samples, 9));
        const Result r = extract(wav("clip.wav", samples, c.rate));
        EXPECT_EQ(r.status, c.status) << c.samples << " samples: " << r.log;
        if (c.status == 0) {
            expectNear(r.embedding, direct(samples), 1e-6, "one-frame clip");
        } else {
            EXPECT_EQ(r.embedding[0], 123.0f) << "output written on failure";
            // The empty message of the first case matches any log, so there only the status and
            // the untouched output are checked.
            EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        }
    }
    EXPECT_EQ(extract((dir / "missing.wav").string()).status, -1);
}

TEST_F(SpeakerExtraction, LengthLimitKeepsTheFirstSeconds) {
    const std::vector<float> clip = pcm16(testSignal(40 * 24000, 17));
    const std::string path = wav("long.wav", clip);
    // 30 * 24000 = 720000 samples, what the limited extraction should keep of the 960000.
    const std::vector<float> head(clip.begin(), clip.begin() + 30 * 24000);
    // No limit after a model load: the whole 40 s are used.
    ctx.ref_max_seconds = 0.0f;
    const Result whole = extract(path);
    ASSERT_EQ(whole.status, 0);
    ctx.ref_max_seconds = 30.0f;
    ctx.quiet = 0;
    const Result limited = extract(path);
    ASSERT_EQ(limited.status, 0);
    EXPECT_NE(limited.log.find("  Truncating to 30s (was 40.0s)\n"), std::string::npos) << limited.log;
    // 720000 / 256 = 2812.5, so 2812 frames. The full clip would give 3750.
    EXPECT_NE(limited.log.find("Mel spectrogram: 2812 frames x 128 mels"), std::string::npos) << limited.log;
    const std::vector<float> want = direct(head);
    expectNear(limited.embedding, want, 1e-6, "limited");
    double diff = 0.0;
    // Without this the test would also pass if both extractions were cut to 30 seconds.
    for (size_t i = 0; i < want.size(); ++i) diff += std::fabs(whole.embedding[i] - want[i]);
    EXPECT_GT(diff, 1e-4) << "the unlimited extraction used the whole clip";
}

TEST_F(SpeakerExtraction, UnloadedEncoderIsRefused) {
    qwen_speaker_encoder_free(&ctx.speaker_encoder);
    // Nothing is compared with direct() here, so the signal does not need pcm16.
    const Result r = extract(wav("one.wav", testSignal(24000, 4)));
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.log.find("speaker encoder not loaded"), std::string::npos) << r.log;
    EXPECT_EQ(r.embedding[0], 123.0f);
}
