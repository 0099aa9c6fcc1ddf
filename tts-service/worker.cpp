// The generation worker: the one thread that synthesises. It serves the task in the slot (reading
// session, export or benchmark) and applies voice changes between segments. It holds `state_lock`
// except while synthesising, post-processing and moving files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/audio_wav.h"
#include "tts-service/service_state.h"

namespace {

constexpr size_t kMockSamples = 12000;

// Fills the table on the first call and reuses it afterwards; the unguarded statics rely on the
// worker being the one thread that calls this. 12000 samples at 24000 per second last 0.5 s, the
// figure the worker starts from for a mock segment.
void write_mock_tone(const char* path, bool* ok) {
    static int16_t tone[kMockSamples];
    static bool made = false;
    if (!made) {
        for (size_t k = 0; k < kMockSamples; ++k)
            tone[k] = (int16_t)std::nearbyint(std::sin(2.0 * M_PI * 440.0 * (double)k / 24000.0) * 1310.68);
        made = true;
    }
    *ok = audio_write_pcm16_mono_wav(path, tone, kMockSamples, 24000) == 0;
}

// Accepts exactly one layout: 16-bit mono PCM at 24000 Hz with the data chunk at byte 36 and a
// nonzero length. append_export_segment depends on this, because it skips 44 bytes without parsing
// them.
bool header_acceptable(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char h[44];
    bool ok = pread(fd, h, 44, 0) == 44;
    close(fd);
    if (!ok) return false;
    auto u16 = [&](int o) { return (uint16_t)(h[o] | (h[o + 1] << 8)); };
    auto u32 = [&](int o) {
        return (uint32_t)h[o] | ((uint32_t)h[o + 1] << 8) | ((uint32_t)h[o + 2] << 16) |
               ((uint32_t)h[o + 3] << 24);
    };
    return memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "WAVE", 4) == 0 && memcmp(h + 12, "fmt ", 4) == 0 &&
           u16(20) == 1 && u16(22) == 1 && u32(24) == 24000 && u16(34) == 16 &&
           memcmp(h + 36, "data", 4) == 0 && u32(40) != 0;
}

// Continues after short writes and EINTR until n bytes are out. no_space is only ever raised here,
// so the caller must clear it first; a failure may leave some of the bytes written.
bool write_all(int fd, const char* p, size_t n, bool* no_space) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) *no_space = true;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Appends the PCM of a finished segment file to the export's part file; "" or an error code.
const char* append_export_segment(const char* part_path, const char* segment_path, uint64_t* data_bytes) {
    int in = open(segment_path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return "EXPORT_IO_ERROR";
    struct stat st;
    if (fstat(in, &st) != 0 || st.st_size <= 44) {
        close(in);
        return "EXPORT_IO_ERROR";
    }
    uint64_t length = (uint64_t)st.st_size - 44;
    if (*data_bytes + length > kExportDataLimit) {
        close(in);
        return "RIFF_LIMIT";
    }
    int out = open(part_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
        close(in);
        return "EXPORT_IO_ERROR";
    }
    struct statvfs vfs;
    // An early refusal that avoids a half-written segment when space is plainly short. If fstatvfs
    // fails the copy goes ahead, and write_all still reports a full disk.
    if (fstatvfs(out, &vfs) == 0 && (uint64_t)vfs.f_bavail * vfs.f_frsize < length) {
        close(in);
        close(out);
        return "DISK_FULL";
    }
    const char* code = "";
    char buf[32768];
    uint64_t offset = 44, left = length;
    while (left > 0) {
        size_t want = left < sizeof buf ? (size_t)left : sizeof buf;
        ssize_t r = pread(in, buf, want, (off_t)offset);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            code = "EXPORT_IO_ERROR";
            break;
        }
        bool no_space = false;
        if (!write_all(out, buf, (size_t)r, &no_space)) {
            code = no_space ? "DISK_FULL" : "EXPORT_IO_ERROR";
            break;
        }
        offset += (uint64_t)r;
        left -= (uint64_t)r;
    }
    close(in);
    // A write error can surface as late as close, so its result counts, though an earlier code is
    // kept. data_bytes grows only after a complete copy.
    if (close(out) != 0 && !code[0]) code = "EXPORT_IO_ERROR";
    if (!code[0]) *data_bytes += length;
    return code;
}

