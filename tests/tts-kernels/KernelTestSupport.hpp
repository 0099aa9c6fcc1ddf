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
