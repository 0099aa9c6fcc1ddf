/*
 * Checks that database rows turn into record values, that enumerations map to and from their
 * stored texts, and that small record helpers format dates, titles and progress. The decoding
 * tests build a row with a scratch table or a bare SELECT of literals, pass it through the
 * record's `fromRow`, and compare fields or whole records. They vary column order and missing or
 * NULL columns, because decoding depends on names and not on positions. Tests that read the
 * interface language or the default settings first set up an XDG sandbox and then write
 * `appLanguage`. The clock in the progress test is fake, so its timing is exact.
 */
#include "vault/Records.hpp"

#include <gtest/gtest.h>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/index/IndexRecords.hpp"
#include "vault/organisation/OrganisationRecords.hpp"
#include "vault/sqlite/Database.hpp"

using namespace tessaril;
using namespace std::chrono_literals;

// The single row mixes filled and NULL columns, so one decode shows both paths: NULL text becomes
// an empty string or "pending", NULL `views` becomes 0, and a NULL creation time stays absent. Any
// nonzero `favorite` should count as true, which is why the row stores 7 and not 1.
TEST(VaultItemRecord, DecodesByColumnNameWithDefaultsForNulls) {
    test::TempDir dir;
    sqlite::Connection connection(dir / "scratch.sqlite", sqlite::Connection::OpenMode::readWriteCreate);
    // Columns in another order, with an extra one: decoding goes by name.
    connection.executeScript(
        "CREATE TABLE t (extra TEXT, index_status TEXT, parse_status TEXT, last_opened_at INTEGER, views INTEGER, "
        "favorite INTEGER, meaning_updated_at INTEGER, meaning TEXT, updated_at INTEGER, imported_at INTEGER, "
        "captured_at INTEGER, file_modified_at INTEGER, file_created_at INTEGER, content_version INTEGER, "
        "managed_path TEXT, size_bytes INTEGER, file_extension TEXT, name TEXT, item_kind TEXT, id TEXT);"
        "INSERT INTO t VALUES ('x', NULL, NULL, NULL, NULL, 7, NULL, NULL, 20, 10, NULL, 1700000000000, NULL, 3, "
        "'inbox/report.final.PDF', 5000000000, 'pdf', 'report.final.PDF', 'file', 'id-1');");
    auto items = connection.fetchAll("SELECT * FROM t", [](const sqlite::Row& row) { return VaultItem::fromRow(row); });
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items[0];
    EXPECT_EQ(item.id, "id-1");
    // Five billion does not fit in 32 bits, so this fails if the size is narrowed anywhere between
    // SQLite and the field.
    EXPECT_EQ(item.sizeBytes, 5'000'000'000);
    EXPECT_EQ(item.contentVersion, 3);
    EXPECT_EQ(item.fileModifiedAt, 1'700'000'000'000);
    EXPECT_EQ(item.fileCreatedAt, std::nullopt);
    EXPECT_EQ(item.meaning, "");
    EXPECT_EQ(item.views, 0);
    EXPECT_EQ(item.parseStatus, "pending");
    EXPECT_EQ(item.indexStatus, "pending");
    EXPECT_TRUE(item.isFavorite);
    // The stored `file_extension` is 'pdf', yet the result is ".PDF": the text comes from the name
    // after its last dot, with its case kept.
    EXPECT_EQ(item.dottedExtension(), ".PDF");
    // The store's own column list, alone or behind another column, decodes to the same item.
    for (const std::string& columns : {std::string(kVaultItemColumns), "extra, " + std::string(kVaultItemColumns)}) {
        // Putting `extra` in front shifts each of the item's columns by one place. A decoder that
        // used positions would pass the first round of this loop and fail the second.
        auto again = connection.fetchAll("SELECT " + columns + " FROM t",
                                         [](const sqlite::Row& row) { return VaultItem::fromRow(row); });
        ASSERT_EQ(again.size(), 1u);
        // Compares whole items, so a column missing from `kVaultItemColumns` shows up here even
        // when no single expectation above covers it.
        EXPECT_EQ(again[0], item) << columns;
    }

    // A NULL in a required column is a broken invariant, reported as an error.
    connection.executeScript("UPDATE t SET name = NULL");
    // `name` has no default, unlike `meaning` or `views`, so decoding must throw instead of
    // returning an item with an empty name.
    EXPECT_THROW(connection.fetchAll("SELECT * FROM t", [](const sqlite::Row& row) { return VaultItem::fromRow(row); }),
                 sqlite::DatabaseError);
}

// Covers names with no dot, one dot, a leading dot and several dots. ".hidden" has no extension,
// since its only dot begins the name, and "archive.tar.gz" gives just the last part, ".gz".
TEST(VaultItemRecord, DottedExtensionAndShortDate) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    // Time zero is midnight UTC. In a zone west of Greenwich it would still be 31 December 1969,
    // so the zone must be fixed before `modifiedDateShortText` formats it.
    environment.set("TZ", "UTC");
    VaultItem item;
    for (auto [name, dotted] : {std::pair{"notes", ""}, std::pair{"a.md", ".md"}, std::pair{".hidden", ""},
                                std::pair{"archive.tar.gz", ".gz"}}) {
        item.name = name;
        EXPECT_EQ(item.dottedExtension(), dotted) << name;
    }
    // No modification time is set yet, and the text for an absent date is empty.
    EXPECT_EQ(item.modifiedDateShortText(), "");
    // Zero is a real time here, not a mark for "no date"; the two cases must stay apart.
    item.fileModifiedAt = 0;
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    EXPECT_EQ(item.modifiedDateShortText(), "1970/1/1");
    // 365 days of 86,400,000 ms make 31,536,000,000 ms, which is 1 January 1971 because 1970 was
    // not a leap year. The `LL` suffix matters: the product overflows a 32-bit int.
    EXPECT_EQ(formatVaultShortDate(86'400'000LL * 365, "en-US", "UTC"), "1/1/71");
    auto longText = formatVaultDateTime(0, "en-US", "UTC");
    // Looks for the date and the time separately, so the words or spaces the formatter puts
    // between them do not matter. Midnight reads "12:00:00" on the English twelve-hour clock.
    EXPECT_NE(longText.find("January 1, 1970"), std::string::npos) << longText;
    EXPECT_NE(longText.find("12:00:00"), std::string::npos) << longText;
    EXPECT_EQ(formatVaultDateTime(std::nullopt, "en-US", "UTC"), "");
}

