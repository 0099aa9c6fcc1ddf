/*
 * Turns the text of config.json into a Qwen3VLConfig and reports bad values through fail as a
 * ModelFileError. The nested text settings are rewritten into a plain Qwen3 config and handed to
 * parseQwen3Config, while the multimodal rotary fields are kept apart. The vision settings come
 * second because their defaults and bounds use the parsed text half: hidden size, layer count and
 * vocabulary size. The model's loader and encoder rely on the divisibility and range checks made
 * here.
 */
#include "runtime/vision/Qwen3VLModel.hpp"

#include "runtime/RuntimeError.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tessaril::runtime::vision {

namespace {

using json = nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw ModelFileError("config.json: " + what); }

// Without a fallback the key is required. A null counts as absent, and the fallback is returned
// without a range check. A value such as 3.0 is refused because the JSON library stores it as a
// float.
int64_t intMember(const json& object, const char* key, std::optional<int64_t> fallback, int64_t low, int64_t high) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (!fallback) fail(std::string("\"") + key + "\" is missing");
        return *fallback;
    }
    if (!it->is_number_integer()) fail(std::string("\"") + key + "\" is not an integer");
    const int64_t value = it->get<int64_t>();
    if (value < low || value > high) fail(std::string("\"") + key + "\" is out of range");
    return value;
}

}  // namespace

