// The voice registry: reference recordings and voice profiles registered for this process, and the
// hand-over of a voice change to the generation worker.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tts-service/json_reader.h"
#include "tts-service/service_state.h"
#include "tts-service/voice_profile.h"

namespace {

// Each limit is applied to the size from stat and again to the bytes actually copied, which
// catches a file that grows in between.
constexpr uint64_t kWavLimit = 2097152ull;
constexpr uint64_t kProfileLimit = 67108864ull;

// Hashes the contents alone, so the same recording under two names gives the same 64 digits. The
// out buffer is complete only when 0 is returned.
int hash_file(const char* path, char out[65]) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    int rc = -1;
    if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1) {
        if (digest_file_contents(md, fd) == 0 && finish_sha256_hex(md, out) == 0) rc = 0;
    }
    EVP_MD_CTX_free(md);
    close(fd);
    return rc;
}

// The length test comes first because s + a - b would otherwise point before the string: "wav" is
// shorter than ".qvoice" and returns false at once.
bool ends_with(const char* s, const char* suffix) {
    size_t a = strlen(s), b = strlen(suffix);
    return a >= b && strcmp(s + a - b, suffix) == 0;
}

// Formats one registry entry. The list asks for the "active" field; the registration reply leaves
// it out. Callers hold the state lock, since v refers directly to a registry slot.
void voice_json(const voice_asset& v, char* out, size_t size, bool with_active, bool active) {
    char text_mode[16];
    snprintf(text_mode, sizeof text_mode, "%s", v.mode);
    if (with_active) {
        snprintf(out, size,
                 "{\"voice_id\":\"%s\",\"source_hash\":\"%s\",\"source_kind\":\"%s\",\"mode\":\"%s\","
                 "\"status\":\"registered\","
                 "\"active\":%s}",
                 v.voice_id, v.source_hash, v.is_profile ? "qvoice" : "wav", text_mode,
                 active ? "true" : "false");
    } else {
        snprintf(out, size,
                 "{\"voice_id\":\"%s\",\"source_hash\":\"%s\",\"source_kind\":\"%s\",\"mode\":\"%s\","
                 "\"status\":\"registered\"}",
                 v.voice_id, v.source_hash, v.is_profile ? "qvoice" : "wav", text_mode);
    }
}

}  // namespace

int copy_voice_file(const char* source, const char* destination, uint64_t limit) {
    // Refuses a symbolic link as the last path component. The caller passes a path already
    // resolved by realpath, so a link met here was put there afterwards.
    int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > limit) {
        close(in);
        return -1;
    }
    // O_EXCL means an existing file is never overwritten. It also means that the unlink on failure
    // below can remove only a file this call created.
    int out = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return errno == EEXIST ? 0 : -1;
    }
    bool ok = true;
    uint64_t total = 0;
    char buf[16384];
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        // The size was checked at open, but the file may still be growing, so the running total is
        // tested before each block is written.
        total += (uint64_t)r;
        if (total > limit) {
            ok = false;
            break;
        }
        const char* p = buf;
        size_t left = (size_t)r;
        while (left > 0) {
            ssize_t w = write(out, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            left -= (size_t)w;
        }
        if (!ok) break;
    }
    close(in);
    // Write errors can surface as late as fsync or close, so both results count before the copy is
    // declared good.
    if (ok && fsync(out) != 0) ok = false;
    if (close(out) != 0) ok = false;
    if (!ok) {
        unlink(destination);
        return -1;
    }
    return 0;
}

