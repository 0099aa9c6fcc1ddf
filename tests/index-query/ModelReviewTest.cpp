/*
 * Checks how a language model's answer is weighed against the rule plan for the same text. A
 * scripted runner stands behind the scheduled model, so a test queues the replies, calls review
 * and then inspects the result and the recorded prompts. The answer does not overrule the rules: a
 * matching candidate confirms the rule plan, while a disagreement adds nothing or, at most, offers
 * a small correction of the text. An unreadable answer is an error when the rules were ready, and
 * otherwise leads to a second, shorter prompt that asks for a correction only.
 */
#include <deque>

#include "index/query/QueryPlanModelRefiner.hpp"
#include "tests/index-query/QueryTestSupport.hpp"
#include "tests/model-scheduler/SchedulerTestSupport.hpp"

namespace tessaril::query::testing {
namespace {

using Review = QueryPlanModelRefinerV1::Review;
using models::testing::field;

// A language model that answers from a script and records what it was asked.
struct ScriptedRunner : models::SummaryModelRunner {
    // Held while generate records a call and takes its reply. say does not lock, so replies have
    // to be queued before the review starts.
    std::mutex mutex;
    bool installed = true;
    // Functions instead of strings, so that a scripted reply can also throw, as a crashing model
    // would.
    std::deque<std::function<std::string()>> replies;
    std::vector<std::pair<std::string, int>> calls;  // prompt, maximum new tokens

    void say(std::string reply) { replies.push_back([reply] { return reply; }); }
    bool isInstalled() override { return installed; }
    void install(const Progress&, const Stage&, std::stop_token) override {}
    void download(const Progress&, const Stage&) override {}
    // Counts bytes, not real tokens; one Chinese character in UTF-8 counts as three.
    int tokenCount(const std::string& text, std::stop_token) override { return static_cast<int>(text.size()); }
    std::string generate(const std::string& prompt, int maxTokens, std::stop_token) override {
        std::function<std::string()> next;
        {
            // The lock covers only the bookkeeping, not the reply itself. The call is recorded and
            // the reply removed before it runs, so a throwing reply is used up as well and the
            // next call gets the next one.
            std::lock_guard guard(mutex);
            calls.emplace_back(prompt, maxTokens);
            // One call more than scripted fails here, which lets the tests notice an extra prompt.
            if (replies.empty()) throw std::runtime_error("no scripted reply left");
            next = replies.front();
            replies.pop_front();
        }
        return next();
    }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

// Writes the answer a well-behaved model would give. The texts go in unescaped and filters is
// inserted as raw JSON, so quotes in the texts would break the object.
std::string candidate(const std::string& corrected, const std::string& semantic, const std::string& filters = "{}",
                      const std::string& status = "ready") {
    return R"({"correctedText":")" + corrected + R"(","plan":{"semanticQuery":")" + semantic + R"(","filters":)" + filters +
           R"(,"sort":null,"status":")" + status + R"("}})";
}

class ModelReviewTest : public models::testing::SchedulerFixture {
protected:
    // The order matters: the context is replaced as a whole before the tags are added to it, and
    // the runner must exist before the refiner wraps it together with the scheduler.
    void SetUp() override {
        SchedulerFixture::SetUp();
        context = shanghaiContext();
        context.tagIDsByName = {{"工作", "t-work"}, {"旅行", "t-travel"}, {"摄影", "t-photo"}};
        runner = std::make_shared<ScriptedRunner>();
        refiner.emplace(std::make_shared<models::ScheduledSummaryModel>(runner, scheduler));
    }
    // Uses the context as it is at the time of the call, so a test can change it first.
    std::optional<Review> review(const std::string& text, Q::Source source = Q::Source::typed) {
        return refiner->review(text, source, context);
    }

