// Worker copies of a loaded engine on the tiny random model: the copy speaks exactly like the
// original over the same weights, each side's caches stay its own, and releasing the copy leaves
// the original whole. Also the admission counters of batched serving. The speech decoder is
// replaced by a hook that returns silence.
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"
#include "tts-service/model/qwen_tts_talker.h"

#include "tests/support/TempDir.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tts_test;

namespace {

std::string modelDir() {
    static tessaril::test::TempDir dir{"tts-clone"};
    static bool written = false;
    if (!written) {
        writeTinyModel((dir.path() / "m").string(), TinyModelShape{});
        written = true;
    }
    return (dir.path() / "m").string();
}

int silentDecode(qwen_tts_ctx*, const int32_t*, int n, float** samples, int* count) {
    *samples = (float*)calloc((size_t)n * 1920, sizeof(float));
    *count = n * 1920;
    return 0;
}
void noStream(qwen_tts_ctx*) {}
int noDecoderLoad(qwen_tts_ctx*) { return 0; }

struct Engine {
    qwen_tts_ctx* ctx = nullptr;
    explicit Engine(int int8 = 0) {
        qwen_tts_set_decoder_hooks(silentDecode, noStream, noStream);
        qwen_tts_set_decoder_load_hook(noDecoderLoad);
        testing::internal::CaptureStderr();
        ctx = qwen_tts_load_ex(modelDir().c_str(), 1, int8, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(ctx, nullptr) << err;
    }
    ~Engine() {
        qwen_tts_unload(ctx);
        qwen_tts_set_decoder_hooks(nullptr, nullptr, nullptr);
        qwen_tts_set_decoder_load_hook(nullptr);
    }
};

struct Request {
    const char* name;
    const char* text;
    uint32_t seed;
    float temperature;
    bool voice;  // an x-vector voice installed before the copy is made
};

void settle(qwen_tts_ctx* c, const Request& r) {
    c->seed = r.seed;
    c->temperature = r.temperature;
    c->max_new_frames = 8;
    c->eos_strategy = 0;
}

// The codes of one generation (frames x 16); empty on failure.
std::vector<int32_t> speak(qwen_tts_ctx* c, const char* text) {
    float* audio = nullptr;
    int count = 0;
    testing::internal::CaptureStderr();
    int rc = qwen_tts_generate(c, text, &audio, &count);
    testing::internal::GetCapturedStderr();
    free(audio);
    if (rc != 0) return {};
    return std::vector<int32_t>(c->frame_codes, c->frame_codes + (size_t)c->frame_count * 16);
}

// Everything a generation writes into a context's own decode state.
struct Snapshot {
    std::vector<uint16_t> k, v, cpK, cpV;
    std::vector<int32_t> embKeys;
    std::vector<uint32_t> embRows;
    int kvLen = 0, embUsed = 0;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snap(const qwen_tts_ctx* c) {
    Snapshot s;
    size_t kv = (size_t)c->num_hidden_layers * (size_t)c->kv_capacity * (size_t)(c->num_key_value_heads * c->head_dim);
    size_t cpKv = (size_t)c->cp_num_hidden_layers * 64 * (size_t)(c->cp_num_key_value_heads * c->cp_head_dim);
    s.k.assign(c->k_cache, c->k_cache + kv);
    s.v.assign(c->v_cache, c->v_cache + kv);
    s.cpK.assign(c->cp_k_cache, c->cp_k_cache + cpKv);
    s.cpV.assign(c->cp_v_cache, c->cp_v_cache + cpKv);
    s.embKeys.assign(c->emb_cache_keys, c->emb_cache_keys + c->emb_cache_capacity);
    // Rows of empty slots were never written: only the occupied ones are compared (bitwise).
    for (int i = 0; i < c->emb_cache_capacity; ++i) {
        if (c->emb_cache_keys[i] == -1) continue;
        const uint32_t* row = (const uint32_t*)(c->emb_cache_rows + (size_t)i * c->hidden_size);
        s.embRows.insert(s.embRows.end(), row, row + c->hidden_size);
    }
    s.kvLen = c->kv_len;
    s.embUsed = c->emb_cache_used;
    return s;
}

bool allZero(const std::vector<uint16_t>& v) {
    for (uint16_t x : v)
        if (x) return false;
    return true;
}

std::vector<float> testXvector() {
    std::vector<float> x(64);
    for (int i = 0; i < 64; ++i) x[i] = 0.25f * std::cos(0.3f * (float)i);
    return x;
}

}  // namespace

TEST(TtsEngineClone, CopySpeaksLikeTheOriginalWithCachesOfItsOwn) {
    const Request cases[] = {
        {"greedy preset speaker", "hello there", 1, 0.0f, false},
        {"sampled", "Say it twice.", 42, 0.9f, false},
        {"x-vector voice", "voice", 5, 0.9f, true},
    };
    for (const Request& r : cases) {
        SCOPED_TRACE(r.name);
        Engine e;
        ASSERT_NE(e.ctx, nullptr);
        if (r.voice) {
            std::vector<float> x = testXvector();
            ASSERT_EQ(qwen_tts_set_voice(e.ctx, x.data(), 64, nullptr, 0, "/tmp/ref.wav", nullptr, 1), 0);
        }
        // One generation on the original first: the copy must start from zeroed caches anyway.
        settle(e.ctx, r);
        std::vector<int32_t> warm = speak(e.ctx, "warm up");
        ASSERT_FALSE(warm.empty());

        qwen_tts_ctx* copy = qwen_tts_clone_for_worker(e.ctx);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->layers, e.ctx->layers);
        EXPECT_EQ(copy->codec_head, e.ctx->codec_head);
        EXPECT_EQ(copy->cp_layers, e.ctx->cp_layers);
        EXPECT_EQ(copy->model_st, e.ctx->model_st);
        EXPECT_NE(copy->k_cache, e.ctx->k_cache);
        EXPECT_NE(copy->cp_k_cache, e.ctx->cp_k_cache);
        EXPECT_NE(copy->emb_cache_keys, e.ctx->emb_cache_keys);
        EXPECT_EQ(copy->kv_len, 0);
        EXPECT_EQ(copy->emb_cache_used, 0);
        EXPECT_EQ(copy->emb_cache_capacity, 2048);
        for (int i = 0; i < copy->emb_cache_capacity; ++i) ASSERT_EQ(copy->emb_cache_keys[i], -1) << i;
        EXPECT_TRUE(allZero(snap(copy).k));
        EXPECT_TRUE(allZero(snap(copy).cpK));
        EXPECT_EQ(copy->tokenizer, nullptr);
        EXPECT_EQ(copy->voice_set, e.ctx->voice_set);
        if (r.voice) {
            ASSERT_NE(copy->speaker_embedding, nullptr);
            EXPECT_NE(copy->speaker_embedding, e.ctx->speaker_embedding);
            EXPECT_EQ(0, memcmp(copy->speaker_embedding, e.ctx->speaker_embedding, 64 * sizeof(float)));
            ASSERT_NE(copy->ref_audio_path, nullptr);
            EXPECT_NE(copy->ref_audio_path, e.ctx->ref_audio_path);
            EXPECT_STREQ(copy->ref_audio_path, "/tmp/ref.wav");
        }

        std::vector<int32_t> mine = speak(e.ctx, r.text);
        ASSERT_EQ(mine.size(), 8u * 16u);
        Snapshot original = snap(e.ctx);
        std::vector<int32_t> theirs = speak(copy, r.text);
        EXPECT_EQ(theirs, mine);
        EXPECT_TRUE(snap(e.ctx) == original) << "the copy's generation wrote into the original's caches";
        EXPECT_GT(copy->kv_len, 0);
        EXPECT_GT(copy->emb_cache_used, 0);

        // And the other way round: the original speaking another text leaves the copy's state.
        Snapshot copied = snap(copy);
        ASSERT_FALSE(speak(e.ctx, "something else entirely").empty());
        EXPECT_TRUE(snap(copy) == copied) << "the original's generation wrote into the copy's caches";
        EXPECT_FALSE(snap(e.ctx) == original);

        // A voice change on the copy is the copy's alone.
        qwen_tts_clear_voice(copy);
        EXPECT_EQ(e.ctx->voice_set, r.voice ? 1 : 0);
        if (r.voice) {
            ASSERT_NE(e.ctx->speaker_embedding, nullptr);
            EXPECT_EQ(e.ctx->speaker_embedding[1], testXvector()[1]);
        }
        qwen_tts_free_clone(copy);
    }
}

TEST(TtsEngineClone, ReleasingTheCopyLeavesTheOriginalWhole) {
    // int8 copies make the talker and predictor own quantised blocks: freeing any of them with the
    // copy would show up as a double free when the original unloads, or as changed codes.
    for (int int8 : {0, 1}) {
        SCOPED_TRACE(int8 ? "int8" : "bf16");
        Engine e(int8);
        ASSERT_NE(e.ctx, nullptr);
        Request r{"", "", 9, 0.9f, false};
        settle(e.ctx, r);
        std::vector<int32_t> before = speak(e.ctx, "keep me");
        ASSERT_FALSE(before.empty());
        const talker_layer* layers = e.ctx->layers;
        const int8_t* q8 = int8 ? e.ctx->layers[0].q_i8 : nullptr;

        for (bool viaUnload : {false, true}) {
            qwen_tts_ctx* copy = qwen_tts_clone_for_worker(e.ctx);
            ASSERT_NE(copy, nullptr);
            ASSERT_FALSE(speak(copy, "the copy speaks").empty());
            EXPECT_NE(copy->tokenizer, nullptr);
            EXPECT_NE(copy->tokenizer, e.ctx->tokenizer);
            // Unloading a copy releases only its own blocks, like qwen_tts_free_clone.
            if (viaUnload) {
                qwen_tts_unload(copy);
            } else {
                qwen_tts_free_clone(copy);
            }
        }
        EXPECT_EQ(e.ctx->layers, layers);
        if (int8) {
            EXPECT_EQ(e.ctx->layers[0].q_i8, q8);
        }
        EXPECT_EQ(speak(e.ctx, "keep me"), before);
        // The original is no copy: releasing it as one does nothing.
        qwen_tts_free_clone(e.ctx);
        EXPECT_EQ(speak(e.ctx, "keep me"), before);
    }
    EXPECT_EQ(qwen_tts_clone_for_worker(nullptr), nullptr);
    qwen_tts_free_clone(nullptr);
}

TEST(TtsEngineClone, AdmissionHealthIsReadBackAndWrittenToTheBoundEntry) {
    qwen_admission_health records[3];
    const qwen_admission_health untouched{7, -1.0, -1.0};
    auto reset = [&] {
        for (qwen_admission_health& r : records) r = untouched;
    };
    auto same = [](const qwen_admission_health& a, const qwen_admission_health& b) {
        return a.sequence == b.sequence && a.time_ms == b.time_ms && a.gap_ms == b.gap_ms;
    };
    struct Case {
        const char* name;
        qwen_admission_health* array;
        int index;
        int written;  // the entry written, or -1
    };
    const Case cases[] = {
        {"nothing bound", nullptr, 0, -1},
        {"entry 1 of three", records, 1, 1},
        {"entry 0", records, 0, 0},
        {"a negative index writes nothing", records, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        qwen_admission_health_bind(c.array, c.index);
        EXPECT_EQ(qwen_admission_health_bound(), c.array != nullptr ? 1 : 0);
        const uint64_t before = qwen_admission_sequence();
        qwen_admission_health_note(1234.5, 16.25);
        uint64_t sequence = 0;
        double time = 0, gap = 0;
        qwen_admit_probe_read(&sequence, &time, &gap);
        EXPECT_EQ(sequence, before + 1);
        EXPECT_EQ(time, 1234.5);
        EXPECT_EQ(gap, 16.25);
        for (int i = 0; i < 3; ++i) {
            if (i == c.written) EXPECT_TRUE(same(records[i], {before + 1, 1234.5, 16.25})) << i;
            else EXPECT_TRUE(same(records[i], untouched)) << i;
        }
    }
    // Any output may be left out; null unbinds.
    double gap = 0;
    qwen_admit_probe_read(nullptr, nullptr, &gap);
    EXPECT_EQ(gap, 16.25);
    qwen_admit_probe_read(nullptr, nullptr, nullptr);
    qwen_admission_health_bind(records, 2);
    qwen_admission_health_bind(nullptr, 2);
    EXPECT_EQ(qwen_admission_health_bound(), 0);
}
