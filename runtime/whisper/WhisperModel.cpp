/*
 * Loads a Whisper checkpoint and runs its encoder and decoder on the CPU thread pool. encode turns
 * log-mel features into frames, crossAttention derives from them the keys and values that each
 * decoder layer reads, and decode or decodeEach then extends a caller's DecoderCache and returns
 * hidden rows for logits to score. load fixes the precision of each layer, and the inference
 * methods only read the model, so the changing state lives in the caches. Buffers are row-major
 * with one row of dModel values per frame or token.
 */
#include "runtime/whisper/WhisperModel.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Ops.hpp"
#include "runtime/RuntimeError.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace tessaril::runtime::whisper {

namespace {

constexpr float layerNormEps = 1e-5f;
constexpr int64_t kernelWidth = 3;
constexpr int64_t maxBeamHypotheses = 5;  // TranscriptionOptions::beamSize's largest

// Dimensions must match in order as well as in number. Integer tensors are refused even when their
// shape fits.
void expectShape(const TensorView& tensor, std::initializer_list<int64_t> shape) {
    if (tensor.dtype != DType::F32 && tensor.dtype != DType::F16 && tensor.dtype != DType::BF16)
        throw ModelFileError("tensor '" + tensor.name + "' is not a float tensor");
    if (tensor.shape != std::vector<int64_t>(shape)) throw ModelFileError("tensor '" + tensor.name + "' has an unexpected shape");
}

// The stored type may be any that expectShape accepts; the result is 32-bit floats, so the
// convolutions and position tables are unaffected by the chosen precision.
std::vector<float> loadTensor(const WeightStore& weights, const std::string& name, std::initializer_list<int64_t> shape) {
    const TensorView& tensor = weights.require(name);
    expectShape(tensor, shape);
    return tensor.toFloat();
}

// out[t][o] = bias[o] + sum over c, k of weight[o][c][k] * in[t * stride + k - 1][c], zero outside
// [0, inFrames); `in` is time-major [inFrames][channels]; then GELU.
void convolveGelu(const float* in, int64_t inFrames, int64_t channels, int64_t stride, const std::vector<float>& weight,
                  const std::vector<float>& bias, int64_t outChannels, float* out, int64_t outFrames, ComputePool& pool) {
    const int64_t width = channels * kernelWidth;
    constexpr int64_t framesPerTask = 50;
    // The task count is rounded up: 1500 frames make 30 blocks, while 401 make 9, the last with a
    // single frame. Blocks write separate rows of out, so they need no locking.
    pool.parallelFor((outFrames + framesPerTask - 1) / framesPerTask, 1, [&](int64_t begin, int64_t end) {
        // Each range of blocks has its own scratch buffer. It can be reused from block to block
        // because the rows in use are written in full, zeros included.
        std::vector<float> columns(static_cast<size_t>(framesPerTask * width));
        for (int64_t block = begin; block < end; ++block) {
            const int64_t t0 = block * framesPerTask;
            const int64_t count = std::min(framesPerTask, outFrames - t0);
            for (int64_t t = 0; t < count; ++t)
                for (int64_t k = 0; k < kernelWidth; ++k) {
                    // The kernel is centred: with stride 2, output 0 reads inputs -1, 0 and 1, the
                    // first of them as zero, and output 3 reads 5, 6 and 7.
                    const int64_t source = (t0 + t) * stride + k - 1;
                    for (int64_t c = 0; c < channels; ++c)
                        columns[static_cast<size_t>(t * width + c * kernelWidth + k)] =
                            source >= 0 && source < inFrames ? in[source * channels + c] : 0.0f;
                }
            float* y = out + t0 * outChannels;
            // The rows start out as the bias, and the product is then added to them; the bias must
            // therefore be written before the multiplication.
            for (int64_t t = 0; t < count; ++t) std::copy(bias.begin(), bias.end(), y + t * outChannels);
            ops::gemmTransposedB(count, outChannels, width, columns.data(), width, weight.data(), width, y, outChannels, 1.0f);
            ops::gelu(y, count * outChannels, false);
        }
    });
}

}  // namespace

