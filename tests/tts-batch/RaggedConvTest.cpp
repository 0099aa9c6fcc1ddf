// Ragged convolutions against the plain per-stream convolutions, stream by stream and call by call.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tts-batch/BatchFixture.hpp"
#include "tts-service/batch/qwen_sd_ragged.h"
#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

using tts_batch_test::captureStderr;
using tts_batch_test::formatRegex;
using tts_batch_test::ScopedEnv;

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

// Sets one switch of the ragged convolutions (null: unset) and forgets the latched ones on both
// ends, phase timing with them.
struct Switch {
    ScopedEnv env;
    Switch(const char* name, const char* value) : env(name, value) { forget(); }
    ~Switch() {
        // The variable is restored after this body, so forget again at the next read.
        forget();
    }
    static void forget() {
        rag_reset_switches();
        cs_reset_switches();
        sd_conv_reset_switches();
    }
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One ragged transposed convolution; its result (out_ch rows of stride x total) and the output batch.
std::vector<float> transposed(const std::vector<float>& in, int in_ch, int out_ch, const Batch& b, int kernel,
                              int stride, const std::vector<float>& w, const std::vector<float>& bias,
                              std::vector<std::vector<float>>& tails) {
    std::vector<int32_t> lengths(b.lengths.size());
    std::vector<int64_t> offsets(b.lengths.size());
    qwen_sd_ragged outBatch{};
    std::vector<float*> t;
    for (auto& tail : tails) t.push_back(tail.data());
    float* out = rag_convt(in.data(), in_ch, out_ch, &b.view, kernel, stride, w.data(), bias.data(),
                           kernel > stride ? t.data() : nullptr, &outBatch, lengths.data(), offsets.data());
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return {};
    EXPECT_EQ(outBatch.total, b.view.total * stride);
    std::vector<float> result(out, out + (size_t)out_ch * outBatch.total);
    free(out);
    return result;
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

// The direct transposed convolution scatters each tap's product straight into the outputs and the new
// tails; over ragged batches of unequal lengths and two calls in a row it gives the default form's
// results exactly (small whole numbers: every sum is exact), tails included, and each call counts as
// one direct call while phase timing is on.
TEST(RaggedConv, DirectTransposedConvolutionEqualsTheDefaultForm) {
    struct Case {
        int kernel, stride;
        std::vector<int32_t> first, second;
    };
    const Case cases[] = {{16, 8, {2, 3, 1}, {1, 4, 2}}, {2, 2, {3, 1}, {2, 5}}, {16, 8, {7}, {1}}};
    const int in_ch = 5, out_ch = 6;
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "kernel " << tc.kernel << " stride " << tc.stride << " streams "
                                        << tc.first.size());
        const int D = tc.kernel - tc.stride;
        const std::vector<float> w = smallWholeNumbers((size_t)tc.kernel * in_ch * out_ch, 71);
        const std::vector<float> bias = smallWholeNumbers(out_ch, 72);
        std::vector<std::vector<float>> direct(tc.first.size(), std::vector<float>((size_t)out_ch * (D > 0 ? D : 1)));
        std::vector<std::vector<float>> usual = direct;
        for (int call = 0; call < 2; ++call) {
            Batch b(call == 0 ? tc.first : tc.second);
            const std::vector<float> in = smallWholeNumbers((size_t)in_ch * b.view.total, 73 + call);
            std::vector<float> expected = transposed(in, in_ch, out_ch, b, tc.kernel, tc.stride, w, bias, usual);
            std::vector<float> got;
            int64_t counted = 0;
            {
                Switch on("QWEN_SD_DIRECT_CONVT", "1");
                Switch phase("QWEN_SD_PHASE", "1");
                rag_conv_figures_get()->direct_convt_calls = 0;
                got = transposed(in, in_ch, out_ch, b, tc.kernel, tc.stride, w, bias, direct);
                counted = rag_conv_figures_get()->direct_convt_calls;
            }
            EXPECT_EQ(counted, 1);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_LE(worst(expected, got.data()), 0.0f) << "call " << call;
            for (size_t i = 0; i < direct.size(); ++i)
                EXPECT_LE(worst(usual[i], direct[i].data()), 0.0f) << "tail of stream " << i << ", call " << call;
        }
        // Without phase timing nothing is counted.
        Switch on("QWEN_SD_DIRECT_CONVT", "1");
        rag_conv_figures_get()->direct_convt_calls = 0;
        Batch b(tc.first);
        transposed(smallWholeNumbers((size_t)in_ch * b.view.total, 79), in_ch, out_ch, b, tc.kernel, tc.stride, w,
                   bias, direct);
        EXPECT_EQ(rag_conv_figures_get()->direct_convt_calls, 0);
    }
}

