// Continuous serving on a tiny random model: equality with single runs, streamed chunk sizes,
// greedy frames, the frame cap, cancellation, refused prompts, every request answered exactly once
// with the prefill helper and the decoder thread, a failing Talker step, and the prefill-slice knob.
#include "tests/tts-batch/BatchFixture.hpp"
#include "tts-service/model/qwen_tts_load.h"
#include "tts-service/audio_wav.h"
#include "tts-service/batch/tools/diagnose_main.h"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_talker.h"

using namespace tts_batch_test;

namespace {

struct Outcome {
    std::vector<int> chunkSamples;
    std::vector<float> streamed;
    std::vector<float> whole;
    int done = 0;
    int audioAfterDone = 0;
    std::string error;
    int doneNull = 0;
};

// A closed request source: everything is queued before serving starts.
struct Source {
    std::mutex lock;
    std::deque<std::pair<uint64_t, qwen_serve_request>> queue;
    std::map<uint64_t, Outcome> out;
    std::map<uint64_t, int> cancelAfterChunks;  // id -> cancel once this many chunks arrived
    // id -> (other id, chunks): the request arrives once the other request has streamed that many chunks.
    std::map<uint64_t, std::pair<uint64_t, int>> arriveAfter;
    std::vector<std::string> texts;
    bool withError = true;
    std::map<uint64_t, uint64_t> takenInIteration;  // id -> the serving loop's iteration count when taken
    std::vector<uint64_t> answers;                   // the id of each audio and done call, in order

    void add(uint64_t id, const qwen_serve_request& r) { queue.push_back({id, r}); }

    static int next(void* u, qwen_serve_request* r, uint64_t* id, int) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        if (s->queue.empty()) return 0;
        auto gate = s->arriveAfter.find(s->queue.front().first);
        if (gate != s->arriveAfter.end() && (int)s->out[gate->second.first].chunkSamples.size() < gate->second.second)
            return 0;
        *id = s->queue.front().first;
        *r = s->queue.front().second;
        s->takenInIteration[*id] = qwen_admission_sequence();
        s->queue.pop_front();
        return 1;
    }
    static void done(void* u, uint64_t id, float* samples, int count) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        Outcome& o = s->out[id];
        s->answers.push_back(id);
        o.done++;
        if (samples) o.whole.assign(samples, samples + count);
        else o.doneNull++;
        free(samples);
    }
    static void audio(void* u, uint64_t id, const float* samples, int count) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        Outcome& o = s->out[id];
        s->answers.push_back(id);
        if (o.done) o.audioAfterDone++;
        o.chunkSamples.push_back(count);
        o.streamed.insert(o.streamed.end(), samples, samples + count);
    }
    static int pending(void* u) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        return s->queue.empty() ? 0 : 1;
    }
    static int cancelled(void* u, uint64_t id) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        auto it = s->cancelAfterChunks.find(id);
        return it != s->cancelAfterChunks.end() && (int)s->out[id].chunkSamples.size() >= it->second;
    }
    static void error(void* u, uint64_t id, const char* message) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        Outcome& o = s->out[id];
        o.done++;
        o.error = message;
    }
    qwen_serve_ops ops() {
        qwen_serve_ops o{this, next, done, audio, pending, cancelled, withError ? error : nullptr, nullptr};
        return o;
    }
};

qwen_serve_request request(const char* text, uint32_t seed, int stream, int greedy = 0) {
    qwen_tts_ctx* ctx = engine();
    return qwen_serve_request{text, ctx->speaker_id, ctx->language_id, 0.8f, 40, 0.95f, 1.05f, seed, greedy, stream};
}

int serve(qwen_tts_ctx* ctx, int slots, Source& src, std::string* err = nullptr) {
    qwen_serve_ops ops = src.ops();
    int rc = -9;
    std::string e = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, slots, &ops); });
    if (err) *err = e;
    return rc;
}

// Lines of `err` that begin with `prefix`.
std::vector<std::string> linesStarting(const std::string& err, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

struct FrameLog {
    std::mutex lock;
    std::map<int, std::vector<int32_t>> codes;
};
void logFrame(void* user, int request, int, const int32_t* codes) {
    FrameLog* f = (FrameLog*)user;
    std::lock_guard<std::mutex> l(f->lock);
    auto& v = f->codes[request];
    v.insert(v.end(), codes, codes + 16);
}

// The request id of every frame made, in order.
struct FrameOrder {
    std::mutex lock;
    std::vector<int> ids;
};
void recordOrder(void* user, int request, int, const int32_t*) {
    FrameOrder* f = (FrameOrder*)user;
    std::lock_guard<std::mutex> l(f->lock);
    f->ids.push_back(request);
}

void recordSingle(void* user, int, const float*, int, const int32_t* codes) {
    if (codes) ((std::vector<int32_t>*)user)->insert(((std::vector<int32_t>*)user)->end(), codes, codes + 16);
}

struct SavedEos {
    qwen_tts_ctx* c;
    int strategy, suppress, maxFrames, streaming, greedy, topK;
    float perToken, ramp, slope, cap, temperature, topP, rep;
    uint32_t seed;
    explicit SavedEos(qwen_tts_ctx* x)
        : c(x), strategy(x->eos_strategy), suppress(x->eos_suppress_frames), maxFrames(x->max_new_frames),
          streaming(x->streaming), greedy(x->greedy_frames), topK(x->top_k), perToken(x->eos_frames_per_token),
          ramp(x->eos_ramp_factor), slope(x->eos_slope), cap(x->eos_cap), temperature(x->temperature), topP(x->top_p),
          rep(x->repetition_penalty), seed(x->seed) {}
    ~SavedEos() {
        c->eos_strategy = strategy, c->eos_suppress_frames = suppress, c->max_new_frames = maxFrames;
        c->streaming = streaming, c->greedy_frames = greedy, c->top_k = topK, c->eos_frames_per_token = perToken;
        c->eos_ramp_factor = ramp, c->eos_slope = slope, c->eos_cap = cap, c->temperature = temperature;
        c->top_p = topP, c->repetition_penalty = rep, c->seed = seed;
    }
};

}  // namespace

TEST(Serve, NineRequestsInFourSlotsEqualNineSingleRuns) {
    qwen_tts_ctx* ctx = engine();
    SavedEos saved(ctx);
    ctx->eos_strategy = 1, ctx->eos_suppress_frames = 2, ctx->eos_frames_per_token = 6.0f, ctx->eos_v2_offset = 0;
    ctx->eos_ramp_factor = 1.0f, ctx->eos_slope = 0.5f, ctx->eos_cap = 10.0f, ctx->max_new_frames = 48;
    ctx->streaming = 0;
    ScopedEnv matvec("QWEN_BATCH_FORCE_MATVEC", "1");
    const char* texts[9] = {"Hi", "A second sentence.", "Ok", "No", "Yes", "Short.", "Why?", "The ninth one.", "Go"};
    Source src;
    for (int i = 0; i < 9; ++i) src.add((uint64_t)i + 1, request(texts[i], 500u + 31u * (uint32_t)i, 0, i % 3));
    std::vector<std::vector<int32_t>> singleCodes(9);
    std::vector<std::vector<float>> singleAudio(9);
    ctx->last_prompt_count = 0;
    qwen_prefix_cache_clear();
    captureStderr([&] {
        for (int i = 0; i < 9; ++i) {
            const qwen_serve_request& r = src.queue[(size_t)i].second;
            ctx->temperature = r.temperature, ctx->top_k = r.top_k, ctx->top_p = r.top_p;
            ctx->repetition_penalty = r.repetition_penalty, ctx->greedy_frames = r.greedy_frames, ctx->seed = r.seed;
            ctx->last_prompt_count = 0;  // serving prefills every prompt whole
            qwen_tts_set_frame_observer(recordSingle, &singleCodes[(size_t)i]);
            float* audio = nullptr;
            int n = 0;
            EXPECT_EQ(qwen_tts_generate(ctx, r.text, &audio, &n), 0);
            qwen_tts_set_frame_observer(nullptr, nullptr);
            if (audio) singleAudio[(size_t)i].assign(audio, audio + n);
            free(audio);
        }
    });
    ctx->last_prompt_count = 0;
    qwen_prefix_cache_clear();
    FrameLog log;
    qwen_batch_set_frame_observer(logFrame, &log);
    std::string err;
    ASSERT_EQ(serve(ctx, 4, src, &err), 0) << err;
    qwen_batch_set_frame_observer(nullptr, nullptr);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const Outcome& o = src.out[(uint64_t)i + 1];
        EXPECT_EQ(o.done, 1);
        EXPECT_EQ(log.codes[i + 1], singleCodes[(size_t)i]);
        ASSERT_EQ(o.whole.size(), singleAudio[(size_t)i].size());
        float worst = 0;
        for (size_t k = 0; k < o.whole.size(); ++k) worst = std::max(worst, std::fabs(o.whole[k] - singleAudio[(size_t)i][k]));
        EXPECT_LE(worst, 1e-5f);
    }
}

TEST(Serve, StreamingChunksGrowAndTheCapTruncates) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    Source src;
    // Greedy throughout and a long text: no end of speech before the cap of 32 frames.
    src.add(7, request("a long enough text to read aloud here", 1, 1, 1000));
    std::string err;
    ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
    const Outcome& o = src.out[7];
    std::vector<int> frames;
    for (int n : o.chunkSamples) {
        EXPECT_EQ(n % 1920, 0);
        frames.push_back(n / 1920);
    }
    EXPECT_EQ(frames, (std::vector<int>{1, 2, 2, 4, 4, 8, 8, 3}));
    EXPECT_EQ(o.done, 1);
    EXPECT_EQ(o.doneNull, 1);
    EXPECT_NE(err.find("[serve] WARNING: request TRUNCATED after 32 frames (2.6 s of audio): the per-request frame cap "
                       "was reached."),
              std::string::npos)
        << err;
}

// Fewer than two slots serve one request at a time: the second is answered only after the first is done. A
// request the frame cap ended is traced as truncated.
TEST(Serve, BelowTwoSlotsRequestsAreServedOneAtATime) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv req("QWEN_REQ_TRACE", "");
    for (const int slots : {0, 1}) {
        SCOPED_TRACE(slots);
        Source src;
        src.add(1, request("a long enough text to read aloud here", 11, 1, 1000));
        src.add(2, request("another long text to read aloud here", 12, 1, 1000));
        std::string err;
        ASSERT_EQ(serve(ctx, slots, src, &err), 0) << err;
        ASSERT_EQ(src.out[1].done, 1);
        ASSERT_EQ(src.out[2].done, 1);
        const auto firstOfSecond = std::find(src.answers.begin(), src.answers.end(), 2u);
        EXPECT_EQ(std::count(src.answers.begin(), firstOfSecond, 1u), (long)src.out[1].chunkSamples.size() + 1);
        EXPECT_EQ(std::count(firstOfSecond, src.answers.end(), 1u), 0);
        const auto traced = linesStarting(err, "[REQ] pid=");
        const auto first = std::find_if(traced.begin(), traced.end(),
                                        [](const std::string& line) { return line.find(" seed=11 ") != std::string::npos; });
        ASSERT_NE(first, traced.end()) << err;
        EXPECT_NE(first->find(" frames=32 "), std::string::npos) << *first;
        EXPECT_EQ(first->substr(first->size() - 12), " truncated=1") << *first;
    }
}

