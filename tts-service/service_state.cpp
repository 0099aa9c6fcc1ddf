/*
 * Holds the state that the service's threads share, plus the small helpers its handlers use for
 * replies, ids, time and text. A handler's answer travels through reply or error_reply into the
 * response installed on the calling thread, and the first answer stored there wins. The mutexes
 * and conditions are statically initialised, so a thread can use them without a setup call. The
 * two work_ready helpers belong together under state_lock: one sleeps until a deadline, the other
 * wakes all the sleepers.
 */
#include "tts-service/service_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/json_reader.h"

pthread_mutex_t client_lock = PTHREAD_MUTEX_INITIALIZER;
int32_t active_clients = 0;
pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_ready = PTHREAD_COND_INITIALIZER;
pthread_mutex_t event_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t event_ready = PTHREAD_COND_INITIALIZER;
std::atomic<int32_t> stopping{0};
std::atomic<int32_t> shutdown_deadline_started{0};
// admit_new_task_locked compares this with "ready", so new tasks are refused with 503 for as long
// as it holds any other word.
const char* model_state = "error";
std::atomic<uint8_t> configuration_applied{0};
char adapter_backend_id[64] = "duve3-dad-odoz-o";
char model_dir[kPathMax], ref_audio[kPathMax], ref_text[kPathMax], export_root[kPathMax];
int32_t default_voice_mode = 0;
uint8_t voice_mode_explicit = 0;
int32_t quant_bits = 8;
int32_t mock_mode = 0;
uint32_t mock_delay_ms = 0;
int32_t diagnostic_raw_audio = 0;
uint64_t session_cache_limit = 1073741824ull;
int32_t heartbeat_timeout = 20;
uint32_t worker_stall_timeout = 60;
char instance_id[37];
timespec started_at, last_heartbeat, last_worker_progress;
pthread_t worker_thread, lifecycle_watchdog;
int32_t worker_started = 0;
std::atomic<int32_t> active_loaders{0};
std::atomic<int32_t> worker_error{0};
std::atomic<tts_adapter*> model_adapter{nullptr};
char cache_root[kPathMax], export_tmp_root[kPathMax], profile_root[kPathMax];
int cache_lock_fd = -1, export_lock_fd = -1;
voice_asset voices[kMaxVoices];
uint64_t voice_count = 0;
int32_t active_voice_index = -1;
uint64_t active_voice_version = 0;
std::atomic<uint8_t> voice_change_pending{0};
std::atomic<uint8_t> voice_change_in_progress{0};
uint64_t pending_voice_index = 0, voice_change_serial = 0, voice_change_completed_serial = 0;
int32_t voice_change_result = 0;
session_slot session;
thread_local xpc_response* current_response = nullptr;
uint8_t has_last_benchmark = 0;
char last_benchmark_locale[16];
uint64_t last_benchmark_voice_version = 0;
double last_benchmark_rtf = 0;
export_idempotency_entry export_idempotency_entries[kExportHistory];
uint64_t export_idempotency_sequence = 0;
service_timing timing;

void reply(uint32_t status, const char* text) {
    xpc_response* r = current_response;
    if (!r) return;
    // A second answer keeps the first body and only marks the response as failed, so each path of
    // a handler must reply once.
    if (r->set) {
        r->failed = 1;
        return;
    }
    size_t n = strlen(text);
    // The stored body has no terminating NUL; length carries its size. Empty text still asks for
    // one byte, because malloc(0) may return null and would then look like a lack of memory.
    char* copy = (char*)malloc(n ? n : 1);
    if (!copy) {
        r->failed = 1;
        return;
    }
    memcpy(copy, text, n);
    r->status = status;
    r->body = copy;
    r->length = n;
    r->set = 1;
}

void error_reply(uint32_t status, const char* code, const char* message, bool retryable) {
    // Only message is escaped, so code must be plain text. The escaped message takes at most 399
    // characters and the fixed parts 52, which leaves room in buf for a code of 60.
    char esc[400];
    json_escape(message, esc, sizeof esc);
    char buf[512];
    snprintf(buf, sizeof buf, "{\"error\":{\"code\":\"%s\",\"message\":\"%s\",\"retryable\":%s}}", code, esc,
             retryable ? "true" : "false");
    reply(status, buf);
}

int optional_string(const char* payload, size_t length, const char* key, char* buffer, size_t size) {
    int has = json_object_has_key(payload, length, key);
    // An absent key gives 0 and leaves buffer untouched, so a default the caller put there
    // survives.
    if (has <= 0) return has;
    return json_object_get_string(payload, length, key, buffer, size) == 1 ? 1 : -1;
}

