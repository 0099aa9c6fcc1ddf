#pragma once

// The local-folder backup target. The stored configuration (a binary property list under configuration
// version 1) keeps the folder's path and its identity: the file-system id and the inode. Opening a target
// opens the folder itself (O_DIRECTORY | O_NOFOLLOW), checks that the descriptor is the saved folder and
// holds the descriptor for as long as the access lives, so the folder cannot be swapped for another one at
// the same path unnoticed (`verifyStillCurrent`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "vault/backup/BackupRecords.hpp"

namespace tessaril::backup {

struct LocalFolderConfigurationV1 {
    std::vector<std::uint8_t> bookmarkData;               // the folder's path, UTF-8
    std::string pathHint;                                 // the path when chosen (display only)
    std::optional<std::string> volumeIdentifier;          // the file-system id (st_dev) in decimal
    std::optional<std::vector<std::uint8_t>> fileResourceIdentifier;  // the inode, 8 bytes big-endian
    bool operator==(const LocalFolderConfigurationV1&) const = default;
};

class LocalFolderTargetError : public TessarilLocalizedError {
public:
    enum class Case { invalidConfigurationVersion, bookmarkCreationFailed, bookmarkResolutionFailed, targetUnavailable, targetIdentityChanged };
    explicit LocalFolderTargetError(Case errorCase, std::int64_t version = 0) : case_(errorCase), version_(version) {}
    Case errorCase() const { return case_; }
    std::string localizedDescription() const override;

private:
    Case case_;
    std::int64_t version_;
};

std::vector<std::uint8_t> encodeLocalFolderConfiguration(const LocalFolderConfigurationV1& configuration);
// Throws plist::PropertyListError for data that is not the four-key dictionary.
LocalFolderConfigurationV1 decodeLocalFolderConfiguration(const std::vector<std::uint8_t>& data);

struct FolderIdentity {
    std::optional<std::string> volumeIdentifier;
    std::optional<std::vector<std::uint8_t>> fileResourceIdentifier;
};
FolderIdentity folderIdentity(const std::filesystem::path& folder);

LocalFolderConfigurationV1 makeLocalFolderConfiguration(const std::filesystem::path& folder);

class SecurityScopedFolderAccess {
public:
    SecurityScopedFolderAccess(std::filesystem::path url, LocalFolderConfigurationV1 configuration, int directoryFD);
    ~SecurityScopedFolderAccess();
    SecurityScopedFolderAccess(const SecurityScopedFolderAccess&) = delete;
    SecurityScopedFolderAccess& operator=(const SecurityScopedFolderAccess&) = delete;

    const std::filesystem::path& url() const { return url_; }
    const LocalFolderConfigurationV1& configuration() const { return configuration_; }
    // The held descriptor of the folder (-1 once stopped).
    int directoryFD() const;
    // True while the path still names the held folder (same device and inode).
    bool verifyStillCurrent() const;
    // Gives up the access (closes the descriptor) exactly once; safe from any thread.
    void stop();
    bool isStopped() const;

private:
    std::filesystem::path url_;
    LocalFolderConfigurationV1 configuration_;
    mutable std::mutex lock_;
    int directoryFD_;
    bool isStopped_ = false;
};

std::unique_ptr<SecurityScopedFolderAccess> openLocalFolderTarget(const BackupTargetRecord& record);

}  // namespace tessaril::backup
