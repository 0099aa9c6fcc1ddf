/*
 * Shrinks, turns and mirrors RGB images held as tightly packed rows of three bytes per pixel. Each
 * operation leaves its input alone and returns a new image; oriented expresses the EXIF cases as a
 * mirroring, a turn, or both in that order.
 */
#include "index/vision/VisualImageOps_impl.hpp"

#include <algorithm>

namespace tessaril::vision {

RGBImage areaAveraged(const RGBImage& image, int width, int height) {
    RGBImage out;
    if (image.empty() || width <= 0 || height <= 0) return out;
    out.width = width;
    out.height = height;
    out.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // Neighbouring boxes share their edges, so when shrinking each source row is used exactly
        // once: 10 rows into 4 give 0–2, 2–5, 5–7 and 7–10, the end excluded. The product is
        // formed in 64 bits because it can exceed an int.
        const int top = static_cast<int>(static_cast<long long>(y) * image.height / height);
        // When enlarging, both edges can fall on the same row; at least one row is taken, or the
        // count below would be zero and the division fail.
        const int bottom = std::max(top + 1, static_cast<int>((static_cast<long long>(y) + 1) * image.height / height));
        for (int x = 0; x < width; ++x) {
            const int left = static_cast<int>(static_cast<long long>(x) * image.width / width);
            const int right = std::max(left + 1, static_cast<int>((static_cast<long long>(x) + 1) * image.width / width));
            std::uint64_t sum[3] = {0, 0, 0};
            for (int sy = top; sy < bottom; ++sy) {
                const std::uint8_t* row = &image.rgb[(static_cast<size_t>(sy) * image.width + left) * 3];
                for (int sx = left; sx < right; ++sx, row += 3) {
                    sum[0] += row[0];
                    sum[1] += row[1];
                    sum[2] += row[2];
                }
            }
            const std::uint64_t count = static_cast<std::uint64_t>(bottom - top) * (right - left);
            std::uint8_t* target = &out.rgb[(static_cast<size_t>(y) * width + x) * 3];
            // Adding half the count rounds to nearest: a sum of 5 over 2 pixels gives 3, not 2.
            for (int c = 0; c < 3; ++c) target[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return out;
}

RGBImage rotatedClockwise(const RGBImage& image, int quarterTurns) {
    // Brings negative turns into 0…3 as well: -1 becomes 3.
    quarterTurns = ((quarterTurns % 4) + 4) % 4;
    if (quarterTurns == 0 || image.empty()) return image;
    RGBImage out;
    out.width = quarterTurns == 2 ? image.width : image.height;
    out.height = quarterTurns == 2 ? image.height : image.width;
    out.rgb.resize(image.rgb.size());
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            int tx = 0, ty = 0;
            // For a 3×2 image, the top left pixel (0, 0) lands at (1, 0), the top right, after one
            // turn and at (0, 2), the bottom left, after three.
            switch (quarterTurns) {
                case 1: tx = image.height - 1 - y; ty = x; break;
                case 2: tx = image.width - 1 - x; ty = image.height - 1 - y; break;
                default: tx = y; ty = image.width - 1 - x; break;
            }
            std::copy_n(&image.rgb[(static_cast<size_t>(y) * image.width + x) * 3], 3,
                        &out.rgb[(static_cast<size_t>(ty) * out.width + tx) * 3]);
        }
    }
    return out;
}

RGBImage mirroredHorizontally(const RGBImage& image) {
    RGBImage out = image;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            std::copy_n(&image.rgb[(static_cast<size_t>(y) * image.width + x) * 3], 3,
                        &out.rgb[(static_cast<size_t>(y) * image.width + (image.width - 1 - x)) * 3]);
    return out;
}

RGBImage oriented(const RGBImage& image, int exifOrientation) {
    // Mirroring comes before the turn; the other order would exchange cases 5 and 7. In case 5 the
    // two steps together send (x, y) to (y, x).
    switch (exifOrientation) {
        case 2: return mirroredHorizontally(image);
        case 3: return rotatedClockwise(image, 2);
        case 4: return rotatedClockwise(mirroredHorizontally(image), 2);  // mirrored vertically
        case 5: return rotatedClockwise(mirroredHorizontally(image), 3);
        case 6: return rotatedClockwise(image, 1);
        case 7: return rotatedClockwise(mirroredHorizontally(image), 1);
        case 8: return rotatedClockwise(image, 3);
        default: return image;
    }
}

}  // namespace tessaril::vision
