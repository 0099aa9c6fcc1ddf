// Sliced Talker prefill against the whole-prompt prefill, its plan's outcomes and refusals, and
// sliced admission in continuous serving.
#include "tests/tts-batch/BatchFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <mutex>
#include <random>
#include <vector>

#include <unistd.h>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_talker.h"

using namespace tts_batch_test;

namespace {

std::vector<float> promptRows(int n, int H, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v((size_t)n * H);
    for (float& x : v) x = d(rng);
    return v;
}

struct CacheCopy {
    std::vector<float> hidden;
    std::vector<uint16_t> keys;
};

CacheCopy snapshot(qwen_tts_ctx* ctx, int n) {
    const int kvd = ctx->num_key_value_heads * ctx->head_dim;
    CacheCopy c;
    c.hidden.assign(ctx->tk_x, ctx->tk_x + ctx->hidden_size);
    for (int l = 0; l < ctx->num_hidden_layers; ++l) {
        const uint16_t* k = ctx->k_cache + (size_t)l * ctx->kv_capacity * kvd;
        c.keys.insert(c.keys.end(), k, k + (size_t)n * kvd);
    }
    return c;
}

}  // namespace

// The logits a re-run child wrote to `file` (at most 4,097 floats; at least two).
static void readPrefillOutput(const std::string& file, std::vector<float>& v) {
    FILE* in = fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    v.resize(4096 + 1);
    v.resize(fread(v.data(), sizeof(float), v.size(), in));
    fclose(in);
    ASSERT_GT(v.size(), 1u);
}

TEST(SlicedPrefill, SlicesGiveTheWholePrefillsResult) {
    qwen_tts_ctx* ctx = engine();
    const int H = ctx->hidden_size, V = 23;
    std::vector<float> rows = promptRows(V, H, 4);
    qwen_talker_prefix_key(ctx, 0, 0, 0, 0, 0);
    ASSERT_EQ(qwen_talker_prefill(ctx, rows.data(), V), 0);
    CacheCopy whole = snapshot(ctx, V);
    for (int slice : {1, 4, 8, 23}) {
        SCOPED_TRACE(slice);
        int reused = -1;
        ASSERT_EQ(qwen_talker_prefill_plan(ctx, V, &reused), 0);
        EXPECT_EQ(reused, 0);
        EXPECT_EQ(ctx->kv_len, 0);
        int done = 0;
        while (done < V) {
            int n = qwen_prefill_slice_next(V - done, slice);
            ASSERT_EQ(qwen_talker_prefill_range(ctx, rows.data(), V, 0, done, done + n), 0);
            done += n;
            EXPECT_EQ(ctx->kv_len, done);
        }
        CacheCopy sliced = snapshot(ctx, V);
        // The whole prefill attends over f32 keys and values, the slices over the bf16 cache: the
        // results agree to the bf16 rounding.
        double num = 0, den = 0;
        for (int i = 0; i < H; ++i) {
            double d = (double)sliced.hidden[(size_t)i] - whole.hidden[(size_t)i];
            num += d * d;
            den += (double)whole.hidden[(size_t)i] * whole.hidden[(size_t)i];
        }
        EXPECT_LT(std::sqrt(num / den), 5e-3);
        int far = 0;
        for (size_t i = 0; i < whole.keys.size(); ++i) {
            float a = qwen_bf16_to_f32(sliced.keys[i]), b = qwen_bf16_to_f32(whole.keys[i]);
            far += std::fabs(a - b) > 2e-2f * (1.0f + std::fabs(b));
        }
        EXPECT_EQ(far, 0);
    }
    ctx->kv_len = 0;
}

