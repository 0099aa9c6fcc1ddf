// Convolution primitives and streaming convolution stages of the speech decoder: against the
// independent float64 PyTorch reference (tests/tools/codec_conv_reference.py) and against double
// loops written here; stages fed in pieces against one call; the scratch arena and the int8 cache.
#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using tessaril::test::ScopedEnvironment;
using tessaril::test::TempDir;

namespace {

// The generator is seeded afresh in each call, so the same size, seed and scale give the same
// values again within one build. The tests use different seeds for input, weights and bias to keep
// the arrays independent of one another.
std::vector<float> rnd(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

void expectNear(const float* got, const double* want, size_t n, double tol, const std::string& what) {
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        double e = std::fabs((double)got[i] - want[i]);
        if (!(e <= worst)) {
            worst = e;
            at = i;
        }
    }
    // One expectation stands for the whole array, so a bad result prints one line with an index
    // and both values instead of thousands. The tolerance is absolute and is not scaled by the
    // size of the wanted value.
    EXPECT_LE(worst, tol) << what << " at " << at << ": " << got[at] << " vs " << want[at];
}

// The size check guards the pointer overload, which reads got.size() values from both arrays.
// ASSERT_EQ leaves just this helper, so after a mismatch the calling test records the failure and
// goes on.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    expectNear(got.data(), want.data(), got.size(), tol, what);
}

// Takes ownership of a stage result (sd_tmp_alloc memory) as a vector.
std::vector<float> take(float* p, size_t n) {
    // A null result is recorded as a failure here, and the caller still gets a vector of n values,
    // filled with NaN. It can therefore go on copying pieces into place by index without a check
    // of its own.
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return std::vector<float>(n, NAN);
    std::vector<float> v(p, p + n);
    // The values are copied out before the release because p must not be read afterwards. The
    // caller passes the stage's result straight in and holds no pointer to it later.
    sd_tmp_free(p);
    return v;
}

/* ---- the float64 reference process ---- */

struct Job {
    // The job as one flat byte string in the host's byte order: the int32 header first, then the
    // float arrays. Nothing separates the arrays, so their lengths have to follow from the header
    // and the order of the append calls is part of the format.
    std::string bytes;
    void ints(std::initializer_list<int32_t> v) {
        for (int32_t x : v) bytes.append(reinterpret_cast<const char*>(&x), 4);
    }
    void floats(const std::vector<float>& v) {
        bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    }
};

Job convJob(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>* b, int in, int out,
            int T, int K, int d) {
    // The first header value differs by kind of job: 1 here, 2 for the transposed convolution, 3
    // for the activation. The last one is 1 when a bias array of `out` floats follows the weights
    // and 0 when the data ends with them.
    Job j;
    j.ints({1, in, out, T, K, d, b ? 1 : 0});
    j.floats(x);
    j.floats(w);
    if (b) j.floats(*b);
    return j;
}

Job convtJob(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>* b, int in, int out,
             int inLen, int outLen, int K, int s) {
    // Both lengths go into the header because the input length does not fix the output length: the
    // cases below run 3 frames with kernel 16 and stride 8 to 24 samples and also to 32.
    Job j;
    j.ints({2, in, out, inLen, outLen, K, s, b ? 1 : 0});
    j.floats(x);
    j.floats(w);
    if (b) j.floats(*b);
    return j;
}

Job snakeJob(const std::vector<float>& x, const std::vector<float>& a, const std::vector<float>& b, int C, int T) {
    // The header needs just the two dimensions: x holds C * T values, while a and b hold one value
    // per channel. There is no bias flag, since both parameter arrays are written unconditionally.
    Job j;
    j.ints({3, C, T});
    j.floats(x);
    j.floats(a);
    j.floats(b);
    return j;
}

// Runs every job in one reference process; each result is a float64 array.
std::vector<std::vector<double>> reference(const std::vector<Job>& jobs) {
    // All jobs share one interpreter run, so Python and its libraries are loaded once for the
    // batch. That is why the tests first collect their jobs and results and compare them at the
    // end.
    TempDir dir("codec-conv");
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const std::string script =
        (std::filesystem::path(source ? source : ".") / "tests/tools/codec_conv_reference.py").string();
    std::string command = "/usr/bin/python3 '" + script + "'";
    for (size_t i = 0; i < jobs.size(); ++i) {
        const auto in = dir / ("job" + std::to_string(i));
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the process that reads it starts. The arguments then alternate
        // input and output path in job order.
        std::ofstream(in, std::ios::binary) << jobs[i].bytes;
        command += " '" + in.string() + "' '" + (dir / ("out" + std::to_string(i))).string() + "'";
    }
    const int status = std::system(command.c_str());
    // Three outcomes count as failure: the shell could not be started, it was ended by a signal,
    // or it returned a non-zero code. The empty return value makes the callers' size assertions
    // stop the test before they index the results.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the reference failed (python3-torch, python3-numpy installed?): " << command;
        return {};
    }
    std::vector<std::vector<double>> out;
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Opening at the end makes tellg report the file's size, which gives the number of
        // doubles: 40 bytes are 5 values. The position then has to go back to 0 before the read.
        std::ifstream f(dir / ("out" + std::to_string(i)), std::ios::binary | std::ios::ate);
        const size_t n = (size_t)f.tellg() / sizeof(double);
        f.seekg(0);
        std::vector<double> v(n);
        f.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(double)));
        out.push_back(std::move(v));
    }
    return out;
}

// Gives a test a known starting state. The code under test remembers its switches once read, so a
// test that changes a variable through env must call reset() afterwards, before the next
// convolution, or the old setting stays in force.
struct Switches {
    ScopedEnvironment env;
    Switches() {
        for (const char* name : {"QWEN_SD_INT8", "QWEN_SD_RES1_V2", "QWEN_SD_INT8_BLK", "QWEN_SD_PHASE",
                                 "QWEN_SD_DIRECT_CONVT", "QWEN_SD_CONVT_STACK", "QWEN_SD_CONVT_I8", "QWEN_SD_CNEXT_I8"})
            env.unset(name);
        // The remembered values are dropped after the variables are unset, so settings from the
        // surrounding environment or from an earlier test do not carry over into this one.
        reset();
    }
    // Undoes the process-wide state a test may have changed. Int8 entries are found by weight
    // address, so one left behind could be served to a later test whose vector lands at the same
    // address. The body runs before env is destroyed.
    ~Switches() {
        qwen_sd_int8_cache_reset();
        sd_conv_set_col_limit(0);
        qwen_set_threads(1);
        g_sd_arena = nullptr;
    }
    static void reset() {
        sd_conv_reset_switches();
        cs_reset_switches();
        qwen_sd_conv_reset_latches();
    }
};

struct ConvCase {
    int in, out, T, K, d;
};

// The shapes sit around edges. Kernel 7 with dilation 9 reaches back 54 samples, against lengths
// of 70 and 200; the cases of length 1 and 5 are shorter than their reach of 6 and 18. The channel
// counts 63, 64 and 65 lie on both sides of a multiple of 64.
const ConvCase kConvCases[] = {{5, 3, 1, 7, 1},    {7, 9, 70, 7, 9},   {64, 65, 33, 7, 3}, {63, 64, 20, 3, 1},
                               {65, 63, 40, 1, 1}, {16, 16, 200, 7, 9}, {2, 1, 5, 7, 3}};

struct ConvtCase {
    int in, out, inLen, outLen, K, s;
};

// The full result has (inLen - 1) * s + K samples. Three frames with kernel 16 and stride 8 give
// 32, so the first case cuts the end off and the second keeps it whole. With kernel 2 and stride 2
// neighbouring frames do not overlap.
const ConvtCase kConvtCases[] = {{6, 5, 3, 24, 16, 8}, {6, 5, 3, 32, 16, 8}, {4, 7, 5, 40, 16, 8},
                                 {9, 3, 4, 20, 10, 5}, {8, 8, 6, 12, 2, 2},  {3, 4, 1, 6, 6, 3}};

}  // namespace

