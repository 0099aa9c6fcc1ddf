#pragma once

// Small pixel operations on RGBImage shared by the picture and video readers.

#include <cstdint>

#include "index/vision/VisionModelBackend.hpp"

namespace tessaril::vision {

// Each target pixel is the mean of the source pixels its area covers (integer box edges).
RGBImage areaAveraged(const RGBImage& image, int width, int height);

// Quarter turns clockwise (1, 2 or 3) and mirroring.
RGBImage rotatedClockwise(const RGBImage& image, int quarterTurns);
RGBImage mirroredHorizontally(const RGBImage& image);

// The picture drawn upright for an EXIF orientation value (1…8; anything else leaves it as it is).
RGBImage oriented(const RGBImage& image, int exifOrientation);

}  // namespace tessaril::vision
