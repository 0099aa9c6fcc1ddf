// The video container over real clips made by FFmpeg, playing into the test's PulseAudio null sink: its keys,
// chrome and control bar, frame preview, full screen and clicks.

#include <gtest/gtest.h>


#include <QAbstractButton>
#include <QEnterEvent>
#include <QApplication>
#include <QMouseEvent>
#include <QFontInfo>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QPointer>
#include <QProcess>
#include <QPropertyAnimation>
#include <QTest>

#include <cmath>
#include <fstream>
#include <functional>
#include <tuple>

#include "app/documents/DocumentTabRequests.hpp"
#include "app/documents/MediaAudioSettings.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/previews/MediaTestSupport.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/MediaControls_impl.hpp"
#include "ui/previews/MediaPreviews.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/PreviewContentShadow.hpp"
#include "ui/previews/Previews.hpp"

namespace tessaril::test {
namespace {

using ui::previews::VideoFullScreenPresenter;
using ui::previews::VideoPlayerContainer;

// MARK: Video container

class VideoContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ = std::make_unique<MediaAudioSettings>(settingsIn(dir_));
    }
    std::shared_ptr<MediaPlayerHandle> openVideo(const std::string& name, int seconds) {
        auto handle = std::make_shared<MediaPlayerHandle>(makeVideo(dir_ / name, seconds));
        settings_->registerPlayer(handle, name);
        return handle;
    }
    VideoPlayerContainer* show(const std::shared_ptr<MediaPlayerHandle>& handle, QSize size = {800, 600}) {
        host_ = std::make_unique<PreviewHost>(size);
        auto* container = host_->hold(new VideoPlayerContainer());
        container->attachPlayer(handle);
        EXPECT_TRUE(waitUntil([&] { return container->playbackControls().duration() > 0; }));
        return container;
    }
    TempDir dir_{"video-container"};
    std::unique_ptr<MediaAudioSettings> settings_;
    std::unique_ptr<PreviewHost> host_;
};

