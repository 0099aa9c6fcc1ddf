#pragma once

// Values that the vault's backup tables and the backup engine (backup/) exchange: the key state, the target
// row, the inbox work items, manifest entries, commits, metrics and the repository identity. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vault/Records.hpp"

namespace tessaril {

// The backup_key_state row.
struct BackupKeyConfiguration {
    std::string masterKeyID;
    std::string recoveryKeyFormat;  // "DWRK1"
    bool isRecoveryKeyBackedUp = false;
    bool isMissing = false;
    bool operator==(const BackupKeyConfiguration&) const = default;
};

enum class BackupTargetType { localFolder };
enum class BackupTargetStatus { ready, inaccessible, identityMismatch, error };
std::string rawValue(BackupTargetType type);
std::string rawValue(BackupTargetStatus status);
std::optional<BackupTargetStatus> backupTargetStatus(const std::string& raw);

// The backup_targets row.
struct BackupTargetRecord {
    std::string id;
    BackupTargetType type = BackupTargetType::localFolder;
    std::string displayName;
    std::optional<std::string> locationHint;
    std::int64_t configurationVersion = 1;
    std::vector<std::uint8_t> configurationData;
    std::optional<std::string> credentialReference;
    bool isEnabled = true;
    BackupTargetStatus status = BackupTargetStatus::ready;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    std::optional<std::int64_t> lastSuccessAt;
    std::optional<std::string> lastError;
    bool operator==(const BackupTargetRecord&) const = default;
};

// One backed-up item as the manifest lists it.
struct BackupManifestEntry {
    std::string itemID;
    std::int64_t contentVersion = 0;
    std::string managedPath;
    std::string encryptedPath;
    std::int64_t plaintextSize = 0;
    std::int64_t encryptedSize = 0;
    std::vector<std::uint8_t> plaintextSHA256;
    std::int64_t updatedAt = 0;
    bool operator==(const BackupManifestEntry&) const = default;
};

// The identity of a published manifest.
struct BackupManifestCommit {
    std::string id;
    std::int64_t sourceRevision = 0;
    std::int64_t committedAt = 0;
    bool operator==(const BackupManifestCommit&) const = default;
};

// `repository.json` of a backup repository.
struct BackupRepositoryIdentity {
    std::int64_t formatVersion = 1;
    std::string repositoryID;
    std::string vaultID;
    std::string createdAt;
    std::string containerFormat = "tlenc-v1";
    std::string manifestFormat = "sqlite-v1";
    std::string keyID;
    bool operator==(const BackupRepositoryIdentity&) const = default;
};

enum class BackupEventKind { upsert, del };  // raw values "upsert", "delete"

struct BackupWorkItem {
    std::string targetID;
    std::string eventID;
    BackupEventKind eventKind = BackupEventKind::upsert;
    std::string itemID;
    std::optional<VaultItem> item;
    std::optional<std::string> previousEncryptedPath;
};

struct BackupMetrics {
    std::int64_t backedUpCount = 0;
    std::int64_t pendingCount = 0;
    std::optional<std::int64_t> lastSuccessAt;
    bool operator==(const BackupMetrics&) const = default;
};

struct BackupTaskProgress {
    std::int64_t total = 0;
    std::int64_t pending = 0;
    std::int64_t running = 0;
    std::int64_t failed = 0;
    std::int64_t completed = 0;
    bool operator==(const BackupTaskProgress&) const = default;
};

// The 24 columns of an item's signature ("id, item_kind, ... , pixel_height"): the recovered item columns
// without views and last_opened_at.
const std::string& itemSignatureColumnList();


// The restore plan: every backed-up file sorted into new, missing, unchanged or conflicting.
namespace BackupRestorePreflight {

struct LocalItem {
    std::string id;  // empty for something on disk without an item row
    std::string managedPath;
    std::string name;
    std::int64_t sizeBytes = 0;
    bool isTrashed = false;
    bool operator==(const LocalItem&) const = default;
};

enum class ConflictKind { sameItemID, occupiedPath, unindexedPath };

struct Conflict {
    ConflictKind kind;
    BackupManifestEntry source;
    LocalItem local;
    bool operator==(const Conflict&) const = default;
};

struct Plan {
    std::vector<BackupManifestEntry> newFiles;
    std::vector<BackupManifestEntry> missingFiles;
    std::vector<Conflict> conflicts;
    std::vector<BackupManifestEntry> unchangedFiles;
    bool operator==(const Plan&) const = default;
};

// The first sorting on item lists alone (by id over all local items, by path key over live ones).
Plan makePlan(const std::vector<BackupManifestEntry>& files, const std::vector<LocalItem>& localItems);

}  // namespace BackupRestorePreflight

}  // namespace tessaril
