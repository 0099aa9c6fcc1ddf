#include "runtime/BertEncoder.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Ops.hpp"
#include "runtime/kernels/Kernels.hpp"
#include "runtime/RuntimeError.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

namespace tessaril::runtime {

namespace {

// A buffer of floats left uninitialised: every one is written before it is read, and the parts of a
// 16-bit packing that no product reads are never touched, so a long batch's fresh buffers are not
// cleared, nor those pages faulted in. It only grows.
class Floats {
public:
    float* sized(int64_t size) {
        if (size > capacity_) {
            values_ = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(size));
            capacity_ = size;
        }
        return values_.get();
    }

private:
    std::unique_ptr<float[]> values_;
    int64_t capacity_ = 0;
};
// The working rows of one forward. A search query is a few dozen tokens and runs again and again: its
// buffers stay with the calling thread, so that each query does not hand some hundred kilobytes back
// to the system (which flushes every core's address cache) and fault them in anew. Longer batches take
// buffers of their own, freed when they end.
struct ForwardBuffers {
    Floats q, k, v, attended, projected, packedX, packedInner, packedAttended;
    std::vector<float> inner;
};
constexpr int64_t keptTokens = 128;
// Texts of at most this many tokens in all attend inside the products' tasks (see forward).
constexpr int64_t shortTextTokens = 64;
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
    // The publisher's checkpoints use the transformers module names; folders converted for MLX keep
    // MLX's own names for the same modules (see mlxModuleName).
    const bool mlxNames = !w.contains(prefix + "embeddings.LayerNorm.weight") && w.contains(prefix + "embeddings.norm.weight");
    auto module = [&](const std::string& name) { return prefix + (mlxNames ? mlxModuleName(name) : name); };
    const QuantizationConfig quantization = c.quantization.value_or(QuantizationConfig{});
    auto embedding = [&](const std::string& name, int64_t rows) {
        return Embedding::load(w, module(name), quantization.forModule(module(name)), rows, c.hiddenSize);
    };
    model->wordEmbeddings_ = embedding("embeddings.word_embeddings", c.vocabSize);
    model->positionEmbeddings_ = embedding("embeddings.position_embeddings", c.maxPositionEmbeddings);
    if (c.typeVocabSize > 0) model->tokenTypeEmbeddings_ = embedding("embeddings.token_type_embeddings", c.typeVocabSize);
    model->embeddingNormWeight_ = loadVector(w, module("embeddings.LayerNorm") + ".weight", c.hiddenSize);
    model->embeddingNormBias_ = loadVector(w, module("embeddings.LayerNorm") + ".bias", c.hiddenSize);
    for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
        const std::string p = "encoder.layer." + std::to_string(i) + ".";
        auto linear = [&](const std::string& name, int64_t out, int64_t in) {
            const std::string path = module(p + name);
            Linear layer = Linear::load(w, path, quantization.forModule(path), out, in, true);
            // A search query is a few dozen tokens, and its latency is what a person waits for.
            layer.keepFloatPanels();
            return layer;
        };
        auto norm = [&](const std::string& name, const char* part) { return loadVector(w, module(p + name) + part, c.hiddenSize); };
        Layer layer;
        layer.query = linear("attention.self.query", c.hiddenSize, c.hiddenSize);
        layer.key = linear("attention.self.key", c.hiddenSize, c.hiddenSize);
        layer.value = linear("attention.self.value", c.hiddenSize, c.hiddenSize);
        layer.attentionOutput = linear("attention.output.dense", c.hiddenSize, c.hiddenSize);
        layer.intermediate = linear("intermediate.dense", c.intermediateSize, c.hiddenSize);
        layer.output = linear("output.dense", c.hiddenSize, c.intermediateSize);
        layer.attentionNormWeight = norm("attention.output.LayerNorm", ".weight");
        layer.attentionNormBias = norm("attention.output.LayerNorm", ".bias");
        layer.outputNormWeight = norm("output.LayerNorm", ".weight");
        layer.outputNormBias = norm("output.LayerNorm", ".bias");
        model->layers_.push_back(std::move(layer));
    }
    return model;
}