// Returns 0 with the index of a new or already registered voice, -1 for an unusable source and -2
// for a full registry. The caller must hold the state lock, because the slots and voice_count are
// read and changed without further locking.
int add_voice_asset(const char* source_path, const char* mode, const char* reference_text, int* out_index) {
    char* real = realpath(source_path, nullptr);
    if (!real) return -1;
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
        free(real);
        return -1;
    }
    char hash[65];
    if (hash_file(real, hash) != 0) {
        free(real);
        return -1;
    }
    const char* text = reference_text ? reference_text : "";
    // The suffix is tested on the resolved path, so for a symbolic link the name of its target
    // decides between profile and recording.
    bool profile = ends_with(real, ".qvoice");
    tts_adapter* adapter = model_adapter.load();
    if (profile) {
        // A profile can't be registered in xvector mode. Its content is validated only after
        // copying, so that the copy itself is what gets checked.
        if ((uint64_t)st.st_size < 32 || (uint64_t)st.st_size > kProfileLimit ||
            strcmp(mode, "xvector") == 0) {
            free(real);
            return -1;
        }
    } else if ((uint64_t)st.st_size > kWavLimit || !tts_adapter_validate_reference_wav(adapter, real)) {
        free(real);
        return -1;
    }
    // The same content, mode and text returns the existing voice instead of using another slot.
    // One recording registered as icl with two different transcripts gives two voices that share
    // one copied file.
    for (uint64_t i = 0; i < voice_count; ++i) {
        if (voices[i].registered && strcmp(voices[i].source_hash, hash) == 0 &&
            strcmp(voices[i].mode, mode) == 0 && strcmp(voices[i].reference_text, text) == 0) {
            *out_index = (int)i;
            free(real);
            return 0;
        }
    }
    // This comes after the duplicate search, so registering a known voice again still succeeds
    // when the registry is full.
    if (voice_count >= (uint64_t)kMaxVoices) {
        free(real);
        return -2;
    }
    // Naming the copy by its content hash lets registrations of the same content share it, and
    // keeps characters from the source path out of the new name.
    char dest[kPathMax];
    int n = profile ? snprintf(dest, sizeof dest, "%s/import-%s.qvoice", profile_root, hash)
                    : snprintf(dest, sizeof dest, "%s/voices/%s.wav", cache_root, hash);
    if (n < 0 || (size_t)n >= sizeof dest) {
        free(real);
        return -1;
    }
    if (copy_voice_file(real, dest, profile ? kProfileLimit : kWavLimit) != 0) {
        free(real);
        return -1;
    }
    free(real);
    if (profile &&
        !tts_adapter_validate_voice_profile(adapter, dest, text, (uint32_t)parse_voice_mode(mode))) {
        // The copy is named by the content hash, so an earlier registration of the same profile (in
        // another mode) may be using it: only a copy no voice refers to is removed.
        bool in_use = false;
        for (uint64_t i = 0; i < voice_count; ++i)
            if (voices[i].registered && voices[i].is_profile && strcmp(voices[i].profile_file, dest) == 0)
                in_use = true;
        if (!in_use) unlink(dest);
        return -1;
    }
    // The slot is filled completely before voice_count goes up. Entries are appended, so an index
    // handed out earlier keeps pointing to the same voice.
    voice_asset& v = voices[voice_count];
    memset(&v, 0, sizeof v);
    make_id(v.voice_id);
    snprintf(v.source_hash, sizeof v.source_hash, "%s", hash);
    snprintf(v.mode, sizeof v.mode, "%s", mode);
    snprintf(v.audio_path, sizeof v.audio_path, "%s", dest);
    if (profile) snprintf(v.profile_file, sizeof v.profile_file, "%s", dest);
    snprintf(v.reference_text, sizeof v.reference_text, "%s", text);
    v.is_profile = profile ? 1 : 0;
    v.registered = 1;
    *out_index = (int)voice_count;
    voice_count++;
    return 0;
}

