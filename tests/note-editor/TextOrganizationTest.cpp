// The text side of tidying: budgets, prompts, sentences, paragraph breaks from rules and replies. Headless.

#include <gtest/gtest.h>

#include "app/notes/TextOrganization.hpp"

namespace tessaril::organization {
namespace {

std::vector<std::string> tenSentences() {
    std::vector<std::string> sentences;
    for (int i = 1; i <= 10; ++i) sentences.push_back("这是第" + std::to_string(i) + "句话，内容足够长以便计算距离和剩余部分。");
    return sentences;
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(TextOrganizationTest, BudgetsAndTheContextLimit) {
    EXPECT_EQ(outputBudget(100), 512);
    EXPECT_EQ(outputBudget(1000), 2128);
    EXPECT_EQ(outputBudget(2500), 4096);
    EXPECT_FALSE(fitsContext(3900, 4096));  // 3900 + 4096 + 256 = 8252
    EXPECT_TRUE(fitsContext(3800, 4096));   // 8152
}

TEST(TextOrganizationTest, PromptsCarryTheSentencesAndTheStrength) {
    const std::string question = paragraphQuestionPrompt({"甲。", "乙。"});
    EXPECT_EQ(question.rfind("/no_think\n", 0), 0u);
    EXPECT_NE(question.find("句子：\n1. 甲。\n2. 乙。\n换段编号："), std::string::npos);
    const std::string light = tidyingPrompt("原文", "light");
    const std::string deep = tidyingPrompt("原文", "whatever");
    EXPECT_NE(light.find("要求：只修正明显错误"), std::string::npos);
    EXPECT_NE(deep.find("要求：完整整理标点"), std::string::npos);
    EXPECT_TRUE(light.size() > 20 && light.substr(light.size() - std::string("\n原文开始：\n原文\n原文结束。").size()) ==
                                         "\n原文开始：\n原文\n原文结束。");
}

TEST(TextOrganizationTest, SentencesEndAtTheirMarksWithOneClosingQuote) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"甲。乙！！丙？“丁。”戊", {"甲。", "乙！！", "丙？", "“丁。”", "戊"}},
        {"One! Two? three", {"One!", " Two?", " three"}},
        {"a。  \n 。b", {"a。", "  \n 。", "b"}},
        {"   ", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(splitOrganizationSentences(text), expected) << text;
}

TEST(TextOrganizationTest, RepliesGiveSentenceNumbersOrNothing) {
    const std::vector<std::pair<std::string, std::optional<std::vector<int>>>> cases{
        {"2,5,9", std::vector<int>{2, 5, 9}},
        {"无", std::nullopt},
        {"[3]", std::vector<int>{3}},
        {"<think>\n先看第二句。\n</think>\n4", std::vector<int>{4}},
        {"0, 10, 12", std::nullopt},
        {"5，5、2；", std::vector<int>{2, 5}},
        {"第2句", std::nullopt},
        {std::string(90, '1'), std::nullopt},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(parseParagraphBreakReply(reply, 10), expected) << reply;
}

TEST(TextOrganizationTest, RuleBreaksNeedTransitionsAndRoom) {
    std::vector<std::string> sentences{"开头的一句话讲清楚背景，并且足够长来满足距离要求的条件，再多写几个字让它超过三十五。",
                                       "第二部分从这里开始，继续说明细节。",
                                       "第三部分也在这里，继续说明细节而且也很长。",
                                       "其次还有一点补充内容要写在这里。",
                                       "另外再写一句话来凑满剩余长度。",
                                       "因此最后这一句收尾，内容足够长来满足剩余的要求。"};
    const auto breaks = ruleParagraphBreaks(sentences);
    EXPECT_EQ(breaks.size(), 4u);  // five qualify; the first four are kept
    EXPECT_EQ(breaks.front(), 1);
    // Two or more rule breaks win over the model's reply.
    EXPECT_EQ(resolveParagraphBreaks(std::string("3"), sentences), breaks);
    EXPECT_TRUE(ruleParagraphBreaks({"第二。", "第三。"}).empty());
}

TEST(TextOrganizationTest, ModelBreaksNeedSixtyCharactersRuleBreaksThirtyFive) {
    // Ten sentences of 30 characters each, no transitions: the model's 2 is 60 characters in, its 3 after that
    // only 30 more.
    std::vector<std::string> sentences(10, std::string());
    for (auto& sentence : sentences) {
        for (int i = 0; i < 29; ++i) sentence += "字";
        sentence += "。";
    }
    ASSERT_EQ(characterCount(sentences[0]), 30);
    const auto rule = ruleParagraphBreaks(sentences);
    ASSERT_EQ(rule, std::vector<int>{5});  // 300 characters: the break nearest the middle
    const auto resolved = resolveParagraphBreaks(std::string("2,3"), sentences);
    EXPECT_EQ(resolved, (std::vector<int>{2, 5}));
    std::vector<std::string> shorter = sentences;
    shorter[1].erase(shorter[1].find("字"), 3);  // 59 characters before sentence 2
    shorter[9].insert(0, "字");                  // the total stays 300
    EXPECT_EQ(resolveParagraphBreaks(std::string("2"), shorter), std::vector<int>{5});
    EXPECT_EQ(joinSentences({"甲。", "乙。", "丙。"}, {2}), "甲。乙。\n\n丙。");
    // Short texts without transitions get no breaks at all.
    EXPECT_TRUE(resolveParagraphBreaks(std::nullopt, tenSentences()).empty());
    // After the model's break at 1, the one rule break ("因此" at 2) needs 35 characters of its own: the second
    // sentence's 35 are enough, 34 are not.
    for (const int second : {35, 34}) {
        SCOPED_TRACE(second);
        const std::vector<std::string> mixed{repeated("字", 59) + "。", repeated("字", second - 1) + "。",
                                             "因此" + repeated("字", 20) + "。", repeated("字", 20) + "。"};
        ASSERT_EQ(ruleParagraphBreaks(mixed), std::vector<int>{2});
        EXPECT_EQ(resolveParagraphBreaks(std::string("1"), mixed),
                  second >= 35 ? (std::vector<int>{1, 2}) : (std::vector<int>{1}));
    }
}

TEST(TextOrganizationTest, MergingTakesOnlyThePunctuationOfTheModel) {
    struct Case {
        const char* name;
        std::string model, source;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"punctuation added", "你好，世界。", "你好世界", "你好，世界。"},
        {"line breaks become paragraphs", "第一段。\n第二段。", "第一段。第二段。", "第一段。\n\n第二段。"},
        {"an added heading marker is not taken", "# 你好，世界", "你好世界", "你好，世界"},
        {"an added list marker is not taken", "1. 你好，世界", "你好世界", "你好，世界"},
        // A short source of four characters tolerates eight more in the model's text, not nine.
        {"heading markers within the tolerance", "######## 你好，世界", "你好世界", "你好，世界"},
        {"heading markers beyond the tolerance", "######### 你好，世界", "你好世界", std::nullopt},
        {"rewritten words", "今天天气很好我们去散步吧", "今天天气不错他们去跑步吧", std::nullopt},
        {"nothing left", "，。", "你好", std::nullopt},
        // Exactly four fifths of the source's 300 characters kept, the model 60 characters longer: still aligned.
        {"a fifth rewritten, longer model", "ab，cdXY" + repeated("abcdXY", 59), repeated("abcde", 60),
         "ab，cde" + repeated("abcde", 59)},
        {"more than a fifth rewritten", repeated("abcXY", 60), repeated("abcde", 60), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mergeOrganizedPunctuation(c.model, c.source), c.expected) << c.name;
    // Commas beside a link stay as the source has them.
    const auto linked = [](std::size_t i) { return i >= 3 && i <= 6; };  // "link"
    EXPECT_EQ(mergeOrganizedPunctuation("see link，then go。", "see link, then go", linked), "see link, then go。");
    EXPECT_EQ(mergeOrganizedPunctuation("see link，then go。", "see link, then go"), "see link，then go。");
    const auto form = splitContentAndGaps(" a, b ");
    EXPECT_EQ(form.contents, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(form.gaps, (std::vector<std::string>{" ", ", ", " "}));
    EXPECT_EQ(joinContentAndGaps(form.contents, form.gaps), " a, b ");
}

// A model that separates paragraphs by single line feeds (with stray spaces or carriage returns): after the merge
// every one of them is a blank line, the Chinese paragraphs are indented, and neighbouring indented Chinese
// paragraphs are joined by a single line feed again. English paragraphs keep their blank line and no indent.
TEST(TextOrganizationTest, SingleLineFeedsOfTheModelEndAsCompactIndentedParagraphs) {
    const std::string a = "今天我们讨论了项目的整体进度和下一阶段的主要目标。";
    const std::string b = "大家都认为需要更多的时间来完成设计工作和测试工作。";
    const std::string indent = "\u3000\u3000";
    const auto none = [](std::size_t) { return false; };
    const struct {
        const char* name;
        std::string model, source, merged, laidOut;
    } rows[] = {
        {"single line feed", a + "\n" + b, a + b, a + "\n\n" + b, indent + a + "\n" + indent + b},
        {"spaces and a carriage return", a + " \r\n  " + b, a + b, a + "\n\n" + b, indent + a + "\n" + indent + b},
        {"several line feeds", a + "\n \n\n" + b, a + b, a + "\n\n" + b, indent + a + "\n" + indent + b},
        {"English", "The plan is ready for review today.\nThe team agreed on the dates.",
         "The plan is ready for review today. The team agreed on the dates.",
         "The plan is ready for review today.\n\nThe team agreed on the dates.",
         "The plan is ready for review today.\n\nThe team agreed on the dates."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto merged = mergeOrganizedPunctuation(row.model, row.source);
        ASSERT_TRUE(merged);
        EXPECT_EQ(*merged, row.merged);
        EXPECT_EQ(chooseParagraphSeparators(indentChineseParagraphs(*merged, row.source, none, true)), row.laidOut);
    }
}

}  // namespace
}  // namespace tessaril::organization
