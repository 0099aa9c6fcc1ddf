// Whole-model load and the generation loop on a tiny random model: codes and logits against the
// independent reference, end-of-speech rules, frame budget, decoder hand-off batches, cancellation
// and the load's refusals. The speech decoder is replaced by a recording hook that returns 1920
// samples per frame, each sample holding its frame's index.
#include "tts-service/kernels/qwen_decoder_pool.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_code_predictor.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"

#include "tests/support/TempDir.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using namespace tts_test;

namespace {

std::string modelDir() {
    static tessaril::test::TempDir dir{"tts-gen"};
    static bool written = false;
    if (!written) {
        writeTinyModel((dir.path() / "m").string(), TinyModelShape{});
        written = true;
    }
    return (dir.path() / "m").string();
}

// Recording decoder: frames handed over per call, in order.
struct Recorder {
    std::mutex lock;
    std::vector<int> chunks;      // frames per decode call
    std::vector<int32_t> frames;  // every frame's 16 codes
    int streamInits = 0, streamFrees = 0;
    int decodedFrames = 0;
    std::vector<int> teamWorkers;  // workers of the decoding thread's own team, per call
};
Recorder g_rec;
std::condition_variable g_decoded;  // signalled after every recorded decode

int recordDecode(qwen_tts_ctx*, const int32_t* frames, int n, float** samples, int* count) {
    std::lock_guard<std::mutex> l(g_rec.lock);
    g_rec.chunks.push_back(n);
    g_rec.teamWorkers.push_back(qwen_parallel_own_team_workers());
    g_rec.frames.insert(g_rec.frames.end(), frames, frames + (size_t)n * 16);
    float* s = (float*)malloc(sizeof(float) * 1920 * (size_t)n);
    for (int f = 0; f < n; ++f)
        for (int i = 0; i < 1920; ++i) s[(size_t)f * 1920 + i] = (float)(g_rec.decodedFrames + f);
    g_rec.decodedFrames += n;
    *samples = s;
    *count = 1920 * n;
    g_decoded.notify_all();
    return 0;
}
void recordInit(qwen_tts_ctx*) { g_rec.streamInits++; }
void recordFree(qwen_tts_ctx*) { g_rec.streamFrees++; }
int noDecoderLoad(qwen_tts_ctx*) { return 0; }

struct Engine {
    qwen_tts_ctx* ctx = nullptr;
    Engine(int int8 = 0, int int4 = 0) {
        {
            std::lock_guard<std::mutex> l(g_rec.lock);
            g_rec.chunks.clear();
            g_rec.teamWorkers.clear();
            g_rec.frames.clear();
            g_rec.decodedFrames = 0;
            g_rec.streamInits = g_rec.streamFrees = 0;
        }
        qwen_tts_set_decoder_hooks(recordDecode, recordInit, recordFree);
        qwen_tts_set_decoder_load_hook(noDecoderLoad);
        testing::internal::CaptureStderr();
        ctx = qwen_tts_load_ex(modelDir().c_str(), 1, int8, int4);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(ctx, nullptr) << err;
        if (ctx) {
            ctx->max_new_frames = 12;
            ctx->eos_strategy = 0;
        }
    }
    ~Engine() {
        qwen_tts_unload(ctx);
        qwen_tts_set_decoder_hooks(nullptr, nullptr, nullptr);
        qwen_tts_set_decoder_load_hook(nullptr);
    }
};

struct Observed {
    std::vector<float> logits0;  // frames x 3072 (every frame whose logits were made)
    std::vector<int32_t> codes;  // emitted frames x 16
    std::vector<float> cpNow;    // the Code Predictor's heads of the current frame
    std::vector<float> cpLogits;  // emitted frames x 15 x 2048
};
void observe(void* user, int, const float* logits, int count, const int32_t* codes) {
    Observed* o = (Observed*)user;
    if (logits) o->logits0.insert(o->logits0.end(), logits, logits + count);
    if (codes) {
        o->codes.insert(o->codes.end(), codes, codes + 16);
        o->cpLogits.insert(o->cpLogits.end(), o->cpNow.begin(), o->cpNow.end());
    }
}

// Cloned voices of the reference comparison.
enum Voice { kPreset, kXvector, kInContext };
std::vector<float> testXvector() {
    std::vector<float> x(64);
    for (int i = 0; i < 64; ++i) x[i] = 0.3f * std::sin(0.7f * (float)i);
    return x;
}
std::vector<int32_t> testRefCodes() {
    std::vector<int32_t> c(3 * 16);
    for (size_t i = 0; i < c.size(); ++i) c[i] = (int32_t)((i * 389 + 11) % 2048);
    return c;
}

struct Settings {
    const char* name;
    const char* text;
    uint32_t seed;
    float temperature;
    int topK;
    float topP;
    float penalty;
    int greedyFrames;
    int maxFrames;
    int eosStrategy;
    float framesPerToken, slope, cap;
    int languageId;
    Voice voice = kPreset;
    bool stream = false;
};

void apply(qwen_tts_ctx* ctx, const Settings& s) {
    ctx->seed = s.seed;
    ctx->temperature = s.temperature;
    ctx->top_k = s.topK;
    ctx->top_p = s.topP;
    ctx->repetition_penalty = s.penalty;
    ctx->greedy_frames = s.greedyFrames;
    ctx->max_new_frames = s.maxFrames;
    ctx->eos_strategy = s.eosStrategy;
    ctx->eos_frames_per_token = s.framesPerToken;
    ctx->eos_slope = s.slope;
    ctx->eos_cap = s.cap;
    ctx->language_id = s.languageId;
    if (s.voice != kPreset) {
        std::vector<float> x = testXvector();
        std::vector<int32_t> c = testRefCodes();
        bool icl = s.voice == kInContext;
        ASSERT_EQ(qwen_tts_set_voice(ctx, x.data(), 64, icl ? c.data() : nullptr, icl ? 3 : 0, nullptr,
                                     icl ? "ref words" : nullptr, icl ? 0 : 1),
                  0);
    }
}

std::string settingsJson(const qwen_tts_ctx* c, const Settings& s) {
    std::ostringstream j;
    j.precision(9);
    j << "{\"text\":\"" << s.text << "\",\"seed\":" << s.seed << ",\"temperature\":" << s.temperature
      << ",\"top_k\":" << s.topK << ",\"top_p\":" << s.topP << ",\"repetition_penalty\":" << s.penalty
      << ",\"greedy_frames\":" << s.greedyFrames << ",\"max_new_frames\":" << s.maxFrames
      << ",\"eos_strategy\":" << s.eosStrategy << ",\"eos_suppress_frames\":" << c->eos_suppress_frames
      << ",\"eos_frames_per_token\":" << s.framesPerToken << ",\"eos_ramp_factor\":" << c->eos_ramp_factor
      << ",\"eos_v2_offset\":" << c->eos_v2_offset << ",\"eos_slope\":" << s.slope << ",\"eos_cap\":" << s.cap
      << ",\"eos_topk\":" << c->eos_topk << ",\"language_id\":" << s.languageId
      << ",\"speaker_id\":" << c->speaker_id << ",\"stream_layout\":" << (s.stream ? 1 : 0);
    if (s.voice != kPreset) {
        j << ",\"xvector\":[";
        std::vector<float> x = testXvector();
        for (size_t i = 0; i < x.size(); ++i) j << (i ? "," : "") << x[i];
        j << "]";
    }
    if (s.voice == kInContext) {
        j << ",\"ref_text\":\"ref words\",\"ref_codes\":[";
        std::vector<int32_t> c = testRefCodes();
        for (int f = 0; f < 3; ++f) {
            j << (f ? "," : "") << "[";
            for (int k = 0; k < 16; ++k) j << (k ? "," : "") << c[(size_t)f * 16 + k];
            j << "]";
        }
        j << "]";
    }
    j << "}";
    return j.str();
}

}  // namespace

