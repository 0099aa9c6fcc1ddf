#include "runtime/Qwen3Model.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/RuntimeError.hpp"

#include <algorithm>
#include <cmath>

namespace tessaril::runtime {

void KVCache::clear() {
    for (auto& layer : layers_) {
        layer.keys.clear();
        layer.values.clear();
    }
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
    const int64_t qDim = c.numAttentionHeads * c.headDim;
    const int64_t kvDim = c.numKeyValueHeads * c.headDim;
    for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        Layer layer;
        layer.inputNorm = loadVector(w, p + ".input_layernorm.weight", c.hiddenSize);
        layer.postAttentionNorm = loadVector(w, p + ".post_attention_layernorm.weight", c.hiddenSize);
        layer.qNorm = loadVector(w, p + ".self_attn.q_norm.weight", c.headDim);
        layer.kNorm = loadVector(w, p + ".self_attn.k_norm.weight", c.headDim);
        layer.q = Linear::load(w, p + ".self_attn.q_proj", spec(p + ".self_attn.q_proj"), qDim, c.hiddenSize, c.attentionBias);
        layer.k = Linear::load(w, p + ".self_attn.k_proj", spec(p + ".self_attn.k_proj"), kvDim, c.hiddenSize, c.attentionBias);
        layer.v = Linear::load(w, p + ".self_attn.v_proj", spec(p + ".self_attn.v_proj"), kvDim, c.hiddenSize, c.attentionBias);
        layer.o = Linear::load(w, p + ".self_attn.o_proj", spec(p + ".self_attn.o_proj"), c.hiddenSize, qDim, false);
        layer.gate = Linear::load(w, p + ".mlp.gate_proj", spec(p + ".mlp.gate_proj"), c.intermediateSize, c.hiddenSize, false);
        layer.up = Linear::load(w, p + ".mlp.up_proj", spec(p + ".mlp.up_proj"), c.intermediateSize, c.hiddenSize, false);
        layer.down = Linear::load(w, p + ".mlp.down_proj", spec(p + ".mlp.down_proj"), c.hiddenSize, c.intermediateSize, false);
        model->layers_.push_back(std::move(layer));
    }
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
    for (const Layer& layer : layers_) {
        for (const Linear* linear : {&layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down})
            bytes += linear->weightBytes();
    }
    bytes += headIsEmbedding_ ? embedding_.asLinear().weightBytes() : lmHead_.weightBytes();
    return bytes;
}

std::vector<float> Qwen3Model::forward(std::span<const int32_t> tokens, KVCache& cache, std::stop_token stop, bool allLogits,
                                       int64_t blockSize) const {
    if (tokens.empty()) throw ModelInputError("no tokens to run");
    for (int32_t id : tokens)
        if (id < 0 || id >= config_.vocabSize) throw ModelInputError("token id " + std::to_string(id) + " is outside the vocabulary");
    if (cache.layers_.size() != layers_.size()) cache = makeCache();
    blockSize = std::max<int64_t>(1, blockSize);
    const int64_t vocab = config_.vocabSize;
    const int64_t count = static_cast<int64_t>(tokens.size());
    std::vector<float> logits(static_cast<size_t>(allLogits ? count * vocab : vocab));
    const int64_t startLength = cache.length_;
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
        for (auto& layer : cache.layers_) {
            layer.keys.resize(std::min(layer.keys.size(), keep));
            layer.values.resize(std::min(layer.values.size(), keep));
        }
        cache.length_ = startLength;
        throw;
    }
    return logits;
}

