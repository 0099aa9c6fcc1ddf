/*
 * Checks query plans and the filter, keyword and vector searches against a real store. The small
 * tests compare with hand-written lists; the larger ones build a corpus from fixed seeds and
 * compare with a plain reference, either one SQL statement over all the rows or the vector
 * extension's own distance function. Items are inserted first, since texts, chunks and vectors
 * refer to them by id. A vector is stored twice, in the embedding records and in the vector table,
 * under one record id. Several tests damage one of these copies or hold a write transaction open
 * to push the store onto another path, whose results must stay the same.
 */
#include "tests/vault-index/IndexFixture.hpp"
#include "vault/index/SearchConditions.hpp"
#include "vault/index/VectorDistance.hpp"
#include "vault/index/VectorTableScan.hpp"
#include "vault/model/VisualDescriptionSource.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <random>

using namespace tessaril;
using Q = QueryPlanV1;

namespace {

// The smallest plan that passes validation: without a text it would fail as empty input. Tests
// start from it and change one thing, so that a result can be traced to that change.
Q readyPlan() {
    Q plan;
    plan.originalText = "find";
    return plan;
}

// Points along one axis and may lean towards a second one. With a lean the length is no longer 1,
// which cosine distance ignores: unit(0, 0.5f) lies about 0.106 from unit(0).
std::vector<float> unit(int axis, float lean = 0.0f, int other = 1) {
    std::vector<float> v(384, 0.0f);
    v[axis] = 1.0f;
    // Added and not assigned, because both axes may be the same. With the defaults, an assignment
    // would turn unit(1) into the zero vector.
    v[other] += lean;
    return v;
}

class SearchTest : public test::IndexFixture {
protected:
    // Stores a body for version 1 of the item, which must exist already. The document id is "doc-"
    // plus the item id, and the chunk rows of the last test rely on that form.
    void parsed(const std::string& item, const std::string& text) {
        ParsedDocument d;
        d.id = "doc-" + item;
        d.itemID = item;
        d.contentVersion = 1;
        d.parserKind = "native";
        d.parserVersion = "1";
        d.plainText = text;
        d.languageCode = "und";
        d.characterCount = static_cast<std::int64_t>(text.size());
        d.qualityScore = 1;
        d.sourceHash = "h";
        d.createdAt = now();
        write([&](sqlite::Connection& c) { VaultStore::insertParsedDocument(c, d); });
    }
    // The limit of 500 is above the size of the corpora used here, so the list is complete and in
    // the store's order.
    std::vector<std::string> keywordIDs(const std::vector<std::string>& terms, const std::optional<Q>& plan = std::nullopt) {
        std::vector<std::string> ids;
        for (const auto& r : store->fullTextSearch(terms, 500, plan)) ids.push_back(r.item.id);
        return ids;
    }
    // Runs `body` while a write transaction stays open on another thread: reads that would run side by side
    // then run in turn.
    template <class Body>
    auto whileWriting(Body body) {
        // Two signals in opposite directions: writing tells this thread that the transaction is
        // open, release tells the writer that it may finish.
        std::promise<void> writing, release;
        // The explicit async policy matters. A deferred task would start no earlier than
        // writer.get(), and the wait for the first signal would never end.
        auto writer = std::async(std::launch::async, [&] {
            write([&](sqlite::Connection&) {
                writing.set_value();
                release.get_future().wait();
            });
        });
        // Without this wait the body could start before the transaction is open and would then not
        // meet the state it is meant to test.
        writing.get_future().wait();
        // Releases the writer on every way out, including an exception from the body. It is
        // declared last and so destroyed first; otherwise the destructor of the future would wait
        // for a writer that nobody releases.
        struct Release {
            std::promise<void>& release;
            std::future<void>& writer;
            ~Release() {
                release.set_value();
                writer.get();
            }
        } guard{release, writer};
        // The result is built before the guard's destructor runs, so the whole body executes while
        // the transaction is open.
        return body();
    }
    std::vector<std::string> filterIDs(const Q& plan) {
        std::vector<std::string> ids;
        for (const auto& item : store->searchByFilters(plan, 100)) ids.push_back(item.id);
        return ids;
    }
};

TEST(QueryPlanValidation, FirstBrokenRuleDecides) {
    using E = Q::ValidationError;
    // Applies one change to a valid plan and returns the rule that refused it, or nullopt when the
    // plan passes.
    const auto check = [](const std::function<void(Q&)>& change) -> std::optional<E> {
        Q plan = readyPlan();
        change(plan);
        try {
            plan.validate();
        } catch (const Q::ValidationFailure& failure) {
            return failure.error;
        }
        return std::nullopt;
    };
    // Version 1 is a known version, but a file-name filter does not belong to it. The combination
    // is reported as a version error and not as a filter error.
    EXPECT_EQ(check([](Q& p) { p.version = 1; p.filters.filename = Q::FilenameFilter{}; }), E::unknownVersion);
    EXPECT_EQ(check([](Q& p) { p.version = 3; }), E::unknownVersion);
    EXPECT_EQ(check([](Q& p) { p.originalText = "   "; }), E::emptyInput);
    EXPECT_EQ(check([](Q& p) { p.status = Q::Status::unsupported; }), E::invalidStatus);
    // Start and end are the same instant, so the range would hold nothing. It is refused instead
    // of giving an empty result.
    EXPECT_EQ(check([](Q& p) { p.filters.date = Q::DateRange{Q::DateField::any, "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"}; }),
              E::invalidDate);
    EXPECT_EQ(check([](Q& p) { p.filters.date = Q::DateRange{Q::DateField::any, "2025-01-01T00:00:00.5Z", "2025-01-02T00:00:00Z"}; }),
              E::invalidDate);
    EXPECT_EQ(check([](Q& p) { p.filters.timeOfDay = Q::TimeOfDay{Q::DateField::any, Q::DayPeriod::noon, "Mars/Base"}; }),
              E::invalidTimeOfDay);
    // Zero is refused as an upper bound but accepted as a lower one, as the next check shows.
    // Other tests use that lower bound of 0 as a filter that lets all items through.
    EXPECT_EQ(check([](Q& p) { p.filters.sizeBytes = Q::ByteRange{std::nullopt, 0}; }), E::invalidSize);
    EXPECT_EQ(check([](Q& p) { p.filters.sizeBytes = Q::ByteRange{0, std::nullopt}; }), std::nullopt);
    EXPECT_EQ(check([](Q& p) { p.filters.importanceDisplay = Q::ImportanceFilter{Q::Comparison::eq, 11}; }), E::invalidImportance);
    // The format has to belong to the kind: md is no Word format, while jpeg goes with image in
    // the next check.
    EXPECT_EQ(check([](Q& p) { p.filters.fileKind = Q::FileKind::word; p.filters.fileFormat = "md"; }), E::invalidFileFormat);
    EXPECT_EQ(check([](Q& p) { p.filters.fileKind = Q::FileKind::image; p.filters.fileFormat = "jpeg"; }), std::nullopt);
    // The text has 129 characters with its two blanks and 127 without them. It is refused, so the
    // blanks do not get trimmed away before the check.
    EXPECT_EQ(check([](Q& p) { p.filters.requiredText = std::vector<std::string>{" " + std::string(127, 'x') + " "}; }),
              E::invalidRequiredText);
    // Nine entries are refused although each is a single letter.
    EXPECT_EQ(check([](Q& p) { p.filters.requiredText = std::vector<std::string>(9, "a"); }), E::invalidRequiredText);
    // A parent step is refused, whereas the doubled and trailing slashes of the next check are
    // accepted.
    EXPECT_EQ(check([](Q& p) { p.filters.folder = Q::FolderFilter{"Projects/../x", true}; }), E::invalidFolder);
    EXPECT_EQ(check([](Q& p) { p.filters.folder = Q::FolderFilter{"Projects//2024/", true}; }), std::nullopt);
    EXPECT_EQ(check([](Q& p) { p.filters.imageDimensions = Q::ImageDimensionsFilter{100'001, {}, {}}; }),
              E::invalidImageDimensions);
    // Several broken rules: the earliest wins.
    EXPECT_EQ(check([](Q& p) { p.originalText = ""; p.filters.importanceDisplay = Q::ImportanceFilter{Q::Comparison::eq, -1}; }),
              E::emptyInput);
}

TEST_F(SearchTest, APlanUsingEveryFilterBindsEveryValueInClauseOrder) {
    // Set before the time zone is read for the plan. The morning filter works on local hours, and
    // the capture time used below is 09:40 in UTC, so another zone could move it out of the
    // morning.
    environment.set("TZ", "UTC");
    Q plan = readyPlan();
    auto& f = plan.filters;
    f.fileKind = Q::FileKind::image;
    f.fileFormat = "jpeg";
    f.date = Q::DateRange{Q::DateField::capturedAt, "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"};
    f.timeOfDay = Q::TimeOfDay{Q::DateField::capturedAt, Q::DayPeriod::morning, currentTimeZoneIdentifier()};
    f.tag = Q::TagFilter{Q::TagMatch::all, {"t1", "t2"}};
    f.sizeBytes = Q::ByteRange{1'000'000, 5'000'000};
    f.importanceDisplay = Q::ImportanceFilter{Q::Comparison::gte, 7};
    f.favorite = true;
    f.requiredText = std::vector<std::string>{"50%_off"};
    f.folder = Q::FolderFilter{"Photos", false};
    f.filename = Q::FilenameFilter{Q::NameMatch::prefix, "IMG"};
    f.imageDimensions = Q::ImageDimensionsFilter{1000, std::nullopt, Q::ImageOrientation::square};
    const auto condition = searchPlanConditionSQL(plan, "i");
    // The values stand in the order of their clauses, which is not the order the filters were set
    // in: the sizes come near the end. "jpeg" becomes two extensions, and the required text is
    // escaped and bound five times. The time of day has no value here because its minutes are
    // written into the SQL.
    const std::vector<std::string> expected = {
        "jpg", "jpeg", "#1714521600000", "#1714608000000", "t1", "t2", "%50\\%\\_off%", "%50\\%\\_off%",
        "%50\\%\\_off%", "%50\\%\\_off%", "%50\\%\\_off%", "Photos/%", "Photos/", "IMG%", "#1000", "#1000000",
        "#5000000", "#7", "#1"};
    std::vector<std::string> arguments;
    // The "#" marks integers, so a number bound as text would not pass for the same value.
    for (const auto& value : condition.arguments)
        arguments.push_back(std::holds_alternative<std::int64_t>(value) ? "#" + std::to_string(std::get<std::int64_t>(value))
                                                                         : std::get<std::string>(value));
    EXPECT_EQ(arguments, expected);
    // One placeholder more or less than the 19 values would shift the binding of everything after
    // it.
    EXPECT_EQ(std::count(condition.sql.begin(), condition.sql.end(), '?'), static_cast<long>(expected.size()));
    EXPECT_NE(condition.sql.find("LOWER(i.file_extension) IN (?,?)"), std::string::npos);
    // Minute 360 is 06:00, the start of the morning.
    EXPECT_NE(condition.sql.find(">= 360 AND"), std::string::npos);

    // The condition runs against a real vault and picks exactly the item made to satisfy it.
    for (const char* id : {"match", "other"}) {
        addItem(id, std::string(id) == "match" ? "Photos/IMG_1.jpg" : "Photos/IMG_2.jpg");
    }
    // In an UPDATE the right-hand sides see the old row, so both assignments read the full path:
    // managed_path keeps "Photos/IMG_1.jpg", and substr from character 8 leaves "IMG_1.jpg" as the
    // name. Apart from name and path, the two items differ in their meaning alone. "50 off" would
    // match an unescaped "50%_off", with the underscore standing for the blank, so the second item
    // catches a missing escape.
    execute("UPDATE items SET managed_path = name, name = substr(name, 8), captured_at = 1714556400000,"
            " size_bytes = 1000000, pixel_width = 1200, pixel_height = 1200, favorite = 1, meaning = 'coupon 50%_off'"
            " WHERE id = 'match';"
            " UPDATE items SET managed_path = name, name = substr(name, 8), captured_at = 1714556400000,"
            " size_bytes = 1000000, pixel_width = 1200, pixel_height = 1200, favorite = 1, meaning = 'coupon 50 off'"
            " WHERE id = 'other';"
            " INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('t1', 'A', 'a', 1), ('t2', 'B', 'b', 1);"
            " INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('match', 't1', 1), ('match', 't2', 1),"
            " ('other', 't1', 1), ('other', 't2', 1);"
            " DELETE FROM importance_dirty; UPDATE importance_state SET full_rebuild_required = 0;"
            " UPDATE item_importance SET raw_score = 0.7");
    EXPECT_EQ(filterIDs(plan), std::vector<std::string>{"match"});
    // With a dirty row the score of 0.7 no longer counts, so the condition of at least 7 fails and
    // the item drops out.
    execute("INSERT INTO importance_dirty (item_id, latest_revision) VALUES ('match', 1)");
    EXPECT_EQ(filterIDs(plan), std::vector<std::string>{});
}

TEST_F(SearchTest, SmallerFilterRules) {
    for (const char* name : {"a.md", "b.pdf", "Projects/x.pdf", "Projects/sub/y.pdf", "Projects2/z.pdf", "REPORT", "Report 2"})
        addItem(name, name);
    // The names double as ids and as paths, which gives the folder filter real folders to work on.
    execute("UPDATE items SET managed_path = name");
    Q plan = readyPlan();
    // In version 1 the document kind leaves out pdf files. A name without an extension, such as
    // "REPORT", is not taken as a document either.
    plan.version = 1;
    plan.filters.fileKind = Q::FileKind::document;
    EXPECT_EQ(filterIDs(plan), std::vector<std::string>{"a.md"});
    plan = readyPlan();
    // Direct children only: the file in the subfolder waits for includeDescendants.
    // "Projects2/z.pdf" is in neither result, because the folder name has to end at a slash.
    plan.filters.folder = Q::FolderFilter{"Projects", false};
    EXPECT_EQ(filterIDs(plan), std::vector<std::string>{"Projects/x.pdf"});
    plan.filters.folder->includeDescendants = true;
    EXPECT_EQ(filterIDs(plan), (std::vector<std::string>{"Projects/sub/y.pdf", "Projects/x.pdf"}));
    plan = readyPlan();
    // Exact means the whole name, but without regard to case: "REPORT" matches and "Report 2" does
    // not until the match becomes a prefix.
    plan.filters.filename = Q::FilenameFilter{Q::NameMatch::exact, "Report"};
    EXPECT_EQ(filterIDs(plan), std::vector<std::string>{"REPORT"});
    plan.filters.filename->match = Q::NameMatch::prefix;
    EXPECT_EQ(filterIDs(plan), (std::vector<std::string>{"REPORT", "Report 2"}));
    plan = readyPlan();
    // A plan that still has a question open is refused with an error, so that no caller takes its
    // results for a final answer.
    plan.status = Q::Status::needsConfirmation;
    plan.needsConfirmation = {Q::Confirmation{"x", "y", {}}};
    EXPECT_THROW(store->searchByFilters(plan, 10), VaultStore::SearchPlanError);
    plan = readyPlan();
    // The hours are worked out in the machine's own zone, so a plan made for another zone is
    // refused. The conditional picks a zone that differs from the current one on any machine.
    plan.filters.timeOfDay = Q::TimeOfDay{Q::DateField::any, Q::DayPeriod::night,
                                          currentTimeZoneIdentifier() == "Asia/Tokyo" ? "Asia/Seoul" : "Asia/Tokyo"};
    EXPECT_THROW(store->searchByFilters(plan, 10), Q::ValidationFailure);
    // Sort by name ascending, case-insensitively, ties by id.
    plan = readyPlan();
    plan.sort = Q::Sort{Q::SortField::name, Q::Direction::asc};
    // In byte order the capital letters of "Projects/x.pdf" and "REPORT" would come before "a.md".
    EXPECT_EQ(filterIDs(plan).front(), "a.md");
}

// The filter searches over real rows for the edge cases users meet: periods that wrap past midnight, the
// document kind of each plan version, and the date field "any" where one column is NULL.
TEST_F(SearchTest, FilterSearchEdgeCases) {
    // Milliseconds of 2024-05-01 at a local time of day (mktime reads the zone SQLite's 'localtime' uses).
    const auto localMay1 = [](int hour, int minute) {
        std::tm parts{};
        // The year counts from 1900 and the month from 0, so 124 and 4 stand for May 2024.
        parts.tm_year = 124;
        parts.tm_mon = 4;
        parts.tm_mday = 1;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        // A negative value lets mktime find out for itself whether daylight saving time applies on
        // that day.
        parts.tm_isdst = -1;
        return static_cast<std::int64_t>(std::mktime(&parts)) * 1000;
    };
    // These checks are about which items are found, not about their order.
    const auto sorted = [](std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    struct Time {
        const char* id;
        int hour, minute;
    };
    // The times sit on both sides of the period edges at 04:00, 18:00, 20:00 and 22:00, so an edge
    // that is off by a minute or wrongly inclusive changes a result.
    for (const Time& time : {Time{"t0359", 3, 59}, Time{"t0400", 4, 0}, Time{"t1759", 17, 59}, Time{"t1800", 18, 0},
                             Time{"t1959", 19, 59}, Time{"t2000", 20, 0}, Time{"t2159", 21, 59}, Time{"t2200", 22, 0},
                             Time{"t2330", 23, 30}, Time{"t2359", 23, 59}}) {
        addItem(time.id, std::string(time.id) + ".jpg");
        write([&](sqlite::Connection& c) {
            c.execute("UPDATE items SET captured_at = ? WHERE id = ?", localMay1(time.hour, time.minute), time.id);
        });
    }
    struct PeriodCase {
        Q::DayPeriod period;
        std::vector<std::string> matches;
    };
    // Night runs from 20:00 to before 04:00 and so needs minutes from both ends of the day: 23:59
    // and 03:59 belong to it, 04:00 does not. Evening stops at midnight. The periods overlap,
    // which is why 20:00 appears under both night and evening.
    const PeriodCase periods[] = {
        {Q::DayPeriod::night, {"t0359", "t2000", "t2159", "t2200", "t2330", "t2359"}},
        {Q::DayPeriod::lateNight, {"t0359", "t2200", "t2330", "t2359"}},
        {Q::DayPeriod::evening, {"t1800", "t1959", "t2000", "t2159", "t2200", "t2330", "t2359"}},
        {Q::DayPeriod::dusk, {"t1759", "t1800", "t1959"}},
    };
    for (const auto& testCase : periods) {
        Q plan = readyPlan();
        plan.filters.timeOfDay = Q::TimeOfDay{Q::DateField::capturedAt, testCase.period, currentTimeZoneIdentifier()};
        EXPECT_EQ(sorted(filterIDs(plan)), testCase.matches) << "period " << static_cast<int>(testCase.period);
    }
    // The sections share one store. Items left over from the times would turn up in the results of
    // the next section.
    execute("DELETE FROM items");

    for (const char* name : {"a.md", "b.pdf", "c.odt", "d.jpg", "e.xlsx", "f.pages"}) addItem(name, name);
    struct KindCase {
        int version;
        std::vector<std::string> matches;
    };
    // Between the versions the pdf joins the document kind and the spreadsheet leaves it. The
    // picture belongs to neither.
    for (const KindCase& testCase : {KindCase{1, {"a.md", "c.odt", "e.xlsx", "f.pages"}},
                                     KindCase{2, {"a.md", "b.pdf", "c.odt", "f.pages"}}}) {
        Q plan = readyPlan();
        plan.version = testCase.version;
        plan.filters.fileKind = Q::FileKind::document;
        EXPECT_EQ(sorted(filterIDs(plan)), testCase.matches) << "version " << testCase.version;
    }
    execute("DELETE FROM items");

    // One day in UTC; every other date of these items lies a month earlier.
    const std::int64_t day = 1714521600000, earlier = day - 30LL * 86'400'000;
    struct DateCase {
        const char* id;
        std::optional<std::int64_t> importedAt, capturedAt;
        bool matches;
    };
    // The last row was captured exactly at the end of the range and must not match, since the end
    // is exclusive. The first has no capture date; the NULL must not spoil the match on its import
    // date.
    const DateCase dates[] = {
        {"importedThatDay", day + 3'600'000, std::nullopt, true},
        {"capturedThatDay", earlier, day + 7'200'000, true},
        {"nothingThatDay", earlier, std::nullopt, false},
        {"capturedTheNextDay", earlier, day + 86'400'000, false},
    };
    std::vector<std::string> expected;
    for (const auto& row : dates) {
        addItem(row.id, std::string(row.id) + ".jpg");
        write([&](sqlite::Connection& c) {
            // The file dates are set to the earlier month, so a match can come only from the two
            // dates under test. Left alone, they could hold whatever addItem gave them.
            c.execute("UPDATE items SET file_created_at = ?1, file_modified_at = ?1, imported_at = ?2, captured_at = ?3"
                      " WHERE id = ?4",
                      earlier, row.importedAt, row.capturedAt, row.id);
        });
        if (row.matches) expected.push_back(row.id);
    }
    Q plan = readyPlan();
    plan.filters.date = Q::DateRange{Q::DateField::any, "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"};
    EXPECT_EQ(sorted(filterIDs(plan)), sorted(expected));
}

TEST_F(SearchTest, KeywordSearchFindsLiteralsAndCJKSubstringsAfterFullTextRows) {
    // The names decide nothing in this test. The hits come from the bodies added below, and the
    // decoy's body resembles the literal one closely enough to be found if wildcards were not
    // escaped.
    addItem("fts", "notes.md");
    addItem("cjk", "日记.md");
    addItem("literal", "deal.md");
    addItem("decoy", "decoy.md");
    parsed("fts", "The Café meeting about 数据库 design");
    parsed("cjk", "今天学习了数据库索引");
    parsed("literal", "Coupon 50%_off today, path C:\\temp, \"quoted\" and ％ ＿ marks");
    parsed("decoy", "Coupon 50 off and 500ff");
    // "数据库" is a token of the first body (blank-separated) but only part of a run in the second.
    EXPECT_EQ(keywordIDs({"数据库"}), (std::vector<std::string>{"fts", "cjk"}));
    EXPECT_EQ(keywordIDs({"cafe"}), std::vector<std::string>{"fts"});  // case and diacritics ignored
    // As an unescaped LIKE pattern this would also match "50 off" in the decoy.
    EXPECT_EQ(keywordIDs({"50%_off"}), std::vector<std::string>{"literal"});
    // These terms have no word characters for a full-text index to work with, so the substring
    // pass has to answer. A bare "%" or "_" taken as a wildcard would return all four items.
    for (const char* term : {"\"quoted\"", "%", "_", "\\", "％", "＿"}) {
        EXPECT_EQ(keywordIDs({term}), std::vector<std::string>{"literal"}) << term;
    }
    // Nine terms: only eight searched and reported.
    std::vector<std::string> nine = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "today"};
    // "today" is in one body but stands in ninth place. The empty result shows that it was left
    // out, not moved forward.
    EXPECT_TRUE(store->fullTextSearch(nine, 500, std::nullopt).empty());
    const auto results = store->fullTextSearch({"nothing", "Coupon", "today"}, 500, std::nullopt);
    ASSERT_EQ(results.size(), 2u);
    // "Coupon" is in both bodies, so two items come back. The order is not part of this check,
    // hence the choice by id.
    const auto& literal = results[0].item.id == "literal" ? results[0] : results[1];
    // The terms keep the query's order and spelling, and "nothing", which matched nowhere, is
    // missing.
    EXPECT_EQ(literal.matchedTerms, (std::vector<std::string>{"Coupon", "today"}));
    EXPECT_EQ(literal.matchedFields, std::set<SearchMatchField>{SearchMatchField::body});
    // Two terms matched in the body, and the field names the earlier one of the query.
    EXPECT_EQ(literal.matchedTermByField.at(SearchMatchField::body), "Coupon");
    EXPECT_EQ(literal.distance, 1.0);
}

// An item among the full-text rows is left out of the substring pass even when its row gives no hit (a
// tokenised match that is no substring, or a row behind its item's texts): it is dropped, and the substring
// pass's row for it with it. Only an item the full-text rows do not reach (past the limit) comes back from the
// substring pass.
TEST_F(SearchTest, AnItemAmongTheFullTextRowsIsNotTakenAgainFromTheSubstringPass) {
    addItem("lagging", "a.md");
    parsed("lagging", "the foo-bar release");
    // Puts the index row behind the item's text. The tokens "foo bar" still match the phrase in
    // the index, but the row no longer contains "foo-bar" as a substring.
    execute("UPDATE item_fts SET plain_text = 'notes on the foo bar'"
            " WHERE rowid = (SELECT fts_rowid FROM item_fts_rows WHERE item_id = 'lagging')");
    addItem("tokens", "b.md");
    parsed("tokens", "foo, bar");  // the index's phrase, but the term is no substring of any of its texts
    Q filtered = readyPlan();
    // Lets all items through but still makes the plan a filtered one, so the same cases run
    // through the filtered search too.
    filtered.filters.sizeBytes = Q::ByteRange{0, std::nullopt};
    const struct {
        int limit;
        std::vector<std::string> ids;
    } rows[] = {
        {1, {"lagging"}},  // the shorter "tokens" row ranks first and is the only full-text row
        {2, {}},
        {500, {}},
    };
    for (const auto& plan : {std::optional<Q>(), std::optional<Q>(filtered)}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << "limit " << row.limit << (plan ? " filtered" : ""));
            std::vector<std::string> ids;
            for (const auto& result : store->fullTextSearch({"foo-bar"}, row.limit, plan)) ids.push_back(result.item.id);
            EXPECT_EQ(ids, row.ids);
        }
    }
}

// The full-text pass ranks and cuts before it reads any texts; its rows (ties included) come in the order the
// one-statement query that read every matched row's texts gives, and the substring rows follow as before.
TEST_F(SearchTest, KeywordOrderIsTheOneStatementOrderOnAMixedCorpus) {
    const char* bodies[] = {"Quarterly report 季度报告", "report report budget", "报告 and REPORT", "Café report notes",
                            "季度报告总结", "nothing here", "年度报告 annual Report", "report"};
    // Since 7 and 8 share no factor, the step walks through all eight bodies, six items for each.
    // Repeated bodies produce tied ranks, and every fifth name contains "report", so names add
    // hits as well.
    for (int n = 0; n < 48; ++n) {
        const std::string id = "m" + std::to_string(100 + n);
        addItem(id, id + (n % 5 == 0 ? "-report.md" : ".md"));
        parsed(id, bodies[(n * 7) % 8]);
    }
    // The reference in two parts: the matched index rows in bm25 order, then the substring matches
    // by date. The limit is bound in both statements, so limit 7 can give up to 14 ids.
    const auto oneStatement = [&](const std::vector<std::string>& terms, int limit) {
        // The terms are quoted so that the index reads each as a phrase, and joined with OR:
        // "report" OR "报告".
        std::string expression;
        for (const auto& term : terms) expression += (expression.empty() ? "\"" : " OR \"") + term + "\"";
        std::vector<std::string> ids = column<std::string>(
            "SELECT i.id FROM (SELECT i.id, f.name, f.meaning, f.plain_text, f.summary FROM item_fts f JOIN items i"
            " ON i.id = f.item_id WHERE item_fts MATCH ? AND i.trashed_at IS NULL AND 1 = 1"
            " ORDER BY bm25(item_fts, 6.0, 3.0, 2.0, 2.5, 3.0) LIMIT ?) i",
            expression, limit);
        // An id already delivered by the full-text part is not added a second time, and it keeps
        // its place in front.
        std::set<std::string> seen(ids.begin(), ids.end());
        std::string like;
        // The terms are pasted into the pattern unescaped, which works because none of them holds
        // a quote, "%" or "_". A new term with such a character would need escaping here.
        for (std::size_t t = 0; t < terms.size(); ++t)
            like += std::string(t ? " OR " : "") + "(i.name LIKE '%" + terms[t] + "%' OR pd.plain_text LIKE '%" + terms[t] + "%')";
        for (const auto& id : column<std::string>(
                 "SELECT i.id FROM items i LEFT JOIN parsed_documents pd ON pd.item_id = i.id AND pd.content_version ="
                 " i.content_version WHERE i.trashed_at IS NULL AND (" + like +
                 ") ORDER BY i.file_modified_at DESC, i.imported_at DESC LIMIT ?",
                 limit))
            if (seen.insert(id).second) ids.push_back(id);
        return ids;
    };
    for (const auto& terms : {std::vector<std::string>{"report", "报告"}, std::vector<std::string>{"报告"},
                              std::vector<std::string>{"REPORT", "budget"}}) {
        for (int limit : {7, 20, 500}) {
            EXPECT_EQ(keywordIDs(terms), oneStatement(terms, 500)) << terms[0];
            std::vector<std::string> ids;
            for (const auto& r : store->fullTextSearch(terms, limit, std::nullopt)) ids.push_back(r.item.id);
            EXPECT_EQ(ids, oneStatement(terms, limit)) << terms[0] << " limit " << limit;
        }
    }
}

TEST_F(SearchTest, PageIndexComesFromTheLastMarkerBeforeTheFirstMatch) {
    // Page numbers count from 1 and the index from 0, so "[Page 3]" gives 2. In the second case
    // the last marker is page 0: the answer is no page, not a return to the earlier page 2. In the
    // fifth, "zzz" is nowhere in the text, so the place of "b" decides and gives 6.
    const std::tuple<const char*, std::vector<std::string>, std::optional<int>> cases[] = {
        {"[Page 1] intro [Page 3] the term here [Page 4] term", {"term"}, 2},
        {"[Page 2] x [Page 0] the term", {"term"}, std::nullopt},
        {"no markers term", {"term"}, std::nullopt},
        {"[Page  12] ÉTÉ", {"ete"}, 11},
        {"[Page 5] a [Page 7] b target", {"zzz", "b"}, 6},
        {"[Page x] term", {"term"}, std::nullopt},
        // Any Unicode white space may follow "Page"; the last marker in Unicode digits is the last marker,
        // and those digits do not parse as a decimal number.
        {"[Page\u00a04] term", {"term"}, 3},
        {"[Page\u30003] term", {"term"}, 2},
        {"[Page 2] x [Page \u0663] term", {"term"}, std::nullopt},
        {"[Page 2] x [Page \uff13] term", {"term"}, std::nullopt},
        // Ten digits are still a page; past the range of a page index there is none.
        {"[Page 2000000000] term", {"term"}, 1999999999},
        {"[Page 0000000007] term", {"term"}, 6},
        {"[Page 99999999999] term", {"term"}, std::nullopt},
    };
    for (const auto& [body, terms, expected] : cases) EXPECT_EQ(pageIndexOfFirstMatch(terms, body), expected) << body;
    addItem("p", "p.pdf");
    parsed("p", "[Page 1] intro [Page 3] the clause");
    // The same rule seen through the search: "clause" follows the marker for page 3, and the hit
    // carries index 2.
    const auto results = store->fullTextSearch({"clause"}, 10, std::nullopt);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].pageIndex, 2);
}

