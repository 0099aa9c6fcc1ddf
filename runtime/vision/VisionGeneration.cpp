#include "runtime/vision/VisionGeneration.hpp"

#include "runtime/RuntimeError.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"

namespace tessaril::runtime::vision {

VisionTokenIterator::VisionTokenIterator(std::shared_ptr<const Qwen3VLModel> model, MultimodalPrompt prompt, GenerateParameters parameters,
                                         std::stop_token stop, std::vector<int32_t> extraStopTokenIds)
    : model_(std::move(model)), prompt_(std::move(prompt)), parameters_(parameters), stop_(std::move(stop)),
      stopIds_(std::move(extraStopTokenIds)), sampler_(parameters) {
    throw ModelInputError("not built yet");
}

std::optional<int32_t> VisionTokenIterator::next() { throw ModelInputError("not built yet"); }

std::shared_ptr<VisionLanguageModel> VisionLanguageModel::load(const std::filesystem::path&, ComputePool*) {
    throw ModelFileError("not built yet");
}
MultimodalPrompt VisionLanguageModel::prepare(const VisionChatInput&) const { throw ModelInputError("not built yet"); }
std::string VisionLanguageModel::renderPrompt(const VisionChatInput&) const { throw ModelInputError("not built yet"); }
VisionTokenIterator VisionLanguageModel::generate(MultimodalPrompt prompt, const GenerateParameters& parameters, std::stop_token stop,
                                                  std::vector<int32_t> extraStopTokenIds) const {
    return VisionTokenIterator(model_, std::move(prompt), parameters, std::move(stop), std::move(extraStopTokenIds));
}

}  // namespace tessaril::runtime::vision
