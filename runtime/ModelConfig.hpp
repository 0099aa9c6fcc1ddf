#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaril::runtime {

// MLX affine quantisation of a weight: `bits` per value, one scale and one bias per `groupSize` values.
struct QuantizationSpec {
    int bits = 0;  // 0 = not quantised
    int groupSize = 0;
    bool enabled() const { return bits != 0; }
};

// The "quantization" (or "quantization_config") member of config.json: the default and per-module
// overrides (a module path mapped to its own spec, or to "not quantised").
struct QuantizationConfig {
    QuantizationSpec defaults;
    std::map<std::string, QuantizationSpec> overrides;
    // The quantisation settings for a module path such as "model.layers.0.mlp.down_proj".
    QuantizationSpec forModule(const std::string& modulePath) const;
};

struct Qwen3Config {
    std::string modelType;
    int64_t hiddenSize = 0;
    int64_t intermediateSize = 0;
    int64_t numHiddenLayers = 0;
    int64_t numAttentionHeads = 0;
    int64_t numKeyValueHeads = 0;
    int64_t headDim = 0;
    int64_t vocabSize = 0;
    int64_t maxPositionEmbeddings = 0;
    double rmsNormEps = 1e-6;
    double ropeTheta = 1'000'000.0;
    bool tieWordEmbeddings = true;
    bool attentionBias = false;
    std::vector<int32_t> eosTokenIds;
    std::optional<QuantizationConfig> quantization;
};

struct BertConfig {
    std::string modelType;  // "bert", "xlm-roberta", "roberta"
    int64_t hiddenSize = 0;
    int64_t intermediateSize = 0;
    int64_t numHiddenLayers = 0;
    int64_t numAttentionHeads = 0;
    int64_t vocabSize = 0;
    int64_t maxPositionEmbeddings = 0;
    int64_t typeVocabSize = 0;
    int64_t padTokenId = 0;
    double layerNormEps = 1e-12;
    std::string hiddenAct = "gelu";
    std::optional<QuantizationConfig> quantization;
    // RoBERTa-style models count positions from padTokenId + 1 and give padding the position padTokenId.
    bool offsetPositions() const { return modelType == "xlm-roberta" || modelType == "roberta"; }
};

// Parsers of config.json texts; every number is range-checked. Throw ModelFileError.
Qwen3Config parseQwen3Config(const std::string& jsonText);
BertConfig parseBertConfig(const std::string& jsonText);

// Reads a model folder's "config.json" (size-capped).
std::string readConfigText(const std::filesystem::path& folder, const std::string& fileName = "config.json");

// The ids that end a generation: "eos_token_id" of config.json and of generation_config.json (a number
// or a list of numbers), in that order without repeats. A missing generation_config.json is fine.
std::vector<int32_t> readStopTokenIds(const std::filesystem::path& folder);

}  // namespace tessaril::runtime
