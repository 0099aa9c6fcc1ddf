// The speech backend adapter: the only way the host reaches a speech engine.
//
// A backend is a table of nine operations. The service has one backend, "duve3-dad-odoz-o",
// driving the Qwen3-TTS engine through qwen_engine.h. The engine is not thread-safe: the host
// calls load, set_voice, set_voice_profile, synthesize and unload from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int (*tts_pcm_sink)(const float* samples, size_t count, void* user);
typedef int (*tts_cancel_poll)(void* user);

struct tts_adapter_config {
    const char* model_dir;
    int32_t quant_bits;
    int32_t reserved0;
    const char* reference_audio;
    const char* reference_text;
    uint32_t voice_mode;
    int32_t reserved1;
    const char* profile_dir;
};

struct tts_capabilities {
    const char* backend_name;
    const char* model_size;
    const char* locales_json;
    const char* output_formats_json;
    int32_t sample_rate;
    int32_t channels;
    int32_t bits_per_sample;
    int32_t streaming, voice_cloning, multi_speaker;
    int32_t native_speaking_rate;
    int32_t pcm_sink;
    int32_t safe_cancel;
    int32_t thread_safe;
    int32_t voice_profile_import;
    int32_t reserved;
};

struct tts_adapter_ops {
    void* (*load)(const tts_adapter_config* config);
    int (*validate_reference_wav)(const char* path);
    int (*set_voice)(void* handle, const char* wav_path, const char* text, uint32_t mode);
    int (*validate_voice_profile)(void* handle, const char* path, const char* text, uint32_t mode);
    int (*set_voice_profile)(void* handle, const char* path, const char* text, uint32_t mode);
    int (*synthesize)(void* handle, const char* text, const char* locale, tts_pcm_sink sink, void* sink_user,
                      tts_cancel_poll cancel, void* cancel_user, double* audio_seconds);
    void (*unload)(void* handle);
    const tts_capabilities* (*get_capabilities)();
};

struct tts_adapter {
    const tts_adapter_ops* ops;
    void* handle;
};

constexpr const char* kQwenBackendName = "duve3-dad-odoz-o";

int tts_adapter_create(const char* backend_name, const tts_adapter_config* config, tts_adapter** out);
const tts_capabilities* tts_adapter_backend_capabilities(const char* backend_name);
int tts_adapter_validate_reference_wav(const tts_adapter* adapter, const char* path);
int tts_adapter_validate_voice_profile(const tts_adapter* adapter, const char* path, const char* text,
                                       uint32_t mode);
int tts_adapter_set_voice(tts_adapter* adapter, const char* wav_path, const char* text, uint32_t mode);
int tts_adapter_set_voice_profile(tts_adapter* adapter, const char* path, const char* text, uint32_t mode);
int tts_adapter_synthesize_pcm(tts_adapter* adapter, const char* text, const char* locale, tts_pcm_sink sink,
                               void* sink_user, tts_cancel_poll cancel, void* cancel_user,
                               double* audio_seconds);
const tts_capabilities* tts_adapter_get_capabilities(const tts_adapter* adapter);
void tts_adapter_destroy(tts_adapter* adapter);

// The Qwen backend's table and its recording check (also used without a loaded model).
const tts_adapter_ops* qwen_adapter_backend();
int qwen_adapter_validate_reference_wav(const char* path);
// The engine language a synthesis locale asks for: "auto" any, "en-US" English, every other (zh-CN, zh-TW) Chinese.
const char* qwen_adapter_language(const char* locale);
