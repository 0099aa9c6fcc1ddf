// The recent-item thumbnail tile over a real vault and thumbnail service, offscreen: the picture arrives
// after one request per version key, a tile shown again with the same key only reads the cache, a new
// content version asks again, a note without a picture keeps its symbol, and only an observing tile follows
// a thumbnail change of its item.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/kit/ContinuousCorners.hpp"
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

// A tile hidden before the shell answers takes nothing from the answer and asks again when shown.
TEST_F(RecentThumbnail, ATileHiddenBeforeTheAnswerAsksAgainWhenShown) {
    VaultItem note;
    note.id = "hidden-before-answer";
    note.itemKind = "note";
    note.name = "Plans";
    ui::RecentOpenedThumbnailView hidden(*shell, note, false, 22);
    ui::RecentOpenedThumbnailView shown(*shell, note, false, 22);
    hidden.show();
    hidden.hide();
    shown.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.preparedVersion().has_value(); }, 60'000));
    QTest::qWait(50);
    EXPECT_EQ(hidden.preparations(), 1);
    EXPECT_FALSE(hidden.preparedVersion());
    hidden.show();
    EXPECT_EQ(hidden.preparations(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hidden.preparedVersion().has_value(); }, 60'000));
}

// The coverage a clip of `shape` gives a filled square of `side`, one alpha value per pixel, drawn
// `kScale` times finer than a point so that corner shapes a fraction of a point apart tell apart.
constexpr int kScale = 8;
QImage finerImage(QSize points) {
    QImage image(points * kScale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kScale);
    image.fill(Qt::transparent);
    return image;
}
QImage coverage(double side, const QPainterPath& shape) {
    QImage mask = finerImage(QSize(static_cast<int>(side), static_cast<int>(side)));
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(shape);
    painter.fillRect(QRectF(0, 0, side, side), Qt::black);
    return mask;
}

int largestAlphaDifference(const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            largest = std::max(largest, std::abs(a.pixelColor(x, y).alpha() - b.pixelColor(x, y).alpha()));
    return largest;
}

TEST_F(RecentThumbnail, ThePictureIsCutToContinuousCornersOfFour) {
    const QString id = "pictured-tile";
    QImage blue(60, 60, QImage::Format_RGB32);
    blue.fill(QColor(20, 40, 220));
    thumbnails::ThumbnailMemoryCache::shared().setImage(blue, id);
    VaultItem item;
    item.id = id.toStdString();
    item.itemKind = "document";
    item.name = "Pictured";
    for (const double side : {22.0, 18.0}) {
        SCOPED_TRACE(side);
        ui::RecentOpenedThumbnailView tile(*shell, item, false, side);
        tile.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tile.hasImage(); }, 10'000));
        QImage painted = finerImage(tile.size());
        tile.render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
        const QRectF box(0, 0, side, side);
        QPainterPath circular;
        circular.addRoundedRect(box, 4, 4);
        // The two corner styles differ visibly at this size, so the comparison below tells them apart.
        ASSERT_GT(largestAlphaDifference(coverage(side, circular), coverage(side, ui::continuousRoundedRect(box, 4))), 40);
        EXPECT_LE(largestAlphaDifference(painted, coverage(side, ui::continuousRoundedRect(box, 4))), 8);
        EXPECT_EQ(painted.pixelColor(painted.width() / 2, painted.height() / 2), QColor(20, 40, 220));
    }
    thumbnails::ThumbnailMemoryCache::shared().remove(id);
}

}  // namespace
}  // namespace tessaril
