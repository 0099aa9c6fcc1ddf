// Streaming decoding of several independent audio streams in one call.
#pragma once

#include <stdint.h>

#include "tts-service/codec/speech_decoder.h"

extern "C" {

typedef struct qwen_sd_batch_slot {
    qwen_sd_stream* stream;  // borrowed; initialised with qwen_sd_stream_init before its first call
    const int32_t* codes;    // n_frames x 16
    int32_t n_frames;        // < 1: inactive
    float* audio;            // out: 64-byte aligned, owned by the caller; null when nothing was produced
    uint32_t n_samples;      // out
    int32_t status;          // out: 0 decoded, -1 failed
} qwen_sd_batch_slot;

// Decodes the new frames of every active slot, each continuing its own stream. 0 when every
// active slot was decoded (also for count < 1 or no active slot); otherwise the last failing
// slot's result. A slot whose stream would pass the last rotary position fails alone.
int32_t qwen_speech_decoder_decode_streaming_batch(const qwen_speech_decoder* dec, qwen_sd_batch_slot* slots,
                                                   int32_t count);

}  // extern "C"