namespace {

// Runs in a child started with the shape census and the cost map on (both read once per process).
// In f32 mode ("QWEN_PREFILL_MATMAT" = "0") every layer's weights are made f32 inside region 10 and
// multiplied by BLAS, leaf 8; in the default matrix-matrix mode the packed product runs, on its own
// instruction family, and region 10 is never entered. Both give the whole prefill's result.
[[noreturn]] void censusOfOneSlicedPrefill(bool f32) {
    qwen_tts_ctx* ctx = engine();
    const int H = ctx->hidden_size, V = 9;
    std::vector<float> rows = promptRows(V, H, 7);
    qwen_talker_prefix_key(ctx, 0, 0, 0, 0, 0);
    int reused = -1;
    if (qwen_talker_prefill_plan(ctx, V, &reused) != 0 || qwen_talker_prefill_range(ctx, rows.data(), V, 0, 0, V) != 0)
        _exit(3);
    const std::vector<float> sliced(ctx->tk_x, ctx->tk_x + H);
    const int isa = qwen_isa_active();
    const int packed = isa >= QWEN_ISA_AVX512 ? QWEN_LEAF_AVX512F : isa >= QWEN_ISA_AVX2 ? QWEN_LEAF_AVX2 : QWEN_LEAF_SCALAR;
    const int leaf = f32 ? QWEN_LEAF_BLAS : packed;
    int products = 0, marked = 0;
    for (int i = 0; i < qwen_census_rows(); ++i) {
        qwen_census_row_info row;
        if (qwen_census_row_get(i, &row) != 1 || row.path != 41) continue;
        ++products;
        marked += row.leaves == (1u << leaf);
    }
    // q, k, v, o, gate/up and down: four shapes at least, every one marked with the leaf that ran.
    if (products < 4 || marked != products) _exit(5);
    qwen_region_stat prep{};
    const bool entered = qwen_region_stat_get(10, &prep) == 1 && prep.calls > 0;
    if (f32 ? prep.calls != ctx->num_hidden_layers : entered) _exit(6);
    // The whole-prompt prefill's result, to the bf16 rounding of the sliced cache.
    ctx->kv_len = 0;
    if (qwen_talker_prefill(ctx, rows.data(), V) != 0) _exit(2);
    double num = 0, den = 0;
    for (int i = 0; i < H; ++i) {
        const double d = (double)sliced[(size_t)i] - ctx->tk_x[i];
        num += d * d;
        den += (double)ctx->tk_x[i] * ctx->tk_x[i];
    }
    _exit(std::sqrt(num / den) < 5e-3 ? 0 : 4);
}

}  // namespace

TEST(SlicedPrefill, ProductsAreCountedInTheShapeCensusWithTheirLeaf) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv census("QWEN_SHAPE_CENSUS", "1");
    ScopedEnv costMap("QWEN_COST_MAP", "1");
    ScopedEnv json("QWEN_COSTMAP_JSON", nullptr);
    ScopedEnv censusJson("QWEN_CENSUS_JSON", nullptr);
    for (const char* mode : {static_cast<const char*>(nullptr), "1", "0"}) {
        SCOPED_TRACE(mode ? mode : "unset");
        ScopedEnv matmat("QWEN_PREFILL_MATMAT", mode);
        const bool f32 = mode != nullptr && mode[0] != '1';
        EXPECT_EXIT(censusOfOneSlicedPrefill(f32), testing::ExitedWithCode(0), "");
    }
}

namespace {

// Runs in a child with the settings of one case (each read once per process): one sliced prefill of
// 40 positions on the int8-loaded context, its last hidden state and whether layer 0 still has its
// bf16 gate/up weights written to the file named in SLICED_PREFILL_OUT.
[[noreturn]] void slicedPrefillToFile() {
    qwen_tts_ctx* ctx = engineInt8();
    if (ctx == nullptr) _exit(2);
    const int H = ctx->hidden_size, V = 40;
    std::vector<float> rows = promptRows(V, H, 11);
    qwen_talker_prefix_key(ctx, 0, 0, 0, 0, 0);
    int reused = -1;
    if (qwen_talker_prefill_plan(ctx, V, &reused) != 0) _exit(3);
    if (const char* refused = getenv("SLICED_PREFILL_REFUSED_PANELS")) qwen_talker_fail_next_panel_buffers(atoi(refused));
    if (qwen_talker_prefill_range(ctx, rows.data(), V, 0, 0, V) != 0) _exit(3);
    FILE* out = fopen(getenv("SLICED_PREFILL_OUT"), "wb");
    if (out == nullptr) _exit(4);
    const float kept = ctx->layers[0].gate_up != nullptr ? 1.0f : 0.0f;
    const bool written = fwrite(ctx->tk_x, sizeof(float), (size_t)H, out) == (size_t)H && fwrite(&kept, sizeof kept, 1, out) == 1;
    _exit(fclose(out) == 0 && written ? 0 : 5);
}

double relativeDistance(const std::vector<float>& a, const std::vector<float>& b) {
    double num = 0, den = 0;
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        const double d = (double)a[i] - b[i];
        num += d * d;
        den += (double)b[i] * b[i];
    }
    return std::sqrt(num / den);
}

}  // namespace

