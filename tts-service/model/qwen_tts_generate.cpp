// Generation loop: prompt building, prefill, the frame loop with its end-of-speech rules, the
// decoder hand-off thread, text embeddings and their cache.
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/kernels/qwen_c_number.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/codec/ref_audio.h"
#include "tts-service/kernels/qwen_decoder_pool.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_code_predictor.h"
#include "tts-service/model/qwen_tts_load.h"
#include "tts-service/model/qwen_tts_sampling.h"
#include "tts-service/model/qwen_tts_talker.h"
#include "tts-service/model/qwen_tts_tokenizer.h"


namespace {

// Codec embedding rows described by the "QWEN_SPK_DEBUG" trace (the first 64 are remembered).
std::mutex g_spk_lock;
// Holds codec ids rather than row contents. The first g_spk_count entries are valid, and both
// variables are read and written under g_spk_lock.
int g_spk_seen[64];
int g_spk_count = 0;

// Process-wide count, shared by all contexts and threads. It grows by one per frame inside
// qwen_tts_generate and by whole batches through qwen_tts_count_frames.
std::atomic<uint64_t> frames_generated_total{0};
std::atomic<int> g_thread_names{0};
// Replacements for the speech decoder. A null hook selects the built-in function, and each of the
// three is tested on its own, so a caller that replaces the decode step normally has to replace
// the stream set-up and release as well.
std::atomic<qwen_tts_decode_fn> g_decode_hook{nullptr};
std::atomic<qwen_tts_stream_fn> g_stream_init_hook{nullptr};
std::atomic<qwen_tts_stream_fn> g_stream_free_hook{nullptr};
// Number of upcoming feed allocations that are to be treated as failed; qwen_tts_generate takes
// one off each time it simulates such a failure.
std::atomic<int> g_fail_feed{0};
// Thread-local, so an observer sees just the generations that run on the thread that installed it,
// and parallel requests on other threads stay unobserved.
thread_local qwen_tts_frame_observer t_observer = nullptr;
thread_local void* t_observer_user = nullptr;

// Decodes n frames of 16 codes each. The outputs are cleared first so that a decoder that fails
// early leaves a null pointer and a zero count. The caller releases *samples with free(), so a
// hook must hand back malloc-compatible memory.
int decodeFrames(qwen_tts_ctx* ctx, const int32_t* frames, int n, float** samples, int* count) {
    *samples = nullptr;
    *count = 0;
    if (qwen_tts_decode_fn hook = g_decode_hook.load()) return hook(ctx, frames, n, samples, count);
    return qwen_speech_decoder_decode_streaming(ctx, frames, n, samples, count);
}

void streamInit(qwen_tts_ctx* ctx) {
    if (qwen_tts_stream_fn hook = g_stream_init_hook.load()) return hook(ctx);
    qwen_sd_stream_init(&ctx->sd_stream);
}

void streamFree(qwen_tts_ctx* ctx) {
    if (qwen_tts_stream_fn hook = g_stream_free_hook.load()) return hook(ctx);
    qwen_sd_stream_free(&ctx->sd_stream);
}

// An empty variable counts as unset here, so callers test just one pointer.
const char* envValue(const char* name) {
    const char* v = getenv(name);
    return (v && v[0]) ? v : nullptr;
}
// Unset, empty and exactly "0" mean off; any other text, "no" and "00" included, means on.
bool envSwitch(const char* name) {
    const char* v = getenv(name);
    return v && v[0] && strcmp(v, "0") != 0;
}

// Summed in double because H squares of small floats would lose precision in a float accumulator.
float l2(const float* v, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += (double)v[i] * v[i];
    return (float)sqrt(s);
}

uint64_t fnv1a(const void* data, size_t n) {
    const unsigned char* p = (const unsigned char*)data;
    uint64_t h = 0x14650fb0739d0383ULL;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Rows of the prompt, each hidden_size floats.
struct Rows {
    // Row width in floats. It must be set and non-zero before count() is called, which divides by
    // it.
    int H;
    std::vector<float> data;
    // Appends one zeroed row and returns its start. The pointer holds until the next add(),
    // because growing the vector may move all rows; fill the row before asking for another.
    float* add() {
        data.resize(data.size() + (size_t)H, 0.0f);
        return data.data() + data.size() - H;
    }
    int count() const { return (int)(data.size() / (size_t)H); }
};

// Teacher-forcing replay frames (16 codes per line).
std::vector<int32_t> readReplay(const char* path) {
    std::vector<int32_t> out;
    FILE* f = fopen(path, "r");
    if (!f) return out;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        int32_t codes[16];
        int got = 0;
        char* p = line;
        while (got < 16) {
            char* end = nullptr;
            long v = strtol(p, &end, 10);
            // strtol leaves end at p when it finds no number, which is how the end of the line or
            // a stray word stops the scan.
            if (end == p) break;
            codes[got++] = (int32_t)v;
            p = end;
        }
        if (got == 16) out.insert(out.end(), codes, codes + 16);
    }
    fclose(f);
    return out;
}

// Appends one chunk of samples to the feed's own buffer (no callback attached).
void keepSamples(decoder_feed* f, const float* s, int64_t n) {
    int64_t need = f->pcm_count + n;
    if (need > 2147483647LL) return;
    if (need > f->pcm_capacity) {
        // Doubling the needed size keeps the number of copies low: with 1000 samples held and 500
        // arriving in a full buffer, need is 1500 and the new capacity 3000. The clamp keeps the
        // capacity within what an int sample count can express.
        int64_t grown = need * 2;
        if (grown > 2147483647LL) grown = 2147483647LL;
        // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 3000
        // floats are 12000 bytes, rounded up to 12032. There is no aligned realloc, so the old
        // samples are copied and the old block freed by hand.
        float* p = (float*)aligned_alloc(64, (size_t)((grown * 4 + 63) / 64 * 64));
        if (!p) {  // the chunk is dropped; the generation then fails rather than return audio with a hole
            f->pcm_dropped++;
            return;
        }
        if (f->pcm_count) memcpy(p, f->pcm, sizeof(float) * (size_t)f->pcm_count);
        free(f->pcm);
        f->pcm = p;
        f->pcm_capacity = grown;
    }
    memcpy(f->pcm + f->pcm_count, s, sizeof(float) * (size_t)n);
    f->pcm_count += n;
}

}  // namespace