TEST_F(VideoContainerTest, DeliversFramesAndKeyboardSeeksAddUp) {
    auto handle = openVideo("thirty.mp4", 30);
    auto* container = show(handle);
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 3; }));
    // The picture is fitted at the video's ratio, centred, on the shadow card.
    EXPECT_NEAR(container->videoRect().width() / container->videoRect().height(), 320.0 / 240.0, 0.01);
    auto* card = findIn<ui::previews::PreviewContentShadow>(container, "preview.contentShadow");
    ASSERT_TRUE(card && card->isVisible());
    EXPECT_EQ(card->contentRect(), container->videoRect());
    handle->player().pause();
    handle->player().setPosition(0);
    ASSERT_TRUE(waitUntil([&] { return handle->player().position() < 100; }));
    container->setFocus();
    for (int press = 0; press < 3; ++press) QTest::keyClick(container, Qt::Key_Right);
    EXPECT_DOUBLE_EQ(container->lastSeekTarget(), 15.0);
    ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 15'000) < 200; }));
    EXPECT_TRUE(container->isStatusVisible());
    EXPECT_EQ(container->statusTitle(), QStringLiteral("00:15 / 00:30"));
    // Left at 3 s goes to 0; Up raises the volume and shows it.
    handle->player().setPosition(3'000);
    ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 3'000) < 200; }));
    QTest::qWait(800);  // a new burst starts from the player's position
    QTest::keyClick(container, Qt::Key_Left);
    EXPECT_DOUBLE_EQ(container->lastSeekTarget(), 0.0);
    handle->output().setVolume(0.5f);
    QTest::keyClick(container, Qt::Key_Up);
    EXPECT_NEAR(handle->output().volume(), 0.6f, 1e-5);
    EXPECT_EQ(container->statusTitle(), QStringLiteral("Volume 60%"));
    // Keys with Control, Alt or Meta are the system's.
    const double target = container->lastSeekTarget();
    for (const auto modifier : {Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
        QTest::keyClick(container, Qt::Key_Right, modifier);
        EXPECT_DOUBLE_EQ(container->lastSeekTarget(), target) << int(modifier);
    }
    // Right 2 s before the end goes to the end.
    handle->player().setPosition(28'000);
    ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 28'000) < 200; }));
    QTest::qWait(800);  // a new burst
    QTest::keyClick(container, Qt::Key_Right);
    EXPECT_DOUBLE_EQ(container->lastSeekTarget(), handle->player().duration() / 1000.0);
    // Space plays; at the end it starts again from 0.
    QTest::keyClick(container, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    QTest::keyClick(container, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    handle->player().setPosition(30'000);
    ASSERT_TRUE(waitUntil([&] { return handle->player().position() >= 29'900 || handle->player().mediaStatus() == QMediaPlayer::EndOfMedia; }));
    container->togglePlayback();
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying() && handle->player().position() < 5'000; }));
    handle->player().pause();
    // A seek past the end goes to the end, and the bar's model shows it at once.
    auto& controls = container->playbackControls();
    controls.seek(1e9);
    EXPECT_DOUBLE_EQ(controls.currentTime(), controls.duration());
    EXPECT_NEAR(controls.duration(), 30.0, 0.1);
}

// Each volume key keeps the HUD up for 2 seconds from that key: a second press restarts the hiding timer.
TEST_F(VideoContainerTest, AnotherVolumeKeyRestartsTheHUDsTwoSeconds) {
    auto handle = openVideo("volume.mp4", 3);
    auto* container = show(handle);
    container->setFocus();
    handle->output().setVolume(0.5f);
    const QTimer& hide = container->statusHideTimer();
    QTest::keyClick(container, Qt::Key_Up);
    ASSERT_TRUE(container->isStatusVisible());
    ASSERT_TRUE(hide.isActive());
    EXPECT_EQ(hide.interval(), 2000);
    // Some of the first key's 2 seconds pass; the next key starts them again.
    ASSERT_TRUE(waitUntil([&] { return hide.remainingTime() < 1700; }));
    const int left = hide.remainingTime();
    QTest::keyClick(container, Qt::Key_Up);
    EXPECT_TRUE(container->isStatusVisible());
    EXPECT_EQ(container->statusTitle(), QStringLiteral("Volume 70%"));
    ASSERT_TRUE(hide.isActive());
    EXPECT_GT(hide.remainingTime(), left);
}

// In a narrow pane the HUD lies where the mode button and the control bar are: a volume or seek key shows it
// under them (and under the timeline bubble), over the picture.
TEST_F(VideoContainerTest, TheHUDOfAKeyStaysUnderTheChromeItOverlaps) {
    auto handle = openVideo("stacking.mp4", 30);
    auto* container = show(handle, {300, 150});
    container->configureMode(false, QStringLiteral("Switch"), [] {});
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(container->isChromeVisible());
    const char* backToFront[] = {"video.view", "video.status", "video.controlsShadow", "video.controls", "video.mode",
                                 "video.timelinePreview"};
    std::vector<QWidget*> layers;
    for (const char* name : backToFront) {
        auto* layer = container->findChild<QWidget*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
        ASSERT_NE(layer, nullptr) << name;
        layers.push_back(layer);
    }
    QWidget* hud = layers[1];
    QWidget* bar = layers[3];
    QWidget* mode = layers[4];
    container->setFocus();
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Right}) {
        SCOPED_TRACE(key);
        QTest::keyClick(container, key);
        ASSERT_TRUE(waitUntil([&] { return container->isStatusVisible(); }));
        ASSERT_TRUE(mode->isVisible() && bar->isVisible());
        EXPECT_TRUE(hud->geometry().intersects(mode->geometry()));
        EXPECT_TRUE(hud->geometry().intersects(bar->geometry()));
        // A widget's place among its siblings is its stacking order, back to front.
        const QObjectList stacking = container->children();
        for (size_t i = 1; i < layers.size(); ++i)
            EXPECT_LT(stacking.indexOf(layers[i - 1]), stacking.indexOf(layers[i])) << backToFront[i - 1] << " under " << backToFront[i];
    }
}

// Space right after an arrow seek: a seek begun while playing that finds the video paused keeps it paused (the
// next Space plays); a seek begun while paused plays at the first Space.
TEST_F(VideoContainerTest, SpaceRightAfterAnArrowSeekFollowsWhetherTheSeekBeganPlaying) {
    struct Case {
        const char* name;
        bool playingAtSeek;
        bool playsAfterSpace;
    };
    const Case cases[] = {{"playing.mp4", true, false}, {"paused.mp4", false, true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto handle = openVideo(each.name, 30);
        auto* container = show(handle);  // a fresh view: no earlier burst of seeks
        container->setFocus();
        handle->player().setPosition(2'000);
        ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 2'000) < 200; }));
        if (each.playingAtSeek) {
            handle->player().play();
            ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
        }
        QTest::keyClick(container, Qt::Key_Right);
        handle->player().pause();  // where the seek has left the video paused
        ASSERT_FALSE(handle->isPlaying());
        QTest::keyClick(container, Qt::Key_Space);
        if (!each.playsAfterSpace) {
            EXPECT_FALSE(handle->isPlaying());
            QTest::keyClick(container, Qt::Key_Space);
        }
        EXPECT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
        handle->player().pause();
    }
}

// Play on a video that stands within a hundredth of its length of the end (a tenth of a second at most)
// starts it again from the beginning; further from the end it plays on from where it stands.
TEST_F(VideoContainerTest, PlayNearTheEndRestartsOnlyWithinTheTolerance) {
    const struct {
        const char* name;
        int seconds;
        qint64 beforeEnd;  // milliseconds
        bool restarts;
    } cases[] = {
        {"five-far.mp4", 5, 80, false},
        {"five-near.mp4", 5, 30, true},
        {"twenty-near.mp4", 20, 80, true},
    };
    for (const auto& c : cases) {
        auto handle = openVideo(c.name, c.seconds);
        auto* container = show(handle);
        const qint64 duration = handle->player().duration();
        const qint64 at = duration - c.beforeEnd;
        handle->player().setPosition(at);
        ASSERT_TRUE(waitUntil([&] { return handle->player().position() == at; })) << c.name;
        container->togglePlayback();
        ASSERT_TRUE(waitUntil([&] {
            return handle->player().mediaStatus() == QMediaPlayer::EndOfMedia ||
                   (handle->isPlaying() && handle->player().position() < 1'000);
        })) << c.name;
        EXPECT_EQ(handle->player().mediaStatus() != QMediaPlayer::EndOfMedia, c.restarts) << c.name;
        handle->player().pause();
    }
}

TEST_F(VideoContainerTest, TheBarsTimeIsPublishedOnlyWhenItMovedMoreThanFourHundredthsOfASecond) {
    auto handle = openVideo("threshold.mp4", 6);
    ui::previews::VideoPlaybackControls controls;
    controls.attach(handle);
    ASSERT_TRUE(waitUntil([&] { return controls.duration() > 0; }));
    const auto settleAt = [&](qint64 milliseconds) {
        handle->player().setPosition(milliseconds);
        return waitUntil([&] { return handle->player().position() == milliseconds; });
    };
    ASSERT_TRUE(settleAt(2'000));
    controls.refresh();
    ASSERT_DOUBLE_EQ(controls.currentTime(), 2.0);
    int published = 0;
    QObject::connect(&controls, &ui::previews::VideoPlaybackControls::changed, &controls, [&] { ++published; });
    // 0.03 s later the bar keeps its time and hears nothing; 0.05 s from the published time it moves.
    ASSERT_TRUE(settleAt(2'030));
    controls.refresh();
    EXPECT_EQ(published, 0);
    EXPECT_DOUBLE_EQ(controls.currentTime(), 2.0);
    ASSERT_TRUE(settleAt(2'050));
    controls.refresh();
    EXPECT_EQ(published, 1);
    EXPECT_DOUBLE_EQ(controls.currentTime(), 2.05);
}

TEST_F(VideoContainerTest, ThePointerEnteringRevealsTheChromeAndHidingTheViewTakesItAway) {
    auto handle = openVideo("enter.mp4", 4);
    auto* container = show(handle);
    ASSERT_FALSE(container->isChromeVisible());
    const QPointF centre = container->videoRect().center();
    QEnterEvent enter(centre, container->mapTo(container->window(), centre), container->mapToGlobal(centre));
    QApplication::sendEvent(container, &enter);
    EXPECT_TRUE(container->isChromeVisible()) << "entering over the picture shows the controls";
    container->hide();
    EXPECT_FALSE(container->isChromeVisible()) << "a hidden player keeps no controls up";
}

// Until its first frame the picture fills the view with no card; then it is fitted, with the card behind it.
// The bar is the picture's width less 24, kept between 180 and 448, centred on the picture 16 above its
// bottom; a pointer moving off the picture onto the black band beside it takes the controls away at once.
TEST_F(VideoContainerTest, TheBarFollowsThePicturesWidthAndTheBlackBandHidesTheControls) {
    auto handle = openVideo("band.mp4", 2);
    struct Row {
        QSize view;
        double pictureWidth;  // the 4:3 picture fitted into the view
        int barWidth;
    };
    const Row rows[] = {{{1000, 600}, 800, 448}, {{300, 600}, 300, 276}, {{100, 600}, 100, 180}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.view.width());
        auto* container = show(handle, row.view);
        auto* card = findIn<ui::previews::PreviewContentShadow>(container, "preview.contentShadow");
        ASSERT_TRUE(card);
        if (&row == rows) {
            // Before a first frame the picture's size is unknown: the whole view, and no card behind it.
            EXPECT_EQ(container->videoRect(), QRectF(container->rect()));
            EXPECT_TRUE(card->contentRect().isNull());
        }
        handle->player().play();  // the picture's size is known from its first frame
        ASSERT_TRUE(waitUntil([&] { return std::abs(container->videoRect().width() - row.pictureWidth) < 0.5; }))
            << container->videoRect().width();
        handle->player().pause();
        const QRectF picture = container->videoRect();
        EXPECT_EQ(card->contentRect(), picture);
        EXPECT_NEAR(picture.height(), row.pictureWidth * 3 / 4, 0.5);
        container->revealChrome(picture.center().toPoint());
        ASSERT_TRUE(container->isChromeVisible());
        auto* bar = container->findChild<QWidget*>(QStringLiteral("video.controls"));
        ASSERT_TRUE(bar && bar->isVisible());
        EXPECT_EQ(bar->width(), row.barWidth);
        EXPECT_NEAR(QRectF(bar->geometry()).center().x(), picture.center().x(), 1);
        EXPECT_NEAR(bar->geometry().bottom() + 1, picture.bottom() - 16, 1);
        if (picture.left() < 10) continue;
        const QPointF band(picture.left() / 2, picture.center().y());
        QMouseEvent move(QEvent::MouseMove, band, container->mapToGlobal(band), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(container, &move);
        EXPECT_FALSE(container->isChromeVisible());
        EXPECT_FALSE(bar->isVisible());
    }
}

// The mode switch shows with the controls only when it has an action: at least 90 wide and 36 high, centred on
// the picture, 16 below its top in the window and 54 below it in player mode.
// When the idle time after the last move runs out, the chrome stays while the pointer rests on the bar, on the
// mode switch's place (shown or not) or, in player mode, in the band under the title bar, and is looked at again a
// second later; anywhere else it goes.
TEST_F(VideoContainerTest, TheChromeStaysWhileThePointerRestsOnItAndGoesElsewhere) {
    auto handle = openVideo("idle.mp4", 2);
    auto* container = show(handle);
    auto* bar = container->findChild<QWidget*>(QStringLiteral("video.controls"));
    auto* mode = container->findChild<QWidget*>(QStringLiteral("video.mode"));
    ASSERT_TRUE(bar && mode);
    enum class Place { bar, modeSwitch, topBand, picture };
    struct Row {
        const char* name;
        bool playerMode;
        bool withAction;
        Place place;
        bool stays;
    };
    const Row rows[] = {
        {"on the bar", false, true, Place::bar, true},
        {"on the shown mode switch", false, true, Place::modeSwitch, true},
        {"where the hidden mode switch lies", false, false, Place::modeSwitch, true},
        {"under the title bar in player mode", true, true, Place::topBand, true},
        {"under the title bar in the window", false, false, Place::topBand, false},
        {"on the picture", false, true, Place::picture, false},
    };
    auto& idle = container->chromeIdleTimer();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::function<void()> action = row.withAction ? std::function<void()>([] {}) : nullptr;
        container->configureMode(row.playerMode, QStringLiteral("Switch"), action);
        container->revealChrome(container->videoRect().center().toPoint());
        ASSERT_TRUE(container->isChromeVisible());
        ASSERT_TRUE(idle.isActive());
        EXPECT_EQ(idle.interval(), 2500);
        const QRectF picture = container->videoRect();
        QPoint point;
        switch (row.place) {
            case Place::bar: point = bar->geometry().center(); break;
            case Place::modeSwitch: point = mode->geometry().center(); break;
            case Place::topBand: point = QPoint(int(picture.center().x()) + 150, int(picture.top()) + 10); break;
            case Place::picture: point = QPoint(int(picture.center().x()), int(picture.center().y()) - 60); break;
        }
        ASSERT_FALSE(mode->geometry().isEmpty());
        QCursor::setPos(container->mapToGlobal(point));
        ASSERT_EQ(container->mapFromGlobal(QCursor::pos()), point);
        QMetaObject::invokeMethod(&idle, "timeout");
        EXPECT_EQ(container->isChromeVisible(), row.stays);
        EXPECT_EQ(bar->isVisible(), row.stays);
        EXPECT_EQ(idle.isActive(), row.stays);
        if (row.stays) EXPECT_EQ(idle.interval(), 1000) << "looked at again a second later";
    }
}

TEST_F(VideoContainerTest, TheModeSwitchShowsWithTheControlsOnlyWhenItHasAnAction) {
    auto handle = openVideo("mode.mp4", 2);
    auto* container = show(handle);
    auto* mode = container->findChild<QWidget*>(QStringLiteral("video.mode"));
    ASSERT_TRUE(mode);
    struct Row {
        const char* name;
        bool playerMode;
        bool withAction;
        double below;  // the switch's distance from the picture's top
    };
    const Row rows[] = {
        {"in the window", false, true, 16}, {"in player mode", true, true, 54}, {"without an action", false, false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::function<void()> action = row.withAction ? std::function<void()>([] {}) : nullptr;
        container->configureMode(row.playerMode, QStringLiteral("Switch"), action);
        container->revealChrome(container->videoRect().center().toPoint());
        ASSERT_TRUE(container->isChromeVisible());
        EXPECT_EQ(mode->isVisible(), row.withAction);
        if (!row.withAction) continue;
        const QRectF picture = container->videoRect();
        EXPECT_GE(mode->width(), 90);
        EXPECT_EQ(mode->height(), 36);
        EXPECT_NEAR(QRectF(mode->geometry()).center().x(), picture.center().x(), 1);
        EXPECT_NEAR(mode->geometry().top(), picture.top() + row.below, 1);
    }
}

TEST_F(VideoContainerTest, KeysSentToItsWindowOrItsOwnButtonsAreThePlayers) {
    auto handle = openVideo("keys.mp4", 30);
    auto* container = show(handle);
    handle->player().pause();
    container->revealChrome(container->videoRect().center().toPoint());
    QAbstractButton* ownButton = nullptr;
    for (QAbstractButton* button : container->findChildren<QAbstractButton*>())
        if (button->isVisible()) ownButton = button;
    ASSERT_TRUE(ownButton);
    auto* elsewhere = new QLineEdit(QStringLiteral("abc"), host_->window());  // a text field outside the player
    elsewhere->show();
    elsewhere->setCursorPosition(0);
    struct Case {
        const char* name;
        QWidget* receiver;
        bool seeks;
    };
    const Case cases[] = {{"the window, no focus widget", host_->window(), true},
                          {"a button of the player", ownButton, true},
                          {"a text field elsewhere", elsewhere, false}};
    double target = 0;
    for (const Case& c : cases) {
        QTest::keyClick(c.receiver, Qt::Key_Right);
        if (c.seeks) target += 5;
        EXPECT_DOUBLE_EQ(std::max(container->lastSeekTarget(), 0.0), target) << c.name;
    }
    EXPECT_EQ(elsewhere->cursorPosition(), 1) << "the text field kept its arrow key";
    // Hidden, the player hears nothing more.
    container->hide();
    QTest::keyClick(host_->window(), Qt::Key_Right);
    EXPECT_DOUBLE_EQ(container->lastSeekTarget(), target);
}

// The bar's button row: the spacers on both sides of back/play/forward share the free width, so that group
// sits midway between the volume slider and the speed menu; both rows are centred in the bar's height.
TEST_F(VideoContainerTest, TheControlBarSharesItsFreeWidthBetweenTheMiddleButtons) {
    auto handle = openVideo("bar.mp4", 2);
    auto* container = show(handle);
    container->revealChrome(container->videoRect().center().toPoint());
    const auto frameOf = [&](const char* name) {
        auto* child = container->findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_TRUE(child) << name;
        return child ? child->geometry() : QRect();
    };
    const QRect bar = frameOf("video.controls");
    ASSERT_EQ(bar.width(), 448);
    const QRect mute = frameOf("video.mute"), volume = frameOf("video.volume"), back = frameOf("video.back");
    const QRect forward = frameOf("video.forward"), speed = frameOf("video.speed"), full = frameOf("video.fullScreen");
    const QRect elapsed = frameOf("video.elapsed");
    EXPECT_EQ(mute.left(), 12);
    EXPECT_EQ(full.right() + 1, bar.width() - 12);
    EXPECT_EQ(back.left() - (volume.right() + 1), speed.left() - (forward.right() + 1));
    EXPECT_EQ(speed.left() + speed.width() + 11, full.left());
    EXPECT_EQ(mute.top(), bar.height() - (elapsed.bottom() + 1));
}

// Over the video the bar, the mode switch and the hover fills have continuous corners, and the bar's symbols are
// drawn at semibold weight (the set's stroke heavier), white 0.78 at rest.
TEST_F(VideoContainerTest, TheBarAndTheModeSwitchHaveContinuousCornersAndSemiboldSymbols) {
    auto handle = openVideo("look.mp4", 2);
    auto* container = show(handle);
    container->configureMode(true, QStringLiteral("Mode"), [] {});
    container->revealChrome(container->videoRect().center().toPoint());
    QWidget* bar = container->findChild<QWidget*>(QStringLiteral("video.controls"));
    QWidget* mode = container->findChild<QWidget*>(QStringLiteral("video.mode"));
    ASSERT_TRUE(bar && mode);
    struct Shape {
        QWidget* widget;
        QRectF body;
        double radius;
    };
    for (const Shape& shape : {Shape{bar, QRectF(bar->rect()), 12}, Shape{mode, QRectF(mode->rect()), 12}}) {
        SCOPED_TRACE(shape.widget->objectName().toStdString());
        test::PaintedPaths paths(shape.widget->size());
        shape.widget->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        const auto found = paths.paintedWithin(shape.body);
        ASSERT_FALSE(found.empty());
        for (const auto& painted : found)
            EXPECT_TRUE(test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(shape.body, shape.radius)));
    }
    QWidget* back = container->findChild<QWidget*>(QStringLiteral("video.back"));
    ASSERT_TRUE(back);
    QImage drawn(back->size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    back->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
    QImage expected(back->size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing);
        ui::Symbols::paint(painter, QRectF(back->rect()), "backward.fill", 13, QColor::fromRgbF(0.78f, 0.78f, 0.78f), 2.6);
    }
    EXPECT_TRUE(drawn == expected);
}

// Under the bar lies a soft shadow, black at 14 %, blur 6, two points down, reaching past the bar's edges; it
// comes and goes with the bar.
TEST_F(VideoContainerTest, TheBarCastsASoftShadowBelowItself) {
    auto handle = openVideo("shade.mp4", 2);
    auto* container = show(handle);
    QWidget* bar = container->findChild<QWidget*>(QStringLiteral("video.controls"));
    QWidget* shadow = container->findChild<QWidget*>(QStringLiteral("video.controlsShadow"));
    ASSERT_TRUE(bar && shadow);
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(bar->isVisible());
    EXPECT_TRUE(shadow->isVisible());
    const QObjectList siblings = container->children();
    EXPECT_EQ(siblings.indexOf(shadow) + 1, siblings.indexOf(bar));  // just under the bar
    const int reach = ui::previews::previewShadowReach(6);
    EXPECT_EQ(shadow->geometry(), bar->geometry().adjusted(-reach, -reach, reach, reach).translated(0, 2));
    QImage drawn(shadow->size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    shadow->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
    const auto alphaAt = [&](QPoint inContainer) { return qAlpha(drawn.pixel(inContainer - shadow->pos())); };
    const QPoint middle = bar->geometry().center();
    EXPECT_NEAR(alphaAt(middle), 0.14 * 255, 2);
    const int below = alphaAt(QPoint(middle.x(), bar->geometry().bottom() + 3));
    EXPECT_GT(below, 0);  // falls outside the bar
    EXPECT_LT(below, alphaAt(middle));  // and fades
    EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0);
    container->hideChrome();
    EXPECT_FALSE(shadow->isVisible());
}

// The bar's back and forward buttons move 15 seconds and stop at the ends of the video.
TEST_F(VideoContainerTest, BackAndForwardStopAtTheEnds) {
    auto handle = openVideo("skips.mp4", 20);
    auto* container = show(handle);
    handle->player().pause();
    auto& controls = container->playbackControls();
    auto* back = findIn<QAbstractButton>(container, "video.back");
    auto* forward = findIn<QAbstractButton>(container, "video.forward");
    ASSERT_TRUE(back && forward);
    const struct {
        qint64 from;  // milliseconds
        QAbstractButton* button;
        double to;    // seconds; a negative value stands for the duration
    } cases[] = {{10'000, back, 0}, {16'000, back, 1}, {2'000, forward, 17}, {10'000, forward, -1}};
    for (const auto& c : cases) {
        handle->player().setPosition(c.from);
        ASSERT_TRUE(waitUntil([&] { return handle->player().position() == c.from; }));
        controls.refresh();
        c.button->click();
        const double to = c.to < 0 ? controls.duration() : c.to;
        EXPECT_NEAR(controls.currentTime(), to, 1e-6) << c.from << " " << c.button->objectName().toStdString();
        EXPECT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - std::llround(to * 1000)) < 100; }))
            << c.from << " " << c.button->objectName().toStdString();
    }
}

TEST_F(VideoContainerTest, TheBarsSlidersAndSpeedMenuActAsTheUserMeansThem) {
    auto handle = openVideo("twenty.mp4", 20);
    auto* container = show(handle);
    handle->player().pause();
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(container->isChromeVisible());
    auto& controls = container->playbackControls();

    // Muted, the volume slider reads 0; a drag to three quarters unmutes at that volume.
    handle->output().setVolume(0.4f);
    handle->output().setMuted(true);
    controls.refresh();
    auto* volume = dynamic_cast<ui::previews::ThinMediaSlider*>(findIn(container, "video.volume"));
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->value(), 0.0);
    const int vy = volume->height() / 2;
    QTest::mousePress(volume, Qt::LeftButton, {}, QPoint(volume->width() / 4, vy));
    QTest::mouseMove(volume, QPoint(volume->width() * 3 / 4, vy));
    QTest::mouseRelease(volume, Qt::LeftButton, {}, QPoint(volume->width() * 3 / 4, vy));
    EXPECT_FALSE(handle->output().isMuted());
    EXPECT_NEAR(handle->output().volume(), 0.75f, 0.02f);
    EXPECT_NEAR(volume->value(), 0.75, 0.02);

    // The time slider: the knob follows the drag, the player stays until the button goes up.
    handle->player().setPosition(0);
    ASSERT_TRUE(waitUntil([&] { return handle->player().position() < 100; }));
    auto* timeline = dynamic_cast<ui::previews::ThinMediaSlider*>(findIn(container, "video.timeline"));
    ASSERT_TRUE(timeline);
    const int ty = timeline->height() / 2;
    const auto knobCentre = [&]() -> std::optional<double> {
        test::PaintedPaths paths(timeline->size());
        timeline->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        for (const auto& painted : paths.painted()) {
            const QRectF bounds = painted.path.boundingRect();
            if (painted.filled && bounds.width() == 8 && bounds.height() == 8) return bounds.center().x();
        }
        return std::nullopt;
    };
    QTest::mousePress(timeline, Qt::LeftButton, {}, QPoint(timeline->width() / 4, ty));
    QTest::mouseMove(timeline, QPoint(timeline->width() / 2, ty));
    QTest::qWait(300);
    EXPECT_TRUE(timeline->isDragging());
    EXPECT_LT(controls.currentTime(), 1.0);
    EXPECT_LT(handle->player().position(), 1'000);
    const auto knob = knobCentre();
    ASSERT_TRUE(knob);
    EXPECT_NEAR(*knob, timeline->width() / 2.0, 1.0);
    QTest::mouseRelease(timeline, Qt::LeftButton, {}, QPoint(timeline->width() / 2, ty));
    EXPECT_NEAR(controls.currentTime(), controls.duration() / 2, 0.2);
    ASSERT_TRUE(waitUntil([&] { return std::fabs(handle->player().position() / 1000.0 - controls.duration() / 2) < 0.5; }));

    // 1.5x chosen while paused: the label reads it at once and the next play runs at it.
    ASSERT_FALSE(handle->isPlaying());
    auto* speed = findIn<QAbstractButton>(container, "video.speed");
    ASSERT_TRUE(speed);
    bool chosen = false;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("1.5×")) {
                action->trigger();
                chosen = true;
            }
        menu->close();
    });
    speed->click();
    ASSERT_TRUE(chosen);
    EXPECT_FALSE(handle->isPlaying());
    EXPECT_DOUBLE_EQ(controls.speed(), 1.5);
    container->togglePlayback();
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    EXPECT_DOUBLE_EQ(handle->player().playbackRate(), 1.5);
    EXPECT_DOUBLE_EQ(controls.speed(), 1.5);
    handle->player().pause();
}

TEST_F(VideoContainerTest, HoveringTheEndPreviewsTheLastQuarterSecondFrame) {
    auto handle = openVideo("ten.mp4", 10);
    auto* container = show(handle);
    // Hidden chrome: no preview.
    container->showTimelinePreview(10, QPoint(700, 500));
    EXPECT_FALSE(container->timelineFrameIndex());
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(container->isChromeVisible());
    auto* slider = findIn(container, "video.timeline");
    ASSERT_TRUE(slider);
    QTest::mouseMove(slider, QPoint(slider->width() - 1, slider->height() / 2));
    ASSERT_EQ(container->timelineFrameIndex(), std::optional<std::int64_t>(39));
    ASSERT_TRUE(waitUntil([&] { return container->timelineFrameCached(39); }));
    UiHarness::settle();
    QWidget* bubble = container->timelinePreview();
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_GT(bubble->height(), 34);  // the frame above the time
    EXPECT_EQ(bubble->accessibleName().isEmpty(), true);
    {
        // The time sits on a black capsule at 0.72 with continuous corners.
        test::PaintedPaths paths(bubble->size());
        bubble->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        int capsules = 0;
        for (const auto& painted : paths.painted()) {
            if (!painted.filled || painted.fill != QColor(0, 0, 0, 184)) continue;
            ++capsules;
            const QRectF bounds = painted.path.boundingRect();
            EXPECT_EQ(bounds.height(), 18);
            EXPECT_TRUE(test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(bounds, 9)));
        }
        EXPECT_EQ(capsules, 1);
    }
    grabPreview(host_->window(), "previews", "video-timeline-en-light");
    container->hideChrome();
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_FALSE(container->timelineFrameIndex());
}

// Leaving the slider while its frame is still being made drops that frame; the next hover asks again.
TEST_F(VideoContainerTest, AFrameStillBeingMadeWhenThePreviewHidesIsNotKept) {
    auto handle = openVideo("late.mp4", 10);
    auto* container = show(handle);
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(container->isChromeVisible());
    auto* slider = findIn(container, "video.timeline");
    ASSERT_TRUE(slider);
    const QPoint anchor = slider->mapTo(container, QPoint(slider->width() / 2, 0));
    container->showTimelinePreview(5.0, anchor);
    ASSERT_EQ(container->timelineFrameIndex(), std::optional<std::int64_t>(20));
    ASSERT_FALSE(container->timelineFrameCached(20));
    container->hideTimelinePreview();  // the request is still on its worker: its answer comes through the loop
    ASSERT_TRUE(waitUntil([&] { return container->findChildren<QFutureWatcherBase*>().isEmpty(); }));
    EXPECT_FALSE(container->timelineFrameCached(20));
    container->showTimelinePreview(5.0, anchor);
    EXPECT_TRUE(waitUntil([&] { return container->timelineFrameCached(20); }));
}

// The frame preview's bubble: the frame fitted into at most 192 points and the room above the slider, with
// 8 points around it and the time below; only the time (84 × 34) where there is no room; at least 84 wide;
// kept inside the picture's rectangle at its edges.
TEST_F(VideoContainerTest, TheFramePreviewFitsItsBubbleToTheRoomAboveTheSlider) {
    struct Case {
        const char* name;
        QSize video, container;
        double at;  // where over the slider, as a share of its width
        QSize bubble;
        bool atLeftEdge;
    };
    const Case cases[] = {
        {"wide.mp4", {320, 240}, {900, 600}, 0.5, {192 + 16, 144 + 38}, false},
        {"low.mp4", {320, 240}, {900, 70}, 0.5, {84, 34}, false},           // no room above the bar: the time alone
        {"narrow.mp4", {40, 240}, {300, 600}, 0.5, {84, 192 + 38}, false},  // a 32-point frame in an 84-point bubble
        {"edge.mp4", {320, 240}, {500, 300}, 0.0, {192 + 16, 144 + 38}, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto handle = std::make_shared<MediaPlayerHandle>(makeVideo(dir_ / each.name, 2, each.video));
        settings_->registerPlayer(handle, each.name);
        auto* container = show(handle, each.container);
        handle->player().play();
        ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 0 && !container->videoRect().isEmpty() &&
                                           container->videoRect() != QRectF(container->rect()); }));
        handle->player().pause();
        container->revealChrome(container->videoRect().center().toPoint());
        auto* slider = findIn(container, "video.timeline");
        ASSERT_TRUE(slider);
        const QPoint anchor = slider->mapTo(container, QPoint(static_cast<int>(slider->width() * each.at), 0));
        container->showTimelinePreview(1.0, anchor);
        ASSERT_TRUE(waitUntil([&] { return container->timelineFrameCached(4); }));
        UiHarness::settle();
        const QRect bubble = container->timelinePreview()->geometry();
        EXPECT_EQ(bubble.size(), each.bubble);
        EXPECT_EQ(bubble.bottom() + 1, anchor.y() + 4);  // 8 points of its margin below the slider's top, less 4
        if (each.atLeftEdge) EXPECT_EQ(bubble.left(), static_cast<int>(container->videoRect().left()));
        else EXPECT_NEAR(bubble.center().x(), anchor.x(), 1);
        grabPreview(host_->window(), "previews", std::string("video-timeline-") + each.name);
        container->hideTimelinePreview();
        settings_->releasePlayers(each.name);
    }
}

TEST_F(VideoContainerTest, FullScreenAndEscapeKeepThePosition) {
    auto handle = openVideo("全屏 full.mp4", 10);
    auto* container = show(handle);
    handle->player().setPosition(4'000);
    ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 4'000) < 200; }));
    auto& presenter = VideoFullScreenPresenter::shared();
    presenter.toggle(container);
    VideoPlayerContainer* full = presenter.fullScreenContainer();
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->isFullScreen());
    EXPECT_EQ(full->player(), handle);
    EXPECT_FALSE(container->player());
    // A second video cannot go full screen meanwhile.
    auto other = openVideo("other.mp4", 2);
    PreviewHost otherHost;
    auto* second = otherHost.hold(new VideoPlayerContainer());
    second->attachPlayer(other);
    presenter.toggle(second);
    EXPECT_EQ(presenter.fullScreenContainer(), full);
    // Nor does a double click on that other player do anything.
    QTest::mouseDClick(second->frameView(), Qt::LeftButton, {}, second->frameView()->rect().center());
    EXPECT_EQ(presenter.fullScreenContainer(), full);
    EXPECT_EQ(second->player(), other);
    EXPECT_EQ(full->player(), handle);
    full->setFocus();
    QTest::keyClick(full, Qt::Key_Escape);
    EXPECT_FALSE(presenter.fullScreenContainer());
    EXPECT_EQ(container->player(), handle);
    EXPECT_NEAR(static_cast<double>(handle->player().position()), 4'000, 200);
    EXPECT_FALSE(handle->isPlaying());
}

// A playing video goes full screen and comes back by the bar's full-screen button (inside full screen it ends
// it), playing on all the way: the picture's time moves on in full screen and inline again, and the inline bar
// reads the player's state again.
TEST_F(VideoContainerTest, APlayingVideoPlaysOnInFullScreenAndBackByTheBarsButton) {
    auto handle = openVideo("button.mp4", 20);
    auto* container = show(handle);
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying() && handle->player().position() > 500; }));
    const auto movesOn = [&](VideoPlayerContainer* shown) {
        const qint64 from = handle->player().position();
        const std::int64_t frames = shown->frameView()->framesShown();
        return waitUntil([&] {
            return handle->player().position() > from + 500 && shown->frameView()->framesShown() > frames + 5;
        });
    };
    auto& presenter = VideoFullScreenPresenter::shared();
    auto* enter = findIn<QAbstractButton>(container, "video.fullScreen");
    ASSERT_TRUE(enter);
    enter->click();
    VideoPlayerContainer* full = presenter.fullScreenContainer();
    ASSERT_TRUE(full);
    EXPECT_TRUE(movesOn(full)) << "in full screen";
    auto* leave = findIn<QAbstractButton>(full, "video.fullScreen");
    ASSERT_TRUE(leave);
    const double before = handle->player().position() / 1000.0;
    leave->click();
    EXPECT_FALSE(presenter.fullScreenContainer());
    EXPECT_EQ(container->player(), handle);
    EXPECT_TRUE(handle->isPlaying());
    EXPECT_TRUE(movesOn(container)) << "inline again";
    auto& controls = container->playbackControls();
    EXPECT_EQ(controls.player(), handle);
    ASSERT_TRUE(waitUntil([&] { return controls.isPlaying() && controls.currentTime() > before; }));
    handle->player().pause();
}

// The view a video went full screen from goes away (its tab dropped or its file replaced): full screen ends
// with it, and the player, which belongs to the tab, keeps playing.
TEST_F(VideoContainerTest, FullScreenEndsWhenTheViewItCameFromGoes) {
    auto handle = openVideo("gone.mp4", 10);
    auto* container = show(handle);
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    auto& presenter = VideoFullScreenPresenter::shared();
    presenter.toggle(container);
    QPointer<VideoPlayerContainer> full = presenter.fullScreenContainer();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->screen(), host_->window()->screen());
    delete container;
    EXPECT_FALSE(presenter.fullScreenContainer());
    ASSERT_TRUE(waitUntil([&] { return !full; }));
    EXPECT_TRUE(handle->isPlaying());
    EXPECT_EQ(handle->player().videoSink(), nullptr);
    handle->player().pause();
}

TEST_F(VideoContainerTest, ADoubleClickGoesFullScreenAndBackAndOnlyASingleClickOnThePicturePlays) {
    auto handle = openVideo("clicks.mp4", 6);
    auto* container = show(handle, {900, 500});  // wider than the video: black bands left and right
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 0 && container->videoRect().left() > 20; }));
    handle->player().pause();
    handle->player().setPosition(0);
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    auto& presenter = VideoFullScreenPresenter::shared();
    const QPoint middle = container->frameView()->rect().center();
    QTest::mouseDClick(container->frameView(), Qt::LeftButton, {}, middle);
    VideoPlayerContainer* full = presenter.fullScreenContainer();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->player(), handle);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(handle->isPlaying());  // the double click did not also count as a click
    UiHarness::settle();
    QTest::mouseDClick(full->frameView(), Qt::LeftButton, {}, full->frameView()->rect().center());
    EXPECT_FALSE(presenter.fullScreenContainer());
    EXPECT_EQ(container->player(), handle);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(handle->isPlaying());
    // A click on a black band does nothing; a click on the picture plays once the double-click time is over.
    ASSERT_GT(container->videoRect().left(), 20);
    QTest::mouseClick(container, Qt::LeftButton, {}, QPoint(10, container->height() / 2));
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(handle->isPlaying());
    QTest::mouseClick(container->frameView(), Qt::LeftButton, {}, middle);
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    handle->player().pause();
}

