// The prefill's block products over the pool: however the rows of W are cut into panels (rows
// that are no whole number of strips, fewer rows than threads, panels ending inside a strip), each
// output is the one fused multiply-add chain over the columns of its x row and its W row made f32.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_talker.h"

namespace {

struct Case {
    int m, n, k, threads;
};

// m positions, n weight rows, k columns (a multiple of the quantisation block), threads.
const Case kCases[] = {
    {5, 13, 64, 8},    // fewer rows than threads: one panel of less than a strip
    {7, 45, 96, 3},    // two strips, the second partial
    {17, 290, 64, 3},  // panels of two strips, the last ending inside its second strip
    {128, 200, 64, 8}, // panels of one strip over a prompt-sized block of positions
    {3, 640, 32, 1},   // one thread: panels of four strips
    {9, 97, 128, 4},   // more columns than a column block of the product
};

std::vector<float> chain(const std::vector<float>& x, const std::vector<float>& w, int m, int n, int k) {
    std::vector<float> y((size_t)m * n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            float acc = 0.0f;
            for (int c = 0; c < k; ++c) acc = std::fma(x[(size_t)i * k + c], w[(size_t)j * k + c], acc);
            y[(size_t)i * n + j] = acc;
        }
    return y;
}

struct ThreadCount {
    int saved = qwen_get_threads();
    explicit ThreadCount(int n) { qwen_set_threads(n); }
    ~ThreadCount() { qwen_set_threads(saved); }
};

}  // namespace

TEST(PrefillProduct, EveryPanelCutGivesTheOneChainOfEachOutput) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("m " + std::to_string(c.m) + " n " + std::to_string(c.n) + " k " + std::to_string(c.k) +
                     " threads " + std::to_string(c.threads));
        std::mt19937 gen((unsigned)(c.n * 31 + c.k));
        std::normal_distribution<float> dist(0.0f, 1.0f);
        std::uniform_int_distribution<int> code(-127, 127);
        std::vector<float> x((size_t)c.m * c.k);
        for (float& v : x) v = dist(gen);
        std::vector<uint16_t> bf16((size_t)c.n * c.k);
        for (uint16_t& v : bf16) {
            const float f = dist(gen);
            uint32_t u;
            memcpy(&u, &f, 4);
            v = (uint16_t)(u >> 16);
        }
        std::vector<int8_t> i8((size_t)c.n * c.k);
        for (int8_t& v : i8) v = (int8_t)code(gen);
        std::vector<float> scale((size_t)c.n);
        for (float& v : scale) v = 0.01f + 0.001f * (float)(&v - scale.data());
        ThreadCount threads(c.threads);
        for (int quantized : {0, 1}) {
            SCOPED_TRACE(quantized ? "int8 rows" : "bf16 rows");
            std::vector<float> w((size_t)c.n * c.k);
            tk_prefill_weight_f32(w.data(), bf16.data(), i8.data(), scale.data(), nullptr, nullptr, c.n, c.k,
                                  quantized);
            const std::vector<float> want = chain(x, w, c.m, c.n, c.k);
            std::vector<float> y((size_t)c.m * c.n, -7.0f);
            ASSERT_EQ(tk_prefill_product(y.data(), x.data(), bf16.data(), i8.data(), scale.data(), nullptr, nullptr,
                                         c.m, c.n, c.k, quantized),
                      0);
            size_t wrong = 0;
            for (size_t i = 0; i < y.size(); ++i) wrong += memcmp(&y[i], &want[i], sizeof(float)) != 0;
            EXPECT_EQ(wrong, 0u) << "of " << y.size();
        }
    }
}