// The matrix-matrix mode's settings: "QWEN_PREFILL_INT8MM" makes the products from the int8 copies
// (then as near the f32 mode's products from those copies as the order of the sums allows, and
// farther from the bf16 products); "QWEN_PREFILL_CHUNK" splits the rows (40 here) over the packed
// panels without changing a bit of the result; "QWEN_PREFILL_QUANT" is for f32 mode and leaves the
// matrix-matrix mode on its bf16 weights, which it keeps.
TEST(SlicedPrefill, MatrixMatrixSettingsChooseTheWeightsAndTheRowChunk) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* matmat;
        const char* int8mm;
        const char* chunk;
        const char* quant;
    };
    const Case cases[] = {{"bf16", nullptr, nullptr, nullptr, nullptr}, {"int8", nullptr, "1", nullptr, nullptr},
                          {"f32 from int8", "0", nullptr, nullptr, "1"}, {"chunk 64", nullptr, nullptr, "64", nullptr},
                          {"chunk 12", nullptr, nullptr, "12", nullptr},  {"chunk 33", "1", nullptr, "33", nullptr},
                          {"quant", nullptr, nullptr, nullptr, "1"}};
    ScopedEnv freeBf16("QWEN_FREE_BF16", "1");
    std::map<std::string, std::vector<float>> results;
    std::vector<std::string> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = testing::TempDir() + "sliced-prefill-" + c.name;  // named alike in the re-run child
        ScopedEnv out("SLICED_PREFILL_OUT", file.c_str());
        ScopedEnv matmat("QWEN_PREFILL_MATMAT", c.matmat);
        ScopedEnv int8mm("QWEN_PREFILL_INT8MM", c.int8mm);
        ScopedEnv chunk("QWEN_PREFILL_CHUNK", c.chunk);
        ScopedEnv quant("QWEN_PREFILL_QUANT", c.quant);
        EXPECT_EXIT(slicedPrefillToFile(), testing::ExitedWithCode(0), "");
        std::vector<float> v;
        ASSERT_NO_FATAL_FAILURE(readPrefillOutput(file, v));
        results[c.name] = v;
        files.push_back(file);  // kept until the end: the re-run child reads the earlier cases' files again
    }
    for (const std::string& file : files) unlink(file.c_str());
    const auto& bf16 = results["bf16"];
    for (const char* same : {"chunk 64", "chunk 12", "chunk 33", "quant"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(results[same], bf16);  // hidden state and the kept bf16 weights alike
    }
    EXPECT_EQ(bf16.back(), 1.0f);
    const double toF32 = relativeDistance(results["int8"], results["f32 from int8"]);
    const double toBf16 = relativeDistance(results["int8"], bf16);
    EXPECT_LT(toF32 * 10, toBf16) << "int8 against f32 from int8: " << toF32 << ", against bf16: " << toBf16;
}

