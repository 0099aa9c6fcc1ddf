#include "KernelTestSupport.hpp"

#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessaril::tts_kernels_test;

namespace {

std::vector<uint16_t> bf16Of(const std::vector<float>& v) {
    std::vector<uint16_t> b;
    for (float f : v) b.push_back(toBf16(f));
    return b;
}

int q4Code(const q4_0_block& b, int j) { return ((b.qs[j / 2] >> ((j & 1) * 4)) & 15) - 8; }
int q2Code(const q2_0_block& b, int j) { return (b.qs[j / 4] >> (2 * (j % 4))) & 3; }
int q6Code(const q6_0_block& b, int j) {
    int lo = (b.ql[j / 2] >> ((j & 1) * 4)) & 15;
    int hi = (b.qh[(j % 4) + 4 * (j / 16)] >> (2 * ((j / 4) % 4))) & 3;
    return (hi << 4) | lo;
}

template <typename T>
void writeFile(const std::filesystem::path& p, const std::vector<int32_t>& header, const std::vector<T>& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(header.data()), header.size() * 4);
    f.write(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(T));
}

std::vector<char> readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

template <typename T>
std::vector<char> bytesOf(const T* p, size_t n) {
    return std::vector<char>(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(p) + n * sizeof(T));
}

int runReference(const std::string& in, const std::string& out) {
    std::string script = std::string(std::getenv("TESSARIL_SOURCE_DIR")) + "/tests/tools/tts_kernels_quant_reference.py";
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/python3", "python3", script.c_str(), in.c_str(), out.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(TtsKernelsQuant, HalfConversionRoundsToNearestEven) {
    EXPECT_EQ(qwen_f64_to_f16(1.0), 0x3c00);
    EXPECT_EQ(qwen_f64_to_f16(-2.0), 0xc000);
    EXPECT_EQ(qwen_f64_to_f16(65504.0), 0x7bff);
    EXPECT_EQ(qwen_f64_to_f16(65520.0), 0x7c00);
    EXPECT_EQ(qwen_f64_to_f16(1.0 + 1.0 / 2048), 0x3c00);             // tie -> even
    EXPECT_EQ(qwen_f64_to_f16(1.0 + 3.0 / 2048), 0x3c02);             // tie -> even (up)
    EXPECT_EQ(qwen_f64_to_f16(1.0 + 1.0 / 2048 + 1e-12), 0x3c01);     // straight from double, no double rounding
    EXPECT_EQ(qwen_f64_to_f16(std::ldexp(1.0, -24)), 0x0001);
    EXPECT_EQ(qwen_f64_to_f16(std::ldexp(1.0, -25)), 0x0000);
    EXPECT_EQ(qwen_f64_to_f16(std::ldexp(1.0, -14)), 0x0400);
    for (uint32_t h = 0; h < 0x7c00; h += 7) EXPECT_EQ(qwen_f32_to_f16(qwen_f16_to_f32((uint16_t)h)), h);
}