// Builds the whole answer under the state lock, so the active voice, its version and the list
// belong to the same moment. The reply is sent after unlocking.
void voices_list() {
    char buf[8192];
    size_t pos = 0;
    pthread_mutex_lock(&state_lock);
    // Append failures collect in rc and are examined once at the end; a list that doesn't fit
    // gives an error instead of cut-off JSON.
    int rc = 0;
    if (active_voice_index >= 0)
        rc |= buf_append(buf, sizeof buf, &pos, "{\"active_voice_id\":\"%s\"",
                         voices[active_voice_index].voice_id);
    else
        rc |= buf_append(buf, sizeof buf, &pos, "{\"active_voice_id\":null");
    rc |= buf_append(buf, sizeof buf, &pos, ",\"voice_version\":%llu,\"voices\":[",
                     (unsigned long long)active_voice_version);
    for (uint64_t i = 0; i < voice_count; ++i) {
        char one[512];
        voice_json(voices[i], one, sizeof one, true, (int)i == active_voice_index);
        // The comma goes before each entry except the first, so an empty registry yields a valid
        // empty array.
        rc |= buf_append(buf, sizeof buf, &pos, "%s%s", i ? "," : "", one);
    }
    rc |= buf_append(buf, sizeof buf, &pos, "]}");
    pthread_mutex_unlock(&state_lock);
    if (rc != 0) {
        error_reply(500, "INTERNAL", "response overflow", false);
        return;
    }
    reply(200, buf);
}

// Works out the mode from the fields present, checks that mode and transcript fit together, then
// lets add_voice_asset do the file work under the state lock. A repeated registration also answers
// 201, with the existing voice.
void voices_register(const char* p, size_t n) {
    // Static buffers keep these large arrays off the stack, and thread_local gives each thread its
    // own. They outlive the call, which is why both are emptied before parsing.
    static thread_local char source[kPathMax], text[2048];
    char mode[16] = "";
    source[0] = text[0] = '\0';
    int hm = optional_string(p, n, "mode", mode, sizeof mode);
    if (json_object_get_string(p, n, "source_path", source, sizeof source) != 1 || source[0] != '/' ||
        hm < 0 ||
        (hm == 1 && strcmp(mode, "demo_icl") != 0 && strcmp(mode, "icl") != 0 &&
         strcmp(mode, "xvector") != 0)) {
        error_reply(400, "INVALID_VOICE",
                    "source_path must be an absolute WAV or QVCE v3 .qvoice path; mode must be demo_icl, icl "
                    "or xvector",
                    false);
        return;
    }
    int ht = optional_string(p, n, "reference_text", text, sizeof text);
    if (ht < 0) {
        error_reply(400, "INVALID_VOICE", "reference_text must be a JSON string", false);
        return;
    }
    // A transcript without a mode means icl, and neither means demo_icl. An explicit mode is kept,
    // so xvector with a transcript is refused below, as is an empty transcript without a mode,
    // which becomes icl with no text.
    if (ht == 1 && hm == 0) snprintf(mode, sizeof mode, "icl");
    if (hm == 0 && ht == 0) snprintf(mode, sizeof mode, "demo_icl");
    bool is_icl = strcmp(mode, "icl") == 0;
    if ((is_icl && !text[0]) || (!is_icl && ht == 1)) {
        error_reply(400, "INVALID_VOICE", "icl requires reference_text; demo_icl and xvector must omit it",
                    false);
        return;
    }
    if (strlen(text) > 2046 || strchr(text, '\n') || strchr(text, '\r')) {
        error_reply(400, "INVALID_VOICE", "reference_text must be a single line under 2048 bytes", false);
        return;
    }
    pthread_mutex_lock(&state_lock);
    int index = -1;
    int rc = add_voice_asset(source, mode, text[0] ? text : nullptr, &index);
    char out[512];
    // The entry is formatted before unlocking because it reads the shared slot; the replies below
    // use only local data.
    if (rc == 0) voice_json(voices[index], out, sizeof out, false, false);
    pthread_mutex_unlock(&state_lock);
    if (rc == -2)
        error_reply(409, "VOICE_LIMIT", "voice registry is full", false);
    else if (rc != 0)
        error_reply(422, "INVALID_REFERENCE_AUDIO",
                    "source must be valid 24 kHz mono PCM16 WAV or a compatible QVCE v3 profile", false);
    else
        reply(201, out);
}

