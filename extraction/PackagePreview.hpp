#pragma once

// The "preview.jpg" that Keynote, Pages and Numbers packages carry at their root, read through libzip with a
// size cap (the entry's declared size and the bytes actually inflated are both checked). Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaril::extraction {

inline constexpr std::size_t kPackagePreviewMaximumBytes = 8'000'000;

// The bytes of the package's "preview.jpg"; nothing when the file is no ZIP package, has no such entry, the
// entry is empty or larger than `maximumBytes`.
std::optional<std::string> readPackagePreviewImage(const std::filesystem::path& packageURL,
                                                   std::size_t maximumBytes = kPackagePreviewMaximumBytes);

// The bytes of one entry, found by its exact name, under the same caps; nothing when absent or too large.
std::optional<std::string> readPackageEntry(const std::filesystem::path& packageURL, const std::string& entryName,
                                            std::size_t maximumBytes = kPackagePreviewMaximumBytes);

// The preview an office or iWork package embeds, first found of "QuickLook/Preview.pdf", "preview.jpg",
// "docProps/thumbnail.jpeg" and "Thumbnails/thumbnail.png".
struct EmbeddedPackagePreview {
    std::string bytes;
    bool isPDF = false;
    std::string entryName;
};
std::optional<EmbeddedPackagePreview> readEmbeddedPackagePreview(const std::filesystem::path& packageURL,
                                                                 std::size_t maximumBytes = kPackagePreviewMaximumBytes);

}  // namespace tessaril::extraction
