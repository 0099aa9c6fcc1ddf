/*
 * Generates decoder models from seeded random numbers, stores them on disk and obtains the
 * expected output for them from a Python decoder. Dimensions go into randomDecoderTensors, whose
 * list a test may alter through findTensor or removeTensor before writeSafetensors lays it out as
 * a file. referenceDecode then takes that file's path, the same dimensions and a set of codes such
 * as randomCodes makes, so the model must be written first. Generators are local to each call, so
 * equal seeds and dimensions give equal data.
 */
#include "tests/tts-codec/SdTestModel.hpp"

// In a test the fixture's failures are the test's own; a benchmark (built without GoogleTest) has no
// test to fail, so there a failure stops it with the message.
#ifndef TESSARIL_FIXTURES_WITHOUT_GTEST
#include <gtest/gtest.h>
// The argument is pasted in without parentheses, so a call can chain several values with <<.
// ADD_FAILURE records the failure without leaving the function, so the code after it still runs
// and has to return something.
#define FIXTURE_FAILURE(message) ADD_FAILURE() << message
#else
#include <iostream>
#define FIXTURE_FAILURE(message) (std::cerr << message << '\n', std::abort())
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessaril::test {

namespace {

// SplitMix64: the state advances by a fixed odd constant and a copy of it is mixed, so any seed
// works, zero included. Unsigned overflow wraps by definition.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float uniform() { return (float)((double)(next() >> 11) * (2.0 / 9007199254740992.0) - 1.0); }
};

// One generator feeds the tensors in the order of the add calls, so inserting, moving or resizing
// one changes the values of those added after it.
class Builder {
public:
    Builder(uint64_t seed) : rng_{seed} {}

    // Uniform in [centre - scale, centre + scale).
    void add(const std::string& name, std::vector<int64_t> shape, float scale, float centre = 0.0f) {
        StTensor t;
        t.name = name;
        t.shape = std::move(shape);
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        t.bytes.resize((size_t)n * sizeof(float));
        float* data = reinterpret_cast<float*>(t.bytes.data());
        for (int64_t i = 0; i < n; ++i) data[i] = centre + scale * rng_.uniform();
        out.push_back(std::move(t));
    }

    std::vector<StTensor> out;

private:
    Rng rng_;
};

std::string jsonShape(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

}  // namespace

// Offsets count from the end of the header, and the data must follow in the order of the entries.
// Tensors of 48 and 128 bytes get [0,48] and [48,176]. Names go into the JSON unescaped, so they
// must not contain quotes or backslashes.
void writeSafetensors(const std::filesystem::path& path, const std::vector<StTensor>& tensors) {
    std::string header = "{";
    uint64_t offset = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const StTensor& t = tensors[i];
        header += (i ? "," : "") + std::string("\"") + t.name + "\":{\"dtype\":\"" + t.dtype +
                  "\",\"shape\":" + jsonShape(t.shape) + ",\"data_offsets\":[" + std::to_string(offset) + "," +
                  std::to_string(offset + t.bytes.size()) + "]}";
        offset += t.bytes.size();
    }
    header += "}";
    while (header.size() % 8) header += ' ';
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The length includes the padding spaces, which JSON permits after the closing brace; a reader
    // finds the data at 8 + n.
    uint64_t n = header.size();
    f.write(reinterpret_cast<const char*>(&n), 8);
    f.write(header.data(), (std::streamsize)header.size());
    for (const StTensor& t : tensors) f.write(t.bytes.data(), (std::streamsize)t.bytes.size());
    // A failed open or write sticks in the stream state, so one check here also reports earlier
    // failures.
    if (!f) FIXTURE_FAILURE("cannot write " << path);
}

// Fields not assigned here keep the values from qwen_sd_dims_production. hidden must stay equal to
// heads times head_dim if the attention width is to match it: 4 * 8 = 32.
qwen_sd_dims smallDecoderDims(int layers) {
    qwen_sd_dims d = qwen_sd_dims_production(layers, 8, 10000.0f, 1e-5f, 64);
    d.codebook_dim = 12;
    d.quant_dim = 16;
    d.latent_dim = 24;
    d.hidden = 32;
    d.heads = 4;
    d.mlp_dim = 40;
    d.cnext_hidden = 48;
    d.decoder_dim = 28;
    // Four widths for four blocks; dimsJson and the tensor names after the last block also count
    // on exactly four.
    const int outs[QWEN_SD_BLOCKS] = {20, 16, 12, 8};
    for (int b = 0; b < QWEN_SD_BLOCKS; ++b) d.block_out[b] = outs[b];
    return d;
}

