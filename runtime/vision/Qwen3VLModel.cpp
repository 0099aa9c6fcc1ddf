/*
 * Loads a vision-language model from a folder and runs it. Pixels go through encodeVision, whose
 * folded rows take the place of the visual tokens' embeddings, while DeepStack rows taken from
 * inside the encoder are added after the first decoder layers. forward ties this together: it
 * works out three-axis positions, encodes the visuals, then feeds the prompt to
 * Qwen3VLModelRunner::block piece by piece. The VisionKVCache carries the decoder layers' state,
 * the length and the next position from one call to the next, and forward rolls it back when a
 * block fails.
 */
#include "runtime/vision/Qwen3VLModel.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Ops.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <cmath>

namespace tessaril::runtime::vision {

namespace {

// One encoder layer: norm1 precedes attention and norm2 the two-layer feed-forward part. qkv
// yields query, key and value side by side in one row of three times the hidden size.
struct VisionBlock {
    std::vector<float> norm1Weight, norm1Bias, norm2Weight, norm2Bias;
    Linear qkv, proj, fc1, fc2;
};

// Folds 2x2 neighbouring patches into one language-model token.
struct PatchMerger {
    bool normAfterShuffle = false;  // DeepStack mergers normalise the folded vector, the final one each patch
    std::vector<float> normWeight, normBias;
    Linear fc1, fc2;
};

// GELU with the tanh approximation, written as x * sigmoid(2u) (the same function): one exponential
// instead of a hyperbolic tangent per value, vectorised.
void geluTanh(float* x, int64_t n) { kernels::bestKernels().geluTanh(x, n); }

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace

struct Qwen3VLModel::Impl {
    // Declared first and therefore destroyed last, after the layers that are loaded from it.
    WeightStore weights;
    // Not owned: a pool passed to load must outlive the model.
    ComputePool* pool = nullptr;
    // Vision encoder.
    int64_t patchValues = 0;
    std::vector<float> patchWeight;  // [hidden][channels * temporal * patch * patch], the processor's value order
    std::vector<float> patchBias;
    Embedding positionEmbedding;
    int64_t positionSide = 0;
    std::vector<VisionBlock> blocks;
    PatchMerger merger;
    std::vector<PatchMerger> deepstackMergers;
    std::vector<double> visionInverseFrequencies;  // head/4 values
    // Language model.
    Embedding embedding;
    Linear lmHead;
    // When set, lmHead is left unloaded and the embedding's matrix does the output projection.
    bool headIsEmbedding = false;
    std::vector<Qwen3DecoderLayer> layers;
    std::vector<float> finalNorm;
    std::vector<double> inverseFrequencies;  // headDim/2 values
    std::vector<int8_t> frequencyAxis;       // which position (0 time, 1 height, 2 width) drives each frequency

