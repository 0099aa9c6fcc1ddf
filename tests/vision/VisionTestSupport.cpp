/*
 * Installs a tiny model folder on disk and plays a model that answers from a queue. A generate
 * call records its input and takes its answer under the mutex, then runs the hook and any wait
 * with the mutex released. The reading methods lock the same mutex and return copies, so they can
 * be called while a generate call is blocked.
 */
#include "tests/vision/VisionTestSupport.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "models/LocalModelManifest.hpp"
#include "platform/Errors.hpp"

namespace tessaril::vision::test {
namespace fs = std::filesystem;

fs::path installFakeSnapshot(const fs::path& root, int formatVersion) {
    const fs::path folder = root / models::LocalModelManifest::repositoryFolderName(QwenVisionModelRunner::modelID) /
                            "snapshots" / QwenVisionModelRunner::pinnedRevision;
    fs::create_directories(folder);
    std::ofstream(folder / "config.json") << R"({"model_type":"qwen3_vl"})";
    std::ofstream(folder / "model.safetensors") << std::string(64, '\0');
    models::LocalModelManifest::write(folder, QwenVisionModelRunner::modelID, QwenVisionModelRunner::pinnedRevision,
                                      "pinned_sha256_adopted");
    // The writer above takes no version argument, so another format number is patched into the
    // finished manifest.
    if (formatVersion != 2) {
        auto manifest = nlohmann::json::parse(std::ifstream(folder / models::LocalModelManifest::fileName));
        manifest["formatVersion"] = formatVersion;
        std::ofstream(folder / models::LocalModelManifest::fileName) << manifest.dump();
    }
    return folder;
}

std::string ScriptedVisionModel::generate(const VisionChatInput& input, const VisionGenerationSettings& settings,
                                          std::stop_token stop) {
    std::unique_lock lock(mutex_);
    inputs_.push_back(input);
    settings_ = settings;
    const bool wait = waitForStop;
    auto during = duringGeneration;
    std::string answer = "A scripted answer describing the picture.";
    if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
    }
    changed_.notify_all();
    // Released before the hook runs, so the hook may call script() or inputs() without deadlocking
    // on this mutex.
    lock.unlock();
    if (during) during();
    if (wait) {
        std::mutex idle;
        std::unique_lock idleLock(idle);
        std::condition_variable_any never;
        // The predicate is always false, so the stop token alone ends the wait. The answer already
        // taken from the queue is lost.
        never.wait(idleLock, stop, [] { return false; });
        throw platform::CancellationError();
    }
    return answer;
}

void ScriptedVisionModel::script(std::string answer) {
    std::lock_guard guard(mutex_);
    answers_.push_back(std::move(answer));
}

std::vector<VisionChatInput> ScriptedVisionModel::inputs() {
    std::lock_guard guard(mutex_);
    return inputs_;
}

VisionGenerationSettings ScriptedVisionModel::lastSettings() {
    std::lock_guard guard(mutex_);
    return settings_;
}

int ScriptedVisionModel::calls() {
    std::lock_guard guard(mutex_);
    return static_cast<int>(inputs_.size());
}

}  // namespace tessaril::vision::test