std::vector<StTensor> randomDecoderTensors(const qwen_sd_dims& d, uint64_t seed) {
    Builder b(seed);
    // Weight scale for a sum over n inputs: 1/sqrt(n) keeps the size of the sum from growing with
    // the width. For n = 24 it is about 0.204.
    auto fan = [](double n) { return (float)(1.0 / std::sqrt(n)); };
    const int64_t E = d.codebook_entries, D = d.codebook_dim, Mq = d.quant_dim, C = d.latent_dim, H = d.hidden;
    const int64_t Q = (int64_t)d.heads * d.head_dim;
    for (int k = 0; k < QWEN_SD_CODEBOOKS; ++k) {
        // Codebook 0 has its own quantizer; the others are numbered from 0 again, so k = 5 is
        // layer 4 of rvq_rest.
        std::string base = k == 0 ? "decoder.quantizer.rvq_first.vq.layers.0._codebook."
                                  : "decoder.quantizer.rvq_rest.vq.layers." + std::to_string(k - 1) + "._codebook.";
        b.add(base + "embedding_sum", {E, D}, 1.0f);
        // Usage divides the embedding sum, so it is drawn from [1, 2), well away from zero.
        b.add(base + "cluster_usage", {E}, 0.5f, 1.5f);
        if (k == 0 && E > 3) {
            float* usage = reinterpret_cast<float*>(b.out.back().bytes.data());
            usage[3] = 0.0f;
            // The sum was added just before the usage, hence size() - 2. Row 3 starts at float 3 *
            // D, which is 36 for D = 12. Shrinking it by 1e-5 cancels the division by 1e-5, so the
            // entry ends up as large as the others.
            float* sum = reinterpret_cast<float*>(b.out[b.out.size() - 2].bytes.data());
            for (int64_t j = 0; j < D; ++j) sum[3 * D + j] *= 1e-5f;
        }
    }
    b.add("decoder.quantizer.rvq_first.output_proj.weight", {Mq, D}, fan((double)D));
    b.add("decoder.quantizer.rvq_rest.output_proj.weight", {Mq, D}, fan((double)D * 4));
    b.add("decoder.pre_conv.conv.weight", {C, Mq, 3}, fan((double)Mq * 3));
    b.add("decoder.pre_conv.conv.bias", {C}, 0.1f);
    b.add("decoder.pre_transformer.input_proj.weight", {H, C}, fan((double)C));
    b.add("decoder.pre_transformer.input_proj.bias", {H}, 0.1f);
    for (int l = 0; l < d.layers; ++l) {
        std::string p = "decoder.pre_transformer.layers." + std::to_string(l) + ".";
        b.add(p + "input_layernorm.weight", {H}, 0.2f, 1.0f);
        b.add(p + "self_attn.q_proj.weight", {Q, H}, 2.0f * fan((double)H));
        b.add(p + "self_attn.k_proj.weight", {Q, H}, 2.0f * fan((double)H));
        b.add(p + "self_attn.v_proj.weight", {Q, H}, fan((double)H));
        b.add(p + "self_attn.o_proj.weight", {H, Q}, fan((double)Q));
        b.add(p + "self_attn_layer_scale.scale", {H}, 0.3f, 0.5f);
        b.add(p + "post_attention_layernorm.weight", {H}, 0.2f, 1.0f);
        b.add(p + "mlp.gate_proj.weight", {d.mlp_dim, H}, fan((double)H));
        b.add(p + "mlp.up_proj.weight", {d.mlp_dim, H}, fan((double)H));
        b.add(p + "mlp.down_proj.weight", {H, d.mlp_dim}, fan((double)d.mlp_dim));
        b.add(p + "mlp_layer_scale.scale", {H}, 0.3f, 0.5f);
    }
    b.add("decoder.pre_transformer.norm.weight", {H}, 0.2f, 1.0f);
    b.add("decoder.pre_transformer.output_proj.weight", {C, H}, fan((double)H));
    b.add("decoder.pre_transformer.output_proj.bias", {C}, 0.1f);
    for (int s = 0; s < QWEN_SD_STAGES; ++s) {
        std::string p = "decoder.upsample." + std::to_string(s) + ".";
        b.add(p + "0.conv.weight", {C, C, d.upsample_stride}, fan((double)C));
        b.add(p + "0.conv.bias", {C}, 0.1f);
        // Depthwise: each channel sees only itself, so the fan counts the kernel length and not C.
        b.add(p + "1.dwconv.conv.weight", {C, 1, QWEN_SD_CONV_KERNEL}, fan(7.0));
        b.add(p + "1.dwconv.conv.bias", {C}, 0.1f);
        b.add(p + "1.norm.weight", {C}, 0.2f, 1.0f);
        b.add(p + "1.norm.bias", {C}, 0.1f);
        b.add(p + "1.pwconv1.weight", {d.cnext_hidden, C}, fan((double)C));
        b.add(p + "1.pwconv1.bias", {d.cnext_hidden}, 0.1f);
        b.add(p + "1.pwconv2.weight", {C, d.cnext_hidden}, fan((double)d.cnext_hidden));
        b.add(p + "1.pwconv2.bias", {C}, 0.1f);
        b.add(p + "1.gamma", {C}, 0.2f, 0.3f);
    }
    b.add("decoder.decoder.0.conv.weight", {d.decoder_dim, C, QWEN_SD_CONV_KERNEL}, fan((double)C * 7));
    b.add("decoder.decoder.0.conv.bias", {d.decoder_dim}, 0.1f);
    for (int blk = 0; blk < QWEN_SD_BLOCKS; ++blk) {
        const int64_t in = qwen_sd_block_in(&d, blk), out = d.block_out[blk], stride = d.block_stride[blk];
        // Index 0 is the input convolution, so blocks start at 1. Inside a block, 0 is the
        // activation and 1 the upsampling convolution, so units start at 2.
        std::string p = "decoder.decoder." + std::to_string(blk + 1) + ".block.";
        b.add(p + "0.alpha", {in}, 0.3f);
        b.add(p + "0.beta", {in}, 0.3f);
        // Transposed convolution weights put the input width first, unlike the ordinary
        // convolutions here, which put the output width first.
        b.add(p + "1.conv.weight", {in, out, 2 * stride}, 1.5f * fan((double)in));
        b.add(p + "1.conv.bias", {out}, 0.1f);
        for (int u = 0; u < QWEN_SD_UNITS; ++u) {
            std::string q = p + std::to_string(u + 2) + ".";
            b.add(q + "act1.alpha", {out}, 0.3f);
            b.add(q + "act1.beta", {out}, 0.3f);
            b.add(q + "conv1.conv.weight", {out, out, QWEN_SD_CONV_KERNEL}, fan((double)out * 7));
            b.add(q + "conv1.conv.bias", {out}, 0.1f);
            b.add(q + "act2.alpha", {out}, 0.3f);
            b.add(q + "act2.beta", {out}, 0.3f);
            b.add(q + "conv2.conv.weight", {out, out, 1}, 0.5f * fan((double)out));
            b.add(q + "conv2.conv.bias", {out}, 0.05f);
        }
    }
    const int64_t last = d.block_out[QWEN_SD_BLOCKS - 1];
    b.add("decoder.decoder.5.alpha", {last}, 0.3f);
    b.add("decoder.decoder.5.beta", {last}, 0.3f);
    b.add("decoder.decoder.6.conv.weight", {1, last, QWEN_SD_CONV_KERNEL}, 0.5f * fan((double)last * 7));
    b.add("decoder.decoder.6.conv.bias", {1}, 0.05f);
    // b.out is a member, not a local variable, so without the move the return would copy every
    // tensor.
    return std::move(b.out);
}

