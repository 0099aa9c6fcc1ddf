/*
 * Makes the inputs of the encoder tests: small random models, audio clips, and runs of the Python
 * reference to compare with. A model is collected as named tensors in memory, where a test can
 * drop or alter entries, and is then written as one safetensors file that both the encoder and the
 * reference can read. Weights, codebooks and clip noise come from a seeded generator, so a seed
 * fixes the data as long as the order of draws stays the same. Binary values are written in host
 * byte order, which the safetensors and WAV formats need to be little-endian.
 */
#include "tests/tts-codec/VoiceEncoderModels.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace voice_test {

// Stores a copy of the values and replaces a tensor of the same name. The shape is not compared
// with the number of values, so the caller must keep the two in step.
void TensorSet::putF32(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
    Tensor t;
    t.shape = std::move(shape);
    t.bytes.resize(values.size() * sizeof(float));
    std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
    tensors[name] = std::move(t);
}

// Reinterprets the raw bytes without looking at the dtype, so it is meant for F32 tensors. An
// unknown name throws from at().
std::vector<float> TensorSet::f32(const std::string& name) const {
    const Tensor& t = tensors.at(name);
    std::vector<float> out(t.bytes.size() / sizeof(float));
    std::memcpy(out.data(), t.bytes.data(), out.size() * sizeof(float));
    return out;
}

