#pragma once

// The one seam between the vision runner and the vision-language runtime: what a loaded model is asked to
// do (answer one user chat message that carries an image or a video given as frames) and how a model is
// loaded from an installed snapshot folder. The runner and its tests see only this; the binding to the
// runtime lives in RuntimeVisionBackend.cpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tessaril::vision {

// A decoded picture: 8-bit RGB, rows top to bottom, no padding.
struct RGBImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3 bytes

    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const RGBImage&) const = default;
};

// One picture of a video with its time stamp in seconds (rebased so that the first kept frame is zero).
struct VideoFrame {
    RGBImage image;
    double timeStamp = 0;
};

// One user chat message: the prompt and either one image or one video given as its frames.
struct VisionChatInput {
    std::string prompt;
    std::optional<RGBImage> image;
    std::vector<VideoFrame> video;
};

// Sampling of one description. No penalties, no cache limit or quantisation, no seed.
struct VisionGenerationSettings {
    int maxTokens = 120;
    float temperature = 0.1f;
    float topP = 1.0f;
    int topK = 0;
    float minP = 0.0f;
};

// A loaded vision-language model. generate() may be called from any thread; the container serialises
// access to its model itself. It streams the answer and returns the concatenated text exactly as produced;
// a stop request ends the generation and throws platform::CancellationError once the producer has stopped.
class VisionModelContainer {
public:
    virtual ~VisionModelContainer() = default;
    virtual std::string generate(const VisionChatInput& input, const VisionGenerationSettings& settings,
                                 std::stop_token stop) = 0;
};

// Loads a container from an installed snapshot folder; throws the runtime's load errors.
using VisionModelLoader = std::function<std::shared_ptr<VisionModelContainer>(const std::filesystem::path& folder)>;

// The loader over the app's own vision-language runtime.
VisionModelLoader runtimeVisionModelLoader();

}  // namespace tessaril::vision
