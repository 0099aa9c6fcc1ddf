#include "runtime/vision/Qwen3VLModel.hpp"

#include "runtime/RuntimeError.hpp"

namespace tessaril::runtime::vision {

struct Qwen3VLModel::Impl {};

void VisionKVCache::clear() {
    layers_.clear();
    length_ = 0;
    nextPosition_ = 0;
}

Qwen3VLModel::Qwen3VLModel() = default;
Qwen3VLModel::~Qwen3VLModel() = default;

std::shared_ptr<Qwen3VLModel> Qwen3VLModel::load(const std::filesystem::path&, ComputePool*) { throw ModelFileError("not built yet"); }
VisionKVCache Qwen3VLModel::makeCache() const { return {}; }
VisionFeatures Qwen3VLModel::encodeVision(const VisualPatches&, std::stop_token) const { throw ModelInputError("not built yet"); }
int64_t Qwen3VLModel::positions(const MultimodalPrompt&, int64_t, std::vector<int64_t>&) const { throw ModelInputError("not built yet"); }
std::vector<float> Qwen3VLModel::forward(const MultimodalPrompt&, VisionKVCache&, std::stop_token, bool, int64_t) const {
    throw ModelInputError("not built yet");
}
std::vector<float> Qwen3VLModel::forward(std::span<const int32_t>, VisionKVCache&, std::stop_token, bool, int64_t) const {
    throw ModelInputError("not built yet");
}

}  // namespace tessaril::runtime::vision
