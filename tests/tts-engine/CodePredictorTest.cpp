// Code Predictor against the independent reference (tests/tools/tts_generate_reference.py) on a
// tiny random model in the real layout, plus its quantised paths, diagnostics and shape checks.
#include "tts-service/model/qwen_tts_code_predictor.h"

#include "tests/support/TempDir.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"
#include "tts-service/tovin_st.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

using namespace tts_test;

namespace {

constexpr int kBooks = 2048;

struct Models {
    tessaril::test::TempDir dir{"tts-cp"};
    std::string same, projected;
    Models() {
        same = (dir.path() / "same").string();
        projected = (dir.path() / "projected").string();
        writeTinyModel(same, TinyModelShape{});
        TinyModelShape p;
        p.cpHidden = 32;
        p.cpHeads = 2;
        p.cpKvHeads = 1;
        p.seed = 777;
        writeTinyModel(projected, p);
    }
};

Models& models() {
    static Models m;
    return m;
}

// A context with the configuration, the model tensors and the Talker's codec embedding, but only
// the Code Predictor loaded.
struct CpContext {
    qwen_tts_ctx* ctx = nullptr;
    int rc = -1;
    std::string err;
    CpContext(const std::string& dir, int int8, int int4) {
        ctx = qwen_tts_ctx_create(dir.c_str(), 1, int8, int4);
        testing::internal::CaptureStderr();
        if (ctx && load_config(ctx) == 0) {
            char msg[256];
            if (tovin_st_open_dir(&ctx->model_st, dir.c_str(), msg, sizeof msg) == 0) {
                const tovin_st_tensor* t = tovin_st_find(ctx->model_st, "talker.model.codec_embedding.weight");
                if (t) ctx->codec_embedding = (const uint16_t*)tovin_st_data(ctx->model_st, t);
                rc = qwen_cp_load(ctx);
            }
        }
        err = testing::internal::GetCapturedStderr();
    }
    ~CpContext() {
        if (!ctx) return;
        qwen_cp_free(ctx);
        if (ctx->model_st) tovin_st_close(ctx->model_st);
        ctx->model_st = nullptr;
        qwen_tts_ctx_free(ctx);
    }
};

struct Frames {
    std::vector<float> hidden;
    std::vector<int32_t> code0;
    std::vector<int32_t> forced;
};

Frames randomFrames(int H, const std::vector<int32_t>& code0, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    Frames f;
    f.code0 = code0;
    f.hidden.resize(code0.size() * (size_t)H);
    for (float& v : f.hidden) v = nd(rng);
    return f;
}

struct Predicted {
    std::vector<float> logits;  // frames x 15 x 2048
    std::vector<int32_t> codes;  // frames x 15
};

Predicted predict(qwen_tts_ctx* ctx, const Frames& f) {
    Predicted p;
    size_t n = f.code0.size();
    p.logits.resize(n * 15 * kBooks);
    p.codes.resize(n * 15);
    for (size_t i = 0; i < n; ++i) {
        ctx->forced_codes = f.forced.empty() ? nullptr : f.forced.data() + i * 15;
        qwen_cp_capture_logits(p.logits.data() + i * 15 * kBooks);
        EXPECT_EQ(qwen_cp_predict(ctx, f.hidden.data() + i * ctx->hidden_size, f.code0[i], p.codes.data() + i * 15), 0);
    }
    ctx->forced_codes = nullptr;
    qwen_cp_capture_logits(nullptr);
    return p;
}

Predicted reference(const std::string& model, const Frames& f) {
    tessaril::test::TempDir io("tts-cp-ref");
    std::string in = io.path().string();
    writeFloats(in + "/hidden.bin", f.hidden);
    std::ofstream(in + "/code0.bin", std::ios::binary)
        .write((const char*)f.code0.data(), (std::streamsize)(f.code0.size() * 4));
    if (!f.forced.empty())
        std::ofstream(in + "/forced.bin", std::ios::binary)
            .write((const char*)f.forced.data(), (std::streamsize)(f.forced.size() * 4));
    EXPECT_EQ(runPython(toolPath("tts_generate_reference.py"), {"cp", model, in, in}), 0);
    return {readFloats(in + "/cp_logits.bin"), readInts(in + "/codes.bin")};
}

}  // namespace