void Qwen3Model::forwardBlock(std::span<const int32_t> tokens, KVCache& cache, std::stop_token& stop, float* logits,
                              bool allLogits) const {
    ComputePool& pool = *pool_;
    const Qwen3Config& c = config_;
    const int64_t T = static_cast<int64_t>(tokens.size());
    const int64_t H = c.hiddenSize;
    const int64_t qDim = c.numAttentionHeads * c.headDim;
    const int64_t kvDim = c.numKeyValueHeads * c.headDim;
    const int64_t past = cache.length_;
    const float eps = static_cast<float>(c.rmsNormEps);

    std::vector<float> x(static_cast<size_t>(T * H));
    for (int64_t t = 0; t < T; ++t) embedding_.readRow(tokens[static_cast<size_t>(t)], x.data() + t * H);
    std::vector<float> h(static_cast<size_t>(T * H));
    std::vector<float> q(static_cast<size_t>(T * qDim));
    std::vector<float> k(static_cast<size_t>(T * kvDim));
    std::vector<float> v(static_cast<size_t>(T * kvDim));
    std::vector<float> attended(static_cast<size_t>(T * qDim));
    std::vector<float> projected(static_cast<size_t>(T * H));
    std::vector<float> gate(static_cast<size_t>(T * c.intermediateSize));
    std::vector<float> up(static_cast<size_t>(T * c.intermediateSize));
    // Rotary angles of this block's positions, shared by every layer and head.
    const int64_t half = c.headDim / 2;
    std::vector<float> cosines(static_cast<size_t>(T * half)), sines(static_cast<size_t>(T * half));
    for (int64_t t = 0; t < T; ++t) rope_->angles(past + t, cosines.data() + t * half, sines.data() + t * half);

    for (size_t li = 0; li < layers_.size(); ++li) {
        if (stop.stop_requested()) throw CancelledError();
        const Layer& layer = layers_[li];
        KVCache::Layer& store = cache.layers_[li];
        pool.parallelFor(T, 16, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) ops::rmsNorm(x.data() + t * H, layer.inputNorm.data(), h.data() + t * H, H, eps);
        });
        Linear::forwardTogether({&layer.q, &layer.k, &layer.v}, h.data(), T, {q.data(), k.data(), v.data()}, pool);
        pool.parallelFor(T, 4, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                for (int64_t hd = 0; hd < c.numAttentionHeads; ++hd) {
                    float* head = q.data() + t * qDim + hd * c.headDim;
                    ops::rmsNorm(head, layer.qNorm.data(), head, c.headDim, eps);
                    rope_->rotate(head, cosines.data() + t * half, sines.data() + t * half);
                }
                for (int64_t hd = 0; hd < c.numKeyValueHeads; ++hd) {
                    float* head = k.data() + t * kvDim + hd * c.headDim;
                    ops::rmsNorm(head, layer.kNorm.data(), head, c.headDim, eps);
                    rope_->rotate(head, cosines.data() + t * half, sines.data() + t * half);
                }
            }
        });
        store.keys.insert(store.keys.end(), k.begin(), k.end());
        store.values.insert(store.values.end(), v.begin(), v.end());

        ops::AttentionShape shape;
        shape.queryCount = T;
        shape.keyCount = past + T;
        shape.heads = c.numAttentionHeads;
        shape.kvHeads = c.numKeyValueHeads;
        shape.headDim = c.headDim;
        shape.qStride = qDim;
        shape.kvStride = kvDim;
        shape.outStride = qDim;
        shape.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)));
        shape.causal = true;
        ops::attention(shape, q.data(), store.keys.data(), store.values.data(), attended.data(), pool);

        layer.o.forward(attended.data(), T, projected.data(), pool);
        for (size_t i = 0; i < x.size(); ++i) x[i] += projected[i];
        pool.parallelFor(T, 16, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) ops::rmsNorm(x.data() + t * H, layer.postAttentionNorm.data(), h.data() + t * H, H, eps);
        });
        Linear::forwardTogether({&layer.gate, &layer.up}, h.data(), T, {gate.data(), up.data()}, pool);
        ops::swiGlu(gate.data(), up.data(), gate.data(), T * c.intermediateSize);
        layer.down.forward(gate.data(), T, projected.data(), pool);
        for (size_t i = 0; i < x.size(); ++i) x[i] += projected[i];
    }
    cache.length_ = past + T;

    if (logits == nullptr) return;
    const Linear& head = headIsEmbedding_ ? embedding_.asLinear() : lmHead_;
    if (allLogits) {
        for (int64_t t = 0; t < T; ++t) ops::rmsNorm(x.data() + t * H, finalNorm_.data(), h.data() + t * H, H, eps);
        head.forward(h.data(), T, logits, pool);
    } else {
        ops::rmsNorm(x.data() + (T - 1) * H, finalNorm_.data(), h.data(), H, eps);
        head.forward(h.data(), 1, logits, pool);
    }
}

}  // namespace tessaril::runtime
