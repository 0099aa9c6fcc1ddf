#pragma once

// The encrypted manifest database of a repository ("metadata/manifest.sqlite.tlenc", format version 3): the
// list of backed-up items and a recovery copy of the vault's organisation data; its build, publication,
// bridging of containers that a run is about to overwrite, and pruning of unreferenced bridges.

#include <cstdint>
#include <filesystem>
#include <map>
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
std::optional<std::string> bridgeCommittedContainer(const std::string& encryptedPath, const std::filesystem::path& repository,
                                                    const std::filesystem::path& vaultMetadata,
                                                    std::span<const std::uint8_t> masterKey);
// Bridges every container that the published manifest references at one of `encryptedPaths` with a single
// decryption and a single re-seal of the manifest: each referenced container is copied under
// "metadata/staging/", verified, and its manifest row pointed at the copy; the manifest is re-sealed once,
// and only when at least one bridge was made. Returns canonical path -> bridge path for the bridges made.
// Nothing is overwritten before the re-seal, so an interruption leaves either the previous manifest (its
// containers untouched, the new copies unreferenced) or the re-sealed one (every bridge verified). A thrown
// failure removes the copies it made; the published manifest stays as it was.
std::map<std::string, std::string> bridgeCommittedContainers(const std::vector<std::string>& encryptedPaths,
                                                             const std::filesystem::path& repository,
                                                             const std::filesystem::path& vaultMetadata,
                                                             std::span<const std::uint8_t> masterKey);
void pruneStagingContainers(const std::filesystem::path& repository, const std::filesystem::path& vaultMetadata,
                            std::span<const std::uint8_t> masterKey);
// The same right after this engine published a manifest built from `published`: its staging references
// are those entries' bridge paths, so the manifest is not decrypted again to learn them.
void pruneStagingContainers(const std::filesystem::path& repository, const std::vector<BackupManifestEntry>& published);

// Opens a decrypted manifest that is only read: read-only, SQLite's defensive mode, no trusted schema.
sqlite::Connection openManifestForReading(const std::filesystem::path& path);

}  // namespace tessaril::backup
