/*
 * Turns the JSON settings of a model folder into checked structs for Qwen3 and BERT-style models,
 * and gathers the token ids that end a generation. The two parsers take text, not a path: a caller
 * reads the file with readConfigText, which applies the size cap, and passes the result on. Small
 * typed readers fetch one key each and throw ModelFileError on a bad value, so a returned config
 * has passed the checks made along the way. Quantisation settings are parsed by the same code for
 * both model kinds and looked up later by module path.
 */
#include "runtime/ModelConfig.hpp"

#include "runtime/RuntimeError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace tessaril::runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t maxConfigBytes = 4u * 1024 * 1024;

// Being noreturn lets the readers below use an iterator or value right after a failed check
// without an else branch.
[[noreturn]] void fail(const std::string& what) { throw ModelFileError("config.json: " + what); }

// Parse errors of the JSON library are rethrown as ModelFileError, so callers handle one kind of
// exception for a bad file.
json parseObject(const std::string& text) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::exception& error) {
        fail(std::string("not valid JSON (") + error.what() + ")");
    }
    if (!value.is_object()) fail("the top level is not an object");
    return value;
}

// Both bounds are inclusive. A null value counts as present here and fails as a non-integer, and
// so does 12.0, which the library stores as a float.
int64_t requireInt(const json& object, const char* key, int64_t low, int64_t high) {
    const auto it = object.find(key);
    if (it == object.end()) fail(std::string("\"") + key + "\" is missing");
    if (!it->is_number_integer()) fail(std::string("\"") + key + "\" is not an integer");
    const int64_t value = it->get<int64_t>();
    if (value < low || value > high) fail(std::string("\"") + key + "\" is out of range");
    return value;
}

// Null counts as absent. The fallback is returned as it is; the range applies only to a value
// found in the file.
int64_t optionalInt(const json& object, const char* key, int64_t fallback, int64_t low, int64_t high) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    return requireInt(object, key, low, high);
}

double optionalNumber(const json& object, const char* key, double fallback, double low, double high) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_number()) fail(std::string("\"") + key + "\" is not a number");
    const double value = it->get<double>();
    // The range test is negated so that a NaN, for which both comparisons are false, is rejected
    // too.
    if (!(value >= low && value <= high)) fail(std::string("\"") + key + "\" is out of range");
    return value;
}

bool optionalBool(const json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) fail(std::string("\"") + key + "\" is not a boolean");
    return it->get<bool>();
}

