#pragma once
// Writes large random-weight safetensors files for the runtime benchmarks without holding them in memory.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaril::bench {

// One tensor to write: its name, dtype ("U32", "BF16" or "F32"), shape and how its values are made.
struct PlannedTensor {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    // words: random 32-bit words (packed quantised weights); scales/biases: MLX 4-bit affine parameters
    // around `scale`; ones: near 1 (norm weights); normal: uniform in [-scale, scale].
    enum class Fill { words, scales, biases, ones, normal } fill;
    float scale = 1.0f;
    uint64_t bytes() const {
        uint64_t n = dtype == "F32" || dtype == "U32" ? 4 : 2;
        for (int64_t d : shape) n *= static_cast<uint64_t>(d);
        return n;
    }
};

inline uint16_t toBf16(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return static_cast<uint16_t>(bits >> 16);
}

// Streams a safetensors file of the planned tensors, their values drawn from a generator seeded with `seed`.
inline void writeStreamed(const std::filesystem::path& path, const std::vector<PlannedTensor>& tensors, uint32_t seed) {
    // Data follows the header's key order (nlohmann sorts object keys).
    std::vector<const PlannedTensor*> ordered;
    for (const auto& t : tensors) ordered.push_back(&t);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->name < b->name; });
    nlohmann::json header = nlohmann::json::object();
    uint64_t offset = 0;
    for (auto* t : ordered) {
        header[t->name] = {{"dtype", t->dtype}, {"shape", t->shape}, {"data_offsets", {offset, offset + t->bytes()}}};
        offset += t->bytes();
    }
    std::string text = header.dump();
    while ((text.size() + 8) % 8 != 0) text += ' ';
    std::ofstream out(path, std::ios::binary);
    const uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<char> buffer;
    for (auto* t : ordered) {
        uint64_t remaining = t->bytes();
        while (remaining > 0) {
            const uint64_t chunk = std::min<uint64_t>(remaining, 1 << 24);
            buffer.resize(chunk);
            if (t->fill == PlannedTensor::Fill::words) {
                for (uint64_t i = 0; i + 4 <= chunk; i += 4) {
                    const uint32_t w = static_cast<uint32_t>(random());
                    std::memcpy(buffer.data() + i, &w, 4);
                }
            } else {
                const bool f32 = t->dtype == "F32";
                for (uint64_t i = 0; i < chunk; i += f32 ? 4 : 2) {
                    float v = 1.0f;
                    switch (t->fill) {
                    case PlannedTensor::Fill::scales: v = t->scale * (0.75f + 0.25f * unit(random)); break;
                    case PlannedTensor::Fill::biases: v = -7.5f * t->scale + 0.1f * t->scale * unit(random); break;
                    case PlannedTensor::Fill::ones: v = 1.0f + 0.1f * unit(random); break;
                    case PlannedTensor::Fill::normal: v = t->scale * unit(random); break;
                    default: break;
                    }
                    if (f32) std::memcpy(buffer.data() + i, &v, 4);
                    else {
                        const uint16_t h = toBf16(v);
                        std::memcpy(buffer.data() + i, &h, 2);
                    }
                }
            }
            out.write(buffer.data(), static_cast<std::streamsize>(chunk));
            remaining -= chunk;
        }
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tessaril::bench
