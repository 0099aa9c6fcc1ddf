// Continuous serving: requests are admitted into free slots while other slots keep generating;
// every iteration advances the stepped slots one codec frame together (one codec-head projection,
// one Code Predictor pass, one Talker step) and hands audio out through the caller's callbacks.
// Optional companions: a prefill helper thread on its own engine copy, and a decoder thread on
// another copy that takes speech decoding off the loop.
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/kernels/qwen_c_number.h"
#include "tts-service/batch/qwen_batch_internal.h"
#include "tts-service/batch/qwen_sd_batch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <ctype.h>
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

// Numbers the worker threads across the whole process, so threads of successive serving calls get
// different names, such as "dec-thr-1" and then "pf-helper-2".
std::atomic<int> g_thread_names{0};
// INT32_MIN means the setting has not been read yet. Accepted values lie between -100000 and
// 100000, so the marker cannot collide with a real slice size.
std::atomic<int> g_prefill_slice{INT32_MIN};
// The three g_fail counters hold how many coming operations must fail: with 2 stored, the next two
// decoder pushes are refused and the third goes through. g_hold_decoder differs: it is the number
// of jobs that must be queued before the decoder thread starts on them.
std::atomic<int> g_fail_decoder_jobs{0};
std::atomic<int> g_hold_decoder{0};
std::atomic<int> g_fail_helper_rows{0};
std::atomic<int> g_fail_whole_decodes{0};
// The test hooks of one kind of engine copy (the decoder thread's or the prefill helper's).
struct CopyHooks {
    std::atomic<int> hold{0};      // keep the thread from making its copy until released (10 s at most)
    std::atomic<int> failNext{0};  // make the next copy fail
    std::atomic<int> made{0};      // copies made since the process began
};
CopyHooks g_decoder_copy, g_helper_copy;
// BLAS budgets handed to qwen_blas_set_threads by the latest serving call, in order.
std::mutex g_blas_lock;
std::vector<int> g_blas_budgets;

// The engine as it is when serving begins, for a worker thread to copy on its own time.
qwen_tts_ctx* engineSnapshot(const qwen_tts_ctx* ctx) {
    // The copy is shallow, so its pointers lead to the engine's own buffers. What it pins down is
    // the plain fields, such as speaker_id and language_id, which inline admission overwrites
    // while the worker may still be cloning. Accordingly the struct itself is released with a
    // plain free().
    qwen_tts_ctx* source = (qwen_tts_ctx*)malloc(sizeof *ctx);
    if (source) memcpy(source, ctx, sizeof *ctx);
    return source;
}

// A worker thread's copy of the engine, made from its snapshot; null when it cannot be made.
qwen_tts_ctx* makeEngineCopy(CopyHooks& hooks, qwen_tts_ctx* source) {
    // Polls once per millisecond for 10000 rounds at most, so a hold that is not released delays
    // the copy by about ten seconds instead of blocking the thread for good.
    for (int waited = 0; hooks.hold.load() != 0 && waited < 10000; ++waited) usleep(1000);
    // The exchange reads and disarms the hook in one step, so one call to the hook spoils one
    // copy.
    qwen_tts_ctx* clone = hooks.failNext.exchange(0) != 0 ? nullptr : qwen_tts_clone_for_worker(source);
    if (clone) hooks.made.fetch_add(1);
    return clone;
}

// The whole-utterance decode of a request's frames; -1 when a test made it fail.
int decodeWhole(qwen_tts_ctx* ctx, const int32_t* codes, int frames, float** samples, int* count) {
    // A request that ended before its first frame has nothing to decode. It takes the failure
    // path, and the callers then answer it with null samples and a count of 0.
    if (frames < 1) return -1;
    // The load keeps a disarmed counter at 0, since fetch_sub alone would lower it on each call.
    // The second test settles a race: if two threads both read 1, the one whose fetch_sub returns
    // 1 fails and the other carries on.
    if (g_fail_whole_decodes.load() > 0 && g_fail_whole_decodes.fetch_sub(1) > 0) return -1;
    return qwen_speech_decoder_decode(ctx, codes, frames, samples, count);
}

// Milliseconds on a clock that setting the system time does not move, used for the stage and
// first-audio stamps; 2 s and 500000 ns give 2000.5.
double monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Milliseconds of calendar time. It measures a request's service time and serves the profile when
// stage tracing is off, so a change of the system clock shows up in those figures.
double wallMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Unset, empty, "0" and text without a leading number all count as off; "2" and "1x" count as on,
// because atoi stops at the first character it cannot use.
bool envNonzero(const char* name) {
    const char* v = getenv(name);
    return v && atoi(v) != 0;
}

// First-audio timestamps of one request (QWEN_TTFA_TRACE).
struct FirstAudio {
    // Stamps are monotonic milliseconds and 0 means the step has not been reached. Code that may
    // pass a step repeatedly tests for 0 before writing, which is how the first occurrence is
    // kept.
    bool helper = false;
    double admitted = 0, prefillStart = 0, prefillDone = 0, stateReady = 0, push = 0, pop = 0, installed = 0;
    double step1 = 0, talker1 = 0, frame1 = 0, decode1 = 0, audio1 = 0;
    // depthAtPop stays -1 for a request that was admitted inline and so did not pass through the
    // helper's queue.
    int batchAtInstall = 0, depthAtPop = -1;
    uint64_t admSeq = 0;
    bool seen = false;
};

// Leading digits are enough ("12abc" gives 12), while unset, empty or non-numeric text gives the
// fallback. Clamping to one million either way keeps the cast from long to int in range; callers
// apply their own tighter limits afterwards.
int envInt(const char* name, int fallback) {
    const char* v = getenv(name);
    if (!v || !v[0]) return fallback;
    char* end = nullptr;
    long x = strtol(v, &end, 10);
    if (end == v) return fallback;
    return x > 1000000 ? 1000000 : x < -1000000 ? -1000000 : (int)x;
}

// Linux limits a thread name to 15 characters plus the terminator. Cutting the base at 9 leaves
// room for the dash and five digits; snprintf shortens anything longer, so the call is not refused
// for length.
void nameThread(const char* base) {
    char name[16];
    snprintf(name, sizeof name, "%.9s-%d", base, g_thread_names.fetch_add(1) + 1);
    pthread_setname_np(pthread_self(), name);
}

/* ---- per-slot state ---- */

struct Slot {
    // A slot can take a new request when active is false and decBusy is 0. The second condition
    // matters because a finished request's last jobs may still be using the slot's stream after
    // the loop has released it.
    bool active = false;
    uint64_t id = 0;
    // position starts at the prompt length and grows by one per Talker step, together with steps.
    // framesProduced counts frames stored in codes and framesDecoded those decoded or handed to
    // the decoder thread, so their difference is the pending work.
    int position = 0, textTokens = 0, framesProduced = 0, steps = 0, framesDecoded = 0;
    bool truncated = false;
    float temperature = 0, topP = 1, repetition = 1;
    int topK = 0, greedy = 0;
    // The sampler's seed state is global, so it is loaded from here before a token is drawn and
    // saved back afterwards. A slot's random sequence therefore does not depend on which other
    // slots are sampled in between.
    uint32_t rng = 0;
    std::vector<int> history;
    // Carries the sampled first code from the sampling pass to frame assembly in the same
    // iteration.
    int current = 0;
    std::vector<int32_t> codes;
    // Owned by the slot: install takes it over from the prefilled rows and releaseSlot frees it.
    // nextEmbedding reads it for each new frame.
    float* trailing = nullptr;
    int trailingCount = 0;
    bool streaming = false;
    qwen_sd_stream stream;
    bool streamLive = false;
    float* amort = nullptr;
    // Samples collected for a non-streaming request that is decoded as it goes. A length of -1
    // means the buffer was dropped after a failed allocation, and later chunks are then ignored.
    int64_t amortLen = 0, amortCap = 0;
    // Jobs of this slot that are queued or running. The loop raises it and the decoder thread
    // lowers it, which is why it is atomic while the other fields are plain.
    std::atomic<int> decBusy{0};
    uint32_t seed = 0;
    int promptTokens = 0;
    double installedWall = 0;
    FirstAudio fa;
};

/* ---- decoder thread ---- */

enum JobKind { kChunk, kStreamFinal, kWhole };

// One piece of decoding work. It owns its copy of the codes, 16 values per frame, but only borrows
// the stream, which lives inside the slot; a kWhole job has no stream. The slot must therefore not
// be reinstalled while the job exists.
struct DecoderJob {
    JobKind kind;
    int slot;
    uint64_t id;
    int32_t* codes;
    int frames;
    qwen_sd_stream* stream;
    DecoderJob* next;
    bool first;  // the request's first chunk
};

// Most jobs the decoder thread merges into one batched call.
constexpr int kMergeMax = 16;

// The lock guards the queue, ready and stop. The condition work wakes the thread for a job or for
// stopping; idle wakes the loop when the engine copy is settled or when jobs have finished.
struct Decoder {
    bool running = false;   // the thread was started
    bool resolved = false;  // the loop knows whether its engine copy could be made
    int ready = 0;          // under the lock: 1 the copy is made, -1 it could not be, 0 not yet
    // The engine as it was when serving began: the thread makes its copy from this, beside the
    // loop's first admissions, instead of holding up the first request while the copy is made.
    qwen_tts_ctx* source = nullptr;
    // Written by the thread under the lock, then used by that thread alone until decoderStop has
    // joined it and frees the copy.
    qwen_tts_ctx* clone = nullptr;
    const qwen_serve_ops* ops = nullptr;
    std::vector<Slot>* slots = nullptr;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t work, idle;
    DecoderJob *head = nullptr, *tail = nullptr;
    bool stop = false;
    bool merge = false;       // QWEN_DECODER_BATCH: queued chunks of other slots join one batched call
    bool firstGroup = false;  // QWEN_DEC_FIRSTCHUNK_GROUP: a first chunk may lead such a call
    bool trace = false;       // "[DECODE]" lines
};

// Walks the queue, so the caller must hold the lock.
int queuedJobs(const Decoder* d) {
    int n = 0;
    for (const DecoderJob* j = d->head; j; j = j->next) ++n;
    return n;
}

// A whole-utterance job goes through a different decoder call, and a closing job without frames
// has nothing to decode; neither can be part of a batched streaming call.
bool mergeable(const DecoderJob* j) { return j->kind != kWhole && j->frames > 0; }

// Under the lock: takes the head job and, when merging, further streaming chunks of slots not yet
// in the unit, in queue order; the other jobs stay queued in order.
void takeUnit(Decoder* d, std::vector<DecoderJob*>& unit) {
    unit.clear();
    DecoderJob* job = d->head;
    d->head = job->next;
    job->next = nullptr;
    unit.push_back(job);
    // Without firstGroup, a first chunk at the head is decoded alone, so its audio does not wait
    // for the frames of other slots. With firstGroup set it may lead a unit like any other chunk.
    if (d->merge && mergeable(job) && (d->firstGroup || !job->first) && d->head) {
        // link points at the pointer that leads to the current job, so a job can be unlinked from
        // the head or the middle with the same assignment.
        DecoderJob** link = &d->head;
        while (*link && (int)unit.size() < kMergeMax) {
            DecoderJob* j = *link;
            bool taken = false;
            // One chunk per slot and unit, because a slot's second chunk needs the stream state
            // its first one leaves behind. A queue of slots 0, 1, 0, 2 gives the unit 0, 1, 2 and
            // keeps the second chunk of slot 0 for the next round.
            for (const DecoderJob* u : unit) taken = taken || u->slot == j->slot;
            if (!taken && mergeable(j)) {
                *link = j->next;
                j->next = nullptr;
                unit.push_back(j);
            } else {
                link = &j->next;
            }
        }
    }
    // The old tail may have been taken into the unit, so it is found again by walking what is
    // left; an emptied queue gets a null tail, which decoderPush relies on.
    d->tail = nullptr;
    for (DecoderJob* j = d->head; j; j = j->next) d->tail = j;
}

// A unit of two or more chunks: one batched call, each chunk continuing its own stream.
void decodeMerged(Decoder* d, const std::vector<DecoderJob*>& unit) {
    const qwen_serve_ops* ops = d->ops;
    std::vector<qwen_sd_batch_slot> items(unit.size());
    for (size_t i = 0; i < unit.size(); ++i)
        items[i] = qwen_sd_batch_slot{unit[i]->stream, unit[i]->codes, unit[i]->frames, nullptr, 0, 0};
    qwen_speech_decoder_decode_streaming_batch(&d->clone->speech_decoder, items.data(), (int32_t)items.size());
    for (size_t i = 0; i < unit.size(); ++i) {
        // The samples are freed as soon as the callback returns, so on_audio must not keep the
        // pointer.
        if (items[i].status == 0 && items[i].audio && items[i].n_samples > 0 && ops->on_audio)
            ops->on_audio(ops->user, unit[i]->id, items[i].audio, (int)items[i].n_samples);
        free(items[i].audio);
    }
}

