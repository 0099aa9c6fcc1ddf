/*
 * Turns chat text, images and videos into a token prompt and decodes an answer from it one token
 * at a time. Loading a folder gathers the model, tokenizer, vision processor and chat template;
 * prepare() then cuts the visuals into patches, renders the template, widens its pads to each
 * input's merged grid and encodes the text. generate() wraps the prompt in an iterator with its
 * own cache: the first step runs the whole prompt, later steps feed back just the last token. The
 * pads in the text must agree in number and order with prompt.visuals.
 */
#include "runtime/vision/VisionGeneration.hpp"

#include "runtime/RuntimeError.hpp"
#include "runtime/tokenizer/ChatTemplate.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace tessaril::runtime::vision {

// The initialisers of steps_ and cache_ read model_, since the parameter is already moved from, so
// the class has to declare model_ before both of them.
VisionTokenIterator::VisionTokenIterator(std::shared_ptr<const Qwen3VLModel> model, MultimodalPrompt prompt, GenerateParameters parameters,
                                         std::stop_token stop, std::vector<int32_t> extraStopTokenIds)
    : model_(std::move(model)),
      prompt_(std::move(prompt)),
      steps_(parameters, std::move(stop), model_->stopTokenIds(), extraStopTokenIds),
      cache_(model_->makeCache()) {
    if (prompt_.tokens.empty()) throw ModelInputError("the prompt holds no tokens");
    for (int32_t id : prompt_.tokens)
        if (id < 0 || id >= model_->config().text.vocabSize)
            throw ModelInputError("token id " + std::to_string(id) + " is outside the vocabulary");
    // Checks that the visual tokens and inputs agree before any work is done.
    std::vector<int64_t> positions;
    model_->positions(prompt_, 0, positions);
}

std::optional<int32_t> VisionTokenIterator::next() {
    if (!steps_.begin()) return std::nullopt;
    std::vector<float> logits;
    if (const auto& previous = steps_.lastToken()) {
        // The span points straight at the value behind `previous`, which must stay alive until
        // forward() returns.
        logits = model_->forward(std::span<const int32_t>(&*previous, 1), cache_, steps_.stop());
    } else {
        // If this throws, the cache is as it was and the visuals have not been dropped yet, so the
        // prompt is still whole.
        logits = model_->forward(prompt_, cache_, steps_.stop(), false, steps_.parameters().prefillStepSize);
        // The pixels are no longer needed once the prompt is in the cache.
        prompt_.visuals.clear();
        // clear() keeps the vector's own array allocated; this asks for that to be released too.
        prompt_.visuals.shrink_to_fit();
    }
    return steps_.take(logits);
}

std::shared_ptr<VisionLanguageModel> VisionLanguageModel::load(const std::filesystem::path& folder, ComputePool* pool) {
    auto result = std::make_shared<VisionLanguageModel>();
    result->model_ = Qwen3VLModel::load(folder, pool);
    result->tokenizer_ = tokenizer::Tokenizer::loadFromFolder(folder);
    result->processor_ = VisionProcessor::loadFromFolder(folder);
    const Qwen3VLConfig& config = result->model_->config();
    // prepare() dereferences idToToken() for these four ids without testing it, so a folder
    // lacking one has to fail here.
    for (int32_t id : {config.imageTokenId, config.videoTokenId, config.visionStartTokenId, config.visionEndTokenId})
        if (!result->tokenizer_->idToToken(id) || !result->tokenizer_->isSpecial(id))
            throw ModelFileError("tokenizer.json: the vision token " + std::to_string(id) + " is not a special token");
    // This file wins over a template held by the tokenizer. Its absence is fine, but a broken one
    // fails the load instead of falling back.
    if (std::filesystem::exists(folder / "chat_template.json")) {
        nlohmann::json file;
        try {
            file = nlohmann::json::parse(readConfigText(folder, "chat_template.json"));
        } catch (const nlohmann::json::exception& error) {
            throw ModelFileError(std::string("chat_template.json: not valid JSON (") + error.what() + ")");
        }
        // A top-level array or number is valid JSON too, so the object test comes first and
        // `source` is dereferenced last.
        const auto source = file.is_object() ? file.find("chat_template") : file.end();
        if (!file.is_object() || source == file.end() || !source->is_string()) throw ModelFileError("chat_template.json: no \"chat_template\" text");
        try {
            result->chatTemplate_ = tokenizer::ChatTemplate::parse(source->get<std::string>());
        } catch (const tokenizer::TokenizerError& error) {
            throw ModelFileError(std::string("chat_template.json: ") + error.what());
        }
    }
    if (!result->chatTemplate_ && !result->tokenizer_->hasChatTemplate()) throw ModelFileError("the model folder has no chat template");
    return result;
}

