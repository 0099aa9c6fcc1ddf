#pragma once

// Writes small test clips with FFmpeg's own encoder (MPEG-4 Part 2 in an MP4 or QuickTime file): each
// frame painted by the caller, optionally with a display matrix that asks players to turn the picture.

#include <filesystem>
#include <functional>
#include <optional>

#include "index/vision/VisionModelBackend.hpp"

namespace tessaril::vision::test {

struct ClipRecipe {
    int width = 64;
    int height = 64;
    int framesPerSecond = 1;
    int frameCount = 10;
    int keyframeInterval = 12;
    // Paints frame `index` into an RGB picture of width × height.
    std::function<void(int index, RGBImage& picture)> paint;
    // A clockwise turn in degrees recorded as the stream's display matrix.
    std::optional<double> clockwiseRotation;
    // With a rotation: the display matrix also flips the picture upside down.
    bool verticalFlip = false;
    // H.264 through the system's encoder (as phones record) instead of MPEG-4 Part 2.
    bool h264 = false;
};

void writeClip(const std::filesystem::path& file, const ClipRecipe& recipe);

// A picture of one grey level.
void fill(RGBImage& picture, int grey);

}  // namespace tessaril::vision::test
