/*
 * Turns a model folder's JSON text into a WhisperConfig and refuses sizes and ids that the model
 * code could not divide by or index with. readWhisperConfig loads the text and hands it to
 * parseWhisperConfig, which works on strings alone. The sizes are read first, because vocabSize
 * then bounds the token lists, and generation_config.json is laid over the result last. The checks
 * report through fail, which puts the file name before the message.
 */
#include "runtime/whisper/WhisperConfig.hpp"

#include "runtime/ModelConfig.hpp"
#include "runtime/RuntimeError.hpp"

#include <nlohmann/json.hpp>

namespace tessaril::runtime::whisper {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& file, const std::string& what) { throw ModelFileError(file + ": " + what); }

// The parser's exception is turned into a ModelFileError that names the file. Valid JSON such as
// [] or 5 still fails, since the lookups that follow need an object.
json parseObject(const std::string& text, const std::string& file) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::exception& error) {
        fail(file, std::string("not valid JSON (") + error.what() + ")");
    }
    if (!value.is_object()) fail(file, "the top level is not an object");
    return value;
}

// Both bounds are inclusive. A number written as 80.0 counts as a float and is refused.
int64_t requireInt(const json& object, const char* key, int64_t low, int64_t high) {
    const auto it = object.find(key);
    if (it == object.end()) fail("config.json", std::string("\"") + key + "\" is missing");
    if (!it->is_number_integer()) fail("config.json", std::string("\"") + key + "\" is not an integer");
    const int64_t value = it->get<int64_t>();
    if (value < low || value > high) fail("config.json", std::string("\"") + key + "\" is out of range");
    return value;
}

// A missing key and null both give an empty list. Ids keep the file's order, duplicates included,
// and each lies in 0 … vocabSize - 1, which lets the transcriber index its masks with them
// unchecked.
std::vector<int32_t> tokenList(const json& object, const char* key, const std::string& file, int64_t vocabSize) {
    std::vector<int32_t> ids;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return ids;
    if (!it->is_array() || it->size() > static_cast<size_t>(vocabSize)) fail(file, std::string("\"") + key + "\" is not a list of token ids");
    for (const json& id : *it) {
        if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() >= vocabSize)
            fail(file, std::string("\"") + key + "\" holds an id outside the vocabulary");
        ids.push_back(id.get<int32_t>());
    }
    return ids;
}

}  // namespace

WhisperConfig parseWhisperConfig(const std::string& configJson, const std::string& generationConfigJson) {
    const json c = parseObject(configJson, "config.json");
    if (c.value("model_type", std::string()) != "whisper") fail("config.json", "\"model_type\" is not \"whisper\"");
    if (c.contains("activation_function") && c["activation_function"] != "gelu")
        fail("config.json", "only the GELU activation is supported");
    WhisperConfig config;
    config.dModel = requireInt(c, "d_model", 8, 8192);
    config.encoderLayers = requireInt(c, "encoder_layers", 1, 128);
    config.encoderHeads = requireInt(c, "encoder_attention_heads", 1, 256);
    config.encoderFfn = requireInt(c, "encoder_ffn_dim", 1, 65536);
    config.decoderLayers = requireInt(c, "decoder_layers", 1, 128);
    config.decoderHeads = requireInt(c, "decoder_attention_heads", 1, 256);
    config.decoderFfn = requireInt(c, "decoder_ffn_dim", 1, 65536);
    config.numMelBins = requireInt(c, "num_mel_bins", 80, 128);
    config.maxSourcePositions = requireInt(c, "max_source_positions", 1500, 1500);
    config.maxTargetPositions = requireInt(c, "max_target_positions", 16, 4096);
    config.vocabSize = requireInt(c, "vocab_size", 51865, 52000);
    // The range check above lets 81 … 127 through, so the two accepted sizes are tested here.
    if (config.numMelBins != 80 && config.numMelBins != 128) fail("config.json", "\"num_mel_bins\" must be 80 or 128");
    // The attention code takes dModel / heads as the width of one head: 384 over 6 heads gives 64,
    // while 384 over 5 would leave 4 values of each row in no head.
    if (config.dModel % config.encoderHeads != 0 || config.dModel % config.decoderHeads != 0)
        fail("config.json", "\"d_model\" is not a multiple of the attention heads");
    if (const auto it = c.find("scale_embedding"); it != c.end() && it->is_boolean()) config.scaleEmbedding = it->get<bool>();
    config.suppressTokens = tokenList(c, "suppress_tokens", "config.json", config.vocabSize);
    config.beginSuppressTokens = tokenList(c, "begin_suppress_tokens", "config.json", config.vocabSize);
    if (!generationConfigJson.empty()) {
        const json g = parseObject(generationConfigJson, "generation_config.json");
        // The key's presence decides, not its content: null or [] here empties the list taken from
        // config.json, while an absent key leaves that list alone.
        if (g.contains("suppress_tokens"))
            config.suppressTokens = tokenList(g, "suppress_tokens", "generation_config.json", config.vocabSize);
        if (g.contains("begin_suppress_tokens"))
            config.beginSuppressTokens = tokenList(g, "begin_suppress_tokens", "generation_config.json", config.vocabSize);
    }
    return config;
}

WhisperConfig readWhisperConfig(const std::filesystem::path& folder) {
    const std::string config = readConfigText(folder);
    std::string generation;
    // Without the second file the empty string tells parseWhisperConfig to skip the overlay.
    if (std::filesystem::exists(folder / "generation_config.json")) generation = readConfigText(folder, "generation_config.json");
    return parseWhisperConfig(config, generation);
}

}  // namespace tessaril::runtime::whisper
