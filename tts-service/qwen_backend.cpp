// The "duve3-dad-odoz-o" backend: drives the Qwen3-TTS engine through qwen_engine.h, with the
// voice profile cache of voice_profile.h.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tts-service/adapter.h"
#include "tts-service/qwen_engine.h"
#include "tts-service/voice_profile.h"

namespace {

// Adapts the Qwen engine to the tts_adapter_ops table, whose functions pass the handle around as
// void*. Loading builds the handle and engine and may install a first voice. A voice comes from a
// recording, by way of the profile cache or the encoders, or straight from a profile file; both
// routes end in qwen_engine_install_voice. Synthesis wraps the caller's sink and cancel poll in a
// context that the engine hands back to two callbacks while it generates. The handle's
// xvector_only follows the installed voice and picks the sampling temperature.
struct qwen_adapter_handle {
    qwen_engine* engine;
    int speech_encoder_loaded;
    char* model_dir;
    char* profile_dir;
    int xvector_only;
};

// Lives for one synthesis; the two flags keep why a run ended, which the engine's return code
// alone doesn't tell.
struct qwen_stream_context {
    tts_pcm_sink sink;
    void* sink_user;
    tts_cancel_poll cancel;
    void* cancel_user;
    uint32_t sink_failed;
    uint32_t cancelled;
};

// Little-endian whatever the host: C0 5D 00 00 gives 24000. Each byte is widened first, as
// shifting a high top byte by 24 as int would reach the sign bit.
uint32_t get_u32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t get_u16(const unsigned char* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

const tts_capabilities qwen_capabilities = {kQwenBackendName,
                                            "Qwen3-TTS 0.6B Base",
                                            "[\"auto\",\"zh-CN\",\"zh-TW\",\"en-US\"]",
                                            "[\"wav\"]",
                                            24000,
                                            1,
                                            16,
                                            1,
                                            1,
                                            0,
                                            0,
                                            1,
                                            1,
                                            0,
                                            1,
                                            0};

const tts_capabilities* qwen_get_capabilities() {
    return &qwen_capabilities;
}

void* qwen_load(const tts_adapter_config* config);
int qwen_set_voice(void* h, const char* wav, const char* text, uint32_t mode);
int qwen_validate_voice_profile(void* h, const char* path, const char* text, uint32_t mode);
int qwen_set_voice_profile(void* h, const char* path, const char* text, uint32_t mode);
int qwen_synthesize(void* h, const char* text, const char* locale, tts_pcm_sink sink, void* sink_user,
                    tts_cancel_poll cancel, void* cancel_user, double* audio_seconds);
void qwen_unload(void* h);

// Entries are positional, and some share a signature: swapping qwen_set_voice and
// qwen_set_voice_profile would still compile.
const tts_adapter_ops qwen_ops = {qwen_load,
                                  qwen_adapter_validate_reference_wav,
                                  qwen_set_voice,
                                  qwen_validate_voice_profile,
                                  qwen_set_voice_profile,
                                  qwen_synthesize,
                                  qwen_unload,
                                  qwen_get_capabilities};

// Also cleans up a half-built handle from qwen_load: calloc left unset members null, and free
// accepts null.
void qwen_unload(void* hv) {
    qwen_adapter_handle* h = (qwen_adapter_handle*)hv;
    if (!h) return;
    if (h->engine) qwen_engine_unload(h->engine);
    free(h->model_dir);
    free(h->profile_dir);
    free(h);
}

void* qwen_load(const tts_adapter_config* config) {
    if (!config || !config->model_dir || (config->quant_bits != 8 && config->quant_bits != 4)) return nullptr;
    // Checked before the engine load, so an unusable recording is refused without reading the
    // model.
    if (config->reference_audio && !qwen_adapter_validate_reference_wav(config->reference_audio))
        return nullptr;
    qwen_adapter_handle* h = (qwen_adapter_handle*)calloc(1, sizeof *h);
    if (!h) return nullptr;
    h->model_dir = strdup(config->model_dir);
    h->profile_dir = config->profile_dir ? strdup(config->profile_dir) : nullptr;
    char message[256] = "";
    if (h->model_dir)
        h->engine = qwen_engine_load(config->model_dir, config->quant_bits, message, sizeof message);
    if (!h->engine) {
        if (message[0]) fprintf(stderr, "Error: %s\n", message);
        qwen_unload(h);
        return nullptr;
    }
    if (config->reference_audio &&
        qwen_set_voice(h, config->reference_audio, config->reference_text, config->voice_mode) != 0) {
        qwen_unload(h);
        return nullptr;
    }
    return h;
}

// Mode 1 needs a transcript and adds reference codes to the speaker embedding; modes 0 and 2
// refuse a transcript and do without codes. Mode 2 also bypasses the profile cache, for reading
// and for saving.
int qwen_set_voice(void* hv, const char* wav, const char* text, uint32_t mode) {
    qwen_adapter_handle* h = (qwen_adapter_handle*)hv;
    if (!h || !h->engine || !wav || !qwen_adapter_validate_reference_wav(wav)) return -1;
    if (mode > 2) return -1;
    bool has_text = text && text[0];
    if (mode == 1 && !has_text) return -1;
    if (mode != 1 && has_text) return -1;
    uint32_t dim = qwen_engine_embedding_dim(h->engine);
    if (dim == 0 || dim > kVoiceProfileMaxDim) return -1;
    const char* key_text = mode == 1 ? text : "";
    char cache[4096];
    // Having no cache path isn't an error: the voice is then computed from the recording and not
    // saved.
    bool cacheable =
        mode != 2 && profile_path(h->model_dir, h->profile_dir, wav, key_text, dim, cache, sizeof cache) == 0;
    float* embedding = nullptr;
    int32_t* codes = nullptr;
    uint32_t frames = 0;
    bool loaded =
        cacheable && qwen_voice_profile_load(cache, dim, key_text, &embedding, &codes, &frames) == 0;
    if (!loaded) {
        embedding = (float*)calloc(dim, sizeof(float));
        if (!embedding || qwen_engine_extract_embedding(h->engine, wav, embedding) != 0) {
            free(embedding);
            return -1;
        }
        if (mode == 1) {
            // Zero frames count as failure, since a mode 1 voice depends on its codes.
            if (qwen_engine_encode_reference(h->engine, wav, &codes, &frames) != 0 || frames == 0) {
                free(embedding);
                free(codes);
                return -1;
            }
            h->speech_encoder_loaded = 1;
        }
        if (cacheable) qwen_voice_profile_save(cache, dim, key_text, embedding, codes, frames);
    }
    // The struct just borrows its pointers. Both buffers can be freed right after the install
    // because the engine copies what it keeps.
    qwen_engine_voice v{embedding, dim, codes, frames, wav, has_text ? text : nullptr, mode != 1, 30.0};
    int rc = qwen_engine_install_voice(h->engine, &v);
    free(embedding);
    free(codes);
    // Changed on success alone, so a refused voice leaves the flag matching the one still
    // installed.
    if (rc == 0) h->xvector_only = mode != 1;
    return rc == 0 ? 0 : -1;
}

// Shared by validation and installation. On success the caller must free both buffers; on a frame
// mismatch they are freed here. Mode 2, which qwen_set_voice accepts, is refused.
int profile_load_for(qwen_adapter_handle* h, const char* path, const char* text, uint32_t mode, float** emb,
                     int32_t** codes, uint32_t* frames) {
    if (!h || !h->engine || !path || mode > 1) return -1;
    bool has_text = text && text[0];
    if (mode == 1 && !has_text) return -1;
    if (mode == 0 && has_text) return -1;
    uint32_t dim = qwen_engine_embedding_dim(h->engine);
    if (qwen_voice_profile_load(path, dim, mode == 1 ? text : "", emb, codes, frames) != 0) return -1;
    // The profile must fit the mode: 120 frames in mode 0 gives true != false and is rejected, as
    // are 0 frames in mode 1.
    if ((*frames > 0) != (mode == 1)) {
        free(*emb);
        free(*codes);
        return -1;
    }
    return 0;
}

// Returns 1 for usable and 0 for not, unlike the 0 and -1 of the setters. The installed voice
// isn't touched.
int qwen_validate_voice_profile(void* hv, const char* path, const char* text, uint32_t mode) {
    float* emb = nullptr;
    int32_t* codes = nullptr;
    uint32_t frames = 0;
    if (profile_load_for((qwen_adapter_handle*)hv, path, text, mode, &emb, &codes, &frames) != 0) return 0;
    free(emb);
    free(codes);
    return 1;
}

int qwen_set_voice_profile(void* hv, const char* path, const char* text, uint32_t mode) {
    qwen_adapter_handle* h = (qwen_adapter_handle*)hv;
    float* emb = nullptr;
    int32_t* codes = nullptr;
    uint32_t frames = 0;
    if (profile_load_for(h, path, text, mode, &emb, &codes, &frames) != 0) return -1;
    qwen_engine_voice v{emb,     qwen_engine_embedding_dim(h->engine), codes,     frames,
                        nullptr, text && text[0] ? text : nullptr,     mode != 1, 30.0};
    int rc = qwen_engine_install_voice(h->engine, &v);
    free(emb);
    free(codes);
    if (rc == 0) h->xvector_only = mode != 1;
    return rc == 0 ? 0 : -1;
}

int qwen_stream_audio(const float* samples, size_t count, void* user) {
    qwen_stream_context* c = (qwen_stream_context*)user;
    if (!c) return -1;
    if (c->sink && c->sink(samples, count, c->sink_user) == 0) return 0;
    c->sink_failed = 1;
    return -1;
}

int qwen_stream_cancel(void* user) {
    qwen_stream_context* c = (qwen_stream_context*)user;
    if (!c) return 1;
    if (!c->cancel) return 0;
    if (c->cancel(c->cancel_user)) {
        c->cancelled = 1;
        return 1;
    }
    return 0;
}

// The context can sit on the stack because the engine drops its callbacks before
// qwen_engine_generate returns.
int qwen_synthesize(void* hv, const char* text, const char* locale, tts_pcm_sink sink, void* sink_user,
                    tts_cancel_poll cancel, void* cancel_user, double* audio_seconds) {
    qwen_adapter_handle* h = (qwen_adapter_handle*)hv;
    if (!h || !h->engine || !sink || !locale || !text) return -1;
    const char* language = qwen_adapter_language(locale);
    qwen_stream_context ctx{sink, sink_user, cancel, cancel_user, 0, 0};
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Embedding-only voices are sampled at 0.2 instead of 0.9. The clock-based seed normally
    // differs from one request to the next.
    qwen_engine_request req{text,
                            language,
                            h->xvector_only ? 0.2f : 0.9f,
                            50,
                            1.0f,
                            1.05f,
                            (uint32_t)tv.tv_sec ^ (uint32_t)tv.tv_usec,
                            qwen_stream_audio,
                            qwen_stream_cancel,
                            &ctx};
    uint64_t samples = 0;
    int rc = qwen_engine_generate(h->engine, &req, &samples);
    // Tested first: a cancelled run may also come back with an error code or no samples, which
    // would read as a plain failure.
    if (ctx.cancelled) return -2;
    if (ctx.sink_failed || rc != 0 || samples == 0) return -1;
    if (audio_seconds) *audio_seconds = (double)samples / 24000.0;
    return 0;
}

}  // namespace

const tts_adapter_ops* qwen_adapter_backend() {
    return &qwen_ops;
}

// Whatever isn't "auto" or "en-US" becomes Chinese: zh-CN, zh-TW and unknown locales alike.
const char* qwen_adapter_language(const char* locale) {
    if (!locale) return nullptr;
    return strcmp(locale, "auto") == 0 ? "Auto" : strcmp(locale, "en-US") == 0 ? "English" : "Chinese";
}

// Returns 1 for a 24 kHz mono 16-bit PCM recording with enough sound in it, else 0. The format
// chunk must come before the data chunk, and the first data chunk decides.
int qwen_adapter_validate_reference_wav(const char* path) {
    if (!path) return 0;
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    int usable = 0;
    // Runs once, so that each break out of it reaches the single fclose.
    do {
        unsigned char head[12];
        if (fread(head, 1, 12, f) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0)
            break;
        if (fseeko(f, 0, SEEK_END) != 0) break;
        off_t size = ftello(f);
        // The RIFF size leaves out its first 8 bytes: a 48044-byte file carries 48036. Extra bytes
        // after riff_end are tolerated.
        uint64_t riff_end = (uint64_t)get_u32(head + 4) + 8;
        // The signed comparison comes first and also catches the -1 of a failed ftello before the
        // cast.
        if (size < 44 || riff_end > (uint64_t)size) break;
        uint64_t off = 12;
        bool fmt_ok = false;
        for (;;) {
            unsigned char ch[8];
            if (fseeko(f, (off_t)off, SEEK_SET) != 0 || fread(ch, 1, 8, f) != 8) {
                off = 0;
                break;
            }
            uint64_t csize = get_u32(ch + 4);
            if (memcmp(ch, "fmt ", 4) == 0) {
                unsigned char fm[16];
                if (csize < 16 || fread(fm, 1, 16, f) != 16) {
                    off = 0;
                    break;
                }
                fmt_ok = get_u16(fm) == 1 && get_u16(fm + 2) == 1 && get_u32(fm + 4) == 24000 &&
                         get_u32(fm + 8) == 48000 && get_u16(fm + 12) == 2 && get_u16(fm + 14) == 16;
            } else if (memcmp(ch, "data", 4) == 0) {
                uint64_t body = off + 8;
                // At 48000 bytes per second the limits are 0.5 and 30 seconds. An even size means
                // whole samples, and the chunk must end within both the file and the RIFF body.
                if (!fmt_ok || (csize & 1) || csize < 24000 || csize > 1440000 ||
                    body + csize > (uint64_t)size || body + csize > riff_end) {
                    off = 0;
                    break;
                }
                if (fseeko(f, (off_t)body, SEEK_SET) != 0) {
                    off = 0;
                    break;
                }
                uint64_t left = csize, loud = 0;
                unsigned char buf[8192];
                // Stops once 2400 loud samples are found, a tenth of a second in total; they
                // needn't be adjacent.
                while (left > 0 && loud < 2400) {
                    size_t want = left < sizeof buf ? (size_t)left : sizeof buf;
                    size_t got = fread(buf, 1, want, f);
                    for (size_t i = 0; i + 1 < got && loud < 2400; i += 2) {
                        int16_t s = (int16_t)(uint16_t)(buf[i] | (buf[i + 1] << 8));
                        if (s >= 129 || s <= -129) loud++;
                    }
                    if (got < want) break;
                    left -= got;
                }
                usable = loud >= 2400;
                off = 0;
                break;
            }
            // Chunks are padded to even length: 5 bytes at offset 36 put the next chunk at 36 + 8
            // + 5 + 1 = 50. The offset grows by at least 8 each turn, so a file without a data
            // chunk ends in a failed read.
            off = off + 8 + csize + (csize & 1);
        }
    } while (false);
    fclose(f);
    return usable;
}
