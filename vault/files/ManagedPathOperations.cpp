// Managed paths and identity markers: the store's conversions between managed paths and URLs, the
// dated inbox folders of single-file imports, untitled note names, the folder-tree check, and the
// process-wide seams that the note operations fill.

#include <sys/stat.h>

#include <ctime>
#include <mutex>

#include "platform/Log.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/FileTreeWalk.hpp"
#include "vault/files/StoreErrors.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

// One lock guards all three seams. The function-local static is built on first use, so a setter
// called during static initialisation of another file still finds a constructed mutex.
std::mutex& filesSeamMutex() {
    static std::mutex mutex;
    return mutex;
}
// Hands out a reference to the stored callback, so a caller must hold filesSeamMutex() for as long
// as it uses that reference. The two accessors below follow the same rule.
VaultStore::ParsedNoteBuilder& parsedNoteBuilderSeam() {
    static VaultStore::ParsedNoteBuilder builder;
    return builder;
}
VaultStore::NoteImageLinkSnapshotter& noteImageLinkSnapshotterSeam() {
    static VaultStore::NoteImageLinkSnapshotter snapshotter;
    return snapshotter;
}
VaultStore::MarkdownNoteImageImporter& markdownNoteImageImporterSeam() {
    static VaultStore::MarkdownNoteImageImporter importer;
    return importer;
}

// The trailing "/" makes the prefix test stop at a component boundary: with files at "/v/files",
// the path "/v/files-old/a" does not pass as a child.
std::string rootPrefix(const fs::path& filesURL) { return standardized(filesURL).string() + "/"; }

bool beginsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// MARK: - Seams

void VaultStore::setParsedNoteBuilder(ParsedNoteBuilder builder) {
    std::lock_guard lock(filesSeamMutex());
    parsedNoteBuilderSeam() = std::move(builder);
}

void VaultStore::setNoteImageLinkSnapshotter(NoteImageLinkSnapshotter snapshotter) {
    std::lock_guard lock(filesSeamMutex());
    noteImageLinkSnapshotterSeam() = std::move(snapshotter);
}

void VaultStore::setMarkdownNoteImageImporter(MarkdownNoteImageImporter importer) {
    std::lock_guard lock(filesSeamMutex());
    // Replaces whichever importer was set before. Setting an empty one turns the image step off,
    // since importMarkdownNoteImages calls the importer only when it holds a target.
    markdownNoteImageImporterSeam() = std::move(importer);
}

namespace files_seams {
VaultStore::ParsedNoteBuilder parsedNoteBuilder() {
    // The returned copy is made before the lock is released, so the caller can run it while
    // another thread replaces the seam.
    std::lock_guard lock(filesSeamMutex());
    return parsedNoteBuilderSeam();
}
VaultStore::NoteImageLinkSnapshotter noteImageLinkSnapshotter() {
    std::lock_guard lock(filesSeamMutex());
    return noteImageLinkSnapshotterSeam();
}
}  // namespace files_seams