// The stored texts are a format of their own: "waiting_model" is accepted, while the C++ case name
// "waitingModel" gives no value. Renaming an enumerator must therefore leave its raw value
// unchanged, or rows already written can no longer be read.
TEST(RecordEnumerations, RawValuesRoundTripAndRejectCaseNames) {
    EXPECT_EQ(summaryStatusFromRawValue("waiting_model"), ItemSummaryState::Status::waitingModel);
    EXPECT_EQ(summaryStatusFromRawValue("waitingModel"), std::nullopt);
    EXPECT_EQ(rawValue(ItemSummaryState::Status::notNeededEmpty), "not_needed_empty");
    EXPECT_EQ(itemLinkKindFromRawValue("semantic"), ItemLink::Kind::semantic);
    EXPECT_EQ(placementLocationFromRawValue("stash"), GraphItemPlacement::Location::stash);
    EXPECT_EQ(browserSortDirectionFromRawValue("descending"), BrowserSortDirection::descending);
    std::vector<std::string> fileFields;
    for (auto field : allFileBrowserSortFields()) {
        fileFields.emplace_back(rawValue(field));
        // Feeding each raw value back must give the same field, which also fails if two fields
        // share a text.
        EXPECT_EQ(fileBrowserSortFieldFromRawValue(rawValue(field)), field);
    }
    // Pins the order as well as the texts, so inserting or moving a field in
    // `allFileBrowserSortFields` breaks this expectation.
    EXPECT_EQ(fileFields, (std::vector<std::string>{"manual", "name", "modifiedAt", "createdAt", "size", "kind"}));
    EXPECT_EQ(allTrashBrowserSortFields().size(), 2u);
    EXPECT_EQ(trashBrowserSortFieldFromRawValue("deletedAt"), TrashBrowserSortField::deletedAt);
}

// The language is changed between calls in one process, so a title that was looked up once and
// kept would fail at the second expectation.
TEST(RecordEnumerations, SortFieldTitlesFollowTheLanguage) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    EXPECT_EQ(title(FileBrowserSortField::modifiedAt), "Date Modified");
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hant-TW");
    EXPECT_EQ(title(FileBrowserSortField::createdAt), "建立時間");
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    EXPECT_EQ(title(FileBrowserSortField::manual), "手动排序");
}

