// The batched Talker step and the batched Code Predictor's step and whole frame as one parallel
// region, run by a team of three with a stand-in int8 region runner, against the ordinary path on tiny
// random models.
#include "tests/tts-batch/BatchFixture.hpp"
#include "tests/tts-batch/BatchRows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_load.h"
#include "tts-service/model/qwen_tts_talker.h"

using namespace tts_batch_test;
namespace fs = std::filesystem;

namespace {

constexpr int kTeam = 3;

// The stand-in runner: each member computes the product columns m = member, member + S, ... with
// the per-slot int8 product of the f32 activation column, which is what the ordinary path computes,
// so a region that lays out, quantises and reads its blocks right gives the ordinary path's bits.
// It checks that every column handed to it was quantised from its f32 column.
struct Runner {
    const float* activations = nullptr;  // the batch's f32 activation block (column layout)
    const qwen_tts_ctx* ctx = nullptr;
    int refuseRows = -1;                 // a product height the runner does not take
    std::atomic<int> misquantised{0}, qkvCalls{0}, headCalls{0};
};
Runner g_runner;

void product(float* out, const int8_t* w, const float* ws, const int8_t* block, const float* colScales, int N, int K,
             int n, int member, int S) {
    std::vector<float> column((size_t)K), y((size_t)N);
    std::vector<int8_t> codes((size_t)K);
    for (int m = member; m < n; m += S) {
        for (int k = 0; k < K; ++k) column[(size_t)k] = g_runner.activations[(size_t)k * n + m];
        const float scale = qwen_region_i8_quant_col(codes.data(), g_runner.activations, K, n, m);
        if (scale != colScales[m] || std::memcmp(codes.data(), block + (size_t)m * K, (size_t)K) != 0)
            ++g_runner.misquantised;
        qwen_matvec_int8(y.data(), w, ws, column.data(), N, K);
        for (int i = 0; i < N; ++i) out[(size_t)i * n + m] = y[(size_t)i];
    }
}

void run(float* out, const int8_t* w, const float* ws, const int8_t* block, const float* colScales, int N, int K,
         int n, int member, int S) {
    if (member == 0)
        for (int g = 0; g < 15; ++g)
            if (w == g_runner.ctx->cp_lm_head_i8[g]) ++g_runner.headCalls;
    product(out, w, ws, block, colScales, N, K, n, member, S);
}

void runQkv(float* q, float* k, float* v, const int8_t* wq, const float* sq, const int8_t* wk, const float* sk,
            const int8_t* wv, const float* sv, const int8_t* block, const float* colScales, int dq, int dkv, int K,
            int n, int member, int S) {
    if (member == 0) ++g_runner.qkvCalls;
    product(q, wq, sq, block, colScales, dq, K, n, member, S);
    product(k, wk, sk, block, colScales, dkv, K, n, member, S);
    product(v, wv, sv, block, colScales, dkv, K, n, member, S);
}

int usable(int N, int, int n) { return N != g_runner.refuseRows && n >= 2 && n <= 16; }
int qkvUsable(int, int, int, int n) { return n >= 2 && n <= 16; }

const qwen_batch_detail::RegionBackEnd kBackEnd{kTeam, usable, qkvUsable, run, runQkv};

// The stand-in prepared-state runner: the preparation copies the activation rows it is handed and
// gives that copy as its handle; each member computes the product rows m = member, member + S, ...
// with the per-slot int8 product (the weight's row scales found by its address among the Talker's
// layers), so a region that lays out and reads its row blocks right gives the ordinary path's bits.
// It counts the calls of each member and every argument that is not what the region should pass.
struct PreparedRunner {
    const qwen_tts_ctx* ctx = nullptr;
    bool failPrep = false;
    std::vector<float> rows;  // the prepared activations
    int K = 0;
    std::atomic<int> preps{0}, wrongArgs{0};
    std::atomic<int> runs[kTeam], qkvRuns[kTeam];
};
PreparedRunner g_prepared;

void* prepRows(const float* activations, int rowBytes, int K, int n) {
    ++g_prepared.preps;
    if (rowBytes != K * (int)sizeof(float)) ++g_prepared.wrongArgs;
    if (g_prepared.failPrep) return nullptr;
    g_prepared.K = K;
    g_prepared.rows.assign(activations, activations + (size_t)n * K);
    return g_prepared.rows.data();
}

const float* rowScales(const int8_t* w) {
    for (int l = 0; l < g_prepared.ctx->num_hidden_layers; ++l) {
        const talker_layer& ly = g_prepared.ctx->layers[l];
        if (w == ly.q_i8) return ly.q_i8_scale;
        if (w == ly.k_i8) return ly.k_i8_scale;
        if (w == ly.v_i8) return ly.v_i8_scale;
        if (w == ly.o_i8) return ly.o_i8_scale;
        if (w == ly.gate_up_i8) return ly.gate_up_i8_scale;
        if (w == ly.down_i8) return ly.down_i8_scale;
    }
    return nullptr;
}

void preparedShare(const int8_t* w, float* product, int N, const void* prepared, int K, int n, int member, int S) {
    const float* ws = rowScales(w);
    if (prepared != g_prepared.rows.data() || K != g_prepared.K || S != kTeam || member < 0 || member >= S || !ws) {
        ++g_prepared.wrongArgs;
        return;
    }
    for (int m = member; m < n; m += S)
        qwen_matvec_int8(product + (size_t)m * N, w, ws, g_prepared.rows.data() + (size_t)m * K, N, K);
}

void preparedRun(const int8_t* w, float* product, int rowBytes, const void* prepared, int N, int K, int n, int member,
                 int S) {
    if (member >= 0 && member < kTeam) ++g_prepared.runs[member];
    if (rowBytes != N * (int)sizeof(float)) ++g_prepared.wrongArgs;
    preparedShare(w, product, N, prepared, K, n, member, S);
}

void preparedRunQkv(const int8_t* wq, const int8_t* wk, const int8_t* wv, float* q, float* k, float* v,
                    const void* prepared, int dq, int dkv, int K, int n, int member, int S) {
    if (member >= 0 && member < kTeam) ++g_prepared.qkvRuns[member];
    preparedShare(wq, q, dq, prepared, K, n, member, S);
    preparedShare(wk, k, dkv, prepared, K, n, member, S);
    preparedShare(wv, v, dkv, prepared, K, n, member, S);
}

int preparedUsable(int, int, int) { return 1; }

// No int8 runner, so the mode falls to the prepared state.
const qwen_batch_detail::RegionBackEnd kPreparedBackEnd{
    kTeam, nullptr, nullptr, nullptr, nullptr, preparedUsable, preparedUsable, prepRows, preparedRun, preparedRunQkv};

// A team of three with the stand-in runner for one scope (the pool gets a fourth thread so that all
// three members run at once).
class TeamOn {
public:
    TeamOn(const qwen_tts_ctx* ctx, const float* activations,
           const qwen_batch_detail::RegionBackEnd* backEnd = &kBackEnd) {
        g_runner.activations = activations;
        g_runner.ctx = ctx;
        g_runner.misquantised = g_runner.qkvCalls = g_runner.headCalls = 0;
        g_prepared.ctx = ctx;
        g_prepared.preps = g_prepared.wrongArgs = 0;
        for (int m = 0; m < kTeam; ++m) g_prepared.runs[m] = g_prepared.qkvRuns[m] = 0;
        threads_ = qwen_get_threads();
        qwen_set_threads(kTeam + 1);
        qwen_batch_detail::setRegionBackEnd(backEnd);
        qwen_batch_switches_reset();
    }
    ~TeamOn() {
        qwen_batch_detail::setRegionBackEnd(nullptr);
        qwen_batch_switches_reset();
        qwen_set_threads(threads_);
        g_runner.refuseRows = -1;
        g_prepared.failPrep = false;
    }

private:
    int threads_;
};

// A model whose predictor is narrower than the Talker (so it has an input projection) and wide
// enough in its feed-forward block for the whole frame's heads, in int8 as the service loads it.
qwen_tts_ctx* frameEngine() {
    static qwen_tts_ctx* ctx = nullptr;
    static tessaril::test::TempDir dir{"tts-cp-frame"};
    if (ctx) return ctx;
    const fs::path path = dir.path() / "m";
    tts_test::TinyModelShape shape;
    shape.cpHidden = 32;
    shape.cpInter = 1024;
    tts_test::writeTinyModel(path.string(), shape);
    fs::create_directories(path / "speech_tokenizer");
    fs::copy_file(fs::path(modelPath()) / "speech_tokenizer" / "model.safetensors",
                  path / "speech_tokenizer" / "model.safetensors", fs::copy_options::overwrite_existing);
    qwen_tts_set_decoder_load_hook(loadSmallDecoder);
    testing::internal::CaptureStderr();
    ctx = qwen_tts_load_ex(path.string().c_str(), 1, 1, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    qwen_tts_set_decoder_load_hook(nullptr);
    if (!ctx) ADD_FAILURE() << err;
    return ctx;
}

// One frame's codes, residual rows and predictor caches.
struct Frame {
    std::vector<int32_t> codes;
    std::vector<float> residual;
    std::vector<uint16_t> keys, values;
};

Frame predict(qwen_tts_ctx* ctx, qwen_batch* b, const std::vector<float>& hidden, const std::vector<int32_t>& first,
              const uint8_t* flags) {
    const int B = (int)b->slots;
    Frame f;
    f.codes.assign((size_t)B * 15, -7);
    EXPECT_EQ(qwen_batch_cp_predict(ctx, b, hidden.data(), first.data(), f.codes.data(), flags), 0);
    f.residual.assign(b->cp_x, b->cp_x + (size_t)B * b->cp_hidden);
    const size_t cache = (size_t)B * b->cp_layers * 64 * b->cp_kv_dim;
    f.keys.assign(b->cp_k_cache, b->cp_k_cache + cache);
    f.values.assign(b->cp_v_cache, b->cp_v_cache + cache);
    return f;
}

// The ordinary path's frame: no team, every product per slot.
Frame ordinaryFrame(qwen_tts_ctx* ctx, int B, const std::vector<float>& hidden, const std::vector<int32_t>& first,
                    const uint8_t* flags) {
    ScopedEnv perSlot("QWEN_BATCH_NOMATMUL", "1");
    BatchPtr b(qwen_batch_alloc(ctx, B, 8));
    return predict(ctx, b.get(), hidden, first, flags);
}

void expectSameFrame(const Frame& region, const Frame& ordinary, const std::string& what) {
    EXPECT_EQ(region.codes, ordinary.codes) << what;
    EXPECT_EQ(std::memcmp(region.residual.data(), ordinary.residual.data(), region.residual.size() * sizeof(float)), 0)
        << what;
    EXPECT_EQ(region.keys, ordinary.keys) << what;
    EXPECT_EQ(region.values, ordinary.values) << what;
}

}  // namespace

// Each transformer step as one region gives the ordinary path's codes, residual rows and caches bit
// for bit, with every row, also when the active list skips a slot.
TEST(CpRegion, TheStepRegionGivesTheOrdinaryPathsBits) {
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx, nullptr);
    struct Case {
        const char* what;
        int slots;
        std::vector<uint8_t> flags;  // empty: every slot active
    } cases[] = {{"three slots", 3, {}}, {"three of four, slot 1 idle", 4, {1, 0, 1, 1}}, {"two slots", 2, {}}};
    for (const Case& c : cases) {
        const int T = ctx->hidden_size;
        std::vector<float> hidden = randomRows(c.slots, T, 41, 0.5f);
        std::vector<int32_t> first(c.slots);
        for (int s = 0; s < c.slots; ++s) first[(size_t)s] = 100 + 37 * s;
        const uint8_t* flags = c.flags.empty() ? nullptr : c.flags.data();
        // Per-slot heads and input projections: only the step differs between the two runs.
        ScopedEnv noBatchHead("QWEN_CP_BATCH_HEAD", "0");
        const Frame ordinary = ordinaryFrame(ctx, c.slots, hidden, first, flags);
        BatchPtr b(qwen_batch_alloc(ctx, c.slots, 8));
        ASSERT_NE(b.get(), nullptr);
        TeamOn team(ctx, b->cp_mm_in);
        const Frame region = predict(ctx, b.get(), hidden, first, flags);
        EXPECT_EQ(qwen_cp_region_mode(), 1) << c.what;
        // 16 positions of two layers, each layer's Q/K/V once.
        EXPECT_EQ(g_runner.qkvCalls.load(), 16 * b->cp_layers) << c.what;
        EXPECT_EQ(g_runner.misquantised.load(), 0) << c.what;
        expectSameFrame(region, ordinary, c.what);
    }
}

