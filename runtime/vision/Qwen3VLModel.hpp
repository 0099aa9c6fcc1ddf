#pragma once

#include "runtime/Linear.hpp"
#include "runtime/ModelConfig.hpp"
#include "runtime/SafeTensors.hpp"
#include "runtime/vision/VisionProcessor.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace tessaril::runtime {
class ComputePool;
}

namespace tessaril::runtime::vision {

struct Qwen3VLVisionConfig {
    int64_t depth = 0;
    int64_t hiddenSize = 0;
    int64_t intermediateSize = 0;
    int64_t numHeads = 0;
    int64_t outHiddenSize = 0;
    int64_t inChannels = 3;
    int64_t patchSize = 16;
    int64_t temporalPatchSize = 2;
    int64_t spatialMergeSize = 2;
    int64_t numPositionEmbeddings = 0;  // a square grid of learned position embeddings
    std::vector<int64_t> deepstackVisualIndexes;
    std::string hiddenAct = "gelu_pytorch_tanh";
    double layerNormEps = 1e-6;
};

// config.json of a Qwen3-VL model: the language model ("text_config"), the vision encoder
// ("vision_config"), the special token ids and the quantisation of both.
struct Qwen3VLConfig {
    Qwen3Config text;
    std::array<int64_t, 3> mropeSection{24, 20, 20};  // rotary frequencies given to time, height, width
    bool mropeInterleaved = true;
    Qwen3VLVisionConfig vision;
    int32_t imageTokenId = 151655;
    int32_t videoTokenId = 151656;
    int32_t visionStartTokenId = 151652;
    int32_t visionEndTokenId = 151653;
};

// Throws ModelFileError.
Qwen3VLConfig parseQwen3VLConfig(const std::string& jsonText);

// What the vision encoder makes of one visual input: one embedding per merged token (outHiddenSize
// values each, in prompt order) and, per DeepStack layer, the features added into the first layers
// of the language model at the same tokens.
struct VisionFeatures {
    int64_t tokens = 0;
    std::vector<float> embeddings;
    std::vector<std::vector<float>> deepstack;
};

// A prompt holding visual inputs: token ids where every image or video token stands for one merged
// patch of `visuals` (in order: an image's tokens come in one run, a video's in one run per temporal
// patch), and the inputs themselves in prompt order.
struct MultimodalPrompt {
    std::vector<int32_t> tokens;
    std::vector<VisualPatches> visuals;
};

struct Qwen3VLModelRunner;

// Keys and values of the language model for the tokens seen so far, and the rotary position the next
// token gets (visual inputs advance it by less than their token count).
class VisionKVCache {
public:
    int64_t length() const { return length_; }
    int64_t nextPosition() const { return nextPosition_; }
    void clear();

private:
    friend class Qwen3VLModel;
    friend struct Qwen3VLModelRunner;
    struct Layer {
        std::vector<float> keys;
        std::vector<float> values;
    };
    std::vector<Layer> layers_;
    int64_t length_ = 0;
    int64_t nextPosition_ = 0;
};

// A Qwen3-VL vision-language model loaded from a model folder in the MLX layout (config.json,
// "vision_tower.*" and "language_model.*" safetensors weights, quantised or not per tensor).
class Qwen3VLModel {
public:
    static std::shared_ptr<Qwen3VLModel> load(const std::filesystem::path& folder, ComputePool* pool = nullptr);
    ~Qwen3VLModel();

    const Qwen3VLConfig& config() const { return config_; }
    const std::vector<int32_t>& stopTokenIds() const { return stopTokenIds_; }
    VisionKVCache makeCache() const;

    // Runs the vision encoder over one visual input. The stop token is looked at before every encoder
    // block; cancellation throws CancelledError.
    VisionFeatures encodeVision(const VisualPatches& visual, std::stop_token stop = {}) const;

    // The three rotary positions (time, height, width) of every prompt token, starting at `start`,
    // written as [3][tokens]; returns the position the token after the prompt gets.
    int64_t positions(const MultimodalPrompt& prompt, int64_t start, std::vector<int64_t>& out) const;

    // Runs a prompt with its visual inputs after what `cache` holds (encoding the visuals first) and
    // returns the logits of the last token, or of every token when `allLogits`. Work is done in blocks
    // of `blockSize` tokens; cancellation is seen before every encoder block, prefill block and layer.
    // On any error the cache is left as it was.
    std::vector<float> forward(const MultimodalPrompt& prompt, VisionKVCache& cache, std::stop_token stop = {},
                               bool allLogits = false, int64_t blockSize = 256) const;
    // The same for plain tokens (decoding). Image and video token ids are refused here.
    std::vector<float> forward(std::span<const int32_t> tokens, VisionKVCache& cache, std::stop_token stop = {},
                               bool allLogits = false, int64_t blockSize = 256) const;

    struct Impl;

private:
    Qwen3VLModel();
    Qwen3VLConfig config_;
    std::vector<int32_t> stopTokenIds_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaril::runtime::vision