// Which field a keyword hit names: a summary-only match names the summary, shows it whole and has no page;
// a visual description counts only while its stored signature is the file's current one, so a row found
// through a stale description alone is dropped and one also found by its name names the name.
TEST_F(SearchTest, KeywordHitsNameTheSummaryAndOnlyCurrentVisualDescriptions) {
    // The row id is the item id plus the key, so an item can hold one property per key here.
    // Without a signature the fingerprint is stored as NULL.
    const auto property = [&](const std::string& item, const std::string& key, const std::string& text,
                              const std::optional<std::string>& signature) {
        write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO item_localized_properties (id, item_id, content_version, property_key, language_code,"
                      " value_text, source_fingerprint, created_at, updated_at) VALUES (?, ?, 1, ?, 'en-US', ?, ?, 1, 1)",
                      item + key, item, key, text, signature);
        });
    };
    // Creates the item together with a real file and returns the signature of that file as it is
    // on disk.
    const auto picture = [&](const std::string& item, const std::string& name) {
        addItem(item, name);
        const auto file = store->filesURL() / "inbox" / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "pixels of " << name;
        return VisualDescriptionSource::fileSignature(file);
    };
    addItem("summarised", "notes.pdf");
    // The summary has no signature and is still searchable below; the check against the file
    // concerns visual descriptions.
    property("summarised", "automatic_summary", "A summary about the old lighthouse", std::nullopt);
    parsed("summarised", "[Page 1] harbour [Page 2] plain body words");
    const auto current = picture("current", "beach.jpg");
    property("current", "visual_description", "A kite over the dunes", current);
    // An empty body, so a hit on a picture can come only from its name or its description.
    parsed("current", "");
    picture("stale", "slope.jpg");
    property("stale", "visual_description", "A kite above the hill", current);  // another file's signature
    parsed("stale", "");
    picture("named", "kite.jpg");
    property("named", "visual_description", "A kite on the lawn", "0:0:0:0:0");
    parsed("named", "");
    addItem("unsigned", "meadow.jpg");
    property("unsigned", "visual_description", "A kite in a field", std::nullopt);
    parsed("unsigned", "");

    struct Hit {
        std::set<SearchMatchField> fields;
        std::string text;
        std::optional<int> page;
    };
    // When body and summary both match, both fields are named but the text and the page come from
    // the body: "harbour" follows the marker for page 1, index 0. "named" is found through its
    // file name alone, as its made-up signature disqualifies the description. "hill" and "lawn"
    // occur only in descriptions that are not current.
    const struct {
        std::vector<std::string> terms;
        std::map<std::string, Hit> hits;
    } cases[] = {
        {{"lighthouse"}, {{"summarised", {{SearchMatchField::summary}, "A summary about the old lighthouse", std::nullopt}}}},
        {{"harbour", "lighthouse"},
         {{"summarised", {{SearchMatchField::body, SearchMatchField::summary}, "[Page 1] harbour [Page 2] plain body words", 0}}}},
        {{"kite"},
         {{"current", {{SearchMatchField::visualDescription}, "A kite over the dunes", std::nullopt}},
          {"named", {{SearchMatchField::filename}, "kite.jpg", std::nullopt}}}},
        {{"dunes"}, {{"current", {{SearchMatchField::visualDescription}, "A kite over the dunes", std::nullopt}}}},
        {{"hill"}, {}},
        {{"lawn"}, {}},
        {{"field"}, {}},  // a description with no signature is never searched
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terms.front());
        std::map<std::string, Hit> hits;
        for (const auto& result : store->fullTextSearch(c.terms, 500, std::nullopt)) {
            EXPECT_EQ(result.matchKind, SemanticSearchResult::MatchKind::keyword);
            hits[result.item.id] = {result.matchedFields, result.matchedText.value_or("-"), result.pageIndex};
        }
        // The sizes are compared first so that an unexpected extra hit fails too; the loop below
        // looks just at the expected ones.
        ASSERT_EQ(hits.size(), c.hits.size());
        for (const auto& [id, expected] : c.hits) {
            // Checked before the lookups, since hits[id] would create an empty hit for a missing
            // id.
            ASSERT_TRUE(hits.contains(id)) << id;
            EXPECT_EQ(hits[id].fields, expected.fields) << id;
            EXPECT_EQ(hits[id].text, expected.text) << id;
            EXPECT_EQ(hits[id].page, expected.page) << id;
        }
    }
}

