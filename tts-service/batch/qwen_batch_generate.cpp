// Batch generation: groups of up to eight requests, each prefilled alone by the single-request
// path, then advanced together one batched Talker step and one batched Code Predictor pass per
// frame until each samples the end token or reaches the frame cap; each request's frames are
// decoded into 24 kHz audio at the end.
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"

#include <atomic>
#include <vector>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/kernels/qwen_decoder_pool.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_sampling.h"
#include "tts-service/model/qwen_tts_talker.h"

namespace qwen_batch_detail {

// Frees all four buffers and resets the struct, so a second call on the same entry does nothing.
// runGroup relies on this when its cleanup walks entries that no prefill has filled.
void releasePrefilled(Prefilled* p) {
    free(p->trailing);
    free(p->hidden);
    free(p->keys);
    free(p->values);
    *p = Prefilled{};
}

// Moves the result of a single-request prefill out of the context, so that the next prefill can
// reuse the context. Returns -2 when an allocation fails, with everything taken so far already
// released.
int takePrefilled(qwen_tts_ctx* ctx, Prefilled* out) {
    *out = Prefilled{};
    const int H = ctx->hidden_size, L = ctx->num_hidden_layers;
    const int kvd = ctx->num_key_value_heads * ctx->head_dim;
    out->promptLen = ctx->kv_len;
    out->textTokens = ctx->prefill_text_tokens;
    // Ownership of the trailing rows passes to the Prefilled here. The context's pointer is
    // cleared so the two never free the same buffer.
    out->trailing = ctx->trailing_rows;
    out->trailingCount = ctx->trailing_count;
    ctx->trailing_rows = nullptr;
    ctx->trailing_count = 0;
    ctx->trailing_used = 0;
    out->hidden = (float*)malloc(sizeof(float) * (size_t)H);
    // The saved caches are packed to promptLen rows per layer, without the context's spare
    // capacity. With no positions the size is 0, and one element is requested instead, because
    // malloc(0) may return null and would look like an allocation failure.
    size_t elems = (size_t)L * (size_t)out->promptLen * kvd;
    out->keys = (uint16_t*)malloc(sizeof(uint16_t) * (elems ? elems : 1));
    out->values = (uint16_t*)malloc(sizeof(uint16_t) * (elems ? elems : 1));
    if (!out->hidden || !out->keys || !out->values) {
        releasePrefilled(out);
        return -2;
    }
    // headLogits multiplies this vector straight into the codec head, so the final norm has to be
    // applied here for frame 0 to be sampled correctly.
    qwen_rms_norm(out->hidden, ctx->tk_x, ctx->talker_norm, 1, H, ctx->rms_norm_eps);
    size_t rowBytes = sizeof(uint16_t) * (size_t)kvd;
    for (int l = 0; l < L; ++l) {
        // Source layers lie kv_capacity rows apart and destination layers promptLen rows apart.
        // With a capacity of 1000 and a prompt of 100, layer 2 is read from row 2000 and written
        // at row 200.
        const uint16_t* kc = ctx->k_cache + (size_t)l * ctx->kv_capacity * kvd;
        const uint16_t* vc = ctx->v_cache + (size_t)l * ctx->kv_capacity * kvd;
        memcpy(out->keys + (size_t)l * out->promptLen * kvd, kc, rowBytes * (size_t)out->promptLen);
        memcpy(out->values + (size_t)l * out->promptLen * kvd, vc, rowBytes * (size_t)out->promptLen);
    }
    return 0;
}

namespace {
std::atomic<int> g_empty_prefills{0};
}  // namespace

void emptyNextPrefills(int count) { g_empty_prefills.store(count < 0 ? 0 : count); }

// Runs the ordinary single-request generation in prefill-only mode, then takes its state with
// takePrefilled. Returns 0, -1 when the generation fails, or takePrefilled's own error.
int prefillOne(qwen_tts_ctx* ctx, const char* text, Prefilled* out) {
    *out = Prefilled{};
    int saved = ctx->prefill_only;
    ctx->prefill_only = 1;
    // Always the whole prompt through the panel prefill (the shared speaker prefix still comes
    // from the prefix cache). Otherwise a prompt that begins like the previous one keeps those rows
    // and feeds every further token through a single Talker step: about 50 steps for one of our
    // prompts, 5-6x the cost of the panel prefill, paid by every request admitted after another.
    ctx->last_prompt_count = 0;
    float* audio = nullptr;
    int count = 0;
    int rc = qwen_tts_generate(ctx, text, &audio, &count);
    // Restored before the result is checked, so a failed prefill does not leave the context in
    // prefill-only mode.
    ctx->prefill_only = saved;
    free(audio);
    if (rc != 0) return -1;
    rc = takePrefilled(ctx, out);
    if (rc == 0 && g_empty_prefills.load() > 0 && g_empty_prefills.fetch_sub(1) > 0) {
        // As if the prompt had filled no positions: nothing is kept.
        releasePrefilled(out);
    }
    return rc;
}

// Copies a packed prompt into the batch cache, which is ordered by slot, then layer, then
// position, with max_pos rows per layer. With 28 layers, slot 1 layer 3 is block 31. The prompt
// must fit in max_pos; runGroup sizes the batch from the longest prompt to ensure that.
void copyPromptToSlot(const qwen_tts_ctx* ctx, qwen_batch* b, int slot, const Prefilled& p) {
    const int L = b->layers, kvd = b->kv_dim, P = b->max_pos;
    (void)ctx;
    size_t rowBytes = sizeof(uint16_t) * (size_t)kvd;
    for (int l = 0; l < L; ++l) {
        size_t base = ((size_t)slot * L + l) * (size_t)P * kvd;
        memcpy(b->k_cache + base, p.keys + (size_t)l * p.promptLen * kvd, rowBytes * (size_t)p.promptLen);
        memcpy(b->v_cache + base, p.values + (size_t)l * p.promptLen * kvd, rowBytes * (size_t)p.promptLen);
    }
}

// Prepares one slot's logits for sampling at frame f, where T is the number of text tokens. The
// clamp must come first: run after the masking, it would lift the -1e30 entries back to -100 and
// make them possible picks again.
void shapeLogits(float* logits, int V, int f, int T) {
    for (int i = 0; i < V; ++i) {
        float v = logits[i];
        logits[i] = isnan(v) ? -100.0f : v < -100.0f ? -100.0f : v > 100.0f ? 100.0f : v;
    }
    // Of the entries from 2048 upwards only the end token stays selectable, so a sampled code is
    // either below 2048 or the end of the request.
    if (V > 2048)
        for (int i = 2048; i < V; ++i)
            if (i != QWEN_BATCH_END_TOKEN) logits[i] = -1e30f;
    if (V <= QWEN_BATCH_END_TOKEN) return;
    // The end token is blocked for frames 0 and 1, so a request cannot finish with fewer than two
    // frames by sampling it.
    if (f < 2) logits[QWEN_BATCH_END_TOKEN] = -1e30f;
    // Past six frames per text token, ending becomes steadily more likely. With T = 5 the limit is
    // 30 frames: frame 40 adds 5.0, and from frame 50 on the boost stays at 10.0.
    if (T > 0 && 6 * T < f) {
        float boost = (float)(f - 6 * T) * 0.5f;
        logits[QWEN_BATCH_END_TOKEN] += boost < 10.0f ? boost : 10.0f;
    }
}

const q4_0_block* codecHeadQ4(const qwen_tts_ctx*) { return nullptr; }

void headLogits(qwen_tts_ctx* ctx, float* logits, const float* hidden) {
    if (const q4_0_block* q4 = codecHeadQ4(ctx)) qwen_matvec_q4_0(logits, q4, hidden, ctx->codec_vocab_size, ctx->hidden_size);
    else qwen_matvec_bf16(logits, ctx->codec_head, hidden, ctx->codec_vocab_size, ctx->hidden_size);
}

// Builds the Talker input that follows a frame: the embedding of its 16 codes plus one more row.
// That row is trailing row `frame` while such rows last, then the pad embedding if the context has
// one. With 10 trailing rows, frame 9 uses the last and frame 10 the pad.
void nextEmbedding(qwen_tts_ctx* ctx, const int32_t* codes16, const float* trailing, int trailingCount, int frame,
                   float* dst) {
    const int H = ctx->hidden_size;
    qwen_tts_frame_embedding(ctx, codes16, dst);
    if (trailing && frame < trailingCount) qwen_add_inplace(dst, trailing + (size_t)frame * H, H);
    else if (ctx->tts_pad_embed) qwen_add_inplace(dst, ctx->tts_pad_embed, H);
}

int frameCap(const qwen_tts_ctx* ctx, int longestPrompt) {
    int cap = qwen_tts_batch_max_frames();
    if (ctx->max_new_frames > 0 && ctx->max_new_frames < cap) cap = ctx->max_new_frames;
    // Prompt and generated frames share the rotary position range. With 1000 positions and a
    // longest prompt of 900, 92 frames remain after the reserve of 8.
    int room = ctx->rope_positions - longestPrompt - 8;
    if (room < cap) cap = room;
    return cap < 32 ? 32 : cap;
}

void truncationWarning(const char* tag, int frames, int cap) {
    fprintf(stderr,
            "[%s] WARNING: request TRUNCATED after %d frames (%.1f s of audio): %s. The output ends as if the model had "
            "finished. Raise --max-request-seconds (server) or QWEN_BATCH_MAX_FRAMES (now %d frames = %.1f s), or split "
            "the text.\n",
            tag, frames, frames * QWEN_BATCH_FRAME_SECONDS, "the per-request frame cap was reached", cap,
            cap * QWEN_BATCH_FRAME_SECONDS);
}

}  // namespace qwen_batch_detail