// A packed product that cannot have its buffers leaves the matrix-matrix mode for that slice: the slice
// runs in f32 mode and gives f32 mode's result to the bit, whichever product found no buffer.
TEST(SlicedPrefill, AProductWithoutItsBuffersRunsTheSliceInF32Mode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* matmat;
        const char* refused;
    };
    const Case cases[] = {{"f32", "0", nullptr},
                          {"matrix-matrix", nullptr, nullptr},
                          {"first panel refused", nullptr, "1"},
                          {"many panels refused", "1", "1000"}};
    std::map<std::string, std::vector<float>> results;
    std::vector<std::string> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = testing::TempDir() + "sliced-prefill-refused-" + std::to_string(files.size());
        ScopedEnv out("SLICED_PREFILL_OUT", file.c_str());
        ScopedEnv matmat("QWEN_PREFILL_MATMAT", c.matmat);
        ScopedEnv refused("SLICED_PREFILL_REFUSED_PANELS", c.refused);
        EXPECT_EXIT(slicedPrefillToFile(), testing::ExitedWithCode(0), "");
        std::vector<float> v;
        ASSERT_NO_FATAL_FAILURE(readPrefillOutput(file, v));
        results[c.name] = v;
        files.push_back(file);
    }
    for (const std::string& file : files) unlink(file.c_str());
    ASSERT_NE(results["matrix-matrix"], results["f32"]) << "the two modes differ in the order of their sums";
    EXPECT_EQ(results["first panel refused"], results["f32"]);
    EXPECT_EQ(results["many panels refused"], results["f32"]);
}

TEST(SlicedPrefill, PlanAndRangeRefuseWhatTheyCannotDo) {
    qwen_tts_ctx* ctx = engine();
    const int H = ctx->hidden_size;
    std::vector<float> rows = promptRows(12, H, 5);
    int reused = 7;
    EXPECT_EQ(qwen_talker_prefill_plan(ctx, 0, &reused), -1);
    EXPECT_EQ(reused, 0);
    qwen_talker_prefix_key(ctx, 0, 0, 0, 0, 0);
    ASSERT_EQ(qwen_talker_prefill_plan(ctx, 12, &reused), 0);
    struct Range {
        int begin, end;
    } bad[] = {{3, 3}, {0, 13}, {-1, 2}, {5, 4}};
    std::vector<uint16_t> before(ctx->k_cache, ctx->k_cache + 12 * ctx->num_key_value_heads * ctx->head_dim);
    for (const Range& r : bad) EXPECT_EQ(qwen_talker_prefill_range(ctx, rows.data(), 12, 0, r.begin, r.end), -1) << r.begin;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), ctx->k_cache));
    // A prefix that is not cached yet, with a free entry: prefill the prompt whole.
    qwen_prefix_cache_clear();
    qwen_talker_prefix_key(ctx, 5, 1, 2, 0, 0xfeedULL);
    EXPECT_EQ(qwen_talker_prefill_plan(ctx, 12, &reused), 1);
    // ... and that answer leaves the work rows as they were, even for a prompt longer than they hold.
    const int capacity = ctx->pf_capacity;
    ASSERT_LT(capacity, 40);
    EXPECT_EQ(qwen_talker_prefill_plan(ctx, 40, &reused), 1);
    EXPECT_EQ(ctx->pf_capacity, capacity);
    // Once the whole prefill cached it, the plan reuses it: those keys are the nearest bf16 values.
    ASSERT_EQ(qwen_talker_prefill(ctx, rows.data(), 12), 0);
    const float* keys = nullptr;
    ASSERT_EQ(qwen_prefix_cache_find(ctx, &keys, nullptr), 5);
    ASSERT_EQ(qwen_talker_prefill_plan(ctx, 12, &reused), 0);
    EXPECT_EQ(reused, 5);
    EXPECT_EQ(ctx->kv_len, 5);
    const int kvd = ctx->num_key_value_heads * ctx->head_dim;
    int notNearest = 0;
    for (int i = 0; i < 5 * kvd; ++i) {
        float exact = keys[i], got = qwen_bf16_to_f32(ctx->k_cache[i]);
        uint32_t u;
        std::memcpy(&u, &got, 4);
        float up, down;
        uint32_t a = u + 0x10000u, b = u - 0x10000u;
        std::memcpy(&up, &a, 4);
        std::memcpy(&down, &b, 4);
        notNearest += std::fabs(exact - got) > std::fabs(exact - up) || std::fabs(exact - got) > std::fabs(exact - down);
    }
    EXPECT_EQ(notNearest, 0);
    ASSERT_EQ(qwen_talker_prefill_range(ctx, rows.data(), 12, 5, 0, 7), 0);
    EXPECT_EQ(ctx->kv_len, 12);
    // The keys and values a range computes are cut to bf16: the upper half of each f32 the last layer
    // left in its rows, never rounded.
    const int last = ctx->num_hidden_layers - 1;
    const size_t at = ((size_t)last * ctx->kv_capacity + 5) * kvd;
    int notCut = 0;
    for (int i = 0; i < 7 * kvd; ++i) {
        uint32_t k, v;
        std::memcpy(&k, &ctx->pf_k[i], 4);
        std::memcpy(&v, &ctx->pf_v[i], 4);
        notCut += ctx->k_cache[at + i] != (uint16_t)(k >> 16) || ctx->v_cache[at + i] != (uint16_t)(v >> 16);
    }
    EXPECT_EQ(notCut, 0);
    // A prefix covering the whole prompt.
    EXPECT_EQ(qwen_talker_prefill_plan(ctx, 5, &reused), -1);
    qwen_talker_prefix_key(ctx, 0, 0, 0, 0, 0);
    qwen_prefix_cache_clear();
    ctx->kv_len = 0;
}

