// The operation router: checks each call, answers the service-level operations itself and hands
// the others to their handlers. Each call keeps its own response through `current_response`.
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/json_reader.h"
#include "tts-service/service_state.h"

namespace {

// Takes each call from the transport, routes it by operation name and turns the stored reply into
// the caller's output values. The dispatcher counts the client, points current_response at a
// response of its own and runs the handler; handlers answer through reply or error_reply instead
// of returning data. Configuration is handled apart from the other operations: it checks and
// stores the settings, then starts a detached loader thread unless in mock mode. Service state is
// read and changed under state_lock, while client_lock guards the count of active calls.
void leave_client() {
    pthread_mutex_lock(&client_lock);
    if (active_clients > 0) active_clients--;
    pthread_mutex_unlock(&client_lock);
}

// Resolves links and relative parts and accepts an existing folder whose path fits. The result is
// built in a separate heap string, so in and out may be the same buffer, as configure relies on.
bool resolve_folder(const char* in, char* out, size_t size) {
    char* real = realpath(in, nullptr);
    if (!real) return false;
    struct stat st;
    bool ok = stat(real, &st) == 0 && S_ISDIR(st.st_mode) && strlen(real) < size;
    if (ok) snprintf(out, size, "%s", real);
    free(real);
    return ok;
}

// "service.configure": -1 fails the call (the transport answers 500), 0 after a reply was stored.
int configure(const char* p, size_t n) {
    if (n == 0) return -1;
    if (json_object_has_key(p, n, "adapter") < 0) return -1;
    double mock = 0, diag = 0;
    int has_mock = json_object_has_key(p, n, "mock");
    if (has_mock && json_object_get_number(p, n, "mock", &mock) != 1) return -1;
    int has_diag = json_object_has_key(p, n, "diagnostic_raw_audio");
    if (has_diag &&
        (json_object_get_number(p, n, "diagnostic_raw_audio", &diag) != 1 || (diag != 0 && diag != 1)))
        return -1;
    // One set of buffers per thread keeps these large arrays off the stack. They outlive the call,
    // so they are emptied below before each use; otherwise an omitted key could pick up the
    // previous call's value.
    static thread_local char adapter[64], mdir[kPathMax], raudio[kPathMax], rtext[2048], vmode[16],
        eroot[kPathMax];
    adapter[0] = mdir[0] = raudio[0] = rtext[0] = vmode[0] = eroot[0] = '\0';
    bool bad = optional_string(p, n, "adapter", adapter, sizeof adapter) < 0 ||
               optional_string(p, n, "model_dir", mdir, sizeof mdir) < 0 ||
               optional_string(p, n, "ref_audio", raudio, sizeof raudio) < 0 ||
               optional_string(p, n, "ref_text", rtext, sizeof rtext) < 0 ||
               optional_string(p, n, "voice_mode", vmode, sizeof vmode) < 0 ||
               optional_string(p, n, "export_root", eroot, sizeof eroot) < 0;
    // Stays at 8 when the key is absent; a value that is neither 4 nor 8 is refused.
    int qbits = 8;
    if (!bad && json_object_has_key(p, n, "quant_bits") == 1) {
        double q;
        if (json_object_get_number(p, n, "quant_bits", &q) != 1)
            bad = true;
        else if ((long long)q == 8)
            qbits = 8;
        else if ((long long)q == 4)
            qbits = 4;
        else
            bad = true;
    }
    if (!adapter[0]) snprintf(adapter, sizeof adapter, "%s", kQwenBackendName);
    int mode = 0;
    if (!bad && vmode[0]) {
        if (strcmp(vmode, "demo_icl") != 0 && strcmp(vmode, "icl") != 0 && strcmp(vmode, "xvector") != 0)
            bad = true;
        mode = parse_voice_mode(vmode);
    }
    // A transcript and mode 1 go together: mode 1 without ref_text is invalid, and so is ref_text
    // in another mode.
    if (!bad && ((mode == 1 && !rtext[0]) || (mode != 1 && rtext[0]))) bad = true;
    bool is_mock = has_mock && mock != 0;
    // A model folder may be left out in mock mode alone.
    if (!bad && !mdir[0] && !is_mock) bad = true;
    if (bad) {
        error_reply(400, "INVALID_CONFIGURATION", "invalid XPC service configuration", false);
        return 0;
    }
    // A folder that can't be resolved fails the call with -1, unlike the malformed settings above,
    // which get a 400 reply. Both checks run before any shared state changes.
    if (mdir[0] && !resolve_folder(mdir, mdir, sizeof mdir)) return -1;
    if (eroot[0] && !resolve_folder(eroot, eroot, sizeof eroot)) return -1;

    pthread_mutex_lock(&state_lock);
    // Settings can be stored while nothing has been applied and the state is "unconfigured" or
    // "error". The second case allows another try after the export area could not be set up.
    if (configuration_applied.load() ||
        (strcmp(model_state, "unconfigured") != 0 && strcmp(model_state, "error") != 0)) {
        pthread_mutex_unlock(&state_lock);
        error_reply(409, "ALREADY_CONFIGURED", "service configuration is immutable after loading starts",
                    false);
        return 0;
    }
    mock_mode = is_mock ? 1 : 0;
    diagnostic_raw_audio = has_diag && diag == 1 ? 1 : 0;
    quant_bits = qbits;
    default_voice_mode = mode;
    snprintf(adapter_backend_id, sizeof adapter_backend_id, "%s", adapter);
    snprintf(model_dir, sizeof model_dir, "%s", mdir);
    snprintf(ref_audio, sizeof ref_audio, "%s", raudio);
    snprintf(ref_text, sizeof ref_text, "%s", rtext);
    snprintf(export_root, sizeof export_root, "%s", eroot);
    // Set under the same lock as the check above. A second configure arriving before
    // configuration_applied is stored then finds "loading" or "ready" and gets the 409.
    model_state = is_mock ? "ready" : "loading";
    pthread_mutex_unlock(&state_lock);

    if (setup_export_work_area() != 0) {
        pthread_mutex_lock(&state_lock);
        model_state = "error";
        pthread_mutex_unlock(&state_lock);
        error_reply(500, "EXPORT_ROOT_FAILED", "could not initialize export work area", false);
        return 0;
    }
    // From here on the configuration is final: a later failure sets the state to "error", but a
    // new configure is still answered with 409. That is why the export area, whose failure can be
    // retried, is set up first.
    configuration_applied.store(1);
    // With reference audio, an unknown backend is caught here, before a loader thread is started.
    if (!is_mock && raudio[0] && !tts_adapter_backend_capabilities(adapter)) {
        pthread_mutex_lock(&state_lock);
        model_state = "error";
        pthread_mutex_unlock(&state_lock);
        return -1;
    }
    if (is_mock) {
        reply(200, "{\"configured\":true,\"model_state\":\"ready\"}");
        return 0;
    }
    // Counted before the thread exists, so there is no moment when a running loader is missing
    // from the count. A failed pthread_create takes it back below.
    active_loaders.fetch_add(1);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the loader, so it has to be detached for its resources to be released when it
    // ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, model_loader_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        active_loaders.fetch_sub(1);
        pthread_mutex_lock(&state_lock);
        model_state = "error";
        pthread_mutex_unlock(&state_lock);
        return -1;
    }
    // 202 rather than 200: loading goes on in the background, and health shows when model_state
    // changes.
    reply(202, "{\"configured\":true,\"model_state\":\"loading\"}");
    return 0;
}

