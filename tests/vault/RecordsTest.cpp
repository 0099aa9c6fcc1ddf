#include "vault/Records.hpp"

#include <gtest/gtest.h>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/sqlite/Database.hpp"

using namespace tessaril;
using namespace std::chrono_literals;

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
    EXPECT_EQ(item.sizeBytes, 5'000'000'000);
    EXPECT_EQ(item.contentVersion, 3);
    EXPECT_EQ(item.fileModifiedAt, 1'700'000'000'000);
    EXPECT_EQ(item.fileCreatedAt, std::nullopt);
    EXPECT_EQ(item.meaning, "");
    EXPECT_EQ(item.views, 0);
    EXPECT_EQ(item.parseStatus, "pending");
    EXPECT_EQ(item.indexStatus, "pending");
    EXPECT_TRUE(item.isFavorite);
    EXPECT_EQ(item.dottedExtension(), ".PDF");

    // A NULL in a required column is a broken invariant, reported as an error.
    connection.executeScript("UPDATE t SET name = NULL");
    EXPECT_THROW(connection.fetchAll("SELECT * FROM t", [](const sqlite::Row& row) { return VaultItem::fromRow(row); }),
                 sqlite::DatabaseError);
}

TEST(VaultItemRecord, DottedExtensionAndShortDate) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path());
    environment.set("TZ", "UTC");
    VaultItem item;
    for (auto [name, dotted] : {std::pair{"notes", ""}, std::pair{"a.md", ".md"}, std::pair{".hidden", ""},
                                std::pair{"archive.tar.gz", ".gz"}}) {
        item.name = name;
        EXPECT_EQ(item.dottedExtension(), dotted) << name;
    }
    EXPECT_EQ(item.modifiedDateShortText(), "");
    item.fileModifiedAt = 0;
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    EXPECT_EQ(item.modifiedDateShortText(), "1970/1/1");
    EXPECT_EQ(formatVaultShortDate(86'400'000LL * 365, "en-US", "UTC"), "1/1/71");
    auto longText = formatVaultDateTime(0, "en-US", "UTC");
    EXPECT_NE(longText.find("January 1, 1970"), std::string::npos) << longText;
    EXPECT_NE(longText.find("12:00:00"), std::string::npos) << longText;
    EXPECT_EQ(formatVaultDateTime(std::nullopt, "en-US", "UTC"), "");
}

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
        EXPECT_EQ(fileBrowserSortFieldFromRawValue(rawValue(field)), field);
    }
    EXPECT_EQ(fileFields, (std::vector<std::string>{"manual", "name", "modifiedAt", "createdAt", "size", "kind"}));
    EXPECT_EQ(allTrashBrowserSortFields().size(), 2u);
    EXPECT_EQ(trashBrowserSortFieldFromRawValue("deletedAt"), TrashBrowserSortField::deletedAt);
}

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

TEST(ImportCopyCallback, ForwardsAtMostEveryTenthOfASecond) {
    platform::FakeClock clock;
    std::vector<std::int64_t> forwarded;
    ImportCopyCallback callback([&](std::int64_t bytes) { forwarded.push_back(bytes); }, clock);
    for (int i = 1; i <= 50; ++i) {
        callback.reportCopiedBytes(i);
        clock.advance(1ms);
    }
    EXPECT_EQ(forwarded, (std::vector<std::int64_t>{1}));
    clock.advance(50ms);  // 100 ms after the first report
    callback.reportCopiedBytes(100);
    clock.advance(99ms);
    callback.reportCopiedBytes(101);
    EXPECT_EQ(forwarded, (std::vector<std::int64_t>{1, 100}));
}
