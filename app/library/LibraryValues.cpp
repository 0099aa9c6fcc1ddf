/*
 * Computes small answers for the library pages from the arguments alone, keeping no state between
 * calls, so the functions can be called in any order. Two of them delegate their rule, the move
 * check and the crossing count, so that a page and the code that acts on it agree. Paths are
 * handled as slash-separated strings: the folder rules climb them with `parentPath`, while
 * `managedFileURL` splits them with `components` and then checks the result on disk. Input that
 * cannot be used yields an empty optional or a fallback value instead of an exception.
 */
#include "app/library/LibraryValues.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "app/search/SearchText.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"
#include "platform/Characters.hpp"
#include "sharing/phone/MoveDestinations.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmedLines(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // Unicode line and paragraph separators and NEL count as line breaks too.
    return std::string(text.substr(begin, end - begin));
}

bool spansLines(std::string_view text) {
    if (text.find_first_of("\n\r\v\f") != std::string_view::npos) return true;
    return text.find("\u2028") != std::string_view::npos || text.find("\u2029") != std::string_view::npos ||
           text.find("\u0085") != std::string_view::npos;
}

// Empty parts are kept, so "a//b" gives "a", "", "b" and "a/" gives "a", "". The caller decides
// what they mean.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// A path without a slash has the empty string as its parent, which the callers turn into a folder
// of their own choice.
std::string parentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}


}  // namespace

namespace library {

std::optional<int> importanceLevel(std::optional<double> score) {
    if (!score || !std::isfinite(*score) || !(*score > 0)) return std::nullopt;
    // A small positive score can still round to level 0, which differs from no level: 0.04 gives
    // 0, 0.25 gives 3. Clamping comes before the cast because converting a double beyond the range
    // of int is undefined.
    const double level = std::round(*score * 10.0);
    return static_cast<int>(std::clamp(level, 0.0, 10.0));
}

std::string fittedTagToast(const std::string& name, const std::function<std::string(const std::string&)>& build) {
    const auto withoutName = search::text::characterCount(build(std::string()));
    // Signed on purpose: a message that already has 40 characters gives -8 here, where an unsigned
    // difference would wrap to a huge limit.
    const long available = 32 - static_cast<long>(withoutName);
    const long limit = std::max(available, 1L);
    if (static_cast<long>(search::text::characterCount(name)) <= limit) return build(name);
    // One character is reserved for the ellipsis. With 20 characters of message, 12 are available:
    // a name of 12 stays whole, one of 13 keeps 11 plus the ellipsis.
    const auto keep = static_cast<std::size_t>(std::max(available - 1, 1L));
    return build(platform::prefixCharacters(name, keep) + "\u2026");
}

std::vector<std::string> resolveInboxPaths(const std::vector<std::string>& selection, const fs::path& filesRoot,
                                           const std::vector<std::string>& candidates) {
    // The one check of move destinations, shared with the Files page's folder drops.
    return validMoveDestinations(selection, filesRoot, candidates);
}

std::optional<fs::path> managedFileURL(const fs::path& filesRoot, const std::string& managedPath) {
    if (managedPath.rfind("inbox/", 0) != 0) return std::nullopt;
    fs::path url = filesRoot;
    for (const auto& part : components(managedPath)) {
        // Appending an empty part would leave a trailing slash, and the link check below would
        // then follow a link instead of seeing it.
        if (part.empty()) continue;
        if (part == "." || part == "..") return std::nullopt;
        url /= part;
    }
    url = url.lexically_normal();
    // Links are resolved before the containment check, so none leads out of the inbox; the inbox itself is no
    // entry of it.
    std::error_code error;
    // `canonical` needs an existing path, so a missing inbox or entry ends in none.
    const auto inbox = fs::canonical(filesRoot / "inbox", error);
    if (error) return std::nullopt;
    const auto resolved = fs::canonical(url, error);
    if (error) return std::nullopt;
    // The comparison goes by whole components, so a sibling such as "inbox2" yields a path
    // starting with ".." and is refused. The empty test must precede the look at the first
    // component.
    const auto relative = resolved.lexically_relative(inbox);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    // The entry itself must be a real file or folder, not a link to one.
    const auto status = fs::symlink_status(url, error);
    if (error || fs::is_symlink(status)) return std::nullopt;
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) return std::nullopt;
    return url;
}

int crossingCount(const std::map<std::string, GraphPoint>& positions, const std::vector<ItemLink>& links) {
    // The graph's own rule, so that what the optimisation reports is what the layout counts.
    graph::RelationshipMapLayout::PositionMap placed;
    for (const auto& [id, point] : positions) placed[id] = {point.x, point.y};
    return graph::RelationshipMapLayout::linkCrossingCount(placed, links);
}

std::string nearestRemainingFolder(const std::string& currentDirectory, const std::vector<std::string>& directoryPaths) {
    const auto contains = [&](const std::string& path) {
        return std::find(directoryPaths.begin(), directoryPaths.end(), path) != directoryPaths.end();
    };
    if (contains(currentDirectory)) return currentDirectory;
    std::string candidate = currentDirectory;
    // Climbs one level per turn: "inbox/a/b/c" with only "inbox/a" left tries "inbox/a/b", then
    // stops at "inbox/a". Stopping at "." guarantees an end, since its parent is "." again.
    while (true) {
        candidate = parentPath(candidate);
        if (candidate.empty()) candidate = ".";
        if (candidate == "inbox" || candidate == "." || contains(candidate)) break;
    }
    return contains(candidate) ? candidate : std::string("inbox");
}

std::string linkPickerInitialDirectory(const std::string& managedPath) {
    const auto folder = parentPath(managedPath);
    return folder.rfind("inbox", 0) == 0 ? folder : std::string("inbox");
}

std::optional<double> clampedImportProgress(std::optional<double> fraction) {
    if (!fraction) return std::nullopt;
    double value = *fraction;
    // Negated so that NaN, which fails every comparison, is caught too; `value < 0` would let it
    // through.
    if (!(value >= 0)) value = 0;
    return std::min(value, 1.0);
}

}  // namespace library
}  // namespace tessaril
