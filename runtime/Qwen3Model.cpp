/*
 * Loads a Qwen3 text model from a folder and turns token ids into logits while a key/value cache
 * grows. `forward` checks the ids, cuts them into blocks and picks working buffers; `forwardBlock`
 * embeds a block, computes its rotary angles, runs the layers in order and projects to the
 * vocabulary when logits are wanted. The cache's length advances after the last layer has appended
 * its rows, so a failure part-way is undone by cutting the layers back to the length at the start
 * of the call. Long blocks share one set of buffers under a mutex; short ones use buffers kept per
 * thread.
 */
#include "runtime/Qwen3Model.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/RuntimeError.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tessaril::runtime {

namespace {

// Blocks up to this length use the thread's own buffers, longer ones the model's. A 258-token
// prompt in blocks of 256 uses both: the long buffers first, then the thread's for the last 2
// tokens.
constexpr int64_t keptBlockTokens = 4;

}  // namespace

// The working buffers of blocks of up to `capacity` tokens.
struct Qwen3Model::BlockBuffers {
    // A rotary angle turns a pair of values, hence headDim / 2 cosines and sines per token.
    BlockBuffers(const Qwen3Config& c, int64_t T)
        : capacity(T),
          hidden(c.hiddenSize),
          x(static_cast<size_t>(T * c.hiddenSize)),
          scratch(c, T),
          cosines(static_cast<size_t>(T * (c.headDim / 2))),
          sines(static_cast<size_t>(T * (c.headDim / 2))) {}
    // Whether these buffers were made for blocks of exactly T tokens of a model of c's shapes.
    bool fits(const Qwen3Config& c, int64_t T) const {
        // Compares the real buffer sizes because a thread's buffers outlive the call and serve
        // whichever model runs next on that thread, perhaps one of other shapes.
        return capacity == T && hidden == c.hiddenSize && scratch.q.size() == static_cast<size_t>(T * c.numAttentionHeads * c.headDim) &&
               scratch.k.size() == static_cast<size_t>(T * c.numKeyValueHeads * c.headDim) &&
               scratch.gate.size() == static_cast<size_t>(T * c.intermediateSize) && cosines.size() == static_cast<size_t>(T * (c.headDim / 2));
    }
    // An exact match is asked of it in `fits`, but for long blocks it is an upper bound: buffers
    // for 256 tokens also serve a block of 88.
    int64_t capacity;
    int64_t hidden;
    UnsetFloats x;
    Qwen3DecoderLayer::Scratch scratch;
    std::vector<float> cosines, sines;
};

// Defined here, where BlockBuffers is complete: the unique_ptr member needs the full type to
// delete it.
Qwen3Model::~Qwen3Model() = default;

Qwen3Model::BlockBuffers& Qwen3Model::shortBlockBuffers(const Qwen3Config& c, int64_t T) {
    // One slot per thread, so no lock is needed. The returned reference lasts until the same
    // thread asks for another size or shape, which rebuilds the buffers.
    thread_local std::optional<BlockBuffers> kept;
    if (!kept || !kept->fits(c, T)) kept.emplace(c, T);
    return *kept;
}

void KVCache::clear() {
    // The layer entries stay, only their rows go, so the cache still matches the model's layer
    // count.
    for (auto& layer : layers_) layer.clear();
    length_ = 0;
}