TEST(CodecConvPrimitives, MatchTheFloat64Reference) {
    Switches sw;
    std::vector<Job> jobs;
    std::vector<std::vector<float>> got;
    std::vector<std::string> names;
    // The whole case list runs with one thread and again with four, and both runs are held against
    // the reference, so a mistake in how work is split between threads shows up as a numeric
    // difference.
    for (int threads : {1, 4}) {
        qwen_set_threads(threads);
        for (const ConvCase& c : kConvCases) {
            auto x = rnd((size_t)c.in * c.T, 1 + c.T);
            auto w = rnd((size_t)c.out * c.in * c.K, 2 + c.in, 0.3f);
            auto b = rnd((size_t)c.out, 3);
            std::vector<float> y((size_t)c.out * c.T, NAN);
            // An odd number of input channels runs with a bias, an even one without. The job below
            // uses the same rule; if the two conditions drifted apart, the reference would compute
            // something else.
            causal_conv1d(y.data(), x.data(), w.data(), c.in % 2 ? b.data() : nullptr, c.in, c.out, c.T, c.K, c.d);
            EXPECT_EQ(sd_conv_last_failed(), 0);
            jobs.push_back(convJob(x, w, c.in % 2 ? &b : nullptr, c.in, c.out, c.T, c.K, c.d));
            got.push_back(y);
            names.push_back("conv " + std::to_string(c.in) + "x" + std::to_string(c.out) + " T" + std::to_string(c.T) +
                            " K" + std::to_string(c.K) + " d" + std::to_string(c.d));
        }
        for (const ConvtCase& c : kConvtCases) {
            auto x = rnd((size_t)c.in * c.inLen, 4 + c.inLen);
            auto w = rnd((size_t)c.K * c.in * c.out, 5 + c.K, 0.3f);
            auto b = rnd((size_t)c.out, 6);
            std::vector<float> y((size_t)c.out * c.outLen, NAN);
            causal_conv_transpose1d(y.data(), x.data(), w.data(), b.data(), c.in, c.out, c.inLen, c.outLen, c.K, c.s);
            jobs.push_back(convtJob(x, w, &b, c.in, c.out, c.inLen, c.outLen, c.K, c.s));
            got.push_back(y);
            names.push_back("convt K" + std::to_string(c.K) + " s" + std::to_string(c.s) + " out" +
                            std::to_string(c.outLen));
        }
        // The activation works in place, so it gets the copy y while x keeps the untouched input
        // that the job has to send to the reference.
        auto x = rnd(96 * 70, 7, 2.0f), a = rnd(96, 8, 0.5f), be = rnd(96, 9, 0.5f);
        auto y = x;
        qwen_snake_activation(y.data(), 96, 70, a.data(), be.data());
        jobs.push_back(snakeJob(x, a, be, 96, 70));
        got.push_back(y);
        names.push_back("snake");
    }
    auto want = reference(jobs);
    // Stops the test when the reference returned nothing, because the loop below indexes `want` by
    // job number.
    ASSERT_EQ(want.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) expectNear(got[i], want[i], 2e-5, names[i]);
}

TEST(CodecConvPrimitives, TransposedConvolutionDropsPastTheOutputLength) {
    Switches sw;
    // Kernel 16, stride 8, 3 frames: the full result has 32 samples; 24 keep its first 24.
    auto x = rnd(4 * 3, 1), w = rnd(16 * 4 * 2, 2);
    // Rows are stored one output channel after the other, so the row stride is the output length
    // of that particular call. The same sample p of channel o is therefore at o * 24 + p in one
    // buffer and at o * 32 + p in another.
    std::vector<float> full(2 * 32), cut(2 * 24), longer(2 * 40);
    causal_conv_transpose1d(full.data(), x.data(), w.data(), nullptr, 4, 2, 3, 32, 16, 8);
    causal_conv_transpose1d(cut.data(), x.data(), w.data(), nullptr, 4, 2, 3, 24, 16, 8);
    const float bias[2] = {0.25f, -1.0f};
    causal_conv_transpose1d(longer.data(), x.data(), w.data(), bias, 4, 2, 3, 40, 16, 8);
    for (int o = 0; o < 2; ++o) {
        // Exact equality: asking for a shorter output must not change the samples that remain. The
        // longer output is compared with a small rounding allowance instead, because the test adds
        // the bias in an operation of its own.
        for (int p = 0; p < 24; ++p) EXPECT_EQ(cut[o * 24 + p], full[o * 32 + p]);
        for (int p = 0; p < 32; ++p) EXPECT_FLOAT_EQ(longer[o * 40 + p], full[o * 32 + p] + bias[o]);
        for (int p = 32; p < 40; ++p) EXPECT_EQ(longer[o * 40 + p], bias[o]);  // never reached: just the bias
    }
}

