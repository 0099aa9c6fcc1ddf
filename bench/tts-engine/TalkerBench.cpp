// Speed of the Talker at the Qwen3-TTS 12 Hz 0.6B dimensions (hidden 1024, 28 layers, 16 query
// heads and 8 key/value heads of 128, intermediate 3072) with random weights, beside the memory
// read bandwidth measured in the same run.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_engine_bench
//   build/bench/tts-engine/tts_engine_bench
//
// BM_TalkerStep: one decode step (one codec frame of the Talker) after a prefill of `context`
// positions (128: a sentence's prompt; 1024: late in a long utterance); the step keeps extending
// the cache, so it is rewound to `context` positions every 64 steps. Counters:
// `step_ms` and `talker_rtf` (step time / 80 ms of audio; the Code Predictor and the speech decoder
// come on top of it), `GB/s` the weight bytes read per second. BM_Frame: a whole codec frame
// (Talker step, codebook-0 head, Code Predictor) after a 128-position prompt, with `rtf` = frame
// time / 80 ms. BM_TalkerPrefill: a 128-position prompt. BM_MemoryBandwidth: every pool member
// sums its share of a 1 GiB buffer.
//
// BM_Pipeline: the whole speech pipeline as the generation loop runs it, int8 or Q4_0 (third argument 0;
// 1 runs, for comparison, a loop that cuts the first chunk to two frames and holds generation back while
// the decoder is two chunks behind): a 128-position
// prompt, then 40 frames (3.2 s of audio), while a decoder thread turns them into samples with
// the streaming speech decoder at its production dimensions (the first chunk as soon as 2 frames are
// there, later ones at 10, each taking all pending frames, as the engine's decoder thread does; the
// generation never waits for it). Counters: `first_audio_ms` (start of the prompt to the
// first decoded samples; of it `prefill_ms` for the prompt and `first_chunk_ms` for decoding the
// first two frames), `frame_ms` (generation per frame), `decoder_ms` (decoder time per
// frame), `pipeline_rtf` (wall time to the last samples / audio time) and `frame_limit_ms`, the
// bytes a frame reads (Talker, codebook-0 head, 16 Code Predictor positions, 15 heads) over the
// mean read bandwidth of the pool at the run's thread count, sampled before every run and after the
// last (`read_GBps`, with the lowest and highest sample beside it): `frame_vs_limit` =
// frame_limit_ms / frame_ms, 1 at the physical limit. BM_Frame carries the same counters (the
// rate sampled before, every 32 frames and after), and `talker_vs_limit` / `cp_vs_limit` for its
// two parts. BM_Pipeline also splits the frames' own compute by whether a decoder chunk ran during
// it (`frame_beside_dec_ms`, `frame_alone_ms`, `beside_dec_share` the share of frames beside one),
// gives the time generation held back for the decoder per frame (`holdback_ms`, part of
// `frame_ms`) and the decoder thread's own team (`decoder_workers`, 0 on the generation's pool).
// Both give `caller_on_cpu`, the generating thread's CPU time over its frames' wall time: below 1
// where the machine's other work took its core during the frames. The decoder model is written once to $TESSARIL_BENCH_MODEL_DIR (default
// /tmp/tessaril-sd-bench), shared with the decoder benchmark.
//
// Weights: one set of random bf16 matrices shared by the layers (their bf16 copies are not
// read by the quantised steps), quantised separately for every layer, so each step streams 28
// distinct layers of int8 or Q4_0 weights as the real model does.
#include "RandomCodePredictor.hpp"
#include "bench/tts-common/MemoryBandwidth.hpp"
#include "tests/tts-codec/SdTestModel.hpp"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/tovin_st.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_talker.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <time.h>
#include <thread>
#include <vector>

namespace {

constexpr int kH = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHd = 128, kI = 3072, kPrompt = 128;

std::vector<uint16_t> randomBf16(size_t n, uint32_t seed, float sd) {
    std::mt19937 gen(seed);
    return ::randomBf16(n, gen, sd);
}

struct Model {
    std::vector<uint16_t> q, k, v, o, gate, up, down;
    std::vector<float> ones = std::vector<float>(kI, 1.0f);
    qwen_tts_ctx* ctx = nullptr;
    int prefilled = 0;  // prompt length in the cache (steps rewind to it)

