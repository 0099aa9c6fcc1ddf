// tessaril-tts-service: the speech service process. The app spawns it with one end of a Unix
// socket pair inherited as "--ipc-fd N"; the process ends only through its shutdown lifecycle.
// The batched engine's diagnostics and serving mode live in the developer tool tessaril-tts-diagnose.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/service_state.h"

namespace {

[[noreturn]] void usage(const char* program) {
    fprintf(stderr,
            "Usage: %s [--adapter NAME] [--model-dir PATH] [--ref-audio WAV] [--ref-text TEXT] "
            "[--demo-icl|--icl|--no-icl] "
            "[--export-root DIR] [--cache-limit-bytes N] [--int8|--int4] [--heartbeat-timeout 5..120] "
            "[--worker-stall-timeout 1..3600] [--mock [--mock-delay-ms N]]\n"
            "Demo voice mode is the default; --icl uses transcribed ICL reference codes; --no-icl selects "
            "bare x-vector.\n",
            program);
    exit(2);
}

[[noreturn]] void fail(const char* message, int status) {
    fprintf(stderr, "%s\n", message);
    exit(status);
}

// The whole text must be a decimal number.
bool whole_decimal(const char* s, unsigned long long* out) {
    if (!s[0]) return false;
    unsigned long long v = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit of 5
        // still fits in 64 bits, while 6 lowers the limit by one and is refused.
        if (v > (~0ull - (unsigned)(*p - '0')) / 10) return false;
        v = v * 10 + (unsigned)(*p - '0');
    }
    *out = v;
    return true;
}

// Decimal prefix of the text, 0 when there is none (saturating).
long long decimal_prefix(const char* s) {
    long long v = 0;
    for (const char* p = s; *p >= '0' && *p <= '9'; ++p) {
        // Stopping here prevents overflow, and the value is already far above the ranges main
        // accepts. Text without a leading digit gives 0, which is below both minimums.
        if (v > 100000000) return v;
        v = v * 10 + (*p - '0');
    }
    return v;
}

#ifdef TTS_SERVICE_TEST_TIMING
// Timing knobs of the service's test build (tessaril-tts-service-testing); the product has none.
uint32_t env_ms(const char* name, uint32_t fallback) {
    const char* v = getenv(name);
    unsigned long long x;
    // Zero, a malformed number or more than ten minutes falls back, so a knob cannot be set to 0
    // explicitly.
    if (!v || !whole_decimal(v, &x) || x == 0 || x > 600000) return fallback;
    return (uint32_t)x;
}
#endif

// A thread started as detached must not be joined; main joins the others through the handle stored
// in t.
bool start_thread(pthread_t* t, void* (*fn)(void*), bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(t, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a socket whose peer has gone then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const char* program = argv[0];
    bool has_model = false, has_ref_audio = false, has_ref_text = false, mock = false;
    unsigned long long delay = 0, cache_limit = 1073741824ull;
    long long heartbeat = 20, stall = 60;
    int ipc_fd = -1;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Consumes the next argument by advancing the loop's own index, so the value is not parsed
        // as an option afterwards. At the end of the list it exits through usage.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(program);
            return argv[++i];
        };
        if (strcmp(a, "--adapter") == 0)
            snprintf(adapter_backend_id, sizeof adapter_backend_id, "%s", value());
        else if (strcmp(a, "--model-dir") == 0) {
            snprintf(model_dir, sizeof model_dir, "%s", value());
            has_model = true;
        } else if (strcmp(a, "--ref-audio") == 0) {
            snprintf(ref_audio, sizeof ref_audio, "%s", value());
            has_ref_audio = true;
        } else if (strcmp(a, "--ref-text") == 0) {
            snprintf(ref_text, sizeof ref_text, "%s", value());
            has_ref_text = true;
        } else if (strcmp(a, "--demo-icl") == 0) {
            // The three modes are 0 for demo, 1 for ICL and 2 for bare x-vector. The explicit flag
            // separates a chosen mode from the default when the reference text is examined below.
            default_voice_mode = 0;
            voice_mode_explicit = 1;
        } else if (strcmp(a, "--icl") == 0) {
            default_voice_mode = 1;
            voice_mode_explicit = 1;
        } else if (strcmp(a, "--no-icl") == 0) {
            default_voice_mode = 2;
            voice_mode_explicit = 1;
        } else if (strcmp(a, "--export-root") == 0)
            snprintf(export_root, sizeof export_root, "%s", value());
        else if (strcmp(a, "--cache-limit-bytes") == 0) {
            // The largest accepted limit is also the default, so this option can only lower it.
            if (!whole_decimal(value(), &cache_limit) || cache_limit < 4096 || cache_limit > 1073741824ull)
                usage(program);
        } else if (strcmp(a, "--mock-delay-ms") == 0) {
            if (!whole_decimal(value(), &delay) || delay > 5000) usage(program);
        } else if (strcmp(a, "--int8") == 0)
            quant_bits = 8;
        else if (strcmp(a, "--int4") == 0)
            quant_bits = 4;
        else if (strcmp(a, "--heartbeat-timeout") == 0)
            heartbeat = decimal_prefix(value());
        else if (strcmp(a, "--worker-stall-timeout") == 0)
            stall = decimal_prefix(value());
        else if (strcmp(a, "--mock") == 0)
            mock = true;
        else if (strcmp(a, "--ipc-fd") == 0) {
            unsigned long long fd;
            if (!whole_decimal(value(), &fd) || fd > 65535) usage(program);
            ipc_fd = (int)fd;
        } else
            usage(program);
    }
    // Cross-checks wait until all arguments are read, so their order on the command line does not
    // matter. A delay of 0 counts as not given and passes without --mock.
    if (heartbeat < 5 || heartbeat > 120 || stall < 1 || stall > 3600 || (mock && has_model) ||
        (delay && !mock) || (has_ref_text && !has_ref_audio))
        usage(program);
    // A transcript with no mode option implies ICL; with an explicit other mode it is rejected
    // just below.
    if (has_ref_text && !voice_mode_explicit) default_voice_mode = 1;
    if (has_ref_audio) {
        // Mode 1 and a transcript must come together. Audio alone passes in demo mode, audio with
        // text passes as ICL, and audio with text and --no-icl fails.
        if ((default_voice_mode == 1 && !has_ref_text) || (has_ref_text && default_voice_mode != 1))
            fail("--icl requires --ref-text; --demo-icl and --no-icl must omit it", 2);
        if (!has_model) fail("--ref-audio requires --model-dir", 2);
    }
    if (export_root[0]) {
        // The root is replaced by its absolute path with symbolic links resolved, so later use
        // does not depend on the working directory. realpath allocates the result, which is freed
        // on both paths.
        char* real = realpath(export_root, nullptr);
        struct stat st;
        if (!real || stat(real, &st) != 0 || !S_ISDIR(st.st_mode) || strlen(real) >= sizeof export_root) {
            free(real);
            fail("export root must be an existing directory", 2);
        }
        snprintf(export_root, sizeof export_root, "%s", real);
        free(real);
    }
    // The shared settings are filled in before any thread starts, so the threads find them
    // complete.
    mock_mode = mock ? 1 : 0;
    mock_delay_ms = (uint32_t)delay;
    session_cache_limit = cache_limit;
    heartbeat_timeout = (int32_t)heartbeat;
    worker_stall_timeout = (uint32_t)stall;
