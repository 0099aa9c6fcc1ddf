// Ragged convolutions against the plain per-stream convolutions, stream by stream and call by call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "tts-service/batch/qwen_sd_ragged.h"
#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/kernels/qwen_kernels.h"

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

// Small whole numbers as floats: every product and partial sum of the convolutions below is exact,
// so any order of summation gives the same bits and the results must be equal, not merely close.
std::vector<float> smallWholeNumbers(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-3, 3);
    std::vector<float> v(n);
    for (float& x : v) x = (float)dist(gen);
    return v;
}

// Sets the engine's threads for one scope.
struct Threads {
    int saved;
    explicit Threads(int n) : saved(qwen_get_threads()) { qwen_set_threads(n); }
    ~Threads() { qwen_set_threads(saved); }
};

// Registers a weight panel for one scope (when asked), as the decoder does for its weights.
struct PanelScope {
    bool on;
    PanelScope(bool want, const float* w, int rows, int in_ch, int kernel, int groups, size_t row_stride,
               size_t col_stride, size_t group_stride)
        : on(want) {
        if (on) EXPECT_EQ(sd_panel_add(this, w, rows, in_ch, kernel, groups, row_stride, col_stride, group_stride), 0);
        if (on) EXPECT_NE(sd_panel_find(w, rows, in_ch, kernel, groups), nullptr);
    }
    ~PanelScope() {
        if (on) sd_panel_release(this);
    }
};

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

// Shapes that split the product into several blocks of positions, several groups of weight strips
// (with a last strip that is only partly rows) and blocks of a single register tile, on one and on
// four threads: every stream's output equals its own convolution exactly, and its history advances
// alike.
TEST(RaggedConv, LargeConvolutionsSplitOverThreadsEqualEachStreamAlone) {
    struct Case {
        int in_ch, out_ch, kernel, dilation, threads;
        std::vector<int32_t> first, second;
    };
    const Case cases[] = {
        {40, 70, 7, 3, 4, {300, 17, 900}, {5, 1, 64}},  // 4 blocks x 2 strip groups
        {40, 70, 7, 3, 1, {300, 17, 900}, {5, 1, 64}},  // 3 blocks, one group
        {2000, 33, 7, 1, 4, {13, 30}, {1, 12}},         // blocks of one tile, 2 strips of 33 rows
        {64, 96, 1, 1, 4, {250, 6}, {3, 40}},           // kernel 1: one product, no history
        {48, 40, 3, 1, 3, {100, 1, 50}, {2, 2, 2}},     // the pre-convolution's kernel
    };
    // Each case twice: on the packed product, and on a weight panel as the decoder registers it
    // (the single-stream side then reads an unregistered copy of the weights).
    for (int run = 0; run < 2 * (int)std::size(cases); ++run) {
        const Case& tc = cases[run / 2];
        const bool panel = run % 2 == 1;
        SCOPED_TRACE(testing::Message() << "in " << tc.in_ch << " out " << tc.out_ch << " kernel " << tc.kernel
                                        << " threads " << tc.threads << (panel ? " panel" : ""));
        Threads threads(tc.threads);
        const size_t streams = tc.first.size(), M = (size_t)(tc.kernel - 1) * tc.dilation;
        const std::vector<float> w = smallWholeNumbers((size_t)tc.out_ch * tc.in_ch * tc.kernel, 31);
        const std::vector<float> own = w;
        PanelScope registered(panel, w.data(), tc.out_ch, tc.in_ch, tc.kernel, 1, (size_t)tc.in_ch * tc.kernel, 1, 0);
        const std::vector<float> bias = smallWholeNumbers((size_t)tc.out_ch, 32);
        std::vector<std::vector<float>> ragHist(streams, std::vector<float>(tc.in_ch * (M > 0 ? M : 1), 0.0f));
        std::vector<std::vector<float>> ownHist = ragHist;
        for (int call = 0; call < 2; ++call) {
            Batch b(call == 0 ? tc.first : tc.second);
            const std::vector<float> in = smallWholeNumbers((size_t)tc.in_ch * b.view.total, 40 + call);
            std::vector<float> out((size_t)tc.out_ch * b.view.total, 99.0f);
            std::vector<float*> hist;
            for (auto& h : ragHist) hist.push_back(h.data());
            const bool histories = tc.kernel == 7;  // the single-stream stage with history is kernel 7
            ASSERT_EQ(rag_conv1d(out.data(), in.data(), tc.in_ch, tc.out_ch, &b.view, tc.kernel, tc.dilation, w.data(),
                                 bias.data(), histories ? hist.data() : nullptr),
                      0);
            for (size_t i = 0; i < streams; ++i) {
                std::vector<float> mine = columns(in.data(), tc.in_ch, b, (int)i);
                std::vector<float> got = columns(out.data(), tc.out_ch, b, (int)i);
                if (histories) {
                    float* alone = cs_conv1d(mine.data(), tc.in_ch, tc.out_ch, b.lengths[i], tc.dilation, own.data(),
                                             bias.data(), ownHist[i].data(), call);
                    ASSERT_NE(alone, nullptr);
                    EXPECT_LE(worst(got, alone), 0.0f) << "stream " << i << ", call " << call;
                    EXPECT_LE(worst(ragHist[i], ownHist[i].data()), 0.0f) << "history of stream " << i;
                    sd_tmp_free(alone);
                } else {
                    std::vector<float> alone(got.size());
                    causal_conv1d(alone.data(), mine.data(), own.data(), bias.data(), tc.in_ch, tc.out_ch,
                                  b.lengths[i], tc.kernel, tc.dilation);
                    EXPECT_LE(worst(got, alone.data()), 0.0f) << "stream " << i << ", call " << call;
                }
            }
        }
    }
}