TEST(CodecConvPrimitives, ChunkedColumnsEqualOnePassAndShiftsCarryThrough) {
    Switches sw;
    const int in = 12, out = 10, T = 97, K = 7, d = 9;
    auto x = rnd((size_t)in * T, 11), w = rnd((size_t)out * in * K, 12, 0.3f), b = rnd(out, 13);
    std::vector<float> one((size_t)out * T), chunked((size_t)out * T);
    causal_conv1d(one.data(), x.data(), w.data(), b.data(), in, out, T, K, d);
    // The limit is in bytes. One column holds in * K = 84 floats, or 336 bytes, so 3360 bytes make
    // chunks of 10 columns, and 97 columns become nine full chunks and one of 7.
    sd_conv_set_col_limit((size_t)in * K * sizeof(float) * 10);  // 10 columns per chunk
    causal_conv1d(chunked.data(), x.data(), w.data(), b.data(), in, out, T, K, d);
    // The tolerance has a relative part because a matrix product over another number of columns
    // may add its terms in another order, so the last bits can differ from the single pass.
    for (size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(chunked[i], one[i], 1e-5 * (1 + std::fabs(one[i]))) << i;
    // One byte is less than a single column, so this also covers the lower bound: the chunk must
    // still advance by one column and not become empty.
    sd_conv_set_col_limit(1);  // one column at a time
    causal_conv1d(chunked.data(), x.data(), w.data(), b.data(), in, out, T, K, d);
    for (size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(chunked[i], one[i], 1e-5 * (1 + std::fabs(one[i]))) << i;
    // Back to the default before the shift check, so that its output is made in the same way as
    // `one`, which it is compared with.
    sd_conv_set_col_limit(0);
    // Shifted right by 5 samples (zeros in front): the output shifts by 5, the first 54 outputs saw
    // only zeros before time 0.
    const int k = 5;
    // xs starts as zeros, and the copy below drops the last 5 input samples to keep the length at
    // T. A causal result can be compared after the shift since no output depends on those later
    // samples.
    std::vector<float> xs((size_t)in * T, 0.0f), ys((size_t)out * T);
    for (int c = 0; c < in; ++c)
        for (int t = 0; t + k < T; ++t) xs[(size_t)c * T + t + k] = x[(size_t)c * T + t];
    causal_conv1d(ys.data(), xs.data(), w.data(), b.data(), in, out, T, K, d);
    for (int o = 0; o < out; ++o) {
        // The first five outputs see nothing but zeros, so what remains is the bias. A kernel that
        // looked ahead in time would already mix in samples of x here.
        for (int t = 0; t < k; ++t) EXPECT_NEAR(ys[(size_t)o * T + t], b[o], 1e-6);
        for (int t = 0; t + k < T; ++t)
            ASSERT_NEAR(ys[(size_t)o * T + t + k], one[(size_t)o * T + t], 1e-5 * (1 + std::fabs(one[(size_t)o * T + t])));
    }
}

TEST(CodecConvPrimitives, PhaseLinesOnlyForKernelsAboveOne) {
    Switches sw;
    sw.env.set("QWEN_SD_PHASE", "1");
    // The variable was set after the constructor had dropped the remembered switches; this second
    // reset makes sure that the new value is the one read.
    Switches::reset();
    auto x = rnd(4 * 8, 1), w7 = rnd(3 * 4 * 7, 2), w1 = rnd(3 * 4, 3);
    std::vector<float> y(3 * 8);
    // With kernel 1 the phase switch must stay silent although it is on, so the captured text has
    // to be completely empty.
    testing::internal::CaptureStderr();
    causal_conv1d(y.data(), x.data(), w1.data(), nullptr, 4, 3, 8, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A global number which the phase line prints as seq. It is not part of what Switches
    // restores, so the test sets it back to 0 itself at the end.
    g_sd_call_seq = 42;
    testing::internal::CaptureStderr();
    causal_conv1d(y.data(), x.data(), w7.data(), nullptr, 4, 3, 8, 7, 2);
    const std::string line = testing::internal::GetCapturedStderr();
    // Zeros before the start: taps reach back 12, 10, 8, 6, 4, 2, 0 samples, each capped at 8: 36 per channel.
    EXPECT_NE(line.find("[SDCONV1] v=3 pid="), std::string::npos) << line;
    EXPECT_NE(line.find(" seq=42 in_ch=4 out_ch=3 kernel=7 dilation=2 length=8 M=3 N=8 K=28 "), std::string::npos)
        << line;
    // The 36 zeros per channel times 4 channels give 144. The column matrix has 4 * 7 = 28 rows of
    // 8 columns, 224 elements, and 144 / 224 = 0.6429.
    EXPECT_NE(line.find(" zero_elems=144 col_elems=224 zero_frac=0.6429 "), std::string::npos) << line;
    testing::internal::CaptureStderr();
    // Eight frames with kernel 4 and stride 2 would give 7 * 2 + 4 = 18 samples. The call asks for
    // 16, which is the in_len times stride that the line has to report.
    std::vector<float> t(3 * 16);
    auto wt = rnd(4 * 4 * 3, 4);
    causal_conv_transpose1d(t.data(), x.data(), wt.data(), nullptr, 4, 3, 8, 16, 4, 2);
    const std::string tline = testing::internal::GetCapturedStderr();
    EXPECT_NE(tline.find("[SDCONVT] v=1 pid="), std::string::npos) << tline;
    EXPECT_NE(tline.find(" in_ch=4 out_ch=3 kernel=4 stride=2 in_len=8 out_len=16 gather="), std::string::npos);
    g_sd_call_seq = 0;
}

// A weight the decoder keeps packed still has its convolution computed as the column matrix times the
// weight through the decoder's matrix product: that product runs on the packing (the bits of the packed
// product of the same matrix over the same column matrix, not the matrix library's), and the phase line
// reports the column matrix's time and the bias's beside the product's.
TEST(CodecConvPrimitives, APackedWeightStillTakesTheColumnMatrixAndTheMatrixProduct) {
    Switches sw;
    sw.env.set("QWEN_SD_PHASE", "1");
    sw.env.unset("QWEN_SD_PANELS");
    Switches::reset();
    // The rest of the test is about packed weights, so it stops here if packing is not on by
    // default with the variable unset.
    ASSERT_TRUE(sd_panels_on());
    const struct {
        int in, out, T, K, d;
    } cases[] = {{40, 13, 2048, 7, 3}, {48, 20, 300, 1, 1}, {64, 64, 2048, 7, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "in " << c.in << " out " << c.out << " T " << c.T << " kernel " << c.K);
        // The column matrix has one row per pair of input channel and tap: 40 * 7 = 280 rows in
        // the first case and 448 in the last. With kernel 1 it has just the 48 input rows.
        const int rows = c.K * c.in;
        auto x = rnd((size_t)c.in * c.T, 11), w = rnd((size_t)c.out * rows, 12, 0.1f), b = rnd(c.out, 13);
        // The column matrix: row i * K + j holds input i shifted right by (K - 1 - j) * d samples.
        std::vector<float> col((size_t)rows * c.T, 0.0f);
        // Built by plain loops so that the expected matrix does not come from the code under test.
        // With kernel 7 and dilation 3, tap 0 is shifted by 18 samples and tap 6 by none, so the
        // first 18 columns of a tap-0 row stay zero.
        for (int i = 0; i < c.in; ++i)
            for (int j = 0; j < c.K; ++j)
                for (int t = 0; t < c.T; ++t) {
                    const int s = t - (c.K - 1 - j) * c.d;
                    if (s >= 0) col[((size_t)i * c.K + j) * c.T + t] = x[(size_t)i * c.T + s];
                }
        // The packed product of the same matrix over the column matrix, on a copy packed as one tap.
        static int owner;
        // Packings are looked up by weight address. The copy has its own address, so this packing
        // with `rows` inputs and one tap stays apart from the one made for w further down, which
        // has c.in inputs and c.K taps.
        std::vector<float> copy = w;
        ASSERT_EQ(sd_panel_add(&owner, copy.data(), c.out, rows, 1, 1, (size_t)rows, 1, 0), 0);
        std::vector<float> want((size_t)c.out * c.T);
        const int64_t first = 0;
        const int32_t length = c.T;
        ASSERT_EQ(sd_panel_conv(sd_panel_find(copy.data(), c.out, rows, 1, 1), want.data(), (size_t)c.T, col.data(),
                                (size_t)c.T, 1, &first, &length, nullptr, 1, b.data()),
                  0);
        // From here on w has a packing too. The product and the convolution below are both handed
        // the plain pointer w.data() and have to find the packing through it.
        ASSERT_EQ(sd_panel_add(&owner, w.data(), c.out, c.in, c.K, 1, (size_t)rows, 1, 0), 0);
        for (int threads : {1, 4}) {
            qwen_set_threads(threads);
            // Filled with 99 so that a sample the product failed to write, or one it added to
            // instead of overwriting, cannot match the expected bits.
            std::vector<float> product((size_t)c.out * c.T, 99.0f);
            qwen_sd_sgemm(101, 111, 111, c.out, c.T, rows, 1.0f, w.data(), rows, col.data(), c.T, 0.0f,
                          product.data(), c.T);
            // The matrix product knows no bias, while `want` was made with it. Adding it here,
            // after the product, has to reach the same bits, so the packed path must also add the
            // bias as a separate last step.
            for (int o = 0; o < c.out; ++o)
                for (int t = 0; t < c.T; ++t) product[(size_t)o * c.T + t] += b[o];
            EXPECT_EQ(memcmp(product.data(), want.data(), want.size() * sizeof(float)), 0) << threads << " threads";
            std::vector<float> y((size_t)c.out * c.T, 99.0f);
            testing::internal::CaptureStderr();
            causal_conv1d(y.data(), x.data(), w.data(), b.data(), c.in, c.out, c.T, c.K, c.d);
            const std::string line = testing::internal::GetCapturedStderr();
            // A comparison of bytes, not of values within a tolerance: closeness would also be met
            // by another matrix routine, while equal bits at one and at four threads tie the
            // result to the packed product.
            EXPECT_EQ(memcmp(y.data(), want.data(), want.size() * sizeof(float)), 0) << threads << " threads";
            if (c.K == 1) {
                EXPECT_EQ(line, "");
                continue;
            }
            // The start values of -1 cannot pass the checks below, so a figure that was not parsed
            // does not count as a measured time.
            double im2col = -1, gemm = -1, bias = -1, sum = -1;
            const size_t at = line.find(" im2col=");
            ASSERT_NE(at, std::string::npos) << line;
            ASSERT_EQ(std::sscanf(line.c_str() + at, " im2col=%lf gemm=%lf bias=%lf sum=%lf", &im2col, &gemm, &bias,
                                  &sum),
                      4)
                << line;
            EXPECT_GT(im2col, 0.0) << line;
            EXPECT_GT(gemm, 0.0) << line;
            // The four figures are read back from printed decimals, so their sum can be compared
            // only to within a small allowance.
            EXPECT_NEAR(sum, im2col + gemm + bias, 0.0015) << line;
        }
        // w and copy are freed at the end of this round, so their packings must go first;
        // otherwise the next case could find a stale one if its vectors land at the same
        // addresses. One release covers both, as they share the owner.
        sd_panel_release(&owner);
    }
}

TEST(CodecScratch, ArenaBumpsReusesAndOverflows) {
    Switches sw;
    // Without an arena: plain aligned memory.
    void* plain = sd_tmp_alloc(100);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ((uintptr_t)plain % 64, 0u);
    sd_tmp_free(plain);
    sd_tmp_free(nullptr);

    qwen_sd_scratch arena;
    // An all-zero record is a valid empty arena: no blocks yet, with the first one made by the
    // first request. Setting the global pointer is what sends sd_tmp_alloc to it.
    std::memset(&arena, 0, sizeof arena);
    g_sd_arena = &arena;
    char* a = (char*)sd_tmp_alloc(10);
    char* b = (char*)sd_tmp_alloc(100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + 64);  // sizes round up to 64
    // Both requests are counted after rounding: 10 bytes become 64 and 100 become 128. Together
    // they are the 192 bytes that the reset below records as the peak.
    EXPECT_EQ(arena.call_bytes, 64u + 128u);
    EXPECT_EQ(arena.n_blocks, 1);
    EXPECT_EQ(arena.cap[0], QWEN_SD_SCRATCH_BLOCK_BYTES);
    sd_tmp_free(a);  // arena memory: nothing happens
    // The reset keeps the block and moves back to its start, so the next request gets the address
    // of `a` again. Pointers handed out before a reset are therefore dead after it, even though
    // the memory still exists.
    qwen_sd_scratch_reset(&arena);
    EXPECT_EQ(arena.peak_bytes, 192u);
    EXPECT_EQ(sd_tmp_alloc(64), a);  // reused from the start after the reset
    // A request larger than a block gets a block of its own size.
    void* big = sd_tmp_alloc(QWEN_SD_SCRATCH_BLOCK_BYTES + 64);
    ASSERT_NE(big, nullptr);
    // The new block is added beside the first one, which stays in place; the first block cannot
    // hold a request larger than itself.
    EXPECT_EQ(arena.n_blocks, 2);
    EXPECT_EQ(arena.cap[1], QWEN_SD_SCRATCH_BLOCK_BYTES + 64);
    // Fill 16 blocks; the next request is served outside the arena and counted.
    while (arena.n_blocks < QWEN_SD_SCRATCH_BLOCKS) ASSERT_NE(sd_tmp_alloc(QWEN_SD_SCRATCH_BLOCK_BYTES), nullptr);
    // The blocks are marked full by hand. Without this the 4096-byte request below could fit into
    // the space left in the first block and would not take the overflow path.
    for (int i = 0; i < QWEN_SD_SCRATCH_BLOCKS; ++i) arena.fill[i] = arena.cap[i];
    EXPECT_EQ(arena.overflows, 0);
    void* over = sd_tmp_alloc(4096);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(arena.overflows, 1);
    // The growth counter stands at the number of blocks made: the overflow went to plain memory
    // and did not count as a growth.
    EXPECT_EQ(arena.grows, QWEN_SD_SCRATCH_BLOCKS);
    sd_tmp_free(over);  // released (outside every block)
    // Absurd sizes are refused rather than attempted.
    EXPECT_EQ(sd_tmp_alloc((size_t)1 << 40), nullptr);
    // The arena is taken out of use before its blocks are released, so that no later allocation
    // can be served from freed memory.
    g_sd_arena = nullptr;
    qwen_sd_scratch_release(&arena);
    EXPECT_EQ(arena.n_blocks, 0);
}

TEST(CodecInt8Cache, EntriesByAddressUpToTheLimit) {
    Switches sw;
    auto w = rnd(8 * 8 * 7, 1);
    // Asking for codes while the switch is off must leave no entry behind, or the table would
    // already hold one when the count to the limit starts below.
    EXPECT_EQ(sd_wq_get_conv(w.data(), 8, 56), nullptr);  // switch off: nothing cached
    EXPECT_EQ(sd_wq_n, 0);
    sw.env.set("QWEN_SD_INT8", "yes");
    Switches::reset();
    sd_wq* e = sd_wq_get_conv(w.data(), 8, 56);
    ASSERT_NE(e, nullptr);
    // The second request must return the same entry and not quantise the weight again. Callers can
    // therefore ask on each convolution without using up places in the table.
    EXPECT_EQ(sd_wq_get_conv(w.data(), 8, 56), e);
    EXPECT_EQ(e->blk, 64);
    // A row has 8 * 7 = 56 weights and is padded up to the block size, here 64. The codes
    // therefore have a row stride of 64, not 56.
    EXPECT_EQ(e->kp, 64);
    std::vector<int8_t> codes(8 * 64);
    std::vector<float> scales(8);
    // The expected codes come from the same quantiser, so this checks what the cache stores and
    // with which layout, not the quality of the quantisation.
    qwen_int8_quant_rows(codes.data(), scales.data(), w.data(), 8, 56, 64, 64);
    EXPECT_EQ(std::memcmp(e->codes, codes.data(), codes.size()), 0);
    for (int r = 0; r < 8; ++r) {
        int32_t s = 0;
        for (int i = 0; i < 64; ++i) s += codes[r * 64 + i];
        // The stored sum runs over the padded row of 64 codes. It is compared as an integer, so it
        // has to be exact.
        EXPECT_EQ(e->sums[r], s);
        EXPECT_EQ(e->scales[r], scales[r]);
    }
    // The same address asked for with another shape is not served the wrong codes.
    EXPECT_EQ(sd_wq_get_conv(w.data(), 4, 56), nullptr);
    EXPECT_EQ(sd_wq_get_conv(w.data(), 8, 112), nullptr);
    EXPECT_EQ(sd_wq_get_conv(nullptr, 8, 56), nullptr);
    EXPECT_EQ(sd_wq_get_conv(w.data(), 0, 56), nullptr);
    // Neighbouring elements of one vector serve as different weights, since the address is the
    // key. Together with w the loop fills the table to its limit, and element 150 lies beyond the
    // addresses it used.
    std::vector<float> many(200);
    for (int i = 1; i < QWEN_SD_WQ_MAX; ++i) ASSERT_NE(sd_wq_get_conv(many.data() + i, 1, 1), nullptr) << i;
    EXPECT_EQ(sd_wq_n, QWEN_SD_WQ_MAX);
    EXPECT_EQ(sd_wq_get_conv(many.data() + 150, 1, 1), nullptr);  // the 129th weight
    EXPECT_EQ(sd_wq_get_conv(w.data(), 8, 56), e);                  // known weights still found
    qwen_sd_int8_cache_reset();
    EXPECT_EQ(sd_wq_n, 0);
}

TEST(CodecInt8Cache, BlockSizeSetting) {
    // The value is rounded up to a multiple of 16 with 16 as the least: 17 gives 32, 100 gives
    // 112, and 0 and -5 give 16. A number too large to represent ends at 1 << 30 instead of
    // wrapping round.
    const struct {
        const char* value;
        int blk;
    } cases[] = {{"8", 16}, {"17", 32}, {"100", 112}, {"64", 64}, {"0", 16}, {"-5", 16},
                 {"8192", 8192}, {"99999999999999999999", 1 << 30}};
    for (const auto& c : cases) {
        Switches sw;
        sw.env.set("QWEN_SD_INT8_BLK", c.value);
        Switches::reset();
        EXPECT_EQ(sd_int8_blk(), c.blk) << c.value;
    }
    // A fresh guard has the variable unset, so this reads the default and not the last value from
    // the loop.
    Switches sw;
    EXPECT_EQ(sd_int8_blk(), 64);
}

TEST(CodecInt8Cache, ConvolutionTakesTheInt8RoutesWhenSwitchedOn) {
    const int C = 64, T = 40, K = 7, d = 3;
    auto x = rnd((size_t)C * T, 1), w = rnd((size_t)C * C * K, 2, 0.1f), b = rnd(C, 3);
    std::vector<float> f32((size_t)C * T), y((size_t)C * T), want((size_t)C * T);
    {
        Switches sw;
        // The single-precision result serves as the baseline. It is made in its own scope, whose
        // guard has the int8 switches unset and cleans up before the next scope turns them on.
        causal_conv1d(f32.data(), x.data(), w.data(), b.data(), C, C, T, K, d);
    }
    {
        Switches sw;
        sw.env.set("QWEN_SD_INT8", "1");
        Switches::reset();
        causal_conv1d(y.data(), x.data(), w.data(), b.data(), C, C, T, K, d);
        // The convolution above has already made this entry. The lookup by address and shape
        // returns it, so the expected result is computed from the very codes that the convolution
        // used.
        sd_wq* e = sd_wq_get_conv(w.data(), C, C * K);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->v2_codes, nullptr);
        qwen_conv1d_int8(want.data(), x.data(), e->codes, e->scales, e->sums, b.data(), C, C, T, K, d, e->kp, e->blk);
        // Equality with the direct kernel call shows which route was taken. The 2 percent bound on
        // the relative error and the inequality with f32 then show that the result is usable and
        // really quantised.
        EXPECT_EQ(y, want);
        double err = 0, norm = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            err += (y[i] - f32[i]) * (y[i] - f32[i]);
            norm += f32[i] * f32[i];
        }
        EXPECT_LT(std::sqrt(err / norm), 0.02);
        EXPECT_NE(y, f32);
        // A non-square shape stays in single precision without the v2 switch.
        std::vector<float> w2 = rnd((size_t)32 * C * K, 4), y2((size_t)32 * T), f2((size_t)32 * T);
        causal_conv1d(y2.data(), x.data(), w2.data(), nullptr, C, 32, T, K, d);
        sd_conv_reset_switches();
        sw.env.unset("QWEN_SD_INT8");
        causal_conv1d(f2.data(), x.data(), w2.data(), nullptr, C, 32, T, K, d);
        EXPECT_EQ(y2, f2);
    }
    {
        Switches sw;
        // The guard of the previous scope emptied the int8 cache, so the same weight is quantised
        // afresh here with the second switch on. An entry kept from before would have no v2 codes.
        sw.env.set("QWEN_SD_INT8", "1");
        sw.env.set("QWEN_SD_RES1_V2", "2");
        Switches::reset();
        causal_conv1d(y.data(), x.data(), w.data(), b.data(), C, C, T, K, d);
        sd_wq* e = sd_wq_get_conv(w.data(), C, C * K);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->v2_codes, nullptr);
        EXPECT_EQ(e->v2_tried, 1);
        EXPECT_EQ(e->v2_cp, 64);
        qwen_conv1d_int8_v2(want.data(), x.data(), e->v2_codes, e->v2_scales, e->v2_sums, b.data(), C, C, T, K, d,
                            e->v2_cp);
        EXPECT_EQ(y, want);
    }
}