// The in-place depthwise convolution reads every stream where it lies in the batch; over streams
// shorter and longer than the six history columns, two calls in a row, it gives the gathered form's
// outputs and histories exactly, and counts one direct call a call while phase timing is on.
TEST(RaggedConv, InPlaceDepthwiseConvolutionEqualsTheGatheredForm) {
    const int channels = 4;
    const std::vector<std::vector<int32_t>> calls = {{1, 9, 3, 6}, {5, 2, 7, 1}};
    const std::vector<float> w = smallWholeNumbers((size_t)channels * 7, 81), bias = smallWholeNumbers(channels, 82);
    std::vector<std::vector<float>> inPlace(calls[0].size()), gathered(calls[0].size());
    for (size_t i = 0; i < inPlace.size(); ++i)
        inPlace[i] = gathered[i] = smallWholeNumbers((size_t)channels * 6, 83 + i);
    auto run = [&](const Batch& b, const std::vector<float>& in, std::vector<std::vector<float>>& hist) {
        std::vector<float> out((size_t)channels * b.view.total, 99.0f);
        std::vector<float*> h;
        for (auto& x : hist) h.push_back(x.data());
        EXPECT_EQ(rag_dwconv(out.data(), in.data(), channels, &b.view, w.data(), bias.data(), h.data()), 0);
        return out;
    };
    for (size_t call = 0; call < calls.size(); ++call) {
        Batch b(calls[call]);
        const std::vector<float> in = smallWholeNumbers((size_t)channels * b.view.total, 90 + call);
        const std::vector<float> expected = run(b, in, gathered);
        std::vector<float> got;
        int64_t counted = 0;
        {
            Switch on("QWEN_SD_DIRECT_DWCONV", "1");
            Switch phase("QWEN_SD_PHASE", "1");
            rag_conv_figures_get()->direct_dwconv_calls = 0;
            got = run(b, in, inPlace);
            counted = rag_conv_figures_get()->direct_dwconv_calls;
        }
        EXPECT_EQ(counted, 1);
        EXPECT_LE(worst(expected, got.data()), 0.0f) << "call " << call;
        for (size_t i = 0; i < inPlace.size(); ++i)
            EXPECT_LE(worst(gathered[i], inPlace[i].data()), 0.0f) << "history of stream " << i << ", call " << call;
    }
    // Against the formula for one column of the second stream in the first call, with its history.
    Batch b(calls[0]);
    std::vector<std::vector<float>> hist(calls[0].size(), std::vector<float>((size_t)channels * 6, 0.0f));
    hist[1] = smallWholeNumbers((size_t)channels * 6, 84);
    const std::vector<float> before = hist[1];
    const std::vector<float> in = smallWholeNumbers((size_t)channels * b.view.total, 90);
    Switch on("QWEN_SD_DIRECT_DWCONV", "1");
    const std::vector<float> out = run(b, in, hist);
    for (int c = 0; c < channels; ++c) {
        const int t = 2;  // column 2 of stream 1 reads history columns 2..5, then its columns 0..2
        float want = bias[c];
        for (int j = 0; j < 7; ++j) {
            const int p = t - 6 + j;
            const float x = p >= 0 ? in[(size_t)c * b.view.total + b.offsets[1] + p] : before[(size_t)c * 6 + 6 + p];
            want += w[(size_t)c * 7 + j] * x;
        }
        EXPECT_EQ(out[(size_t)c * b.view.total + b.offsets[1] + t], want) << "channel " << c;
    }
}

