/*
 * Creates, checks, archives and cleans up the encrypted repository inside a backup target folder.
 * Preparation refuses conflicting content before it writes anything, then either accepts the
 * identity file already there or creates a new one bound to the vault and key. Verification proves
 * that a master key opens the key check or, failing that, the manifest. Path helpers turn vault
 * paths into container paths and reject links and escapes, while archiving and restoring move the
 * repository and its notice by rename. The last functions manage private work folders, whose sweep
 * depends on a time captured at process start.
 */
#include "backup/Repository.hpp"

#include <sys/stat.h>

#include <ctime>
#include <set>
#include <nlohmann/json.hpp>

#include "backup/EncryptedContainer.hpp"
#include "backup/FileIO.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::backup {

namespace fs = std::filesystem;

std::string BackupRepositoryError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    switch (case_) {
    case Case::linkedInternalPath:
        // The only case whose text carries a value: the offending path is substituted into the
        // template's placeholder.
        return L10n::fillPlaceholders(L10n::localizedTemplate("backup.linkedInternalPath", language, {path_}), {path_});
    case Case::keyValidationFailed:
        return L10n::localizedString("当前密钥无法解密此备份，或备份验证数据已损坏。请设置密钥或重新备份。", language);
    case Case::invalidIdentity: return L10n::localizedString("目标目录中的 repository.json 无效。", language);
    case Case::belongsToAnotherVault: return L10n::localizedString("这个备份仓库属于另一个资料库。", language);
    case Case::usesAnotherKey: return L10n::localizedString("这个备份仓库使用了不同的 Master Key。", language);
    case Case::repositoryDirectoryConflict:
        return L10n::localizedString("目标位置已经存在名为 tlenc 的文件或非备份目录。", language);
    case Case::readmeConflict: return L10n::localizedString("目标位置已经存在其他内容的 tlenc.md，无法安全覆盖。", language);
    }
    // Reached only if case_ holds a value outside the enumeration, because each listed case
    // returns.
    return {};
}

std::string BackupRecoverySourceReader::SourceError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    switch (case_) {
    case Case::unsupportedFormat:
        return L10n::localizedString("这个备份格式尚不支持完整恢复，请使用新版备份重新导出。", language);
    case Case::differentVault: return L10n::localizedString("这个备份属于另一个资料库，不能直接合并到当前资料库。", language);
    case Case::invalidRepository:
        return L10n::localizedString("所选文件夹不是有效的 Tessaril 备份，或备份文件缺失、损坏；请检查后重新选择。", language);
    case Case::unavailable: return L10n::localizedString("备份文件暂时无法读取；如果位于云盘，请等待下载后重试。", language);
    case Case::keyRequired: return L10n::localizedString("请提供这份备份的恢复密钥。", language);
    case Case::decryptionFailed: return L10n::localizedString("当前密钥无法解开备份清单；也可能是加密清单已损坏。", language);
    }
    return {};
}

// checkRepositoryNotice compares a target's notice with this text byte for byte. Changing even one
// character makes targets that carry the earlier wording fail with readmeConflict, so a new
// wording needs a check that also accepts the old one.
const std::string& repositoryNoticeText() {
    static const std::string text =
        "# Tessaril Encrypted Backup\n\nThe `tlenc` folder contains encrypted backup data.\n\nThe backup data inside this "
        "folder is encrypted and cannot be opened directly.\nA small repository identification file may remain readable, "
        "but it does not contain your original file content.\nUse the application's restore feature together with your "
        "recovery key to restore the data.\n\nDo not rename, move, modify, or delete files inside the `tlenc` folder.\n\n"
        "Keep your recovery key in a separate, secure location.\nDo not store the recovery key in this backup location.\n\n"
        "Folders named `prevbak-YYYYMMDD-HHmmss` contain retained previous repositories.\nThey are excluded from the "
        "current automatic backup. Select one explicitly\nin Tessaril to restore it using its corresponding recovery key.";
    return text;
}

