/*
 * Names, measures and converts the element types found in model files. Two constant tables indexed
 * by type code answer the name, size and block lookups, and a code outside them gets a failure
 * value or "UNKNOWN". The scalar converters work on float bits; the block converters run over
 * whole arrays, and tovin_dtype_to_f32 picks the loop for a safetensors dtype. Source arrays need
 * no alignment, and the one thing kept between calls is the processor check in has_f16c.
 */
#include "tts-service/tovin_types.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

struct dtype_info {
    const char* name;
    uint64_t size;
};
// An entry's position is its dtype code, so the order must follow enum tovin_dtype: index 3 is
// both BF16 here and TOVIN_BF16 there.
constexpr dtype_info kDtypes[15] = {{"F32", 4},     {"F64", 8}, {"F16", 2}, {"BF16", 2}, {"F8_E4M3", 1},
                                    {"F8_E5M2", 1}, {"I8", 1},  {"U8", 1},  {"I16", 2},  {"U16", 2},
                                    {"I32", 4},     {"U32", 4}, {"I64", 8}, {"U64", 8},  {"BOOL", 1}};

struct type_info {
    const char* name;
    uint32_t block;
    uint32_t bytes;
    uint8_t quantized;
    uint8_t dequant;
};
// Indexed by GGUF type code. Entries with a null name keep later codes at their index and are
// treated as unknown; their block of 0 must not reach a division. Q4_0 packs 32 elements into 18
// bytes.
constexpr type_info kTypes[42] = {
    {"F32", 1, 4, 0, 1},        {"F16", 1, 2, 0, 1},        {"Q4_0", 32, 18, 1, 1},
    {"Q4_1", 32, 20, 1, 1},     {nullptr, 0, 0, 0, 0},      {nullptr, 0, 0, 0, 0},
    {"Q5_0", 32, 22, 1, 1},     {"Q5_1", 32, 24, 1, 1},     {"Q8_0", 32, 34, 1, 1},
    {"Q8_1", 32, 40, 1, 1},     {"Q2_K", 256, 84, 1, 1},    {"Q3_K", 256, 110, 1, 1},
    {"Q4_K", 256, 144, 1, 1},   {"Q5_K", 256, 176, 1, 1},   {"Q6_K", 256, 210, 1, 1},
    {"Q8_K", 256, 292, 1, 1},   {"IQ2_XXS", 256, 66, 1, 1}, {"IQ2_XS", 256, 74, 1, 1},
    {"IQ3_XXS", 256, 98, 1, 1}, {"IQ1_S", 256, 50, 1, 1},   {"IQ4_NL", 32, 18, 1, 1},
    {"IQ3_S", 256, 110, 1, 1},  {"IQ2_S", 256, 82, 1, 1},   {"IQ4_XS", 256, 136, 1, 1},
    {"I8", 1, 1, 0, 1},         {"I16", 1, 2, 0, 1},        {"I32", 1, 4, 0, 1},
    {"I64", 1, 8, 0, 1},        {"F64", 1, 8, 0, 1},        {"IQ1_M", 256, 56, 1, 1},
    {"BF16", 1, 2, 0, 1},       {nullptr, 0, 0, 0, 0},      {nullptr, 0, 0, 0, 0},
    {nullptr, 0, 0, 0, 0},      {"TQ1_0", 256, 54, 1, 1},   {"TQ2_0", 256, 66, 1, 1},
    {nullptr, 0, 0, 0, 0},      {nullptr, 0, 0, 0, 0},      {nullptr, 0, 0, 0, 0},
    {"MXFP4", 32, 17, 1, 1},    {"NVFP4", 64, 36, 1, 1},    {"Q1_0", 128, 18, 1, 0}};

uint32_t f32_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float bits_f32(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Copies through memcpy because an element may sit at an address misaligned for T, where reading
// through a cast pointer would be undefined.
template <typename T>
T load(const void* p, size_t i) {
    T v;
    memcpy(&v, (const char*)p + i * sizeof(T), sizeof(T));
    return v;
}

#if defined(__x86_64__) || defined(__i386__)
// Four halves at a time through the processor's conversion, which is exact like the rule of
// `tovin_f16_to_f32` (a NaN keeps its payload and becomes quiet).
__attribute__((target("f16c"))) size_t f16_groups_to_f32(const uint16_t* src, size_t count, float* dst) {
    // Converts full groups of four and returns how many elements were done; the caller handles the
    // rest. The instruction needs F16C, so has_f16c must be checked first.
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i h = _mm_loadl_epi64((const __m128i*)(const void*)(src + i));
        _mm_storeu_ps(dst + i, _mm_cvtph_ps(h));
    }
    return i;
}
bool has_f16c() {
    static const bool yes = __builtin_cpu_supports("f16c");
    return yes;
}
#else
size_t f16_groups_to_f32(const uint16_t*, size_t, float*) { return 0; }
bool has_f16c() { return false; }
#endif

