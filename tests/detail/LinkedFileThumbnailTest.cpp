// The linked-file square on its own: how it gets its picture (the cache, then the ensure step, then the cache
// again), which presses in the application take its hover card away, and the plain remove button of a row.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QWheelEvent>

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

// Each call gives a new id, so a picture that one case leaves in the shared memory cache cannot be
// found by another case.
std::string freshLinkedThumbnailID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

// The sample lies right of the middle: in a 64 × 64 picture it is pixel (48, 32). The pictures
// here are filled with one colour, so one inner point is enough to tell them apart.
QColor linkedThumbnailCentre(const QImage& image) { return image.pixelColor(image.width() * 3 / 4, image.height() / 2); }

// The three cases differ in when the ensure step reports done: inside the constructor, later when
// the test says so, and after the thumbnail has been deleted. The disk cache is a temporary
// directory handed to each thumbnail as its layout.
TEST(LinkedFileThumbnail, ShowsTheCachedPictureThenAsksForOneAndReadsTheCacheAgain) {
    DetailFixture fixture;
    QTemporaryDir cacheRoot;
    ASSERT_TRUE(cacheRoot.isValid());
    const thumbnails::ThumbnailCacheLayout layout{cacheRoot.path().toStdString()};
    // Puts a picture where the layout expects the one for this id. A failed ASSERT in here leaves
    // just the lambda, not the test; the later wait for the picture would then fail too.
    const auto writePicture = [&](const std::string& id, QColor colour) {
        const auto path = layout.thumbnailURL(id);
        ASSERT_TRUE(path);
        std::filesystem::create_directories(path->parent_path());
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before a caller goes on to report the step done.
        std::ofstream(*path, std::ios::binary) << test::pngBytes({64, 64}, colour);
    };

    // A picture already in the memory cache shows at once; the ensure step still runs.
    {
        const std::string id = freshLinkedThumbnailID();
        QImage cached(64, 64, QImage::Format_ARGB32_Premultiplied);
        cached.fill(Qt::red);
        // This has to come before the thumbnail is built, because the picture is expected as soon
        // as the constructor returns.
        thumbnails::ThumbnailMemoryCache::shared().setImage(cached, QString::fromStdString(id));
        int ensured = 0;
        // This step reports done before it returns, while the constructor is still running. The
        // count of 1 below shows that a cached picture does not skip the step and that reporting
        // done does not start it again.
        ui::DetailLinkedFileThumbnail thumbnail(id, "plan.png", std::nullopt, [&](std::function<void()> done) {
            ++ensured;
            done();
        }, true, 32, nullptr, layout);
        // No events are processed between the constructor and this check, so a picture that
        // arrived through the event loop would come too late.
        ASSERT_TRUE(thumbnail.thumbnailImage());
        EXPECT_EQ(linkedThumbnailCentre(*thumbnail.thumbnailImage()), QColor(Qt::red));
        EXPECT_EQ(ensured, 1);
    }

    // Nothing cached: the picture the ensure step writes is read once it reports done, with no change notice.
    {
        const std::string id = freshLinkedThumbnailID();
        // Keeps the done callback, so the test decides when the ensure step ends.
        std::function<void()> finish;
        ui::DetailLinkedFileThumbnail thumbnail(id, "plan.png", std::nullopt,
                                                [&](std::function<void()> done) { finish = std::move(done); }, true, 32,
                                                nullptr, layout);
        // The step must have been asked for during construction. Calling an empty std::function
        // would throw, so the test stops here if it was not.
        ASSERT_TRUE(finish);
        // The file is written first and events are then processed while the step is still open,
        // which gives a premature read the chance to show itself.
        writePicture(id, QColor(0, 200, 0));
        UiHarness::settle();
        EXPECT_FALSE(thumbnail.thumbnailImage());  // not read before the step is done
        finish();
        // The read may end after finish() has returned, so events are processed until the picture
        // is there, for at most 5 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return thumbnail.thumbnailImage().has_value(); }, 5000));
        EXPECT_EQ(linkedThumbnailCentre(*thumbnail.thumbnailImage()), QColor(0, 200, 0));
    }

    // A thumbnail gone before its ensure step ends reads nothing afterwards.
    {
        const std::string id = freshLinkedThumbnailID();
        std::function<void()> finish;
        // Built on the heap so it can be deleted while the callback kept in finish lives on.
        auto* thumbnail = new ui::DetailLinkedFileThumbnail(
            id, "plan.png", std::nullopt, [&](std::function<void()> done) { finish = std::move(done); }, true, 32, nullptr,
            layout);
        delete thumbnail;
        ASSERT_TRUE(finish);
        // The callback now outlives its thumbnail. No value is compared afterwards: the case
        // passes when neither this call nor the events it may have queued touch the deleted
        // object.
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
    // A sibling away from the square. The presses land here, so the card can go only if presses
    // elsewhere in the application are noticed.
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
        // The release keeps a button from staying down into the next round.
        QTest::mouseRelease(elsewhere, press.button, {}, QPoint(50, 50));
        EXPECT_EQ(thumbnail->isCardShown(), !press.hides) << press.button;
        // Also needed when the press has already hidden the card: the next round has to begin with
        // the pointer outside, so that its hover counts as a new one.
        UiHarness::unhover(thumbnail);
        EXPECT_FALSE(thumbnail->isCardShown()) << press.button;
    }
}

