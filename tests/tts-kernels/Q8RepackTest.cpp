#include "KernelTestSupport.hpp"

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/kernels/qwen_q8_repack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

using tessaril::test::ScopedEnvironment;
using tessaril::test::TempDir;
using tessaril::test::writeFile;
using namespace tessaril::tts_kernels_test;

namespace {

// Keys of registrations a test does not retire stay unique for the life of the process: they
// (and bf16 matrices registered under their own address) are allocated and never freed.
const void* freshKey() { return new char(0); }

std::vector<q8_0_block> randomQ8(int rows, int cols, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> code(-127, 127);
    std::uniform_real_distribution<float> scale(0.0005f, 0.02f);
    std::vector<q8_0_block> w((size_t)rows * (cols / 32));
    for (auto& b : w) {
        b.d = qwen_f32_to_f16(scale(gen));
        for (auto& q : b.qs) q = (int8_t)code(gen);
    }
    return w;
}

// Activation quantiser written from its definition: per block of 32, a = max |x|, d = a / 127
// (as the single-precision constant), codes round(x * 127 / a) with ties to even.
std::vector<q8_0_block> refQuantAct(const float* x, int k) {
    std::vector<q8_0_block> out((size_t)(k / 32));
    for (int b = 0; b < k / 32; ++b) {
        float a = 0.0f;
        for (int i = 0; i < 32; ++i) a = std::max(a, std::fabs(x[b * 32 + i]));
        float d = a * 0.007874016f;
        float inv = d == 0.0f ? 0.0f : 127.0f / a;
        out[b].d = qwen_f32_to_f16(d);
        for (int i = 0; i < 32; ++i) {
            float v = std::nearbyint(x[b * 32 + i] * inv);
            out[b].qs[i] = (int8_t)std::clamp(v, -128.0f, 127.0f);
        }
    }
    return out;
}

// The product from the source rows, block by block with one fused multiply-add per block.
std::vector<float> refGemv(const std::vector<q8_0_block>& w, const float* x, int n, int k) {
    auto act = refQuantAct(x, k);
    int nb = k / 32;
    std::vector<float> y(n);
    for (int r = 0; r < n; ++r) {
        float sum = 0.0f;
        for (int b = 0; b < nb; ++b) {
            const q8_0_block& wb = w[(size_t)r * nb + b];
            int32_t dot = 0;
            for (int i = 0; i < 32; ++i) dot += wb.qs[i] * act[b].qs[i];
            sum = std::fma((float)dot, qwen_f16_to_f32(wb.d) * qwen_f16_to_f32(act[b].d), sum);
        }
        y[r] = sum;
    }
    return y;
}

struct Q8Guard {
    KernelStateGuard kernels;
    ScopedEnvironment env;
    Q8Guard() {
        env.unset("QWEN_NO_Q8REPACK");
        env.unset("QWEN_Q8_SCALAR_ACT");
        qwen_q8r_reset_switches();
    }
    ~Q8Guard() {
        env.unset("QWEN_NO_Q8REPACK");
        env.unset("QWEN_Q8_SCALAR_ACT");
        qwen_q8r_reset_switches();
    }
};

// A GGUF version 3 file: one string entry, then the given tensors at 32-byte aligned offsets.
struct GgufTensor {
    std::string name;
    std::vector<uint64_t> dims;  // ne[0] first
    uint32_t type;
    std::string data;
};
std::string ggufFile(const std::vector<GgufTensor>& tensors) {
    std::string out = "GGUF";
    auto u32 = [&](uint32_t v) { out.append((const char*)&v, 4); };
    auto u64 = [&](uint64_t v) { out.append((const char*)&v, 8); };
    auto str = [&](const std::string& s) {
        u64(s.size());
        out += s;
    };
    u32(3);
    u64(tensors.size());
    u64(1);
    str("general.architecture");
    u32(8);
    str("qwen3");
    uint64_t offset = 0;
    std::vector<uint64_t> offsets;
    for (const auto& t : tensors) {
        str(t.name);
        u32((uint32_t)t.dims.size());
        for (uint64_t d : t.dims) u64(d);
        u32(t.type);
        u64(offset);
        offsets.push_back(offset);
        offset = (offset + t.data.size() + 31) / 32 * 32;
    }
    out.resize((out.size() + 31) / 32 * 32, '\0');
    size_t base = out.size();
    for (size_t i = 0; i < tensors.size(); ++i) {
        out.resize(base + offsets[i], '\0');
        out += tensors[i].data;
    }
    return out;
}
std::string bytesOf(const std::vector<q8_0_block>& w) {
    return std::string((const char*)w.data(), w.size() * sizeof(q8_0_block));
}

std::string selftest(const std::string& path, const char* tensor, int* rc) {
    return printed([&](FILE* f) { *rc = qwen_q8r_selftest(f, path.c_str(), tensor); });
}

}  // namespace