// Time moves only through `clock.advance`, so the limits can be tested to the millisecond without
// sleeping.
TEST(ImportCopyCallback, ForwardsAtMostEveryTenthOfASecond) {
    platform::FakeClock clock;
    std::vector<std::int64_t> forwarded;
    ImportCopyCallback callback([&](std::int64_t bytes) { forwarded.push_back(bytes); }, clock);
    // These reports fall at 0, 1, ... 49 ms. The first goes through at once, and the other 49 come
    // less than 100 ms after it and are dropped.
    for (int i = 1; i <= 50; ++i) {
        callback.reportCopiedBytes(i);
        clock.advance(1ms);
    }
    EXPECT_EQ(forwarded, (std::vector<std::int64_t>{1}));
    clock.advance(50ms);  // 100 ms after the first report
    // Exactly 100 ms after the forwarded report is already enough; the limit is inclusive.
    callback.reportCopiedBytes(100);
    clock.advance(99ms);
    // Comes 99 ms after the last forwarded report and is dropped. The callback does not send it
    // later by itself, so a receiver cannot count on seeing the final byte count.
    callback.reportCopiedBytes(101);
    EXPECT_EQ(forwarded, (std::vector<std::int64_t>{1, 100}));
}

// A parsed-document row decodes by column name; NULL page count and structure are absent, all else required.
TEST(ParsedDocumentRecord, DecodesByNameWithAbsentPageCountAndStructure) {
    test::TempDir dir;
    sqlite::Connection connection(dir / "scratch.sqlite", sqlite::Connection::OpenMode::readWriteCreate);
    // Any SELECT that yields suitably named columns can stand in for a stored row, so no table is
    // needed.
    const auto decode = [&](const std::string& sql) {
        return connection.fetchAll(sql, [](const sqlite::Row& row) { return ParsedDocument::fromRow(row); });
    };
    // Holds the eight columns that do not vary. Each query puts the other five in front, so the
    // row order differs from the order of the record's fields.
    const std::string tail = ", 'h' AS source_hash, 'und' AS language_code, 'text' AS plain_text, '2.0' AS parser_version,"
                             " 'pdf_text' AS parser_kind, 3 AS content_version, 'item' AS item_id, 'doc' AS id";
    const auto bare = decode("SELECT 42 AS created_at, 0.5 AS quality_score, 4 AS character_count, NULL AS page_count,"
                             " NULL AS structured_json" + tail);
    ASSERT_EQ(bare.size(), 1u);
    // The braces fill the record in field order, so this line also fixes that order: adding or
    // moving a field in `ParsedDocument` means changing it here.
    EXPECT_EQ(bare[0], (ParsedDocument{"doc", "item", 3, "pdf_text", "2.0", "text", "und", std::nullopt, 4, 0.5,
                                       std::nullopt, "h", 42}));
    const auto full = decode("SELECT 42 AS created_at, 1 AS quality_score, 4 AS character_count, 7 AS page_count,"
                             " '{}' AS structured_json" + tail);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].pageCount, 7);
    EXPECT_EQ(full[0].structuredJSON, "{}");
    // The query gives the integer 1, not 1.0. SQLite may hand over a whole number as an integer,
    // and the score must still decode as a floating-point value.
    EXPECT_EQ(full[0].qualityScore, 1.0);
    // The store's column list names every field.
    EXPECT_EQ(std::string(kParsedDocumentColumns),
              "id, item_id, content_version, parser_kind, parser_version, plain_text, language_code, page_count, "
              "character_count, quality_score, structured_json, source_hash, created_at");
    // `character_count` is NULL here while the page count and structure are NULL as before, so the
    // failure can only come from the required count.
    EXPECT_ANY_THROW(decode("SELECT 42 AS created_at, 0.5 AS quality_score, NULL AS character_count, NULL AS page_count,"
                            " NULL AS structured_json" + tail));
}

