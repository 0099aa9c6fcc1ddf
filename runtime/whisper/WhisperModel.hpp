#pragma once

#include "runtime/Linear.hpp"
#include "runtime/SafeTensors.hpp"
#include "runtime/whisper/WhisperConfig.hpp"

#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace tessaril::runtime {
class ComputePool;
}

namespace tessaril::runtime::whisper {

// The keys and values of the encoder's output for every decoder layer's cross-attention, computed once
// per 30 s window and shared by all beams of its decoding.
struct CrossAttentionStates {
    int64_t frames = 0;
    std::vector<std::vector<float>> keys, values;  // per layer, [frames][dModel]
};

// One decoding hypothesis: the self-attention keys and values of the tokens seen so far. Copying it forks
// the hypothesis (beam search).
struct DecoderCache {
    int64_t length = 0;
    std::vector<std::vector<float>> keys, values;  // per layer, [maxTargetPositions][dModel], rows < length valid
};

// How the model keeps the weights of its linear layers: 32 bits holds the file's floats; 8 (or 4)
// quantises them in memory once at load, in groups of 64 values of a row (32 where a row's size is not
// a multiple of 64), for the quantised kernels of the text runtime, which read a quarter (an eighth) of
// the bytes a product. The decoder's part covers the linear layers every decoding step reads; the keys
// and values of its cross-attention, computed once a window, keep their floats. The head is the output
// head, the token embedding (whose lookups then read their row dequantised). An 8-bit encoder runs its
// feed-forward layers, and the cross-attention's keys and values with them, on 8-bit integer products
// instead (Linear::quantizeToInt8Rows: 7-bit rows with one scale each, every frame's values taken to 8
// bits), products over a window's frames bound by arithmetic, which integers do faster than floats;
// its attention projections keep their floats (on them the integers moved a reading).
struct WhisperPrecision {
    int encoderBits = 32;
    int decoderBits = 32;
    int headBits = 32;
    bool operator==(const WhisperPrecision&) const = default;
};

// A Whisper encoder-decoder (pre-LayerNorm transformer, GELU, learned decoder positions, sinusoidal
// encoder positions stored in the file) loaded from a model folder of float weights. Immutable after
// loading; calls from several threads are safe as long as each uses its own caches.
class WhisperModel {
public:
    static std::shared_ptr<WhisperModel> load(const std::filesystem::path& folder, ComputePool* pool = nullptr,
                                              const WhisperPrecision& precision = {});

    const WhisperConfig& config() const { return config_; }
    const WhisperPrecision& precision() const { return precision_; }
    ComputePool& pool() const { return *pool_; }

    // Encoder output [frames][dModel] of log-mel features [numMelBins][2 * maxSourcePositions]: all
    // maxSourcePositions frames when `frames` is 0, else only the first `frames` (the first 2 * frames
    // feature columns and positions), which costs far less for a short utterance but is not the same
    // computation: the attention no longer sees the padding. The stop token is looked at before every layer.
    std::vector<float> encode(std::span<const float> features, std::stop_token stop = {}, int64_t frames = 0) const;
    CrossAttentionStates crossAttention(std::span<const float> encoded) const;

    DecoderCache newCache() const;
    // Runs `tokens` after the cache's tokens and appends them to it; returns the final hidden states of
    // the new tokens, [tokens][dModel].
    std::vector<float> decode(const CrossAttentionStates& cross, DecoderCache& cache, std::span<const int32_t> tokens) const;
    // One token for each of several hypotheses of one window (the beams), as one pass through the layers:
    // tokens[i] follows caches[i]'s tokens and is appended to it. Returns the final hidden states,
    // [hypotheses][dModel]; each row equals what decode() gives for that hypothesis alone.
    std::vector<float> decodeEach(const CrossAttentionStates& cross, std::span<DecoderCache* const> caches,
                                  std::span<const int32_t> tokens) const;
    // Vocabulary logits of one final hidden state (the output head is the token embedding).
    std::vector<float> logits(const float* hidden) const;
    // Logits of `rows` consecutive hidden states, [rows][vocab], the head read once for all of them.
    std::vector<float> logits(const float* hidden, int64_t rows) const;

private:
    struct AttentionWeights {
        Linear query, key, value, output;
    };
    struct EncoderLayer {
        AttentionWeights attention;
        Linear fc1, fc2;
        std::vector<float> attentionNormWeight, attentionNormBias, ffnNormWeight, ffnNormBias;
    };
    struct DecoderLayer {
        AttentionWeights self, cross;
        Linear fc1, fc2;
        std::vector<float> selfNormWeight, selfNormBias, crossNormWeight, crossNormBias, ffnNormWeight, ffnNormBias;
    };
    WhisperModel() = default;
    // x += fc2(gelu(fc1(layerNorm(x)))) for `tokens` rows.
    // A decoder layer's cross-attention and feed-forward parts, which follow its self-attention.
    void crossAttendAndFeedForward(size_t layer, const CrossAttentionStates& cross, std::vector<float>& x, int64_t tokens) const;
    void finalDecoderNorm(std::vector<float>& x, int64_t tokens) const;
    void feedForward(float* x, int64_t tokens, const Linear& fc1, const Linear& fc2, const std::vector<float>& normWeight,
                     const std::vector<float>& normBias, int64_t ffn) const;

    WhisperConfig config_;
    WhisperPrecision precision_;
    WeightStore weights_;
    ComputePool* pool_ = nullptr;
    std::vector<float> conv1Weight_, conv1Bias_, conv2Weight_, conv2Bias_;  // weights [out][in * 3]
    std::vector<float> encoderPositions_;                                    // [maxSourcePositions][dModel]
    std::vector<EncoderLayer> encoderLayers_;
    std::vector<float> encoderNormWeight_, encoderNormBias_;
    Linear tokenEmbedding_;                // [vocab][dModel], also the output head
    std::vector<float> decoderPositions_;  // [maxTargetPositions][dModel]
    std::vector<DecoderLayer> decoderLayers_;
    std::vector<float> decoderNormWeight_, decoderNormBias_;
};

}  // namespace tessaril::runtime::whisper