    void mergeFeatures(const PatchMerger& m, const float* x, int64_t patches, int64_t hidden, float eps, float* out) const;
};

// Length and next position are reset together; they are separate counts because an image can hold
// more tokens than the positions it takes up.
void VisionKVCache::clear() {
    for (auto& layer : layers_) layer.clear();
    length_ = 0;
    nextPosition_ = 0;
}

Qwen3VLModel::Qwen3VLModel() : impl_(std::make_unique<Impl>()) {}
Qwen3VLModel::~Qwen3VLModel() = default;

// Fills a new model in steps: config and stop ids, then the weight store, the vision encoder and
// the language model. The later steps take their tensor sizes from the config, so it has to be
// read first.
std::shared_ptr<Qwen3VLModel> Qwen3VLModel::load(const std::filesystem::path& folder, ComputePool* pool) {
    std::shared_ptr<Qwen3VLModel> model(new Qwen3VLModel());
    Impl& m = *model->impl_;
    m.pool = pool != nullptr ? pool : &ComputePool::shared();
    model->config_ = parseQwen3VLConfig(readConfigText(folder));
    model->stopTokenIds_ = readStopTokenIds(folder);
    // End tokens from the text config join those read from the folder; an id already listed is not
    // added again.
    for (int32_t id : model->config_.text.eosTokenIds)
        if (std::find(model->stopTokenIds_.begin(), model->stopTokenIds_.end(), id) == model->stopTokenIds_.end())
            model->stopTokenIds_.push_back(id);
    m.weights = WeightStore::openFolder(folder);
    const Qwen3VLConfig& config = model->config_;
    const Qwen3Config& c = config.text;
    const Qwen3VLVisionConfig& vc = config.vision;
    const WeightStore& w = m.weights;
    const QuantizationConfig quantization = c.quantization.value_or(QuantizationConfig{});
    auto spec = [&](const std::string& module) { return quantization.forModule(module); };
    // The vision model keeps its token blocks on floats: a prompt read in blocks of a few tokens must
    // give the results of one long block, and the 16-bit rounding of the activations on top of the
    // short blocks' 8-bit one would move them too far.
    auto linear = [&](const std::string& prefix, int64_t out, int64_t in, bool bias) {
        Linear layer = Linear::load(w, prefix, spec(prefix), out, in, bias);
        layer.keepFloatTokenBlocks();
        return layer;
    };

    // MLX conversions name the parts "vision_tower" and "language_model.model"; the original checkpoints
    // "model.visual" and "model.language_model" (with the convolution channels first).
    const bool mlxNames = w.contains("vision_tower.patch_embed.proj.weight");
    // One tensor name tells the naming scheme, and the later tensor names are built on these
    // prefixes.
    const std::string vt = mlxNames ? "vision_tower" : "model.visual";
    const std::string lm = mlxNames || w.contains("language_model.model.embed_tokens.weight") ? "language_model.model" : "model.language_model";
    const std::string headName = mlxNames ? "language_model.lm_head" : "lm_head";

    // Vision encoder: a 3-D convolution whose kernel equals its stride is one matrix over each patch.
    const int64_t D = vc.hiddenSize;
    const int64_t C = vc.inChannels, T = vc.temporalPatchSize, P = vc.patchSize;
    // With 3 channels, 2 frames and 16-pixel patches this is 1536 values per patch.
    m.patchValues = C * T * P * P;
    {
        const TensorView& weight = w.require(vt + ".patch_embed.proj.weight");
        const std::vector<float> values = weight.toFloat();
        m.patchWeight.resize(static_cast<size_t>(D * m.patchValues));
        // Both accepted layouts hold the same weights in another order. With 3 channels, 2 frames
        // and 16-pixel patches, the first output's value at channel 1 and zero elsewhere sits at
        // source index 1 and moves to 512.
        if (weight.shape == std::vector<int64_t>{D, T, P, P, C}) {
            // Channels last (MLX): reorder to channel, frame, row, column.
            for (int64_t o = 0; o < D; ++o)
                for (int64_t t = 0; t < T; ++t)
                    for (int64_t y = 0; y < P; ++y)
                        for (int64_t x = 0; x < P; ++x)
                            for (int64_t ch = 0; ch < C; ++ch)
                                m.patchWeight[static_cast<size_t>(o * m.patchValues + ((ch * T + t) * P + y) * P + x)] =
                                    values[static_cast<size_t>((((o * T + t) * P + y) * P + x) * C + ch)];
        } else if (weight.shape == std::vector<int64_t>{D, C, T, P, P}) {
            m.patchWeight = values;
        } else {
            throw ModelFileError("tensor '" + weight.name + "' has shape " + shapeText(weight.shape) + ", expected " +
                                 shapeText({D, T, P, P, C}));
        }
        // A checkpoint without a patch bias gets zeros, so the encoder needs no special case.
        m.patchBias = w.contains(vt + ".patch_embed.proj.bias") ? loadVector(w, vt + ".patch_embed.proj.bias", D)
                                                                         : std::vector<float>(static_cast<size_t>(D), 0.0f);
    }
    m.positionEmbedding = Embedding::load(w, vt + ".pos_embed", spec(vt + ".pos_embed"), vc.numPositionEmbeddings, D);
    m.positionSide = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(vc.numPositionEmbeddings))));
    for (int64_t i = 0; i < vc.depth; ++i) {
        const std::string p = vt + ".blocks." + std::to_string(i);
        VisionBlock block;
        block.norm1Weight = loadVector(w, p + ".norm1.weight", D);
        block.norm1Bias = loadVector(w, p + ".norm1.bias", D);
        block.norm2Weight = loadVector(w, p + ".norm2.weight", D);
        block.norm2Bias = loadVector(w, p + ".norm2.bias", D);
        block.qkv = linear(p + ".attn.qkv", 3 * D, D, true);
        block.proj = linear(p + ".attn.proj", D, D, true);
        block.fc1 = linear(p + ".mlp.linear_fc1", vc.intermediateSize, D, true);
        block.fc2 = linear(p + ".mlp.linear_fc2", D, vc.intermediateSize, true);
        m.blocks.push_back(std::move(block));
    }
    const int64_t folded = D * vc.spatialMergeSize * vc.spatialMergeSize;
    auto loadMerger = [&](const std::string& p, bool afterShuffle) {
        PatchMerger merger;
        merger.normAfterShuffle = afterShuffle;
        // The norm is sized for what it runs on: with a hidden size of 1024 and a merge size of 2,
        // that is 4096 values after the shuffle and 1024 before it.
        const int64_t normSize = afterShuffle ? folded : D;
        merger.normWeight = loadVector(w, p + ".norm.weight", normSize);
        merger.normBias = loadVector(w, p + ".norm.bias", normSize);
        merger.fc1 = linear(p + ".linear_fc1", folded, folded, true);
        merger.fc2 = linear(p + ".linear_fc2", vc.outHiddenSize, folded, true);
        return merger;
    };
    m.merger = loadMerger(vt + ".merger", false);
    for (size_t i = 0; i < vc.deepstackVisualIndexes.size(); ++i)
        m.deepstackMergers.push_back(loadMerger(vt + ".deepstack_merger_list." + std::to_string(i), true));
    const int64_t visionHead = D / vc.numHeads;
    // A quarter of the head size is enough, as row and column use the same frequencies. With a
    // head of 64 there are 16 values, and the second is 10000^(-1/16), about 0.56.
    for (int64_t i = 0; i < visionHead / 4; ++i)
        m.visionInverseFrequencies.push_back(std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(visionHead / 2)));

    // Language model.
    m.embedding = Embedding::load(w, lm + ".embed_tokens", spec(lm + ".embed_tokens"), c.vocabSize, c.hiddenSize);
    // Encoder rows are copied into the decoder's hidden rows as they are, so the widths must
    // agree.
    if (vc.outHiddenSize != c.hiddenSize) throw ModelFileError("config.json: the vision output size differs from the language model's");
    for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
        m.layers.push_back(Qwen3DecoderLayer::load(w, lm + ".layers." + std::to_string(i), c, quantization));
        m.layers.back().keepFloatTokenBlocks();
    }
    m.finalNorm = loadVector(w, lm + ".norm.weight", c.hiddenSize);
    // A separate head tensor wins even when the config says the embeddings are tied.
    if (w.contains(headName + ".weight")) {
        m.lmHead = linear(headName, c.vocabSize, c.hiddenSize, false);
    } else if (!c.tieWordEmbeddings) {
        throw ModelFileError("the weights lack tensor '" + headName + ".weight' and the embeddings are not tied");
    } else if (m.embedding.asLinear().quantized()) {
        m.headIsEmbedding = true;
    } else {
        m.lmHead = Linear::load(w, lm + ".embed_tokens", QuantizationSpec{}, c.vocabSize, c.hiddenSize, false);
    }
    const int64_t half = c.headDim / 2;
    // Assigns each rotary frequency to an axis. With 64 frequencies and sections 24, 20, 20, the
    // interleaved layout cycles time, height, width up to index 59 and leaves 60 to 63 to time;
    // the block layout gives 0 to 23 to time, 24 to 43 to height and 44 to 63 to width. Indexes
    // outside the height and width sections stay on time.
    for (int64_t i = 0; i < half; ++i) {
        m.inverseFrequencies.push_back(std::pow(c.ropeTheta, -2.0 * static_cast<double>(i) / static_cast<double>(c.headDim)));
        int8_t axis = 0;
        const auto& s = config.mropeSection;
        if (config.mropeInterleaved) {
            if (i % 3 == 1 && i < 3 * s[1]) axis = 1;
            else if (i % 3 == 2 && i < 3 * s[2]) axis = 2;
        } else {
            if (i >= s[0] && i < s[0] + s[1]) axis = 1;
            else if (i >= s[0] + s[1] && i < s[0] + s[1] + s[2]) axis = 2;
        }
        m.frequencyAxis.push_back(axis);
    }
    return model;
}

