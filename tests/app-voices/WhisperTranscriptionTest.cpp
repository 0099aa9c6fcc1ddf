// The voice library's transcription through the Whisper recogniser with the pinned whisper-tiny, on
// Debian's recorded LibriVox readings (real speech) and their known transcription.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/app-voices/VoiceManagerFixture.hpp"
#include "tests/support/RealModels.hpp"

namespace tessaril::test {
namespace {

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

// How many of the expected words the heard text holds (case and punctuation aside), each counted once.
std::size_t wordsHeld(const std::vector<std::string>& expected, const std::string& heard) {
    std::map<std::string, int> available;
    std::istringstream words(heard);
    for (std::string word; words >> word;) {
        std::string plain;
        for (char c : word)
            if (std::isalpha(static_cast<unsigned char>(c))) plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ++available[plain == "mr" ? "mister" : plain];
    }
    std::size_t held = 0;
    for (const auto& word : expected)
        if (available[word]-- > 0) ++held;
    return held;
}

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
