// Element types of the model-file reader library: safetensors dtype codes, GGUF tensor type codes,
// and the conversions between f32 and the 16- and 8-bit float formats. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

enum tovin_dtype : uint32_t {
    TOVIN_F32 = 0,
    TOVIN_F64,
    TOVIN_F16,
    TOVIN_BF16,
    TOVIN_F8_E4M3,
    TOVIN_F8_E5M2,
    TOVIN_I8,
    TOVIN_U8,
    TOVIN_I16,
    TOVIN_U16,
    TOVIN_I32,
    TOVIN_U32,
    TOVIN_I64,
    TOVIN_U64,
    TOVIN_BOOL
};

uint64_t tovin_dtype_size(uint32_t code);
const char* tovin_dtype_name(uint32_t code);
int tovin_dtype_from_name(const char* name);

const char* tovin_type_name(uint32_t code);
int tovin_type_geometry(uint32_t code, uint64_t* elements_per_block, uint64_t* bytes_per_block);
int tovin_type_nbytes(uint32_t code, uint64_t elements, uint64_t* bytes);
int tovin_type_is_quantized(uint32_t code);
int tovin_type_can_dequant(uint32_t code);

float tovin_f16_to_f32(uint16_t bits);
float tovin_bf16_to_f32(uint16_t bits);
uint16_t tovin_f32_to_f16(float value);
uint16_t tovin_f32_to_bf16(float value);
float tovin_f8_e4m3_to_f32(uint8_t byte);
float tovin_f8_e5m2_to_f32(uint8_t byte);
void tovin_f16_block_to_f32(const uint16_t* src, size_t count, float* dst);
void tovin_bf16_block_to_f32(const uint16_t* src, size_t count, float* dst);
void tovin_f32_block_to_bf16(const float* src, size_t count, uint16_t* dst);
int tovin_dtype_to_f32(uint32_t code, const void* src, size_t count, float* dst);

// Formats a message into a caller's buffer (nothing when it is null or of size 0).
void tovin_err(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