int parse_voice_mode(const char* text) {
    if (text && strcmp(text, "icl") == 0) return 1;
    if (text && strcmp(text, "xvector") == 0) return 2;
    // Null and unknown words share 0 with "demo_icl", which is the word voice_mode_word gives back
    // for 0.
    return 0;
}

const char* voice_mode_word(int mode) {
    return mode == 1 ? "icl" : mode == 2 ? "xvector" : "demo_icl";
}

void make_id(char out[37]) {
    unsigned char b[16];
    bool ok = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t got = 0;
        while (got < 16) {
            ssize_t r = read(fd, b + got, 16 - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += (size_t)r;
        }
        ok = got == 16;
        close(fd);
    }
    if (!ok) {
        // Without 16 random bytes, the id is built from the clock and the process id. Bits 32 to
        // 39 of x are used because the lowest bits of a multiply-and-add sequence repeat after a
        // few steps.
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        uint64_t x = (uint64_t)t.tv_sec ^ (uint64_t)t.tv_nsec ^ (uint64_t)getpid();
        for (int i = 0; i < 16; ++i) {
            x = x * 6364136223846793005ull + 1;
            b[i] = (unsigned char)(x >> 32);
        }
    }
    snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

timespec mono_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

double seconds_between(const timespec& a, const timespec& b) {
    // Positive when b is the later time. The nanosecond part may be negative: from 1.9 s to 3.1 s
    // gives 2 - 0.8 = 1.2.
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

void json_escape(const char* in, char* out, size_t size) {
    if (size == 0) return;
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)in; *p; ++p) {
        char tmp[8];
        size_t k;
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            tmp[0] = '\\';
            tmp[1] = (char)c;
            k = 2;
        } else if (c == '\n') {
            memcpy(tmp, "\\n", 2);
            k = 2;
        } else if (c == '\r') {
            memcpy(tmp, "\\r", 2);
            k = 2;
        } else if (c == '\t') {
            memcpy(tmp, "\\t", 2);
            k = 2;
        } else if (c < 0x20) {
            snprintf(tmp, sizeof tmp, "\\u%04x", c);
            k = 6;
        } else {
            tmp[0] = (char)c;
            k = 1;
        }
        // An escape is copied whole or not at all, so a backslash is never parted from its letter;
        // the extra 1 keeps room for the NUL.
        if (n + k + 1 > size) break;
        memcpy(out + n, tmp, k);
        n += k;
    }
    // Never end inside a UTF-8 sequence.
    size_t end = n;
    while (end > 0 && ((unsigned char)out[end - 1] & 0xC0) == 0x80) end--;
    // If only E4 B8 of the three bytes E4 B8 AD fitted, the loop stops just after E4. want is then
    // 3 but 2 bytes are there, so n moves back to where E4 stood.
    if (end > 0 && ((unsigned char)out[end - 1] & 0x80)) {
        unsigned char lead = (unsigned char)out[end - 1];
        size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (n - (end - 1) < want) n = end - 1;
    }
    out[n] = '\0';
}

int buf_append(char* buf, size_t size, size_t* pos, const char* fmt, ...) {
    if (*pos >= size) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, size - *pos, fmt, ap);
    va_end(ap);
    // A result equal to the space left means the NUL took the last character's place. Setting *pos
    // to size makes later calls fail too, so a caller may check just the last append.
    if (n < 0 || (size_t)n >= size - *pos) {
        *pos = size;
        return -1;
    }
    *pos += (size_t)n;
    return 0;
}

bool is_supported_locale(const char* l) {
    return strcmp(l, "auto") == 0 || strcmp(l, "zh-CN") == 0 || strcmp(l, "zh-TW") == 0 ||
           strcmp(l, "en-US") == 0;
}

// "paused" and "stopping" are not terminal, so a paused session still keeps new tasks out.
bool task_state_terminal(const char* s) {
    return strcmp(s, "ended") == 0 || strcmp(s, "failed") == 0 || strcmp(s, "completed") == 0 ||
           strcmp(s, "cancelled") == 0;
}

void wait_work_ready_until(const timespec& wall_deadline) {
    // work_ready has default attributes and so waits on the wall clock; a time from mono_now would
    // not fit. The result is dropped, so callers must test their condition again after waking.
    pthread_cond_timedwait(&work_ready, &state_lock, &wall_deadline);
}

void broadcast_work_ready_locked() {
    pthread_cond_broadcast(&work_ready);
}