TEST_F(SearchTest, VectorSearchRanksWithTheLanguageBonus) {
    addItem("en", "en.md");
    addItem("zh", "zh.md");
    addItem("stale", "stale.md");
    // The target id carries the language, so vectors of one item in several languages can lie side
    // by side.
    const auto itemVector = [](const std::string& item, const std::string& language, std::vector<float> v) {
        return EmbeddingValue{EmbeddingValue::TargetKind::item, item + "::" + language, "h", std::move(v), language, {}};
    };
    // The chunk vector has no row in the chunks table. The hit must still come back, with its text
    // missing.
    store->saveEmbeddings({itemVector("zh", "zh-Hans-CN", unit(0)),
                           {EmbeddingValue::TargetKind::chunk, "c-zh", "h", unit(0, 0.5f), {}, {}}},
                          "zh", 1);
    store->saveEmbeddings({itemVector("en", "en-US", unit(0))}, "en", 1);
    store->saveEmbeddings({itemVector("stale", "en-US", unit(0, 0.1f))}, "stale", 1);
    write([&](sqlite::Connection& c) {
        c.execute("UPDATE chunks SET id = id");  // no chunk rows: the chunk hit has no text
        // The nearest-but-one vector belongs to this item, so it would show up at once if stale
        // vectors were not left out.
        c.execute("UPDATE items SET item_embedding_stale = 1 WHERE id = 'stale'");
    });
    auto [items, chunks] = store->semanticSearch(unit(0), std::nullopt, 80);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].item.id, "en");  // same distance, query language wins
    // Both vectors equal the query, so the distance is 0 for each. The one in the interface
    // language gets 0.01 off, which makes its distance negative.
    EXPECT_NEAR(items[0].distance, -0.01, 1e-6);
    EXPECT_NEAR(items[1].distance, 0.0, 1e-6);
    EXPECT_EQ(items[0].matchedText, "en.md");
    EXPECT_EQ(items[0].matchKind, SemanticSearchResult::MatchKind::semantic);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].item.id, "zh");
    EXPECT_EQ(chunks[0].matchedText, std::nullopt);
    // In Simplified Chinese the other item takes the bonus.
    setLanguage("zh-Hans-CN");
    EXPECT_EQ(store->semanticSearch(unit(0), std::nullopt, 80).first[0].item.id, "zh");
    // The in-memory copy of the vectors follows every change of the stored set.
    setLanguage("en-US");
    // Saving again replaces the stored vector. The new one is at right angles to the query:
    // distance 1, less 0.01 for the language, gives 0.99.
    store->saveEmbeddings({itemVector("en", "en-US", unit(2))}, "en", 1);
    auto after = store->semanticSearch(unit(0), std::nullopt, 80).first;
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].item.id, "zh");
    EXPECT_NEAR(after[1].distance, 0.99, 1e-6);
    // This change goes past the store's own methods, straight to the table, and the next search
    // has to notice it.
    execute("DELETE FROM embedding_records WHERE item_id = 'zh'");
    EXPECT_EQ(store->semanticSearch(unit(0), std::nullopt, 80).first.size(), 1u);
    // Limit 0 still gives one per kind; a zero or short query gives nothing.
    EXPECT_EQ(store->semanticSearch(unit(0), std::nullopt, 0).first.size(), 1u);
    EXPECT_TRUE(store->semanticSearch(std::vector<float>(384, 0.0f), std::nullopt, 80).first.empty());
    EXPECT_TRUE(store->semanticSearch(std::vector<float>(383, 1.0f), std::nullopt, 80).second.empty());
}