TEST(Serve, GreedyFramesIgnoreTheSeed) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    Source src;
    src.add(1, request("the same words", 11, 0, 3));
    src.add(2, request("the same words", 99991, 0, 3));
    src.add(3, request("the same words", 11, 0, 0));
    src.add(4, request("the same words", 99991, 0, 0));
    for (auto& q : src.queue) q.second.temperature = 1.5f;
    FrameLog log;
    qwen_batch_set_frame_observer(logFrame, &log);
    std::string err;
    ASSERT_EQ(serve(ctx, 4, src, &err), 0) << err;
    qwen_batch_set_frame_observer(nullptr, nullptr);
    auto firstCodes = [&](int id, int n) {
        std::vector<int32_t> v;
        for (int f = 0; f < n && (size_t)f * 16 < log.codes[id].size(); ++f) v.push_back(log.codes[id][(size_t)f * 16]);
        return v;
    };
    ASSERT_GE(log.codes[1].size(), 4u * 16);
    EXPECT_EQ(firstCodes(1, 3), firstCodes(2, 3));
    // Without greedy frames the two seeds draw differently within the first frames.
    EXPECT_NE(firstCodes(3, 3), firstCodes(4, 3));
    // The fourth frame is sampled again.
    EXPECT_NE(firstCodes(1, 4), firstCodes(2, 4));
}

// In amortised mode a non-streaming request is decoded chunk by chunk as it is generated, the way a
// streamed one is, and answered once with the whole of that audio; without the mode (or with it
// cancelled) it is decoded in one call at its end.
TEST(Serve, AmortisedRequestsAreAnsweredWithTheirChunkedAudio) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    const struct Row {
        const char *amort, *noAmort;
        bool chunked;
    } rows[] = {{"1", nullptr, true}, {"", nullptr, true}, {"1", "1", false}, {nullptr, nullptr, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.amort ? row.amort : "unset") + (row.noAmort ? " cancelled" : ""));
        ScopedEnv amort("QWEN_AMORT_CPU", row.amort);
        ScopedEnv noAmort("QWEN_NO_AMORT", row.noAmort);
        Source src;
        src.add(1, request("a long enough text to read aloud here", 21, 1, 1000));
        src.add(2, request("a long enough text to read aloud here", 21, 0, 1000));
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        const Outcome& streamed = src.out[1];
        const Outcome& whole = src.out[2];
        EXPECT_EQ(whole.done, 1);
        EXPECT_EQ(whole.doneNull, 0);
        EXPECT_TRUE(whole.chunkSamples.empty());
        ASSERT_EQ(streamed.streamed.size(), 32u * 1920);
        ASSERT_EQ(whole.whole.size(), streamed.streamed.size());
        float worst = 0;
        for (size_t k = 0; k < whole.whole.size(); ++k)
            worst = std::max(worst, std::fabs(whole.whole[k] - streamed.streamed[k]));
        if (row.chunked) EXPECT_EQ(worst, 0.0f);
        else EXPECT_GT(worst, 0.0f);
    }
}

TEST(Serve, EachIterationIsWrittenToTheBoundAdmissionRecord) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    auto run = [&] {
        Source src;
        src.add(1, request("first words", 5, 0));
        src.add(2, request("second words", 6, 1));
        std::string err;
        EXPECT_EQ(serve(ctx, 2, src, &err), 0) << err;
        return err;
    };
    // Without a bound record (and without the trace) serving keeps no admission figures and prints
    // nothing per iteration.
    qwen_admission_health_bind(nullptr, 0);
    uint64_t before = qwen_admission_sequence();
    std::string err = run();
    EXPECT_EQ(qwen_admission_sequence(), before);
    for (const char* tag : {"[M1STAT]", "[ITER]", "[STAGE]", "[F2STAGE]", "[TTFA2]", "[REQ]", "[DECODE]"})
        EXPECT_TRUE(linesStarting(err, tag).empty()) << tag << "\n" << err;
    // The end-of-loop summary is printed all the same.
    EXPECT_EQ(linesStarting(err, "[serve] M1 early first frame: OFF · admitted 0 · ").size(), 1u) << err;

    qwen_admission_health records[3] = {{7, -1, -1}, {7, -1, -1}, {7, -1, -1}};
    qwen_admission_health_bind(records, 1);
    const double start = qwen_mono_ms();
    err = run();
    const double end = qwen_mono_ms();
    // The bookkeeping a bound record asks for reports the early-admission counters on its first
    // iteration (and every thousandth), without the per-iteration trace lines.
    const std::vector<std::string> stat = linesStarting(err, "[M1STAT] ");
    ASSERT_EQ(stat.size(), 1u) << err;
    EXPECT_NE(stat[0].find(" m1=OFF admitted=0 "), std::string::npos) << stat[0];
    EXPECT_TRUE(linesStarting(err, "[ITER]").empty()) << err;
    uint64_t sequence = 0;
    double time = 0, gap = -1;
    qwen_admit_probe_read(&sequence, &time, &gap);
    qwen_admission_health_bind(nullptr, 0);
    // One entry per iteration: at least the 32 frames of the capped requests.
    EXPECT_GE(sequence, before + 32);
    EXPECT_EQ(records[1].sequence, sequence);
    EXPECT_EQ(records[1].time_ms, time);
    EXPECT_EQ(records[1].gap_ms, gap);
    EXPECT_GE(time, start);
    EXPECT_LE(time, end);
    EXPECT_GT(gap, 0.0);

    // A record bound with a negative index is never written, but the bookkeeping still runs: the
    // sequence advances and the counters line is printed.
    qwen_admission_health unwritten[1] = {{7, -1, -1}};
    qwen_admission_health_bind(unwritten, -1);
    before = qwen_admission_sequence();
    err = run();
    qwen_admission_health_bind(nullptr, 0);
    EXPECT_GE(qwen_admission_sequence(), before + 32);
    EXPECT_EQ(linesStarting(err, "[M1STAT] ").size(), 1u) << err;
    EXPECT_EQ(unwritten[0].sequence, 7u);
    EXPECT_EQ(unwritten[0].time_ms, -1);
    EXPECT_LT(gap, end - start);
    for (int i : {0, 2}) EXPECT_EQ(records[i].sequence, 7u) << i;
}

TEST(Serve, CancelledStreamEndsWithNullAndNoLaterAudio) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    for (const char* decoderThread : {(const char*)nullptr, "1"}) {
        ScopedEnv dec("QWEN_DECODER_THREAD", decoderThread);
        Source src;
        src.add(5, request("some words to cancel", 3, 1, 1000));
        src.add(6, request("other words", 4, 1, 1000));
        src.cancelAfterChunks[5] = 2;
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        const Outcome& o = src.out[5];
        EXPECT_EQ(o.done, 1);
        EXPECT_EQ(o.doneNull, 1);
        EXPECT_EQ(o.audioAfterDone, 0);
        EXPECT_GE(o.chunkSamples.size(), 2u);
        EXPECT_LT(o.streamed.size(), 32u * 1920);
        EXPECT_EQ(src.out[6].streamed.size(), 32u * 1920);
    }
}

// A request whose whole-utterance decode fails at its end is answered once without audio, inline
// and on the decoder thread; the next request is served as usual.
TEST(Serve, AFailedWholeDecodeEndsTheRequestWithoutAudio) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    for (const char* decoderThread : {(const char*)nullptr, "1"}) {
        SCOPED_TRACE(decoderThread ? "decoder thread" : "inline");
        ScopedEnv dec("QWEN_DECODER_THREAD", decoderThread);
        Source src;
        src.add(1, request("first words", 3, 0));
        src.add(2, request("second words", 4, 0));
        qwen_batch_detail::failNextWholeDecodes(1);
        std::string err;
        const int rc = serve(ctx, 1, src, &err);
        qwen_batch_detail::failNextWholeDecodes(0);
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(src.out[1].done, 1);
        EXPECT_EQ(src.out[1].doneNull, 1);
        EXPECT_TRUE(src.out[1].whole.empty());
        EXPECT_EQ(src.out[2].done, 1);
        EXPECT_EQ(src.out[2].doneNull, 0);
        EXPECT_FALSE(src.out[2].whole.empty());
    }
}

// A prompt that prefills to no positions is answered once without audio: "prefill failed" when
// admitted inline, "prefill produced nothing" from the prefill helper (or a bare done without an
// error callback); the next request is served as usual.
TEST(Serve, APromptThatPrefillsToNothingIsAnsweredWithoutAudio) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    struct Row {
        const char* helper;
        bool withError;
        const char* message;  // null: answered by a done without samples
    };
    const Row rows[] = {
        {nullptr, true, "prefill failed"},
        {"1", true, "prefill produced nothing"},
        {"1", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.helper ? "helper" : "inline") + (row.withError ? " with error" : ""));
        ScopedEnv helper("QWEN_PREFILL_HELPER", row.helper);
        Source src;
        src.withError = row.withError;
        src.add(1, request("no positions", 5, 1));
        src.add(2, request("after it", 6, 0));
        qwen_batch_detail::emptyNextPrefills(1);
        std::string err;
        const int rc = serve(ctx, 1, src, &err);
        qwen_batch_detail::emptyNextPrefills(0);
        ASSERT_EQ(rc, 0) << err;
        const Outcome& empty = src.out[1];
        EXPECT_EQ(empty.done, 1);
        EXPECT_EQ(empty.error, row.message ? row.message : "");
        EXPECT_EQ(empty.doneNull, row.message ? 0 : 1);
        EXPECT_TRUE(empty.streamed.empty());
        EXPECT_TRUE(empty.whole.empty());
        EXPECT_EQ(src.out[2].done, 1);
        EXPECT_TRUE(src.out[2].error.empty());
        EXPECT_FALSE(src.out[2].whole.empty());
    }
}

TEST(Serve, PromptLongerThanTheBudgetIsRefused) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv budget("QWEN_BATCH_MAX_PROMPT", "32");
    qwen_tts_batch_limits_reset();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    for (bool withError : {true, false}) {
        Source src;
        src.withError = withError;
        src.add(1, request("this text is far longer than thirty-two prompt positions allow", 1, 0));
        src.add(2, request("fits", 2, 0));
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        EXPECT_EQ(src.out[1].done, 1);
        if (withError) EXPECT_EQ(src.out[1].error, "prompt too long for a batch slot");
        else EXPECT_EQ(src.out[1].doneNull, 1);
        EXPECT_EQ(src.out[2].done, 1);
        EXPECT_FALSE(src.out[2].whole.empty());
    }
    qwen_tts_batch_limits_reset();
}

// A request that fails its admission leaves the slot free for the next iteration: the scan goes on with the
// next slot, and the request after it is taken in a later iteration, not by the same slot at once.
TEST(Serve, AFailedAdmissionLeavesItsSlotToTheNextIteration) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv budget("QWEN_BATCH_MAX_PROMPT", "32");
    qwen_tts_batch_limits_reset();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    qwen_admission_health unwritten[1] = {{0, -1, -1}};
    qwen_admission_health_bind(unwritten, -1);  // keeps the loop's iteration count
    Source src;
    src.add(1, request("fits", 1, 0));
    src.add(2, request("this text is far longer than thirty-two prompt positions allow", 2, 0));
    src.add(3, request("fits too", 3, 0));
    std::string err;
    const int rc = serve(ctx, 2, src, &err);
    qwen_admission_health_bind(nullptr, 0);
    qwen_tts_batch_limits_reset();
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(src.out[2].error, "prompt too long for a batch slot");
    EXPECT_EQ(src.out[3].done, 1);
    ASSERT_EQ(src.takenInIteration.size(), 3u);
    EXPECT_EQ(src.takenInIteration[1], src.takenInIteration[2]);  // one scan: slot 0, then slot 1
    EXPECT_GT(src.takenInIteration[3], src.takenInIteration[2]);
}

