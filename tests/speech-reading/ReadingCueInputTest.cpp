/*
 * Checks how makeCueInput joins a start phrase, the body and an end phrase into one text to be
 * spoken, and reports the body's byte range and the split points. The caller's boundaries count
 * from the body's start and come back shifted by the start phrase and its line feed. roleOf then
 * tells a segment's role from the body range held in that same result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "speech/reading/ReadingCueInput.hpp"

namespace tessaril::speech {
namespace {

TEST(ReadingCueInput, PhrasesGetLinesAndBoundariesOfTheirOwn) {
    struct Case {
        const char* name;
        std::optional<ReadingCuePhrases> cues;
        std::vector<int64_t> bodyBoundaries;
        std::string text;
        int64_t bodyStart;
        std::vector<int64_t> boundaries;
    };
    // With both phrases, "Hi" and its line feed take 3 bytes, so the body is 3 to 13, boundary 4
    // becomes 7 and "Bye" starts at 14, after another line feed. Offsets beyond the body (11, 99)
    // are dropped, and a repeated 5 is listed once.
    const std::vector<Case> cases{
        {"no cue settings", std::nullopt, {4, 0, 11, 99}, "Body text.", 0, {4}},
        {"both phrases", ReadingCuePhrases{"Hi", "Bye"}, {4}, "Hi\nBody text.\nBye", 3, {3, 7, 14}},
        {"start phrase only", ReadingCuePhrases{"Hi", ""}, {}, "Hi\nBody text.", 3, {3}},
        {"end phrase only", ReadingCuePhrases{"", "Bye"}, {5, 5}, "Body text.\nBye", 0, {5, 11}},
        {"settings without phrases", ReadingCuePhrases{"", ""}, {2}, "Body text.", 0, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = makeCueInput("Body text.", c.bodyBoundaries, c.cues);
        EXPECT_EQ(input.text, c.text);
        EXPECT_EQ(input.bodyStart, c.bodyStart);
        EXPECT_EQ(input.bodyEnd, c.bodyStart + 10);
        EXPECT_EQ(input.boundaries, c.boundaries);
    }
}

TEST(ReadingCueInput, BoundariesAtTheBodysEdgesAreKeptOnlyWhereAPhraseBeginsOrFollows) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<ReadingCuePhrases> cues;
        std::vector<int64_t> bodyBoundaries;
        int64_t bodyStart, bodyEnd;
        std::vector<int64_t> boundaries;
    };
    // Before an end phrase a requested split at the body's end is kept: 10 stays beside 11, where
    // "Bye" starts after the line feed. With an empty body the two line feeds adjoin, so the body
    // is the empty range at 3 and "Bye" starts at 4.
    const std::vector<Case> cases{
        {"no phrases: both ends of the body dropped", "Body text.", ReadingCuePhrases{"", ""}, {0, 10}, 0, 10, {}},
        {"no cue choice: both ends dropped", "Body text.", std::nullopt, {10, 0, 5}, 0, 10, {5}},
        {"start phrase: the body's start is listed once", "Body text.", ReadingCuePhrases{"Hi", ""}, {0, 10}, 3, 13, {3}},
        {"end phrase: the end phrase's first byte", "Body text.", ReadingCuePhrases{"", "Bye"}, {10}, 0, 10, {10, 11}},
        {"both phrases, empty body", "", ReadingCuePhrases{"Hi", "Bye"}, {}, 3, 3, {3, 4}},
        {"start phrase only, empty body", "", ReadingCuePhrases{"Hi", ""}, {0}, 3, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = makeCueInput(c.body, c.bodyBoundaries, c.cues);
        EXPECT_EQ(input.bodyStart, c.bodyStart);
        EXPECT_EQ(input.bodyEnd, c.bodyEnd);
        EXPECT_EQ(input.boundaries, c.boundaries);
    }
}

TEST(ReadingCueInput, SegmentRolesFollowTheBodyRange) {
    const auto input = makeCueInput("Body text.", {}, ReadingCuePhrases{"Hi", "Bye"});
    EXPECT_EQ(input.roleOf(0, 3), ReadingAudioRole::start);
    EXPECT_EQ(input.roleOf(3, 13), ReadingAudioRole::body);
    EXPECT_EQ(input.roleOf(14, 17), ReadingAudioRole::end);
    // A segment from the body's end (the line feed before the end phrase) is no longer body.
    EXPECT_EQ(input.roleOf(13, 17), ReadingAudioRole::end);
    // The segment's start decides: 12 is still inside 3 to 13, although the segment runs on into
    // the end phrase.
    EXPECT_EQ(input.roleOf(12, 17), ReadingAudioRole::body);
    const auto empty = makeCueInput("", {}, ReadingCuePhrases{"Hi", "Bye"});
    // An empty body spans 3 to 3, so a start at 3 is already at its end.
    EXPECT_EQ(empty.roleOf(3, 7), ReadingAudioRole::end);
    const auto plain = makeCueInput("Body text.", {}, std::nullopt);
    EXPECT_EQ(plain.roleOf(0, 0), ReadingAudioRole::body);
}

}  // namespace
}  // namespace tessaril::speech
