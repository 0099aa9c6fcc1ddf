// Reading sessions: the seven session operations and the task-slot routines shared with exports,
// the benchmark and the generation worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/audio_wav.h"
#include "tts-service/json_reader.h"
#include "tts-service/service_state.h"

namespace {

// Exports and the benchmark use the same slot, so an id of theirs counts as not found here and the
// reading operations cannot touch them. The answer holds only while state_lock stays held.
bool find_reading_session_locked(const char* id) {
    return session.active && !session.is_export && !session.is_benchmark && strcmp(session.task_id, id) == 0;
}

// "seg" followed by decimal digits with a value of at most 1,000,000.
bool parse_segment_id(const char* s, uint64_t* out) {
    if (strncmp(s, "seg", 3) != 0 || !s[3]) return false;
    uint64_t v = 0;
    for (const char* p = s + 3; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (uint64_t)(*p - '0');
        // Testing after each digit keeps v from overflowing on a long string: it is at most
        // 1,000,000 before the next multiplication. Leading zeros are accepted, so "seg000012" and
        // "seg12" both give 12.
        if (v > 1000000) return false;
    }
    *out = v;
    return true;
}

void touch_locked() {
    session.last_activity = mono_now();
}

// Leaves session.cache_bytes alone, so the caller must correct it. Progress reports subtract the
// file's size before the call, while the file still exists, and seek sets the total to zero.
void drop_cached_segment_locked(uint64_t i) {
    if (session.segment_paths[i][0]) {
        // The sidecar's name is built from the segment's path, so both files must go before the
        // path is emptied.
        unlink_raw_sidecar(session.segment_paths[i]);
        unlink(session.segment_paths[i]);
    }
    session.segment_paths[i][0] = '\0';
    session.segment_ready[i] = 0;
    session.segment_audio_seconds[i] = 0;
    if (session.segment_generation_seconds) session.segment_generation_seconds[i] = 0;
}

// Turns the time spent generating and the length of the audio into speed hints. With 2 s spent on
// 8 s of audio, rtf is 0.25, the maximum speed 4 and the recommended one min(3, 1) = 1. At an rtf
// of 1.5 they are 0.6667 and 0.5. If either time is missing, all three are 0.
void segment_performance(uint64_t i, char* out, size_t size) {
    double gen = session.segment_generation_seconds ? session.segment_generation_seconds[i] : 0;
    double audio = session.segment_audio_seconds[i];
    double rtf = gen > 0 && audio > 0 ? gen / audio : 0;
    double max = rtf > 0 ? 1.0 / rtf : 0;
    double rec = rtf > 0 ? (0.75 / rtf < 1.0 ? 0.75 / rtf : 1.0) : 0;
    snprintf(out, size,
             "{\"generation_seconds\":%.6f,\"rtf\":%.6f,\"playback_speed_max\":%.4f,\"playback_speed_"
             "recommended\":%.4f}",
             gen, rtf, max, rec);
}

// Writes null instead of 0 for a ratio that has not been measured, so that a reader can tell the
// two apart. Append errors are not lost, since a full buffer makes the caller's later appends fail
// as well.
void append_ratio(char* buf, size_t size, size_t* pos, bool present, double value) {
    if (present)
        buf_append(buf, size, pos, "%.4f", value);
    else
        buf_append(buf, size, pos, "null");
}

}  // namespace

void format_position(char* out, size_t size, const text_clause& c, uint64_t offset) {
    snprintf(out, size, "{\"line\":%llu,\"sentence\":%llu,\"clause\":%llu,\"offset_utf8\":%llu}",
             (unsigned long long)c.line, (unsigned long long)c.sentence, (unsigned long long)c.clause,
             (unsigned long long)offset);
}

void unlink_raw_sidecar(const char* path) {
    char raw[kPathMax];
    int n = snprintf(raw, sizeof raw, "%s.raw", path);
    // A name too long for the buffer is skipped, because a truncated one could name some other
    // file. A missing sidecar does no harm, as the result of unlink is not used.
    if (n >= 0 && (size_t)n < sizeof raw) unlink(raw);
}

// Removes the task's files, frees what the slot owns and leaves it zeroed, hence inactive. Call it
// only when the worker is not busy with the slot, and publish any last event first, since task_id
// is wiped too. A finished export's output file is not removed.
void session_clear_locked() {
    if (session.segment_paths) {
        for (uint64_t i = 0; i < session.segment_count; ++i) {
            if (session.segment_paths[i][0]) {
                unlink_raw_sidecar(session.segment_paths[i]);
                unlink(session.segment_paths[i]);
            }
        }
    }
    if (session.export_part_path[0]) unlink(session.export_part_path);
    // rmdir removes only empty directories, so the segment files and the partial export have to be
    // unlinked before this.
    if (session.dir[0]) rmdir(session.dir);
    text_index_dispose(&session.text);
    free(session.segments);
    free(session.segment_audio_seconds);
    free(session.segment_generation_seconds);
    free(session.segment_ready);
    free(session.segment_paths);
    memset(&session, 0, sizeof session);
}