TEST(Serve, EveryRequestIsAnsweredOnceWithHelperAndDecoderThread) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv budget("QWEN_BATCH_MAX_PROMPT", "40");
    qwen_tts_batch_limits_reset();
    struct Mode {
        const char *helper, *decoder;
    } modes[] = {{nullptr, nullptr}, {"1", nullptr}, {nullptr, "1"}, {"1", "1"}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(std::string(m.helper ? "helper " : "") + (m.decoder ? "decoder" : ""));
        ScopedEnv h("QWEN_PREFILL_HELPER", m.helper);
        ScopedEnv d("QWEN_DECODER_THREAD", m.decoder);
        Source src;
        const char* texts[5] = {"one", "two words", "three", "a prompt that is much too long to fit", "five"};
        for (int i = 0; i < 5; ++i) src.add((uint64_t)i + 1, request(texts[i], (uint32_t)i, i % 2));
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        if (m.decoder) {
            EXPECT_NE(err.find("[serve] decoder thread ENABLED (decode leaves the frame loop)\n"), std::string::npos);
        }
        for (int i = 0; i < 5; ++i) {
            const Outcome& o = src.out[(uint64_t)i + 1];
            EXPECT_EQ(o.done, 1) << i;
            EXPECT_EQ(o.audioAfterDone, 0) << i;
            if (i == 3) {
                EXPECT_EQ(o.error, "prompt too long for a batch slot");
                continue;
            }
            EXPECT_TRUE(o.error.empty()) << o.error;
            if (i % 2) EXPECT_FALSE(o.streamed.empty()) << i;
            else EXPECT_FALSE(o.whole.empty()) << i;
        }
    }
    qwen_tts_batch_limits_reset();
}

// A request the helper prefilled but whose rows it could not copy is reported as not admitted;
// the others are served as usual.
TEST(Serve, HelperRowsThatCannotBeCopiedAreReportedAsNotAdmitted) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv helper("QWEN_PREFILL_HELPER", "1");
    Source src;
    const char* texts[3] = {"one", "two words", "three"};
    for (int i = 0; i < 3; ++i) src.add((uint64_t)i + 1, request(texts[i], (uint32_t)i, i % 2));
    qwen_batch_detail::failNextHelperRows(1);
    std::string err;
    ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
    qwen_batch_detail::failNextHelperRows(0);
    int refused = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Outcome& o = src.out[(uint64_t)i + 1];
        EXPECT_EQ(o.done, 1);
        if (!o.error.empty()) {
            EXPECT_EQ(o.error, "could not admit the request");
            ++refused;
        } else if (i % 2) {
            EXPECT_FALSE(o.streamed.empty());
        } else {
            EXPECT_FALSE(o.whole.empty());
        }
    }
    EXPECT_EQ(refused, 1);
}

// The prefill helper runs when its knob begins with 1, and then early first-frame admission is
// ignored with a line; otherwise admission stays inline and early admission runs.
TEST(Serve, PrefillHelperKnobDecidesBetweenHelperAndInlineAdmission) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv m1("QWEN_ADMIT_M1", "1");
    const struct Row {
        const char* value;
        bool helper;
    } rows[] = {{"1", true}, {"10", true}, {"0", false}, {nullptr, false}, {"", false}, {" 1", false}, {"yes", false}};
    const std::string ignored =
        "[serve] QWEN_ADMIT_M1 ignored: the prefill HELPER path is active (M1 is defined against INLINE admission)\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? std::string("\"") + row.value + "\"" : "unset");
        ScopedEnv helper("QWEN_PREFILL_HELPER", row.value);
        const int copies = qwen_batch_detail::helperCopiesMade();
        Source src;
        src.add(1, request("one", 1, 1));
        src.add(2, request("two words", 2, 0));
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        EXPECT_EQ(src.out[1].done, 1);
        EXPECT_EQ(src.out[2].done, 1);
        EXPECT_EQ(qwen_batch_detail::helperCopiesMade() - copies, row.helper ? 1 : 0);
        EXPECT_EQ(err.find(ignored) != std::string::npos, row.helper) << err;
        const std::string early = "[serve] M1 early first-frame admission ON (one request per iteration)\n";
        EXPECT_EQ(err.find(early) != std::string::npos, !row.helper) << err;
        EXPECT_NE(err.find(std::string("[serve] M1 early first frame: ") + (row.helper ? "OFF" : "ON") + " · "),
                  std::string::npos)
            << err;
    }
}

// The helper holds at most two prepared requests, one with a single slot; QWEN_QUEUE_PREFILL sets
// the count from 1 up to the slot count.
TEST(Serve, PrefillQueueHoldsUpToTheSlotCount) {
    const struct Row {
        const char* value;
        int slots, capacity;
    } rows[] = {{nullptr, 1, 1}, {nullptr, 4, 2}, {"3", 4, 3},  {"9", 4, 4}, {"2", 1, 1},
                {"0", 4, 2},     {"-2", 4, 2},    {"abc", 3, 2}, {"1", 8, 1}, {nullptr, 64, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.value ? row.value : "unset") + " with " + std::to_string(row.slots) + " slots");
        ScopedEnv knob("QWEN_QUEUE_PREFILL", row.value);
        EXPECT_EQ(qwen_batch_detail::prefillQueueCapacity(row.slots), row.capacity);
    }
}

// A positive low-priority window is read once per process and, on a pool without submit
// priorities, ignored with one line; zero, negative or unreadable values print nothing.
TEST(PrefillLowWindowDeathTest, APositiveWindowIsIgnoredWithALine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct Row {
        const char* value;
        const char* line;
    } rows[] = {{"2.5", "\\[prefill\\] QWEN_PREFILL_LOW_MS=2.5 ignored: this thread pool has no submit priority\n"},
                {"40", "\\[prefill\\] QWEN_PREFILL_LOW_MS=40 ignored: this thread pool has no submit priority\n"},
                {"0", nullptr},
                {"-3", nullptr},
                {"soon", nullptr}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EXIT(
            {
                setenv("QWEN_PREFILL_LOW_MS", row.value, 1);
                setenv("QWEN_PREFILL_HELPER", "1", 1);
                setenv("QWEN_BATCH_MAX_FRAMES", "10", 1);
                Source src;
                src.add(1, request("one", 1, 0));
                src.add(2, request("two words", 2, 0));
                src.add(3, request("three", 3, 0));
                std::string err;
                const int rc = serve(engine(), 2, src, &err);
                fputs(err.c_str(), stderr);
                size_t lines = 0;
                for (size_t at = err.find("[prefill] QWEN_PREFILL_LOW_MS="); at != std::string::npos;
                     at = err.find("[prefill] QWEN_PREFILL_LOW_MS=", at + 1))
                    ++lines;
                const bool answered = src.out[1].done == 1 && src.out[2].done == 1 && src.out[3].done == 1;
                exit(rc == 0 && answered && lines == (row.line ? 1u : 0u) ? 0 : 2);
            },
            testing::ExitedWithCode(0), row.line ? row.line : "");
    }
}