// A stale item-level vector keeps the item out of the item hits only: its chunks are still searched.
TEST_F(SearchTest, AStaleItemVectorLeavesTheItemAmongTheChunkHits) {
    addItem("fresh", "fresh.md");
    addItem("stale", "stale.md");
    for (const char* item : {"fresh", "stale"}) {
        // Both items get the same vectors, so only the stale mark can separate them.
        store->saveEmbeddings({{EmbeddingValue::TargetKind::item, std::string(item) + "::en-US", "h", unit(0), "en-US", {}},
                               {EmbeddingValue::TargetKind::chunk, std::string("c-") + item, "h", unit(0, 0.2f), {}, {}}},
                              item, 1);
    }
    execute("UPDATE items SET item_embedding_stale = 1 WHERE id = 'stale'");
    const auto ids = [](const std::vector<SemanticSearchResult>& hits) {
        std::vector<std::string> out;
        for (const auto& hit : hits) out.push_back(hit.item.id);
        return out;
    };
    const auto [items, chunks] = store->semanticSearch(unit(0), std::nullopt, 80);
    EXPECT_EQ(ids(items), std::vector<std::string>{"fresh"});
    // The distances are equal, and the item id decides the order.
    EXPECT_EQ(ids(chunks), (std::vector<std::string>{"fresh", "stale"}));
}

