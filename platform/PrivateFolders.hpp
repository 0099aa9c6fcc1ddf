#pragma once

#include <filesystem>
#include <sys/types.h>

// The folders and files the app makes for the vault and for its caches hold the user's documents, their
// text or pictures of their pages: they are the user's only, whatever the umask.
namespace tessaril::platform {

inline constexpr mode_t privateFolderMode = 0700;
inline constexpr mode_t privateFileMode = 0600;

// Makes `folder` and every missing folder above it with mode 0700. An existing folder is left as it is,
// except those at or below `narrowFrom` (when given, an ancestor of `folder` or `folder` itself): these
// are narrowed to 0700, so a cache an earlier version left open to others becomes private, and there a
// symbolic link in place of a folder is refused. Throws std::filesystem::filesystem_error.
void makePrivateFolder(const std::filesystem::path& folder, const std::filesystem::path& narrowFrom = {});

// The same without throwing: false when the folder could not be made private.
bool makePrivateFolder(const std::filesystem::path& folder, const std::filesystem::path& narrowFrom,
                       std::error_code& error) noexcept;

// The root of the app's caches: $XDG_CACHE_HOME/com.tessaril.app.
std::filesystem::path appCacheRoot();

}  // namespace tessaril::platform
