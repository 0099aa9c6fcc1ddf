// The processing claim at 100,000 jobs of three steps each, in three shapes: every job due ("due"), every job
// waiting for a missing model ("waiting", the idle claim), and all but the newest job finished ("finished").
// BM_ClaimStatements runs the claim's two statements on a read connection; BM_PreviousClaimStatement the one
// statement the claim used before its index, for comparison; BM_ClaimAndGiveBack the store's whole claim
// (lease release, live-lease check, statements, the two row updates) followed by giving the step back.
//
// Run: build with -DTESSARIL_BUILD_BENCH=ON, then build/bench/vault-index/tessaril_processing_claim_bench.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ProcessingClaim.hpp"

using namespace tessaril;

namespace {

// Fills one vault per shape by direct SQL on first use and times the claim against it at three
// depths. The two statement benchmarks only read, so they leave the queue as they found it. The
// whole claim writes, hands its step back in each round and is registered last, after the others
// have measured the freshly filled queue. The found counter is the share of rounds that got a
// step, so it should be 0 for waiting, where nothing is due. Row ids run from 0 to jobCount - 1,
// padded to seven digits.
constexpr int jobCount = 100'000;

enum Shape { due = 0, waiting = 1, finished = 2 };

struct Queue {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

Queue& queueOf(int shape) {
    static std::map<int, std::unique_ptr<Queue>> queues;
    auto& slot = queues[shape];
    if (slot) return *slot;
    slot = std::make_unique<Queue>();
    auto& queue = *slot;
    queue.environment.useXdgSandbox(queue.dir.path());
    queue.store = std::make_unique<VaultStore>(queue.dir.path() / "vault");
    // Items, jobs and steps are inserted in that order because each row names one from the
    // statement before. The jobs carry content version 1 while the items take their column
    // default, and the earlier claim statement skips a job whose version differs from its item's.
    queue.store->database().write([&](sqlite::Connection& c) {
        // The recursive query yields k from 0 to 99,999: it starts at 0 and adds a row while k is
        // below 99,999. One statement then inserts all 100,000 rows.
        const std::string numbers = "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < " +
                                    std::to_string(jobCount - 1) + ") ";
        c.execute(numbers +
                  "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at,"
                  " updated_at, file_modified_at) SELECT printf('item-%07d', k), printf('item-%07d.md', k), 'md',"
                  " printf('inbox/item-%07d.md', k), printf('inbox/item-%07d.md', k), 'app_import', k, k, k FROM n");
        // created_at is k and the priority is the same throughout, so job-0000000 is the oldest
        // and first in claim order.
        c.execute(numbers +
                  "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, priority,"
                  " next_attempt_at, created_at, updated_at) SELECT printf('job-%07d', k), printf('item-%07d', k), 1,"
                  " 'bench', 'pending', 0, 0, k, k FROM n");
        int order = 0;
        for (const char* kind : {"parse", "summary", "chunk"}) {
            // ?1 is both the end of the id and the kind, and ?2 the position, so job 42 gets
            // job-0000042-parse at 0, job-0000042-summary at 1 and job-0000042-chunk at 2.
            c.execute(numbers +
                          "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, timeout_seconds,"
                          " next_attempt_at, created_at) SELECT printf('job-%07d-', k) || ?1, printf('job-%07d', k), ?2,"
                          " ?1, 'pending', 60, 0, k FROM n",
                      std::string(kind), order++);
        }
        const std::string far = "4102444800000";  // 2100
        if (shape == waiting) {
            c.execute("UPDATE processing_steps SET status = 'succeeded' WHERE step_kind = 'parse'");
            // The chunk steps stay pending with a due time of 0, but the unfinished summary step
            // ahead of them blocks them. Moving the jobs' own next_attempt_at as well makes the
            // queue idle at job level, before a step is looked at.
            c.execute("UPDATE processing_steps SET status = 'retry_wait', last_error_code = 'model_not_installed',"
                      " next_attempt_at = " + far + " WHERE step_kind = 'summary'");
            c.execute("UPDATE processing_jobs SET status = 'retry_wait', next_attempt_at = " + far);
        } else if (shape == finished) {
            // The job left alone is job-0099999, the one with the highest created_at. Its three
            // steps stay pending, and the other 299,997 become succeeded.
            c.execute("UPDATE processing_steps SET status = 'succeeded' WHERE job_id <> printf('job-%07d', ?1)",
                      jobCount - 1);
            c.execute("UPDATE processing_jobs SET status = 'succeeded' WHERE id <> printf('job-%07d', ?1)", jobCount - 1);
        }
    });
    return queue;
}

const char* shapeName(int shape) { return shape == due ? "due" : shape == waiting ? "waiting" : "finished"; }

// A step qualifies when each step before it in its job has succeeded or been skipped. In the due
// shape that leaves the parse steps, and ordering by priority, age and step order picks
// job-0000000-parse. The item must be available, not trashed and at the job's content version.
constexpr char previousClaimSQL[] =
    "SELECT j.id, s.id, j.item_id, j.content_version, s.step_kind, s.timeout_seconds, s.attempt_count,"
    " s.max_attempts, j.priority FROM processing_jobs j JOIN processing_steps s ON s.job_id = j.id"
    " WHERE j.status IN ('pending', 'retry_wait') AND j.cancellation_requested = 0"
    " AND j.next_attempt_at <= :now AND s.status IN ('pending', 'retry_wait') AND s.next_attempt_at <= :now"
    " AND NOT (s.step_kind = 'summary' AND j.language_code IS NOT NULL AND j.language_code <> :language)"
    " AND EXISTS (SELECT 1 FROM items i WHERE i.id = j.item_id AND i.trashed_at IS NULL"
    " AND i.availability_state = 'available' AND i.content_version = j.content_version)"
    " AND NOT EXISTS (SELECT 1 FROM processing_steps p WHERE p.job_id = j.id AND p.step_order < s.step_order"
    " AND p.status NOT IN ('succeeded', 'skipped'))"
    " ORDER BY j.priority DESC, j.created_at ASC, s.step_order ASC LIMIT 1";

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void BM_ClaimStatements(benchmark::State& state) {
    auto& queue = queueOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    std::int64_t found = 0;
    for (auto _ : state) {
        queue.store->database().read([&](sqlite::Connection& c) {
            const auto now = nowMilliseconds();
            // With no due job the round ends here without preparing the second statement, which is
            // the path the waiting shape measures.
            if (c.fetchOne<std::int64_t>(processing_claim::anyDueJobSQL(), now).value_or(0) == 0) return;
            auto select = c.prepare(processing_claim::nextStepSQL());
            select.bind(":now", now);
            select.bind(":language", std::string("en"));
            found += select.step() ? 1 : 0;
        });
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_PreviousClaimStatement(benchmark::State& state) {
    auto& queue = queueOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    std::int64_t found = 0;
    for (auto _ : state) {
        queue.store->database().read([&](sqlite::Connection& c) {
            auto select = c.prepare(previousClaimSQL);
            // :now appears twice in the text but is one parameter in SQLite, so a single bind
            // fills both.
            select.bind(":now", nowMilliseconds());
            select.bind(":language", std::string("en"));
            found += select.step() ? 1 : 0;
        });
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_ClaimAndGiveBack(benchmark::State& state) {
    auto& queue = queueOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    std::int64_t found = 0;
    for (auto _ : state) {
        if (const auto claim = queue.store->claimNextProcessingStep("bench", 15'000)) {
            ++found;
            state.PauseTiming();
            // Giving the step back outside the timed part keeps work in the queue for the next
            // round. Without it the finished shape, which has one open job, would soon have
            // nothing left to claim.
            queue.store->deferProcessingStep(*claim, "bench", 0);
            state.ResumeTiming();
        }
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ClaimStatements)->Arg(due)->Arg(waiting)->Arg(finished)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviousClaimStatement)->Arg(due)->Arg(waiting)->Arg(finished)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimAndGiveBack)->Arg(due)->Arg(waiting)->Arg(finished)->Unit(benchmark::kMicrosecond);

}  // namespace
