/*
 * Rebuilds the centre's state at start-up from the state file, the vault's records and the folders
 * on disk, and later checks installed artifacts against them. restore fills definitions_,
 * snapshots_ and installedDirectories_, which the other methods here read, so it has to run first.
 * verifyInstalledManifests looks for missing files and returns the ids that need a download, while
 * deepVerify hashes one artifact and stores the verdict in its snapshot. These methods take mutex_
 * themselves, and deepVerify gives it up while it hashes.
 */
#include "models/DownloadCenter.hpp"
#include "vault/VaultStore.hpp"

#include "models/DownloadCenterCodec.hpp"
#include "models/LocalModelManifest.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

// Start-up restore, the periodic installed-artifact check and deep verification.
namespace tessaril::models {
namespace fs = std::filesystem;
namespace {

// Gives a folder one spelling so that paths can be compared as text: "/a/b/../c/" becomes "/a/c".
// The work is purely lexical, so links are not resolved. The size test keeps the root "/" from
// shrinking to an empty string.
std::string folderPath(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool hasPrefix(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The folder is a direct child of the definition's snapshots folder named after its version.
bool hasInstalledLayout(const fs::path& folder, const DownloadArtifactDefinition& definition) {
    const fs::path normal = fs::path(folderPath(folder));
    // The name only has to begin with the version, so the short version "9c4f520" accepts a folder
    // named with a longer hash that starts that way. A trailing separator must be gone first,
    // because parent_path of "a/b/" is "a/b" and not "a".
    return normal.parent_path() == fs::path(folderPath(definition.snapshotsDirectory())) &&
           hasPrefix(normal.filename().string(), definition.version);
}

}  // namespace

// Saving a record is best effort: with no vault or a throwing one the caller carries on, and the
// snapshot still holds the result.
void DownloadCenter::saveRecordQuietly(const DependencyArtifactRecord& record) {
    if (!vaultStore_) return;
    try {
        vaultStore_->saveDependencyArtifact(record);
    } catch (...) {
    }
}

// Returns a copy, so the caller can go on using it after the lock is released.
std::optional<DownloadArtifactDefinition> DownloadCenter::definition(const std::string& artifactID) const {
    std::lock_guard lock(mutex_);
    const auto found = definitions_.find(artifactID);
    if (found == definitions_.end()) return std::nullopt;
    return found->second;
}

// Holds mutex_ throughout, so other threads do not see a half-restored centre. For each definition
// it takes the saved snapshot, refreshes it from the definition, settles statuses that a restart
// interrupts, and then compares the result with the vault and the disk.
void DownloadCenter::restore(const fs::path& stateFileURL, const std::vector<DownloadArtifactDefinition>& definitions,
                             VaultStore* recorder) {
    std::lock_guard lock(mutex_);
    storageURL_ = stateFileURL;
    vaultStore_ = recorder;
    installedDirectories_.clear();
    // Finds the log beside the state file, so storageURL_ must be set before this call.
    pruneLogLocked();
    definitions_.clear();
    for (const auto& definition : definitions) definitions_[definition.id] = definition;

    {
        std::ifstream stream(stateFileURL, std::ios::binary);
        if (stream) {
            std::ostringstream buffer;
            buffer << stream.rdbuf();
            try {
                // Decoding goes into a local map, so a damaged file that makes it throw leaves
                // snapshots_ as it was.
                std::map<std::string, DownloadArtifactSnapshot> loaded;
                // A damaged file naming an artifact twice keeps the later snapshot.
                for (auto& snapshot : decodePersistedState(buffer.str())) loaded[snapshot.id] = std::move(snapshot);
                snapshots_ = std::move(loaded);
            } catch (...) {
            }
        }
    }

    const std::string missingAutomatic = "模型文件缺失或未通过轻量校验，将自动重新下载。";
    const std::string missingExplicit = "模型文件缺失，需要重新下载。";
    // A loaded snapshot whose id has no definition is not visited here. It stays in snapshots_ and
    // is still saved and published.
    for (const auto& [id, definition] : definitions_) {
        DownloadArtifactSnapshot s;
        if (auto it = snapshots_.find(id); it != snapshots_.end()) {
            s = it->second;
        } else {
            s.id = definition.id;
            s.source = definition.source;
            s.updatedAt = now();
        }
        s.name = definition.name;
        s.modelID = definition.modelID;
        s.version = definition.version;
        // An installed, paused or partly downloaded artifact must have come from somewhere, so one
        // saved without a source is taken to be from Hugging Face. A queued one with 0 bytes keeps
        // its choice open.
        if (!s.selectedSource && (s.status == DownloadArtifactStatus::installed || s.status == DownloadArtifactStatus::paused ||
                                  s.downloadedBytes >= 1)) {
            s.selectedSource = ModelDownloadSource::huggingFace;
            s.sourceRevision = definition.version;
        }
        // The page shown follows the source in use, then the preferred one, and is blank while
        // neither names a source.
        if (s.selectedSource) {
            s.source = pageURL(*s.selectedSource, definition.modelID);
        } else if (s.sourcePreference && preferredSource(*s.sourcePreference)) {
            s.source = pageURL(*preferredSource(*s.sourcePreference), definition.modelID);
        } else {
            s.source.clear();
        }
        // A flag saved in the middle of a source change would otherwise stay set after the
        // restart.
        s.isChangingSource = false;

        const bool explicitOnly = explicitOnlyArtifactIDs().count(id) > 0;
        switch (s.status) {
        case DownloadArtifactStatus::queued:
        case DownloadArtifactStatus::downloading:
            // No transfer outlives the process, so an interrupted download returns to the queue,
            // where verifyInstalledManifests picks up ids that are not yet armed.
            s.status = DownloadArtifactStatus::queued;
            s.clearLastError();
            break;
        case DownloadArtifactStatus::failed: {
            // A deep verification's failure, as worded in the interface language of this start.
            const std::string deepPrefix = L10n::localizedString("深度校验", L10n::currentLanguageCode());
            const bool deepFailure = s.lastError && !deepPrefix.empty() && s.lastError->rfind(deepPrefix, 0) == 0;
            // An ordinary failure is demoted so that verifyInstalledManifests can queue it again.
            // A deep verification failure stays failed, and the candidate check below relies on
            // that being the sole way to arrive there with this status.
            if (!deepFailure) {
                s.status = DownloadArtifactStatus::notInstalled;
                s.nextRetryAt.reset();
            }
            break;
        }
        case DownloadArtifactStatus::stopped:
            // A stop outlasts a restart only for explicit-only artifacts. Others become
            // notInstalled and are queued again by the next check.
            if (!explicitOnly) s.status = DownloadArtifactStatus::notInstalled;
            break;
        default: break;
        }

        std::optional<DependencyArtifactRecord> record;
        if (vaultStore_) {
            try {
                record = vaultStore_->fetchDependencyArtifact(id);
            } catch (...) {
            }
        }
        std::optional<fs::path> candidate;
        // A record for this model and revision has the last word. If it names no folder, or one
        // with the wrong layout, the candidate stays empty and the cache is not searched. The
        // search runs when there is no record, when reading it threw, or when it belongs to
        // another model or revision.
        if (record && record->modelID == definition.modelID && record->revision == definition.version) {
            if (record->installedDirectoryPath) {
                // The folder as a URL would give it: normalised, without a trailing separator.
                const fs::path folder(folderPath(*record->installedDirectoryPath));
                if (hasInstalledLayout(folder, definition)) candidate = folder;
            }
        } else {
            candidate = LocalModelManifest::installedSnapshot(definition.cacheDirectory, definition.modelID, definition.version);
        }

        bool done = false;
        // The folder is registered although its content failed verification, so that deepVerify
        // can be run on it again. The failed status and its message stay.
        if (candidate && s.status == DownloadArtifactStatus::failed) {
            installedDirectories_[id] = fs::path(folderPath(*candidate));
            done = true;
        } else if (candidate && s.status == DownloadArtifactStatus::installed && record && record->installedDirectoryPath &&
                   *record->installedDirectoryPath == candidate->string()) {
            // Snapshot and record agree on the folder, so it is accepted without looking at its
            // files; verifyInstalledManifests checks those later. The paths are compared as exact
            // text, so a recorded "/m/abc/" differs from the candidate "/m/abc" and goes through
            // the inspection below.
            installedDirectories_[id] = fs::path(folderPath(*candidate));
            done = true;
        } else if (candidate) {
            const auto inspection = LocalModelManifest::inspect(*candidate);
            // Whatever the saved status, a folder that can be inspected is adopted as installed,
            // which spares a download. A recorded fingerprint must match; where none was recorded,
            // the inspected one is accepted and saved.
            if (inspection && (!record || !record->manifestFingerprint || *record->manifestFingerprint == inspection->fingerprint)) {
                installedDirectories_[id] = fs::path(folderPath(*candidate));
                saveRecordQuietly({id, definition.modelID, definition.version, candidate->string(), inspection->fingerprint});
                s.status = DownloadArtifactStatus::installed;
                s.fractionCompleted = 1.0;
                s.downloadedBytes = inspection->totalBytes;
                s.totalBytes = inspection->totalBytes;
                s.fileCount = inspection->fileCount;
                s.fingerprint = inspection->fingerprint;
                s.downloadedAt = inspection->createdAt;
                s.clearLastError();
                done = true;
            }
        }
        // Withdraws an installed status that no folder backs up. The record is rewritten without
        // folder or fingerprint, so the next start finds a matching record with no candidate and
        // does not search the cache.
        if (!done && s.status == DownloadArtifactStatus::installed) {
            installedDirectories_.erase(id);
            s.status = DownloadArtifactStatus::notInstalled;
            s.fractionCompleted = 0;
            s.setLastError(L10n::LocalizedMessage::key(explicitOnly ? missingExplicit : missingAutomatic));
            s.downloadedBytes = 0;
            s.totalBytes.reset();
            s.fileCount = 0;
            s.fingerprint.reset();
            s.downloadedAt.reset();
            saveRecordQuietly({id, definition.modelID, definition.version, std::nullopt, std::nullopt});
        }
        snapshots_[id] = s;
    }
    // Saving and publishing wait until the loop is done, so observers get one list with every
    // definition settled. The changes above bypass updateSnapshot and therefore add nothing to the
    // log.
    saveStateQuietly();
    publishSnapshots();
}

// Gives the repository folder that holds the installed snapshot, or nothing if the artifact is
// unknown, not installed, or installed outside that folder.
std::optional<fs::path> DownloadCenter::installedRepositoryDirectory(const std::string& artifactID) {
    std::lock_guard lock(mutex_);
    const auto definition = definitions_.find(artifactID);
    const auto installed = installedDirectories_.find(artifactID);
    if (definition == definitions_.end() || installed == installedDirectories_.end()) return std::nullopt;
    const fs::path repository(folderPath(definition->second.repositoryDirectory()));
    std::string prefix = repository.string();
    // The closing separator makes the test respect whole folder names; without it "/m/a" would
    // also match "/m/ab/snapshots/x".
    if (prefix.empty() || prefix.back() != '/') prefix += "/";
    if (!hasPrefix(folderPath(installed->second), prefix)) return std::nullopt;
    // The folder as the file manager opens it: a final link to a folder counts as that folder.
    struct stat info {};
    if (::stat(repository.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return repository;
}

// Compares each snapshot with what is on disk and arms the artifacts that should be downloaded.
// Every id it returns is queued and in explicitlyArmed_ by then. Files are only checked for
// presence here; their content is left to deepVerify.
std::vector<std::string> DownloadCenter::verifyInstalledManifests() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    const auto definitions = definitions_;
    for (const auto& [id, definition] : definitions) {
        // A repair or source change may be replacing these files right now, so the artifact is not
        // judged in the middle of it.
        if (repairsInProgress_.count(id) || sourceChangesInProgress_.count(id)) continue;
        const auto found = snapshots_.find(id);
        if (found == snapshots_.end()) continue;
        const DownloadArtifactSnapshot s = found->second;
        const bool explicitOnly = explicitOnlyArtifactIDs().count(id) > 0;
        switch (s.status) {
        case DownloadArtifactStatus::downloading:
        case DownloadArtifactStatus::verifying:
        case DownloadArtifactStatus::paused:
        case DownloadArtifactStatus::stopped: break;
        case DownloadArtifactStatus::queued:
            // An armed id has already been handed out, so repeated checks do not return the same
            // queued artifact twice.
            if (!explicitlyArmed_.count(id)) {
                explicitlyArmed_.insert(id);
                result.push_back(id);
            }
            break;
        case DownloadArtifactStatus::notInstalled:
            if (explicitOnly) break;
            // markWaiting keeps the last error, so the missing-files message set by restore stays
            // visible while the artifact waits. markQueued would clear it.
            markWaiting(id, true);
            explicitlyArmed_.insert(id);
            result.push_back(id);
            break;
        case DownloadArtifactStatus::failed:
            // Three kinds of failure are left alone: a failed deep verification, one with a retry
            // time already set, and that of an explicit-only artifact.
            if (s.recordsDeepVerificationFailure() || s.nextRetryAt || explicitOnly) break;
            markQueued(id, true);
            explicitlyArmed_.insert(id);
            result.push_back(id);
            break;
        case DownloadArtifactStatus::installed: {
            bool passes = false;
            // The loop body runs once and serves as a way out: each failed check breaks with
            // passes still false.
            do {
                const auto installed = installedDirectories_.find(id);
                if (installed == installedDirectories_.end()) break;
                const fs::path folder = installed->second;
                std::optional<std::string> recorded;
                if (vaultStore_) {
                    try {
                        if (auto record = vaultStore_->fetchDependencyArtifact(id)) recorded = record->installedDirectoryPath;
                    } catch (...) {
                    }
                    // With a vault, a missing record or a failed read counts as not installed,
                    // even if the files are there. Without a vault the folder stands in for its
                    // own record.
                    if (!recorded) break;
                } else {
                    recorded = folder.string();
                }
                if (folder.string() != *recorded) break;
                if (!hasInstalledLayout(folder, definition)) break;
                LocalModelManifest::Manifest manifest;
                try {
                    manifest = LocalModelManifest::read(folder);
                } catch (...) {
                    break;
                }
                // An empty file list is refused because the loop below would find nothing missing
                // and let it pass.
                if (manifest.formatVersion != 2 || manifest.modelID != definition.modelID || manifest.revision != definition.version ||
                    manifest.files.empty()) {
                    break;
                }
                const std::string base = folderPath(folder);
                bool allPresent = true;
                for (const auto& file : manifest.files) {
                    // Normalising before the prefix test catches entries that climb out of the
                    // folder: under "/m/s/abc" the entry "../x" becomes "/m/s/x" and is refused.
                    // stat follows links, so a link to an existing file counts as present and a
                    // dangling one does not.
                    const fs::path joined = (fs::path(base) / file.path).lexically_normal();
                    struct stat info {};
                    if (!hasPrefix(joined.string(), base + "/") || ::stat(joined.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
                        allPresent = false;
                        break;
                    }
                }
                passes = allPresent;
            } while (false);
            if (passes) break;
            installedDirectories_.erase(id);
            const auto message = L10n::LocalizedMessage::key(explicitOnly ? "模型文件缺失，需要重新下载。" : "模型文件缺失，将自动重新下载。");
            // Besides the progress, the chosen source and its revision are dropped, so the next
            // download is not tied to where the lost files came from.
            updateSnapshot(id, true, LogRule::always, [&](auto& snapshot) {
                snapshot.status = explicitOnly ? DownloadArtifactStatus::notInstalled : DownloadArtifactStatus::queued;
                snapshot.fractionCompleted = 0;
                snapshot.downloadedBytes = 0;
                snapshot.totalBytes.reset();
                snapshot.fileCount = 0;
                snapshot.fingerprint.reset();
                snapshot.downloadedAt.reset();
                snapshot.selectedSource.reset();
                snapshot.sourceRevision.reset();
                snapshot.setLastError(message);
            });
            saveRecordQuietly({id, definition.modelID, definition.version, std::nullopt, std::nullopt});
            if (!explicitOnly) {
                explicitlyArmed_.insert(id);
                result.push_back(id);
            }
            break;
        }
        }
    }
    return result;
}

// True means that the hashes passed and, where there is a vault, that its record matches too. An
// unknown id returns false and changes nothing; the other false results also mark the artifact as
// failed.
bool DownloadCenter::deepVerify(const std::string& artifactID) {
    std::unique_lock lock(mutex_);
    const auto definitionIt = definitions_.find(artifactID);
    if (definitionIt == definitions_.end()) return false;
    // Definition and folder are copied because the maps may change while the lock is released for
    // hashing.
    const DownloadArtifactDefinition definition = definitionIt->second;
    const auto installed = installedDirectories_.find(artifactID);
    if (installed == installedDirectories_.end()) {
        markDeepVerificationFailed(artifactID, true);
        return false;
    }
    const fs::path folder = installed->second;
    // The cheaper checks come first, so a folder with the wrong layout or an invalid manifest
    // fails before any hashing.
    if (!hasInstalledLayout(folder, definition) || !LocalModelManifest::validate(folder, definition.modelID, definition.version)) {
        markDeepVerificationFailed(artifactID, true);
        return false;
    }
    const auto inspection = LocalModelManifest::inspect(folder);
    bool recordMatches = true;
    if (vaultStore_) {
        try {
            const auto record = vaultStore_->fetchDependencyArtifact(artifactID);
            const std::optional<std::string> fingerprint = inspection ? std::optional(inspection->fingerprint) : std::nullopt;
            // Folder and fingerprint must both equal the record, so files that are sound in
            // themselves but differ from those recorded at installation still fail. With no vault,
            // recordMatches stays true.
            recordMatches = record && record->installedDirectoryPath && *record->installedDirectoryPath == folder.string() &&
                            record->manifestFingerprint == fingerprint;
        } catch (...) {
            recordMatches = false;
        }
    }
    // The re-hashing runs with the centre free for other work.
    lock.unlock();
    bool deepPasses = false;
    try {
        deepPasses = LocalModelManifest::verify(folder, definition.modelID, definition.version);
    } catch (...) {
        deepPasses = false;
    }
    // The marks below change the snapshot, save it and publish it, all of which need mutex_ held
    // again.
    lock.lock();
    if (recordMatches && deepPasses) {
        markVerified(artifactID, true);
        return true;
    }
    markDeepVerificationFailed(artifactID, true);
    return false;
}

}  // namespace tessaril::models
