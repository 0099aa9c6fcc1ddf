#pragma once

// Checks of a backup target's repository against the vault's committed backup states: quick (presence,
// type, size and container headers) or full (every container decrypted and authenticated, and the manifest
// compared row by row with the vault). Problems become issues of a report; only an identity, key or path
// failure, a manifest from the future or of another repository, and cancellation end a run with an error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "localization/L10n.hpp"
#include "vault/backup/BackupRecords.hpp"

namespace tessaril::backup {

enum class BackupDiagnosticMode { quick, full };
std::string rawValue(BackupDiagnosticMode mode);
std::optional<BackupDiagnosticMode> diagnosticModeFromRawValue(std::string_view raw);

enum class BackupDiagnosticIssueKind {
    repositoryMissing,
    manifestMissing,
    manifestOutdated,
    manifestOutOfSync,
    manifestDamaged,
    fileMissing,
    fileDamaged,
};
std::string rawValue(BackupDiagnosticIssueKind kind);
std::optional<BackupDiagnosticIssueKind> diagnosticIssueKindFromRawValue(std::string_view raw);

struct BackupDiagnosticIssue {
    BackupDiagnosticIssueKind kind;
    std::optional<std::string> itemID;
    std::string path;
    std::optional<std::string> explanation;
    std::string id() const;
    std::string message() const;
};

struct BackupDiagnosticReport {
    BackupDiagnosticMode mode = BackupDiagnosticMode::quick;
    std::chrono::system_clock::time_point checkedAt;
    std::int64_t checkedFiles = 0;
    std::vector<BackupDiagnosticIssue> issues;
    bool hasManifestIssue() const;
    bool isRepositoryMissing() const;
    std::int64_t affectedItemCount() const;
};

struct BackupDiagnosticProgress {
    std::int64_t checkedFiles = 0;
    std::int64_t totalFiles = 0;
    std::int64_t processedBytes = 0;
    std::int64_t totalBytes = 0;
    bool operator==(const BackupDiagnosticProgress&) const = default;
};

class ManifestValidationError : public TessarilLocalizedError {
public:
    enum class Case { outdatedFormat, unsupportedFutureFormat, invalidStructure, repositoryMismatch, itemListMismatch, recoveryDataMismatch };
    explicit ManifestValidationError(Case errorCase, std::int64_t version = 0) : case_(errorCase), version_(version) {}
    Case errorCase() const { return case_; }
    std::string localizedDescription() const override;

private:
    Case case_;
    std::int64_t version_;
};

int diagnosticProgressPercent(BackupDiagnosticMode mode, std::int64_t checked, std::int64_t totalFiles,
                              std::int64_t processedBytes, std::int64_t totalBytes);

// What the restore would leave out of a manifest it accepts: files by item id, folder rows by managed path.
struct RestoreSetAside {
    std::set<std::string> files;
    std::vector<std::string> folders;
};

// Checks the manifest against the vault, then runs the restore's own checks on it, so that a manifest the
// restore would refuse is never passed: that is `invalidStructure`. Returns what the restore would set
// aside (paths unusable); the run reports each file as damaged and the folder rows as a damaged manifest.
RestoreSetAside verifyManifestAgainstVault(const std::filesystem::path& manifest, std::span<const std::uint8_t> masterKey,
                                const BackupRepositoryIdentity& identity, const std::vector<BackupManifestEntry>& expected,
                                const std::filesystem::path& vaultDatabase, const std::stop_token& stop = {});

BackupDiagnosticReport runBackupDiagnostics(const std::filesystem::path& target, const std::string& vaultID,
                                            const std::string& keyID, std::span<const std::uint8_t> masterKey,
                                            const std::filesystem::path& vaultMetadata,
                                            const std::vector<BackupManifestEntry>& expected, BackupDiagnosticMode mode,
                                            const std::function<void(const BackupDiagnosticProgress&)>& progress,
                                            const std::stop_token& stop = {});

}  // namespace tessaril::backup
