#pragma once

#include "runtime/vision/VisionProcessor.hpp"

#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

namespace tessaril::test {

// Shapes of a random-weight Qwen3-VL model folder in the MLX layout. The defaults are tiny; the real
// model's shapes serve the benchmark.
struct TinyQwen3VLShape {
    // Language model.
    int64_t hidden = 64;
    int64_t intermediate = 128;
    int64_t layers = 3;
    int64_t heads = 4;
    int64_t kvHeads = 2;
    int64_t headDim = 32;
    int64_t vocab = 151'936;  // the real tokenizer's ids
    std::vector<int64_t> mropeSection{6, 5, 5};
    double ropeTheta = 5'000'000.0;
    // Vision encoder.
    int64_t visionHidden = 64;
    int64_t visionIntermediate = 128;
    int64_t visionDepth = 3;
    int64_t visionHeads = 4;
    int64_t patch = 4;
    int64_t temporalPatch = 2;
    int64_t merge = 2;
    int64_t positionEmbeddings = 16;  // a 4 x 4 grid
    std::vector<int64_t> deepstack{0, 2};
    bool quantizeVision = true;
    // Processor pixel limits (images; videos get eight times the maximum).
    int64_t minPixels = 64;
    int64_t maxPixels = 4096;
    int bits = 4;
    int groupSize = 64;
    uint32_t seed = 17;
    // Copies the real Qwen3 tokenizer and writes a vision chat template beside it.
    bool withTokenizer = true;
    // Puts the chat template into chat_template.json (the processor's file) instead of the tokenizer's.
    bool templateInProcessorFile = false;
    // Writes the original checkpoint's tensor names ("model.visual.", "model.language_model.") and its
    // channels-first convolution instead of the MLX layout.
    bool originalNames = false;
};

void writeTinyQwen3VL(const std::filesystem::path& folder, const TinyQwen3VLShape& shape);

// A picture with smooth colour gradients and some noise, so that resizing matters.
runtime::vision::RgbImage testPicture(int width, int height, uint32_t seed);

// Writes the picture as raw RGB bytes (for the reference script).
void writeRgb(const std::filesystem::path& path, const runtime::vision::RgbImage& image);

}  // namespace tessaril::test
