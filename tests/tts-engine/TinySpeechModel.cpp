/*
 * Generates a small random speech model on disk and gives the tests helpers for running Python
 * scripts and exchanging raw number files with them. writeTinyModel writes the configuration, lets
 * a Builder collect the main model's tensors in memory, passes the list to writeSafetensors and
 * then adds the tokenizer and speech decoder files. All random weights come from one generator
 * seeded from the shape, so equal shapes give equal weights, and the order of the Builder calls is
 * part of the result.
 */
#include "tests/tts-engine/TinySpeechModel.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tts_test {

namespace {

// A SplitMix64 generator: the state grows by a constant and a copy of it is mixed into the output.
// It uses integer arithmetic that wraps by definition and no library distribution, so a seed gives
// the same sequence everywhere. Seed 0 works too, since the constant is added before mixing.
struct Rng {
    uint64_t s;
    uint64_t next() {
        s += 0x9e3779b97f4a7c15ULL;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float uniform() { return (float)((double)(next() >> 11) / 9007199254740992.0 * 2.0 - 1.0); }
};

// Keeps the upper half of the float: sign, exponent and the top seven mantissa bits. The rest is
// cut off, not rounded, so 1.0 (0x3F800000) becomes 0x3F80 and 1.005 becomes 1.0 as well.
uint16_t bf16Of(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return (uint16_t)(u >> 16);
}

// Collects tensors in call order, which is also their order in the file. matrix and norm both go
// through bf16, so omit and reshape apply to each tensor by its full name. The shape is held by
// reference and must outlive the builder.
struct Builder {
    const TinyModelShape& shape;
    Rng rng;
    std::vector<StTensor> tensors;

    bool omitted(const std::string& name) const {
        return std::find(shape.omit.begin(), shape.omit.end(), name) != shape.omit.end();
    }
    std::vector<int64_t> dimsFor(const std::string& name, std::vector<int64_t> dims) const {
        auto it = shape.reshape.find(name);
        return it == shape.reshape.end() ? dims : it->second;
    }
    // bf16 values uniform in center +- scale.
    void bf16(const std::string& name, std::vector<int64_t> dims, float scale, float center = 0.0f) {
        // Returns before any number is drawn, so leaving a tensor out also changes the random
        // values of the tensors after it.
        if (omitted(name)) return;
        // Replaces the dimensions before the element count is taken, so a reshaped tensor still
        // has matching data. The file stays well formed, and only the model's expectation of the
        // shape is broken.
        dims = dimsFor(name, dims);
        int64_t n = 1;
        for (int64_t d : dims) n *= d;
        std::string bytes((size_t)n * 2, '\0');
        for (int64_t i = 0; i < n; ++i) {
            uint16_t b = bf16Of(center + scale * rng.uniform());
            memcpy(&bytes[(size_t)i * 2], &b, 2);
        }
        tensors.push_back({name, "BF16", dims, std::move(bytes)});
    }
    // Rows are the output width and columns the input width. Scaling by the root of the columns
    // keeps the products at a similar size for any width: with 64 columns the weights lie within
    // 0.125 of zero.
    void matrix(const std::string& name, int rows, int cols) { bf16(name, {rows, cols}, 1.0f / std::sqrt((float)cols)); }
    // Weights between 0.8 and 1.2, so a normalisation layer scales its input only slightly.
    void norm(const std::string& name, int n) { bf16(name, {n}, 0.2f, 1.0f); }
};

}  // namespace

// Writes an 8-byte header length, the JSON header and then the tensor data back to back. Names go
// into the JSON without escaping, so they must hold no quotes or backslashes, and the caller must
// supply as many bytes as dtype and shape call for, since this is not checked.
void writeSafetensors(const std::string& path, const std::vector<StTensor>& tensors) {
    std::ostringstream header;
    header << "{";
    // Offsets count from the start of the data section, not of the file: tensors of 8 and 4 bytes
    // get [0,8] and [8,12].
    uint64_t offset = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const StTensor& t = tensors[i];
        header << (i ? "," : "") << "\"" << t.name << "\":{\"dtype\":\"" << t.dtype << "\",\"shape\":[";
        for (size_t d = 0; d < t.shape.size(); ++d) header << (d ? "," : "") << t.shape[d];
        header << "],\"data_offsets\":[" << offset << "," << offset + t.bytes.size() << "]}";
        offset += t.bytes.size();
    }
    header << "}";
    // The header is padded with spaces, which JSON permits at its end, so that the tensor data
    // starts at a multiple of 8 bytes.
    std::string h = header.str();
    while ((8 + h.size()) % 8) h += ' ';
    std::ofstream f(path, std::ios::binary);
    // Taken after the padding, because readers find the data at 8 plus this length.
    uint64_t len = h.size();
    f.write((const char*)&len, 8);
    f.write(h.data(), (std::streamsize)h.size());
    for (const StTensor& t : tensors) f.write(t.bytes.data(), (std::streamsize)t.bytes.size());
    // Stream errors persist, so one test after the writes also reports a file that could not be
    // opened.
    if (!f) throw std::runtime_error("cannot write " + path);
}

