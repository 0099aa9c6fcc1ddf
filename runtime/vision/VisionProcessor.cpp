/*
 * Turns RGB pictures and video frames into the normalised patch rows the vision encoder takes, and
 * reads the JSON settings that govern this. Pictures and videos follow the same path: check the
 * pixels, let smartResize pick a size, resample with resizeBicubic, fill in the grid, then call
 * appendPatches, which reads the grid and so must come last. Bad settings surface as
 * ModelFileError and unusable input as ModelInputError. The processing methods are const and keep
 * their working data in locals.
 */
#include "runtime/vision/VisionProcessor.hpp"

#include "runtime/ModelConfig.hpp"
#include "runtime/RuntimeError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace tessaril::runtime::vision {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t maxSide = 1 << 16;

[[noreturn]] void fail(const std::string& file, const std::string& what) { throw ModelFileError(file + ": " + what); }

// An absent key and an explicit null both give the fallback, which skips the range check here. A
// float such as 16.0 is rejected, since nlohmann::json does not count it as an integer.
int64_t intMember(const json& object, const char* key, int64_t fallback, int64_t low, int64_t high, const std::string& file) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_number_integer()) fail(file, std::string("\"") + key + "\" is not an integer");
    const int64_t value = it->get<int64_t>();
    if (value < low || value > high) fail(file, std::string("\"") + key + "\" is out of range");
    return value;
}

// A single number stands for three equal channel values, so 0.5 reads as {0.5, 0.5, 0.5}.
// `positive` is set for the standard deviations, because appendPatches divides by them.
std::array<double, 3> tripleMember(const json& object, const char* key, std::array<double, 3> fallback, const std::string& file,
                                   bool positive) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    std::array<double, 3> values{};
    if (it->is_number()) {
        values.fill(it->get<double>());
    } else {
        if (!it->is_array() || it->size() != 3) fail(file, std::string("\"") + key + "\" is not a list of three numbers");
        for (size_t i = 0; i < 3; ++i) {
            if (!(*it)[i].is_number()) fail(file, std::string("\"") + key + "\" holds a non-number");
            values[i] = (*it)[i].get<double>();
        }
    }
    for (double value : values)
        if (!std::isfinite(value) || std::abs(value) > 1e6 || (positive && !(value > 0.0)))
            fail(file, std::string("\"") + key + "\" is out of range");
    return values;
}

bool boolMember(const json& object, const char* key, bool fallback, const std::string& file) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) fail(file, std::string("\"") + key + "\" is not a boolean");
    return it->get<bool>();
}

