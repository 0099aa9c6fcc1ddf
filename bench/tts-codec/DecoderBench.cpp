// Speed of the streaming speech decoder at the production dimensions (8 pre-transformer layers,
// 16 codebooks of 2048 x 256, ConvNeXt 1024/4096, decoder 1536 -> 768 -> 384 -> 192 -> 96), with
// random weights in the real tensor layout.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_codec_bench
//   bench/tts-codec/run.sh build     (this benchmark, then the PyTorch reference on the same shapes)
//
// The model is written once to $TESSARIL_BENCH_MODEL_DIR (default /tmp/tessaril-sd-bench) with the
// dimensions and 10 frames of codes, so run.sh can time the reference on the same files.
//
// BM_Decode10/<threads>/<int8> decodes 10 new frames per iteration on a warm stream (as the engine's
// decoder thread does after its first 2 frames) and reports `frames_per_s` and `rtf` (decode time /
// 0.8 s of audio). Keeping up with generation needs frames_per_s >= 12.5 (rtf <= 1) on 2 threads.
// <int8> = 1 sets QWEN_SD_INT8, QWEN_SD_RES1_V2 and QWEN_SD_GLUE (fused int8 residual units).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/tts-codec/SdTestModel.hpp"
#include "tts-service/batch/qwen_sd_batch.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/tovin_st.h"

namespace {

using namespace tessaril::test;

struct Model {
    qwen_sd_dims dims = qwen_sd_dims_production(8, 64, 10000.0f, 1e-5f, 2048);
    tovin_st* reader = nullptr;
    qwen_speech_decoder dec{};
    std::vector<int32_t> codes;

