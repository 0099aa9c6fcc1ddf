// Voice profile files (".qvoice", "QVCE" version 3): speaker embedding, optional reference codes and
// transcript. Readers refuse anything not owned by the service's user, not private, or malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <openssl/types.h>

constexpr uint32_t kVoiceProfileMaxDim = 4096;
constexpr uint32_t kVoiceProfileMaxText = 2047;
constexpr uint32_t kVoiceProfileMaxFrames = 1000;
constexpr uint64_t kVoiceProfileMinBytes = 32;
constexpr uint64_t kVoiceProfileMaxBytes = 67108864ull;

int qwen_voice_profile_load(const char* path, uint32_t expected_dim, const char* expected_text,
                            float** embedding, int32_t** codes, uint32_t* frames);
int qwen_voice_profile_save(const char* path, uint32_t dim, const char* text, const float* embedding,
                            const int32_t* codes, uint32_t frames);
int skip_within_file(FILE* file, uint64_t count, uint64_t file_size);
// Cache path "<profile_dir>/<sha256 key>.qvoice" for a recording, transcript and model folder.
// Feeds everything readable from `fd` into the digest; 0 at end of file, -1 on a read error.
int digest_file_contents(EVP_MD_CTX* md, int fd);
// Finishes a SHA-256 digest as 64 lowercase hex digits and a terminator; 0 on success.
int finish_sha256_hex(EVP_MD_CTX* md, char out[65]);
int profile_path(const char* model_dir, const char* profile_dir, const char* wav_path, const char* key_text,
                 uint32_t dim, char* out, size_t out_size);
