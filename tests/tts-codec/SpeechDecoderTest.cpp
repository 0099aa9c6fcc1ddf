// Speech decoder: checked load, derived tables, switches, the pre-transformer's window and caches,
// and the streaming decoder against one-pass decoding and the independent float64 reference
// (tests/tools/codec_decoder_reference.py). Random weights in the real tensor layout; small
// networks except for the one full-size test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tts-codec/SdTestModel.hpp"
#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/sd_pretransformer.h"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_config.h"
#include "tts-service/tovin_st.h"

namespace {

using namespace tessaril::test;

// A decoder loaded from a safetensors file written into its own folder; the reader stays open
// until the decoder is released.
struct LoadedDecoder {
    // Declared first, so it is destroyed last: the folder goes away only after the destructor has
    // released the decoder and closed the reader.
    TempDir dir{"sd-test"};
    tovin_st* reader = nullptr;
    qwen_speech_decoder dec{};
    qwen_sd_dims dims{};
    // Stays -1 if the file cannot be opened, so a test that checks rc sees that failure too and
    // finds the reason in err.
    int rc = -1;
    std::string err;

    // Nothing is asserted here, because the refusal tests need a load that fails. Each test checks
    // rc and err for itself.
    LoadedDecoder(const qwen_sd_dims& d, const std::vector<StTensor>& tensors) : dims(d) {
        writeSafetensors(path(), tensors);
        char msg[256] = "";
        if (tovin_st_open(&reader, path().c_str(), msg, sizeof msg) != 0) {
            err = std::string("reader: ") + msg;
            return;
        }
        char e[256] = "";
        // The 1 is the quiet flag. The test of the missing final snake passes 0 in its place to
        // see the summary.
        rc = qwen_speech_decoder_load_dims(&dec, reader, &dims, 1, e, (int)sizeof e);
        err = e;
    }
    ~LoadedDecoder() {
        // The decoder goes first: some of its weights point into the reader's mapping and would be
        // left hanging if the reader closed before it.
        qwen_speech_decoder_free(&dec);
        tovin_st_close(reader);
    }
    std::filesystem::path path() const { return dir / "model.safetensors"; }
};

// Releases the stream on each way out of a test. Initialising can adopt buffers that an earlier
// stream on this thread released, so a guarded stream starts with a clean position but not
// necessarily with new memory.
struct StreamGuard {
    qwen_sd_stream s;
    StreamGuard() { qwen_sd_stream_init(&s); }
    ~StreamGuard() { qwen_sd_stream_free(&s); }
};

// Decodes the codes in pieces of the given sizes through one stream and joins the audio. The sizes
// must not add up to more frames than codes holds. On a failed call it returns an empty vector, so
// the size checks of the callers fail as well. The sample count of each call goes to counts if
// that is given.
std::vector<float> decodeInCalls(const qwen_speech_decoder& dec, const std::vector<int32_t>& codes,
                                 const std::vector<int>& calls, std::vector<int>* counts = nullptr) {
    StreamGuard g;
    std::vector<float> all;
    size_t frame = 0;
    for (int L : calls) {
        float* samples = nullptr;
        int count = -1;
        // Codes are stored frame by frame, QWEN_SD_CODEBOOKS to a frame, so a call starts at that
        // multiple of the frames already decoded.
        int rc = qwen_sd_decode_stream(&dec, &g.s, codes.data() + frame * QWEN_SD_CODEBOOKS, L, 1, &samples, &count);
        EXPECT_EQ(rc, 0) << "call of " << L << " frames";
        if (rc != 0) return {};
        // Callers may rely on sample buffers aligned to 64 bytes.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(samples) % 64, 0u);
        if (counts) counts->push_back(count);
        all.insert(all.end(), samples, samples + count);
        // Each successful call hands over a new buffer that the caller releases.
        free(samples);
        frame += (size_t)L;
    }
    return all;
}

// The largest difference of any one sample, so a bound on it does not loosen with the length of
// the audio as a mean would.
double maxAbsDiff(const float* a, const float* b, size_t n) {
    double m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, (double)std::fabs(a[i] - b[i]));
    return m;
}

// The output must be real audio for the comparisons to mean something: not silent, mostly unclamped.
void expectLively(const std::vector<float>& s) {
    ASSERT_FALSE(s.empty());
    double energy = 0;
    size_t clamped = 0;
    for (float v : s) {
        energy += (double)v * v;
        clamped += std::fabs(v) >= 1.0f;
    }
    // The root mean square must exceed 0.001 and fewer than a fifth of the samples may sit at the
    // limit. Two silent or fully clamped signals would agree whatever the network did.
    EXPECT_GT(std::sqrt(energy / (double)s.size()), 1e-3);
    EXPECT_LT((double)clamped / (double)s.size(), 0.2);
}

// Standard error of a piece of code, through a temporary file.
std::string captureStderr(const std::function<void()>& run) {
    TempDir dir("sd-test");
    const std::string path = (dir / "stderr.txt").string();
    // Text written before the redirection must reach the real standard error and not the file.
    fflush(stderr);
    // The redirection works on the descriptor, so it catches output from C code that knows nothing
    // of C++ streams. The duplicate kept here is the way back.
    int saved = dup(2);
    FILE* f = fopen(path.c_str(), "w");
    dup2(fileno(f), 2);
    run();
    // Has to come before the descriptor is restored, or buffered text would miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(f);
    return readFile(path);
}

