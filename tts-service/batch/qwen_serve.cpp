// Continuous serving: requests are admitted into free slots while other slots keep generating;
// every iteration advances the stepped slots one codec frame together (one codec-head projection,
// one Code Predictor pass, one Talker step) and hands audio out through the caller's callbacks.
// Optional companions: a prefill helper thread on its own engine copy, and a decoder thread on
// another copy that takes speech decoding off the loop.
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"

#include <atomic>
#include <vector>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tts-service/kernels/qwen_decoder_pool.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"
#include "tts-service/model/qwen_tts_sampling.h"
#include "tts-service/model/qwen_tts_talker.h"

using namespace qwen_batch_detail;

namespace {

std::atomic<int> g_thread_names{0};
std::atomic<int> g_prefill_slice{INT32_MIN};

int envInt(const char* name, int fallback) {
    const char* v = getenv(name);
    if (!v || !v[0]) return fallback;
    char* end = nullptr;
    long x = strtol(v, &end, 10);
    if (end == v) return fallback;
    return x > 1000000 ? 1000000 : x < -1000000 ? -1000000 : (int)x;
}

void nameThread(const char* base) {
    char name[16];
    snprintf(name, sizeof name, "%.9s-%d", base, g_thread_names.fetch_add(1) + 1);
    pthread_setname_np(pthread_self(), name);
}

/* ---- per-slot state ---- */

struct Slot {
    bool active = false;
    uint64_t id = 0;
    int position = 0, textTokens = 0, framesProduced = 0, steps = 0, framesDecoded = 0;
    bool truncated = false;
    float temperature = 0, topP = 1, repetition = 1;
    int topK = 0, greedy = 0;
    uint32_t rng = 0;
    std::vector<int> history;
    int current = 0;
    std::vector<int32_t> codes;
    float* trailing = nullptr;
    int trailingCount = 0;
    bool streaming = false;
    qwen_sd_stream stream;
    bool streamLive = false;
    float* amort = nullptr;
    int64_t amortLen = 0, amortCap = 0;
    std::atomic<int> decBusy{0};
};

/* ---- decoder thread ---- */

enum JobKind { kChunk, kStreamFinal, kWhole };

struct DecoderJob {
    JobKind kind;
    int slot;
    uint64_t id;
    int32_t* codes;
    int frames;
    qwen_sd_stream* stream;
    DecoderJob* next;
};

struct Decoder {
    bool running = false;
    qwen_tts_ctx* clone = nullptr;
    const qwen_serve_ops* ops = nullptr;
    std::vector<Slot>* slots = nullptr;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t work, idle;
    DecoderJob *head = nullptr, *tail = nullptr;
    bool stop = false;
};

void* decoderMain(void* arg) {
    Decoder* d = (Decoder*)arg;
    nameThread("dec-serve");
    qwen_region_thread_role("decoder");
    for (;;) {
        pthread_mutex_lock(&d->lock);
        while (!d->head && !d->stop) pthread_cond_wait(&d->work, &d->lock);
        DecoderJob* job = d->head;
        if (!job) {
            pthread_mutex_unlock(&d->lock);
            break;
        }
        d->head = job->next;
        if (!d->head) d->tail = nullptr;
        pthread_mutex_unlock(&d->lock);
        const qwen_serve_ops* ops = d->ops;
        if (job->kind == kWhole) {
            float* samples = nullptr;
            int count = 0;
            int rc = job->frames > 0 ? qwen_speech_decoder_decode(d->clone, job->codes, job->frames, &samples, &count) : -1;
            if (rc == 0 && samples && count > 0) ops->on_done(ops->user, job->id, samples, count);
            else {
                free(samples);
                ops->on_done(ops->user, job->id, nullptr, 0);
            }
        } else {
            if (job->frames > 0) {
                float* samples = nullptr;
                int count = 0;
                int rc = qwen_speech_decoder_decode_streaming_st(d->clone, job->stream, job->codes, job->frames, &samples, &count);
                if (rc == 0 && samples && count > 0 && ops->on_audio) ops->on_audio(ops->user, job->id, samples, count);
                free(samples);
            }
            if (job->kind == kStreamFinal) {
                qwen_sd_stream_free(job->stream);
                ops->on_done(ops->user, job->id, nullptr, 0);
            }
        }
        free(job->codes);
        Slot& s = (*d->slots)[(size_t)job->slot];
        free(job);
        pthread_mutex_lock(&d->lock);
        s.decBusy.fetch_sub(1);
        pthread_cond_broadcast(&d->idle);
        pthread_mutex_unlock(&d->lock);
    }
    return nullptr;
}

// Queues a job with a copy of `frames` frames of codes; false (nothing queued) when memory is short.
bool decoderPush(Decoder* d, JobKind kind, int slot, uint64_t id, const int32_t* codes, int frames,
                 qwen_sd_stream* stream) {
    DecoderJob* job = (DecoderJob*)calloc(1, sizeof(DecoderJob));
    int32_t* copy = frames > 0 ? (int32_t*)malloc(sizeof(int32_t) * 16 * (size_t)frames) : nullptr;
    if (!job || (frames > 0 && !copy)) {
        free(job);
        free(copy);
        return false;
    }
    if (frames > 0) memcpy(copy, codes, sizeof(int32_t) * 16 * (size_t)frames);
    *job = DecoderJob{kind, slot, id, copy, frames, stream, nullptr};
    pthread_mutex_lock(&d->lock);
    (*d->slots)[(size_t)slot].decBusy.fetch_add(1);
    if (d->tail) d->tail->next = job;
    else d->head = job;
    d->tail = job;
    pthread_cond_signal(&d->work);
    pthread_mutex_unlock(&d->lock);
    return true;
}

void decoderWaitIdle(Decoder* d, int slot) {
    pthread_mutex_lock(&d->lock);
    while ((*d->slots)[(size_t)slot].decBusy.load() > 0) pthread_cond_wait(&d->idle, &d->lock);
    pthread_mutex_unlock(&d->lock);
}

void decoderStop(Decoder* d) {
    if (!d->running) return;
    pthread_mutex_lock(&d->lock);
    d->stop = true;
    pthread_cond_broadcast(&d->work);
    pthread_mutex_unlock(&d->lock);
    pthread_join(d->thread, nullptr);
    pthread_mutex_destroy(&d->lock);
    pthread_cond_destroy(&d->work);
    pthread_cond_destroy(&d->idle);
    qwen_tts_free_clone(d->clone);
    d->clone = nullptr;
    d->running = false;
}

/* ---- prefill helper ---- */

struct PrefillResult {
    uint64_t id;
    qwen_serve_request request;
    const char* message;
    Prefilled rows;
    bool ok;
    PrefillResult* next;
};

struct Helper {
    bool running = false;
    qwen_tts_ctx* clone = nullptr;
    const qwen_serve_ops* ops = nullptr;
    int promptBudget = 0;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t notEmpty, notFull;
    PrefillResult *head = nullptr, *tail = nullptr;
    int count = 0, capacity = 1;
    bool stop = false;
    std::atomic<int> inFlight{0};  // requests taken and not yet queued
};

double g_low_ms = -1;

void* helperMain(void* arg) {
    Helper* h = (Helper*)arg;
    nameThread("pf-helper");
    qwen_region_thread_role("prefill_helper");
    for (;;) {
        qwen_serve_request req;
        memset(&req, 0, sizeof req);
        uint64_t id = 0;
        h->inFlight.fetch_add(1);
        if (!h->ops->next_request(h->ops->user, &req, &id, 1)) {
            h->inFlight.fetch_sub(1);
            break;
        }
        if (g_low_ms < 0) {
            const char* v = getenv("QWEN_PREFILL_LOW_MS");
            g_low_ms = v ? strtod(v, nullptr) : 0.0;
            if (g_low_ms > 0 && !qwen_pool_priority_ok()) {
                fprintf(stderr, "[prefill] QWEN_PREFILL_LOW_MS=%g ignored: this thread pool has no submit priority\n", g_low_ms);
                g_low_ms = 0;
            }
        }
        if (g_low_ms > 0) qwen_parallel_set_low_until(qwen_parallel_now_ms() + g_low_ms);
        h->clone->speaker_id = req.speaker;
        h->clone->language_id = req.language;
        Prefilled rows;
        int rc = prefillOne(h->clone, req.text, &rows);
        qwen_parallel_set_low_until(0);
        PrefillResult* r = (PrefillResult*)calloc(1, sizeof(PrefillResult));
        if (!r) {
            releasePrefilled(&rows);
            h->ops->on_done(h->ops->user, id, nullptr, 0);
            h->inFlight.fetch_sub(1);
            continue;
        }
        r->id = id;
        r->request = req;
        r->request.text = nullptr;
        if (rc != 0) r->message = "prefill failed";
        else if (rows.promptLen < 1) r->message = "prefill produced nothing";
        else if (rows.promptLen > h->promptBudget) r->message = "prompt too long for a batch slot";
        if (r->message) releasePrefilled(&rows);
        else {
            r->rows = rows;
            r->ok = true;
        }
        pthread_mutex_lock(&h->lock);
        while (h->count >= h->capacity && !h->stop) pthread_cond_wait(&h->notFull, &h->lock);
        bool stopped = h->stop;
        if (!stopped) {
            if (h->tail) h->tail->next = r;
            else h->head = r;
            h->tail = r;
            h->count++;
            pthread_cond_signal(&h->notEmpty);
        }
        h->inFlight.fetch_sub(1);
        pthread_mutex_unlock(&h->lock);
        if (stopped) {
            // Serving is over: the request is still answered, once.
            releasePrefilled(&r->rows);
            h->ops->on_done(h->ops->user, r->id, nullptr, 0);
            free(r);
            break;
        }
    }
    pthread_mutex_lock(&h->lock);
    h->stop = true;
    pthread_cond_broadcast(&h->notEmpty);
    pthread_cond_broadcast(&h->notFull);
    pthread_mutex_unlock(&h->lock);
    return nullptr;
}

PrefillResult* helperPop(Helper* h, bool wait) {
    pthread_mutex_lock(&h->lock);
    while (wait && !h->head && !h->stop) pthread_cond_wait(&h->notEmpty, &h->lock);
    PrefillResult* r = h->head;
    if (r) {
        h->head = r->next;
        if (!h->head) h->tail = nullptr;
        h->count--;
        pthread_cond_signal(&h->notFull);
    }
    pthread_mutex_unlock(&h->lock);
    return r;
}

bool helperBusy(Helper* h) {
    if (!h->running) return false;
    pthread_mutex_lock(&h->lock);
    bool busy = h->head != nullptr || (!h->stop && h->inFlight.load() > 0);
    pthread_mutex_unlock(&h->lock);
    return busy;
}

void helperStop(Helper* h) {
    if (!h->running) return;
    pthread_mutex_lock(&h->lock);
    h->stop = true;
    pthread_cond_broadcast(&h->notEmpty);
    pthread_cond_broadcast(&h->notFull);
    pthread_mutex_unlock(&h->lock);
    pthread_join(h->thread, nullptr);
    while (PrefillResult* r = helperPop(h, false)) {
        h->ops->on_done(h->ops->user, r->id, nullptr, 0);
        releasePrefilled(&r->rows);
        free(r);
    }
    pthread_mutex_destroy(&h->lock);
    pthread_cond_destroy(&h->notEmpty);
    pthread_cond_destroy(&h->notFull);
    qwen_tts_free_clone(h->clone);
    h->clone = nullptr;
    h->running = false;
}

/* ---- the server ---- */

struct Server {
    qwen_tts_ctx* ctx;
    const qwen_serve_ops* ops;
    qwen_batch* batch = nullptr;
    int S = 1, P = 0, F = 0, H = 0, V = 0;
    bool amortised = false, forceMatvec = false;
    int chunk = 8, chunkBusy = 0;
    int nActive = 0;
    std::vector<Slot> slots;
    std::vector<float> hidden, next, logits;
    std::vector<int32_t> positions, first, residual;
    std::vector<uint8_t> stepped;
    Decoder dec;
    Helper helper;