    QueryPlanBuilderV1::Context context;
    std::shared_ptr<ScriptedRunner> runner;
    std::optional<QueryPlanModelRefinerV1> refiner;
};

// A plan is worth reviewing if it has search text or asks a question. Filters alone leave the
// model nothing to improve, and an unsupported plan is left out even when it has text. The second
// argument being true or the third being false blocks the review of an otherwise suitable plan.
TEST_F(ModelReviewTest, ShouldReviewOnlyUsefulPlans) {
    Q ready;
    ready.semanticQuery = "合同";
    Q filtersOnly;
    Q asks;
    asks.status = Q::Status::needsConfirmation;
    Q unsupported;
    unsupported.status = Q::Status::unsupported;
    unsupported.semanticQuery = "合同或者发票";
    EXPECT_TRUE(QueryPlanModelRefinerV1::shouldReview(ready, false, true));
    EXPECT_FALSE(QueryPlanModelRefinerV1::shouldReview(ready, true, true));
    EXPECT_FALSE(QueryPlanModelRefinerV1::shouldReview(ready, false, false));
    EXPECT_FALSE(QueryPlanModelRefinerV1::shouldReview(filtersOnly, false, true));
    EXPECT_TRUE(QueryPlanModelRefinerV1::shouldReview(asks, false, true));
    EXPECT_FALSE(QueryPlanModelRefinerV1::shouldReview(unsupported, false, true));
}

TEST_F(ModelReviewTest, AgreeingCandidateGivesTheRulePlanAfterThinking) {
    // Of these eight alternatives the blank one and the one equal to the text are dropped, and
    // five of the remaining six reach the prompt, so e is cut off.
    context.asrAlternatives = {"会议记要", "", "会议纪要", "a", "b", "c", "d", "e"};
    // Braces inside the thinking span and around the answer must not disturb reading the JSON.
    runner->say("<think>先想想 {\"x\": 1} 还有 }{ </think>\n好的：" + candidate("会议纪要", "会议纪要") + " 完");
    const auto result = review("会议纪要", Q::Source::voice);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Review::Kind::ready);
    EXPECT_EQ(result->correctedText, "会议纪要");
    ASSERT_TRUE(result->plan);
    EXPECT_EQ(result->plan->version, 2);
    EXPECT_EQ(result->plan->source, Q::Source::voice);
    EXPECT_EQ(result->plan->semanticQuery, "会议纪要");
    EXPECT_EQ(result->plan->status, Q::Status::ready);
    EXPECT_NO_THROW(result->plan->validate());

    ASSERT_EQ(runner->calls.size(), 1u);
    const auto& [prompt, maxTokens] = runner->calls[0];
    // The full review gets 512 new tokens; the correction-only prompt further down gets 192.
    EXPECT_EQ(maxTokens, 512);
    // The tags appear in the map's key order, not in the order of SetUp, so 摄影 comes before 旅行.
    EXPECT_EQ(prompt, QueryPlanModelRefinerV1::reviewPrompt("会议纪要", {"工作", "摄影", "旅行"}, context.asrAlternatives, false));
    EXPECT_NE(prompt.find("时区为 " + currentTimeZoneIdentifier() + "。标签只输出"), std::string::npos);
    EXPECT_NE(prompt.find("文件库真实标签：工作、摄影、旅行。只输出一行 JSON"), std::string::npos);
    EXPECT_NE(prompt.find("主转写已由用户在点击搜索时确认：否。"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("\n原句：会议纪要\n语音识别器提供的其他候选（可能为空）：会议记要；a；b；c；d"));
    // The generation ran at search priority.
    const auto lines = logLines();
    // Without this the loop below would pass on an empty log.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(field(line, "kind"), "generate");
        EXPECT_EQ(field(line, "priority"), "2");
    }
}

TEST_F(ModelReviewTest, TagsMustNameRealTagsAndMatchAsSets) {
    // The model names the tags in the opposite order to the text and must still agree, as order
    // carries no meaning.
    runner->say(candidate("标签为工作和旅行", "", R"({"tagNames":["旅行","工作"]})"));
    auto result = review("标签为工作和旅行");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Review::Kind::ready);
    // The model speaks in tag names, while the plan holds the identifiers: 工作 becomes t-work and
    // 旅行 becomes t-travel.
    EXPECT_EQ(result->plan->filters.tag, (Q::TagFilter{Q::TagMatch::all, {"t-travel", "t-work"}}));

