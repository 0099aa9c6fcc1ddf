// The backup facet's restore: a backup folder opened as a restore source with a supplied or the held key,
// its plan against the vault, and the import of the reviewed items through the store's recovery gate, with
// the decrypted files in a private work folder that is removed whatever happens.

#include <sys/stat.h>

#include "app/shell/AppShellState.hpp"
#include "backup/BackupKeyMemory.hpp"
#include "backup/Repository.hpp"
#include "platform/Uuid.hpp"

namespace tessaril {

namespace fs = std::filesystem;
using RestoreSourceError = backup::BackupRecoverySourceReader::SourceError;

namespace {

// The key bytes of a restore: the supplied key, else the held one, else none.
std::shared_ptr<backup::KeyCopy> restoreKey(const AppShellState& shell, const std::optional<backup::RecoveryKeyMaterial>& key) {
    // A supplied key wins even when another is held. A null result is not an error here; the
    // callers turn it into keyRequired.
    if (key) return std::make_shared<backup::KeyCopy>(backup::Bytes(key->masterKey));
    if (shell.backupKeyMemory) return std::make_shared<backup::KeyCopy>(shell.backupKeyMemory->copyKeyData());
    return nullptr;
}

// mkdir fails if the name already exists, even as a symbolic link, so the folder returned is one
// this call created. Mode 0700 applies from creation, leaving no moment in which other users could
// open it.
fs::path makeRecoveryWorkFolder() {
    const auto folder = fs::temp_directory_path() / ("dw-recovery-" + platform::randomUUIDUppercase());
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw fs::filesystem_error("mkdir", folder, std::error_code(errno, std::generic_category()));
    return folder;
}

}  // namespace

// The key is picked on the calling thread, as that reads shell state, and the rest runs on the
// pool. done is called on the main thread with either a source or an error, the other being null.
void AppShellState::openRestoreSource(const fs::path& folder, const std::optional<backup::RecoveryKeyMaterial>& key,
                                      std::function<void(std::shared_ptr<backup::RestoreSource>, std::exception_ptr)> done) {
    auto bytes = restoreKey(*this, key);
    // Reading and checking the backup needs only the folder and the key; the import asks for the vault.
    startTask([this, folder, bytes, done](platform::TaskContext&) {
        std::shared_ptr<backup::RestoreSource> source;
        std::exception_ptr error;
        try {
            // Checked before the key, so a folder that isn't a usable backup is reported as such
            // even when no key is at hand.
            backup::validateRestoreRepository(folder);
            if (!bytes) throw RestoreSourceError(RestoreSourceError::Case::keyRequired);
            source = std::make_shared<backup::RestoreSource>(
                backup::checkRestoreSource(folder, bytes->span()));
        } catch (...) {
            error = std::current_exception();
        }
        postToMain([source, error, done] { done(source, error); });
    });
}

// Computes a plan for review and imports nothing. The vault may change afterwards, so
// importFromRestoreSource makes its own plan and compares. source must not be null, and an absent
// store reaches done as unavailable.
void AppShellState::planRestoreSource(
    std::shared_ptr<backup::RestoreSource> source,
    std::function<void(std::optional<BackupRestorePreflight::Plan>, std::exception_ptr)> done) {
    auto vaultStore = store;
    startTask([this, source, vaultStore, done](platform::TaskContext&) {
        std::optional<BackupRestorePreflight::Plan> plan;
        std::exception_ptr error;
        try {
            if (!vaultStore) throw RestoreSourceError(RestoreSourceError::Case::unavailable);
            plan = vaultStore->planRecoveryImport(source->files, source->itemSignatures);
        } catch (...) {
            error = std::current_exception();
        }
        postToMain([plan, error, done] { done(plan, error); });
    });
}

// Backups are stopped first, then the store's recovery pause is requested, and planning,
// extraction and import all happen under that pause. reviewedItemIDs is what the user agreed to;
// the import goes ahead only if a fresh plan names exactly those items.
void AppShellState::importFromRestoreSource(const fs::path& folder, std::shared_ptr<backup::RestoreSource> source,
                                            const std::optional<backup::RecoveryKeyMaterial>& key,
                                            const std::set<std::string>& reviewedItemIDs,
                                            std::function<void(std::int64_t, std::exception_ptr)> done) {
    using SourceError = backup::BackupRecoverySourceReader::SourceError;
    // Both early refusals call done directly, before backups are stopped, so nothing has to be
    // restarted.
    if (!store) return done(0, std::make_exception_ptr(SourceError(SourceError::Case::unavailable)));
    auto bytes = restoreKey(*this, key);
    if (!bytes) return done(0, std::make_exception_ptr(SourceError(SourceError::Case::keyRequired)));
    auto vaultStore = store;
    stopBackupTasks([this, folder, source, bytes, reviewedItemIDs, vaultStore, done] {
        // Read after the tasks have stopped and before moving to the pool, so the pool part
        // doesn't touch the shell's target.
        const auto targetID = backupFolderTarget() ? std::optional<std::string>(backupFolderTarget()->id) : std::nullopt;
        startTask([this, folder, source, bytes, reviewedItemIDs, vaultStore, targetID, done](platform::TaskContext& context) {
            std::int64_t imported = 0;
            std::exception_ptr error;
            // The two flags part ways later: paused means a pause is still to be finished and is
            // cleared on success, while granted stays true and tells the main thread that the
            // worker may restart.
            bool paused = false;
            bool granted = false;
            std::int64_t generation = 0;
            std::optional<fs::path> work;
            try {
                // If this throws, both flags are still false, so the handler doesn't try to finish
                // a pause that wasn't given. The returned generation names this pause and must be
                // handed back to finish it.
                generation = vaultStore->requestRecoveryPause(std::chrono::seconds(30), context.stop);
                paused = true;
                granted = true;
                // Planned again under the pause, since the vault may have changed since the user
                // saw the first plan.
                const auto plan = vaultStore->planRecoveryImport(source->files, source->itemSignatures);
                // A single conflict refuses the whole import, before anything has been decrypted
                // to disk.
                if (!plan.conflicts.empty())
                    throw VaultStore::RecoveryImportError(VaultStore::RecoveryImportError::Case::unresolvedConflicts, {},
                                                          static_cast<std::int64_t>(plan.conflicts.size()));
                std::vector<BackupManifestEntry> entries = plan.newFiles;
                entries.insert(entries.end(), plan.missingFiles.begin(), plan.missingFiles.end());
                // Several files can belong to one item, so IDs are compared as sets. Entries for
                // A, A and B match a review of {A, B}; a plan that also holds C, or lacks B,
                // throws changedDuringReview.
                std::set<std::string> planned;
                for (const auto& entry : entries) planned.insert(entry.itemID);
                if (planned != reviewedItemIDs)
                    throw VaultStore::RecoveryImportError(VaultStore::RecoveryImportError::Case::changedDuringReview);
                // Assigned only once the folder exists, so the cleanup below removes nothing when
                // creation fails.
                work = makeRecoveryWorkFolder();
                const auto extracted = backup::extractRestoreFiles(folder, *source, bytes->span(), entries, *work);
                imported = vaultStore->applyRecoveryImport(source->files, source->itemSignatures, reviewedItemIDs,
                                                           extracted.manifest, extracted.files);
                // A finish that fails is tried once more below, so that backups are not left paused.
                vaultStore->finishRecoveryAndResumeBackups(generation);
                // Must follow the finish call: if that throws, paused is still true and the
                // handler knows to try again.
                paused = false;
            } catch (...) {
                // Saved before the second attempt, whose own failure is swallowed so that the
                // caller hears of the first cause.
                error = std::current_exception();
                if (paused) {
                    try {
                        vaultStore->finishRecoveryAndResumeBackups(generation);
                    } catch (...) {
                    }
                }
            }
            // Stands outside the try block so that it runs after success and failure alike. The
            // error_code overload keeps a failed removal from throwing, which would skip the post
            // to the main thread and leave done uncalled.
            if (work) {
                std::error_code ignored;
                fs::remove_all(*work, ignored);
            }
            // The target's counts after the import, read here rather than on the main thread.
            std::optional<BackupMetrics> metrics;
            // Only a refresh of the display: if the counts can't be read, the import still counts
            // as successful and the old metrics stay.
            if (!error && targetID) {
                try {
                    metrics = vaultStore->fetchBackupTargetSummary(*targetID);
                } catch (const std::exception&) {
                }
            }
            postToMain([this, imported, error, granted, targetID, metrics, done] {
                if (error) {
                    // After a granted pause backups resume; a refused pause leaves them stopped.
                    if (granted) startBackupWorker();
                    return done(0, error);
                }
                // The user may have switched targets during the import, and these counts belong to
                // the old one. metrics is set only when targetID is, so the dereference holds.
                if (metrics && backupFolderTarget() && backupFolderTarget()->id == *targetID) backupMetrics = *metrics;
                if (store) {
                    reloadItems(false);
                    reloadOrganizationData(true);
                }
                // Balances stopBackupTasks above. done comes last, after the metrics are set and
                // the reloads requested.
                startBackupWorker();
                done(imported, nullptr);
            });
        });
    });
}

}  // namespace tessaril