// Derives worker and service state from one snapshot taken under state_lock, so the fields of a
// reply belong together. The text is formatted under the lock as well, because it reads
// model_state and the session directly.
void health() {
    timespec now = mono_now();
    char buf[768];
    pthread_mutex_lock(&state_lock);
    // A session in a terminal state no longer counts as active, so its id is reported as null.
    bool task_active = session.active && !task_state_terminal(session.state);
    char task[48] = "null";
    if (task_active) snprintf(task, sizeof task, "\"%s\"", session.task_id);
    bool busy = session.worker_busy;
    double age = busy ? seconds_between(last_worker_progress, now) : 0;
    // A non-zero timing override, in milliseconds, wins over the default in seconds: 5000 gives
    // 5.0.
    double threshold =
        timing.worker_stall_timeout_ms ? timing.worker_stall_timeout_ms / 1000.0 : worker_stall_timeout;
    // A voice change may take long without progress, so the limit is raised to at least 300
    // seconds while one runs. A 5-second limit becomes 300; one of 400 stays.
    if (voice_change_in_progress.load() && threshold <= 300) threshold = 300;
    bool stalled = busy && age >= threshold;
    const char* worker;
    const char* service;
    bool stop = stopping.load() != 0;
    // A worker error outranks the model state and stalls. In both branches a shutdown outranks the
    // rest for service_state, while worker_state still shows the underlying condition.
    if (worker_error.load() == 1) {
        worker = "error";
        service = stop ? "shutting_down" : "degraded";
    } else {
        bool model_error = strcmp(model_state, "error") == 0;
        worker = model_error ? "error" : stalled ? "stalled" : busy ? "running" : "idle";
        if (stop)
            service = "shutting_down";
        else if (model_error || stalled)
            service = "degraded";
        else if (strcmp(model_state, "ready") == 0)
            service = task_active ? "busy" : "ready";
        else if (strcmp(model_state, "loading") == 0 || strcmp(model_state, "unconfigured") == 0)
            service = "starting";
        else
            service = "degraded";
    }
    char progress[32] = "null";
    if (busy) snprintf(progress, sizeof progress, "%.3f", age);
    snprintf(
        buf, sizeof buf,
        "{\"instance_id\":\"%s\",\"service_state\":\"%s\",\"model_state\":\"%s\",\"worker_state\":\"%s\","
        "\"active_task_id\":%s,\"uptime_seconds\":%.3f,\"last_worker_progress_age_seconds\":%s,"
        "\"heartbeat_age_seconds\":%.3f}",
        instance_id, service, model_state, worker, task, seconds_between(started_at, now), progress,
        seconds_between(last_heartbeat, now));
    pthread_mutex_unlock(&state_lock);
    reply(200, buf);
}

