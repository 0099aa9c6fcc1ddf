/*
 * Builds query plans by hand and checks three things about them: their JSON form, the rules of
 * `validate`, and equality. The JSON tests write a plan with `toJSON` or `encode`, then compare
 * the text and read it back with `decode`; damaged input must end in `QueryPlanDecodingError`. The
 * validation test works from a table in which a row changes a small plan and names the expected
 * error, or none. Reading and validating are separate steps here, so a plan that decodes is not
 * thereby shown to be valid.
 */
#include <functional>

#include "tests/index-query/QueryTestSupport.hpp"

namespace tessaril::query::testing {
namespace {

using json = nlohmann::json;
using Error = Q::ValidationError;

// Sets all twelve filters as well as the sort and a confirmation, so a key lost in writing or
// reading shows up in the round trip. A filter added to the plan type should be set here too, and
// the counts in the tests below raised. The strict-reading test also erases and overwrites parts
// of this plan, so it relies on the date, tag, size and confirmation being present.
Q fullPlan() {
    Q plan;
    plan.version = 2;
    plan.source = Q::Source::voice;
    plan.originalText = "上周的照片";
    plan.normalizedText = "上周的照片";
    plan.semanticQuery = "旅行";
    auto& f = plan.filters;
    f.fileKind = Q::FileKind::image;
    f.fileFormat = "jpeg";
    // A half-open range: the first instant belongs to it and the second does not. These two
    // midnights therefore cover exactly the seven days from 23 February to 1 March.
    f.date = Q::DateRange{Q::DateField::createdAt, "2026-02-23T00:00:00+08:00", "2026-03-02T00:00:00+08:00"};
    f.timeOfDay = Q::TimeOfDay{Q::DateField::createdAt, Q::DayPeriod::lateNight, "Asia/Shanghai"};
    f.tag = Q::TagFilter{Q::TagMatch::any, {"t1", "t2"}};
    // One bound stays open on purpose, to show how a missing inner member is written. The image
    // dimensions below leave out the height for the same reason.
    f.sizeBytes = Q::ByteRange{1024, std::nullopt};
    f.importanceDisplay = Q::ImportanceFilter{Q::Comparison::gte, 7};
    // An explicit false differs from an unset filter: it asks for files that are not favorites. A
    // writer that tested the value rather than its presence would lose it here.
    f.favorite = false;
    f.requiredText = std::vector<std::string>{"甲", "乙"};
    f.folder = Q::FolderFilter{"inbox/2026", false};
    f.filename = Q::FilenameFilter{Q::NameMatch::prefix, "2024"};
    f.imageDimensions = Q::ImageDimensionsFilter{1920, std::nullopt, Q::ImageOrientation::landscape};
    plan.sort = Q::Sort{Q::SortField::sizeBytes, Q::Direction::asc};
    plan.status = Q::Status::needsConfirmation;
    // Status and confirmations go together: validation rejects a ready plan that carries a
    // confirmation and an unsupported plan that has none.
    plan.needsConfirmation = {{"按名称排序", "排序方向不明确", {"从高到低", "从低到高"}}};
    return plan;
}

TEST(QueryPlanJSONTest, FullPlanRoundTripsWithEveryKey) {
    const Q plan = fullPlan();
    const json written = query_json::toJSON(plan);
    // Nine top-level keys: version, source, three texts, filters, sort, status and confirmations.
    // The count also catches an extra key, which the round trip alone would miss because reading
    // ignores unknown keys.
    EXPECT_EQ(written.size(), 9u);
    EXPECT_EQ(written["filters"].size(), 12u);
    EXPECT_EQ(written["status"], "needs_confirmation");
    EXPECT_EQ(written["source"], "voice");
    EXPECT_EQ(written["filters"]["importanceDisplay"]["operator"], "gte");
    // Inside a filter an open bound is left out, not written as null. Comparing the whole object
    // proves that `toExclusive` is absent. This differs from an unset filter, whose key stays with
    // a null value.
    EXPECT_EQ(written["filters"]["sizeBytes"], (json{{"fromInclusive", 1024}}));
    EXPECT_EQ(written["filters"]["imageDimensions"], (json{{"minWidth", 1920}, {"orientation", "landscape"}}));
    // Goes through text rather than the JSON value above, so escaping and the non-ASCII strings
    // are covered too.
    EXPECT_EQ(query_json::decode(query_json::encode(plan)), plan);
}

// The opposite of the full plan: with no sort and no filter set, the keys must still be there,
// holding null, and null must read back as unset.
TEST(QueryPlanJSONTest, AbsentMembersAreWrittenAsNullAndReadBack) {
    Q plan;
    plan.originalText = "x";
    plan.status = Q::Status::needsConfirmation;
    plan.needsConfirmation = {{"x", "请输入搜索内容", {}}};
    const json written = query_json::toJSON(plan);
    // This has to be an assertion that stops the test: `written` is const, and nlohmann's const
    // `operator[]` has undefined behaviour for a missing key.
    ASSERT_TRUE(written.contains("sort"));
    EXPECT_TRUE(written["sort"].is_null());
    for (const auto& [key, value] : written["filters"].items()) EXPECT_TRUE(value.is_null()) << key;
    // The loop above would pass on an empty object, so the count is what proves that the twelve
    // keys were written.
    EXPECT_EQ(written["filters"].size(), 12u);
    EXPECT_EQ(query_json::decode(written.dump()), plan);

    // A range that is set but has no bounds becomes an empty object, distinct from the null of an
    // unset range. Writing accepts it; it is `validate` that rejects it, as the "size no bound"
    // row shows.
    Q::ByteRange neither;
    Q withEmptyRange = plan;
    withEmptyRange.filters.sizeBytes = neither;
    EXPECT_EQ(query_json::toJSON(withEmptyRange)["filters"]["sizeBytes"], json::object());
}

// Marks the line between tolerated and rejected input. Optional parts may be missing and unknown
// keys are skipped, but required keys, value types and enum spellings must be exact.
TEST(QueryPlanJSONTest, ReadingIsStrict) {
    const json base = query_json::toJSON(fullPlan());
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        bool reads;
    };
    // Each row spoils the full plan in one respect, so a failure points to one cause. The status
    // row uses the C++ spelling `needsConfirmation`, while the JSON spelling is
    // `needs_confirmation`. The kind row differs from a valid value only by its upper case. The
    // favorite row shows that 1 is not taken as true.
    const std::vector<Row> rows = {
        {"empty filters object", [](json& j) { j["filters"] = json::object(); }, true},
        {"sort missing", [](json& j) { j.erase("sort"); }, true},
        {"unknown keys ignored", [](json& j) { j["extra"] = 1; j["filters"]["other"] = "x"; }, true},
        {"missing needsConfirmation", [](json& j) { j.erase("needsConfirmation"); }, false},
        {"missing filters", [](json& j) { j.erase("filters"); }, false},
        {"version as text", [](json& j) { j["version"] = "2"; }, false},
        {"version as fraction", [](json& j) { j["version"] = 2.5; }, false},
        {"unknown status", [](json& j) { j["status"] = "needsConfirmation"; }, false},
        {"unknown kind", [](json& j) { j["filters"]["fileKind"] = "IMAGE"; }, false},
        {"date without field", [](json& j) { j["filters"]["date"].erase("field"); }, false},
        {"tag ids not strings", [](json& j) { j["filters"]["tag"]["ids"] = json::array({1}); }, false},
        {"favorite as number", [](json& j) { j["filters"]["favorite"] = 1; }, false},
        {"size bound as text", [](json& j) { j["filters"]["sizeBytes"]["toExclusive"] = "9"; }, false},
        {"confirmation without options", [](json& j) { j["needsConfirmation"][0].erase("options"); }, false},
    };
    for (const auto& row : rows) {
        // A fresh copy for each row; otherwise the changes would pile up and later rows would fail
        // because of earlier ones.
        json changed = base;
        row.change(changed);
        if (row.reads) {
            EXPECT_NO_THROW(query_json::decode(changed.dump())) << row.name;
        } else {
            EXPECT_THROW(query_json::decode(changed.dump()), QueryPlanDecodingError) << row.name;
        }
    }
    // Text that is not JSON at all must surface as the same exception type as a wrong member, so
    // callers need not handle the JSON library's own parse errors.
    EXPECT_THROW(query_json::decode("{not json"), QueryPlanDecodingError);
    // Not throwing is not enough for an empty filters object: the result must also equal default
    // filters, with nothing filled in.
    json empty = base;
    empty["filters"] = json::object();
    EXPECT_EQ(query_json::decode(empty.dump()).filters, Q::Filters{});
}

// Turns the exception from `validate` into a value, so that valid and invalid plans fit one table.
// Nothing returned means the plan passed. Another exception type is not caught and makes the test
// fail.
std::optional<Error> validationOf(const Q& plan) {
    try {
        plan.validate();
        return std::nullopt;
    } catch (const Q::ValidationFailure& failure) {
        return failure.error;
    }
}

// Rows sit on both sides of a limit where there is one: 128 characters pass and 129 fail, eight
// required texts pass and nine fail, a width of 100000 passes and 100001 fails.
TEST(QueryPlanJSONTest, ValidationTable) {
    // A minimal valid plan, as the first row confirms. Its default version must be one that allows
    // folders and file names, since rows that use them expect no version error; version 1 refuses
    // both.
    Q ready;
    ready.originalText = "合同";
    struct Row {
        const char* name;
        std::function<void(Q&)> change;
        std::optional<Error> expected;
    };
    const std::string c128(128, 'a');
    // Repeats a whole character, which may be several bytes or code points long. 128 times "合" is
    // 384 bytes, and 128 times "e" with a combining accent is 256 code points, yet both are
    // accepted. The limit thus counts characters as a reader sees them.
    const auto repeated = [](std::string_view unit, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += unit;
        return text;
    };
    // Dates are compared as instants: 10:00 at +08:00 equals 02:00Z, so that range is empty and
    // rejected, while midnight Z to the next midnight at +08:00 still spans 16 hours. Surrounding
    // spaces count towards a text's length, so 127 letters between two spaces make 129. A size may
    // start at 0 but not end there, because the upper bound is exclusive. Lambdas with `[&]` refer
    // to the locals above, so the table must not outlive this function.
    const std::vector<Row> rows = {
        {"plain ready plan", [](Q&) {}, std::nullopt},
        {"version 1 with folder", [](Q& p) { p.version = 1; p.filters.folder = Q::FolderFilter{"a", true}; }, Error::unknownVersion},
        {"version 1 plain", [](Q& p) { p.version = 1; p.filters.fileKind = Q::FileKind::pdf; }, std::nullopt},
        {"version 3", [](Q& p) { p.version = 3; }, Error::unknownVersion},
        {"blank ready text", [](Q& p) { p.originalText = "  \n "; }, Error::emptyInput},
        {"ready with confirmation", [](Q& p) { p.needsConfirmation = {{"a", "b", {}}}; }, Error::invalidStatus},
        {"unsupported without confirmation", [](Q& p) { p.status = Q::Status::unsupported; }, Error::invalidStatus},
        {"same instant", [](Q& p) { p.filters.date = Q::DateRange{Q::DateField::any, "2026-03-04T10:00:00+08:00", "2026-03-04T02:00:00Z"}; }, Error::invalidDate},
        {"fractional seconds", [](Q& p) { p.filters.date = Q::DateRange{Q::DateField::any, "2026-03-04T00:00:00.5Z", "2026-03-05T00:00:00Z"}; }, Error::invalidDate},
        {"Z and offset", [](Q& p) { p.filters.date = Q::DateRange{Q::DateField::any, "2026-03-04T00:00:00Z", "2026-03-05T00:00:00+08:00"}; }, std::nullopt},
        {"unknown zone", [](Q& p) { p.filters.timeOfDay = Q::TimeOfDay{Q::DateField::any, Q::DayPeriod::noon, "Mars/Base"}; }, Error::invalidTimeOfDay},
        {"empty zone", [](Q& p) { p.filters.timeOfDay = Q::TimeOfDay{Q::DateField::any, Q::DayPeriod::noon, ""}; }, Error::invalidTimeOfDay},
        {"time field differs from date field", [](Q& p) {
             // The date range is valid by itself, so the error can only come from the mismatch:
             // both filters must look at the same date field.
             p.filters.date = Q::DateRange{Q::DateField::createdAt, "2026-03-04T00:00:00Z", "2026-03-05T00:00:00Z"};
             p.filters.timeOfDay = Q::TimeOfDay{Q::DateField::modifiedAt, Q::DayPeriod::noon, "Asia/Shanghai"}; }, Error::invalidTimeOfDay},
        {"no tag ids", [](Q& p) { p.filters.tag = Q::TagFilter{Q::TagMatch::all, {}}; }, Error::invalidTag},
        {"empty tag id", [](Q& p) { p.filters.tag = Q::TagFilter{Q::TagMatch::all, {"a", ""}}; }, Error::invalidTag},
        {"size from 0", [](Q& p) { p.filters.sizeBytes = Q::ByteRange{0, std::nullopt}; }, std::nullopt},
        {"size upper 0", [](Q& p) { p.filters.sizeBytes = Q::ByteRange{std::nullopt, 0}; }, Error::invalidSize},
        {"size 5 to 5", [](Q& p) { p.filters.sizeBytes = Q::ByteRange{5, 5}; }, Error::invalidSize},
        {"size no bound", [](Q& p) { p.filters.sizeBytes = Q::ByteRange{}; }, Error::invalidSize},
        {"importance -1", [](Q& p) { p.filters.importanceDisplay = Q::ImportanceFilter{Q::Comparison::gt, -1}; }, Error::invalidImportance},
        {"importance 11", [](Q& p) { p.filters.importanceDisplay = Q::ImportanceFilter{Q::Comparison::lt, 11}; }, Error::invalidImportance},
        {"importance 10", [](Q& p) { p.filters.importanceDisplay = Q::ImportanceFilter{Q::Comparison::eq, 10}; }, std::nullopt},
        {"jpeg with image", [](Q& p) { p.filters.fileKind = Q::FileKind::image; p.filters.fileFormat = "jpeg"; }, std::nullopt},
        {"jpeg with document", [](Q& p) { p.filters.fileKind = Q::FileKind::document; p.filters.fileFormat = "jpeg"; }, Error::invalidFileFormat},
        {"JPEG spelling", [](Q& p) { p.filters.fileKind = Q::FileKind::image; p.filters.fileFormat = "JPEG"; }, Error::invalidFileFormat},
        {"format without kind", [](Q& p) { p.filters.fileFormat = "png"; }, Error::invalidFileFormat},
        {"numbers with excel", [](Q& p) { p.filters.fileKind = Q::FileKind::excel; p.filters.fileFormat = "numbers"; }, Error::invalidFileFormat},
        {"nine required texts", [](Q& p) { p.filters.requiredText = std::vector<std::string>(9, "a"); }, Error::invalidRequiredText},
        {"required 128", [&](Q& p) { p.filters.requiredText = std::vector<std::string>{c128}; }, std::nullopt},
        {"required 129 by a space", [&](Q& p) { p.filters.requiredText = std::vector<std::string>{c128 + " "}; }, Error::invalidRequiredText},
        {"required blank", [](Q& p) { p.filters.requiredText = std::vector<std::string>{"  "}; }, Error::invalidRequiredText},
        {"folder dotdot", [](Q& p) { p.filters.folder = Q::FolderFilter{"a/../b", true}; }, Error::invalidFolder},
        {"folder dot", [](Q& p) { p.filters.folder = Q::FolderFilter{"a/./b", true}; }, Error::invalidFolder},
        {"folder absolute", [](Q& p) { p.filters.folder = Q::FolderFilter{"/a", true}; }, Error::invalidFolder},
        {"folder double slash", [](Q& p) { p.filters.folder = Q::FolderFilter{"a//b", true}; }, std::nullopt},
        {"file name 129", [&](Q& p) { p.filters.filename = Q::FilenameFilter{Q::NameMatch::exact, c128 + "b"}; }, Error::invalidFilename},
        {"file name empty", [](Q& p) { p.filters.filename = Q::FilenameFilter{Q::NameMatch::exact, ""}; }, Error::invalidFilename},
        {"orientation only", [](Q& p) { p.filters.imageDimensions = Q::ImageDimensionsFilter{{}, {}, Q::ImageOrientation::square}; }, std::nullopt},
        {"orientation with document", [](Q& p) {
             // The same orientation filter passes in the row above without a kind, which shows
             // that the document kind causes the error.
             p.filters.fileKind = Q::FileKind::document;
             p.filters.imageDimensions = Q::ImageDimensionsFilter{{}, {}, Q::ImageOrientation::square}; }, Error::invalidImageDimensions},
        {"width 100001", [](Q& p) { p.filters.imageDimensions = Q::ImageDimensionsFilter{100001, {}, {}}; }, Error::invalidImageDimensions},
        {"width 100000", [](Q& p) { p.filters.imageDimensions = Q::ImageDimensionsFilter{100000, {}, {}}; }, std::nullopt},
        {"no dimension", [](Q& p) { p.filters.imageDimensions = Q::ImageDimensionsFilter{}; }, Error::invalidImageDimensions},
        {"version 2 with file name", [](Q& p) { p.filters.filename = Q::FilenameFilter{Q::NameMatch::exact, "a"}; }, std::nullopt},
        {"version 1 with file name", [](Q& p) { p.version = 1; p.filters.filename = Q::FilenameFilter{Q::NameMatch::exact, "a"}; }, Error::unknownVersion},
        {"bound without zone", [](Q& p) { p.filters.date = Q::DateRange{Q::DateField::any, "2026-03-04T00:00:00", "2026-03-05T00:00:00Z"}; }, Error::invalidDate},
        {"md with word", [](Q& p) { p.filters.fileKind = Q::FileKind::word; p.filters.fileFormat = "md"; }, Error::invalidFileFormat},
        {"docx without kind", [](Q& p) { p.filters.fileFormat = "docx"; }, Error::invalidFileFormat},
        {"pdf with pdf", [](Q& p) { p.filters.fileKind = Q::FileKind::pdf; p.filters.fileFormat = "pdf"; }, Error::invalidFileFormat},
        {"pdf with document", [](Q& p) { p.filters.fileKind = Q::FileKind::document; p.filters.fileFormat = "pdf"; }, Error::invalidFileFormat},
        {"tiff with image", [](Q& p) { p.filters.fileKind = Q::FileKind::image; p.filters.fileFormat = "tiff"; }, std::nullopt},
        {"required 127 between spaces", [](Q& p) { p.filters.requiredText = std::vector<std::string>{" " + std::string(127, 'a') + " "}; }, Error::invalidRequiredText},
        {"required 128 Han characters", [&](Q& p) { p.filters.requiredText = std::vector<std::string>{repeated("合", 128)}; }, std::nullopt},
        {"required 129 Han characters", [&](Q& p) { p.filters.requiredText = std::vector<std::string>{repeated("合", 129)}; }, Error::invalidRequiredText},
        {"eight required texts", [](Q& p) { p.filters.requiredText = std::vector<std::string>(8, "a"); }, std::nullopt},
        {"folder leading dot", [](Q& p) { p.filters.folder = Q::FolderFilter{"./x", true}; }, Error::invalidFolder},
        {"folder doubled and trailing slash", [](Q& p) { p.filters.folder = Q::FolderFilter{"Projects//2024/", true}; }, std::nullopt},
        {"folder empty", [](Q& p) { p.filters.folder = Q::FolderFilter{"", true}; }, Error::invalidFolder},
        {"folder dots inside a name", [](Q& p) { p.filters.folder = Q::FolderFilter{"a/..b/c.", true}; }, std::nullopt},
        {"file name 128 accented characters", [&](Q& p) { p.filters.filename = Q::FilenameFilter{Q::NameMatch::exact, repeated("e\u0301", 128)}; }, std::nullopt},
        {"height 0", [](Q& p) { p.filters.imageDimensions = Q::ImageDimensionsFilter{{}, 0, {}}; }, Error::invalidImageDimensions},
        {"dimensions with pdf", [](Q& p) {
             p.filters.fileKind = Q::FileKind::pdf;
             p.filters.imageDimensions = Q::ImageDimensionsFilter{10, {}, {}}; }, Error::invalidImageDimensions},
        // Several rules broken: the earliest rule in the checking order names the error.
        {"version and blank text", [](Q& p) { p.version = 3; p.originalText = " "; }, Error::unknownVersion},
        {"blank text and confirmation", [](Q& p) { p.originalText = " "; p.needsConfirmation = {{"a", "b", {}}}; }, Error::emptyInput},
        {"date and tag", [](Q& p) {
             // Both filters are broken, and the date is reported, so it is checked before the tag.
             p.filters.date = Q::DateRange{Q::DateField::any, "x", "y"};
             p.filters.tag = Q::TagFilter{Q::TagMatch::all, {}}; }, Error::invalidDate},
        {"importance and size", [](Q& p) {
             // Importance is set first but size is reported: the order of the checks decides, not
             // the order of assignment.
             p.filters.importanceDisplay = Q::ImportanceFilter{Q::Comparison::eq, 11};
             p.filters.sizeBytes = Q::ByteRange{}; }, Error::invalidSize},
        {"required text and format", [](Q& p) {
             // The file format is checked before the required texts, although nine of them would
             // also be an error.
             p.filters.requiredText = std::vector<std::string>(9, "a");
             p.filters.fileFormat = "png"; }, Error::invalidFileFormat},
        {"dimensions and file name", [](Q& p) {
             // The file name is checked before the image dimensions. Moving a check inside
             // `validate` changes the error a caller sees and breaks one of these rows.
             p.filters.imageDimensions = Q::ImageDimensionsFilter{};
             p.filters.filename = Q::FilenameFilter{Q::NameMatch::exact, ""}; }, Error::invalidFilename},
    };
    for (const auto& row : rows) {
        // Copied for each row, so that a row starts from the valid plan and shows the effect of
        // its own change.
        Q plan = ready;
        row.change(plan);
        EXPECT_EQ(validationOf(plan), row.expected) << row.name;
    }
}

TEST(QueryPlanJSONTest, EqualityFollowsMembersAndCanonicalText) {
    Q a = fullPlan();
    Q b = a;
    // The same word in two encodings: one code point for the accented letter here, a plain "e"
    // followed by a combining accent below. A byte comparison would call them different.
    b.semanticQuery = "caf\u00e9";
    a.semanticQuery = "cafe\u0301";
    EXPECT_EQ(a, b);
    // The same two ids in reverse order make the filters unequal, even with match `any`. Code that
    // compares plans therefore has to build the ids in a fixed order.
    b.filters.tag->ids = {"t2", "t1"};
    EXPECT_NE(a.filters, b.filters);
    // An unset list and a set but empty list are different values, so equality must look at
    // presence before contents.
    Q::Filters none, empty;
    empty.requiredText = std::vector<std::string>{};
    EXPECT_NE(none, empty);
    Q c = a;
    c.needsConfirmation.push_back({"x", "y", {}});
    // Both plans end up with the same two confirmations, here with the added one first and in `d`
    // with it last. Only the order differs, and that is enough to make them unequal.
    std::reverse(c.needsConfirmation.begin(), c.needsConfirmation.end());
    Q d = a;
    d.needsConfirmation.push_back({"x", "y", {}});
    EXPECT_NE(c, d);
}

}  // namespace
}  // namespace tessaril::query::testing