TEST(Serve, FailingTalkerStepAnswersEveryActiveRequestAndEndsTheCall) {
    qwen_tts_ctx* ctx = engine();
    // Rotary tables of 48 positions: the cap is clamped to 32 frames, but prompt plus frames pass
    // the tables and the step there fails.
    ScopedEnv budget("QWEN_BATCH_MAX_PROMPT", "32");
    qwen_tts_batch_limits_reset();
    int savedRope = ctx->rope_positions;
    ctx->rope_positions = 48;
    Source src;
    src.add(1, request("first words", 1, 0, 1000));
    src.add(2, request("second", 2, 1, 1000));
    src.add(3, request("third", 3, 0, 1000));
    std::string err;
    int rc = serve(ctx, 2, src, &err);
    ctx->rope_positions = savedRope;
    qwen_tts_batch_limits_reset();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(err.find("[serve] frame cap 600 exceeds the RoPE cache (48 positions - 32 prompt): clamped to 8\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(src.out[1].doneNull, 1);
    EXPECT_EQ(src.out[2].doneNull, 1);
    EXPECT_EQ(src.out[1].done + src.out[2].done, 2);
}

TEST(Serve, RefusesWithoutModelOrWithTooManySlots) {
    qwen_tts_ctx* ctx = engine();
    Source src;
    qwen_serve_ops ops = src.ops();
    EXPECT_EQ(qwen_tts_serve_continuous(ctx, 65, &ops), -1);
    qwen_tts_ctx empty;
    memset(&empty, 0, sizeof empty);
    EXPECT_EQ(qwen_tts_serve_continuous(&empty, 2, &ops), -2);
}

// Each frame's codec logits are clamped to [-100, 100] (NaN to -100), the control tokens from 2048 on stay
// unsampled except the end of speech, which cannot come in the first two frames and, past six frames per text
// token, is raised by half a logit a frame up to 10.
TEST(Serve, FrameLogitsAreClampedMaskedAndTheEndOfSpeechShaped) {
    const float masked = -1e30f;
    const struct Case {
        const char* name;
        int vocab, frame, textTokens;
        float end, expectEnd;
    } cases[] = {
        {"first frame", 3072, 0, 0, 5.0f, masked},
        {"second frame", 3072, 1, 4, 5.0f, masked},
        {"third frame", 3072, 2, 0, 5.0f, 5.0f},
        {"no text tokens, no boost", 3072, 500, 0, 5.0f, 5.0f},
        {"six frames per token", 3072, 12, 2, 5.0f, 5.0f},
        {"one past", 3072, 13, 2, 5.0f, 5.5f},
        {"boost capped at 10", 3072, 100, 2, 5.0f, 15.0f},
        {"clamped before the boost", 3072, 13, 2, 300.0f, 100.5f},
        {"NaN end", 3072, 2, 0, NAN, -100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> logits((size_t)c.vocab, 1.0f);
        logits[0] = 250.0f;
        logits[1] = -250.0f;
        logits[2] = NAN;
        logits[2049] = 3.0f;
        logits[QWEN_BATCH_END_TOKEN] = c.end;
        qwen_batch_detail::shapeLogits(logits.data(), c.vocab, c.frame, c.textTokens);
        EXPECT_EQ(logits[0], 100.0f);
        EXPECT_EQ(logits[1], -100.0f);
        EXPECT_EQ(logits[2], -100.0f);
        EXPECT_EQ(logits[2047], 1.0f);
        EXPECT_EQ(logits[2048], masked);
        EXPECT_EQ(logits[2049], masked);
        EXPECT_EQ(logits[3071], masked);
        EXPECT_EQ(logits[QWEN_BATCH_END_TOKEN], c.expectEnd);
    }
    // A vocabulary of the plain codes alone is only clamped.
    std::vector<float> codes(2048, 150.0f);
    qwen_batch_detail::shapeLogits(codes.data(), 2048, 0, 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 100.0f), 2048);
}

TEST(PrefillSlice, NextSliceFoldsASingleRemainder) {
    struct Case {
        int remaining, slice, expect;
    } cases[] = {{9, 8, 9}, {10, 8, 8}, {3, 8, 3}, {8, 8, 8}, {17, 8, 8}, {5, 0, 5}};
    for (const Case& c : cases) EXPECT_EQ(qwen_prefill_slice_next(c.remaining, c.slice), c.expect) << c.remaining;
}

TEST(PrefillSliceDeathTest, InvalidValuesEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* bad : {"12x", "100001", "abc", " 12", "+12", "-", "- 12"}) {
        std::string shown;
        for (const char* p = bad; *p; ++p) shown += *p == '+' ? std::string("\\+") : std::string(1, *p);
        std::string message = std::string("Error: QWEN_PREFILL_SLICE=\"") + shown + "\" is not a token count in \\[-100000, 100000\\]";
        EXPECT_EXIT(
            {
                setenv("QWEN_PREFILL_SLICE", bad, 1);
                qwen_prefill_slice_tokens();
                exit(0);
            },
            testing::ExitedWithCode(1), message);
    }
    for (const char* good : {"64", "", "-100000", "100000"}) {
        EXPECT_EXIT(
            {
                setenv("QWEN_PREFILL_SLICE", good, 1);
                int v = qwen_prefill_slice_tokens();
                exit(v == atoi(good) ? 0 : 2);
            },
            testing::ExitedWithCode(0), "");
    }
}

namespace {


}  // namespace

TEST(Serve, EveryTraceLineParsesByItsFormat) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv ttfa("QWEN_TTFA_TRACE", "1");
    ScopedEnv stage("QWEN_STAGE_TRACE", "1");
    ScopedEnv req("QWEN_REQ_TRACE", "");
    Source src;
    src.add(1, request("first trace words", 1, 1, 1000));
    src.add(2, request("second", 2, 0, 1000));
    src.add(3, request("third text", 3, 1, 1000));
    src.cancelAfterChunks[3] = 3;
    std::string err;
    ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
    const std::map<std::string, std::string> formats = {
        {"[ITER]",
         "[ITER] v=2 pid=%d seq=%llu ts=%.3f clock=CLOCK_MONOTONIC domain=S prof=%d n_active=%d frames_cum=%lld "
         "pf_admit=%.3f pf_talker=%.3f pf_head=%.3f pf_samp=%.3f pf_cp=%.3f pf_decode=%.3f pf_final=%.3f pf_wait=%.3f"},
        {"[M1STAT]",
         "[M1STAT] v=1 pid=%d ts=%.3f clock=CLOCK_MONOTONIC domain=S m1=%s admitted=%lld first_audio_same_iter=%lld "
         "rejected=%lld stopped_first_frame=%lld scans=%lld no_free_slot=%lld empty_queue=%lld m1_ms=%.1f"},
        {"[F2STAGE]", "[F2STAGE] v=1 stage=first_talker seed=%u slot=%d ts=%.3f clock=CLOCK_MONOTONIC domain=S"},
        {"[TTFA2]",
         "[TTFA2] v=2 seed=%u path=%s slot=%d clock=CLOCK_MONOTONIC domain=S dec_thread=%d dec_batch=%d admitted=%.3f "
         "prefill_start=%.3f prefill_done=%.3f state_ready=%.3f step1=%.3f talker1=%.3f decode1=%.3f pfq_push=%.3f "
         "pfq_pop=%.3f installed=%.3f frame1=%.3f audio1=%.3f batch_at_install=%d pfq_depth_at_pop=%d adm_seq=%llu"},
        {"[STAGE]",
         "[STAGE] v=1 pid=%d seq=%llu clock=CLOCK_MONOTONIC domain=S start_ms=%.3f end_ms=%.3f active=%d step=%d "
         "admit_ms=%.3f prefill_ms=%.3f head_ms=%.3f sample_ms=%.3f cp_ms=%.3f decode_ms=%.3f talker_ms=%.3f "
         "output_ms=%.3f queue_wait_ms=%.3f serial_ms=%.3f wall_ms=%.3f dec_calls=%d dec_group_max=%d dec_frames=%d "
         "dec_ragged=%d dec_per_item=%d dec_external=%d dec_wait_ms=%.3f dec_defer_busy=%d dec_pause_busy=%d "
         "dec_pause_run_max=%d sched_selected=%d sched_skipped=%d sched_age_max=%d overlap=%d prefill_slice=%d "
         "prefill_pending=%d prefill_done=%d"},
    };
    const std::regex reqDone = formatRegex(
        "[REQ] pid=%d seed=%u tokens=%d frames=%d audio_s=%.3f service_ms=%.1f truncated=%d");
    const std::regex reqCancel = formatRegex(
        "[REQ] pid=%d seed=%u tokens=%d frames=%d audio_s=%.3f service_ms=%.1f cancelled=1 frames_after_cancel=0");
    std::map<std::string, int> seen;
    std::istringstream in(err);
    std::string line;
    int reqs = 0, cancels = 0;
    while (std::getline(in, line)) {
        if (line.rfind("[REQ]", 0) == 0) {
            bool done = std::regex_match(line, reqDone), cancelled = std::regex_match(line, reqCancel);
            EXPECT_TRUE(done || cancelled) << line;
            reqs += done;
            cancels += cancelled;
            continue;
        }
        for (const auto& [tag, format] : formats)
            if (line.rfind(tag + " ", 0) == 0) {
                EXPECT_TRUE(std::regex_match(line, formatRegex(format))) << line;
                // Stepped slots are "step"; the scheduler fields stay for a scheduler this loop does not run.
                if (tag == "[STAGE]")
                    EXPECT_NE(line.find(" sched_selected=0 sched_skipped=0 sched_age_max=0 "), std::string::npos) << line;
                seen[tag]++;
            }
    }
    for (const char* tag : {"[ITER]", "[M1STAT]", "[F2STAGE]", "[TTFA2]", "[STAGE]"}) EXPECT_GT(seen[tag], 0) << tag;
    EXPECT_EQ(seen["[F2STAGE]"], 3);
    EXPECT_EQ(seen["[TTFA2]"], 2);  // the two streaming requests
    EXPECT_EQ(seen["[M1STAT]"], 1);
    EXPECT_EQ(reqs, 2);
    EXPECT_EQ(cancels, 1);
    const std::string region = "[talker] batched step as one parallel region: off (team 0)\n";
    size_t at = err.find(region);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(err.find(region, at + 1), std::string::npos);
    EXPECT_NE(err.find("\n[serve-profile] "), std::string::npos);
    EXPECT_NE(err.find("[serve] M1 early first frame: OFF · admitted 0"), std::string::npos);
}

TEST(Serve, StageLineSerialTimeIsWhatTheStagesLeaveOfTheWall) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "6");
    ScopedEnv stage("QWEN_STAGE_TRACE", "1");
    // A fresh prompt cache, so every admission prefills inline and its time lands in prefill_ms.
    ctx->last_prompt_count = 0;
    qwen_prefix_cache_clear();
    Source src;
    src.add(1, request("the serial share of an iteration", 1, 1, 1000));
    src.add(2, request("a second prompt that prefills later", 2, 0, 1000));
    src.arriveAfter[2] = {1, 2};
    std::string err;
    ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
    const char* stageKeys[] = {"admit_ms", "prefill_ms", "head_ms", "sample_ms", "cp_ms",
                               "decode_ms", "talker_ms", "output_ms", "queue_wait_ms"};
    auto field = [](const std::string& line, const std::string& key) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, std::regex(" " + key + "=(-?[0-9]+\\.[0-9]{3}) "))) << key << ": " << line;
        return m.empty() ? 0.0 : std::stod(m[1]);
    };
    int lines = 0, prefilled = 0;
    for (const std::string& l : linesStarting(err, "[STAGE] ")) {
        ++lines;
        double stages = 0;
        for (const char* key : stageKeys) stages += field(l, key);
        const double wall = field(l, "wall_ms"), serial = field(l, "serial_ms");
        // Each printed value is rounded to a thousandth of a millisecond.
        EXPECT_NEAR(serial, std::max(wall - stages, 0.0), 0.006) << l;
        if (field(l, "prefill_ms") > 0.02) ++prefilled;
    }
    EXPECT_GT(lines, 0);
    EXPECT_GT(prefilled, 0);  // the rule is checked on iterations that prefilled
}

TEST(Serve, ProfilingPrintsNoReportWhenNoFrameWasProduced) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv profile("QWEN_SERVE_PROFILE", "1");
    struct Case {
        const char* name;
        bool withRequest;  // a request that is cancelled before its first frame
    } cases[] = {
        {"nothing queued", false},
        {"cancelled at once", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source src;
        if (c.withRequest) {
            src.add(1, request("never spoken", 1, 1, 1000));
            src.cancelAfterChunks[1] = 0;
        }
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        EXPECT_EQ(err.find("[serve-profile]"), std::string::npos) << err;
        EXPECT_EQ(err.find("decode occupancy:"), std::string::npos) << err;
        EXPECT_EQ(err.find("(unaccounted)"), std::string::npos) << err;
        // The end-of-loop summary is printed all the same.
        EXPECT_NE(err.find("[serve] M1 early first frame: "), std::string::npos) << err;
    }
}

// The profile report, printed when either profiling knob is set: the frame and slot-frame counts,
// the occupancy line, a header and the seven work rows in order with shares of their sum, then the
// blocked and unaccounted rows.
TEST(Serve, ProfileReportListsTheStagesInOrder) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    const char* rowNames[] = {"talker step (batched)", "code predictor (batched)", "codec head (GEMM)",
                              "sampling (per slot)",   "finalize (full decode)",   "speech decode + embed",
                              "admission + prefill"};
    for (const char* knob : {"QWEN_SERVE_PROFILE", "QWEN_BATCH_STATS"}) {
        SCOPED_TRACE(knob);
        ScopedEnv profile(knob, "");
        Source src;
        src.add(1, request("a long enough text to read aloud here", 1, 1, 1000));
        src.add(2, request("another long text to read aloud here", 2, 0, 1000));
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        const size_t at = err.find("\n[serve-profile] ");
        ASSERT_NE(at, std::string::npos) << err;
        std::istringstream in(err.substr(at + 1));
        std::string line;
        std::getline(in, line);
        std::smatch m;
        // Both requests run side by side for their 32 frames.
        const std::regex first(
            R"(^\[serve-profile\] 32 frames, 64 slot-frames \(mean 2\.00 active slots\), loop [0-9]+\.[0-9] s$)");
        ASSERT_TRUE(std::regex_match(line, m, first)) << line;
        std::getline(in, line);
        EXPECT_EQ(line.rfind("  decode occupancy: B2=32(100.0%)  · admits=2 free-slot scans: queue-empty=", 0), 0u) << line;
        std::getline(in, line);
        EXPECT_EQ(line, "  stage                                ms    share   what it tells you");
        double shares = 0;
        const std::regex row(R"(^  (.{28}) +[-0-9]+ +([0-9]+\.[0-9])%   .+$)");
        for (const char* name : rowNames) {
            std::getline(in, line);
            ASSERT_TRUE(std::regex_match(line, m, row)) << line;
            EXPECT_EQ(m[1].str(), (std::string(name) + std::string(28, ' ')).substr(0, 28)) << line;
            shares += std::stod(m[2]);
        }
        EXPECT_NEAR(shares, 100.0, 0.5);
        std::getline(in, line);
        EXPECT_EQ(line.rfind("  (blocked: no work queued)   ", 0), 0u) << line;
        std::getline(in, line);
        EXPECT_EQ(line.rfind("  (unaccounted)               ", 0), 0u) << line;
        EXPECT_NE(line.find("%   share of WALL; large here means the buckets miss something"), std::string::npos) << line;
    }
}