TEST(SpeechDecoderLoad, DerivedTablesFollowTheStoredTensors) {
    const qwen_sd_dims d = smallDecoderDims();
    std::vector<StTensor> tensors = randomDecoderTensors(d, 11);
    LoadedDecoder m(d, tensors);
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(m.dec.source, m.reader);

    // Codebooks: EMA sum / max(usage, 1e-5); codebook 0 entry 3 has usage 0.
    const int D = d.codebook_dim;
    // Codebook 0 has its own name in the file, and codebook k is layer k - 1 of the rest: 7 is
    // layers.6 and 15 is layers.14. Entry 3 is included for the usage of 0 in codebook 0.
    for (int k : {0, 7, 15}) {
        std::string base = k == 0 ? "decoder.quantizer.rvq_first.vq.layers.0._codebook."
                                  : "decoder.quantizer.rvq_rest.vq.layers." + std::to_string(k - 1) + "._codebook.";
        const float* sum = tensorFloats(*findTensor(tensors, base + "embedding_sum"));
        const float* usage = tensorFloats(*findTensor(tensors, base + "cluster_usage"));
        ASSERT_NE(m.dec.codebooks[k], nullptr);
        for (int e : {0, 3, d.codebook_entries - 1})
            for (int j = 0; j < D; ++j)
                EXPECT_FLOAT_EQ(m.dec.codebooks[k][e * D + j], sum[e * D + j] / std::max(usage[e], 1e-5f));
    }
    // With a usage of 0 the divisor is the floor of 1e-5, so the stored sum is multiplied by
    // 100000 and not divided by zero.
    EXPECT_FLOAT_EQ(m.dec.codebooks[0][3 * D], tensorFloats(*findTensor(
        tensors, "decoder.quantizer.rvq_first.vq.layers.0._codebook.embedding_sum"))[3 * D] / 1e-5f);

    // Rotary tables: cos/sin(p * theta^(-2i/d)) for every position up to the last.
    const int half = d.head_dim / 2;
    // Positions 0 and 1 show where the table starts, 71 is the end of the first attention window,
    // and the last one shows that the table is filled to its end.
    for (int p : {0, 1, 71, d.max_positions - 1})
        for (int i = 0; i < half; ++i) {
            // For i = 0 the exponent is 0 and the angle is the position itself; higher pairs turn
            // more slowly.
            double angle = p * std::pow((double)d.rope_theta, -2.0 * i / d.head_dim);
            EXPECT_NEAR(m.dec.rope_cos[p * half + i], std::cos(angle), 2e-3) << p << " " << i;
            EXPECT_NEAR(m.dec.rope_sin[p * half + i], std::sin(angle), 2e-3) << p << " " << i;
        }

    // Transposed convolutions: stored [in][out][k], repacked [k][in][out] into owned memory.
    const qwen_sd_decoder_block& B = m.dec.blocks[1];
    // Block b is stored as entry b + 1 of the decoder, since the blocks follow the initial
    // convolution, so block 1 is read from decoder.2.
    const float* stored = tensorFloats(*findTensor(tensors, "decoder.decoder.2.block.1.conv.weight"));
    // The list of repacked weights holds the upsampling stages first and the blocks after them,
    // which is why block 1 sits at QWEN_SD_STAGES + 1.
    ASSERT_EQ(B.convt_w, m.dec.convt_repacked[QWEN_SD_STAGES + 1]);
    EXPECT_EQ(B.kernel, 2 * d.block_stride[1]);
    // Steps of 3 and 2 sample the channels to keep the loop short, but every tap is compared.
    for (int i = 0; i < B.in_ch; i += 3)
        for (int o = 0; o < B.out_ch; o += 2)
            for (int k = 0; k < B.kernel; ++k)
                ASSERT_EQ(B.convt_w[((size_t)k * B.in_ch + i) * B.out_ch + o],
                          stored[((size_t)i * B.out_ch + o) * B.kernel + k]);
    EXPECT_EQ(m.dec.upsample[0].convt_w, m.dec.convt_repacked[0]);

    // Borrowed slots point into the mapping at the stored values.
    EXPECT_EQ(m.dec.layers[1].w_down[5], tensorFloats(*findTensor(
        tensors, "decoder.pre_transformer.layers.1.mlp.down_proj.weight"))[5]);

    // Released here to look at what is left; the destructor of m releases it a second time, so the
    // release has to accept a decoder that is already empty.
    qwen_speech_decoder_free(&m.dec);
    EXPECT_EQ(m.dec.layers, nullptr);
    EXPECT_EQ(m.dec.pre_conv_w, nullptr);  // nothing keeps pointing into the mapping
    EXPECT_EQ(m.dec.loaded, 0);
}

