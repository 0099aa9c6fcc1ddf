#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shell/AppShellState.hpp"

// The threads of the processing facet's long-running loops (the download observer, its availability monitor
// and the summary observation). Each loop runs on a thread of its own, so that it never holds a worker of
// the shared pool while it sleeps; it reaches the shell only through postToMain. Teardown stops every loop
// and joins its thread.
namespace tessaril {

struct AppShellState::ProcessingLoops {
    struct Loop {
        std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
        std::promise<void> ended;
        std::atomic<bool> finished{false};
        std::jthread thread;
    };
    std::mutex mutex;
    std::vector<std::shared_ptr<Loop>> loops;
    bool stopped = false;

    void stopAll() {
        std::vector<std::shared_ptr<Loop>> running;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            running.swap(loops);
        }
        for (auto& loop : running) loop->stop->request_stop();
        for (auto& loop : running)
            if (loop->thread.joinable()) loop->thread.join();
    }
    ~ProcessingLoops() { stopAll(); }
};

}  // namespace tessaril