// Transposed convolutions whose taps together make rows that do not fill whole strips (out_ch 40),
// over many columns and four threads: exactly equal to each stream's own, tails carried.
TEST(RaggedConv, LargeTransposedConvolutionsEqualEachStreamAlone) {
    struct Case {
        int in_ch, out_ch, kernel, stride;
        std::vector<int32_t> first, second;
    };
    const Case cases[] = {{24, 40, 10, 5, {200, 3}, {1, 77}}, {96, 48, 6, 3, {64, 64, 1}, {9, 2, 30}},
                          {64, 32, 2, 2, {120, 5}, {4, 4}}};
    Threads threads(4);
    for (int run = 0; run < 2 * (int)std::size(cases); ++run) {
        const Case& tc = cases[run / 2];
        const bool panel = run % 2 == 1;
        SCOPED_TRACE(testing::Message() << "kernel " << tc.kernel << " stride " << tc.stride << " out " << tc.out_ch
                                        << (panel ? " panel" : ""));
        const int D = tc.kernel - tc.stride;
        const size_t streams = tc.first.size();
        const std::vector<float> w = smallWholeNumbers((size_t)tc.kernel * tc.in_ch * tc.out_ch, 51);
        const std::vector<float> own = w;
        PanelScope registered(panel, w.data(), tc.out_ch, tc.in_ch, 1, tc.kernel, 1, (size_t)tc.out_ch,
                              (size_t)tc.in_ch * tc.out_ch);
        const std::vector<float> bias = smallWholeNumbers((size_t)tc.out_ch, 52);
        std::vector<std::vector<float>> ragTail(streams, std::vector<float>((size_t)tc.out_ch * (D > 0 ? D : 1), 0.0f));
        std::vector<std::vector<float>> ownTail = ragTail;
        for (int call = 0; call < 2; ++call) {
            Batch b(call == 0 ? tc.first : tc.second);
            const std::vector<float> in = smallWholeNumbers((size_t)tc.in_ch * b.view.total, 60 + call);
            std::vector<int32_t> lengths(streams);
            std::vector<int64_t> offsets(streams);
            qwen_sd_ragged outBatch{};
            std::vector<float*> tails;
            for (auto& t : ragTail) tails.push_back(t.data());
            float* out = rag_convt(in.data(), tc.in_ch, tc.out_ch, &b.view, tc.kernel, tc.stride, w.data(), bias.data(),
                                   D > 0 ? tails.data() : nullptr, &outBatch, lengths.data(), offsets.data());
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(outBatch.total, b.view.total * tc.stride);
            Batch ob(lengths);
            for (size_t i = 0; i < streams; ++i) {
                ASSERT_EQ(lengths[i], b.lengths[i] * tc.stride);
                ASSERT_EQ(offsets[i], ob.offsets[i]);
                std::vector<float> mine = columns(in.data(), tc.in_ch, b, (int)i);
                float* alone = cs_convt(mine.data(), tc.in_ch, tc.out_ch, b.lengths[i], tc.kernel, tc.stride,
                                        own.data(), bias.data(), D > 0 ? ownTail[i].data() : nullptr);
                ASSERT_NE(alone, nullptr);
                EXPECT_LE(worst(columns(out, tc.out_ch, ob, (int)i), alone), 0.0f)
                    << "stream " << i << ", call " << call;
                EXPECT_LE(worst(ragTail[i], ownTail[i].data()), 0.0f) << "tail of stream " << i;
                sd_tmp_free(alone);
            }
            free(out);
        }
    }
}
