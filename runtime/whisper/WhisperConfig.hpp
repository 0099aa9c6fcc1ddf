#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaril::runtime::whisper {

// The parts of a Whisper model folder's config.json and generation_config.json the runtime uses.
struct WhisperConfig {
    int64_t dModel = 0;
    int64_t encoderLayers = 0;
    int64_t encoderHeads = 0;
    int64_t encoderFfn = 0;
    int64_t decoderLayers = 0;
    int64_t decoderHeads = 0;
    int64_t decoderFfn = 0;
    int64_t numMelBins = 0;
    int64_t maxSourcePositions = 0;  // encoder frames after the strided convolution (1500 = 30 s)
    int64_t maxTargetPositions = 0;  // decoder positions, prompt included
    int64_t vocabSize = 0;
    bool scaleEmbedding = false;
    // Never sampled anywhere, and never as the first sampled token.
    std::vector<int32_t> suppressTokens;
    std::vector<int32_t> beginSuppressTokens;
};

// Parses config.json, then overlays generation_config.json's token lists when that file is there. Every
// number is range-checked; throws ModelFileError.
WhisperConfig parseWhisperConfig(const std::string& configJson, const std::string& generationConfigJson = {});
WhisperConfig readWhisperConfig(const std::filesystem::path& folder);

}  // namespace tessaril::runtime::whisper
