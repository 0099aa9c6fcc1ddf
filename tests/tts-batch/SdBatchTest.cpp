// Batched streaming decoding against per-stream decoding on the small random speech decoder.
#include "tests/tts-batch/BatchFixture.hpp"
#include "tests/tts-batch/BatchRows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tts-codec/SdTestModel.hpp"
#include "tts-service/batch/qwen_sd_batch.h"
#include "tts-service/batch/qwen_sd_ragged.h"
#include "tts-service/codec/cs_stages.h"
#include "tts-service/codec/sd_conv.h"
#include "tts-service/codec/sd_pretransformer.h"
#include "tts-service/codec/sd_stream_parts.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_profile.h"

using namespace tts_batch_test;

namespace {

std::vector<float> decodeAlone(const qwen_speech_decoder* dec, const std::vector<int32_t>& codes, int frames) {
    qwen_sd_stream s;
    qwen_sd_stream_init(&s);
    float* samples = nullptr;
    int count = 0;
    EXPECT_EQ(qwen_sd_decode_stream(dec, &s, codes.data(), frames, 1, &samples, &count), 0);
    std::vector<float> out(samples, samples + count);
    free(samples);
    qwen_sd_stream_free(&s);
    return out;
}

// The key=value fields of a trace line.
std::map<std::string, double> fields(const std::string& line) {
    std::map<std::string, double> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
    }
    return out;
}

float worst(const float* a, const std::vector<float>& b) {
    float w = 0;
    for (size_t i = 0; i < b.size(); ++i) w = std::max(w, std::fabs(a[i] - b[i]));
    return w;
}

// Forgets every once-per-process switch the decoders read.
void forgetSwitches() {
    qwen_sd_switches_reset_for_tests();
    sd_conv_reset_switches();
    qwen_sd_conv_reset_latches();
    cs_reset_switches();
    rag_reset_switches();
}

}  // namespace

TEST(SdBatch, RaggedSlotsEqualPerStreamDecoding) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    std::vector<int32_t> a = tessaril::test::randomCodes(1, 2048, 5), b = tessaril::test::randomCodes(3, 2048, 6);
    qwen_sd_stream sa, sb;
    qwen_sd_stream_init(&sa);
    qwen_sd_stream_init(&sb);
    qwen_sd_batch_slot slots[3] = {{&sa, a.data(), 1, nullptr, 7, 7}, {nullptr, nullptr, 0, nullptr, 7, 7},
                                   {&sb, b.data(), 3, nullptr, 7, 7}};
    ASSERT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 3), 0);
    EXPECT_EQ(slots[0].n_samples, 1920u);
    EXPECT_EQ(slots[2].n_samples, 5760u);
    EXPECT_EQ(slots[1].audio, nullptr);
    EXPECT_EQ(slots[1].n_samples, 0u);
    EXPECT_EQ(slots[1].status, 0);
    EXPECT_LE(worst(slots[0].audio, decodeAlone(dec, a, 1)), 1e-5f);
    EXPECT_LE(worst(slots[2].audio, decodeAlone(dec, b, 3)), 1e-5f);
    for (auto& s : slots) free(s.audio);
    qwen_sd_stream_free(&sa);
    qwen_sd_stream_free(&sb);
}

// Every call clears the outputs of all its slots first. With no slot active it returns 0 having decoded
// nothing; with one active slot among several the single-stream decoder takes it (its trace line, its
// very samples) and the others come back empty with status 0.
TEST(SdBatch, EverySlotsOutputsAreClearedAndOneActiveSlotIsDecodedAlone) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    const std::vector<int32_t> codes = tessaril::test::randomCodes(2, 2048, 13);
    const struct {
        const char* what;
        int frames[3];
    } cases[] = {{"none active", {0, -2, 0}}, {"the middle slot alone", {0, 2, -1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qwen_sd_stream streams[3];
        qwen_sd_batch_slot slots[3];
        float junk = 0.0f;
        for (int i = 0; i < 3; ++i) {
            qwen_sd_stream_init(&streams[i]);
            slots[i] = {&streams[i], codes.data(), c.frames[i], &junk, 99, 5};
        }
        std::string err;
        {
            // Traced, so that the decoder that ran names itself.
            ScopedEnv phase("QWEN_SD_PHASE", "1");
            forgetSwitches();
            err = captureStderr([&] { EXPECT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 3), 0); });
        }
        forgetSwitches();
        EXPECT_EQ(err.find("path=ragged"), std::string::npos) << err;
        EXPECT_EQ(err.find("[SDPHASE]") != std::string::npos, c.frames[1] > 0) << err;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(slots[i].status, 0) << i;
            if (c.frames[i] < 1) {
                EXPECT_EQ(slots[i].audio, nullptr) << i;
                EXPECT_EQ(slots[i].n_samples, 0u) << i;
                EXPECT_EQ(streams[i].position, 0) << i;
                continue;
            }
            ASSERT_EQ(slots[i].n_samples, 3840u);
            EXPECT_EQ(std::vector<float>(slots[i].audio, slots[i].audio + 3840), decodeAlone(dec, codes, 2));
            free(slots[i].audio);
        }
        for (qwen_sd_stream& st : streams) qwen_sd_stream_free(&st);
    }
}