    void fail(uint64_t id, const char* message) {
        if (ops->on_error) ops->on_error(ops->user, id, message);
        else ops->on_done(ops->user, id, nullptr, 0);
    }

    void install(int s, uint64_t id, const qwen_serve_request& req, Prefilled* rows) {
        Slot& sl = slots[(size_t)s];
        copyPromptToSlot(ctx, batch, s, *rows);
        memcpy(hidden.data() + (size_t)s * H, rows->hidden, sizeof(float) * (size_t)H);
        free(sl.trailing);
        sl.trailing = rows->trailing;
        sl.trailingCount = rows->trailingCount;
        rows->trailing = nullptr;
        sl.temperature = req.temperature;
        sl.topK = req.top_k;
        sl.topP = req.top_p;
        sl.repetition = req.repetition_penalty;
        sl.greedy = req.greedy_frames;
        sl.rng = req.seed;
        sl.position = rows->promptLen;
        sl.textTokens = rows->textTokens;
        sl.framesProduced = sl.steps = sl.framesDecoded = 0;
        sl.history.clear();
        sl.truncated = false;
        sl.streaming = req.stream && ops->on_audio;
        if (sl.streaming || amortised) {
            qwen_sd_stream_init(&sl.stream);
            sl.streamLive = true;
        }
        sl.amortLen = 0;
        sl.id = id;
        sl.active = true;
        nActive++;
        releasePrefilled(rows);
    }

