// The Talker against the independent numpy reference in tests/tools: a tiny random model in the
// real layout, prefill and decode steps in every weight format, quantised copies, the prefix
// cache, cache growth and load errors.
#include "tts-service/model/qwen_tts_talker.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/tovin_st.h"

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tessaril::test::ScopedEnvironment;
using tessaril::test::TempDir;

// Drives a tiny Talker through prefill and decode steps and compares caches, residuals, hidden
// states and logits with arrays that a Python script writes once for the suite. Data runs from the
// files under g_ref through loadTalker into a context owned by Loaded, then through runAndCompare
// or prefillQuiet, with LayerLog copying what each layer puts out. The prefix cache, the settings
// taken from the environment, the thread count and the region counters are shared by the whole
// process, so the fixture and the tests reset them. Variables that steer the load must be set
// before loadTalker, and a LayerLog must exist before the call it records.
constexpr int kH = 64, kLayers = 2, kKvDim = 32, kQDim = 64, kI = 160, kPrompt = 11, kSteps = 4, kVocab = 3072;

// A file that cannot be opened gives an empty vector and no error; callers notice it through their
// size checks, as in expectClose.
std::vector<char> readBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

template <typename T>
std::vector<T> readArray(const fs::path& p) {
    std::vector<char> b = readBytes(p);
    // Integer division drops trailing bytes that make no whole element: 10 bytes read as float
    // give 2 elements. The copy goes through memcpy because a char buffer may not simply be read
    // as another type, and it is skipped when there is nothing to copy.
    std::vector<T> out(b.size() / sizeof(T));
    if (!out.empty()) memcpy(out.data(), b.data(), out.size() * sizeof(T));
    return out;
}

// The reference's outputs, produced once for the whole suite.
struct Reference {
    TempDir dir;
    // Stays false until the script has returned 0; SetUp asserts it, so a failed script stops each
    // test before it reads files that are not there.
    bool ok = false;
    fs::path path(const std::string& rel) const { return dir.path() / rel; }
};

// Set by SetUpTestSuite and null again after TearDownTestSuite, so helpers that read it may run
// only inside a test of this fixture.
Reference* g_ref = nullptr;

// The error is relative for wanted values above 1 in magnitude and absolute below, so values near
// zero do not blow it up. For want 200 and got 200.01 it is 0.01 / 200 = 0.00005; for want 0.5 and
// got 0.50005 it is 0.00005 / 1. A size mismatch leaves this function alone: the test that called
// it goes on.
void expectClose(const float* got, const std::vector<float>& want, size_t n, double tol, const std::string& what) {
    ASSERT_EQ(want.size(), n) << what;
    size_t bad = 0;
    double worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = std::fabs((double)got[i] - (double)want[i]) / std::max(1.0, std::fabs((double)want[i]));
        // Written as a negation so that a NaN counts as bad: NaN <= tol is false, while a plain d
        // > tol would let it pass.
        if (!(d <= tol)) ++bad;
        if (!(d <= worst)) {
            worst = d;
            worstAt = i;
        }
    }
    EXPECT_EQ(bad, 0u) << what << ": worst relative error " << worst << " at " << worstAt << " (got "
                       << got[worstAt] << ", want " << want[worstAt] << ")";
}

// Owns a context and the tensor file handle opened for it, also after a failed load, so a test can
// still look at the fields of a context whose load was refused.
struct Loaded {
    qwen_tts_ctx* ctx = nullptr;
    ~Loaded() {
        if (ctx == nullptr) return;
        // The handle is read before the context that holds it is freed, and closed last, because
        // the context's weight pointers may lead into the mapped file.
        tovin_st* st = ctx->model_st;
        qwen_tts_ctx_free(ctx);
        tovin_st_close(st);
    }
};

// Loads the Talker of a model folder; returns the load result.
int loadTalker(Loaded& m, const fs::path& folder, int int8, int int4, std::string* err = nullptr) {
    m.ctx = qwen_tts_ctx_create(folder.c_str(), 1, int8, int4);
    // A separate code for a context that was never created, so tests that expect a refused load
    // (-1) do not pass by accident. The return comes before the capture starts; a capture left
    // open would abort the next one, since googletest allows one stderr capture at a time.
    if (m.ctx == nullptr) return -2;
    testing::internal::CaptureStderr();
    int rc = load_config(m.ctx);
    char msg[256] = {0};
    // Each stage runs only when the one before returned 0, so rc keeps the first failure. The
    // order matters: the Talker load takes its dimensions from the configuration and its tensors
    // from the opened folder.
    if (rc == 0) rc = tovin_st_open_dir(&m.ctx->model_st, folder.c_str(), msg, sizeof(msg));
    if (rc == 0) rc = qwen_talker_load(m.ctx);
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return rc;
}

// Records the residual stream after every layer.
struct LayerLog {
    std::vector<std::vector<float>> states;  // one per layer call, in order
    static void record(void* user, int, const float* x, int rows, int hidden) {
        // Copies the rows, as the buffer belongs to the model and is used again by later layers. A
        // prefill of 11 positions adds entries of 11 * 64 = 704 floats, a step entries of 64.
        static_cast<LayerLog*>(user)->states.emplace_back(x, x + (size_t)rows * hidden);
    }
    // The observer keeps this pointer, so the object must not move while the model runs, and the
    // destructor has to unregister it before the memory goes away.
    LayerLog() { qwen_talker_set_layer_observer(&LayerLog::record, this); }
    ~LayerLog() { qwen_talker_set_layer_observer(nullptr, nullptr); }
};

// A step hands back the hidden state and not the logits, so they are made here from the bf16 head,
// a matrix of 3072 rows by 64 columns.
std::vector<float> logitsOf(const qwen_tts_ctx* ctx, const float* hidden) {
    std::vector<float> logits(kVocab);
    qwen_matvec_bf16(logits.data(), ctx->codec_head, hidden, kVocab, kH);
    return logits;
}

// Rows lie by layer, then position, with the capacity and not the filled length as the layer
// stride. With capacity 2048, layer 1 and position 3 the offset is (2048 + 3) * 32 = 65632 values.
// A pointer from here is stale once the cache grows, as both the block and the stride change. A
// position equal to the row count serves as an end pointer.
const uint16_t* cacheRow(const qwen_tts_ctx* ctx, const uint16_t* cache, int layer, int pos) {
    return cache + ((size_t)layer * ctx->kv_capacity + pos) * kKvDim;
}

