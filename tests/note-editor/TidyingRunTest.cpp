// The tidying runs over scripted model calls (which strengths are asked for, which outputs survive), the
// paragraph layout and chunk operations, and the shell's two model calls through the real scheduler.

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>

#include "app/notes/ComparableText.hpp"
#include "app/notes/TextOrganization.hpp"
#include "app/notes/TextOrganizationRun.hpp"
#include "app/shell/AppShellState.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::organization {
namespace {

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Answers each tidying call with `reply(text, variant)` and records the strengths asked for.
class ScriptedTidyingModel final : public TidyingModel {
public:
    std::function<std::string(const std::string&, const std::string&)> reply = [](const std::string& text,
                                                                                 const std::string&) { return text; };
    std::function<std::string(const std::vector<std::string>&)> breaks = [](const std::vector<std::string>&) {
        return std::string("无");
    };
    std::vector<std::string> variants;
    int paragraphQuestions = 0;

    std::string requestParagraphBreaks(const std::vector<std::string>& sentences, std::stop_token) override {
        ++paragraphQuestions;
        return breaks(sentences);
    }
    std::string organizeMarkdownText(const std::string& text, const std::string& variant, std::stop_token) override {
        variants.push_back(variant);
        return reply(text, variant);
    }
};

class TidyingRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    }
    TidyingRunState run(const std::string& text, bool startsParagraph = false) {
        TidyingSelection selection;
        selection.text = text;
        selection.startsParagraph = startsParagraph;
        TidyingRunState last;
        publications = 0;
        runTidying(selection, model, std::stop_token(), [&](const TidyingRunState& state) {
            last = state;
            ++publications;
        });
        return last;
    }
    test::TempDir root{"tidying-run"};
    test::ScopedEnvironment environment;
    ScriptedTidyingModel model;
    int publications = 0;
};

TEST_F(TidyingRunTest, TheSelectionsLengthChoosesTheStrengths) {
    // No sentence ends, so no paragraph question; an unchanged reply lets the stronger strengths follow.
    const struct {
        int characters;
        std::vector<std::string> variants;
    } rows[] = {{79, {"light"}}, {80, {"light", "medium"}}, {299, {"light", "medium"}}, {300, {"light", "medium", "deep"}},
                {1200, {"light", "medium", "deep"}}};
    for (const auto& row : rows) {
        model.variants.clear();
        const TidyingRunState state = run(repeated("字", row.characters));
        EXPECT_EQ(model.variants, row.variants) << row.characters;
        EXPECT_FALSE(state.working);
        // The same text from every strength is offered once.
        ASSERT_EQ(state.candidates.size(), 1u) << row.characters;
        EXPECT_EQ(state.candidates[0].id, "light");
        EXPECT_EQ(state.candidates[0].name, "轻度整理");
        EXPECT_EQ(model.paragraphQuestions, 0);
    }
    // 1201 characters are tidied in two chunks, at the light strength only.
    model.variants.clear();
    const TidyingRunState batch = run(repeated("字", 1201));
    EXPECT_EQ(model.variants, (std::vector<std::string>{"light", "light"}));
    EXPECT_EQ(batch.totalBatches, 2);
    EXPECT_EQ(batch.completedBatches, 2);
    ASSERT_EQ(batch.candidates.size(), 1u);
    EXPECT_EQ(batch.candidates[0].text, repeated("字", 1201));
    EXPECT_FALSE(batch.partialText);
}

TEST_F(TidyingRunTest, OutputThatChangesTheWordsIsSkippedAndALaterStrengthStays) {
    const std::string text = repeated("天气很好", 10) + "我们去公园" + repeated("散步", 20);  // 85 characters
    model.reply = [&](const std::string& input, const std::string& variant) {
        if (variant == "light") return repeated("别的内容", 21) + "字";
        return "天气很好，" + input.substr(std::string("天气很好").size());
    };
    const TidyingRunState state = run(text);
    EXPECT_EQ(model.variants, (std::vector<std::string>{"light", "medium"}));
    ASSERT_EQ(state.candidates.size(), 1u);
    EXPECT_EQ(state.candidates[0].id, "medium");
    EXPECT_EQ(state.selectedID, "medium");
    EXPECT_EQ(state.candidates[0].text, "天气很好，" + text.substr(std::string("天气很好").size()));
    EXPECT_EQ(state.errorMessage, "模型输出改动正文，已跳过；请缩短选区再试。");
    EXPECT_FALSE(state.working);
}

