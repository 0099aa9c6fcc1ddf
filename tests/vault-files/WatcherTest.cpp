#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "vault/files/FolderWatcher.hpp"

#include <gtest/gtest.h>

using namespace tessaril;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class CallRecorder {
public:
    void record() {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
    }
    bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }
    std::vector<std::chrono::steady_clock::time_point> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::steady_clock::time_point> calls_;
};

}  // namespace

TEST(VaultFileMonitorTest, ABurstGivesOneCallAfterTheQuietPeriod) {
    test::TempDir root;
    CallRecorder recorder;
    VaultFileMonitor monitor(root.path(), [&] { recorder.record(); });
    monitor.start();
    monitor.start();  // a second start changes nothing
    EXPECT_EQ(monitor.watchCount(), 1u);

    std::chrono::steady_clock::time_point last;
    for (int i = 0; i < 10; ++i) {
        test::writeFile(root / ("f" + std::to_string(i)), "x");
        last = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(15ms);
    }
    ASSERT_TRUE(recorder.waitForCalls(1, 10s));
    std::this_thread::sleep_for(500ms);
    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Never before the quiet period has passed; the upper bound only tells a call after the burst from
    // one that comes much later (a loaded two-core machine can hold the monitor's thread back a second).
    const auto delay = calls[0] - last;
    EXPECT_GE(delay, 330ms);
    EXPECT_LT(delay, 5000ms);

    // A change after the quiet period of an earlier one: a call of its own.
    test::writeFile(root / "g1", "x");
    ASSERT_TRUE(recorder.waitForCalls(2, 10s));
    test::writeFile(root / "g2", "x");
    ASSERT_TRUE(recorder.waitForCalls(3, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(recorder.calls().size(), 3u);
}

TEST(VaultFileMonitorTest, NewSubfoldersAreWatchedAndStopCancelsAPendingCall) {
    test::TempDir root;
    fs::create_directories(root / "existing/deep");
    CallRecorder recorder;
    // A quiet period long enough that the stop below surely falls inside it, also on a loaded machine.
    constexpr auto quiet = 2s;
    VaultFileMonitor monitor(root.path(), [&] { recorder.record(); }, quiet);
    monitor.start();
    EXPECT_EQ(monitor.watchCount(), 3u);

    fs::create_directories(root / "fresh/inner");
    ASSERT_TRUE(recorder.waitForCalls(1, 20s));
    // A file in the new sub-folder is seen.
    test::writeFile(root / "fresh/inner/file.txt", "x");
    ASSERT_TRUE(recorder.waitForCalls(2, 20s));
    test::writeFile(root / "existing/deep/file.txt", "x");
    ASSERT_TRUE(recorder.waitForCalls(3, 20s));

    // A change, then stop within the quiet period: no call arrives.
    test::writeFile(root / "existing/late.txt", "x");
    std::this_thread::sleep_for(100ms);
    monitor.stop();
    EXPECT_FALSE(monitor.isWatching());
    std::this_thread::sleep_for(quiet + 500ms);
    EXPECT_EQ(recorder.calls().size(), 3u);

    // Start again: watching resumes, earlier changes are not replayed.
    monitor.start();
    std::this_thread::sleep_for(quiet + 500ms);
    EXPECT_EQ(recorder.calls().size(), 3u);
    test::writeFile(root / "again.txt", "x");
    ASSERT_TRUE(recorder.waitForCalls(4, 20s));
}

TEST(VaultFileMonitorTest, ReleasingTheMonitorStopsIt) {
    test::TempDir root;
    std::atomic<int> calls{0};
    {
        VaultFileMonitor monitor(root.path(), [&] { ++calls; }, 2s);
        monitor.start();
        test::writeFile(root / "x", "x");
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(calls.load(), 0);
}