// Copies what it needs under the lock and formats afterwards. The backend is looked up by its
// configured id; if it is unknown, defaults of 24000 Hz, mono and 16 bits are reported along with
// the id itself.
void capabilities() {
    pthread_mutex_lock(&state_lock);
    bool ready = strcmp(model_state, "ready") == 0;
    bool mock = mock_mode != 0;
    char backend[64];
    snprintf(backend, sizeof backend, "%s", adapter_backend_id);
    int mode = default_voice_mode;
    pthread_mutex_unlock(&state_lock);
    const tts_capabilities* cap = tts_adapter_backend_capabilities(backend);
    const char* default_locales = "[\"auto\",\"zh-CN\",\"zh-TW\",\"en-US\"]";
    char name[128];
    json_escape(mock ? "mock" : cap ? cap->backend_name : backend, name, sizeof name);
    const char* size = mock ? "mock" : cap && cap->model_size ? cap->model_size : "unknown";
    const char* locales = !mock && cap ? cap->locales_json : default_locales;
    const char* formats = !mock && cap ? cap->output_formats_json : "[\"wav\"]";
    int rate = cap ? cap->sample_rate : 24000, channels = cap ? cap->channels : 1,
        bits = cap ? cap->bits_per_sample : 16;
    bool native = cap && cap->native_speaking_rate;
    // In mock mode these flags are false even for a known backend, as are the locales and formats
    // replaced by defaults. Sample rate, channels, bits and native_speaking_rate still come from
    // the backend.
    bool flags = !mock && cap;
    bool pcm = flags && cap->pcm_sink, safe = flags && cap->safe_cancel, ts = flags && cap->thread_safe,
         import = flags && cap->voice_profile_import;
    char buf[768];
    snprintf(buf, sizeof buf,
             "{\"api_version\":\"v1\",\"session_boundary_versions\":[\"utf8-v1\"],\"adapter\":\"%s\",\"model_"
             "size\":\"%s\","
             "\"model_ready\":%s,\"locales\":%s,\"output_formats\":%s,\"sample_rate\":%d,\"channels\":%d,"
             "\"bits_per_sample\":%d,\"benchmark\":true,\"native_speaking_rate\":%s,\"pcm_sink\":%s,\"safe_"
             "cancel\":%s,"
             "\"thread_safe\":%s,\"voice_profile_import\":%s,\"voices\":\"dynamic_reference_voices\","
             "\"voice_profile_versions\":%s,\"default_voice_mode\":\"%s\"}",
             name, size, ready ? "true" : "false", locales, formats, rate, channels, bits,
             native ? "true" : "false", pcm ? "true" : "false", safe ? "true" : "false",
             ts ? "true" : "false", import ? "true" : "false", import ? "[\"QVCE v3\"]" : "[]",
             voice_mode_word(mode));
    reply(200, buf);
}

void heartbeat() {
    pthread_mutex_lock(&state_lock);
    // Health measures the heartbeat age from this time.
    last_heartbeat = mono_now();
    int timeout = heartbeat_timeout;
    pthread_mutex_unlock(&state_lock);
    char buf[80];
    snprintf(buf, sizeof buf, "{\"accepted\":true,\"timeout_seconds\":%d}", timeout);
    reply(200, buf);
}

