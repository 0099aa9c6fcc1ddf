// How long opening takes to bring a vault database to the current schema: a new database, and an
// older one (after migration 11) holding N items with parsed text, summaries and folders.
// Run: build with -DTESSARIL_BUILD_BENCH=ON, then
//   TESSARIL_SQLITE_VEC_PATH=.deps/npm/sqlite-vec/node_modules/sqlite-vec-linux-x64/vec0.so
//   build/bench/vault-migrations/tessaril_vault_migrations_bench

#include "tests/support/TempDir.hpp"
#include "vault/migrations/VaultMigrations.hpp"
#include "vault/migrations/VectorExtension.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace tessaril;

// Times the vault migrations on throwaway databases that are created afresh for each iteration,
// since a database that has been migrated has nothing left to do. openPool opens the file without
// migrating it, vaultMigrator supplies the steps, and the benchmarks run migrate either from
// nothing or from a partly migrated, filled database. The preparation is handed to the pool
// because foreign_keys and busy_timeout are settings of a single connection, and it throws when
// the vector extension does not load.
std::unique_ptr<sqlite::ConnectionPool> openPool(const std::filesystem::path& folder) {
    sqlite::PoolConfiguration configuration;
    configuration.label = "bench";
    configuration.prepareConnection = [](sqlite::Connection& connection) {
        if (registerVectorExtension(connection.handle()) != 0) throw std::runtime_error("sqlite-vec did not load");
        connection.executeScript("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
    };
    return std::make_unique<sqlite::ConnectionPool>(folder / "index.sqlite", std::move(configuration));
}

sqlite::Migrator vaultMigrator(const std::filesystem::path& folder, std::optional<std::string> language) {
    sqlite::Migrator migrator;
    registerVaultMigrations(migrator, folder / "files", std::move(language));
    return migrator;
}

void NewDatabase(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir folder("bench-vault");
        // Declared after folder, so the pool is destroyed first, while the folder object still
        // exists.
        auto pool = openPool(folder.path());
        state.ResumeTiming();
        vaultMigrator(folder.path(), "en").migrate(*pool);
    }
}
BENCHMARK(NewDatabase)->Unit(benchmark::kMillisecond);

void UpgradeFromMigration11(benchmark::State& state) {
    const auto itemCount = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir folder("bench-vault");
        auto pool = openPool(folder.path());
        // at(10) is the eleventh identifier because the list counts from 0. The inserts below must
        // match the schema as it stands after that migration, not the current one, so columns
        // added later do not belong in them.
        vaultMigrator(folder.path(), "en").migrate(*pool, vaultMigrationIdentifiers().at(10));
        pool->write([&](sqlite::Connection& db) {
            auto item = db.prepare(
                "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at,"
                " updated_at, file_modified_at, meaning) VALUES (?1, ?2, ?3, ?4, ?4, 'finder', 1, 1, ?5, ?6)");
            auto parsed = db.prepare("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind,"
                                     " parser_version, plain_text, character_count, quality_score, source_hash,"
                                     " created_at) VALUES ('p' || ?1, ?1, 1, 'k', 'v', ?2, 100, 1, 'h', 1)");
            auto summary = db.prepare(
                "INSERT INTO item_summaries (id, item_id, content_version, generation_id, source_hash, summary_text,"
                " language_code, strategy, effective_context_limit, source_token_count, input_token_count,"
                " output_token_count, termination_reason, created_at, duration_ms) VALUES ('s' || ?1, ?1, 1,"
                " 'qwen3-1.7b-4bit-v2', 'h', 'A short summary of the document.', 'en', 'single', 1, 1, 1, 1, 'stop',"
                " 1, 1)");
            // Every fourth item is a photo without parsed text or summary, and paths spread over
            // 50 folders. Item 7 becomes inbox/folder-7/item-7.pdf with rows pitem-7 and sitem-7;
            // item 8 becomes inbox/folder-8/item-8.jpg and has neither. With 2,000 items that is
            // 500 photos, 1,500 documents and 40 items a folder.
            for (std::int64_t i = 0; i < itemCount; ++i) {
                const std::string id = "item-" + std::to_string(i);
                const bool photo = i % 4 == 0;
                const std::string folder = "inbox/folder-" + std::to_string(i % 50);
                item.reset();
                item.bindAll(id, id + (photo ? ".jpg" : ".pdf"), photo ? "jpg" : "pdf",
                             folder + "/" + id + (photo ? ".jpg" : ".pdf"), i, i % 3 == 0 ? "why" : "").run();
                if (!photo) {
                    parsed.reset();
                    parsed.bindAll(id, "Some parsed text of the document, long enough to be indexed.").run();
                    summary.reset();
                    summary.bindAll(id).run();
                }
            }
        });
        state.ResumeTiming();
        vaultMigrator(folder.path(), std::nullopt).migrate(*pool);
    }
    state.counters["items"] = static_cast<double>(itemCount);
}
// The count is set by hand; otherwise the library would choose it from the timed part alone and
// repeat the untimed filling as often.
BENCHMARK(UpgradeFromMigration11)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