void VaultStore::importMarkdownNoteImages(const fs::path& sourceNote, const fs::path& copiedNote) {
    // The extension is lower-cased first, so "Note.MD" counts as Markdown. Files with other
    // extensions return here and are never read.
    std::string extension = unicode_text::composedLowercased(sourceNote.extension().string());
    if (extension != ".md" && extension != ".markdown" && extension != ".mdown") return;
    // A note that cannot be read as UTF-8 fails the import of that note.
    const std::string text = FileManager::defaultManager()->contentsOfFile(copiedNote);
    // The text is loaded only for this check. The importer gets the two paths, not the text.
    if (!unicode_text::isValidUTF8(text)) {
        throw std::filesystem::filesystem_error("the note is not UTF-8 text", copiedNote,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    // The callback is copied under the lock and run after it is released. Calling it inside the
    // block would hold up every other seam user, and an importer that touched a seam itself would
    // deadlock on the non-recursive mutex.
    MarkdownNoteImageImporter importer;
    {
        std::lock_guard lock(filesSeamMutex());
        importer = markdownNoteImageImporterSeam();
    }
    if (importer) importer(sourceNote, copiedNote);
}

// MARK: - Paths

fs::path VaultStore::managedFileURL(const std::string& path) const {
    // Joining with an absolute path drops filesURL_ altogether, and ".." can climb out of it, so
    // the test has to come after standardising. "inbox/../../x" ends beside files/ and is
    // rejected; an empty path gives files/ itself, which lacks the prefix's final "/" and is
    // rejected too.
    const fs::path url = standardized(filesURL_ / fs::path(path));
    if (!beginsWith(url.string(), rootPrefix(filesURL_))) store_errors::invalidManagedPath();
    return url;
}

fs::path VaultStore::containedFileURL(const std::string& path) const {
    fs::path url = managedFileURL(path);
    // managedFileURL compares text only and cannot see a symbolic link. This second test follows
    // links, so a path below files/ whose real location is elsewhere is rejected.
    if (!isResolvedInside(url, filesURL_)) store_errors::invalidManagedPath();
    return url;
}

std::string VaultStore::managedPath(const fs::path& url) const {
    // The inverse of managedFileURL: with files at "/v/files", "/v/files/inbox/a.pdf" gives
    // "inbox/a.pdf". The files folder itself has no managed path.
    const std::string text = standardized(url).string();
    const std::string prefix = rootPrefix(filesURL_);
    if (!beginsWith(text, prefix) || text.size() == prefix.size()) store_errors::invalidManagedPath();
    return text.substr(prefix.size());
}

fs::path VaultStore::directoryURL(const std::string& path) const {
    // A test of the raw text alone: "inbox2" fails here, but "inbox/../other" passes and is caught
    // only by the comparison of resolved paths below.
    if (path != "inbox" && !beginsWith(path, "inbox/")) store_errors::invalidManagedPath();
    const fs::path inbox = filesURL_ / "inbox";
    std::error_code error;
    // The status is read without following links, so an inbox that is itself a link is not
    // accepted as a folder. A failed read is reported with its system error, apart from the
    // invalid-path case.
    auto inboxStatus = fs::symlink_status(inbox, error);
    if (error) throw fs::filesystem_error("cannot read the inbox folder", inbox, error);
    if (inboxStatus.type() != fs::file_type::directory) store_errors::invalidManagedPath();
    const fs::path url = managedFileURL(path);
    auto resolved = resolvedRealPath(url);
    // Both sides are resolved before they are compared, because links above the vault would
    // otherwise change one text and not the other.
    auto resolvedInbox = resolvedRealPath(inbox);
    if (!resolved || !resolvedInbox) store_errors::invalidManagedPath();
    if (*resolved != *resolvedInbox && !beginsWith(resolved->string(), resolvedInbox->string() + "/")) store_errors::invalidManagedPath();
    // The entry itself must be a folder: a link to a folder, even one inside the inbox, is none.
    auto status = fs::symlink_status(url, error);
    if (error || status.type() != fs::file_type::directory) store_errors::invalidManagedPath();
    return url;
}

// The folder follows the local calendar day, not UTC: a local date of 5 March 2024 gives
// inbox/2024/03/05. The zero padding keeps the names in date order when sorted as text.
fs::path VaultStore::ensureInboxDayDirectory(platform::Clock::WallTime date) {
    std::time_t seconds = static_cast<std::time_t>(platform::epochSecondsTruncated(date));
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char year[16], month[16], day[16];
    std::snprintf(year, sizeof year, "%04d", parts.tm_year + 1900);
    std::snprintf(month, sizeof month, "%02d", parts.tm_mon + 1);
    std::snprintf(day, sizeof day, "%02d", parts.tm_mday);
    const fs::path folder = filesURL_ / "inbox" / year / month / day;
    // Checked before anything is created. The day folder may not exist yet, so its existing part
    // is resolved; a year or month folder that links out of the inbox stops the import here.
    if (!isResolvedInside(folder, filesURL_ / "inbox")) store_errors::invalidManagedPath();
    fileManager_->createDirectory(folder);
    return folder;
}

fs::path VaultStore::untitledNoteName(const fs::path& folder) const {
    const std::string code = L10n::currentLanguageCode();
    // The first candidate has no number and the second carries 2. Nothing is created here, so the
    // name is free only as of this check.
    for (long long n = 1;; ++n) {
        std::string name = n == 1 ? L10n::localizedString("未命名笔记.md", code)
                                  : L10n::fillPlaceholders(L10n::localizedTemplate("vault.untitledNoteNumbered", code,
                                                                                   {std::to_string(n)}),
                                                           {std::to_string(n)});
        fs::path candidate = folder / name;
        struct stat info {};
        // lstat does not follow links, so a link with a missing target still counts as a taken
        // name.
        if (::lstat(candidate.c_str(), &info) != 0) return candidate;
    }
}

void VaultStore::checkFolderTree(const fs::path& url) const {
    struct stat info {};
    if (::lstat(url.c_str(), &info) != 0) {
        throw fs::filesystem_error("cannot read", url, std::error_code(errno, std::generic_category()));
    }
    // A link is refused even when it points to an ordinary file. Sockets, pipes and devices are
    // refused as well, which leaves regular files and folders.
    if (S_ISLNK(info.st_mode) || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) store_errors::invalidManagedPath();
    if (!S_ISDIR(info.st_mode)) return;
    FileTreeWalker walker(url, false, FileTreeWalker::Unreadable::fail);
    if (!walker.valid()) store_errors::invalidManagedPath();
    // A single entry of another type, at whatever depth the walk reaches it, rejects the whole
    // tree.
    while (auto entry = walker.next()) {
        if (entry->type != FileTreeWalker::Type::regular && entry->type != FileTreeWalker::Type::directory) store_errors::invalidManagedPath();
    }
}

}  // namespace tessaril