TEST(SpeechDecoderLoad, RefusesTensorsOfTheWrongTypeOrShape) {
    const qwen_sd_dims d = smallDecoderDims();
    // Each case alters either the stored tensors or the dimensions asked for, so the two no longer
    // agree. The reason must name the problem and not just report a failure.
    struct Case {
        const char* what;
        std::function<void(std::vector<StTensor>&, qwen_sd_dims&)> change;
        const char* message;  // part of the reason
    } cases[] = {
        {"f16 attention weight",
         [](std::vector<StTensor>& t, qwen_sd_dims&) {
             StTensor* w = findTensor(t, "decoder.pre_transformer.layers.1.self_attn.q_proj.weight");
             w->dtype = "F16";
             // The data is halved along with the type, so the file stays consistent and the
             // element type is what has to be refused.
             w->bytes.resize(w->bytes.size() / 2);
         },
         "expected F32"},
        {"transposed pre-convolution",
         [](std::vector<StTensor>& t, qwen_sd_dims& dd) {
             // Swapping the channel dimensions keeps the byte count, so a check of the size alone
             // would let it through.
             findTensor(t, "decoder.pre_conv.conv.weight")->shape = {dd.quant_dim, dd.latent_dim, 3};
         },
         "decoder.pre_conv.conv.weight has shape"},
        {"codebook with too few entries",
         [](std::vector<StTensor>& t, qwen_sd_dims& dd) {
             StTensor* w = findTensor(t, "decoder.quantizer.rvq_rest.vq.layers.4._codebook.embedding_sum");
             w->shape = {dd.codebook_entries - 1, dd.codebook_dim};
             // One entry fewer in the shape and one row fewer in the data, again a well-formed
             // file with the wrong contents.
             w->bytes.resize(w->bytes.size() - (size_t)dd.codebook_dim * 4);
         },
         "has shape"},
        {"rank-2 output convolution",
         [](std::vector<StTensor>& t, qwen_sd_dims& dd) {
             findTensor(t, "decoder.decoder.6.conv.weight")->shape = {dd.block_out[3], QWEN_SD_CONV_KERNEL};
         },
         "has shape"},
        {"transposed-convolution kernel of another stride",
         [](std::vector<StTensor>& t, qwen_sd_dims& dd) {
             StTensor* w = findTensor(t, "decoder.decoder.4.block.1.conv.weight");
             // The kernel must be twice the stride. This one equals the stride, and the doubled
             // output channels keep the number of elements the same.
             w->shape = {dd.block_out[2], dd.block_out[3] * 2, dd.block_stride[3]};
         },
         "has shape"},
        {"nine layers",
         [](std::vector<StTensor>&, qwen_sd_dims& dd) { dd.layers = QWEN_SD_MAX_LAYERS + 1; },
         "pre-transformer layers 9"},
        {"odd head size",
         [](std::vector<StTensor>&, qwen_sd_dims& dd) { dd.head_dim = 7; },
         "head size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qwen_sd_dims dd = d;
        // Built from the unchanged dimensions d. The cases that edit only dd therefore present a
        // good file with a bad request.
        std::vector<StTensor> tensors = randomDecoderTensors(d, 5);
        c.change(tensors, dd);
        LoadedDecoder m(dd, tensors);
        EXPECT_EQ(m.rc, -1);
        EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
        EXPECT_EQ(m.dec.loaded, 0);
        // A refusal in the middle of the load must drop what was already prepared, such as
        // codebooks computed before the faulty tensor was reached.
        EXPECT_EQ(m.dec.codebooks[0], nullptr);  // nothing kept from a refused load
    }

}

TEST(SpeechDecoderLoad, EngineLoadRefusesMoreLayersThanTheCachesHold) {
    const qwen_sd_dims d = smallDecoderDims();
    TempDir dir("sd-test");
    writeSafetensors(dir / "m.safetensors", randomDecoderTensors(d, 3));
    tovin_st* reader = nullptr;
    char msg[128];
    ASSERT_EQ(tovin_st_open(&reader, (dir / "m.safetensors").c_str(), msg, sizeof msg), 0);
    auto ctx = std::make_unique<qwen_tts_ctx>();
    // A context of zeros, so the few fields set below are the whole configuration of the load.
    std::memset(ctx.get(), 0, sizeof(qwen_tts_ctx));
    ctx->quiet = 1;
    // One more than the 8 layers that the caches have room for. The load has to refuse this
    // instead of taking just the first 8.
    ctx->dec_num_hidden_layers = 9;
    ctx->dec_head_dim = 64;
    ctx->dec_rope_theta = 10000.0f;
    ctx->dec_rms_norm_eps = 1e-5f;
    ctx->codebook_size = 2048;
    EXPECT_EQ(qwen_speech_decoder_load(ctx.get(), reader), -1);
    EXPECT_EQ(ctx->speech_decoder.loaded, 0);
    // The production layout with the right layer count still refuses this small file's shapes.
    ctx->dec_num_hidden_layers = 2;
    EXPECT_EQ(qwen_speech_decoder_load(ctx.get(), reader), -1);
    tovin_st_close(reader);
}

TEST(SpeechDecoderLoad, MissingFinalSnakeLoadsButEveryDecodeFails) {
    const qwen_sd_dims d = smallDecoderDims();
    std::vector<StTensor> tensors = randomDecoderTensors(d, 9);
    removeTensor(tensors, "decoder.decoder.5.alpha");
    // Layer 2 of the rest is codebook 3, because codebook 0 is stored separately. Without its
    // usage the entry sums cannot be turned into vectors.
    removeTensor(tensors, "decoder.quantizer.rvq_rest.vq.layers.2._codebook.cluster_usage");
    LoadedDecoder m(d, tensors);
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(m.dec.final_snake_alpha, nullptr);
    EXPECT_EQ(m.dec.codebooks[3], nullptr);  // absent codebook, not an error
    StreamGuard g;
    std::vector<int32_t> codes = randomCodes(3, d.codebook_entries, 1);
    // Marker values, never dereferenced: they show below that a failed call leaves both outputs as
    // they were.
    float* samples = reinterpret_cast<float*>(0x1);
    int count = 77;
    EXPECT_EQ(qwen_sd_decode_stream(&m.dec, &g.s, codes.data(), 3, 1, &samples, &count), -1);
    EXPECT_EQ(samples, reinterpret_cast<float*>(0x1));
    EXPECT_EQ(count, 77);
    // The missing stage has to be found before the stream moves, otherwise a failed call would
    // leave caches that no longer match the audio handed out.
    EXPECT_EQ(g.s.position, 0);  // nothing advanced
    EXPECT_EQ(qwen_sd_decode_whole(&m.dec, codes.data(), 3, 1, &samples, &count), -1);
    // Without the quiet flag the whole decode announces its frames before it names the missing stage.
    const std::string refused = captureStderr(
        [&] { EXPECT_EQ(qwen_sd_decode_whole(&m.dec, codes.data(), 3, 0, &samples, &count), -1); });
    // Exact text and order: the announcement first, then the reason, and nothing between or after.
    EXPECT_EQ(refused, "  Speech decoder: 3 frames -> audio...\nERROR: Final snake/conv weights missing!\n");

    // Loaded without the quiet flag, the summary names what is missing.
    qwen_speech_decoder loud{};
    // A second decoder on the same reader. It is released before m closes that reader at the end
    // of the test.
    const std::string text = captureStderr([&] {
        char e[128];
        EXPECT_EQ(qwen_speech_decoder_load_dims(&loud, m.reader, &d, 0, e, (int)sizeof e), 0);
    });
    qwen_speech_decoder_free(&loud);
    for (const char* line : {"Loading Speech Decoder weights...\n", "  [LOAD] pre_conv_w[:5]: [",
                             "  Pre-transformer: 2 layers, input_proj=ok\n", "  ConvNeXt upsample: ok\n",
                             "  Conv decoder: initial=ok, final=ok\n", "  Upsample blocks: [ok ok ok ok]\n",
                             "  Final snake: MISSING\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // After the pre-convolution line come the repacking line and the summary, and nothing else.
    std::vector<std::string> after;
    {
        std::istringstream lines(text.substr(text.find("  [LOAD] pre_conv_w")));
        std::string line;
        // Skips the pre-convolution line itself. The lines after it are cut at the first colon or
        // bracket, so the comparison covers titles and order but not figures.
        std::getline(lines, line);
        while (std::getline(lines, line)) after.push_back(line.substr(0, line.find_first_of(":(")));
    }
    EXPECT_EQ(after, (std::vector<std::string>{"  ConvTranspose weights", "  Codebooks", "  Pre-transformer",
                                               "  ConvNeXt upsample", "  Conv decoder", "  Upsample blocks",
                                               "  Final snake"}))
        << text;
    EXPECT_NE(text.find("  Codebooks: 16/16 (dequantized from EMA)\n"), std::string::npos) << text;
}

TEST(SpeechDecoderLoad, StackPacksAreRecordedForEveryTransposedConvolution) {
    ScopedEnvironment env;
    env.set("QWEN_SD_CONVT_STACK", "1");
    // The switches keep the value of their first reading, so setting the variable has no effect
    // until they are reset.
    qwen_sd_switches_reset_for_tests();
    const qwen_sd_dims d = smallDecoderDims();
    {
        LoadedDecoder m(d, randomDecoderTensors(d, 13));
        ASSERT_EQ(m.rc, 0) << m.err;
        // The order matters: two upsampling stages, then four blocks, the same order as in
        // convt_stack.
        const float* weights[] = {m.dec.upsample[0].convt_w, m.dec.upsample[1].convt_w, m.dec.blocks[0].convt_w,
                                  m.dec.blocks[1].convt_w,   m.dec.blocks[2].convt_w,   m.dec.blocks[3].convt_w};
        for (int i = 0; i < 6; ++i) {
            ASSERT_NE(qwen_sd_convt_pack_find(weights[i]), nullptr) << i;
            EXPECT_EQ(qwen_sd_convt_pack_find(weights[i]), m.dec.convt_stack[i]);
        }
        // The stack layout is the kernels': tap-major blocks of out x in.
        const qwen_sd_decoder_block& B = m.dec.blocks[2];
        const float* pack = qwen_sd_convt_pack_find(B.convt_w);
        // For each tap the pack swaps the two channel axes of the repacked weights: tap 3, output
        // 5, input 7 on the left against tap 3, input 7, output 5 on the right.
        EXPECT_EQ(pack[((size_t)3 * B.out_ch + 5) * B.in_ch + 7], B.convt_w[((size_t)3 * B.in_ch + 7) * B.out_ch + 5]);
        // Used after the release as a lookup key alone and not read through. An entry left behind
        // would be dangerous, because a later allocation could get the same address and find the
        // old pack.
        const float* kept = weights[3];
        qwen_speech_decoder_free(&m.dec);
        EXPECT_EQ(qwen_sd_convt_pack_find(kept), nullptr);  // the release forgets its packs
    }
    env.unset("QWEN_SD_CONVT_STACK");
    // Clears the latch again, so the next decoder, and the tests after this one, load without the
    // packs.
    qwen_sd_switches_reset_for_tests();
    LoadedDecoder plain(d, randomDecoderTensors(d, 13));
    ASSERT_EQ(plain.rc, 0);
    EXPECT_EQ(plain.dec.convt_stack[0], nullptr);
    EXPECT_EQ(qwen_sd_convt_pack_find(plain.dec.blocks[0].convt_w), nullptr);
}

TEST(SpeechDecoderSwitches, LatchesFollowTheirParseRules) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        // The cases show the rules. The int8 switch is off when unset, empty or starting with 0,
        // and on for other text such as yes. The second switch needs a number, so yes leaves it
        // off. The slot count is capped at 3, so 9 gives 3, while 1 and -4 give 0. Glue and slots
        // both stay at 0 in the case that asks for them without QWEN_SD_RES1_V2, though int8 is
        // on.
        int int8, res1, glue, slots;
    } cases[] = {
        {{}, 0, 0, 0, 0},
        {{{"QWEN_SD_INT8", ""}}, 0, 0, 0, 0},
        {{{"QWEN_SD_INT8", "0yes"}}, 0, 0, 0, 0},
        {{{"QWEN_SD_INT8", "yes"}, {"QWEN_SD_RES1_V2", "yes"}}, 1, 0, 0, 0},
        {{{"QWEN_SD_INT8", "1"}, {"QWEN_SD_RES1_V2", "2"}, {"QWEN_SD_MULTISLOT", "1"}}, 1, 1, 0, 0},
        {{{"QWEN_SD_INT8", "1"}, {"QWEN_SD_RES1_V2", "2"}, {"QWEN_SD_MULTISLOT", "2"}}, 1, 1, 0, 2},
        {{{"QWEN_SD_INT8", "1"}, {"QWEN_SD_RES1_V2", "1"}, {"QWEN_SD_MULTISLOT", "9"}, {"QWEN_SD_GLUE", "1"}},
         1, 1, 1, 3},
        {{{"QWEN_SD_INT8", "1"}, {"QWEN_SD_MULTISLOT", "9"}, {"QWEN_SD_GLUE", "1"}}, 1, 0, 0, 0},
        {{{"QWEN_SD_RES1_V2", "1"}, {"QWEN_SD_MULTISLOT", "-4"}}, 0, 1, 0, 0},
    };
    const char* names[] = {"QWEN_SD_INT8", "QWEN_SD_RES1_V2", "QWEN_SD_MULTISLOT", "QWEN_SD_GLUE"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ScopedEnvironment env;
        // Clears what the surrounding shell may have set, so a case sees just its own variables.
        for (const char* n : names) env.unset(n);
        for (auto& [k, v] : cases[i].env) env.set(k, v);
        qwen_sd_switches_reset_for_tests();
        EXPECT_EQ(qwen_sd_int8_enabled(), cases[i].int8);
        EXPECT_EQ(qwen_sd_res1_v2_active(), cases[i].res1);
        EXPECT_EQ(qwen_sd_glue_active(), cases[i].glue);
        EXPECT_EQ(sd_multislot_slots(), cases[i].slots);
        // A slot count counts as active only from 2 upwards.
        EXPECT_EQ(qwen_sd_multislot_active(), cases[i].slots > 1 ? 1 : 0);
        EXPECT_STREQ(qwen_sd_decoder_mode(), cases[i].int8 ? "per-item-int8-dotprod" : "per-item-fp32");
        // Latched: changing the environment afterwards changes nothing.
        env.set("QWEN_SD_INT8", cases[i].int8 ? "0" : "1");
        EXPECT_EQ(qwen_sd_int8_enabled(), cases[i].int8);
    }
    ScopedEnvironment env;
    for (const char* n : names) env.unset(n);
    env.set("QWEN_SD_AMX_D", "1");
    env.set("QWEN_SD_BF16_PREUP", "1");
    qwen_sd_switches_reset_for_tests();
    EXPECT_EQ(qwen_sd_amx_d_active(), 0);  // the capability is absent here
    EXPECT_EQ(qwen_sd_bf16_preup_active(), 0);
    // The variables are still set until env goes out of scope. With the latches cleared, the next
    // reader sees the restored environment.
    qwen_sd_switches_reset_for_tests();
}

// Pre-transformer on its own: a stream over a random one-layer network.
class PreTransformer : public ::testing::Test {
protected:
    void SetUp() override {
        // One layer, because the window test measures how far a single attention reaches. With a
        // second layer the influence of a frame would travel through two windows, to 142 frames.
        dims_ = smallDecoderDims(1);
        model_ = std::make_unique<LoadedDecoder>(dims_, randomDecoderTensors(dims_, 21));
        ASSERT_EQ(model_->rc, 0) << model_->err;
    }
    std::vector<float> input(int frames, uint64_t seed) {
        std::vector<float> x((size_t)frames * dims_.latent_dim);
        uint64_t s = seed;
        for (float& v : x) {
            // A linear congruential step that wraps in 64 bits, so a seed gives the same input on
            // each platform. The top 53 bits are divided by 2 to the power 53 and then stretched
            // from 0..1 to -1..1.
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            v = (float)((double)(s >> 11) / 9007199254740992.0 * 2.0 - 1.0);
        }
        return x;
    }
    // Runs the frames in calls of the given sizes through one stream, so the caches carry over
    // from call to call. With keep the caller's stream is used and can be inspected afterwards; it
    // stays the caller's to release.
    std::vector<float> run(const std::vector<float>& x, const std::vector<int>& calls, qwen_sd_stream* keep = nullptr) {
        StreamGuard g;
        qwen_sd_stream* s = keep ? keep : &g.s;
        // The pre-transformer is called directly here, without the decoder's entry point, so the
        // stream has to be told the dimensions by hand.
        s->dims = dims_;
        const int C = dims_.latent_dim;
        std::vector<float> y(x.size());
        size_t at = 0;
        for (int L : calls) {
            // Input and output advance together, latent_dim values to a frame.
            EXPECT_EQ(sd_pretransformer_run(&model_->dec, s, x.data() + at * C, L, y.data() + at * C), 0);
            at += (size_t)L;
        }
        return y;
    }
    qwen_sd_dims dims_;
    std::unique_ptr<LoadedDecoder> model_;
};

TEST_F(PreTransformer, WindowReachesBackSeventyOneFrames) {
    // 80 frames leave 8 beyond the window of 72, enough to show where the influence of frame 0
    // stops.
    const int C = dims_.latent_dim, N = 80;
    std::vector<float> x = input(N, 1);
    std::vector<float> base = run(x, {N});
    std::vector<float> moved = x;
    for (int c = 0; c < C; ++c) moved[c] += 0.5f;  // frame 0 only
    std::vector<float> y = run(moved, {N});
    // Frame t attends to t - 71 up to t. For frame 71 that begins at 0 and for frame 72 at 1, so a
    // window that is one too long or too short fails one of these two checks.
    EXPECT_GT(maxAbsDiff(&base[71 * C], &y[71 * C], C), 1e-4);  // frame 71 still sees position 0
    EXPECT_LT(maxAbsDiff(&base[72 * C], &y[72 * C], (size_t)(N - 72) * C), 1e-6);  // 72 onwards do not
    // Causal: frame 0 is the same whatever follows it.
    std::vector<float> alone = run(std::vector<float>(x.begin(), x.begin() + C), {1});
    EXPECT_LT(maxAbsDiff(alone.data(), base.data(), C), 1e-5);
}

TEST_F(PreTransformer, OneCallEqualsOneFrameCallsAndCachesStayBounded) {
    const int C = dims_.latent_dim, N = 100;
    std::vector<float> x = input(N, 2);
    std::vector<float> whole = run(x, {N});
    // The hardest split for the caches: each frame after the first takes its whole context from
    // stored rows.
    std::vector<float> single = run(x, std::vector<int>(N, 1));
    EXPECT_LT(maxAbsDiff(whole.data(), single.data(), (size_t)N * C), 1e-5);

    // Calls of 10 over 400 frames: 266 rows (10 + 256) on the first call and never more; past
    // 256 positions the caches are compacted to the window instead of grown.
    const int Long = 400;
    std::vector<float> lx = input(Long, 3);
    std::vector<float> lwhole = run(lx, {Long});
    qwen_sd_stream fresh;  // not adopted from the pool: its own growth only
    std::memset(&fresh, 0, sizeof fresh);
    std::vector<float> tens = run(lx, std::vector<int>(Long / 10, 10), &fresh);
    EXPECT_LT(maxAbsDiff(lwhole.data(), tens.data(), (size_t)Long * C), 1e-5);
    // The count stays at 266 only if old rows are dropped in time. A cache that grew with the
    // stream would end near 400.
    EXPECT_EQ(fresh.capacity, 266);
    EXPECT_EQ(fresh.position, Long);
    // A start above 0 shows that compaction took place, while the position goes on counting from
    // the beginning of the stream.
    EXPECT_GT(fresh.start, 0);
    // The last call covers positions 390 to 399, and its first frame looks back to 390 - 71 = 319.
    // Rows from there on must still be held, so the start may be at most 319.
    EXPECT_LE(fresh.start, Long - 10 - 71);
    qwen_sd_stream_free(&fresh);
}

TEST_F(PreTransformer, MissingLayerScalesAddTheUnscaledBranch) {
    // The seed is that of the fixture, so the three networks compared here share their weights and
    // differ only in the layer scales.
    std::vector<StTensor> tensors = randomDecoderTensors(dims_, 21);
    for (StTensor& t : tensors)
        if (t.name.find("layer_scale.scale") != std::string::npos) {
            float* v = reinterpret_cast<float*>(t.bytes.data());
            // A scale of 1 multiplies the branch by nothing, which is what a missing scale should
            // amount to.
            for (size_t i = 0; i < t.bytes.size() / 4; ++i) v[i] = 1.0f;
        }
    LoadedDecoder ones(dims_, tensors);
    removeTensor(tensors, "decoder.pre_transformer.layers.0.self_attn_layer_scale.scale");
    removeTensor(tensors, "decoder.pre_transformer.layers.0.mlp_layer_scale.scale");
    LoadedDecoder none(dims_, tensors);
    ASSERT_EQ(ones.rc, 0);
    ASSERT_EQ(none.rc, 0);
    std::vector<float> x = input(5, 3), a(x.size()), b(x.size());
    StreamGuard g1, g2;
    // Both streams need the dimensions set by hand, as in run().
    g1.s.dims = g2.s.dims = dims_;
    ASSERT_EQ(sd_pretransformer_run(&ones.dec, &g1.s, x.data(), 5, a.data()), 0);
    ASSERT_EQ(sd_pretransformer_run(&none.dec, &g2.s, x.data(), 5, b.data()), 0);
    EXPECT_LT(maxAbsDiff(a.data(), b.data(), a.size()), 1e-6);
    // And the scale matters when present (this network's scales are not 1).
    std::vector<float> c = run(x, {5});
    EXPECT_GT(maxAbsDiff(a.data(), c.data(), a.size()), 1e-4);
}

// The whole decoder on a small network.
class StreamingDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        // Two layers, so that caches of more than one layer take part.
        dims_ = smallDecoderDims(2);
        model_ = std::make_unique<LoadedDecoder>(dims_, randomDecoderTensors(dims_, 77));
        ASSERT_EQ(model_->rc, 0) << model_->err;
        // Frame 5 has every code out of range, frame 9 half of them.
        codes_ = randomCodes(29, dims_.codebook_entries, 4, {5}, {9});
        // Sets the first code of frame 3, which belongs to codebook 0, to the entry whose usage is
        // 0 and whose vector is scaled by 100000.
        codes_[3 * QWEN_SD_CODEBOOKS] = 3;  // the zero-usage codebook entry is used
    }
    qwen_sd_dims dims_;
    std::unique_ptr<LoadedDecoder> model_;
    std::vector<int32_t> codes_;
};