VisionKVCache Qwen3VLModel::makeCache() const {
    VisionKVCache cache;
    cache.layers_.resize(impl_->layers.size());
    return cache;
}

// Turns every group of consecutive patch rows into one token row. This needs no reordering because
// encodeVision numbers the patches so that each merge square is contiguous. The group size follows
// from the input width of fc1: 4096 over a patch width of 1024 gives 4. The caller must size out
// for one row of fc2's output width per group.
void Qwen3VLModel::Impl::mergeFeatures(const PatchMerger& m, const float* x, int64_t patches, int64_t hidden, float eps,
                                       float* out) const {
    const int64_t group = patches == 0 ? 0 : m.fc1.inFeatures() / hidden;
    const int64_t tokens = patches / group;
    const int64_t folded = hidden * group;
    std::vector<float> normed(static_cast<size_t>(patches * hidden));
    // Either way normed keeps the layout of x, so fc1 can read it as folded rows; only the length
    // that one normalisation spans differs.
    if (m.normAfterShuffle) {
        pool->parallelFor(tokens, 8, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t)
                ops::layerNorm(x + t * folded, m.normWeight.data(), m.normBias.data(), normed.data() + t * folded, folded, eps);
        });
    } else {
        pool->parallelFor(patches, 32, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t)
                ops::layerNorm(x + t * hidden, m.normWeight.data(), m.normBias.data(), normed.data() + t * hidden, hidden, eps);
        });
    }
    std::vector<float> inner(static_cast<size_t>(tokens * folded));
    m.fc1.forward(normed.data(), tokens, inner.data(), *pool);
    pool->parallelFor(tokens, 8, [&](int64_t b, int64_t e) { ops::gelu(inner.data() + b * folded, (e - b) * folded, false); });
    m.fc2.forward(inner.data(), tokens, out, *pool);
}

