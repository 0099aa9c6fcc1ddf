#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tessaril::test {

// A tensor to write: dtype name as in safetensors, shape and raw little-endian bytes.
struct RawTensor {
    std::string dtype;
    std::vector<int64_t> shape;
    std::string bytes;
};

// Writes a safetensors file (header padded to 8 bytes, tensors in name order).
void writeSafeTensors(const std::filesystem::path& path, const std::map<std::string, RawTensor>& tensors);
// The bytes of a safetensors file with the given header JSON text and data.
std::string safeTensorsBytes(const std::string& headerJson, const std::string& data);

RawTensor floatTensor(const std::vector<float>& values, std::vector<int64_t> shape, const std::string& dtype);
std::vector<float> randomValues(std::mt19937& random, size_t count, float low, float high);

// Adds "<prefix>.weight/.scales/.biases" of a random MLX-quantised matrix (scales and biases in BF16).
void addQuantizedLinear(std::map<std::string, RawTensor>& tensors, std::mt19937& random, const std::string& prefix, int64_t out,
                        int64_t in, int bits, int groupSize, float weightScale);

// Adds "<prefix>.*" of one random Qwen3 decoder layer: BF16 norms and MLX-quantised projections.
void addQwen3Layer(std::map<std::string, RawTensor>& tensors, std::mt19937& random, const std::string& prefix, int64_t hidden,
                   int64_t intermediate, int64_t heads, int64_t kvHeads, int64_t headDim, int bits, int groupSize);

struct TinyQwen3Shape {
    int64_t hidden = 128;
    int64_t intermediate = 192;
    int64_t layers = 2;
    int64_t heads = 4;
    int64_t kvHeads = 2;
    int64_t headDim = 32;
    int64_t vocab = 320;
    int bits = 4;
    int groupSize = 64;
    bool sharded = false;  // two shards and an index instead of one model.safetensors
    uint32_t seed = 7;
    int32_t eosTokenId = 300;
};

// A random-weight Qwen3 model folder in the layout of the MLX community repositories.
void writeTinyQwen3(const std::filesystem::path& folder, const TinyQwen3Shape& shape);

struct TinyBertShape {
    int64_t hidden = 384;
    int64_t intermediate = 1536;
    int64_t layers = 1;
    int64_t heads = 12;
    int64_t vocab = 300;
    int64_t maxPositions = 40;
    uint32_t seed = 11;
    bool mlxNames = false;  // the tensors under MLX's module names, as a folder converted for MLX holds them
};

// A random-weight XLM-RoBERTa encoder folder (the layout of multilingual-e5-small), float32 weights.
void writeTinyBert(const std::filesystem::path& folder, const TinyBertShape& shape);

// Runs the reference script tests/tools/<script> with Debian's python3 and returns its JSON output.
nlohmann::json runReferenceScript(const std::string& script, const std::vector<std::string>& arguments);
// Runs tests/tools/runtime_reference.py.
nlohmann::json runReference(const std::vector<std::string>& arguments);

}  // namespace tessaril::test