TEST(TtsKernelsQ8Repack, PackedSizesAndArgumentChecks) {
    struct Case {
        int n, k;
        uint64_t bytes;
    } cases[] = {{8, 64, 544}, {6, 64, 0}, {8, 48, 0}, {0, 32, 0}, {4, 0, 0}, {-4, 32, 0}, {4, 32, 136}};
    for (const Case& c : cases) EXPECT_EQ(qwen_q8r_packed_bytes(c.n, c.k), c.bytes) << c.n << "x" << c.k;
    uint8_t buf[136] = {0};
    q8_0_block src[4] = {};
    EXPECT_EQ(qwen_q8r_repack(nullptr, src, 4, 32), 0);
    EXPECT_EQ(qwen_q8r_repack(buf, nullptr, 4, 32), 0);
    EXPECT_EQ(qwen_q8r_repack(buf, src, 6, 32), 0);
    EXPECT_EQ(qwen_q8r_derepack(src, buf, 4, 40), 0);
    EXPECT_EQ(qwen_q8r_repack(buf, src, 0, 0), 1);  // nothing to do
}

TEST(TtsKernelsQ8Repack, LayoutInterleavesFourRowsAndUndoesExactly) {
    const int n = 12, k = 96, nb = k / 32;
    auto w = randomQ8(n, k, 5);
    std::vector<uint8_t> packed(qwen_q8r_packed_bytes(n, k), 0xEE);
    ASSERT_EQ(qwen_q8r_repack(packed.data(), w.data(), n, k), 1);
    for (int r = 0; r < n; ++r)
        for (int b = 0; b < nb; ++b) {
            const uint8_t* blk = packed.data() + ((size_t)(r / 4) * nb + b) * 136;
            const q8_0_block& s = w[(size_t)r * nb + b];
            uint16_t d;
            memcpy(&d, blk + 2 * (r % 4), 2);
            EXPECT_EQ(d, s.d) << r << "," << b;
            for (int i = 0; i < 32; ++i)
                ASSERT_EQ((int8_t)blk[8 + 32 * (i / 8) + 8 * (r % 4) + i % 8], s.qs[i]) << r << "," << b << "," << i;
        }
    std::vector<q8_0_block> back(w.size());
    memset(back.data(), 0x55, back.size() * sizeof(q8_0_block));
    ASSERT_EQ(qwen_q8r_derepack(back.data(), packed.data(), n, k), 1);
    EXPECT_EQ(memcmp(back.data(), w.data(), w.size() * sizeof(q8_0_block)), 0);
}

