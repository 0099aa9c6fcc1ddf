// Exports: a whole text into one WAV file in the authorised export folder, idempotent by request id.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/json_reader.h"
#include "tts-service/service_state.h"

namespace {

// Accepts 1 to 128 characters from letters, digits, and - . : _ and refuses everything else.
// Quotes and backslashes therefore never get into the idempotency table through a request id.
// "job:2024_a.1" passes; an empty string or one with a space fails.
bool request_id_valid(const char* s) {
    size_t n = strlen(s);
    if (n < 1 || n > 128) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_'))
            return false;
    }
    return true;
}

// Fills out with 64 lowercase hex digits of a SHA-256 over the request's fields, so that a
// repeated request_id can be compared with the export it first named. out is set to an empty
// string first and stays empty when the digest cannot be made.
void make_export_fingerprint(const char* text, size_t length, const char* locale, const char* voice_id,
                             const char* format, const char* destination, char out[65]) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char d[32];
    unsigned int dl = 0;
    out[0] = '\0';
    if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1) {
        EVP_DigestUpdate(md, text, length);
        // Hashing strlen + 1 bytes takes in each string's terminator, which keeps neighbouring
        // fields apart: locale "ab" with voice "c" gives other bytes than "a" with "bc".
        EVP_DigestUpdate(md, locale, strlen(locale) + 1);
        EVP_DigestUpdate(md, voice_id, strlen(voice_id) + 1);
        EVP_DigestUpdate(md, format, strlen(format) + 1);
        EVP_DigestUpdate(md, destination, strlen(destination) + 1);
        if (EVP_DigestFinal_ex(md, d, &dl) == 1 && dl == 32)
            for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    }
    EVP_MD_CTX_free(md);
}

// States in which an export still has work ahead. The answer decides two things: such an entry is
// not evicted from the request history, and a replay of it is answered with 202 instead of 200.
// Any other string, "completed" or "cancelled" for example, counts as ended.
bool running_state(const char* s) {
    return strcmp(s, "generating") == 0 || strcmp(s, "paused") == 0 || strcmp(s, "cancelling") == 0 ||
           strcmp(s, "finalizing") == 0;
}

// Linear scan of the shared table. The pointer leads into the table itself, and a later
// reservation may reuse that entry, so hold state_lock for as long as the pointer is used.
export_idempotency_entry* export_idem_by_request(const char* request_id) {
    for (export_idempotency_entry& e : export_idempotency_entries)
        if (e.in_use && strcmp(e.request_id, request_id) == 0) return &e;
    return nullptr;
}

// Picks a free entry first, else the ended one with the lowest sequence, and returns null when
// every entry is still running. With ended entries 7 and 9 and a running 3, it returns 7. The
// caller overwrites the result, after which the evicted request_id is unknown and would start a
// new export.
export_idempotency_entry* export_idem_reserve_locked() {
    for (export_idempotency_entry& e : export_idempotency_entries)
        if (!e.in_use) return &e;
    export_idempotency_entry* oldest = nullptr;
    for (export_idempotency_entry& e : export_idempotency_entries)
        if (!running_state(e.state) && (!oldest || e.sequence < oldest->sequence)) oldest = &e;
    return oldest;
}

// A snapshot of progress in seconds, plus two ratios of generation time to audio time: 0.5 means
// one second of audio took half a second to make. has_current tells a missing recent sample from a
// ratio of 0.
struct export_figures {
    double audio, generation, elapsed, current, overall;
    bool has_current;
};