// The pointer refers into the vector, so adding or removing tensors invalidates it. It is null
// when the name is absent.
StTensor* findTensor(std::vector<StTensor>& tensors, const std::string& name) {
    for (StTensor& t : tensors)
        if (t.name == name) return &t;
    FIXTURE_FAILURE("no tensor " << name);
    return nullptr;
}

void removeTensor(std::vector<StTensor>& tensors, const std::string& name) {
    for (size_t i = 0; i < tensors.size(); ++i)
        if (tensors[i].name == name) {
            tensors.erase(tensors.begin() + (std::ptrdiff_t)i);
            return;
        }
    FIXTURE_FAILURE("no tensor " << name);
}

const float* tensorFloats(const StTensor& t) { return reinterpret_cast<const float*>(t.bytes.data()); }

std::string dimsJson(const qwen_sd_dims& d) {
    std::ostringstream o;
    // Nine significant digits identify any float exactly: 1e-5f is written as 9.99999975e-06.
    o.precision(9);
    o << "{\"codebook_entries\":" << d.codebook_entries << ",\"codebook_dim\":" << d.codebook_dim
      << ",\"quant_dim\":" << d.quant_dim << ",\"latent_dim\":" << d.latent_dim << ",\"hidden\":" << d.hidden
      << ",\"heads\":" << d.heads << ",\"head_dim\":" << d.head_dim << ",\"mlp_dim\":" << d.mlp_dim
      << ",\"window\":" << d.window << ",\"layers\":" << d.layers << ",\"cnext_hidden\":" << d.cnext_hidden
      << ",\"upsample_stride\":" << d.upsample_stride << ",\"decoder_dim\":" << d.decoder_dim
      << ",\"block_out\":[" << d.block_out[0] << "," << d.block_out[1] << "," << d.block_out[2] << ","
      << d.block_out[3] << "],\"block_stride\":[" << d.block_stride[0] << "," << d.block_stride[1] << ","
      << d.block_stride[2] << "," << d.block_stride[3] << "],\"rope_theta\":" << d.rope_theta
      << ",\"rms_eps\":" << d.rms_eps << "}";
    return o.str();
}

