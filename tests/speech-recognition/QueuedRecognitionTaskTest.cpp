// A recognition task fed from a file faster than its engine runs: the feeder waits for room, so no more than
// the asked number of samples queue up, and a task that ended or was cancelled never keeps it waiting.
#include "speech/recognition/QueuedRecognitionTask.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaril::speech {
namespace {

// An engine that takes its next batch of audio only when the test lets it, and ends when told.
class SteppedTask final : public QueuedRecognitionTask {
public:
    SteppedTask() : QueuedRecognitionTask([](const platform::RecognitionUpdate&) {}) { start(); }
    ~SteppedTask() override {
        {
            std::lock_guard lock(mutex_);
            steps_ = -1;
        }
        step_.notify_all();
        cancel();
    }
    // Lets the engine take one batch; answers how many samples it held.
    std::size_t takeBatch() {
        {
            std::lock_guard lock(mutex_);
            ++steps_;
        }
        step_.notify_all();
        std::unique_lock lock(mutex_);
        taken_.wait(lock, [&] { return steps_ == 0; });
        return lastBatch_;
    }
    void endEngine() {
        {
            std::lock_guard lock(mutex_);
            steps_ = -1;
        }
        step_.notify_all();
    }

private:
    void interrupt() override { endEngine(); }
    void run() override {
        while (true) {
            {
                std::unique_lock lock(mutex_);
                step_.wait(lock, [&] { return steps_ != 0; });
                if (steps_ < 0) return;
            }
            auto batch = nextBatch();
            std::size_t samples = 0;
            if (batch)
                for (const auto& chunk : batch->chunks) samples += chunk.samples.size();
            {
                std::lock_guard lock(mutex_);
                lastBatch_ = samples;
                --steps_;
            }
            taken_.notify_all();
            if (!batch || batch->ended) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable step_, taken_;
    int steps_ = 0;
    std::size_t lastBatch_ = 0;
};

TEST(QueuedRecognitionTask, AFeederWaitsUntilTheEngineHasTakenTheQueuedAudio) {
    SteppedTask task;
    const std::vector<float> piece(100, 0.1f);
    std::atomic<std::size_t> appended{0};
    std::thread feeder([&] {
        for (int i = 0; i < 6; ++i) {
            task.waitForRoom(250, {});
            task.appendAudio(piece.data(), piece.size(), 24'000);
            appended += piece.size();
        }
        task.finishAudio();
    });
    // Pieces of 100 against a room of 250: the engine never finds more than 300 samples waiting, however
    // far ahead the feeder would run.
    std::size_t heard = 0;
    while (heard < 600) {
        while (appended < 600 && appended - heard <= 250) std::this_thread::yield();
        const std::size_t took = task.takeBatch();
        EXPECT_LE(took, 300u);
        heard += took;
    }
    feeder.join();
    EXPECT_EQ(heard, 600u);
}

TEST(QueuedRecognitionTask, AnEndedOrCancelledTaskLetsTheFeederGo) {
    const std::vector<float> piece(100, 0.1f);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "ended");
        SteppedTask task;
        task.appendAudio(piece.data(), piece.size(), 24'000);
        std::atomic<bool> released{false};
        std::thread feeder([&] {
            task.waitForRoom(50, {});
            released = true;
        });
        if (cancel) task.cancel();
        else task.endEngine();
        feeder.join();
        EXPECT_TRUE(released);
    }
    // A stop request lets it go too.
    SteppedTask task;
    task.appendAudio(piece.data(), piece.size(), 24'000);
    std::stop_source stop;
    std::thread feeder([&] { task.waitForRoom(50, stop.get_token()); });
    stop.request_stop();
    feeder.join();
}

}  // namespace
}  // namespace tessaril::speech