// Runs the reference's prompt and steps on a loaded Talker and compares every layer, hidden state and
// logit with the reference of `mode` (the prefill is compared with `prefillRef`, default the bf16 one).
void runAndCompare(qwen_tts_ctx* ctx, const std::string& mode, double stepTol, const std::string& prefillPrefix = "") {
    std::vector<float> prompt = readArray<float>(g_ref->path("prompt.bin"));
    std::vector<float> steps = readArray<float>(g_ref->path("steps.bin"));
    {
        // Lives only in this block, so it is unregistered before the step loop makes its own logs,
        // and each log holds one call's layers.
        LayerLog log;
        testing::internal::CaptureStderr();
        ASSERT_EQ(qwen_talker_prefill(ctx, prompt.data(), kPrompt), 0);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(log.states.size(), (size_t)kLayers);
        for (int l = 0; l < kLayers; ++l)
            expectClose(log.states[l].data(),
                        readArray<float>(g_ref->path(prefillPrefix + "prefill_layer" + std::to_string(l) + ".bin")),
                        (size_t)kPrompt * kH, 1e-4, "prefill layer " + std::to_string(l));
        EXPECT_EQ(ctx->kv_len, kPrompt);
        // After a prefill tk_x must hold the residual of the last position, here the 64 floats
        // from offset 10 * 64 = 640 of the last layer's record. It is a plain copy, so the bits
        // are compared.
        EXPECT_EQ(0, memcmp(ctx->tk_x, log.states[kLayers - 1].data() + (size_t)(kPrompt - 1) * kH, kH * 4));
    }
    // With a prefix the prefill ran on other weights, so the bf16 keys and values are no yardstick
    // and this part is skipped.
    if (prefillPrefix.empty()) {
        // bf16 keys and values by truncation of the f32 rows; a rounding difference of the f32 row
        // may move the truncated value by one unit in the last place.
        for (int l = 0; l < kLayers; ++l) {
            std::vector<uint16_t> k = readArray<uint16_t>(g_ref->path("prefill_k" + std::to_string(l) + ".bin"));
            std::vector<uint16_t> v = readArray<uint16_t>(g_ref->path("prefill_v" + std::to_string(l) + ".bin"));
            ASSERT_EQ(k.size(), (size_t)kPrompt * kKvDim);
            int far = 0;
            for (int p = 0; p < kPrompt; ++p)
                for (int j = 0; j < kKvDim; ++j) {
                    // Neighbouring bf16 values of one sign have neighbouring bit patterns, so the
                    // difference of the patterns counts units in the last place: 0x3F80 against
                    // 0x3F81 gives 1 and passes, against 0x3F82 gives 2 and is counted.
                    far += std::abs((int)cacheRow(ctx, ctx->k_cache, l, p)[j] - (int)k[p * kKvDim + j]) > 1;
                    far += std::abs((int)cacheRow(ctx, ctx->v_cache, l, p)[j] - (int)v[p * kKvDim + j]) > 1;
                }
            EXPECT_EQ(far, 0) << "layer " << l;
        }
    }
    std::vector<float> hidden(kH);
    // Each step appends a row that the next one attends to, so the steps must run in this order
    // and an error in one carries into those after it.
    for (int s = 0; s < kSteps; ++s) {
        LayerLog log;
        ASSERT_EQ(qwen_talker_step(ctx, steps.data() + (size_t)s * kH, hidden.data()), 0);
        EXPECT_EQ(ctx->kv_len, kPrompt + s + 1);
        ASSERT_EQ(log.states.size(), (size_t)kLayers);
        std::string at = mode + " step " + std::to_string(s);
        for (int l = 0; l < kLayers; ++l)
            expectClose(log.states[l].data(),
                        readArray<float>(g_ref->path(mode + "/step" + std::to_string(s) + "_layer" +
                                                     std::to_string(l) + ".bin")),
                        kH, stepTol, at + " layer " + std::to_string(l));
        expectClose(hidden.data(), readArray<float>(g_ref->path(mode + "/step" + std::to_string(s) + "_hidden.bin")),
                    kH, stepTol, at + " hidden");
        std::vector<float> logits = logitsOf(ctx, hidden.data());
        expectClose(logits.data(), readArray<float>(g_ref->path(mode + "/step" + std::to_string(s) + "_logits.bin")),
                    kVocab, stepTol, at + " logits");
    }
}

// Runs the reference script once for the suite, because the tests only read its output, and gives
// each test a cleared prefix cache and freshly read settings.
class TtsTalker : public testing::Test {
protected:
    static void SetUpTestSuite() {
        g_ref = new Reference();
        g_ref->ok =
            tts_test::runPython(tts_test::toolPath("qwen3_tts_talker_reference.py"), {g_ref->dir.path().string()}) == 0;
    }
    static void TearDownTestSuite() {
        delete g_ref;
        g_ref = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(g_ref->ok) << "the reference script failed";
        // The cache, its counters and the settings outlive a test. Tests below count hits and
        // misses from zero and set variables of their own, so leftovers of an earlier test would
        // change their results.
        qwen_prefix_cache_clear();
        qwen_talker_env_reset();
    }
    void TearDown() override {
        qwen_prefix_cache_clear();
        qwen_talker_env_reset();
        // Some tests leave the pool at four threads or more; the next test must not inherit that.
        qwen_set_threads(1);
    }
    fs::path model() const { return g_ref->path("model"); }
};

TEST_F(TtsTalker, Bf16PrefillAndStepsMatchTheReference) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        qwen_set_threads(threads);
        Loaded m;
        ASSERT_EQ(loadTalker(m, model(), 0, 0), 0);
        // With both flags 0 the load must make no quantised copies, so the steps below can run on
        // nothing but the bf16 weights.
        EXPECT_EQ(m.ctx->layers[0].q_i8, nullptr);
        EXPECT_EQ(m.ctx->layers[0].q_q4, nullptr);
        EXPECT_EQ(m.ctx->text_vocab_size, 200);
        EXPECT_EQ(m.ctx->kv_capacity, 2048);
        runAndCompare(m.ctx, "bf16", 1e-4);
    }
}

// One way to choose formats and what it must lead to. Which q4 and q6 copies are expected is not
// listed here: it follows from the files in the folder named by mode. int8Layers has one character
// per layer, so "-i" means none for layer 0 and a copy for layer 1.
struct QuantCase {
    const char* name;
    int int8, int4;
    const char* prec;   // QWEN_TALKER_PREC or null
    const char* mixed;  // QWEN_TALKER_MIXED_INT6 or null
    const char* mode;   // reference of the decode step
    const char* int8Layers;  // per layer: 'i' when int8 copies are expected
};

