// The binding of the vision seam to the app's own Qwen3-VL runtime.

#include "index/vision/VisionModelBackend.hpp"

#include <mutex>

#include "platform/Errors.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"
#include "runtime/vision/VisionGeneration.hpp"

namespace tessaril::vision {
namespace {

namespace rv = runtime::vision;

rv::RgbImage runtimeImage(const RGBImage& image) { return rv::RgbImage{image.width, image.height, image.rgb}; }

class RuntimeVisionContainer final : public VisionModelContainer {
public:
    explicit RuntimeVisionContainer(std::shared_ptr<rv::VisionLanguageModel> model) : model_(std::move(model)) {}

    // The prompt, pictures and sampling values are copied field by field into the runtime's own
    // types, then the answer is pulled token by token and joined. The lock is taken before any of
    // this, so a second caller waits until the first answer is complete or has failed.
    std::string generate(const VisionChatInput& input, const VisionGenerationSettings& settings,
                         std::stop_token stop) override {
        // Exclusive access to the model context for the whole answer.
        std::lock_guard guard(mutex_);
        rv::VisionChatInput chat;
        chat.prompt = input.prompt;
        if (input.image) chat.images.push_back(runtimeImage(*input.image));
        if (!input.video.empty()) {
            std::vector<rv::VideoFrame> frames;
            frames.reserve(input.video.size());
            for (const VideoFrame& frame : input.video) frames.push_back({runtimeImage(frame.image), frame.timeStamp});
            chat.videos.push_back(std::move(frames));
        }
        runtime::GenerateParameters parameters;
        parameters.maxTokens = settings.maxTokens;
        parameters.temperature = settings.temperature;
        parameters.topP = settings.topP;
        parameters.topK = settings.topK;
        parameters.minP = settings.minP;
        std::vector<std::int32_t> extraStops;
        // A tokenizer may name no end-of-sequence token; then the list stays empty and no extra
        // stop is passed on.
        if (auto eos = model_->tokenizer()->eosTokenId()) extraStops.push_back(*eos);
        try {
            // The iterator is a local of the try block, so it is destroyed before the guard
            // releases the mutex, also when an exception leaves the loop.
            auto iterator = model_->generate(model_->prepare(chat), parameters, stop, extraStops);
            auto decoder = model_->tokenizer()->streamDecoder(true);
            std::string text;
            while (auto token = iterator.next()) text += decoder.push(*token);
            // The decoder can still hold back text after the last token, such as an incomplete
            // character; without this call the end of the answer could be lost.
            text += decoder.finish();
            return text;
        } catch (const runtime::CancelledError&) {
            // Callers know only the platform's cancellation type, so the runtime's is translated
            // here; the text collected so far is dropped. Other runtime errors pass through
            // unchanged.
            throw platform::CancellationError();
        }
    }

private:
    std::shared_ptr<rv::VisionLanguageModel> model_;
    std::mutex mutex_;
};

}  // namespace

// The loader keeps no state: each call loads a model anew and wraps it in its own container with
// its own mutex. Load errors reach the caller unchanged.
VisionModelLoader runtimeVisionModelLoader() {
    return [](const std::filesystem::path& folder) -> std::shared_ptr<VisionModelContainer> {
        return std::make_shared<RuntimeVisionContainer>(rv::VisionLanguageModel::load(folder));
    };
}

}  // namespace tessaril::vision