// Tells how many seconds the listener can go on at the current speed. With segments 2 to 4 ready
// at 4 s each, next_segment 5, an offset of 1 s in segment 2 and speed 2, the result is (12 - 1) /
// 2 = 5.5.
double session_buffer_seconds_locked() {
    if (!session.active || !session.segment_ready) return 0;
    uint64_t stop =
        session.next_segment < session.segment_count ? session.next_segment : session.segment_count;
    double sum = 0;
    // Counting stops at the first segment that is not ready, because playback cannot pass the gap
    // even if later audio is cached.
    for (uint64_t i = session.play_segment; i < stop && session.segment_ready[i]; ++i)
        sum += session.segment_audio_seconds[i];
    if (session.play_segment < session.segment_count && session.segment_ready[session.play_segment])
        sum -= session.play_offset_seconds;
    // The offset may exceed the segment's length by the small tolerance that progress reports are
    // allowed, which would make the sum negative.
    if (sum < 0) sum = 0;
    return session.playback_speed > 0 ? sum / session.playback_speed : sum;
}

// Uses the session's present epoch and voice version, so audio cached before a restart is
// announced again under the new epoch. data holds object members without the outer braces.
void publish_cached_segment_locked(uint64_t i) {
    const text_segment& s = session.segments[i];
    char perf[256], start[160], end[160], data[1000];
    segment_performance(i, perf, sizeof perf);
    format_position(start, sizeof start, s.first, s.start);
    format_position(end, sizeof end, s.last, s.end);
    snprintf(data, sizeof data,
             "\"segment_id\":\"seg%06llu\",\"generation_epoch\":%llu,\"voice_version\":%llu,\"audio_"
             "seconds\":%.3f,"
             "\"performance\":%s,\"start\":%s,\"end\":%s",
             (unsigned long long)i, (unsigned long long)session.generation_epoch,
             (unsigned long long)session.voice_version, session.segment_audio_seconds[i], perf, start, end);
    publish_event(session.task_id, "segment.ready", data);
}

// Takes over bytes on every path: they become the reply's body, or are freed when there is no
// response or one is already set. They must therefore come from malloc, and the caller must not
// use them afterwards.
void reply_owned_bytes(char* bytes, uint64_t length) {
    xpc_response* r = current_response;
    if (!r) {
        free(bytes);
        return;
    }
    if (r->set) {
        free(bytes);
        r->failed = 1;
        return;
    }
    r->status = 200;
    r->body = bytes;
    r->length = length;
    r->set = 1;
}

int session_pcm_sink(const float* samples, size_t count, void* stream) {
    return audio_wav_stream_write_float((audio_wav_stream*)stream, samples, count);
}

// Tells a running generation whether to give up. It takes state_lock itself, so the caller must
// not hold it. A null ticket counts as cancelled.
int generation_cancelled(void* ticket) {
    generation_ticket* t = (generation_ticket*)ticket;
    if (!t) return 1;
    pthread_mutex_lock(&state_lock);
    // The task id alone is not enough: seek and restart keep it but raise the epoch, which is how
    // work begun before them is told to stop.
    int stop = stopping.load() || !session.active || strcmp(session.task_id, t->task_id) != 0 ||
               session.generation_epoch != t->generation_epoch || session.stop_requested ||
               voice_change_pending.load();
    // Each check that lets generation go on also records progress, so a long segment does not look
    // like a stalled worker as long as it keeps asking.
    if (!stop) last_worker_progress = mono_now();
    pthread_mutex_unlock(&state_lock);
    return stop;
}

// Returns 0 with a NUL-terminated buffer that the caller must free, -2 for text over the limit and
// -1 for any other failure. On failure *text stays null.
int load_text_source(const char* p, size_t n, char** text, size_t* text_length) {
    *text = nullptr;
    *text_length = 0;
    int has_text = json_object_has_key(p, n, "text");
    int has_file = json_object_has_key(p, n, "text_file_path");
    // Equal answers mean that both fields are present or neither is, and exactly one is required.
    if (has_text < 0 || has_file < 0 || has_text == has_file) return -1;
    if (has_text) {
        char* buf = (char*)malloc(n + 1);
        if (!buf) return -1;
        if (json_object_get_string(p, n, "text", buf, n + 1) != 1) {
            free(buf);
            return -1;
        }
        size_t len = strlen(buf);
        if (len > kTextLimit) {
            free(buf);
            return -2;
        }
        *text = buf;
        *text_length = len;
        return 0;
    }
    char path[kPathMax];
    if (json_object_get_string(p, n, "text_file_path", path, sizeof path) != 1 || path[0] != '/') return -1;
    // O_NOFOLLOW refuses a symbolic link only as the last part of the path; links in parent
    // folders are still followed.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The check is made on the open descriptor, so it concerns the same file that is read below,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if ((uint64_t)st.st_size > kTextLimit) {
        close(fd);
        return -2;
    }
    size_t size = (size_t)st.st_size;
    char* buf = (char*)malloc(size + 1);
    if (!buf) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    int rc = 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        // End of file before size bytes means that the file shrank after fstat; it is refused
        // rather than used in part.
        if (r <= 0) {
            rc = -1;
            break;
        }
        got += (size_t)r;
    }
    // Trying for one more byte finds a file that grew after fstat, and that is reported as too
    // large. An empty file passes here with length 0 and is left for index_task_text to refuse.
    if (rc == 0) {
        char extra;
        ssize_t r;
        do {
            r = read(fd, &extra, 1);
        } while (r < 0 && errno == EINTR);
        if (r > 0)
            rc = -2;
        else if (r < 0)
            rc = -1;
    }
    close(fd);
    if (rc != 0) {
        free(buf);
        return rc;
    }
    buf[size] = '\0';
    *text = buf;
    *text_length = size;
    return 0;
}