// Reads the folder's config first, since its sizes give the shape demanded of each tensor. A null
// pool selects the shared one; a given pool is kept as a bare pointer and must outlive the model.
std::shared_ptr<WhisperModel> WhisperModel::load(const std::filesystem::path& folder, ComputePool* pool, const WhisperPrecision& precision) {
    // Unsupported precisions are refused before any file is read.
    for (const int bits : {precision.encoderBits, precision.decoderBits, precision.headBits})
        if (bits != 32 && bits != 8 && bits != 4) throw ModelInputError("Whisper weights are kept at 32, 8 or 4 bits");
    std::shared_ptr<WhisperModel> model(new WhisperModel());
    model->precision_ = precision;
    model->config_ = readWhisperConfig(folder);
    model->weights_ = WeightStore::openFolder(folder);
    model->pool_ = pool != nullptr ? pool : &ComputePool::shared();
    const WhisperConfig& c = model->config_;
    const WeightStore& w = model->weights_;
    const int64_t d = c.dModel;
    const QuantizationSpec dense;
    int bits = 32;  // of the part being loaded
    // The encoder's feed-forward layers and the cross-attention's keys and values run over every frame
    // of a window, products bound by arithmetic: at 8 bits they run on 8-bit integers
    // (Linear::quantizeToInt8Rows). The encoder's attention projections keep their floats: on them the
    // integers moved whisper-tiny's reading of a Chinese clip where the other layers moved nothing.
    bool integerRows = false;
    // Captures bits and integerRows by reference and reads them at each call, so the assignments
    // between the calls below decide how a layer is stored. integerRows takes precedence over both
    // bits and keepFloats.
    auto linear = [&](const std::string& prefix, int64_t out, int64_t in, bool bias, bool keepFloats = false) {
        Linear layer = Linear::load(w, prefix, dense, out, in, bias);
        // Float products throughout: the transcripts must not move by an activation's rounding.
        layer.keepFloatTokenBlocks();
        if (integerRows) {
            layer.quantizeToInt8Rows(model->pool_);
        } else if (bits != 32 && !keepFloats) {
            // Groups must divide the row evenly. Rows of 384 values use groups of 64, rows of 96
            // fall back to 32, and rows of 80 fit neither and are refused.
            const int group = in % 64 == 0 ? 64 : 32;
            if (in % group != 0) throw ModelFileError("'" + prefix + "': rows of " + std::to_string(in) + " values cannot be quantised in groups");
            layer.quantize(bits, group, model->pool_);
            // A beam's step takes one token per hypothesis: over 8-bit rows the row products read
            // each slice once for all five (measured on whisper-small: beam decoding 1.17 s in token
            // blocks against 0.70 s so).
            layer.keepRowProductsUpTo(maxBeamHypotheses);
        }
        return layer;
    };
    // Only the key projection is loaded without a bias.
    auto attentionWeights = [&](const std::string& p) {
        return AttentionWeights{linear(p + "q_proj", d, d, true), linear(p + "k_proj", d, d, false), linear(p + "v_proj", d, d, true),
                                linear(p + "out_proj", d, d, true)};
    };
    bits = precision.encoderBits;
    // Only 8 bits selects the integer path. At 4 bits the encoder's feed-forward layers go through
    // quantize instead.
    const bool integerEncoder = bits == 8;
    const std::string e = "model.encoder.";
    model->conv1Weight_ = loadTensor(w, e + "conv1.weight", {d, c.numMelBins, kernelWidth});
    model->conv1Bias_ = loadVector(w, e + "conv1.bias", d);
    model->conv2Weight_ = loadTensor(w, e + "conv2.weight", {d, d, kernelWidth});
    model->conv2Bias_ = loadVector(w, e + "conv2.bias", d);
    model->encoderPositions_ = loadTensor(w, e + "embed_positions.weight", {c.maxSourcePositions, d});
    for (int64_t i = 0; i < c.encoderLayers; ++i) {
        const std::string p = e + "layers." + std::to_string(i) + ".";
        integerRows = false;
        // The attention is built as a separate object before the layer, because integerRows has to
        // change between its projections and fc1. With the flag off, the projections follow
        // encoderBits through quantize.
        AttentionWeights attention = attentionWeights(p + "self_attn.");
        integerRows = integerEncoder;
        EncoderLayer layer{std::move(attention),
                           linear(p + "fc1", c.encoderFfn, d, true),
                           linear(p + "fc2", d, c.encoderFfn, true),
                           loadVector(w, p + "self_attn_layer_norm.weight", d),
                           loadVector(w, p + "self_attn_layer_norm.bias", d),
                           loadVector(w, p + "final_layer_norm.weight", d),
                           loadVector(w, p + "final_layer_norm.bias", d)};
        model->encoderLayers_.push_back(std::move(layer));
    }
    model->encoderNormWeight_ = loadVector(w, e + "layer_norm.weight", d);
    model->encoderNormBias_ = loadVector(w, e + "layer_norm.bias", d);
    // Switched off again before the embedding and the decoder are loaded; otherwise an 8-bit
    // encoder would put them on the integer path too.
    integerRows = false;
    const std::string dp = "model.decoder.";
    bits = precision.headBits;
    // This one table serves twice: decode reads token rows from it, and logits multiplies by it as
    // the output head. That is why it follows headBits rather than decoderBits.
    model->tokenEmbedding_ = linear(dp + "embed_tokens", c.vocabSize, d, false);
    bits = precision.decoderBits;
    model->decoderPositions_ = loadTensor(w, dp + "embed_positions.weight", {c.maxTargetPositions, d});
    for (int64_t i = 0; i < c.decoderLayers; ++i) {
        const std::string p = dp + "layers." + std::to_string(i) + ".";
        // The cross-attention's keys and values are computed once a window over all its frames, a
        // product bound by arithmetic, not by reading the weights: they keep their floats, or go on
        // integers with the encoder.
        const std::string cross = p + "encoder_attn.";
        // Raises the flag for one layer and lowers it again. Passing keepFloats means that,
        // without an 8-bit encoder, decoderBits does not touch these two projections.
        auto crossStates = [&](const std::string& prefix, bool bias) {
            integerRows = integerEncoder;
            Linear layer = linear(prefix, d, d, bias, true);
            integerRows = false;
            return layer;
        };
        // Members of a braced list are evaluated left to right, and crossStates restores
        // integerRows before it returns, so out_proj and the layers after it follow decoderBits.
        DecoderLayer layer{attentionWeights(p + "self_attn."),
                           AttentionWeights{linear(cross + "q_proj", d, d, true), crossStates(cross + "k_proj", false),
                                            crossStates(cross + "v_proj", true), linear(cross + "out_proj", d, d, true)},
                           linear(p + "fc1", c.decoderFfn, d, true),
                           linear(p + "fc2", d, c.decoderFfn, true),
                           loadVector(w, p + "self_attn_layer_norm.weight", d),
                           loadVector(w, p + "self_attn_layer_norm.bias", d),
                           loadVector(w, p + "encoder_attn_layer_norm.weight", d),
                           loadVector(w, p + "encoder_attn_layer_norm.bias", d),
                           loadVector(w, p + "final_layer_norm.weight", d),
                           loadVector(w, p + "final_layer_norm.bias", d)};
        model->decoderLayers_.push_back(std::move(layer));
    }
    model->decoderNormWeight_ = loadVector(w, dp + "layer_norm.weight", d);
    model->decoderNormBias_ = loadVector(w, dp + "layer_norm.bias", d);
    // The output head is the embedding table in the published checkpoints; a file that stores a head of
    // its own must store that same table, since only the table is used.
    if (const TensorView* head = w.find("proj_out.weight"); head != nullptr) {
        const TensorView& table = w.require(dp + "embed_tokens.weight");
        expectShape(*head, {c.vocabSize, d});
        // Type and size are compared first, so that memcmp reads no further than either tensor.
        // The same values stored in another float type are refused as well.
        if (head->dtype != table.dtype || head->byteSize != table.byteSize || std::memcmp(head->data, table.data, head->byteSize) != 0)
            throw ModelFileError("tensor 'proj_out.weight' differs from the token embedding");
    }
    return model;
}

