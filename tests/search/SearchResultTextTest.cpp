// The wording of search results: condition labels, hit location, relevance, badge, the date test, the row's
// file facts and dates, excerpts and marked terms. Interface language Simplified Chinese.
#include <cmath>

#include "app/search/SearchResultText.hpp"
#include "app/search/SearchText.hpp"
#include "index/query/QueryPlanBuilder.hpp"
#include "tests/search/SearchTestSupport.hpp"

namespace tessaril::search::testing {
namespace {

using Q = QueryPlanV1;
using Field = SearchMatchField;
using Kind = SemanticSearchResult::MatchKind;

// Each test starts with its own temporary folder and with Simplified Chinese as the interface
// language, because the expected strings are compared literally. Members are destroyed in reverse
// order, so `environment` goes before the folder it was pointed at.
class SearchResultTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        // LANGUAGE and LC_ALL take precedence over LANG, so a value inherited from the developer's
        // shell would defeat the LANG set below.
        environment.unset("LANGUAGE");
        environment.unset("LC_ALL");
        environment.set("LANG", "zh_CN.UTF-8");
        // Written before each test because the settings store is shared: the accessibility test
        // ends with "en-US" still set, and a later test in the same process would otherwise expect
        // Chinese and read English.
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    }
    // The base result that the tests adjust. The default distance of 0.18 is where the 82% in the
    // expected summaries comes from: (1 - 0.18) * 100.
    static SemanticSearchResult result(Kind kind, double distance = 0.18) {
        SemanticSearchResult r;
        r.item.id = "i";
        r.item.name = "报告.pdf";
        r.item.fileExtension = "pdf";
        r.item.sizeBytes = 2048;
        r.matchKind = kind;
        r.distance = distance;
        return r;
    }
    // Parsed seconds become the milliseconds that item dates use. The optional is dereferenced
    // unchecked, so pass only well-formed instants.
    static std::int64_t at(const std::string& instant) { return *parseInternetDateTime(instant) * 1000; }
    // Flattens runs into one string with the bold ones in brackets, so a test can compare text and
    // marking together. Accent does not show here and needs its own check.
    static std::string plain(const std::vector<StyledRun>& runs) {
        std::string out;
        for (const auto& run : runs) out += run.bold ? "[" + run.text + "]" : run.text;
        return out;
    }

    test::TempDir sandbox{"tessaril-search-text"};
    test::ScopedEnvironment environment;
};

TEST_F(SearchResultTextTest, RelevanceRounding) {
    // The percentage is (1 - distance) * 100, rounded and then held within 0 to 100: 0.125 gives
    // 87.5 and so 88, 0.994 gives 0.6 and so 1, -0.5 gives 150 and so 100. A NaN distance reads as
    // 100.
    const std::vector<std::pair<double, int>> rows = {{0.18, 82}, {0.0, 100}, {-0.5, 100}, {1.0, 0}, {1.5, 0},
                                                      {0.125, 88}, {0.994, 1}, {std::nan(""), 100}};
    for (const auto& [distance, percent] : rows) EXPECT_EQ(relevancePercentage(distance), percent) << distance;
}

