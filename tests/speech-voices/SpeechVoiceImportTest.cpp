/*
 * Checks how an audio or video file becomes a 24 kHz mono reference recording. A file of up to 30
 * s is taken whole without asking the recogniser; a longer one is heard by the recogniser, its
 * words become speech ranges, and the 20 s window with the most speech is cut out. The fixture
 * builds real media with ffmpeg in a temporary folder, while the recogniser only replays the
 * script a test gives it, so scripted times must match where the file really has its speech. The
 * last test checks the window arithmetic alone, without files.
 */
#include "speech/voices/SpeechVoiceImport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include "tests/speech-voices/ScriptedRecognizer.hpp"
#include "tests/speech-voices/VoiceTestAudio.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {

using namespace speech::voiceimport;
using Case = SpeechVoiceError::Case;

std::string clip(const char* number) { return librivoxClip(number); }

// Real ffmpeg makes the fixtures from Debian's recorded LibriVox clips.
class VoiceImport : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a missing clip is reported once by
    // path instead of as a string of ffmpeg errors. Only 0870 is looked for; another missing clip
    // shows up as a failed ffmpeg command.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(clip("0870"))) << clip("0870") << " comes with pocketsphinx-testdata";
    }
    // The arguments pass through a shell, so filter graphs and paths need their single quotes. A
    // failing ffmpeg is a non-fatal failure: the path is still returned and the test goes on.
    std::filesystem::path make(const std::string& name, const std::string& arguments) {
        return ffmpegFixture(folder.path(), name, arguments);
    }
    // The clips 0870 and 0890 joined: 12.4 s of speech.
    std::filesystem::path joined(const std::string& name, const std::string& codec = "") {
        // The codec options come last so that they apply to the output file; when empty, ffmpeg
        // chooses by the extension of the name.
        return make(name, "-i " + clip("0870") + " -i " + clip("0890") +
                              " -filter_complex '[0:a][1:a]concat=n=2:v=0:a=1' " + codec);
    }
    TempDir folder;
    ScriptedRecognizer recognizer;
};