TEST_F(StreamingDecoder, CallsJoinWithoutASeamAndMatchTheReference) {
    // The two upsampling stages double the length each, and the strides of the four blocks
    // multiply to 480: 4 * 480 = 1920.
    const int spf = qwen_sd_samples_per_frame(&dims_);
    ASSERT_EQ(spf, 1920);
    std::vector<int> counts;
    std::vector<float> one = decodeInCalls(model_->dec, codes_, {29}, &counts);
    ASSERT_EQ(one.size(), 29u * 1920u);
    // Checked once on the one-pass result, against which the other results are compared.
    expectLively(one);

    // Each split adds up to 29 frames. Calls of one frame are included because the histories of
    // the convolutions are then longer than the new input.
    struct Case {
        std::vector<int> calls;
    } cases[] = {{{2, 10, 10, 7}}, {{1, 1, 27}}, {{1, 3, 1, 24}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.calls));
        counts.clear();
        std::vector<float> parts = decodeInCalls(model_->dec, codes_, c.calls, &counts);
        ASSERT_EQ(parts.size(), one.size());
        // Each call returns all of its own samples; nothing is held back for the next call.
        for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(counts[i], c.calls[i] * 1920);
        EXPECT_LE(maxAbsDiff(parts.data(), one.data(), one.size()), 1e-4);
    }

    // Agreement between splits alone could hide an error common to them, so the result is also
    // held against the separate implementation.
    std::vector<float> ref = referenceDecode(model_->path(), dims_, codes_);
    ASSERT_EQ(ref.size(), one.size());
    EXPECT_LE(maxAbsDiff(ref.data(), one.data(), one.size()), 2e-4);

    // The whole-utterance decode is the same function.
    float* whole = nullptr;
    int n = 0;
    ASSERT_EQ(qwen_sd_decode_whole(&model_->dec, codes_.data(), 29, 1, &whole, &n), 0);
    ASSERT_EQ(n, 29 * 1920);
    EXPECT_LE(maxAbsDiff(whole, one.data(), one.size()), 1e-4);
    free(whole);
}