// Codebook lookup of the batched frames: a code of -1 or of the codebook's size adds nothing to its frame
// (the two give the same row, a valid code another), and a frame of invalid codes only is a zero row.
TEST(SdBatch, CodesOutsideTheCodebookAddNothing) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    const int E = dec->dims.codebook_entries, Mq = dec->dims.quant_dim;
    const std::vector<int32_t> valid = tessaril::test::randomCodes(1, E, 77);
    const auto row = [&](const std::vector<int32_t>& frame) {
        std::vector<float> z((size_t)Mq);
        EXPECT_EQ(sd_dequantize(dec, frame.data(), 1, z.data()), 0);
        return z;
    };
    const auto with = [&](int index, int32_t code) {
        std::vector<int32_t> f = valid;
        f[(size_t)index] = code;
        return f;
    };
    for (int index : {0, 5, 15}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(row(with(index, -1)), row(with(index, E)));
        EXPECT_NE(row(with(index, -1)), row(valid));
    }
    const struct {
        int32_t code;
    } invalid[] = {{-1}, {E}, {E + 100}};
    for (const auto& c : invalid) {
        const std::vector<float> z = row(std::vector<int32_t>(QWEN_SD_CODEBOOKS, c.code));
        EXPECT_EQ(z, std::vector<float>((size_t)Mq, 0.0f)) << c.code;
    }
}

// The pre-transformer of a batched call keeps each stream's own window: a stream whose cache is too
// short for its new frame keeps positions 129 to 199 in rows 0 to 70 (its start moves to 129) while the
// fresh stream beside it starts at 0; each advances by its own frames; and a frame at position 100
// attends to positions 29 to 100 only.
TEST(SdBatch, ThePreTransformerKeepsEachStreamsWindow) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    const qwen_sd_dims& d = dec->dims;
    ASSERT_EQ(d.window, 72);
    const int W = d.heads * d.head_dim, C = d.latent_dim;
    // A stream at `position` whose cache holds the positions from `start` on in `capacity` rows.
    const auto stream = [&](int position, int start, int capacity, uint32_t seed) {
        qwen_sd_stream s;
        std::memset(&s, 0, sizeof s);
        s.dims = d;
        s.position = position;
        s.start = start;
        s.capacity = capacity;
        s.kv_width = W;
        s.kv_layers = d.layers;
        std::vector<float> rows = randomRows(capacity, W, seed, 0.5f);
        for (int l = 0; l < d.layers; ++l) {
            s.k_cache[l] = (float*)aligned_alloc(64, (size_t)capacity * W * sizeof(float));
            s.v_cache[l] = (float*)aligned_alloc(64, (size_t)capacity * W * sizeof(float));
            std::memcpy(s.k_cache[l], rows.data(), rows.size() * sizeof(float));
            std::memcpy(s.v_cache[l], rows.data(), rows.size() * sizeof(float));
        }
        return s;
    };
    const std::vector<float> x = randomRows(3, C, 71, 0.5f);
    std::vector<float> y((size_t)3 * C);
    {
        qwen_sd_stream moved = stream(200, 100, 100, 72), fresh;
        std::memset(&fresh, 0, sizeof fresh);
        const std::vector<float> kept(moved.k_cache[0] + (size_t)29 * W, moved.k_cache[0] + (size_t)100 * W);
        qwen_sd_stream* streams[2] = {&moved, &fresh};
        const int lengths[2] = {1, 2};
        ASSERT_EQ(sd_pretransformer_run_batch(dec, streams, lengths, 2, x.data(), y.data()), 0);
        EXPECT_EQ(moved.start, 129);
        EXPECT_EQ(moved.capacity, 100);
        EXPECT_EQ(moved.position, 201);
        EXPECT_EQ(fresh.position, 2);
        EXPECT_EQ(fresh.start, 0);
        EXPECT_EQ(std::memcmp(moved.k_cache[0], kept.data(), kept.size() * sizeof(float)), 0);
        qwen_sd_stream_free(&moved);
        qwen_sd_stream_free(&fresh);
    }
    // One frame at position 100 beside a fresh stream, with one cached position changed in every layer.
    const auto at100 = [&](int changed) {
        qwen_sd_stream s = stream(100, 0, 200, 73), other;
        std::memset(&other, 0, sizeof other);
        for (int l = 0; l < d.layers && changed >= 0; ++l)
            for (int i = 0; i < W; ++i) {
                s.k_cache[l][(size_t)changed * W + i] += 0.25f;
                s.v_cache[l][(size_t)changed * W + i] -= 0.5f;
            }
        qwen_sd_stream* streams[2] = {&s, &other};
        const int lengths[2] = {1, 1};
        std::vector<float> out((size_t)2 * C);
        EXPECT_EQ(sd_pretransformer_run_batch(dec, streams, lengths, 2, x.data(), out.data()), 0);
        qwen_sd_stream_free(&s);
        qwen_sd_stream_free(&other);
        return std::vector<float>(out.begin(), out.begin() + C);
    };
    const std::vector<float> base = at100(-1);
    const struct {
        int position;
        bool seen;
    } rows[] = {{0, false}, {28, false}, {29, true}, {99, true}};
    for (const auto& r : rows) {
        const std::vector<float> got = at100(r.position);
        EXPECT_EQ(got != base, r.seen) << "position " << r.position;
    }
}

