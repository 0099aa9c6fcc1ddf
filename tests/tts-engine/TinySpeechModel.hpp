// A tiny random speech model in the real folder layout (config.json, model.safetensors, tokenizer
// files, speech_tokenizer/), for the Code Predictor, generation loop and load tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tts_test {

struct TinyModelShape {
    int textHidden = 16;
    int hidden = 64;
    int layers = 2;
    int heads = 4;
    int kvHeads = 2;
    int headDim = 16;
    int inter = 128;
    int cpHidden = 64;
    int cpLayers = 2;
    int cpHeads = 4;
    int cpKvHeads = 2;
    int cpHeadDim = 16;
    int cpInter = 128;
    uint64_t seed = 12345;
    // Tensor names to leave out, and tensors written with other dimensions (name -> shape).
    std::vector<std::string> omit;
    std::map<std::string, std::vector<int64_t>> reshape;
};

// Writes the model into `dir` (created). Text vocabulary: ids 0..255 are the bytes (no merges).
void writeTinyModel(const std::string& dir, const TinyModelShape& shape);

// Minimal safetensors writer (bf16 or f32 payloads given as raw bytes).
struct StTensor {
    std::string name;
    std::string dtype;  // "BF16" or "F32"
    std::vector<int64_t> shape;
    std::string bytes;
};
void writeSafetensors(const std::string& path, const std::vector<StTensor>& tensors);

// Runs a python3 script with arguments; returns its exit status.
int runPython(const std::string& script, const std::vector<std::string>& args);
std::string toolPath(const std::string& name);
std::vector<float> readFloats(const std::string& path);
std::vector<int32_t> readInts(const std::string& path);
void writeFloats(const std::string& path, const std::vector<float>& v);
// The largest absolute difference of two equally long vectors; infinity when their lengths differ.
float maxDiff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace tts_test