namespace {

// Normalizes without touching the disk, so links stay unresolved. lexically_normal keeps a
// trailing slash, which would make "/b/tlenc/" and "/b/tlenc" differ in the string comparisons
// below; the loop strips it but leaves a lone "/" alone.
std::string standardizedText(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Uses lstat so that a link counts as present even when its target is missing. Any lstat failure,
// not just a missing file, reads as absent, and info is only meaningful after true.
bool existsNoFollow(const fs::path& path, struct stat& info) { return ::lstat(path.c_str(), &info) == 0; }

constexpr const char* keyCheckPlaintext = "TESSARIL BACKUP KEY CHECK V1 OK\n";  // 32 ASCII bytes

}  // namespace

// Walks from root down to url and throws at the first symbolic link. Root itself is not examined,
// so a target folder reached through a link is accepted.
void ensureNoLinkedPath(const fs::path& url, const fs::path& root) {
    const std::string path = standardizedText(url);
    const std::string base = standardizedText(root);
    // The slash added to base makes this a test on whole components: "/a/bc" does not pass as
    // lying under "/a/b".
    if (path != base && path.rfind(base + "/", 0) != 0) throw BackupRepositoryError(BackupRepositoryError::Case::linkedInternalPath, path);
    if (path == base) return;
    fs::path prefix = base;
    for (const auto& component : fs::path(path.substr(base.size() + 1))) {
        if (component.empty()) continue;
        prefix /= component;
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) {
            // Components that do not exist yet are fine, since callers also check paths they are
            // about to create. Other failures, such as a denied permission, must throw because the
            // component could not be examined.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throwErrno("lstat", prefix);
        }
        if (S_ISLNK(info.st_mode)) throw BackupRepositoryError(BackupRepositoryError::Case::linkedInternalPath, prefix.string());
    }
}

// Purely textual: it joins, normalizes and then tests the prefix, so "files/../../x" is refused
// while "files/a/../b" becomes "files/b". A path that normalizes to the repository folder itself
// is refused too. Links are not examined here; that is the task of ensureNoLinkedPath.
fs::path resolveRepositoryPath(const std::string& relativePath, const fs::path& repository) {
    const std::string base = standardizedText(repository);
    const fs::path resolved = (fs::path(base) / relativePath).lexically_normal();
    const std::string text = standardizedText(resolved);
    // The absolute check looks at the original argument because joining an absolute path with
    // operator/ discards base, and an absolute path that happens to lie inside the repository
    // would otherwise pass.
    if (fs::path(relativePath).is_absolute() || text.rfind(base + "/", 0) != 0) throw InvalidFileNameError(relativePath);
    return text;
}

