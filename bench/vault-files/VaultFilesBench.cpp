// Vault files and folders: full reconciliation against a bare walk that reads every file's marker,
// file-browser pages, and a watcher burst of 1,000 file changes, over 10k and 100k items; moving one folder
// (with two subfolders) back and forth among 4,000 folders, against one full folder synchronisation there.
//
//   build/bench/vault-files/tessaril_vault_files_bench [--benchmark_filter=...]
//
// The vaults are built once per size in a temporary folder (files in folders of 1,000, plus one folder
// that holds every tenth file directly, for the browser pages).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/files/FileTreeWalk.hpp"
#include "vault/files/FolderWatcher.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
namespace fs = std::filesystem;

namespace {

// Lazily built vaults feed most of the timings here: vaultWith keeps one per file count and
// manyFolders a single tree of small folders, and both live until the process ends, so that setup
// runs once and outside the timed loops. Benchmarks on one vault share its files and database, so
// one that changes something has to put it back, as the folder move does. WatcherBurst uses a
// folder of its own. Members are destroyed in reverse order, so store goes before the environment
// and root it was built on.
struct Fixture {
    test::TempDir root{"tessaril-bench"};
    test::ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
    double firstReconcileSeconds = 0;
};

Fixture& vaultWith(int count) {
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    auto& slot = fixtures[count];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    slot->environment.useXdgSandbox(slot->root.path());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    slot->store = std::make_unique<VaultStore>(slot->root / "vault");
    const fs::path inbox = slot->store->filesURL() / "inbox";
    fs::create_directories(inbox / "big");
    for (int i = 0; i < count; ++i) {
        // Every tenth file goes to big and the rest to d0, d1 and so on: file 2340 lands in big,
        // file 2345 in d2. With 10,000 files that makes 1,000 in big and ten folders of 900; with
        // 100,000 it makes 10,000 in big and a hundred folders of 900.
        fs::path folder = i % 10 == 0 ? inbox / "big" : inbox / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 1) fs::create_directories(folder);
        fs::create_directories(folder);
        std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "content " << i;
    }
    auto start = std::chrono::steady_clock::now();
    slot->store->reconcileWithFileSystem();
    slot->firstReconcileSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Steady state: the write-ahead log of the big first pass is checkpointed, as the next writes of a
    // running app would leave it (set TESSARIL_BENCH_KEEP_WAL=1 to measure right after the first pass).
    if (!std::getenv("TESSARIL_BENCH_KEEP_WAL")) {
        // SQLite refuses a checkpoint inside a write transaction, hence the call that opens none.
        // TRUNCATE also cuts the log file to zero bytes, so later reads do not have to look
        // through it.
        slot->store->database().writeWithoutTransaction(
            [](sqlite::Connection& db) { db.executeScript("PRAGMA wal_checkpoint(TRUNCATE)"); });
    }
    return *slot;
}

void ReconcileUnchanged(benchmark::State& state) {
    auto& fixture = vaultWith(static_cast<int>(state.range(0)));
    std::int64_t changes = 0;
    // The sum runs over all iterations and is not averaged.
    for (auto _ : state) changes += fixture.store->reconcileWithFileSystem();
    state.counters["first_pass_s"] = fixture.firstReconcileSeconds;
    state.counters["changes"] = static_cast<double>(changes);
}

void SyncFoldersUnchanged(benchmark::State& state) {
    auto& fixture = vaultWith(static_cast<int>(state.range(0)));
    for (auto _ : state) fixture.store->syncManagedDirectories();
}

void BareWalkReadingMarkers(benchmark::State& state) {
    auto& fixture = vaultWith(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t markers = 0;
        FileTreeWalker walker(fixture.store->filesURL(), true);
        while (auto entry = walker.next()) {
            if (entry->type == FileTreeWalker::Type::regular && readItemIdentityMarker(entry->url)) ++markers;
        }
        benchmark::DoNotOptimize(markers);
    }
}

void BrowserPageOfFolder(benchmark::State& state) {
    auto& fixture = vaultWith(static_cast<int>(state.range(0)));
    FileBrowserQuery query;
    query.directory = "inbox/big";
    query.pageSize = 100;
    query.sortField = state.range(1) == 0 ? FileBrowserSortField::name : FileBrowserSortField::modifiedAt;
    // With 100 rows a page, big fills 10 pages in the smaller vault and 100 in the larger one, so
    // page 1,000,000 lies past the end in both.
    query.pageNumber = state.range(2) == 0 ? 1 : 1'000'000;  // first or (clamped) last page
    for (auto _ : state) benchmark::DoNotOptimize(fixture.store->fetchFileBrowserPage(query));
}

