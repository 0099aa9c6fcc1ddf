#include "runtime/BertEncoder.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Ops.hpp"
#include "runtime/kernels/Kernels.hpp"
#include "runtime/RuntimeError.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tessaril::runtime {

namespace {

// The working rows of one forward. A search query is a few dozen tokens and runs again and again: its
// buffers stay with the calling thread, so that each query does not hand some hundred kilobytes back
// to the system (which flushes every core's address cache) and fault them in anew. Longer batches take
// buffers of their own, freed when they end.
struct ForwardBuffers {
    std::vector<float> q, k, v, attended, projected, inner, packedX, packedInner, packedAttended;
};
constexpr int64_t keptTokens = 128;
thread_local ForwardBuffers keptBuffers;

}  // namespace

std::shared_ptr<BertEncoder> BertEncoder::load(const std::filesystem::path& folder, ComputePool* pool) {
    std::shared_ptr<BertEncoder> model(new BertEncoder());
    model->pool_ = pool != nullptr ? pool : &ComputePool::shared();
    model->config_ = parseBertConfig(readConfigText(folder));
    model->weights_ = WeightStore::openFolder(folder);
    const BertConfig& c = model->config_;
    const WeightStore& w = model->weights_;

    // Checkpoints name the encoder "bert.", "roberta." or nothing in front of its tensors.
    std::string prefix;
    for (const char* candidate : {"", "bert.", "roberta.", "model."}) {
        if (w.contains(std::string(candidate) + "embeddings.word_embeddings.weight")) {
            prefix = candidate;
            break;
        }
    }
    const QuantizationConfig quantization = c.quantization.value_or(QuantizationConfig{});
    auto spec = [&](const std::string& module) { return quantization.forModule(module); };
    const std::string e = prefix + "embeddings.";
    model->wordEmbeddings_ = Embedding::load(w, e + "word_embeddings", spec(e + "word_embeddings"), c.vocabSize, c.hiddenSize);
    model->positionEmbeddings_ =
        Embedding::load(w, e + "position_embeddings", spec(e + "position_embeddings"), c.maxPositionEmbeddings, c.hiddenSize);
    if (c.typeVocabSize > 0)
        model->tokenTypeEmbeddings_ =
            Embedding::load(w, e + "token_type_embeddings", spec(e + "token_type_embeddings"), c.typeVocabSize, c.hiddenSize);
    model->embeddingNormWeight_ = loadVector(w, e + "LayerNorm.weight", c.hiddenSize);
    model->embeddingNormBias_ = loadVector(w, e + "LayerNorm.bias", c.hiddenSize);
    for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
        const std::string p = prefix + "encoder.layer." + std::to_string(i) + ".";
        auto linear = [&](const std::string& name, int64_t out, int64_t in) { return Linear::load(w, p + name, spec(p + name), out, in, true); };
        Layer layer;
        layer.query = linear("attention.self.query", c.hiddenSize, c.hiddenSize);
        layer.key = linear("attention.self.key", c.hiddenSize, c.hiddenSize);
        layer.value = linear("attention.self.value", c.hiddenSize, c.hiddenSize);
        layer.attentionOutput = linear("attention.output.dense", c.hiddenSize, c.hiddenSize);
        layer.intermediate = linear("intermediate.dense", c.intermediateSize, c.hiddenSize);
        layer.output = linear("output.dense", c.hiddenSize, c.intermediateSize);
        layer.attentionNormWeight = loadVector(w, p + "attention.output.LayerNorm.weight", c.hiddenSize);
        layer.attentionNormBias = loadVector(w, p + "attention.output.LayerNorm.bias", c.hiddenSize);
        layer.outputNormWeight = loadVector(w, p + "output.LayerNorm.weight", c.hiddenSize);
        layer.outputNormBias = loadVector(w, p + "output.LayerNorm.bias", c.hiddenSize);
        model->layers_.push_back(std::move(layer));
    }
    return model;
}