TEST_F(TtsTalker, QuantisedCopiesAreByteEqualAndStepsUseTheNarrowestFormat) {
    // The rows fix who wins. With both flags set both copies exist and the steps run on q4; a
    // precision given in the environment beats the flags, so int4 leaves no int8 copies; a mixed
    // plan counts only when int8 was chosen by flag or precision. In "8=1 rest=6" layer 1 becomes
    // int8 and the rest q6.
    const QuantCase cases[] = {
        {"int8", 1, 0, nullptr, nullptr, "int8", "ii"},
        {"q4", 0, 1, nullptr, nullptr, "q4", "--"},
        {"int8 and q4: q4 wins", 1, 1, nullptr, nullptr, "q4", "ii"},
        {"precision int4 over the int8 flag", 1, 0, "int4", nullptr, "q4", "--"},
        {"mixed plan: layer 0 q6, layer 1 int8", 1, 0, nullptr, "8=1 rest=6", "mixed", "-i"},
        {"mixed plan without int8 chosen: ignored", 0, 0, nullptr, "1", "bf16", "--"},
        {"mixed plan with int8 chosen by the precision", 0, 0, "int8", "8=1 rest=6", "mixed", "-i"},
    };
    const char* mats[] = {"q", "k", "v", "o", "gate_up", "down"};
    for (const QuantCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env;
        // Set before the load, because the formats are chosen while loading.
        if (c.prec) env.set("QWEN_TALKER_PREC", c.prec);
        if (c.mixed) env.set("QWEN_TALKER_MIXED_INT6", c.mixed);
        Loaded m;
        ASSERT_EQ(loadTalker(m, model(), c.int8, c.int4), 0);
        fs::path ref = g_ref->path(c.mode);
        for (int l = 0; l < kLayers; ++l) {
            const talker_layer& ly = m.ctx->layers[l];
            // Puts the copies of the six matrices in the order of mats, so one loop checks them.
            // Gate and up are quantised as one matrix stacked by rows, hence 2 * 160 = 320 rows of
            // 64 columns, and o and down have their dimensions the other way round from q and the
            // stacked pair.
            struct {
                const int8_t* i8;
                const float* sc;
                const q4_0_block* q4;
                const q6_0_block* q6;
                size_t rows, cols;
                const q4_0x8_block* q4x8;
            } w[6] = {{ly.q_i8, ly.q_i8_scale, ly.q_q4, ly.q_q6, kQDim, kH, ly.q_q4x8},
                      {ly.k_i8, ly.k_i8_scale, ly.k_q4, ly.k_q6, kKvDim, kH, ly.k_q4x8},
                      {ly.v_i8, ly.v_i8_scale, ly.v_q4, ly.v_q6, kKvDim, kH, ly.v_q4x8},
                      {ly.o_i8, ly.o_i8_scale, ly.o_q4, ly.o_q6, kH, kQDim, ly.o_q4x8},
                      {ly.gate_up_i8, ly.gate_up_i8_scale, ly.gate_up_q4, ly.gate_up_q6, 2 * kI, kH,
                       ly.gate_up_q4x8},
                      {ly.down_i8, ly.down_i8_scale, ly.down_q4, ly.down_q6, kH, kI, ly.down_q4x8}};
            for (int k = 0; k < 6; ++k) {
                std::string base = "w" + std::to_string(l) + "_" + mats[k];
                // The int8 quantiser is the same whatever the plan: its bytes come from the int8 reference.
                fs::path i8 = g_ref->path("int8") / (base + ".i8"), q4 = ref / (base + ".q4"),
                         q6 = ref / (base + ".q6");
                bool wantI8 = c.int8Layers[l] == 'i';
                ASSERT_EQ(w[k].i8 != nullptr, wantI8) << base;
                // The presence of a reference file is the expectation: a matrix without a .q4 file
                // in this mode's folder must not have a q4 copy either, so extra copies fail the
                // test as missing ones do.
                ASSERT_EQ(w[k].q4 != nullptr, fs::exists(q4)) << base;
                ASSERT_EQ(w[k].q6 != nullptr, fs::exists(q6)) << base;
                // Every Q4_0 matrix has its grouped copy, which the decode step reads.
                ASSERT_EQ(w[k].q4x8 != nullptr, w[k].q4 != nullptr) << base;
                if (wantI8) {
                    std::vector<char> want = readBytes(i8);
                    // One byte per weight: 320 * 64 = 20480 bytes for the stacked gate and up
                    // matrix. The size is asserted first so that memcmp stays inside the copy.
                    ASSERT_EQ(want.size(), w[k].rows * w[k].cols);
                    EXPECT_EQ(0, memcmp(w[k].i8, want.data(), want.size())) << base;
                    std::vector<float> scales = readArray<float>(g_ref->path("int8") / (base + ".scale"));
                    EXPECT_EQ(0, memcmp(w[k].sc, scales.data(), scales.size() * 4)) << base;
                }
                if (w[k].q4) {
                    std::vector<char> want = readBytes(q4);
                    // A block covers 32 columns of one row, so the stacked matrix of 320 rows and
                    // 64 columns has 320 * 2 = 640 blocks.
                    ASSERT_EQ(want.size(), w[k].rows * (w[k].cols / 32) * sizeof(q4_0_block));
                    EXPECT_EQ(0, memcmp(w[k].q4, want.data(), want.size())) << base;
                }
                if (w[k].q6) {
                    std::vector<char> want = readBytes(q6);
                    ASSERT_EQ(want.size(), w[k].rows * (w[k].cols / 32) * sizeof(q6_0_block));
                    EXPECT_EQ(0, memcmp(w[k].q6, want.data(), want.size())) << base;
                }
            }
        }
        EXPECT_EQ(qwen_talker_has_q6(m.ctx), std::string(c.mode) == "mixed" ? 1 : 0);
        // No prefix is passed, so the prefill is held to the bf16 reference in each of these
        // cases: quantised copies change the steps but not the prefill, unless QWEN_PREFILL_QUANT
        // is set.
        runAndCompare(m.ctx, c.mode, 1e-3);
    }
}

// A layer plan that cannot be read or applied fails the load: the Talker never falls back to plain int8.
TEST_F(TtsTalker, ARefusedLayerPlanFailsTheLoad) {
    // The load asks for int8, since a plan is ignored when int8 is not chosen. "8=x" and "q4n29"
    // are refused as unreadable on 28 layers too, as MixedPlanTexts shows; "q4n3" is refused here,
    // on a model of two layers.
    for (const char* plan : {"8=x", "q4n29", "q4n3"}) {
        SCOPED_TRACE(plan);
        ScopedEnvironment env;
        env.set("QWEN_TALKER_MIXED_INT6", plan);
        Loaded m;
        std::string err;
        EXPECT_EQ(loadTalker(m, model(), 1, 0, &err), -1);
        EXPECT_NE(err.find("  [mixed-int6] FAILED — refusing to fall back silently to int8\n"), std::string::npos)
            << err;
        // A refused load must leave no layers and no cache behind, although the context itself
        // remains and is freed by Loaded.
        EXPECT_EQ(m.ctx->layers, nullptr);
        EXPECT_EQ(m.ctx->k_cache, nullptr);
    }
}

TEST_F(TtsTalker, PrecisionOverrideOtherThanInt8OrInt4KeepsBf16Only) {
    ScopedEnvironment env;
    // Both flags ask for quantised copies, so their absence below shows that the variable beats
    // the flags.
    env.set("QWEN_TALKER_PREC", "bf16");
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 1, 1), 0);
    for (int l = 0; l < kLayers; ++l) {
        EXPECT_EQ(m.ctx->layers[l].q_i8, nullptr);
        EXPECT_EQ(m.ctx->layers[l].gate_up_q4, nullptr);
        EXPECT_EQ(m.ctx->layers[l].down_q6, nullptr);
    }
    runAndCompare(m.ctx, "bf16", 1e-4);
}

TEST_F(TtsTalker, QuantisedPrefillUsesTheInt8CopiesAndMayReleaseTheBf16Weights) {
    ScopedEnvironment env;
    env.set("QWEN_PREFILL_QUANT", "1");
    env.set("QWEN_FREE_BF16", "1");
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 1, 0), 0);
    // The weights are still there after the load and gone after the run: the release belongs to
    // running the model, not to loading it. Code that reads gate_up after a prefill must therefore
    // expect null when QWEN_FREE_BF16 is set.
    ASSERT_NE(m.ctx->layers[0].gate_up, nullptr);
    // The prefill gets its own reference here, because int8 weights give other residuals than bf16
    // ones.
    runAndCompare(m.ctx, "int8pq", 1e-3, "int8pq/");
    for (int l = 0; l < kLayers; ++l) EXPECT_EQ(m.ctx->layers[l].gate_up, nullptr) << "layer " << l;
}