std::vector<int32_t> randomCodes(int frames, int entries, uint64_t seed, const std::vector<int>& invalid_frames,
                                 const std::vector<int>& partly_invalid_frames) {
    Rng rng{seed};
    std::vector<int32_t> codes((size_t)frames * QWEN_SD_CODEBOOKS);
    // Every slot is drawn before any is overwritten, so the other frames stay the same whatever
    // the two lists hold. entries must be above zero, and listed frames below frames.
    for (int32_t& c : codes) c = (int32_t)(rng.next() % (uint64_t)entries);
    // With 64 entries such a frame reads 64, -1, 64, -1 and so on: just past the range and below
    // it.
    for (int f : invalid_frames)
        for (int k = 0; k < QWEN_SD_CODEBOOKS; ++k) codes[(size_t)f * QWEN_SD_CODEBOOKS + k] = (k % 2) ? -1 : entries;
    // With 64 entries the odd codebooks become 65, 67, 69 and so on, while the even ones keep
    // their codes.
    for (int f : partly_invalid_frames)
        for (int k = 1; k < QWEN_SD_CODEBOOKS; k += 2) codes[(size_t)f * QWEN_SD_CODEBOOKS + k] = entries + k;
    return codes;
}

// The working files have fixed names beside the model, so calls that run at the same time need
// separate folders.
std::vector<float> referenceDecode(const std::filesystem::path& model, const qwen_sd_dims& dims,
                                   const std::vector<int32_t>& codes, int upsample_from) {
    const std::filesystem::path dir = model.parent_path();
    const std::filesystem::path dims_path = dir / "dims.json", codes_path = dir / "codes.i32",
                                out_path = dir / "reference.f32";
    {
        // Both streams close with this block, which flushes them before the child process reads
        // the files.
        std::ofstream f(dims_path);
        f << dimsJson(dims);
        std::ofstream c(codes_path, std::ios::binary | std::ios::trunc);
        c.write(reinterpret_cast<const char*>(codes.data()), (std::streamsize)(codes.size() * sizeof(int32_t)));
    }
    // Without the variable, the script is looked up from the current directory, which must then be
    // the source root.
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const std::string script =
        (std::filesystem::path(source ? source : ".") / "tests/tools/codec_decoder_reference.py").string();
    const std::string from = std::to_string(upsample_from);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/python3", "python3", script.c_str(), model.c_str(), dims_path.c_str(), codes_path.c_str(),
              out_path.c_str(), from.c_str(), (char*)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and 127 makes the parent report a failure.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        FIXTURE_FAILURE("the decoder reference failed (python3-numpy and python3-torch installed?): " << script);
        return {};
    }
    std::ifstream in(out_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rounds down to whole floats: 10 bytes would give 2 samples.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace tessaril::test