TEST_F(SearchResultTextTest, ConditionLabelsSummaryAndBadge) {
    // A default-constructed plan already counts as ready: this one yields labels below without its
    // status being set.
    Q plan;
    plan.filters.fileKind = Q::FileKind::pdf;
    plan.filters.tag = Q::TagFilter{Q::TagMatch::all, {"t"}};
    auto keyword = result(Kind::keyword);
    auto semantic = result(Kind::semantic);

    // No plan, or a plan that is not ready: no labels.
    EXPECT_TRUE(matchedConditionLabels(keyword, std::nullopt).empty());
    // With neither labels nor a hit term, a keyword result falls back to a generic phrase, while a
    // semantic one still has its relevance to show.
    EXPECT_EQ(matchSummary(keyword, std::nullopt), "条件匹配");
    EXPECT_EQ(matchSummary(semantic, std::nullopt), "语义相关 82%");
    Q unclear = plan;
    unclear.status = Q::Status::needsConfirmation;
    EXPECT_TRUE(matchedConditionLabels(keyword, unclear).empty());

    EXPECT_EQ(matchedConditionLabels(keyword, plan), (std::vector<std::string>{"文件类型", "标签"}));
    EXPECT_EQ(conditionSummary(matchedConditionLabels(keyword, plan)), "文件类型、标签");
    EXPECT_EQ(matchSummary(keyword, plan), "符合文件类型、标签");
    EXPECT_EQ(matchSummary(semantic, plan), "符合文件类型、标签 · 语义相关 82%");

    // A format wins over a kind; favourite false counts; an empty required-text list does not.
    Q many = plan;
    many.filters.fileFormat = "pdf";
    many.filters.favorite = false;
    // An engaged but empty list differs from an unset filter, yet it must not add a label either.
    many.filters.requiredText = std::vector<std::string>{};
    EXPECT_EQ(matchedConditionLabels(keyword, many), (std::vector<std::string>{"文件格式", "标签", "收藏状态"}));
    // Two labels are spelled out in the summary, three are replaced by their count. The tooltip
    // still names all of them.
    EXPECT_EQ(matchSummary(keyword, many), "符合3 项条件");
    EXPECT_EQ(badgeTooltip(keyword, many), "已应用条件：文件格式、标签、收藏状态");
    EXPECT_EQ(badgeTooltip(semantic, std::nullopt), "语义相关 82%");

    // The hit location: tag before file name; with labels the summary comes first.
    auto hit = keyword;
    // The tag is listed after the file name and still wins, so the order of the entries here does
    // not decide the location.
    hit.matchedTermByField = {{Field::filename, "报告"}, {Field::tag, "工作"}, {Field::body, ""}};
    EXPECT_EQ(hitLocation(hit), (HitLocation{Field::tag, "工作"}));
    EXPECT_EQ(matchSummary(hit, std::nullopt), "标签命中：工作");
    // With a hit term the labels lose their leading "符合" and the hit location follows the dot.
    EXPECT_EQ(matchSummary(hit, plan), "文件类型、标签 · 标签命中：工作");
    EXPECT_EQ(badgeColour(hit).kind, BadgeColour::Kind::hitLocation);
    EXPECT_DOUBLE_EQ(badgeColour(hit).green, 0.48);
    // The same keyword result without any matched term has no hit location to colour, so it gets
    // the secondary label colour.
    EXPECT_EQ(badgeColour(keyword).kind, BadgeColour::Kind::secondaryLabel);
    EXPECT_EQ(badgeColour(semantic).kind, BadgeColour::Kind::semantic);
    EXPECT_DOUBLE_EQ(badgeColour(semantic).blue, 0.84);

    // The date label reads "拍摄时间" only for a capture time inside a capture range.
    Q captured;
    captured.filters.date = Q::DateRange{Q::DateField::capturedAt, "2025-03-01T00:00:00+08:00", "2025-04-01T00:00:00+08:00"};
    auto photo = keyword;
    photo.item.capturedAt = at("2025-03-15T12:00:00+08:00");
    EXPECT_EQ(matchedConditionLabels(photo, captured), std::vector<std::string>{"拍摄时间"});
    // The plan still asks for capture times, but the label also depends on the item: without a
    // capture time it falls back to the general date wording.
    photo.item.capturedAt.reset();
    EXPECT_EQ(matchedConditionLabels(photo, captured), std::vector<std::string>{"日期时间"});
}

