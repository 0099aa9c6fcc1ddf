#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vault/files/FolderWatcher.hpp"

// The vault's start-up repairs and the start of its folder watcher, in the order the shell runs them
// once the store is open: phone-import batches are recovered, older month folders upgraded, the trash
// prepared (older trash folder migrated, interrupted trash work recovered, due entries purged), then the
// watcher starts (also when the trash preparation failed).
//
// The repair steps belong to the trash, phone-import and month-folder operations of the store; they are
// reached through the registry below, which those operations fill at process start. A missing step is
// skipped.
namespace tessaril {

class VaultStore;

struct VaultStartupRepairSteps {
    std::function<void(VaultStore&)> recoverPhoneImportBatches;
    std::function<void(VaultStore&)> rewriteManagedPathPrefix;
    std::function<void(VaultStore&)> migrateLegacyTrashFolder;
    // Item ids deleted for good.
    std::function<std::vector<std::string>(VaultStore&)> recoverTrashOperations;
    std::function<std::vector<std::string>(VaultStore&, std::int64_t now)> purgeDueTrashEntries;
};

// The process-wide registry of the steps (set once at start-up, before the first vault opens).
VaultStartupRepairSteps& vaultStartupRepairSteps();

struct VaultStartupFailure {
    std::string title;    // "无法升级旧年月目录" or "无法准备回收站", localised
    std::string message;  // the user message of the error
};

struct VaultStartupRepairReport {
    // Items deleted for good by the trash steps; their cached thumbnails are to be dropped.
    std::vector<std::string> purgedItemIDs;
    std::vector<VaultStartupFailure> failures;
};

// Runs the repairs one after another. A failure of the phone-import recovery is logged; a failure of the
// month-folder upgrade or of the trash steps is reported under its title and start-up goes on.
VaultStartupRepairReport runVaultStartupRepairs(VaultStore& store, const VaultStartupRepairSteps& steps);

// The whole sequence: repairs, then a watcher on the store's files folder is created and started.
// The callback runs on the watcher's thread after each burst of changes.
struct VaultStartupResult {
    VaultStartupRepairReport repairs;
    std::unique_ptr<VaultFileMonitor> fileMonitor;
};
VaultStartupResult runVaultStartupSequence(VaultStore& store, VaultFileMonitor::Callback onFileSystemChange,
                                           const VaultStartupRepairSteps& steps = vaultStartupRepairSteps());

}  // namespace tessaril
