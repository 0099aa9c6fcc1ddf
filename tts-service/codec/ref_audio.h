// Reference recordings for voice cloning: a RIFF/WAVE reader for integer PCM (16 or 32 bits, any
// channel count, mixed down to mono) and the trailing-silence trimmer. Plain functions, no state;
// any thread may call them. Messages go to standard error.
#pragma once

#include <cstdint>

// Reads `path` into a new 64-byte aligned array of floats (release with free()). Returns 0 and sets
// the three outputs, or -1 with the outputs untouched and nothing allocated. The sample rate is the
// one stored in the file; no resampling, no rate check.
int qwen_read_wav(const char* path, float** out_samples, int32_t* out_count, int32_t* out_sample_rate);

// Lowers *count so that a quiet tail or long fade-out of a clip of at least 3 s is dropped (never more
// than 40 %, never below 2 s). Samples are not touched. QWEN_NO_REF_TRIM set (even empty) turns it off.
// Returns 1 when the count was lowered, 0 otherwise.
int qwen_trim_trailing_silence(const float* samples, int32_t* count, int32_t sample_rate, int quiet);

// Allocates `count` floats with 64-byte alignment (at least one cache line, so a zero count still
// gives a buffer the caller can free). nullptr when memory cannot be had.
float* qwen_alloc_floats(int64_t count);
