/*
 * Turns audio samples into a log-mel spectrogram, stored frame after frame. The signal is extended
 * by reflection at both ends, cut into overlapping windowed frames of 1024 samples, and each frame
 * goes through an in-place FFT. The bin magnitudes are weighted by triangular mel filters and
 * summed, and the logarithm of each sum is kept. Window and filters are computed anew on each
 * call, so no state is shared between calls.
 */
#include "tts-service/codec/mel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tts-service/codec/ref_audio.h"

namespace {

constexpr int32_t kFftSize = 1024;
constexpr int32_t kFftBits = 10;
constexpr int32_t kHop = 256;
// Equals (1024 - 256) / 2, the padding on each side that gives one frame per full hop of input.
constexpr int32_t kPad = 384;
constexpr float kPi = 3.14159265358979323846f;

// In-place radix-2 decimation-in-time FFT of 1024 points, kernel e^(-2*pi*i*jk/N).
void fft1024(float* re, float* im) {
    for (int32_t i = 0; i < kFftSize; ++i) {
        int32_t j = 0;
        for (int32_t b = 0; b < kFftBits; ++b) j |= ((i >> b) & 1) << (kFftBits - 1 - b);
        // Reversing the ten index bits pairs 1 with 512, for example. Swapping only when j > i
        // keeps a pair from being swapped back.
        if (j > i) {
            float t = re[i];
            re[i] = re[j];
            re[j] = t;
            t = im[i];
            im[i] = im[j];
            im[j] = t;
        }
    }
    for (int32_t length = 2; length <= kFftSize; length <<= 1) {
        const float angle = -2.0f * kPi / static_cast<float>(length);
        const float step_re = cosf(angle);
        const float step_im = sinf(angle);
        const int32_t half = length / 2;
        for (int32_t start = 0; start < kFftSize; start += length) {
            float w_re = 1.0f;
            float w_im = 0.0f;
            for (int32_t k = 0; k < half; ++k) {
                const int32_t a = start + k;
                const int32_t b = a + half;
                const float t_re = w_re * re[b] - w_im * im[b];
                const float t_im = w_re * im[b] + w_im * re[b];
                re[b] = re[a] - t_re;
                im[b] = im[a] - t_im;
                re[a] += t_re;
                im[a] += t_im;
                // Held in a temporary because the next line still needs the old w_re.
                const float next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
}

}  // namespace

void qwen_mel_filter_bank(float* weights) {
    float edges[kQwenMelBands + 2];
    for (int32_t j = 0; j < kQwenMelBands + 2; ++j) {
        const float mel = static_cast<float>(j) * 0.39645866f;
        // The scale is linear below 1000 Hz and exponential above. Edge 37 lies at about 978 Hz on
        // the linear part, and edge 38 at about 1004.5 Hz on the exponential part.
        edges[j] = mel >= 15.000001f ? 1000.0f * expf(static_cast<float>(j) * 0.027257236f - 1.0312767f)
                                     : static_cast<float>(j) * 26.430576f;
    }
    for (int32_t m = 0; m < kQwenMelBands; ++m) {
        const float lo = edges[m];
        const float centre = edges[m + 1];
        const float hi = edges[m + 2];
        // A triangle of this height has unit area, so wide high bands don't outweigh narrow low
        // ones.
        const float area = 2.0f / (hi - lo);
        float* row = weights + static_cast<size_t>(m) * kQwenMelBins;
        for (int32_t k = 0; k < kQwenMelBins; ++k) {
            // The bin width is 24000 / 1024, so the filters fit audio sampled at 24 kHz.
            const float f = static_cast<float>(k) * 23.4375f;
            float w = 0.0f;
            if (f >= lo && f <= centre)
                w = (f - lo) / (centre - lo);
            else if (f > centre && f <= hi)
                w = (hi - f) / (hi - centre);
            row[k] = w * area;
        }
    }
}

int qwen_mel_spectrogram(const float* samples, int32_t count, float** out_mel, int32_t* out_frames) {
    if (samples == nullptr || out_mel == nullptr || out_frames == nullptr) return -1;
    // The reflection reads samples[384] on the left and samples[n - 385] on the right, so at least
    // 385 samples are needed.
    if (count < kPad + 1) {
        fprintf(stderr, "Error: audio too short for mel spectrogram\n");
        return -1;
    }
    const int64_t n = count;
    // Follows from (n + 768 - 1024) / 256 + 1. For 24000 samples this gives 93 frames.
    const int64_t frames = (n - kHop) / kHop + 1;

    float* padded = qwen_alloc_floats(n + 2 * kPad);
    float* window = qwen_alloc_floats(kFftSize);
    float* filters = qwen_alloc_floats(static_cast<int64_t>(kQwenMelBands) * kQwenMelBins);
    float* re = qwen_alloc_floats(kFftSize);
    float* im = qwen_alloc_floats(kFftSize);
    float* magnitude = qwen_alloc_floats(kQwenMelBins);
    float* mel = qwen_alloc_floats(frames * kQwenMelBands);
    if (padded == nullptr || window == nullptr || filters == nullptr || re == nullptr || im == nullptr ||
        magnitude == nullptr || mel == nullptr) {
        free(padded);
        free(window);
        free(filters);
        free(re);
        free(im);
        free(magnitude);
        free(mel);
        return -1;
    }

    // Reflection without repeating the edge sample: x[384] ... x[1], x, x[n-2] ... x[n-385].
    for (int64_t i = 0; i < kPad; ++i) padded[i] = samples[kPad - i];
    for (int64_t i = 0; i < n; ++i) padded[kPad + i] = samples[i];
    for (int64_t i = 0; i < kPad; ++i) padded[kPad + n + i] = samples[n - 2 - i];

    // Dividing by 1024 rather than 1023 gives the periodic Hann window, which is 0 at j = 0 and 1
    // at j = 512.
    for (int32_t j = 0; j < kFftSize; ++j)
        window[j] = 0.5f - 0.5f * cosf(static_cast<float>(j) * (2.0f * kPi / static_cast<float>(kFftSize)));
    qwen_mel_filter_bank(filters);

    for (int64_t t = 0; t < frames; ++t) {
        const float* frame = padded + t * kHop;
        for (int32_t j = 0; j < kFftSize; ++j) {
            // Both arrays are refilled for each frame because the FFT overwrites them.
            re[j] = frame[j] * window[j];
            im[j] = 0.0f;
        }
        fft1024(re, im);
        for (int32_t k = 0; k < kQwenMelBins; ++k) magnitude[k] = sqrtf(re[k] * re[k] + im[k] * im[k] + 1e-9f);
        float* out = mel + t * kQwenMelBands;
        for (int32_t m = 0; m < kQwenMelBands; ++m) {
            const float* row = filters + static_cast<size_t>(m) * kQwenMelBins;
            float energy = 0.0f;
            for (int32_t k = 0; k < kQwenMelBins; ++k) energy += row[k] * magnitude[k];
            // The floor keeps the logarithm finite; the lowest possible value is about -11.51.
            out[m] = logf(energy > 1e-5f ? energy : 1e-5f);
        }
    }

    free(padded);
    free(window);
    free(filters);
    free(re);
    free(im);
    // Only mel is kept: it passes to the caller, who must free it.
    free(magnitude);
    *out_mel = mel;
    *out_frames = static_cast<int32_t>(frames);
    return 0;
}
