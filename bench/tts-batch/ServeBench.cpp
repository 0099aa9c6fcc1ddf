// Reading sessions: N texts of about 15 s of speech each (188 frames) served together by
// qwen_tts_serve_continuous, against the same N texts run one after another on the single-request
// path, for N = 1, 2, 4 and 8 at 8 threads (TESSARIL_BENCH_THREADS) in one run.
//
//   cmake -B build -DTESSARIL_BUILD_BENCH=ON && cmake --build build --target tts_batch_bench
//   build/bench/tts-batch/tts_batch_bench            (TESSARIL_BENCH_TTS_MODEL=<folder> for a real model)
//
// TESSARIL_BENCH_THREADS (8), TESSARIL_BENCH_FRAMES (188, at least 32) and TESSARIL_BENCH_SESSIONS
// ("1,2,4,8") change the run for a quick look on a busy machine. TESSARIL_BENCH_WEIGHTS chooses the
// weight form: "int8" (the default, what the speech service loads) or "bf16".
//
// The model is the folder in TESSARIL_BENCH_TTS_MODEL when it holds one (an installed Qwen3-TTS
// 0.6B model); otherwise a model of the 0.6B dimensions with random bf16 weights and a production-
// size speech decoder, written once to $TESSARIL_BENCH_BATCH_DIR (default /tmp/tessaril-batch-bench).
// Every request streams (first audio is its first chunk), has a fixed seed, and stops at 188
// frames at the latest; the frames actually made are printed, so both sides are compared on the
// same work.
//
// Printed per N: audio seconds per wall second of both sides and their ratio, the time to first
// audio of every session (ms from the start of the run) and its mean against one session alone,
// and the real-time factor (wall / audio). Then the weight bytes one batched step reads (Talker,
// codec head and the Code Predictor's 16 positions), the memory read bandwidth measured in the
// same run, and their quotient: the shortest possible batched step.
#include "bench/tts-common/MemoryBandwidth.hpp"
#include "tests/tts-codec/SdTestModel.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int kFrames = 188;  // TESSARIL_BENCH_FRAMES overrides
int kThreads = 8;  // TESSARIL_BENCH_THREADS overrides

qwen_sd_dims productionDecoder() { return qwen_sd_dims_production(8, 64, 10000.0f, 1e-5f, 2048); }

int loadProductionDecoder(qwen_tts_ctx* ctx) {
    qwen_sd_dims d = productionDecoder();
    char err[256] = "";
    int rc = qwen_speech_decoder_load_dims(&ctx->speech_decoder, ctx->codec_st, &d, 1, err, sizeof err);
    if (rc != 0) fprintf(stderr, "decoder: %s\n", err);
    return rc;
}

std::string modelFolder(bool* random) {
    const char* real = getenv("TESSARIL_BENCH_TTS_MODEL");
    *random = !(real && *real && fs::exists(fs::path(real) / "config.json"));
    if (!*random) return real;
    const char* env = getenv("TESSARIL_BENCH_BATCH_DIR");
    fs::path dir = env && *env ? env : "/tmp/tessaril-batch-bench";
    fs::path model = dir / "m";
    if (!fs::exists(model / "model.safetensors")) {
        fprintf(stderr, "writing a random model of the 0.6B dimensions to %s ...\n", model.c_str());
        tts_test::TinyModelShape s;
        s.textHidden = 2048, s.hidden = 1024, s.layers = 28, s.heads = 16, s.kvHeads = 8, s.headDim = 128;
        s.inter = 3072, s.cpHidden = 1024, s.cpLayers = 5, s.cpHeads = 16, s.cpKvHeads = 8, s.cpHeadDim = 128;
        s.cpInter = 3072, s.seed = 2026;
        tts_test::writeTinyModel(model.string(), s);
        tessaril::test::writeSafetensors(model / "speech_tokenizer" / "model.safetensors",
                                         tessaril::test::randomDecoderTensors(productionDecoder(), 2026));
    }
    return model.string();
}

