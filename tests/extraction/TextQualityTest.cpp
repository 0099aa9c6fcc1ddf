#include <gtest/gtest.h>

#include "extraction/TextQuality.hpp"

using tessaril::extraction::measureTextQuality;
using tessaril::extraction::qualityPolicyVersion;

TEST(TextQuality, EmptyAndWhitespaceTextsScoreTen) {
    for (const char* text : {"", "  \n\t\r\n "}) {
        const auto m = measureTextQuality(text);
        EXPECT_EQ(m.characters, 0);
        EXPECT_EQ(m.printable, 0);
        EXPECT_EQ(m.replacement, 1);
        EXPECT_EQ(m.repetition, 0);
        EXPECT_EQ(m.score, 10);
    }
}

TEST(TextQuality, CountsAndScoreFollowTheWeights) {
    const auto ten = measureTextQuality("hello world");
    EXPECT_EQ(ten.characters, 10);
    EXPECT_EQ(ten.printable, 1);
    EXPECT_EQ(ten.replacement, 0);
    EXPECT_EQ(ten.score, 65);

    const auto full = measureTextQuality(std::string(50, 'a') + " " + std::string(40, '7') + " 中文");
    EXPECT_EQ(full.characters, 92);
    EXPECT_EQ(full.score, 100);

    // 99 letters and one U+FFFD: 1 % damaged halves the cleanliness term.
    const auto damaged = measureTextQuality(std::string(99, 'x') + "\xEF\xBF\xBD");
    EXPECT_DOUBLE_EQ(damaged.replacement, 0.01);
    EXPECT_EQ(damaged.score, 90);  // 29.7 + 40 + 10 + 10
}

TEST(TextQuality, RepeatedLinesAndControlCharacters) {
    const auto repeated = measureTextQuality("Header line\nbody text\n  Header line\t\nheader line");
    // The second "Header line" (trimmed) repeats; "header line" differs in case.
    EXPECT_EQ(repeated.characters, 38);
    EXPECT_DOUBLE_EQ(repeated.repetition, 11.0 / 38.0);

    // é precomposed and e + combining acute are the same line; the repeat is four characters long (the accent
    // and its letter are one), against the 8 letters of both lines.
    const auto combining = measureTextQuality("caf\xC3\xA9\ncafe\xCC\x81");
    EXPECT_EQ(combining.characters, 8);
    EXPECT_DOUBLE_EQ(combining.repetition, 0.5);
    // The line and paragraph separators and NEL end lines too.
    for (const char* separator : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\r", "\f"}) {
        const auto lines = measureTextQuality(std::string("same words") + separator + "same words");
        EXPECT_DOUBLE_EQ(lines.repetition, 10.0 / 18.0) << separator;
    }

    // Tab, LF and CR are whitespace; NUL and a zero-width joiner count as damaged.
    const auto control = measureTextQuality(std::string("ab\tc\r\nd") + std::string(1, '\0') + "e\xE2\x80\x8D");
    EXPECT_EQ(control.characters, 5);
    EXPECT_DOUBLE_EQ(control.replacement, 2.0 / 7.0);
    EXPECT_DOUBLE_EQ(control.printable, 5.0 / 7.0);
}

TEST(TextQuality, PolicyVersionsByExactExtension) {
    EXPECT_EQ(qualityPolicyVersion("pdf"), "pdf-quality-policy-v1");
    EXPECT_EQ(qualityPolicyVersion("PDF"), "");
    EXPECT_EQ(qualityPolicyVersion("docx"), "word-quality-policy-v1");
    EXPECT_EQ(qualityPolicyVersion("doc"), "word-quality-policy-v1");
    EXPECT_EQ(qualityPolicyVersion("pages"), "pages-quality-policy-v1");
    EXPECT_EQ(qualityPolicyVersion("numbers"), "numbers-quality-policy-v1");
    EXPECT_EQ(qualityPolicyVersion("txt"), "");
}
