// Start-up costs of the vault store: reopening a migrated vault, and the journal recovery walk over a
// files tree with many finished note saves on record (one walk for all rows, against one walk per row).
//
//   cmake -B build-bench -DTESSARIL_BUILD_BENCH=ON && cmake --build build-bench --target tessaril_vault_bench
//   build-bench/bench/vault/tessaril_vault_bench

#include <benchmark/benchmark.h>

#include "localization/L10n.hpp"
#include "platform/Uuid.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
namespace fs = std::filesystem;

namespace {

// A vault with `files` files spread over 50 folders and `rows` finished save rows in the journal.
void populate(VaultStore& store, int files, int rows) {
    for (int i = 0; i < files; ++i) {
        test::writeFile(store.filesURL() / ("inbox/folder-" + std::to_string(i % 50) + "/file-" + std::to_string(i) + ".md"), "x");
    }
    store.database().write([&](sqlite::Connection& c) {
        for (int i = 0; i < rows; ++i) {
            auto id = platform::randomUUID();
            c.execute("INSERT INTO file_operations (id, operation_kind, source_path, destination_path, state, created_at, "
                      "updated_at) VALUES (?, 'save', ?, 'inbox/note.md', 'committed', 1, 9000000000000)",
                      id, "inbox/.tessaril-save-" + id + ".backup");
        }
    });
}

void BM_RecoverFileOperations(benchmark::State& state) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    VaultStore store(dir / "vault");
    populate(store, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) VaultStore::recoverFileOperations(store.database(), store.filesURL(), store.fileManager());
    state.SetLabel(std::to_string(state.range(0)) + " files, " + std::to_string(state.range(1)) + " journal rows");
}
BENCHMARK(BM_RecoverFileOperations)->Args({5000, 10})->Args({5000, 1000})->Args({20000, 1000})->Unit(benchmark::kMillisecond);

// The walk as it would be with one pass over the tree per journal row.
void BM_WalkPerJournalRow(benchmark::State& state) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    VaultStore store(dir / "vault");
    populate(store, static_cast<int>(state.range(0)), 0);
    const int rows = static_cast<int>(state.range(1));
    for (auto _ : state) {
        for (int row = 0; row < rows; ++row) {
            const std::string name = ".tessaril-import-" + std::to_string(row) + ".part";
            store.fileManager().enumerate(store.filesURL(), [&](const fs::directory_entry& entry) {
                benchmark::DoNotOptimize(entry.path().filename() == name);
                return true;
            });
        }
    }
    state.SetLabel(std::to_string(state.range(0)) + " files, " + std::to_string(rows) + " walks");
}
BENCHMARK(BM_WalkPerJournalRow)->Args({5000, 10})->Args({5000, 100})->Unit(benchmark::kMillisecond);

void BM_ReopenMigratedVault(benchmark::State& state) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    { VaultStore first(dir / "vault"); }
    for (auto _ : state) {
        VaultStore store(dir / "vault");
        benchmark::DoNotOptimize(store.rootURL());
    }
}
BENCHMARK(BM_ReopenMigratedVault)->Unit(benchmark::kMillisecond);

void BM_CreateVault(benchmark::State& state) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    int round = 0;
    for (auto _ : state) {
        VaultStore store(dir / ("vault-" + std::to_string(round++)));
        benchmark::DoNotOptimize(store.rootURL());
    }
}
BENCHMARK(BM_CreateVault)->Unit(benchmark::kMillisecond);

void BM_LocalizedLookup(benchmark::State& state) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    for (auto _ : state) benchmark::DoNotOptimize(L10n::localizedString("error.generic", L10n::currentLanguageCode()));
}
BENCHMARK(BM_LocalizedLookup);

}  // namespace

BENCHMARK_MAIN();