// Hands the change to the generation worker and blocks until it is done, it fails, the service
// stops or the deadline passes. The thread never calls the adapter itself.
void voices_activate(const char* p, size_t n) {
    char id[64];
    if (json_object_get_string(p, n, "voice_id", id, sizeof id) != 1) {
        error_reply(400, "INVALID_VOICE", "voice_id is required", false);
        return;
    }
    pthread_mutex_lock(&state_lock);
    int found = -1;
    for (uint64_t i = 0; i < voice_count; ++i)
        if (voices[i].registered && strcmp(voices[i].voice_id, id) == 0) found = (int)i;
    if (found < 0) {
        pthread_mutex_unlock(&state_lock);
        error_reply(404, "VOICE_NOT_FOUND", "voice is not registered", false);
        return;
    }
    char out[200];
    // Activating the current voice succeeds without involving the worker. This precedes the model
    // check, so it also works while the model isn't ready.
    if (found == active_voice_index) {
        snprintf(out, sizeof out, "{\"voice_id\":\"%s\",\"voice_version\":%llu,\"generation_epoch\":%llu}",
                 id, (unsigned long long)active_voice_version, (unsigned long long)session.generation_epoch);
        pthread_mutex_unlock(&state_lock);
        reply(200, out);
        return;
    }
    if (strcmp(model_state, "ready") != 0) {
        pthread_mutex_unlock(&state_lock);
        error_reply(503, "MODEL_NOT_READY", "model is not ready", true);
        return;
    }
    // Holding the lock is not enough to exclude another change, since the worker releases it while
    // the adapter runs. The two flags cover the time before and during that work, so
    // pending_voice_index is not overwritten while in use.
    if (voice_change_pending.load() || voice_change_in_progress.load()) {
        pthread_mutex_unlock(&state_lock);
        error_reply(409, "BUSY", "a voice change is already in progress", true);
        return;
    }
    pending_voice_index = (uint64_t)found;
    voice_change_pending.store(1);
    // The serial identifies this request: if it was 3, this call takes 4 and waits until the
    // completed serial reaches 4.
    uint64_t serial = ++voice_change_serial;
    broadcast_work_ready_locked();
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    // The deadline is an absolute time, so wakeups for other work on the same condition don't
    // extend the 300 seconds. It uses the realtime clock, which a condition variable with default
    // attributes expects.
    deadline.tv_sec += 300;
    // The wait releases the state lock, which the worker needs to pick up and finish the change.
    // The serial is tested again after each wakeup because work_ready is signalled for other
    // reasons too.
    while (voice_change_completed_serial < serial && !stopping.load()) {
        if (pthread_cond_timedwait(&work_ready, &state_lock, &deadline) == ETIMEDOUT) break;
    }
    bool completed = voice_change_completed_serial >= serial;
    int result = voice_change_result;
    snprintf(out, sizeof out, "{\"voice_id\":\"%s\",\"voice_version\":%llu,\"generation_epoch\":%llu}", id,
             (unsigned long long)active_voice_version, (unsigned long long)session.generation_epoch);
    // Sampled under the lock with the other results; it decides whether a failure is answered with
    // 503 for shutdown or 500.
    bool stop = stopping.load() != 0;
    pthread_mutex_unlock(&state_lock);
    if (!completed || result != 0) {
        error_reply(stop ? 503 : 500, "VOICE_ACTIVATION_FAILED", "voice activation failed or timed out",
                    true);
        return;
    }
    reply(200, out);
}