namespace {

struct Source {
    std::mutex lock;
    std::deque<std::pair<uint64_t, qwen_serve_request>> queue;
    std::map<uint64_t, int> done, doneNull, chunks;
    std::map<uint64_t, std::string> errors;
    std::map<uint64_t, int> cancelAt;  // id -> cancel once is_cancelled was asked this many times
    std::map<uint64_t, int> asked;

    static int next(void* u, qwen_serve_request* r, uint64_t* id, int) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        if (s->queue.empty()) return 0;
        *id = s->queue.front().first;
        *r = s->queue.front().second;
        s->queue.pop_front();
        return 1;
    }
    static void onDone(void* u, uint64_t id, float* samples, int) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        s->done[id]++;
        if (!samples) s->doneNull[id]++;
        free(samples);
    }
    static void onAudio(void* u, uint64_t id, const float*, int) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        s->chunks[id]++;
    }
    static int pending(void* u) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        return s->queue.empty() ? 0 : 1;
    }
    static int cancelled(void* u, uint64_t id) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        auto it = s->cancelAt.find(id);
        return it != s->cancelAt.end() && ++s->asked[id] >= it->second;
    }
    static void onError(void* u, uint64_t id, const char* m) {
        Source* s = (Source*)u;
        std::lock_guard<std::mutex> l(s->lock);
        s->done[id]++;
        s->errors[id] = m;
    }
};

}  // namespace

TEST(SlicedPrefill, ServingAdmitsInSlicesAndAnswersEveryRequestOnce) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    ScopedEnv slice("QWEN_PREFILL_SLICE", "4");
    Source src;
    auto req = [&](const char* t, uint32_t seed, int stream) {
        return qwen_serve_request{t, ctx->speaker_id, ctx->language_id, 0.8f, 40, 0.95f, 1.05f, seed, 1000, stream};
    };
    src.queue.push_back({1, req("first words here", 1, 1)});
    src.queue.push_back({2, req("a second request with more text", 2, 0)});
    src.queue.push_back({3, req("third", 3, 1)});
    src.queue.push_back({4, req("a fourth text, cancelled while prefilling", 4, 0)});
    src.cancelAt[4] = 1;
    qwen_serve_ops ops{&src, Source::next, Source::onDone, Source::onAudio, Source::pending, Source::cancelled,
                       Source::onError, nullptr};
    int rc = -9;
    std::string err = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, 2, &ops); });
    ASSERT_EQ(rc, 0) << err;
    for (uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(src.done[id], 1) << id;
    EXPECT_GT(src.chunks[1], 0);
    EXPECT_GT(src.chunks[3], 0);
    EXPECT_EQ(src.doneNull[2], 0);  // a whole utterance
    EXPECT_EQ(src.doneNull[4], 1);  // cancelled before installation
    EXPECT_TRUE(src.errors.empty());
    EXPECT_NE(err.find("[ADMSLICE] v=1 pid="), std::string::npos) << err;
    EXPECT_NE(err.find(" first_sliced_admission=1 slice=4 idle_slicing=0 seq_len="), std::string::npos) << err;
    size_t summary = err.find(" slice=4 idle_slicing=0 sliced_requests=");
    ASSERT_NE(summary, std::string::npos) << err;
    // At least one prompt was cut into several slices while another request generated.
    long long slicedRequests = 0, slices = 0;
    ASSERT_EQ(sscanf(err.c_str() + summary, " slice=4 idle_slicing=0 sliced_requests=%lld slices=%lld", &slicedRequests,
                     &slices),
              2);
    EXPECT_GE(slicedRequests, 1);
    EXPECT_GT(slices, slicedRequests);
}

