/*
 * Gives the backup tests repeatable input and an outside judgement of their output. Byte strings
 * and keys depend on a seed alone, so a test can rebuild expected content instead of keeping it.
 * Folder listings are meant to be compared whole, which brings stray files to light. The reference
 * runs as a separate process, and the tests read its exit code and output.
 */
#pragma once

// Shared helpers of the backup tests: deterministic bytes, a fixed master key, listing a folder and running
// the independent Python reference (tests/tools/tlenc_reference.py) with Debian's interpreter.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backup/Crypto.hpp"
#include "platform/Process.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {

inline std::string patternBytes(std::size_t size, std::uint32_t seed = 7) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Bytes wrap modulo 256: seed 1 starts 31, 38, 45 and seed 9 starts 23, 30, 37, so keys of
// different seeds differ in every byte.
inline backup::Bytes fixedKey(std::uint8_t seed = 1) {
    backup::Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return key;
}

// Directory order is unspecified, hence the sort; dot files are listed too, so a leftover
// temporary file shows.
inline std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::filesystem::path referenceScript() {
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "tests/tools/tlenc_reference.py";
}

inline platform::ProcessResult runReference(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/python3", referenceScript().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    return platform::runProcess(argv, options);
}

}  // namespace tessaril::test
