#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Managed paths, path keys and identity markers.
//
// A managed path is the "/"-joined path of a file or folder relative to the vault's files/ folder
// ("inbox", "inbox/2024/2024-03/report.pdf"). Its path key is the NFC form, lower-cased; the database
// looks rows up by key. Each managed file and folder carries its row id in an extended attribute.
namespace tessaril {

// The path key of a managed path: Unicode canonical composition, then locale-independent lower-casing.
std::string pathKey(std::string_view managedPath);

// Names the store gives its own files while it works on them (copies in progress, files being moved);
// reconciliation never records a file so named.
inline constexpr std::string_view workingNamePrefix = ".tessaril-";

// True when reconciliation records a regular file at this managed path, wherever it lies below files/
// (the top of files/ and folders beside "inbox" included): "/"-separated components, none empty, "." or
// "..", and a file name that is not a working name. The restore accepts exactly these paths.
bool isRecordableFilePath(std::string_view managedPath);

// The attribute names on Linux (user namespace).
inline constexpr const char* itemIdentityMarkerAttribute = "user.com.tessaril.item-id";
inline constexpr const char* directoryIdentityMarkerAttribute = "user.com.tessaril.directory-id";

// Sets the item marker (following a symbolic link): 0 on success, -1 on failure with errno set.
std::int32_t writeItemIdentityMarker(const std::filesystem::path& path, std::string_view id);
// The item marker, or nothing when absent, empty, unreadable, changed while read, or not UTF-8.
std::optional<std::string> readItemIdentityMarker(const std::filesystem::path& path);
// The same for a path given as text (a walk's path buffer), without forming a path object.
std::optional<std::string> readItemIdentityMarkerAt(const char* path);
// Sets the folder marker; true when it was set.
bool writeDirectoryIdentityMarker(const std::filesystem::path& path, std::string_view id);
// The folder marker (1 to 127 bytes), or nothing.
std::optional<std::string> readDirectoryIdentityMarker(const std::filesystem::path& path);

// The `identity_marker_state` of a marker write: "verified" for status 0, "unsupported" when the error is
// ENOTSUP (95: the file system keeps no extended attributes), else "failed".
std::string identityMarkerState(std::int32_t status, int error);
// Writes the item marker and returns the state to record.
std::string writeItemIdentityMarkerState(const std::filesystem::path& path, std::string_view id);

// The path with ".", ".." and duplicate separators resolved textually and no trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path);

// The real location of a path whose leading part exists: the existing part resolved (symbolic links
// followed), the rest appended textually. Nothing when even "/" cannot be resolved.
std::optional<std::filesystem::path> resolvedRealPath(const std::filesystem::path& path);
// True when `path`, resolved as above, is `root` (resolved) or lies below it.
bool isResolvedInside(const std::filesystem::path& path, const std::filesystem::path& root, bool allowRoot = false);

}  // namespace tessaril
