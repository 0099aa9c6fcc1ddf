/*
 * Checks how date and time phrases in Chinese or English search text become filters of a rule
 * plan. The tables pair a text with a one-line summary: sem is the text left for semantic search,
 * st the status, sort the order, f the filters, and a bracket holds a question for the user with
 * the words it concerns. Expected ranges assume a submission at 10:00 on Wednesday 4 March 2026,
 * offset +08:00. Ranges are half-open, so a day ends at the next midnight. Other checks swap in
 * small lexicons or call the date, count and calendar helpers directly.
 */
#include "tests/index-query/QueryTestSupport.hpp"

namespace tessaril::query::testing {
namespace {

class DatePhrasesTest : public QueryFixture {};

// Returns just the date member without outer braces, so a caller can put it inside f={...} and
// append another filter after a comma. The summary is compared as text, so the key order matters
// here. The arguments go in unescaped.
std::string range(const char* field, const char* from, const char* to) {
    return std::string(R"("date":{"field":")") + field + R"(","fromInclusive":")" + from + R"(","toExclusive":")" + to + R"("})";
}

TEST_F(DatePhrasesTest, RelativePhrases) {
    // Counting back from Wednesday 4 March, 上周 is Monday 23 February up to Monday 2 March, while
    // 上星期 starts a day earlier, on Sunday. "last two weeks" covers the two full weeks before the
    // current one, 16 February to 2 March, not the 14 days up to now. 昨晚 crosses midnight, from
    // 18:00 to 06:00. A quarter in words is understood, but 今年三月 stays in the search text and
    // raises two questions.
    expectParses({
        {"上周创建的照片", "sem= st=ready sort=null f={" + range("createdAt", "2026-02-23T00:00:00+08:00", "2026-03-02T00:00:00+08:00") + R"(,"fileKind":"image"})"},
        // The generic phrase uses the calendar's own first weekday (Sunday here).
        {"上星期", "sem= st=ready sort=null f={" + range("any", "2026-02-22T00:00:00+08:00", "2026-03-01T00:00:00+08:00") + "}"},
        {"昨晚", "sem= st=ready sort=null f={" + range("any", "2026-03-03T18:00:00+08:00", "2026-03-04T06:00:00+08:00") + "}"},
        {"这周末", "sem= st=ready sort=null f={" + range("any", "2026-03-07T00:00:00+08:00", "2026-03-09T00:00:00+08:00") + "}"},
        {"本周五", "sem= st=ready sort=null f={" + range("any", "2026-03-06T00:00:00+08:00", "2026-03-07T00:00:00+08:00") + "}"},
        {"this morning", "sem= st=ready sort=null f={" + range("any", "2026-03-04T06:00:00+08:00", "2026-03-04T12:00:00+08:00") + "}"},
        {"今年第一季度", "sem= st=ready sort=null f={" + range("any", "2026-01-01T00:00:00+08:00", "2026-04-01T00:00:00+08:00") + "}"},
        {"明年四月", "sem= st=ready sort=null f={" + range("any", "2027-04-01T00:00:00+08:00", "2027-05-01T00:00:00+08:00") + "}"},
        {"本月十日", "sem= st=ready sort=null f={" + range("any", "2026-03-10T00:00:00+08:00", "2026-03-11T00:00:00+08:00") + "}"},
        {"modified last two weeks", "sem= st=ready sort=null f={" + range("modifiedAt", "2026-02-16T00:00:00+08:00", "2026-03-02T00:00:00+08:00") + "}"},
        {"今年三月的照片", R"(sem=今年三月 st=needs_confirmation sort=null f={"fileKind":"image"} [日期范围还不明确 <今年三月的照片>] [有未能安全解析的筛选或排序条件 <今年三月>])"},
    });
}

TEST_F(DatePhrasesTest, AbsoluteDates) {
    // Shared expectations make the different spellings of one date prove that they give the same
    // plan, not merely a plausible one.
    const std::string march5 = "sem= st=ready sort=null f={" + range("any", "2024-03-05T00:00:00+08:00", "2024-03-06T00:00:00+08:00") + "}";
    const std::string march = "sem= st=ready sort=null f={" + range("any", "2024-03-01T00:00:00+08:00", "2024-04-01T00:00:00+08:00") + "}";
    // 30 February is refused and not rolled over into March, and its words stay in the search
    // text; 29 February 2024 passes because 2024 is a leap year. A bare 2024-03 is kept as
    // ordinary text with no question, since it may as well be part of a name.
    expectParses({
        {"二〇二四年三月五日", march5},
        {"2024年3月5日", march5},
        {"二千零二十四年", "sem= st=ready sort=null f={" + range("any", "2024-01-01T00:00:00+08:00", "2025-01-01T00:00:00+08:00") + "}"},
        {"Mar 2024", march},
        {"2024 March", march},
        {"2024-03", "sem=2024-03 st=ready sort=null f={}"},
        {"创建于2023年的文件", "sem= st=ready sort=null f={" + range("createdAt", "2023-01-01T00:00:00+08:00", "2024-01-01T00:00:00+08:00") + "}"},
        {"2024年2月30日", "sem=2024年2月30日 st=needs_confirmation sort=null f={} [日期不合法 <2024年2月30日>] [有未能安全解析的筛选或排序条件 <2024年2月30日>]"},
        {"2024年二月二十九号拍的", "sem= st=ready sort=null f={" + range("capturedAt", "2024-02-29T00:00:00+08:00", "2024-03-01T00:00:00+08:00") + "}"},
    });
    // The parts arrive as text, and an unusable one gives no range at all: the year 0999 is
    // refused although it has four digits.
    EXPECT_EQ(QueryPlanBuilderV1::absoluteDateRange("0999", std::nullopt, std::nullopt, std::nullopt, context), std::nullopt);
    // 十三 reads as 13, which is no month; the result must not fall back to the whole of 2025.
    EXPECT_EQ(QueryPlanBuilderV1::absoluteDateRange("2025", "十三", std::nullopt, std::nullopt, context), std::nullopt);
}

TEST_F(DatePhrasesTest, RecentPeriods) {
    // A recent period counts back from the moment of submission, not from midnight, and ends one
    // second after it, so an item stamped exactly 10:00:00 still falls inside the exclusive end.
    // Without a number the span is seven days: 4 March back to 25 February. The hour limit is
    // 87600, which is 3650 days and so reaches 6 March 2016. When two periods compete, the first
    // recent one stays, and an absolute date wins over a recent one.
    expectParses({
        {"最近3天", "sem= st=ready sort=null f={" + range("any", "2026-03-01T10:00:00+08:00", "2026-03-04T10:00:01+08:00") + "}"},
        {"最近的文件", "sem= st=ready sort=null f={" + range("any", "2026-02-25T10:00:00+08:00", "2026-03-04T10:00:01+08:00") + "}"},
        {"最近3个月", "sem=最近3个月 st=needs_confirmation sort=null f={} [最近时间的单位尚未支持；请使用小时或天 <最近3个月>]"},
        {"最近0天", "sem= st=needs_confirmation sort=null f={} [最近时间的数量或单位不合法 <最近0天>]"},
        {"最近87601小时", "sem= st=needs_confirmation sort=null f={} [最近时间的数量或单位不合法 <最近87601小时>]"},
        {"最近87600小时", "sem= st=ready sort=null f={" + range("any", "2016-03-06T10:00:00+08:00", "2026-03-04T10:00:01+08:00") + "}"},
        {"2024年 最近3天", "sem= st=needs_confirmation sort=null f={" + range("any", "2024-01-01T00:00:00+08:00", "2025-01-01T00:00:00+08:00") + "} [不能同时指定绝对日期与最近时间范围 <最近3天>]"},
        {"修改于最近十五天", "sem= st=ready sort=null f={" + range("modifiedAt", "2026-02-17T10:00:00+08:00", "2026-03-04T10:00:01+08:00") + "}"},
        {"导入 最近2天拍摄的", "sem= st=needs_confirmation sort=null f={" + range("capturedAt", "2026-03-02T10:00:00+08:00", "2026-03-04T10:00:01+08:00") + "} [同一时间范围指定了不同的日期字段 <导入 >]"},
        {"最近3天 最近2天", "sem=最近2天 st=needs_confirmation sort=null f={" + range("any", "2026-03-01T10:00:00+08:00", "2026-03-04T10:00:01+08:00") + "} [一次查询只能指定一个最近时间范围 <最近>]"},
    });
}

// A lexicon that lists no phrases of a recent-time role (a broken pack) must not make every search "recent":
// the rules built on that role are left out instead of matching everywhere.
TEST_F(DatePhrasesTest, RecentPeriodsWithoutPhrasesOfARoleReadNothingExtra) {
    // Builds a lexicon from three locale packs in which just zh-Hans has entries; the other two
    // are present but empty, so a match can come from the given phrases alone.
    const auto lexiconOf = [](const nlohmann::json& entries) {
        std::map<std::string, std::string, std::less<>> data;
        for (const char* locale : {"zh-Hans", "zh-Hant", "en"})
            data[locale] = nlohmann::json{{"schemaVersion", 1},
                                          {"locale", locale},
                                          {"entries", std::string(locale) == "zh-Hans" ? entries : nlohmann::json::array()}}
                               .dump();
        return SearchLexicon(data);
    };
    const auto phrase = [](const char* text, const char* role, const char* target) {
        return nlohmann::json{{"phrase", text}, {"role", role}, {"target", target}, {"matchPolicy", "broad"}};
    };
    // No recent-time role is present at all, so 3天 must remain plain search text even though a
    // number and a unit stand there.
    const SearchLexicon kindsOnly = lexiconOf(nlohmann::json::array({phrase("照片", "file_kind", "image")}));
    // The prefix 最近 is known but no unit is. 最近3天 therefore asks about the unit, while 最近 on its
    // own still gives the seven-day default.
    const SearchLexicon prefixOnly =
        lexiconOf(nlohmann::json::array({phrase("照片", "file_kind", "image"), phrase("最近", "relative_prefix", "recent")}));
    struct LexiconCase {
        // Points at one of the two lexicons above, which must outlive the table.
        const SearchLexicon* lexicon;
        std::string text;
        std::string expected;
    };
    const std::vector<LexiconCase> cases = {
        {&kindsOnly, "会议纪要", "sem=会议纪要 st=ready sort=null f={}"},
        {&kindsOnly, "3天的照片", R"(sem=3天 st=ready sort=null f={"fileKind":"image"})"},
        {&prefixOnly, "会议纪要", "sem=会议纪要 st=ready sort=null f={}"},
        {&prefixOnly, "最近3天", "sem=最近3天 st=needs_confirmation sort=null f={} [最近时间的单位尚未支持；请使用小时或天 <最近3天>]"},
        {&prefixOnly, "最近的照片", "sem= st=ready sort=null f={" +
                                      range("any", "2026-02-25T10:00:00+08:00", "2026-03-04T10:00:01+08:00") +
                                      R"(,"fileKind":"image"})"},
    };
    // parseRules is called directly here because the case has to supply its own lexicon.
    for (const auto& c : cases)
        EXPECT_EQ(describe(QueryPlanBuilderV1::parseRules(c.text, Q::Source::typed, context, c.lexicon)), c.expected)
            << c.text;
}

TEST_F(DatePhrasesTest, PeriodsWorkingHoursAndClockTimes) {
    // A part of the day without a date becomes a timeOfDay filter with a time zone, as it recurs
    // daily and has no single range. 昨天傍晚 gives both a date range and a period, and 拍摄 sets the
    // same field on both. Working hours and clock times are not guessed but put to the user.
    expectParses({
        {"上午", R"(sem= st=ready sort=null f={"timeOfDay":{"field":"any","period":"forenoon","timeZoneID":"Asia/Shanghai"}})"},
        {"昨天傍晚拍摄的", "sem= st=ready sort=null f={" + range("capturedAt", "2026-03-03T00:00:00+08:00", "2026-03-04T00:00:00+08:00") +
                              R"(,"timeOfDay":{"field":"capturedAt","period":"dusk","timeZoneID":"Asia/Shanghai"}})"},
        {"工作时间的文件", "sem=工作时间 st=needs_confirmation sort=null f={} [工作时间因人而异，请指定具体时段 <工作时间>]"},
        {"3点的照片", R"(sem=3点 st=needs_confirmation sort=null f={"fileKind":"image"} [具体钟点尚未支持，请改用早上、中午、傍晚等时段 <3点>])"},
        {"end of the month reports", "sem=end of month reports st=needs_confirmation sort=null f={} [请指定明确的日期范围 <end of the month>]"},
    });
}

TEST_F(DatePhrasesTest, CountsAndInstants) {
    // Digits and Chinese numerals are accepted only as a whole: 一百零五 is 100 + 5, while 三三, 十百 and
    // 五零 are not well-formed counts, and the unit left over in 3天 spoils the number.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> counts = {
        {"3", 3}, {"三", 3}, {"十", 10}, {"十五", 15}, {"二十", 20}, {"一百零五", 105}, {"三三", std::nullopt},
        {"十百", std::nullopt}, {"五零", std::nullopt}, {"", std::nullopt}, {"3天", std::nullopt}};
    for (const auto& [text, expected] : counts) EXPECT_EQ(QueryPlanBuilderV1::parseCount(text), expected) << text;
    // A zero offset is written as Z, not as +00:00.
    EXPECT_EQ(QueryPlanBuilderV1::internetDateTime(0, QueryCalendar{"UTC", 1}), "1970-01-01T00:00:00Z");
    // The offset has a half-hour part, so the epoch falls at 20:30 on the previous day: 24:00 less
    // 3:30.
    EXPECT_EQ(QueryPlanBuilderV1::internetDateTime(0, QueryCalendar{"America/St_Johns", 1}), "1969-12-31T20:30:00-03:30");
    // A day without midnight (Santiago starts summer time at 00:00) begins at the first existing instant.
    QueryPlanBuilderV1::Context chile;
    chile.calendar = QueryCalendar{"America/Santiago", 2};
    // Noon lies well after the clock change, so the offset in force at submission, -03:00, differs
    // from the one before the day began.
    chile.submittedAt = std::chrono::system_clock::time_point(std::chrono::seconds(*parseInternetDateTime("2024-09-08T12:00:00-03:00")));
    const auto today = QueryPlanBuilderV1::relativeTableRange("today", Q::DateField::any, chile);
    ASSERT_TRUE(today);
    EXPECT_EQ(today->fromInclusive, "2024-09-08T01:00:00-03:00");
}

}  // namespace
}  // namespace tessaril::query::testing