TEST(TtsCodePredictor, GreedyFramesMatchTheReference) {
    struct Case {
        const char* name;
        std::string model;
        int H;
    };
    // Without and with the input projection (predictor narrower than the Talker).
    for (const Case& c : {Case{"same width", models().same, 64}, Case{"projected", models().projected, 64}}) {
        SCOPED_TRACE(c.name);
        CpContext cp(c.model, 0, 0);
        ASSERT_EQ(cp.rc, 0) << cp.err;
        EXPECT_EQ(cp.ctx->cp_mtp_in, c.H);
        EXPECT_EQ(cp.ctx->cp_mtp_weight != nullptr, c.model == models().projected);
        // Out-of-range codebook-0 tokens (-1, 3072) feed a zero vector at position 1.
        Frames f = randomFrames(c.H, {17, 2047, 0, -1, 3072, 2150}, 99);
        Predicted got = predict(cp.ctx, f);
        Predicted want = reference(c.model, f);
        EXPECT_LT(maxDiff(got.logits, want.logits), 1e-4f);
        EXPECT_EQ(got.codes, want.codes);
        // The next frame does not depend on the previous one: the cache is refilled.
        Predicted again = predict(cp.ctx, f);
        EXPECT_EQ(again.codes, got.codes);
    }
}

TEST(TtsCodePredictor, ForcedCodesFeedThePreviousTokenInputs) {
    CpContext cp(models().same, 0, 0);
    ASSERT_EQ(cp.rc, 0) << cp.err;
    Frames f = randomFrames(64, {5, 900}, 7);
    std::mt19937 rng(3);
    for (int i = 0; i < 30; ++i) f.forced.push_back((int32_t)(rng() % kBooks));
    f.forced[3] = -5;  // out of range: a zero input
    Predicted got = predict(cp.ctx, f);
    Predicted want = reference(models().same, f);
    EXPECT_LT(maxDiff(got.logits, want.logits), 1e-4f);
    EXPECT_EQ(got.codes, want.codes);
    // Head 0 does not see the forced tokens: the same as without forcing.
    Frames plain = f;
    plain.forced.clear();
    Predicted free = predict(cp.ctx, plain);
    for (size_t i = 0; i < f.code0.size(); ++i) EXPECT_EQ(got.codes[i * 15], free.codes[i * 15]);
}