    // kind: 8 = int8 copies, 4 = Q4_0 copies.
    explicit Model(int kind) {
        float sd = 0.02f;
        q = randomBf16((size_t)kHeads * kHd * kH, 1, sd);
        k = randomBf16((size_t)kKvHeads * kHd * kH, 2, sd);
        v = randomBf16((size_t)kKvHeads * kHd * kH, 3, sd);
        o = randomBf16((size_t)kH * kHeads * kHd, 4, sd);
        gate = randomBf16((size_t)kI * kH, 5, sd);
        up = randomBf16((size_t)kI * kH, 6, sd);
        down = randomBf16((size_t)kH * kI, 7, sd);
        ctx = qwen_tts_ctx_create("/nonexistent", 1, kind == 8, kind == 4);
        ctx->hidden_size = kH;
        ctx->num_hidden_layers = kLayers;
        ctx->num_attention_heads = kHeads;
        ctx->num_key_value_heads = kKvHeads;
        ctx->head_dim = kHd;
        ctx->intermediate_size = kI;
        ctx->talker_norm = (float*)malloc(sizeof(float) * kH);
        for (int i = 0; i < kH; ++i) ctx->talker_norm[i] = 1.0f;
        ctx->layers = (talker_layer*)calloc(kLayers, sizeof(talker_layer));
        for (int l = 0; l < kLayers; ++l) {
            talker_layer& ly = ctx->layers[l];
            ly.q_proj = q.data();
            ly.k_proj = k.data();
            ly.v_proj = v.data();
            ly.o_proj = o.data();
            ly.gate_proj = gate.data();
            ly.up_proj = up.data();
            ly.down_proj = down.data();
            ly.gate_up = (uint16_t*)aligned_alloc(64, sizeof(uint16_t) * 2 * kI * kH);
            for (int j = 0; j < kI; ++j) {
                memcpy(ly.gate_up + (size_t)(2 * j) * kH, gate.data() + (size_t)j * kH, 2 * kH);
                memcpy(ly.gate_up + (size_t)(2 * j + 1) * kH, up.data() + (size_t)j * kH, 2 * kH);
            }
            for (float** n : {&ly.q_norm, &ly.k_norm, &ly.input_norm, &ly.post_attn_norm}) {
                *n = (float*)malloc(sizeof(float) * kI);
                memcpy(*n, ones.data(), sizeof(float) * kI);
            }
        }
        if (kind == 8) qwen_talker_quantize_int8(ctx);
        else qwen_talker_quantize_mixed_int6(ctx, "q4n0");
        qwen_talker_alloc_state(ctx);
    }
    ~Model() { qwen_tts_ctx_free(ctx); }
    double weightBytesPerStep(int kind) const {
        double per = (double)(kHeads * kHd + 2 * kKvHeads * kHd + 2 * kI) * kH + (double)kH * (kHeads * kHd + kI);
        return kLayers * per * (kind == 8 ? 1.0 : 18.0 / 32.0);
    }
};

// "TESSARIL_BENCH_TALKER_NO_FETCH=1": the decode step's q/k/v shares leave the cached key/value
// rows to the attention, for comparison with the shares fetching them in the same binary.
void applyTalkerFetchSetting() {
    const char* v = std::getenv("TESSARIL_BENCH_TALKER_NO_FETCH");
    qwen_talker_set_kv_fetch(v && v[0] == '1' ? 0 : 1);
}

Model& model(int kind) {
    applyTalkerFetchSetting();
    static Model* m8 = nullptr;
    static Model* m4 = nullptr;
    Model*& m = kind == 8 ? m8 : m4;
    if (m == nullptr) m = new Model(kind);
    return *m;
}

std::vector<float> prompt(int rows = kPrompt) {
    std::mt19937 gen(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> p((size_t)rows * kH);
    for (float& x : p) x = dist(gen);
    return p;
}

void BM_TalkerStep(benchmark::State& state) {
    int context = (int)state.range(0);
    int kind = (int)state.range(1);
    qwen_set_threads((int)state.range(2));
    Model& m = model(kind);
    std::vector<float> p = prompt(context), hidden(kH);
    if (m.prefilled != context) {
        qwen_talker_prefix_key(m.ctx, 0, 0, 0, 0, 0);
        qwen_talker_prefill(m.ctx, p.data(), context);
        m.prefilled = context;
    }
    m.ctx->kv_len = context;
    int64_t n = 0;
    double ms = 0;
    for (auto _ : state) {
        if (m.ctx->kv_len >= context + 64) m.ctx->kv_len = context;
        auto t0 = std::chrono::steady_clock::now();
        qwen_talker_step(m.ctx, p.data() + (size_t)(n % context) * kH, hidden.data());
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ++n;
        benchmark::DoNotOptimize(hidden.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * m.weightBytesPerStep(kind)));
    double stepMs = ms / (double)(n > 0 ? n : 1);
    state.counters["step_ms"] = stepMs;
    state.counters["talker_rtf"] = stepMs / 80.0;
    qwen_set_threads(1);
}

void BM_TalkerPrefill(benchmark::State& state) {
    int kind = (int)state.range(0);
    qwen_set_threads((int)state.range(1));
    Model& m = model(kind);
    std::vector<float> p = prompt();
    qwen_talker_prefix_key(m.ctx, 0, 0, 0, 0, 0);
    for (auto _ : state) qwen_talker_prefill(m.ctx, p.data(), kPrompt);
    m.prefilled = kPrompt;
    state.counters["positions_per_s"] =
        benchmark::Counter((double)state.iterations() * kPrompt, benchmark::Counter::kIsRate);
    qwen_set_threads(1);
}

// The Code Predictor attached to `m` (once per format) and the bf16 codebook-0 head, for the
// frame and pipeline benchmarks.
const uint16_t* frameParts(Model& m, int kind) {
    static tessaril::tts_bench::RandomWeights cpWeights[2];
    static const uint16_t* head = nullptr;
    if (m.ctx->cp_layers == nullptr) tessaril::tts_bench::attachCodePredictor(m.ctx, cpWeights[kind == 8 ? 0 : 1]);
    if (head == nullptr) {
        std::mt19937 g(5);
        head = cpWeights[0].bf16((size_t)tessaril::tts_bench::kCodecVocab * kH, g, 0.02f);
    }
    return head;
}

// Weight bytes of one frame's Code Predictor: 16 positions over its layers and the 15 heads, in the
// context's format.
double cpBytesPerFrame(int kind) {
    const double q4 = kind == 8 ? 1.0 : 18.0 / 32.0, C = tessaril::tts_bench::kCpHidden,
                 CI = tessaril::tts_bench::kCpInter;
    const double cpLayer = (2048.0 * C + 2 * 1024.0 * C + C * 2048.0 + 2 * CI * C + C * CI) * q4;
    return 16.0 * tessaril::tts_bench::kCpLayers * cpLayer + 15.0 * tessaril::tts_bench::kCpBooks * C * q4;
}

// The Talker's step and the bf16 codebook-0 head.
double talkerBytesPerFrame(const Model& m, int kind) {
    return m.weightBytesPerStep(kind) + 2.0 * tessaril::tts_bench::kCodecVocab * kH;
}

// CPU time of the calling thread in ms. Over a frame the caller is never idle (it runs shares or
// waits for the workers' last ones), so its CPU time over the frame's wall time tells how much of the
// frame its core was given to other work on the machine.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec * 1e-6;
}

// The limit counters of a frame figure: the bytes it reads over the mean read rate sampled through
// the run on the same threads, beside the lowest and highest sample.
void limitCounters(benchmark::State& state, const tts_bench::ReadRateSamples& rate, double bytes, double frameMs) {
    const double limitMs = bytes / rate.mean() * 1e3;
    state.counters["read_GBps"] = rate.mean() / 1e9;
    state.counters["read_lo_GBps"] = rate.lowest() / 1e9;
    state.counters["read_hi_GBps"] = rate.highest() / 1e9;
    state.counters["frame_limit_ms"] = limitMs;
    state.counters["frame_vs_limit"] = limitMs / frameMs;
}

// One codec frame as the generation loop makes it: the Talker step, the codebook-0 head and the
// Code Predictor's fifteen codebooks (sampling and the embedding sums are small beside them; the
// speech decoder runs on its own thread and is not included). `rtf` is frame time / 80 ms.
void BM_Frame(benchmark::State& state) {
    int kind = (int)state.range(0);
    qwen_set_threads((int)state.range(1));
    Model& m = model(kind);
    const uint16_t* head = frameParts(m, kind);
    std::vector<float> p = prompt(kPrompt), hidden(kH), logits(tessaril::tts_bench::kCodecVocab);
    if (m.prefilled != kPrompt) {
        qwen_talker_prefix_key(m.ctx, 0, 0, 0, 0, 0);
        qwen_talker_prefill(m.ctx, p.data(), kPrompt);
        m.prefilled = kPrompt;
    }
    m.ctx->kv_len = kPrompt;
    int32_t codes[15];
    double talkerMs = 0, cpMs = 0;
    int64_t n = 0;
    // The read rate is sampled before, every 32 frames and after (outside the frames' own clocks).
    tts_bench::ReadRateSamples rate((int)state.range(1));
    rate.sample();
    double cpuMs = 0;
    for (auto _ : state) {
        if (n > 0 && n % 32 == 0) rate.sample();
        if (m.ctx->kv_len >= kPrompt + 64) m.ctx->kv_len = kPrompt;
        const double c0 = threadCpuMs();
        auto t0 = std::chrono::steady_clock::now();
        qwen_talker_step(m.ctx, p.data() + (size_t)(n % kPrompt) * kH, hidden.data());
        qwen_matvec_bf16(logits.data(), head, hidden.data(), tessaril::tts_bench::kCodecVocab, kH);
        auto t1 = std::chrono::steady_clock::now();
        qwen_cp_predict(m.ctx, hidden.data(), (int)((n * 131) % 2048), codes);
        auto t2 = std::chrono::steady_clock::now();
        cpuMs += threadCpuMs() - c0;
        talkerMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        cpMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        ++n;
        benchmark::DoNotOptimize(codes);
    }
    double frames = n > 0 ? (double)n : 1.0;
    state.counters["caller_on_cpu"] = talkerMs + cpMs > 0 ? cpuMs / (talkerMs + cpMs) : 0.0;
    state.counters["talker_ms"] = talkerMs / frames;
    state.counters["cp_ms"] = cpMs / frames;
    state.counters["frame_ms"] = (talkerMs + cpMs) / frames;
    state.counters["rtf"] = (talkerMs + cpMs) / frames / 80.0;
    rate.sample();
    const double talkerBytes = talkerBytesPerFrame(m, kind), cpBytes = cpBytesPerFrame(kind);
    limitCounters(state, rate, talkerBytes + cpBytes, (talkerMs + cpMs) / frames);
    state.counters["talker_vs_limit"] = talkerBytes / rate.mean() * 1e3 / (talkerMs / frames);
    state.counters["cp_vs_limit"] = cpBytes / rate.mean() * 1e3 / (cpMs / frames);
    state.SetLabel(kind == 8 ? "int8" : "Q4_0");
    qwen_set_threads(1);
}

// The streaming speech decoder at its production dimensions with random weights.
struct Decoder {
    qwen_sd_dims dims = qwen_sd_dims_production(8, 64, 10000.0f, 1e-5f, 2048);
    tovin_st* reader = nullptr;
    qwen_speech_decoder dec{};
    Decoder() {
        const char* env = std::getenv("TESSARIL_BENCH_MODEL_DIR");
        std::filesystem::path dir = env && *env ? env : "/tmp/tessaril-sd-bench";
        std::filesystem::create_directories(dir);
        std::filesystem::path file = dir / "model.safetensors";
        if (!std::filesystem::exists(file))
            tessaril::test::writeSafetensors(file, tessaril::test::randomDecoderTensors(dims, 2026));
        std::ofstream(dir / "dims.json") << tessaril::test::dimsJson(dims);
        char msg[256] = "";
        if (tovin_st_open(&reader, file.c_str(), msg, sizeof msg) != 0 ||
            qwen_speech_decoder_load_dims(&dec, reader, &dims, 1, msg, (int)sizeof msg) != 0) {
            std::fprintf(stderr, "cannot load the bench decoder: %s\n", msg);
            std::exit(1);
        }
    }
};

// The decoder thread's own team, as the generation loop sizes it. "TESSARIL_BENCH_DECODER_SHARED=1"
// puts the decoder back on the generation's pool, for comparison in the same binary;
// "TESSARIL_BENCH_DECODER_WORKERS=n" sizes the team by hand.
int pipelineDecoderWorkers(int threads) {
    const char* shared = std::getenv("TESSARIL_BENCH_DECODER_SHARED");
    if (shared && shared[0] == '1') return 0;
    const char* workers = std::getenv("TESSARIL_BENCH_DECODER_WORKERS");
    if (workers && *workers) return std::max(0, std::atoi(workers));
    return qwen_tts_decoder_workers(threads, qwen_get_num_cpus());
}

void BM_Pipeline(benchmark::State& state) {
    constexpr int kFrames = 40, kChunk = 10;
    const int kind = (int)state.range(0), threads = (int)state.range(1);
    // 0: as the engine runs it (generation never waits, the decoder takes whatever is pending);
    // 1: the first chunk cut to 2 frames and generation held back 2 chunks ahead, to compare.
    const bool holdBack = state.range(2) == 1;
    const int ahead = 2 * kChunk;
    const int decoderWorkers = pipelineDecoderWorkers(threads);
    qwen_set_threads(threads);
    Model& m = model(kind);
    const uint16_t* head = frameParts(m, kind);
    static Decoder* decoder = new Decoder();
    std::vector<float> p = prompt(kPrompt), hidden(kH), logits(tessaril::tts_bench::kCodecVocab);
    std::vector<int32_t> frames((size_t)kFrames * QWEN_SD_CODEBOOKS);
    using Clock = std::chrono::steady_clock;
    double firstAudio = 0, wall = 0, genMs = 0, decMs = 0, prefillMs = 0, firstDecodeMs = 0;
    // Frame compute split by whether a decoder chunk ran during it, and the time generation held back.
    double besideMs = 0, aloneMs = 0, holdMs = 0, computeCpuMs = 0;
    int64_t besideFrames = 0, aloneFrames = 0;
    int64_t runs = 0;
    // The read rate is sampled before every run (outside its clocks) and twice after the last.
    tts_bench::ReadRateSamples rate(threads);
    for (auto _ : state) {
        rate.sample();
        std::mutex lock;
        std::condition_variable cv;
        int produced = 0, taken = 0;
        double firstMs = -1, decodeMs = 0, firstChunkMs = 0;
        std::atomic<int> chunksStarted{0}, chunksEnded{0};
        const auto start = Clock::now();
        auto since = [&](Clock::time_point t) {
            return std::chrono::duration<double, std::milli>(t - start).count();
        };
        // As in the engine, the stream is set up and released on the generating thread, whose
        // pool of released streams hands the next request the buffers of the last.
        qwen_sd_stream s;
        qwen_sd_stream_init(&s);
        std::thread decode([&] {
            if (decoderWorkers > 0) qwen_parallel_own_team(decoderWorkers);
            for (int consumed = 0; consumed < kFrames;) {
                int want = consumed == 0 ? 2 : std::min(kChunk, kFrames - consumed), ready;
                {
                    std::unique_lock<std::mutex> g(lock);
                    cv.wait(g, [&] { return produced - consumed >= want; });
                    ready = consumed == 0 && holdBack ? want : produced - consumed;
                }
                auto t0 = Clock::now();
                chunksStarted.fetch_add(1);
                float* out = nullptr;
                int n = 0;
                if (qwen_sd_decode_stream(&decoder->dec, &s,
                                          frames.data() + (size_t)consumed * QWEN_SD_CODEBOOKS, ready, 1,
                                          &out, &n) != 0)
                    state.SkipWithError("decode failed");
                free(out);
                chunksEnded.fetch_add(1);
                auto t1 = Clock::now();
                decodeMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
                if (firstMs < 0) {
                    firstMs = since(t1);
                    firstChunkMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
                }
                {
                    std::lock_guard<std::mutex> g(lock);
                    consumed += ready;
                    taken = consumed;
                }
                cv.notify_all();
            }
            qwen_parallel_own_team(0);
        });
        qwen_talker_prefix_key(m.ctx, 0, 0, 0, 0, 0);
        qwen_talker_prefill(m.ctx, p.data(), kPrompt);
        auto genStart = Clock::now();
        prefillMs += since(genStart);
        for (int f = 0; f < kFrames; ++f) {
            int32_t* codes = frames.data() + (size_t)f * QWEN_SD_CODEBOOKS;
            const int startedBefore = chunksStarted.load();
            const bool busyBefore = startedBefore != chunksEnded.load();
            const double c0 = threadCpuMs();
            const auto f0 = Clock::now();
            qwen_talker_step(m.ctx, p.data() + (size_t)(f % kPrompt) * kH, hidden.data());
            qwen_matvec_bf16(logits.data(), head, hidden.data(), tessaril::tts_bench::kCodecVocab, kH);
            codes[0] = (f * 131) % 2048;  // random weights: the arg-max would repeat one token
            qwen_cp_predict(m.ctx, hidden.data(), codes[0], codes + 1);
            const auto f1 = Clock::now();
            const double computeMs = std::chrono::duration<double, std::milli>(f1 - f0).count();
            computeCpuMs += threadCpuMs() - c0;
            if (busyBefore || chunksStarted.load() != startedBefore) {
                besideMs += computeMs;
                ++besideFrames;
            } else {
                aloneMs += computeMs;
                ++aloneFrames;
            }
            {
                std::unique_lock<std::mutex> g(lock);
                ++produced;
                cv.notify_all();
                if (holdBack) cv.wait(g, [&] { return produced - taken < ahead; });
            }
            holdMs += std::chrono::duration<double, std::milli>(Clock::now() - f1).count();
        }
        genMs += std::chrono::duration<double, std::milli>(Clock::now() - genStart).count();
        decode.join();
        qwen_sd_stream_free(&s);
        wall += since(Clock::now());
        firstAudio += firstMs;
        decMs += decodeMs;
        firstDecodeMs += firstChunkMs;
        ++runs;
    }
    m.prefilled = 0;
    double n = runs > 0 ? (double)runs : 1.0;
    rate.sample(2);
    // Bytes one frame reads: the Talker's weights, the bf16 codebook-0 head, 16 predictor
    // positions over its layers and the 15 heads, all in the context's format.
    const double frameMs = genMs / n / kFrames;
    state.counters["first_audio_ms"] = firstAudio / n;
    state.counters["prefill_ms"] = prefillMs / n;
    state.counters["first_chunk_ms"] = firstDecodeMs / n;
    state.counters["frame_ms"] = frameMs;
    state.counters["decoder_ms"] = decMs / n / kFrames;
    state.counters["frame_beside_dec_ms"] = besideFrames > 0 ? besideMs / (double)besideFrames : 0.0;
    state.counters["frame_alone_ms"] = aloneFrames > 0 ? aloneMs / (double)aloneFrames : 0.0;
    state.counters["beside_dec_share"] = (double)besideFrames / (double)std::max<int64_t>(1, besideFrames + aloneFrames);
    state.counters["holdback_ms"] = holdMs / n / kFrames;
    state.counters["decoder_workers"] = decoderWorkers;
    state.counters["caller_on_cpu"] = besideMs + aloneMs > 0 ? computeCpuMs / (besideMs + aloneMs) : 0.0;
    state.counters["pipeline_rtf"] = wall / n / (kFrames * 80.0);
    limitCounters(state, rate, talkerBytesPerFrame(m, kind) + cpBytesPerFrame(kind), frameMs);
    state.SetLabel(std::string(kind == 8 ? "int8" : "Q4_0") + (holdBack ? " held back" : ""));
    qwen_set_threads(1);
}

}  // namespace

BENCHMARK(tts_bench::BM_MemoryBandwidth)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TalkerStep)
    ->ArgNames({"context", "bits", "threads"})
    ->ArgsProduct({{128, 1024}, {8, 4}, {2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Frame)
    ->ArgNames({"bits", "threads"})
    ->ArgsProduct({{8, 4}, {2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TalkerPrefill)
    ->ArgNames({"bits", "threads"})
    ->ArgsProduct({{8}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Pipeline)
    ->ArgNames({"bits", "threads", "holdback"})
    ->ArgsProduct({{8, 4}, {2, 4, 8}, {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