#ifdef TTS_SERVICE_TEST_TIMING
    timing.client_watchdog_period_ms = env_ms("TESSARIL_TTS_TEST_WATCHDOG_PERIOD_MS", 5000);
    timing.client_watchdog_timeout_ms = env_ms("TESSARIL_TTS_TEST_WATCHDOG_TIMEOUT_MS", 20000);
    timing.event_wait_ms = env_ms("TESSARIL_TTS_TEST_EVENT_WAIT_MS", 15000);
    timing.worker_stall_timeout_ms = env_ms("TESSARIL_TTS_TEST_WORKER_STALL_TIMEOUT_MS", 0);
    timing.mock_voice_change_ms = env_ms("TESSARIL_TTS_TEST_MOCK_VOICE_CHANGE_MS", 0);
    timing.quiesce_delay_ms = env_ms("TESSARIL_TTS_TEST_QUIESCE_DELAY_MS", 0);
#endif

    if (create_cache_root() != 0) fail("could not create private cache directory", 1);
    if (setup_export_work_area() != 0) fail("could not lock or clean the private export work area", 1);

    pthread_mutex_lock(&state_lock);
    model_state = mock ? "ready" : has_model ? "loading" : "unconfigured";
    make_id(instance_id);
    // All three times start equal; a heartbeat time left at zero could look expired on the
    // watchdog's first tick.
    started_at = last_heartbeat = last_worker_progress = mono_now();
    pthread_mutex_unlock(&state_lock);

    if (!start_thread(&lifecycle_watchdog, watchdog_main, false)) fail("watchdog thread failed", 1);
    if (!start_thread(&worker_thread, generation_worker_main, false)) {
        fprintf(stderr, "generation worker thread failed\n");
        // No lifecycle thread exists yet, so the watchdog is stopped and joined here by hand.
        stopping.store(1);
        pthread_join(lifecycle_watchdog, nullptr);
        return 1;
    }
    // Tells the shutdown lifecycle that worker_thread holds a real handle to join.
    worker_started = 1;
    if (has_model || mock) {
        configuration_applied.store(1);
        // Raised before the thread exists, so a shutdown in between already sees a load in
        // progress; it is taken back if the start fails.
        active_loaders.fetch_add(1);
        pthread_t loader;
        // The loader is detached, and shutdown follows it through active_loaders. A failed start
        // is not fatal: the service carries on and reports "error".
        if (!start_thread(&loader, model_loader_main, true)) {
            active_loaders.fetch_sub(1);
            pthread_mutex_lock(&state_lock);
            model_state = "error";
            pthread_mutex_unlock(&state_lock);
        }
    }
    pthread_t lifecycle;
    if (!start_thread(&lifecycle, shutdown_lifecycle_main, false)) {
        fprintf(stderr, "could not start shutdown lifecycle\n");
        fflush(nullptr);
        // With workers running and no lifecycle thread to stop them, the process ends without an
        // orderly teardown.
        _exit(1);
    }
    // Started last, once the threads that serve and stop requests exist. A failure takes the
    // normal shutdown path, and the join below waits for it.
    if (xpc_transport_start(ipc_fd) != 0) {
        fprintf(stderr, "could not register XPC service listener\n");
        tts_xpc_request_shutdown();
    }
    // The lifecycle thread ends the process itself, so this join mainly keeps main from returning,
    // and the process from exiting, before the cleanup is done.
    pthread_join(lifecycle, nullptr);
    return 0;
}
