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
// Each N runs both sides TESSARIL_BENCH_REPEATS times (3), alternating which side goes first, since
// the one-after-another rate alone swings with the machine's load; a line per round, then medians
// with their range. Printed per N: audio seconds per wall second of both sides, the ratio of the
// medians and the range of the per-round ratios, the time to first audio of every session (ms from
// the start of the run) and its mean against one session alone, and the real-time factor (wall /
// audio); then all N as one table. Last, the weight bytes one batched step reads (Talker, codec head
// and the Code Predictor's 16 positions), the memory read bandwidth measured in the same run, and
// their quotient: the shortest possible batched step.
//
// The single-request path's first audio (the first text's, from its start) is printed for N = 1.
// Two latency figures beside them. A late joiner (every N of 2 and more, in every round): N - 1
// requests are served, and the N-th arrives once each of them has 1 s of audio out (a running
// batch); its first audio is counted from its arrival and set against one session alone (the N = 1
// served first audio, so "1" must be among the N to get the ratio). Together arrival: prompts are
// prefilled one at a time, so request i of N gets its first frame after about i prefills; from
// the lone session's time to its first frame (P: its prefill and the frame made from it) and the
// rest of its first audio (F: the next frames and the first decoder chunk), the mean first audio
// of N requests arriving together is set against (N + 1) / 2 x P + F.
#include "bench/tts-common/MemoryBandwidth.hpp"
#include "tests/tts-codec/SdTestModel.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"