// Keeps the last five pairs of generation and audio seconds in a ring: starting from index 0, the
// sixth call overwrites slot 0 while recent_count stays at 5. The initial ratio is fixed by the
// first segment with audio, so 1 s of work for 4 s of sound records 0.25 and later segments leave
// it alone.
void record_figures_locked(double gen, double audio) {
    if (audio > 0 && !session.has_initial_rtf) {
        session.initial_rtf = gen / audio;
        session.has_initial_rtf = 1;
        snprintf(session.rtf_source, sizeof session.rtf_source, "task_initial_sample");
    }
    session.recent_generation_seconds[session.recent_index] = gen;
    session.recent_audio_seconds[session.recent_index] = audio;
    session.recent_index = (session.recent_index + 1) % 5;
    if (session.recent_count < 5) session.recent_count++;
}

// The caller must already have stored segment n's audio seconds, the generation total and the
// recent figures, because the sums below read them from the session.
void publish_export_progress_locked(uint64_t n) {
    const text_segment& seg = session.segments[n];
    uint64_t clauses = 0, lines = 0;
    const text_index& t = session.text;
    // Stops at the first clause ending past the segment, so it relies on clauses being in
    // ascending order of end.
    for (uint64_t i = 0; i < t.clause_count && t.clauses[i].end <= seg.end; ++i) clauses++;
    for (uint64_t i = 0; i < t.clause_count; ++i) {
        bool last_of_line = i + 1 == t.clause_count || t.clauses[i + 1].line != t.clauses[i].line;
        // A line counts once its last clause is covered. With clauses ending at 10 and 20 on one
        // line and 35 on the next, a segment ending at 20 gives two clauses and one line; ending
        // at 10, it gives one clause and no line.
        if (last_of_line && t.clauses[i].end <= seg.end) lines++;
    }
    session.completed_clauses = clauses;
    session.completed_lines = lines;
    double audio = 0;
    for (uint64_t i = 0; i < session.segment_count; ++i) audio += session.segment_audio_seconds[i];
    double rg = 0, ra = 0;
    for (uint32_t i = 0; i < session.recent_count; ++i) {
        rg += session.recent_generation_seconds[i];
        ra += session.recent_audio_seconds[i];
    }
    char initial[32] = "null", current[32] = "null";
    if (session.has_initial_rtf) snprintf(initial, sizeof initial, "%.4f", session.initial_rtf);
    // The current figure divides sums, so long segments weigh more: 1 s and 3 s of work over 4 s
    // and 4 s of audio give 0.5. With no audio yet it stays the bare word null, which is valid
    // JSON.
    if (audio > 0) snprintf(current, sizeof current, "%.4f", ra > 0 ? rg / ra : 0.0);
    char data[1000];
    snprintf(
        data, sizeof data,
        "\"status\":\"generating\",\"completed_lines\":%llu,\"total_lines\":%llu,\"completed_clauses\":%llu,"
        "\"total_clauses\":%llu,\"current_position\":{\"line\":%llu,\"sentence\":%llu,\"clause\":%llu},"
        "\"generated_audio_seconds\":%.3f,\"elapsed_seconds\":%.3f,\"generation_seconds\":%.3f,\"initial_"
        "rtf\":%s,"
        "\"current_rtf\":%s,\"overall_rtf\":%.4f,\"rtf_source\":\"%s\"",
        (unsigned long long)lines, (unsigned long long)t.total_lines, (unsigned long long)clauses,
        (unsigned long long)t.total_clauses, (unsigned long long)seg.last.line,
        (unsigned long long)seg.last.sentence, (unsigned long long)seg.last.clause, audio,
        seconds_between(session.started_at, mono_now()), session.export_generation_seconds, initial, current,
        audio > 0 ? session.export_generation_seconds / audio : 0.0,
        session.rtf_source[0] ? session.rtf_source : "task_initial_sample");
    publish_event(session.task_id, "export.progress", data);
}