    void releaseSlot(int s) {
        Slot& sl = slots[(size_t)s];
        if (sl.streamLive) {
            qwen_sd_stream_free(&sl.stream);
            sl.streamLive = false;
        }
        free(sl.trailing);
        sl.trailing = nullptr;
        sl.trailingCount = 0;
        free(sl.amort);
        sl.amort = nullptr;
        sl.amortLen = sl.amortCap = 0;
        if (sl.active) nActive--;
        sl.active = false;
    }

    // Inline admission of one request into free slot s; false when the source had nothing.
    bool admitInline(int s) {
        qwen_serve_request req;
        memset(&req, 0, sizeof req);
        uint64_t id = 0;
        if (!ops->next_request(ops->user, &req, &id, nActive == 0 ? 1 : 0)) return false;
        int savedSpeaker = ctx->speaker_id, savedLanguage = ctx->language_id;
        ctx->speaker_id = req.speaker;
        ctx->language_id = req.language;
        Prefilled rows;
        int rc = prefillOne(ctx, req.text, &rows);
        ctx->speaker_id = savedSpeaker;
        ctx->language_id = savedLanguage;
        if (rc != 0 || rows.promptLen < 1 || rows.promptLen > P) {
            bool tooLong = rc == 0 && rows.promptLen > P;
            releasePrefilled(&rows);
            fail(id, tooLong ? "prompt too long for a batch slot" : "prefill failed");
            return true;
        }
        install(s, id, req, &rows);
        return true;
    }

