#pragma once

// Sampled frames of a video for the vision model, read through FFmpeg (libavformat, libavcodec,
// libswscale): the frame shown at each requested time, drawn upright (the display matrix's rotation and
// mirroring applied) and fitted into 768 × 768. Safe on any thread; each call opens the file anew.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "index/vision/VisionModelBackend.hpp"

namespace tessaril::vision {

inline constexpr int videoFrameMaximumSize = 768;
inline constexpr int maximumVideoFrames = 8;

// One frame per started 12 seconds, 1 to 8 frames, at duration × i ÷ (n + 1) for i = 1…n, each rounded to
// the media time scale of 600 per second. Empty when the duration is not a positive finite number.
std::vector<double> videoFrameRequestTimes(double durationSeconds);

// The 8 × 8 brightness signature of a picture: the picture averaged down to 8 × 8 pixels, each pixel's
// (red + green + blue) ÷ 3 in integers, rows top to bottom.
using FrameSignature = std::array<int, 64>;
FrameSignature frameBrightnessSignature(const RGBImage& image);

// What a video file offers the frame sampler. The FFmpeg reader is the app's; tests may script one.
class VideoPictureSource {
public:
    virtual ~VideoPictureSource() = default;
    // Seconds; nothing when the file gives no usable duration.
    virtual std::optional<double> duration() = 0;
    // The upright picture shown at `seconds`, fitted into the box; nothing when it cannot be produced.
    virtual std::optional<RGBImage> pictureAt(double seconds, int maximumWidth, int maximumHeight,
                                              std::stop_token stop) = 0;
};

// Opens the file with FFmpeg; throws platform::FileError (corrupt file) when it has no decodable video
// stream and the file system's error when it cannot be opened.
std::unique_ptr<VideoPictureSource> openVideoPictureSource(const std::filesystem::path& url);

// The sampling rule over any source: candidate times from the duration, dark pictures (mean brightness
// below 8) and near repeats of the last kept picture (mean difference 4 or less) dropped, time stamps
// rebased to the first kept frame. Cancellation is checked before each picture request.
std::vector<VideoFrame> sampleVideoFrames(VideoPictureSource& source, std::stop_token stop);

}  // namespace tessaril::vision
