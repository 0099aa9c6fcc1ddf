/*
 * Brings a pinned model snapshot and its legal documents into the cache folder. Snapshot files are
 * collected in a staging folder, each one moved from its ".part" name only after its SHA-256
 * matches, so an interrupted install can continue where it stopped. Once all files are in place
 * and the manifest is written, the staging folder is renamed to the snapshot's name, and an older
 * folder there is set aside and restored if that fails. Legal documents are carried in the catalog
 * entry itself, checked against their digests and written straight into the repository folder.
 */
#include "models/ModelSnapshotInstaller.hpp"

#include "models/LocalModelManifest.hpp"
#include "models/ModelFiles.hpp"
#include "models/ModelSourceError.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/AtomicFile.hpp"

#include "platform/Uuid.hpp"
#include <sys/stat.h>
#include <system_error>

namespace tessaril::models {
namespace fs = std::filesystem;
namespace {


// lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
// gone.
bool pathExists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A rename within one file system is atomic and replaces an existing file, so a final name never
// shows a half-written one.
void renameThrowing(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot move " + from.string() + " to " + to.string());
    }
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

fs::path rootFor(const InstallerOptions& options, const fs::path& cacheDirectory) {
    return options.trustedRoot.empty() ? cacheDirectory : options.trustedRoot;
}

}  // namespace

fs::path ModelSnapshotInstaller::repositoryDirectory(const fs::path& cacheDirectory, const std::string& modelID) {
    return cacheDirectory / LocalModelManifest::repositoryFolderName(modelID);
}

fs::path ModelSnapshotInstaller::install(const TrustedModelDownload& entry, const fs::path& cacheDirectory,
                                         ModelDownloadSource source, const InstallerOptions& options,
                                         const ByteProgress& progress, std::stop_token stop) {
    const fs::path root = rootFor(options, cacheDirectory);
    const fs::path repository = repositoryDirectory(cacheDirectory, entry.modelID);
    const fs::path snapshot = repository / "snapshots" / entry.huggingFaceRevision;
    // A snapshot that already validates ends the call here, with no request and no staging folder.
    if (LocalModelManifest::validate(snapshot, entry.modelID, entry.revision)) return snapshot;

    // Revision and source are both part of the path, so a partial file from one source is never
    // continued with bytes from another.
    const fs::path staging = repository / ".tessaril-download" / entry.huggingFaceRevision / rawValue(source);
    ensureSafeDirectory(staging, root);

    std::int64_t total = 0;
    for (const auto& file : entry.files) total += file.size;
    std::int64_t completed = 0;
    auto report = [&](std::int64_t value) {
        if (progress) progress(value, total);
    };

    for (const auto& file : entry.files) {
        if (stop.stop_requested()) throw CancellationError();
        // Must pass before file.path is joined to the staging folder below.
        if (!file.isValid()) throw ModelSourceError(ModelSourceError::Case::catalogUnavailable);
        const fs::path target = staging / file.path;
        ensureSafeDirectory(target.parent_path(), root);
        if (isSymbolicLink(target)) throw ModelSourceError(ModelSourceError::Case::unsafePath);
        if (pathExists(target)) {
            std::string digest;
            // A read failure is swallowed on purpose: without a matching digest the file is simply
            // fetched again. Only cancellation has to get through.
            try {
                digest = fileSHA256(target, stop);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
            }
            if (digest == file.sha256) {
                completed += file.size;
                report(completed);
                continue;
            }
            // If this fails, a file left here is still replaced by the rename after the download.
            removeQuietly(target);
        }
        const fs::path partial = fs::path(target.string() + ".part");
        if (isSymbolicLink(partial)) throw ModelSourceError(ModelSourceError::Case::unsafePath);

        bool finished = false;
        // -1 stands for missing or unreadable. A size below file.size matches neither branch, and
        // the transfer resumes from it.
        const std::int64_t partialSize = pathExists(partial) ? fileSizeOrMinusOne(partial) : -1;
        // All bytes are there but the rename did not happen, for example after a stop right at the
        // end. This must be settled here: a range request starting at the file's end has nothing
        // to return and would fail.
        if (partialSize == file.size) {
            if (fileSHA256(partial, stop) == file.sha256) {
                renameThrowing(partial, target);
                finished = true;
            } else {
                removeItemThrowing(partial);
            }
        } else if (partialSize > file.size) {
            // Longer than the expected file, so it cannot be the beginning of it.
            removeItemThrowing(partial);
        }
        if (finished) {
            completed += file.size;
            report(completed);
            continue;
        }

        // Fixed for this file because `received` counts from the file's start, resumed bytes
        // included. With 300 bytes completed earlier and 50 received, 350 is reported.
        const std::int64_t base = completed;
        ModelHTTPTransfer transfer(partial, file.size, std::nullopt, [&](std::int64_t received) { report(base + received); },
                                   options.transfer);
        try {
            transfer.run(fileURL(options.hubs, source, entry.modelID, revisionFor(entry, source), file.path), stop);
        } catch (const HubAccessRefusedError& refusal) {
            throw refusal.forModel(entry.modelID);
        }
        const std::string digest = transfer.sha256() ? *transfer.sha256() : fileSHA256(partial, stop);
        if (digest != file.sha256) {
            // The partial has its full size but wrong content. If it stayed, the next install
            // would find it, hash it again and gain nothing.
            removeQuietly(partial);
            throw ModelSourceError(ModelSourceError::Case::checksum);
        }
        renameThrowing(partial, target);
        completed += file.size;
        report(completed);
    }
    // Last point at which a stop request is honoured; the exchange of folders below is not
    // interrupted by one.
    if (stop.stop_requested()) throw CancellationError();

    // Written into staging before the rename, so the snapshot appears together with the manifest.
    LocalModelManifest::write(staging, entry.modelID, entry.revision, std::string("pinned_sha256_") + rawValue(source));
    ensureSafeDirectory(snapshot.parent_path(), root);

    // rename cannot replace a folder that has contents, so the old snapshot moves aside first. The
    // random part keeps the name clear of earlier leftovers.
    const fs::path backup = repository / (".replaced-" + platform::randomUUIDUppercase());
    if (pathExists(snapshot)) renameThrowing(snapshot, backup);
    try {
        renameThrowing(staging, snapshot);
    } catch (...) {
        // Puts the old snapshot back. The plain ::rename does not throw, so the first error is the
        // one passed on.
        if (pathExists(backup)) ::rename(backup.c_str(), snapshot.c_str());
        throw;
    }
    // The new snapshot is already in place, so a backup that cannot be deleted does not fail the
    // install.
    try {
        removeTreeNoFollow(backup);
    } catch (...) {
    }
    // The now empty staging folders of this revision go too; a folder still holding another source's
    // partial files stays.
    ::rmdir(staging.parent_path().c_str());
    ::rmdir(staging.parent_path().parent_path().c_str());
    return snapshot;
}

fs::path ModelLegalDocumentInstaller::install(const TrustedModelDownload& entry, const fs::path& cacheDirectory,
                                              const fs::path& trustedRoot) {
    // An entry without LICENSE.txt is refused before any folder is created, since its path is what
    // this method returns.
    bool hasLicense = false;
    for (const auto& document : entry.legalDocuments) hasLicense = hasLicense || document.path == "LICENSE.txt";
    if (!hasLicense) throw ModelSourceError(ModelSourceError::Case::catalogUnavailable);
    const fs::path repository = ModelSnapshotInstaller::repositoryDirectory(cacheDirectory, entry.modelID);
    ensureSafeDirectory(repository, trustedRoot.empty() ? cacheDirectory : trustedRoot);
    for (const auto& document : entry.legalDocuments) {
        if (!document.hasSafePath()) throw ModelSourceError(ModelSourceError::Case::checksum);
        // Each document is checked just before it is written, so a mismatch in a later one leaves
        // the earlier ones on disk.
        if (sha256Hex(document.text) != document.sha256) throw ModelSourceError(ModelSourceError::Case::checksum);
        const fs::path target = repository / document.path;
        // No intermediate folder is created, and none may be a link out of the repository folder.
        fs::path prefix = repository;
        // Checks every step of the path: for "a/b.txt" first "a", then "a/b.txt", both inside the
        // repository folder.
        for (const auto& component : fs::path(document.path)) {
            prefix /= component;
            if (isSymbolicLink(prefix)) throw ModelSourceError(ModelSourceError::Case::unsafePath);
        }
        platform::writeFileAtomically(target, document.text);
    }
    // Written last, so it is updated only after every document has been stored.
    platform::writeFileAtomically(repository / ".tessaril-license-sources.json", encodeLegalDocuments(entry.legalDocuments));
    return repository / "LICENSE.txt";
}

}  // namespace tessaril::models