// Decides whether the worker goes on or keeps waiting. A stopped or paused task never has work;
// stopped ones are finished by end_stopped_task_locked instead. The answer holds only while
// state_lock is held.
bool has_work_locked() {
    if (!session.active || session.stop_requested || strcmp(session.state, "paused") == 0) return false;
    if (session.is_benchmark) {
        return !(session.next_segment >= session.segment_count &&
                 (strcmp(session.state, "completed") == 0 || strcmp(session.state, "failed") == 0));
    }
    if (session.is_export) {
        if (session.next_segment < session.segment_count) return true;
        // With no segments left an export still has work until it reaches a final state; this is
        // what brings the worker to finalize_export_locked.
        return strcmp(session.state, "completed") != 0 && strcmp(session.state, "failed") != 0 &&
               strcmp(session.state, "cancelled") != 0;
    }
    if (session.next_segment >= session.segment_count || session.cache_paused) return false;
    return session.target_buffer_seconds > session_buffer_seconds_locked();
}

// Ends a stopped task once the worker is idle (step 11).
void end_stopped_task_locked() {
    if (!session.active) return;
    // Covers an export whose state is already failed, which the test below passes over.
    // worker_busy holds this off while the part file is in use without the lock.
    if (session.is_export && session.stop_requested && !session.worker_busy && session.export_part_path[0] &&
        strcmp(session.state, "completed") != 0)
        unlink(session.export_part_path);
    if (session.stop_requested && !session.worker_busy &&
        (strcmp(session.state, "stopping") == 0 || strcmp(session.state, "cancelling") == 0)) {
        // Leaving the stopping states here means a later call cannot publish the end a second
        // time.
        snprintf(session.state, sizeof session.state, session.is_export ? "cancelled" : "ended");
        session.last_activity = mono_now();
        if (session.is_export && session.export_part_path[0]) unlink(session.export_part_path);
        publish_event(session.task_id, session.is_export ? "task.cancelled" : "task.completed",
                      "\"status\":\"ended\"");
        if (session.delete_pending) session_clear_locked();
    }
    export_idem_sync_session_locked();
}