TEST(TtsKernelsQ8Repack, ActivationQuantisersAgreeWithTheDefinition) {
    Q8Guard guard;
    const int k = 256;
    std::vector<std::vector<float>> inputs;
    inputs.push_back(std::vector<float>(k, 0.0f));  // zeros: scale 0, codes 0
    inputs.push_back(randomFloats(k, 21, 3.0f));
    std::vector<float> ties(k);
    for (int i = 0; i < k; ++i) ties[i] = (i % 32 == 0) ? 127.0f : (float)((i % 9) - 4) + 0.5f;  // x.5 codes
    inputs.push_back(ties);
    std::vector<float> wide = randomFloats(k, 22, 1e-3f);
    wide[7] = 4.0e4f;
    wide[40] = -1e-30f;
    inputs.push_back(wide);
    for (size_t c = 0; c < inputs.size(); ++c) {
        auto expect = refQuantAct(inputs[c].data(), k);
        std::vector<q8_0_block> a(k / 32), b(k / 32), d(k / 32);
        q8r_quant_act_scalar(a.data(), inputs[c].data(), k);
        q8r_quant_act_avx2(b.data(), inputs[c].data(), k);
        q8r_quant_act(d.data(), inputs[c].data(), k);
        EXPECT_EQ(memcmp(a.data(), expect.data(), a.size() * 34), 0) << c;
        EXPECT_EQ(memcmp(b.data(), expect.data(), b.size() * 34), 0) << c;
        EXPECT_EQ(memcmp(d.data(), expect.data(), d.size() * 34), 0) << c;
    }
    std::vector<q8_0_block> z(k / 32);
    q8r_quant_act_scalar(z.data(), inputs[0].data(), k);
    EXPECT_EQ(z[0].d, 0);
    for (int8_t q : z[0].qs) EXPECT_EQ(q, 0);
    // Values beyond the last whole block are ignored.
    std::vector<q8_0_block> one(2);
    memset(one.data(), 0x33, sizeof(q8_0_block) * 2);
    q8r_quant_act_avx2(one.data(), inputs[1].data(), 40);
    EXPECT_EQ(memcmp(&one[0], refQuantAct(inputs[1].data(), 32).data(), 34), 0);
    EXPECT_EQ(one[1].d, 0x3333);
}

// The shape table on every instruction set this processor runs: products the repacked
// kernels can serve (rows a multiple of 4, columns a multiple of 32, one column) equal the
// reference bit for bit, everything else is declined.
TEST(TtsKernelsQ8Repack, ShapeTableAgainstTheReferenceOnEveryIsa) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    for (int rows : {255, 256})
        for (int cols : {40, 8192, 8193}) {
            const bool shapeOk = rows % 4 == 0 && cols % 32 == 0;
            auto w = randomQ8(rows, cols - cols % 32, (uint32_t)(rows * 7 + cols));
            const void* key = freshKey();
            EXPECT_EQ(qwen_q8r_register(key, w.data(), rows, cols), shapeOk ? 1 : 0) << rows << "x" << cols;
            for (int n : {1, 16, 17, 64}) {
                auto x = randomFloats((size_t)cols * n, (uint32_t)(cols + n), 0.7f);
                std::vector<float> expect;
                if (shapeOk && n == 1) expect = refGemv(w, x.data(), rows, cols);
                for (int isa : isaLevels()) {
                    qwen_isa_force(isa);
                    std::vector<float> y(rows, -1.0f);
                    int served = qwen_q8r_matmul(y.data(), key, x.data(), rows, cols, n);
                    EXPECT_EQ(served, shapeOk && n == 1 ? 1 : 0) << rows << "x" << cols << " n=" << n << " isa=" << isa;
                    if (served) {
                        EXPECT_TRUE(sameBits(y, expect)) << rows << "x" << cols << " isa=" << isa;
                    }
                }
            }
        }
}

