// Kernel self-test, matrix-product benchmark and gate threshold tuner, through their functions and
// the tessaril-tts-diagnose tool.
#include "tests/tts-batch/BatchFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/TempDir.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"
#include "tts-service/batch/qwen_diag.h"
#include "tts-service/batch/tools/diagnose_main.h"
#include "tts-service/kernels/qwen_batch_int8.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_load.h"

using namespace tts_batch_test;

namespace {

// Everything written to the temporary file, read from its start; the file is closed.
std::string readAndClose(FILE* f) {
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

std::string runToString(int (*fn)(FILE*), int* rc) {
    FILE* f = tmpfile();
    *rc = fn(f);
    fflush(f);
    return readAndClose(f);
}

// The same, for a run given no stream: what it printed to the standard output.
std::string runToStdout(int (*fn)(FILE*), int* rc) {
    FILE* f = tmpfile();
    fflush(stdout);
    const int saved = dup(1);
    dup2(fileno(f), 1);
    *rc = fn(nullptr);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return readAndClose(f);
}

int countLines(const std::string& text, const std::string& needle) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) n += (line + "\n").find(needle) != std::string::npos;
    return n;
}

struct Capture {
    std::vector<float> firstX;
    int calls = 0;
};
Capture g_capture;
bool g_perturb = false;
bool g_nan = false;
bool g_firstOnly = false;  // only the first product is wrong

// A bf16 kernel that records the first input and, when asked, returns wrong results.
void hookedMatvec(float* y, const uint16_t* W, const float* x, int rows, int cols) {
    if (g_capture.calls++ == 0) g_capture.firstX.assign(x, x + 2);
    for (int r = 0; r < rows; ++r) {
        float s = 0;
        for (int k = 0; k < cols; ++k) s += qwen_bf16_to_f32(W[(size_t)r * cols + k]) * x[k];
        y[r] = g_nan ? NAN : g_perturb || (g_firstOnly && g_capture.calls == 1) ? s * 1.5f + 0.1f : s;
    }
}

// A batched bf16 kernel whose results are all zero.
void zeroMatmat(float* yT, const uint16_t*, const float*, int rows, int, int n) {
    memset(yT, 0, sizeof(float) * (size_t)rows * n);
}

std::string runProgram(const std::string& program, const std::string& args, int* status) {
    std::string cmd = program + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return text;
}

std::string runTool(const std::string& args, int* status) { return runProgram(TESSARIL_DIAGNOSE_TOOL, args, status); }

}  // namespace

TEST(KernelSelfTest, PassesWithEveryGroupAndTheFixedFirstDraws) {
    int rc = -1;
    std::string text = runToString(qwen_kernel_selftest, &rc);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("\nSELF-TEST PASSED (0 cases failed)\n"), std::string::npos);
    EXPECT_EQ(text.rfind("vevo-zov kernel self-test (matvec correctness vs f32 reference)\n", 0), 0u);
    struct Group {
        const char* needle;
        int lines;
    } groups[] = {{"] matmat(B=8) vs B*matvec:", 3}, {"| argmax ", 3},          {"matmat_int8(B=8)", 3},
                  {"matvec_q4_0 vs dequant ref", 3}, {"matmat_q4_0(B=8)", 3},   {"[conv1d_int8 ch=", 4},
                  {"[conv1d_int8_v2 ch=", 20},        {"[conv1d_int8_v2 rect", 2}, {"[conv1d_int8_v2 multi in", 3},
                  {"multi-strided", 2},               {"[convt_stack in=", 15},   {"[quant_rows ", 8},
                  {"[attn_bf16kv rows", 4},           {"emulated-dot]", 2}};
    for (const Group& g : groups) EXPECT_EQ(countLines(text, g.needle), g.lines) << g.needle << "\n" << text;
    // The matrix products print five lines per case, fifteen in all; the two emulated-dot cases are fixed
    // skip lines, neither run nor counted.
    EXPECT_EQ(countLines(text, "  [ 257x 320]") + countLines(text, "  [ 257x320 ]") +
                  countLines(text, "  [3072x1024]") + countLines(text, "  [2048x1024]"),
              15)
        << text;
    EXPECT_NE(text.find("  [avx2-int8-emulated-dot] not compiled on this host (skipped)\n"
                        "  [avx2-q4-emulated-dot] not compiled on this host (skipped)\n"),
              std::string::npos)
        << text;
    // Every case line but the three bf16/int8/argmax lines (whose words are OK) ends in PASS.
    EXPECT_EQ(countLines(text, "  PASS\n"), 73 - 3) << text;
    EXPECT_EQ(countLines(text, "FAIL"), 0);
    // The streaming checks run for L = 67 and 260 and not for 5 and 1.
    EXPECT_EQ(countLines(text, "continuation exact | ctx+residual exact"), 10);
    EXPECT_EQ(countLines(text, "continuation n/a | ctx+residual n/a"), 10);
}

