#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tts-service/tovin_types.h"

namespace {

TEST(TtsTovinTypes, NamesAndGeometry) {
    EXPECT_EQ(tovin_dtype_from_name("bf16"), -1);
    EXPECT_EQ(tovin_dtype_from_name("BOOL"), 14);
    EXPECT_EQ(tovin_dtype_size(15), 0u);
    uint64_t bytes = 0;
    EXPECT_EQ(tovin_type_nbytes(2, 4096, &bytes), 0);
    EXPECT_EQ(bytes, 2304u);
    EXPECT_EQ(tovin_type_nbytes(2, 4100, &bytes), -1);
    EXPECT_EQ(tovin_type_nbytes(4, 32, &bytes), -1);
    EXPECT_STREQ(tovin_type_name(31), "UNKNOWN");
    EXPECT_STREQ(tovin_type_name(99), "UNKNOWN");
    EXPECT_EQ(tovin_type_can_dequant(41), 0);
    EXPECT_EQ(tovin_type_is_quantized(41), 1);
}

TEST(TtsTovinTypes, HalfAndBrainFloatRounding) {
    EXPECT_EQ(tovin_f32_to_bf16(1.0f), 0x3F80);
    EXPECT_EQ(tovin_f32_to_bf16(1.00390625f), 0x3F80);
    EXPECT_EQ(tovin_f32_to_bf16(1.01171875f), 0x3F82);
    EXPECT_EQ(tovin_f32_to_f16(65504.0f), 0x7BFF);
    EXPECT_EQ(tovin_f32_to_f16(65536.0f), 0x7C00);
    EXPECT_EQ(tovin_f32_to_f16(std::ldexp(1.0f, -24)), 0x0001);
    EXPECT_EQ(tovin_f32_to_f16(std::ldexp(1.0f, -26)), 0x0000);
    EXPECT_EQ(tovin_f32_to_f16(NAN) & 0x7FFF, 0x7E00);
    for (uint32_t h = 0; h < 0x7C00; h += 7)
        EXPECT_EQ(tovin_f32_to_f16(tovin_f16_to_f32((uint16_t)h)), h) << h;
}

TEST(TtsTovinTypes, EightBitFloats) {
    EXPECT_EQ(tovin_f8_e4m3_to_f32(0x7E), 448.0f);
    EXPECT_TRUE(std::isnan(tovin_f8_e4m3_to_f32(0x7F)));
    EXPECT_EQ(tovin_f8_e4m3_to_f32(0x01), std::ldexp(1.0f, -9));
    EXPECT_TRUE(std::isinf(tovin_f8_e5m2_to_f32(0x7C)));
    EXPECT_EQ(tovin_f8_e5m2_to_f32(0x7B), 57344.0f);
}

TEST(TtsTovinTypes, WholeTensorConversion) {
    const uint8_t flags[3] = {0, 1, 2};
    float out[3];
    ASSERT_EQ(tovin_dtype_to_f32(14, flags, 3, out), 0);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 2.0f);
    const int64_t big[1] = {-5};
    ASSERT_EQ(tovin_dtype_to_f32(12, big, 1, out), 0);
    EXPECT_EQ(out[0], -5.0f);
    EXPECT_EQ(tovin_dtype_to_f32(15, big, 1, out), -1);
    EXPECT_EQ(tovin_dtype_to_f32(0, nullptr, 1, out), -1);
}

// The block and whole-tensor conversions go over groups of elements; each element still comes out bit for bit as
// the single-value rule gives it, every half (NaNs and subnormals included), at any start and any length.
TEST(TtsTovinTypes, BlockConversionsMatchTheSingleValueRules) {
    std::vector<uint16_t> halves(65536 + 3);
    for (uint32_t h = 0; h < 65536; ++h) halves[h + 1] = (uint16_t)h;
    const auto bits = [](float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        return u;
    };
    for (size_t start : {1u, 2u, 3u}) {
        for (size_t count : {65536u, 65535u, 65533u, 7u, 3u}) {
            if (start + count > halves.size()) continue;
            std::vector<float> block(count), tensor(count), bf(count);
            tovin_f16_block_to_f32(halves.data() + start, count, block.data());
            ASSERT_EQ(tovin_dtype_to_f32(2, halves.data() + start, count, tensor.data()), 0);
            tovin_bf16_block_to_f32(halves.data() + start, count, bf.data());
            for (size_t i = 0; i < count; ++i) {
                const uint16_t h = halves[start + i];
                ASSERT_EQ(bits(block[i]), bits(tovin_f16_to_f32(h))) << start << " " << count << " " << h;
                ASSERT_EQ(bits(tensor[i]), bits(tovin_f16_to_f32(h))) << h;
                ASSERT_EQ(bits(bf[i]), bits(tovin_bf16_to_f32(h))) << h;
            }
        }
    }
    const int16_t shorts[5] = {-32768, -1, 0, 1, 32767};
    float out[5];
    ASSERT_EQ(tovin_dtype_to_f32(8, shorts, 5, out), 0);
    EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{-32768, -1, 0, 1, 32767}));
    const double wide[2] = {1.0 + 1e-12, -3.5};
    ASSERT_EQ(tovin_dtype_to_f32(1, wide, 2, out), 0);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -3.5f);
}

}  // namespace