TEST_F(TidyingRunTest, AChangedLightTextEndsTheRunAndAModelErrorKeepsEarlierCandidates) {
    const std::string text = repeated("今天", 50);  // 100 characters, no sentence end
    model.reply = [](const std::string& input, const std::string&) { return "今天，" + input.substr(std::string("今天").size()); };
    TidyingRunState state = run(text);
    EXPECT_EQ(model.variants, (std::vector<std::string>{"light"}));
    ASSERT_EQ(state.candidates.size(), 1u);
    EXPECT_FALSE(state.errorMessage);

    // Light unchanged, medium fails: the light candidate stays and the error is the model's.
    model.variants.clear();
    model.reply = [](const std::string& input, const std::string& variant) -> std::string {
        if (variant == "medium") throw TextOrganizationError::make(2);
        return input;
    };
    state = run(text);
    EXPECT_EQ(model.variants, (std::vector<std::string>{"light", "medium"}));
    ASSERT_EQ(state.candidates.size(), 1u);
    EXPECT_EQ(state.errorMessage, "Qwen3 1.7B 模型尚未安装。");
}

TEST_F(TidyingRunTest, ParagraphsFromTheRulesEndTheRunWithoutATidyingCall) {
    // Three sentences; the second starts with a transition after more than 35 characters.
    const std::string first = "今天我们讨论了项目的整体进度和下一阶段的主要目标，大家都认为需要更多的时间来完成设计工作。";
    const std::string second = "第二件事是安排会议时间，请大家在周五之前确认。";
    const std::string third = "会议记录会在会后发给每一位参与的同事。";
    const TidyingRunState state = run(first + second + third);
    EXPECT_EQ(model.paragraphQuestions, 1);
    EXPECT_TRUE(model.variants.empty());
    ASSERT_EQ(state.candidates.size(), 1u);
    // The selection starts inside a paragraph: the first paragraph keeps its start; the new one is indented
    // and joined by a single line feed.
    EXPECT_EQ(state.candidates[0].text, first + "\n\u3000\u3000" + second + third);
    EXPECT_FALSE(state.progressName);
    EXPECT_FALSE(state.working);
}

