/*
 * Sorts files into images and videos by extension, builds a signature from size and timestamps
 * without reading the content, and names the description profile for a language.
 */
#include "vault/model/VisualDescriptionSource.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace tessaril {

std::optional<VisualDescriptionSource::MediaKind> VisualDescriptionSource::mediaKind(std::string_view fileExtension) {
    // The extension is expected without its dot: ".jpg" matches nothing.
    std::string lower(fileExtension);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* image : {"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "webp", "gif", "bmp"})
        if (lower == image) return MediaKind::image;
    for (const char* video : {"mov", "mp4", "m4v"})
        if (lower == video) return MediaKind::video;
    return std::nullopt;
}

std::string VisualDescriptionSource::fileSignature(const std::filesystem::path& url) {
    // Zeroed first, since statx fills in only what the file system provides; stx_mask tells which
    // fields are valid.
    struct statx status {};
    if (statx(AT_FDCWD, url.c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_BTIME | STATX_MTIME | STATX_TYPE,
              &status) != 0 ||
        !S_ISREG(status.stx_mode)) {
        throw std::filesystem::filesystem_error("file signature", url,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const bool hasBirth = (status.stx_mask & STATX_BTIME) != 0;
    // Nanoseconds tell apart two writes of equal size within one second, as far as the file system
    // records them.
    return std::to_string(status.stx_size) + ":" + std::to_string(hasBirth ? status.stx_btime.tv_sec : 0) + ":" +
           std::to_string(hasBirth ? status.stx_btime.tv_nsec : 0) + ":" + std::to_string(status.stx_mtime.tv_sec) +
           ":" + std::to_string(status.stx_mtime.tv_nsec);
}

// Only file system errors become nothing; others, such as running out of memory, still pass
// through.
std::optional<std::string> VisualDescriptionSource::currentFileSignature(const std::filesystem::path& url) {
    try {
        return fileSignature(url);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

std::string VisualDescriptionSource::profileID(std::string_view languageCode) {
    std::string_view tag = "en";
    // Must be tested before plain "zh", which is a prefix of it and would otherwise take these
    // codes too.
    if (languageCode.starts_with("zh-Hant")) tag = "zh-Hant";
    else if (languageCode.starts_with("zh")) tag = "zh-Hans";
    return "visual-" + std::string(tag) + "-subject-v3";
}

}  // namespace tessaril