TEST(Serve, GangDecodingStreamsTheSameAudioInSharedCalls) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    auto run = [&](bool gang, std::string* err) {
        ScopedEnv batch("QWEN_DECODER_BATCH", gang ? "1" : nullptr);
        ScopedEnv profile("QWEN_SERVE_PROFILE", gang ? "" : nullptr);
        ScopedEnv trace("QWEN_TTFA_TRACE", gang ? "1" : nullptr);
        ScopedEnv stage("QWEN_STAGE_TRACE", gang ? "1" : nullptr);
        // The same engine state for both runs, so every prefill takes the same path.
        ctx->last_prompt_count = 0;
        qwen_prefix_cache_clear();
        auto src = std::make_unique<Source>();
        src->add(1, request("gang one", 1, 1, 1000));
        src->add(2, request("gang two words", 2, 1, 1000));
        src->add(3, request("gang three", 3, 1, 1000));
        EXPECT_EQ(serve(ctx, 3, *src, err), 0) << *err;
        return src;
    };
    std::string plainErr, gangErr;
    auto plain = run(false, &plainErr);
    auto gang = run(true, &gangErr);
    for (uint64_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const Outcome &a = plain->out[id], &b = gang->out[id];
        EXPECT_EQ(b.done, 1);
        ASSERT_EQ(a.streamed.size(), 32u * 1920);
        ASSERT_EQ(b.streamed.size(), a.streamed.size());
        float worst = 0;
        size_t firstBad = SIZE_MAX;
        for (size_t i = 0; i < a.streamed.size(); ++i) {
            float d = std::fabs(a.streamed[i] - b.streamed[i]);
            if (d > 1e-5f && firstBad == SIZE_MAX) firstBad = i;
            worst = std::max(worst, d);
        }
        EXPECT_LE(worst, 1e-5f) << "first difference at frame " << firstBad / 1920;
        std::string chunksA, chunksB;
        for (int c : a.chunkSamples) chunksA += std::to_string(c / 1920) + " ";
        for (int c : b.chunkSamples) chunksB += std::to_string(c / 1920) + " ";
        if (worst > 1e-5f) ADD_FAILURE() << "plain chunks " << chunksA << " gang chunks " << chunksB;
    }
    const std::regex decodeLine(
        R"(^\[DECODE\] v=1 pid=[0-9]+ placement=INLINE clock=CLOCK_MONOTONIC domain=S group=([0-9]+) first=[01] batch=1 first_group=1 dur_ms=[0-9]+\.[0-9]{3}$)");
    std::istringstream in(gangErr);
    std::string line;
    int calls = 0, largest = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.rfind("[DECODE]", 0) != 0) continue;
        ASSERT_TRUE(std::regex_match(line, m, decodeLine)) << line;
        ++calls;
        largest = std::max(largest, std::stoi(m[1]));
    }
    EXPECT_GT(calls, 0);
    EXPECT_EQ(largest, 3);  // the three streams share calls
    // The stage line marks the iterations whose shared call decoded more than one stream.
    const std::regex stageFields(R"( dec_group_max=([0-9]+) .* dec_ragged=([01]) )");
    int stages = 0, ragged = 0;
    for (const std::string& l : linesStarting(gangErr, "[STAGE] ")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, stageFields)) << l;
        ++stages;
        ragged += m[2] == "1";
        EXPECT_EQ(m[2] == "1", std::stoi(m[1]) > 1) << l;
    }
    EXPECT_GT(stages, 0);
    EXPECT_GT(ragged, 0);
    // First audio traced once a request, marked as coming from a shared call where it did.
    int firstAudio = 0, fromSharedCalls = 0;
    for (const std::string& l : linesStarting(gangErr, "[TTFA2]")) {
        ++firstAudio;
        if (l.find(" dec_batch=1 ") != std::string::npos) ++fromSharedCalls;
    }
    EXPECT_EQ(firstAudio, 3);
    EXPECT_GT(fromSharedCalls, 0);
    size_t at = gangErr.find("decoder batch: max slots");
    ASSERT_NE(at, std::string::npos) << gangErr;
    EXPECT_EQ(plainErr.find("[DECODE]"), std::string::npos);
}

// With merging on, the decoder thread decodes queued chunks of several slots in one batched call:
// the same audio as decoding each slot inline; the three first chunks, queued together, lead one
// call only when first chunks may lead.
TEST(Serve, DecoderThreadMergesQueuedChunksIntoOneCall) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    auto run = [&](bool thread, const char* firstGroup, std::string* err) {
        ScopedEnv decoder("QWEN_DECODER_THREAD", thread ? "1" : nullptr);
        ScopedEnv batch("QWEN_DECODER_BATCH", thread ? "1" : nullptr);
        ScopedEnv group("QWEN_DEC_FIRSTCHUNK_GROUP", firstGroup);
        ScopedEnv trace("QWEN_TTFA_TRACE", thread ? "1" : nullptr);
        ctx->last_prompt_count = 0;
        qwen_prefix_cache_clear();
        qwen_serve_hold_decoder(thread ? 3 : 0);
        auto src = std::make_unique<Source>();
        src->add(1, request("merge one", 1, 1, 1000));
        src->add(2, request("merge two words", 2, 1, 1000));
        src->add(3, request("merge three", 3, 1, 1000));
        EXPECT_EQ(serve(ctx, 3, *src, err), 0) << *err;
        qwen_serve_hold_decoder(0);
        return src;
    };
    std::string plainErr;
    auto plain = run(false, nullptr, &plainErr);
    struct Case {
        const char* firstGroup;
        const char* firstLine;  // group, slots and first flag of the first call
    } cases[] = {// The three first chunks were queued in slot order, each ahead of the others.
                 {"1", "group=3 slots=2,1,0 first=1 batch=1 first_group=1"},
                 {nullptr, "group=1 slots=2 first=1 batch=1 first_group=0"}};
    const std::regex line(
        R"(^\[DECODE\] v=1 pid=[0-9]+ placement=THREADED clock=CLOCK_MONOTONIC domain=S (group=([0-9]+) slots=[0-9,]+ first=[01] batch=1 first_group=[01]) dur_ms=[0-9]+\.[0-9]{3}$)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstGroup ? "first chunks may lead" : "first chunks alone");
        std::string err;
        auto merged = run(true, c.firstGroup, &err);
        for (uint64_t id = 1; id <= 3; ++id) {
            const Outcome &a = plain->out[id], &b = merged->out[id];
            EXPECT_EQ(b.done, 1) << id;
            ASSERT_EQ(a.streamed.size(), 32u * 1920);
            ASSERT_EQ(b.streamed.size(), a.streamed.size()) << id;
            float worst = 0;
            for (size_t i = 0; i < a.streamed.size(); ++i) worst = std::max(worst, std::fabs(a.streamed[i] - b.streamed[i]));
            EXPECT_LE(worst, 1e-5f) << id;
        }
        std::istringstream in(err);
        std::string text, first;
        int largest = 0;
        while (std::getline(in, text)) {
            if (text.rfind("[DECODE]", 0) != 0) continue;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, line)) << text;
            if (first.empty()) first = m[1];
            largest = std::max(largest, std::stoi(m[2]));
        }
        EXPECT_EQ(first, c.firstLine);
        EXPECT_GE(largest, 2);
    }
}

// Request 2 may step only from the fourth iteration on, so its first chunk is queued behind
// request 1's first two chunks; the decoder thread, held until three jobs wait, must take it first.
TEST(Serve, FirstChunksJumpTheDecoderQueueOnTheLabelledThread) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv decoder("QWEN_DECODER_THREAD", "1");
    struct Gated : Source {
        int leadSteps = 0;
        std::vector<uint64_t> audioOrder;
        std::vector<std::string> threads;
        static int gate(void* u, uint64_t id, int) {
            Gated* g = (Gated*)u;
            std::lock_guard<std::mutex> l(g->lock);
            if (id == 1) return ++g->leadSteps, 1;
            return g->leadSteps >= 4 ? 1 : 0;
        }
        static void audio(void* u, uint64_t id, const float* samples, int count) {
            Gated* g = (Gated*)u;
            char name[32] = "";
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> l(g->lock);
                g->audioOrder.push_back(id);
                g->threads.push_back(name);
            }
            Source::audio(u, id, samples, count);
        }
    } src;
    src.add(1, request("merge one", 1, 1, 1000));
    src.add(2, request("merge two words", 2, 1, 1000));
    qwen_serve_ops ops = src.ops();
    ops.on_audio = Gated::audio;
    ops.step_gate = Gated::gate;
    qwen_serve_hold_decoder(3);
    int rc = -9;
    std::string err = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, 2, &ops); });
    qwen_serve_hold_decoder(0);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_NE(err.find("[serve] decoder thread ENABLED (decode leaves the frame loop)\n"), std::string::npos) << err;
    ASSERT_GE(src.audioOrder.size(), 3u);
    EXPECT_EQ(src.audioOrder[0], 2u);  // request 2's first chunk went ahead of request 1's two chunks
    EXPECT_EQ(src.audioOrder[1], 1u);
    const std::regex label("^dec-thr-[0-9]+$");
    for (const std::string& name : src.threads) EXPECT_TRUE(std::regex_match(name, label)) << name;
    for (uint64_t id = 1; id <= 2; ++id) {
        const Outcome& o = src.out[id];
        EXPECT_EQ(o.done, 1) << id;
        EXPECT_EQ(o.audioAfterDone, 0) << id;
        ASSERT_GE(o.chunkSamples.size(), 5u) << id;
        // Each request's own chunks still arrive in order: 1, 2, 2, 4 and 4 frames.
        EXPECT_EQ(std::vector<int>(o.chunkSamples.begin(), o.chunkSamples.begin() + 5),
                  (std::vector<int>{1920, 3840, 3840, 7680, 7680}))
            << id;
    }
}