TEST(KernelSelfTest, CountsAFaultyKernelAndStartsFromTheSameDraws) {
    g_capture = Capture{};
    g_perturb = true;
    g_qwen_matvec_bf16_hook = hookedMatvec;
    int rc = -1;
    std::string text = runToString(qwen_kernel_selftest, &rc);
    g_qwen_matvec_bf16_hook = nullptr;
    g_perturb = false;
    ASSERT_EQ(g_capture.firstX.size(), 2u);
    EXPECT_EQ(g_capture.firstX[0], -0.6490805149078369f);
    EXPECT_EQ(g_capture.firstX[1], 0.33204519748687744f);
    // Each case's matmat(B=8) line and its bf16 word fail: six failed cases.
    EXPECT_EQ(rc, 6) << text;
    EXPECT_NE(text.find("\nSELF-TEST FAILED (6 cases failed)\n"), std::string::npos);
    EXPECT_EQ(countLines(text, "bf16 max_rel=") , 3);
    EXPECT_EQ(countLines(text, "OK | int8"), 0);
}

// A kernel whose results are not numbers fails its checks instead of passing them unmeasured.
TEST(KernelSelfTest, CountsAKernelThatReturnsNotANumber) {
    g_capture = Capture{};
    g_nan = true;
    g_qwen_matvec_bf16_hook = hookedMatvec;
    int rc = -1;
    std::string text = runToString(qwen_kernel_selftest, &rc);
    g_qwen_matvec_bf16_hook = nullptr;
    g_nan = false;
    // Each case's matmat(B=8) line and its bf16 word fail; the int8 and Q4_0 kernels are sound.
    EXPECT_EQ(rc, 6) << text;
    EXPECT_EQ(countLines(text, "bf16 max_rel=nan FAIL | int8 rel_L2="), 3) << text;
    EXPECT_EQ(countLines(text, "] matmat(B=8) vs B*matvec: L2_rel=nan  FAIL"), 3) << text;
}

// The summary counts failed cases, each case line once however many of its checks failed, and
// names one failed case in the singular.
TEST(KernelSelfTest, SummaryCountsFailedCaseLines) {
    struct Row {
        const char* name;
        bool firstMatvecWrong, batchedWrong;
        int failed;
        const char* summary;
    } rows[] = {
        {"the first bf16 product wrong", true, false, 1, "\nSELF-TEST FAILED (1 case failed)\n"},
        {"every batched bf16 product wrong", false, true, 3, "\nSELF-TEST FAILED (3 cases failed)\n"},
        {"both", true, true, 4, "\nSELF-TEST FAILED (4 cases failed)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_capture = Capture{};
        g_firstOnly = row.firstMatvecWrong;
        if (row.firstMatvecWrong) g_qwen_matvec_bf16_hook = hookedMatvec;
        if (row.batchedWrong) g_qwen_matmat_bf16_hook = zeroMatmat;
        int rc = -1;
        std::string text = runToString(qwen_kernel_selftest, &rc);
        g_qwen_matvec_bf16_hook = nullptr;
        g_qwen_matmat_bf16_hook = nullptr;
        g_firstOnly = false;
        EXPECT_EQ(rc, row.failed) << text;
        EXPECT_NE(text.find(row.summary), std::string::npos) << text;
    }
}

// Each matrix case prints its five lines in one order: the batched bf16 check first, though its
// bf16 metric is measured before it.
TEST(KernelSelfTest, EachMatrixCasePrintsItsFiveLinesInOrder) {
    int rc = -1;
    std::string text = runToString(qwen_kernel_selftest, &rc);
    const char* order[] = {"] matmat(B=8) vs B*matvec:", "] bf16 max_rel=", "] matmat_int8(B=8) vs B*matvec_int8:",
                           "] matvec_q4_0 vs dequant ref:", "] matmat_q4_0(B=8) vs B*matvec_q4_0:"};
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        for (const char* needle : order)
            if (line.find(needle) != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 15u) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_NE(lines[i].find(order[i % 5]), std::string::npos);
        // The five lines of a case share its row count.
        EXPECT_EQ(std::stoi(lines[i].substr(3, 4)), std::stoi(lines[i - i % 5].substr(3, 4)));
    }
}

