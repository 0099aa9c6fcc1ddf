/*
 * Builds random but seed-repeatable model folders in the safetensors layout and runs Python
 * reference scripts for tests to compare against. The two folder writers each seed one generator,
 * fill a name-to-tensor map from it, write the map out and add a matching config.json. Since that
 * generator is shared, adding, dropping or reordering a draw changes the values of the tensors
 * drawn after it. Value conversion happens as tensors enter the map; offsets and the header are
 * worked out only when the map is written.
 */
#include "ModelFixtures.hpp"

#include "tests/support/TempDir.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>

namespace tessaril::test {

namespace fs = std::filesystem;
using nlohmann::json;

// Joins an 8-byte header length, the header and the data as given. The header is not compared with
// the data, so the caller must keep the two consistent.
std::string safeTensorsBytes(const std::string& headerJson, const std::string& data) {
    std::string out(8, '\0');
    uint64_t length = headerJson.size();
    // Shifting byte by byte writes the length little-endian whatever the host's order: 300 (0x12c)
    // becomes 2c 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    return out + headerJson + data;
}

// Lays the tensors end to end without gaps, in the map's key order, so the header's offsets and
// the data come from the same walk.
void writeSafeTensors(const fs::path& path, const std::map<std::string, RawTensor>& tensors) {
    json header = json::object();
    std::string data;
    for (const auto& [name, tensor] : tensors) {
        // Offsets count from the start of the data, not of the file, and must be taken before the
        // append below. Tensors of 8 and 4 bytes get {0, 8} and {8, 12}.
        header[name] = {{"dtype", tensor.dtype}, {"shape", tensor.shape}, {"data_offsets", {data.size(), data.size() + tensor.bytes.size()}}};
        data += tensor.bytes;
    }
    // A reserved key of the format that holds string pairs and describes no tensor.
    header["__metadata__"] = {{"format", "mlx"}};
    // Trailing spaces are valid JSON whitespace, and the stored length includes them because it is
    // measured after padding. A text of 61 bytes gets 3 spaces, so the data starts at byte 72.
    std::string text = header.dump();
    while ((text.size() + 8) % 8 != 0) text += ' ';
    writeFile(path, safeTensorsBytes(text, data));
}

namespace {

// Rounds to the nearest value with ties to even by adding just under half a unit, plus one if the
// kept part is odd. The tie 0x3f808000 stays at 0x3f80, while 0x3f818000 goes up to 0x3f82. A
// carry out of the mantissa correctly raises the exponent.
uint16_t toBf16(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

// Expects magnitudes below 65536, where the rebiased exponent still fits its five bits.
uint16_t toF16(float value) {
    // Test values are normal numbers of moderate size: truncating conversion is enough here.
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    // Moves the exponent from bias 127 to bias 15, so 1.0 goes from 127 to 15.
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    // Magnitudes below 2^-14, zero included, become a zero that keeps its sign.
    if (exponent <= 0) return static_cast<uint16_t>(sign);
    // Keeps the top 10 of 23 mantissa bits: 1.5 gives 0x3c00 | 0x200 = 0x3e00.
    return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | ((bits >> 13) & 0x3ffu));
}

}  // namespace

// The shape is stored unchecked, so its product must equal the number of values. F32 is copied as
// is, BF16 is rounded, and other names take the half-float path.
RawTensor floatTensor(const std::vector<float>& values, std::vector<int64_t> shape, const std::string& dtype) {
    RawTensor tensor{dtype, std::move(shape), {}};
    if (dtype == "F32") {
        tensor.bytes.assign(reinterpret_cast<const char*>(values.data()), values.size() * 4);
    } else {
        tensor.bytes.resize(values.size() * 2);
        for (size_t i = 0; i < values.size(); ++i) {
            const uint16_t h = dtype == "BF16" ? toBf16(values[i]) : toF16(values[i]);
            // Copied bytewise because the target is a character buffer, not an array of 16-bit
            // integers.
            std::memcpy(tensor.bytes.data() + 2 * i, &h, 2);
        }
    }
    return tensor;
}

// Advances the caller's generator, so results depend on the draws made before. A seed repeats its
// values only with the same standard library, as the distribution's algorithm is left to the
// implementation.
std::vector<float> randomValues(std::mt19937& random, size_t count, float low, float high) {
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(count);
    for (float& v : values) v = distribution(random);
    return values;
}

// A weight reads back as level * scale + bias, with one scale and bias per group of a row. `in`
// must be a multiple of groupSize, and in * bits a multiple of 32, so that rows end on whole words
// and groups.
void addQuantizedLinear(std::map<std::string, RawTensor>& tensors, std::mt19937& random, const std::string& prefix, int64_t out,
                        int64_t in, int bits, int groupSize, float weightScale) {
    // For out = in = 128 at 4 bits this is 2048 words, 16 per row.
    const int64_t words = out * in * bits / 32;
    RawTensor weight{"U32", {out, in * bits / 32}, std::string(static_cast<size_t>(words * 4), '\0')};
    for (int64_t i = 0; i < words; ++i) {
        // Any bit pattern is a valid run of levels, so one raw draw fills a whole word, for
        // instance eight 4-bit levels.
        const uint32_t word = static_cast<uint32_t>(random());
        std::memcpy(weight.bytes.data() + 4 * i, &word, 4);
    }
    const int64_t groups = out * in / groupSize;
    const float levels = static_cast<float>((1 << bits) - 1);
    std::vector<float> scales = randomValues(random, static_cast<size_t>(groups), 0.5f, 1.5f);
    std::vector<float> biases(scales.size());
    std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
    for (size_t g = 0; g < scales.size(); ++g) {
        // The full range of levels spans 2 * weightScale times a random 0.5 to 1.5. With
        // weightScale 0.1, 4 bits and a factor of 1, the scale is 0.2 / 15, about 0.0133.
        scales[g] *= weightScale / levels * 2.0f;
        // Needs the final scale from the line above. Minus half the span centres the group on zero
        // (-0.1 to 0.1 in that example), and the jitter then shifts it by up to a fifth of
        // weightScale.
        biases[g] = -scales[g] * levels / 2.0f + jitter(random) * weightScale;
    }
    tensors[prefix + ".weight"] = std::move(weight);
    tensors[prefix + ".scales"] = floatTensor(scales, {out, in / groupSize}, "BF16");
    tensors[prefix + ".biases"] = floatTensor(biases, {out, in / groupSize}, "BF16");
}

// Head counts shape the attention projections: 4 heads and 2 key/value heads of 32 give 128 query
// rows but 64 key and value rows. hidden, intermediate and heads * headDim each serve as an input
// width, so each must suit addQuantizedLinear's group and word limits.
void addQwen3Layer(std::map<std::string, RawTensor>& tensors, std::mt19937& random, const std::string& p, int64_t hidden,
                   int64_t intermediate, int64_t heads, int64_t kvHeads, int64_t headDim, int bits, int groupSize) {
    // Gains near 1 leave the normalised values at about their size.
    auto norm = [&](const std::string& name, int64_t size) {
        tensors[p + name] = floatTensor(randomValues(random, static_cast<size_t>(size), 0.8f, 1.2f), {size}, "BF16");
    };
    // A sum over `hidden` inputs grows with the root of their number, so this factor keeps outputs
    // at a similar size for any width; 128 gives about 0.088.
    const float inScale = 1.0f / std::sqrt(static_cast<float>(hidden));
    norm(".input_layernorm.weight", hidden);
    norm(".post_attention_layernorm.weight", hidden);
    // Sized by one head, not by all heads together.
    norm(".self_attn.q_norm.weight", headDim);
    norm(".self_attn.k_norm.weight", headDim);
    addQuantizedLinear(tensors, random, p + ".self_attn.q_proj", heads * headDim, hidden, bits, groupSize, inScale);
    addQuantizedLinear(tensors, random, p + ".self_attn.k_proj", kvHeads * headDim, hidden, bits, groupSize, inScale);
    addQuantizedLinear(tensors, random, p + ".self_attn.v_proj", kvHeads * headDim, hidden, bits, groupSize, inScale);
    // Reads the joined heads, so its scale follows heads * headDim instead of hidden.
    addQuantizedLinear(tensors, random, p + ".self_attn.o_proj", hidden, heads * headDim, bits, groupSize,
                       1.0f / std::sqrt(static_cast<float>(heads * headDim)));
    addQuantizedLinear(tensors, random, p + ".mlp.gate_proj", intermediate, hidden, bits, groupSize, inScale);
    addQuantizedLinear(tensors, random, p + ".mlp.up_proj", intermediate, hidden, bits, groupSize, inScale);
    addQuantizedLinear(tensors, random, p + ".mlp.down_proj", hidden, intermediate, bits, groupSize,
                       1.0f / std::sqrt(static_cast<float>(intermediate)));
}

// Writes no separate output head, which is why the config ties it to the embeddings.
void writeTinyQwen3(const fs::path& folder, const TinyQwen3Shape& s) {
    fs::create_directories(folder);
    std::mt19937 random(s.seed);
    std::map<std::string, RawTensor> tensors;
    // Small embeddings next to the layers keep the tied head from always repeating the last token.
    addQuantizedLinear(tensors, random, "model.embed_tokens", s.vocab, s.hidden, s.bits, s.groupSize, 0.1f);
    for (int64_t i = 0; i < s.layers; ++i)
        addQwen3Layer(tensors, random, "model.layers." + std::to_string(i), s.hidden, s.intermediate, s.heads, s.kvHeads, s.headDim, s.bits,
                      s.groupSize);
    tensors["model.norm.weight"] = floatTensor(randomValues(random, static_cast<size_t>(s.hidden), 0.8f, 1.2f), {s.hidden}, "BF16");

    if (s.sharded) {
        std::map<std::string, RawTensor> first, second;
        json weightMap = json::object();
        for (auto& [name, tensor] : tensors) {
            // With two layers, layer 1 and the final norm go to the second shard, and the
            // embeddings and layer 0 to the first.
            const bool late = name.rfind("model.layers.1", 0) == 0 || name == "model.norm.weight";
            const std::string file = late ? "model-00002-of-00002.safetensors" : "model-00001-of-00002.safetensors";
            // The index entry and the shard choice both follow `late`, so they cannot disagree.
            weightMap[name] = file;
            (late ? second : first)[name] = tensor;
        }
        writeSafeTensors(folder / "model-00001-of-00002.safetensors", first);
        writeSafeTensors(folder / "model-00002-of-00002.safetensors", second);
        writeFile(folder / "model.safetensors.index.json", json{{"metadata", {{"total_size", 0}}}, {"weight_map", weightMap}}.dump(2));
    } else {
        writeSafeTensors(folder / "model.safetensors", tensors);
    }
    // Written under two keys below from this one object, so both always agree with the packed
    // weights.
    const json quantization = {{"group_size", s.groupSize}, {"bits", s.bits}};
    // Sizes come from the same shape as the tensors and must change with them. The default
    // vocabulary of 320 puts the begin token at 299, just under the end token's 300.
    const json config = {
        {"architectures", {"Qwen3ForCausalLM"}},
        {"attention_bias", false},
        {"attention_dropout", 0.0},
        {"bos_token_id", s.vocab - 21},
        {"eos_token_id", s.eosTokenId},
        {"head_dim", s.headDim},
        {"hidden_act", "silu"},
        {"hidden_size", s.hidden},
        {"initializer_range", 0.02},
        {"intermediate_size", s.intermediate},
        {"max_position_embeddings", 40960},
        {"max_window_layers", s.layers},
        {"model_type", "qwen3"},
        {"num_attention_heads", s.heads},
        {"num_hidden_layers", s.layers},
        {"num_key_value_heads", s.kvHeads},
        {"quantization", quantization},
        {"quantization_config", quantization},
        {"rms_norm_eps", 1e-06},
        {"rope_scaling", nullptr},
        {"rope_theta", 1000000},
        {"sliding_window", nullptr},
        {"tie_word_embeddings", true},
        {"torch_dtype", "bfloat16"},
        {"transformers_version", "4.51.0"},
        {"use_cache", true},
        {"use_sliding_window", false},
        {"vocab_size", s.vocab},
    };
    writeFile(folder / "config.json", config.dump(4));
}

// `heads` affects only the config, since the attention matrices are hidden x hidden; it should
// divide hidden, as 12 does 384.
void writeTinyBert(const fs::path& folder, const TinyBertShape& s) {
    fs::create_directories(folder);
    std::mt19937 random(s.seed);
    std::map<std::string, RawTensor> tensors;
    auto matrix = [&](const std::string& name, int64_t out, int64_t in, float scale) {
        tensors[name] = floatTensor(randomValues(random, static_cast<size_t>(out * in), -scale, scale), {out, in}, "F32");
    };
    auto vector = [&](const std::string& name, int64_t size, float low, float high) {
        tensors[name] = floatTensor(randomValues(random, static_cast<size_t>(size), low, high), {size}, "F32");
    };
    matrix("embeddings.word_embeddings.weight", s.vocab, s.hidden, 1.0f);
    matrix("embeddings.position_embeddings.weight", s.maxPositions, s.hidden, 0.5f);
    // One row, matching type_vocab_size 1 in the config.
    matrix("embeddings.token_type_embeddings.weight", 1, s.hidden, 0.5f);
    vector("embeddings.LayerNorm.weight", s.hidden, 0.8f, 1.2f);
    vector("embeddings.LayerNorm.bias", s.hidden, -0.1f, 0.1f);
    // Uniform values in [-a, a] have variance a * a / 3, so this bound gives 1 / hidden and keeps
    // sums over the inputs at a steady size.
    const float inScale = std::sqrt(3.0f / static_cast<float>(s.hidden));
    const float innerScale = std::sqrt(3.0f / static_cast<float>(s.intermediate));
    for (int64_t i = 0; i < s.layers; ++i) {
        const std::string p = "encoder.layer." + std::to_string(i) + ".";
        for (const char* name : {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
            matrix(p + name + ".weight", s.hidden, s.hidden, inScale);
            vector(p + name + ".bias", s.hidden, -0.1f, 0.1f);
        }
        vector(p + "attention.output.LayerNorm.weight", s.hidden, 0.8f, 1.2f);
        vector(p + "attention.output.LayerNorm.bias", s.hidden, -0.1f, 0.1f);
        matrix(p + "intermediate.dense.weight", s.intermediate, s.hidden, inScale);
        vector(p + "intermediate.dense.bias", s.intermediate, -0.1f, 0.1f);
        // Takes the intermediate width as input, hence innerScale.
        matrix(p + "output.dense.weight", s.hidden, s.intermediate, innerScale);
        vector(p + "output.dense.bias", s.hidden, -0.1f, 0.1f);
        vector(p + "output.LayerNorm.weight", s.hidden, 0.8f, 1.2f);
        vector(p + "output.LayerNorm.bias", s.hidden, -0.1f, 0.1f);
    }
    matrix("pooler.dense.weight", s.hidden, s.hidden, inScale);
    vector("pooler.dense.bias", s.hidden, -0.1f, 0.1f);
    // Renaming after all draws gives both naming styles the same values for the same seed.
    if (s.mlxNames) {
        // MLX's BERT names the layer list "layers" and these modules its own way (the first matching
        // part is replaced).
        const std::pair<std::string, std::string> renames[] = {
            {"embeddings.LayerNorm.", "embeddings.norm."},
            {".attention.self.query.", ".attention.query_proj."}, {".attention.self.key.", ".attention.key_proj."},
            {".attention.self.value.", ".attention.value_proj."}, {".attention.output.dense.", ".attention.out_proj."},
            {".attention.output.LayerNorm.", ".ln1."}, {".intermediate.dense.", ".linear1."},
            {".output.dense.", ".linear2."},          {".output.LayerNorm.", ".ln2."},
            {"pooler.dense.", "pooler."},
        };
        // Map keys cannot be changed in place, so the tensors move into a second map.
        std::map<std::string, RawTensor> renamed;
        for (auto& [name, tensor] : tensors) {
            std::string mlx = name;
            if (mlx.rfind("encoder.layer.", 0) == 0) mlx.replace(0, 14, "encoder.layers.");
            // Order matters: ".attention.output.dense." must be tried before the shorter
            // ".output.dense.", which it contains. So
            // "encoder.layers.0.attention.output.dense.weight" ends as
            // "encoder.layers.0.attention.out_proj.weight", not under ".linear2.". Names without a
            // match stay as they are.
            for (const auto& [from, to] : renames)
                if (const size_t at = mlx.find(from); at != std::string::npos) {
                    mlx.replace(at, from.size(), to);
                    break;
                }
            renamed[mlx] = std::move(tensor);
        }
        tensors = std::move(renamed);
    }
    writeSafeTensors(folder / "model.safetensors", tensors);
    const json config = {
        {"architectures", {"XLMRobertaModel"}},
        {"attention_probs_dropout_prob", 0.1},
        {"bos_token_id", 0},
        {"eos_token_id", 2},
        {"hidden_act", "gelu"},
        {"hidden_dropout_prob", 0.1},
        {"hidden_size", s.hidden},
        {"initializer_range", 0.02},
        {"intermediate_size", s.intermediate},
        {"layer_norm_eps", 1e-05},
        {"max_position_embeddings", s.maxPositions},
        {"model_type", "xlm-roberta"},
        {"num_attention_heads", s.heads},
        {"num_hidden_layers", s.layers},
        {"output_past", true},
        {"pad_token_id", 1},
        {"position_embedding_type", "absolute"},
        {"torch_dtype", "float32"},
        {"transformers_version", "4.29.0"},
        {"type_vocab_size", 1},
        {"use_cache", true},
        {"vocab_size", s.vocab},
    };
    writeFile(folder / "config.json", config.dump(2));
}

// Throws if the script cannot start, exits with anything but 0 or prints something other than one
// JSON document.
json runReferenceScript(const std::string& script, const std::vector<std::string>& arguments) {
    // The environment variable takes precedence over the path compiled in, so a built test can use
    // a source tree elsewhere.
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    if (source == nullptr) source = TESSARIL_TEST_SOURCE_DIR;
    std::string command = "/usr/bin/python3 '" + (fs::path(source) / "tests/tools" / script).string() + "'";
    for (const std::string& argument : arguments) {
        // Arguments are wrapped in single quotes, where the shell takes spaces and $ literally; a
        // quote inside would end the wrapping early, so it is refused before anything runs.
        if (argument.find('\'') != std::string::npos) throw std::runtime_error("reference argument holds a quote");
        command += " '" + argument + "'";
    }
    // Captures standard output only; error messages go wherever the test's own do.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start the reference script");
    std::string output;
    std::array<char, 65536> buffer{};
    size_t read;
    while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), read);
    // Waits for the script to end, so it comes after reading to the end of the output; closing
    // earlier could break the script's writes.
    const int status = pclose(pipe);
    // WEXITSTATUS means something only after a normal exit, so that is tested first; death by a
    // signal counts as failure.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the reference script failed (is python3-torch installed?): " + command);
    return json::parse(output);
}

json runReference(const std::vector<std::string>& arguments) { return runReferenceScript("runtime_reference.py", arguments); }

}  // namespace tessaril::test