TEST_F(StreamingDecoder, Int8PathsStayCloseToSinglePrecision) {
    // The baseline is taken before any switch is set and is compared again at the end.
    std::vector<float> f32 = decodeInCalls(model_->dec, codes_, {29});
    const char* names[] = {"QWEN_SD_INT8", "QWEN_SD_RES1_V2", "QWEN_SD_GLUE"};
    struct Case {
        const char* what;
        std::vector<const char*> on;
    } cases[] = {{"int8", {"QWEN_SD_INT8"}},
                 {"int8 v2", {"QWEN_SD_INT8", "QWEN_SD_RES1_V2"}},
                 {"fused residual units", {"QWEN_SD_INT8", "QWEN_SD_RES1_V2", "QWEN_SD_GLUE"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            ScopedEnvironment env;
            for (const char* n : names) env.unset(n);
            for (const char* n : c.on) env.set(n, "1");
            // Two sets of latches, one in the decoder and one in the convolutions. Resetting just
            // one would leave the other on the settings of the previous case.
            qwen_sd_switches_reset_for_tests();
            sd_conv_reset_switches();
            // The fused units need the three switches together, so they are active in the last
            // case and not before.
            ASSERT_EQ(qwen_sd_glue_active(), c.on.size() == 3 ? 1 : 0);
            std::vector<float> q = decodeInCalls(model_->dec, codes_, {29});
            std::vector<float> parts = decodeInCalls(model_->dec, codes_, {2, 10, 10, 7});
            ASSERT_EQ(q.size(), f32.size());
            ASSERT_EQ(parts.size(), f32.size());
            // The quality is the error's energy relative to the signal's: the square root of their
            // ratio must be below 0.05, which allows deviations in single samples as long as the
            // whole stays close.
            double err = 0, ref = 0;
            for (size_t i = 0; i < q.size(); ++i) {
                err += (double)(q[i] - f32[i]) * (q[i] - f32[i]);
                ref += (double)f32[i] * f32[i];
            }
            // A switch that silently fell back to single precision would pass the error bound with
            // a difference of 0, so some difference is required.
            EXPECT_GT(maxAbsDiff(q.data(), f32.data(), q.size()), 0.0);  // the int8 kernels did run
            EXPECT_LT(std::sqrt(err / ref), 0.05);
            // Splitting the calls may change more here than in single precision, where the bound
            // is 1e-4.
            EXPECT_LT(maxAbsDiff(parts.data(), q.data(), q.size()), 0.02);
            if (c.on.size() == 3) {
                const qwen_sd_residual_unit& R = model_->dec.blocks[2].units[1];
                // The prepared weights of a convolution are found by the address of its original
                // weights. An entry for this unit shows that the fused path used it.
                EXPECT_NE(cs_v2_entry(R.conv1_w, model_->dec.blocks[2].out_ch, QWEN_SD_CONV_KERNEL), nullptr);
            }
        }
        // Placed after the inner scope on purpose: the environment is restored by then, so the
        // next reading of the switches finds the original values.
        qwen_sd_switches_reset_for_tests();
        sd_conv_reset_switches();
        qwen_sd_int8_cache_reset();
    }
    // Back on single precision the result is the same as before.
    std::vector<float> again = decodeInCalls(model_->dec, codes_, {29});
    // Exactly 0, since the same code runs on the same weights. Any difference would mean that the
    // int8 cases left state behind.
    EXPECT_EQ(maxAbsDiff(again.data(), f32.data(), f32.size()), 0.0);
}

TEST_F(StreamingDecoder, TracesDescribeTheCallWhenSwitchedOn) {
    ScopedEnvironment env;
    env.set("QWEN_SD_PHASE", "1");
    env.set("QWEN_SD_SCRATCH_STATS", "0");  // presence is enough
    // Both resets are needed, since the decoder and the convolutions each remember their own
    // reading of the variables.
    qwen_sd_switches_reset_for_tests();
    sd_conv_reset_switches();
    std::string text = captureStderr([&] {
        std::vector<float> out = decodeInCalls(model_->dec, codes_, {3});
        EXPECT_EQ(out.size(), 3u * 1920u);
    });
    // On the windowed path the call is traced without the upsampler split and without shape lines.
    env.set("QWEN_SD_WINDOWED", "1");
    // The windowed switch takes effect without a reset, so it can be turned on and off between
    // calls.
    std::string windowed = captureStderr([&] { decodeInCalls(model_->dec, codes_, {2}); });
    env.unset("QWEN_SD_WINDOWED");
    EXPECT_NE(windowed.find(" path=per-slot-windowed group=1 frames=2 "), std::string::npos) << windowed;
    EXPECT_NE(windowed.find(" conv_cnext=0.000 conv_init=0.000 conv_up=0.000 "), std::string::npos) << windowed;
    EXPECT_EQ(windowed.find("[SDSHAPE]"), std::string::npos) << windowed.substr(0, 2000);
    env.unset("QWEN_SD_PHASE");
    env.unset("QWEN_SD_SCRATCH_STATS");
    qwen_sd_switches_reset_for_tests();
    sd_conv_reset_switches();
    // The figures follow from 3 frames. The first block sees 3 * 4 = 12 positions and its stride
    // of 8 makes N = 96, with K = 20 channels * 7 taps = 140. The last block works at the full 3 *
    // 1920 = 5760. There are 2 + 4 = 6 transposed convolutions and 4 * 3 = 12 residual units.
    for (const char* part : {"[SDPHASE] v=2 pid=", " path=per-slot group=1 frames=3 clock=CLOCK_MONOTONIC",
                             "[SDUP] v=1", " convt_calls=6 dw_calls=2 fused_units=0", "[SDRES1] v=1", " units=12 ",
                             "[SDCONV] v=1", "[SDSNAKE] v=1", "op=blk0_res0_conv1 M=20 N=96 K=140 in_ch=20",
                             "op=blk3_res2_conv2 M=8 N=5760 K=8 in_ch=8 out_ch=8 kernel=1 dilation=1",
                             "[SD_SCRATCH] blocks="})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text.substr(0, 2000);
    // The call's summary is the phase line and then exactly four detail lines, in this order.
    std::vector<std::string> tags;
    {
        std::istringstream lines(text);
        std::string line;
        bool after = false;
        while (std::getline(lines, line)) {
            // Collecting starts at the phase line and stops after four tags, so shape lines
            // written earlier do not count, and an extra line among the four would show up in the
            // comparison.
            if (line.rfind("[SDPHASE]", 0) == 0) after = true;
            else if (after && tags.size() < 4) tags.push_back(line.substr(0, line.find(' ')));
        }
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"[SDUP]", "[SDRES1]", "[SDCONV]", "[SDSNAKE]"})) << text.substr(0, 4000);
    // Switched off, a decode writes nothing.
    std::string quiet = captureStderr([&] { decodeInCalls(model_->dec, codes_, {3}); });
    // This also shows that the resets above took effect.
    EXPECT_EQ(quiet.find("[SD"), std::string::npos) << quiet.substr(0, 600);
}

