// Stages of the streaming speech decoder that the batched decoder shares with the single-stream one.
#pragma once

#include <stdint.h>

#include "tts-service/codec/speech_decoder.h"

extern "C" {

// Dequantisation of L frames (16 codes each) into Z (L x quant_dim); an index outside its codebook
// contributes nothing. 0, or -1 when a temporary cannot be had.
int sd_dequantize(const qwen_speech_decoder* dec, const int32_t* codes, int L, float* Z);

// Appends L latent rows (L x latent_dim) to the stream's latent history, keeping at least
// `history_frames` earlier rows when the buffer has to make room. 0, or -1 (stream unchanged) when
// memory runs out.
int sd_latent_append(const qwen_speech_decoder* dec, qwen_sd_stream* s, const float* rows, int L);

// Accounting of one decode call: its matrix products count as the decoder's in the kernel
// statistics, and with the cost map on the call is the "decoder.total" region (unless a caller
// already opened it). sd_call_end restores the component and closes what a failed stage left open.
typedef struct sd_call_scope {
    int32_t component;
    int32_t costmap;
    int32_t opened;
    int32_t depth;
} sd_call_scope;
void sd_call_begin(sd_call_scope* scope);
void sd_call_end(const sd_call_scope* scope);

// 1 when the decoder has every weight a streaming call needs.
int sd_decoder_complete(const qwen_speech_decoder* dec);

}  // extern "C"