// Counts the keys and wheel turns that reach it, to show the card's monitor passes them on.
class InputCounter final : public QWidget {
public:
    using QWidget::QWidget;
    int keys = 0;
    int wheels = 0;

protected:
    // Counts presses only, so one key click, a press and a release, adds 1. Accepting the event
    // keeps it from going on to the parent.
    void keyPressEvent(QKeyEvent* event) override {
        ++keys;
        event->accept();
    }
    void wheelEvent(QWheelEvent* event) override {
        ++wheels;
        event->accept();
    }
};

// A key, a scroll or switching to another application takes the card away while the event still reaches its
// target; hiding the window or removing the row leaves no card on screen.
TEST(LinkedFileThumbnail, KeysScrollsLeavingTheAppTheWindowOrTheRowTakeTheCardAway) {
    DetailFixture fixture;
    struct Row {
        const char* what;
        int keys;
        int wheels;
    };
    // The counts are exact: a key or wheel turn that is swallowed gives 0 and one delivered twice
    // gives 2, and both fail. The last three rows send no input, so they expect zeros.
    const Row rows[] = {
        {"key", 1, 0}, {"wheel", 0, 1}, {"application deactivated", 0, 0}, {"window hidden", 0, 0}, {"row removed", 0, 0},
    };
    for (const auto& row : rows) {
        const std::string what = row.what;
        // Each row gets its own window, since hiding it or deleting the square would spoil the
        // next row. The window deletes the children it still has when it goes out of scope.
        QWidget host;
        host.resize(300, 120);
        auto* thumbnail =
            new ui::DetailLinkedFileThumbnail(freshLinkedThumbnailID(), "plan.txt", std::nullopt, {}, true, 32, &host);
        thumbnail->move(10, 10);
        auto* elsewhere = new InputCounter(&host);
        elsewhere->setGeometry(100, 10, 100, 100);
        elsewhere->setFocusPolicy(Qt::StrongFocus);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host)) << what;
        UiHarness::hover(thumbnail);
        ASSERT_TRUE(thumbnail->isCardShown()) << what;
        // The pointer clears itself when the card is deleted. In the row that removes the square,
        // the square can no longer be asked for its card, so this is the only way left to look at
        // it.
        const QPointer<ui::LinkedFilePreviewCard> card = thumbnail->card();
        ASSERT_TRUE(card) << what;
        if (what == "key") {
            QTest::keyClick(elsewhere, Qt::Key_A);
        } else if (what == "wheel") {
            // An angle of 120 is one notch of an ordinary mouse wheel. The event is sent straight
            // to the widget and handled before sendEvent returns.
            QWheelEvent wheel(QPointF(50, 50), elsewhere->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(elsewhere, &wheel);
        } else if (what == "application deactivated") {
            // Sent to the application object itself, which stands for a switch to another
            // application without needing a second one.
            QEvent deactivate(QEvent::ApplicationDeactivate);
            QApplication::sendEvent(qApp, &deactivate);
        } else if (what == "window hidden") {
            host.hide();
        } else {
            delete thumbnail;
            // Cleared so that the check after the branches skips the deleted square. Deleting it
            // has also taken it out of the window's children, so it is not deleted twice.
            thumbnail = nullptr;
        }
        UiHarness::settle();
        // Either outcome is accepted, a card that was deleted or one that still exists but is
        // hidden.
        EXPECT_TRUE(!card || !card->isVisible()) << what;
        if (thumbnail) EXPECT_FALSE(thumbnail->isCardShown()) << what;
        EXPECT_EQ(elsewhere->keys, row.keys) << what;
        EXPECT_EQ(elsewhere->wheels, row.wheels) << what;
    }
}