// Normalises a copy, widens it to ffn values, applies GELU, narrows it back and adds the result to
// x in place. x itself is left unnormalised, since the residual sum must carry the original
// values.
void WhisperModel::feedForward(float* x, int64_t tokens, const Linear& fc1, const Linear& fc2, const std::vector<float>& normWeight,
                               const std::vector<float>& normBias, int64_t ffn) const {
    const int64_t d = config_.dModel;
    std::vector<float> normed(static_cast<size_t>(tokens * d));
    for (int64_t t = 0; t < tokens; ++t) ops::layerNorm(x + t * d, normWeight.data(), normBias.data(), normed.data() + t * d, d, layerNormEps);
    std::vector<float> hidden(static_cast<size_t>(tokens * ffn));
    // Applies GELU to the block of rows t0 … t1 - 1 and columns r0 … r1 - 1 that it is handed, so
    // it works for any split of the output as long as each value is covered exactly once.
    const Linear::Finish activate = [](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
        for (int64_t t = t0; t < t1; ++t) ops::gelu(y + t * ldy + r0, r1 - r0, false);
    };
    fc1.forward(normed.data(), tokens, hidden.data(), *pool_, activate);
    std::vector<float> out(static_cast<size_t>(tokens * d));
    fc2.forward(hidden.data(), tokens, out.data(), *pool_);
    for (int64_t i = 0; i < tokens * d; ++i) x[i] += out[static_cast<size_t>(i)];
}