using namespace qwen_batch_detail;

namespace {

// 0 means no limit has been stored, so the environment or the built-in default decides.
std::atomic<int> g_stored_max_frames{0};
std::atomic<qwen_batch_frame_observer> g_observer{nullptr};
std::atomic<void*> g_observer_user{nullptr};
// Negative means not read yet; qwen_tts_batch_max_prompt fills it on first use.
int g_max_prompt = -1;

// Leading decimal integer of an environment value (sign allowed); false when none.
bool leadingInt(const char* name, long* out) {
    const char* v = getenv(name);
    if (!v || !v[0]) return false;
    char* end = nullptr;
    // strtol stops at the first character that is not a digit, so "600x" gives 600, while "x600"
    // leaves end at the start and counts as no value.
    long x = strtol(v, &end, 10);
    if (end == v) return false;
    *out = x;
    return true;
}

// Sampling parameters of one slot. `greedy` is a number of frames, not a switch: with 3, frames 0
// to 2 take the best code and sampling starts at frame 3.
struct Settings {
    float temperature, top_p, repetition_penalty;
    int top_k, greedy;
};

// One group of up to eight requests. `settings` and `seeds` per slot; `multi` switches per-slot
// speaker, language and seeds. Results: 0, or -1 (the group's outputs stay empty).
struct GroupResult {
    // Codes of a request lie flat, 16 per frame, so three frames make 48 values; `frames` holds
    // the matching frame count.
    std::vector<std::vector<int32_t>> codes;
    std::vector<int> frames;
};

// Prefills the requests one after another, copies their caches into one batch, then loops over
// frames: sample each live slot, predict the other 15 codes, build the next embeddings, step the
// Talker. `texts` is read only when `multi` is false and `reqs` only when it is true. firstIndex
// turns slot numbers into request numbers for the observer.
int runGroup(qwen_tts_ctx* ctx, const char* const* texts, const qwen_serve_request* reqs, int count, bool multi,
             int firstIndex, GroupResult* result) {
    const int H = ctx->hidden_size, V = ctx->codec_vocab_size;
    std::vector<Prefilled> pre((size_t)count);
    int savedSpeaker = ctx->speaker_id, savedLanguage = ctx->language_id;
    // The generator state is put back after the prefills, so whatever they do to it cannot shift
    // the codes sampled later.
    uint32_t sampler = qwen_get_seed();
    auto cleanup = [&]() {
        for (Prefilled& p : pre) releasePrefilled(&p);
    };
    for (int j = 0; j < count; ++j) {
        if (multi) {
            ctx->speaker_id = reqs[j].speaker;
            ctx->language_id = reqs[j].language;
        }
        int rc = prefillOne(ctx, multi ? reqs[j].text : texts[j], &pre[(size_t)j]);
        if (rc != 0) {
            ctx->speaker_id = savedSpeaker;
            ctx->language_id = savedLanguage;
            qwen_set_seed(sampler);
            cleanup();
            return -1;
        }
    }
    ctx->speaker_id = savedSpeaker;
    ctx->language_id = savedLanguage;
    qwen_set_seed(sampler);
    int longest = 0;
    for (const Prefilled& p : pre) longest = p.promptLen > longest ? p.promptLen : longest;
    const int cap = frameCap(ctx, longest);
    // Each slot gets room for the longest prompt plus every frame the cap allows. A longest prompt
    // of 100 with a cap of 600 gives 704 positions.
    qwen_batch* b = qwen_batch_alloc(ctx, count, longest + cap + 4);
    if (!b) {
        cleanup();
        return -1;
    }
    // Only the presence of the variable counts, so setting it to 0 also turns this on.
    if (getenv("QWEN_BATCH_FORCE_MATVEC")) b->force_matvec = 1;
    std::vector<Settings> set((size_t)count);
    std::vector<uint32_t> seeds((size_t)count);
    for (int j = 0; j < count; ++j) {
        if (multi)
            set[(size_t)j] = Settings{reqs[j].temperature, reqs[j].top_p, reqs[j].repetition_penalty, reqs[j].top_k,
                                      reqs[j].greedy_frames};
        else
            set[(size_t)j] = Settings{ctx->temperature, ctx->top_p, ctx->repetition_penalty, ctx->top_k, ctx->greedy_frames};
        seeds[(size_t)j] = multi ? reqs[j].seed : 0;
        copyPromptToSlot(ctx, b, j, pre[(size_t)j]);
    }
    result->codes.assign((size_t)count, std::vector<int32_t>());
    result->frames.assign((size_t)count, 0);
    std::vector<std::vector<int>> history((size_t)count);
    std::vector<float> hidden((size_t)count * H), embed((size_t)count * H), logits((size_t)V);
    std::vector<int32_t> positions((size_t)count), first((size_t)count), cpCodes((size_t)count * 15);
    // 1 while a slot is still generating. Once cleared it is never set again, and the slot keeps
    // its place in the arrays while the others go on.
    std::vector<uint8_t> flags((size_t)count, 1);
    for (int j = 0; j < count; ++j) {
        memcpy(hidden.data() + (size_t)j * H, pre[(size_t)j].hidden, sizeof(float) * (size_t)H);
        positions[(size_t)j] = pre[(size_t)j].promptLen;
        result->codes[(size_t)j].reserve((size_t)cap * 16);
    }
    for (int f = 0;; ++f) {
        qwen_census_frame_at(2);
        int live = 0;
        for (int j = 0; j < count; ++j) {
            // Finished slots hand code 0 to the predictor, so no stale code from an earlier frame
            // remains in the array.
            first[(size_t)j] = 0;
            if (!flags[(size_t)j]) continue;
            const Settings& s = set[(size_t)j];
            headLogits(ctx, logits.data(), hidden.data() + (size_t)j * H);
            shapeLogits(logits.data(), V, f, pre[(size_t)j].textTokens);
            bool greedy = f < s.greedy;
            // Each request carries its own generator state from frame to frame, so its draws here
            // do not depend on which requests share the group. Without `multi`, all slots draw in
            // turn from one common stream.
            if (multi) qwen_set_seed(seeds[(size_t)j]);
            std::vector<int>& hist = history[(size_t)j];
            int code = qwen_tts_sample(logits.data(), V, greedy ? 1 : s.top_k, hist.data(), (int)hist.size(),
                                       greedy ? 0.0f : s.temperature, s.top_p, s.repetition_penalty);
            if (multi) seeds[(size_t)j] = qwen_get_seed();
            // The end token is neither stored nor counted, so it adds no audio, and it does not
            // enter the repetition history.
            if (code == QWEN_BATCH_END_TOKEN) {
                flags[(size_t)j] = 0;
                continue;
            }
            hist.push_back(code);
            first[(size_t)j] = code;
            ++live;
        }
        if (live == 0) break;
        qwen_batch_cp_predict(ctx, b, hidden.data(), first.data(), cpCodes.data(), flags.data());
        for (int j = 0; j < count; ++j) {
            float* e = embed.data() + (size_t)j * H;
            if (!flags[(size_t)j]) {
                memset(e, 0, sizeof(float) * (size_t)H);
                continue;
            }
            int32_t frame[16];
            frame[0] = first[(size_t)j];
            memcpy(frame + 1, cpCodes.data() + (size_t)j * 15, sizeof(int32_t) * 15);
            result->codes[(size_t)j].insert(result->codes[(size_t)j].end(), frame, frame + 16);
            qwen_batch_notify_frame(firstIndex + j, result->frames[(size_t)j], frame);
            result->frames[(size_t)j]++;
            qwen_tts_count_frames(1);
            nextEmbedding(ctx, frame, pre[(size_t)j].trailing, pre[(size_t)j].trailingCount, f, e);
        }
        bool any = false;
        for (int j = 0; j < count; ++j) {
            if (!flags[(size_t)j]) continue;
            // Checked after the frame is stored, so the frame that reaches the cap is kept.
            // Stopping before the Talker step also keeps positions inside the space allocated for
            // the batch.
            if (result->frames[(size_t)j] >= cap) {
                truncationWarning("batch", result->frames[(size_t)j], cap);
                flags[(size_t)j] = 0;
            } else {
                any = true;
            }
        }
        if (!any) break;
        int rc = qwen_batch_talker_step_ragged(ctx, b, embed.data(), positions.data(), flags.data(), hidden.data());
        if (rc != 0) break;
        // A slot's position advances only after a successful step that included it. Slots started
        // at different prompt lengths, so each needs its own counter.
        for (int j = 0; j < count; ++j)
            if (flags[(size_t)j]) positions[(size_t)j]++;
    }
    qwen_batch_free(b);
    cleanup();
    return 0;
}

bool hasTalkerBf16(const qwen_tts_ctx* ctx) { return ctx && ctx->layers && ctx->layers[0].q_proj; }

}  // namespace

