#pragma once

#include "runtime/Linear.hpp"
#include "runtime/ModelConfig.hpp"
#include "runtime/Ops.hpp"
#include "runtime/Qwen3DecoderLayer.hpp"
#include "runtime/SafeTensors.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace tessaril::runtime {

class ComputePool;

// Keys and values of every layer for the tokens seen so far; grows without bound.
class KVCache {
public:
    int64_t length() const { return length_; }
    void clear();

private:
    friend class Qwen3Model;
    std::vector<Qwen3LayerCache> layers_;
    int64_t length_ = 0;
};

// A Qwen3 causal language model loaded from a model folder (config.json, safetensors weights, MLX
// affine quantisation as config.json describes it).
class Qwen3Model {
public:
    static std::shared_ptr<Qwen3Model> load(const std::filesystem::path& folder, ComputePool* pool = nullptr);

    const Qwen3Config& config() const { return config_; }
    // The ids that end a generation (config.json and generation_config.json).
    const std::vector<int32_t>& stopTokenIds() const { return stopTokenIds_; }
    KVCache makeCache() const;
    // Bytes of weights one decoded token reads.
    size_t weightBytesPerToken() const;

    // Runs `tokens` through the model after what `cache` holds, appending them to the cache, and
    // returns the logits of the last token (vocabSize values), or of every token when `allLogits`.
    // Work is done in blocks of `blockSize` tokens; the stop token is looked at before every block and
    // every layer. On cancellation (CancelledError) or any error the cache is left as it was.
    std::vector<float> forward(std::span<const int32_t> tokens, KVCache& cache, std::stop_token stop = {}, bool allLogits = false,
                               int64_t blockSize = 256) const;
    // The same into `logits`, resized to fit: a caller that decodes token after token keeps one
    // buffer for all of them.
    void forward(std::span<const int32_t> tokens, KVCache& cache, std::vector<float>& logits, std::stop_token stop = {},
                 bool allLogits = false, int64_t blockSize = 256) const;

    ~Qwen3Model();

private:
    struct BlockBuffers;
    Qwen3Model() = default;
    // A decoded token's working buffers, which stay with the calling thread from one token to the next.
    static BlockBuffers& shortBlockBuffers(const Qwen3Config& config, int64_t tokens);
    void forwardBlock(std::span<const int32_t> tokens, KVCache& cache, std::stop_token& stop, float* logits, bool allLogits,
                      BlockBuffers& buffers) const;

    Qwen3Config config_;
    WeightStore weights_;
    ComputePool* pool_ = nullptr;
    Embedding embedding_;
    Linear lmHead_;  // used when the head is not tied to a quantised embedding
    bool headIsEmbedding_ = false;
    std::vector<Qwen3DecoderLayer> layers_;
    std::vector<float> finalNorm_;
    std::unique_ptr<ops::RopeTable> rope_;
    std::vector<int32_t> stopTokenIds_;
    // The buffers of blocks of more than a few tokens, for one call at a time.
    mutable std::mutex blockBuffersMutex_;
    mutable std::unique_ptr<BlockBuffers> blockBuffers_;
};

}  // namespace tessaril::runtime
