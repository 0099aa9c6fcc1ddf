// Model load and release of the speech engine, and the speaker-table and voice helpers.
#include "tts-service/model/qwen_tts_load.h"

#include <atomic>
#include <mutex>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tts-service/codec/ref_audio.h"
#include "tts-service/codec/speaker_encoder.h"
#include "tts-service/codec/speech_encoder.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_code_predictor.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_talker.h"
#include "tts-service/model/qwen_tts_talker_internal.h"
#include "tts-service/model/qwen_tts_tokenizer.h"
#include "tts-service/tovin_st.h"


namespace {

// Null selects qwen_speech_decoder_load. qwen_tts_load_ex reads the hook once per load, so a
// change affects only loads that have not reached the decoder step.
std::atomic<qwen_tts_decoder_load_fn> g_decoder_load_hook{nullptr};
// Admission health of continuous serving, and the record entry a watcher bound.
std::atomic<uint64_t> g_admission_sequence{0};
// These are separate atomics, not one snapshot. The writer stores gap and time before it raises
// the sequence, so a reader that takes the sequence first gets values at least as new as that
// sequence.
std::atomic<double> g_admission_time{0.0}, g_admission_gap{0.0};
std::mutex g_admission_lock;  // the bound array and index change together
// Borrowed from whoever called qwen_admission_health_bind and not freed here; it must stay alive
// until another bind replaces it.
qwen_admission_health* g_admission_records = nullptr;
int g_admission_index = -1;
// The context whose speech tokenizer files the process-wide speech encoder was loaded from.
std::atomic<qwen_tts_ctx*> g_speech_encoder_owner{nullptr};

// Loads the speech encoder for this context once (it is process-wide); 0 or -1.
int ensureSpeechEncoder(qwen_tts_ctx* ctx) {
    // A hit needs both the same owner and a loaded encoder. Two contexts that take turns reload it
    // on each switch: A, B, A makes three loads.
    if (g_speech_encoder_owner.load() == ctx && g_encoder.loaded) return 0;
    if (g_speech_encoder_owner.load() != nullptr) qwen_speech_encoder_release();
    // Cleared before the load so that a failure leaves no owner. The next call then tries again,
    // and no context releases an encoder it does not hold.
    g_speech_encoder_owner = nullptr;
    if (qwen_speech_encoder_load(ctx) != 0) return -1;
    g_speech_encoder_owner = ctx;
    return 0;
}

// Zeroed floats on a 64-byte boundary, released with free(). aligned_alloc wants a size that is a
// multiple of the alignment, so bytes round up: 17 floats are 68 bytes and become 128. A count of
// zero or less still gets 64 bytes, so null means only that the allocation failed.
float* alignedFloats(int n) {
    size_t bytes = ((size_t)(n > 0 ? n : 1) * sizeof(float) + 63) / 64 * 64;
    float* p = (float*)aligned_alloc(64, bytes);
    if (p) memset(p, 0, bytes);
    return p;
}

// An empty string becomes null just like a null one, so a null result alone does not prove that
// strdup failed; qwen_tts_set_voice looks at the input again to tell the cases apart.
char* dupOrNull(const char* s) { return (s && s[0]) ? strdup(s) : nullptr; }

// Returns the context to the state of having no voice. Pointers and flags are reset together, so a
// second call is harmless and no flag outlives the data it describes.
void freeVoice(qwen_tts_ctx* ctx) {
    free(ctx->speaker_embedding);
    free(ctx->ref_codes);
    free(ctx->ref_audio_path);
    free(ctx->ref_text);
    ctx->speaker_embedding = nullptr;
    ctx->ref_codes = nullptr;
    ctx->ref_audio_path = nullptr;
    ctx->ref_text = nullptr;
    ctx->ref_frame_count = 0;
    ctx->voice_set = 0;
    ctx->xvector_only = 0;
}

// Everything loaded so far, the tensor sets and the context itself.
void releaseAll(qwen_tts_ctx* ctx) {
    // qwen_tts_unload passes null straight through to here.
    if (!ctx) return;
    qwen_speech_decoder_free(&ctx->speech_decoder);
    qwen_speaker_encoder_free(&ctx->speaker_encoder);
    // The speech encoder is shared by the process. Releasing it only for its owner keeps it loaded
    // when another context was the last to load it.
    if (g_speech_encoder_owner.load() == ctx) {
        qwen_speech_encoder_release();
        g_speech_encoder_owner = nullptr;
    }
    qwen_talker_free(ctx);
    qwen_cp_free(ctx);
    // Blocks handed to qwen_track_override belong to this table, so the blocks go first and the
    // table after them.
    for (int i = 0; i < ctx->tracked_count; ++i) free(ctx->tracked_overrides[i]);
    free(ctx->tracked_overrides);
    ctx->tracked_overrides = nullptr;
    ctx->tracked_count = ctx->tracked_capacity = 0;
    freeVoice(ctx);
    free(ctx->instruct);
    free(ctx->emotion_ref_path);
    free(ctx->emotion_ref_text);
    free(ctx->trailing_rows);
    free(ctx->embed_row);
    free(ctx->embed_hidden);
    free(ctx->logits);
    free(ctx->frame_codes);
    free(ctx->code0_history);
    free(ctx->last_prompt_rows);
    free(ctx->prompt_rows);
    free(ctx->tts_pad_embed);
    free(ctx->tts_bos_embed);
    free(ctx->tts_eos_embed);
    if (ctx->tokenizer) qwen_tokenizer_free(ctx->tokenizer);
    // Closed only after the model parts loaded from these sets are gone. Worker copies borrow the
    // same weights, so they have to be released before the context they came from.
    if (ctx->model_st) tovin_st_close(ctx->model_st);
    if (ctx->codec_st) tovin_st_close(ctx->codec_st);
    ctx->model_st = ctx->codec_st = nullptr;
    qwen_tts_ctx_free(ctx);
}

// Copies `count` items of `size` bytes into a new block; true when there was nothing to copy.
template <typename T>
bool copyBlock(T*& dst, const T* src, size_t count) {
    // Nulled before anything can fail, so the caller may free dst whatever the result. The bytes
    // are copied raw, which suits only plain types such as the int and float arrays used here.
    dst = nullptr;
    if (!src || count == 0) return true;
    dst = (T*)malloc(sizeof(T) * count);
    if (!dst) return false;
    memcpy(dst, src, sizeof(T) * count);
    return true;
}

// False only when strdup fails; a null source succeeds with a null copy. Unlike dupOrNull, an
// empty string stays an empty string.
bool copyString(char*& dst, const char* src) {
    dst = src ? strdup(src) : nullptr;
    return !src || dst;
}

// Frees what a worker copy owns (and never a weight), then the copy.
void releaseClone(qwen_tts_ctx* c) {
    // A copy can own the shared encoder too, because ensureSpeechEncoder records whichever context
    // asked for it.
    if (g_speech_encoder_owner.load() == c) {
        qwen_speech_encoder_release();
        g_speech_encoder_owner = nullptr;
    }
    qwen_talker_detail::freeDecodeState(c);
    qwen_talker_detail::freePrefillBuffers(c);
    qwen_cp_free_state(c);
    for (int i = 0; i < c->tracked_count; ++i) free(c->tracked_overrides[i]);
    free(c->tracked_overrides);
    // speaker_count covers only the names copied so far, which keeps this loop right for a copy
    // abandoned half way.
    for (int i = 0; i < c->speaker_count; ++i) free(c->speaker_names ? c->speaker_names[i] : nullptr);
    free(c->speaker_names);
    free(c->speaker_slots);
    freeVoice(c);
    free(c->instruct);
    free(c->emotion_ref_path);
    free(c->emotion_ref_text);
    free(c->trailing_rows);
    free(c->embed_row);
    free(c->embed_hidden);
    free(c->logits);
    free(c->frame_codes);
    free(c->code0_history);
    free(c->last_prompt_rows);
    free(c->prompt_rows);
    // Cloning leaves this null, so a tokenizer found here was attached to the copy itself and is
    // not the original's.
    if (c->tokenizer) qwen_tokenizer_free(c->tokenizer);
    free(c->emb_cache_keys);
    free(c->emb_cache_rows);
    free(c->emb_cache_stamps);
    // Plain free instead of qwen_tts_ctx_free: the tensor sets, the weights and the pad, bos and
    // eos embeddings are still the original's pointers and must survive this copy.
    free(c);
}

}  // namespace

