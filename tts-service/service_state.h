// Global state of the speech service and the helpers every part of the host uses.
//
// Locking: `state_lock` guards everything below unless marked otherwise and is always taken before
// `event_lock` (events are published with `state_lock` held). `client_lock` only guards the count of
// calls in flight. Functions ending in "_locked" expect `state_lock` to be held.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tts-service/adapter.h"
#include "tts-service/text_index.h"

constexpr size_t kPathMax = 4096;
constexpr uint64_t kPayloadLimit = 16777216ull;
constexpr uint64_t kTextLimit = 67108864ull;
constexpr uint64_t kAudioReplyLimit = 83886080ull;
constexpr int kMaxVoices = 16;
constexpr int kExportHistory = 64;
constexpr uint64_t kExportDataLimit = 4294967251ull;

// One reply per operation, installed as the thread's current response while the handler runs.
struct xpc_response {
    uint32_t status;
    char* body;
    uint64_t length;
    int32_t set;
    int32_t failed;
};

struct voice_asset {
    char voice_id[37];
    char source_hash[65];
    char mode[16];
    char audio_path[kPathMax];
    char profile_file[kPathMax];
    char reference_text[2048];
    int32_t is_profile;
    int32_t registered;
};

typedef char segment_path[kPathMax];

struct session_slot {
    int32_t active, stop_requested, worker_busy, delete_pending, cache_paused;
    char task_id[37];
    char locale[16];
    char voice_id[37];
    uint64_t voice_version;
    char state[16];
    uint64_t generation_epoch;
    text_index text;
    text_segment* segments;
    uint64_t segment_count;
    uint64_t next_segment, play_segment;
    double play_offset_seconds, playback_speed, target_buffer_seconds;
    uint32_t cache_ttl_seconds;
    timespec last_activity;
    uint64_t cache_bytes;
    double* segment_audio_seconds;
    double* segment_generation_seconds;
    int32_t* segment_ready;
    segment_path* segment_paths;
    char dir[kPathMax];
    int32_t is_export, is_benchmark;
    uint32_t benchmark_samples, benchmark_runs, benchmark_completed_runs;
    double benchmark_generation_seconds, benchmark_audio_seconds;
    char export_destination[256];
    char export_error_code[32];
    char export_request_id[129];
    char export_fingerprint[65];
    char export_part_path[kPathMax];
    char export_output_path[kPathMax];
    uint64_t export_data_bytes;
    uint64_t completed_clauses, completed_lines;
    double export_generation_seconds, generation_seconds, initial_rtf;
    int32_t has_initial_rtf;
    char rtf_source[32];
    double recent_generation_seconds[5], recent_audio_seconds[5];
    uint32_t recent_index, recent_count;
    uint64_t benchmark_voice_version;
    timespec started_at;
};

struct export_idempotency_entry {
    int32_t in_use;
    uint64_t sequence;
    char request_id[129];
    char fingerprint[65];
    char export_id[37];
    char state[16];
    char output_file[256];
    char error_code[32];
    uint64_t total_lines, total_clauses, completed_lines, completed_clauses;
    double generated_audio_seconds, generation_seconds, elapsed_seconds;
    double initial_rtf, current_rtf, overall_rtf;
    int32_t has_initial_rtf;
    char rtf_source[32];
};

// Timing of the transport's client watchdog and of event polls. The defaults are the product's; only
// the service's test build lets its tests shorten them (see main.cpp). The last three are zero in the
// product: a stall threshold in milliseconds that stands for `worker_stall_timeout`, the time the mock
// takes to apply a voice change, and a pause between the start of a shutdown and the transport refusing
// new calls.
struct service_timing {
    uint32_t client_watchdog_period_ms = 5000;
    uint32_t client_watchdog_timeout_ms = 20000;
    uint32_t event_wait_ms = 15000;
    uint32_t worker_stall_timeout_ms = 0;
    uint32_t mock_voice_change_ms = 0;
    uint32_t quiesce_delay_ms = 0;
};

extern pthread_mutex_t client_lock;
extern int32_t active_clients;
extern pthread_mutex_t state_lock;
extern pthread_cond_t work_ready;
extern pthread_mutex_t event_lock;
extern pthread_cond_t event_ready;
extern std::atomic<int32_t> stopping;
extern std::atomic<int32_t> shutdown_deadline_started;
extern const char* model_state;
extern std::atomic<uint8_t> configuration_applied;
extern char adapter_backend_id[64];
extern char model_dir[kPathMax], ref_audio[kPathMax], ref_text[kPathMax], export_root[kPathMax];
extern int32_t default_voice_mode;
extern uint8_t voice_mode_explicit;
extern int32_t quant_bits;
extern int32_t mock_mode;
extern uint32_t mock_delay_ms;
extern int32_t diagnostic_raw_audio;
extern uint64_t session_cache_limit;
extern int32_t heartbeat_timeout;
extern uint32_t worker_stall_timeout;
extern char instance_id[37];
extern timespec started_at, last_heartbeat, last_worker_progress;
extern pthread_t worker_thread, lifecycle_watchdog;
extern int32_t worker_started;
extern std::atomic<int32_t> active_loaders;
extern std::atomic<int32_t> worker_error;
extern std::atomic<tts_adapter*> model_adapter;
extern char cache_root[kPathMax], export_tmp_root[kPathMax], profile_root[kPathMax];
extern int cache_lock_fd, export_lock_fd;
extern voice_asset voices[kMaxVoices];
extern uint64_t voice_count;
extern int32_t active_voice_index;
extern uint64_t active_voice_version;
extern std::atomic<uint8_t> voice_change_pending;
extern std::atomic<uint8_t> voice_change_in_progress;
extern uint64_t pending_voice_index, voice_change_serial, voice_change_completed_serial;
extern int32_t voice_change_result;
extern session_slot session;
extern thread_local xpc_response* current_response;
extern uint8_t has_last_benchmark;
extern char last_benchmark_locale[16];
extern uint64_t last_benchmark_voice_version;
extern double last_benchmark_rtf;
extern export_idempotency_entry export_idempotency_entries[kExportHistory];
extern uint64_t export_idempotency_sequence;
extern service_timing timing;
extern uint64_t next_event_id;

