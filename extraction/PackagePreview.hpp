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

}  // namespace tessaril::extraction