TEST(TtsKernelsQ8Repack, DeclinesWrongShapesUnknownKeysAndWideBatches) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    const int n = 64, k = 128;
    auto w = randomQ8(n, k, 3);
    const void* key = freshKey();
    ASSERT_EQ(qwen_q8r_register(key, w.data(), n, k), 1);
    EXPECT_EQ(qwen_q8r_register(nullptr, w.data(), n, k), 0);
    EXPECT_EQ(qwen_q8r_register(freshKey(), nullptr, n, k), 0);
    auto x = randomFloats(k * 2, 4);
    std::vector<float> y(n);
    struct Case {
        const void* key;
        int n, k, b;
    } declined[] = {{key, n, k, 2}, {key, n, k, 0}, {key, n - 4, k, 1}, {key, n, k + 32, 1}, {freshKey(), n, k, 1}};
    for (const Case& c : declined) EXPECT_EQ(qwen_q8r_matmul(y.data(), c.key, x.data(), c.n, c.k, c.b), 0);
    EXPECT_EQ(qwen_q8r_matmul(y.data(), key, x.data(), n, k, 1), 1);

    int32_t count = 0;
    uint64_t bytes = 0;
    qwen_q8r_stats(&count, &bytes);
    EXPECT_GE(count, 1);
    EXPECT_GE(bytes, qwen_q8r_packed_bytes(n, k));

    // Switched off: nothing registers and nothing is served, not even a matrix registered before.
    guard.env.set("QWEN_NO_Q8REPACK", "1");
    qwen_q8r_reset_switches();
    EXPECT_EQ(qwen_q8r_enabled(), 0);
    EXPECT_EQ(qwen_q8r_register(freshKey(), w.data(), n, k), 0);
    EXPECT_EQ(qwen_q8r_matmul(y.data(), key, x.data(), n, k, 1), 0);
}

TEST(TtsKernelsQ8Repack, ThreadsSplitRowGroupsWithIdenticalResults) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    const int k = 1024;
    for (int n : {32, 1024}) {
        auto w = randomQ8(n, k, (uint32_t)n);
        const void* key = freshKey();
        ASSERT_EQ(qwen_q8r_register(key, w.data(), n, k), 1);
        auto x = randomFloats(k, 9);
        std::vector<float> one(n), four(n);
        qwen_set_threads(1);
        ASSERT_EQ(qwen_q8r_matmul(one.data(), key, x.data(), n, k, 1), 1);
        EXPECT_EQ(qwen_q8r_last_tasks(), 1);
        qwen_set_threads(4);
        ASSERT_EQ(qwen_q8r_matmul(four.data(), key, x.data(), n, k, 1), 1);
        // Fewer than 16 rows per thread run inline as one task.
        EXPECT_EQ(qwen_q8r_last_tasks(), n >= 64 ? 4 : 1) << n;
        EXPECT_TRUE(sameBits(one, four)) << n;
        EXPECT_TRUE(sameBits(one, refGemv(w, x.data(), n, k))) << n;
    }
}

