/*
 * Decides whether a picked folder may serve as backup target or restore source by comparing it
 * with the vault and the active target. The two validate functions make the path absolute and
 * normal, require a directory, refuse links along the path as given, and only then resolve it for
 * the overlap test. That order matters, because a resolved path no longer shows the links it came
 * through. Refusals are thrown as typed errors whose text is looked up when asked for, while the
 * panel rules answer with a bool.
 */
#include "app/backup/BackupFolderChecks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "vault/files/ManagedPaths.hpp"

namespace tessaril::backupfacet {

namespace fs = std::filesystem;

namespace {

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Works on the text alone, apart from using the current directory for a relative path. With
// "/home" as current directory, "x/../y/" becomes "/home/y/" and then "/home/y". The root also has
// no filename and is left as it is.
fs::path standardized(const fs::path& path) {
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
    auto normal = absolute.lexically_normal();
    // "/a/b/" and "/a/b" are the same folder.
    if (normal.has_filename() == false && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

// weakly_canonical resolves the part that exists and keeps the rest, so a file yet to be saved can
// be judged too. Where /tmp links to /private/tmp, "/tmp/new" gives "/private/tmp/new". If
// resolving fails, the unresolved normal path is used.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::weakly_canonical(standardized(path), error);
    return error ? standardized(path) : standardized(canonical);
}

// stat follows links, so a link to a directory passes here; refuseLinkedFolderPath is what turns
// it away.
bool isExistingDirectory(const fs::path& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Symmetric: true for the same folder and for either one containing the other. Whole components
// are compared, so /a/b overlaps /a/b/c but not /a/bc.
bool overlaps(const fs::path& a, const fs::path& b) {
    if (isSameFolder(a, b)) return true;
    const auto ca = normalizedPathComponents(a);
    const auto cb = normalizedPathComponents(b);
    return isComponentPrefix(ca, cb) || isComponentPrefix(cb, ca);
}

}  // namespace

std::string FolderTargetSelectionError::localizedDescription() const {
    switch (case_) {
    case Case::linkedPath: {
        const std::vector<std::string> arguments{path_};
        return L10n::fillPlaceholders(
            L10n::localizedTemplate("backup.linkedFolderError", L10n::currentLanguageCode(), arguments), arguments);
    }
    case Case::inaccessible: return text("无法读取这个文件夹，请选择另一个位置。");
    case Case::overlapsVault: return text("备份文件夹不能是 Tessaril 资料目录，也不能位于该目录内部或包含该目录。");
    }
    return {};
}

std::string BackupRestoreFolderSelectionError::localizedDescription() const {
    switch (case_) {
    case Case::inaccessible: return text("无法读取这个备份文件夹，请选择另一个位置。");
    case Case::activeBackupTarget:
        return text("不能从当前正在写入的备份目标或其上、下级文件夹恢复；请先选择另一份独立的备份。");
    case Case::overlapsVault: return text("恢复来源不能是当前 Tessaril 资料目录或与它重叠的文件夹。");
    }
    return {};
}

// Checks from the root downwards with lstat, which looks at the link itself. For /data/link/backup
// it examines /data, then /data/link, and throws naming the latter. ".." parts are removed from
// the text beforehand.
void refuseLinkedFolderPath(const fs::path& folder) {
    const auto path = standardized(folder);
    fs::path prefix = "/";
    for (const auto& component : path.relative_path()) {
        if (component.empty()) continue;
        prefix /= component;
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0)
            throw fs::filesystem_error("lstat", prefix, std::error_code(errno, std::generic_category()));
        if (S_ISLNK(info.st_mode))
            throw FolderTargetSelectionError(FolderTargetSelectionError::Case::linkedPath, prefix.string());
    }
}

// The root is a component of its own, so "/A/b" yields three entries, and absolute paths share at
// least the first.
std::vector<std::string> normalizedPathComponents(const fs::path& folder) {
    std::vector<std::string> components;
    for (const auto& component : standardized(folder)) {
        if (component.empty()) continue;
        components.push_back(pathKey(component.string()));
    }
    return components;
}

// When both paths can be read, device and inode settle it and the names are not consulted, so two
// spellings of one folder match. The component comparison serves paths that don't exist yet.
bool isSameFolder(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return normalizedPathComponents(a) == normalizedPathComponents(b);
}

// The strict size test keeps equal paths from counting as ancestors, and also keeps std::equal
// from reading past the end of longer.
bool isComponentPrefix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer) {
    return shorter.size() < longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

void validateBackupFolderTarget(const fs::path& candidate, const fs::path& vaultRoot) {
    const auto folder = standardized(candidate);
    // Comes before the link check, which would report a missing folder as a raw filesystem_error
    // instead of inaccessible.
    if (!isExistingDirectory(folder)) throw FolderTargetSelectionError(FolderTargetSelectionError::Case::inaccessible);
    refuseLinkedFolderPath(folder);
    // Both sides are resolved, since the vault root may itself be reached through a link.
    if (overlaps(resolved(folder), resolved(vaultRoot)))
        throw FolderTargetSelectionError(FolderTargetSelectionError::Case::overlapsVault);
}

void validateRestoreSourceFolder(const fs::path& candidate, const std::optional<fs::path>& activeTarget,
                                 const std::optional<fs::path>& vaultRoot) {
    const auto folder = standardized(candidate);
    if (!isExistingDirectory(folder))
        throw BackupRestoreFolderSelectionError(BackupRestoreFolderSelectionError::Case::inaccessible);
    refuseLinkedFolderPath(folder);
    const auto source = resolved(folder);
    // An absent target or vault skips its test. A folder overlapping both is reported as
    // activeBackupTarget, because that test comes first.
    if (activeTarget && overlaps(source, resolved(*activeTarget)))
        throw BackupRestoreFolderSelectionError(BackupRestoreFolderSelectionError::Case::activeBackupTarget);
    if (vaultRoot && overlaps(source, resolved(*vaultRoot)))
        throw BackupRestoreFolderSelectionError(BackupRestoreFolderSelectionError::Case::overlapsVault);
}

// Milder than validateRestoreSourceFolder: with /b/t as target, /b/t and /b/t/x are disabled, but
// /b stays enabled so the user can browse through it. Choosing /b itself is refused by that later
// validation. A path that can't be examined is disabled as well.
bool restoreFolderPanelShouldEnable(const fs::path& candidate, const std::optional<fs::path>& activeTarget) {
    if (activeTarget) {
        if (isSameFolder(candidate, *activeTarget)) return false;
        if (isComponentPrefix(normalizedPathComponents(*activeTarget), normalizedPathComponents(candidate))) return false;
    }
    try {
        refuseLinkedFolderPath(candidate);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// One direction only: /t/key.txt is inside /t, but /t is not inside /t/sub. Resolving first means
// a candidate reached through a link is judged by where it really lies.
bool isInsideOrSameFolder(const fs::path& candidate, const fs::path& folder) {
    const auto c = resolved(candidate);
    const auto f = resolved(folder);
    return isSameFolder(c, f) || isComponentPrefix(normalizedPathComponents(f), normalizedPathComponents(c));
}

}  // namespace tessaril::backupfacet
