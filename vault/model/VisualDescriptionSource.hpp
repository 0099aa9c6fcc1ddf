#pragma once

// Which files can have a visual description, the change signature that tells whether a description still
// fits its file, and the profile identifier that versions descriptions per language.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaril {

struct VisualDescriptionSource {
    enum class MediaKind { image, video };

    std::filesystem::path url;  // the managed file
    std::string fileExtension;  // as stored
    std::string requestedSignature;
    std::string languageCode;

    // Image for jpg, jpeg, png, heic, heif, tif, tiff, webp, gif, bmp; video for mov, mp4, m4v (any case);
    // nothing for every other extension.
    static std::optional<MediaKind> mediaKind(std::string_view fileExtension);
    // "size:birth-seconds:birth-nanoseconds:modification-seconds:modification-nanoseconds" from the status of
    // the path itself (a final symbolic link is not followed). The birth time comes from statx; a file system
    // without one gives "0:0" for it (the status change time is never used: writing extended attributes
    // changes it). Throws std::filesystem::filesystem_error (no such file) when the status cannot be read or
    // the path is not a regular file.
    static std::string fileSignature(const std::filesystem::path& url);
    // Nothing instead of a throw.
    static std::optional<std::string> currentFileSignature(const std::filesystem::path& url);
    // "visual-" + "zh-Hant" | "zh-Hans" | "en" + "-subject-v3".
    static std::string profileID(std::string_view languageCode);

    bool operator==(const VisualDescriptionSource&) const = default;
};

// The vision model revision whose descriptions count as current.
inline constexpr std::string_view visualDescriptionModelRevision = "9c4f520";

}  // namespace tessaril