/* ---- streaming stages ---- */

namespace {

// Splits T columns into pieces (1, 2, 5, then the rest) and returns each piece's columns.
std::vector<std::pair<int, int>> pieces(int T, std::initializer_list<int> sizes) {
    std::vector<std::pair<int, int>> out;
    int at = 0;
    auto it = sizes.begin();
    while (at < T) {
        // Once the listed sizes are used up, the next piece takes what is left, and the line below
        // cuts a listed size that is too long. For T = 9 and sizes 1, 2, 5 the pieces are 1, 2, 5
        // and 1.
        int n = it != sizes.end() ? *it++ : T - at;
        n = std::min(n, T - at);
        out.push_back({at, n});
        at += n;
    }
    return out;
}

std::vector<float> columns(const std::vector<float>& x, int rows, int T, int start, int n) {
    // The piece gets a row stride of its own, n instead of T, because the stages expect channel
    // rows of exactly the piece's length. putColumns reverses this when it writes a piece back
    // into the full array.
    std::vector<float> v((size_t)rows * n);
    for (int r = 0; r < rows; ++r) std::copy_n(x.begin() + (size_t)r * T + start, n, v.begin() + (size_t)r * n);
    return v;
}

void putColumns(std::vector<float>& dst, int rows, int T, int start, const std::vector<float>& src, int n) {
    for (int r = 0; r < rows; ++r) std::copy_n(src.begin() + (size_t)r * n, n, dst.begin() + (size_t)r * T + start);
}

}  // namespace