TEST_F(TtsTalker, Bf16ReleaseIsRefusedWithQ6LayersOrUnquantisedLayers) {
    struct {
        const char* mixed;
        int int8;
        const char* message;
    } cases[] = {{"8=1 rest=6", 1, "[free-bf16] refused: a q6 layer is present"},
                 {nullptr, 0, "[free-bf16] refused: layer 0 is not fully quantized"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The release is tried once per process and then remembered. Without this reset the second
        // case would return 0 with no message, and the search for its reason would fail.
        qwen_talker_env_reset();
        ScopedEnvironment env;
        env.set("QWEN_FREE_BF16", "1");
        if (c.mixed) env.set("QWEN_TALKER_MIXED_INT6", c.mixed);
        Loaded m;
        ASSERT_EQ(loadTalker(m, model(), c.int8, 0), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tk_release_bf16(m.ctx), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // A refusal has to leave the weights in place, as the q6 or unquantised layers still need
        // them in the prefill.
        EXPECT_NE(m.ctx->layers[0].gate_up, nullptr);
        // This return value equals that of the refusal above, so the code alone does not tell a
        // refusal from a repeated call; the message does.
        EXPECT_EQ(tk_release_bf16(m.ctx), 0);  // one attempt per process
    }
}

TEST_F(TtsTalker, BrokenModelsFailToLoadWithTheTensorNamed) {
    struct {
        const char* folder;
        const char* message;
    } cases[] = {
        {"bad_up_f32", "Error: cannot find talker.model.layers.1.mlp.up_proj.weight\n"},
        {"bad_k_shape", "Error: talker.model.layers.0.self_attn.k_proj.weight has shape [31, 64], expected [32, 64]\n"},
        {"bad_missing_norm", "Error: cannot find talker.model.layers.1.post_attention_layernorm.weight\n"},
        {"bad_head_rows", "Error: talker.codec_head.weight has shape [1536, 64], expected [3072, 64]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Loaded m;
        std::string err;
        // These folders break one tensor in different ways: type, shape, absence and row count.
        // The message must name the tensor, and for a wrong shape give both the shape found and
        // the one expected.
        EXPECT_EQ(loadTalker(m, g_ref->path(c.folder), 1, 0, &err), -1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(m.ctx->layers, nullptr);
        EXPECT_EQ(m.ctx->k_cache, nullptr);
    }
    // Unlike the layers' tensors, the text fc1 weight may be unusable without failing the load:
    // its pointer stays null while its bias and the fc2 weight are set, so users of the pointer
    // must expect null.
    Loaded f;
    ASSERT_EQ(loadTalker(f, g_ref->path("fc1_f32"), 0, 0), 0);
    EXPECT_EQ(f.ctx->text_fc1_weight, nullptr);
    EXPECT_NE(f.ctx->text_fc1_bias, nullptr);
    EXPECT_NE(f.ctx->text_fc2_weight, nullptr);
}

TEST_F(TtsTalker, CacheGrowsAtItsCapacityKeepingEveryRowAndFailsCleanly) {
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 1, 0), 0);
    qwen_tts_ctx* ctx = m.ctx;
    // Exactly the capacity at load: the prefill fits without growing, and the very next step needs
    // row 2048 and has to grow.
    const int n = 2048;
    std::vector<float> prompt((size_t)n * kH);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = std::sin(0.37f * (float)i) * 0.8f;
    ASSERT_EQ(qwen_talker_prefill(ctx, prompt.data(), n), 0);
    ASSERT_EQ(ctx->kv_capacity, 2048);
    // Copies and not pointers, because growing may move the cache. Layer 1 is the telling one: its
    // first row goes from offset 2048 * 32 = 65536 to 4096 * 32 = 131072, so a plain reallocation
    // without moving the layers would be caught.
    std::vector<uint16_t> k0(cacheRow(ctx, ctx->k_cache, 1, 0), cacheRow(ctx, ctx->k_cache, 1, n));
    std::vector<uint16_t> v0(cacheRow(ctx, ctx->v_cache, 0, 0), cacheRow(ctx, ctx->v_cache, 0, n));
    std::vector<float> x0(ctx->tk_x, ctx->tk_x + kH);
    std::vector<float> hidden(kH, 7.0f);

    // Makes one growth fail; the same step further down then succeeds, which shows that a failed
    // step can simply be repeated.
    qwen_talker_fail_next_grow(1);
    EXPECT_EQ(qwen_talker_step(ctx, prompt.data(), hidden.data()), -1);
    // A failed step must change nothing that can be seen: length, capacity, the caller's output
    // (still the 7 it was filled with) and tk_x are as before.
    EXPECT_EQ(ctx->kv_len, n);
    EXPECT_EQ(ctx->kv_capacity, 2048);
    EXPECT_EQ(hidden[0], 7.0f);
    EXPECT_EQ(0, memcmp(ctx->tk_x, x0.data(), kH * 4));

    ASSERT_EQ(qwen_talker_step(ctx, prompt.data(), hidden.data()), 0);
    // The capacity doubles, so cacheRow below works with the new stride.
    EXPECT_EQ(ctx->kv_capacity, 4096);
    EXPECT_EQ(ctx->kv_len, n + 1);
    EXPECT_EQ(0, memcmp(cacheRow(ctx, ctx->k_cache, 1, 0), k0.data(), k0.size() * 2));
    EXPECT_EQ(0, memcmp(cacheRow(ctx, ctx->v_cache, 0, 0), v0.data(), v0.size() * 2));
    // The new row is the truncated key of the step.
    std::vector<uint16_t> expect(kKvDim);
    // tk_k is scratch space that each layer overwrites, so after the step it holds the key of the
    // last layer; that is why the row is looked up in layer kLayers - 1.
    f32_to_bf16_vec(expect.data(), ctx->tk_k, kKvDim);
    EXPECT_EQ(0, memcmp(cacheRow(ctx, ctx->k_cache, kLayers - 1, n), expect.data(), kKvDim * 2));
}

TEST_F(TtsTalker, Bf16NarrowingTruncates) {
    struct {
        uint32_t in;
        uint16_t out;
    } cases[] = {{0x3F80FFFFu, 0x3F80}, {0x80000000u, 0x8000}, {0xC0490FDBu, 0xC049}, {0x7F800000u, 0x7F80}};
    for (const auto& c : cases) {
        float f;
        memcpy(&f, &c.in, 4);
        uint16_t b = 0;
        f32_to_bf16_vec(&b, &f, 1);
        EXPECT_EQ(b, c.out) << std::hex << c.in;
    }
}

// A prompt that shares its first `shared` rows with the reference prompt.
std::vector<float> variantPrompt(int n, int shared, float salt) {
    std::vector<float> base = readArray<float>(g_ref->path("prompt.bin"));
    std::vector<float> p((size_t)n * kH);
    // The reference prompt has 11 rows, so shared may be at most 11, while n may be larger. With n
    // 14 and shared 5 the first 320 floats come from the file and the other 576 from the cosine;
    // with shared equal to n the salt has no effect.
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = i < (size_t)shared * kH ? base[i] : std::cos(salt * (float)(i + 1)) * 0.9f;
    return p;
}

// A copy of what a prefill leaves behind, needed because the next prefill writes over the same
// buffers.
struct Snapshot {
    std::vector<uint16_t> k, v;
    std::vector<float> x;
};

Snapshot snapshot(const qwen_tts_ctx* ctx, int n) {
    Snapshot s;
    for (int l = 0; l < kLayers; ++l) {
        // Takes the n filled rows of each layer one layer at a time, since the unused rows up to
        // the capacity lie between them and hold nothing comparable.
        s.k.insert(s.k.end(), cacheRow(ctx, ctx->k_cache, l, 0), cacheRow(ctx, ctx->k_cache, l, n));
        s.v.insert(s.v.end(), cacheRow(ctx, ctx->v_cache, l, 0), cacheRow(ctx, ctx->v_cache, l, n));
    }
    s.x.assign(ctx->tk_x, ctx->tk_x + kH);
    return s;
}

int prefillQuiet(qwen_tts_ctx* ctx, const std::vector<float>& p, int n, std::string* err = nullptr) {
    // The text is captured even when the caller does not want it, to keep the test log quiet. It
    // must not be called while another stderr capture is open.
    testing::internal::CaptureStderr();
    int rc = qwen_talker_prefill(ctx, p.data(), n);
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return rc;
}

// The matrix products of a prefill may round a row differently with another number of rows, so
// reused keys and values equal fresh ones to one bf16 unit and the residual to float rounding.
void expectSameState(const Snapshot& a, const Snapshot& b) {
    ASSERT_EQ(a.k.size(), b.k.size());
    int far = 0, differ = 0;
    for (size_t i = 0; i < a.k.size(); ++i) {
        far += std::abs((int)a.k[i] - (int)b.k[i]) > 1 || std::abs((int)a.v[i] - (int)b.v[i]) > 1;
        differ += a.k[i] != b.k[i] || a.v[i] != b.v[i];
    }
    EXPECT_EQ(far, 0);
    // One-unit differences must stay rare, below a twentieth of the entries. For 14 positions
    // there are 2 * 14 * 32 = 896 index pairs and 896 / 20 = 44, so at most 43 may differ. A key
    // and a value at the same index count once.
    EXPECT_LT(differ, (int)a.k.size() / 20);
    ASSERT_EQ(a.x.size(), b.x.size());
    for (size_t i = 0; i < a.x.size(); ++i) EXPECT_NEAR(a.x[i], b.x[i], 1e-5f * std::max(1.0f, std::fabs(b.x[i])));
}

TEST_F(TtsTalker, PrefixCacheReuseEqualsAFreshPrefill) {
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 0, 0), 0);
    qwen_tts_ctx* ctx = m.ctx;
    const int pfx = 5;
    std::vector<float> a = variantPrompt(kPrompt, kPrompt, 0.0f);
    // Shares its first five rows with the other prompt and differs after them, so the keys and
    // values stored for those rows fit both, while the rest has to be computed.
    std::vector<float> b = variantPrompt(14, pfx, 0.61f);

    // Fresh states without the cache.
    qwen_talker_prefix_key(ctx, 0, 0, 0, 0, 0);
    // Runs with a prefix length of 0, which bypasses the cache, so this state owes nothing to
    // stored rows and can serve as the yardstick.
    ASSERT_EQ(prefillQuiet(ctx, b, 14), 0);
    Snapshot freshB = snapshot(ctx, 14);

    // The first prompt with a prefix fills slot 0; the second with the same key reuses it.
    qwen_talker_prefix_key(ctx, pfx, 3061, 2050, 0, 0xABCDEFull);
    std::string err;
    ASSERT_EQ(prefillQuiet(ctx, a, kPrompt, &err), 0);
    EXPECT_NE(err.find("Prefix cache FILLED slot 0: 5 positions (spk 3061, lang 2050)"), std::string::npos) << err;
    int ready = 0;
    size_t bytes = 0;
    qwen_prefix_cache_stats(&ready, &bytes);
    EXPECT_EQ(ready, 1);
    // 5 positions * 2 layers * 32 columns * 8 bytes = 2560 bytes.
    EXPECT_EQ(bytes, (size_t)pfx * kLayers * kKvDim * 8);
    ASSERT_EQ(prefillQuiet(ctx, b, 14, &err), 0);
    EXPECT_NE(err.find("Prefix cache HIT: 5/14 positions reused, computing 9"), std::string::npos) << err;
    long hits = 0, misses = 0;
    qwen_prefix_cache_counters(&hits, &misses);
    // The first prompt was the miss that filled the slot and the second the hit; the uncached run
    // before them is not counted.
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(misses, 1);
    EXPECT_EQ(ctx->kv_len, 14);
    expectSameState(snapshot(ctx, 14), freshB);

    // The state after the reused prefill carries on like the fresh one.
    std::vector<float> h1(kH), h2(kH);
    // Stepping also checks what a snapshot cannot: that the length and the rows of a reused
    // prefill serve the next step. The prompt is then prefilled again without the cache and given
    // the same step input.
    ASSERT_EQ(qwen_talker_step(ctx, a.data(), h1.data()), 0);
    qwen_talker_prefix_key(ctx, 0, 0, 0, 0, 0);
    ASSERT_EQ(prefillQuiet(ctx, b, 14), 0);
    ASSERT_EQ(qwen_talker_step(ctx, a.data(), h2.data()), 0);
    for (int i = 0; i < kH; ++i) EXPECT_NEAR(h1[i], h2[i], 1e-5f);
}

