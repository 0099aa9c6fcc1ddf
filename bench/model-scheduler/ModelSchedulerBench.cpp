// Per-lease overhead of the model scheduler for an empty operation (target: under 50 µs per lease).
#include <benchmark/benchmark.h>

#include <chrono>

#include "models/scheduler/ModelScheduler.hpp"
#include "platform/DeviceConditions.hpp"
#include "platform/Uuid.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril;
using namespace std::chrono_literals;
using Model = models::ModelScheduler::Model;
using Priority = models::ModelScheduler::Priority;

namespace {

platform::FixedDeviceConditions conditions{8ull << 30};

// One scheduled attempt (lease, operation task on the pool, watchdog, completion), as a token count takes it.
void BM_EmptyAttempt(benchmark::State& state) {
    models::ModelScheduler::Options options;
    options.conditions = &conditions;
    models::ModelScheduler scheduler(std::nullopt, nullptr, options);
    for (auto _ : state) {
        int value = scheduler.runAttempt<int>(Model::embedding, Priority::background, 30s, 30s, "token_count", 10,
                                              false, [](std::stop_token) { return 1; });
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_EmptyAttempt)->UseRealTime();

// The same with the event log written (a generation or embedding writes "started" and "finished").
void BM_EmptyAttemptLogged(benchmark::State& state) {
    test::TempDir directory;
    models::ModelScheduler::Options options;
    options.conditions = &conditions;
    models::ModelScheduler scheduler(directory / "model-scheduler.log", nullptr, options);
    for (auto _ : state) {
        int value = scheduler.runAttempt<int>(Model::embedding, Priority::background, 30s, 30s, "embed_query", 10,
                                              true, [](std::stop_token) { return 1; });
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_EmptyAttemptLogged)->UseRealTime();

// The same as the app runs it: the scheduler's default clock and the machine's own device conditions.
void BM_EmptyAttemptDefaults(benchmark::State& state) {
    models::ModelScheduler scheduler(std::nullopt, nullptr);
    for (auto _ : state) {
        int value = scheduler.runAttempt<int>(Model::embedding, Priority::background, 30s, 30s, "token_count", 10,
                                              false, [](std::stop_token) { return 1; });
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_EmptyAttemptDefaults)->UseRealTime();

// Reading the machine's device conditions once (what every low-priority admission consults).
void BM_ReadDeviceConditions(benchmark::State& state) {
    const auto& conditions = platform::systemDeviceConditions();
    for (auto _ : state) {
        bool low = conditions.isLowPowerModeEnabled();
        auto thermal = conditions.thermalState();
        auto bytes = conditions.availableMemoryBytes();
        benchmark::DoNotOptimize(low);
        benchmark::DoNotOptimize(thermal);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadDeviceConditions)->UseRealTime();

// Acquire and finish alone.
void BM_AcquireFinish(benchmark::State& state) {
    models::ModelScheduler::Options options;
    options.conditions = &conditions;
    models::ModelScheduler scheduler(std::nullopt, nullptr, options);
    for (auto _ : state) {
        auto id = platform::randomUUID();
        scheduler.acquire(id, Model::embedding, Priority::background, "token_count", 10, false);
        scheduler.finish(id, Model::embedding, true);
    }
}
BENCHMARK(BM_AcquireFinish)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