// Computes the figures from the session, so state_lock must be held. Segment durations start at 0
// from calloc, so unfinished segments add nothing to the sum. elapsed counts from started_at and
// includes time spent paused.
export_figures slot_figures_locked(const timespec& now) {
    export_figures f{};
    for (uint64_t i = 0; i < session.segment_count; ++i) f.audio += session.segment_audio_seconds[i];
    f.generation = session.export_generation_seconds;
    f.elapsed = seconds_between(session.started_at, now);
    double rg = 0, ra = 0;
    for (uint32_t i = 0; i < session.recent_count; ++i) {
        rg += session.recent_generation_seconds[i];
        ra += session.recent_audio_seconds[i];
    }
    // Ratio of the sums, not the mean of the ratios, so long segments weigh more: 1 s for 2 s of
    // audio and 3 s for 8 s give 4 / 10 = 0.4. No audio yet gives 0 instead of a division by zero.
    f.current = ra > 0 ? rg / ra : 0;
    f.has_current = session.recent_count > 0;
    f.overall = f.audio > 0 ? f.generation / f.audio : 0;
    return f;
}

// There is a single session, shared with tasks that are not exports, so the id alone is not
// enough: the session must be active and be an export. Needs state_lock.
bool find_export_locked(const char* id) {
    return session.active && session.is_export && strcmp(session.task_id, id) == 0;
}

}  // namespace

// Accepts one plain file name ending in lowercase ".wav". The stem may hold letters, digits, _ and
// -, so a slash or a further dot is refused and the name cannot lead out of the folder it is
// appended to. "a.wav" (5 characters) is the shortest; "../a.wav" and "a.WAV" fail.
bool safe_export_name(const char* name) {
    size_t n = strlen(name);
    if (n < 5 || n > 255 || strcmp(name + n - 4, ".wav") != 0) return false;
    for (size_t i = 0; i + 4 < n; ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    }
    return true;
}

// Copies the live session's state and figures into its history entry, from which status requests
// and replays are answered once the session is gone. Call it under state_lock after a state
// change. It does nothing for exports created without a request_id.
void export_idem_sync_session_locked() {
    if (!session.active || !session.is_export || !session.export_request_id[0]) return;
    export_idempotency_entry* e = export_idem_by_request(session.export_request_id);
    // The entry must name this very export; otherwise the session would overwrite the record of
    // another one.
    if (!e || strcmp(e->export_id, session.task_id) != 0) return;
    export_figures f = slot_figures_locked(mono_now());
    snprintf(e->state, sizeof e->state, "%s", session.state);
    e->total_lines = session.text.total_lines;
    e->total_clauses = session.text.total_clauses;
    e->completed_lines = session.completed_lines;
    e->completed_clauses = session.completed_clauses;
    e->generated_audio_seconds = f.audio;
    e->generation_seconds = f.generation;
    e->elapsed_seconds = f.elapsed;
    e->current_rtf = f.current;
    e->overall_rtf = f.overall;
    e->has_initial_rtf = session.has_initial_rtf;
    e->initial_rtf = session.initial_rtf;
    snprintf(e->rtf_source, sizeof e->rtf_source, "%s",
             session.rtf_source[0] ? session.rtf_source : "task_initial_sample");
    // output_file stays empty until completion, and the status reply turns an empty one into null.
    if (strcmp(session.state, "completed") == 0)
        snprintf(e->output_file, sizeof e->output_file, "%s", session.export_destination);
    snprintf(e->error_code, sizeof e->error_code, "%s", session.export_error_code);
}