// After the matrix products come 58 lines of the convolution, quantisation and attention checks,
// one per case of their tables in table order, each in its group's wording.
TEST(KernelSelfTest, ConvolutionQuantisationAndAttentionLinesFollowTheirTables) {
    int rc = -1;
    std::string text = runToString(qwen_kernel_selftest, &rc);
    EXPECT_EQ(rc, 0) << text;
    const std::string num = R"([0-9]\.[0-9]{2}e[-+][0-9]{2})";
    // The part of each line before its first "]" and a pattern for the rest.
    std::vector<std::pair<std::string, std::string>> expected;
    char head[160];
    const int conv[9][3] = {{96, 7, 1}, {192, 7, 3}, {384, 7, 9}, {768, 1, 1}, {96, 7, 1},
                            {192, 7, 3}, {384, 7, 9}, {768, 1, 1}, {96, 7, 9}};
    for (int c = 0; c < 4; ++c) {
        snprintf(head, sizeof head, "  [conv1d_int8 ch=%3d k=%d dil=%d", conv[c][0], conv[c][1], conv[c][2]);
        expected.push_back({head, " vs integer ref: rel_L2=" + num + " max_abs=" + num + "  PASS"});
    }
    for (int c = 4; c < 9; ++c)
        for (int L : {67, 5, 1, 260}) {
            snprintf(head, sizeof head, "  [conv1d_int8_v2 ch=%3d k=%d dil=%d L=%3d", conv[c][0], conv[c][1],
                     conv[c][2], L);
            const std::string words = L > 5 ? "exact" : "n/a";
            expected.push_back({head, " vs own-quant ref rel_L2=" + num + " max_abs=" + num +
                                          " \\| vs f32 conv rel_L2=" + num + " \\| continuation " + words +
                                          " \\| ctx\\+residual " + words + "  PASS"});
        }
    for (const auto& [in, k] : {std::pair{1536, 7}, std::pair{512, 3}}) {
        snprintf(head, sizeof head, "  [conv1d_int8_v2 rect in=%d out=1024 k=%d dil=1 L=33", in, k);
        expected.push_back({head, " own-quant rel_L2=" + num + " \\| f32 rel_L2=" + num + "  PASS"});
    }
    const int multi[3][4] = {{96, 96, 7, 2}, {1024, 512, 3, 2}, {96, 96, 7, 3}};
    for (const auto& m : multi) {
        snprintf(head, sizeof head, "  [conv1d_int8_v2 multi in=%d out=%d k=%d S=%d L=17", m[0], m[1], m[2], m[3]);
        expected.push_back({head, " vs single-slot oracle  PASS"});
        if (m[3] == 3) break;
        snprintf(head, sizeof head, "  [conv1d_int8_v2 multi-strided in=%d out=%d k=%d S=2 L=17", m[0], m[1], m[2]);
        expected.push_back({head, " ragged ABI oracle  PASS"});
    }
    const int convt[5][3] = {{1536, 768, 8}, {768, 384, 5}, {384, 192, 4}, {192, 96, 3}, {64, 64, 1}};
    for (const auto& c : convt)
        for (int T : {16, 5, 1}) {
            snprintf(head, sizeof head, "  [convt_stack in=%4d out=%3d k=%2d stride=%d len=%2d", c[0] / 8, c[1] / 8,
                     2 * c[2], c[2], T);
            expected.push_back(
                {head, " vs per-tap reference, two units: max\\|diff\\|/max\\|ref\\| " + num + "  PASS"});
        }
    const struct {
        int rows, K, blk;
        const char* label;
    } quant[] = {{1, 64, 32, "zeros"},
                 {1, 128, 32, "exact .5 boundaries"},
                 {1, 128, 32, "sign extremes"},
                 {3, 77, 32, "tail, K % 16 != 0"},
                 {1, 100, 64, "tail, K % blk != 0"},
                 {96, 672, 32, "decoder panel 96x7"},
                 {384, 2688, 32, "decoder panel 384x7"},
                 {768, 768, 64, "decoder panel 768x1"}};
    for (const auto& q : quant) {
        snprintf(head, sizeof head, "  [quant_rows %-22s rows=%3d K=%4d blk=%2d", q.label, q.rows, q.K, q.blk);
        expected.push_back({head, " SIMD vs scalar: bytes equal scales equal  PASS"});
    }
    const int attn[4][5] = {{64, 40, 16, 8, 128}, {137, 89, 16, 2, 128}, {17, 0, 8, 8, 64}, {200, 199, 16, 4, 128}};
    for (const auto& a : attn) {
        snprintf(head, sizeof head, "  [attn_bf16kv rows=%2d seq_k=%3d q_off=%3d heads=%2d/%-2d hd=%3d", a[0] - a[1],
                 a[0], a[1], a[2], a[3], a[4]);
        expected.push_back({head, " block vs per-row: bit-identical  PASS"});
    }
    ASSERT_EQ(expected.size(), 58u);
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
        started = started || line.rfind("  [conv1d_int8 ", 0) == 0;
        if (started && line.rfind("  [", 0) == 0) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const size_t close = lines[i].find(']');
        ASSERT_NE(close, std::string::npos);
        EXPECT_EQ(lines[i].substr(0, close), expected[i].first);
        EXPECT_TRUE(std::regex_match(lines[i].substr(close + 1), std::regex(expected[i].second))) << expected[i].second;
    }
}