// With the phase switch on, every causal convolution of kernel above one and every transposed
// convolution of a call writes its own line, in network order, whichever product computes it: a
// convolution with history is described over history and chunk, a transposed one as the full
// product of its new columns. The call's bucket counts agree with those lines.
TEST_F(StreamingDecoder, TracedCallsDescribeEveryConvolutionTheyRun) {
    ScopedEnvironment env;
    env.set("QWEN_SD_PHASE", "1");
    qwen_sd_switches_reset_for_tests();
    sd_conv_reset_switches();
    // The first call starts without history and the second has it, so both forms of the lengths
    // are covered.
    const std::vector<int> calls = {3, 2};
    std::string text = captureStderr([&] { decodeInCalls(model_->dec, codes_, calls); });
    env.unset("QWEN_SD_PHASE");
    qwen_sd_switches_reset_for_tests();
    sd_conv_reset_switches();

    // The lines the network's convolutions must write, call by call.
    std::vector<std::string> want;
    std::vector<std::string> buckets;
    // Builds a line in the same form that field() assembles from the trace, so the two lists can
    // be compared as text.
    auto conv1 = [&](int in, int out, int kernel, int dilation, int length) {
        want.push_back("[SDCONV1] in_ch=" + std::to_string(in) + " out_ch=" + std::to_string(out) +
                       " kernel=" + std::to_string(kernel) + " dilation=" + std::to_string(dilation) +
                       " length=" + std::to_string(length));
    };
    // The full product of n columns has kernel + stride * (n - 1) samples. With kernel 2, stride 2
    // and 3 columns that is 6; with kernel 16, stride 8 and 12 columns it is 104.
    auto convt = [&](int in, int out, int kernel, int stride, int n) {
        want.push_back("[SDCONVT] in_ch=" + std::to_string(in) + " out_ch=" + std::to_string(out) +
                       " kernel=" + std::to_string(kernel) + " stride=" + std::to_string(stride) +
                       " in_len=" + std::to_string(n) + " out_len=" + std::to_string(kernel + stride * (n - 1)));
    };
    bool warm = false;
    for (int L : calls) {
        // A causal convolution carries (kernel - 1) * dilation columns of history, 2 here. The
        // first call describes 3 columns and the second 2 + 2 = 4.
        conv1(dims_.quant_dim, dims_.latent_dim, 3, 1, L + (warm ? 2 : 0));
        int n = L;
        // The length doubles with each stage, for 3 frames from 3 to 6 to 12.
        for (int s = 0; s < QWEN_SD_STAGES; ++s, n *= 2) convt(dims_.latent_dim, dims_.latent_dim, 2, 2, n);
        conv1(dims_.latent_dim, dims_.decoder_dim, 7, 1, n + (warm ? 6 : 0));
        // Starts at 1 for the initial convolution, and the four blocks add three each, which makes
        // 13 per call.
        int k7 = 1;
        for (int b = 0; b < QWEN_SD_BLOCKS; ++b) {
            const int in = qwen_sd_block_in(&dims_, b), out = dims_.block_out[b], stride = dims_.block_stride[b];
            convt(in, out, 2 * stride, stride, n);
            n *= stride;
            // The history grows with the dilation: 6, 18 and 54 columns for 1, 3 and 9.
            for (int d : {1, 3, 9}) conv1(out, out, 7, d, n + (warm ? 6 * d : 0)), ++k7;
        }
        // The single other convolution is the one with kernel 3 in front of the pre-transformer.
        // Kernels of 1 are not counted.
        buckets.push_back(" calls_k7=" + std::to_string(k7) + " calls_other=1\n");
        warm = true;
    }

    std::vector<std::string> got;
    std::vector<std::string> gotBuckets;
    std::istringstream lines(text);
    std::string line;
    // The space in front keeps a name from matching the tail of a longer one. A field that is
    // absent becomes a question mark, which then shows in the comparison as a difference.
    auto field = [&](const std::string& name) {
        const size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) return std::string(" ") + name + "=?";
        const size_t end = line.find(' ', at + 1);
        return line.substr(at, end - at);
    };
    while (std::getline(lines, line)) {
        if (line.rfind("[SDCONV1] v=3 pid=", 0) == 0)
            got.push_back("[SDCONV1]" + field("in_ch") + field("out_ch") + field("kernel") + field("dilation") +
                          field("length"));
        else if (line.rfind("[SDCONVT] v=1 pid=", 0) == 0)
            got.push_back("[SDCONVT]" + field("in_ch") + field("out_ch") + field("kernel") + field("stride") +
                          field("in_len") + field("out_len"));
        else if (line.rfind("[SDCONV] v=1 pid=", 0) == 0)
            gotBuckets.push_back(line.substr(line.find(" calls_k7=")) + "\n");
    }
    // Equal lists mean the same lines, the same number of them and the same order.
    EXPECT_EQ(got, want) << text.substr(0, 3000);
    EXPECT_EQ(gotBuckets, buckets);
}

