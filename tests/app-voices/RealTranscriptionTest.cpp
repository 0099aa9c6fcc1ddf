// The voice library's transcription through the app's on-device recogniser (PocketSphinx with Debian's US
// English model), on Debian's recorded LibriVox readings and their known transcription.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "tests/app-voices/VoiceManagerFixture.hpp"

namespace tessaril::test {
namespace {

// The words Debian's transcription gives for one clip.
std::vector<std::string> transcribedWords(const std::string& clipNumber) {
    std::ifstream in("/usr/share/pocketsphinx/test/data/librivox/transcription");
    const std::regex line(R"(<s>\s*(.*?)\s*</s>\s*\(sense_and_sensibility_01_austen_64kb-(\d+)\))");
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (!std::regex_search(text, match, line) || match[2] != clipNumber) continue;
        std::istringstream words(match[1].str());
        return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
    ADD_FAILURE() << "no transcription for clip " << clipNumber;
    return {};
}

// How many of the expected words the heard text holds, each heard word counted once. The model's dictionary
// writes "mister" as "mr".
std::size_t wordsHeld(const std::vector<std::string>& expected, const std::string& heard) {
    std::map<std::string, int> available;
    std::istringstream words(heard);
    for (std::string word; words >> word;) {
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ++available[word == "mr" ? "mister" : word];
    }
    std::size_t held = 0;
    for (const auto& word : expected)
        if (available[word]-- > 0) ++held;
    return held;
}

TEST_F(VoiceManagerFixture, TheAppsRecogniserTranscribesAnImportedReading) {
    const auto recognizer = speech::makePocketSphinxRecognizer();
    ASSERT_TRUE(recognizer->supportsOnDeviceRecognition("en-US")) << "pocketsphinx-en-us is not installed";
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
    ASSERT_EQ(expected.size(), 36u);
    const std::string transcript = manager->draftTranscript();
    EXPECT_GE(wordsHeld(expected, transcript), expected.size() * 2 / 3) << transcript;  // most of them
    EXPECT_NE(manager->transcriptionMessage(), text("voice.transcript.unavailable")) << transcript;
    EXPECT_TRUE(manager->canSave()) << transcript;
}

}  // namespace
}  // namespace tessaril::test