TEST_F(TtsTalker, PrefixCacheKeysSlotsAndSwitch) {
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 0, 0), 0);
    qwen_tts_ctx* ctx = m.ctx;
    std::vector<float> p = variantPrompt(kPrompt, kPrompt, 0.0f);
    // Gives hits first and misses second; the pairs compared below follow that order.
    auto counters = [] {
        long h = 0, mi = 0;
        qwen_prefix_cache_counters(&h, &mi);
        return std::make_pair(h, mi);
    };
    auto readySlots = [] {
        int r = 0;
        qwen_prefix_cache_stats(&r, nullptr);
        return r;
    };
    // No prefix: nothing looked up, filled or counted. A prefix as long as the prompt is a miss
    // that fills nothing.
    qwen_talker_prefix_key(ctx, 0, 1, 2, 0, 9);
    ASSERT_EQ(prefillQuiet(ctx, p, kPrompt), 0);
    EXPECT_EQ(counters(), std::make_pair(0L, 0L));
    // A prefix covering the whole prompt would leave no position to compute, so nothing is stored,
    // yet the lookup counts as a miss.
    qwen_talker_prefix_key(ctx, kPrompt, 1, 2, 0, 9);
    ASSERT_EQ(prefillQuiet(ctx, p, kPrompt), 0);
    EXPECT_EQ(counters(), std::make_pair(0L, 1L));
    EXPECT_EQ(readySlots(), 0);

    // Switched off: no lookups and no counters.
    {
        ScopedEnvironment env;
        env.set("QWEN_PREFIX_CACHE", "0");
        // Needed after each change of the variable, here and again after the block, because the
        // switch is remembered once it has been read.
        qwen_talker_env_reset();
        EXPECT_EQ(qwen_prefix_cache_enabled(), 0);
        qwen_talker_prefix_key(ctx, 4, 1, 2, 0, 9);
        ASSERT_EQ(prefillQuiet(ctx, p, kPrompt), 0);
        // The same key twice would be a miss and then a hit with the cache on; unchanged counters
        // show that neither was looked up.
        ASSERT_EQ(prefillQuiet(ctx, p, kPrompt), 0);
        EXPECT_EQ(counters(), std::make_pair(0L, 1L));
        EXPECT_EQ(readySlots(), 0);
    }
    qwen_talker_env_reset();

    // Keys differing in hash, speaker, language or length each miss and take a slot; after four
    // slots a fifth prefix is not stored.
    struct Key {
        int len, spk, lang;
        uint64_t hash;
    } keys[] = {{4, 1, 2, 9}, {4, 1, 2, 10}, {4, 7, 2, 9}, {4, 1, 8, 9}, {3, 1, 2, 9}};
    for (const Key& k : keys) {
        qwen_talker_prefix_key(ctx, k.len, k.spk, k.lang, 0, k.hash);
        ASSERT_EQ(prefillQuiet(ctx, p, kPrompt), 0);
    }
    // One miss from the whole-prompt prefix above plus five from these keys. The fifth key finds
    // the four slots taken and is not stored.
    EXPECT_EQ(counters(), std::make_pair(0L, 6L));
    EXPECT_EQ(readySlots(), 4);
    qwen_talker_prefix_key(ctx, 3, 1, 2, 0, 9);  // the fifth: still a miss
    ASSERT_EQ(prefillQuiet(ctx, p, kPrompt), 0);
    EXPECT_EQ(counters(), std::make_pair(0L, 7L));
    // The earlier keys still hit after the fifth came by, so a full cache keeps its slots and does
    // not replace them.
    for (const Key& k : {keys[0], keys[3]}) {
        qwen_talker_prefix_key(ctx, k.len, k.spk, k.lang, 0, k.hash);
        ASSERT_EQ(prefillQuiet(ctx, p, kPrompt), 0);
    }
    EXPECT_EQ(counters(), std::make_pair(2L, 7L));
    EXPECT_EQ(qwen_prefix_hash(nullptr, 0), 0x14650FB0739D0383ull);
}