// Maps a vault path to its container path under files/, keeping the folder structure and changing
// only the last component. For example, "/a//b.txt" becomes "files/a/b.txt.tlenc".
std::string encryptedRepositoryPath(const std::string& managedPath) {
    std::vector<std::string> components;
    std::string piece;
    // The appended slash flushes the last component through the same branch as the others. Empty
    // pieces are dropped, so leading, doubled and trailing slashes have no effect.
    for (char c : managedPath + "/") {
        if (c == '/') {
            if (!piece.empty()) components.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (components.empty()) throw InvalidFileNameError(managedPath);
    std::string joined = "files";
    for (const auto& component : components) {
        // Dot components are rejected rather than resolved, so two different managed paths cannot
        // collapse into one container through them.
        if (component == "." || component == "..") throw InvalidFileNameError(managedPath);
        joined += "/" + component;
    }
    // Cuts the plain last component off and puts its container name there: "files/a/b.txt" loses
    // five bytes, leaving "files/a/" as the prefix.
    return joined.substr(0, joined.size() - components.back().size()) + containerFileName(components.back());
}

std::string containerFileName(const std::string& name) {
    constexpr std::size_t nameLimit = 255;
    const std::string extension = ".tlenc";
    // Lengths are in bytes, not characters. A 249-byte name still fits, as 249 + 6 = 255.
    if (name.size() + extension.size() <= nameLimit) return name + extension;
    // A name of 250 bytes and more has no room for the extension: the start of the name (whole characters),
    // "~" and the first 32 hexadecimal digits of the whole name's SHA-256, which keeps it derivable from
    // the managed path and apart from the container of any other name in the folder.
    const std::string hash = hexDigits(Sha256::of(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())))
                                 .substr(0, 32);
    // 255 - 6 - 1 - 32 leaves 216 bytes of the name. If byte 216 is a UTF-8 continuation byte, the
    // cut would split a character, so the loop steps back to that character's first byte and the
    // result may be a few bytes under the limit.
    std::size_t keep = nameLimit - extension.size() - 1 - hash.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + "~" + hash + extension;
}

// The JSON object sorts its keys, so the order in the file is alphabetical rather than the order
// here. The key spellings must match those in decodeRepositoryIdentityText.
std::string encodeRepositoryIdentity(const BackupRepositoryIdentity& identity) {
    nlohmann::json json = {{"formatVersion", identity.formatVersion}, {"repositoryId", identity.repositoryID},
                           {"vaultId", identity.vaultID},           {"createdAt", identity.createdAt},
                           {"containerFormat", identity.containerFormat}, {"manifestFormat", identity.manifestFormat},
                           {"keyId", identity.keyID}};
    return json.dump(2);
}

BackupRepositoryIdentity decodeRepositoryIdentityText(const std::string& text) {
    try {
        const auto json = nlohmann::json::parse(text);
        BackupRepositoryIdentity identity;
        // The integer test is explicit because get<std::int64_t>() would silently convert a number
        // such as 1.5 to 1. The string fields need no such test, since get<std::string>() throws
        // on another type.
        if (!json.is_object() || !json.at("formatVersion").is_number_integer()) throw std::runtime_error("type");
        identity.formatVersion = json.at("formatVersion").get<std::int64_t>();
        identity.repositoryID = json.at("repositoryId").get<std::string>();
        identity.vaultID = json.at("vaultId").get<std::string>();
        identity.createdAt = json.at("createdAt").get<std::string>();
        identity.containerFormat = json.at("containerFormat").get<std::string>();
        identity.manifestFormat = json.at("manifestFormat").get<std::string>();
        identity.keyID = json.at("keyId").get<std::string>();
        return identity;
    } catch (const std::exception&) {
        throw BackupRepositoryError(BackupRepositoryError::Case::invalidIdentity);
    }
}

// Reads the file and accepts it only for this vault and key. A file that cannot be read is
// reported as invalidIdentity, just like a malformed one.
BackupRepositoryIdentity decodeRepositoryIdentity(const fs::path& file, const std::string& vaultID, const std::string& keyID) {
    std::string text;
    try {
        text = readSmallFile(file, 1 << 20);
    } catch (const std::exception&) {
        throw BackupRepositoryError(BackupRepositoryError::Case::invalidIdentity);
    }
    const auto identity = decodeRepositoryIdentityText(text);
    // The order decides which error is shown: format first, then vault, then key. A repository of
    // another vault that also has another key is reported as belongsToAnotherVault.
    if (identity.formatVersion != 1 || identity.containerFormat != "tlenc-v1" || identity.manifestFormat != "sqlite-v1")
        throw BackupRepositoryError(BackupRepositoryError::Case::invalidIdentity);
    if (identity.vaultID != vaultID) throw BackupRepositoryError(BackupRepositoryError::Case::belongsToAnotherVault);
    if (identity.keyID != keyID) throw BackupRepositoryError(BackupRepositoryError::Case::usesAnotherKey);
    return identity;
}

BackupRepositoryIdentity readRepositoryIdentity(const fs::path& target, const std::string& vaultID, const std::string& keyID) {
    const fs::path repository = target / repositoryFolderName;
    ensureNoLinkedPath(repository, target);
    ensureNoLinkedPath(repository / "repository.json", target);
    return decodeRepositoryIdentity(repository / "repository.json", vaultID, keyID);
}

// Matches names in the listing without looking at types, so a link or a plain file called tlenc
// counts as well. The result has a fixed order, repository before notice, whatever order the
// listing yields.
std::vector<std::string> existingRepositoryEntries(const fs::path& folder) {
    bool hasRepository = false;
    bool hasNotice = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        hasRepository = hasRepository || name == repositoryFolderName;
        hasNotice = hasNotice || name == noticeFileName;
    }
    std::vector<std::string> names;
    if (hasRepository) names.push_back(repositoryFolderName);
    if (hasNotice) names.push_back(noticeFileName);
    return names;
}

