#pragma once

// BackupEngine: incremental backup of the vault's live items into the encrypted repository of one folder
// target. A pass claims inbox events one at a time; for each it bridges the container the published
// manifest references at the item's path (one re-seal of the manifest) just before it seals the item into
// that container, or it stages a deletion. It publishes one manifest for the pass, commits the staged
// states and retires superseded containers. A file that cannot be backed up fails its own event
// (the message names the file) and leaves its earlier state in place, the pass goes on with the others and
// the target ends in the error state; after the commit the pass throws BackupPassIncompleteError naming
// those files. A failure of the target, the key or the vault database
// (failsWholePass) fails every event the pass claimed.
//
// Thread safety: the engine is an actor; its operations run one at a time (a mutex), whatever the thread.
// The caller keeps the target folder open (LocalFolderTarget) while the engine works.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backup/BackupKeyMemory.hpp"
#include "backup/Diagnostics.hpp"
#include "backup/PassFailures.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::backup {

class BackupEngine {
public:
    struct UpsertChange {
        std::optional<std::string> previousPath;
        std::string encryptedPath;
        std::optional<std::string> bridgePath;
    };
    struct DeleteChange {
        std::optional<std::string> previousPath;
    };
    using StagedChange = std::variant<UpsertChange, DeleteChange>;

    BackupEngine(VaultStore& store, std::string targetID, std::filesystem::path targetRootURL,
                 std::span<const std::uint8_t> masterKey, std::string masterKeyID);
    virtual ~BackupEngine() = default;

    // Inside a registered run: prepares the repository and reports the metrics and whether work is due.
    virtual std::pair<BackupMetrics, bool> hasPendingWork();
    // Queues every item that the report names and runs one registered pass, republishing on manifest or
    // repository issues.
    virtual BackupMetrics scheduleRepair(const BackupDiagnosticReport& report);
    // One pass; the caller registers it with the store's gate.
    virtual BackupMetrics run(bool republish);
    virtual BackupRepositoryIdentity prepare(bool republish);
    // One item on its own: bridges its container when the published manifest references it, then writes it.
    virtual StagedChange backUpItem(const BackupWorkItem& work);

    const std::filesystem::path& repositoryURL() const { return repository_; }

protected:
    VaultStore& store_;
    std::string targetID_;
    std::filesystem::path targetRootURL_;
    BackupKeyMemory keyMemory_;
    std::string masterKeyID_;
    bool hasRecoveredStaging_ = false;
    std::filesystem::path repository_;
    std::recursive_mutex actor_;

private:
    BackupMetrics runUnlocked(bool republish);
    // (managed path, message) of the target's events that are failed, latest first; when there are any, the
    // target is put back in the error state of the latest.
    std::vector<std::pair<std::string, std::string>> failedEventsOfTarget();
    BackupRepositoryIdentity prepareUnlocked(bool republish);
    void retire(const std::vector<std::pair<BackupWorkItem, StagedChange>>& staged,
                const std::vector<BackupManifestEntry>& entries);
};

}  // namespace tessaril::backup
