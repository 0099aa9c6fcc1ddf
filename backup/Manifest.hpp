#pragma once

// The encrypted manifest database of a repository ("metadata/manifest.sqlite.tlenc", format version 3): the
// list of backed-up items and a recovery copy of the vault's organisation data; its build, publication,
// bridging of containers that a run is about to overwrite, and pruning of unreferenced bridges.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vault/backup/BackupRecords.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril::backup {

inline constexpr std::int64_t manifestFormatVersion = 3;

struct RecoveryTableSpec {
    const char* recoveryTable;
    const char* vaultTable;
    const char* columns;
    const char* filter;
};
const std::vector<RecoveryTableSpec>& recoveryTableSpecs();
// The 24 signature columns (recovery_items columns without views and last_opened_at).
std::string itemSignatureColumns();

// Fills a new, empty manifest database from the vault database file and the entries. Refuses (container
// error invalidContainer) when the entries do not describe exactly the vault's live items.
BackupManifestCommit buildManifestDatabase(sqlite::Connection& manifest, const std::filesystem::path& vaultDatabase,
                                           const BackupRepositoryIdentity& identity,
                                           const std::vector<BackupManifestEntry>& entries);
void createRecoveryTables(sqlite::Connection& manifest);
// Compares every recovery table with the vault attached as "source"; invalidContainer on a difference.
void verifyRecoveryTables(sqlite::Connection& manifest);

// The work folder `.tessaril/backup/manifest-work`, created 0700 and kept 0700.
std::filesystem::path manifestWorkFolder(const std::filesystem::path& vaultMetadata);

BackupManifestCommit publishManifest(const std::vector<BackupManifestEntry>& entries, const std::filesystem::path& repository,
                                     const std::filesystem::path& vaultMetadata, std::span<const std::uint8_t> masterKey,
                                     const BackupRepositoryIdentity& identity);
// Before the container at `encryptedPath` is overwritten: when the published manifest references a
// container there, copies it to "metadata/staging/<uuid>.tlenc", verifies the copy against the manifest row
// (item id, content version, size, digest) and re-seals the manifest with the row pointing at the copy.
// Returns the copy's repository path, or nothing when no bridge was made (no manifest, no row, no file, or
// a copy that does not verify, which is deleted). A thrown failure leaves the published manifest as it was.
std::optional<std::string> bridgeCommittedContainer(const std::string& encryptedPath, const std::filesystem::path& repository,
                                                    const std::filesystem::path& vaultMetadata,
                                                    std::span<const std::uint8_t> masterKey);
// Deletes the UUID-named containers of "metadata/staging" that the published manifest, decrypted into the
// work folder, does not reference.
void pruneStagingContainers(const std::filesystem::path& repository, const std::filesystem::path& vaultMetadata,
                            std::span<const std::uint8_t> masterKey);

// Opens a decrypted manifest that is only read: read-only, SQLite's defensive mode, no trusted schema.
sqlite::Connection openManifestForReading(const std::filesystem::path& path);

}  // namespace tessaril::backup
