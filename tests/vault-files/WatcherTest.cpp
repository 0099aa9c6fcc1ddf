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
    ASSERT_TRUE(recorder.waitForCalls(1, 3s));
    std::this_thread::sleep_for(500ms);
    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto delay = calls[0] - last;
    EXPECT_GE(delay, 330ms);
    EXPECT_LT(delay, 1000ms);

    // Two changes a second apart: two calls.
    test::writeFile(root / "g1", "x");
    std::this_thread::sleep_for(1s);
    test::writeFile(root / "g2", "x");
    ASSERT_TRUE(recorder.waitForCalls(3, 3s));
}

TEST(VaultFileMonitorTest, NewSubfoldersAreWatchedAndStopCancelsAPendingCall) {
    test::TempDir root;
    fs::create_directories(root / "existing/deep");
    CallRecorder recorder;
    VaultFileMonitor monitor(root.path(), [&] { recorder.record(); });
    monitor.start();
    EXPECT_EQ(monitor.watchCount(), 3u);

    fs::create_directories(root / "fresh/inner");
    ASSERT_TRUE(recorder.waitForCalls(1, 3s));
    // A file in the new sub-folder is seen.
    test::writeFile(root / "fresh/inner/file.txt", "x");
    ASSERT_TRUE(recorder.waitForCalls(2, 3s));
    test::writeFile(root / "existing/deep/file.txt", "x");
    ASSERT_TRUE(recorder.waitForCalls(3, 3s));

    // A change, then stop within the quiet period: no call arrives.
    test::writeFile(root / "existing/late.txt", "x");
    std::this_thread::sleep_for(100ms);
    monitor.stop();
    EXPECT_FALSE(monitor.isWatching());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(recorder.calls().size(), 3u);

    // Start again: watching resumes, earlier changes are not replayed.
    monitor.start();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(recorder.calls().size(), 3u);
    test::writeFile(root / "again.txt", "x");
    ASSERT_TRUE(recorder.waitForCalls(4, 3s));
}

TEST(VaultFileMonitorTest, ReleasingTheMonitorStopsIt) {
    test::TempDir root;
    std::atomic<int> calls{0};
    {
        VaultFileMonitor monitor(root.path(), [&] { ++calls; });
        monitor.start();
        test::writeFile(root / "x", "x");
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls.load(), 0);
}
