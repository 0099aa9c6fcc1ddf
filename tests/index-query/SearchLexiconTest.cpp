/*
 * Checks how SearchLexicon is built from three JSON locale packs and what it then answers. The
 * helpers build entries, wrap them into pack texts keyed by locale and turn a load failure into a
 * value, so the rule tests can run on in-memory maps, while other tests read the shipped
 * resources, a temporary folder or the shared instance. Loading comes first: broken packs,
 * duplicates and entry order. The later tests cover what rests on that order, such as rewriting
 * and file type matching, and then text normalization and concurrent first use.
 */
#include <fstream>
#include <latch>
#include <thread>

#include "platform/Paths.hpp"
#include "tests/index-query/QueryTestSupport.hpp"

namespace tessaril::query::testing {
namespace {

using json = nlohmann::json;
using LoadError = SearchLexicon::LoadError;

json entry(const std::string& phrase, const std::string& role, const std::string& target,
           const std::string& policy = "broad") {
    return json{{"phrase", phrase}, {"role", role}, {"target", target}, {"matchPolicy", policy}};
}

// Returns JSON text, not a JSON value, because the lexicon parses each pack itself. Callers pass
// another schema or locale to break exactly one header rule.
std::string pack(const std::string& locale, const json& entries, int schema = 1) {
    return json{{"schemaVersion", schema}, {"locale", locale}, {"entries", entries}}.dump();
}

// Three packs, the given entries in the zh-Hans one unless said otherwise.
std::map<std::string, std::string, std::less<>> packs(const json& hans, const json& hant = json::array(),
                                                      const json& en = json::array()) {
    // Each map key equals the locale written inside its pack. Tests that need a mismatch or a gap
    // overwrite or erase one key afterwards.
    return {{"zh-Hans", pack("zh-Hans", hans)}, {"zh-Hant", pack("zh-Hant", hant)}, {"en", pack("en", en)}};
}

// An empty result means the lexicon was built. Only LoadError is turned into a value; a JSON
// exception passes through to the calling test.
std::optional<LoadError> loadError(const std::map<std::string, std::string, std::less<>>& data) {
    try {
        SearchLexicon lexicon(data);
        return std::nullopt;
    } catch (const LoadError& error) {
        return error;
    }
}

TEST(SearchLexiconTest, ShippedPacksLoadAndCoverEveryRole) {
    const SearchLexicon lexicon = SearchLexicon::load(platform::resourcesDirectory());
    for (const char* role : {"file_kind", "file_format", "generic_noun", "rewrite", "relative_prefix", "relative_unit",
                             "relative_field"})
        EXPECT_FALSE(lexicon.alternationPattern(role).empty()) << role;
    // Every canonical phrase family has rewrites from the other scripts and languages.
    std::set<std::string> rewriteTargets;
    // Collects the targets of all rewrites first, so the check below asks only that some phrase
    // leads to each target, whichever pack it comes from.
    for (const auto& e : lexicon.entries())
        if (e.role == "rewrite") rewriteTargets.insert(e.target);
    for (const char* target : {"标签为", "标签包含", "创建于", "上个月", "拍摄", "重要指数", "文件大小", "已收藏", "未收藏",
                               "必须包含", "并且包含", "凌晨", "清晨", "早上", "中午", "下午", "傍晚", "晚上", "夜间", "深夜",
                               "白天", "横图", "竖图", "方图", "至少", "至多", "超过", "小于", "按文件大小降序",
                               "按重要指数升序", "按创建时间降序"})
        EXPECT_TRUE(rewriteTargets.contains(target)) << target;
    // These lookups differ from plain words in letter case, inner spacing and script, yet must
    // reach the same unit.
    EXPECT_EQ(lexicon.target("Hours", "relative_unit"), "hour");
    EXPECT_EQ(lexicon.target("个 小时", "relative_unit"), "hour");
    EXPECT_EQ(lexicon.target("小時", "relative_unit"), "hour");
    EXPECT_EQ(lexicon.target("天", "relative_unit"), "day");
    EXPECT_EQ(lexicon.target("days", "relative_unit"), "day");
    EXPECT_EQ(lexicon.target("taken", "relative_field"), "capturedAt");
}

TEST(SearchLexiconTest, PackRulesAreChecked) {
    struct Row {
        const char* name;
        std::map<std::string, std::string, std::less<>> data;
        std::optional<LoadError::Kind> expected;
        std::string resource;
    };
    // The key says zh-Hant but the pack text says zh-Hans; the error must name the key's resource.
    auto wrongLocale = packs(json::array());
    wrongLocale["zh-Hant"] = pack("zh-Hans", json::array());
    auto schema2 = packs(json::array());
    schema2["en"] = pack("en", json::array(), 2);
    auto missing = packs(json::array());
    missing.erase("zh-Hant");
    // 48 copies of a character that takes three bytes in UTF-8, so 144 bytes. The row with this
    // phrase loads and the one with 49 fails, which pins the limit to characters rather than
    // bytes.
    const std::string p48 = [] { std::string s; for (int i = 0; i < 48; ++i) s += "字"; return s; }();
    // A row without an expected kind must load. In the last row the en pack is blamed for
    // contradicting zh-Hans, although "en" sorts first in the map, so the blame does not follow
    // map order.
    const std::vector<Row> rows = {
        {"empty packs", packs(json::array()), std::nullopt, ""},
        {"locale mismatch", wrongLocale, LoadError::Kind::invalidPack, "SearchLexicon-zh-Hant"},
        {"schema 2", schema2, LoadError::Kind::invalidPack, "SearchLexicon-en"},
        {"missing pack", missing, LoadError::Kind::missingPack, "SearchLexicon-zh-Hant"},
        {"kind pdf", packs(json::array({entry("pdf", "file_kind", "pdf")})), std::nullopt, ""},
        {"kind PDF", packs(json::array({entry("pdf", "file_kind", "PDF")})), LoadError::Kind::invalidPack, "SearchLexicon-zh-Hans"},
        {"field any", packs(json::array({entry("何时", "relative_field", "any")})), LoadError::Kind::invalidPack, "SearchLexicon-zh-Hans"},
        {"unknown role", packs(json::array({entry("何时", "when", "x")})), LoadError::Kind::invalidPack, "SearchLexicon-zh-Hans"},
        {"48 characters", packs(json::array({entry(p48, "generic_noun", "file")})), std::nullopt, ""},
        {"49 characters", packs(json::array({entry(p48 + "字", "generic_noun", "file")})), LoadError::Kind::invalidPack, "SearchLexicon-zh-Hans"},
        {"only spaces", packs(json::array({entry("   ", "generic_noun", "file")})), LoadError::Kind::invalidPack, "SearchLexicon-zh-Hans"},
        {"bad policy", packs(json::array({entry("文件", "generic_noun", "file", "loose")})), LoadError::Kind::invalidPack, "SearchLexicon-zh-Hans"},
        {"rewrite outside the vocabulary", packs(json::array({entry("大于", "rewrite", "大过")})), LoadError::Kind::invalidPack, "SearchLexicon-zh-Hans"},
        {"one phrase two meanings across packs",
         packs(json::array({entry("PDF", "file_kind", "pdf")}), json::array(), json::array({entry("pdf", "file_format", "pdf")})),
         LoadError::Kind::invalidPack, "SearchLexicon-en"},
    };
    for (const auto& row : rows) {
        const auto error = loadError(row.data);
        // Must stop the test on a mismatch, since the lines below dereference the expected kind
        // whenever an error came back.
        ASSERT_EQ(error.has_value(), row.expected.has_value()) << row.name;
        if (error) {
            EXPECT_EQ(error->kind(), *row.expected) << row.name;
            EXPECT_EQ(error->resourceName(), row.resource) << row.name;
        }
    }
    auto broken = packs(json::array());
    broken["en"] = "{\"schemaVersion\": 1, \"locale\": \"en\"";
    EXPECT_THROW(SearchLexicon{broken}, nlohmann::json::exception);
    // Valid JSON this time, but the entry lacks its other fields, so the failure comes from
    // reading the fields rather than from parsing.
    broken["en"] = "{\"schemaVersion\": 1, \"locale\": \"en\", \"entries\": [{\"phrase\": \"x\"}]}";
    EXPECT_THROW(SearchLexicon{broken}, nlohmann::json::exception);
    // A pack that does not read reports the reading error, even when a rule is broken before the bad entry.
    const json badRuleThenUnreadable = json::array({entry("何时", "when", "x"), json{{"phrase", "y"}}});
    // Each text pairs an unreadable entry with a different broken rule: an unknown role, schema 2
    // and locale "fr". A rule check that ran before all entries were read would throw LoadError
    // here instead.
    for (const std::string& brokenPack : {pack("en", badRuleThenUnreadable), pack("en", json::array({json{{"phrase", "y"}}}), 2),
                                          pack("fr", json::array({json{{"phrase", "y"}}}))}) {
        broken["en"] = brokenPack;
        EXPECT_THROW(SearchLexicon{broken}, nlohmann::json::exception) << brokenPack;
    }
}

TEST(SearchLexiconTest, MissingResourceFileIsNamed) {
    test::TempDir folder("tessaril-lexicon");
    for (const char* locale : {"zh-Hans", "en"}) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the folder is loaded.
        std::ofstream(folder.path() / ("SearchLexicon-" + std::string(locale) + ".json")) << pack(locale, json::array());
    }
    try {
        SearchLexicon::load(folder.path());
        FAIL() << "loaded without the zh-Hant pack";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind(), LoadError::Kind::missingPack);
        EXPECT_EQ(error.resourceName(), "SearchLexicon-zh-Hant");
    }
    // Adding just this file makes the same folder load, which shows that its absence was the only
    // cause.
    std::ofstream(folder.path() / "SearchLexicon-zh-Hant.json") << pack("zh-Hant", json::array());
    EXPECT_NO_THROW(SearchLexicon::load(folder.path()));
}

