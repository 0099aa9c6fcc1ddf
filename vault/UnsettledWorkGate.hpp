#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaril {

// Keeps the reads that run beside the store's operation (VaultStore::readAside) away from work that the
// running operation may still take back. An operation that commits in several steps and undoes them when a
// later step fails holds a Window from before its first visible step until its outcome is settled. A read
// that begins while a window is open (or waiting to open) waits for it to close; a window waits for the reads
// already running, so a read sees the work either whole or not at all.
//
// Threading: windows are opened on the store's executor only and nest on that thread. A read nested in
// another read on the same thread passes without waiting (a waiting window would otherwise hold it).
class UnsettledWorkGate {
public:
    class Window {
    public:
        explicit Window(UnsettledWorkGate& gate);
        ~Window();
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;

    private:
        UnsettledWorkGate& gate_;
    };

    class Reading {
    public:
        explicit Reading(UnsettledWorkGate& gate);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        UnsettledWorkGate* gate_ = nullptr;  // null for a nested read, which counts nothing
    };

    // Reads waiting for a window to close (for tests that must know a read is held).
    int waitingReads() const;

private:
    bool isReadingOnThisThread() const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int runningReads_ = 0;
    int waitingReads_ = 0;
    int windowDepth_ = 0;
    bool windowWaiting_ = false;
    std::thread::id windowOwner_;
};

}  // namespace tessaril
