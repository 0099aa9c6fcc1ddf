// The speech encoder: codes equal to the independent float64 reference
// (tests/tools/voice_encoders_reference.py) on narrow and production widths, frame counts, the
// windowed attention, optional tensors, codeword ties, load refusals, the length limit of the
// rotary table, and views that outlive the caller's handle of the tensor files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tests/tts-codec/VoiceEncoderModels.hpp"
#include "tts-service/codec/speech_decoder.h"
#include "tts-service/codec/speech_encoder.h"
#include "tts-service/model/qwen_tts_config.h"
#include "tts-service/tovin_st.h"

using tessaril::test::TempDir;
using namespace voice_test;

namespace {

// The members are filled by position, so the values must follow the declaration order of the
// struct. The default window of 6 is smaller than the 16 transformer frames that the longest clip
// of CodesEqualTheReference produces, so the attention limit takes effect there; other tests pass
// a larger window.
qwen_speech_encoder_dims narrow(int32_t window = 6) {
    return qwen_speech_encoder_dims{4, 16, 2, 8, 32, 2, window, 8, 8000};
}

constexpr int32_t kNarrowBook = 64;

// Returns a handle that the caller must close. The check is an EXPECT because gtest's fatal ASSERT
// macros need a function returning void; the test therefore runs on after a failed open.
tovin_st* openFile(const std::string& path) {
    char message[256] = {0};
    tovin_st* st = nullptr;
    EXPECT_EQ(tovin_st_open(&st, path.c_str(), message, sizeof message), 0) << message;
    return st;
}

// Loads the global encoder from a file and hands back the loader's status unchecked, so that
// refusals can be tested as well as successes. Stderr is captured just when a log is asked for;
// otherwise loader messages reach the test output.
int loadFile(const std::string& path, const qwen_speech_encoder_dims& dims, std::string* log = nullptr) {
    tovin_st* st = openFile(path);
    if (log) testing::internal::CaptureStderr();
    const int rc = qwen_speech_encoder_load_dims(st, 1, &dims);
    if (log) *log = testing::internal::GetCapturedStderr();
    tovin_st_close(st);  // the encoder keeps its own handle
    return rc;
}

// Result of one encode call. The starting values differ from what the tests expect of a call (0 or
// -1 as status, zero or more frames), so a call that leaves the frame count unwritten shows as -1.
// The codes lie frame after frame, 16 per frame: code k of frame f is values[16 * f + k].
struct Codes {
    int status = -9;
    int32_t frames = -1;
    std::vector<int32_t> values;
    std::string log;
};

// Runs the loaded encoder once against explicit codebooks. It needs at least 16 books, each
// holding size codewords one after another. Gtest allows a single stderr capture at a time, so
// this must not be called while a test is capturing, nor from several threads.
Codes encode(const std::vector<float>& samples, const std::vector<std::vector<float>>& books, int32_t size,
             int quiet = 1, int trace = 0) {
    const float* ptrs[16];
    for (int k = 0; k < 16; ++k) ptrs[k] = books[size_t(k)].data();
    Codes c;
    int32_t* out = nullptr;
    testing::internal::CaptureStderr();
    c.status = qwen_speech_encoder_encode_with(samples.data(), int32_t(samples.size()), ptrs, size, quiet, trace, &out,
                                               &c.frames);
    c.log = testing::internal::GetCapturedStderr();
    // The output array exists for the caller to free after a successful call, so it is copied and
    // released here. On failure the values stay empty and the log tells why.
    if (c.status == 0) {
        c.values.assign(out, out + size_t(c.frames) * 16);
        free(out);
    }
    return c;
}

// The reference's answer for one clip. The margin is the smallest of the per-code margins the
// script reports, capped by its starting value of 1; it is printed on a mismatch to show how close
// the tightest codeword choice was.
struct Reference {
    int32_t frames = -1;
    std::vector<int32_t> codes;
    double margin = 1.0;
};

// One reference run over several clips (its start-up dominates the cost).
std::vector<Reference> references(const TempDir& dir, const std::string& model,
                                  const std::vector<std::vector<float>>& clips, int heads, int window) {
    // Four fixed arguments come first, then a pair of paths per clip: samples at index 4 + 2i,
    // result at 5 + 2i. For clip 1 these are args[6] and args[7]. The reading loop below depends
    // on this layout.
    std::vector<std::string> args{"speech", model, std::to_string(heads), std::to_string(window)};
    for (size_t i = 0; i < clips.size(); ++i) {
        args.push_back((dir / ("samples" + std::to_string(i) + ".f32")).string());
        args.push_back((dir / ("codes" + std::to_string(i) + ".bin")).string());
        writeF32(args[args.size() - 2], clips[i]);
    }
    std::vector<Reference> out(clips.size());
    // With no result files to read, the default entries go back to the caller. Their frame count
    // of -1 and empty codes cannot match a successful encode.
    if (!runReference(args)) return out;
    for (size_t i = 0; i < clips.size(); ++i) {
        Reference& r = out[i];
        std::ifstream file(args[5 + 2 * i], std::ios::binary);
        // A result file holds the frame count as int32, then 16 int32 codes per frame, then one
        // float64 margin per code. Two frames thus take 4 + 128 + 256 bytes. The reads must keep
        // this order, and the first one sizes the others.
        file.read(reinterpret_cast<char*>(&r.frames), 4);
        r.codes.resize(size_t(r.frames) * 16);
        file.read(reinterpret_cast<char*>(r.codes.data()), std::streamsize(r.codes.size() * 4));
        std::vector<double> margins(r.codes.size());
        file.read(reinterpret_cast<char*>(margins.data()), std::streamsize(margins.size() * 8));
        for (double m : margins) r.margin = std::min(r.margin, m);
    }
    return out;
}

// The encoder under test is one global object, so state would pass from test to test. Releasing it
// after each one makes every test start unloaded. Release has to accept an encoder that is already
// empty, since one test releases it itself before this runs.
class SpeechEncoder : public testing::Test {
protected:
    TempDir dir{"speech-encoder"};
    void TearDown() override { qwen_speech_encoder_release(); }

