#pragma once

// A real vault (SQLite file, vec0) on a hand-driven clock, a real model scheduler, scripted summary and
// visual-description steps, and helpers to drive the processing loop without real waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/processing/ItemProcessingQueue.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "platform/DeviceConditions.hpp"
#include "tests/vault-index/IndexFixture.hpp"

namespace tessaril::test {

// A step body a test scripts: receives the claim's item, version, job and the step's context.
using ScriptedStep = std::function<void(const std::string& itemID, std::int64_t contentVersion,
                                        const std::string& jobID, const processing::StepContext& context)>;

class ScriptedSummary : public processing::SummaryStepRunner {
public:
    void runSummaryStep(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                        const processing::StepContext& context) override;
    void set(ScriptedStep step);
    std::vector<std::string> calls();  // job ids, in call order
    std::vector<processing::StepContext> contexts();

private:
    std::mutex mutex_;
    ScriptedStep step_;
    std::vector<std::string> calls_;
    std::vector<processing::StepContext> contexts_;
};

class ScriptedVisual : public processing::VisualDescriptionStepRunner {
public:
    void process(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                 const processing::StepContext& context) override;
    void set(ScriptedStep step);
    std::vector<std::string> calls();

private:
    std::mutex mutex_;
    ScriptedStep step_;
    std::vector<std::string> calls_;
};

// Blocks scripted steps until opened, or until the step is cancelled (then CancellationError).
class Gate {
public:
    void open();
    void wait(const std::stop_token& stop);
    bool isWaiting() const { return waiting_.load() > 0; }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false;
    std::atomic<int> waiting_{0};
};

// The queue's view of the fixture's fake clock, counting its sleeps: how many threads sleep now and how many
// sleeps began so far (a new sleep after time moved means the sleeper has run).
class CountingClock final : public platform::Clock {
public:
    explicit CountingClock(const platform::FakeClock& inner) : inner_(inner) {}
    WallTime now() const override { return inner_.now(); }
    SteadyTime steadyNow() const override { return inner_.steadyNow(); }
    bool sleepUntil(SteadyTime deadline, const std::stop_token& stop = {}) const override {
        {
            std::lock_guard guard(mutex_);
            durations_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - inner_.steadyNow()));
        }
        ++entries_;
        ++active_;
        const bool reached = inner_.sleepUntil(deadline, stop);
        --active_;
        return reached;
    }
    int active() const { return active_.load(); }
    long entries() const { return entries_.load(); }
    // The length of every sleep asked for, in order.
    std::vector<std::chrono::milliseconds> durations() const {
        std::lock_guard guard(mutex_);
        return durations_;
    }

private:
    const platform::FakeClock& inner_;
    mutable std::atomic<int> active_{0};
    mutable std::atomic<long> entries_{0};
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> durations_;
};

struct StepSpec {
    std::string kind;
    int timeoutSeconds = 60;
    int maxAttempts = 3;
};

class QueueFixture : public IndexFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // A queue over the fixture's services (summary and visual scripted, no semantic or document pipeline
    // unless set before) on the fixture's clock and conditions.
    processing::ItemProcessingQueue& makeQueue();

    // A pending job created at now + `createdOffset` ms with its steps in order; returns the job id.
    std::string addJob(const std::string& jobID, const std::string& itemID, int priority,
                       const std::vector<StepSpec>& steps, std::int64_t createdOffset = 0);

    // Polls (real time, up to 20 s) until `predicate` holds; fails the test otherwise.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits until at least `count` of the queue's threads sleep on its clock.
    bool waitForSleepers(int count);
    // Drives the fake clock in steps of `step` while the loop sleeps idle, until `predicate` holds (at most
    // `limit` of fake time). Returns whether it held.
    bool driveUntil(const std::function<bool()>& predicate, std::chrono::milliseconds step = std::chrono::seconds(1),
                    std::chrono::milliseconds limit = std::chrono::minutes(10));

    // Advances the fake clock by `total` in steps of `step`, each while the loop sleeps idle.
    void driveFor(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::seconds(1));

    // One step of `step` while the loop sleeps idle; false when `stopWhen` held first or time ran out.
    bool advanceWhileIdle(std::chrono::milliseconds step, const std::function<bool()>& stopWhen);

    std::string stepRow(const std::string& jobID, const std::string& kind);
    std::string jobRow(const std::string& jobID);
    std::vector<std::string> taskLogLines();
    std::vector<std::string> systemLogLines();
    std::filesystem::path taskLogFolder() const { return store->metadataURL() / "logs"; }

    std::shared_ptr<VaultStore> shared;
    CountingClock queueClock{clock};
    platform::FixedDeviceConditions queueConditions{8ull << 30};
    platform::FixedDeviceConditions schedulerConditions{8ull << 30};
    platform::FakeClock schedulerClock;  // the scheduler's timers never sleep on the queue's clock
    TempDir schedulerLogs{"tessaril-processing-scheduler"};
    std::shared_ptr<models::ModelScheduler> scheduler;
    std::shared_ptr<ScriptedSummary> summary = std::make_shared<ScriptedSummary>();
    std::shared_ptr<ScriptedVisual> visual = std::make_shared<ScriptedVisual>();
    processing::ItemProcessingQueue::Services services;
    std::unique_ptr<processing::ItemProcessingQueue> queue;
    std::mutex logMutex;
    std::vector<std::string> logged;
};

}  // namespace tessaril::test
