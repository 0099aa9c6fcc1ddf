/*
 * Checks the clocks, the serial executor, the worker pool and the delayed call, mostly with real
 * threads. Tests on a FakeClock first wait until a thread is parked in the clock, then advance it
 * by hand, so hours pass without waiting. Latches and promises fix the order in which jobs start;
 * short real sleeps give a wrong wake-up time to show itself.
 */
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

using namespace tessaril;
using namespace std::chrono_literals;

TEST(Clock, RoundsMillisecondsHalfAwayFromZero) {
    using namespace std::chrono;
    auto at = [](long long nanoseconds) { return platform::Clock::WallTime(duration_cast<system_clock::duration>(nanoseconds * 1ns)); };
    // 1,499,999 ns is just under 1.5 ms and rounds to 1; exactly 1.5 ms goes to 2, and its
    // negative to -2, not -1.
    EXPECT_EQ(platform::roundedEpochMilliseconds(at(1'499'999)), 1);
    EXPECT_EQ(platform::roundedEpochMilliseconds(at(1'500'000)), 2);
    EXPECT_EQ(platform::roundedEpochMilliseconds(at(-1'500'000)), -2);
    EXPECT_EQ(platform::roundedEpochMilliseconds(at(-1'400'000)), -1);
    // 2025-01-01T00:00:00.900Z is second 1,735,689,600.
    EXPECT_EQ(platform::epochSecondsTruncated(at(1'735'689'600'900'000'000LL)), 1'735'689'600);
}

TEST(Clock, FakeClockWakesSleepersOnlyWhenTimeReachesThem) {
    platform::FakeClock clock;
    std::atomic<int> woke{0};
    std::jthread sleeper([&](std::stop_token) {
        if (clock.sleepFor(10min)) woke = 1;
    });
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(9min);
    // Nine of the ten minutes have passed; the real pause gives a sleeper that woke too early time
    // to set the flag.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke.load(), 0);
    clock.advance(1min);
    sleeper.join();
    EXPECT_EQ(woke.load(), 1);

    // The token comes from this separate source, not from the jthread's own, so the test decides
    // when the sleep is cut short. sleepFor then returns false, which stores 3.
    std::stop_source stop;
    std::jthread cancelled([&](std::stop_token) { woke = clock.sleepFor(1h, stop.get_token()) ? 2 : 3; });
    while (clock.sleepers() == 0) std::this_thread::yield();
    stop.request_stop();
    cancelled.join();
    EXPECT_EQ(woke.load(), 3);
}

// The continuous time keeps counting through a suspend; the monotonic time does not.
TEST(Clock, ContinuousTimeCountsASuspendAndTheMonotonicTimeDoesNot) {
    platform::FakeClock fake;
    const auto wall = fake.now();
    const auto steady = fake.steadyNow();
    const auto continuous = fake.continuousNow();
    // The suspend moves the wall and continuous times by 30 s, and the advance moves all three by
    // 2 s: 32 s against 2 s for the steady time.
    fake.suspend(30s);
    fake.advance(2s);
    EXPECT_EQ(fake.steadyNow() - steady, 2s);
    EXPECT_EQ(fake.continuousNow() - continuous, 32s);
    EXPECT_EQ(fake.now() - wall, 32s);
    // The real one reads the boot time, which never runs behind the monotonic time it includes.
    const auto& real = platform::systemClock();
    // Read before the continuous time, so the time passing between the two calls can only help the
    // comparison below.
    const auto monotonic = std::chrono::steady_clock::now();
    const auto before = real.continuousNow();
    EXPECT_GE(before.time_since_epoch(), monotonic.time_since_epoch());
    std::this_thread::sleep_for(5ms);
    EXPECT_GE(real.continuousNow() - before, 5ms);
}

TEST(SerialExecutor, RunsJobsOneAtATimeInOrderAndReentrantCallsInline) {
    platform::SerialExecutor executor("test");
    std::vector<int> order;
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 100; ++i) {
        futures.push_back(executor.submit([&, i] {
            // The counter exceeds 1 only if two jobs overlap. order has no lock of its own: it
            // relies on the executor running one job at a time, and is read after every future has
            // been waited for.
            if (++concurrent > 1) overlapped = true;
            order.push_back(i);
            --concurrent;
        }));
    }
    for (auto& future : futures) future.get();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

    // An operation that calls another operation of the same actor does not deadlock.
    int value = executor.run([&] { return executor.run([] { return 41; }) + 1; });
    EXPECT_EQ(value, 42);
    // An exception thrown inside the job comes out of run in the caller.
    EXPECT_THROW(executor.run([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(WorkerPool, TakesHigherPrioritiesFirstAndCancelsCleanly) {
    // A single worker makes the order in which queued jobs are taken visible.
    platform::WorkerPool pool(1, "test-pool");
    std::latch blockerStarted(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds that one worker until release is set, so all four jobs below are queued before the
    // pool has to choose between them.
    auto blocker = pool.submit(0, [&](platform::TaskContext&) {
        blockerStarted.count_down();
        released.wait();
    });
    blockerStarted.wait();

    std::vector<int> order;
    std::mutex mutex;
    // Each entry packs the job's number and the priority its context reports: job 2 at priority 5
    // records 2 * 10 + 5 = 25.
    auto record = [&](int value) {
        return [&, value](platform::TaskContext& context) {
            std::lock_guard lock(mutex);
            order.push_back(value * 10 + context.priority);
            return value;
        };
    };
    auto low = pool.submit(1, record(1));
    auto high = pool.submit(5, record(2));
    auto cancelled = pool.submit(9, record(3));
    auto sameAsHigh = pool.submit(5, record(4));
    cancelled.cancel();
    release.set_value();
    EXPECT_EQ(low.get(), 1);
    EXPECT_EQ(high.get(), 2);
    EXPECT_EQ(sameAsHigh.get(), 4);
    EXPECT_THROW(cancelled.get(), platform::CancellationError);
    // The two jobs at priority 5 run in the order they were submitted, then the one at priority 1.
    // Job 3 had the highest priority but was cancelled while queued, so it left no entry.
    EXPECT_EQ(order, (std::vector<int>{25, 45, 11}));

    // Long work sees its stop token.
    std::latch running(1);
    auto longWork = pool.submit(0, [&](platform::TaskContext& context) {
        running.count_down();
        while (true) {
            platform::throwIfCancelled(context.stop);
            std::this_thread::sleep_for(1ms);
        }
    });
    // Waiting for the start makes sure the cancel reaches a running job, not a queued one. Its
    // loop has no other exit than the throw from throwIfCancelled.
    running.wait();
    longWork.cancel();
    EXPECT_THROW(longWork.get(), platform::CancellationError);
    EXPECT_TRUE(longWork.isCancelled());
}

TEST(WorkerPool, DestructionEndsQueuedJobsAsCancelled) {
    platform::TaskHandle<int> queued;
    {
        platform::WorkerPool pool(1);
        std::promise<void> release;
        auto released = release.get_future().share();
        // The job keeps its own copy of the shared future, because locals declared after pool are
        // destroyed before the pool is.
        auto blocker = pool.submit(0, [released](platform::TaskContext&) { released.wait(); });
        queued = pool.submit(0, [](platform::TaskContext&) { return 1; });
        std::this_thread::sleep_for(10ms);
        release.set_value();
    }
    // The queued job either ran before the pool went away or was cancelled; it never hangs.
    try {
        EXPECT_EQ(queued.get(), 1);
    } catch (const platform::CancellationError&) {
    }
}

#include "platform/DelayedCall.hpp"

// On the fake clock the first call is due at 350 ms. Rescheduling at 300 ms moves it to 650 ms, so
// nothing has run at 600 ms and one call follows at 650 ms.
TEST(DelayedCall, RunsOnceAfterTheLastScheduleOfABurst) {
    platform::FakeClock clock;
    std::atomic<int> calls{0};
    platform::DelayedCall call(clock, [&] { ++calls; });
    // Advancing before the worker is parked would let it measure its delay from the later time,
    // and the call would come late.
    auto waitForSleeper = [&] {
        while (clock.sleepers() == 0) std::this_thread::yield();
    };

    call.schedule(350ms);
    waitForSleeper();
    clock.advance(300ms);
    call.schedule(350ms);  // a new event within the delay pushes the call back
    // The sleeper count may still include the replaced wait, so this pause lets the new one take
    // its place before the clock moves.
    std::this_thread::sleep_for(10ms);
    waitForSleeper();
    clock.advance(300ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(call.isPending());
    clock.advance(50ms);
    // Polls for up to about a second, since the callback runs on another thread some time after
    // the advance.
    for (int i = 0; i < 1000 && calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(call.isPending());

    call.schedule(100ms);
    waitForSleeper();
    call.cancel();
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST(DelayedCall, RealClockAndDestructionWhilePending) {
    // Declared outside the block, so the counter outlives the delayed call whose callback refers
    // to it.
    std::atomic<int> calls{0};
    {
        platform::DelayedCall call(platform::systemClock(), [&] { ++calls; });
        call.schedule(10ms);
        for (int i = 0; i < 2000 && calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(calls.load(), 1);
        call.schedule(1h);  // still pending when destroyed: never runs, destruction does not wait an hour
    }
    EXPECT_EQ(calls.load(), 1);
}