TEST(TtsCodePredictor, QuantisedCopiesFollowThePrecisionSettings) {
    struct Case {
        const char* name;
        int int8, int4;
        const char* prec;
        const char* q2;
        const char* layers;
        // Expected per layer: "8" int8 six, "4" Q4_0 six, "g" Q2_0 gate/up + Q4_0 down, "b" bf16 only.
        const char* expect;
        const char* heads;  // "8", "4" or "b"
    };
    const Case cases[] = {
        {"int8", 1, 0, nullptr, nullptr, nullptr, "88", "8"},
        {"int4", 0, 1, nullptr, nullptr, nullptr, "44", "4"},
        {"int4 with Q2_0 gate/up", 0, 1, nullptr, "gateup", nullptr, "gg", "4"},
        {"predictor precision overrides the flags", 1, 0, "int4", nullptr, nullptr, "44", "4"},
        {"bf16 predictor", 1, 1, "bf16", nullptr, nullptr, "bb", "b"},
        {"per-layer list", 0, 1, nullptr, nullptr, "int8,bf16", "8b", "4"},
        {"an empty entry is layer 0's", 0, 1, nullptr, nullptr, ",int8", "b8", "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prec) setenv("QWEN_CP_PREC", c.prec, 1);
        if (c.q2) setenv("QWEN_CP_Q2_FFN", c.q2, 1);
        if (c.layers) setenv("QWEN_CP_LAYER_PREC", c.layers, 1);
        CpContext cp(models().same, c.int8, c.int4);
        unsetenv("QWEN_CP_PREC");
        unsetenv("QWEN_CP_Q2_FFN");
        unsetenv("QWEN_CP_LAYER_PREC");
        ASSERT_EQ(cp.rc, 0) << cp.err;
        // A quiet load still closes each quantisation it ran with its one line, and nothing else.
        const bool ranInt8 = c.prec ? !strcmp(c.prec, "int8") : c.int8 != 0;
        const bool ranInt4 = c.prec ? !strcmp(c.prec, "int4") : c.int4 != 0;
        EXPECT_EQ(cp.err.find("  INT8 quantization done (2 layers + 15 lm_heads)\n") != std::string::npos, ranInt8)
            << cp.err;
        EXPECT_EQ(cp.err.find("  Q4_0 quantization done (2 layers + 15 lm_heads)\n") != std::string::npos, ranInt4)
            << cp.err;
        EXPECT_EQ(cp.err.find("Quantizing CP weights"), std::string::npos) << cp.err;
        for (int l = 0; l < 2; ++l) {
            const cp_layer& L = cp.ctx->cp_layers[l];
            bool i8 = L.q_i8 && L.k_i8 && L.v_i8 && L.o_i8 && L.gate_up_i8 && L.down_i8;
            bool anyI8 = L.q_i8 || L.k_i8 || L.v_i8 || L.o_i8 || L.gate_up_i8 || L.down_i8;
            bool q4 = L.q_q4 && L.k_q4 && L.v_q4 && L.o_q4 && L.gate_up_q4 && L.down_q4;
            bool anyQ4 = L.q_q4 || L.k_q4 || L.v_q4 || L.o_q4 || L.gate_up_q4 || L.down_q4;
            switch (c.expect[l]) {
            case '8': EXPECT_TRUE(i8 && !anyQ4) << l; break;
            case '4':
                EXPECT_TRUE(q4 && !anyI8 && !L.gate_up_q2) << l;
                EXPECT_TRUE(L.q_q4x8 && L.k_q4x8 && L.v_q4x8 && L.o_q4x8 && L.gate_up_q4x8 && L.down_q4x8)
                    << l;
                break;
            case 'g':
                EXPECT_TRUE(L.gate_up_q2 && !L.gate_up_q4 && L.down_q4 && !L.down_q2 && L.q_q4) << l;
                EXPECT_TRUE(!L.gate_up_q4x8 && L.down_q4x8) << l;
                break;
            default: EXPECT_TRUE(!anyI8 && !anyQ4 && !L.gate_up_q2 && !L.down_q2) << l;
            }
        }
        for (int j = 0; j < 15; ++j) {
            EXPECT_EQ(cp.ctx->cp_lm_head_i8[j] != nullptr, c.heads[0] == '8');
            EXPECT_EQ(cp.ctx->cp_lm_head_q4[j] != nullptr, c.heads[0] == '4');
            EXPECT_EQ(cp.ctx->cp_lm_head_q4x8[j] != nullptr, c.heads[0] == '4');
        }
    }
}

// The first two positions run as one two-row batch only when asked and when every layer has all six
// int8 (or all six Q4_0) copies and no Q2_0 copy; otherwise they run one after the other.
TEST(TtsCodePredictor, TheTwoPositionBatchNeedsWholeLayersOfOneFormat) {
    struct Case {
        const char* name;
        int int8, int4;
        const char* request;  // "QWEN_CP_PREFILL2"; null: unset
        const char* q2;
        const char* layers;
        int mode;
    };
    const Case cases[] = {
        {"not asked", 1, 0, nullptr, nullptr, nullptr, 0},
        {"asked with a value that does not begin with 1", 1, 0, "yes", nullptr, nullptr, 0},
        {"int8 layers", 1, 0, "1", nullptr, nullptr, 1},
        {"any value beginning with 1", 0, 1, "10", nullptr, nullptr, 2},
        {"a Q2_0 gate/up copy", 0, 1, "1", "gateup", nullptr, 0},
        {"a Q2_0 down copy", 0, 1, "1", "down", nullptr, 0},
        {"one layer left in bf16", 1, 0, "1", nullptr, "int8,bf16", 0},
        {"layers of two formats", 0, 1, "1", nullptr, "int8,int4", 0},
        {"bf16 layers", 0, 0, "1", nullptr, nullptr, 0},
    };
    Frames f = randomFrames(64, {11, 400}, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.q2) setenv("QWEN_CP_Q2_FFN", c.q2, 1);
        if (c.layers) setenv("QWEN_CP_LAYER_PREC", c.layers, 1);
        CpContext cp(models().same, c.int8, c.int4);
        unsetenv("QWEN_CP_Q2_FFN");
        unsetenv("QWEN_CP_LAYER_PREC");
        ASSERT_EQ(cp.rc, 0) << cp.err;
        if (c.request) setenv("QWEN_CP_PREFILL2", c.request, 1);
        qwen_cp_reset_process_state();
        predict(cp.ctx, f);
        EXPECT_EQ(qwen_cp_two_position_mode(), c.mode);
        unsetenv("QWEN_CP_PREFILL2");
        qwen_cp_reset_process_state();
    }
}