TEST(CodecStages, PiecesEqualOneCallAndTheReference) {
    Switches sw;
    qwen_set_threads(2);
    std::vector<Job> jobs;
    std::vector<std::vector<float>> got;
    std::vector<std::string> names;
    const int N = 13;
    // Transposed convolutions with tails (the decoder's kernels and strides) and without (kernel = stride).
    const struct {
        int in, out, K, s;
        // False when kernel equals stride: neighbouring frames do not overlap then, the tail has
        // no samples, and the stage is called with a null tail.
        bool tail;
    } convts[] = {{12, 6, 16, 8, true}, {6, 5, 10, 5, true}, {5, 4, 8, 4, true}, {4, 3, 6, 3, true}, {8, 8, 2, 2, false}};
    for (const auto& c : convts) {
        auto x = rnd((size_t)c.in * N, 20 + c.K), w = rnd((size_t)c.K * c.in * c.out, 21 + c.K, 0.3f),
             b = rnd(c.out, 22);
        // K - s samples per output channel are carried from one call to the next. They start as
        // zeros, which stands for silence before the stream.
        std::vector<float> tail((size_t)c.out * (c.K - c.s), 0.0f);
        std::vector<float> streamed((size_t)c.out * c.s * N, NAN);
        for (auto [at, n] : pieces(N, {1, 2, 5, 1})) {
            auto in = columns(x, c.in, N, at, n);
            auto y = take(cs_convt(in.data(), c.in, c.out, n, c.K, c.s, w.data(), b.data(), c.tail ? tail.data() : nullptr),
                          (size_t)c.out * c.s * n);  // exactly stride x n samples per call
            // A piece that starts at input frame `at` fills the output from sample at * s, so both
            // the offset and the length are scaled by the stride.
            putColumns(streamed, c.out, c.s * N, at * c.s, y, c.s * n);
        }
        std::vector<float> tail1((size_t)c.out * (c.K - c.s), 0.0f);
        auto once = take(cs_convt(x.data(), c.in, c.out, N, c.K, c.s, w.data(), b.data(), c.tail ? tail1.data() : nullptr),
                         (size_t)c.out * c.s * N);
        for (size_t i = 0; i < once.size(); ++i) ASSERT_NEAR(streamed[i], once[i], 1e-5) << "convt K" << c.K << " " << i;
        EXPECT_EQ(tail, tail1);
        // The stream holds s * N samples and leaves the rest in the tail, so the reference is cut
        // to the same length. For kernel 16 and stride 8, 13 frames make 112 samples in full and
        // 104 in the stream.
        jobs.push_back(convtJob(x, w, &b, c.in, c.out, N, c.s * N, c.K, c.s));
        got.push_back(streamed);
        names.push_back("cs_convt K" + std::to_string(c.K));
    }
    // Dilated convolutions with history, warm flag clear for the first piece only.
    for (int d : {1, 3, 9}) {
        const int in = 8, out = 8, T = 40;
        auto x = rnd((size_t)in * T, 30 + d), w = rnd((size_t)out * in * 7, 31 + d, 0.3f), b = rnd(out, 32);
        std::vector<float> hist((size_t)in * 6 * d, 0.0f), streamed((size_t)out * T);
        bool warm = false;
        // The pieces are 1, 2, 5, 2, 17 and 13 columns. With dilation 9 the history is 54 samples,
        // longer than all of them and than the whole stream, so it is built up over several calls.
        for (auto [at, n] : pieces(T, {1, 2, 5, 2, 17})) {
            auto in_ = columns(x, in, T, at, n);
            auto y = take(cs_conv1d(in_.data(), in, out, n, d, w.data(), b.data(), hist.data(), warm ? 1 : 0),
                          (size_t)out * n);
            putColumns(streamed, out, T, at, y, n);
            warm = true;
        }
        // The history holds the last 6*d inputs (zeros in front of the stream's start).
        for (int c = 0; c < in; ++c)
            for (int i = 0; i < 6 * d; ++i) {
                // For dilation 9, the first history sample stands for time 40 - 54 = -14. Samples
                // with a negative time must still be the zeros from the start.
                const int t = T - 6 * d + i;
                ASSERT_EQ(hist[(size_t)c * 6 * d + i], t >= 0 ? x[(size_t)c * T + t] : 0.0f) << d << " " << i;
            }
        jobs.push_back(convJob(x, w, &b, in, out, T, 7, d));
        got.push_back(streamed);
        names.push_back("cs_conv1d d" + std::to_string(d));
    }
    auto want = reference(jobs);
    ASSERT_EQ(want.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) expectNear(got[i], want[i], 2e-5, names[i]);
}

