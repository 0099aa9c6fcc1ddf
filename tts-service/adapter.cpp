/*
 * Passes calls on a speech adapter to the operation table its backend name selected. Creation
 * loads an engine handle and ties it to that table; later calls reach the engine through the pair,
 * and destroy unloads the handle before freeing the adapter. Creation returns 0 or -1, while the
 * validate and set calls return 1 for success and 0 for failure.
 */
#include "tts-service/adapter.h"

#include <cstdlib>
#include <cstring>

namespace {

const tts_adapter_ops* backend_for(const char* name) {
    if (!name || strcmp(name, kQwenBackendName) != 0) return nullptr;
    return qwen_adapter_backend();
}

}  // namespace

int tts_adapter_create(const char* backend_name, const tts_adapter_config* config, tts_adapter** out) {
    if (!backend_name || !config || !out) return -1;
    const tts_adapter_ops* ops = backend_for(backend_name);
    // These three operations are mandatory. The others may be null in a table, so their wrappers
    // test the pointer and return 0 when it is missing.
    if (!ops || !ops->load || !ops->unload || !ops->get_capabilities) return -1;
    *out = nullptr;
    void* handle = ops->load(config);
    if (!handle) return -1;
    tts_adapter* a = (tts_adapter*)calloc(1, sizeof(tts_adapter));
    if (!a) {
        // The engine is already loaded at this point, so it has to be unloaded here or its handle
        // would be lost.
        ops->unload(handle);
        return -1;
    }
    a->ops = ops;
    a->handle = handle;
    *out = a;
    return 0;
}

const tts_capabilities* tts_adapter_backend_capabilities(const char* backend_name) {
    const tts_adapter_ops* ops = backend_for(backend_name);
    return ops && ops->get_capabilities ? ops->get_capabilities() : nullptr;
}

int tts_adapter_validate_reference_wav(const tts_adapter* a, const char* path) {
    // A null adapter falls back to the Qwen table, which lets a recording be checked before a
    // model is loaded.
    const tts_adapter_ops* ops = a ? a->ops : qwen_adapter_backend();
    if (!ops || !ops->validate_reference_wav || !path) return 0;
    return ops->validate_reference_wav(path) ? 1 : 0;
}

int tts_adapter_validate_voice_profile(const tts_adapter* a, const char* path, const char* text,
                                       uint32_t mode) {
    if (!a || !a->ops->validate_voice_profile) return 0;
    return a->ops->validate_voice_profile(a->handle, path, text, mode) ? 1 : 0;
}

int tts_adapter_set_voice(tts_adapter* a, const char* wav_path, const char* text, uint32_t mode) {
    if (!a || !a->ops->set_voice) return 0;
    // The backend reports success as 0; the wrapper turns that into 1.
    return a->ops->set_voice(a->handle, wav_path, text, mode) == 0 ? 0 : 1;
}

int tts_adapter_set_voice_profile(tts_adapter* a, const char* path, const char* text, uint32_t mode) {
    if (!a || !a->ops->set_voice_profile) return 0;
    return a->ops->set_voice_profile(a->handle, path, text, mode) == 0 ? 0 : 1;
}

int tts_adapter_synthesize_pcm(tts_adapter* a, const char* text, const char* locale, tts_pcm_sink sink,
                               void* sink_user, tts_cancel_poll cancel, void* cancel_user,
                               double* audio_seconds) {
    if (!a || !a->ops->synthesize) return 0;
    // The backend's result is passed on unchanged, unlike in the set calls.
    return a->ops->synthesize(a->handle, text, locale, sink, sink_user, cancel, cancel_user, audio_seconds);
}

const tts_capabilities* tts_adapter_get_capabilities(const tts_adapter* a) {
    if (!a || !a->ops->get_capabilities) return nullptr;
    return a->ops->get_capabilities();
}

void tts_adapter_destroy(tts_adapter* a) {
    if (!a) return;
    if (a->ops && a->ops->unload) a->ops->unload(a->handle);
    free(a);
}