    // A second call with the same name in one test replaces the file at the same path, which
    // ViewsOutliveTheCallersHandleUntilRelease uses on purpose. Tests that need two files side by
    // side pass distinct names.
    std::string write(const TensorSet& set, const std::string& name = "model.safetensors") {
        const std::string path = (dir / name).string();
        set.write(path);
        return path;
    }
    // Codes of each clip equal to the reference's, with the expected frame counts.
    void expectReference(const std::string& path, const std::vector<std::vector<float>>& clips,
                         const std::vector<int32_t>& frames, const std::vector<std::vector<float>>& books, int32_t size,
                         const qwen_speech_encoder_dims& d) {
        // The heads and window go to the script as arguments, so they must come from the same dims
        // the encoder was loaded with; otherwise the two sides would compute different attention.
        const std::vector<Reference> want = references(dir, path, clips, d.heads, d.window);
        for (size_t i = 0; i < clips.size(); ++i) {
            const Codes got = encode(clips[i], books, size);
            // A fatal failure here leaves just this helper: the remaining clips are skipped, while
            // the calling test carries on after the call.
            ASSERT_EQ(got.status, 0) << got.log;
            EXPECT_EQ(got.frames, frames[i]) << clips[i].size() << " samples";
            EXPECT_EQ(want[i].frames, frames[i]);
            EXPECT_EQ(got.values, want[i].codes)
                << clips[i].size() << " samples; closest choice margin " << want[i].margin;
        }
    }
};

}  // namespace

TEST(SpeechEncoderLengths, FramesFollowTheTruncatingStrides) {
    const struct {
        int64_t samples;
        // The lengths follow (n - stride) / stride + 1 through strides 4, 5, 6, 8 and 2. For 3840
        // samples that gives 960, 192, 32, 4, 2; for 3839 it gives 959, 191, 31, 3, 1. A single
        // sample stays at 1 all the way because the negative quotient truncates to 0, and zero
        // samples stay at 0 because -stride / stride is exactly -1.
        int32_t frames;
    } cases[] = {{0, 0}, {1, 1}, {500, 1}, {1919, 1}, {1920, 1}, {3839, 1}, {3840, 2}, {720000, 375}, {720000 + 1919, 375}};
    for (const auto& c : cases) EXPECT_EQ(qwen_speech_encoder_frames(c.samples), c.frames) << c.samples;
    EXPECT_EQ(enc_causal_conv1d_length(3, 4), 1);  // (3 - 4) / 4 truncates toward zero
    EXPECT_EQ(enc_causal_conv1d_length(7, 4), 1);
    EXPECT_EQ(enc_causal_conv1d_length(8, 4), 2);
    EXPECT_EQ(enc_causal_conv1d_length(9, 1), 9);
}

