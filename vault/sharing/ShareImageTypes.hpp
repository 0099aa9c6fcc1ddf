#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The image types a shared note may pull in, one list for packing linked images and for serving them.
// Pure; any thread.
namespace tessaril {

// The MIME type to inline an image of this path's extension with ("application/octet-stream" for an image
// type that has none), or nothing when the extension is not an image type. Extensions match in any case.
std::optional<std::string> shareImageMimeType(const std::filesystem::path& path);

}  // namespace tessaril
