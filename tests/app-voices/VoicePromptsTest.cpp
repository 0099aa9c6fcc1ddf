// The prompt readings tool over the real speech service (its mock engine), and the script's refusal
// without the speech model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "speech/voices/SpeechVoiceAudio.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {

// A file that can't be opened gives an empty vector, not an error. The braces in the return still
// pick the iterator-range constructor, because stream iterators don't convert to bytes.
std::vector<std::uint8_t> bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VoicePrompts, TheToolReadsEachLanguagesPromptThroughTheService) {
    TempDir root("voice-prompts");
    ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    const auto runtime = root / "runtime";
    std::filesystem::create_directories(runtime);
    // The XDG rules want the runtime folder open to its owner alone, and create_directories leaves
    // the mode to the umask.
    chmod(runtime.c_str(), 0700);
    environment.set("XDG_RUNTIME_DIR", runtime.string());
    environment.set("TESSARIL_TTS_SERVICE_PATH", TTS_SERVICE_EXECUTABLE);
    const auto out = root / "prompts";
    const std::string command = std::string(MAKE_VOICE_PROMPTS_EXECUTABLE) + " --mock --out " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const char* language : {"en", "zh-hans", "zh-hant"}) {
        SCOPED_TRACE(language);
        const auto file = out / ("voice_prompt_" + std::string(language) + "_v2.wav");
        ASSERT_TRUE(std::filesystem::is_regular_file(file));
        const auto bytes = bytesOf(file);
        const auto samples =
            speech::voiceaudio::parseReferenceWAV(bytes);  // 24 kHz mono 16-bit, or it throws
        EXPECT_GT(samples.size(), 0u);
        // A 44-byte header and two bytes a sample: 24,000 samples must make exactly 48,044 bytes,
        // so an extra chunk or a cut-off end fails here.
        EXPECT_EQ(bytes.size(), 44 + 2 * samples.size());
    }

    // Neither a model nor the mock: refused before the service starts, nothing written.
    const auto none = root / "none";
    EXPECT_NE(
        std::system((std::string(MAKE_VOICE_PROMPTS_EXECUTABLE) + " --out " + none.string() + " 2>/dev/null")
                        .c_str()),
        0);
    EXPECT_NE(std::system((std::string(MAKE_VOICE_PROMPTS_EXECUTABLE) + " --model-dir " +
                           (root / "absent").string() + " --out " + none.string() + " 2>/dev/null")
                              .c_str()),
              0);
    // Both refused runs were given this same output folder, so one check covers them.
    EXPECT_FALSE(std::filesystem::exists(none));
}

// std::system returns only a status, so the script's error stream goes to a file that is read
// back. Both the failing status and the message are needed, since a script that failed for another
// reason would pass the first check alone.
TEST(VoicePrompts, TheScriptSaysWhenTheModelIsMissing) {
    TempDir root("voice-prompts-script");
    const auto log = root / "err.txt";
    const std::string command = std::string(TESSARIL_TEST_SOURCE_DIR) + "/scripts/make-voice-prompts " +
                                (root / "no-model").string() + " 2>" + log.string();
    EXPECT_NE(std::system(command.c_str()), 0);
    const auto text = bytesOf(log);
    EXPECT_NE(std::string(text.begin(), text.end()).find("the speech model is not installed"),
              std::string::npos);
}

}  // namespace
}  // namespace tessaril::test
