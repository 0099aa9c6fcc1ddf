// Life cycle threads: model loader, watchdog, shutdown lifecycle and shutdown deadline. Every
// shutdown ends the process with status 0; the app starts a new service by connecting again.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/service_state.h"

namespace {

void sleep_ms(long ms) {
    timespec d{ms / 1000, (ms % 1000) * 1000000L};
    // On an interrupt nanosleep writes the remaining time back into d, so the loop sleeps out the
    // rest instead of starting again.
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void end_process() {
    // Buffered output is flushed by hand because _exit skips that along with exit handlers and
    // static destructors, which could otherwise run under threads still working.
    fflush(nullptr);
    _exit(0);
}

// Broadcasting under the matching mutex means a waiter that has tested its condition but not yet
// gone to sleep cannot miss the wake-up. Callers set stopping first, and the two locks are never
// held together here.
void broadcast_all() {
    pthread_mutex_lock(&state_lock);
    pthread_cond_broadcast(&work_ready);
    pthread_mutex_unlock(&state_lock);
    pthread_mutex_lock(&event_lock);
    pthread_cond_broadcast(&event_ready);
    pthread_mutex_unlock(&event_lock);
}

}  // namespace

// Settings are copied under state_lock, the adapter is created without it, and the result is
// published under it again. The starter has already raised active_loaders, so every return lowers
// it once; otherwise shutdown would wait until its time limit.
void* model_loader_main(void*) {
    pthread_mutex_lock(&state_lock);
    if (mock_mode) {
        model_state = "ready";
        pthread_mutex_unlock(&state_lock);
        active_loaders.fetch_sub(1);
        return nullptr;
    }
    if (!model_dir[0]) {
        pthread_mutex_unlock(&state_lock);
        active_loaders.fetch_sub(1);
        return nullptr;
    }
    model_state = "loading";
    // config points into these buffers, so the adapter is created from a stable copy even if the
    // shared settings change once the lock is released.
    static char dir[kPathMax], audio[kPathMax], text[kPathMax], profiles[kPathMax], backend[64];
    snprintf(dir, sizeof dir, "%s", model_dir);
    snprintf(audio, sizeof audio, "%s",
             active_voice_index >= 0 ? voices[active_voice_index].audio_path : ref_audio);
    snprintf(text, sizeof text, "%s", ref_text);
    snprintf(profiles, sizeof profiles, "%s", profile_root);
    snprintf(backend, sizeof backend, "%s", adapter_backend_id);
    tts_adapter_config config{dir,
                              quant_bits,
                              0,
                              audio[0] ? audio : nullptr,
                              text[0] ? text : nullptr,
                              (uint32_t)default_voice_mode,
                              0,
                              profiles};
    pthread_mutex_unlock(&state_lock);

    tts_adapter* adapter = nullptr;
    // Runs unlocked so that a slow load does not hold up the threads that need state_lock.
    int rc = tts_adapter_create(backend, &config, &adapter);

    pthread_mutex_lock(&state_lock);
    tts_adapter* discard = nullptr;
    // A stop that arrived during the load makes a successful adapter unwanted too; it is handed to
    // discard and destroyed after the unlock.
    if (stopping.load() || rc != 0) {
        model_state = "error";
        discard = adapter;
    } else {
        model_adapter.store(adapter);
        if (ref_audio[0]) {
            int index = -1;
            const char* mode = voice_mode_word(default_voice_mode);
            // The transcript goes along only in mode 1 and when it is not empty. If adding the
            // voice fails, the adapter published above is withdrawn before the lock is released.
            if (add_voice_asset(ref_audio, mode, default_voice_mode == 1 && ref_text[0] ? ref_text : nullptr,
                                &index) != 0) {
                model_adapter.store(nullptr);
                model_state = "error";
                discard = adapter;
            } else {
                active_voice_index = index;
                active_voice_version = 1;
                model_state = "ready";
            }
        } else {
            model_state = "ready";
        }
    }
    pthread_mutex_unlock(&state_lock);
    tts_adapter_destroy(discard);
    active_loaders.fetch_sub(1);
    return nullptr;
}

void* watchdog_main(void*) {
    while (!stopping.load()) {
        // One tick a second, in short steps so that a shutdown does not wait for the tick.
        for (int i = 0; i < 10 && !stopping.load(); ++i) sleep_ms(100);
        if (stopping.load()) break;
        timespec now = mono_now();
        pthread_mutex_lock(&state_lock);
        // An idle session is dropped after its cache time; a zero time, a busy worker, an export
        // or a benchmark keeps it.
        if (session.active && !session.is_export && !session.is_benchmark && !session.worker_busy &&
            session.cache_ttl_seconds != 0 &&
            seconds_between(session.last_activity, now) >= session.cache_ttl_seconds)
            session_clear_locked();
        bool expired = seconds_between(last_heartbeat, now) > heartbeat_timeout;
        pthread_mutex_unlock(&state_lock);
        if (expired) {
            // Done after the unlock because broadcast_all takes state_lock itself. Setting the
            // flag is enough for shutdown_lifecycle_main to begin the teardown.
            stopping.store(1);
            broadcast_all();
        }
    }
    return nullptr;
}

// The deadline ends the process whatever other threads hold, stdio's locks included: no flushing.
void* shutdown_deadline_main(void*) {
    sleep_ms(2000);
    _exit(0);
}

void tts_xpc_request_shutdown() {
    // The exchange lets the first caller alone start the deadline thread; later calls just repeat
    // the flag and the wake-ups.
    if (shutdown_deadline_started.exchange(1) == 0) {
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // Without a deadline thread nothing would bound the shutdown, so the process ends at once.
        if (pthread_create(&t, &attr, shutdown_deadline_main, nullptr) != 0) _exit(0);
        pthread_attr_destroy(&attr);
    }
    stopping.store(1);
    pthread_mutex_lock(&state_lock);
    if (session.active) session.stop_requested = 1;
    pthread_cond_broadcast(&work_ready);
    pthread_mutex_unlock(&state_lock);
    pthread_mutex_lock(&event_lock);
    pthread_cond_broadcast(&event_ready);
    pthread_mutex_unlock(&event_lock);
}

// The order matters: stop the transport, wake the sleepers, join the watchdog, wait for users of
// the adapter, and only then destroy it and empty the directories.
void* shutdown_lifecycle_main(void*) {
    while (!stopping.load()) sleep_ms(200);
    if (timing.quiesce_delay_ms) sleep_ms(timing.quiesce_delay_ms);
    xpc_transport_quiesce();
    broadcast_all();
    pthread_join(lifecycle_watchdog, nullptr);
    timespec start = mono_now();
    for (;;) {
        pthread_mutex_lock(&client_lock);
        bool calls = active_clients > 0;
        pthread_mutex_unlock(&client_lock);
        calls = calls || !xpc_transport_is_idle();
        pthread_mutex_lock(&state_lock);
        bool busy = session.worker_busy != 0;
        pthread_mutex_unlock(&state_lock);
        bool loading = active_loaders.load() > 0;
        if (!calls && !busy && !loading) break;
        // The 1.5 seconds count from the watchdog's join, not from the shutdown request. On expiry
        // the adapter and files are left alone because a thread may still be using them.
        if (seconds_between(start, mono_now()) >= 1.5) {
            fprintf(stderr,
                    "TTS Service shutdown timed out while work was active; leaving process-owned resources "
                    "to the OS\n");
            end_process();
        }
        sleep_ms(50);
    }
    if (worker_started) pthread_join(worker_thread, nullptr);
    pthread_mutex_lock(&state_lock);
    if (session.active) session_clear_locked();
    // Taking the pointer under the lock leaves null for any later reader; the destruction itself
    // happens outside the lock.
    tts_adapter* adapter = model_adapter.exchange(nullptr);
    pthread_mutex_unlock(&state_lock);
    tts_adapter_destroy(adapter);
    char path[kPathMax];
    snprintf(path, sizeof path, "%s/sessions", cache_root);
    empty_owned_dir(path);
    snprintf(path, sizeof path, "%s/voices", cache_root);
    empty_owned_dir(path);
    if (export_tmp_root[0]) empty_owned_dir(export_tmp_root);
    // Closed after the directories are emptied, so whatever lock these descriptors hold covers the
    // cleanup.
    if (cache_lock_fd >= 0) close(cache_lock_fd);
    if (export_lock_fd >= 0) close(export_lock_fd);
    end_process();
}
