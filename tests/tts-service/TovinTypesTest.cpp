#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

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

}  // namespace
