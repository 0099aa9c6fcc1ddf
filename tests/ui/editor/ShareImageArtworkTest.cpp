// The artwork frame and the picker's artwork tiles: the rounded clip and the shadow, and the tile's search
// for its cached thumbnail (found at once, found once written, given up, dropped when hidden).

#include <QUuid>

#include "EditorTestSupport.hpp"
#include "markdown/images/MarkdownImageWorkLimiter.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "ui/editor/ShareImageArtwork.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/ShareImageArtworkFrame.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

using ui::ShareImageArtworkFrame;
using ui::editor::ShareImageArtwork;

class ArtworkTile : public EditorTest {
protected:
    // Writes the item's cached thumbnail: a 40 x 30 picture of one colour.
    void writeThumbnail(const std::string& id, QColor colour) {
        const auto file = thumbnails::ThumbnailCacheLayout::standard().thumbnailURL(id);
        ASSERT_TRUE(file);
        std::filesystem::create_directories(file->parent_path());
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(file->string()), "PNG"));
    }
    static bool limiterIdle() {
        return markdown::MarkdownImageWorkLimiter::shared().active() == 0 &&
               markdown::MarkdownImageWorkLimiter::shared().waiting() == 0;
    }
    static std::string newID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }
};

TEST(ArtworkFrame, ClipsAWideImageToTheRoundedTileAndShadowsBelowIt) {
    QWidget host;
    host.resize(140, 130);
    host.setAutoFillBackground(true);
    QPalette colours = host.palette();
    colours.setColor(QPalette::Window, Qt::white);
    host.setPalette(colours);
    auto* frame = new ShareImageArtworkFrame(96, 76, 16, &host);
    frame->move(20, 20);
    QImage wide(400, 100, QImage::Format_RGB32);
    wide.fill(QColor(200, 30, 30));
    for (int x = 0; x < 40; ++x)
        for (int y = 0; y < 100; ++y) wide.setPixelColor(x, y, QColor(30, 30, 200));  // cropped away
    frame->setImage(wide);
    host.show();
    QApplication::processEvents();
    EXPECT_EQ(frame->size(), QSize(96, 76));
    const QImage shot = host.grab().toImage();
    saveViewPicture(host, "artwork-frame");
    // The picture fills the tile (its left strip cropped), the corners are clipped away.
    EXPECT_EQ(shot.pixelColor(20 + 48, 20 + 38), QColor(200, 30, 30));
    EXPECT_EQ(shot.pixelColor(20 + 2, 20 + 38), QColor(200, 30, 30));
    EXPECT_GT(shot.pixelColor(20 + 1, 20 + 1).red(), 230);
    EXPECT_GT(shot.pixelColor(20 + 1, 20 + 1).blue(), 200);
    // Below the tile, the soft shadow darkens the white a little.
    const QColor below = shot.pixelColor(20 + 48, 20 + 76 + 1);
    EXPECT_LT(below.red(), 255);
    EXPECT_GT(below.red(), 180);
    EXPECT_EQ(shot.pixelColor(20 + 48, 20 + 76 + 12), QColor(Qt::white));
}

