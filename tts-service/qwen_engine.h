// What the Qwen backend of the adapter needs of the speech engine and its voice encoders.
//
// The engine, codec and encoders are separate parts of the service; this header is the seam they
// implement. Every function is called from one thread at a time (the model loader, the generation
// worker or the shutdown), never concurrently for one engine.
#pragma once

#include <cstddef>
#include <cstdint>

struct qwen_engine;

struct qwen_engine_voice {
    const float* embedding;  // `dim` floats
    uint32_t dim;
    const int32_t* codes;  // frames x 16, null for speaker-vector-only voices
    uint32_t frames;
    const char* ref_audio_path;  // null for a profile voice
    const char* ref_text;        // null when none
    int xvector_only;
    double ref_max_seconds;
};

struct qwen_engine_request {
    const char* text;
    const char* language;  // "Auto", "English" or "Chinese"
    float temperature;
    int top_k;
    float top_p;
    float repetition_penalty;
    uint32_t seed;
    // Receives decoded 24 kHz samples; non-zero stops generation.
    int (*audio)(const float* samples, size_t count, void* user);
    // Polled once per generated frame; non-zero cancels.
    int (*cancel)(void* user);
    void* user;
};

// Loads the model folder (quiet, 4 threads, int8 or Q4_0 weights); null with a message on failure.
qwen_engine* qwen_engine_load(const char* model_dir, int quant_bits, char* message, size_t message_size);
void qwen_engine_unload(qwen_engine* engine);
// The speaker embedding length (speaker encoder width, else the Talker's hidden size).
uint32_t qwen_engine_embedding_dim(const qwen_engine* engine);
// Speaker embedding of a 24 kHz recording into `out` (embedding_dim floats); 0 or -1.
int qwen_engine_extract_embedding(qwen_engine* engine, const char* wav_path, float* out);
// Reference codes of a 24 kHz recording (frames x 16, heap, caller frees); 0 or -1.
int qwen_engine_encode_reference(qwen_engine* engine, const char* wav_path, int32_t** codes,
                                 uint32_t* frames);
// Installs a voice (copies what it keeps); 0 or -1 leaving the previous voice.
int qwen_engine_install_voice(qwen_engine* engine, const qwen_engine_voice* voice);
// Generates speech streamed through `request->audio`; 0 with the sample count, -1 on failure.
int qwen_engine_generate(qwen_engine* engine, const qwen_engine_request* request, uint64_t* samples);
// The engine context behind a loaded engine (tests).
struct qwen_tts_ctx* qwen_engine_context(qwen_engine* engine);