TEST(CodecStages, TransposedConvolutionPathsAgree) {
    // Default, per-tap direct and stacked forms give the same stream, tail included.
    const int in = 12, out = 6, K = 16, s = 8, N = 9;
    auto x = rnd((size_t)in * N, 1), w = rnd((size_t)K * in * out, 2, 0.3f), b = rnd(out, 3);
    // The stacked form is a rearrangement of the same weights and takes as many floats as the
    // original.
    std::vector<float> stack(w.size());
    qwen_convt_pack_stack(stack.data(), w.data(), in, out, K);
    std::vector<std::vector<float>> outs;
    std::string notices;
    // Path 0 uses the defaults, 1 the direct form and 2 calls the stacked function itself, while 3
    // reaches the stacked form through cs_convt and the table. Streams are stored at outs[2 *
    // path] and tails at the index after it.
    for (int path = 0; path < 4; ++path) {
        Switches sw;
        if (path == 1) sw.env.set("QWEN_SD_DIRECT_CONVT", "1");
        if (path == 3) {
            // The stack pack the decoder's load records for this weight, found through its table.
            sw.env.set("QWEN_SD_CONVT_STACK", "1");
            sw.env.set("QWEN_SD_CONVT_I8", "1");
            // The table pairs the address of a weight with that of its stacked copy. Both are
            // local vectors, so the entry is cleared again after the run and does not outlive
            // them.
            qwen_sd_convt_pack_table[0] = {w.data(), stack.data()};
        }
        Switches::reset();
        std::vector<float> tail((size_t)out * (K - s), 0.0f), streamed((size_t)out * s * N);
        if (path == 3) testing::internal::CaptureStderr();
        for (auto [at, n] : pieces(N, {1, 2, 5})) {
            auto in_ = columns(x, in, N, at, n);
            float* y = path == 2 ? cs_convt_stacked(in_.data(), in, out, n, s, stack.data(), b.data(), tail.data())
                                 : cs_convt(in_.data(), in, out, n, K, s, w.data(), b.data(), tail.data());
            putColumns(streamed, out, s * N, at * s, take(y, (size_t)out * s * n), s * n);
        }
        if (path == 3) {
            notices = testing::internal::GetCapturedStderr();
            qwen_sd_convt_pack_table[0] = {nullptr, nullptr};
        }
        outs.push_back(streamed);
        outs.push_back(tail);
    }
    // The int8 stack cannot be registered here: one notice for the process, single precision.
    EXPECT_EQ(notices, "[convt] QWEN_SD_CONVT_I8=1 but the stack was not registered; f32 path\n");
    // Paths 2 and 3 must match bit for bit, as they run the same form on the same data. The
    // different forms are compared with a tolerance below, since their sums may be built in
    // another order.
    EXPECT_EQ(outs[6], outs[4]);  // the table's pack gave exactly the stacked form
    for (int path = 1; path < 4; ++path) {
        for (size_t i = 0; i < outs[0].size(); ++i) ASSERT_NEAR(outs[2 * path][i], outs[0][i], 1e-5) << path << " " << i;
        for (size_t i = 0; i < outs[1].size(); ++i) ASSERT_NEAR(outs[2 * path + 1][i], outs[1][i], 1e-5) << path;
    }
    // The 8 overlap samples appear at the start of the next call's output: a second call over a
    // silent frame gives exactly tail + bias.
    Switches sw;
    std::vector<float> tail((size_t)out * (K - s), 0.0f), zero((size_t)in, 0.0f);
    // The output is dropped; the call is made for the tail it leaves behind.
    take(cs_convt(x.data(), in, out, N, K, s, w.data(), b.data(), tail.data()), (size_t)out * s * N);
    // The next call overwrites the tail, so the expected values have to be copied first. They
    // carry no bias: it is added when samples are put out, otherwise an overlapped sample would
    // get it twice.
    auto saved = tail;
    auto next = take(cs_convt(zero.data(), in, out, 1, K, s, w.data(), b.data(), tail.data()), (size_t)out * s);
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < s; ++i) EXPECT_FLOAT_EQ(next[(size_t)o * s + i], saved[(size_t)o * s + i] + b[o]);
}

TEST(CodecStages, DepthwiseAndFinalConvolutionsCarryTheirHistory) {
    Switches sw;
    const int C = 6, T = 23;
    auto x = rnd((size_t)C * T, 1), w = rnd((size_t)C * 7, 2), b = rnd(C, 3);
    // Reference: per channel, zeros before time 0.
    std::vector<double> dw((size_t)C * T), fin(T, 0.0);
    const float fbias = 0.125f;
    for (int c = 0; c < C; ++c)
        for (int t = 0; t < T; ++t) {
            // Two reference results are built in one loop. acc is one channel with its bias; f has
            // none because the final convolution adds up the channels into one row and gets its
            // single bias after the sum.
            double acc = b[c], f = 0;
            for (int j = 0; j < 7; ++j) {
                // Tap 6 is the current sample and tap 0 lies 6 samples back. At t = 2, taps 0 to 3
                // would read times -4 to -1 and are skipped, so taps 4 to 6 remain.
                int tau = t + j - 6;
                if (tau >= 0) {
                    acc += (double)w[(size_t)c * 7 + j] * x[(size_t)c * T + tau];
                    f += (double)w[(size_t)c * 7 + j] * x[(size_t)c * T + tau];
                }
            }
            dw[(size_t)c * T + t] = acc;
            fin[t] += f;
        }
    for (double& v : fin) v += fbias;
    for (bool withBias : {true, false}) {
        std::vector<float> hist((size_t)C * 6, 0.0f), fhist((size_t)C * 6, 0.0f), streamed((size_t)C * T), f(T, 0.0f);
        for (auto [at, n] : pieces(T, {1, 2, 5, 3})) {
            auto in = columns(x, C, T, at, n);
            auto y = take(cs_dwconv(in.data(), C, n, w.data(), withBias ? b.data() : nullptr, hist.data()),
                          (size_t)C * n);
            putColumns(streamed, C, T, at, y, n);
            // The final convolution reads its rows in place: row stride T, column offset at.
            cs_final_conv(f.data() + at, x.data(), T, at, C, n, w.data(), withBias ? &fbias : nullptr, fhist.data());
        }
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < T; ++t) {
                // The reference was made with the bias. Taking it off again gives the expected
                // value for the run without one, so the loops above need to run just once.
                double want = dw[(size_t)c * T + t] - (withBias ? 0.0 : b[c]);
                ASSERT_NEAR(streamed[(size_t)c * T + t], want, 1e-5) << c << " " << t;
            }
        for (int t = 0; t < T; ++t) ASSERT_NEAR(f[t], fin[t] - (withBias ? 0.0 : fbias), 1e-5) << t;
        for (int c = 0; c < C; ++c)
            for (int i = 0; i < 6; ++i) EXPECT_EQ(hist[(size_t)c * 6 + i], x[(size_t)c * T + T - 6 + i]);
        // Both stages must leave the same history, the last 6 input columns, although one was
        // handed separate pieces and the other read rows in place with a stride and an offset.
        EXPECT_EQ(hist, fhist);
    }
}

TEST(CodecStages, ShortPiecesShiftTheHistory) {
    Switches sw;
    // Dilation 9, 2-sample piece: the 54-sample history shifts by 2 and takes the piece at its end.
    const int C = 3, d = 9, H = 54;
    std::vector<float> hist((size_t)C * H);
    // The history is filled with its own index numbers, so a sample moved to the wrong place shows
    // by its value. For channel 0 the new sample 0 must be 2, and the last two must be 100 and
    // 101.
    for (size_t i = 0; i < hist.size(); ++i) hist[i] = (float)i;
    auto before = hist;
    auto w = rnd((size_t)C * C * 7, 1);
    const float piece[C * 2] = {100, 101, 200, 201, 300, 301};
    take(cs_conv1d(piece, C, C, 2, d, w.data(), nullptr, hist.data(), 1), (size_t)C * 2);
    for (int c = 0; c < C; ++c) {
        for (int i = 0; i < H - 2; ++i) EXPECT_EQ(hist[(size_t)c * H + i], before[(size_t)c * H + i + 2]);
        EXPECT_EQ(hist[(size_t)c * H + H - 2], piece[c * 2]);
        EXPECT_EQ(hist[(size_t)c * H + H - 1], piece[c * 2 + 1]);
    }
    // Same rule on the cold path (first call).
    std::vector<float> cold(before);
    // The first call must update the history as later calls do. It is handed the same starting
    // history, so the two buffers can be compared directly.
    take(cs_conv1d(piece, C, C, 2, d, w.data(), nullptr, cold.data(), 0), (size_t)C * 2);
    EXPECT_EQ(cold, hist);
}

TEST(CodecStages, V2ResidualConvolutionStreamsExactly) {
    Switches sw;
    const int C = 16, T = 31, d = 3;
    auto x = rnd((size_t)C * T, 1), w = rnd((size_t)C * C * 7, 2, 0.1f), b = rnd(C, 3), res = rnd((size_t)C * T, 4);
    EXPECT_EQ(cs_v2_entry(w.data(), C, 7), nullptr);  // int8 switch off
    sw.env.set("QWEN_SD_INT8", "1");
    Switches::reset();
    EXPECT_EQ(cs_v2_entry(w.data(), 18, 7), nullptr);  // not a multiple of 4
    // 772 is 4 * 193 and so passes the rule above, yet it is refused as well. Both refused shapes
    // would need more weights than w holds, so the refusal has to come before the weights are
    // read.
    EXPECT_EQ(cs_v2_entry(w.data(), 772, 7), nullptr);
    sd_wq* e = cs_v2_entry(w.data(), C, 7);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->v2_codes, nullptr);
    std::vector<float> hist((size_t)C * 6 * d, 0.0f), streamed((size_t)C * T);
    bool warm = false;
    for (auto [at, n] : pieces(T, {1, 2, 5})) {
        auto in = columns(x, C, T, at, n);
        // The residual input is cut into the same columns as the signal, because the stage adds
        // the two sample by sample within a piece.
        auto r = columns(res, C, T, at, n);
        auto y = take(cs_conv1d_v2_ctx(e, in.data(), C, n, 7, d, b.data(), hist.data(), warm ? 1 : 0, r.data()),
                      (size_t)C * n);
        putColumns(streamed, C, T, at, y, n);
        warm = true;
    }
    // Each input column is quantised on its own, so pieces give the very same bits as one call.
    std::vector<float> once((size_t)C * T);
    // The whole signal goes through the kernel in one call with no history, against pieces that
    // carry it. Equal bits show that the history replaces the missing earlier columns exactly.
    qwen_conv1d_int8_v2_ctx(once.data(), x.data(), nullptr, 0, res.data(), e->v2_codes, e->v2_scales, e->v2_sums,
                            b.data(), C, C, T, 7, d, e->v2_cp);
    EXPECT_EQ(streamed, once);
}