// Takes features as [numMelBins][2 * maxSourcePositions] and returns [frames][dModel]. The
// features always cover the full window, even when outputFrames asks for fewer frames; 0 stands
// for all of them.
std::vector<float> WhisperModel::encode(std::span<const float> features, std::stop_token stop, int64_t outputFrames) const {
    const WhisperConfig& c = config_;
    const int64_t d = c.dModel;
    const int64_t windowMelFrames = 2 * c.maxSourcePositions;
    // With 80 mel bins and 1500 positions this expects 80 * 3000 = 240000 values.
    if (static_cast<int64_t>(features.size()) != c.numMelBins * windowMelFrames)
        throw ModelInputError("the encoder takes " + std::to_string(c.numMelBins) + " x " + std::to_string(windowMelFrames) + " features");
    if (outputFrames < 0 || outputFrames > c.maxSourcePositions) throw ModelInputError("the encoder gives at most " + std::to_string(c.maxSourcePositions) + " frames");
    const int64_t frames = outputFrames == 0 ? c.maxSourcePositions : outputFrames;
    // One feature column more than the frames cover: the first convolution's output at column
    // 2 * frames - 1 reads it, so the convolutions give the kept frames exactly what the whole window does.
    const int64_t melFrames = std::min(windowMelFrames, 2 * frames + 1);
    // Time-major features for the first convolution.
    std::vector<float> input(static_cast<size_t>(melFrames * c.numMelBins));
    for (int64_t m = 0; m < c.numMelBins; ++m)
        for (int64_t t = 0; t < melFrames; ++t) input[static_cast<size_t>(t * c.numMelBins + m)] = features[static_cast<size_t>(m * windowMelFrames + t)];
    std::vector<float> first(static_cast<size_t>(melFrames * d));
    convolveGelu(input.data(), melFrames, c.numMelBins, 1, conv1Weight_, conv1Bias_, d, first.data(), melFrames, *pool_);
    // The second convolution moves two columns per output, which halves the frame rate and gives
    // exactly the kept frames.
    std::vector<float> x(static_cast<size_t>(frames * d));
    convolveGelu(first.data(), melFrames, d, 2, conv2Weight_, conv2Bias_, d, x.data(), frames, *pool_);
    // Positions count from the start of the window, so a shortened run uses the first rows of the
    // table.
    for (int64_t i = 0; i < frames * d; ++i) x[static_cast<size_t>(i)] += encoderPositions_[static_cast<size_t>(i)];

    const int64_t heads = c.encoderHeads;
    const int64_t headDim = d / heads;
    // These buffers are shared by the layers and overwritten by each one; only x carries values
    // from one layer to the next.
    std::vector<float> normed(x.size()), q(x.size()), k(x.size()), v(x.size()), attended(x.size()), projected(x.size());
    ops::AttentionShape shape;
    shape.queryCount = frames;
    shape.keyCount = frames;
    shape.heads = heads;
    shape.kvHeads = heads;
    shape.headDim = headDim;
    shape.qStride = shape.kvStride = shape.outStride = d;
    // Scaling by the root of the head width keeps the dot products from growing with it: 384
    // values in 6 heads give a width of 64 and a scale of 0.125.
    shape.scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    // Each frame may attend to later ones as well, since the whole window is known in advance.
    shape.causal = false;
    for (const EncoderLayer& layer : encoderLayers_) {
        // Cancellation is checked once per layer, so a request may wait for the layer in progress.
        // The partial result is discarded.
        if (stop.stop_requested()) throw CancelledError();
        pool_->parallelFor(frames, 64, [&](int64_t t0, int64_t t1) {
            for (int64_t t = t0; t < t1; ++t)
                ops::layerNorm(x.data() + t * d, layer.attentionNormWeight.data(), layer.attentionNormBias.data(), normed.data() + t * d, d,
                               layerNormEps);
        });
        layer.attention.query.forward(normed.data(), frames, q.data(), *pool_);
        layer.attention.key.forward(normed.data(), frames, k.data(), *pool_);
        layer.attention.value.forward(normed.data(), frames, v.data(), *pool_);
        ops::attention(shape, q.data(), k.data(), v.data(), attended.data(), *pool_);
        layer.attention.output.forward(attended.data(), frames, projected.data(), *pool_);
        // The attention's output must be added before feedForward runs, because that normalises
        // and extends the updated x.
        for (size_t i = 0; i < x.size(); ++i) x[i] += projected[i];
        feedForward(x.data(), frames, layer.fc1, layer.fc2, layer.ffnNormWeight, layer.ffnNormBias, c.encoderFfn);
    }
    // The last layer leaves x unnormalised, so the encoder's closing normalisation is done here,
    // in place.
    for (int64_t t = 0; t < frames; ++t)
        ops::layerNorm(x.data() + t * d, encoderNormWeight_.data(), encoderNormBias_.data(), x.data() + t * d, d, layerNormEps);
    return x;
}

