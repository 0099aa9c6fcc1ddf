// Batch generation on a tiny random model with a small speech decoder: with the single path's
// end-of-speech settings set to the batched rule and matrix-vector projections, batched requests
// give the same frames and samples as single runs; the batch limits, the gap between texts and
// the frame cap.
#include "tests/tts-batch/BatchFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_talker.h"

using namespace tts_batch_test;

namespace {

const char* kTexts[9] = {"Hi", "A second sentence.", "Ok", "No", "Yes", "Short.", "Why?", "The ninth one.", "Go"};

// The single path's end-of-speech settings made equal to the batched rule.
struct BatchedRule {
    qwen_tts_ctx* ctx;
    qwen_tts_ctx saved;
    explicit BatchedRule(qwen_tts_ctx* c, int maxFrames) : ctx(c) {
        memcpy(&saved, c, sizeof saved);
        c->eos_strategy = 1;
        c->eos_suppress_frames = 2;
        c->eos_frames_per_token = 6.0f;
        c->eos_v2_offset = 0;
        c->eos_ramp_factor = 1.0f;
        c->eos_slope = 0.5f;
        c->eos_cap = 10.0f;
        c->max_new_frames = maxFrames;
        c->streaming = 0;
    }
    ~BatchedRule() {
        ctx->eos_strategy = saved.eos_strategy;
        ctx->eos_suppress_frames = saved.eos_suppress_frames;
        ctx->eos_frames_per_token = saved.eos_frames_per_token;
        ctx->eos_v2_offset = saved.eos_v2_offset;
        ctx->eos_ramp_factor = saved.eos_ramp_factor;
        ctx->eos_slope = saved.eos_slope;
        ctx->eos_cap = saved.eos_cap;
        ctx->max_new_frames = saved.max_new_frames;
        ctx->streaming = saved.streaming;
        ctx->temperature = saved.temperature;
        ctx->top_k = saved.top_k;
        ctx->top_p = saved.top_p;
        ctx->repetition_penalty = saved.repetition_penalty;
        ctx->greedy_frames = saved.greedy_frames;
        ctx->seed = saved.seed;
    }
};

std::vector<qwen_serve_request> nineRequests(const qwen_tts_ctx* ctx) {
    std::vector<qwen_serve_request> r;
    for (int i = 0; i < 9; ++i)
        r.push_back(qwen_serve_request{kTexts[i], ctx->speaker_id, ctx->language_id, 0.7f + 0.05f * (float)i, 40,
                                       0.95f, 1.05f, 1000u + 17u * (uint32_t)i, i % 3, 0});
    return r;
}

struct SingleRun {
    std::vector<int32_t> codes;
    std::vector<float> samples;
};

void recordSingle(void* user, int, const float*, int, const int32_t* codes) {
    if (codes) {
        auto* v = (std::vector<int32_t>*)user;
        v->insert(v->end(), codes, codes + 16);
    }
}

SingleRun runSingle(qwen_tts_ctx* ctx, const qwen_serve_request& r) {
    ctx->temperature = r.temperature;
    ctx->top_k = r.top_k;
    ctx->top_p = r.top_p;
    ctx->repetition_penalty = r.repetition_penalty;
    ctx->greedy_frames = r.greedy_frames;
    ctx->seed = r.seed;
    // Batched admission prefills every prompt whole, never as an extension of the previous one.
    ctx->last_prompt_count = 0;
    SingleRun out;
    qwen_tts_set_frame_observer(recordSingle, &out.codes);
    float* audio = nullptr;
    int count = 0;
    EXPECT_EQ(qwen_tts_generate(ctx, r.text, &audio, &count), 0);
    qwen_tts_set_frame_observer(nullptr, nullptr);
    if (audio) out.samples.assign(audio, audio + count);
    free(audio);
    return out;
}

struct BatchedCodes {
    std::map<int, std::vector<int32_t>> codes;
};
void recordBatched(void* user, int request, int frame, const int32_t* codes) {
    auto& v = ((BatchedCodes*)user)->codes[request];
    EXPECT_EQ((int)v.size(), frame * 16);
    v.insert(v.end(), codes, codes + 16);
}

}  // namespace

