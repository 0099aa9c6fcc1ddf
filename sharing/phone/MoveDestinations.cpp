/*
 * Filters candidate folders down to those that can take the selected items. The selection is
 * checked first, and a single bad item empties the result; after that a bad candidate is merely
 * skipped. Both kinds of path are joined to the resolved root and standardized, so the later tests
 * can compare plain strings.
 */
#include "sharing/phone/MoveDestinations.hpp"

#include <sys/stat.h>

#include <set>

#include "vault/files/ManagedPaths.hpp"

namespace tessaril {
namespace fs = std::filesystem;
namespace {

// Accepts relative paths that are "inbox" or start with "inbox/", so "inboxes/a" fails. Dot
// components are refused anywhere, which keeps a path from climbing out of the inbox once it is
// joined to the root.
bool isWellFormed(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component == "." || component == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return path == "inbox" || path.rfind("inbox/", 0) == 0;
}

bool hasPrefix(const std::string& path, const std::string& prefix) { return path.rfind(prefix, 0) == 0; }

}  // namespace

bool existsWithoutSymbolicLinks(const fs::path& url) {
    struct stat info {};
    // lstat looks at the item itself, so a link is refused even when its target exists.
    if (::lstat(url.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
    std::error_code error;
    const fs::path resolved = fs::canonical(url, error);
    if (error) return false;
    // canonical() follows links in every component; a difference from the standardized input means
    // one of the parents was a link.
    return standardized(resolved) == standardized(url);
}

std::vector<std::string> validMoveDestinations(const std::vector<std::string>& selectedPaths, const fs::path& givenRoot,
                                               const std::vector<std::string>& candidates) {
    if (selectedPaths.empty()) return {};
    // Links are refused inside the managed tree only: a vault kept below a linked folder (a linked home or
    // data folder) is judged from its real location.
    std::error_code rootError;
    fs::path filesRoot = fs::canonical(givenRoot, rootError);
    if (rootError) filesRoot = givenRoot;
    // A set drops repeats, so a smaller size reveals a path that was selected twice.
    if (std::set<std::string>(selectedPaths.begin(), selectedPaths.end()).size() != selectedPaths.size()) return {};
    const std::string inbox = standardized(filesRoot / "inbox").string();
    const std::string inboxPrefix = inbox + "/";
    std::vector<std::string> selected;
    for (const auto& path : selectedPaths) {
        if (!isWellFormed(path)) return {};
        selected.push_back(standardized(filesRoot / path).string());
    }
    // Refuses a selection holding both a folder and something inside it, such as "inbox/a" and
    // "inbox/a/b". The added slash keeps the sibling "inbox/ab" from matching.
    for (const auto& a : selected)
        for (const auto& b : selected)
            if (&a != &b && hasPrefix(a, b + "/")) return {};
    // The prefix ends in a slash, so the inbox folder itself cannot be selected, though it can be
    // a destination below.
    for (const auto& url : selected)
        if (!hasPrefix(url, inboxPrefix) || !existsWithoutSymbolicLinks(url)) return {};

    std::vector<std::string> result;
    for (const auto& candidate : candidates) {
        if (!isWellFormed(candidate)) continue;
        const std::string url = standardized(filesRoot / candidate).string();
        if (url != inbox && !hasPrefix(url, inboxPrefix)) continue;
        struct stat info {};
        if (!existsWithoutSymbolicLinks(url) || ::stat(url.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        bool valid = true;
        for (const auto& item : selected) {
            // An item cannot move into itself, into its own subtree, or to the folder it is
            // already in. For "inbox/a/b" this rules out "inbox/a/b", "inbox/a/b/c" and "inbox/a",
            // while "inbox" stays valid.
            if (url == item || hasPrefix(url, item + "/") || url == fs::path(item).parent_path().string()) {
                valid = false;
                break;
            }
        }
        if (valid) result.push_back(candidate);
    }
    return result;
}

}  // namespace tessaril