// A chunk row: the thirteen required columns always, each optional one when present and not NULL.
TEST(MarkdownChunkRecord, DecodesRequiredColumnsAndOptionalOnesWhenPresent) {
    test::TempDir dir;
    sqlite::Connection connection(dir / "scratch.sqlite", sqlite::Connection::OpenMode::readWriteCreate);
    // The list ends without a comma, so a case can append its own columns or nothing. The search
    // in the last loop also depends on that ending.
    const std::string required =
        "'c1' AS id, 'i' AS item_id, 'p' AS parsed_document_id, 2 AS content_version, 0 AS ordinal, 'A / B' AS "
        "heading_path, 3 AS character_start, 9 AS character_end, 4 AS token_count, 'text' AS chunk_text, 'h' AS "
        "source_hash, 77 AS created_at, 'sheet' AS source_kind";
    const auto decode = [&](const std::string& sql) {
        return connection.fetchAll(sql, [](const sqlite::Row& row) { return MarkdownChunk::fromRow(row); });
    };
    // `extra` is appended to the SELECT, and the four optionals are the values expected back; an
    // empty optional means the field must be absent.
    struct Case {
        std::string extra;
        std::optional<std::int64_t> pageStart, pageEnd;
        std::optional<std::string> sheetName, cellRange;
    };
    // An optional column may be missing from the query or present with NULL, and both decode to an
    // absent value. The last case mixes them: `page_end` is 5 with no `page_start`, and an empty
    // sheet name stays an empty string and does not become absent.
    const std::vector<Case> cases{
        {"", {}, {}, {}, {}},
        {", NULL AS page_start, NULL AS page_end, NULL AS sheet_name, NULL AS cell_range", {}, {}, {}, {}},
        {", 1 AS page_start, 2 AS page_end, 'S' AS sheet_name, 'A1:B2' AS cell_range", 1, 2, "S", "A1:B2"},
        {", 5 AS page_end, '' AS sheet_name", {}, 5, "", {}},
    };
    for (const auto& c : cases) {
        const auto chunks = decode("SELECT " + required + c.extra);
        ASSERT_EQ(chunks.size(), 1u) << c.extra;
        EXPECT_EQ(chunks[0].id, "c1");
        EXPECT_EQ(chunks[0].headingPath, "A / B");
        EXPECT_EQ(chunks[0].sourceKind, "sheet");
        EXPECT_EQ(chunks[0].createdAt, 77);
        EXPECT_EQ(chunks[0].pageStart, c.pageStart) << c.extra;
        EXPECT_EQ(chunks[0].pageEnd, c.pageEnd) << c.extra;
        EXPECT_EQ(chunks[0].sheetName, c.sheetName) << c.extra;
        EXPECT_EQ(chunks[0].cellRange, c.cellRange) << c.extra;
    }
    // Each required column, the source kind included, is needed.
    for (const char* column : {"id", "item_id", "parsed_document_id", "content_version", "ordinal", "heading_path",
                               "character_start", "character_end", "token_count", "chunk_text", "source_hash",
                               "created_at", "source_kind"}) {
        std::string without = required;
        const std::string alias = " AS " + std::string(column);
        // Searching with the comma first matches a complete alias. `source_kind` is last and has
        // no comma after it, so it is found with `rfind` instead.
        const auto at = without.find(alias + ",") != std::string::npos ? without.find(alias + ",") : without.rfind(alias);
        ASSERT_NE(at, std::string::npos) << column;
        // Renames the column and does not remove it, so the query remains valid SQL with thirteen
        // columns. For example, "'c1' AS id," becomes "'c1' AS unrelated_id,", and the decoder
        // fails because the name is gone.
        without.replace(at, alias.size(), " AS unrelated_" + std::string(column));
        EXPECT_ANY_THROW(decode("SELECT " + without)) << column;
    }
}

// Matching is exact: a different case, an empty text and a longer word all give no value. The last
// expectation shows the same for a field whose raw text is "visualDescription", not the
// underscored form.
TEST(RecordEnumerations, TargetKindsAndMatchFieldsComeOnlyFromTheirExactTexts) {
    EXPECT_EQ(embeddingTargetKindFromRawValue("chunk"), EmbeddingValue::TargetKind::chunk);
    EXPECT_EQ(embeddingTargetKindFromRawValue("item"), EmbeddingValue::TargetKind::item);
    for (const char* other : {"Chunk", "", "items"}) EXPECT_EQ(embeddingTargetKindFromRawValue(other), std::nullopt) << other;
    EXPECT_EQ(rawValue(EmbeddingValue::TargetKind::item), "item");
    std::vector<std::string> fields;
    for (auto field : allSearchMatchFields()) {
        fields.emplace_back(rawValue(field));
        EXPECT_EQ(searchMatchFieldFromRawValue(rawValue(field)), field);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"filename", "body", "summary", "visualDescription", "meaning", "tag"}));
    EXPECT_EQ(searchMatchFieldFromRawValue("visual_description"), std::nullopt);
}

// An exclusion from a to b is a different record from one from b to a, so the id keeps the order
// of its two ends. For search hits, the id depends on the item alone: two hits with different
// distances and match kinds share an id but are still unequal.
TEST(RecordIdentities, ExclusionsAreDirectedAndHitsGoByTheirItem) {
    const SemanticLinkExclusion forward{"a", "b", 1}, backward{"b", "a", 1};
    EXPECT_EQ(forward.id(), "a:b");
    EXPECT_NE(forward.id(), backward.id());
    SemanticSearchResult first, second;
    first.item.id = second.item.id = "item-1";
    second.distance = 0.2;
    second.matchKind = SemanticSearchResult::MatchKind::hybrid;
    EXPECT_EQ(first.id(), second.id());
    EXPECT_FALSE(first == second);
}