void checkRepositoryNotice(const fs::path& target) {
    const fs::path notice = target / noticeFileName;
    struct stat info {};
    if (!existsNoFollow(notice, info)) return;
    std::string text;
    try {
        text = readSmallFile(notice, 1 << 16);
    } catch (const std::exception&) {
        throw BackupRepositoryError(BackupRepositoryError::Case::readmeConflict);
    }
    // Only an exact copy of the notice passes; anything else may be the user's own file and must
    // not be replaced.
    if (text != repositoryNoticeText()) throw BackupRepositoryError(BackupRepositoryError::Case::readmeConflict);
}

// Never replaces an existing entry and does not look at its content, so checkRepositoryNotice has
// to run first when the content matters.
void writeRepositoryNoticeIfMissing(const fs::path& target) {
    const fs::path notice = target / noticeFileName;
    struct stat info {};
    if (existsNoFollow(notice, info)) return;
    platform::writeFileAtomically(notice, repositoryNoticeText());
}

// Returns the identity of the repository in target, creating the repository if there is none. All
// conflict checks come before the first write, so a refused target is left unchanged. An existing
// repository keeps its repositoryID and createdAt.
BackupRepositoryIdentity prepareRepository(const fs::path& target, const std::string& vaultID, const std::string& keyID) {
    struct stat info {};
    if (existsNoFollow(target / "dwenc", info)) throw BackupRepositoryError(BackupRepositoryError::Case::repositoryDirectoryConflict);
    checkRepositoryNotice(target);
    const fs::path repository = target / repositoryFolderName;
    const fs::path identityFile = repository / "repository.json";
    ensureNoLinkedPath(repository, target);
    const bool exists = existsNoFollow(repository, info);
    struct stat identityInfo {};
    // A folder of the right name is not enough: without repository.json it is treated as foreign
    // content and is neither adopted nor filled in.
    if (exists && (!S_ISDIR(info.st_mode) || !existsNoFollow(identityFile, identityInfo)))
        throw BackupRepositoryError(BackupRepositoryError::Case::repositoryDirectoryConflict);
    if (exists) {
        auto identity = decodeRepositoryIdentity(identityFile, vaultID, keyID);
        writeRepositoryNoticeIfMissing(target);
        return identity;
    }
    // containerFormat and manifestFormat are not assigned here and keep the struct's initial
    // values. These must equal the ones decodeRepositoryIdentity accepts, or the next call would
    // refuse the repository.
    BackupRepositoryIdentity identity;
    identity.formatVersion = 1;
    identity.repositoryID = platform::randomUUID();
    identity.vaultID = vaultID;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    identity.createdAt = stamp;
    identity.keyID = keyID;
    fs::create_directories(repository);
    // The identity file is what makes later calls recognize the folder as a repository, so it is
    // written before the subfolders.
    platform::writeFileAtomically(identityFile, encodeRepositoryIdentity(identity));
    fs::create_directories(repository / "files");
    fs::create_directories(repository / "metadata");
    writeRepositoryNoticeIfMissing(target);
    return identity;
}