// The minimum number of tasks from which a packed product uses the pool: a whole base-10 number in
// 1..128, anything else set and not empty refused with one notice, however often it is read.
TEST(RaggedConv, MinimumPanelsAcceptOnlyWholeNumbersFromOneTo128) {
    struct Case {
        const char* value;
        int expected;
        bool notice;
    };
    const Case cases[] = {{"0", 8, true},   {"129", 8, true}, {"8x", 8, true}, {"", 8, false},
                          {"1", 1, false},  {"128", 128, false}, {"16", 16, false}, {nullptr, 8, false}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "value " << (tc.value != nullptr ? tc.value : "(unset)"));
        Switch env("QWEN_SD_RAG_MIN_PANELS", tc.value);
        int first = 0, second = 0;
        const std::string err = captureStderr([&] {
            first = rag_min_panels();
            second = rag_min_panels();
        });
        EXPECT_EQ(first, tc.expected);
        EXPECT_EQ(second, tc.expected);
        const std::string notice =
            std::string("[SDRAG] invalid QWEN_SD_RAG_MIN_PANELS=") + (tc.value ? tc.value : "") + "; using default 8\n";
        EXPECT_EQ(occurrences(err, notice), tc.notice ? 1u : 0u) << err;
        if (!tc.notice) {
            EXPECT_EQ(err.find("[SDRAG]"), std::string::npos) << err;
        }
    }
}

