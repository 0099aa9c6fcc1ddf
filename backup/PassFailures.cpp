/*
 * Decides whether an exception raised for one file stops the whole backup pass or is recorded
 * against that file alone, and words the message for the recorded ones. The evidence is taken in
 * order: the exception's type, then a fresh look at the target folders, then the error number and
 * the path it names. An exception that matches no rule counts as the file's own failure.
 */
#include "backup/PassFailures.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "backup/EncryptedContainer.hpp"
#include "backup/LocalFolderTarget.hpp"
#include "backup/Repository.hpp"
#include "platform/Errors.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/sqlite/Statement.hpp"

namespace tessaril::backup {

namespace fs = std::filesystem;

namespace {

// Compares path text only and resolves no links. The '/' test keeps siblings apart: with root
// /mnt/a, the path /mnt/ab shares the prefix but has 'b' at index 6, so it is outside.
bool isInside(const fs::path& path, const fs::path& root) {
    const std::string inner = path.lexically_normal().string();
    const std::string outer = root.lexically_normal().string();
    return !outer.empty() && inner.rfind(outer, 0) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// The target folder, its repository and the repository's container folder are still folders.
bool targetFolderUsable(const fs::path& targetRoot) {
    // stat lets the target root be a link to a folder, while lstat below requires the two
    // repository folders to be real ones.
    struct stat info {};
    if (::stat(targetRoot.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    for (const fs::path& folder : {targetRoot / repositoryFolderName, targetRoot / repositoryFolderName / "files"})
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return true;
}

}  // namespace

bool failsWholePass(const std::exception& error, const fs::path& targetRoot) {
    if (dynamic_cast<const platform::CancellationError*>(&error) || dynamic_cast<const std::bad_alloc*>(&error) ||
        dynamic_cast<const sqlite::DatabaseError*>(&error) || dynamic_cast<const BackupRepositoryError*>(&error) ||
        dynamic_cast<const LocalFolderTargetError*>(&error))
        return true;
    if (const auto* container = dynamic_cast<const DWEncryptedContainerError*>(&error))
        if (container->errorCase() == DWEncryptedContainerError::Case::invalidMasterKey) return true;
    // Catches a target that vanished behind an ordinary-looking error. ENOENT with the target
    // unmounted ends the pass here; with the target in place it reaches the default case below and
    // stays with the file.
    if (!targetFolderUsable(targetRoot)) return true;
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    // The cases below are errno values, which only the generic category is known to use.
    if (!system || system->code().category() != std::generic_category()) return false;
    switch (system->code().value()) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
        return true;  // only writes fail so, and every write goes to the target
    case EIO:
    case ENOTCONN:
    case ESTALE:
    case ENODEV:
    case ENXIO: {
        // The device under the target, unless the path shows that it is the file's own source that fails.
        const auto* file = dynamic_cast<const fs::filesystem_error*>(&error);
        // Without a path the target is blamed. EIO on /home/u/x with the target at /mnt/b returns
        // false, so only that file fails.
        return !file || file->path1().empty() || isInside(file->path1(), targetRoot);
    }
    default:
        return false;
    }
}

std::string BackupPassIncompleteError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    const std::string count = std::to_string(failures_.size());
    // Only the first failure is quoted beside the count; an empty list gives "0" and an empty
    // text.
    const std::string first = failures_.empty() ? std::string() : failures_.front().second;
    return L10n::fillPlaceholders(L10n::localizedTemplate("backup.passIncomplete", language, {count, first}), {count, first});
}

std::string fileFailureMessage(const std::string& managedPath, const std::string& description) {
    // File names may hold arbitrary bytes, so the path is made valid UTF-8 before it joins a
    // message.
    return unicode_text::replacingIllFormedUTF8(managedPath) + ": " + description;
}

}  // namespace tessaril::backup
