#include "platform/TimerQueue.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tessaril;
using namespace std::chrono_literals;

namespace {

void waitForSleeper(const platform::FakeClock& clock) {
    while (clock.sleepers() == 0) std::this_thread::yield();
}

}  // namespace

TEST(TimerQueue, TimersMadeDueTogetherFireInDeadlineOrderAndCancelledOnesNever) {
    platform::FakeClock clock;
    std::mutex mutex;
    std::vector<std::string> fired;
    auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            fired.push_back(name);
        };
    };
    {
        platform::TimerQueue timers(clock);
        timers.schedule(30s, record("late"));
        const auto cancelled = timers.schedule(20s, record("cancelled"));
        timers.schedule(10s, record("early"));
        timers.schedule(-5s, record("past"));  // a deadline already passed fires at once
        timers.cancel(cancelled);
        while (timers.pendingCount() != 2) std::this_thread::yield();
        waitForSleeper(clock);
        clock.advance(60s);
        while (timers.pendingCount() != 0) std::this_thread::yield();
    }  // the destructor waits for the actions already taken
    EXPECT_EQ(fired, (std::vector<std::string>{"past", "early", "late"}));
}

TEST(TimerQueue, AnEarlierTimerWakesTheSleepingThread) {
    platform::FakeClock clock;
    platform::TimerQueue timers(clock);
    std::promise<void> early;
    timers.schedule(1h, [] {});
    waitForSleeper(clock);
    timers.schedule(1s, [&] { early.set_value(); });
    clock.advance(2s);
    EXPECT_EQ(early.get_future().wait_for(10s), std::future_status::ready);
}

// Ending a queue whose thread sleeps towards a timer raced the thread's wake-up: the thread re-took the lock
// while the stop's callback waited for it. Thousands of rounds met that window every time.
TEST(TimerQueue, EndingAQueueWhileItsThreadSleepsNeverHangs) {
    // Shared with a thread that is left behind if a destructor hangs, so the test can still fail and end.
    auto clock = std::make_shared<platform::FakeClock>();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([clock, done] {
        for (int round = 0; round < 20'000; ++round) {
            platform::TimerQueue timers(*clock);
            timers.schedule(5s, [] {});
            waitForSleeper(*clock);
        }
        done->set_value();
    }).detach();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "a queue's destructor never returned";
}
