// The socket transport: one inherited Unix stream socket to the app. It reads frames, serves each
// request on its own thread (activation, the benchmark and event polls may block for minutes),
// checks descriptors passed for paths, calls the app back every few seconds to see that it is alive,
// and refuses new work once shutdown begins. Frame layout: wire.h and wire.md.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tts-service/json_reader.h"
#include "tts-service/service_state.h"
#include "tts-service/wire.h"

namespace {

constexpr const char* kAccessDenied = "{\"error\":{\"code\":\"FILE_ACCESS_DENIED\"}}";
constexpr const char* kInternal =
    "{\"error\":{\"code\":\"INTERNAL\",\"message\":\"XPC operation failed\",\"retryable\":false}}";
constexpr const char* kShuttingDown = "{\"state\":\"shutting_down\"}";

// Guards the connection, heartbeat and request state below, and g_configurationScopes. It is
// released before any frame is sent, so a slow write does not hold up finishing requests.
pthread_mutex_t g_watchdogLock = PTHREAD_MUTEX_INITIALIZER;
// Held for a whole frame, because workers, the reader and the watchdog write to the same socket
// and their bytes would otherwise mix.
pthread_mutex_t g_sendLock = PTHREAD_MUTEX_INITIALIZER;
int g_socket = -1;
bool g_peerConnected = false;
bool g_quiescing = false;
timespec g_lastClientHeartbeat;
bool g_clientHeartbeatOutstanding = false;
uint64_t g_watchdogCallId = 0;
int32_t g_activeRequests = 0;
std::vector<int> g_configurationScopes;  // descriptors kept after a successful configure

// Allocated by the reader for each frame. Once a worker thread has started, that worker owns it
// and must free the frame before deleting it.
struct pending_call {
    tts_frame frame;
};

int send_frame(uint32_t type, uint64_t id, const std::string& meta, const char* body, uint64_t length) {
    pthread_mutex_lock(&g_sendLock);
    int rc = g_socket >= 0 ? tts_frame_send(g_socket, type, id, meta.data(), (uint32_t)meta.size(), body,
                                            length, nullptr, 0)
                           : -1;
    pthread_mutex_unlock(&g_sendLock);
    return rc;
}

void send_reply(uint64_t id, uint32_t status, const char* body, uint64_t length) {
    send_frame(TTS_FRAME_REPLY, id, "{\"status\":" + std::to_string(status) + "}", body, length);
}

void finish_request() {
    pthread_mutex_lock(&g_watchdogLock);
    if (g_activeRequests > 0) g_activeRequests--;
    pthread_mutex_unlock(&g_watchdogLock);
}

// Lists the payload keys that each operation may back with a descriptor. Any other key is refused,
// including the empty name left by a trailing comma.
bool allowed_key(const char* op, const std::string& key) {
    if (strcmp(op, "service.configure") == 0) return key == "model_dir" || key == "ref_audio";
    if (strcmp(op, "voices.register") == 0) return key == "source_path";
    if (strcmp(op, "session.create") == 0 || strcmp(op, "session.control") == 0)
        return key == "text_file_path";
    return false;
}

bool op_takes_descriptors(const char* op) {
    return strcmp(op, "service.configure") == 0 || strcmp(op, "voices.register") == 0 ||
           strcmp(op, "session.create") == 0 || strcmp(op, "session.control") == 0;
}

// Checks each passed descriptor against the path its payload key names: same device and inode.
bool check_descriptors(const char* op, const char* keys, const tts_frame& f) {
    std::vector<std::string> names;
    if (keys[0]) {
        std::string all(keys);
        size_t start = 0;
        for (;;) {
            size_t comma = all.find(',', start);
            names.push_back(
                all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // Descriptors pair with keys by position, so the counts must agree: "model_dir,ref_audio"
    // needs two descriptors in that order. An empty list permits none.
    if (names.size() != f.fd_count) return false;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!allowed_key(op, names[i])) return false;
        static thread_local char path[kPathMax];
        if (json_object_get_string(f.body, (size_t)f.header.body_length, names[i].c_str(), path,
                                   sizeof path) != 1 ||
            path[0] != '/')
            return false;
        struct stat by_path, by_fd;
        char* real = realpath(path, nullptr);
        if (!real) return false;
        bool ok = stat(real, &by_path) == 0 && fstat(f.fds[i], &by_fd) == 0 &&
                  by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
        free(real);
        if (!ok) return false;
    }
    return true;
}

// Waits 250 ms before requesting shutdown; the reply to service.shutdown has gone to send_reply
// before this thread starts. nanosleep writes the remaining time back into d, so a signal does not
// shorten the wait.
void* delayed_shutdown(void*) {
    timespec d{0, 250000000L};
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
    tts_xpc_request_shutdown();
    return nullptr;
}

// Owns the call on a detached thread: it reads the meta fields, checks or discards descriptors,
// dispatches the operation and sends one reply. Every path then frees the frame and lowers the
// request count.
void* serve_request(void* arg) {
    pending_call* call = (pending_call*)arg;
    tts_frame& f = call->frame;
    char op[160] = "", rid[300] = "", keys[512] = "";
    size_t ml = f.header.meta_length;
    // op is required. resource_id may be absent, which leaves rid empty, but one that is present
    // and cannot be read as a string fails the request, and fd_keys follows the same rule.
    bool meta_ok = json_object_get_string(f.meta, ml, "op", op, sizeof op) == 1 &&
                   json_object_has_key(f.meta, ml, "resource_id") >= 0;
    if (meta_ok && json_object_has_key(f.meta, ml, "resource_id") == 1 &&
        json_object_get_string(f.meta, ml, "resource_id", rid, sizeof rid) != 1)
        meta_ok = false;
    if (meta_ok && json_object_has_key(f.meta, ml, "fd_keys") == 1 &&
        json_object_get_string(f.meta, ml, "fd_keys", keys, sizeof keys) != 1)
        meta_ok = false;
    uint64_t id = f.header.request_id;
    if (!meta_ok) {
        send_reply(id, 500, kInternal, strlen(kInternal));
    } else if (op_takes_descriptors(op) && (f.fd_count > 0 || keys[0]) && !check_descriptors(op, keys, f)) {
        send_reply(id, 403, kAccessDenied, strlen(kAccessDenied));
    } else {
        if (!op_takes_descriptors(op)) {
            // Descriptors sent with other operations are ignored, like bookmarks there.
            for (uint32_t i = 0; i < f.fd_count; ++i) {
                close(f.fds[i]);
                f.fds[i] = -1;
            }
        }
        uint32_t status = 500;
        char* body = nullptr;
        uint64_t length = 0;
        int rc = tts_xpc_dispatch(op, rid, f.header.body_length ? f.body : nullptr,
                                  (size_t)f.header.body_length, &status, &body, &length);
        // An empty body counts as a failure even when dispatch returned 0, so the app still
        // receives a JSON error.
        if (rc == 0 && length > 0) {
            send_reply(id, status, body, length);
        } else {
            send_reply(id, 500, kInternal, strlen(kInternal));
        }
        free(body);
        // A successful configure replaces the kept descriptors: the earlier set is closed, even if
        // this request brought none, and the new ones leave the frame, whose slots become -1.
        // After a failed configure the earlier set stays open.
        if (rc == 0 && strcmp(op, "service.configure") == 0 && (status == 200 || status == 202)) {
            pthread_mutex_lock(&g_watchdogLock);
            for (int fd : g_configurationScopes) close(fd);
            g_configurationScopes.clear();
            for (uint32_t i = 0; i < f.fd_count; ++i) {
                g_configurationScopes.push_back(f.fds[i]);
                f.fds[i] = -1;
            }
            pthread_mutex_unlock(&g_watchdogLock);
        }
        if (strcmp(op, "service.shutdown") == 0) {
            pthread_t t;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            if (pthread_create(&t, &attr, delayed_shutdown, nullptr) != 0) tts_xpc_request_shutdown();
            pthread_attr_destroy(&attr);
        }
    }
    tts_frame_free(&f);
    delete call;
    // Runs last, so the transport does not look idle while this worker still has a reply to send
    // or a frame to free.
    finish_request();
    return nullptr;
}

void* serve_event_poll(void* arg) {
    pending_call* call = (pending_call*)arg;
    tts_frame& f = call->frame;
    char task[64] = "";
    double after = 0;
    size_t ml = f.header.meta_length;
    json_object_get_string(f.meta, ml, "task_id", task, sizeof task);
    if (json_object_has_key(f.meta, ml, "after_id") == 1)
        json_object_get_number(f.meta, ml, "after_id", &after);
    char* body = nullptr;
    uint64_t length = 0;
    bool terminal = false;
    // Converting a negative double to an unsigned integer is undefined, so it is clamped to 0, the
    // value also used when after_id is absent.
    if (after < 0) after = 0;
    if (tts_xpc_next_event(task, (uint64_t)after, &body, &length) != 0 || !body) {
        free(body);
        body = nullptr;
        // Having no event to deliver does not end the task, so the reply is an empty object with
        // terminal false.
        send_frame(TTS_FRAME_EVENT_REPLY, f.header.request_id, "{\"terminal\":false}", "{}", 2);
    } else {
        char event[48] = "";
        json_object_get_string(body, (size_t)length, "event", event, sizeof event);
        terminal = strcmp(event, "task.completed") == 0 || strcmp(event, "task.failed") == 0 ||
                   strcmp(event, "task.cancelled") == 0;
        send_frame(TTS_FRAME_EVENT_REPLY, f.header.request_id,
                   terminal ? "{\"terminal\":true}" : "{\"terminal\":false}", body, length);
    }
    free(body);
    tts_frame_free(&f);
    delete call;
    finish_request();
    return nullptr;
}

// On success the new thread owns call and may have deleted it before this returns. On failure call
// still belongs to the caller.
bool spawn(void* (*fn)(void*), pending_call* call) {
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, fn, call);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

// The sole reader of the socket. It settles watchdog answers itself and hands requests and event
// polls to new threads, so a long operation does not delay the next frame. A receive failure or an
// unexpected frame type ends the loop and requests shutdown.
void* reader_main(void*) {
    for (;;) {
        pending_call* call = new pending_call;
        int rc = tts_frame_receive(g_socket, &call->frame, kTtsMaxRequestBody);
        if (rc != 0) {
            delete call;
            break;
        }
        tts_frame& f = call->frame;
        uint32_t type = f.header.type;
        if (type == TTS_FRAME_WATCHDOG_ANSWER) {
            pthread_mutex_lock(&g_watchdogLock);
            // Only the answer to the outstanding call refreshes the heartbeat; a repeated answer
            // or one with another id is dropped.
            if (g_clientHeartbeatOutstanding && f.header.request_id == g_watchdogCallId) {
                g_lastClientHeartbeat = mono_now();
                g_clientHeartbeatOutstanding = false;
            }
            pthread_mutex_unlock(&g_watchdogLock);
            tts_frame_free(&f);
            delete call;
            continue;
        }
        if (type != TTS_FRAME_REQUEST && type != TTS_FRAME_EVENT_POLL) {
            tts_frame_free(&f);
            delete call;
            break;  // a peer that breaks the protocol is treated like a broken connection
        }
        pthread_mutex_lock(&g_watchdogLock);
        // The flag is read and the request counted under one lock, so after xpc_transport_quiesce
        // returns no further request is counted and the number can only fall.
        bool quiescing = g_quiescing;
        if (!quiescing) g_activeRequests++;
        pthread_mutex_unlock(&g_watchdogLock);
        if (quiescing) {
            // During shutdown a request gets 503, while an event poll gets terminal true, which
            // marks its event stream as finished.
            if (type == TTS_FRAME_REQUEST)
                send_reply(f.header.request_id, 503, kShuttingDown, strlen(kShuttingDown));
            else
                send_frame(TTS_FRAME_EVENT_REPLY, f.header.request_id, "{\"terminal\":true}", "{}", 2);
            tts_frame_free(&f);
            delete call;
            continue;
        }
        if (!spawn(type == TTS_FRAME_REQUEST ? serve_request : serve_event_poll, call)) {
            if (type == TTS_FRAME_REQUEST) send_reply(f.header.request_id, 500, kInternal, strlen(kInternal));
            tts_frame_free(&f);
            delete call;
            // The count was raised before the spawn, and no worker exists to lower it.
            finish_request();
        }
    }
    pthread_mutex_lock(&g_watchdogLock);
    g_peerConnected = false;
    pthread_mutex_unlock(&g_watchdogLock);
    tts_xpc_request_shutdown();
    return nullptr;
}

// Wakes once per period and keeps at most one call to the app outstanding. It ends when quiescing
// begins, when the app has been silent too long or when a call cannot be sent; the last two
// request shutdown.
void* client_watchdog_main(void*) {
    for (;;) {
        timespec d{(time_t)(timing.client_watchdog_period_ms / 1000),
                   (long)(timing.client_watchdog_period_ms % 1000) * 1000000L};
        while (nanosleep(&d, &d) != 0 && errno == EINTR) {
        }
        pthread_mutex_lock(&g_watchdogLock);
        if (g_quiescing) {
            pthread_mutex_unlock(&g_watchdogLock);
            return nullptr;
        }
        if (!g_peerConnected) {
            pthread_mutex_unlock(&g_watchdogLock);
            continue;
        }
        // Age runs from the last accepted answer, not from the last call. With a 5 s period and a
        // 30 s timeout, for example, an app silent since 0 s is given up at the first wake-up past
        // 30 s.
        double age = seconds_between(g_lastClientHeartbeat, mono_now());
        if (age * 1000.0 > timing.client_watchdog_timeout_ms) {
            pthread_mutex_unlock(&g_watchdogLock);
            fprintf(
                stderr,
                "TTS XPC watchdog: client callback unacknowledged for %.1f seconds; requesting shutdown\n",
                age);
            tts_xpc_request_shutdown();
            return nullptr;
        }
        if (g_clientHeartbeatOutstanding) {
            pthread_mutex_unlock(&g_watchdogLock);
            continue;
        }
        // Set before the frame is sent, because the answer can arrive before send_frame returns
        // and the reader would drop it if no call were marked outstanding.
        g_clientHeartbeatOutstanding = true;
        uint64_t id = ++g_watchdogCallId;
        pthread_mutex_unlock(&g_watchdogLock);
        if (send_frame(TTS_FRAME_WATCHDOG_CALL, id, "", nullptr, 0) != 0) {
            tts_xpc_request_shutdown();
            return nullptr;
        }
    }
}

}  // namespace

// Accepts a descriptor only if it is a socket whose peer runs under this process's effective user.
// The shared state must be filled in before the threads start, since the reader uses g_socket
// without a lock.
int xpc_transport_start(int socket_fd) {
    struct stat st;
    if (socket_fd < 0 || fstat(socket_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The one peer must be this user's process.
    if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return -1;
    {
        // Keeps the socket from being inherited by programs this process executes.
        int flags = fcntl(socket_fd, F_GETFD);
        if (flags >= 0) fcntl(socket_fd, F_SETFD, flags | FD_CLOEXEC);
    }
    tts_socket_tune(socket_fd);
    pthread_mutex_lock(&g_watchdogLock);
    g_socket = socket_fd;
    g_peerConnected = true;
    // Starting from now gives the app a full timeout before its first answer is due.
    g_lastClientHeartbeat = mono_now();
    g_clientHeartbeatOutstanding = false;
    pthread_mutex_unlock(&g_watchdogLock);
    pthread_t reader, watchdog;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool ok = pthread_create(&watchdog, &attr, client_watchdog_main, nullptr) == 0 &&
              pthread_create(&reader, &attr, reader_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return ok ? 0 : -1;
}

bool xpc_transport_is_idle() {
    pthread_mutex_lock(&g_watchdogLock);
    bool idle = g_activeRequests == 0;
    pthread_mutex_unlock(&g_watchdogLock);
    return idle;
}

// Call this before polling xpc_transport_is_idle: until the flag is set, a new request can arrive
// right after an idle result. Requests already running are not interrupted.
void xpc_transport_quiesce() {
    pthread_mutex_lock(&g_watchdogLock);
    g_quiescing = true;
    pthread_mutex_unlock(&g_watchdogLock);
}
