#include "backup/BackupEngine.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <set>

#include "backup/EncryptedContainer.hpp"
#include "backup/FileIO.hpp"
#include "backup/Manifest.hpp"
#include "backup/PassFailures.hpp"
#include "backup/PassLock.hpp"
#include "backup/Repository.hpp"
#include "vault/StoreHelpers.hpp"

namespace tessaril::backup {

namespace fs = std::filesystem;

namespace {

std::string descriptionOf(const std::exception& error) {
    if (const auto* localized = dynamic_cast<const TessarilLocalizedError*>(&error)) return localized->localizedDescription();
    return L10n::userMessage(error);
}

bool existsNoFollow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Removes a repository path only when it stays inside the repository.
void removeInside(const fs::path& repository, const std::string& relative) {
    try {
        removeQuietly(resolveRepositoryPath(relative, repository));
    } catch (...) {
    }
}

std::string readVaultID(const fs::path& metadata) {
    const auto json = nlohmann::json::parse(readSmallFile(metadata / "vault.json", 1 << 20));
    return json.at("vaultID").get<std::string>();
}

}  // namespace

BackupEngine::BackupEngine(VaultStore& store, std::string targetID, fs::path targetRootURL,
                           std::span<const std::uint8_t> masterKey, std::string masterKeyID)
    : store_(store),
      targetID_(std::move(targetID)),
      targetRootURL_(std::move(targetRootURL)),
      keyMemory_(masterKey),
      masterKeyID_(std::move(masterKeyID)),
      repository_(targetRootURL_ / repositoryFolderName) {
    sweepBackupWorkFolders(store_.metadataURL());
}

BackupRepositoryIdentity BackupEngine::prepare(bool republish) {
    std::lock_guard lock(actor_);
    return prepareUnlocked(republish);
}

BackupRepositoryIdentity BackupEngine::prepareUnlocked(bool republish) {
    const bool existed = existsNoFollow(repository_);
    if (existed) {
        // A file, or a folder without identity, in the repository's place is the folder's conflict: it says
        // nothing about the key, so it must not end up marking the key as refused.
        struct stat info {};
        if (::lstat(repository_.c_str(), &info) == 0 &&
            (!S_ISDIR(info.st_mode) || !existsNoFollow(repository_ / "repository.json")))
            throw BackupRepositoryError(BackupRepositoryError::Case::repositoryDirectoryConflict);
        try {
            verifyRepositoryKey(targetRootURL_, keyMemory_.copyKeyData().span());
        } catch (const std::exception&) {
            throw BackupRepositoryError(BackupRepositoryError::Case::keyValidationFailed);
        }
    }
    store_.syncManagedDirectories();
    const std::string vaultID = readVaultID(store_.metadataURL());
    const auto identity = prepareRepository(targetRootURL_, vaultID, masterKeyID_);
    if (!existed) writeKeyCheckContainer(targetRootURL_, keyMemory_.copyKeyData().span(), store_.metadataURL());
    store_.saveBackupRepositoryState(targetID_, identity);
    if (!hasRecoveredStaging_ && !republish) {
        pruneStagingContainers(repository_, store_.metadataURL(), keyMemory_.copyKeyData().span());
        hasRecoveredStaging_ = true;
    }
    ensureNoLinkedPath(repository_ / "files", targetRootURL_);
    ensureNoLinkedPath(repository_ / "metadata", targetRootURL_);
    store_.refreshBackupInbox(targetID_);
    return identity;
}

std::pair<BackupMetrics, bool> BackupEngine::hasPendingWork() {
    std::lock_guard lock(actor_);
    store_.beginBackupRun(targetID_);
    try {
        prepareUnlocked(false);
        const auto metrics = store_.fetchBackupTargetSummary(targetID_);
        // Only the store's record decides: a manifest file missing from the repository is republished by the
        // next pass that runs, and reported by the check, but does not by itself start one.
        const bool pending = store_.hasPendingBackupWork(targetID_);
        // Nothing due, but files whose events failed wait for their retry: the backup is not complete, and
        // the check says so rather than passing as sound.
        if (!pending) {
            auto failures = failedEventsOfTarget();
            if (!failures.empty()) throw BackupPassIncompleteError(std::move(failures));
        }
        store_.endBackupRun(targetID_);
        return {metrics, pending};
    } catch (...) {
        store_.endBackupRun(targetID_);
        throw;
    }
}

BackupMetrics BackupEngine::scheduleRepair(const BackupDiagnosticReport& report) {
    std::lock_guard lock(actor_);
    std::vector<std::string> ids;
    for (const auto& issue : report.issues)
        if (issue.itemID) ids.push_back(*issue.itemID);
    store_.enqueueBackupEvents(targetID_, ids);
    const bool republish = report.hasManifestIssue() || report.isRepositoryMissing();
    store_.beginBackupRun(targetID_);
    try {
        const auto metrics = runUnlocked(republish);
        store_.endBackupRun(targetID_);
        return metrics;
    } catch (...) {
        store_.endBackupRun(targetID_);
        throw;
    }
}

BackupMetrics BackupEngine::run(bool republish) {
    std::lock_guard lock(actor_);
    return runUnlocked(republish);
}

BackupMetrics BackupEngine::runUnlocked(bool republish) {
    const auto identity = prepareUnlocked(republish);
    // Held for the whole pass; taking it clears what a killed pass left half written.
    const RepositoryPassLock passLock(repository_);
    if (!republish && existsNoFollow(repository_ / manifestRelativePath) && !store_.hasPendingBackupWork(targetID_))
        return store_.fetchBackupTargetSummary(targetID_);

    // Every event claimed by this pass, in claim order: the commit removes them all but those of files that
    // failed on their own; a failure of the whole pass fails them all.
    std::vector<std::pair<std::string, std::string>> claimed;  // (item id, event id)
    std::vector<std::pair<BackupWorkItem, StagedChange>> staged;
    // Files that failed on their own in this pass: (event id, message), and (managed path, message).
    std::vector<std::pair<std::string, std::string>> failedFiles;
    std::vector<std::pair<std::string, std::string>> failedPaths;
    auto failPass = [&](const std::exception& error) {
        const std::string message = descriptionOf(error);
        const std::int64_t now = nowMilliseconds(store_.clock());
        for (const auto& [eventID, fileMessage] : failedFiles) {
            try {
                store_.database().write([&](sqlite::Connection& c) {
                    VaultStore::failBackupEventRow(c, targetID_, eventID, now, fileMessage);
                });
            } catch (...) {
            }
        }
        std::set<std::string> failedEvents;
        for (const auto& failed : failedFiles) failedEvents.insert(failed.first);
        for (const auto& [itemID, eventID] : claimed) {
            if (failedEvents.count(eventID)) continue;
            try {
                store_.database().write([&](sqlite::Connection& c) {
                    VaultStore::failBackupEventRow(c, targetID_, eventID, now, message);
                });
            } catch (...) {
            }
        }
    };
    std::vector<BackupManifestEntry> entries;
    try {
        // One event at a time, oldest first: claim it, back it up (bridging the container it replaces just
        // before the seal), stage it, claim again. Each claim's lease starts when its item's turn comes.
        while (auto work = store_.claimNextBackupEvent(targetID_)) {
            claimed.emplace_back(work->itemID, work->eventID);
            try {
                StagedChange change = backUpItem(*work);
                staged.emplace_back(std::move(*work), std::move(change));
            } catch (const std::exception& error) {
                if (failsWholePass(error, targetRootURL_)) throw;
                // This file alone: its event fails with the file's name and reason, its earlier state
                // (committed, or staged earlier in this pass) stays as it is, the others go on. A bridge
                // made for it is no longer referenced once the pass publishes and is pruned then.
                const std::string path = work->item ? work->item->managedPath : work->itemID;
                const std::string message = fileFailureMessage(path, descriptionOf(error));
                failedFiles.push_back({work->eventID, message});
                // A file with two events in the pass is named once.
                if (std::none_of(failedPaths.begin(), failedPaths.end(), [&](const auto& failed) { return failed.first == path; }))
                    failedPaths.emplace_back(path, message);
            }
        }
        std::set<std::string> failedEvents;
        for (const auto& [eventID, message] : failedFiles) failedEvents.insert(eventID);
        std::vector<std::pair<std::string, std::string>> handled;  // the claims this pass commits
        for (const auto& claim : claimed)
            if (!failedEvents.count(claim.second)) handled.push_back(claim);
        claimed = std::move(handled);
        std::set<std::string> ids;
        for (const auto& [itemID, eventID] : claimed) ids.insert(itemID);
        entries = store_.fetchBackupItemStates(targetID_, ids);
        const auto commit = publishManifest(entries, repository_, store_.metadataURL(), keyMemory_.copyKeyData().span(), identity);
        store_.commitStagedBackupItem(targetID_, claimed, commit);
    } catch (const std::exception& error) {
        failPass(error);
        throw;
    }
    // The files that could not be backed up: their events fail after the commit, so the target reports the
    // last of them instead of a sound pass, and the pass ends with an error that names them.
    for (const auto& [eventID, message] : failedFiles) {
        try {
            store_.database().write([&](sqlite::Connection& c) {
                VaultStore::failBackupEventRow(c, targetID_, eventID, nowMilliseconds(store_.clock()), message);
            });
        } catch (...) {
        }
    }
    retire(staged, entries);
    try {
        // The references are read back from the manifest as published, not taken from what was sealed.
        pruneStagingContainers(repository_, store_.metadataURL(), keyMemory_.copyKeyData().span());
    } catch (...) {
    }
    // The manifest holds every live item's last backup; a file whose event is still failed (in this pass or
    // an earlier one, waiting for its retry) is not backed up as it is now, so the pass is not sound.
    auto failures = failedPaths;
    if (failures.empty()) failures = failedEventsOfTarget();
    if (!failures.empty()) throw BackupPassIncompleteError(std::move(failures));
    return store_.fetchBackupTargetSummary(targetID_);
}

std::vector<std::pair<std::string, std::string>> BackupEngine::failedEventsOfTarget() {
    return store_.database().write([&](sqlite::Connection& c) {
        auto failures = c.fetchAll(
            "SELECT coalesce(i.managed_path, e.item_id), coalesce(b.last_error, '') FROM backup_target_inbox b"
            " JOIN backup_events e ON e.id = b.event_id LEFT JOIN items i ON i.id = e.item_id"
            " WHERE b.target_id = ? AND b.state = 'failed' ORDER BY b.updated_at DESC, e.id",
            [](const sqlite::Row& r) { return std::make_pair(r.get<std::string>(0), r.get<std::string>(1)); }, targetID_);
        // A file whose trigger's event and the refresh's both failed is named once, with its latest message.
        std::set<std::string> named;
        std::erase_if(failures, [&](const auto& failure) { return !named.insert(failure.first).second; });
        // The commit marked the target ready; it stays in the error state of its latest failure.
        if (!failures.empty())
            c.execute("UPDATE backup_targets SET status = 'error', last_error = ? WHERE id = ?", failures.front().second,
                      targetID_);
        return failures;
    });
}

void BackupEngine::retire(const std::vector<std::pair<BackupWorkItem, StagedChange>>& staged,
                          const std::vector<BackupManifestEntry>& entries) {
    std::set<std::string> referenced;
    for (const auto& entry : entries) referenced.insert(entry.encryptedPath);
    for (const auto& [work, change] : staged) {
        if (const auto* upsert = std::get_if<UpsertChange>(&change)) {
            if (upsert->bridgePath && !referenced.count(*upsert->bridgePath)) removeInside(repository_, *upsert->bridgePath);
            if (upsert->previousPath && *upsert->previousPath != upsert->encryptedPath && !referenced.count(*upsert->previousPath))
                removeInside(repository_, *upsert->previousPath);
        } else {
            const auto& removal = std::get<DeleteChange>(change);
            if (removal.previousPath && !referenced.count(*removal.previousPath)) removeInside(repository_, *removal.previousPath);
        }
    }
}

BackupEngine::StagedChange BackupEngine::backUpItem(const BackupWorkItem& work) {
    if (work.eventKind == BackupEventKind::del || !work.item) {
        store_.database().write([&](sqlite::Connection& c) { VaultStore::stageBackupDelete(c, targetID_, work.itemID); });
        return DeleteChange{work.previousEncryptedPath};
    }
    const VaultItem& item = *work.item;
    const std::string encrypted = encryptedRepositoryPath(item.managedPath);
    const fs::path source = store_.filesURL() / item.managedPath;
    const fs::path destination = resolveRepositoryPath(encrypted, repository_);
    ensureNoLinkedPath(destination.parent_path(), targetRootURL_);
    // Just before the container at this path is overwritten, the one the published manifest references here
    // is copied aside and the manifest pointed at the copy, so the published manifest stays intact.
    const std::optional<std::string> bridge =
        bridgeCommittedContainer(encrypted, repository_, store_.metadataURL(), keyMemory_.copyKeyData().span());
    // The container checks its own descriptor (size, modification time, identity) before it is moved into
    // place. The file sealed must also be the state its claim named (it may have changed before sealing
    // began, or its record meanwhile): that is checked before the move too, so a failed item never leaves at
    // its path a container that no state describes. Either way the sealed container does not hold the
    // claimed state, and the item fails as an invalid container and is tried again.
    const auto sealChecked = [&](auto&& seal) {
        try {
            return seal();
        } catch (const DWEncryptedContainerError& error) {
            if (error.errorCase() != DWEncryptedContainerError::Case::sourceChanged) throw;
            throw DWEncryptedContainerError(DWEncryptedContainerError::Case::invalidContainer);
        }
    };
    const auto result = sealChecked([&] { return DWEncryptedContainer::seal(
        source, destination, item.id, item.contentVersion, keyMemory_.copyKeyData().span(),
        DWEncryptedContainer::defaultRecordSize,
        [&](const DWEncryptedContainerResult& sealed) {
            const VaultItem current = store_.fetchItem(item.id);
            if (static_cast<std::int64_t>(sealed.metadata.originalSize) != item.sizeBytes ||
                current.contentVersion != item.contentVersion || current.managedPath != item.managedPath ||
                current.updatedAt != item.updatedAt)
                throw DWEncryptedContainerError(DWEncryptedContainerError::Case::invalidContainer);
        }); });
    struct stat info {};
    if (::stat(destination.c_str(), &info) != 0) throwErrno("stat", destination);
    const std::int64_t encryptedSize = info.st_size;
    store_.database().write([&](sqlite::Connection& c) {
        VaultStore::stageBackupItem(c, targetID_, item, encrypted, result.metadata.originalSize,
                                    std::vector<std::uint8_t>(result.plaintextSHA256.begin(), result.plaintextSHA256.end()),
                                    encryptedSize, nowMilliseconds(store_.clock()));
    });
    return UpsertChange{work.previousEncryptedPath, encrypted, bridge};
}

}  // namespace tessaril::backup