// Enters and leaves with state_lock held but drops it for the file work. Paths and byte count are
// copied first, since the session may change or be replaced meanwhile, and worker_busy keeps
// end_stopped_task_locked away from the part file.
void finalize_export_locked() {
    char task[37], part[kPathMax], output[kPathMax];
    snprintf(task, sizeof task, "%s", session.task_id);
    snprintf(part, sizeof part, "%s", session.export_part_path);
    snprintf(output, sizeof output, "%s", session.export_output_path);
    uint64_t bytes = session.export_data_bytes;
    session.worker_busy = 1;
    snprintf(session.state, sizeof session.state, "finalizing");
    pthread_mutex_unlock(&state_lock);

    const char* code = "";
    if (bytes == 0)
        code = "EMPTY_EXPORT";
    else if (bytes > kExportDataLimit)
        code = "RIFF_LIMIT";
    else if (bytes & 1)
        code = "EXPORT_FINALIZE_FAILED";
    if (!code[0]) {
        int fd = open(part, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            code = "EXPORT_FINALIZE_FAILED";
        } else {
            unsigned char h[44];
            audio_wav_header(h, (uint32_t)bytes, 24000);
            // The real header is written over the first 44 bytes only now, when the total is
            // known, and fsync has to succeed before the final name appears.
            bool ok = pwrite(fd, h, 44, 0) == 44 && fsync(fd) == 0;
            if (close(fd) != 0) ok = false;
            if (!ok) code = "EXPORT_FINALIZE_FAILED";
        }
    }
    if (!code[0]) {
        // link refuses an existing name, which rename would overwrite, so a file already at the
        // destination survives. Both paths must be on one filesystem. If the part name cannot be
        // removed, the new name is withdrawn and the export fails.
        if (link(part, output) != 0) {
            code = errno == EEXIST ? "DESTINATION_EXISTS" : "EXPORT_FINALIZE_FAILED";
        } else if (unlink(part) != 0) {
            unlink(output);
            code = "EXPORT_FINALIZE_FAILED";
        }
    }

    pthread_mutex_lock(&state_lock);
    // The task may have been cleared or replaced while the lock was free; its result must then not
    // touch the current session.
    if (session.active && strcmp(session.task_id, task) == 0) {
        session.worker_busy = 0;
        session.last_activity = mono_now();
        char data[200];
        if (!code[0]) {
            snprintf(session.state, sizeof session.state, "completed");
            session.completed_lines = session.text.total_lines;
            session.completed_clauses = session.text.total_clauses;
            snprintf(data, sizeof data,
                     "\"status\":\"completed\",\"completed_clauses\":%llu,\"total_clauses\":%llu",
                     (unsigned long long)session.text.total_clauses,
                     (unsigned long long)session.text.total_clauses);
            publish_event(session.task_id, "task.completed", data);
        } else {
            snprintf(session.export_error_code, sizeof session.export_error_code, "%s", code);
            snprintf(session.state, sizeof session.state, "failed");
            unlink(part);
            snprintf(data, sizeof data,
                     "\"status\":\"failed\",\"error_code\":\"%s\",\"completed_clauses\":%llu,\"total_"
                     "clauses\":%llu",
                     code, (unsigned long long)session.completed_clauses,
                     (unsigned long long)session.text.total_clauses);
            publish_event(session.task_id, "task.failed", data);
        }
        export_idem_sync_session_locked();
    }
    broadcast_work_ready_locked();
}

// Setting stop_requested makes has_work_locked return false, and the state failed is not one that
// end_stopped_task_locked turns into ended. For an export the code recorded earlier wins over the
// argument: a DISK_FULL from append_export_segment is published as such though the caller passes
// SYNTHESIS_FAILED.
void fail_task_locked(const char* code) {
    snprintf(session.state, sizeof session.state, "failed");
    session.stop_requested = 1;
    session.last_activity = mono_now();
    if (session.is_export && !session.export_error_code[0])
        snprintf(session.export_error_code, sizeof session.export_error_code, "EXPORT_IO_ERROR");
    if (session.is_export && session.export_part_path[0]) unlink(session.export_part_path);
    char data[96];
    snprintf(data, sizeof data, "\"status\":\"failed\",\"error_code\":\"%s\"",
             session.is_export ? session.export_error_code : code);
    publish_event(session.task_id, "task.failed", data);
}

}  // namespace