void voice_for_new_task_locked(const char* voice_id, bool* ok, const char* not_active_message,
                               const char* required_message) {
    *ok = false;
    // A named voice must be registered and also be the active one; a new task never switches
    // voices itself. An empty voice_id means the current setup, which needs mock mode, a
    // configured ref_audio or an active voice.
    if (voice_id[0]) {
        int found = -1;
        for (uint64_t i = 0; i < voice_count; ++i) {
            if (voices[i].registered && strcmp(voices[i].voice_id, voice_id) == 0) found = (int)i;
        }
        if (found < 0) {
            error_reply(422, "VOICE_NOT_AVAILABLE", "voice_id is not registered", false);
            return;
        }
        if (found != active_voice_index) {
            error_reply(409, "VOICE_NOT_ACTIVE", not_active_message, false);
            return;
        }
    } else if (!mock_mode && !ref_audio[0] && active_voice_index < 0) {
        error_reply(422, "VOICE_REQUIRED", required_message, false);
        return;
    }
    *ok = true;
}

bool index_task_text(char* text, size_t text_length, text_index* index, text_segment** segments,
                     uint64_t* segment_count) {
    char message[128] = "";
    int built = text_index_build(text, text_length, kTextLimit, index, message, sizeof message);
    // The text is freed whether or not the build worked, so callers must not touch it after this
    // function, even when it fails.
    free(text);
    if (built != 0 || index->clause_count == 0) {
        // A successful build without clauses, as from text with nothing to speak, still leaves an
        // index to dispose of. After a failed build there is no dispose.
        if (built == 0) text_index_dispose(index);
        error_reply(400, "INVALID_TEXT", built != 0 && message[0] ? message : "text must not be empty", false);
        return false;
    }
    *segments = nullptr;
    *segment_count = 0;
    if (text_index_make_segments(index, 120, 220, segments, segment_count) != 0 || *segment_count == 0) {
        // *segments was set to null before the call, so this free is valid even when nothing was
        // allocated.
        free(*segments);
        text_index_dispose(index);
        error_reply(500, "SEGMENTATION_FAILED", "could not segment text", false);
        return false;
    }
    return true;
}

// On true the slot is empty and reserved only by state_lock, so the caller must fill it before
// unlocking, or another request could be admitted too.
bool admit_new_task_locked(const char* voice_id, const char* not_active_message, const char* required_message) {
    if (strcmp(model_state, "ready") != 0) {
        error_reply(503, "MODEL_NOT_READY", "model is not ready", true);
        return false;
    }
    bool voice_ok;
    voice_for_new_task_locked(voice_id, &voice_ok, not_active_message, required_message);
    if (!voice_ok) return false;
    if (session.active) {
        // A terminal state is not enough while worker_busy is set, because the worker may still be
        // using the arrays that clearing would free.
        if (session.worker_busy || !task_state_terminal(session.state)) {
            error_reply(409, "BUSY", "another task is active", false);
            return false;
        }
        // This comes last, so a request refused for the model or the voice leaves the finished
        // task and its cached audio in place.
        session_clear_locked();
    }
    return true;
}

// A benchmark counts only for the same locale and voice version, as either may change the speed.
// session.locale must be filled in before the call.
bool apply_benchmark_seed_locked() {
    if (has_last_benchmark && strcmp(last_benchmark_locale, session.locale) == 0 &&
        last_benchmark_voice_version == active_voice_version) {
        session.initial_rtf = last_benchmark_rtf;
        session.has_initial_rtf = 1;
        snprintf(session.rtf_source, sizeof session.rtf_source, "last_benchmark");
        return true;
    }
    return false;
}