// The decimal weights give each kernel position its own digit, so a shifted or reversed read shows
// in the sum. Output 0 sees two padding zeros and then 1 and 2, giving 12.5; output 1 sees 1, 2,
// 3, 4, giving 1234.5. The fifth sample starts a stride that is never completed and reaches no
// output.
TEST(SpeechEncoderConv, StridedCausalConvolutionDropsThePartialWindow) {
    // Output l of stride 2, kernel 4 reads x[2l - 2 .. 2l + 1], zeros before the start.
    const float x[5] = {1, 2, 3, 4, 5}, w[4] = {1000, 100, 10, 1}, bias = 0.5f;
    // Starting from -1 makes an output that was never written distinguishable from a computed
    // value.
    float out[2] = {-1, -1};
    ASSERT_EQ(enc_causal_conv1d(out, x, w, &bias, 1, 1, 5, 4, 2), 0);
    EXPECT_FLOAT_EQ(out[0], 0.5f + 10 * 1 + 1 * 2);
    EXPECT_FLOAT_EQ(out[1], 0.5f + 1000 * 1 + 100 * 2 + 10 * 3 + 1 * 4);
    // Kernel 3, stride 1: two zeros on the left, same length; two output channels, no bias.
    const float w2[6] = {1, 0, 0, 0, 0, 1};
    float y[10];
    ASSERT_EQ(enc_causal_conv1d(y, x, w2, nullptr, 1, 2, 5, 3, 1), 0);
    // The first output channel's kernel picks x[l - 2] and the second's picks x[l], so the first
    // row is the input delayed by two and the second is the input itself. The ten values also fix
    // the layout: all of channel 0, then all of channel 1.
    const float want[10] = {0, 0, 1, 2, 3, 1, 2, 3, 4, 5};
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(y[i], want[i]) << i;
}

TEST(SpeechEncoderElu, MatchesExpm1AcrossTheRange) {
    // Lengths that leave vector tails; values from far below (-> -1) through the series/exp seam at
    // -0.5 to positive ones (unchanged), subnormal and signed zeros included.
    std::vector<float> x;
    // Steps of 0.0325 from -120 to 10. With the ten special values below, the full run has 4011
    // elements, which is not a multiple of 4, 8 or 16.
    for (int i = 0; i <= 4000; ++i) x.push_back(-120.0f + 130.0f * float(i) / 4000.0f);
    for (float v : {-0.5f, -0.49999997f, -0.50000006f, -1e-30f, -0.0f, 0.0f, 1e-30f, -87.0f, -88.5f, 3.5f})
        x.push_back(v);
    for (size_t n : {x.size(), size_t(7), size_t(1)}) {
        std::vector<float> y(x.begin(), x.begin() + long(n));
        enc_elu(y.data(), int64_t(n));
        for (size_t i = 0; i < n; ++i) {
            const double want = x[i] >= 0.0f ? double(x[i]) : std::expm1(double(x[i]));
            // The tolerance is relative, about two and a half float epsilons of the expected
            // value, so results near zero are held as strictly as those near -1. The small floors
            // keep it above zero where the expected value is 0.
            EXPECT_NEAR(y[i], want, 3e-7 * std::max(1e-30, std::fabs(want)) + 1e-45) << x[i];
        }
    }
}

TEST_F(SpeechEncoder, CodesEqualTheReference) {
    const qwen_speech_encoder_dims d = narrow();
    const TensorSet set = speechModel(d, kNarrowBook, 41);
    const std::string path = write(set);
    ASSERT_EQ(loadFile(path, d), 0);
    const auto books = codebooksOf(set, kNarrowBook, d.codebook_dim);
    // One frame from a single sample up to 1920, two at 3840, and enough frames (16 before the
    // downsampling) for the 6-frame attention window to slide.
    const struct {
        // Frame counts follow from the strides: 8 * 1920 + 700 = 16060 samples shrink to 4015,
        // 803, 133 and 16, and the downsampling halves that to 8. The extra 700 samples never
        // complete another frame.
        size_t samples;
        int32_t frames;
    } cases[] = {{1, 1}, {500, 1}, {1919, 1}, {1920, 1}, {3840, 2}, {8 * 1920 + 700, 8}};
    std::vector<std::vector<float>> clips;
    std::vector<int32_t> frames;
    for (const auto& c : cases) {
        clips.push_back(testSignal(c.samples, 3 + c.samples));
        frames.push_back(c.frames);
    }
    expectReference(path, clips, frames, books, kNarrowBook, d);
}