// PIL-style bicubic kernel (a = -0.5).
double cubic(double x) {
    // The outer branch is negative between 1 and 2, with cubic(1.5) = -0.0625, so weighted sums
    // can leave the 0 to 255 range.
    constexpr double a = -0.5;
    x = std::abs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// Contributions of the input samples to every output sample along one axis.
struct AxisWeights {
    // Output sample i reads input samples first[i] to first[i] + count[i] - 1, and its weights
    // start at index i * taps.
    std::vector<int> first;
    std::vector<int> count;
    std::vector<double> weights;  // `taps` per output sample
    int taps = 0;
};

// Output sample i is centred at scale * (i + 0.5) in input coordinates. Shrinking stretches the
// kernel by the scale so that skipped pixels still contribute; enlarging keeps the plain reach of
// 2. For 8 to 4 samples, scale is 2, support 4 and taps 9; output 0 has centre 1 and takes inputs
// 0 to 4.
AxisWeights axisWeights(int inSize, int outSize) {
    AxisWeights result;
    const double scale = static_cast<double>(inSize) / outSize;
    const double filterScale = std::max(1.0, scale);
    const double support = 2.0 * filterScale;
    result.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    result.first.resize(static_cast<size_t>(outSize));
    result.count.resize(static_cast<size_t>(outSize));
    result.weights.assign(static_cast<size_t>(outSize) * static_cast<size_t>(result.taps), 0.0);
    for (int i = 0; i < outSize; ++i) {
        const double center = scale * (i + 0.5);
        const int begin = std::max(0, static_cast<int>(center - support + 0.5));
        const int end = std::min(inSize, static_cast<int>(center + support + 0.5));
        const int n = std::min(end - begin, result.taps);
        double total = 0.0;
        double* w = result.weights.data() + static_cast<size_t>(i) * static_cast<size_t>(result.taps);
        for (int j = 0; j < n; ++j) {
            w[j] = cubic((begin + j - center + 0.5) / filterScale);
            total += w[j];
        }
        // Scaling the weights to a sum of 1 keeps a flat colour flat, also at the borders, where
        // the window is cut short.
        if (total != 0.0)
            for (int j = 0; j < n; ++j) w[j] /= total;
        result.first[static_cast<size_t>(i)] = begin;
        result.count[static_cast<size_t>(i)] = n;
    }
    return result;
}

void checkImage(const RgbImage& image) {
    if (image.width <= 0 || image.height <= 0) throw ModelInputError("the picture is empty");
    if (image.width > maxSide || image.height > maxSide) throw ModelInputError("the picture is too large");
    // The resampling and patch loops index the bytes without bounds checks and rely on this exact
    // length.
    if (image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3)
        throw ModelInputError("the picture's pixel data does not match its size");
}

// Appends the normalised patches of `frames` (already at the target size, a multiple of the temporal
// patch size in count) in the encoder's order.
void appendPatches(const std::vector<const RgbImage*>& frames, const ProcessorConfig& config, VisualPatches& out) {
    const int64_t p = config.patchSize;
    const int64_t tp = config.temporalPatchSize;
    const int64_t m = config.mergeSize;
    // The first frame's width serves for all of them, so the frames must share one size.
    const int64_t width = frames.front()->width;
    const int64_t gridT = static_cast<int64_t>(frames.size()) / tp;
    const int64_t gh = out.grid.h;
    const int64_t gw = out.grid.w;
    const int64_t rowValues = 3 * tp * p * p;
    // Rescaling and normalising fold into one multiply and add per byte: (v * rescale - mean) /
    // std. With a factor of 1/255 and mean and std 0.5, scale is 2/255 and offset -1, so byte 0
    // becomes -1 and byte 255 becomes 1.
    std::array<float, 3> scale{}, offset{};
    for (int c = 0; c < 3; ++c) {
        const double rescale = config.rescaleFactor;
        if (config.doNormalize) {
            scale[c] = static_cast<float>(rescale / config.imageStd[c]);
            offset[c] = static_cast<float>(-config.imageMean[c] / config.imageStd[c]);
        } else {
            scale[c] = static_cast<float>(rescale);
            offset[c] = 0.0f;
        }
    }
    size_t row = out.pixels.size() / static_cast<size_t>(rowValues);
    out.pixels.resize(out.pixels.size() + static_cast<size_t>(gridT * gh * gw * rowValues));
    // Walks merge blocks, not whole patch rows, so that the m * m patches behind one token are
    // adjacent. With m = 2 and a grid 4 patches wide, the first rows are patches (0,0), (0,1),
    // (1,0), (1,1), then (0,2).
    for (int64_t t = 0; t < gridT; ++t)
        for (int64_t bh = 0; bh < gh / m; ++bh)
            for (int64_t bw = 0; bw < gw / m; ++bw)
                for (int64_t i = 0; i < m; ++i)
                    for (int64_t j = 0; j < m; ++j, ++row) {
                        float* target = out.pixels.data() + row * static_cast<size_t>(rowValues);
                        const int64_t y0 = (bh * m + i) * p;
                        const int64_t x0 = (bw * m + j) * p;
                        for (int64_t c = 0; c < 3; ++c)
                            for (int64_t f = 0; f < tp; ++f) {
                                const uint8_t* pixels = frames[static_cast<size_t>(t * tp + f)]->pixels.data();
                                for (int64_t y = 0; y < p; ++y)
                                    for (int64_t x = 0; x < p; ++x) {
                                        const uint8_t value = pixels[((y0 + y) * width + (x0 + x)) * 3 + c];
                                        *target++ = static_cast<float>(value) * scale[static_cast<size_t>(c)] + offset[static_cast<size_t>(c)];
                                    }
                            }
                    }
}

// Runs on the merged settings, because a limit from the file can clash with a default: a
// min_pixels above the default maximum passes intMember but fails here.
void checkConfig(const ProcessorConfig& config, const std::string& file) {
    if (config.patchSize < 1 || config.patchSize > 1024) fail(file, "\"patch_size\" is out of range");
    if (config.temporalPatchSize < 1 || config.temporalPatchSize > 64) fail(file, "\"temporal_patch_size\" is out of range");
    if (config.mergeSize < 1 || config.mergeSize > 64) fail(file, "\"merge_size\" is out of range");
    if (config.minPixels < 1 || config.maxPixels < config.minPixels) fail(file, "the pixel limits are out of range");
}

}  // namespace