// Computes each decoder layer's keys and values once per window. They depend on the encoder's
// output alone, so the steps and hypotheses that follow can share them.
CrossAttentionStates WhisperModel::crossAttention(std::span<const float> encoded) const {
    const int64_t d = config_.dModel;
    if (encoded.size() % static_cast<size_t>(d) != 0 || encoded.empty()) throw ModelInputError("encoder output of the wrong size");
    CrossAttentionStates states;
    // The frame count follows from the size, which is how a shortened encoder run is accepted:
    // 76800 values at dModel 384 are 200 frames.
    states.frames = static_cast<int64_t>(encoded.size()) / d;
    for (const DecoderLayer& layer : decoderLayers_) {
        std::vector<float> keys(encoded.size()), values(encoded.size());
        // Testing the key layer is enough, because load gives key and value the same integer
        // setting. Both take the same input, so the integer path runs them in one call.
        if (layer.cross.key.int8Rows()) {
            Linear::forwardTogether({&layer.cross.key, &layer.cross.value}, encoded.data(), states.frames, {keys.data(), values.data()}, *pool_);
        } else {
            layer.cross.key.forward(encoded.data(), states.frames, keys.data(), *pool_);
            layer.cross.value.forward(encoded.data(), states.frames, values.data(), *pool_);
        }
        states.keys.push_back(std::move(keys));
        states.values.push_back(std::move(values));
    }
    return states;
}