TEST_F(SpeechEncoder, ProductionWindowOnALongClip) {
    // 12 s: 300 transformer frames, beyond the 250-frame window.
    const qwen_speech_encoder_dims d = narrow(250);
    const TensorSet set = speechModel(d, kNarrowBook, 43);
    const std::string path = write(set);
    ASSERT_EQ(loadFile(path, d), 0);
    // 288000 samples over 960 give the 300 transformer frames, and the final halving gives the
    // expected 150 codes frames.
    expectReference(path, {testSignal(12 * 24000, 8)}, {150}, codebooksOf(set, kNarrowBook, d.codebook_dim), kNarrowBook, d);
}

// Through the engine context: the speech tokenizer files it holds and the decoder's codebooks.
TEST_F(SpeechEncoder, ProductionWidthsEqualTheReference) {
    const qwen_speech_encoder_dims d = qwen_speech_encoder_default_dims();
    const TensorSet set = speechModel(d, 2048, 47);
    const std::string path = write(set);
    auto books = codebooksOf(set, 2048, 256);
    // Zeroed memory stands for a context with nothing loaded: the null tensor handle makes the
    // first load return -1, and the decoder's loaded flag is 0.
    auto* ctx = static_cast<qwen_tts_ctx*>(calloc(1, sizeof(qwen_tts_ctx)));
    ASSERT_NE(ctx, nullptr);
    ctx->quiet = 1;
    EXPECT_EQ(qwen_speech_encoder_load(ctx), -1) << "no speech tokenizer yet";
    ctx->codec_st = openFile(path);
    ASSERT_EQ(qwen_speech_encoder_load(ctx), 0);
    // Closing the context's handle right after loading means the encodes below can work only from
    // what the encoder kept for itself.
    tovin_st_close(ctx->codec_st);
    ctx->codec_st = nullptr;
    // The clip is rounded to 16-bit steps first, so that the reference and the direct encode below
    // get the same floats that the WAV route is expected to read back.
    const std::vector<float> samples = pcm16(testSignal(2 * 1920 + 77, 5));
    const std::string wav = (dir / "ref.wav").string();
    writeWav16(wav, samples, 24000);
    int32_t* codes = nullptr;
    int32_t frames = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_speech_encoder_encode_reference(ctx, wav.c_str(), &codes, &frames), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("codebooks are not loaded"), std::string::npos);
    // The context just borrows these pointers into books, so books must outlive its use, and the
    // context is later released with a plain free. The entry count, width and loaded flag are set
    // by hand to match what a loaded decoder would report.
    for (int k = 0; k < 16; ++k) ctx->speech_decoder.codebooks[k] = books[size_t(k)].data();
    ctx->speech_decoder.dims.codebook_entries = 2048;
    ctx->speech_decoder.dims.codebook_dim = 256;
    ctx->speech_decoder.loaded = 1;
    ASSERT_EQ(qwen_speech_encoder_encode_reference(ctx, wav.c_str(), &codes, &frames), 0);
    ASSERT_EQ(frames, 2);
    const std::vector<int32_t> viaContext(codes, codes + 32);
    free(codes);
    const std::vector<Reference> want = references(dir, path, {samples}, d.heads, d.window);
    EXPECT_EQ(viaContext, want[0].codes) << "closest choice margin " << want[0].margin;
    // A decoder whose codebooks have another width is refused.
    ctx->speech_decoder.dims.codebook_dim = 128;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_speech_encoder_encode(ctx, samples.data(), int32_t(samples.size()), &codes, &frames), -1);
    testing::internal::GetCapturedStderr();
    free(ctx);
    // Summary and trace lines.
    const Codes traced = encode(samples, books, 2048, 0, 1);
    ASSERT_EQ(traced.status, 0);
    EXPECT_EQ(traced.values, viaContext);
    // The lengths trace 3917 samples: 979 after stride 4, then 195, 32, 4 and finally 2. The rates
    // are computed from the real clip length: 4 frames in 0.1632 s is 24.5 Hz and 2 frames is 12.3
    // Hz, slightly below the nominal 25 and 12.5.
    for (const char* line : {"[ENC] Input: 3917 samples\n", "[ENC] After initial conv: ch=64, len=3917\n",
                             "[ENC] After stage 0: ch=128, len=979\n", "[ENC] After stage 3: ch=1024, len=4\n",
                             "[ENC] After conv encoder: ch=512, len=4 (24.5 Hz)\n", "[ENC] Transformer L0 out [:5]: [",
                             "[ENC] After transformer: ch=512, len=4\n", "[ENC] After downsample: len=2 (12.3 Hz)\n",
                             "  Speech encoder: 3917 samples \xE2\x86\x92 2 frames (16 codebooks)\n",
                             "[ENC] ref_codes frame 0: [", "[ENC] ref_codes frame 1: ["})
        EXPECT_NE(traced.log.find(line), std::string::npos) << line << "\n" << traced.log;
    const std::string first = "[ENC] ref_codes frame 0: [" + std::to_string(traced.values[0]) + ", " +
                              std::to_string(traced.values[1]) + ", ";
    EXPECT_NE(traced.log.find(first), std::string::npos) << traced.log;
}

