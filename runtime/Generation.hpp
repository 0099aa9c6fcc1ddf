#pragma once

#include "runtime/Qwen3Model.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <vector>

namespace tessaril::runtime {

// How tokens are chosen. Temperature 0 picks the most likely token (greedy); otherwise the logits are
// divided by the temperature and narrowed by top-k (0 = off), min-p (0 = off, relative to the most
// likely token) and top-p (1 = off) before one token is drawn. A seed makes the draws repeatable.
struct GenerateParameters {
    int64_t maxTokens = 256;  // negative: no limit but the stop ids
    float temperature = 0.6f;
    float topP = 1.0f;
    int topK = 0;
    float minP = 0.0f;
    std::optional<uint64_t> seed;
    int64_t prefillStepSize = 512;  // tokens per prefill block (cancellation is seen between blocks)
};

class Sampler {
public:
    explicit Sampler(const GenerateParameters& parameters);
    // Draws a token; NaN logits count as -infinity and are rewritten so in place.
    int32_t sample(std::span<float> logits);

private:
    GenerateParameters parameters_;
    std::mt19937_64 random_;
};

enum class FinishReason { none, stop, length };

// The rules every token iterator follows around its model: the length limit, cancellation, sampling
// and the stop ids. An iterator calls begin() before running the model and, when it said yes, take()
// with the logits of the next token.
class GenerationSteps {
public:
    // The stop ids are the model's followed by the caller's extra ones.
    GenerationSteps(const GenerateParameters& parameters, std::stop_token stop, const std::vector<int32_t>& modelStopIds,
                    const std::vector<int32_t>& extraStopIds);

    // False once the generation is over (a stop id was drawn or maxTokens reached); throws CancelledError
    // when the stop token asks to stop.
    bool begin();
    // Draws the next token: nothing (the generation is over) for a stop id, else the token, counted.
    std::optional<int32_t> take(std::span<float> logits);

    const GenerateParameters& parameters() const { return parameters_; }
    const std::stop_token& stop() const { return stop_; }
    // The last token returned, which the model has not seen yet; nothing before the first.
    const std::optional<int32_t>& lastToken() const { return lastToken_; }
    int64_t generated() const { return generated_; }
    FinishReason finishReason() const { return finish_; }

private:
    GenerateParameters parameters_;
    std::stop_token stop_;
    std::vector<int32_t> stopIds_;
    Sampler sampler_;
    std::optional<int32_t> lastToken_;
    int64_t generated_ = 0;
    FinishReason finish_ = FinishReason::none;
};

// Produces the tokens of one generation, one per call to next(), which the caller drives. The first
// call runs the prompt through the model in blocks; every later call decodes one token. A token in the
// model's stop ids ends the generation and is not returned. Cancellation through the stop token is seen
// before every prefill block, every layer and every token, and throws CancelledError.
class TokenIterator {
public:
    TokenIterator(std::shared_ptr<const Qwen3Model> model, std::vector<int32_t> promptTokens, GenerateParameters parameters,
                  std::stop_token stop = {}, std::vector<int32_t> extraStopTokenIds = {});

    std::optional<int32_t> next();

    int64_t promptTokenCount() const { return static_cast<int64_t>(prompt_.size()); }
    int64_t generatedTokenCount() const { return steps_.generated(); }
    FinishReason finishReason() const { return steps_.finishReason(); }

private:
    std::shared_ptr<const Qwen3Model> model_;
    std::vector<int32_t> prompt_;
    GenerationSteps steps_;
    KVCache cache_;
    std::vector<float> logits_;  // one buffer for every token's logits
};

}  // namespace tessaril::runtime