TEST(MatmatBench, PrintsItsTableForTheSlotCount) {
    // The slot count the table is printed for: 1 to 64 as given, anything else (unset, "x", 0, 65) 8. Given
    // no stream, the table goes to the standard output.
    const struct {
        const char* value;
        int b;
        bool toStdout;
    } cases[] = {{"3", 3, false}, {"x", 8, false}, {nullptr, 8, false}, {"65", 8, false},
                 {"1", 1, false}, {"0", 8, false},  {"64", 64, false}, {"2", 2, true}};
    for (const auto& [value, b, toStdout] : cases) {
        SCOPED_TRACE(value ? value : "unset");
        ScopedEnv env("QWEN_BATCH_B", value);
        int rc = -1;
        std::string text = toStdout ? runToStdout(qwen_matmat_bench, &rc) : runToString(qwen_matmat_bench, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(text.rfind("matmat-bench: B=" + std::to_string(b) + ", threads=", 0), 0u) << text;
        EXPECT_EQ(countLines(text, "(6.0 MB bf16)"), 2);
        EXPECT_EQ(countLines(text, "(4.0 MB bf16)"), 1);
        std::regex row(R"(^     (bf16 |int8 |int4 )  seq +[0-9.]+ ms   batch +[0-9.]+ ms   SPEEDUP [0-9.]+x$)");
        int rows = 0;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) rows += std::regex_match(line, row);
        EXPECT_EQ(rows, 9) << text;
    }
}

// The int8 row of the table times the engine's int8 matrix-matrix product, not the integer dot
// product kernels (ids 6 and 7) that batched serving may take instead.
TEST(MatmatBench, TheInt8RowTimesThePlainInt8Product) {
    ScopedEnv env("QWEN_BATCH_B", "8");
    qwen_matmat_stats_reset();
    qwen_matmat_stats_set(1);
    int rc = -1;
    std::string text = runToString(qwen_matmat_bench, &rc);
    qwen_matmat_stats_set(0);
    EXPECT_EQ(rc, 0);
    for (int id : {6, 7}) {
        int64_t macs = 0, calls = 0;
        qwen_matmat_stats_get(id, -1, &macs, &calls);
        EXPECT_EQ(calls, 0) << "kernel " << id;
    }
    qwen_matmat_stats_reset();
}

// A candidate's crossover on a shape is the smallest B from which it wins at every larger B: a win
// needs a speedup of at least 1.05 and no faster candidate that ran (equal times are fastest for
// both). Over shapes one shape without a crossover makes the all-shapes crossover 0, while the
// easiest keeps the best shape's.
TEST(MatmatTune, CrossoverNeedsAWinAtEveryLargerBatch) {
    const struct Row {
        const char* name;
        int count, ran[2];
        double speedup[2][5];
        double ms[2][5];
        int cross[2];
    } rows[] = {
        {"wins everywhere", 1, {1, 0}, {{1.2, 1.2, 1.2, 1.2, 1.2}}, {{1, 1, 1, 1, 1}}, {1, 0}},
        {"wins at 2 and 16, loses at 8", 1, {1, 0}, {{1.0, 1.5, 1.5, 1.0, 1.5}}, {{1, 1, 1, 1, 1}}, {16, 0}},
        {"loses at 16", 1, {1, 0}, {{2, 2, 2, 2, 1.04}}, {{1, 1, 1, 1, 1}}, {0, 0}},
        {"exactly the margin", 1, {1, 0}, {{1, 1, 1.05, 1.05, 1.05}}, {{1, 1, 1, 1, 1}}, {4, 0}},
        {"equal times are fastest for both", 2, {1, 1}, {{2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}},
         {{1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}}, {1, 1}},
        {"the other is faster at 4", 2, {1, 1}, {{2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}},
         {{1, 1, 1, 1, 1}, {1, 1, 0.5, 1, 1}}, {8, 1}},
        {"a candidate that did not run neither wins nor blocks", 2, {1, 0}, {{2, 2, 2, 2, 2}, {9, 9, 9, 9, 9}},
         {{1, 1, 1, 1, 1}, {0.1, 0.1, 0.1, 0.1, 0.1}}, {1, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int c = 0; c < row.count; ++c)
            EXPECT_EQ(qwen_tune_detail::shapeCrossover(row.count, row.ran, row.ms, row.speedup, c), row.cross[c]) << c;
    }
    // Over the shapes 4, 2, 0, 8: the all-shapes crossover is 4, then 4, then 0 for good; the easiest 4, 2, 2, 2.
    int all = -1, easiest = 0;
    const int shapes[4] = {4, 2, 0, 8}, wantAll[4] = {4, 4, 0, 0}, wantEasiest[4] = {4, 2, 2, 2};
    for (int i = 0; i < 4; ++i) {
        all = qwen_tune_detail::allShapesCrossover(all, shapes[i]);
        easiest = qwen_tune_detail::easiestCrossover(easiest, shapes[i]);
        EXPECT_EQ(all, wantAll[i]) << i;
        EXPECT_EQ(easiest, wantEasiest[i]) << i;
    }
    // A first shape without a crossover: 0, and no easiest.
    EXPECT_EQ(qwen_tune_detail::allShapesCrossover(-1, 0), 0);
    EXPECT_EQ(qwen_tune_detail::easiestCrossover(0, 0), 0);
}

// Without a model folder the tuner measures the nine distinct shapes of the built-in models, equal
// shapes under one joined label; a quick run keeps those of at most 2^22 weights (shape 6 has
// exactly that many), a value beginning with 0 (or empty) keeps all.
TEST(MatmatTune, BuiltInShapesAndTheQuickRun) {
    const std::vector<std::string> all = {
        "2048x1024 0.6B q_proj + cp q_proj + cp head",          "1024x1024 0.6B k/v_proj + cp k/v_proj",
        "1024x2048 0.6B o_proj + cp o_proj + 1.7B k/v_proj",    "3072x1024 0.6B gate/up + 0.6B head + cp gate/up",
        "1024x3072 0.6B down + cp down",                        "2048x2048 1.7B q_proj + 1.7B o_proj",
        "6144x2048 1.7B gate/up",                               "2048x6144 1.7B down",
        "3072x2048 1.7B head"};
    const std::vector<std::string> quick(all.begin(), all.begin() + 6);
    const struct Row {
        const char* value;
        const std::vector<std::string>& shapes;
    } rows[] = {{nullptr, all}, {"0", all}, {"", all}, {"01", all}, {"1", quick}, {"yes", quick}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? std::string("\"") + row.value + "\"" : "unset");
        ScopedEnv env("QWEN_TUNE_QUICK", row.value);
        qtune_shape list[24];
        char text[256];
        const int n = qwen_tune_detail::shapeList(nullptr, list, text, sizeof text);
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i)
            got.push_back(std::to_string(list[i].rows) + "x" + std::to_string(list[i].cols) + " " + list[i].label);
        EXPECT_EQ(got, row.shapes);
        EXPECT_STREQ(text, "DECLARED DEFAULTS (no -d): 0.6B talker{h=1024 ffn=3072 vocab=3072}, 1.7B talker{h=2048 "
                           "ffn=6144 vocab=3072}, cp{h=1024 ffn=3072 vocab=2048}, heads=16 kv=8 head_dim=128");
    }
}