// The bf16 matrix-vector kernels offer each product to the repacked kernels first; a registered
// matrix is then served from its Q8_0 copy and counted as kernel 29 ("q8_0 repack GEMV").
TEST(TtsKernelsQ8Repack, Bf16ProductsAreServedFromTheRegisteredCopy) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    const int n = 512, k = 256;
    auto* bf16 = new std::vector<uint16_t>(randomBf16((size_t)n * k, 31, 0.05f));  // never freed: a key
    auto w = randomQ8(n, k, 32);
    auto x = randomFloats(k, 33);
    std::vector<float> before(n), after(n);
    qwen_matvec_bf16(before.data(), bf16->data(), x.data(), n, k);
    ASSERT_EQ(qwen_q8r_register(bf16->data(), w.data(), n, k), 1);
    guard.env.set("QWEN_BATCH_STATS", "1");
    qwen_profile_reset_for_tests();
    for (int threads : {1, 4}) {
        qwen_set_threads(threads);
        qwen_matvec_bf16(after.data(), bf16->data(), x.data(), n, k);
        EXPECT_TRUE(sameBits(after, refGemv(w, x.data(), n, k))) << threads;
        EXPECT_FALSE(sameBits(after, before));
    }
    int64_t macs = 0, calls = 0;
    qwen_matmat_stats_get(29, -1, &macs, &calls);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(macs, 2LL * n * k);
    qwen_matmat_stats_get(21, -1, &macs, &calls);
    EXPECT_EQ(calls, 0);

    // The fused query/key/value product takes the repacked copies only when all three matrices
    // have one: with the key and value copies missing, all three are bf16 products.
    auto* other = new std::vector<uint16_t>(randomBf16((size_t)64 * k, 34, 0.05f));
    std::vector<float> q(n), kk(64), v(64), kRef(64);
    qwen_matvec_bf16_qkv(q.data(), kk.data(), v.data(), bf16->data(), other->data(), other->data(), x.data(), k, n, 64);
    qwen_matvec_bf16(kRef.data(), other->data(), x.data(), 64, k);
    EXPECT_TRUE(sameBits(q, before));
    EXPECT_TRUE(sameBits(kk, kRef));
    EXPECT_TRUE(sameBits(v, kRef));

    auto wOther = randomQ8(64, k, 35);
    ASSERT_EQ(qwen_q8r_register(other->data(), wOther.data(), 64, k), 1);
    qwen_profile_reset_for_tests();
    qwen_matvec_bf16_qkv(q.data(), kk.data(), v.data(), bf16->data(), other->data(), other->data(), x.data(), k, n, 64);
    EXPECT_TRUE(sameBits(q, refGemv(w, x.data(), n, k)));
    EXPECT_TRUE(sameBits(kk, refGemv(wOther, x.data(), 64, k)));
    EXPECT_TRUE(sameBits(v, kk));
    qwen_matmat_stats_get(29, -1, &macs, &calls);
    EXPECT_EQ(calls, 1);  // the fused product is one call of the repacked kernel
    EXPECT_EQ(macs, (int64_t)(n + 128) * k);
    qwen_matmat_stats_get(21, -1, &macs, &calls);
    EXPECT_EQ(calls, 0);

    // One position of a block product over the registered matrix is served too; more are not.
    std::vector<float> one(n), block((size_t)n * 2);
    qwen_matmat_bf16(one.data(), bf16->data(), x.data(), n, k, 1);
    EXPECT_TRUE(sameBits(one, refGemv(w, x.data(), n, k)));
    qwen_matmat_stats_get(28, -1, &macs, &calls);
    EXPECT_EQ(calls, 1);
    std::vector<float> xx((size_t)k * 2);
    for (int i = 0; i < k; ++i) xx[(size_t)i * 2] = xx[(size_t)i * 2 + 1] = x[i];
    qwen_matmat_bf16(block.data(), bf16->data(), xx.data(), n, k, 2);
    qwen_matmat_stats_get(28, -1, &macs, &calls);
    EXPECT_EQ(calls, 1);
    qwen_profile_reset_for_tests();
}

// The kernel timing of a bf16 product the repacked copy serves holds the time of the product
// itself, not only of the book-keeping after it.
TEST(TtsKernelsQ8Repack, ServedProductsAreTimedWhole) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    const int n = 2048, k = 1024;
    auto* bf16 = new std::vector<uint16_t>((size_t)n * k, 0);  // never freed: a key
    auto w = randomQ8(n, k, 61);
    auto x = randomFloats(k, 62);
    std::vector<float> y(n);
    ASSERT_EQ(qwen_q8r_register(bf16->data(), w.data(), n, k), 1);
    qwen_set_threads(1);
    guard.env.set("QWEN_KERNEL_TIMING", "1");
    // A busy machine may stretch the outer measure; one of a few tries must show the product's
    // time in its cell.
    double recordedMs = 0.0, outerMs = 0.0;
    bool whole = false;
    for (int attempt = 0; attempt < 5 && !whole; ++attempt) {
        qwen_profile_reset_for_tests();
        const double t0 = qwen_parallel_now_ms();
        qwen_matvec_bf16(y.data(), bf16->data(), x.data(), n, k);
        outerMs = qwen_parallel_now_ms() - t0;
        const std::string report = printed(qwen_kernel_timing_report);
        const std::string prefix = "timing,other,bf16,B1,1,";
        const size_t at = report.find(prefix);
        ASSERT_NE(at, std::string::npos) << report;
        recordedMs = std::strtod(report.c_str() + at + prefix.size(), nullptr);
        whole = recordedMs >= 0.25 * outerMs && recordedMs <= outerMs + 0.001;
    }
    EXPECT_TRUE(whole) << "recorded " << recordedMs << " ms of " << outerMs << " ms";
    EXPECT_TRUE(sameBits(y, refGemv(w, x.data(), n, k)));
    guard.env.unset("QWEN_KERNEL_TIMING");
    qwen_profile_reset_for_tests();
}

