// The engine seam of the Qwen backend over the speech engine: model load with the service's
// settings (quiet, 4 threads, int8 or Q4_0), voice installation, speaker embedding and reference
// codes through the voice encoders, and one streamed generation per request.
#include "tts-service/qwen_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/codec/speech_encoder.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"

// Wraps one engine context behind an opaque handle and translates between the seam's types and the
// engine's. A voice is installed into the context and stays there for later generations, while
// language, sampling settings and callbacks are written anew for each request. During generation
// the engine calls two small bridge functions, which forward samples and cancel polls to the
// request. Since all of this state sits in the shared context, calls for one engine must not
// overlap.
struct qwen_engine {
    qwen_tts_ctx* ctx;
};

namespace {

// The request's callbacks seen through the engine's callback shapes.
struct RequestBridge {
    const qwen_engine_request* request;
};

// A negative count is refused before the cast, which would turn it into a huge size. A request
// without an audio callback stops at the first block.
int bridgeAudio(const float* samples, int count, void* user) {
    const RequestBridge* b = (const RequestBridge*)user;
    if (!b || !b->request->audio || count < 0) return -1;
    return b->request->audio(samples, (size_t)count, b->request->user);
}

// Without a cancel callback the run goes on; without a bridge it stops.
int bridgeCancel(void* user) {
    const RequestBridge* b = (const RequestBridge*)user;
    if (!b) return 1;
    return b->request->cancel ? b->request->cancel(b->request->user) : 0;
}

}  // namespace

qwen_engine* qwen_engine_load(const char* model_dir, int quant_bits, char* message, size_t message_size) {
    // Cleared first, so a non-empty message means that this load failed.
    if (message && message_size) message[0] = 0;
    if (!model_dir || (quant_bits != 8 && quant_bits != 4)) {
        if (message && message_size) snprintf(message, message_size, "invalid model folder or quantisation");
        return nullptr;
    }
    qwen_set_threads(4);
    qwen_tts_ctx* ctx = qwen_tts_load_ex(model_dir, 1, quant_bits == 8, quant_bits == 4);
    if (!ctx) {
        if (message && message_size)
            snprintf(message, message_size, "the speech model in '%s' could not be loaded", model_dir);
        return nullptr;
    }
    qwen_engine* engine = (qwen_engine*)calloc(1, sizeof(qwen_engine));
    if (!engine) {
        // The context has no owner yet, so it must be released here or it would leak.
        qwen_tts_unload(ctx);
        if (message && message_size) snprintf(message, message_size, "out of memory");
        return nullptr;
    }
    engine->ctx = ctx;
    return engine;
}

qwen_tts_ctx* qwen_engine_context(qwen_engine* engine) { return engine ? engine->ctx : nullptr; }

void qwen_engine_unload(qwen_engine* engine) {
    if (!engine) return;
    qwen_tts_unload(engine->ctx);
    free(engine);
}

// Callers size their embedding buffers by this value, and 0 stands for no engine. A loaded speaker
// encoder with a positive width wins over the hidden size.
uint32_t qwen_engine_embedding_dim(const qwen_engine* engine) {
    if (!engine || !engine->ctx) return 0;
    const qwen_tts_ctx* ctx = engine->ctx;
    if (ctx->speaker_encoder.loaded && ctx->speaker_encoder.enc_dim > 0)
        return (uint32_t)ctx->speaker_encoder.enc_dim;
    return (uint32_t)ctx->hidden_size;
}

int qwen_engine_extract_embedding(qwen_engine* engine, const char* wav_path, float* out) {
    if (!engine || !engine->ctx || !wav_path || !out) return -1;
    return qwen_tts_extract_speaker_embedding(engine->ctx, wav_path, out);
}

int qwen_engine_encode_reference(qwen_engine* engine, const char* wav_path, int32_t** codes, uint32_t* frames) {
    if (!engine || !engine->ctx || !wav_path || !codes || !frames) return -1;
    int count = 0;
    // A negative count is turned down before it could become a large unsigned one; frames is then
    // left unwritten.
    if (qwen_tts_encode_reference(engine->ctx, wav_path, codes, &count) != 0 || count < 0) return -1;
    *frames = (uint32_t)count;
    return 0;
}

int qwen_engine_install_voice(qwen_engine* engine, const qwen_engine_voice* voice) {
    if (!engine || !engine->ctx || !voice || !voice->embedding) return -1;
    if (voice->frames > 0 && !voice->codes) return -1;
    // The limit of 1048576 frames keeps the cast to int below in range.
    if (voice->frames > (uint32_t)1 << 20) return -1;
    qwen_tts_ctx* ctx = engine->ctx;
    if (qwen_tts_set_voice(ctx, voice->embedding, (int)voice->dim, voice->codes, (int)voice->frames,
                           voice->ref_audio_path, voice->ref_text, voice->xvector_only) != 0)
        return -1;
    // Set after the voice was accepted, so a refused one leaves the previous settings in place.
    ctx->graft = 0;
    ctx->ref_max_seconds = (float)voice->ref_max_seconds;
    return 0;
}

int qwen_engine_generate(qwen_engine* engine, const qwen_engine_request* request, uint64_t* samples) {
    // Zeroed before the checks, so a failed call reports no samples.
    if (samples) *samples = 0;
    if (!engine || !engine->ctx || !request || !request->text || !request->language) return -1;
    qwen_tts_ctx* ctx = engine->ctx;
    qwen_tts_set_language(ctx, request->language);
    ctx->temperature = request->temperature;
    ctx->top_k = request->top_k;
    ctx->top_p = request->top_p;
    ctx->repetition_penalty = request->repetition_penalty;
    ctx->cp_q2_down_mix = 0.0f;
    ctx->last_prompt_count = 0;
    ctx->seed = request->seed;
    // The bridge lives on this stack frame while the context points at it. The callbacks are
    // therefore cleared after generation, whether it succeeded or not; otherwise the context would
    // keep a dangling pointer.
    RequestBridge bridge{request};
    ctx->streaming = 1;
    ctx->cancel_callback = bridgeCancel;
    ctx->cancel_user = &bridge;
    qwen_tts_set_audio_callback(ctx, bridgeAudio, &bridge);
    float* audio = nullptr;
    int count = 0;
    int rc = qwen_tts_generate(ctx, request->text, &audio, &count);
    ctx->streaming = 0;
    ctx->cancel_callback = nullptr;
    ctx->cancel_user = nullptr;
    qwen_tts_set_audio_callback(ctx, nullptr, nullptr);
    // The samples already went out through the callback, so the collected buffer isn't needed.
    // Freeing it before the result check covers failed runs too.
    free(audio);
    if (rc != 0) return -1;
    if (samples) *samples = (uint64_t)(count > 0 ? count : 0);
    return 0;
}