ProcessorConfig parseProcessorConfig(const std::string& jsonText, const ProcessorConfig& defaults) {
    const std::string file = "processor configuration";
    json object;
    try {
        object = json::parse(jsonText);
    } catch (const json::exception& error) {
        fail(file, std::string("not valid JSON (") + error.what() + ")");
    }
    if (!object.is_object()) fail(file, "the top level is not an object");
    ProcessorConfig config = defaults;
    config.patchSize = intMember(object, "patch_size", defaults.patchSize, 1, 1024, file);
    config.temporalPatchSize = intMember(object, "temporal_patch_size", defaults.temporalPatchSize, 1, 64, file);
    config.mergeSize = intMember(object, "merge_size", defaults.mergeSize, 1, 64, file);
    constexpr int64_t pixelCap = int64_t(1) << 40;
    // In `size` the two edge members are read as pixel counts, not side lengths. The top-level
    // min_pixels and max_pixels are read afterwards with these as fallback, so they win when both
    // are present.
    if (const auto size = object.find("size"); size != object.end() && size->is_object()) {
        config.minPixels = intMember(*size, "shortest_edge", config.minPixels, 1, pixelCap, file);
        config.maxPixels = intMember(*size, "longest_edge", config.maxPixels, 1, pixelCap, file);
    }
    config.minPixels = intMember(object, "min_pixels", config.minPixels, 1, pixelCap, file);
    config.maxPixels = intMember(object, "max_pixels", config.maxPixels, 1, pixelCap, file);
    config.doResize = boolMember(object, "do_resize", defaults.doResize, file);
    const bool rescale = boolMember(object, "do_rescale", true, file);
    if (const auto it = object.find("rescale_factor"); it != object.end() && !it->is_null()) {
        if (!it->is_number() || !(it->get<double>() > 0.0) || it->get<double>() > 1.0) fail(file, "\"rescale_factor\" is out of range");
        config.rescaleFactor = it->get<double>();
    }
    // Comes after the factor is read, so that a false do_rescale overrides a factor given in the
    // file; bytes then enter the normalisation as 0 to 255.
    if (!rescale) config.rescaleFactor = 1.0;
    config.doNormalize = boolMember(object, "do_normalize", defaults.doNormalize, file);
    config.imageMean = tripleMember(object, "image_mean", defaults.imageMean, file, false);
    config.imageStd = tripleMember(object, "image_std", defaults.imageStd, file, true);
    checkConfig(config, file);
    return config;
}

std::pair<int64_t, int64_t> smartResize(int64_t height, int64_t width, int64_t factor, int64_t minPixels, int64_t maxPixels,
                                        int64_t frames) {
    if (height <= 0 || width <= 0) throw ModelInputError("the picture is empty");
    if (factor <= 0 || frames <= 0) throw ModelInputError("invalid resize factor or frame count");
    const double h = static_cast<double>(height);
    const double w = static_cast<double>(width);
    if (std::max(h, w) / std::min(h, w) > 200.0) throw ModelInputError("the picture's aspect ratio exceeds 200:1");
    const double f = static_cast<double>(factor);
    const double t = static_cast<double>(frames);
    // Python-style rounding (half to even) to the nearest multiple of the factor.
    int64_t hBar = std::max(factor, static_cast<int64_t>(std::nearbyint(h / f)) * factor);
    // A side is at least one factor long: a height of 10 with factor 32 rounds to 0 and is raised
    // to 32. A height of 80 is 2.5 factors and goes to 64, the even multiple.
    int64_t wBar = std::max(factor, static_cast<int64_t>(std::nearbyint(w / f)) * factor);
    if (static_cast<double>(hBar) * static_cast<double>(wBar) * t > static_cast<double>(maxPixels)) {
        // Shrinking rounds down to stay within the limit, unless a side is raised to the
        // one-factor minimum. 6000 by 4000 with factor 32 and a limit of 16,777,216 has beta about
        // 1.196 and becomes 4992 by 3328, or 16,613,376 pixels.
        const double beta = std::sqrt(h * w * t / static_cast<double>(maxPixels));
        hBar = std::max(factor, static_cast<int64_t>(std::floor(h / beta / f)) * factor);
        wBar = std::max(factor, static_cast<int64_t>(std::floor(w / beta / f)) * factor);
    } else if (static_cast<double>(hBar) * static_cast<double>(wBar) * t < static_cast<double>(minPixels)) {
        // Growing rounds up to reach the minimum, so a positive side cannot become 0. With factor
        // 32 and a minimum of 65,536, 100 by 200 has beta about 1.81 and becomes 192 by 384, or
        // 73,728 pixels.
        const double beta = std::sqrt(static_cast<double>(minPixels) / (h * w * t));
        hBar = static_cast<int64_t>(std::ceil(h * beta / f)) * factor;
        wBar = static_cast<int64_t>(std::ceil(w * beta / f)) * factor;
    }
    return {hBar, wBar};
}