// Creates an export in stages: parse and validate, index the text, answer a replay, admit the
// task, fill the session, create its files, record the request. Validation and indexing run
// outside state_lock; everything from the replay lookup to the work signal runs in one hold of it,
// so two requests with the same id cannot both start an export.
void make_export(const char* p, size_t n) {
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
    // These defaults hold for absent fields. The empty destination fails safe_export_name, which
    // makes that field mandatory, while locale and output_format may be left out.
    char locale[16] = "auto", destination[256] = "", format[16] = "wav", voice_id[128] = "",
         request_id[129] = "";
    // Tells an absent request_id from one that was sent: a sent but empty id is refused, an absent
    // one just turns idempotency off.
    int hr;
    bool bad = optional_string(p, n, "locale", locale, sizeof locale) < 0 ||
               optional_string(p, n, "destination", destination, sizeof destination) < 0 ||
               optional_string(p, n, "output_format", format, sizeof format) < 0 ||
               optional_string(p, n, "voice_id", voice_id, sizeof voice_id) < 0 ||
               (hr = optional_string(p, n, "request_id", request_id, sizeof request_id)) < 0 ||
               (hr == 1 && !request_id_valid(request_id));
    // A speaking_rate of the wrong type is a malformed request (400); a well-formed number is
    // understood but refused (422). Any number is refused, 1.0 included.
    int hs = bad ? 0 : json_object_has_key(p, n, "speaking_rate");
    double rate;
    if (!bad && hs == 1 && json_object_get_number(p, n, "speaking_rate", &rate) != 1) bad = true;
    if (bad || hs < 0) {
        free(text);
        error_reply(400, "INVALID_PARAMETER", "export field has an invalid JSON type or value", false);
        return;
    }
    if (hs == 1) {
        free(text);
        error_reply(422, "UNSUPPORTED_SPEAKING_RATE", "adapter does not support native speaking rate", false);
        return;
    }
    if (!is_supported_locale(locale) || strcmp(format, "wav") != 0 || !safe_export_name(destination)) {
        free(text);
        error_reply(400, "INVALID_PARAMETER", "locale, WAV output format, or destination filename is invalid",
                    false);
        return;
    }
    // The lock covers just the reading of the two roots and is dropped before the text is hashed
    // and indexed, so a long text does not hold up other users of the state.
    pthread_mutex_lock(&state_lock);
    bool configured = export_root[0] && export_tmp_root[0];
    pthread_mutex_unlock(&state_lock);
    if (!configured) {
        free(text);
        error_reply(422, "EXPORT_NOT_CONFIGURED", "an authorized export root is required", false);
        return;
    }
    char fingerprint[65] = "";
    // Defaults are already filled in, so a request that omits locale and one that sends "auto" get
    // the same fingerprint. The voice id is hashed as requested, not as the active voice resolves
    // it.
    if (request_id[0])
        make_export_fingerprint(text, text_len, locale, voice_id, format, destination, fingerprint);
    text_index index;
    text_segment* segs = nullptr;
    uint64_t seg_count = 0;
    if (!index_task_text(text, text_len, &index, &segs, &seg_count)) return;
    // For exits before the session takes over segs and index. After the hand-over the error paths
    // call session_clear_locked instead; using both would free the same memory twice.
    auto release = [&] {
        free(segs);
        text_index_dispose(&index);
    };
    char out[512];
    pthread_mutex_lock(&state_lock);
    // The replay lookup comes before admission, so repeating a request whose export is still
    // running returns that export instead of being judged as a new task.
    if (request_id[0]) {
        export_idempotency_entry* e = export_idem_by_request(request_id);
        if (e) {
            bool same = strcmp(e->fingerprint, fingerprint) == 0;
            bool running = running_state(e->state);
            // The answer and both flags are taken while the lock is held, since the entry may
            // change or be reused once it is released.
            snprintf(out, sizeof out, "{\"export_id\":\"%s\",\"state\":\"%s\",\"replayed\":true}",
                     e->export_id, e->state);
            pthread_mutex_unlock(&state_lock);
            release();
            if (!same)
                error_reply(409, "REQUEST_ID_CONFLICT", "request_id was already used for a different export",
                            false);
            else
                reply(running ? 202 : 200, out);
            return;
        }
    }
    if (!admit_new_task_locked(voice_id, "activate voice_id before creating an export",
                               "register or configure a reference voice before exporting")) {
        pthread_mutex_unlock(&state_lock);
        release();
        return;
    }
    // calloc's zeros matter: they mark each segment as not ready, with no audio and an empty path.
    int32_t* ready = (int32_t*)calloc(seg_count, sizeof(int32_t));
    double* audio = (double*)calloc(seg_count, sizeof(double));
    segment_path* paths = (segment_path*)calloc(seg_count, sizeof(segment_path));
    if (!ready || !audio || !paths) {
        free(ready);
        free(audio);
        free(paths);
        pthread_mutex_unlock(&state_lock);
        release();
        error_reply(500, "INTERNAL", "out of memory", false);
        return;
    }
    // From here the session owns index, segs and the three arrays.
    session.is_export = 1;
    session.generation_epoch = 1;
    session.text = index;
    session.segments = segs;
    session.segment_count = seg_count;
    session.segment_ready = ready;
    session.segment_audio_seconds = audio;
    session.segment_paths = paths;
    session.playback_speed = 1.0;
    session.active = 1;
    session.cache_ttl_seconds = 3600;
    session.last_activity = mono_now();
    session.started_at = session.last_activity;
    snprintf(session.locale, sizeof session.locale, "%s", locale);
    snprintf(session.state, sizeof session.state, "generating");
    snprintf(session.export_destination, sizeof session.export_destination, "%s", destination);
    // The id has to exist before the paths below, because the session directory and the part file
    // are named after it.
    make_id(session.task_id);
    if (active_voice_index >= 0)
        snprintf(session.voice_id, sizeof session.voice_id, "%s", voices[active_voice_index].voice_id);
    session.voice_version = active_voice_version;
    snprintf(session.export_request_id, sizeof session.export_request_id, "%s", request_id);
    snprintf(session.export_fingerprint, sizeof session.export_fingerprint, "%s", fingerprint);
    apply_benchmark_seed_locked();
    snprintf(session.dir, sizeof session.dir, "%s/sessions/%s", cache_root, session.task_id);
    // The final path lies in the export root, but the audio is first collected in a part file
    // under the temporary root, so an unfinished export does not appear under its destination
    // name.
    snprintf(session.export_output_path, sizeof session.export_output_path, "%s/%s", export_root,
             destination);
    snprintf(session.export_part_path, sizeof session.export_part_path, "%s/%s.wav.part", export_tmp_root,
             session.task_id);
    // O_EXCL makes open fail if the part file already exists, and O_NOFOLLOW refuses a symbolic
    // link as the last path component.
    int fd = open(session.export_part_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    // An empty path records that this request created no part file, so there is none to remove;
    // the directory path below is blanked for the same reason.
    if (!ok) session.export_part_path[0] = '\0';
    if (ok && mkdir(session.dir, 0700) != 0) {
        session.dir[0] = '\0';
        ok = false;
    }
    if (ok) {
        char zero[44] = {0};
        ok = write(fd, zero, 44) == 44;
    }
    // Closes the descriptor also when mkdir or write failed, and counts a failing close as an I/O
    // error because it can report a delayed write failure.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        session_clear_locked();
        pthread_mutex_unlock(&state_lock);
        error_reply(500, "EXPORT_IO_ERROR", "could not create export temporary output", true);
        return;
    }
    // An entry is reserved after the files exist, so a failed start neither uses up a slot nor
    // evicts an older record.
    if (request_id[0]) {
        export_idempotency_entry* e = export_idem_reserve_locked();
        if (!e) {
            session_clear_locked();
            pthread_mutex_unlock(&state_lock);
            error_reply(503, "IDEMPOTENCY_CAPACITY", "export request history is full", true);
            return;
        }
        memset(e, 0, sizeof *e);
        e->in_use = 1;
        e->sequence = ++export_idempotency_sequence;
        snprintf(e->request_id, sizeof e->request_id, "%s", request_id);
        snprintf(e->fingerprint, sizeof e->fingerprint, "%s", fingerprint);
        snprintf(e->export_id, sizeof e->export_id, "%s", session.task_id);
        snprintf(e->state, sizeof e->state, "generating");
        // Needs the request_id and export_id set just above; without them the sync would not find
        // or accept the entry. It fills in the totals and the figures.
        export_idem_sync_session_locked();
    }
    // publish_event takes event_lock while state_lock is held. Code holding event_lock must
    // therefore not wait for state_lock, or the two could deadlock.
    publish_event(session.task_id, "export.progress", "\"status\":\"generating\",\"completed_clauses\":0");
    snprintf(out, sizeof out,
             "{\"export_id\":\"%s\",\"state\":\"generating\",\"total_lines\":%llu,\"total_clauses\":%llu}",
             session.task_id, (unsigned long long)session.text.total_lines,
             (unsigned long long)session.text.total_clauses);
    broadcast_work_ready_locked();
    pthread_mutex_unlock(&state_lock);
    reply(202, out);
}

