#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

// Tells its owner that something changed somewhere inside one folder tree (the vault's files/ folder).
// It watches every folder of the tree with inotify (one watch per folder, watches added for folders that
// are created or moved in, a queue overflow counted as a change), ignores what the events say, and turns
// every burst of events into one call of the owner's callback, `debounce` (0.35 s) after the last event.
// When the root itself goes (deleted or moved away), the nearest folder above it that still exists is
// watched for the root's name to come back; once it does, the new root and its tree are watched again and
// that counts as a change, so the owner rescans it.
//
// Threading: start(), stop() and the destructor are called from the owner's thread. Events are read and
// the callback runs on the monitor's own thread, never on the owner's; the callback must be cheap and
// must not call stop() or destroy the monitor. stop() cancels a pending call and returns only when the
// monitor's thread has ended, so no callback begins after stop() returns.
namespace tessaril {

class VaultFileMonitor {
public:
    using Callback = std::function<void()>;
    static constexpr std::chrono::milliseconds defaultDebounce{350};

    VaultFileMonitor(std::filesystem::path rootURL, Callback callback,
                     std::chrono::milliseconds debounce = defaultDebounce);
    ~VaultFileMonitor();
    VaultFileMonitor(const VaultFileMonitor&) = delete;
    VaultFileMonitor& operator=(const VaultFileMonitor&) = delete;

    // Begins watching; does nothing while already watching. A failure to set up inotify is silent (the
    // owner hears nothing) and a later start() tries again.
    void start();
    // Cancels a pending call and ends watching; safe when not started; start() may follow.
    void stop();

    bool isWatching() const;
    // The number of folders watched now (for tests and diagnostics).
    std::size_t watchCount() const;

    const std::filesystem::path& rootURL() const { return rootURL_; }

private:
    void run();
    void addWatchesBelow(const std::filesystem::path& folder);
    // With the mutex held: watches the root again when it exists, otherwise the nearest existing folder
    // above it for the next missing name on the way down. True when the root is watched again.
    bool watchRootOrItsWayBack();

    const std::filesystem::path rootURL_;
    const Callback callback_;
    const std::chrono::milliseconds debounce_;

    mutable std::mutex mutex_;
    int inotify_ = -1;
    int wake_ = -1;  // eventfd that ends the thread
    std::thread thread_;
    std::unordered_map<int, std::filesystem::path> watches_;  // descriptor -> folder
    int rootWatch_ = -1;     // the root's own watch while it exists
    int waysBackWatch_ = -1;  // the folder above a missing root, watched for its way back
};

}  // namespace tessaril