extern "C" {

// Makes the next count feed allocations fail, so that the error path of qwen_tts_generate can be
// exercised. A negative count is stored as zero, which turns the simulation off.
void qwen_tts_fail_next_feed_alloc(int count) { g_fail_feed.store(count < 0 ? 0 : count); }

uint64_t qwen_tts_frames_generated(void) { return frames_generated_total.load(); }

// Lets code that produces frames outside qwen_tts_generate add to the same total. Zero and
// negative counts are ignored, since the cast to unsigned would turn a negative one into a huge
// addition.
void qwen_tts_count_frames(int frames) {
    if (frames > 0) frames_generated_total.fetch_add((uint64_t)frames);
}

// The three pointers are stored one after another, not as a unit. Set them while no generation is
// running, or one request may start its stream with one decoder and decode with another. Passing
// null restores the built-in function.
void qwen_tts_set_decoder_hooks(qwen_tts_decode_fn decode, qwen_tts_stream_fn stream_init,
                                qwen_tts_stream_fn stream_free) {
    g_decode_hook = decode;
    g_stream_init_hook = stream_init;
    g_stream_free_hook = stream_free;
}

// Clearing the observer also clears the user pointer, so no stale pointer stays behind on the
// thread.
void qwen_tts_set_frame_observer(qwen_tts_frame_observer observer, void* user) {
    t_observer = observer;
    t_observer_user = observer ? user : nullptr;
}

/* ---- embeddings ---- */

void qwen_tts_spk_trace_reset(void) {
    std::lock_guard<std::mutex> lock(g_spk_lock);
    g_spk_count = 0;
}

// Writes the embedding of one codec id to dst as H floats. An id outside the vocabulary, or a
// model without the table, gives a zero row, so callers can add the result without checking the id
// themselves.
void lookup_codec_embed(qwen_tts_ctx* ctx, int id, float* dst) {
    int H = ctx->hidden_size;
    if (!ctx->codec_embedding || id < 0 || id >= ctx->codec_vocab_size) {
        memset(dst, 0, sizeof(float) * (size_t)H);
        return;
    }
    const uint16_t* row = ctx->codec_embedding + (size_t)id * H;
    qwen_bf16_to_f32_vec(dst, row, H);
    const char* dbg = getenv("QWEN_SPK_DEBUG");
    if (dbg && dbg[0] == '1') {
        // The rows already described, for the life of the process whichever thread looks them up
        // (the serving loop, its prefill helper and batch generation share them).
        {
            // Check and insertion share one critical section; otherwise two threads could both
            // find the id absent and describe it twice. The early return skips just the trace, as
            // dst is already filled.
            std::lock_guard<std::mutex> lock(g_spk_lock);
            for (int i = 0; i < g_spk_count; ++i)
                if (g_spk_seen[i] == id) return;
            if (g_spk_count < 64) g_spk_seen[g_spk_count++] = id;
        }
        fprintf(stderr,
                "[SPK] token %d  src=talker.model.codec_embedding.weight row %d  dtype=bf16  dim=%d  fnv1a=%016llx  "
                "L2=%.6f  first=[%.6f %.6f %.6f]  last=%.6f\n",
                id, id, H, (unsigned long long)fnv1a(row, sizeof(uint16_t) * (size_t)H), (double)l2(dst, H),
                (double)dst[0], (double)(H > 1 ? dst[1] : 0), (double)(H > 2 ? dst[2] : 0), (double)dst[H - 1]);
    }
}

// Sums 16 table rows into one talker input. Code 0 comes from the talker's own table and code k
// from predictor table k - 1, so code 5 uses table 4. A code out of range or a null table adds
// nothing. The first lookup overwrites dst, so it need not be cleared beforehand.
void qwen_tts_frame_embedding(qwen_tts_ctx* ctx, const int32_t* codes, float* dst) {
    int H = ctx->hidden_size;
    lookup_codec_embed(ctx, codes[0], dst);
    for (int k = 1; k < 16; ++k) {
        const uint16_t* table = ctx->cp_codec_embedding[k - 1];
        int c = codes[k];
        if (!table || c < 0 || c >= ctx->codebook_size) continue;
        qwen_bf16_accum_f32(dst, table + (size_t)c * H, H);
    }
}

// Projects one text token from the text width T to the talker width H: embedding row, fc1 (T to
// T), SiLU, fc2 (T to H), with optional biases. It works in the context's embed_row and
// embed_hidden buffers, so two threads must not run it on the same context at once.
void embed_one_text_token_compute(qwen_tts_ctx* ctx, int token, float* dst) {
    int T = ctx->text_hidden_size, H = ctx->hidden_size;
    // An unknown token yields zeros instead of reading outside the table, in the same way as
    // lookup_codec_embed.
    if (!ctx->text_embedding || token < 0 || token >= ctx->text_vocab_size) {
        memset(dst, 0, sizeof(float) * (size_t)H);
        return;
    }
    qwen_mm_component(QWEN_COMP_TALKER);
    qwen_bf16_to_f32_vec(ctx->embed_row, ctx->text_embedding + (size_t)token * T, T);
    if (!ctx->text_fc1_weight || !ctx->text_fc2_weight) {
        // Without both projection matrices the row is used directly, cut or zero-padded to H. With
        // T = 2048 and H = 1024 the first 1024 values are taken; with the sizes swapped, the last
        // 1024 values of dst become zero.
        memcpy(dst, ctx->embed_row, sizeof(float) * (size_t)(H < T ? H : T));
        if (H > T) memset(dst + T, 0, sizeof(float) * (size_t)(H - T));
        return;
    }
    qwen_matvec_bf16(ctx->embed_hidden, ctx->text_fc1_weight, ctx->embed_row, T, T);
    if (ctx->text_fc1_bias) qwen_add_inplace(ctx->embed_hidden, ctx->text_fc1_bias, T);
    qwen_silu(ctx->embed_hidden, T);
    qwen_matvec_bf16(dst, ctx->text_fc2_weight, ctx->embed_hidden, H, T);
    if (ctx->text_fc2_bias) qwen_add_inplace(dst, ctx->text_fc2_bias, H);
}

// Cached front of embed_one_text_token_compute. Three special tokens are served from precomputed
// rows where the context has them. Other tokens go through an open-addressing table with linear
// probing, whose keys, stamps and rows are parallel arrays in the context. The result is copied
// out, so dst stays valid after the slot is reused. Lookups change the table too, so a context
// needs one user at a time.
void embed_one_text_token(qwen_tts_ctx* ctx, int token, float* dst) {
    int H = ctx->hidden_size;
    size_t bytes = sizeof(float) * (size_t)H;
    if (token == QWEN_TOK_TTS_EOS && ctx->tts_eos_embed) return (void)memcpy(dst, ctx->tts_eos_embed, bytes);
    if (token == QWEN_TOK_TTS_BOS && ctx->tts_bos_embed) return (void)memcpy(dst, ctx->tts_bos_embed, bytes);
    if (token == QWEN_TOK_TTS_PAD && ctx->tts_pad_embed) return (void)memcpy(dst, ctx->tts_pad_embed, bytes);
    int cap = ctx->emb_cache_capacity;
    if (cap <= 0 || !ctx->emb_cache_keys) return embed_one_text_token_compute(ctx, token, dst);
    // The multiplication spreads neighbouring token ids over the table. Masking with cap - 1 acts
    // as a modulo just for a power of two, so the capacity has to be one; with 1024 the mask is
    // 1023.
    uint32_t start = ((uint32_t)token * 0x9e3779b1u) & (uint32_t)(cap - 1);
    for (int probe = 0; probe < cap; ++probe) {
        int slot = (int)((start + (uint32_t)probe) & (uint32_t)(cap - 1));
        float* row = ctx->emb_cache_rows + (size_t)slot * H;
        if (ctx->emb_cache_keys[slot] == token) {
            // The stamp records the last use. The clock advances on hits and on insertions, so the
            // smallest stamp belongs to the entry unused for longest.
            ctx->emb_cache_stamps[slot] = ++ctx->emb_cache_clock;
            memcpy(dst, row, bytes);
            return;
        }
        // Key -1 marks a free slot. Entries are replaced but not removed here, so a free slot ends
        // the probe chain: had the token been stored, it would have been found before this point.
        if (ctx->emb_cache_keys[slot] == -1) {
            ctx->emb_cache_keys[slot] = token;
            ctx->emb_cache_stamps[slot] = ++ctx->emb_cache_clock;
            ctx->emb_cache_used++;
            embed_one_text_token_compute(ctx, token, row);
            memcpy(dst, row, bytes);
            return;
        }
    }
    // Reached when the probe has passed all slots without a match or a free one, so the table is
    // full. The least recently used entry gives way. Its replacement may sit far from its hash
    // position, but it is still found, because a lookup in a full table probes all slots.
    int victim = 0;
    for (int s = 1; s < cap; ++s)
        if (ctx->emb_cache_stamps[s] < ctx->emb_cache_stamps[victim]) victim = s;
    float* row = ctx->emb_cache_rows + (size_t)victim * H;
    ctx->emb_cache_keys[victim] = token;
    ctx->emb_cache_stamps[victim] = ++ctx->emb_cache_clock;
    embed_one_text_token_compute(ctx, token, row);
    memcpy(dst, row, bytes);
}

/* ---- logits ---- */

void qwen_tts_shape_logits(const qwen_tts_ctx* ctx, float* logits, int t, int n) {
    int V = ctx->codec_vocab_size;
    for (int i = 0; i < V; ++i) {
        float v = logits[i];
        // NaN fails both comparisons and would pass through the clamp, so it is tested separately
        // and becomes -100. Infinities end at plus or minus 100.
        logits[i] = isnan(v) ? -100.0f : v < -100.0f ? -100.0f : v > 100.0f ? 100.0f : v;
    }
    // Ids from 2048 upwards are excluded from sampling, apart from the end-of-speech id, so the
    // sampler picks an audio code below 2048 or the end.
    for (int i = 2048; i < V; ++i)
        if (i != QWEN_CODEC_EOS) logits[i] = -1e30f;
    int strategy = ctx->eos_strategy;
    // Strategy 0 leaves the end-of-speech logit as clamped, with neither suppression nor boost.
    // The size test protects the indexed accesses below when the vocabulary doesn't contain that
    // id.
    if (strategy == 0 || V <= QWEN_CODEC_EOS) return;
    // Early frames can't end the speech: with a setting of 5, frames 0 to 4 are masked and frame 5
    // is the first that may stop.
    if (t < ctx->eos_suppress_frames) {
        logits[QWEN_CODEC_EOS] = -1e30f;
        return;
    }
    if (strategy == 1 || strategy == 2) {
        // E is the expected length in frames. With 2 frames per token, 10 tokens and a ramp factor
        // of 1.5, E is 20 and the ramp starts after frame 30. At frame 34 with a slope of 0.5 the
        // boost is 2, and it grows by 0.5 per frame until eos_cap limits it.
        float E = ctx->eos_frames_per_token * (float)n;
        if (strategy == 2) E += (float)ctx->eos_v2_offset;
        float start = ctx->eos_ramp_factor * E;
        if (E > 0 && (float)t > start) {
            float boost = ctx->eos_slope * ((float)t - start);
            logits[QWEN_CODEC_EOS] += boost < ctx->eos_cap ? boost : ctx->eos_cap;
        }
    } else if (strategy == 3) {
        // A setting below 1 falls back to 50. M is further limited to the 64 entries of the local
        // array, so a setting of 100 behaves like 64.
        int K = ctx->eos_topk < 1 ? 50 : ctx->eos_topk;
        if (K > V) K = V;
        int M = K < 64 ? K : 64;
        float top[64];
        for (int i = 0; i < M; ++i) top[i] = -1e30f;
        // Insertion into a short list kept in descending order. A value that doesn't beat the
        // current last entry is skipped at once, so most of a large vocabulary costs one
        // comparison; otherwise smaller entries shift down and the last one falls out.
        for (int i = 0; i < V; ++i) {
            float v = logits[i];
            if (!(v > top[M - 1])) continue;
            int at = M - 1;
            while (at > 0 && top[at - 1] < v) {
                top[at] = top[at - 1];
                --at;
            }
            top[at] = v;
        }
        // The M-th largest logit. Raising the end-of-speech logit to it, and not above, puts that
        // id level with the weakest of the top M candidates without making it the favourite. A
        // logit already higher is left alone.
        float threshold = top[M - 1];
        if (logits[QWEN_CODEC_EOS] < threshold) logits[QWEN_CODEC_EOS] = threshold;
    }
}

/* ---- decoder hand-off ---- */

void dt_finish(decoder_feed* f) {
    pthread_mutex_lock(&f->lock);
    f->finished = 1;
    pthread_cond_broadcast(&f->cond);
    pthread_mutex_unlock(&f->lock);
}

// Call it once the decoder has ended, as it destroys the lock the decoder uses. free() accepts
// null, so it also serves a feed whose allocations failed and one whose pcm has been handed to the
// caller.
void dt_free(decoder_feed* f) {
    pthread_mutex_destroy(&f->lock);
    pthread_cond_destroy(&f->cond);
    free(f->frames);
    free(f->pcm);
    f->frames = nullptr;
    f->pcm = nullptr;
}

// Consumer side of the feed. It waits for enough frames, decodes them outside the lock and passes
// the samples to the callback or to keepSamples. It ends when the feed is finished and nothing is
// pending. qwen_tts_generate also calls it directly as a plain function when no thread was
// started; dt_finish has run by then, so it drains the queue without waiting.
void* decoder_thread_fn(void* arg) {
    decoder_feed* f = (decoder_feed*)arg;
    // Linux limits a thread name to 15 characters and the terminator. The eight-letter prefix and
    // the dash leave room for six digits; snprintf cuts off longer numbers.
    char name[16];
    snprintf(name, sizeof name, "%.9s-%d", "dec-ovlp", g_thread_names.fetch_add(1) + 1);
    pthread_setname_np(pthread_self(), name);
    qwen_region_thread_role("decoder");
    if (f->team_workers > 0) qwen_parallel_own_team(f->team_workers);
    for (;;) {
        pthread_mutex_lock(&f->lock);
        int want = f->chunk_frames;
        // The first chunk waits for two frames only, so that audio starts early; every chunk takes all
        // that is pending.
        if (f->first_audio_ms == 0 && f->ctx->streaming && want > 2) want = 2;
        while (f->produced - f->consumed < want && !f->finished) pthread_cond_wait(&f->cond, &f->lock);
        // The range is copied under the lock and decoded without it, so the frame loop can go on
        // appending. That works because the frame array has its full size from the start and the
        // producer writes beyond the range taken here.
        int start = f->consumed, pending = f->produced - f->consumed, finished = f->finished;
        pthread_mutex_unlock(&f->lock);
        if (pending == 0) {
            if (finished) break;
            continue;
        }
        // After cancellation the frames are still counted as consumed below but no longer decoded,
        // so the queue drains quickly and the loop reaches its end.
        if (!__atomic_load_n(&f->cancelled, __ATOMIC_ACQUIRE)) {
            double t0 = time_ms();
            float* samples = nullptr;
            int count = 0;
            int rc = decodeFrames(f->ctx, f->frames + (size_t)start * 16, pending, &samples, &count);
            if (rc != 0) f->decode_failed++;
            if (rc == 0 && samples && count > 0) {
                const float* s = samples;
                int64_t n = count;
                // Removes the lead-in, which may span several chunks. With 3000 samples to skip
                // and a chunk of 2000, the whole chunk goes and 1000 remain to be skipped; the
                // next chunk loses its first 1000.
                int64_t drop = f->skip_samples < n ? f->skip_samples : n;
                s += drop;
                n -= drop;
                f->skip_samples -= drop;
                if (n > 0) {
                    // Set at the first sample that survives the skip. Until then the streaming
                    // case keeps asking for two-frame chunks, so skipped audio doesn't use up the
                    // early start.
                    if (f->first_audio_ms == 0) f->first_audio_ms = time_ms();
                    if (f->audio_callback) {
                        // A non-zero answer from the callback asks to stop. The frame loop reads
                        // this flag after each frame. The samples just delivered still count in
                        // pcm_count, which becomes the reported sample count.
                        if (f->audio_callback(s, (int)n, f->audio_user) != 0)
                            __atomic_store_n(&f->cancelled, 1u, __ATOMIC_RELEASE);
                        f->pcm_count += n;
                    } else {
                        keepSamples(f, s, n);
                    }
                }
            }
            // Done on the failure path too: decodeFrames starts the pointer at null, so the call
            // is valid whatever the decoder did.
            free(samples);
            f->decode_ms += time_ms() - t0;
        }
        pthread_mutex_lock(&f->lock);
        f->consumed += pending;
        pthread_mutex_unlock(&f->lock);
    }
    if (f->team_workers > 0) qwen_parallel_own_team(0);
    return nullptr;
}

// Number of extra threads for the decoder's own team, beside the decoder thread itself. Spare
// processors are capped at the engine's thread count and one member is the decoder thread. With 4
// engine threads, 8 processors give 4 members and so 3 workers; 5 processors give 1 member, too
// few for a team, so 0.
int qwen_tts_decoder_workers(int engine_threads, int cpus) {
    if (engine_threads < 1) engine_threads = 1;
    int members = cpus - engine_threads;
    if (members > engine_threads) members = engine_threads;
    return members < 2 ? 0 : members - 1;
}

/* ---- the loop ---- */

int qwen_tts_generate(qwen_tts_ctx* ctx, const char* text, float** audio, int* sample_count) {
    if (audio) *audio = nullptr;
    if (sample_count) *sample_count = 0;
    if (!ctx || !text) return -1;
    const int H = ctx->hidden_size;
    const size_t rowBytes = sizeof(float) * (size_t)H;
    qwen_exec_budget_engine_owned("cli");
    double tStart = time_ms();

    // An earlier prefill-only call leaves its trailing rows in the context, so they are released
    // before this request builds its own.
    free(ctx->trailing_rows);
    ctx->trailing_rows = nullptr;
    ctx->trailing_count = 0;
    ctx->trailing_used = 0;
    ctx->stream_layout = envSwitch("QWEN_TTS_STREAM_LAYOUT") ? 1 : 0;
    ctx->prompt_len = 0;
    qwen_set_seed(ctx->seed);

    if (!ctx->tokenizer) ctx->tokenizer = qwen_tokenizer_load(ctx->model_dir);
    if (!ctx->tokenizer) {
        fprintf(stderr, "Error: text tokenization failed\n");
        return -1;
    }

    /* ---- tokens ---- */
    std::vector<int32_t> instruct;
    if (ctx->instruct && ctx->instruct[0]) {
        // The extra 64 bytes cover the chat markers, the newlines and the terminator around the
        // instruction. If the allocation or the encoding fails, instruct stays empty and the
        // request goes on without an instruction.
        size_t len = strlen(ctx->instruct) + 64;
        char* formatted = (char*)malloc(len);
        if (formatted) {
            snprintf(formatted, len, "<|im_start|>user\n%s<|im_end|>\n", ctx->instruct);
            int count = 0;
            int32_t* ids = qwen_tokenizer_encode(ctx->tokenizer, formatted, &count);
            if (ids) instruct.assign(ids, ids + count);
            free(ids);
            free(formatted);
        }
        if (!ctx->quiet) fprintf(stderr, "Instruct: \"%s\" (%d tokens)\n", ctx->instruct, (int)instruct.size());
    }
    int n = 0;
    int32_t* textIds = qwen_tokenizer_encode_para(ctx->tokenizer, text, &n);
    if (!textIds || n <= 0) {
        free(textIds);
        fprintf(stderr, "Error: text tokenization failed\n");
        return -1;
    }
    std::vector<int32_t> textTokens(textIds, textIds + n);
    free(textIds);

    // An emotion reference replaces the normal one just when both its path and its text are
    // present, so audio and transcript come from the same recording.
    const bool useEmotion = ctx->emotion_ref_path && ctx->emotion_ref_text && ctx->emotion_ref_path[0] &&
                            ctx->emotion_ref_text[0];
    const char* refText = useEmotion ? ctx->emotion_ref_text : ctx->ref_text;
    const char* refPath = useEmotion ? ctx->emotion_ref_path : ctx->ref_audio_path;
    std::vector<int32_t> refTokens;
    if (ctx->voice_set && !ctx->xvector_only && refText && refText[0]) {
        int m = 0;
        int32_t* ids = qwen_tokenizer_encode(ctx->tokenizer, refText, &m);
        if (ids && m > 0) refTokens.assign(ids, ids + m);
        free(ids);
        if (!ctx->quiet) fprintf(stderr, "Ref text: \"%s\" (%d tokens)\n", refText, (int)refTokens.size());
    }
    const int m = (int)refTokens.size();
    if (!ctx->quiet) {
        fprintf(stderr, "Text: \"%s\" (template: %d BPE tokens, text_content: %d)\n", text, n + 8, n);
        float E = ctx->eos_frames_per_token * (float)n + (ctx->eos_strategy == 2 ? (float)ctx->eos_v2_offset : 0.0f);
        if (ctx->eos_strategy == 1 || ctx->eos_strategy == 2)
            fprintf(stderr, "EOS strategy: %s (suppress=%d, ramp starts at frame %.0f, slope=%.2f, cap=%.1f)\n",
                    qwen_tts_eos_strategy_name(ctx->eos_strategy), ctx->eos_suppress_frames,
                    (double)(ctx->eos_ramp_factor * E), (double)ctx->eos_slope, (double)ctx->eos_cap);
        else
            fprintf(stderr, "EOS strategy: %s (suppress=%d%s)\n", qwen_tts_eos_strategy_name(ctx->eos_strategy),
                    ctx->eos_suppress_frames, ctx->eos_strategy == 3 ? ", lift to k-th logit" : "");
    }

    /* ---- codec control prefix ---- */
    std::vector<int32_t> P;
    // A negative language id means no language was chosen, and the short prefix without a language
    // entry is used. With a language and a speaker the list has six entries: think, think start,
    // language, think end, speaker, pad.
    if (ctx->language_id < 0) P = {QWEN_CODEC_NOTHINK, QWEN_CODEC_THINK_BOS, QWEN_CODEC_THINK_EOS};
    else P = {QWEN_CODEC_THINK, QWEN_CODEC_THINK_BOS, ctx->language_id, QWEN_CODEC_THINK_EOS};
    int xvecSlot = -1;
    const bool cloned = ctx->voice_set && ctx->speaker_embedding;
    if (cloned) {
        xvecSlot = (int)P.size();
        // Placeholder that keeps the position of the speaker entry. The row loop recognises
        // xvecSlot and uses the speaker embedding there instead of looking up -1.
        P.push_back(-1);
    } else if (!ctx->voice_design) {
        P.push_back(ctx->speaker_id);
    }
    P.push_back(QWEN_CODEC_PAD);
    const int R = (int)P.size();

    /* ---- in-context reference ---- */
    const int32_t* refFrames = nullptr;
    int F = 0;
    int32_t* madeFrames = nullptr;
    // In-context cloning needs the reference transcript as well as its frames, so an empty
    // transcript (m = 0) skips the whole block. A reference that can't be read or encoded leaves F
    // at 0, and the request goes on without it.
    if (ctx->voice_set && !ctx->graft && m > 0) {
        // Cached codes belong to the context's normal reference, so they are bypassed when the
        // emotion reference is in use. They are borrowed from the context, while madeFrames is
        // owned by this function and freed once the prompt rows are built.
        if (ctx->ref_codes && ctx->ref_frame_count > 0 && !useEmotion) {
            refFrames = ctx->ref_codes;
            F = ctx->ref_frame_count;
            if (!ctx->quiet) fprintf(stderr, "ICL: using %d cached ref frames from .qvoice\n", F);
        } else if (!ctx->xvector_only && refPath && refPath[0]) {
            float* wav = nullptr;
            int32_t wavCount = 0, rate = 0;
            if (qwen_read_wav(refPath, &wav, &wavCount, &rate) != 0) {
                fprintf(stderr, "Error: failed to read reference audio %s\n", refPath);
            } else {
                if (rate != 24000 && !ctx->quiet)
                    fprintf(stderr, "Warning: ref audio sample rate %d, expected %d\n", rate, 24000);
                qwen_trim_trailing_silence(wav, &wavCount, rate, ctx->quiet);
                int fc = 0;
                if (qwen_tts_encode_pcm(ctx, wav, wavCount, &madeFrames, &fc) != 0 || fc <= 0) {
                    fprintf(stderr, "Error: speech encoder failed\n");
                    free(madeFrames);
                    madeFrames = nullptr;
                } else {
                    refFrames = madeFrames;
                    F = fc;
                }
                free(wav);
            }
        }
        int cap = ctx->icl_frame_cap;
        // The environment overrides the context's setting. The cap keeps the first frames: 120
        // frames with a cap of 50 leave frames 0 to 49. A value below 1, which atoi also gives for
        // text that isn't a number, means no cap.
        if (const char* v = envValue("QWEN_ICL_FRAMES")) cap = atoi(v);
        if (cap >= 1 && cap < F) {
            if (!ctx->quiet) fprintf(stderr, "ICL: capping ref frames %d -> %d (anchor dilution)\n", F, cap);
            F = cap;
        }
    }
    const bool icl = refFrames != nullptr && F > 0;

    /* ---- prompt rows ---- */
    Rows rows{H, {}};
    std::vector<float> tmp(H), codec(H);
    for (int32_t t : instruct) embed_one_text_token(ctx, t, rows.add());
    for (int32_t t : {QWEN_TOK_IM_START, QWEN_TOK_ASSISTANT, QWEN_TOK_NEWLINE}) embed_one_text_token(ctx, t, rows.add());
    // Each control row is the sum of a text embedding and a codec embedding. The text side is
    // padding except in the last row, where the text start token meets the codec pad.
    for (int i = 0; i < R; ++i) {
        // The text part is computed before the row is added: adding may move the rows.
        embed_one_text_token(ctx, i + 1 < R ? QWEN_TOK_TTS_PAD : QWEN_TOK_TTS_BOS, tmp.data());
        if (i == xvecSlot) {
            const float* xv = ctx->speaker_embedding;
            std::vector<float> ryan(H);
            lookup_codec_embed(ctx, 3061, ryan.data());
            // The speaker vector is rescaled to the norm of codec row 3061, so that it enters the
            // sum with the strength of an ordinary codec row: a norm of 20 against a target of 10
            // gives a scale of 0.5. If either norm is 0.1 or less the scale stays at 1, which
            // avoids dividing by nearly zero.
            float raw = l2(xv, H), target = l2(ryan.data(), H);
            float scale = (raw > 0.1f && target > 0.1f) ? target / raw : 1.0f;
            float user = 1.0f;
            // Multiplies the automatic scale instead of replacing it, so 1.2 makes the speaker
            // vector 20 percent stronger than the matched norm.
            if (const char* v = envValue("QWEN_SPK_SCALE")) user = (float)qwen_strtod_c(v, nullptr);
            scale *= user;
            if (!ctx->quiet && fabsf(scale - 1.0f) > 0.01f)
                fprintf(stderr, "  Speaker embedding norm scaled: %.2f -> %.2f (scale=%.4f, QWEN_SPK_SCALE=%.2f)\n",
                        (double)raw, (double)(raw * scale), (double)scale, (double)user);
            for (int j = 0; j < H; ++j) codec[j] = scale * xv[j];
        } else {
            lookup_codec_embed(ctx, P[i], codec.data());
        }
        float* r = rows.add();
        for (int j = 0; j < H; ++j) r[j] = tmp[j] + codec[j];
    }
    // T: transcript tokens, text tokens, then the text end.
    std::vector<int32_t> T(refTokens);
    // The transcript belongs in the prompt just when its audio frames follow. Without usable
    // frames it is dropped, or the model would be given it as text still to be spoken.
    if (!icl) T.clear();
    T.insert(T.end(), textTokens.begin(), textTokens.end());
    T.push_back(QWEN_TOK_TTS_EOS);
    int tailRows = 0, trailing = 0;
    // Default layout: all text first, each token paired with the codec pad, then one row with the
    // codec start, then the reference frames paired with text padding. With 11 entries in T and 20
    // reference frames that makes 11 + 1 + 20 = 32 rows.
    if (!ctx->stream_layout) {
        std::vector<float> pad(H), bos(H);
        lookup_codec_embed(ctx, QWEN_CODEC_PAD, pad.data());
        lookup_codec_embed(ctx, QWEN_CODEC_BOS, bos.data());
        for (int32_t t : T) {
            embed_one_text_token(ctx, t, tmp.data());
            float* r = rows.add();
            for (int j = 0; j < H; ++j) r[j] = tmp[j] + pad[j];
        }
        embed_one_text_token(ctx, QWEN_TOK_TTS_PAD, tmp.data());
        {
            float* r = rows.add();
            for (int j = 0; j < H; ++j) r[j] = tmp[j] + bos[j];
        }
        for (int k = 0; k < (icl ? F : 0); ++k) {
            qwen_tts_frame_embedding(ctx, refFrames + (size_t)k * 16, codec.data());
            float* r = rows.add();
            for (int j = 0; j < H; ++j) r[j] = tmp[j] + codec[j];
        }
        tailRows = (int)T.size() + 1 + (icl ? F : 0);
    } else {
        int Fs = icl ? F : 0;
        // Streaming layout: text and codec run side by side. Row 0 joins the first text token to
        // the codec start, and row j joins token j to reference frame j - 1. Where the frames
        // outnumber the tokens, the text side is padding.
        for (int j = 0; j <= Fs; ++j) {
            embed_one_text_token(ctx, j < (int)T.size() ? T[j] : QWEN_TOK_TTS_PAD, tmp.data());
            if (j == 0) lookup_codec_embed(ctx, QWEN_CODEC_BOS, codec.data());
            else qwen_tts_frame_embedding(ctx, refFrames + (size_t)(j - 1) * 16, codec.data());
            float* r = rows.add();
            for (int i = 0; i < H; ++i) r[i] = tmp[i] + codec[i];
        }
        tailRows = Fs + 1;
        // Text that didn't fit beside the reference is fed later, one row per generated frame.
        // With 30 entries in T and 12 frames, the prompt takes 13 and 17 remain; without a
        // reference it takes one.
        trailing = (int)T.size() > Fs + 1 ? (int)T.size() - (Fs + 1) : 0;
        if (trailing > 0) {
            ctx->trailing_rows = (float*)malloc(rowBytes * (size_t)trailing);
            if (!ctx->trailing_rows) {
                fprintf(stderr, "Error: streaming layout trailing text allocation failed\n");
                free(madeFrames);
                return -1;
            }
            for (int j = 0; j < trailing; ++j)
                embed_one_text_token(ctx, T[(size_t)(Fs + 1 + j)], ctx->trailing_rows + (size_t)j * H);
            ctx->trailing_count = trailing;
        }
    }
    free(madeFrames);
    madeFrames = nullptr;
    const int promptLen = rows.count();
    ctx->prompt_len = promptLen;
    if (!ctx->quiet) {
        if (cloned)
            fprintf(stderr, "Voice clone: %s (x-vector%s)\n",
                    ctx->ref_audio_path && ctx->ref_audio_path[0] ? ctx->ref_audio_path : "(loaded from file)",
                    ctx->xvector_only ? " only" : " + ICL");
        else
            fprintf(stderr, "Speaker: %d, Language: %d\n", ctx->speaker_id, ctx->language_id);
        int ni = (int)instruct.size();
        if (ctx->stream_layout)
            fprintf(stderr, "Prefill: %d positions (instruct=%d, role=%d, codec=%d, stream_common=%d, trailing_text=%d)\n",
                    promptLen, ni, 3, R, tailRows, trailing);
        else if (icl)
            fprintf(stderr, "Prefill: %d positions (instruct=%d, role=%d, codec=%d, icl_text=%d, icl_codes=%d)\n",
                    promptLen, ni, 3, R, (int)T.size() + 1, F);
        else
            fprintf(stderr, "Prefill: %d positions (instruct=%d, role=%d, codec=%d, text+eos=%d, final=%d)\n",
                    promptLen, ni, 3, R, (int)T.size(), 1);
    }

    /* ---- prefill ---- */
    {
        int len = 0;
        uint64_t hash = 0;
        // The key describes the part of the prompt that doesn't depend on the text: instruction,
        // role tokens and control prefix. Cloned and in-context prompts keep length 0 and hash 0,
        // as their rows also depend on a speaker vector or on reference frames that these ids
        // don't express.
        if (!icl && !cloned) {
            len = (int)instruct.size() + 3 + R;
            const int32_t role[3] = {QWEN_TOK_IM_START, QWEN_TOK_ASSISTANT, QWEN_TOK_NEWLINE};
            hash = qwen_prefix_hash(role, 3);
            // The parts are multiplied by different odd constants before being combined, so equal
            // token lists in two parts don't simply cancel out under XOR.
            if (!instruct.empty()) hash ^= qwen_prefix_hash(instruct.data(), (int)instruct.size()) * 0x100000001b3ULL;
            hash ^= qwen_prefix_hash(P.data(), R) * 0xcbf29ce484222325ULL;
        }
        qwen_talker_prefix_key(ctx, len, ctx->speaker_id, ctx->language_id, 0, hash);
    }
    if (promptLen > ctx->rope_positions) {
        fprintf(stderr, "Error: prompt too long (%d tokens > RoPE cache %d); shorten the text.\n", promptLen,
                ctx->rope_positions);
        free(ctx->trailing_rows);
        ctx->trailing_rows = nullptr;
        ctx->trailing_count = 0;
        return -1;
    }
    if (ctx->prefill_only && ctx->embeddings_only) {
        // The caller prefills the rows itself (in slices): hand them over and forget the previous
        // prompt, whose cache rows are about to be overwritten.
        free(ctx->prompt_rows);
        ctx->prompt_rows = (float*)malloc(rowBytes * (size_t)promptLen);
        if (!ctx->prompt_rows) {
            ctx->prompt_row_count = 0;
            free(ctx->trailing_rows);
            ctx->trailing_rows = nullptr;
            ctx->trailing_count = 0;
            return -1;
        }
        memcpy(ctx->prompt_rows, rows.data.data(), rowBytes * (size_t)promptLen);
        ctx->prompt_row_count = promptLen;
        // A count of zero disables the row comparison in the next call, which would otherwise
        // reuse cache positions the caller has overwritten.
        ctx->last_prompt_count = 0;
        // Counts the tokens of the requested text alone, without transcript or end token, which is
        // the same n the frame loop passes to qwen_tts_shape_logits.
        ctx->prefill_text_tokens = n;
        return 0;
    }
    {
        double t0 = time_ms();
        int w = 0;
        if (ctx->last_prompt_count > 0 && ctx->last_prompt_rows) {
            // Finds how many leading rows are byte-for-byte equal to the previous prompt. Rows and
            // not token ids are compared, so a changed speaker vector or scale also ends the
            // match.
            int lim = promptLen < ctx->last_prompt_count ? promptLen : ctx->last_prompt_count;
            while (w < lim && memcmp(rows.data.data() + (size_t)w * H, ctx->last_prompt_rows + (size_t)w * H,
                                     rowBytes) == 0)
                ++w;
            // An identical prompt is run again in full. The first frame needs the talker's state
            // after the last row, and with no row left to step, ctx->tk_x would still hold the
            // state from the end of the previous generation.
            if (w == promptLen) w = 0;
        }
        int rc = 0;
        if (w == 0) {
            rc = qwen_talker_prefill(ctx, rows.data.data(), promptLen);
        } else {
            // Cutting the cache length back to w discards the positions from the old prompt's
            // differing rows and its generated frames; the steps below then append the new rows.
            // With 40 rows of which 30 match, ten steps run.
            ctx->kv_len = w;
            std::vector<float> out(H);
            for (int i = w; i < promptLen && rc == 0; ++i)
                rc = qwen_talker_step(ctx, rows.data.data() + (size_t)i * H, out.data());
        }
        if (rc != 0) {
            free(ctx->trailing_rows);
            ctx->trailing_rows = nullptr;
            ctx->trailing_count = 0;
            return -1;
        }
        if (!ctx->quiet) {
            if (w == 0) fprintf(stderr, "  Prefill: %.0f ms\n", time_ms() - t0);
            else
                fprintf(stderr, "  Prefill: %.0f ms (delta: %d new tokens, %d cached)\n", time_ms() - t0,
                        promptLen - w, w);
        }
        // On failure realloc leaves the old block allocated and attached to the context. Setting
        // its count to zero then prevents a comparison against rows that no longer describe the
        // cache.
        float* kept = (float*)realloc(ctx->last_prompt_rows, rowBytes * (size_t)promptLen);
        if (kept) {
            memcpy(kept, rows.data.data(), rowBytes * (size_t)promptLen);
            ctx->last_prompt_rows = kept;
            ctx->last_prompt_count = promptLen;
        } else {
            ctx->last_prompt_count = 0;
        }
    }

    ctx->prefill_text_tokens = n;
    if (ctx->prefill_only) return 0;  // the caller takes the prompt state over

    /* ---- frame loop set-up ---- */
    std::vector<float> h(H), stepIn(H);
    // The hidden state for frame 0 comes from the prompt's last position and is normalised here.
    // For later frames qwen_talker_step writes h itself.
    qwen_rms_norm(h.data(), ctx->tk_x, ctx->talker_norm, 1, H, ctx->rms_norm_eps);
    int N = ctx->max_new_frames;
    // Each generated frame takes one more position, so prompt and frames together must fit the
    // rotary table. With 4096 positions and a prompt of 100 rows, at most 3996 frames are made; a
    // prompt that fills the table gives N = 0.
    if (ctx->rope_positions - promptLen < N) N = ctx->rope_positions - promptLen;
    if (N < 0) N = 0;
    const int V = ctx->codec_vocab_size;
    {
        // At least one element is requested, because realloc with size zero may free the block and
        // return null, which would look like a failure.
        int32_t* fc = (int32_t*)realloc(ctx->frame_codes, sizeof(int32_t) * 16 * (size_t)(N > 0 ? N : 1));
        int32_t* ch = (int32_t*)realloc(ctx->code0_history, sizeof(int32_t) * (size_t)(N > 0 ? N : 1));
        float* lg = (float*)realloc(ctx->logits, sizeof(float) * (size_t)V);
        // Each successful realloc is stored before any failure is acted on, since the old pointer
        // is no longer valid even if one of the other two calls failed.
        if (fc) ctx->frame_codes = fc;
        if (ch) ctx->code0_history = ch;
        if (lg) ctx->logits = lg;
        ctx->frame_count = 0;
        ctx->code0_count = 0;
        if (!fc || !ch || !lg) {
            fprintf(stderr, "Error: frame buffers allocation failed\n");
            free(ctx->trailing_rows);
            ctx->trailing_rows = nullptr;
            ctx->trailing_count = 0;
            return -1;
        }
    }
    std::vector<int32_t> replay;
    if (const char* tf = envValue("QWEN_TF_CODES")) {
        replay = readReplay(tf);
        if (!ctx->quiet && !replay.empty())
            fprintf(stderr, "  [QWEN_TF_CODES] teacher-forcing replay: %d reference frames\n", (int)(replay.size() / 16));
    }
    int tfKeep = 0;
    // How many leading codes of a frame stay the model's own during replay, limited to 0 to 16.
    // Zero takes the whole frame from the file.
    if (const char* v = envValue("QWEN_TF_CB_KEEP")) {
        tfKeep = atoi(v);
        tfKeep = tfKeep < 0 ? 0 : tfKeep > 16 ? 16 : tfKeep;
    }
    const bool tfPrefix = envSwitch("QWEN_TF_PREFIX");
    FILE* dump0 = nullptr;
    if (const char* p = envValue("QWEN_DUMP_CODE0")) dump0 = fopen(p, "w");

    // The stream state has to exist before the decoder thread starts, as that thread decodes with
    // it. joinDecoder releases it after the thread has ended.
    streamInit(ctx);
    decoder_feed feed;
    memset(&feed, 0, sizeof feed);
    pthread_mutex_init(&feed.lock, nullptr);
    pthread_cond_init(&feed.cond, nullptr);
    // Room for all N frames is reserved up front, so the array isn't moved while the decoder reads
    // from it without the lock.
    feed.capacity = N;
    if (g_fail_feed.load() > 0 && g_fail_feed.fetch_sub(1) > 0) feed.frames = nullptr;
    else feed.frames = (int32_t*)malloc(sizeof(int32_t) * 16 * (size_t)(N > 0 ? N : 1));
    feed.ctx = ctx;
    feed.chunk_frames = ctx->decoder_chunk_frames < 1 ? 10 : ctx->decoder_chunk_frames;
    if (ctx->streaming && ctx->audio_callback) {
        feed.audio_callback = ctx->audio_callback;
        feed.audio_user = ctx->audio_user;
    } else {
        // Sized for the whole request plus a margin, so keepSamples rarely has to grow it. If this
        // allocation fails, the capacity of 0 makes keepSamples try again with the first chunk.
        feed.pcm_capacity = (int64_t)N * QWEN_FRAME_SAMPLES + 4096;
        feed.pcm = (float*)aligned_alloc(64, (size_t)((feed.pcm_capacity * 4 + 63) / 64 * 64));
        if (!feed.pcm) feed.pcm_capacity = 0;
    }
    if (!feed.frames) {
        // Without the hand-off array no frame would ever reach the decoder: the call would run to
        // the end and answer success with no audio.
        fprintf(stderr, "Error: decoder feed allocation failed\n");
        if (dump0) fclose(dump0);
        streamFree(ctx);
        dt_free(&feed);
        free(ctx->trailing_rows);
        ctx->trailing_rows = nullptr;
        ctx->trailing_count = 0;
        return -1;
    }
    if (icl) {
        // With reference frames in the prompt, the first two frames' worth of decoded audio is
        // discarded by default. The variable sets another number of frames; zero, a negative
        // number or an empty value turns the trimming off.
        feed.skip_samples = 2 * QWEN_FRAME_SAMPLES;
        if (const char* v = getenv("QWEN_ICL_TRIM_FRAMES")) {
            int k = atoi(v);
            feed.skip_samples = k > 0 ? (int64_t)k * QWEN_FRAME_SAMPLES : 0;
        }
    }
    // The mere presence of the variable disables the overlap, even with the value "0"; decoding
    // then starts after the last frame.
    const bool overlap = getenv("QWEN_NO_OVERLAP") == nullptr;
    pthread_t decoder;
    bool threadStarted = false;
    int engineThreads = qwen_get_threads();
    if (overlap) {
        feed.overlapped = 1;
        // The decoder's chunks get threads of their own where the machine has them to spare, so
        // they do not take the workers of the frame's weight-streaming products.
        feed.team_workers = qwen_tts_decoder_workers(engineThreads, qwen_get_num_cpus());
        threadStarted = pthread_create(&decoder, nullptr, decoder_thread_fn, &feed) == 0;
        if (!threadStarted) {
            feed.overlapped = 0;
            feed.team_workers = 0;  // decoded after the last frame on this thread, on the shared pool
        }
        // One thread fewer for BLAS during the loop, as the decoder runs beside it, but at least
        // one. With 4 engine threads this is 3. joinDecoder restores the full number.
        int bt = engineThreads - 1 < 1 ? 1 : engineThreads - 1;
        if (const char* v = envValue("QWEN_BLAS_GEN_THREADS")) bt = atoi(v) > 0 ? atoi(v) : bt;
        qwen_blas_set_threads(bt);
    }
    // The order is fixed: finishing first, because the decoder would otherwise wait forever for
    // more frames, then the join, and the stream state last, because the decoder uses it until it
    // ends.
    auto joinDecoder = [&]() {
        dt_finish(&feed);
        if (threadStarted) pthread_join(decoder, nullptr);
        else decoder_thread_fn(&feed);
        threadStarted = false;
        if (overlap) qwen_blas_set_threads(engineThreads);
        streamFree(ctx);
    };

    // A failed step ends the request: the decoder finishes what it was given, nothing more is made.
    auto failInLoop = [&]() {
        ctx->forced_codes = nullptr;
        if (dump0) fclose(dump0);
        joinDecoder();
        dt_free(&feed);
        free(ctx->trailing_rows);
        ctx->trailing_rows = nullptr;
        ctx->trailing_count = 0;
        return -1;
    };

    /* ---- frames ---- */
    double tTalker = 0, tCp = 0, tEmbed = 0;
    int frames = 0;
    int32_t codes[16];
    // One pass makes one frame: logits from the hidden state, code 0 by sampling, codes 1 to 15
    // from the Code Predictor, hand-off to the decoder, then a talker step that produces the next
    // hidden state. The end-of-speech code leaves the loop before anything is stored, so it
    // doesn't appear among the frames.
    for (int t = 0; t < N; ++t) {
        qwen_census_frame();
        float* logits = ctx->logits;
        qwen_matvec_bf16(logits, ctx->codec_head, h.data(), V, H);
        qwen_tts_shape_logits(ctx, logits, t, n);
        // The observer is called twice per frame: here with the shaped logits and null codes, and
        // later with null logits and the final 16 codes.
        if (t_observer) t_observer(t_observer_user, t, logits, V, nullptr);
        // The first greedy_frames frames use top-k 1 and temperature 0, whatever the context's
        // sampling settings are.
        bool greedy = t < ctx->greedy_frames;
        int code0 = qwen_tts_sample(logits, V, greedy ? 1 : ctx->top_k, ctx->code0_history, ctx->code0_count,
                                    greedy ? 0.0f : ctx->temperature, ctx->top_p, ctx->repetition_penalty);
        if (dump0) fprintf(dump0, "%d\n", code0);
        const int32_t* forcedFrame = nullptr;
        if (!replay.empty()) {
            if ((size_t)t < replay.size() / 16) {
                forcedFrame = replay.data() + (size_t)t * 16;
                ctx->forced_codes = forcedFrame + 1;
                // The sampled code is kept just when tfKeep is above zero and it isn't the end of
                // speech. A sampled end is replaced by the recorded code, so the replay runs on to
                // the length of the file.
                if (!(tfKeep > 0 && code0 != QWEN_CODEC_EOS)) code0 = forcedFrame[0];
            } else if (tfPrefix) {
                // With QWEN_TF_PREFIX the recorded frames serve as a beginning and the model
                // continues freely from here. Clearing the vector makes later passes skip this
                // block, and forced_codes is reset because it pointed into it. Without the switch,
                // the end of the file ends the loop.
                replay.clear();
                ctx->forced_codes = nullptr;
            } else {
                break;
            }
        }
        if (code0 == QWEN_CODEC_EOS) {
            if (!ctx->quiet) fprintf(stderr, "  EOS at frame %d\n", t);
            break;
        }
        // Code 0 of each accepted frame is kept for the repetition penalty in the next
        // qwen_tts_sample call. The replayed code is stored where one replaced the sampled code.
        ctx->code0_history[ctx->code0_count++] = code0;
        double c0 = time_ms();
        codes[0] = code0;
        // Without its scratch vector the Code Predictor leaves codes 1..15 unwritten: the frame would
        // carry the last frame's codes, so the request fails as on a Talker step failure.
        const int cpRc = qwen_cp_predict(ctx, h.data(), code0, codes + 1);
        tCp += time_ms() - c0;
        if (cpRc != 0) return failInLoop();
        if (forcedFrame)
            for (int k = tfKeep > 1 ? tfKeep : 1; k < 16; ++k) codes[k] = forcedFrame[k];
        if (t_observer) t_observer(t_observer_user, t, nullptr, 16, codes);
        memcpy(ctx->frame_codes + (size_t)ctx->frame_count * 16, codes, sizeof codes);
        ctx->frame_count++;
        frames++;
        frames_generated_total.fetch_add(1);
        // The frame is copied before produced is raised, both under the lock, so the decoder can't
        // see a count that includes an unwritten frame.
        pthread_mutex_lock(&feed.lock);
        if (feed.produced < feed.capacity) {
            memcpy(feed.frames + (size_t)feed.produced * 16, codes, sizeof codes);
            feed.produced++;
            pthread_cond_signal(&feed.cond);
        }
        pthread_mutex_unlock(&feed.lock);
        if (!ctx->quiet && t > 0 && t % 50 == 0)
            fprintf(stderr, "\r  Frame %d/%d (%.1fs audio)...", t, N, t * 0.08);
        // Checked after the hand-off, so the current frame is already counted in frame_count when
        // the loop stops. Leaving this way isn't an error: the code after the loop still reports
        // the samples delivered so far.
        if (ctx->streaming && ctx->audio_callback && __atomic_load_n(&feed.cancelled, __ATOMIC_ACQUIRE)) {
            if (!ctx->quiet) fprintf(stderr, "\n  Streaming aborted by callback\n");
            break;
        }
        if (ctx->cancel_callback && ctx->cancel_callback(ctx->cancel_user)) {
            // Tells the decoder to discard what it hasn't started on, so that joining it takes
            // little more than the chunk in progress.
            __atomic_store_n(&feed.cancelled, 1u, __ATOMIC_RELEASE);
            if (!ctx->quiet) fprintf(stderr, "\n  Generation cancelled at frame %d\n", t);
            break;
        }
        double e0 = time_ms();
        qwen_tts_frame_embedding(ctx, codes, stepIn.data());
        const float* textPart = nullptr;
        // In the streaming layout each step takes one of the remaining text rows until they run
        // out. After that, and throughout the default layout, the padding embedding stands on the
        // text side, matching how the prompt rows pair text and codec.
        if (ctx->stream_layout && ctx->trailing_used < ctx->trailing_count)
            textPart = ctx->trailing_rows + (size_t)(ctx->trailing_used++) * H;
        if (textPart) qwen_add_inplace(stepIn.data(), textPart, H);
        else if (ctx->tts_pad_embed) qwen_add_inplace(stepIn.data(), ctx->tts_pad_embed, H);
        double s0 = time_ms();
        tEmbed += s0 - e0;
        // Consumes the summed input and replaces h, from which the next pass computes its logits.
        // A failure ends the request through failInLoop, because h can't be relied on afterwards.
        int rc = qwen_talker_step(ctx, stepIn.data(), h.data());
        tTalker += time_ms() - s0;
        if (rc != 0) return failInLoop();
    }

    /* ---- end ---- */
    ctx->forced_codes = nullptr;
    if (dump0) fclose(dump0);
    double genEnd = time_ms();
    if (!ctx->quiet) {
        fprintf(stderr, "\n  Generated %d frames (%.1fs audio)\n", frames, frames * 0.08);
        fprintf(stderr, "  Talker step: %.0f ms (%.1f ms/f), Code Predictor: %.0f ms (%.1f ms/f)\n", tTalker,
                frames ? tTalker / frames : 0.0, tCp, frames ? tCp / frames : 0.0);
        fprintf(stderr, "  Embed: %.0f ms, Codec head+sampling: %.0f ms\n", tEmbed,
                genEnd - tStart - tTalker - tCp - tEmbed);
    }
    // From here on the decoder has ended, so the feed's counters and samples can be read without
    // the lock.
    joinDecoder();
    int rc = 0;
    // A single dropped chunk fails the request, while failed decodes do so just when no samples
    // came out at all. With no frames, for example when speech ends at frame 0, the call returns 0
    // with no audio.
    if (frames > 0 && (feed.pcm_dropped > 0 || (feed.decode_failed > 0 && feed.pcm_count == 0))) {
        // Samples lost for want of memory, or not one chunk decoded: no complete audio to hand back.
        fprintf(stderr, "Error: speech decoding failed (%d chunks lost)\n", feed.pcm_dropped + feed.decode_failed);
        rc = -1;
    } else if (frames > 0) {
        int64_t count = feed.pcm_count;
        if (count > 2147483647LL) count = 2147483647LL;
        if (sample_count) *sample_count = (int)count;
        // Ownership of the samples passes to the caller, and clearing the feed's pointer keeps
        // dt_free from releasing them. If the caller gave no audio pointer, the buffer stays with
        // the feed and is freed there.
        if (!feed.audio_callback && audio) {
            *audio = feed.pcm;
            feed.pcm = nullptr;
        }
        if (!ctx->quiet) {
            double wall = (time_ms() - tStart) / 1000.0, secs = (double)count / 24000.0;
            fprintf(stderr, "  Speech decoder: %.0f ms total (%.0f ms drain after gen)\n", feed.decode_ms,
                    time_ms() - genEnd);
            fprintf(stderr, "Audio: %.1fs generated in %.1fs (RTF %.2f)\n", secs, wall, secs > 0 ? wall / secs : 0.0);
            if (feed.first_audio_ms > 0)
                fprintf(stderr, "  TTFA: %.0f ms (first audio chunk, %d-frame chunk)\n", feed.first_audio_ms - tStart,
                        feed.chunk_frames);
        }
    }
    if (frames > 0 && rc == 0) qwen_costmap_request_done();
    dt_free(&feed);
    free(ctx->trailing_rows);
    ctx->trailing_rows = nullptr;
    ctx->trailing_count = 0;
    return rc;
}

}  // extern "C"