std::string VisionLanguageModel::renderPrompt(const VisionChatInput& input) const {
    tokenizer::TemplateJson content = tokenizer::TemplateJson::array();
    // Two images and one video give image, image, video, text: the same order in which prepare()
    // fills prompt.visuals.
    for (size_t i = 0; i < input.images.size(); ++i) content.push_back({{"type", "image"}});
    for (size_t i = 0; i < input.videos.size(); ++i) content.push_back({{"type", "video"}});
    content.push_back({{"type", "text"}, {"text", input.prompt}});
    tokenizer::TemplateJson messages = tokenizer::TemplateJson::array();
    messages.push_back({{"role", "user"}, {"content", content}});
    if (!chatTemplate_) return tokenizer_->renderChatTemplate(messages);
    tokenizer::TemplateJson variables = tokenizer::TemplateJson::object();
    variables["messages"] = messages;
    variables["add_generation_prompt"] = true;
    if (const auto bos = tokenizer_->bosToken()) variables["bos_token"] = *bos;
    if (const auto eos = tokenizer_->eosToken()) variables["eos_token"] = *eos;
    return chatTemplate_->render(variables);
}

namespace {

// Replaces the first `pad` at or after `from` (with the start and end markers around it, when present)
// by `replacement`; returns the position after the replacement.
size_t replacePad(std::string& text, size_t from, const std::string& start, const std::string& pad, const std::string& end,
                  const std::string& replacementWithMarkers, const std::string& replacementBare) {
    const size_t at = text.find(pad, from);
    if (at == std::string::npos) throw ModelInputError("the chat template left out a visual input");
    // The size test keeps `at - start.size()` from wrapping below zero when the pad stands near
    // the start of the text.
    const bool framed = at >= start.size() && text.compare(at - start.size(), start.size(), start) == 0 &&
                        text.compare(at + pad.size(), end.size(), end) == 0;
    if (framed) {
        text.replace(at - start.size(), start.size() + pad.size() + end.size(), replacementWithMarkers);
        // Returning the end of the replacement keeps the next search from finding the pads just
        // inserted. With markers of 3 characters, a pad of 5 at offset 10 and four pads wanted, 11
        // characters from offset 7 become 26, and the search resumes at 33.
        return at - start.size() + replacementWithMarkers.size();
    }
    text.replace(at, pad.size(), replacementBare);
    return at + replacementBare.size();
}

// `count` must not be negative, as the cast would turn it into a huge reservation; zero gives an
// empty string.
std::string repeated(const std::string& piece, int64_t count) {
    std::string out;
    out.reserve(piece.size() * static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace

MultimodalPrompt VisionLanguageModel::prepare(const VisionChatInput& input) const {
    MultimodalPrompt prompt;
    for (const RgbImage& image : input.images) prompt.visuals.push_back(processor_.processImage(image));
    for (const auto& frames : input.videos) prompt.visuals.push_back(processor_.processVideo(frames));

    const Qwen3VLConfig& config = model_->config();
    const std::string start = *tokenizer_->idToToken(config.visionStartTokenId);
    const std::string end = *tokenizer_->idToToken(config.visionEndTokenId);
    const std::string imagePad = *tokenizer_->idToToken(config.imageTokenId);
    const std::string videoPad = *tokenizer_->idToToken(config.videoTokenId);
    std::string text = renderPrompt(input);
    // Images and videos keep their own order; each pad grows to the merged grid of its input.
    size_t imageFrom = 0;
    for (size_t i = 0; i < input.images.size(); ++i) {
        const std::string pads = repeated(imagePad, prompt.visuals[i].tokenCount());
        // A framed pad is replaced together with its markers, so they are written back here; a
        // bare one grows without gaining any.
        imageFrom = replacePad(text, imageFrom, start, imagePad, end, start + pads + end, pads);
    }
    size_t videoFrom = 0;
    for (size_t v = 0; v < input.videos.size(); ++v) {
        const VisualPatches& video = prompt.visuals[input.images.size() + v];
        const std::string pads = repeated(videoPad, video.tokensPerTemporalPatch());
        std::string framed;
        // Two temporal patches at 0.5 and 2.5 seconds with 4 tokens each become "<0.5 seconds>",
        // start, 4 pads, end, then "<2.5 seconds>", start, 4 pads, end.
        for (int64_t t = 0; t < video.grid.t; ++t) {
            // Locale-independent: the application may have set a locale whose decimal mark is a comma.
            char number[64];
            const auto written = std::to_chars(number, number + sizeof number, video.timestamps[static_cast<size_t>(t)], std::chars_format::fixed, 1);
            if (written.ec != std::errc()) throw ModelInputError("a video frame's time cannot be written");
            framed += "<" + std::string(number, written.ptr) + " seconds>" + start + pads + end;
        }
        // Both variants are the same because each temporal patch already carries its own markers,
        // whether or not the template wrote a pair.
        videoFrom = replacePad(text, videoFrom, start, videoPad, end, framed, framed);
    }
    prompt.tokens = tokenizer_->encode(text, false);
    std::vector<int64_t> positions;
    model_->positions(prompt, 0, positions);
    return prompt;
}

// The iterator shares ownership of the model, so it may outlive this object. A prompt that fails
// the constructor's checks throws here, while the model first runs in next().
VisionTokenIterator VisionLanguageModel::generate(MultimodalPrompt prompt, const GenerateParameters& parameters, std::stop_token stop,
                                                  std::vector<int32_t> extraStopTokenIds) const {
    return VisionTokenIterator(model_, std::move(prompt), parameters, std::move(stop), std::move(extraStopTokenIds));
}

}  // namespace tessaril::runtime::vision
