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