// Runs one image or video through the encoder and returns a row per folded token, plus the
// DeepStack rows. x is the running sum that each block adds to; h, qkv, attended, projected and
// inner are work buffers reused by all blocks. Input that contradicts the model throws
// ModelInputError before the large buffers are made, and a stop request is noticed at the start
// and between blocks.
VisionFeatures Qwen3VLModel::encodeVision(const VisualPatches& visual, std::stop_token stop) const {
    const Impl& m = *impl_;
    const Qwen3VLVisionConfig& vc = config_.vision;
    const int64_t merge = vc.spatialMergeSize;
    const GridTHW grid = visual.grid;
    if (visual.patchValues != m.patchValues) throw ModelInputError("the visual input's patch size does not match the model");
    if (visual.mergeSize != merge) throw ModelInputError("the visual input's merge size does not match the model");
    // Height and width must divide by the merge size, or the numbering loops below would leave
    // patches without a place.
    if (grid.t < 1 || grid.h < 1 || grid.w < 1 || grid.h % merge != 0 || grid.w % merge != 0)
        throw ModelInputError("the visual input's grid is not a multiple of the merge size");
    const int64_t N = grid.patchCount();
    if (static_cast<int64_t>(visual.pixels.size()) != N * m.patchValues) throw ModelInputError("the visual input's pixel data does not match its grid");
    ComputePool& pool = *m.pool;
    const int64_t D = vc.hiddenSize;
    const int64_t heads = vc.numHeads;
    const int64_t headDim = D / heads;
    const float eps = static_cast<float>(vc.layerNormEps);
    if (stop.stop_requested()) throw CancelledError();

    // Patch embedding.
    std::vector<float> x(static_cast<size_t>(N * D));
    pool.parallelFor(N, 64, [&](int64_t b, int64_t e) {
        // Each output row is seeded with the bias before the matrix product runs on it. The pixels
        // must follow the same value order as patchWeight: channel, frame, row, column.
        for (int64_t t = b; t < e; ++t) std::copy(m.patchBias.begin(), m.patchBias.end(), x.begin() + t * D);
        ops::gemmTransposedB(e - b, D, m.patchValues, visual.pixels.data() + b * m.patchValues, m.patchValues, m.patchWeight.data(),
                             m.patchValues, x.data() + b * D, D, 1.0f);
    });

    // Learned position embeddings, bilinearly interpolated from their square grid to this grid, and the
    // (row, column) of every patch in the encoder's order.
    const int64_t side = m.positionSide;
    // One row per place in a frame. All frames share these rows, so they are computed for grid.h *
    // grid.w places and not for all N patches.
    std::vector<float> positionRows(static_cast<size_t>(grid.h * grid.w * D), 0.0f);
    {
        // Stretches the grid so that its first and last places land on the first and last learned
        // ones. With side 48 and 24 rows, row 1 falls at 47 / 23, about 2.04, and row 23 at
        // exactly 47. A single row sits at 0, which also avoids a division by zero.
        auto spread = [&](int64_t n, int64_t i) { return n == 1 ? 0.0 : static_cast<double>(i) * static_cast<double>(side - 1) / static_cast<double>(n - 1); };
        pool.parallelFor(grid.h, 1, [&](int64_t b, int64_t e) {
            std::vector<float> row(static_cast<size_t>(D));
            for (int64_t i = b; i < e; ++i) {
                const double hy = spread(grid.h, i);
                const int64_t y0 = static_cast<int64_t>(hy);
                // At the last of several rows y0 is already side - 1; the cap keeps the index
                // inside the table, and dy is 0 there.
                const int64_t y1 = std::min(y0 + 1, side - 1);
                const double dy = hy - static_cast<double>(y0);
                for (int64_t j = 0; j < grid.w; ++j) {
                    const double wx = spread(grid.w, j);
                    const int64_t x0 = static_cast<int64_t>(wx);
                    const int64_t x1 = std::min(x0 + 1, side - 1);
                    const double dx = wx - static_cast<double>(x0);
                    float* target = positionRows.data() + (i * grid.w + j) * D;
                    const std::pair<int64_t, double> corners[4] = {{y0 * side + x0, (1 - dy) * (1 - dx)},
                                                                   {y0 * side + x1, (1 - dy) * dx},
                                                                   {y1 * side + x0, dy * (1 - dx)},
                                                                   {y1 * side + x1, dy * dx}};
                    for (const auto& [index, weight] : corners) {
                        m.positionEmbedding.readRow(index, row.data());
                        const float f = static_cast<float>(weight);
                        for (int64_t d = 0; d < D; ++d) target[d] += f * row[static_cast<size_t>(d)];
                    }
                }
            }
        });
    }
    std::vector<int32_t> rowOf(static_cast<size_t>(N)), columnOf(static_cast<size_t>(N));
    {
        // Numbers the patches one merge square after another, frame by frame. With a merge size of
        // 2 and a width of 4 the order starts (0,0), (0,1), (1,0), (1,1), (0,2). The incoming
        // pixels must already be in this order, since index also picks the row of x they were
        // written to.
        int64_t index = 0;
        for (int64_t t = 0; t < grid.t; ++t)
            for (int64_t bh = 0; bh < grid.h / merge; ++bh)
                for (int64_t bw = 0; bw < grid.w / merge; ++bw)
                    for (int64_t i = 0; i < merge; ++i)
                        for (int64_t j = 0; j < merge; ++j, ++index) {
                            const int64_t r = bh * merge + i, col = bw * merge + j;
                            rowOf[static_cast<size_t>(index)] = static_cast<int32_t>(r);
                            columnOf[static_cast<size_t>(index)] = static_cast<int32_t>(col);
                            const float* pos = positionRows.data() + (r * grid.w + col) * D;
                            float* target = x.data() + index * D;
                            for (int64_t d = 0; d < D; ++d) target[d] += pos[d];
                        }
    }
    // Rotary angles: the first quarter of each head's frequencies follows the row, the second the column.
    const int64_t halfHead = headDim / 2;
    const int64_t quarter = headDim / 4;
    std::vector<float> cosines(static_cast<size_t>(N * halfHead)), sines(static_cast<size_t>(N * halfHead));
    for (int64_t n = 0; n < N; ++n)
        for (int64_t f = 0; f < halfHead; ++f) {
            const double position = f < quarter ? rowOf[static_cast<size_t>(n)] : columnOf[static_cast<size_t>(n)];
            // The remainder restarts the frequencies for the column half: with a head of 64, pairs
            // 0 to 15 and 16 to 31 both run over the same 16 values.
            const double angle = position * m.visionInverseFrequencies[static_cast<size_t>(f % quarter)];
            cosines[static_cast<size_t>(n * halfHead + f)] = static_cast<float>(std::cos(angle));
            sines[static_cast<size_t>(n * halfHead + f)] = static_cast<float>(std::sin(angle));
        }
    // Turns value f and value f + halfHead as one pair. Both old values are read before either is
    // written.
    auto rotate = [&](float* head, const float* cosine, const float* sine) {
        for (int64_t f = 0; f < halfHead; ++f) {
            const float a = head[f], b = head[f + halfHead];
            head[f] = a * cosine[f] - b * sine[f];
            head[f + halfHead] = b * cosine[f] + a * sine[f];
        }
    };

    VisionFeatures features;
    features.tokens = N / (merge * merge);
    std::vector<float> h(static_cast<size_t>(N * D));
    std::vector<float> qkv(static_cast<size_t>(N * 3 * D));
    std::vector<float> attended(static_cast<size_t>(N * D));
    std::vector<float> projected(static_cast<size_t>(N * D));
    std::vector<float> inner(static_cast<size_t>(N * vc.intermediateSize));
    const int64_t framePatches = grid.h * grid.w;
    for (size_t bi = 0; bi < m.blocks.size(); ++bi) {
        if (stop.stop_requested()) throw CancelledError();
        const VisionBlock& block = m.blocks[bi];
        pool.parallelFor(N, 32, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t)
                ops::layerNorm(x.data() + t * D, block.norm1Weight.data(), block.norm1Bias.data(), h.data() + t * D, D, eps);
        });
        block.qkv.forward(h.data(), N, qkv.data(), pool);
        pool.parallelFor(N, 16, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                const float* cosine = cosines.data() + t * halfHead;
                const float* sine = sines.data() + t * halfHead;
                for (int64_t hd = 0; hd < heads; ++hd) {
                    // Query and key are turned in place; the value part at offset 2 * D is left
                    // alone, because rotary positions only act through the match of query and key.
                    rotate(qkv.data() + t * 3 * D + hd * headDim, cosine, sine);
                    rotate(qkv.data() + t * 3 * D + D + hd * headDim, cosine, sine);
                }
            }
        });
        // Each temporal patch attends only within itself.
        for (int64_t t = 0; t < grid.t; ++t) {
            // The three inputs are read straight out of the combined qkv rows, which is why both
            // input strides are 3 * D while the output stride is D.
            ops::AttentionShape shape;
            shape.queryCount = framePatches;
            shape.keyCount = framePatches;
            shape.heads = heads;
            shape.kvHeads = heads;
            shape.headDim = headDim;
            shape.qStride = 3 * D;
            shape.kvStride = 3 * D;
            shape.outStride = D;
            shape.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim)));
            shape.causal = false;
            // In the encoder's order all patches of a frame are contiguous, so one frame is a
            // plain slice of the buffers.
            const float* base = qkv.data() + t * framePatches * 3 * D;
            ops::attention(shape, base, base + D, base + 2 * D, attended.data() + t * framePatches * D, pool);
        }
        block.proj.forward(attended.data(), N, projected.data(), pool);
        for (size_t i = 0; i < x.size(); ++i) x[i] += projected[i];
        pool.parallelFor(N, 32, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t)
                ops::layerNorm(x.data() + t * D, block.norm2Weight.data(), block.norm2Bias.data(), h.data() + t * D, D, eps);
        });
        block.fc1.forward(h.data(), N, inner.data(), pool);
        // Of the three names that the config parser lets through, two select the tanh form and
        // only "gelu" takes the other branch.
        const bool tanhGelu = vc.hiddenAct != "gelu";
        pool.parallelFor(N, 16, [&](int64_t b, int64_t e) {
            if (tanhGelu) geluTanh(inner.data() + b * vc.intermediateSize, (e - b) * vc.intermediateSize);
            else ops::gelu(inner.data() + b * vc.intermediateSize, (e - b) * vc.intermediateSize, false);
        });
        block.fc2.forward(inner.data(), N, projected.data(), pool);
        for (size_t i = 0; i < x.size(); ++i) x[i] += projected[i];

        // The features are taken after the block's second addition. With indexes 5, 11, 17, block
        // 11 gives k = 1, so its rows come from merger 1 and are later added after decoder layer
        // 1.
        const auto found = std::find(vc.deepstackVisualIndexes.begin(), vc.deepstackVisualIndexes.end(), static_cast<int64_t>(bi));
        if (found != vc.deepstackVisualIndexes.end()) {
            const size_t k = static_cast<size_t>(found - vc.deepstackVisualIndexes.begin());
            features.deepstack.resize(std::max(features.deepstack.size(), m.deepstackMergers.size()));
            features.deepstack[k].resize(static_cast<size_t>(features.tokens * vc.outHiddenSize));
            m.mergeFeatures(m.deepstackMergers[k], x.data(), N, D, eps, features.deepstack[k].data());
        }
    }
    features.embeddings.resize(static_cast<size_t>(features.tokens * vc.outHiddenSize));
    m.mergeFeatures(m.merger, x.data(), N, D, eps, features.embeddings.data());
    return features;
}

