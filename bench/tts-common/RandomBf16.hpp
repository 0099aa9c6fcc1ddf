// Random bf16 weights for the speech benchmarks: normal values truncated to their upper 16 bits,
// the way the model files store them.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

inline std::vector<uint16_t> randomBf16(size_t n, std::mt19937& gen, float sd) {
    std::normal_distribution<float> dist(0.0f, sd);
    std::vector<uint16_t> v(n);
    for (auto& x : v) {
        float f = dist(gen);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        x = (uint16_t)(u >> 16);
    }
    return v;
}
