// The voice library's transcription through the Whisper recogniser with the pinned whisper-tiny, on
// Debian's recorded LibriVox readings (real speech) and their known transcription.
#include <gtest/gtest.h>

#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/app-voices/LibrivoxTranscription.hpp"
#include "tests/app-voices/VoiceManagerFixture.hpp"
#include "tests/support/RealModels.hpp"

namespace tessaril::test {
namespace {

class WhisperVoices : public VoiceManagerFixture {
protected:
    // Found before the fixture points the XDG folders (the model cache's default home) at its sandbox.
    static void SetUpTestSuite() { folder_ = realModelFolder("whisper-tiny"); }
    static inline std::filesystem::path folder_;
};

TEST_F(WhisperVoices, TranscribeAnImportedReading) {
    const std::filesystem::path folder = folder_;
    const auto recognizer = std::make_shared<speech::WhisperRecognizer>(
        speech::WhisperRecognizer::Options{[folder] { return std::optional<std::filesystem::path>(folder); }});
    SpeechVoiceManager::Options options;
    options.recognizer = recognizer;
    options.capture = capture;
    options.quitCoordinator = &coordinator;
    manager = std::make_unique<SpeechVoiceManager>(options);
    attach();

    importAndWait(joinedClips());  // clips 0870 and 0890, 12.4 s
    ASSERT_TRUE(manager->draft()) << manager->error().value_or("");
    auto expected = transcribedWords("0870");
    const auto second = transcribedWords("0890");
    expected.insert(expected.end(), second.begin(), second.end());
    const std::string transcript = manager->draftTranscript();
    EXPECT_GE(wordsHeld(expected, transcript), expected.size() * 3 / 4) << transcript;
    EXPECT_NE(manager->transcriptionMessage(), text("voice.transcript.unavailable")) << transcript;
    EXPECT_TRUE(manager->canSave()) << transcript;
}

}  // namespace
}  // namespace tessaril::test