void BrowserPageWholeVaultFilter(benchmark::State& state) {
    auto& fixture = vaultWith(static_cast<int>(state.range(0)));
    FileBrowserQuery query;
    query.recentOnly = true;
    query.pageSize = 100;
    query.sortField = FileBrowserSortField::name;
    for (auto _ : state) benchmark::DoNotOptimize(fixture.store->fetchFileBrowserPage(query));
}

void WatcherBurst(benchmark::State& state) {
    test::TempDir root{"tessaril-watch"};
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    // The callback captures the mutex, condition variable and counter by reference. They are
    // declared before monitor, so monitor is destroyed first.
    VaultFileMonitor monitor(root.path(), [&] {
        std::lock_guard lock(mutex);
        ++calls;
        called.notify_all();
    });
    monitor.start();
    int round = 0;
    double totalDelay = 0;
    for (auto _ : state) {
        const int before = calls;
        // The round number in the name, as in f0-999 and f1-0, makes each burst create new files
        // instead of rewriting those of the round before.
        for (int i = 0; i < 1000; ++i) std::ofstream(root / ("f" + std::to_string(round) + "-" + std::to_string(i))) << i;
        const auto last = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        // The predicate covers a callback that already ran while the files were being written: the
        // wait then returns at once and the measured delay is close to zero.
        called.wait(lock, [&] { return calls > before; });
        totalDelay += std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
        // The lock is released before the sleep because the callback needs the mutex to count a
        // second call. The pause is part of the round's reported time, so the two counters below
        // are the figures for the watcher itself.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second call would land here
        ++round;
    }
    state.counters["callbacks_per_burst"] = static_cast<double>(calls) / round;
    state.counters["delay_after_last_change_s"] = totalDelay / round;
}

// 4,000 folders (40 of 100), one file in each, plus inbox/moving/{a,b} with a file each.
Fixture& manyFolders() {
    static std::unique_ptr<Fixture> fixture;
    if (fixture) return *fixture;
    fixture = std::make_unique<Fixture>();
    fixture->environment.useXdgSandbox(fixture->root.path());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    fixture->store = std::make_unique<VaultStore>(fixture->root / "vault");
    const fs::path inbox = fixture->store->filesURL() / "inbox";
    for (int i = 0; i < 4000; ++i) {
        // Folder 2345 becomes g23/f2345. The groups run from g0 to g39, so the inbox/g1 that the
        // move benchmark targets exists before it starts.
        const fs::path folder = inbox / ("g" + std::to_string(i / 100)) / ("f" + std::to_string(i));
        fs::create_directories(folder);
        std::ofstream(folder / "note.txt") << "content " << i;
    }
    for (const char* sub : {"a", "b"}) {
        fs::create_directories(inbox / "moving" / sub);
        std::ofstream(inbox / "moving" / sub / "x.txt") << sub;
    }
    // The moving folder is on disk before this pass, so the store has seen it and its subfolders
    // before anything asks it to move them.
    fixture->store->reconcileWithFileSystem();
    fixture->store->database().writeWithoutTransaction(
        [](sqlite::Connection& db) { db.executeScript("PRAGMA wal_checkpoint(TRUNCATE)"); });
    return *fixture;
}

void MoveFolderAmongManyFolders(benchmark::State& state) {
    auto& fixture = manyFolders();
    const fs::path inbox = fixture.store->filesURL() / "inbox";
    std::string at = "inbox/moving";
    int round = 0;
    for (auto _ : state) {
        // Even rounds move the folder into inbox/g1 and odd rounds back to inbox. The returned
        // path is kept in at because the next round has to name the folder where it now is.
        const std::string destination = round++ % 2 == 0 ? "inbox/g1" : "inbox";
        at = fixture.store->moveItems({fixture.store->filesURL() / at}, destination).front();
    }
    state.counters["folder_rows"] = static_cast<double>(fixture.store->fetchDirectoryPaths().size());
}

void SyncAmongManyFolders(benchmark::State& state) {
    auto& fixture = manyFolders();
    for (auto _ : state) fixture.store->syncManagedDirectories();
}

}  // namespace

// The count has to stay fixed and even. Each run starts from inbox/moving, and 20 rounds end there
// again, whereas 19 would leave the folder in inbox/g1 for a repeated run.
BENCHMARK(MoveFolderAmongManyFolders)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(SyncAmongManyFolders)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ReconcileUnchanged)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SyncFoldersUnchanged)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareWalkReadingMarkers)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BrowserPageOfFolder)->ArgsProduct({{10'000, 100'000}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BrowserPageWholeVaultFilter)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(WatcherBurst)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
