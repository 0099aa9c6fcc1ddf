#include "runtime/Qwen3Model.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/RuntimeError.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tessaril::runtime {

namespace {

// The working buffers of one block of T tokens.
struct BlockBuffers {
    BlockBuffers(const Qwen3Config& c, int64_t T)
        : tokens(T),
          hidden(c.hiddenSize),
          x(static_cast<size_t>(T * c.hiddenSize)),
          scratch(c, T),
          cosines(static_cast<size_t>(T * (c.headDim / 2))),
          sines(static_cast<size_t>(T * (c.headDim / 2))) {}
    bool fits(const Qwen3Config& c, int64_t T) const {
        return tokens == T && hidden == c.hiddenSize && scratch.q.size() == static_cast<size_t>(T * c.numAttentionHeads * c.headDim) &&
               scratch.k.size() == static_cast<size_t>(T * c.numKeyValueHeads * c.headDim) &&
               scratch.gate.size() == static_cast<size_t>(T * c.intermediateSize) && cosines.size() == static_cast<size_t>(T * (c.headDim / 2));
    }
    int64_t tokens;
    int64_t hidden;
    UnsetFloats x;
    Qwen3DecoderLayer::Scratch scratch;
    std::vector<float> cosines, sines;
};

constexpr int64_t keptBlockTokens = 4;

// The calling thread's buffers for blocks of up to keptBlockTokens tokens, made anew when the
// model's shapes or the block's length change.
BlockBuffers& keptBuffers(const Qwen3Config& c, int64_t T) {
    thread_local std::optional<BlockBuffers> kept;
    if (!kept || !kept->fits(c, T)) kept.emplace(c, T);
    return *kept;
}

}  // namespace

void KVCache::clear() {
    for (auto& layer : layers_) layer.clear();
    length_ = 0;
}

std::shared_ptr<Qwen3Model> Qwen3Model::load(const std::filesystem::path& folder, ComputePool* pool) {
    std::shared_ptr<Qwen3Model> model(new Qwen3Model());
    model->pool_ = pool != nullptr ? pool : &ComputePool::shared();
    model->config_ = parseQwen3Config(readConfigText(folder));
    model->stopTokenIds_ = readStopTokenIds(folder);
    model->weights_ = WeightStore::openFolder(folder);
    const Qwen3Config& c = model->config_;
    const WeightStore& w = model->weights_;
    const QuantizationConfig quantization = c.quantization.value_or(QuantizationConfig{});
    auto spec = [&](const std::string& module) { return quantization.forModule(module); };

    model->embedding_ = Embedding::load(w, "model.embed_tokens", spec("model.embed_tokens"), c.vocabSize, c.hiddenSize);
    for (int64_t i = 0; i < c.numHiddenLayers; ++i)
        model->layers_.push_back(Qwen3DecoderLayer::load(w, "model.layers." + std::to_string(i), c, quantization));
    model->finalNorm_ = loadVector(w, "model.norm.weight", c.hiddenSize);
    if (w.contains("lm_head.weight")) {
        model->lmHead_ = Linear::load(w, "lm_head", spec("lm_head"), c.vocabSize, c.hiddenSize, false);
    } else if (!c.tieWordEmbeddings) {
        throw ModelFileError("the weights lack tensor 'lm_head.weight' and the embeddings are not tied");
    } else if (model->embedding_.asLinear().quantized()) {
        model->headIsEmbedding_ = true;
    } else {
        model->lmHead_ = Linear::load(w, "model.embed_tokens", QuantizationSpec{}, c.vocabSize, c.hiddenSize, false);
    }
    model->rope_ = std::make_unique<ops::RopeTable>(c.headDim, c.ropeTheta);
    for (int32_t id : c.eosTokenIds)
        if (std::find(model->stopTokenIds_.begin(), model->stopTokenIds_.end(), id) == model->stopTokenIds_.end())
            model->stopTokenIds_.push_back(id);
    return model;
}

KVCache Qwen3Model::makeCache() const {
    KVCache cache;
    cache.layers_.resize(layers_.size());
    return cache;
}

