// The 128-band log-mel spectrogram of 24 kHz mono audio that the speaker encoder consumes: FFT size
// 1024, hop 256, periodic Hann window, 384 samples of reflection padding on each side (no further
// centring), Slaney mel scale and area normalisation, magnitude spectrum, natural log floored at 1e-5.
#pragma once

#include <cstdint>

constexpr int32_t kQwenMelBands = 128;
constexpr int32_t kQwenMelBins = 513;

// Frame-major output: T x 128 floats, 64-byte aligned, owned by the caller (free()). Returns 0, or -1
// (fewer than 385 samples, or no memory) with the outputs untouched.
int qwen_mel_spectrogram(const float* samples, int32_t count, float** out_mel, int32_t* out_frames);

// Fills `weights` (128 x 513, band-major) with the filter bank the spectrogram applies.
void qwen_mel_filter_bank(float* weights);
