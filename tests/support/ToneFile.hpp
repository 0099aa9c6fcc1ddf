#pragma once

// A short WAV file the media tests can play.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace tessaril::test {

// Two seconds of a quiet tone, 16-bit mono at 24 kHz.
inline std::filesystem::path writeTone(const std::filesystem::path& file) {
    const uint32_t frames = 48'000, bytes = frames * 2;
    std::ofstream out(file, std::ios::binary);
    const auto put = [&out](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    out.write("RIFF", 4);
    put(36 + bytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4), put(1, 2), put(1, 2), put(24'000, 4), put(48'000, 4), put(2, 2), put(16, 2);
    out.write("data", 4);
    put(bytes, 4);
    for (uint32_t i = 0; i < frames; ++i) put(static_cast<uint16_t>(static_cast<int16_t>(2000 * std::sin(i * 0.05))), 2);
    return file;
}

}  // namespace tessaril::test