// The output is clipped to [-1, 1] (here an output bias far past either end puts every sample there), and a
// decoder without its final activation or output convolution fails the call with -1 and no audio.
TEST(SdBatch, SamplesAreClippedAndAMissingFinalWeightFails) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    ASSERT_NE(dec->out_conv_b, nullptr);
    std::vector<int32_t> a = tessaril::test::randomCodes(1, 2048, 41), b = tessaril::test::randomCodes(2, 2048, 42);
    struct Case {
        const char* name;
        float bias;       // the output bias, 0 for the decoder's own
        const char* gone; // the final weight taken away
        int rc;
        float every;      // the value of every sample on success
    };
    const Case cases[] = {{"above", 5.0f, nullptr, 0, 1.0f},
                          {"below", -5.0f, nullptr, 0, -1.0f},
                          {"no snake alpha", 0.0f, "alpha", -1, 0.0f},
                          {"no snake beta", 0.0f, "beta", -1, 0.0f},
                          {"no output convolution", 0.0f, "conv", -1, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qwen_speech_decoder copy = *dec;
        const float bias = c.bias;
        if (c.bias != 0.0f) copy.out_conv_b = &bias;
        if (c.gone && std::strcmp(c.gone, "alpha") == 0) copy.final_snake_alpha = nullptr;
        if (c.gone && std::strcmp(c.gone, "beta") == 0) copy.final_snake_beta = nullptr;
        if (c.gone && std::strcmp(c.gone, "conv") == 0) copy.out_conv_w = nullptr;
        qwen_sd_stream sa, sb;
        qwen_sd_stream_init(&sa);
        qwen_sd_stream_init(&sb);
        qwen_sd_batch_slot slots[2] = {{&sa, a.data(), 1, nullptr, 0, 0}, {&sb, b.data(), 2, nullptr, 0, 0}};
        EXPECT_EQ(qwen_speech_decoder_decode_streaming_batch(&copy, slots, 2), c.rc);
        if (c.rc == 0) {
            ASSERT_EQ(slots[0].n_samples, 1920u);
            ASSERT_EQ(slots[1].n_samples, 3840u);
            for (const auto& slot : slots)
                for (size_t i = 0; i < slot.n_samples; ++i) ASSERT_EQ(slot.audio[i], c.every) << i;
        } else {
            for (const auto& slot : slots) EXPECT_EQ(slot.audio, nullptr);
        }
        for (auto& slot : slots) free(slot.audio);
        qwen_sd_stream_free(&sa);
        qwen_sd_stream_free(&sb);
    }
}

TEST(SdBatch, TwoCallsContinueTheStreamLikeOne) {
    // Each call holds a second stream too, so both calls run the ragged path.
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    std::vector<int32_t> codes = tessaril::test::randomCodes(4, 2048, 8), other = tessaril::test::randomCodes(2, 2048, 3);
    std::vector<float> whole = decodeAlone(dec, codes, 4), otherWhole = decodeAlone(dec, other, 2);
    ASSERT_EQ(whole.size(), 4u * 1920);
    qwen_sd_stream s, t;
    qwen_sd_stream_init(&s);
    qwen_sd_stream_init(&t);
    std::vector<float> joined, otherJoined;
    for (int half = 0; half < 2; ++half) {
        qwen_sd_batch_slot slots[2] = {{&s, codes.data() + (size_t)half * 32, 2, nullptr, 0, 0},
                                       {&t, other.data() + (size_t)half * 16, 1, nullptr, 0, 0}};
        ASSERT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 2), 0);
        ASSERT_EQ(slots[0].n_samples, 3840u);
        ASSERT_EQ(slots[1].n_samples, 1920u);
        joined.insert(joined.end(), slots[0].audio, slots[0].audio + slots[0].n_samples);
        otherJoined.insert(otherJoined.end(), slots[1].audio, slots[1].audio + slots[1].n_samples);
        for (auto& slot : slots) free(slot.audio);
    }
    EXPECT_LE(worst(joined.data(), whole), 1e-5f);
    EXPECT_LE(worst(otherJoined.data(), otherWhole), 1e-5f);
    EXPECT_EQ(s.position, 4);
    EXPECT_EQ(t.position, 2);
    EXPECT_EQ(s.frames_done, 4);
    EXPECT_EQ(s.samples_done, 4 * 1920);
    EXPECT_EQ(t.frames_done, 2);
    EXPECT_EQ(t.samples_done, 2 * 1920);
    // The streams stay the single-stream decoder's: a third frame decoded alone continues them.
    std::vector<int32_t> more = tessaril::test::randomCodes(1, 2048, 4);
    float* samples = nullptr;
    int count = 0;
    ASSERT_EQ(qwen_sd_decode_stream(dec, &t, more.data(), 1, 1, &samples, &count), 0);
    std::vector<int32_t> three = other;
    three.insert(three.end(), more.begin(), more.end());
    std::vector<float> threeAlone = decodeAlone(dec, three, 3);
    EXPECT_LE(worst(samples, std::vector<float>(threeAlone.begin() + 3840, threeAlone.end())), 1e-5f);
    EXPECT_EQ(t.frames_done, 3);
    EXPECT_EQ(t.samples_done, 3 * 1920);
    free(samples);
    qwen_sd_stream_free(&s);
    qwen_sd_stream_free(&t);
}

