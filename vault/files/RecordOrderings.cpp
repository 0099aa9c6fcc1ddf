/*
 * Comparison functions that decide the order of file URLs, paths, folders and store records. Text
 * ties and most final tie-breaks go through one code point comparison, so records with equal dates
 * or scores still come out in a repeatable order by id or path. Where a function has no such
 * fallback, as with depth or modification time, it returns false both ways for a tie.
 * urlsByNewestModification reads the file system while comparing; the others work on the values
 * they are given.
 */
#include "vault/files/RecordOrderings.hpp"

#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"

namespace tessaril::orderings {
namespace {

bool codePointBefore(std::string_view a, std::string_view b) { return unicode_text::compareCodePoints(a, b) < 0; }

// A path without a slash is returned whole: "a/b" gives "b", and "b" gives "b".
std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links, so a link ranks by its target's time. A file that cannot be read counts
// as infinitely old and lands last in a newest-first sort.
double modificationSeconds(const std::filesystem::path& url) {
    struct stat info {};
    if (::stat(url.c_str(), &info) != 0) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
}

}  // namespace

bool urlsByFileName(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Names the collation holds equal keep the order they came in (the sort is stable).
    return unicode_text::localizedStandardCompare(a.filename().string(), b.filename().string()) < 0;
}

bool urlsByNewestModification(const std::filesystem::path& a, const std::filesystem::path& b) {
    return modificationSeconds(a) > modificationSeconds(b);
}

bool urlsByPath(const std::filesystem::path& a, const std::filesystem::path& b) {
    return codePointBefore(a.string(), b.string());
}

bool pathsByLocalizedOrder(const std::string& a, const std::string& b) {
    return unicode_text::localizedStandardCompare(a, b) < 0;
}

// Length outranks text: "zz" comes before "aaa".
bool pathsByLengthThenText(const std::string& a, const std::string& b) {
    auto left = unicode_text::characterCount(a);
    auto right = unicode_text::characterCount(b);
    if (left != right) return left < right;
    return codePointBefore(a, b);
}

bool manualEntriesByAddedAt(const ManualBrowserEntry& a, const ManualBrowserEntry& b) {
    if (a.addedAt != b.addedAt) return a.addedAt < b.addedAt;
    return codePointBefore(a.id, b.id);
}

// Exact mirror of manualEntriesByAddedAt: the ids are swapped too, so equal times also run
// backwards.
bool manualEntriesByNewestAdded(const ManualBrowserEntry& a, const ManualBrowserEntry& b) {
    if (a.addedAt != b.addedAt) return a.addedAt > b.addedAt;
    return codePointBefore(b.id, a.id);
}

bool manualEntriesByOrder(const ManualBrowserEntry& a, const ManualBrowserEntry& b) {
    // Entries without an order become infinity, so they follow those with a finite one and sort
    // among themselves by id.
    const double left = a.order.value_or(std::numeric_limits<double>::infinity());
    const double right = b.order.value_or(std::numeric_limits<double>::infinity());
    if (left < right) return true;
    if (right < left) return false;
    return codePointBefore(a.id, b.id);
}

bool manifestEntriesByPath(const BackupManifestEntry& a, const BackupManifestEntry& b) {
    return codePointBefore(a.managedPath, b.managedPath);
}

std::size_t componentCount(const std::string& path) {
    std::size_t count = 0;
    bool inPart = false;
    for (char c : path) {
        if (c == '/') {
            inPart = false;
        } else if (!inPart) {
            // Counts a part at its first character only, so "/a//b/" gives 2: leading, doubled and
            // trailing slashes add nothing.
            inPart = true;
            ++count;
        }
    }
    return count;
}

// Shallower folders come first, so the parent "a" (1) is handled before "a/b" (2).
bool foldersByDepth(const FolderIDAndPath& a, const FolderIDAndPath& b) {
    return componentCount(a.path) < componentCount(b.path);
}

bool scannedFoldersKeptFirst(const ScannedFolder& a, const ScannedFolder& b,
                             const std::map<std::string, std::string>& recordedPathByID) {
    // A folder is kept when its marker's recorded path is where it was scanned. If "B" and "Z"
    // both carry a marker recorded at "Z", "Z" goes first despite its name.
    auto kept = [&](const ScannedFolder& folder) {
        if (!folder.marker) return false;
        auto found = recordedPathByID.find(*folder.marker);
        return found != recordedPathByID.end() && unicode_text::compareCodePoints(found->second, folder.managedPath) == 0;
    };
    const bool left = kept(a);
    const bool right = kept(b);
    if (left != right) return left;
    return codePointBefore(a.managedPath, b.managedPath);
}

bool semanticCandidatesByScore(const SemanticCandidate& a, const SemanticCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return codePointBefore(a.itemID, b.itemID);
}

bool existingEntriesForManualOrder(const ExistingEntry& a, const ExistingEntry& b) {
    if (a.folder != b.folder) return a.folder;
    if (a.folder) {
        auto result = asciiCaseInsensitiveOrder(a.name, b.name);
        if (result != Ordering::same) return result == Ordering::ascending;
        // Folders with identical names tie here and never reach the id comparison used for files.
        if (a.name == b.name) return false;
        return codePointBefore(a.name, b.name);
    }
    // Dated files precede undated ones. Past this line both have a date or neither does, so
    // checking a alone is enough to dereference both.
    if (a.modifiedAt.has_value() != b.modifiedAt.has_value()) return a.modifiedAt.has_value();
    if (a.modifiedAt && *a.modifiedAt != *b.modifiedAt) return *a.modifiedAt > *b.modifiedAt;
    return codePointBefore(a.id, b.id);
}

bool browserFolderNameOrder(const std::string& a, const std::string& b, const FileBrowserQuery& query) {
    auto result = asciiCaseInsensitiveOrder(lastComponent(a), lastComponent(b));
    if (result != Ordering::same) {
        // Descending applies only when sorting by name; under any other field folders stay
        // ascending. The full-path tie-break below ignores direction.
        const bool descending = query.sortField == FileBrowserSortField::name &&
                                query.sortDirection == BrowserSortDirection::descending;
        return descending ? result == Ordering::descending : result == Ordering::ascending;
    }
    return codePointBefore(a, b);
}

}  // namespace tessaril::orderings
