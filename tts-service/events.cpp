// The event ring: the 256 most recent events of all tasks, fetched one at a time by long polls.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts-service/service_state.h"

namespace {

struct event_slot {
    uint64_t event_id;
    char task_id[37];
    char event[48];
    char record[1024];
};

event_slot event_ring[256];

}  // namespace

uint64_t next_event_id = 1;

namespace {

// Task ids are made by `make_id`: 8-4-4-4-12 hex digits. The poll echoes the caller's id into its
// answer, so anything else (a quote or a backslash would break the JSON) is refused; such an id
// names no task anyway.
bool uuid_form(const char* id) {
    if (strlen(id) != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !isxdigit((unsigned char)c)) return false;
    }
    return true;
}

}  // namespace

void publish_event(const char* task_id, const char* event, const char* data) {
    pthread_mutex_lock(&event_lock);
    uint64_t id = next_event_id++;
    event_slot& s = event_ring[(id - 1) % 256];
    s.event_id = id;
    snprintf(s.task_id, sizeof s.task_id, "%.36s", task_id ? task_id : "");
    snprintf(s.event, sizeof s.event, "%.47s", event ? event : "");
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* members = data && data[0] ? data : "\"generation_epoch\":1";
    char task[37];
    memcpy(task, s.task_id, sizeof task);
    int n = snprintf(s.record, sizeof s.record,
                     "{\"task_id\":\"%s\",\"event_id\":%llu,\"timestamp\":%lld.%03ld,%s}", task,
                     (unsigned long long)id, (long long)now.tv_sec, now.tv_nsec / 1000000, members);
    if (n < 0 || (size_t)n >= sizeof s.record) {
        // Every member list the service publishes fits; keep the record valid JSON regardless.
        snprintf(s.record, sizeof s.record, "{\"task_id\":\"%s\",\"event_id\":%llu,\"timestamp\":%lld.%03ld}",
                 task, (unsigned long long)id, (long long)now.tv_sec, now.tv_nsec / 1000000);
    }
    pthread_cond_broadcast(&event_ready);
    pthread_mutex_unlock(&event_lock);
}

namespace {

int64_t wall_now_ms(void*) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int wall_wait_until(void*, pthread_cond_t* cond, pthread_mutex_t* lock, int64_t deadline_ms) {
    timespec deadline;
    deadline.tv_sec = (time_t)(deadline_ms / 1000);
    deadline.tv_nsec = (long)(deadline_ms % 1000) * 1000000L;
    return pthread_cond_timedwait(cond, lock, &deadline) != 0 ? 1 : 0;
}

const tts_event_clock wall_clock{wall_now_ms, wall_wait_until, nullptr};
std::atomic<const tts_event_clock*> event_clock{&wall_clock};

}  // namespace

void tts_set_event_clock(const tts_event_clock* clock) { event_clock.store(clock ? clock : &wall_clock); }

int tts_xpc_next_event(const char* task_id, uint64_t after_id, char** body, uint64_t* length) {
    pthread_mutex_lock(&client_lock);
    active_clients++;
    pthread_mutex_unlock(&client_lock);
    auto leave = [] {
        pthread_mutex_lock(&client_lock);
        if (active_clients > 0) active_clients--;
        pthread_mutex_unlock(&client_lock);
    };
    if (!task_id || !uuid_form(task_id) || !body || !length) {
        leave();
        return -1;
    }
    event_slot found{};
    bool have = false;
    pthread_mutex_lock(&event_lock);
    for (;;) {
        uint64_t best = UINT64_MAX;
        for (const event_slot& s : event_ring) {
            if (s.event_id > after_id && s.event_id < best && strcmp(s.task_id, task_id) == 0) {
                best = s.event_id;
                found = s;
                have = true;
            }
        }
        if (have || stopping.load()) break;
        // Every wake-up (a publication for any task, a shutdown) starts a full wait again; only a wait
        // that runs out ends the poll.
        const tts_event_clock* clock = event_clock.load();
        const int64_t deadline = clock->now_ms(clock->user) + (int64_t)timing.event_wait_ms;
        if (clock->wait_until(clock->user, &event_ready, &event_lock, deadline)) {
            // One more scan in case an event arrived with the time-out.
            for (const event_slot& s : event_ring) {
                if (s.event_id > after_id && s.event_id < best && strcmp(s.task_id, task_id) == 0) {
                    best = s.event_id;
                    found = s;
                    have = true;
                }
            }
            break;
        }
    }
    pthread_mutex_unlock(&event_lock);
    char out[1280];
    int n;
    if (have) {
        n = snprintf(out, sizeof out, "{\"event_id\":%llu,\"event\":\"%s\",\"task_id\":\"%s\",\"data\":%s}",
                     (unsigned long long)found.event_id, found.event, found.task_id, found.record);
    } else {
        n = snprintf(out, sizeof out,
                     "{\"event_id\":%llu,\"event\":\"keepalive\",\"task_id\":\"%s\",\"data\":null}",
                     (unsigned long long)after_id, task_id);
    }
    if (n < 0 || (size_t)n >= sizeof out) n = (int)strlen(out);
    char* copy = (char*)malloc((size_t)n);
    if (!copy) {
        leave();
        return -1;
    }
    memcpy(copy, out, (size_t)n);
    *body = copy;
    *length = (uint64_t)n;
    leave();
    return 0;
}