TEST(SearchLexiconTest, DuplicatesAreDroppedAndEntriesSortedLongestFirst) {
    // "pdf" repeats "PDF" apart from case, and the zh-Hant entry is dropped too although its
    // policy differs. "P D F" stays, as spacing makes it a separate phrase here.
    const SearchLexicon lexicon(packs(json::array({entry("PDF", "file_kind", "pdf"), entry("pdf", "file_kind", "pdf"),
                                                   entry("P D F", "file_kind", "pdf"), entry("照片", "file_kind", "image")}),
                                      json::array({entry("pdf", "file_kind", "pdf", "exact")})));
    std::vector<std::string> phrases;
    for (const auto& e : lexicon.entries()) phrases.push_back(e.phrase);
    // The lengths are 5, 3 and 2 characters. Counted in UTF-8 bytes the last phrase would have 6
    // and come first.
    EXPECT_EQ(phrases, (std::vector<std::string>{"P D F", "PDF", "照片"}));
}

TEST(SearchLexiconTest, BoundaryPatternsMatchWholeLatinWordsAndAcrossScripts) {
    const auto found = [](const std::string& phrase, const std::string& text) {
        return matches(SearchLexicon::boundaryPattern(phrase), text);
    };
    // Latin letters on either side block a match, while the Chinese neighbours in the next case do
    // not.
    EXPECT_FALSE(found("pdf", "mypdfs"));
    EXPECT_TRUE(found("pdf", "找pdf文件"));
    EXPECT_TRUE(found("pdf", "the PDF."));
    // White space may appear where the script changes, and the next case shows that a space in the
    // phrase may be absent from the text.
    EXPECT_TRUE(found("Word文档", "word  文档"));
    EXPECT_TRUE(found("slide deck", "slidedeck"));
    EXPECT_TRUE(found("照片", "旅行照片里"));
    EXPECT_EQ(SearchLexicon::boundaryPattern(""), "");
}

