#include <algorithm>

#include "tests/vault-org/OrgFixture.hpp"

#include "vault/organisation/UsageEventStore.hpp"

namespace tessaril::test {
namespace {

class Usage : public OrgFixture {
protected:
    // A usage log on the fixture's vault database with the given retention.
    std::unique_ptr<UsageEventStore> openLog(UsageEventStore::Retention retention) {
        return std::make_unique<UsageEventStore>(sandbox.path() / "usage-test.sqlite", store->databaseURL(), retention);
    }
    static void fill(UsageEventStore& log, std::int64_t count, std::int64_t firstTime = 0) {
        log.database().write([&](sqlite::Connection& c) {
            auto insert = c.prepare("INSERT INTO usage_events (item_id, viewed_at) VALUES ('x', ?)");
            for (std::int64_t i = 0; i < count; ++i) {
                insert.reset();
                insert.bindAll(firstTime + i);
                insert.run();
            }
        });
    }
    static std::int64_t rows(UsageEventStore& log) {
        return log.database().read(
            [](sqlite::Connection& c) { return c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM usage_events").value(); });
    }
};

// The vault store's retention (2,000,000 / 2,200,000 / 5,000 per check every 100 rows) at a small size:
// 2,000 / 2,200 / 50 per check every 10 rows. The full-size case runs in the usage benchmark.
TEST_F(Usage, RetentionTrimsInBatchesToTheLowWaterMark) {
    auto log = openLog({2'000, 2'200, 50, 10});
    fill(*log, 2'199);
    EXPECT_FALSE(log->isPruning());
    log->record("x", 1'000'000);  // id 2,200: a check, 2,200 is not above the high water
    EXPECT_EQ(rows(*log), 2'200);
    EXPECT_FALSE(log->isPruning());
    fill(*log, 99, 2'000'000);
    log->record("x", 3'000'000);  // id 2,300: 2,300 events, above the high water -> 50 deleted, still pruning
    EXPECT_EQ(rows(*log), 2'250);
    EXPECT_TRUE(log->isPruning());
    log->record("x", 3'000'001);  // id 2,301: no check
    EXPECT_EQ(rows(*log), 2'251);
    // The oldest went first.
    EXPECT_EQ(log->database().read([](sqlite::Connection& c) {
        return c.fetchOne<std::int64_t>("SELECT MIN(viewed_at) FROM usage_events").value();
    }), 50);
    int checks = 0;
    for (int i = 0; log->isPruning(); ++i) {
        log->record("x", 4'000'000 + i);
        if (log->database().read([](sqlite::Connection& c) {
                return c.fetchOne<std::int64_t>("SELECT MAX(id) FROM usage_events").value();
            }) % 10 == 0)
            ++checks;
        ASSERT_LT(i, 1'000);
    }
    EXPECT_EQ(checks, 7);  // 2,251 + 9 - 50 ... until the excess fits one batch
    EXPECT_EQ(rows(*log), 2'000);
}

TEST_F(Usage, ReopenedOversizedLogKeepsPruning) {
    {
        auto log = openLog({100, 120, 50, 10});
        fill(*log, 101);
    }
    auto log = openLog({100, 120, 50, 10});
    EXPECT_TRUE(log->isPruning());
    for (int i = 0; i < 9; ++i) log->record("x", 1'000 + i);  // ids 102..110: the check at 110
    EXPECT_EQ(rows(*log), 100);
    EXPECT_FALSE(log->isPruning());
}

TEST_F(Usage, RankingWindowsTiesAndTrash) {
    addItem("a", "a.txt");
    addItem("b", "b.txt");
    addItem("c", "c.txt");
    auto log = openLog({});
    const std::int64_t end = 100 * 86'400'000LL;
    const std::int64_t start = end - 7 * 86'400'000LL;
    log->record("a", start);  // exactly at the window start
    log->record("b", end);    // exactly at the end
    log->record("c", end - 5);
    log->record("c", start - 1);  // outside
    EXPECT_EQ(log->topItemIDs(7, end, 10), (std::vector<std::string>{"b", "c", "a"}));
    log->record("a", end - 5);  // a: two uses
    EXPECT_EQ(log->topItemIDs(7, end, 10), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(log->topItemIDs(14, end, 10).empty());
    EXPECT_TRUE(log->topItemIDs(7, end, 0).empty());
    trash("a");
    EXPECT_EQ(log->topItemIDs(7, end, 10), (std::vector<std::string>{"b", "c"}));
    // The trashed item's events stay in the log.
    EXPECT_EQ(log->database().read([](sqlite::Connection& c) {
        return c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM usage_events WHERE item_id = 'a'").value();
    }), 2);
    write([&](sqlite::Connection& c) {
        for (int i = 0; i < 40; ++i)
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                      " imported_at, updated_at) VALUES (?1, ?1, '', ?1, ?1, 'app_import', 0, 0)",
                      "n" + std::to_string(i));
    });
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("n" + std::to_string(i));
        log->record(names.back(), end);
    }
    EXPECT_EQ(log->topItemIDs(90, end, 50).size(), 30u);
    // c has two uses in 90 days; b and every n share one use at the end time, so they follow by id.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"c", "b"};
    expected.insert(expected.end(), names.begin(), names.begin() + 28);
    EXPECT_EQ(log->topItemIDs(90, end, 50), expected);
}

TEST_F(Usage, OpeningsRecentListsAndMostUsed) {
    addItem("a", "a.txt");
    addItem("b", "b.txt");
    store->recordItemOpened("a", clock.now());
    advance(10);
    store->recordItemOpened("b", clock.now());
    store->recordItemOpened("b", clock.now());
    EXPECT_EQ(store->fetchItem("b").views, 2);
    auto recent = store->fetchRecentlyOpenedItems(10);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].id, "b");
    auto most = store->fetchMostUsedItems(7, clock.now());
    ASSERT_EQ(most.size(), 2u);
    EXPECT_EQ(most[0].id, "b");
    EXPECT_TRUE(store->fetchMostUsedItems(14, clock.now()).empty());

    advance(1000);
    store->clearRecentlyOpened();
    EXPECT_TRUE(store->fetchRecentlyOpenedItems(10).empty());
    EXPECT_EQ(store->fetchLeastRecentlyOpenedItems().size(), 2u);
    const std::int64_t clearPoint = now();
    // A clock earlier than the clear point is stamped one millisecond after it.
    store->recordItemOpened("a", clock.now() - std::chrono::hours(1));
    EXPECT_EQ(store->fetchItem("a").lastOpenedAt, clearPoint + 1);
    recent = store->fetchRecentlyOpenedItems(10);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].id, "a");

    // Opening a trashed item changes nothing and logs no event.
    trash("b");
    store->recordItemOpened("b", clock.now());
    EXPECT_EQ(value<std::int64_t>("SELECT views FROM items WHERE id = 'b'"), 2);
    EXPECT_EQ(store->usageEventStore()->database().read([](sqlite::Connection& c) {
        return c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM usage_events WHERE item_id = 'b'").value();
    }), 2);
    most = store->fetchMostUsedItems(7, clock.now());
    ASSERT_EQ(most.size(), 1u);  // the trashed item ranked first but is left out
    EXPECT_EQ(most[0].id, "a");
    EXPECT_TRUE(std::filesystem::exists(store->metadataURL() / "usage.sqlite"));
}

// A usage log that cannot be opened costs the event only: the opening still counts, the caller sees no error,
// and the log line carries the error's user message, not SQLite's own text.
TEST_F(Usage, AFailedUsageEventIsLoggedWithItsUserMessage) {
    addItem("a", "a.txt");
    const auto usagePath = store->metadataURL() / "usage.sqlite";
    std::filesystem::create_directories(usagePath / "blocked");
    std::string userMessage;
    std::string technical;
    try {
        UsageEventStore blocked(usagePath, store->databaseURL(), {});
        FAIL() << "a folder opened as the usage log";
    } catch (const std::exception& error) {
        technical = error.what();
        userMessage = L10n::userMessage(error);
    }
    ASSERT_NE(userMessage, technical);

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(store->recordItemOpened("a", clock.now()));
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(store->fetchItem("a").views, 1);
    EXPECT_NE(logged.find("Tessaril: usage event write failed: " + userMessage + "\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("usage event write failed: " + technical), std::string::npos) << logged;
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST_F(Usage, MeaningsAndFavourites) {
    addItem("a", "a.txt");
    addItem("b", "b.txt");
    addItem("c", "c.txt");
    auto item = store->setMeaning("a", " kept as written ");
    EXPECT_EQ(item.meaning, " kept as written ");
    EXPECT_EQ(value<std::string>("SELECT index_status FROM items WHERE id = 'a'"), "pending");
    EXPECT_EQ(itemCardJobs("a"), 1);
    store->setMeaning("b", "same");
    EXPECT_EQ(store->setMeaningIfChanged({"a", "b", "c"}, "same"), 2);
    EXPECT_EQ(itemCardJobs("a"), 2);
    EXPECT_EQ(itemCardJobs("b"), 1);
    EXPECT_EQ(itemCardJobs("c"), 1);
    using C = VaultStore::StoreError::Case;
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"a"}, std::string(257, 'x')}, {{"a"}, "   "}, {{"a"}, "\u3000\n\u00A0"}, {{}, "x"}, {{"a", "a"}, "x"},
        {{"a", "zz"}, "new"}, {{"a"}, repeated("e\u0301", 257)}};
    for (const auto& [ids, text] : refused) {
        try {
            store->setMeaningIfChanged(ids, text);
            ADD_FAILURE() << "accepted";
        } catch (const VaultStore::StoreError& error) {
            EXPECT_EQ(error.errorCase(), C::itemNotFound);
        }
    }
    EXPECT_EQ(store->fetchItem("a").meaning, "same");  // the failing batch rolled back
    // The limit counts characters as a reader sees them: 256 accented letters written with combining marks
    // (512 code points) or 256 emoji pass.
    for (const auto& text : {repeated("e\u0301", 256), repeated("\U0001F44D\U0001F3FD", 256)}) {
        EXPECT_EQ(store->setMeaningIfChanged({"a"}, text), 1);
        EXPECT_EQ(store->fetchItem("a").meaning, text);
    }
    EXPECT_TRUE(store->setFavorite("c", true).isFavorite);
    trash("c");
    EXPECT_THROW(store->setFavorite("c", false), VaultStore::StoreError);
    EXPECT_THROW(store->setMeaning("c", "x"), VaultStore::StoreError);
}

}  // namespace
}  // namespace tessaril::test