    void admissionScan() {
        for (int s = 0; s < S; ++s) {
            Slot& sl = slots[(size_t)s];
            if (sl.active || sl.decBusy.load() > 0) continue;
            if (helper.running) {
                if (!ops->pending(ops->user) && nActive > 0 && !helperBusy(&helper)) return;
                PrefillResult* r = helperPop(&helper, nActive == 0);
                if (!r) return;
                if (r->ok) install(s, r->id, r->request, &r->rows);
                else {
                    fail(r->id, r->message ? r->message : "could not admit the request");
                    --s;  // the slot is still free
                }
                releasePrefilled(&r->rows);
                free(r);
                continue;
            }
            if (!ops->pending(ops->user)) return;
            if (!admitInline(s)) return;
            if (!slots[(size_t)s].active) --s;  // failed admission: try the slot again
        }
    }

    bool appendAmortised(Slot& sl, const float* samples, int count) {
        if (sl.amortLen + count > sl.amortCap) {
            int64_t cap = (sl.amortLen + count) * 2;
            float* p = (float*)realloc(sl.amort, sizeof(float) * (size_t)cap);
            if (!p) return false;
            sl.amort = p;
            sl.amortCap = cap;
        }
        memcpy(sl.amort + sl.amortLen, samples, sizeof(float) * (size_t)count);
        sl.amortLen += count;
        return true;
    }