TEST(Serve, StepPoliciesNarrowTheSteppedSet) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    struct Case {
        const char *priority, *width;
        double meanStepped;  // stepped slot-frames per iteration while three slots are active
    } cases[] = {{nullptr, "2", 2.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width ? c.width : "all");
        ScopedEnv width("QWEN_BATCH_TALKER", c.width);
        ScopedEnv stage("QWEN_STAGE_TRACE", "1");
        Source src;
        for (uint64_t id = 1; id <= 3; ++id) src.add(id, request("policy words", (uint32_t)id, 0, 1000));
        std::string err;
        ASSERT_EQ(serve(ctx, 3, src, &err), 0) << err;
        for (uint64_t id = 1; id <= 3; ++id) {
            EXPECT_EQ(src.out[id].done, 1);
            EXPECT_EQ(src.out[id].whole.size(), 32u * 1920);  // every request still reaches its cap
        }
        if (c.width) {
            EXPECT_NE(err.find(std::string("[serve] stage batch width: talker ") + c.width + " · decoder all (of 3 slots)\n"),
                      std::string::npos)
                << err;
        }
        // Every [STAGE] line with three active slots steps exactly the width.
        std::regex stageLine(R"(^\[STAGE\] .* active=3 step=([0-9]+) .*$)");
        std::istringstream in(err);
        std::string line;
        int lines = 0;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, stageLine)) continue;
            ++lines;
            EXPECT_EQ(std::stoi(m[1]), (int)c.meanStepped) << line;
        }
        EXPECT_GT(lines, 0);
    }
    // The width takes the candidates in turn from where the last step stopped: slots 0 and 1, then 2 and 0,
    // then 1 and 2 (the frames of one step come in slot order).
    {
        ScopedEnv width("QWEN_BATCH_TALKER", "2");
        FrameOrder order;
        qwen_batch_set_frame_observer(recordOrder, &order);
        Source src;
        for (uint64_t id = 1; id <= 3; ++id) src.add(id, request("policy words", (uint32_t)id, 0, 1000));
        std::string err;
        const int rc = serve(ctx, 3, src, &err);
        qwen_batch_set_frame_observer(nullptr, nullptr);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_GE(order.ids.size(), 12u);
        EXPECT_EQ(std::vector<int>(order.ids.begin(), order.ids.begin() + 12),
                  (std::vector<int>{1, 2, 1, 3, 2, 3, 1, 2, 1, 3, 2, 3}));
    }
    // First-audio priority: while a young slot exists only the youngest steps (the two take turns here),
    // so the newest request's first frames come before the others advance; a slot left out for the freeze
    // cap's iterations makes every candidate step once; in strict mode, young slots alone are not narrowed.
    const struct Priority {
        const char* name;
        const char *freezeCap, *strict;
        std::vector<int> firstSteps;
    } priorities[] = {{"default freeze cap", nullptr, nullptr, {1, 1, 1, 1}},
                      // slot 1 sat out the admitting step, so both step; then the younger slot 1 alone,
                      // then both again (slot 0 sat out one step), then both as neither is young.
                      {"freeze cap 1", "1", nullptr, {2, 1, 2, 2}},
                      {"strict, all young", nullptr, "1", {2, 2, 2, 2}}};
    for (const Priority& c : priorities) {
        SCOPED_TRACE(c.name);
        ScopedEnv prio("QWEN_TTFA_PRIORITY", "3");
        ScopedEnv cap("QWEN_TTFA_FREEZE_CAP", c.freezeCap);
        ScopedEnv strict("QWEN_TTFA_PRIO_STRICT", c.strict);
        ScopedEnv stage("QWEN_STAGE_TRACE", "1");
        Source src;
        for (uint64_t id = 1; id <= 2; ++id) src.add(id, request("priority words", (uint32_t)id, 0, 1000));
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        EXPECT_EQ(src.out[1].whole.size(), 32u * 1920);
        EXPECT_EQ(src.out[2].whole.size(), 32u * 1920);
        std::regex twoActive(R"(^\[STAGE\] .* active=2 step=([0-9]+) .*$)");
        std::istringstream in(err);
        std::string line;
        std::vector<int> steps;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, twoActive)) steps.push_back(std::stoi(m[1]));
        }
        ASSERT_GE(steps.size(), 4u);
        // Both slots were admitted together.
        EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 4), c.firstSteps);
        EXPECT_EQ(steps.back(), 2);
    }
}

// While the step gate refuses every slot no frame is made; the loop keeps asking and steps once it agrees.
TEST(Serve, AGateThatRefusesEverySlotStepsNothingUntilItAgrees) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    struct Gate {
        Source src;
        std::atomic<int> asked{0}, askedAtFirstFrame{-1};
    } gate;
    gate.src.add(1, request("gated words", 1, 0, 1000));
    qwen_serve_ops ops = gate.src.ops();
    ops.user = &gate;
    ops.next_request = [](void* u, qwen_serve_request* r, uint64_t* id, int wait) { return Source::next(&((Gate*)u)->src, r, id, wait); };
    ops.on_done = [](void* u, uint64_t id, float* samples, int count) { Source::done(&((Gate*)u)->src, id, samples, count); };
    ops.on_audio = [](void* u, uint64_t id, const float* samples, int count) { Source::audio(&((Gate*)u)->src, id, samples, count); };
    ops.pending = [](void* u) { return Source::pending(&((Gate*)u)->src); };
    ops.is_cancelled = [](void* u, uint64_t id) { return Source::cancelled(&((Gate*)u)->src, id); };
    ops.on_error = [](void* u, uint64_t id, const char* message) { Source::error(&((Gate*)u)->src, id, message); };
    ops.step_gate = [](void* u, uint64_t, int) { return ++((Gate*)u)->asked > 5 ? 1 : 0; };
    const auto firstFrame = [](void* u, int, int, const int32_t*) {
        Gate* g = (Gate*)u;
        int unset = -1;
        g->askedAtFirstFrame.compare_exchange_strong(unset, g->asked.load());
    };
    qwen_batch_set_frame_observer(firstFrame, &gate);
    int rc = -9;
    std::string err = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, 2, &ops); });
    qwen_batch_set_frame_observer(nullptr, nullptr);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(gate.askedAtFirstFrame.load(), 6);
    EXPECT_EQ(gate.src.out[1].done, 1);
    EXPECT_EQ(gate.src.out[1].whole.size(), 32u * 1920);
}

TEST(Serve, EarlyAdmissionMakesTheFirstFrameInTheAdmittingIteration) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv m1("QWEN_ADMIT_M1", "1");
    ScopedEnv ttfa("QWEN_TTFA_TRACE", "1");
    Source src;
    src.add(1, request("early one", 1, 1, 1000));
    src.add(2, request("early two words", 2, 1, 1000));
    src.add(3, request("early three", 3, 0, 1000));
    src.arriveAfter[2] = {1, 1};  // arrives with request 1's first audio, after that iteration's scan
    std::string err;
    ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
    EXPECT_NE(err.find("[serve] M1 early first-frame admission ON (one request per iteration)\n"), std::string::npos);
    for (uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(src.out[id].done, 1) << id;
    EXPECT_EQ(src.out[1].streamed.size(), 32u * 1920);
    EXPECT_EQ(src.out[2].streamed.size(), 32u * 1920);
    EXPECT_EQ(src.out[3].whole.size(), 32u * 1920);
    // Request 1 fills one slot by the ordinary scan; request 2 arrives after that scan and is
    // admitted early in the same iteration (a free slot and a waiting request), streaming its first
    // frame there.
    const std::regex m1Line(R"(^\[M1\] v=1 pid=[0-9]+ seed=2 slot=1 ts=.* n_active_before=1 n_active_after=2 .*want_stream=1 .*$)");
    const std::regex audioLine(R"(^\[M1AUDIO\] v=1 pid=[0-9]+ seed=2 slot=1 clock=CLOCK_MONOTONIC domain=S same_iteration=1 .*$)");
    std::istringstream in(err);
    std::string line;
    int m1Lines = 0, audio = 0;
    while (std::getline(in, line)) {
        m1Lines += std::regex_match(line, m1Line);
        audio += std::regex_match(line, audioLine);
    }
    EXPECT_EQ(m1Lines, 1) << err;
    EXPECT_EQ(audio, 1) << err;
    const std::regex summary(
        R"(\[serve\] M1 early first frame: ON · admitted ([0-9]+) · first-audio-same-iter ([0-9]+) · rejected 0 · stopped-on-first-frame 0 · scans ([0-9]+) \(no free slot ([0-9]+) · empty queue ([0-9]+)\) · 0 ms)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, summary)) << err;
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_GE(std::stoi(m[2]), 1);
    EXPECT_EQ(std::stoi(m[3]), std::stoi(m[1]) + std::stoi(m[4]) + std::stoi(m[5]));
}

// Early admission runs once in every iteration that makes frames while requests are said to wait. When the
// source says so but hands out nothing, each such iteration counts one scan and one empty queue (a second slot
// is free throughout); when it says nothing waits, early admission does not look at all.
TEST(Serve, EarlyAdmissionCountsEveryScanOfAnEmptySource) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv m1("QWEN_ADMIT_M1", "1");
    for (const bool saysWaiting : {true, false}) {
        SCOPED_TRACE(saysWaiting ? "says a request waits" : "says nothing waits");
        Source src;
        src.add(1, request("counted scans", 1, 0, 1000));
        qwen_serve_ops ops = src.ops();
        if (saysWaiting)
            ops.pending = [](void* u) {
                Source* s = (Source*)u;
                std::lock_guard<std::mutex> l(s->lock);
                return !s->queue.empty() || s->out[1].done == 0 ? 1 : 0;
            };
        std::atomic<int> frames{0};
        qwen_batch_set_frame_observer([](void* u, int, int, const int32_t*) { ++*(std::atomic<int>*)u; }, &frames);
        int rc = -9;
        std::string err = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, 2, &ops); });
        qwen_batch_set_frame_observer(nullptr, nullptr);
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(src.out[1].done, 1);
        ASSERT_GT(frames.load(), 1);
        const std::regex summary(
            R"(\[serve\] M1 early first frame: ON · admitted 0 · first-audio-same-iter 0 · rejected 0 · stopped-on-first-frame 0 · scans ([0-9]+) \(no free slot 0 · empty queue ([0-9]+)\))");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, summary)) << err;
        EXPECT_EQ(std::stoi(m[1]), saysWaiting ? frames.load() : 0);
        EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]));
    }
}

TEST(Serve, ADecoderJobThatCannotBeQueuedLeavesItsFramesPending) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv dec("QWEN_DECODER_THREAD", "1");
    for (int failures : {0, 2}) {
        SCOPED_TRACE(failures);
        Source src;
        src.add(1, request("held back chunks", 1, 1, 1000));
        qwen_serve_fail_next_decoder_jobs(failures);
        std::string err;
        ASSERT_EQ(serve(ctx, 1, src, &err), 0) << err;
        qwen_serve_fail_next_decoder_jobs(0);
        const Outcome& o = src.out[1];
        // No frame is lost: the refused chunks go out with the next job.
        EXPECT_EQ(o.streamed.size(), 32u * 1920);
        EXPECT_EQ(o.done, 1);
        std::vector<int> frames;
        for (int n : o.chunkSamples) frames.push_back(n / 1920);
        // Targets 1, 2, 2, ...: the first two jobs refused, the third carries all three frames.
        if (failures == 2) {
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames[0], 3);
        } else {
            EXPECT_EQ(frames, (std::vector<int>{1, 2, 2, 4, 4, 8, 8, 3}));
        }
    }
}