// The whole frame as one region gives the ordinary path's codes, residual rows and caches bit for bit;
// it is tried only when every condition of its gate holds, otherwise the frame takes the ordinary path.
TEST(CpRegion, TheFrameRegionRunsOnlyWhereItsGateAdmitsItAndGivesTheOrdinaryBits) {
    qwen_tts_ctx* ctx = frameEngine();
    ASSERT_NE(ctx, nullptr);
    const int Vc = ctx->codec_vocab_size;
    struct Case {
        const char* what;
        int slots;
        std::vector<uint8_t> flags;
        int badSlot, badCode;  // badSlot >= 0: that slot's first code
        const char* env;       // a switch set to "0", or null
        int forceMatvec;
        int refuseRows;        // the runner refuses this height: -1 none, 0 the heads' (V)
        bool wide;             // the frame model; else the one without an input projection
        bool frame;
    } cases[] = {
        {"three slots", 3, {}, -1, 0, nullptr, 0, -1, true, true},
        {"two of three flagged", 3, {1, 0, 1}, -1, 0, nullptr, 0, -1, true, true},
        {"sixteen rows", 16, {}, -1, 0, nullptr, 0, -1, true, true},
        {"first code at the vocabulary size", 3, {}, 1, Vc, nullptr, 0, -1, true, false},
        {"negative first code", 3, {}, 2, -1, nullptr, 0, -1, true, false},
        {"seventeen rows", 17, {}, -1, 0, nullptr, 0, -1, true, false},
        {"frame switch off", 3, {}, -1, 0, "QWEN_CP_FRAME_REGION", 0, -1, true, false},
        {"batch-head switch off", 3, {}, -1, 0, "QWEN_CP_BATCH_HEAD", 0, -1, true, false},
        {"region switch off", 3, {}, -1, 0, "QWEN_CP_REGION", 0, -1, true, false},
        {"matrix-vector products forced", 3, {}, -1, 0, nullptr, 1, -1, true, false},
        {"runner refuses the heads", 3, {}, -1, 0, nullptr, 0, 0, true, false},
        {"no input projection (predictor as wide as the Talker)", 3, {}, -1, 0, nullptr, 0, -1, false, false},
    };
    for (const Case& c : cases) {
        qwen_tts_ctx* model = c.wide ? ctx : engineInt8();
        ASSERT_NE(model, nullptr);
        std::vector<float> hidden = randomRows(c.slots, model->hidden_size, 43, 0.5f);
        std::vector<int32_t> first(c.slots);
        for (int s = 0; s < c.slots; ++s) first[(size_t)s] = (7 + 211 * s) % 3000;
        if (c.badSlot >= 0) first[(size_t)c.badSlot] = c.badCode;
        const uint8_t* flags = c.flags.empty() ? nullptr : c.flags.data();
        ScopedEnv sw(c.env ? c.env : "QWEN_CP_TEST_UNUSED", c.env ? "0" : nullptr);
        BatchPtr b(qwen_batch_alloc(model, c.slots, 8));
        ASSERT_NE(b.get(), nullptr);
        b->force_matvec = c.forceMatvec;
        Frame region;
        {
            TeamOn team(model, b->cp_mm_in);
            if (c.refuseRows == 0) g_runner.refuseRows = model->codebook_size;
            region = predict(model, b.get(), hidden, first, flags);
            // The heads go through the runner only inside the frame region: 15 of them per frame.
            EXPECT_EQ(g_runner.headCalls.load(), c.frame ? 15 : 0) << c.what;
            EXPECT_EQ(g_runner.misquantised.load(), 0) << c.what;
        }
        if (!c.frame) continue;
        expectSameFrame(region, ordinaryFrame(model, c.slots, hidden, first, flags), c.what);
        for (int s = 0; s < c.slots; ++s)
            if (flags && !flags[s]) {
                for (int g = 0; g < 15; ++g) EXPECT_EQ(region.codes[(size_t)s * 15 + g], 0) << c.what;
                for (int i = 0; i < b->cp_hidden; ++i)
                    EXPECT_EQ(region.residual[(size_t)s * b->cp_hidden + i], 0.0f) << c.what;
            }
    }
}

