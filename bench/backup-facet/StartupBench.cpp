// The start-up load of the backup key and folder target over a vault with many backed-up items, run by hand
// inside a private session bus with an unlocked gnome-keyring (see run.sh):
//
//   tessaril_backup_startup_bench [backed-up items, default 100000] [rounds, default 10]
//
// Each round makes a fresh shell state over the same vault and does what the service configuration does:
// the key-state load (keyring read, the owner check answered at once by a stand-in pkcheck) and the
// folder-target load (folder checks, key follow-up, worker start). Two figures per round: until both loads
// have ended, and until the worker's first look (repository validated, summary read) has published the
// 100,000 backed-up items. The repository is real: a pass has published its manifest over all the items. Beside them, the
// `sqlite3` command-line tool counting the target's `backup_item_state` rows on the same database file
// (process start included). The goal is at most 300 ms to key and target loaded.

#include <QGuiApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "backup/BackupEngine.hpp"
#include "backup/LocalFolderTarget.hpp"
#include "backup/MasterKeyStore.hpp"
#include "bench/backup-facet/BenchFigures.hpp"
#include "platform/Process.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace fs = std::filesystem;
using namespace tessaril;
using bench::Clock;
using bench::secondsSince;

namespace {

constexpr const char* keyringService = "com.tessaril.bench.backup-startup";
constexpr const char* targetID = "target-bench";
constexpr const char* masterKeyID = "KEY-BENCH";

std::string pathOf(int i) { return "inbox/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt"; }

// `count` items backed up into a real repository: the first `real` ones have files and go through a real
// pass; the backup states of the others are written directly (their containers are never read here), so that
// setting up 100,000 items does not take 100,000 seals. The pass publishes the manifest over all of them.
void fillVault(VaultStore& store, int count, int real, const fs::path& target, std::span<const std::uint8_t> key) {
    store.database().write([&](sqlite::Connection& c) {
        c.execute("UPDATE backup_targets SET enabled = 0");  // no change-capture events for the bulk insert
        auto insert = c.prepare(
            "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
            " size_bytes, imported_at, updated_at) VALUES (?1, ?2, 'txt', ?3, ?3, 'app_import', 1, 16, 1, 1)");
        auto state = c.prepare(
            "INSERT INTO backup_item_state (target_id, item_id, content_version, managed_path, encrypted_path,"
            " plaintext_size, encrypted_size, plaintext_sha256, updated_at) VALUES (?1, ?2, 1, ?3, ?4, 16, 300, ?5, 1)");
        const sqlite::Blob digest(32, 0);
        for (int i = 0; i < count; ++i) {
            const std::string id = "item-" + std::to_string(i);
            insert.bindAll(id, "f" + std::to_string(i) + ".txt", pathOf(i));
            insert.run();
            insert.reset();
            if (i < real) continue;
            state.bindAll(std::string(targetID), id, pathOf(i), "files/" + pathOf(i) + ".tlenc", digest);
            state.run();
            state.reset();
        }
        c.execute("UPDATE backup_targets SET enabled = 1");
        c.execute("DELETE FROM backup_events");
    });
    for (int i = 0; i < count; ++i) {
        const fs::path file = store.filesURL() / pathOf(i);
        if (i % 1000 == 0) fs::create_directories(file.parent_path());
        if (i < real) std::ofstream(file, std::ios::binary) << "0123456789abcdef";
    }
    backup::BackupEngine engine(store, targetID, target, key, masterKeyID);
    store.beginBackupRun(targetID);
    const auto metrics = engine.run(false);
    store.endBackupRun(targetID);
    if (metrics.backedUpCount != count || metrics.pendingCount != 0)
        throw std::runtime_error("the set-up pass left " + std::to_string(metrics.pendingCount) + " items");
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "no session bus: run this through bench/backup-facet/run.sh\n");
        return 2;
    }
    QGuiApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    test::TempDir root("tessaril-backup-startup-bench");
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TESSARIL_TEST_HOST", "1");

    auto store = std::make_shared<VaultStore>(root / "vault");
    const auto target = root / "target";
    fs::create_directories(target);
    store->saveBackupTarget(targetID, target, backup::encodeLocalFolderConfiguration(backup::makeLocalFolderConfiguration(target)));
    const std::vector<std::uint8_t> key(32, 0x33);
    auto start = Clock::now();
    fillVault(*store, count, 100, target, key);
    std::printf("vault: %d items backed up (manifest %.1f MB) in %.1f s\n", count,
                static_cast<double>(fs::file_size(target / "tlenc/metadata/manifest.sqlite.tlenc")) / 1e6, secondsSince(start));
    store->saveBackupKeyState(BackupKeyConfiguration{masterKeyID, "DWRK1", true, false});
    auto keyStore = std::make_shared<backup::KeyringBackupMasterKeyStore>(keyringService, backup::BackupMasterKeyProtection::userPresence);
    keyStore->save(key, masterKeyID);
    const auto granted = root / "pkcheck-granted";
    {
        std::FILE* script = std::fopen(granted.c_str(), "w");
        std::fputs("#!/bin/sh\nexit 0\n", script);
        std::fclose(script);
        fs::permissions(granted, fs::perms::owner_all);
    }

    std::vector<double> loaded, published;
    for (int round = 0; round < rounds; ++round) {
        AppShellState shell(nullptr, false);
        shell.store = store;
        shell.backupMasterKeyStore = keyStore;
        shell.backupOwnerAuthenticator = std::make_shared<backup::PolkitDeviceOwnerAuthenticator>(granted.string());
        start = Clock::now();
        shell.isBackupKeyOperationInProgress = true;
        shell.loadBackupKeyState(store);
        shell.isBackupTargetOperationInProgress = true;
        shell.loadBackupFolderTarget(store);
        const bool ended = bench::runEventLoopUntil(
            [&] { return !shell.isBackupKeyOperationInProgress() && !shell.isBackupTargetOperationInProgress(); }, std::chrono::minutes(1));
        loaded.push_back(secondsSince(start) * 1e3);
        const bool counted =
            bench::runEventLoopUntil([&] { return shell.backupMetrics().backedUpCount == count; }, std::chrono::minutes(1));
        published.push_back(secondsSince(start) * 1e3);
        if (!ended || !counted || !shell.hasBackupKeyInMemory() || !shell.backupFolderTargetURL() || shell.backupMetrics().backedUpCount != count) {
            std::fprintf(stderr, "round %d: key held %d, target %d, backed up %lld\n", round + 1, shell.hasBackupKeyInMemory(),
                         shell.backupFolderTargetURL().has_value(), static_cast<long long>(shell.backupMetrics().backedUpCount));
            return 1;
        }
        shell.teardown();
    }

    std::vector<double> cli;
    const std::string query = std::string("SELECT count(*) FROM backup_item_state WHERE target_id = '") + targetID + "'";
    for (int round = 0; round < rounds; ++round) {
        start = Clock::now();
        const auto result = platform::runProcess({"sqlite3", (store->metadataURL() / "index.sqlite").string(), query});
        cli.push_back(secondsSince(start) * 1e3);
        if (std::atoi(result.standardOutput.c_str()) != count) {
            std::fprintf(stderr, "sqlite3 counted: %s %s\n", result.standardOutput.c_str(), result.standardError.c_str());
            return 1;
        }
    }
    keyStore->remove(masterKeyID);
    std::printf("%d backed-up items, %d rounds (ms, p50 / max):\n", count, rounds);
    std::printf("  key and target loaded:              %7.1f / %7.1f  (goal: at most 300)\n", bench::quantile(loaded, 0.5),
                bench::quantile(loaded, 1.0));
    std::printf("  backed-up count published:          %7.1f / %7.1f\n", bench::quantile(published, 0.5), bench::quantile(published, 1.0));
    std::printf("  sqlite3 CLI count of the rows:      %7.1f / %7.1f\n", bench::quantile(cli, 0.5), bench::quantile(cli, 1.0));
    return 0;
}
