// The linked-file square on its own: how it gets its picture (the cache, then the ensure step, then the cache
// again), which presses in the application take its hover card away, and the plain remove button of a row.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/detail/DetailTestSupport.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/detail/LinkedFileRows.hpp"
#include "ui/kit/ContinuousCorners.hpp"

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;

std::string freshLinkedThumbnailID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

QColor linkedThumbnailCentre(const QImage& image) { return image.pixelColor(image.width() * 3 / 4, image.height() / 2); }

TEST(LinkedFileThumbnail, ShowsTheCachedPictureThenAsksForOneAndReadsTheCacheAgain) {
    DetailFixture fixture;
    QTemporaryDir cacheRoot;
    ASSERT_TRUE(cacheRoot.isValid());
    const thumbnails::ThumbnailCacheLayout layout{cacheRoot.path().toStdString()};
    const auto writePicture = [&](const std::string& id, QColor colour) {
        const auto path = layout.thumbnailURL(id);
        ASSERT_TRUE(path);
        std::filesystem::create_directories(path->parent_path());
        std::ofstream(*path, std::ios::binary) << test::pngBytes({64, 64}, colour);
    };

    // A picture already in the memory cache shows at once; the ensure step still runs.
    {
        const std::string id = freshLinkedThumbnailID();
        QImage cached(64, 64, QImage::Format_ARGB32_Premultiplied);
        cached.fill(Qt::red);
        thumbnails::ThumbnailMemoryCache::shared().setImage(cached, QString::fromStdString(id));
        int ensured = 0;
        ui::DetailLinkedFileThumbnail thumbnail(id, "plan.png", std::nullopt, [&](std::function<void()> done) {
            ++ensured;
            done();
        }, true, 32, nullptr, layout);
        ASSERT_TRUE(thumbnail.thumbnailImage());
        EXPECT_EQ(linkedThumbnailCentre(*thumbnail.thumbnailImage()), QColor(Qt::red));
        EXPECT_EQ(ensured, 1);
    }

    // Nothing cached: the picture the ensure step writes is read once it reports done, with no change notice.
    {
        const std::string id = freshLinkedThumbnailID();
        std::function<void()> finish;
        ui::DetailLinkedFileThumbnail thumbnail(id, "plan.png", std::nullopt,
                                                [&](std::function<void()> done) { finish = std::move(done); }, true, 32,
                                                nullptr, layout);
        ASSERT_TRUE(finish);
        writePicture(id, QColor(0, 200, 0));
        UiHarness::settle();
        EXPECT_FALSE(thumbnail.thumbnailImage());  // not read before the step is done
        finish();
        ASSERT_TRUE(QTest::qWaitFor([&] { return thumbnail.thumbnailImage().has_value(); }, 5000));
        EXPECT_EQ(linkedThumbnailCentre(*thumbnail.thumbnailImage()), QColor(0, 200, 0));
    }

    // A thumbnail gone before its ensure step ends reads nothing afterwards.
    {
        const std::string id = freshLinkedThumbnailID();
        std::function<void()> finish;
        auto* thumbnail = new ui::DetailLinkedFileThumbnail(
            id, "plan.png", std::nullopt, [&](std::function<void()> done) { finish = std::move(done); }, true, 32, nullptr,
            layout);
        delete thumbnail;
        ASSERT_TRUE(finish);
        finish();
        UiHarness::settle();
    }
}

TEST(LinkedFileThumbnail, TheHoverCardGoesOnALeftOrRightPressButStaysForOtherButtons) {
    DetailFixture fixture;
    QWidget host;
    host.resize(300, 120);
    auto* thumbnail = new ui::DetailLinkedFileThumbnail(freshLinkedThumbnailID(), "plan.txt", std::nullopt, {}, true, 32, &host);
    thumbnail->move(10, 10);
    auto* elsewhere = new QWidget(&host);
    elsewhere->setGeometry(100, 10, 100, 100);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    const struct {
        Qt::MouseButton button;
        bool hides;
    } presses[] = {{Qt::MiddleButton, false}, {Qt::BackButton, false}, {Qt::LeftButton, true}, {Qt::RightButton, true}};
    for (const auto& press : presses) {
        UiHarness::hover(thumbnail);
        ASSERT_TRUE(thumbnail->isCardShown()) << press.button;
        QTest::mousePress(elsewhere, press.button, {}, QPoint(50, 50));
        QTest::mouseRelease(elsewhere, press.button, {}, QPoint(50, 50));
        EXPECT_EQ(thumbnail->isCardShown(), !press.hides) << press.button;
        UiHarness::unhover(thumbnail);
        EXPECT_FALSE(thumbnail->isCardShown()) << press.button;
    }
}

// The hover card is a continuous rounded rectangle of 16 in the light or dark card colour.
TEST(LinkedFileThumbnail, TheHoverCardHasContinuousCorners) {
    DetailFixture fixture;
    QImage cached(64, 64, QImage::Format_ARGB32_Premultiplied);
    cached.fill(Qt::red);
    for (const bool dark : {false, true}) {
        ui::LinkedFilePreviewCard card;
        card.setContent(cached, "plan.png", dark);
        card.resize(card.sizeHint());
        test::PaintedPaths paths(card.size());
        card.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        const QColor fill = dark ? QColor(27, 27, 27) : QColor(245, 245, 245);
        const QPainterPath shape = ui::continuousRoundedRect(QRectF(card.rect()).adjusted(12, 12, -12, -12), 16);
        EXPECT_EQ(std::count_if(paths.painted().begin(), paths.painted().end(),
                                [&](const auto& p) {
                                    return p.filled && p.fill == fill && test::PaintedPaths::sameOutline(p.path, shape);
                                }),
                  1)
            << dark;
    }
}

TEST(LinkedFileThumbnail, TheRemoveButtonIsPlainUnderThePointer) {
    DetailFixture fixture;
    ui::DetailLinkedFileRow row("archive.tar.gz", freshLinkedThumbnailID(), std::nullopt, {}, {}, [] {});
    row.resize(260, 36);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    QAbstractButton* remove = row.removeButton();
    ASSERT_NE(remove, nullptr);
    const QImage idle = remove->grab().toImage();
    UiHarness::hover(remove);
    const QImage hovered = remove->grab().toImage();
    UiHarness::unhover(remove);
    EXPECT_EQ(idle, hovered);
}

}  // namespace
}  // namespace tessaril