// With no slot speaking nobody waits on a prefill, so a positive slice size prefills the rest of the prompt in
// one call; a negative size slices also then. One slot serves two requests one after the other: the first
// fills the empty prefix cache whole, the second reuses its prefix and is prefilled in slices while the slot
// is free.
TEST(SlicedPrefill, WithNoSlotSpeakingOnlyANegativeSizeKeepsSlicing) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    const struct {
        const char* size;
        int idleSlicing;
    } cases[] = {{"4", 0}, {"-4", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ScopedEnv slice("QWEN_PREFILL_SLICE", c.size);
        qwen_prefix_cache_clear();
        Source src;
        auto req = [&](const char* t, uint32_t seed) {
            return qwen_serve_request{t, ctx->speaker_id, ctx->language_id, 0.8f, 40, 0.95f, 1.05f, seed, 1000, 0};
        };
        src.queue.push_back({1, req("the first of two requests", 1)});
        src.queue.push_back({2, req("a second request that follows it with rather more text", 2)});
        qwen_serve_ops ops{&src, Source::next, Source::onDone, Source::onAudio, Source::pending, Source::cancelled,
                           Source::onError, nullptr};
        int rc = -9;
        std::string err = captureStderr([&] { rc = qwen_tts_serve_continuous(ctx, 1, &ops); });
        ASSERT_EQ(rc, 0) << err;
        for (uint64_t id = 1; id <= 2; ++id) EXPECT_EQ(src.done[id], 1) << id;
        EXPECT_TRUE(src.errors.empty());
        const std::string first = " first_sliced_admission=1 slice=4 idle_slicing=" + std::to_string(c.idleSlicing) + " seq_len=";
        const size_t at = err.find(first);
        ASSERT_NE(at, std::string::npos) << err;
        int V = 0, prefix = 0;
        ASSERT_EQ(sscanf(err.c_str() + at + first.size(), "%d prefix=%d", &V, &prefix), 2) << err;
        const int rest = V - prefix;
        ASSERT_GT(rest, 5);  // more than one slice of 4 with a folded remainder
        const std::string summary = " slice=4 idle_slicing=" + std::to_string(c.idleSlicing) + " sliced_requests=";
        const size_t line = err.find(summary);
        ASSERT_NE(line, std::string::npos) << err;
        long long slicedRequests = 0, slices = 0, inlineRequests = 0;
        ASSERT_EQ(sscanf(err.c_str() + line + summary.size(), "%lld slices=%lld mean_slices=%*f inline_requests=%lld",
                         &slicedRequests, &slices, &inlineRequests),
                  3)
            << err;
        EXPECT_EQ(inlineRequests, 1);
        EXPECT_EQ(slicedRequests, 1);
        // Slices of 4, the last one taking a single leftover token with it: ⌈(rest − 1) / 4⌉ of them.
        EXPECT_EQ(slices, c.idleSlicing ? (rest + 2) / 4 : 1) << "rest " << rest;
    }
    qwen_prefix_cache_clear();
}
