/*
 * Turns paths into comparable forms and keeps row ids in extended attributes. Containment is
 * decided in layers: standardized cleans the text, resolvedRealPath cleans it first and then
 * follows links, and isResolvedInside compares two such results. Both marker readers share one
 * routine that treats every unusable value as absent. The writers report through a status or
 * errno, which must be turned into a state before another system call changes it. Nothing here
 * keeps state between calls.
 */
#include "vault/files/ManagedPaths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/xattr.h>
#include <vector>

#include "vault/UnicodeText.hpp"

namespace tessaril {
namespace fs = std::filesystem;

std::string pathKey(std::string_view managedPath) { return unicode_text::composedLowercased(managedPath); }

bool isRecordableFilePath(std::string_view managedPath) {
    std::size_t start = 0;
    // Each component is checked in turn, but the working-name prefix only on the last:
    // "inbox/.tessaril-x" is refused while "inbox/.tessaril-x/a.pdf" is accepted. An empty path or
    // a trailing "/" yields an empty component and is refused.
    for (;;) {
        const std::size_t slash = managedPath.find('/', start);
        const std::string_view part = managedPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return !part.starts_with(workingNamePrefix);
        start = slash + 1;
    }
}

namespace {

// A maximum of 0 means no upper limit; otherwise it counts bytes, not characters.
std::optional<std::string> readMarker(const char* path, const char* name, ssize_t maximum) {
    if (!path || !*path) return std::nullopt;
    // Markers are short: one read into a small buffer answers almost every file (a reconciliation reads
    // one per file); only a longer value asks for its size first.
    char buffer[256];
    ssize_t size = ::getxattr(path, name, buffer, sizeof buffer);
    std::string value;
    if (size >= 0) {
        value.assign(buffer, static_cast<std::size_t>(size));
    } else {
        // ERANGE means the value exists but exceeds the 256-byte buffer. Other errors, a missing
        // attribute among them, mean there is no marker.
        if (errno != ERANGE) return std::nullopt;
        size = ::getxattr(path, name, nullptr, 0);
        if (size <= 0) return std::nullopt;
        value.assign(static_cast<std::size_t>(size), '\0');
        // The value can change between the two calls. A shorter one would leave zero bytes at the
        // end of the string and a longer one fails, so only an exact match of the size is
        // accepted.
        if (::getxattr(path, name, value.data(), value.size()) != size) return std::nullopt;
    }
    if (size <= 0 || (maximum > 0 && size > maximum)) return std::nullopt;
    if (!unicode_text::isValidUTF8(value)) return std::nullopt;
    return value;
}

}  // namespace

std::int32_t writeItemIdentityMarker(const fs::path& path, std::string_view id) {
    if (path.empty()) {
        // errno is set by hand because no system call runs on this path, and
        // writeItemIdentityMarkerState reads it to choose the state.
        errno = EINVAL;
        return -1;
    }
    // Flag 0 creates the attribute or replaces an existing one, so writing a second id over the
    // first succeeds.
    return ::setxattr(path.c_str(), itemIdentityMarkerAttribute, id.data(), id.size(), 0) == 0 ? 0 : -1;
}

std::optional<std::string> readItemIdentityMarker(const fs::path& path) {
    return readMarker(path.c_str(), itemIdentityMarkerAttribute, 0);
}

std::optional<std::string> readItemIdentityMarkerAt(const char* path) {
    return readMarker(path, itemIdentityMarkerAttribute, 0);
}

bool writeDirectoryIdentityMarker(const fs::path& path, std::string_view id) {
    if (path.empty()) return false;
    return ::setxattr(path.c_str(), directoryIdentityMarkerAttribute, id.data(), id.size(), 0) == 0;
}

std::optional<std::string> readDirectoryIdentityMarker(const fs::path& path) {
    return readMarker(path.c_str(), directoryIdentityMarkerAttribute, 127);
}

std::string identityMarkerState(std::int32_t status, int error) {
    if (status == 0) return "verified";
    if (error == ENOTSUP) return "unsupported";
    return "failed";
}

std::string writeItemIdentityMarkerState(const fs::path& path, std::string_view id) {
    // The write is a statement of its own, so that the errno passed on the next line is the one it
    // left.
    errno = 0;
    std::int32_t status = writeItemIdentityMarker(path, id);
    return identityMarkerState(status, errno);
}

namespace {

// True when the text needs no standardising: no empty, "." or ".." component and no trailing "/".
bool isAlreadyStandard(const std::string& text) {
    if (text.empty()) return false;
    if (text.size() > 1 && text.back() == '/') return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - start;
        // An empty component at position 0 is the leading "/" of an absolute path and is allowed;
        // a later one comes from "//". The path "/" also fails here, takes the slower route and
        // comes out unchanged.
        if (start > 0 && length == 0) return false;
        if (length == 1 && text[start] == '.') return false;
        if (length == 2 && text[start] == '.' && text[start + 1] == '.') return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

fs::path standardized(const fs::path& path) {
    if (isAlreadyStandard(path.native())) return path;
    // Normalising keeps a trailing separator, so "a/b/../c/" becomes "a/c/" and the loop below
    // trims it to "a/c". The size test there keeps "/" from becoming empty.
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

std::optional<fs::path> resolvedRealPath(const fs::path& path) {
    fs::path absolute = standardized(fs::absolute(path));
    fs::path existing = absolute;
    // Holds the names taken off the end, deepest first. For "/v/inbox/2024/x" with only "/v/inbox"
    // present it holds "x", "2024", and the reversed loop appends them as "2024/x".
    std::vector<fs::path> rest;
    for (;;) {
        char buffer[PATH_MAX];
        if (::realpath(existing.c_str(), buffer)) {
            fs::path result(buffer);
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) result /= *it;
            return standardized(result);
        }
        // Only the root is left, so there is no shorter path to try. This test also ends the loop.
        if (!existing.has_relative_path()) return std::nullopt;
        rest.push_back(existing.filename());
        existing = existing.parent_path();
    }
}

bool isResolvedInside(const fs::path& path, const fs::path& root, bool allowRoot) {
    auto resolvedRoot = resolvedRealPath(root);
    auto resolved = resolvedRealPath(path);
    if (!resolvedRoot || !resolved) return false;
    const std::string rootText = resolvedRoot->string();
    const std::string text = resolved->string();
    if (text == rootText) return allowRoot;
    // The root "/" already ends in a separator; adding another would give "//", which no resolved
    // path begins with.
    const std::string prefix = rootText == "/" ? rootText : rootText + "/";
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace tessaril