TEST_F(VoiceImport, AudioAndVideoFilesBecomeReferenceRecordings) {
    const auto wav = fromImportedFile(joined("joined.wav"), &recognizer);
    EXPECT_NEAR(wav.duration, 12.4, 0.05);
    // A 44-byte header and two bytes for each sample: 12.4 s gives 297,600 samples and 595,244
    // bytes.
    EXPECT_EQ(wav.wav.size(), 44 + 2 * static_cast<std::size_t>(std::llround(wav.duration * 24'000)));
    EXPECT_NO_THROW(speechvoice::validateReferenceWAV(wav.wav));

    // The picture lasts as long as the joined clips, and AAC works in whole frames, hence the
    // wider tolerance of 0.1 s below.
    const auto video = make("joined.mp4", "-f lavfi -i color=c=blue:s=64x48:d=12.4 -i '" + joined("for-video.wav").string() +
                                              "' -shortest -c:v libx264 -c:a aac");
    const auto fromVideo = fromImportedFile(video, &recognizer);
    EXPECT_NEAR(fromVideo.duration, 12.4, 0.1);
    // However large the file, its audio is what counts: 12.4 s at the head of a (sparse) file past 2 GiB.
    const auto large = joined("large.m4a", "-c:a aac -movflags +faststart");
    // One byte past 2 GiB is more than a signed 32-bit size can hold. The index was moved to the
    // front by faststart, so the added tail leaves the audio readable.
    std::filesystem::resize_file(large, (std::uintmax_t{2} << 30) + 1);
    EXPECT_NEAR(fromImportedFile(large, &recognizer).duration, 12.4, 0.1);
    EXPECT_EQ(recognizer.tasksStarted, 0);  // short files need no speech search
}

TEST_F(VoiceImport, ALongFileGivesItsBestTwentySeconds) {
    // 60 s: silence, speech from 42 s to 58 s, silence.
    const auto speech = make("speech.wav", "-i " + clip("0870") + " -i " + clip("0890") + " -i " + clip("0920") +
                                               " -filter_complex '[0:a][1:a][2:a]concat=n=3:v=0:a=1'");
    // Two clips give only 12.4 s, so three are joined and trimmed to 16 s: 42 + 16 + 2 = 60 s.
    const auto file = make("long.wav", "-f lavfi -i anullsrc=r=16000:cl=mono:d=42 -i '" + speech.string() +
                                           "' -f lavfi -i anullsrc=r=16000:cl=mono:d=2 -filter_complex "
                                           "'[1:a]atrim=0:16[s];[0:a][s][2:a]concat=n=3:v=0:a=1'");
    recognizer.script = {finalResult("and mister john dashwood", 42.1, 57.9)};
    const auto audio = fromImportedFile(file, &recognizer);
    EXPECT_DOUBLE_EQ(audio.duration, 20.0);
    // The recogniser hears the whole file, not just the part with speech, and at 24 kHz although
    // the file is at 16 kHz.
    EXPECT_EQ(recognizer.samplesHeard, 60u * 24'000u);
    // Speech begins 4 s into the window (38 s).
    const auto samples = speech::voiceaudio::parseReferenceWAV(audio.wav);
    // Peak level between two times in seconds, counted from the start of the cut window; both must
    // lie within its 20 s.
    auto loudness = [&](double from, double to) {
        float peak = 0;
        for (auto i = std::size_t(from * 24'000); i < std::size_t(to * 24'000); ++i) peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    };
    EXPECT_LT(loudness(0, 3.9), 0.001f);
    EXPECT_GT(loudness(4.0, 6.0), 0.05f);

    // From 42.1 s to 44.0 s is 1.9 s of speech, too little for a window.
    recognizer.script = {finalResult("he", 42.1, 44.0)};
    EXPECT_EQ(voiceErrorOf([&] { fromImportedFile(file, &recognizer); }), Case::noSpeechFound);
    // With no locale the recogniser has no model to run, which is a different error from having
    // run and found nothing. A null recogniser, below, counts the same.
    recognizer.locales.clear();
    EXPECT_EQ(voiceErrorOf([&] { fromImportedFile(file, &recognizer); }), Case::speechDetectionUnavailable);
    EXPECT_EQ(voiceErrorOf([&] { fromImportedFile(file, nullptr); }), Case::speechDetectionUnavailable);
}

// However long the file, its speech is searched and found: nearly 16 minutes of silence, then speech.
TEST_F(VoiceImport, AFileOfManyMinutesGivesItsBestTwentySeconds) {
    const auto file = make("quarter-hour.flac", "-f lavfi -i anullsrc=r=16000:cl=mono:d=940 -i " + clip("0870") +
                                                    " -i " + clip("0890") +
                                                    " -filter_complex '[0:a][1:a][2:a]concat=n=3:v=0:a=1' -c:a flac");
    // The scripted speech ends at 952.3 s, and 952.3 - 20 = 932.3 s is where the window starts.
    recognizer.script = {finalResult("and mister john dashwood", 940.1, 952.3)};
    const auto audio = fromImportedFile(file, &recognizer);
    EXPECT_DOUBLE_EQ(audio.duration, 20.0);
    EXPECT_NEAR(static_cast<double>(recognizer.samplesHeard) / 24'000, 952.4, 0.1);  // the whole file was heard
    // The window starts at 932.3 s: the speech, from 940 s, begins 7.7 s into it.
    const auto samples = speech::voiceaudio::parseReferenceWAV(audio.wav);
    auto loudness = [&](double from, double to) {
        float peak = 0;
        for (auto i = std::size_t(from * 24'000); i < std::size_t(to * 24'000); ++i) peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    };
    EXPECT_LT(loudness(0, 7.6), 0.001f);
    EXPECT_GT(loudness(7.8, 10.0), 0.05f);
}

// The speech search of a long file tries the interface's language first, then the other one.
TEST_F(VoiceImport, TheSpeechSearchFollowsTheInterfaceLanguage) {
    ScopedEnvironment environment;
    // The loop below writes the language into the standard settings store, hence a sandbox in the
    // test's own folder.
    environment.useXdgSandbox(folder / "settings");
    environment.set("LANG", "en_US.UTF-8");
    const auto speech = make("speech.wav", "-i " + clip("0870") + " -i " + clip("0890") +
                                               " -filter_complex '[0:a][1:a]concat=n=2:v=0:a=1'");
    // 30 s of silence and 12.4 s of speech make 42.4 s, long enough to need the search.
    const auto file = make("long.wav", "-f lavfi -i anullsrc=r=16000:cl=mono:d=30 -i '" + speech.string() +
                                           "' -filter_complex '[0:a][1:a]concat=n=2:v=0:a=1'");
    const struct {
        const char* language;
        std::set<std::string> locales;
        bool speechFound;
        // Recognition tasks started. A language without a model starts none, so falling back to
        // the other one still counts as one run.
        int runs;
        const char* lastLocale;
        std::optional<Case> error;
    } cases[] = {
        {"zh-Hans-CN", {"en-US", "zh-CN"}, true, 1, "zh-CN", std::nullopt},
        {"en-US", {"en-US", "zh-CN"}, true, 1, "en-US", std::nullopt},
        {"en-US", {"zh-CN"}, true, 1, "zh-CN", std::nullopt},          // the other language when the first has no model
        {"en-US", {"en-US", "zh-CN"}, false, 2, "zh-CN", Case::noSpeechFound},  // both ran, neither found speech
        {"zh-Hans-CN", {}, true, 0, "", Case::speechDetectionUnavailable},
    };
    for (const auto& c : cases) {
        platform::SettingsStore::standard()->set("appLanguage", c.language);
        // A new recogniser for each row, so that the task count starts at zero and the last locale
        // is empty.
        ScriptedRecognizer scripted;
        scripted.locales = c.locales;
        // 12.2 s of speech is enough for a window; 0.9 s is not, and makes the search go on to the
        // other language.
        scripted.script = {c.speechFound ? finalResult("and mister john dashwood", 30.1, 42.3) : finalResult("he", 30.1, 31.0)};
        EXPECT_EQ(voiceErrorOf([&] { fromImportedFile(file, &scripted); }), c.error) << c.language << " " << c.locales.size();
        EXPECT_EQ(scripted.tasksStarted.load(), c.runs) << c.language << " " << c.locales.size();
        EXPECT_EQ(scripted.lastLocale, c.lastLocale) << c.language << " " << c.locales.size();
    }
}

// A file of 30.0 s is taken whole, whatever its sample rate; one of 30.1 s has its speech searched and gives a
// 20 s window.
TEST_F(VoiceImport, ThirtySecondsAreTakenWholeAndMoreIsSearched) {
    // 22,050 and 44,100 Hz do not divide evenly into 24,000, so the limit has to hold after
    // resampling too.
    const struct {
        double seconds;
        int rate;
        bool whole;
    } cases[] = {
        {30.0, 16'000, true}, {30.0, 22'050, true}, {30.0, 44'100, true}, {30.0, 48'000, true}, {30.0, 24'000, true},
        {30.1, 16'000, false}, {30.1, 44'100, false}, {30.1, 48'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.rate << " Hz");
        // The tenths keep the two lengths apart at one rate: 16000-300.wav and 16000-301.wav.
        const std::string name = std::to_string(c.rate) + "-" + std::to_string(static_cast<int>(c.seconds * 10)) + ".wav";
        const auto file = make(name, "-f lavfi -i sine=frequency=220:sample_rate=" + std::to_string(c.rate) +
                                         ":duration=" + (c.seconds == 30.0 ? std::string("30") : std::string("30.1")));
        ScriptedRecognizer scripted;
        // The file is a plain tone; the speech exists only in this script. It is set for the whole
        // files too, so only the task count below shows whether a search took place.
        scripted.script = {finalResult("and mister john dashwood had then leisure to consider", 1.0, 29.0)};
        std::optional<speech::SpeechVoiceAudio> audio;
        EXPECT_EQ(voiceErrorOf([&] { audio = fromImportedFile(file, &scripted); }), std::nullopt);
        ASSERT_TRUE(audio);
        EXPECT_EQ(scripted.tasksStarted.load(), c.whole ? 0 : 1);
        EXPECT_NEAR(audio->duration, c.whole ? 30.0 : 20.0, 0.001);
    }
}

TEST_F(VoiceImport, BadInputIsRefused) {
    writeFile(folder / "notes.wav", "this is text, not audio\n");
    const auto mp3 = make("whole.mp3", "-i " + clip("0870") + " -c:a libmp3lame");
    const std::string bytes = readFile(mp3);
    writeFile(folder / "truncated.mp3", bytes.substr(0, bytes.size() / 2));  // about 3.5 s
    // Input that decodes but is too short gives importDuration; input with no usable audio gives
    // invalidFile. The half MP3 still decodes, so it belongs to the first kind, while its first 40
    // bytes belong to the second.
    const struct {
        const char* name;
        std::filesystem::path file;
        Case error;
    } cases[] = {
        {"4.9 s", make("short.wav", "-i " + clip("0870") + " -t 4.9"), Case::importDuration},
        {"text named .wav", folder / "notes.wav", Case::invalidFile},
        {"video without audio", make("silent.mp4", "-f lavfi -i color=c=red:s=64x48:d=6 -c:v libx264"), Case::invalidFile},
        {"truncated MP3", folder / "truncated.mp3", Case::importDuration},
        {"the first bytes of an MP3", [&] { writeFile(folder / "head.mp3", bytes.substr(0, 40)); return folder / "head.mp3"; }(), Case::invalidFile},
        {"missing file", folder / "absent.m4a", Case::invalidFile},
        {"a folder", folder.path(), Case::invalidFile},
    };
    for (const auto& c : cases) EXPECT_EQ(voiceErrorOf([&] { fromImportedFile(c.file, &recognizer); }), c.error) << c.name;
}

TEST(SpeechWindow, TheWindowWithTheMostSpeech) {
    // Starts from 38 to 40 all hold the full 16 s of speech; the earliest is chosen, so the window
    // ends with the speech at 58.
    EXPECT_EQ(bestSpeechWindow({{42, 58}}, 60), 38.0);
    EXPECT_EQ(bestSpeechWindow({{1, 3}, {10, 12}}, 45), std::nullopt);  // 4 s of speech
    EXPECT_EQ(bestSpeechWindow({{0, 30}}, 30), std::nullopt);           // taken whole, never searched
    // 5–10 and 10–15 become 10 s of speech, all inside the window 0–20; the lone second at 40
    // cannot compete.
    EXPECT_EQ(bestSpeechWindow({{5, 10}, {10, 15}, {40, 41}}, 50), 0.0);  // touching ranges merge
    EXPECT_EQ(bestSpeechWindow({{35, 50}}, 50), 30.0);

    // A word of no length, such as the one from 4 to 4, gives no range. Short gaps stay: 1.2 to
    // 1.3 is not bridged.
    const std::vector<platform::RecognizedWord> words = {{"a", 1.0, 1.2}, {"b", 1.3, 1.6}, {"c", 3.0, 3.5}, {"bad", 4, 4}};
    EXPECT_EQ(speechRanges(words), (std::vector<SpeechRange>{{1.0, 1.2}, {1.3, 1.6}, {3.0, 3.5}}));
    // Twenty words of 0.2 s, 0.25 s apart: 4 s of speech, however close the words stand.
    std::vector<platform::RecognizedWord> close;
    // The words span 10 to 18.75 s. Counting the gaps would make 8.75 s of speech, but only the 20
    // × 0.2 s of the words count.
    for (int i = 0; i < 20; ++i) close.push_back({"w", 10 + 0.45 * i, 10 + 0.45 * i + 0.2});
    EXPECT_EQ(bestSpeechWindow(speechRanges(close), 45), std::nullopt);
}

}  // namespace
}  // namespace tessaril::test