extern "C" {

// Makes a context that shares the original's weights but has its own voice, strings, caches and
// scratch rows, with no generation in progress. The original must outlive it and must not change
// while it is being copied. Returns null on failure, with everything allocated for the copy
// released.
qwen_tts_ctx* qwen_tts_clone_for_worker(const qwen_tts_ctx* ctx) {
    if (!ctx) return nullptr;
    qwen_tts_ctx* c = (qwen_tts_ctx*)malloc(sizeof *c);
    if (!c) return nullptr;
    // Configuration, settings, callbacks and every weight pointer come over as they are; each
    // block the copy must own is cleared here before it is made anew, so that a failure part way
    // releases the copy's blocks and nothing of the original's.
    memcpy(c, ctx, sizeof *c);
    // Marks the context as a copy. qwen_tts_unload and qwen_tts_free_clone choose the release path
    // by this field.
    c->clone_of = ctx;
    c->speaker_names = nullptr;
    c->speaker_slots = nullptr;
    // Zeroed along with the arrays, since the count copied from the original would send
    // releaseClone through names that do not exist yet.
    c->speaker_count = 0;
    c->emb_cache_keys = nullptr;
    c->emb_cache_rows = nullptr;
    c->emb_cache_stamps = nullptr;
    c->k_cache = c->v_cache = nullptr;
    // Capacity and length must fall to zero with the cache pointers, or the copy would claim room
    // in buffers it does not have.
    c->kv_capacity = c->kv_len = 0;
    c->tk_x = c->tk_x_norm = c->tk_q = c->tk_k = c->tk_v = c->tk_attn = c->tk_proj = c->tk_gate_up = c->tk_scratch =
        nullptr;
    c->rope_inv_freq = c->rope_cos = c->rope_sin = nullptr;
    c->rope_positions = 0;
    c->pf_x = c->pf_x_norm = c->pf_q = c->pf_k = c->pf_v = c->pf_attn = c->pf_gate_up = c->pf_proj = nullptr;
    c->pf_capacity = 0;
    for (float*& w : c->pf_weights) w = nullptr;
    c->pfx_len = c->pfx_speaker = c->pfx_language = c->pfx_reserved = 0;
    c->pfx_hash = 0;
    // The byte copy duplicated any pointer held in this struct; zeroing it keeps the two contexts
    // from sharing stream state.
    memset(&c->sd_stream, 0, sizeof c->sd_stream);
    c->cp_k_cache = c->cp_v_cache = nullptr;
    c->cp_x = c->cp_q = c->cp_k = c->cp_v = c->cp_attn = c->cp_gate_up = c->cp_x_norm = c->cp_scratch = c->cp_down =
        nullptr;
    c->cp_rope_cos = c->cp_rope_sin = nullptr;
    c->forced_codes = nullptr;
    c->instruct = nullptr;
    c->speaker_embedding = nullptr;
    c->ref_audio_path = c->ref_text = c->emotion_ref_path = c->emotion_ref_text = nullptr;
    c->ref_codes = nullptr;
    c->tracked_overrides = nullptr;
    c->tracked_count = c->tracked_capacity = 0;
    c->trailing_rows = nullptr;
    c->trailing_count = c->trailing_used = 0;
    c->prompt_len = 0;
    c->embed_row = c->embed_hidden = nullptr;
    c->logits = nullptr;
    c->frame_codes = nullptr;
    c->frame_count = 0;
    c->code0_history = nullptr;
    c->code0_count = 0;
    c->last_prompt_rows = nullptr;
    c->last_prompt_count = 0;
    c->prompt_rows = nullptr;
    c->prompt_row_count = 0;
    c->prefill_only = c->embeddings_only = 0;
    c->tokenizer = nullptr;

    // Each later step runs only while this holds, so the first failure skips the rest and ends at
    // the single releaseClone below.
    bool ok = true;
    // Without a complete table the copy keeps a count of 0, and qwen_tts_list_speakers then shows
    // the presets for it.
    if (ctx->speaker_count > 0 && ctx->speaker_names && ctx->speaker_slots) {
        // calloc leaves unfilled entries null.
        c->speaker_names = (char**)calloc((size_t)ctx->speaker_count, sizeof(char*));
        ok = c->speaker_names && copyBlock(c->speaker_slots, ctx->speaker_slots, (size_t)ctx->speaker_count);
        for (int i = 0; ok && i < ctx->speaker_count; ++i) {
            ok = copyString(c->speaker_names[i], ctx->speaker_names[i]);
            // Raised one name at a time: if the third of five names fails, the count stays 2 and
            // exactly those two are freed.
            if (ok) c->speaker_count = i + 1;
        }
    }
    // Flags and counts such as voice_set and ref_frame_count already came over with the memcpy;
    // only the blocks behind them are made here. Reference codes take 16 per frame, so 25 frames
    // copy 400 values, and a negative frame count is treated as none.
    ok = ok && copyString(c->instruct, ctx->instruct) && copyString(c->ref_audio_path, ctx->ref_audio_path) &&
         copyString(c->ref_text, ctx->ref_text) && copyString(c->emotion_ref_path, ctx->emotion_ref_path) &&
         copyString(c->emotion_ref_text, ctx->emotion_ref_text) &&
         copyBlock(c->speaker_embedding, ctx->speaker_embedding,
                   ctx->speaker_embedding ? (size_t)ctx->hidden_size : 0) &&
         copyBlock(c->ref_codes, ctx->ref_codes, (size_t)(ctx->ref_frame_count > 0 ? ctx->ref_frame_count : 0) * 16);
    if (ok) {
        c->embed_row = alignedFloats(ctx->text_hidden_size);
        c->embed_hidden = alignedFloats(ctx->text_hidden_size);
        // The copy gets its own embedding cache instead of the original's, so lookups in one
        // context never write to the other's rows.
        ok = c->embed_row && c->embed_hidden && emb_cache_init(c) == 0 && qwen_talker_alloc_state(c) == 0 &&
             qwen_cp_alloc_state(c) == 0;
    }
    if (!ok) {
        releaseClone(c);
        return nullptr;
    }
    return c;
}

// Only one binding exists at a time and the latest wins. Because qwen_admission_health_note writes
// under the same lock, no write reaches the old array once this returns, and the caller may then
// free it.
void qwen_admission_health_bind(qwen_admission_health* records, int index) {
    std::lock_guard<std::mutex> hold(g_admission_lock);
    g_admission_records = records;
    g_admission_index = records != nullptr ? index : -1;
}

// Each output is optional. The sequence is read first, so time and gap come from that note or a
// later one; they can belong to different notes if one arrives in between.
void qwen_admit_probe_read(uint64_t* sequence, double* time_ms, double* gap_ms) {
    if (sequence) *sequence = g_admission_sequence.load();
    if (time_ms) *time_ms = g_admission_time.load();
    if (gap_ms) *gap_ms = g_admission_gap.load();
}

int qwen_admission_health_bound(void) {
    std::lock_guard<std::mutex> hold(g_admission_lock);
    // A negative index still asks for the bookkeeping; only its entry is never written.
    return g_admission_records != nullptr;
}

uint64_t qwen_admission_sequence(void) { return g_admission_sequence.load(); }

// Updates the probe values whether or not an array is bound. The sequence goes up last, which
// tells a poller that the new time and gap are already stored.
void qwen_admission_health_note(double now_ms, double gap_ms) {
    g_admission_gap.store(gap_ms);
    g_admission_time.store(now_ms);
    // fetch_add returns the old value, so the first note gets 1 and a sequence of 0 means nothing
    // has been noted yet.
    const uint64_t sequence = g_admission_sequence.fetch_add(1) + 1;
    // Held across the check and the write, so a rebind cannot swap the array between them.
    std::lock_guard<std::mutex> hold(g_admission_lock);
    if (g_admission_records != nullptr && g_admission_index >= 0)
        g_admission_records[g_admission_index] = qwen_admission_health{sequence, now_ms, gap_ms};
}

// Ignores an original context instead of tearing it down, so it cannot release weights that others
// use.
void qwen_tts_free_clone(qwen_tts_ctx* copy) {
    if (!copy || !copy->clone_of) return;
    releaseClone(copy);
}

void qwen_tts_set_decoder_load_hook(qwen_tts_decoder_load_fn load) { g_decoder_load_hook = load; }

// Rebuilds the two scratch rows and the pad, bos and eos embeddings. The three embeddings are
// built aside and swapped in only when all allocations succeed. It must not run on a worker copy,
// whose embedding pointers are the original's and would be freed here.
int qwen_tts_special_embeddings(qwen_tts_ctx* ctx) {
    free(ctx->embed_row);
    free(ctx->embed_hidden);
    ctx->embed_row = alignedFloats(ctx->text_hidden_size);
    ctx->embed_hidden = alignedFloats(ctx->text_hidden_size);
    float* pad = alignedFloats(ctx->hidden_size);
    float* bos = alignedFloats(ctx->hidden_size);
    float* eos = alignedFloats(ctx->hidden_size);
    if (!ctx->embed_row || !ctx->embed_hidden || !pad || !bos || !eos) {
        // Only the local tables are dropped; the scratch rows already belong to the context and go
        // when it is released.
        free(pad), free(bos), free(eos);
        return -1;
    }
    // The uncached variant is needed because qwen_tts_load_ex sets up the embedding cache only
    // after this call.
    embed_one_text_token_compute(ctx, QWEN_TOK_TTS_PAD, pad);
    embed_one_text_token_compute(ctx, QWEN_TOK_TTS_BOS, bos);
    embed_one_text_token_compute(ctx, QWEN_TOK_TTS_EOS, eos);
    free(ctx->tts_pad_embed), free(ctx->tts_bos_embed), free(ctx->tts_eos_embed);
    ctx->tts_pad_embed = pad;
    ctx->tts_bos_embed = bos;
    ctx->tts_eos_embed = eos;
    return 0;
}

// Builds a context step by step, each step relying on the ones before. Once the context exists,
// any fatal failure goes through releaseAll, which therefore has to cope with a partly loaded
// context. A speaker encoder that fails to load is the one exception: it only costs voice cloning.
qwen_tts_ctx* qwen_tts_load_ex(const char* model_dir, int quiet, int use_int8, int use_int4) {
    qwen_tts_ctx* ctx = qwen_tts_ctx_create(model_dir, quiet, use_int8, use_int4);
    if (!ctx) {
        fprintf(stderr, "Error: cannot create the engine context for %s\n", model_dir ? model_dir : "(null)");
        return nullptr;
    }
    if (load_config(ctx) != 0 && load_config(ctx) != 0) {
        releaseAll(ctx);
        return nullptr;
    }
    char why[256];
    // Runs before any tensor is opened, so unusable dimensions stop the load before they can size
    // a buffer.
    if (qwen_tts_read_model_facts(ctx) != 0 || qwen_tts_validate_config(ctx, why, sizeof why) != 0) {
        releaseAll(ctx);
        return nullptr;
    }
    if (!quiet) {
        fprintf(stderr, "Config: hidden=%d text_hidden=%d layers=%d heads=%d/%d head_dim=%d inter=%d\n",
                ctx->hidden_size, ctx->text_hidden_size, ctx->num_hidden_layers, ctx->num_attention_heads,
                ctx->num_key_value_heads, ctx->head_dim, ctx->intermediate_size);
        fprintf(stderr, "  Code Predictor: hidden=%d layers=%d heads=%d head_dim=%d\n", ctx->cp_hidden_size,
                ctx->cp_num_hidden_layers, ctx->cp_num_attention_heads, ctx->cp_head_dim);
        fprintf(stderr, "  Codec: vocab=%d codebooks=%d entries=%d\n", ctx->codec_vocab_size, 16, ctx->codebook_size);
        if (ctx->voice_design) {
            fprintf(stderr, "  Mode: VoiceDesign (no preset speakers)\n");
            if (ctx->hidden_size < 2048)
                fprintf(stderr, "  Warning: VoiceDesign requires a 1.7B model; results may be incorrect\n");
        }
    }
    char msg[256] = "";
    if (tovin_st_open_dir(&ctx->model_st, ctx->model_dir, msg, sizeof msg) != 0 || !ctx->model_st) {
        fprintf(stderr, "Error: Failed to load model from %s: %s\n", ctx->model_dir, msg);
        // Nulled so that releaseAll does not try to close a handle from a failed open.
        ctx->model_st = nullptr;
        releaseAll(ctx);
        return nullptr;
    }
    char codecDir[1100];
    snprintf(codecDir, sizeof codecDir, "%s/speech_tokenizer", ctx->model_dir);
    msg[0] = 0;
    if (tovin_st_open_dir(&ctx->codec_st, codecDir, msg, sizeof msg) != 0 || !ctx->codec_st) {
        fprintf(stderr, "Error: Failed to load speech tokenizer from %s: %s\n", ctx->model_dir, msg);
        ctx->codec_st = nullptr;
        releaseAll(ctx);
        return nullptr;
    }
    if (!quiet) fprintf(stderr, "Threads: %d\n", qwen_get_threads());
    double t0 = time_ms();
    if (qwen_talker_load(ctx) != 0 || qwen_cp_load(ctx) != 0) {
        releaseAll(ctx);
        return nullptr;
    }
    // Tables the prompt and the frame loop read without further checks.
    if (!ctx->codec_embedding || !ctx->codec_head || !ctx->talker_norm) {
        fprintf(stderr, "Error: the model lacks %s\n",
                !ctx->codec_embedding ? "talker.model.codec_embedding.weight"
                : !ctx->codec_head    ? "talker.codec_head.weight"
                                      : "talker.model.norm.weight");
        releaseAll(ctx);
        return nullptr;
    }
    // Read into a local once, so the null test and the call see the same hook even if another
    // thread changes it.
    qwen_tts_decoder_load_fn loadHook = g_decoder_load_hook.load();
    if ((loadHook ? loadHook(ctx) : qwen_speech_decoder_load(ctx, ctx->codec_st)) != 0) {
        releaseAll(ctx);
        return nullptr;
    }
    if (ctx->is_base) {
        // Has to precede the encoder load. A size of zero or less in the configuration leaves the
        // encoder's own value in place.
        if (ctx->speaker_enc_dim > 0) ctx->speaker_encoder.enc_dim = ctx->speaker_enc_dim;
        if (qwen_speaker_encoder_load(&ctx->speaker_encoder, ctx->model_st) != 0) {
            fprintf(stderr, "Warning: failed to load speaker encoder (voice cloning unavailable)\n");
        } else if (!quiet) {
            fprintf(stderr, "  Speaker encoder: ECAPA-TDNN (enc_dim=%d)\n", ctx->speaker_encoder.enc_dim);
        }
    }
    // Needs the text embedding and projection weights, so it comes after the Talker load.
    if (qwen_tts_special_embeddings(ctx) != 0) {
        fprintf(stderr, "Error: special embeddings allocation failed\n");
        releaseAll(ctx);
        return nullptr;
    }
    if (!quiet)
        fprintf(stderr, "  tts_pad_embed[:3]=[%.6f,%.6f,%.6f]\n", (double)ctx->tts_pad_embed[0],
                (double)(ctx->hidden_size > 1 ? ctx->tts_pad_embed[1] : 0),
                (double)(ctx->hidden_size > 2 ? ctx->tts_pad_embed[2] : 0));
    if (emb_cache_init(ctx) != 0) {
        fprintf(stderr, "Error: embedding cache allocation failed\n");
        releaseAll(ctx);
        return nullptr;
    }
    if (!quiet) fprintf(stderr, "Model loaded in %.0f ms\n", time_ms() - t0);
    return ctx;
}

// Loads with progress messages on and both the int8 and int4 options off.
qwen_tts_ctx* qwen_tts_load(const char* model_dir) { return qwen_tts_load_ex(model_dir, 0, 0, 0); }

void qwen_tts_unload(qwen_tts_ctx* ctx) {
    // A worker copy borrows its weights: unloading it must release only its own blocks.
    if (ctx && ctx->clone_of) releaseClone(ctx);
    else releaseAll(ctx);
}

// Accepts a JSON file or a model directory, for which it reads config.json inside. Returns the
// speaker count after parsing, or -1; every -1 comes before the parser runs, so the current table
// is then unchanged.
int qwen_tts_load_speaker_map(qwen_tts_ctx* ctx, const char* path) {
    if (!ctx || !path) return -1;
    char file[1100];
    struct stat st;
    // snprintf reports the length it wanted, not what it wrote, so a result of 1100 or more means
    // the name was cut; 1099 characters still fit. A path that stat cannot find is tried as a
    // file, and read_file reports the failure.
    const int written = stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? snprintf(file, sizeof file, "%s/config.json", path)
                                                                      : snprintf(file, sizeof file, "%s", path);
    // A cut path names another file: refuse it rather than read what is left.
    if (written < 0 || size_t(written) >= sizeof file) {
        fprintf(stderr, "Error: --speaker-map: path too long\n");
        return -1;
    }
    long len = 0;
    char* text = read_file(file, &len);
    if (!text) {
        fprintf(stderr, "Error: --speaker-map: cannot open %s\n", file);
        return -1;
    }
    if (len == 0) {
        free(text);
        fprintf(stderr, "Error: --speaker-map: %s is empty\n", file);
        return -1;
    }
    // A plain text search, quotes included, that turns away unrelated files before the parser can
    // touch the speaker table.
    if (!strstr(text, "\"spk_id\"")) {
        free(text);
        fprintf(stderr, "Error: --speaker-map: no \"spk_id\" table in %s\n", file);
        return -1;
    }
    parse_spk_id_table(ctx, text);
    free(text);
    return ctx->speaker_count;
}

// Prints to stderr. A null context or an empty table lists the presets, with slots looked up by
// name.
void qwen_tts_list_speakers(const qwen_tts_ctx* ctx) {
    if (ctx && ctx->speaker_count > 0) {
        for (int i = 0; i < ctx->speaker_count; ++i)
            fprintf(stderr, "  %-28s slot %d\n", ctx->speaker_names[i], ctx->speaker_slots[i]);
        return;
    }
    static const char* const presets[] = {"serena", "vivian", "uncle_fu", "ryan", "aiden",
                                          "ono_anna", "sohee", "eric", "dylan"};
    for (const char* name : presets) fprintf(stderr, "  %-28s slot %d\n", name, qwen_tts_speaker_id(name));
}

// On success the context owns the block and frees it on release, so a block must be registered
// only once. On null the caller still owns it.
void* qwen_track_override(qwen_tts_ctx* ctx, void* block) {
    if (!ctx || !block) return nullptr;
    if (ctx->tracked_count == ctx->tracked_capacity) {
        // Grows by doubling: 64 entries at first, then 128, then 256.
        int cap = ctx->tracked_capacity ? ctx->tracked_capacity * 2 : 64;
        // Kept in a separate variable because a failed realloc leaves the old table valid, and its
        // blocks must still be freed later.
        void** grown = (void**)realloc(ctx->tracked_overrides, sizeof(void*) * (size_t)cap);
        if (!grown) return nullptr;
        ctx->tracked_overrides = grown;
        ctx->tracked_capacity = cap;
    }
    ctx->tracked_overrides[ctx->tracked_count++] = block;
    return block;
}

// Copies the whole voice before dropping the old one, so a failure keeps the previous voice, and
// the arguments may even point into the voice being replaced.
int qwen_tts_set_voice(qwen_tts_ctx* ctx, const float* xvector, int dim, const int32_t* codes, int frames,
                       const char* ref_audio_path, const char* ref_text, int xvector_only) {
    // The embedding must match the Talker's hidden size exactly. Zero frames with null codes is
    // valid and gives a voice without reference codes.
    if (!ctx || !xvector || dim != ctx->hidden_size || frames < 0 || (frames > 0 && !codes)) return -1;
    float* emb = (float*)malloc(sizeof(float) * (size_t)dim);
    int32_t* refCodes = frames > 0 ? (int32_t*)malloc(sizeof(int32_t) * 16 * (size_t)frames) : nullptr;
    char* path = dupOrNull(ref_audio_path);
    char* text = dupOrNull(ref_text);
    // A null path or text counts as a failure only when the argument held characters.
    if (!emb || (frames > 0 && !refCodes) || (ref_audio_path && ref_audio_path[0] && !path) ||
        (ref_text && ref_text[0] && !text)) {
        free(emb), free(refCodes), free(path), free(text);
        return -1;
    }
    memcpy(emb, xvector, sizeof(float) * (size_t)dim);
    if (frames > 0) memcpy(refCodes, codes, sizeof(int32_t) * 16 * (size_t)frames);
    // Must come after the copies and before the assignments, since it also clears voice_set,
    // xvector_only and the frame count.
    freeVoice(ctx);
    ctx->speaker_embedding = emb;
    ctx->ref_codes = refCodes;
    ctx->ref_frame_count = frames;
    ctx->ref_audio_path = path;
    ctx->ref_text = text;
    ctx->xvector_only = xvector_only ? 1 : 0;
    ctx->voice_set = 1;
    return 0;
}

int qwen_tts_extract_speaker_embedding(qwen_tts_ctx* ctx, const char* wav_path, float* out) {
    if (!ctx || !wav_path || !out) return -1;
    // Not loaded when the model is not a base model, or when its encoder failed with only a
    // warning at load time.
    if (!ctx->speaker_encoder.loaded) {
        fprintf(stderr, "Error: the model has no speaker encoder (voice cloning unavailable)\n");
        return -1;
    }
    return qwen_extract_speaker_embedding(ctx, wav_path, out);
}

// The speech encoder is loaded on first use, so the first call takes longer. *frames is written
// only on success.
int qwen_tts_encode_pcm(qwen_tts_ctx* ctx, const float* samples, int count, int32_t** codes, int* frames) {
    if (!ctx || !samples || count < 0 || !codes || !frames) return -1;
    if (ensureSpeechEncoder(ctx) != 0) return -1;
    int32_t n = 0;
    if (qwen_speech_encoder_encode(ctx, samples, count, codes, &n) != 0) return -1;
    *frames = n;
    return 0;
}

// Same contract as qwen_tts_encode_pcm, but the audio is read from a file by the encoder's
// reference path.
int qwen_tts_encode_reference(qwen_tts_ctx* ctx, const char* wav_path, int32_t** codes, int* frames) {
    if (!ctx || !wav_path || !codes || !frames) return -1;
    if (ensureSpeechEncoder(ctx) != 0) return -1;
    int32_t n = 0;
    if (qwen_speech_encoder_encode_reference(ctx, wav_path, codes, &n) != 0) return -1;
    *frames = n;
    return 0;
}

void qwen_tts_clear_voice(qwen_tts_ctx* ctx) {
    if (ctx) freeVoice(ctx);
}

}  // extern "C"
