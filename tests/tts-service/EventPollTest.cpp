// The event poll's 15 s wait, on a clock the test moves: a poll with nothing to answer ends with the
// keepalive only when a whole wait runs out, and every publication (for any task) starts a new one.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tts-service/service_state.h"

namespace {

// A clock that moves only when the test says so. Polls wait on the service's own condition; a move
// wakes them to look at the new time, which is not a publication.
class ManualClock {
public:
    ManualClock() {
        pthread_cond_init(&entered_, nullptr);
        clock_ = {nowMs, waitUntil, this};
        tts_set_event_clock(&clock_);
    }
    ~ManualClock() {
        tts_set_event_clock(nullptr);
        pthread_cond_destroy(&entered_);
    }
    void moveTo(int64_t ms) {
        pthread_mutex_lock(&event_lock);
        now_ = ms;
        const uint64_t woken = wakeups_;
        pthread_cond_broadcast(&event_ready);
        // The poll has looked at the new time once it has counted the wake-up (or answered).
        while (wakeups_ == woken && waiting_ > 0) pthread_cond_wait(&entered_, &event_lock);
        pthread_mutex_unlock(&event_lock);
    }
    // Waits (under the event lock) until `count` waits have begun in all.
    void awaitWaits(int count) {
        pthread_mutex_lock(&event_lock);
        while (waits_ < count) pthread_cond_wait(&entered_, &event_lock);
        pthread_mutex_unlock(&event_lock);
    }
    bool pollWaiting() {
        pthread_mutex_lock(&event_lock);
        const bool waiting = waiting_ > 0;
        pthread_mutex_unlock(&event_lock);
        return waiting;
    }
    int64_t lastDeadline() {
        pthread_mutex_lock(&event_lock);
        const int64_t d = deadline_;
        pthread_mutex_unlock(&event_lock);
        return d;
    }

private:
    static int64_t nowMs(void* user) { return static_cast<ManualClock*>(user)->now_; }
    static int waitUntil(void* user, pthread_cond_t* cond, pthread_mutex_t* lock, int64_t deadline) {
        auto* self = static_cast<ManualClock*>(user);
        const uint64_t published = next_event_id;
        self->waits_++;
        self->waiting_++;
        self->deadline_ = deadline;
        pthread_cond_broadcast(&self->entered_);
        int timedOut = 0;
        for (;;) {
            if (self->now_ >= deadline) {
                timedOut = 1;
                break;
            }
            pthread_cond_wait(cond, lock);
            self->wakeups_++;
            pthread_cond_broadcast(&self->entered_);
            if (next_event_id != published || stopping.load()) break;
        }
        self->waiting_--;
        pthread_cond_broadcast(&self->entered_);
        return timedOut;
    }