TEST_F(SpeechEncoder, OptionalBiasesAndScalesMayBeAbsent) {
    const qwen_speech_encoder_dims d = narrow();
    TensorSet set = speechModel(d, kNarrowBook, 53);
    for (auto it = set.tensors.begin(); it != set.tensors.end();) {
        const std::string& n = it->first;
        // The prefix with the dot after "encoder" twice matches convolution layers but not
        // "encoder.encoder_transformer", whose layer norm biases are required and must survive.
        const bool convBias = n.rfind("encoder.encoder.layers.", 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".bias";
        // Each of the two transformer layers loses a different scale and keeps its other one, so
        // presence has to be decided per tensor and not once for the model.
        const bool scale = n == "encoder.encoder_transformer.layers.1.self_attn_layer_scale.scale" ||
                           n == "encoder.encoder_transformer.layers.0.mlp_layer_scale.scale";
        // Erasing returns the next element, so the loop must not advance again. The reference n
        // dies with the erased entry, which is why both conditions are worked out beforehand.
        it = convBias || scale ? set.tensors.erase(it) : std::next(it);
    }
    // Guards the test itself: if the tensor names changed, the filter would match nothing and the
    // test would pass without testing absence.
    ASSERT_EQ(set.tensors.count("encoder.encoder.layers.14.conv.bias"), 0u);
    const std::string path = write(set);
    ASSERT_EQ(loadFile(path, d), 0);
    expectReference(path, {testSignal(5000, 2)}, {2}, codebooksOf(set, kNarrowBook, d.codebook_dim), kNarrowBook, d);
}

TEST_F(SpeechEncoder, EqualDistancesGoToTheLowerIndex) {
    const qwen_speech_encoder_dims d = narrow();
    const TensorSet set = speechModel(d, kNarrowBook, 59);
    ASSERT_EQ(loadFile(write(set), d), 0);
    // Every codeword far away except the zero vectors at the listed indices.
    const struct {
        // The pairs cover neighbours, a single winner and both ends of the 64-entry table; a
        // search that works in blocks has to keep the lower index across block borders as well.
        std::vector<int32_t> zeros;
        int32_t chosen;
    } cases[] = {{{5, 9}, 5}, {{9}, 9}, {{0, 63}, 0}, {{40, 41, 42}, 40}};
    for (const auto& c : cases) {
        std::vector<std::vector<float>> books(16, std::vector<float>(size_t(kNarrowBook) * size_t(d.codebook_dim), 1000.0f));
        for (auto& book : books)
            for (int32_t z : c.zeros) std::fill_n(book.begin() + z * d.codebook_dim, d.codebook_dim, 0.0f);
        const Codes got = encode(testSignal(3 * 1920, 1), books, kNarrowBook);
        ASSERT_EQ(got.status, 0);
        ASSERT_EQ(got.frames, 3);
        // Choosing a zero codeword subtracts nothing, so the residual reaches the next codebook
        // unchanged and the same tie arises there. That is why one expected index holds for all 16
        // codes of every frame.
        for (int32_t code : got.values) EXPECT_EQ(code, c.chosen);
    }
}

TEST_F(SpeechEncoder, LoadRefusesMissingMistypedAndMisshapenTensors) {
    const qwen_speech_encoder_dims d = narrow();
    struct Case {
        const char* tensor;
        enum { Drop, F16, Reshape } change;
        const char* message;
    };
    const Case cases[] = {
        {"encoder.encoder_transformer.layers.1.self_attn.q_proj.weight", Case::Drop,
         "Error: missing speech encoder weight: encoder.encoder_transformer.layers.1.self_attn.q_proj.weight\n"},
        {"encoder.encoder_transformer.layers.0.post_attention_layernorm.bias", Case::Drop, "post_attention_layernorm.bias"},
        {"encoder.downsample.conv.weight", Case::F16, "encoder.downsample.conv.weight is F16, expected F32"},
        {"encoder.encoder.layers.6.conv.weight", Case::Reshape, "encoder.encoder.layers.6.conv.weight has the wrong shape"},
        {"encoder.quantizer.acoustic_residual_vector_quantizer.input_proj.weight", Case::Reshape, "acoustic"},
    };
    const TensorSet good = speechModel(d, kNarrowBook, 61);
    const auto books = codebooksOf(good, kNarrowBook, d.codebook_dim);
    for (const Case& c : cases) {
        ASSERT_EQ(loadFile(write(good, "good.safetensors"), d), 0);  // a failed load also empties a loaded encoder
        TensorSet set = good;
        // This refers into the map, so it is no longer valid once the Drop branch has erased the
        // entry. Only the other two branches use it, and a case takes exactly one branch.
        Tensor& t = set.tensors[c.tensor];
        if (c.change == Case::Drop) set.tensors.erase(c.tensor);
        if (c.change == Case::F16) {
            t.dtype = "F16";
            // Halving the bytes keeps the file consistent for 2-byte elements, so the refusal must
            // come from the type and not from a size mismatch.
            t.bytes.resize(t.bytes.size() / 2);
        }
        // Swapping two dimensions keeps the element count and the byte size valid. It is a real
        // change just where the two differ, as in the chosen tensors: 16 by 8 by 10 for the
        // convolution and 8 by 16 by 1 for the projection.
        if (c.change == Case::Reshape) std::swap(t.shape[0], t.shape[1]);
        std::string log;
        EXPECT_EQ(loadFile(write(set, "bad.safetensors"), d, &log), -1) << c.tensor;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(g_encoder.loaded, 0);
        const Codes after = encode(testSignal(1920, 1), books, kNarrowBook);
        EXPECT_EQ(after.status, -1);
        EXPECT_EQ(after.log, "ERROR: Speech encoder not loaded\n");
    }
}

TEST_F(SpeechEncoder, RefusesClipsBeyondTheRotaryTableAndEncodesEmptyOnes) {
    qwen_speech_encoder_dims d = narrow();
    // The limit counts transformer frames, before the final halving. 9600 samples give exactly 10
    // and pass; 10560 give 11 and are refused.
    d.max_positions = 10;  // 10 frames of 40 ms
    const TensorSet set = speechModel(d, kNarrowBook, 67);
    ASSERT_EQ(loadFile(write(set), d), 0);
    const auto books = codebooksOf(set, kNarrowBook, d.codebook_dim);
    EXPECT_EQ(encode(testSignal(10 * 960, 1), books, kNarrowBook).status, 0);
    const Codes tooLong = encode(testSignal(11 * 960, 1), books, kNarrowBook);
    EXPECT_EQ(tooLong.status, -1);
    EXPECT_NE(tooLong.log.find("too long for the speech encoder"), std::string::npos) << tooLong.log;
    const Codes empty = encode({}, books, kNarrowBook);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.frames, 0);
    // A missing codebook is refused rather than read.
    std::vector<std::vector<float>> missing = books;
    const float* ptrs[16];
    for (int k = 0; k < 16; ++k) ptrs[k] = k == 7 ? nullptr : missing[size_t(k)].data();
    int32_t* out = nullptr;
    int32_t frames = -1;
    const std::vector<float> clip = testSignal(1920, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_speech_encoder_encode_with(clip.data(), 1920, ptrs, kNarrowBook, 1, 0, &out, &frames), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("codebook 7"), std::string::npos);
    // A refused call must leave the caller's frame count as it was.
    EXPECT_EQ(frames, -1);
}

