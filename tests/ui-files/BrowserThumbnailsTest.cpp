// The pictures a browser's painted cells ask for: over a fast scroll only the newest asks are loaded (a
// bounded number waiting, a bounded number at once), an ask painted again counts as new, and a cell that
// comes back after its ask was dropped is loaded then. Real vault, real thumbnail service.

#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui {
namespace {

namespace fs = std::filesystem;
using browser::BrowserThumbnails;

class BrowserThumbnailAsks : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(store));
        thumbnails::ThumbnailMemoryCache::shared().clear();
        // Plain-text files: each gets a rendered picture when asked for.
        std::vector<fs::path> sources;
        for (int i = 0; i < kItems; ++i) {
            const fs::path source = root / "sources" / ("note-" + std::to_string(100 + i) + ".txt");
            test::writeFile(source, "line " + std::to_string(i) + "\nof a note\n");
            sources.push_back(source);
        }
        store->importFiles(sources, "inbox", false);
        items = store->fetchAllItems();
        std::sort(items.begin(), items.end(), [](const VaultItem& a, const VaultItem& b) { return a.name < b.name; });
        ASSERT_EQ(static_cast<int>(items.size()), kItems);
    }
    void TearDown() override {
        shell->teardown();
        thumbnails::ThumbnailMemoryCache::shared().clear();
    }
    // Lets the asks run to their end; false when more than `running` ran at once at any moment seen.
    bool settle(const BrowserThumbnails& thumbnails, int running) {
        bool withinLimit = true;
        const bool settled = QTest::qWaitFor(
            [&] {
                withinLimit = withinLimit && thumbnails.runningCount() <= running;
                return thumbnails.runningCount() == 0 && thumbnails.waitingCount() == 0;
            },
            60'000);
        return settled && withinLimit;
    }
    std::set<int> pictured() const {
        std::set<int> indexes;
        for (int i = 0; i < kItems; ++i)
            if (fs::exists(*shell->thumbnailService->layout().thumbnailURL(items[std::size_t(i)].id))) indexes.insert(i);
        return indexes;
    }
    static std::set<int> range(int from, int to) {
        std::set<int> indexes;
        for (int i = from; i < to; ++i) indexes.insert(i);
        return indexes;
    }

    static constexpr int kItems = 24;
    test::TempDir root{"browser-thumbnails"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::vector<VaultItem> items;
};

TEST_F(BrowserThumbnailAsks, OnlyTheNewestAsksOfAFastScrollAreLoaded) {
    struct Row {
        const char* what;
        BrowserThumbnails::Limits limits;
        std::vector<int> asks;  // item indexes in the order their cells are painted, no events between
        std::set<int> loaded;
    };
    std::vector<int> everyItem;
    for (int i = 0; i < kItems; ++i) everyItem.push_back(i);
    std::vector<int> backAgain = {0, 1, 2, 3, 4, 5, 6, 7, 2};
    for (int i = 8; i < 13; ++i) backAgain.push_back(i);
    const Row rows[] = {
        // The first two start at once; of the others only the last six still wait when the scroll ends.
        {"a scroll over every item", {6, 2, 4096}, everyItem, [&] {
             auto loaded = range(0, 2);
             for (int i : range(kItems - 6, kItems)) loaded.insert(i);
             return loaded;
         }()},
        // Item 2, painted again while it waits, is among the newest again: the asks dropped are 3 to 7.
        {"an ask painted again while it waits", {6, 2, 4096}, backAgain, [&] {
             auto loaded = range(0, 3);
             for (int i : range(8, 13)) loaded.insert(i);
             return loaded;
         }()},
        {"limits wide enough for all", {kItems, 3, 4096}, everyItem, range(0, kItems)},
    };
    for (const auto& row : rows) {
        for (const auto& item : items) {
            std::error_code ignored;
            fs::remove(*shell->thumbnailService->layout().thumbnailURL(item.id), ignored);
        }
        thumbnails::ThumbnailMemoryCache::shared().clear();
        BrowserThumbnails thumbnails(*shell, row.limits);
        for (int index : row.asks) thumbnails.image(items[std::size_t(index)]);
        EXPECT_LE(thumbnails.waitingCount(), row.limits.waiting) << row.what;
        EXPECT_LE(thumbnails.runningCount(), row.limits.running) << row.what;
        ASSERT_TRUE(settle(thumbnails, row.limits.running)) << row.what;
        EXPECT_EQ(pictured(), row.loaded) << row.what;
    }
}

TEST_F(BrowserThumbnailAsks, ACellBackOnScreenIsLoadedAndALoadedOneIsNotAskedAgain) {
    BrowserThumbnails thumbnails(*shell, {4, 1, 4096});
    for (const auto& item : items) thumbnails.image(item);
    ASSERT_TRUE(settle(thumbnails, 1));
    const auto first = pictured();
    ASSERT_EQ(first.count(10), 0u);
    // Its ask was dropped unstarted: painting it again asks anew.
    thumbnails.image(items[10]);
    ASSERT_TRUE(settle(thumbnails, 1));
    EXPECT_EQ(pictured().count(10), 1u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return thumbnails.image(items[10]).has_value(); }, 10'000));
    // A loaded item version is remembered: painting it starts nothing.
    thumbnails.image(items[10]);
    thumbnails.image(items[0]);
    EXPECT_EQ(thumbnails.runningCount() + thumbnails.waitingCount(), 0);
    // Forgotten past the remembered count, it is asked for again (the service answers from its file).
    BrowserThumbnails forgetful(*shell, {4, 1, 1});
    forgetful.image(items[0]);
    ASSERT_TRUE(settle(forgetful, 1));
    forgetful.image(items[1]);
    ASSERT_TRUE(settle(forgetful, 1));
    forgetful.image(items[0]);
    EXPECT_EQ(forgetful.runningCount() + forgetful.waitingCount(), 1);
    ASSERT_TRUE(settle(forgetful, 1));
}

// A tile that leaves the view or the listing while its picture loads stops that load: its running disk read
// is stopped and its answer ignored, its waiting ask dropped; painted again, it is asked for anew.
TEST_F(BrowserThumbnailAsks, ATileGoneWhileItsPictureLoadsStopsTheLoad) {
    {
        BrowserThumbnails warm(*shell, {kItems, 4, 4096});
        for (const auto& item : items) warm.image(item);
        ASSERT_TRUE(settle(warm, 4));
        ASSERT_EQ(pictured(), range(0, kItems));  // every item has its picture on disk to read
    }
    struct Row {
        const char* what;
        std::set<int> kept;  // the tiles still shown after items 0 to 5 were painted
    };
    const Row rows[] = {
        {"every tile gone", {}},
        {"two running tiles kept, the others gone", {0, 1}},
        {"one running and one waiting tile kept", {1, 5}},
    };
    for (const auto& row : rows) {
        thumbnails::ThumbnailMemoryCache::shared().clear();
        BrowserThumbnails thumbnails(*shell, {kItems, 4, 4096});
        std::set<QString> changed;
        QObject::connect(&thumbnails, &BrowserThumbnails::changed, &thumbnails, [&](const QString& id) { changed.insert(id); });
        for (int index : range(0, 6)) thumbnails.image(items[std::size_t(index)]);
        ASSERT_EQ(thumbnails.runningCount(), 4) << row.what;  // 0 to 3 run, 4 and 5 wait
        std::unordered_set<std::string> shown;
        for (int index : row.kept) shown.insert(items[std::size_t(index)].id);
        thumbnails.keepOnly(shown);
        EXPECT_EQ(thumbnails.runningCount() + thumbnails.waitingCount(), int(row.kept.size())) << row.what;
        ASSERT_TRUE(settle(thumbnails, 4)) << row.what;
        for (int index : range(0, 6)) {
            const auto& item = items[std::size_t(index)];
            const bool kept = row.kept.count(index) > 0;
            EXPECT_EQ(thumbnails::ThumbnailMemoryCache::shared().image(QString::fromStdString(item.id)).has_value(), kept)
                << row.what << ", item " << index;
            EXPECT_EQ(changed.count(QString::fromStdString(item.id)) > 0, kept) << row.what << ", item " << index;
        }
        // A gone tile painted again asks anew; a kept one is remembered.
        for (int index : range(0, 6)) {
            thumbnails.image(items[std::size_t(index)]);
            EXPECT_EQ(thumbnails.runningCount() + thumbnails.waitingCount() > 0, row.kept.count(index) == 0)
                << row.what << ", item " << index;
            ASSERT_TRUE(settle(thumbnails, 4)) << row.what;
        }
    }
}

}  // namespace
}  // namespace tessaril::ui