TEST(TtsGenerate, CodesAndLogitsMatchTheReference) {
    const Settings cases[] = {
        {"greedy", "hello", 1, 0.9f, 50, 1.0f, 1.05f, 100, 10, 0, 3.0f, 0.5f, 10.0f, -1},
        {"sampled", "Say it twice.", 42, 0.9f, 50, 1.0f, 1.05f, 0, 10, 0, 3.0f, 0.5f, 10.0f, 2050},
        {"sampled, top-k 5, top-p 0.8", "abc", 7, 1.3f, 5, 0.8f, 1.2f, 2, 10, 0, 3.0f, 0.5f, 10.0f, -1},
        // The end-of-speech ramp starts at frame 2 x 0.2 x 3 = 1.2 and wins from frame 2 on.
        {"ramp ends speech", "abc", 3, 0.9f, 50, 1.0f, 1.05f, 0, 10, 1, 0.2f, 200.0f, 1000.0f, -1},
        {"x-vector voice", "voice", 5, 0.2f, 50, 1.0f, 1.05f, 0, 10, 0, 3.0f, 0.5f, 10.0f, 2055, kXvector},
        {"in-context voice", "voice", 6, 0.9f, 50, 1.0f, 1.05f, 0, 10, 0, 3.0f, 0.5f, 10.0f, -1, kInContext},
        {"streaming layout", "stream it", 8, 0.9f, 50, 1.0f, 1.05f, 0, 10, 0, 3.0f, 0.5f, 10.0f, -1, kPreset, true},
        {"streaming in-context", "stream", 9, 0.9f, 50, 1.0f, 1.05f, 0, 10, 0, 3.0f, 0.5f, 10.0f, -1, kInContext,
         true},
    };
    for (const Settings& s : cases) {
        SCOPED_TRACE(s.name);
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        apply(e.ctx, s);
        if (s.stream) setenv("QWEN_TTS_STREAM_LAYOUT", "1", 1);
        setenv("QWEN_ICL_TRIM_FRAMES", "0", 1);
        Observed o;
        o.cpNow.resize(15 * 2048);
        qwen_tts_set_frame_observer(observe, &o);
        qwen_cp_capture_logits(o.cpNow.data());
        float* audio = nullptr;
        int count = -1;
        int rc = qwen_tts_generate(e.ctx, s.text, &audio, &count);
        qwen_tts_set_frame_observer(nullptr, nullptr);
        qwen_cp_capture_logits(nullptr);
        unsetenv("QWEN_TTS_STREAM_LAYOUT");
        unsetenv("QWEN_ICL_TRIM_FRAMES");
        ASSERT_EQ(rc, 0);

        tessaril::test::TempDir io("tts-gen-ref");
        std::string dir = io.path().string();
        std::ofstream(dir + "/settings.json") << settingsJson(e.ctx, s);
        ASSERT_EQ(runPython(toolPath("tts_generate_reference.py"), {"generate", modelDir(), dir + "/settings.json", dir}), 0);
        std::vector<float> wantLogits = readFloats(dir + "/logits0.bin");
        std::vector<int32_t> wantCodes = readInts(dir + "/codes.bin");

        EXPECT_EQ(o.codes, wantCodes);
        EXPECT_LT(maxDiff(o.logits0, wantLogits), 1e-4f);
        // The predictor's own cache keeps bf16-truncated keys: a last-bit difference of its input
        // (the Talker's state) can move a key to the neighbouring bf16 value, which shifts its
        // logits by a few 1e-3. The predictor alone is held to 1e-4 in CodePredictorTest.
        EXPECT_LT(maxDiff(o.cpLogits, readFloats(dir + "/cp_logits.bin")), 2e-2f);
        int frames = (int)wantCodes.size() / 16;
        EXPECT_EQ(e.ctx->frame_count, frames);
        EXPECT_EQ(frames, std::string(s.name) == "ramp ends speech" ? 2 : 10);
        // Without a callback the samples come back to the caller, in frame order.
        ASSERT_EQ(count, frames * 1920);
        ASSERT_NE(audio, nullptr);
        for (int f = 0; f < frames; ++f) EXPECT_EQ(audio[(size_t)f * 1920 + 7], (float)f);
        free(audio);
        EXPECT_EQ(g_rec.frames, wantCodes);  // the decoder saw exactly the emitted frames
        EXPECT_EQ(g_rec.streamInits, 1);
        EXPECT_EQ(g_rec.streamFrees, 1);
    }
}

