// Random-weight speech decoders in the real tensor layout, written as safetensors files by a small
// writer of our own, for the decoder tests and benchmarks. Any dimensions of `qwen_sd_dims` can be
// built: small networks for most tests, the production ones for the one full-size test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tts-service/codec/speech_decoder.h"

namespace tessaril::test {

struct StTensor {
    std::string name;
    std::string dtype = "F32";
    std::vector<int64_t> shape;
    std::string bytes;  // little-endian data as stored
};

// Writes a safetensors file (header padded to a multiple of 8 bytes).
void writeSafetensors(const std::filesystem::path& path, const std::vector<StTensor>& tensors);

// Small dimensions of the production layout: every stage present, every width reduced, the
// production strides (1920 samples per frame) and window (72).
qwen_sd_dims smallDecoderDims(int layers = 2);

// Every tensor of a decoder with these dimensions, random but scaled so activations stay moderate
// and the output is mostly inside [-1, 1]. Codebook 0 entry 3 has a cluster usage of 0 (and a sum
// scaled by 1e-5), so its dequantisation divides by 1e-5.
std::vector<StTensor> randomDecoderTensors(const qwen_sd_dims& dims, uint64_t seed);

// Helpers for the refusal cases.
StTensor* findTensor(std::vector<StTensor>& tensors, const std::string& name);
void removeTensor(std::vector<StTensor>& tensors, const std::string& name);
const float* tensorFloats(const StTensor& t);

// The dimensions as the JSON object the Python reference reads.
std::string dimsJson(const qwen_sd_dims& dims);

// Codec frames (L x 16) with indices in range, except where `invalid_frames` lists a frame whose 16
// codes are all out of range and `partly_invalid_frames` one whose odd codebooks are out of range.
std::vector<int32_t> randomCodes(int frames, int entries, uint64_t seed, const std::vector<int>& invalid_frames = {},
                                 const std::vector<int>& partly_invalid_frames = {});

// Runs tests/tools/codec_decoder_reference.py on a model file and codes; returns the samples, or an
// empty vector (with a test failure added) when the reference fails. `upsample_from` > 0 runs the
// convolutional part only on frames upsample_from .. L-1 (the windowed decoder's view).
std::vector<float> referenceDecode(const std::filesystem::path& model, const qwen_sd_dims& dims,
                                   const std::vector<int32_t>& codes, int upsample_from = 0);

}  // namespace tessaril::test