size_t Qwen3Model::weightBytesPerToken() const {
    size_t bytes = 0;
    for (const Qwen3DecoderLayer& layer : layers_) bytes += layer.weightBytes();
    bytes += headIsEmbedding_ ? embedding_.asLinear().weightBytes() : lmHead_.weightBytes();
    return bytes;
}

std::vector<float> Qwen3Model::forward(std::span<const int32_t> tokens, KVCache& cache, std::stop_token stop, bool allLogits,
                                       int64_t blockSize) const {
    std::vector<float> logits;
    forward(tokens, cache, logits, std::move(stop), allLogits, blockSize);
    return logits;
}

void Qwen3Model::forward(std::span<const int32_t> tokens, KVCache& cache, std::vector<float>& logits, std::stop_token stop, bool allLogits,
                         int64_t blockSize) const {
    if (tokens.empty()) throw ModelInputError("no tokens to run");
    for (int32_t id : tokens)
        if (id < 0 || id >= config_.vocabSize) throw ModelInputError("token id " + std::to_string(id) + " is outside the vocabulary");
    if (cache.layers_.size() != layers_.size()) cache = makeCache();
    blockSize = std::max<int64_t>(1, blockSize);
    const int64_t vocab = config_.vocabSize;
    const int64_t count = static_cast<int64_t>(tokens.size());
    logits.resize(static_cast<size_t>(allLogits ? count * vocab : vocab));
    const int64_t startLength = cache.length_;
    if (count > blockSize) {
        const size_t floats = static_cast<size_t>((startLength + count) * config_.numKeyValueHeads * config_.headDim);
        for (auto& layer : cache.layers_) layer.reserve(floats);
    }
    try {
        for (int64_t begin = 0; begin < count; begin += blockSize) {
            if (stop.stop_requested()) throw CancelledError();
            const int64_t end = std::min(count, begin + blockSize);
            const bool lastBlock = end == count;
            float* target = allLogits ? logits.data() + begin * vocab : (lastBlock ? logits.data() : nullptr);
            forwardBlock(tokens.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin)), cache, stop, target, allLogits);
        }
    } catch (...) {
        // Leave the cache as it was before this call.
        const size_t keep = static_cast<size_t>(startLength * config_.numKeyValueHeads * config_.headDim);
        for (auto& layer : cache.layers_) layer.truncate(keep);
        cache.length_ = startLength;
        throw;
    }
}

void Qwen3Model::forwardBlock(std::span<const int32_t> tokens, KVCache& cache, std::stop_token& stop, float* logits,
                              bool allLogits) const {
    ComputePool& pool = *pool_;
    const Qwen3Config& c = config_;
    const int64_t T = static_cast<int64_t>(tokens.size());
    const int64_t H = c.hiddenSize;
    const int64_t past = cache.length_;

    // A decoded token's working buffers stay with the calling thread from one token to the next;
    // longer blocks have their own, freed when they end.
    std::optional<BlockBuffers> own;
    BlockBuffers& buffers = T <= keptBlockTokens ? keptBuffers(c, T) : own.emplace(c, T);
    UnsetFloats& x = buffers.x;
    Qwen3DecoderLayer::Scratch& scratch = buffers.scratch;
    std::vector<float>& cosines = buffers.cosines;
    std::vector<float>& sines = buffers.sines;
    // The tokens' embeddings and the rotary angles of their positions (shared by every layer and
    // head), over the threads for a long block.
    const int64_t half = c.headDim / 2;
    pool.parallelFor(T, 16, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            embedding_.readRow(tokens[static_cast<size_t>(t)], x.data() + t * H);
            rope_->angles(past + t, cosines.data() + t * half, sines.data() + t * half);
        }
    });

    for (size_t li = 0; li < layers_.size(); ++li) {
        if (stop.stop_requested()) throw CancelledError();
        layers_[li].forward(c, x.data(), T, cosines.data(), sines.data(), cache.layers_[li], past, scratch, pool);
    }
    cache.length_ = past + T;

    if (logits == nullptr) return;
    qwen3Logits(c, x.data(), T, finalNorm_, headIsEmbedding_ ? embedding_.asLinear() : lmHead_, logits, allLogits, scratch.h.data(), pool);
}

}  // namespace tessaril::runtime