#include <algorithm>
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
    std::map<uint64_t, Clock::time_point> firstFrame;  // when the serving loop made frame 0
    // A late joiner, held back until every session already queued has `joinAfterSamples` out.
    bool holding = false;
    std::pair<uint64_t, qwen_serve_request> late{};
    long joinAfterSamples = 0;
    int earlier = 0;
    Clock::time_point arrival{};
};
// Moves the late joiner into the queue once the running sessions have their audio (under lock).
void releaseLate(Source* s) {
    if (!s->holding || (int)s->sessions.size() < s->earlier) return;
    for (const auto& [id, x] : s->sessions)
        if (id != s->late.first && x.samples < s->joinAfterSamples) return;
    s->holding = false;
    s->arrival = Clock::now();
    s->queue.push_back(s->late);
}
Source* g_observed = nullptr;  // the source whose first frames the frame observer records
void onFrame(void*, int request, int frame, const int32_t*) {
    Source* s = g_observed;
    if (s == nullptr || frame != 0) return;
    std::lock_guard<std::mutex> l(s->lock);
    s->firstFrame.emplace((uint64_t)request, Clock::now());
}
int nextRequest(void* u, qwen_serve_request* r, uint64_t* id, int) {
    Source* s = (Source*)u;
    std::lock_guard<std::mutex> l(s->lock);
    releaseLate(s);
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
    releaseLate(s);
    return s->queue.empty() && !s->holding ? 0 : 1;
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

// Median with the smallest and largest value of a set of runs.
struct Spread {
    double median = 0, lo = 0, hi = 0;
    std::string text(int decimals) const {
        char b[96];
        snprintf(b, sizeof b, "%.*f [%.*f-%.*f]", decimals, median, decimals, lo, decimals, hi);
        return b;
    }
};
Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

struct SideResult {
    double rate = 0;      // audio seconds per wall second
    long samples = 0;
    std::vector<double> ttfa;  // served side: first audio of every session, ms from the start
    double meanTtfa = 0;
    double firstFrame = 0;  // served side: mean time to the sessions' first frames, ms from the start
};

// The N texts one after another on the single-request path.
SideResult runSequential(qwen_tts_ctx* ctx, int N) {
    std::vector<Session> single((size_t)N);
    auto s0 = Clock::now();
    SideResult r;
    for (int i = 0; i < N; ++i) {
        SingleSink sink{&single[(size_t)i], s0};
        ctx->seed = 1000u + (uint32_t)i;
        // Each text prefilled whole, as serving does: a prompt that begins like the previous one
        // would otherwise step its remaining tokens one by one, which is slower (the strict side).
        ctx->last_prompt_count = 0;
        qwen_tts_set_audio_callback(ctx, singleAudio, &sink);
        float* audio = nullptr;
        int n = 0;
        std::string t = text(i);
        qwen_tts_generate(ctx, t.c_str(), &audio, &n);
        free(audio);
        r.samples += single[(size_t)i].samples;
    }
    qwen_tts_set_audio_callback(ctx, nullptr, nullptr);
    double wall = ms(s0, Clock::now()) / 1000.0;
    r.rate = wall > 0 ? r.samples / 24000.0 / wall : 0.0;
    r.meanTtfa = single[0].got ? ms(s0, single[0].first) : -1;  // the first text's, as one request alone
    return r;
}

qwen_serve_request request(qwen_tts_ctx* ctx, int i) {
    static std::vector<std::string> keep = [] {
        std::vector<std::string> t;
        for (int i = 0; i < 64; ++i) t.push_back(text(i));
        return t;
    }();
    return qwen_serve_request{keep[(size_t)i].c_str(), ctx->speaker_id, ctx->language_id, 0.9f, 50, 1.0f, 1.05f,
                              1000u + (uint32_t)i, 0, 1};
}

// The same N texts served together.
SideResult runServed(qwen_tts_ctx* ctx, int N) {
    Source src;
    for (int i = 0; i < N; ++i) src.queue.push_back({(uint64_t)i + 1, request(ctx, i)});
    qwen_serve_ops ops{&src, nextRequest, onDone, onAudio, pending, nullptr, nullptr, nullptr};
    g_observed = &src;
    auto b0 = Clock::now();
    qwen_tts_serve_continuous(ctx, N, &ops);
    double wall = ms(b0, Clock::now()) / 1000.0;
    g_observed = nullptr;
    SideResult r;
    double sum = 0, frameSum = 0;
    for (int i = 0; i < N; ++i) {
        const Session& s = src.sessions[(uint64_t)i + 1];
        r.samples += s.samples;
        double t = s.got ? ms(b0, s.first) : -1;
        r.ttfa.push_back(t);
        sum += t;
        auto f = src.firstFrame.find((uint64_t)i + 1);
        frameSum += f != src.firstFrame.end() ? ms(b0, f->second) : -1;
    }
    r.meanTtfa = sum / N;
    r.firstFrame = frameSum / N;
    r.rate = wall > 0 ? r.samples / 24000.0 / wall : 0.0;
    return r;
}

// N - 1 texts served, and the N-th arriving once each of them has 1 s of audio out: the joiner's
// first audio in ms from its arrival (-1 when it got none).
double runLateJoiner(qwen_tts_ctx* ctx, int N) {
    Source src;
    for (int i = 0; i < N - 1; ++i) src.queue.push_back({(uint64_t)i + 1, request(ctx, i)});
    src.holding = true;
    src.late = {(uint64_t)N, request(ctx, N - 1)};
    src.joinAfterSamples = 24000;
    src.earlier = N - 1;
    qwen_serve_ops ops{&src, nextRequest, onDone, onAudio, pending, nullptr, nullptr, nullptr};
    qwen_tts_serve_continuous(ctx, N, &ops);
    const Session& s = src.sessions[(uint64_t)N];
    return s.got && !src.holding ? ms(src.arrival, s.first) : -1;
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
    // Every N runs both sides `repeats` times, alternating which goes first, so that a change of
    // the machine's load hits both alike; medians are reported with their spread.
    int repeats = 3;
    if (const char* r = getenv("TESSARIL_BENCH_REPEATS")) repeats = atoi(r) >= 1 ? atoi(r) : repeats;
    printf("each N: %d rounds of one-after-another and served runs, alternating which goes first; medians [min-max]\n",
           repeats);
    qwen_batch_set_frame_observer(onFrame, nullptr);
    struct Summary {
        int N;
        Spread single, batched, ratio, ttfa, joiner;
        double bound = 0;  // (N + 1) / 2 x P + F from the lone session's figures
    };
    std::vector<Summary> table;
    double oneTtfa = 0, oneFrame = 0;
    for (int N : counts) {
        std::vector<double> singleRates, batchRates, ratios, meanTtfas, firstFrames, joiners, singleTtfas;
        std::vector<std::vector<double>> sessionTtfa((size_t)N);
        long singleFrames = 0, batchFrames = 0;
        for (int round = 0; round < repeats; ++round) {
            SideResult a, b;
            if (round % 2 == 0) a = runSequential(ctx, N), b = runServed(ctx, N);
            else b = runServed(ctx, N), a = runSequential(ctx, N);
            singleRates.push_back(a.rate);
            batchRates.push_back(b.rate);
            ratios.push_back(a.rate > 0 ? b.rate / a.rate : 0.0);
            meanTtfas.push_back(b.meanTtfa);
            singleTtfas.push_back(a.meanTtfa);
            firstFrames.push_back(b.firstFrame);
            for (int i = 0; i < N; ++i) sessionTtfa[(size_t)i].push_back(b.ttfa[(size_t)i]);
            singleFrames = a.samples / 1920, batchFrames = b.samples / 1920;
            double joiner = N >= 2 ? runLateJoiner(ctx, N) : 0.0;
            if (N >= 2) joiners.push_back(joiner);
            printf("  N=%d round %d (%s first): single %.3f  batched %.3f audio s per wall s  ratio %.2fx  first audio "
                   "mean %.0f ms  first frame mean %.0f ms",
                   N, round + 1, round % 2 == 0 ? "single" : "served", a.rate, b.rate, ratios.back(), b.meanTtfa,
                   b.firstFrame);
            if (N >= 2) printf("  late joiner's first audio %.0f ms", joiner);
            printf("\n");
        }
        Summary row{N, spread(singleRates), spread(batchRates), spread(ratios), spread(meanTtfas), spread(joiners)};
        if (N == 1) oneTtfa = row.ttfa.median, oneFrame = spread(firstFrames).median;
        if (oneTtfa > 0) row.bound = (N + 1) / 2.0 * oneFrame + (oneTtfa - oneFrame);
        table.push_back(row);
        printf("\nN=%d  %ld frames single, %ld frames batched (last round)\n", N, singleFrames, batchFrames);
        printf("  audio s per wall s: single %s  batched %s  ratio of medians %.2fx (per round %s)\n",
               row.single.text(3).c_str(), row.batched.text(3).c_str(),
               row.single.median > 0 ? row.batched.median / row.single.median : 0.0, row.ratio.text(2).c_str());
        std::string perSession;
        for (int i = 0; i < N; ++i) perSession += " " + spread(sessionTtfa[(size_t)i]).text(0);
        printf("  first audio per session (ms from start, median [min-max]):%s\n", perSession.c_str());
        printf("  first audio mean %s ms = %.2fx one session\n", row.ttfa.text(0).c_str(),
               oneTtfa > 0 ? row.ttfa.median / oneTtfa : 0.0);
        if (N == 1)
            printf("  one session: first frame %.0f ms (P: prefill and its frame), then %.0f ms to first audio (F); "
                   "the single-request path's first audio %s ms\n",
                   oneFrame, oneTtfa - oneFrame, spread(singleTtfas).text(0).c_str());
        else if (row.bound > 0)
            printf("  together arrival: mean first audio / ((N + 1) / 2 x P + F = %.0f ms) = %.2fx\n", row.bound,
                   row.ttfa.median / row.bound);
        if (N >= 2)
            printf("  late joiner (after N - 1 = %d running): first audio %s ms from arrival = %.2fx one session\n",
                   N - 1, row.joiner.text(0).c_str(), oneTtfa > 0 ? row.joiner.median / oneTtfa : 0.0);
        printf("  real-time factor (wall / audio, medians): single %.3f  batched %.3f\n",
               row.single.median > 0 ? 1 / row.single.median : 0.0, row.batched.median > 0 ? 1 / row.batched.median : 0.0);
    }
    printf("\n| N | single audio s/s | batched audio s/s | ratio of medians | ratio per round | first audio mean (ms) | "
           "x one session | x (N+1)/2 P + F | late joiner (ms) | x one session | RTF single | RTF batched |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Summary& r : table)
        printf("| %d | %s | %s | %.2fx | %s | %s | %.2fx | %.2fx | %s | %.2fx | %.3f | %.3f |\n", r.N,
               r.single.text(3).c_str(), r.batched.text(3).c_str(),
               r.single.median > 0 ? r.batched.median / r.single.median : 0.0, r.ratio.text(2).c_str(),
               r.ttfa.text(0).c_str(), oneTtfa > 0 ? r.ttfa.median / oneTtfa : 0.0,
               r.bound > 0 ? r.ttfa.median / r.bound : 0.0, r.N >= 2 ? r.joiner.text(0).c_str() : "-",
               r.N >= 2 && oneTtfa > 0 ? r.joiner.median / oneTtfa : 0.0, r.single.median > 0 ? 1 / r.single.median : 0.0,
               r.batched.median > 0 ? 1 / r.batched.median : 0.0);
    qwen_batch_set_frame_observer(nullptr, nullptr);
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