// Answers from the live session if it holds this export, else from the request history. An export
// created without a request_id has no history entry, so it is reported as not found once its
// session is gone.
void get_export_status(const char* id) {
    timespec now = mono_now();
    char out[1024];
    size_t pos = 0;
    // Writes null for a ratio that has no data yet, so that a client does not read it as a
    // measured 0.
    auto ratio = [&](bool present, double v) {
        if (present)
            buf_append(out, sizeof out, &pos, "%.4f", v);
        else
            buf_append(out, sizeof out, &pos, "null");
    };
    pthread_mutex_lock(&state_lock);
    if (find_export_locked(id)) {
        export_idem_sync_session_locked();
        // A status poll counts as activity on the session.
        session.last_activity = now;
        export_figures f = slot_figures_locked(now);
        buf_append(out, sizeof out, &pos,
                   "{\"export_id\":\"%s\",\"state\":\"%s\",\"total_lines\":%llu,\"total_clauses\":%llu,"
                   "\"completed_lines\":%llu,"
                   "\"completed_clauses\":%llu,\"generated_audio_seconds\":%.3f,\"generation_seconds\":%.3f,"
                   "\"elapsed_seconds\":%.3f,\"initial_rtf\":",
                   session.task_id, session.state, (unsigned long long)session.text.total_lines,
                   (unsigned long long)session.text.total_clauses,
                   (unsigned long long)session.completed_lines, (unsigned long long)session.completed_clauses,
                   f.audio, f.generation, f.elapsed);
        ratio(session.has_initial_rtf, session.initial_rtf);
        buf_append(out, sizeof out, &pos, ",\"current_rtf\":");
        ratio(f.has_current, f.current);
        buf_append(out, sizeof out, &pos, ",\"overall_rtf\":");
        ratio(f.audio > 0, f.overall);
        buf_append(out, sizeof out, &pos, ",\"rtf_source\":\"%s\",\"output_file\":",
                   session.rtf_source[0] ? session.rtf_source : "task_initial_sample");
        if (strcmp(session.state, "completed") == 0)
            buf_append(out, sizeof out, &pos, "\"%s\"", session.export_destination);
        else
            buf_append(out, sizeof out, &pos, "null");
        buf_append(out, sizeof out, &pos, ",\"error_code\":");
        if (session.export_error_code[0])
            buf_append(out, sizeof out, &pos, "\"%s\"}", session.export_error_code);
        else
            buf_append(out, sizeof out, &pos, "null}");
        pthread_mutex_unlock(&state_lock);
        reply(200, out);
        return;
    }
    // These figures are those of the last sync, so elapsed_seconds no longer grows here.
    for (const export_idempotency_entry& e : export_idempotency_entries) {
        if (!e.in_use || strcmp(e.export_id, id) != 0) continue;
        buf_append(out, sizeof out, &pos,
                   "{\"export_id\":\"%s\",\"state\":\"%s\",\"total_lines\":%llu,\"total_clauses\":%llu,"
                   "\"completed_lines\":%llu,"
                   "\"completed_clauses\":%llu,\"generated_audio_seconds\":%.3f,\"generation_seconds\":%.3f,"
                   "\"elapsed_seconds\":%.3f,\"initial_rtf\":",
                   e.export_id, e.state, (unsigned long long)e.total_lines,
                   (unsigned long long)e.total_clauses, (unsigned long long)e.completed_lines,
                   (unsigned long long)e.completed_clauses, e.generated_audio_seconds, e.generation_seconds,
                   e.elapsed_seconds);
        ratio(e.has_initial_rtf, e.initial_rtf);
        buf_append(out, sizeof out, &pos, ",\"current_rtf\":");
        // The entry keeps no flag for recent samples, so the presence of any generated audio
        // decides whether the ratio is shown.
        ratio(e.generated_audio_seconds > 0, e.current_rtf);
        buf_append(out, sizeof out, &pos, ",\"overall_rtf\":");
        ratio(e.generated_audio_seconds > 0, e.overall_rtf);
        buf_append(out, sizeof out, &pos, ",\"rtf_source\":\"%s\",\"output_file\":", e.rtf_source);
        if (e.output_file[0])
            buf_append(out, sizeof out, &pos, "\"%s\"", e.output_file);
        else
            buf_append(out, sizeof out, &pos, "null");
        buf_append(out, sizeof out, &pos, ",\"error_code\":");
        if (e.error_code[0])
            buf_append(out, sizeof out, &pos, "\"%s\"}", e.error_code);
        else
            buf_append(out, sizeof out, &pos, "null}");
        pthread_mutex_unlock(&state_lock);
        reply(200, out);
        return;
    }
    pthread_mutex_unlock(&state_lock);
    error_reply(404, "NOT_FOUND", "export not found", false);
}

