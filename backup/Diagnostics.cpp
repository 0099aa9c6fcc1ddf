/*
 * Checks a backup folder against the list of files the local vault expects and gathers what is
 * wrong into a report. A run first settles that the repository exists and the key fits, then looks
 * at the manifest, then at each expected file. Quick mode tests only that the manifest is there
 * and reads container metadata, while full mode decrypts the manifest into a temporary folder,
 * compares it with the vault and opens every container present that the manifest check did not
 * rule out. Findings become issues and the run goes on, but cancellation and a repository or key
 * that does not belong end it with an exception.
 */
#include "backup/Diagnostics.hpp"

#include <sys/stat.h>

#include <set>

#include "backup/EncryptedContainer.hpp"
#include "backup/FileIO.hpp"
#include "backup/Manifest.hpp"
#include "backup/Repository.hpp"
#include "backup/RestoreSource.hpp"
#include "platform/Errors.hpp"

namespace tessaril::backup {

namespace fs = std::filesystem;

// These strings also form the front of an issue's id and are what diagnosticIssueKindFromRawValue
// matches, so changing one changes both. The empty result is reached only by a value outside the
// enumeration.
std::string rawValue(BackupDiagnosticIssueKind kind) {
    switch (kind) {
    case BackupDiagnosticIssueKind::repositoryMissing: return "repositoryMissing";
    case BackupDiagnosticIssueKind::manifestMissing: return "manifestMissing";
    case BackupDiagnosticIssueKind::manifestOutdated: return "manifestOutdated";
    case BackupDiagnosticIssueKind::manifestOutOfSync: return "manifestOutOfSync";
    case BackupDiagnosticIssueKind::manifestDamaged: return "manifestDamaged";
    case BackupDiagnosticIssueKind::fileMissing: return "fileMissing";
    case BackupDiagnosticIssueKind::fileDamaged: return "fileDamaged";
    }
    return {};
}

// Runs the forward mapping over a hand-written list, so the spellings exist only once. A new kind
// must be added to this list too, or its string comes back as nullopt.
std::optional<BackupDiagnosticIssueKind> diagnosticIssueKindFromRawValue(std::string_view raw) {
    for (const auto kind : {BackupDiagnosticIssueKind::repositoryMissing, BackupDiagnosticIssueKind::manifestMissing,
                            BackupDiagnosticIssueKind::manifestOutdated, BackupDiagnosticIssueKind::manifestOutOfSync,
                            BackupDiagnosticIssueKind::manifestDamaged, BackupDiagnosticIssueKind::fileMissing,
                            BackupDiagnosticIssueKind::fileDamaged})
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

std::string rawValue(BackupDiagnosticMode mode) { return mode == BackupDiagnosticMode::full ? "full" : "quick"; }

// The match is exact and case-sensitive; other text gives nullopt, not a default mode.
std::optional<BackupDiagnosticMode> diagnosticModeFromRawValue(std::string_view raw) {
    if (raw == "quick") return BackupDiagnosticMode::quick;
    if (raw == "full") return BackupDiagnosticMode::full;
    return std::nullopt;
}

// An issue about a file is identified by its item, as in "fileDamaged:" followed by the item ID.
// Manifest and repository issues carry no item and use their path instead.
std::string BackupDiagnosticIssue::id() const { return rawValue(kind) + ":" + (itemID ? *itemID : path); }

// An explanation stored during the run wins and keeps the language of that moment. Without one,
// the text is built from the kind in the language current at the time of the call.
std::string BackupDiagnosticIssue::message() const {
    if (explanation) return *explanation;
    const std::string language = L10n::currentLanguageCode();
    switch (kind) {
    case BackupDiagnosticIssueKind::repositoryMissing: return L10n::localizedString("找不到备份仓库文件夹 tlenc。", language);
    case BackupDiagnosticIssueKind::manifestMissing:
        return L10n::localizedString("找不到备份清单 metadata/manifest.sqlite.tlenc。", language);
    case BackupDiagnosticIssueKind::manifestOutdated: return L10n::localizedString("备份清单格式较旧，需要重新生成。", language);
    case BackupDiagnosticIssueKind::manifestOutOfSync:
        return L10n::localizedString("备份清单与当前本地资料不一致，需要重新生成。", language);
    case BackupDiagnosticIssueKind::manifestDamaged:
        return L10n::localizedString("备份清单无法读取或校验，请检查备份文件。", language);
    case BackupDiagnosticIssueKind::fileMissing:
        return L10n::fillPlaceholders(L10n::localizedTemplate("backup.fileMissing", language, {path}), {path});
    case BackupDiagnosticIssueKind::fileDamaged:
        return L10n::fillPlaceholders(L10n::localizedTemplate("backup.fileDamaged", language, {path}), {path});
    }
    return {};
}

// Also true when the whole repository is missing, since the run then adds a manifestMissing issue
// next to repositoryMissing.
bool BackupDiagnosticReport::hasManifestIssue() const {
    for (const auto& issue : issues)
        if (issue.kind == BackupDiagnosticIssueKind::manifestMissing || issue.kind == BackupDiagnosticIssueKind::manifestOutdated ||
            issue.kind == BackupDiagnosticIssueKind::manifestOutOfSync || issue.kind == BackupDiagnosticIssueKind::manifestDamaged)
            return true;
    return false;
}

bool BackupDiagnosticReport::isRepositoryMissing() const {
    for (const auto& issue : issues)
        if (issue.kind == BackupDiagnosticIssueKind::repositoryMissing) return true;
    return false;
}

// Counts distinct items, not issues: a damaged manifest plus two damaged files gives 2, because
// the manifest issue has no item ID. Two issues about one item count once.
std::int64_t BackupDiagnosticReport::affectedItemCount() const {
    std::set<std::string> ids;
    for (const auto& issue : issues)
        if (issue.itemID) ids.insert(*issue.itemID);
    return static_cast<std::int64_t>(ids.size());
}

// The version number appears only in the two format messages; the other cases ignore it.
std::string ManifestValidationError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    const std::string version = std::to_string(version_);
    switch (case_) {
    case Case::outdatedFormat:
        return L10n::fillPlaceholders(L10n::localizedTemplate("backup.manifestOld", language, {version}), {version});
    case Case::unsupportedFutureFormat:
        return L10n::fillPlaceholders(L10n::localizedTemplate("backup.manifestNew", language, {version}), {version});
    case Case::invalidStructure: return L10n::localizedString("备份清单数据库结构不完整或校验失败。", language);
    case Case::repositoryMismatch: return L10n::localizedString("备份清单记录的仓库身份与目标仓库不一致。", language);
    case Case::itemListMismatch: return L10n::localizedString("备份清单中的文件列表与本地备份记录不一致。", language);
    case Case::recoveryDataMismatch:
        return L10n::localizedString("备份清单中的目录、标签、连接等恢复数据与当前本地资料不一致。", language);
    }
    return {};
}

// Full mode measures bytes, since files differ widely in the time they take: 50 of 200 bytes is
// 25. Quick mode, or full mode with no bytes to read, counts files and rounds down, so 1 of 3 is
// 33. With no files the work counts as complete, which also avoids dividing by zero. Both results
// are capped at 100.
int diagnosticProgressPercent(BackupDiagnosticMode mode, std::int64_t checked, std::int64_t totalFiles,
                              std::int64_t processedBytes, std::int64_t totalBytes) {
    if (mode == BackupDiagnosticMode::full && totalBytes > 0)
        return std::min(100, static_cast<int>(static_cast<double>(processedBytes) * 100.0 / static_cast<double>(totalBytes)));
    if (totalFiles == 0) return 100;
    return static_cast<int>(std::min<std::int64_t>(100, checked * 100 / totalFiles));
}

namespace {

using MVE = ManifestValidationError;

// The first failed test decides which error is reported, so the order matters: structure, format
// version, repository identity, item list, recovery tables, then the restore's own reading. A
// manifest that passes them all may still hold files or folders the restore would leave out, and
// those are returned.
RestoreSetAside checkManifest(sqlite::Connection& c, const BackupRepositoryIdentity& identity,
                                    const std::vector<BackupManifestEntry>& expected,
                   const std::stop_token& stop) {
    // Only the decrypted manifest (main), never the attached live vault.
    if (c.fetchOne<std::string>("PRAGMA main.integrity_check").value_or("") != "ok") throw MVE(MVE::Case::invalidStructure);
    // A query that fails, for instance because the table does not exist, counts as bad structure
    // just like a row count other than 1.
    try {
        if (c.fetchOne<std::int64_t>("SELECT count(*) FROM manifest_metadata").value_or(0) != 1) throw MVE(MVE::Case::invalidStructure);
    } catch (const sqlite::DatabaseError&) {
        throw MVE(MVE::Case::invalidStructure);
    }
    auto statement = c.prepare("SELECT format_version, repository_id, vault_id, key_id\nFROM manifest_metadata WHERE id = 1");
    if (!statement.step()) throw MVE(MVE::Case::invalidStructure);
    const auto version = statement.row().get<std::int64_t>(0);
    // Older and newer formats stay apart because runBackupDiagnostics records the first as an
    // issue and rethrows the second. The version is tested before the identity columns are read.
    if (version < manifestFormatVersion) throw MVE(MVE::Case::outdatedFormat, version);
    if (version > manifestFormatVersion) throw MVE(MVE::Case::unsupportedFutureFormat, version);
    if (statement.row().get<std::string>(1) != identity.repositoryID || statement.row().get<std::string>(2) != identity.vaultID ||
        statement.row().get<std::string>(3) != identity.keyID)
        throw MVE(MVE::Case::repositoryMismatch);
    // Replaces the metadata query, which was stepped once but not run to its end, so that it does
    // not stay open during the next queries.
    statement = c.prepare("SELECT 1");
    // The map points into expected and copies nothing, so expected must outlive it.
    std::map<std::string, const BackupManifestEntry*> byID;
    for (const auto& entry : expected) byID[entry.itemID] = &entry;
    // The loop below goes only from manifest rows to expected entries, so on its own it would not
    // notice an expected entry that the manifest lacks. Comparing the counts first covers that.
    // The fallback of -1 can equal no list size, not even an empty one.
    if (c.fetchOne<std::int64_t>("SELECT count(*) FROM manifest_items").value_or(-1) != static_cast<std::int64_t>(expected.size()))
        throw MVE(MVE::Case::itemListMismatch);
    statement = c.prepare(
        "SELECT item_id, content_version, managed_path, encrypted_path,\n       plaintext_size, encrypted_size, plaintext_sha256, "
        "updated_at\nFROM manifest_items");
    while (true) {
        platform::throwIfCancelled(stop);
        if (!statement.step()) break;
        const auto row = statement.row();
        BackupManifestEntry entry;
        try {
            // The values must stay in the order of both the SELECT columns and the fields of
            // BackupManifestEntry. A column that cannot be read as its type is treated as a
            // mismatch of the list.
            entry = {row.get<std::string>(0), row.get<std::int64_t>(1), row.get<std::string>(2), row.get<std::string>(3),
                     row.get<std::int64_t>(4), row.get<std::int64_t>(5), row.get<sqlite::Blob>(6), row.get<std::int64_t>(7)};
        } catch (const std::exception&) {
            throw MVE(MVE::Case::itemListMismatch);
        }
        const auto found = byID.find(entry.itemID);
        if (found == byID.end() || !(*found->second == entry)) throw MVE(MVE::Case::itemListMismatch);
    }
    // Lets go of the item query before other functions work on the same connection.
    statement = c.prepare("SELECT 1");
    try {
        verifyRecoveryTables(c);
    } catch (const std::exception&) {
        throw MVE(MVE::Case::recoveryDataMismatch);
    }
    // The restore's own reading of the same manifest: what it would refuse or leave out is not sound.
    platform::throwIfCancelled(stop);
    RestoreManifestFacts facts;
    try {
        facts = validateRestoreManifest(c, identity);
    } catch (const std::exception&) {
        throw MVE(MVE::Case::invalidStructure);
    }
    RestoreSetAside setAside;
    // Files are kept by item ID because the file loop looks them up that way; folders are kept by
    // path because they are only named in a message.
    for (const auto& entry : facts.unrestorableFiles) setAside.files.insert(entry.itemID);
    for (const auto& folder : facts.unrestorableFolders) setAside.folders.push_back(folder.managedPath);
    return setAside;
}

}  // namespace

// Decrypts the manifest container into a temporary folder, opens the result and attaches the vault
// database before checkManifest runs. The three local objects are destroyed in reverse order:
// detach, close the connection, delete the folder.
RestoreSetAside verifyManifestAgainstVault(const fs::path& manifest, std::span<const std::uint8_t> masterKey,
                                const BackupRepositoryIdentity& identity, const std::vector<BackupManifestEntry>& expected,
                                const fs::path& vaultDatabase, const std::stop_token& stop) {
    const fs::path folder = makeTemporaryCheckFolder("dw-manifest-check-");
    // Declared before the decryption starts, so the plaintext copy is also removed when anything
    // below throws. Removal errors are dropped, as a destructor must not throw.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{folder};
    const auto opened = DWEncryptedContainer::open(manifest, folder / "manifest.sqlite", masterKey, {}, stop);
    // A container can open correctly with this key and still hold some other item, so its recorded
    // ID must say it is the manifest.
    if (opened.metadata.itemID != "manifest") throw DWEncryptedContainerError(DWEncryptedContainerError::Case::invalidContainer);
    platform::throwIfCancelled(stop);
    sqlite::Connection connection = openManifestForReading(folder / "manifest.sqlite");
    // With the vault attached as source, one connection reaches both databases, which
    // checkManifest needs for comparing recovery data.
    connection.execute("ATTACH DATABASE ? AS source", vaultDatabase.string());  // read-only like main
    // Declared after the connection, so it runs while that is still open, and after checkManifest
    // has returned and its statement is gone. An exception leaving the destructor would end the
    // program, hence the catch.
    struct Detach {
        sqlite::Connection& c;
        ~Detach() {
            try {
                c.execute("DETACH DATABASE source");
            } catch (...) {
            }
        }
    } detach{connection};
    return checkManifest(connection, identity, expected, stop);
}

// What is wrong with the manifest or a single file mostly becomes an issue, and the run continues.
// Calls outside the try blocks, such as the identity reading and the path checks, end it without a
// report when they throw, as do a failed key check, cancellation, a newer manifest format and a
// manifest of another repository.
BackupDiagnosticReport runBackupDiagnostics(const fs::path& target, const std::string& vaultID, const std::string& keyID,
                                            std::span<const std::uint8_t> masterKey, const fs::path& vaultMetadata,
                                            const std::vector<BackupManifestEntry>& expected, BackupDiagnosticMode mode,
                                            const std::function<void(const BackupDiagnosticProgress&)>& progress,
                                            const std::stop_token& stop) {
    const fs::path repository = target / repositoryFolderName;
    const fs::path manifest = repository / manifestRelativePath;
    struct stat info {};
    // A manifest that cannot be examined adds 0 bytes here; its absence is reported further down.
    const std::int64_t manifestSize = ::stat(manifest.c_str(), &info) == 0 ? info.st_size : 0;
    std::int64_t totalBytes = manifestSize;
    // A negative recorded size counts as 0, so it cannot shrink the total. The loop below uses the
    // same rule for the processed bytes.
    for (const auto& entry : expected) totalBytes += std::max<std::int64_t>(entry.encryptedSize, 0);
    const std::int64_t totalFiles = static_cast<std::int64_t>(expected.size());
    std::int64_t checked = 0;
    std::int64_t processed = 0;
    // No real percentage or count is -1, so the first report is never taken for a repeat.
    int lastPercent = -1;
    std::int64_t lastChecked = -1;
    // Called for every record of a container, so it passes progress on only when the percentage or
    // the file count has changed. Forcing skips that test, and an empty callback is allowed.
    auto report = [&](bool force) {
        const int percent = diagnosticProgressPercent(mode, checked, totalFiles, processed, totalBytes);
        if (!force && percent == lastPercent && checked == lastChecked) return;
        lastPercent = percent;
        lastChecked = checked;
        if (progress) progress({checked, totalFiles, processed, totalBytes});
    };
    BackupDiagnosticReport result;
    result.mode = mode;
    // Without a repository there is nothing to check the key against, so the run ends here with a
    // full list: 3 expected files give 5 issues, one each for the repository and the manifest and
    // three for files.
    if (::lstat(repository.c_str(), &info) != 0) {
        result.issues.push_back({BackupDiagnosticIssueKind::repositoryMissing, std::nullopt, "tlenc", std::nullopt});
        for (const auto& entry : expected)
            result.issues.push_back({BackupDiagnosticIssueKind::fileMissing, entry.itemID, entry.encryptedPath, std::nullopt});
        result.issues.push_back({BackupDiagnosticIssueKind::manifestMissing, std::nullopt, manifestRelativePath, std::nullopt});
        report(true);
        result.checkedAt = std::chrono::system_clock::now();
        return result;
    }
    const auto identity = readRepositoryIdentity(target, vaultID, keyID);
    // Settled before the file loop, where an exception from a container counts as damage.
    // Otherwise a wrong key would show up as a list of damaged files.
    try {
        verifyRepositoryKey(target, masterKey);
    } catch (const std::exception&) {
        throw BackupRepositoryError(BackupRepositoryError::Case::keyValidationFailed);
    }
    ensureNoLinkedPath(manifest, target);
    std::set<std::string> unrestorable;  // files the restore would leave out: damaged, whatever their container
    // In quick mode a manifest that exists is not opened, so only its absence can be reported.
    if (::lstat(manifest.c_str(), &info) != 0) {
        result.issues.push_back({BackupDiagnosticIssueKind::manifestMissing, std::nullopt, manifestRelativePath, std::nullopt});
    } else if (mode == BackupDiagnosticMode::full) {
        try {
            // First the restore's own reading of the folder (sizes, format, container magic).
            validateRestoreRepository(target);
            auto setAside =
                verifyManifestAgainstVault(manifest, masterKey, identity, expected, vaultMetadata / "index.sqlite", stop);
            // Kept for the file loop, which reports these items as damaged. The set stays empty in
            // quick mode.
            unrestorable = std::move(setAside.files);
            if (!setAside.folders.empty()) {
                // Folder rows the restore would leave out: one issue for the manifest, naming them.
                std::string paths;
                // Joins the paths with a comma and a space, with no separator before the first.
                for (const auto& path : setAside.folders) paths += (paths.empty() ? "" : ", ") + path;
                const std::string language = L10n::currentLanguageCode();
                result.issues.push_back(
                    {BackupDiagnosticIssueKind::manifestDamaged, std::nullopt, manifestRelativePath,
                     L10n::fillPlaceholders(L10n::localizedTemplate("backup.foldersSetAside", language, {paths}), {paths})});
            }
            processed = manifestSize;
        } catch (const platform::CancellationError&) {
            // Must stand ahead of the general handler, which would otherwise record a cancelled
            // run as a damaged manifest.
            throw;
        } catch (const ManifestValidationError& error) {
            switch (error.errorCase()) {
            case MVE::Case::unsupportedFutureFormat:
            // These two end the run: the manifest comes from a newer format or belongs to another
            // repository, so comparing its files would not describe this backup.
            case MVE::Case::repositoryMismatch: throw;
            case MVE::Case::outdatedFormat:
                result.issues.push_back({BackupDiagnosticIssueKind::manifestOutdated, std::nullopt, manifestRelativePath,
                                         error.localizedDescription()});
                break;
            case MVE::Case::invalidStructure:
                result.issues.push_back({BackupDiagnosticIssueKind::manifestDamaged, std::nullopt, manifestRelativePath,
                                         error.localizedDescription()});
                break;
            // Either way the manifest could be read but differs from the local records, so both
            // share one kind and the explanation tells them apart.
            case MVE::Case::itemListMismatch:
            case MVE::Case::recoveryDataMismatch:
                result.issues.push_back({BackupDiagnosticIssueKind::manifestOutOfSync, std::nullopt, manifestRelativePath,
                                         error.localizedDescription()});
                break;
            }
        } catch (const std::exception&) {
            // Whatever else goes wrong, such as a container that does not open, lands here with a
            // fixed text instead of the exception's own.
            result.issues.push_back({BackupDiagnosticIssueKind::manifestDamaged, std::nullopt, manifestRelativePath,
                                     L10n::localizedString("备份清单无法解密、读取或认证；文件可能损坏，或者当前密钥无法解开它。",
                                                           L10n::currentLanguageCode())});
        }
    }
    // Forced, so the caller hears of progress once the manifest stage is over, even if no file
    // follows.
    report(true);
    for (const auto& entry : expected) {
        platform::throwIfCancelled(stop);
        // Path resolution and the link check stand outside the try block, so a refusal ends the
        // run and is not noted as a damaged file.
        const fs::path location = resolveRepositoryPath(entry.encryptedPath, repository);
        ensureNoLinkedPath(location, target);
        const std::int64_t bytes = std::max<std::int64_t>(entry.encryptedSize, 0);
        if (::lstat(location.c_str(), &info) != 0) {
            result.issues.push_back({BackupDiagnosticIssueKind::fileMissing, entry.itemID, entry.encryptedPath, std::nullopt});
            // A missing file still counts as checked, with its recorded size, so that progress
            // moves on past it.
            ++checked;
            processed += bytes;
            report(false);
            continue;
        }
        if (unrestorable.count(entry.itemID)) {
            // The restore would leave this file out, whatever its container holds.
            result.issues.push_back({BackupDiagnosticIssueKind::fileDamaged, entry.itemID, entry.encryptedPath, std::nullopt});
            ++checked;
            processed += bytes;
            report(false);
            continue;
        }
        try {
            // Kind and size are compared before any decryption, as the cheapest test. The data
            // comes from lstat, so a symbolic link is not a regular file here. The throws in this
            // block only serve to reach the handler that records the damage.
            if (!S_ISREG(info.st_mode) || info.st_size != entry.encryptedSize)
                throw DWEncryptedContainerError(DWEncryptedContainerError::Case::invalidContainer);
            DWEncryptedContainerMetadata metadata;
            if (mode == BackupDiagnosticMode::quick) {
                metadata = DWEncryptedContainer::readMetadata(location, masterKey);
            } else {
                // No output path is given, so the content is checked without being written out.
                // The callback adds bytes as records are read, which keeps progress moving inside
                // a large file.
                const auto opened = DWEncryptedContainer::open(
                    location, std::nullopt, masterKey,
                    [&](std::int64_t recordBytes) {
                        processed += recordBytes;
                        report(false);
                    },
                    stop);
                // The container's digest is copied into a vector because the expected one is
                // stored as a blob of variable length.
                if (std::vector<std::uint8_t>(opened.plaintextSHA256.begin(), opened.plaintextSHA256.end()) != entry.plaintextSHA256)
                    throw DWEncryptedContainerError(DWEncryptedContainerError::Case::digestMismatch);
                metadata = opened.metadata;
            }
            // Catches a container that is intact but not the expected one, for example one holding
            // content version 2 where the vault records version 3, or one stored under another
            // item's path.
            if (metadata.itemID != entry.itemID || metadata.contentVersion != entry.contentVersion ||
                static_cast<std::int64_t>(metadata.originalSize) != entry.plaintextSize)
                throw DWEncryptedContainerError(DWEncryptedContainerError::Case::invalidContainer);
        } catch (const platform::CancellationError&) {
            // The interrupted file is counted and reported before the exception goes on; no report
            // object is returned.
            ++checked;
            if (mode == BackupDiagnosticMode::quick) processed += bytes;
            report(false);
            throw;
        } catch (const std::exception&) {
            // One issue per file, whatever the cause, and the loop goes on to the next.
            result.issues.push_back({BackupDiagnosticIssueKind::fileDamaged, entry.itemID, entry.encryptedPath, std::nullopt});
        }
        ++checked;
        // In full mode the callback has already added the bytes, so adding them here would count
        // them twice.
        if (mode == BackupDiagnosticMode::quick) processed += bytes;
        report(false);
    }
    // Includes missing and damaged files, so after a complete loop it equals the number of
    // expected entries.
    result.checkedFiles = checked;
    result.checkedAt = std::chrono::system_clock::now();
    return result;
}

}  // namespace tessaril::backup
