#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "index/query/QueryPlanBuilder.hpp"
#include "index/query/TextMatching.hpp"

namespace tessaril::query::testing {
namespace {

using B = QueryPlanBuilderV1;
using Texts = std::vector<std::string>;

TEST(RuleHelpers, FirstNonEmptyCaptureTakesTheAlternativeThatCaptured) {
    EXPECT_EQ(B::firstNonEmptyCapture({"", "Projects", "Other"}), std::optional<std::string>("Projects"));
    EXPECT_EQ(B::firstNonEmptyCapture({"项目", ""}), std::optional<std::string>("项目"));
    EXPECT_EQ(B::firstNonEmptyCapture({"", ""}), std::nullopt);
    EXPECT_EQ(B::firstNonEmptyCapture({}), std::nullopt);
    // A capture of white space is not empty.
    EXPECT_EQ(B::firstNonEmptyCapture({"", " "}), std::optional<std::string>(" "));
}

TEST(RuleHelpers, CharacterClassTests) {
    struct Case {
        const char* text;
        bool nonASCII, emoji, allNumeric;
    };
    const std::vector<Case> cases{
        {"", false, false, true},
        {"report 2024", false, false, false},
        {"2024", false, false, true},
        {"三十五", true, false, true},          // Han numerals have a numeric type
        {"٣٤", true, false, true},              // Arabic-Indic digits
        {"½", true, false, true},               // a vulgar fraction is numeric too
        {"12a", false, false, false},
        {"#", false, false, false},             // emoji-capable, yet Latin-1 and not presented as emoji
        {"©", true, false, false},              // Emoji property, but U+00A9 is not above U+00FF
        {"1\xE2\x83\xA3", true, true, true},    // keycap 1: U+20E3 makes it an emoji; its digit a number
        {"\xE2\x9D\xA4\xEF\xB8\x8F", true, true, false},  // heart with variation selector 16
        {"\xE2\x84\xA2", true, true, false},    // trade mark sign: Emoji property above U+00FF
        {"\xF0\x9F\x98\x80", true, true, false},  // grinning face: Emoji_Presentation
        {"café", true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(B::containsNonASCII(c.text), c.nonASCII) << c.text;
        EXPECT_EQ(B::containsEmoji(c.text), c.emoji) << c.text;
        EXPECT_EQ(B::isAllNumeric(c.text), c.allNumeric) << c.text;
    }
}

TEST(RuleHelpers, LexiconPatternsBoundOnlyTermsThatBeginWithAnASCIICharacter) {
    const Texts terms{"this week", "上2周", "PDF文件", "", "a+b", "é-mail"};
    const Texts patterns = B::lexiconPatterns(terms);
    ASSERT_EQ(patterns.size(), terms.size());
    EXPECT_EQ(patterns[0], "\\bthis week\\b");
    EXPECT_EQ(patterns[1], "上2周");
    EXPECT_EQ(patterns[2], "\\bPDF文件\\b");
    EXPECT_EQ(patterns[3], "");
    EXPECT_EQ(patterns[5].rfind("\\b", 0), std::string::npos);  // a first letter outside ASCII has no boundary

    // What the fragments find: ASCII terms only as whole words, the others anywhere, every term literally.
    struct Case {
        std::size_t term;
        const char* text;
        bool found;
    };
    const std::vector<Case> cases{
        {0, "files of this week", true},  {0, "this weekly report", false}, {0, "ofthis week", false},
        {1, "报告上2周的", true},          {4, "a+b notes", true},             {4, "aab notes", false},
        {5, "my é-mail box", true},       {5, "myé-mail", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(query::matches(patterns[c.term], c.text), c.found) << terms[c.term] << " in " << c.text;
}

TEST(RuleHelpers, OrderingsOfTagIdsAndLexiconAlternatives) {
    EXPECT_EQ(B::sortedAscending({"t-work", "t-photo", "T-zeta", "t-a"}), (Texts{"T-zeta", "t-a", "t-photo", "t-work"}));
    EXPECT_EQ(B::sortedAscending({}), Texts{});
    // Length counts characters, not bytes: "上周" (2 characters, 6 bytes) comes after "today" (5 characters).
    const std::set<std::string> terms{"上周", "today", "this week", "去年", "昨天", "本月初", "ab"};
    EXPECT_EQ(B::longestFirst(terms), (Texts{"this week", "today", "本月初", "ab", "上周", "去年", "昨天"}));
}

// The rule parser reads a tag's ids in ascending order through the same operation.
TEST(RuleHelpers, ResolvedTagIdsComeSorted) {
    const std::map<std::string, std::string> tags{{"摄影", "t-9"}, {"摄影棚", "t-1"}, {"旅行摄影", "t-5"}};
    EXPECT_EQ(B::resolveTagIDs("摄影", true, tags), (Texts{"t-1", "t-5", "t-9"}));
}

}  // namespace
}  // namespace tessaril::query::testing