// Texts of 40 characters and more (the random model reads bytes as tokens): no end-of-speech boost
// before frame 6 x tokens, past the 188-frame cap.
std::string text(int i) {
    static const char* words[] = {"quiet", "harbour", "lantern", "morning", "river", "paper", "window", "garden"};
    std::string t;
    for (int w = 0; w < 7; ++w) t += std::string(words[(i + w * 3) % 8]) + (w < 6 ? " " : ".");
    return t;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Session {
    Clock::time_point first{};
    bool got = false;
    long samples = 0;
};

struct SingleSink {
    Session* s;
    Clock::time_point start;
};
int singleAudio(const float*, int count, void* user) {
    SingleSink* k = (SingleSink*)user;
    if (!k->s->got) k->s->first = Clock::now(), k->s->got = true;
    k->s->samples += count;
    return 0;
}

struct Source {
    std::mutex lock;
    std::deque<std::pair<uint64_t, qwen_serve_request>> queue;
    std::map<uint64_t, Session> sessions;
};
int nextRequest(void* u, qwen_serve_request* r, uint64_t* id, int) {
    Source* s = (Source*)u;
    std::lock_guard<std::mutex> l(s->lock);
    if (s->queue.empty()) return 0;
    *id = s->queue.front().first;
    *r = s->queue.front().second;
    s->queue.pop_front();
    return 1;
}
void onDone(void* u, uint64_t id, float* samples, int count) {
    Source* s = (Source*)u;
    std::lock_guard<std::mutex> l(s->lock);
    if (samples) s->sessions[id].samples += count;
    free(samples);
}
void onAudio(void* u, uint64_t id, const float*, int count) {
    Source* s = (Source*)u;
    std::lock_guard<std::mutex> l(s->lock);
    Session& x = s->sessions[id];
    if (!x.got) x.first = Clock::now(), x.got = true;
    x.samples += count;
}
int pending(void* u) {
    Source* s = (Source*)u;
    std::lock_guard<std::mutex> l(s->lock);
    return s->queue.empty() ? 0 : 1;
}

double bandwidthGBs() {
    static std::vector<float> buf((size_t)1 << 28, 1.0f);
    tts_bench::ReadJob job{buf.data(), buf.size(), {}};
    qwen_parallel(kThreads, tts_bench::readTask, &job);
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        qwen_parallel(kThreads, tts_bench::readTask, &job);
        double s = ms(t0, Clock::now()) / 1000.0;
        best = std::max(best, (double)buf.size() * 4 / s / 1e9);
    }
    return best;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const char* t = getenv("TESSARIL_BENCH_THREADS")) kThreads = atoi(t) > 0 ? atoi(t) : kThreads;
    if (const char* f = getenv("TESSARIL_BENCH_FRAMES")) kFrames = atoi(f) >= 32 ? atoi(f) : kFrames;
    std::vector<int> counts = {1, 2, 4, 8};
    if (const char* n = getenv("TESSARIL_BENCH_SESSIONS")) {  // e.g. "1,2,4"
        counts.clear();
        for (const char* p = n; *p;) {
            int v = atoi(p);
            if (v >= 1 && v <= 64) counts.push_back(v);
            while (*p && *p != ',') ++p;
            if (*p == ',') ++p;
        }
        if (counts.empty()) counts = {1, 2, 4, 8};
    }
    bool random = false;
    std::string folder = modelFolder(&random);
    if (random) qwen_tts_set_decoder_load_hook(loadProductionDecoder);
    const char* form = getenv("TESSARIL_BENCH_WEIGHTS");
    const bool int8 = !(form && std::string(form) == "bf16");
    qwen_set_threads(kThreads);
    qwen_tts_ctx* ctx = qwen_tts_load_ex(folder.c_str(), 1, int8 ? 1 : 0, 0);
    if (!ctx) {
        fprintf(stderr, "cannot load %s\n", folder.c_str());
        return 1;
    }
    qwen_set_threads(kThreads);
    ctx->max_new_frames = kFrames;
    ctx->streaming = 1;
    ctx->temperature = 0.9f;
    ctx->top_k = 50;
    char cap[16];
    snprintf(cap, sizeof cap, "%d", kFrames);
    setenv("QWEN_BATCH_MAX_FRAMES", cap, 1);
    printf("model: %s (%s, %s weights), %d threads, up to %d frames (%.1f s) per text\n", folder.c_str(),
           random ? "random weights, 0.6B dimensions" : "installed", int8 ? "int8" : "bf16", kThreads, kFrames,
           kFrames * 0.08);
    double oneTtfa = 0;
    for (int N : counts) {
        // One after another on the single-request path.
        std::vector<Session> single((size_t)N);
        auto s0 = Clock::now();
        long singleSamples = 0;
        for (int i = 0; i < N; ++i) {
            SingleSink sink{&single[(size_t)i], s0};
            ctx->seed = 1000u + (uint32_t)i;
            qwen_tts_set_audio_callback(ctx, singleAudio, &sink);
            float* audio = nullptr;
            int n = 0;
            std::string t = text(i);
            qwen_tts_generate(ctx, t.c_str(), &audio, &n);
            free(audio);
            singleSamples += single[(size_t)i].samples;
        }
        qwen_tts_set_audio_callback(ctx, nullptr, nullptr);
        double singleWall = ms(s0, Clock::now()) / 1000.0;
        // Served together.
        Source src;
        for (int i = 0; i < N; ++i) {
            static std::vector<std::string> keep;
            keep.push_back(text(i));
            src.queue.push_back({(uint64_t)i + 1, qwen_serve_request{keep.back().c_str(), ctx->speaker_id,
                                                                     ctx->language_id, 0.9f, 50, 1.0f, 1.05f,
                                                                     1000u + (uint32_t)i, 0, 1}});
        }
        qwen_serve_ops ops{&src, nextRequest, onDone, onAudio, pending, nullptr, nullptr, nullptr};
        auto b0 = Clock::now();
        qwen_tts_serve_continuous(ctx, N, &ops);
        double batchWall = ms(b0, Clock::now()) / 1000.0;
        long batchSamples = 0;
        double ttfaSum = 0;
        std::string ttfa;
        for (auto& [id, s] : src.sessions) {
            batchSamples += s.samples;
            double t = s.got ? ms(b0, s.first) : -1;
            ttfaSum += t;
            char b[32];
            snprintf(b, sizeof b, " %.0f", t);
            ttfa += b;
        }
        double meanTtfa = ttfaSum / N;
        if (N == 1) oneTtfa = meanTtfa;
        double singleRate = singleSamples / 24000.0 / singleWall, batchRate = batchSamples / 24000.0 / batchWall;
        printf("\nN=%d  audio %.1f s single, %.1f s batched (%ld / %ld frames)\n", N, singleSamples / 24000.0,
               batchSamples / 24000.0, singleSamples / 1920, batchSamples / 1920);
        printf("  audio s per wall s: single %.3f  batched %.3f  ratio %.2fx\n", singleRate, batchRate,
               singleRate > 0 ? batchRate / singleRate : 0.0);
        printf("  first audio per session (ms from start):%s  mean %.0f ms = %.2fx one session\n", ttfa.c_str(),
               meanTtfa, oneTtfa > 0 ? meanTtfa / oneTtfa : 0.0);
        printf("  real-time factor (wall / audio): single %.3f  batched %.3f\n", singleRate > 0 ? 1 / singleRate : 0.0,
               batchRate > 0 ? 1 / batchRate : 0.0);
    }
    const double H = ctx->hidden_size, I = ctx->intermediate_size, L = ctx->num_hidden_layers;
    const double q = ctx->num_attention_heads * ctx->head_dim, kv = ctx->num_key_value_heads * ctx->head_dim;
    const double C = ctx->cp_hidden_size, CI = ctx->cp_intermediate_size, CL = ctx->cp_num_hidden_layers;
    const double cq = ctx->cp_num_attention_heads * ctx->cp_head_dim, ckv = ctx->cp_num_key_value_heads * ctx->cp_head_dim;
    const double wb = int8 ? 1 : 2;  // bytes per weight of the transformer layers and the residual heads
    double talker = L * (q * H + 2 * kv * H + H * q + 2 * I * H + H * I) * wb;
    double head = (double)ctx->codec_vocab_size * H * 2;  // the codec head stays bf16
    double cp = 16 * CL * (cq * C + 2 * ckv * C + C * cq + 2 * CI * C + C * CI) * wb + 15.0 * ctx->codebook_size * C * wb;
    double bytes = talker + head + cp, bw = bandwidthGBs();
    printf("\nweights read per batched step: %.1f MB (Talker %.1f, codec head %.1f, Code Predictor x16 positions %.1f)\n",
           bytes / 1e6, talker / 1e6, head / 1e6, cp / 1e6);
    printf("memory read bandwidth (%d threads): %.1f GB/s -> physical limit %.2f ms per batched step (%.1f frames/s per slot)\n",
           kThreads, bw, bytes / (bw * 1e9) * 1000, bw * 1e9 / bytes);
    qwen_tts_unload(ctx);
    return 0;
}
