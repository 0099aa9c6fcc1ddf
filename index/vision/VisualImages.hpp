#pragma once

// Pictures as the vision model sees them: a thumbnail of the first image of a file, drawn upright (EXIF
// orientation applied; HEIF transformations applied by libheif), at most `maximumPixelSize` on its long
// side, never enlarged. JPEG, PNG, TIFF, GIF, WebP and BMP go through Leptonica, HEIC and HEIF through
// libheif. Safe on any thread.

#include <filesystem>

#include "index/vision/VisionModelBackend.hpp"

namespace tessaril::vision {

// Throws platform::FileError (corrupt file) when the file cannot be read as a picture, is empty or is
// larger than the readers accept (more than `maximumSourcePixels`).
RGBImage readImageThumbnail(const std::filesystem::path& url, int maximumPixelSize);

// The largest picture (width × height) the reader decodes.
inline constexpr long long maximumSourcePixels = 200'000'000;

// The EXIF orientation (1…8) recorded in the file, 1 when there is none or it cannot be read.
int exifOrientation(const std::filesystem::path& url);

// The image scaled by area averaging so that it fits within the box, aspect kept, never enlarged.
RGBImage scaledToFit(const RGBImage& image, int maximumWidth, int maximumHeight);

}  // namespace tessaril::vision