// Safetensors layout: an 8-byte header length, a JSON header, then the tensor data. Offsets count
// from the start of the data, so a first tensor of 28 bytes gets [0,28] and the next starts at 28.
// Names go into the JSON unescaped and must contain no quotes or backslashes.
void TensorSet::write(const std::string& path) const {
    std::string header = "{";
    uint64_t offset = 0;
    bool first = true;
    for (const auto& [name, t] : tensors) {
        if (!first) header += ",";
        first = false;
        header += "\"" + name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes.size()) + "]}";
        offset += t.bytes.size();
    }
    // The header is then padded with spaces, which JSON permits, until the data starts at a
    // multiple of 8. The length is taken after the padding because it has to include it.
    header += "}";
    while ((8 + header.size()) % 8 != 0) header += ' ';
    std::ofstream out(path, std::ios::binary);
    const uint64_t size = header.size();
    out.write(reinterpret_cast<const char*>(&size), 8);
    out.write(header.data(), std::streamsize(header.size()));
    // The data must follow in the same order as the header loop, since the offsets were summed in
    // that order.
    for (const auto& [name, t] : tensors) out.write(reinterpret_cast<const char*>(t.bytes.data()), std::streamsize(t.bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A xorshift generator with a final multiplication. The state must not be zero, because the shifts
// would keep it zero and every draw would return lo. The top 53 bits make a fraction below 1,
// which can still round up to 1 as a float, so hi itself is a possible result.
float Rng::uniform(float lo, float hi) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const uint64_t bits = state * 0x2545F4914F6CDD1Dull;
    return lo + (hi - lo) * float(double(bits >> 11) / double(uint64_t(1) << 53));
}

std::vector<float> Rng::fill(size_t n, float scale) {
    std::vector<float> v(n);
    for (auto& x : v) x = uniform(-scale, scale);
    return v;
}

namespace {

// Weights with unit gain for `fanIn` inputs.
void putWeight(TensorSet& set, Rng& rng, const std::string& name, std::vector<int64_t> shape, int64_t fanIn) {
    size_t n = 1;
    for (int64_t d : shape) n *= size_t(d);
    set.putF32(name, std::move(shape), rng.fill(n, std::sqrt(3.0f / float(fanIn))));
}

void putBias(TensorSet& set, Rng& rng, const std::string& name, int64_t n) {
    set.putF32(name, {n}, rng.fill(size_t(n), 0.1f));
}

}  // namespace

// The channel count should be a multiple of 8, as the seven inner convolutions of each block work
// on C / 8 channels. The later widths are tied to the three blocks: 3C for their joined outputs,
// 9C into the attention and 6C into the final layer.
TensorSet speakerModel(const qwen_speaker_encoder_dims& d, int32_t embedding, uint64_t seed) {
    TensorSet set;
    Rng rng(seed);
    const int64_t C = d.channels, B = C / 8, S = d.se_channels, A = d.attention, M = d.mel;
    putWeight(set, rng, "speaker_encoder.blocks.0.conv.weight", {C, M, 5}, M * 5);
    putBias(set, rng, "speaker_encoder.blocks.0.conv.bias", C);
    for (int b = 1; b <= 3; ++b) {
        const std::string p = "speaker_encoder.blocks." + std::to_string(b) + ".";
        putWeight(set, rng, p + "tdnn1.conv.weight", {C, C, 1}, C);
        putBias(set, rng, p + "tdnn1.conv.bias", C);
        for (int j = 0; j < 7; ++j) {
            const std::string q = p + "res2net_block.blocks." + std::to_string(j) + ".conv.";
            putWeight(set, rng, q + "weight", {B, B, 3}, B * 3);
            putBias(set, rng, q + "bias", B);
        }
        putWeight(set, rng, p + "tdnn2.conv.weight", {C, C, 1}, C);
        putBias(set, rng, p + "tdnn2.conv.bias", C);
        putWeight(set, rng, p + "se_block.conv1.weight", {S, C, 1}, C);
        putBias(set, rng, p + "se_block.conv1.bias", S);
        putWeight(set, rng, p + "se_block.conv2.weight", {C, S, 1}, S);
        putBias(set, rng, p + "se_block.conv2.bias", C);
    }
    putWeight(set, rng, "speaker_encoder.mfa.conv.weight", {3 * C, 3 * C, 1}, 3 * C);
    putBias(set, rng, "speaker_encoder.mfa.conv.bias", 3 * C);
    putWeight(set, rng, "speaker_encoder.asp.tdnn.conv.weight", {A, 9 * C, 1}, 9 * C);
    putBias(set, rng, "speaker_encoder.asp.tdnn.conv.bias", A);
    putWeight(set, rng, "speaker_encoder.asp.conv.weight", {3 * C, A, 1}, A);
    putBias(set, rng, "speaker_encoder.asp.conv.bias", 3 * C);
    putWeight(set, rng, "speaker_encoder.fc.weight", {embedding, 6 * C}, 6 * C);
    putBias(set, rng, "speaker_encoder.fc.bias", embedding);
    // A tensor of another model in the same file is ignored.
    set.putF32("talker.model.norm.weight", {4}, {1, 1, 1, 1});
    return set;
}

// Builds the encoder's weights and also the decoder's codebooks, because both live in the same
// file. Every tensor draws from one generator in sequence, so adding or moving a line changes all
// later tensors for the same seed.
TensorSet speechModel(const qwen_speech_encoder_dims& d, int32_t codebookSize, uint64_t seed) {
    TensorSet set;
    Rng rng(seed);
    const int strides[4] = {4, 5, 6, 8};
    putWeight(set, rng, "encoder.encoder.layers.0.conv.weight", {d.channels, 1, 7}, 7);
    putBias(set, rng, "encoder.encoder.layers.0.conv.bias", d.channels);
    for (int i = 0; i < 4; ++i) {
        // Channels double per stage: with 4 channels the stages start at 4, 8, 16 and 32, and the
        // last convolution receives 64. Residual units sit at layers 1, 4, 7, 10 and strided
        // convolutions at 3, 6, 9, 12, with kernels of twice the stride.
        const int64_t C = int64_t(d.channels) << i;
        const std::string unit = "encoder.encoder.layers." + std::to_string(1 + 3 * i) + ".block.";
        const std::string conv = "encoder.encoder.layers." + std::to_string(3 + 3 * i) + ".conv.";
        putWeight(set, rng, unit + "1.conv.weight", {C / 2, C, 3}, C * 3);
        putBias(set, rng, unit + "1.conv.bias", C / 2);
        putWeight(set, rng, unit + "3.conv.weight", {C, C / 2, 1}, C / 2);
        putBias(set, rng, unit + "3.conv.bias", C);
        putWeight(set, rng, conv + "weight", {2 * C, C, 2 * strides[i]}, C * 2 * strides[i]);
        putBias(set, rng, conv + "bias", 2 * C);
    }
    const int64_t top = int64_t(d.channels) << 4, H = d.hidden, I = d.intermediate;
    putWeight(set, rng, "encoder.encoder.layers.14.conv.weight", {H, top, 3}, top * 3);
    putBias(set, rng, "encoder.encoder.layers.14.conv.bias", H);
    for (int l = 0; l < d.layers; ++l) {
        const std::string p = "encoder.encoder_transformer.layers." + std::to_string(l) + ".";
        // Values near a centre instead of around zero: norm weights lie in 0.8 to 1.2 and layer
        // scales in 0.2 to 0.8, so no channel is switched off or flipped.
        auto around = [&](const std::string& name, float centre, float spread) {
            std::vector<float> v = rng.fill(size_t(H), spread);
            for (auto& x : v) x += centre;
            set.putF32(name, {H}, v);
        };
        around(p + "input_layernorm.weight", 1.0f, 0.2f);
        putBias(set, rng, p + "input_layernorm.bias", H);
        // Half the real fan-in makes the query and key weights larger by a factor of sqrt(2),
        // which spreads the attention scores further apart.
        putWeight(set, rng, p + "self_attn.q_proj.weight", {H, H}, H / 2);
        putWeight(set, rng, p + "self_attn.k_proj.weight", {H, H}, H / 2);
        putWeight(set, rng, p + "self_attn.v_proj.weight", {H, H}, H);
        putWeight(set, rng, p + "self_attn.o_proj.weight", {H, H}, H);
        around(p + "self_attn_layer_scale.scale", 0.5f, 0.3f);
        around(p + "post_attention_layernorm.weight", 1.0f, 0.2f);
        putBias(set, rng, p + "post_attention_layernorm.bias", H);
        putWeight(set, rng, p + "mlp.fc1.weight", {I, H}, H);
        putWeight(set, rng, p + "mlp.fc2.weight", {H, I}, I);
        around(p + "mlp_layer_scale.scale", 0.5f, 0.3f);
    }
    putWeight(set, rng, "encoder.downsample.conv.weight", {H, H, 4}, H * 4);
    putWeight(set, rng, "encoder.quantizer.semantic_residual_vector_quantizer.input_proj.weight",
              {d.codebook_dim, H, 1}, H);
    putWeight(set, rng, "encoder.quantizer.acoustic_residual_vector_quantizer.input_proj.weight",
              {d.codebook_dim, H, 1}, H);
    for (int k = 0; k < 16; ++k) {
        const std::string p = k == 0 ? "decoder.quantizer.rvq_first.vq.layers.0._codebook."
                                     : "decoder.quantizer.rvq_rest.vq.layers." + std::to_string(k - 1) + "._codebook.";
        // Later codebooks are finer, as residual codebooks are.
        const float scale = 1.5f / float(1 + k);
        std::vector<float> usage(static_cast<size_t>(codebookSize));
        for (auto& u : usage) u = rng.uniform(0.5f, 2.0f);
        std::vector<float> sums = rng.fill(size_t(codebookSize) * size_t(d.codebook_dim), scale);
        // Sums are stored as codeword times usage, so dividing by the usage gives back the
        // codeword. Usage is at least 0.5 here, well above the 1e-5 floor applied on division.
        for (int32_t j = 0; j < codebookSize; ++j)
            for (int32_t i = 0; i < d.codebook_dim; ++i) sums[size_t(j) * size_t(d.codebook_dim) + size_t(i)] *= usage[size_t(j)];
        set.putF32(p + "embedding_sum", {codebookSize, d.codebook_dim}, sums);
        set.putF32(p + "cluster_usage", {codebookSize}, usage);
    }
    return set;
}

// Recovers the codewords from sums and usage, with codeword j of book k starting at books[k][j *
// dim]. Size and dim must be those the model was built with. Tensor names repeat the mapping in
// speechModel: book 0 is in rvq_first, and book k in layer k - 1 of rvq_rest.
std::vector<std::vector<float>> codebooksOf(const TensorSet& set, int32_t size, int32_t dim) {
    std::vector<std::vector<float>> books;
    for (int k = 0; k < 16; ++k) {
        const std::string p = k == 0 ? "decoder.quantizer.rvq_first.vq.layers.0._codebook."
                                     : "decoder.quantizer.rvq_rest.vq.layers." + std::to_string(k - 1) + "._codebook.";
        std::vector<float> sums = set.f32(p + "embedding_sum");
        const std::vector<float> usage = set.f32(p + "cluster_usage");
        for (int32_t j = 0; j < size; ++j)
            for (int32_t i = 0; i < dim; ++i) {
                float& v = sums[size_t(j) * size_t(dim) + size_t(i)];
                v = v / std::max(usage[size_t(j)], 1e-5f);
            }
        books.push_back(std::move(sums));
    }
    return books;
}

// Writes a mono 16-bit PCM file with the plain 44-byte header. The RIFF size excludes its first 8
// bytes, hence 36 + data, and the byte rate is two bytes per sample: 48000 at 24000 Hz. The rate
// is only a label; samples are not resampled.
void writeWav16(const std::string& path, const std::vector<float>& samples, int32_t rate) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(uint32_t(rate));
    u32(uint32_t(rate) * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    for (float s : samples) {
        // Clamping first keeps the rounded value within -32767 to 32767, so the cast to int16
        // cannot overflow.
        const float c = std::max(-1.0f, std::min(1.0f, s));
        u16(uint16_t(int16_t(std::lrint(c * 32767.0f))));
    }
}

// Two tones plus noise, peaking at no more than 0.25 + 0.15 + 0.1 = 0.5, so the clamp in the
// 16-bit conversion has nothing to cut. One noise draw per sample means a shorter clip is a prefix
// of a longer one with the same seed.
std::vector<float> testSignal(size_t n, uint64_t seed) {
    Rng rng(seed);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = float(i) / 24000.0f;
        x[i] = 0.25f * std::sin(2.0f * 3.14159265f * 180.0f * t) + 0.15f * std::sin(2.0f * 3.14159265f * 1230.0f * t) +
               rng.uniform(-0.1f, 0.1f);
    }
    return x;
}

