#include "runtime/Qwen3DecoderLayer.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Ops.hpp"
#include "runtime/kernels/Kernels.hpp"

#include <cmath>

namespace tessaril::runtime {

namespace {

// Rotates the two halves of one head vector by per-frequency angles (half = headDim / 2).
inline void rotateHalves(float* head, const float* cosines, const float* sines, int64_t half) {
    for (int64_t f = 0; f < half; ++f) {
        const float a = head[f], b = head[f + half];
        head[f] = a * cosines[f] - b * sines[f];
        head[f + half] = b * cosines[f] + a * sines[f];
    }
}

// Causal attention of `tokens` queries over the `past` cached positions and themselves.
ops::AttentionShape causalShape(const Qwen3Config& c, int64_t tokens, int64_t past) {
    ops::AttentionShape shape;
    shape.queryCount = tokens;
    shape.keyCount = past + tokens;
    shape.heads = c.numAttentionHeads;
    shape.kvHeads = c.numKeyValueHeads;
    shape.headDim = c.headDim;
    shape.qStride = c.numAttentionHeads * c.headDim;
    shape.kvStride = c.numKeyValueHeads * c.headDim;
    shape.outStride = shape.qStride;
    shape.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)));
    shape.causal = true;
    return shape;
}

}  // namespace

Qwen3DecoderLayer Qwen3DecoderLayer::load(const WeightStore& w, const std::string& p, const Qwen3Config& c,
                                          const QuantizationConfig& quantization) {
    auto linear = [&](const std::string& module, int64_t out, int64_t in, bool bias) {
        return Linear::load(w, module, quantization.forModule(module), out, in, bias);
    };
    const int64_t qDim = c.numAttentionHeads * c.headDim;
    const int64_t kvDim = c.numKeyValueHeads * c.headDim;
    Qwen3DecoderLayer layer;
    layer.inputNorm = loadVector(w, p + ".input_layernorm.weight", c.hiddenSize);
    layer.postAttentionNorm = loadVector(w, p + ".post_attention_layernorm.weight", c.hiddenSize);
    layer.qNorm = loadVector(w, p + ".self_attn.q_norm.weight", c.headDim);
    layer.kNorm = loadVector(w, p + ".self_attn.k_norm.weight", c.headDim);
    layer.q = linear(p + ".self_attn.q_proj", qDim, c.hiddenSize, c.attentionBias);
    layer.k = linear(p + ".self_attn.k_proj", kvDim, c.hiddenSize, c.attentionBias);
    layer.v = linear(p + ".self_attn.v_proj", kvDim, c.hiddenSize, c.attentionBias);
    layer.o = linear(p + ".self_attn.o_proj", c.hiddenSize, qDim, false);
    layer.gate = linear(p + ".mlp.gate_proj", c.intermediateSize, c.hiddenSize, false);
    layer.up = linear(p + ".mlp.up_proj", c.intermediateSize, c.hiddenSize, false);
    layer.down = linear(p + ".mlp.down_proj", c.hiddenSize, c.intermediateSize, false);
    return layer;
}

size_t Qwen3DecoderLayer::weightBytes() const {
    size_t bytes = 0;
    for (const Linear* linear : {&q, &k, &v, &o, &gate, &up, &down}) bytes += linear->weightBytes();
    return bytes;
}

Qwen3DecoderLayer::Scratch::Scratch(const Qwen3Config& c, int64_t T)
    : h(static_cast<size_t>(T * c.hiddenSize)),
      q(static_cast<size_t>(T * c.numAttentionHeads * c.headDim)),
      k(static_cast<size_t>(T * c.numKeyValueHeads * c.headDim)),
      v(static_cast<size_t>(T * c.numKeyValueHeads * c.headDim)),
      attended(static_cast<size_t>(T * c.numAttentionHeads * c.headDim)),
      projected(static_cast<size_t>(T * c.hiddenSize)),
      gate(static_cast<size_t>(T * c.intermediateSize)),
      up(static_cast<size_t>(T * c.intermediateSize)),
      headsDone(std::make_unique<std::atomic<int>[]>(static_cast<size_t>(c.numAttentionHeads))),
      kvHeadParts(std::make_unique<std::atomic<int>[]>(static_cast<size_t>(c.numKeyValueHeads))) {}