// Creates one empty key and value vector per decoder layer. decode and decodeEach use that count
// to reject a cache made for a model of another depth.
DecoderCache WhisperModel::newCache() const {
    DecoderCache cache;
    cache.keys.resize(decoderLayers_.size());
    cache.values.resize(decoderLayers_.size());
    return cache;
}

namespace {

// The decoder's attention over `keys` positions, one head block per model width.
ops::AttentionShape decoderAttention(const WhisperConfig& c, int64_t queries, int64_t keys, bool causal) {
    ops::AttentionShape shape;
    shape.queryCount = queries;
    shape.keyCount = keys;
    shape.heads = shape.kvHeads = c.decoderHeads;
    // The division leaves no remainder, as parseWhisperConfig has checked it.
    shape.headDim = c.dModel / c.decoderHeads;
    shape.qStride = shape.kvStride = shape.outStride = c.dModel;
    shape.scale = 1.0f / std::sqrt(static_cast<float>(shape.headDim));
    shape.causal = causal;
    return shape;
}

}  // namespace

// Runs n consecutive tokens after those in the cache and returns their hidden rows, [n][dModel].
// Serves both the prompt, many tokens on an empty cache, and single greedy steps. The argument
// checks finish before the cache is changed, so a refused call leaves it as it was.
std::vector<float> WhisperModel::decode(const CrossAttentionStates& cross, DecoderCache& cache, std::span<const int32_t> tokens) const {
    const WhisperConfig& c = config_;
    const int64_t d = c.dModel;
    const int64_t n = static_cast<int64_t>(tokens.size());
    if (n == 0) throw ModelInputError("no tokens to decode");
    if (cache.length + n > c.maxTargetPositions) throw ModelInputError("the decoder holds at most " + std::to_string(c.maxTargetPositions) + " tokens");
    if (cross.keys.size() != decoderLayers_.size() || cache.keys.size() != decoderLayers_.size())
        throw ModelInputError("caches of another model");
    std::vector<float> x(static_cast<size_t>(n * d));
    for (int64_t t = 0; t < n; ++t) {
        const int32_t id = tokens[static_cast<size_t>(t)];
        if (id < 0 || id >= c.vocabSize) throw ModelInputError("token id " + std::to_string(id) + " is outside the vocabulary");
        float* row = x.data() + t * d;
        tokenEmbedding_.readRow(id, row);
        // Positions continue from the cache: after a prompt of 4 tokens, the next one takes row 4
        // of the table.
        const float* position = decoderPositions_.data() + (cache.length + t) * d;
        for (int64_t i = 0; i < d; ++i) row[i] += position[i];
    }
    const int64_t total = cache.length + n;
    std::vector<float> normed(x.size()), q(x.size()), attended(x.size()), projected(x.size());
    // Only the new tokens ask, but they see the cached ones too; causal keeps a prompt token from
    // looking at those after it.
    const ops::AttentionShape self = decoderAttention(c, n, total, true);
    auto norm = [&](const std::vector<float>& weight, const std::vector<float>& bias) {
        for (int64_t t = 0; t < n; ++t) ops::layerNorm(x.data() + t * d, weight.data(), bias.data(), normed.data() + t * d, d, layerNormEps);
    };
    for (size_t l = 0; l < decoderLayers_.size(); ++l) {
        const DecoderLayer& layer = decoderLayers_[l];
        std::vector<float>& keys = cache.keys[l];
        std::vector<float>& values = cache.values[l];
        // Growing the vector keeps the earlier tokens' rows in place. It must come before data()
        // is taken below, since a resize may move the storage.
        keys.resize(static_cast<size_t>(total * d));
        values.resize(static_cast<size_t>(total * d));
        norm(layer.selfNormWeight, layer.selfNormBias);
        layer.self.query.forward(normed.data(), n, q.data(), *pool_);
        // The new keys land behind the cached ones: with 4 tokens cached, writing starts at 4 * d.
        // The attention then reads old and new as one array.
        layer.self.key.forward(normed.data(), n, keys.data() + cache.length * d, *pool_);
        layer.self.value.forward(normed.data(), n, values.data() + cache.length * d, *pool_);
        ops::attention(self, q.data(), keys.data(), values.data(), attended.data(), *pool_);
        layer.self.output.forward(attended.data(), n, projected.data(), *pool_);
        for (size_t i = 0; i < x.size(); ++i) x[i] += projected[i];

        crossAttendAndFeedForward(l, cross, x, n);
    }
    // The length moves on only after the last layer, because each layer uses the old value as its
    // write offset.
    cache.length = total;
    finalDecoderNorm(x, n);
    return x;
}