template <typename T>
void convert_to_f32(const void* src, size_t count, float* dst) {
    for (size_t i = 0; i < count; ++i) dst[i] = (float)load<T>(src, i);
}

}  // namespace

void tovin_err(char* buffer, size_t size, const char* format, ...) {
    if (!buffer || size == 0) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, size, format, ap);
    va_end(ap);
}

uint64_t tovin_dtype_size(uint32_t code) {
    return code < 15 ? kDtypes[code].size : 0;
}
const char* tovin_dtype_name(uint32_t code) {
    return code < 15 ? kDtypes[code].name : "UNKNOWN";
}
int tovin_dtype_from_name(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < 15; ++i) {
        if (strcmp(name, kDtypes[i].name) == 0) return i;
    }
    return -1;
}

const char* tovin_type_name(uint32_t code) {
    return code < 42 && kTypes[code].name ? kTypes[code].name : "UNKNOWN";
}
int tovin_type_geometry(uint32_t code, uint64_t* epb, uint64_t* bpb) {
    if (code >= 42 || !kTypes[code].name) return -1;
    if (epb) *epb = kTypes[code].block;
    if (bpb) *bpb = kTypes[code].bytes;
    return 0;
}
int tovin_type_nbytes(uint32_t code, uint64_t elements, uint64_t* bytes) {
    uint64_t epb, bpb;
    if (!bytes || tovin_type_geometry(code, &epb, &bpb) != 0) return -1;
    // A partial block is an error, not rounded up: 64 elements of Q4_0 give 2 blocks and 36 bytes,
    // while 40 elements fail.
    if (elements % epb != 0) return -1;
    uint64_t blocks = elements / epb;
    // Dividing the maximum detects overflow without multiplying. The zero test avoids a division
    // by 0 for an empty tensor, which takes 0 bytes.
    if (blocks != 0 && bpb > UINT64_MAX / blocks) return -1;
    *bytes = blocks * bpb;
    return 0;
}
int tovin_type_is_quantized(uint32_t code) {
    return code < 42 && kTypes[code].name ? kTypes[code].quantized : 0;
}
int tovin_type_can_dequant(uint32_t code) {
    return code < 42 && kTypes[code].name ? kTypes[code].dequant : 0;
}

float tovin_f16_to_f32(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1F;
    uint32_t man = h & 0x3FF;
    // Setting the quiet bit and keeping the payload matches the F16C instruction, so both paths
    // produce the same NaN bits.
    if (exp == 31) return bits_f32(sign | 0x7F800000u | (man ? (0x400000u | (man << 13)) : 0));
    if (exp == 0) {
        if (man == 0) return bits_f32(sign);
        // A subnormal f16 is a normal f32, so the mantissa shifts left until its leading 1 reaches
        // bit 10. For 0x0001 that takes 10 shifts, e ends at 9 and the exponent field is 103,
        // which is 2^-24.
        int e = -1;
        do {
            man <<= 1;
            e++;
        } while (!(man & 0x400));
        man &= 0x3FF;
        return bits_f32(sign | ((uint32_t)(127 - 15 - e) << 23) | (man << 13));
    }
    return bits_f32(sign | ((exp + 112) << 23) | (man << 13));
}

uint16_t tovin_f32_to_f16(float value) {
    uint32_t u = f32_bits(value);
    uint16_t sign = (uint16_t)((u >> 16) & 0x8000);
    uint32_t exp = (u >> 23) & 0xFF;
    uint32_t man = u & 0x7FFFFF;
    if (exp == 0xFF) return (uint16_t)(sign | 0x7C00 | (man ? 0x200 : 0));
    int e = (int)exp - 127;
    if (e >= 16) return (uint16_t)(sign | 0x7C00);
    if (e >= -14) {
        uint32_t m = man >> 13;
        uint32_t rest = man & 0x1FFF;
        uint32_t h = ((uint32_t)(e + 15) << 10) | m;
        // Rounds to nearest, ties to even. A mantissa carry runs into the exponent field, giving
        // the next value up: 65520 is a tie at 0x7BFF and becomes 0x7C00.
        if (rest > 0x1000 || (rest == 0x1000 && (m & 1))) h++;  // carry may reach infinity
        return (uint16_t)(sign | h);
    }
    if (e >= -24) {
        // Subnormal: units of 2^-24, rounded half up on the first dropped bit.
        uint32_t full = man | 0x800000;
        // full counts units of 2^(e-23), so this shift, 14 to 23, brings it to units of 2^-24:
        // 2^-15 gives 512. Rounding up from 1023 yields 0x400, the smallest normal number, with no
        // extra step.
        uint32_t shift = (uint32_t)(-1 - e);
        uint32_t m = full >> shift;
        if ((full >> (shift - 1)) & 1) m++;
        return (uint16_t)(sign | m);
    }
    return sign;
}