// In player mode a press that moves 3 points or more (straight distance) drags the window and plays nothing; less
// is still a click.
TEST_F(VideoContainerTest, APressMovedThreePointsDragsTheWindowInPlayerModeAndIsNoClick) {
    auto handle = openVideo("drag.mp4", 6);
    auto* container = show(handle);
    container->configureMode(true, QStringLiteral("drag.mp4"), [] {});
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 0; }));
    handle->player().pause();
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    struct Case {
        QPoint moved;
        bool plays;
    };
    for (const Case c : {Case{{2, 0}, true}, Case{{2, 2}, true}, Case{{0, 3}, false}, Case{{-2, 3}, false}}) {
        QWidget* picture = container->frameView();
        const QPoint from = picture->rect().center();
        QTest::mousePress(picture, Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(from + c.moved), picture->mapToGlobal(QPointF(from + c.moved)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(picture, &move);
        QTest::mouseRelease(picture, Qt::LeftButton, {}, from + c.moved);
        QTest::qWait(QApplication::doubleClickInterval() + 200);
        EXPECT_EQ(handle->isPlaying(), c.plays) << c.moved.x() << "," << c.moved.y();
        handle->player().pause();
        ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    }
}

// Letting the player go ends what the view was doing with it: the click waiting for a double click, the status
// bubble and the keyboard seeks. Taken up again at once, the player neither starts from that click nor adds a
// press to the earlier target.
TEST_F(VideoContainerTest, ReleasingThePlayerCancelsItsClickBubbleAndSeeks) {
    auto handle = openVideo("release.mp4", 30);
    auto* container = show(handle);
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 0; }));
    handle->player().pause();
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    container->setFocus();
    QTest::keyClick(container, Qt::Key_Right);
    ASSERT_GE(container->lastSeekTarget(), 0.0);
    ASSERT_TRUE(container->isStatusVisible());
    QTest::mouseClick(container->frameView(), Qt::LeftButton, {}, container->frameView()->rect().center());
    container->attachPlayer(nullptr);
    EXPECT_FALSE(container->isStatusVisible());
    EXPECT_EQ(container->lastSeekTarget(), -1.0);
    container->attachPlayer(handle);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(handle->isPlaying());
    EXPECT_FALSE(container->isStatusVisible());
}