std::shared_ptr<Qwen3Model> Qwen3Model::load(const std::filesystem::path& folder, ComputePool* pool) {
    std::shared_ptr<Qwen3Model> model(new Qwen3Model());
    // The pool is held by plain pointer and not owned, so a caller's pool must outlive the model.
    model->pool_ = pool != nullptr ? pool : &ComputePool::shared();
    // The configuration comes first: every load below takes its shapes from it.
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
    // A stored head wins even when the configuration says the embeddings are tied.
    if (w.contains("lm_head.weight")) {
        model->lmHead_ = Linear::load(w, "lm_head", spec("lm_head"), c.vocabSize, c.hiddenSize, false);
    } else if (!c.tieWordEmbeddings) {
        throw ModelFileError("the weights lack tensor 'lm_head.weight' and the embeddings are not tied");
    } else if (model->embedding_.asLinear().quantized()) {
        // The quantised embedding serves as the head in place, without loading its weights again.
        model->headIsEmbedding_ = true;
    } else {
        model->lmHead_ = Linear::load(w, "model.embed_tokens", QuantizationSpec{}, c.vocabSize, c.hiddenSize, false);
    }
    model->rope_ = std::make_unique<ops::RopeTable>(c.headDim, c.ropeTheta);
    // Merges the two sources without repeats: {1, 2} and {2, 3} give {1, 2, 3}.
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
    // Only the head is added here; the single embedding row a token looks up is not counted.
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
    // The ids are checked before the cache or `logits` is touched, so a rejected prompt changes
    // neither.
    if (tokens.empty()) throw ModelInputError("no tokens to run");
    for (int32_t id : tokens)
        if (id < 0 || id >= config_.vocabSize) throw ModelInputError("token id " + std::to_string(id) + " is outside the vocabulary");
    // A default-built cache has no layers and is given them here. Any other layer count is
    // replaced by an empty cache too, dropping its contents.
    if (cache.layers_.size() != layers_.size()) cache = makeCache();
    // A step of zero or less would keep the block loop from ever advancing.
    blockSize = std::max<int64_t>(1, blockSize);
    const int64_t vocab = config_.vocabSize;
    const int64_t count = static_cast<int64_t>(tokens.size());
    logits.resize(static_cast<size_t>(allLogits ? count * vocab : vocab));
    const int64_t startLength = cache.length_;
    // With 100 positions cached and 600 new ones, room for 700 is made at once.
    if (count > blockSize) {
        const size_t floats = static_cast<size_t>((startLength + count) * config_.numKeyValueHeads * config_.headDim);
        for (auto& layer : cache.layers_) layer.reserve(floats);
    }
    // Blocks longer than a few tokens run on the model's buffers, kept from one call to the next and
    // grown to the longest block seen: a block on fresh ones would spend much of its first
    // products faulting in their pages, every thread at once on the same page-table lock. A call
    // made while another holds them takes buffers of its own for its blocks.
    const int64_t longest = std::min(count, blockSize);
    // Once taken, the lock is held until the function returns, covering all the blocks.
    std::unique_lock<std::mutex> keptLock(blockBuffersMutex_, std::defer_lock);
    std::unique_ptr<BlockBuffers> own;
    BlockBuffers* longBuffers = nullptr;
    if (longest > keptBlockTokens) {
        if (keptLock.try_lock()) {
            if (!blockBuffers_ || blockBuffers_->capacity < longest) {
                // Frees the old buffers before the larger ones are allocated, so both are never
                // held together.
                blockBuffers_.reset();
                blockBuffers_ = std::make_unique<BlockBuffers>(config_, longest);
            }
            longBuffers = blockBuffers_.get();
        } else {
            own = std::make_unique<BlockBuffers>(config_, longest);
            longBuffers = own.get();
        }
    }
    try {
        for (int64_t begin = 0; begin < count; begin += blockSize) {
            if (stop.stop_requested()) throw CancelledError();
            const int64_t end = std::min(count, begin + blockSize);
            const bool lastBlock = end == count;
            // With `allLogits` each block writes its rows at its own offset; otherwise earlier
            // blocks get null and skip the vocabulary projection.
            float* target = allLogits ? logits.data() + begin * vocab : (lastBlock ? logits.data() : nullptr);
            const int64_t T = end - begin;
            BlockBuffers& buffers = T <= keptBlockTokens ? shortBlockBuffers(config_, T) : *longBuffers;
            forwardBlock(tokens.subspan(static_cast<size_t>(begin), static_cast<size_t>(T)), cache, stop, target, allLogits, buffers);
        }
    } catch (...) {
        // Leave the cache as it was before this call.
        const size_t keep = static_cast<size_t>(startLength * config_.numKeyValueHeads * config_.headDim);
        // A stop between layers leaves some layers longer than others; truncating does nothing to
        // those not yet extended.
        for (auto& layer : cache.layers_) layer.truncate(keep);
        cache.length_ = startLength;
        throw;
    }
}

void Qwen3Model::forwardBlock(std::span<const int32_t> tokens, KVCache& cache, std::stop_token& stop, float* logits, bool allLogits,
                              BlockBuffers& buffers) const {
    ComputePool& pool = *pool_;
    const Qwen3Config& c = config_;
    const int64_t T = static_cast<int64_t>(tokens.size());
    const int64_t H = c.hiddenSize;
    const int64_t past = cache.length_;

    UnsetFloats& x = buffers.x;
    Qwen3DecoderLayer::Scratch& scratch = buffers.scratch;
    std::vector<float>& cosines = buffers.cosines;
    std::vector<float>& sines = buffers.sines;
    // The tokens' embeddings and the rotary angles of their positions (shared by every layer and
    // head), over the threads for a long block.
    const int64_t half = c.headDim / 2;
    // Each token writes only its own rows, so the ranges are independent. With 10 positions
    // cached, 3 tokens get the angles of positions 10, 11 and 12.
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
    // Moved once, after the last layer, so all layers see the same `past`.
    cache.length_ = past + T;

    if (logits == nullptr) return;
    // The layers are done with `scratch.h`, so it is lent out as the working space for the final
    // norm.
    qwen3Logits(c, x.data(), T, finalNorm_, headIsEmbedding_ ? embedding_.asLinear() : lmHead_, logits, allLogits, scratch.h.data(), pool);
}

}  // namespace tessaril::runtime