// Fills out with count time values, then count heights, then count widths, and returns the
// position that follows the prompt. A text token has the same value on all three axes. Three text
// tokens from 0 get 0, 1, 2; an image of 2 by 3 folded tokens then has time 3, rows 3 to 4 and
// columns 3 to 5, and the next text token gets 6.
int64_t Qwen3VLModel::positions(const MultimodalPrompt& prompt, int64_t start, std::vector<int64_t>& out) const {
    const int64_t count = static_cast<int64_t>(prompt.tokens.size());
    out.assign(static_cast<size_t>(3 * count), 0);
    int64_t next = start;
    size_t visualIndex = 0;
    const VisualPatches* video = nullptr;  // a video with temporal patches still to place
    int64_t videoGroup = 0;
    int64_t i = 0;
    while (i < count) {
        const int32_t token = prompt.tokens[static_cast<size_t>(i)];
        if (token != config_.imageTokenId && token != config_.videoTokenId) {
            for (int a = 0; a < 3; ++a) out[static_cast<size_t>(a * count + i)] = next;
            ++next;
            ++i;
            continue;
        }
        // Equal neighbours form one run, so two images, or two frames of a video, need another
        // token between them to be told apart.
        int64_t run = 0;
        while (i + run < count && prompt.tokens[static_cast<size_t>(i + run)] == token) ++run;
        const VisualPatches* visual;
        // A video occupies one run of tokens per temporal patch, so its later runs go on with the
        // same input instead of taking a new one.
        if (token == config_.videoTokenId && video != nullptr) {
            visual = video;
        } else {
            if (video != nullptr) throw ModelInputError("a video's frames are interrupted by an image");
            if (visualIndex >= prompt.visuals.size()) throw ModelInputError("the prompt holds more visual tokens than visual inputs");
            visual = &prompt.visuals[visualIndex++];
            const bool isVideo = visual->kind == VisualPatches::Kind::video;
            if (isVideo != (token == config_.videoTokenId)) throw ModelInputError("the prompt's visual tokens do not match the kinds of its inputs");
            videoGroup = 0;
            if (isVideo) video = visual;
        }
        const int64_t merge = visual->mergeSize;
        const int64_t gh = visual->grid.h / merge, gw = visual->grid.w / merge;
        // An image places all its temporal patches in one run; a video run holds just one.
        const int64_t gt = token == config_.videoTokenId ? 1 : visual->grid.t;
        if (run != gt * gh * gw) throw ModelInputError("a run of visual tokens does not match its input's grid");
        for (int64_t t = 0; t < gt; ++t)
            for (int64_t r = 0; r < gh; ++r)
                for (int64_t c = 0; c < gw; ++c) {
                    const int64_t index = i + (t * gh + r) * gw + c;
                    out[static_cast<size_t>(index)] = next + t;
                    out[static_cast<size_t>(count + index)] = next + r;
                    out[static_cast<size_t>(2 * count + index)] = next + c;
                }
        // Moves past the longest axis, so that later text lies beyond every position the visual
        // used.
        next += std::max({gt, gh, gw});
        i += run;
        if (video != nullptr && ++videoGroup == video->grid.t) video = nullptr;
    }
    if (video != nullptr || visualIndex != prompt.visuals.size()) throw ModelInputError("the prompt holds fewer visual tokens than its visual inputs need");
    return next;
}

