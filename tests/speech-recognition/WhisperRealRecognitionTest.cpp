// The Whisper backend with the pinned whisper-tiny: the committed clips through a whole task, as the
// microphone controller and the voice transcription feed it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "speech/recognition/DictationText.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/support/RealModels.hpp"

namespace tessaril::speech {
namespace {

using platform::RecognitionRequest;
using platform::RecognitionUpdate;

std::filesystem::path fixtures() { return std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "tests/fixtures/whisper"; }

// 16 kHz mono 16-bit PCM as the reference script writes it: the data chunk follows a 44-byte header.
std::vector<float> readClip(const std::string& name) {
    std::ifstream in(fixtures() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples((bytes.size() - 44) / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t s = 0;
        std::memcpy(&s, bytes.data() + 44 + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0f;
    }
    return samples;
}

std::string referenceText(const std::string& clip) {
    std::ifstream in(fixtures() / "references.json");
    const nlohmann::json references = nlohmann::json::parse(in);
    for (const auto& entry : references["clips"])
        if (entry["clip"] == clip) return entry["text"].get<std::string>();
    return {};
}

struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecognitionUpdate> updates;
    bool done() const { return !updates.empty() && (updates.back().failure || (updates.back().result && updates.back().result->isFinal)); }
};

// Plays the clip into a task at 48 kHz in 100 ms buffers (the resampler takes it to 16 kHz), with two
// seconds of silence after it, and waits for the task's end.
std::vector<RecognitionUpdate> recognise(WhisperRecognizer& recognizer, const std::string& clip, const std::string& locale, bool endsAtSilence) {
    Collected collected;
    RecognitionRequest request{locale, {}, true, endsAtSilence};
    auto task = recognizer.startTask(request, [&](const RecognitionUpdate& u) {
        std::lock_guard lock(collected.mutex);
        collected.updates.push_back(u);
        collected.changed.notify_all();
    });
    EXPECT_NE(task, nullptr);
    if (!task) return {};
    std::vector<float> audio = readClip(clip);
    audio.resize(audio.size() + 2 * 16000, 0.0f);
    std::vector<float> upsampled;
    for (size_t i = 0; i + 1 < audio.size(); ++i)
        for (int k = 0; k < 3; ++k) upsampled.push_back(audio[i] + (audio[i + 1] - audio[i]) * static_cast<float>(k) / 3.0f);
    for (size_t at = 0; at < upsampled.size(); at += 4800) task->appendAudio(upsampled.data() + at, std::min<size_t>(4800, upsampled.size() - at), 48000);
    if (!endsAtSilence) task->finishAudio();
    std::unique_lock lock(collected.mutex);
    EXPECT_TRUE(collected.changed.wait_for(lock, std::chrono::minutes(5), [&] { return collected.done(); }));
    return collected.updates;
}

class WhisperRealRecognition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::filesystem::path folder = test::realModelFolder("whisper-tiny");
        recognizer_ = std::make_unique<WhisperRecognizer>(WhisperRecognizer::Options{[folder] { return std::optional(folder); }});
    }
    static void TearDownTestSuite() { recognizer_.reset(); }
    static inline std::unique_ptr<WhisperRecognizer> recognizer_;
};

TEST_F(WhisperRealRecognition, EnglishQueryEndsAtSilenceWithThePublishersText) {
    const std::vector<RecognitionUpdate> updates = recognise(*recognizer_, "en-notes.wav", "en-US", true);
    ASSERT_FALSE(updates.empty());
    ASSERT_TRUE(updates.back().result);
    EXPECT_TRUE(updates.back().result->isFinal);
    EXPECT_EQ(updates.back().result->text, referenceText("en-notes.wav"));
    EXPECT_LE(updates.back().result->alternatives.size(), 5u);
    for (size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_FALSE(updates[i].result->isFinal);
}

TEST_F(WhisperRealRecognition, ChineseIsWrittenInEachLocalesScript) {
    for (const char* locale : {"zh-CN", "zh-TW"}) {
        SCOPED_TRACE(locale);
        const std::vector<RecognitionUpdate> updates = recognise(*recognizer_, "zh-meeting.wav", locale, false);
        ASSERT_FALSE(updates.empty());
        ASSERT_TRUE(updates.back().result);
        const std::string text = updates.back().result->text;
        EXPECT_FALSE(text.empty());
        // Already in the locale's script: converting it once more changes nothing.
        EXPECT_EQ(text, std::string(locale) == "zh-TW" ? toTraditionalChinese(text) : toSimplifiedChinese(text));
    }
}

}  // namespace
}  // namespace tessaril::speech