TEST(SdBatch, ManyStreamsOverReusedBlocksEqualEachStreamAlone) {
    // Eight streams of different lengths, in two calls, so the calls' arrays are large enough to be
    // kept between calls. The thread's kept blocks are filled with NaN first: a stage that read an
    // array before writing it would put NaN into the audio.
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    const size_t MB = (size_t)1 << 20;
    sd_kept_release();
    std::vector<void*> poison;
    for (size_t mb : {1, 2, 3, 4, 6, 8, 12, 16, 24, 32}) {
        void* p = sd_kept_alloc(mb * MB);
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < mb * MB / sizeof(float); ++i) ((float*)p)[i] = NAN;
        poison.push_back(p);
    }
    for (void* p : poison) sd_kept_free(p);
    ASSERT_GT(sd_kept_bytes(), 100 * MB);
    const int first[8] = {6, 1, 8, 3, 7, 2, 5, 8}, second[8] = {2, 7, 1, 4, 8, 6, 3, 1};
    std::vector<std::vector<int32_t>> codes;
    std::vector<qwen_sd_stream> streams(8);
    std::vector<std::vector<float>> joined(8);
    for (int i = 0; i < 8; ++i) {
        codes.push_back(tessaril::test::randomCodes(first[i] + second[i], 2048, 40 + (unsigned)i));
        qwen_sd_stream_init(&streams[(size_t)i]);
    }
    for (int call = 0; call < 2; ++call) {
        std::vector<qwen_sd_batch_slot> slots;
        for (int i = 0; i < 8; ++i)
            slots.push_back({&streams[(size_t)i], codes[(size_t)i].data() + (call == 0 ? 0 : (size_t)first[i] * 16),
                             call == 0 ? first[i] : second[i], nullptr, 0, 0});
        ASSERT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots.data(), 8), 0);
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(slots[(size_t)i].n_samples, (uint32_t)slots[(size_t)i].n_frames * 1920u);
            joined[(size_t)i].insert(joined[(size_t)i].end(), slots[(size_t)i].audio,
                                     slots[(size_t)i].audio + slots[(size_t)i].n_samples);
            free(slots[(size_t)i].audio);
        }
    }
    EXPECT_GT(sd_kept_bytes(), 0u);
    for (int i = 0; i < 8; ++i) {
        const std::vector<float> alone = decodeAlone(dec, codes[(size_t)i], first[i] + second[i]);
        ASSERT_EQ(joined[(size_t)i].size(), alone.size());
        for (float v : joined[(size_t)i]) ASSERT_FALSE(std::isnan(v)) << "stream " << i;
        EXPECT_LE(worst(joined[(size_t)i].data(), alone), 1e-5f) << "stream " << i;
        qwen_sd_stream_free(&streams[(size_t)i]);
    }
    sd_kept_release();
}

TEST(SdBatch, EveryCallIsOneDecoderRegionOfTheCostMap) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    std::vector<int32_t> a = tessaril::test::randomCodes(2, 2048, 41), b = tessaril::test::randomCodes(1, 2048, 42);
    const int32_t saved = qwen_costmap_level_v;
    qwen_costmap_level_v = 1;
    const int depth = qwen_region_depth();
    // Ragged, and delegated stream by stream (the windowed switch hands every slot to the
    // single-stream decoder): either way the whole call is one decoder.total region.
    for (const char* windowed : {"0", "1"}) {
        ScopedEnv env("QWEN_SD_WINDOWED", windowed);
        qwen_sd_stream sa, sb;
        qwen_sd_stream_init(&sa);
        qwen_sd_stream_init(&sb);
        qwen_region_stat before{}, after{};
        qwen_region_stat_get(QWEN_RGN_DECODER_TOTAL, &before);
        const int component = qwen_mm_component_get();
        qwen_sd_batch_slot slots[2] = {{&sa, a.data(), 2, nullptr, 0, 0}, {&sb, b.data(), 1, nullptr, 0, 0}};
        EXPECT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 2), 0) << windowed;
        ASSERT_EQ(qwen_region_stat_get(QWEN_RGN_DECODER_TOTAL, &after), 1);
        EXPECT_EQ(after.calls - before.calls, 1) << "QWEN_SD_WINDOWED=" << windowed;
        EXPECT_EQ(after.nest_mismatch, before.nest_mismatch);
        EXPECT_EQ(qwen_region_depth(), depth);
        EXPECT_EQ(qwen_mm_component_get(), component);  // the caller's component is restored
        EXPECT_EQ(slots[0].n_samples, 3840u);
        EXPECT_EQ(slots[1].n_samples, 1920u);
        for (auto& slot : slots) free(slot.audio);
        qwen_sd_stream_free(&sa);
        qwen_sd_stream_free(&sb);
    }
    qwen_costmap_level_v = saved;
}