// "QWEN_CP_LMHEAD_PREC" redoes the fifteen heads whatever the layers got: Q4_0 for "int4", int8 for
// "int8", and the bf16 heads alone for any other value.
TEST(TtsCodePredictor, HeadPrecisionIsSetApartFromTheLayers) {
    struct Case {
        const char* value;
        int int8, int4;
        char heads;  // '8', '4' or 'b'
        char layers;
    };
    const Case cases[] = {{"int4", 1, 0, '4', '8'}, {"int8", 0, 1, '8', '4'}, {"bf16", 1, 0, 'b', '8'},
                          {"int8", 0, 0, '8', 'b'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " over " + (c.int8 ? "int8" : c.int4 ? "int4" : "bf16"));
        setenv("QWEN_CP_LMHEAD_PREC", c.value, 1);
        CpContext cp(models().same, c.int8, c.int4);
        unsetenv("QWEN_CP_LMHEAD_PREC");
        ASSERT_EQ(cp.rc, 0) << cp.err;
        for (int j = 0; j < 15; ++j) {
            EXPECT_EQ(cp.ctx->cp_lm_head_i8[j] != nullptr, c.heads == '8') << j;
            EXPECT_EQ(cp.ctx->cp_lm_head_i8_scale[j] != nullptr, c.heads == '8') << j;
            EXPECT_EQ(cp.ctx->cp_lm_head_q4[j] != nullptr, c.heads == '4') << j;
        }
        const cp_layer& L = cp.ctx->cp_layers[0];
        EXPECT_EQ(L.q_i8 != nullptr, c.layers == '8');
        EXPECT_EQ(L.q_q4 != nullptr, c.layers == '4');
    }
}

// The down-projection blend: with a weight above 0 each layer gets a Q2_0 copy of its down projection on
// the first prediction, and its output moves that far towards the copy's; at 1 it is the copy's output,
// and at 0 the copies are not used at all.
TEST(TtsCodePredictor, TheDownProjectionBlendMovesTowardsTheQ2Copy) {
    CpContext cp(models().same, 0, 0);
    ASSERT_EQ(cp.rc, 0) << cp.err;
    Frames f = randomFrames(64, {11, 400, 1500}, 29);
    const Predicted plain = predict(cp.ctx, f);
    const int layers = cp.ctx->cp_num_hidden_layers;

    cp.ctx->cp_q2_down_mix = 1.0f;
    const Predicted blended = predict(cp.ctx, f);
    EXPECT_EQ(cp.ctx->cp_q2_down_ready, 1);
    for (int l = 0; l < layers; ++l) ASSERT_NE(cp.ctx->cp_layers[l].down_q2_mix, nullptr) << l;
    EXPECT_GT(maxDiff(blended.logits, plain.logits), 1e-3f);

    // The same copies as the layers' own Q2_0 down projections, without the blend: the same numbers.
    cp.ctx->cp_q2_down_mix = 0.0f;
    for (int l = 0; l < layers; ++l) cp.ctx->cp_layers[l].down_q2 = cp.ctx->cp_layers[l].down_q2_mix;
    const Predicted copy = predict(cp.ctx, f);
    for (int l = 0; l < layers; ++l) cp.ctx->cp_layers[l].down_q2 = nullptr;
    EXPECT_LT(maxDiff(blended.logits, copy.logits), 1e-4f);

    // Weight 0: the copies stay unused.
    const Predicted off = predict(cp.ctx, f);
    EXPECT_EQ(off.codes, plain.codes);
    ASSERT_EQ(off.logits.size(), plain.logits.size());
    EXPECT_EQ(0, memcmp(off.logits.data(), plain.logits.data(), off.logits.size() * sizeof(float)));
}

