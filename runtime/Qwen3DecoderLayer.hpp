#pragma once

#include "runtime/Linear.hpp"
#include "runtime/ModelConfig.hpp"
#include "runtime/SafeTensors.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaril::runtime {

class ComputePool;

// An allocator whose vectors leave new floats unset: a block's buffers and the cache's new rows are
// written by the parallel steps that fill them, so their pages are first touched (and faulted in)
// on all the threads, not zeroed beforehand by the calling thread alone while the others wait.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using UnsetFloats = std::vector<float, UnsetAllocator<float>>;

// The keys and values one layer has seen, [position][kvHeads * headDim] each.
struct Qwen3LayerCache {
    UnsetFloats keys;
    UnsetFloats values;

    void clear() {
        keys.clear();
        values.clear();
    }
    // Room for `floats` values of each, so a prompt's later blocks append without moving the rows
    // already cached (at least half again the room held, so repeated calls still grow geometrically).
    void reserve(size_t floats) {
        for (UnsetFloats* rows : {&keys, &values})
            if (floats > rows->capacity()) rows->reserve(std::max(floats, rows->capacity() + rows->capacity() / 2));
    }
    // Forgets what came after the first `floats` values of each.
    void truncate(size_t floats) {
        keys.resize(std::min(keys.size(), floats));
        values.resize(std::min(values.size(), floats));
    }
};

// One decoder layer of a Qwen3 language model: attention with per-head q/k norms and rotary positions
// over a growing key/value cache, then a SwiGLU feed-forward, each with a pre-norm and a residual. The
// text model and the language half of Qwen3-VL share it; they differ only in the rotary angles they
// give it.
struct Qwen3DecoderLayer {
    std::vector<float> inputNorm, postAttentionNorm, qNorm, kNorm;
    Linear q, k, v, o, gate, up, down;

    // Loads "<prefix>.input_layernorm", "<prefix>.self_attn.*" and "<prefix>.mlp.*". Throws ModelFileError.
    static Qwen3DecoderLayer load(const WeightStore& weights, const std::string& prefix, const Qwen3Config& config,
                                  const QuantizationConfig& quantization);
    // Every projection's token blocks on floats (Linear::keepFloatTokenBlocks).
    void keepFloatTokenBlocks() {
        for (Linear* layer : {&q, &k, &v, &o, &gate, &up, &down}) layer->keepFloatTokenBlocks();
    }

    // Bytes of weights one token reads through the projections.
    size_t weightBytes() const;

    // The buffers of one block of tokens, allocated once per block and reused by every layer.
    struct Scratch {
        Scratch(const Qwen3Config& config, int64_t tokens);
        UnsetFloats h, q, k, v, attended, projected, gate, up;
        // A decoded token's inputs of the output and down projections, quantised by the steps that
        // compute them, and the attention heads finished per block of the former.
        Linear::PreparedInput attendedInput, gatedInput;
        // A block's inputs of each product, quantised by the steps that compute them (the down
        // projection's apart, when the gate and up products write it).
        Linear::PreparedTokens tokens, gatedTokens;
        std::unique_ptr<std::atomic<int>[]> headsDone;
        // A decoded token's key/value heads: the query, key and value heads of each finished so far.
        std::unique_ptr<std::atomic<int>[]> kvHeadParts;
    };

    // Runs `tokens` hidden states `x` ([tokens][hiddenSize], updated in place) through the layer after
    // the `past` positions `cache` holds, appending this block's keys and values to it. Every
    // query and key head is rotated by the angles of its token: `cosines` and `sines` hold headDim/2
    // values per token, [tokens][headDim/2].
    void forward(const Qwen3Config& config, float* x, int64_t tokens, const float* cosines, const float* sines,
                 Qwen3LayerCache& cache, int64_t past, Scratch& scratch, ComputePool& pool) const;

private:
    // One decoded token: the steps between the products run inside the products' loops (head norms
    // and rotations, each key/value head's attention, the activation, the residual adds, the next
    // product's input quantisation), so the calling thread does little alone and a layer takes four
    // loops. Same values as the block path for one token.
    void forwardOneToken(const Qwen3Config& config, float* x, const float* cosines, const float* sines, Qwen3LayerCache& cache,
                         int64_t past, Scratch& scratch, ComputePool& pool) const;
};

// The final norm and the vocabulary projection after the last layer: logits of every token of `x`
// ([tokens][hiddenSize]) when `allLogits`, else of the last one. `scratch` holds tokens * hiddenSize values.
void qwen3Logits(const Qwen3Config& config, const float* x, int64_t tokens, const std::vector<float>& finalNorm, const Linear& head,
                 float* logits, bool allLogits, float* scratch, ComputePool& pool);

}  // namespace tessaril::runtime