// Chunk search answers from the vector table's nearest records when they provably hold the answer, widens the
// window when they do not, and scans everything when no window will do: every way gives what a full scan gives.
TEST_F(SearchTest, ChunkSearchEqualsTheFullScanWhateverTheWindow) {
    std::mt19937 random(17);
    std::normal_distribution<float> normal;
    // Adds noise to the centre and scales the result to length 1. A spread of 0.03 over 384 values
    // adds noise about 0.59 long, which puts the vector near 0.14 from a unit centre; around the
    // zero vector, a spread of 1 gives a random direction, about 1 away.
    const auto near = [&](const std::vector<float>& centre, float spread) {
        std::vector<float> v(384);
        double norm = 0;
        for (std::size_t d = 0; d < v.size(); ++d) {
            v[d] = centre[d] + spread * normal(random);
            norm += double(v[d]) * v[d];
        }
        for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
        return v;
    };
    const std::vector<float> origin(384, 0.0f);
    const auto query = near(origin, 1.0f);
    // Only records of the active generation are searched, so the rows below have to be inserted
    // under its id.
    const auto generation = store->database().read([](sqlite::Connection& c) { return VaultStore::activeEmbeddingGenerationID(c); });
    // 400 items of 10 chunks: the first 30 items' chunks all lie close to the query, the rest anywhere.
    write([&](sqlite::Connection& c) {
        // This gives 4000 chunks, of which the 300 nearest to the query belong to just 30 items. A
        // window of a few hundred chunks then falls short of the 80 items asked for.
        for (int n = 0; n < 400; ++n) {
            const std::string id = "item-" + std::to_string(1000 + n);
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at,"
                      " updated_at, file_modified_at) VALUES (?1, ?1, 'md', ?1, ?1, 'app_import', 1, 1, 1)",
                      id);
            for (int k = 0; k < 10; ++k) {
                const auto blob = embeddingBlob(n < 30 ? near(query, 0.03f) : near(origin, 1.0f));
                c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                          " source_hash, embedding_blob, created_at) VALUES (?, ?, 1, 'chunk', ?, 'h', ?, 1)",
                          generation, id, id + "-" + std::to_string(k), blob);
                // The record's row id links the two tables, so it is read before any other insert
                // can change it. The same blob goes into both.
                c.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (?, ?, ?)",
                          c.lastInsertRowID(), generation, blob);
            }
        }
    });
    // The reference scores the records' own blobs and does not touch the vector table. An item
    // counts with its best chunk, and equal distances are ordered by item id.
    const auto fullScan = [&](const std::vector<float>& vector, int limit) {
        std::vector<std::pair<std::string, double>> hits;
        store->database().read([&](sqlite::Connection& c) {
            auto s = c.prepare(
                "SELECT e.item_id, MIN(vec_distance_cosine(e.embedding_blob, ?1)) AS d FROM embedding_records e JOIN items i"
                " ON i.id = e.item_id AND i.content_version = e.content_version WHERE e.generation_id = ?2"
                " AND e.target_kind = 'chunk' AND i.trashed_at IS NULL GROUP BY e.item_id ORDER BY d, e.item_id LIMIT ?3");
            s.bindAll(embeddingBlob(vector), generation, limit);
            while (s.step()) hits.emplace_back(s.row().get<std::string>(0), s.row().get<double>(1));
        });
        return hits;
    };
    const auto search = [&](const std::vector<float>& vector, int limit) {
        std::vector<std::pair<std::string, double>> hits;
        for (const auto& hit : store->semanticSearch(vector, std::nullopt, limit).second)
            hits.emplace_back(hit.item.id, hit.distance);
        return hits;
    };
    // Compares rank by rank, so the order is checked along with the set of items. The size is
    // asserted first, which keeps the indexing below within both lists.
    const auto expectSame = [&](const std::vector<float>& vector, int limit, const char* what) {
        const auto expected = fullScan(vector, limit);
        const auto actual = search(vector, limit);
        ASSERT_EQ(actual.size(), expected.size()) << what;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(actual[i].first, expected[i].first) << what << " rank " << i;
            EXPECT_NEAR(actual[i].second, expected[i].second, 1e-9) << what << " rank " << i;
        }
    };
    expectSame(near(origin, 1.0f), 80, "a query anywhere: the first window holds the answer");
    expectSame(near(origin, 1.0f), 5, "a short list");
    expectSame(query, 80, "the first window holds only the close items' chunks: it is widened");
    expectSame(query, 30, "the close items alone");
    // While the transaction is open, the two reads cannot run side by side, and the result must
    // not depend on that.
    whileWriting([&] {
        expectSame(query, 80, "item and chunk reads in turn");
        return 0;
    });
    // Most items trashed: no window fills with live items, so the records are scanned.
    execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id >= 'item-1100'");
    // The ids have equal length, so comparing them as text follows their numbers: 1000 to 1099
    // stay, a hundred items of the 400. The close ones are among them, and 80 hits are still
    // possible.
    expectSame(query, 80, "most items trashed");
    expectSame(near(origin, 1.0f), 80, "most items trashed, a query anywhere");
    // A vector table whose storage this build cannot read: the windows come from its KNN query instead.
    execute("UPDATE items SET trashed_at = NULL, purge_after = NULL");
    // With a changed version the storage scan gives no result, as the test of that scan shows
    // further down. The store then has to find its windows another way.
    execute("UPDATE vec_embeddings_info SET value = 'v0.2.0' WHERE key = 'CREATE_VERSION'");
    expectSame(query, 80, "windows from the KNN query, widened");
    expectSame(near(origin, 1.0f), 80, "windows from the KNN query");
    // A vector table behind its records (a close item's chunks, and the best chunk of another, lack their rows):
    // the records still decide, with either kind of window.
    execute("DELETE FROM vec_embeddings WHERE embedding_record_id IN (SELECT id FROM embedding_records"
            " WHERE item_id = 'item-1003' OR target_id = 'item-1007-0')");
    expectSame(query, 80, "vector table behind its records, KNN windows");
    expectSame(query, 30, "vector table behind its records, the close items alone");
    execute("UPDATE vec_embeddings_info SET value = vec_version() WHERE key = 'CREATE_VERSION'");  // readable again
    expectSame(query, 80, "vector table behind its records, storage windows");
    expectSame(near(origin, 1.0f), 80, "vector table behind its records, a query anywhere");
}