// The grouped Q4_0 copies change how the products run, not what they give: the same frames with
// the plain rows alone ("QWEN_PLAIN_Q4") give the same logits, bit for bit, and the same codes.
TEST(TtsCodePredictor, GroupedQ4CopiesPredictThePlainRowsBits) {
    Frames f = randomFrames(64, {11, 400, 1500, 2047}, 23);
    CpContext grouped(models().same, 0, 1);
    ASSERT_EQ(grouped.rc, 0) << grouped.err;
    setenv("QWEN_PLAIN_Q4", "1", 1);
    CpContext plain(models().same, 0, 1);
    unsetenv("QWEN_PLAIN_Q4");
    ASSERT_EQ(plain.rc, 0) << plain.err;
    ASSERT_NE(grouped.ctx->cp_layers[0].gate_up_q4x8, nullptr);
    ASSERT_NE(grouped.ctx->cp_lm_head_q4x8[0], nullptr);
    EXPECT_EQ(plain.ctx->cp_layers[0].gate_up_q4x8, nullptr);
    EXPECT_EQ(plain.ctx->cp_lm_head_q4x8[0], nullptr);
    for (int threads : {1, 3}) {
        qwen_set_threads(threads);
        Predicted a = predict(grouped.ctx, f), b = predict(plain.ctx, f);
        EXPECT_EQ(a.codes, b.codes) << threads;
        ASSERT_EQ(a.logits.size(), b.logits.size());
        EXPECT_EQ(0, memcmp(a.logits.data(), b.logits.data(), a.logits.size() * sizeof(float))) << threads;
    }
    qwen_set_threads(1);
}