TEST_F(TtsTalker, AReloadedModelNeverReusesAnotherLoadsPrefix) {
    std::vector<float> p = variantPrompt(kPrompt, kPrompt, 0.0f);
    {
        // Freed at the end of this block, before the second load. Both loads use the same folder
        // and the same key, so nothing but the load itself can tell their prefixes apart.
        Loaded first;
        ASSERT_EQ(loadTalker(first, model(), 0, 0), 0);
        qwen_talker_prefix_key(first.ctx, 5, 1, 2, 0, 77);
        ASSERT_EQ(prefillQuiet(first.ctx, p, kPrompt), 0);
    }
    // A new load of the same folder (the allocator may well hand out the same addresses).
    Loaded second;
    ASSERT_EQ(loadTalker(second, model(), 0, 0), 0);
    qwen_talker_prefix_key(second.ctx, 5, 1, 2, 0, 77);
    std::string err;
    ASSERT_EQ(prefillQuiet(second.ctx, p, kPrompt, &err), 0);
    EXPECT_EQ(err.find("HIT"), std::string::npos) << err;
    // Started at -1 so that zero hits below must have been written by the call. The two misses are
    // one for each load.
    long hits = -1, misses = -1;
    qwen_prefix_cache_counters(&hits, &misses);
    EXPECT_EQ(hits, 0);
    EXPECT_EQ(misses, 2);
    // Its own second prompt does reuse its own slot.
    ASSERT_EQ(prefillQuiet(second.ctx, p, kPrompt, &err), 0);
    EXPECT_NE(err.find("Prefix cache HIT: 5/11"), std::string::npos) << err;
}

// The per-layer plan on a synthetic 28-layer Talker (small matrices, no file).
struct SyntheticTalker {
    // Built by hand because the plans need 28 layers and the reference model has two. The folder
    // path is never read, and the dimensions are set here in place of a configuration file.
    qwen_tts_ctx* ctx;
    std::vector<uint16_t> weights;
    SyntheticTalker(int layers) {
        ctx = qwen_tts_ctx_create("/nonexistent", 0, 1, 0);
        ctx->num_hidden_layers = layers;
        ctx->hidden_size = 32;
        ctx->num_attention_heads = 1;
        ctx->num_key_value_heads = 1;
        ctx->head_dim = 32;
        ctx->intermediate_size = 32;
        weights.assign(64 * 32, 0x3F80);
        // Varied patterns from 0x3C00 to 0x3FFF, which as bf16 are positive finite values from
        // 0.0078125 to just under 2, so the quantisers get neither NaN nor infinity.
        for (size_t i = 0; i < weights.size(); ++i) weights[i] = (uint16_t)(0x3C00 + (i * 37) % 0x400);
        // Zeroed memory matters: plan() takes a null pointer to mean that a copy was not made.
        ctx->layers = (talker_layer*)calloc((size_t)layers, sizeof(talker_layer));
        for (int l = 0; l < layers; ++l) {
            talker_layer& ly = ctx->layers[l];
            // The layers share one buffer owned by the vector, which outlives the context because
            // members are destroyed after the destructor body. Each 32 by 32 matrix uses its first
            // half. gate_up is allocated per layer instead, as the context owns that buffer and
            // can release it.
            ly.q_proj = ly.k_proj = ly.v_proj = ly.o_proj = ly.down_proj = weights.data();
            ly.gate_proj = ly.up_proj = weights.data();
            ly.gate_up = (uint16_t*)malloc(64 * 32 * 2);
            memcpy(ly.gate_up, weights.data(), 64 * 32 * 2);
        }
    }
    ~SyntheticTalker() { qwen_tts_ctx_free(ctx); }
    std::string plan() const {
        std::string s;
        for (int l = 0; l < ctx->num_hidden_layers; ++l) {
            const talker_layer& ly = ctx->layers[l];
            // One character per layer, int8 looked at first, then q6, then q4; a dash means no
            // quantised copy at all.
            s += ly.q_i8 ? '8' : ly.q_q6 ? '6' : ly.q_q4 ? '4' : '-';
        }
        return s;
    }
};

TEST_F(TtsTalker, MixedPlanTexts) {
    // The result is the number of int8 layers, or -1 for a refused text. The bytes per weight
    // follow from the counts with equal layers at 1, 0.8125 and 0.5625 bytes for int8, q6 and q4:
    // for "1" that is (6 + 22 * 0.8125) / 28 = 0.8527, which is 14.7% below plain int8. In "8=1,2
    // 4=27 rest=4 40" the layer number 40 does not exist and changes nothing.
    struct {
        const char* text;
        int result;
        const char* plan;      // layer 0 first; null when refused
        const char* summary;   // part of the summary line
    } cases[] = {
        {"1", 6, "6666666666688866666686668686", "int8 6 / q6 22 / q4 0 — 0.8527 B/weight, -14.7%"},
        {"tri6", 6, "4664666664488864666686648686", "int8 6 / q6 16 / q4 6 — 0.7991 B/weight, -20.1%"},
        {"q4n0", 0, "4444444444444444444444444444", "int8 0 / q6 0 / q4 28"},
        {"q4n29", -1, nullptr, "cannot parse layer spec 'q4n29'"},
        {"8=1,2 4=27 rest=4 40", 2, "4884444444444444444444444444", "int8 2 / q6 0 / q4 26"},
        {"8=x", -1, nullptr, "cannot parse layer spec '8=x'"},
        {"none", 0, "6666666666666666666666666666", "int8 0 / q6 28 / q4 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SyntheticTalker t(28);
        testing::internal::CaptureStderr();
        int rc = qwen_talker_quantize_mixed_int6(t.ctx, c.text);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result);
        EXPECT_NE(err.find(c.summary), std::string::npos) << err;
        if (c.plan == nullptr) continue;
        std::string want = c.plan;
        EXPECT_EQ(t.plan(), want);
        EXPECT_NE(err.find("[mixed-int6] plan:" + want + "  (L00..L27)"), std::string::npos) << err;
    }
    // Block formats need widths that are multiples of 32.
    SyntheticTalker odd(2);
    // 48 leaves 16 over when divided by 32, while the other widths still fit. The check comes
    // before any copy is made, hence the two dashes below.
    odd.ctx->intermediate_size = 48;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_talker_quantize_mixed_int6(odd.ctx, "none"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[mixed-int6] dims not a multiple of 32"), std::string::npos);
    EXPECT_EQ(odd.plan(), "--");
}

}  // namespace