// The first frame in the region prints its notice, once for the process, with the team and the rows.
TEST(CpRegion, TheFrameRegionNoticeIsPrintedOnce) {
    qwen_tts_ctx* ctx = frameEngine();
    ASSERT_NE(ctx, nullptr);
    std::vector<float> hidden = randomRows(3, ctx->hidden_size, 47, 0.5f);
    std::vector<int32_t> first = {1, 2, 3}, codes(3 * 15);
    BatchPtr b(qwen_batch_alloc(ctx, 3, 8));
    ASSERT_NE(b.get(), nullptr);
    TeamOn team(ctx, b->cp_mm_in);
    const std::string err = captureStderr([&] {
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), codes.data(), nullptr), 0);
    });
    const std::string notice = "[cp] whole decode frame as one parallel region: ON (team 3, BW 3)\n";
    const size_t at = err.find(notice);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(notice, at + 1), std::string::npos) << err;
    EXPECT_NE(err.find("[cp] transformer step as one parallel region: ON (team 3)\n"), std::string::npos) << err;
    EXPECT_EQ(g_runner.headCalls.load(), 3 * 15);
}

// The Talker's layer stack as one region gives the ordinary step's output rows and caches bit for bit
// for the active slots, each at its own position.
TEST(TalkerRegion, TheStepRegionGivesTheOrdinaryStepsBits) {
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx, nullptr);
    const int H = ctx->hidden_size, B = 4;
    const std::vector<uint8_t> flags = {1, 0, 1, 1};
    const int32_t positions[B] = {2, 0, 0, 5};
    std::vector<float> in = randomRows(B, H, 53, 0.5f);
    struct Step {
        std::vector<float> out;
        std::vector<uint16_t> keys, values;
    };
    const auto step = [&](qwen_batch* b) {
        Step r;
        r.out.assign((size_t)B * H, 0.0f);
        // The same earlier cache entries in both runs.
        const size_t cache = (size_t)B * b->layers * b->max_pos * b->kv_dim;
        for (size_t i = 0; i < cache; ++i) b->k_cache[i] = b->v_cache[i] = (uint16_t)(0x3c00 + i % 97);
        EXPECT_EQ(qwen_batch_talker_step_ragged(ctx, b, in.data(), positions, flags.data(), r.out.data()), 0);
        r.keys.assign(b->k_cache, b->k_cache + cache);
        r.values.assign(b->v_cache, b->v_cache + cache);
        return r;
    };
    Step ordinary;
    {
        ScopedEnv perSlot("QWEN_BATCH_NOMATMUL", "1");
        BatchPtr b(qwen_batch_alloc(ctx, B, 8));
        ASSERT_NE(b.get(), nullptr);
        ordinary = step(b.get());
    }
    BatchPtr b(qwen_batch_alloc(ctx, B, 8));
    ASSERT_NE(b.get(), nullptr);
    TeamOn team(ctx, b->mm_in);
    const Step region = step(b.get());
    EXPECT_EQ(qwen_tk_region_mode(), 1);
    EXPECT_EQ(g_runner.qkvCalls.load(), b->layers);
    EXPECT_EQ(g_runner.misquantised.load(), 0);
    for (int s = 0; s < B; ++s) {
        if (!flags[(size_t)s]) continue;
        EXPECT_EQ(std::memcmp(region.out.data() + (size_t)s * H, ordinary.out.data() + (size_t)s * H,
                              sizeof(float) * (size_t)H),
                  0)
            << "slot " << s;
    }
    EXPECT_EQ(region.keys, ordinary.keys);
    EXPECT_EQ(region.values, ordinary.values);
}