TEST(TtsKernelsQuant, EdgeCasesOfTheWeightFormats) {
    // int8: all-zero row gets scale 0 and codes 0; 2.5 is even-rounded in the body, away in the tail.
    std::vector<float> row(16, 0.0f);
    int8_t codes[16];
    float scale = -1;
    qwen_quantize_bf16_to_int8(bf16Of(row).data(), 1, 16, codes, &scale);
    EXPECT_EQ(scale, 0.0f);
    for (int8_t c : codes) EXPECT_EQ(c, 0);
    // amax 127 gives inverse 1, so 2.5 maps to 2.5 exactly.
    std::vector<float> r2 = {127, 2.5f, 0, 0, 0, 0, 0, 0, 2.5f, -2.5f};
    int8_t c2[10];
    qwen_quantize_bf16_to_int8(bf16Of(r2).data(), 1, 10, c2, &scale);
    EXPECT_EQ(c2[0], 127);
    EXPECT_EQ(c2[1], 2);
    EXPECT_EQ(c2[8], 3);
    EXPECT_EQ(c2[9], -3);

    // Q4_0: +a first, -a later: m = +a, d negative, +a stored as -8 (nibble 0).
    std::vector<float> blk(32, 0.5f);
    blk[3] = 4.0f;
    blk[20] = -4.0f;
    q4_0_block q4;
    qwen_quantize_bf16_to_q4_0(bf16Of(blk).data(), 1, 32, &q4);
    EXPECT_LT(qwen_f16_to_f32(q4.d), 0.0f);
    EXPECT_EQ(q4Code(q4, 3), -8);
    EXPECT_EQ(q4Code(q4, 20), 7);  // -4 * (-8/4) = 8, clamped to 7
    EXPECT_EQ(q4Code(q4, 0), -1);  // 0.5 * -2 = -1
    // Elements 2i and 2i+1 share byte i.
    EXPECT_EQ(q4.qs[1] & 15, q4Code(q4, 2) + 8);
    EXPECT_EQ(q4.qs[1] >> 4, q4Code(q4, 3) + 8);

    // All-zero block under both rules: d = 0 and sixteen bytes 0x88.
    std::vector<uint16_t> zeros(32, 0);
    for (int naive : {0, 1}) {
        qwen_quant_set_switches(naive, 0);
        q4_0_block z;
        qwen_quantize_bf16_to_q4_0(zeros.data(), 1, 32, &z);
        EXPECT_EQ(z.d, 0);
        for (uint8_t b : z.qs) EXPECT_EQ(b, 0x88);
    }
    // Plain rule: d = amax/7 in fp16, codes rounded away from zero.
    std::vector<float> p(32, 0.0f);
    p[0] = 7.0f;
    p[1] = -3.5f;  // 3.5 / 1 -> -4 (away)
    qwen_quantize_bf16_to_q4_0(bf16Of(p).data(), 1, 32, &q4);
    EXPECT_EQ(qwen_f16_to_f32(q4.d), 1.0f);
    EXPECT_EQ(q4Code(q4, 0), 7);
    EXPECT_EQ(q4Code(q4, 1), -4);
    qwen_quant_set_switches(0, 0);

    // Q2_0: a zero weight is code 2, -amax/3 is code 1; an all-zero block is all 2 with d = 0.
    std::vector<float> q2v(32, 0.0f);
    q2v[0] = 3.0f;
    q2v[1] = -1.0f;
    q2_0_block q2;
    qwen_quantize_bf16_to_q2_0(bf16Of(q2v).data(), 1, 32, &q2);
    EXPECT_EQ(q2Code(q2, 2), 2);
    EXPECT_EQ(q2Code(q2, 1), 1);
    EXPECT_EQ(q2Code(q2, 0), 3);
    qwen_quantize_bf16_to_q2_0(zeros.data(), 1, 32, &q2);
    EXPECT_EQ(q2.d, 0.0f);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(q2Code(q2, j), 2);

    // Q6_0: a scale that underflows in fp16 stores code 32 everywhere; codes round-trip.
    std::vector<float> tiny(32, 1e-30f);
    q6_0_block q6;
    qwen_quantize_bf16_to_q6_0(bf16Of(tiny).data(), 1, 32, &q6);
    EXPECT_EQ(q6.d, 0);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(q6Code(q6, j), 32);
    std::vector<float> ramp(32);
    for (int j = 0; j < 32; ++j) ramp[j] = (float)(j - 16);
    qwen_quantize_bf16_to_q6_0(bf16Of(ramp).data(), 1, 32, &q6);
    float deq[32];
    qwen_dequant_row_q6_0(deq, &q6, 32);
    for (int j = 0; j < 32; ++j) EXPECT_NEAR(deq[j], ramp[j], 0.27f) << j;
    for (int j = 0; j < 32; ++j) EXPECT_GE(q6Code(q6, j), 1);

    // 40 columns: one block per row in every block format; the source stride stays 40.
    auto src = randomBf16(2 * 40, 3);
    q4_0_block two4[2];
    qwen_quantize_bf16_to_q4_0(src.data(), 2, 40, two4);
    q4_0_block second;
    qwen_quantize_bf16_to_q4_0(src.data() + 40, 1, 32, &second);
    EXPECT_EQ(std::memcmp(&two4[1], &second, sizeof(second)), 0);
}