    // Inline decode of the slot's undecoded frames into its stream.
    void decodePendingInline(Slot& sl) {
        int pending = sl.framesProduced - sl.framesDecoded;
        if (pending <= 0) return;
        float* samples = nullptr;
        int count = 0;
        int rc = qwen_speech_decoder_decode_streaming_st(ctx, &sl.stream, sl.codes.data() + (size_t)sl.framesDecoded * 16,
                                                         pending, &samples, &count);
        if (rc == 0 && samples && count > 0) {
            sl.framesDecoded = sl.framesProduced;
            if (sl.streaming) ops->on_audio(ops->user, sl.id, samples, count);
            else if (!appendAmortised(sl, samples, count)) {
                free(sl.amort);
                sl.amort = nullptr;
                sl.amortLen = sl.amortCap = -1;  // dropped: the request ends without audio
            }
        }
        free(samples);
    }

    void complete(int s) {
        Slot& sl = slots[(size_t)s];
        const uint64_t id = sl.id;
        if (dec.running && !(amortised && !sl.streaming)) {
            bool queued;
            if (sl.streaming) {
                queued = decoderPush(&dec, kStreamFinal, s, id, sl.codes.data() + (size_t)sl.framesDecoded * 16,
                                     sl.framesProduced - sl.framesDecoded, &sl.stream);
                if (queued) sl.streamLive = false;  // the decoder thread frees it
            } else {
                queued = decoderPush(&dec, kWhole, s, id, sl.codes.data(), sl.framesProduced, nullptr);
            }
            if (queued) {
                sl.framesDecoded = sl.framesProduced;
                releaseSlot(s);
                return;
            }
            // No memory for the job: finish inline below, after the thread is done with the slot.
            decoderWaitIdle(&dec, s);
        }
        if (sl.streaming || amortised) {
            decodePendingInline(sl);
            if (sl.streaming) {
                releaseSlot(s);
                ops->on_done(ops->user, id, nullptr, 0);
            } else {
                float* buffer = sl.amortLen > 0 ? sl.amort : nullptr;
                int count = sl.amortLen > 0 ? (int)sl.amortLen : 0;
                if (buffer) sl.amort = nullptr;
                releaseSlot(s);
                ops->on_done(ops->user, id, buffer, count);
            }
            return;
        }
        float* samples = nullptr;
        int count = 0;
        int rc = sl.framesProduced > 0 ? qwen_speech_decoder_decode(ctx, sl.codes.data(), sl.framesProduced, &samples, &count) : -1;
        releaseSlot(s);
        if (rc == 0 && samples && count > 0) ops->on_done(ops->user, id, samples, count);
        else {
            free(samples);
            ops->on_done(ops->user, id, nullptr, 0);
        }
    }

    void cancel(int s) {
        Slot& sl = slots[(size_t)s];
        uint64_t id = sl.id;
        if (dec.running) decoderWaitIdle(&dec, s);
        releaseSlot(s);
        ops->on_done(ops->user, id, nullptr, 0);
    }