TEST(TtsGenerate, EndOfSpeechRulesShapeTheLogits) {
    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    qwen_tts_ctx* c = e.ctx;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-5.0f, 5.0f);
    std::vector<float> base(3072);
    for (float& v : base) v = u(rng);
    base[2150] = -4.9f;
    base[5] = NAN;
    base[6] = 250.0f;
    base[7] = -300.0f;
    struct Case {
        const char* name;
        int strategy;
        int frame;
        float expectDelta;  // added to the clamped end-of-speech logit; NAN = suppressed
    };
    // Defaults with 10 text tokens: v1 ramps from frame 60, v2 from 2 x (30 + 18) = 96.
    const Case cases[] = {{"v1 before the ramp", 1, 60, 0.0f},     {"v1 first ramp frame", 1, 61, 0.5f},
                          {"v1 capped", 1, 80, 10.0f},             {"v1 far past", 1, 500, 10.0f},
                          {"v2 before its later ramp", 2, 61, 0.0f}, {"v2 ramp", 2, 97, 0.5f},
                          {"suppressed at the start", 1, 1, NAN},  {"off", 0, 1000, 0.0f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->eos_strategy = k.strategy;
        std::vector<float> l = base;
        qwen_tts_shape_logits(c, l.data(), k.frame, 10);
        EXPECT_EQ(l[5], -100.0f);
        EXPECT_EQ(l[6], 100.0f);
        EXPECT_EQ(l[7], -100.0f);
        for (int i = 2048; i < 3072; ++i) {
            if (i == 2150) continue;
            ASSERT_EQ(l[i], -1e30f) << i;
        }
        if (std::isnan(k.expectDelta)) EXPECT_EQ(l[2150], -1e30f);
        else EXPECT_FLOAT_EQ(l[2150], -4.9f + k.expectDelta);
    }
    // topk: from frame 2 on, end of speech is lifted to the 50th largest logit, never lowered.
    c->eos_strategy = 3;
    std::vector<float> l = base;
    qwen_tts_shape_logits(c, l.data(), 2, 10);
    std::vector<float> sorted(l.begin(), l.begin() + 2048);
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    EXPECT_EQ(l[2150], sorted[49]);
    l = base;
    l[2150] = 99.0f;
    qwen_tts_shape_logits(c, l.data(), 2, 10);
    EXPECT_EQ(l[2150], 99.0f);
    l = base;
    qwen_tts_shape_logits(c, l.data(), 1, 10);
    EXPECT_EQ(l[2150], -1e30f);
}