// Runs with the state lock held, releases it during the adapter call and returns with it held
// again. Callers must therefore not rely on session values they read before the call.
void apply_pending_voice_change_locked() {
    uint64_t index = pending_voice_index;
    // The voice is copied so that the adapter call below can use its paths and text without the
    // lock.
    voice_asset v = voices[index];
    // Pending is cleared and in-progress set under one hold of the lock, so an activation request
    // sees at least one of them set and answers BUSY.
    voice_change_pending.store(0);
    voice_change_in_progress.store(1);
    session.worker_busy = 1;
    last_worker_progress = mono_now();
    uint64_t serial = voice_change_serial;
    bool mock = mock_mode != 0;
    uint32_t mock_hold = timing.mock_voice_change_ms;
    tts_adapter* adapter = model_adapter.load();
    pthread_mutex_unlock(&state_lock);
    int rc = 0;
    if (mock && mock_hold) {
        // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. An
        // interrupted sleep stores the time left in d and carries on from there.
        timespec d{(time_t)(mock_hold / 1000), (long)(mock_hold % 1000) * 1000000L};
        while (nanosleep(&d, &d) != 0 && errno == EINTR) {
        }
    }
    if (!mock) {
        const char* text = v.reference_text[0] ? v.reference_text : nullptr;
        uint32_t mode = (uint32_t)parse_voice_mode(v.mode);
        rc = v.is_profile ? tts_adapter_set_voice_profile(adapter, v.profile_file, text, mode)
                          : tts_adapter_set_voice(adapter, v.audio_path, text, mode);
    }
    pthread_mutex_lock(&state_lock);
    session.worker_busy = 0;
    voice_change_in_progress.store(0);
    voice_change_result = rc;
    // The result and the serial are set under the same lock, so a waiter that sees its serial
    // completed also reads the result that belongs to it.
    voice_change_completed_serial = serial;
    // Events go to the running session's task, or are filed under the voice id when no session is
    // active.
    const char* task = session.active ? session.task_id : v.voice_id;
    if (rc != 0) {
        publish_event(task, "voice.change_failed", "\"status\":\"error\"");
        // A failed change ends a live session, while an export or benchmark is left running. The
        // active voice index and version stay unchanged.
        if (session.active && !session.is_export && !session.is_benchmark) {
            snprintf(session.state, sizeof session.state, "failed");
            session.stop_requested = 1;
        }
    } else {
        active_voice_index = (int32_t)index;
        active_voice_version++;
        if (session.active) {
            // An export or benchmark can't switch voice halfway, so it is failed and a partial
            // export file is deleted. One already completed or failed is left alone.
            if (session.is_export || session.is_benchmark) {
                if (strcmp(session.state, "completed") != 0 && strcmp(session.state, "failed") != 0) {
                    session.stop_requested = 1;
                    snprintf(session.state, sizeof session.state, "failed");
                    if (session.is_export && session.export_part_path[0]) unlink(session.export_part_path);
                    publish_event(session.task_id, "task.failed",
                                  "\"status\":\"failed\",\"reason\":\"voice_changed\"");
                    session.last_activity = mono_now();
                }
            } else if (strcmp(session.state, "ended") != 0 && strcmp(session.state, "failed") != 0) {
                // Drops the audio of all segments, played ones included, since it has the old
                // voice. The sidecar goes first and the path is cleared last, because both
                // deletions need that path.
                for (uint64_t i = 0; i < session.segment_count; ++i) {
                    if (session.segment_paths[i][0]) {
                        unlink_raw_sidecar(session.segment_paths[i]);
                        unlink(session.segment_paths[i]);
                    }
                    session.segment_paths[i][0] = '\0';
                    session.segment_ready[i] = 0;
                    session.segment_audio_seconds[i] = 0;
                    session.segment_generation_seconds[i] = 0;
                }
                session.cache_bytes = 0;
                // The new epoch appears in the reply and the event, which lets a listener tell
                // audio made before the change from audio made after it.
                session.generation_epoch++;
                // Generation resumes at the segment being played: with play_segment 5 and
                // next_segment 9, segments 5 to 8 are made again in the new voice.
                session.next_segment = session.play_segment;
                session.cache_paused = 0;
                session.stop_requested = 0;
                snprintf(session.state, sizeof session.state, "buffering");
                snprintf(session.voice_id, sizeof session.voice_id, "%s", v.voice_id);
                session.voice_version = active_voice_version;
            }
        }
        char data[160];
        snprintf(data, sizeof data, "\"voice_id\":\"%s\",\"voice_version\":%llu,\"generation_epoch\":%llu",
                 v.voice_id, (unsigned long long)active_voice_version,
                 (unsigned long long)session.generation_epoch);
        publish_event(task, "voice.changed", data);
    }
    export_idem_sync_session_locked();
    // Wakes the request thread waiting in voices_activate, which can go on once the state lock is
    // released.
    broadcast_work_ready_locked();
}