TEST(CodecStages, ConvNextMlpMatchesItsFormula) {
    Switches sw;
    const int C = 16, H = 40, T = 9;
    auto x = rnd((size_t)C * T, 1), res = rnd((size_t)C * T, 2), nw = rnd(C, 3), nb = rnd(C, 4),
         w1 = rnd((size_t)H * C, 5, 0.3f), b1 = rnd(H, 6), w2 = rnd((size_t)C * H, 7, 0.3f), b2 = rnd(C, 8),
         gamma = rnd(C, 9);
    for (bool biases : {true, false}) {
        std::vector<double> want((size_t)C * T);
        for (int t = 0; t < T; ++t) {
            // The normalisation works on one time column across the channels, not along time.
            // Nothing is carried between columns, so this stage needs no history.
            double mean = 0, var = 0;
            for (int c = 0; c < C; ++c) mean += x[(size_t)c * T + t];
            mean /= C;
            for (int c = 0; c < C; ++c) var += std::pow(x[(size_t)c * T + t] - mean, 2);
            // The variance is divided by C, not by C - 1. The small constant added to it under the
            // root keeps a column of equal values from causing a division by zero.
            var /= C;
            std::vector<double> xn(C), h(H);
            for (int c = 0; c < C; ++c)
                xn[c] = (x[(size_t)c * T + t] - mean) / std::sqrt(var + 1e-5) * nw[c] + (biases ? nb[c] : 0.0);
            // The first layer widens C channels to H, followed by the exact form of GELU with the
            // error function. An approximation of it has to stay within the 2e-5 tolerance used
            // below.
            for (int k = 0; k < H; ++k) {
                double s = biases ? b1[k] : 0.0;
                for (int c = 0; c < C; ++c) s += (double)w1[(size_t)k * C + c] * xn[c];
                h[k] = 0.5 * s * (1.0 + std::erf(s / std::sqrt(2.0)));
            }
            for (int c = 0; c < C; ++c) {
                double s = biases ? b2[c] : 0.0;
                for (int k = 0; k < H; ++k) s += (double)w2[(size_t)c * H + k] * h[k];
                // The residual is added unscaled; gamma scales just the output of the second
                // layer, one factor per channel.
                want[(size_t)c * T + t] = res[(size_t)c * T + t] + gamma[c] * s;
            }
        }
        cs_cnext_weights wt{nw.data(), biases ? nb.data() : nullptr, w1.data(), biases ? b1.data() : nullptr,
                            w2.data(), biases ? b2.data() : nullptr, gamma.data(), C, H};
        // The stage overwrites its input with the result, so it works on a copy and x stays
        // available for the next round.
        auto y = x;
        ASSERT_EQ(cs_convnext_mlp(&wt, y.data(), res.data(), T), 0);
        expectNear(y, want, 2e-5, biases ? "with biases" : "without biases");
        // The decoder's stage record gives the same result.
        qwen_sd_upsample_stage st{};
        // The record takes the same pointers as `wt`, including its null biases, so the two entry
        // points get identical input and their results are compared exactly.
        st.norm_w = nw.data();
        st.norm_b = wt.norm_b;
        st.pw1_w = w1.data();
        st.pw1_b = wt.b1;
        st.pw2_w = w2.data();
        st.pw2_b = wt.b2;
        st.gamma = gamma.data();
        st.channels = C;
        st.hidden = H;
        auto y2 = x;
        ASSERT_EQ(convnext_mlp(&st, y2.data(), res.data(), T), 0);
        EXPECT_EQ(y2, y);
    }
    // gamma is required: without it nothing is touched.
    cs_cnext_weights none{nw.data(), nullptr, w1.data(), nullptr, w2.data(), nullptr, nullptr, C, H};
    auto y = x;
    EXPECT_EQ(cs_convnext_mlp(&none, y.data(), res.data(), T), -1);
    EXPECT_EQ(y, x);
}