// Parses, checks and indexes the text before taking state_lock, so a large text does not hold up
// other operations. The lock then covers admission and filling the slot as one step. Until the
// slot takes them over, every early return must free what has been built so far.
void make_session(const char* p, size_t n) {
    char* text = nullptr;
    size_t text_len = 0;
    int lr = load_text_source(p, n, &text, &text_len);
    if (lr == -2) {
        error_reply(413, "TEXT_TOO_LARGE", "text input exceeds the 64 MiB limit", false);
        return;
    }
    if (lr != 0) {
        error_reply(400, "INVALID_TEXT_SOURCE", "provide exactly one of text or an absolute text_file_path",
                    false);
        return;
    }
    char locale[16] = "auto", segver[32] = "punct-v3", voice_id[128] = "";
    double target = 30, speed = 1.0, ttl = 3600;
    // Fields that are absent keep the defaults set above; only a wrong type or an unusable value
    // makes the request bad.
    bool bad = optional_string(p, n, "locale", locale, sizeof locale) < 0 ||
               optional_string(p, n, "segmentation_version", segver, sizeof segver) < 0 ||
               optional_string(p, n, "voice_id", voice_id, sizeof voice_id) < 0;
    const char* numbers[3] = {"target_buffer_seconds", "playback_speed", "cache_ttl_seconds"};
    double* values[3] = {&target, &speed, &ttl};
    for (int i = 0; i < 3 && !bad; ++i) {
        int has = json_object_has_key(p, n, numbers[i]);
        if (has < 0 || (has == 1 && json_object_get_number(p, n, numbers[i], values[i]) != 1)) bad = true;
    }
    if (bad) {
        free(text);
        error_reply(400, "INVALID_PARAMETER", "session field has an invalid JSON type or value", false);
        return;
    }
    if (!is_supported_locale(locale)) {
        free(text);
        error_reply(422, "UNSUPPORTED_LOCALE", "locale is not supported", false);
        return;
    }
    if (strcmp(segver, "punct-v3") != 0) {
        free(text);
        error_reply(422, "UNSUPPORTED_SEGMENTATION", "segmentation_version must be punct-v3", false);
        return;
    }
    // The range tests come first so that the cast of ttl is valid. The last test refuses
    // fractions: 3600.5 becomes 3600 and no longer matches.
    if (target < 5 || target > 300 || speed < 0.5 || speed > 3 || ttl < 1 || ttl > 86400 ||
        ttl != (double)(uint32_t)ttl) {
        free(text);
        error_reply(400, "INVALID_PARAMETER", "target buffer, playback speed, or cache TTL is out of range",
                    false);
        return;
    }
    text_index index;
    text_segment* segs = nullptr;
    uint64_t seg_count = 0;
    if (!index_task_text(text, text_len, &index, &segs, &seg_count)) return;
    uint64_t* bounds = nullptr;
    size_t bound_count = 0;
    char bver[32] = "";
    int hb = json_object_get_offsets(p, n, "forced_boundaries_utf8", &bounds, &bound_count, 65536);
    int hv = optional_string(p, n, "boundary_version", bver, sizeof bver);
    bool forced = hb == 1 && hv == 1;
    // Boundaries and their version must come together or not at all. Splitting may replace segs
    // and change seg_count, so the per-segment arrays are allocated only after it.
    if (hb < 0 || hv < 0 || (hb == 1) != (hv == 1) || (hv == 1 && strcmp(bver, "utf8-v1") != 0) ||
        (forced && text_index_split_segments(&index, bounds, bound_count, &segs, &seg_count) != 0)) {
        free(bounds);
        free(segs);
        text_index_dispose(&index);
        error_reply(
            422, "INVALID_BOUNDARIES",
            "use utf8-v1 with increasing UTF-8 offsets at non-whitespace text, within normalized text",
            false);
        return;
    }
    free(bounds);
    // For use only before the slot is filled; after that session_clear_locked frees the same
    // memory, and calling both would free it twice.
    auto release = [&] {
        free(segs);
        text_index_dispose(&index);
    };
    pthread_mutex_lock(&state_lock);
    if (!admit_new_task_locked(voice_id, "activate voice_id before creating a task",
                               "register or configure a reference voice before creating a session")) {
        pthread_mutex_unlock(&state_lock);
        release();
        return;
    }
    // Zeroed memory is the right starting state: no segment is ready, and each empty path means
    // there is no file to unlink.
    double* audio = (double*)calloc(seg_count, sizeof(double));
    double* gen = (double*)calloc(seg_count, sizeof(double));
    int32_t* ready = (int32_t*)calloc(seg_count, sizeof(int32_t));
    segment_path* paths = (segment_path*)calloc(seg_count, sizeof(segment_path));
    if (!audio || !gen || !ready || !paths) {
        free(audio);
        free(gen);
        free(ready);
        free(paths);
        pthread_mutex_unlock(&state_lock);
        release();
        error_reply(500, "INTERNAL", "out of memory", false);
        return;
    }
    session.active = 1;
    session.generation_epoch = 1;
    // The index and segments now belong to the slot, so from here on a failure is undone through
    // session_clear_locked.
    session.text = index;
    session.segments = segs;
    session.segment_count = seg_count;
    session.segment_audio_seconds = audio;
    session.segment_generation_seconds = gen;
    session.segment_ready = ready;
    session.segment_paths = paths;
    session.playback_speed = speed;
    session.target_buffer_seconds = target;
    session.cache_ttl_seconds = (uint32_t)ttl;
    session.last_activity = mono_now();
    session.started_at = session.last_activity;
    snprintf(session.locale, sizeof session.locale, "%s", locale);
    snprintf(session.state, sizeof session.state, "buffering");
    make_id(session.task_id);
    if (active_voice_index >= 0)
        snprintf(session.voice_id, sizeof session.voice_id, "%s", voices[active_voice_index].voice_id);
    session.voice_version = active_voice_version;
    // Must follow the copying of the locale, which it compares with the benchmark's.
    apply_benchmark_seed_locked();
    snprintf(session.dir, sizeof session.dir, "%s/sessions/%s", cache_root, session.task_id);
    if (mkdir(session.dir, 0700) != 0) {
        // Emptied so that clearing does not rmdir a directory this call did not create, for
        // example one that already existed.
        session.dir[0] = '\0';
        session_clear_locked();
        pthread_mutex_unlock(&state_lock);
        error_reply(500, "CACHE_ERROR", "could not create session cache", true);
        return;
    }
    char data[160];
    snprintf(data, sizeof data, "\"state\":\"buffering\",\"generation_epoch\":1,\"voice_version\":%llu",
             (unsigned long long)session.voice_version);
    // Published while state_lock is held, so the worker cannot announce a segment before the
    // session itself.
    publish_event(session.task_id, "session.created", data);
    char out[512];
    // Formatted before unlocking, because afterwards the session may be deleted and its slot
    // reused.
    snprintf(out, sizeof out,
             "{\"session_id\":\"%s\",\"revision\":1,\"segmentation_version\":\"punct-v3\",\"boundary_"
             "version\":\"%s\","
             "\"total_lines\":%llu,\"total_clauses\":%llu,\"state\":\"buffering\",\"voice_version\":%llu}",
             session.task_id, forced ? "utf8-v1" : "none", (unsigned long long)session.text.total_lines,
             (unsigned long long)session.text.total_clauses, (unsigned long long)session.voice_version);
    broadcast_work_ready_locked();
    pthread_mutex_unlock(&state_lock);
    reply(201, out);
}

