// The prompt-language choice and the reduction of a model answer to one short sentence.
#include <gtest/gtest.h>

#include "vault/model/VisualDescriptionSource.hpp"
#include "index/vision/VisualDescriptionText.hpp"

namespace tessaril::vision {
namespace {

std::string repeated(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(VisualTextRules, PromptLanguageAndProfileFollowTheCode) {
    struct Row {
        const char* code;
        const char* language;
        const char* profile;
    };
    const Row rows[] = {
        {"zh-Hant-TW", "zh-Hant", "visual-zh-Hant-subject-v3"},
        {"zh_Hant_HK", "zh-Hant", "visual-zh-Hans-subject-v3"},  // the profile reads the code as given
        {"ZH-TW", "zh-Hant", "visual-en-subject-v3"},
        {"zh-HK", "zh-Hant", "visual-zh-Hans-subject-v3"},       // a Traditional region only: Simplified profile
        {"zh-Hans-CN", "zh-Hans", "visual-zh-Hans-subject-v3"},
        {"zh", "zh-Hans", "visual-zh-Hans-subject-v3"},
        {"en-US", "en", "visual-en-subject-v3"},
        {"fr-FR", "en", "visual-en-subject-v3"},
        {"", "en", "visual-en-subject-v3"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(promptLanguage(row.code), row.language) << row.code;
        EXPECT_EQ(VisualDescriptionSource::profileID(row.code), row.profile) << row.code;
    }
    EXPECT_EQ(descriptionLengthLimit(true, "en-US"), 200);
    EXPECT_EQ(descriptionLengthLimit(true, "zh-Hant-TW"), 80);
    EXPECT_EQ(descriptionLengthLimit(false, "en-US"), 160);
    EXPECT_EQ(descriptionLengthLimit(false, "zh-Hans-CN"), 60);
}

TEST(VisualTextRules, EnglishAnswersBecomeTheirFirstRealSentence) {
    struct Row {
        const char* raw;
        int limit;
        const char* expected;
    };
    const Row rows[] = {
        {"A cat sleeps on a red sofa. It looks calm.", 160, "A cat sleeps on a red sofa"},
        {"Cat. A dog runs across the yard! Then it stops.", 160, "A dog runs across the yard"},
        {"  <|im_start|>A small boat on a lake?<|im_end|>", 160, "A small boat on a lake"},
        // Longer than the limit: cut, and the last (possibly cut) word dropped.
        {"The quick brown fox jumps over the lazy dog.", 20, "The quick brown"},
        {"The quick brown fox jumps over the lazy dog.", 21, "The quick brown fox"},
        // No piece longer than five characters: the whole text, without its final full stop.
        {"Hi. Yo.", 160, "Hi. Yo"},
        {"Hi.", 160, "Hi"},
        {"<|im_end|><|endoftext|>", 160, ""},
        {"   \n ", 160, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(cleanVisualDescription(row.raw, row.limit, "en-US"), row.expected) << row.raw;
}

TEST(VisualTextRules, ChineseAnswersKeepTheLeadingClausesThatFit) {
    const std::string a = repeated("猫", 20), b = repeated("狗", 20), c = repeated("鸟", 25);
    // 20 + 1 + 20 = 41 fits in 60; adding 1 + 25 would make 67.
    EXPECT_EQ(cleanVisualDescription(a + "，" + b + "，" + c + "。后面还有一句很长的话。", 60, "zh-Hans-CN"), a + "，" + b);
    // The video limit of 80 takes all three clauses.
    EXPECT_EQ(cleanVisualDescription(a + "，" + b + "，" + c + "。", 80, "zh-Hant-TW"), a + "，" + b + "，" + c);
    // Not even the first clause fits: the first characters of the sentence.
    EXPECT_EQ(cleanVisualDescription(repeated("山", 70) + "，水。", 60, "zh-Hans-CN"), repeated("山", 60));
    // A short first sentence is passed over; blanks around clauses go.
    EXPECT_EQ(cleanVisualDescription("好。 一只小猫 ， 在窗台上晒太阳。", 60, "zh-Hans-CN"), "一只小猫，在窗台上晒太阳");
    EXPECT_EQ(cleanVisualDescription("<|vision_end|>", 60, "zh-Hans-CN"), "");
}

TEST(VisualTextRules, NormalisingDropsMarkersAndRepeats) {
    EXPECT_EQ(normalizedDescriptionText("<|vision_start|>一只猫。一只猫！一只猫在睡觉，在睡觉，在睡觉？\n\n"),
              "一只猫。 一只猫在睡觉，在睡觉");
    // A sentence that the one kept before already ends with is dropped.
    EXPECT_EQ(normalizedDescriptionText("我们看到一只猫在睡觉。在睡觉。"), "我们看到一只猫在睡觉");
    // Only the sentence kept just before counts for the suffix rule; any earlier one counts for exact repeats.
    EXPECT_EQ(normalizedDescriptionText("甲乙丙\n丁\n乙丙\n甲乙丙"), "甲乙丙。 丁。 乙丙");
    EXPECT_EQ(normalizedDescriptionText(repeated("a", 700)), repeated("a", 600));
    EXPECT_EQ(characterCount(normalizedDescriptionText(repeated("e\xCC\x81", 700))), 600);  // e + combining acute

    EXPECT_EQ(deduplicatedSentence("，a，，a， b ，b", std::nullopt, {}), "a，b");
    EXPECT_EQ(deduplicatedSentence("a，b，a", std::nullopt, {}), "a，b，a");  // only the clause just before
    EXPECT_EQ(deduplicatedSentence(" ，， ", std::nullopt, {}), std::nullopt);
    EXPECT_EQ(deduplicatedSentence("b", std::string("a，b"), {}), std::nullopt);
    EXPECT_EQ(deduplicatedSentence("a", std::string("c"), {"a"}), std::nullopt);
}

}  // namespace
}  // namespace tessaril::vision