TEST_F(SearchResultTextTest, DateTest) {
    auto night = [](const std::string& zone) {
        Q plan;
        plan.filters.timeOfDay = Q::TimeOfDay{Q::DateField::any, Q::DayPeriod::night, zone};
        return plan;
    };
    const std::optional<Q> shanghaiNight = night("Asia/Shanghai");
    struct Row {
        std::string instant;
        bool expected;
    };
    // Night runs across midnight, from 20:00 inclusive to 04:00 exclusive, so a plain from <=
    // minute < to comparison cannot express it. The instants carry Shanghai's own offset, so their
    // clock times are the local ones.
    for (const Row& row : std::vector<Row>{{"2025-03-01T23:59:00+08:00", true},
                                           {"2025-03-01T03:59:00+08:00", true},
                                           {"2025-03-01T04:00:00+08:00", false},
                                           {"2025-03-01T20:00:00+08:00", true},
                                           {"2025-03-01T19:59:00+08:00", false}})
        EXPECT_EQ(timestampMatchesPlan(at(row.instant), Q::DateField::createdAt, shanghaiNight), row.expected)
            << row.instant;
    Q forenoon = night("Asia/Shanghai");
    forenoon.filters.timeOfDay->period = Q::DayPeriod::forenoon;
    // Noon is minute 720, the exclusive end of forenoon; 11:59 is minute 719 and still inside.
    EXPECT_FALSE(timestampMatchesPlan(at("2025-03-01T12:00:00+08:00"), Q::DateField::createdAt, forenoon));
    EXPECT_TRUE(timestampMatchesPlan(at("2025-03-01T11:59:00+08:00"), Q::DateField::createdAt, forenoon));
    // 23:59 would be night in Shanghai; an unknown zone name makes the test fail instead of
    // falling back to another zone.
    EXPECT_FALSE(timestampMatchesPlan(at("2025-03-01T23:59:00+08:00"), Q::DateField::createdAt, night("Mars/Base")));
    EXPECT_FALSE(timestampMatchesPlan(std::nullopt, Q::DateField::createdAt, shanghaiNight));
    EXPECT_FALSE(timestampMatchesPlan(at("2025-03-01T23:59:00+08:00"), Q::DateField::createdAt, std::nullopt));
    // Each of the period windows at its edges (minutes after midnight).
    const std::vector<std::tuple<Q::DayPeriod, int, int>> windows = {
        {Q::DayPeriod::dawn, 0, 300},        {Q::DayPeriod::earlyMorning, 300, 480}, {Q::DayPeriod::morning, 360, 660},
        {Q::DayPeriod::forenoon, 480, 720},  {Q::DayPeriod::noon, 660, 840},         {Q::DayPeriod::afternoon, 780, 1080},
        {Q::DayPeriod::dusk, 1020, 1200},    {Q::DayPeriod::evening, 1080, 1440},    {Q::DayPeriod::daytime, 360, 1080}};
    // Windows overlap, for example minute 360 lies in both earlyMorning and morning, so each
    // period is tested on its own rather than by looking up the one period of a minute.
    for (const auto& [period, from, to] : windows) {
        EXPECT_TRUE(minuteInPeriod(from, period));
        EXPECT_TRUE(minuteInPeriod(to - 1, period));
        // Evening ends at 1440, which is no minute of a day, so the answer for that end is
        // disregarded.
        EXPECT_FALSE(minuteInPeriod(to, period) && to < 1440);
        // Dawn starts at minute 0 and has no minute before it.
        if (from > 0) {
            EXPECT_FALSE(minuteInPeriod(from - 1, period));
        }
    }
    EXPECT_TRUE(minuteInPeriod(1320, Q::DayPeriod::lateNight));
    EXPECT_FALSE(minuteInPeriod(1319, Q::DayPeriod::lateNight));

    // A date range: field any accepts every field, modifiedAt rejects the created date; bounds exclusive.
    Q range;
    range.filters.date = Q::DateRange{Q::DateField::any, "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"};
    // The start instant itself matches and the end instant does not, so ranges for adjoining days
    // never share an instant.
    EXPECT_TRUE(timestampMatchesPlan(at("2025-03-01T00:00:00Z"), Q::DateField::importedAt, range));
    EXPECT_FALSE(timestampMatchesPlan(at("2025-03-02T00:00:00Z"), Q::DateField::importedAt, range));
    range.filters.date->field = Q::DateField::modifiedAt;
    EXPECT_FALSE(timestampMatchesPlan(at("2025-03-01T10:00:00Z"), Q::DateField::createdAt, range));
    EXPECT_TRUE(timestampMatchesPlan(at("2025-03-01T10:00:00Z"), Q::DateField::modifiedAt, range));
    // A bound that cannot be parsed rejects the date; it does not leave that side of the range
    // open.
    range.filters.date->fromInclusive = "yesterday";
    EXPECT_FALSE(timestampMatchesPlan(at("2025-03-01T10:00:00Z"), Q::DateField::modifiedAt, range));
}