// Takes the listener's position, frees room in the cache and wakes the worker, which may now have
// more to generate. Nothing in the session changes until all checks have passed.
void update_session_progress(const char* id, const char* p, size_t n) {
    char seg_id[32], state[16];
    double played = 0, speed = 0, target = 0;
    uint64_t index = 0;
    if (json_object_get_string(p, n, "segment_id", seg_id, sizeof seg_id) != 1 ||
        json_object_get_string(p, n, "state", state, sizeof state) != 1 ||
        (strcmp(state, "playing") != 0 && strcmp(state, "paused") != 0) ||
        json_object_get_number(p, n, "segment_played_seconds", &played) != 1 || played < 0 ||
        json_object_get_number(p, n, "playback_speed", &speed) != 1 || speed < 0.5 || speed > 3 ||
        !parse_segment_id(seg_id, &index)) {
        error_reply(400, "INVALID_PROGRESS", "invalid playback progress", false);
        return;
    }
    int ht = json_object_has_key(p, n, "target_buffer_seconds");
    if (ht == 1 && json_object_get_number(p, n, "target_buffer_seconds", &target) != 1) {
        error_reply(400, "INVALID_PROGRESS", "target_buffer_seconds must be numeric", false);
        return;
    }
    pthread_mutex_lock(&state_lock);
    if (!find_reading_session_locked(id)) {
        pthread_mutex_unlock(&state_lock);
        error_reply(404, "NOT_FOUND", "session not found", false);
        return;
    }
    if (index >= session.segment_count || !session.segment_ready[index]) {
        pthread_mutex_unlock(&state_lock);
        error_reply(409, "SEGMENT_NOT_READY", "reported segment is not ready", true);
        return;
    }
    // The position never moves back through a report, so a late one cannot undo a newer one; going
    // back takes seek or restart.
    if (index < session.play_segment) {
        pthread_mutex_unlock(&state_lock);
        error_reply(409, "STALE_PROGRESS", "playback progress moved backwards", false);
        return;
    }
    // Allows 0.05 s for rounding in the player: for a 4 s segment 4.05 passes and 4.06 does not. A
    // target of 0 means that none was given, and the old one stays.
    if (played > session.segment_audio_seconds[index] + 0.05 + 1e-9 ||
        (target != 0 && (target < 5 || target > 300))) {
        pthread_mutex_unlock(&state_lock);
        error_reply(400, "INVALID_PROGRESS", "progress values are out of range", false);
        return;
    }
    // The offset starts again in a new segment. Within one segment it only grows: a report of 1.5
    // after 2.0 is accepted but leaves it at 2.0.
    if (index > session.play_segment) session.play_offset_seconds = 0;
    session.play_segment = index;
    if (played > session.play_offset_seconds) session.play_offset_seconds = played;
    touch_locked();
    // Dropping starts at 90% of the limit and goes on until at most 75% is used, so it does not
    // run on every report. With a limit of 1000 bytes it starts at 900 and stops at 750 or less.
    // Only segments before the reported one are dropped, oldest first.
    if (session.cache_bytes * 10 >= session_cache_limit * 9) {
        for (uint64_t i = 0; i < index && session.cache_bytes * 4 > session_cache_limit * 3; ++i) {
            if (!session.segment_ready[i]) continue;
            struct stat st;
            // The size is read before the file is removed, and is subtracted only if it fits,
            // because cache_bytes is unsigned and would wrap around.
            if (stat(session.segment_paths[i], &st) == 0 && st.st_size > 0 &&
                (uint64_t)st.st_size <= session.cache_bytes)
                session.cache_bytes -= (uint64_t)st.st_size;
            drop_cached_segment_locked(i);
        }
    }
    if (session.cache_paused && session.cache_bytes < session_cache_limit) session.cache_paused = 0;
    session.playback_speed = speed;
    if (target > 0) session.target_buffer_seconds = target;
    snprintf(session.state, sizeof session.state, "%s", state);
    // Overrides the reported state once the last segment has been played to its full length. The
    // kept offset is compared, so an earlier and larger report counts as well.
    if (index + 1 == session.segment_count &&
        session.play_offset_seconds >= session.segment_audio_seconds[index])
        snprintf(session.state, sizeof session.state, "ended");
    // Worked out after position, speed and dropped segments are up to date, since it depends on
    // all of them.
    double buffer = session_buffer_seconds_locked();
    char data[160];
    snprintf(data, sizeof data, "\"state\":\"%s\",\"buffer_seconds\":%.3f,\"generation_epoch\":%llu",
             session.state, buffer, (unsigned long long)session.generation_epoch);
    publish_event(session.task_id, "reading.buffer", data);
    broadcast_work_ready_locked();
    if (strcmp(session.state, "ended") == 0)
        publish_event(session.task_id, "task.completed", "\"status\":\"ended\"");
    pthread_mutex_unlock(&state_lock);
    char out[96];
    snprintf(out, sizeof out, "{\"accepted\":true,\"buffer_seconds\":%.3f}", buffer);
    reply(200, out);
}

