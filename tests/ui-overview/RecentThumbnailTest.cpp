// The recent-item thumbnail tile over a real vault and thumbnail service, offscreen: the picture arrives
// after one request per version key, a tile shown again with the same key only reads the cache, a new
// content version asks again, a note without a picture keeps its symbol, and only an observing tile follows
// a thumbnail change of its item.

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/window/RecentOpenedThumbnailView.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

class RecentThumbnail : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(store));
    }
    void TearDown() override {
        shell.reset();
        store.reset();
    }
    VaultItem picture(const std::string& name, QSize size, QColor fill) {
        const auto path = store->filesURL() / "inbox" / name;
        fs::create_directories(path.parent_path());
        QImage image(size, QImage::Format_RGB32);
        image.fill(fill);
        EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
        store->reconcileWithFileSystem();
        for (const auto& item : store->fetchAllItems())
            if (item.name == name) return item;
        ADD_FAILURE() << name;
        return {};
    }

    test::TempDir root{"recent-thumbnail"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
};

TEST_F(RecentThumbnail, OneRequestPerVersionKeyAndOnlyObservingTilesFollowChanges) {
    const auto wide = picture("wide.png", {300, 100}, QColor(20, 160, 40));
    EXPECT_EQ(ui::RecentOpenedThumbnailView::versionKey(wide),
              wide.id + ":" + std::to_string(wide.contentVersion) + ":" + std::to_string(wide.fileModifiedAt.value_or(0)));
    ui::RecentOpenedThumbnailView tile(*shell, wide, false, 22);
    ui::RecentOpenedThumbnailView observing(*shell, wide, true, 22);
    tile.show();
    observing.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile.hasImage() && tile.preparedVersion() && observing.preparedVersion(); }, 60'000));
    EXPECT_EQ(tile.preparations(), 1);
    EXPECT_EQ(*tile.preparedVersion(), ui::RecentOpenedThumbnailView::versionKey(wide));
    // The wide picture fills the square: its colour reaches the corners' inside as well as the middle.
    const QImage shown = tile.grab().toImage();
    const QColor middle = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    const QColor side = shown.pixelColor(shown.width() / 2, 2);
    EXPECT_GT(middle.green(), 120);
    EXPECT_GT(side.green(), 120);

    // Hidden and shown again with the same key: the cache is read, the shell is not asked again.
    tile.hide();
    tile.show();
    QTest::qWait(50);
    EXPECT_EQ(tile.preparations(), 1);
    // A new content version asks again.
    auto edited = wide;
    edited.contentVersion += 1;
    tile.setItem(edited);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile.preparedVersion() == ui::RecentOpenedThumbnailView::versionKey(edited); },
                                60'000));
    EXPECT_EQ(tile.preparations(), 2);

    // A changed picture: only the observing tile reads it.
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 20));
    const QString id = QString::fromStdString(wide.id);
    thumbnails::ThumbnailMemoryCache::shared().setImage(red, id);
    thumbnails::ThumbnailChangeCenter::shared().post(id);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QImage now = observing.grab().toImage();
        return now.pixelColor(now.width() / 2, now.height() / 2).red() > 180;
    }, 10'000));
    const QImage unchanged = tile.grab().toImage();
    EXPECT_GT(unchanged.pixelColor(unchanged.width() / 2, unchanged.height() / 2).green(), 120);
}

TEST_F(RecentThumbnail, ANoteWithoutAPictureKeepsItsSymbol) {
    VaultItem note;
    note.id = "note-without-picture";
    note.itemKind = "note";
    note.name = "Plans";
    ui::RecentOpenedThumbnailView tile(*shell, note, false, 22);
    tile.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile.preparedVersion().has_value(); }, 60'000));
    EXPECT_FALSE(tile.hasImage());
    EXPECT_EQ(tile.preparations(), 1);
    tile.hide();
    tile.show();
    QTest::qWait(50);
    EXPECT_EQ(tile.preparations(), 1);
}

}  // namespace
}  // namespace tessaril
