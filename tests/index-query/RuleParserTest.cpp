/*
 * Feeds short Chinese and English queries to the rule parser and checks the plan that comes out.
 * Most cases are pairs of a text and a one-line summary, which `expectParses` compares after
 * parsing with the fixture's context. That context fixes the submission time, time zone, tags and
 * folders, so the expected dates and ids are constant. Tests change the context between parses,
 * and each change stays in force for the rest of that test.
 */
#include "tests/index-query/QueryTestSupport.hpp"
#include "tests/support/CommaDecimalLocale.hpp"

namespace tessaril::query::testing {
namespace {

using json = nlohmann::json;

// Adds a small tag library to the common fixture. 摄影 is contained in 摄影棚, so a "contains" search
// for it has two hits while an exact name has one.
class RuleParserTest : public QueryFixture {
protected:
    void SetUp() override {
        // The base must run first: it assigns the whole context and would wipe out tags set before
        // it.
        QueryFixture::SetUp();
        context.tagIDsByName = {{"工作", "t-work"}, {"旅行", "t-travel"}, {"摄影", "t-photo"}, {"摄影棚", "t-studio"}};
    }
};

// Covers conditions that are understood, refused or questioned. Where the parser cannot use a
// condition, it normally leaves the words in the semantic query and asks, rather than dropping
// them.
TEST_F(RuleParserTest, SortImportanceSizeAndEitherOr) {
    // Sizes become half-open ranges of whole bytes. "Greater than 1.5KB" is 1536 + 1, so it starts
    // at 1537; "between 1MB and 2MB" includes 2097152 and so ends before 2097153; "equal to 0.5KB"
    // is 512 to 513. 0.3KB would be 307.2 bytes and is questioned, and no whole byte lies between
    // 0.2B and 0.7B. 9000000TB is about 9.9e18 bytes, more than a signed 64-bit integer holds. In
    // expected JSON the keys stand in alphabetical order, as nlohmann's default object sorts them.
    expectParses({
        {"按文件大小从大到小", R"(sem= st=ready sort={"direction":"desc","field":"sizeBytes"} f={})"},
        {"按名称排序", "sem=名称排序 st=needs_confirmation sort=null f={} [排序方向不明确 <按名称排序>] [有未能安全解析的筛选或排序条件 <名称排序>]"},
        {"合同或者发票", "sem=合同或者发票 st=unsupported sort=null f={} [当前版本不支持跨条件的‘或者’查询 <或者>]"},
        {"contracts or invoices", "sem=contracts or invoices st=unsupported sort=null f={} [当前版本不支持跨条件的‘或者’查询 <or>]"},
        {"order", "sem=order st=ready sort=null f={}"},
        {"重要指数大于等于7", R"(sem= st=ready sort=null f={"importanceDisplay":{"operator":"gte","value":7}})"},
        {"重要指数大于11", "sem=重要指数大于11 st=needs_confirmation sort=null f={} [重要指数必须在 0～10 之间 <重要指数大于11>] [有未能安全解析的筛选或排序条件 <重要指数大于11>]"},
        {"重要指数为7", "sem=重要指数为7 st=needs_confirmation sort=null f={} [有未能安全解析的筛选或排序条件 <重要指数为7>]"},
        {"大小介于1MB和2MB", R"(sem= st=ready sort=null f={"sizeBytes":{"fromInclusive":1048576,"toExclusive":2097153}})"},
        {"大于1.5KB", R"(sem= st=ready sort=null f={"sizeBytes":{"fromInclusive":1537}})"},
        {"等于0.5KB", R"(sem= st=ready sort=null f={"sizeBytes":{"fromInclusive":512,"toExclusive":513}})"},
        {"等于0.3KB", "sem=等于0.3KB st=needs_confirmation sort=null f={} [文件大小无法精确换算为字节 <等于0.3KB>] [有未能安全解析的筛选或排序条件 <等于0.3KB>]"},
        {"小于0字节", "sem=小于0字节 st=needs_confirmation sort=null f={} [文件大小不能小于 0 字节 <小于0字节>] [有未能安全解析的筛选或排序条件 <小于0字节>]"},
        {"小于等于1kb", R"(sem= st=ready sort=null f={"sizeBytes":{"toExclusive":1025}})"},
        {"大小介于2MB和1MB", "sem=大小介于2MB和1MB st=needs_confirmation sort=null f={} [文件大小范围不合法 <大小介于2MB和1MB>] [有未能安全解析的筛选或排序条件 <大小介于2MB和1MB>]"},
        {"大小介于0.2B和0.7B", "sem=大小介于0.2B和0.7B st=needs_confirmation sort=null f={} [文件大小范围不合法 <大小介于0.2B和0.7B>]"},
        {"大于9000000TB", "sem=大于9000000TB st=needs_confirmation sort=null f={} [文件大小超出支持范围 <大于9000000TB>] [有未能安全解析的筛选或排序条件 <大于9000000TB>]"},
    });
}

// The app adopts the user's locale at start-up; a German one writes 1,5 but the typed sizes still use a point.
TEST_F(RuleParserTest, DecimalSizesReadTheSameUnderACommaDecimalLocale) {
    test::CommaDecimalLocale german;
    // Without this check the test would also pass when the locale was not in effect, and so prove
    // nothing.
    ASSERT_TRUE(german.active()) << "the comma-decimal locale could not be set up";
    // "At least 2.25MB" includes its bound, so 2.25 × 1048576 = 2359296 stays without an added
    // byte. "Less than 0.5 bytes" leaves only size 0, hence an exclusive end of 1. The comma in
    // the last row is not a decimal sign: it turns into a space, and the text is questioned
    // instead of being read as 1.5 or as 5KB.
    expectParses({
        {"大于1.5KB", R"(sem= st=ready sort=null f={"sizeBytes":{"fromInclusive":1537}})"},
        {"文件大小至少2.25MB", R"(sem= st=ready sort=null f={"sizeBytes":{"fromInclusive":2359296}})"},
        {"等于0.5KB", R"(sem= st=ready sort=null f={"sizeBytes":{"fromInclusive":512,"toExclusive":513}})"},
        {"等于0.3KB", "sem=等于0.3KB st=needs_confirmation sort=null f={} [文件大小无法精确换算为字节 <等于0.3KB>] [有未能安全解析的筛选或排序条件 <等于0.3KB>]"},
        {"大小介于0.5MB和1.5MB", R"(sem= st=ready sort=null f={"sizeBytes":{"fromInclusive":524288,"toExclusive":1572865}})"},
        {"小于0.5字节", R"(sem= st=ready sort=null f={"sizeBytes":{"toExclusive":1}})"},
        {"大于1,5KB", "sem=大于1 5KB st=needs_confirmation sort=null f={} [有未能安全解析的筛选或排序条件 <大于1 5KB>]"},
    });
}

// "Tag is" looks up whole names and requires all of them; "tag contains" collects the tags whose
// name includes the text and accepts any of them.
TEST_F(RuleParserTest, TagForms) {
    // The ids come out in ascending order, not in the order typed: 工作 is named first, yet
    // `t-travel` precedes `t-work`. Plan equality depends on the order of ids, so this keeps
    // results comparable.
    expectParses({
        {"标签为工作和旅行的照片", R"(sem= st=ready sort=null f={"fileKind":"image","tag":{"ids":["t-travel","t-work"],"match":"all"}})"},
        {"标签包含摄影的照片", R"(sem= st=ready sort=null f={"fileKind":"image","tag":{"ids":["t-photo","t-studio"],"match":"any"}})"},
        {"带有旅的标签", R"(sem= st=ready sort=null f={"tag":{"ids":["t-travel"],"match":"any"}})"},
        {"标签为摄", "sem=标签为摄 st=needs_confirmation sort=null f={} [当前文件库中没有这些标签，或标签数量超过 8 个 <标签为摄>] [有未能安全解析的筛选或排序条件 <标签为摄>]"},
        {"标签包含风景", "sem=标签包含风景 st=needs_confirmation sort=null f={} [当前文件库中没有包含该内容的标签，或匹配标签过多 <标签包含风景>] [有未能安全解析的筛选或排序条件 <标签包含风景>]"},
    });
    // A tag literally named with 「和」 is not split.
    context.tagIDsByName["工作和旅行"] = "t-both";
    // The whole phrase is tried as a name before it is split. The first row above, with the same
    // text, gave two ids because this tag did not exist yet.
    EXPECT_EQ(parse("标签为工作和旅行的照片").filters.tag, (Q::TagFilter{Q::TagMatch::all, {"t-both"}}));
    // Two tags differing only in case make an exact name ambiguous.
    context.tagIDsByName = {{"Work", "t1"}, {"work", "t2"}, {"WORK", "t3"}};
    // The typed spelling equals none of the three keys, so the lookup falls back to ignoring case
    // and finds them all. The parser asks instead of picking one.
    EXPECT_TRUE(hasReason(parse("标签为wOrk"), "多个标签与该名称匹配，请输入完整标签名"));
    // Nine names, all of them tags, are too many.
    context.tagIDsByName.clear();
    // Builds 标签为t1和t2 and so on up to t9. Since each name exists, the count is the one thing that
    // can be wrong.
    std::string nine = "标签为";
    for (int i = 1; i <= 9; ++i) {
        context.tagIDsByName["t" + std::to_string(i)] = "id" + std::to_string(i);
        nine += (i > 1 ? "和t" : "t") + std::to_string(i);
    }
    const Q plan = parse(nine);
    // Above the limit of eight the filter is left out completely, not cut down to the first eight,
    // which would silently change the question.
    EXPECT_FALSE(plan.filters.tag);
    EXPECT_TRUE(hasReason(plan, "当前文件库中没有这些标签，或标签数量超过 8 个"));
}

// Calls the lookup directly. The second argument chooses between a whole-name match (false) and a
// match on part of the name (true).
TEST_F(RuleParserTest, TagResolutionHandlesEmojiAndCase) {
    const std::map<std::string, std::string> tags = {{"\xE2\x9C\x88\xEF\xB8\x8F旅行", "a"}, {"旅行", "b"}, {"Trip", "c"}};
    // An exact key wins outright; without one, decorative emoji in tag names are ignored.
    EXPECT_EQ(QueryPlanBuilderV1::resolveTagIDs("旅行", false, tags), (std::vector<std::string>{"b"}));
    // The trailing space means that no key is equal, so the looser comparison runs. It ignores the
    // space and the emoji, and both travel tags match.
    EXPECT_EQ(QueryPlanBuilderV1::resolveTagIDs("旅行 ", false, tags), (std::vector<std::string>{"a", "b"}));
    // With the emoji typed, the key is matched exactly and the plain 旅行 tag stays out.
    EXPECT_EQ(QueryPlanBuilderV1::resolveTagIDs("\xE2\x9C\x88\xEF\xB8\x8F旅行", false, tags), (std::vector<std::string>{"a"}));
    EXPECT_EQ(QueryPlanBuilderV1::resolveTagIDs("trip", false, tags), (std::vector<std::string>{"c"}));
    EXPECT_EQ(QueryPlanBuilderV1::resolveTagIDs("旅", true, tags), (std::vector<std::string>{"a", "b"}));
    // Once emoji are ignored, nothing remains to search for. An empty text is contained in every
    // name, so without a special case this would return all the tags.
    EXPECT_TRUE(QueryPlanBuilderV1::resolveTagIDs("\xF0\x9F\x98\x80", true, tags).empty());
}

TEST_F(RuleParserTest, CleanUpEmptyInputAndDeterminism) {
    // Request words and general nouns such as "files" are removed, leaving the subject. For blank
    // input the confirmation quotes the text as typed, white space included.
    expectParses({
        {"帮我找一下所有的会议纪要", "sem=会议纪要 st=ready sort=null f={}"},
        {"  \n ", "sem= st=needs_confirmation sort=null f={} [请输入搜索内容 <  \n >]"},
        {"please find all the budget files", "sem=budget st=ready sort=null f={}"},
    });
    // The text has outer spaces and a no-break space inside. The original must keep them as they
    // are, while the normalized text is trimmed and has an ordinary space in the middle.
    const Q plan = parse("  上周的\u00a0照片 ");
    EXPECT_EQ(plan.originalText, "  上周的\u00a0照片 ");
    EXPECT_EQ(plan.normalizedText, "上周的 照片");
    EXPECT_EQ(plan.version, 2);
    // Two parses with the same context must give equal plans, down to the order of ids and
    // confirmations.
    EXPECT_EQ(parse("按重要指数降序 标签为工作"), parse("按重要指数降序 标签为工作"));
}

TEST_F(RuleParserTest, VoiceTranscriptChecks) {
    // The second alternative differs only by a space and the third is a repeat, so there is just
    // one reading and nothing to ask.
    context.asrAlternatives = {"上周的照片", "上周的 照片", "上周的照片"};
    // Alternatives that read the same need no question; typed plans ignore alternatives and flags.
    EXPECT_EQ(parse("上周的照片", Q::Source::voice).status, Q::Status::ready);
    context.asrAlternatives = {"上周的照片", "上月的照片", "去年的照片"};
    context.transcriptChangedAfterSubmission = true;
    // The same context that raises two questions for voice below must raise none for typed text.
    EXPECT_EQ(parse("上周的照片", Q::Source::typed).status, Q::Status::ready);
    const Q voice = parse("上周的照片", Q::Source::voice);
    // Stops the test if the count is wrong, because the lines below index into the list.
    ASSERT_EQ(voice.needsConfirmation.size(), 2u);
    EXPECT_EQ(voice.needsConfirmation[0].reason, "停录后转写发生变化，请确认最终搜索文字");
    // Three different readings are on offer but only the first two become options; 去年的照片 is left
    // out. The question about a changed transcript comes before this one.
    EXPECT_EQ(voice.needsConfirmation[1],
              (Q::Confirmation{"上周的照片", "语音识别有不同的合理转写，请确认搜索内容", {"上周的照片", "上月的照片"}}));
    context.transcriptChangedAfterSubmission = false;
    // The differing alternatives are still in the context, so it is the user's confirmation that
    // silences the question. The change flag is cleared first to test this alone.
    context.primaryTranscriptConfirmed = true;
    EXPECT_EQ(parse("上周的照片", Q::Source::voice).status, Q::Status::ready);
}

TEST_F(RuleParserTest, EveryLanguageReachesEveryPhraseFamily) {
    // One tag name for each language, with different ids, so that the result shows which name was
    // matched.
    context.tagIDsByName = {{"工作", "t-work"}, {"work", "t-en"}};
    context.folderPathsByName = {{"项目资料", {"work/项目资料"}}};
    // With submission at 10:00 on 4 March, "last 3 hours" starts at 07:00 and ends at 10:00:01;
    // the extra second keeps the submission instant inside the exclusive end. "Last month" is the
    // calendar month, 1 February to 1 March, while "recently" goes back seven days to 25 February,
    // 10:00. A verb such as "taken" or "created" selects the date field, otherwise it is `any`.
    // PNG and zip set both format and kind, but PDF sets the kind alone, since validation rejects
    // a pdf format. Music is questioned because a file type cannot prove it.
    expectParses({
        // Simplified Chinese.
        {"最近3小时的截图", R"(sem= st=ready sort=null f={"date":{"field":"any","fromInclusive":"2026-03-04T07:00:00+08:00","toExclusive":"2026-03-04T10:00:01+08:00"},"fileKind":"image"})"},
        {"按重要性从高到低的演示文稿", R"(sem= st=ready sort={"direction":"desc","field":"importance"} f={"fileKind":"presentation"})"},
        {"新建于上个月的Word文档", R"(sem= st=ready sort=null f={"date":{"field":"createdAt","fromInclusive":"2026-02-01T00:00:00+08:00","toExclusive":"2026-03-01T00:00:00+08:00"},"fileKind":"word"})"},
        {"夜晚的录像", R"(sem= st=ready sort=null f={"fileKind":"video","timeOfDay":{"field":"any","period":"evening","timeZoneID":"Asia/Shanghai"}})"},
        {"横屏的PNG", R"(sem= st=ready sort=null f={"fileFormat":"png","fileKind":"image","imageDimensions":{"orientation":"landscape"}})"},
        {"星标的压缩包", R"(sem= st=ready sort=null f={"favorite":true,"fileKind":"archive"})"},
        // Traditional Chinese.
        {"過去3小時的圖片", R"(sem= st=ready sort=null f={"date":{"field":"any","fromInclusive":"2026-03-04T07:00:00+08:00","toExclusive":"2026-03-04T10:00:01+08:00"},"fileKind":"image"})"},
        {"按檔案大小從大到小的簡報", R"(sem= st=ready sort={"direction":"desc","field":"sizeBytes"} f={"fileKind":"presentation"})"},
        {"上個月匯入的影片", R"(sem= st=ready sort=null f={"date":{"field":"importedAt","fromInclusive":"2026-02-01T00:00:00+08:00","toExclusive":"2026-03-01T00:00:00+08:00"},"fileKind":"video"})"},
        {"標籤為工作的相片", R"(sem= st=ready sort=null f={"fileKind":"image","tag":{"ids":["t-work"],"match":"all"}})"},
        {"重要指數超過7的試算表", R"(sem= st=ready sort=null f={"fileKind":"spreadsheet","importanceDisplay":{"operator":"gt","value":7}})"},
        {"晚上拍攝的橫圖", R"(sem= st=ready sort=null f={"fileKind":"image","imageDimensions":{"orientation":"landscape"},"timeOfDay":{"field":"capturedAt","period":"evening","timeZoneID":"Asia/Shanghai"}})"},
        {"沒收藏的壓縮檔", R"(sem= st=ready sort=null f={"favorite":false,"fileKind":"archive"})"},
        {"音樂", "sem= st=needs_confirmation sort=null f={} [只能根据文件类型缩小范围，无法证明音频或视频的具体内容 <音樂>]"},
        // English.
        {"videos taken in the past 48 hours", R"(sem= st=ready sort=null f={"date":{"field":"capturedAt","fromInclusive":"2026-03-02T10:00:00+08:00","toExclusive":"2026-03-04T10:00:01+08:00"},"fileKind":"video"})"},
        {"recently created photos", R"(sem= st=ready sort=null f={"date":{"field":"createdAt","fromInclusive":"2026-02-25T10:00:00+08:00","toExclusive":"2026-03-04T10:00:01+08:00"},"fileKind":"image"})"},
        {"spreadsheets largest first", R"(sem= st=ready sort={"direction":"desc","field":"sizeBytes"} f={"fileKind":"spreadsheet"})"},
        {"PDFs tagged work", R"(sem= st=ready sort=null f={"fileKind":"pdf","tag":{"ids":["t-en"],"match":"all"}})"},
        {"importance more than 7", R"(sem= st=ready sort=null f={"importanceDisplay":{"operator":"gt","value":7}})"},
        {"files larger than 2 MB", R"(sem= st=ready sort=null f={"sizeBytes":{"fromInclusive":2097153}})"},
        {"landscape photos in the evening", R"(sem= st=ready sort=null f={"fileKind":"image","imageDimensions":{"orientation":"landscape"},"timeOfDay":{"field":"any","period":"evening","timeZoneID":"Asia/Shanghai"}})"},
        {"favorited zip files", R"(sem= st=ready sort=null f={"favorite":true,"fileFormat":"zip","fileKind":"archive"})"},
        {"Word documents last month in 项目资料 folder", R"(sem= st=ready sort=null f={"date":{"field":"any","fromInclusive":"2026-02-01T00:00:00+08:00","toExclusive":"2026-03-01T00:00:00+08:00"},"fileKind":"word","folder":{"includeDescendants":true,"managedPath":"work/项目资料"}})"},
        {"music", "sem= st=needs_confirmation sort=null f={} [只能根据文件类型缩小范围，无法证明音频或视频的具体内容 <music>]"},
        // Everyday words that only look like conditions stay free text.
        {"荧光标记笔", "sem=荧光标记笔 st=ready sort=null f={}"},
        {"table of contents", "sem=table of contents st=ready sort=null f={}"},
        {"PPT模板", R"(sem=模板 st=ready sort=null f={"fileKind":"presentation"})"},
    });
}

TEST_F(RuleParserTest, LexiconRolesWithoutEntriesNeverMatch) {
    using json = nlohmann::json;
    // Wraps a list of entries as the JSON text of one language's lexicon, so the test can supply
    // its own instead of the usual ones.
    const auto pack = [](const std::string& locale, const json& entries) {
        return json{{"schemaVersion", 1}, {"locale", locale}, {"entries", entries}}.dump();
    };
    // All three languages are present, but the single phrase known is 照片 as an image kind; the
    // other roles have no entries. An empty list of alternatives in a pattern would match
    // everywhere, and this test guards against that.
    const SearchLexicon bare({{"zh-Hans", pack("zh-Hans", json::array({json{{"phrase", "照片"}, {"role", "file_kind"},
                                                                               {"target", "image"}, {"matchPolicy", "broad"}}}))},
                              {"zh-Hant", pack("zh-Hant", json::array())},
                              {"en", pack("en", json::array())}});
    // With no recent-time prefixes, nothing in the text may read as "recent" and get a seven-day range.
    for (const char* text : {"旅行照片", "照片", "报告"}) {
        const Q plan = QueryPlanBuilderV1::parseRules(text, Q::Source::typed, context, &bare);
        EXPECT_FALSE(plan.filters.date) << text;
        EXPECT_EQ(plan.status, Q::Status::ready) << text;
    }
    // Without any lexicon, the kind stage asks instead of guessing.
    const Q without = QueryPlanBuilderV1::parseRules("旅行照片", Q::Source::typed, context, nullptr);
    // Compares the whole list, so there must be exactly this one question, quoting the full text
    // and offering no options.
    EXPECT_EQ(without.needsConfirmation, (std::vector<Q::Confirmation>{{"旅行照片", "搜索类型词包不可用", {}}}));
    EXPECT_FALSE(without.filters.date);
}

TEST_F(RuleParserTest, ReasonsFollowTheInterfaceLanguage) {
    // Replaces the Chinese setting from `SetUp` before parsing, because the reason text is stored
    // in the plan. The options are translated as well, so code should not compare them with fixed
    // Chinese strings.
    environment.set("LANG", "en_US.UTF-8");
    const Q plan = parse("按名称排序");
    ASSERT_FALSE(plan.needsConfirmation.empty());
    EXPECT_EQ(plan.needsConfirmation[0].reason, "The sort direction is unclear");
    EXPECT_EQ(plan.needsConfirmation[0].options, (std::vector<std::string>{"High to low", "Low to high"}));
}

}  // namespace
}  // namespace tessaril::query::testing