// Handles restart completely in its own branch; the other actions change the state and then share
// the event and reply at the end. A seek target is parsed before the lock, but its range can be
// checked only under it.
void control_session(const char* id, const char* p, size_t n) {
    char action[16];
    if (json_object_get_string(p, n, "action", action, sizeof action) != 1) {
        error_reply(400, "INVALID_CONTROL", "action is required", false);
        return;
    }
    uint64_t target = 0;
    if (strcmp(action, "seek") == 0) {
        char seg[32];
        if (json_object_get_string(p, n, "segment_id", seg, sizeof seg) != 1 ||
            !parse_segment_id(seg, &target)) {
            error_reply(400, "INVALID_CONTROL", "seek requires a segment_id", false);
            return;
        }
    }
    pthread_mutex_lock(&state_lock);
    if (!find_reading_session_locked(id)) {
        pthread_mutex_unlock(&state_lock);
        error_reply(404, "NOT_FOUND", "session not found", false);
        return;
    }
    if (strcmp(action, "restart") == 0) {
        // Restart replays cached audio, so it is refused if the active voice has changed since the
        // session was made or if the session is about to be deleted.
        if (session.delete_pending || session.voice_version != active_voice_version) {
            pthread_mutex_unlock(&state_lock);
            error_reply(409, "CACHE_UNAVAILABLE", "cached session cannot be reused", false);
            return;
        }
        // The new epoch makes generation_cancelled stop work begun before the restart, even though
        // stop_requested is cleared here.
        session.generation_epoch++;
        session.stop_requested = 0;
        session.cache_paused = 0;
        session.next_segment = session.play_segment = 0;
        session.play_offset_seconds = 0;
        snprintf(session.state, sizeof session.state, "buffering");
        pthread_mutex_lock(&event_lock);
        // Read before anything is announced again, so that a client polling from this cursor
        // receives all the events below. event_lock is taken inside state_lock, which is the
        // required order.
        uint64_t cursor = next_event_id - 1;
        pthread_mutex_unlock(&event_lock);
        uint64_t announced = 0;
        // Announces the unbroken run of cached segments from the start, at most 24 in one go. With
        // 30 cached, 24 are announced and next_segment is left at 24.
        while (announced < session.segment_count && announced < 24 && session.segment_ready[announced]) {
            publish_cached_segment_locked(announced);
            announced++;
        }
        session.next_segment = announced;
        // With every segment announced there is nothing left to generate, so the completion event
        // is sent from here.
        if (announced == session.segment_count) {
            char data[64];
            snprintf(data, sizeof data, "\"completed_segments\":%llu",
                     (unsigned long long)session.segment_count);
            publish_event(session.task_id, "generation.completed", data);
        }
        touch_locked();
        broadcast_work_ready_locked();
        pthread_mutex_unlock(&state_lock);
        char out[128];
        snprintf(out, sizeof out, "{\"accepted\":true,\"event_cursor\":%llu,\"cached_segments\":%llu}",
                 (unsigned long long)cursor, (unsigned long long)announced);
        reply(200, out);
        return;
    }
    if (strcmp(action, "pause") == 0) {
        snprintf(session.state, sizeof session.state, "paused");
    } else if (strcmp(action, "resume") == 0) {
        snprintf(session.state, sizeof session.state, "playing");
    } else if (strcmp(action, "stop") == 0) {
        session.stop_requested = 1;
        // A busy worker still has to notice the request, so the session is only "stopping"; with
        // an idle one it ends at once and task.completed follows below.
        snprintf(session.state, sizeof session.state, session.worker_busy ? "stopping" : "ended");
    } else if (strcmp(action, "seek") == 0) {
        // Checked before anything is dropped, so a seek that is refused leaves the cache and the
        // position as they were.
        if (target >= session.segment_count) {
            pthread_mutex_unlock(&state_lock);
            error_reply(400, "INVALID_CONTROL", "seek segment is out of range", false);
            return;
        }
        // Seek throws away all cached audio, even the target's, and generation starts again from
        // the target. The byte count is zeroed along with it, and the new epoch cancels a
        // generation still running.
        for (uint64_t i = 0; i < session.segment_count; ++i) drop_cached_segment_locked(i);
        session.cache_bytes = 0;
        session.cache_paused = 0;
        session.generation_epoch++;
        session.play_segment = session.next_segment = target;
        session.play_offset_seconds = 0;
        session.stop_requested = 0;
        snprintf(session.state, sizeof session.state, "buffering");
    } else {
        pthread_mutex_unlock(&state_lock);
        error_reply(422, "UNSUPPORTED_CONTROL", "control action is not supported", false);
        return;
    }
    touch_locked();
    char data[128];
    // Unknown actions have already returned, so action is one of four plain words and needs no
    // escaping.
    snprintf(data, sizeof data, "\"action\":\"%s\",\"state\":\"%s\",\"generation_epoch\":%llu", action,
             session.state, (unsigned long long)session.generation_epoch);
    publish_event(session.task_id, "reading.state", data);
    if (strcmp(session.state, "ended") == 0)
        publish_event(session.task_id, "task.completed", "\"status\":\"ended\"");
    broadcast_work_ready_locked();
    // Copied while the lock is held, since the slot may change right after unlocking. A session
    // waiting for deletion answers 202 instead of 200.
    bool pending = session.delete_pending;
    pthread_mutex_unlock(&state_lock);
    reply(pending ? 202 : 200, "{\"accepted\":true}");
}