namespace {

// Takes requests from a Source and notes, at the first one, how many engine copies of the decoder
// thread (or, with the helper's hooks, of the prefill helper) had been made; then lets the held
// copy go ahead.
struct CopyProbe {
    Source* src;
    int copiesBefore = 0;
    int copiesAtFirstTake = -1;
    int (*copiesMade)() = qwen_batch_detail::decoderCopiesMade;
    void (*holdCopy)(bool) = qwen_batch_detail::holdDecoderCopy;
    static int next(void* u, qwen_serve_request* r, uint64_t* id, int wait) {
        CopyProbe* p = (CopyProbe*)u;
        if (p->copiesAtFirstTake < 0) {
            p->copiesAtFirstTake = p->copiesMade() - p->copiesBefore;
            p->holdCopy(false);
        }
        return Source::next(p->src, r, id, wait);
    }
    static int pending(void* u) { return Source::pending(((CopyProbe*)u)->src); }
    static void done(void* u, uint64_t id, float* samples, int count) { Source::done(((CopyProbe*)u)->src, id, samples, count); }
    int largestTeam = -1;  // the largest team of its own a thread delivering audio dispatched on
    static void audio(void* u, uint64_t id, const float* samples, int count) {
        CopyProbe* p = (CopyProbe*)u;
        p->largestTeam = std::max(p->largestTeam, qwen_parallel_own_team_workers());
        Source::audio(p->src, id, samples, count);
    }
};

void addCopyRequests(Source& src) {
    src.add(1, request("copy one", 1, 1));
    src.add(2, request("copy two words", 2, 1));
    src.add(3, request("copy three", 3, 0));
}

// Each of addCopyRequests' requests answered once, with the audio of `reference` within 1e-5.
void expectCopyRequestsServed(Source& reference, Source& src) {
    for (uint64_t id = 1; id <= 3; ++id) {
        const Outcome& want = reference.out[id];
        const Outcome& got = src.out[id];
        EXPECT_EQ(got.done, 1) << id;
        EXPECT_EQ(got.audioAfterDone, 0) << id;
        const std::vector<float>& a = id < 3 ? want.streamed : want.whole;
        const std::vector<float>& b = id < 3 ? got.streamed : got.whole;
        ASSERT_FALSE(a.empty()) << id;
        ASSERT_EQ(a.size(), b.size()) << id;
        float worst = 0;
        for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
        EXPECT_LE(worst, 1e-5f) << id;
    }
}

size_t countOf(const std::string& err, const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
}

}  // namespace

// The decoder thread makes its engine copy itself, while the loop admits the first request, instead
// of holding up serving until it is made; a copy that cannot be made leaves decoding inline (gang
// decoding when asked for), and every request gets the audio of inline serving either way.
TEST(Serve, DecoderThreadMakesItsEngineCopyBesideTheFirstAdmission) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "12");
    ScopedEnv trace("QWEN_TTFA_TRACE", "1");
    Source reference;
    addCopyRequests(reference);
    ASSERT_EQ(serve(ctx, 3, reference), 0);
    struct Case {
        const char* name;
        bool fail;
        const char* batch;
        const char* placement;  // the decoder lines expected
    } cases[] = {{"copy made", false, nullptr, "placement=THREADED"},
                 {"copy made, merging", false, "1", "placement=THREADED"},
                 {"copy fails", true, nullptr, nullptr},
                 {"copy fails, gang decoding", true, "1", "placement=INLINE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv dec("QWEN_DECODER_THREAD", "1");
        ScopedEnv batch("QWEN_DECODER_BATCH", c.batch);
        Source src;
        addCopyRequests(src);
        CopyProbe probe{&src};
        probe.copiesBefore = qwen_batch_detail::decoderCopiesMade();
        qwen_serve_ops ops{&probe, CopyProbe::next, CopyProbe::done, CopyProbe::audio, CopyProbe::pending,
                           nullptr, nullptr, nullptr};
        qwen_batch_detail::holdDecoderCopy(!c.fail);
        if (c.fail) qwen_batch_detail::failNextDecoderCopy();
        int rc = -9;
        std::string err = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, 3, &ops); });
        qwen_batch_detail::holdDecoderCopy(false);
        ASSERT_EQ(rc, 0) << err;
        const int made = qwen_batch_detail::decoderCopiesMade() - probe.copiesBefore;
        if (!c.fail) {
            EXPECT_EQ(probe.copiesAtFirstTake, 0);  // the first request was taken before the copy was made
            EXPECT_EQ(made, 1);
            EXPECT_EQ(countOf(err, "[serve] decoder thread ENABLED (decode leaves the frame loop)\n"), 1u) << err;
            EXPECT_EQ(countOf(err, "staying inline"), 0u);
        } else {
            EXPECT_EQ(made, 0);
            EXPECT_EQ(countOf(err, "[serve] decoder thread requested but clone/thread failed — staying inline\n"), 1u)
                << err;
            EXPECT_EQ(countOf(err, "decoder thread ENABLED"), 0u);
        }
        EXPECT_EQ(countOf(err, "placement=THREADED") > 0, c.placement && std::string(c.placement) == "placement=THREADED");
        // The decoder thread decodes on workers of its own where the machine has processors to spare;
        // inline decoding stays on the shared pool.
        EXPECT_EQ(probe.largestTeam, c.fail ? 0 : qwen_tts_decoder_workers(qwen_get_threads(), qwen_get_num_cpus()));
        EXPECT_EQ(countOf(err, "placement=INLINE") > 0, c.placement && std::string(c.placement) == "placement=INLINE");
        expectCopyRequestsServed(reference, src);
    }
}

// The prefill helper's engine copy is made before its thread starts, so the helper prefills every
// request, the first one too; a copy that cannot be made leaves admission inline. Once the source is
// empty, a request is installed only when no slot is left to step. Either way every request is
// answered once with the audio of inline serving.
TEST(Serve, PrefillHelperHasItsEngineCopyBeforeTheFirstRequest) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv trace("QWEN_TTFA_TRACE", "1");
    const auto addStreams = [](Source& src) {
        addCopyRequests(src);
        src.add(4, request("copy four", 4, 1));
    };
    Source reference;
    addStreams(reference);
    {
        ctx->last_prompt_count = 0;
        std::string err;
        ASSERT_EQ(serve(ctx, 2, reference, &err), 0) << err;
    }
    ScopedEnv helper("QWEN_PREFILL_HELPER", "1");
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "copy fails" : "copy made");
        ctx->last_prompt_count = 0;
        Source src;
        addStreams(src);
        CopyProbe probe{&src, qwen_batch_detail::helperCopiesMade(), -1, qwen_batch_detail::helperCopiesMade,
                        [](bool) {}};
        if (fail) qwen_batch_detail::failNextHelperCopy();
        qwen_serve_ops ops{&probe, CopyProbe::next, CopyProbe::done, CopyProbe::audio, CopyProbe::pending,
                           nullptr, nullptr, nullptr};
        int rc = -9;
        std::string err = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, 2, &ops); });
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(probe.copiesAtFirstTake, fail ? 0 : 1);
        EXPECT_EQ(qwen_batch_detail::helperCopiesMade() - probe.copiesBefore, fail ? 0 : 1);
        // The streaming requests 1, 2 and 4: all prefilled by the helper, or all inline without a copy.
        std::map<std::string, std::string> paths, batchAtInstall;
        for (const std::string& l : linesStarting(err, "[TTFA2]")) {
            const std::string seed = l.substr(l.find("seed=") + 5, 1);
            paths[seed] = l.substr(l.find(" path=") + 6, 6);
            const size_t at = l.find(" batch_at_install=") + 18;
            batchAtInstall[seed] = l.substr(at, l.find(' ', at) - at);
        }
        const std::string want = fail ? "INLINE" : "HELPER";
        EXPECT_EQ(paths, (std::map<std::string, std::string>{{"1", want}, {"2", want}, {"4", want}})) << err;
        // Request 4 is the last one taken: with the helper it waits until the others have ended.
        if (!fail) EXPECT_EQ(batchAtInstall["4"], "0") << err;
        for (uint64_t id = 1; id <= 4; ++id) {
            EXPECT_EQ(src.out[id].done, 1) << id;
            EXPECT_EQ(src.out[id].audioAfterDone, 0) << id;
        }
        expectCopyRequestsServed(reference, src);
    }
}

namespace {

// The soft thread count each callback of a serving run saw.
struct ThreadProbe {
    Source* src;
    std::vector<int> audio, done;
    static void onAudio(void* u, uint64_t id, const float* samples, int count) {
        ThreadProbe* p = (ThreadProbe*)u;
        p->audio.push_back(qwen_get_threads());
        Source::audio(p->src, id, samples, count);
    }
    static void onDone(void* u, uint64_t id, float* samples, int count) {
        ThreadProbe* p = (ThreadProbe*)u;
        p->done.push_back(qwen_get_threads());
        Source::done(p->src, id, samples, count);
    }
    static int next(void* u, qwen_serve_request* r, uint64_t* id, int wait) { return Source::next(((ThreadProbe*)u)->src, r, id, wait); }
    static int pending(void* u) { return Source::pending(((ThreadProbe*)u)->src); }
};

// Restores the engine's thread pool size at the end of a scope.
struct SavedThreads {
    int hard = qwen_get_threads_hard();
    ~SavedThreads() { qwen_set_threads(hard); }
};

}  // namespace

TEST(Serve, StageThreadKnobsSetTheSoftCountOfEachStage) {
    qwen_tts_ctx* ctx = engine();
    SavedThreads saved;
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv profile("QWEN_SERVE_PROFILE", "1");
    struct Case {
        const char *talker, *decoder;
        const char* line;    // the set-up line, or null for none
        const char* policy;  // the profile's stage policy line, or null for none
        int talkerSeen, decoderSeen, poolAfter;
        int softAfter;  // the last stage count set stays: the Talker's when it is set
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 2, 2, 2, 2},
        {"1", nullptr, "[serve] stage threads: talker 1 · decoder 2 (pool 2)",
         "  stage policy: batch talker=all decoder=all · threads talker=1 decoder=2 · prefill queue=default", 1, 1, 2, 1},
        {nullptr, "1", "[serve] stage threads: talker 2 · decoder 1 (pool 2)",
         "  stage policy: batch talker=all decoder=all · threads talker=2 decoder=1 · prefill queue=default", 2, 1, 2, 2},
        {"1", "3", "[serve] stage threads: talker 1 · decoder 3 (pool 3)",
         "  stage policy: batch talker=all decoder=all · threads talker=1 decoder=3 · prefill queue=default", 1, 3, 3, 1},
        {"-4", "0", nullptr, nullptr, 2, 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.talker ? c.talker : "-") + "/" + (c.decoder ? c.decoder : "-"));
        qwen_set_threads(2);
        ScopedEnv talker("QWEN_THREADS_TALKER", c.talker);
        ScopedEnv decoder("QWEN_THREADS_DECODER", c.decoder);
        Source src;
        src.add(1, request("a streaming request here", 1, 1, 1000));
        src.add(2, request("a whole one", 2, 0, 1000));
        ThreadProbe probe{&src, {}, {}};
        qwen_serve_ops ops{&probe, ThreadProbe::next, ThreadProbe::onDone, ThreadProbe::onAudio, ThreadProbe::pending,
                           nullptr, nullptr, nullptr};
        int rc = -9;
        std::string err = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, 2, &ops); });
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(linesStarting(err, "[serve] stage threads:"),
                  c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(linesStarting(err, "  stage policy:"),
                  c.policy ? std::vector<std::string>{c.policy} : std::vector<std::string>{});
        EXPECT_EQ(src.out[1].done, 1);
        EXPECT_EQ(src.out[2].done, 1);
        EXPECT_EQ(src.out[1].streamed.size(), 32u * 1920);
        EXPECT_EQ(src.out[2].whole.size(), 32u * 1920);
        // Chunks decoded after a frame is assembled run at the decoder count; the last chunk and the
        // completions run in sampling, at the Talker count.
        ASSERT_EQ(probe.audio.size(), 8u);
        for (size_t k = 0; k + 1 < probe.audio.size(); ++k) EXPECT_EQ(probe.audio[k], c.decoderSeen) << k;
        EXPECT_EQ(probe.audio.back(), c.talkerSeen);
        EXPECT_EQ(probe.done, (std::vector<int>{c.talkerSeen, c.talkerSeen}));
        EXPECT_EQ(qwen_get_threads_hard(), c.poolAfter);
        EXPECT_EQ(qwen_get_threads(), c.softAfter);
    }
}