// A registration belongs to the matrix that lived at its address when it was made: once that
// matrix is retired, or another is registered at the same address, the old copy is never served.
TEST(TtsKernelsQ8Repack, AnAddressReusedByAnotherMatrixNeverServesTheOldCopy) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    const int n = 128, k = 256;
    std::vector<uint16_t> bf16 = randomBf16((size_t)n * k, 41, 0.05f);
    auto first = randomQ8(n, k, 42), second = randomQ8(n, k, 43);
    auto x = randomFloats(k, 44);
    int32_t count0 = 0, count = 0;
    uint64_t bytes0 = 0, bytes = 0;
    qwen_q8r_stats(&count0, &bytes0);
    std::vector<float> y(n), plain(n);

    ASSERT_EQ(qwen_q8r_register(bf16.data(), first.data(), n, k), 1);
    qwen_matvec_bf16(y.data(), bf16.data(), x.data(), n, k);
    EXPECT_TRUE(sameBits(y, refGemv(first, x.data(), n, k)));

    // Registered again at the same address: the new weights replace the old copy.
    ASSERT_EQ(qwen_q8r_register(bf16.data(), second.data(), n, k), 1);
    qwen_matvec_bf16(y.data(), bf16.data(), x.data(), n, k);
    EXPECT_TRUE(sameBits(y, refGemv(second, x.data(), n, k)));
    qwen_q8r_stats(&count, &bytes);
    EXPECT_EQ(count, count0 + 1);
    EXPECT_EQ(bytes, bytes0 + qwen_q8r_packed_bytes(n, k));

    // Retired: the bf16 matrix now at that address is computed from its own values.
    EXPECT_EQ(qwen_q8r_unregister(bf16.data()), 1);
    EXPECT_EQ(qwen_q8r_unregister(bf16.data()), 0);
    EXPECT_EQ(qwen_q8r_unregister(nullptr), 0);
    const uint16_t* address = bf16.data();
    std::vector<uint16_t> fresh = randomBf16((size_t)n * k, 45, 0.05f);
    std::copy(fresh.begin(), fresh.end(), bf16.begin());  // the same block holds another matrix
    ASSERT_EQ(bf16.data(), address);
    EXPECT_EQ(qwen_q8r_matmul(y.data(), bf16.data(), x.data(), n, k, 1), 0);
    qwen_matvec_bf16(y.data(), bf16.data(), x.data(), n, k);
    guard.env.set("QWEN_NO_Q8REPACK", "1");
    qwen_q8r_reset_switches();
    qwen_matvec_bf16(plain.data(), bf16.data(), x.data(), n, k);
    EXPECT_TRUE(sameBits(y, plain));
    qwen_q8r_stats(&count, &bytes);
    EXPECT_EQ(count, count0);
    EXPECT_EQ(bytes, bytes0);
}