TEST(BatchGenerate, NineRequestsEqualNineSingleRunsFrameForFrame) {
    qwen_tts_ctx* ctx = engine();
    ASSERT_NE(ctx, nullptr);
    BatchedRule rule(ctx, 48);
    ScopedEnv matvec("QWEN_BATCH_FORCE_MATVEC", "1");
    std::vector<qwen_serve_request> reqs = nineRequests(ctx);
    // Both sequences start from the same engine state: no earlier prompt to extend and an empty prompt
    // prefix cache, so every prefill takes the same path in both.
    auto freshStart = [&] {
        ctx->last_prompt_count = 0;
        qwen_prefix_cache_clear();
    };
    std::vector<SingleRun> single;
    freshStart();
    captureStderr([&] {
        for (const qwen_serve_request& r : reqs) single.push_back(runSingle(ctx, r));
    });
    BatchedCodes batched;
    freshStart();
    qwen_batch_set_frame_observer(recordBatched, &batched);
    std::vector<float*> audio(9, nullptr);
    std::vector<int> samples(9, -1);
    int rc = -9;
    std::string err = captureStderr([&] { rc = qwen_tts_generate_batch_multi(ctx, reqs.data(), 9, audio.data(), samples.data()); });
    qwen_batch_set_frame_observer(nullptr, nullptr);
    ASSERT_EQ(rc, 0) << err;
    int ended = 0;
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(single[(size_t)i].codes.empty());
        EXPECT_EQ(batched.codes[i], single[(size_t)i].codes);
        ended += single[(size_t)i].codes.size() / 16 < 48;
        ASSERT_NE(audio[(size_t)i], nullptr);
        ASSERT_EQ((size_t)samples[(size_t)i], single[(size_t)i].samples.size());
        EXPECT_EQ(samples[(size_t)i], (int)(batched.codes[i].size() / 16) * 1920);
        float worst = 0;
        for (int k = 0; k < samples[(size_t)i]; ++k)
            worst = std::max(worst, std::fabs(audio[(size_t)i][k] - single[(size_t)i].samples[(size_t)k]));
        EXPECT_LE(worst, 1e-5f);
        free(audio[(size_t)i]);
    }
    // Some requests end on their own and some run to the cap: both endings are compared.
    EXPECT_GT(ended, 0);
}

TEST(BatchGenerate, LimitsFollowTheEnvironmentAndTheStoredValue) {
    struct Case {
        const char* env;
        int stored;
        int frames, source;
    } cases[] = {{nullptr, 0, 600, 0}, {"10", 0, 32, 2}, {"1000", 0, 1000, 2}, {"abc", 0, 600, 0},
                 {nullptr, 250, 250, 1}, {nullptr, -1, 600, 0}, {"0", 90, 90, 1}, {"45x", 90, 45, 2}};
    for (const Case& c : cases) {
        ScopedEnv env("QWEN_BATCH_MAX_FRAMES", c.env);
        qwen_tts_set_batch_max_frames(c.stored);
        EXPECT_EQ(qwen_tts_batch_max_frames(), c.frames) << (c.env ? c.env : "unset") << " " << c.stored;
        EXPECT_EQ(qwen_tts_batch_max_frames_source(), c.source) << (c.env ? c.env : "unset") << " " << c.stored;
    }
    qwen_tts_set_batch_max_frames(0);
    struct Prompt {
        const char* env;
        int value;
    } prompts[] = {{"8", 32}, {"-5", 512}, {nullptr, 512}, {"700", 700}};
    for (const Prompt& p : prompts) {
        ScopedEnv env("QWEN_BATCH_MAX_PROMPT", p.env);
        qwen_tts_batch_limits_reset();
        EXPECT_EQ(qwen_tts_batch_max_prompt(), p.value);
    }
    qwen_tts_batch_limits_reset();
}

// The frame cap of a call: the smaller of the batch limit and the engine's own per-request limit, never
// below 32 frames, and no deeper than the RoPE tables reach past the longest prompt.
TEST(BatchGenerate, FrameCapTakesTheSmallerLimitAndStaysInsideTheRotaryTables) {
    qwen_tts_ctx* ctx = engine();
    const int savedLimit = ctx->max_new_frames, savedRope = ctx->rope_positions;
    const struct {
        const char* env;
        int engineLimit, rope, longest, cap;
    } cases[] = {{"1000", 750, 4096, 0, 750}, {"1000", 0, 4096, 0, 1000}, {"10", 750, 4096, 0, 32},
                 {nullptr, 0, 4096, 0, 600}, {nullptr, 400, 4096, 0, 400}, {"300", 750, 4096, 100, 300},
                 {nullptr, 0, 200, 60, 132}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << " engine " << c.engineLimit << " rope "
                                        << c.rope << " prompt " << c.longest);
        ScopedEnv env("QWEN_BATCH_MAX_FRAMES", c.env);
        ctx->max_new_frames = c.engineLimit;
        ctx->rope_positions = c.rope;
        EXPECT_EQ(qwen_batch_detail::frameCap(ctx, c.longest), c.cap);
    }
    ctx->max_new_frames = savedLimit;
    ctx->rope_positions = savedRope;
}

