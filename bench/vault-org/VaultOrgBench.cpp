// Organisation store costs: the most-used ranking over a full usage log (2,000,000 events), one trimming
// check on a log just past the high-water mark, and the preparation and scoring of one item's semantic
// links against 1k / 10k / 50k items with stored 384-dimension vectors.
//
//   cmake -B build-bench -DTESSARIL_BUILD_BENCH=ON && cmake --build build-bench --target tessaril_vault_org_bench
//   build-bench/bench/vault-org/tessaril_vault_org_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/organisation/SemanticLinkScoring.hpp"
#include "vault/organisation/UsageEventStore.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;

namespace {

// The one bound value fills id, name, managed_path and path_key, so ids must stay unique across
// calls on one store. item_embedding_stale is written as 0 because the candidate read below skips
// stale items. content_version is left to the column's default, and the embedding rows inserted
// later carry version 1, so they join only while that default is 1.
void addItems(VaultStore& store, int count) {
    store.database().write([&](sqlite::Connection& c) {
        auto insert = c.prepare(
            "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at,"
            " updated_at, meaning, item_embedding_stale) VALUES (?1, ?1, 'txt', ?1, ?1, 'app_import', 0, 0, 'm', 0)");
        for (int i = 0; i < count; ++i) {
            char id[32];
            // Padding to eight digits makes text order equal to number order, and lets the other
            // helpers rebuild the same id from the index alone: 42 gives item-00000042.
            std::snprintf(id, sizeof id, "item-%08d", i);
            insert.reset();
            insert.bindAll(std::string(id));
            insert.run();
        }
    });
}

// Rows go in by plain SQL in one write, not through record(), so the fill does not pay the
// trimming check that every 100th recorded insert runs. The fixed seed repeats the same item
// sequence on every run. `items` must be above zero, as it is the divisor of the modulo.
void fillUsage(UsageEventStore& log, std::int64_t count, int items) {
    std::mt19937 random(7);
    log.database().write([&](sqlite::Connection& c) {
        auto insert = c.prepare("INSERT INTO usage_events (item_id, viewed_at) VALUES (?, ?)");
        char id[32];
        for (std::int64_t i = 0; i < count; ++i) {
            std::snprintf(id, sizeof id, "item-%08d", static_cast<int>(random() % items));
            insert.reset();
            // Event times rise by 1000 per row from 0, so insertion order is also time order; two
            // million events end at 1,999,999,000.
            insert.bindAll(std::string(id), i * 1000);
            insert.run();
        }
    });
}

void BM_TopItemsOnTwoMillionEvents(benchmark::State& state) {
    // Declaration order matters in these benchmarks: the sandbox has to be set before a store is
    // opened, and the stores, declared after the directory, are destroyed before it is.
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    VaultStore store(dir.path() / "vault");
    addItems(store, 10'000);
    UsageEventStore log(dir.path() / "usage.sqlite", store.databaseURL(), {});
    // The item count matches addItems above, so every logged id belongs to an existing item.
    fillUsage(log, 2'000'000, 10'000);
    const std::int64_t end = 2'000'000LL * 1000;
    for (auto _ : state) benchmark::DoNotOptimize(log.topItemIDs(static_cast<int>(state.range(0)), end, 30));
}
// A fixed iteration count stops the library from calling the function again with growing counts to
// find one, which would repeat the costly fill.
BENCHMARK(BM_TopItemsOnTwoMillionEvents)->Arg(7)->Arg(90)->Unit(benchmark::kMillisecond)->Iterations(5);

// One pruning check (count + delete of 5,000) on a log of 2,200,001 events, as the 100th insert pays it.
void BM_PruningCheckAtHighWater(benchmark::State& state) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    VaultStore store(dir.path() / "vault");
    UsageEventStore log(dir.path() / "usage.sqlite", store.databaseURL(), {});
    fillUsage(log, 2'200'001, 1'000);
    // 2^40 is about 1.1 trillion, far above the fill's last time of 2,200,000,000, so recorded
    // events are always the newest in the log.
    std::int64_t t = 1LL << 40;
    for (auto _ : state) {
        // Only the insert that triggers the check is timed. With ids rising by one from 2,200,001,
        // the first round records 98 untimed events up to 2,200,099, and the timed one gets
        // 2,200,100; later rounds need 99.
        state.PauseTiming();
        // Up to the next multiple of 100.
        while ((log.database().read([](sqlite::Connection& c) {
                   return c.fetchOne<std::int64_t>("SELECT MAX(id) FROM usage_events").value();
               }) + 1) % 100 != 0)
            log.record("item-00000001", ++t);
        state.ResumeTiming();
        log.record("item-00000001", ++t);
    }
    // Fill and records come to 2,201,000 events over ten rounds, so a lower figure here shows how
    // many rows the checks deleted.
    state.counters["events"] = static_cast<double>(log.database().read(
        [](sqlite::Connection& c) { return c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM usage_events").value(); }));
}
BENCHMARK(BM_PruningCheckAtHighWater)->Unit(benchmark::kMillisecond)->Iterations(10);

// Blends `near` with normal noise, without normalising. `near` must be empty or hold at least 384
// values. Mix 0 gives an unrelated vector with a cosine around 0; 0.97 gives about 0.97 /
// sqrt(0.97² + 0.03²) = 0.9995, well over the floor; 0.5 gives about 0.71.
std::vector<float> randomVector(std::mt19937& random, const std::vector<float>& near, double mix) {
    std::normal_distribution<float> normal;
    std::vector<float> v(384);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(mix * (near.empty() ? 0 : near[i]) + (1 - mix) * normal(random));
    return v;
}

sqlite::Blob blobOf(const std::vector<float>& v) {
    // Four bytes per float in native byte order, so 384 dimensions make 1,536 bytes.
    sqlite::Blob blob(v.size() * 4);
    std::memcpy(blob.data(), v.data(), blob.size());
    return blob;
}

// The candidate read of one item's job: every link-source item vector of the generation (SQL, blobs
// decoded), cosine against the job item, the floor of 0.82, the sort; then chunk and tag scoring of the
// candidates (64 x 64 chunk vectors each). One item in 20 lies close to the job item.
void BM_SemanticLinkPreparationAndScoring(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    VaultStore store(dir.path() / "vault");
    addItems(store, items);
    std::mt19937 random(11);
    const auto job = randomVector(random, {}, 0);
    store.database().write([&](sqlite::Connection& c) {
        const std::string generation = VaultStore::activeEmbeddingGenerationID(c);
        auto insert = c.prepare(
            "INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id, source_hash,"
            " embedding_blob, created_at, is_semantic_link_source) VALUES (?1, ?2, 1, 'item', ?2, 'h', ?3, 0, 1)");
        for (int i = 0; i < items; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "item-%08d", i);
            insert.reset();
            // Indexes 0, 20, 40 and so on get the close vector, which makes 50 candidates of 1,000
            // items and 2,500 of 50,000.
            insert.bindAll(generation, std::string(id), blobOf(randomVector(random, job, i % 20 == 0 ? 0.97 : 0)));
            insert.run();
        }
    });
    std::vector<semanticlinks::ChunkVector> chunks;
    for (int i = 0; i < 64; ++i) chunks.push_back({"c" + std::to_string(i), randomVector(random, job, 0.5)});
    std::size_t linked = 0;
    for (auto _ : state) {
        struct Candidate {
            std::string id;
            double similarity;
        };
        auto candidates = store.database().read([&](sqlite::Connection& c) {
            const std::string generation = VaultStore::activeEmbeddingGenerationID(c);
            auto read = c.prepare(
                "SELECT i.id, er.embedding_blob FROM items i JOIN embedding_records er ON er.item_id = i.id"
                " AND er.content_version = i.content_version AND er.generation_id = ? AND er.target_kind = 'item'"
                " AND er.is_semantic_link_source = 1 WHERE i.trashed_at IS NULL AND i.item_embedding_stale = 0"
                " ORDER BY i.id");
            read.bindAll(generation);
            std::vector<Candidate> kept;
            while (read.step()) {
                const auto blob = read.row().get<sqlite::Blob>(1);
                const auto vector = semanticlinks::decodeVectorBlob(blob);
                // A blob that does not decode drops its item and the scan goes on.
                if (!vector) continue;
                const auto similarity = semanticlinks::cosineSimilarity(job, *vector);
                // The floor itself is included. A NaN similarity fails this comparison, which also
                // keeps the sort's ordering valid.
                if (similarity && *similarity >= semanticlinks::candidateFloor)
                    kept.push_back({read.row().get<std::string>(0), *similarity});
            }
            // Highest similarity first; equal scores fall back to the id, so the order is the same
            // on every run.
            std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
                return a.similarity != b.similarity ? a.similarity > b.similarity : a.id < b.id;
            });
            return kept;
        });
        // Reset per round, so the counter reports one round's links and not the sum of all.
        linked = 0;
        for (const auto& candidate : candidates) {
            // The chunk set is scored against itself, so every candidate costs the same 4,096
            // pairs and gets the same chunk score; only the item similarity varies between final
            // scores.
            const auto [chunk, evidence] = semanticlinks::chunkScore(chunks, chunks);
            const double score = semanticlinks::finalScore(candidate.similarity, chunk, 0);
            linked += score >= semanticlinks::linkThreshold;
            benchmark::DoNotOptimize(evidence);
        }
        state.counters["candidates"] = static_cast<double>(candidates.size());
    }
    state.counters["linked"] = static_cast<double>(linked);
}
BENCHMARK(BM_SemanticLinkPreparationAndScoring)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The store's whole run of one claimed item job (candidate read, scoring, lease renewals, the checked write)
// over the same kind of vault: one item in 20 lies close to the job item.
void BM_RunSemanticLinkJob(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    VaultStore store(dir.path() / "vault");
    addItems(store, items);
    std::mt19937 random(11);
    const auto job = randomVector(random, {}, 0);
    // Only item vectors are stored here, no chunk records, so the job's chunk side has no vectors
    // from this setup.
    store.database().write([&](sqlite::Connection& c) {
        const std::string generation = VaultStore::activeEmbeddingGenerationID(c);
        auto insert = c.prepare(
            "INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id, source_hash,"
            " embedding_blob, created_at, is_semantic_link_source) VALUES (?1, ?2, 1, 'item', ?2, 'h', ?3, 0, 1)");
        for (int i = 0; i < items; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "item-%08d", i);
            insert.reset();
            // Item 0 is the claimed item and holds the job vector itself, which leaves 49 other
            // close items of 1,000.
            insert.bindAll(generation, std::string(id), blobOf(i == 0 ? job : randomVector(random, job, i % 20 == 0 ? 0.97 : 0)));
            insert.run();
        }
    });
    std::size_t links = 0;
    for (auto _ : state) {
        // Puts the job back to running before every round, with a lease far ahead. Links from
        // earlier rounds are not cleared, so later rounds start with them in place. This write and
        // the count below fall inside the timed part.
        store.database().write([&](sqlite::Connection& c) {
            c.execute("INSERT OR REPLACE INTO semantic_link_jobs (item_id, requested_revision, status, runner_id,"
                      " lease_expires_at, next_attempt_at, created_at, updated_at)"
                      " VALUES ('item-00000000', 1, 'running', 'bench', 9999999999999, 0, 0, 0)");
        });
        SemanticLinkJobClaim claim;
        // Item, revision and runner repeat the values of the row written above; change them
        // together.
        claim.itemID = "item-00000000";
        claim.revision = 1;
        claim.runnerID = "bench";
        benchmark::DoNotOptimize(store.runSemanticLinkJob(claim));
        links = store.database().read(
            [](sqlite::Connection& c) { return c.fetchOne<std::int64_t>("SELECT count(*) FROM semantic_links").value_or(0); });
    }
    state.counters["links"] = static_cast<double>(links);
}
BENCHMARK(BM_RunSemanticLinkJob)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
