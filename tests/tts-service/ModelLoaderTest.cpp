// The service's model loader in process, on a tiny random model whose speech tokenizer folder holds a small
// speech decoder (the load takes its dimensions instead of the production ones): a configured reference
// recording the backend refuses leaves the model in error with no voice registered.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.hpp"
#include "tests/tts-codec/SdTestModel.hpp"
#include "tests/tts-engine/SmallDecoderHook.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"
#include "tts-service/service_state.h"

namespace {

class ModelLoader : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = (root_.path() / "model").string();
        tts_test::writeTinyModel(model_, tts_test::TinyModelShape{});
        tessaril::test::writeSafetensors(std::filesystem::path(model_) / "speech_tokenizer" / "model.safetensors",
                                         tessaril::test::randomDecoderTensors(tts_test::smallDecoderWithFullCodebook(), 99));
        qwen_tts_set_decoder_load_hook(tts_test::loadSmallDecoder);
        std::filesystem::create_directories(root_.path() / "profiles");
        snprintf(model_dir, sizeof model_dir, "%s", model_.c_str());
        snprintf(profile_root, sizeof profile_root, "%s", (root_.path() / "profiles").string().c_str());
        mock_mode = 0;
    }
    void TearDown() override {
        pthread_mutex_lock(&state_lock);
        tts_adapter* adapter = model_adapter.exchange(nullptr);
        for (uint64_t i = 0; i < voice_count; ++i) voices[i] = {};
        voice_count = 0;
        active_voice_index = -1;
        model_dir[0] = ref_audio[0] = profile_root[0] = '\0';
        model_state = "unconfigured";
        pthread_mutex_unlock(&state_lock);
        tts_adapter_destroy(adapter);
        qwen_tts_set_decoder_load_hook(nullptr);
    }
    // Runs the loader as the service's configuration starts it and answers the model state it leaves.
    std::string load() {
        active_loaders.fetch_add(1);
        testing::internal::CaptureStderr();
        model_loader_main(nullptr);
        testing::internal::GetCapturedStderr();
        pthread_mutex_lock(&state_lock);
        std::string state = model_state;
        pthread_mutex_unlock(&state_lock);
        return state;
    }
    tessaril::test::TempDir root_{"tts-loader"};
    std::string model_;
};

TEST_F(ModelLoader, ARefusedReferenceRecordingLeavesTheModelInErrorWithoutAVoice) {
    struct Case {
        const char* name;
        std::string recording;  // empty: none configured
        const char* state;
    } cases[] = {
        {"no recording", "", "ready"},
        {"not a recording", "not a wav file, only words", "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (!c.recording.empty()) {
            const auto path = root_.path() / "reference.wav";
            tessaril::test::writeFile(path, c.recording);
            snprintf(ref_audio, sizeof ref_audio, "%s", path.string().c_str());
        }
        EXPECT_EQ(load(), c.state);
        pthread_mutex_lock(&state_lock);
        const bool ready = std::string(c.state) == "ready";
        EXPECT_EQ(model_adapter.load() != nullptr, ready);
        EXPECT_EQ(voice_count, 0u);
        EXPECT_EQ(active_voice_index, -1);
        pthread_mutex_unlock(&state_lock);
    }
}

}  // namespace