TEST_F(StreamingDecoder, CostMapRegionsFrameEveryStage) {
    // The level is a global variable, so it is put back before the checks that could end the test
    // early.
    const int32_t saved = qwen_costmap_level_v;
    qwen_costmap_level_v = 1;
    // The counters run for the whole process, so the test looks at what they gained and not at
    // their values.
    qwen_region_stat before[8] = {};
    for (int i = 0; i < 8; ++i) qwen_region_stat_get(QWEN_RGN_DECODER_TOTAL + i, &before[i]);
    const int depth = qwen_region_depth();
    std::vector<float> out = decodeInCalls(model_->dec, codes_, {2, 3});
    EXPECT_EQ(out.size(), 5u * 1920u);
    // A call that fails before its first stage leaves no region open either.
    {
        qwen_sd_dims d = dims_;
        // Room for 4 positions and a call of 5 frames, so the decode has to fail at its start.
        d.max_positions = 4;
        LoadedDecoder m(d, randomDecoderTensors(d, 77));
        ASSERT_EQ(m.rc, 0);
        StreamGuard g;
        float* samples = nullptr;
        int count = 0;
        EXPECT_EQ(qwen_sd_decode_stream(&m.dec, &g.s, codes_.data(), 5, 1, &samples, &count), -1);
    }
    // A region opened by the failed call and not closed would leave the depth one higher here.
    EXPECT_EQ(qwen_region_depth(), depth);
    EXPECT_EQ(qwen_mm_component_get(), 0);  // the caller's component is restored
    qwen_costmap_level_v = saved;
    for (int i = 0; i < 8; ++i) {
        qwen_region_stat after{};
        ASSERT_EQ(qwen_region_stat_get(QWEN_RGN_DECODER_TOTAL + i, &after), 1);
        // At least 2, one for each call of the split into 2 and 3 frames.
        EXPECT_GE(after.calls - before[i].calls, 2) << "region " << QWEN_RGN_DECODER_TOTAL + i;
        EXPECT_GT(after.ns, before[i].ns) << "region " << QWEN_RGN_DECODER_TOTAL + i;
        EXPECT_EQ(after.nest_mismatch, before[i].nest_mismatch);
    }
}

TEST_F(StreamingDecoder, FirstSingleFrameCallKeepsAZeroOlderHistoryColumn) {
    StreamGuard g;
    float* samples = nullptr;
    int count = 0;
    ASSERT_EQ(qwen_sd_decode_stream(&model_->dec, &g.s, codes_.data(), 1, 1, &samples, &count), 0);
    free(samples);
    EXPECT_EQ(count, 1920);
    // The history now holds two columns per channel, older before newer, as the kernel of 3 needs.
    // After a single frame just the newer one can carry data; the older must be zero and not what
    // an earlier stream left in the buffer.
    ASSERT_TRUE(g.s.preconv_warm);
    double newer = 0;
    for (int c = 0; c < dims_.quant_dim; ++c) {
        EXPECT_EQ(g.s.preconv_hist[c * 2], 0.0f);
        newer += std::fabs(g.s.preconv_hist[c * 2 + 1]);
    }
    // Guards against a history that is zero throughout, which would satisfy the check in the loop.
    EXPECT_GT(newer, 0.0);
}

TEST_F(StreamingDecoder, WindowedPathDropsTheRecomputedFrames) {
    ScopedEnvironment env;
    env.set("QWEN_SD_WINDOWED", "1");
    std::vector<int> counts;
    // Calls of 10, 10, 10, 7 on the windowed path: windows of 10, 20 and 30 frames start at frame 0
    // (drops of 0, 10 and 20 frames) and equal the one-pass decode; the fourth window starts at
    // frame 10 and equals the network run on frames 10 .. 36 alone.
    std::vector<int32_t> codes = randomCodes(37, dims_.codebook_entries, 8);
    std::vector<float> windowed = decodeInCalls(model_->dec, codes, {10, 10, 10, 7}, &counts);
    ASSERT_EQ(windowed.size(), 37u * 1920u);
    // 10 * 1920 = 19200 and 7 * 1920 = 13440: only the new frames are returned, whatever the
    // window recomputed.
    EXPECT_EQ(counts, (std::vector<int>{19200, 19200, 19200, 13440}));
    env.unset("QWEN_SD_WINDOWED");
    std::vector<float> exact = decodeInCalls(model_->dec, codes, {37});
    ASSERT_EQ(exact.size(), windowed.size());
    // Limited to the first 30 frames. The fourth window no longer starts at frame 0, so its audio
    // need not equal the one-pass result.
    EXPECT_LE(maxAbsDiff(windowed.data(), exact.data(), 30 * 1920), 1e-4);

    // The reference starts at frame 10 and covers 27 frames. Frame 30 of the stream is therefore
    // its frame 20, which gives the two offsets in the comparison below.
    std::vector<float> ref = referenceDecode(model_->path(), dims_, codes, 10);
    ASSERT_EQ(ref.size(), 27u * 1920u);
    EXPECT_LE(maxAbsDiff(ref.data() + 20 * 1920, windowed.data() + 30 * 1920, 7 * 1920), 2e-4);
}

TEST_F(StreamingDecoder, StreamsEndAtTheLastRotaryPosition) {
    qwen_sd_dims d = dims_;
    // Only 12 positions, so the end of the tables is reached after a few frames.
    d.max_positions = 12;
    LoadedDecoder m(d, randomDecoderTensors(d, 77));
    ASSERT_EQ(m.rc, 0) << m.err;
    StreamGuard g;
    float* samples = nullptr;
    int count = 0;
    ASSERT_EQ(qwen_sd_decode_stream(&m.dec, &g.s, codes_.data(), 10, 1, &samples, &count), 0);
    free(samples);
    // Cleared so that the check after the refused call can tell that nothing was handed out.
    samples = nullptr;
    // 10 + 3 = 13 would pass the last position, so the call is refused as a whole and not
    // shortened.
    EXPECT_EQ(qwen_sd_decode_stream(&m.dec, &g.s, codes_.data(), 3, 1, &samples, &count), -1);
    EXPECT_EQ(samples, nullptr);
    EXPECT_EQ(g.s.position, 10);
    // Position and latent count must both be as before, because the stream goes on to be used.
    EXPECT_EQ(g.s.latent_count, 10);
    // 10 + 2 = 12 uses the tables to the very end. It shows that the limit itself is allowed and
    // that the refused call did no damage.
    ASSERT_EQ(qwen_sd_decode_stream(&m.dec, &g.s, codes_.data(), 2, 1, &samples, &count), 0);
    free(samples);
    EXPECT_EQ(g.s.position, 12);
}

