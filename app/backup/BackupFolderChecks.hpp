#pragma once

// Checks of the folders a user picks for the backup: a backup target and a restore source must be real
// folders reached without symbolic links, must not overlap the vault folder, and a restore source must stay
// apart from the folder the automatic backup writes to. Two folders are the same when their device and
// inode agree; when either cannot be read, when their path components agree after NFC and lower-casing.
//
// Pure file-system reads, no state; callable from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "localization/L10n.hpp"

namespace tessaril::backupfacet {

class FolderTargetSelectionError : public TessarilLocalizedError {
public:
    enum class Case { linkedPath, inaccessible, overlapsVault };
    explicit FolderTargetSelectionError(Case errorCase, std::string path = {})
        : case_(errorCase), path_(std::move(path)) {}
    Case errorCase() const { return case_; }  // test seam
    const std::string& path() const { return path_; }  // test seam
    std::string localizedDescription() const override;

private:
    Case case_;
    std::string path_;
};

class BackupRestoreFolderSelectionError : public TessarilLocalizedError {
public:
    enum class Case { inaccessible, activeBackupTarget, overlapsVault };
    explicit BackupRestoreFolderSelectionError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }  // test seam
    std::string localizedDescription() const override;

private:
    Case case_;
};

// Throws linkedPath naming the first prefix of `folder` (below "/") that is a symbolic link; a prefix that
// cannot be examined throws std::filesystem::filesystem_error.
void refuseLinkedFolderPath(const std::filesystem::path& folder);
// The components of the lexically normal absolute path, each in NFC and lower-cased.
std::vector<std::string> normalizedPathComponents(const std::filesystem::path& folder);
bool isSameFolder(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `shorter` names a strict ancestor of `longer` by components.
bool isComponentPrefix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer);

// The folder must be a directory this process can list and enter, free of links, and neither the vault root,
// inside it nor containing it.
void validateBackupFolderTarget(const std::filesystem::path& candidate, const std::filesystem::path& vaultRoot);
void validateRestoreSourceFolder(const std::filesystem::path& candidate,
                                 const std::optional<std::filesystem::path>& activeTarget,
                                 const std::optional<std::filesystem::path>& vaultRoot);
// The restore folder panel's rule: false for the active target, a folder below it, and a linked path.
bool restoreFolderPanelShouldEnable(const std::filesystem::path& candidate,
                                    const std::optional<std::filesystem::path>& activeTarget);
// The save panel's rule for a recovery-key file: false inside the backup target or one of its subfolders.
bool isInsideOrSameFolder(const std::filesystem::path& candidate, const std::filesystem::path& folder);

}  // namespace tessaril::backupfacet
