// WAV output: RIFF, 16-bit PCM, mono, 44-byte header. Files are created exclusively with mode 0600
// and flushed to disk before they count as written. No shared state; a stream is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct audio_wav_stream {
    int32_t fd;
    uint64_t samples;
    int32_t failed;
};

constexpr uint64_t kAudioWavMaxSamples = 2147483629ull;
constexpr uint32_t kAudioSampleRate = 24000;

int audio_wav_stream_open(audio_wav_stream* stream, const char* path);
int audio_wav_stream_write_float(audio_wav_stream* stream, const float* samples, size_t count);
int audio_wav_stream_finish(audio_wav_stream* stream, double* seconds);
void audio_wav_stream_abort(audio_wav_stream* stream);
int audio_write_pcm16_mono_wav(const char* path, const int16_t* samples, size_t count, uint32_t sample_rate);
int audio_postprocess_wav(const char* input_path, const char* output_path, double* seconds);

// Writes the canonical 44-byte header for `data_bytes` of PCM at `sample_rate` into `out`.
void audio_wav_header(unsigned char out[44], uint32_t data_bytes, uint32_t sample_rate);
// Converts one float sample to PCM16: clamped to [-1, 1], NaN as silence, x 32767, ties to even.
int16_t audio_float_to_pcm16(float value);