TEST_F(SpeechEncoder, ViewsOutliveTheCallersHandleUntilRelease) {
    const qwen_speech_encoder_dims d = narrow();
    const TensorSet set = speechModel(d, kNarrowBook, 71);
    const std::string path = write(set);
    const auto books = codebooksOf(set, kNarrowBook, d.codebook_dim);
    const std::vector<float> clip = testSignal(4000, 6);
    tovin_st* st = openFile(path);
    ASSERT_EQ(qwen_speech_encoder_load_dims(st, 1, &d), 0);
    const Codes before = encode(clip, books, kNarrowBook);
    // The model is unloaded (its handle closed) and its file replaced on disk.
    tovin_st_close(st);
    // Removing the file before writing the new one matters: opening the existing file for writing
    // would truncate it in place, under anything that still maps it. The replacement has another
    // seed and so other weights, so an encoder that reopened the path would be expected to give
    // different codes.
    std::filesystem::remove(path);
    write(speechModel(d, kNarrowBook, 72));
    const Codes after = encode(clip, books, kNarrowBook);
    ASSERT_EQ(after.status, 0);
    EXPECT_EQ(after.values, before.values);
    qwen_speech_encoder_release();
    EXPECT_EQ(g_encoder.loaded, 0);
    EXPECT_EQ(g_encoder.files, nullptr);
    EXPECT_EQ(encode(clip, books, kNarrowBook).status, -1);
}

