#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tessaril::runtime::vision {

// An 8-bit RGB picture, rows top to bottom, three bytes per pixel (width * height * 3 bytes).
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// One picture of a video and the time it was taken at, in seconds from the start.
struct VideoFrame {
    RgbImage image;
    double timestamp = 0.0;
};

// The settings of a model folder's "preprocessor_config.json" (images) or
// "video_preprocessor_config.json" (videos). Pixel limits bound height * width of the resized picture
// (for videos: height * width * padded frame count).
struct ProcessorConfig {
    int64_t patchSize = 16;
    int64_t temporalPatchSize = 2;
    int64_t mergeSize = 2;
    int64_t minPixels = 65'536;
    int64_t maxPixels = 16'777'216;
    bool doResize = true;
    double rescaleFactor = 1.0 / 255.0;
    bool doNormalize = true;
    std::array<double, 3> imageMean{0.5, 0.5, 0.5};
    std::array<double, 3> imageStd{0.5, 0.5, 0.5};
};

// Parses a processor configuration text. Throws ModelFileError.
ProcessorConfig parseProcessorConfig(const std::string& jsonText, const ProcessorConfig& defaults = {});

// Grid of a visual input in patches: t temporal patches (frame pairs), h rows and w columns.
struct GridTHW {
    int64_t t = 0;
    int64_t h = 0;
    int64_t w = 0;
    int64_t patchCount() const { return t * h * w; }
    bool operator==(const GridTHW&) const = default;
};

// A visual input ready for the vision encoder. `pixels` holds grid.patchCount() rows of
// channels * temporalPatchSize * patchSize * patchSize normalised values each (channel, frame, row,
// column order). Rows come in the order the encoder expects: temporal patch, then each 2x2 merge block
// row by row, then the patches inside the block row by row.
struct VisualPatches {
    enum class Kind { image, video };
    Kind kind = Kind::image;
    GridTHW grid;
    int64_t patchValues = 0;  // values per row
    int64_t mergeSize = 2;
    std::vector<float> pixels;
    // Videos: the time of each temporal patch (the mean of its two frames' times), grid.t values.
    std::vector<double> timestamps;
    // Tokens the language model sees for one temporal patch, and for the whole input.
    int64_t tokensPerTemporalPatch() const { return grid.h * grid.w / (mergeSize * mergeSize); }
    int64_t tokenCount() const { return grid.t * tokensPerTemporalPatch(); }
};

// Height and width rounded to multiples of `factor` so that height * width * frames lies within the
// pixel limits, keeping the aspect ratio as near as rounding allows. Throws ModelInputError for empty
// pictures or an aspect ratio beyond 200:1.
std::pair<int64_t, int64_t> smartResize(int64_t height, int64_t width, int64_t factor, int64_t minPixels, int64_t maxPixels,
                                        int64_t frames = 1);

// Resizes with a separable bicubic filter (a = -0.5) widened when shrinking (antialiased), rounding to
// 8 bits.
RgbImage resizeBicubic(const RgbImage& image, int width, int height);

// Turns pictures into patches for the vision encoder.
class VisionProcessor {
public:
    VisionProcessor() = default;
    VisionProcessor(ProcessorConfig image, ProcessorConfig video) : image_(image), video_(video) {}
    // Reads "preprocessor_config.json" and "video_preprocessor_config.json" (the video file is optional:
    // without it videos use the image settings with the default video pixel limits, 4,096 to 25,165,824).
    static VisionProcessor loadFromFolder(const std::filesystem::path& folder);

    const ProcessorConfig& imageConfig() const { return image_; }
    const ProcessorConfig& videoConfig() const { return video_; }

    // One picture: resized within the image limits and repeated to fill one temporal patch.
    VisualPatches processImage(const RgbImage& image) const;
    // Frames in order, paired into temporal patches (an odd count repeats the last frame); all frames
    // are resized to the size the first frame's dimensions give. Throws ModelInputError for no frames.
    VisualPatches processVideo(std::span<const VideoFrame> frames) const;

private:
    ProcessorConfig image_;
    ProcessorConfig video_{16, 2, 2, 4'096, 25'165'824};
};

}  // namespace tessaril::runtime::vision