// Splits at the first slash: "abc/s1" gives session "abc" and segment "s1". The limits of 36 and
// 31 characters leave room for the terminator in the buffers below, so neither part can be cut
// short. Both parts must be non-empty.
void session_audio(const char* resource_id, int raw) {
    const char* slash = strchr(resource_id, '/');
    size_t before = slash ? (size_t)(slash - resource_id) : 0;
    size_t after = slash ? strlen(slash + 1) : 0;
    if (!slash || before < 1 || before > 36 || after < 1 || after > 31) {
        error_reply(400, "INVALID_PARAMETER", "resourceID must contain SessionUUID/segmentID", false);
        return;
    }
    char sid[37], seg[32];
    memcpy(sid, resource_id, before);
    sid[before] = '\0';
    snprintf(seg, sizeof seg, "%s", slash + 1);
    get_segment_audio(sid, seg, raw);
}

void route(const char* op, const char* rid, const char* p, size_t n) {
    // Health still answers during a shutdown, so that callers can follow it; the other operations
    // routed here get a 503.
    if (stopping.load() && strcmp(op, "health.get") != 0) {
        error_reply(503, "SHUTTING_DOWN", "service is shutting down", true);
        return;
    }
    if (strcmp(op, "health.get") == 0)
        health();
    else if (strcmp(op, "capabilities.get") == 0)
        capabilities();
    else if (strcmp(op, "watchdog.heartbeat") == 0)
        heartbeat();
    else if (strcmp(op, "voices.list") == 0)
        voices_list();
    else if (strcmp(op, "voices.register") == 0)
        voices_register(p, n);
    else if (strcmp(op, "voices.activate") == 0)
        voices_activate(p, n);
    else if (strcmp(op, "session.create") == 0)
        make_session(p, n);
    else if (strcmp(op, "session.progress") == 0)
        update_session_progress(rid, p, n);
    else if (strcmp(op, "session.control") == 0)
        control_session(rid, p, n);
    else if (strcmp(op, "session.segments") == 0)
        get_session_segments(rid);
    else if (strcmp(op, "session.audio") == 0)
        session_audio(rid, 0);
    else if (strcmp(op, "session.audio.raw") == 0)
        session_audio(rid, 1);
    else if (strcmp(op, "session.delete") == 0)
        delete_session(rid);
    else if (strcmp(op, "export.create") == 0)
        make_export(p, n);
    else if (strcmp(op, "export.status") == 0)
        get_export_status(rid);
    else if (strcmp(op, "export.control") == 0)
        control_export(rid, p, n);
    else if (strcmp(op, "benchmark.run") == 0)
        benchmark_request(p, n);
    else
        error_reply(404, "UNKNOWN_OPERATION", "XPC operation is not supported", false);
}

}  // namespace

// Returns 0 with a heap body that now belongs to the caller, or -1 with the output values
// untouched. The client is counted before the arguments are checked, so each way out must call
// leave_client exactly once.
int tts_xpc_dispatch(const char* operation, const char* resource_id, const char* payload,
                     size_t payload_length, uint32_t* status, char** body, uint64_t* body_length) {
    pthread_mutex_lock(&client_lock);
    active_clients++;
    pthread_mutex_unlock(&client_lock);
    if (payload_length > kPayloadLimit || !operation || !resource_id || !status || !body || !body_length ||
        (!payload && payload_length)) {
        leave_client();
        return -1;
    }
    xpc_response response{};
    // The previous pointer is restored after the handler. Otherwise current_response would go on
    // pointing at this stack frame once the call has returned.
    xpc_response* previous = current_response;
    current_response = &response;
    int rc = 0;
    char* copy = nullptr;
    if (strcmp(operation, "service.configure") == 0) {
        rc = configure(payload, payload_length);
    } else if (strcmp(operation, "service.shutdown") == 0) {
        // Answered here instead of in route, which would reply 503 once stopping is set.
        reply(202, "{\"state\":\"shutting_down\"}");
    } else if (strlen(operation) > 128 || strlen(resource_id) > 256) {
        rc = -1;
    } else {
        // Handlers get a copy with a terminator, since the caller's payload is bounded by its
        // length alone. The extra byte also makes an empty payload a valid empty string.
        copy = (char*)malloc(payload_length + 1);
        if (!copy) {
            rc = -1;
        } else {
            if (payload_length) memcpy(copy, payload, payload_length);
            copy[payload_length] = '\0';
            route(operation, resource_id, copy, payload_length);
        }
    }
    current_response = previous;
    free(copy);
    // A handler that stored no reply counts as failed, just like an error code. A body stored
    // before the failure is freed here because the caller won't receive it.
    if (rc != 0 || !response.set || response.failed) {
        free(response.body);
        leave_client();
        return -1;
    }
    *status = response.status;
    *body = response.body;
    *body_length = response.length;
    leave_client();
    return 0;
}