    // A tag the vault does not have, nine tags, or a different match mode: the ready rule plan stays.
    runner->say(candidate("标签为工作和旅行", "", R"({"tagNames":["出差"]})"));
    EXPECT_EQ(review("标签为工作和旅行"), std::nullopt);
    runner->say(candidate("标签为工作和旅行", "",
                          R"({"tagNames":["工作","旅行","摄影","工作","旅行","摄影","工作","旅行","摄影"]})"));
    EXPECT_EQ(review("标签为工作和旅行"), std::nullopt);
    runner->say(candidate("标签为工作和旅行", "", R"({"tagNames":["工作","旅行"],"tagMatch":"any"})"));
    EXPECT_EQ(review("标签为工作和旅行"), std::nullopt);
}

TEST_F(ModelReviewTest, CandidateMustMatchTheRulePlanExactly) {
    // The same instant written another way disagrees; an absent required-text list matches an empty one.
    runner->say(candidate("昨天的会议纪要", "会议纪要",
                          R"({"date":{"field":"any","fromInclusive":"2026-03-02T16:00:00Z","toExclusive":"2026-03-03T16:00:00Z"}})"));
    // 16:00Z on 2 March is midnight on 3 March at +08:00, so both ends are right as instants, yet
    // the spelling differs and nothing is returned.
    EXPECT_EQ(review("昨天的会议纪要"), std::nullopt);
    // Blanks around the search text do not count as a difference.
    runner->say(candidate("昨天的会议纪要", " 会议纪要 ",
                          R"({"date":{"field":"any","fromInclusive":"2026-03-03T00:00:00+08:00","toExclusive":"2026-03-04T00:00:00+08:00"},"requiredText":null})"));
    const auto result = review("昨天的会议纪要");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Review::Kind::ready);
    // A candidate that is not ready asks the user.
    runner->say(candidate("会议纪要", "会议纪要", "{}", "needs_confirmation"));
    // The status alone decides here: the search text and the filters agree with the rule plan.
    EXPECT_EQ(review("会议纪要")->kind, Review::Kind::needsConfirmation);
}