    void scheduleDecode(int s) {
        Slot& sl = slots[(size_t)s];
        if (!sl.streaming && !amortised) return;
        int pending = sl.framesProduced - sl.framesDecoded;
        int target = sl.framesDecoded == 0 ? 1 : sl.framesDecoded < 4 ? 2 : sl.framesDecoded < 12 ? 4
                     : (chunkBusy > 0 && nActive > 1) ? chunkBusy : chunk;
        if (pending < target) return;
        if (sl.streaming && dec.running) {
            // Frames count as decoded once their job is queued; a job that cannot be queued leaves
            // them pending for the next iteration.
            if (decoderPush(&dec, kChunk, s, sl.id, sl.codes.data() + (size_t)sl.framesDecoded * 16, pending, &sl.stream))
                sl.framesDecoded = sl.framesProduced;
            return;
        }
        decodePendingInline(sl);
    }

    bool anyWork() { return nActive > 0 || ops->pending(ops->user) || helperBusy(&helper); }

    int run();
};

int Server::run() {
    const int B = S;
    int rc = 0;
    for (;;) {
        if (!anyWork()) break;
        admissionScan();
        if (nActive == 0) {
            if (!ops->pending(ops->user) && !helperBusy(&helper)) break;
            continue;
        }
        int count = 0;
        for (int s = 0; s < B; ++s) {
            Slot& sl = slots[(size_t)s];
            bool on = sl.active && (!ops->step_gate || ops->step_gate(ops->user, sl.id, sl.steps == 0));
            stepped[(size_t)s] = on;
            count += on;
        }
        if (count == 0) {
            usleep(1000);
            continue;
        }
        qwen_batch_pack_active(batch, stepped.data());
        qwen_batch_proj(logits.data(), ctx->codec_head, hidden.data(), V, H, H, batch->n_active, batch->active,
                        forceMatvec ? 1 : 0, batch->mm_in, batch->mm_out);
        for (int s = 0; s < B; ++s) {
            if (!stepped[(size_t)s]) continue;
            Slot& sl = slots[(size_t)s];
            if (ops->is_cancelled && sl.id != 0 && ops->is_cancelled(ops->user, sl.id)) {
                stepped[(size_t)s] = 0;
                cancel(s);
                continue;
            }
            float* lg = logits.data() + (size_t)s * V;
            shapeLogits(lg, V, sl.steps, sl.textTokens);
            bool greedy = sl.greedy > 0 && sl.steps < sl.greedy;
            qwen_set_seed(sl.rng);
            int token = qwen_tts_sample(lg, V, greedy ? 1 : sl.topK, sl.history.data(), (int)sl.history.size(),
                                        greedy ? 0.0f : sl.temperature, sl.topP, sl.repetition);
            sl.rng = qwen_get_seed();
            bool end = token == QWEN_BATCH_END_TOKEN;
            if (!end && (sl.framesProduced >= F || sl.position >= P + F + 3)) {
                const char* reason = sl.framesProduced >= F ? "the per-request frame cap was reached"
                                                            : "the slot's KV budget (prompt + frames) is full";
                fprintf(stderr,
                        "[%s] WARNING: request TRUNCATED after %d frames (%.1f s of audio): %s. The output ends as if "
                        "the model had finished. Raise --max-request-seconds (server) or QWEN_BATCH_MAX_FRAMES (now %d "
                        "frames = %.1f s), or split the text.\n",
                        "serve", sl.framesProduced, sl.framesProduced * QWEN_BATCH_FRAME_SECONDS, reason, F,
                        F * QWEN_BATCH_FRAME_SECONDS);
                sl.truncated = true;
                end = true;
            }
            if (end) {
                stepped[(size_t)s] = 0;
                complete(s);
                continue;
            }
            sl.current = token;
            sl.history.push_back(token);
            first[(size_t)s] = token;
        }
        if (nActive == 0) continue;
        bool anyStepped = false;
        for (int s = 0; s < B; ++s) anyStepped = anyStepped || stepped[(size_t)s];
        if (!anyStepped) continue;
        qwen_batch_cp_predict(ctx, batch, hidden.data(), first.data(), residual.data(), stepped.data());
        for (int s = 0; s < B; ++s) {
            if (!stepped[(size_t)s]) continue;
            Slot& sl = slots[(size_t)s];
            int32_t* frame = sl.codes.data() + (size_t)sl.framesProduced * 16;
            frame[0] = sl.current;
            memcpy(frame + 1, residual.data() + (size_t)s * 15, sizeof(int32_t) * 15);
            nextEmbedding(ctx, frame, sl.trailing, sl.trailingCount, sl.framesProduced, next.data() + (size_t)s * H);
            qwen_batch_notify_frame((int)sl.id, sl.framesProduced, frame);
            sl.framesProduced++;
            qwen_tts_count_frames(1);
            scheduleDecode(s);
        }
        for (int s = 0; s < B; ++s) positions[(size_t)s] = slots[(size_t)s].position;
        int step = qwen_batch_talker_step_ragged(ctx, batch, next.data(), positions.data(), stepped.data(), hidden.data());
        if (step != 0) {
            for (int s = 0; s < B; ++s) {
                Slot& sl = slots[(size_t)s];
                if (!sl.active) continue;
                uint64_t id = sl.id;
                if (dec.running) decoderWaitIdle(&dec, s);
                releaseSlot(s);
                ops->on_done(ops->user, id, nullptr, 0);
            }
            rc = -1;
            break;
        }
        for (int s = 0; s < B; ++s)
            if (stepped[(size_t)s]) {
                slots[(size_t)s].position++;
                slots[(size_t)s].steps++;
            }
    }
    return rc;
}

}  // namespace