TEST(SearchLexiconTest, RewriteFileTypesAndTargets) {
    const SearchLexicon lexicon(packs(json::array({entry("标记为", "rewrite", "标签为"), entry("标记", "rewrite", "标签"),
                                                   entry("电子表格", "file_kind", "spreadsheet"),
                                                   entry("表格", "file_kind", "spreadsheet"), entry("照片", "file_kind", "image")}),
                                      json::array(), json::array({entry("Time Of", "relative_unit", "hour")})));
    // Replacing 标记 alone would give this same text, so the order of rewrites is pinned by the
    // overlapping phrases at the end of this test.
    EXPECT_EQ(lexicon.rewrite("标记为工作，标记"), "标签为工作，标签");
    // 表格 also occurs inside 电子表格, but the longer phrase claims that span. Reporting both would
    // give four matches instead of three.
    const auto found = lexicon.fileTypeMatches("电子表格和表格和照片");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].matchedText, "电子表格");
    EXPECT_EQ(found[1].matchedText, "表格");
    EXPECT_EQ(found[2].entry.target, "image");
    EXPECT_EQ(lexicon.target("timeof", "relative_unit"), "hour");
    EXPECT_EQ(lexicon.target("TIME\nOF", "relative_unit"), "hour");
    // The role is part of the lookup: a phrase known as a unit is not found as a field.
    EXPECT_EQ(lexicon.target("timeof", "relative_field"), std::nullopt);
    // A role without entries gives an empty pattern, which is what the shipped-pack test relies on
    // to notice an uncovered role.
    EXPECT_EQ(lexicon.alternationPattern("relative_prefix"), "");

    // Rewrites of equal length go in code-point order of their phrases, not in pack order.
    const SearchLexicon overlapping(packs(json::array({entry("甲乙", "rewrite", "标签"), entry("乙丙", "rewrite", "创建")})));
    // 乙 has a lower code point than 甲, so 乙丙 is replaced first and leaves no 甲乙 behind. Pack order
    // would give 标签丙.
    EXPECT_EQ(overlapping.rewrite("甲乙丙"), "甲创建");
}

