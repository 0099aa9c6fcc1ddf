/*
 * Checks two separate code tables, the dtype and the type vocabulary, together with the float
 * conversions built on them. A number means different things in the two: 14 is BOOL as a dtype and
 * Q6_K as a type. Single-value conversions are pinned by bit patterns first, and the block and
 * whole-tensor functions are then compared with them, so a change in a rounding rule shows up in
 * both places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tts-service/tovin_types.h"

namespace {

TEST(TtsTovinTypes, NamesAndGeometry) {
    // Names are matched with their case, so the lower-case form is unknown.
    EXPECT_EQ(tovin_dtype_from_name("bf16"), -1);
    EXPECT_EQ(tovin_dtype_from_name("BOOL"), 14);
    EXPECT_EQ(tovin_dtype_size(15), 0u);
    uint64_t bytes = 0;
    // Type 2 packs 32 elements into 18 bytes: 4096 / 32 = 128 blocks, and 128 * 18 = 2304. A count
    // of 4100 is no multiple of 32 and is refused, not rounded up.
    EXPECT_EQ(tovin_type_nbytes(2, 4096, &bytes), 0);
    EXPECT_EQ(bytes, 2304u);
    EXPECT_EQ(tovin_type_nbytes(2, 4100, &bytes), -1);
    EXPECT_EQ(tovin_type_nbytes(4, 32, &bytes), -1);
    EXPECT_STREQ(tovin_type_name(31), "UNKNOWN");
    EXPECT_STREQ(tovin_type_name(99), "UNKNOWN");
    // Type 41 is known and quantized but has no conversion to floats, so the two questions need
    // separate answers.
    EXPECT_EQ(tovin_type_can_dequant(41), 0);
    EXPECT_EQ(tovin_type_is_quantized(41), 1);
}

TEST(TtsTovinTypes, HalfAndBrainFloatRounding) {
    EXPECT_EQ(tovin_f32_to_bf16(1.0f), 0x3F80);
    // 1 + 2^-8 lies midway between 0x3F80 and 0x3F81 and goes to the even pattern, downwards. The
    // next value, 1 + 3 * 2^-8, lies midway between 0x3F81 and 0x3F82 and goes up for the same
    // reason.
    EXPECT_EQ(tovin_f32_to_bf16(1.00390625f), 0x3F80);
    EXPECT_EQ(tovin_f32_to_bf16(1.01171875f), 0x3F82);
    EXPECT_EQ(tovin_f32_to_f16(65504.0f), 0x7BFF);
    EXPECT_EQ(tovin_f32_to_f16(65536.0f), 0x7C00);
    EXPECT_EQ(tovin_f32_to_f16(std::ldexp(1.0f, -24)), 0x0001);
    EXPECT_EQ(tovin_f32_to_f16(std::ldexp(1.0f, -26)), 0x0000);
    // The mask drops the sign bit, so a NaN of either sign passes.
    EXPECT_EQ(tovin_f32_to_f16(NAN) & 0x7FFF, 0x7E00);
    // A float holds each finite half exactly, so going there and back must give the same bits. The
    // range runs over positive subnormal and normal values and stops before infinity at 0x7C00.
    for (uint32_t h = 0; h < 0x7C00; h += 7)
        EXPECT_EQ(tovin_f32_to_f16(tovin_f16_to_f32((uint16_t)h)), h) << h;
}

TEST(TtsTovinTypes, EightBitFloats) {
    // Exponent field 15 and mantissa 6 give 1.75 * 2^8 = 448. This format has no infinity: the top
    // exponent still holds numbers, and just the all-ones mantissa is NaN.
    EXPECT_EQ(tovin_f8_e4m3_to_f32(0x7E), 448.0f);
    EXPECT_TRUE(std::isnan(tovin_f8_e4m3_to_f32(0x7F)));
    EXPECT_EQ(tovin_f8_e4m3_to_f32(0x01), std::ldexp(1.0f, -9));
    EXPECT_TRUE(std::isinf(tovin_f8_e5m2_to_f32(0x7C)));
    // Exponent field 30 and mantissa 3 give 1.75 * 2^15, the largest finite value; the next code,
    // 0x7C, is infinity.
    EXPECT_EQ(tovin_f8_e5m2_to_f32(0x7B), 57344.0f);
}

TEST(TtsTovinTypes, WholeTensorConversion) {
    const uint8_t flags[3] = {0, 1, 2};
    float out[3];
    ASSERT_EQ(tovin_dtype_to_f32(14, flags, 3, out), 0);
    EXPECT_EQ(out[1], 1.0f);
    // A BOOL byte is converted by its value and not folded to 1.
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
    // The patterns are stored one place to the right, so that start 1 with 65536 elements covers
    // each half once. The spare places let the later starts run past the last pattern.
    std::vector<uint16_t> halves(65536 + 3);
    for (uint32_t h = 0; h < 65536; ++h) halves[h + 1] = (uint16_t)h;
    // Comparing bits is stricter than comparing floats: NaN never equals itself, and 0.0 equals
    // -0.0.
    const auto bits = [](float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        return u;
    };
    // The starts shift the source against any grouping, and the odd lengths leave a remainder
    // after the last whole group. The largest pair, 3 + 65536, just fits the 65539 elements.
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
    // Neighbouring floats near 1 are about 1.2e-7 apart, so the extra 1e-12 is lost in the
    // narrowing.
    const double wide[2] = {1.0 + 1e-12, -3.5};
    ASSERT_EQ(tovin_dtype_to_f32(1, wide, 2, out), 0);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -3.5f);
}

// Every code of both vocabularies against the published tables.
TEST(TtsTovinTypes, EveryCodeOfBothTables) {
    // The position in this array is the dtype code, so the order of the rows is part of the
    // expectation, and the loop bound has to follow the number of rows.
    const struct {
        const char* name;
        uint64_t size;
    } dtypes[] = {{"F32", 4},     {"F64", 8}, {"F16", 2}, {"BF16", 2}, {"F8_E4M3", 1}, {"F8_E5M2", 1},
                  {"I8", 1},      {"U8", 1},  {"I16", 2}, {"U16", 2},  {"I32", 4},     {"U32", 4},
                  {"I64", 8},     {"U64", 8}, {"BOOL", 1}};
    for (uint32_t code = 0; code < 15; ++code) {
        EXPECT_STREQ(tovin_dtype_name(code), dtypes[code].name) << code;
        EXPECT_EQ(tovin_dtype_size(code), dtypes[code].size) << code;
        EXPECT_EQ(tovin_dtype_from_name(dtypes[code].name), (int)code) << code;
    }
    EXPECT_STREQ(tovin_dtype_name(15), "UNKNOWN");
    EXPECT_EQ(tovin_dtype_from_name(nullptr), -1);
    // These rows carry their code because the numbering has gaps. A block of 1 marks a plain
    // element type; for the others, bytes is the size of a whole block.
    const struct {
        uint32_t code;
        const char* name;
        uint64_t block, bytes;
        int quantized, dequant;
    } types[] = {
        {0, "F32", 1, 4, 0, 1},         {1, "F16", 1, 2, 0, 1},        {2, "Q4_0", 32, 18, 1, 1},
        {3, "Q4_1", 32, 20, 1, 1},      {6, "Q5_0", 32, 22, 1, 1},     {7, "Q5_1", 32, 24, 1, 1},
        {8, "Q8_0", 32, 34, 1, 1},      {9, "Q8_1", 32, 40, 1, 1},     {10, "Q2_K", 256, 84, 1, 1},
        {11, "Q3_K", 256, 110, 1, 1},   {12, "Q4_K", 256, 144, 1, 1},  {13, "Q5_K", 256, 176, 1, 1},
        {14, "Q6_K", 256, 210, 1, 1},   {15, "Q8_K", 256, 292, 1, 1},  {16, "IQ2_XXS", 256, 66, 1, 1},
        {17, "IQ2_XS", 256, 74, 1, 1},  {18, "IQ3_XXS", 256, 98, 1, 1}, {19, "IQ1_S", 256, 50, 1, 1},
        {20, "IQ4_NL", 32, 18, 1, 1},   {21, "IQ3_S", 256, 110, 1, 1}, {22, "IQ2_S", 256, 82, 1, 1},
        {23, "IQ4_XS", 256, 136, 1, 1}, {24, "I8", 1, 1, 0, 1},        {25, "I16", 1, 2, 0, 1},
        {26, "I32", 1, 4, 0, 1},        {27, "I64", 1, 8, 0, 1},       {28, "F64", 1, 8, 0, 1},
        {29, "IQ1_M", 256, 56, 1, 1},   {30, "BF16", 1, 2, 0, 1},      {34, "TQ1_0", 256, 54, 1, 1},
        {35, "TQ2_0", 256, 66, 1, 1},   {39, "MXFP4", 32, 17, 1, 1},   {40, "NVFP4", 64, 36, 1, 1},
        {41, "Q1_0", 128, 18, 1, 0},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(t.name);
        EXPECT_STREQ(tovin_type_name(t.code), t.name);
        uint64_t block = 0, bytes = 0;
        ASSERT_EQ(tovin_type_geometry(t.code, &block, &bytes), 0);
        EXPECT_EQ(block, t.block);
        EXPECT_EQ(bytes, t.bytes);
        EXPECT_EQ(tovin_type_is_quantized(t.code), t.quantized);
        EXPECT_EQ(tovin_type_can_dequant(t.code), t.dequant);
    }
    // The gaps inside the table and two codes past its end must be refused by the geometry call
    // and answered with 0 by both predicates.
    for (uint32_t code : {4u, 5u, 31u, 32u, 33u, 36u, 37u, 38u, 42u, 1000u}) {
        EXPECT_STREQ(tovin_type_name(code), "UNKNOWN") << code;
        EXPECT_EQ(tovin_type_geometry(code, nullptr, nullptr), -1) << code;
        EXPECT_EQ(tovin_type_is_quantized(code), 0) << code;
        EXPECT_EQ(tovin_type_can_dequant(code), 0) << code;
    }
    uint64_t bytes = 0;
    EXPECT_EQ(tovin_type_nbytes(0, UINT64_MAX / 2, &bytes), -1);  // overflows 64 bits
    // No elements is a valid request that yields 0 bytes, whereas a missing output pointer is an
    // error.
    EXPECT_EQ(tovin_type_nbytes(0, 0, &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(tovin_type_nbytes(2, 32, nullptr), -1);
}

// The rounding and special values of the narrowing conversions and the 8-bit formats, as bit patterns.
TEST(TtsTovinTypes, SpecialValuesBitForBit) {
    // The two rows just above 1.0 belong together: one tie rounds down to 0x3C00 and the other up
    // to 0x3C02, which neither plain truncation nor always rounding halves up would give.
    const struct {
        float in;
        uint16_t f16;
    } halves[] = {
        {65519.0f, 0x7BFF},                     // rounds down to the largest finite half
        {65520.0f, 0x7C00},                     // the tie carries out into infinity
        {-0.0f, 0x8000},
        {-INFINITY, 0xFC00},
        {std::ldexp(1.0f, -25), 0x0000},        // below the subnormal range
        {std::ldexp(1.5f, -24), 0x0002},        // subnormal, half up on the first dropped bit
        {std::ldexp(1.0f, -14), 0x0400},        // the smallest normal half
        {1.0f + std::ldexp(1.0f, -11), 0x3C00}, // tie to even
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
    };
    for (const auto& h : halves) EXPECT_EQ(tovin_f32_to_f16(h.in), h.f16) << h.in;
    const auto fromBits = [](uint32_t u) {
        float f;
        memcpy(&f, &u, 4);
        return f;
    };
    // Cutting off the low 16 bits of 0x7F800001 would leave 0x7F80, which is infinity, so NaN
    // needs its own path. In the third row the rounding carry runs through the mantissa into the
    // exponent.
    const struct {
        uint32_t in;
        uint16_t bf16;
    } brains[] = {
        {0x7F800001u, 0x7FC0},  // a signalling NaN comes out quiet
        {0xFF800000u, 0xFF80},
        {0x7F7FFFFFu, 0x7F80},  // the largest float rounds to infinity
        {0x3F808000u, 0x3F80},
        {0x3F818000u, 0x3F82},
    };
    for (const auto& b : brains) EXPECT_EQ(tovin_f32_to_bf16(fromBits(b.in)), b.bf16) << std::hex << b.in;
    const auto bitsOf = [](float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        return u;
    };
    // Compared as bits because negative zero would also equal 0.0f.
    EXPECT_EQ(bitsOf(tovin_f8_e4m3_to_f32(0x80)), 0x80000000u);
    EXPECT_TRUE(std::isnan(tovin_f8_e4m3_to_f32(0xFF)) && std::signbit(tovin_f8_e4m3_to_f32(0xFF)));
    // 0x08 is the smallest normal value and 0x07 the largest subnormal, one step of 2^-9 below it.
    // In 0xB9 the sign is set, the exponent field is 7 and the mantissa is 1, hence -(1 + 1/8).
    EXPECT_EQ(tovin_f8_e4m3_to_f32(0x08), std::ldexp(1.0f, -6));
    EXPECT_EQ(tovin_f8_e4m3_to_f32(0x07), 7 * std::ldexp(1.0f, -9));
    EXPECT_EQ(tovin_f8_e4m3_to_f32(0xB9), -1.125f);
    EXPECT_TRUE(std::isnan(tovin_f8_e5m2_to_f32(0x7D)));
    EXPECT_EQ(tovin_f8_e5m2_to_f32(0xFC), -INFINITY);
    EXPECT_EQ(tovin_f8_e5m2_to_f32(0x01), std::ldexp(1.0f, -16));
    EXPECT_EQ(tovin_f8_e5m2_to_f32(0x3D), 1.25f);
    // The same codes through the whole-tensor path, where dtype 4 is F8_E4M3 and 5 is F8_E5M2.
    const uint8_t e4m3[2] = {0x7E, 0x01}, e5m2[2] = {0x7B, 0x01};
    float out[2];
    ASSERT_EQ(tovin_dtype_to_f32(4, e4m3, 2, out), 0);
    EXPECT_EQ(out[0], 448.0f);
    EXPECT_EQ(out[1], std::ldexp(1.0f, -9));
    ASSERT_EQ(tovin_dtype_to_f32(5, e5m2, 2, out), 0);
    EXPECT_EQ(out[0], 57344.0f);
    EXPECT_EQ(out[1], std::ldexp(1.0f, -16));
}

}  // namespace
