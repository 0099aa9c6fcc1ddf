// "benchmark.run": synthesises a fixed sentence several times through the worker and answers the
// measured real-time factor within the same call.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/json_reader.h"
#include "tts-service/service_state.h"

namespace {

// Any locale other than "en-US" and "zh-TW", including the default "auto", gets the Simplified
// Chinese sentence.
const char* sample_for(const char* locale) {
    if (strcmp(locale, "en-US") == 0)
        return "This fixed sample measures speech generation speed for Tessaril.";
    if (strcmp(locale, "zh-TW") == 0) return "這段固定文字用於測量 Tessaril 語音合成速度。";
    return "这段固定文字用于测量 Tessaril 语音合成速度。";
}

}  // namespace

// Runs the benchmark as an ordinary session: it fills the shared session under state_lock, wakes
// the threads waiting on work_ready, then blocks on that same condition until the task ends. The
// caller's thread is therefore held for the whole run, and the result goes out as the reply to
// this call.
void benchmark_request(const char* p, size_t n) {
    char locale[16] = "auto";
    double samples = 3;
    // A missing "samples" (0) keeps the default of 3, a present one (1) must be a number, and a
    // negative result rejects the request.
    int hs = json_object_has_key(p, n, "samples");
    if (optional_string(p, n, "locale", locale, sizeof locale) < 0 || hs < 0 ||
        (hs == 1 && json_object_get_number(p, n, "samples", &samples) != 1)) {
        error_reply(400, "INVALID_PARAMETER", "benchmark fields have an invalid JSON type", false);
        return;
    }
    // The cast comparison rejects fractions: 3 passes, while 2.5 becomes 2 and is refused.
    if (!is_supported_locale(locale) || samples < 1 || samples > 10 || samples != (double)(int)samples) {
        error_reply(400, "INVALID_PARAMETER", "benchmark locale or samples is out of range", false);
        return;
    }
    const char* sentence = sample_for(locale);
    text_index index;
    if (text_index_build(sentence, strlen(sentence), 4096, &index, nullptr, 0) != 0) {
        error_reply(500, "BENCHMARK_ERROR", "could not prepare built-in benchmark sample", false);
        return;
    }
    text_segment* segs = nullptr;
    uint64_t seg_count = 0;
    if (text_index_make_segments(&index, 120, 220, &segs, &seg_count) != 0 || seg_count == 0) {
        // segs starts as null, so freeing it is valid even when segmentation failed before
        // allocating.
        free(segs);
        text_index_dispose(&index);
        error_reply(500, "BENCHMARK_ERROR", "could not segment benchmark sample", false);
        return;
    }
    pthread_mutex_lock(&state_lock);
    // The reason is kept in a variable so that the lock is released and the buffers are freed
    // before the reply is sent.
    const char* refusal = nullptr;
    if (strcmp(model_state, "ready") != 0)
        refusal = "model";
    else if (!mock_mode && !ref_audio[0] && active_voice_index < 0)
        refusal = "voice";
    else if (session.active && (session.worker_busy || !task_state_terminal(session.state)))
        refusal = "busy";
    if (refusal) {
        pthread_mutex_unlock(&state_lock);
        free(segs);
        text_index_dispose(&index);
        if (strcmp(refusal, "model") == 0)
            error_reply(503, "MODEL_NOT_READY", "model is not ready", true);
        else if (strcmp(refusal, "voice") == 0)
            error_reply(422, "VOICE_REQUIRED", "configure a reference voice before benchmarking", false);
        else
            error_reply(409, "BUSY", "another task is active", false);
        return;
    }
    if (session.active) session_clear_locked();
    // seg_count is at least 1 here, so a null result means that memory ran out and not that
    // nothing was requested.
    int32_t* ready = (int32_t*)calloc(seg_count, sizeof(int32_t));
    double* audio = (double*)calloc(seg_count, sizeof(double));
    segment_path* paths = (segment_path*)calloc(seg_count, sizeof(segment_path));
    if (!ready || !audio || !paths) {
        free(ready);
        free(audio);
        free(paths);
        pthread_mutex_unlock(&state_lock);
        free(segs);
        text_index_dispose(&index);
        error_reply(500, "INTERNAL", "out of memory", false);
        return;
    }
    session.active = 1;
    session.is_benchmark = 1;
    session.generation_epoch = 1;
    // From here the session holds the index, the segments and the three arrays. Later paths must
    // not free them one by one; the mkdir failure path leaves that to session_clear_locked.
    session.text = index;
    session.segments = segs;
    session.segment_count = seg_count;
    session.segment_ready = ready;
    session.segment_audio_seconds = audio;
    session.segment_paths = paths;
    session.playback_speed = 1.0;
    session.benchmark_samples = (uint32_t)samples;
    // One run more than the requested samples: the default of 3 gives 4 runs.
    session.benchmark_runs = (uint32_t)samples + 1;
    session.benchmark_voice_version = active_voice_version;
    session.cache_ttl_seconds = 3600;
    session.last_activity = mono_now();
    session.started_at = session.last_activity;
    snprintf(session.locale, sizeof session.locale, "%s", locale);
    snprintf(session.state, sizeof session.state, "running");
    make_id(session.task_id);
    snprintf(session.dir, sizeof session.dir, "%s/sessions/%s", cache_root, session.task_id);
    if (mkdir(session.dir, 0700) != 0) {
        // The path is blanked before clearing because mkdir did not create a directory for this
        // session.
        session.dir[0] = '\0';
        session_clear_locked();
        pthread_mutex_unlock(&state_lock);
        error_reply(500, "CACHE_ERROR", "could not create benchmark cache", true);
        return;
    }
    // Waiting releases state_lock, so the session may be cleared or replaced meanwhile; this copy
    // of the id tells whether it is still the same task.
    char task[37];
    snprintf(task, sizeof task, "%s", session.task_id);
    publish_event(task, "benchmark.progress", "\"completed_samples\":0");
    broadcast_work_ready_locked();
    // The deadline is an absolute time, so repeated wake-ups share one limit of 300 seconds
    // instead of restarting it.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 300;
    // A cleared or replaced session also counts as finished; otherwise this call would go on
    // waiting for the state of someone else's task.
    auto finished = [&] {
        return !session.active || strcmp(session.task_id, task) != 0 ||
               strcmp(session.state, "completed") == 0 || strcmp(session.state, "failed") == 0;
    };
    while (!finished() && !stopping.load()) {
        if (pthread_cond_timedwait(&work_ready, &state_lock, &deadline) == ETIMEDOUT) break;
    }
    // Checked again after the loop, so a run that completed just as the wait timed out is still
    // reported as a success.
    bool ours = session.active && strcmp(session.task_id, task) == 0;
    if (ours && strcmp(session.state, "completed") == 0 && !stopping.load()) {
        // Generation time divided by audio time: 6 s spent on 12 s of audio gives 0.5. With no
        // audio the factor is 0, and the speeds below become 0 too.
        double rtf = session.benchmark_audio_seconds > 0
                         ? session.benchmark_generation_seconds / session.benchmark_audio_seconds
                         : 0;
        has_last_benchmark = 1;
        snprintf(last_benchmark_locale, sizeof last_benchmark_locale, "%s", locale);
        // Uses the voice version captured at the start, which is the one the measurement belongs
        // to even if the active voice has changed since.
        last_benchmark_voice_version = session.benchmark_voice_version;
        last_benchmark_rtf = rtf;
        char data[128];
        snprintf(data, sizeof data, "\"status\":\"completed\",\"rtf\":%.6f,\"samples\":%u", rtf,
                 session.benchmark_samples);
        publish_event(task, "task.completed", data);
        char out[512];
        // A factor of 0.5 gives speeds of 2.0, 1.6 and 1.5.
        double t = rtf > 0 ? 1.0 / rtf : 0, r = rtf > 0 ? 0.8 / rtf : 0, c = rtf > 0 ? 0.75 / rtf : 0;
        snprintf(
            out, sizeof out,
            "{\"rtf\":%.6f,\"theoretical_max_playback_speed\":%.4f,\"recommended_max_playback_speed\":%.4f,"
            "\"conservative_max_playback_speed\":%.4f,\"locale\":\"%s\",\"samples\":%u,\"generation_"
            "seconds\":%.4f,"
            "\"audio_seconds\":%.4f,\"initial_rtf\":null,\"rtf_source\":\"benchmark_request\"}",
            rtf, t, r, c, locale, session.benchmark_samples, session.benchmark_generation_seconds,
            session.benchmark_audio_seconds);
        pthread_mutex_unlock(&state_lock);
        reply(200, out);
        return;
    }
    // Reached on time-out or service stop: the task is marked failed and waiters are woken so that
    // they see the stop request. A session that now belongs to another task is left alone.
    if (ours && strcmp(session.state, "running") == 0) {
        session.stop_requested = 1;
        snprintf(session.state, sizeof session.state, "failed");
        broadcast_work_ready_locked();
    }
    bool stop = stopping.load() != 0;
    pthread_mutex_unlock(&state_lock);
    error_reply(stop ? 503 : 500, "BENCHMARK_FAILED", "benchmark did not complete", true);
}