void writeTinyModel(const std::string& dir, const TinyModelShape& s) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(dir) / "speech_tokenizer");
    std::ostringstream cfg;
    // The code predictor's object comes first and repeats key names such as hidden_size and
    // head_dim, so a reader has to tell the two sets apart by nesting and not by the first match.
    cfg << "{\n  \"tts_model_type\": \"base\",\n  \"talker_config\": {\n"
        << "    \"code_predictor_config\": {\"hidden_size\": " << s.cpHidden << ", \"num_hidden_layers\": " << s.cpLayers
        << ", \"num_attention_heads\": " << s.cpHeads << ", \"num_key_value_heads\": " << s.cpKvHeads
        << ", \"head_dim\": " << s.cpHeadDim << ", \"intermediate_size\": " << s.cpInter << "},\n"
        << "    \"text_hidden_size\": " << s.textHidden << ",\n    \"hidden_size\": " << s.hidden
        << ",\n    \"num_hidden_layers\": " << s.layers << ",\n    \"num_attention_heads\": " << s.heads
        << ",\n    \"num_key_value_heads\": " << s.kvHeads << ",\n    \"head_dim\": " << s.headDim
        << ",\n    \"intermediate_size\": " << s.inter
        << ",\n    \"rms_norm_eps\": 1e-06,\n    \"rope_theta\": 10000,\n    \"spk_id\": {\"ryan\": 3061}\n  }\n}\n";
    std::ofstream(fs::path(dir) / "config.json") << cfg.str();

    Builder b{s, Rng{s.seed}, {}};
    const int H = s.hidden, T = s.textHidden, V = 3072, books = 2048;
    const int textVocab = 151680;
    // Has far more rows than the 256 tokens of vocab.json. At the default width of 16 it is the
    // largest tensor, 151680 * 16 * 2 = 4853760 bytes.
    b.bf16("talker.model.text_embedding.weight", {textVocab, T}, 0.5f);
    b.matrix("talker.text_projection.linear_fc1.weight", T, T);
    b.bf16("talker.text_projection.linear_fc1.bias", {T}, 0.1f);
    b.matrix("talker.text_projection.linear_fc2.weight", H, T);
    b.bf16("talker.text_projection.linear_fc2.bias", {H}, 0.1f);
    b.bf16("talker.codec_head.weight", {V, H}, 0.25f);
    b.bf16("talker.model.codec_embedding.weight", {V, H}, 0.5f);
    b.norm("talker.model.norm.weight", H);
    // One transformer layer of the Talker or the Code Predictor (both have the same tensors).
    auto layer = [&b](const std::string& p, int hidden, int heads, int kvHeads, int headDim, int inter) {
        // Query and key/value widths differ when heads share key/value heads: the default 4 and 2
        // heads of size 16 give 64 and 32. The q and k norms cover one head, so they have headDim
        // entries.
        const int q = heads * headDim, kv = kvHeads * headDim;
        b.matrix(p + "self_attn.q_proj.weight", q, hidden);
        b.matrix(p + "self_attn.k_proj.weight", kv, hidden);
        b.matrix(p + "self_attn.v_proj.weight", kv, hidden);
        b.matrix(p + "self_attn.o_proj.weight", hidden, q);
        b.norm(p + "self_attn.q_norm.weight", headDim);
        b.norm(p + "self_attn.k_norm.weight", headDim);
        b.norm(p + "input_layernorm.weight", hidden);
        b.norm(p + "post_attention_layernorm.weight", hidden);
        b.matrix(p + "mlp.gate_proj.weight", inter, hidden);
        b.matrix(p + "mlp.up_proj.weight", inter, hidden);
        b.matrix(p + "mlp.down_proj.weight", hidden, inter);
    };
    for (int l = 0; l < s.layers; ++l)
        layer("talker.model.layers." + std::to_string(l) + ".", H, s.heads, s.kvHeads, s.headDim, s.inter);
    const int C = s.cpHidden;
    // The code predictor's embeddings are as wide as the Talker. With H = 128 and C = 64 they have
    // 128 columns, and the projection below brings them down to 64.
    const int mtpIn = H != C ? H : C;
    b.norm("talker.code_predictor.model.norm.weight", C);
    for (int l = 0; l < s.cpLayers; ++l)
        layer("talker.code_predictor.model.layers." + std::to_string(l) + ".", C, s.cpHeads, s.cpKvHeads,
              s.cpHeadDim, s.cpInter);
    for (int j = 0; j < 15; ++j) {
        b.bf16("talker.code_predictor.lm_head." + std::to_string(j) + ".weight", {books, C}, 0.5f);
        b.bf16("talker.code_predictor.model.codec_embedding." + std::to_string(j) + ".weight", {books, mtpIn}, 0.5f);
    }
    // Written only when the two widths differ, so the default shape, 64 for both, yields a file
    // without these two tensors.
    if (H != C) {
        b.matrix("talker.code_predictor.small_to_mtp_projection.weight", C, H);
        b.bf16("talker.code_predictor.small_to_mtp_projection.bias", {C}, 0.1f);
    }
    writeSafetensors((fs::path(dir) / "model.safetensors").string(), b.tensors);

    // Tokenizer: the 256 byte characters of byte-level BPE as ids 0..255, no merges.
    std::ostringstream vocab;
    vocab << "{";
    int n = 0;
    // Adds one vocabulary entry: the key is the character cp in UTF-8, the id is the byte it
    // stands for. Two-byte sequences suffice because the highest code point passed in is 323.
    // Quote and backslash are the only keys that need a JSON escape, since control bytes are
    // mapped to code points from 256 up.
    auto emit = [&](int byte, uint32_t cp) {
        std::string u;
        if (cp < 0x80) {
            u += (char)cp;
        } else {
            u += (char)(0xC0 | (cp >> 6));
            u += (char)(0x80 | (cp & 0x3F));
        }
        if (u == "\"" || u == "\\") u = "\\" + u;
        vocab << (n++ ? "," : "") << "\"" << u << "\":" << byte;
    };
    // The 68 bytes without a direct character take code points from 256 in byte order. Byte 32,
    // the space, is the 33rd of them and becomes 288 (U+0120), written as C4 A0.
    uint32_t extra = 256;
    for (int byte = 0; byte < 256; ++byte) {
        bool direct = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174);
        emit(byte, direct ? (uint32_t)byte : extra++);
    }
    vocab << "}";
    std::ofstream(fs::path(dir) / "vocab.json") << vocab.str();
    std::ofstream(fs::path(dir) / "merges.txt") << "#version: 0.2\n";

    // The speech decoder folder: its configuration and a tensor file.
    std::ofstream(fs::path(dir) / "speech_tokenizer" / "config.json")
        << "{\"decoder_config\": {\"hidden_size\": 64, \"num_hidden_layers\": 1}}\n";
    writeSafetensors((fs::path(dir) / "speech_tokenizer" / "model.safetensors").string(),
                     {{"decoder.placeholder", "F32", {1}, std::string(4, '\0')}});
}