// A ready candidate over a rule plan that is not ready: the correction is offered when the candidate disagrees
// with the corrected text's rule plan, and nothing is added when the corrected text does not plan either.
TEST_F(ModelReviewTest, AReadyCandidateOverAnUnreadyRulePlan) {
    // An empty expected value means that the review adds nothing and raises no error.
    struct Row {
        const char* what;
        std::string reply;
        std::optional<Review> expected;
    };
    // The typo is 友 for 有, one character. 标签中含有风景摄影 needs four edits, two replacements and two
    // insertions, and is refused as too large. The last row repeats the typo, so correcting it
    // leads nowhere.
    const std::vector<Row> rows = {
        {"disagreeing candidate, correction that plans", candidate("标签中还有摄影", "别的主题"),
         Review{Review::Kind::suggestion, "标签中还有摄影", std::nullopt}},
        {"disagreeing candidate, correction too large", candidate("标签中含有风景摄影", "别的主题"), std::nullopt},
        {"corrected text that does not plan", candidate("标签中还友摄影", "标签中还友摄影"), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Guards the premise: if the rules learned to read this text, the rows would test a
        // different path.
        ASSERT_NE(QueryPlanBuilderV1::parseRules("标签中还友摄影", Q::Source::typed, context).status, Q::Status::ready);
        // One reply per row is enough, because a readable answer does not trigger the second
        // prompt.
        runner->say(row.reply);
        EXPECT_EQ(review("标签中还友摄影"), row.expected);
    }
}

TEST_F(ModelReviewTest, UnreadableAnswers) {
    // Ready rule plan: an unreadable answer is an error.
    runner->say("}{");
    try {
        review("会议纪要");
        FAIL() << "read an answer without a braced span";
    } catch (const QueryPlanModelRefinerV1::ReviewError& error) {
        EXPECT_EQ(error.kind(), QueryPlanModelRefinerV1::ReviewError::Kind::malformedOutput);
        EXPECT_EQ(error.localizedDescription(), "搜索模型返回了无法解析的 Query Plan，请重试或按当前文字搜索。");
    }
    // Well-formed JSON is not enough: the values must be usable as a plan too, and fileKind is
    // written PDF where plans use pdf.
    runner->say(R"({"correctedText":"会议纪要","plan":{"semanticQuery":"会议纪要","filters":{"fileKind":"PDF"},"status":"ready"}})");
    EXPECT_THROW(review("会议纪要"), QueryPlanModelRefinerV1::ReviewError);

    // A rule plan that needs confirmation gets the correction-only prompt.
    runner->say("no json here");
    runner->say(R"(<think>嗯</think>{"correctedText":" 标签中还有摄影 "})");
    const auto suggestion = review("标签中还友摄影");
    ASSERT_TRUE(suggestion);
    EXPECT_EQ(*suggestion, (Review{Review::Kind::suggestion, "标签中还有摄影", std::nullopt}));
    // Two calls came from the ready cases above and two from this review, so index 3 is the
    // correction prompt.
    ASSERT_EQ(runner->calls.size(), 4u);
    EXPECT_EQ(runner->calls[3].second, 192);
    EXPECT_EQ(runner->calls[3].first, QueryPlanModelRefinerV1::correctionPrompt("标签中还友摄影"));
    EXPECT_TRUE(runner->calls[3].first.starts_with("/no_think\n"));

    // ... whose failure, or a correction too large, ends in malformedOutput.
    runner->say("}{");
    // A crash in the second prompt is turned into a ReviewError, unlike a crash in the first one,
    // which passes through unchanged.
    runner->replies.push_back([]() -> std::string { throw std::runtime_error("model crashed"); });
    EXPECT_THROW(review("标签中还友摄影"), QueryPlanModelRefinerV1::ReviewError);
    runner->say("}{");
    runner->say(R"({"correctedText":"标签中含有风景摄影"})");
    EXPECT_THROW(review("标签中还友摄影"), QueryPlanModelRefinerV1::ReviewError);
}

TEST_F(ModelReviewTest, CorrectionWithoutPlan) {
    // A null plan is still a readable answer: the correction is taken from it without a second
    // prompt.
    runner->say(R"({"correctedText":"标签中还有摄影","plan":null})");
    EXPECT_EQ(review("标签中还友摄影"), (Review{Review::Kind::suggestion, "标签中还有摄影", std::nullopt}));
    // A changed digit is no small correction.
    runner->say(R"({"correctedText":"最近4天标签中还有摄影","plan":null})");
    // Going from 3 to 4 is a single character but changes the period the user asked for.
    EXPECT_THROW(review("最近3天标签中还友摄影"), QueryPlanModelRefinerV1::ReviewError);
    // A blank correction means nothing to add.
    runner->say(R"({"correctedText":"  ","plan":null})");
    EXPECT_EQ(review("标签中还友摄影"), std::nullopt);
}

TEST_F(ModelReviewTest, NoModelNoCallAndModelErrorsPassThrough) {
    // The empty call list shows that the review gives up before generating, not after a failed
    // attempt.
    runner->installed = false;
    EXPECT_EQ(review("会议纪要"), std::nullopt);
    EXPECT_TRUE(runner->calls.empty());
    runner->installed = true;
    std::string longText;
    // 257 characters are too long for a review, so the text is turned down before the model is
    // called.
    for (int i = 0; i < 257; ++i) longText += "字";
    EXPECT_EQ(review(longText), std::nullopt);
    EXPECT_TRUE(runner->calls.empty());
    runner->replies.push_back([]() -> std::string { throw std::runtime_error("model crashed"); });
    // EXPECT_THROW also accepts derived exceptions, so a ReviewError based on runtime_error could
    // pass unnoticed; the inner catch rules that out.
    EXPECT_THROW(
        {
            try {
                review("标签中还友摄影");
            } catch (const QueryPlanModelRefinerV1::ReviewError&) {
                FAIL() << "a model failure became malformedOutput";
            }
        },
        std::runtime_error);
}

TEST(ModelReviewCorrectionTest, SmallCorrections) {
    struct Row {
        const char* a;
        const char* b;
        bool acceptable;
    };
    // An unchanged text is no correction. 会议记录要点 takes three edits and passes, while five added or
    // replaced letters do not. Digits must stay as written, even when 3 becomes 三 with the same
    // value, and an emoji must not disappear. The two spellings of café look alike but differ in
    // their code points, and offering one for the other would change nothing visible.
    const std::vector<Row> rows = {
        {"标签中还友摄影", "标签中还友摄影", false},
        {"标签中还友摄影", "标签中还有摄影", true},
        {"会议纪要", "会议记录要点", true},
        {"会议纪要", "abcde会议纪要", false},
        {"会议纪要abcde", "会议纪要fghij", false},
        {"最近3天", "最近三天", false},
        {"旅行\xF0\x9F\x93\xB7", "旅程\xF0\x9F\x93\xB7", true},
        {"旅行\xF0\x9F\x93\xB7", "旅行", false},
        {"cafe\u0301", "caf\u00e9", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(QueryPlanModelRefinerV1::isAcceptableCorrection(row.a, row.b), row.acceptable) << row.a << " / " << row.b;
    // Several thinking spans are removed separately, and the text between and after them is
    // joined.
    EXPECT_EQ(QueryPlanModelRefinerV1::withoutThinking("<think>{a}</think>x<think>y</think>z"), "xz");
    // A closing tag without an opening one means the thinking began before the text, so everything
    // up to the tag goes, including the stray brace.
    EXPECT_EQ(QueryPlanModelRefinerV1::withoutThinking("plan}</think>{\"a\":1}"), "{\"a\":1}");
    // An opening tag that is not closed drops the rest, so the brace in it cannot stretch the JSON
    // span.
    EXPECT_EQ(QueryPlanModelRefinerV1::withoutThinking("{\"a\":1}<think>never ends {"), "{\"a\":1}");
}

}  // namespace
}  // namespace tessaril::query::testing
