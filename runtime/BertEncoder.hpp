#pragma once

#include "runtime/Linear.hpp"
#include "runtime/ModelConfig.hpp"
#include "runtime/SafeTensors.hpp"

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaril::runtime {

class ComputePool;

// A BERT / XLM-RoBERTa encoder (post-LayerNorm, GELU, absolute positions) loaded from a model folder.
class BertEncoder {
public:
    // Reads the transformers tensor names ("encoder.layer.0.attention.self.query.weight") or, in a folder
    // converted for MLX, MLX's names for the same modules ("encoder.layers.0.attention.query_proj.weight").
    static std::shared_ptr<BertEncoder> load(const std::filesystem::path& folder, ComputePool* pool = nullptr);
    // The MLX name of a transformers module path ("encoder.layer.3.output.LayerNorm" -> "encoder.layers.3.ln2").
    static std::string mlxModuleName(const std::string& name);

    const BertConfig& config() const { return config_; }
    int64_t hiddenSize() const { return config_.hiddenSize; }

    // Hidden states of the last layer, [batch][length][hiddenSize], for a right-padded batch of token
    // ids (batch * length, row-major) with its attention mask (1 = attend). Position ids follow the
    // model type (RoBERTa models count from the padding id + 1); token types are all 0 unless given.
    // The stop token is looked at before every layer.
    std::vector<float> forward(const std::vector<int32_t>& ids, const std::vector<uint8_t>& mask, int64_t batch, int64_t length,
                               std::stop_token stop = {}, const std::vector<int32_t>* tokenTypes = nullptr) const;

private:
    struct Layer {
        Linear query, key, value, attentionOutput, intermediate, output;
        std::vector<float> attentionNormWeight, attentionNormBias, outputNormWeight, outputNormBias;
    };
    BertEncoder() = default;

    BertConfig config_;
    WeightStore weights_;
    ComputePool* pool_ = nullptr;
    Embedding wordEmbeddings_;
    Embedding positionEmbeddings_;
    Embedding tokenTypeEmbeddings_;
    std::vector<float> embeddingNormWeight_, embeddingNormBias_;
    std::vector<Layer> layers_;
};

// A right-padded batch of token id sequences with its attention mask.
struct PaddedBatch {
    int64_t batch = 0;
    int64_t length = 0;
    std::vector<int32_t> ids;   // batch * length
    std::vector<uint8_t> mask;  // 1 where the id is not the pad id
};

// Keeps the first `maxLength` ids of each sequence, pads every sequence on the right with `padId` to
// the longest length (at least 1) and masks out every position that holds `padId`.
PaddedBatch padBatch(const std::vector<std::vector<int32_t>>& sequences, int32_t padId, int64_t maxLength);

namespace pooling {

// Mean of the hidden states of the masked-in tokens of each sequence ([batch][hidden]); a sequence with
// no such token gives zeros.
std::vector<float> meanPool(const std::vector<float>& hidden, const std::vector<uint8_t>& mask, int64_t batch, int64_t length,
                            int64_t hiddenSize);
// The first token's hidden state of each sequence.
std::vector<float> clsPool(const std::vector<float>& hidden, int64_t batch, int64_t length, int64_t hiddenSize);
// Scales every row of `dimension` values to unit Euclidean length (rows of zeros stay zero).
void l2Normalize(std::vector<float>& values, int64_t dimension);

}  // namespace pooling

}  // namespace tessaril::runtime