TEST(CodecStages, Int8NoticesPrintOnceAndKeepSinglePrecision) {
    Switches sw;
    const int C = 8, H = 12, T = 3;
    auto x = rnd((size_t)C * T, 1), res = rnd((size_t)C * T, 2), w1 = rnd((size_t)H * C, 3), w2 = rnd((size_t)C * H, 4),
         g = rnd(C, 5);
    cs_cnext_weights wt{nullptr, nullptr, w1.data(), nullptr, w2.data(), nullptr, g.data(), C, H};
    auto plain = x;
    // The baseline is computed while the int8 switch is still off. The two later results must
    // equal it to the bit, which shows that the fallback is the ordinary path.
    ASSERT_EQ(cs_convnext_mlp(&wt, plain.data(), res.data(), T), 0);
    sw.env.set("QWEN_SD_CNEXT_I8", "1");
    Switches::reset();
    testing::internal::CaptureStderr();
    // Two calls are made under one capture. The comparison covers the whole captured text, so a
    // second notice would fail it.
    auto a = x, b = x;
    ASSERT_EQ(cs_convnext_mlp(&wt, a.data(), res.data(), T), 0);
    ASSERT_EQ(cs_convnext_mlp(&wt, b.data(), res.data(), T), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[cnext] QWEN_SD_CNEXT_I8=1 but the weights were not registered (KleidiAI i8 off?); f32 path\n");
    EXPECT_EQ(a, plain);
    EXPECT_EQ(b, plain);
}

TEST(CodecStages, StateBuffersFollowTheDimensions) {
    Switches sw;
    // Each value of block_in repeats the block_out before it, and the first is the decoder width:
    // 48 enters the first block, 24 leaves it and enters the second.
    cs_dims d{32, 64, 48, {48, 24, 12, 8}, {24, 12, 8, 4}, {4, 3, 2, 2}};
    cs_state st{};
    ASSERT_EQ(cs_state_alloc(&st, &d), 0);
    EXPECT_EQ(st.allocated, 1);
    // The pointer is kept so that the second allocation can be seen to do nothing. If it allocated
    // again, it would leak the first buffers and lose the stream's history.
    float* first = st.res_hist[3][2];
    ASSERT_EQ(cs_state_alloc(&st, &d), 0);  // once only
    EXPECT_EQ(st.res_hist[3][2], first);
    // Every buffer is zero and as large as its channels x samples (ASan would see an overrun).
    auto zeros = [](const float* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (p[i] != 0.0f) return false;
        return true;
    };
    EXPECT_TRUE(zeros(st.cnext_hist[1], 32 * 6));
    EXPECT_TRUE(zeros(st.conv_in_hist, 32 * 6));
    EXPECT_TRUE(zeros(st.final_hist, 4 * 6));
    for (int b = 0; b < CS_BLOCKS; ++b) {
        // The tail has block_out channels of block_stride samples, 24 * 4 for the first block.
        // That equals kernel minus stride when the kernel is twice the stride.
        EXPECT_TRUE(zeros(st.up_tail[b], (size_t)d.block_out[b] * d.block_stride[b]));
        for (int u = 0; u < CS_UNITS; ++u)
            EXPECT_TRUE(zeros(st.res_hist[b][u], (size_t)d.block_out[b] * 6 * cs_unit_dilation[u]));
    }
    // Reuse of a stream: the buffer is made dirty, and cs_state_zero must clear it without giving
    // the buffers back. They are freed separately below.
    st.conv_in_hist[5] = 3.0f;
    cs_state_zero(&st);
    EXPECT_EQ(st.conv_in_hist[5], 0.0f);
    cs_state_free(&st);
    EXPECT_EQ(st.allocated, 0);
    // Dimensions out of range are refused before anything is allocated.
    cs_dims bad = d;
    bad.block_stride[2] = 0;
    EXPECT_EQ(cs_state_alloc(&st, &bad), -1);
    bad = d;
    bad.latent = 1 << 20;
    EXPECT_EQ(cs_state_alloc(&st, &bad), -1);
    // The state was freed above and then refused twice, so a pointer here would mean that a
    // refused call had allocated something before it checked the dimensions.
    EXPECT_EQ(st.cnext_hist[0], nullptr);
    // A decoder stream sizes its state from its own dimensions.
    qwen_sd_stream stream{};
    stream.dims.latent_dim = 32;
    stream.dims.cnext_hidden = 64;
    stream.dims.decoder_dim = 48;
    for (int b = 0; b < 4; ++b) {
        stream.dims.block_out[b] = d.block_out[b];
        stream.dims.block_stride[b] = d.block_stride[b];
    }
    ASSERT_EQ(cs_ensure_alloc(&stream), 0);
    // The stream's dimensions have no input widths set here, so the state derives them: the first
    // block takes the decoder width of 48, the second the output width of the first, 24.
    EXPECT_EQ(stream.conv.dims.block_in[1], 24);
    EXPECT_EQ(stream.conv.dims.block_in[0], 48);
    cs_state_free(&stream.conv);
    EXPECT_EQ(cs_dims_check(cs_dims_production()), 0);
}

TEST(CodecStages, BadArgumentsGiveNoResult) {
    Switches sw;
    // The buffers are small on purpose: the call with 1 << 30 columns names far more samples than
    // x holds, so it must be refused by its arguments alone.
    std::vector<float> x(64, 1.0f), w(64 * 7, 0.5f), hist(64 * 6 * 9, 0.0f);
    EXPECT_EQ(cs_convt(x.data(), 4, 4, 0, 4, 2, w.data(), nullptr, nullptr), nullptr);
    EXPECT_EQ(cs_convt(x.data(), 4, 4, 2, 2, 4, w.data(), nullptr, nullptr), nullptr);  // stride > kernel
    EXPECT_EQ(cs_convt(nullptr, 4, 4, 2, 4, 2, w.data(), nullptr, nullptr), nullptr);
    EXPECT_EQ(cs_dwconv(x.data(), 4, 0, w.data(), nullptr, hist.data()), nullptr);
    EXPECT_EQ(cs_conv1d(x.data(), 4, 4, 2, 0, w.data(), nullptr, hist.data(), 0), nullptr);
    EXPECT_EQ(cs_conv1d(x.data(), 4, 4, 1 << 30, 1, w.data(), nullptr, hist.data(), 0), nullptr);
}

namespace {
// In a child whose address space is capped just above what it uses: the column buffer of a large
// convolution cannot be had.
[[noreturn]] void convolutionWithoutMemory() {
    const int in = 64, out = 8, T = 20000;
    std::vector<float> x((size_t)in * T, 1.0f), w((size_t)out * in * 7, 0.5f), y((size_t)out * T, 3.0f);
    std::vector<float> small((size_t)out * 16), hist((size_t)in * 6, 0.0f);
    // A small run with the same kernel first, so that memory the libraries set aside on first use
    // is already counted when the limit is computed. Otherwise the failure could occur in a
    // library and not in the buffer under test.
    causal_conv1d(small.data(), x.data(), w.data(), nullptr, in, out, 16, 7, 1);  // libraries warmed up
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    struct rlimit lim;
    // The first number in statm is the total size of the address space in pages. The cap leaves 8
    // MiB above it, less than the 64 * 7 * 20000 floats, nearly 36 MB, of the column matrix.
    lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (rlim_t)(8 << 20);
    // Code 9 stands for a failed set-up and is kept apart from the codes for wrong behaviour.
    // Without the limit the convolution would succeed and the checks below would mean nothing.
    if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(9);
    causal_conv1d(y.data(), x.data(), w.data(), nullptr, in, out, T, 7, 1);  // needs a 35 MB column buffer
    // A later check overwrites the code of an earlier one, so the exit code names the last check
    // that failed. y was filled with 3, so zeros there must have been written by the failed call.
    int code = sd_conv_last_failed() == 1 ? 0 : 2;
    for (float v : y)
        if (v != 0.0f) code = 3;  // defined output: zeros, nothing half-written
    std::vector<float> before(hist);
    if (cs_conv1d(x.data(), in, out, T, 1, w.data(), nullptr, hist.data(), 0) != nullptr) code = 4;
    if (hist != before) code = 5;  // a failed stage leaves its history alone
    // Leaves without running destructors or exit handlers, which might themselves need memory
    // under the cap.
    _exit(code);
}
}  // namespace

TEST(CodecConvPrimitivesDeathTest, NoMemoryLeavesZerosAndReportsIt) {
    // In this style the child is a fresh start of the test program that runs just this statement,
    // so the memory limit does not touch the process running the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(convolutionWithoutMemory(), testing::ExitedWithCode(0), "");
}

namespace {
// In a child started with the shape census on (read once per process): a convolution whose weight has
// a panel leaves the same census rows as the column-matrix product it stands for, one row a chunk of
// columns for a kernel above 1 and one product for kernel 1, all on the matrix-library leaf.
[[noreturn]] void panelConvolutionCensus() {
    const int in = 4, out = 5, T = 40;
    int code = 0;
    // Returns the call count of the matching census row, 0 when there is none, and the negative
    // count when it was not marked with the matrix-library leaf. The expected counts are positive,
    // so both kinds of mismatch fail the same comparison.
    auto calls = [](int n, int k, int b) -> int64_t {
        for (int i = 0; i < qwen_census_rows(); ++i) {
            qwen_census_row_info r;
            if (qwen_census_row_get(i, &r) == 1 && r.path == QWEN_PATH_DECODER_SGEMM && r.n == n && r.k == k && r.b == b)
                return (r.leaves & (1u << QWEN_LEAF_BLAS)) != 0 ? r.calls : -r.calls;
        }
        return 0;
    };
    // The expected rows: b is the column figure under which the census files a product. Chunks of
    // 16 and 8 columns are looked up as they are, while the 40 columns of the kernel 1 call are
    // looked up under 64.
    struct Row {
        int kernel;
        int n, k, b;
        int64_t calls;
    };
    // Kernel 3: 12 column rows, 16 columns a chunk: chunks of 16, 16 and 8 columns.
    const Row rows[] = {{3, out, 12, 16, 2}, {3, out, 12, 8, 1}, {1, out, in, 64, 1}};
    std::vector<float> x = rnd((size_t)in * T, 21), y((size_t)out * T);
    const std::vector<float> w3 = rnd((size_t)out * in * 3, 22), w1 = rnd((size_t)out * in, 23);
    static int owner;
    // Code 20 marks a failed set-up. Without the packings the plain column product would run and
    // leave the same rows, so the check would pass without having tested the packed path.
    if (sd_panel_add(&owner, w3.data(), out, in, 3, 1, (size_t)in * 3, 1, 0) != 0 ||
        sd_panel_add(&owner, w1.data(), out, in, 1, 1, (size_t)in, 1, 0) != 0 ||
        sd_panel_find(w3.data(), out, in, 3, 1) == nullptr || sd_panel_find(w1.data(), out, in, 1, 1) == nullptr)
        _exit(20);
    // In bytes: a column for kernel 3 is 12 floats or 48 bytes, so 768 bytes hold 16 columns, and
    // T = 40 splits into 16, 16 and 8.
    sd_conv_set_col_limit((size_t)in * 3 * sizeof(float) * 16);
    causal_conv1d(y.data(), x.data(), w3.data(), nullptr, in, out, T, 3, 2);
    causal_conv1d(y.data(), x.data(), w1.data(), nullptr, in, out, T, 1, 1);
    int index = 0;
    for (const Row& row : rows) {
        const int64_t got = calls(row.n, row.k, row.b);
        if (got != row.calls) {
            fprintf(stderr, "kernel %d row %d x %d x %d: %lld calls\n", row.kernel, row.n, row.k, row.b, (long long)got);
            // The exit code gives the position of the last row that did not match, counted from 1;
            // the message on stderr names each such row with the count that was found.
            code = 1 + index;
        }
        ++index;
    }
    sd_panel_release(&owner);
    fflush(stderr);
    _exit(code);
}
}  // namespace

TEST(CodecConvPrimitivesDeathTest, PanelConvolutionsLeaveTheColumnProductsCensusRows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnvironment env;
    // Set before the child is started, because the child inherits the environment and reads this
    // switch once. Setting it inside the child's function could come too late.
    env.set("QWEN_SHAPE_CENSUS", "1");
    env.unset("QWEN_CENSUS_JSON");
    env.unset("QWEN_SD_PANELS");
    env.unset("QWEN_SD_INT8");
    EXPECT_EXIT(panelConvolutionCensus(), testing::ExitedWithCode(0), "");
}
