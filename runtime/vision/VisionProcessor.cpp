#include "runtime/vision/VisionProcessor.hpp"

#include "runtime/RuntimeError.hpp"

namespace tessaril::runtime::vision {

ProcessorConfig parseProcessorConfig(const std::string&, const ProcessorConfig&) { throw ModelFileError("not built yet"); }
std::pair<int64_t, int64_t> smartResize(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) { throw ModelInputError("not built yet"); }
RgbImage resizeBicubic(const RgbImage&, int, int) { throw ModelInputError("not built yet"); }
VisionProcessor VisionProcessor::loadFromFolder(const std::filesystem::path&) { throw ModelFileError("not built yet"); }
VisualPatches VisionProcessor::processImage(const RgbImage&) const { throw ModelInputError("not built yet"); }
VisualPatches VisionProcessor::processVideo(std::span<const VideoFrame>) const { throw ModelInputError("not built yet"); }

}  // namespace tessaril::runtime::vision