TEST(TtsKernelsQ8Repack, SelfTestOverAGgufFile) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    TempDir dir;
    auto q = randomQ8(16, 128, 41);
    auto odd = randomQ8(6, 64, 42);
    std::string f32(4 * 32, '\0');
    auto path = dir.path() / "model.gguf";
    writeFile(path, ggufFile({{"token_embd.weight", {32}, 0, f32},
                              {"blk.0.attn_q.weight", {128, 16}, 8, bytesOf(q)},
                              {"blk.0.attn_k.weight", {64, 6}, 8, bytesOf(odd)}}));
    int rc = 1;
    std::string out = selftest(path.string(), nullptr, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.rfind("Q8repack self-test\n", 0), 0u) << out;
    EXPECT_NE(out.find("tensor blk.0.attn_q.weight: 16 x 128 Q8_0"), std::string::npos) << out;
    EXPECT_NE(out.find("repack + de-repack bit-identical: ok"), std::string::npos) << out;
    EXPECT_NE(out.find("identical: ok"), std::string::npos) << out;
    EXPECT_NE(out.find("registered GEMV vs scalar reference"), std::string::npos) << out;
    EXPECT_NE(out.find("multi-column products (B > 1): skipped"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 10), "  => PASS\n") << out;

    struct Failing {
        std::string path;
        const char* tensor;
        const char* says;
    } failing[] = {
        {path.string(), "token_embd.weight", "not a Q8_0 matrix"},
        {path.string(), "blk.9.nothing", "not found"},
        {path.string(), "blk.0.attn_k.weight", "packed size"},
        {(dir.path() / "missing.gguf").string(), nullptr, "cannot open the model file"},
    };
    for (const Failing& f : failing) {
        out = selftest(f.path, f.tensor, &rc);
        EXPECT_EQ(rc, -1) << f.says;
        EXPECT_NE(out.find(f.says), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 10), "  => FAIL\n") << out;
    }
}

TEST(TtsKernelsQ8Repack, MicroBenchmarkPrintsEveryLayerShape) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    qwen_set_threads(2);
    int rc = -1;
    std::string out = printed([&](FILE* f) { rc = qwen_q8r_bench(f, 1); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.rfind("Q8_0 GEMV microbench (B=1), threads=2\n", 0), 0u) << out;
    for (const char* row : {"q_proj", "k_proj", "v_proj", "o_proj", "gate", "up", "down"})
        EXPECT_NE(out.find(std::string("  ") + row), std::string::npos) << row;
    EXPECT_NE(out.find("Code Predictor per frame (5 layers x 15 passes)"), std::string::npos) << out;
    EXPECT_EQ(out.find("declined"), std::string::npos) << out;
}

// Odd numbers of row groups (a pair loop with a single-group tail) and matrices holding -128
// (which the fast paths cannot negate, so the per-group paths serve them) give the reference
// bit for bit on every instruction set and thread count.
TEST(TtsKernelsQ8Repack, OddGroupCountsAndMinus128Weights) {
    Q8Guard guard;
    if (!qwen_q8r_enabled()) GTEST_SKIP() << "this processor lacks AVX2";
    const int k = 96;
    for (int n : {4, 20, 260})
        for (bool minus128 : {false, true}) {
            auto w = randomQ8(n, k, (uint32_t)(n * 3 + minus128));
            if (minus128)
                for (size_t b = 0; b < w.size(); b += 5) w[b].qs[b % 32] = -128;
            const void* key = freshKey();
            ASSERT_EQ(qwen_q8r_register(key, w.data(), n, k), 1);
            auto x = randomFloats(k, (uint32_t)n, 2.0f);
            auto expect = refGemv(w, x.data(), n, k);
            for (int isa : isaLevels())
                for (int threads : {1, 4}) {
                    qwen_isa_force(isa);
                    qwen_set_threads(threads);
                    std::vector<float> y(n, -1.0f);
                    ASSERT_EQ(qwen_q8r_matmul(y.data(), key, x.data(), n, k, 1), 1);
                    EXPECT_TRUE(sameBits(y, expect)) << n << " -128:" << minus128 << " isa " << isa << " t" << threads;
                }
        }
}