TEST(SdBatch, AStreamPastTheLastPositionFailsAlone) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    std::vector<int32_t> codes = tessaril::test::randomCodes(2, 2048, 9);
    qwen_sd_stream late, fresh;
    qwen_sd_stream_init(&late);
    qwen_sd_stream_init(&fresh);
    late.position = dec->dims.max_positions - 1;  // one more frame fits, two do not
    qwen_sd_batch_slot slots[2] = {{&late, codes.data(), 2, nullptr, 0, 0}, {&fresh, codes.data(), 2, nullptr, 0, 0}};
    EXPECT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 2), -1);
    EXPECT_EQ(slots[0].status, -1);
    EXPECT_EQ(slots[0].audio, nullptr);
    EXPECT_EQ(late.position, dec->dims.max_positions - 1);
    EXPECT_EQ(late.frames_done, 0);
    EXPECT_EQ(late.samples_done, 0);
    EXPECT_EQ(slots[1].status, 0);
    EXPECT_EQ(slots[1].n_samples, 3840u);
    EXPECT_EQ(fresh.frames_done, 2);
    EXPECT_EQ(fresh.samples_done, 3840);
    free(slots[1].audio);
    qwen_sd_stream_free(&late);
    qwen_sd_stream_free(&fresh);
    // Nothing to do.
    EXPECT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, nullptr, 0), 0);
}

