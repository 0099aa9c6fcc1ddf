#pragma once

#include "runtime/Generation.hpp"
#include "runtime/vision/Qwen3VLModel.hpp"
#include "runtime/vision/VisionProcessor.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaril::tokenizer {
class Tokenizer;
class ChatTemplate;
}

namespace tessaril::runtime::vision {

// Produces the tokens of one generation from a prompt with visual inputs, one per call to next(),
// under the same rules as TokenIterator: the first call encodes the visual inputs and runs the prompt
// through the model; every later call decodes one token; a stop id ends the generation and is not
// returned; maxTokens gives FinishReason::length. Cancellation through the stop token is seen before
// every vision encoder block, prefill block, layer and token, and throws CancelledError.
class VisionTokenIterator {
public:
    VisionTokenIterator(std::shared_ptr<const Qwen3VLModel> model, MultimodalPrompt prompt, GenerateParameters parameters,
                        std::stop_token stop = {}, std::vector<int32_t> extraStopTokenIds = {});

    std::optional<int32_t> next();

    int64_t promptTokenCount() const { return static_cast<int64_t>(prompt_.tokens.size()); }
    int64_t generatedTokenCount() const { return generated_; }
    FinishReason finishReason() const { return finish_; }

private:
    std::shared_ptr<const Qwen3VLModel> model_;
    MultimodalPrompt prompt_;
    GenerateParameters parameters_;
    std::stop_token stop_;
    std::vector<int32_t> stopIds_;
    Sampler sampler_;
    VisionKVCache cache_;
    std::optional<int32_t> lastToken_;
    int64_t generated_ = 0;
    FinishReason finish_ = FinishReason::none;
};

// One user chat message: its text and the pictures and videos it shows (placed before the text).
struct VisionChatInput {
    std::string prompt;
    std::vector<RgbImage> images;
    std::vector<std::vector<VideoFrame>> videos;
};

// The loaded model with its tokenizer and processor: what a caller needs to describe pictures.
class VisionLanguageModel {
public:
    // Loads config.json, the weights, the tokenizer files and the processor files of a model folder. The
    // chat template of "chat_template.json" (the processor's) is preferred to the tokenizer's.
    static std::shared_ptr<VisionLanguageModel> load(const std::filesystem::path& folder, ComputePool* pool = nullptr);

    const std::shared_ptr<const Qwen3VLModel>& model() const { return model_; }
    const std::shared_ptr<tokenizer::Tokenizer>& tokenizer() const { return tokenizer_; }
    const VisionProcessor& processor() const { return processor_; }

    // The message through the chat template (with the generation prompt), each image and video pad
    // expanded to its merged grid size (videos: one "<t seconds>" label and pad run per frame pair),
    // and the processed visual inputs. Throws ModelInputError for unusable pictures.
    MultimodalPrompt prepare(const VisionChatInput& input) const;

    // The chat-template text for the message before the pads are expanded.
    std::string renderPrompt(const VisionChatInput& input) const;

    VisionTokenIterator generate(MultimodalPrompt prompt, const GenerateParameters& parameters, std::stop_token stop = {},
                                 std::vector<int32_t> extraStopTokenIds = {}) const;

private:
    std::shared_ptr<const Qwen3VLModel> model_;
    std::shared_ptr<tokenizer::Tokenizer> tokenizer_;
    VisionProcessor processor_;
    std::shared_ptr<const tokenizer::ChatTemplate> chatTemplate_;  // from chat_template.json, when present
};

}  // namespace tessaril::runtime::vision
