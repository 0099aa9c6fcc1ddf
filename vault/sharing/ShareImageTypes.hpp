#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The image types a shared note may pull in, one list for packing linked images and for serving them.
// Any thread; the MIME database is read once per process.
namespace tessaril {

// The MIME type to inline an image of this path with ("application/octet-stream" for an image type that has
// none), or nothing when the path is not an image type. The common image extensions are decided here, any
// other file name by the desktop's shared MIME database: a type that is or inherits an "image/" type.
// Names match in any letter case.
std::optional<std::string> shareImageMimeType(const std::filesystem::path& path);

}  // namespace tessaril