// Running each position's per-head work and SwiGLU inside the products' dispatches changes where
// the work runs, not what it gives: the same frames with the folds on and off give the same logits,
// bit for bit, for every weight form, model shape and thread count (4 threads give each query head
// a share of its own); with the folds on they really ran wherever the layer is quantised.
TEST(TtsCodePredictor, FoldedStepsGiveTheSeparateStepsBits) {
    struct Case {
        const char* name;
        const std::string* model;
        int H, int8, int4;
        bool folds;  // the q/k/v product splits by group (quantised rows)
    };
    const Case cases[] = {{"int8", &models().same, 64, 1, 0, true},
                          {"Q4_0", &models().same, 64, 0, 1, true},
                          {"bf16", &models().same, 64, 0, 0, false},
                          {"Q4_0 projected, one group", &models().projected, 64, 0, 1, true},
                          {"int8 projected, one group", &models().projected, 64, 1, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frames f = randomFrames(c.H, {5, 700, 2047, 1024}, 41);
        CpContext cp(*c.model, c.int8, c.int4);
        ASSERT_EQ(cp.rc, 0) << cp.err;
        for (int threads : {1, 3, 4}) {
            SCOPED_TRACE(threads);
            qwen_set_threads(threads);
            qwen_cp_set_fused_steps(0);
            uint64_t before = qwen_cp_fused_layer_passes();
            Predicted separate = predict(cp.ctx, f);
            EXPECT_EQ(qwen_cp_fused_layer_passes(), before);
            qwen_cp_set_fused_steps(1);
            Predicted folded = predict(cp.ctx, f);
            // 4 frames x 16 positions x the layers.
            EXPECT_EQ(qwen_cp_fused_layer_passes() - before,
                      c.folds ? 4u * 16u * (uint64_t)cp.ctx->cp_num_hidden_layers : 0u);
            EXPECT_EQ(folded.codes, separate.codes);
            ASSERT_EQ(folded.logits.size(), separate.logits.size());
            EXPECT_EQ(0, memcmp(folded.logits.data(), separate.logits.data(), folded.logits.size() * sizeof(float)));
        }
    }
    qwen_set_threads(1);
}

TEST(TtsCodePredictor, QuantisedPredictionsStayCloseToTheBf16Reference) {
    Frames f = randomFrames(64, {11, 400, 1500}, 21);
    Predicted want = reference(models().same, f);
    // Heads and inputs follow the reference's tokens so that one flipped code cannot cascade.
    Frames forced = f;
    for (size_t i = 0; i < f.code0.size(); ++i)
        forced.forced.insert(forced.forced.end(), want.codes.begin() + i * 15, want.codes.begin() + i * 15 + 15);
    struct Case {
        const char* name;
        int int8, int4;
        bool batch;       // the first two positions as one two-row batch
        float tolerance;  // RMS error relative to the RMS of the reference logits
    };
    const Case cases[] = {{"int8", 1, 0, false, 0.03f},
                          {"Q4_0", 0, 1, false, 0.2f},
                          {"int8 two-position batch", 1, 0, true, 0.03f},
                          {"Q4_0 two-position batch", 0, 1, true, 0.2f}};
    Predicted sequential[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CpContext cp(models().same, c.int8, c.int4);
        ASSERT_EQ(cp.rc, 0) << cp.err;
        if (c.batch) setenv("QWEN_CP_PREFILL2", "1", 1);
        qwen_cp_reset_process_state();
        Predicted got = predict(cp.ctx, forced);
        EXPECT_EQ(qwen_cp_two_position_mode(), c.batch ? (c.int4 ? 2 : 1) : 0);
        unsetenv("QWEN_CP_PREFILL2");
        qwen_cp_reset_process_state();
        double err = 0, ref = 0;
        for (size_t i = 0; i < got.logits.size(); ++i) {
            err += (double)(got.logits[i] - want.logits[i]) * (got.logits[i] - want.logits[i]);
            ref += (double)want.logits[i] * want.logits[i];
        }
        double rel = std::sqrt(err / ref);
        EXPECT_LT(rel, c.tolerance);
        EXPECT_GT(rel, 1e-4);  // the quantised copies are really used
        Predicted& seq = sequential[c.int4];
        if (!c.batch) {
            seq = got;
        } else if (c.int4) {
            // The Q4_0 batch runs one product per position: the same numbers as one at a time.
            EXPECT_EQ(got.codes, seq.codes);
            EXPECT_LT(maxDiff(got.logits, seq.logits), 1e-5f);
        } else {
            // The int8 batch takes the float matrix-matrix path: close, but not the same numbers.
            EXPECT_GT(maxDiff(got.logits, seq.logits), 0.0f);
        }
    }
}

TEST(TtsCodePredictor, CodesDumpAndSparsityStatistics) {
    tessaril::test::TempDir tmp("tts-cp-dump");
    std::string path = (tmp.path() / "codes.txt").string();
    CpContext cp(models().same, 0, 0);
    ASSERT_EQ(cp.rc, 0) << cp.err;
    setenv("QWEN_DUMP_CODES", path.c_str(), 1);
    setenv("QWEN_FFN_SPARSITY", "0.5", 1);
    qwen_cp_reset_process_state();
    Frames f = randomFrames(64, {42, 43}, 1);
    Predicted got = predict(cp.ctx, f);
    uint64_t total = 0, small = 0;
    qwen_cp_sparsity_totals(&total, &small);
    qwen_cp_reset_process_state();  // closes the dump
    unsetenv("QWEN_DUMP_CODES");
    unsetenv("QWEN_FFN_SPARSITY");
    // 16 positions x 2 layers x 128 outputs per frame.
    EXPECT_EQ(total, 2u * 16 * 2 * 128);
    EXPECT_GT(small, 0u);
    EXPECT_LT(small, total);
    std::ifstream in(path);
    std::string line;
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(std::getline(in, line));
        std::ostringstream want;
        want << f.code0[i];
        for (int j = 0; j < 15; ++j) want << " " << got.codes[i * 15 + j];
        EXPECT_EQ(line, want.str());
    }
    EXPECT_FALSE(std::getline(in, line));

    // The statistics are reported when the process ends (the child starts afresh: the parent has
    // pool threads a fork would not carry).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QWEN_FFN_SPARSITY", "0.5", 1);
            qwen_cp_reset_process_state();
            predict(cp.ctx, f);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "  \\[QWEN_FFN_SPARSITY\\] post-SwiGLU \\|x\\|<5e-01: [0-9]+/8192 = [0-9]+\\.[0-9]{2}% \\(sparsity headroom\\)");
}

