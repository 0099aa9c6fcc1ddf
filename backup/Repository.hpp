#pragma once

// The backup repository in a target folder: the `tlenc` folder with `repository.json`, `files/`,
// `metadata/` (key check, manifest, bridges under `metadata/staging`, the running pass's `pass.lock` of
// PassLock.hpp), the notice `tlenc.md` beside it, and the path rules that keep every repository path inside
// the repository and free of symbolic links.
//
// Every operation is synchronous, keeps no state and throws; callers hold one operation per target folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "vault/backup/BackupRecords.hpp"

namespace tessaril::backup {

class BackupRepositoryError : public TessarilLocalizedError {
public:
    enum class Case {
        linkedInternalPath,
        keyValidationFailed,
        invalidIdentity,
        belongsToAnotherVault,
        usesAnotherKey,
        repositoryDirectoryConflict,
        readmeConflict,
    };
    explicit BackupRepositoryError(Case errorCase, std::string path = {}) : case_(errorCase), path_(std::move(path)) {}
    Case errorCase() const { return case_; }
    const std::string& path() const { return path_; }
    std::string localizedDescription() const override;

private:
    Case case_;
    std::string path_;
};

// The restore source reader: its operations are the free functions of RestoreSource.hpp; the type carries
// the error they raise, which the key verification here also raises (only invalidRepository).
struct BackupRecoverySourceReader {
    class SourceError : public TessarilLocalizedError {
    public:
        enum class Case { unsupportedFormat, differentVault, invalidRepository, unavailable, keyRequired, decryptionFailed };
        explicit SourceError(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        std::string localizedDescription() const override;
        bool operator==(const SourceError& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };
};

// A repository-relative path that leaves the repository, or a managed path that cannot name a container.
class InvalidFileNameError : public std::runtime_error {
public:
    explicit InvalidFileNameError(const std::string& path) : std::runtime_error("invalid file name: " + path) {}
};

inline constexpr const char* repositoryFolderName = "tlenc";
inline constexpr const char* noticeFileName = "tlenc.md";
inline constexpr const char* manifestRelativePath = "metadata/manifest.sqlite.tlenc";
inline constexpr const char* keyCheckRelativePath = "metadata/key-check.tlenc";
const std::string& repositoryNoticeText();

// Path rules.
void ensureNoLinkedPath(const std::filesystem::path& url, const std::filesystem::path& root);
std::filesystem::path resolveRepositoryPath(const std::string& relativePath, const std::filesystem::path& repository);
std::string encryptedRepositoryPath(const std::string& managedPath);
// The container's file name for a vault file name: name + ".tlenc", or, when that passes the 255-byte limit
// of a file name, a bounded name derived from it (see the definition).
std::string containerFileName(const std::string& name);

std::string encodeRepositoryIdentity(const BackupRepositoryIdentity& identity);
// Strict decoding: all seven keys with their types; throws BackupRepositoryError invalidIdentity.
BackupRepositoryIdentity decodeRepositoryIdentityText(const std::string& text);
BackupRepositoryIdentity decodeRepositoryIdentity(const std::filesystem::path& file, const std::string& vaultID,
                                                  const std::string& keyID);
BackupRepositoryIdentity readRepositoryIdentity(const std::filesystem::path& target, const std::string& vaultID,
                                                const std::string& keyID);
std::vector<std::string> existingRepositoryEntries(const std::filesystem::path& folder);
void checkRepositoryNotice(const std::filesystem::path& target);
void writeRepositoryNoticeIfMissing(const std::filesystem::path& target);
BackupRepositoryIdentity prepareRepository(const std::filesystem::path& target, const std::string& vaultID,
                                           const std::string& keyID);
void writeKeyCheckContainer(const std::filesystem::path& target, std::span<const std::uint8_t> masterKey,
                            const std::filesystem::path& vaultMetadata);
void verifyRepositoryKey(const std::filesystem::path& target, std::span<const std::uint8_t> masterKey);

// Moves `tlenc` and `tlenc.md` into a new "prevbak-<yyyyMMdd-HHmmss>[-xxxxxxxx]" folder of the target
// folder (local time); nothing when neither exists. A failed move puts the moved entries back.
std::optional<std::filesystem::path> archivePreviousRepository(const std::filesystem::path& target);
// Moves an archive's entries back into the target folder (refused while the target holds either) and
// removes the archive folder.
void restoreArchivedRepository(const std::filesystem::path& archive, const std::filesystem::path& target);

// Private work folders for decrypted data, under the vault's `.tessaril/backup/`, created 0700.
std::filesystem::path backupWorkRoot(const std::filesystem::path& vaultMetadata);
// A fresh private folder (0700) for decrypted data in the system's temporary folder: prefix + an upper-case
// UUID, made without intermediate folders. The caller removes it.
std::filesystem::path makeTemporaryCheckFolder(const std::string& prefix);
std::filesystem::path makePrivateWorkFolder(const std::filesystem::path& vaultMetadata, const std::string& prefix);
std::chrono::system_clock::time_point processStartTime();
// Removes what an earlier process left in the work root (decrypted manifests, check and recovery folders):
// every entry last modified before `olderThan`, by default this process's start, so that the work of this
// process's own engines is never touched. Errors are ignored. Every BackupEngine runs it when it is made.
void sweepBackupWorkFolders(const std::filesystem::path& vaultMetadata,
                            std::chrono::system_clock::time_point olderThan = processStartTime());
// Removes a database file with its "-shm", "-wal" and "-journal" companions, errors ignored.
void removeSQLiteFiles(const std::filesystem::path& database);

}  // namespace tessaril::backup
