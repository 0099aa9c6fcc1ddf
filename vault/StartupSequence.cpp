/*
 * Repairs an opened store and then puts a watcher on its files folder. The steps come in through a
 * registry of optional functions, and errors derived from std::exception are caught in three
 * separate groups, so one failing group does not stop the next. Deleted ids and translated
 * failures travel back to the caller in the returned report, beside the running watcher.
 */
#include "vault/StartupSequence.hpp"

#include "localization/L10n.hpp"
#include "platform/Log.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

// The function-local static is built on first use, so a step can be registered from another file's
// static initialiser whatever order those run in.
VaultStartupRepairSteps& vaultStartupRepairSteps() {
    static VaultStartupRepairSteps steps;
    return steps;
}

VaultStartupRepairReport runVaultStartupRepairs(VaultStore& store, const VaultStartupRepairSteps& steps) {
    VaultStartupRepairReport report;
    const std::string code = L10n::currentLanguageCode();
    auto failure = [&](const char* titleKey, const std::exception& error) {
        report.failures.push_back({L10n::localizedString(titleKey, code), L10n::userMessage(error)});
    };
    try {
        if (steps.recoverPhoneImportBatches) steps.recoverPhoneImportBatches(store);
    } catch (const std::exception& error) {
        platform::log(platform::LogLevel::error, "Vault",
                      std::string("Tessaril: phone-import recovery failed: ") + L10n::userMessage(error));
    }
    try {
        if (steps.rewriteManagedPathPrefix) steps.rewriteManagedPathPrefix(store);
    } catch (const std::exception& error) {
        failure("无法升级旧年月目录", error);
    }
    try {
        // The three trash steps share one try block: when the migration throws, recovery and purge
        // are skipped. Ids from the recovery are stored before the purge begins, so they survive a
        // purge that throws.
        if (steps.migrateLegacyTrashFolder) steps.migrateLegacyTrashFolder(store);
        if (steps.recoverTrashOperations) {
            auto ids = steps.recoverTrashOperations(store);
            report.purgedItemIDs.insert(report.purgedItemIDs.end(), ids.begin(), ids.end());
        }
        if (steps.purgeDueTrashEntries) {
            auto ids = steps.purgeDueTrashEntries(store, nowMilliseconds(store.clock()));
            report.purgedItemIDs.insert(report.purgedItemIDs.end(), ids.begin(), ids.end());
        }
    } catch (const std::exception& error) {
        failure("无法准备回收站", error);
    }
    return report;
}

VaultStartupResult runVaultStartupSequence(VaultStore& store, VaultFileMonitor::Callback onFileSystemChange,
                                           const VaultStartupRepairSteps& steps) {
    VaultStartupResult result;
    result.repairs = runVaultStartupRepairs(store, steps);
    result.fileMonitor = std::make_unique<VaultFileMonitor>(store.filesURL(), std::move(onFileSystemChange));
    result.fileMonitor->start();
    return result;
}

}  // namespace tessaril
