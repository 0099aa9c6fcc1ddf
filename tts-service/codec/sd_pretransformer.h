// Pre-transformer of the speech decoder: a causal sequence model over the pre-convolution output,
// with a sliding attention window (the frame and the `window - 1` before it). A stream keeps one
// key and value cache per layer and a running position, so each frame is computed once, when it
// arrives. Frame-major activations: L rows of contiguous values.
#pragma once

#include "tts-service/codec/speech_decoder.h"

extern "C" {

// Runs L >= 1 new frames: X is L x latent_dim, Y receives L x latent_dim latent rows. Grows the
// stream's caches as needed and advances its position by L. -1 (position unchanged, caches intact)
// when a needed weight is missing, the stream would pass the rotary tables' last position, or
// memory runs out.
int sd_pretransformer_run(const qwen_speech_decoder* dec, qwen_sd_stream* stream, const float* X, int L, float* Y);

// The same over several streams at once: X holds the new frames of every stream, stream after stream
// (lengths[i] rows for streams[i]), and every projection is one product over all rows; positions,
// caches and attention windows stay each stream's own. -1 when a needed weight is missing, a stream
// would pass the rotary tables, or memory runs out; then no position has moved (caches grown or
// compacted before the failure keep their rows).
int sd_pretransformer_run_batch(const qwen_speech_decoder* dec, qwen_sd_stream* const* streams, const int* lengths,
                                int count, const float* X, float* Y);

// Milliseconds of the last run on this thread, measured only while phase tracing is on: the input
// projection, the layers, and the final norm with the output projection.
typedef struct sd_pretransformer_times {
    double inproj, layers, outproj;
} sd_pretransformer_times;
extern thread_local sd_pretransformer_times g_sd_pt_times;

}  // extern "C"