// The second half of a decoder layer, shared by decode and decodeEach. No row depends on another
// here, so it makes no difference whether the n rows are consecutive tokens or separate
// hypotheses. It must follow the self-attention's residual sum, whose result it reads from x.
void WhisperModel::crossAttendAndFeedForward(size_t l, const CrossAttentionStates& cross, std::vector<float>& x, int64_t n) const {
    const WhisperConfig& c = config_;
    const int64_t d = c.dModel;
    const DecoderLayer& layer = decoderLayers_[l];
    std::vector<float> normed(x.size()), q(x.size()), attended(x.size()), projected(x.size());
    for (int64_t t = 0; t < n; ++t)
        ops::layerNorm(x.data() + t * d, layer.crossNormWeight.data(), layer.crossNormBias.data(), normed.data() + t * d, d, layerNormEps);
    // Not causal: a token may attend to any encoded frame, whatever its own position.
    const ops::AttentionShape across = decoderAttention(c, n, cross.frames, false);
    layer.cross.query.forward(normed.data(), n, q.data(), *pool_);
    // The keys and values come ready from crossAttention, so a step computes only the queries.
    ops::attention(across, q.data(), cross.keys[l].data(), cross.values[l].data(), attended.data(), *pool_);
    layer.cross.output.forward(attended.data(), n, projected.data(), *pool_);
    for (size_t i = 0; i < x.size(); ++i) x[i] += projected[i];
    feedForward(x.data(), n, layer.fc1, layer.fc2, layer.ffnNormWeight, layer.ffnNormBias, c.decoderFfn);
}

// Normalises in place and runs once, after the last layer; logits expects rows that have been
// through it.
void WhisperModel::finalDecoderNorm(std::vector<float>& x, int64_t n) const {
    const int64_t d = config_.dModel;
    for (int64_t t = 0; t < n; ++t)
        ops::layerNorm(x.data() + t * d, decoderNormWeight_.data(), decoderNormBias_.data(), x.data() + t * d, d, layerNormEps);
}

