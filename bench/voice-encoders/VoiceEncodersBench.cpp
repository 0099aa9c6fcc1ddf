// Voice encoders on a 30 s reference (the service's longest) at the production widths, random
// weights, one thread: the speaker encoder's forward pass on 2812 mel frames and the speech
// encoder's encode of 720 000 samples.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tts-service/codec/speaker_encoder.h"
#include "tts-service/codec/speech_encoder.h"
#include "tts-service/tovin_st.h"

namespace {

// Collects named float tensors filled with pseudo-random values and writes them as one safetensors
// file, which the loaders then read like a real model. Call add for each tensor first, then write
// once.
struct Writer {
    // Sorted by name, so the two passes in write visit the tensors in the same order. The offsets
    // in the header match the data only because of that.
    std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> tensors;
    // A fixed, nonzero seed gives the same weights on each run. Zero would stay zero under the
    // shifts and exclusive-ors below.
    uint64_t state = 88172645463325252ull;
    float next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits fill a double's precision, giving a fraction from 0 to 1 that is then
        // stretched to -1 to 1: a shifted state of 2^52 gives 0.5 and so 0.
        return float(double(state >> 11) / double(uint64_t(1) << 53)) * 2.0f - 1.0f;
    }
    void add(const std::string& name, std::vector<int64_t> shape, int64_t fan_in) {
        size_t n = 1;
        for (int64_t d : shape) n *= size_t(d);
        std::vector<float> v(n);
        // Uniform values within ±s have variance s²/3, so this scale gives weights a variance of
        // 1/fan_in and keeps signals from growing or fading through the layers. A fan_in of 192
        // gives 0.125. Zero, passed for biases and norms, selects the fixed 0.1 and avoids a
        // division by zero.
        const float scale = fan_in > 0 ? std::sqrt(3.0f / float(fan_in)) : 0.1f;
        for (auto& x : v) x = next() * scale;
        tensors[name] = {std::move(shape), std::move(v)};
    }
    std::string write() {
        char path[] = "/tmp/voice-encoders-bench-XXXXXX";
        // mkstemp fills in the X's in place, so the path must be a writable array. The descriptor
        // is closed at once because the stream reopens the file by name; deleting the file is left
        // to the caller.
        const int fd = mkstemp(path);
        close(fd);
        std::string header = "{";
        uint64_t offset = 0;
        for (const auto& [name, t] : tensors) {
            if (header.size() > 1) header += ",";
            header += "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[";
            for (size_t i = 0; i < t.first.size(); ++i) header += (i ? "," : "") + std::to_string(t.first[i]);
            const uint64_t bytes = t.second.size() * 4;
            // Offsets count from the end of the header, with the end exclusive: a first tensor of
            // 64 floats gets 0 and 256.
            header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
            offset += bytes;
        }
        header += "}";
        while (header.size() % 8) header += ' ';
        std::ofstream out(path, std::ios::binary);
        // Taken after the padding, since the reader finds the data by this length. With the 8-byte
        // prefix and a padded header, the data starts at a multiple of 8.
        const uint64_t size = header.size();
        out.write(reinterpret_cast<const char*>(&size), 8);
        out.write(header.data(), std::streamsize(size));
        for (const auto& [name, t] : tensors) out.write(reinterpret_cast<const char*>(t.second.data()), std::streamsize(t.second.size() * 4));
        return path;
    }
};

// Returns an open handle that the caller must close, or prints the reason and aborts, so no
// benchmark runs on a model that failed to open.
tovin_st* open_file(const std::string& path) {
    tovin_st* st = nullptr;
    char message[256];
    if (tovin_st_open(&st, path.c_str(), message, sizeof message) != 0) {
        fprintf(stderr, "%s\n", message);
        abort();
    }
    return st;
}

void BM_SpeakerEmbedding30s(benchmark::State& state) {
    Writer w;
    const int64_t C = 512;
    w.add("speaker_encoder.blocks.0.conv.weight", {C, 128, 5}, 640);
    w.add("speaker_encoder.blocks.0.conv.bias", {C}, 0);
    for (int b = 1; b <= 3; ++b) {
        const std::string p = "speaker_encoder.blocks." + std::to_string(b) + ".";
        w.add(p + "tdnn1.conv.weight", {C, C, 1}, C);
        w.add(p + "tdnn1.conv.bias", {C}, 0);
        // Seven convolutions of 64 channels cover 448 of the 512; in a Res2Net block the remaining
        // group passes through without weights.
        for (int j = 0; j < 7; ++j) {
            w.add(p + "res2net_block.blocks." + std::to_string(j) + ".conv.weight", {64, 64, 3}, 192);
            w.add(p + "res2net_block.blocks." + std::to_string(j) + ".conv.bias", {64}, 0);
        }
        w.add(p + "tdnn2.conv.weight", {C, C, 1}, C);
        w.add(p + "tdnn2.conv.bias", {C}, 0);
        w.add(p + "se_block.conv1.weight", {128, C, 1}, C);
        w.add(p + "se_block.conv1.bias", {128}, 0);
        w.add(p + "se_block.conv2.weight", {C, 128, 1}, 128);
        w.add(p + "se_block.conv2.bias", {C}, 0);
    }
    // 1536 is the outputs of the three 512-channel blocks side by side. The later widths build on
    // it: 4608 is three times 1536 and 3072 is twice.
    w.add("speaker_encoder.mfa.conv.weight", {1536, 1536, 1}, 1536);
    w.add("speaker_encoder.mfa.conv.bias", {1536}, 0);
    w.add("speaker_encoder.asp.tdnn.conv.weight", {128, 4608, 1}, 4608);
    w.add("speaker_encoder.asp.tdnn.conv.bias", {128}, 0);
    w.add("speaker_encoder.asp.conv.weight", {1536, 128, 1}, 128);
    w.add("speaker_encoder.asp.conv.bias", {1536}, 0);
    w.add("speaker_encoder.fc.weight", {1024, 3072}, 3072);
    w.add("speaker_encoder.fc.bias", {1024}, 0);
    const std::string path = w.write();
    tovin_st* st = open_file(path);
    qwen_speaker_encoder enc{};
    if (qwen_speaker_encoder_load(&enc, st) != 0) abort();
    // The file is closed and deleted before the first forward pass, so the encoder must not depend
    // on it once loading returns.
    tovin_st_close(st);
    unlink(path.c_str());
    const int32_t frames = 2812;
    std::vector<float> mel(size_t(frames) * 128);
    // Continues the generator that made the weights, giving values between -6 and 0.
    for (auto& v : mel) v = w.next() * 3.0f - 3.0f;
    std::vector<float> out(1024);
    for (auto _ : state) {
        if (qwen_speaker_encoder_forward(&enc, mel.data(), frames, out.data()) != 0) abort();
        benchmark::DoNotOptimize(out.data());
    }
    qwen_speaker_encoder_free(&enc);
}