namespace {

// Everything one run of the language model needs besides the token ids.
struct TextRun {
    // The pointers here are plain views of arrays owned by forward, which must stay in place until
    // the last block is done.
    const int32_t* tokens = nullptr;
    int64_t count = 0;
    const int64_t* positions = nullptr;  // [3][positionStride]
    int64_t positionStride = 0;
    const float* visualEmbeddings = nullptr;                  // rows of hidden values
    std::vector<const float*> deepstack;                      // per DeepStack layer, the same rows
    const int64_t* visualRow = nullptr;                       // per token: row in the visual arrays, or -1
};

}  // namespace

struct Qwen3VLModelRunner {
    static void block(const Qwen3VLModel& model, const Qwen3VLModel::Impl& m, const TextRun& run, int64_t begin, int64_t end,
                      VisionKVCache& cache, std::stop_token& stop, float* logits, bool allLogits);
};

// Runs a prompt on top of what the cache holds and returns logits: vocabSize values for the last
// token, or one row per token with allLogits. blockSize limits how many tokens go through the
// decoder at a time; the blocks run in order, each building on the cache left by the one before.
std::vector<float> Qwen3VLModel::forward(const MultimodalPrompt& prompt, VisionKVCache& cache, std::stop_token stop, bool allLogits,
                                         int64_t blockSize) const {
    const Impl& m = *impl_;
    if (prompt.tokens.empty()) throw ModelInputError("no tokens to run");
    for (int32_t id : prompt.tokens)
        if (id < 0 || id >= config_.text.vocabSize) throw ModelInputError("token id " + std::to_string(id) + " is outside the vocabulary");
    // A cache with a different number of layers is replaced by an empty one, which drops any
    // context it held.
    if (cache.layers_.size() != m.layers.size()) cache = makeCache();
    const int64_t count = static_cast<int64_t>(prompt.tokens.size());
    std::vector<int64_t> positionIds;
    // Done before encoding, so a prompt whose visual tokens and inputs disagree fails before the
    // costly part.
    const int64_t nextPosition = positions(prompt, cache.nextPosition_, positionIds);

    // Encode every visual input; its rows go to the visual tokens in order.
    const int64_t H = config_.text.hiddenSize;
    const size_t stacks = m.deepstackMergers.size();
    std::vector<float> visualEmbeddings;
    std::vector<std::vector<float>> deepstack(stacks);
    for (const VisualPatches& visual : prompt.visuals) {
        VisionFeatures features = encodeVision(visual, stop);
        visualEmbeddings.insert(visualEmbeddings.end(), features.embeddings.begin(), features.embeddings.end());
        for (size_t k = 0; k < stacks; ++k) deepstack[k].insert(deepstack[k].end(), features.deepstack[k].begin(), features.deepstack[k].end());
    }
    std::vector<int64_t> visualRow(static_cast<size_t>(count), -1);
    int64_t rows = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int32_t id = prompt.tokens[static_cast<size_t>(i)];
        // The rows of all inputs lie one behind another, so numbering the visual tokens from 0
        // matches each with its row.
        if (id == config_.imageTokenId || id == config_.videoTokenId) visualRow[static_cast<size_t>(i)] = rows++;
    }
    if (rows * H != static_cast<int64_t>(visualEmbeddings.size())) throw ModelInputError("the visual features do not match the visual tokens");

    TextRun run;
    run.tokens = prompt.tokens.data();
    run.count = count;
    run.positions = positionIds.data();
    run.positionStride = count;
    // Pointers are taken only now, as the inserts above may move the arrays.
    run.visualEmbeddings = visualEmbeddings.data();
    for (auto& values : deepstack) run.deepstack.push_back(values.data());
    run.visualRow = visualRow.data();

    // At least 1, or the loop below would not advance.
    blockSize = std::max<int64_t>(1, blockSize);
    const int64_t vocab = config_.text.vocabSize;
    std::vector<float> logits(static_cast<size_t>(allLogits ? count * vocab : vocab));
    const int64_t startLength = cache.length_;
    const int64_t startPosition = cache.nextPosition_;
    try {
        for (int64_t begin = 0; begin < count; begin += blockSize) {
            if (stop.stop_requested()) throw CancelledError();
            const int64_t end = std::min(count, begin + blockSize);
            // With 10 tokens and blocks of 4 the ranges start at 0, 4 and 8; without allLogits
            // only the last one gets a target, and the others skip the output projection.
            float* target = allLogits ? logits.data() + begin * vocab : (end == count ? logits.data() : nullptr);
            Qwen3VLModelRunner::block(*this, m, run, begin, end, cache, stop, target, allLogits);
        }
        // Set once after the last block, unlike the length, which every block moves on, because
        // the positions were computed for the whole prompt.
        cache.nextPosition_ = nextPosition;
    } catch (...) {
        // A stop in mid-block can leave early layers with more entries than later ones, so all are
        // cut back to the old size, counted in values: 100 tokens with 8 key-value heads of 128
        // keep 102400. Length and position go back as well, and the exception then passes on to
        // the caller.
        const size_t keep = static_cast<size_t>(startLength * config_.text.numKeyValueHeads * config_.text.headDim);
        for (auto& layer : cache.layers_) layer.truncate(keep);
        cache.length_ = startLength;
        cache.nextPosition_ = startPosition;
        throw;
    }
    return logits;
}