// The paragraph question is asked only of a selection without blank lines, of at least three sentences and
// 80 characters.
TEST_F(TidyingRunTest, OnlyAnUnbrokenSelectionOfThreeSentencesAndEightyCharactersIsAskedForParagraphs) {
    const std::string sentence = repeated("天气", 14) + "。";  // 29 characters
    const struct {
        const char* name;
        std::string text;
        int questions;
    } rows[] = {
        {"three sentences, 87 characters", repeated(sentence, 3), 1},
        {"a blank line inside", sentence + "\n\n" + repeated(sentence, 2), 0},
        {"two sentences, 82 characters", repeated(repeated("天气", 20) + "。", 2), 0},
        {"79 characters", repeated(sentence, 2) + repeated("天", 20) + "。", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        model.paragraphQuestions = 0;
        model.variants.clear();
        run(row.text);
        EXPECT_EQ(model.paragraphQuestions, row.questions);
        EXPECT_FALSE(model.variants.empty());
    }
}

// After a paragraph question that found no paragraphs, a changed light text ends the run only when it holds a
// line break; without one the stronger strengths follow.
TEST_F(TidyingRunTest, AfterTheParagraphQuestionOnlyALightTextWithALineBreakEndsTheRun) {
    // Three sentences cut at "；", which ends no sentence: no rule breaks, and the reply names none.
    const std::string text = repeated("天气", 14) + "；" + repeated("散步", 14) + "；" + repeated("回家", 14);  // 86
    const struct {
        const char* name;
        const char* joint;  // what the light strength puts after the first "；"
        std::vector<std::string> variants;
    } rows[] = {
        {"a comma only", "；，", {"light", "medium"}},
        {"a line break", "；\n", {"light"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        model.paragraphQuestions = 0;
        model.variants.clear();
        const std::string joint = row.joint;
        model.reply = [&](const std::string& input, const std::string& variant) -> std::string {
            if (variant != "light") return input;
            const auto at = input.find("；");
            return input.substr(0, at) + joint + input.substr(at + std::string("；").size());
        };
        const TidyingRunState state = run(text);
        EXPECT_EQ(model.paragraphQuestions, 1);
        EXPECT_EQ(model.variants, row.variants);
        ASSERT_FALSE(state.candidates.empty());
        EXPECT_EQ(state.candidates[0].id, "light");
        EXPECT_NE(state.candidates[0].text, text);
        EXPECT_FALSE(state.working);
    }
}

TEST_F(TidyingRunTest, ABatchRunStopsWhenTheModelIsMissingAndSplitsAChunkThatFails) {
    // No sentence ends, so no paragraph question: the chunks are cut hard at 1200.
    const std::string text = repeated("这是一个很长的句子，", 184);  // 1840 characters
    model.reply = [](const std::string&, const std::string&) -> std::string { throw TextOrganizationError::make(2); };
    TidyingRunState state = run(text);
    EXPECT_EQ(model.variants.size(), 1u);
    EXPECT_EQ(state.errorMessage, "Qwen3 1.7B 模型尚未安装。");
    EXPECT_TRUE(state.candidates.empty());
    EXPECT_FALSE(state.working);

    // The first call fails otherwise: that chunk is halved and the planned count grows by one.
    model.variants.clear();
    int calls = 0;
    model.reply = [&](const std::string& input, const std::string&) -> std::string {
        if (++calls == 1) throw std::runtime_error("timeout");
        return input;
    };
    state = run(text);
    EXPECT_EQ(state.totalBatches, 3);
    EXPECT_EQ(state.completedBatches, 3);
    ASSERT_EQ(state.candidates.size(), 1u);
    EXPECT_EQ(comparableText(state.candidates[0].text), comparableText(text));
    EXPECT_DOUBLE_EQ(state.progressFraction(), 1.0);
}

TEST_F(TidyingRunTest, AStoppedRunPublishesNothing) {
    std::stop_source stop;
    stop.request_stop();
    TidyingSelection selection{repeated("字", 100), {}, {}, false};
    int published = 0;
    runTidying(selection, model, stop.get_token(), [&](const TidyingRunState&) { ++published; });
    EXPECT_EQ(published, 0);
    EXPECT_TRUE(model.variants.empty());
}

TEST_F(TidyingRunTest, StatusTextsFollowTheRun) {
    TidyingRunState state;
    EXPECT_EQ(state.statusText(), "正在载入本地模型…");
    state.progressName = "中度整理";
    EXPECT_EQ(state.statusText(), "正在生成中度整理…");
    state.totalBatches = 3;
    state.completedBatches = 1;
    EXPECT_NE(state.statusText().find('1'), std::string::npos);
    EXPECT_NE(state.statusText().find('3'), std::string::npos);
}

// MARK: Paragraph layout and chunks

TEST(TidyingTextTest, ChunksCutAfterSentenceEndsWithinTheWindow) {
    EXPECT_EQ(chunks(repeated("字", 1200), 1200).size(), 1u);
    EXPECT_EQ(chunks(repeated("字", 1201), 1200).size(), 2u);
    // A sentence end at character 700 followed by a closing quote ends the first chunk after the quote.
    const std::string marked = repeated("字", 700) + "。”" + repeated("字", 2298);
    auto pieces = chunks(marked, 1200);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(characterCount(pieces[0].text), 702);
    // A sentence end in the window's last place keeps the closing quote after it for the next chunk.
    pieces = chunks(repeated("字", 1199) + "。”" + repeated("字", 1000), 1200);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(characterCount(pieces[0].text), 1200);
    // A mark at 500 lies outside the window; with no space either the cut is hard at 1200.
    const std::string early = repeated("字", 500) + "。" + repeated("字", 2499);
    pieces = chunks(early, 1200);
    EXPECT_EQ(characterCount(pieces[0].text), 1200);
    // White space is the second choice.
    const std::string spaced = repeated("w", 900) + " " + repeated("w", 2099);
    EXPECT_EQ(characterCount(chunks(spaced, 1200)[0].text), 901);
    // Ranges are UTF-16: an emoji counts two units.
    pieces = chunks(repeated("😀", 3), 2);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].length, 4);
    EXPECT_EQ(pieces[1].location, 4);
    EXPECT_EQ(pieces[1].contentOffset, 2u);
    // Together the chunks are the text.
    std::string whole;
    for (const auto& chunk : chunks(marked, 1200)) whole += chunk.text;
    EXPECT_EQ(whole, marked);
}

TEST(TidyingTextTest, ChineseParagraphsAreIndentedAndJoinedButNotOtherBlocks) {
    const std::string a = "今天我们讨论了项目的整体进度和下一阶段的主要目标。";
    const std::string b = "大家都认为需要更多的时间来完成设计工作和测试工作。";
    const auto none = [](std::size_t) { return false; };
    const struct {
        std::string text;
        std::function<bool(std::size_t)> nonParagraph;
        bool first;
        std::string indented;
    } rows[] = {
        {a + "\n\n" + b, none, true, "\u3000\u3000" + a + "\n\n\u3000\u3000" + b},
        {a + "\n\n" + b, none, false, a + "\n\n\u3000\u3000" + b},
        // The second paragraph's first character sits in a heading of the source.
        {a + "\n\n" + b, [&](std::size_t i) { return i >= std::size_t(characterCount(a)) - 1; }, true,
         "\u3000\u3000" + a + "\n\n" + b},
        {"The plan is ready for review today.\n\nThe team agreed on the dates.", none, true,
         "The plan is ready for review today.\n\nThe team agreed on the dates."},
    };
    for (const auto& row : rows) {
        std::string source = row.text;
        EXPECT_EQ(indentChineseParagraphs(row.text, source, row.nonParagraph, row.first), row.indented);
    }
    EXPECT_EQ(chooseParagraphSeparators(a + "\n\n\u3000\u3000" + b), a + "\n\u3000\u3000" + b);
    EXPECT_EQ(chooseParagraphSeparators("One.\n\n\u3000\u3000Two."), "One.\n\n\u3000\u3000Two.");
    EXPECT_EQ(restoreParagraphBreaks("一二。\n\n三四。", "一二，三四。"), "一二，\n\n三四。");
    EXPECT_FALSE(restoreParagraphBreaks("一二。\n\n三四。", "一二三五。"));
}

// MARK: The shell's model calls

class ScriptedRunner final : public models::SummaryModelRunner {
public:
    bool installed = true;
    std::map<std::string, int> tokens;  // by text; unknown texts count 10
    std::vector<int> budgets;
    bool isInstalled() override { return installed; }
    void install(const Progress&, const Stage&, std::stop_token) override {}
    void download(const Progress&, const Stage&) override {}
    int tokenCount(const std::string& text, std::stop_token) override {
        for (const auto& [key, count] : tokens)
            if (text == key || (key == "*prompt" && text.find("原文开始") != std::string::npos)) return count;
        return 10;
    }
    std::string generate(const std::string&, int maxTokens, std::stop_token) override {
        budgets.push_back(maxTokens);
        return "ok";
    }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

TEST(ShellTidyingModelTest, BudgetsTheContextAndTheRefusals) {
    auto runner = std::make_shared<ScriptedRunner>();
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    auto model = std::make_shared<models::ScheduledSummaryModel>(runner, scheduler);
    const auto idle = [](std::stop_token) { return false; };
    ScheduledTidyingModel calls(model, idle);
    const struct {
        int textTokens;
        int promptTokens;
        std::optional<int> budget;  // none: refused with code 3
    } rows[] = {{100, 400, 512}, {1000, 1400, 2128}, {2500, 3800, 4096}, {2500, 3900, std::nullopt}};
    for (const auto& row : rows) {
        runner->tokens = {{"text", row.textTokens}, {"*prompt", row.promptTokens}};
        runner->budgets.clear();
        if (row.budget) {
            EXPECT_EQ(calls.organizeMarkdownText("text", "light", {}), "ok");
            EXPECT_EQ(runner->budgets, std::vector<int>{*row.budget});
        } else {
            try {
                calls.organizeMarkdownText("text", "light", {});
                ADD_FAILURE() << "no refusal";
            } catch (const TextOrganizationError& error) {
                EXPECT_EQ(error.code(), 3);
            }
            EXPECT_TRUE(runner->budgets.empty());
        }
    }
    runner->budgets.clear();
    EXPECT_EQ(calls.requestParagraphBreaks({"一。", "二。"}, {}), "ok");
    EXPECT_EQ(runner->budgets, std::vector<int>{96});

    const auto code = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const TextOrganizationError& error) {
            return error.code();
        }
        return 0;
    };
    // Reading aloud refuses tidying before the model is touched; the paragraph question does not check it.
    runner->budgets.clear();
    runner->tokens.clear();  // a call that got past the check would fit the context and generate
    ScheduledTidyingModel reading(model, [](std::stop_token) { return true; });
    EXPECT_EQ(code([&] { reading.organizeMarkdownText("text", "light", {}); }), 5);
    EXPECT_TRUE(runner->budgets.empty());
    EXPECT_EQ(code([&] { reading.requestParagraphBreaks({"一。"}, {}); }), 0);
    ScheduledTidyingModel absent(nullptr, idle);
    EXPECT_EQ(code([&] { absent.organizeMarkdownText("text", "light", {}); }), 1);
    EXPECT_EQ(code([&] { absent.requestParagraphBreaks({"一。"}, {}); }), 2);
    runner->installed = false;
    EXPECT_EQ(code([&] { calls.organizeMarkdownText("text", "light", {}); }), 2);
}

