// The voice library's transcription through the app's on-device recogniser (PocketSphinx with Debian's US
// English model), on Debian's recorded LibriVox readings and their known transcription.
#include <gtest/gtest.h>

#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "tests/app-voices/LibrivoxTranscription.hpp"
#include "tests/app-voices/VoiceManagerFixture.hpp"

namespace tessaril::test {
namespace {

TEST_F(VoiceManagerFixture, TheAppsRecogniserTranscribesAnImportedReading) {
    const auto recognizer = speech::makePocketSphinxRecognizer();
    ASSERT_TRUE(recognizer->supportsOnDeviceRecognition("en-US")) << "pocketsphinx-en-us is not installed";
    SpeechVoiceManager::Options options;
    options.recognizer = recognizer;
    options.capture = capture;
    options.quitCoordinator = &coordinator;
    // What the recogniser hears is the point here, not how fast: a loaded machine may take longer than the
    // app's limit over 12 s of speech.
    options.transcriptionWatchdog = std::chrono::minutes(10);
    manager = std::make_unique<SpeechVoiceManager>(options);
    attach();

    importAndWait(joinedClips());  // clips 0870 and 0890, 12.4 s
    ASSERT_TRUE(manager->draft()) << manager->error().value_or("");
    auto expected = transcribedWords("0870");
    const auto second = transcribedWords("0890");
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_EQ(expected.size(), 36u);
    const std::string transcript = manager->draftTranscript();
    EXPECT_GE(wordsHeld(expected, transcript), expected.size() * 2 / 3) << transcript;  // most of them
    EXPECT_NE(manager->transcriptionMessage(), text("voice.transcript.unavailable")) << transcript;
    EXPECT_TRUE(manager->canSave()) << transcript;
}

}  // namespace
}  // namespace tessaril::test