std::string BertEncoder::mlxModuleName(const std::string& name) {
    // Whole-component replacements, most specific first: "attention.output.dense" before "output.dense".
    static const std::pair<const char*, const char*> renames[] = {
        {"embeddings.LayerNorm", "embeddings.norm"},
        {"attention.self.query", "attention.query_proj"},
        {"attention.self.key", "attention.key_proj"},
        {"attention.self.value", "attention.value_proj"},
        {"attention.output.dense", "attention.out_proj"},
        {"attention.output.LayerNorm", "ln1"},
        {"intermediate.dense", "linear1"},
        {"output.dense", "linear2"},
        {"output.LayerNorm", "ln2"},
    };
    std::string result = name;
    if (result.rfind("encoder.layer.", 0) == 0) result.replace(0, 14, "encoder.layers.");
    for (const auto& [from, to] : renames) {
        const std::string suffix = from;
        if (result == suffix || (result.size() > suffix.size() && result.compare(result.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                                 result[result.size() - suffix.size() - 1] == '.')) {
            result.replace(result.size() - suffix.size(), suffix.size(), to);
            break;
        }
    }
    return result;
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
    // buffers are only resized. Each packed input holds what its layers read: dense layers on values
    // taken to 16 bits read only part of a packing.
    float* packedX = buffers.packedX.sized(packs ? Linear::packedFloats(N, H) : 0);
    float* packedInner = buffers.packedInner.sized(packs ? Linear::packedFloats(N, I) : 0);
    // (One packing for every layer's input, as the buffers are shared: a layer may be quantised
    // where another is not.)
    Linear::Packing xPacking = Linear::Packing::sixteenBit, innerPacking = xPacking, attendedPacking = xPacking;
    auto narrow = [](Linear::Packing& packing, std::initializer_list<const Linear*> linears) {
        if (Linear::packingFor(linears) != Linear::Packing::sixteenBit) packing = Linear::Packing::whole;
    };
    for (const Layer& layer : layers_) {
        narrow(xPacking, {&layer.query, &layer.key, &layer.value, &layer.intermediate});
        narrow(innerPacking, {&layer.output});
        narrow(attendedPacking, {&layer.attentionOutput});
    }
    auto overTokens = [&](const std::function<void(int64_t, int64_t)>& body) {
        if (packs) pool.parallelFor(N, Linear::packGroupTokens(), body);
        else pool.parallelForBalanced(N, 2, body);
    };
    auto packX = [&](int64_t begin, int64_t end) {
        if (packs) Linear::packTokens(x.data(), H, N, begin, end, 0, H, H, packedX, xPacking);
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
    float* packedAttended = buffers.packedAttended.sized(packsAttention ? Linear::packedFloats(N, H) : 0);
    const bool tanhGelu = c.hiddenAct != "gelu";
    const int64_t headDim = H / c.numAttentionHeads;
    float* q = buffers.q.sized(N * H);
    float* k = buffers.k.sized(N * H);
    float* v = buffers.v.sized(N * H);
    float* attended = buffers.attended.sized(N * H);
    float* projected = buffers.projected.sized(N * H);
    // With token blocks the intermediate outputs are only packed, by the tasks that compute them, out
    // of a task's own buffer; they need no rows of their own.
    if (!packs) buffers.inner.resize(static_cast<size_t>(N * I));
    float* inner = packs ? nullptr : buffers.inner.data();
    const Linear::Finish activate = [&](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
        for (int64_t t = t0; t < t1; ++t) ops::gelu(y + t * ldy + r0, r1 - r0, tanhGelu);
        if (packs) Linear::packTokens(y, ldy, N, t0, t1, r0, r1, I, packedInner, innerPacking);
    };
    // Packs tokens [t0, t1), columns [c0, c1) of the attention's outputs for the output product.
    auto pack = [&](int64_t t0, int64_t t1, int64_t c0, int64_t c1) {
        Linear::packTokens(attended, H, N, t0, t1, c0, c1, H, packedAttended, attendedPacking);
    };
    // The attention of heads [h0, h1) of every text (h0 = 0, h1 = all heads: the whole step), its
    // outputs packed for the next product where the tasks pack them.
    auto attend = [&](int64_t h0, int64_t h1) {
        for (int64_t b = 0; b < batch; ++b) {
            ops::AttentionShape shape;
            shape.queryCount = length;
            shape.keyCount = length;
            shape.heads = h1 - h0;
            shape.kvHeads = h1 - h0;
            shape.headDim = headDim;
            shape.qStride = H;
            shape.kvStride = H;
            shape.outStride = H;
            shape.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim)));
            shape.causal = false;
            shape.keyValid = mask.data() + b * length;
            const int64_t offset = b * length * H + h0 * headDim;
            // The step captures two references, so it is held without an allocation.
            const std::pair<int64_t, int64_t> place{b * length, h0 * headDim};  // the text's first token, the heads' first column
            const ops::AttentionFinish packAttended = [&place, &pack](int64_t t0, int64_t t1, int64_t c0, int64_t c1) {
                pack(place.first + t0, place.first + t1, place.second + c0, place.second + c1);
            };
            ops::attention(shape, q + offset, k + offset, v + offset, attended + offset, pool, packsAttention ? &packAttended : nullptr);
        }
    };
    // Over a search query's few dozen tokens a head's attention takes microseconds: it runs as a task
    // of the products' loop once its head's query, key and value rows are in (read while they are in
    // the cores' caches), not in a loop of its own after the products. Longer texts keep that loop,
    // which splits each head's queries into blocks over all the threads.
    const bool attendInProducts = packsAttention && N <= shortTextTokens;
    const Linear::UnitsDone attendHead = [&](int64_t r0, int64_t r1) { attend(r0 / headDim, r1 / headDim); };
    for (const Layer& layer : layers_) {
        if (stop.stop_requested()) throw CancelledError();
        if (attendInProducts) {
            Linear::forwardPacked({&layer.query, &layer.key, &layer.value}, packedX, N, {q, k, v}, headDim, attendHead, pool, xPacking);
        } else {
            if (packs) Linear::forwardPacked({&layer.query, &layer.key, &layer.value}, packedX, N, {q, k, v}, pool, nullptr, xPacking);
            else Linear::forwardTogether({&layer.query, &layer.key, &layer.value}, x.data(), N, {q, k, v}, pool);
            attend(0, c.numAttentionHeads);
        }
        if (packsAttention) Linear::forwardPacked({&layer.attentionOutput}, packedAttended, N, {projected}, pool, nullptr, attendedPacking);
        else layer.attentionOutput.forward(attended, N, projected, pool);
        overTokens([&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                float* out = x.data() + i * H;
                const float* add = projected + i * H;
                kern.axpy(1.0f, add, out, H);  // exactly out + add
                ops::layerNorm(out, layer.attentionNormWeight.data(), layer.attentionNormBias.data(), out, H, eps);
            }
            packX(begin, end);
        });
        if (packs) Linear::forwardPacked({&layer.intermediate}, packedX, N, {inner}, pool, &activate, xPacking);
        else layer.intermediate.forward(x.data(), N, inner, pool, activate);
        if (packs) Linear::forwardPacked({&layer.output}, packedInner, N, {projected}, pool, nullptr, innerPacking);
        else layer.output.forward(inner, N, projected, pool);
        overTokens([&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                float* out = x.data() + i * H;
                const float* add = projected + i * H;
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
