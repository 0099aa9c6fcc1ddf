// Sampling of the codebook-0 token of a frame: repetition penalty, temperature, top-k, top-p and
// a draw from a small per-thread linear congruential generator (argmax when the temperature is
// close to zero). Every thread has its own generator state and work arrays.
#pragma once

#include <stdint.h>

extern "C" {

// Chooses an index in 0 .. n-1. `logits` is modified in place (final probabilities, or the
// penalised logits after a greedy pick). `history` holds the tokens generated so far.
int qwen_tts_sample(float* logits, int n, int top_k, const int* history, int history_length, float temperature,
                    float top_p, float repetition_penalty);

// The calling thread's generator state.
void qwen_set_seed(uint32_t seed);
uint32_t qwen_get_seed(void);

}  // extern "C"