// Seals a known text with the master key and then verifies the repository with that key. Since
// verification also reads an existing manifest, a key that does not fit the manifest fails here
// with keyValidationFailed. Errors from sealing itself pass through unchanged.
void writeKeyCheckContainer(const fs::path& target, std::span<const std::uint8_t> masterKey, const fs::path& vaultMetadata) {
    const fs::path plain = vaultMetadata / ("key-check-" + platform::randomUUID());
    // The guard exists before the file is written, so the plain file is removed on each way out,
    // including a throw from writing or sealing.
    struct Remove {
        fs::path path;
        ~Remove() { removeQuietly(path); }
    } remove{plain};
    platform::writeFileAtomically(plain, keyCheckPlaintext, 0600);
    DWEncryptedContainer::seal(plain, target / repositoryFolderName / keyCheckRelativePath, "key-check", 1, masterKey);
    try {
        verifyRepositoryKey(target, masterKey);
    } catch (const std::exception&) {
        throw BackupRepositoryError(BackupRepositoryError::Case::keyValidationFailed);
    }
}

// Returns normally if the key fits and throws otherwise. The small key check is preferred; the
// manifest stands in for it when there is none, and a repository with neither is invalid.
void verifyRepositoryKey(const fs::path& target, std::span<const std::uint8_t> masterKey) {
    using SourceError = BackupRecoverySourceReader::SourceError;
    const fs::path repository = target / repositoryFolderName;
    const fs::path keyCheck = repository / keyCheckRelativePath;
    const fs::path manifest = repository / manifestRelativePath;
    struct stat info {};
    const bool hasKeyCheck = existsNoFollow(keyCheck, info);
    const fs::path chosen = hasKeyCheck ? keyCheck : manifest;
    ensureNoLinkedPath(chosen, target);
    // With a key check present, the && stops before the second lstat, so info still describes the
    // key check when its type and size are tested below. Swapping the operands would overwrite it.
    if (!hasKeyCheck && !existsNoFollow(manifest, info)) throw SourceError(SourceError::Case::invalidRepository);
    if (hasKeyCheck) {
        // Type and size, 1 to 65536 bytes, are tested before the container is opened, so an
        // oversized or special file is never decrypted.
        if (!S_ISREG(info.st_mode) || info.st_size < 1 || info.st_size > 65536)
            throw SourceError(SourceError::Case::invalidRepository);
        const auto result = DWEncryptedContainer::open(keyCheck, std::nullopt, masterKey);
        // Any container sealed with the same key would open, so the item id must also show that
        // this one is the key check.
        if (result.metadata.itemID != "key-check") throw SourceError(SourceError::Case::invalidRepository);
        if (existsNoFollow(manifest, info)) {
            ensureNoLinkedPath(manifest, target);
            // The metadata is discarded; the call matters because it throws when the key does not
            // fit the manifest, which catches a key check and a manifest made with different keys.
            DWEncryptedContainer::readMetadata(manifest, masterKey);
        }
        return;
    }
    DWEncryptedContainer::readMetadata(manifest, masterKey);
}

std::optional<fs::path> archivePreviousRepository(const fs::path& target) {
    const auto entries = existingRepositoryEntries(target);
    if (entries.empty()) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name = std::string("prevbak-") + stamp;
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(target)) listed.insert(entry.path().filename().string());
    // Two archives within one second, or a local hour repeated when clocks go back, would give the
    // same name. The suffix separates them.
    if (listed.count(name)) name += "-" + platform::randomUUID().substr(0, 8);
    const fs::path archive = target / name;
    ensureNoLinkedPath(archive, target);
    // mkdir fails on an existing folder, so an archive is never merged into an older one. Placing
    // it inside target normally keeps the renames on one file system.
    if (::mkdir(archive.c_str(), 0755) != 0) throwErrno("mkdir", archive);
    std::vector<std::string> moved;
    for (const auto& entry : entries) {
        if (::rename((target / entry).c_str(), (archive / entry).c_str()) == 0) {
            moved.push_back(entry);
            continue;
        }
        // Saved at once because the renames and rmdir of the rollback can overwrite errno, and the
        // caller should see why the original move failed.
        const int error = errno;
        // Undoes the moves in reverse order. If one of them fails, that error is thrown instead
        // and the archive folder stays, still holding the entry.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            if (::rename((archive / *it).c_str(), (target / *it).c_str()) != 0) throwErrno("rename", target / *it);
        if (::rmdir(archive.c_str()) != 0) throwErrno("rmdir", archive);
        throwErrno("rename", target / entry, error);
    }
    return archive;
}