// The frame's timing line measures the input projection apart from the embedding look-up, and its sum
// is the sum of the five stages.
TEST(TtsCodePredictor, TheTimingLineMeasuresTheProjectionOnItsOwn) {
    CpContext cp(models().projected, 0, 0);
    ASSERT_EQ(cp.rc, 0) << cp.err;
    ASSERT_NE(cp.ctx->cp_mtp_weight, nullptr);
    setenv("QWEN_TTFA_TRACE", "1", 1);
    qwen_cp_reset_process_state();
    Frames f = randomFrames(64, {42}, 3);
    testing::internal::CaptureStderr();
    predict(cp.ctx, f);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("QWEN_TTFA_TRACE");
    qwen_cp_reset_process_state();
    double embed = -1, proj = -1, step = -1, norm = -1, head = -1, sum = -1, total = -1, unacc = 0;
    const size_t at = err.find("[CPX] ");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_EQ(std::sscanf(err.c_str() + at,
                          "[CPX] v=1 embed=%lf proj=%lf step=%lf norm=%lf head=%lf sum=%lf total=%lf unacc=%lf",
                          &embed, &proj, &step, &norm, &head, &sum, &total, &unacc),
              8)
        << err;
    EXPECT_GT(proj, 0.0);
    EXPECT_NEAR(sum, embed + proj + step + norm + head, 0.0006);
    EXPECT_NEAR(unacc, total - sum, 0.0002);
}

TEST(TtsCodePredictor, LoadRefusesMissingOrMisshapenTensors) {
    struct Case {
        const char* name;
        std::vector<std::string> omit;
        std::map<std::string, std::vector<int64_t>> reshape;
        const char* message;
    };
    const Case cases[] = {
        {"missing head", {"talker.code_predictor.lm_head.14.weight"}, {}, "talker.code_predictor.lm_head.14.weight"},
        {"missing norm", {"talker.code_predictor.model.layers.1.input_layernorm.weight"}, {},
         "talker.code_predictor.model.layers.1.input_layernorm.weight"},
        {"wide query", {}, {{"talker.code_predictor.model.layers.0.self_attn.q_proj.weight", {64, 80}}},
         "talker.code_predictor.model.layers.0.self_attn.q_proj.weight"},
        {"short embedding table", {}, {{"talker.code_predictor.model.codec_embedding.3.weight", {2000, 64}}},
         "talker.code_predictor.model.codec_embedding.3.weight"},
        {"head norm of another width", {}, {{"talker.code_predictor.model.layers.0.self_attn.k_norm.weight", {8}}},
         "talker.code_predictor.model.layers.0.self_attn.k_norm.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tessaril::test::TempDir dir("tts-cp-bad");
        TinyModelShape s;
        s.omit = c.omit;
        s.reshape = c.reshape;
        writeTinyModel(dir.path().string(), s);
        CpContext cp(dir.path().string(), 1, 0);
        EXPECT_EQ(cp.rc, -1);
        EXPECT_NE(cp.err.find(c.message), std::string::npos) << cp.err;
        EXPECT_EQ(cp.ctx->cp_layers, nullptr);  // nothing left behind
    }
}