TEST(SdBatch, PhaseTimingTracesARaggedCallInFiveLines) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    std::vector<int32_t> a = tessaril::test::randomCodes(1, 2048, 15), b = tessaril::test::randomCodes(3, 2048, 16);
    qwen_sd_stream sa, sb;
    qwen_sd_stream_init(&sa);
    qwen_sd_stream_init(&sb);
    std::string err, single;
    {
        ScopedEnv phase("QWEN_SD_PHASE", "1");
        qwen_sd_switches_reset_for_tests();
        sd_conv_reset_switches();
        qwen_sd_conv_reset_latches();
        // A traced single-stream call sets the sequence number and the warm flag the ragged lines
        // repeat; the ragged call itself changes neither.
        qwen_sd_stream sc;
        qwen_sd_stream_init(&sc);
        single = captureStderr([&] {
            float* samples = nullptr;
            int count = 0;
            ASSERT_EQ(qwen_sd_decode_stream(dec, &sc, a.data(), 1, 1, &samples, &count), 0);
            free(samples);
        });
        qwen_sd_stream_free(&sc);
        qwen_sd_batch_slot slots[2] = {{&sa, a.data(), 1, nullptr, 0, 0}, {&sb, b.data(), 3, nullptr, 0, 0}};
        err = captureStderr([&] { ASSERT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 2), 0); });
        for (auto& slot : slots) free(slot.audio);
    }
    qwen_sd_switches_reset_for_tests();
    sd_conv_reset_switches();
    qwen_sd_conv_reset_latches();
    qwen_sd_stream_free(&sa);
    qwen_sd_stream_free(&sb);
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"[SDPHASE]",
         "[SDPHASE] v=2 pid=%d seq=%lld path=%s group=%d frames=%d clock=CLOCK_MONOTONIC domain=S vq=%.3f "
         "preconv=%.3f inproj=%.3f pretf=%.3f outproj=%.3f conv=%.3f conv_cnext=%.3f conv_init=%.3f conv_up=%.3f "
         "sum=%.3f total=%.3f unacc=%.3f"},
        {"[SDUP]",
         "[SDUP] v=2 pid=%d seq=%lld path=%s group=%d frames=%d warm=%d convt=%.3f res1=%.3f res2=%.3f snake=%.3f "
         "resadd=%.3f alloc=%.3f final=%.3f sum=%.3f conv_up=%.3f direct_convt=%lld direct_dwconv=%lld "
         "fused_residual=%lld unacc=%.3f"},
        {"[SDRES1]",
         "[SDRES1] v=1 pid=%d group=%d frames=%d calls=%lld ext=%.3f conv=%.3f cut=%.3f sum=%.3f res1=%.3f "
         "cols_kept=%lld cols_convolved=%lld strip_calls=%lld split_input_calls=%lld discarded=%.1f%%"},
        {"[SDCONV]",
         "[SDCONV] v=2 pid=%d seq=%lld frames=%d im2col=%.3f gemm=%.3f gemm_k7=%.3f gemm_other=%.3f k7_calls=%lld "
         "other_calls=%lld bias=%.3f sum=%.3f res1_cat=%.3f im2col_MB=%.1f gemm_GMAC=%.2f"},
        {"[SDSNAKE]",
         "[SDSNAKE] v=1 pid=%d frames=%d snake_ms=%.3f expf=%lld vec_poly=%lld vec_libm=%lld scalar_tail=%lld "
         "libm_share=%.1f%%"},
    };
    // The five lines follow the shape lines, once each and in this order.
    std::vector<std::string> lines;
    int shapes = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[SDSHAPE] ", 0) == 0) ++shapes;
        else if (line.rfind("[SD", 0) == 0) lines.push_back(line);
    }
    EXPECT_EQ(shapes, 24);  // two convolutions of three units in four blocks
    ASSERT_EQ(lines.size(), formats.size()) << err.substr(0, 3000);
    std::map<std::string, std::map<std::string, double>> f;
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], formatRegex(formats[i].second))) << lines[i];
        f[formats[i].first] = fields(lines[i]);
    }
    EXPECT_NE(lines[0].find(" path=ragged group=2 frames=4 "), std::string::npos) << lines[0];
    // The single-stream call was its stream's first: warm afterwards, as its own line says.
    const size_t sup = single.find("[SDUP] v=1 pid=");
    ASSERT_NE(sup, std::string::npos) << single.substr(0, 2000);
    const size_t at = single.find(" seq=", sup);
    const std::string seq = single.substr(at, single.find(" warm=", sup) - at);
    EXPECT_NE(single.find(seq + " warm=1 ", sup), std::string::npos) << single.substr(sup, 300);
    EXPECT_NE(lines[0].find(seq + " path=ragged group=2 frames=4 "), std::string::npos) << seq << "\n" << lines[0];
    EXPECT_NE(lines[1].find(seq + " path=ragged group=2 frames=4 warm=1 "), std::string::npos) << seq << "\n" << lines[1];
    EXPECT_NE(lines[3].find(seq + " frames=4 "), std::string::npos) << lines[3];
    const auto& up = f["[SDUP]"];
    // Every figure is a part of the upsampler's time, and they add up to the printed sum.
    for (const char* k : {"convt", "res1", "res2", "snake", "resadd", "alloc"}) EXPECT_GE(up.at(k), 0.0) << k;
    EXPECT_GT(up.at("res1"), 0.0);
    // Each unit runs stage by stage under the trace: its kernel-1 convolution and residual add have their own time.
    EXPECT_GT(up.at("res2"), 0.0);
    EXPECT_GT(up.at("resadd"), 0.0);
    EXPECT_NEAR(up.at("sum"),
                up.at("convt") + up.at("res1") + up.at("res2") + up.at("snake") + up.at("resadd") + up.at("alloc"),
                0.01);
    EXPECT_LE(up.at("sum"), up.at("conv_up") + 0.01);
    EXPECT_NEAR(up.at("conv_up"), f["[SDPHASE]"].at("conv_up"), 0.0011);
    // The upsampling stage, the first convolution and the decoder blocks with the final stage are
    // three parts of the convolutional decoder's time, none counted twice.
    const auto& phase = f["[SDPHASE]"];
    EXPECT_LE(phase.at("conv_cnext") + phase.at("conv_init") + phase.at("conv_up"), phase.at("conv") + 0.0031);
    EXPECT_GT(phase.at("conv_cnext"), 0.0);
    EXPECT_NEAR(f["[SDRES1]"].at("res1"), up.at("res1"), 0.0011);
    EXPECT_EQ(f["[SDRES1]"].at("cols_convolved"), 0.0);  // no residual strips on this path
    const auto& conv = f["[SDCONV]"];
    // Kernel 7: the first convolution and the twelve units' first; others: the pre-convolution and
    // the twelve units' second.
    EXPECT_EQ(conv.at("k7_calls"), 13.0);
    EXPECT_EQ(conv.at("other_calls"), 13.0);
    EXPECT_GT(conv.at("im2col_MB"), 0.0);
    EXPECT_GT(conv.at("gemm_GMAC"), 0.0);
    EXPECT_NEAR(conv.at("gemm"), conv.at("gemm_k7") + conv.at("gemm_other"), 0.0011);
    EXPECT_NEAR(conv.at("res1_cat"), up.at("res1"), 0.0011);
    EXPECT_NEAR(f["[SDSNAKE]"].at("snake_ms"), up.at("snake"), 0.0011);
    EXPECT_GT(f["[SDSNAKE]"].at("expf"), 0.0);
    // The default forms: no direct transposed or depthwise convolution.
    EXPECT_EQ(up.at("direct_convt"), 0.0);
    EXPECT_EQ(up.at("direct_dwconv"), 0.0);
    // Switched off, a ragged call prints nothing.
    qwen_sd_stream_init(&sa);
    qwen_sd_stream_init(&sb);
    qwen_sd_batch_slot slots[2] = {{&sa, a.data(), 1, nullptr, 0, 0}, {&sb, b.data(), 3, nullptr, 0, 0}};
    std::string quiet = captureStderr([&] { ASSERT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 2), 0); });
    EXPECT_EQ(quiet.find("[SD"), std::string::npos) << quiet.substr(0, 600);
    for (auto& slot : slots) free(slot.audio);
    qwen_sd_stream_free(&sa);
    qwen_sd_stream_free(&sb);
}