// A thin slider over a length of 0 (a duration not known yet, or none): the knob sits at the start, hovering
// previews nothing, and a drag ends by reporting 0 once. Over a real length the same gestures report what lies
// under the pointer.
TEST(ThinMediaSlider, ALengthOfZeroKeepsTheKnobAtTheStartAndPreviewsNothing) {
    PreviewHost host({200, 40});
    const struct {
        const char* what;
        double value, maximum;
        double knobCentre;                 // x of the 8-point knob
        std::vector<double> hovered;       // the times hovering at x = 50 and x = 150 report
        std::vector<double> reported;      // what a drag from 50 to 150 reports
    } rows[] = {
        {"no length", 0, 0, 4, {}, {0}},
        {"a length of 20", 5, 20, 50, {5, 15}, {15}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto* slider = host.hold(new ui::previews::ThinMediaSlider(ui::previews::ThinMediaSlider::Look::overlay, nullptr));
        slider->setGeometry(0, 0, 200, 16);
        slider->setValues(row.value, row.maximum);
        std::vector<double> hovered, reported;
        slider->onHover = [&](double time, QPoint) { hovered.push_back(time); };
        slider->onChange = [&](double value) { reported.push_back(value); };
        test::PaintedPaths paths(slider->size());
        slider->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        std::optional<double> knob;
        for (const auto& painted : paths.painted()) {
            const QRectF bounds = painted.path.boundingRect();
            if (painted.filled && bounds.width() == 8 && bounds.height() == 8) knob = bounds.center().x();
        }
        ASSERT_TRUE(knob);
        EXPECT_NEAR(*knob, row.knobCentre, 0.5);
        QTest::mouseMove(slider, QPoint(50, 8));
        QTest::mouseMove(slider, QPoint(150, 8));
        EXPECT_EQ(hovered, row.hovered);
        hovered.clear();
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(50, 8));
        QTest::mouseMove(slider, QPoint(150, 8));
        EXPECT_TRUE(reported.empty());  // nothing while the drag lasts
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(150, 8));
        EXPECT_EQ(reported, row.reported);
        delete slider;
    }
}