void BM_SpeechEncode30s(benchmark::State& state) {
    Writer w;
    const int strides[4] = {4, 5, 6, 8};
    w.add("encoder.encoder.layers.0.conv.weight", {64, 1, 7}, 7);
    w.add("encoder.encoder.layers.0.conv.bias", {64}, 0);
    for (int i = 0; i < 4; ++i) {
        // The width doubles each round, 64 to 512, while the layer numbers advance by three. For i
        // = 3 the block is layer 10 and the strided convolution layer 12, with shape {1024, 512,
        // 16}: twice the channels, and a kernel twice the stride of 8.
        const int64_t C = int64_t(64) << i;
        const std::string u = "encoder.encoder.layers." + std::to_string(1 + 3 * i) + ".block.";
        const std::string c = "encoder.encoder.layers." + std::to_string(3 + 3 * i) + ".conv.";
        w.add(u + "1.conv.weight", {C / 2, C, 3}, 3 * C);
        w.add(u + "3.conv.weight", {C, C / 2, 1}, C / 2);
        w.add(c + "weight", {2 * C, C, 2 * strides[i]}, C * 2 * strides[i]);
    }
    w.add("encoder.encoder.layers.14.conv.weight", {512, 1024, 3}, 3072);
    for (int l = 0; l < 8; ++l) {
        const std::string p = "encoder.encoder_transformer.layers." + std::to_string(l) + ".";
        for (const char* n : {"input_layernorm.weight", "input_layernorm.bias", "post_attention_layernorm.weight",
                              "post_attention_layernorm.bias"})
            w.add(p + n, {512}, 0);
        for (const char* n : {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                              "self_attn.o_proj.weight"})
            w.add(p + n, {512, 512}, 512);
        w.add(p + "mlp.fc1.weight", {2048, 512}, 512);
        w.add(p + "mlp.fc2.weight", {512, 2048}, 2048);
    }
    w.add("encoder.downsample.conv.weight", {512, 512, 4}, 2048);
    w.add("encoder.quantizer.semantic_residual_vector_quantizer.input_proj.weight", {256, 512, 1}, 512);
    w.add("encoder.quantizer.acoustic_residual_vector_quantizer.input_proj.weight", {256, 512, 1}, 512);
    const std::string path = w.write();
    tovin_st* st = open_file(path);
    // No handle comes back: the loaded encoder is state shared behind these functions, so the
    // encode calls must come after this and before the release at the end.
    if (qwen_speech_encoder_load_from(st, 1) != 0) abort();
    tovin_st_close(st);
    unlink(path.c_str());
    // Sixteen codebooks of 2048 entries, each 256 wide to match the output of the input_proj
    // weights. The pointers below refer into these vectors, which must neither be resized nor go
    // away while encoding runs.
    std::vector<std::vector<float>> books(16, std::vector<float>(size_t(2048) * 256));
    const float* ptrs[16];
    for (int k = 0; k < 16; ++k) {
        for (auto& v : books[size_t(k)]) v = w.next();
        ptrs[k] = books[size_t(k)].data();
    }
    std::vector<float> samples(720000);
    // A steady tone with a little noise, at most about 0.35 in size. 720 000 samples in 30 s is 24
    // kHz, which puts the tone near 191 Hz.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(float(i) * 0.05f) + 0.05f * w.next();
    for (auto _ : state) {
        int32_t* codes = nullptr;
        int32_t frames = 0;
        if (qwen_speech_encoder_encode_with(samples.data(), int32_t(samples.size()), ptrs, 2048, 1, 0, &codes, &frames) != 0)
            abort();
        benchmark::DoNotOptimize(codes);
        // Each encode hands back a new buffer that the caller frees, so codes starts as null in
        // each pass and the free is part of the measured time.
        free(codes);
    }
    qwen_speech_encoder_release();
}

}  // namespace

// Fixed counts replace the library's own search for a long enough run, which keeps these slow
// benchmarks short.
BENCHMARK(BM_SpeakerEmbedding30s)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SpeechEncode30s)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