// The "[SDRAG]" line belongs to the matrix engine's bf16 and int8 panel modes, which this processor
// does not have: with the statistics on, no single-precision convolution prints it, whether it runs on
// the packed product, on a registered weight panel, on the column product or as kernel 1.
TEST(RaggedConv, StatisticsPrintNoLineWithoutTheMatrixEnginesPanels) {
    Threads threads(4);
    const int in_ch = 40, out_ch = 70, kernel = 7, dilation = 3;
    Batch b({300, 17, 900});
    const std::vector<float> w = randomFloats((size_t)out_ch * in_ch * kernel, 91), bias = randomFloats(out_ch, 92);
    const std::vector<float> in = randomFloats((size_t)in_ch * b.view.total, 93);
    std::vector<float> out((size_t)out_ch * b.view.total), reference(out.size());
    ASSERT_EQ(rag_conv1d(reference.data(), in.data(), in_ch, out_ch, &b.view, kernel, dilation, w.data(), bias.data(),
                         nullptr),
              0);
    Switch stats("QWEN_SD_RAG_STATS", "1");
    ASSERT_EQ(rag_stats_on(), 1);
    const std::vector<float> registered = w;
    PanelScope panel(true, registered.data(), out_ch, in_ch, kernel, 1, (size_t)in_ch * kernel, 1, 0);
    const struct {
        const char* what;
        int kernel;
        const float* weight;
    } cases[] = {{"packed product", kernel, w.data()}, {"weight panel", kernel, registered.data()}, {"kernel 1", 1, w.data()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = captureStderr([&] {
            EXPECT_EQ(rag_conv1d(out.data(), in.data(), in_ch, out_ch, &b.view, c.kernel, dilation, c.weight, bias.data(),
                                 nullptr),
                      0);
        });
        EXPECT_EQ(err.find("[SDRAG]"), std::string::npos) << err;
        if (c.kernel == kernel) {
            EXPECT_EQ(out, reference);
        }
    }
}

// The panel width comes from "QWEN_SD_CONV_NC" at every call when it is 24 to 128, else 128.
TEST(RaggedConv, PanelWidthFollowsItsSettingAtEveryCall) {
    Threads threads(4);
    const int in_ch = 40, out_ch = 70, kernel = 7;
    Batch b({300, 17, 900});
    const std::vector<float> w = randomFloats((size_t)out_ch * in_ch * kernel, 81), bias = randomFloats(out_ch, 82);
    const std::vector<float> in = randomFloats((size_t)in_ch * b.view.total, 83);
    std::vector<float> out((size_t)out_ch * b.view.total), reference(out.size());
    ASSERT_EQ(rag_conv1d(reference.data(), in.data(), in_ch, out_ch, &b.view, kernel, 2, w.data(), bias.data(), nullptr), 0);
    const struct {
        const char* value;
        int64_t width;
    } cases[] = {{"24", 24}, {"100", 100}, {"128", 128}, {"23", 128}, {"129", 128}, {"", 128}, {nullptr, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        ScopedEnv width("QWEN_SD_CONV_NC", c.value);
        EXPECT_EQ(rag_conv1d(out.data(), in.data(), in_ch, out_ch, &b.view, kernel, 2, w.data(), bias.data(), nullptr), 0);
        EXPECT_EQ(rag_last_panel_width(), c.width);
        EXPECT_EQ(out, reference);  // the width splits the work, never the sums
    }
}

namespace {

// Runs in a child started with the shape census and the cost map on (both read once per process):
// the packed product and the panel product leave the census rows of the column product they stand
// for (one a chunk of columns, on the matrix library's leaf), every form of the transposed
// convolution one row a tap on that leaf, and the packed product's tasks go to the pool from the
// minimum number on.
[[noreturn]] void censusAndPoolChild() {
    qwen_set_threads(4);
    int code = 0;
    auto row = [](int n, int k, int cols, qwen_census_row_info* found) {
        for (int i = 0; i < qwen_census_rows(); ++i) {
            qwen_census_row_info r;
            if (qwen_census_row_get(i, &r) == 1 && r.path == QWEN_PATH_DECODER_SGEMM && r.n == n && r.k == k &&
                r.b == cols) {
                *found = r;
                return true;
            }
        }
        return false;
    };
    Batch b({30, 7, 50});
    const int in_ch = 6, out_ch = 9;
    const std::vector<float> w = randomFloats((size_t)out_ch * in_ch * 7, 1), in = randomFloats((size_t)in_ch * 87, 2);
    std::vector<float> out((size_t)out_ch * 87);
    qwen_census_row_info r{};
    // The packed product: the column product's one chunk.
    if (rag_conv1d(out.data(), in.data(), in_ch, out_ch, &b.view, 7, 1, w.data(), nullptr, nullptr) != 0) code = 10;
    if (!row(out_ch, in_ch * 7, 87, &r)) code = 11;
    else if (r.calls != 1 || r.leaves != (1u << QWEN_LEAF_BLAS)) code = 12;
    // The same weights on a registered panel: the panel product's row.
    {
        Batch pb2({30, 8});
        PanelScope panel(true, w.data(), out_ch, in_ch, 7, 1, (size_t)in_ch * 7, 1, 0);
        if (rag_conv1d(out.data(), in.data(), in_ch, out_ch, &pb2.view, 7, 1, w.data(), nullptr, nullptr) != 0)
            code = 13;
        if (!row(out_ch, in_ch * 7, 38, &r)) code = 14;
        else if (r.calls != 1 || r.leaves != (1u << QWEN_LEAF_BLAS)) code = 15;
    }
    // The default transposed convolution, on the packed product and on a registered panel: one row a tap.
    {
        Batch tb({4, 5});
        const std::vector<float> tw = randomFloats((size_t)4 * 6 * 5, 7), tin = randomFloats((size_t)6 * 9, 8);
        std::vector<std::vector<float>> tails(2, std::vector<float>((size_t)5 * 2, 0.0f));
        if (transposed(tin, 6, 5, tb, 4, 2, tw, std::vector<float>(5, 0.0f), tails).empty()) code = 20;
        if (!row(5, 6, 9, &r)) code = 21;
        else if (r.calls != 4 || r.leaves != (1u << QWEN_LEAF_BLAS)) code = 22;
        PanelScope panel(true, tw.data(), 5, 6, 1, 4, 1, 5, (size_t)6 * 5);
        if (transposed(tin, 6, 5, tb, 4, 2, tw, std::vector<float>(5, 0.0f), tails).empty()) code = 23;
        if (!row(5, 6, 9, &r)) code = 24;
        else if (r.calls != 8 || r.leaves != (1u << QWEN_LEAF_BLAS)) code = 25;
    }
    // The direct transposed convolution: one product a tap.
    {
        Switch direct("QWEN_SD_DIRECT_CONVT", "1");
        Batch tb({2, 3});
        const std::vector<float> tw = randomFloats((size_t)16 * 4 * 3, 3), tin = randomFloats((size_t)4 * 5, 4);
        std::vector<std::vector<float>> tails(2, std::vector<float>((size_t)3 * 8, 0.0f));
        if (transposed(tin, 4, 3, tb, 16, 8, tw, std::vector<float>(3, 0.0f), tails).empty()) code = 30;
        if (!row(3, 4, 5, &r)) code = 31;
        else if (r.calls != 16 || (r.leaves & (1u << QWEN_LEAF_BLAS)) == 0) code = 32;
    }
    // Pool or calling thread: 4 tasks (4 blocks of positions, one strip), each setting of the
    // minimum against the pool's dispatches counted on this thread.
    struct Case {
        const char* value;
        int64_t dispatches;
    };
    const Case cases[] = {{"1", 1}, {"4", 1}, {"5", 0}, {nullptr, 0}, {"128", 0}};
    Batch pb({200});
    const std::vector<float> pw = randomFloats((size_t)20 * 8 * 3, 5), pin = randomFloats((size_t)8 * 200, 6);
    std::vector<float> pout((size_t)20 * 200);
    int index = 0;
    for (const Case& tc : cases) {
        Switch minimum("QWEN_SD_RAG_MIN_PANELS", tc.value);
        qwen_region_stat before{}, after{};
        qwen_region_stat_get(QWEN_RGN_RUNTIME_POOL_DISPATCH, &before);
        if (rag_conv1d(pout.data(), pin.data(), 8, 20, &pb.view, 3, 1, pw.data(), nullptr, nullptr) != 0) code = 40;
        qwen_region_stat_get(QWEN_RGN_RUNTIME_POOL_DISPATCH, &after);
        if (after.ticks - before.ticks != tc.dispatches) {
            fprintf(stderr, "minimum %s: %lld dispatches\n", tc.value ? tc.value : "(unset)",
                    (long long)(after.ticks - before.ticks));
            code = 41 + index;
        }
        ++index;
    }
    fflush(stderr);
    _exit(code);
}

}  // namespace

TEST(RaggedConvDeathTest, ProductsLeaveCensusRowsAndSmallOnesStayOnTheCallingThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv census("QWEN_SHAPE_CENSUS", "1");
    ScopedEnv costMap("QWEN_COST_MAP", "1");
    ScopedEnv json("QWEN_COSTMAP_JSON", nullptr);
    ScopedEnv censusJson("QWEN_CENSUS_JSON", nullptr);
    EXPECT_EXIT(censusAndPoolChild(), testing::ExitedWithCode(0), "");
}

namespace {

// Runs in a child with the shape census on: the address space is then capped a little above what the
// process holds, so the packed product cannot get its weight buffer (several MB) while the column
// product's buffer (a few KB) still fits. The convolution is redone on the column product: the same
// outputs and histories as the single-stream stage, and its census row on the BLAS leaf.
[[noreturn]] void columnProductChild() {
    qwen_set_threads(1);
    int code = 0;
    const int in_ch = 32, out_ch = 4096, kernel = 7, dilation = 1, K = in_ch * kernel;
    Batch b({5, 3});
    const std::vector<float> w = randomFloats((size_t)out_ch * K, 21), bias = randomFloats(out_ch, 22);
    const std::vector<float> in = randomFloats((size_t)in_ch * b.view.total, 23);
    const size_t M = (size_t)(kernel - 1) * dilation;
    std::vector<std::vector<float>> ragHist, ownHist;
    for (int i = 0; i < 2; ++i) ragHist.push_back(randomFloats((size_t)in_ch * M, 30 + i));
    ownHist = ragHist;
    std::vector<std::vector<float>> expected;
    for (int i = 0; i < 2; ++i) {
        std::vector<float> mine = columns(in.data(), in_ch, b, i);
        float* alone = cs_conv1d(mine.data(), in_ch, out_ch, b.lengths[i], dilation, w.data(), bias.data(),
                                 ownHist[i].data(), 1);
        if (alone == nullptr) _exit(2);
        expected.emplace_back(alone, alone + (size_t)out_ch * b.lengths[i]);
        sd_tmp_free(alone);
    }
    std::vector<float> out((size_t)out_ch * b.view.total, 99.0f);
    std::vector<float*> hist{ragHist[0].data(), ragHist[1].data()};
    // The product the column path ends in, once at full size before the cap, so that its own
    // buffers are already there.
    {
        std::vector<float> col((size_t)K * b.view.total, 0.5f), scratch((size_t)out_ch * b.view.total);
        qwen_sd_sgemm(101, 111, 111, out_ch, (int)b.view.total, K, 1.0f, w.data(), K, col.data(), (int)b.view.total,
                      0.0f, scratch.data(), (int)b.view.total);
    }
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    if (pages <= 0) _exit(3);
    const rlim_t held = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE);
    const rlimit cap{held + (rlim_t)(1u << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(4);
    if (rag_conv1d(out.data(), in.data(), in_ch, out_ch, &b.view, kernel, dilation, w.data(), bias.data(),
                   hist.data()) != 0)
        code = 10;
    const rlimit open{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &open);
    for (int i = 0; i < 2 && code == 0; ++i) {
        if (worst(columns(out.data(), out_ch, b, i), expected[i].data()) > 1e-4f) code = 11 + i;
        if (worst(ragHist[i], ownHist[i].data()) > 0.0f) code = 13 + i;
    }
    bool blas = false;
    int64_t calls = 0;
    for (int i = 0; i < qwen_census_rows(); ++i) {
        qwen_census_row_info r;
        if (qwen_census_row_get(i, &r) != 1 || r.path != QWEN_PATH_DECODER_SGEMM || r.n != out_ch || r.k != K ||
            r.b != b.view.total)
            continue;
        blas = blas || (r.leaves & (1u << QWEN_LEAF_BLAS)) != 0;
        calls += r.calls;
    }
    if (code == 0 && !blas) code = 20;
    if (code == 0 && calls != 1) code = 21;  // the packed product gave up before it counted
    fflush(stderr);
    _exit(code);
}

}  // namespace

TEST(RaggedConvDeathTest, AProductWithoutItsBuffersIsRedoneOnTheColumnProduct) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv census("QWEN_SHAPE_CENSUS", "1");
    ScopedEnv costMap("QWEN_COST_MAP", "1");
    ScopedEnv json("QWEN_COSTMAP_JSON", nullptr);
    ScopedEnv censusJson("QWEN_CENSUS_JSON", nullptr);
    EXPECT_EXIT(columnProductChild(), testing::ExitedWithCode(0), "");
}

// With the multi-stream int8 path on, two or three streams of one length go through its kernel
// (int8 weights: close to the float product, not equal to it), with every history advanced as the
// float path advances it; unequal lengths or four streams stay on the float product, bit for bit.
TEST(RaggedConv, TwoOrThreeEqualStreamsTakeTheMultiStreamInt8Kernel) {
    struct Case {
        std::vector<int32_t> lengths;
        bool multi;
    };
    const Case cases[] = {{{20, 20}, true}, {{9, 9, 9}, true}, {{20, 21}, false}, {{8, 8, 8, 8}, false}};
    const int ch = 16, kernel = 7, dilation = 3, M = (kernel - 1) * dilation;
    const std::vector<float> w = randomFloats((size_t)ch * ch * kernel, 101), bias = randomFloats(ch, 102);
    auto forget = [] {
        qwen_sd_switches_reset_for_tests();
        Switch::forget();
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.lengths.size() << " streams, first of " << tc.lengths[0]);
        Batch b(tc.lengths);
        const std::vector<float> in = randomFloats((size_t)ch * b.view.total, 103);
        std::vector<std::vector<float>> floatHist, int8Hist;
        for (size_t i = 0; i < tc.lengths.size(); ++i) floatHist.push_back(randomFloats((size_t)ch * M, 110 + i));
        int8Hist = floatHist;
        auto run = [&](std::vector<std::vector<float>>& hist) {
            std::vector<float> out((size_t)ch * b.view.total, 99.0f);
            std::vector<float*> h;
            for (auto& x : hist) h.push_back(x.data());
            EXPECT_EQ(rag_conv1d(out.data(), in.data(), ch, ch, &b.view, kernel, dilation, w.data(), bias.data(),
                                 h.data()),
                      0);
            return out;
        };
        forget();
        const std::vector<float> reference = run(floatHist);
        std::vector<float> got;
        {
            ScopedEnv int8("QWEN_SD_INT8", "1");
            ScopedEnv v2("QWEN_SD_RES1_V2", "2");
            ScopedEnv slots("QWEN_SD_MULTISLOT", "3");
            forget();
            ASSERT_EQ(sd_multislot_slots(), 3);
            got = run(int8Hist);
        }
        forget();
        float scale = 0;
        for (float v : reference) scale = std::max(scale, std::fabs(v));
        const float diff = worst(reference, got.data());
        if (tc.multi) {
            EXPECT_GT(diff, 0.0f);
            EXPECT_LE(diff, 0.05f * scale);
        } else {
            EXPECT_EQ(diff, 0.0f);
        }
        for (size_t i = 0; i < floatHist.size(); ++i)
            EXPECT_LE(worst(floatHist[i], int8Hist[i].data()), 0.0f) << "history of stream " << i;
    }
    qwen_sd_int8_cache_reset();
}
