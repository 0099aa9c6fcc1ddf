/*
 * Builds a folder path one component at a time from the root down, giving each missing level
 * owner-only access before the next is made inside it. From the narrowing point down, existing
 * folders are also checked for symbolic links and cut back to the same mode. The throwing form
 * wraps the error-code form, which holds the logic and stops at the first level that fails,
 * leaving the levels already made in place.
 */
#include "platform/PrivateFolders.hpp"

#include <cerrno>
#include <iterator>
#include <sys/stat.h>

#include "platform/Paths.hpp"

namespace tessaril::platform {

bool makePrivateFolder(const std::filesystem::path& folder, const std::filesystem::path& narrowFrom,
                       std::error_code& error) noexcept {
    error.clear();
    try {
        const auto normal = [](const std::filesystem::path& path) {
            auto result = std::filesystem::absolute(path).lexically_normal();
            // A trailing slash leaves an empty last component; dropping it gives "/a/b/" and
            // "/a/b" the same depth. The root has no relative path and stays whole.
            if (result.has_relative_path() && result.filename().empty()) result = result.parent_path();
            return result;
        };
        const auto target = normal(folder);
        const auto from = narrowFrom.empty() ? std::filesystem::path() : normal(narrowFrom);
        // Folders from `from` down to the target are the ones this call answers for.
        std::size_t fromDepth = 0;
        bool narrows = false;
        if (!from.empty()) {
            const auto relative = target.lexically_relative(from);
            // With /a/b as the narrowing point, /a/b/c gives "c", /a/b itself gives ".", and /a/x
            // gives "../x", which turns narrowing off. The depth of /a/b is 3, counting the root,
            // so b is the first folder narrowed.
            narrows = !relative.empty() && *relative.begin() != "..";
            fromDepth = static_cast<std::size_t>(std::distance(from.begin(), from.end()));
        }
        std::filesystem::path current;
        std::size_t depth = 0;
        for (const auto& component : target) {
            current /= component;
            ++depth;
            if (component == current.root_path() || component.empty()) continue;
            const bool owned = narrows && depth >= fromDepth;
            bool created = false;
            // Making first and accepting EEXIST leaves no gap between a check and the creation, so
            // two processes can build the same path at once.
            if (::mkdir(current.c_str(), privateFolderMode) == 0) {
                created = true;
            } else if (errno != EEXIST) {
                error.assign(errno, std::generic_category());
                return false;
            }
            struct stat info {};
            // lstat sees a link itself, which then fails the directory test; above the narrowing
            // point stat follows it, so a linked parent folder still works.
            if ((owned ? ::lstat(current.c_str(), &info) : ::stat(current.c_str(), &info)) != 0) {
                error.assign(errno, std::generic_category());
                return false;
            }
            if (!S_ISDIR(info.st_mode)) {
                error = std::make_error_code(S_ISLNK(info.st_mode) ? std::errc::too_many_symbolic_link_levels
                                                                   : std::errc::not_a_directory);
                return false;
            }
            // A new folder gets exactly 0700 (the umask may have taken more away); one at or below the
            // narrowing point loses whatever others could do with it.
            if ((created || owned) && (info.st_mode & 07777) != privateFolderMode &&
                ::chmod(current.c_str(), privateFolderMode) != 0) {
                error.assign(errno, std::generic_category());
                return false;
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return false;
    } catch (const std::filesystem::filesystem_error& failure) {
        error = failure.code();
        return false;
    }
}

void makePrivateFolder(const std::filesystem::path& folder, const std::filesystem::path& narrowFrom) {
    std::error_code error;
    if (!makePrivateFolder(folder, narrowFrom, error))
        throw std::filesystem::filesystem_error("cannot make the private folder", folder, error);
}

std::filesystem::path appCacheRoot() { return cacheHome() / "com.tessaril.app"; }

}  // namespace tessaril::platform