namespace {

TEST_F(TtsTalker, ActivationMapIsWrittenAtExitWithTheMeanOfEveryLayer) {
    TempDir out;
    fs::path file = out.path() / "act.bin";
    std::vector<float> prompt = readArray<float>(g_ref->path("prompt.bin"));
    std::vector<float> steps = readArray<float>(g_ref->path("steps.bin"));
    // Reports failure as a bool, because it also runs in the forked child, where a failed
    // assertion would not reach the parent's test result.
    auto run = [&](LayerLog* log, std::vector<std::vector<float>>* hiddens) {
        Loaded m;
        if (loadTalker(m, model(), 1, 0) != 0) return false;
        testing::internal::CaptureStderr();
        bool ok = qwen_talker_prefill(m.ctx, prompt.data(), kPrompt) == 0;
        testing::internal::GetCapturedStderr();
        // Drops the entries of the prefill, as the map averages the steps alone; 3 steps * 2
        // layers = 6 entries remain.
        if (log) log->states.clear();
        std::vector<float> h(kH);
        for (int s = 0; s < 3 && ok; ++s) {
            ok = qwen_talker_step(m.ctx, steps.data() + (size_t)s * kH, h.data()) == 0;
            if (hiddens) hiddens->push_back(h);
        }
        return ok;
    };
    // Output still buffered at the fork would be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child alone, so the parent's own run below writes no map. The reset makes the
        // child read the variable again.
        setenv("QWEN_ACT_MAP", file.c_str(), 1);
        qwen_talker_actmap_reset();
        bool ok = run(nullptr, nullptr);
        exit(ok ? 0 : 3);  // the map is written by the exit handler
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    LayerLog log;
    std::vector<std::vector<float>> hiddens;
    ASSERT_TRUE(run(&log, &hiddens));
    ASSERT_EQ(log.states.size(), (size_t)3 * kLayers);
    std::vector<char> bytes = readBytes(file);
    // 4 bytes of tag and two 32-bit dimensions make 12, then 3 rows of 64 floats: 12 + 768 = 780
    // bytes.
    ASSERT_EQ(bytes.size(), 12 + sizeof(float) * (kLayers + 1) * kH);
    EXPECT_EQ(std::string(bytes.data(), 4), "QAMP");
    int32_t dims[2];
    memcpy(dims, bytes.data() + 4, 8);
    EXPECT_EQ(dims[0], kLayers + 1);
    EXPECT_EQ(dims[1], kH);
    const float* rows = reinterpret_cast<const float*>(bytes.data() + 12);
    for (int r = 0; r <= kLayers; ++r)
        for (int i = 0; i < kH; ++i) {
            double sum = 0;
            for (int s = 0; s < 3; ++s)
                sum += r < kLayers ? log.states[(size_t)s * kLayers + r][i] : hiddens[s][i];
            EXPECT_NEAR(rows[r * kH + i], sum / 3, 1e-6) << "row " << r << " column " << i;
        }
}

}  // namespace

namespace {

TEST_F(TtsTalker, PrefillTimingLinesOnRequest) {
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 0, 0), 0);
    std::vector<float> p = variantPrompt(kPrompt, kPrompt, 0.0f);
    std::string err;
    qwen_talker_prefix_key(m.ctx, 4, 1, 2, 0, 5);
    // Fills a slot with the four-position prefix, so the timed prefill below reuses 4 positions
    // and computes 7.
    ASSERT_EQ(prefillQuiet(m.ctx, p, kPrompt, &err), 0);
    EXPECT_EQ(err.find("PREFILLMS"), std::string::npos);
    ScopedEnvironment env;
    env.set("QWEN_TTFA_TRACE", "1");
    // The trace switch was already read by the first prefill and would stay off without this.
    qwen_talker_env_reset();
    ASSERT_EQ(prefillQuiet(m.ctx, p, kPrompt, &err), 0);
    for (const char* line : {"PREFILLMS ", " positions=11 computed=7 reused=4\n", "[COREMS] v=1 computed=7 wall=",
                             "[PROJX] v=1 computed=7 layers=2 q=", "[FFNX] v=1 computed=7 silu=",
                             "[KBF] v=1 computed=7 lhs_pack=", "[PFPHASE] v=1 computed=7 norm1="})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

}  // namespace

namespace {

TEST_F(TtsTalker, MappedPagesHandedBackStayReadable) {
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 0, 0), 0);
    const talker_layer& ly = m.ctx->layers[1];
    size_t bytes = sizeof(uint16_t) * kI * kH;
    std::vector<uint16_t> before(ly.gate_proj, ly.gate_proj + kI * kH);
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Whole pages inside the range are given back, not the pages it shares with its neighbours.
    // The range has 160 * 64 * 2 = 20480 bytes, so with 4096-byte pages that is five pages when
    // aligned and four when not.
    size_t back = tk_madv_dontneed_mapped(m.ctx, ly.gate_proj, bytes);
    EXPECT_GT(back, 0u);
    EXPECT_EQ(back % page, 0u);
    EXPECT_LE(back, bytes);
    EXPECT_EQ(0, memcmp(before.data(), ly.gate_proj, bytes));  // pages come back from the file
    std::vector<uint16_t> heap(kI * kH);
    // Heap memory must be left alone: anonymous pages dropped this way come back as zeros, not
    // with their old content.
    EXPECT_EQ(tk_madv_dontneed_mapped(m.ctx, heap.data(), bytes), 0u);  // not in a mapping
    EXPECT_EQ(tk_madv_dontneed_mapped(m.ctx, nullptr, bytes), 0u);
}

// Without a native bf16 unit the answer is always no; the reason follows the switch.
TEST(TtsTalkerPrefillPath, TheNativeMatrixPathIsRefusedWithItsReason) {
    const struct {
        const char* value;  // nullptr: unset
        const char* reason;
    } cases[] = {
        {nullptr, "no bf16 matmat unit -> f32 convert + SGEMM (BLAS) prefill"},
        {"1", "explicit QWEN_PREFILL_MATMAT=1 but no native BF16 unit -> f32 convert + SGEMM fallback"},
        {"0", "explicit env QWEN_PREFILL_MATMAT=0"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env;
        if (c.value)
            env.set("QWEN_PREFILL_MATMAT", c.value);
        else
            env.unset("QWEN_PREFILL_MATMAT");
        const char* reason = nullptr;
        EXPECT_EQ(qwen_prefill_matmat_resolved(&reason), 0);
        EXPECT_STREQ(reason, c.reason) << (c.value ? c.value : "unset");
    }
}

}  // namespace