void Qwen3DecoderLayer::forward(const Qwen3Config& c, float* x, int64_t T, const float* cosines, const float* sines,
                                Qwen3LayerCache& cache, int64_t past, Scratch& s, ComputePool& pool) const {
    const int64_t H = c.hiddenSize;
    const int64_t qDim = c.numAttentionHeads * c.headDim;
    const int64_t kvDim = c.numKeyValueHeads * c.headDim;
    const int64_t half = c.headDim / 2;
    const float eps = static_cast<float>(c.rmsNormEps);
    if (T == 1 && !q.hasBias() && !k.hasBias() && !v.hasBias()) {
        forwardOneToken(c, x, cosines, sines, cache, past, s, pool);
        return;
    }

    // The block's keys and values go into the cache's new rows: the products write them there when
    // the heads are finished in their tasks, else the tasks that rotate them copy them.
    const size_t cached = cache.keys.size();
    cache.keys.resize(cached + static_cast<size_t>(T * kvDim));
    cache.values.resize(cached + static_cast<size_t>(T * kvDim));
    float* newKeys = cache.keys.data() + cached;
    float* newValues = cache.values.data() + cached;
    const bool preparedQkv = Linear::takesPreparedTokens({&q, &k, &v}, T);
    // Where the products run on 16-bit integers, the steps that write their inputs (the norms, the
    // attention, the activation) quantise each token as they go, in place of a loop of their own
    // (the norms lay their tokens out for the tiles too).
    auto normRows = [&](const float* from, const std::vector<float>& weights, bool prepare, int groupSize, bool touchCache) {
        if (prepare) s.tokens.allocate(T, H, groupSize);
        pool.parallelFor(T, 16, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                ops::rmsNorm(from + t * H, weights.data(), s.h.data() + t * H, H, eps);
                if (prepare) s.tokens.fill(t, s.h.data() + t * H, 0, H);
            }
            if (prepare) s.tokens.arrange(b, e);
            // A fresh cache's new rows are faulted in here, a few whole rows per task: every task of
            // the key and value products writes some columns of every row, and so many faults at
            // once on the same pages wait for each other.
            if (touchCache) {
                std::fill_n(newKeys + b * kvDim, (e - b) * kvDim, 0.0f);
                std::fill_n(newValues + b * kvDim, (e - b) * kvDim, 0.0f);
            }
        });
    };
    normRows(x, inputNorm, preparedQkv, q.inputGroupSize(), preparedQkv);
    auto headSteps = [&](float* rows, int64_t ld, const std::vector<float>& norm, int64_t t0, int64_t t1, int64_t c0, int64_t c1) {
        for (int64_t t = t0; t < t1; ++t)
            for (int64_t hc = c0; hc < c1; hc += c.headDim) {
                float* head = rows + t * ld + hc;
                ops::rmsNorm(head, norm.data(), head, c.headDim, eps);
                rotateHalves(head, cosines + t * half, sines + t * half, half);
            }
    };
    if (preparedQkv) {
        // Each query and key head is normed and rotated by the task that completes it, while its
        // rows are in the core's cache, in place of a loop of its own.
        const Linear::Finish queryHeads = [&](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
            headSteps(y, ldy, qNorm, t0, t1, r0, r1);
        };
        const Linear::Finish keyHeads = [&](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
            headSteps(y, ldy, kNorm, t0, t1, r0, r1);
        };
        Linear::forwardTogether({&q, &k, &v}, s.tokens, {s.q.data(), newKeys, newValues}, c.headDim, {&queryHeads, &keyHeads, nullptr}, pool);
    } else {
        Linear::forwardTogether({&q, &k, &v}, s.h.data(), T, {s.q.data(), s.k.data(), s.v.data()}, pool);
        pool.parallelFor(T, 4, [&](int64_t b, int64_t e) {
            headSteps(s.q.data(), qDim, qNorm, b, e, 0, qDim);
            headSteps(s.k.data(), kvDim, kNorm, b, e, 0, kvDim);
            std::copy_n(s.k.data() + b * kvDim, (e - b) * kvDim, newKeys + b * kvDim);
            std::copy_n(s.v.data() + b * kvDim, (e - b) * kvDim, newValues + b * kvDim);
        });
    }

    const ops::AttentionShape shape = causalShape(c, T, past);
    const bool preparedO = Linear::takesPreparedTokens({&o}, T) && c.headDim % o.inputGroupSize() == 0;
    if (preparedO) s.tokens.allocate(T, qDim, o.inputGroupSize());
    const ops::AttentionFinish quantizeRows = [&](int64_t t0, int64_t t1, int64_t c0, int64_t c1) {
        for (int64_t t = t0; t < t1; ++t) s.tokens.fill(t, s.attended.data() + t * qDim + c0, c0, c1);
    };
    ops::attention(shape, s.q.data(), cache.keys.data(), cache.values.data(), s.attended.data(), pool, preparedO ? &quantizeRows : nullptr);

    // The projections add their outputs to the residual rows in their own tasks, while they are in the
    // core's cache, instead of in a loop of their own; from prepared tokens no other step reads them,
    // so they stay in the tasks' own buffers.
    const auto& kern = kernels::bestKernels();
    const Linear::Finish addToResidual = [x, H, &kern](float* y, int64_t ldy, int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
        // x + 1 * y in one rounding is x + y.
        for (int64_t t = t0; t < t1; ++t) kern.axpy(1.0f, y + t * ldy + r0, x + t * H + r0, r1 - r0);
    };
    if (preparedO) Linear::forwardTogether({&o}, s.tokens, {nullptr}, pool, &addToResidual);
    else o.forward(s.attended.data(), T, s.projected.data(), pool, addToResidual);
    const int64_t I = c.intermediateSize;
    const bool preparedGated = Linear::takesPreparedTokens({&gate, &up}, T);
    const bool preparedDown = Linear::takesPreparedTokens({&down}, T);
    // The activation of the gate and up rows, quantised for the down projection, in the products'
    // own tasks: neither product's outputs leave the core that computed them.
    const bool fusedGated = preparedGated && preparedDown && Linear::takesGatedTokens(gate, up, down.inputGroupSize(), T);
    normRows(x, postAttentionNorm, preparedGated, gate.inputGroupSize(), false);
    if (fusedGated) {
        s.gatedTokens.allocate(T, I, down.inputGroupSize());
        Linear::forwardGated(gate, up, s.tokens, s.gatedTokens, pool);
        Linear::forwardTogether({&down}, s.gatedTokens, {nullptr}, pool, &addToResidual);
        return;
    }
    if (preparedGated) Linear::forwardTogether({&gate, &up}, s.tokens, {s.gate.data(), s.up.data()}, pool);
    else Linear::forwardTogether({&gate, &up}, s.h.data(), T, {s.gate.data(), s.up.data()}, pool);
    if (preparedDown) s.tokens.allocate(T, I, down.inputGroupSize());
    pool.parallelFor(T, 8, [&](int64_t b, int64_t e) {
        ops::swiGlu(s.gate.data() + b * I, s.up.data() + b * I, s.gate.data() + b * I, (e - b) * I);
        if (preparedDown)
            for (int64_t t = b; t < e; ++t) s.tokens.fill(t, s.gate.data() + t * I, 0, I);
    });
    if (preparedDown) Linear::forwardTogether({&down}, s.tokens, {nullptr}, pool, &addToResidual);
    else down.forward(s.gate.data(), T, s.projected.data(), pool, addToResidual);
}

