#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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

// The watched folder goes and comes back: deleted, moved away, or deleted with the folder above it (the
// whole vault). Each time the new folder and what is made in it are seen again through the events.
TEST(VaultFileMonitorTest, AWatchedRootThatComesBackIsWatchedAgain) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& vault, const fs::path& files)> takeAway;
    };
    const std::vector<Row> rows = {
        {"deleted", [](const fs::path&, const fs::path& files) { fs::remove_all(files); }},
        {"moved away", [](const fs::path& vault, const fs::path& files) { fs::rename(files, vault / "files-old"); }},
        {"deleted with the vault", [](const fs::path& vault, const fs::path&) { fs::remove_all(vault); }},
    };
    for (const auto& row : rows) {
        test::TempDir sandbox;
        const auto vault = sandbox / "vault";
        const auto files = vault / "files";
        fs::create_directories(files / "inbox");
        CallRecorder recorder;
        VaultFileMonitor monitor(files, [&] { recorder.record(); }, 100ms);
        monitor.start();
        ASSERT_EQ(monitor.watchCount(), 2u) << row.name;

        row.takeAway(vault, files);
        ASSERT_TRUE(recorder.waitForCalls(1, 10s)) << row.name;
        std::this_thread::sleep_for(300ms);
        const auto afterRemoval = recorder.calls().size();

        // Made again: the return itself is a change (the owner rescans), and so is a note written into it.
        fs::create_directories(files / "inbox");
        ASSERT_TRUE(recorder.waitForCalls(afterRemoval + 1, 10s)) << row.name;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(monitor.watchCount(), 2u) << row.name;
        const auto afterReturn = recorder.calls().size();
        test::writeFile(files / "inbox" / "note.md", "# Back\n");
        EXPECT_TRUE(recorder.waitForCalls(afterReturn + 1, 10s)) << row.name;
        std::this_thread::sleep_for(300ms);
        // A folder made inside the new tree is watched too.
        const auto beforeFolder = recorder.calls().size();
        fs::create_directories(files / "inbox" / "later");
        ASSERT_TRUE(recorder.waitForCalls(beforeFolder + 1, 10s)) << row.name;
        std::this_thread::sleep_for(300ms);
        const auto beforeDeepNote = recorder.calls().size();
        test::writeFile(files / "inbox" / "later" / "deep.md", "x");
        EXPECT_TRUE(recorder.waitForCalls(beforeDeepNote + 1, 10s)) << row.name;
        EXPECT_EQ(monitor.watchCount(), 3u) << row.name;
        monitor.stop();
    }
}

// A root deleted while the monitor was too busy to read its queue: the queue overflows and the root's own
// end is among the events lost, yet the root is watched again once it comes back.
TEST(VaultFileMonitorTest, ARootDeletedDuringAQueueOverflowIsWatchedAgainWhenItComesBack) {
    std::size_t queueLimit = 16384;
    if (std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        unsigned long value = 0;
        if (std::fscanf(limit, "%lu", &value) == 1) queueLimit = value;
        std::fclose(limit);
    }
    if (queueLimit > 200000) GTEST_SKIP() << "inotify queue too large to overflow here";
    test::TempDir sandbox;
    const auto files = sandbox / "vault" / "files";
    fs::create_directories(files / "inbox");
    // The first call holds the monitor's thread until the tree is gone, so nothing is read meanwhile.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool held = false, released = false;
    CallRecorder recorder;
    VaultFileMonitor monitor(files, [&] {
        std::unique_lock lock(gateMutex);
        if (!held) {
            held = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return released; });
        }
        lock.unlock();
        recorder.record();
    }, 50ms);
    monitor.start();
    test::writeFile(files / "first.md", "x");
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, 10s, [&] { return held; }));
    }
    // Every file makes at least a creation and a deletion event: more than the queue holds.
    const std::size_t count = queueLimit / 2 + 1000;
    for (std::size_t i = 0; i < count; ++i) test::writeFile(files / "inbox" / ("f" + std::to_string(i)), "");
    fs::remove_all(files);
    {
        std::lock_guard lock(gateMutex);
        released = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(recorder.waitForCalls(2, 10s));
    std::this_thread::sleep_for(300ms);
    const auto afterRemoval = recorder.calls().size();

    fs::create_directories(files / "inbox");
    EXPECT_TRUE(recorder.waitForCalls(afterRemoval + 1, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(monitor.watchCount(), 2u);
    const auto afterReturn = recorder.calls().size();
    test::writeFile(files / "inbox" / "note.md", "# Back\n");
    EXPECT_TRUE(recorder.waitForCalls(afterReturn + 1, 10s));
    monitor.stop();
}

// A root that does not exist yet when watching starts is watched from the moment it appears.
TEST(VaultFileMonitorTest, ARootMissingAtTheStartIsWatchedOnceItAppears) {
    test::TempDir sandbox;
    const auto files = sandbox / "vault" / "files";
    CallRecorder recorder;
    VaultFileMonitor monitor(files, [&] { recorder.record(); }, 100ms);
    monitor.start();
    EXPECT_EQ(monitor.watchCount(), 0u);
    fs::create_directories(files);
    ASSERT_TRUE(recorder.waitForCalls(1, 10s));
    std::this_thread::sleep_for(300ms);
    const auto before = recorder.calls().size();
    test::writeFile(files / "note.md", "x");
    EXPECT_TRUE(recorder.waitForCalls(before + 1, 10s));
    EXPECT_EQ(monitor.watchCount(), 1u);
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

// When inotify cannot be set up (here: no descriptor may be opened), start() returns silently and watches
// nothing; a later start() tries again. The exit code of the child that tries it says what it saw.
int watcherStartWithoutDescriptors(const std::filesystem::path& root) {
    int captured[2];
    if (::pipe2(captured, O_NONBLOCK) != 0) return 10;
    ::dup2(captured[1], STDERR_FILENO);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlimit none = limit;
    none.rlim_cur = 0;
    tessaril::VaultFileMonitor monitor(root, [] {});
    ::setrlimit(RLIMIT_NOFILE, &none);
    monitor.start();
    const bool watchedWithoutDescriptors = monitor.isWatching();
    ::setrlimit(RLIMIT_NOFILE, &limit);
    char text[4096];
    const ssize_t length = ::read(captured[0], text, sizeof text);
    monitor.start();
    const bool watchedLater = monitor.isWatching();
    monitor.stop();
    if (watchedWithoutDescriptors) return 11;
    if (length > 0) return 12;  // the failure was written out
    return watchedLater ? 0 : 13;
}

TEST(VaultFileMonitorDeathTest, AFailedStartIsSilentAndALaterStartTriesAgain) {
    tessaril::test::TempDir root;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(watcherStartWithoutDescriptors(root.path())), ::testing::ExitedWithCode(0), "");
}