TEST_F(SpeechEncoder, WavReferenceIsEncodedUntrimmedAt24kHzOnly) {
    const qwen_speech_encoder_dims d = narrow();
    const TensorSet set = speechModel(d, kNarrowBook, 73);
    ASSERT_EQ(loadFile(write(set), d), 0);
    const auto books = codebooksOf(set, kNarrowBook, d.codebook_dim);
    const float* ptrs[16];
    for (int k = 0; k < 16; ++k) ptrs[k] = books[size_t(k)].data();
    // 4 s with a silent last second: trimming would shorten it, registration must not.
    std::vector<float> clip = testSignal(4 * 24000, 12);
    // The 96000 samples give 50 frames. With the silent second cut off, 72000 samples would give
    // 37, so the frame count below reveals trimming.
    std::fill(clip.begin() + 3 * 24000, clip.end(), 0.0f);
    clip = pcm16(clip);
    const std::string ok = (dir / "ref.wav").string(), wrong = (dir / "ref44.wav").string();
    writeWav16(ok, clip, 24000);
    writeWav16(wrong, clip, 44100);
    int32_t* codes = nullptr;
    int32_t frames = 0;
    ASSERT_EQ(qwen_speech_encoder_encode_wav(ok.c_str(), ptrs, kNarrowBook, 1, 0, &codes, &frames), 0);
    const Codes direct = encode(clip, books, kNarrowBook);
    EXPECT_EQ(frames, 50);
    EXPECT_EQ(std::vector<int32_t>(codes, codes + size_t(frames) * 16), direct.values);
    free(codes);
    // Reset so that the final check can tell that the refused file left the pointer untouched.
    // That file has the same samples and differs in the rate stated in its header.
    codes = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_speech_encoder_encode_wav(wrong.c_str(), ptrs, kNarrowBook, 1, 0, &codes, &frames), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("got 44100 Hz"), std::string::npos);
    EXPECT_EQ(codes, nullptr);
}