namespace {

// A prompt's prefill splits its products, attention rows, norms and residuals over the pool in
// pieces that depend on the thread count (fewer rows than threads among them); every row is
// computed as on one thread, so the caches and the step after it have the same bits.
TEST_F(TtsTalker, PrefillIsBitIdenticalOnEveryThreadCount) {
    for (int int8 : {0, 1}) {
        for (int n : {3, 40}) {
            SCOPED_TRACE(std::string(int8 ? "int8 " : "bf16 ") + std::to_string(n) + " positions");
            std::vector<float> p((size_t)n * kH);
            for (size_t i = 0; i < p.size(); ++i) p[i] = std::cos(0.07f * (float)i) * 0.6f;
            std::vector<uint16_t> firstK, firstV;
            std::vector<float> firstStep;
            // One thread has to come first, because its results are the ones the others are
            // compared with.
            for (int threads : {1, 4, 8}) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                Loaded m;
                ASSERT_EQ(loadTalker(m, model(), int8, 0), 0);
                qwen_set_threads(threads);
                ASSERT_EQ(qwen_talker_prefill(m.ctx, p.data(), n), 0);
                // The layers lie a full capacity apart, so the filled rows are collected layer by
                // layer and the unused ones left out.
                const size_t perLayer = (size_t)m.ctx->kv_capacity * kKvDim;
                std::vector<uint16_t> k, v;
                for (int l = 0; l < kLayers; ++l) {
                    const uint16_t* kc = m.ctx->k_cache + (size_t)l * perLayer;
                    const uint16_t* vc = m.ctx->v_cache + (size_t)l * perLayer;
                    k.insert(k.end(), kc, kc + (size_t)n * kKvDim);
                    v.insert(v.end(), vc, vc + (size_t)n * kKvDim);
                }
                // The step runs on one thread each time, so a difference in its result can come
                // only from the caches left by the prefill.
                qwen_set_threads(1);
                std::vector<float> step(kH);
                ASSERT_EQ(qwen_talker_step(m.ctx, p.data(), step.data()), 0);
                if (threads == 1) {
                    firstK = k, firstV = v, firstStep = step;
                    continue;
                }
                EXPECT_TRUE(k == firstK);
                EXPECT_TRUE(v == firstV);
                EXPECT_EQ(0, memcmp(step.data(), firstStep.data(), kH * sizeof(float)));
            }
        }
    }
}

// Contexts past a few dozen positions split the step's attention heads over the pool; results
// stay bit-identical.
TEST_F(TtsTalker, StepsAreBitIdenticalOnOneAndFourThreads) {
    for (int int8 : {0, 1}) {
        for (int n : {40, 300}) {
            SCOPED_TRACE(std::string(int8 ? "int8 " : "bf16 ") + std::to_string(n));
            Loaded m;
            ASSERT_EQ(loadTalker(m, model(), int8, 0), 0);
            std::vector<float> p((size_t)n * kH);
            for (size_t i = 0; i < p.size(); ++i) p[i] = std::sin(0.11f * (float)i) * 0.7f;
            qwen_set_threads(1);
            ASSERT_EQ(qwen_talker_prefill(m.ctx, p.data(), n), 0);
            std::vector<float> one(kH), four(kH);
            ASSERT_EQ(qwen_talker_step(m.ctx, p.data() + 5 * kH, one.data()), 0);
            // Takes back the row that the first step appended, so the second step writes the same
            // position and attends to the same n rows. Without it the second step would see one
            // row more and the bits could not be compared.
            m.ctx->kv_len = n;
            qwen_set_threads(4);
            ASSERT_EQ(qwen_talker_step(m.ctx, p.data() + 5 * kH, four.data()), 0);
            EXPECT_EQ(0, memcmp(one.data(), four.data(), kH * 4));
        }
    }
}

}  // namespace

namespace {

// The prefill's region is open from its first step, so a prefill that cannot grow its cache is counted,
// and it is closed again on that way out.
TEST_F(TtsTalker, APrefillThatCannotGrowItsCacheIsCountedInItsRegion) {
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 1, 0), 0);
    const int n = QWEN_TALKER_KV_INITIAL + 1;  // more than the cache holds at load
    std::vector<float> p((size_t)n * kH, 0.25f);
    // Cleared and switched on after the load, so the counters hold the prefill alone.
    qwen_profile_reset_for_tests();
    qwen_costmap_set_level_for_tests(1);
    qwen_talker_fail_next_grow(1);
    EXPECT_EQ(prefillQuiet(m.ctx, p, n), -1);
    qwen_region_stat st{};
    EXPECT_EQ(qwen_region_stat_get(QWEN_RGN_TALKER_PREFILL_TOTAL, &st), 1);
    EXPECT_EQ(st.calls, 1);
    qwen_region_thread_stat t{};
    ASSERT_EQ(qwen_region_thread_stat_get(&t), 1);
    // Depth 0 with nothing unbalanced shows that the early return closed the region it had opened;
    // a region left open would put later work under it.
    EXPECT_EQ(t.depth, 0);
    EXPECT_EQ(t.unbalanced, 0);
    // Level and counters belong to the process, so they are put back for the tests that follow.
    qwen_costmap_set_level_for_tests(0);
    qwen_profile_reset_for_tests();
}

TEST_F(TtsTalker, PrefillAndStepOpenTheirCostMapRegionsAsTalkerWork) {
    Loaded m;
    ASSERT_EQ(loadTalker(m, model(), 1, 0), 0);
    std::vector<float> p = variantPrompt(kPrompt, kPrompt, 0.0f), h(kH);
    qwen_profile_reset_for_tests();
    qwen_costmap_set_level_for_tests(1);
    // Set to something else before the prefill and again before the steps, so each of the two has
    // to claim the work for the Talker itself.
    qwen_mm_component(QWEN_COMP_OTHER);
    ASSERT_EQ(prefillQuiet(m.ctx, p, kPrompt), 0);
    EXPECT_EQ(qwen_mm_component_get(), QWEN_COMP_TALKER);
    qwen_mm_component(QWEN_COMP_OTHER);
    ASSERT_EQ(qwen_talker_step(m.ctx, p.data(), h.data()), 0);
    ASSERT_EQ(qwen_talker_step(m.ctx, p.data(), h.data()), 0);
    EXPECT_EQ(qwen_mm_component_get(), QWEN_COMP_TALKER);
    struct {
        int id;
        int64_t calls;
    } want[] = {{QWEN_RGN_TALKER_PREFILL_TOTAL, 1},       {QWEN_RGN_TALKER_PREFILL_OUT_PROJ, kLayers},
                {QWEN_RGN_TALKER_PREFILL_QKV, kLayers},    {QWEN_RGN_TALKER_PREFILL_ATTENTION, kLayers},
                {QWEN_RGN_TALKER_PREFILL_GATE_UP, kLayers}, {QWEN_RGN_TALKER_PREFILL_DOWN, kLayers},
                {QWEN_RGN_TALKER_DECODE_TOTAL, 2}};
    for (const auto& w : want) {
        qwen_region_stat st{};
        ASSERT_EQ(qwen_region_stat_get(w.id, &st), 1) << w.id;
        EXPECT_EQ(st.calls, w.calls) << w.id;
        EXPECT_EQ(st.nest_mismatch, 0) << w.id;
    }
    // Weights are made f32 panel by panel inside the products: no separate preparation phase.
    qwen_region_stat prep{};
    // The region may be unknown to the counters or known with no calls; both mean that it was not
    // entered.
    EXPECT_TRUE(qwen_region_stat_get(QWEN_RGN_TALKER_PREFILL_WEIGHT_PREP, &prep) == 0 || prep.calls == 0);
    qwen_region_thread_stat t{};
    ASSERT_EQ(qwen_region_thread_stat_get(&t), 1);
    EXPECT_EQ(t.depth, 0);
    EXPECT_EQ(t.unbalanced, 0);
    qwen_costmap_set_level_for_tests(0);
    qwen_profile_reset_for_tests();
}

}  // namespace
