#include "platform/TimerQueue.hpp"

#include <atomic>
#include <chrono>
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
    // Shared with a thread that is left behind if a destructor hangs, so the test can still fail and end. A hang is
    // a round that never ends; a busy machine only makes every round slower, so the watch is on progress, not on
    // the time all rounds take.
    struct Progress {
        platform::FakeClock clock;
        std::atomic<int> rounds{0};
        std::atomic<bool> done{false};
    };
    constexpr int kRounds = 20'000;
    auto progress = std::make_shared<Progress>();
    std::thread([progress] {
        for (int round = 0; round < kRounds; ++round) {
            platform::TimerQueue timers(progress->clock);
            timers.schedule(5s, [] {});
            waitForSleeper(progress->clock);
            progress->rounds.fetch_add(1);
        }
        progress->done = true;
    }).detach();
    int seen = -1;
    auto lastProgress = std::chrono::steady_clock::now();
    while (!progress->done) {
        std::this_thread::sleep_for(50ms);
        const int now = progress->rounds.load();
        if (now != seen) {
            seen = now;
            lastProgress = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - lastProgress, 30s)
            << "a queue's destructor never returned (round " << seen << " of " << kRounds << ")";
    }
}
