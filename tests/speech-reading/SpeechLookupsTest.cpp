/*
 * Checks lookups that depend on their input alone: which note ranges to highlight for a playback
 * position, which line holds an offset, which locale suits a text and whether a text is blank. The
 * snapshots are filled by hand with just the fields a lookup needs, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "speech/reading/MarkdownSpeechSnapshot.hpp"
#include "speech/reading/SpeechLocale.hpp"

namespace tessaril::speech {
namespace {

using Span = MarkdownSpeechSnapshot::Span;

// A span lists its speech bytes as start and end, then its note range as start and length, then
// its section. So {{4, 6}, {104, 2}, 3} covers bytes 4 and 5.
MarkdownSpeechSnapshot withSpans(std::vector<Span> spans) {
    MarkdownSpeechSnapshot snapshot;
    snapshot.spans = std::move(spans);
    return snapshot;
}

TEST(SpeechLookups, HighlightRangesFollowTheSectionBeingHeard) {
    // Bytes 0-9: section 3 (two touching note ranges, then one after a gap); 10-19: section 4.
    const auto snapshot = withSpans({
        {{0, 4}, {100, 4}, 3},
        {{4, 6}, {104, 2}, 3},
        {{6, 10}, {120, 4}, 3},
        {{10, 20}, {200, 10}, 4},
    });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int64_t start;
        int64_t end;
        double progress;
        std::vector<TextRange> expected;
    };
    // Progress is a share of the segment: 0.25 of 0 to 20 is byte 5, inside the span 4 to 6, so
    // the range at 100 drops out. 0.6 gives byte 12, in section 4. In the last row 0.9 of 10 is
    // byte 9, in the span 6 to 10.
    const std::vector<Case> cases{
        {"empty segment", 5, 5, 0.5, {}},
        {"start of the section: merged, then the gap", 0, 20, 0, {{100, 6}, {120, 4}}},
        {"not a number acts as 0", 0, 20, nan, {{100, 6}, {120, 4}}},
        {"negative acts as 0", 0, 20, -2, {{100, 6}, {120, 4}}},
        {"infinite acts as 0", 0, 20, inf, {{100, 6}, {120, 4}}},
        {"past the first span: its own span onwards", 0, 20, 0.25, {{104, 2}, {120, 4}}},
        {"second section", 0, 20, 0.6, {{200, 10}}},
        {"more than done acts as 1", 0, 20, 1.5, {{200, 10}}},
        {"segment inside a span", 12, 15, 0.0, {{200, 10}}},
        {"segment beyond every span", 30, 40, 0.5, {}},
        {"segment ends before the second section", 0, 10, 0.9, {{120, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snapshot.highlightRanges(c.start, c.end, c.progress), c.expected);
    }
}

TEST(SpeechLookups, EmptySpansAreSkipped) {
    // The empty span starts at the same byte as the real one, so taking it would add the range {1,
    // 1}.
    const auto snapshot = withSpans({{{0, 0}, {1, 1}, 1}, {{0, 3}, {5, 3}, 1}});
    EXPECT_EQ(snapshot.highlightRanges(0, 3, 0), (std::vector<TextRange>{{5, 3}}));
}

TEST(SpeechLookups, LineIndexFindsTheLastLineStartingAtOrBefore) {
    MarkdownSpeechSnapshot snapshot;
    // Without lines the answer is 0, which is no valid index then; callers must check for lines
    // themselves.
    EXPECT_EQ(snapshot.lineIndex(7), 0u);
    snapshot.lines = {{"a", 2}, {"b", 10}, {"c", 20}};
    // Offset 0 lies before the first line, which starts at 2, and still gives index 0.
    const std::vector<std::pair<int64_t, std::size_t>> cases{{0, 0}, {2, 0}, {9, 0}, {10, 1}, {19, 1}, {20, 2}, {999, 2}};
    for (const auto& [offset, index] : cases) EXPECT_EQ(snapshot.lineIndex(offset), index) << "offset " << offset;
}

TEST(SpeechLocale, ChoosesByScript) {
    struct Case {
        const char* text;
        const char* fallback;
        const char* expected;
    };
    // Text without letters leaves the choice to the fallback. Chinese that fits both scripts takes
    // a Chinese fallback, and Simplified when the fallback is not Chinese.
    const std::vector<Case> cases{
        {"Hello world", "zh-Hans", "en"},
        {"12345 !!", "zh-Hant", "zh-Hant"},
        {"", "en", "en"},
        {"这是简体中文", "en", "zh-Hans"},
        {"這是繁體中文", "en", "zh-Hant"},
        {"中文", "zh-Hant", "zh-Hant"},  // the same in both scripts: the fallback decides
        {"中文", "en", "zh-Hans"},
    };
    for (const auto& c : cases) EXPECT_EQ(speechLocale(c.text, c.fallback), c.expected) << c.text;
}

TEST(SpeechLocale, BlankMeansOnlyWhiteSpace) {
    EXPECT_TRUE(isBlank(""));
    EXPECT_TRUE(isBlank(" \n\t\u3000\u2028"));
    EXPECT_FALSE(isBlank(" a "));
    // The zero width space does not have the Unicode White_Space property, unlike the ideographic
    // space and the line separator above.
    EXPECT_FALSE(isBlank("\u200b"));
}

}  // namespace
}  // namespace tessaril::speech