// --- helpers (service_state.cpp) ---
void reply(uint32_t status, const char* text);
void error_reply(uint32_t status, const char* code, const char* message, bool retryable);
int optional_string(const char* payload, size_t length, const char* key, char* buffer, size_t size);
int parse_voice_mode(const char* text);
const char* voice_mode_word(int mode);
void make_id(char out[37]);
timespec mono_now();
double seconds_between(const timespec& a, const timespec& b);
// Escapes `in` as a JSON string body (no quotes) into `out`; cuts at a character boundary when short.
void json_escape(const char* in, char* out, size_t size);
// Appends formatted text at *pos; answers -1 (and stops appending) once the buffer is full.
int buf_append(char* buf, size_t size, size_t* pos, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool is_supported_locale(const char* locale);
bool task_state_terminal(const char* state);
void wait_work_ready_until(const timespec& wall_deadline);
void broadcast_work_ready_locked();

// --- folders (folders.cpp) ---
int create_cache_root();
// True when a bundle identifier may end the cache root's name: 1..255 ASCII letters, digits, '-' or '.'.
bool cache_suffix_usable(const char* id);
int setup_export_work_area();
int ensure_private_subdir(const char* path);
int empty_owned_dir(const char* path);

// --- router (router.cpp) ---
int tts_xpc_dispatch(const char* operation, const char* resource_id, const char* payload,
                     size_t payload_length, uint32_t* status, char** body, uint64_t* body_length);

// --- events (events.cpp) ---
void publish_event(const char* task_id, const char* event, const char* data_members);
int tts_xpc_next_event(const char* task_id, uint64_t after_id, char** body, uint64_t* length);
// The clock an event poll waits by: wall-clock milliseconds, and a wait on `cond` (with `lock` held)
// until it is signalled (0) or `deadline_ms` has passed on that clock (1).
struct tts_event_clock {
    int64_t (*now_ms)(void* user);
    int (*wait_until)(void* user, pthread_cond_t* cond, pthread_mutex_t* lock, int64_t deadline_ms);
    void* user;
};
// Replaces the system's wall clock for event polls (tests); null restores it. The clock must outlive
// every poll that uses it.
void tts_set_event_clock(const tts_event_clock* clock);

// --- voices (voices.cpp) ---
void voices_list();
void voices_register(const char* payload, size_t length);
void voices_activate(const char* payload, size_t length);
// 0 (out index = the new or identical voice), -2 registry full, -1 anything else.
int add_voice_asset(const char* source_path, const char* mode, const char* reference_text, int* out_index);
int copy_voice_file(const char* source, const char* destination, uint64_t limit);
void apply_pending_voice_change_locked();

// --- sessions (sessions.cpp) ---
int load_text_source(const char* payload, size_t length, char** text, size_t* text_length);
void make_session(const char* payload, size_t length);
void update_session_progress(const char* id, const char* payload, size_t length);
void control_session(const char* id, const char* payload, size_t length);
void get_session_segments(const char* id);
void get_segment_audio(const char* session_id, const char* segment_id, int raw);
void delete_session(const char* id);
void session_clear_locked();
void unlink_raw_sidecar(const char* path);
double session_buffer_seconds_locked();
void publish_cached_segment_locked(uint64_t index);
void reply_owned_bytes(char* bytes, uint64_t length);
int session_pcm_sink(const float* samples, size_t count, void* stream);
struct generation_ticket {
    char task_id[37];
    uint64_t generation_epoch;
};
int generation_cancelled(void* ticket);
void format_position(char* out, size_t size, const text_clause& c, uint64_t offset);
void voice_for_new_task_locked(const char* voice_id, bool* ok, const char* not_active_message,
                               const char* required_message);
bool apply_benchmark_seed_locked();
// Builds the clause index and the default segments of a new task's text (taking ownership of `text`);
// on failure the error reply is sent and nothing is left allocated.
bool index_task_text(char* text, size_t text_length, text_index* index, text_segment** segments,
                     uint64_t* segment_count);
// The admission shared by reading sessions and exports: model ready, voice usable, no other task running
// (a finished one is cleared). On refusal the error reply is sent; the state lock stays held.
bool admit_new_task_locked(const char* voice_id, const char* not_active_message, const char* required_message);

// --- exports (exports.cpp) ---
void make_export(const char* payload, size_t length);
void get_export_status(const char* id);
void control_export(const char* id, const char* payload, size_t length);
bool safe_export_name(const char* name);
void export_idem_sync_session_locked();

// --- benchmark (benchmark.cpp) ---
void benchmark_request(const char* payload, size_t length);

// --- worker and life cycle (worker.cpp, lifecycle.cpp) ---
void* generation_worker_main(void*);
void* model_loader_main(void*);
void* watchdog_main(void*);
void* shutdown_lifecycle_main(void*);
void* shutdown_deadline_main(void*);
void tts_xpc_request_shutdown();

// --- transport (transport.cpp) ---
int xpc_transport_start(int socket_fd);
bool xpc_transport_is_idle();
void xpc_transport_quiesce();