TEST(Serve, BlasBudgetFollowsTheActiveSlotCount) {
    qwen_tts_ctx* ctx = engine();
    SavedThreads saved;
    qwen_set_threads(2);
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    struct Case {
        const char *one, *busy;
        const char* line;
        std::vector<int> budgets;
    } cases[] = {
        {"1", "3", "[serve] BLAS budget: 1 with one slot · 3 from two up", {1, 3, 1}},
        {nullptr, "3", "[serve] BLAS budget: 2 with one slot · 3 from two up", {2, 3, 2}},
        {"2", "2", "[serve] BLAS budget: 2 with one slot · 2 from two up", {2}},
        {"-1", nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.one ? c.one : "-") + "/" + (c.busy ? c.busy : "-"));
        ScopedEnv one("QWEN_SERVE_BLAS", c.one);
        ScopedEnv busy("QWEN_SERVE_BLAS_BUSY", c.busy);
        Source src;
        // Alone at first, then with a second request, then alone again (the second one starts later).
        src.add(1, request("the first of two", 1, 1, 1000));
        src.add(2, request("the second of two", 2, 1, 1000));
        src.arriveAfter[2] = {1, 2};
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        EXPECT_EQ(linesStarting(err, "[serve] BLAS budget:"),
                  c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(qwen_batch_detail::serveBlasBudgets(), c.budgets);
        for (uint64_t id : {1u, 2u}) {
            EXPECT_EQ(src.out[id].done, 1) << id;
            EXPECT_EQ(src.out[id].streamed.size(), 32u * 1920) << id;
        }
    }
}

TEST(Serve, DecodeChunkLineNamesTheChunksAndGangThresholds) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    struct Case {
        const char *chunk, *busy, *lead, *join;
        const char* line;
    } cases[] = {
        {nullptr, "4", nullptr, nullptr, "[serve] decode chunk 8 (busy 4) · gang lead>=4 join>=2"},
        {nullptr, nullptr, "3", nullptr, "[serve] decode chunk 8 (busy off) · gang lead>=3 join>=2"},
        {"16", "40", nullptr, "1", "[serve] decode chunk 16 (busy 32) · gang lead>=4 join>=1"},
        {"16", "-2", "0", "2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "none");
        ScopedEnv chunk("QWEN_STREAM_DECODE_CHUNK", c.chunk);
        ScopedEnv busy("QWEN_STREAM_DECODE_CHUNK_BUSY", c.busy);
        ScopedEnv lead("QWEN_DECODER_GANG_LEAD", c.lead);
        ScopedEnv join("QWEN_DECODER_GANG_MIN", c.join);
        Source src;
        src.add(1, request("chunk line words", 1, 1, 1000));
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        EXPECT_EQ(linesStarting(err, "[serve] decode chunk"),
                  c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(src.out[1].done, 1);
    }
}

TEST(Serve, StageKnobsLeaveTheBatchedOutputUnchanged) {
    qwen_tts_ctx* ctx = engine();
    SavedThreads saved;
    qwen_set_threads(2);
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "24");
    const char* texts[9] = {"Hi", "A second sentence.", "Ok", "No", "Yes", "Short.", "Why?", "The ninth one.", "Go"};
    struct Run {
        std::map<int, std::vector<int32_t>> codes;
        std::vector<Outcome> out;
        std::string err;
    };
    auto run = [&](bool knobs) {
        ScopedEnv talker("QWEN_THREADS_TALKER", knobs ? "1" : nullptr);
        ScopedEnv decoder("QWEN_THREADS_DECODER", knobs ? "3" : nullptr);
        ScopedEnv one("QWEN_SERVE_BLAS", knobs ? "1" : nullptr);
        ScopedEnv busy("QWEN_SERVE_BLAS_BUSY", knobs ? "2" : nullptr);
        Source src;
        for (int i = 0; i < 9; ++i) src.add((uint64_t)i + 1, request(texts[i], 900u + 17u * (uint32_t)i, i % 2, i % 3));
        FrameLog log;
        qwen_batch_set_frame_observer(logFrame, &log);
        Run r;
        EXPECT_EQ(serve(ctx, 4, src, &r.err), 0) << r.err;
        qwen_batch_set_frame_observer(nullptr, nullptr);
        r.codes = log.codes;
        for (int i = 0; i < 9; ++i) r.out.push_back(src.out[(uint64_t)i + 1]);
        qwen_set_threads(2);
        return r;
    };
    Run plain = run(false), knobbed = run(true);
    EXPECT_NE(knobbed.err.find("[serve] stage threads: talker 1 · decoder 3 (pool 3)\n"), std::string::npos);
    EXPECT_EQ(plain.err.find("[serve] stage threads:"), std::string::npos);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const Outcome &a = plain.out[(size_t)i], &b = knobbed.out[(size_t)i];
        EXPECT_EQ(a.done, 1);
        EXPECT_EQ(b.done, 1);
        ASSERT_FALSE(plain.codes[i + 1].empty());
        EXPECT_EQ(knobbed.codes[i + 1], plain.codes[i + 1]);
        const std::vector<float>& x = i % 2 ? a.streamed : a.whole;
        const std::vector<float>& y = i % 2 ? b.streamed : b.whole;
        ASSERT_FALSE(x.empty());
        ASSERT_EQ(x.size(), y.size());
        float worst = 0;
        for (size_t k = 0; k < x.size(); ++k) worst = std::max(worst, std::fabs(x[k] - y[k]));
        EXPECT_LE(worst, 1e-5f);
    }
}

// First audio decoded on the decoder thread is reported by the thread's own decode lines, one
// first chunk per streaming request, and by no "[TTFA2]" line, which stands for first audio the
// loop decoded itself; when the thread cannot make its engine copy the loop decodes, and every
// streaming request gets its "[TTFA2]" line again, saying no decoder thread ran.
TEST(Serve, DecoderThreadFirstAudioIsReportedByItsDecodeLines) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv trace("QWEN_TTFA_TRACE", "1");
    ScopedEnv decoder("QWEN_DECODER_THREAD", "1");
    const std::regex threaded(
        R"(^\[DECODE\] v=1 pid=[0-9]+ placement=THREADED clock=CLOCK_MONOTONIC domain=S group=1 slots=[0-9]+ first=([01]) batch=0 first_group=0 dur_ms=[0-9]+\.[0-9]{3}$)");
    for (bool copyFails : {false, true}) {
        SCOPED_TRACE(copyFails ? "copy fails" : "copy made");
        if (copyFails) qwen_batch_detail::failNextDecoderCopy();
        Source src;
        src.add(1, request("thread first one", 1, 1, 1000));
        src.add(2, request("thread first two", 2, 0, 1000));
        src.add(3, request("thread first three", 3, 1, 1000));
        std::string err;
        ASSERT_EQ(serve(ctx, 2, src, &err), 0) << err;
        for (uint64_t id : {1, 3}) EXPECT_EQ(src.out[id].streamed.size(), 32u * 1920) << id;
        int firsts = 0;
        const std::vector<std::string> decodes = linesStarting(err, "[DECODE]");
        for (const std::string& l : decodes) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, threaded)) << l;
            firsts += m[1] == "1";
        }
        const std::vector<std::string> ttfa = linesStarting(err, "[TTFA2]");
        EXPECT_EQ(linesStarting(err, "[F2STAGE]").size(), 3u);
        if (!copyFails) {
            EXPECT_EQ(firsts, 2);
            EXPECT_TRUE(ttfa.empty()) << ttfa.front();
        } else {
            EXPECT_TRUE(decodes.empty());
            ASSERT_EQ(ttfa.size(), 2u);
            for (const std::string& l : ttfa) EXPECT_NE(l.find(" dec_thread=0 dec_batch=0 "), std::string::npos) << l;
        }
    }
}

namespace {

// The 16-bit samples of a WAV file the serving mode wrote (empty when it is missing or short).
std::vector<int16_t> wavSamples(const std::string& path) {
    std::vector<int16_t> pcm;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return pcm;
    std::vector<unsigned char> bytes;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    if (bytes.size() < 44 || memcmp(bytes.data(), "RIFF", 4) != 0) return pcm;
    pcm.resize((bytes.size() - 44) / 2);
    memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
    return pcm;
}

}  // namespace

TEST(Serve, LinesOfTextAreServedIntoOneWavFilePerRequest) {
    qwen_tts_ctx* ctx = engine();
    SavedEos saved(ctx);
    ctx->max_new_frames = 48;
    ScopedEnv matvec("QWEN_BATCH_FORCE_MATVEC", "1");
    const char* texts[3] = {"First line.", "A second, longer line of text.", "Third"};
    // What the server gives the same requests directly: the front end must hand each line over
    // as request id = line number, with the context's settings and its own seed.
    Source src;
    for (int i = 0; i < 3; ++i) {
        qwen_serve_request r{texts[i], ctx->speaker_id, ctx->language_id, ctx->temperature, ctx->top_k, ctx->top_p,
                             ctx->repetition_penalty, ctx->seed + (uint32_t)(i + 1), ctx->greedy_frames, 0};
        src.add((uint64_t)i + 1, r);
    }
    qwen_prefix_cache_clear();
    ASSERT_EQ(serve(ctx, 2, src), 0);
    for (int stream : {0, 1}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        tessaril::test::TempDir dir{"tts-serve-lines"};
        std::string input = "First line.\n\nA second, longer line of text.\r\nThird";
        FILE* in = fmemopen((void*)input.data(), input.size(), "r");
        FILE* report = tmpfile();
        qwen_prefix_cache_clear();
        int rc = -9;
        captureStderr([&] { rc = tts_serve_lines(ctx, in, dir.path().string().c_str(), 2, stream, report); });
        fclose(in);
        EXPECT_EQ(rc, 0);
        rewind(report);
        std::string lines;
        char buf[512];
        while (fgets(buf, sizeof buf, report)) lines += buf;
        fclose(report);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const std::vector<float>& whole = src.out[(uint64_t)i + 1].whole;
            ASSERT_FALSE(whole.empty());
            std::string path = (dir.path() / (std::to_string(i + 1) + ".wav")).string();
            EXPECT_NE(lines.find("request " + std::to_string(i + 1) + ": " + std::to_string(whole.size()) +
                                 " samples -> " + path + "\n"),
                      std::string::npos)
                << lines;
            std::vector<int16_t> pcm = wavSamples(path);
            ASSERT_EQ(pcm.size(), whole.size());
            if (!stream) {
                size_t differ = 0;
                for (size_t k = 0; k < pcm.size(); ++k) differ += pcm[k] != audio_float_to_pcm16(whole[k]);
                EXPECT_EQ(differ, 0u);
            }
        }
    }
    // Nothing to serve is refused.
    FILE* empty = tmpfile();
    std::string err = captureStderr([&] { EXPECT_EQ(tts_serve_lines(ctx, empty, ".", 2, 0, stdout), 1); });
    fclose(empty);
    EXPECT_NE(err.find("none was given"), std::string::npos);
}