// With the direct transposed convolution and the in-place depthwise convolution switched on, two
// streams over two calls (tails and histories carried) decode the default forms' audio, and each
// traced call counts its six transposed and two depthwise convolutions as direct ones.
TEST(SdBatch, DirectFormsDecodeTheDefaultAudioAndAreCounted) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    const int frames[2][2] = {{1, 3}, {2, 1}};
    std::vector<int32_t> a = tessaril::test::randomCodes(3, 2048, 21), b = tessaril::test::randomCodes(4, 2048, 22);
    auto decode = [&](bool direct, std::vector<std::string>* upLines) {
        ScopedEnv convt("QWEN_SD_DIRECT_CONVT", direct ? "1" : nullptr);
        ScopedEnv dw("QWEN_SD_DIRECT_DWCONV", direct ? "1" : nullptr);
        ScopedEnv phase("QWEN_SD_PHASE", direct ? "1" : nullptr);
        forgetSwitches();
        qwen_sd_stream sa, sb;
        qwen_sd_stream_init(&sa);
        qwen_sd_stream_init(&sb);
        std::vector<std::vector<float>> audio(2);
        size_t at[2] = {0, 0};
        for (const auto& call : frames) {
            qwen_sd_batch_slot slots[2] = {{&sa, a.data() + at[0] * 16, call[0], nullptr, 0, 0},
                                           {&sb, b.data() + at[1] * 16, call[1], nullptr, 0, 0}};
            std::string err =
                captureStderr([&] { EXPECT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 2), 0); });
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(slots[i].n_samples, (uint32_t)call[i] * 1920u);
                std::vector<float>& mine = audio[(size_t)i];
                if (slots[i].audio != nullptr)
                    mine.insert(mine.end(), slots[i].audio, slots[i].audio + slots[i].n_samples);
                free(slots[i].audio);
                at[i] += (size_t)call[i];
            }
            std::istringstream in(err);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("[SDUP] ", 0) == 0 && upLines != nullptr) upLines->push_back(line);
        }
        qwen_sd_stream_free(&sa);
        qwen_sd_stream_free(&sb);
        forgetSwitches();
        return audio;
    };
    const std::vector<std::vector<float>> usual = decode(false, nullptr);
    std::vector<std::string> up;
    const std::vector<std::vector<float>> direct = decode(true, &up);
    forgetSwitches();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(direct[(size_t)i].size(), usual[(size_t)i].size());
        EXPECT_LE(worst(direct[(size_t)i].data(), usual[(size_t)i]), 1e-5f) << "stream " << i;
    }
    ASSERT_EQ(up.size(), 2u);
    for (const std::string& line : up) {
        const auto f = fields(line);
        EXPECT_EQ(f.at("direct_convt"), 6.0) << line;  // two upsampling stages, four decoder blocks
        EXPECT_EQ(f.at("direct_dwconv"), 2.0) << line;
        EXPECT_EQ(f.at("fused_residual"), 0.0) << line;
    }
}