void restoreArchivedRepository(const fs::path& archive, const fs::path& target) {
    // rename would silently replace an existing tlenc.md, so the target must hold neither entry
    // before anything moves.
    if (!existingRepositoryEntries(target).empty())
        throw BackupRepositoryError(BackupRepositoryError::Case::repositoryDirectoryConflict);
    for (const auto& entry : existingRepositoryEntries(archive))
        if (::rename((archive / entry).c_str(), (target / entry).c_str()) != 0) throwErrno("rename", target / entry);
    // rmdir removes only an empty folder, so other content in the archive is kept and reported as
    // an error after the entries have moved.
    if (::rmdir(archive.c_str()) != 0) throwErrno("rmdir", archive);
}

fs::path backupWorkRoot(const fs::path& vaultMetadata) { return vaultMetadata / "backup"; }

fs::path makeTemporaryCheckFolder(const std::string& prefix) {
    const fs::path folder = fs::temp_directory_path() / (prefix + platform::randomUUIDUppercase());
    // mkdir rather than create_directories, because it fails if the name is taken; the returned
    // folder is therefore always new.
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw fs::filesystem_error("mkdir", folder, std::error_code(errno, std::generic_category()));
    ::chmod(folder.c_str(), 0700);  // whatever the umask
    return folder;
}

fs::path makePrivateWorkFolder(const fs::path& vaultMetadata, const std::string& prefix) {
    const fs::path root = backupWorkRoot(vaultMetadata);
    // create_directories takes its permissions from the umask, hence the chmod that follows. It
    // runs on each call and so also narrows a root that already existed.
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    const fs::path folder = root / (prefix + platform::randomUUIDUppercase());
    if (::mkdir(folder.c_str(), 0700) != 0) throwErrno("mkdir", folder);
    return folder;
}

namespace {
// Initialized with the program's other statics instead of on first use. A time taken later could
// fall after this process had made its first work folders, and the sweep would then delete them.
const std::chrono::system_clock::time_point startOfProcess = std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point processStartTime() { return startOfProcess; }

void sweepBackupWorkFolders(const fs::path& vaultMetadata, std::chrono::system_clock::time_point olderThan) {
    const fs::path root = backupWorkRoot(vaultMetadata);
    std::error_code error;
    // symlink_status does not follow links, so a work root that is itself a link is left alone, as
    // is a missing one.
    if (!fs::is_directory(fs::symlink_status(root, error))) return;
    auto stale = [&](const fs::path& path) {
        struct stat info {};
        // An entry that vanished or cannot be examined counts as not stale and is left in place.
        // For a link, lstat gives the link's own time.
        if (::lstat(path.c_str(), &info) != 0) return false;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                           std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        return modified < olderThan;
    };
    // Each listing ends at its first error; a link named like the manifest folder is an ordinary stale entry,
    // never a folder whose targets are removed.
    std::error_code listError;
    for (fs::directory_iterator entry(root, listError), end; !listError && entry != end; entry.increment(listError)) {
        std::error_code entryError;
        // This folder is kept and its entries are judged one by one. Its own modification time
        // changes only when entries are added, removed or renamed, so it says nothing about the
        // age of each file inside.
        if (entry->path().filename() == "manifest-work" && fs::is_directory(fs::symlink_status(entry->path(), entryError))) {
            std::error_code innerError;
            for (fs::directory_iterator file(entry->path(), innerError); !innerError && file != end; file.increment(innerError))
                if (stale(file->path())) fs::remove_all(file->path(), entryError);
            continue;
        }
        if (stale(entry->path())) fs::remove_all(entry->path(), entryError);
    }
}

void removeSQLiteFiles(const fs::path& database) {
    // The empty suffix is the database itself. A leftover -wal or -journal must go too, because
    // SQLite could apply it to a new database created under the same name.
    for (const char* suffix : {"", "-shm", "-wal", "-journal"}) removeQuietly(database.string() + suffix);
}

}  // namespace tessaril::backup
