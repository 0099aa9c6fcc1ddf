#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech/recognition/DictationText.hpp"

namespace tessaril::speech {
namespace {

TEST(DictationText, LocalePlansAndSeparators) {
    const struct {
        const char* locale;
        const char* recognizer;
        bool converts;
        const char* separator;
    } cases[] = {{"zh-TW", "zh-CN", true, ""},   {"zh-CN", "zh-CN", false, ""},  {"zh-Hant", "zh-Hant", false, ""},
                 {"en-US", "en-US", false, " "}, {"fr-FR", "fr-FR", false, " "}, {"", "", false, " "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        const auto plan = SpeechRecognitionLocalePlan::forLocale(c.locale);
        EXPECT_EQ(plan, (SpeechRecognitionLocalePlan{c.recognizer, c.converts}));
        EXPECT_EQ(plan.separator(), c.separator);
    }
}

TEST(DictationText, SegmentsJoinWithTheSeparatorAndEmptyOnesAddNothing) {
    SpeechTranscriptAccumulator english{" ", {}, {}};
    english.currentSegment = "go forward";
    EXPECT_EQ(english.text(), "go forward");
    english.commit();
    english.currentSegment = "ten meters";
    EXPECT_EQ(english.text(), "go forward ten meters");
    EXPECT_EQ(english.prefix(), "go forward");
    english.commit();
    english.commit();  // an empty segment is dropped
    EXPECT_EQ(english.completedSegments.size(), 2u);
    EXPECT_EQ(english.text(), "go forward ten meters");

    SpeechTranscriptAccumulator chinese{"", {"你好"}, "世界"};
    EXPECT_EQ(chinese.text(), "你好世界");
}

TEST(DictationText, SimplifiedTextBecomesTraditional) {
    EXPECT_EQ(toTraditionalChinese("语音识别"), "語音識別");
    EXPECT_EQ(toTraditionalChinese("go forward"), "go forward");
    EXPECT_EQ(toTraditionalChinese(""), "");
}

TEST(DictationText, ContextualPhrasesAreFiltered) {
    const std::string fortyOne(41, 'a');
    const std::string forty(40, 'b');
    const auto kept = filterContextualPhrases({"three word phrase", fortyOne, forty, "report", "report", "   ", "",
                                               "两个 词", "季度报告"});
    EXPECT_EQ(kept, (std::vector<std::string>{"   ", forty, "report", "两个 词", "季度报告"}));

    std::vector<std::string> many;
    for (int i = 149; i >= 0; --i) many.push_back("p" + std::to_string(1000 + i));
    const auto first = filterContextualPhrases(many);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first.front(), "p1000");
    EXPECT_EQ(first.back(), "p1099");
}

TEST(DictationText, BufferLevels) {
    const auto sine = [](std::size_t n, float amplitude) {
        std::vector<float> samples(n);
        for (std::size_t i = 0; i < n; ++i) samples[i] = amplitude * std::sin(2 * M_PI * i / 37.3);
        return samples;
    };
    EXPECT_EQ(speechAudioLevel(std::vector<float>(1024, 0.0f)), 0.0);
    EXPECT_EQ(speechAudioLevel(std::vector<float>{}), 0.0);
    EXPECT_NEAR(speechAudioLevel(sine(4800, 1.0f)), 0.945, 0.01);
    std::vector<float> square(1024);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 ? 1.0f : -1.0f;
    EXPECT_EQ(speechAudioLevel(square), 1.0);
    // −55 dBFS and below give 0; −27.5 dBFS lies half way.
    EXPECT_EQ(speechAudioLevel(std::vector<float>(100, 0.001f)), 0.0);
    EXPECT_NEAR(speechAudioLevel(std::vector<float>(100, std::pow(10.0f, -27.5f / 20))), 0.5, 1e-4);
    // A 1024-frame buffer is measured on every eighth sample only.
    std::vector<float> sparse(1024, 0.0f);
    for (std::size_t i = 0; i < sparse.size(); i += 8) sparse[i] = 1.0f;
    EXPECT_EQ(speechAudioLevel(sparse), 1.0);
    const std::vector<std::int16_t> loud(1024, 32767);
    EXPECT_NEAR(speechAudioLevel(loud), 1.0, 1e-4);
}

// How many samples a buffer is measured on: one loud sample at a position, silence elsewhere. When the position
// is read the level is that of an rms of sqrt(1 / count); when it is skipped the buffer reads as silence.
TEST(DictationText, BufferLevelsReadAboutOneHundredAndTwentyEightSamples) {
    const struct {
        std::size_t frames, loudAt;
        std::size_t measured;  // 0: the loud sample is not read
    } cases[] = {
        {100, 99, 100},    // read whole
        {255, 254, 255},   // below 256 frames: still whole
        {256, 254, 128},   // stride 2
        {256, 255, 0},
        {1024, 1016, 128},  // stride 8
        {1024, 1020, 0},
        {4800, 4773, 130},  // stride 37: 0, 37, …, 4773
        {4800, 4774, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, loud at " + std::to_string(c.loudAt));
        std::vector<float> samples(c.frames, 0.0f);
        samples[c.loudAt] = 1.0f;
        const double expected =
            c.measured ? (20 * std::log10(std::sqrt(1.0 / static_cast<double>(c.measured))) + 55) / 55 : 0.0;
        EXPECT_NEAR(speechAudioLevel(samples), expected, 1e-5);
        std::vector<std::int16_t> pcm(c.frames, 0);
        pcm[c.loudAt] = 32767;
        EXPECT_NEAR(speechAudioLevel(pcm), expected, 1e-4);
    }
}

TEST(DictationText, WordsAreWhatIsLeftAfterTrimming) {
    EXPECT_FALSE(hasWords(""));
    EXPECT_FALSE(hasWords("  \n\t "));
    EXPECT_TRUE(hasWords("  go "));
    // Unicode's blanks: an ideographic space, a no-break space, a next-line mark.
    EXPECT_FALSE(hasWords("\xE3\x80\x80\xC2\xA0\xC2\x85"));
    EXPECT_TRUE(hasWords("\xE3\x80\x80\xE5\xA5\xBD"));
}

TEST(DictationText, PhraseLengthsCountCharactersAsReadersDo) {
    // 40 accented letters (a letter and a combining accent each) are 40 characters, not 80 scalars; 41 are
    // too many. Flags of two scalars each count once too.
    std::string accented40, accented41, flags;
    for (int i = 0; i < 41; ++i) {
        if (i < 40) accented40 += "e\xCC\x81";
        accented41 += "e\xCC\x81";
    }
    for (int i = 0; i < 21; ++i) flags += "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
    EXPECT_EQ(filterContextualPhrases({accented40, accented41, flags}), (std::vector<std::string>{accented40, flags}));
    // Words split on Unicode white space: an ideographic space separates as a space does.
    EXPECT_TRUE(filterContextualPhrases({"a\xE3\x80\x80" "b\xE3\x80\x80" "c"}).empty());
}

}  // namespace
}  // namespace tessaril::speech