TEST_F(SpeechEncoder, ConcurrentEncodesAgreeWithSerialOnes) {
    const qwen_speech_encoder_dims d = narrow();
    const TensorSet set = speechModel(d, kNarrowBook, 79);
    ASSERT_EQ(loadFile(write(set), d), 0);
    const auto books = codebooksOf(set, kNarrowBook, d.codebook_dim);
    const std::vector<std::vector<float>> clips = {testSignal(9000, 1), testSignal(13000, 2), testSignal(5000, 3)};
    std::vector<std::vector<int32_t>> serial;
    for (const auto& clip : clips) serial.push_back(encode(clip, books, kNarrowBook).values);
    // Sized before the threads start: each thread writes only its own element and the outer vector
    // never reallocates, so no lock is needed.
    std::vector<std::vector<int32_t>> parallel(clips.size());
    {
        // The threads call the library directly because encode() captures stderr, which is shared
        // by the whole process.
        const float* ptrs[16];
        for (int k = 0; k < 16; ++k) ptrs[k] = books[size_t(k)].data();
        std::vector<std::thread> threads;
        // The index is captured by value since the loop changes it while threads run. Everything
        // captured by reference outlives them because they are joined before this block ends.
        for (size_t i = 0; i < clips.size(); ++i)
            threads.emplace_back([&, i] {
                for (int round = 0; round < 3; ++round) {
                    int32_t* codes = nullptr;
                    int32_t frames = 0;
                    if (qwen_speech_encoder_encode_with(clips[i].data(), int32_t(clips[i].size()), ptrs, kNarrowBook, 1,
                                                        0, &codes, &frames) != 0)
                        return;
                    parallel[i].assign(codes, codes + size_t(frames) * 16);
                    free(codes);
                }
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(parallel, serial);
}

// The engine's path end to end: codebooks as the speech decoder loads them from the same speech
// tokenizer file (EMA sums over usage), the encoder on the context, a 24 kHz WAV in.
TEST_F(SpeechEncoder, EncodesAgainstTheDecodersCodebooks) {
    const qwen_speech_encoder_dims d = narrow();
    TensorSet set = speechModel(d, kNarrowBook, 83);
    // One codebook entry never used: the decoder divides its sum by 1e-5 instead of 0.
    std::vector<float> usage = set.f32("decoder.quantizer.rvq_rest.vq.layers.3._codebook.cluster_usage");
    std::vector<float> sums = set.f32("decoder.quantizer.rvq_rest.vq.layers.3._codebook.embedding_sum");
    usage[17] = 0.0f;
    // Scaling the sums of entry 17 by the same 1e-5 cancels the decoder's floor: a sum of 0.6
    // becomes 6e-6, and 6e-6 / 1e-5 is 0.6 again. Without it the codeword would be about 100000
    // times too large and would never be the nearest.
    for (int32_t i = 0; i < d.codebook_dim; ++i) sums[size_t(17 * d.codebook_dim + i)] *= 1e-5f;
    set.putF32("decoder.quantizer.rvq_rest.vq.layers.3._codebook.cluster_usage", {kNarrowBook}, usage);
    set.putF32("decoder.quantizer.rvq_rest.vq.layers.3._codebook.embedding_sum", {kNarrowBook, d.codebook_dim}, sums);
    const std::string path = write(set);
    auto* ctx = static_cast<qwen_tts_ctx*>(calloc(1, sizeof(qwen_tts_ctx)));
    ASSERT_NE(ctx, nullptr);
    ctx->quiet = 1;
    ctx->codec_st = openFile(path);
    qwen_sd_dims dims = qwen_sd_dims_production(8, 64, 10000.0f, 1e-5f, kNarrowBook);
    // The decoder's codebook width has to equal the encoder's, since encoding through the context
    // refuses a mismatch.
    dims.codebook_dim = d.codebook_dim;
    char err[256] = {0};
    testing::internal::CaptureStderr();
    const int decoderLoaded = qwen_speech_decoder_load_dims(&ctx->speech_decoder, ctx->codec_st, &dims, 1, err, sizeof err);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(decoderLoaded, 0) << err;
    ASSERT_EQ(qwen_speech_encoder_load_dims(ctx->codec_st, 1, &d), 0);
    const std::vector<float> clip = pcm16(testSignal(6 * 1920 + 300, 4));
    const std::string wav = (dir / "ref.wav").string();
    writeWav16(wav, clip, 24000);
    int32_t* codes = nullptr;
    int32_t frames = 0;
    ASSERT_EQ(qwen_speech_encoder_encode_reference(ctx, wav.c_str(), &codes, &frames), 0);
    ASSERT_EQ(frames, 6);
    const std::vector<int32_t> got(codes, codes + 6 * 16);
    free(codes);
    // The decoder is freed while the tensor file it was loaded from is still open. The reference
    // then reads the same file from disk, so both sides start from the same sums and usage counts.
    qwen_speech_decoder_free(&ctx->speech_decoder);
    tovin_st_close(ctx->codec_st);
    free(ctx);
    const std::vector<Reference> want = references(dir, path, {clip}, d.heads, d.window);
    EXPECT_EQ(got, want[0].codes) << "closest choice margin " << want[0].margin;
}
