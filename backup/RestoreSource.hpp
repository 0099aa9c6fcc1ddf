#pragma once

// A backup folder opened as a restore source: the identity and manifest header checked, the manifest
// decrypted into a private folder and validated (structure, counts, paths, relations), every item container
// authenticated; then, after review, the chosen items decrypted into a work folder for the vault's recovery
// import. Nothing in the chosen folder is ever written. All failures users see are BackupRecoverySourceReader::SourceError.
//
// A file is restored at any path the vault records (isRecordableFilePath), in the inbox or beside it. A
// file whose own path the restore cannot use (a path no vault records, a path key that is not its path's
// or that an earlier file already takes, a container path that is neither its own nor a bridge, a path
// below another file's) is set aside in `unrestorableFiles` instead of refusing the whole backup; the rest
// is restored. A folder row whose path, key or parent the restore cannot use (or whose parent is set aside,
// or that stands at a file's path) goes to `unrestorableFolders` the same way: the import never sees it, and
// the files below it still come back.
//
// On Linux there is no cloud-item download or file coordination; files are read directly (O_NOFOLLOW).

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "backup/Repository.hpp"
#include "vault/backup/BackupRecords.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril::backup {

struct RestoreFolderRow {
    std::string id;
    std::string managedPath;
    bool operator==(const RestoreFolderRow&) const = default;
};

struct RestoreSource {
    BackupRepositoryIdentity repository;
    std::string commitID;
    std::int64_t sourceRevision = 0;
    std::vector<std::uint8_t> manifestSHA256;
    std::int64_t itemCount = 0;
    std::int64_t directoryCount = 0;
    std::int64_t tagCount = 0;
    std::int64_t linkCount = 0;
    std::int64_t totalPlaintextBytes = 0;
    std::int64_t committedAt = 0;
    std::vector<BackupManifestEntry> files;
    std::map<std::string, std::string> itemSignatures;
    // Files of the manifest that cannot be restored at their path, by item id; never planned or extracted.
    std::vector<BackupManifestEntry> unrestorableFiles;
    // Folder rows that cannot be restored as recorded (their path, key or parent unusable): left out of the
    // import; the folders of restored files are made on the way.
    std::vector<RestoreFolderRow> unrestorableFolders;
};

struct RestoreManifestFacts {
    std::int64_t itemCount = 0, directoryCount = 0, tagCount = 0, linkCount = 0;
    std::string commitID;
    std::int64_t sourceRevision = 0, generatedAt = 0;
    std::vector<BackupManifestEntry> files;
    std::map<std::string, std::string> itemSignatures;
    std::vector<BackupManifestEntry> unrestorableFiles;
    std::vector<RestoreFolderRow> unrestorableFolders;
};

struct ExtractedRestoreFiles {
    std::filesystem::path manifest;
    std::map<std::string, std::filesystem::path> files;
};

BackupRepositoryIdentity validateRestoreRepository(const std::filesystem::path& folder);
BackupRepositoryIdentity verifyRestoreKey(const std::filesystem::path& folder, std::span<const std::uint8_t> masterKey);
// The decrypted manifest is checked in a private folder (0700) of the system's temporary folder, removed after.
RestoreSource checkRestoreSource(const std::filesystem::path& folder, std::span<const std::uint8_t> masterKey);
RestoreManifestFacts validateRestoreManifest(sqlite::Connection& manifest, const BackupRepositoryIdentity& identity);
ExtractedRestoreFiles extractRestoreFiles(const std::filesystem::path& folder, const RestoreSource& source,
                                          std::span<const std::uint8_t> masterKey,
                                          const std::vector<BackupManifestEntry>& entries,
                                          const std::filesystem::path& workFolder);

}  // namespace tessaril::backup