TEST(MatmatTune, QuickRunOnATinyModelWritesValidJson) {
    tessaril::test::TempDir dir{"tts-tune"};
    std::string model = modelPath();
    std::string json = (dir.path() / "tune.json").string();
    int status = -1;
    std::string text;
    ScopedEnv quick("QWEN_TUNE_QUICK", "1");
    ScopedEnv path("QWEN_TUNE_JSON", json.c_str());
    text = runTool("--matmat-tune -j 2 -d " + model, &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("talker{hidden=64 heads=4 kv=2 hd=16 ffn=128"), std::string::npos) << text;
    EXPECT_NE(text.find("══ CROSSOVER SUMMARY"), std::string::npos);
    EXPECT_NE(text.find("══ THRESHOLD INVENTORY"), std::string::npos);
    EXPECT_NE(text.find("\nJSON: " + json + "\n"), std::string::npos);
    const char* check = R"PY(
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["tool"] == "qwen_tts --matmat-tune", doc["tool"]
grid = doc["B_grid"]
assert grid == [1, 2, 4, 8, 16], grid
assert doc["threads_full"] == 2
assert len(doc["cells"]) > 0
for cell in doc["cells"]:
    assert cell["crossover_B"] == 0 or cell["crossover_B"] in grid, cell
    assert len(cell["ref_ms"]) == 5 and len(cell["ms"]) == 5 and len(cell["speedup"]) == 5
    assert cell["format"] in ("bf16", "int8", "q4_0")
    assert cell["threads"] in (1, 2)
for rec in doc["recommend"]:
    assert rec["crossover_jfull"] == 0 or rec["crossover_jfull"] in grid
# int8 measures kernel 9 and the dispatcher tail of the engine's int8 matrix-matrix product, which
# never reaches the integer dot product kernels 6 and 7.
int8 = {}
for cell in doc["cells"]:
    if cell["format"] == "int8":
        int8.setdefault((cell["label"], cell["threads"]), []).append(cell)
assert int8
for key, cells in int8.items():
    assert [c["mmk"] for c in cells] == [9, -1], (key, cells)
    assert cells[0]["kernel"] == "int8 SDOT loop over B", cells[0]
    assert cells[1]["kernel"].startswith("tail: "), cells[1]
    assert cells[1]["fired_mmk"] not in (6, 7), cells[1]
)PY";
    std::string script = (dir.path() / "check.py").string();
    std::ofstream(script) << check;
    EXPECT_EQ(tts_test::runPython(script, {json}), 0);
}