Qwen3VLConfig parseQwen3VLConfig(const std::string& jsonText) {
    json object;
    try {
        object = json::parse(jsonText);
    } catch (const json::exception& error) {
        fail(std::string("not valid JSON (") + error.what() + ")");
    }
    if (!object.is_object()) fail("the top level is not an object");
    if (const auto type = object.find("model_type"); type == object.end() || !type->is_string() || type->get<std::string>() != "qwen3_vl")
        fail("model_type is not qwen3_vl");
    const auto textIt = object.find("text_config");
    const auto visionIt = object.find("vision_config");
    if (textIt == object.end() || !textIt->is_object()) fail("\"text_config\" is missing");
    if (visionIt == object.end() || !visionIt->is_object()) fail("\"vision_config\" is missing");

    Qwen3VLConfig config;
    // The language model is a Qwen3 decoder whose rotary positions are split over three axes.
    json text = *textIt;
    text["model_type"] = "qwen3";
    json rope = json::object();
    // Both spellings are folded into one object, with rope_parameters read second so that its keys
    // win, and both are removed from the copy that parseQwen3Config gets.
    for (const char* key : {"rope_scaling", "rope_parameters"}) {
        if (const auto it = text.find(key); it != text.end()) {
            if (it->is_object()) rope.update(*it);
            text.erase(key);
        }
    }
    // A theta nested in the rope object moves to the top level, unless the text config already has
    // one there.
    if (const auto theta = rope.find("rope_theta"); theta != rope.end() && !text.contains("rope_theta")) text["rope_theta"] = *theta;
    if (const auto type = rope.find("rope_type"); type != rope.end() && type->is_string() && type->get<std::string>() != "default" &&
                                                   type->get<std::string>() != "mrope")
        fail("rope_type '" + type->get<std::string>() + "' is not supported");
    if (const auto section = rope.find("mrope_section"); section != rope.end()) {
        if (!section->is_array() || section->size() != 3) fail("\"mrope_section\" is not a list of three integers");
        for (size_t i = 0; i < 3; ++i) {
            if (!(*section)[i].is_number_integer() || (*section)[i].get<int64_t>() < 0 || (*section)[i].get<int64_t>() > 4096)
                fail("\"mrope_section\" holds an invalid entry");
            config.mropeSection[i] = (*section)[i].get<int64_t>();
        }
    }
    if (const auto interleaved = rope.find("mrope_interleaved"); interleaved != rope.end()) {
        if (!interleaved->is_boolean()) fail("\"mrope_interleaved\" is not a boolean");
        config.mropeInterleaved = interleaved->get<bool>();
    }
    // Quantization settings and the tie flag may sit at the outer level; they move down only where
    // the text config has no entry of its own.
    for (const char* key : {"quantization", "quantization_config"})
        if (const auto it = object.find(key); it != object.end() && !text.contains(key)) text[key] = *it;
    if (const auto tie = object.find("tie_word_embeddings"); tie != object.end() && !text.contains("tie_word_embeddings"))
        text["tie_word_embeddings"] = *tie;
    config.text = parseQwen3Config(text.dump());
    config.text.modelType = "qwen3_vl";
    // Half the head size is the number of rotary frequencies that the three sections share out.
    const int64_t half = config.text.headDim / 2;
    if (config.mropeSection[0] + config.mropeSection[1] + config.mropeSection[2] > half) fail("\"mrope_section\" exceeds half the head size");
    // For a section of n, height takes indexes 1, 4, 7 up to 3n - 2 and width takes 2, 5, 8 up to
    // 3n - 1; both must stay below half. With half 64 and sections of 20, the last ones are 58 and
    // 59.
    if (config.mropeInterleaved && (config.mropeSection[1] * 3 > half + 1 || config.mropeSection[2] * 3 > half))
        fail("\"mrope_section\" does not fit the interleaved layout");

    const json& vision = *visionIt;
    Qwen3VLVisionConfig& v = config.vision;
    constexpr int64_t maxDimension = 1 << 20;
    v.depth = intMember(vision, "depth", std::nullopt, 1, 1024);
    v.hiddenSize = intMember(vision, "hidden_size", std::nullopt, 1, maxDimension);
    v.intermediateSize = intMember(vision, "intermediate_size", std::nullopt, 1, maxDimension);
    v.numHeads = intMember(vision, "num_heads", std::nullopt, 1, 1024);
    v.outHiddenSize = intMember(vision, "out_hidden_size", config.text.hiddenSize, 1, maxDimension);
    // Low and high are both 3, so any other channel count is rejected.
    v.inChannels = intMember(vision, "in_channels", 3, 3, 3);
    v.patchSize = intMember(vision, "patch_size", 16, 1, 1024);
    v.temporalPatchSize = intMember(vision, "temporal_patch_size", 2, 1, 64);
    v.spatialMergeSize = intMember(vision, "spatial_merge_size", 2, 1, 64);
    v.numPositionEmbeddings = intMember(vision, "num_position_embeddings", std::nullopt, 1, maxDimension);
    if (const auto act = vision.find("hidden_act"); act != vision.end() && act->is_string()) v.hiddenAct = act->get<std::string>();
    if (v.hiddenAct != "gelu_pytorch_tanh" && v.hiddenAct != "gelu" && v.hiddenAct != "gelu_new")
        fail("vision hidden_act '" + v.hiddenAct + "' is not supported");
    if (const auto indexes = vision.find("deepstack_visual_indexes"); indexes != vision.end() && !indexes->is_null()) {
        if (!indexes->is_array()) fail("\"deepstack_visual_indexes\" is not a list");
        for (const auto& item : *indexes) {
            if (!item.is_number_integer() || item.get<int64_t>() < 0 || item.get<int64_t>() >= v.depth)
                fail("\"deepstack_visual_indexes\" holds an invalid entry");
            v.deepstackVisualIndexes.push_back(item.get<int64_t>());
        }
    }
    // Decoder layer i adds DeepStack entry i, so each entry needs a layer.
    if (static_cast<int64_t>(v.deepstackVisualIndexes.size()) > config.text.numHiddenLayers)
        fail("more DeepStack layers than language model layers");
    // The rotary code pairs the two halves of a head and splits the pairs between row and column,
    // which takes four equal parts: 1024 over 16 heads gives 64, or 16 per part.
    if (v.hiddenSize % v.numHeads != 0 || (v.hiddenSize / v.numHeads) % 4 != 0)
        fail("the vision head size must be a multiple of 4");
    // Rounding first makes the test exact: 2304 gives 48 and passes, while 2300 also rounds to 48
    // but is not 48 * 48.
    const int64_t side = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(v.numPositionEmbeddings))));
    if (side * side != v.numPositionEmbeddings) fail("\"num_position_embeddings\" is not a square");

    auto tokenId = [&](const char* key, int32_t fallback) {
        // The outer object is asked first; text_config serves only when the outer one lacks the
        // key.
        const json* source = &object;
        if (!object.contains(key) && textIt->contains(key)) source = &*textIt;
        return static_cast<int32_t>(intMember(*source, key, fallback, 0, config.text.vocabSize - 1));
    };
    config.imageTokenId = tokenId("image_token_id", config.imageTokenId);
    config.videoTokenId = tokenId("video_token_id", config.videoTokenId);
    config.visionStartTokenId = tokenId("vision_start_token_id", config.visionStartTokenId);
    config.visionEndTokenId = tokenId("vision_end_token_id", config.visionEndTokenId);
    // intMember does not check its fallback, so a default id is held against a small vocabulary
    // here.
    for (int32_t id : {config.imageTokenId, config.videoTokenId, config.visionStartTokenId, config.visionEndTokenId})
        if (id >= config.text.vocabSize) fail("a vision token id lies outside the vocabulary");
    return config;
}

}  // namespace tessaril::runtime::vision