extern "C" {

int qwen_prefill_slice_tokens(void) {
    int v = g_prefill_slice.load();
    if (v != INT32_MIN) return v;
    const char* e = getenv("QWEN_PREFILL_SLICE");
    long x = 0;
    if (e && e[0]) {
        char* end = nullptr;
        errno = 0;
        x = strtol(e, &end, 10);
        if (end == e || *end != 0 || errno != 0 || x < -100000 || x > 100000) {
            fprintf(stderr, "Error: QWEN_PREFILL_SLICE=\"%s\" is not a token count in [-100000, 100000]\n", e);
            exit(1);
        }
    }
    g_prefill_slice.store((int)x);
    return (int)x;
}

int qwen_prefill_slice_next(int remaining, int slice) {
    if (slice <= 0 || remaining <= slice) return remaining;
    return remaining - slice == 1 ? remaining : slice;
}

int qwen_tts_serve_continuous(qwen_tts_ctx* ctx, int max_slots, const qwen_serve_ops* ops) {
    qwen_region_thread_role("serve");
    if (!ctx || !ctx->layers || !ctx->layers[0].q_proj || !ctx->codec_head) return -2;
    if (!ops || !ops->next_request || !ops->on_done || !ops->pending) return -1;
    Server sv;
    sv.ctx = ctx;
    sv.ops = ops;
    sv.S = max_slots < 2 ? 1 : max_slots;
    sv.P = qwen_tts_batch_max_prompt();
    int F = qwen_tts_batch_max_frames();
    if (ctx->max_new_frames > 0 && ctx->max_new_frames < F) F = ctx->max_new_frames;
    if (F < 32) F = 32;
    const int R = ctx->rope_positions;
    if (R > 0 && R - sv.P - 8 < F) {
        int clamped = R - sv.P - 8 < 32 ? 32 : R - sv.P - 8;
        fprintf(stderr, "[serve] frame cap %d exceeds the RoPE cache (%d positions - %d prompt): clamped to %d\n", F, R,
                sv.P, R - sv.P - 8);
        F = clamped;
    }
    sv.F = F;
    sv.H = ctx->hidden_size;
    sv.V = ctx->codec_vocab_size;
    sv.batch = qwen_batch_alloc(ctx, sv.S, sv.P + F + 4);
    if (!sv.batch) return -1;
    sv.forceMatvec = getenv("QWEN_BATCH_FORCE_MATVEC") != nullptr;
    if (sv.forceMatvec) sv.batch->force_matvec = 1;
    sv.slots = std::vector<Slot>((size_t)sv.S);
    for (Slot& sl : sv.slots) {
        sl.codes.assign((size_t)F * 16, 0);
        sl.history.reserve((size_t)F);
    }
    sv.hidden.assign((size_t)sv.S * sv.H, 0.0f);
    sv.next.assign((size_t)sv.S * sv.H, 0.0f);
    sv.logits.assign((size_t)sv.S * sv.V, 0.0f);
    sv.positions.assign((size_t)sv.S, 0);
    sv.first.assign((size_t)sv.S, 0);
    sv.residual.assign((size_t)sv.S * 15, 0);
    sv.stepped.assign((size_t)sv.S, 0);
    sv.amortised = getenv("QWEN_AMORT_CPU") && !getenv("QWEN_NO_AMORT");
    int chunk = envInt("QWEN_STREAM_DECODE_CHUNK", 8);
    sv.chunk = chunk < 1 ? 8 : chunk > 32 ? 32 : chunk;
    int busy = envInt("QWEN_STREAM_DECODE_CHUNK_BUSY", 0);
    sv.chunkBusy = busy < 0 ? 0 : busy > 32 ? 32 : busy;
    if (getenv("QWEN_DECODER_THREAD")) {
        Decoder& d = sv.dec;
        d.clone = qwen_tts_clone_for_worker(ctx);
        d.ops = ops;
        d.slots = &sv.slots;
        bool ok = d.clone != nullptr;
        if (ok) {
            pthread_mutex_init(&d.lock, nullptr);
            pthread_cond_init(&d.work, nullptr);
            pthread_cond_init(&d.idle, nullptr);
            ok = pthread_create(&d.thread, nullptr, decoderMain, &d) == 0;
            if (!ok) {
                pthread_mutex_destroy(&d.lock);
                pthread_cond_destroy(&d.work);
                pthread_cond_destroy(&d.idle);
            }
        }
        if (ok) {
            d.running = true;
            fprintf(stderr, "[serve] decoder thread ENABLED (decode leaves the frame loop)\n");
        } else {
            qwen_tts_free_clone(d.clone);
            d.clone = nullptr;
            fprintf(stderr, "[serve] decoder thread requested but clone/thread failed — staying inline\n");
        }
    }
    qwen_exec_budget_engine_owned("serve");
    (void)qwen_prefill_slice_tokens();
    const bool m1 = envInt("QWEN_ADMIT_M1", 0) != 0;
    const char* helperEnv = getenv("QWEN_PREFILL_HELPER");
    if (helperEnv && helperEnv[0] == '1' && qwen_pool_concurrent_submit_ok()) {
        Helper& h = sv.helper;
        h.clone = qwen_tts_clone_for_worker(ctx);
        if (h.clone) {
            int cap = envInt("QWEN_QUEUE_PREFILL", 0);
            h.capacity = cap >= 1 ? (cap > sv.S ? sv.S : cap) : (sv.S < 2 ? sv.S : 2);
            h.ops = ops;
            h.promptBudget = sv.P;
            pthread_mutex_init(&h.lock, nullptr);
            pthread_cond_init(&h.notEmpty, nullptr);
            pthread_cond_init(&h.notFull, nullptr);
            if (pthread_create(&h.thread, nullptr, helperMain, &h) == 0) {
                h.running = true;
                if (m1)
                    fprintf(stderr, "[serve] QWEN_ADMIT_M1 ignored: the prefill HELPER path is active (M1 is defined "
                                    "against INLINE admission)\n");
            } else {
                pthread_mutex_destroy(&h.lock);
                pthread_cond_destroy(&h.notEmpty);
                pthread_cond_destroy(&h.notFull);
                qwen_tts_free_clone(h.clone);
                h.clone = nullptr;
            }
        }
    }
    int rc = sv.run();
    decoderStop(&sv.dec);
    helperStop(&sv.helper);
    for (int s = 0; s < sv.S; ++s) sv.releaseSlot(s);
    qwen_batch_free(sv.batch);
    return rc;
}

}  // extern "C"