// Makes the engine copy, reports the outcome through ready, then repeatedly takes a unit under the
// lock and decodes it outside, so the loop can queue more meanwhile. It ends when stop is set and
// the queue is empty: jobs queued before the stop are still decoded and answered.
void* decoderMain(void* arg) {
    Decoder* d = (Decoder*)arg;
    nameThread("dec-thr");
    qwen_region_thread_role("decoder");
    qwen_tts_ctx* clone = makeEngineCopy(g_decoder_copy, d->source);
    pthread_mutex_lock(&d->lock);
    d->clone = clone;
    d->ready = clone ? 1 : -1;
    pthread_cond_broadcast(&d->idle);
    pthread_mutex_unlock(&d->lock);
    if (!clone) return nullptr;
    // Decoding gets threads of its own where the machine has them to spare, so the loop's Talker and
    // Code Predictor products keep the shared workers.
    const int team = qwen_tts_decoder_workers(qwen_get_threads(), qwen_get_num_cpus());
    if (team > 0) qwen_parallel_own_team(team);
    std::vector<DecoderJob*> unit;
    for (;;) {
        pthread_mutex_lock(&d->lock);
        // With a hold of 3 the thread sleeps until three jobs are queued, which lets a test build
        // a merged unit on purpose. A stop overrides the hold, so shutdown still drains a shorter
        // queue.
        const auto held = [d] {
            const int hold = g_hold_decoder.load();
            return hold > 0 && queuedJobs(d) < hold;
        };
        while ((!d->head || held()) && !d->stop) pthread_cond_wait(&d->work, &d->lock);
        // The wait ends with a job or with stop, so an empty queue here means that serving is over
        // and nothing is left to answer.
        if (!d->head) {
            pthread_mutex_unlock(&d->lock);
            break;
        }
        takeUnit(d, unit);
        pthread_mutex_unlock(&d->lock);
        const qwen_serve_ops* ops = d->ops;
        double t0 = monoMs();
        bool first = false;
        for (const DecoderJob* j : unit) first = first || j->first;
        if (unit.size() > 1) {
            decodeMerged(d, unit);
        } else if (unit[0]->kind == kWhole) {
            DecoderJob* job = unit[0];
            float* samples = nullptr;
            int count = 0;
            int rc = decodeWhole(d->clone, job->codes, job->frames, &samples, &count);
            // A whole utterance's buffer passes to on_done and is not freed here, unlike the
            // chunks given to on_audio. The failure branch frees what was returned and answers
            // with null instead, so the request gets one answer either way.
            if (rc == 0 && samples && count > 0) ops->on_done(ops->user, job->id, samples, count);
            else {
                free(samples);
                ops->on_done(ops->user, job->id, nullptr, 0);
            }
        } else if (unit[0]->frames > 0) {
            // Handles a single chunk, or a stream's closing job that still has frames. A closing
            // job with zero frames skips decoding and is merely finished further down.
            DecoderJob* job = unit[0];
            float* samples = nullptr;
            int count = 0;
            int rc = qwen_speech_decoder_decode_streaming_st(d->clone, job->stream, job->codes, job->frames, &samples, &count);
            if (rc == 0 && samples && count > 0 && ops->on_audio) ops->on_audio(ops->user, job->id, samples, count);
            free(samples);
        }
        if (d->trace) {
            char list[64] = "";
            int used = snprintf(list, sizeof list, "%d", unit[0]->slot);
            // Appends slot numbers while they fit: the list stops growing before it would pass 60
            // characters, so a large unit may be shown with fewer slots than its group figure.
            for (size_t i = 1; i < unit.size(); ++i) {
                char item[16];
                int len = snprintf(item, sizeof item, ",%d", unit[i]->slot);
                if (used + len > 60) break;
                memcpy(list + used, item, (size_t)len + 1);
                used += len;
            }
            fprintf(stderr,
                    "[DECODE] v=1 pid=%d placement=THREADED clock=CLOCK_MONOTONIC domain=S group=%d slots=%s first=%d "
                    "batch=%d first_group=%d dur_ms=%.3f\n",
                    (int)getpid(), (int)unit.size(), list, first ? 1 : 0, d->merge ? 1 : 0, d->firstGroup ? 1 : 0,
                    monoMs() - t0);
        }
        for (DecoderJob* job : unit) {
            // The unit's audio has already gone out above, so a streaming request sees its last
            // on_audio before on_done. The stream is freed by this thread because complete gave it
            // up when the job was queued.
            if (job->kind == kStreamFinal) {
                qwen_sd_stream_free(job->stream);
                ops->on_done(ops->user, job->id, nullptr, 0);
            }
            free(job->codes);
            // The slot is looked up before the job is freed, since the index is in the job.
            // Lowering decBusy comes last: from then on the loop may give the slot to another
            // request and initialise its stream anew.
            Slot& s = (*d->slots)[(size_t)job->slot];
            free(job);
            s.decBusy.fetch_sub(1);
        }
        // A waiter tests decBusy while holding this lock. Broadcasting under it means the count
        // cannot drop and the signal pass between the waiter's test and its sleep.
        pthread_mutex_lock(&d->lock);
        pthread_cond_broadcast(&d->idle);
        pthread_mutex_unlock(&d->lock);
    }
    qwen_sd_stream_pool_release();  // the streams this thread freed went to its own pool
    if (team > 0) qwen_parallel_own_team(0);
    return nullptr;
}

// Queues a job with a copy of `frames` frames of codes; false (nothing queued) when memory is short.
bool decoderPush(Decoder* d, JobKind kind, int slot, uint64_t id, const int32_t* codes, int frames,
                 qwen_sd_stream* stream, bool first) {
    if (g_fail_decoder_jobs.load() > 0 && g_fail_decoder_jobs.fetch_sub(1) > 0) return false;
    DecoderJob* job = (DecoderJob*)calloc(1, sizeof(DecoderJob));
    // The thread gets its own copy because the loop goes on writing to the slot's code buffer and
    // may release the slot. Zero frames need no buffer, so a null copy is an error only when there
    // are frames.
    int32_t* copy = frames > 0 ? (int32_t*)malloc(sizeof(int32_t) * 16 * (size_t)frames) : nullptr;
    if (!job || (frames > 0 && !copy)) {
        free(job);
        free(copy);
        return false;
    }
    if (frames > 0) memcpy(copy, codes, sizeof(int32_t) * 16 * (size_t)frames);
    *job = DecoderJob{kind, slot, id, copy, frames, stream, nullptr, first};
    // The busy count rises under the lock and before the job is linked, so the thread cannot
    // finish the job and lower the count first.
    pthread_mutex_lock(&d->lock);
    (*d->slots)[(size_t)slot].decBusy.fetch_add(1);
    if (first && d->head) {
        // A request's first chunk overtakes the queued chunks of the others, to keep its first
        // audio short; it is always its own slot's first job, so no slot's order changes.
        job->next = d->head;
        d->head = job;
    } else {
        if (d->tail) d->tail->next = job;
        else d->head = job;
        d->tail = job;
    }
    pthread_cond_signal(&d->work);
    pthread_mutex_unlock(&d->lock);
    return true;
}

// Waits until the slot has no decoder job queued or running; returns the milliseconds waited.
double decoderWaitIdle(Decoder* d, int slot) {
    // Jobs are queued by the loop thread alone, which is also the one asking here, so a zero read
    // without the lock cannot turn into a new job behind its back.
    if ((*d->slots)[(size_t)slot].decBusy.load() == 0) return 0.0;
    const double t0 = monoMs();
    pthread_mutex_lock(&d->lock);
    while ((*d->slots)[(size_t)slot].decBusy.load() > 0) pthread_cond_wait(&d->idle, &d->lock);
    pthread_mutex_unlock(&d->lock);
    return monoMs() - t0;
}

// Sets stop, lets the thread drain its queue, joins it, and only then destroys the lock and frees
// the engine copy the thread was using. Calling it again, or without a started thread, does
// nothing because running is false.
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
    free(d->source);
    d->source = nullptr;
    d->running = false;
}

// Waits until the thread has made its engine copy; when it could not, the thread has ended and
// serving stays inline. Returns whether decoding leaves the loop.
bool decoderResolve(Decoder* d) {
    // Returns at once when there is no thread or the answer is already known; otherwise this is
    // the one place where the loop waits for the engine copy.
    if (!d->running || d->resolved) return d->running;
    pthread_mutex_lock(&d->lock);
    while (d->ready == 0) pthread_cond_wait(&d->idle, &d->lock);
    const bool ok = d->ready > 0;
    pthread_mutex_unlock(&d->lock);
    d->resolved = true;
    if (ok) {
        fprintf(stderr, "[serve] decoder thread ENABLED (decode leaves the frame loop)\n");
        return true;
    }
    // The thread has already returned by itself. Stopping it here joins it and clears running,
    // which is what makes later questions answer "inline".
    decoderStop(d);
    fprintf(stderr, "[serve] decoder thread requested but clone/thread failed — staying inline\n");
    return false;
}

/* ---- prefill helper ---- */

struct qwen_prefill_result {
    // One prefilled request on its way from the helper to the loop. With ok set, rows holds the
    // prompt state that install will take; otherwise rows has been released and message gives the
    // reason, or is null when the row copies could not be made.
    uint64_t id;
    qwen_serve_request request;
    const char* message;
    Prefilled rows;
    bool ok;
    // Monotonic stamps taken on the helper thread; admissionScan copies them into the slot's
    // first-audio record so the trace can separate prefill time from queueing time.
    double takenMs, prefillStartMs, prefillDoneMs, readyMs, pushMs;
    qwen_prefill_result* next;
};

// A bounded queue between the prefill thread and the loop. The lock guards the list, count and
// stop; notFull holds the helper back when results pile up, and notEmpty wakes a loop that has no
// slot to step.
struct Helper {
    bool running = false;
    qwen_tts_ctx* clone = nullptr;  // made before the thread starts; the thread only prefills on it
    const qwen_serve_ops* ops = nullptr;
    int promptBudget = 0;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t notEmpty, notFull;
    qwen_prefill_result *head = nullptr, *tail = nullptr;
    int count = 0, capacity = 1;
    bool stop = false;
    std::atomic<int> inFlight{0};  // requests taken and not yet queued
};

// The low-priority window in milliseconds, read from the environment at the first request taken by
// a helper; -1 means not read yet and 0 means no window.
double g_low_ms = -1;

