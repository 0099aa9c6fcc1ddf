// Makes a real backup for the tour's restore steps: opens (or creates) the vault in <vault folder>, takes in
// its files, backs them all up with one pass of the backup engine into <backup folder> under a fixed demo key,
// and prints that key's recovery text (DWRK1-…), which the tour pastes into the restore wizard.
//
//   tessaril_tour_backup <vault folder> <backup folder>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

#include "backup/BackupEngine.hpp"
#include "backup/LocalFolderTarget.hpp"
#include "backup/RecoveryKeyCodec.hpp"
#include "vault/VaultStore.hpp"

namespace fs = std::filesystem;
using namespace tessaril;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <vault folder> <backup folder>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path vaultRoot = argv[1];
        const fs::path target = argv[2];
        fs::create_directories(target);
        VaultStore store(vaultRoot);
        const auto record = store.saveBackupTarget(
            "tour-target", target, backup::encodeLocalFolderConfiguration(backup::makeLocalFolderConfiguration(target)));
        store.reconcileWithFileSystem();
        std::vector<std::uint8_t> key(32);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
        backup::BackupEngine engine(store, record.id, target, key, "TOUR-KEY");
        store.beginBackupRun(record.id);
        const auto metrics = engine.run(false);
        store.endBackupRun(record.id);
        if (metrics.pendingCount != 0 || metrics.backedUpCount == 0) {
            std::fprintf(stderr, "the pass left %lld items pending\n", static_cast<long long>(metrics.pendingCount));
            return 1;
        }
        std::printf("%s\n", backup::portableRecoveryKeyText(key).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tour backup: %s\n", error.what());
        return 1;
    }
}