// The shell's calls ask whether reading aloud is on at each tidying request, not once for the run: a run on a
// worker that meets reading started after its first strength stops with code 5 before the model is touched.
TEST(ShellTidyingModelTest, ReadingAloudStartedDuringARunRefusesTheNextStrength) {
    test::TempDir root{"tidying-shell"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    auto runner = std::make_shared<ScriptedRunner>();
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    AppShellState shell(nullptr, false);
    shell.textOrganizationModel = std::make_shared<models::ScheduledSummaryModel>(runner, scheduler);
    bool reading = false;
    shell.isReadingAloudActive = [&] { return reading; };
    const auto model = shell.markdownTidyingModel();
    const auto code = [&](bool onWorker) {
        std::atomic<int> result{-1};
        const auto call = [&] {
            try {
                model->organizeMarkdownText("text", "light", {});
                result = 0;
            } catch (const TextOrganizationError& error) {
                result = error.code();
            }
        };
        if (!onWorker) {
            call();
        } else {
            auto task = shell.startTask([&](platform::TaskContext&) { call(); });
            // The worker's question is answered by this thread's event loop.
            EXPECT_TRUE(QTest::qWaitFor([&] { return result != -1; }, 60'000));
            task.wait();
        }
        return result.load();
    };
    for (const bool onWorker : {false, true}) {
        SCOPED_TRACE(onWorker ? "on a worker" : "on the main thread");
        reading = false;
        runner->budgets.clear();
        EXPECT_EQ(code(onWorker), 0);
        EXPECT_EQ(runner->budgets.size(), 1u);
        reading = true;
        EXPECT_EQ(code(onWorker), 5);
        EXPECT_EQ(runner->budgets.size(), 1u);
    }
}

}  // namespace
}  // namespace tessaril::organization