// Without the variable the path is relative, so the scripts are found only when the test runs from
// the source root.
std::string toolPath(const std::string& name) {
    const char* src = std::getenv("TESSARIL_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/tools/" + name;
}

int runPython(const std::string& script, const std::vector<std::string>& args) {
    // The pointers refer to strings owned by the caller, which stay valid for the whole call. The
    // list is complete before the fork, so the child has nothing left to allocate.
    std::vector<const char*> argv{"python3", script.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv("/usr/bin/python3", (char* const*)argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream flushes that the
        // child inherited from the test process, and 127 reaches the caller as the exit status.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, so a comparison with 0 treats it
    // as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

float maxDiff(const std::vector<float>& a, const std::vector<float>& b) {
    // Infinity exceeds any tolerance, so a length mismatch fails the caller's check without a
    // separate size test. Two empty vectors give 0.
    if (a.size() != b.size()) return INFINITY;
    float m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// Takes the element count from the file size and ignores an incomplete last element: 10 bytes give
// two floats. A file that cannot be opened gives an empty vector and no error, so callers should
// check the size.
std::vector<float> readFloats(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::vector<float> v(s.size() / 4);
    memcpy(v.data(), s.data(), v.size() * 4);
    return v;
}

std::vector<int32_t> readInts(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::vector<int32_t> v(s.size() / 4);
    memcpy(v.data(), s.data(), v.size() * 4);
    return v;
}

// Writes the bare elements in the machine's byte order, without a count, which is the layout
// readFloats expects.
void writeFloats(const std::string& path, const std::vector<float>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)v.data(), (std::streamsize)(v.size() * 4));
}

}  // namespace tts_test