// Item hits taken from the scan the chunk hits use give what a full scan of the item records gives: the
// language bonus, trashed and stale items, the plan's filters, and a vector table behind its records.
TEST_F(SearchTest, ItemHitsFromTheSharedScanEqualTheFullScan) {
    std::mt19937 random(23);
    std::normal_distribution<float> normal;
    // Hides the file-level function of the same name within this test. It gives the centre plus
    // noise, scaled to length 1.
    const auto unit = [&](const std::vector<float>& centre, float spread) {
        std::vector<float> v(384);
        double norm = 0;
        for (std::size_t d = 0; d < v.size(); ++d) {
            v[d] = centre[d] + spread * normal(random);
            norm += double(v[d]) * v[d];
        }
        for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
        return v;
    };
    const auto query = unit(std::vector<float>(384, 0.0f), 1.0f);
    const auto generation = store->database().read([](sqlite::Connection& c) { return VaultStore::activeEmbeddingGenerationID(c); });
    const std::string language = VaultStore::summaryLanguageCode();
    // 120 items near the query, every third one's vector in the summary language, each with two chunks.
    write([&](sqlite::Connection& c) {
        // Of the 120 items, 40 have a vector in the summary language and get the 0.01 bonus. The
        // items lie close together, so the bonus can change their order.
        for (int n = 0; n < 120; ++n) {
            const std::string id = "item-" + std::to_string(1000 + n);
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at,"
                      " updated_at, file_modified_at) VALUES (?1, ?1, 'md', ?1, ?1, 'app_import', 1, 1, 1)",
                      id);
            const auto itemBlob = embeddingBlob(unit(query, 0.05f));
            c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                      " source_hash, embedding_blob, created_at, source_language_code) VALUES (?, ?, 1, 'item', ?, 'h', ?, 1, ?)",
                      generation, id, id + "::card", itemBlob, n % 3 == 0 ? language : std::string("xx"));
            c.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (?, ?, ?)",
                      c.lastInsertRowID(), generation, itemBlob);
            for (int k = 0; k < 2; ++k) {
                const auto blob = embeddingBlob(unit(query, 0.5f));
                c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                          " source_hash, embedding_blob, created_at) VALUES (?, ?, 1, 'chunk', ?, 'h', ?, 1)",
                          generation, id, id + "-" + std::to_string(k), blob);
                c.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (?, ?, ?)",
                          c.lastInsertRowID(), generation, blob);
            }
        }
        // For both exclusions one item with the bonus and one without is chosen: 1003 and 1006
        // have it, 1010 and 1011 do not. A rule applied on just one side would show.
        c.execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id IN ('item-1003', 'item-1010')");
        c.execute("UPDATE items SET item_embedding_stale = 1 WHERE id IN ('item-1006', 'item-1011')");
    });
    // An empty name switches the name condition off, so one statement serves the cases with and
    // without a filter.
    const auto fullScan = [&](const std::string& nameContains, int limit) {
        std::vector<std::pair<std::string, double>> hits;
        store->database().read([&](sqlite::Connection& c) {
            auto s = c.prepare(
                "SELECT e.item_id, MIN(vec_distance_cosine(e.embedding_blob, ?1) - CASE WHEN e.source_language_code = ?2"
                " THEN 0.01 ELSE 0 END) AS d FROM embedding_records e JOIN items i ON i.id = e.item_id"
                " AND i.content_version = e.content_version WHERE e.generation_id = ?3 AND e.target_kind = 'item'"
                " AND i.trashed_at IS NULL AND i.item_embedding_stale = 0 AND (?4 = '' OR i.name LIKE '%' || ?4 || '%')"
                " GROUP BY e.item_id ORDER BY d, e.item_id LIMIT ?5");
            s.bindAll(embeddingBlob(query), language, generation, nameContains, limit);
            while (s.step()) hits.emplace_back(s.row().get<std::string>(0), s.row().get<double>(1));
        });
        return hits;
    };
    struct Case {
        const char* what;
        std::string nameContains;  // the plan's file-name filter, none when empty
        int limit;
    };
    // "item-101" fits the ten items 1010 to 1019. One of them is trashed and one is stale, so 8
    // hits remain, fewer than the limit of 30.
    const std::vector<Case> cases = {{"all items", "", 80}, {"a short list", "", 7}, {"names with item-101", "item-101", 30}};
    const auto expectSame = [&](const char* when) {
        for (const auto& c : cases) {
            std::optional<QueryPlanV1> plan;
            // Without a name the plan stays empty altogether, which is a different input from a
            // plan without filters.
            if (!c.nameContains.empty()) {
                plan = readyPlan();
                plan->filters.filename = QueryPlanV1::FilenameFilter{QueryPlanV1::NameMatch::contains, c.nameContains};
            }
            const auto expected = fullScan(c.nameContains, c.limit);
            const auto actual = store->semanticSearch(query, plan, c.limit).first;
            ASSERT_EQ(actual.size(), expected.size()) << when << ": " << c.what;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(actual[i].item.id, expected[i].first) << when << ": " << c.what << " rank " << i;
                EXPECT_NEAR(actual[i].distance, expected[i].second, 1e-9) << when << ": " << c.what << " rank " << i;
            }
        }
    };
    expectSame("every record in the vector table");
    // An item record whose vector the table lacks: the item records' own vectors are scored instead.
    execute("DELETE FROM vec_embeddings WHERE embedding_record_id = (SELECT id FROM embedding_records"
            " WHERE target_id = 'item-1001::card')");
    // Item 1001 is neither trashed nor stale, so it must still be found, although the vector table
    // no longer knows it.
    expectSame("one item record missing from the vector table");
}

// The scan of the vector table's storage finds every live record of the partition asked for, with the SQL
// function's distance, across several blocks, after deletions, beside another partition.
TEST_F(SearchTest, VectorTableScanScoresEveryLiveRecordOfItsPartition) {
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    std::map<std::int64_t, std::vector<float>> vectors;
    write([&](sqlite::Connection& c) {
        for (std::int64_t id = 1; id <= 2600; ++id) {
            std::vector<float> v(384);
            // Record 77 is in the "current" partition and is not deleted below. Its zero vector is
            // therefore the one reason for it to be missing.
            for (auto& x : v) x = id == 77 ? 0.0f : normal(random);
            c.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (?, ?, ?)", id,
                      id % 5 == 0 ? "other" : "current", embeddingBlob(v));
            vectors[id] = std::move(v);
        }
        // Removes 3, 10, 17 and so on, leaving gaps all through the storage. The check below
        // repeats the same arithmetic, so both have to change together.
        for (std::int64_t id = 3; id <= 2600; id += 7) c.execute("DELETE FROM vec_embeddings WHERE embedding_record_id = ?", id);
    });
    std::vector<float> query(384);
    for (auto& x : query) x = normal(random);

    store->database().read([&](sqlite::Connection& c) {
        auto scored = vector_table_scan::scorePartition(c, "current", query);
        ASSERT_TRUE(scored.has_value());
        std::map<std::int64_t, float> found;
        for (const auto& record : *scored) found[record.id] = record.distance;
        auto exact = c.prepare("SELECT vec_distance_cosine(?, ?)");
        // Counts the records that should be found: 2080 of the 2600 are in "current", 297 of those
        // are deleted and one has no distance, which leaves 1782.
        std::size_t expected = 0;
        for (const auto& [id, vector] : vectors) {
            // Live records of the partition; the zero vector has no distance.
            if (id % 5 == 0 || (id - 3) % 7 == 0 || id == 77) {
                EXPECT_FALSE(found.contains(id)) << id;
                continue;
            }
            ++expected;
            ASSERT_TRUE(found.contains(id)) << id;
            exact.reset();
            exact.bindAll(embeddingBlob(vector), embeddingBlob(query));
            ASSERT_TRUE(exact.step());
            // Compared without tolerance: the scan's float, widened to double, must be exactly
            // what the SQL function returns.
            EXPECT_EQ(static_cast<double>(found[id]), exact.row().get<double>(0)) << id;
        }
        // The loop above checks the ids that were inserted. The total also catches an id that was
        // never among them.
        EXPECT_EQ(found.size(), expected);

        // Ordering a window, then a wider one, gives the full order's first records.
        auto all = *scored;
        // Ties go to the smaller id, which makes the order complete and leaves the expected list
        // no freedom.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
        });
        // The first number says how many leading records an earlier call has already put in order,
        // so the calls build on each other and their sequence matters. The last count is far above
        // the number of records and simply means all of them.
        for (auto [sorted, count] : {std::pair<std::size_t, std::size_t>{0, 50}, {50, 400}, {400, 100000}}) {
            vector_table_scan::orderNearest(*scored, sorted, count);
            for (std::size_t k = 0; k < std::min(count, all.size()); ++k) ASSERT_EQ((*scored)[k].id, all[k].id) << k;
        }
        // An empty list and no list are different answers: an unknown partition has no records,
        // while a query of the wrong length cannot be scored.
        EXPECT_TRUE(vector_table_scan::scorePartition(c, "absent", query)->empty());
        EXPECT_FALSE(vector_table_scan::scorePartition(c, "current", std::vector<float>(383, 1.0f)).has_value());
    });
    execute("UPDATE vec_embeddings_info SET value = 'v0.2.0' WHERE key = 'CREATE_VERSION'");
    store->database().read([&](sqlite::Connection& c) {
        // An unreadable storage format gives no list instead of an empty one, so a caller can tell
        // that it has to take another way.
        EXPECT_FALSE(vector_table_scan::scorePartition(c, "current", query).has_value());
    });
}


// The store's own cosine distance gives, bit for bit, what the vector extension's SQL function gives: the hits'
// distances and every cut and tie that depends on them stay as they were.
TEST_F(SearchTest, CosineDistanceIsTheVectorExtensionsToTheBit) {
    std::mt19937 random(23);
    std::normal_distribution<float> normal;
    // Cosine distance does not depend on the length of a vector, but the rounding of its
    // intermediate sums does. Different scales therefore test more than the same directions would.
    const auto randomVector = [&](float scale) {
        std::vector<float> v(384);
        for (auto& x : v) x = scale * normal(random);
        return v;
    };
    std::vector<std::pair<std::vector<float>, std::vector<float>>> pairs;
    const auto base = randomVector(1.0f);
    // Edge cases derived from one base vector: the reverse direction, a near copy, a single value,
    // no length at all, overflow, underflow and a NaN.
    std::vector<float> opposite = base, nearby = base, oneHot(384, 0.0f), zero(384, 0.0f), huge = base, tiny = base,
                       withNaN = base;
    for (auto& x : opposite) x = -x;
    for (auto& x : nearby) x += 1e-4f * normal(random);
    oneHot[7] = 1.0f;
    for (auto& x : huge) x *= 1e20f;   // the squares overflow
    for (auto& x : tiny) x *= 1e-25f;  // the squares underflow
    withNaN[100] = std::numeric_limits<float>::quiet_NaN();
    for (const auto& other : {base, opposite, nearby, oneHot, zero, huge, tiny, withNaN}) pairs.emplace_back(base, other);
    pairs.emplace_back(oneHot, oneHot);
    pairs.emplace_back(huge, huge);
    // Every third query is a thousand times longer than the others, and the rows are short, so the
    // two norms differ widely.
    for (int n = 0; n < 600; ++n) pairs.emplace_back(randomVector(n % 3 == 0 ? 1000.0f : 1.0f), randomVector(0.01f));

    store->database().read([&](sqlite::Connection& c) {
        auto s = c.prepare("SELECT vec_distance_cosine(?, ?)");
        std::vector<const float*> rows;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const auto& [query, row] = pairs[k];
            s.reset();
            s.bindAll(embeddingBlob(row), embeddingBlob(query));
            ASSERT_TRUE(s.step());
            const auto expected = s.row().get<std::optional<double>>(0);  // NaN comes back as NULL
            // Scores the pair twice, once alone and once as a batch of a single row. A row's
            // result must not depend on how it was handed over.
            const float single = vector_distance::cosine(row.data(), query.data(), 384);
            float many = 0;
            const float* one = row.data();
            vector_distance::cosineMany(query.data(), &one, 1, 384, &many);
            for (float actual : {single, many}) {
                // EXPECT_EQ cannot be used for NaN, which is unequal even to itself.
                if (!expected) EXPECT_TRUE(std::isnan(actual)) << "pair " << k;
                else EXPECT_EQ(static_cast<double>(actual), *expected) << "pair " << k;
            }
        }
        // Many rows against one query, eight lanes at a time and a remainder; 383 values take the path for
        // lengths that are not a multiple of four.
        for (std::size_t length : {384, 383}) {
            // 384 is 96 times four; 383 leaves three values over.
            auto query = randomVector(1.0f);
            query.resize(length);
            std::vector<std::vector<float>> stored;
            for (int n = 0; n < 29; ++n) {
                // 29 rows make three full groups of eight and a remainder of five. The zero row
                // lies in the second group and the query itself in the third, each among ordinary
                // rows, so a special value must not disturb its neighbours.
                stored.push_back(n == 9 ? zero : n == 17 ? query : randomVector(n % 2 ? 3.0f : 0.2f));
                stored.back().resize(length);
            }
            rows.clear();
            // These pointers lead into the stored vectors, which must stay unchanged until the
            // distances have been calculated.
            for (const auto& row : stored) rows.push_back(row.data());
            std::vector<float> distances(rows.size());
            vector_distance::cosineMany(query.data(), rows.data(), rows.size(), length, distances.data());
            for (std::size_t k = 0; k < stored.size(); ++k) {
                s.reset();
                s.bindAll(embeddingBlob(stored[k]), embeddingBlob(query));
                ASSERT_TRUE(s.step());
                const auto expected = s.row().get<std::optional<double>>(0);
                if (!expected) EXPECT_TRUE(std::isnan(distances[k])) << length << " row " << k;
                else EXPECT_EQ(static_cast<double>(distances[k]), *expected) << length << " row " << k;
            }
        }
    });
}