std::vector<float> Qwen3VLModel::forward(std::span<const int32_t> tokens, VisionKVCache& cache, std::stop_token stop, bool allLogits,
                                         int64_t blockSize) const {
    // Visual tokens are refused here with a clear message, since the prompt built below carries no
    // visual inputs.
    for (int32_t id : tokens)
        if (id == config_.imageTokenId || id == config_.videoTokenId) throw ModelInputError("visual tokens need their visual inputs");
    MultimodalPrompt prompt;
    prompt.tokens.assign(tokens.begin(), tokens.end());
    return forward(prompt, cache, std::move(stop), allLogits, blockSize);
}

void Qwen3VLModelRunner::block(const Qwen3VLModel& model, const Qwen3VLModel::Impl& m, const TextRun& run, int64_t begin, int64_t end,
                               VisionKVCache& cache, std::stop_token& stop, float* logits, bool allLogits) {
    ComputePool& pool = *m.pool;
    const Qwen3Config& c = model.config().text;
    const int64_t T = end - begin;
    const int64_t H = c.hiddenSize;
    // Read before the layers run and moved on only after the last one, so every layer sees the
    // same starting length.
    const int64_t past = cache.length_;

    std::vector<float> x(static_cast<size_t>(T * H));
    bool anyVisual = false;
    for (int64_t t = 0; t < T; ++t) {
        const int64_t row = run.visualRow == nullptr ? -1 : run.visualRow[begin + t];
        if (row >= 0) {
            std::copy_n(run.visualEmbeddings + row * H, H, x.data() + t * H);
            anyVisual = true;
        } else {
            m.embedding.readRow(run.tokens[begin + t], x.data() + t * H);
        }
    }
    Qwen3DecoderLayer::Scratch scratch(c, T);
    // Multimodal rotary angles: each frequency follows the time, row or column position of the token.
    const int64_t half = c.headDim / 2;
    std::vector<float> cosines(static_cast<size_t>(T * half)), sines(static_cast<size_t>(T * half));
    for (int64_t t = 0; t < T; ++t)
        for (int64_t f = 0; f < half; ++f) {
            const int64_t axis = m.frequencyAxis[static_cast<size_t>(f)];
            // A text token holds the same position on all three axes, so for it this equals
            // ordinary rotary embedding, whatever axis a frequency has.
            const double angle = static_cast<double>(run.positions[axis * run.positionStride + begin + t]) * m.inverseFrequencies[static_cast<size_t>(f)];
            cosines[static_cast<size_t>(t * half + f)] = static_cast<float>(std::cos(angle));
            sines[static_cast<size_t>(t * half + f)] = static_cast<float>(std::sin(angle));
        }

    for (size_t li = 0; li < m.layers.size(); ++li) {
        if (stop.stop_requested()) throw CancelledError();
        m.layers[li].forward(c, x.data(), T, cosines.data(), sines.data(), cache.layers_[li], past, scratch, pool);

        // DeepStack: the encoder's intermediate features join the visual tokens after the first layers.
        if (anyVisual && li < run.deepstack.size()) {
            for (int64_t t = 0; t < T; ++t) {
                const int64_t row = run.visualRow[begin + t];
                if (row < 0) continue;
                const float* add = run.deepstack[li] + row * H;
                float* target = x.data() + t * H;
                for (int64_t d = 0; d < H; ++d) target[d] += add[d];
            }
        }
    }
    cache.length_ = past + T;

    // The cache is already up to date at this point; a block without a target only feeds it.
    if (logits == nullptr) return;
    qwen3Logits(c, x.data(), T, m.finalNorm, m.headIsEmbedding ? m.embedding.asLinear() : m.lmHead, logits, allLogits, scratch.h.data(),
                pool);
}

}  // namespace tessaril::runtime::vision