// A value of another type reads like a missing one, as an empty string; the caller decides whether
// that is an error (model_type) or means a default (hidden_act).
std::string optionalString(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

QuantizationSpec parseSpec(const json& value, const std::string& where) {
    if (!value.is_object()) fail(where + " is not an object");
    QuantizationSpec spec;
    const auto bits = value.find("bits");
    const auto group = value.find("group_size");
    if (bits == value.end() || !bits->is_number_integer()) fail(where + " has no integer \"bits\"");
    if (group == value.end() || !group->is_number_integer()) fail(where + " has no integer \"group_size\"");
    spec.bits = bits->get<int>();
    spec.groupSize = group->get<int>();
    if (spec.bits != 4 && spec.bits != 8) fail(where + ": only 4- and 8-bit quantisation is supported");
    if (spec.groupSize != 32 && spec.groupSize != 64 && spec.groupSize != 128)
        fail(where + ": group size must be 32, 64 or 128");
    // A missing mode passes as affine.
    if (const auto mode = value.find("mode"); mode != value.end() && mode->is_string() && mode->get<std::string>() != "affine")
        fail(where + ": only affine quantisation is supported");
    return spec;
}

std::optional<QuantizationConfig> parseQuantization(const json& object) {
    auto it = object.find("quantization");
    if (it == object.end() || it->is_null()) it = object.find("quantization_config");
    if (it == object.end() || it->is_null()) return std::nullopt;
    QuantizationConfig config;
    // The defaults come first because an entry of true below copies them.
    config.defaults = parseSpec(*it, "\"quantization\"");
    // Module paths sit beside the default settings in one object. With bits 4, group_size 64 and
    // "lm_head": false, forModule gives lm_head a spec of 0 bits and an unlisted module 4 bits.
    for (const auto& item : it->items()) {
        if (item.key() == "bits" || item.key() == "group_size" || item.key() == "mode") continue;
        if (item.value().is_boolean()) {
            if (!item.value().get<bool>()) config.overrides[item.key()] = QuantizationSpec{};
            else config.overrides[item.key()] = config.defaults;
        } else if (item.value().is_object()) {
            // An object entry inherits nothing: it must carry both its own bits and its own
            // group_size.
            config.overrides[item.key()] = parseSpec(item.value(), "\"quantization\" entry '" + item.key() + "'");
        }
    }
    return config;
}

// Adds to the ids already there, so repeats are also dropped across calls. `where` names the file
// in errors, since two different files are read through here.
void appendIds(const json& value, std::vector<int32_t>& ids, const std::string& where) {
    auto add = [&](const json& item) {
        if (!item.is_number_integer()) throw ModelFileError(where + ": \"eos_token_id\" holds a non-integer");
        const int64_t id = item.get<int64_t>();
        // The range is checked on 64 bits, before the cast below could wrap a large id into a
        // valid-looking one.
        if (id < 0 || id > 0x7fffffff) throw ModelFileError(where + ": \"eos_token_id\" is out of range");
        if (std::find(ids.begin(), ids.end(), static_cast<int32_t>(id)) == ids.end()) ids.push_back(static_cast<int32_t>(id));
    };
    if (value.is_null()) return;
    if (value.is_array()) {
        for (const json& item : value) add(item);
    } else {
        add(value);
    }
}

// 1,048,576, small enough that a product of two such sizes fits easily in int64_t.
constexpr int64_t maxDimension = 1 << 20;

}  // namespace

// The path must match an override exactly: an entry for "model.layers.0" does not reach the
// modules below it.
QuantizationSpec QuantizationConfig::forModule(const std::string& modulePath) const {
    const auto it = overrides.find(modulePath);
    return it == overrides.end() ? defaults : it->second;
}

Qwen3Config parseQwen3Config(const std::string& jsonText) {
    const json object = parseObject(jsonText);
    Qwen3Config config;
    config.modelType = optionalString(object, "model_type");
    std::string lowered = config.modelType;
    // tolower is undefined for negative values, hence the unsigned char. Only the copy is lowered;
    // config.modelType keeps the file's spelling.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered != "qwen3") fail("model_type '" + config.modelType + "' is not qwen3");
    config.hiddenSize = requireInt(object, "hidden_size", 1, maxDimension);
    config.intermediateSize = requireInt(object, "intermediate_size", 1, maxDimension);
    config.numHiddenLayers = requireInt(object, "num_hidden_layers", 1, 1024);
    config.numAttentionHeads = requireInt(object, "num_attention_heads", 1, 1024);
    config.numKeyValueHeads = optionalInt(object, "num_key_value_heads", config.numAttentionHeads, 1, 1024);
    // The division needs numAttentionHeads read first, with its lower bound of 1. A head_dim in
    // the file wins and need not equal the quotient.
    config.headDim = optionalInt(object, "head_dim", config.hiddenSize / config.numAttentionHeads, 2, 4096);
    config.vocabSize = requireInt(object, "vocab_size", 1, 16 * maxDimension);
    config.maxPositionEmbeddings = optionalInt(object, "max_position_embeddings", 0, 0, int64_t(1) << 40);
    config.rmsNormEps = optionalNumber(object, "rms_norm_eps", 1e-6, 0.0, 1.0);
    config.ropeTheta = optionalNumber(object, "rope_theta", 1'000'000.0, 1.0, 1e12);
    config.tieWordEmbeddings = optionalBool(object, "tie_word_embeddings", true);
    config.attentionBias = optionalBool(object, "attention_bias", false);
    // Attention shares each key/value head among heads / kvHeads heads: 16 and 8 give groups of 2.
    // More key/value heads than heads fails too, as 8 % 16 is 8.
    if (config.numAttentionHeads % config.numKeyValueHeads != 0) fail("attention heads are not a multiple of key/value heads");
    // The rotary embedding pairs element i with element i + headDim / 2, so an odd size would
    // leave one without a partner.
    if (config.headDim % 2 != 0) fail("head_dim must be even");
    if (const auto scaling = object.find("rope_scaling"); scaling != object.end() && !scaling->is_null())
        fail("rope_scaling is not supported");
    if (const auto eos = object.find("eos_token_id"); eos != object.end()) appendIds(*eos, config.eosTokenIds, "config.json");
    config.quantization = parseQuantization(object);
    return config;
}