// With the prepared-state runner, member 0 prepares the activation rows once per projection and every
// member runs its own share of it: per layer one Q/K/V run and three projection runs per member, each
// with its index and the team size; the output rows and caches are the ordinary step's bits.
TEST(TalkerRegion, ThePreparedStateRegionRunsEveryMembersShareAndGivesTheOrdinaryStepsBits) {
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx, nullptr);
    const int H = ctx->hidden_size, B = 4;
    const std::vector<uint8_t> flags = {1, 1, 0, 1};
    const int32_t positions[B] = {3, 1, 0, 0};
    std::vector<float> in = randomRows(B, H, 67, 0.5f);
    struct Step {
        std::vector<float> out;
        std::vector<uint16_t> keys, values;
    };
    const auto step = [&](qwen_batch* b) {
        Step r;
        r.out.assign((size_t)B * H, 0.0f);
        const size_t cache = (size_t)B * b->layers * b->max_pos * b->kv_dim;
        for (size_t i = 0; i < cache; ++i) b->k_cache[i] = b->v_cache[i] = (uint16_t)(0x3c00 + i % 89);
        EXPECT_EQ(qwen_batch_talker_step_ragged(ctx, b, in.data(), positions, flags.data(), r.out.data()), 0);
        r.keys.assign(b->k_cache, b->k_cache + cache);
        r.values.assign(b->v_cache, b->v_cache + cache);
        return r;
    };
    Step ordinary;
    {
        ScopedEnv perSlot("QWEN_BATCH_NOMATMUL", "1");
        BatchPtr b(qwen_batch_alloc(ctx, B, 8));
        ASSERT_NE(b.get(), nullptr);
        ordinary = step(b.get());
    }
    BatchPtr b(qwen_batch_alloc(ctx, B, 8));
    ASSERT_NE(b.get(), nullptr);
    TeamOn team(ctx, nullptr, &kPreparedBackEnd);
    Step region;
    const std::string err = captureStderr([&] { region = step(b.get()); });
    EXPECT_EQ(qwen_tk_region_mode(), 2);
    EXPECT_NE(err.find("[talker] batched step as one parallel region: ON (KleidiAI prepared state) (team 3)\n"),
              std::string::npos)
        << err;
    const int L = b->layers;
    EXPECT_EQ(g_prepared.preps.load(), 4 * L);
    EXPECT_EQ(g_prepared.wrongArgs.load(), 0);
    for (int m = 0; m < kTeam; ++m) {
        EXPECT_EQ(g_prepared.qkvRuns[m].load(), L) << "member " << m;
        EXPECT_EQ(g_prepared.runs[m].load(), 3 * L) << "member " << m;
    }
    for (int s = 0; s < B; ++s) {
        if (!flags[(size_t)s]) continue;
        EXPECT_EQ(std::memcmp(region.out.data() + (size_t)s * H, ordinary.out.data() + (size_t)s * H,
                              sizeof(float) * (size_t)H),
                  0)
            << "slot " << s;
    }
    EXPECT_EQ(region.keys, ordinary.keys);
    EXPECT_EQ(region.values, ordinary.values);
}