    Model() {
        const char* env = std::getenv("TESSARIL_BENCH_MODEL_DIR");
        std::filesystem::path dir = env && *env ? env : "/tmp/tessaril-sd-bench";
        std::filesystem::create_directories(dir);
        std::filesystem::path file = dir / "model.safetensors";
        if (!std::filesystem::exists(file)) writeSafetensors(file, randomDecoderTensors(dims, 2026));
        std::ofstream(dir / "dims.json") << dimsJson(dims);
        codes = randomCodes(8000, 2048, 7);
        std::ofstream(dir / "codes10.i32", std::ios::binary)
            .write(reinterpret_cast<const char*>(codes.data()), 10 * QWEN_SD_CODEBOOKS * sizeof(int32_t));
        char msg[256] = "";
        if (tovin_st_open(&reader, file.c_str(), msg, sizeof msg) != 0 ||
            qwen_speech_decoder_load_dims(&dec, reader, &dims, 1, msg, (int)sizeof msg) != 0) {
            std::fprintf(stderr, "cannot load the bench model: %s\n", msg);
            std::exit(1);
        }
    }
};

Model& model() {
    static Model m;
    return m;
}

void setInt8(bool on) {
    for (const char* n : {"QWEN_SD_INT8", "QWEN_SD_RES1_V2", "QWEN_SD_GLUE"}) {
        if (on)
            setenv(n, "1", 1);
        else
            unsetenv(n);
    }
    qwen_sd_switches_reset_for_tests();
    sd_conv_reset_switches();
    qwen_sd_int8_cache_reset();
}

void BM_Decode10(benchmark::State& state) {
    Model& m = model();
    qwen_set_threads((int)state.range(0));
    setInt8(state.range(1) != 0);
    qwen_sd_stream s;
    qwen_sd_stream_init(&s);
    size_t frame = 0;
    auto decode = [&](int L) {
        if (frame + (size_t)L > 7000) {  // stay inside the rotary tables: start a new stream
            qwen_sd_stream_free(&s);
            qwen_sd_stream_init(&s);
            frame = 0;
        }
        float* out = nullptr;
        int n = 0;
        if (qwen_sd_decode_stream(&m.dec, &s, m.codes.data() + frame * QWEN_SD_CODEBOOKS, L, 1, &out, &n) != 0)
            state.SkipWithError("decode failed");
        free(out);
        frame += (size_t)L;
    };
    decode(2);
    decode(10);  // warm: convolution states, caches, arena and int8 weights in place
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) decode(10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    qwen_sd_stream_free(&s);
    const double iterations = (double)state.iterations();
    state.counters["frames_per_s"] = iterations > 0 ? 10.0 * iterations / seconds : 0.0;
    // Decode time over the 0.8 s of audio the 10 frames hold: a plain ratio.
    state.counters["rtf"] = iterations > 0 ? seconds / (0.8 * iterations) : 0.0;
    setInt8(false);
}

BENCHMARK(BM_Decode10)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "int8"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// BM_DecodeFirst/<threads>: a request's first chunk, the first 2 frames of a new stream (buffers from
// the thread's pool of released streams, as the engine's next request gets them), decoded alone;
// the part of the first audio after its first two frames.
void BM_DecodeFirst(benchmark::State& state) {
    Model& m = model();
    qwen_set_threads((int)state.range(0));
    setInt8(false);
    size_t frame = 0;
    for (auto _ : state) {
        qwen_sd_stream s;
        qwen_sd_stream_init(&s);
        float* out = nullptr;
        int n = 0;
        if (qwen_sd_decode_stream(&m.dec, &s, m.codes.data() + frame * QWEN_SD_CODEBOOKS, 2, 1, &out, &n) != 0)
            state.SkipWithError("decode failed");
        free(out);
        qwen_sd_stream_free(&s);
        frame = (frame + 97) % 7000;
    }
}

BENCHMARK(BM_DecodeFirst)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// BM_DecodeRagged/<streams>/<threads>: 10 new frames of each of <streams> warm streams in one call of
// the batched decoder (as the serving loop's gang decoding does); reports the milliseconds per
// stream and per 10 frames beside the whole call's.
void BM_DecodeRagged(benchmark::State& state) {
    Model& m = model();
    const int count = (int)state.range(0);
    qwen_set_threads((int)state.range(1));
    setInt8(false);
    std::vector<qwen_sd_stream> streams((size_t)count);
    std::vector<size_t> frame((size_t)count);
    for (int i = 0; i < count; ++i) {
        qwen_sd_stream_init(&streams[(size_t)i]);
        frame[(size_t)i] = (size_t)i * 811;  // each stream reads codes of its own
    }
    std::vector<qwen_sd_batch_slot> slots((size_t)count);
    auto decode = [&](int L) {
        for (int i = 0; i < count; ++i) {
            qwen_sd_stream& s = streams[(size_t)i];
            if (s.position + L > 7000) {  // stay inside the rotary tables: start a new stream
                qwen_sd_stream_free(&s);
                qwen_sd_stream_init(&s);
            }
            if (frame[(size_t)i] + (size_t)L > 7900) frame[(size_t)i] = 0;
            slots[(size_t)i] = qwen_sd_batch_slot{&s, m.codes.data() + frame[(size_t)i] * QWEN_SD_CODEBOOKS, L,
                                                  nullptr, 0, 0};
            frame[(size_t)i] += (size_t)L;
        }
        if (qwen_speech_decoder_decode_streaming_batch(&m.dec, slots.data(), count) != 0)
            state.SkipWithError("decode failed");
        for (qwen_sd_batch_slot& sl : slots) free(sl.audio);
    };
    decode(2);
    decode(10);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) decode(10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (qwen_sd_stream& s : streams) qwen_sd_stream_free(&s);
    const double iterations = (double)state.iterations();
    state.counters["ms_per_stream"] = iterations > 0 ? seconds * 1e3 / (iterations * count) : 0.0;
    state.counters["audio_s_per_s"] = iterations > 0 ? 0.8 * count * iterations / seconds : 0.0;
}

BENCHMARK(BM_DecodeRagged)
    ->ArgNames({"streams", "threads"})
    ->Args({1, 8})
    ->Args({4, 8})
    ->Args({8, 8})
    ->Args({4, 2})
    ->Args({8, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// One convolution of the upsampler on its weight panel: rows x in_ch x kernel over `count` streams
// of n new columns, each with its own history at `dilation`, at the given threads; reports
// multiply-adds per second per thread.
void panelConv(benchmark::State& state, int rows, int in_ch, int kernel, int n, int count, int threads, int dilation) {
    qwen_set_threads(threads);
    const int H = (kernel - 1) * dilation;
    const int64_t total = (int64_t)n * count;
    std::vector<float> w((size_t)rows * in_ch * kernel), x((size_t)in_ch * total),
        hist((size_t)count * in_ch * (H > 0 ? H : 1)), y((size_t)rows * total), bias((size_t)rows, 0.5f);
    for (size_t i = 0; i < w.size(); ++i) w[i] = (float)((i * 2654435761u) % 1000) * 1e-3f - 0.5f;
    for (size_t i = 0; i < x.size(); ++i) x[i] = (float)((i * 40503u) % 1000) * 1e-3f - 0.5f;
    static int owner;
    if (sd_panel_add(&owner, w.data(), rows, in_ch, kernel, 1, (size_t)in_ch * kernel, 1, 0) != 0) {
        state.SkipWithError("no panel");
        return;
    }
    const sd_panel* p = sd_panel_find(w.data(), rows, in_ch, kernel, 1);
    std::vector<int64_t> offsets((size_t)count);
    std::vector<int32_t> lengths((size_t)count, n);
    std::vector<const float*> histories((size_t)count);
    for (int i = 0; i < count; ++i) {
        offsets[(size_t)i] = (int64_t)i * n;
        histories[(size_t)i] = hist.data() + (size_t)i * in_ch * (H > 0 ? H : 1);
    }
    for (auto _ : state)
        sd_panel_conv(p, y.data(), (size_t)total, x.data(), (size_t)total, count, offsets.data(), lengths.data(),
                      H > 0 ? histories.data() : nullptr, dilation, bias.data());
    sd_panel_release(&owner);
    const double macs = (double)rows * in_ch * kernel * (double)total * (double)state.iterations();
    state.counters["gmac_s_thread"] = benchmark::Counter(macs * 1e-9 / threads, benchmark::Counter::kIsRate);
}

// One stream, dilation 3.
void BM_PanelConv(benchmark::State& state) {
    panelConv(state, (int)state.range(0), (int)state.range(1), (int)state.range(2), (int)state.range(3), 1,
              (int)state.range(4), 3);
}

BENCHMARK(BM_PanelConv)
    ->ArgNames({"rows", "in", "k", "n", "threads"})
    ->Args({768, 768, 7, 320, 1})
    ->Args({384, 384, 7, 1600, 1})
    ->Args({192, 192, 7, 6400, 1})
    ->Args({96, 96, 7, 19200, 1})
    ->Args({768, 768, 7, 320, 8})
    ->Args({384, 384, 7, 1600, 8})
    ->Args({192, 192, 7, 6400, 8})
    ->Args({96, 96, 7, 19200, 8})
    ->Args({768, 768, 1, 320, 8})
    ->Args({768, 768, 7, 320, 2})
    ->Args({768, 768, 7, 320, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);

// The same products over <streams> streams of n columns each (the residual units' convolutions of
// the batched decoder at 8 sessions).
void BM_PanelConvStreams(benchmark::State& state) {
    panelConv(state, (int)state.range(0), (int)state.range(1), (int)state.range(2), (int)state.range(3),
              (int)state.range(4), (int)state.range(5), (int)state.range(6));
}

BENCHMARK(BM_PanelConvStreams)
    ->ArgNames({"rows", "in", "k", "n", "streams", "threads", "d"})
    ->Args({768, 768, 7, 320, 8, 1, 9})
    ->Args({768, 768, 7, 320, 8, 2, 9})
    ->Args({768, 768, 7, 320, 8, 4, 9})
    ->Args({768, 768, 7, 320, 8, 8, 9})
    ->Args({768, 768, 7, 320, 8, 8, 1})
    ->Args({768, 768, 1, 320, 8, 8, 1})
    ->Args({768, 768, 7, 320, 4, 8, 3})
    ->Args({768, 768, 7, 320, 1, 8, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