RgbImage resizeBicubic(const RgbImage& image, int width, int height) {
    checkImage(image);
    if (width <= 0 || height <= 0 || width > maxSide || height > maxSide) throw ModelInputError("invalid target size");
    if (width == image.width && height == image.height) return image;
    // Horizontal pass into floats, then the vertical pass rounding to bytes.
    const AxisWeights horizontal = axisWeights(image.width, width);
    const AxisWeights vertical = axisWeights(image.height, height);
    // Holds the source rows at the target width. Values are not yet clamped or rounded to bytes,
    // so overshoot from negative weights can still cancel in the vertical pass.
    std::vector<float> middle(static_cast<size_t>(image.height) * static_cast<size_t>(width) * 3);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* source = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3;
        float* target = middle.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
        for (int x = 0; x < width; ++x) {
            const double* w = horizontal.weights.data() + static_cast<size_t>(x) * static_cast<size_t>(horizontal.taps);
            const int first = horizontal.first[static_cast<size_t>(x)];
            double sum[3] = {0, 0, 0};
            for (int j = 0; j < horizontal.count[static_cast<size_t>(x)]; ++j) {
                const uint8_t* pixel = source + static_cast<size_t>(first + j) * 3;
                for (int c = 0; c < 3; ++c) sum[c] += w[j] * pixel[c];
            }
            for (int c = 0; c < 3; ++c) target[x * 3 + c] = static_cast<float>(sum[c]);
        }
    }
    RgbImage result;
    result.width = width;
    result.height = height;
    result.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        const double* w = vertical.weights.data() + static_cast<size_t>(y) * static_cast<size_t>(vertical.taps);
        const int first = vertical.first[static_cast<size_t>(y)];
        uint8_t* target = result.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
        for (int x = 0; x < width * 3; ++x) {
            double sum = 0.0;
            for (int j = 0; j < vertical.count[static_cast<size_t>(y)]; ++j)
                sum += w[j] * middle[static_cast<size_t>(first + j) * static_cast<size_t>(width) * 3 + static_cast<size_t>(x)];
            // Clamping precedes the cast because converting an out-of-range double to uint8_t is
            // undefined behaviour.
            target[x] = static_cast<uint8_t>(std::clamp(std::nearbyint(sum), 0.0, 255.0));
        }
    }
    return result;
}

VisionProcessor VisionProcessor::loadFromFolder(const fs::path& folder) {
    VisionProcessor processor;
    processor.image_ = parseProcessorConfig(readConfigText(folder, "preprocessor_config.json"));
    if (fs::exists(folder / "video_preprocessor_config.json")) {
        // Settings missing from the video file fall back to the built-in video defaults, not to
        // the image file's values.
        processor.video_ = parseProcessorConfig(readConfigText(folder, "video_preprocessor_config.json"), processor.video_);
    } else {
        // Patch, merge and normalisation settings then agree between pictures and videos, while
        // the limits, which for videos count all frames, remain the video ones.
        ProcessorConfig video = processor.image_;
        video.minPixels = processor.video_.minPixels;
        video.maxPixels = processor.video_.maxPixels;
        processor.video_ = video;
    }
    return processor;
}