// A preparation that fails ends the process, with member 0's message, instead of running a projection
// without it.
TEST(TalkerRegionDeathTest, AFailedPreparationEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx, nullptr);
    const int H = ctx->hidden_size;
    std::vector<float> in = randomRows(3, H, 71, 0.5f), out((size_t)3 * H);
    EXPECT_DEATH(
        {
            BatchPtr b(qwen_batch_alloc(ctx, 3, 4));
            TeamOn team(ctx, nullptr, &kPreparedBackEnd);
            g_prepared.failPrep = true;
            qwen_batch_talker_step(ctx, b.get(), in.data(), out.data());
        },
        "\\[talker\\] KAI region LHS prep failed");
}

// The region mode is decided once, at the first batched Talker step, and printed once: "QWEN_TK_REGION"
// beginning with "0" switches it off whatever the team, any other value (an empty one too) leaves it on,
// and a first batch of a single slot fixes it off for the process, so a later batch of four never
// enters the region either.
TEST(TalkerRegion, TheModeIsDecidedOnceFromTheSwitchAndTheFirstBatch) {
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx, nullptr);
    const int H = ctx->hidden_size;
    const struct {
        const char* env;
        int firstSlots, mode;
        const char* word;
    } cases[] = {{nullptr, 4, 1, "ON"}, {"1", 4, 1, "ON"}, {"", 4, 1, "ON"}, {"0", 4, 0, "off"},
                 {"0x", 4, 0, "off"}, {nullptr, 1, 0, "off"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << ", first batch of " << c.firstSlots);
        ScopedEnv env("QWEN_TK_REGION", c.env);
        TeamOn team(ctx, nullptr);
        std::vector<float> in = randomRows(4, H, 61, 0.5f), out((size_t)4 * H);
        const std::string err = captureStderr([&] {
            BatchPtr first(qwen_batch_alloc(ctx, c.firstSlots, 4));
            ASSERT_NE(first.get(), nullptr);
            g_runner.activations = first->mm_in;
            ASSERT_EQ(qwen_batch_talker_step(ctx, first.get(), in.data(), out.data()), 0);
            BatchPtr later(qwen_batch_alloc(ctx, 4, 4));
            ASSERT_NE(later.get(), nullptr);
            g_runner.activations = later->mm_in;
            g_runner.qkvCalls = 0;
            ASSERT_EQ(qwen_batch_talker_step(ctx, later.get(), in.data(), out.data()), 0);
        });
        EXPECT_EQ(qwen_tk_region_mode(), c.mode);
        EXPECT_EQ(g_runner.qkvCalls.load(), c.mode == 1 ? ctx->num_hidden_layers : 0);
        const std::string line =
            std::string("[talker] batched step as one parallel region: ") + c.word + " (team " + std::to_string(kTeam) + ")\n";
        const size_t at = err.find(line);
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find("[talker] batched step as one parallel region", at + 1), std::string::npos) << err;
    }
}

