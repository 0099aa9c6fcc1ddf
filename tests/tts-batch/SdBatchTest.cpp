// Batched streaming decoding against per-stream decoding on the small random speech decoder.
#include "tests/tts-batch/BatchFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/tts-codec/SdTestModel.hpp"
#include "tts-service/batch/qwen_sd_batch.h"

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

float worst(const float* a, const std::vector<float>& b) {
    float w = 0;
    for (size_t i = 0; i < b.size(); ++i) w = std::max(w, std::fabs(a[i] - b[i]));
    return w;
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
    // The streams stay the single-stream decoder's: a third frame decoded alone continues them.
    std::vector<int32_t> more = tessaril::test::randomCodes(1, 2048, 4);
    float* samples = nullptr;
    int count = 0;
    ASSERT_EQ(qwen_sd_decode_stream(dec, &t, more.data(), 1, 1, &samples, &count), 0);
    std::vector<int32_t> three = other;
    three.insert(three.end(), more.begin(), more.end());
    std::vector<float> threeAlone = decodeAlone(dec, three, 3);
    EXPECT_LE(worst(samples, std::vector<float>(threeAlone.begin() + 3840, threeAlone.end())), 1e-5f);
    free(samples);
    qwen_sd_stream_free(&s);
    qwen_sd_stream_free(&t);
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
    EXPECT_EQ(slots[1].status, 0);
    EXPECT_EQ(slots[1].n_samples, 3840u);
    free(slots[1].audio);
    qwen_sd_stream_free(&late);
    qwen_sd_stream_free(&fresh);
    // Nothing to do.
    EXPECT_EQ(qwen_speech_decoder_decode_streaming_batch(dec, nullptr, 0), 0);
}