TEST(ArtworkFrame, WithoutAPictureOnlyTheSymbolIsDrawnInLightAndDark) {
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        const bool dark = appearance == ui::ThemeAppearance::dark;
        ui::setCurrentAppearance(appearance);
        const QColor background = dark ? QColor(30, 30, 30) : QColor(Qt::white);
        QWidget host;
        host.resize(140, 130);
        host.setAutoFillBackground(true);
        QPalette colours = host.palette();
        colours.setColor(QPalette::Window, background);
        host.setPalette(colours);
        auto* frame = new ShareImageArtworkFrame(96, 76, 16, &host);
        frame->move(20, 20);
        host.show();
        QApplication::processEvents();
        const QImage shot = host.grab().toImage();
        saveViewPicture(host, dark ? "artwork-placeholder-dark" : "artwork-placeholder-light");
        // No card behind the symbol: the tile's empty parts show what lies beneath.
        for (const QPoint at : {QPoint(20 + 6, 20 + 38), QPoint(20 + 48, 20 + 6), QPoint(20 + 90, 20 + 70)})
            EXPECT_EQ(shot.pixelColor(at), background) << at.x() << "," << at.y() << " dark " << dark;
        // The symbol sits in the middle, in the secondary text colour.
        int marked = 0;
        for (int x = 20 + 30; x < 20 + 66; ++x)
            for (int y = 20 + 20; y < 20 + 56; ++y) marked += shot.pixelColor(x, y) != background;
        EXPECT_GT(marked, 40) << dark;
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

TEST(ArtworkFrame, CornersAreContinuous) {
    // Large enough to tell apart from a quarter circle, whose arc would begin only one radius from the corner.
    const QPainterPath shape = ui::continuousRoundedRect(QRectF(0, 0, 400, 300), 100);
    EXPECT_EQ(shape.boundingRect(), QRectF(0, 0, 400, 300));
    EXPECT_TRUE(shape.contains(QPointF(200, 0.2)));   // the straight middle of the top edge
    EXPECT_FALSE(shape.contains(QPointF(300, 0.4)));  // already curving away one radius from the corner
    EXPECT_FALSE(shape.contains(QPointF(400 - 28, 28)));
    EXPECT_TRUE(shape.contains(QPointF(400 - 31, 31)));
    // A radius too large for the rectangle shrinks; the outline still spans it.
    EXPECT_EQ(ui::continuousRoundedRect(QRectF(0, 0, 40, 20), 16).boundingRect(), QRectF(0, 0, 40, 20));
}

TEST_F(ArtworkTile, FindsItsThumbnailAtOnceOrOnceItIsWrittenAndLetsItGoWhenHidden) {
    struct Case {
        const char* name;
        bool writtenBefore;
    };
    for (const Case c : {Case{"written before", true}, Case{"written later", false}}) {
        const std::string id = newID();
        if (c.writtenBefore) writeThumbnail(id, QColor(20, 160, 90));
        QWidget host;
        auto* tile = new ShareImageArtwork(id, 96, 76, &host);
        tile->setRetryInterval(50);
        host.show();
        if (!c.writtenBefore) {
            ASSERT_TRUE(runEventsUntil([&] { return tile->attempts() >= 3; })) << c.name;
            EXPECT_TRUE(tile->image().isNull()) << c.name;
            writeThumbnail(id, QColor(20, 160, 90));
        }
        ASSERT_TRUE(runEventsUntil([&] { return !tile->image().isNull(); })) << c.name;
        EXPECT_TRUE(tile->searchEnded()) << c.name;
        EXPECT_EQ(tile->image().pixelColor(5, 5), QColor(20, 160, 90)) << c.name;
        if (c.writtenBefore) EXPECT_EQ(tile->attempts(), 1) << c.name;
        else EXPECT_LE(tile->attempts(), ShareImageArtwork::kAttempts) << c.name;

        // Hidden, the picture goes; shown again, it is read again from the first attempt.
        tile->hide();
        EXPECT_TRUE(tile->image().isNull()) << c.name;
        tile->show();
        ASSERT_TRUE(runEventsUntil([&] { return !tile->image().isNull(); })) << c.name;
        EXPECT_EQ(tile->attempts(), 1) << c.name;
    }
}

TEST_F(ArtworkTile, GivesUpAfterTwelveAttemptsAndIgnoresADecodeThatEndsAfterItWasHidden) {
    // Not a UUID: no cache location, twelve attempts, the placeholder stays.
    QWidget host;
    auto* lost = new ShareImageArtwork("not-a-uuid", 96, 76, &host);
    lost->setRetryInterval(10);
    host.show();
    ASSERT_TRUE(runEventsUntil([&] { return lost->searchEnded(); }));
    EXPECT_EQ(lost->attempts(), ShareImageArtwork::kAttempts);
    EXPECT_TRUE(lost->image().isNull());

    // A thumbnail written after the tile gave up waits until the tile is shown again.
    const std::string late = newID();
    auto* waiting = new ShareImageArtwork(late, 96, 76, &host);
    waiting->setRetryInterval(10);
    waiting->show();
    ASSERT_TRUE(runEventsUntil([&] { return waiting->searchEnded(); }));
    EXPECT_EQ(waiting->attempts(), ShareImageArtwork::kAttempts);
    writeThumbnail(late, QColor(40, 90, 200));
    ASSERT_TRUE(runEventsUntil([] { return limiterIdle(); }));
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_TRUE(waiting->image().isNull());
    EXPECT_EQ(waiting->attempts(), ShareImageArtwork::kAttempts);
    waiting->hide();
    waiting->show();
    ASSERT_TRUE(runEventsUntil([&] { return !waiting->image().isNull(); }));
    EXPECT_EQ(waiting->attempts(), 1);

    // A tile hidden while its file is read never shows it.
    const std::string id = newID();
    writeThumbnail(id, QColor(220, 120, 20));
    auto* leaving = new ShareImageArtwork(id, 96, 76, &host);
    leaving->show();  // the first attempt starts the read
    leaving->hide();
    ASSERT_TRUE(runEventsUntil([] { return limiterIdle(); }));
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_TRUE(leaving->image().isNull());
    EXPECT_TRUE(leaving->searchEnded());
}

}  // namespace
}  // namespace tessaril::test