void get_session_segments(const char* id) {
    pthread_mutex_lock(&state_lock);
    if (!find_reading_session_locked(id)) {
        pthread_mutex_unlock(&state_lock);
        error_reply(404, "NOT_FOUND", "session not found", false);
        return;
    }
    // The largest listing allowed needs 87380 * 768 + 512 = 67,108,352 bytes, just under 64 MiB;
    // one more segment would go over.
    if (session.segment_count >= 87381) {
        pthread_mutex_unlock(&state_lock);
        error_reply(413, "RESPONSE_TOO_LARGE", "segment listing exceeds response limit", false);
        return;
    }
    // 768 bytes a segment is an estimate, so each append in the loop is still checked.
    size_t size = (size_t)session.segment_count * 768 + 512;
    char* buf = (char*)malloc(size);
    if (!buf) {
        pthread_mutex_unlock(&state_lock);
        error_reply(500, "INTERNAL", "out of memory", false);
        return;
    }
    touch_locked();
    double rg = 0, ra = 0;
    // Adds up the times before dividing, so long segments weigh more than short ones. 1 s for 2 s
    // of audio and 1 s for 8 s give 2 / 10 = 0.2, not the mean of 0.5 and 0.125.
    for (uint32_t i = 0; i < session.recent_count; ++i) {
        rg += session.recent_generation_seconds[i];
        ra += session.recent_audio_seconds[i];
    }
    double current = ra > 0 ? rg / ra : 0;
    double cached_audio = 0;
    for (uint64_t i = 0; i < session.segment_count; ++i)
        if (session.segment_ready[i]) cached_audio += session.segment_audio_seconds[i];
    double overall = cached_audio > 0 ? session.generation_seconds / cached_audio : 0;
    size_t pos = 0;
    buf_append(buf, size, &pos,
               "{\"session_id\":\"%s\",\"state\":\"%s\",\"generation_epoch\":%llu,\"voice_version\":%llu,"
               "\"cache_pressure\":%s,\"cache_bytes\":%llu,\"initial_rtf\":",
               session.task_id, session.state, (unsigned long long)session.generation_epoch,
               (unsigned long long)session.voice_version, session.cache_paused ? "true" : "false",
               (unsigned long long)session.cache_bytes);
    append_ratio(buf, size, &pos, session.has_initial_rtf, session.initial_rtf);
    buf_append(buf, size, &pos, ",\"current_rtf\":");
    append_ratio(buf, size, &pos, session.recent_count > 0 && current > 0, current);
    buf_append(buf, size, &pos, ",\"overall_rtf\":");
    append_ratio(buf, size, &pos, cached_audio > 0, overall);
    buf_append(buf, size, &pos, ",\"rtf_source\":\"%s\",\"segments\":[",
               session.rtf_source[0] ? session.rtf_source : "task_initial_sample");
    bool first = true, overflow = false;
    for (uint64_t i = 0; i < session.segment_count && !overflow; ++i) {
        // Only cached segments are listed, so the ids may have gaps after old audio has been
        // dropped.
        if (!session.segment_ready[i]) continue;
        const text_segment& s = session.segments[i];
        char perf[256], start[160], end[160];
        segment_performance(i, perf, sizeof perf);
        format_position(start, sizeof start, s.first, s.start);
        format_position(end, sizeof end, s.last, s.end);
        size_t before = pos;
        if (buf_append(buf, size, &pos,
                       "%s{\"segment_id\":\"seg%06llu\",\"start\":%s,\"end\":%s,\"audio_seconds\":%.3f,"
                       "\"performance\":%s,"
                       "\"generation_epoch\":%llu,\"voice_version\":%llu,\"audio_url\":\"xpc://session/%s/"
                       "segments/seg%06llu\"}",
                       first ? "" : ",", (unsigned long long)i, start, end, session.segment_audio_seconds[i],
                       perf, (unsigned long long)session.generation_epoch,
                       (unsigned long long)session.voice_version, session.task_id,
                       (unsigned long long)i) != 0) {
            pos = before;
            overflow = true;
        }
        first = false;
    }
    pthread_mutex_unlock(&state_lock);
    if (overflow) {
        free(buf);
        error_reply(413, "RESPONSE_TOO_LARGE", "segment listing exceeds response limit", false);
        return;
    }
    // Also catches a failed append of the header, because a full buffer refuses everything after
    // it.
    if (buf_append(buf, size, &pos, "]}") != 0) {
        free(buf);
        error_reply(500, "INTERNAL", "response encoding failed", false);
        return;
    }
    reply_owned_bytes(buf, pos);
}