TEST(SearchLexiconTest, NormalizedQueryTextDropsEmojiAndComposes) {
    EXPECT_EQ(normalizedQueryText("\xF0\x9F\x93\xB7旅行\n\n"), "旅行");
    EXPECT_EQ(normalizedQueryText("cafe\u0301"), "caf\u00e9");
    // Unicode gives "#", digits and "©" the Emoji property too, so dropping by that property alone
    // would lose this text. In the next case the digit goes, because the two marks after it make
    // it a keycap emoji.
    EXPECT_EQ(normalizedQueryText("#1 ©"), "#1 ©");
    EXPECT_EQ(normalizedQueryText("1\uFE0F\u20E3号"), "号");
}

TEST(SearchLexiconTest, SharedLexiconLoadsOnceUnderEightThreads) {
    // The count must equal the number of threads: with fewer arrivals every waiter would block
    // forever. Releasing them together makes the calls to shared() overlap.
    std::latch start(8);
    // Sized up front so that each thread writes only its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<const SearchLexicon*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = SearchLexicon::shared().lexicon.get();
        });
    // Joining before the reads below makes the threads' writes visible here.
    for (auto& thread : threads) thread.join();
    // Without this check, eight null pointers would pass the equality test that follows.
    ASSERT_NE(seen[0], nullptr);
    for (const auto* lexicon : seen) EXPECT_EQ(lexicon, seen[0]);
    EXPECT_FALSE(SearchLexicon::shared().error);
}

}  // namespace
}  // namespace tessaril::query::testing