BertConfig parseBertConfig(const std::string& jsonText) {
    const json object = parseObject(jsonText);
    BertConfig config;
    config.modelType = optionalString(object, "model_type");
    if (config.modelType != "bert" && config.modelType != "xlm-roberta" && config.modelType != "roberta")
        fail("model_type '" + config.modelType + "' is not a BERT encoder");
    config.hiddenSize = requireInt(object, "hidden_size", 1, maxDimension);
    config.intermediateSize = requireInt(object, "intermediate_size", 1, maxDimension);
    config.numHiddenLayers = requireInt(object, "num_hidden_layers", 1, 1024);
    config.numAttentionHeads = requireInt(object, "num_attention_heads", 1, 1024);
    config.vocabSize = requireInt(object, "vocab_size", 1, 16 * maxDimension);
    config.maxPositionEmbeddings = requireInt(object, "max_position_embeddings", 1, maxDimension);
    config.typeVocabSize = optionalInt(object, "type_vocab_size", 2, 0, 1024);
    // The upper bound is the last vocabulary id, so vocab_size has to be read before this.
    config.padTokenId = optionalInt(object, "pad_token_id", 0, 0, config.vocabSize - 1);
    config.layerNormEps = optionalNumber(object, "layer_norm_eps", 1e-12, 0.0, 1.0);
    config.hiddenAct = optionalString(object, "hidden_act");
    // The assignment above replaced the struct's default with an empty string when the key was
    // missing, so it is set again.
    if (config.hiddenAct.empty()) config.hiddenAct = "gelu";
    if (config.hiddenAct != "gelu" && config.hiddenAct != "gelu_new" && config.hiddenAct != "gelu_pytorch_tanh")
        fail("hidden_act '" + config.hiddenAct + "' is not supported");
    if (config.hiddenSize % config.numAttentionHeads != 0) fail("hidden_size is not a multiple of the attention heads");
    if (const auto type = object.find("position_embedding_type"); type != object.end() && type->is_string() && type->get<std::string>() != "absolute")
        fail("only absolute position embeddings are supported");
    config.quantization = parseQuantization(object);
    return config;
}

std::string readConfigText(const fs::path& folder, const std::string& fileName) {
    const fs::path path = folder / fileName;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelFileError("cannot read " + fileName);
    std::string text;
    char buffer[65536];
    // The last, short read puts the stream in a failed state, yet gcount still reports its bytes,
    // so the tail is appended before the loop ends. Checking the size per chunk stops an oversized
    // file at most one buffer past the cap.
    while (in) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > maxConfigBytes) throw ModelFileError(fileName + " is too large");
    }
    return text;
}

std::vector<int32_t> readStopTokenIds(const fs::path& folder) {
    std::vector<int32_t> ids;
    for (const char* name : {"config.json", "generation_config.json"}) {
        std::error_code error;
        // With the error_code overload a failed lookup does not throw but counts as absent. If
        // neither file exists the result is empty.
        if (!fs::exists(folder / name, error)) continue;
        json object;
        try {
            object = json::parse(readConfigText(folder, name));
        } catch (const json::exception& parseError) {
            throw ModelFileError(std::string(name) + " is not valid JSON (" + parseError.what() + ")");
        }
        if (!object.is_object()) throw ModelFileError(std::string(name) + ": the top level is not an object");
        // For example, 5 in config.json and [7, 5] in generation_config.json give {5, 7}.
        if (const auto eos = object.find("eos_token_id"); eos != object.end()) appendIds(*eos, ids, name);
    }
    return ids;
}

}  // namespace tessaril::runtime