// Gives the floats expected back from a WAV file: scaled by 32767 on writing, divided by 32768 on
// reading. Tests write clips already converted here, which rounds twice. Clearly below half scale
// that is harmless: step 8000 becomes 7999.76 and rounds to 8000. At step 20000 it becomes
// 19999.39 and would drop to 19999.
std::vector<float> pcm16(const std::vector<float>& samples) {
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const float c = std::max(-1.0f, std::min(1.0f, samples[i]));
        out[i] = float(int16_t(std::lrint(c * 32767.0f))) / 32768.0f;
    }
    return out;
}

// Each argument is wrapped in single quotes for the shell, so spaces are fine but an argument must
// not contain a single quote. Without the environment variable the script is looked up from the
// working directory, which then has to be the source root.
bool runReference(const std::vector<std::string>& args) {
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    std::string command =
        "/usr/bin/python3 '" +
        (std::filesystem::path(source ? source : ".") / "tests/tools/voice_encoders_reference.py").string() + "'";
    for (const auto& a : args) command += " '" + a + "'";
    const int status = std::system(command.c_str());
    // Three failures count alike: the shell could not be started, the process ended by a signal,
    // or it returned a nonzero code. The test is marked as failed here, so callers need only stop
    // using the results.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the reference failed (python3-torch, python3-numpy installed?): " << command;
        return false;
    }
    return true;
}

// A file that cannot be opened yields an empty vector without any failure, and bytes beyond the
// last whole float are dropped.
std::vector<float> readF32(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Raw floats with no header, so the reader has to derive the count from the file size.
void writeF32(const std::string& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
}

}  // namespace voice_test