float tovin_bf16_to_f32(uint16_t bits) {
    return bits_f32((uint32_t)bits << 16);
}

uint16_t tovin_f32_to_bf16(float value) {
    uint32_t u = f32_bits(value);
    // Bit 0x40 keeps a NaN from turning into infinity when its payload lies wholly in the 16
    // dropped bits.
    if ((u & 0x7FFFFFFF) > 0x7F800000) return (uint16_t)((u >> 16) | 0x40);
    // Adds just under half a unit, plus 1 if the kept part is odd, so ties go to even: 0x3F808000
    // gives 0x3F80 and 0x3F818000 gives 0x3F82. The largest finite floats carry into infinity.
    u += 0x7FFF + ((u >> 16) & 1);
    return (uint16_t)(u >> 16);
}

float tovin_f8_e4m3_to_f32(uint8_t b) {
    float sign = (b & 0x80) ? -1.0f : 1.0f;
    int exp = (b >> 3) & 0xF;
    int man = b & 7;
    // There is no infinity in this format: exponent 15 with mantissa 0 to 6 is an ordinary number,
    // up to 448 for 0x7E.
    if (exp == 15 && man == 7) return std::copysign(NAN, sign);
    if (exp == 0) return sign * (float)man * std::ldexp(1.0f, -9);
    return sign * (1.0f + (float)man / 8.0f) * std::ldexp(1.0f, exp - 7);
}

float tovin_f8_e5m2_to_f32(uint8_t b) {
    // E5M2 is the upper byte of an f16.
    return tovin_f16_to_f32((uint16_t)((uint16_t)b << 8));
}

void tovin_f16_block_to_f32(const uint16_t* src, size_t count, float* dst) {
    // Of 10 elements with F16C, 8 go through the groups and 2 through the loop; without it the
    // loop converts all 10.
    size_t i = has_f16c() ? f16_groups_to_f32(src, count, dst) : 0;
    for (; i < count; ++i) dst[i] = tovin_f16_to_f32(load<uint16_t>(src, i));
}
void tovin_bf16_block_to_f32(const uint16_t* src, size_t count, float* dst) {
    // A shift per element: the compiler makes wide groups of it.
    for (size_t i = 0; i < count; ++i) dst[i] = bits_f32((uint32_t)load<uint16_t>(src, i) << 16);
}
void tovin_f32_block_to_bf16(const float* src, size_t count, uint16_t* dst) {
    for (size_t i = 0; i < count; ++i) dst[i] = tovin_f32_to_bf16(load<float>(src, i));
}

int tovin_dtype_to_f32(uint32_t code, const void* src, size_t count, float* dst) {
    if (!src || !dst || code > 14) return -1;
    // One loop per type, so that each runs over wide groups of elements.
    switch (code) {
        case TOVIN_F32:
            if (count) memcpy(dst, src, count * sizeof(float));
            break;
        case TOVIN_F64:
            convert_to_f32<double>(src, count, dst);
            break;
        case TOVIN_F16:
            tovin_f16_block_to_f32((const uint16_t*)src, count, dst);
            break;
        case TOVIN_BF16:
            tovin_bf16_block_to_f32((const uint16_t*)src, count, dst);
            break;
        case TOVIN_F8_E4M3:
            for (size_t i = 0; i < count; ++i) dst[i] = tovin_f8_e4m3_to_f32(load<uint8_t>(src, i));
            break;
        case TOVIN_F8_E5M2:
            for (size_t i = 0; i < count; ++i) dst[i] = tovin_f8_e5m2_to_f32(load<uint8_t>(src, i));
            break;
        case TOVIN_I8:
            convert_to_f32<int8_t>(src, count, dst);
            break;
        case TOVIN_U8:
        case TOVIN_BOOL:
            convert_to_f32<uint8_t>(src, count, dst);
            break;
        case TOVIN_I16:
            convert_to_f32<int16_t>(src, count, dst);
            break;
        case TOVIN_U16:
            convert_to_f32<uint16_t>(src, count, dst);
            break;
        // f32 holds every integer only up to 2^24, so larger values may round: 16777217 becomes
        // 16777216.
        case TOVIN_I32:
            convert_to_f32<int32_t>(src, count, dst);
            break;
        case TOVIN_U32:
            convert_to_f32<uint32_t>(src, count, dst);
            break;
        case TOVIN_I64:
            convert_to_f32<int64_t>(src, count, dst);
            break;
        case TOVIN_U64:
            convert_to_f32<uint64_t>(src, count, dst);
            break;
    }
    return 0;
}