// A square that shows no card on hover stays unhovered too.
TEST(LinkedFileThumbnail, WithoutHoverPreviewsNoCardShowsAndTheSquareStaysUnhovered) {
    DetailFixture fixture;
    QWidget host;
    host.resize(200, 100);
    struct Row {
        bool showsHoverPreview;
    };
    for (const Row row : {Row{true}, Row{false}}) {
        auto* thumbnail = new ui::DetailLinkedFileThumbnail(freshLinkedThumbnailID(), "plan.txt", std::nullopt, {},
                                                            row.showsHoverPreview, 32, &host);
        thumbnail->move(10, 10);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        UiHarness::hover(thumbnail);
        EXPECT_EQ(thumbnail->isCardShown(), row.showsHoverPreview) << row.showsHoverPreview;
        EXPECT_EQ(thumbnail->isHovered(), row.showsHoverPreview) << row.showsHoverPreview;
        if (!row.showsHoverPreview) EXPECT_EQ(thumbnail->card(), nullptr);
        UiHarness::unhover(thumbnail);
        // Removed before the next round, which puts its own square at the same place.
        delete thumbnail;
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
        // With DrawChildren alone the widget's window background is left out, so the recorded
        // paths come from what the card and its children paint.
        card.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        const QColor fill = dark ? QColor(27, 27, 27) : QColor(245, 245, 245);
        // The shape is inset by 12 on each side: a card of 200 × 100 would give a shape of 176 ×
        // 76 starting at (12, 12).
        const QPainterPath shape = ui::continuousRoundedRect(QRectF(card.rect()).adjusted(12, 12, -12, -12), 16);
        // Exactly one path must have both this fill and this outline. The right colour on another
        // shape, or the right shape painted twice in that colour, fails.
        EXPECT_EQ(std::count_if(paths.painted().begin(), paths.painted().end(),
                                [&](const auto& p) {
                                    return p.filled && p.fill == fill && test::PaintedPaths::sameOutline(p.path, shape);
                                }),
                  1)
            << dark;
    }
}

// A light/dark switch while the card is up draws it in the new appearance's colours.
TEST(LinkedFileThumbnail, TheHoverCardFollowsALightDarkSwitch) {
    DetailFixture fixture;
    QWidget host;
    host.resize(200, 100);
    auto* thumbnail = new ui::DetailLinkedFileThumbnail(freshLinkedThumbnailID(), "plan.txt", std::nullopt, {}, true, 32, &host);
    thumbnail->move(10, 10);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // Starting in light makes the first step of the loop a real change. The loop then goes to dark
    // and back, so both directions are covered with the same card up.
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
    UiHarness::hover(thumbnail);
    ASSERT_TRUE(thumbnail->isCardShown());
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        fixture.harness.setAppearance(appearance);
        // The switch must not take the card away, and the next line needs a card to ask.
        ASSERT_TRUE(thumbnail->isCardShown());
        EXPECT_EQ(thumbnail->card()->isDark(), appearance == ui::ThemeAppearance::dark);
    }
    UiHarness::unhover(thumbnail);
}

TEST(LinkedFileThumbnail, TheRemoveButtonIsPlainUnderThePointer) {
    DetailFixture fixture;
    ui::DetailLinkedFileRow row("archive.tar.gz", freshLinkedThumbnailID(), std::nullopt, {}, {}, [] {});
    row.resize(260, 36);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    QAbstractButton* remove = row.removeButton();
    ASSERT_NE(remove, nullptr);
    // Taken before the pointer arrives, as the picture to compare with.
    const QImage idle = remove->grab().toImage();
    UiHarness::hover(remove);
    const QImage hovered = remove->grab().toImage();
    UiHarness::unhover(remove);
    // QImage compares the pixels, so even a faint tint or background under the pointer would make
    // the two differ.
    EXPECT_EQ(idle, hovered);
}

}  // namespace
}  // namespace tessaril