TEST_F(SearchResultTextTest, RowFactsAndDates) {
    auto r = result(Kind::keyword);
    // Importance is shown on a scale of ten: 0.46 becomes 4.6 and rounds to 5, while 1.3 and -0.2
    // are held at 10 and 0. NaN drops the suffix altogether.
    EXPECT_EQ(importanceSuffix(0.46), " · 重要指数 5");
    EXPECT_EQ(importanceSuffix(1.3), " · 重要指数 10");
    EXPECT_EQ(importanceSuffix(-0.2), " · 重要指数 0");
    EXPECT_EQ(importanceSuffix(0.05), " · 重要指数 1");  // half away from zero
    EXPECT_EQ(importanceSuffix(std::nan("")), "");

    const std::string size = L10n::byteCountString(2048);
    EXPECT_EQ(fileMetadataText(r, std::nullopt), "PDF · " + size);
    SearchResultMetadata metadata;
    metadata.importance = 0.46;
    // The page index counts from zero and the text from one, so index 0 must read as page 1 and
    // not be taken for a missing page.
    r.pageIndex = 0;
    EXPECT_EQ(fileMetadataText(r, metadata), "PDF · " + size + " · 重要指数 5 · 第 1 页");
    r.item.fileExtension.clear();
    r.pageIndex.reset();
    EXPECT_EQ(fileMetadataText(r, std::nullopt), "文件 · " + size);

    VaultItem item;
    item.fileCreatedAt = at("2025-03-01T09:00:00+08:00");
    item.fileModifiedAt = at("2025-03-02T09:00:00+08:00");
    item.importedAt = at("2025-03-03T09:00:00+08:00");
    const auto entries = dateEntries(item, "Asia/Shanghai");
    ASSERT_EQ(entries.size(), 3u);  // no capture time, no entry; the rest keep their order
    EXPECT_EQ(entries[0].label, "创建");
    EXPECT_EQ(entries[1].label, "修改");
    EXPECT_EQ(entries[2].label, "导入");
    EXPECT_EQ(entries[2].field, Q::DateField::importedAt);
    Q modified;
    modified.filters.date = Q::DateRange{Q::DateField::modifiedAt, "2025-03-02T00:00:00+08:00", "2025-03-03T00:00:00+08:00"};
    const auto line = dateLine(entries, modified);
    // Three entries with a separator between neighbours make five runs, so the entries sit at the
    // even positions. Only the modified date is bold: the plan names that field and 2 March lies
    // in its range.
    ASSERT_EQ(line.size(), 5u);
    EXPECT_FALSE(line[0].bold);
    EXPECT_EQ(line[1].text, "  ·  ");
    EXPECT_TRUE(line[2].bold);
    EXPECT_FALSE(line[4].bold);
    EXPECT_EQ(line[2].text, "修改 " + entries[1].value);
}

// What a screen reader hears for a card: name, match summary, the applied conditions, the file facts, the dates
// and the excerpt, in that order, in the interface language.
TEST_F(SearchResultTextTest, TheAccessibilityLabelReadsEveryPartInOrder) {
    Q plan;
    plan.filters.fileKind = Q::FileKind::pdf;
    plan.filters.tag = Q::TagFilter{Q::TagMatch::all, {"t"}};
    auto r = result(Kind::semantic);
    r.item.fileCreatedAt = at("2025-03-01T09:00:00+08:00");
    r.item.importedAt = at("2025-03-03T09:00:00+08:00");
    r.matchedText = "  first  line\n two ";
    SearchResultMetadata metadata;
    metadata.importance = 0.46;
    const auto dates = dateEntries(r.item, "Asia/Shanghai");
    ASSERT_EQ(dates.size(), 2u);
    const std::string datesText = "创建 " + dates[0].value + "  ·  导入 " + dates[1].value;
    const std::string facts = fileMetadataText(r, metadata);
    // The conditions are heard twice, once inside the match summary and once as a part of their
    // own. The excerpt is read with its white space collapsed.
    EXPECT_EQ(resultAccessibilityLabel(r, metadata, "q", plan, "Asia/Shanghai"),
              "报告.pdf。符合文件类型、标签 · 语义相关 82%。文件类型、标签。" + facts + "。" + datesText + "。first line two");
    // Without conditions or an excerpt their places stay, empty.
    r.matchedText.reset();
    // The doubled "。" is the empty conditions part, and the last one closes the line before the
    // absent excerpt.
    EXPECT_EQ(resultAccessibilityLabel(r, std::nullopt, "q", std::nullopt, "Asia/Shanghai"),
              "报告.pdf。语义相关 82%。。" + fileMetadataText(r, std::nullopt) + "。" + datesText + "。");
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    // Entries are built again after the language switch, since `datesText` holds the Chinese
    // labels.
    const auto joinedDates = [](const std::vector<DateEntry>& entries) {
        std::string out;
        for (const auto& entry : entries) out += (out.empty() ? "" : "  ·  ") + entry.label + " " + entry.value;
        return out;
    };
    EXPECT_EQ(resultAccessibilityLabel(r, std::nullopt, "q", plan, "Asia/Shanghai"),
              "报告.pdf. " + matchSummary(r, plan) + ". " + L10n::localizedString("文件类型", "en") + ", " +
                  L10n::localizedString("标签", "en") + ". " + fileMetadataText(r, std::nullopt) + ". " +
                  joinedDates(dateEntries(r.item, "Asia/Shanghai")) + ". ");
}