std::vector<float> BertEncoder::forward(const std::vector<int32_t>& ids, const std::vector<uint8_t>& mask, int64_t batch, int64_t length,
                                        std::stop_token stop, const std::vector<int32_t>* tokenTypes) const {
    const BertConfig& c = config_;
    if (batch < 0 || length < 0 || static_cast<int64_t>(ids.size()) != batch * length || static_cast<int64_t>(mask.size()) != batch * length)
        throw ModelInputError("token ids and mask do not match the batch shape");
    if (tokenTypes != nullptr && tokenTypes->size() != ids.size()) throw ModelInputError("token types do not match the batch shape");
    const int64_t H = c.hiddenSize;
    const int64_t N = batch * length;
    std::vector<float> x(static_cast<size_t>(N * H));
    if (N == 0) return x;
    ComputePool& pool = *pool_;
    const auto& kern = kernels::bestKernels();
    const float eps = static_cast<float>(c.layerNormEps);

    // Embeddings: word + position + token type, then LayerNorm.
    std::vector<int64_t> positions(static_cast<size_t>(N));
    for (int64_t b = 0; b < batch; ++b) {
        int64_t seen = 0;
        for (int64_t t = 0; t < length; ++t) {
            const int32_t id = ids[static_cast<size_t>(b * length + t)];
            int64_t position = t;
            if (c.offsetPositions()) {
                if (id == c.padTokenId) {
                    position = c.padTokenId;
                } else {
                    ++seen;
                    position = c.padTokenId + seen;
                }
            }
            if (position >= c.maxPositionEmbeddings) throw ModelInputError("the sequence is longer than the model's positions");
            positions[static_cast<size_t>(b * length + t)] = position;
        }
    }
    // With token blocks, the steps that write a product's input (the norms, the GELU) also pack it for
    // the product as they go, so no product spends a loop of its own on packing. A packing step owns
    // whole groups of tokens.
    const int64_t I = c.intermediateSize;
    const bool packs = Linear::packsTokens(N);
    ForwardBuffers ownBuffers;
    ForwardBuffers& buffers = N <= keptTokens ? keptBuffers : ownBuffers;
    // Every value is written before it is read (the packing fills its groups' padding), so kept
    // buffers are only resized.
    auto sized = [](std::vector<float>& buffer, int64_t size) -> std::vector<float>& {
        buffer.resize(static_cast<size_t>(size));
        return buffer;
    };
    std::vector<float>& packedX = sized(buffers.packedX, packs ? Linear::packedFloats(N, H) : 0);
    std::vector<float>& packedInner = sized(buffers.packedInner, packs ? Linear::packedFloats(N, I) : 0);
    auto overTokens = [&](const std::function<void(int64_t, int64_t)>& body) {
        if (packs) pool.parallelFor(N, Linear::packGroupTokens(), body);
        else pool.parallelForBalanced(N, 2, body);
    };
    auto packX = [&](int64_t begin, int64_t end) {
        if (packs) Linear::packTokens(x.data(), H, N, begin, end, 0, H, H, packedX.data());
    };
    overTokens([&](int64_t begin, int64_t end) {
        std::vector<float> row(static_cast<size_t>(H));
        for (int64_t i = begin; i < end; ++i) {
            float* out = x.data() + i * H;
            wordEmbeddings_.readRow(ids[static_cast<size_t>(i)], out);
            positionEmbeddings_.readRow(positions[static_cast<size_t>(i)], row.data());
            kern.axpy(1.0f, row.data(), out, H);
            if (c.typeVocabSize > 0) {
                tokenTypeEmbeddings_.readRow(tokenTypes ? (*tokenTypes)[static_cast<size_t>(i)] : 0, row.data());
                kern.axpy(1.0f, row.data(), out, H);
            }
            ops::layerNorm(out, embeddingNormWeight_.data(), embeddingNormBias_.data(), out, H, eps);
        }
        packX(begin, end);
    });

    // The attention tasks pack their own heads' outputs for the output product when every text starts
    // a pack group (one text, or lengths that fill whole groups); then that product needs no packing loop.
    const bool packsAttention = packs && (batch == 1 || length % Linear::packGroupTokens() == 0);
    std::vector<float>& packedAttended = sized(buffers.packedAttended, packsAttention ? Linear::packedFloats(N, H) : 0);
    const bool tanhGelu = c.hiddenAct != "gelu";
    const int64_t headDim = H / c.numAttentionHeads;
    std::vector<float>& q = sized(buffers.q, N * H);
    std::vector<float>& k = sized(buffers.k, N * H);
    std::vector<float>& v = sized(buffers.v, N * H);
    std::vector<float>& attended = sized(buffers.attended, N * H);
    std::vector<float>& projected = sized(buffers.projected, N * H);
    std::vector<float>& inner = sized(buffers.inner, N * I);
    const Linear::Finish activate = [&](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
        for (int64_t t = t0; t < t1; ++t) ops::gelu(y + t * ldy + r0, r1 - r0, tanhGelu);
        if (packs) Linear::packTokens(y, ldy, N, t0, t1, r0, r1, I, packedInner.data());
    };
    for (const Layer& layer : layers_) {
        if (stop.stop_requested()) throw CancelledError();
        if (packs) Linear::forwardPacked({&layer.query, &layer.key, &layer.value}, packedX.data(), N, {q.data(), k.data(), v.data()}, pool);
        else Linear::forwardTogether({&layer.query, &layer.key, &layer.value}, x.data(), N, {q.data(), k.data(), v.data()}, pool);
        for (int64_t b = 0; b < batch; ++b) {
            ops::AttentionShape shape;
            shape.queryCount = length;
            shape.keyCount = length;
            shape.heads = c.numAttentionHeads;
            shape.kvHeads = c.numAttentionHeads;
            shape.headDim = headDim;
            shape.qStride = H;
            shape.kvStride = H;
            shape.outStride = H;
            shape.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim)));
            shape.causal = false;
            shape.keyValid = mask.data() + b * length;
            const size_t offset = static_cast<size_t>(b * length * H);
            const int64_t first = b * length;
            const ops::AttentionFinish packAttended = [&, first](int64_t t0, int64_t t1, int64_t c0, int64_t c1) {
                Linear::packTokens(attended.data(), H, N, first + t0, first + t1, c0, c1, H, packedAttended.data());
            };
            ops::attention(shape, q.data() + offset, k.data() + offset, v.data() + offset, attended.data() + offset, pool,
                           packsAttention ? &packAttended : nullptr);
        }
        if (packsAttention) Linear::forwardPacked({&layer.attentionOutput}, packedAttended.data(), N, {projected.data()}, pool);
        else layer.attentionOutput.forward(attended.data(), N, projected.data(), pool);
        overTokens([&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                float* out = x.data() + i * H;
                const float* add = projected.data() + i * H;
                kern.axpy(1.0f, add, out, H);  // exactly out + add
                ops::layerNorm(out, layer.attentionNormWeight.data(), layer.attentionNormBias.data(), out, H, eps);
            }
            packX(begin, end);
        });
        if (packs) Linear::forwardPacked({&layer.intermediate}, packedX.data(), N, {inner.data()}, pool, &activate);
        else layer.intermediate.forward(x.data(), N, inner.data(), pool, activate);
        if (packs) Linear::forwardPacked({&layer.output}, packedInner.data(), N, {projected.data()}, pool);
        else layer.output.forward(inner.data(), N, projected.data(), pool);
        overTokens([&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                float* out = x.data() + i * H;
                const float* add = projected.data() + i * H;
                kern.axpy(1.0f, add, out, H);  // exactly out + add
                ops::layerNorm(out, layer.outputNormWeight.data(), layer.outputNormBias.data(), out, H, eps);
            }
            packX(begin, end);
        });
    }
    return x;
}

