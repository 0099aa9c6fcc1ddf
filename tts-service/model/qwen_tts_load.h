// Loading and releasing a whole speech model: configuration, model tensor files, Talker, Code
// Predictor, speech decoder and speaker encoder, the special text embeddings and the embedding
// cache; plus the engine's small speaker-table and bookkeeping helpers.
#pragma once

#include "tts-service/model/qwen_tts_config.h"

extern "C" {

// Loads a model folder. Null on failure (with "Error: " lines on standard error); a failed load
// leaves nothing behind.
qwen_tts_ctx* qwen_tts_load_ex(const char* model_dir, int quiet, int use_int8, int use_int4);
qwen_tts_ctx* qwen_tts_load(const char* model_dir);
// Releases everything the context owns and the context; null is accepted.
void qwen_tts_unload(qwen_tts_ctx* ctx);

// Computes the text-side embeddings of the three special text tokens (text pad, begin, end).
// 0, or -1 when the buffers cannot be allocated.
int qwen_tts_special_embeddings(qwen_tts_ctx* ctx);

// Replaces the speaker table with the "spk_id" object of a JSON file (or of "config.json" inside
// a folder); the count, or -1.
int qwen_tts_load_speaker_map(qwen_tts_ctx* ctx, const char* path);
void qwen_tts_list_speakers(const qwen_tts_ctx* ctx);
// Appends a heap block to the context's tracked list (freed with the context); the block, or null
// when the list cannot grow.
void* qwen_track_override(qwen_tts_ctx* ctx, void* block);

// Installs (copies) a cloned voice: the x-vector of hidden_size floats, the optional reference
// codes (frames x 16) and the reference path and transcript. 0, or -1 leaving the previous voice.
int qwen_tts_set_voice(qwen_tts_ctx* ctx, const float* xvector, int dim, const int32_t* codes, int frames,
                       const char* ref_audio_path, const char* ref_text, int xvector_only);
// Removes the cloned voice.
void qwen_tts_clear_voice(qwen_tts_ctx* ctx);

// Speaker embedding (x-vector, hidden_size floats) of a 24 kHz reference recording with the
// model's speaker encoder. 0, or -1 with an "Error: " line.
int qwen_tts_extract_speaker_embedding(qwen_tts_ctx* ctx, const char* wav_path, float* out);
// Codec frames (frames x 16, new array the caller frees) of mono 24 kHz samples with the speech
// encoder. 0, or -1 with an "Error: " line.
int qwen_tts_encode_pcm(qwen_tts_ctx* ctx, const float* samples, int count, int32_t** codes, int* frames);
// Reads a reference recording (it must be 24 kHz) and encodes it untrimmed. 0 or -1.
int qwen_tts_encode_reference(qwen_tts_ctx* ctx, const char* wav_path, int32_t** codes, int* frames);

// Worker copy for batched serving: the configuration, settings and voice of `ctx` over the same
// weights, tensor sets, speech decoder and speaker encoder (borrowed, never freed by the copy),
// with its own zeroed key/value caches, step scratch and text-embedding cache; its tokenizer is
// loaded by its first generation. The original must outlive the copy. Null for null or when
// memory is short.
qwen_tts_ctx* qwen_tts_clone_for_worker(const qwen_tts_ctx* ctx);
// Releases what the copy owns and the copy; null and contexts that are not copies are ignored.
void qwen_tts_free_clone(qwen_tts_ctx* copy);

// Admission health of continuous serving, kept process-wide: the sequence of serving iterations,
// the time of the last one and the gap before it (monotonic milliseconds). A watcher may bind an
// array of records and the entry serving writes once per iteration (a negative index disables
// writing; null unbinds).
typedef struct qwen_admission_health {
    uint64_t sequence;
    double time_ms;
    double gap_ms;
} qwen_admission_health;
void qwen_admission_health_bind(qwen_admission_health* records, int index);
// The three values serving last stored; every output may be null.
void qwen_admit_probe_read(uint64_t* sequence, double* time_ms, double* gap_ms);
// For the serving loop: whether a record array is bound (with any index; serving then keeps its
// per-iteration bookkeeping); the current sequence; one iteration's figures stored (the sequence
// advanced, and the bound entry written when its index is not negative).
int qwen_admission_health_bound(void);
uint64_t qwen_admission_sequence(void);
void qwen_admission_health_note(double now_ms, double gap_ms);

// Replaces the speech decoder load of qwen_tts_load_ex (tests; null restores the decoder's own).
typedef int (*qwen_tts_decoder_load_fn)(qwen_tts_ctx* ctx);
void qwen_tts_set_decoder_load_hook(qwen_tts_decoder_load_fn load);

}  // extern "C"