// Before a player is attached (or after it went) the bar's controls and the player's keys act on nothing: mute
// only refreshes, the volume slider, back, forward, the time slider, the speed menu, the arrows and Space change
// nothing, and nothing fails.
TEST(VideoControlBar, WithoutAPlayerItsControlsDoNothing) {
    PreviewHost host({800, 600});
    auto* container = host.hold(new VideoPlayerContainer());
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(container->isChromeVisible());
    auto& controls = container->playbackControls();
    const auto state = [&] {
        return std::make_tuple(controls.currentTime(), controls.duration(), controls.isPlaying(), controls.volume(),
                               controls.isMuted(), controls.speed());
    };
    const auto before = state();
    for (const char* name : {"video.mute", "video.back", "video.forward", "video.playPause"}) {
        auto* button = findIn<QAbstractButton>(container, name);
        ASSERT_TRUE(button) << name;
        button->click();
        EXPECT_EQ(state(), before) << name;
    }
    for (const char* name : {"video.volume", "video.timeline"}) {
        auto* slider = findIn(container, name);
        ASSERT_TRUE(slider) << name;
        const QPoint middle = slider->rect().center();
        QTest::mousePress(slider, Qt::LeftButton, {}, middle);
        QTest::mouseRelease(slider, Qt::LeftButton, {}, middle);
        EXPECT_EQ(state(), before) << name;
    }
    auto* speed = findIn<QAbstractButton>(container, "video.speed");
    ASSERT_TRUE(speed);
    bool chosen = false;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("2×")) {
                action->trigger();
                chosen = true;
            }
        menu->close();
    });
    speed->click();
    EXPECT_TRUE(chosen);
    EXPECT_EQ(state(), before);
    // The player's keys: no seek, no volume, no status bubble.
    container->setFocus();
    for (const Qt::Key key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_Space}) {
        QTest::keyClick(container, key);
        EXPECT_EQ(state(), before) << key;
        EXPECT_FALSE(container->isStatusVisible()) << key;
        EXPECT_LT(container->lastSeekTarget(), 0.0) << key;
    }
}

}  // namespace
}  // namespace tessaril::test
