/*
 * Runs a ModelScheduler on a fake clock, fixed device conditions and a log in a temporary
 * directory, so that tests control time and can read back what the scheduler did. A test registers
 * a FakeModel, runs leases that set its loaded flag, and then looks at unload counts, the
 * recovered models or the event names parsed from the log. Gate keeps an operation in progress
 * while the test examines the scheduler from outside. Two kinds of time are in play: eventually
 * waits in real time, while readyWhileAdvancing pushes the fake clock forward until a future
 * completes.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "models/scheduler/ModelScheduler.hpp"
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"
#include "platform/DeviceConditions.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::models::testing {

using Model = ModelScheduler::Model;
using Priority = ModelScheduler::Priority;
using SchedulerError = ModelScheduler::SchedulerError;
using namespace std::chrono_literals;

// Waits (in real time, up to 5 s) until the condition holds.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    // Uses the steady clock, not the fixture's fake one, so the limit runs out even if the test
    // never advances time.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a limit of zero still tests it once.
    return condition();
}

// A file that can't be opened gives an empty list, not an error, so a log not yet written reads as
// having no lines.
inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::string field(const std::string& line, const std::string& key) {
    // The leading space keeps a key from matching the tail of a longer one, and means a key at the
    // very start of a line isn't found. In "t event=started kind=generate" the match for "event"
    // is at 1, the value starts at 1 + 5 + 2 = 8 and ends before the space at 15, giving
    // "started".
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    auto start = at + key.size() + 2;
    auto end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A gate that an operation waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
    void pass() {
        std::unique_lock lock(mutex);
        // Counted before the wait, so count() shows callers that are still held. The gate never
        // closes again: whoever arrives after release() goes straight through.
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard guard(mutex);
        open = true;
        changed.notify_all();
    }
    int count() {
        std::lock_guard guard(mutex);
        return arrived;
    }
};

// A model runner's side as the scheduler sees it: a loaded flag and counted unloads.
struct FakeModel {
    std::mutex mutex;
    bool loaded = false;
    int unloads = 0;
    void load() {
        std::lock_guard guard(mutex);
        loaded = true;
    }
    void unload() {
        std::lock_guard guard(mutex);
        loaded = false;
        // Counts calls, not changes of state: unloading a model that isn't loaded adds one too.
        ++unloads;
    }
    bool isLoaded() {
        std::lock_guard guard(mutex);
        return loaded;
    }
    int unloadCount() {
        std::lock_guard guard(mutex);
        return unloads;
    }
};

class SchedulerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(directory.path());
        // These three variables outrank LANG when the message language is chosen, so they must go
        // for the LANG value below to decide.
        environment.unset("LANGUAGE");
        environment.unset("LC_ALL");
        environment.unset("LC_MESSAGES");
        environment.set("LANG", "zh_CN.UTF-8");
        makeScheduler();
    }
    void TearDown() override {
        // Drops the fixture's scheduler while everything its callback touches still exists.
        // recoveredMutex and recoveredModels are declared after it, so they would otherwise be
        // destroyed first.
        scheduler.reset();
    }
    // Can be called again to replace the scheduler; the new one is constructed before the fixture
    // lets go of the old one.
    void makeScheduler(bool withLog = true) {
        ModelScheduler::Options options;
        // Raw pointers to fixture members: a scheduler a test keeps a copy of must not outlive the
        // fixture.
        options.clock = &clock;
        options.conditions = &conditions;
        options.pool = &pool;
        scheduler = std::make_shared<ModelScheduler>(
            withLog ? std::optional(logPath()) : std::nullopt,
            [this](Model model) {
                std::lock_guard guard(recoveredMutex);
                recoveredModels.push_back(model);
            },
            options);
    }
    std::filesystem::path logPath() const { return directory.path() / "model-scheduler.log"; }
    std::vector<std::string> logLines() const { return readLines(logPath()); }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        // A line without an event adds an empty name, so positions here match those in logLines().
        for (const auto& line : logLines()) names.push_back(field(line, "event"));
        return names;
    }
    int countEvents(const std::string& name) const {
        int n = 0;
        for (const auto& e : events()) n += e == name;
        return n;
    }
    std::filesystem::path diagnosticsFile() const {
        return directory.path() / "data" / "Tessaril" / "Diagnostics" / "diagnostic-events.jsonl";
    }
    void registerFake(Model model, FakeModel& fake) {
        // Both callbacks hold the fake by reference, so it must live as long as the scheduler may
        // call them.
        scheduler->registerModel(model, [&fake] { fake.unload(); }, [&fake] { return fake.isLoaded(); });
    }
    // A full lease of `model` whose operation loads the model and returns at once.
    void runQuick(Model model, FakeModel& fake, Priority priority = Priority::userInitiated) {
        scheduler->runAttempt<int>(model, priority, 30s, 30s, "generate", 3, true, [&fake](std::stop_token) {
            fake.load();
            return 1;
        });
    }
    // Moves the fake clock on in `step`s until the future is ready (up to `limit` of real time): the
    // scheduler's waits for idleness poll on the clock and see a lease's end only at their next poll.
    template <typename T>
    bool readyWhileAdvancing(std::future<T>& future, std::chrono::nanoseconds step = 100ms,
                             std::chrono::milliseconds limit = 60'000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The short real wait lets other threads run between steps. At 100 ms a step, 30 s of fake
        // time takes 300 rounds. The result isn't fetched here, so the caller still calls get().
        while (future.wait_for(1ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() >= end) return false;
            clock.advance(step);
        }
        return true;
    }
    std::vector<Model> recovered() {
        std::lock_guard guard(recoveredMutex);
        return recoveredModels;
    }

    test::TempDir directory{"tessaril-scheduler"};
    test::ScopedEnvironment environment;
    platform::FakeClock clock;
    platform::FixedDeviceConditions conditions{8ull << 30};
    platform::WorkerPool pool{4, "scheduler-test"};
    std::shared_ptr<ModelScheduler> scheduler;
    std::mutex recoveredMutex;
    std::vector<Model> recoveredModels;
};

}  // namespace tessaril::models::testing