// The tuner measures the shapes of a model folder's talker (and its code predictor when the
// folder names one); with one engine thread it measures only j=1 and shows "(=j=1)" for j=full.
// The one kernel it asks for by id (9) gets the one configuration line; every other gated kernel
// is listed as not dispatchable here.
TEST(MatmatTune, ModelFolderShapesThreadCountAndInventory) {
    tessaril::test::TempDir dir{"tts-tune-shapes"};
    const std::string talker = R"("hidden_size": 64, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
    "intermediate_size": 96, "vocab_size": 160)";
    const struct Row {
        const char* name;
        std::string config;
        int threads;
        const char* shapes;  // the shapes text after the folder's config path
        std::vector<std::string> labels;
    } rows[] = {
        {"talker only, one thread", "{\"talker_config\": {" + talker + "}}", 1,
         "  talker{hidden=64 heads=4 kv=2 hd=16 ffn=96 vocab=160}  cp{hidden=0 ffn=0 vocab=0}",
         {"talker q_proj + talker o_proj", "talker k/v_proj", "talker gate/up", "talker down", "talker head"}},
        {"with a code predictor, two threads",
         "{\"talker_config\": {" + talker +
             ", \"code_predictor_config\": {\"hidden_size\": 32, \"num_attention_heads\": 2, \"num_key_value_heads\": 2,"
             " \"head_dim\": 16, \"intermediate_size\": 64, \"vocab_size\": 128}}}",
         2, "  talker{hidden=64 heads=4 kv=2 hd=16 ffn=96 vocab=160}  cp{hidden=32 ffn=64 vocab=128}",
         // A code-predictor shape equal to a listed one joins its label.
         {"talker q_proj + talker o_proj", "talker k/v_proj + cp down", "talker gate/up", "talker down", "talker head",
          "cp q_proj + cp k/v_proj + cp o_proj", "cp gate/up", "cp head"}},
    };
    const int saved = qwen_get_threads();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = (dir.path() / std::to_string(row.threads)).string();
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/config.json") << row.config;
        ScopedEnv quick("QWEN_TUNE_QUICK", nullptr);
        ScopedEnv json("QWEN_TUNE_JSON", nullptr);
        qwen_set_threads(row.threads);
        FILE* f = tmpfile();
        EXPECT_EQ(qwen_matmat_tune(f, folder.c_str()), 0);
        fflush(f);
        const std::string text = readAndClose(f);
        qwen_set_threads(saved);
        EXPECT_NE(text.find("  shapes   : " + folder + "/config.json" + row.shapes + "\n"), std::string::npos) << text;
        std::vector<std::string> measured;
        std::istringstream in(text);
        std::string line;
        std::smatch m;
        const std::regex shapeLine(R"(^── (.+)  \[[0-9]+ x [0-9]+\]  \(.*$)");
        // The lines of the configuration and inventory sections, up to the blank line that ends each.
        std::vector<std::string> config, inventory, *section = nullptr;
        while (std::getline(in, line)) {
            if (std::regex_match(line, m, shapeLine)) measured.push_back(m[1]);
            if (line.rfind("══ CONFIGURATION FOR THIS BOX", 0) == 0) section = &config;
            else if (line.rfind("══ THRESHOLD INVENTORY", 0) == 0) section = &inventory;
            else if (line.empty()) section = nullptr;
            else if (section && line.rfind("   kernel ", 0) != 0) section->push_back(line);
        }
        EXPECT_EQ(measured, row.labels) << text;
        EXPECT_NE(text.find(" j=" + std::to_string(row.threads) + "   B x matvec (reference)"), std::string::npos);
        EXPECT_EQ(text.find(" j=2   ") != std::string::npos, row.threads == 2) << text;
        EXPECT_EQ(text.find("(=j=1)") != std::string::npos, row.threads == 1) << text;
        ASSERT_EQ(config.size(), 1u) << text;
        EXPECT_NE(config[0].find("# int8 SDOT loop over B "), std::string::npos) << config[0];
        int undispatchable = 0, kernel9 = 0;
        for (const std::string& l : inventory) {
            if (l.find("max_b is deliberately") != std::string::npos) break;
            if (l.rfind("   int8 SDOT loop over B ", 0) == 0) {
                ++kernel9;
                EXPECT_EQ(l.find("NOT DISPATCHABLE"), std::string::npos) << l;
            } else {
                const char* answer = "NOT DISPATCHABLE HERE (ISA / kernel permission) — the box will answer";
                EXPECT_NE(l.find(answer), std::string::npos) << l;
                ++undispatchable;
            }
        }
        EXPECT_EQ(kernel9, 1) << text;
        EXPECT_GT(undispatchable, 0) << text;
    }
}

