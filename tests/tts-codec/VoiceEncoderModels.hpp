// Random-weight voice encoder models in the real tensor layout, written with our own safetensors
// writer, and the runner of the independent reference (tests/tools/voice_encoders_reference.py).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tts-service/codec/speaker_encoder.h"
#include "tts-service/codec/speech_encoder.h"

namespace voice_test {

struct Tensor {
    std::string dtype = "F32";
    std::vector<int64_t> shape;
    std::vector<uint8_t> bytes;
};

// Tensors by name, written as one safetensors file.
struct TensorSet {
    std::map<std::string, Tensor> tensors;

    void putF32(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values);
    std::vector<float> f32(const std::string& name) const;
    void write(const std::string& path) const;
};

// Deterministic uniform numbers.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    float uniform(float lo, float hi);
    std::vector<float> fill(size_t n, float scale);  // uniform in [-scale, scale]
};

TensorSet speakerModel(const qwen_speaker_encoder_dims& dims, int32_t embedding, uint64_t seed);
// The encoder's tensors plus the 16 codebooks under the speech decoder's names.
TensorSet speechModel(const qwen_speech_encoder_dims& dims, int32_t codebookSize, uint64_t seed);
// The codebooks as the speech decoder dequantises them (f32 sum / max(usage, 1e-5)).
std::vector<std::vector<float>> codebooksOf(const TensorSet& set, int32_t size, int32_t dim);

// Writes a 16-bit PCM mono WAV file.
void writeWav16(const std::string& path, const std::vector<float>& samples, int32_t rate);
// Noise-like speech stand-in: no quiet tail, so trimming leaves it alone.
std::vector<float> testSignal(size_t n, uint64_t seed);
// What a 16-bit WAV round trip makes of the samples.
std::vector<float> pcm16(const std::vector<float>& samples);

// Runs the reference with the arguments after the script path; false (and a test failure) when it
// does not exit cleanly.
bool runReference(const std::vector<std::string>& args);
std::vector<float> readF32(const std::string& path);
void writeF32(const std::string& path, const std::vector<float>& values);

}  // namespace voice_test