// Item-level hits are scored outside SQL; they are exactly the hits of the SQL scan that scored every record of
// the generation: ids, order (ties by item id), distances with the language bonus, and which items are left out
// (trashed, stale card vector, a record of an older version, a vector without length, a plan filter).
TEST_F(SearchTest, ItemVectorHitsAreTheSqlScansHits) {
    std::mt19937 random(41);
    std::normal_distribution<float> normal;
    const auto randomVector = [&] {
        std::vector<float> v(384);
        for (auto& x : v) x = normal(random);
        return v;
    };
    const auto generation = store->database().read([](sqlite::Connection& c) { return VaultStore::activeEmbeddingGenerationID(c); });
    // Six vectors that are handed to many items further down, and two of which also serve as
    // queries.
    std::vector<std::vector<float>> shared;
    for (int n = 0; n < 6; ++n) shared.push_back(randomVector());
    write([&](sqlite::Connection& c) {
        int made = 0;
        // Writes one item-level vector into both tables. The counter is captured by reference, so
        // each call gets a new target id: 7919 shares no factor with 100000, and the remainders do
        // not repeat within this test.
        const auto record = [&](const std::string& item, std::int64_t version, const char* language, const std::vector<float>& v) {
            const auto blob = embeddingBlob(v);
            // Target ids that sort unlike the item ids: the records are not read in item order.
            c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                      " source_hash, embedding_blob, created_at, source_language_code) VALUES (?, ?, ?, 'item', ?, 'h', ?, 1, ?)",
                      generation, item, version, std::to_string(100000 + (made++ * 7919) % 100000) + "::" + language, blob,
                      std::string(language));
            c.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (?, ?, ?)",
                      c.lastInsertRowID(), generation, blob);
        };
        // 97 and 240 share no factor, so the ids it-1000 to it-1239 each occur once, in scattered
        // order: n = 1 gives it-1097.
        for (int n = 0; n < 240; ++n) {
            // Ids out of insertion order, so that ties are decided by id and not by where a record lies.
            const std::string id = "it-" + std::to_string((n * 97) % 240 + 1000);
            // Every third item is a picture and the others are Markdown files, which gives the
            // document filter something to remove.
            const std::string name = std::to_string(n) + (n % 3 == 0 ? "季度报告.jpg" : " report.md");
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                      " content_version, imported_at, updated_at, file_modified_at) VALUES (?1, ?2, ?3, ?2, ?2,"
                      " 'app_import', 2, 1, 1, 1)",
                      id, name, n % 3 == 0 ? "jpg" : "md");
            // Groups of items share one vector: equal scores.
            const auto& own = n % 8 == 0 ? shared[static_cast<std::size_t>(n / 8) % shared.size()] : randomVector();
            // Thirty items take one of the six shared vectors, five items to each, so five items
            // tie whenever that vector decides. The rest get a vector of their own.
            record(id, 2, "und", own);
            // A second record for the same item: the item must appear once, with the better of its
            // scores.
            if (n % 4 == 1) record(id, 2, "en-US", randomVector());
            // For odd n the vector is the same as that of the first record, and only the language
            // bonus tells the two scores apart.
            if (n % 5 == 2) record(id, 2, "zh-Hans-CN", n % 2 ? own : randomVector());
            // The items are at version 2. Since shared[0] is also used as a query, this outdated
            // record would come out at distance 0, right at the top, if the version were not
            // compared.
            if (n % 7 == 3) record(id, 1, "und", shared[0]);  // an older version's record
            if (n % 29 == 4) record(id, 2, "fr", std::vector<float>(384, 0.0f));
        }
    });
    execute("UPDATE items SET trashed_at = 5, purge_after = 6 WHERE id IN ('it-1003', 'it-1010', 'it-1100');"
            " UPDATE items SET item_embedding_stale = 1 WHERE id IN ('it-1004', 'it-1050', 'it-1200')");

    // The reference scores all records in SQL, drops those without a score and keeps the best one
    // per item. It then reads the complete item rows, so that whole hits can be compared.
    const auto scan = [&](const std::vector<float>& query, const std::optional<Q>& plan, int limit) {
        const auto condition = searchPlanConditionSQL(plan, "i");
        std::vector<SemanticSearchResult> hits;
        store->database().read([&](sqlite::Connection& c) {
            auto s = c.prepare(
                "WITH scored AS (SELECT e.item_id AS item_id, vec_distance_cosine(e.embedding_blob, ?) - CASE WHEN"
                " e.source_language_code = ? THEN 0.01 ELSE 0 END AS score FROM embedding_records e JOIN items i"
                " ON i.id = e.item_id AND i.content_version = e.content_version WHERE e.generation_id = ?"
                " AND e.target_kind = 'item' AND i.trashed_at IS NULL AND i.item_embedding_stale = 0 AND " + condition.sql +
                "), ranked AS (SELECT item_id, MIN(score) AS distance FROM scored WHERE score IS NOT NULL GROUP BY item_id"
                " ORDER BY distance ASC, item_id ASC LIMIT ?) SELECT i.*, r.distance AS search_distance FROM ranked r"
                " JOIN items i ON i.id = r.item_id ORDER BY r.distance ASC, i.id ASC");
            // The placeholders are bound in the order of the text. The number of filter values
            // varies with the plan, so the limit after them cannot have a fixed position.
            int index = 1;
            s.bind(index++, embeddingBlob(query));
            s.bind(index++, VaultStore::summaryLanguageCode());
            s.bind(index++, generation);
            for (const auto& argument : condition.arguments) s.bind(index++, argument);
            // A limit of 0 still gives one hit, as it does in the store.
            s.bind(index++, std::max(limit, 1));
            while (s.step()) {
                SemanticSearchResult hit;
                hit.item = VaultItem::fromRow(s.row());
                hit.distance = s.row().get<double>("search_distance");
                hit.matchKind = SemanticSearchResult::MatchKind::semantic;
                hit.matchedText = hit.item.name;
                hits.push_back(std::move(hit));
            }
        });
        return hits;
    };
    Q documents = readyPlan();
    documents.filters.fileKind = Q::FileKind::document;
    // The two shared vectors are exact matches for several items, so the top of those lists
    // consists of ties.
    const std::vector<float> queries[] = {randomVector(), shared[0], shared[1]};
    for (const char* language : {"en-US", "zh-Hans-CN"}) {
        setLanguage(language);
        for (std::size_t q = 0; q < std::size(queries); ++q) {
            for (const auto& plan : {std::optional<Q>(), std::optional<Q>(documents)}) {
                for (int limit : {0, 1, 7, 80, 500}) {
                    const auto expected = scan(queries[q], plan, limit);
                    // Two empty lists would also be equal, and the comparison would then prove
                    // nothing.
                    ASSERT_FALSE(expected.empty());
                    // Compares complete hits, with the distances unrounded, so the scoring outside
                    // SQL may not differ even in the last digit.
                    EXPECT_EQ(store->semanticSearch(queries[q], plan, limit).first, expected)
                        << language << " query " << q << (plan ? " documents" : "") << " limit " << limit;
                    if (limit == 80) {
                        EXPECT_EQ(whileWriting([&] { return store->semanticSearch(queries[q], plan, limit); }),
                                  store->semanticSearch(queries[q], plan, limit))
                            << "item and chunk reads in turn";
                    }
                }
            }
        }
    }
}

