#pragma once

// Shared pieces of the vision tests: an installed snapshot folder of the pinned model (real manifest, tiny
// files) and a scripted vision-language model that records what it was asked.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "index/vision/QwenVisionModelRunner.hpp"

namespace tessaril::vision::test {

// root/models--mlx-community--Qwen3-VL-2B-Instruct-4bit/snapshots/9c4f520 with "config.json", a weights file
// and a manifest of the given format version; returns the folder.
std::filesystem::path installFakeSnapshot(const std::filesystem::path& root, int formatVersion = 2);

// Answers from a script; an empty script answers a fixed sentence. With `waitForStop` set, generate() blocks
// until its stop token fires (and then throws the cancellation error), as a model stuck in a long answer.
class ScriptedVisionModel final : public VisionModelContainer {
public:
    std::string generate(const VisionChatInput& input, const VisionGenerationSettings& settings,
                         std::stop_token stop) override;

    void script(std::string answer);
    std::vector<VisionChatInput> inputs();
    VisionGenerationSettings lastSettings();
    int calls();
    bool waitForStop = false;
    // Called inside generate(), before answering (for example to change the file being described).
    std::function<void()> duringGeneration;

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::string> answers_;
    std::vector<VisionChatInput> inputs_;
    VisionGenerationSettings settings_;
};

// A loader that hands out the scripted model and counts its loads.
struct ScriptedLoader {
    std::shared_ptr<ScriptedVisionModel> model = std::make_shared<ScriptedVisionModel>();
    std::shared_ptr<int> loads = std::make_shared<int>(0);
    VisionModelLoader loader() const {
        return [model = model, loads = loads](const std::filesystem::path&) -> std::shared_ptr<VisionModelContainer> {
            ++*loads;
            return model;
        };
    }
};

}  // namespace tessaril::vision::test
