// Generation loop of the speech engine: builds the model prompt (role tokens, codec control prefix
// with language and speaker or cloned voice, text, and for an in-context voice the reference
// transcript and frames), prefills the Talker, then produces one codec frame per step (codebook 0
// sampled from the codec head, codebooks 1..15 from the Code Predictor) until end of speech, the
// frame limit or a stop request, while a decoder thread turns the frames into 24 kHz audio.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "tts-service/model/qwen_tts_config.h"

extern "C" {

// Fixed token ids of the model.
#define QWEN_TOK_IM_START 151644
#define QWEN_TOK_IM_END 151645
#define QWEN_TOK_ASSISTANT 77091
#define QWEN_TOK_NEWLINE 198
#define QWEN_TOK_TTS_PAD 151671
#define QWEN_TOK_TTS_BOS 151672
#define QWEN_TOK_TTS_EOS 151673
#define QWEN_CODEC_PAD 2148
#define QWEN_CODEC_BOS 2149
#define QWEN_CODEC_EOS 2150
#define QWEN_CODEC_THINK 2154
#define QWEN_CODEC_NOTHINK 2155
#define QWEN_CODEC_THINK_BOS 2156
#define QWEN_CODEC_THINK_EOS 2157
// Samples of one frame at 24 kHz (80 ms).
#define QWEN_FRAME_SAMPLES 1920

// Hand-off record between the generation loop and its decoder thread (one per generation).
typedef struct decoder_feed {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int32_t* frames;  // capacity x 16 codes
    int capacity, produced, consumed, finished;
    float* pcm;  // samples kept when no callback is attached
    int64_t pcm_count, pcm_capacity;
    int (*audio_callback)(const float* samples, int count, void* user);
    void* audio_user;
    uint32_t cancelled;  // atomic: release store, acquire load
    qwen_tts_ctx* ctx;
    double decode_ms, first_audio_ms;
    int chunk_frames;
    int64_t skip_samples;
    int decode_failed;  // chunks the decoder refused
    int pcm_dropped;    // chunks lost because the sample buffer could not grow
    int overlapped;     // decoded by its own thread while frames are generated (else once, after the last)
    int team_workers;   // workers of the decoder thread's own team (0: it dispatches on the shared pool)
} decoder_feed;

// Workers of the speech decoder's own team beside a generation on `engine_threads` threads on a
// machine of `cpus` processors: the processors the generation leaves, at most as many as it uses
// itself, less the decoder thread. 0 (the decoder shares the generation's pool) when fewer than two
// are left. Its dispatches then never take the workers that stream the frame's weights.
int qwen_tts_decoder_workers(int engine_threads, int cpus);

// Speaks `text` (UTF-8). 0 with the trimmed sample count; *audio is null when the samples went to
// the audio callback, else a new buffer the caller frees. A generation that ends before its first
// frame succeeds with null and 0. -1 on failure.
int qwen_tts_generate(qwen_tts_ctx* ctx, const char* text, float** audio, int* sample_count);

// Text-side embedding of one token (hidden_size floats), through the embedding cache.
void embed_one_text_token(qwen_tts_ctx* ctx, int token, float* dst);
// The same without the cache: text embedding row through the text projection.
void embed_one_text_token_compute(qwen_tts_ctx* ctx, int token, float* dst);
// Row `id` of the Talker's codec embedding widened to f32; zeros for an id outside the table.
void lookup_codec_embed(qwen_tts_ctx* ctx, int id, float* dst);
// Forgets the codec embedding rows the "QWEN_SPK_DEBUG" trace has described (tests).
void qwen_tts_spk_trace_reset(void);
// Codec embedding of a frame of 16 codes (codebook 0 row plus the 15 residual rows).
void qwen_tts_frame_embedding(qwen_tts_ctx* ctx, const int32_t* codes, float* dst);

// Clamps the codebook-0 logits of frame `frame` to -100..100 (NaN -> -100), masks the control
// tokens except end of speech, and applies the end-of-speech rule with `text_tokens` text tokens.
void qwen_tts_shape_logits(const qwen_tts_ctx* ctx, float* logits, int frame, int text_tokens);

// Makes the next `count` generations fail to allocate their decoder hand-off array (tests).
void qwen_tts_fail_next_feed_alloc(int count);

void* decoder_thread_fn(void* feed);
void dt_finish(decoder_feed* feed);
void dt_free(decoder_feed* feed);

// Frames generated since the process started.
uint64_t qwen_tts_frames_generated(void);
// Adds frames produced outside the single-request loop (batched running) to that count.
void qwen_tts_count_frames(int frames);

// Speech decoder entry points the loop calls. Null hooks select the engine's speech decoder; tests
// install their own to observe the frames handed over and the chunks delivered.
typedef int (*qwen_tts_decode_fn)(qwen_tts_ctx* ctx, const int32_t* frames, int n, float** samples, int* count);
typedef void (*qwen_tts_stream_fn)(qwen_tts_ctx* ctx);
void qwen_tts_set_decoder_hooks(qwen_tts_decode_fn decode, qwen_tts_stream_fn stream_init,
                                qwen_tts_stream_fn stream_free);

// Observer of the frame loop (per thread; null turns it off): called with the shaped codebook-0
// logits of frame `frame` before sampling (codes null), and with the 16 codes of each emitted
// frame (logits null).
typedef void (*qwen_tts_frame_observer)(void* user, int frame, const float* logits, int count,
                                        const int32_t* codes);
void qwen_tts_set_frame_observer(qwen_tts_frame_observer observer, void* user);

}  // extern "C"