// Each pass finishes a stopped task, waits for work, then does one thing: a voice change, an
// export's finalising, a batch of cached announcements or one segment. A segment is claimed under
// the lock, made without it, and its result is filed under the lock after checking that the task
// and epoch are still the same.
void* generation_worker_main(void*) {
    pthread_mutex_lock(&state_lock);
    while (!stopping.load()) {
        // A stop or deletion that arrived while the worker was busy with something other than a
        // segment (a voice change) is finished here.
        if (session.active && session.stop_requested && !session.worker_busy) end_stopped_task_locked();
        while (!stopping.load() && !voice_change_pending.load() && !has_work_locked())
            pthread_cond_wait(&work_ready, &state_lock);
        if (stopping.load()) break;
        if (voice_change_pending.load()) {
            apply_pending_voice_change_locked();
            continue;
        }
        if (session.is_export && session.next_segment >= session.segment_count && !session.stop_requested) {
            finalize_export_locked();
            continue;
        }
        if (session.next_segment >= session.segment_count) continue;
        // Segments cached before a seek or restart are announced again, at most 24 per round.
        if (!session.is_export && !session.is_benchmark && session.segment_ready[session.next_segment]) {
            // Sixty ready segments go out as 24, 24 and 12; between rounds the loop goes back
            // through the stop, voice and buffer checks.
            int announced = 0;
            while (session.next_segment < session.segment_count &&
                   session.segment_ready[session.next_segment] && announced < 24) {
                publish_cached_segment_locked(session.next_segment);
                session.next_segment++;
                announced++;
            }
            if (session.next_segment == session.segment_count) {
                char data[64];
                snprintf(data, sizeof data, "\"completed_segments\":%llu",
                         (unsigned long long)session.segment_count);
                publish_event(session.task_id, "generation.completed", data);
            }
            continue;
        }
        // Claimed by advancing the index before the lock is dropped. A path that discards the
        // result and wants it made again sets next_segment back to n.
        uint64_t n = session.next_segment++;
        generation_ticket ticket;
        // Session values needed while unlocked are copied from here on, because another thread may
        // change the session. The ticket identifies the task and epoch the result belongs to; seg
        // points into the session and is not used after the unlock.
        snprintf(ticket.task_id, sizeof ticket.task_id, "%s", session.task_id);
        ticket.generation_epoch = session.generation_epoch;
        char locale[16];
        snprintf(locale, sizeof locale, "%s", session.locale);
        bool is_export = session.is_export, is_benchmark = session.is_benchmark;
        char part_path[kPathMax];
        snprintf(part_path, sizeof part_path, "%s", session.export_part_path);
        uint64_t data_bytes = session.export_data_bytes;
        // Segment 7 is synthesised as seg000007.wav.part.raw and post-processed into
        // seg000007.wav.part. Unless it belongs to an export it is then renamed to seg000007.wav,
        // so the final name is given only to a file that passed header_acceptable.
        char seg_path[kPathMax], seg_part[kPathMax + 8], seg_raw[kPathMax + 16];
        snprintf(seg_path, sizeof seg_path, "%s/seg%06llu.wav", session.dir, (unsigned long long)n);
        snprintf(seg_part, sizeof seg_part, "%s.part", seg_path);
        snprintf(seg_raw, sizeof seg_raw, "%s.raw", seg_part);
        const text_segment& seg = session.segments[n];
        char* text = text_index_speech_text(&session.text, seg.start, seg.end);
        // With nothing to speak the task fails before worker_busy is set. The next pass sees
        // stop_requested and, for an export, end_stopped_task_locked removes the part file.
        if (!text || !text[0]) {
            free(text);
            snprintf(session.state, sizeof session.state, "failed");
            session.stop_requested = 1;
            broadcast_work_ready_locked();
            continue;
        }
        session.worker_busy = 1;
        worker_error.store(0);
        last_worker_progress = mono_now();
        if (!is_export && !is_benchmark) {
            char start[160], end[160], data[400];
            format_position(start, sizeof start, seg.first, seg.start);
            format_position(end, sizeof end, seg.last, seg.end);
            snprintf(data, sizeof data, "\"segment_id\":\"seg%06llu\",\"start\":%s,\"end\":%s",
                     (unsigned long long)n, start, end);
            publish_event(session.task_id, "segment.generating", data);
        }
        bool mock = mock_mode != 0;
        uint32_t delay = mock_delay_ms;
        bool keep_raw = diagnostic_raw_audio != 0;
        tts_adapter* adapter = model_adapter.load();
        pthread_mutex_unlock(&state_lock);

        // Synthesis, without the lock.
        timespec t0 = mono_now();
        bool ok = false, cancelled = false;
        double audio_seconds = 0;
        if (mock) {
            // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
            // nanosleep leaves the remaining time in d, so an interrupted wait resumes instead of
            // starting over.
            timespec d{(time_t)(delay / 1000), (long)(delay % 1000) * 1000000L};
            while (nanosleep(&d, &d) != 0 && errno == EINTR) {
            }
            write_mock_tone(seg_raw, &ok);
            audio_seconds = 0.5;
        } else {
            audio_wav_stream stream;
            if (audio_wav_stream_open(&stream, seg_raw) == 0) {
                int rc = tts_adapter_synthesize_pcm(adapter, text, locale, session_pcm_sink, &stream,
                                                    generation_cancelled, &ticket, &audio_seconds);
                // The file counts only if synthesis returned 0 and the stream could be finished. A
                // result of -2 is a cancellation, not a failure; a failed finish leaves rc at 0
                // and so counts as a failure.
                if (rc == 0 && audio_wav_stream_finish(&stream, &audio_seconds) == 0) {
                    ok = true;
                } else {
                    cancelled = rc == -2;
                    audio_wav_stream_abort(&stream);
                }
            } else {
                audio_wav_stream_abort(&stream);
            }
        }
        double gen_seconds = seconds_between(t0, mono_now());
        free(text);

        // Post-processing, still without the lock.
        const char* append_code = "";
        if (ok) {
            if (audio_postprocess_wav(seg_raw, seg_part, &audio_seconds) != 0 || !header_acceptable(seg_part))
                ok = false;
        }
        if (ok && is_export) {
            // data_bytes is the local copy; the session's own count is updated only once the lock
            // is held again. The appended samples now live in the part file, so the segment's file
            // can go.
            append_code = append_export_segment(part_path, seg_part, &data_bytes);
            unlink(seg_part);
            if (append_code[0]) ok = false;
        } else if (ok) {
            if (rename(seg_part, seg_path) != 0) ok = false;
        }
        if (ok && keep_raw && !is_export && !is_benchmark) {
            char sidecar[kPathMax + 8];
            snprintf(sidecar, sizeof sidecar, "%s.raw", seg_path);
            rename(seg_raw, sidecar);
        } else {
            unlink(seg_raw);
        }
        if (!ok) unlink(seg_part);

        pthread_mutex_lock(&state_lock);
        // A pending change drops the segment just made unless its bytes are already in an export.
        // The continue at the end skips the usual bookkeeping, so an export's figures have to be
        // recorded here.
        if (voice_change_pending.load()) {
            // The segment's bytes were appended to an export already: count them before switching voices,
            // so the final header covers everything in the part file.
            bool same = session.active && strcmp(session.task_id, ticket.task_id) == 0 &&
                        session.generation_epoch == ticket.generation_epoch;
            if (same && is_export && ok) {
                session.export_data_bytes = data_bytes;
                session.segment_audio_seconds[n] = audio_seconds;
                session.export_generation_seconds += gen_seconds;
                record_figures_locked(gen_seconds, audio_seconds);
                publish_export_progress_locked(n);
            } else if (same && !ok && is_export && data_bytes != session.export_data_bytes) {
                session.export_data_bytes = data_bytes;
            } else if (same && is_benchmark) {
                // The dropped run is made again: a benchmark with nothing left to generate and not yet
                // completed would otherwise be chosen as work for ever without doing any.
                session.next_segment = n;
            }
            unlink(seg_path);
            unlink(seg_part);
            unlink_raw_sidecar(seg_path);
            session.worker_busy = 0;
            apply_pending_voice_change_locked();
            continue;
        }
        session.worker_busy = 0;
        last_worker_progress = mono_now();
        bool failed = !ok && !cancelled;
        if (failed) {
            worker_error.store(1);
            if (is_export)
                snprintf(session.export_error_code, sizeof session.export_error_code, "%s",
                         append_code[0] ? append_code : "SYNTHESIS_FAILED");
        }
        bool same = session.active && strcmp(session.task_id, ticket.task_id) == 0 &&
                    session.generation_epoch == ticket.generation_epoch;
        if (is_benchmark && same) {
            unlink(seg_path);
            unlink_raw_sidecar(seg_path);
            if (failed) {
                snprintf(session.state, sizeof session.state, "failed");
                session.last_activity = mono_now();
            } else if (!cancelled) {
                // The first run is left out of the totals but still counted as a run. With
                // benchmark_runs at 4, the first reports 0 completed samples, and the fourth
                // reports 3 and ends the benchmark.
                if (session.benchmark_completed_runs > 0) {
                    session.benchmark_generation_seconds += gen_seconds;
                    session.benchmark_audio_seconds += audio_seconds;
                }
                session.benchmark_completed_runs++;
                if (session.benchmark_completed_runs < session.benchmark_runs) {
                    session.next_segment = 0;
                    snprintf(session.state, sizeof session.state, "running");
                } else {
                    snprintf(session.state, sizeof session.state, "completed");
                }
            }
            if (!cancelled) {
                int done = (int)session.benchmark_completed_runs - 1;
                char data[128];
                snprintf(data, sizeof data, "\"completed_samples\":%d,\"total_samples\":%u,\"status\":\"%s\"",
                         done < 0 ? 0 : done, session.benchmark_samples, session.state);
                publish_event(session.task_id, "benchmark.progress", data);
                if (failed) publish_event(session.task_id, "task.failed", "\"status\":\"failed\"");
            }
        } else if (!same || session.stop_requested || stopping.load() || cancelled) {
            unlink(seg_path);
            unlink_raw_sidecar(seg_path);
            if (same && is_export && ok) session.export_data_bytes = data_bytes;
        } else if (failed) {
            unlink(seg_path);
            unlink_raw_sidecar(seg_path);
            fail_task_locked("SYNTHESIS_FAILED");
        } else if (is_export) {
            session.export_data_bytes = data_bytes;
            session.segment_audio_seconds[n] = audio_seconds;
            session.export_generation_seconds += gen_seconds;
            record_figures_locked(gen_seconds, audio_seconds);
            publish_export_progress_locked(n);
        } else {
            struct stat st;
            // UINT64_MAX marks a missing or empty file. It is tested before the addition below,
            // which would otherwise wrap.
            uint64_t size = stat(seg_path, &st) == 0 && st.st_size > 0 ? (uint64_t)st.st_size : UINT64_MAX;
            if (size == UINT64_MAX || session.cache_bytes + size > session_cache_limit) {
                unlink(seg_path);
                unlink_raw_sidecar(seg_path);
                if (size == UINT64_MAX || size > session_cache_limit) {
                    // A limit too small for one segment fails the task; the worker itself is sound.
                    fail_task_locked("SYNTHESIS_FAILED");
                } else {
                    // With a limit of 100 bytes, 90 used and 20 new, the segment is given back for
                    // a later attempt, and cache_paused makes has_work_locked return false until
                    // it is cleared.
                    session.next_segment = n;
                    session.cache_paused = 1;
                    publish_event(session.task_id, "cache.pressure", "\"status\":\"paused\"");
                }
            } else {
                session.generation_seconds += gen_seconds;
                record_figures_locked(gen_seconds, audio_seconds);
                session.cache_bytes += size;
                session.segment_ready[n] = 1;
                session.segment_audio_seconds[n] = audio_seconds;
                session.segment_generation_seconds[n] = gen_seconds;
                snprintf(session.segment_paths[n], kPathMax, "%s", seg_path);
                publish_cached_segment_locked(n);
                if (n + 1 == session.segment_count) {
                    char data[64];
                    snprintf(data, sizeof data, "\"completed_segments\":%llu",
                             (unsigned long long)session.segment_count);
                    publish_event(session.task_id, "generation.completed", data);
                }
            }
        }
        // A stop that came during synthesis was held off by worker_busy, which is clear by now, so
        // the task is ended here without waiting for the next pass.
        if (!is_benchmark) end_stopped_task_locked();
        broadcast_work_ready_locked();
    }
    pthread_mutex_unlock(&state_lock);
    return nullptr;
}