// Without filters the full-text pass ranks the index alone and skips trashed items as it reads; with filters it
// ranks the joined rows. Both give the same hits in the same order with the same snippets, fields, terms and
// pages, also when the best-ranked rows are trashed and the first window falls short.
TEST_F(SearchTest, KeywordHitsAreTheSameWithAndWithoutTheFilterJoin) {
    const char* bodies[] = {"[Page 1] intro [Page 2] Quarterly report 季度报告", "report report budget 报告",
                            "报告 and REPORT", "Café report notes", "季度报告总结", "nothing here",
                            "[Page 3] 年度报告 annual Report", "report", "budget cafe 预算 报告 report"};
    // 37 is odd, so the ids k100 to k163 each occur once in scattered order. In the same way the
    // factor 5 leads through all nine bodies.
    for (int n = 0; n < 64; ++n) {
        const std::string id = "k" + std::to_string(100 + (n * 37) % 64);
        addItem(id, id + (n % 6 == 0 ? " 季度报告.md" : n % 4 == 0 ? "-report.md" : ".md"));
        parsed(id, bodies[(n * 5) % 9]);
        // Gives some items a hit in their meaning as well, so that hits with several fields take
        // part in the comparison.
        if (n % 9 == 4) execute("UPDATE items SET meaning = 'budget 预算 for the report' WHERE id = '" + id + "'");
    }
    // The rows ranked first for "report" are those of the body that says it most: trash most of them.
    execute("UPDATE items SET trashed_at = 5, purge_after = 6 WHERE id IN (SELECT item_id FROM parsed_documents"
            " WHERE plain_text LIKE 'report report%' OR plain_text = 'report') AND id <> 'k101'");
    // Makes sure that the premise holds: the two bodies trashed above belong to 14 of the 64
    // items. With too few trashed rows the first window would not fall short.
    ASSERT_GT(value<std::int64_t>("SELECT count(*) FROM items WHERE trashed_at IS NOT NULL"), 10);
    Q everything = readyPlan();
    everything.filters.sizeBytes = Q::ByteRange{0, std::nullopt};  // a filter every item passes
    for (const auto& terms : {std::vector<std::string>{"report", "报告"}, std::vector<std::string>{"季度"},
                              std::vector<std::string>{"budget", "Café", "预算"}, std::vector<std::string>{"REPORT"}}) {
        // The small limits are the hard ones here, because trashed rows at the top of the ranking
        // must be replaced by later rows and not use up the limit.
        for (int limit : {1, 3, 7, 20, 500}) {
            const auto joined = store->fullTextSearch(terms, limit, everything);
            ASSERT_FALSE(joined.empty());
            EXPECT_EQ(store->fullTextSearch(terms, limit, std::nullopt), joined) << terms[0] << " limit " << limit;
            // A plan without any filter must behave like no plan at all.
            EXPECT_EQ(store->fullTextSearch(terms, limit, readyPlan()), joined) << terms[0] << " limit " << limit;
            // The full-text and substring reads in turn give the same hits as side by side.
            EXPECT_EQ(whileWriting([&] { return store->fullTextSearch(terms, limit, std::nullopt); }), joined)
                << terms[0] << " limit " << limit;
        }
    }
}

}  // namespace

// Exact ties, as repeated page headers give them: several chunks of one item with the same vector on different
// pages, and groups of items sharing one vector. The chunk hits, their order, their distances and the chunk each
// hit names (text and page) are those of the one plain statement over every record, whatever the list's length.
TEST_F(SearchTest, ChunkHitsWithTiedDistancesNameTheChunkThePlainStatementNames) {
    // A fixed seed gives the same sequence of random numbers in each run, so a failing tie can be
    // looked at again.
    std::mt19937 random(29);
    std::normal_distribution<float> normal;
    const auto randomVector = [&] {
        std::vector<float> v(384);
        for (auto& x : v) x = normal(random);
        return v;
    };
    const auto generation = store->database().read([](sqlite::Connection& c) { return VaultStore::activeEmbeddingGenerationID(c); });
    std::vector<std::vector<float>> groups;
    for (int g = 0; g < 5; ++g) groups.push_back(randomVector());
    // 29 and 48 share no factor, so the ids tie-100 to tie-147 each occur once. The parsed
    // document has to be there before the chunks, which name it as "doc-" plus the item id.
    for (int n = 0; n < 48; ++n) {
        // Ids out of insertion order, so that ties are decided by id and not by where a record lies.
        const std::string id = "tie-" + std::to_string((n * 29) % 48 + 100);
        addItem(id, id + ".pdf");
        parsed(id, "body of " + id);
    }
    write([&](sqlite::Connection& c) {
        for (int n = 0; n < 48; ++n) {
            const std::string id = "tie-" + std::to_string((n * 29) % 48 + 100);
            // Every item repeats one header on pages 0, 2 and 4 (a group's vector for every fourth item), with
            // a body chunk between; the repeats are stored in an order unlike their pages.
            const auto header = n % 4 == 0 ? groups[static_cast<std::size_t>(n / 4) % groups.size()] : randomVector();
            // The ordinal is also the page. Page 4 is stored first, so the repeat with the lowest
            // record id is not the one with the lowest page, and a choice by the wrong order would
            // name another page.
            for (int ordinal : {4, 0, 1, 2, 3}) {
                const std::string chunk = id + "-c" + std::to_string(ordinal);
                c.execute("INSERT INTO chunks (id, item_id, parsed_document_id, content_version, ordinal, character_start,"
                          " character_end, token_count, chunk_text, source_hash, created_at, page_start, page_end)"
                          " VALUES (?1, ?2, 'doc-' || ?2, 1, ?3, 0, 1, 1, 'text of ' || ?1, 'h', 1, ?3, ?3)",
                          chunk, id, ordinal);
                // The even ordinals 0, 2 and 4 share the header's vector and tie exactly; 1 and 3
                // are the body chunks with vectors of their own.
                const auto blob = embeddingBlob(ordinal % 2 == 0 ? header : randomVector());
                c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                          " source_hash, embedding_blob, created_at) VALUES (?, ?, 1, 'chunk', ?, 'h', ?, 1)",
                          generation, id, chunk, blob);
                c.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (?, ?, ?)",
                          c.lastInsertRowID(), generation, blob);
            }
        }
    });
    // The statement of the vector query, run over every record at once.
    const auto plain = [&](const std::vector<float>& query, int limit) {
        std::vector<SemanticSearchResult> hits;
        store->database().read([&](sqlite::Connection& c) {
            // SQLite takes target_id from a row that supplies the minimum. Among equal minima the
            // choice follows the order in which rows are read, and that choice is what the store
            // has to reproduce. LIMIT -1 sets no limit, and the language bonus does not apply to
            // chunks.
            auto s = c.prepare(
                "WITH scored AS (SELECT e.item_id AS item_id, e.target_id AS target_id,"
                " vec_distance_cosine(e.embedding_blob, ?) - CASE WHEN e.target_kind = 'item' AND e.source_language_code = ?"
                " THEN 0.01 ELSE 0 END AS score FROM embedding_records e JOIN items i ON i.id = e.item_id"
                " AND i.content_version = e.content_version WHERE e.generation_id = ? AND e.target_kind = ?"
                " AND i.trashed_at IS NULL AND (e.target_kind <> 'item' OR i.item_embedding_stale = 0) LIMIT -1),"
                " ranked AS (SELECT item_id, MIN(score) AS distance, target_id FROM scored GROUP BY item_id"
                " ORDER BY distance ASC, item_id ASC LIMIT ?) SELECT i.*, r.distance AS search_distance,"
                " c.chunk_text AS search_chunk_text, c.page_start AS search_page_start FROM ranked r"
                " JOIN items i ON i.id = r.item_id LEFT JOIN chunks c ON c.id = r.target_id AND ? = 'chunk'"
                " ORDER BY r.distance ASC, i.id ASC");
            // "chunk" is bound twice: once to select the records and once to allow the join that
            // fetches the chunk's text and page.
            s.bindAll(embeddingBlob(query), VaultStore::summaryLanguageCode(), generation, std::string("chunk"),
                      std::max(limit, 1), std::string("chunk"));
            while (s.step()) {
                SemanticSearchResult hit;
                hit.item = VaultItem::fromRow(s.row());
                hit.distance = s.row().get<double>("search_distance");
                hit.matchKind = SemanticSearchResult::MatchKind::semantic;
                hit.matchedText = s.row().get<std::optional<std::string>>("search_chunk_text");
                // The page is set only when the column holds one, so a missing page stays apart
                // from page 0.
                if (auto page = s.row().get<std::optional<std::int64_t>>("search_page_start")) hit.pageIndex = static_cast<int>(*page);
                hits.push_back(std::move(hit));
            }
        });
        return hits;
    };
    // Used for the failure message alone: one line per hit with item, text and page, which makes a
    // wrongly chosen chunk easy to spot.
    const auto describe = [](const std::vector<SemanticSearchResult>& hits) {
        std::string text;
        for (const auto& hit : hits)
            text += hit.item.id + " " + hit.matchedText.value_or("-") + " p" +
                    (hit.pageIndex ? std::to_string(*hit.pageIndex) : "-") + "\n";
        return text;
    };
    const std::vector<float> queries[] = {groups[0], groups[2], randomVector()};
    for (std::size_t q = 0; q < std::size(queries); ++q) {
        // groups[0] belongs to three items, tie-100, tie-104 and tie-108, all at the same distance
        // from the first query. Limits 1 and 2 cut through this tie, so limit 2 must give tie-100
        // and tie-104 and leave out tie-108.
        for (int limit : {1, 2, 3, 10, 80}) {
            const auto expected = plain(queries[q], limit);
            ASSERT_FALSE(expected.empty());
            const auto actual = store->semanticSearch(queries[q], std::nullopt, limit).second;
            // Equality covers the text and page of a hit too, so naming another chunk with the
            // same distance counts as a difference.
            EXPECT_EQ(actual, expected) << "query " << q << " limit " << limit << "\nactual:\n"
                                        << describe(actual) << "expected:\n" << describe(expected);
        }
    }
}