TEST(BatchGenerate, CapTruncatesWithOneWarningAndGapsSeparateTexts) {
    qwen_tts_ctx* ctx = engine();
    BatchedRule rule(ctx, 1000);
    // A text never ends before frame 6T, so a 10-token text at a cap of 32 frames is truncated. End of speech is
    // also held back past the cap and the seed fixed: the random model may otherwise sample it early on some seeds.
    ctx->eos_suppress_frames = 1000;
    ctx->seed = 7;
    ScopedEnv env("QWEN_BATCH_MAX_FRAMES", "10");
    const char* texts[2] = {"abcdefghij klmnop", "qrstuvwxyz abcdef"};
    float* audio = nullptr;
    int samples = 0, rc = -9;
    std::string err = captureStderr([&] { rc = qwen_tts_generate_batch(ctx, texts, 2, &audio, &samples, 0.5f); });
    ASSERT_EQ(rc, 0) << err;
    const std::string warning =
        "[batch] WARNING: request TRUNCATED after 32 frames (2.6 s of audio): the per-request frame cap was reached. "
        "The output ends as if the model had finished. Raise --max-request-seconds (server) or QWEN_BATCH_MAX_FRAMES "
        "(now 32 frames = 2.6 s), or split the text.\n";
    size_t first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    size_t second = err.find(warning, first + 1);
    ASSERT_NE(second, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, second + 1), std::string::npos);
    // Two requests of 32 frames each with 12000 zero samples between them.
    ASSERT_EQ(samples, 2 * 32 * 1920 + 12000);
    bool zeros = true;
    for (int i = 32 * 1920; i < 32 * 1920 + 12000; ++i) zeros = zeros && audio[i] == 0.0f;
    EXPECT_TRUE(zeros);
    free(audio);
    // Nothing to do, and a model without bf16 Talker weights.
    EXPECT_EQ(qwen_tts_generate_batch(ctx, texts, 0, &audio, &samples, 0.5f), 0);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(samples, 0);
    const uint16_t* saved = ctx->layers[0].q_proj;
    ctx->layers[0].q_proj = nullptr;
    EXPECT_EQ(qwen_tts_generate_batch(ctx, texts, 2, &audio, &samples, 0.5f), -2);
    ctx->layers[0].q_proj = saved;
}

// The speaker-embedding trace describes each codec embedding row once for the whole process,
// whichever thread looks it up; once 64 rows are remembered, further new rows are described every
// time.
TEST(BatchGenerate, SpeakerEmbeddingTraceDescribesEachRowOncePerProcess) {
    qwen_tts_ctx* ctx = engine();
    const int H = ctx->hidden_size;
    auto described = [&](const std::string& err, int id) {
        const std::string head = "[SPK] token " + std::to_string(id) +
                                 "  src=talker.model.codec_embedding.weight row " + std::to_string(id) +
                                 "  dtype=bf16  dim=" + std::to_string(H) + "  fnv1a=";
        int n = 0;
        for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) ++n;
        return n;
    };
    auto lookUp = [&](int id) {
        std::vector<float> row((size_t)H);
        lookup_codec_embed(ctx, id, row.data());
    };
    {
        ScopedEnv off("QWEN_SPK_DEBUG", "0");
        qwen_tts_spk_trace_reset();
        EXPECT_EQ(captureStderr([&] { lookUp(7); }), "");
    }
    ScopedEnv on("QWEN_SPK_DEBUG", "1");
    qwen_tts_spk_trace_reset();
    std::string err = captureStderr([&] {
        std::thread a([&] { lookUp(7); }), b([&] { lookUp(7); });
        a.join();
        b.join();
        lookUp(7);
    });
    EXPECT_EQ(described(err, 7), 1) << err;
    // 63 further rows fill the memory; a 65th row is then described at every look-up.
    err = captureStderr([&] {
        for (int id = 100; id < 163; ++id) lookUp(id);
        for (int i = 0; i < 3; ++i) lookUp(500);
        lookUp(7);
        lookUp(162);
    });
    EXPECT_EQ(described(err, 100), 1);
    EXPECT_EQ(described(err, 162), 1);
    EXPECT_EQ(described(err, 500), 3);
    EXPECT_EQ(described(err, 7), 0);
    qwen_tts_spk_trace_reset();
}