TEST(TtsGenerate, DecoderReceivesTwoFramesFirstThenBatchesOfTen) {
    struct Delivery {
        std::vector<int> chunkSamples;
        std::vector<float> samples;
    };
    auto deliver = [](const float* s, int n, void* user) {
        Delivery* d = (Delivery*)user;
        d->chunkSamples.push_back(n);
        d->samples.insert(d->samples.end(), s, s + n);
        return 0;
    };
    // Frames a step apart (the poll runs once per frame), and frames as fast as the tiny model makes them,
    // as on a busy machine where several frames pile up before the decoder thread wakes. The first chunk
    // is wanted at two frames, later ones at ten; each takes all that is pending, so none but the last is
    // smaller, and with frames a step apart the first is exactly two.
    struct Pace {
        const char* what;
        bool overlap;
        bool waitForFirstChunk;  // the third frame comes only once the first chunk is decoded
    } paces[] = {{"decoder thread, third frame after the first chunk", true, true},
                 {"decoder thread, frames at full speed", true, false},
                 {"QWEN_NO_OVERLAP", false, false}};
    for (const Pace& pace : paces) {
        SCOPED_TRACE(pace.what);
        const bool overlap = pace.overlap;
        if (!overlap) setenv("QWEN_NO_OVERLAP", "1", 1);
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        e.ctx->max_new_frames = 37;
        // The whole budget: end of speech is held back for every frame, and the sampling seed is fixed (by
        // default it is the load time, and a random model can otherwise end speech early on some seeds).
        e.ctx->eos_suppress_frames = 37;
        e.ctx->seed = 7;
        e.ctx->streaming = 1;
        static bool waitForFirstChunk;
        static int framesMade;
        waitForFirstChunk = pace.waitForFirstChunk;
        framesMade = 0;
        // Runs after each frame is handed over.
        e.ctx->cancel_callback = [](void*) {
            if (waitForFirstChunk && ++framesMade == 2) {
                std::unique_lock<std::mutex> l(g_rec.lock);
                g_decoded.wait(l, [] { return !g_rec.chunks.empty(); });
            }
            return 0;
        };
        Delivery d;
        qwen_tts_set_audio_callback(e.ctx, deliver, &d);
        float* audio = (float*)1;
        int count = 0;
        ASSERT_EQ(qwen_tts_generate(e.ctx, "streaming", &audio, &count), 0);
        unsetenv("QWEN_NO_OVERLAP");
        EXPECT_EQ(audio, nullptr);  // the samples went to the callback
        std::vector<int> chunks = g_rec.chunks;
        // Every generated frame is decoded once and delivered in order.
        int frames = 0;
        for (int c : chunks) frames += c;
        EXPECT_EQ(frames, 37) << ::testing::PrintToString(chunks);
        ASSERT_GE(frames, 3);
        EXPECT_EQ(count, frames * 1920) << ::testing::PrintToString(chunks);
        ASSERT_EQ((int)d.samples.size(), frames * 1920) << ::testing::PrintToString(d.chunkSamples);
        for (int f = 0; f < frames; ++f) ASSERT_EQ(d.samples[(size_t)f * 1920], (float)f);
        if (overlap) {
            // At full speed a loaded machine may make every frame before the decoder thread wakes once, so
            // only the paced run is sure to see more than one chunk.
            if (pace.waitForFirstChunk) ASSERT_GE(chunks.size(), 2u);
            ASSERT_GE(chunks.size(), 1u);
            EXPECT_GE(chunks[0], 2);
            if (pace.waitForFirstChunk) {
                EXPECT_EQ(chunks[0], 2);
            }
            for (size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_GE(chunks[i], 10) << i;
        } else {
            EXPECT_EQ(chunks, std::vector<int>{frames});
        }
    }
}

// Generation never waits for the audio: while the sink still holds the first chunk, the frames run on
// to the frame limit, and the decoder then takes all of them at once.
std::mutex g_paceLock;
std::condition_variable g_paced;
int g_framesMade = 0;
bool g_sinkEntered = false;

TEST(TtsGenerate, GenerationRunsOnWhileTheSinkHoldsTheFirstChunk) {
    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    e.ctx->max_new_frames = 30;
    e.ctx->eos_suppress_frames = 30;
    e.ctx->seed = 7;
    e.ctx->streaming = 1;
    g_framesMade = 0;
    g_sinkEntered = false;
    // The second frame waits (bounded) until the sink holds the first chunk, so the decoder thread has taken
    // it however loaded the machine is; from then on the frames run on while the sink still holds it.
    e.ctx->cancel_callback = [](void*) {
        std::unique_lock<std::mutex> l(g_paceLock);
        ++g_framesMade;
        g_paced.notify_all();
        if (g_framesMade == 2) g_paced.wait_for(l, std::chrono::seconds(20), [] { return g_sinkEntered; });
        return 0;
    };
    struct Sink {
        bool sawAllFrames = false;
        std::vector<int> chunks;
    } sink;
    qwen_tts_set_audio_callback(
        e.ctx,
        [](const float*, int n, void* user) {
            Sink* s = (Sink*)user;
            if (s->chunks.empty()) {
                // A slow sink: the first chunk plays until every frame has been made (bounded, so that a
                // loop that waits for the sink fails here instead of hanging).
                std::unique_lock<std::mutex> l(g_paceLock);
                g_sinkEntered = true;
                g_paced.notify_all();
                s->sawAllFrames = g_paced.wait_for(l, std::chrono::seconds(20), [] { return g_framesMade >= 30; });
            }
            s->chunks.push_back(n / 1920);
            return 0;
        },
        &sink);
    float* audio = nullptr;
    int count = 0;
    ASSERT_EQ(qwen_tts_generate(e.ctx, "a slow sink", &audio, &count), 0);
    EXPECT_TRUE(sink.sawAllFrames);
    EXPECT_EQ(count, 30 * 1920);
    // After the first chunk the decoder took everything that had piled up, in one go.
    ASSERT_EQ(sink.chunks.size(), 2u) << ::testing::PrintToString(sink.chunks);
    EXPECT_EQ(sink.chunks[0] + sink.chunks[1], 30);
}

// The decoder thread gets threads of its own from what the generation leaves of the machine, at most
// as many as the generation uses, itself among them; with fewer than two left it shares the pool.
TEST(TtsGenerate, DecoderTeamTakesTheProcessorsTheGenerationLeaves) {
    struct Case {
        int engineThreads, cpus, workers;
    } cases[] = {{8, 15, 6}, {8, 16, 7}, {8, 32, 7}, {4, 15, 3}, {4, 8, 3}, {2, 15, 1}, {4, 6, 1},
                 {8, 9, 0},  {8, 8, 0},  {4, 4, 0},  {1, 15, 0}, {0, 15, 0}, {12, 8, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(qwen_tts_decoder_workers(c.engineThreads, c.cpus), c.workers)
            << c.engineThreads << " threads on " << c.cpus << " processors";
}

// Every chunk the decoder thread decodes runs on that thread's own team, sized by the rule above for
// the generation's threads on this machine; decoded after the last frame on the generating thread, it
// stays on the shared pool. The generating thread never holds a team.
TEST(TtsGenerate, DecoderThreadDecodesOnATeamOfItsOwn) {
    for (bool overlap : {true, false}) {
        SCOPED_TRACE(overlap ? "decoder thread" : "QWEN_NO_OVERLAP");
        if (!overlap) setenv("QWEN_NO_OVERLAP", "1", 1);
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        qwen_set_threads(4);
        e.ctx->max_new_frames = 24;
        e.ctx->eos_suppress_frames = 24;
        e.ctx->seed = 7;
        e.ctx->streaming = 1;
        int delivered = 0;
        qwen_tts_set_audio_callback(
            e.ctx, [](const float*, int, void* u) { return ++*(int*)u > 0 ? 0 : 1; }, &delivered);
        float* audio = nullptr;
        int count = 0;
        const int rc = qwen_tts_generate(e.ctx, "a team of its own", &audio, &count);
        unsetenv("QWEN_NO_OVERLAP");
        const int want = overlap ? qwen_tts_decoder_workers(4, qwen_get_num_cpus()) : 0;
        qwen_set_threads(1);
        ASSERT_EQ(rc, 0);
        ASSERT_FALSE(g_rec.teamWorkers.empty());
        EXPECT_GE(delivered, 1);
        for (int w : g_rec.teamWorkers) EXPECT_EQ(w, want) << ::testing::PrintToString(g_rec.chunks);
        EXPECT_EQ(qwen_parallel_own_team_workers(), 0);
    }
}

// Each generation claims the execution budget: the first one with several threads prints the budget
// line, later ones print nothing, and with one thread nothing is claimed or printed.
TEST(TtsGenerate, TheFirstGenerationWithSeveralThreadsPrintsTheBudgetLine) {
    const std::string line = "execution budget: decoder pool requested=";
    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    e.ctx->max_new_frames = 2;
    const struct {
        int threads;
        int lines;
    } runs[] = {{1, 0}, {4, 1}, {4, 0}};
    qwen_sd_pool_reset_latches();
    for (const auto& r : runs) {
        qwen_set_threads(r.threads);
        float* audio = nullptr;
        int count = 0;
        testing::internal::CaptureStderr();
        const int rc = qwen_tts_generate(e.ctx, "budget", &audio, &count);
        const std::string err = testing::internal::GetCapturedStderr();
        free(audio);
        EXPECT_EQ(rc, 0);
        int found = 0;
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++found;
        EXPECT_EQ(found, r.lines) << r.threads << " threads: " << err;
        if (r.lines) EXPECT_NE(err.find("[cli] " + line), std::string::npos) << err;
    }
    qwen_set_threads(1);
    qwen_sd_pool_reset_latches();
}

TEST(TtsGenerate, FrameBudgetAndPromptLength) {
    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    e.ctx->max_new_frames = 5;
    float* audio = nullptr;
    int count = 0;
    ASSERT_EQ(qwen_tts_generate(e.ctx, "five", &audio, &count), 0);
    EXPECT_EQ(e.ctx->frame_count, 5);
    EXPECT_EQ(count, 5 * 1920);
    free(audio);

    // Prompt: 3 role rows + 5 codec prefix rows + the text bytes + text end + codec begin.
    e.ctx->max_new_frames = 8192;
    std::string over(8193 - 10, 'a');
    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_tts_generate(e.ctx, over.c_str(), &audio, &count), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: prompt too long (8193 tokens > RoPE cache 8192)"),
              std::string::npos);
    std::string exact(8192 - 10, 'a');
    audio = (float*)1;
    count = -1;
    ASSERT_EQ(qwen_tts_generate(e.ctx, exact.c_str(), &audio, &count), 0);
    EXPECT_EQ(e.ctx->prompt_len, 8192);
    EXPECT_EQ(e.ctx->frame_count, 0);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(count, 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_tts_generate(e.ctx, "", &audio, &count), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: text tokenization failed"), std::string::npos);
}

// Frames that never reach audio, or frames whose residual codes were never predicted, are a failed
// call, not a successful one: the decoder hand-off array cannot be had, the decoder refuses every
// chunk, or the Code Predictor cannot get its scratch vector.
int refuseDecode(qwen_tts_ctx*, const int32_t*, int, float**, int*) { return -1; }

TEST(TtsGenerate, FramesThatNeverBecomeAudioFailTheCall) {
    struct Case {
        const char* name;
        bool failFeed, refuseEveryChunk, failPrediction;
        const char* message;
    } cases[] = {
        {"hand-off array", true, false, false, "Error: decoder feed allocation failed\n"},
        {"every chunk refused", false, true, false, "Error: speech decoding failed"},
        {"residual codes", false, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        e.ctx->max_new_frames = 6;
        e.ctx->eos_suppress_frames = 6;
        if (c.refuseEveryChunk) qwen_tts_set_decoder_hooks(refuseDecode, recordInit, recordFree);
        if (c.failFeed) qwen_tts_fail_next_feed_alloc(1);
        if (c.failPrediction) qwen_cp_fail_next_predictions(1);
        float* audio = (float*)1;
        int count = -1;
        testing::internal::CaptureStderr();
        const int rc = qwen_tts_generate(e.ctx, "lost", &audio, &count);
        const std::string err = testing::internal::GetCapturedStderr();
        qwen_tts_fail_next_feed_alloc(0);
        qwen_cp_fail_next_predictions(0);
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(audio, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(g_rec.streamInits, g_rec.streamFrees);
    }
    // The next call has its memory again and speaks.
    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    e.ctx->max_new_frames = 3;
    e.ctx->eos_suppress_frames = 3;
    float* audio = nullptr;
    int count = 0;
    ASSERT_EQ(qwen_tts_generate(e.ctx, "back", &audio, &count), 0);
    EXPECT_EQ(count, 3 * 1920);
    free(audio);
}

TEST(TtsGenerate, CancellationStopsWithinOneFrame) {
    {
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        e.ctx->max_new_frames = 40;
        // End of speech is held back and the seed fixed, so only the cancel can end this random model's speech.
        e.ctx->eos_suppress_frames = 40;
        e.ctx->seed = 7;
        int calls = 0;
        e.ctx->cancel_callback = [](void* u) { return ++*(int*)u == 4 ? 1 : 0; };
        e.ctx->cancel_user = &calls;
        float* audio = nullptr;
        int count = 0;
        ASSERT_EQ(qwen_tts_generate(e.ctx, "cancel me", &audio, &count), 0);
        EXPECT_EQ(e.ctx->frame_count, 4);  // the fourth frame was handed over, then generation stopped
        EXPECT_EQ(calls, 4);
        // Frames handed over before the cancel may still be decoded; nothing after it.
        EXPECT_LE(g_rec.decodedFrames, 4);
        free(audio);
    }
    {
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        e.ctx->max_new_frames = 400;
        e.ctx->eos_suppress_frames = 400;
        e.ctx->seed = 7;
        e.ctx->streaming = 1;
        int chunks = 0;
        qwen_tts_set_audio_callback(e.ctx, [](const float*, int, void* u) { return ++*(int*)u > 0 ? 1 : 0; }, &chunks);
        float* audio = nullptr;
        int count = 0;
        ASSERT_EQ(qwen_tts_generate(e.ctx, "refused", &audio, &count), 0);
        EXPECT_EQ(chunks, 1);
        EXPECT_EQ(g_rec.chunks.size(), 1u);  // no later chunk was decoded
        EXPECT_LT(e.ctx->frame_count, 400);
    }
}

TEST(TtsGenerate, InContextVoiceDropsTheLeadingSamples) {
    std::vector<float> xvec(64, 0.05f);
    std::vector<int32_t> ref(3 * 16);
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = (int32_t)(i * 37 % 2048);
    struct Case {
        const char* trim;
        int dropped;
    };
    for (const Case& c : {Case{nullptr, 3840}, Case{"0", 0}, Case{"3", 3 * 1920}}) {
        SCOPED_TRACE(c.trim ? c.trim : "default");
        if (c.trim) setenv("QWEN_ICL_TRIM_FRAMES", c.trim, 1);
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        e.ctx->max_new_frames = 6;
        ASSERT_EQ(qwen_tts_set_voice(e.ctx, xvec.data(), 64, ref.data(), 3, nullptr, "ref words", 0), 0);
        float* audio = nullptr;
        int count = 0;
        ASSERT_EQ(qwen_tts_generate(e.ctx, "cloned", &audio, &count), 0);
        unsetenv("QWEN_ICL_TRIM_FRAMES");
        EXPECT_EQ(count, 6 * 1920 - c.dropped);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio[0], (float)(c.dropped / 1920));  // the first sample kept belongs to that frame
        free(audio);
        // Prompt: role 3 + prefix 5 (the x-vector in the speaker slot) + transcript 9 + text 6 + text end +
        // codec begin + 3 reference frames.
        EXPECT_EQ(e.ctx->prompt_len, 3 + 5 + 9 + 6 + 1 + 1 + 3);
    }
}

// The reference frames used in context are capped by the context's cap, which a set, non-empty
// "QWEN_ICL_FRAMES" replaces (below 1: no cap); a recording that cannot be read leaves the request to
// go on with the x-vector alone.
TEST(TtsGenerate, InContextReferenceFramesFollowTheCapAndTheRecording) {
    std::vector<float> xvec(64, 0.05f);
    std::vector<int32_t> ref(3 * 16);
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = (int32_t)(i * 37 % 2048);
    // Role 3 + prefix 5 + text 6 + text end + codec begin; with a reference also its 9 transcript rows.
    const int plain = 3 + 5 + 6 + 1 + 1, withTranscript = plain + 9;
    struct Case {
        const char* name;
        bool cachedFrames;
        int capField;
        const char* env;  // null: unset
        int promptLen;
        const char* message;
    } cases[] = {
        {"no cap", true, 0, nullptr, withTranscript + 3, ""},
        {"the context's cap", true, 2, nullptr, withTranscript + 2, "ICL: capping ref frames 3 -> 2"},
        {"the setting replaces the cap", true, 2, "1", withTranscript + 1, "ICL: capping ref frames 3 -> 1"},
        {"a setting below 1 lifts the cap", true, 2, "0", withTranscript + 3, ""},
        {"a cap above the frames", true, 0, "5", withTranscript + 3, ""},
        {"an empty setting keeps the cap", true, 2, "", withTranscript + 2, ""},
        {"an unreadable recording", false, 0, nullptr, plain, "Error: failed to read reference audio /nonexistent/ref.wav\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env) setenv("QWEN_ICL_FRAMES", c.env, 1);
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        e.ctx->quiet = 0;
        e.ctx->max_new_frames = 2;
        e.ctx->icl_frame_cap = c.capField;
        ASSERT_EQ(qwen_tts_set_voice(e.ctx, xvec.data(), 64, c.cachedFrames ? ref.data() : nullptr,
                                     c.cachedFrames ? 3 : 0, c.cachedFrames ? nullptr : "/nonexistent/ref.wav",
                                     "ref words", 0),
                  0);
        float* audio = nullptr;
        int count = 0;
        testing::internal::CaptureStderr();
        const int rc = qwen_tts_generate(e.ctx, "cloned", &audio, &count);
        const std::string err = testing::internal::GetCapturedStderr();
        unsetenv("QWEN_ICL_FRAMES");
        free(audio);
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(e.ctx->prompt_len, c.promptLen);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// With the previous prompt kept, a new prompt steps only the rows after the leading rows it shares
// with it; a prompt equal over its whole length (and every prompt once the count is 0, as the
// service sets it) is prefilled whole. Either way the Talker state is the one a fresh prefill gives.
TEST(TtsGenerate, APromptReusesTheRowsItSharesWithThePreviousOne) {
    auto firstLogits = [](qwen_tts_ctx* ctx, const char* text, std::string* log) {
        Observed o;
        qwen_tts_set_frame_observer(observe, &o);
        ctx->quiet = 0;
        ctx->seed = 5;
        float* audio = nullptr;
        int count = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(qwen_tts_generate(ctx, text, &audio, &count), 0);
        *log = testing::internal::GetCapturedStderr();
        qwen_tts_set_frame_observer(nullptr, nullptr);
        free(audio);
        o.logits0.resize(3072);
        return o.logits0;
    };
    std::string log;
    Engine fresh;
    ASSERT_NE(fresh.ctx, nullptr);
    fresh.ctx->max_new_frames = 1;
    const std::vector<float> want = firstLogits(fresh.ctx, "hello there", &log);
    const int freshLen = fresh.ctx->prompt_len;

    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    e.ctx->max_new_frames = 1;
    firstLogits(e.ctx, "hello world", &log);
    EXPECT_EQ(log.find("delta:"), std::string::npos) << log;
    ASSERT_EQ(e.ctx->last_prompt_count, e.ctx->prompt_len);

    // The same prompt again: prefilled whole.
    firstLogits(e.ctx, "hello world", &log);
    EXPECT_EQ(log.find("delta:"), std::string::npos) << log;

    // A prompt sharing its role rows, codec prefix and first words: only the rest is stepped.
    std::vector<float> got = firstLogits(e.ctx, "hello there", &log);
    ASSERT_EQ(e.ctx->prompt_len, freshLen);
    const size_t at = log.find("  Prefill: ");
    ASSERT_NE(at, std::string::npos) << log;
    int ms = 0, stepped = 0, cached = 0;
    ASSERT_EQ(sscanf(log.c_str() + at, "  Prefill: %d ms (delta: %d new tokens, %d cached)", &ms, &stepped, &cached), 3)
        << log;
    EXPECT_GE(cached, 3 + 5 + 1);  // role rows, codec prefix and at least the first text row
    EXPECT_EQ(stepped + cached, freshLen);
    EXPECT_EQ(e.ctx->last_prompt_count, freshLen);
    // Rows stepped one at a time round their keys and values apart from a prefill's matrix products, which
    // may move a cached key to the neighbouring bf16 value: a few 1e-3 in the logits.
    EXPECT_LT(maxDiff(got, want), 2e-2f);

    // With the kept count cleared the prompt is prefilled whole again.
    e.ctx->last_prompt_count = 0;
    got = firstLogits(e.ctx, "hello world", &log);
    EXPECT_EQ(log.find("delta:"), std::string::npos) << log;
}

TEST(TtsGenerate, TextEmbeddingCacheReplacesTheLeastRecentlyUsed) {
    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    qwen_tts_ctx* c = e.ctx;
    std::vector<float> got(64), want(64);
    for (int t : {10, 300, 151644, 10}) {
        embed_one_text_token(c, t, got.data());
        embed_one_text_token_compute(c, t, want.data());
        EXPECT_EQ(got, want) << t;
    }
    EXPECT_EQ(c->emb_cache_used, 3);
    // The special tokens come from their precomputed rows, not the cache.
    embed_one_text_token(c, 151671, got.data());
    EXPECT_EQ(0, memcmp(got.data(), c->tts_pad_embed, sizeof(float) * 64));
    EXPECT_EQ(c->emb_cache_used, 3);
    // A full cache of 4 slots replaces the slot used longest ago.
    c->emb_cache_capacity = 4;
    for (int i = 0; i < 4; ++i) c->emb_cache_keys[i] = -1;
    c->emb_cache_used = 0;
    for (int t : {1, 2, 3, 4, 1, 5}) embed_one_text_token(c, t, got.data());
    std::vector<int> keys(c->emb_cache_keys, c->emb_cache_keys + 4);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), 2), 0);  // 2 was the least recently used
    for (int t : {1, 3, 4, 5}) EXPECT_EQ(std::count(keys.begin(), keys.end(), t), 1) << t;
    embed_one_text_token(c, 5, got.data());
    embed_one_text_token_compute(c, 5, want.data());
    EXPECT_EQ(got, want);
}

// The model folder's path is kept whole or not at all: a path of 512 bytes or more is refused, since the
// first 511 bytes of it name another folder (here a real model the request did not name).
TEST(TtsGenerate, AModelPathTooLongToKeepIsRefused) {
    tessaril::test::TempDir dir{"tts-long"};
    std::filesystem::path folder = dir.path();
    // Nested folders to 511 bytes in all, the last one a link to the tiny model.
    while (folder.string().size() + 1 + 200 < 511) folder /= std::string(200, 'd');
    std::filesystem::create_directories(folder);
    const std::filesystem::path exact = folder / std::string(511 - folder.string().size() - 1, 'm');
    ASSERT_EQ(exact.string().size(), 511u);
    std::filesystem::create_directory_symlink(modelDir(), exact);
    const std::string longer = exact.string() + "x";  // 512 bytes; its first 511 name the model above
    std::filesystem::create_directory_symlink(modelDir(), longer);
    qwen_tts_set_decoder_load_hook(noDecoderLoad);
    testing::internal::CaptureStderr();
    qwen_tts_ctx* kept = qwen_tts_load_ex(exact.c_str(), 1, 0, 0);
    qwen_tts_ctx* refused = qwen_tts_load_ex(longer.c_str(), 1, 0, 0);
    testing::internal::GetCapturedStderr();
    qwen_tts_set_decoder_load_hook(nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(kept->model_dir), exact.string());
    EXPECT_EQ(refused, nullptr);
    qwen_tts_unload(kept);
    qwen_tts_unload(refused);
}

TEST(TtsGenerate, LoadRefusesBadModelsCleanly) {
    struct Case {
        const char* name;
        std::function<void(TinyModelShape&)> shape;
        std::function<void(const std::string&)> damage;
        const char* message;
    };
    const Case cases[] = {
        {"too many predictor layers", [](TinyModelShape& s) { s.cpLayers = 17; }, nullptr, "num_hidden_layers 17"},
        {"predictor tensor of another shape",
         [](TinyModelShape& s) { s.reshape["talker.code_predictor.model.layers.1.mlp.down_proj.weight"] = {64, 96}; },
         nullptr, "talker.code_predictor.model.layers.1.mlp.down_proj.weight"},
        {"no code predictor configuration", nullptr,
         [](const std::string& d) {
             std::string cfg = tessaril::test::readFile(std::filesystem::path(d) / "config.json");
             size_t a = cfg.find("\"code_predictor_config\"");
             size_t b = cfg.find("},", a);
             tessaril::test::writeFile(std::filesystem::path(d) / "config.json", cfg.substr(0, a) + cfg.substr(b + 2));
         },
         "Code Predictor configuration"},
        {"no speech tokenizer folder", nullptr,
         [](const std::string& d) { std::filesystem::remove_all(std::filesystem::path(d) / "speech_tokenizer"); },
         "Error: Failed to load speech tokenizer from"},
        {"no model file", nullptr,
         [](const std::string& d) { std::filesystem::remove(std::filesystem::path(d) / "model.safetensors"); },
         "Error: Failed to load model from"},
    };
    qwen_tts_set_decoder_load_hook(noDecoderLoad);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tessaril::test::TempDir dir("tts-gen-bad");
        TinyModelShape s;
        if (c.shape) c.shape(s);
        writeTinyModel(dir.path().string(), s);
        if (c.damage) c.damage(dir.path().string());
        testing::internal::CaptureStderr();
        qwen_tts_ctx* ctx = qwen_tts_load_ex(dir.path().string().c_str(), 1, 1, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx, nullptr);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        qwen_tts_unload(ctx);
    }
    qwen_tts_set_decoder_load_hook(nullptr);
}

TEST(TtsGenerate, LoadMessagesFollowQuiet) {
    qwen_tts_set_decoder_load_hook(noDecoderLoad);
    for (int quiet = 0; quiet <= 1; ++quiet) {
        testing::internal::CaptureStderr();
        qwen_tts_ctx* ctx = qwen_tts_load_ex(modelDir().c_str(), quiet, 0, 1);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(ctx, nullptr) << err;
        // Informational lines only when not quiet; the two configuration lines always.
        const struct {
            const char* line;
            bool always;
        } lines[] = {{"[CONFIG] After talker parse: num_layers=", true},
                     {"[CONFIG] After CP parse: cp_num_layers=2", true},
                     {"Config: hidden=64 text_hidden=", false},
                     {"  Code Predictor: hidden=", false},
                     {"  Codec: vocab=3072 codebooks=16 entries=2048\n", false},
                     {"Loading Talker weights (hidden=64, ", false},
                     {"Threads: ", false},
                     {"  tts_pad_embed[:3]=[", false},
                     {"Model loaded in ", false}};
        for (const auto& l : lines)
            EXPECT_EQ(err.find(l.line) != std::string::npos, l.always || quiet == 0) << "quiet " << quiet << ": " << l.line;
        EXPECT_EQ(ctx->cp_layers[0].q_q4 != nullptr, true);
        EXPECT_NE(ctx->tts_pad_embed, nullptr);
        EXPECT_EQ(ctx->emb_cache_capacity, 2048);
        qwen_tts_unload(ctx);
    }
    qwen_tts_set_decoder_load_hook(nullptr);
}

TEST(TtsGenerate, EndOfSpeechAtTheFirstFrameYieldsNoAudio) {
    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    // A ramp that starts before frame 0 and outweighs every other logit at once.
    e.ctx->eos_strategy = 1;
    e.ctx->eos_suppress_frames = 0;
    e.ctx->eos_ramp_factor = -1.0f;
    e.ctx->eos_slope = 1000.0f;
    e.ctx->eos_cap = 1000.0f;
    float* audio = (float*)1;
    int count = -1;
    ASSERT_EQ(qwen_tts_generate(e.ctx, "nothing", &audio, &count), 0);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(e.ctx->frame_count, 0);
    EXPECT_TRUE(g_rec.chunks.empty());
}

// A cloned x-vector is scaled to the norm of the model's own speaker row before it enters the prompt, so two
// x-vectors along one direction give the same prompt; one of norm 0.1 or less is added as it is, and two such
// along one direction give different prompts.
TEST(TtsGenerate, SmallXvectorsAreAddedUnscaled) {
    auto firstLogits = [](float norm) {
        Engine e;
        EXPECT_NE(e.ctx, nullptr);
        if (!e.ctx) return std::vector<float>{};
        e.ctx->max_new_frames = 1;
        e.ctx->greedy_frames = 100;
        std::vector<float> x = testXvector();
        double length = 0;
        for (float v : x) length += (double)v * v;
        for (float& v : x) v = (float)(v * norm / std::sqrt(length));
        EXPECT_EQ(qwen_tts_set_voice(e.ctx, x.data(), 64, nullptr, 0, nullptr, nullptr, 1), 0);
        Observed o;
        qwen_tts_set_frame_observer(observe, &o);
        float* audio = nullptr;
        int count = 0;
        EXPECT_EQ(qwen_tts_generate(e.ctx, "voice", &audio, &count), 0);
        qwen_tts_set_frame_observer(nullptr, nullptr);
        free(audio);
        o.logits0.resize(3072);
        return o.logits0;
    };
    const struct {
        float a, b;
        bool same;
    } cases[] = {
        {0.5f, 1.0f, true},     // both scaled to the speaker row's norm
        {0.2f, 3.0f, true},
        {0.03f, 0.06f, false},  // both added unscaled
        {0.06f, 0.5f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        const float diff = maxDiff(firstLogits(c.a), firstLogits(c.b));
        if (c.same) EXPECT_LT(diff, 1e-3f);
        else EXPECT_GT(diff, 1e-2f);
    }
}

TEST(TtsGenerate, TeacherForcingReplaysFramesAndDumpsCodebookZero) {
    tessaril::test::TempDir tmp("tts-gen-tf");
    std::string replay = (tmp.path() / "codes.txt").string(), dump = (tmp.path() / "code0.txt").string();
    std::vector<int32_t> frames(3 * 16);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = (int32_t)((i * 53 + 5) % 2048);
    {
        std::ofstream f(replay);
        f << "1 2 3\n";  // fewer than 16 numbers: skipped
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 16; ++k) f << (k ? " " : "") << frames[(size_t)r * 16 + k];
            f << "\n";
        }
    }
    struct Case {
        const char* keep;
        const char* prefix;
        int expectFrames;
    };
    for (const Case& c : {Case{nullptr, nullptr, 3}, Case{"1", nullptr, 3}, Case{nullptr, "1", 8}}) {
        SCOPED_TRACE(std::string(c.keep ? "keep codebook 0" : c.prefix ? "prefix" : "replay"));
        setenv("QWEN_TF_CODES", replay.c_str(), 1);
        setenv("QWEN_DUMP_CODE0", dump.c_str(), 1);
        if (c.keep) setenv("QWEN_TF_CB_KEEP", c.keep, 1);
        if (c.prefix) setenv("QWEN_TF_PREFIX", c.prefix, 1);
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        e.ctx->max_new_frames = 8;
        // The sampling seed is fixed (by default it is the load time), and past a replayed prefix end of speech
        // is held back: a random model can otherwise end speech early on some seeds.
        e.ctx->seed = 7;
        if (c.prefix) e.ctx->eos_suppress_frames = 8;
        Observed o;
        o.cpNow.resize(15 * 2048);
        qwen_tts_set_frame_observer(observe, &o);
        float* audio = nullptr;
        int count = 0;
        int rc = qwen_tts_generate(e.ctx, "forced", &audio, &count);
        qwen_tts_set_frame_observer(nullptr, nullptr);
        for (const char* v : {"QWEN_TF_CODES", "QWEN_DUMP_CODE0", "QWEN_TF_CB_KEEP", "QWEN_TF_PREFIX"}) unsetenv(v);
        free(audio);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(e.ctx->frame_count, c.expectFrames);
        EXPECT_EQ(e.ctx->forced_codes, nullptr);
        for (int r = 0; r < 3; ++r)
            for (int k = c.keep ? 1 : 0; k < 16; ++k)
                EXPECT_EQ(e.ctx->frame_codes[r * 16 + k], frames[(size_t)r * 16 + k]) << r << "," << k;
        // The dump holds every sampled codebook-0 token, one per line (before any replacement).
        std::ifstream in(dump);
        std::vector<int> dumped;
        for (int v; in >> v;) dumped.push_back(v);
        ASSERT_GE((int)dumped.size(), c.expectFrames);
        if (c.keep) {
            for (int r = 0; r < 3; ++r) EXPECT_EQ(e.ctx->frame_codes[r * 16], dumped[(size_t)r]);
        }
    }
}

TEST(TtsGenerate, SpeakerMapsAndVoices) {
    Engine e;
    ASSERT_NE(e.ctx, nullptr);
    qwen_tts_ctx* c = e.ctx;
    tessaril::test::TempDir tmp("tts-gen-spk");
    auto path = [&](const char* n) { return (tmp.path() / n).string(); };
    tessaril::test::writeFile(tmp.path() / "map.json", R"({"spk_id": {"alice": 3001, "Bob": 3002, "carol": 3003}})");
    tessaril::test::writeFile(tmp.path() / "folder" / "config.json", R"({"talker_config": {"spk_id": {"dora": 2999}}})");
    tessaril::test::writeFile(tmp.path() / "empty.json", "");
    tessaril::test::writeFile(tmp.path() / "none.json", R"({"speakers": {}})");
    struct Case {
        std::string file;
        int result;
        const char* message;
    };
    // A path one byte past the limit whose first 1099 bytes name map.json: the rest must not be dropped.
    std::string padded = tmp.path().string() + "/";
    while (padded.size() + 8 < 1099) padded += padded.size() + 8 == 1098 ? "/" : "./";
    padded += "map.json";
    const Case cases[] = {{path("map.json"), 3, nullptr},
                          {padded + ".old", -1, "Error: --speaker-map: path too long"},
                          {path("folder"), 1, nullptr},
                          {path("missing.json"), -1, "Error: --speaker-map: cannot open"},
                          {path("empty.json"), -1, "is empty"},
                          {path("none.json"), -1, "no \"spk_id\" table in"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        testing::internal::CaptureStderr();
        EXPECT_EQ(qwen_tts_load_speaker_map(c, k.file.c_str()), k.result);
        std::string err = testing::internal::GetCapturedStderr();
        if (k.message) {
            EXPECT_NE(err.find(k.message), std::string::npos) << err;
        }
        if (k.result == 3) {
            EXPECT_EQ(qwen_tts_resolve_speaker(c, "BOB"), 3002);
            EXPECT_EQ(qwen_tts_resolve_speaker(c, "serena"), 3066);  // presets after the model's table
        }
    }
    EXPECT_EQ(qwen_tts_resolve_speaker(c, "dora"), 2999);

    // A voice is copied; a bad one leaves the previous voice in place.
    std::vector<float> x(64, 0.5f);
    std::vector<int32_t> codes(32, 7);
    ASSERT_EQ(qwen_tts_set_voice(c, x.data(), 64, codes.data(), 2, "/r.wav", "words", 0), 0);
    x[0] = 9.0f;
    EXPECT_EQ(c->speaker_embedding[0], 0.5f);
    EXPECT_EQ(qwen_tts_set_voice(c, x.data(), 63, nullptr, 0, nullptr, nullptr, 1), -1);  // wrong width
    EXPECT_EQ(qwen_tts_set_voice(c, x.data(), 64, nullptr, 2, nullptr, nullptr, 1), -1);  // frames without codes
    EXPECT_EQ(c->ref_frame_count, 2);
    EXPECT_STREQ(c->ref_text, "words");
    EXPECT_EQ(c->xvector_only, 0);
    qwen_tts_clear_voice(c);
    EXPECT_EQ(c->voice_set, 0);
    EXPECT_EQ(c->speaker_embedding, nullptr);

    // Tracked blocks are freed with the context.
    for (int i = 0; i < 70; ++i) ASSERT_NE(qwen_track_override(c, malloc(16)), nullptr);
    EXPECT_EQ(c->tracked_count, 70);
    EXPECT_EQ(c->tracked_capacity, 128);
}