extern "C" {

// The user pointer is stored before the function, so a thread that sees a first observer installed
// also sees the pointer belonging to it.
void qwen_batch_set_frame_observer(qwen_batch_frame_observer fn, void* user) {
    g_observer_user.store(user);
    g_observer.store(fn);
}

void qwen_batch_notify_frame(int request, int frame, const int32_t* codes) {
    if (qwen_batch_frame_observer fn = g_observer.load()) fn(g_observer_user.load(), request, frame, codes);
}

// A positive environment value wins over the stored limit, which wins over 600; the result is
// never below 32. The environment is read on every call, so a change takes effect at the next
// group.
int qwen_tts_batch_max_frames(void) {
    long v = 0;
    int frames = 600;
    if (leadingInt("QWEN_BATCH_MAX_FRAMES", &v) && v > 0) frames = v > 1000000000L ? 1000000000 : (int)v;
    else if (g_stored_max_frames.load() > 0) frames = g_stored_max_frames.load();
    return frames < 32 ? 32 : frames;
}

// Tells which setting decides the frame limit: 2 for the environment, 1 for the stored value, 0
// for the default. The tests must stay in the same order as in qwen_tts_batch_max_frames.
int qwen_tts_batch_max_frames_source(void) {
    long v = 0;
    if (leadingInt("QWEN_BATCH_MAX_FRAMES", &v) && v > 0) return 2;
    return g_stored_max_frames.load() > 0 ? 1 : 0;
}

void qwen_tts_set_batch_max_frames(int frames) { g_stored_max_frames.store(frames < 0 ? 0 : frames); }

// Unlike the frame limit, this value is cached after the first call. A later change of the
// environment is seen only after qwen_tts_batch_limits_reset.
int qwen_tts_batch_max_prompt(void) {
    if (g_max_prompt < 0) {
        long v = 0;
        int p = 512;
        if (leadingInt("QWEN_BATCH_MAX_PROMPT", &v) && v > 0) p = v > 1000000000L ? 1000000000 : (int)v;
        g_max_prompt = p < 32 ? 32 : p;
    }
    return g_max_prompt;
}

void qwen_tts_batch_limits_reset(void) {
    g_max_prompt = -1;
    g_stored_max_frames.store(0);
}

// Generates all texts in groups of eight and joins their audio in request order into one buffer,
// which the caller must free. The seed is set once, so later groups continue the random stream of
// earlier ones.
int qwen_tts_generate_batch(qwen_tts_ctx* ctx, const char** texts, int count, float** audio, int* samples,
                            float gap_seconds) {
    if (audio) *audio = nullptr;
    if (samples) *samples = 0;
    if (count < 1) return 0;
    if (!hasTalkerBf16(ctx) || !texts) return -2;
    qwen_exec_budget_engine_owned("cli");
    qwen_set_seed(ctx->seed);
    float* out = nullptr;
    int64_t have = 0, capacity = 0;
    auto append = [&](const float* src, int64_t n, bool zeros) -> bool {
        if (n <= 0) return true;
        if (have + n > capacity) {
            // Growing to twice the needed size keeps repeated copying rare: a first append of 1000
            // samples allocates 6096. The old buffer stays valid if realloc fails, and the caller
            // of this lambda frees it.
            int64_t grown = (have + n) * 2 + 4096;
            float* p = (float*)realloc(out, sizeof(float) * (size_t)grown);
            if (!p) return false;
            out = p;
            capacity = grown;
        }
        if (zeros) memset(out + have, 0, sizeof(float) * (size_t)n);
        else memcpy(out + have, src, sizeof(float) * (size_t)n);
        have += n;
        return true;
    };
    for (int start = 0; start < count; start += 8) {
        int n = count - start < 8 ? count - start : 8;
        GroupResult g;
        if (runGroup(ctx, texts + start, nullptr, n, false, start, &g) != 0) {
            free(out);
            return -1;
        }
        for (int j = 0; j < n; ++j) {
            if (g.frames[(size_t)j] <= 0) continue;
            float* pcm = nullptr;
            int got = 0;
            int rc = qwen_speech_decoder_decode(ctx, g.codes[(size_t)j].data(), g.frames[(size_t)j], &pcm, &got);
            bool ok = true;
            // Silence goes in only once some audio exists, so the output never begins with a gap.
            // At 24 kHz a gap of 0.5 seconds is 12000 zero samples.
            if (start + j > 0 && have > 0 && gap_seconds > 0) ok = append(nullptr, (int64_t)(gap_seconds * 24000.0f), true);
            if (ok && rc == 0 && pcm && got > 0) ok = append(pcm, got, false);
            free(pcm);
            if (!ok) {
                free(out);
                return -1;
            }
        }
    }
    if (audio) *audio = out;
    else free(out);
    if (samples) *samples = (int)have;
    return 0;
}

// Gives every request its own buffer and sample count. All outputs are cleared first, so a request
// without frames, or one whose decoding fails, shows up as null and 0 while the call still returns
// 0.
int qwen_tts_generate_batch_multi(qwen_tts_ctx* ctx, const qwen_serve_request* requests, int count, float** audio,
                                  int* samples) {
    for (int i = 0; i < count; ++i) {
        if (audio) audio[i] = nullptr;
        if (samples) samples[i] = 0;
    }
    if (count < 1) return 0;
    if (!hasTalkerBf16(ctx) || !requests) return -2;
    qwen_exec_budget_engine_owned("batch");
    for (int start = 0; start < count; start += 8) {
        int n = count - start < 8 ? count - start : 8;
        GroupResult g;
        // A failing group ends the call, but buffers stored by earlier groups stay in `audio` and
        // remain the caller's to free.
        if (runGroup(ctx, nullptr, requests + start, n, true, start, &g) != 0) return -1;
        for (int j = 0; j < n; ++j) {
            if (g.frames[(size_t)j] <= 0) continue;
            float* pcm = nullptr;
            int got = 0;
            int rc = qwen_speech_decoder_decode(ctx, g.codes[(size_t)j].data(), g.frames[(size_t)j], &pcm, &got);
            if (rc == 0 && pcm && got > 0) {
                if (audio) audio[start + j] = pcm;
                else free(pcm);
                if (samples) samples[start + j] = got;
            } else {
                free(pcm);
            }
        }
    }
    return 0;
}

}  // extern "C"