TEST_F(SearchResultTextTest, ExcerptsAndMarkedTerms) {
    // A text of 1,000 characters with the word at 600: characters 500 to 799, "…" at both ends.
    std::string text;
    for (int i = 0; i < 1000; ++i) text += i % 7 == 0 ? ' ' : 'x';
    text.replace(600, 6, "target");
    const std::string middle = makeSearchExcerpt(text, "the target", 300);
    // The window opens 100 characters before the match. "the" does not occur in the text, so the
    // second query word anchors it.
    EXPECT_EQ(middle, "…" + text.substr(500, 300) + "…");
    std::string late = text;
    // The first occurrence is overwritten at equal length, leaving a single match at 950 in a text
    // of still 1,000 characters.
    late.replace(600, 6, "xxxxxx");
    late.replace(950, 6, "target");
    // Opening at 850 would run past the end, so the window slides back to 700 and stays 300 long,
    // with no "…" after it. Character 700 is a space and is kept.
    EXPECT_EQ(makeSearchExcerpt(late, "target", 300), "…" + late.substr(700));
    // Words of one character anchor nothing; a short text comes back whole.
    EXPECT_EQ(makeSearchExcerpt(late, "a b c", 300), late.substr(0, 300) + "…");
    EXPECT_EQ(makeSearchExcerpt(text.substr(0, 250), "target", 300), text.substr(0, 250));
    // Counted in user-perceived characters, matched without case or accents.
    std::string wide;
    for (int i = 0; i < 400; ++i) wide += i == 350 ? "É" : "字";
    const std::string cut = makeSearchExcerpt(wide, "é字", 300);
    // The leading "…" proves that "é字" was found at 350: without an anchor the excerpt would start
    // at the beginning. The window is then characters 100 to 399, which with the "…" makes 301.
    EXPECT_EQ(cut.rfind("…", 0), 0u);
    EXPECT_EQ(text::characterCount(cut), 301u);

    EXPECT_EQ(plain(boldFirstMatch("Quarterly Report report", std::string("report"))), "Quarterly [Report] report");
    EXPECT_EQ(plain(boldFirstMatch("Café au lait", std::string("cafe"))), "[Café] au lait");
    EXPECT_EQ(plain(boldFirstMatch("Café", std::nullopt)), "Café");
    EXPECT_EQ(plain(boldFirstMatch("Café", std::string("tea"))), "Café");

    auto r = result(Kind::keyword);
    r.matchedTerms = {"zeta", "plan"};
    // "zeta" is not in the text and is passed over for "plan". The query is used only once the
    // matched terms are empty, as below.
    const auto accented = accentFirstMatch("the Plan is here, the plan", r, "ignored");
    EXPECT_EQ(plain(accented), "the [Plan] is here, the plan");
    EXPECT_TRUE(accented[1].accent);
    r.matchedTerms.clear();
    EXPECT_EQ(plain(accentFirstMatch("季度报告 draft", r, "报告")), "季度[报告] draft");

    // The excerpt source: white space runs become one space; the first matched term anchors it.
    r.matchedText = "  first\n\n line\t two  ";
    EXPECT_EQ(excerptSource(r, "q"), "first line two");
    r.matchedText = " \n ";
    EXPECT_FALSE(excerptSource(r, "q"));
    VaultItem item;
    item.meaning = "my first line two notes";
    // An excerpt is hidden when the item's meaning, or the visual description further down,
    // already contains it.
    EXPECT_FALSE(showsExcerpt(std::string("first line two"), item, std::nullopt));
    EXPECT_TRUE(showsExcerpt(std::string("First line two"), item, std::nullopt));  // case-sensitive containment
    SearchResultMetadata metadata;
    metadata.visualDescription = "a First line two";
    EXPECT_FALSE(showsExcerpt(std::string("First line two"), item, metadata));

    // The visual description's term: its own entry, else the first required text it contains.
    Q plan;
    plan.filters.requiredText = std::vector<std::string>{"sunset", "Beach"};
    auto plain_ = result(Kind::semantic);
    // "sunset" does not occur, and "Beach" matches "beach" regardless of case; the term comes back
    // as the plan spells it.
    EXPECT_EQ(visualDescriptionTerm(plain_, plan, "Kids on the beach at dusk"), "Beach");
    plain_.matchedTermByField[Field::visualDescription] = "kids";
    EXPECT_EQ(visualDescriptionTerm(plain_, plan, "Kids on the beach at dusk"), "kids");
    EXPECT_FALSE(visualDescriptionTerm(result(Kind::semantic), std::nullopt, "Kids"));
}

}  // namespace
}  // namespace tessaril::search::testing
