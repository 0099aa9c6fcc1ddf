// Backup engine benchmarks (run by hand; see run.sh, which also runs `openssl speed` for comparison):
//   BM_Seal / BM_Open      container throughput with SHA-256 included, 4 MiB records
//   BM_IdleCheck           hasPendingWork on a vault of 100,000 backed-up items with nothing to do
//   BM_IncrementalPass     one pass after N changed items over a vault whose manifest is about 200 MB
//   BM_ChangedFilesPass    one pass after every file of a vault of N backed-up files changed in place (each
//                          container is bridged before it is overwritten)

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "backup/BackupEngine.hpp"
#include "backup/EncryptedContainer.hpp"
#include "platform/Uuid.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace {

using namespace tessaril;
namespace fs = std::filesystem;

backup::Bytes benchKey() {
    backup::Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return key;
}

void writeBytes(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t written = 0; written < size; written += chunk.size())
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
}

// CPU seconds of the whole process (every thread, user and system), for throughput figures that do not
// depend on how busy the shared machine is.
double processCPUSeconds() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Adds the process CPU time per iteration and the throughput it amounts to.
void reportProcessCPU(benchmark::State& state, double cpuSeconds, std::size_t bytesPerIteration) {
    const double perIteration = cpuSeconds / static_cast<double>(state.iterations());
    state.counters["process_cpu_ms"] = perIteration * 1e3;
    state.counters["MB_per_process_cpu_s"] = static_cast<double>(bytesPerIteration) / 1e6 / perIteration;
}

void BM_Seal(benchmark::State& state) {
    test::TempDir folder("tessaril-bench");
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    writeBytes(folder / "plain.bin", size);
    const auto key = benchKey();
    const double cpuBefore = processCPUSeconds();
    for (auto _ : state) backup::DWEncryptedContainer::seal(folder / "plain.bin", folder / "sealed.tlenc", "bench", 1, key);
    reportProcessCPU(state, processCPUSeconds() - cpuBefore, size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Seal)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Open(benchmark::State& state) {
    test::TempDir folder("tessaril-bench");
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    writeBytes(folder / "plain.bin", size);
    const auto key = benchKey();
    backup::DWEncryptedContainer::seal(folder / "plain.bin", folder / "sealed.tlenc", "bench", 1, key);
    const double cpuBefore = processCPUSeconds();
    for (auto _ : state) backup::DWEncryptedContainer::open(folder / "sealed.tlenc", std::nullopt, key);
    reportProcessCPU(state, processCPUSeconds() - cpuBefore, size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Open)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// A vault of `count` items. The first `real` items have files and are backed up by a real pass; the backup
// states of the others are written directly (their containers are never read by these benchmarks), so that
// setting up 100,000 items does not take 100,000 seals. `meaningBytes` pads every item's meaning, which the
// manifest's recovery tables copy, to grow the manifest.
struct BackedUpVault {
    test::TempDir folder{"tessaril-bench-vault"};
    std::unique_ptr<VaultStore> store;
    std::unique_ptr<backup::BackupEngine> engine;
    std::string targetID;

    static std::string pathOf(int i) { return "inbox/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt"; }

    BackedUpVault(int count, std::size_t meaningBytes, int real) {
        store = std::make_unique<VaultStore>(folder / "vault");
        fs::create_directories(folder / "target");
        targetID = store->saveBackupTarget("target", folder / "target", {1}).id;
        const std::string meaning(meaningBytes, 'm');
        store->database().write([&](sqlite::Connection& c) {
            c.execute("UPDATE backup_targets SET enabled = 0");  // no trigger events for the bulk insert
            auto insert = c.prepare(
                "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                " size_bytes, imported_at, updated_at, meaning) VALUES (?1, ?2, 'txt', ?3, ?3, 'app_import', 1, 16, 1, 1, ?4)");
            auto state = c.prepare(
                "INSERT INTO backup_item_state (target_id, item_id, content_version, managed_path, encrypted_path,"
                " plaintext_size, encrypted_size, plaintext_sha256, updated_at) VALUES (?1, ?2, 1, ?3, ?4, 16, 300, ?5, 1)");
            const sqlite::Blob digest(32, 0);
            for (int i = 0; i < count; ++i) {
                const std::string id = "item-" + std::to_string(i);
                insert.bindAll(id, "f" + std::to_string(i) + ".txt", pathOf(i), meaning);
                insert.run();
                insert.reset();
                if (i < real) continue;
                state.bindAll(targetID, id, pathOf(i), "files/" + pathOf(i) + ".tlenc", digest);
                state.run();
                state.reset();
            }
            c.execute("UPDATE backup_targets SET enabled = 1");
            c.execute("DELETE FROM backup_events");
        });
        for (int i = 0; i < count; ++i) {
            const fs::path file = store->filesURL() / pathOf(i);
            if (i % 1000 == 0) fs::create_directories(file.parent_path());
            if (i < real) std::ofstream(file, std::ios::binary) << "0123456789abcdef";
        }
        engine = std::make_unique<backup::BackupEngine>(*store, targetID, folder / "target", benchKey(), "key");
        pass();
    }
    BackupMetrics pass() {
        store->beginBackupRun(targetID);
        const auto metrics = engine->run(false);
        store->endBackupRun(targetID);
        return metrics;
    }
};

void BM_IdleCheck(benchmark::State& state) {
    BackedUpVault vault(static_cast<int>(state.range(0)), 0, 100);
    for (auto _ : state) {
        const auto [metrics, pending] = vault.engine->hasPendingWork();
        if (pending || metrics.backedUpCount != state.range(0)) state.SkipWithError("unexpected pending work");
    }
}
BENCHMARK(BM_IdleCheck)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_IncrementalPass(benchmark::State& state) {
    const int changed = static_cast<int>(state.range(0));
    BackedUpVault vault(100'000, 2'000, changed);
    const auto manifestSize = fs::file_size(vault.folder / "target/tlenc/metadata/manifest.sqlite.tlenc");
    state.counters["manifest_MB"] = static_cast<double>(manifestSize) / 1e6;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        vault.store->database().write([&](sqlite::Connection& c) {
            for (int i = 0; i < changed; ++i)
                c.execute("UPDATE items SET content_version = content_version + 1, updated_at = ? WHERE id = ?", 1000 + round,
                          "item-" + std::to_string(i));
        });
        state.ResumeTiming();
        const auto metrics = vault.pass();
        if (metrics.pendingCount != 0) state.SkipWithError("pass left work");
    }
}
BENCHMARK(BM_IncrementalPass)->Arg(50)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ChangedFilesPass(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    BackedUpVault vault(count, 0, count);
    const auto manifestSize = fs::file_size(vault.folder / "target/tlenc/metadata/manifest.sqlite.tlenc");
    state.counters["manifest_MB"] = static_cast<double>(manifestSize) / 1e6;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        const std::string bytes = "changed " + std::to_string(round) + " ";
        for (int i = 0; i < count; ++i)
            std::ofstream(vault.store->filesURL() / BackedUpVault::pathOf(i), std::ios::binary) << bytes;
        vault.store->database().write([&](sqlite::Connection& c) {
            for (int i = 0; i < count; ++i)
                c.execute("UPDATE items SET content_version = content_version + 1, size_bytes = ?, updated_at = ? WHERE id = ?",
                          static_cast<std::int64_t>(bytes.size()), 1000 + round, "item-" + std::to_string(i));
        });
        state.ResumeTiming();
        const auto metrics = vault.pass();
        if (metrics.pendingCount != 0) state.SkipWithError("pass left work");
    }
}
BENCHMARK(BM_ChangedFilesPass)->Arg(3000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