TEST(TtsKernelsQuant, ActivationQuantisers) {
    // Whole vector: zero vector gives zero codes and scale 0.
    std::vector<float> zero(70, 0.0f);
    int8_t codes[70];
    int32_t sums[2] = {5, 5};
    EXPECT_EQ(q6_quant_act(codes, sums, zero.data(), 70), 0.0f);
    EXPECT_EQ(sums[0], 0);
    EXPECT_EQ(sums[1], 0);
    // 70 values: two block sums only.
    auto x = randomFloats(70, 9);
    int32_t three[3] = {0, 0, 777};
    float s = q6_quant_act(codes, three, x.data(), 70);
    EXPECT_GT(s, 0.0f);
    int32_t expect0 = 0;
    for (int j = 0; j < 32; ++j) expect0 += codes[j];
    EXPECT_EQ(three[0], expect0);
    EXPECT_EQ(three[2], 777);

    // Block rows: zero block gets scale 1; blocks beyond the row are scale 1 and zero; padding zero;
    // the vector loop and the scalar loop agree.
    std::vector<float> rows = randomFloats(3 * 50, 11);
    for (int j = 0; j < 32; ++j) rows[50 + j] = 0.0f;
    for (int simd : {0, 1}) {
        qwen_quant_set_switches(0, simd ? 0 : 1);
        std::vector<int8_t> dst(3 * 96, 99);
        std::vector<float> sc(3 * 3, -1);
        qwen_int8_quant_rows(dst.data(), sc.data(), rows.data(), 3, 50, 96, 32);
        EXPECT_EQ(sc[3], 1.0f);
        for (int j = 0; j < 32; ++j) EXPECT_EQ(dst[96 + j], 0);
        EXPECT_EQ(sc[2], 1.0f);
        for (int j = 50; j < 96; ++j) EXPECT_EQ(dst[j], 0) << j;
        static std::vector<int8_t> first;
        if (simd == 0) first = dst;
        else EXPECT_EQ(first, dst);
    }
    qwen_quant_set_switches(0, 0);
}