namespace {

// Runs in a child with the cost map on (read once, at process start): two frames in the region; the
// calling thread, one of the members, has its seed, six layer phases and heads added to regions 68
// to 75 once per frame, inside the call's region 21, and the ordinary path's head region 27 stays
// unused. The exit code names the first region that is off.
[[noreturn]] void frameCostMapChild() {
    qwen_tts_ctx* ctx = frameEngine();
    if (ctx == nullptr) _exit(100);
    std::vector<float> hidden = randomRows(3, ctx->hidden_size, 59, 0.5f);
    std::vector<int32_t> first = {4, 5, 6}, codes(3 * 15);
    BatchPtr b(qwen_batch_alloc(ctx, 3, 8));
    if (b.get() == nullptr) _exit(101);
    {
        TeamOn team(ctx, b->cp_mm_in);
        // Exactly the team's threads: with a spare worker the three could all be workers, and the
        // calling thread, whose own counters are read below, would then run no member of a frame.
        qwen_set_threads(kTeam);
        for (int i = 0; i < 2; ++i)
            if (qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), codes.data(), nullptr) != 0) _exit(102);
        if (g_runner.headCalls.load() != 30) _exit(103);
    }
    for (int id = 68; id <= 75; ++id) {
        qwen_region_stat st{};
        if (qwen_region_stat_get(id, &st) != 1 || st.calls != 2 || st.ns < 0) _exit(id);
    }
    qwen_region_stat total{}, heads{};
    if (qwen_region_stat_get(21, &total) != 1 || total.calls != 2) _exit(21);
    if (qwen_region_stat_get(27, &heads) != 1 || heads.calls != 0) _exit(27);
    _exit(0);
}

}  // namespace

TEST(CpRegionDeathTest, TheFrameRegionAddsItsPhasesToTheCostMap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv costMap("QWEN_COST_MAP", "1");
    ScopedEnv json("QWEN_COSTMAP_JSON", nullptr);
    EXPECT_EXIT(frameCostMapChild(), testing::ExitedWithCode(0), "");
}