// Finds and opens the file under state_lock but reads it after unlocking, so a large segment does
// not block other operations.
void get_segment_audio(const char* session_id, const char* segment_id, int raw) {
    uint64_t index;
    if (!parse_segment_id(segment_id, &index)) {
        error_reply(404, "NOT_FOUND", "segment not found", false);
        return;
    }
    pthread_mutex_lock(&state_lock);
    int fd = -1;
    char path[kPathMax + 8];
    // The session is matched first, since the index means something only for that session's
    // arrays. Raw audio also needs diagnostic_raw_audio to be on.
    bool ok = find_reading_session_locked(session_id) && index < session.segment_count &&
              session.segment_ready[index] && (!raw || diagnostic_raw_audio);
    if (ok) {
        int n = snprintf(path, sizeof path, raw ? "%s.raw" : "%s", session.segment_paths[index]);
        // Once it is open, the data stays readable even if a seek or a delete unlinks the file
        // during the read.
        if (n >= 0 && (size_t)n < kPathMax) fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) touch_locked();
    }
    pthread_mutex_unlock(&state_lock);
    if (fd < 0) {
        error_reply(404, "NOT_READY", "audio segment is not ready or unavailable", true);
        return;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        close(fd);
        error_reply(500, "CACHE_ERROR", "could not read audio segment", true);
        return;
    }
    if (size == 0 || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        error_reply(500, "CACHE_ERROR", "invalid audio segment", true);
        return;
    }
    // The limit is 80 MiB and is checked before the buffer is allocated.
    if ((uint64_t)size > kAudioReplyLimit) {
        close(fd);
        error_reply(413, "RESPONSE_TOO_LARGE", "audio segment exceeds the XPC response limit", false);
        return;
    }
    char* buf = (char*)malloc((size_t)size);
    if (!buf) {
        close(fd);
        error_reply(500, "INTERNAL", "out of memory", false);
        return;
    }
    size_t got = 0;
    while (got < (size_t)size) {
        ssize_t r = read(fd, buf + got, (size_t)size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    // A file that turned out shorter than measured is an error, so a cut-off segment is never sent
    // as if it were whole.
    if (got != (size_t)size) {
        free(buf);
        error_reply(500, "CACHE_ERROR", "could not read audio segment", true);
        return;
    }
    // Raw audio can be fetched once: after a full read the sidecar is removed, and a repeated
    // request gets 404 unless the file has been written again.
    if (raw) unlink(path);
    reply_owned_bytes(buf, (uint64_t)size);
}

void delete_session(const char* id) {
    pthread_mutex_lock(&state_lock);
    if (!find_reading_session_locked(id)) {
        pthread_mutex_unlock(&state_lock);
        error_reply(404, "NOT_FOUND", "session not found", false);
        return;
    }
    // The worker may still be using the slot's memory, so it is only marked here, and
    // stop_requested makes generation_cancelled end the running work. Both branches answer 202.
    if (session.worker_busy) {
        session.delete_pending = 1;
        session.stop_requested = 1;
        snprintf(session.state, sizeof session.state, "stopping");
    } else {
        // Must come before clearing, which wipes the task_id that the event carries.
        publish_event(session.task_id, "task.completed", "\"status\":\"ended\"");
        session_clear_locked();
    }
    broadcast_work_ready_locked();
    pthread_mutex_unlock(&state_lock);
    reply(202, "{\"deleted\":true}");
}