// Takes requests with a waiting next_request, prefills them on its own engine copy and queues the
// results, blocking while the queue is full. It ends when the source returns nothing or when stop
// is set, and then sets stop itself so that a waiting loop wakes up.
void* prefill_helper_main(void* arg) {
    Helper* h = (Helper*)arg;
    nameThread("pf-helper");
    qwen_region_thread_role("prefill_helper");
    for (;;) {
        qwen_serve_request req;
        memset(&req, 0, sizeof req);
        uint64_t id = 0;
        // Counted before the call that may block, so helperBusy reports work for as long as a
        // request could still arrive and the loop does not end meanwhile.
        h->inFlight.fetch_add(1);
        if (!h->ops->next_request(h->ops->user, &req, &id, 1)) {
            h->inFlight.fetch_sub(1);
            break;
        }
        // Stamped when the request is taken, before the low-priority window opens.
        double takenMs = monoMs();
        if (g_low_ms < 0) {
            const char* v = getenv("QWEN_PREFILL_LOW_MS");
            g_low_ms = v ? qwen_strtod_c(v, nullptr) : 0.0;
            if (g_low_ms > 0 && !qwen_pool_priority_ok()) {
                fprintf(stderr, "[prefill] QWEN_PREFILL_LOW_MS=%g ignored: this thread pool has no submit priority\n", g_low_ms);
                g_low_ms = 0;
            }
        }
        if (g_low_ms > 0) qwen_parallel_set_low_until(qwen_parallel_now_ms() + g_low_ms);
        // This engine copy belongs to the helper, so the voice settings are simply overwritten for
        // each request; inline admission has to restore them because it uses the caller's engine.
        h->clone->speaker_id = req.speaker;
        h->clone->language_id = req.language;
        Prefilled rows;
        double startMs = monoMs();
        int rc = prefillOne(h->clone, req.text, &rows);
        // Imitates row copies that could not be allocated: the good rows are released and -2 leads
        // to a result without a message.
        if (rc == 0 && g_fail_helper_rows.load() > 0 && g_fail_helper_rows.fetch_sub(1) > 0) {
            releasePrefilled(&rows);
            rc = -2;
        }
        double doneMs = monoMs();
        qwen_parallel_set_low_until(0);
        qwen_prefill_result* r = (qwen_prefill_result*)calloc(1, sizeof(qwen_prefill_result));
        if (!r) {
            releasePrefilled(&rows);
            h->ops->on_done(h->ops->user, id, nullptr, 0);
            h->inFlight.fetch_sub(1);
            continue;
        }
        r->id = id;
        r->request = req;
        // The text has served its purpose once the prompt is prefilled, so the pointer is not
        // carried through the queue.
        r->request.text = nullptr;
        r->takenMs = takenMs;
        r->prefillStartMs = startMs;
        r->prefillDoneMs = doneMs;
        // Copies that could not be allocated carry no message: the request could not be admitted.
        if (rc == -2) r->message = nullptr;
        else if (rc != 0) r->message = "prefill failed";
        else if (rows.promptLen < 1) r->message = "prefill produced nothing";
        else if (rows.promptLen > h->promptBudget) r->message = "prompt too long for a batch slot";
        if (r->message || rc != 0) releasePrefilled(&rows);
        else {
            r->rows = rows;
            r->ok = true;
        }
        r->readyMs = monoMs();
        r->pushMs = monoMs();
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
        // Lowered while the lock is still held, after the result was linked. helperBusy takes the
        // same lock, so it sees the request either in flight or in the queue, without a gap in
        // which the loop would believe all work is done.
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
    // Both conditions are broadcast because the loop may be asleep in helperPop; with stop set and
    // no result, it gets null and can finish.
    pthread_mutex_lock(&h->lock);
    h->stop = true;
    pthread_cond_broadcast(&h->notEmpty);
    pthread_cond_broadcast(&h->notFull);
    pthread_mutex_unlock(&h->lock);
    return nullptr;
}

// Takes the oldest result, or returns null when there is none. With wait set it sleeps until a
// result or the end of the helper; results queued before the stop are still handed out.
qwen_prefill_result* helperPop(Helper* h, bool wait, int* depth = nullptr) {
    pthread_mutex_lock(&h->lock);
    while (wait && !h->head && !h->stop) pthread_cond_wait(&h->notEmpty, &h->lock);
    qwen_prefill_result* r = h->head;
    // The depth is read before the result is removed, so a queue of two reports 2, counting the
    // one being taken.
    if (depth) *depth = h->count;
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
    // Queued results count even after the stop, since they still need a slot or an answer.
    // In-flight requests stop counting then, because the helper answers those itself.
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
    // The thread is gone at this point, so nothing new can be queued. Each result left over gets
    // its one answer with null audio before its rows are freed.
    while (qwen_prefill_result* r = helperPop(h, false)) {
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
    // The loop's whole state. One thread runs these methods; the decoder thread reaches into the
    // slots only through a job's stream and decBusy, and the helper thread works on its own
    // struct.
    qwen_tts_ctx* ctx;
    const qwen_serve_ops* ops;
    qwen_batch* batch = nullptr;
    // S is the number of slots, P the longest prompt a slot accepts, F the most frames per
    // request, H the hidden size and V the codec vocabulary size. The buffers below are sized from
    // them once, before the loop starts.
    int S = 1, P = 0, F = 0, H = 0, V = 0;
    bool amortised = false, forceMatvec = false;
    // chunk is the number of pending frames that triggers a decode once a request is past its
    // opening frames; chunkBusy replaces it while more than one slot is active, and 0 turns that
    // off.
    int chunk = 8, chunkBusy = 0;
    int nActive = 0;
    std::vector<Slot> slots;
    // One row per slot in each: the codec head turns hidden into logits, a sampled frame becomes
    // the next embedding, and the Talker step turns next back into hidden. A slot left out of a
    // step needs its hidden row unchanged for its later turn.
    std::vector<float> hidden, next, logits;
    std::vector<int32_t> positions, first, residual;
    // 1 for the slots that make a frame in this iteration. Sampling clears the entry of a slot
    // that ends or is cancelled, and early admission sets it for a new one, so later stages must
    // read it afresh.
    std::vector<uint8_t> stepped;
    Decoder dec;
    Helper helper;
    // Traces and profile.
    bool ttfa = false, stage = false, reqTrace = false, profiling = false;
    double prevIter = 0;
    uint64_t iterations = 0;
    struct Profile {
        double admit = 0, talker = 0, head = 0, samp = 0, cp = 0, decode = 0, fin = 0, wait = 0;
        // occupancy counts frames by number of active slots, with index 8 standing for eight or
        // more.
        long long frames = 0, slotFrames = 0, steppedFrames = 0, occupancy[9] = {}, admits = 0, emptyScans = 0,
                  busyScans = 0;
    } prof;
    // Current iteration's stage times (milliseconds) and decoder counts.
    struct Stage {
        double admit = 0, prefill = 0, head = 0, sample = 0, cp = 0, decode = 0, talker = 0, output = 0, wait = 0;
        int decCalls = 0, decGroupMax = 0, decFrames = 0, decRagged = 0, decPerItem = 0, decExternal = 0;
        double decWait = 0;  // waited for slots' decoder jobs to finish
    } st;
    double loopStart = 0;
    // Sliced prefill: at most one request in progress.
    int slice = 0;
    struct Sliced {
        bool active = false;
        uint64_t id = 0;
        qwen_serve_request req{};
        float* rows = nullptr;
        // V counts the prompt rows, reused those the engine already holds, and done those
        // prefilled since. With V 100, reused 20 and done 32, 48 rows remain.
        int V = 0, reused = 0, done = 0;
        FirstAudio stamps;
    } sliced;
    long long slicedRequests = 0, slices = 0, inlineRequests = 0;
    bool slicedAnnounced = false;
    // Early first-frame admission (M1).
    bool m1 = false;
    struct M1Counters {
        long long admitted = 0, sameIter = 0, rejected = 0, stopped = 0, scans = 0, noFree = 0, empty = 0;
        double ms = 0;
    } m1c;
    int m1Slot = -1;       // slot admitted early in this iteration
    double m1FrameTs = 0;  // when its first frame was stored
    // Step policies: first-audio priority (N young steps), freeze cap and strict mode, Talker width.
    int prioN = 0, freezeCap = 0, talkerWidth = 0, cursor = 0;
    bool prioStrict = false;
    std::vector<int> freeze;
    int decoderWidth = 0;
    // Per-slot mask of the step gate (null: no gate, or it could not be allocated).
    uint8_t* gateMask = nullptr;
    // Stage threads (0: unset) and the pool size they return to.
    int threadsTalker = 0, threadsDecoder = 0, poolThreads = 1;
    // BLAS budget with one slot and from two up (0: the engine thread count); -1: never set.
    bool blasBudget = false;
    int blasOne = 0, blasBusy = 0, blasLast = -1;
    // Inline gang decoding: per-slot pending frames and target of this iteration.
    bool gang = false;
    int gangWidth = 0, gangLead = 4, gangMin = 2;
    std::vector<int> gangPending, gangTarget;
    long long gangCalls = 0, gangSlots = 0;
    int gangMax = 0;

    // Returns 0 when neither tracing nor profiling is on, so the differences become 0 and the
    // clock is not read. Within one serving call it uses a single clock, which keeps the
    // differences meaningful.
    double now() const { return stage ? monoMs() : (profiling ? wallMs() : 0); }

    // A request gets one answer: on_error when the caller supplied it, otherwise on_done with null
    // audio.
    void fail(uint64_t id, const char* message) {
        if (ops->on_error) ops->on_error(ops->user, id, message);
        else ops->on_done(ops->user, id, nullptr, 0);
    }

    // Turns a prefilled request into an active slot. It takes ownership of the trailing rows,
    // copies the prompt state and resets the counters a previous request left. The slot must be
    // inactive with decBusy at 0, because the stream may be initialised again here.
    void install(int s, uint64_t id, const qwen_serve_request& req, Prefilled* rows, const FirstAudio* stamps = nullptr) {
        Slot& sl = slots[(size_t)s];
        sl.fa = stamps ? *stamps : FirstAudio{};
        sl.fa.installed = monoMs();
        // Read before nActive is raised, so it counts the other requests already in flight.
        sl.fa.batchAtInstall = nActive;
        sl.fa.admSeq = qwen_admission_sequence();
        sl.seed = req.seed;
        sl.promptTokens = rows->promptLen;
        sl.installedWall = wallMs();
        prof.admits++;
        // The prompt's state goes into slot s and its hidden row into the batch, where the next
        // codec-head projection reads it to sample the request's first token.
        copyPromptToSlot(ctx, batch, s, *rows);
        memcpy(hidden.data() + (size_t)s * H, rows->hidden, sizeof(float) * (size_t)H);
        free(sl.trailing);
        sl.trailing = rows->trailing;
        sl.trailingCount = rows->trailingCount;
        // The slot owns the trailing rows from here on; without clearing the pointer, the release
        // at the end would free them under the slot.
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
        // Non-streaming requests need a stream as well when their decoding is spread over the run.
        // streamLive records that there is one to free.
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

    void requestTrace(const Slot& sl, bool cancelled) {
        // service covers the time from installation to the end, without prefill and queueing. A
        // request with 25 frames is reported as 2.000 seconds of audio.
        if (!reqTrace) return;
        double service = wallMs() - sl.installedWall;
        if (cancelled)
            fprintf(stderr, "[REQ] pid=%d seed=%u tokens=%d frames=%d audio_s=%.3f service_ms=%.1f cancelled=1 frames_after_cancel=0\n",
                    (int)getpid(), sl.seed, sl.promptTokens, sl.framesProduced, sl.framesProduced * 0.08, service);
        else
            fprintf(stderr, "[REQ] pid=%d seed=%u tokens=%d frames=%d audio_s=%.3f service_ms=%.1f truncated=%d\n",
                    (int)getpid(), sl.seed, sl.promptTokens, sl.framesProduced, sl.framesProduced * 0.08, service,
                    sl.truncated ? 1 : 0);
    }

    // First audio of a slot produced on this thread (`decBatch` 1 when a gang decode produced it).
    void firstAudio(int s, int decBatch = 0) {
        Slot& sl = slots[(size_t)s];
        // The time is recorded even when tracing is off, since earlyAudioReport compares it with
        // the first frame's time; only the trace line depends on ttfa.
        if (sl.fa.seen) return;
        sl.fa.seen = true;
        sl.fa.audio1 = monoMs();
        if (!ttfa) return;
        const FirstAudio& f = sl.fa;
        fprintf(stderr,
                "[TTFA2] v=2 seed=%u path=%s slot=%d clock=CLOCK_MONOTONIC domain=S dec_thread=%d dec_batch=%d "
                "admitted=%.3f prefill_start=%.3f prefill_done=%.3f state_ready=%.3f step1=%.3f talker1=%.3f "
                "decode1=%.3f pfq_push=%.3f pfq_pop=%.3f installed=%.3f frame1=%.3f audio1=%.3f batch_at_install=%d "
                "pfq_depth_at_pop=%d adm_seq=%llu\n",
                sl.seed, f.helper ? "HELPER" : "INLINE", s, decoderOn() ? 1 : 0, decBatch, f.admitted, f.prefillStart,
                f.prefillDone, f.stateReady, f.step1, f.talker1, f.decode1, f.push, f.pop, f.installed, f.frame1, f.audio1,
                f.batchAtInstall, f.depthAtPop, (unsigned long long)f.admSeq);
    }

    // May be called on a slot that is already free: each pointer is cleared after its release and
    // nActive drops only if the slot was active. If the stream went to the decoder thread,
    // streamLive is already false and the stream is left alone.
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
        // Waits for a request only when no slot is active; otherwise waiting would stall the
        // requests that are being spoken.
        if (!ops->next_request(ops->user, &req, &id, nActive == 0 ? 1 : 0)) return false;
        // The engine belongs to the caller, so its voice settings are put back after the prefill,
        // before success or failure is looked at.
        int savedSpeaker = ctx->speaker_id, savedLanguage = ctx->language_id;
        ctx->speaker_id = req.speaker;
        ctx->language_id = req.language;
        Prefilled rows;
        FirstAudio stamps;
        stamps.admitted = stamps.prefillStart = monoMs();
        double p0 = now();
        int rc = prefillOne(ctx, req.text, &rows);
        st.prefill += now() - p0;
        stamps.prefillDone = stamps.stateReady = monoMs();
        ctx->speaker_id = savedSpeaker;
        ctx->language_id = savedLanguage;
        // Returns true even though the request was refused, because a request was taken and
        // answered. The slot stays free, and a prompt of exactly P rows is still accepted.
        if (rc != 0 || rows.promptLen < 1 || rows.promptLen > P) {
            bool tooLong = rc == 0 && rows.promptLen > P;
            releasePrefilled(&rows);
            fail(id, tooLong ? "prompt too long for a batch slot" : "prefill failed");
            return true;
        }
        install(s, id, req, &rows, &stamps);
        return true;
    }

    // Reports a failed sliced admission (nothing for id 0) and frees what the context holds.
    void failSliced(uint64_t id, const char* message) {
        // The trailing rows made with the prompt are still in the engine when a sliced admission
        // fails; they are freed here so they do not stay behind for the next request.
        free(ctx->trailing_rows);
        ctx->trailing_rows = nullptr;
        ctx->trailing_count = 0;
        if (id != 0) fail(id, message);
    }

    // Gives up the request in progress without answering it; the callers read its id beforehand
    // and answer it themselves.
    void dropSliced() {
        free(sliced.rows);
        sliced = Sliced{};
        free(ctx->trailing_rows);
        ctx->trailing_rows = nullptr;
        ctx->trailing_count = 0;
    }

    void installFromContext(int s, uint64_t id, const qwen_serve_request& req, const FirstAudio& stamps) {
        Prefilled rows;
        // Moves the finished prompt state out of the engine into rows, which install then
        // consumes. If the move fails, the request is answered here and the slot remains free.
        if (takePrefilled(ctx, &rows) != 0) {
            fail(id, "prefill failed");
            return;
        }
        install(s, id, req, &rows, &stamps);
    }

    // One scan of sliced admission; the in-progress request lives in the first free slot.
    void slicedScan() {
        // Looks for the first slot that is neither active nor still being decoded. Without one the
        // scan does nothing, even when a request is half prefilled, since a finished prefill needs
        // a slot to go into.
        int s = -1;
        for (int i = 0; i < S && s < 0; ++i) {
            if (slots[(size_t)i].active) continue;
            if (slots[(size_t)i].decBusy.load() > 0) prof.busyScans++;
            else s = i;
        }
        if (s < 0) return;
        if (!sliced.active) {
            if (!ops->pending(ops->user)) return;
            qwen_serve_request req;
            memset(&req, 0, sizeof req);
            uint64_t id = 0;
            if (!ops->next_request(ops->user, &req, &id, nActive == 0 ? 1 : 0)) {
                prof.emptyScans++;
                return;
            }
            FirstAudio stamps;
            stamps.admitted = stamps.prefillStart = monoMs();
            int savedSpeaker = ctx->speaker_id, savedLanguage = ctx->language_id;
            ctx->speaker_id = req.speaker;
            ctx->language_id = req.language;
            int savedPrefill = ctx->prefill_only, savedEmb = ctx->embeddings_only;
            // Both flags make this call stop at the prompt's embedding rows, which are prefilled
            // in ranges below. The previous values are restored right after it.
            ctx->prefill_only = ctx->embeddings_only = 1;
            float* audio = nullptr;
            int count = 0;
            int rc = qwen_tts_generate(ctx, req.text, &audio, &count);
            free(audio);
            ctx->prefill_only = savedPrefill;
            ctx->embeddings_only = savedEmb;
            ctx->speaker_id = savedSpeaker;
            ctx->language_id = savedLanguage;
            // Takes the rows away from the engine: from here this function, and later the sliced
            // record, must free them.
            float* rows = ctx->prompt_rows;
            int V = ctx->prompt_row_count;
            ctx->prompt_rows = nullptr;
            ctx->prompt_row_count = 0;
            if (rc != 0 || V < 1 || V > P || !rows) {
                free(rows);
                failSliced(id, rc == 0 && V > P ? "prompt too long for a batch slot" : "prefill failed");
                return;
            }
            int reused = 0;
            // A negative plan is a failure and 1 means the prompt goes through in one piece and is
            // installed at once. Otherwise reused tells how many leading rows need no work and the
            // rest is sliced.
            int plan = qwen_talker_prefill_plan(ctx, V, &reused);
            if (plan < 0) {
                free(rows);
                failSliced(id, "prefill failed");
                return;
            }
            if (plan == 1) {
                int whole = qwen_talker_prefill(ctx, rows, V);
                free(rows);
                if (whole != 0) {
                    failSliced(id, "prefill failed");
                    return;
                }
                stamps.prefillDone = stamps.stateReady = monoMs();
                inlineRequests++;
                installFromContext(s, id, req, stamps);
                return;
            }
            sliced.active = true;
            sliced.id = id;
            sliced.req = req;
            // The rows already hold the embedded text, so the later slices do not need the pointer
            // and it is not kept across iterations.
            sliced.req.text = nullptr;
            sliced.rows = rows;
            sliced.V = V;
            sliced.reused = reused;
            sliced.done = 0;
            sliced.stamps = stamps;
            if (!slicedAnnounced) {
                slicedAnnounced = true;
                fprintf(stderr, "[ADMSLICE] v=1 pid=%d first_sliced_admission=1 slice=%d idle_slicing=%d seq_len=%d prefix=%d\n",
                        (int)getpid(), abs(slice), slice < 0 ? 1 : 0, V, reused);
            }
        }
        // Asked again before each slice, so a cancelled request costs at most one more slice
        // instead of its whole prompt.
        if (ops->is_cancelled && sliced.id != 0 && ops->is_cancelled(ops->user, sliced.id)) {
            uint64_t id = sliced.id;
            dropSliced();
            ops->on_done(ops->user, id, nullptr, 0);
            return;
        }
        int remaining = sliced.V - sliced.reused - sliced.done;
        // With no active slot nobody is held up, so the whole remainder runs at once, unless a
        // negative slice setting asks for slicing even then. Otherwise the slice bounds how long
        // active requests wait for this prompt.
        int n = remaining;
        if (nActive > 0 || slice < 0) n = qwen_prefill_slice_next(remaining, abs(slice));
        if (qwen_talker_prefill_range(ctx, sliced.rows, sliced.V, sliced.reused, sliced.done, sliced.done + n) != 0) {
            uint64_t id = sliced.id;
            dropSliced();
            if (id != 0) fail(id, "prefill failed");
            return;
        }
        sliced.done += n;
        slices++;
        // The last slice has run. The id, request and stamps are copied out first because
        // resetting the record wipes them, and the record must be free before the next scan.
        if (sliced.done == sliced.V - sliced.reused) {
            FirstAudio stamps = sliced.stamps;
            stamps.prefillDone = stamps.stateReady = monoMs();
            uint64_t id = sliced.id;
            qwen_serve_request req = sliced.req;
            free(sliced.rows);
            sliced = Sliced{};
            slicedRequests++;
            installFromContext(s, id, req, stamps);
        }
    }

    void admissionScan() {
        // Slicing works on the loop's own engine, so it gives way when the helper thread does the
        // prefills.
        if (slice != 0 && !helper.running) {
            slicedScan();
            return;
        }
        for (int s = 0; s < S; ++s) {
            Slot& sl = slots[(size_t)s];
            if (sl.active) continue;
            // A released slot may still have its last jobs in the decoder thread; installing now
            // would initialise a stream that is in use.
            if (sl.decBusy.load() > 0) {
                prof.busyScans++;
                continue;
            }
            if (helper.running) {
                // Nothing waiting and slots to step: this iteration admits nothing, also while the
                // helper still prefills a request (it is popped once the iteration may wait for it).
                if (!ops->pending(ops->user) && nActive > 0) return;
                int depth = -1;
                double w0 = now();
                // With nothing to step, the loop sleeps here until the helper delivers or ends.
                // That time is booked as waiting and later taken out of the admission figure.
                qwen_prefill_result* r = helperPop(&helper, nActive == 0, &depth);
                if (nActive == 0) st.wait += now() - w0;
                if (!r) {
                    prof.emptyScans++;
                    return;
                }
                FirstAudio stamps;
                stamps.helper = true;
                stamps.admitted = r->takenMs;
                stamps.prefillStart = r->prefillStartMs;
                stamps.prefillDone = r->prefillDoneMs;
                stamps.stateReady = r->readyMs;
                stamps.push = r->pushMs;
                stamps.pop = monoMs();
                stamps.depthAtPop = depth;
                if (r->ok) install(s, r->id, r->request, &r->rows, &stamps);
                else {
                    fail(r->id, r->message ? r->message : "could not admit the request");
                    --s;  // the slot is still free
                }
                releasePrefilled(&r->rows);
                free(r);
                continue;
            }
            if (!ops->pending(ops->user)) return;
            if (!admitInline(s)) {
                // Nothing taken: with no slot speaking the iteration waits for requests; otherwise the
                // next free slot asks again.
                prof.emptyScans++;
                if (nActive == 0) return;
                continue;
            }
            // A failed admission leaves this slot free for the next iteration; the scan goes on with the
            // next one.
        }
    }

    bool appendAmortised(Slot& sl, const float* samples, int count) {
        if (sl.amortLen < 0) return true;  // already dropped
        if (sl.amortLen + count > sl.amortCap) {
            // Reserves twice what is needed, so repeated small chunks seldom reallocate: 1000
            // samples stored plus 500 new ones give room for 3000.
            int64_t cap = (sl.amortLen + count) * 2;
            float* p = (float*)realloc(sl.amort, sizeof(float) * (size_t)cap);
            // A failed realloc leaves the old block in place; the caller frees it and marks the
            // buffer as dropped.
            if (!p) return false;
            sl.amort = p;
            sl.amortCap = cap;
        }
        memcpy(sl.amort + sl.amortLen, samples, sizeof(float) * (size_t)count);
        sl.amortLen += count;
        return true;
    }

    // Inline decode of the slot's undecoded frames into its stream.
    void decodePendingInline(int s) {
        Slot& sl = slots[(size_t)s];
        // Decodes whatever is pending in one call, on the loop's own engine, and blocks the other
        // slots meanwhile. Streaming slots hand the samples out at once, the others collect them
        // for the end.
        int pending = sl.framesProduced - sl.framesDecoded;
        if (pending <= 0) return;
        float* samples = nullptr;
        int count = 0;
        if (sl.fa.decode1 == 0) sl.fa.decode1 = monoMs();
        st.decCalls++;
        st.decPerItem = 1;
        st.decFrames += pending;
        if (st.decGroupMax < 1) st.decGroupMax = 1;
        int rc = qwen_speech_decoder_decode_streaming_st(ctx, &sl.stream, sl.codes.data() + (size_t)sl.framesDecoded * 16,
                                                         pending, &samples, &count);
        if (rc == 0 && samples && count > 0) {
            // Moves forward only after samples came back, so frames of a call that returned none
            // still count as pending.
            sl.framesDecoded = sl.framesProduced;
            if (sl.streaming) {
                firstAudio(s);
                double o0 = now();
                ops->on_audio(ops->user, sl.id, samples, count);
                st.output += now() - o0;
            }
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
        requestTrace(sl, false);
        // A non-streaming request whose audio was collected on the loop must be finished there,
        // since its samples and stream state are in the slot. Everything else goes to the decoder
        // thread when that is running.
        if (decoderOn() && !(amortised && !sl.streaming)) {
            bool queued;
            if (sl.streaming) {
                // The closing job carries the frames not yet queued, possibly none, and queues
                // behind the slot's earlier chunks. If nothing was queued before, it counts as the
                // request's first chunk and may overtake other slots.
                queued = decoderPush(&dec, kStreamFinal, s, id, sl.codes.data() + (size_t)sl.framesDecoded * 16,
                                     sl.framesProduced - sl.framesDecoded, &sl.stream, sl.framesDecoded == 0);
                if (queued) sl.streamLive = false;  // the decoder thread frees it
            } else {
                queued = decoderPush(&dec, kWhole, s, id, sl.codes.data(), sl.framesProduced, nullptr, false);
            }
            if (queued) {
                sl.framesDecoded = sl.framesProduced;
                // The slot is inactive at once, but its decBusy count keeps it from being reused
                // until the thread has finished with the stream.
                releaseSlot(s);
                return;
            }
            // No memory for the job: finish inline below, after the thread is done with the slot.
            st.decWait += decoderWaitIdle(&dec, s);
        }
        if (sl.streaming || amortised) {
            decodePendingInline(s);
            if (sl.streaming) {
                releaseSlot(s);
                ops->on_done(ops->user, id, nullptr, 0);
            } else {
                float* buffer = sl.amortLen > 0 ? sl.amort : nullptr;
                int count = sl.amortLen > 0 ? (int)sl.amortLen : 0;
                // The buffer passes to on_done, so the slot must let go of it before releaseSlot
                // would free it. A dropped or empty buffer gives null and 0.
                if (buffer) sl.amort = nullptr;
                releaseSlot(s);
                ops->on_done(ops->user, id, buffer, count);
            }
            return;
        }
        float* samples = nullptr;
        int count = 0;
        int rc = decodeWhole(ctx, sl.codes.data(), sl.framesProduced, &samples, &count);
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
        requestTrace(sl, true);
        // A queued or running job may hold a pointer to this slot's stream, so the stream cannot
        // be freed until the thread is done with it. Audio of those jobs can still go out before
        // on_done.
        if (decoderOn()) st.decWait += decoderWaitIdle(&dec, s);
        releaseSlot(s);
        ops->on_done(ops->user, id, nullptr, 0);
    }

    void scheduleDecode(int s) {
        Slot& sl = slots[(size_t)s];
        // A plain non-streaming request is decoded as a whole when it completes, so its frames
        // just accumulate.
        if (!sl.streaming && !amortised) return;
        int pending = sl.framesProduced - sl.framesDecoded;
        // Chunks start small for an early first sound and then grow to save calls. With chunk 8,
        // one slot alone and one frame per iteration, decoding happens at 1, 3, 5, 9, 13 and 21
        // frames.
        int target = sl.framesDecoded == 0 ? 1 : sl.framesDecoded < 4 ? 2 : sl.framesDecoded < 12 ? 4
                     : (chunkBusy > 0 && nActive > 1) ? chunkBusy : chunk;
        // In gang mode the slot only states what it has and what it waits for; gangDecode picks
        // the group once all slots of the iteration have reported.
        if (gang) {
            gangPending[(size_t)s] = pending;
            gangTarget[(size_t)s] = target;
            return;
        }
        if (pending < target) return;
        if (sl.streaming && decoderOn()) {
            // Frames count as decoded once their job is queued; a job that cannot be queued leaves
            // them pending for the next iteration.
            if (decoderPush(&dec, kChunk, s, sl.id, sl.codes.data() + (size_t)sl.framesDecoded * 16, pending, &sl.stream,
                            sl.framesDecoded == 0)) {
                sl.framesDecoded = sl.framesProduced;
                st.decExternal = 1;
                if (sl.fa.decode1 == 0) sl.fa.decode1 = monoMs();
            }
            return;
        }
        decodePendingInline(s);
    }

    // Admits one request after this iteration's frame assembly and makes its first frame at once,
    // so that it joins this iteration's decoding and Talker step.
    void earlyAdmission() {
        m1Slot = -1;
        // Needs the engine to itself: a half-done sliced prefill lives in the same engine, and
        // with a helper the prefills are not made on the loop.
        if (!m1 || helper.running || sliced.active || !ops->pending(ops->user)) return;
        const double t0 = monoMs();
        m1c.scans++;
        int s = -1;
        for (int i = 0; i < S; ++i)
            if (!slots[(size_t)i].active && slots[(size_t)i].decBusy.load() == 0) {
                s = i;
                break;
            }
        if (s < 0) {
            m1c.noFree++;
            return;
        }
        qwen_serve_request req;
        memset(&req, 0, sizeof req);
        uint64_t id = 0;
        // Does not wait, since at this point other slots are in the middle of their iteration.
        if (!ops->next_request(ops->user, &req, &id, 0)) {
            m1c.empty++;
            return;
        }
        const double taken = monoMs();
        const int activeBefore = nActive;
        int savedSpeaker = ctx->speaker_id, savedLanguage = ctx->language_id;
        ctx->speaker_id = req.speaker;
        ctx->language_id = req.language;
        Prefilled rows;
        FirstAudio stamps;
        stamps.admitted = stamps.prefillStart = monoMs();
        int rc = prefillOne(ctx, req.text, &rows);
        stamps.prefillDone = stamps.stateReady = monoMs();
        ctx->speaker_id = savedSpeaker;
        ctx->language_id = savedLanguage;
        if (rc != 0 || rows.promptLen < 1 || rows.promptLen > P) {
            bool tooLong = rc == 0 && rows.promptLen > P;
            releasePrefilled(&rows);
            fail(id, tooLong ? "prompt too long for a batch slot" : "prefill failed");
            m1c.rejected++;
            m1c.ms += monoMs() - t0;
            return;
        }
        install(s, id, req, &rows, &stamps);
        const double installed = monoMs();
        Slot& sl = slots[(size_t)s];
        // The stages below run on this slot alone; the other stepped slots have already made their
        // frame and must not be sampled twice.
        std::vector<uint8_t> only((size_t)S, 0);
        only[(size_t)s] = 1;
        qwen_batch_pack_active(batch, only.data());
        qwen_batch_proj(logits.data(), ctx->codec_head, hidden.data(), V, H, H, batch->n_active, batch->active,
                        forceMatvec ? 1 : 0, batch->mm_in, batch->mm_out);
        const double headDone = monoMs();
        // The prefill may have taken long enough for the caller to give up, so this is asked
        // before a first frame is made.
        if (ops->is_cancelled && id != 0 && ops->is_cancelled(ops->user, id)) {
            cancel(s);
            m1c.stopped++;
            m1c.ms += monoMs() - t0;
            return;
        }
        float* lg = logits.data() + (size_t)s * V;
        shapeLogits(lg, V, 0, sl.textTokens);
        bool greedy = sl.greedy >= 1;
        // Same seed handling as in the main loop, so the request draws the same first random
        // number whether it was admitted early or by the normal scan. The history is empty, hence
        // the null pointer and 0.
        qwen_set_seed(sl.rng);
        int token = qwen_tts_sample(lg, V, greedy ? 1 : sl.topK, nullptr, 0, greedy ? 0.0f : sl.temperature, sl.topP,
                                    sl.repetition);
        sl.rng = qwen_get_seed();
        const double sampled = monoMs();
        bool full = sl.position >= P + F + 3;
        // A request that ends on its first token has no frames: complete then answers it without
        // audio, and the slot is free again before the Talker step.
        if (token == QWEN_BATCH_END_TOKEN || full) {
            if (full && token != QWEN_BATCH_END_TOKEN) {
                sl.truncated = true;
                fprintf(stderr,
                        "[%s] WARNING: request TRUNCATED after %d frames (%.1f s of audio): %s. The output ends as if "
                        "the model had finished. Raise --max-request-seconds (server) or QWEN_BATCH_MAX_FRAMES (now %d "
                        "frames = %.1f s), or split the text.\n",
                        "serve", 0, 0.0, "the slot's KV budget (prompt + frames) is full", F, F * QWEN_BATCH_FRAME_SECONDS);
            }
            complete(s);
            m1c.stopped++;
            m1c.ms += monoMs() - t0;
            return;
        }
        sl.current = token;
        sl.history.push_back(token);
        first[(size_t)s] = token;
        qwen_batch_cp_predict(ctx, batch, hidden.data(), first.data(), residual.data(), only.data());
        const double cpDone = monoMs();
        int32_t* frame = sl.codes.data();
        frame[0] = token;
        memcpy(frame + 1, residual.data() + (size_t)s * 15, sizeof(int32_t) * 15);
        nextEmbedding(ctx, frame, sl.trailing, sl.trailingCount, 0, next.data() + (size_t)s * H);
        qwen_batch_notify_frame((int)sl.id, 0, frame);
        sl.framesProduced = 1;
        sl.fa.frame1 = m1FrameTs = monoMs();
        sl.fa.step1 = sl.fa.step1 == 0 ? installed : sl.fa.step1;
        qwen_tts_count_frames(1);
        const double embedDone = monoMs();
        // Adds the slot to the Talker step of this iteration. Its next embedding is in place, so
        // the step treats it like the slots that were sampled earlier.
        stepped[(size_t)s] = 1;
        m1Slot = s;
        m1c.admitted++;
        // One pending frame meets the target of 1 for a fresh request, so the frame is decoded,
        // queued or offered to the gang in this same iteration.
        scheduleDecode(s);
        m1c.ms += monoMs() - t0;
        if (ttfa)
            fprintf(stderr,
                    "[M1] v=1 pid=%d seed=%u slot=%d ts=%.3f clock=CLOCK_MONOTONIC domain=S scan_ms=%.3f prefill_ms=%.3f "
                    "head_ms=%.3f samp_ms=%.3f cp_ms=%.3f embed_ms=%.3f narrow_ms=%.3f b_eff_first=%d n_active_before=%d "
                    "n_active_after=%d dec_batch=%d want_stream=%d adm_seq=%llu\n",
                    (int)getpid(), sl.seed, s, monoMs(), taken - t0, installed - taken, headDone - installed,
                    sampled - headDone, cpDone - sampled, embedDone - cpDone, monoMs() - installed, 1, activeBefore,
                    nActive, gang ? 1 : 0, sl.streaming ? 1 : 0, (unsigned long long)sl.fa.admSeq);
    }

    // The early-admitted slot's first audio in the same iteration, counted and traced.
    void earlyAudioReport() {
        if (m1Slot < 0) return;
        const Slot& sl = slots[(size_t)m1Slot];
        // Compares the time of the first audio with that of the first frame. Only audio made on
        // the loop thread sets it, so with the decoder thread at work the report shows 0.
        bool same = sl.active && sl.fa.audio1 > 0 && sl.fa.audio1 >= m1FrameTs;
        if (same) m1c.sameIter++;
        if (ttfa)
            fprintf(stderr,
                    "[M1AUDIO] v=1 pid=%d seed=%u slot=%d clock=CLOCK_MONOTONIC domain=S same_iteration=%d frame_ts=%.3f "
                    "audio_ts=%.3f delay_ms=%.3f\n",
                    (int)getpid(), sl.seed, m1Slot, same ? 1 : 0, same ? m1FrameTs : 0.0, same ? sl.fa.audio1 : 0.0,
                    same ? sl.fa.audio1 - m1FrameTs : -1.0);
        m1Slot = -1;
    }

    // One batched decode call over the slots that are ready, and, when one of them leads with a
    // large target, the slots with enough pending frames to join early.
    void gangDecode() {
        std::vector<int> group;
        bool lead = false;
        // A ready slot counts as a leader when its target is at least gangLead. The small opening
        // chunks of new requests, with targets of 1 and 2, do not pull others in under the default
        // of 4.
        for (int s = 0; s < S; ++s)
            if (gangPending[(size_t)s] > 0 && gangPending[(size_t)s] >= gangTarget[(size_t)s] &&
                gangTarget[(size_t)s] >= gangLead)
                lead = true;
        // A width of 0 sets no limit. Otherwise slots beyond it keep their pending frames and
        // report again when they next make a frame.
        auto full = [&] { return gangWidth > 0 && (int)group.size() >= gangWidth; };
        for (int s = 0; s < S && !full(); ++s)
            if (gangPending[(size_t)s] > 0 && gangPending[(size_t)s] >= gangTarget[(size_t)s]) group.push_back(s);
        // Joining early costs little when a large call runs anyway. With gangMin 2 and targets of
        // 8, a leader with 8 pending frames takes along a slot with 3, while a slot with 1 keeps
        // waiting.
        if (lead)
            for (int s = 0; s < S && !full(); ++s)
                if (gangPending[(size_t)s] >= gangMin && gangPending[(size_t)s] < gangTarget[(size_t)s]) group.push_back(s);
        // Cleared even if no group forms, so that a slot which is skipped or released before the
        // next iteration does not appear with old figures.
        std::fill(gangPending.begin(), gangPending.end(), 0);
        std::fill(gangTarget.begin(), gangTarget.end(), 0);
        if (group.empty()) return;
        std::vector<qwen_sd_batch_slot> items(group.size());
        bool first = false;
        for (size_t i = 0; i < group.size(); ++i) {
            Slot& sl = slots[(size_t)group[i]];
            first = first || sl.framesDecoded == 0;
            if (sl.fa.decode1 == 0) sl.fa.decode1 = monoMs();
            // The items point into the slots' own code buffers and streams. That holds for the
            // length of the call because the loop is the only one writing to them and it waits
            // here.
            items[i] = qwen_sd_batch_slot{&sl.stream, sl.codes.data() + (size_t)sl.framesDecoded * 16,
                                          sl.framesProduced - sl.framesDecoded, nullptr, 0, 0};
        }
        double t0 = monoMs();
        qwen_speech_decoder_decode_streaming_batch(&ctx->speech_decoder, items.data(), (int32_t)items.size());
        double dur = monoMs() - t0;
        for (size_t i = 0; i < group.size(); ++i) {
            int s = group[i];
            Slot& sl = slots[(size_t)s];
            qwen_sd_batch_slot& it = items[i];
            if (it.status == 0 && it.audio && it.n_samples > 0) {
                // Each item is judged by itself: a slot whose item failed keeps its frames pending
                // while the others move on.
                sl.framesDecoded += it.n_frames;
                st.decFrames += it.n_frames;
                if (sl.streaming) {
                    firstAudio(s, 1);
                    double o0 = now();
                    ops->on_audio(ops->user, sl.id, it.audio, (int)it.n_samples);
                    st.output += now() - o0;
                } else if (!appendAmortised(sl, it.audio, (int)it.n_samples)) {
                    free(sl.amort);
                    sl.amort = nullptr;
                    sl.amortLen = sl.amortCap = -1;
                }
            }
            free(it.audio);
        }
        gangCalls++;
        gangSlots += (long long)group.size();
        if ((int)group.size() > gangMax) gangMax = (int)group.size();
        st.decCalls++;
        if ((int)group.size() > st.decGroupMax) st.decGroupMax = (int)group.size();
        if (group.size() > 1) st.decRagged = 1;
        if (ttfa)
            fprintf(stderr,
                    "[DECODE] v=1 pid=%d placement=INLINE clock=CLOCK_MONOTONIC domain=S group=%d first=%d batch=%d "
                    "first_group=%d dur_ms=%.3f\n",
                    (int)getpid(), (int)group.size(), first ? 1 : 0, 1, 1, dur);
    }

    // Whether decoding leaves the loop; the first question waits for the decoder thread's engine
    // copy and, when it failed, turns to inline decoding (gang decoding when that is asked for).
    bool decoderOn() {
        // Once the copy's outcome is known this is a plain read of running. Before that it may
        // block, so the wait falls on the first decode and not on the start of serving.
        if (!dec.running || dec.resolved) return dec.running;
        if (decoderResolve(&dec)) return true;
        setupGang();
        return false;
    }

    void setupGang() {
        // A running decoder thread does its own merging, so gang mode is left off. It is set up
        // later if that thread turns out to have no engine copy.
        if (envInt("QWEN_DECODER_BATCH", 0) == 0 || dec.running) return;
        gang = true;
        gangPending.assign((size_t)S, 0);
        gangTarget.assign((size_t)S, 0);
        int width = envInt("QWEN_BATCH_DECODER", 0);
        // Limited to the number of slots; 0 or a negative value leaves the group unlimited.
        gangWidth = width < 0 ? 0 : width > S ? S : width;
    }

    bool anyWork() { return nActive > 0 || sliced.active || ops->pending(ops->user) || helperBusy(&helper); }

    // The stepped set of this iteration: the step gate, then first-audio priority, then the Talker
    // width; returns its size.
    int selectSteps() {
        const int B = S;
        std::vector<uint8_t> gated((size_t)B, 0);
        int candidates = 0;
        for (int s = 0; s < B; ++s) {
            Slot& sl = slots[(size_t)s];
            // The gate is asked once per active slot and iteration and is told whether this would
            // be the slot's first step. An inactive slot gets 0 without a call.
            if (gateMask) gateMask[s] = sl.active && ops->step_gate(ops->user, sl.id, sl.steps == 0);
            bool on = sl.active && (!gateMask || gateMask[s]);
            gated[(size_t)s] = on;
            stepped[(size_t)s] = on;
            candidates += on;
        }
        if (candidates == 0) return 0;
        bool narrowed = false;
        // With a single candidate there is nobody to put first, so the choice starts at two.
        if (prioN > 0 && candidates >= 2) {
            bool frozenOut = false, older = false;
            int young = -1;
            for (int s = 0; s < B; ++s) {
                if (!gated[(size_t)s]) continue;
                const Slot& sl = slots[(size_t)s];
                // A slot held back for freezeCap iterations ends the priority for this round, so
                // new requests cannot starve the older ones. With prioN 2 the default cap is 4; a
                // cap of 0 means priority is not applied at all.
                if (freeze[(size_t)s] >= freezeCap) frozenOut = true;
                if (sl.steps >= prioN) older = true;
                else if (young < 0 || sl.steps < slots[(size_t)young].steps) young = s;
            }
            // The youngest slot steps alone. Strict mode wants at least one slot past its first
            // prioN steps; if the candidates are all new they go together. Ties go to the lowest
            // slot number.
            if (young >= 0 && !frozenOut && (older || !prioStrict)) {
                for (int s = 0; s < B; ++s) stepped[(size_t)s] = s == young;
                narrowed = true;
            }
        }
        // Takes talkerWidth slots in rotation when priority did not already narrow the set. With
        // four ready slots and a width of 2, the rounds are 0 and 1, then 2 and 3, then 0 and 1
        // again.
        if (!narrowed && talkerWidth > 0 && candidates > talkerWidth) {
            std::fill(stepped.begin(), stepped.end(), 0);
            int taken = 0, pos = cursor;
            for (int visited = 0; visited < B && taken < talkerWidth; ++visited, pos = (pos + 1) % B)
                if (gated[(size_t)pos]) {
                    stepped[(size_t)pos] = 1;
                    ++taken;
                    // Remembers the place after the last slot taken, so the next round starts with
                    // those left out of this one.
                    cursor = (pos + 1) % B;
                }
        }
        int count = 0;
        for (int s = 0; s < B; ++s) {
            count += stepped[(size_t)s];
            if (prioN > 0) {
                const Slot& sl = slots[(size_t)s];
                // Counts consecutive iterations in which a slot was allowed to step but was left
                // out. Stepping, being gated or ending resets it, so time spent behind the gate
                // does not use up the cap.
                freeze[(size_t)s] = (!sl.active || !gated[(size_t)s] || stepped[(size_t)s]) ? 0 : freeze[(size_t)s] + 1;
            }
        }
        return count;
    }

    void bookkeeping();
    void stageLine(double start, double end, int activeAtStart, int steppedCount);
    void profileReport();
    void run();
};

void Server::bookkeeping() {
    // The stamps and lines below serve the trace and the admission health figures; without either,
    // the iteration skips them.
    if (!ttfa && !qwen_admission_health_bound()) return;
    double t = monoMs();
    if (ttfa) {
        long long framesCum = 0;
        for (const Slot& sl : slots) framesCum += sl.framesProduced;
        fprintf(stderr,
            "[ITER] v=2 pid=%d seq=%llu ts=%.3f clock=CLOCK_MONOTONIC domain=S prof=%d n_active=%d frames_cum=%lld "
            "pf_admit=%.3f pf_talker=%.3f pf_head=%.3f pf_samp=%.3f pf_cp=%.3f pf_decode=%.3f pf_final=%.3f pf_wait=%.3f\n",
            (int)getpid(), (unsigned long long)(qwen_admission_sequence() + 1), t, profiling ? 1 : 0, nActive, framesCum,
            prof.admit, prof.talker, prof.head, prof.samp, prof.cp, prof.decode, prof.fin, prof.wait);
    }
    // The first iteration has no predecessor and reports a gap of 0 instead of the time since
    // boot.
    const double gap = prevIter > 0 ? t - prevIter : 0.0;
    prevIter = t;
    qwen_admission_health_note(t, gap);
    // Bookkeeping runs before the counter is raised, so the line appears at iteration 0 and then
    // every 1000 iterations.
    if (iterations % 1000 == 0)
        fprintf(stderr,
                "[M1STAT] v=1 pid=%d ts=%.3f clock=CLOCK_MONOTONIC domain=S m1=%s admitted=%lld first_audio_same_iter=%lld "
                "rejected=%lld stopped_first_frame=%lld scans=%lld no_free_slot=%lld empty_queue=%lld m1_ms=%.1f\n",
                (int)getpid(), t, m1 ? "ON" : "OFF", m1c.admitted, m1c.sameIter, m1c.rejected, m1c.stopped, m1c.scans,
                m1c.noFree, m1c.empty, m1c.ms);
}

void Server::stageLine(double start, double end, int activeAtStart, int steppedCount) {
    if (!stage) return;
    double wall = end - start;
    // What no stage claimed, such as trace output and loop overhead. Separately timed stages can
    // add up to slightly more than the wall time, hence the floor at 0.
    double serial =
        wall - (st.admit + st.prefill + st.head + st.sample + st.cp + st.decode + st.talker + st.output + st.wait);
    if (serial < 0) serial = 0;
    fprintf(stderr,
            "[STAGE] v=1 pid=%d seq=%llu clock=CLOCK_MONOTONIC domain=S start_ms=%.3f end_ms=%.3f active=%d step=%d "
            "admit_ms=%.3f prefill_ms=%.3f head_ms=%.3f sample_ms=%.3f cp_ms=%.3f decode_ms=%.3f talker_ms=%.3f "
            "output_ms=%.3f queue_wait_ms=%.3f serial_ms=%.3f wall_ms=%.3f dec_calls=%d dec_group_max=%d dec_frames=%d "
            "dec_ragged=%d dec_per_item=%d dec_external=%d dec_wait_ms=%.3f dec_defer_busy=%d dec_pause_busy=%d "
            "dec_pause_run_max=%d sched_selected=%d sched_skipped=%d sched_age_max=%d overlap=%d prefill_slice=%d "
            "prefill_pending=%d prefill_done=%d\n",
            (int)getpid(), (unsigned long long)qwen_admission_sequence(), start, end, activeAtStart, steppedCount, st.admit,
            st.prefill, st.head, st.sample, st.cp, st.decode, st.talker, st.output, st.wait, serial, wall, st.decCalls,
            st.decGroupMax, st.decFrames, st.decRagged, st.decPerItem, st.decExternal, st.decWait, 0, 0, 0,
            0, 0, 0, 0,  // no urgency scheduler here: nothing selected, skipped or aged by it
            abs(slice), sliced.active ? 1 : 0, sliced.active ? sliced.done : 0);
}

void Server::profileReport() {
    if (!profiling || prof.frames == 0) return;
    double loop = (monoMs() - loopStart) / 1000.0;
    fprintf(stderr, "\n[serve-profile] %lld frames, %lld slot-frames (mean %.2f active slots), loop %.1f s\n", prof.frames,
            prof.slotFrames, (double)prof.slotFrames / (double)prof.frames, loop);
    fprintf(stderr, "  decode occupancy:");
    for (int k = 0; k < 9; ++k)
        if (prof.occupancy[k])
            fprintf(stderr, " B%d=%lld(%.1f%%)", k, prof.occupancy[k], 100.0 * prof.occupancy[k] / prof.frames);
    fprintf(stderr, "  · admits=%lld free-slot scans: queue-empty=%lld decoder-busy=%lld\n", prof.admits, prof.emptyScans,
            prof.busyScans);
    // The two sums differ only when some active slot was left out of an iteration, which is what
    // the printed hint refers to.
    if (prof.steppedFrames != prof.slotFrames)
        fprintf(stderr,
                "  stepped slots/frame %.2f (of %.2f admitted): a narrowing policy is ON (D2 priority and/or "
                "QWEN_BATCH_TALKER)\n",
                (double)prof.steppedFrames / prof.frames, (double)prof.slotFrames / prof.frames);
    const char* queueKnob = getenv("QWEN_QUEUE_PREFILL");
    if (threadsTalker > 0 || threadsDecoder > 0 || talkerWidth > 0 || getenv("QWEN_BATCH_DECODER") || queueKnob) {
        char t[16], d[16];
        snprintf(t, sizeof t, "%d", talkerWidth);
        snprintf(d, sizeof d, "%d", decoderWidth);
        fprintf(stderr, "  stage policy: batch talker=%s decoder=%s · threads talker=%d decoder=%d · prefill queue=%s\n",
                talkerWidth ? t : "all", decoderWidth ? d : "all", threadsTalker ? threadsTalker : poolThreads,
                threadsDecoder ? threadsDecoder : poolThreads, queueKnob ? queueKnob : "default");
    }
    fprintf(stderr, "  %-28s %10s %8s   %s\n", "stage", "ms", "share", "what it tells you");
    struct Row {
        const char* name;
        double ms;
        const char* note;
    } rows[] = {
        {"talker step (batched)", prof.talker, "kernel/ISA: where a real batched GEMM shows up — or fails to"},
        {"code predictor (batched)", prof.cp, "15 sequential passes per frame; re-reads its weights 16x"},
        {"codec head (GEMM)", prof.head, "vocab x hidden, bf16 and NOT quantized — 12.6 MB on the 1.7B"},
        {"sampling (per slot)", prof.samp, "top-k + rep-penalty over the codec vocab, once per slot per frame"},
        {"finalize (full decode)", prof.fin, "a non-streaming request decodes its WHOLE utterance here, in one burst"},
        {"speech decode + embed", prof.decode, "cross-slot batched since S13: read the slots-per-call line, not this share"},
        {"admission + prefill", prof.admit, "what a new arrival costs the requests already in flight"},
    };
    double sum = 0;
    // Shares are taken from the sum of the stages, not from elapsed time; blocked and unaccounted
    // time are compared with the wall time further down.
    for (const Row& r : rows) sum += r.ms;
    for (const Row& r : rows) fprintf(stderr, "  %-28s %10.0f %7.1f%%   %s\n", r.name, r.ms, sum > 0 ? 100 * r.ms / sum : 0.0, r.note);
    double wallMsTotal = loop * 1000;
    fprintf(stderr, "  %-28s %10.0f %7.1f%%   %s\n", "(blocked: no work queued)", prof.wait,
            wallMsTotal > 0 ? 100 * prof.wait / wallMsTotal : 0.0, "share of WALL, not of work: high = the box is idle, not saturated");
    if (gangCalls > 0) {
        fprintf(stderr, "  %-28s %10lld %7.2f    %s\n", "decoder batch: calls / mean", gangCalls,
                (double)gangSlots / (double)gangCalls, "mean slots per decoder call (max seen: see below). 1.00 = not batching");
        fprintf(stderr, "  %-28s %10d %7s    %s\n", "decoder batch: max slots", gangMax, "",
                "if this stays at 1 the gang policy never formed a batch — read WHY, not the RTF");
    }
    double unaccounted = wallMsTotal - prof.wait - sum;
    fprintf(stderr, "  %-28s %10.0f %7.1f%%   %s\n", "(unaccounted)", unaccounted,
            wallMsTotal > 0 ? 100 * unaccounted / wallMsTotal : 0.0, "share of WALL; large here means the buckets miss something");
    fflush(stderr);
}

void Server::run() {
    const int B = S;
    loopStart = monoMs();
    for (;;) {
        // The loop ends when no slot is active, no prefill is half done, the source has nothing
        // pending and the helper neither holds nor awaits a request.
        if (!anyWork()) break;
        st = Stage{};
        const double iterStart = monoMs();
        const int activeAtStart = nActive;
        bookkeeping();
        ++iterations;
        double a0 = now();
        admissionScan();
        double admitMs = now() - a0;
        // The iteration's admission figure leaves out the prefill and waiting time, which have
        // fields of their own, while the profile's admission total keeps the prefill and drops
        // only the waiting.
        st.admit = admitMs - st.prefill - st.wait;
        prof.admit += admitMs - st.wait;
        prof.wait += st.wait;
        // Nothing was installed. The loop ends if nothing more can come; otherwise it goes round
        // again, for example to run the next slice of a prompt.
        if (nActive == 0) {
            if (!sliced.active && !ops->pending(ops->user) && !helperBusy(&helper)) break;
            continue;
        }
        if (blasBudget) {
            int want = nActive <= 1 ? blasOne : blasBusy;
            if (want == 0) want = qwen_get_threads();
            // The library is called only when the budget changes. blasLast starts at -1, so the
            // first iteration with an active slot sets it.
            if (want != blasLast) {
                qwen_blas_set_threads(want);
                blasLast = want;
                std::lock_guard<std::mutex> l(g_blas_lock);
                g_blas_budgets.push_back(want);
            }
        }
        int count = selectSteps();
        // The gate held back every active slot. The short sleep keeps the loop from spinning,
        // while admission still gets its turn in the next iteration.
        if (count == 0) {
            usleep(1000);
            continue;
        }
        for (int s = 0; s < B; ++s)
            if (stepped[(size_t)s] && slots[(size_t)s].fa.step1 == 0) slots[(size_t)s].fa.step1 = monoMs();
        if (threadsTalker > 0) qwen_set_threads_soft(threadsTalker);
        double t0 = now();
        // The projection works from the batch's list of active rows, so the list is rebuilt from
        // this iteration's stepped slots first.
        qwen_batch_pack_active(batch, stepped.data());
        qwen_batch_proj(logits.data(), ctx->codec_head, hidden.data(), V, H, H, batch->n_active, batch->active,
                        forceMatvec ? 1 : 0, batch->mm_in, batch->mm_out);
        double t1 = now();
        st.head = t1 - t0;
        prof.head += st.head;
        double finMs = 0;
        for (int s = 0; s < B; ++s) {
            if (!stepped[(size_t)s]) continue;
            Slot& sl = slots[(size_t)s];
            // Checked before sampling, so a cancelled request makes no further frame; clearing its
            // stepped entry keeps it out of the later stages. Id 0 is not asked about.
            if (ops->is_cancelled && sl.id != 0 && ops->is_cancelled(ops->user, sl.id)) {
                stepped[(size_t)s] = 0;
                double f0 = now();
                cancel(s);
                finMs += now() - f0;
                continue;
            }
            float* lg = logits.data() + (size_t)s * V;
            shapeLogits(lg, V, sl.steps, sl.textTokens);
            // The first sl.greedy steps are sampled with top-k 1 and temperature 0: with a value
            // of 3, steps 0, 1 and 2 are greedy and step 3 uses the request's own settings.
            bool greedy = sl.greedy > 0 && sl.steps < sl.greedy;
            qwen_set_seed(sl.rng);
            int token = qwen_tts_sample(lg, V, greedy ? 1 : sl.topK, sl.history.data(), (int)sl.history.size(),
                                        greedy ? 0.0f : sl.temperature, sl.topP, sl.repetition);
            sl.rng = qwen_get_seed();
            bool end = token == QWEN_BATCH_END_TOKEN;
            // The code buffer holds F frames and the next frame is written at index
            // framesProduced, so a slot at the cap must end here. With F 100, a token sampled
            // after 100 stored frames is dropped.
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
                // Cleared before the slot is completed, so that no later stage writes a frame or
                // steps the Talker for a slot that may already be free.
                stepped[(size_t)s] = 0;
                double f0 = now();
                complete(s);
                finMs += now() - f0;
                continue;
            }
            sl.current = token;
            sl.history.push_back(token);
            first[(size_t)s] = token;
        }
        double t2 = now();
        // Completing or cancelling a request happens inside the sampling pass and may decode a
        // whole utterance, so that time is taken out and booked as finishing.
        st.sample = t2 - t1 - finMs;
        prof.samp += st.sample;
        prof.fin += finMs;
        if (nActive == 0) continue;
        int steppedCount = 0;
        for (int s = 0; s < B; ++s) steppedCount += stepped[(size_t)s];
        if (steppedCount == 0) continue;
        // Fills 15 more codes per stepped slot, based on the slot's hidden row and the first code
        // just sampled.
        qwen_batch_cp_predict(ctx, batch, hidden.data(), first.data(), residual.data(), stepped.data());
        if (threadsDecoder > 0) qwen_set_threads_soft(threadsDecoder);
        double t3 = now();
        st.cp = t3 - t2;
        prof.cp += st.cp;
        prof.frames++;
        prof.slotFrames += nActive;
        prof.steppedFrames += steppedCount;
        prof.occupancy[nActive < 8 ? nActive : 8]++;
        for (int s = 0; s < B; ++s) {
            if (!stepped[(size_t)s]) continue;
            Slot& sl = slots[(size_t)s];
            // A frame is 16 codes in a row: the sampled one first, then the 15 from the Code
            // Predictor. This is the layout the decoder jobs copy.
            int32_t* frame = sl.codes.data() + (size_t)sl.framesProduced * 16;
            frame[0] = sl.current;
            memcpy(frame + 1, residual.data() + (size_t)s * 15, sizeof(int32_t) * 15);
            // Prepares the Talker's input for this frame and must run before framesProduced is
            // raised, because the frame's index is an argument.
            nextEmbedding(ctx, frame, sl.trailing, sl.trailingCount, sl.framesProduced, next.data() + (size_t)s * H);
            qwen_batch_notify_frame((int)sl.id, sl.framesProduced, frame);
            sl.framesProduced++;
            if (sl.fa.frame1 == 0) sl.fa.frame1 = monoMs();
            qwen_tts_count_frames(1);
        }
        // Decode work is issued in slot order; only the lane mailbox's urgency order (absent here,
        // as no lane team exists) would reorder it.
        for (int s = 0; s < B; ++s)
            if (stepped[(size_t)s]) scheduleDecode(s);
        const double m1Before = m1c.ms;
        earlyAdmission();
        // The early admission's own time (a whole prefill) is reported with its counters, not as decoding.
        const double m1Ms = m1c.ms - m1Before;
        if (gang) gangDecode();
        earlyAudioReport();
        if (threadsDecoder > 0) qwen_set_threads_soft(threadsTalker > 0 ? threadsTalker : poolThreads);
        double t4 = now();
        st.decode = t4 - t3 - st.output;
        // Early admission runs between the two stamps, and a whole prefill would distort the
        // decoding total. The floor covers the case where profiling is off and both stamps are 0.
        prof.decode += std::max(t4 - t3 - m1Ms, 0.0);
        // Positions are filled in for all slots, stepped or not; the stepped mask tells the Talker
        // step which rows to advance.
        for (int s = 0; s < B; ++s) {
            positions[(size_t)s] = slots[(size_t)s].position;
            if (ttfa && stepped[(size_t)s] && slots[(size_t)s].fa.talker1 == 0) {
                slots[(size_t)s].fa.talker1 = monoMs();
                fprintf(stderr, "[F2STAGE] v=1 stage=first_talker seed=%u slot=%d ts=%.3f clock=CLOCK_MONOTONIC domain=S\n",
                        slots[(size_t)s].seed, s, slots[(size_t)s].fa.talker1);
            }
        }
        int step = qwen_batch_talker_step_ragged(ctx, batch, next.data(), positions.data(), stepped.data(), hidden.data());
        double t5 = now();
        st.talker = t5 - t4;
        prof.talker += st.talker;
        // A failed batched step leaves no usable hidden rows for any slot, so each active request
        // is answered with null audio and the loop ends. Decoder jobs must finish first, because
        // releasing a slot frees its stream.
        if (step != 0) {
            for (int s = 0; s < B; ++s) {
                Slot& sl = slots[(size_t)s];
                if (!sl.active) continue;
                uint64_t id = sl.id;
                if (decoderOn()) st.decWait += decoderWaitIdle(&dec, s);
                releaseSlot(s);
                ops->on_done(ops->user, id, nullptr, 0);
            }
            break;  // every request has its answer: the call itself ends normally
        }
        // A slot that was left out keeps its position and steps, and so takes up exactly where it
        // was when its turn comes.
        for (int s = 0; s < B; ++s)
            if (stepped[(size_t)s]) {
                slots[(size_t)s].position++;
                slots[(size_t)s].steps++;
            }
        stageLine(iterStart, monoMs(), activeAtStart, steppedCount);
    }
}

}  // namespace

namespace qwen_batch_detail {
// Puts the marker back so that the next call reads the environment again.
void resetServeSwitches() { g_prefill_slice.store(INT32_MIN); }
std::vector<int> serveBlasBudgets() {
    std::lock_guard<std::mutex> l(g_blas_lock);
    return g_blas_budgets;
}
// Releasing the hold lets a waiting thread go on at its next one-millisecond poll.
void holdDecoderCopy(bool hold) { g_decoder_copy.hold.store(hold ? 1 : 0); }
void failNextDecoderCopy() { g_decoder_copy.failNext.store(1); }
int decoderCopiesMade() { return g_decoder_copy.made.load(); }
void failNextHelperCopy() { g_helper_copy.failNext.store(1); }
int helperCopiesMade() { return g_helper_copy.made.load(); }
void failNextHelperRows(int count) { g_fail_helper_rows.store(count < 0 ? 0 : count); }
void failNextWholeDecodes(int count) { g_fail_whole_decodes.store(count < 0 ? 0 : count); }
// The queue is never longer than the number of slots: a setting of 5 with 3 slots gives 3. Without
// a setting it holds two results, or one when there is a single slot.
int prefillQueueCapacity(int slots) {
    const int knob = envInt("QWEN_QUEUE_PREFILL", 0);
    if (knob >= 1) return knob > slots ? slots : knob;
    return slots < 2 ? slots : 2;
}
}  // namespace qwen_batch_detail

extern "C" {

int qwen_prefill_slice_tokens(void) {
    // Reads the environment once and keeps the result. Unset and empty both give 0, which turns
    // slicing off; a negative value slices by its magnitude even when no slot is active.
    int v = g_prefill_slice.load();
    if (v != INT32_MIN) return v;
    const char* e = getenv("QWEN_PREFILL_SLICE");
    long x = 0;
    if (e && e[0]) {
        // Only an optional minus and digits: strtol alone would also take leading blanks and a plus.
        const char* digits = e[0] == '-' ? e + 1 : e;
        char* end = nullptr;
        errno = 0;
        x = strtol(e, &end, 10);
        // The whole text must be a number: "-", "12x", " 5" and "+5" are all refused. A bad value
        // ends the process instead of falling back to a default unnoticed.
        if (!isdigit((unsigned char)digits[0]) || *end != 0 || errno != 0 || x < -100000 || x > 100000) {
            fprintf(stderr, "Error: QWEN_PREFILL_SLICE=\"%s\" is not a token count in [-100000, 100000]\n", e);
            exit(1);
        }
    }
    g_prefill_slice.store((int)x);
    return (int)x;
}

void qwen_serve_fail_next_decoder_jobs(int count) { g_fail_decoder_jobs.store(count < 0 ? 0 : count); }
void qwen_serve_hold_decoder(int jobs) { g_hold_decoder.store(jobs < 0 ? 0 : jobs); }

// Avoids leaving a single row for a last slice of its own: with a slice of 32, 33 remaining rows
// go in one piece, while 34 are split into 32 and 2. A slice of 0 or less means everything at
// once.
int qwen_prefill_slice_next(int remaining, int slice) {
    if (slice <= 0 || remaining <= slice) return remaining;
    return remaining - slice == 1 ? remaining : slice;
}

int qwen_tts_serve_continuous(qwen_tts_ctx* ctx, int max_slots, const qwen_serve_ops* ops) {
    qwen_region_thread_role("serve");
    // Returns -2 for an engine without its weights and -1 for missing callbacks. Of the callbacks,
    // on_audio, on_error, is_cancelled and step_gate may be null, and their users test for that.
    if (!ctx || !ctx->layers || !ctx->layers[0].q_proj || !ctx->codec_head) return -2;
    if (!ops || !ops->next_request || !ops->on_done || !ops->pending) return -1;
    Server sv;
    sv.ctx = ctx;
    sv.ops = ops;
    sv.S = max_slots < 2 ? 1 : max_slots;
    sv.P = qwen_tts_batch_max_prompt();
    int F = qwen_tts_batch_max_frames();
    // The engine's own limit can lower the batch's frame cap but not raise it, and the cap does
    // not go below 32: a limit of 10 gives 32.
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
    // Room for the longest prompt, the frame cap and four spare positions. Nothing else has been
    // started at this point, so a failure can return straight away.
    sv.batch = qwen_batch_alloc(ctx, sv.S, sv.P + F + 4);
    if (!sv.batch) return -1;
    sv.forceMatvec = getenv("QWEN_BATCH_FORCE_MATVEC") != nullptr;
    if (sv.forceMatvec) sv.batch->force_matvec = 1;
    // The slots are created in one go and the vector keeps its size for the whole call. Decoder
    // jobs hold pointers into them, and Slot's atomic member makes it impossible to move elements
    // to a larger block.
    sv.slots = std::vector<Slot>((size_t)sv.S);
    for (Slot& sl : sv.slots) {
        // Allocated once at full length and reused by later requests, so pointers into the codes
        // stay valid while a request grows.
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
    // If the mask cannot be allocated it stays null, which selectSteps reads as no gate, so
    // serving goes on with all active slots eligible.
    if (ops->step_gate) {
        sv.gateMask = (uint8_t*)calloc((size_t)sv.S, 1);
        if (!sv.gateMask) fprintf(stderr, "[serve] step policy allocation failed; lead gate disabled\n");
    }
    sv.amortised = getenv("QWEN_AMORT_CPU") && !getenv("QWEN_NO_AMORT");
    sv.ttfa = envNonzero("QWEN_TTFA_TRACE");
    sv.stage = envNonzero("QWEN_STAGE_TRACE");
    sv.reqTrace = getenv("QWEN_REQ_TRACE") != nullptr;
    sv.profiling = sv.stage || getenv("QWEN_SERVE_PROFILE") || getenv("QWEN_BATCH_STATS");
    int chunk = envInt("QWEN_STREAM_DECODE_CHUNK", 8);
    sv.chunk = chunk < 1 ? 8 : chunk > 32 ? 32 : chunk;
    int busy = envInt("QWEN_STREAM_DECODE_CHUNK_BUSY", 0);
    sv.chunkBusy = busy < 0 ? 0 : busy > 32 ? 32 : busy;
    if (getenv("QWEN_DECODER_THREAD")) {
        Decoder& d = sv.dec;
        // The snapshot is taken before the loop starts changing the engine's voice settings; the
        // thread clones from it while the first requests are being admitted.
        d.source = engineSnapshot(ctx);
        d.ops = ops;
        d.slots = &sv.slots;
        d.merge = envInt("QWEN_DECODER_BATCH", 0) != 0;
        d.firstGroup = envInt("QWEN_DEC_FIRSTCHUNK_GROUP", 0) != 0;
        d.trace = sv.ttfa || sv.stage;
        bool ok = d.source != nullptr;
        if (ok) {
            pthread_mutex_init(&d.lock, nullptr);
            pthread_cond_init(&d.work, nullptr);
            pthread_cond_init(&d.idle, nullptr);
            // The lock and conditions must exist before the thread starts, since it takes the lock
            // to report its engine copy. If it cannot be started they are destroyed here, because
            // decoderStop returns early when running is false.
            ok = pthread_create(&d.thread, nullptr, decoderMain, &d) == 0;
            if (!ok) {
                pthread_mutex_destroy(&d.lock);
                pthread_cond_destroy(&d.work);
                pthread_cond_destroy(&d.idle);
            }
        }
        if (ok) {
            d.running = true;  // decoderResolve reports whether its engine copy could be made
        } else {
            free(d.source);
            d.source = nullptr;
            // Marks the question as settled, so decoderOn answers "inline" without waiting for a
            // thread that was not started.
            d.resolved = true;
            fprintf(stderr, "[serve] decoder thread requested but clone/thread failed — staying inline\n");
        }
    }
    {
        int n = envInt("QWEN_TTFA_PRIORITY", 0);
        sv.prioN = n <= 0 ? 0 : n > 8 ? 8 : n;
        int cap = envInt("QWEN_TTFA_FREEZE_CAP", -1);
        // Without a setting a slot may be left out for twice as many iterations as a new request
        // has priority steps: prioN 3 gives a cap of 6.
        sv.freezeCap = cap >= 0 ? cap : 2 * sv.prioN;
        sv.prioStrict = getenv("QWEN_TTFA_PRIO_STRICT") != nullptr;
        sv.freeze.assign((size_t)sv.S, 0);
        int w = envInt("QWEN_BATCH_TALKER", 0);
        sv.talkerWidth = w < 0 ? 0 : w > sv.S ? sv.S : w;
        int dw = envInt("QWEN_BATCH_DECODER", 0);
        dw = dw < 0 ? 0 : dw > sv.S ? sv.S : dw;
        sv.decoderWidth = dw;
        if (sv.talkerWidth > 0 || getenv("QWEN_BATCH_DECODER")) {
            char t[16], d[16];
            snprintf(t, sizeof t, "%d", sv.talkerWidth);
            snprintf(d, sizeof d, "%d", dw);
            fprintf(stderr, "[serve] stage batch width: talker %s · decoder %s (of %d slots)\n", sv.talkerWidth ? t : "all",
                    dw ? d : "all", sv.S);
        }
    }
    // Has no effect if the decoder thread was started above; decoderOn calls it again should that
    // thread fail to get its engine copy.
    sv.setupGang();
    {
        // Stage threads: the pool grows to the largest count a stage asks for.
        int t = envInt("QWEN_THREADS_TALKER", 0), d = envInt("QWEN_THREADS_DECODER", 0);
        sv.threadsTalker = t < 0 ? 0 : t;
        sv.threadsDecoder = d < 0 ? 0 : d;
        if (sv.threadsTalker > 0 || sv.threadsDecoder > 0) {
            int pool = qwen_get_threads_hard();
            // The pool has to be at least as large as the biggest stage, because the soft thread
            // changes during the loop are meant to choose within it. It is enlarged if need be but
            // not shrunk.
            int want = std::max(pool, std::max(sv.threadsTalker, sv.threadsDecoder));
            if (want != pool) qwen_set_threads(want);
            pool = qwen_get_threads_hard();
            fprintf(stderr, "[serve] stage threads: talker %d · decoder %d (pool %d)\n",
                    sv.threadsTalker ? sv.threadsTalker : pool, sv.threadsDecoder ? sv.threadsDecoder : pool, pool);
        }
        sv.poolThreads = qwen_get_threads_hard();
    }
    qwen_exec_budget_engine_owned("serve");
    {
        int one = envInt("QWEN_SERVE_BLAS", 0), busy = envInt("QWEN_SERVE_BLAS_BUSY", 0);
        sv.blasOne = one < 0 ? 0 : one;
        sv.blasBusy = busy < 0 ? 0 : busy;
        sv.blasBudget = sv.blasOne > 0 || sv.blasBusy > 0;
        {
            // Emptied at the start of each call, so the budgets reported to a test are those of
            // the latest one.
            std::lock_guard<std::mutex> l(g_blas_lock);
            g_blas_budgets.clear();
        }
        if (sv.blasBudget)
            fprintf(stderr, "[serve] BLAS budget: %d with one slot · %d from two up\n",
                    sv.blasOne ? sv.blasOne : qwen_get_threads(), sv.blasBusy ? sv.blasBusy : qwen_get_threads());
    }
    {
        int lead = envInt("QWEN_DECODER_GANG_LEAD", 4), join = envInt("QWEN_DECODER_GANG_MIN", 2);
        sv.gangLead = lead < 1 ? 4 : lead;
        sv.gangMin = join < 1 ? 2 : join;
        if (sv.chunkBusy > 0 || sv.gangLead != 4 || sv.gangMin != 2) {
            char b[16];
            snprintf(b, sizeof b, "%d", sv.chunkBusy);
            fprintf(stderr, "[serve] decode chunk %d (busy %s) · gang lead>=%d join>=%d\n", sv.chunk,
                    sv.chunkBusy ? b : "off", sv.gangLead, sv.gangMin);
        }
    }
    sv.slice = qwen_prefill_slice_tokens();
    const bool m1 = envInt("QWEN_ADMIT_M1", 0) != 0;
    sv.m1 = m1;
    const char* helperEnv = getenv("QWEN_PREFILL_HELPER");
    // The helper submits work to the thread pool at the same time as the loop, so the pool has to
    // support that. Other values than those starting with "1" leave prefills on the loop.
    if (helperEnv && helperEnv[0] == '1' && qwen_pool_concurrent_submit_ok()) {
        Helper& h = sv.helper;
        // Cloned directly from the live engine: the loop has not started yet, so nothing changes
        // the engine during the copy and no snapshot is needed.
        h.clone = makeEngineCopy(g_helper_copy, ctx);
        if (h.clone) {
            h.capacity = qwen_batch_detail::prefillQueueCapacity(sv.S);
            h.ops = ops;
            h.promptBudget = sv.P;
            pthread_mutex_init(&h.lock, nullptr);
            pthread_cond_init(&h.notEmpty, nullptr);
            pthread_cond_init(&h.notFull, nullptr);
            if (pthread_create(&h.thread, nullptr, prefill_helper_main, &h) == 0) {
                h.running = true;
                // Early admission prefills on the loop, which the helper exists to avoid, so it is
                // switched off once the helper runs.
                sv.m1 = false;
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
    if (sv.m1)
        fprintf(stderr, "[serve] M1 early first-frame admission ON (one request per iteration)\n");
    sv.run();
    sv.profileReport();
    fprintf(stderr,
            "[serve] M1 early first frame: %s · admitted %lld · first-audio-same-iter %lld · rejected %lld · "
            "stopped-on-first-frame %lld · scans %lld (no free slot %lld · empty queue %lld) · %.0f ms\n",
            sv.m1 ? "ON" : "OFF", sv.m1c.admitted, sv.m1c.sameIter, sv.m1c.rejected, sv.m1c.stopped, sv.m1c.scans,
            sv.m1c.noFree, sv.m1c.empty, sv.profiling ? sv.m1c.ms : 0.0);
    sv.decoderOn();  // a call that decoded nothing still says whether the thread could run
    fflush(stderr);
    // Queued jobs point at streams inside the slots, so the thread is drained and joined before
    // any slot is released below.
    decoderStop(&sv.dec);
    // A prompt can still be half prefilled here if the loop ended on a failed Talker step; its
    // request is answered before the remaining state goes.
    if (sv.sliced.active) {
        uint64_t id = sv.sliced.id;
        sv.dropSliced();
        if (id != 0) ops->on_done(ops->user, id, nullptr, 0);
    }
    if (sv.slice != 0)
        fprintf(stderr,
                "[ADMSLICE] v=1 pid=%d slice=%d idle_slicing=%d sliced_requests=%lld slices=%lld mean_slices=%.2f "
                "inline_requests=%lld\n",
                (int)getpid(), abs(sv.slice), sv.slice < 0 ? 1 : 0, sv.slicedRequests, sv.slices,
                sv.slicedRequests > 0 ? (double)sv.slices / (double)sv.slicedRequests : 0.0, sv.inlineRequests);
    helperStop(&sv.helper);
    // Covers the slots that are already free as well, which releaseSlot allows, so nothing a slot
    // still owns outlives the call.
    for (int s = 0; s < sv.S; ++s) sv.releaseSlot(s);
    free(sv.gateMask);
    qwen_batch_free(sv.batch);
    return 0;
}

}  // extern "C"