PaddedBatch padBatch(const std::vector<std::vector<int32_t>>& sequences, int32_t padId, int64_t maxLength) {
    PaddedBatch result;
    result.batch = static_cast<int64_t>(sequences.size());
    result.length = 1;
    for (const auto& sequence : sequences)
        result.length = std::max(result.length, std::min<int64_t>(static_cast<int64_t>(sequence.size()), maxLength));
    result.ids.assign(static_cast<size_t>(result.batch * result.length), padId);
    for (int64_t b = 0; b < result.batch; ++b) {
        const auto& sequence = sequences[static_cast<size_t>(b)];
        const int64_t kept = std::min<int64_t>(static_cast<int64_t>(sequence.size()), maxLength);
        std::copy_n(sequence.begin(), kept, result.ids.begin() + b * result.length);
    }
    result.mask.resize(result.ids.size());
    for (size_t i = 0; i < result.ids.size(); ++i) result.mask[i] = result.ids[i] != padId ? 1 : 0;
    return result;
}

namespace pooling {

std::vector<float> meanPool(const std::vector<float>& hidden, const std::vector<uint8_t>& mask, int64_t batch, int64_t length,
                            int64_t hiddenSize) {
    std::vector<float> pooled(static_cast<size_t>(batch * hiddenSize), 0.0f);
    for (int64_t b = 0; b < batch; ++b) {
        std::vector<double> sum(static_cast<size_t>(hiddenSize), 0.0);
        int64_t count = 0;
        for (int64_t t = 0; t < length; ++t) {
            if (mask[static_cast<size_t>(b * length + t)] == 0) continue;
            ++count;
            const float* row = hidden.data() + (b * length + t) * hiddenSize;
            for (int64_t d = 0; d < hiddenSize; ++d) sum[static_cast<size_t>(d)] += row[d];
        }
        if (count == 0) continue;
        for (int64_t d = 0; d < hiddenSize; ++d)
            pooled[static_cast<size_t>(b * hiddenSize + d)] = static_cast<float>(sum[static_cast<size_t>(d)] / static_cast<double>(count));
    }
    return pooled;
}

std::vector<float> clsPool(const std::vector<float>& hidden, int64_t batch, int64_t length, int64_t hiddenSize) {
    std::vector<float> pooled(static_cast<size_t>(batch * hiddenSize));
    for (int64_t b = 0; b < batch; ++b)
        std::copy_n(hidden.data() + b * length * hiddenSize, hiddenSize, pooled.data() + b * hiddenSize);
    return pooled;
}

void l2Normalize(std::vector<float>& values, int64_t dimension) {
    if (dimension <= 0) return;
    for (size_t start = 0; start + static_cast<size_t>(dimension) <= values.size(); start += static_cast<size_t>(dimension)) {
        double sum = 0.0;
        for (int64_t d = 0; d < dimension; ++d) sum += static_cast<double>(values[start + d]) * values[start + d];
        const double norm = std::max(std::sqrt(sum), 1e-12);
        for (int64_t d = 0; d < dimension; ++d) values[start + d] = static_cast<float>(values[start + d] / norm);
    }
}

}  // namespace pooling

}  // namespace tessaril::runtime