// Every quantiser byte for byte against the independent numpy reference.
TEST(TtsKernelsQuant, MatchesIndependentReferenceByteForByte) {
    KernelStateGuard guard;
    tessaril::test::TempDir dir;
    const int rows = 24, cols = 200;  // 6 blocks + 8 dropped columns; int8 tail of 0
    auto w = randomFloats((size_t)rows * cols, 21);
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < cols; ++j) w[(size_t)r * cols + j] *= std::pow(2.0f, (float)(r % 7) - 3.0f);
    for (int j = 0; j < cols; ++j) w[5 * cols + j] = 0.0f;           // zero row
    for (int j = 0; j < 32; ++j) w[7 * cols + 32 + j] = (j % 5) - 2;  // ties and repeated magnitudes
    w[9 * cols + 3] = 4.0f;
    w[9 * cols + 9] = -4.0f;
    auto wb = bf16Of(w);
    writeFile(dir.path() / "weights.bin", {rows, cols}, wb);
    const int arows = 3, acols = 1000, step = 1024, block = 64;
    auto a = randomFloats((size_t)arows * acols, 22, 3.0f);
    for (int j = 0; j < 64; ++j) a[acols + 64 + j] = 0.0f;
    writeFile(dir.path() / "acts.bin", {arows, acols, step, block}, a);
    std::filesystem::create_directory(dir.path() / "out");
    ASSERT_EQ(runReference(dir.path().string(), (dir.path() / "out").string()), 0);
    auto ref = [&](const char* name) { return readFile(dir.path() / "out" / name); };

    std::vector<int8_t> c8((size_t)rows * cols);
    std::vector<float> s8(rows);
    qwen_quantize_bf16_to_int8(wb.data(), rows, cols, c8.data(), s8.data());
    EXPECT_EQ(bytesOf(c8.data(), c8.size()), ref("int8_codes.bin"));
    EXPECT_EQ(bytesOf(s8.data(), s8.size()), ref("int8_scales.bin"));
    int nb = cols / 32;
    std::vector<q4_0_block> q4((size_t)rows * nb);
    qwen_quantize_bf16_to_q4_0(wb.data(), rows, cols, q4.data());
    EXPECT_EQ(bytesOf(q4.data(), q4.size()), ref("q4_0.bin"));
    std::vector<q6_0_block> q6((size_t)rows * nb);
    qwen_quantize_bf16_to_q6_0(wb.data(), rows, cols, q6.data());
    EXPECT_EQ(bytesOf(q6.data(), q6.size()), ref("q6_0.bin"));
    std::vector<q2_0_block> q2((size_t)rows * nb);
    qwen_quantize_bf16_to_q2_0(wb.data(), rows, cols, q2.data());
    EXPECT_EQ(bytesOf(q2.data(), q2.size()), ref("q2_0.bin"));

    std::vector<int8_t> ac(acols);
    std::vector<int32_t> sums(acols / 32);
    float sx = q6_quant_act(ac.data(), sums.data(), a.data(), acols);
    EXPECT_EQ(bytesOf(ac.data(), ac.size()), ref("act_codes.bin"));
    EXPECT_EQ(bytesOf(&sx, 1), ref("act_scale.bin"));
    EXPECT_EQ(bytesOf(sums.data(), sums.size()), ref("q6_sums.bin"));
    for (int isa : isaLevels()) {
        qwen_isa_force(isa);
        std::vector<int8_t> rc((size_t)arows * step);
        std::vector<float> rs((size_t)arows * (step / block));
        qwen_int8_quant_rows(rc.data(), rs.data(), a.data(), arows, acols, step, block);
        EXPECT_EQ(bytesOf(rc.data(), rc.size()), ref("rows_codes.bin")) << isa;
        EXPECT_EQ(bytesOf(rs.data(), rs.size()), ref("rows_scales.bin")) << isa;
    }
}

// The Q4_0 rule is chosen once from "QWEN_Q4_NAIVE": any non-empty value, "0" included, selects the
// plain amax/7 rule. Each case runs in a fresh process, where the switch is still unread; the block
// (7, -3.5, zeros) has the scale 1.0 under the plain rule and the weighted fit -0.875 otherwise.
// Exit status: 1 for the plain rule, 2 for the fitted one, 3 when the choice changed after the first.
TEST(TtsKernelsQuantDeathTest, PlainQ4RuleFollowsTheVariableOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;  // null: unset
        int status;
    } cases[] = {{"1", 1}, {"0", 1}, {"no", 1}, {"", 2}, {nullptr, 2}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.value) setenv("QWEN_Q4_NAIVE", c.value, 1);
                else unsetenv("QWEN_Q4_NAIVE");
                std::vector<float> p(32, 0.0f);
                p[0] = 7.0f;
                p[1] = -3.5f;
                auto scaleNow = [&] {
                    q4_0_block b;
                    qwen_quantize_bf16_to_q4_0(bf16Of(p).data(), 1, 32, &b);
                    return qwen_f16_to_f32(b.d);
                };
                const float first = scaleNow();
                if (c.value) unsetenv("QWEN_Q4_NAIVE");
                else setenv("QWEN_Q4_NAIVE", "1", 1);
                if (scaleNow() != first) std::exit(3);
                std::exit(first == 1.0f ? 1 : first == -0.875f ? 2 : 4);
            },
            testing::ExitedWithCode(c.status), "")
            << (c.value ? c.value : "unset");
    }
}