// Advances several hypotheses by one token each. Row t of the input, of the result and of caches
// belong together. The linear layers take the n rows as one batch, while self-attention runs
// separately, since each hypothesis has its own past. The pointers must lead to distinct caches,
// because each is written to and lengthened.
std::vector<float> WhisperModel::decodeEach(const CrossAttentionStates& cross, std::span<DecoderCache* const> caches,
                                            std::span<const int32_t> tokens) const {
    const WhisperConfig& c = config_;
    const int64_t d = c.dModel;
    const int64_t n = static_cast<int64_t>(tokens.size());
    if (n == 0 || caches.size() != tokens.size()) throw ModelInputError("one token per hypothesis");
    if (cross.keys.size() != decoderLayers_.size()) throw ModelInputError("caches of another model");
    std::vector<float> x(static_cast<size_t>(n * d));
    for (int64_t t = 0; t < n; ++t) {
        const DecoderCache& cache = *caches[static_cast<size_t>(t)];
        const int32_t id = tokens[static_cast<size_t>(t)];
        // This loop checks all arguments before the layers below write to any cache, so a bad
        // token in the last row leaves the first hypothesis untouched too.
        if (cache.keys.size() != decoderLayers_.size()) throw ModelInputError("caches of another model");
        if (cache.length + 1 > c.maxTargetPositions) throw ModelInputError("the decoder holds at most " + std::to_string(c.maxTargetPositions) + " tokens");
        if (id < 0 || id >= c.vocabSize) throw ModelInputError("token id " + std::to_string(id) + " is outside the vocabulary");
        float* row = x.data() + t * d;
        tokenEmbedding_.readRow(id, row);
        // The position comes from the hypothesis's own cache, so the lengths need not be equal.
        const float* position = decoderPositions_.data() + cache.length * d;
        for (int64_t i = 0; i < d; ++i) row[i] += position[i];
    }
    std::vector<float> normed(x.size()), q(x.size()), k(x.size()), v(x.size()), attended(x.size()), projected(x.size());
    // One query per hypothesis. The key count of 0 is only a start value and is set for each cache
    // before use.
    ops::AttentionShape self = decoderAttention(c, 1, 0, true);
    auto norm = [&](const std::vector<float>& weight, const std::vector<float>& bias) {
        for (int64_t t = 0; t < n; ++t) ops::layerNorm(x.data() + t * d, weight.data(), bias.data(), normed.data() + t * d, d, layerNormEps);
    };
    for (size_t l = 0; l < decoderLayers_.size(); ++l) {
        const DecoderLayer& layer = decoderLayers_[l];
        norm(layer.selfNormWeight, layer.selfNormBias);
        // The rows go through the projection together, so its weights serve the whole batch in one
        // call.
        layer.self.query.forward(normed.data(), n, q.data(), *pool_);
        layer.self.key.forward(normed.data(), n, k.data(), *pool_);
        layer.self.value.forward(normed.data(), n, v.data(), *pool_);
        // Each hypothesis attends to its own earlier tokens.
        for (int64_t t = 0; t < n; ++t) {
            DecoderCache& cache = *caches[static_cast<size_t>(t)];
            std::vector<float>& keys = cache.keys[l];
            std::vector<float>& values = cache.values[l];
            // Makes room for one more row; the shared batch's row t is then copied behind the rows
            // this hypothesis already has.
            keys.resize(static_cast<size_t>((cache.length + 1) * d));
            values.resize(static_cast<size_t>((cache.length + 1) * d));
            std::copy_n(k.data() + t * d, d, keys.data() + cache.length * d);
            std::copy_n(v.data() + t * d, d, values.data() + cache.length * d);
            self.keyCount = cache.length + 1;
            // Query and output point at row t alone, while the keys and values are the
            // hypothesis's entire history, its new token included.
            ops::attention(self, q.data() + t * d, keys.data(), values.data(), attended.data() + t * d, *pool_);
        }
        layer.self.output.forward(attended.data(), n, projected.data(), *pool_);
        for (size_t i = 0; i < x.size(); ++i) x[i] += projected[i];

        crossAttendAndFeedForward(l, cross, x, n);
    }
    // As in decode, the lengths grow only after the last layer, since each layer writes at the old
    // length.
    for (DecoderCache* cache : caches) ++cache->length;
    finalDecoderNorm(x, n);
    return x;
}

// Scores each hidden row against each token's embedding row, giving [rows][vocabSize] raw values
// without softmax or suppression.
std::vector<float> WhisperModel::logits(const float* hidden, int64_t rows) const {
    std::vector<float> out(static_cast<size_t>(rows * config_.vocabSize));
    tokenEmbedding_.forward(hidden, rows, out.data(), *pool_);
    return out;
}

// The form for a single position: decodeWindow passes a pointer into the prompt's hidden rows, and
// exactly dModel values are read from there.
std::vector<float> WhisperModel::logits(const float* hidden) const {
    std::vector<float> out(static_cast<size_t>(config_.vocabSize));
    tokenEmbedding_.forward(hidden, 1, out.data(), *pool_);
    return out;
}

}  // namespace tessaril::runtime::whisper