VisualPatches VisionProcessor::processImage(const RgbImage& image) const {
    checkImage(image);
    const ProcessorConfig& c = image_;
    // Sides must divide into whole merge blocks, 16 * 2 = 32 pixels with the defaults. A 640 by
    // 480 picture then keeps its size and gives a grid of 1 by 30 by 40: 1200 rows of 1536 values,
    // or 300 tokens.
    const int64_t factor = c.patchSize * c.mergeSize;
    int64_t height = image.height, width = image.width;
    if (c.doResize) std::tie(height, width) = smartResize(image.height, image.width, factor, c.minPixels, c.maxPixels);
    // smartResize returns multiples of the factor, so this guards the case where resizing is
    // turned off.
    if (height % factor != 0 || width % factor != 0) throw ModelInputError("the picture's size is not a multiple of the patch grid");
    const RgbImage resized = resizeBicubic(image, static_cast<int>(width), static_cast<int>(height));
    VisualPatches out;
    out.kind = VisualPatches::Kind::image;
    out.grid = {1, height / c.patchSize, width / c.patchSize};
    out.patchValues = 3 * c.temporalPatchSize * c.patchSize * c.patchSize;
    out.mergeSize = c.mergeSize;
    // The list repeats one pointer instead of copying the picture, so `resized` must live until
    // appendPatches returns.
    std::vector<const RgbImage*> frames(static_cast<size_t>(c.temporalPatchSize), &resized);
    appendPatches(frames, c, out);
    return out;
}

VisualPatches VisionProcessor::processVideo(std::span<const VideoFrame> frames) const {
    if (frames.empty()) throw ModelInputError("the video has no frames");
    const ProcessorConfig& c = video_;
    for (const VideoFrame& frame : frames) {
        checkImage(frame.image);
        if (!std::isfinite(frame.timestamp)) throw ModelInputError("a video frame has no valid time");
    }
    const int64_t tp = c.temporalPatchSize;
    const int64_t count = static_cast<int64_t>(frames.size());
    // Rounds up to whole temporal patches: 5 frames with tp = 2 give (5 + 1) / 2 * 2 = 6.
    const int64_t padded = (count + tp - 1) / tp * tp;
    const int64_t factor = c.patchSize * c.mergeSize;
    const RgbImage& first = frames.front().image;
    int64_t height = first.height, width = first.width;
    // The padded count enters the pixel budget, so long videos get smaller frames. With the
    // default video settings, 100 frames of 1280 by 720 become 640 by 352 each.
    if (c.doResize) std::tie(height, width) = smartResize(first.height, first.width, factor, c.minPixels, c.maxPixels, padded);
    if (height % factor != 0 || width % factor != 0) throw ModelInputError("the video's size is not a multiple of the patch grid");
    std::vector<RgbImage> resized;
    resized.reserve(frames.size());
    for (const VideoFrame& frame : frames) resized.push_back(resizeBicubic(frame.image, static_cast<int>(width), static_cast<int>(height)));
    std::vector<const RgbImage*> ordered;
    std::vector<double> times;
    for (int64_t i = 0; i < padded; ++i) {
        // Indexes past the end repeat the last frame and its time. The pointers stay valid because
        // `resized` no longer grows.
        const size_t index = static_cast<size_t>(std::min(i, count - 1));
        ordered.push_back(&resized[index]);
        times.push_back(frames[index].timestamp);
    }
    VisualPatches out;
    out.kind = VisualPatches::Kind::video;
    out.grid = {padded / tp, height / c.patchSize, width / c.patchSize};
    out.patchValues = 3 * tp * c.patchSize * c.patchSize;
    out.mergeSize = c.mergeSize;
    // Takes the mean of the first and last time in the patch. Frames at 0, 0.5 and 1.0 s with tp =
    // 2 are padded with another 1.0, giving 0.25 and 1.0.
    for (int64_t t = 0; t < out.grid.t; ++t) out.timestamps.push_back((times[static_cast<size_t>(t * tp)] + times[static_cast<size_t>(t * tp + tp - 1)]) / 2.0);
    appendPatches(ordered, c, out);
    return out;
}

}  // namespace tessaril::runtime::vision