// Applies pause, resume or cancel to the live export. Pause needs "generating", resume needs
// "paused" and cancel takes either; any other pair is refused with 409, including a second pause
// or an unknown action.
void control_export(const char* id, const char* p, size_t n) {
    char action[16];
    if (json_object_get_string(p, n, "action", action, sizeof action) != 1) {
        error_reply(400, "INVALID_CONTROL", "action is required", false);
        return;
    }
    pthread_mutex_lock(&state_lock);
    if (!find_export_locked(id)) {
        pthread_mutex_unlock(&state_lock);
        error_reply(404, "NOT_FOUND", "export not found", false);
        return;
    }
    bool ok = true, ended = false;
    if (strcmp(action, "pause") == 0 && strcmp(session.state, "generating") == 0) {
        snprintf(session.state, sizeof session.state, "paused");
    } else if (strcmp(action, "resume") == 0 && strcmp(session.state, "paused") == 0) {
        snprintf(session.state, sizeof session.state, "generating");
    } else if (strcmp(action, "cancel") == 0 &&
               (strcmp(session.state, "generating") == 0 || strcmp(session.state, "paused") == 0)) {
        session.stop_requested = 1;
        // A busy worker still has a segment under way, so the export goes to "cancelling" and its
        // part file is left alone. With an idle worker it ends at once and the part file is
        // removed here.
        if (session.worker_busy) {
            snprintf(session.state, sizeof session.state, "cancelling");
        } else {
            snprintf(session.state, sizeof session.state, "cancelled");
            if (session.export_part_path[0]) unlink(session.export_part_path);
            ended = true;
        }
    } else {
        ok = false;
    }
    if (!ok) {
        pthread_mutex_unlock(&state_lock);
        error_reply(409, "INVALID_STATE", "export cannot perform this action in its current state", false);
        return;
    }
    char data[64];
    snprintf(data, sizeof data, "\"status\":\"%s\"", session.state);
    publish_event(session.task_id, "export.progress", data);
    // An idle worker has no segment to come back from and never looks at this export again, so the
    // export's terminal event is published here; a busy one publishes it when its segment returns.
    if (ended) publish_event(session.task_id, "task.cancelled", "\"status\":\"ended\"");
    // Runs after the state change so that the history has the new state; otherwise a replay right
    // after a cancel could still be told "generating".
    export_idem_sync_session_locked();
    // Signals the change while the lock is still held, so that a waiting worker can take up a
    // resumed export.
    broadcast_work_ready_locked();
    pthread_mutex_unlock(&state_lock);
    reply(202, "{\"accepted\":true}");
}