TEST(DiagnoseTool, RunsTheKernelSelfTestAndRefusesBadArguments) {
    int status = -1;
    std::string text = runTool("--kernel-selftest -j 1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("SELF-TEST PASSED (0 cases failed)"), std::string::npos) << text;
    {
        ScopedEnv novnni("QWEN_NO_VNNI", "1");
        text = runTool("--kernel-selftest -j 8", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(text.find("SELF-TEST PASSED (0 cases failed)"), std::string::npos) << text;
    }
    struct Bad {
        const char* args;
        const char* message;
    } bad[] = {{"", "usage:"},
               {"--frobnicate", "Error: unknown argument --frobnicate"},
               {"--batch-test", "Error: --batch-test needs a model folder (-d)"},
               {"--kernel-selftest -j 0", "Error: -j needs a thread count"},
               {"--kernel-selftest --matmat-bench", "Error: choose one mode"}};
    for (const Bad& b : bad) {
        text = runTool(b.args, &status);
        EXPECT_EQ(status, 2) << b.args;
        EXPECT_NE(text.find(b.message), std::string::npos) << b.args << ": " << text;
    }
}

// The diagnose tool runs the batched path's modes from its command line.
TEST(DiagnoseTool, RunsTheBatchedDiagnosticsAndServingModes) {
    const std::string tool = TESSARIL_DIAGNOSE_TOOL;
    int status = -1;
    std::string text = runProgram(tool, "--kernel-selftest -j 1", &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("\nSELF-TEST PASSED (0 cases failed)\n"), std::string::npos) << text;
    {
        ScopedEnv b("QWEN_BATCH_B", "3");
        text = runProgram(tool, "--matmat-bench -j 1", &status);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("B=3"), std::string::npos) << text;
    }
    {
        tessaril::test::TempDir dir{"tts-service-tune"};
        std::string json = (dir.path() / "tune.json").string();
        ScopedEnv quick("QWEN_TUNE_QUICK", "1");
        ScopedEnv path("QWEN_TUNE_JSON", json.c_str());
        text = runProgram(tool, "--matmat-tune -j 1 -d " + modelPath(), &status);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("\nJSON: " + json + "\n"), std::string::npos) << text;
        std::ifstream written(json);
        std::string doc((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
        EXPECT_NE(doc.find("\"tool\""), std::string::npos) << doc;
    }
    struct Refused {
        const char* args;
        int status;
        const char* message;
    } refused[] = {{"--serve < /dev/null", 2, "Error: --serve needs a model folder (-d)"},
                   {"--batch-test", 2, "Error: --batch-test needs a model folder (-d)"},
                   {"--batch-bench -d /nonexistent", 1, "Error: cannot load the model in /nonexistent"},
                   {"--serve --slots 65 -d /tmp", 2, "Error: --slots needs a slot count from 1 to 64"},
                   {"--serve --max-request-seconds 0 -d /tmp", 2, "Error: --max-request-seconds needs whole seconds"},
                   {"--kernel-selftest --serve", 2, "Error: choose one mode"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.args);
        text = runProgram(tool, r.args, &status);
        EXPECT_EQ(status, r.status) << text;
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
}

// The diagnose tool's command line runs the batched self-test, benchmark and serving mode on a loaded
// model (in this process, where the model's small speech decoder loads).
TEST(DiagnoseTool, CommandLineRunsTheBatchedPathOnALoadedModel) {
    tessaril::test::TempDir dir{"tts-service-serve"};
    const std::string input = (dir.path() / "texts.txt").string();
    std::ofstream(input) << "One short line.\n\nAnd another one.\n";
    const std::string model = modelPath(), out = dir.path().string();
    ScopedEnv b("QWEN_BATCH_B", "2");
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    struct Run {
        std::vector<std::string> args;
        const char* needle;
    } runs[] = {{{"--batch-test", "-d", model}, "\nbatch-test: PASS\n"},
                {{"--batch-bench", "-d", model}, "batch-bench: B=2 K=50 (100 frames) threads="},
                {{"--serve", "--slots", "2", "--max-request-seconds", "2", "-d", model, "-o", out},
                 "request 2: "}};
    qwen_tts_set_decoder_load_hook(loadSmallDecoder);
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args[0]);
        std::vector<char*> argv{(char*)"tessaril-tts-diagnose"};
        for (const std::string& a : r.args) argv.push_back((char*)a.c_str());
        // Standard input holds the texts for the serving mode.
        const int savedIn = dup(0), fd = open(input.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        dup2(fd, 0);
        close(fd);
        int rc = -9;
        testing::internal::CaptureStdout();
        std::string err = captureStderr([&] { rc = tts_diagnose_main((int)argv.size(), argv.data()); });
        std::string text = testing::internal::GetCapturedStdout() + err;
        dup2(savedIn, 0);
        close(savedIn);
        clearerr(stdin);
        EXPECT_EQ(rc, 0) << text;
        EXPECT_NE(text.find(r.needle), std::string::npos) << text;
    }
    qwen_tts_set_decoder_load_hook(nullptr);
    qwen_tts_set_batch_max_frames(0);
    // One WAV per text line, each capped at 2 s (25 frames of 1920 samples).
    for (const char* wav : {"1.wav", "2.wav"}) {
        SCOPED_TRACE(wav);
        ASSERT_TRUE(std::filesystem::exists(dir.path() / wav));
        const auto bytes = std::filesystem::file_size(dir.path() / wav);
        EXPECT_GT(bytes, 44u);
        EXPECT_LE(bytes, 44u + 2u * 32u * 1920u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "3.wav"));
}

namespace {

// Runs the front end in this process with `input` as standard input; the status and what it printed.
std::string runFrontEnd(const std::vector<std::string>& args, const std::string& input, int* rc) {
    std::vector<char*> argv{(char*)"tessaril-tts-diagnose"};
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    const int savedIn = dup(0), fd = open(input.c_str(), O_RDONLY);
    if (fd < 0) return "cannot open " + input;
    dup2(fd, 0);
    close(fd);
    testing::internal::CaptureStdout();
    std::string err = captureStderr([&] { *rc = tts_diagnose_main((int)argv.size(), argv.data()); });
    std::string text = testing::internal::GetCapturedStdout() + err;
    dup2(savedIn, 0);
    close(savedIn);
    clearerr(stdin);
    return text;
}

// Samples of a 16-bit mono WAV as written by the tool (44-byte header).
long wavSamples(const std::filesystem::path& wav) { return ((long)std::filesystem::file_size(wav) - 44) / 2; }

}  // namespace

// The batch mode generates every text of its input, blank lines skipped, and writes one WAV per
// text; with a gap it writes all texts into one WAV with that silence between them.
TEST(DiagnoseTool, BatchModeWritesOneWavPerTextOrOneJoinedWav) {
    tessaril::test::TempDir dir{"tts-service-batch"};
    const std::string input = (dir.path() / "texts.txt").string();
    std::ofstream(input) << "One short line.\n\nAnd another one.\r\nA third.";
    const std::string model = modelPath(), out = dir.path().string();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    qwen_tts_set_decoder_load_hook(loadSmallDecoder);
    int rc = -9;
    std::string text = runFrontEnd({"--batch", "-d", model, "-o", out}, input, &rc);
    EXPECT_EQ(rc, 0) << text;
    const std::regex line(R"(text (\d): (\d+) frames, (\d+) samples, (\d+\.\d\d) s, (ended|truncated at the frame cap) -> (.*)\n)");
    int seen = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it, ++seen) {
        const std::smatch& m = *it;
        SCOPED_TRACE(m.str(0));
        EXPECT_EQ(std::stoi(m[1]), seen + 1);
        const int frames = std::stoi(m[2]);
        const long samples = std::stol(m[3]);
        EXPECT_GT(frames, 0);
        // The frame cap is never below 32 frames.
        EXPECT_LE(frames, 32);
        EXPECT_EQ(m[5] == "truncated at the frame cap", frames == 32);
        // One frame decodes to 80 ms of audio.
        EXPECT_EQ(samples, frames * 1920L);
        EXPECT_NEAR(std::stod(m[4]), samples / 24000.0, 0.006);
        const std::filesystem::path wav = dir.path() / (std::to_string(seen + 1) + ".wav");
        EXPECT_EQ(m[6], wav.string());
        ASSERT_TRUE(std::filesystem::exists(wav));
        EXPECT_EQ(wavSamples(wav), samples);
    }
    EXPECT_EQ(seen, 3) << text;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "4.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "batch.wav"));

    // Joined: the three texts plus two gaps of 0.5 s (12000 samples each).
    text = runFrontEnd({"--batch", "--gap", "0.5", "-d", model, "-o", out}, input, &rc);
    EXPECT_EQ(rc, 0) << text;
    const std::filesystem::path joined = dir.path() / "batch.wav";
    ASSERT_TRUE(std::filesystem::exists(joined)) << text;
    const std::regex counted(R"(text (\d): (\d+) frames, (ended|truncated at the frame cap)\n)");
    long frames = 0;
    seen = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), counted), end; it != end; ++it, ++seen) {
        EXPECT_EQ(std::stoi((*it)[1]), seen + 1);
        frames += std::stol((*it)[2]);
    }
    EXPECT_EQ(seen, 3) << text;
    EXPECT_EQ(wavSamples(joined), frames * 1920L + 2 * 12000L) << text;
    EXPECT_NE(text.find("joined: " + std::to_string(wavSamples(joined)) + " samples, "), std::string::npos) << text;

    // An input without a text is refused after loading.
    const std::string empty = (dir.path() / "empty.txt").string();
    std::ofstream(empty) << "\n\n";
    text = runFrontEnd({"--batch", "-d", model, "-o", out}, empty, &rc);
    EXPECT_EQ(rc, 1) << text;
    EXPECT_NE(text.find("Error: --batch reads one text per line from standard input; none was given"),
              std::string::npos)
        << text;
    qwen_tts_set_decoder_load_hook(nullptr);
    qwen_tts_set_batch_max_frames(0);
}

// The batch mode's arguments are checked before any model is loaded.
TEST(DiagnoseTool, BatchModeRefusesBadArguments) {
    struct Refused {
        const char* args;
        int status;
        const char* message;
    } refused[] = {{"--batch < /dev/null", 2, "Error: --batch needs a model folder (-d)"},
                   {"--batch --gap -1 -d /tmp", 2, "Error: --gap needs seconds of silence from 0 to 60"},
                   {"--batch --gap 61 -d /tmp", 2, "Error: --gap needs seconds of silence from 0 to 60"},
                   {"--batch --gap half -d /tmp", 2, "Error: --gap needs seconds of silence from 0 to 60"},
                   {"--batch -d /nonexistent < /dev/null", 1, "Error: cannot load the model in /nonexistent"},
                   {"--batch --serve", 2, "Error: choose one mode"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.args);
        int status = -1;
        std::string text = runTool(r.args, &status);
        EXPECT_EQ(status, r.status) << text;
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
}
