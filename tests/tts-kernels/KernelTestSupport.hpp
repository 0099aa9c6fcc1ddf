// Helpers shared by the kernel tests: seeded random data and the instruction-set levels this
// processor can run.
#pragma once

#include "tts-service/kernels/qwen_kernels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tessaril::tts_kernels_test {

inline std::vector<int> isaLevels() {
    std::vector<int> levels;
    for (int l = QWEN_ISA_SCALAR; l <= qwen_isa_detected(); ++l) levels.push_back(l);
    return levels;
}

inline uint16_t toBf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return (uint16_t)(u >> 16);  // truncation is fine for test data
}

inline std::vector<float> randomFloats(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

inline std::vector<uint16_t> randomBf16(size_t n, uint32_t seed, float scale = 1.0f) {
    auto f = randomFloats(n, seed, scale);
    std::vector<uint16_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = toBf16(f[i]);
    return b;
}

// Random bf16 rows quantised to int8 with their row scales.
struct Int8W {
    std::vector<int8_t> w;
    std::vector<float> s;
};
inline Int8W int8Weights(int rows, int cols, uint32_t seed) {
    Int8W m{std::vector<int8_t>((size_t)rows * cols), std::vector<float>(rows)};
    auto src = randomBf16((size_t)rows * cols, seed, 0.05f);
    qwen_quantize_bf16_to_int8(src.data(), rows, cols, m.w.data(), m.s.data());
    return m;
}

inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// What `write` prints to the stream it is given.
template <typename Write>
std::string printed(Write write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Restores automatic instruction-set choice and one thread when a test ends.
struct KernelStateGuard {
    ~KernelStateGuard() {
        qwen_isa_force(-1);
        qwen_set_threads(1);
        qwen_matvec_set_switches(0, 0);
        qwen_quant_set_switches(0, 0);
    }
};

}  // namespace tessaril::tts_kernels_test