TEST_F(StreamingDecoder, ReleasedStreamsLendTheirBuffersToTheNextOnTheSameThread) {
    float* samples = nullptr;
    int count = 0;
    qwen_sd_stream s;
    qwen_sd_stream_init(&s);
    ASSERT_EQ(qwen_sd_decode_stream(&model_->dec, &s, codes_.data(), 12, 1, &samples, &count), 0);
    free(samples);
    // The addresses are kept to recognise the buffers later; they are not read through after the
    // release.
    float* latent = s.latent;
    qwen_sd_scratch* arena = s.scratch;
    EXPECT_GE(qwen_sd_stream_scratch_grows(&s), 1);
    qwen_sd_stream_free(&s);
    EXPECT_EQ(s.latent, nullptr);

    qwen_sd_stream t;
    qwen_sd_stream_init(&t);
    // The same addresses show adoption. What was in the buffers must not carry over, so the
    // counters next to these are back at 0.
    EXPECT_EQ(t.latent, latent);
    EXPECT_EQ(t.scratch, arena);
    EXPECT_EQ(t.position, 0);
    EXPECT_EQ(t.latent_count, 0);
    // The convolution histories count as not set up, so the next decode prepares them anew and
    // does not continue from the earlier stream.
    EXPECT_EQ(t.conv.allocated, 0);
    // The adopted stream decodes exactly like a fresh one.
    ASSERT_EQ(qwen_sd_decode_stream(&model_->dec, &t, codes_.data(), 4, 1, &samples, &count), 0);
    std::vector<float> fresh = decodeInCalls(model_->dec, codes_, {4});
    EXPECT_LE(maxAbsDiff(samples, fresh.data(), 4 * 1920), 1e-6);
    free(samples);
    qwen_sd_stream_free(&t);

    // Buffers made for another network are not reused as they are: a stream adopted from this
    // decoder's releases decodes a network with one layer and other widths exactly like a fresh one.
    qwen_sd_dims other = smallDecoderDims(1);
    // Widths that differ from the fixture's, so rows laid out for the old network would be read at
    // wrong offsets if a buffer were taken over without a check.
    other.latent_dim = 20;
    other.quant_dim = 12;
    other.head_dim = 6;
    LoadedDecoder small(other, randomDecoderTensors(other, 5));
    ASSERT_EQ(small.rc, 0) << small.err;
    std::vector<float> fresh_small = decodeInCalls(small.dec, codes_, {3});  // adopts, then pools again
    qwen_sd_stream clean;
    // Zeroed by hand and not initialised, since initialising could adopt a pooled buffer and spoil
    // the comparison.
    std::memset(&clean, 0, sizeof clean);
    ASSERT_EQ(qwen_sd_decode_stream(&small.dec, &clean, codes_.data(), 3, 1, &samples, &count), 0);
    EXPECT_LE(maxAbsDiff(samples, fresh_small.data(), 3 * 1920), 1e-6);
    free(samples);
    qwen_sd_stream_free(&clean);

    // At most 8 entries per thread: of nine released streams, eight are adopted back.
    std::vector<qwen_sd_stream> many(9);
    // All nine are alive at the same time. Their initialisation takes whatever the pool still
    // holds, at most eight entries, so the pool is empty before the releases that follow.
    for (qwen_sd_stream& m : many) {
        qwen_sd_stream_init(&m);
        ASSERT_EQ(qwen_sd_decode_stream(&model_->dec, &m, codes_.data(), 2, 1, &samples, &count), 0);
        free(samples);
    }
    for (qwen_sd_stream& m : many) qwen_sd_stream_free(&m);
    int adopted = 0;
    for (qwen_sd_stream& m : many) {
        qwen_sd_stream_init(&m);
        // A stream that adopted nothing has no scratch memory yet, so the pointer tells the two
        // kinds apart.
        adopted += m.scratch != nullptr;
    }
    EXPECT_EQ(adopted, 8);
    for (qwen_sd_stream& m : many) qwen_sd_stream_free(&m);
}

// The one test at the production dimensions, through the engine's entry points: the context's
// configuration chooses the layers (two, to keep the file small), the decoder and its stream live
// in the context.
TEST(SpeechDecoderFullSize, ProductionLayoutStreamsLikeTheReference) {
    // These five values must match the context fields set below, since the comparison of the
    // dimensions relies on it.
    const qwen_sd_dims d = qwen_sd_dims_production(2, 64, 10000.0f, 1e-5f, 2048);
    TempDir dir("sd-test");
    const std::filesystem::path file = dir / "model.safetensors";
    writeSafetensors(file, randomDecoderTensors(d, 99));
    tovin_st* reader = nullptr;
    char msg[256] = "";
    ASSERT_EQ(tovin_st_open(&reader, file.c_str(), msg, sizeof msg), 0) << msg;
    auto ctx = std::make_unique<qwen_tts_ctx>();
    std::memset(ctx.get(), 0, sizeof(qwen_tts_ctx));
    ctx->quiet = 1;
    ctx->dec_num_hidden_layers = 2;
    ctx->dec_head_dim = 64;
    ctx->dec_rope_theta = 10000.0f;
    ctx->dec_rms_norm_eps = 1e-5f;
    ctx->codebook_size = 2048;
    ASSERT_EQ(qwen_speech_decoder_load(ctx.get(), reader), 0);
    // Compares the whole structure, so a dimension that the engine derives in another way than the
    // production helper is noticed even if no line here names it.
    EXPECT_EQ(std::memcmp(&ctx->speech_decoder.dims, &d, sizeof d), 0);
    // The model's fixed layout: 1920 samples (80 ms) per frame, a 72-position attention window and
    // rotary tables of exactly 8000 positions.
    EXPECT_EQ(qwen_sd_samples_per_frame(&d), 1920);
    EXPECT_EQ(d.window, 72);
    EXPECT_EQ(d.max_positions, 8000);

    std::vector<int32_t> codes = randomCodes(5, 2048, 6);
    // Like decodeInCalls, but through the engine's entry point and on the stream inside the
    // context. The stream is initialised and released on each use, so the second split does not
    // continue the first.
    auto decode = [&](const std::vector<int>& calls) {
        std::vector<float> all;
        qwen_sd_stream_init(&ctx->sd_stream);
        size_t frame = 0;
        for (int L : calls) {
            float* samples = nullptr;
            int count = 0;
            EXPECT_EQ(qwen_speech_decoder_decode_streaming(ctx.get(), codes.data() + frame * QWEN_SD_CODEBOOKS, L,
                                                           &samples, &count),
                      0);
            // A failed call leaves the pointer null. Stopping here keeps the loop from appending
            // samples that do not exist, and the size check afterwards fails.
            if (samples == nullptr) break;
            EXPECT_EQ(count, L * 1920);
            all.insert(all.end(), samples, samples + count);
            free(samples);
            frame += (size_t)L;
        }
        qwen_sd_stream_free(&ctx->sd_stream);
        return all;
    };
    std::vector<float> one = decode({5});
    ASSERT_EQ(one.size(), 5u * 1920u);
    expectLively(one);
    std::vector<float> parts = decode({2, 3});
    ASSERT_EQ(parts.size(), one.size());
    EXPECT_LE(maxAbsDiff(parts.data(), one.data(), one.size()), 1e-4);
    std::vector<float> ref = referenceDecode(file, d, codes);
    ASSERT_EQ(ref.size(), one.size());
    // Wider than the 2e-4 allowed for the small network.
    EXPECT_LE(maxAbsDiff(ref.data(), one.data(), one.size()), 5e-4);

    // The same order as in LoadedDecoder: weights that point into the file are given up before the
    // file is closed.
    qwen_speech_decoder_free(&ctx->speech_decoder);
    tovin_st_close(reader);
}

}  // namespace