// Streams of 1 and 4 frames come back as 1920 and 7680 samples, and a traced call names each residual
// convolution with its block's width, its unit's dilation and the batch's columns at that block: 5
// frames grow by 2 x 2 to 20 columns, then by 8, 5, 4 and 3 through the four blocks.
TEST(SdBatch, ShapeLinesFollowTheBlocksRatesWidthsAndDilations) {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    std::vector<int32_t> a = tessaril::test::randomCodes(1, 2048, 51), b = tessaril::test::randomCodes(4, 2048, 52);
    qwen_sd_stream sa, sb;
    qwen_sd_stream_init(&sa);
    qwen_sd_stream_init(&sb);
    qwen_sd_batch_slot slots[2] = {{&sa, a.data(), 1, nullptr, 0, 0}, {&sb, b.data(), 4, nullptr, 0, 0}};
    std::string err;
    {
        ScopedEnv phase("QWEN_SD_PHASE", "1");
        forgetSwitches();
        err = captureStderr([&] { ASSERT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, slots, 2), 0); });
    }
    forgetSwitches();
    EXPECT_EQ(slots[0].n_samples, 1920u);
    EXPECT_EQ(slots[1].n_samples, 7680u);
    for (auto& slot : slots) free(slot.audio);
    qwen_sd_stream_free(&sa);
    qwen_sd_stream_free(&sb);
    std::vector<std::string> got;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[SDSHAPE] ", 0) == 0) got.push_back(line);
    // The small test decoder is narrower than the production one (768, 384, 192, 96): its own widths.
    const int rates[4] = {8, 5, 4, 3}, dilations[3] = {1, 3, 9};
    std::vector<std::string> expected;
    long columns = 5 * 2 * 2;
    for (int block = 0; block < 4; ++block) {
        columns *= rates[block];
        const int m = dec->dims.block_out[block];
        for (int unit = 0; unit < 3; ++unit)
            for (int op = 1; op <= 2; ++op) {
                std::ostringstream line;
                line << "[SDSHAPE] v=1 pid=" << getpid() << " path=ragged group=2 frames=1 op=blk" << block << "_res"
                     << unit << "_conv" << op << " M=" << m << " N=" << columns << " K=" << (op == 1 ? 7 * m : m)
                     << " in_ch=" << m << " out_ch=" << m << " kernel=" << (op == 1 ? 7 : 1)
                     << " dilation=" << (op == 1 ? dilations[unit] : 1);
                expected.push_back(line.str());
            }
    }
    EXPECT_EQ(got, expected) << err;
}

namespace {

// Runs in a child with phase timing and the panel products' trace on (the trace is read once per
// process): every residual unit's shape line comes just before its own convolution, so the next
// line after a kernel-7 one is that convolution's "[SDPANEL]" line, of the shape the line gives, and a
// kernel-1 one (a plain product, untraced) comes right after its unit's kernel-7 product.
[[noreturn]] void shapeLinesBeforeTheirConvolutions() {
    const qwen_speech_decoder* dec = &engine()->speech_decoder;
    std::vector<int32_t> a = tessaril::test::randomCodes(1, 2048, 31), b = tessaril::test::randomCodes(2, 2048, 32);
    qwen_sd_stream sa, sb;
    qwen_sd_stream_init(&sa);
    qwen_sd_stream_init(&sb);
    forgetSwitches();
    qwen_sd_batch_slot slots[2] = {{&sa, a.data(), 1, nullptr, 0, 0}, {&sb, b.data(), 2, nullptr, 0, 0}};
    int rc = 0;
    const std::string err = captureStderr([&] { rc = qwen_speech_decoder_decode_streaming_batch(dec, slots, 2); });
    for (auto& slot : slots) free(slot.audio);
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[SDSHAPE] ", 0) == 0 || line.rfind("[SDPANEL] ", 0) == 0) lines.push_back(line);
    int code = rc != 0 ? 1 : 0, shapes = 0;
    auto isShape = [&](size_t i) { return i < lines.size() && lines[i].rfind("[SDSHAPE] ", 0) == 0; };
    auto isPanel = [&](size_t i) { return i < lines.size() && lines[i].rfind("[SDPANEL] ", 0) == 0; };
    for (size_t i = 0; i < lines.size() && code == 0; ++i) {
        if (!isShape(i)) continue;
        ++shapes;
        const auto shape = fields(lines[i]);
        if (shape.at("kernel") == 1) {
            // The kernel-1 product is a plain product with no line of its own: its shape line comes after
            // the unit's kernel-7 product has run, and after no other shape line.
            const bool after = i > 0 && isPanel(i - 1) && fields(lines[i - 1]).at("kernel") == 7 &&
                               fields(lines[i - 1]).at("in_ch") == shape.at("in_ch");
            if (!after) {
                fprintf(stderr, "not after its unit's first product: %s\n", lines[i].c_str());
                code = 5;
            }
            continue;
        }
        if (!isPanel(i + 1)) {
            fprintf(stderr, "no product after: %s\n", lines[i].c_str());
            code = 2;
            break;
        }
        // The next product is this convolution.
        const auto panel = fields(lines[i + 1]);
        if (panel.at("kernel") != shape.at("kernel") || panel.at("dilation") != shape.at("dilation") ||
            panel.at("in_ch") != shape.at("in_ch")) {
            fprintf(stderr, "%s\nfollowed by %s\n", lines[i].c_str(), lines[i + 1].c_str());
            code = 3;
        }
    }
    if (code == 0 && shapes != 24) code = 4;
    qwen_sd_stream_free(&sa);
    qwen_sd_stream_free(&sb);
    fflush(stderr);
    _exit(code);
}

}  // namespace

TEST(SdBatchDeathTest, EachShapeLineComesJustBeforeItsConvolution) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv phase("QWEN_SD_PHASE", "1");
    ScopedEnv trace("QWEN_SD_PANEL_TRACE", "1");
    EXPECT_EXIT(shapeLinesBeforeTheirConvolutions(), testing::ExitedWithCode(0), "");
    forgetSwitches();
}