void Qwen3DecoderLayer::forwardOneToken(const Qwen3Config& c, float* x, const float* cosines, const float* sines, Qwen3LayerCache& cache,
                                        int64_t past, Scratch& s, ComputePool& pool) const {
    const int64_t H = c.hiddenSize;
    const int64_t D = c.headDim;
    const int64_t qDim = c.numAttentionHeads * D;
    const int64_t kvDim = c.numKeyValueHeads * D;
    const int64_t half = D / 2;
    const float eps = static_cast<float>(c.rmsNormEps);

    // Keys and values go straight into the cache's new row.
    const size_t cached = cache.keys.size();
    cache.keys.resize(cached + static_cast<size_t>(kvDim));
    cache.values.resize(cached + static_cast<size_t>(kvDim));
    float* newKeys = cache.keys.data() + cached;
    float* newValues = cache.values.data() + cached;

    // The output projection's input is quantised a block of columns at a time by the task that
    // finishes the block's last head.
    bool prepared = o.takesPreparedInput();
    if (prepared) {
        s.attendedInput.allocate(qDim, o.inputGroupSize());
        const int64_t block = s.attendedInput.blockColumns();
        prepared = block % D == 0 || D % block == 0;
    }
    const int64_t block = prepared ? s.attendedInput.blockColumns() : 0;
    const int64_t headsPerBlock = prepared ? std::max<int64_t>(1, block / D) : 0;
    if (prepared)
        for (int64_t b = 0; b < qDim / std::max(block, D); ++b) s.headsDone[static_cast<size_t>(b)].store(0, std::memory_order_relaxed);
    const ops::AttentionFinish quantizeHeads = [&](int64_t, int64_t, int64_t c0, int64_t c1) {
        if (headsPerBlock == 1) {
            s.attendedInput.fill(s.attended.data() + c0, c0, c1);
            return;
        }
        const int64_t b = c0 / block;
        if (s.headsDone[static_cast<size_t>(b)].fetch_add(1, std::memory_order_acq_rel) + 1 == headsPerBlock)
            s.attendedInput.fill(s.attended.data() + b * block, b * block, (b + 1) * block);
    };

    // Each key/value head's attention runs in the task that finishes the last of its parts (its
    // query heads, rotated; its key head, rotated, and its value head in the cache's new row), inside
    // the projections' loop, not in a loop of its own. The count publishes the other tasks' parts.
    const int64_t group = c.numAttentionHeads / c.numKeyValueHeads;
    for (int64_t h = 0; h < c.numKeyValueHeads; ++h) s.kvHeadParts[static_cast<size_t>(h)].store(0, std::memory_order_relaxed);
    ops::AttentionShape shape = causalShape(c, 1, past);
    shape.heads = group;
    shape.kvHeads = 1;
    auto partDone = [&](int64_t kvHead) {
        if (s.kvHeadParts[static_cast<size_t>(kvHead)].fetch_add(1, std::memory_order_acq_rel) + 1 != group + 2) return;
        const int64_t first = kvHead * group * D;  // the group's first query column
        const ops::AttentionFinish headFinish = [&](int64_t t0, int64_t t1, int64_t c0, int64_t c1) { quantizeHeads(t0, t1, first + c0, first + c1); };
        // A loop inside the projections' loop runs inline on this thread.
        ops::attention(shape, s.q.data() + first, cache.keys.data() + kvHead * D, cache.values.data() + kvHead * D, s.attended.data() + first, pool,
                       prepared ? &headFinish : nullptr);
    };
    auto headFinish = [&](const std::vector<float>& norm, int64_t headsPerPart) {
        return [&, weights = norm.data(), headsPerPart](float* y, int64_t, int64_t, int64_t, int64_t r0, int64_t r1) {
            for (int64_t r = r0; r < r1; r += D) {
                ops::rmsNorm(y + r, weights, y + r, D, eps);
                rotateHalves(y + r, cosines, sines, half);
                partDone(r / D / headsPerPart);
            }
        };
    };
    const Linear::Finish queryHeads = headFinish(qNorm, group), keyHeads = headFinish(kNorm, 1);
    const Linear::Finish valueHeads = [&](float*, int64_t, int64_t, int64_t, int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; r += D) partDone(r / D);
    };
    ops::rmsNorm(x, inputNorm.data(), s.h.data(), H, eps);
    Linear::forwardTogether({&q, &k, &v}, s.h.data(), {s.q.data(), newKeys, newValues}, D, {&queryHeads, &keyHeads, &valueHeads}, pool);

    const Linear::Finish addToResidual = [x](float* y, int64_t, int64_t, int64_t, int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) x[r] += y[r];
    };
    if (prepared) o.forward(s.attendedInput, s.projected.data(), pool, &addToResidual);
    else o.forward(s.attended.data(), 1, s.projected.data(), pool, addToResidual);

    ops::rmsNorm(x, postAttentionNorm.data(), s.h.data(), H, eps);
    const int64_t I = c.intermediateSize;
    const bool sameShape = gate.inFeatures() == up.inFeatures() && gate.outFeatures() == up.outFeatures() && !gate.hasBias() && !up.hasBias();
    bool gated = false;
    if (sameShape && down.takesPreparedInput()) {
        s.gatedInput.allocate(I, down.inputGroupSize());
        gated = I % s.gatedInput.blockColumns() == 0;
    }
    if (sameShape) Linear::forwardGated(gate, up, s.h.data(), s.gate.data(), pool, gated ? &s.gatedInput : nullptr);
    else {
        Linear::forwardTogether({&gate, &up}, s.h.data(), 1, {s.gate.data(), s.up.data()}, pool);
        ops::swiGlu(s.gate.data(), s.up.data(), s.gate.data(), I);
    }
    if (gated) down.forward(s.gatedInput, s.projected.data(), pool, &addToResidual);
    else down.forward(s.gate.data(), 1, s.projected.data(), pool, addToResidual);
}

void qwen3Logits(const Qwen3Config& c, const float* x, int64_t T, const std::vector<float>& finalNorm, const Linear& head,
                 float* logits, bool allLogits, float* h, ComputePool& pool) {
    const int64_t H = c.hiddenSize;
    const float eps = static_cast<float>(c.rmsNormEps);
    if (allLogits) {
        for (int64_t t = 0; t < T; ++t) ops::rmsNorm(x + t * H, finalNorm.data(), h + t * H, H, eps);
        head.forward(h, T, logits, pool);
    } else {
        ops::rmsNorm(x + (T - 1) * H, finalNorm.data(), h, H, eps);
        head.forward(h, 1, logits, pool);
    }
}

}  // namespace tessaril::runtime