    tts_event_clock clock_{};
    pthread_cond_t entered_;
    int64_t now_ = 1'000'000;
    int64_t deadline_ = 0;
    int waits_ = 0, waiting_ = 0;
    uint64_t wakeups_ = 0;
};

struct Poll {
    std::optional<std::string> answer;
    std::thread thread;
    Poll(const char* task, uint64_t after) {
        thread = std::thread([this, task, after] {
            char* body = nullptr;
            uint64_t length = 0;
            if (tts_xpc_next_event(task, after, &body, &length) == 0) answer = std::string(body, length);
            free(body);
        });
    }
    std::string join() {
        thread.join();
        return answer.value_or("<refused>");
    }
};

constexpr const char* kTask = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kOther = "0a1b2c3d-0000-4000-8000-00000000000b";

TEST(EventPoll, TheKeepaliveComesWhenAWholeWaitRunsOut) {
    ASSERT_EQ(timing.event_wait_ms, 15000u);  // the product's wait
    ManualClock clock;
    Poll poll(kTask, 7);
    clock.awaitWaits(1);
    EXPECT_EQ(clock.lastDeadline(), 1'000'000 + 15'000);
    clock.moveTo(1'000'000 + 14'999);
    EXPECT_TRUE(clock.pollWaiting());
    clock.moveTo(1'000'000 + 15'000);
    EXPECT_EQ(poll.join(), R"({"event_id":7,"event":"keepalive","task_id":")" + std::string(kTask) +
                               R"(","data":null})");
}

TEST(EventPoll, AnotherTasksEventStartsANewWait) {
    ManualClock clock;
    Poll poll(kTask, 0);
    clock.awaitWaits(1);
    clock.moveTo(1'000'000 + 10'000);
    publish_event(kOther, "reading.state", "\"state\":\"playing\"");
    clock.awaitWaits(2);
    EXPECT_EQ(clock.lastDeadline(), 1'000'000 + 25'000);
    clock.moveTo(1'000'000 + 15'000);  // the first wait's end no longer ends the poll
    clock.moveTo(1'000'000 + 24'999);
    EXPECT_TRUE(clock.pollWaiting());
    clock.moveTo(1'000'000 + 25'000);
    const std::string answer = poll.join();
    EXPECT_NE(answer.find(R"("event":"keepalive")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("event_id":0)"), std::string::npos) << answer;

    // An event of the polled task during a wait answers at once, whatever the clock says.
    Poll mine(kTask, 0);
    clock.awaitWaits(3);
    publish_event(kTask, "cache.pressure", "\"status\":\"paused\"");
    const std::string event = mine.join();
    EXPECT_NE(event.find(R"("event":"cache.pressure")"), std::string::npos) << event;
    EXPECT_NE(event.find(R"("status":"paused")"), std::string::npos) << event;
}

// A poll names its task by a 36-character id; the answer carries the slot's record, formatted once at
// publication: task, id and a wall-clock time with three decimals, then the event's own members.
TEST(EventPoll, RecordsAndRefusedTaskIds) {
    ManualClock clock;  // nothing here waits
    const std::string quoted = std::string("0a1b2c3d-0000-4000-8000-00000000000") + '"';
    for (const std::string& id : {std::string(35, 'a'), std::string(37, 'a'), quoted}) {
        SCOPED_TRACE(id);
        char* body = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(tts_xpc_next_event(id.c_str(), 0, &body, &length), -1);
        EXPECT_EQ(body, nullptr);
    }
    struct Case {
        const char* task;
        const char* members;
        const char* expectedMembers;
    };
    const Case cases[] = {
        {"0a1b2c3d-0000-4000-8000-0000000000c1", "\"status\":\"paused\"", "\"status\":\"paused\""},
        {"0a1b2c3d-0000-4000-8000-0000000000c2", nullptr, "\"generation_epoch\":1"},
        {"0a1b2c3d-0000-4000-8000-0000000000c3", "", "\"generation_epoch\":1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        const uint64_t id = next_event_id;
        publish_event(c.task, "cache.pressure", c.members);
        char* body = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(tts_xpc_next_event(c.task, 0, &body, &length), 0);
        const std::string answer(body, length);
        free(body);
        const std::string head = "{\"event_id\":" + std::to_string(id) + ",\"event\":\"cache.pressure\",\"task_id\":\"" +
                                 c.task + "\",\"data\":{\"task_id\":\"" + c.task + "\",\"event_id\":" + std::to_string(id) +
                                 ",\"timestamp\":";
        ASSERT_EQ(answer.compare(0, head.size(), head), 0) << answer;
        const std::string rest = answer.substr(head.size());
        const std::size_t point = rest.find('.');
        ASSERT_NE(point, std::string::npos) << answer;
        EXPECT_GT(point, 0u);
        EXPECT_EQ(rest.find_first_not_of("0123456789"), point) << answer;
        EXPECT_EQ(rest.substr(point + 4), std::string(",") + c.expectedMembers + "}}") << answer;
        EXPECT_EQ(rest.substr(point + 1, 3).find_first_not_of("0123456789"), std::string::npos) << answer;
    }
}

// The ring keeps the 256 latest events of all tasks: after 300 events of one task a poll from 0 gets
// the 45th, and each answer's id leads to the task's next event, skipping other tasks'.
TEST(EventPoll, PollsWalkTheRingInOrder) {
    ManualClock clock;  // nothing here waits
    constexpr const char* kWalked = "0a1b2c3d-0000-4000-8000-0000000000d1";
    auto poll = [](const char* task, uint64_t after) {
        char* body = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(tts_xpc_next_event(task, after, &body, &length), 0);
        const std::string answer = body ? std::string(body, length) : std::string();
        free(body);
        const std::string key = "{\"event_id\":";
        return answer.rfind(key, 0) == 0 ? std::stoull(answer.substr(key.size())) : 0ull;
    };
    const uint64_t base = next_event_id;
    for (int i = 0; i < 300; ++i) {
        publish_event(kWalked, "segment.ready", nullptr);
        if (i == 200) publish_event(kOther, "reading.state", nullptr);
    }
    // 301 events since `base`: the walked task's first 45 are gone (the other task's took one slot).
    const uint64_t first = poll(kWalked, 0);
    EXPECT_EQ(first, base + 45);
    EXPECT_EQ(poll(kWalked, first), base + 46);
    EXPECT_EQ(poll(kWalked, base + 200), base + 202);  // the other task's event sits at base + 201
    EXPECT_EQ(poll(kOther, 0), base + 201);
}

}  // namespace
