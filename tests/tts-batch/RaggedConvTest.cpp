// Ragged convolutions against the plain per-stream convolutions, stream by stream and call by call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "tts-service/batch/qwen_sd_ragged.h"
#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"

namespace {

std::vector<float> randomFloats(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

struct Batch {
    std::vector<int32_t> lengths;
    std::vector<int64_t> offsets;
    qwen_sd_ragged view{};
    explicit Batch(std::vector<int32_t> l) : lengths(std::move(l)), offsets(lengths.size()) {
        int64_t sum = 0;
        for (size_t i = 0; i < lengths.size(); ++i) offsets[i] = sum, sum += lengths[i];
        view = {(int32_t)lengths.size(), lengths.data(), offsets.data(), sum};
    }
};

// Stream i's columns of a channel-major batch tensor.
std::vector<float> columns(const float* x, int channels, const Batch& b, int i) {
    std::vector<float> out((size_t)channels * b.lengths[i]);
    for (int c = 0; c < channels; ++c)
        memcpy(out.data() + (size_t)c * b.lengths[i], x + (size_t)c * b.view.total + b.offsets[i],
               (size_t)b.lengths[i] * sizeof(float));
    return out;
}

float worst(const std::vector<float>& a, const float* b) {
    float w = 0;
    for (size_t i = 0; i < a.size(); ++i) w = std::max(w, std::fabs(a[i] - b[i]));
    return w;
}

}  // namespace

// Dilated kernel-7 convolutions with histories, two calls in a row: each stream's output and history
// equal the single-stream stage's over the same columns.
TEST(RaggedConv, ConvolutionKeepsEveryStreamsOwnHistory) {
    struct Case {
        std::vector<int32_t> first, second;
        int dilation;
    };
    const Case cases[] = {{{5, 70}, {3, 1}, 9}, {{1, 4}, {2, 2}, 9}, {{2, 3, 1}, {6, 1, 8}, 1}, {{1}, {1}, 3}};
    const int in_ch = 6, out_ch = 5;
    const std::vector<float> w = randomFloats((size_t)out_ch * in_ch * 7, 1), bias = randomFloats(out_ch, 2);
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "dilation " << tc.dilation << ", streams " << tc.first.size());
        const size_t streams = tc.first.size(), M = (size_t)6 * tc.dilation;
        std::vector<std::vector<float>> ragHist(streams, std::vector<float>(in_ch * M, 0.0f)), ownHist = ragHist;
        for (int call = 0; call < 2; ++call) {
            Batch b(call == 0 ? tc.first : tc.second);
            const std::vector<float> in = randomFloats((size_t)in_ch * b.view.total, 10 + call);
            std::vector<float> out((size_t)out_ch * b.view.total, 99.0f);
            std::vector<float*> hist;
            for (auto& h : ragHist) hist.push_back(h.data());
            ASSERT_EQ(rag_conv1d(out.data(), in.data(), in_ch, out_ch, &b.view, 7, tc.dilation, w.data(), bias.data(),
                                 hist.data()),
                      0);
            for (size_t i = 0; i < streams; ++i) {
                std::vector<float> mine = columns(in.data(), in_ch, b, (int)i);
                float* alone = cs_conv1d(mine.data(), in_ch, out_ch, b.lengths[i], tc.dilation, w.data(), bias.data(),
                                         ownHist[i].data(), call);
                ASSERT_NE(alone, nullptr);
                std::vector<float> got = columns(out.data(), out_ch, b, (int)i);
                EXPECT_LE(worst(got, alone), 1e-5f) << "stream " << i << ", call " << call;
                EXPECT_LE(worst(ragHist[i], ownHist[i].data()), 0.0f) << "history of stream " << i;
                sd_tmp_free(alone);
            }
        }
    }
}

// Without histories the first columns of each stream see zeros, never the stream before it.
TEST(RaggedConv, WithoutHistoriesAStreamStartsFromSilence) {
    const int ch = 3;
    Batch b({4, 2});
    const std::vector<float> w = randomFloats((size_t)ch * ch * 3, 5);
    const std::vector<float> in = randomFloats((size_t)ch * b.view.total, 6);
    std::vector<float> out((size_t)ch * b.view.total);
    ASSERT_EQ(rag_conv1d(out.data(), in.data(), ch, ch, &b.view, 3, 2, w.data(), nullptr, nullptr), 0);
    std::vector<float> second = columns(in.data(), ch, b, 1), alone((size_t)ch * 2);
    causal_conv1d(alone.data(), second.data(), w.data(), nullptr, ch, ch, 2, 3, 2);
    EXPECT_LE(worst(columns(out.data(), ch, b, 1), alone.data()), 1e-6f);
    // Kernels past seven taps are not served.
    EXPECT_EQ(rag_conv1d(out.data(), in.data(), ch, ch, &b.view, 8, 1, w.data(), nullptr, nullptr), -1);
}

// Transposed convolutions: kernel 16, stride 8 over 2 and 3 columns give 16 and 24 samples, and the
// overlap tails carry into the next call as the single-stream stage carries them; kernel = stride
// has no overlap and ignores tails.
TEST(RaggedConv, TransposedConvolutionCarriesEachStreamsTail) {
    struct Case {
        int kernel, stride;
    };
    for (Case tc : {Case{16, 8}, Case{2, 2}, Case{10, 5}}) {
        SCOPED_TRACE(testing::Message() << "kernel " << tc.kernel << " stride " << tc.stride);
        const int in_ch = 4, out_ch = 3, D = tc.kernel - tc.stride;
        const std::vector<float> w = randomFloats((size_t)tc.kernel * in_ch * out_ch, 7), bias = randomFloats(out_ch, 8);
        const size_t tailSize = (size_t)out_ch * (D > 0 ? D : 1);
        std::vector<std::vector<float>> ragTail(2, std::vector<float>(tailSize, 0.0f)), ownTail = ragTail;
        for (int call = 0; call < 2; ++call) {
            Batch b(call == 0 ? std::vector<int32_t>{2, 3} : std::vector<int32_t>{1, 2});
            const std::vector<float> in = randomFloats((size_t)in_ch * b.view.total, 20 + call);
            std::vector<int32_t> lengths(2);
            std::vector<int64_t> offsets(2);
            qwen_sd_ragged outBatch{};
            float* tails[2] = {ragTail[0].data(), ragTail[1].data()};
            float* out = rag_convt(in.data(), in_ch, out_ch, &b.view, tc.kernel, tc.stride, w.data(), bias.data(),
                                   D > 0 ? tails : nullptr, &outBatch, lengths.data(), offsets.data());
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(outBatch.total, b.view.total * tc.stride);
            Batch ob(lengths);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(lengths[i], b.lengths[i] * tc.stride);
                std::vector<float> mine = columns(in.data(), in_ch, b, i);
                float* alone = cs_convt(mine.data(), in_ch, out_ch, b.lengths[i], tc.kernel, tc.stride, w.data(),
                                        bias.data(), D > 0 ? ownTail[i].data() : nullptr);
                ASSERT_NE(alone, nullptr);
                EXPECT_LE(worst(columns(out, out_ch, ob, i), alone), 1e-5f) << "stream " << i << ", call " << call;
                EXPECT_LE(worst(ragTail[i], ownTail[i].data()), 1e-5f);
                sd_tmp_free(alone);
            }
            free(out);
        }
    }
}
